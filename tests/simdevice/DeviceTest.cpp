// The simulated-device base with a small line device of its own: request/reply, periodic
// output, the shared faults at frame boundaries, a pseudo-terminal and a loopback TCP port.
#include "sim/device/Device.h"
#include "sim/device/Pty.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int WaitMs = 30000;

// A frame is "<text>;<check>\n", the check one letter from the sum of the text.
QByteArray frame(const QByteArray& text) {
    int sum = 0;
    for (char c : text) {
        sum += static_cast<unsigned char>(c);
    }
    return text + ';' + static_cast<char>('a' + sum % 26) + '\n';
}

bool checkHolds(const std::string& line) {
    const size_t semicolon = line.rfind(';');
    return semicolon != std::string::npos &&
           frame(QByteArray::fromStdString(line.substr(0, semicolon))).toStdString() == line + "\n";
}

// Answers each request line "x" with "re x" and, while a period is set, sends "tick n".
class LineDevice : public sim::Device {
public:
    LineDevice() = default;
    ~LineDevice() override { stop(); }

    void setPeriod(int64_t usec) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_period = usec;
    }
    // Guarded by the lock: read them in waitFor() predicates.
    int requests = 0, connects = 0, disconnects = 0;

protected:
    void received(const QByteArray& bytes) override {
        m_in += bytes;
        int end;
        while ((end = m_in.indexOf('\n')) >= 0) {
            ++requests;
            sendFrame(frame("re " + m_in.left(end)));
            if (m_in.startsWith("bye")) {
                sendFrame(frame("and goodbye"));
            }
            m_in.remove(0, end + 1);
        }
    }
    int64_t tick(int64_t now) override {
        if (m_period == 0) {
            return -1;
        }
        if (now >= m_next) {
            sendFrame(frame("tick " + QByteArray::number(++m_ticks)));
            m_next = now + m_period;
        }
        return m_next;
    }
    QByteArray spoilCheck(const QByteArray& f) const override {
        QByteArray spoilt = f;
        spoilt[f.size() - 2] = static_cast<char>(f.at(f.size() - 2) == 'z' ? 'y' : 'z');
        return spoilt;
    }
    bool noiseMayHold(unsigned char byte) const override { return byte != '\n'; }
    void connected() override { ++connects; }
    void disconnected() override { ++disconnects; }

private:
    QByteArray m_in;
    int64_t m_period = 0;
    int64_t m_next = 0;
    int m_ticks = 0;
};

