/*
 * Runs webvane as a sandboxed process and talks to it over raw loopback sockets. http() builds one
 * HTTP/1.1 request, sends it, and reads until the reply's Content-Length or chunked end is
 * reached, the deadline passes or the peer closes; it parses the status and content type
 * afterwards. smallReader, readPaced, stateOf and leftBehind let a test throttle a client and see
 * what the server's port leaves in the kernel. The Webvane constructor writes webvane.conf, starts
 * the process inside a start callback, waits until it listens and reports a taken port to
 * listenOnHeldPort.
 */
#include "WebRig.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webtest {

int connectTo(int port, const char* from) {
    return testkit::connectTcp("127.0.0.1", port, from);
}

namespace {
// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Decodes a chunked body; false while it is not complete.
bool unchunk(const std::string& in, std::string* out) {
    out->clear();
    size_t pos = 0;
    // Each chunk is "hex size CRLF data CRLF". For "3\r\nabc\r\n0\r\n\r\n", the first pass needs 8
    // bytes and appends "abc"; the second finds size 0 and needs all 13 bytes. Trailers are not
    // read.
    for (;;) {
        const size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos)
            return false;
        // stoul stops at the first non-hex character, so a chunk extension after the size is
        // ignored. An empty size line makes it throw.
        const size_t size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
        if (in.size() < eol + 2 + size + 2)
            return false;
        if (size == 0)
            return true;
        out->append(in, eol + 2, size);
        pos = eol + 2 + size + 2;
    }
}
} // namespace

HttpReply http(int port, const std::string& method, const std::string& target,
               const std::string& body, const std::vector<std::string>& headers,
               testkit::Deadline deadline) {
    HttpReply reply;
    const int fd = connectTo(port);
    if (fd < 0)
        return reply;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool hasLength = false;
    for (const std::string& h : headers) {
        request += h + "\r\n";
        // A caller's Transfer-Encoding header also counts, so a self-framed body gets no added
        // Content-Length.
        hasLength = hasLength || lower(h).rfind("content-length:", 0) == 0 ||
                    lower(h).rfind("transfer-encoding:", 0) == 0;
    }
    if (!body.empty() && !hasLength)
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may answer before it has read everything
        sent += size_t(n);
    }

    std::string in;
    char buffer[65536];
    for (;;) {
        // The whole buffer is parsed again after each recv until the framing says the reply is
        // complete. Chunked framing is checked before Content-Length.
        const size_t headEnd = in.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string head = lower(in.substr(0, headEnd));
            const std::string rest = in.substr(headEnd + 4);
            const size_t cl = head.find("content-length:");
            if (head.find("transfer-encoding: chunked") != std::string::npos) {
                if (unchunk(rest, &reply.body))
                    break;
            } else if (cl != std::string::npos) {
                // Offset 15 skips "content-length:", and stoul skips the spaces before the number.
                // A reply with neither header is read until close or the deadline.
                if (rest.size() >= std::stoul(head.substr(cl + 15))) {
                    reply.body = rest;
                    break;
                }
            }
        }
        // The remaining time is recomputed each pass, so poll never waits past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - testkit::Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // On close or error, a reply without length framing takes everything after its head as the
        // body. Without a complete head, the body stays empty.
        if (n <= 0) {
            const size_t headEnd2 = in.find("\r\n\r\n");
            if (headEnd2 != std::string::npos && reply.body.empty())
                reply.body = in.substr(headEnd2 + 4);
            break;
        }
        in.append(buffer, size_t(n));
    }
    ::close(fd);
    // Status stays 0 unless the input starts with "HTTP/1.1 "; its three digits sit at offsets 9
    // to 11.
    if (in.rfind("HTTP/1.1 ", 0) == 0)
        reply.status = std::stoi(in.substr(9, 3));
    const std::string head = in.substr(0, in.find("\r\n\r\n"));
    // The leading CRLF limits the match to the start of a header line, which excludes the status
    // line. lower keeps lengths, so offset 16 (past "\r\ncontent-type: ") also indexes the
    // original-case head.
    const size_t ct = lower(head).find("\r\ncontent-type: ");
    if (ct != std::string::npos) {
        const size_t start = ct + 16;
        reply.contentType = head.substr(start, head.find("\r\n", start) - start);
    }
    return reply;
}

char fileByte(std::size_t i) {
    // The modulo keeps each byte in 0..250, and wholeFile compares through the same char
    // conversion.
    return char(i * 7919 % 251);
}

bool wholeFile(const std::string& text, std::size_t size) {
    const std::size_t end = text.find("\r\n\r\n");
    // A missing Content-Length makes find return npos, which is greater than end. The exact size
    // check rejects trailing bytes, so a second reply also fails.
    if (end == std::string::npos || text.rfind("HTTP/1.1 200 ", 0) != 0 ||
        text.find("Content-Length: " + std::to_string(size) + "\r\n") > end ||
        text.size() != end + 4 + size)
        return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[end + 4 + i] != fileByte(i))
            return false;
    }
    return true;
}

