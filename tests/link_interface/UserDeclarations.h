/*
 * Declares the link library's types so that a user program can subclass them and call them.
 * McuLink derives from Com, and Com builds on a SerialPort that forwards each call to a
 * SerialPortImpl. Com is also the delegate of both Producer and Parser. Outgoing tags are queued
 * in a Producer keyed by signature() and sent as one frame on transmit(). Incoming frames are read
 * by a Parser, which turns the body into tags through a Decoder. Com passes the tags it does not
 * handle itself to parse_i, and McuLink turns each tag into one of its many callbacks.
 */
#pragma once
// The link library's classes as a user of it declares them from its documented interface, and
// nothing of the library's own headers: the classes' bases, their virtual operations in slot
// order and their fields. A program built on these and linked with the library works only where
// the library keeps that interface.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <string>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>

class QIODevice;

namespace zel {

// Measures elapsed time from the started field. After construction and after reset() isNull() is
// true, and after start() it is false.
class Timer {
public:
    Timer();
    void start();
    void reset();
    bool isNull() const;
    float msecsElapsed() const;
    unsigned int frequency() const;

private:
    // Its size and place fix sizeof(Timer), so it must stay the only field.
    struct timeval started;
};

} // namespace zel

namespace zel::serialport {

// Port numbers: 1 to 4 are /dev/ttyS0 to /dev/ttyS3, 13 to 20 /dev/ttyUSB0 to /dev/ttyUSB7.
enum Port { NoPort = 0, FirstSerialPort = 1, FirstUsbPort = 13, LastUsbPort = 20 };
using LogCallback = void (*)(const std::string&);

class SerialPortImpl {
public:
    virtual void open(Port port, unsigned int speed, unsigned int readTimeoutMs) = 0;
    virtual void open(const std::string& path, unsigned int speed, unsigned int readTimeoutMs) = 0;
    virtual Port port() const = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual void setSpeed(unsigned int speed) = 0;
    virtual unsigned int speed() const = 0;
    virtual void setReadTimeout(unsigned int ms) = 0;
    virtual int read(unsigned char* buffer, unsigned int length) = 0;
    virtual int write(const unsigned char* buffer, unsigned int length) = 0;
    virtual void flush() = 0;
    virtual void setDTR() = 0;
    virtual void clearDTR() = 0;
    // Has an empty default body, so an implementation need not override it. Its slot still comes
    // after clearDTR.
    virtual void setLogCb(LogCallback) {}
    virtual ~SerialPortImpl() {}
};

// Adds three virtual operations after the base's slots. A derived class's own virtuals, such as
// the test's ownOperation, come after convSpeed. Overriding getPortString changes which device a
// numbered open() uses.
class SerialPortImpl_Linux : public SerialPortImpl {
public:
    SerialPortImpl_Linux();
    ~SerialPortImpl_Linux() override;
    void open(Port port, unsigned int speed, unsigned int readTimeoutMs) override;
    void open(const std::string& path, unsigned int speed, unsigned int readTimeoutMs) override;
    Port port() const override;
    bool isOpen() const override;
    void close() override;
    void setSpeed(unsigned int speed) override;
    unsigned int speed() const override;
    void setReadTimeout(unsigned int ms) override;
    int read(unsigned char* buffer, unsigned int length) override;
    int write(const unsigned char* buffer, unsigned int length) override;
    void flush() override;
    void setDTR() override;
    void clearDTR() override;
    void setLogCb(LogCallback cb) override;
    virtual void configure(unsigned int speed, unsigned int readTimeoutMs);
    // Maps a Port number to a device path for open(Port, ...). The test's override makes
    // FirstUsbPort open its pseudo-terminal.
    virtual const char* getPortString(Port port) const;
    virtual speed_t convSpeed(unsigned int speed) const;

private:
    // These six fields, in this order and with these types, set the object's size. A derived
    // class's fields begin right after logCb.
    int fd;
    unsigned int baud;
    Port number;
    struct timeval timeout;
    fd_set readSet;
    LogCallback logCb;
};

// Holds only the impl pointer and forwards each operation to it.
class SerialPort {
public:
    SerialPort();
    explicit SerialPort(SerialPortImpl* impl);
    virtual ~SerialPort();
    void open(Port port, unsigned int speed, unsigned int readTimeoutMs);
    void open(const std::string& path, unsigned int speed, unsigned int readTimeoutMs);
    Port port() const;
    bool isOpen() const;
    void close();
    void setSpeed(unsigned int speed);
    unsigned int speed() const;
    void setReadTimeout(unsigned int ms);
    int read(unsigned char* buffer, unsigned int length);
    int write(const unsigned char* buffer, unsigned int length);
    void flush();
    void setDTR();
    void clearDTR();
    void setLogCb(LogCallback cb);

private:
    SerialPortImpl* impl;
};

} // namespace zel::serialport

