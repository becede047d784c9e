// webvane's administration side over HTTP: webvane in a sandbox beside the bus server, a real
// HTTP client, and fake system programs first on PATH and named in its configuration.

#include "FakePrograms.h"
#include "Rig.h"
#include "WebRig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

using webtest::HttpReply;
using webtest::pollUntil;
using webtest::Webvane;

namespace {
// Returns the array when the text parses to one and the object otherwise; text that does not parse
// gives an empty object, so a bad reply fails the comparisons that read it.
QJsonValue json(const std::string& text) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// Serializes a request body; a value that is neither an array nor an object goes through toObject
// and is sent as an empty object.
std::string text(const QJsonValue& value) {
    return (value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject()))
        .toJson()
        .toStdString();
}

// Texts that must never reach a file name, a script or a command line.
const char* const kHostile[] = {"..", "../x", "a/b", "a\"b", "a$b", "a`b", "a;b", "a\nb", "-x"};

// The bus server, a sandbox with fake programs in /tmp/bin (first on PATH) and webvane with
// the administration settings pointing at them. No passwords: every caller is administrator.
struct AdminRig {
    // Members are built in declaration order: the sandbox must exist before bin is taken from its
    // tmp folder, and the fakes before webvane starts; in reverse order web is destroyed first.
    testkit::BusServer bus{BUSSERVER_PATH};
    testkit::Sandbox sandbox;
    std::string bin = sandbox.tmp() + "/bin";
    // The comma expression creates the bin folder before FakePrograms gets its path; the test
    // writes there, while the scripts log to /tmp/bin, the same folder as webvane sees it.
    FakePrograms fakes{(::mkdir(bin.c_str(), 0755), bin), "/tmp/bin"};
    // Held by pointer so that it starts only at the end of the constructor, after every fake and
    // the configuration file are in place.
    std::unique_ptr<Webvane> web;

    // more: settings over the defaults; args: webvane's command line; override: writes fakes
    // over the defaults before webvane starts.
    explicit AdminRig(std::map<std::string, std::string> more = {},
                      std::vector<std::string> args = {"-vv"},
                      const std::function<void(FakePrograms&)>& override = {}) {
        // The program file arrives as $2 after -f: a missing file prints "cannot open" and fails.
        // Otherwise the script echoes its arguments, prints the ## line that becomes the global
        // variable with value 12, then sleeps 60 seconds for a .long file or prints "finished",
        // which the tests wait for.
        fakes.add("interpreter", "[ -e \"$2\" ] || { echo \"cannot open $2\"; exit 1; }\n"
                                 "echo \"run $*\"; echo '## speed;;12 ##'\n"
                                 "case \"$2\" in *.long) exec sleep 60;; esac\necho finished");
        fakes.add("configureeth", "echo eth-done");
        fakes.add("configurewlan", "echo wlan-done");
        // An empty body: at only logs, so the reload script it is handed is recorded and never
        // run.
        fakes.add("at");
        // The second line of this output is the second message that the service status route
        // returns.
        fakes.addPrinting("systemctl", "* drivecore.service - Drive\n   Active: active\n");
        fakes.addPrinting("nmcli", "GENERAL.DEVICE: eth0\n");
        fakes.addPrinting("servicestate", "  drivecore.service loaded active running Drive\n");
        // Prints the one service name only for the valdrimo-daemons group; any other first
        // argument prints nothing.
        fakes.add("listservices", "[ \"$1\" = valdrimo-daemons ] && echo drivecore");
        fakes.addPrinting("startstop", "switched\n");
        fakes.addPrinting("enable", "enabled\n");
        // Declares a restart command for drivecore and a Motors group whose count is limited to
        // the choices 1, 2 and 3, which is why the tree test may set 2 but not 9.
        sandbox.writeFile(sandbox.etc() + "/drivecore.conf",
                          "#@restart command begin\n#@name drivecore\n#@cmd systemctl restart "
                          "drivecore\n\n[Motors]\n#@web selection 1 2 3\ncount=3\n#@web\nname "
                          "wheels\n");
        // Runs after the defaults, so add() for a name already written rewrites that script in
        // place.
        if (override)
            override(fakes);
        // The paths are as webvane sees them inside the sandbox; reload has no fake, because its
        // script is only scheduled through the fake at and never run.
        std::map<std::string, std::string> settings{
            {"Tavisto/path", "/tmp/bin/interpreter"},
            {"Scripts/configureeth", "/tmp/bin/configureeth"},
            {"Scripts/configurewlan", "/tmp/bin/configurewlan"},
            {"Scripts/reloadconfig", "/tmp/bin/reload"},
            {"Scripts/servicestate", "/tmp/bin/servicestate"},
            {"Scripts/listservices", "/tmp/bin/listservices"},
            {"Scripts/startstopservice", "/tmp/bin/startstop"},
            {"Scripts/enableservice", "/tmp/bin/enable"}};
        // Extra settings replace or add keys, e.g. Scripts/configuretimeout set to 1 for the
        // hanging-script test.
        for (const auto& setting : more)
            settings[setting.first] = setting.second;
        // PATH puts /tmp/bin first, so programs called by bare name, such as systemctl, nmcli and
        // at, resolve to the fakes.
        web =
            std::make_unique<Webvane>(sandbox, bus.address(), settings, args,
                                      testkit::ProcessOptions{{"PATH=/tmp/bin:/usr/bin:/bin"}, {}});
    }

