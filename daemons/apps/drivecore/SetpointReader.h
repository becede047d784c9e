#pragma once

#include "DriveSystem.h"

#include <QString>
#include <QThread>

#include <atomic>

class McuLink;

namespace zel::valdrimo::daemons {
class Log;
}
namespace zel::valdrimo::rpc {
class Client;
}

// The wheels' set-point commands (omnidrive, motor0_setpoint to motor2_setpoint, motor_setpoints)
// on a bus connection of their own, read on a thread of its own ("setpoints"): each goes from the
// socket through McuLink's set-point slots, called on this thread, straight into the control
// loop's set-point hand-off. So a stalled or busy main thread (a slow logger, a flood of other
// commands, a long reply to decode) never holds a stop back; main's connection subscribes to
// everything else. Motor 3 stays main's: on the omni chassis it is the attachment's channel,
// whose state (Motor) lives there.
//
// Nothing of a flood piles up for main: the slots' log records go through the logger's bounded
// hand-over from other threads (connect McuLink::log directly), and their motion notices wait as
// one (motion()). The connection reconnects every 200 ms like main's; its library's texts go to
// drivecore's log.
class SetpointReader : public QThread {
    Q_OBJECT
public:
    // `link`'s set-point slots are called on the reader's thread; `logger` takes the connection's
    // texts (queued to its thread).
    SetpointReader(McuLink* link, zel::valdrimo::daemons::Log* logger);
    ~SetpointReader() override;

    // Connects to the bus server at `address` ("host:port") and reads until the end.
    void start(const QString& address);
    // Ends the connection and joins the thread.
    void end();

    // Subscribes a client to the wheels' set-point topics, or not.
    static void enableSetpointTopics(zel::valdrimo::rpc::Client* client, bool enabled);

signals:
    // On the main thread: a set-point other than 0 came (McuLink::motorSetpointNotZero). However
    // many come while main is busy, one waits for it.
    void motion();

protected:
    void run() override;

private:
    McuLink* _link;
    zel::valdrimo::daemons::Log* _logger;
    QString _address;
    std::atomic<bool> _motionWaiting{false};
};
