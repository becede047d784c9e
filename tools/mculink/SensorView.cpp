/*
 * Fills the reading table and keeps it in step with the link. Each row gets a label, a Value cell
 * and a "Get" cell that cannot be edited, and the constructor connects each reading signal of the
 * link to the setter that writes its row. A click on a Get cell goes through on_itemClicked to
 * request(), which maps the row to one link call. Replies come back through the setters, which
 * format numbers with the readingtext helpers and write through setValue, or through setIndexed
 * when the reply names a motor, charger or channel. label(), request() and the setters must agree
 * on every row number.
 */
#include "SensorView.h"

#include "Com.h"
#include "ReadingText.h"

#include "zel/valdrimo3/mculink/utils.h"

#include <QByteArray>
#include <QHeaderView>

using namespace readingtext;
using zel::valdrimo3::mculink::dottedQuad;

namespace {

// Sizes of the indexed row blocks: the motor accel limits take rows 18 to 21, and the charger
// info, error and version blocks take three rows each, from 26, 29 and 32.
constexpr int Motors = 4;
constexpr int Chargers = 3;
constexpr int MotorAccelRow = 18;
constexpr int ChargerInfoRow = 26;
constexpr int ChargerErrorRow = 29;
constexpr int ChargerVersionRow = 32;
// GPAIN channels 1 to 3 are rows 36 to 38.
constexpr int GpainRow = 35;
constexpr int GpainChannels = 3;

// Labels rows 0 to 17 from the table, then the indexed blocks, then the single rows by number;
// within 0 to 42 only row 42 reaches the default. Motor rows count from 0 ("Motor0"), while
// charger and GPAIN rows count from 1 ("Charger1", "GPAIN1").
QString label(int row) {
    static const char* const fixed[] = {"HW Version",
                                        "SW Version",
                                        "Distance sensor readings",
                                        "All motor speeds",
                                        "All motor positions",
                                        "All motor pid params",
                                        "Odometry",
                                        "All motor current readings",
                                        "All analog inputs",
                                        "All digital inputs",
                                        "Bumper",
                                        "Power button",
                                        "Fpga power",
                                        "PwrOk state",
                                        "COM Express States",
                                        "All motor readings",
                                        "IP address",
                                        "Power readings"};
    if (row < MotorAccelRow) {
        return QLatin1String(fixed[row]);
    }
    if (row < MotorAccelRow + Motors) {
        return QStringLiteral("Motor%1 accel limits").arg(row - MotorAccelRow);
    }
    if (row >= ChargerInfoRow && row < ChargerInfoRow + Chargers) {
        return QStringLiteral("Charger%1 Info").arg(row - ChargerInfoRow + 1);
    }
    if (row >= ChargerErrorRow && row < ChargerErrorRow + Chargers) {
        return QStringLiteral("Charger%1 Error").arg(row - ChargerErrorRow + 1);
    }
    if (row >= ChargerVersionRow && row < ChargerVersionRow + Chargers) {
        return QStringLiteral("Charger%1 Version").arg(row - ChargerVersionRow + 1);
    }
    // The test is strictly above GpainRow, so row 35 falls through to "Battery Min" in the switch.
    if (row > GpainRow && row <= GpainRow + GpainChannels) {
        return QStringLiteral("GPAIN%1").arg(row - GpainRow);
    }
    switch (row) {
    case 22:
        return QStringLiteral("Gyroscope Z angle and velocity");
    case 23:
        return QStringLiteral("CAN message");
    case 24:
        return QStringLiteral("Nrst");
    case 25:
        return QStringLiteral("Boot");
    case 35:
        return QStringLiteral("Battery Min");
    case 39:
        return QStringLiteral("Version Bits");
    case 40:
        return QStringLiteral("Gyro parameters");
    case 41:
        return QStringLiteral("Kalmeno charger");
    default:
        return QStringLiteral("Motor debug");
    }
}

// These helpers give the word pairs of the boolean rows: On/Off, High/Low and 1/0.
QString onOff(bool v) {
    return v ? QStringLiteral("On") : QStringLiteral("Off");
}

QString highLow(bool v) {
    return v ? QStringLiteral("High") : QStringLiteral("Low");
}

QString bit(bool v) {
    return v ? QStringLiteral("1") : QStringLiteral("0");
}

QString number(int v) {
    return QString::number(v);
}

// "\n <i> <yes or no>" for each flag.
QString flags(const QVector<bool>& values, const char* yes, const char* no) {
    QString text;
    for (int i = 0; i < values.size(); ++i) {
        text += QStringLiteral("\n %1 %2").arg(i).arg(QLatin1String(values[i] ? yes : no));
    }
    return text;
}

// Degrees in one radian; the gyroscope setter multiplies by it before printing the degree sign.
constexpr double DegreesPerRadian = 57.2958;

} // namespace

