#pragma once

#include <cstdio>
#include <unistd.h>

namespace zel::valdrimo::daemons {

// The -daemon option: forks into the background. The parent exits 0, a failed fork exits 1;
// only the child returns. Output streams made before (AppendWriter) start their writer thread
// anew in the child on first use.
inline void daemonize() {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        ::_exit(1);
    if (pid > 0)
        ::_exit(0);
}

} // namespace zel::valdrimo::daemons
