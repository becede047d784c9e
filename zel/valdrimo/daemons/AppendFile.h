#pragma once

#include <QByteArray>

namespace zel::valdrimo::daemons {

// Opens a log or data file for appending, creating it when missing. Only a regular file is
// written: a link planted at path is not followed, and a FIFO, device or folder there is refused
// without waiting for a reader. When moveAsideAbove is above 0, a file larger than that many
// bytes is first renamed to path + ".old" (replacing an older one) and a new file begun; when the
// rename fails the file is appended to as it is. Returns a close-on-exec descriptor, or -1.
int openAppendFile(const QByteArray& path, qint64 moveAsideAbove = 0);

// Writes all bytes to fd, going on after interruptions; false when a write fails.
bool writeAll(int fd, const char* data, qint64 size);

} // namespace zel::valdrimo::daemons
