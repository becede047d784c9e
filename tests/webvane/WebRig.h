#pragma once
// webvane as a process in a test kit sandbox, on a free loopback port, and a small HTTP/1.1
// client over a plain socket (so a test also controls how and when a connection ends).

#include "testkit.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

struct HttpReply {
    int status = 0; // 0: no reply
    std::string contentType;
    std::string body;
};

// A blocking TCP connection to the loopback port; -1 when it fails. With from, the connection's
// own address (any of 127.0.0.0/8), so that a test can be several clients.
int connectTo(int port, const char* from = nullptr);

// One request on its own connection. headers: extra "Name: value" lines. A Content-Length is
// sent for a body unless the headers name one.
HttpReply http(int port, const std::string& method, const std::string& target,
               const std::string& body = {}, const std::vector<std::string>& headers = {},
               testkit::Deadline deadline = testkit::in(30));

// Byte i of a served file, so that a reply out of order or cut in the middle shows.
char fileByte(std::size_t i);

// Whether text is one reply of the whole file of fileByte()s, and nothing else.
bool wholeFile(const std::string& text, std::size_t size);

// A reader of replies: a client socket whose receive buffer holds a few KiB, so that the
// server's bytes stay in the server's send queue until the client reads them; -1 when it fails.
int smallReader(int port);

bool sendAll(int fd, const std::string& text);

// The state of a client's connection (TCP_CLOSE once the server has reset it).
int stateOf(int fd);

// A stretch of a reader's pace: bytes a second (kFast: as fast as it can, 0: nothing) for a
// time; the last one lasts to the end.
constexpr std::uint64_t kFast = ~std::uint64_t(0);
struct Pace {
    std::uint64_t rate;
    std::chrono::milliseconds time;
};

// How a paced read ended.
struct Read {
    std::string text;   // everything received
    bool ended = false; // the server ended the stream
    bool reset = false; // the server reset the connection
};

// Reads fd at the paces, until the server closes the connection, the deadline passes or, with
// body, a reply whose body has that many bytes has come whole. Once the server has reset it,
// what the kernel received before is read at once.
Read readPaced(int fd, const std::vector<Pace>& paces, testkit::Deadline deadline,
               std::size_t body = ~std::size_t(0));

// What the server's port leaves in the kernel: sockets no process holds any more (orphans)
// with bytes still to send, and those bytes. The kernel's own count of orphans
// (/proc/net/sockstat) is the whole machine's, in every network namespace, so the tests beside
// one would move it; the port's sockets are its server's alone.
struct LeftBehind {
    int sockets = 0;
    std::uint64_t bytes = 0;
};
LeftBehind leftBehind(int port);

class Webvane {
public:
    // settings: "Section/key" -> value, over the defaults (listener on the free port, robot API
    // at busAddress, resources in /tmp/www, programs in /tmp/programs, seen inside the sandbox;
    // an empty value leaves the key out); options: the process's environment (fake system
    // programs first on PATH).
    Webvane(const testkit::Sandbox& sandbox, const std::string& busAddress,
            std::map<std::string, std::string> settings = {},
            std::vector<std::string> args = {"-vv"}, testkit::ProcessOptions options = {});

    int port() const { return m_port; }
    testkit::Process& process() { return *m_process; }
    // The sandbox folders behind /tmp/www and /tmp/programs.
    std::string www() const { return m_sandbox.tmp() + "/www"; }
    std::string programs() const { return m_sandbox.tmp() + "/programs"; }

    HttpReply get(const std::string& target) { return http(m_port, "GET", target); }
    HttpReply put(const std::string& target, const std::string& body) {
        return http(m_port, "PUT", target, body);
    }
    // Logs sid in; whether the reply said success.
    bool login(const std::string& sid, const std::string& role, const std::string& password);

private:
    const testkit::Sandbox& m_sandbox;
    std::unique_ptr<testkit::HeldPort> m_hold; // the listener's port, held while it runs
    int m_port = 0;
    std::unique_ptr<testkit::Process> m_process;
};

// Polls until pred() holds or the deadline passes; returns pred().
template <typename Pred> bool pollUntil(Pred pred, testkit::Deadline deadline) {
    for (;;) {
        if (pred())
            return true;
        if (testkit::Clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace webtest
