/*
 * A byte-at-a-time state machine over an appended buffer. While hunting it skips bytes until a
 * start byte, counting repeats and skipped bytes. Inside a frame it unescapes each byte into
 * m_frame until the length bytes, the body and the checksum are in. A finished frame and fail()
 * both set m_ended, and the next next() calls restart(). restart() keeps m_buffer and m_offset, so
 * bytes appended but not yet looked at are read by the next hunt.
 */
#include "zel/nstar2/FrameReader.h"

#include "zel/nstar2/Convert.h"

namespace zel {
namespace nstar2 {

namespace {
constexpr unsigned char startByte = 0xAA;
constexpr unsigned char escapeByte = 0x55;
constexpr int maxRepeats = 100;
} // namespace

bool Unescaper::take(unsigned char raw, unsigned char& out) {
    if (m_escaped) {
        m_escaped = false;
        // The byte after an escape is XORed whatever it is. For example, 0x55 0x75 gives 0x55.
        out = static_cast<unsigned char>(raw ^ 0x20);
        return true;
    }
    if (raw == escapeByte) {
        m_escaped = true;
        return false;
    }
    out = raw;
    return true;
}

void FrameReader::append(const char* data, int size) {
    if (size <= 0) {
        return;
    }
    // The buffer is emptied only once every byte is consumed, so m_offset stays valid. A partly
    // read buffer just grows.
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    m_buffer.append(data, size);
}

void FrameReader::restart() {
    m_previous = 0;
    m_repeats = 0;
    m_skipped = 0;
    m_inFrame = false;
    m_unescaper = Unescaper();
    m_length = -1;
    m_frame.clear();
    m_ended = false;
    m_error.clear();
    m_checksumFailed = false;
}

FrameReader::Result FrameReader::fail(const QString& error) {
    m_ended = true;
    m_error = error;
    return Result::Error;
}

int FrameReader::wanted() const {
    if (m_ended || !m_inFrame) {
        return 1;
    }
    // For example, a body length of 10 with 5 bytes read wants 14 - 5 = 9. Before the length is
    // known, it wants what is missing of the two length bytes.
    return (m_length < 0 ? 2 : m_length + 4) - m_frame.size();
}

FrameReader::Result FrameReader::next(QByteArray& body) {
    if (m_ended) {
        restart();
    }
    for (;;) {
        // Checked before the next byte is taken: that byte stays for the next hunt.
        if (!m_inFrame && m_repeats > maxRepeats) {
            return fail(QStringLiteral("Error reading 1 byte"));
        }
        if (m_offset == m_buffer.size()) {
            return Result::NeedMore;
        }
        const unsigned char raw = static_cast<unsigned char>(m_buffer.at(m_offset++));
        if (!m_inFrame) {
            // m_previous starts at 0, so a leading 0x00 counts as a repeat. A start byte never
            // becomes m_previous.
            if (raw == m_previous) {
                ++m_repeats;
            } else if (raw == startByte) {
                m_inFrame = true;
                continue;
            } else {
                m_previous = raw;
            }
            // Repeats and other non-start bytes count here. A start byte does not.
            if (++m_skipped > maxSkippedBytes) {
                return fail(QStringLiteral("No start byte in %1 bytes").arg(maxSkippedBytes));
            }
            continue;
        }
        unsigned char byte = 0;
        if (!m_unescaper.take(raw, byte)) {
            continue;
        }
        m_frame.append(static_cast<char>(byte));
        // The length is decoded once, as soon as both of its unescaped bytes are in.
        if (m_length < 0 && m_frame.size() == 2) {
            m_length = decodeUInt16(m_frame);
            if (m_length > maxBodyLength) {
                return fail(QStringLiteral("Package length %1 too large").arg(m_length));
            }
        }
        // For example, a length of 3 completes at 7 bytes: the checksum sits at offsets 5 and 6
        // and is computed over the first 5.
        if (m_length >= 0 && m_frame.size() == m_length + 4) {
            const unsigned short read = decodeUInt16(m_frame.constData() + 2 + m_length);
            const unsigned short calculated = calculate_checksum(m_frame.left(2 + m_length));
            if (read != calculated) {
                m_checksumFailed = true;
                return fail(QStringLiteral("Checksum mismatch - read:%1 calculated:%2")
                                .arg(read, 2, 16, QLatin1Char('0'))
                                .arg(calculated, 2, 16, QLatin1Char('0')));
            }
            // m_frame keeps the length and checksum for unescaped() until the next hunt begins.
            body = m_frame.mid(2, m_length);
            m_ended = true;
            return Result::Frame;
        }
    }
}

} // namespace nstar2
} // namespace zel
