#pragma once

#include "zel/rpc/ClientInfo.h"

#include <QByteArray>
#include <QDataStream>
#include <QMetaType>
#include <QVector>

namespace zel {
namespace valdrimo {
namespace rpc {

// One servo of the gripper arm: angles and axis limits in degrees, speed in rpm.
struct GrapplerServoInfo {
    bool found = false;
    int channel = 0;
    int id = 0;
    float angle = 0.0f;
    float speed = 0.0f;
    int error = 0;
    float cwAxisLimit = 0.0f;
    float ccwAxisLimit = 0.0f;
};

// State of a program started on the robot.
struct ProcessStatus {
    int id = 0;
    int state = 0;
    int error_code = 0;
    int exit_code = 0;
    int exit_status = 0;
};

// A piece of output of a program started on the robot; channel tells stdout from stderr.
struct ProcessOutput {
    int id = 0;
    int channel = 0;
    QByteArray data;
};

bool operator==(const GrapplerServoInfo& a, const GrapplerServoInfo& b);
bool operator==(const ProcessStatus& a, const ProcessStatus& b);
bool operator==(const ProcessOutput& a, const ProcessOutput& b);
inline bool operator!=(const GrapplerServoInfo& a, const GrapplerServoInfo& b) {
    return !(a == b);
}
inline bool operator!=(const ProcessStatus& a, const ProcessStatus& b) {
    return !(a == b);
}
inline bool operator!=(const ProcessOutput& a, const ProcessOutput& b) {
    return !(a == b);
}

// Wire forms: the fields in declaration order.
QDataStream& operator<<(QDataStream& out, const GrapplerServoInfo& v);
QDataStream& operator>>(QDataStream& in, GrapplerServoInfo& v);
QDataStream& operator<<(QDataStream& out, const ProcessStatus& v);
QDataStream& operator>>(QDataStream& in, ProcessStatus& v);
QDataStream& operator<<(QDataStream& out, const ProcessOutput& v);
QDataStream& operator>>(QDataStream& in, ProcessOutput& v);

// Registers every type that the bus signals carry with Qt's meta-type system (queued
// connections, QVariant streaming). Called by the client's constructor; safe to call again.
void registerValueTypes();

} // namespace rpc
} // namespace valdrimo
} // namespace zel

Q_DECLARE_METATYPE(zel::valdrimo::rpc::GrapplerServoInfo)
Q_DECLARE_METATYPE(zel::valdrimo::rpc::ProcessStatus)
Q_DECLARE_METATYPE(zel::valdrimo::rpc::ProcessOutput)
