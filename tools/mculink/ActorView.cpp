/*
 * Fills the request table and turns a row's typed Value text into a McuLink request. describe and
 * apply share one row layout and must change together: rows 0–3 are motor speed, 4–7 position,
 * 8–11 PID, 18–23 PWM, 24–27 motor on, 32–35 mode and 38–41 acceleration limits. The rows between
 * these hold single requests, and row 50 starts the hotswap. A click in the Apply column calls
 * apply with that row's Value text. An edit in a motor-speed row's Repeat cell starts or stops
 * that motor's timer, whose timeout sends the speed and transmits.
 */
#include "ActorView.h"

#include "RequestText.h"

#include "zel/valdrimo3/mculink/McuLink.h"

#include <QHeaderView>
#include <QTimer>

#include <algorithm>
#include <climits>

using namespace requesttext;

namespace {

struct Row {
    QString label;
    QString tooltip;
};

// Row numbers here must match apply's branches, which pick the request from the same ranges; row
// 50 is the only table row no case names, so it takes the default.
Row describe(int row) {
    const auto motor = [](const char* format, int m) { return QString::fromLatin1(format).arg(m); };
    if (row < 4) {
        return {motor("Motor %1 speed", row), motor("speed set-point of motor %1 in rpm", row)};
    }
    if (row < 8) {
        return {motor("Motor %1 pos", row - 4), {}};
    }
    if (row < 12) {
        return {motor("Motor %1 pid params", row - 8), {}};
    }
    if (row >= 18 && row < 24) {
        // PWM channels count from 1: row 18 is PWM1 and row 23 is PWM6, the same row - 17 that
        // apply sends.
        return {motor("PWM%1", row - 17), {}};
    }
    if (row >= 24 && row < 28) {
        return {motor("Motor %1 on", row - 24), {}};
    }
    if (row >= 32 && row < 36) {
        return {motor("Motor %1 mode", row - 32), {}};
    }
    if (row >= 38 && row < 42) {
        return {motor("Motor%1 accel limits", row - 38),
                QStringLiteral("set motor accel limits: minaccel [rpm/s]   maxaccel [rpm/s]")};
    }
    switch (row) {
    case 12:
        return {QStringLiteral("DOUT"), {}};
    case 13:
        return {QStringLiteral("Relays"), {}};
    case 14:
        return {QStringLiteral("Odometry"), {}};
    case 15:
        return {QStringLiteral("Odometry rot"), {}};
    case 16:
        return {QStringLiteral("FPGA power"), {}};
    case 17:
        return {QStringLiteral("PwrOk state"), {}};
    case 28:
        return {QStringLiteral("PWRBTN#"), {}};
    case 29:
        return {QStringLiteral("Sys Reset"), {}};
    case 30:
        return {QStringLiteral("IP address"),
                QStringLiteral("address netmask\nexample\n192.168.0.10 255.255.255.0")};
    case 31:
        return {QStringLiteral("Emergency bumper"), {}};
    case 36:
        return {QStringLiteral("Reset Lpc"),
                QStringLiteral("0: simple reset\n1: enter USB bootloader")};
    case 37:
        return {QStringLiteral("Power off"), QStringLiteral("power off system")};
    case 42:
        return {QStringLiteral("CAN message"),
                QStringLiteral("CAN message: id (0 - 7FF), up to 8 data bytes (0 - FF)")};
    case 43:
        return {QStringLiteral("Nrst"), QStringLiteral("Reset charger 0=reset 1=no reset")};
    case 44:
        return {QStringLiteral("Boot"),
                QStringLiteral("Start charger RS232 bootloader after reset.\n1-bootloader "
                               "charger 0\n2 bootloader charger 1\n3 bootloader charger 2")};
    case 45:
        return {QStringLiteral("Charger reset"),
                QStringLiteral("Reset charger.\n1 -> charger1 0\n2 -> charger2\n3 -> charger3")};
    case 46:
        return {QStringLiteral("Battery Min"), QStringLiteral("Set minimum voltage: pb nimh")};
    case 47:
        return {QStringLiteral("Gyro bias"), QStringLiteral("Set gyro bias")};
    case 48:
        return {QStringLiteral("Gyro scale"), QStringLiteral("Set gyro scale")};
    case 49:
        return {QStringLiteral("Motor debug"), QStringLiteral("Set motor debug")};
    default:
        return {QStringLiteral("Start hotswap"), QStringLiteral("Start hotswap")};
    }
}

// The set-point field of the speed request is 16 bits wide.
int motorSpeed(const QString& text) {
    // The bounds handed to integer are -32768 and 32767.
    return integer(text, SHRT_MIN, SHRT_MAX);
}

} // namespace

