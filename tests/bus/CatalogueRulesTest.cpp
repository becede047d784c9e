// Rules that hold for the whole topic catalogue, and the hand-made publisher of the log topic.

#include "BusFixture.h"

#include "zel/rpc/Catalogue.h"

#include <gtest/gtest.h>

using namespace bustest;

namespace {

bool isCommand(const QString& name) {
    // Drive commands, set-points, set_/start_ topics and the other requests a daemon acts on.
    for (const char* prefix : {"set_", "start_"})
        if (name.startsWith(QLatin1String(prefix)))
            return true;
    for (const char* suffix : {"_setpoint", "_setpoints", "_reset_position", "_clear_error",
                               "_toggle_torque", "_request"})
        if (name.endsWith(QLatin1String(suffix)))
            return true;
    return name == QLatin1String("omnidrive") || name.contains(QLatin1String("_set_")) ||
           name == QLatin1String("request_shutdown") || name == QLatin1String("upload_program") ||
           name == QLatin1String("disconnect_api1_clients");
}

// A restarted daemon must never be handed a stale command when it subscribes again.
TEST(CatalogueRules, CommandTopicsAreNeverKept) {
    int commands = 0;
    for (int i = 0; i < zel::rpc::topicCount(); ++i) {
        const zel::rpc::TopicInfo& topic = zel::rpc::topicAt(i);
        if (!isCommand(QString::fromLatin1(topic.name)))
            continue;
        ++commands;
        EXPECT_FALSE(topic.keepLast) << topic.name;
    }
    EXPECT_GT(commands, 40) << "the rule must see the command topics";
}

TEST(CatalogueRules, SetLogReportsWhetherItSent) {
    testkit::application("bustest");
    TestClient idle;
    EXPECT_FALSE(idle.set_log(QStringLiteral("nobody hears this"), 0));

    testkit::BusServer server(BUSSERVER_PATH);
    auto client = connectedClient(server);
    EXPECT_TRUE(client->set_log(QStringLiteral("sent"), 0));
}

} // namespace
