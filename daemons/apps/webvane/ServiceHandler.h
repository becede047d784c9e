#pragma once
// The robot's services over HTTP: the group tree with each service's unit state, the status
// text of one service, and start, stop, enable and disable of one service. Which services exist
// and how they are switched is known to four site scripts; each runs with an argument vector
// and 500 ms to answer (a script still running then is killed and counts as failed).
//
// Only a service that the listing script names (a template name "x@" also admits the instances
// "x@..." the state script reports), written in unit-name characters without a leading "-",
// reaches a script or systemctl; systemctl gets "--" before the name.
//
// The functions keep no state and may run on any HTTP worker thread.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

struct ServiceScripts {
    QString state;     // Scripts/servicestate
    QString list;      // Scripts/listservices
    QString startStop; // Scripts/startstopservice
    QString enable;    // Scripts/enableservice
    QString systemctl = QStringLiteral("systemctl");
    QString unitFolder = QStringLiteral("/etc/systemd/system");
};

struct ServiceState {
    QString id; // unit name without ".service"
    QString load;
    QString active;
    QString sub;
    QString description; // the first word of the unit's description
};

// The rows of the state script's output by id (status markers and headings left out).
QMap<QString, ServiceState> parseServiceState(const QByteArray& output);
QMap<QString, ServiceState> getServiceState(const ServiceScripts& scripts);
// The non-empty lines the listing script prints for the group.
QStringList serviceList(const ServiceScripts& scripts, const QString& group);
QJsonObject serviceStateObject(const ServiceScripts& scripts, const QString& name,
                               const QMap<QString, ServiceState>& states, int& id);

// GET /data/services.
QByteArray createServiceData(const ServiceScripts& scripts);
// GET /data/servicestatus/<name>: [{"text": line}, ...]; empty for a name that is not a listed
// service.
QByteArray createServiceStatusData(const ServiceScripts& scripts, const QString& name);

// PUT bodies: the service name. True when the script ran to its end within the time limit;
// out is then its standard output. False, with no script run, for a name that is not a listed
// service.
bool startService(const ServiceScripts& scripts, const QByteArray& body, QByteArray& out);
bool stopService(const ServiceScripts& scripts, const QByteArray& body, QByteArray& out);
bool activateService(const ServiceScripts& scripts, const QByteArray& body, QByteArray& out);
bool deactivateService(const ServiceScripts& scripts, const QByteArray& body, QByteArray& out);
