#pragma once

#include "zel/valdrimo3/serialio/Parser.h"
#include "zel/valdrimo3/serialio/Producer.h"
#include "zel/valdrimo3/serialio/Tag.h"

#include <QString>

#include <utility>

namespace zel::serialport {
class SerialPort;
}

namespace zel::valdrimo3::serialio {

class Decoder;

// The link to the IO board: finds and opens its USB serial device, queues request tags,
// sends them as one frame on transmit() and reads one reply frame per parse(). Every text of
// the link goes to logCb(). No thread, no timer: the owner calls transmit() and parse().
//
// The virtual operations and the fields are the interface that owners built elsewhere derive
// from, in this order: nothing is added to them here. An owner that must not allocate on its
// link's thread hands its LinkHooks (LinkHooks.h) to open().
class Com : public ParserDelegate, public ProducerDelegate {
public:
    // Takes ownership of the decoder.
    explicit Com(Decoder* decoder);
    virtual ~Com();

    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    void setUsbName(const QString& name);
    bool isOpen() const;
    // The port's file descriptor, -1 while closed. Only for a write that no object can make any
    // more (a handler of a fatal signal); every other byte goes through transmit().
    int fd() const;
    // In ms; lasts until the next open(), which starts again at 0. No effect while closed.
    void setReadTimeout(unsigned int ms);
    void setVerbosity(int verbosity);
    int verbosity() const;

    // Opens the device and sends the hardware-version handshake. False if the port could
    // not be opened.
    bool open(const char* device);
    // The folder of the serial devices by their USB names.
    static constexpr const char* ByIdFolder = "/dev/serial/by-id";
    // Opens the first entry of "/dev/serial/by-id/" (in name order, ignoring case) whose name
    // contains the USB name; gyroscope entries are skipped. False if there is none.
    bool open();
    // The same in another folder.
    bool open(const QString& byIdFolder);
    // The same with an owner's hooks (LinkHooks.h; null: none), from the handshake's write on
    // until close().
    bool open(const char* device, LinkHooks* hooks);
    bool open(const QString& byIdFolder, LinkHooks* hooks);
    // The device path that open(byIdFolder) would take, or an empty string.
    static QString findDevice(const QString& byIdFolder, const QString& usbName);
    void close();

    void produce(const TagHelper& tag);
    // Queues a request of this system's request classes, which give their key (key()) and
    // write their bytes (write()) without allocating, as signature() and encode() would give
    // them, in the lane (Producer.h); what the producer did with it. Nothing is allocated (the
    // tag's print() is logged at verbosity above 1, where a text whose allocation fails is
    // dropped and the request still queued). While closed: Refused.
    template <class T, class = decltype(std::declval<const T&>().key())>
    Producer::Queued produce(const T& tag, Producer::Lane lane = Producer::Lane::Next) {
        char bytes[MaxTagSize];
        return produce(tag, tag.key(), bytes, tag.write(bytes, sizeof bytes), lane);
    }
    Producer::Queued produce(const Tag& tag, const TagKey& key, const char* bytes, int size,
                             Producer::Lane lane = Producer::Lane::Next);
    void getHardwareVersion();
    void getSoftwareVersion();
    void clearTXBuffer();
    // The producer's plan (Producer.h) while open: the budget of a frame in bytes on the line
    // (kept until the link closes), the size of the next frame, the keys queued. While closed:
    // no effect, 0, 0 and false.
    void setLineBudget(int bytes);
    int lineSize() const;
    int queuedKeys() const;
    bool isQueued(const TagKey& key) const;
    // Sends the queued tags as one frame. A failed write is logged (or goes to the hooks) and
    // closes the link.
    void transmit();
    // Reads one frame and hands out its tags: the version tags to their callbacks, every other
    // one to parse_i() (or each, undecoded, to the hooks); the number of tags in the frame. A
    // frame dropped as damaged is logged (or goes to the hooks) and gives 0.
    int parse();
    // A reply tag as the hooks took it, undecoded (LinkHooks::replyCb()).
    struct Reply {
        int id;
        const char* payload;
        int length;
    };
    // The reply tags of one frame that the hooks took undecoded, in order: decoded and handed
    // out as parse() hands out a frame's tags, every print() logged at verbosity above 1 before
    // the first callback; a TagException's text is logged in place of its tag. The number of
    // tags. It uses the decoder and the callbacks alone, so that the owner calls it on a thread
    // of its own while another one reads the port.
    int deliver(const Reply* replies, int count);
    // A frame of one reply tag.
    int deliver(int id, const char* payload, int length);

    int parserDelegateVerbosity() const override;
    void parserDelegateLog(const QString& text) override;
    virtual void hardwareVersionCb(const char*) {}
    virtual void softwareVersionCb(const char*) {}
    virtual void logCb(const char*) {}
    virtual void parse_i(QSharedPointer<Tag> tag) = 0;
    int producerDelegateVerbosity() const override;
    void producerDelegateLog(const QString& text) override;

private:
    void log(const QString& text);
    void dispatch(const QList<QSharedPointer<Tag>>& tags);
    int parseRaw(LinkHooks& hooks);
    LinkHooks* hooks() const;

    zel::serialport::SerialPort* m_port = nullptr;
    Producer* m_producer = nullptr;
    Parser* m_parser = nullptr;
    Decoder* m_decoder;
    int m_verbosity = 1;
    QString m_usbName;
};

} // namespace zel::valdrimo3::serialio