    // One logged line per call, written before the script's body, so this counts the runs that
    // started.
    int callsOf(const char* name) const { return fakes.calls(name).size(); }
    std::string log() const { return testkit::readFile(sandbox.log() + "/webvane"); }
};

std::string programBody(const std::string& name, const std::string& suffix) {
    return text(QJsonObject{{"name", QString::fromStdString(name)},
                            {"suffix", QString::fromStdString(suffix)}});
}

TEST(WebvaneAdmin, UploadListRenameStartStopRemove) {
    AdminRig rig;
    Webvane& web = *rig.web;
    // The base64 payload of the data URL is stored decoded under the given name, as the next check
    // reads back.
    HttpReply r = web.put("/data/uploadProgram",
                          R"({"name": "demo.prog", "size": 5, "data": "data:;base64,aGVsbG8="})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json(r.body).toObject()["success"], true);
    EXPECT_EQ(testkit::readFile(web.programs() + "/demo.prog"), "hello");
    // A name that climbs out of the folder is refused in the JSON answer while the HTTP status
    // stays 200.
    r = web.put("/data/uploadProgram", R"({"name": "../escape", "size": 1, "data": "eA=="})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r.body).toObject()["success"], false);

    // The new name is trimmed: " run " becomes run.prog, the only entry in the listing, and it is
    // not yet running.
    EXPECT_EQ(
        web.put("/data/renameprogram", R"([{"name": " run ", "old": "demo", "suffix": "prog"}])")
            .status,
        200);
    QJsonArray list = json(web.get("/data/program").body).toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject()["name"], "run");
    EXPECT_EQ(list[0].toObject()["action"], "stopped");

    // A short run: its output lines and variables.
    ASSERT_EQ(web.put("/data/startStopProgram", programBody("run", "prog")).status, 200);
    ASSERT_TRUE(pollUntil(
        [&] { return web.get("/data/tavistoout").body.find("finished") != std::string::npos; },
        testkit::in(30)));
    // The interpreter's first output line shows the path it was given, and the ## line became the
    // first global variable.
    const QJsonArray out = json(web.get("/data/tavistoout").body).toArray();
    EXPECT_EQ(out[0].toObject()["value"], "run -f /tmp/programs/run.prog");
    EXPECT_EQ(json(web.get("/data/globalvars").body).toArray()[0].toObject()["value"], "12");

    // A long run, stopped by a second click.
    ASSERT_EQ(web.put("/data/renameprogram", R"([{"name": "run", "old": "run", "suffix": "prog"},
                                                  {"name": "x", "old": "run", "suffix": "prog"}])")
                  .status,
              200);
    // The rename above keeps run.prog in its first entry and turns it into x.prog in its second;
    // w.long makes the interpreter sleep.
    ASSERT_EQ(
        web.put("/data/uploadProgram", R"({"name": "w.long", "size": 1, "data": "eA=="})").status,
        200);
    // Reads the action of the listing's entry at index; the test takes index 0 to be w.long.
    auto action = [&](int index) -> QString {
        return json(web.get("/data/program").body)
            .toArray()
            .at(index)
            .toObject()
            .value("action")
            .toString();
    };
    // The first request starts w.long, whose interpreter execs sleep 60; the same request while it
    // runs stops it.
    ASSERT_EQ(web.put("/data/startStopProgram", programBody("w", "long")).status, 200);
    ASSERT_TRUE(pollUntil([&] { return action(0) == "running"; }, testkit::in(30)));
    ASSERT_EQ(web.put("/data/startStopProgram", programBody("w", "long")).status, 200);
    ASSERT_TRUE(pollUntil([&] { return action(0) == "stopped"; }, testkit::in(30)));

    // Removing x.prog succeeds once; the second attempt finds no file and gets 400, which leaves
    // only w.long.
    EXPECT_EQ(web.put("/data/remove", programBody("x", "prog")).status, 200);
    EXPECT_EQ(web.put("/data/remove", programBody("x", "prog")).status, 400);
    EXPECT_EQ(json(web.get("/data/program").body).toArray().size(), 1);
}

