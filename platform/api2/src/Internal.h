#pragma once

// The library's inner parts: the decoded values that travel from the bus thread to a pump
// (Message), the bounded inbox between them, a connection's shared state (Link), the registry
// of connections and robot objects, and the bus thread (Runtime).

#include "zel/valdrimo/api2/Com.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <QVector>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

class QCoreApplication;
class QEventLoop;
class QObject;

namespace zel {
namespace valdrimo {
namespace api2 {
namespace detail {

enum class Topic {
    Odometry,
    Battery,
    Bumper,
    ChargerInfo,
    ChargerVersion,
    ControllerInfo,
    KalmenoChargerInfo,
    DigitalInput,
    AnalogInput,
    DistanceSensors,
    Image,
    Scan,
};

// A topic and its channel (charger, camera or scanner number; 0 for the others).
struct Key {
    Topic topic;
    unsigned int channel = 0;
    bool operator==(const Key& o) const { return topic == o.topic && channel == o.channel; }
    bool operator<(const Key& o) const {
        return topic != o.topic ? topic < o.topic : channel < o.channel;
    }
};

// The subscription code of an image or scan topic (ComObject's stream), and back.
int streamCode(Topic topic, unsigned int channel);
Key streamKey(int code);
// The bus topic name of an image or scan key ("image0", "scan2").
QString streamTopicName(const Key& key);

struct OdometryValue {
    double x, y, phi;
    float vx, vy, omega;
    unsigned int sequence;
};
struct BatteryValue {
    float voltage;
    bool extPower;
    int numChargers;
    QString batteryType;
    bool batteryLow;
    int shutdownCounter;
};
struct ChargerInfoValue {
    unsigned int time;
    float voltage, current, bat1temp, bat2temp;
    int stateNumber;
    QString state;
};
struct ChargerVersionValue {
    int major, minor, patch;
};
struct ImageValue {
    QByteArray data;
    unsigned int width, height;
    QString format;
};
struct ScanValue {
    QVector<float> ranges, intensities;
    QVariantMap parameters;
};

struct Message {
    Key key;
    std::variant<bool, OdometryValue, BatteryValue, ChargerInfoValue, ChargerVersionValue,
                 QByteArray, QVector<float>, QVector<bool>, ImageValue, ScanValue>
        value;
};

// One entry of the inbox: a value, or a connection event.
struct Entry {
    enum Kind { Data, Connected, Closed, Error } kind = Data;
    Message message{};
    std::string text; // Error
};

// What the bus thread hands to the pump. push() from the bus thread, take() from the pump.
// Values of every topic but the bumper replace an older value of the same key still waiting;
// bumper changes and connection events queue in order. Beyond the capacity the oldest entry
// is dropped.
class Inbox {
public:
    explicit Inbox(size_t capacity) : m_capacity(capacity) {}
    void push(Entry entry);
    std::deque<Entry> take();
    size_t dropped() const;

private:
    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;
    const size_t m_capacity;
    size_t m_dropped = 0;
};

// The typed bus client with the subscription call opened up for the library, and the delivery
// of a received value for the fuzz target.
class BusClient : public zel::valdrimo::rpc::Client {
public:
    using Client::deliver;
    using Client::enableTopic;
};

// A connection's state shared by its Com (any thread) and the bus thread.
struct Link {
    Inbox inbox{256};

    // Guards everything below. The client is created and deleted on the bus thread, set and
    // cleared under this lock, so a command on another thread may use it while holding the lock
    // (from there it only queues). The bus thread never calls the client while holding the
    // lock: a client call on its own thread may report a lost connection inside the call (a
    // write that fails), and that report takes the lock.
    mutable std::mutex mutex;
    std::condition_variable changed;
    BusClient* client = nullptr;
    bool live = false; // connected now (not as of the last pump)
    QString address = QStringLiteral("127.0.0.1:12080");
    bool autoReconnect = false;
    std::set<Key> streams;        // image and scan topics wanted now
    std::set<Key> enabledStreams; // as told to the client

    // The latest value of every key, for objects that were just bound. Pumping thread only.
    std::map<Key, Message> latest;

    // Bus thread: the client, read without the lock (only this thread changes it).
    BusClient* busThreadClient() const { return client; }
    // Bus thread: creates the client once, wired to the inbox.
    void createClient();
    // Bus thread: deletes the client (closing its connection gracefully).
    void deleteClient();
    // Bus thread: tells the client the streams that changed.
    void syncStreams();
};

// Parses an address as Com::setAddress takes it into "host:port"; throws ValdrimoException.
QString parseAddress(const std::string& text);

// The bus thread. It runs a Qt event loop for every connection's client. When the process has
// no QCoreApplication, attach() makes one on the thread that calls it (the program's, never the
// bus thread: Qt wants its application on the thread that used Qt first) and stop() deletes it
// when called on that same thread.
class Runtime {
public:
    static Runtime& instance();
    ~Runtime();

    // Starts the thread when it does not run and keeps the link so that stop() closes it.
    // appName names the application that attach() makes, if it makes one.
    void attach(const std::shared_ptr<Link>& link, const QString& appName);
    // Runs fn on the bus thread, after everything posted before; false when it does not run.
    bool post(std::function<void()> fn);
    // Closes every connection and ends the thread.
    void stop();

private:
    Runtime() = default;
    void run();

    std::mutex m_mutex;
    std::condition_variable m_started;
    std::thread m_thread;
    QObject* m_context = nullptr;
    QEventLoop* m_loop = nullptr;
    bool m_running = false;
    std::vector<std::weak_ptr<Link>> m_links;
    QCoreApplication* m_ownApp = nullptr; // made by attach(), on m_appThread
    std::thread::id m_appThread;
};

// Every Com and every robot object, so that a pump finds the objects bound to its Com.
class Registry {
public:
    static Registry& instance();

    std::uint32_t newComId();
    void addCom(Com* com, std::shared_ptr<Link> link);
    void removeCom(Com* com);
    void addObject(ComObject* object);
    void removeObject(ComObject* object);
    void bind(ComObject* object, const ComId& id);
    ComId boundId(const ComObject* object);
    void markFresh(ComObject* object);
    std::shared_ptr<Link> linkOf(const ComObject* object);
    std::shared_ptr<Link> linkOfCom(const Com* com);

    // The objects bound to com now; fresh: only those waiting for the latest values (their
    // flag is cleared). Each comes with its serial, for alive().
    std::vector<std::pair<ComObject*, std::uint64_t>> objectsOf(const Com* com, bool fresh);
    // Whether the object is still registered (it may have been destroyed by an event).
    bool alive(ComObject* object, std::uint64_t serial);

private:
    Registry() = default;
    // The Com an id stands for; null when none. m_mutex held.
    Com* resolveLocked(const ComId& id) const;
    std::shared_ptr<Link> linkOfLocked(const Com* com) const;
    // Recomputes which image and scan topics each Com must subscribe. m_mutex held.
    void refreshStreamsLocked();

    std::mutex m_mutex;
    struct ComEntry {
        Com* com;
        std::shared_ptr<Link> link;
    };
    std::vector<ComEntry> m_coms; // oldest first
    std::vector<ComObject*> m_objects;
    std::uint32_t m_nextId = 1;
    std::uint64_t m_nextSerial = 1;
};

} // namespace detail
} // namespace api2
} // namespace valdrimo
} // namespace zel
