// The simulated camera's backend: a Unix stream socket in SimCameraFolder, spoken to with the
// codec of CameraWire.h.

#include "zel/camera/Camera.h"
#include "zel/camera/CameraWire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zel::camera {

namespace {

// These are the call names and argument texts the device library would report, so errorText()
// reads the same for both backends.
constexpr const char* StartCall = "rs2_pipeline_start_with_config";
constexpr const char* StartArgs = "pipe, config";
constexpr const char* WaitCall = "rs2_pipeline_wait_for_frames";
// How long the camera may take to answer an open request.
constexpr int OpenReplyMs = 5000;

using Clock = std::chrono::steady_clock;

// For example, 500 gives "pipe, timeout_ms:500".
std::string waitArgs(unsigned int timeoutMs) {
    return "pipe, timeout_ms:" + std::to_string(timeoutMs);
}

// The sockets in the folder, in name order.
std::vector<std::string> cameraSockets() {
    std::vector<std::string> found;
    // A missing or unreadable folder yields no sockets, and therefore no simulated camera.
    DIR* dir = ::opendir(SimCameraFolder);
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = std::string(SimCameraFolder) + "/" + entry->d_name;
        struct stat st = {};
        // stat follows the entry, so "." and ".." and any non-socket entries are skipped.
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            found.push_back(path);
    }
    ::closedir(dir);
    // Plain string order, so "/tmp/cameras/a" comes before "/tmp/cameras/b". makeSimBackend uses
    // the first.
    std::sort(found.begin(), found.end());
    return found;
}

// Owns the pixel bytes that Data::pixels points into, so the pointer lives as long as this object.
struct SimFrameData : Frame::Data {
    QByteArray bytes;
};

class SimSession : public Session {
public:
    // Takes ownership of the descriptor, which the destructor closes.
    explicit SimSession(int fd) : m_fd(fd) {}
    ~SimSession() override { ::close(m_fd); }

    // Sends the open request and waits for its answer.
    void open(const Config::Request& request) {
        // The format sent is always RGB8. The request's index is not sent, and its ints are cast
        // to u32 as they stand.
        const QByteArray open = wire::encodeOpen(
            static_cast<uint32_t>(request.width), static_cast<uint32_t>(request.height),
            wire::FormatRgb8, static_cast<uint32_t>(request.fps));
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. A short send
        // on the non-blocking socket is treated as a disconnect too.
        if (::send(m_fd, open.constData(), static_cast<size_t>(open.size()), MSG_NOSIGNAL) !=
            open.size()) {
            raise(ErrorKind::CameraDisconnected, StartCall, StartArgs, "Camera disconnected");
        }
        wire::Message reply;
        // receive throws itself on a damaged stream or disconnect; false here means only that 5000
        // ms passed without a whole message.
        if (!receive(reply, OpenReplyMs, StartCall, StartArgs))
            raise(ErrorKind::Backend, StartCall, StartArgs, "Camera did not answer");
        if (reply.kind == wire::Kind::Error) {
            // The camera's own kind is passed through; a value outside ErrorKind ends up as a
            // plain Error of kind Unknown.
            raise(static_cast<ErrorKind>(reply.errorKind), StartCall, StartArgs,
                  reply.text.toStdString());
        }
        if (reply.kind != wire::Kind::Opened)
            raise(ErrorKind::Backend, StartCall, StartArgs, "Unexpected answer to open");
    }

