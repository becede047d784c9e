#pragma once

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <cstdio>
#include <unistd.h>

namespace zel::valdrimo::daemons {

// The -daemon option: forks into the background. The parent exits 0, a failed fork exits 1;
// only the child returns. Output streams made before (AppendWriter) end their writer threads
// first and start them anew in the child on first use.
inline void daemonize() {
    std::fflush(nullptr);
    AppendWriter::beforeFork();
    const pid_t pid = ::fork();
    if (pid < 0)
        ::_exit(1);
    if (pid > 0)
        ::_exit(0);
}

} // namespace zel::valdrimo::daemons
