// Replies the board sends of its own (the simulated board's "reply" command): the rows
// without a request, board texts in the message log, and motor, charger and channel numbers
// that name no row.
#include "Bench.h"
#include "Bytes.h"

#include <QMap>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The board's control command that sends one tag on its own.
QString replyCommand(const QByteArray& tag) {
    QString command = QStringLiteral("reply %1").arg(static_cast<unsigned char>(tag.at(0)));
    for (int i = 2; i < tag.size(); ++i) {
        command += QStringLiteral(" %1").arg(static_cast<unsigned char>(tag.at(i)));
    }
    return command;
}

QByteArray chargerInfo(int charger) {
    return TagBytes(80).u8(charger).u32(3600).f32(25.5f).f32(1.5f).f32(30.0f).f32(31.5f).u8(4).raw(
        "Charging");
}

QByteArray kalmeno() {
    TagBytes tag(98);
    tag.u32(10).u32(20).u8(0x01).u8(0x80).u8(0x11);
    for (int i = 0; i < 8; ++i) {
        tag.u16(12000 + 500 * i);
    }
    for (int i = 0; i < 8; ++i) {
        tag.u8(90 - i);
    }
    tag.raw(QByteArray(6, '\1')).raw("ok");
    return tag;
}

} // namespace

TEST(MculinkUnasked, RowsWithoutRequestsAndNumbersWithoutRows) {
    Bench bench;
    ASSERT_TRUE(bench.open());
    ASSERT_TRUE(spinUntil([&] { return bench.reading(0) == "3.0"; }));

    // First the replies whose numbers have no row; then one reply per row that does.
    const QByteArray ignored[] = {
        TagBytes(67).u8(4).f32(1).f32(2),
        TagBytes(67).u8(0xFF).f32(1).f32(2),
        TagBytes(92).u8(0).f32(9),
        TagBytes(92).u8(4).f32(9),
        TagBytes(92).u8(0x80).f32(9),
        TagBytes(82).u8(3).u8(9).u8(9).u8(9),
        TagBytes(82).u8(0xFB).u8(9).u8(9).u8(9),
        chargerInfo(3),
        chargerInfo(0xFF),
        TagBytes(85).u8(3).u32(1).raw("x"),
        TagBytes(85).u8(0x7F).u32(1).raw("x"),
    };
    for (const QByteArray& tag : ignored) {
        ASSERT_EQ(bench.board.command(replyCommand(tag)), "ok") << hexOf(tag);
    }
    const struct {
        QByteArray tag;
        int row;
        const char* text; // a regular expression for the whole text
    } shown[] = {
        {TagBytes(67).u8(2).f32(-100).f32(250), 20, "min: -1e\\+02\\nmax: 2\\.5e\\+02"},
        {TagBytes(92).u8(2).f32(3.25f), 37, "3\\.25V"},
        {TagBytes(82).u8(2).u8(1).u8(4).u8(7), 34, "1\\.4\\.7"},
        {chargerInfo(1), 27,
         "time: 3600s\\nbattery voltage: 25\\.5V\\ncharging current: 1\\.5A\\nbat1 temp: "
         "30\uFFFDC\\nbat2 temp: 31\\.5\uFFFDC\\nstate #4: Charging"},
        {TagBytes(85).u8(0).u32(77).raw("over temperature"), 29, "time 77\\nover temperature"},
        {kalmeno(), 41,
         "\\n time 0: 10\\n time 1: 20\\n 0 loading\\n 1 not loading(\\n.*)*\\n 7 connected"
         "\\n 0 external power\\n 1 external power\\n 0 charger not connected\\n 1 charger not "
         "connected\\n voltage 0: 12\\n voltage 1: 12\\.5(\\n.*)*\\n capacity 7: 83\\nok"},
        {TagBytes(100).u8(3).u32(0x80000001u).u8(100).raw(QByteArray(16, '\0')), 42,
         "m:3 t:-2147483647 count:2"},
        {TagBytes(65).f32(23.5f).f32(2.0f).u8(1).u8(3).u8(0).u8(1).u32(7), 17,
         "Voltage: 23\\.5\\nCurrent: 2\\nExternal power: 1\\nNum chargers: 3\\nBattery type: "
         "Pb\\nBattery low: 1\\nBattery shutdown counter: 7"},
    };
    for (const auto& s : shown) {
        ASSERT_EQ(bench.board.command(replyCommand(s.tag)), "ok") << hexOf(s.tag);
    }
    for (const auto& s : shown) {
        SCOPED_TRACE(testing::Message() << "row " << s.row);
        const QRegularExpression re(QStringLiteral("^(?:%1)$").arg(QString::fromUtf8(s.text)));
        EXPECT_TRUE(
            spinUntil([&] { return re.match(bench.reading(s.row)).hasMatch(); }, testkit::in(10)))
            << bench.reading(s.row).toStdString();
    }
    // Every other row still reads as before.
    QMap<int, bool> expected;
    for (const auto& s : shown) {
        expected[s.row] = true;
    }
    for (int row = 1; row < SensorView::Rows; ++row) {
        if (!expected.contains(row)) {
            EXPECT_EQ(bench.reading(row), "na") << row;
        }
    }

    // The board's own texts go to the message log with their prefixes.
    ASSERT_EQ(bench.board.command(replyCommand(TagBytes(250).raw("cold start"))), "ok");
    ASSERT_EQ(bench.board.command(replyCommand(TagBytes(251).raw("battery low"))), "ok");
    ASSERT_EQ(bench.board.command(replyCommand(TagBytes(252).raw("motor 2 stalled"))), "ok");
    EXPECT_TRUE(spinUntil([&] { return bench.logged("ERROR: motor 2 stalled"); }, testkit::in(10)));
    EXPECT_TRUE(bench.logged("INFO: cold start"));
    EXPECT_TRUE(bench.logged("WARNING: battery low"));
}