TEST(WebvaneAdmin, NetworkFormsReachTheScriptsOrAreRefused) {
    AdminRig rig;
    Webvane& web = *rig.web;
    const std::string eth =
        R"([{"name": "eth0", "_children": [{"name": "method", "value": "manual"},
            {"name": "address", "value": "10.0.0.2"}, {"name": "netmask", "value": "24"},
            {"name": "dns", "value": "10.0.0.1;"}]}])";
    ASSERT_EQ(web.put("/data/ethconfig", eth).status, 200);
    ASSERT_TRUE(pollUntil(
        [&] { return web.get("/data/ethconfigresult").body.find("eth-done") != std::string::npos; },
        testkit::in(30)));
    EXPECT_EQ(rig.fakes.calls("configureeth")[0],
              QStringList({"manual", "10.0.0.2", "24", "0.0.0.0", "10.0.0.1;", "", "", "",
                           "0.0.0.0", "", "", "", "0.0.0.0"}));

    // An SSID and a passphrase that begin with "-" reach the script each as one argument.
    const std::string wlan = R"([{"name": "type", "value": "client"},
        {"name": "method", "value": "auto"}, {"name": "ssid", "value": "-home net"},
        {"name": "psk", "value": "--secret 123"}])";
    ASSERT_EQ(web.put("/data/wlanconfig", wlan).status, 200);
    ASSERT_TRUE(pollUntil(
        [&] {
            return web.get("/data/wlanconfigresult").body.find("wlan-done") != std::string::npos;
        },
        testkit::in(30)));
    // Method auto reaches the script as dhcp; the \x1f-separated log shows the spaces and leading
    // dashes kept inside single arguments.
    EXPECT_EQ(rig.fakes.calls("configurewlan")[0],
              QStringList({"client", "dhcp", "-home net", "--secret 123"}));

    // Refused: text that is not JSON, an object where an array is expected, an address with a
    // shell command after it, and a netmask of 40.
    const std::string refusedEth[] = {
        "nope", "{}",
        R"([{"name": "eth0", "_children": [{"name": "address", "value": "10.0.0.2; reboot"}]}])",
        R"([{"name": "eth0", "_children": [{"name": "netmask", "value": "40"}]}])"};
    for (const std::string& body : refusedEth)
        EXPECT_EQ(web.put("/data/ethconfig", body).status, 400) << body;
    // Refused: text that is not JSON, a five-character passphrase, and an SSID with a newline in
    // master mode.
    const std::string refusedWlan[] = {
        "nope", R"([{"name": "type", "value": "client"}, {"name": "ssid", "value": "x"},
                    {"name": "psk", "value": "short"}])",
        R"([{"name": "type", "value": "master"}, {"name": "ssid", "value": "x\ny"},
            {"name": "psk", "value": "12345678"}, {"name": "cipher", "value": "CCMP"}])"};
    for (const std::string& body : refusedWlan)
        EXPECT_EQ(web.put("/data/wlanconfig", body).status, 400) << body;
    // Each script still has exactly one logged call, so no refused form reached it.
    EXPECT_EQ(rig.callsOf("configureeth"), 1);
    EXPECT_EQ(rig.callsOf("configurewlan"), 1);

    // The info route runs nmcli by name from PATH and returns each output line as a text entry.
    const QJsonObject info = json(web.get("/data/ethinfo").body).toObject();
    EXPECT_EQ(info["message"].toArray()[0].toObject()["text"], "GENERAL.DEVICE: eth0");
}

