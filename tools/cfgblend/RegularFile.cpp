#include "RegularFile.h"

#include "TextLines.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

RegularFile::RegularFile(const QString& path, Links links) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == RefuseLinks)
        flags |= O_NOFOLLOW;
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0) {
        if (errno == ELOOP && links == RefuseLinks)
            printErrorLine(path + QStringLiteral(" is a symbolic link, not followed"));
        return;
    }
    if (::fstat(fd, &status_) != 0) {
        ::close(fd);
        return;
    }
    if (!S_ISREG(status_.st_mode)) {
        ::close(fd);
        printErrorLine(path + QStringLiteral(" is not a regular file"));
        return;
    }
    fd_ = fd;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool readToEnd(int fd, QByteArray* content) {
    content->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        content->append(buffer, static_cast<int>(n));
    }
}
