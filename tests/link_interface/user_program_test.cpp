// A program written against the link library's documented interface (UserDeclarations.h, none of
// the library's headers) and linked with the library: its own tags keyed by signature(), a board
// class that overrides the library's callbacks, a decoder of its own, a serial port of its own
// derived from the Linux one, and a parser made in room laid out as declared. The board is the
// far end of a pseudo-terminal, read and written here byte by byte.
#include "UserDeclarations.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QIODevice>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using zel::valdrimo3::serialio::Com;
using zel::valdrimo3::serialio::Tag;
using zel::valdrimo3::serialio::TagHelper;

// The far end of the link's line.
class Line {
public:
    Line() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            m_path = ::ptsname(m_master);
    }
    ~Line() {
        if (m_master >= 0)
            ::close(m_master);
    }
    const char* path() const { return m_path.c_str(); }
    // The next n bytes the link wrote, each waited for at most 10 s; fewer if they did not come.
    QByteArray take(int n) {
        QByteArray got;
        while (got.size() < n) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                break;
            char buffer[512];
            const ssize_t r =
                ::read(m_master, buffer, std::min<size_t>(sizeof buffer, n - got.size()));
            if (r <= 0)
                break;
            got.append(buffer, int(r));
        }
        return got;
    }
    void put(const QByteArray& bytes) {
        ASSERT_EQ(::write(m_master, bytes.constData(), bytes.size()), bytes.size());
    }

private:
    int m_master = -1;
    std::string m_path;
};

// A frame as the board sends it: head, then length, body and checksum, escaped.
QByteArray frameOf(const QByteArray& body) {
    QByteArray plain;
    plain.append(char(body.size() & 0xFF));
    plain.append(char(body.size() >> 8));
    plain += body;
    unsigned int sum = 0;
    for (char c : plain)
        sum += static_cast<unsigned char>(c);
    const unsigned int checksum = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
    plain.append(char(checksum & 0xFF));
    plain.append(char(checksum >> 8));
    QByteArray frame(1, char(0xAA));
    for (char c : plain) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0xAA || b == 0x55) {
            frame.append(char(0x55));
            frame.append(char(b ^ 0x20));
        } else {
            frame.append(c);
        }
    }
    return frame;
}

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// A motor's speed, keyed by tag and motor as the board's own requests are.
class MotorSpeed : public Tag {
public:
    MotorSpeed(int motor, short rpm) : Tag(9), motor(motor), rpm(rpm) {}
    QByteArray encode() const override {
        QByteArray bytes;
        bytes.append(char(id)).append(char(3)).append(char(motor));
        bytes.append(char(rpm & 0xFF)).append(char((rpm >> 8) & 0xFF));
        return bytes;
    }
    QString signature() const override { return QStringLiteral("%1 %2").arg(id).arg(motor); }
    QString print() const override { return QStringLiteral("SPEED %1 %2").arg(motor).arg(rpm); }
    int motor;
    short rpm;
};

class Board : public zel::valdrimo3::mculink::McuLink {
public:
    void bumperCb(bool hit) override {
        bumps.append(hit);
        texts.append(QStringLiteral("bumper callback"));
    }
    void logCb(const char* text) override { texts.append(QString::fromLatin1(text)); }
    QList<bool> bumps;
    QStringList texts;
    int canary = 0x5a5a5a5a; // the first field after the library's part
};

