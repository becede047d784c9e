// The reading table: what each board reply shows in its row, from the "na" before any reply
// to replies whose motor, charger or channel number has no row.
#include "Bench.h"

#include "Com.h"

#include <QHeaderView>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Taken from the view itself, so the loops below cover exactly the rows it has; the cases index
// rows up to 42.
constexpr int Rows = SensorView::Rows;

// Each row is expected to have an item in the value column from construction on, since the text is
// read without a null check.
QString valueOf(const SensorView& view, int row) {
    return view.item(row, SensorView::ValueColumn)->text();
}

// Collects the value column in row order, so a whole-table snapshot can be compared before and
// after a batch of replies.
QStringList values(const SensorView& view) {
    QStringList texts;
    for (int row = 0; row < Rows; ++row) {
        texts << valueOf(view, row);
    }
    return texts;
}

} // namespace

// Every reply through the link's callbacks, as parse() delivers them, against its row's text.
TEST(MculinkReadings, EachReplyShowsInItsRow) {
    application();
    Com com;
    // The view is given the Com, and the test calls Com's callbacks directly, so every reply
    // reaches the table with no serial line involved.
    SensorView view(nullptr, &com);
    ASSERT_EQ(view.rowCount(), Rows);
    EXPECT_EQ(values(view), QStringList(QVector<QString>(Rows, "na").toList()));
    EXPECT_EQ(view.item(0, 0)->text(), "HW Version");
    EXPECT_EQ(view.item(21, 0)->text(), "Motor3 accel limits");
    EXPECT_EQ(view.item(28, 0)->text(), "Charger3 Info");
    EXPECT_EQ(view.item(38, 0)->text(), "GPAIN3");
    EXPECT_EQ(view.item(42, 0)->text(), "Motor debug");
    // The apply cell of row 5 carries exactly Qt::ItemIsEnabled, so it is neither selectable nor
    // editable.
    EXPECT_EQ(view.item(5, SensorView::ApplyColumn)->flags(), Qt::ItemIsEnabled);

    // Distances show with two significant digits and a trailing blank: 123.4 becomes "1.2e+02 ".
    const float distances[] = {2.0f, 0.25f, 123.4f};
    const int speeds[] = {1500, -3, 0, 7};
    const int positions[] = {-2000000000, 5};
    // The PID row prints six significant digits, one motor per line: kd 1234567 becomes
    // "1.23457e+06".
    const float kp[] = {1.0f, 0.5f}, ki[] = {0.1f, 0.0f}, kd[] = {0.0f, 1234567.0f};
    // Currents use two significant digits, so 12.34 shows as "12".
    const float currents[] = {0.5f, 12.34f};
    // Analog inputs are zero-padded to five characters: 3.3 gives "003.3", -0.5 gives "-00.5" and
    // 12 gives "00012".
    const float analog[] = {3.3f, 0.0f, -0.5f, 12.0f};
    const unsigned char can[] = {0x01, 0xAB};
    // The name goes into SCOPED_TRACE, reply fires one callback, and text must equal the row's
    // whole value afterwards.
    struct Case {
        const char* name;
        std::function<void()> reply;
        int row;
        QString text;
    } cases[] = {
        {"hw version", [&] { com.hardwareVersionCb("3.0"); }, 0, "3.0"},
        {"sw version not UTF-8", [&] { com.softwareVersionCb("1.0\xff"); }, 1, "1.0\uFFFD"},
        {"distances", [&] { com.distanceSensorReadingsCb(distances, 3); }, 2, "2 0.25 1.2e+02 "},
        {"speeds", [&] { com.allMotorSpeedsCb(speeds, 4); }, 3, "1500 -3 0 7 "},
        {"positions", [&] { com.allMotorPositionsCb(positions, 2); }, 4, "-2000000000 5 "},
        {"pid", [&] { com.allMotorPidParametersCb(kp, ki, kd, 2); }, 5,
         "1 0.1 0\n0.5 0 1.23457e+06\n"},
        {"odometry", [&] { com.odometryCb(1.5f, -0.25f, 3.0f); }, 6, "1.5 -0.25 3"},
        {"currents", [&] { com.allMotorCurrentReadingsCb(currents, 2); }, 7, "0.5 12 "},
        {"analog", [&] { com.allAnalogInputsCb(analog, 4); }, 8, "003.3 00000 -00.5 00012 "},
        {"digital", [&] { com.allDigitalInputsCb(5); }, 9, "5"},
        {"digital high bit", [&] { com.allDigitalInputsCb(0x80); }, 9, "128"},
        {"bumper", [&] { com.bumperCb(true); }, 10, "On"},
        {"power button", [&] { com.powerButtonCb(false); }, 11, "Off"},
        {"fpga", [&] { com.fpgaPowerCb(true); }, 12, "On"},
        {"pwrok", [&] { com.pwrOkStateCb(false); }, 13, "Low"},
        {"com express", [&] { com.comExpressStatesCb(true, false, true, false, true); }, 14,
         "SUS_S3#  :High\nSUS_S4# : Low\nSUS_S5# : High\nTHRM# : Low\nTHRMTRIP# : High"},
        {"motor readings",
         [&] {
             // Two motors give two lines, each prefixed with M and its index, carrying its speed,
             // position and current.
             const int s[] = {10, -20};
             const int p[] = {100, 200};
             const float c[] = {0.5f, 1.5f};
             com.allMotorReadingsCb(s, p, c, 2);
         },
         15, "M0 vel:10 pos:100 current:0.5\nM1 vel:-20 pos:200 current:1.5"},
        {"ip", [&] { com.ipAddressCb(0xC0A80001u, 0xFFFFFF00u); }, 16, "192.168.0.1 255.255.255.0"},
        {"power", [&] { com.powerSourceReadingsCb(24.5f, 1.5f, true, 2, "PB", false, 3); }, 17,
         "Voltage: 24.5\nCurrent: 1.5\nExternal power: 1\nNum chargers: 2\nBattery type: "
         "PB\nBattery low: 0\nBattery shutdown counter: 3"},
        {"accel motor 0", [&] { com.motorAccelLimitsCb(0, -12000.0f, 250.0f); }, 18,
         "min: -1.2e+04\nmax: 2.5e+02"},
        {"accel motor 3", [&] { com.motorAccelLimitsCb(3, 1.0f, 2.0f); }, 21, "min: 1\nmax: 2"},
        {"gyro", [&] { com.gyroZAngleCb(1.0f, -0.5f); }, 22,
         "angle: 57.2958\u00B0\nvelocity: -28.6479\u00B0/s"},
        {"can", [&] { com.canMsgCb(0x12, 2, can); }, 23, "ID: 012 DLC: 2 data: 01 AB"},
        {"can empty", [&] { com.canMsgCb(0x7FF, 0, can); }, 23, "ID: 7ff DLC: 0 data:"},
        {"nrst", [&] { com.nrstCb(true); }, 24, "On"},
        {"boot", [&] { com.bootCb(2); }, 25, "2"},
        {"charger info",
         [&] { com.chargerInfoCb(2, 3600, 25.5f, 1.25f, 30.0f, 31.5f, 4, "Charging"); }, 28,
         "time: 3600s\nbattery voltage: 25.5V\ncharging current: 1.25A\nbat1 temp: "
         "30\uFFFDC\nbat2 temp: 31.5\uFFFDC\nstate #4: Charging"},
        {"charger error", [&] { com.chargerErrorCb(1, 77, "over %1 temperature"); }, 30,
         "time 77\nover %1 temperature"},
        {"charger version", [&] { com.chargerVersionCb(0, 1, 2, 3); }, 32, "1.2.3"},
        {"battery min", [&] { com.batteryMinCb(20.5f); }, 35, "20.5V"},
        {"gpain 1", [&] { com.gpainCb(1, 3.25f); }, 36, "3.25V"},
        {"gpain 3", [&] { com.gpainCb(3, 0.0f); }, 38, "0V"},
        {"version bits", [&] { com.versionBitsCb(true, false); }, 39, "1 0"},
        {"gyro params", [&] { com.gyroParamCb(0.5f, 1.0f); }, 40, "bias:0.5 scale:1"},
        {"kalmeno",
         [&] {
             // The text starts with a line feed, each list entry is printed with its index, and
             // the final status follows on its own line.
             com.kalmenoChargerInfoCb({10, 20}, {true, false}, {true}, {false}, {true}, {24.5f},
                                      {80}, {false}, {"v1"}, "ok");
         },
         41,
         "\n time 0: 10\n time 1: 20\n 0 loading\n 1 not loading\n 0 connected\n 0 no "
         "external power\n 0 charger connected\n voltage 0: 24.5\n capacity 0: 80\nok"},
        {"motor debug",
         [&] {
             // The unsigned 0x80000000 is shown as the signed 32-bit value -2147483648, and count
             // is the length of the first list, 3.
             com.motorDebugCb(2, 0x80000000u, 10, {1, 2, 3}, {}, {}, {});
         },
         42, "m:2 t:-2147483648 count:3"},
        // Empty lists leave an empty text.
        {"no distances", [&] { com.distanceSensorReadingsCb(distances, 0); }, 2, ""},
        {"no speeds", [&] { com.allMotorSpeedsCb(nullptr, 0); }, 3, ""},
        {"no positions", [&] { com.allMotorPositionsCb(positions, -1); }, 4, ""},
        {"no pid", [&] { com.allMotorPidParametersCb(kp, ki, kd, 0); }, 5, ""},
        {"no currents", [&] { com.allMotorCurrentReadingsCb(currents, 0); }, 7, ""},
        {"no analog", [&] { com.allAnalogInputsCb(analog, 0); }, 8, ""},
        {"no motor readings", [&] { com.allMotorReadingsCb(speeds, positions, currents, 0); }, 15,
         ""},
    };
    // All cases share one view in order, so a later case for the same row, such as "can empty" or
    // the empty-list ones, must replace the text an earlier case left there. The ip case shows the
    // first octet taken from the high byte, 0xC0 giving 192, and the gyro case shows radians
    // turned into degrees, 1.0 giving 57.2958.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.reply();
        EXPECT_EQ(valueOf(view, c.row), c.text);
    }

    // Numbers that name no row change nothing; a configuration-reset or gyroscope-data reply
    // reaches no row either.
    const QStringList before = values(view);
    // Non-empty data is given so that gyroDataCb really has something to show, yet it still must
    // not reach a row.
    const unsigned int stamps[] = {1};
    const float rates[] = {0.5f};
    // Valid numbers map onto rows: accel-limit motors 0 to 3 go to rows 18 to 21; charger info for
    // chargers 0 to 2 goes to rows 26 to 28, charger errors to rows 29 to 31 and charger versions
    // to rows 32 to 34; GPAIN 1 to 3 goes to rows 36 to 38. Each call below lies outside its
    // range.
    const std::function<void()> ignored[] = {
        [&] { com.motorAccelLimitsCb(4, 1, 2); },
        [&] { com.motorAccelLimitsCb(-1, 1, 2); },
        [&] { com.motorAccelLimitsCb(255, 1, 2); },
        [&] { com.chargerInfoCb(3, 1, 1, 1, 1, 1, 1, "x"); },
        [&] { com.chargerInfoCb(-1, 1, 1, 1, 1, 1, 1, "x"); },
        [&] { com.chargerErrorCb(3, 1, "x"); },
        [&] { com.chargerErrorCb(200, 1, "x"); },
        [&] { com.chargerVersionCb(3, 9, 9, 9); },
        [&] { com.chargerVersionCb(-5, 9, 9, 9); },
        [&] { com.gpainCb(0, 9.0f); },
        [&] { com.gpainCb(4, 9.0f); },
        [&] { com.gpainCb(-1, 9.0f); },
        [&] { com.configResetCb(true); },
        [&] { com.gyroDataCb(stamps, 1, rates, 1); },
    };
    // Every one of these replies runs before the single comparison with the snapshot taken above.
    for (const auto& reply : ignored) {
        reply();
    }
    EXPECT_EQ(values(view), before);
    // Nothing resets the table but its own reset().
    view.reset();
    // After reset every row reads "na" again, just as at construction.
    EXPECT_EQ(values(view), QStringList(QVector<QString>(Rows, "na").toList()));
}

