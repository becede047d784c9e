// Feeds arbitrary bytes as the value of a topic to the typed client, exactly as a value that
// arrived from the server. The first byte picks the topic, the rest is the payload. A value
// that does not decode must be dropped with a log line, never crash or allocate without bound.

#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

class Harness : public zel::valdrimo::rpc::Client {
public:
    using zel::valdrimo::rpc::Client::deliver;
    using zel::valdrimo::rpc::Client::deliverInfo;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Harness client;
    static const QStringList topics = [] {
        QStringList t;
        for (const QString& n : client.allTopics())
            if (!n.endsWith(QLatin1String("_info")))
                t << n;
        return t;
    }();
    if (size < 2)
        return 0;
    const int index = (int(data[0]) << 8 | data[1]) % topics.size();
    const QByteArray payload(reinterpret_cast<const char*>(data) + 2, int(size - 2));
    client.deliver(topics[index], zel::rpc::ClientInfo(), payload);
    return 0;
}
