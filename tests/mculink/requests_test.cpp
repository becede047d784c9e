// The request table against the simulated board: what a typed text in a row becomes on the
// wire, the motor-speed repeat timers, and a closed link that sends nothing.
#include "Bench.h"
#include "Bytes.h"

#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// "Start hotswap" (tag 99, no payload): queued after each case, so that every case sends a
// frame, also the one whose text is refused.
constexpr int MarkerRow = 50;
const char* const Marker = "63 00";

QTimer* repeatTimer(const Bench& bench, int motor) {
    const QList<QTimer*> timers = bench.requests()->findChildren<QTimer*>();
    return motor < timers.size() ? timers.at(motor) : nullptr;
}

} // namespace

TEST(MculinkRequests, TypedTextBecomesTheFrameTheBoardReceives) {
    struct Case {
        int row;
        const char* text;
        const char* tags; // before the marker
    } cases[] = {
        {0, "1500", "09 03 00 DC 05"},
        {1, " -7 ", "09 03 01 F9 FF"},
        // Beyond the 16-bit set-point: clamped, never wrapped into the other direction.
        {2, "40000", "09 03 02 FF 7F"},
        {3, "-40000", "09 03 03 00 80"},
        {0, "99999999999999999999999", "09 03 00 FF 7F"},
        {1, "fast", "09 03 01 00 00"},
        {4, "-5", "0C 05 00 FB FF FF FF"},
        {7, "3000000000", "0C 05 03 FF FF FF 7F"},
        // kp ki kd: every single blank splits, an empty part reads 0, missing parts are 0.
        {8, "1.5", "0F 0D 00 00 00 C0 3F 00 00 00 00 00 00 00 00"},
        {9, "1  2 3", "0F 0D 01 00 00 80 3F 00 00 00 00 00 00 00 40"},
        // Output and relay masks keep their low 8 bits: 257 switches output 0 alone.
        {12, "257", "12 01 01"},
        {12, "256", "12 01 00"},
        {13, "-3", "13 01 FD"},
        {13, "5", "13 01 05"},
        // Byte-sized values are clamped to their field, never wrapped.
        {18, "300", "2E 02 01 FF"},
        {23, "128", "2E 02 06 80"},
        {32, "256", "3A 02 00 FF"},
        {35, "2", "3A 02 03 02"},
        {44, "300", "4C 01 FF"},
        {49, "2", "65 01 02"},
        {14, "1 2", "14 0C 00 00 80 3F 00 00 00 40 00 00 00 00"},
        {15, "1.5", "15 04 00 00 C0 3F"},
        {16, "2", "28 01 01"},
        {17, "0", "2D 01 00"},
        {24, "1", "2F 02 00 01"},
        {28, "1", "30 01 01"},
        {29, "0", "31 01 00"},
        {31, "1", "39 01 01"},
        {36, "1", "3B 01 01"},
        {37, "ignored", "3C 00"},
        {38, "-100 250.5", "42 09 00 00 00 C8 C2 00 80 7A 43"},
        {43, "1", "49 01 01"},
        {46, "21.5 22", "56 08 00 00 AC 41 00 00 B0 41"},
        {47, "0.25", "5F 05 00 00 00 80 3E"},
        {48, "2", "5F 05 01 00 00 00 40"},
        // address netmask, first octet in the high byte; missing octets and mask are 0.
        {30, "10.0.0.1", "38 08 01 00 00 0A 00 00 00 00"},
        {30, "10.0.0.1 255.255.255.0", "38 08 01 00 00 0A 00 FF FF FF"},
        {30, "10.0", "38 08 00 00 00 0A 00 00 00 00"},
        // An octet above 255 is refused: nothing is queued.
        {30, "10.0.0.256", ""},
        {30, "10.0.0.1 255.255.256.0", ""},
        {30, "10.0.0.99999999999999999999", ""},
        // CAN: hexadecimal identifier clamped to 7FF, length code from the parts, data bytes
        // the low 8 bits of their part.
        {42, "7ff", "48 0B FF 07 01 00 00 00 00 00 00 00 00"},
        {42, "800 1 2", "48 0B FF 07 02 01 02 00 00 00 00 00 00"},
        {42, "12 1ff 101", "48 0B 12 00 02 FF 01 00 00 00 00 00 00"},
        {42, "zz 1", "48 0B 00 00 01 01 00 00 00 00 00 00 00"},
        {42, "1 2 3 4 5 6 7 8 9 a", "48 0B 01 00 08 02 03 04 05 06 07 08 09"},
        // Charger n is the board's charger n - 1, limited to the three there are.
        {45, "0", "54 01 00"},
        {45, "", "54 01 00"},
        {45, "2", "54 01 01"},
        {45, "7", "54 01 02"},
        {45, "-2147483648", "54 01 00"},
    };

    Bench bench;
    ASSERT_TRUE(bench.open());
    // The version handshake of the opening.
    ASSERT_TRUE(spinUntil([&] { return bench.board.frames().size() >= 1; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " \"" << c.text << "\"");
        const int before = bench.board.frames().size();
        bench.set(c.row, QString::fromLatin1(c.text));
        bench.requests()->item(MarkerRow, ActorView::ValueColumn)->setText(QString());
        clickCell(bench.requests(), MarkerRow, ActorView::ApplyColumn);
        bench.click(bench.transmitButton());
        ASSERT_TRUE(spinUntil([&] { return bench.board.frames().size() > before; }));
        EXPECT_EQ(hexOf(bench.frames().at(before)), hexOf(hex(c.tags) + hex(Marker)));
    }
    // The refusal is said in the message log.
    EXPECT_TRUE(bench.logged("IP address refused: an octet is above 255"));
    // "Set" only queues: what is queued goes out with the next transmit, in queue order.
    const int before = bench.board.frames().size();
    bench.set(0, "10");
    bench.set(12, "1");
    bench.click(bench.transmitButton());
    ASSERT_TRUE(spinUntil([&] { return bench.board.frames().size() > before; }));
    EXPECT_EQ(hexOf(bench.frames().at(before)), hexOf(hex("09 03 00 0A 00 12 01 01")));
}

TEST(MculinkRequests, RepeatTimerSendsTheCurrentSpeedUntilStopped) {
    Bench bench;
    ASSERT_TRUE(bench.open());
    ActorView* table = bench.requests();
    QTimer* timer = repeatTimer(bench, 2);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive());
    // Only the "Repeat interval" cells of the four speed rows have items.
    EXPECT_EQ(table->item(4, ActorView::RepeatColumn), nullptr);
    EXPECT_EQ(table->item(2, ActorView::RepeatColumn)->text(), "0");

    table->item(2, ActorView::ValueColumn)->setText("-40000");
    table->item(2, ActorView::RepeatColumn)->setText("20");
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 20);
    const QByteArray clamped = hex("09 03 02 00 80");
    const int start = bench.board.frames().size();
    ASSERT_TRUE(spinUntil([&] { return bench.frames().count(clamped) >= 3; }));

    // The value is read anew at each tick; whatever else is queued goes along.
    table->item(2, ActorView::ValueColumn)->setText("250");
    bench.set(12, "3");
    const QByteArray withOutputs = hex("12 01 03 09 03 02 FA 00");
    const QByteArray changed = hex("09 03 02 FA 00");
    ASSERT_TRUE(spinUntil([&] { return bench.frames().contains(withOutputs); }));
    ASSERT_TRUE(spinUntil([&] { return bench.frames().count(changed) >= 2; }));
    for (const QByteArray& body : bench.frames().mid(start)) {
        if (body != hex("01 00")) {
            EXPECT_TRUE(body == clamped || body == changed || body == withOutputs) << hexOf(body);
        }
    }

    // Below 1 or not a number stops it; the other motors' timers are independent.
    table->item(0, ActorView::RepeatColumn)->setText("1000");
    table->item(2, ActorView::RepeatColumn)->setText("0");
    EXPECT_FALSE(timer->isActive());
    EXPECT_TRUE(repeatTimer(bench, 0)->isActive());
    table->item(0, ActorView::RepeatColumn)->setText("soon");
    EXPECT_FALSE(repeatTimer(bench, 0)->isActive());
}

