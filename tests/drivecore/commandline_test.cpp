/*
 * Tests parseCommandLine and usageLines directly, without starting a process. Each parse reports
 * three things: the value returned, how many times usage was printed through the callback, and the
 * CommandLine it filled in.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace {

// The value parseCommandLine returned, the number of calls to the usage callback, and the options
// it filled in.
struct Parsed {
    int result;
    int usagePrints;
    CommandLine cl;
};

// The callback only counts its calls, so a test can tell a usage print apart from the value
// returned.
Parsed parse(const QStringList& args) {
    Parsed p{0, 0, {}};
    p.result = parseCommandLine(args, &p.cl, [&p] { ++p.usagePrints; });
    return p;
}

TEST(CommandLine, ExitCodesAndUsageTable) {
    const struct {
        QStringList args;
        // In the table, 0 goes with an unknown argument and 1 with a malformed value.
        int result; // -1: runs on
        int usagePrints;
    } cases[] = {
        {{}, -1, 0},
        {{"-v", "-vv"}, -1, 0},
        {{"-vx"}, 0, 1},
        {{"--v"}, 0, 1},
        {{"-device=a=b"}, 1, 1},
        {{"-server==x"}, 1, 1},
        {{"-drivesystem=omni=1"}, 1, 1},
        {{"-fpgapower"}, 1, 1},
        {{"-fpgapower", "2"}, 1, 1},
        {{"-fpgapower", "on"}, 1, 1},
        {{"-fpgapower", "1", "-reset"}, -1, 0},
        {{"-drivesystem=tank", "-v"}, -1, 1},    // bad chassis: usage, then parsing goes on
        {{"-v", "-bogus", "-device=a=b"}, 0, 1}, // the first unknown argument ends it
        {{"-daemon", "-device=", "-server="}, -1, 0},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.result) << qPrintable(c.args.join(' '));
        EXPECT_EQ(p.usagePrints, c.usagePrints) << qPrintable(c.args.join(' '));
    }
}

TEST(CommandLine, OptionEffects) {
    Parsed p = parse({"-vvv", "-v", "-vv"});
    EXPECT_EQ(p.cl.verbosity, 2); // the last one wins

    p = parse({"-device=/dev/ttyX", "-server=10.0.0.1:1234", "-daemon"});
    EXPECT_EQ(p.cl.device, "/dev/ttyX");
    EXPECT_EQ(p.cl.server, "10.0.0.1:1234");
    EXPECT_TRUE(p.cl.daemon);

    p = parse({"-device=/dev/a", "-device="}); // empty value: search the board
    EXPECT_TRUE(p.cl.device.isEmpty());

    p = parse({"-fpgapower", "1", "-reset"});
    EXPECT_TRUE(p.cl.fpgaPower);
    EXPECT_TRUE(p.cl.fpgaPowerValue);
    EXPECT_TRUE(p.cl.reset);
    EXPECT_FALSE(p.cl.bootloader);

    p = parse({"-fpgapower", "0"});
    EXPECT_TRUE(p.cl.fpgaPower);
    EXPECT_FALSE(p.cl.fpgaPowerValue);
    EXPECT_FALSE(p.cl.reset);

    p = parse({"-enterBootloader"});
    EXPECT_TRUE(p.cl.reset);
    EXPECT_TRUE(p.cl.bootloader);

    p = parse({"-resetNow"}); // a prefix match
    EXPECT_TRUE(p.cl.reset);

    p = parse({"-drivesystem=mecanum"});
    EXPECT_EQ(p.cl.driveSystem, 1);
    p = parse({"-drivesystem=mecanum", "-drivesystem=omni"});
    EXPECT_EQ(p.cl.driveSystem, 0);
    // Chassis names are compared case by case: "Omni" is refused with one usage print, and the
    // earlier mecanum choice is kept.
    p = parse({"-drivesystem=mecanum", "-drivesystem=Omni"});
    EXPECT_EQ(p.cl.driveSystem, 1); // the earlier choice stays
    EXPECT_EQ(p.usagePrints, 1);
}

// The process test for an unknown option matches the first usage line, which names the version.
TEST(CommandLine, UsageTextNamesTheVersion) {
    const QStringList lines = usageLines();
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines.first(), "drivecore version 20190527");
    EXPECT_EQ(lines.last(), "-drivesystem=t   : with t=omni or t=mecanum (default is omni)");
}

} // namespace
