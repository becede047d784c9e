#pragma once

#include "DriveControl.h"
#include "RealTime.h"

#include "zel/valdrimo3/serialio/LinkError.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

// What the control thread hands to the owner: a reply tag, a link text, or one of its log records
// as a code and numbers. Copying it allocates nothing; making one allocates only for a text
// longer than its room (the link's frame dumps, at verbosity 2 and above).
struct LoopEvent {
    // Room for a reply's payload, or a text with its terminating zero.
    static constexpr int kRoom = 256;
    enum class Kind {
        Reply,           // id, bytes: the tag's payload; at: when it was read; number: the
                         // frame it came in (BoardHooks::endFrame())
        HardwareVersion, // text()
        SoftwareVersion, // text()
        LinkText,        // text()
        LinkError,       // linkError: a frame dropped as damaged or a failed write
        RealTime,        // realTime
        Budget,          // number: verdict, value: ms used
        StartupTry,      // number
        StartupFailed,
        StartupSuccess, // at
        ParserError,    // number
        NoAnswer,
        MotorTimeout,
        TickFailed,      // text(): what failed; the tick stopped every motor
        RequestsDropped, // number: dropped in a burst that ended; value: the bound of waiting keys
    };
    // A text longer than the room is copied to the heap; where that fails, it is cut to the room.
    void setText(const char* text) {
        const std::size_t length = text ? std::strlen(text) : 0;
        if (length >= std::size_t(kRoom)) {
            try {
                longText = QByteArray(text, int(length));
            } catch (...) {
                longText.clear(); // only the text's tail is lost
            }
        }
        size = int(std::min(length, std::size_t(kRoom - 1)));
        std::copy_n(text ? text : "", size, bytes);
        bytes[size] = '\0';
    }
    const char* text() const { return longText.isEmpty() ? bytes : longText.constData(); }
    void setReply(int tagId, const char* payload, int length) {
        id = tagId;
        size = std::min(std::max(length, 0), int(kRoom));
        std::copy_n(payload, size, bytes);
    }

    Kind kind = Kind::LinkText;
    int id = 0;
    int size = 0;
    char bytes[kRoom] = {};
    QByteArray longText;
    zel::valdrimo3::serialio::LinkError linkError;
    qint64 number = 0;
    qint64 value = 0;
    RealTimeOutcome realTime;
    DriveClock::time_point at{};
};

// Where the board's link hands its events: the control loop, on the thread that uses the link.
class EventSink {
public:
    virtual void post(const LoopEvent& e) = 0;

protected:
    ~EventSink() = default;
};