// A technician's round: "Get" on rows, transmit, and the simulated board's answers fill the
// table and the message log.
TEST(MculinkReadings, GetTransmitAndTheBoardsAnswersFillTheTable) {
    // Before the link is opened, the bench's table already shows "na" in every row.
    Bench bench;
    for (int row = 0; row < Rows; ++row) {
        EXPECT_EQ(bench.reading(row), "na") << row;
    }
    // The simulated board is set up before opening, so its first answers already carry these
    // values: inputs 5 gives row 9 "5", the analog settings fill slots 0 and 3 of row 8, and two
    // chargers show as "Num chargers: 2" in row 17.
    for (const char* command : {"inputs 5", "bumper 1", "analog 0 3.3", "analog 3 7.5",
                                "gyro 1 0.5", "chargers 2", "lag 0"}) {
        ASSERT_EQ(bench.board.command(command), "ok") << command;
    }
    ASSERT_TRUE(bench.open());
    // A CAN message set through the request table comes back from the board.
    bench.set(42, "12 1 ab");
    // Row 0 is motor 0's speed, so 600 reappears in the speed reading (row 3) and as "M0 vel:600"
    // (row 15); "Set" only queues, and the click sends these requests together.
    bench.set(0, "600");
    bench.set(49, "1");
    bench.click(bench.transmitButton());
    // Motor 0 on a repeat timer keeps frames going: the power and charger reports come
    // unasked about once a second with an answer.
    bench.requests()->item(0, ActorView::RepeatColumn)->setText("50");

    // Each pattern is wrapped in ^(?:…)$ below, so it has to match the whole reading, not just a
    // part of it.
    const struct {
        int row;
        const char* text; // a regular expression matched against the whole text
    } expected[] = {
        {0, "3\\.0"},
        {1, "1\\.0\\.0-sim"},
        {2, "(2 ){9}"},
        {3, "600 0 0 0 "},
        {5, "(1 0\\.1 0\\n){4}"},
        {6, "0 0 0"},
        {8, "003\\.3 00000 00000 007\\.5 (00000 ){4}"},
        {9, "5"},
        {10, "On"},
        {11, "Off"},
        {12, "On"},
        {13, "High"},
        {14, "SUS_S3#  :(High|Low)\\nSUS_S4# : (High|Low)\\nSUS_S5# : (High|Low)\\nTHRM# : "
             "(High|Low)\\nTHRMTRIP# : (High|Low)"},
        {15, "M0 vel:600 pos:-?\\d+ current:[-0-9.e+]+\\nM1 vel:0 pos:0 current:[-0-9.e+]+\\n"
             "M2 .*\\nM3 .*"},
        {16, "192\\.168\\.0\\.1 255\\.255\\.255\\.0"},
        {17, "Voltage: 24\\nCurrent: 1\\.5\\nExternal power: 0\\nNum chargers: 2\\nBattery "
             "type: .*\\nBattery low: 0\\nBattery shutdown counter: 0"},
        {19, "min: -1\\.2e\\+04\\nmax: 1\\.2e\\+04"},
        {22, "angle: 57\\.2958\u00B0\\nvelocity: 28\\.6479\u00B0/s"},
        {23, "ID: 012 DLC: 2 data: 01 AB"},
        {24, "Off"},
        {25, "0"},
        {26, "time: \\d+s\\nbattery voltage: 24V\\ncharging current: 0A\\nbat1 temp: "
             "25\uFFFDC\\nbat2 temp: 25\uFFFDC\\nstate #0: Discharging"},
        {27, "time: \\d+s\\n(.|\\n)*"},
        {33, "1\\.2\\.1"},
        {35, "20V"},
        {38, "7\\.5V"},
        {39, "1 0"},
        {40, "bias:0 scale:1"},
        {42, "m:1 t:0 count:4"},
    };
    for (const auto& e : expected) {
        // These five rows get no Get. Row 0 is filled by the opening handshake, and rows 17, 26
        // and 27 by the board's unasked reports; row 42 is expected to fill without a Get as well.
        if (e.row != 0 && e.row != 17 && e.row != 26 && e.row != 27 && e.row != 42) {
            bench.get(e.row);
        }
    }
    // A single transmit sends every Get queued by the loop above in one go.
    bench.click(bench.transmitButton());
    for (const auto& e : expected) {
        SCOPED_TRACE(testing::Message() << "row " << e.row);
        // The patterns are UTF-8 because some contain the degree sign and U+FFFD.
        const QRegularExpression re(QStringLiteral("^(?:%1)$").arg(QString::fromUtf8(e.text)));
        // The check is polled because answers arrive asynchronously over the link; the failure
        // message prints the text the row ended with.
        EXPECT_TRUE(
            spinUntil([&] { return re.match(bench.reading(e.row)).hasMatch(); }, testkit::in(10)))
            << bench.reading(e.row).toStdString();
    }
    // Rows without a reply of their own keep "na": the GPAIN rows not asked, charger 3.
    EXPECT_EQ(bench.reading(36), "na");
    // Only two chargers are configured, so rows 28 (charger 3 info) and 34 (charger 3 version) get
    // no reply.
    EXPECT_EQ(bench.reading(28), "na");
    EXPECT_EQ(bench.reading(34), "na");
    // Link verbosity 2: requests, transmissions and received frames are logged.
    EXPECT_TRUE(bench.logged("Producing "));
    EXPECT_TRUE(bench.logged("Sending "));
    EXPECT_TRUE(bench.logged("Package length: "));
}

