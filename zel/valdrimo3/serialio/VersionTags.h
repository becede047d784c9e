#pragma once

#include "zel/valdrimo3/serialio/Tag.h"
#include "zel/valdrimo3/serialio/utils.h"

class QIODevice;

namespace zel::valdrimo3::serialio {

// The version requests and replies that every board answers; the link core uses
// GetHwVersion as its handshake.

class GetHwVersion : public Tag {
public:
    static constexpr int Id = 1;
    GetHwVersion() : Tag(Id) {}
    QByteArray encode() const override { return encodeRequest(*this); }
    QString print() const override { return QStringLiteral("GET_HW_VERSION"); }
    // Without allocating: the bytes into out (room bytes), their number or -1; the key.
    int write(char* out, int room) const;
    TagKey key() const { return TagKey(Id); }
};

class HwVersion : public Tag {
public:
    static constexpr int Id = 2;
    static constexpr ReplyShape Shape{"HwVersion", LengthRule::range(1, 255)};
    explicit HwVersion(const QString& version = QString()) : Tag(Id), version(version) {}
    QString print() const override { return QStringLiteral("HW_VERSION: ") + version; }
    static QSharedPointer<Tag> decode(QIODevice* device);

    QString version;
};

class GetSwVersion : public Tag {
public:
    static constexpr int Id = 3;
    GetSwVersion() : Tag(Id) {}
    QByteArray encode() const override { return encodeRequest(*this); }
    QString print() const override { return QStringLiteral("TAG_GET_SW_VERSION"); }
    // Without allocating: the bytes into out (room bytes), their number or -1; the key.
    int write(char* out, int room) const;
    TagKey key() const { return TagKey(Id); }
};

class SwVersion : public Tag {
public:
    static constexpr int Id = 4;
    static constexpr ReplyShape Shape{"SwVersion", LengthRule::range(1, 255)};
    explicit SwVersion(const QString& version = QString()) : Tag(Id), version(version) {}
    QString print() const override { return QStringLiteral("SW_VERSION:") + version; }
    static QSharedPointer<Tag> decode(QIODevice* device);

    QString version;
};

// Reads a version payload (length byte, then text) of that shape.
QString readVersionText(QIODevice* device, const ReplyShape& shape);

} // namespace zel::valdrimo3::serialio
