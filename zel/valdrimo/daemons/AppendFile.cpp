/*
 * Opens append files through openRegularFile and rotates them: a file over the limit is renamed
 * aside, then the path is opened again, which creates a new empty file. writeAll repeats partial
 * writes.
 */
#include "zel/valdrimo/daemons/AppendFile.h"

#include "zel/valdrimo/daemons/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::valdrimo::daemons {

namespace {
// A link planted at the path is refused, and so is a FIFO without waiting for its reader.
int openRegular(const char* path, struct stat* st) {
    const RegularFile opened =
        openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
    *st = opened.status;
    return opened.fd;
}
} // namespace

int openAppendFile(const QByteArray& path, qint64 moveAsideAbove) {
    struct stat st;
    int fd = openRegular(path.constData(), &st);
    // A failed open, no limit, or a size at or under the limit is returned as opened; e.g. limit
    // 1000 and size 1000 keep appending.
    if (fd < 0 || moveAsideAbove <= 0 || st.st_size <= moveAsideAbove)
        return fd;
    const QByteArray old = path + ".old";
    // After a failed rename, fd still refers to the file at path, so appending goes on.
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
        // A write that returns 0 would loop forever, so it fails like an error.
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace zel::valdrimo::daemons
