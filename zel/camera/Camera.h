#pragma once
// The camera layer: the pipeline, configuration, frame and error calls that depthfeed makes,
// over one of two backends chosen when a Context is made:
//  - a simulated camera (sim/camera): a Unix stream socket in SimCameraFolder ("/tmp/cameras"),
//    found there as a device node would be; the first socket in name order is the camera;
//  - the camera maker's library, when the build found it (ZEL_CAMERA_DEVICE_LIBRARY) and no
//    simulated camera is present.
//
// Errors are exceptions derived from Error, one class per kind the library reports, carrying
// the failed call's name, its arguments as text and the message; errorText() gives the form a
// program logs.
//
// Threads: a Context, its Pipeline and the frames they hand out belong to one thread at a time.
// waitForFrames() blocks that thread for at most its time-out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel::camera {

// The API version a Context is made for (2.21.0).
constexpr int ApiVersion = 22100;
constexpr const char* SimCameraFolder = "/tmp/cameras";

enum class ErrorKind : uint32_t {
    Unknown = 0,
    CameraDisconnected = 1,
    Backend = 2,
    InvalidValue = 3,
    WrongApiCallSequence = 4,
    NotImplemented = 5,
    DeviceInRecoveryMode = 6,
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, std::string function, std::string args, const std::string& message)
        : std::runtime_error(message), m_kind(kind), m_function(std::move(function)),
          m_args(std::move(args)) {}
    ErrorKind kind() const { return m_kind; }
    const std::string& function() const { return m_function; }
    const std::string& args() const { return m_args; }

private:
    ErrorKind m_kind;
    std::string m_function;
    std::string m_args;
};

#define ZEL_CAMERA_ERROR(Name, Kind)                                                               \
    class Name : public Error {                                                                    \
    public:                                                                                        \
        Name(std::string function, std::string args, const std::string& message)                   \
            : Error(ErrorKind::Kind, std::move(function), std::move(args), message) {}             \
    };
ZEL_CAMERA_ERROR(CameraDisconnectedError, CameraDisconnected)
ZEL_CAMERA_ERROR(BackendError, Backend)
ZEL_CAMERA_ERROR(InvalidValueError, InvalidValue)
ZEL_CAMERA_ERROR(WrongApiCallSequenceError, WrongApiCallSequence)
ZEL_CAMERA_ERROR(NotImplementedError, NotImplemented)
ZEL_CAMERA_ERROR(DeviceInRecoveryModeError, DeviceInRecoveryMode)
#undef ZEL_CAMERA_ERROR

// Throws the Error subclass of kind (an unknown kind: Error itself).
[[noreturn]] void raise(ErrorKind kind, const std::string& function, const std::string& args,
                        const std::string& message);

// "RealSense error calling <function> (<args>)  <message>"
std::string errorText(const Error& error);

enum class Stream { Color };
// Rgb8: three bytes a pixel. Other: any format the camera may send that is not RGB8 (a frame's
// format only; never asked for).
enum class Format { Rgb8, Other };

class Config {
public:
    struct Request {
        Stream stream = Stream::Color;
        int index = -1; // -1: any
        int width = 0;
        int height = 0;
        Format format = Format::Rgb8;
        int fps = 0;
    };
    void enableStream(Stream stream, int index, int width, int height, Format format, int fps);
    const std::vector<Request>& requests() const { return m_requests; }

private:
    std::vector<Request> m_requests;
};

// One frame as the camera delivered it. The pixel data stays valid while a Frame (or its
// FrameSet) refers to it; letting go of the last one releases it.
class Frame {
public:
    struct Data {
        virtual ~Data() = default;
        int width = 0;
        int height = 0;
        int stride = 0; // bytes a row
        const unsigned char* pixels = nullptr;
        size_t size = 0; // bytes at pixels
        Format format = Format::Rgb8;
    };
    Frame() = default;
    explicit Frame(std::shared_ptr<const Data> data) : m_data(std::move(data)) {}
    // 0 for an empty frame.
    int width() const { return m_data ? m_data->width : 0; }
    int height() const { return m_data ? m_data->height : 0; }
    int strideInBytes() const { return m_data ? m_data->stride : 0; }
    const unsigned char* data() const { return m_data ? m_data->pixels : nullptr; }
    size_t dataSize() const { return m_data ? m_data->size : 0; }
    // The pixel format the camera delivered, which need not be the one asked for.
    Format format() const { return m_data ? m_data->format : Format::Rgb8; }

private:
    std::shared_ptr<const Data> m_data;
};

class FrameSet {
public:
    FrameSet() = default;
    explicit FrameSet(Frame color) : m_color(std::move(color)) {}
    // The colour frame; an empty frame (width 0) when the set holds none.
    const Frame& colorFrame() const { return m_color; }

private:
    Frame m_color;
};

class Session;
class Backend;

class Context {
public:
    // Throws InvalidValueError for an API version other than ApiVersion.
    explicit Context(int apiVersion);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

private:
    friend class Pipeline;
    std::unique_ptr<Backend> m_backend;
};

class Pipeline {
public:
    explicit Pipeline(Context& context);
    // Stops a started pipeline: the camera is released when it returns.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Opens the camera with the configuration's streams.
    void start(const Config& config);
    // The next frames; throws when none arrived within timeoutMs or the camera failed.
    FrameSet waitForFrames(unsigned int timeoutMs);
    void stop();

private:
    Context& m_context;
    std::unique_ptr<Session> m_session;
};

// ---- backends (for the layer's own sources)

class Session {
public:
    virtual ~Session() = default;
    virtual FrameSet wait(unsigned int timeoutMs) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<Session> start(const Config& config) = 0;
};

// The simulated camera at a socket path; null when SimCameraFolder holds none.
std::unique_ptr<Backend> makeSimBackend();
// The camera library's backend; null when the build has none.
std::unique_ptr<Backend> makeDeviceBackend();

} // namespace zel::camera