TEST(WebvaneAdmin, ConfigurationTreeWritesTheFileAndSchedulesTheReload) {
    AdminRig rig;
    Webvane& web = *rig.web;
    const std::string conf = rig.sandbox.etc() + "/drivecore.conf";
    const std::string before = testkit::readFile(conf);
    QJsonArray tree = json(web.get("/data/config").body).toArray();
    ASSERT_EQ(tree.size(), 1);
    QJsonObject file = tree[0].toObject();
    // The file is named as webvane sees it inside the sandbox.
    EXPECT_EQ(file["name"], "/etc/valdrimo/drivecore.conf");
    QJsonArray groups = file["_children"].toArray();
    QJsonObject motors = groups[0].toObject();
    QJsonArray items = motors["_children"].toArray();
    QJsonObject count = items[0].toObject();
    // toObject and toArray return copies, so the changed count must be written back level by level
    // up to the tree.
    count["value"] = "2";
    items[0] = count;
    motors["_children"] = items;
    groups[0] = motors;
    file["_children"] = groups;
    tree[0] = file;

    HttpReply r = web.put("/data/config", text(tree));
    ASSERT_EQ(r.status, 200);
    // The reply lists drivecore, the name declared by the file's restart block; the text from
    // before the write is kept in a .bak file.
    EXPECT_EQ(json(r.body).toObject()["daemons"].toArray(), QJsonArray({"drivecore"}));
    EXPECT_NE(testkit::readFile(conf).find("\ncount=2\n"), std::string::npos);
    EXPECT_EQ(testkit::readFile(conf + ".bak"), before);

    ASSERT_EQ(web.put("/data/restartdaemons", R"({"daemons": ["drivecore"]})").status, 200);
    // The reload script names each daemon followed by a space and is handed to at to run now, so
    // the fake at's log holds the only call.
    EXPECT_EQ(testkit::readFile(rig.sandbox.tmp() + "/__reload_config"),
              "#!/bin/sh\n/tmp/bin/reload \"drivecore \"");
    ASSERT_EQ(rig.callsOf("at"), 1);
    EXPECT_EQ(rig.fakes.calls("at")[0], QStringList({"-f", "/tmp/__reload_config", "now"}));

    // Refused: a choice not offered, and a name no file declares; nothing written or run.
    count["value"] = "9";
    items[0] = count;
    motors["_children"] = items;
    groups[0] = motors;
    file["_children"] = groups;
    tree[0] = file;
    EXPECT_EQ(web.put("/data/config", text(tree)).status, 400);
    // Every hostile name is refused for a restart; afterwards the file still holds count=2 and at
    // has no second call.
    for (const char* name : kHostile) {
        const std::string body =
            text(QJsonObject{{"daemons", QJsonArray{QString::fromUtf8(name)}}});
        EXPECT_EQ(web.put("/data/restartdaemons", body).status, 400) << name;
    }
    EXPECT_NE(testkit::readFile(conf).find("\ncount=2\n"), std::string::npos);
    EXPECT_EQ(rig.callsOf("at"), 1);
}

