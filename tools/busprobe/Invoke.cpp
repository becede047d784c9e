#include "Invoke.h"

#include "Text.h"

#include <QHostAddress>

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
    // The publisher by its name in the bus client's topic table: a topic's own, or a family's
    // that takes the channel first. set_log is the library's own: it names this program.
    const QString& name = call.publisher;
    const zel::valdrimo::rpc::TopicRow* row = nullptr;
    QStringList types;
    bool family = false;
    const bool log = name == QLatin1String("set_log") && call.args.size() == 2;
    bool found = log;
    if (log)
        types = QStringList{QStringLiteral("QString"), QStringLiteral("int")};
    for (const zel::valdrimo::rpc::TopicRow& r : zel::valdrimo::rpc::Client::topicRows()) {
        if (found)
            break;
        if (r.publisher == name && r.types.size() == call.args.size()) {
            row = &r;
            types = r.types;
            found = true;
        } else if (r.familyPublisher == name && !name.isEmpty() &&
                   r.types.size() + 1 == call.args.size()) {
            family = true;
            types = QStringList{QStringLiteral("unsigned int")} + r.types;
            found = true;
        }
    }
    if (!found) {
        *error = fill(QStringLiteral("The bus library has no publisher %1"), {name});
        return false;
    }

    // Values in the publisher's own types; the planner gives most of them exactly.
    QVariantList values;
    for (int i = 0; i < call.args.size(); ++i) {
        const QByteArray type = QMetaObject::normalizedType(types.at(i).toLatin1().constData());
        const QVariant& value = call.args.at(i);
        if (type == "QHostAddress")
            values << QVariant::fromValue(QHostAddress(value.toString()));
        else if (type == "QVector<zel::valdrimo::rpc::GrapplerServoInfo>")
            values << QVariant::fromValue(grapplerServos(value.value<QVector<echo::Servo>>()));
        else if (QMetaType::type(type.constData()) == value.userType())
            values << value;
        else {
            *error = fill(QStringLiteral("Publisher %1 takes %2 where %3 was made"),
                          {name, QString::fromLatin1(type), QString::fromLatin1(value.typeName())});
            return false;
        }
    }
    if (log) {
        // Sends whenever the connection stands.
        const bool connected = bus.isConnected();
        bus.set_log(values[0].toString(), values[1].toInt());
        return connected;
    }
    if (family) {
        // The topic of the channel; none: nothing is sent, as by the family's publisher.
        const unsigned channel = values.takeFirst().toUInt();
        row = nullptr;
        for (const zel::valdrimo::rpc::TopicRow& r : zel::valdrimo::rpc::Client::topicRows())
            if (r.familyPublisher == name && r.channel >= 0 && unsigned(r.channel) == channel)
                row = &r;
        if (!row)
            return false;
    }
    return bus.publishValues(row->name, values);
}

} // namespace busprobe
