/*
 * Wraps the daemons library's openRegularFile. It opens a path read-only, optionally refusing
 * symbolic links with O_NOFOLLOW, and prints an error line explaining a link or a non-regular
 * file. The descriptor and status are kept until destruction. readToEnd reads a descriptor from
 * its current position to end of file.
 */
#include "RegularFile.h"

#include "TextLines.h"
#include "zel/valdrimo/daemons/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

RegularFile::RegularFile(const QString& path, Links links) {
    namespace daemons = zel::valdrimo::daemons;
    const daemons::RegularFile opened = daemons::openRegularFile(
        QFile::encodeName(path).constData(), O_RDONLY | (links == RefuseLinks ? O_NOFOLLOW : 0));
    // errno is checked straight after the open: O_NOFOLLOW on a link fails with ELOOP, and that is
    // how the link case is recognised.
    if (opened.outcome == daemons::RegularFile::OpenFailed && errno == ELOOP &&
        links == RefuseLinks)
        printErrorLine(path + QStringLiteral(" is a symbolic link, not followed"));
    if (opened.outcome == daemons::RegularFile::NotRegular)
        printErrorLine(path + QStringLiteral(" is not a regular file"));
    fd_ = opened.fd;
    status_ = opened.status;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Retries reads interrupted by signals. On any other error it returns false, leaving the bytes
// read so far in content.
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
