#pragma once

#include <QString>
#include <QVector>

// The arguments of McuLink's callbacks as Qt values, for owners that hand the board's replies on
// as Qt signals. A callback's pointers live only during the call, so these copy.

namespace zel::valdrimo3::mculink {

// The first count values, in order; a null pointer or a count of 0 or less gives an empty vector.
template <typename T> QVector<T> toVector(const T* values, int count) {
    QVector<T> out;
    if (values && count > 0) {
        out.reserve(count);
        for (int i = 0; i < count; ++i) {
            out.append(values[i]);
        }
    }
    return out;
}

// A zero-terminated text read as UTF-8; a null pointer gives a null string.
inline QString fromUtf8Text(const char* text) {
    return text ? QString::fromUtf8(text) : QString();
}

} // namespace zel::valdrimo3::mculink
