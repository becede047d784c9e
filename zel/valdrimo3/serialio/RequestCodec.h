#pragma once

#include "zel/valdrimo3/serialio/Tag.h"

#include <typeinfo>

namespace zel::valdrimo3::serialio {

// How a request of one of the link library's own classes gives its key and bytes without
// allocating: key() is the value whose text signature() gives, write() the bytes encode() gives
// (RequestTags.h, VersionTags.h). The producer queues a tag of exactly such a class through its
// codec; any other tag, a class derived from one of them included, through its virtual
// signature() and encode().
struct RequestCodec {
    TagKey (*key)(const Tag& tag);
    int (*write)(const Tag& tag, char* out, int room);
};

template <class T> constexpr RequestCodec requestCodec() {
    return {[](const Tag& tag) { return static_cast<const T&>(tag).key(); },
            [](const Tag& tag, char* out, int room) {
                return static_cast<const T&>(tag).write(out, room);
            }};
}

// The codec of the library's request class whose dynamic type is exactly type, or null.
const RequestCodec* findRequestCodec(const std::type_info& type);

} // namespace zel::valdrimo3::serialio
