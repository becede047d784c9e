#pragma once

#include "zel/valdrimo3/serialio/Parser.h"
#include "zel/valdrimo3/serialio/Producer.h"
#include "zel/valdrimo3/serialio/Tag.h"

#include <QString>

namespace zel::serialport {
class SerialPort;
}

namespace zel::valdrimo3::serialio {

class Decoder;

// The link to the IO board: finds and opens its USB serial device, queues request tags,
// sends them as one frame on transmit() and reads one reply frame per parse(). Every text of
// the link goes to logCb(). No thread, no timer: the owner calls transmit() and parse().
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
    // Opens the first entry of the by-id folder (in name order, ignoring case) whose name
    // contains the USB name; gyroscope entries are skipped. False if there is none.
    bool open(const QString& byIdFolder = QStringLiteral("/dev/serial/by-id"));
    // The device path that open(byIdFolder) would take, or an empty string.
    static QString findDevice(const QString& byIdFolder, const QString& usbName);
    void close();

    void produce(const TagHelper& tag);
    // Queues a request given as a value: its bytes are copied (without allocating for a
    // RequestTag).
    void produce(const Tag& tag);
    void getHardwareVersion();
    void getSoftwareVersion();
    void clearTXBuffer();
    // Sends the queued tags as one frame. A failed write goes to linkErrorCb() and closes the
    // link.
    void transmit();
    // Reads one frame and hands out its tags, each to replyCb(); the number of tags in the frame.
    // A frame dropped as damaged goes to linkErrorCb() and gives 0. Allocates nothing unless
    // replyCb() does.
    int parse();

    int parserDelegateVerbosity() const override;
    void parserDelegateLog(const QString& text) override;
    virtual void hardwareVersionCb(const char*) {}
    virtual void softwareVersionCb(const char*) {}
    virtual void logCb(const char*) {}
    virtual void parse_i(QSharedPointer<Tag> tag) = 0;
    // One reply tag of a frame that passed the checks of its shape: its id and payload (valid
    // during the call). By default it is decoded and handed to hardwareVersionCb(),
    // softwareVersionCb() or parse_i(); an owner that must not allocate takes the bytes instead.
    virtual void replyCb(int id, const char* payload, int length);
    int producerDelegateVerbosity() const override;
    void producerDelegateLog(const QString& text) override;
    // Why transmit() or parse() failed, where it failed: neither throws for a damaged frame or a
    // failed write, so an owner on a thread that must not format a text may keep the value and
    // log it later. Default: logCb() with its log text.
    virtual void linkErrorCb(const LinkError& error);

private:
    void log(const QString& text);
    void dispatch(const QList<QSharedPointer<Tag>>& tags);

    zel::serialport::SerialPort* m_port = nullptr;
    Producer* m_producer = nullptr;
    Parser* m_parser = nullptr;
    Decoder* m_decoder;
    QByteArray m_body; // of the frame being handed out, its room reserved for the largest
    int m_verbosity = 1;
    QString m_usbName;
};

} // namespace zel::valdrimo3::serialio
