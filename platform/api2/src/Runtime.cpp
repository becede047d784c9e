#include "Internal.h"

#include <QCoreApplication>
#include <QEventLoop>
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
template <typename V> void pushValue(Inbox& inbox, Topic topic, unsigned int channel, V value) {
    Entry entry;
    entry.message.key = Key{topic, channel};
    entry.message.value = std::move(value);
    inbox.push(std::move(entry));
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
        c, &Client::odometry_changed, c,
        [&in](double x, double y, double phi, float vx, float vy, float omega,
              unsigned int sequence) {
            pushValue(in, Topic::Odometry, 0, OdometryValue{x, y, phi, vx, vy, omega, sequence});
        });
    QObject::connect(c, &Client::battery_changed, c,
                     [&in](float voltage, float, bool ext, int chargers, const QString& type,
                           bool low, int counter) {
                         pushValue(in, Topic::Battery, 0,
                                   BatteryValue{voltage, ext, chargers, type, low, counter});
                     });
    QObject::connect(c, &Client::bumper_changed, c,
                     [&in](bool hit) { pushValue(in, Topic::Bumper, 0, hit); });
    QObject::connect(c, &Client::controllerinfo_changed, c, [&in](const QByteArray& json) {
        pushValue(in, Topic::ControllerInfo, 0, json);
    });
    QObject::connect(c, &Client::kalmeno_charger_info_changed, c, [&in](const QByteArray& json) {
        pushValue(in, Topic::KalmenoChargerInfo, 0, json);
    });
    QObject::connect(c, &Client::digital_input_changed, c, [&in](const QVector<bool>& values) {
        pushValue(in, Topic::DigitalInput, 0, values);
    });
    QObject::connect(c, &Client::analog_input_changed, c, [&in](const QVector<float>& values) {
        pushValue(in, Topic::AnalogInput, 0, values);
    });
    QObject::connect(c, &Client::distance_sensors_changed, c, [&in](const QVector<float>& values) {
        pushValue(in, Topic::DistanceSensors, 0, values);
    });

    using ChargerInfo =
        void (Client::*)(unsigned int, float, float, float, float, int, const QString&);
    using ChargerVersion = void (Client::*)(int, int, int);
    const ChargerInfo infos[] = {&Client::charger0_info_changed, &Client::charger1_info_changed,
                                 &Client::charger2_info_changed};
    const ChargerVersion versions[] = {&Client::charger0_version_changed,
                                       &Client::charger1_version_changed,
                                       &Client::charger2_version_changed};
    for (unsigned int n = 0; n < 3; ++n) {
        QObject::connect(c, infos[n], c,
                         [&in, n](unsigned int time, float v, float i, float t1, float t2,
                                  int state, const QString& text) {
                             pushValue(in, Topic::ChargerInfo, n,
                                       ChargerInfoValue{time, v, i, t1, t2, state, text});
                         });
        QObject::connect(c, versions[n], c, [&in, n](int major, int minor, int patch) {
            pushValue(in, Topic::ChargerVersion, n, ChargerVersionValue{major, minor, patch});
        });
    }

    using ImageSignal = void (Client::*)(const QByteArray&, unsigned int, unsigned int,
                                         unsigned int, const QString&);
    using ScanSignal =
        void (Client::*)(const QVector<float>&, const QVector<float>&, const QVariantMap&);
    const ImageSignal images[] = {&Client::image0_changed, &Client::image1_changed,
                                  &Client::image2_changed, &Client::image3_changed};
    const ScanSignal scans[] = {&Client::scan0_changed, &Client::scan1_changed,
                                &Client::scan2_changed, &Client::scan3_changed};
    for (unsigned int n = 0; n < 4; ++n) {
        QObject::connect(
            c, images[n], c,
            [&in, n](const QByteArray& data, unsigned int width, unsigned int height, unsigned int,
                     const QString& format) {
                pushValue(in, Topic::Image, n, ImageValue{data, width, height, format});
            });
        QObject::connect(
            c, scans[n], c,
            [&in, n](const QVector<float>& ranges, const QVector<float>& intensities,
                     const QVariantMap& parameters) {
                pushValue(in, Topic::Scan, n, ScanValue{ranges, intensities, parameters});
            });
    }

    // The state topics are always wanted; images and scans only while an object is bound.
    static const char* const always[] = {"odometry",
                                         "battery",
                                         "bumper",
                                         "controllerinfo",
                                         "kalmeno_charger_info",
                                         "digital_input",
                                         "analog_input",
                                         "distance_sensors",
                                         "charger0_info",
                                         "charger1_info",
                                         "charger2_info",
                                         "charger0_version",
                                         "charger1_version",
                                         "charger2_version"};
    for (const char* name : always)
        c->enableTopic(QString::fromLatin1(name), true);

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
