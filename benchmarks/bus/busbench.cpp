// Latency, throughput and server CPU of the bus next to an MQTT broker, both on loopback, with the
// same payload bytes: the omnidrive command (three floats) and a 240 kB image0 frame.
//
//   busbench -bus=127.0.0.1:PORT -bare=127.0.0.1:PORT2 -mqtt=127.0.0.1:PORT3
//            [-buspid=PID -barepid=PID -mqttpid=PID] [-quick]
//
// -bus is measured with the client library, -bare (a second server, so that neither sees the
// other's subscribers) with bare wire clients. With the process ids, the CPU time each server
// spends per message at 50 Hz is measured too.
//
// Every client runs on a thread of its own; the sequence number of a message travels in its
// first value and the send time stays in this process, so one-way latency needs no clock sync.
// The library's client publishes as a daemon does: each paced value from a turn of its event
// loop of its own.
//
// The rounds of the three take turns; every figure is the median over the rounds with the
// spread (lowest - highest) beside it, and the ratio of the bus to mosquitto is taken round by
// round, so that a change in the machine's load hits both sides of a ratio alike.

#include "zel/rpc/Wire.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QSemaphore>
#include <QThread>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int ImageBytes = 240 * 1024;

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Send times by sequence number; written by the driver before publishing, read on receipt.
class SendTimes {
public:
    explicit SendTimes(size_t n) : m_ns(n) {}
    void stamp(quint32 seq) { m_ns[seq].store(nowNs(), std::memory_order_release); }
    qint64 at(quint32 seq) const {
        return seq < m_ns.size() ? m_ns[seq].load(std::memory_order_acquire) : 0;
    }

private:
    std::vector<std::atomic<qint64>> m_ns;
};

// What one subscriber saw: latencies in microseconds, filled on its own thread.
class Receipts {
public:
    void reset(SendTimes* times, size_t capacity) {
        m_times = times;
        m_latencyUs.assign(capacity, 0.0);
        m_count.store(0);
        m_lastNs.store(0);
    }
    void received(quint32 seq) {
        const qint64 now = nowNs();
        const size_t i = m_count.load(std::memory_order_relaxed);
        if (m_times && i < m_latencyUs.size() && m_times->at(seq) != 0)
            m_latencyUs[i] = double(now - m_times->at(seq)) / 1000.0;
        m_lastNs.store(now, std::memory_order_relaxed);
        m_count.store(i + 1, std::memory_order_release);
        m_arrived.release();
    }
    size_t count() const { return m_count.load(std::memory_order_acquire); }
    qint64 lastNs() const { return m_lastNs.load(); }
    bool waitOne(int ms) { return m_arrived.tryAcquire(1, ms); }
    void drain() { m_arrived.tryAcquire(m_arrived.available()); }
    std::vector<double> latencies() const {
        return std::vector<double>(m_latencyUs.begin(),
                                   m_latencyUs.begin() + std::min(count(), m_latencyUs.size()));
    }

private:
    SendTimes* m_times = nullptr;
    std::vector<double> m_latencyUs;
    std::atomic<size_t> m_count{0};
    std::atomic<qint64> m_lastNs{0};
    QSemaphore m_arrived;
};

// The payloads as the bus client library writes them; the MQTT side carries the same bytes.
QByteArray omnidrivePayload(quint32 seq) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    out << float(seq) << 0.0f << 0.0f;
    return bytes;
}

QByteArray imagePayload(quint32 seq, const QByteArray& jpeg) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    out << jpeg << seq << 480u << 640u * 3u << QString("jpeg");
    return bytes;
}

class Peer {
public:
    virtual ~Peer() = default;
    // Subscribes and returns once the broker routes the topic to this peer.
    virtual void subscribe(const QString& topic) = 0;
    virtual bool publishOmnidrive(quint32 seq) = 0;
    virtual bool publishImage(quint32 seq, const QByteArray& jpeg) = 0;
    // Runs a publishing loop where a daemon would: on the bus client's own thread (its main
    // thread); for MQTT on the caller's, next to the library's network thread.
    virtual void onPublisherThread(const std::function<void()>& run) { run(); }
    // Hands run to the publisher's thread as an event would (a tick, a command coming in) and
    // returns without waiting; run inline where there is no such thread.
    virtual void postToPublisher(const std::function<void()>& run) { run(); }
    Receipts receipts;
};