namespace zel::valdrimo3::serialio {

class Tag {
public:
    explicit Tag(int id = 0) : id(id) {}
    virtual ~Tag() = default;
    virtual bool isRoot() const { return false; }
    virtual QByteArray encode() const { return QByteArray(); }
    // The key the Producer queues by: a later tag with the same signature replaces an earlier one.
    // The default is just the id, so Tag(9) gives "9", while the test's MotorSpeed(0, …) gives "9
    // 0".
    virtual QString signature() const { return QStringLiteral("%1").arg(id); }
    virtual QString print() const { return QStringLiteral("not implemented %1").arg(id); }

    int id;
};

class TagHelper {
public:
    // Not explicit, so a QSharedPointer<Tag> converts implicitly wherever a TagHelper is expected,
    // as in Com::produce.
    TagHelper(const QSharedPointer<Tag>& tag) : tag(tag) {}
    QSharedPointer<Tag> tag;
};

class ParserDelegate {
public:
    virtual ~ParserDelegate() = default;
    // Verbosity 0 and an empty log are the defaults. Com overrides both pairs to route text to
    // logCb.
    virtual int parserDelegateVerbosity() const { return 0; }
    virtual void parserDelegateLog(const QString&) {}
};

class ProducerDelegate {
public:
    virtual ~ProducerDelegate() = default;
    virtual int producerDelegateVerbosity() const { return 0; }
    virtual void producerDelegateLog(const QString&) {}
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Both overloads decode a whole body into a list of tags. A subclass that declares decode(int,
    // QIODevice*) hides them unless it adds a using-declaration, as the test's decoders do.
    QList<QSharedPointer<Tag>> decode(const QByteArray& body);
    QList<QSharedPointer<Tag>> decode(QIODevice* device);
    // Reads one tag whose id has already been consumed from device. The test's decoders return a
    // null pointer for ids they do not know.
    virtual QSharedPointer<Tag> decode(int id, QIODevice* device) = 0;
};

class Producer {
public:
    Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate);
    // Returns *this so that calls chain. For example, MotorSpeed(1,100), then (2,7), then (1,200)
    // produce the body 0903 01c800 0903 020700. The value for motor 1 is replaced but keeps its
    // first position.
    Producer& operator<<(const QSharedPointer<Tag>& tag);
    // Builds the full frame, with head, length, body, checksum and escaping, without sending it.
    // The result equals the test's frameOf of the encoded body.
    QByteArray produce() const;
    void transmit();
    void clearTXBuffer();

private:
    zel::serialport::SerialPort* m_port;
    ProducerDelegate* m_delegate;
    // Maps signature to the latest tag, while m_order keeps the order in which each signature
    // first arrived.
    QMap<QString, QSharedPointer<Tag>> m_queue;
    QVector<QString> m_order;
};

class Parser {
public:
    Parser(zel::serialport::SerialPort* port, Decoder* decoder, ParserDelegate* delegate);
    // Destroyed as the link core destroys its own.
    ~Parser();
    // Reads one frame from port and decodes its body with decoder. At delegate verbosity 2 it logs
    // the body length, for example "Package length: 1100".
    QList<QSharedPointer<Tag>> parse();

private:
    zel::serialport::SerialPort* port;
    Decoder* decoder;
    ParserDelegate* delegate;
};

class Com : public ParserDelegate, public ProducerDelegate {
public:
    explicit Com(Decoder* decoder);
    virtual ~Com();

    void setUsbName(const QString& name);
    bool isOpen() const;
    void setReadTimeout(unsigned int ms);
    void setVerbosity(int verbosity);
    int verbosity() const;
    // Opening sends a version request, which the far end receives as 7 bytes.
    bool open(const char* device);
    bool open();
    void close();
    // At verbosity 2 this logs "Producing " followed by the tag's print(), which reaches logCb.
    void produce(const TagHelper& tag);
    void getHardwareVersion();
    void getSoftwareVersion();
    void clearTXBuffer();
    void transmit();
    // Returns the count of every tag in the frame. That count includes version replies, which go
    // to softwareVersionCb rather than parse_i, so 2 tags can give only one parse_i call.
    int parse();

