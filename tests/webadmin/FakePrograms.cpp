/*
 * Builds fake programs as shell scripts in the test's folder. Each script appends its arguments to
 * a log beside it, each argument followed by \x1f and one line per call, and then runs its body.
 * Paths written into the scripts use the folder as the program under test sees it, while the test
 * writes and reads through its own view. calls() splits the log back into argument lists.
 */
#include "FakePrograms.h"

#include "testkit.h"

#include <sys/stat.h>

QString FakePrograms::path(const std::string& name) const {
    return QString::fromStdString(m_inside + "/" + name);
}

QString FakePrograms::add(const std::string& name, const std::string& body) {
    const std::string file = m_folder + "/" + name;
    testkit::writeFile(file, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; "
                             "printf '\\n'; } >> '" +
                                 m_inside + "/" + name + ".log'\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return path(name);
}

QString FakePrograms::addPrinting(const std::string& name, const std::string& output) {
    testkit::writeFile(m_folder + "/" + name + ".out", output);
    // The output sits in its own file and is printed with cat, so canned text needs no shell
    // quoting inside the script.
    return add(name, "cat '" + m_inside + "/" + name + ".out'");
}

QList<QStringList> FakePrograms::calls(const std::string& name) const {
    QList<QStringList> result;
    const QString text = QString::fromStdString(testkit::readFile(m_folder + "/" + name + ".log"));
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        QStringList args = line.split(QChar(0x1f));
        args.removeLast(); // after the last separator
        result.append(args);
    }
    return result;
}