// Every row gets a label, a Value item (with a tooltip where describe gives one) and a "Set" item;
// only motor-speed rows get a Repeat cell, starting at "0". One repeating timer per motor is
// created and stays stopped until an interval is typed.
ActorView::ActorView(QWidget* parent, zel::valdrimo3::mculink::McuLink* link)
    : QTableWidget(parent), m_link(link) {
    setRowCount(Rows);
    setColumnCount(4);
    setHorizontalHeaderLabels({QStringLiteral("Function"), QStringLiteral("Value"),
                               QStringLiteral("Apply"), QStringLiteral("Repeat interval")});
    // Each column as wide as its widest text, also as values are typed: no label is cut short.
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // All items are set before itemChanged is connected, so filling the table never reaches
    // on_itemChanged.
    for (int row = 0; row < Rows; ++row) {
        const Row r = describe(row);
        auto* value = new QTableWidgetItem();
        if (!r.tooltip.isEmpty()) {
            value->setToolTip(r.tooltip);
        }
        setItem(row, ValueColumn, value);
        setItem(row, 0, new QTableWidgetItem(r.label));
        // The first Motors rows are the motor-speed rows; other rows have no Repeat item, so no
        // edit there can start a timer.
        if (row < Motors) {
            setItem(row, RepeatColumn, new QTableWidgetItem(QStringLiteral("0")));
        }
    }
    for (int row = 0; row < Rows; ++row) {
        auto* set = new QTableWidgetItem(QStringLiteral("Set"));
        // Enabled only, so the cell cannot be edited or selected and keeps reading "Set", yet a
        // click on it still reaches itemClicked.
        set->setFlags(Qt::ItemIsEnabled);
        setItem(row, ApplyColumn, set);
    }
    connect(this, &QTableWidget::itemClicked, this, &ActorView::on_itemClicked);
    connect(this, &QTableWidget::itemChanged, this, &ActorView::on_itemChanged);
    for (int m = 0; m < Motors; ++m) {
        // Parented to the table, so it is deleted with it; a timer's index in m_timers is its
        // motor number, which the timeout handler looks up.
        auto* timer = new QTimer(this);
        timer->setSingleShot(false);
        connect(timer, &QTimer::timeout, this, &ActorView::on_setMotorSpeedTimer_timeout);
        m_timers.append(timer);
    }
}

// Clicks outside the Apply column are ignored; a missing Value item counts as empty text.
void ActorView::on_itemClicked(QTableWidgetItem* item) {
    if (!item || item->column() != ApplyColumn) {
        return;
    }
    const QTableWidgetItem* value = this->item(item->row(), ValueColumn);
    apply(item->row(), value ? value->text() : QString());
}

