/*
 * Turns server addresses into "host:port" text, keeps a process-wide registry of Com and ComObject
 * instances under one mutex, and drives the Com API by posting work to the bus thread through
 * Runtime. A Com registers its Link on construction; connectToServer attaches that link, creates
 * its client and starts connecting, all as posted tasks. Setters write the Link's fields under its
 * mutex and then forward them to the client. processEvents first gives newly bound objects the
 * latest stored message of each topic, then drains the inbox in order, updating connection state
 * and delivering data.
 */
#include "Internal.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>

namespace zel {
namespace valdrimo {
namespace api2 {
namespace detail {

// --- Topics ---

int streamCode(Topic topic, unsigned int channel) {
    // Images take codes 0 to 3 and scans 4 to 7; the channel is taken modulo 4, so a scan on
    // channel 2 gives 6 and an image on channel 5 gives 1, the same as channel 1.
    return (topic == Topic::Image ? 0 : 4) + int(channel % 4);
}

Key streamKey(int code) {
    // Inverse of streamCode for codes 0 to 7: code 6 gives Scan with channel 2.
    return Key{code < 4 ? Topic::Image : Topic::Scan, unsigned(code % 4)};
}

QString streamTopicName(const Key& key) {
    return (key.topic == Topic::Image ? QStringLiteral("image%1") : QStringLiteral("scan%1"))
        .arg(key.channel);
}

// --- Addresses ---

namespace {
[[noreturn]] void badAddress(const QString& text, const char* why) {
    throw ValdrimoException("Invalid server address \"" + text.toStdString() + "\": " + why);
}

bool isHostName(const QString& host) {
    // Labels of 1 to 63 letters, digits or hyphens, neither starting nor ending with a hyphen,
    // joined by dots.
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,"
                       "61}[A-Za-z0-9])?)*$"));
    static const QRegularExpression digitsAndDots(QStringLiteral("^[0-9.]+$"));
    // A dotted row of numbers is meant as an IPv4 address, and that failed to parse.
    return host.size() <= 253 && name.match(host).hasMatch() &&
           !digitsAndDots.match(host).hasMatch();
}
} // namespace

QString parseAddress(const std::string& input) {
    // The text ends at the first NUL byte, and surrounding whitespace is dropped before any check.
    const QString text = QString::fromUtf8(input.c_str()).trimmed();
    if (text.isEmpty())
        return QStringLiteral("127.0.0.1:12080");
    QString host = text;
    QString portText;
    bool hasPort = false;
    bool v6 = false;
    if (text.startsWith(QLatin1Char('['))) {
        const int end = text.indexOf(QLatin1Char(']'));
        if (end < 0)
            badAddress(text, "missing ']'");
        // For "[::1]:80", end is 4, host becomes "::1" and rest becomes ":80".
        host = text.mid(1, end - 1);
        const QString rest = text.mid(end + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                badAddress(text, "text after ']' that is no port");
            portText = rest.mid(1);
            hasPort = true;
        }
        v6 = true;
    } else if (text.count(QLatin1Char(':')) == 1) {
        const int colon = text.indexOf(QLatin1Char(':'));
        host = text.left(colon);
        portText = text.mid(colon + 1);
        hasPort = true;
    } else if (text.contains(QLatin1Char(':'))) {
        v6 = true; // an IPv6 address without a port
    }

    if (hasPort) {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        // The one-to-five-digit pattern keeps toUInt from overflowing; "0" and "70000" still fail
        // the range check.
        if (!digits.match(portText).hasMatch() || portText.toUInt() < 1 ||
            portText.toUInt() > 65535)
            badAddress(text, "the port is not a number from 1 to 65535");
    }
    const quint16 port = hasPort ? quint16(portText.toUInt()) : 12080;
    // Reached with "[]" or ":80".
    if (host.isEmpty())
        badAddress(text, "no host");
    if (v6) {
        QHostAddress address;
        if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv6Protocol)
            badAddress(text, "not an IPv6 address");
        return QStringLiteral("[%1]:%2").arg(host).arg(port);
    }
    // Only the dotted quad counts as an IPv4 address (not the short forms such as "1.2.3").
    QHostAddress address;
    const bool v4 = host.count(QLatin1Char('.')) == 3 && address.setAddress(host) &&
                    address.protocol() == QAbstractSocket::IPv4Protocol;
    if (!v4 && !isHostName(host))
        badAddress(text, "not a host name or IPv4 address");
    // A host alone gets the default port: "robot" gives "robot:12080".
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

// --- Registry ---

Registry& Registry::instance() {
    // The bus thread is made first so that it is ended after the registry at exit.
    Runtime::instance();
    static Registry registry;
    return registry;
}

std::uint32_t Registry::newComId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken under the lock, so Coms constructed concurrently get distinct ids.
    return m_nextId++;
}

void Registry::addCom(Com* com, std::shared_ptr<Link> link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appended at the back, so the front stays the oldest Com, which resolveLocked uses for the
    // default ComId.
    m_coms.push_back(ComEntry{com, std::move(link)});
    // Objects bound to the default Com may stand for this one now.
    for (ComObject* object : m_objects)
        object->m_fresh = true;
    refreshStreamsLocked();
}

void Registry::removeCom(Com* com) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once removed, default-bound objects may resolve to the next oldest Com; marking them fresh
    // gives them that Com's latest values on its next pump.
    m_coms.erase(std::remove_if(m_coms.begin(), m_coms.end(),
                                [com](const ComEntry& e) { return e.com == com; }),
                 m_coms.end());
    for (ComObject* object : m_objects)
        object->m_fresh = true;
    refreshStreamsLocked();
}

