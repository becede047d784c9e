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

#include <sys/stat.h>

using webtest::HttpReply;
using webtest::pollUntil;
using webtest::Webvane;

namespace {
QJsonValue json(const std::string& text) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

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
    testkit::BusServer bus{BUSSERVER_PATH};
    testkit::Sandbox sandbox;
    std::string bin = sandbox.tmp() + "/bin";
    FakePrograms fakes{(::mkdir(bin.c_str(), 0755), bin), "/tmp/bin"};
    std::unique_ptr<Webvane> web;

    AdminRig() {
        fakes.add("interpreter", "[ -e \"$2\" ] || { echo \"cannot open $2\"; exit 1; }\n"
                                 "echo \"run $*\"; echo '## speed;;12 ##'\n"
                                 "case \"$2\" in *.long) exec sleep 60;; esac\necho finished");
        fakes.add("configureeth", "echo eth-done");
        fakes.add("configurewlan", "echo wlan-done");
        fakes.add("at");
        fakes.addPrinting("systemctl", "* drivecore.service - Drive\n   Active: active\n");
        fakes.addPrinting("nmcli", "GENERAL.DEVICE: eth0\n");
        fakes.addPrinting("servicestate", "  drivecore.service loaded active running Drive\n");
        fakes.add("listservices", "[ \"$1\" = valdrimo-daemons ] && echo drivecore");
        fakes.addPrinting("startstop", "switched\n");
        fakes.addPrinting("enable", "enabled\n");
        sandbox.writeFile(sandbox.etc() + "/drivecore.conf",
                          "#@restart command begin\n#@name drivecore\n#@cmd systemctl restart "
                          "drivecore\n\n[Motors]\n#@web selection 1 2 3\ncount=3\n#@web\nname "
                          "wheels\n");
        web = std::make_unique<Webvane>(
            sandbox, bus.address(),
            std::map<std::string, std::string>{{"Tavisto/path", "/tmp/bin/interpreter"},
                                               {"Scripts/configureeth", "/tmp/bin/configureeth"},
                                               {"Scripts/configurewlan", "/tmp/bin/configurewlan"},
                                               {"Scripts/reloadconfig", "/tmp/bin/reload"},
                                               {"Scripts/servicestate", "/tmp/bin/servicestate"},
                                               {"Scripts/listservices", "/tmp/bin/listservices"},
                                               {"Scripts/startstopservice", "/tmp/bin/startstop"},
                                               {"Scripts/enableservice", "/tmp/bin/enable"}},
            std::vector<std::string>{"-vv"},
            testkit::ProcessOptions{{"PATH=/tmp/bin:/usr/bin:/bin"}, {}});
    }

    int callsOf(const char* name) const { return fakes.calls(name).size(); }
};

std::string programBody(const std::string& name, const std::string& suffix) {
    return text(QJsonObject{{"name", QString::fromStdString(name)},
                            {"suffix", QString::fromStdString(suffix)}});
}