SensorView::SensorView(QWidget* parent, Com* com) : QTableWidget(parent), m_com(com) {
    setRowCount(Rows);
    setColumnCount(3);
    setHorizontalHeaderLabels(
        {QStringLiteral("Function"), QStringLiteral("Value"), QStringLiteral("Apply")});
    // Each column as wide as its widest text, also as readings change: no label or reading is
    // cut short.
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Labels and Value cells keep the default item flags, so they can be edited by hand until the
    // next reply overwrites the Value text.
    for (int row = 0; row < Rows; ++row) {
        setItem(row, 0, new QTableWidgetItem(label(row)));
        setItem(row, ValueColumn, new QTableWidgetItem());
    }
    for (int row = 0; row < Rows; ++row) {
        auto* get = new QTableWidgetItem(QStringLiteral("Get"));
        // Enabled only, so a click reaches on_itemClicked without starting an edit.
        get->setFlags(Qt::ItemIsEnabled);
        setItem(row, ApplyColumn, get);
    }
    // This must follow the item creation: setValue skips rows whose Value item is missing, so an
    // earlier call would leave the cells empty.
    reset();

    // Each reading signal is connected to the setter that writes its row. A new reply kind needs a
    // row, a label, a connection here and, if it can be asked for, a case in request().
    connect(this, &QTableWidget::itemClicked, this, &SensorView::on_itemClicked);
    connect(com, &Com::hardwareVersion, this, &SensorView::setHardwareVersion);
    connect(com, &Com::softwareVersion, this, &SensorView::setSoftwareVersion);
    connect(com, &Com::distanceSensorReadings, this, &SensorView::setDistanceSensorReadings);
    connect(com, &Com::allMotorSpeeds, this, &SensorView::setAllMotorSpeeds);
    connect(com, &Com::allMotorPositions, this, &SensorView::setAllMotorPositions);
    connect(com, &Com::allMotorPidParameters, this, &SensorView::setAllMotorPidParameters);
    connect(com, &Com::odometry, this, &SensorView::setOdometry);
    connect(com, &Com::allMotorCurrentReadings, this, &SensorView::setAllMotorCurrentReadings);
    connect(com, &Com::allAnalogInputs, this, &SensorView::setAllAnalogInputs);
    connect(com, &Com::allDigitalInputs, this, &SensorView::setAllDigitalInputs);
    connect(com, &Com::bumper, this, &SensorView::setBumper);
    connect(com, &Com::powerButton, this, &SensorView::setPowerButton);
    connect(com, &Com::fpgaPower, this, &SensorView::setFpgaPower);
    connect(com, &Com::pwrOkState, this, &SensorView::setPwrOkState);
    connect(com, &Com::comExpressStates, this, &SensorView::setComExpressStates);
    connect(com, &Com::allMotorReadings, this, &SensorView::setAllMotorReadings);
    connect(com, &Com::ipAddress, this, &SensorView::setIpAddress);
    connect(com, &Com::powerSourceReadings, this, &SensorView::setPowerSourceReadings);
    connect(com, &Com::motorAccelLimits, this, &SensorView::setMotorAccelLimits);
    connect(com, &Com::gyroZAngle, this, &SensorView::setGyroZAngle);
    connect(com, &Com::canMsg, this, &SensorView::setCanMsg);
    connect(com, &Com::nrst, this, &SensorView::setNrst);
    connect(com, &Com::boot, this, &SensorView::setBoot);
    connect(com, &Com::chargerInfo, this, &SensorView::setChargerInfo);
    connect(com, &Com::chargerVersion, this, &SensorView::setChargerVersion);
    connect(com, &Com::chargerError, this, &SensorView::setChargerError);
    connect(com, &Com::batteryMin, this, &SensorView::setBatteryMin);
    connect(com, &Com::gpain, this, &SensorView::setGpain);
    connect(com, &Com::versionBits, this, &SensorView::setVersionBits);
    connect(com, &Com::gyroParam, this, &SensorView::setGyroParam);
    connect(com, &Com::kalmenoChargerInfo, this, &SensorView::setKalmenoChargerInfo);
    connect(com, &Com::motorDebug, this, &SensorView::setMotorDebug);
}

