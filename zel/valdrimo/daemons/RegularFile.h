#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace zel::valdrimo::daemons {

// Opens path only when it is a regular file, and never waits: the open is non-blocking, so a
// FIFO without a peer (or a device) cannot hold the caller, deaf to signals, before it is
// refused. flags holds the access mode and what the caller adds (O_NOFOLLOW to refuse a link,
// O_CREAT, O_APPEND, O_TRUNC); O_NONBLOCK, O_NOCTTY and O_CLOEXEC are always added, and
// O_NONBLOCK stays set (a regular file does not heed it). mode is used with O_CREAT.
struct RegularFile {
    enum Outcome {
        Opened,
        OpenFailed, // open() failed; errno tells why (ELOOP: a link that was refused)
        StatFailed, // the file's type could not be read; nothing is left open
        NotRegular, // a FIFO, device, folder or socket; nothing is left open
    };
    int fd = -1; // the open descriptor, Opened only
    Outcome outcome = OpenFailed;
    struct stat status = {}; // type, size, mode and owner, Opened and NotRegular
};
RegularFile openRegularFile(const char* path, int flags, mode_t mode = 0);

} // namespace zel::valdrimo::daemons
