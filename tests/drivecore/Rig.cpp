/*
 * Helpers for drivecore's tests, and the Rig that starts everything they need. The frame helpers
 * read setpoints and tags out of the simulated board's frame summaries, and the flood helpers vary
 * requests by round. RealTimeHarness sets the calling thread's scheduling policy. Rig starts a bus
 * server, writes the configuration, starts the board, launches drivecore against both and connects
 * a BusPeer, throwing on any failure. The last helpers reach the bus as a raw TCP client from
 * another host.
 */
#include "Rig.h"

#include "zel/rpc/Wire.h"
#include "zel/valdrimo/rpc/Client.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <QDataStream>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace drivecoretest {

using Frame = sim::ioboard::SimBoard::Frame;

Setpoints setpointsOf(const Frame& frame) {
    Setpoints s;
    s.usec = frame.usec;
    // Reads "speeds motor:rpm,...". For example, "speeds 0:120,2:-40" sets rpm[0] to 120 and
    // rpm[2] to -40 and leaves the others as Setpoints starts them. Pairs without two fields, or
    // for motors outside 0 to 3, are skipped. When the summary does not match, only usec is set.
    static const QRegularExpression speeds(QStringLiteral("speeds ([-0-9:,]+)"));
    const QRegularExpressionMatch m = speeds.match(frame.summary);
    if (!m.hasMatch())
        return s;
    const QStringList pairs = m.captured(1).split(QLatin1Char(','));
    for (const QString& pair : pairs) {
        const QStringList mv = pair.split(QLatin1Char(':'));
        if (mv.size() == 2 && mv[0].toInt() >= 0 && mv[0].toInt() < 4)
            s.rpm[mv[0].toInt()] = mv[1].toInt();
    }
    return s;
}

int frameLineSize(const Frame& frame) {
    return zel::valdrimo3::serialio::makeFrame(frame.body).size();
}

int floodOutputs(int round) {
    // Bit 0 is set on even rounds and bit 1 on multiples of three. Round 6 gives 3, round 4 gives
    // 1, round 3 gives 2 and round 1 gives 0.
    return int(round % 2 == 0) | int(round % 3 == 0) << 1;
}

int floodRelays(int round) {
    return int(round % 2 != 0);
}

void requestEverything(zel::valdrimo::rpc::Client& client, int round) {
    // The first gain cycles from 1 to 7 with the round, so consecutive rounds send different
    // values.
    for (unsigned int motor = 0; motor < 4; ++motor)
        client.set_set_pid_parameters(motor, 1.0f + float(round % 7), 0.5f, 0.0f);
    client.set_motor0_reset_position(round);
    client.set_motor1_reset_position(round);
    client.set_motor2_reset_position(round);
    client.set_motor3_reset_position(round);
    client.set_charger0_clear_error();
    client.set_charger1_clear_error();
    client.set_charger2_clear_error();
    client.start_hotswap();
    client.start_motor_debug(round % 4);
    client.set_set_digital_output(7, false);
    client.set_set_digital_output_array(
        {(floodOutputs(round) & 1) != 0, (floodOutputs(round) & 2) != 0});
    client.set_set_relay_array({floodRelays(round) != 0});
}

bool isTick(const Frame& frame) {
    // The word boundaries keep 52 a whole tag, so 152 or 520 do not match.
    static const QRegularExpression tick(QStringLiteral("tags [0-9,]*\\b52\\b"));
    return tick.match(frame.summary).hasMatch();
}

bool allStopped(const Frame& frame) {
    const Setpoints s = setpointsOf(frame);
    return s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0 && s.rpm[3] == 0;
}

// Returns 0 when no task of the process is named "control", including when the process is gone.
pid_t controlThread(pid_t pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "control")
            return pid_t(task.toInt());
    }
    return 0;
}

// Any motor with a setpoint other than 0 or -1 counts as driving.
bool driving(const Frame& f) {
    const Setpoints s = setpointsOf(f);
    for (int rpm : s.rpm) {
        if (rpm != -1 && rpm != 0)
            return true;
    }
    return false;
}

void pauseUntil(int64_t usec) {
    // Gives up after testkit::in(10) whether or not the time was reached, and the caller is not
    // told which.
    testkit::spinUntil([&] { return sim::ioboard::SimBoard::nowUsec() >= usec; }, testkit::in(10));
}

namespace {
// The simulated board opens its pseudo-terminal without close-on-exec. drivecore must not
// inherit those descriptors: its copy of the master would keep the line up after the board
// hangs up.
void keepPseudoTerminalsFromChildren() {
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(name));
        if (!target.contains(QLatin1String("ptmx")) &&
            !target.startsWith(QLatin1String("/dev/pts/")))
            continue;
        const int fd = name.toInt();
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}
} // namespace

namespace {
constexpr int kHarnessPriority = 10;

// pid 0 is the calling thread. The result is not checked, so without the privilege for SCHED_FIFO
// the thread keeps its current policy.
void setPolicy(int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    ::sched_setscheduler(0, policy, &param);
}
} // namespace

RealTimeHarness::RealTimeHarness() {
    setPolicy(SCHED_FIFO, kHarnessPriority);
}

// Returns to the ordinary policy, for which priority 0 is required.
RealTimeHarness::~RealTimeHarness() {
    setPolicy(SCHED_OTHER, 0);
}

