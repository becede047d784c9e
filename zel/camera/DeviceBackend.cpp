// The camera maker's library as backend, built only where CMake found it
// (ZEL_CAMERA_DEVICE_LIBRARY). Its plain function interface is used; every error it reports
// becomes the layer's Error of the same kind.

#include "zel/camera/Camera.h"

#include <librealsense2/rs.h>
// After the main header, whose types they use.
#include <librealsense2/h/rs_config.h>
#include <librealsense2/h/rs_pipeline.h>

namespace zel::camera {

namespace {

// One library exception type maps to each ErrorKind; any other type becomes Unknown.
ErrorKind kindOf(rs2_exception_type type) {
    switch (type) {
    case RS2_EXCEPTION_TYPE_CAMERA_DISCONNECTED:
        return ErrorKind::CameraDisconnected;
    case RS2_EXCEPTION_TYPE_BACKEND:
        return ErrorKind::Backend;
    case RS2_EXCEPTION_TYPE_INVALID_VALUE:
        return ErrorKind::InvalidValue;
    case RS2_EXCEPTION_TYPE_WRONG_API_CALL_SEQUENCE:
        return ErrorKind::WrongApiCallSequence;
    case RS2_EXCEPTION_TYPE_NOT_IMPLEMENTED:
        return ErrorKind::NotImplemented;
    case RS2_EXCEPTION_TYPE_DEVICE_IN_RECOVERY_MODE:
        return ErrorKind::DeviceInRecoveryMode;
    default:
        return ErrorKind::Unknown;
    }
}

// Throws the layer's error for a reported one (and frees it); nothing when there is none.
void check(rs2_error* error) {
    if (!error)
        return;
    const ErrorKind kind = kindOf(rs2_get_librealsense_exception_type(error));
    // The texts are copied into strings first, because the error object is freed before raise,
    // which never returns.
    const std::string function = rs2_get_failed_function(error);
    const std::string args = rs2_get_failed_args(error);
    const std::string message = rs2_get_error_message(error);
    rs2_free_error(error);
    raise(kind, function, args, message);
}

// Holds the library's frame reference until the last Frame sharing this data is gone. That keeps
// the pixels pointer valid, and the destructor releases the frame.
struct DeviceFrameData : Frame::Data {
    ~DeviceFrameData() override { rs2_release_frame(frame); }
    rs2_frame* frame = nullptr;
};

class DeviceSession : public Session {
public:
    // The library objects are created in order: config, then one colour RGB8 stream per request,
    // then the pipeline, then start. Each step's error is thrown at once through check.
    DeviceSession(rs2_context* context, const Config& config) {
        rs2_error* e = nullptr;
        m_config = rs2_create_config(&e);
        check(e);
        for (const Config::Request& r : config.requests()) {
            // Every request is enabled as a colour RGB8 stream, whatever its stream and format
            // fields hold; the request's index, size and fps are passed unchanged.
            rs2_config_enable_stream(m_config, RS2_STREAM_COLOR, r.index, r.width, r.height,
                                     RS2_FORMAT_RGB8, r.fps, &e);
            check(e);
        }
        m_pipeline = rs2_create_pipeline(context, &e);
        check(e);
        m_profile = rs2_pipeline_start_with_config(m_pipeline, m_config, &e);
        check(e);
    }
    // The pipeline is stopped only if it started, because m_profile is set only by a successful
    // start. Its error is freed and ignored so the destructor never throws. The objects are then
    // deleted in reverse order of creation.
    ~DeviceSession() override {
        rs2_error* e = nullptr;
        if (m_profile) {
            rs2_pipeline_stop(m_pipeline, &e);
            if (e)
                rs2_free_error(e);
            rs2_delete_pipeline_profile(m_profile);
        }
        if (m_pipeline)
            rs2_delete_pipeline(m_pipeline);
        if (m_config)
            rs2_delete_config(m_config);
    }

