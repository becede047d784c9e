// The options shared by the daemons that serve one serial device: which words they take and what
// each word sets; every other word is left to the daemon (which prints its usage for it).
#include "zel/valdrimo/daemons/DeviceOptions.h"

#include <gtest/gtest.h>

using zel::valdrimo::daemons::DeviceOptions;
using zel::valdrimo::daemons::takeDeviceOption;

TEST(DeviceOptions, TakesItsOwnWordsOnly) {
    const struct {
        const char* arg;
        bool taken;
        int verbosity;
        bool daemon;
        const char* device;
        const char* server;
    } rows[] = {
        {"-v", true, 1, false, "/dev/default", ""},
        {"-vv", true, 2, false, "/dev/default", ""},
        {"-daemon", true, 0, true, "/dev/default", ""},
        {"-device=/dev/ttyACM3", true, 0, false, "/dev/ttyACM3", ""},
        {"-device=", true, 0, false, "", ""}, // taken as given, empty
        {"-server=10.0.0.2:12080", true, 0, false, "/dev/default", "10.0.0.2:12080"},
        {"-server=a=b", true, 0, false, "/dev/default", "a=b"}, // only the first '=' splits
        // Words that are close but not the same stay with the daemon, nothing changed.
        {"-vvv", false, 0, false, "/dev/default", ""},
        {"-V", false, 0, false, "/dev/default", ""},
        {"v", false, 0, false, "/dev/default", ""},
        {"-daemon=1", false, 0, false, "/dev/default", ""},
        {"-device", false, 0, false, "/dev/default", ""},
        {"--server=1.2.3.4:1", false, 0, false, "/dev/default", ""},
        {"-NS", false, 0, false, "/dev/default", ""},
        {"", false, 0, false, "/dev/default", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arg);
        DeviceOptions options;
        options.device = QStringLiteral("/dev/default");
        EXPECT_EQ(takeDeviceOption(QString::fromUtf8(row.arg), options), row.taken);
        EXPECT_EQ(options.verbosity, row.verbosity);
        EXPECT_EQ(options.daemon, row.daemon);
        EXPECT_EQ(options.device, QString::fromUtf8(row.device));
        EXPECT_EQ(options.server, QString::fromUtf8(row.server));
    }
}

TEST(DeviceOptions, LaterWordsWin) {
    DeviceOptions options;
    for (const char* arg : {"-vv", "-device=/dev/a", "-v", "-device=/dev/b", "-server=x:1"}) {
        ASSERT_TRUE(takeDeviceOption(QString::fromUtf8(arg), options)) << arg;
    }
    EXPECT_EQ(options.verbosity, 1);
    EXPECT_EQ(options.device, QStringLiteral("/dev/b"));
    EXPECT_EQ(options.server, QStringLiteral("x:1"));
    EXPECT_FALSE(options.daemon);
}

// The shared words as each daemon spells them: drivecore's -vvv and values that must hold
// exactly one "=", and the server word of scanfeed and depthfeed.
TEST(DeviceOptions, SpellingsTable) {
    using zel::valdrimo::daemons::OptionSpelling;
    using zel::valdrimo::daemons::OptionWord;
    using zel::valdrimo::daemons::takeSharedOption;
    OptionSpelling strict;
    strict.mostVerbose = true;
    strict.strictDevice = true;
    strict.strictServer = true;
    OptionSpelling valdrimo;
    valdrimo.server = QLatin1String("-valdrimo=");
    valdrimo.strictDevice = true;

    const struct {
        const OptionSpelling* spelling;
        const char* arg;
        OptionWord word;
        int verbosity;
        const char* device;
        const char* server;
    } rows[] = {
        {&strict, "-vvv", OptionWord::Taken, 3, "/dev/default", ""},
        {&strict, "-device=/dev/ttyACM0", OptionWord::Taken, 0, "/dev/ttyACM0", ""},
        {&strict, "-device=", OptionWord::Taken, 0, "", ""},
        {&strict, "-device=a=b", OptionWord::Malformed, 0, "/dev/default", ""},
        {&strict, "-server==x", OptionWord::Malformed, 0, "/dev/default", ""},
        {&strict, "-server=h:1", OptionWord::Taken, 0, "/dev/default", "h:1"},
        {&strict, "-vvvv", OptionWord::Other, 0, "/dev/default", ""},
        {&valdrimo, "-valdrimo=h:1=2", OptionWord::Taken, 0, "/dev/default", "h:1=2"},
        {&valdrimo, "-server=h:1", OptionWord::Other, 0, "/dev/default", ""},
        {&valdrimo, "-device=a=b", OptionWord::Malformed, 0, "/dev/default", ""},
        {&valdrimo, "-vvv", OptionWord::Other, 0, "/dev/default", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arg);
        DeviceOptions options;
        options.device = QStringLiteral("/dev/default");
        EXPECT_EQ(takeSharedOption(QString::fromUtf8(row.arg), options, *row.spelling), row.word);
        EXPECT_EQ(options.verbosity, row.verbosity);
        EXPECT_EQ(options.device, QString::fromUtf8(row.device));
        EXPECT_EQ(options.server, QString::fromUtf8(row.server));
    }
}
