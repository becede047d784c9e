#pragma once

#include <QString>
#include <QVector>

// The arguments of McuLink's callbacks as Qt values, for owners that hand the board's replies on
// as Qt signals. A callback's pointers live only during the call, so these copy.

namespace zel::valdrimo3::mculink {

// Sets out to the first count values, in order (converted to T); a null pointer or a count of 0
// or less empties it. An out that nobody else shares keeps its storage, so an owner that hands on
// the same readings every tick allocates nothing; a copy a receiver kept stays as it was.
template <typename T, typename U> void assignVector(QVector<T>& out, const U* values, int count) {
    if (!values || count <= 0) {
        out.resize(0);
        return;
    }
    out.resize(count);
    T* data = out.data();
    for (int i = 0; i < count; ++i) {
        data[i] = static_cast<T>(values[i]);
    }
}

// The first count values, in order; a null pointer or a count of 0 or less gives an empty vector.
template <typename T> QVector<T> toVector(const T* values, int count) {
    QVector<T> out;
    assignVector(out, values, count);
    return out;
}

// A zero-terminated text read as UTF-8; a null pointer gives a null string.
inline QString fromUtf8Text(const char* text) {
    return text ? QString::fromUtf8(text) : QString();
}

} // namespace zel::valdrimo3::mculink
