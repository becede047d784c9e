// Feeds arbitrary bytes to cfgblend as the content of a file: every line's text gives its bytes
// back unchanged, and the reader files every setting under an address with a section separator.
#include "ConfigReader.h"
#include "TextLines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray contents(reinterpret_cast<const char*>(data), static_cast<int>(size));
    for (const TextLine& line : splitLines(contents)) {
        if (bytesOf(textOf(line.text)) != line.text)
            std::abort();
    }
    ConfigReader reader;
    reader.parse(contents, QStringLiteral("/etc/valdrimo/fuzz.conf"));
    for (auto it = reader.items().constBegin(); it != reader.items().constEnd(); ++it) {
        if (!it.key().contains(QLatin1Char('/')))
            std::abort();
    }
    return 0;
}