void Registry::addObject(ComObject* object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The serial tells this object apart from a later one built at the same address; alive()
    // checks both.
    object->m_serial = m_nextSerial++;
    object->m_fresh = true;
    m_objects.push_back(object);
    refreshStreamsLocked();
}

void Registry::removeObject(ComObject* object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objects.erase(std::remove(m_objects.begin(), m_objects.end(), object), m_objects.end());
    refreshStreamsLocked();
}

void Registry::bind(ComObject* object, const ComId& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rebinding to the same id leaves the fresh flag alone, so no catch-up delivery follows.
    if (object->m_comId == id)
        return;
    object->m_comId = id;
    object->m_fresh = true;
    refreshStreamsLocked();
}

ComId Registry::boundId(const ComObject* object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return object->m_comId;
}

void Registry::markFresh(ComObject* object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    object->m_fresh = true;
}

std::shared_ptr<Link> Registry::linkOf(const ComObject* object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Null when the id is null, no Com exists, or the named Com is gone.
    return linkOfLocked(resolveLocked(object->m_comId));
}

std::shared_ptr<Link> Registry::linkOfCom(const Com* com) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return linkOfLocked(com);
}

std::shared_ptr<Link> Registry::linkOfLocked(const Com* com) const {
    for (const ComEntry& e : m_coms)
        if (e.com == com)
            return e.link;
    return nullptr;
}

std::vector<std::pair<ComObject*, std::uint64_t>> Registry::objectsOf(const Com* com, bool fresh) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<ComObject*, std::uint64_t>> found;
    for (ComObject* object : m_objects) {
        if (resolveLocked(object->m_comId) != com)
            continue;
        // With fresh set, only flagged objects are returned and their flags are cleared under the
        // lock, so each binding gets one catch-up delivery.
        if (fresh) {
            if (!object->m_fresh)
                continue;
            object->m_fresh = false;
        }
        found.emplace_back(object, object->m_serial);
    }
    return found;
}

bool Registry::alive(ComObject* object, std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked for each delivery because an event handler may destroy objects during a pump; a new
    // object at a reused address fails the serial test.
    return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end() &&
           object->m_serial == serial;
}

Com* Registry::resolveLocked(const ComId& id) const {
    // A null id or an empty list resolves to no Com.
    if (id.isNull() || m_coms.empty())
        return nullptr;
    if (id.m_value == ComId::Default)
        return m_coms.front().com;
    for (const ComEntry& e : m_coms)
        if (e.com->id() == id)
            return e.com;
    return nullptr;
}

// For each Com, collects the stream keys of objects that resolve to it and posts a sync only when
// the set changed. Each link's mutex is taken while the registry lock is held.
void Registry::refreshStreamsLocked() {
    for (const ComEntry& e : m_coms) {
        std::set<Key> wanted;
        for (const ComObject* object : m_objects)
            if (object->m_stream >= 0 && resolveLocked(object->m_comId) == e.com)
                wanted.insert(streamKey(object->m_stream));
        {
            std::lock_guard<std::mutex> lock(e.link->mutex);
            if (e.link->streams == wanted)
                continue;
            e.link->streams = wanted;
        }
        // Not running: the client applies the streams when it is created.
        const std::shared_ptr<Link> link = e.link;
        // The sync runs on the bus thread, not under the registry lock.
        Runtime::instance().post([link] { link->syncStreams(); });
    }
}

} // namespace detail

using detail::Entry;
using detail::Registry;
using detail::Runtime;

// --- Com ---

namespace {
// Runs f on the bus thread with the link's client, if it has one by then. The link's lock is
// not held during f (see the note on Link::mutex).
void onClient(const std::shared_ptr<detail::Link>& link,
              std::function<void(detail::BusClient&)> f) {
    Runtime::instance().post([link, f] {
        // When the link has no client by then, or it was deleted, f is dropped.
        if (detail::BusClient* c = link->busThreadClient())
            f(*c);
    });
}
} // namespace

