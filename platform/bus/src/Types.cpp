/*
 * Gives the grappler servo, process status and process output types equality and a QDataStream
 * form, and registers them and the bus's container types with Qt's meta-type system. Each reader
 * takes the fields in the order its writer put them. Integer fields go out as qint32, so their
 * width on the wire does not depend on the C++ field types. Registering the stream operators lets
 * QMetaType::load read these types inside a QVariant; ValueReader relies on this for the bus value
 * types it accepts.
 */
#include "zel/valdrimo/rpc/Types.h"

#include <QHostAddress>
#include <QMap>
#include <QPointF>
#include <QSize>
#include <QStringList>
#include <QVariantMap>

#include <mutex>

namespace zel {
namespace valdrimo {
namespace rpc {

bool operator==(const GrapplerServoInfo& a, const GrapplerServoInfo& b) {
    return a.found == b.found && a.channel == b.channel && a.id == b.id && a.angle == b.angle &&
           a.speed == b.speed && a.error == b.error && a.cwAxisLimit == b.cwAxisLimit &&
           a.ccwAxisLimit == b.ccwAxisLimit;
}

bool operator==(const ProcessStatus& a, const ProcessStatus& b) {
    return a.id == b.id && a.state == b.state && a.error_code == b.error_code &&
           a.exit_code == b.exit_code && a.exit_status == b.exit_status;
}

bool operator==(const ProcessOutput& a, const ProcessOutput& b) {
    return a.id == b.id && a.channel == b.channel && a.data == b.data;
}

QDataStream& operator<<(QDataStream& out, const GrapplerServoInfo& v) {
    // channel, id and error are widened or narrowed to qint32, and the reader below takes them
    // back in this order.
    return out << v.found << qint32(v.channel) << qint32(v.id) << v.angle << v.speed
               << qint32(v.error) << v.cwAxisLimit << v.ccwAxisLimit;
}

QDataStream& operator>>(QDataStream& in, GrapplerServoInfo& v) {
    // The three fields go through qint32 locals, which start at 0, and are then assigned to fields
    // whose types may differ.
    qint32 channel = 0, id = 0, error = 0;
    in >> v.found >> channel >> id >> v.angle >> v.speed >> error >> v.cwAxisLimit >>
        v.ccwAxisLimit;
    v.channel = channel;
    v.id = id;
    v.error = error;
    return in;
}

QDataStream& operator<<(QDataStream& out, const ProcessStatus& v) {
    return out << qint32(v.id) << qint32(v.state) << qint32(v.error_code) << qint32(v.exit_code)
               << qint32(v.exit_status);
}

QDataStream& operator>>(QDataStream& in, ProcessStatus& v) {
    // Zeroed, so fields hold 0 when the stream runs short. The brace initialisation only matches
    // the writer while ProcessStatus declares id, state, error_code, exit_code and exit_status in
    // that order.
    qint32 f[5] = {};
    in >> f[0] >> f[1] >> f[2] >> f[3] >> f[4];
    v = ProcessStatus{f[0], f[1], f[2], f[3], f[4]};
    return in;
}

QDataStream& operator<<(QDataStream& out, const ProcessOutput& v) {
    // The data field is written by its own QDataStream operator after the two qint32 fields.
    return out << qint32(v.id) << qint32(v.channel) << v.data;
}

QDataStream& operator>>(QDataStream& in, ProcessOutput& v) {
    qint32 id = 0, channel = 0;
    in >> id >> channel >> v.data;
    v.id = id;
    v.channel = channel;
    return in;
}

void registerValueTypes() {
    // std::call_once makes repeated or concurrent calls register only once.
    static std::once_flag once;
    std::call_once(once, [] {
        // Plain and namespaced spellings: subclasses may write either in their slots.
        qRegisterMetaType<zel::rpc::ClientInfo>("zel::rpc::ClientInfo");
        // Each type is registered under both spellings and maps to the same id, so a signature
        // written either way resolves.
        qRegisterMetaType<zel::rpc::ClientInfo>("ClientInfo");
        qRegisterMetaType<zel::rpc::ClientInfoSet>("zel::rpc::ClientInfoSet");
        qRegisterMetaType<zel::rpc::ClientInfoSet>("ClientInfoSet");
        qRegisterMetaType<QVector<zel::rpc::ClientInfo>>("QVector<zel::rpc::ClientInfo>");
        qRegisterMetaType<GrapplerServoInfo>("zel::valdrimo::rpc::GrapplerServoInfo");
        qRegisterMetaType<GrapplerServoInfo>("GrapplerServoInfo");
        qRegisterMetaType<QVector<GrapplerServoInfo>>(
            "QVector<zel::valdrimo::rpc::GrapplerServoInfo>");
        qRegisterMetaType<QVector<GrapplerServoInfo>>("QVector<GrapplerServoInfo>");
        qRegisterMetaType<ProcessStatus>("zel::valdrimo::rpc::ProcessStatus");
        qRegisterMetaType<ProcessStatus>("ProcessStatus");
        qRegisterMetaType<ProcessOutput>("zel::valdrimo::rpc::ProcessOutput");
        qRegisterMetaType<ProcessOutput>("ProcessOutput");
        qRegisterMetaType<QVector<bool>>("QVector<bool>");
        qRegisterMetaType<QVector<int>>("QVector<int>");
        qRegisterMetaType<QVector<unsigned int>>("QVector<uint>");
        qRegisterMetaType<QVector<float>>("QVector<float>");
        qRegisterMetaType<QVector<double>>("QVector<double>");
        qRegisterMetaType<QVector<QString>>("QVector<QString>");
        qRegisterMetaType<QVector<QSize>>("QVector<QSize>");
        // The name is spelt as the normalised signature, with the space before the closing angle
        // bracket.
        qRegisterMetaType<QMap<QString, QVector<QSize>>>("QMap<QString,QVector<QSize> >");
        qRegisterMetaType<QHostAddress>("QHostAddress");

        // Stream operators are registered only under the namespaced names. They are what lets a
        // QVariant holding these types be written and loaded.
        qRegisterMetaTypeStreamOperators<zel::rpc::ClientInfo>("zel::rpc::ClientInfo");
        qRegisterMetaTypeStreamOperators<zel::rpc::ClientInfoSet>("zel::rpc::ClientInfoSet");
        qRegisterMetaTypeStreamOperators<GrapplerServoInfo>(
            "zel::valdrimo::rpc::GrapplerServoInfo");
        qRegisterMetaTypeStreamOperators<ProcessStatus>("zel::valdrimo::rpc::ProcessStatus");
        qRegisterMetaTypeStreamOperators<ProcessOutput>("zel::valdrimo::rpc::ProcessOutput");
    });
}

} // namespace rpc
} // namespace valdrimo
} // namespace zel