// The program's side of the stream: a descriptor read line by line.
class Peer {
public:
    explicit Peer(int fd) : m_fd(fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
    ~Peer() { ::close(m_fd); }
    void send(const std::string& text) {
        ASSERT_EQ(::write(m_fd, text.data(), text.size()), ssize_t(text.size()));
    }
    // The next line without its newline; empty at the deadline or the end of the stream.
    std::string line(int ms = WaitMs) {
        const testkit::Deadline deadline = testkit::in(std::chrono::milliseconds(ms));
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                const std::string got = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return got;
            }
            char bytes[512];
            const ssize_t n = ::read(m_fd, bytes, sizeof bytes);
            if (n > 0) {
                m_buffer.append(bytes, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return {};
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - testkit::Clock::now());
            if (left.count() <= 0) {
                return {};
            }
            pollfd p = {m_fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

struct PtyRig {
    sim::Pty pty;
    LineDevice device;
    std::unique_ptr<Peer> peer;

    PtyRig() {
        QString error;
        if (!pty.open(115200, &error)) {
            throw std::runtime_error(error.toStdString());
        }
        device.setStream(pty.master(), false);
        peer = std::make_unique<Peer>(
            ::open(pty.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        device.start();
    }
};

int connectTo(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(SimDevice, RepliesInOrderAndTicksBetweenWholeFrames) {
    PtyRig rig;
    rig.peer->send("a\nb\n");
    EXPECT_EQ(rig.peer->line(), frame("re a").chopped(1).toStdString());
    EXPECT_EQ(rig.peer->line(), frame("re b").chopped(1).toStdString());

    // Periodic output with requests in between: every line is one whole frame, ticks count up.
    rig.device.setPeriod(2000);
    int lastTick = 0;
    int replies = 0;
    for (int i = 0; i < 60; ++i) {
        if (i % 10 == 0) {
            rig.peer->send("q\n");
        }
        const std::string line = rig.peer->line();
        ASSERT_TRUE(checkHolds(line)) << line;
        if (line.rfind("tick ", 0) == 0) {
            const int n = std::stoi(line.substr(5));
            EXPECT_EQ(n, lastTick + 1);
            lastTick = n;
        } else {
            ++replies;
        }
    }
    rig.device.setPeriod(0);
    EXPECT_EQ(replies, 6);
    EXPECT_EQ(lastTick, 54);
    EXPECT_TRUE(rig.device.waitFor([&] { return rig.device.requests == 8; }, WaitMs));
}

TEST(SimDevice, SharedFaultsApplyToWholeFrames) {
    PtyRig rig;
    // Noise goes before the next frame, which stays whole.
    QString error;
    ASSERT_TRUE(rig.device.sharedWord({"noise", "5"}, &error));
    ASSERT_TRUE(error.isEmpty());
    rig.peer->send("n\n");
    std::string line = rig.peer->line();
    ASSERT_EQ(line.size(), 5 + frame("re n").size() - 1) << line;
    EXPECT_TRUE(checkHolds(line.substr(5)));
    EXPECT_EQ(line.substr(5), frame("re n").chopped(1).toStdString());

    // Bad checks spoil the next frames, then they are good again.
    ASSERT_TRUE(rig.device.sharedWord({"badsum", "2"}, &error));
    rig.peer->send("1\n2\n3\n");
    EXPECT_FALSE(checkHolds(rig.peer->line()));
    EXPECT_FALSE(checkHolds(rig.peer->line()));
    EXPECT_TRUE(checkHolds(rig.peer->line()));

    // What is sent during a silence is lost; the next request after it is answered.
    ASSERT_TRUE(rig.device.sharedWord({"silence", "600000"}, &error));
    const int before = 4; // "n", "1", "2", "3"
    rig.peer->send("lost\n");
    ASSERT_TRUE(rig.device.waitFor([&] { return rig.device.requests == before + 1; }, WaitMs));
    rig.device.silence(0);
    rig.peer->send("back\n");
    EXPECT_EQ(rig.peer->line(), frame("re back").chopped(1).toStdString());
}

TEST(SimDevice, SharedWordsAndTheirArguments) {
    LineDevice device;
    const struct {
        QStringList words;
        bool shared;
        bool error;
    } cases[] = {
        {{"noise"}, true, false},           {{"garbage", "3"}, true, false},
        {{"badcheck"}, true, false},        {{"badsum", "x"}, true, true},
        {{"silence"}, true, true},          {{"silence", "-1"}, true, true},
        {{"silence", "5"}, true, false},    {{"state"}, false, false},
        {{"version", "3.1"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        QString error;
        EXPECT_EQ(device.sharedWord(c.words, &error), c.shared);
        EXPECT_EQ(!error.isEmpty(), c.error);
    }
}

TEST(SimDevice, HangUpClosesTheLineAndRemovesTheLink) {
    testkit::TempDir dir;
    const QString link = QString::fromStdString(dir.file("usb-device-if00"));
    sim::Pty pty;
    QString error;
    ASSERT_TRUE(pty.open(0, &error) && pty.link(link, &error)) << error.toStdString();
    struct Owned : LineDevice {
        sim::Pty* pty = nullptr;
        void closed() override { pty->close(); }
    } device;
    device.pty = &pty;
    device.setStream(pty.takeMaster(), true);
    device.start();
    Peer peer(::open(link.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    peer.send("x\n");
    ASSERT_FALSE(peer.line().empty());

    QString shared;
    ASSERT_TRUE(device.sharedWord({"hangup"}, &shared));
    // Done when it returns: the link is gone and the line is dead.
    EXPECT_TRUE(device.hungUp());
    EXPECT_FALSE(QFile::exists(link));
    EXPECT_TRUE(peer.line(2000).empty());
    device.sendBytes("late"); // nothing to write to: dropped
}

TEST(SimDevice, ServesOneTcpClientAtATimeOnLoopback) {
    LineDevice device;
    QString error;
    ASSERT_TRUE(device.listenTcp(0, &error)) << error.toStdString();
    ASSERT_NE(device.tcpPort(), 0);
    // Ticks keep coming while a client leaves: writing to it fails, the process stays.
    device.setPeriod(1000);
    device.start();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const int fd = connectTo(device.tcpPort());
        ASSERT_GE(fd, 0);
        Peer peer(fd);
        peer.send("hello\n");
        std::string line;
        do {
            line = peer.line();
            ASSERT_TRUE(checkHolds(line)) << line;
        } while (line.rfind("tick ", 0) == 0);
        EXPECT_EQ(line, frame("re hello").chopped(1).toStdString());
        EXPECT_TRUE(device.waitFor([&] { return device.connects == round; }, WaitMs));
    } // the client goes: the next one is served
    // One that asks and leaves at once: the second frame of the answer finds no reader.
    const int rude = connectTo(device.tcpPort());
    ASSERT_EQ(::write(rude, "bye\n", 4), 4);
    ::close(rude);
    EXPECT_TRUE(device.waitFor([&] { return device.disconnects == 4; }, WaitMs));

    device.hangUp();
    EXPECT_LT(connectTo(device.tcpPort()), 0);
}

namespace {
int connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

TEST(SimDevice, AUnixSocketClientIsCutOffByAHangUp) {
    testkit::TempDir dir;
    const std::string path = dir.file("camera");
    LineDevice device;
    QString error;
    ASSERT_TRUE(device.listenUnix(QString::fromStdString(path), &error)) << error.toStdString();
    device.start();
    const int fd = connectUnix(path);
    ASSERT_GE(fd, 0);
    Peer peer(fd);
    peer.send("hello\n");
    EXPECT_EQ(peer.line(), frame("re hello").chopped(1).toStdString());
    // An unplugged device: the client that holds it sees the end of its stream at once.
    device.hangUp();
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, WaitMs), 1);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_PEEK), 0);
    EXPECT_LT(connectUnix(path), 0);
}
