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

class QIODevice;

namespace zel::serialport {
class SerialPort;
}

namespace zel::valdrimo3::serialio {

class Tag {
public:
    explicit Tag(int id = 0) : id(id) {}
    virtual ~Tag() = default;
    virtual bool isRoot() const { return false; }
    virtual QByteArray encode() const { return QByteArray(); }
    virtual QString signature() const { return QStringLiteral("%1").arg(id); }
    virtual QString print() const { return QStringLiteral("not implemented %1").arg(id); }

    int id;
};

class TagHelper {
public:
    TagHelper(const QSharedPointer<Tag>& tag) : tag(tag) {}
    QSharedPointer<Tag> tag;
};

class ParserDelegate {
public:
    virtual ~ParserDelegate() = default;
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
    QList<QSharedPointer<Tag>> decode(const QByteArray& body);
    QList<QSharedPointer<Tag>> decode(QIODevice* device);
    virtual QSharedPointer<Tag> decode(int id, QIODevice* device) = 0;
};

class Producer {
public:
    Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate);
    Producer& operator<<(const QSharedPointer<Tag>& tag);
    QByteArray produce() const;
    void transmit();
    void clearTXBuffer();

private:
    zel::serialport::SerialPort* m_port;
    ProducerDelegate* m_delegate;
    QMap<QString, QSharedPointer<Tag>> m_queue;
    QVector<QString> m_order;
};

class Parser;

class Com : public ParserDelegate, public ProducerDelegate {
public:
    explicit Com(Decoder* decoder);
    virtual ~Com();

    void setUsbName(const QString& name);
    bool isOpen() const;
    void setReadTimeout(unsigned int ms);
    void setVerbosity(int verbosity);
    int verbosity() const;
    bool open(const char* device);
    bool open();
    void close();
    void produce(const TagHelper& tag);
    void getHardwareVersion();
    void getSoftwareVersion();
    void clearTXBuffer();
    void transmit();
    int parse();

    int parserDelegateVerbosity() const override;
    void parserDelegateLog(const QString& text) override;
    virtual void hardwareVersionCb(const char*) {}
    virtual void softwareVersionCb(const char*) {}
    virtual void logCb(const char*) {}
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

class McuLink : public serialio::Com {
public:
    McuLink();

    void setMotorSpeed(int motor, int speed);
    void getBumper();
    void setNrst(bool on);
    void canMsg(unsigned short id, unsigned char dlc, unsigned char* data);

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
