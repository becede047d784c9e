#include "Internal.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QObject>

namespace zel {
namespace valdrimo {
namespace api2 {
namespace detail {

using rpc::Client;

// --- Inbox ---

void Inbox::push(Entry entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (entry.kind == Entry::Data && entry.message.key.topic != Topic::Bumper) {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->kind == Entry::Data && it->message.key == entry.message.key) {
                m_entries.erase(it);
                break; // there is never more than one
            }
        }
    }
    if (m_entries.size() >= m_capacity) {
        m_entries.pop_front();
        ++m_dropped;
    }
    m_entries.push_back(std::move(entry));
}

std::deque<Entry> Inbox::take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Entry> taken;
    taken.swap(m_entries);
    return taken;
}

size_t Inbox::dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

// --- Link ---

namespace {

using Value = decltype(Message::value);

// A family of bus topics ("charger{}_info": one topic per charger) and how its values become
// the value of a robot object. The values are those of the catalogue, in its types.
struct Subscription {
    const char* family;
    Topic topic;
    Value (*decode)(const QVariantList& v);
};

const Subscription subscriptions[] = {
    {"odometry", Topic::Odometry,
     [](const QVariantList& v) -> Value {
         return OdometryValue{v[0].toDouble(), v[1].toDouble(), v[2].toDouble(), v[3].toFloat(),
                              v[4].toFloat(),  v[5].toFloat(),  v[6].toUInt()};
     }},
    {"battery", Topic::Battery,
     [](const QVariantList& v) -> Value {
         return BatteryValue{v[0].toFloat(),  v[2].toBool(), v[3].toInt(),
                             v[4].toString(), v[5].toBool(), v[6].toInt()};
     }},
    {"bumper", Topic::Bumper, [](const QVariantList& v) -> Value { return v[0].toBool(); }},
    {"controllerinfo", Topic::ControllerInfo,
     [](const QVariantList& v) -> Value { return v[0].toByteArray(); }},
    {"kalmeno_charger_info", Topic::KalmenoChargerInfo,
     [](const QVariantList& v) -> Value { return v[0].toByteArray(); }},
    {"digital_input", Topic::DigitalInput,
     [](const QVariantList& v) -> Value { return v[0].value<QVector<bool>>(); }},
    {"analog_input", Topic::AnalogInput,
     [](const QVariantList& v) -> Value { return v[0].value<QVector<float>>(); }},
    {"distance_sensors", Topic::DistanceSensors,
     [](const QVariantList& v) -> Value { return v[0].value<QVector<float>>(); }},
    {"charger{}_info", Topic::ChargerInfo,
     [](const QVariantList& v) -> Value {
         return ChargerInfoValue{v[0].toUInt(),  v[1].toFloat(), v[2].toFloat(), v[3].toFloat(),
                                 v[4].toFloat(), v[5].toInt(),   v[6].toString()};
     }},
    {"charger{}_version", Topic::ChargerVersion,
     [](const QVariantList& v) -> Value {
         return ChargerVersionValue{v[0].toInt(), v[1].toInt(), v[2].toInt()};
     }},
    {"image{}", Topic::Image,
     [](const QVariantList& v) -> Value {
         return ImageValue{v[0].toByteArray(), v[1].toUInt(), v[2].toUInt(), v[4].toString()};
     }},
    {"scan{}", Topic::Scan,
     [](const QVariantList& v) -> Value {
         return ScanValue{v[0].value<QVector<float>>(), v[1].value<QVector<float>>(), v[2].toMap()};
     }},
};

struct Route {
    const Subscription* subscription;
    unsigned int channel;
};

// Every bus topic of a subscription, by name.
const QHash<QString, Route>& routes() {
    static const QHash<QString, Route> table = [] {
        QHash<QString, Route> t;
        for (const rpc::TopicRow& row : Client::topicRows())
            for (const Subscription& s : subscriptions)
                if (row.family == QLatin1String(s.family))
                    t.insert(row.name, Route{&s, row.channel < 0 ? 0u : unsigned(row.channel)});
        return t;
    }();
    return table;
}

// Images and scans are subscribed only while an object is bound; the others always.
bool isStream(Topic topic) {
    return topic == Topic::Image || topic == Topic::Scan;
}

} // namespace

void Link::createClient() {
    QString wantedAddress;
    bool reconnect = false;
    std::set<Key> wantedStreams;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (client)
            return;
        wantedAddress = address;
        reconnect = autoReconnect;
        wantedStreams = streams;
    }
    // Set up without the lock (see the note on Link::mutex): only this thread makes clients.
    BusClient* c = new BusClient;
    Inbox& in = inbox;