void RealTimeHarness::resetOnFork() {
    // SCHED_RESET_ON_FORK keeps this thread's priority but makes any child it forks start with the
    // default policy.
    setPolicy(SCHED_FIFO | SCHED_RESET_ON_FORK, kHarnessPriority);
}

Rig::Rig(const RigOptions& options) {
    testkit::application("drivecoretest");
    testkit::BusServerOptions busOptions;
    busOptions.args = options.busArgs;
    bus = std::make_unique<testkit::BusServer>(BUSSERVER_PATH, 0, testkit::in(30), busOptions);
    if (!bus->listening())
        throw std::runtime_error("busserver did not start: " + bus->process().output());
    if (!options.conf.empty())
        sandbox.writeFile(sandbox.etc() + "/drivecore.conf", options.conf);
    sim::ioboard::SimBoard::Options boardOptions;
    boardOptions.byIdFolder = QString::fromStdString(sandbox.byId());
    QString error;
    if (!board.start(boardOptions, &error))
        throw std::runtime_error("simulated board: " + error.toStdString());
    // This must run after the board starts and before drivecore is launched. Otherwise drivecore
    // inherits the pseudo-terminal descriptors.
    keepPseudoTerminalsFromChildren();
    for (const QString& line : options.boardSetup)
        board.command(line);

    // prepare sees the sandbox after the configuration is written and the board is up, but before
    // drivecore starts.
    if (options.prepare)
        options.prepare(sandbox);
    m_args = {"-server=" + bus->address()};
    m_args.insert(m_args.end(), options.args.begin(), options.args.end());
    m_process = options.process;
    restartDrivecore();
    peer = std::make_unique<BusPeer>(bus->address());
    if (!peer->waitConnected(testkit::in(30)))
        throw std::runtime_error("the test's bus client did not connect");
    // Only with waitForTick does construction block until drivecore prints its startup line, for
    // up to testkit::in(60).
    if (options.waitForTick &&
        !drivecore->waitForOutput("Communication startup success", testkit::in(60)))
        throw std::runtime_error("drivecore did not start ticking: " + drivecore->output());
}

void Rig::restartDrivecore() {
    // The old process is dropped before the new one is made, so the two are never held at once.
    drivecore.reset();
    drivecore = std::make_unique<testkit::Process>(sandbox, DRIVECORE_PATH, m_args, m_process);
}

Rig::~Rig() {
    // Teardown runs in reverse order of start-up: the peer, then drivecore, then the board.
    peer.reset();
    drivecore.reset();
    board.stop();
}

QList<Frame> Rig::framesFrom(int from) const {
    return board.frames().mid(from);
}

int Rig::waitForFrame(int from, const std::function<bool(const Frame&)>& pred,
                      testkit::Deadline deadline) {
    int found = -1;
    spinUntil(
        [&] {
            const QList<Frame> frames = board.frames();
            for (int i = from; i < frames.size(); ++i) {
                if (pred(frames[i])) {
                    found = i;
                    return true;
                }
            }
            // Moving from past the frames already checked means the next poll skips them.
            from = std::max(from, int(frames.size()));
            return false;
        },
        deadline);
    return found;
}

// Sends the command every 100 ms until less than 100 ms remain, and returns the clock reading
// taken before the last send. ms = 250 sends at about 0, 100 and 200 ms; ms = 0 sends once.
int64_t Rig::drive(float vx, float vy, float omega, int ms) {
    const auto end = testkit::in(std::chrono::milliseconds(ms));
    int64_t last = 0;
    for (;;) {
        // Read before the call: the client stamps the command inside it, and a loaded machine
        // may hold the thread between the stamp and anything read after.
        last = sim::ioboard::SimBoard::nowUsec();
        peer->client().set_omnidrive(vx, vy, omega);
        if (testkit::Clock::now() + std::chrono::milliseconds(100) > end)
            return last;
        // A 100 ms wait through spinUntil, using a predicate that never holds.
        spinUntil([] { return false; }, testkit::in(std::chrono::milliseconds(100)));
    }
}

// The caller owns the returned descriptor. On failure, why gets a prefix and -1 is returned.
int Rig::connectFromAnotherHost(std::string* why) {
    const int fd = testkit::connectTcp(testkit::AnotherHost::server, bus->port(),
                                       testkit::AnotherHost::client, why);
    if (fd < 0) {
        *why = "no connection from another host: " + *why;
        return -1;
    }
    // TCP_NODELAY sends each small frame at once instead of holding it back to merge with later
    // data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const QByteArray hello = zel::rpc::wire::encodeHello(QStringLiteral("another host"));
    ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
    return fd;
}

QByteArray omnidriveFrame(float vx, float vy, float omega, qint64 sent) {
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    // The stream version is fixed, so the payload's layout does not depend on the Qt in use. By
    // default QDataStream writes each float as an 8-byte big-endian double, so the payload is 24
    // bytes.
    out.setVersion(QDataStream::Qt_5_15);
    out << vx << vy << omega;
    return zel::rpc::wire::encodePublish(QStringLiteral("omnidrive"), payload, sent);
}

void publishOmnidrive(int fd, float vx, float vy, float omega) {
    // Stamped with the wire clock at sending. MSG_NOSIGNAL turns a closed connection into an error
    // return instead of a SIGPIPE.
    const QByteArray frame = omnidriveFrame(vx, vy, omega, zel::rpc::wire::clockNow());
    ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
}

} // namespace drivecoretest
