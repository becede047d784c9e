// Feeds arbitrary bytes to the parsers of webvane's administration side. The first byte picks
// the parser, the rest is its input. Whatever arrives must be refused or parsed, never read out
// of bounds; an accepted network form must give the argument count of its shape, and an edit
// must keep every address of the file.

#include "ConfigEditor.h"
#include "ConfigHandler.h"
#include "EthConfig.h"
#include "ScriptRunner.h"
#include "ServiceHandler.h"
#include "WlanConfig.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), int(size - 1));
    QStringList args;
    switch (data[0] % 6) {
    case 0:
        if (ethArguments(input, &args) && args.size() != 13)
            std::abort();
        break;
    case 1:
        if (wlanArguments(input, &args) && args.size() != 4 && args.size() != 8)
            std::abort();
        break;
    case 2: {
        QMap<QString, QMap<QString, QString>> map;
        iterateConfig(QJsonDocument::fromJson(input).object(), map);
        break;
    }
    case 3: {
        // The input is a file; its first line's words become new values of its settings.
        zel::valdrimo::daemons::ConfigReader before;
        before.parse(input, QStringLiteral("/f.conf"));
        ConfigEditor editor;
        int i = 0;
        for (auto it = before.items().constBegin(); it != before.items().constEnd(); ++it)
            editor.setValue(it.key(), QString::number(i++));
        bool changed = false;
        zel::valdrimo::daemons::ConfigReader after;
        after.parse(editor.edit(input, QStringLiteral("/f.conf"), &changed),
                    QStringLiteral("/f.conf"));
        if (after.items().keys() != before.items().keys())
            std::abort();
        break;
    }
    case 4:
        parseServiceState(input);
        break;
    default: {
        static ScriptRunner runner(ScriptRunnerSettings{});
        runner.parseValdrimoViewOutput(input);
        break;
    }
    }
    return 0;
}
