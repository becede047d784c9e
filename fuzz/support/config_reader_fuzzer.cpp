// Feeds arbitrary bytes to the configuration reader as the content of a file.
#include "zel/valdrimo/daemons/ConfigReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using zel::valdrimo::daemons::ConfigReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ConfigReader reader;
    reader.parse(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)),
                 "/etc/valdrimo/fuzz.conf");

    // Every address holds the section separator; every command ends in a line feed.
    for (auto it = reader.items().constBegin(); it != reader.items().constEnd(); ++it) {
        if (!it.key().contains('/') || reader.value(it.key(), "\x01") != it.value())
            std::abort();
    }
    if (!reader.restartCmd().isEmpty() && !reader.restartCmd().endsWith('\n'))
        std::abort();
    for (const auto& item : reader.webItems()) {
        if (item.type < 0 || item.type > 2 || (item.type == 0 && !item.choices.isEmpty()))
            std::abort();
        if (!reader.items().contains(item.section + '/' + item.key))
            std::abort();
    }
    return 0;
}
