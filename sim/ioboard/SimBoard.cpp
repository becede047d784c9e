/*
 * Runs the simulated board on the pseudo-terminal's master side. received() feeds incoming bytes
 * to the link's frame reader, and each complete request goes to answer(). answer() gets the reply
 * body from Board::handle, records the request in m_frames and applies the one-shot faults that
 * command() set under m_mutex. sendReply() then sends the result, either whole or split, or holds
 * it. After a split, the rest of the frame and every later reply collect in m_held until a
 * "release" command sends them together. start() must finish opening the pseudo-terminal, the log
 * and the link before it hands the master stream to the device thread.
 */
#include "sim/ioboard/SimBoard.h"

#include "zel/valdrimo3/serialio/utils.h"

#include <QFile>

#include <algorithm>
#include <chrono>

namespace sim::ioboard {

namespace sio = zel::valdrimo3::serialio;

namespace {

// The log's name for why a request frame was dropped.
QString rxErrorText(const sio::FrameReader& reader) {
    switch (reader.error()) {
    case sio::FrameReader::Error::HeadInFrame:
        return QStringLiteral("head inside frame");
    case sio::FrameReader::Error::BadEscape:
        return QStringLiteral("bad escape");
    case sio::FrameReader::Error::TooLong:
        return QStringLiteral("length %1 too large").arg(reader.length());
    case sio::FrameReader::Error::Checksum:
        return QStringLiteral("checksum mismatch");
    case sio::FrameReader::Error::None:
        break;
    }
    // Reached only for Error::None, which gives an empty text.
    return QString();
}

// The frame with a checksum that does not match: its last byte changed to another byte
// that needs no escape (an escaped pair becomes a single plain byte).
QByteArray spoilChecksum(QByteArray frame) {
    const int last = frame.size() - 1;
    // When the frame ends in an escape pair, the whole pair is replaced by one plain zero byte, so
    // no lone escape byte is left at the end.
    if (frame.size() >= 2 && static_cast<unsigned char>(frame.at(last - 1)) == sio::FrameEscape) {
        frame.chop(2);
        frame.append('\0');
        return frame;
    }
    // Flips the low bit. If that lands on the head or escape byte, the extra xor 0x03 makes the
    // total change an xor 0x02 of the original byte.
    unsigned char b = static_cast<unsigned char>(frame.at(last)) ^ 0x01;
    if (b == sio::FrameHead || b == sio::FrameEscape) {
        b ^= 0x03;
    }
    frame[last] = static_cast<char>(b);
    return frame;
}

} // namespace

SimBoard::SimBoard() = default;

SimBoard::~SimBoard() {
    stop();
}

bool SimBoard::start(const Options& options, QString* error) {
    // The steps run in order and stop at the first failure, which leaves error set. The device
    // thread starts only at the end, after the master stream has been handed over.
    if (!m_pty.open(115200, error)) {
        return false;
    }
    if (!options.logPath.isEmpty() && !log().open(options.logPath, error)) {
        return false;
    }
    if (!options.byIdFolder.isEmpty() &&
        !m_pty.link(options.byIdFolder + QStringLiteral("/usb-ZEL_GmbH_Valdrimo_3_") +
                        options.serial + QStringLiteral("-if00"),
                    error)) {
        return false;
    }
    setStream(m_pty.takeMaster(), true);
    sim::Device::start();
    return true;
}

void SimBoard::stop() {
    // Called by the destructor as well as by owners. The device is stopped first, then the line is
    // hung up and the log closed.
    sim::Device::stop();
    hangUp();
    log().close();
}

void SimBoard::closed() {
    m_pty.close();
    // Wakes every thread waiting on m_changed so it re-checks its condition after the close.
    m_changed.notify_all();
}

void SimBoard::setLogCallback(std::function<void(const QString&)> cb) {
    log().setCallback(std::move(cb));
}

QList<SimBoard::Frame> SimBoard::frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

bool SimBoard::waitForFrames(int n, int timeoutMs) const {
    // The predicate reads m_frames.size(); n = 0 is met at once.
    return waitFor([&] { return m_frames.size() >= n; }, timeoutMs);
}

QString SimBoard::command(const QString& line) {
    // A leading "set" is optional, so "set bumper 1" and "bumper 1" take the same path.
    QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!words.isEmpty() && words.first() == QLatin1String("set")) {
        words.removeFirst();
    }
    if (words.isEmpty()) {
        return QStringLiteral("error: empty command");
    }
    QString error;
    // Words that sharedWord claims end here, with "ok" or its error. The rest are handled below.
    if (sharedWord(words, &error)) {
        return error.isEmpty() ? QStringLiteral("ok") : QStringLiteral("error: ") + error;
    }
    const QString name = words.first();
    // A missing second word gives -1, while a non-number gives 0 through toInt, so "slow x" sets
    // no delay.
    const int value = words.size() > 1 ? words.at(1).toInt() : -1;
    // Handled before the general lock because stopReading() runs without m_mutex.
    if (name == QLatin1String("stall")) {
        log().write(QStringLiteral("fault stall"));
        stopReading();
        std::lock_guard<std::mutex> lock(m_mutex); // the pseudo-terminal closes under it
        m_pty.fillTowardMaster();
        return QStringLiteral("ok");
    }
    // Every later branch, and the one-shot flags that answer() reads, is under m_mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (name == QLatin1String("state")) {
        return QStringLiteral("ok ") + m_board.state();
    }
    if (name == QLatin1String("frames")) {
        return QStringLiteral("ok %1").arg(m_frames.size());
    }
    if (name == QLatin1String("reply")) {
        error = unasked(words);
        return error.isEmpty() ? QStringLiteral("ok") : QStringLiteral("error: ") + error;
    }
    // The fault flags only mark the next reply. They fall through to the "fault" log line below,
    // while Board commands return without one.
    if (name == QLatin1String("rawhead")) {
        m_rawHead = true;
    } else if (name == QLatin1String("unknowntag")) {
        m_unknownTag = true;
    } else if (name == QLatin1String("badlength")) {
        m_badLength = true;
    } else if (name == QLatin1String("cut")) {
        m_cut = true;
    } else if (name == QLatin1String("split")) {
        m_split = true;
    } else if (name == QLatin1String("release")) {
        if (!m_holding) {
            return QStringLiteral("error: nothing held");
        }
        m_holding = false;
        // The held bytes go out as one raw piece with no delay, and the hold ends before the send.
        sendFrame(m_held, false, 0);
        m_held.clear();
    } else if (name == QLatin1String("slow") && value >= 0) {
        // Milliseconds to microseconds: "slow 20" gives 20000.
        m_slowUsec = int64_t(value) * 1000;
    } else {
        error = m_board.set(words);
        if (!error.isEmpty()) {
            return QStringLiteral("error: ") + error;
        }
        return QStringLiteral("ok");
    }
    log().write(QStringLiteral("fault ") + words.join(QLatin1Char(' ')));
    return QStringLiteral("ok");
}

