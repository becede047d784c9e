// The simulated scanner's behaviour, read back through the protocol's own reader: the replies the
// driver relies on, the measurement's pace and time stamps, and the faults it injects.

#include "sim/scanner/ScannerDevice.h"
#include "zel/scip/Protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zel::scip;
using simscanner::Clock;
using simscanner::ScannerDevice;
using std::chrono::milliseconds;

namespace {

struct Rig {
    ScannerDevice device;
    Clock::time_point now = Clock::now();
    Reader reader;

    std::vector<Reply> send(const std::string& requests) {
        return take(device.receive(requests.data(), requests.size(), now));
    }
    // Advances the clock and takes the scans that fell due.
    std::vector<Reply> advance(milliseconds by) {
        now += by;
        std::string bytes;
        for (const std::string& block : device.due(now)) {
            bytes += block;
        }
        return take(bytes);
    }
    std::vector<Reply> take(const std::string& bytes) {
        reader.append(bytes.data(), bytes.size());
        std::vector<Reply> replies;
        Reply reply;
        while (reader.next(reply) == Reader::Result::Reply) {
            replies.push_back(reply);
        }
        return replies;
    }
};

} // namespace

TEST(ScannerDevice, AnswersTheDriversRequests) {
    Rig rig;
    // One write may hold several requests, with any of the three line ends; a ';' string is
    // echoed.
    const auto replies = rig.send("SCIP2.0\rQT\r\nPP;abc\nXX\n");
    ASSERT_EQ(replies.size(), 4u) << rig.reader.errorString();
    EXPECT_EQ(replies[0].status, "0E"); // already speaking this protocol
    EXPECT_EQ(replies[1].status, "00");
    EXPECT_EQ(replies[2].echo, "PP;abc");
    Parameters p;
    ASSERT_EQ(decodeParameters(replies[2], p), "");
    EXPECT_EQ(p.resolution, 1024);
    EXPECT_EQ(p.frontStep, 384);
    EXPECT_EQ(p.rpm, 600);
    EXPECT_NE(replies[3].status, "00");

    // Requests the scanner refuses, each with its own status.
    for (const char* request : {"MD0044080001000", "MD0300020001000", "MD00x4072501000", "MD12"}) {
        const auto refused = rig.send(std::string(request) + "\n");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(refused[0].status, "00") << request;
    }
    EXPECT_FALSE(rig.device.measuring());
}

TEST(ScannerDevice, MeasuresAtItsRateWithStampsThatWrap) {
    Rig rig;
    rig.device.setStampStart(StampModulus - 150, rig.now);
    rig.device.setDistanceBase(1000);
    ASSERT_EQ(rig.send("MD0044072502000\n").size(), 1u);
    EXPECT_TRUE(rig.advance(milliseconds(99)).empty());

    std::vector<long> stamps;
    for (int i = 0; i < 3; ++i) {
        const auto scans = rig.advance(milliseconds(i == 0 ? 1 : 100));
        ASSERT_EQ(scans.size(), 1u) << rig.reader.errorString();
        EXPECT_EQ(scans[0].echo, "MD0044072502000");
        EXPECT_EQ(scans[0].status, "99");
        Scan scan;
        ASSERT_EQ(decodeScan(scans[0], 3, false, scan), "");
        // Steps 44 to 725 two at a time: 341 values of base + step.
        ASSERT_EQ(scan.distances.size(), 341u);
        EXPECT_EQ(scan.distances.front(), 1044);
        EXPECT_EQ(scan.distances.back(), 1724);
        stamps.push_back(scan.timestamp);
    }
    EXPECT_EQ(stamps, (std::vector<long>{StampModulus - 50, 50, 150}));

    // Stop: no further scans.
    ASSERT_EQ(rig.send("QT\n").size(), 1u);
    EXPECT_TRUE(rig.advance(milliseconds(500)).empty());
}

TEST(ScannerDevice, CountsScansDownAndReadsIntensities) {
    Rig rig;
    ASSERT_EQ(rig.send("ME0100010201102\n").size(), 1u); // one scan in two: every 200 ms
    auto scans = rig.advance(milliseconds(100));
    EXPECT_TRUE(scans.empty());
    scans = rig.advance(milliseconds(300));
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].echo, "ME0100010201101");
    EXPECT_EQ(scans[1].echo, "ME0100010201100");
    Scan scan;
    ASSERT_EQ(decodeScan(scans[1], 3, true, scan), "");
    EXPECT_EQ(scan.distances, (std::vector<long>{1100, 1101, 1102}));
    EXPECT_EQ(scan.intensities, (std::vector<unsigned short>{1100, 1101, 1102}));
    EXPECT_FALSE(rig.device.measuring());
}

TEST(ScannerDevice, Faults) {
    // Scans of no value and of one.
    {
        Rig rig;
        rig.send("MD0044072501000\n");
        rig.device.shortScans(1, 0);
        auto scans = rig.advance(milliseconds(100));
        rig.device.shortScans(1, 1);
        auto more = rig.advance(milliseconds(100));
        scans.insert(scans.end(), more.begin(), more.end());
        ASSERT_EQ(scans.size(), 2u);
        Scan scan;
        ASSERT_EQ(decodeScan(scans[0], 3, false, scan), "");
        EXPECT_TRUE(scan.distances.empty());
        ASSERT_EQ(decodeScan(scans[1], 3, false, scan), "");
        EXPECT_EQ(scan.distances, (std::vector<long>{1044}));
    }
    // A line cut short, and a wrong sum: the reader refuses the scan.
    {
        Rig rig;
        rig.send("MD0044072501000\n");
        rig.device.cutLines(1);
        EXPECT_TRUE(rig.advance(milliseconds(100)).empty());
        EXPECT_NE(rig.reader.errorString().find("check sum error"), std::string::npos)
            << rig.reader.errorString();
    }
    {
        Rig rig;
        rig.send("MD0044072501000\n");
        const auto blocks = rig.device.due(rig.now + milliseconds(100));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_TRUE(rig.take(ScannerDevice::spoilSum(blocks[0])).empty());
        EXPECT_TRUE(rig.reader.hasError());
    }
}