TEST(LinkAsDeclared, OwnTagsQueueBySignatureAndRepliesReachTheBoardsCallbacks) {
    Line line;
    Board board;
    board.setVerbosity(2);
    ASSERT_TRUE(board.open(line.path()));
    EXPECT_EQ(line.take(7), hex("AA02000100FDFF")) << "the version request";

    // Own tags for motors 0 and 1 travel together; the later one for motor 0 takes the first
    // one's place, and so does the library's own request for motor 1 (the same key, "9 1").
    board.produce(TagHelper(QSharedPointer<Tag>(new MotorSpeed(0, 100))));
    board.produce(TagHelper(QSharedPointer<Tag>(new MotorSpeed(1, 200))));
    board.produce(TagHelper(QSharedPointer<Tag>(new MotorSpeed(0, 150))));
    board.setMotorSpeed(1, 250);
    board.setNrst(true); // keyed by value: on and off both go
    board.setNrst(false);
    board.transmit();
    const QByteArray frame = frameOf(hex("0903009600"
                                         "090301FA00"
                                         "490101"
                                         "490100"));
    EXPECT_EQ(line.take(frame.size()).toHex(' '), frame.toHex(' '));
    EXPECT_TRUE(board.texts.contains(QStringLiteral("Producing SPEED 0 150"))) << "print()";

    unsigned char data[2] = {0xD0, 0xD1};
    board.canMsg(0x123, 2, data);
    board.transmit();
    const QByteArray can = frameOf(hex("480B230102D0D1000000000000"));
    EXPECT_EQ(line.take(can.size()).toHex(' '), can.toHex(' '));

    line.put(frameOf(hex("250101"
                         "5100"))); // Bumper hit, then a ChargerEvent
    board.setReadTimeout(10000);
    EXPECT_EQ(board.parse(), 2);
    EXPECT_EQ(board.bumps, QList<bool>{true});
    // At verbosity 2 the texts of all the frame's tags come first, then what their callbacks do.
    const int bumper = board.texts.indexOf(QStringLiteral("TAG_BUMPER: hit"));
    ASSERT_GE(bumper, 0) << qPrintable(board.texts.join('\n'));
    EXPECT_EQ(board.texts.mid(bumper).join('|').toStdString(),
              "TAG_BUMPER: hit|TAG_CHARGER_EVENT|bumper callback|No action for tag 81 implemented");
    EXPECT_EQ(board.canary, 0x5a5a5a5a);
    board.close();
    EXPECT_EQ(board.canary, 0x5a5a5a5a);
}

// A reply of the user's own: tag 200 with a 16-bit value.
class Reading : public Tag {
public:
    explicit Reading(int value) : Tag(200), value(value) {}
    int value;
};

class ReadingDecoder : public zel::valdrimo3::serialio::Decoder {
public:
    using zel::valdrimo3::serialio::Decoder::decode;
    QSharedPointer<Tag> decode(int id, QIODevice* device) override {
        char length = 0;
        if (id != 200 || !device->getChar(&length) || length != 2)
            return {};
        const QByteArray payload = device->read(2);
        if (payload.size() != 2)
            return {};
        return QSharedPointer<Tag>(new Reading(static_cast<unsigned char>(payload[0]) |
                                               static_cast<unsigned char>(payload[1]) << 8));
    }
};

class ReadingLink : public Com {
public:
    ReadingLink() : Com(new ReadingDecoder) {}
    void parse_i(QSharedPointer<Tag> tag) override { tags.append(tag); }
    void softwareVersionCb(const char* version) override { versions.append(version); }
    QList<QSharedPointer<Tag>> tags;
    QStringList versions;
};

// A producer made in room of the size its fields take, between guard bytes, as the library's own
// stop frame makes one: it writes nothing outside that room, queues by signature() and survives
// the destructor its declaration gives it.
TEST(LinkAsDeclared, AProducerStaysInTheRoomItsFieldsTake) {
    using zel::valdrimo3::serialio::Producer;
    constexpr unsigned char guard = 0xA5;
    alignas(Producer) unsigned char room[64 + sizeof(Producer) + 64];
    std::memset(room, guard, sizeof room);
    auto* producer = new (room + 64) Producer(nullptr, nullptr);
    *producer << QSharedPointer<Tag>(new MotorSpeed(1, 100))
              << QSharedPointer<Tag>(new MotorSpeed(2, 7))
              << QSharedPointer<Tag>(new MotorSpeed(1, 200));
    EXPECT_EQ(producer->produce().toHex(' '), frameOf(hex("0903 01c800 0903 020700")).toHex(' '));
    producer->clearTXBuffer();
    // Destroyed as the declarations destroy it: its fields' destructors, none of the library's.
    producer->~Producer();
    for (std::size_t i = 0; i < sizeof room; ++i) {
        if (i < 64 || i >= 64 + sizeof(Producer)) {
            ASSERT_EQ(room[i], guard)
                << "byte " << int(i) - 64 << " of a " << sizeof(Producer) << "-byte producer";
        }
    }
}

