#pragma once

// Robot pose in the odometry frame: metres and radians.
struct Pose {
    double x = 0.0;
    double y = 0.0;
    double phi = 0.0;
};

// Wraps an angle into [-pi, pi) in constant time, whatever its size. A value that is not finite
// comes back unchanged.
double wrapAngle(double phi);

// Advances the pose by one wheel reading: the heading first, then the position along the new
// heading. vx and vy are body velocities in m/s, omega in rad/s, dt in seconds.
void integratePose(Pose* pose, float vx, float vy, float omega, float dt);