TEST(WebvaneAdmin, UploadListRenameStartStopRemove) {
    AdminRig rig;
    Webvane& web = *rig.web;
    HttpReply r = web.put("/data/uploadProgram",
                          R"({"name": "demo.prog", "size": 5, "data": "data:;base64,aGVsbG8="})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json(r.body).toObject()["success"], true);
    EXPECT_EQ(testkit::readFile(web.programs() + "/demo.prog"), "hello");
    r = web.put("/data/uploadProgram", R"({"name": "../escape", "size": 1, "data": "eA=="})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r.body).toObject()["success"], false);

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
    const QJsonArray out = json(web.get("/data/tavistoout").body).toArray();
    EXPECT_EQ(out[0].toObject()["value"], "run -f /tmp/programs/run.prog");
    EXPECT_EQ(json(web.get("/data/globalvars").body).toArray()[0].toObject()["value"], "12");

    // A long run, stopped by a second click.
    ASSERT_EQ(web.put("/data/renameprogram", R"([{"name": "run", "old": "run", "suffix": "prog"},
                                                  {"name": "x", "old": "run", "suffix": "prog"}])")
                  .status,
              200);
    ASSERT_EQ(
        web.put("/data/uploadProgram", R"({"name": "w.long", "size": 1, "data": "eA=="})").status,
        200);
    auto action = [&](int index) -> QString {
        return json(web.get("/data/program").body)
            .toArray()
            .at(index)
            .toObject()
            .value("action")
            .toString();
    };
    ASSERT_EQ(web.put("/data/startStopProgram", programBody("w", "long")).status, 200);
    ASSERT_TRUE(pollUntil([&] { return action(0) == "running"; }, testkit::in(30)));
    ASSERT_EQ(web.put("/data/startStopProgram", programBody("w", "long")).status, 200);
    ASSERT_TRUE(pollUntil([&] { return action(0) == "stopped"; }, testkit::in(30)));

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

    const std::string wlan = R"([{"name": "type", "value": "client"},
        {"name": "method", "value": "auto"}, {"name": "ssid", "value": "home"},
        {"name": "psk", "value": "secret123"}])";
    ASSERT_EQ(web.put("/data/wlanconfig", wlan).status, 200);
    ASSERT_TRUE(pollUntil(
        [&] {
            return web.get("/data/wlanconfigresult").body.find("wlan-done") != std::string::npos;
        },
        testkit::in(30)));
    EXPECT_EQ(rig.fakes.calls("configurewlan")[0],
              QStringList({"client", "dhcp", "home", "secret123"}));

    const std::string refusedEth[] = {
        "nope", "{}",
        R"([{"name": "eth0", "_children": [{"name": "address", "value": "10.0.0.2; reboot"}]}])",
        R"([{"name": "eth0", "_children": [{"name": "netmask", "value": "40"}]}])"};
    for (const std::string& body : refusedEth)
        EXPECT_EQ(web.put("/data/ethconfig", body).status, 400) << body;
    const std::string refusedWlan[] = {
        "nope", R"([{"name": "type", "value": "client"}, {"name": "ssid", "value": "x"},
                    {"name": "psk", "value": "short"}])",
        R"([{"name": "type", "value": "master"}, {"name": "ssid", "value": "x\ny"},
            {"name": "psk", "value": "12345678"}, {"name": "cipher", "value": "CCMP"}])"};
    for (const std::string& body : refusedWlan)
        EXPECT_EQ(web.put("/data/wlanconfig", body).status, 400) << body;
    EXPECT_EQ(rig.callsOf("configureeth"), 1);
    EXPECT_EQ(rig.callsOf("configurewlan"), 1);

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
    EXPECT_EQ(file["name"], "/etc/valdrimo/drivecore.conf");
    QJsonArray groups = file["_children"].toArray();
    QJsonObject motors = groups[0].toObject();
    QJsonArray items = motors["_children"].toArray();
    QJsonObject count = items[0].toObject();
    count["value"] = "2";
    items[0] = count;
    motors["_children"] = items;
    groups[0] = motors;
    file["_children"] = groups;
    tree[0] = file;

    HttpReply r = web.put("/data/config", text(tree));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json(r.body).toObject()["daemons"].toArray(), QJsonArray({"drivecore"}));
    EXPECT_NE(testkit::readFile(conf).find("\ncount=2\n"), std::string::npos);
    EXPECT_EQ(testkit::readFile(conf + ".bak"), before);

    ASSERT_EQ(web.put("/data/restartdaemons", R"({"daemons": ["drivecore"]})").status, 200);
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
    const QJsonObject drivecore = tree[0].toObject()["_children"].toArray()[0].toObject();
    EXPECT_EQ(drivecore["name"], "drivecore");
    EXPECT_EQ(drivecore["sub"], "running");
    const QJsonArray status = json(web.get("/data/servicestatus/drivecore").body).toArray();
    EXPECT_EQ(status[1].toObject()["text"], "   Active: active");
    EXPECT_EQ(rig.fakes.calls("systemctl")[0], QStringList({"status", "--", "drivecore"}));

    HttpReply r = web.put("/data/startService", "drivecore");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "switched\n");
    EXPECT_EQ(web.put("/data/stopService", "drivecore").status, 200);
    EXPECT_EQ(web.put("/data/activateService", "drivecore").status, 200);
    EXPECT_EQ(web.put("/data/deactivateService", "drivecore").status, 200);
    EXPECT_EQ(rig.fakes.calls("startstop"),
              QList<QStringList>({{"drivecore", "start"}, {"drivecore", "stop"}}));
    EXPECT_EQ(rig.fakes.calls("enable"),
              QList<QStringList>({{"drivecore", "enable"}, {"drivecore", "disable"}}));
}

TEST(WebvaneAdmin, HostileNamesAndValuesReachNoProgram) {
    AdminRig rig;
    Webvane& web = *rig.web;
    testkit::writeFile(web.programs() + "/keep.prog", "x");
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
        const std::string encoded = QUrl::toPercentEncoding(q).toStdString();
        const HttpReply status = web.get("/data/servicestatus/" + encoded);
        EXPECT_TRUE(status.status != 200 || status.body.empty()) << name;
    }
    EXPECT_TRUE(testkit::fileExists(web.programs() + "/keep.prog"));
    for (const char* fake :
         {"startstop", "enable", "systemctl", "at", "interpreter", "configureeth", "configurewlan"})
        EXPECT_EQ(rig.callsOf(fake), 0) << fake;
}

// A program whose file has gone still goes to the interpreter, which says so in the output.
TEST(WebvaneAdmin, StartingAMissingProgramHandsItToTheInterpreter) {
    AdminRig rig;
    Webvane& web = *rig.web;
    ASSERT_EQ(web.put("/data/startStopProgram", programBody("gone", "prog")).status, 200);
    ASSERT_TRUE(pollUntil(
        [&] { return web.get("/data/tavistoout").body.find("cannot open") != std::string::npos; },
        testkit::in(30)));
    ASSERT_EQ(rig.callsOf("interpreter"), 1);
    EXPECT_EQ(rig.fakes.calls("interpreter")[0], QStringList({"-f", "/tmp/programs/gone.prog"}));
}
} // namespace
