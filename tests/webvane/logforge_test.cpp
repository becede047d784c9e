// webvane's log against names from requests: a line feed and a time stamp in an upload name or a
// service name stay inside their own record.

#include "Rig.h"
#include "WebRig.h"

#include <gtest/gtest.h>

#include <string>

using testkit::in;
using webtest::Webvane;

TEST(WebvaneLog, NamesFromRequestsForgeNoRecord) {
    testkit::BusServer bus{BUSSERVER_PATH};
    testkit::Sandbox sandbox;
    Webvane web(sandbox, bus.address());
    const struct {
        const char* route;
        std::string body;
        int status;
        std::string record; // as the log shows it
    } cases[] = {
        {"/data/uploadProgram",
         R"({"name": "x\n12:00:00.000 | forged upload", "size": 1, "data": "eA=="})", 200,
         R"(Error writing file x\\n12:00:00\.000 \| forged upload with size 1)"},
        {"/data/startService", "x\n12:00:00.000 | forged service", 400,
         R"(Error: x\\n12:00:00\.000 \| forged service is not a listed service)"},
    };
    const std::string log = sandbox.log() + "/webvane";
    for (const auto& c : cases) {
        EXPECT_EQ(web.put(c.route, c.body).status, c.status) << c.route;
        EXPECT_TRUE(testkit::waitForFile(log, c.record, in(20))) << testkit::readFile(log);
    }
    EXPECT_EQ(testkit::readFile(log).find("\n12:00:00.000 | forged"), std::string::npos)
        << testkit::readFile(log);
}
