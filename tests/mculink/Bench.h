#pragma once
// A technician's bench for the mculink window in this process: the offscreen platform, a
// simulated IO board on a pseudo-terminal found through a by-id folder of the test's own,
// and the window with its log in that folder. Waits process events until a condition holds.

#include "ActorView.h"
#include "LogView.h"
#include "MainWindow.h"
#include "SensorView.h"
#include "qtkit.h"
#include "sim/ioboard/SimBoard.h"
#include "testkit.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QString>

#include <memory>

QApplication& application();

// The bench's waits run the window's events (testkit::spinUntil).
using testkit::spinUntil;

// Clicks the middle of a table cell with the mouse, scrolling it into view first.
void clickCell(QTableWidget* table, int row, int column);

class Bench {
public:
    Bench();
    ~Bench();

    sim::ioboard::SimBoard board;
    testkit::TempDir dir;
    std::unique_ptr<MainWindow> window;

    QString byIdFolder() const;
    QString logPath() const;

    QPushButton* connectButton() const;
    QPushButton* transmitButton() const;
    QComboBox* portChoice() const;
    SensorView* readings() const;
    ActorView* requests() const;
    LogView* logView() const;

    void click(QPushButton* button) const;
    // Clicks "Open connection" with USB chosen; true once it reads "Close connection".
    bool open();
    // Types text into a request row's Value cell and clicks its "Set" cell.
    void set(int row, const QString& text) const;
    // Clicks a reading row's "Get" cell.
    void get(int row) const;
    QString reading(int row) const;
    // Whether some log list entry contains the text.
    bool logged(const QString& text) const;
    // The board's received frame bodies, in order.
    QList<QByteArray> frames() const;
};