int smallReader(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int bytes = 4096;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_RCVBUF is set before connect because the receive window is settled during the handshake.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& text) {
    // A single send: a partial write counts as failure.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

int stateOf(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_state : -1;
}

Read readPaced(int fd, const std::vector<Pace>& paces, testkit::Deadline deadline,
               std::size_t body) {
    using namespace std::chrono_literals;
    Read read;
    const auto start = testkit::Clock::now();
    // The bytes the paces allow by now.
    const auto allowed = [&] {
        auto at = testkit::Clock::now() - start;
        long double bytes = 0;
        for (std::size_t i = 0; i < paces.size(); ++i) {
            const bool last = i + 1 == paces.size();
            const auto spent = last ? at : std::min<testkit::Clock::duration>(at, paces[i].time);
            // at only stays above zero here once every earlier stretch has fully elapsed, so a
            // started kFast stretch lifts the limit.
            if (paces[i].rate == kFast && spent.count() > 0)
                return ~std::size_t(0);
            bytes += (long double)paces[i].rate * std::chrono::duration<long double>(spent).count();
            at -= spent;
        }
        return std::size_t(bytes);
    };
    char buffer[64 * 1024];
    bool closed = false; // reset: what the kernel received before is read at once
    while (testkit::Clock::now() < deadline) {
        const std::size_t room =
            closed ? sizeof buffer : allowed() - std::min(allowed(), read.text.size());
        if (room == 0) {
            closed = stateOf(fd) == TCP_CLOSE;
            if (!closed)
                std::this_thread::sleep_for(5ms); // the reader's own pace
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // The short timeout lets the loop check the deadline again.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        // Reading no more than the room leaves the rest in the kernel, keeping the small receive
        // buffer full and the server's bytes queued.
        const ssize_t n = ::recv(fd, buffer, std::min(room, sizeof buffer), 0);
        if (n > 0) {
            read.text.append(buffer, std::size_t(n));
            const std::size_t head = read.text.find("\r\n\r\n");
            if (body != ~std::size_t(0) && head != std::string::npos &&
                read.text.size() - head - 4 >= body)
                break;
            continue;
        }
        // A clean end sets ended and ECONNRESET sets reset. Any other error stops the read with
        // both flags false.
        read.ended = n == 0;
        read.reset = n < 0 && errno == ECONNRESET;
        break;
    }
    return read;
}

LeftBehind leftBehind(int port) {
    LeftBehind left;
    std::istringstream table(testkit::readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const std::size_t colon = local.find(':');
        // Ports in /proc/net/tcp are hex after the colon, for example "0100007F:1F90" is port
        // 8080. Only the local port is compared, and IPv6 sockets in /proc/net/tcp6 are not read.
        if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        // The queues field is "tx:rx" in hex, and its tx part is the bytes still unsent.
        const std::uint64_t unsent = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
        // Inode 0 marks a socket no process holds.
        if (inode == "0" && unsent > 0) {
            ++left.sockets;
            left.bytes += unsent;
        }
    }
    return left;
}

Webvane::Webvane(const testkit::Sandbox& sandbox, const std::string& busAddress,
                 std::map<std::string, std::string> settings, std::vector<std::string> args,
                 testkit::ProcessOptions options)
    : m_sandbox(sandbox) {
    ::mkdir(www().c_str(), 0755);
    ::mkdir(programs().c_str(), 0755);
    // When stdout is neither unread nor sent to a file, readiness comes from the log line;
    // otherwise it comes from connecting.
    const bool stdoutRead = !options.stdoutUnread && options.outputFile.empty();
    const auto start = [&](int port) {
        std::map<std::string, std::string> all{
            {"Network/linux_httpserver", "http://127.0.0.1:" + std::to_string(port)},
            {"Network/valdrimo", busAddress},
            {"General/resourcepath", "/tmp/www"},
            {"Tavisto/programpath", "/tmp/programs"},
        };
        // Settings override the defaults, and an empty value drops the key below.
        for (const auto& [key, value] : settings)
            all[key] = value;
        std::map<std::string, std::string> sections;
        for (const auto& [key, value] : all) {
            if (value.empty())
                continue;
            const size_t slash = key.find('/');
            // The key splits at its first slash. A key without a slash becomes both section and
            // key name, because npos + 1 wraps to 0. std::map sorts sections and keys.
            sections[key.substr(0, slash)] += key.substr(slash + 1) + " " + value + "\n";
        }
        std::string conf;
        for (const auto& [section, lines] : sections)
            conf += "[" + section + "]\n" + lines;
        sandbox.writeFile(sandbox.etc() + "/webvane.conf", conf);
        // The config is written before each start so the new process reads it. Replacing m_process
        // destroys the previous attempt's process.
        m_process = std::make_unique<testkit::Process>(sandbox, WEBVANE_PATH, args, options);
        // Without its standard output, the port answering shows that it listens.
        const auto ended = [&] { return m_process->waitForExit(testkit::in(0)).has_value(); };
        bool listening = false;
        if (stdoutRead) {
            listening = m_process->waitForStdout("Listening for requests at", testkit::in(60));
        } else {
            testkit::waitUntil(
                [&] {
                    const int fd = connectTo(port);
                    ::close(fd);
                    listening = fd >= 0;
                    return listening || ended();
                },
                testkit::in(60));
        }
        if (listening)
            return testkit::Listening::Yes;
        // Waiting for exit gathers the full output before checking it for a port-taken message.
        m_process->waitForExit(testkit::in(60));
        const std::string said =
            m_process->output() +
            (options.outputFile.empty() ? std::string() : testkit::readFile(options.outputFile));
        return testkit::saysPortTaken(said) ? testkit::Listening::PortTaken
                                            : testkit::Listening::No;
    };
    m_hold = testkit::listenOnHeldPort(start);
    if (!m_hold)
        throw std::runtime_error("webvane did not listen: " + m_process->output());
    m_port = m_hold->port();
}

bool Webvane::login(const std::string& sid, const std::string& role, const std::string& password) {
    const HttpReply r = put("/data/login?sid=" + sid,
                            R"({"role":")" + role + R"(","password":")" + password + R"("})");
    // The match needs this exact spacing in the JSON reply.
    return r.status == 200 && r.body.find("\"success\": true") != std::string::npos;
}

} // namespace webtest