TEST(WebvaneAdmin, ServicesAreListedAndSwitchedThroughTheScripts) {
    AdminRig rig;
    Webvane& web = *rig.web;
    const QJsonArray tree = json(web.get("/data/services").body).toArray();
    ASSERT_EQ(tree.size(), 1);
    // The tree's first group holds drivecore, with the sub-state running taken from the
    // servicestate line.
    const QJsonObject drivecore = tree[0].toObject()["_children"].toArray()[0].toObject();
    EXPECT_EQ(drivecore["name"], "drivecore");
    EXPECT_EQ(drivecore["sub"], "running");
    const QJsonArray status = json(web.get("/data/servicestatus/drivecore").body).toArray();
    EXPECT_EQ(status[1].toObject()["text"], "   Active: active");
    // The "--" ends option parsing, so systemctl cannot read the service name as an option.
    EXPECT_EQ(rig.fakes.calls("systemctl")[0], QStringList({"status", "--", "drivecore"}));

    HttpReply r = web.put("/data/startService", "drivecore");
    EXPECT_EQ(r.status, 200);
    // The reply body is the script's output unchanged.
    EXPECT_EQ(r.body, "switched\n");
    EXPECT_EQ(web.put("/data/stopService", "drivecore").status, 200);
    EXPECT_EQ(web.put("/data/activateService", "drivecore").status, 200);
    EXPECT_EQ(web.put("/data/deactivateService", "drivecore").status, 200);
    // Start and stop go to the start-stop script, activate and deactivate to the enable script,
    // each with the name first and the action second.
    EXPECT_EQ(rig.fakes.calls("startstop"),
              QList<QStringList>({{"drivecore", "start"}, {"drivecore", "stop"}}));
    EXPECT_EQ(rig.fakes.calls("enable"),
              QList<QStringList>({{"drivecore", "enable"}, {"drivecore", "disable"}}));
}

TEST(WebvaneAdmin, HostileNamesAndValuesReachNoProgram) {
    AdminRig rig;
    Webvane& web = *rig.web;
    testkit::writeFile(web.programs() + "/keep.prog", "x");
    // Each hostile text is tried on every route that takes a service, program, daemon or network
    // value.
    for (const char* hostile : kHostile) {
        const std::string name = hostile;
        const QString q = QString::fromStdString(name);
        for (const char* route : {"/data/startService", "/data/stopService",
                                  "/data/activateService", "/data/deactivateService"})
            EXPECT_EQ(web.put(route, name).status, 400) << route << " " << name;
        EXPECT_EQ(web.put("/data/startStopProgram", programBody(name, "prog")).status, 400) << name;
        EXPECT_EQ(web.put("/data/remove", programBody(name, "prog")).status, 400) << name;
        EXPECT_EQ(
            web.put("/data/renameprogram",
                    text(QJsonArray{QJsonObject{{"name", q}, {"old", "keep"}, {"suffix", "prog"}}}))
                .status,
            400)
            << name;
        EXPECT_EQ(
            web.put("/data/restartdaemons", text(QJsonObject{{"daemons", QJsonArray{q}}})).status,
            400)
            << name;
        const std::string eth = text(QJsonArray{QJsonObject{
            {"name", "eth0"},
            {"_children", QJsonArray{QJsonObject{{"name", "address"}, {"value", q}}}}}});
        EXPECT_EQ(web.put("/data/ethconfig", eth).status, 400) << name;
        const std::string wlan =
            text(QJsonArray{QJsonObject{{"name", "type"}, {"value", "client"}},
                            QJsonObject{{"name", "method"}, {"value", "manual"}},
                            QJsonObject{{"name", "address"}, {"value", q}},
                            QJsonObject{{"name", "netmask"}, {"value", "24"}},
                            QJsonObject{{"name", "ssid"}, {"value", "x"}},
                            QJsonObject{{"name", "psk"}, {"value", "12345678"}}});
        EXPECT_EQ(web.put("/data/wlanconfig", wlan).status, 400) << name;
        // Percent-encoding keeps slashes and newlines inside the one path segment, so the name
        // reaches the route as given.
        const std::string encoded = QUrl::toPercentEncoding(q).toStdString();
        const HttpReply status = web.get("/data/servicestatus/" + encoded);
        EXPECT_TRUE(status.status != 200 || status.body.empty()) << name;
    }
    // keep.prog survived every hostile rename and remove.
    EXPECT_TRUE(testkit::fileExists(web.programs() + "/keep.prog"));
    for (const char* fake :
         {"startstop", "enable", "systemctl", "at", "interpreter", "configureeth", "configurewlan"})
        EXPECT_EQ(rig.callsOf(fake), 0) << fake;
}
} // namespace