void SensorView::setValue(int row, const QString& text) {
    // item() gives null for a row outside 0 to Rows-1 or without a Value item, so such a write is
    // dropped.
    if (QTableWidgetItem* value = item(row, ValueColumn)) {
        value->setText(text);
    }
}

void SensorView::setIndexed(int first, int index, int count, const QString& text) {
    // A number from the board picks a row only when that row exists.
    if (index >= 0 && index < count) {
        // Trace: setChargerVersion with charger 2 writes row 32 + 2 = 34; charger 3 or -1 writes
        // nothing.
        setValue(first + index, text);
    }
}

void SensorView::reset() {
    for (int row = 0; row < Rows; ++row) {
        setValue(row, QStringLiteral("na"));
    }
}

void SensorView::on_itemClicked(QTableWidgetItem* item) {
    // Only the Get column sends a request to the board; clicks on labels or values do nothing
    // here.
    if (item && item->column() == ApplyColumn) {
        request(item->row());
    }
}

void SensorView::request(int row) {
    auto* link = static_cast<zel::valdrimo3::mculink::McuLink*>(m_com);
    // The indexed blocks are tested before the switch. Motor and charger numbers sent to the link
    // count from 0 (row 32 asks for charger 0), and GPAIN channels count from 1 (row 36 asks for
    // channel 1), matching the numbers the setters receive back.
    if (row >= MotorAccelRow && row < MotorAccelRow + Motors) {
        link->getMotorAccelLimits(row - MotorAccelRow);
        return;
    }
    if (row >= ChargerVersionRow && row < ChargerVersionRow + Chargers) {
        link->chargerGetVersion(row - ChargerVersionRow);
        return;
    }
    if (row > GpainRow && row <= GpainRow + GpainChannels) {
        link->getGPAIN(row - GpainRow);
        return;
    }
    // The rows with no case here are 17, 26 to 31, 41 and 42.
    switch (row) {
    case 0:
        link->getHardwareVersion();
        break;
    case 1:
        link->getSoftwareVersion();
        break;
    case 2:
        link->getDistanceSensorReadings();
        break;
    case 3:
        link->getAllMotorSpeeds();
        break;
    case 4:
        link->getAllMotorPositions();
        break;
    case 5:
        link->getAllMotorPidParameters();
        break;
    case 6:
        link->getOdometry();
        break;
    case 7:
        link->getAllMotorCurrentReadings();
        break;
    case 8:
        link->getAllAnalogInputs();
        break;
    case 9:
        link->getAllDigitalInputs();
        break;
    case 10:
        link->getBumper();
        break;
    case 11:
        link->getPowerButton();
        break;
    case 12:
        link->getFpgaPower();
        break;
    case 13:
        link->getPwrOkState();
        break;
    case 14:
        link->getComExpressStates();
        break;
    case 15:
        link->getAllMotorReadings();
        break;
    case 16:
        link->getIpAddress();
        break;
    case 22:
        link->getGyroZAngle();
        break;
    case 23:
        link->getCanMsg();
        break;
    case 24:
        link->getNrst();
        break;
    case 25:
        link->getBoot();
        break;
    case 35:
        link->getBatteryMin();
        break;
    case 39:
        link->getVersionBits();
        break;
    case 40:
        link->getGyroParam();
        break;
    default:
        // Power readings, charger info and errors, the Kalmeno charger and the motor debug
        // trace come unasked.
        break;
    }
}

void SensorView::setHardwareVersion(const QString& version) {
    setValue(0, version);
}

void SensorView::setSoftwareVersion(const QString& version) {
    setValue(1, version);
}

void SensorView::setDistanceSensorReadings(const QVector<float>& readings) {
    // list() leaves a blank after every value, so {0.5, 30} gives "0.5 30 ".
    setValue(2, list(readings, g2));
}

void SensorView::setAllMotorSpeeds(const QVector<int>& speeds) {
    setValue(3, list(speeds, number));
}

void SensorView::setAllMotorPositions(const QVector<int>& positions) {
    setValue(4, list(positions, number));
}

