#pragma once

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

namespace zel::valdrimo3::serialio {

// One message of the IO-board protocol, in either direction. Request tags know how to
// encode themselves; reply tags are filled by their decoder. Always held in a QSharedPointer.
class Tag {
public:
    explicit Tag(int id = 0) : id(id) {}
    virtual ~Tag() = default;

    virtual bool isRoot() const { return false; }
    // id, payload length, payload; empty for reply tags
    virtual QByteArray encode() const { return QByteArray(); }
    // Queue key: a later tag with the same key replaces an earlier one within a frame.
    virtual QString signature() const { return QString::number(id); }
    virtual QString print() const { return QStringLiteral("not implemented %1").arg(id); }

    int id;
};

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