TEST(LinkAsDeclared, ADecoderOfItsOwnReadsItsOwnReplies) {
    Line line;
    ReadingLink link;
    ASSERT_TRUE(link.open(line.path()));
    EXPECT_EQ(line.take(7).size(), 7);
    line.put(frameOf(hex("C8023412"
                         "04027631"))); // a reading, then the version reply "v1"
    link.setReadTimeout(10000);
    EXPECT_EQ(link.parse(), 2);
    ASSERT_EQ(link.tags.size(), 1);
    EXPECT_EQ(link.tags.first()->id, 200);
    EXPECT_EQ(link.tags.first().staticCast<Reading>()->value, 0x1234);
    EXPECT_EQ(link.versions, QStringList{QStringLiteral("v1")});

    // The decoder as a user calls it on a body.
    ReadingDecoder decoder;
    const QList<QSharedPointer<Tag>> tags = decoder.decode(hex("C802FF00"));
    ASSERT_EQ(tags.size(), 1);
    EXPECT_EQ(tags.first().staticCast<Reading>()->value, 0xFF);
}

// The Linux port as a user derives from it: its numbered ports name the test's line, and it adds
// a virtual operation of its own after the library's.
class UserPort : public zel::serialport::SerialPortImpl_Linux {
public:
    explicit UserPort(std::string path) : m_path(std::move(path)) {}
    const char* getPortString(zel::serialport::Port) const override { return m_path.c_str(); }
    virtual void ownOperation() { ++ownCalls; }
    int ownCalls = 0;

private:
    std::string m_path;
};

// A reply of the user's own: tag 201 with a text of up to 255 bytes.
class Text : public Tag {
public:
    explicit Text(const QByteArray& text) : Tag(201), text(text) {}
    QString print() const override { return QStringLiteral("TEXT %1").arg(text.size()); }
    QByteArray text;
};

class TextDecoder : public zel::valdrimo3::serialio::Decoder {
public:
    using zel::valdrimo3::serialio::Decoder::decode;
    QSharedPointer<Tag> decode(int id, QIODevice* device) override {
        char length = 0;
        if (id != 201 || !device->getChar(&length))
            return {};
        return QSharedPointer<Tag>(new Text(device->read(static_cast<unsigned char>(length))));
    }
};

class Texts : public zel::valdrimo3::serialio::ParserDelegate {
public:
    int parserDelegateVerbosity() const override { return 2; }
    void parserDelegateLog(const QString& text) override { texts.append(text); }
    QStringList texts;
};

