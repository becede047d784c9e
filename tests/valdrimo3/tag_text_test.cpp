// The log texts of requests and replies, where they are irregular.
#include "Bytes.h"

#include "zel/valdrimo3/mculink/ChargerTags.h"
#include "zel/valdrimo3/mculink/Decoder.h"
#include "zel/valdrimo3/mculink/ReplyTags.h"
#include "zel/valdrimo3/mculink/RequestTags.h"

#include <gtest/gtest.h>

#include <memory>

namespace t = zel::valdrimo3::mculink::tag;
using zel::valdrimo3::serialio::Tag;

// print() is the log text and signature() the key the producer merges by; each key is the decimal
// tag id, alone, or with a space and a motor, channel or charger number, or, for SetNrst, with an
// underscore and the value.
TEST(TagText, RequestPrintsAndKeys) {
    // Includes 0xFF to show each byte printed as two lower-case hex digits.
    const unsigned char data[3] = {0xAB, 0x01, 0xFF};
    // Held as a base Tag pointer, so print() and signature() are reached through the base class.
    struct Case {
        std::shared_ptr<Tag> tag;
        const char* print;
        const char* key;
    };
    // PID values print with six significant digits (1234567 as 1.23457e+06), accel limits with two
    // (-12000 as -1.2e+04). A CAN id of 3000 prints as 0x7ff, the largest 11-bit id, and dlc 0
    // accepts a null data pointer. Mode 2 prints as gripper mode only for motor 3.
    const Case cases[] = {
        {std::make_shared<t::SetMotorSpeed>(2, -100), "SET_MOTOR_SPEED 2 -100", "9 2"},
        {std::make_shared<t::GetAllAnalogInputs>(), "TAG_GET_ADC_PARAMETERS", "32"},
        {std::make_shared<t::GetGyroParam>(), "TAG_GYRO_GET_PARAM", "96"},
        {std::make_shared<t::SetMotorAccelLimits>(1, -12000.f, 0.5f),
         "TAG_SET_MOTOR_ACCEL_LIMITS 1 -1.2e+04 0.5", "66 1"},
        {std::make_shared<t::SetMotorPidParameters>(0, 0.0001f, 1234567.f, 2.5f),
         "TAG_SET_MOTOR_PID_PARAMETERS 0 0.0001 1.23457e+06 2.5", "15 0"},
        {std::make_shared<t::SetMotorMode>(3, 2), "TAG_SET_MOTOR_MODE motor:3 gripper mode",
         "58 3"},
        {std::make_shared<t::SetMotorMode>(1, 2),
         "TAG_SET_MOTOR_MODE motor:1 gripper mode not supported for this motor", "58 1"},
        {std::make_shared<t::SetMotorMode>(0, 7), "TAG_SET_MOTOR_MODE motor:0 unkown", "58 0"},
        {std::make_shared<t::SetIpAddress>(0xC0A80001u, 0xFFFFFF00u),
         "TAG_SET_IP_ADDRESS: 192.168.0.1 255.255.255.0", "56"},
        {std::make_shared<t::CanMsg>(3000, 3, data),
         "CAN_MSG: ID = 0x7ff DLC = 3 Data = 0xab 0x01 0xff", "72"},
        {std::make_shared<t::CanMsg>(0, 0, nullptr), "CAN_MSG: ID = 0x000 DLC = 0 Data =", "72"},
        {std::make_shared<t::SetNrst>(false), "TAG_SET_NRST off", "73_0"},
        {std::make_shared<t::ResetLpc>(true), "TAG_RESET_LPC Enter USB bootloader", "59"},
        {std::make_shared<t::SetPwm>(4, 200), "TAG_SET_PWM ch:4 ratio:200", "46 4"},
        {std::make_shared<t::SetBatteryMin>(21.5f, 22.f), "TAG_SET_BATTERY_MIN Pb:21.5 NIMH:22",
         "86"},
        {std::make_shared<t::ChargerGetVersion>(2), "TAG_CHARGER_GET_VERSION", "83 2"},
        {std::make_shared<t::GetGPAIN>(5), "TAG_GET_GPAIN", "91"},
        {std::make_shared<t::SetGyroParam>(1, 1.0f), "TAG_GYRO_SET_PARAM 1 1", "95"},
        {std::make_shared<t::SetMotorPosition>(3, 7), "TAG_SET_MOTOR_POSITION 3 7", "12 3"},
        {std::make_shared<t::SetMotorOn>(1, false), "TAG_SET_MOTOR_ON motor:1 Off", "47 1"},
        {std::make_shared<t::GetMotorAccelLimits>(3), "TAG_GET_MOTOR_ACCEL_LIMITS 3", "68 3"},
        {std::make_shared<t::ChargerClearError>(2), "TAG_CHARGER_CLEAR_ERROR", "84 2"},
        {std::make_shared<t::SetMotorDebug>(1), "TAG_SET_MOTOR_DEBUG motor:1", "101 1"},
        {std::make_shared<t::SetNrst>(true), "TAG_SET_NRST on", "73_1"},
    };
    // The print text is added to a key mismatch message so the failing case can be named.
    for (const Case& c : cases) {
        EXPECT_EQ(c.tag->print().toStdString(), c.print);
        EXPECT_EQ(c.tag->signature().toStdString(), c.key) << c.print;
    }
    // Data bytes past the data length code go out as zeros.
    EXPECT_EQ(hexOf(t::CanMsg(0, 0, data).encode()), "48 0B 00 00 00 00 00 00 00 00 00 00 00");
}

