#include "zel/camera/Camera.h"

namespace zel::camera {

void raise(ErrorKind kind, const std::string& function, const std::string& args,
           const std::string& message) {
    // A kind value outside the enum, such as one reported by a simulated camera, matches no case
    // and falls through to a plain Error of kind Unknown.
    switch (kind) {
    case ErrorKind::CameraDisconnected:
        throw CameraDisconnectedError(function, args, message);
    case ErrorKind::Backend:
        throw BackendError(function, args, message);
    case ErrorKind::InvalidValue:
        throw InvalidValueError(function, args, message);
    case ErrorKind::WrongApiCallSequence:
        throw WrongApiCallSequenceError(function, args, message);
    case ErrorKind::NotImplemented:
        throw NotImplementedError(function, args, message);
    case ErrorKind::DeviceInRecoveryMode:
        throw DeviceInRecoveryModeError(function, args, message);
    case ErrorKind::Unknown:
        break;
    }
    throw Error(ErrorKind::Unknown, function, args, message);
}

// For example, function "rs2_pipeline_wait_for_frames", args "pipe, timeout_ms:500" and message
// "Frame didn't arrive within 500" give "RealSense error calling rs2_pipeline_wait_for_frames
// (pipe, timeout_ms:500)  Frame didn't arrive within 500", with two spaces before the message.
std::string errorText(const Error& error) {
    return "RealSense error calling " + error.function() + " (" + error.args() + ")  " +
           error.what();
}

void Config::enableStream(Stream stream, int index, int width, int height, Format format, int fps) {
    // Requests are appended unchecked and duplicates are kept; each backend decides which lists it
    // accepts.
    m_requests.push_back({stream, index, width, height, format, fps});
}

namespace {

// Where no camera is found: starting fails as with no device attached.
class NoCamera : public Backend {
public:
    std::unique_ptr<Session> start(const Config&) override {
        raise(ErrorKind::Unknown, "rs2_pipeline_start_with_config", "pipe, config",
              "No device connected");
    }
};

} // namespace

Context::Context(int apiVersion) {
    if (apiVersion != ApiVersion) {
        raise(ErrorKind::InvalidValue, "rs2_create_context",
              "api_version:" + std::to_string(apiVersion), "API version mismatch");
    }
    // makeDeviceBackend() can itself throw when the library fails to create its context, so the
    // constructor may fail with a library error as well as a version mismatch.
    m_backend = makeSimBackend();
    if (!m_backend)
        m_backend = makeDeviceBackend();
    if (!m_backend)
        m_backend = std::make_unique<NoCamera>();
}

Context::~Context() = default;

Pipeline::Pipeline(Context& context) : m_context(context) {}

Pipeline::~Pipeline() {
    stop();
}

void Pipeline::start(const Config& config) {
    if (m_session) {
        raise(ErrorKind::WrongApiCallSequence, "rs2_pipeline_start_with_config", "pipe, config",
              "start() cannot be called before stop()");
    }
    // If the backend throws, m_session stays null, so start() may be called again.
    m_session = m_context.m_backend->start(config);
}

FrameSet Pipeline::waitForFrames(unsigned int timeoutMs) {
    if (!m_session) {
        raise(ErrorKind::WrongApiCallSequence, "rs2_pipeline_wait_for_frames",
              "pipe, timeout_ms:" + std::to_string(timeoutMs),
              "wait_for_frames cannot be called before start()");
    }
    return m_session->wait(timeoutMs);
}

void Pipeline::stop() {
    // Resetting destroys the session, which closes the socket or stops the device pipeline; on a
    // pipeline that was never started this does nothing.
    m_session.reset();
}

} // namespace zel::camera
