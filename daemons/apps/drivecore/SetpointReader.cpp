#include "SetpointReader.h"

#include "FatalStop.h"
#include "McuLink.h"

#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/rpc/Client.h"

#include <csignal>
#include <pthread.h>

namespace {
// The thread's name, as /proc shows it.
constexpr char kReaderThreadName[] = "setpoints";
} // namespace

SetpointReader::SetpointReader(McuLink* link, zel::valdrimo::daemons::Log* logger)
    : _link(link), _logger(logger) {
    connect(
        link, &McuLink::motorSetpointNotZero, this,
        [this] {
            if (_motionWaiting.exchange(true))
                return;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    _motionWaiting = false;
                    emit motion();
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

SetpointReader::~SetpointReader() {
    end();
}

void SetpointReader::start(const QString& address) {
    if (isRunning())
        return;
    _address = address;
    QThread::start();
}

void SetpointReader::end() {
    if (!isRunning())
        return;
    quit();
    wait();
}

void SetpointReader::enableSetpointTopics(zel::valdrimo::rpc::Client* client, bool enabled) {
    client->set_zel_valdrimo_rpc_omnidrive_enabled(enabled);
    client->set_zel_valdrimo_rpc_motor0_setpoint_enabled(enabled);
    client->set_zel_valdrimo_rpc_motor1_setpoint_enabled(enabled);
    client->set_zel_valdrimo_rpc_motor2_setpoint_enabled(enabled);
    client->set_zel_valdrimo_rpc_motor_setpoints_enabled(enabled);
}

void SetpointReader::run() {
    ::pthread_setname_np(::pthread_self(), kReaderThreadName);
    // Signals are the main thread's to handle; a fault of this thread's own is not one of them.
    sigset_t all;
    ::sigfillset(&all);
    fatalstop::allowFatalSignals(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    fatalstop::prepareThread();

    // Made on this thread, so that its socket and timers are this thread's.
    zel::valdrimo::rpc::Client bus;
    bus.setAutoReconnectEnabled(true, 200);
    enableSetpointTopics(&bus, true);
    using zel::valdrimo::daemons::Log;
    if (_logger)
        connect(&bus, &zel::rpc::Client::log, _logger, qOverload<const QString&, int>(&Log::log),
                Qt::DirectConnection);
    // Called here, on this thread: the slots only turn a command into a record for the hand-off.
    using Client = zel::valdrimo::rpc::Client;
    connect(&bus, &Client::omnidrive_changed, _link, &McuLink::set_omnidrive, Qt::DirectConnection);
    connect(&bus, &Client::motor0_setpoint_changed, _link, &McuLink::set_motor0_setpoint,
            Qt::DirectConnection);
    connect(&bus, &Client::motor1_setpoint_changed, _link, &McuLink::set_motor1_setpoint,
            Qt::DirectConnection);
    connect(&bus, &Client::motor2_setpoint_changed, _link, &McuLink::set_motor2_setpoint,
            Qt::DirectConnection);
    connect(&bus, &Client::motor_setpoints_changed, _link, &McuLink::set_motor_setpoints,
            Qt::DirectConnection);
    bus.setAddress(_address);
    bus.connectToServer();
    exec();
    bus.disconnectFromServer();
}