QString SimBoard::unasked(const QStringList& words) {
    QByteArray body;
    // words[0] is "reply". Each further word is one byte, hex with 0x or decimal. A zero length
    // byte follows the tag id until the size is known.
    for (int i = 1; i < words.size(); ++i) {
        bool ok = false;
        const uint value = words.at(i).startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                               ? words.at(i).mid(2).toUInt(&ok, 16)
                               : words.at(i).toUInt(&ok, 10);
        // One bad word rejects the whole command, and nothing is sent.
        if (!ok || value > 0xFF) {
            return QStringLiteral("not a byte: %1").arg(words.at(i));
        }
        body.append(static_cast<char>(value));
        if (i == 1) {
            body.append('\0'); // the payload's length, once it is known
        }
    }
    if (body.isEmpty()) {
        return QStringLiteral("reply needs a tag id");
    }
    // The length counts the bytes after id and length: "reply 0x25 1" gives 25 00 01, which
    // becomes 25 01 01.
    body[1] = static_cast<char>(body.size() - 2);
    QStringList faults;
    // Split and hold apply to unasked frames too, but the one-shot body and frame faults of
    // answer() do not.
    const Sent sent = sendReply(sio::makeFrame(body), &faults);
    if (sent.dropped) {
        return QStringLiteral("not sent");
    }
    ++m_txCount;
    log().write(QStringLiteral("tx %1 len %2 unasked%3")
                    .arg(m_txCount)
                    .arg(body.size())
                    .arg(faults.isEmpty() ? QString() : QStringLiteral(" ") + faults.join(' ')));
    return QString();
}

bool SimBoard::noiseMayHold(unsigned char byte) const {
    // Noise never contains the head byte, so it cannot start a frame of its own.
    return byte != sio::FrameHead;
}

QByteArray SimBoard::spoilCheck(const QByteArray& frame) const {
    return spoilChecksum(frame);
}

