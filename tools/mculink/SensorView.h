#pragma once

#include <QTableWidget>
#include <QVector>

class Com;

// The reading table: one row per kind of board reply. A click on a row's "Get" cell queues
// the row's read request (sent with the next transmit); each reply shows as text in its row's
// Value cell, which reads "na" until the first one. A reply whose motor, charger or channel
// number has no row of its own is ignored. Main thread only.
class SensorView : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int Rows = 43;
    static constexpr int ValueColumn = 1;
    static constexpr int ApplyColumn = 2;

    // com is not owned and must outlive the table; its reading signals are connected here.
    SensorView(QWidget* parent, Com* com);

    // Queues the read request of a row (what a click on its "Get" cell does); rows without
    // one do nothing.
    void request(int row);

public slots:
    void setHardwareVersion(const QString& version);
    void setSoftwareVersion(const QString& version);
    void setDistanceSensorReadings(const QVector<float>& readings);
    void setAllMotorSpeeds(const QVector<int>& speeds);
    void setAllMotorPositions(const QVector<int>& positions);
    void setAllMotorPidParameters(const QVector<float>& kp, const QVector<float>& ki,
                                  const QVector<float>& kd);
    void setOdometry(float x, float y, float rot);
    void setAllMotorCurrentReadings(const QVector<float>& currents);
    void setAllAnalogInputs(const QVector<float>& values);
    void setAllDigitalInputs(int value);
    void setBumper(bool on);
    void setPowerButton(bool pressed);
    void setFpgaPower(bool on);
    void setPwrOkState(bool high);
    void setComExpressStates(bool sus_s3, bool sus_s4, bool sus_s5, bool thrm, bool thrmtrip);
    void setAllMotorReadings(const QVector<int>& speeds, const QVector<int>& positions,
                             const QVector<float>& currents);
    void setIpAddress(quint32 address, quint32 netmask);
    void setPowerSourceReadings(float battery_voltage, float system_current, bool ext_power,
                                int num_chargers, const QString& batteryType, bool batteryLow,
                                int batteryLowShutdownCounter);
    void setMotorAccelLimits(int motor, float minaccel, float maxaccel);
    void setGyroZAngle(float angle, float velocity);
    void setCanMsg(unsigned short id, const QByteArray& data);
    void setNrst(bool on);
    void setBoot(int val);
    void setChargerInfo(int chargerID, unsigned int time, float batteryVoltage,
                        float chargingCurrent, float bat1temp, float bat2temp, int state_number,
                        const QString& state);
    void setChargerVersion(int charger, int major, int minor, int patch);
    void setChargerError(int charger, unsigned int time, const QString& message);
    void setBatteryMin(float voltage);
    void setGpain(int channel, float voltage);
    void setVersionBits(bool version0, bool version1);
    void setGyroParam(float bias, float scale);
    void setKalmenoChargerInfo(QVector<uint> times, QVector<bool> accuLoading,
                               QVector<bool> accuConnected, QVector<bool> externalPower,
                               QVector<bool> chargerConnected, QVector<float> voltages,
                               QVector<int> capacities, QString text);
    void setMotorDebug(int motor, int startTime, int deltaTime, QVector<int> speeds,
                       QVector<int> speed_setpoints, QVector<float> currents,
                       QVector<int> control_points);
    // Every Value cell back to "na".
    void reset();
    void on_itemClicked(QTableWidgetItem* item);

private:
    // Sets the Value text of row first + index when index lies in 0..count-1.
    void setValue(int row, const QString& text);
    void setIndexed(int first, int index, int count, const QString& text);

    Com* m_com;
};