// No table cuts a text: each column is as wide as its widest cell and its header want, from
// the labels on, and again once a longer reading or a longer typed value is in.
TEST(MculinkReadings, ColumnsFitTheirContents) {
    Bench bench;
    // Lists each column narrower than the larger of its content hint and its header hint, as
    // "column: width < wanted"; an empty string means nothing is cut.
    const auto cut = [](QTableWidget* table) {
        QStringList columns;
        for (int column = 0; column < table->columnCount(); ++column) {
            // sizeHintForColumn is public in QAbstractItemView but protected in QTableView, so the
            // call goes through the base class; the table's override still runs.
            const int wanted =
                std::max(static_cast<QAbstractItemView*>(table)->sizeHintForColumn(column),
                         table->horizontalHeader()->sectionSizeHint(column));
            if (table->columnWidth(column) < wanted) {
                columns << QStringLiteral("%1: %2 < %3")
                               .arg(column)
                               .arg(table->columnWidth(column))
                               .arg(wanted);
            }
        }
        return columns.join(", ").toStdString();
    };
    // Widths are only meaningful once the window has been shown and laid out.
    ASSERT_TRUE(spinUntil([&] { return bench.window->isVisible(); }, testkit::in(30)));
    EXPECT_EQ(cut(bench.readings()), "");
    EXPECT_EQ(cut(bench.requests()), "");

    // Eleven characters repeated eight times make an 88-character text, wider than any label or
    // default value.
    const QString wide = QStringLiteral("1234567890 ").repeated(8);
    bench.readings()->setHardwareVersion(wide);
    bench.requests()->item(0, ActorView::ValueColumn)->setText(wide);
    // Polled, because the widths are allowed to catch up with the new contents later rather than
    // immediately.
    EXPECT_TRUE(spinUntil([&] { return cut(bench.readings()).empty(); }, testkit::in(30)))
        << cut(bench.readings());
    EXPECT_TRUE(spinUntil([&] { return cut(bench.requests()).empty(); }, testkit::in(30)))
        << cut(bench.requests());
}
