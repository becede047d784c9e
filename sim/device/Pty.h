#pragma once

#include <QString>

namespace sim {

// A pseudo-terminal for a simulated device: the master side for the device (non-blocking),
// the slave side kept open and raw by the simulator itself, so that the program under test
// may open and close the slave path at will without hanging up the master, and nothing is
// echoed or translated before that program sets the line up. Optionally a symbolic link to
// the slave path (as a by-id name), removed again on close(). Not thread-safe: its owner
// opens it before the device's thread starts and closes it in the closed() hook or after
// stop().
class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // baud: the slave side's speed at start (0: as the system sets it). False with the reason.
    bool open(unsigned int baud, QString* error);
    // Makes linkPath a symbolic link to the slave path (replacing what is there).
    bool link(const QString& linkPath, QString* error);
    // Closes both sides and removes the link.
    void close();

    int master() const { return m_master; }
    // Hands the master side over to the caller (the device that then owns it).
    int takeMaster();
    QString slavePath() const { return m_slavePath; }
    QString linkPath() const { return m_linkPath; }
    // Fills the line toward the device from the simulator's own slave side until it takes no
    // more, as a device that stopped reading would leave it after a while: the next write of
    // the program under test finds it full. Returns the bytes written.
    long fillTowardMaster();
    // The line speed in baud that whoever opened the slave last set (0: another rate).
    unsigned int lineSpeed() const;

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
    QString m_linkPath; // kept after close(): where the link was
    bool m_linked = false;
};

} // namespace sim
