// webvane's parsing of what a client sends: the first byte picks the resource, the rest is the
// query string or the body. The dispatcher runs without robot objects, so the commands end in
// their parsers and the login in the session map.

#include "AccessManager.h"
#include "DataHandler.h"
#include "MyDigitalOutputArray.h"
#include "MyOmniDrive.h"
#include "configuration.h"
#include "utils.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        configSetValue("Login/administrator", "ad");
        configSetValue("Login/operator", "op");
        AccessManager::init();
        return true;
    }();
    (void)ready;
    static DataHandler handler;
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const QByteArray body = QByteArray::fromStdString(text);
    QByteArray out;
    switch (data[0] % 6) {
    case 0: {
        const HttpVariables vars = queryVariables(text);
        maskSessionIds(QString::fromStdString(text));
        handler.data(QStringLiteral("/data/userrole"), vars);
        break;
    }
    case 1:
        handler.setData(QStringLiteral("/data/login"),
                        {{QStringLiteral("sid"), QStringLiteral("s")}}, body, out);
        break;
    case 2: {
        DriveCommand command;
        QString error;
        if (parseDriveCommand(body, &command, &error))
            driveCommandProblem(command, DriveLimits{2, 2, 3});
        break;
    }
    case 3: {
        std::vector<int> values;
        QString message;
        parseSwitchArray(body, 8, QStringLiteral("F"), QStringLiteral("count"), &values, &message);
        break;
    }
    case 4:
        handler.data(QString::fromStdString(text), {});
        handler.setData(QString::fromStdString(text), {}, body, out);
        break;
    default:
        suffixOf(QString::fromStdString(text));
        break;
    }
    return 0;
}
