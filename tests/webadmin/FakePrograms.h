#pragma once
// Fake system programs for webvane's tests: small shell scripts in a folder that log each call
// (arguments separated by \x1f, one call per line) and print canned output.

#include <QString>
#include <QStringList>

#include <string>

class FakePrograms {
public:
    explicit FakePrograms(const std::string& folder) : m_folder(folder), m_inside(folder) {}
    // For a program in a sandbox: the folder as the test sees it and as the program sees it.
    FakePrograms(const std::string& folder, const std::string& inside)
        : m_folder(folder), m_inside(inside) {}

    // Writes the program name: it logs its call to name + ".log", then runs body (shell text).
    QString add(const std::string& name, const std::string& body = std::string());
    // Writes canned output that the program prints (after logging).
    QString addPrinting(const std::string& name, const std::string& output);
    // The calls logged by the program, each its argument vector.
    QList<QStringList> calls(const std::string& name) const;
    // The program's path as the program under test sees it.
    QString path(const std::string& name) const;
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
    std::string m_inside;
};