void SensorView::setAllMotorPidParameters(const QVector<float>& kp, const QVector<float>& ki,
                                          const QVector<float>& kd) {
    QString text;
    for (int i = 0; i < kp.size(); ++i) {
        text += QStringLiteral("%1 %2 %3\n").arg(g6(kp[i]), g6(ki.value(i)), g6(kd.value(i)));
    }
    setValue(5, text);
}

void SensorView::setOdometry(float x, float y, float rot) {
    setValue(6, QStringLiteral("%1 %2 %3").arg(g6(x), g6(y), g6(rot)));
}

void SensorView::setAllMotorCurrentReadings(const QVector<float>& currents) {
    setValue(7, list(currents, g2));
}

void SensorView::setAllAnalogInputs(const QVector<float>& values) {
    // zero5 pads each input, so {3.3, 12} gives "003.3 00012 ".
    setValue(8, list(values, zero5));
}

void SensorView::setAllDigitalInputs(int value) {
    setValue(9, QString::number(value));
}

void SensorView::setBumper(bool on) {
    setValue(10, onOff(on));
}

void SensorView::setPowerButton(bool pressed) {
    setValue(11, onOff(pressed));
}

void SensorView::setFpgaPower(bool on) {
    setValue(12, onOff(on));
}

void SensorView::setPwrOkState(bool high) {
    setValue(13, highLow(high));
}

void SensorView::setComExpressStates(bool sus_s3, bool sus_s4, bool sus_s5, bool thrm,
                                     bool thrmtrip) {
    setValue(14, QStringLiteral("SUS_S3#  :%1\nSUS_S4# : %2\nSUS_S5# : %3\nTHRM# : %4\n"
                                "THRMTRIP# : %5")
                     .arg(highLow(sus_s3), highLow(sus_s4), highLow(sus_s5), highLow(thrm),
                          highLow(thrmtrip)));
}

void SensorView::setAllMotorReadings(const QVector<int>& speeds, const QVector<int>& positions,
                                     const QVector<float>& currents) {
    QStringList lines;
    // The speeds list sets the line count; missing positions and currents read as 0. The lines are
    // joined without a trailing line feed, unlike the PID text.
    for (int i = 0; i < speeds.size(); ++i) {
        lines << QStringLiteral("M%1 vel:%2 pos:%3 current:%4")
                     .arg(i)
                     .arg(speeds[i])
                     .arg(positions.value(i))
                     .arg(g2(currents.value(i)));
    }
    setValue(15, lines.join(QLatin1Char('\n')));
}

void SensorView::setIpAddress(quint32 address, quint32 netmask) {
    setValue(16, dottedQuad(address) + QLatin1Char(' ') + dottedQuad(netmask));
}

void SensorView::setPowerSourceReadings(float battery_voltage, float system_current, bool ext_power,
                                        int num_chargers, const QString& batteryType,
                                        bool batteryLow, int batteryLowShutdownCounter) {
    // External power and battery low print as 1 or 0 through bit().
    setValue(17, QStringLiteral("Voltage: %1\nCurrent: %2\nExternal power: %3\nNum chargers: "
                                "%4\nBattery type: %5\nBattery low: %6\nBattery shutdown "
                                "counter: %7")
                     .arg(g6(battery_voltage), g6(system_current), bit(ext_power),
                          QString::number(num_chargers), batteryType, bit(batteryLow),
                          QString::number(batteryLowShutdownCounter)));
}

void SensorView::setMotorAccelLimits(int motor, float minaccel, float maxaccel) {
    // Motors 0 to 3 land on rows 18 to 21; any other motor number is dropped.
    setIndexed(MotorAccelRow, motor, Motors,
               QStringLiteral("min: %1\nmax: %2").arg(g2(minaccel), g2(maxaccel)));
}

void SensorView::setGyroZAngle(float angle, float velocity) {
    // Both values are multiplied into degrees: an angle of 1.5708 prints as "90.0002°".
    setValue(22, QStringLiteral("angle: %1\u00B0\nvelocity: %2\u00B0/s")
                     .arg(g6(angle * DegreesPerRadian), g6(velocity * DegreesPerRadian)));
}