    int parserDelegateVerbosity() const override;
    void parserDelegateLog(const QString& text) override;
    virtual void hardwareVersionCb(const char*) {}
    virtual void softwareVersionCb(const char*) {}
    virtual void logCb(const char*) {}
    // Receives each decoded tag that Com does not handle itself.
    virtual void parse_i(QSharedPointer<Tag> tag) = 0;
    int producerDelegateVerbosity() const override;
    void producerDelegateLog(const QString& text) override;

private:
    zel::serialport::SerialPort* m_serialPort;
    Producer* m_producer;
    Parser* m_parser;
    Decoder* m_decoder;
    int m_verbosity;
    QString m_usbName;
};

} // namespace zel::valdrimo3::serialio

namespace zel::valdrimo3::mculink {

// These read and write little-endian values. Each encode returns the pointer just past what it
// wrote (2 or 4 bytes). For example, 0xBEEF becomes ef be, and 1.5f becomes 00 00 c0 3f.
unsigned short decodeUInt16(const char* p);
short decodeInt16(const char* p);
unsigned int decodeUInt32(const char* p);
int decodeInt32(const char* p);
float decodeFloat(const char* p);
char* encodeUInt16(char* p, unsigned short value);
char* encodeInt16(char* p, short value);
char* encodeUInt32(char* p, unsigned int value);
char* encodeInt32(char* p, int value);
char* encodeFloat(char* p, float value);

// Every callback has an empty default, so a subclass overrides only those it needs.
class McuLink : public serialio::Com {
public:
    McuLink();

    // Queues tag 9 keyed "9 <motor>", so it replaces a user tag with the same key. setNrst is
    // keyed by its value, so on and off are both sent.
    void setMotorSpeed(int motor, int speed);
    void getBumper();
    void setNrst(bool on);
    void canMsg(unsigned short id, unsigned char dlc, unsigned char* data);

    // Turns each tag into its callback. A tag without one, such as 81, logs "No action for tag 81
    // implemented".
    void parse_i(QSharedPointer<serialio::Tag> tag) override;

    virtual void distanceSensorReadingsCb(float const*, int) {}
    virtual void allMotorSpeedsCb(int const*, int) {}
    virtual void allMotorPositionsCb(int const*, int) {}
    virtual void allMotorPidParametersCb(float const*, float const*, float const*, int) {}
    virtual void odometryCb(float, float, float) {}
    virtual void allMotorCurrentReadingsCb(float const*, int) {}
    virtual void allAnalogInputsCb(float const*, int) {}
    virtual void allDigitalInputsCb(unsigned char) {}
    virtual void bumperCb(bool) {}
    virtual void powerButtonCb(bool) {}
    virtual void fpgaPowerCb(bool) {}
    virtual void pwrOkStateCb(bool) {}
    virtual void comExpressStatesCb(bool, bool, bool, bool, bool) {}
    virtual void allMotorReadingsCb(int const*, int const*, float const*, int) {}
    virtual void ipAddressCb(unsigned int, unsigned int) {}
    virtual void powerSourceReadingsCb(float, float, bool, int, char const*, bool, int) {}
    virtual void motorAccelLimitsCb(int, float, float) {}
    virtual void gyroZAngleCb(float, float) {}
    virtual void canMsgCb(unsigned short, unsigned char, unsigned char const*) {}
    virtual void nrstCb(bool) {}
    virtual void bootCb(int) {}
    virtual void configResetCb(bool) {}
    virtual void chargerInfoCb(int, unsigned int, float, float, float, float, int, char const*) {}
    virtual void chargerVersionCb(int, int, int, int) {}
    virtual void chargerErrorCb(int, unsigned int, char const*) {}
    virtual void batteryMinCb(float) {}
    virtual void gyroDataCb(unsigned int const*, int, float const*, int) {}
    virtual void gpainCb(int, float) {}
    virtual void versionBitsCb(bool, bool) {}
    virtual void gyroParamCb(float, float) {}
    virtual void kalmenoChargerInfoCb(QVector<unsigned int>, QVector<bool>, QVector<bool>,
                                      QVector<bool>, QVector<bool>, QVector<float>, QVector<int>,
                                      QVector<bool>, QVector<QString>, QString) {}
    virtual void motorDebugCb(int, unsigned int, int, QVector<int>, QVector<int>, QVector<float>,
                              QVector<int>) {}
    virtual void infoCb(char const*) {}
    virtual void warningCb(char const*) {}
    virtual void errorCb(char const*) {}
};

} // namespace zel::valdrimo3::mculink
