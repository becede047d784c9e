/*
 * Drives the board link: open() builds a port, a producer and a parser over it, sends a
 * hardware-version request and reads the reply, and close() deletes those three again. Requests go
 * through produce() into the producer and leave as one frame on transmit(). parse() reads one
 * frame and either decodes it into tags for dispatch() or, when hooks were given to open(), hands
 * each tag's bytes to the hooks undecoded. deliver() decodes such undecoded tags later, using only
 * the decoder, which lives as long as the object. A failed send closes the link, after which the
 * producer- and parser-backed calls return their closed-state values.
 */
#include "zel/valdrimo3/serialio/Com.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/Decoder.h"
#include "zel/valdrimo3/serialio/TagException.h"
#include "zel/valdrimo3/serialio/VersionTags.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <QDir>

#include <new>
#include <utility>

namespace zel::valdrimo3::serialio {

namespace {
// Baud rate handed to SerialPort::open() for every device this class opens.
constexpr unsigned int LinkSpeed = 115200;
// The gyroscope's USB adapter carries the board's USB name too.
const char* const GyroscopeMark = "Gyroscope";
} // namespace

// The decoder stays for the object's whole life; open() and close() replace only the port,
// producer and parser.
Com::Com(Decoder* decoder) : m_decoder(decoder) {}

// Unlike close(), this also deletes the decoder owned since construction.
Com::~Com() {
    delete m_port;
    delete m_parser;
    delete m_producer;
    delete m_decoder;
}

void Com::setUsbName(const QString& name) {
    m_usbName = name;
}

bool Com::isOpen() const {
    return m_port && m_port->isOpen();
}

int Com::fd() const {
    return m_port ? m_port->fd() : -1;
}

void Com::setReadTimeout(unsigned int ms) {
    if (m_port) {
        m_port->setReadTimeout(ms);
    }
}

void Com::setVerbosity(int verbosity) {
    m_verbosity = verbosity;
}

int Com::verbosity() const {
    return m_verbosity;
}

// logCb() takes a C string, so the text goes through Latin-1, and characters outside it do not
// survive.
void Com::log(const QString& text) {
    logCb(text.toLatin1().constData());
}

bool Com::open(const char* device) {
    return open(device, nullptr);
}

bool Com::open(const char* device, LinkHooks* hooks) {
    // Tears down any earlier port, producer and parser first, so a second open() does not leak
    // them.
    close();
    if (m_verbosity > 0) {
        log(QStringLiteral("Connecting to %1").arg(QString::fromLatin1(device)));
    }
    m_port = new zel::serialport::SerialPort();
    // Producer and parser get this object as their delegate, so their verbosity and log texts come
    // from m_verbosity and log().
    m_producer = new Producer(m_port, this);
    m_parser = new Parser(m_port, m_decoder, this);
    // An owner that takes the link's output undecoded, the handshake's write included.
    m_producer->setHooks(hooks);
    m_parser->setHooks(hooks);

    // Stays empty when the handshake reply cannot be decoded; that is only logged, and the link
    // stays open.
    QList<QSharedPointer<Tag>> tags;
    try {
        m_port->open(std::string(device), LinkSpeed, 0);
        *m_producer << QSharedPointer<Tag>(new GetHwVersion());
        m_producer->transmit();
        // A damaged or undecodable reply is not a port failure: it is logged, and open() still
        // returns true.
        try {
            tags = m_parser->parse();
        } catch (const TagException& e) {
            logCb(e.what());
        }
    } catch (const zel::serialport::SerialPortException& e) {
        logCb(e.what());
        close();
        return false;
    }

    // A null result means the handshake gave no usable version; open() still succeeds.
    const QSharedPointer<HwVersion> version = get_hw_version(tags);
    if (version) {
        // The handshake's version goes to hardwareVersionCb() here directly, not through
        // dispatch().
        hardwareVersionCb(version->version.toLatin1().constData());
        log(version->print());
    } else {
        logCb("Error reading hardware version");
    }
    return true;
}

QString Com::findDevice(const QString& byIdFolder, const QString& usbName) {
    const QDir dir(byIdFolder);
    // Sorted by name ignoring case, so when several entries match, the alphabetically first one is
    // taken.
    const QStringList entries = dir.entryList(QDir::NoFilter, QDir::Name | QDir::IgnoreCase);
    for (const QString& entry : entries) {
        // Example: with the USB name "IO_Board", the entries "usb-IO_Board-if00" and
        // "usb-IO_Board_Gyroscope-if00" both contain it, and only the first is taken.
        if (entry.contains(usbName) && !entry.contains(QLatin1String(GyroscopeMark))) {
            return dir.filePath(entry);
        }
    }
    return QString();
}

bool Com::open() {
    return open(QString::fromLatin1(ByIdFolder));
}

bool Com::open(const QString& byIdFolder) {
    return open(byIdFolder, nullptr);
}

bool Com::open(const QString& byIdFolder, LinkHooks* hooks) {
    // Every name contains the empty text: without a USB name any device would be taken.
    if (m_usbName.isEmpty()) {
        return false;
    }
    const QString device = findDevice(byIdFolder, m_usbName);
    if (device.isEmpty()) {
        return false;
    }
    // constData() points into a temporary that lives until this statement ends, which covers the
    // whole open() call.
    return open(device.toLatin1().constData(), hooks);
}

void Com::close() {
    // Logged only when a port was really open, so the close() at the start of each open() stays
    // quiet.
    if (isOpen() && m_verbosity > 0) {
        logCb("Closing connection");
    }
    // Each pointer is reset so that isOpen() and the null checks elsewhere see a closed link; the
    // decoder is kept for the next open().
    delete m_port;
    m_port = nullptr;
    delete m_producer;
    m_producer = nullptr;
    delete m_parser;
    m_parser = nullptr;
}

void Com::produce(const TagHelper& tag) {
    // A closed link or an empty helper drops the request silently.
    if (!m_producer || !tag.tag) {
        return;
    }
    if (m_verbosity > 1) {
        log(QStringLiteral("Producing ") + tag.tag->print());
    }
    *m_producer << tag.tag;
}

Producer::Queued Com::produce(const Tag& tag, const TagKey& key, const char* bytes, int size,
                              Producer::Lane lane) {
    if (!m_producer) {
        return Producer::Queued::Refused;
    }
    if (m_verbosity > 1) {
        // print() may allocate, and a failed allocation must not stop the request from being
        // queued from the bytes already written.
        try {
            log(QStringLiteral("Producing ") + tag.print());
        } catch (const std::bad_alloc&) {
            // Only the text is lost.
        }
    }
    return m_producer->queue(key, bytes, size, lane);
}

void Com::getHardwareVersion() {
    // Only queues the request; nothing is sent until the next transmit().
    produce(GetHwVersion());
}

void Com::getSoftwareVersion() {
    produce(GetSwVersion());
}

void Com::clearTXBuffer() {
    if (m_producer) {
        m_producer->clearTXBuffer();
    }
}

void Com::setLineBudget(int bytes) {
    if (m_producer) {
        m_producer->setLineBudget(bytes);
    }
}

int Com::lineSize() const {
    return m_producer ? m_producer->lineSize() : 0;
}

int Com::queuedKeys() const {
    return m_producer ? m_producer->keys() : 0;
}

bool Com::isQueued(const TagKey& key) const {
    return m_producer && m_producer->isQueued(key);
}

LinkHooks* Com::hooks() const {
    return m_parser ? m_parser->hooks() : nullptr;
}

void Com::transmit() {
    if (!m_producer) {
        return;
    }
    // A default LinkError tests false, so only a failed send takes this branch.
    const LinkError error = m_producer->send();
    if (error) {
        // hooks() must be read before close(), which deletes the parser that holds them; either
        // way the link ends closed.
        if (LinkHooks* h = hooks()) {
            h->linkErrorCb(error);
        } else {
            log(error.logText());
        }
        close();
    }
}

int Com::parse() {
    if (!m_parser) {
        return 0;
    }
    // With hooks, no Tag objects are made: the frame's bytes go out undecoded.
    if (LinkHooks* h = hooks()) {
        return parseRaw(*h);
    }
    QList<QSharedPointer<Tag>> tags;
    try {
        tags = m_parser->parse();
    } catch (const TagException& e) {
        // The whole frame is dropped, and none of its tags reaches dispatch().
        logCb(e.what());
        return 0;
    }
    dispatch(tags);
    return tags.size();
}

int Com::parseRaw(LinkHooks& hooks) {
    // Any framing or shape error comes back here, and then nothing from the frame is handed out.
    const LinkError error = m_parser->read(hooks.replyShapes());
    if (error) {
        hooks.linkErrorCb(error);
        return 0;
    }
    // The body passed the checks: each tag is its id, its length byte and that many bytes. It is
    // taken from the parser, so that a callback that closes the link (and so deletes the parser)
    // leaves it whole: the rest of the frame is still handed out. Its storage goes back to the
    // parser still there (no allocation either way).
    QByteArray body = m_parser->takeBody();
    const char* at = body.constData();
    const char* const end = at + body.size();
    int count = 0;
    // Walks id, length, payload: the body 05 02 AA BB 07 00 gives replyCb(5, AA BB, 2) and then
    // replyCb(7, empty, 0), so count is 2.
    while (end - at >= 2) {
        const int length = static_cast<unsigned char>(at[1]);
        hooks.replyCb(static_cast<unsigned char>(at[0]), at + 2, length);
        at += 2 + length;
        ++count;
    }
    // A callback may have closed the link; then the body is simply freed with this local.
    if (m_parser) {
        m_parser->returnBody(std::move(body));
    }
    return count;
}

int Com::deliver(int id, const char* payload, int length) {
    // Wraps one reply so that the single-tag and frame paths share the same decoding and dispatch.
    const Reply reply{id, payload, length};
    return deliver(&reply, 1);
}

int Com::deliver(const Reply* replies, int count) {
    // As parse() hands out a frame: every tag's text first, then the callbacks in order.
    QList<QSharedPointer<Tag>> tags;
    for (int i = 0; i < count; ++i) {
        try {
            // Each reply is rebuilt into id, length and payload bytes and decoded; a failing one
            // is logged and skipped, and the others still go through.
            tags += decodeReply(*m_decoder, replies[i].id, replies[i].payload, replies[i].length);
        } catch (const TagException& e) {
            logCb(e.what());
        }
    }
    if (m_verbosity > 1) {
        for (const QSharedPointer<Tag>& tag : tags) {
            log(tag->print());
        }
    }
    dispatch(tags);
    // Counts only decoded tags, so each skipped reply makes the result smaller than count.
    return tags.size();
}

void Com::dispatch(const QList<QSharedPointer<Tag>>& tags) {
    for (const QSharedPointer<Tag>& tag : tags) {
        // staticCast is unchecked; it relies on Decoder::next() making every tag with this id
        // through HwVersion::decode().
        if (tag->id == HwVersion::Id) {
            hardwareVersionCb(tag.staticCast<HwVersion>()->version.toLatin1().constData());
        } else if (tag->id == SwVersion::Id) {
            softwareVersionCb(tag.staticCast<SwVersion>()->version.toLatin1().constData());
        } else {
            parse_i(tag);
        }
    }
}

// Producer and parser read the verbosity and log through these delegate calls, so one
// setVerbosity() governs every layer.
int Com::parserDelegateVerbosity() const {
    return m_verbosity;
}

void Com::parserDelegateLog(const QString& text) {
    log(text);
}

int Com::producerDelegateVerbosity() const {
    return m_verbosity;
}

void Com::producerDelegateLog(const QString& text) {
    log(text);
}

} // namespace zel::valdrimo3::serialio
