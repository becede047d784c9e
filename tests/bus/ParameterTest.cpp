// The two parameter files: the user's file overrides the system file, keys are "~/section/key",
// and the text is converted to the type of the default.

#include "BusFixture.h"

#include <gtest/gtest.h>

using namespace bustest;

namespace {

// One row of the table: the texts of the two files (nullptr means that file is never written), the
// key asked for, the default handed to getParameter, and the value that must come back.
struct Case {
    const char* system; // file text, or nullptr for a missing file
    // Same meaning as system, for the user.conf written next to it; nullptr leaves that path
    // pointing at no file.
    const char* user;
    const char* key;
    // The default's type decides what the file text is converted to, and a value that cannot be
    // converted yields this default itself.
    QVariant defaultValue;
    // Checked both by type and by value, so a row proves the conversion happened and not only that
    // the text matched.
    QVariant expected;
};

// Each row gets its own directory and client, so the two config files are rewritten per row and no
// row sees another row's parameters.
TEST(Parameters, UserFileOverridesSystemFileAndValuesTakeTheDefaultsType) {
    testkit::application("bustest");
    // The system text mixes "key value" and "key=value" lines and holds values that cannot convert
    // (maxcurrent abc, exceedtime 1.5 as an int), which the fallback rows below rely on.
    const char* sys = "[Network]\nserver 10.0.0.5:12080\ntimeout=500\n"
                      "[odometry]\nuse_internal_gyroscope true\nuse_microfinity_gyroscope=0\n"
                      "[internal_gyroscope]\ngyroScale 1.25\npublish false\n"
                      "[Motor1]\nmode free\nmaxcurrent abc\nexceedtime 1.5\n";
    // The user text has a key before any section header and an empty value for Motor1/mode, which
    // must still win over the system file's "free".
    const char* user = "device=/dev/ttyACM1\n[Network]\nserver=192.168.0.9:12080\n"
                       "[internal_gyroscope]\npublish=yes\n[Motor1]\nmode=\n";
    const Case cases[] = {
        // the user's file wins where it has the key, the system file fills in the rest
        {sys, user, "~/Network/server", QStringLiteral("127.0.0.1:12080"),
         QStringLiteral("192.168.0.9:12080")},
        {sys, nullptr, "~/Network/server", QStringLiteral("127.0.0.1:12080"),
         QStringLiteral("10.0.0.5:12080")},
        {nullptr, user, "~/Network/server", QStringLiteral("x"),
         QStringLiteral("192.168.0.9:12080")},
        {sys, user, "~/Network/timeout", 2000, 500},
        {nullptr, nullptr, "~/Network/timeout", 2000, 2000},
        {sys, user, "~/Network/lipc", true, true},
        // an empty value in the user's file is still the user's value
        {sys, user, "~/Motor1/mode", QStringLiteral("free"), QString()},
        // conversions to the default's type
        {sys, user, "~/odometry/use_internal_gyroscope", false, true},
        {sys, user, "~/odometry/use_microfinity_gyroscope", true, false},
        {sys, nullptr, "~/internal_gyroscope/publish", true, false},
        {sys, user, "~/internal_gyroscope/publish", false, true},
        {sys, user, "~/internal_gyroscope/gyroScale", 1.0, 1.25},
        {sys, user, "~/internal_gyroscope/gyroScale", QStringLiteral("1"), QStringLiteral("1.25")},
        {sys, user, "~/Motor1/maxcurrent", 1, 1},     // not a number: the default
        {sys, user, "~/Motor1/exceedtime", 400, 400}, // not an int: the default
        {sys, user, "~/Motor1/exceedtime", 400.0, 1.5},
        {sys, user, "~/Motor1/maxcurrent", QVariant(), QStringLiteral("abc")},
        // a key standing before any section header, and keys written without "~/"
        {sys, user, "~/device", QStringLiteral("/dev/ttyACM0"), QStringLiteral("/dev/ttyACM1")},
        {sys, user, "Network/timeout", 0, 500},
        // no such section or key
        {sys, user, "~/Network", 7, 7},
        {sys, user, "~/Nowhere/server", QStringLiteral("d"), QStringLiteral("d")},
    };
    // The counter only feeds the trace, so a failing row is reported by its position and key.
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row++) + ": " + c.key);
        testkit::TempDir dir;
        if (c.system)
            testkit::writeFile(dir.file("system.conf"), c.system);
        if (c.user)
            testkit::writeFile(dir.file("user.conf"), c.user);
        // readParameters gets both paths even when a file was not written; the rows with a missing
        // file depend on a nonexistent path being accepted.
        TestClient client;
        client.readParameters(QString::fromStdString(dir.file("system.conf")),
                              QString::fromStdString(dir.file("user.conf")));
        const QVariant got = client.getParameter(QString::fromLatin1(c.key), c.defaultValue);
        // QVariant's == can convert between types (int 500 equals double 500.0), so the type is
        // checked separately.
        EXPECT_EQ(got.userType(), c.expected.userType());
        EXPECT_EQ(got, c.expected) << got.toString().toStdString();
    }
}

// getLocalParameter takes the key without "~/", and a second readParameters call replaces the
// earlier values instead of merging with them.
TEST(Parameters, LocalParameterIsTheSameKeyWithoutPrefixAndRereadingReplaces) {
    testkit::application("bustest");
    testkit::TempDir dir;
    testkit::writeFile(dir.file("a.conf"), "[Network]\nserver 1.1.1.1:1\n");
    testkit::writeFile(dir.file("b.conf"), "[CruizCore]\npubrate 25\n");
    TestClient client;
    client.readParameters(QString::fromStdString(dir.file("a.conf")),
                          QString::fromStdString(dir.file("none.conf")));
    EXPECT_EQ(client.getLocalParameter(QStringLiteral("Network/server"), QString()).toString(),
              QStringLiteral("1.1.1.1:1"));
    // After this read only b.conf's values exist, so Network/server from a.conf falls back to
    // "dflt" below.
    client.readParameters(QString::fromStdString(dir.file("b.conf")),
                          QString::fromStdString(dir.file("none.conf")));
    EXPECT_EQ(
        client.getParameter(QStringLiteral("~/Network/server"), QStringLiteral("dflt")).toString(),
        QStringLiteral("dflt"));
    EXPECT_EQ(client.getParameter(QStringLiteral("~/CruizCore/pubrate"), 50).toInt(), 25);
}

// An empty address gives the default, a host without a usable port gets 12080, and a bracketed
// IPv6 host keeps its port.
TEST(Parameters, AddressTakesHostAndPort) {
    testkit::application("bustest");
    struct Case {
        const char* given;
        const char* address;
    };
    const Case cases[] = {{"", "127.0.0.1:12080"},
                          {"10.0.0.2:4000", "10.0.0.2:4000"},
                          {"robot", "robot:12080"},
                          {"10.0.0.2:notaport", "10.0.0.2:12080"},
                          {"[::1]:5000", "[::1]:5000"}};
    TestClient client;
    // A fresh client has the default address before setAddress is ever called.
    EXPECT_EQ(client.address(), QStringLiteral("127.0.0.1:12080"));
    for (const Case& c : cases) {
        // The same client is reused for every case, so each expectation also shows the previous
        // address is fully replaced.
        client.setAddress(QString::fromLatin1(c.given));
        EXPECT_EQ(client.address(), QString::fromLatin1(c.address)) << c.given;
    }
}

} // namespace
