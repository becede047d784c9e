// A FIFO in a configuration file's place, across the programs that read configuration files:
// none waits on it (nothing ever writes to it). The daemons name the file they pass over, go on
// with their defaults and end on SIGTERM; cfgblend names it and refuses the merge.
#include "sim/gyro/GyroSim.h"
#include "sim/ioboard/SimBoard.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using testkit::in;

namespace {

enum class Device { None, Board, Gyro6093, Gyro1071 };

struct Row {
    const char* name;
    const char* program;
    bool userFolder;  // the FIFO in /home/valdrimo/.config, else in /etc/valdrimo
    std::string file; // the FIFO's name there
    std::vector<std::string> args;
    Device device;
    // A line that comes after every configuration read; the program still runs then, unless an
    // exit code is expected without a signal.
    std::string after;
    int exitCode;
    bool signal; // the program runs until SIGTERM
};

TEST(ConfigFifo, ProgramsGoOnAndEndOnSigterm) {
    // Nothing listens on port 1: the daemons keep trying to reach the bus, which is what they do
    // after their start-up.
    const std::string server = "-server=127.0.0.1:1";
    const Row rows[] = {
        {"drivecore, system file",
         DRIVECORE_PATH,
         false,
         "drivecore.conf",
         {server},
         Device::Board,
         "Set gyro scale to 1",
         0,
         true},
        {"drivecore, user file",
         DRIVECORE_PATH,
         true,
         "drivecore.conf",
         {server},
         Device::Board,
         "Set gyro scale to 1",
         0,
         true},
        {"yawsense, system file",
         YAWSENSE_PATH,
         false,
         "yawsense.conf",
         {server},
         Device::Gyro6093,
         "Trying ",
         0,
         true},
        {"spotlink, system file",
         SPOTLINK_PATH,
         false,
         "spotlink.conf",
         {server},
         Device::Gyro1071,
         "spotlink.conf is not a regular file",
         0,
         true},
        {"spotlink, user file",
         SPOTLINK_PATH,
         true,
         "spotlink.conf",
         {server},
         Device::Gyro1071,
         "spotlink.conf is not a regular file",
         0,
         true},
        {"cfgblend, old file",
         CFGBLEND_PATH,
         false,
         "old.conf",
         {"/etc/valdrimo/old.conf", "/etc/valdrimo/new.conf"},
         Device::None,
         "Error reading /etc/valdrimo/old.conf",
         1,
         false},
        {"cfgblend, new file",
         CFGBLEND_PATH,
         false,
         "new.conf",
         {"/etc/valdrimo/old.conf", "/etc/valdrimo/new.conf"},
         Device::None,
         "Error merging /etc/valdrimo/old.conf into /etc/valdrimo/new.conf",
         1,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testkit::Sandbox sandbox;
        sandbox.writeFile(sandbox.etc() + "/old.conf", "k=1\n");
        sandbox.writeFile(sandbox.etc() + "/new.conf", "k=0\n");
        const std::string folder = row.userFolder ? sandbox.userConfig() : sandbox.etc();
        const std::string fifo = folder + "/" + row.file;
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

        sim::ioboard::SimBoard board;
        testkit::PtyPair pty;
        std::unique_ptr<simgyro::Gyro> gyro;
        std::vector<std::string> args = row.args;
        if (row.device == Device::Board) {
            sim::ioboard::SimBoard::Options options;
            options.byIdFolder = QString::fromStdString(sandbox.byId());
            QString error;
            ASSERT_TRUE(board.start(options, &error)) << error.toStdString();
        } else if (row.device != Device::None) {
            gyro = std::make_unique<simgyro::Gyro>(
                row.device == Device::Gyro6093 ? zel::cruizcore::R6093U : zel::cruizcore::R1071T,
                pty.master());
            gyro->start();
            args.push_back("-device=" + pty.slavePath());
        }

        const std::string inside =
            (row.userFolder ? "/home/valdrimo/.config/" : "/etc/valdrimo/") + row.file;
        testkit::Process p(sandbox, row.program, args);
        EXPECT_TRUE(p.waitForOutput(inside + " is not a regular file", in(30))) << p.output();
        EXPECT_TRUE(p.waitForOutput(row.after, in(30))) << p.output();
        if (row.signal)
            p.signal(SIGTERM);
        EXPECT_EQ(p.waitForExit(in(30)), row.exitCode) << p.output();
        struct stat st;
        EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "replaced";
    }
}

} // namespace
