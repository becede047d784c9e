// webvane as a process: the routes under each role setup, the robot's data and drive through
// drivecore on the simulated board, files that must stay inside their folders, clients that go
// away or come many at once, start-up failure and shutdown, and secrets kept out of its output.

#include "Rig.h"
#include "WebRig.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using testkit::in;
using webtest::http;
using webtest::HttpReply;
using webtest::pollUntil;
using webtest::Webvane;

// Each test compares these strings exactly with the reply's Content-Type header, so a charset or
// spacing change in webvane's replies fails them.
constexpr char kJson[] = "application/json";
constexpr char kText[] = "text/plain; charset=utf-8";

// The bus server alone: webvane's robot objects then hold their initial values.
struct BusOnly {
    // Members are built in declaration order, so the bus server is up before the sandbox exists
    // and is torn down after it.
    testkit::BusServer bus{BUSSERVER_PATH};
    testkit::Sandbox sandbox;
};

// Each row runs only under the setup its first field names, and each setup gets a fresh bus and
// webvane, so sessions logged in under one setup never carry into the other.
TEST(WebvaneRoutes, RoutesByRoleSetup) {
    struct Row {
        const char* setup; // "open": no passwords; "locked": both passwords
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* type;
        // Patterns go to std::regex_search, so they match anywhere unless anchored: "^$" demands
        // an empty body, and "^\\[\n\\]\n$" demands exactly an empty JSON array in indented form.
        const char* bodyRegex; // searched; "^$" for empty
    };
    // Under "locked" the sessions op and ad are logged in before any row runs, so their rows test
    // roles; the login rows use sid=x or no sid and leave op and ad untouched.
    const Row rows[] = {
        // Reading robot data needs no role.
        {"locked", "GET", "/data/odometry", "", 200, kJson, R"(^\[\n    0,\n    0,\n)"},
        {"locked", "GET", "/data/database", "", 200, kJson, "^$"},
        {"locked", "GET", "/data/userrole", "", 200, kJson, R"("role": "guest")"},
        {"locked", "GET", "/data/userrole?sid=op", "", 200, kJson, R"("role": "operator")"},
        {"locked", "GET", "/data/userrole?sid=ad", "", 200, kJson, R"("role": "admin")"},
        {"locked", "GET", "/data/userrole?sid=unknown", "", 200, kJson, R"("role": "guest")"},
        {"open", "GET", "/data/userrole", "", 200, kJson, R"("role": "admin")"},
        {"locked", "GET", "/data/wlanhwfound", "", 200, kJson, R"("found": false)"},
        // Commands need a role above guest.
        {"locked", "PUT", "/data/omnidrive", "[0,0,0]", 400, kJson, "^$"},
        {"locked", "PUT", "/data/omnidrive?sid=unknown", "[0,0,0]", 400, kJson, "^$"},
        {"locked", "PUT", "/data/omnidrive?sid=op", "[0,0,0]", 200, kJson, "^$"},
        {"locked", "POST", "/data/omnidrive?sid=ad", "[0,0,0]", 200, kJson, "^$"},
        {"open", "PUT", "/data/omnidrive", "[0,0,0]", 200, kJson, "^$"},
        {"locked", "PUT", "/data/relayarray?sid=op", "[true,false]", 200, kJson, "^$"},
        {"locked", "PUT", "/data/relayarray?sid=op", "[1,2,3]", 400, kJson, "^$"},
        {"locked", "PUT", "/data/digitaloutputarray?sid=op", "[1,0,1,0,1,0,1,0]", 200, kJson, "^$"},
        {"locked", "PUT", "/data/digitaloutputarray", "[1,0,1,0,1,0,1,0]", 400, kJson, "^$"},
        {"open", "PUT", "/data/omnidrive", "[9,0,0]", 400, kJson, "^$"},
        {"open", "PUT", "/data/nosuch", "{}", 400, kJson, "^$"},
        // Administration rows: the configuration tree for the administrator alone (the sandbox
        // holds no annotated file); an upload always answers 200 with its outcome.
        {"open", "GET", "/data/config", "", 200, kJson, "^\\[\n\\]\n$"},
        {"locked", "GET", "/data/config?sid=op", "", 200, kJson, "^$"},
        {"locked", "GET", "/data/config?sid=ad", "", 200, kJson, "^\\[\n\\]\n$"},
        {"open", "PUT", "/data/uploadProgram", "{}", 200, kJson, R"("success": false)"},
        {"locked", "PUT", "/data/uploadProgram", "{}", 400, kJson, "^$"},
        // Login: a wrong password and a missing session id fail.
        {"locked", "PUT", "/data/login?sid=x", R"({"role":"admin","password":"nope"})", 200, kJson,
         R"("message": "Logged in as guest",\n    "success": false)"},
        {"locked", "PUT", "/data/login", R"({"role":"admin","password":"adpw"})", 200, kJson,
         R"("success": false)"},
        {"open", "PUT", "/data/login?sid=x", R"({"role":"operator","password":""})", 200, kJson,
         R"("message": "Logged in as admin",\n    "success": true)"},
        // The camera wants a role; a guest gets the static file route.
        {"locked", "GET", "/cam0", "", 500, kText, "^INTERNAL ERROR $"},
        {"locked", "GET", "/cam0?sid=op", "", 500, kText, "^No camera connected$"},
        // Static files and the program download.
        {"locked", "GET", "/", "", 200, "text/html; charset=utf-8", "^<p>index</p>$"},
        {"locked", "GET", "/index.html", "", 200, "text/html; charset=utf-8", "^<p>index</p>$"},
        {"locked", "GET", "/app.js", "", 200, "text/javascript", "^js$"},
        {"locked", "GET", "/nosuch.css", "", 500, kText, "^INTERNAL ERROR $"},
        {"locked", "GET", "/download/program/my%20prog.txt", "", 200, "application/octet-stream",
         "^program text$"},
        {"locked", "GET", "/download/program/nosuch", "", 500, kText, "^INTERNAL ERROR $"},
        {"open", "DELETE", "/any/path?sid=ad", "", 200, kText,
         "^DELETE /any/path\\?sid=ad HTTP/1.1"},
    };

    // BusOnly and Webvane are local to the loop body, so each setup's processes are stopped before
    // the next setup starts its own.
    for (const char* setup : {"open", "locked"}) {
        SCOPED_TRACE(setup);
        BusOnly rig;
        std::map<std::string, std::string> settings;
        // Only the locked setup sets passwords; with none set, the open rows show every caller,
        // even one with no sid, answered as admin.
        if (std::string(setup) == "locked")
            settings = {{"Login/administrator", "adpw"}, {"Login/operator", "oppw"}};
        Webvane web(rig.sandbox, rig.bus.address(), settings);
        // The static rows expect exactly these bodies: "/" and "/index.html" both give
        // "<p>index</p>", and "my%20prog.txt" downloads "my prog.txt" once the escaped space is
        // decoded.
        testkit::writeFile(web.www() + "/index.html", "<p>index</p>");
        testkit::writeFile(web.www() + "/app.js", "js");
        testkit::writeFile(web.programs() + "/my prog.txt", "program text");
        if (std::string(setup) == "locked") {
            // The statuses of the sid=op and sid=ad rows assume these roles, so a failed login
            // stops the setup here instead of reporting every later row wrongly.
            ASSERT_TRUE(web.login("op", "operator", "oppw"));
            ASSERT_TRUE(web.login("ad", "admin", "adpw"));
        }
        for (const Row& row : rows) {
            if (std::string(row.setup) != setup)
                continue;
            const HttpReply r = http(web.port(), row.method, row.target, row.body);
            // A route appears in several rows, so method, target and body together name the
            // failing request.
            const std::string what = std::string(row.method) + " " + row.target + " " + row.body;
            EXPECT_EQ(r.status, row.status) << what;
            EXPECT_EQ(r.contentType, row.type) << what;
            EXPECT_TRUE(std::regex_search(r.body, std::regex(row.bodyRegex))) << what << "\n"
                                                                              << r.body;
        }
    }
}