    FrameSet wait(unsigned int timeoutMs) override {
        wire::Message message;
        // A time-out is thrown with kind Unknown and the text "Frame didn't arrive within
        // <timeoutMs>".
        if (!receive(message, static_cast<int>(timeoutMs), WaitCall, waitArgs(timeoutMs))) {
            raise(ErrorKind::Unknown, WaitCall, waitArgs(timeoutMs),
                  "Frame didn't arrive within " + std::to_string(timeoutMs));
        }
        if (message.kind == wire::Kind::Error) {
            raise(static_cast<ErrorKind>(message.errorKind), WaitCall, waitArgs(timeoutMs),
                  message.text.toStdString());
        }
        if (message.kind != wire::Kind::Frame)
            raise(ErrorKind::Backend, WaitCall, waitArgs(timeoutMs), "Unexpected message");
        auto data = std::make_shared<SimFrameData>();
        // The bytes are moved in before pixels is taken from them, so the pointer refers to the
        // bytes this object owns.
        data->bytes = std::move(message.pixels);
        // The u32 fields are clamped so they cannot turn negative as int; 0x80000000 becomes
        // 2147483647.
        data->width = static_cast<int>(std::min<uint32_t>(message.width, INT32_MAX));
        data->height = static_cast<int>(std::min<uint32_t>(message.height, INT32_MAX));
        data->stride = static_cast<int>(std::min<uint32_t>(message.stride, INT32_MAX));
        data->pixels = reinterpret_cast<const unsigned char*>(data->bytes.constData());
        // The size is the number of bytes actually received, not width times stride; checking them
        // against each other is left to the caller.
        data->size = static_cast<size_t>(data->bytes.size());
        data->format = message.format == wire::FormatRgb8 ? Format::Rgb8 : Format::Other;
        return FrameSet(Frame(std::move(data)));
    }

private:
    // The next message within timeoutMs: false when none came in time; throws when the camera
    // went away or the stream is damaged.
    bool receive(wire::Message& out, int timeoutMs, const char* call, const std::string& args) {
        // The deadline is fixed once, so a message split over several reads still gets one shared
        // time-out.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // An already buffered message is returned before any time check, so a time-out of 0 still
        // yields one that arrived with an earlier read.
        while (!m_reader.next(out)) {
            if (m_reader.failed()) {
                raise(ErrorKind::Backend, call, args,
                      "Camera stream damaged: " + m_reader.error().toStdString());
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0)
                return false;
            pollfd fd = {m_fd, POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left));
            // EINTR leaves ready at -1 and loops round, which recomputes the time left.
            if (ready < 0 && errno != EINTR)
                raise(ErrorKind::Backend, call, args, std::strerror(errno));
            // A poll time-out leads back to the loop, where the time left is now at most 0 and
            // false is returned.
            if (ready <= 0)
                continue;
            // Reads at most 256 KiB at a time, so a large frame is put together from many reads.
            const ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (n == 0)
                raise(ErrorKind::CameraDisconnected, call, args, "Camera disconnected");
            if (n < 0) {
                // EAGAIN can occur because the socket is non-blocking even after poll reports it
                // readable.
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                raise(ErrorKind::CameraDisconnected, call, args, std::strerror(errno));
            }
            m_reader.append(m_buffer.data(), static_cast<int>(n));
        }
        return true;
    }

    int m_fd;
    wire::Reader m_reader;
    std::vector<char> m_buffer = std::vector<char>(256 * 1024);
};

class SimBackend : public Backend {
public:
    explicit SimBackend(std::string path) : m_path(std::move(path)) {}

    std::unique_ptr<Session> start(const Config& config) override {
        // Only a single colour RGB8 request is accepted. An empty Config, or one with two streams,
        // is rejected as InvalidValue.
        if (config.requests().size() != 1 || config.requests()[0].stream != Stream::Color ||
            config.requests()[0].format != Format::Rgb8) {
            raise(ErrorKind::InvalidValue, StartCall, StartArgs, "Couldn't resolve requests");
        }
        // Non-blocking: a camera whose queue of connections is full (hung, not accepting) would
        // hold a blocking connect for ever, and the grab thread with it. The session polls.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            raise(ErrorKind::Backend, StartCall, StartArgs, std::strerror(errno));
        // The session is made before connecting so that its destructor closes the descriptor if a
        // raise below leaves the function.
        auto session = std::make_unique<SimSession>(fd);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // Copying at most sizeof sun_path - 1 bytes leaves the last byte as the zero from the = {}
        // initialisation, so the path is always terminated.
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        const auto deadline = Clock::now() + std::chrono::milliseconds(OpenReplyMs);
        while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // EAGAIN, from a camera whose connection queue is full, and EINTR are retried. Any
            // other failure, for example nobody listening on the socket, is reported as no device.
            if (errno != EAGAIN && errno != EINTR)
                raise(ErrorKind::Unknown, StartCall, StartArgs, "No device connected");
            if (Clock::now() >= deadline)
                raise(ErrorKind::Backend, StartCall, StartArgs, "Camera did not answer");
            // The connection is retried every 20 ms until OpenReplyMs has passed in all.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The open request gets its own 5000 ms for the reply, counted from after the connect.
        session->open(config.requests()[0]);
        return session;
    }

private:
    std::string m_path;
};

} // namespace

std::unique_ptr<Backend> makeSimBackend() {
    const std::vector<std::string> sockets = cameraSockets();
    if (sockets.empty())
        return nullptr;
    // The path is fixed here, when the Context is made. A socket that later disappears shows up as
    // a failed connect on start().
    return std::make_unique<SimBackend>(sockets.front());
}

} // namespace zel::camera