    FrameSet wait(unsigned int timeoutMs) override {
        rs2_error* e = nullptr;
        // A time-out or device failure arrives as an error here and is thrown by check with the
        // library's own kind and message.
        rs2_frame* frames = rs2_pipeline_wait_for_frames(m_pipeline, timeoutMs, &e);
        check(e);
        std::shared_ptr<DeviceFrameData> color;
        const bool composite =
            rs2_is_frame_extendable_to(frames, RS2_EXTENSION_COMPOSITE_FRAME, &e);
        // The composite frame is released before throwing, because check does not return.
        if (e) {
            rs2_release_frame(frames);
            check(e);
        }
        // A frame that is not composite counts as holding no frames, and the result is then an
        // empty FrameSet.
        const int count = composite ? rs2_embedded_frames_count(frames, &e) : 0;
        // The loop ends at the first error, after the last frame, or once a colour frame is found.
        // For example, with a depth frame at 0 and colour at 1, the depth frame is released and
        // index 1 is kept.
        for (int i = 0; !e && i < count && !color; ++i) {
            rs2_frame* frame = rs2_extract_frame(frames, i, &e);
            if (e)
                break;
            const rs2_stream_profile* profile = rs2_get_frame_stream_profile(frame, &e);
            rs2_stream stream = RS2_STREAM_ANY;
            rs2_format format = RS2_FORMAT_ANY;
            int index = 0, uid = 0, fps = 0;
            if (!e)
                rs2_get_stream_profile_data(profile, &stream, &format, &index, &uid, &fps, &e);
            if (!e && stream == RS2_STREAM_COLOR) {
                color = std::make_shared<DeviceFrameData>();
                // From here on, color owns the frame, so an error below still releases it when
                // color goes out of scope on the throw.
                color->frame = frame;
                color->format = format == RS2_FORMAT_RGB8 ? Format::Rgb8 : Format::Other;
                color->width = rs2_get_frame_width(frame, &e);
                if (!e)
                    color->height = rs2_get_frame_height(frame, &e);
                if (!e)
                    color->stride = rs2_get_frame_stride_in_bytes(frame, &e);
                if (!e)
                    color->pixels =
                        static_cast<const unsigned char*>(rs2_get_frame_data(frame, &e));
                // The size is computed in size_t and only when stride and height are both
                // positive; otherwise it stays 0.
                if (!e && color->stride > 0 && color->height > 0)
                    color->size =
                        static_cast<size_t>(color->stride) * static_cast<size_t>(color->height);
            } else {
                rs2_release_frame(frame);
            }
        }
        // The composite is released in every case; the kept colour frame is released separately,
        // through DeviceFrameData.
        rs2_release_frame(frames);
        // An error from inside the loop is thrown only now, after both releases.
        check(e);
        return color ? FrameSet(Frame(std::move(color))) : FrameSet();
    }

private:
    rs2_config* m_config = nullptr;
    rs2_pipeline* m_pipeline = nullptr;
    rs2_pipeline_profile* m_profile = nullptr;
};

class DeviceBackend : public Backend {
public:
    DeviceBackend() {
        rs2_error* e = nullptr;
        // ApiVersion is passed to the library, which reports an error if it does not support that
        // version.
        m_context = rs2_create_context(ApiVersion, &e);
        check(e);
    }
    // Each session borrows this context, so the backend must outlive every session it starts. A
    // Pipeline ensures this by referring to the Context that owns the backend.
    ~DeviceBackend() override { rs2_delete_context(m_context); }

    std::unique_ptr<Session> start(const Config& config) override {
        return std::make_unique<DeviceSession>(m_context, config);
    }

private:
    rs2_context* m_context = nullptr;
};

} // namespace

// This build never returns null, but context creation can throw.
std::unique_ptr<Backend> makeDeviceBackend() {
    return std::make_unique<DeviceBackend>();
}

} // namespace zel::camera