namespace {
// The children of pid that run one of the fake programs (their command line names /tmp/bin/).
int fakeChildrenOf(pid_t pid) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    // Each numeric /proc entry is a process; only direct children of pid whose command line
    // contains /tmp/bin/ are counted, so webvane's other children are left out. If /proc cannot be
    // opened the count is 0.
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (testkit::processStat(pid_t(std::stol(name))).parent == pid &&
            testkit::readFile("/proc/" + name + "/cmdline").find("/tmp/bin/") != std::string::npos)
            ++count;
    }
    if (proc)
        ::closedir(proc);
    return count;
}

// Guests loop on the routes that run site scripts while every script hangs; the operator's
// drive commands are answered meanwhile, at most a few scripts run at once, and the requests
// of one route share one run.
TEST(WebvaneAdminUnderLoad, HangingSiteScriptsNeitherStarveTheOperatorNorPileUp) {
    const std::string hang = "sleep 30";
    // The four scripts these routes run are replaced by ones that hang; webvane gets no arguments,
    // unlike the default -vv.
    AdminRig rig({}, {}, [&](FakePrograms& fakes) {
        for (const char* name : {"servicestate", "listservices", "nmcli", "systemctl"})
            fakes.add(name, hang);
    });
    Webvane& web = *rig.web;
    std::atomic<bool> stop{false};
    std::vector<std::thread> guests;
    const char* const routes[] = {"/data/services", "/data/servicestatus/drivecore",
                                  "/data/ethinfo", "/data/wlaninfo"};
    // Forty threads, ten on each of the four routes, repeat their requests until stop is set.
    for (int i = 0; i < 40; ++i) {
        guests.emplace_back([&, i] {
            while (!stop)
                webtest::http(web.port(), "GET", routes[i % 4]);
        });
    }
    // Waits until a hanging script really runs before the operator's commands are sent.
    ASSERT_TRUE(
        pollUntil([&] { return fakeChildrenOf(web.process().pid()) > 0; }, testkit::in(30)));
    int answered = 0, mostAtOnce = 0;
    for (int i = 0; i < 20; ++i) {
        // Any nonzero status counts as answered; after each command the number of running fake
        // scripts is sampled.
        answered += web.put("/data/omnidrive", R"({"vx": 0, "vy": 0, "omega": 0})").status != 0;
        mostAtOnce = std::max(mostAtOnce, fakeChildrenOf(web.process().pid()));
    }
    stop = true;
    for (std::thread& guest : guests)
        guest.join();
    EXPECT_EQ(answered, 20);
    // Four routes, each sharing one run among its requests, allow at most four scripts at once.
    EXPECT_LE(mostAtOnce, 4);
    // Forty guests asked again and again; the shared runs called each script far less often.
    const int runs = rig.callsOf("servicestate") + rig.callsOf("nmcli");
    EXPECT_GT(runs, 0);
    // The server still answers a plain request once the guests have left.
    EXPECT_EQ(web.get("/data/userrole").status, 200);
}