void SensorView::setCanMsg(unsigned short id, const QByteArray& data) {
    // The id is zero-padded to three lower-case hex digits, while each data byte gets two
    // upper-case digits, and DLC is the byte count of data. Example: id 0x1A with the bytes 0x0F
    // and 0xAB gives "ID: 01a DLC: 2 data: 0F AB".
    QString text =
        QStringLiteral("ID: %1 DLC: %2 data:").arg(id, 3, 16, QLatin1Char('0')).arg(data.size());
    for (const char byte : data) {
        text += QStringLiteral(" %1")
                    .arg(static_cast<unsigned char>(byte), 2, 16, QLatin1Char('0'))
                    .toUpper();
    }
    setValue(23, text);
}

void SensorView::setNrst(bool on) {
    setValue(24, onOff(on));
}

void SensorView::setBoot(int val) {
    setValue(25, QString::number(val));
}

void SensorView::setChargerInfo(int chargerID, unsigned int time, float batteryVoltage,
                                float chargingCurrent, float bat1temp, float bat2temp,
                                int state_number, const QString& state) {
    // Charger numbers count from 0 here, while the row labels count from 1, so charger 0 fills
    // "Charger1 Info".
    setIndexed(ChargerInfoRow, chargerID, Chargers,
               QStringLiteral("time: %1s\nbattery voltage: %2V\ncharging current: %3A\nbat1 "
                              "temp: %4\uFFFDC\nbat2 temp: %5\uFFFDC\nstate #%6: %7")
                   .arg(QString::number(time), g6(batteryVoltage), g6(chargingCurrent),
                        g6(bat1temp), g6(bat2temp), QString::number(state_number), state));
}

void SensorView::setChargerVersion(int charger, int major, int minor, int patch) {
    setIndexed(ChargerVersionRow, charger, Chargers,
               QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch));
}

void SensorView::setChargerError(int charger, unsigned int time, const QString& message) {
    setIndexed(ChargerErrorRow, charger, Chargers,
               QStringLiteral("time %1\n%2").arg(QString::number(time), message));
}

void SensorView::setBatteryMin(float voltage) {
    // Shown in volts with six significant digits, so 11.5 gives "11.5V".
    setValue(35, g6(voltage) + QLatin1Char('V'));
}

void SensorView::setGpain(int channel, float voltage) {
    // Channels 1 to 3 become indices 0 to 2 and rows 36 to 38; channel 0 or 4 is dropped.
    setIndexed(GpainRow + 1, channel - 1, GpainChannels, g6(voltage) + QLatin1Char('V'));
}

void SensorView::setVersionBits(bool version0, bool version1) {
    // Two bits separated by one blank, such as "1 0".
    setValue(39, bit(version0) + QLatin1Char(' ') + bit(version1));
}

void SensorView::setGyroParam(float bias, float scale) {
    setValue(40, QStringLiteral("bias:%1 scale:%2").arg(g6(bias), g6(scale)));
}

void SensorView::setKalmenoChargerInfo(QVector<uint> times, QVector<bool> accuLoading,
                                       QVector<bool> accuConnected, QVector<bool> externalPower,
                                       QVector<bool> chargerConnected, QVector<float> voltages,
                                       QVector<int> capacities, QString text) {
    QString value;
    // Each part starts with a line feed and a blank, so the text opens with an empty line and the
    // free text comes last on a line of its own. Each list is shown in full, whatever its length.
    for (int i = 0; i < times.size(); ++i) {
        value += QStringLiteral("\n time %1: %2").arg(i).arg(times[i]);
    }
    value += flags(accuLoading, "loading", "not loading");
    value += flags(accuConnected, "connected", "not connected");
    value += flags(externalPower, "external power", "no external power");
    value += flags(chargerConnected, "charger connected", "charger not connected");
    for (int i = 0; i < voltages.size(); ++i) {
        value += QStringLiteral("\n voltage %1: %2").arg(i).arg(g6(voltages[i]));
    }
    for (int i = 0; i < capacities.size(); ++i) {
        value += QStringLiteral("\n capacity %1: %2").arg(i).arg(capacities[i]);
    }
    value += QLatin1Char('\n') + text;
    setValue(41, value);
}

void SensorView::setMotorDebug(int motor, int startTime, int, QVector<int> speeds, QVector<int>,
                               QVector<float>, QVector<int>) {
    // The cell shows only the motor, the start time and the number of speed samples.
    setValue(42, QStringLiteral("m:%1 t:%2 count:%3").arg(motor).arg(startTime).arg(speeds.size()));
}
