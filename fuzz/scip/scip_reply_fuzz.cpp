// Feeds arbitrary bytes through the scanner protocol's reader in chunks (the first byte picks the
// chunk size), decodes every reply as a scan of each kind and as device parameters, and looks for
// the end of a stop reply in the same bytes.

#include "zel/scip/Protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

using namespace zel::scip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    Reader reader;
    for (std::size_t at = 0; at < length; at += chunk) {
        reader.append(bytes + at, std::min(chunk, length - at));
        Reply reply;
        Reader::Result result;
        while ((result = reader.next(reply)) == Reader::Result::Reply) {
            if (reply.status.size() != 2) {
                std::abort();
            }
            for (int distanceChars : {2, 3}) {
                for (bool withIntensity : {false, true}) {
                    Scan scan;
                    if (decodeScan(reply, distanceChars, withIntensity, scan).empty() &&
                        withIntensity && scan.intensities.size() != scan.distances.size()) {
                        std::abort();
                    }
                }
            }
            Parameters parameters;
            decodeParameters(reply, parameters);
            // What the reader took must come out of the encoder as a reply it takes again.
            Reader again;
            const std::string encoded = encodeReply(reply);
            again.append(encoded.data(), encoded.size());
            Reply copy;
            if (reply.echo.rfind("VV", 0) != 0 && reply.echo.rfind("PP", 0) != 0 &&
                reply.echo.rfind("II", 0) != 0 && again.next(copy) != Reader::Result::Reply) {
                std::abort();
            }
        }
        if (result == Reader::Result::Error && !reader.hasError()) {
            std::abort();
        }
    }
    endOfReply(std::string(bytes, length), "QT");
    return 0;
}
