#pragma once

#include "Com.h"
#include "LogView.h"

#include <QDialog>
#include <QString>

class ActorView;
class QComboBox;
class QPushButton;
class QTimer;
class SensorView;

// mculink's window: the connection row (open/close and the port: "USB" searches the board
// by its USB name, "COM0" to "COM99" are handed to the link as device names), the transmit
// button, the reading table (left), the request table (right) and the message log. A 50 ms
// timer reads at most one reply frame per tick for the whole life of the window. The link
// lives and dies with the window. Main thread only.
class MainWindow : public QDialog {
    Q_OBJECT
public:
    // Where the program looks for the board and keeps its log; tests use folders of their
    // own.
    struct Paths {
        QString byIdFolder = QStringLiteral("/dev/serial/by-id");
        QString logFile = logFilePath();
    };

    MainWindow();
    explicit MainWindow(const Paths& paths);

private slots:
    void on_connectButton_clicked();
    void on_transmitButton_clicked();
    void on_receiveTimer_timeout();

private:
    void updateConnectButton();

    LogView* m_logView = nullptr;
    QPushButton* m_connectButton = nullptr;
    QComboBox* m_portChoice = nullptr;
    QPushButton* m_transmitButton = nullptr;
    SensorView* m_sensorView = nullptr;
    ActorView* m_actorView = nullptr;
    Com m_com;
    QTimer* m_receiveTimer = nullptr;
    QString m_byIdFolder;
};
