#include "Invoke.h"

#include "Text.h"

#include <QHostAddress>
#include <QMetaMethod>

using namespace busprobe;
using zel::valdrimo::rpc::GrapplerServoInfo;

namespace {

QVector<GrapplerServoInfo> grapplerServos(const QVector<echo::Servo>& data) {
    QVector<GrapplerServoInfo> out;
    for (const echo::Servo& s : data) {
        GrapplerServoInfo g;
        g.found = s.found;
        g.channel = s.channel;
        g.id = s.id;
        g.angle = static_cast<float>(s.angle);
        g.speed = static_cast<float>(s.speed);
        g.error = s.error;
        g.cwAxisLimit = static_cast<float>(s.cwAxisLimit);
        g.ccwAxisLimit = static_cast<float>(s.ccwAxisLimit);
        out << g;
    }
    return out;
}

} // namespace

namespace busprobe {

bool invokePublisher(zel::valdrimo::rpc::Client& bus, const PubCall& call, QString* error) {
    // The publishers are slots of the bus client; find the one with this name and arity.
    const QMetaObject* mo = bus.metaObject();
    QMetaMethod method;
    const QByteArray name = call.publisher.toLatin1();
    for (int i = 0; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.name() == name && m.parameterCount() == call.args.size()) {
            method = m;
            break;
        }
    }
    if (!method.isValid()) {
        *error = fill(QStringLiteral("The bus library has no publisher %1"), {call.publisher});
        return false;
    }

    // Arguments in the publisher's own types; the planner gives most of them exactly.
    QVector<QHostAddress> addresses;
    addresses.reserve(call.args.size());
    QVector<QVector<GrapplerServoInfo>> servoLists;
    servoLists.reserve(call.args.size());
    QGenericArgument argv[10];
    for (int i = 0; i < call.args.size(); ++i) {
        const QByteArray type = method.parameterTypes().at(i);
        const QVariant& value = call.args.at(i);
        if (type == "QHostAddress") {
            addresses << QHostAddress(value.toString());
            argv[i] = QGenericArgument(type.constData(), &addresses.last());
        } else if (type == "QVector<zel::valdrimo::rpc::GrapplerServoInfo>") {
            servoLists << grapplerServos(value.value<QVector<echo::Servo>>());
            argv[i] = QGenericArgument(type.constData(), &servoLists.last());
        } else if (QMetaType::type(type.constData()) == value.userType()) {
            argv[i] = QGenericArgument(type.constData(), value.constData());
        } else {
            *error = fill(
                QStringLiteral("Publisher %1 takes %2 where %3 was made"),
                {call.publisher, QString::fromLatin1(type), QString::fromLatin1(value.typeName())});
            return false;
        }
    }
    // A publisher without a result (set_log) sends whenever the connection stands.
    if (method.returnType() == QMetaType::Void) {
        const bool connected = bus.isConnected();
        method.invoke(&bus, Qt::DirectConnection, argv[0], argv[1], argv[2], argv[3], argv[4],
                      argv[5], argv[6], argv[7], argv[8], argv[9]);
        return connected;
    }
    bool sent = false;
    if (!method.invoke(&bus, Qt::DirectConnection, Q_RETURN_ARG(bool, sent), argv[0], argv[1],
                       argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8], argv[9]))
        return false;
    return sent;
}

} // namespace busprobe