TEST(MculinkRequests, ClosedLinkSendsNothing) {
    Bench bench;
    ASSERT_TRUE(bench.open());
    ASSERT_TRUE(spinUntil([&] { return bench.board.frames().size() >= 1; }));
    bench.click(bench.connectButton());
    ASSERT_EQ(bench.connectButton()->text(), "Open connection");
    const int closedAt = bench.board.frames().size();

    // A repeat timer keeps running while closed; its requests are dropped, and so are
    // those of "Set" and "Get". The transmit button is disabled.
    QSignalSpy ticks(repeatTimer(bench, 1), &QTimer::timeout);
    bench.requests()->item(1, ActorView::ValueColumn)->setText("500");
    bench.requests()->item(1, ActorView::RepeatColumn)->setText("5");
    bench.set(13, "255");
    bench.get(9);
    bench.click(bench.transmitButton());
    ASSERT_TRUE(spinUntil([&] { return ticks.count() >= 5; }));

    // Reopening sends the version handshake first: anything sent while closed would have
    // arrived before it.
    ASSERT_TRUE(bench.open());
    ASSERT_TRUE(spinUntil([&] { return bench.board.frames().size() > closedAt; }));
    EXPECT_EQ(hexOf(bench.frames().at(closedAt)), "01 00");
    // The timer goes on sending once the link is open again; the dropped requests stay gone.
    ASSERT_TRUE(spinUntil([&] { return bench.board.frames().size() > closedAt + 1; }));
    EXPECT_EQ(hexOf(bench.frames().at(closedAt + 1)), "09 03 01 F4 01");
}
