#include "zel/valdrimo3/serialio/FrameReader.h"

#include "zel/valdrimo3/serialio/utils.h"

namespace zel::valdrimo3::serialio {

FrameReader::FrameReader(int maxRepeats) : m_maxRepeats(maxRepeats) {
    // Room for the most a read adds to what is left of the one before, and for the largest
    // frame. Reserved storage is kept when emptied, so a stream of frames read as the link reads
    // them allocates nothing once the reader is made.
    m_buffer.reserve(2 * ReadRoom);
    m_frame.reserve(MaxWanted);
}

void FrameReader::append(const char* data, int size) {
    if (size <= 0) {
        return;
    }
    if (m_offset == m_buffer.size()) {
        m_buffer.resize(0);
        m_offset = 0;
    }
    m_buffer.append(data, size);
}

void FrameReader::restart() {
    m_previous = 0;
    m_repeats = 0;
    m_inFrame = false;
    m_escaped = false;
    m_length = -1;
    m_frame.resize(0);
    m_ended = false;
    m_error = Error::None;
}

FrameReader::Result FrameReader::end(Result result, Error error) {
    m_ended = true;
    m_error = error;
    return result;
}

bool FrameReader::cut() {
    const bool begun = m_inFrame && !m_ended;
    restart();
    return begun;
}

int FrameReader::wanted() const {
    if (m_ended || !m_inFrame) {
        return 1;
    }
    return (m_length < 0 ? 2 : m_length + 4) - m_frame.size();
}

FrameReader::Result FrameReader::next(QByteArray& body) {
    if (m_ended) {
        restart();
    }
    while (m_offset < m_buffer.size()) {
        const unsigned char b = static_cast<unsigned char>(m_buffer.at(m_offset));
        if (!m_inFrame) {
            ++m_offset;
            if (m_maxRepeats != NoRepeatLimit && m_repeats > m_maxRepeats) {
                return end(Result::GaveUp);
            }
            // The first head of a hunt always begins a frame: it is never taken for a repeat.
            if (b == m_previous) {
                ++m_repeats;
            } else if (b == FrameHead) {
                m_inFrame = true;
            } else {
                m_previous = b;
            }
            continue;
        }
        if (b == FrameHead) {
            return end(Result::Error, Error::HeadInFrame); // the head stays for the next hunt
        }
        ++m_offset;
        if (m_escaped) {
            m_escaped = false;
            if (b != (FrameHead ^ FrameEscapeXor) && b != (FrameEscape ^ FrameEscapeXor)) {
                m_badByte = b;
                return end(Result::Error, Error::BadEscape);
            }
            m_frame.append(static_cast<char>(b ^ FrameEscapeXor));
        } else if (b == FrameEscape) {
            m_escaped = true;
            continue;
        } else {
            m_frame.append(static_cast<char>(b));
        }
        if (m_length < 0) {
            if (m_frame.size() == 2) {
                m_length = decodeUInt16(m_frame.constData());
                if (m_length > MaxBodyLength) {
                    return end(Result::Error, Error::TooLong);
                }
            }
        }
        if (m_length >= 0 && m_frame.size() == m_length + 4) {
            const unsigned short sum = decodeUInt16(m_frame.constData() + 2 + m_length);
            if (sum != calculate_checksum(m_frame.constData(), 2 + m_length)) {
                return end(Result::Error, Error::Checksum);
            }
            // Into the caller's buffer, whose reserved room is kept: no allocation for a body
            // that fits it.
            body.resize(0);
            body.append(m_frame.constData() + 2, m_length);
            return end(Result::Frame);
        }
    }
    return Result::NeedMore;
}

LinkError FrameReader::lastError() const {
    LinkError e;
    switch (m_error) {
    case Error::None:
        break;
    case Error::HeadInFrame:
        e.code = LinkError::Code::HeadInFrame;
        break;
    case Error::BadEscape:
        e.code = LinkError::Code::BadEscape;
        e.first = m_badByte;
        break;
    case Error::TooLong:
        e.code = LinkError::Code::TooLong;
        e.first = m_length;
        break;
    case Error::Checksum:
        e.code = LinkError::Code::Checksum;
        e.first = decodeUInt16(m_frame.constData() + 2 + m_length);
        e.second = calculate_checksum(m_frame.constData(), 2 + m_length);
        break;
    }
    return e;
}

} // namespace zel::valdrimo3::serialio