void ActorView::apply(int row, const QString& text) {
    auto* link = m_link;
    // Checked first, so an out-of-range row never falls through to the default branch, which would
    // start the hotswap.
    if (row < 0 || row >= Rows) {
        return;
    }
    if (row < 4) {
        link->setMotorSpeed(row, motorSpeed(text));
    } else if (row < 8) {
        link->setMotorPosition(row - 4, integer(text));
    } else if (row < 12) {
        const QVector<float> v = reals(text, 3);
        link->setMotorPidParameters(row - 8, v[0], v[1], v[2]);
    } else if (row >= 18 && row < 24) {
        // row - 17 gives channels 1 to 6, as describe labels them.
        link->setPwm(row - 17, byte(text));
    } else if (row >= 24 && row < 28) {
        link->setMotorOn(row - 24, flag(text));
    } else if (row >= 32 && row < 36) {
        link->setMotorMode(row - 32, byte(text));
    } else if (row >= 38 && row < 42) {
        const QVector<float> v = reals(text, 2);
        link->setMotorAccelLimits(row - 38, v[0], v[1]);
    } else {
        switch (row) {
        case 12:
            link->setAllDigitalOutputs(requesttext::mask(text));
            break;
        case 13:
            link->setAllRelays(requesttext::mask(text));
            break;
        case 14: {
            const QVector<float> v = reals(text, 3);
            link->setOdometry(v[0], v[1], v[2]);
            break;
        }
        case 15:
            link->setOdometryRotation(real(text));
            break;
        case 16:
            link->setFpgaPower(flag(text));
            break;
        case 17:
            link->setPwrOkState(flag(text));
            break;
        case 28:
            link->setPwrBtn(flag(text));
            break;
        case 29:
            link->setSysReset(flag(text));
            break;
        case 30:
            // When address yields nothing, no request is queued and the refusal goes through the
            // link's log callback instead.
            if (const std::optional<Address> a = address(text)) {
                link->setIpAddress(a->address, a->mask);
            } else {
                link->logCb("IP address refused: an octet is above 255");
            }
            break;
        case 31:
            link->setEmergencyBumper(flag(text));
            break;
        case 36:
            link->resetLpc(flag(text));
            break;
        // Power off and the hotswap default take no value; their text is ignored.
        case 37:
            link->powerOff();
            break;
        case 42: {
            const CanFrame f = can(text);
            link->canMsg(f.id, f.dlc, f.data.data(), f.data.size());
            break;
        }
        case 43:
            link->setNrst(flag(text));
            break;
        case 44:
            link->setBoot(byte(text));
            break;
        // Whatever integer returns, the clamp keeps the index in 0..2: "2" gives 1, "4" gives 3
        // and so 2, and "0" gives -1 and so 0.
        case 45:
            // Charger n is the board's charger n - 1; only three exist.
            link->chargerClearError(std::clamp(integer(text, -1, 4) - 1, 0, 2));
            break;
        case 46: {
            const QVector<float> v = reals(text, 2);
            link->setBatteryMin(v[0], v[1]);
            break;
        }
        case 47:
            link->setGyroBias(real(text));
            break;
        case 48:
            link->setGyroScale(real(text));
            break;
        case 49:
            link->setMotorDebug(byte(text));
            break;
        default:
            link->setKalmenoChargerHotswapStart();
            break;
        }
    }
}

// Only Repeat cells of motor rows count. An interval below 1 stops the timer. Any other value
// starts the timer, or restarts it if it is running, with that many milliseconds, so "250" sends
// the speed four times a second.
void ActorView::on_itemChanged(QTableWidgetItem* item) {
    if (!item || item->column() != RepeatColumn || item->row() < 0 || item->row() >= Motors) {
        return;
    }
    // value returns null for an index outside m_timers rather than failing.
    QTimer* timer = m_timers.value(item->row());
    if (!timer) {
        return;
    }
    const int interval = integer(item->text());
    if (interval < 1) {
        timer->stop();
    } else {
        timer->start(interval);
    }
}

// The motor is found from which timer fired. The Value text is read on each tick, so a new speed
// takes effect without restarting the timer. Unlike a click on "Set", each tick transmits at once.
void ActorView::on_setMotorSpeedTimer_timeout() {
    const int m = m_timers.indexOf(qobject_cast<QTimer*>(sender()));
    if (m < 0) {
        return;
    }
    const QTableWidgetItem* value = item(m, ValueColumn);
    // A missing Value item counts as empty text.
    m_link->setMotorSpeed(m, motorSpeed(value ? value->text() : QString()));
    m_link->transmit();
}
