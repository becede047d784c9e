#pragma once

// The robot objects of the high-level API. Each one maps to the bus topics that carry its data;
// see Com.h for the threading contract, the binding to a Com and when values change.
//
// Values that come with the wrong number of entries are cut or padded with zeros to the sizes
// given here; a value that cannot be decoded at all is dropped by the bus client.
//
// Units are those of the bus: metres, radians, m/s, rad/s, volts, amperes, degrees Celsius.

#include "zel/valdrimo/api2/Com.h"

#include <string>
#include <vector>

namespace zel {
namespace valdrimo {
namespace api2 {

// Images of topic image<channel> (JPEG as the camera daemon publishes them). Subscribes while
// bound, so the camera daemon grabs only while a bound Camera exists.
class Camera : public ComObject {
public:
    explicit Camera(const ComId& id = ComId(), unsigned int channel = 0);
    unsigned int channel() const { return m_channel; }

    // On (the default): getImage decodes JPEG images to RGB, three bytes a pixel, row after
    // row. Off: getImage copies the bytes as they came.
    void setJPGDecodingEnabled(bool enabled);
    bool isJPGDecodingEnabled() const;

    // True when an image can be fetched. count (may be null) receives the number of images that
    // arrived since the last getImage.
    bool isNewImageAvailable(unsigned int* count) const;

    // Writes the latest image into *image, which holds size bytes. width and height receive the
    // size of the pixels written, both 0 when the bytes are undecoded JPEG data; numBytes the
    // number of bytes written. An image larger than size writes nothing and gives 0 in all three
    // (also with no image, or a JPEG image that does not decode). Any output pointer may be null.
    bool getImage(unsigned char** image, unsigned int size, unsigned int* width,
                  unsigned int* height, unsigned int* numBytes);

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;

    const unsigned int m_channel;
    bool m_decode = true;
    struct Image;
    std::shared_ptr<const Image> m_image;
    unsigned int m_newImages = 0;
};

// One scan of the laser range finder.
struct LaserRangeFinderReadings {
    unsigned int seq = 0;
    long long stamp = 0; // the scanner's time stamp, milliseconds
    float angle_min = 0, angle_max = 0, angle_increment = 0; // rad
    float time_increment = 0, scan_time = 0;                 // s
    float range_min = 0, range_max = 0;                      // m
    std::vector<float> ranges;                               // m, one per point
    std::vector<float> intensities;                          // one per intensity value read
};

// Scans of topic scan<channel>. Subscribes while bound.
class LaserRangeFinder : public ComObject {
public:
    explicit LaserRangeFinder(const ComId& id = ComId(), unsigned int channel = 0);
    unsigned int channel() const { return m_channel; }
    LaserRangeFinderReadings readings() const;

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;

    const unsigned int m_channel;
    LaserRangeFinderReadings m_readings;
};

// Drive commands (topic omnidrive).
class OmniDrive : public ComObject {
public:
    explicit OmniDrive(const ComId& id = ComId());
    // m/s, m/s, rad/s; zeros stop. A value that is not finite throws and sends nothing.
    void setVelocity(float vx, float vy, float omega);

private:
    bool wants(const detail::Key&) const override { return false; }
    void receive(const detail::Message&) override {}
};

// Odometry (topic odometry).
class Odometry : public ComObject {
public:
    explicit Odometry(const ComId& id = ComId());

protected:
    virtual void readingsEvent(double x, double y, double phi, float vx, float vy, float omega,
                               unsigned int sequence);

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;
};

// The IO board's information block (topic controllerinfo, a JSON document).
class ControllerInfo : public ComObject {
public:
    explicit ControllerInfo(const ComId& id = ComId());

protected:
    virtual void controllerinfoEvent(const char* data, unsigned int size);

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;
};

// The chargers' information block (topic kalmeno_charger_info, a JSON document).
class KalmenoCharger : public ComObject {
public:
    explicit KalmenoCharger(const ComId& id = ComId());

protected:
    virtual void kalmeno_charger_infoEvent(const char* data, unsigned int size);

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;
};

// One charger (topics charger<n>_info and charger<n>_version), charger 0 until set.
class Charger : public ComObject {
public:
    static constexpr int NumChargers = 3;

