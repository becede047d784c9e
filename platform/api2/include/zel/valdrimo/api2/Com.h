#pragma once

// The high-level robot API: a connection object (Com) and robot objects (Robot.h) that hold the
// latest readings of the robot and send its commands, all over the message bus.
//
// Threads
//  - The library runs its bus connections on a thread of its own. A program needs no Qt event
//    loop of its own: when the process has no QCoreApplication, that thread creates one for
//    itself (and deletes it in shutdown()). A program that has its own QCoreApplication creates
//    it before the first connectToServer().
//  - Events and state changes are delivered only inside Com::processEvents(), on the thread that
//    calls it (the pumping thread): the Com's own events (connectedEvent, connectionClosedEvent,
//    errorEvent) and, for every robot object bound to that Com, its new values and its events.
//    Before the first pump, and between two pumps, every accessor keeps returning the values of
//    the last pump. One thread pumps a Com.
//  - What arrives between two pumps waits in the Com's inbox, which is bounded: of the state
//    topics (odometry, battery, chargers, information blocks, inputs, distance sensors) and of the
//    image and scan topics it keeps only the newest value; bumper changes and connection events
//    are queued in order, the oldest entry being dropped when the inbox is full.
//  - Accessors (value(), voltage(), readings(), getImage(), ...) and commands (setVelocity,
//    setValues) may be called from any thread, also several at the same time and while the
//    pumping thread runs processEvents(); each object guards its values with its own lock, held
//    only while values are copied in or out, never while an event runs.
//  - setComId(), setChargerNumber() and the Com's setters may be called from any thread.
//  - Robot objects and Com objects are created and destroyed on the pumping thread (or while no
//    pump runs): an object that is being destroyed must not receive events at the same time.
//  - A command while the connection is down is dropped, not queued: a drive command that cannot
//    reach the robot must not move it later.
//
// Binding
//  - Every robot object is bound to a connection by a ComId. The default ComId() means the
//    program's one Com (the oldest one alive); ComId::null() receives nothing and sends nothing.
//  - An object that is bound (or rebound, or that changes its charger number) gets the latest
//    value of each of its topics that its Com has received, on the next pump.
//  - A Camera or LaserRangeFinder subscribes to its image or scan topic only while it is bound
//    to a Com, so the device daemon works only while somebody listens.
//
// Addresses
//  - "host:port"; a host alone means port 12080; an empty text means 127.0.0.1:12080. The host
//    is an IPv4 address, a host name or an IPv6 address (in brackets when a port follows). Any
//    other text throws ValdrimoException and leaves the address as it was.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace zel {
namespace valdrimo {
namespace api2 {

namespace detail {
struct Link;
struct Key;
struct Message;
class Registry;
} // namespace detail

// The library's error: a text that says what went wrong.
class ValdrimoException : public std::exception {
public:
    explicit ValdrimoException(std::string text) : m_text(std::move(text)) {}
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// Names a connection. Values compare equal when they name the same connection.
class ComId {
public:
    // The program's one Com: the oldest Com alive.
    ComId() = default;
    // No connection: an object bound to it receives and sends nothing.
    static ComId null() { return ComId(0); }

    bool isNull() const { return m_value == 0; }
    bool operator==(const ComId& other) const { return m_value == other.m_value; }
    bool operator!=(const ComId& other) const { return m_value != other.m_value; }

private:
    friend class Com;
    friend class detail::Registry;
    static constexpr std::uint32_t Default = 0xffffffffu;
    explicit ComId(std::uint32_t value) : m_value(value) {}
    std::uint32_t m_value = Default;
};

// One connection to the bus server.
class Com {
public:
    // name: the client name announced to the server when the library runs the process's
    // QCoreApplication itself (otherwise the application's own name is announced).
    explicit Com(const char* name = nullptr);
    virtual ~Com();
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    ComId id() const { return m_id; }

    // See "Addresses" above. Takes effect at the next connection attempt.
    void setAddress(const char* address);
    // The address in use, "host:port".
    std::string address() const;
    // A failed or lost connection is retried every 200 ms; subscriptions are renewed.
    void setAutoReconnectEnabled(bool enabled);
    bool isAutoReconnectEnabled() const;

    // Starts connecting. With wait, the call returns once connected or after 2000 ms; either
    // way the outcome reaches the events on the next pump.
    void connectToServer(bool wait = true);
    void disconnectFromServer();
    // The connection state as of the last pump.
    bool isConnected() const { return m_connected.load(); }

    // Delivers what arrived since the last call; see the contract above.
    void processEvents();

protected:
    virtual void connectedEvent() {}
    virtual void connectionClosedEvent() {}
    // A connection attempt failed, the connection was lost, or a value was unusable.
    virtual void errorEvent(const char* text) { (void)text; }

private:
    ComId m_id;
    std::string m_name;
    std::shared_ptr<detail::Link> m_link;
    std::atomic<bool> m_connected{false};
};

// Base of the robot objects: the binding to a Com and the lock over the object's values.
class ComObject {
public:
    virtual ~ComObject();
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // Any thread. Rebinding to another Com delivers that Com's latest values on its next pump.
    void setComId(const ComId& id);
    ComId comId() const;

protected:
    // stream: the code of the image or scan topic the object subscribes to while bound
    // (detail::streamCode), or -1 for none.
    explicit ComObject(const ComId& id, int stream = -1);

    // Asks for the latest values of the object's topics on the next pump (after the object's
    // topics changed, e.g. another charger number).
    void requestLatest();
    // The connection the object is bound to now; null when none.
    std::shared_ptr<detail::Link> link() const;

    // Guards the derived object's values.
    mutable std::mutex m_mutex;

private:
    friend class Com;
    friend class detail::Registry;
    // Whether the object takes values of this topic.
    virtual bool wants(const detail::Key& key) const = 0;
    // Takes one value (on the pumping thread); stores it under m_mutex and then runs its events.
    virtual void receive(const detail::Message& message) = 0;

    ComId m_comId;
    int m_stream = -1;
    std::uint64_t m_serial = 0;
    bool m_fresh = true; // guarded by the registry's lock
};

// Sleeps ms milliseconds.
void msleep(unsigned int ms);
// Ends the library's bus thread: every connection is closed (what was sent before goes out
// first). Call once, after the last use of the library objects; a later connectToServer()
// starts the thread again.
void shutdown();

} // namespace api2
} // namespace valdrimo
} // namespace zel
