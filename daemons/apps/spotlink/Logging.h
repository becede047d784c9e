/*
 * Reaches the process logger through Log::instance; while none is set, logText drops the text and
 * logVerbosity gives 0.
 */
#pragma once

#include "zel/valdrimo/daemons/Log.h"

#include <QString>

// The process logger, when there is one.
inline void logText(const QString& text, int level) {
    if (zel::valdrimo::daemons::Log* log = zel::valdrimo::daemons::Log::instance) {
        log->log(text, level);
    }
}

inline int logVerbosity() {
    zel::valdrimo::daemons::Log* log = zel::valdrimo::daemons::Log::instance;
    return log ? log->verbosity() : 0;
}