TEST(LinkAsDeclared, AParserInItsDeclaredRoomReadsALongFrameFromAPortOfTheUsers) {
    using zel::valdrimo3::serialio::Parser;
    Line line;
    auto* own = new UserPort(line.path());
    zel::serialport::SerialPort port(own);
    port.open(zel::serialport::FirstUsbPort, 115200, 10000); // named by the user's port
    ASSERT_TRUE(port.isOpen());
    TextDecoder decoder;
    Texts delegate;

    // The parser made in room of its declared size, between guard bytes.
    constexpr std::size_t Guard = 16;
    alignas(alignof(Parser)) unsigned char room[Guard + sizeof(Parser) + Guard];
    std::memset(room, 0xA5, sizeof room);
    const auto guardsIntact = [&room] {
        for (std::size_t i = 0; i < sizeof room; ++i) {
            if ((i < Guard || i >= Guard + sizeof(Parser)) && room[i] != 0xA5)
                return false;
        }
        return true;
    };
    auto* parser = new (room + Guard) Parser(&port, &decoder, &delegate);
    EXPECT_TRUE(guardsIntact()) << "after construction";

    // Five texts of 218 bytes, each with bytes to escape: a body of 1,100 bytes.
    QList<QByteArray> sent;
    QByteArray body;
    for (char c : {'a', 'b', 'c', 'd', 'e'}) {
        QByteArray text(218, c);
        text[0] = char(0xAA);
        text[1] = char(0x55);
        sent.append(text);
        body.append(char(201)).append(char(218)).append(text);
    }
    ASSERT_EQ(body.size(), 1100);
    line.put(frameOf(body));
    const QList<QSharedPointer<Tag>> tags = parser->parse();
    ASSERT_EQ(tags.size(), 5) << qPrintable(delegate.texts.join('\n'));
    for (int i = 0; i < tags.size(); ++i)
        EXPECT_EQ(tags[i].staticCast<Text>()->text, sent[i]) << i;
    EXPECT_TRUE(delegate.texts.contains(QStringLiteral("Package length: 1100")));
    EXPECT_EQ(own->ownCalls, 0) << "the library called an operation it does not know";
    EXPECT_TRUE(guardsIntact()) << "after use";

    parser->~Parser();
    EXPECT_TRUE(guardsIntact()) << "after destruction";
}

class TextLink : public Com {
public:
    TextLink() : Com(new TextDecoder) {}
    void parse_i(QSharedPointer<Tag> tag) override { tags.append(tag); }
    QList<QSharedPointer<Tag>> tags;
};

TEST(LinkAsDeclared, TheLongestBodyTheLengthFieldGivesIsReadWhole) {
    Line line;
    TextLink link;
    ASSERT_TRUE(link.open(line.path()));
    EXPECT_EQ(line.take(7).size(), 7);

    // 255 texts of 255 bytes, every byte value among them: a body of 65,535 bytes.
    QList<QByteArray> sent;
    QByteArray body;
    for (int i = 0; i < 255; ++i) {
        QByteArray text(255, '\0');
        for (int j = 0; j < text.size(); ++j)
            text[j] = char(i + j);
        sent.append(text);
        body.append(char(201)).append(char(255)).append(text);
    }
    ASSERT_EQ(body.size(), 65535);
    link.setReadTimeout(10000);
    std::thread board([&line, frame = frameOf(body)] { line.put(frame); });
    const int count = link.parse();
    board.join();
    EXPECT_EQ(count, 255);
    ASSERT_EQ(link.tags.size(), 255);
    for (int i = 0; i < link.tags.size(); ++i)
        ASSERT_EQ(link.tags[i].staticCast<Text>()->text, sent[i]) << i;
}

TEST(LinkAsDeclared, DeclaredHelpersLinkAndWork) {
    zel::Timer timer;
    EXPECT_TRUE(timer.isNull());
    timer.start();
    EXPECT_FALSE(timer.isNull());
    timer.reset();
    EXPECT_TRUE(timer.isNull());

    namespace ml = zel::valdrimo3::mculink;
    char bytes[16];
    char* at = ml::encodeUInt16(bytes, 0xBEEF);
    at = ml::encodeInt16(at, -2);
    at = ml::encodeUInt32(at, 0xDEADBEEF);
    at = ml::encodeInt32(at, -70000);
    at = ml::encodeFloat(at, 1.5f);
    ASSERT_EQ(at - bytes, 16);
    EXPECT_EQ(QByteArray(bytes, 16).toHex(), QByteArray("efbefeffefbeadde90eefeff0000c03f"));
    EXPECT_EQ(ml::decodeUInt16(bytes), 0xBEEF);
    EXPECT_EQ(ml::decodeInt16(bytes + 2), -2);
    EXPECT_EQ(ml::decodeUInt32(bytes + 4), 0xDEADBEEFu);
    EXPECT_EQ(ml::decodeInt32(bytes + 8), -70000);
    EXPECT_EQ(ml::decodeFloat(bytes + 12), 1.5f);
}

} // namespace
