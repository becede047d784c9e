// The files that echo writes: created or emptied, never through a link, never into anything
// but a regular file.
#include "Echo.h"

#include "testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using busprobe::echo::writeFileNoFollow;

TEST(EchoFiles, WrittenIntoRegularFilesOnly) {
    testkit::TempDir dir;
    const std::string victim = dir.file("victim");
    testkit::writeFile(victim, "keep");

    const std::string fresh = dir.file("fresh.data");
    EXPECT_TRUE(writeFileNoFollow(QString::fromStdString(fresh), "xy"));
    EXPECT_EQ(testkit::readFile(fresh), "xy");
    // An older, longer file is emptied first.
    EXPECT_TRUE(writeFileNoFollow(QString::fromStdString(fresh), "z"));
    EXPECT_EQ(testkit::readFile(fresh), "z");

    const std::string link = dir.file("link.data");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_FALSE(writeFileNoFollow(QString::fromStdString(link), "xy"));

    // A FIFO with a reader would take the bytes; without one, the open would block for good.
    const std::string fifo = dir.file("fifo.data");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(writeFileNoFollow(QString::fromStdString(fifo), "xy"));
    char buf[4];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);

    EXPECT_FALSE(writeFileNoFollow(QString::fromStdString(dir.path()), "xy"));
    EXPECT_EQ(testkit::readFile(victim), "keep");
}
