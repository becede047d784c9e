#pragma once

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <memory>
#include <utility>

namespace zel::valdrimo3::serialio {

// The most bytes one tag takes in a body: id, length byte, 255 payload bytes.
constexpr int MaxTagSize = 2 + 255;

// One message of the IO-board protocol, in either direction, always held in a
// QSharedPointer<Tag>. Its virtual operations are the interface that tags built elsewhere are
// made against, in this order; nothing is added to them here (a request's allocation-free bytes
// and key are non-virtual members of its own class, TagKey below).
class Tag {
public:
    explicit Tag(int id = 0) : id(id) {}
    virtual ~Tag() = default;

    // False in every tag of this system; nothing calls it.
    virtual bool isRoot() const { return false; }
    // id, payload length, payload; empty for reply tags
    virtual QByteArray encode() const { return QByteArray(); }
    // The key under which the producer queues the tag: a later tag with the same key replaces
    // the earlier one within a frame, at its place. The id alone by default.
    virtual QString signature() const { return QString::number(id); }
    virtual QString print() const { return QStringLiteral("not implemented %1").arg(id); }

    int id;
};

// A queue key as a value, written as signature() gives it without allocating: the id alone
// ("%1"), the id and a selector such as a motor, channel or charger ("%1 %2"), or the id and a
// 0/1 value ("%1_%2").
struct TagKey {
    enum class Form { Id, Selector, Value };
    // The most characters a key's text takes: two ints and the joint.
    static constexpr int MaxText = 2 * 11 + 1;

    constexpr explicit TagKey(int id, Form form = Form::Id, int field = 0)
        : id(id), form(form), field(field) {}
    static constexpr TagKey selector(int id, int selector) {
        return TagKey(id, Form::Selector, selector);
    }
    static constexpr TagKey value(int id, bool on) { return TagKey(id, Form::Value, on ? 1 : 0); }

    // The text into out, which has room for MaxText + 1 characters, zero-terminated: its length.
    int write(char* out) const;
    QString text() const;

    int id;
    Form form;
    int field;
};

// encode() of a request that writes its bytes without allocating, with a non-virtual
// write(char* out, int room) of its own class (their number, or -1 when they do not fit).
template <class T> QByteArray encodeRequest(const T& tag) {
    char bytes[MaxTagSize];
    const int n = tag.write(bytes, sizeof bytes);
    return n < 0 ? QByteArray() : QByteArray(bytes, n);
}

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
