// simcamera: a simulated colour camera on a Unix stream socket. See README.md.

#include "sim/camera/CameraSim.h"
#include "sim/device/Program.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {

// Prints the options; main then exits with status 1.
void usage() {
    std::fprintf(stderr,
                 "simcamera [OPTIONS]\n"
                 "-path=PATH         : the camera's socket (default /tmp/cameras/simcamera0)\n"
                 "-log=FILE|-log=-   : the event log, to a file or stdout\n");
}

// A count argument: default when absent; -1 when unusable.
int countOf(const QStringList& words, int fallback) {
    if (words.size() < 2)
        return fallback;
    bool ok = false;
    const int n = words[1].toInt(&ok);
    return ok && n > 0 ? n : -1;
}

// The text with the escapes \n, \r, \t, \e, \\ and \xHH turned into their characters, so a
// control word can carry any text a camera might send.
QString unescape(const QString& text) {
    // For example, "a\x41b" becomes "aAb", an unknown escape such as "\q" stays as written, and a
    // backslash at the very end is kept.
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\') || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const char e = text.at(++i).toLatin1();
        bool hex = false;
        // A value is read only after 'x', from the two characters that follow; hex is set only
        // when they parse as hexadecimal.
        const ushort value = e == 'x' ? text.mid(i + 1, 2).toUShort(&hex, 16) : 0;
        if (e == 'n' || e == 'r' || e == 't' || e == 'e' || e == '\\') {
            const char plain[] = {e == 'n'   ? '\n'
                                  : e == 'r' ? '\r'
                                  : e == 't' ? '\t'
                                  : e == 'e' ? '\x1b'
                                             : '\\',
                                  0};
            out += QLatin1String(plain);
        } else if (hex) {
            out += QChar(value);
            i += 2;
        } else {
            out += c; // no escape: kept as written
            out += text.at(i);
        }
    }
    return out;
}

// Shared fault words are tried first, then the camera's own. Each answer is "ok <word>" or "error:
// <line>".
QString command(simcamera::Camera& camera, const QString& line) {
    const QStringList words = line.split(' ', Qt::SkipEmptyParts);
    const QString& word = words.first();
    QString error;
    if (camera.sharedWord(words, &error))
        return error.isEmpty() ? QStringLiteral("ok ") + word : QStringLiteral("error: ") + line;
    if (word == QLatin1String("unplug")) {
        camera.hangUp();
    } else if (word == QLatin1String("busy") && words.size() > 1) {
        // The text is the rest of the line after the word, trimmed and unescaped, so it may hold
        // spaces: "busy No camera here" refuses later opens with "No camera here".
        camera.setBusyText(unescape(line.trimmed().mid(word.size()).trimmed()));
        camera.setBusy(true);
    } else if (word == QLatin1String("busy") || word == QLatin1String("free")) {
        camera.setBusy(word == QLatin1String("busy"));
    } else if (word == QLatin1String("stall") || word == QLatin1String("resume")) {
        camera.setStalled(word == QLatin1String("stall"));
    } else if ((word == QLatin1String("badsize") || word == QLatin1String("badstride") ||
                word == QLatin1String("badformat")) &&
               countOf(words, 1) > 0) {
        if (word == QLatin1String("badsize"))
            camera.badSize(countOf(words, 1));
        else if (word == QLatin1String("badstride"))
            camera.badStride(countOf(words, 1));
        else
            camera.badFormat(countOf(words, 1));
    } else if (word == QLatin1String("stats")) {
        const auto s = camera.stats();
        return QStringLiteral("opens %1 refused %2 closes %3 frames %4 streaming %5")
            .arg(s.opens)
            .arg(s.refused)
            .arg(s.closes)
            .arg(s.frames)
            .arg(s.streaming ? 1 : 0);
    } else {
        return QStringLiteral("error: ") + line;
    }
    return QStringLiteral("ok ") + word;
}

} // namespace

int main(int argc, char** argv) {
    sim::Program program("simcamera");
    QString path = QStringLiteral("/tmp/cameras/simcamera0");
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        // "-path=" with nothing after it is not taken as a path and ends with the usage text.
        if (arg.startsWith(QLatin1String("-path=")) && arg.size() > 6) {
            path = arg.mid(6);
        } else if (!program.takeLogOption(arg)) {
            usage();
            return 1;
        }
    }

    simcamera::Camera camera;
    QString error;
    if (!program.openLog(camera.log(), &error))
        return program.cannotStart(error);
    // The socket's parent directory is made before listening. If that fails, listen() reports the
    // error.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!camera.listen(path, &error))
        return program.cannotStart(error);
    camera.start();
    // Control lines are served until the program ends, and the camera's thread is stopped before
    // the exit code is returned.
    const int code = program.serve(QStringLiteral("device ") + path,
                                   [&](const QString& line) { return command(camera, line); });
    camera.stop();
    return code;
}
