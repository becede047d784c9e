#pragma once

#include "zel/serialport/AvailableReader.h"
#include "zel/serialport/SerialPortImpl.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace sim::ioboard {

// A serial line in memory, for the fuzzer and the benchmarks: reads deliver the given bytes
// (over and over again when cycling) and then time out; writes are taken and dropped. A look
// for what has arrived finds at most `piece` bytes (0: all that are left), so the bytes can come
// in pieces of any size (SerialPort reads them through the AvailableReader interface). No device
// is opened.
class MemoryPort : public zel::serialport::SerialPortImpl, public zel::serialport::AvailableReader {
public:
    explicit MemoryPort(const QByteArray& bytes, bool cycle = false, unsigned int piece = 0)
        : m_bytes(bytes), m_cycle(cycle && !bytes.isEmpty()), m_piece(piece) {}

    void open(zel::serialport::Port, unsigned int, unsigned int) override {}
    void open(const std::string&, unsigned int, unsigned int) override {}
    zel::serialport::Port port() const override { return zel::serialport::NoPort; }
    bool isOpen() const override { return true; }
    void close() override {}
    void setSpeed(unsigned int) override {}
    unsigned int speed() const override { return 115200; }
    void setReadTimeout(unsigned int) override {}
    int read(unsigned char* buffer, unsigned int length) override {
        unsigned int done = 0;
        while (done < length) {
            if (m_at == m_bytes.size()) {
                if (!m_cycle) {
                    break;
                }
                m_at = 0;
            }
            const unsigned int n = std::min<unsigned int>(length - done, m_bytes.size() - m_at);
            std::memcpy(buffer + done, m_bytes.constData() + m_at, n);
            m_at += static_cast<int>(n);
            done += n;
        }
        return static_cast<int>(done);
    }
    int readAvailable(unsigned char* buffer, unsigned int capacity) override {
        const unsigned int left = m_cycle ? capacity : unsigned(m_bytes.size() - m_at);
        return read(buffer, std::min({capacity, left, m_piece > 0 ? m_piece : capacity}));
    }
    int write(const unsigned char*, unsigned int length) override {
        return static_cast<int>(length);
    }
    void flush() override {}
    void setDTR() override {}
    void clearDTR() override {}

private:
    QByteArray m_bytes;
    bool m_cycle;
    unsigned int m_piece;
    int m_at = 0;
};

} // namespace sim::ioboard
