// Every program's usage text, asked for or brought by a bad option, on a console that takes no
// bytes for a while (a frozen disk): the text is what its user asked for, so the program waits
// for the console and the text arrives whole, with the program's usual exit code, once the disk
// takes bytes again.

#include "frozenfs.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Row {
    const char* path;
    std::vector<std::string> args;
    int code;
};

const Row rows[] = {
    {DRIVECORE_PATH, {"-h"}, 0},        {BUSSERVER_PATH, {"-h"}, 0},
    {BUSSERVER_PATH, {"-listen=x"}, 1}, {CLAWLINK_PATH, {"-h"}, 0},
    {SCANFEED_PATH, {"-h"}, 0},         {SCANFEED_PATH, {"-channel=9"}, 1},
    {DEPTHFEED_PATH, {"-h"}, 0},        {WEBVANE_PATH, {"-h"}, 0},
    {PADPILOT_PATH, {"-h"}, 0},         {PADPILOT_PATH, {"--device"}, 1},
    {YAWSENSE_PATH, {"-h"}, 0},         {SPOTLINK_PATH, {"-h"}, 0},
    {BUSPROBE_PATH, {"-h"}, 1},         {CFGBLEND_PATH, {}, 0},
};

std::string nameOf(const Row& row) {
    std::string name = row.path;
    name = name.substr(name.rfind('/') + 1);
    for (const std::string& arg : row.args)
        name += " " + arg;
    return name;
}

// Whether a thread of the process sleeps uninterruptibly, as one does in a write to a frozen
// filesystem.
bool aThreadWaitsInTheKernel(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return false;
    bool waits = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // A thread's own /proc/<tid> holds its state, as a process's does.
        waits = waits || testkit::processState(pid_t(std::atoi(entry->d_name))) == 'D';
    }
    ::closedir(dir);
    return waits;
}

} // namespace

TEST(UsageText, WaitsForAConsoleOnAFrozenDiskAndArrivesWhole) {
    const std::string why = testkit::FrozenFilesystem::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(testkit::FrozenFilesystem::enterPrivateNamespace());
    testkit::Sandbox sandbox;

    // The text as a console that takes it at once gets it.
    std::vector<std::string> texts;
    for (const Row& row : rows) {
        SCOPED_TRACE(nameOf(row));
        testkit::Process program(sandbox, row.path, row.args);
        EXPECT_EQ(program.waitForExit(testkit::in(60)), row.code);
        ASSERT_TRUE(program.waitForOutputClosed(testkit::in(60)));
        EXPECT_NE(program.stdoutText(), "");
        texts.push_back(program.output());
    }

    testkit::FrozenFilesystem filesystem;
    ASSERT_EQ(filesystem.mountAt(sandbox.root(), sandbox.log()), "");
    testkit::ThawFirst thawFirst{filesystem};
    // Made before the freeze: the test opens them, and a new file would wait for the thaw.
    const auto console = [&](size_t k) { return sandbox.log() + "/console" + std::to_string(k); };
    for (size_t k = 0; k < std::size(rows); ++k)
        testkit::writeFile(console(k), "");
    ASSERT_TRUE(filesystem.freeze());
    std::vector<std::unique_ptr<testkit::Process>> programs;
    for (size_t k = 0; k < std::size(rows); ++k)
        programs.push_back(std::make_unique<testkit::Process>(
            sandbox, rows[k].path, rows[k].args, testkit::FrozenFilesystem::outputTo(console(k))));
    for (size_t k = 0; k < std::size(rows); ++k) {
        SCOPED_TRACE(nameOf(rows[k]));
        const pid_t pid = programs[k]->pid();
        EXPECT_TRUE(testkit::waitUntil([&] { return aThreadWaitsInTheKernel(pid); }))
            << "the text never reached the console";
    }
    // Far longer than a daemon's end waits for a console that takes nothing.
    const testkit::Deadline held = testkit::in(2);
    for (size_t k = 0; k < std::size(rows); ++k) {
        SCOPED_TRACE(nameOf(rows[k]));
        EXPECT_FALSE(testkit::waitUntilEnded(programs[k]->pid(), held))
            << "the program ended without its text";
    }
    filesystem.thaw();
    for (size_t k = 0; k < std::size(rows); ++k) {
        SCOPED_TRACE(nameOf(rows[k]));
        EXPECT_EQ(programs[k]->waitForExit(testkit::in(60)), rows[k].code);
        EXPECT_EQ(testkit::readFile(console(k)), texts[k]);
    }
}
