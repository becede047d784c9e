#pragma once

#include <QString>
#include <QThread>
#include <QVariantMap>
#include <QVector>

#include "zel/scip/Driver.h"

#include <atomic>

// The scanner thread: opens the scanner named by the device text (a serial device path, or a
// numeric IPv4 address for a scanner on the network), sets the scan window from the configuration,
// runs an endless measurement and hands every scan, in metres and radians, to the main thread
// through the queued signal scan(). It reads its parameters through the process's client and logs
// through the process's logger, both set before start().
//
// The scanner is never reopened: a failed open, a failed start of the measurement and a failed
// read (a reply that is damaged, or not whole within its deadline) each end the program with exit
// code 1 (posted to the main event loop, so a request made before the loop runs is taken once it
// does). A scan with fewer values than the window holds cannot be given its angles: it is
// dropped, the first of a run logged. The destructor (main thread) clears the running flag and
// cancels the scanner's waits, so the thread sends the stop request, closes the scanner and ends
// at once, whatever the scanner does.
class MyUrg : public QThread {
    Q_OBJECT
public:
    MyUrg(const QString& device, unsigned int channel);
    ~MyUrg() override;

signals:
    void scan(unsigned int channel, QVector<float> ranges, QVector<float> intensities,
              QVariantMap parameters);

protected:
    void run() override;

private:
    std::atomic<bool> m_running{true};
    zel::scip::Driver m_driver; // the thread's, but for cancel()
    const QString m_device;
    const unsigned int m_channel;
};