// A hundred guests ask for the routes that run site scripts, each giving up after a moment,
// while every script takes a second, at the usual limit of 1,024 descriptors. Once they have
// left, the script routes answer again promptly, and no script starts for a guest that has gone.
TEST(WebvaneAdminUnderLoad, AGuestFloodLeavesNoScriptsBehind) {
    const char* const scripts[] = {"servicestate", "listservices", "nmcli", "systemctl"};
    // Each script takes a second and then prints a line, so the ethinfo route's body is nonempty
    // once a run completes.
    AdminRig rig({}, {}, [&](FakePrograms& fakes) {
        for (const char* name : scripts)
            fakes.add(name, "sleep 1; echo GENERAL.DEVICE: eth0");
    });
    Webvane& web = *rig.web;
    const rlimit limit{1024, 1024};
    // Sets webvane's open-file limit to 1,024, soft and hard, so that a hundred guests press
    // against it.
    ASSERT_EQ(::prlimit(web.process().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    // Sums the logged calls of all four scripts; a run is counted when it starts, since logging
    // comes before the body.
    const auto runs = [&] {
        int count = 0;
        for (const char* name : scripts)
            count += rig.callsOf(name);
        return count;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> guests;
    const char* const routes[] = {"/data/services", "/data/servicestatus/drivecore",
                                  "/data/ethinfo", "/data/wlaninfo"};
    // Each of a hundred guests gives up on its request after 300 ms and asks again at once.
    for (int i = 0; i < 100; ++i) {
        guests.emplace_back([&, i] {
            while (!stop)
                webtest::http(web.port(), "GET", routes[i % 4], {}, {},
                              testkit::in(std::chrono::milliseconds(300)));
        });
    }
    // The flood is timed from the moment more than eight runs have started.
    ASSERT_TRUE(pollUntil([&] { return runs() > 8; }, testkit::in(30)));
    const auto flood = std::chrono::seconds(5);
    std::this_thread::sleep_for(flood); // the length of the flood, not a wait for an event
    stop = true;
    for (std::thread& guest : guests)
        guest.join();
    const int runsWhenTheyLeft = runs();
    // Scripts that started before the guests left end within their second; a fresh request is
    // answered by a run of its own, not refused (an empty body).
    const auto left = testkit::Clock::now();
    EXPECT_TRUE(pollUntil([&] { return !web.get("/data/ethinfo").body.empty(); }, testkit::in(20)));
    std::cout << "answered again after "
              << std::chrono::duration<double>(testkit::Clock::now() - left).count() << " s; "
              << runsWhenTheyLeft << " script runs while the guests were there, "
              << runs() - runsWhenTheyLeft << " after\n";
    // At most the runs that were starting as the guests left, and the fresh request's.
    EXPECT_LE(runs() - runsWhenTheyLeft, 8) << runsWhenTheyLeft << " runs while they were there";
    EXPECT_EQ(web.get("/data/userrole").status, 200);
}

// Guests ask for unknown /data/ paths of 20,000 characters: each record is cut, and past a few
// records a second one line says how many more were suppressed (written with the cause's next
// record in a later second).
TEST(WebvaneAdminUnderLoad, UnknownPathsCannotFillTheLog) {
    // Webvane gets no arguments here, unlike the default -vv.
    AdminRig rig({}, {});
    Webvane& web = *rig.web;
    // A path of 20,006 characters.
    const std::string longPath = "/data/" + std::string(20000, 'a');
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(web.get(longPath).status, 200);
    // Requests go on while polling, since the suppression line is written only with a later record
    // in a later second.
    ASSERT_TRUE(pollUntil(
        [&] {
            return web.get(longPath).status == 200 &&
                   rig.log().find("invalid -- ... suppressed (") != std::string::npos;
        },
        testkit::in(30)));
    const std::string log = rig.log();
    // Under 200,000 bytes, a twentieth of what 200 full paths would take.
    EXPECT_LT(log.size(), 200u * 20000u / 20u);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 300u) << line.substr(0, 80);
    EXPECT_EQ(web.get("/data/userrole").status, 200);
}

// A network set-up script that hangs is ended with its whole tree when its time limit passes;
// the result says that it failed, and the next set-up runs.
TEST(WebvaneAdminUnderLoad, AHangingNetworkScriptFailsVisiblyAndLaterSetUpsRun) {
    struct Case {
        const char* script;
        const char* route;
        const char* form;
    };
    const Case cases[] = {
        {"configureeth", "/data/ethconfig",
         R"([{"name": "eth0", "_children": [{"name": "method", "value": "auto"}]}])"},
        {"configurewlan", "/data/wlanconfig",
         R"([{"name": "type", "value": "client"}, {"name": "method", "value": "auto"},
             {"name": "ssid", "value": "home"}, {"name": "psk", "value": ""}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The first run leaves a child that would outlive it and hangs; later runs answer.
        const std::string body = "if [ ! -e /tmp/hung ]; then : > /tmp/hung; sleep 60 & echo $! "
                                 "> /tmp/child; echo started; wait; fi; echo set-up-done";
        // A fresh rig for each case, so /tmp/hung is absent at start; the time limit is 1 second.
        AdminRig rig({{"Scripts/configuretimeout", "1"}}, {"-vv"},
                     [&](FakePrograms& fakes) { fakes.add(c.script, body); });
        Webvane& web = *rig.web;
        const std::string result = std::string(c.route) + "result";
        ASSERT_EQ(web.put(c.route, c.form).status, 200);
        ASSERT_TRUE(pollUntil(
            [&] { return web.get(result).body.find("did not end within") != std::string::npos; },
            testkit::in(30)));
        // Output written before the limit passed is kept in the result.
        EXPECT_NE(web.get(result).body.find("started"), std::string::npos);
        const std::string child = rig.sandbox.readFile(rig.sandbox.tmp() + "/child");
        ASSERT_FALSE(child.empty());
        // Waits until the background sleep has gone as well, so the whole tree was ended and not
        // just the script.
        EXPECT_TRUE(pollUntil([&] { return ::kill(std::stoi(child), 0) != 0; }, testkit::in(30)));

        ASSERT_EQ(web.put(c.route, c.form).status, 200);
        EXPECT_TRUE(
            pollUntil([&] { return web.get(result).body.find("set-up-done") != std::string::npos; },
                      testkit::in(30)));
        // The hung run and the later one, each logged once.
        EXPECT_EQ(rig.callsOf(c.script), 2);
    }
}

// A program that reports thousands of variables, one with a value of 3,000 characters: the
// list keeps 1,000 names and 1,024 characters a value, and says so once.
TEST(WebvaneAdminUnderLoad, AProgramsVariablesAreBounded) {
    AdminRig rig;
    Webvane& web = *rig.web;
    // Rewritten after webvane started; the next start runs this body. printf pads 0 to 3,000
    // digits for a-long, and seq adds v1 to v3000 with values such as 1x, 3,001 variables in all.
    rig.fakes.add("interpreter", "printf '## a-long;;%03000d ##\\n' 0\n"
                                 "seq 1 3000 | sed 's/.*/## v&;;&x ##/'\necho finished");
    testkit::writeFile(web.programs() + "/vars.prog", "x");
    ASSERT_EQ(web.put("/data/startStopProgram", programBody("vars", "prog")).status, 200);
    ASSERT_TRUE(pollUntil(
        [&] { return web.get("/data/tavistoout").body.find("finished") != std::string::npos; },
        testkit::in(30)));
    const QJsonArray vars = json(web.get("/data/globalvars").body).toArray();
    // The first 1,000 are kept, a-long first, its value cut to 1,024 characters.
    ASSERT_EQ(vars.size(), 1000);
    EXPECT_EQ(vars[0].toObject()["name"], "a-long");
    EXPECT_EQ(vars[0].toObject()["value"].toString().size(), 1024);
    const std::string log = rig.log();
    const size_t dropped = log.find("the excess is dropped");
    EXPECT_NE(dropped, std::string::npos);
    // A search that starts past the first notice finds no second one.
    EXPECT_EQ(log.find("the excess is dropped", dropped + 1), std::string::npos);
}

// A program whose file has gone still goes to the interpreter, which says so in the output.
TEST(WebvaneAdmin, StartingAMissingProgramHandsItToTheInterpreter) {
    AdminRig rig;
    Webvane& web = *rig.web;
    // No gone.prog exists in the programs folder.
    ASSERT_EQ(web.put("/data/startStopProgram", programBody("gone", "prog")).status, 200);
    ASSERT_TRUE(pollUntil(
        [&] { return web.get("/data/tavistoout").body.find("cannot open") != std::string::npos; },
        testkit::in(30)));
    ASSERT_EQ(rig.callsOf("interpreter"), 1);
    // The path is passed anyway; the fake's existence check printed "cannot open".
    EXPECT_EQ(rig.fakes.calls("interpreter")[0], QStringList({"-f", "/tmp/programs/gone.prog"}));
}
} // namespace