// decode takes a bare tag body, an id byte then its fields, and returns the tags it finds;
// TagBytes builds such a body from an id and typed fields.
TEST(TagText, ReplyPrints) {
    TagBytes kalmeno(98);
    // Two u32 times, then three flag bytes: 0x01 marks only slot 0 as loading and 0x02 only slot 1
    // as connected.
    kalmeno.u32(5).u32(6).u8(0x01).u8(0x02).u8(0x10);
    // Eight voltages in millivolts, so 1000 prints as 1.
    for (int i = 0; i < 8; ++i) {
        kalmeno.u16(1000);
    }
    // Eight capacity bytes of 50, six bytes read as two three-part versions (1.2.3 and 4.5.6), and
    // trailing text printed as the last line.
    kalmeno.raw(QByteArray(8, 50)).raw(hex("01 02 03 04 05 06")).raw("msg");
    struct Case {
        QByteArray body;
        QString print;
    };
    // Motor readings, current readings and analog inputs print two significant digits (0.123 as
    // 0.12, 12.25 as 12). The charger version bytes print as signed, so FF gives -1. Motor debug
    // samples are set, speed, current in mA and control, with t counting up from 100. A CAN reply
    // prints only dlc bytes of its eight, and 36 zero distance bytes give nine readings.
    const Case cases[] = {
        {TagBytes(51).raw(hex("01 00 00 01 00")),
         "TAG_SUS_STATES\nSUS_S3#  :High\nSUS_S4# : Low\nSUS_S5# : Low\nTHRM# : High\nTHRMTRIP# : "
         "Low"},
        {TagBytes(53)
             .i16(1)
             .i16(2)
             .i16(3)
             .i16(4)
             .i32(5)
             .i32(6)
             .i32(7)
             .i32(8)
             .f32(0.123f)
             .f32(1)
             .f32(2)
             .f32(3),
         "TAG_ALL_MOTOR_READINGS:\n M0 vel:1 pos:5 current:0.12\n M1 vel:2 pos:6 current:1\n M2 "
         "vel:3 "
         "pos:7 current:2\n M3 vel:4 pos:8 current:3"},
        {TagBytes(35).u8(5), "TAG_ALL_DIGITAL_INPUTS: 0x05"},
        {TagBytes(65).f32(24.5f).f32(1).u8(1).u8(2).u8(1).u8(0).u32(3),
         "TAG_POWER_SOURCE_READINGS:\nVoltage: 24.5\nCurrent: 1\nExternal power: Yes\nNum "
         "chargers: "
         "2\nBattery type: NiMH\nBattery low: No\nBattery shutdown counter: 3"},
        {TagBytes(67).u8(1).f32(-12000).f32(12000),
         "TAG_MOTOR_ACCEL_LIMITS motor 1\nmin: -1.2e+04  max: 1.2e+04"},
        {TagBytes(70).f32(1).f32(2), "TAG_GYRO_Z_ANGLE: 1 2\n"},
        {TagBytes(94).u8(0).u8(1), "TAG_VERSIONBITS: 0 1"},
        {TagBytes(80).u8(0).u32(60).f32(25.5f).f32(2).f32(30).f32(31).u8(3).raw("Charging"),
         QString::fromUtf8(
             "TAG_CHARGER_INFO 0:\ntime: 60s\nbattery voltage: 25.5V\ncharging current: "
             "2A\nbat1 temp: 30\xEF\xBF\xBD"
             "C\nbat2 temp: 31\xEF\xBF\xBD"
             "C\nstate #3: Charging")},
        {TagBytes(82).raw(hex("00 01 0A FF")), "TAG_CHARGER_VERSION 0: 1.10.-1"},
        {TagBytes(85).u8(1).u32(77).raw("fault"), "TAG_CHARGER_ERROR: 77\nfault"},
        {TagBytes(90).u32(12).f32(0.5f), "TAG_GYRODATA\n        12 | 0.5\n"},
        {TagBytes(100)
             .u8(1)
             .u32(100)
             .u8(10)
             .i16(5)
             .i16(6)
             .u16(1500)
             .i16(7)
             .i16(8)
             .i16(9)
             .u16(0)
             .i16(1),
         "TAG_MOTOR_DEBUG:\n  M1 t:100 speed:6 set:5 current:1.5 control:7\n  M1 t:101 speed:9 "
         "set:8 "
         "current:0 control:1"},
        {kalmeno,
         "TAG_KALMENO_CHARGER_INFO:\n time 0: 5\n time 1: 6\n 0 loading\n 1 not loading\n 2 not "
         "loading\n 3 not loading\n 4 not loading\n 5 not loading\n 6 not loading\n 7 not "
         "loading\n 0 "
         "not connected\n 1 connected\n 2 not connected\n 3 not connected\n 4 not connected\n 5 "
         "not "
         "connected\n 6 not connected\n 7 not connected\n 0 no external power\n 1 external power\n "
         "0 "
         "charger not connected\n 1 charger not connected\n voltage 0: 1\n voltage 1: 1\n voltage "
         "2: "
         "1\n voltage 3: 1\n voltage 4: 1\n voltage 5: 1\n voltage 6: 1\n voltage 7: 1\n capacity "
         "0: "
         "50\n capacity 1: 50\n capacity 2: 50\n capacity 3: 50\n capacity 4: 50\n capacity 5: "
         "50\n "
         "capacity 6: 50\n capacity 7: 50\n version 0: 1.2.3\n version 1: 4.5.6\nmsg"},
        {TagBytes(11).i16(-1).i16(2).i16(3).i16(4), "TAG_ALL_MOTOR_SPEEDS: -1 2 3 4"},
        {TagBytes(14).i32(5).i32(-6).i32(7).i32(8), "TAG_ALL_MOTOR_POSITIONS: 5 -6 7 8"},
        {TagBytes(17)
             .f32(1)
             .f32(2)
             .f32(3)
             .f32(4)
             .f32(5)
             .f32(6)
             .f32(7)
             .f32(8)
             .f32(9)
             .f32(10)
             .f32(11)
             .f32(12),
         "TAG_ALL_MOTOR_PID_PARAMETERS:\n1 2 3\n4 5 6\n7 8 9\n10 11 12\n"},
        {TagBytes(23).f32(1).f32(2).f32(0.5f), "TAG_ODOMETRY: 1 2 0.5"},
        {TagBytes(27).f32(0.123f).f32(1).f32(2).f32(3),
         "TAG_ALL_MOTOR_CURRENT_READINGS:\n0.12\n1\n2\n3\n"},
        {TagBytes(33).f32(0).f32(0.5f).f32(1).f32(1.5f).f32(2).f32(2.5f).f32(3).f32(12.25f),
         "TAG_ALL_ANALOG_INPUTS:\n0\n0.5\n1\n1.5\n2\n2.5\n3\n12\n"},
        {TagBytes(37).u8(0), "TAG_BUMPER: not hit"},
        {TagBytes(39).u8(1), "TAG_POWER_BUTTON pressed"},
        {TagBytes(42).u8(0), "TAG_FPGA_POWER: off"},
        {TagBytes(44).u8(1), "TAG_PWR_OK_STATE: high"},
        {TagBytes(55).u32(0xC0A80001u).u32(0xFFFFFF00u),
         "TAG_IP_ADDRESS: 192.168.0.1 255.255.255.0"},
        {TagBytes(72).u16(0x7FF).u8(2).raw(hex("0A FF 01 01 01 01 01 01")),
         "CAN_MSG: ID = 0x7ff DLC = 2 Data = 0x0a 0xff"},
        {TagBytes(75).u8(0), "TAG_NRST: off"},
        {TagBytes(78).u8(200), "TAG_BOOT: 200"},
        {TagBytes(79).u8(1), "TAG_CONFIG_RESET: on"},
        {TagBytes(81), "TAG_CHARGER_EVENT"},
        {TagBytes(88).f32(21.5f), "TAG_BATTERY_MIN: 21.5"},
        {TagBytes(92).u8(3).f32(1.25f), "TAG_GPAIN: GPAIN:3 voltage:1.25V"},
        {TagBytes(97).f32(0.125f).f32(2), "TAG_GYRO_PARAM: 0.125 2"},
        {TagBytes(250).raw("a"), "TAG_INFO: a"},
        {TagBytes(251).raw("b"), "TAG_WARNING: b"},
        {TagBytes(252).raw("c"), "TAG_ERROR: c"},
        {TagBytes(2).raw("3.0"), "HW_VERSION: 3.0"},
        {TagBytes(4).raw("1.2"), "SW_VERSION:1.2"},
        {TagBytes(6).raw(QByteArray(36, 0)),
         "DISTANCE_SENSOR_READINGS:\n0: 0\n1: 0\n2: 0\n3: 0\n4: 0\n5: 0\n6: 0\n7: 0\n8: 0"},
    };
    zel::valdrimo3::mculink::Decoder decoder;
    for (const Case& c : cases) {
        // Each body holds one tag, so exactly one result is required before its text is read; the
        // ASSERT ends the test if the decoder yields any other count.
        const auto tags = decoder.decode(c.body);
        // The body in hex identifies the failing case.
        ASSERT_EQ(tags.size(), 1) << hexOf(c.body);
        EXPECT_EQ(tags[0]->print().toStdString(), c.print.toStdString());
    }
}

