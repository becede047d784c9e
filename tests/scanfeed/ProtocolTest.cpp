// The scanner protocol's decoder: character encoding, check sums, replies over several lines and
// chunks, and every way a reply can be refused.

#include "zel/scip/Protocol.h"

#include "chunkfeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zel::scip;

namespace {

// Feeds the stream in chunks of the given size (0: whole); collects the replies, and the error
// when the reader failed.
std::vector<Reply> readAll(const std::string& stream, int chunk, std::string* error) {
    Reader reader;
    const std::vector<Reply> replies =
        testkit::feedInChunks<Reply>(reader, stream, chunk, [](Reader& r, Reply& reply) {
            return r.next(reply) == Reader::Result::Reply;
        });
    *error = reader.errorString();
    return replies;
}

// A line with its sum and LF.
std::string line(const std::string& text) {
    return text + checksum(text) + '\n';
}

} // namespace

TEST(ScipEncoding, CharactersAndSums) {
    struct Case {
        const char* text;
        long value;
    } cases[] = {{"0", 0},        {"o", 63},          {"CB", 1234}, {"1Dh", 5432},
                 {"ooo", 262143}, {"oooo", 16777215}, {"0000", 0},  {"1000", 1L << 18}};
    for (const Case& c : cases) {
        const int chars = static_cast<int>(std::string(c.text).size());
        long v = -1;
        EXPECT_TRUE(decodeValue(c.text, chars, v)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(encodeValue(c.value, chars), c.text);
    }
    long v = 7;
    EXPECT_FALSE(decodeValue("0/", 2, v)); // below 0x30
    EXPECT_FALSE(decodeValue("p0", 2, v)); // above 0x6F
    EXPECT_EQ(v, 7);

    EXPECT_EQ(checksum("99"), 'b'); // the status of every scan of a measurement
    EXPECT_EQ(checksum("00"), 'P');
    EXPECT_EQ(checksum(""), '0');
}

TEST(ScipEncoding, StampIntervalsWrapAt24Bits) {
    EXPECT_EQ(stampInterval(150, 50), 100);
    EXPECT_EQ(stampInterval(50, 50), 0);
    EXPECT_EQ(stampInterval(5, StampModulus - 95), 100); // across the wrap: never negative
    EXPECT_EQ(stampInterval(1234, 0), 1234);             // the first scan against no earlier one
}

TEST(ScipEncoding, Requests) {
    EXPECT_EQ(request("PP"), "PP\n");
    EXPECT_EQ(measurementRequest('D', 44, 725, 1, 0, 0), "MD0044072501000\n");
    EXPECT_EQ(measurementRequest('E', 0, 10000, 100, 12, 7), "ME0000999999907\n"); // fields cut
}

TEST(ScipReader, RepliesOverLinesAndChunks) {
    // PP with a sum over the text before ';' and one that covers it; the start of a measurement;
    // then one scan whose third value is split across two lines.
    std::string stream =
        "PP\n" + line("00") + "DMIN:20;" + checksum("DMIN:20") + "\n" + line("DMAX:5600;") + "\n";
    stream += "MD0044004601000\n" + line("00") + "\n";
    std::string data = std::string(63, '0') + "1Dh"; // 21 zeros, then 5432 split 1 | Dh
    stream += "MD0044004601000;tag\n" + line("99") + line(encodeValue(StampModulus - 1, 4)) +
              line(data.substr(0, 64)) + line(data.substr(64)) + "\n";

    for (int chunk : testkit::FeedChunks) {
        SCOPED_TRACE(chunk);
        std::string error;
        const std::vector<Reply> replies = readAll(stream, chunk, &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(replies[0].echo, "PP");
        EXPECT_EQ(replies[0].status, "00");
        EXPECT_EQ(replies[0].lines, (std::vector<std::string>{"DMIN:20", "DMAX:5600"}));
        EXPECT_TRUE(replies[1].lines.empty());
        EXPECT_EQ(replies[2].echo, "MD0044004601000;tag");
        EXPECT_EQ(replies[2].status, "99");

        Scan scan;
        ASSERT_EQ(decodeScan(replies[2], 3, false, scan), "");
        EXPECT_EQ(scan.timestamp, StampModulus - 1);
        ASSERT_EQ(scan.distances.size(), 22u);
        EXPECT_EQ(scan.distances[0], 0);
        EXPECT_EQ(scan.distances[21], 5432);
        EXPECT_TRUE(scan.intensities.empty());
    }
}

TEST(ScipReader, RefusesDamagedRepliesAndStaysInError) {
    const std::string ok = "QT\n" + line("00") + "\n";
    std::string badStatusSum = "QT\n00Q\n\n";
    std::string badDataSum = "MD0044004401000\n" + line("99") + "0000X\n\n";
    // A ';' before the sum is the parameter replies' leniency only: a scan line gets none.
    std::string scanWithSemicolon =
        "MD0044004401000\n" + line("99") + "000;" + checksum("000") + "\n\n";
    std::string paramBadSum = "PP\n" + line("00") + "DMIN:20;X\n\n";
    struct Case {
        const char* name;
        std::string stream;
        const char* reason; // part of the error text
    } cases[] = {
        {"status sum", badStatusSum, "check sum error in the status"},
        {"data sum", badDataSum, "check sum error in line 1"},
        {"scan line with ';'", scanWithSemicolon, "check sum error"},
        {"parameter sum", paramBadSum, "check sum error"},
        {"no status", "QT\n\n", "bad status line"},
        {"long status", "QT\n00PP\n\n", "bad status line"},
        {"empty first line", "\n" + ok, "empty line where a reply should begin"},
        {"control byte in echo", "Q\x01T\n" + line("00") + "\n", "bad byte in the echo"},
        {"one-byte data line", "QT\n" + line("00") + "0\n\n", "data line without data"},
        {"endless line", std::string(200, '0'), "line longer than"},
        {"long data line", "QT\n" + line("00") + line(std::string(100, '0')) + "\n",
         "line longer than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int chunk : testkit::FeedChunks) {
            std::string error;
            readAll(c.stream, chunk, &error);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }

    // Too many lines in one reply.
    std::string many = "MD0044004401000\n" + line("99");
    for (std::size_t i = 0; i <= MaxLinesPerReply; ++i) {
        many += line("00");
    }
    std::string error;
    readAll(many, 0, &error);
    EXPECT_NE(error.find("more than"), std::string::npos) << error;

    // Once in error, good bytes change nothing.
    Reader reader;
    reader.append(badStatusSum.data(), badStatusSum.size());
    Reply reply;
    EXPECT_EQ(reader.next(reply), Reader::Result::Error);
    reader.append(ok.data(), ok.size());
    EXPECT_EQ(reader.next(reply), Reader::Result::Error);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(ScipDecode, Scans) {
    // Distance and intensity pairs; an intensity beyond 16 bits is cut to 65535.
    Reply reply{"ME0044004501000",
                "99",
                {encodeValue(77, 4), encodeValue(1234, 3) + encodeValue(10, 3) +
                                         encodeValue(20, 3) + encodeValue(70000, 3)}};
    Scan scan;
    ASSERT_EQ(decodeScan(reply, 3, true, scan), "");
    EXPECT_EQ(scan.timestamp, 77);
    EXPECT_EQ(scan.distances, (std::vector<long>{1234, 20}));
    EXPECT_EQ(scan.intensities, (std::vector<unsigned short>{10, 65535}));

    // Two-character distances; a scan of no values at all.
    reply = Reply{"MS0044004501000", "99", {"0000", "CBCB"}};
    ASSERT_EQ(decodeScan(reply, 2, false, scan), "");
    EXPECT_EQ(scan.distances, (std::vector<long>{1234, 1234}));
    reply.lines = {"0000"};
    ASSERT_EQ(decodeScan(reply, 3, false, scan), "");
    EXPECT_TRUE(scan.distances.empty());

    struct Case {
        std::vector<std::string> lines;
        const char* reason;
    } cases[] = {
        {{}, "no time stamp"},
        {{"000"}, "bad time stamp"},
        {{"000p"}, "bad time stamp"},
        {{"0000", "00000"}, "no whole number of values"},
        {{"0000", "00p"}, "bad character in value 0"},
    };
    for (const Case& c : cases) {
        reply.lines = c.lines;
        const std::string error = decodeScan(reply, 3, false, scan);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(ScipDecode, DeviceParameters) {
    Parameters p;
    p.model = "M";
    p.minDistance = 20;
    p.maxDistance = 5600;
    p.resolution = 1024;
    p.firstStep = 44;
    p.lastStep = 725;
    p.frontStep = 384;
    p.rpm = 600;
    Reply reply{"PP", "00", parameterLines(p)};
    Parameters out;
    ASSERT_EQ(decodeParameters(reply, out), "");
    EXPECT_EQ(out.model, "M");
    EXPECT_EQ(out.maxDistance, 5600);
    EXPECT_EQ(out.frontStep, 384);
    EXPECT_EQ(out.rpm, 600);

    struct Case {
        const char* replace; // the line starting with these 5 characters becomes this
        const char* reason;
    } cases[] = {{"ARES:0", "out of range"},   {"ARES:x1", "bad ARES"},
                 {"AMIN:800", "out of range"}, {"SCAN:", "bad SCAN"},
                 {"DMAX:-5", "out of range"},  {"AFRT", "parameter line without a key"}};
    for (const Case& c : cases) {
        Reply bad = reply;
        for (std::string& l : bad.lines) {
            if (l.compare(0, 4, c.replace, 4) == 0) {
                l = c.replace;
            }
        }
        const std::string error = decodeParameters(bad, out);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.replace << ": " << error;
    }
    Reply missing = reply;
    missing.lines.erase(missing.lines.begin() + 3); // ARES
    EXPECT_EQ(decodeParameters(missing, out), "no ARES among the device parameters");
}

TEST(ScipDecode, EndOfTheStopReplyInAStreamThatBeganAnywhere) {
    const std::string stop = "QT\n" + line("00") + "\n";
    // The tail of a scan (a data line that reads "QT" is no echo: not at a line start here).
    const std::string tail = "0QT\n" + line("0000") + "\n";
    EXPECT_EQ(endOfReply(tail + stop + "rest", "QT"), tail.size() + stop.size());
    EXPECT_EQ(endOfReply(stop, "QT"), stop.size());
    EXPECT_EQ(endOfReply(tail + "QT\n00P\n", "QT"), std::string::npos); // not complete yet
    EXPECT_EQ(endOfReply(tail, "QT"), std::string::npos);
}
