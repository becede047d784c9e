/*
 * Reads a zero-terminated UTF-8 text from the payload; a start at or past the end gives a null
 * string.
 */
#include "zel/valdrimo3/mculink/ReplyReader.h"

#include <QIODevice>

namespace zel::valdrimo3::mculink {

QString PayloadView::text(int from) const {
    if (from >= m_p.size()) {
        return QString();
    }
    const char* start = m_p.constData() + from;
    int n = 0;
    while (from + n < m_p.size() && start[n] != '\0') {
        ++n;
    }
    return QString::fromUtf8(start, n);
}

} // namespace zel::valdrimo3::mculink
