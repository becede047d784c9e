// Command line, topic listing and the text helpers of busprobe.
#include "CommandLine.h"
#include "Text.h"

#include <gtest/gtest.h>

using namespace busprobe;

namespace {

// Splits on single spaces and drops empty parts, so "" gives an empty list and doubled spaces give
// no empty words.
QStringList split(const char* line) {
    return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

// fill replaces every placeholder in one pass over the pattern: the value "%2" put in for %1 is
// not read again, so "a=%1 b=%2" with {"%2","x"} gives "a=%2 b=x". A lone "%" followed by no digit
// stays as it is.
TEST(Fill, ReplacesInOnePassSoValuesStayAsTheyAre) {
    EXPECT_EQ(fill("a=%1 b=%2", {"%2", "x"}), "a=%2 b=x");
    EXPECT_EQ(fill("%1%1", {"%1"}), "%1%1");
    EXPECT_EQ(fill("50% of %1", {"z"}), "50% of z");
    // Placeholders beyond the values stay; two digits only when that many values exist.
    EXPECT_EQ(fill("%1 %2", {"a"}), "a %2");
    // With one value only "%1" is read and the "0" stays text, giving "a0". With ten values, "%10"
    // names the tenth, so the next lines expect "110|11".
    EXPECT_EQ(fill("%10", {"a"}), "a0");
    // Ten values 11, 22, …, 110, so the tenth differs from the first followed by a zero.
    QStringList ten;
    for (int i = 1; i <= 10; ++i)
        ten << QString::number(i * 11);
    EXPECT_EQ(fill("%10|%1", ten), "110|11");
}

// Each expected string matches the %g conversion with six significant digits. For example,
// 1234.5678 rounds to 1234.57, 1e6 and 0.00001 switch to exponent form, and double(0.1f), which is
// 0.1000000015, rounds back to 0.1.
TEST(Text, RealValuesHaveSixSignificantDigits) {
    EXPECT_EQ(real(0.5), "0.5");
    EXPECT_EQ(real(1234.5678), "1234.57");
    EXPECT_EQ(real(1e6), "1e+06");
    EXPECT_EQ(real(0.0001), "0.0001");
    EXPECT_EQ(real(0.00001), "1e-05");
    EXPECT_EQ(real(double(0.1f)), "0.1");
    EXPECT_EQ(real(-10), "-10");
}

TEST(Text, BytesEndAtTheFirstZeroByte) {
    EXPECT_EQ(bytesText(QByteArray("ab\0cd", 5)), "ab");
    EXPECT_EQ(bytesText(QByteArray("\xc3\xa4x")), QString::fromUtf8("\xc3\xa4x"));
    EXPECT_EQ(bytesText(QByteArray()), "");
}

// For each word, i/iOut hold what intWord should return and flag, and u/uOut the same for
// uintWord. A non-number such as "abc", "1.5" or "" gives 0 with the flag left false, while
// overflow gives 0 with the flag true. "2147483648" overflows int but fits unsigned, and "-7"
// counts as out of range for unsigned.
TEST(Text, IntegerWordsTellNonNumbersFromOverflow) {
    struct Case {
        const char* word;
        int i;
        bool iOut;
        unsigned u;
        bool uOut;
    } cases[] = {
        {"42", 42, false, 42, false},
        {"-7", -7, false, 0, true},
        {"abc", 0, false, 0, false},
        {"1.5", 0, false, 0, false},
        {"", 0, false, 0, false},
        {"2147483647", 2147483647, false, 2147483647u, false},
        {"2147483648", 0, true, 2147483648u, false},
        {"4294967296", 0, true, 0, true},
        {"-2147483649", 0, true, 0, true},
        {"-0", 0, false, 0, false},
        {"99999999999999999999999", 0, true, 0, true},
    };
    for (const Case& c : cases) {
        // Both flags start false, so a case that expects false fails if the function sets the
        // flag.
        bool iOut = false, uOut = false;
        EXPECT_EQ(intWord(c.word, &iOut), c.i) << c.word;
        EXPECT_EQ(iOut, c.iOut) << c.word;
        EXPECT_EQ(uintWord(c.word, &uOut), c.u) << c.word;
        EXPECT_EQ(uOut, c.uOut) << c.word;
    }
}

// Options are taken out wherever they stand, so both orders leave the same command words.
TEST(CommandLine, OptionsStandAnywhereAndTheLastWins) {
    const Options a = scanOptions(split("echo odometry 5 -v"));
    const Options b = scanOptions(split("-v echo odometry 5"));
    EXPECT_EQ(a.verbosity, 1);
    EXPECT_EQ(a.words, b.words);
    EXPECT_EQ(a.words, split("echo odometry 5"));

    // "-vvv" comes first and "-vv" later, so verbosity ends at 2.
    const Options o = scanOptions(
        split("-vvv pub -server=10.0.0.1:99 x -timeout=1500 -vv -disableLIPC -jsnewline y -V --v"));
    EXPECT_EQ(o.verbosity, 2);
    EXPECT_EQ(o.server, "10.0.0.1:99");
    EXPECT_EQ(o.timeoutMs, 1500);
    EXPECT_TRUE(o.disableLocalIpc);
    EXPECT_TRUE(o.jsnewline);
    // Unrecognised dash words and case variants are command words.
    EXPECT_EQ(o.words, split("pub x y -V --v"));

    // An empty server value stays empty and a non-numeric timeout gives 0. The whole word
    // "-server=a-server=b" is one option whose value comes out as "ab".
    EXPECT_EQ(scanOptions(split("-server= list")).server, "");
    EXPECT_EQ(scanOptions(split("-timeout=abc")).timeoutMs, 0);
    EXPECT_EQ(scanOptions(split("-server=a-server=b")).server, "ab");
}

// The first word picks the mode and is case-sensitive. echo needs a topic, and pub needs a topic
// and a rate word. A leading unknown dash word stays the first word, so it falls to Usage.
TEST(CommandLine, DispatchChoosesTheRunMode) {
    struct Case {
        const char* words;
        Mode mode;
    } cases[] = {
        {"", Mode::Usage},
        {"help", Mode::Help},
        {"help me now", Mode::Help},
        {"list", Mode::List},
        {"list motor extra", Mode::List},
        {"echo", Mode::Usage},
        {"echo gyroscope", Mode::Echo},
        {"pub gyroscope", Mode::Usage},
        {"pub gyroscope once", Mode::Pub},
        {"-x list", Mode::Usage},
        {"Help", Mode::Usage},
        {"frobnicate", Mode::Usage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dispatch(split(c.words)).mode, c.mode) << c.words;

    // Words after the count are ignored, and the count word is kept as text ("abc") without being
    // checked here. pubWords holds every word after "pub". Two words after "list" leave the
    // pattern empty, as for a bare "list".
    const busprobe::Run echo = dispatch(split("echo gyroscope abc more"));
    EXPECT_EQ(echo.topic, "gyroscope");
    EXPECT_EQ(echo.countWord, "abc");
    EXPECT_EQ(dispatch(split("pub a 1 x y")).pubWords, split("a 1 x y"));
    EXPECT_EQ(dispatch(split("list motor")).pattern, "motor");
    EXPECT_EQ(dispatch(split("list motor extra")).pattern, "");
}

TEST(CommandLine, UsageTextIsSevenLinesWithLiteralBackslashes) {
    const QStringList lines = usageText().split('\n');
    // Splitting on '\n' gives eight parts because the last line break leaves an empty final part.
    ASSERT_EQ(lines.size(), 8); // seven lines, each ended by a line break
    EXPECT_EQ(lines[0], "busprobe version 2.0.9 Build 20190527");
    EXPECT_EQ(lines[1],
              "busprobe [-v|-vv|-vvv] [-server=address][-disableLIPC] [-timeout = ms][OPTIONS]");
    EXPECT_EQ(lines[3], "echo topic [count]   : print messages to screen count times");
    // The C++ literal "\\\\r" is two backslash characters followed by r in the text.
    EXPECT_EQ(lines[6], QString::fromLatin1("-jsnewline           : replace \\\\r\\\\n in json "
                                            "messages with \\n"));
    EXPECT_EQ(lines[7], "");
}

// A name is listed only if "<name>_info" also exists. "set_log_level_info" has no base topic and
// "set_motor0_mode" has no companion, so neither appears. The "zel_valdrimo_rpc_" prefix is cut,
// giving "odometry".
TEST(CommandLine, ListingShowsTopicsWithACompanionOnly) {
    const QStringList all = {"zel_valdrimo_rpc_odometry",
                             "zel_valdrimo_rpc_odometry_info",
                             "motor_readings",
                             "motor_readings_info",
                             "motor0_setpoint",
                             "motor0_setpoint_info",
                             "set_motor0_mode",
                             "gyroscope",
                             "set_log_level_info",
                             "Motor_x",
                             "Motor_x_info"};
    // Sorted with uppercase first, so "Motor_x" leads, and "motor0" precedes "motor_" because '0'
    // sorts before '_'.
    EXPECT_EQ(listTopics(all, ""),
              QStringList({"Motor_x", "motor0_setpoint", "motor_readings", "odometry"}));
    // The pattern is case-sensitive and matches anywhere in the name, so "Motor_x" is left out.
    EXPECT_EQ(listTopics(all, "motor"), QStringList({"motor0_setpoint", "motor_readings"}));
    EXPECT_EQ(listTopics(all, "odo.*"), QStringList({"odometry"}));
    // An invalid expression such as "[unclosed" lists nothing rather than everything.
    EXPECT_EQ(listTopics(all, "[unclosed"), QStringList());
    EXPECT_EQ(listTopics(all, "%1"), QStringList());
}