void SimBoard::received(const QByteArray& bytes) {
    m_rx.append(bytes);
    // Drains every complete frame in the buffer, each stamped with the time it is answered. Errors
    // are logged and scanning goes on; NeedMore ends the loop.
    for (;;) {
        QByteArray body;
        switch (m_rx.next(body)) {
        case sio::FrameReader::Result::NeedMore:
            return;
        case sio::FrameReader::Result::Frame:
            answer(body, nowUsec());
            break;
        case sio::FrameReader::Result::Error:
            log().write(QStringLiteral("rx-error ") + rxErrorText(m_rx));
            break;
        case sio::FrameReader::Result::GaveUp: // no repeat limit here
            break;
        }
    }
}

namespace {
// Replies held behind a split one, at most (a minute of a 20 ms tick's answers).
constexpr int MaxHeld = 1 << 20;
} // namespace

SimBoard::Sent SimBoard::sendReply(const QByteArray& frame, QStringList* faults) {
    Sent sent;
    if (m_holding) {
        // Nothing may pass the rest of a split reply: it waits behind it, within a bound.
        if (m_held.size() > MaxHeld) {
            sent.dropped = true;
            return sent;
        }
        m_held += frame;
        *faults << QStringLiteral("held");
        return sent;
    }
    if (m_split) {
        m_split = false;
        // The first part has at least 4 bytes: a 30-byte frame goes 15 + 15 and a 6-byte frame
        // goes 4 + 2. m_split is cleared even when the send is dropped.
        const int half = std::max(4, frame.size() / 2);
        sent = sendFrame(frame.left(half), false, m_slowUsec);
        if (!sent.dropped) {
            m_held = frame.mid(half);
            m_holding = true;
            *faults << QStringLiteral("split");
        }
    } else {
        // Only an unsplit reply is sent with true, where the split's first part and a release pass
        // false.
        sent = sendFrame(frame, true, m_slowUsec);
    }
    if (sent.badCheck) {
        *faults << QStringLiteral("badsum");
    }
    if (sent.noise) {
        *faults << QStringLiteral("noise");
    }
    return sent;
}

void SimBoard::answer(const QByteArray& body, int64_t now) {
    QString summary;
    // Board::handle takes seconds. The request is recorded and waiters are woken before the
    // silence check, so silent requests still count in m_frames.
    QByteArray reply = m_board.handle(body, now / 1e6, &summary);
    m_frames.append({now, body, summary});
    m_changed.notify_all();
    const int seq = m_frames.size();
    const bool silent = now < silentUntil();
    log().write(QStringLiteral("rx %1 len %2 %3%4")
                    .arg(seq)
                    .arg(body.size())
                    .arg(summary, silent ? QStringLiteral(" (silent)") : QString()));
    if (silent) {
        return;
    }

    QStringList faults;
    // These changes go into the body before makeFrame, so the checksum covers them.
    if (m_badLength) {
        // A bumper reply two bytes long where one is the rule.
        reply.prepend(QByteArray("\x25\x02\x00\x00", 4));
        faults << QStringLiteral("badlength");
        m_badLength = false;
    }
    if (m_unknownTag) {
        // Tag id 0xC8 (200) with length 0, at the end of the body.
        reply.append(QByteArray("\xC8\x00", 2));
        faults << QStringLiteral("unknowntag");
        m_unknownTag = false;
    }
    QByteArray frame = sio::makeFrame(reply);
    if (m_rawHead) {
        // The start of the frame, broken off by the head of the whole frame again.
        frame.prepend(frame.left(std::max(4, frame.size() / 2)));
        faults << QStringLiteral("rawhead");
        m_rawHead = false;
    }
    if (m_cut) {
        // This applies after rawhead, so with both set the 30 bytes above are cut to 15.
        frame.truncate(std::max(4, frame.size() / 2));
        faults << QStringLiteral("cut");
        m_cut = false;
    }
    const Sent sent = sendReply(frame, &faults);
    if (sent.dropped) {
        return;
    }
    // Counts only frames not dropped, held ones included. The logged length is the body size with
    // any injected tags.
    ++m_txCount;
    log().write(QStringLiteral("tx %1 len %2%3")
                    .arg(m_txCount)
                    .arg(reply.size())
                    .arg(faults.isEmpty() ? QString() : QStringLiteral(" ") + faults.join(' ')));
}

} // namespace sim::ioboard
