#include "zel/valdrimo/daemons/AppendFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::valdrimo::daemons {

namespace {
// O_NONBLOCK keeps the open of a FIFO without a reader from waiting; O_NOFOLLOW refuses a link.
int openRegular(const char* path, struct stat* st) {
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

int openAppendFile(const QByteArray& path, qint64 moveAsideAbove) {
    struct stat st;
    int fd = openRegular(path.constData(), &st);
    if (fd < 0 || moveAsideAbove <= 0 || st.st_size <= moveAsideAbove)
        return fd;
    const QByteArray old = path + ".old";
    if (::rename(path.constData(), old.constData()) != 0)
        return fd;
    ::close(fd);
    return openRegular(path.constData(), &st);
}

bool writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace zel::valdrimo::daemons
