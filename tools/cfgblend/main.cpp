/*
 * Merges one configuration file into another from the command line. Verbosity flags are taken out
 * of the arguments, and exactly two paths must remain. The first path is read by ConfigReader, its
 * items go to ConfigEditor, and the editor writes the second path. The exit status is 0 on success
 * or when help is shown, and 1 after a read or write failure, which is reported on standard error.
 */
#include "ConfigEditor.h"
#include "ConfigReader.h"
#include "TextLines.h"

#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QStringList>

#include <unistd.h>

namespace {

// Shown whenever the path count is wrong; main still exits with 0 in that case.
void printHelp() {
    zel::valdrimo::daemons::printAsked(STDOUT_FILENO, "cfgblend version: 2.0.9 Build 20190527\n"
                                                      "cfgblend [-v|-vv|-vvv] oldconf newconf\n"
                                                      "oldconf is merged into newconf\n");
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cfgblend"));
    zel::valdrimo::daemons::installMessageHandler();

    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    int verbosity = 0;
    // Flags may stand anywhere and each is erased, so only the paths remain; a later flag
    // overrides an earlier one, so "-vvv a -v b" gives verbosity 1 and the paths a and b.
    for (auto it = args.begin(); it != args.end();) {
        if (*it == QLatin1String("-v"))
            verbosity = 1;
        else if (*it == QLatin1String("-vv"))
            verbosity = 2;
        else if (*it == QLatin1String("-vvv"))
            verbosity = 3;
        else {
            // Only a kept argument advances the iterator here, because erase already returns the
            // next one.
            ++it;
            continue;
        }
        it = args.erase(it);
    }
    // No path, one path or three paths all end here.
    if (args.size() != 2) {
        printHelp();
        return 0;
    }
    const QString& oldFile = args.at(0);
    const QString& newFile = args.at(1);

    ConfigReader reader(verbosity);
    if (!reader.read(oldFile)) {
        printErrorLine(QStringLiteral("Error reading ") + oldFile);
        return 1;
    }
    ConfigEditor editor(verbosity);
    editor.setValues(reader.items());
    if (!editor.write(newFile)) {
        printErrorLine(QStringLiteral("Error merging ") + oldFile + QStringLiteral(" into ") +
                       newFile);
        return 1;
    }
    return 0;
}
