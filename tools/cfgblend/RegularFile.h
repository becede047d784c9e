#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

// Reads an open file from its current position to its end; false on a read error.
bool readToEnd(int fd, QByteArray* content);

// A configuration file opened for reading only when it is a regular file. The open never waits:
// a FIFO without a writer would otherwise hold the tool forever, deaf to signals. A file of any
// other kind, or a symbolic link where links are refused, is turned down with its reason on
// standard error; a missing or unreadable file is turned down without a word (the caller says
// what failed). The file is closed when the object goes.
class RegularFile {
public:
    enum Links {
        FollowLinks, // a file that is only read
        RefuseLinks, // a file that is replaced: a link there would send the result elsewhere
    };

    RegularFile(const QString& path, Links links);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Type, mode and owner of the open file.
    const struct stat& status() const { return status_; }
    // The whole content from the current position on; false on a read error.
    bool readAll(QByteArray* content) { return readToEnd(fd_, content); }

private:
    int fd_ = -1;
    struct stat status_ = {};
};
