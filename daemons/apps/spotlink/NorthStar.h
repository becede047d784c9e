#pragma once

#include <QObject>
#include <QString>

class NS1;
class NS2;

// The localisation sensor of spotlink, whichever protocol it speaks. Forwards room and
// calibration from the bus to it, and turns each of its poses by the mounting orientation
// before passing it on through report().
class NorthStar : public QObject {
    Q_OBJECT
public:
    NorthStar();
    ~NorthStar() override;

    // Tries the command protocol, then the tag protocol.
    bool open(const QString& device);

    void setOrientation(int orientation) { _orientation = orientation; }
    int orientation() const { return _orientation; }

    // The position turned by a quarter turn counter-clockwise per step of the orientation code
    // (0 to 3; any other code leaves it as it is).
    static void turn(int orientation, float& x, float& y);

signals:
    void report(float pose_x, float pose_y, unsigned short r, float pose_theta,
                unsigned short numGoodSpots, unsigned short spot0_mag, unsigned short spot1_mag,
                unsigned int sequenceNumber, int roomReported);

public slots:
    void start();
    void on_set_northstar_parameters_changed(unsigned int room, float ceilingCal);
    void on_report(float pose_x, float pose_y, unsigned short r, float pose_theta,
                   unsigned short numGoodSpots, unsigned short spot0_mag, unsigned short spot1_mag,
                   unsigned int sequenceNumber, int roomReported);

private:
    NS1* _ns1 = nullptr;
    NS2* _ns2 = nullptr;
    int _orientation = 1;
};
