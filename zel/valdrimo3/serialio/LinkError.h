#pragma once

#include <QString>

namespace zel::valdrimo3::serialio {

struct ReplyShape;

// Why the link dropped a frame or failed a write, as a plain value: the texts of the exceptions
// and of the link's log are made from it. A caller that must neither throw nor format (drivecore's
// control thread) keeps the value, which copies without allocating, and has it formatted on
// another thread. Names point to text of static storage (a reply's shape).
struct LinkError {
    enum class Code {
        None,
        // A frame broken on the line (the parser's errors, logged as "Error: " and the message).
        HeadInFrame,
        BadEscape, // first: the byte after the escape
        TooLong,   // first: the length read
        Checksum,  // first: the checksum read, second: the one calculated
        LineLost,  // the line failed while a frame was being read
        // A reply tag that cannot be decoded: the whole frame is dropped.
        MissingLength,    // name, missingText
        LengthNotAllowed, // name; first: the length
        ShortBody,        // name; first: the length, second: the bytes left in the body
        UnknownTag,       // first: the id
        // A frame not written whole: first: the bytes written, second: the frame's size.
        WriteFailed,
    };

    static LinkError missingLength(const ReplyShape& shape);
    static LinkError lengthNotAllowed(const ReplyShape& shape, int length);
    static LinkError shortBody(const ReplyShape& shape, int length, int left);

    explicit operator bool() const { return code != Code::None; }
    bool isFraming() const { return code >= Code::HeadInFrame && code <= Code::LineLost; }
    bool isTag() const { return code >= Code::MissingLength && code <= Code::UnknownTag; }

    // The text of the exception that the throwing calls raise for it.
    QString message() const;
    // The link's log text for it: a framing error with "Error: " in front, any other the message.
    QString logText() const;

    Code code = Code::None;
    const char* name = nullptr;
    const char* missingText = nullptr;
    int first = 0;
    int second = 0;
};

} // namespace zel::valdrimo3::serialio
