// The window's connection row against the simulated board: opening through the USB search
// and through a COM entry, a port that cannot be opened, and closing.
#include "Bench.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

TEST(MculinkConnection, OpensByUsbNameShowsTheVersionAndCloses) {
    Bench bench;
    EXPECT_EQ(bench.connectButton()->text(), "Open connection");
    EXPECT_FALSE(bench.transmitButton()->isEnabled());
    EXPECT_EQ(bench.transmitButton()->text(), "Transmit");
    QComboBox* ports = bench.portChoice();
    ASSERT_EQ(ports->count(), 101);
    EXPECT_EQ(ports->itemText(0), "USB");
    EXPECT_EQ(ports->itemText(1), "COM0");
    EXPECT_EQ(ports->itemText(100), "COM99");
    EXPECT_EQ(ports->currentText(), "USB");

    ASSERT_TRUE(bench.open());
    EXPECT_TRUE(bench.transmitButton()->isEnabled());
    EXPECT_TRUE(bench.logged("Connecting to " + bench.board.linkPath()));
    // The handshake's answer is read at once or by the receive timer.
    ASSERT_TRUE(spinUntil([&] { return bench.reading(0) == "3.0"; }));
    EXPECT_TRUE(spinUntil([&] { return bench.logged("HW_VERSION: 3.0"); }));

    // Closing does not look at the port choice.
    ports->setCurrentText("COM5");
    bench.click(bench.connectButton());
    EXPECT_EQ(bench.connectButton()->text(), "Open connection");
    EXPECT_FALSE(bench.transmitButton()->isEnabled());
    EXPECT_TRUE(bench.logged("Closing connection"));
    // The readings stay as they were.
    EXPECT_EQ(bench.reading(0), "3.0");
}

TEST(MculinkConnection, ComEntryIsADeviceNameRelativeToTheWorkingFolder) {
    Bench bench;
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(bench.byIdFolder()));
    ASSERT_TRUE(QFile::link(bench.board.slavePath(), "COM5"));

    bench.portChoice()->setCurrentText("COM7");
    bench.click(bench.connectButton());
    EXPECT_EQ(bench.connectButton()->text(), "Open connection");
    EXPECT_TRUE(bench.logged("Connecting to COM7"));
    EXPECT_TRUE(bench.logged("Couldn't open port"));

    bench.portChoice()->setCurrentText("COM5");
    bench.click(bench.connectButton());
    EXPECT_EQ(bench.connectButton()->text(), "Close connection");
    EXPECT_TRUE(bench.logged("Connecting to COM5"));
    EXPECT_TRUE(spinUntil([&] { return bench.reading(0) == "3.0"; }));
    QDir::setCurrent(before);
}

TEST(MculinkConnection, NoBoardPresentLeavesTheWindowClosed) {
    Bench bench;
    bench.board.stop();
    EXPECT_FALSE(bench.open());
    EXPECT_FALSE(bench.transmitButton()->isEnabled());
    // Nothing was there to connect to, so nothing was said.
    EXPECT_EQ(bench.logView()->count(), 0);
}
