/*
 * Opens a path and keeps the descriptor only when fstat on it shows a regular file; each refusal
 * closes the descriptor and records why in outcome.
 */
#include "zel/valdrimo/daemons/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace zel::valdrimo::daemons {

RegularFile openRegularFile(const char* path, int flags, mode_t mode) {
    RegularFile file;
    const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return file;
    // The status comes from the open descriptor, so the type checked is that of the file actually
    // opened.
    if (::fstat(fd, &file.status) != 0) {
        ::close(fd);
        file.outcome = RegularFile::StatFailed;
        return file;
    }
    if (!S_ISREG(file.status.st_mode)) {
        ::close(fd);
        file.outcome = RegularFile::NotRegular;
        return file;
    }
    file.fd = fd;
    file.outcome = RegularFile::Opened;
    return file;
}

} // namespace zel::valdrimo::daemons