Com::Com(const char* name)
    : m_id(ComId(Registry::instance().newComId())), m_name(name ? name : ""),
      m_link(std::make_shared<detail::Link>()) {
    // Registered after m_link is made, so refreshStreamsLocked finds a link for this Com.
    Registry::instance().addCom(this, m_link);
}

Com::~Com() {
    // Unregistered first, so that no lookup finds this Com; the lambda's copy keeps the Link alive
    // until its client is deleted on the bus thread.
    Registry::instance().removeCom(this);
    const std::shared_ptr<detail::Link> link = m_link;
    Runtime::instance().post([link] { link->deleteClient(); });
}

void Com::setAddress(const char* address) {
    // parseAddress throws before anything is stored, so a bad address leaves the old one in place.
    const QString parsed = detail::parseAddress(address ? address : "");
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->address = parsed;
    }
    onClient(m_link, [parsed](detail::BusClient& c) { c.setAddress(parsed); });
}

std::string Com::address() const {
    std::lock_guard<std::mutex> lock(m_link->mutex);
    return m_link->address.toStdString();
}

void Com::setAutoReconnectEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->autoReconnect = enabled;
    }
    onClient(m_link, [enabled](detail::BusClient& c) { c.setAutoReconnectEnabled(enabled, 200); });
}

bool Com::isAutoReconnectEnabled() const {
    std::lock_guard<std::mutex> lock(m_link->mutex);
    return m_link->autoReconnect;
}

void Com::connectToServer(bool wait) {
    const std::shared_ptr<detail::Link> link = m_link;
    Runtime::instance().attach(link, QString::fromStdString(m_name));
    Runtime::instance().post([link] { link->createClient(); });
    onClient(link, [](detail::BusClient& c) { c.connectToServer(2000); });
    if (!wait)
        return;
    std::unique_lock<std::mutex> lock(link->mutex);
    // Waits up to 2000 ms for link->live; on timeout it returns silently. m_connected changes only
    // inside processEvents.
    link->changed.wait_for(lock, std::chrono::milliseconds(2000), [&] { return link->live; });
}

void Com::disconnectFromServer() {
    onClient(m_link, [](detail::BusClient& c) { c.disconnectFromServer(); });
}

void Com::processEvents() {
    Registry& registry = Registry::instance();
    // A target gets the message only if it is still registered with the same serial and wants its
    // key.
    const auto deliver = [&registry](const std::vector<std::pair<ComObject*, std::uint64_t>>& to,
                                     const detail::Message& message) {
        for (const auto& target : to)
            if (registry.alive(target.first, target.second) && target.first->wants(message.key))
                target.first->receive(message);
    };

    // Objects bound since the last pump first get what their Com already has.
    const auto fresh = registry.objectsOf(this, true);
    if (!fresh.empty()) {
        // Each fresh object gets every topic stored so far, one message per key, from a copy of
        // the map.
        const std::map<detail::Key, detail::Message> latest = m_link->latest;
        for (const auto& item : latest)
            deliver(fresh, item.second);
    }

    // take() empties the inbox in one go; entries that arrive while these are delivered wait for
    // the next pump.
    std::deque<Entry> entries = m_link->inbox.take();
    for (Entry& entry : entries) {
        switch (entry.kind) {
        case Entry::Connected:
            m_connected = true;
            connectedEvent();
            break;
        case Entry::Closed:
            m_connected = false;
            connectionClosedEvent();
            break;
        case Entry::Error:
            errorEvent(entry.text.c_str());
            break;
        case Entry::Data:
            // Stored before delivery, so objects bound later receive it as the latest value.
            m_link->latest[entry.message.key] = entry.message;
            // Without the fresh filter, every object of this Com is returned, including those just
            // caught up.
            deliver(registry.objectsOf(this, false), entry.message);
            break;
        }
    }
}

// --- ComObject ---

ComObject::ComObject(const ComId& id, int stream) : m_comId(id), m_stream(stream) {
    Registry::instance().addObject(this);
}

ComObject::~ComObject() {
    // Once removed, alive() is false for it, so pending deliveries skip it.
    Registry::instance().removeObject(this);
}

void ComObject::setComId(const ComId& id) {
    Registry::instance().bind(this, id);
}

ComId ComObject::comId() const {
    return Registry::instance().boundId(this);
}

void ComObject::requestLatest() {
    Registry::instance().markFresh(this);
}

std::shared_ptr<detail::Link> ComObject::link() const {
    return Registry::instance().linkOf(this);
}

// --- Free functions ---

void msleep(unsigned int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void shutdown() {
    Runtime::instance().stop();
}

} // namespace api2
} // namespace valdrimo
} // namespace zel
