#pragma once

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <algorithm>
#include <memory>
#include <utility>

namespace zel::valdrimo3::serialio {

// The most bytes one tag takes in a body: id, length byte, 255 payload bytes.
constexpr int MaxTagSize = 2 + 255;
// A queue key without a selector: the id alone.
constexpr int NoSelector = -1;

// The text of a queue key: "<id>", or "<id> <selector>".
inline QString keyText(int id, int selector) {
    return selector == NoSelector ? QString::number(id)
                                  : QStringLiteral("%1 %2").arg(id).arg(selector);
}

// One message of the IO-board protocol, in either direction. Request tags know how to
// encode themselves; reply tags are filled by their decoder. Replies are held in a
// QSharedPointer; a request may be a plain value, as the producer copies its bytes.
class Tag {
public:
    explicit Tag(int id = 0) : id(id) {}
    virtual ~Tag() = default;

    virtual bool isRoot() const { return false; }
    // id, payload length, payload; empty for reply tags
    virtual QByteArray encode() const { return QByteArray(); }
    // The same bytes into out, which holds room bytes: their number, or -1 when they do not fit.
    // This default goes through encode(); a RequestTag writes without allocating.
    virtual int write(char* out, int room) const {
        const QByteArray bytes = encode();
        if (bytes.size() > room) {
            return -1;
        }
        std::copy(bytes.constBegin(), bytes.constEnd(), out);
        return bytes.size();
    }
    // Queue key: a later tag with the same id and selector replaces an earlier one within a
    // frame (the motor, channel or charger it is for; NoSelector: the id alone).
    virtual int queueSelector() const { return NoSelector; }
    // The key's text.
    virtual QString signature() const { return keyText(id, queueSelector()); }
    virtual QString print() const { return QStringLiteral("not implemented %1").arg(id); }

    int id;
};

// A request whose bytes are written without allocating: encode() is made from write().
class RequestTag : public Tag {
public:
    using Tag::Tag;
    int write(char* out, int room) const override = 0;
    QByteArray encode() const final {
        char bytes[MaxTagSize];
        const int n = write(bytes, sizeof bytes);
        return n < 0 ? QByteArray() : QByteArray(bytes, n);
    }
};

// A tag in a shared pointer, made so that a failed allocation leaves nothing behind: the
// pointer's own control block is allocated after the tag, and the tag is deleted if that fails.
// (QSharedPointer::create() of Qt 5 destroys an uninitialised pointer when its allocation
// fails, which corrupts the heap.)
template <class T, class... Args> QSharedPointer<T> makeTag(Args&&... args) {
    std::unique_ptr<T> tag(new T(std::forward<Args>(args)...));
    QSharedPointer<T> shared(tag.get());
    tag.release();
    return shared;
}

typedef QSharedPointer<Tag> TagPointer;
typedef QList<TagPointer> TagList;

// Thin holder of a tag pointer, taken by Com::produce.
class TagHelper {
public:
    TagHelper(const QSharedPointer<Tag>& tag) : tag(tag) {}
    template <class T> TagHelper(const QSharedPointer<T>& tag) : tag(tag) {}

    QSharedPointer<Tag> tag;
};

} // namespace zel::valdrimo3::serialio