    const auto connection = [this](bool up) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            live = up;
        }
        changed.notify_all();
        Entry entry;
        entry.kind = up ? Entry::Connected : Entry::Closed;
        inbox.push(std::move(entry));
    };
    QObject::connect(c, &Client::is_connected, c, [connection] { connection(true); });
    QObject::connect(c, &Client::is_disconnected, c, [connection] { connection(false); });
    // Level 1 and below: the first failure of a connection attempt, a lost connection, a value
    // that could not be decoded. Retries while the server stays away log at level 2 and would
    // only repeat the first text. The success line is no error.
    QObject::connect(c, &Client::log, c, [&in](const QString& text, int level) {
        if (level > 1 || text.startsWith(QLatin1String("Connected to")))
            return;
        Entry entry;
        entry.kind = Entry::Error;
        entry.text = text.toStdString();
        in.push(std::move(entry));
    });

    QObject::connect(
        c, &Client::topicChanged, c,
        [&in](const QString& topic, const QVariantList& values, const zel::rpc::ClientInfo&) {
            const auto it = routes().constFind(topic);
            if (it == routes().constEnd())
                return;
            Entry entry;
            entry.message.key = Key{it->subscription->topic, it->channel};
            entry.message.value = it->subscription->decode(values);
            in.push(std::move(entry));
        });
    for (auto it = routes().constBegin(); it != routes().constEnd(); ++it)
        if (!isStream(it->subscription->topic))
            c->enableTopic(it.key(), true);

    c->setAutoReconnectEnabled(reconnect, 200);
    c->setAddress(wantedAddress);
    for (const Key& key : wantedStreams)
        c->enableTopic(streamTopicName(key), true);
    // Streams changed meanwhile are told by the syncStreams() posted with the change.
    std::lock_guard<std::mutex> lock(mutex);
    client = c;
    enabledStreams = wantedStreams;
}

void Link::deleteClient() {
    BusClient* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        c = client;
        client = nullptr;
        live = false;
        enabledStreams.clear();
    }
    changed.notify_all();
    if (!c)
        return;
    QObject::disconnect(c, nullptr, nullptr, nullptr);
    c->disconnectFromServer();
    delete c;
}

void Link::syncStreams() {
    std::set<Key> off, on;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!client)
            return;
        for (const Key& key : enabledStreams)
            if (!streams.count(key))
                off.insert(key);
        for (const Key& key : streams)
            if (!enabledStreams.count(key))
                on.insert(key);
        enabledStreams = streams;
    }
    // Without the lock: a write that fails reports the loss inside the call.
    for (const Key& key : off)
        client->enableTopic(streamTopicName(key), false);
    for (const Key& key : on)
        client->enableTopic(streamTopicName(key), true);
}

// --- Runtime ---

Runtime& Runtime::instance() {
    static Runtime runtime;
    return runtime;
}

Runtime::~Runtime() {
    stop();
}

void Runtime::attach(const std::shared_ptr<Link>& link, const QString& appName) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool known = false;
    for (auto it = m_links.begin(); it != m_links.end();) {
        const std::shared_ptr<Link> l = it->lock();
        if (!l) {
            it = m_links.erase(it);
            continue;
        }
        known = known || l == link;
        ++it;
    }
    if (!known)
        m_links.push_back(link);
    if (m_running)
        return;
    // Without an application object of the program's own, the bus thread's event loop needs
    // one. It is made here, on the program's thread: made on the bus thread, it would stand
    // outside the thread Qt takes for the main one (Qt says so on standard error).
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "valdrimo_api2";
        static char* argv[] = {name, nullptr};
        m_ownApp = new QCoreApplication(argc, argv);
        m_appThread = std::this_thread::get_id();
        if (!appName.isEmpty())
            QCoreApplication::setApplicationName(appName);
    }
    m_running = true;
    m_thread = std::thread(&Runtime::run, this);
    m_started.wait(lock, [this] { return m_context != nullptr; });
}

void Runtime::run() {
    {
        QEventLoop loop;
        QObject context;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_context = &context;
            m_loop = &loop;
        }
        m_started.notify_all();
        loop.exec();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_context = nullptr;
        m_loop = nullptr;
    }
}

bool Runtime::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_context)
        return false;
    QMetaObject::invokeMethod(m_context, std::move(fn), Qt::QueuedConnection);
    return true;
}

void Runtime::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return;
        // Runs after everything posted before, so commands sent just before go out first.
        std::vector<std::weak_ptr<Link>> links = m_links;
        QEventLoop* loop = m_loop;
        QMetaObject::invokeMethod(
            m_context,
            [links, loop] {
                for (const std::weak_ptr<Link>& weak : links)
                    if (const std::shared_ptr<Link> link = weak.lock())
                        link->deleteClient();
                loop->quit();
            },
            Qt::QueuedConnection);
    }
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    // An application is deleted on its own thread only; called elsewhere, it stays until the
    // process ends.
    if (m_ownApp && m_appThread == std::this_thread::get_id()) {
        delete m_ownApp;
        m_ownApp = nullptr;
    }
}

} // namespace detail
} // namespace api2
} // namespace valdrimo
} // namespace zel
