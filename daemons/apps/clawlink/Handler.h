#pragma once
// The logic of clawlink: waits for the arm's device, opens it through the serial threads, walks
// the board through its start-up exchange and translates between the bus (degrees, rpm) and the
// board (raw steps).
//
// Everything here runs on the Qt main thread: the serial reader's signals arrive queued, the
// bus client's directly; commands go to the writer, which returns at once. The servo table is
// touched on this thread only.

#include "daemons/apps/clawlink/serial/SerialThread.h"
#include "zel/grappler/HardwareInfo.h"
#include "zel/valdrimo/rpc/Types.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVector>

class Client;

class Handler : public QObject {
    Q_OBJECT
public:
    // device: the path to wait for; "/dev/grappler" when empty. client may be null (tests).
    Handler(const QString& device, Client* client, QObject* parent = nullptr);
    ~Handler() override;

    // Stores the command line's one-shot words, logs "clawlink started", starts the device
    // wait (every 1000 ms) and reads maxPositionDelta.
    void init(bool enterBootloader, bool reset, bool getVersion);

    const zel::grappler::HardwareInfo& table() const { return hardwareInfo; }
    // The published form of the found servos, in servo order.
    QVector<zel::valdrimo::rpc::GrapplerServoInfo> publishedList() const;
    // The table with the command's targets applied, as SetAllPositions would carry it; false
    // (with the reason) when it must not be sent. Entries addressed to a channel outside 0 to 2
    // or an id outside 1 to 3 are dropped and logged; a command of nothing else is not sent.
    bool commandTable(const QVector<zel::valdrimo::rpc::GrapplerServoInfo>& list,
                      zel::grappler::HardwareInfo* command, QString* reason);

signals:
    void log(const QString& message, int level);

public slots:
    void on_client_connected();
    void on_grappler_set_power_changed(int line, bool power);
    void
    on_grappler_set_positions_changed(const QVector<zel::valdrimo::rpc::GrapplerServoInfo>& list);
    void on_grappler_toggle_torque_changed();

    void on_serialThread_serialPortError(const QString& message);
    void on_serialThread_statusReceived(int id, int error, const QByteArray& data);
    void on_serialThread_enableMotors(bool enabled);
    void on_serialThread_storePosition(const zel::grappler::HardwareInfo& info);
    void on_serialThread_keepAliveReceived();
    void on_serialThread_servosDetected(const zel::grappler::HardwareInfo& info);
    void on_serialThread_allServoPositions(const zel::grappler::HardwareInfo& info);
    void on_serialThread_allAxesLimits(const zel::grappler::HardwareInfo& info);
    void on_serialThread_infoReceived(int major, int minor, int patch);
    void on_serialThread_communicationReady();
    void on_serialThread_log(const QString& message, int level);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void postLog(const QString& text) { emit log(text, 1); }
    // The spike filter over one report, servo by servo.
    void applyReport(const zel::grappler::HardwareInfo& info);

    zel::grappler::serial::SerialThread* serialThread;
    QString device;
    int timerId = 0;
    zel::grappler::HardwareInfo hardwareInfo;
    bool enterBootloader = false;
    bool reset = false;
    bool getVersion = false;
    QElapsedTimer readingsTimer; // since the last grappler_readings
    int readingsInterval = 100;
    bool clientConnected = false;
    int maxPositionDelta = 50;

    Client* client;
    int missingTicks = 0;
    QVector<int> candidates; // the spike filter's held-back jumps, per servo
};