TEST(TagText, MilliUnitsGiveTheNearestFloat) {
    // 1500 mA is 1.5 A and 12000 mV is 12 V exactly, not one step off.
    zel::valdrimo3::mculink::Decoder decoder;
    // Motor 0, time 0, a byte of 1, then one sample whose current field is 1500 mA.
    const auto debug =
        decoder.decode(TagBytes(100).u8(0).u32(0).u8(1).i16(0).i16(0).u16(1500).i16(0));
    ASSERT_EQ(debug.size(), 1);
    // An exact == rather than a tolerance catches a conversion that lands one float step from 1.5.
    EXPECT_EQ(debug[0].staticCast<t::MotorDebug>()->currents.value(0), 1.5f);

    TagBytes kalmeno(98);
    // The 11 bytes before the voltages, two u32 times and three flag bytes, all zero.
    kalmeno.raw(QByteArray(11, 0));
    for (int i = 0; i < 8; ++i) {
        kalmeno.u16(i == 0 ? 12000 : 3300);
    }
    // Eight capacity bytes and six version bytes, zero.
    kalmeno.raw(QByteArray(14, 0));
    const auto info = decoder.decode(kalmeno);
    ASSERT_EQ(info.size(), 1);
    // value() returns 0 for an index that is absent, so a short vector fails the checks instead of
    // crashing.
    const QVector<float> volts = info[0].staticCast<t::KalmenoChargerInfo>()->voltages;
    EXPECT_EQ(volts.value(0), 12.0f);
    // 3300 mV must give exactly the float 3.3f, the nearest float to 3.3, not merely a value close
    // to it.
    EXPECT_EQ(volts.value(1), 3.3f);
}