// ---- the bus, through the typed client library

class BusPeer : public Peer {
public:
    explicit BusPeer(const QString& address) {
        // The client is made, used and deleted on its own thread.
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_anchor, [this, address] { create(address); }, Qt::BlockingQueuedConnection);
        if (!m_connected.tryAcquire(1, 10000))
            throw std::runtime_error("no connection to the bus at " + address.toStdString());
    }
    ~BusPeer() override {
        QMetaObject::invokeMethod(
            &m_anchor, [this] { delete m_client; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    void onPublisherThread(const std::function<void()>& run) override {
        QMetaObject::invokeMethod(&m_anchor, run, Qt::BlockingQueuedConnection);
    }
    void postToPublisher(const std::function<void()>& run) override {
        QMetaObject::invokeMethod(&m_anchor, run, Qt::QueuedConnection);
    }
    void subscribe(const QString& topic) override {
        QMetaObject::invokeMethod(
            m_client, [c = m_client, topic] { c->setTopicEnabled(topic, true); },
            Qt::BlockingQueuedConnection);
    }
    // Follows the topic's subscriber set until it holds n clients.
    void waitForSubscribers(const QString& topic, int n) {
        m_subscribers.store(-1);
        QMetaObject::invokeMethod(
            m_client, [c = m_client, topic] { c->setTopicEnabled(topic + "_info", true); },
            Qt::BlockingQueuedConnection);
        const auto deadline = Clock::now() + 10s;
        while (m_subscribers.load() < n && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (m_subscribers.load() < n)
            throw std::runtime_error("subscribers did not appear on the bus");
    }
    bool publishOmnidrive(quint32 seq) override {
        return m_client->set_omnidrive(float(seq), 0.0f, 0.0f);
    }
    bool publishImage(quint32 seq, const QByteArray& jpeg) override {
        return m_client->set_image0(jpeg, seq, 480, 640 * 3, "jpeg");
    }

private:
    void create(const QString& address) {
        using C = zel::valdrimo::rpc::Client;
        m_client = new C;
        m_client->setAddress(address);
        QObject::connect(
            m_client, &C::is_connected, m_client, [this] { m_connected.release(); },
            Qt::DirectConnection);
        QObject::connect(
            m_client, &C::omnidrive_changed, m_client,
            [this](float vx, float, float, const zel::rpc::ClientInfo&) {
                receipts.received(quint32(vx));
            },
            Qt::DirectConnection);
        QObject::connect(
            m_client, &C::image0_changed, m_client,
            [this](const QByteArray&, unsigned int seq, unsigned int, unsigned int,
                   const QString&) { receipts.received(seq); },
            Qt::DirectConnection);
        auto sizes = [this](const zel::rpc::ClientInfoSet& set) {
            m_subscribers.store(int(set.size()));
        };
        QObject::connect(m_client, &C::omnidrive_info_changed, m_client, sizes,
                         Qt::DirectConnection);
        QObject::connect(m_client, &C::image0_info_changed, m_client, sizes, Qt::DirectConnection);
        m_client->connectToServer(2000);
    }

    zel::valdrimo::rpc::Client* m_client = nullptr;
    QThread m_thread;
    QObject m_anchor;
    QSemaphore m_connected;
    std::atomic<int> m_subscribers{-1};
};

// ---- the bus with a bare client: blocking socket calls and the wire framing, nothing else.
// Next to the library's figures it shows what the server itself costs.

class RawPeer : public Peer {
public:
    explicit RawPeer(const std::string& host, int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("no connection to the bus");
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        send(zel::rpc::wire::encodeHello("busbench-raw"));
        m_reader = std::thread([this] { readLoop(); });
    }
    ~RawPeer() override {
        ::shutdown(m_fd, SHUT_RDWR);
        m_reader.join();
        ::close(m_fd);
    }
    void subscribe(const QString& topic) override {
        // The answer to a subscriber-set request shows that the server has handled the
        // subscription sent before it.
        send(zel::rpc::wire::encodeEnable(topic, true));
        send(zel::rpc::wire::encodeEnable(topic + "_info", true));
        if (!m_info.tryAcquire(1, 10000))
            throw std::runtime_error("no answer from the bus");
    }
    bool publishOmnidrive(quint32 seq) override {
        send(zel::rpc::wire::encodePublish("omnidrive", omnidrivePayload(seq)));
        return true;
    }
    bool publishImage(quint32 seq, const QByteArray& jpeg) override {
        send(zel::rpc::wire::encodePublish("image0", imagePayload(seq, jpeg)));
        return true;
    }

private:
    void send(const QByteArray& frame) {
        qint64 done = 0;
        while (done < frame.size()) {
            const ssize_t n =
                ::send(m_fd, frame.constData() + done, size_t(frame.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }
    void readLoop() {
        zel::rpc::wire::Reader reader;
        std::vector<char> buf(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            reader.append(buf.data(), n);
            zel::rpc::wire::Message m;
            while (reader.next(m) == zel::rpc::wire::Reader::Result::Message) {
                if (m.kind == zel::rpc::wire::Kind::Info) {
                    m_info.release();
                    continue;
                }
                QDataStream in(m.payload);
                in.setVersion(QDataStream::Qt_5_15);
                if (m.topic == QLatin1String("omnidrive")) {
                    float vx = 0;
                    in >> vx;
                    receipts.received(quint32(vx));
                } else {
                    QByteArray jpeg;
                    quint32 seq = 0;
                    in >> jpeg >> seq;
                    receipts.received(seq);
                }
            }
        }
    }

    int m_fd = -1;
    std::thread m_reader;
    QSemaphore m_info;
};

// ---- the MQTT broker, QoS 0, each client with its own network thread

class MqttPeer : public Peer {
public:
    MqttPeer(const std::string& host, int port) {
        m_mosq = mosquitto_new(nullptr, true, this);
        if (!m_mosq)
            throw std::runtime_error("mosquitto_new failed");
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
            if (rc == 0)
                static_cast<MqttPeer*>(self)->m_connected.release();
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<MqttPeer*>(self)->m_subscribed.release();
        });
        mosquitto_message_callback_set(m_mosq,
                                       [](mosquitto*, void* self, const mosquitto_message* msg) {
                                           static_cast<MqttPeer*>(self)->onMessage(msg);
                                       });
        if (mosquitto_connect(m_mosq, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS || !m_connected.tryAcquire(1, 10000))
            throw std::runtime_error("no connection to the MQTT broker");
    }
    ~MqttPeer() override {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    void subscribe(const QString& topic) override {
        mosquitto_subscribe(m_mosq, nullptr, topic.toUtf8().constData(), 0);
        if (!m_subscribed.tryAcquire(1, 10000))
            throw std::runtime_error("MQTT subscription not acknowledged");
    }
    bool publishOmnidrive(quint32 seq) override {
        const QByteArray p = omnidrivePayload(seq);
        return mosquitto_publish(m_mosq, nullptr, "omnidrive", p.size(), p.constData(), 0, false) ==
               MOSQ_ERR_SUCCESS;
    }
    bool publishImage(quint32 seq, const QByteArray& jpeg) override {
        const QByteArray p = imagePayload(seq, jpeg);
        return mosquitto_publish(m_mosq, nullptr, "image0", p.size(), p.constData(), 0, false) ==
               MOSQ_ERR_SUCCESS;
    }

private:
    void onMessage(const mosquitto_message* msg) {
        // Decode as a subscriber would: the topic's arguments from the payload.
        const QByteArray bytes =
            QByteArray::fromRawData(static_cast<const char*>(msg->payload), msg->payloadlen);
        QDataStream in(bytes);
        in.setVersion(QDataStream::Qt_5_15);
        if (std::strcmp(msg->topic, "omnidrive") == 0) {
            float vx = 0, vy = 0, omega = 0;
            in >> vx >> vy >> omega;
            receipts.received(quint32(vx));
        } else {
            QByteArray jpeg;
            quint32 seq = 0, height = 0, step = 0;
            QString format;
            in >> jpeg >> seq >> height >> step >> format;
            receipts.received(seq);
        }
    }

    mosquitto* m_mosq = nullptr;
    QSemaphore m_connected;
    QSemaphore m_subscribed;
};

// ---- the runs

// What one scenario measured, possibly summed over several rounds.
struct Sample {
    std::vector<double> us; // one-way latencies
    size_t received = 0, sent = 0;
    double seconds = 0;

    void add(const Sample& o) {
        us.insert(us.end(), o.us.begin(), o.us.end());
        received += o.received;
        sent += o.sent;
        seconds += o.seconds;
    }
};

// Waits until the subscribers together hold `total` messages or nothing came for a while.
void settle(const std::vector<Peer*>& subscribers, size_t total) {
    size_t last = 0;
    auto quietSince = Clock::now();
    for (;;) {
        size_t now = 0;
        for (Peer* p : subscribers)
            now += p->receipts.count();
        if (now >= total)
            return;
        if (now != last) {
            last = now;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince > 2s) {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Omnidrive at a fixed rate (paced) or back to back (rateHz == 0: next one once the last arrived),
// each value published in a turn of the publisher's own.
Sample omnidriveLatency(Peer& pub, Peer& sub, int count, int rateHz) {
    SendTimes times{size_t(count)};
    sub.receipts.reset(&times, size_t(count));
    sub.receipts.drain();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (rateHz > 0)
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(1000000LL * i / rateHz));
        pub.postToPublisher([&times, &pub, i] {
            times.stamp(quint32(i));
            pub.publishOmnidrive(quint32(i));
        });
        if (rateHz == 0)
            sub.receipts.waitOne(1000);
    }
    settle({&sub}, size_t(count));
    Sample s;
    s.sent = size_t(count);
    s.received = sub.receipts.count();
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    s.us = sub.receipts.latencies();
    return s;
}

// As many omnidrive messages as the publisher can send; rate at which they arrive.
Sample omnidriveThroughput(Peer& pub, Peer& sub, int count) {
    sub.receipts.reset(nullptr, 0);
    const qint64 startNs = nowNs();
    pub.onPublisherThread([&] {
        for (int i = 0; i < count; ++i)
            pub.publishOmnidrive(quint32(i));
    });
    settle({&sub}, size_t(count));
    Sample s;
    s.sent = size_t(count);
    s.received = sub.receipts.count();
    s.seconds = double(sub.receipts.lastNs() - startNs) / 1e9;
    return s;
}

Sample imageStream(Peer& pub, Peer& subA, Peer& subB, int count, int rateHz) {
    SendTimes times{size_t(count)};
    subA.receipts.reset(&times, size_t(count));
    subB.receipts.reset(&times, size_t(count));
    QByteArray jpeg(ImageBytes, '\0');
    for (int i = 0; i < jpeg.size(); ++i)
        jpeg[i] = char((i * 7919) >> 3);
    // Images come from a grab thread of their own, as in the camera daemon.
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rateHz));
        times.stamp(quint32(i));
        pub.publishImage(quint32(i), jpeg);
    }
    settle({&subA, &subB}, size_t(count) * 2);
    Sample s;
    s.sent = size_t(count) * 2;
    s.received = subA.receipts.count() + subB.receipts.count();
    s.us = subA.receipts.latencies();
    const std::vector<double> b = subB.receipts.latencies();
    s.us.insert(s.us.end(), b.begin(), b.end());
    return s;
}

// CPU time a process has spent so far, in microseconds (0 without a process id).
double cpuUs(int pid) {
    if (pid <= 0)
        return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    stat >> ns;
    return ns / 1000.0;
}

double p50(std::vector<double> us) {
    if (us.empty())
        return 0;
    std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
    return us[us.size() / 2];
}

// One figure per round.
struct Series {
    std::vector<double> values;
    double median() const {
        if (values.empty())
            return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double low() const {
        return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    }
    double high() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
};

// The clients of one broker, all connected and subscribed before anything is measured.
struct Bench {
    std::unique_ptr<Peer> pub, sub, imagePub, imageA, imageB;
    int serverPid = 0;
    Sample slow, fast, throughput, images;
    // Per round: p50 latencies [ms], rates [messages/s], server CPU per message at 50 Hz [us].
    Series slowP50, fastP50, fastRate, rate, imageP50, cpuPerMessage;
};

template <typename MakePeer, typename Prepare>
void setUp(Bench& b, MakePeer make, Prepare waitForSubscribers) {
    b.pub = make();
    b.sub = make();
    b.imagePub = make();
    b.imageA = make();
    b.imageB = make();
    b.sub->subscribe("omnidrive");
    b.imageA->subscribe("image0");
    b.imageB->subscribe("image0");
    waitForSubscribers(*b.pub, "omnidrive", 1);
    waitForSubscribers(*b.imagePub, "image0", 2);
    omnidriveLatency(*b.pub, *b.sub, 200, 0); // warm-up
}

struct Counts {
    int paced = 500, backToBack = 20000, blast = 200000, frames = 150;
};

double perSecond(const Sample& s) {
    return s.seconds > 0 ? double(s.received) / s.seconds : 0.0;
}

// One round of every scenario, a share of each count.
void round(Bench& b, const Counts& c, int rounds) {
    const double cpuBefore = cpuUs(b.serverPid);
    const Sample slow = omnidriveLatency(*b.pub, *b.sub, c.paced / rounds, 50);
    const double cpuAfter = cpuUs(b.serverPid);
    if (b.serverPid > 0 && slow.received > 0)
        b.cpuPerMessage.values.push_back((cpuAfter - cpuBefore) / double(slow.received));
    b.slowP50.values.push_back(p50(slow.us) / 1000.0);
    b.slow.add(slow);

    const Sample fast = omnidriveLatency(*b.pub, *b.sub, c.backToBack / rounds, 0);
    b.fastP50.values.push_back(p50(fast.us) / 1000.0);
    b.fastRate.values.push_back(perSecond(fast));
    b.fast.add(fast);

    const Sample blast = omnidriveThroughput(*b.pub, *b.sub, c.blast / rounds);
    b.rate.values.push_back(perSecond(blast));
    b.throughput.add(blast);

    const Sample images = imageStream(*b.imagePub, *b.imageA, *b.imageB, c.frames / rounds, 30);
    b.imageP50.values.push_back(p50(images.us) / 1000.0);
    b.images.add(images);
}

bool splitAddress(const std::string& text, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    port = std::atoi(text.c_str() + colon + 1);
    return port > 0;
}

std::string latency(Sample s) {
    if (s.us.empty())
        return "-";
    std::sort(s.us.begin(), s.us.end());
    auto at = [&](double q) {
        return s.us[std::min(s.us.size() - 1, size_t(q * double(s.us.size())))] / 1000.0;
    };
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f / %.3f / %.3f", at(0.5), at(0.99), s.us.back() / 1000.0);
    return buf;
}

std::string delivered(const Sample& s) {
    return std::to_string(s.received) + " / " + std::to_string(s.sent);
}

// "median [lowest-highest]"
std::string spread(const Series& s, const char* format) {
    if (s.values.empty())
        return "-";
    char m[32], lo[32], hi[32], buf[112];
    std::snprintf(m, sizeof m, format, s.median());
    std::snprintf(lo, sizeof lo, format, s.low());
    std::snprintf(hi, sizeof hi, format, s.high());
    std::snprintf(buf, sizeof buf, "%s [%s-%s]", m, lo, hi);
    return buf;
}

// The bus's figure over mosquitto's, round by round.
Series ratio(const Series& bus, const Series& mqtt) {
    Series r;
    for (size_t i = 0; i < std::min(bus.values.size(), mqtt.values.size()); ++i)
        if (mqtt.values[i] > 0)
            r.values.push_back(bus.values[i] / mqtt.values[i]);
    return r;
}

const char* const Usage = "usage: busbench -bus=host:port -bare=host:port -mqtt=host:port "
                          "[-buspid=PID -barepid=PID -mqttpid=PID] [-quick]\n";

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    app.setApplicationName("busbench");
    std::string bus, bareBus, mqtt;
    int busPid = 0, barePid = 0, mqttPid = 0;
    Counts counts;
    const int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-bus=", 0) == 0)
            bus = a.substr(5);
        else if (a.rfind("-bare=", 0) == 0)
            bareBus = a.substr(6);
        else if (a.rfind("-mqtt=", 0) == 0)
            mqtt = a.substr(6);
        else if (a.rfind("-buspid=", 0) == 0)
            busPid = std::atoi(a.c_str() + 8);
        else if (a.rfind("-barepid=", 0) == 0)
            barePid = std::atoi(a.c_str() + 9);
        else if (a.rfind("-mqttpid=", 0) == 0)
            mqttPid = std::atoi(a.c_str() + 9);
        else if (a == "-quick") {
            counts = Counts{100, 2000, 20000, 30};
        } else {
            std::fputs(Usage, stderr);
            return 1;
        }
    }
    std::string mqttHost;
    int mqttPort = 0;
    std::string busHost;
    int busPort = 0;
    if (!splitAddress(mqtt, mqttHost, mqttPort) || bus.empty() ||
        !splitAddress(bareBus, busHost, busPort)) {
        std::fputs(Usage, stderr);
        return 1;
    }

    try {
        const QString busAddress = QString::fromStdString(bus);
        mosquitto_lib_init();
        Bench lib, bare, mqttBench;
        lib.serverPid = busPid;
        bare.serverPid = barePid;
        mqttBench.serverPid = mqttPid;
        setUp(
            lib, [&] { return std::make_unique<BusPeer>(busAddress); },
            [](Peer& pub, const QString& topic, int n) {
                static_cast<BusPeer&>(pub).waitForSubscribers(topic, n);
            });
        setUp(
            bare, [&] { return std::make_unique<RawPeer>(busHost, busPort); },
            [](Peer&, const QString&, int) {});
        setUp(
            mqttBench, [&] { return std::make_unique<MqttPeer>(mqttHost, mqttPort); },
            [](Peer&, const QString&, int) {});
        // Rounds take turns, so that a change in the machine's load hits all alike.
        Bench* order[] = {&lib, &bare, &mqttBench};
        for (int r = 0; r < rounds; ++r) {
            for (Bench* bench : order)
                round(*bench, counts, rounds);
            std::rotate(std::begin(order), std::begin(order) + 1, std::end(order));
        }

        auto row = [](const char* what, const std::string& x, const std::string& y,
                      const std::string& z, const std::string& r) {
            std::printf("%-40s %-26s %-26s %-26s %s\n", what, x.c_str(), y.c_str(), z.c_str(),
                        r.c_str());
        };
        std::printf("median of %d interleaved rounds [lowest-highest]; ratio = zel_rpc clients "
                    "over mosquitto, round by round\n",
                    rounds);
        row("", "bus, zel_rpc clients", "bus, bare wire clients", "mosquitto (reference)", "ratio");
        auto figure = [&](const char* what, Series Bench::*series, const char* format) {
            row(what, spread(lib.*series, format), spread(bare.*series, format),
                spread(mqttBench.*series, format),
                spread(ratio(lib.*series, mqttBench.*series), "%.2fx"));
        };
        auto line = [&](const char* what, auto f) { row(what, f(lib), f(bare), f(mqttBench), ""); };
        figure("omnidrive 50 Hz, p50 [ms]", &Bench::slowP50, "%.3f");
        line("  all rounds p50 / p99 / max [ms]", [](Bench& x) { return latency(x.slow); });
        line("  delivered", [](Bench& x) { return delivered(x.slow); });
        if (busPid > 0 && mqttPid > 0)
            figure("server CPU per message, 50 Hz [us]", &Bench::cpuPerMessage, "%.1f");
        figure("omnidrive full rate, p50 [ms]", &Bench::fastP50, "%.3f");
        figure("  messages per second (one in flight)", &Bench::fastRate, "%.0f");
        figure("omnidrive throughput [messages/s]", &Bench::rate, "%.0f");
        line("  delivered", [](Bench& x) { return delivered(x.throughput); });
        figure("image0 240 kB 30 Hz x2, p50 [ms]", &Bench::imageP50, "%.3f");
        line("  all rounds p50 / p99 / max [ms]", [](Bench& x) { return latency(x.images); });
        line("  delivered", [](Bench& x) { return delivered(x.images); });
        lib = Bench();
        bare = Bench();
        mqttBench = Bench();
        mosquitto_lib_cleanup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "busbench: %s\n", e.what());
        return 1;
    }
    return 0;
}