    explicit Charger(const ComId& id = ComId());
    // 0 to 2; any other number throws. Clears the values; the new charger's latest values come
    // on the next pump.
    void setChargerNumber(int number);
    int chargerNumber() const;

    unsigned int time() const;
    int state_number() const;
    float batteryVoltage() const;
    float chargingCurrent() const;
    float bat1temp() const;
    float bat2temp() const;
    std::string state() const; // UTF-8
    void version(int* major, int* minor, int* patch) const;

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;

    int m_number = 0;
    unsigned int m_time = 0;
    int m_stateNumber = 0;
    float m_voltage = 0, m_current = 0, m_bat1temp = 0, m_bat2temp = 0;
    std::string m_state;
    int m_version[3] = {0, 0, 0};
};

// Battery and power supply (topic battery).
class PowerManagement : public ComObject {
public:
    explicit PowerManagement(const ComId& id = ComId());
    float voltage() const;
    bool ext_power() const;
    bool batteryLow() const;
    int num_chargers() const;
    int batteryLowShutdownCounter() const;
    std::string batteryType() const; // UTF-8

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;

    float m_voltage = 0;
    bool m_extPower = false, m_batteryLow = false;
    int m_numChargers = 0, m_shutdownCounter = 0;
    std::string m_batteryType;
};

// The bumper (topic bumper). Every change is delivered, in order.
class Bumper : public ComObject {
public:
    explicit Bumper(const ComId& id = ComId());
    bool value() const; // true while the bumper has contact

protected:
    virtual void bumperEvent(bool hasContact) { (void)hasContact; }

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;

    bool m_value = false;
};

// The eight analog inputs (topic analog_input), volts.
class AnalogInputArray : public ComObject {
public:
    explicit AnalogInputArray(const ComId& id = ComId());
    static unsigned int numAnalogInputs() { return 8; }
    // Fills numAnalogInputs() values, input 0 first.
    void values(float* values) const;

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;

    float m_values[8] = {};
};

// The eight digital inputs (topic digital_input).
class DigitalInputArray : public ComObject {
public:
    explicit DigitalInputArray(const ComId& id = ComId());
    static unsigned int numDigitalInputs() { return 8; }
    // Fills numDigitalInputs() values of 0 or 1, input 0 first.
    void values(int* values) const;

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;

    int m_values[8] = {};
};

// The nine distance sensors (topic distance_sensors), metres.
class DistanceSensorArray : public ComObject {
public:
    explicit DistanceSensorArray(const ComId& id = ComId());
    static unsigned int numDistanceSensors() { return 9; }
    // Fills numDistanceSensors() values, sensor 0 first.
    void distances(float* distances) const;

private:
    bool wants(const detail::Key& key) const override;
    void receive(const detail::Message& message) override;

    float m_values[9] = {};
};

// The eight digital outputs (topic set_digital_output_array).
class DigitalOutputArray : public ComObject {
public:
    explicit DigitalOutputArray(const ComId& id = ComId());
    static unsigned int numDigitalOutputs() { return 8; }
    // Exactly numDigitalOutputs() values, output 0 first; non-zero switches on. Another count
    // throws and sends nothing.
    void setValues(const int* values, unsigned int count);

private:
    bool wants(const detail::Key&) const override { return false; }
    void receive(const detail::Message&) override {}
};

// The two relays (topic set_relay_array).
class RelayArray : public ComObject {
public:
    explicit RelayArray(const ComId& id = ComId());
    static unsigned int numRelays() { return 2; }
    // Exactly numRelays() values, relay 0 first; non-zero switches on. Another count throws
    // and sends nothing.
    void setValues(const int* values, unsigned int count);

private:
    bool wants(const detail::Key&) const override { return false; }
    void receive(const detail::Message&) override {}
};

} // namespace api2
} // namespace valdrimo
} // namespace zel