// A path refused for leaving its folder answers exactly as a file that cannot be opened.
TEST(WebvaneRoutes, PathsThatLeaveTheirFolderAnswerAsAMissingFile) {
    BusOnly rig;
    Webvane web(rig.sandbox, rig.bus.address());
    // Symlinks inside both served folders point outside them; a route that followed links without
    // checking where they land would serve SECRET.
    testkit::writeFile(rig.sandbox.tmp() + "/secret", "SECRET");
    testkit::writeFile(web.www() + "/index.html", "index");
    ASSERT_EQ(::symlink("/tmp/secret", (web.www() + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("/tmp/secret", (web.programs() + "/link").c_str()), 0);
    // The targets cover a plain "..", percent-encoded ".." and "/", a "." before "..", links, the
    // bare download folder and ".." as the whole name; each must give the identical reply,
    // trailing space included, so nothing tells a refused path from a missing file.
    for (const char* target :
         {"/../secret", "/%2e%2e%2fsecret", "/%2e%2e/secret", "/link", "/./../secret",
          "/download/program/..%2fsecret", "/download/program/%2e%2e%2fsecret",
          "/download/program/link", "/download/program/..", "/download/program/"}) {
        const HttpReply r = http(web.port(), "GET", target);
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(r.contentType, kText) << target;
        EXPECT_EQ(r.body, "INTERNAL ERROR ") << target;
    }
}

TEST(WebvaneRoutes, NoResourcePathServesNothingAndSaysSo) {
    BusOnly rig;
    // With an empty resource path neither an absolute file such as /etc/passwd nor the root page
    // may be served, and the log must give the reason.
    Webvane web(rig.sandbox, rig.bus.address(), {{"General/resourcepath", ""}});
    EXPECT_EQ(web.get("/etc/passwd").status, 500);
    EXPECT_EQ(web.get("/").status, 500);
    EXPECT_TRUE(
        web.process().waitForFile(rig.sandbox.log() + "/webvane", "No resource path", in(30)));
}

TEST(WebvaneRoutes, AMissingProgramFolderSettingMeansTheDefaultFolder) {
    BusOnly rig;
    Webvane web(rig.sandbox, rig.bus.address(), {{"Tavisto/programpath", ""}});
    // "/" + "etc/hostname" would be a file; the default folder holds no such program.
    EXPECT_EQ(web.get("/download/program/etc%2fhostname").status, 500);
    // The plain name must be missing as well, so the empty setting yields the default folder
    // rather than a folder that reaches this file.
    EXPECT_EQ(web.get("/download/program/hostname").status, 500);
}

TEST(WebvaneRobustness, BodiesAboveTheLimitAreRefused) {
    BusOnly rig;
    Webvane web(rig.sandbox, rig.bus.address());
    // Announced larger than 32 MiB.
    const std::string big((32 << 20) + 1, 'x');
    HttpReply r = http(web.port(), "PUT", "/data/omnidrive", big, {}, in(120));
    EXPECT_EQ(r.status, 413);
    // Sent in chunks without a length: refused once it passes the limit.
    std::string chunked;
    const std::string piece(1 << 20, 'x');
    // Each chunk line "100000" is hexadecimal for 1048576 bytes; 33 such chunks total 33 MiB, so
    // the limit is passed during the last chunk, and "0\r\n\r\n" ends the chunked body.
    for (int i = 0; i < 33; ++i)
        chunked += "100000\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    // The longer deadline gives room to send and refuse these large bodies.
    r = http(web.port(), "PUT", "/data/omnidrive", chunked, {"Transfer-Encoding: chunked"},
             in(120));
    EXPECT_EQ(r.status, 413);
    // After both refusals the process still answers, so refusing a body ended neither the server
    // nor its listener.
    EXPECT_EQ(web.get("/data/odometry").status, 200);
}

TEST(WebvaneRobustness, ClientsThatLeaveMidReplyAndManyAtOnce) {
    BusOnly rig;
    Webvane web(rig.sandbox, rig.bus.address());
    // A 16 MiB file, so each client below closes after reading at most 4096 bytes of a reply that
    // is mostly still to be sent.
    testkit::writeFile(web.www() + "/big.bin", std::string(16 << 20, 'b'));
    // Clients that read a little of a large reply and close the connection.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(web.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
        char buffer[4096];
        // One successful recv shows the reply had begun before the client leaves.
        ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
        // A reset instead of a close, for half of them.
        if (i % 2) {
            // SO_LINGER on with a zero time makes close send a reset and drop unsent data instead
            // of the normal close; odd i (1, 3, 5, 7) reset, even i close normally.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
    }
    // 64 clients at once, each with a few requests.
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        // i is captured by value and the rest by reference; (i + k) % 2 alternates GET and PUT, so
        // both kinds of request overlap across threads.
        clients.emplace_back([&, i] {
            for (int k = 0; k < 4; ++k) {
                const HttpReply r =
                    (i + k) % 2 ? web.get("/data/odometry") : web.put("/data/omnidrive", "[0,0,0]");
                if (r.status == 200)
                    ++ok;
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    // 64 threads times 4 requests is 256; every request must have answered 200, so none was
    // dropped or refused under load.
    EXPECT_EQ(ok.load(), 256);
    EXPECT_EQ(web.get("/data/odometry").status, 200);
    // The whole 16 MiB still comes through after the clients that left mid-reply.
    EXPECT_EQ(http(web.port(), "GET", "/big.bin").body.size(), size_t(16 << 20));
    // No exit status within 10 ms means the process is still running after all of the above.
    EXPECT_FALSE(web.process().waitForExit(in(std::chrono::milliseconds(10))).has_value());
}

TEST(WebvaneLifecycle, EndsOnSignalsAndWhenItCannotListen) {
    BusOnly rig;
    {
        // This webvane holds its port for the whole block; the second sandbox's configuration
        // points its listener at that same port, so its bind fails.
        Webvane web(rig.sandbox, rig.bus.address());
        // A second webvane on the same port cannot open its listener: exit 1 with the message.
        testkit::Sandbox other;
        other.writeFile(
            other.etc() + "/webvane.conf",
            "[Network]\nlinux_httpserver http://127.0.0.1:" + std::to_string(web.port()) + "\n");
        testkit::Process second(other, WEBVANE_PATH, {});
        // Exit code 1, and a message on standard output mentioning "in use" or "bind".
        EXPECT_EQ(second.waitForExit(in(60)), 1);
        EXPECT_TRUE(second.waitForStdout("(in use|bind)", in(5))) << second.output();

        // SIGTERM must give exit 0 and the "webvane stopped" log line, so the signal ends the
        // process through its orderly shutdown.
        web.process().signal(SIGTERM);
        EXPECT_EQ(web.process().waitForExit(in(60)), 0);
        EXPECT_TRUE(
            web.process().waitForFile(rig.sandbox.log() + "/webvane", "webvane stopped", in(10)));
    }
    // Started after the block, so no other webvane runs; with an unknown option it prints its
    // version line first and exits 0 instead of serving.
    testkit::Process help(rig.sandbox, WEBVANE_PATH, {"-daemon", "-nonsense"});
    EXPECT_EQ(help.waitForExit(in(30)), 0);
    EXPECT_TRUE(help.waitForStdout("^webvane version 20190527\n", in(5)));
}

// The start-up line follows the logger's records (which end no line of their own on standard
// output) and still stands on a line of its own, with no empty line before it where no record
// came first.
TEST(WebvaneLifecycle, TheListeningLineStandsOnItsOwnLine) {
    // The empty string stands for no verbosity flag: *verbosity is false for it, so no argument is
    // passed.
    for (const char* verbosity : {"-v", "-vv", ""}) {
        SCOPED_TRACE(verbosity);
        BusOnly rig;
        Webvane web(rig.sandbox, rig.bus.address(), {},
                    *verbosity ? std::vector<std::string>{verbosity} : std::vector<std::string>{});
        // The line must begin at the start of the output or right after a newline that follows
        // some other character, so a record left unended before it, or an empty line before it,
        // fails.
        EXPECT_TRUE(web.process().waitForStdout(
            "(^|[^\n]\n)Listening for requests at: http://127\\.0\\.0\\.1:[0-9]+/\n", in(10)))
            << web.process().stdoutText();
    }
}

TEST(WebvaneLifecycle, SecretsStayOutOfTheLogAndStandardOutput) {
    BusOnly rig;
    Webvane web(rig.sandbox, rig.bus.address(),
                {{"Login/administrator", "adminSecret1"}, {"Login/operator", "operSecret2"}},
                {"-vvv"});
    // Distinctive passwords and session id let a plain find over the output and log detect any
    // leak.
    ASSERT_TRUE(web.login("session4711", "admin", "adminSecret1"));
    EXPECT_EQ(web.get("/data/userrole?sid=session4711").status, 200);
    // A DELETE with query variables: the log must show sid masked as "sid=***" yet list colour as
    // "colour : blue".
    EXPECT_EQ(http(web.port(), "DELETE", "/x?sid=session4711&colour=blue").status, 200);
    // Stopping webvane first means the log and output are complete before they are searched.
    web.process().signal(SIGTERM);
    ASSERT_EQ(web.process().waitForExit(in(60)), 0);
    const std::string log = rig.sandbox.readFile(rig.sandbox.log() + "/webvane");
    // Each secret and the session id are looked for in both the process output and the log file.
    for (const std::string& text : {web.process().output(), log}) {
        EXPECT_EQ(text.find("adminSecret1"), std::string::npos);
        EXPECT_EQ(text.find("operSecret2"), std::string::npos);
        EXPECT_EQ(text.find("session4711"), std::string::npos);
    }
    EXPECT_NE(log.find("sid=***"), std::string::npos);
    EXPECT_NE(log.find("colour : blue"), std::string::npos) << "a DELETE's query variables";
}

// drivecore on the simulated board, and webvane reading and driving it.
class WebvaneRobot : public ::testing::Test {
protected:
    // rig runs drivecore on the simulated board with its own bus; web is a unique_ptr so a test
    // can stop it and start one with other settings.
    drivecoretest::Rig rig;
    std::unique_ptr<Webvane> web;

    void SetUp() override { web = std::make_unique<Webvane>(rig.sandbox, rig.bus->address()); }

    // A body that does not parse gives a null document, whose object() and array() are empty, so
    // checks on it fail and the polls keep trying.
    QJsonDocument json(const std::string& target) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(web->get(target).body));
    }
    // The board's set-points, a,b,c,d.
    QStringList setpoints() {
        // Static, so the expression is compiled once and reused on every call.
        static const QRegularExpression re(QStringLiteral("setpoints ([-0-9,]+)"));
        return re.match(rig.boardState()).captured(1).split(',');
    }
    bool wheelsStill() {
        const QStringList s = setpoints();
        // Still only when a set-point list was found and every value reads as 0.
        return !s.isEmpty() &&
               std::all_of(s.begin(), s.end(), [](const QString& v) { return v.toInt() == 0; });
    }
};

TEST_F(WebvaneRobot, DataFollowsWhatDrivecorePublishes) {
    // Each boardCommand sets a simulated value; each poll below waits for drivecore to publish it
    // and webvane to show it.
    rig.boardCommand("battery 23.5 1.25 1");
    // 5 is binary 101, so inputs 0 and 2 read true, matching the array polled for below.
    rig.boardCommand("inputs 5");
    rig.boardCommand("analog 2 3.5");
    rig.boardCommand("distance 4 0.75");
    rig.boardCommand("chargers 2");
    // A lambda, so each poll gets its own in(60) deadline rather than sharing one.
    const auto until = [] { return in(60); };
    EXPECT_TRUE(pollUntil(
        [&] {
            const QJsonObject p = json("/data/powermanagement").object();
            return std::abs(p.value("voltage").toDouble() - 23.5) < 0.01 &&
                   p.value("ext_power").toBool();
        },
        until()))
        << web->get("/data/powermanagement").body;
    EXPECT_TRUE(pollUntil(
        [&] {
            return json("/data/digitalinputarray").array() ==
                   QJsonArray{true, false, true, false, false, false, false, false};
        },
        until()))
        << web->get("/data/digitalinputarray").body;
    EXPECT_TRUE(pollUntil(
        [&] {
            return std::abs(json("/data/analoginputarray").array().at(2).toDouble() - 3.5) < 0.01;
        },
        until()))
        << web->get("/data/analoginputarray").body;
    EXPECT_TRUE(pollUntil(
        [&] {
            return std::abs(json("/data/distancesensorarray").array().at(4).toDouble() - 0.75) <
                   0.01;
        },
        until()))
        << web->get("/data/distancesensorarray").body;
    EXPECT_TRUE(pollUntil(
        [&] {
            const QJsonObject c = json("/data/charger0").object();
            // The state text only has to be non-empty; its value depends on the simulated charger.
            return c.value("chargerNumber").toInt() == 0 && c.value("state").toString() != "";
        },
        until()))
        << web->get("/data/charger0").body;
    // Read without polling, after charger0 has already shown up.
    EXPECT_EQ(json("/data/charger1").object().value("chargerNumber").toInt(), 1);
    // The information blocks come as drivecore wrote them.
    EXPECT_TRUE(pollUntil([&] { return json("/data/controllerinfo").isObject(); }, until()))
        << web->get("/data/controllerinfo").body;
    const HttpReply info = web->get("/data/controllerinfo");
    EXPECT_EQ(info.contentType, kJson);
    // Re-serialising the parsed body with Qt's indented form must give back the same bytes, so the
    // body is already in exactly that form.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(info.body)).toJson().toStdString(),
              info.body);
    // Odometry keeps coming: its sequence grows.
    const double seq = json("/data/odometry").array().at(6).toDouble();
    EXPECT_TRUE(
        pollUntil([&] { return json("/data/odometry").array().at(6).toDouble() > seq; }, until()));
}

TEST_F(WebvaneRobot, DriveMovesTheWheelsAndStops) {
    // Before any command every set-point must be zero.
    ASSERT_TRUE(wheelsStill());
    // Commands every 100 ms keep the robot going until the wheels turn.
    EXPECT_TRUE(pollUntil(
        [&] {
            // The EXPECT inside the poll checks the status of every repeated command, not only the
            // last.
            EXPECT_EQ(web->put("/data/omnidrive", "[0.3, 0, 0]").status, 200);
            return !wheelsStill();
        },
        in(30)));
    const QJsonArray odo = json("/data/odometry").array();
    EXPECT_TRUE(pollUntil(
        [&] {
            web->put("/data/omnidrive", "[0.3, 0, 0]");
            // Odometry's first value must rise by more than 0.01 from the reading taken once the
            // wheels turned.
            return json("/data/odometry").array().at(0).toDouble() > odo.at(0).toDouble() + 0.01;
        },
        in(30)))
        << web->get("/data/odometry").body;
    // A stop reaches the wheels.
    EXPECT_EQ(web->put("/data/omnidrive", "[0, 0, 0]").status, 200);
    EXPECT_TRUE(pollUntil([&] { return wheelsStill(); }, in(10)));

    // Out of the limits: refused, and the robot is stopped rather than driven.
    EXPECT_TRUE(pollUntil(
        [&] {
            // [0, 0, 1] is within the limits and turns the wheels, so the stop after the refusal
            // below can be seen.
            web->put("/data/omnidrive", "[0, 0, 1]");
            return !wheelsStill();
        },
        in(30)));
    // 3.5 in the third value is out of range: refused with 400, and the wheels come to rest.
    EXPECT_EQ(web->put("/data/omnidrive", "[0, 0, 3.5]").status, 400);
    EXPECT_TRUE(pollUntil([&] { return wheelsStill(); }, in(10)));

    // Outputs and relays reach the board.
    EXPECT_EQ(web->put("/data/digitaloutputarray", "[1,0,0,0,0,0,0,1]").status, 200);
    EXPECT_EQ(web->put("/data/relayarray", "[false, true]").status, 200);
    EXPECT_TRUE(pollUntil(
        [&] {
            const QString state = rig.boardState();
            return state.contains(QRegularExpression("outputs (129|0x81)\\b")) &&
                   state.contains(QRegularExpression("relays (2|0x2)\\b"));
        },
        in(30)))
        << rig.boardState().toStdString();
}

TEST_F(WebvaneRobot, CameraImagesWhileAsked) {
    // The first request subscribes the camera; images published from then on are served.
    EXPECT_EQ(web->get("/cam0?sid=s").body, "No camera connected");
    const QByteArray jpeg("\xff\xd8 a jpeg image \xff\xd9");
    HttpReply r;
    // The image is published again on every try, as one published before the subscription took
    // hold is not served.
    EXPECT_TRUE(testkit::spinUntil(
        [&] {
            rig.peer->client().set_image0(jpeg, 0, 0, 0, QStringLiteral("jpg"));
            r = web->get("/cam0?sid=s");
            return r.status == 200;
        },
        in(30)))
        << r.body;
    EXPECT_EQ(r.contentType, "image/jpeg");
    EXPECT_EQ(r.body, jpeg.toStdString());
}

TEST_F(WebvaneRobot, DriveLimitsFromTheConfigurationThatAreNoNumberAllowNothing) {
    // The fixture's webvane is stopped first, so the new one can start with vxmax set to "nan".
    web.reset();
    web = std::make_unique<Webvane>(rig.sandbox, rig.bus->address(),
                                    std::map<std::string, std::string>{{"Omnidrive/vxmax", "nan"}});
    // x speed is refused while y, under its own limit, is still accepted.
    EXPECT_EQ(web->put("/data/omnidrive", "[0.1, 0, 0]").status, 400);
    EXPECT_EQ(web->put("/data/omnidrive", "[0, 0.1, 0]").status, 200);
    EXPECT_TRUE(web->process().waitForFile(rig.sandbox.log() + "/webvane",
                                           "Omnidrive/vxmax = \"nan\" is no limit", in(10)));
}

} // namespace

namespace {

// A page in headless Chromium logs in, reads odometry and drives the simulated robot.
TEST(WebvaneBrowser, APageLogsInReadsOdometryAndDrives) {
    const char* chromium = "/usr/bin/chromium";
    if (!testkit::fileExists(chromium))
        GTEST_SKIP() << "chromium is not installed (scripts/packages.txt)";
    drivecoretest::Rig rig;
    Webvane web(rig.sandbox, rig.bus->address(),
                {{"Login/administrator", "adpw"}, {"Login/operator", "oppw"}});
    testkit::writeFile(web.www() + "/drive.html",
                       testkit::readFile(WEBVANE_TEST_WWW "/drive.html"));
    // The frame count taken before the page runs, so only later frames count as the page's drive.
    const int firstFrame = rig.frameCount();
    testkit::TempDir profile;
    // --dump-dom prints the page's DOM on standard output once the 20000 ms virtual time budget is
    // spent; the page writes its results and "done" into it.
    testkit::Process browser(chromium,
                             {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--user-data-dir=" + profile.path(),
                              "--virtual-time-budget=20000", "--dump-dom",
                              "http://127.0.0.1:" + std::to_string(web.port()) + "/drive.html"});
    ASSERT_TRUE(browser.waitForStdout("done", in(120))) << browser.output();
    const std::string page = browser.stdoutText();
    EXPECT_NE(page.find("login true Logged in as operator"), std::string::npos) << page;
    EXPECT_NE(page.find("role operator"), std::string::npos) << page;
    EXPECT_NE(page.find("odometry 7"), std::string::npos) << page;
    EXPECT_NE(page.find("drive 200\n"), std::string::npos) << page;
    // The wheels turned.
    EXPECT_GE(rig.waitForFrame(
                  firstFrame,
                  [](const sim::ioboard::SimBoard::Frame& f) {
                      const drivecoretest::Setpoints s = drivecoretest::setpointsOf(f);
                      return s.rpm[0] > 0 || s.rpm[1] > 0 || s.rpm[2] > 0;
                  },
                  in(30)),
              0);
}

} // namespace
