/*
 * Turns the command-line words that every bus daemon shares into DeviceOptions and prints the
 * shared usage text. takeSharedOption tests exact words (verbosity, daemon) first, then the device
 * and server prefixes, and takes their values through optionValue, which switches to
 * strictOptionValue when the OptionSpelling asks for it.
 */
#include "zel/valdrimo/daemons/DeviceOptions.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <QRegularExpression>
#include <QStringList>

#include <unistd.h>

namespace zel::valdrimo::daemons {

namespace {

// The value after word; with strict, as strictOptionValue.
bool optionValue(const QString& arg, QLatin1String word, bool strict, QString* value) {
    if (strict)
        return strictOptionValue(arg, value);
    *value = arg.mid(word.size());
    return true;
}

} // namespace

bool strictOptionValue(const QString& arg, QString* value) {
    // The whole argument is split, word included, so "-device=a=b" gives three parts and is
    // refused.
    const QStringList parts = arg.split(QLatin1Char('='));
    if (parts.size() != 2)
        return false;
    *value = parts.at(1);
    return true;
}

int channelOptionValue(const QString& value) {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (ok)
        return number;
    // toInt fails both on text like "abc" and on overflow like "99999999999"; this pattern tells
    // them apart, giving 0 for the first and -1 for the second.
    static const QRegularExpression decimal(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
    return decimal.match(value).hasMatch() ? -1 : 0;
}

OptionWord takeSharedOption(const QString& arg, DeviceOptions& options,
                            const OptionSpelling& spelling) {
    const QLatin1String device("-device=");
    if (arg == QLatin1String("-v")) {
        options.verbosity = 1;
    } else if (arg == QLatin1String("-vv")) {
        options.verbosity = 2;
    } else if (spelling.mostVerbose && arg == QLatin1String("-vvv")) {
        options.verbosity = 3;
    } else if (arg == QLatin1String("-daemon")) {
        options.daemon = true;
    } else if (arg.startsWith(device)) {
        if (!optionValue(arg, device, spelling.strictDevice, &options.device))
            return OptionWord::Malformed;
    } else if (arg.startsWith(spelling.server)) {
        if (!optionValue(arg, spelling.server, spelling.strictServer, &options.server))
            return OptionWord::Malformed;
    } else {
        return OptionWord::Other;
    }
    return OptionWord::Taken;
}

bool takeDeviceOption(const QString& arg, DeviceOptions& options) {
    // The default spelling sets neither strict flag, so Malformed cannot occur and only Taken
    // means true.
    return takeSharedOption(arg, options) == OptionWord::Taken;
}

void printDeviceUsage(const char* program, const char* version,
                      std::initializer_list<const char*> ownLines) {
    QByteArray text = QByteArray(program) + " version " + version + '\n' + program + " [OPTIONS]\n";
    const char* shared[] = {
        "options:",
        "-v        : verbose",
        "-vv       : more verbose",
        "-daemon   : run as daemon",
        "-device=X : use device X (default: /dev/ttyUSB0)",
        "-server=X : set address of rpc server (default: 127.0.0.1:12080)",
    };
    for (const char* line : shared)
        text += QByteArray(line) + '\n';
    for (const char* line : ownLines)
        text += QByteArray(line) + '\n';
    printAsked(STDOUT_FILENO, text);
}

} // namespace zel::valdrimo::daemons
