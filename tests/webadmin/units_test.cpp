// webvane's administration units with fake system programs: configuration editor and tree,
// services, wired and wireless forms and their script runner, the program interpreter runner and
// the user programs.

#include "AdminUtil.h"
#include "ConfigEditor.h"
#include "ConfigHandler.h"
#include "EthConfig.h"
#include "FakePrograms.h"
#include "ScriptRunner.h"
#include "ServiceHandler.h"
#include "UserPrograms.h"
#include "WlanConfig.h"
#include "qtkit.h"
#include "testkit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <thread>

using testkit::readFile;
using testkit::TempDir;
using testkit::writeFile;
using zel::valdrimo::daemons::ConfigRestartItem;

namespace {
// Builds a single QCoreApplication on the first call and hands back the same one on later calls.
// argc and argv are static because QCoreApplication keeps references to them for its whole life.
// Only the tests that need queued signals or processEvents call this.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "webadmin_units_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Turns a UTF-8 std::string, such as a TempDir path, into a QString for the Qt-based calls.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Parses a reply or a body. A JSON array stays an array and anything else becomes an object. Text
// that does not parse therefore gives an empty object, so json("") lands on an undefined "daemons"
// or "message" instead of throwing.
QJsonValue json(const QByteArray& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// Texts that must never reach a file name, a script or a command line.
const char* const kHostile[] = {"..",  "../x", "a/b", "a\"b",  "a$b",  "a`b",
                                "a;b", "a\nb", "-x",  "$(id)", "a b'c"};

// ---------------------------------------------------------------------------------------------
// Configuration editor

const char* const kDrivecore = "# drive controller\n"
                               "#@restart command begin\n"
                               "#@name drivecore\n"
                               "#@cmd systemctl restart drivecore\n"
                               "\n"
                               "[Motors]\n"
                               "#@web selection 1 2 3\n"
                               "count=3\n"
                               "#speed=10\n"
                               "speed = 5\n"
                               "name blank sep\n"
                               "[General]\n"
                               "verbose=0\n";

// Each case gets a fresh copy of kDrivecore, sets values and writes. write must return true every
// time. An empty expected text means nothing may change: no backup is made and the restart item
// stays empty. Otherwise the backup must hold the text from before the write, and the restart name
// and command come from the file's "#@restart" header.
TEST(ConfigEditorTest, ReplacesOnlyChangedValuesKeepingSeparatorsCommentsAndLineEnds) {
    struct Case {
        QMap<QString, QString> values;
        std::string expected; // empty: the file stays as it was
    };
    const std::string original = kDrivecore;
    // The last case changes nothing. count already holds 3, "missing" names no key in the file,
    // and "/count" has an empty group, so no line matches.
    const Case cases[] = {
        {{{"Motors/count", "2"}},
         "# drive controller\n#@restart command begin\n#@name drivecore\n#@cmd systemctl restart "
         "drivecore\n\n[Motors]\n#@web selection 1 2 3\ncount=2\n#speed=10\nspeed = 5\nname "
         "blank sep\n[General]\nverbose=0\n"},
        // "speed = 5" reads as "= 5": the blank is the separator, and stays.
        {{{"Motors/speed", "7"}, {"General/verbose", "1"}},
         "# drive controller\n#@restart command begin\n#@name drivecore\n#@cmd systemctl restart "
         "drivecore\n\n[Motors]\n#@web selection 1 2 3\ncount=3\n#speed=10\nspeed 7\nname "
         "blank sep\n[General]\nverbose=1\n"},
        {{{"Motors/name", "other words"}},
         "# drive controller\n#@restart command begin\n#@name drivecore\n#@cmd systemctl restart "
         "drivecore\n\n[Motors]\n#@web selection 1 2 3\ncount=3\n#speed=10\nspeed = 5\nname "
         "other words\n[General]\nverbose=0\n"},
        {{{"Motors/count", "3"}, {"Motors/missing", "1"}, {"/count", "9"}}, ""},
    };
    // A new folder for each case keeps an earlier case's backup from being read as this case's.
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("drivecore.conf");
        writeFile(path, original);
        ConfigEditor editor;
        editor.setValues(c.values);
        ConfigRestartItem restart;
        // Passes the same way whether or not a line changed, so success does not mean a rewrite
        // happened.
        ASSERT_TRUE(editor.write(q(path), restart));
        if (c.expected.empty()) {
            EXPECT_EQ(readFile(path), original);
            // With nothing changed, no backup may appear either.
            EXPECT_FALSE(testkit::fileExists(path + ".bak"));
            EXPECT_TRUE(restart.name.isEmpty());
        } else {
            EXPECT_EQ(readFile(path), c.expected);
            EXPECT_EQ(readFile(path + ".bak"), original);
            EXPECT_EQ(restart.name, "drivecore");
            // The command keeps its trailing newline from the "#@cmd" line.
            EXPECT_EQ(restart.cmd, "systemctl restart drivecore\n");
        }
    }
}

TEST(ConfigEditorTest, KeepsModeAndOneBackupAndRefusesLineBreaks) {
    TempDir dir;
    const std::string path = dir.file("drivecore.conf");
    writeFile(path, kDrivecore);
    ::chmod(path.c_str(), 0640);
    // One restart item is reused across every write below; this test checks only the file side.
    ConfigRestartItem restart;
    ConfigEditor first;
    first.setValue("Motors/count", "1");
    ASSERT_TRUE(first.write(q(path), restart));
    // Captured so the backup after the second write can be compared with it. Only one ".bak" is
    // kept, and it holds the state just before the latest write.
    const std::string afterFirst = readFile(path);
    ConfigEditor second;
    second.setValue("Motors/count", "2");
    ASSERT_TRUE(second.write(q(path), restart));
    EXPECT_EQ(readFile(path + ".bak"), afterFirst);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits along with rwx. The rewritten file
    // must keep the 0640 set above rather than take on a fresh default.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file is left in the folder.
    EXPECT_EQ(QDir(q(dir.path())).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // Each value carries a line break. The first would add a new "General/x=1" line if written
    // raw; "\r" and a trailing "\n" are refused too.
    for (const char* value : {"1\nGeneral/x=1", "2\r", "3\n"}) {
        ConfigEditor editor;
        editor.setValue("Motors/count", value);
        EXPECT_FALSE(editor.write(q(path), restart)) << value;
    }
    // Unchanged backup: a refused write never reached the backup step.
    EXPECT_EQ(readFile(path + ".bak"), afterFirst);
    // A link or folder in the file's place is not edited.
    ConfigEditor editor;
    editor.setValue("Motors/count", "3");
    // A path that does not exist is refused rather than created.
    EXPECT_FALSE(editor.write(q(dir.file("missing.conf")), restart));
    // The folder itself is refused as a target.
    EXPECT_FALSE(editor.write(q(dir.path()), restart));
}

// One thread keeps reading the whole file while two threads write 100 edits each. Every read must
// open and show both the first line and the final "last=end". A rewrite that left the file missing
// or half-written for a moment would raise bad.
TEST(ConfigEditorTest, AReaderNeverSeesTheFileMissingOrPartWhile200WritesHappen) {
    TempDir dir;
    const std::string path = dir.file("drivecore.conf");
    // A long file, so that a partial write would show.
    std::string content = kDrivecore;
    // 400 lines of about 50 bytes each make the file roughly 20 KB, large enough that a write done
    // in pieces could be caught.
    for (int i = 0; i < 400; ++i)
        content += "filler" + std::to_string(i) + "=" + std::string(40, 'x') + "\n";
    // The end marker the reader looks for, so a cut-off file fails the check.
    content += "last=end\n";
    writeFile(path, content);

    // Shared between threads, so atomics. done stops the reader; bad and reads are only counted.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    // A file that fails to open counts as bad too, which catches a moment when the name points
    // nowhere.
    std::thread reader([&] {
        while (!done) {
            QFile file(q(path));
            const bool opened = file.open(QIODevice::ReadOnly);
            const QByteArray text = opened ? file.readAll() : QByteArray();
            if (!opened || !text.endsWith("last=end\n") || !text.startsWith("# drive controller"))
                ++bad;
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        // w is captured by value so each thread keeps its own. Writer 0 writes 0..99 and writer 1
        // writes 1000..1099, so the two never write the same value.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) {
                ConfigEditor editor;
                editor.setValue("Motors/count", QString::number(w * 1000 + i));
                ConfigRestartItem restart;
                EXPECT_TRUE(editor.write(q(path), restart));
            }
        });
    }
    // The writers are joined before done is set, so the reader overlaps all 200 writes.
    for (std::thread& writer : writers)
        writer.join();
    done = true;
    reader.join();
    // The read count is printed so that a pass with very few reads can be spotted.
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    zel::valdrimo::daemons::ConfigReader config;
    ASSERT_TRUE(config.read(q(path)));
    // The 405 items are kDrivecore's four settings (count, speed, name, verbose), the 400 filler
    // lines and last. Comment lines and "#@" lines are not items, and the 200 edits added no
    // lines.
    EXPECT_EQ(config.items().size(), 405);
}

// ---------------------------------------------------------------------------------------------
// Configuration tree

struct TreeFixture : ::testing::Test {
    // Holds the etc folder of config files, the fake programs and the reload script.
    TempDir dir;
    // A separate folder whose files are offered by the "#@web fileselection" line in
    // spotlink.conf.
    TempDir choices;
    // Fake programs that record their argument lists; "at" is one of them.
    FakePrograms fakes{dir.path()};
    ConfigTreeSettings settings;

    // drivecore.conf has one web item, count, as a selection. spotlink.conf has rate before any
    // section, beta under [b] and map under [a], a file selection over the choices folder with
    // pattern *.map. plain.conf has no "#@web" lines.
    void SetUp() override {
        QDir().mkpath(q(dir.file("etc")));
        writeFile(dir.file("etc/drivecore.conf"), kDrivecore);
        writeFile(dir.file("etc/spotlink.conf"),
                  "#@restart command begin\n#@name spotlink\n#@cmd x\n\n#@web\nrate 10\n"
                  "[b]\n#@web\nbeta=1\n[a]\n#@web fileselection " +
                      choices.path() + " *.map\nmap=one.map\n");
        writeFile(dir.file("etc/plain.conf"), "[x]\ny=1\n");
        // notes.txt does not match *.map, so only one.map and two.map become choices.
        writeFile(choices.file("one.map"), "");
        writeFile(choices.file("two.map"), "");
        writeFile(choices.file("notes.txt"), "");
        settings.folder = q(dir.file("etc"));
        settings.reloadCommand = QStringLiteral("/usr/local/bin/reload");
        settings.reloadScript = q(dir.file("__reload_config"));
        // Stands in for "at" so the restart tests can read the arguments it was given.
        settings.at = fakes.add("at");
    }

    // Builds the tree the server currently lists, changes the value of one item and returns it as
    // JSON, much like a page sending back one edit. Items are matched by a file suffix and an item
    // name. The match looks at items directly under a file and at items inside one group level.
    QByteArray treeWith(const QString& file, const QString& name, const QJsonValue& value) {
        QJsonArray tree = json(createConfigData(settings)).toArray();
        QJsonArray out;
        for (const QJsonValue fileValue : tree) {
            QJsonObject fileObject = fileValue.toObject();
            QJsonArray children = fileObject["_children"].toArray();
            for (int i = 0; i < children.size(); ++i) {
                QJsonObject child = children[i].toObject();
                // A child with "_children" is a group. Any other child is an item that stands
                // before every section.
                if (child.contains("_children")) {
                    QJsonArray items = child["_children"].toArray();
                    for (int j = 0; j < items.size(); ++j) {
                        QJsonObject item = items[j].toObject();
                        if (item["file"].toString().endsWith(file) && item["name"] == name)
                            item["value"] = value;
                        // Qt JSON values are copies. Each changed item must be stored back into
                        // its array, the array into its group and so on up; otherwise the edit is
                        // lost.
                        items[j] = item;
                    }
                    child["_children"] = items;
                } else if (child["file"].toString().endsWith(file) && child["name"] == name) {
                    child["value"] = value;
                }
                children[i] = child;
            }
            fileObject["_children"] = children;
            out.append(fileObject);
        }
        return QJsonDocument(out).toJson();
    }
};

// Checks the shape of the tree: one entry per file that has web items, its groups, and each item's
// id, type, choices and group.
TEST_F(TreeFixture, TreeListsAnnotatedSettingsByFileWithGroupsAndChoices) {
    const QJsonArray tree = json(createConfigData(settings)).toArray();
    ASSERT_EQ(tree.size(), 2); // plain.conf has no web items
    const QJsonObject drive = tree[0].toObject();
    EXPECT_EQ(drive["name"].toString(), q(dir.file("etc/drivecore.conf")));
    // The first child of drivecore is the Motors group, since count is its only web item.
    const QJsonObject motors = drive["_children"].toArray()[0].toObject();
    EXPECT_EQ(motors["name"], "Motors");
    const QJsonObject count = motors["_children"].toArray()[0].toObject();
    // Ids run across all files from 1, and count is the first web item read.
    EXPECT_EQ(count["id"], 1);
    // "#@web selection 1 2 3" gives type "select" with the listed words as params.
    EXPECT_EQ(count["type"], "select");
    EXPECT_EQ(count["params"].toArray(), QJsonArray({"1", "2", "3"}));
    EXPECT_EQ(count["group"], "Motors");

    // rate, then the groups a and b, so spotlink has three children.
    const QJsonArray spot = tree[1].toObject()["_children"].toArray();
    ASSERT_EQ(spot.size(), 3);
    EXPECT_EQ(spot[0].toObject()["name"], "rate"); // before any section: first
    EXPECT_EQ(spot[0].toObject()["id"], 2);
    // A bare "#@web" gives an item with no choices.
    EXPECT_FALSE(spot[0].toObject().contains("params"));
    EXPECT_EQ(spot[1].toObject()["name"], "a"); // then the groups by name
    EXPECT_EQ(spot[2].toObject()["name"], "b");
    const QJsonObject map = spot[1].toObject()["_children"].toArray()[0].toObject();
    // notes.txt is left out because it does not match *.map.
    EXPECT_EQ(map["params"].toArray(), QJsonArray({"one.map", "two.map"}));
    // Ids follow the file's order; the groups are sorted.
    EXPECT_EQ(map["id"], 4);
    EXPECT_EQ(spot[2].toObject()["_children"].toArray()[0].toObject()["id"], 3);
}

// Sending back the tree exactly as listed changes nothing: the reply is empty and no backup is
// made. A real change rewrites the file and names the daemon from its "#@name" line.
TEST_F(TreeFixture, WritingAChangedItemRewritesItsFileAndNamesTheDaemon) {
    QByteArray reply;
    ASSERT_TRUE(writeConfigData(settings, createConfigData(settings), reply));
    EXPECT_TRUE(reply.isEmpty()); // nothing changed
    EXPECT_FALSE(testkit::fileExists(dir.file("etc/drivecore.conf.bak")));

    ASSERT_TRUE(writeConfigData(settings, treeWith("drivecore.conf", "count", "2"), reply));
    // The reply lists the daemons whose files changed, so the page can offer to restart them.
    EXPECT_EQ(json(reply).toObject()["daemons"].toArray(), QJsonArray({"drivecore"}));
    EXPECT_NE(readFile(dir.file("etc/drivecore.conf")).find("\ncount=2\n"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("etc/drivecore.conf.bak")), kDrivecore);

    // The reply buffer is reused, so it is cleared to keep the first answer from mixing into the
    // second.
    reply.clear();
    // two.map is one of the offered choices, so this change passes.
    ASSERT_TRUE(writeConfigData(settings, treeWith("spotlink.conf", "map", "two.map"), reply));
    EXPECT_EQ(json(reply).toObject()["daemons"].toArray(), QJsonArray({"spotlink"}));
}

// After one.map is deleted, spotlink's map holds a value that is no longer a choice. The value is
// still accepted while it comes back unchanged, so the file's other items stay editable.
TEST_F(TreeFixture, AStaleValueSentBackUnchangedKeepsTheRestEditable) {
    // spotlink's map names a file that has gone: no longer one of the choices.
    ASSERT_TRUE(QFile::remove(q(choices.file("one.map"))));
    QByteArray reply;
    // The stale value comes back unchanged, so the write succeeds, replies nothing and makes no
    // backup.
    ASSERT_TRUE(writeConfigData(settings, createConfigData(settings), reply));
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_FALSE(testkit::fileExists(dir.file("etc/spotlink.conf.bak")));

    // Changing rate rewrites spotlink.conf. map keeps one.map because an unchanged value is not
    // checked against the choices.
    ASSERT_TRUE(writeConfigData(settings, treeWith("spotlink.conf", "rate", "20"), reply));
    EXPECT_EQ(json(reply).toObject()["daemons"].toArray(), QJsonArray({"spotlink"}));
    const std::string spot = readFile(dir.file("etc/spotlink.conf"));
    EXPECT_NE(spot.find("\nrate 20\n"), std::string::npos);
    EXPECT_NE(spot.find("\nmap=one.map"), std::string::npos);
    // A changed value must still be one of the choices.
    reply.clear();
    // A new value that is not a choice is refused, and the file stays byte for byte as it was.
    EXPECT_FALSE(writeConfigData(settings, treeWith("spotlink.conf", "map", "three.map"), reply));
    EXPECT_EQ(readFile(dir.file("etc/spotlink.conf")), spot);
}

// Each body must be refused with an empty reply. Afterwards both files are unchanged and no backup
// exists, so refusal comes before any file is touched.
TEST_F(TreeFixture, AWriteOutsideTheTreeIsRefusedWithNothingWritten) {
    const std::string drive = readFile(dir.file("etc/drivecore.conf"));
    const std::string spot = readFile(dir.file("etc/spotlink.conf"));
    const QString etc = q(dir.file("etc"));
    // Builds a one-file tree holding a single item with the given file, group and name. This
    // reaches items or files that the listing never offered.
    auto item = [](const QString& file, const QString& group, const QString& name,
                   const QJsonValue& value) {
        return QJsonDocument(
                   QJsonArray{QJsonObject{
                       {"name", file},
                       {"_children",
                        QJsonArray{QJsonObject{
                            {"file", file}, {"group", group}, {"name", name}, {"value", value}}}}}})
            .toJson();
    };
    // The bodies are text that is not JSON, an object where an array is expected, values that
    // break an item's rules, items that are not web items, a file without web items, and paths
    // that differ from the listed name.
    const QByteArray bodies[] = {
        "not json",
        "{\"a\": 1}",
        treeWith("drivecore.conf", "count", "7"),                     // not a choice
        treeWith("drivecore.conf", "count", 2),                       // not a string
        treeWith("spotlink.conf", "rate", "1\n[x]"),                  // line break
        treeWith("spotlink.conf", "rate", "1\x01"),                   // control character
        treeWith("spotlink.conf", "map", "notes.txt"),                // not among the files offered
        treeWith("spotlink.conf", "map", "../etc/passwd"),            // not among the files offered
        item(etc + "/drivecore.conf", "General", "verbose", "1"),     // not a web item
        item(etc + "/drivecore.conf", "Motors", "speed", "1"),        // not a web item
        item(etc + "/plain.conf", "x", "y", "2"),                     // file without web items
        item(etc + "/../etc/drivecore.conf", "Motors", "count", "2"), // not the listed name
        item("/etc/passwd", "", "root", "x"),
    };
    // The reply must stay empty on refusal, so no daemon is named for a write that did not happen.
    for (const QByteArray& body : bodies) {
        QByteArray reply;
        EXPECT_FALSE(writeConfigData(settings, body, reply)) << body.toStdString();
        EXPECT_TRUE(reply.isEmpty());
    }
    EXPECT_EQ(readFile(dir.file("etc/drivecore.conf")), drive);
    EXPECT_EQ(readFile(dir.file("etc/spotlink.conf")), spot);
    EXPECT_FALSE(testkit::fileExists(dir.file("etc/drivecore.conf.bak")));
}

// A restart writes a small shell script and hands it to "at". Each daemon name is followed by one
// blank, all inside a single quoted argument: drivecore and spotlink give "drivecore spotlink ".
TEST_F(TreeFixture, RestartWritesTheReloadScriptAndRunsAtWithAnArgumentVector) {
    QByteArray reply;
    // The reply is only passed through here; the checks below are on the script and on the call to
    // "at".
    ASSERT_TRUE(restartDaemons(settings, R"({"daemons": ["drivecore", "spotlink"]})", reply));
    EXPECT_EQ(readFile(dir.file("__reload_config")),
              "#!/bin/sh\n/usr/local/bin/reload \"drivecore spotlink \"");
    struct stat st;
    // lstat, so a link in the script's place would be seen as a link and not followed.
    ASSERT_EQ(::lstat(dir.file("__reload_config").c_str(), &st), 0);
    // The expected mode is 0005: read and execute for others only, with no bits for owner or
    // group.
    EXPECT_EQ(st.st_mode & 07777, 0005u);
    ASSERT_EQ(fakes.calls("at").size(), 1);
    // "at" gets "-f", the script path and "now" as three separate arguments rather than one
    // command line.
    EXPECT_EQ(fakes.calls("at")[0], QStringList({"-f", q(dir.file("__reload_config")), "now"}));

    // A link in the script's place is replaced, never written through.
    TempDir other;
    // A file outside the folder that the link below points at. It must still hold "keep"
    // afterwards.
    writeFile(other.file("victim"), "keep");
    ::unlink(dir.file("__reload_config").c_str());
    ASSERT_EQ(::symlink(other.file("victim").c_str(), dir.file("__reload_config").c_str()), 0);
    // A body without "daemons" is accepted and writes a script with an empty name list.
    ASSERT_TRUE(restartDaemons(settings, R"({})", reply));
    EXPECT_EQ(readFile(other.file("victim")), "keep");
    EXPECT_EQ(readFile(dir.file("__reload_config")), "#!/bin/sh\n/usr/local/bin/reload \"\"");
}

// One bad name refuses the whole request. Neither "at" nor the script file may appear, so the
// names are checked before anything is written.
TEST_F(TreeFixture, RestartRefusesNamesNoFileDeclares) {
    // The bodies are text that is not JSON, "daemons" as a string, a number in the list, a name no
    // file declares, and a good name paired with a second name carrying shell text.
    std::vector<std::string> bodies = {
        "nope", R"({"daemons": "drivecore"})", R"({"daemons": [1]})", R"({"daemons": ["unknown"]})",
        R"({"daemons": ["drivecore", "drivecore\"; rm -rf /; \""]})"};
    // Each text in kHostile is also sent alone as a one-name list.
    for (const char* hostile : kHostile) {
        bodies.push_back(
            QJsonDocument(QJsonObject{{"daemons", QJsonArray{QString::fromUtf8(hostile)}}})
                .toJson()
                .toStdString());
    }
    for (const std::string& body : bodies) {
        QByteArray reply;
        EXPECT_FALSE(restartDaemons(settings, QByteArray::fromStdString(body), reply)) << body;
    }
    // No call to "at" and no script, even though some bodies held a good name.
    EXPECT_TRUE(fakes.calls("at").isEmpty());
    EXPECT_FALSE(testkit::fileExists(dir.file("__reload_config")));
}

// ---------------------------------------------------------------------------------------------
// Services

struct ServiceFixture : ::testing::Test {
    // Holds the fake scripts and the unit folder.
    TempDir dir;
    FakePrograms fakes{dir.path()};
    // Paths of the programs the service functions run; SetUp points each one at a fake.
    ServiceScripts scripts;

    // The state fake prints a unit table: a header, a row marked "*", two instances of the worker@
    // template with the second one first, an unrelated unit, a blank line and a legend.
    void SetUp() override {
        fakes.addPrinting("state", "  UNIT LOAD ACTIVE SUB DESCRIPTION\n"
                                   "* drivecore.service loaded active running Drive controller\n"
                                   "  worker@2.service loaded active running Worker\n"
                                   "  worker@1.service loaded failed failed Worker\n"
                                   "  other.service loaded active running Other\n"
                                   "\nLOAD = Reflects whether\n");
        // The list fake prints drivecore, the template worker@ and an empty line for the daemons
        // group, and slave1 for the slave group.
        fakes.add("list", "case \"$1\" in valdrimo-daemons) printf 'drivecore\\nworker@\\n\\n';; "
                          "valdrimo-smartsoft-slave) echo slave1;; esac");
        fakes.addPrinting("startstop", "switched\n");
        fakes.addPrinting("enable", "enabled\n");
        fakes.addPrinting("systemctl", "* drivecore.service - Drive\n\n   Active: active\n");
        scripts.state = fakes.path("state");
        scripts.list = fakes.path("list");
        scripts.startStop = fakes.path("startstop");
        scripts.enable = fakes.path("enable");
        scripts.systemctl = fakes.path("systemctl");
        // The unit folder then gets slave1.service as a link to /dev/null. The tree test expects
        // activation "false" for slave1.
        scripts.unitFolder = q(dir.file("units"));
        QDir().mkpath(scripts.unitFolder);
        ::symlink("/dev/null", dir.file("units/slave1.service").c_str());
    }
};

// The leading "*" is dropped and the header row is skipped. bar has only three columns, so it
// gives no row. The key loses ".service", and description keeps only the first word: "Foo unit"
// gives "Foo".
TEST_F(ServiceFixture, StateLinesBecomeRows) {
    const auto states = parseServiceState("* foo.service loaded failed failed Foo unit\n"
                                          "UNIT LOAD ACTIVE SUB DESCRIPTION\n"
                                          "  bar.service loaded active\n");
    ASSERT_EQ(states.size(), 1);
    const ServiceState foo = states.value("foo");
    EXPECT_EQ(foo.load, "loaded");
    EXPECT_EQ(foo.active, "failed");
    EXPECT_EQ(foo.sub, "failed");
    EXPECT_EQ(foo.description, "Foo");
}

// Two groups. Under the daemons group come drivecore, the template worker@ and its instances
// sorted (worker@1 before worker@2), and the empty list line is ignored. Ids run 1..4 and carry on
// to 5 in the second group, whose name drops the "valdrimo-" prefix.
TEST_F(ServiceFixture, TreeHoldsGroupsTemplatesAndInstancesWithRunningIds) {
    const QJsonArray tree = json(createServiceData(scripts)).toArray();
    ASSERT_EQ(tree.size(), 2);
    EXPECT_EQ(tree[0].toObject()["name"], "valdrimo-daemons");
    const QJsonArray daemons = tree[0].toObject()["_children"].toArray();
    ASSERT_EQ(daemons.size(), 4);
    const char* names[] = {"drivecore", "worker@", "worker@1", "worker@2"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(daemons[i].toObject()["name"], names[i]);
        EXPECT_EQ(daemons[i].toObject()["id"], i + 1);
    }
    EXPECT_EQ(daemons[0].toObject()["active"], "active");
    EXPECT_EQ(daemons[0].toObject()["activation"], "true");
    EXPECT_EQ(daemons[1].toObject()["activation"], "true");
    // An instance row has no activation of its own; only the listed names carry one.
    EXPECT_FALSE(daemons[2].toObject().contains("activation"));
    EXPECT_EQ(daemons[2].toObject()["active"], "failed");
    const QJsonObject slave = tree[1].toObject();
    EXPECT_EQ(slave["name"], "smartsoft-slave");
    EXPECT_EQ(slave["_children"].toArray()[0].toObject()["id"], 5);
    EXPECT_EQ(slave["_children"].toArray()[0].toObject()["activation"], "false");
    // slave1 has no row in the state output, so its load is empty.
    EXPECT_EQ(slave["_children"].toArray()[0].toObject()["load"], "");
}

// Status and switching reach the scripts only for names in the service tree. Each refused name
// leaves out unchanged and adds no call to any fake.
TEST_F(ServiceFixture, StatusAndSwitchingReachTheScriptsForListedServicesOnly) {
    const QJsonArray status = json(createServiceStatusData(scripts, "drivecore")).toArray();
    ASSERT_EQ(status.size(), 2);
    // The systemctl fake prints three lines, one of them blank. Two rows come back, so the blank
    // line is dropped, and the leading spaces of the Active line are kept.
    EXPECT_EQ(status[1].toObject()["text"], "   Active: active");
    // "--" ends the options, so the name is never read as an option.
    EXPECT_EQ(fakes.calls("systemctl")[0], QStringList({"status", "--", "drivecore"}));

    QByteArray out;
    // start and stop go to the startstop script as name then action; activate and deactivate go to
    // the enable script as name then enable or disable.
    EXPECT_TRUE(startService(scripts, "drivecore", out));
    EXPECT_EQ(out, "switched\n");
    EXPECT_TRUE(stopService(scripts, "worker@1", out));
    EXPECT_TRUE(activateService(scripts, "slave1", out));
    EXPECT_EQ(out, "enabled\n");
    // 14 bytes: "drivecore", a NUL and "junk". The recorded call is {"drivecore", "disable"}, so
    // everything from the NUL on is dropped.
    EXPECT_TRUE(deactivateService(scripts, QByteArray("drivecore\0junk", 14), out));
    EXPECT_EQ(fakes.calls("startstop"),
              QList<QStringList>({{"drivecore", "start"}, {"worker@1", "stop"}}));
    EXPECT_EQ(fakes.calls("enable"),
              QList<QStringList>({{"slave1", "enable"}, {"drivecore", "disable"}}));

    // The refused names are: empty, a unit not in the list, an instance with no row in the state
    // output, a leading dash, a trailing blank and an option word.
    std::vector<QByteArray> refused = {"",           "other",      "worker@3",
                                       "-drivecore", "drivecore ", "--help"};
    for (const char* hostile : kHostile)
        refused.push_back(hostile);
    for (const QByteArray& name : refused) {
        // Set before each call so that a refused call is seen to leave out alone.
        out = "kept";
        EXPECT_FALSE(startService(scripts, name, out)) << name.toStdString();
        EXPECT_FALSE(deactivateService(scripts, name, out));
        EXPECT_EQ(out, "kept");
        EXPECT_TRUE(createServiceStatusData(scripts, QString::fromUtf8(name)).isEmpty());
    }
    // The call counts match the ones before the refused names, so no refused name started a
    // script.
    EXPECT_EQ(fakes.calls("startstop").size(), 2);
    EXPECT_EQ(fakes.calls("enable").size(), 2);
    EXPECT_EQ(fakes.calls("systemctl").size(), 1);
}

// startstop is swapped for a fake that sleeps 30 seconds. startService still returns false and
// leaves out as it was.
TEST_F(ServiceFixture, AScriptThatHangsCountsAsFailed) {
    scripts.startStop = fakes.add("hang", "exec sleep 30");
    QByteArray out = "kept";
    EXPECT_FALSE(startService(scripts, "drivecore", out));
    EXPECT_EQ(out, "kept");
    // With the state and list programs missing, the service tree is an empty array.
    scripts.state = q(dir.file("missing"));
    scripts.list = scripts.state;
    EXPECT_EQ(json(createServiceData(scripts)).toArray().size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Network forms

TEST(EthConfigTest, KeyfileBecomesTheForm) {
    // Holds one keyfile for eth0 and its aliases.
    TempDir dir;
    // The address1 under [connection] and the address3 under [ipv6] are outside [ipv4] and are not
    // read. In [ipv4], address1 carries a gateway after the comma and address2 has none. method
    // appears twice; the first one, manual, is the one expected.
    writeFile(dir.file("eth0"), "[connection]\nid=eth0\naddress1=1.1.1.1/8\n[ipv4]\n"
                                "method=manual\naddress1=192.168.0.5/24,192.168.0.1\n"
                                "dns=192.168.0.1;\naddress2=10.0.0.5/16\nmethod=link-local\n"
                                "[ipv6]\naddress3=10.9.9.9/8\n");
    // Key 0 is the interface and key 1 its first alias, taken from address2.
    const QMap<int, EthConfig> map = readEthConfig(q(dir.file("eth0")));
    EXPECT_EQ(map[0].method, "manual");
    EXPECT_EQ(map[0].address, "192.168.0.5");
    EXPECT_EQ(map[0].netmask, "24");
    EXPECT_EQ(map[0].gateway, "192.168.0.1");
    EXPECT_EQ(map[0].dns, "192.168.0.1;");
    EXPECT_TRUE(map[1].enabled);
    EXPECT_EQ(map[1].gateway, "0.0.0.0");
    EXPECT_FALSE(map.contains(2));

    // The form always shows eth0, eth0:1 and eth0:2, even when the file has no third address.
    const QJsonArray form = json(createEthConfigData(q(dir.file("eth0")))).toArray();
    ASSERT_EQ(form.size(), 3);
    const QJsonArray eth0 = form[0].toObject()["_children"].toArray();
    EXPECT_EQ(eth0[0].toObject()["name"], "method");
    // Groups take ids too: the eth0 group is 1, so its first item, method, is 2.
    EXPECT_EQ(eth0[0].toObject()["id"], 2);
    EXPECT_EQ(eth0[3].toObject()["value"], "24");
    // 33 netmask choices, one for each prefix length from 0 to 32.
    EXPECT_EQ(eth0[3].toObject()["params"].toArray().size(), 33);
    const QJsonObject alias2 = form[2].toObject();
    EXPECT_EQ(alias2["id"], 12);
    EXPECT_EQ(alias2["_children"].toArray()[0].toObject()["value"], "false");
    EXPECT_EQ(alias2["_children"].toArray()[0].toObject()["tag"], "eth2_enabled,eth2_disabled");
    EXPECT_EQ(alias2["_children"].toArray()[3].toObject()["value"], "0.0.0.0");
    // alias2's group is 12 and its items follow it, so its fourth item, gateway, is 12 + 1 + 3 =
    // 16.
    EXPECT_EQ(alias2["_children"].toArray()[3].toObject()["id"], 16);
}

// Builds a form body with eth0 and, when alias items are given, eth0:1.
QByteArray ethBody(const QJsonArray& eth0Children, const QJsonArray& alias1 = {}) {
    QJsonArray body{QJsonObject{{"name", "eth0"}, {"_children", eth0Children}}};
    if (!alias1.isEmpty())
        body.append(QJsonObject{{"name", "eth0:1"}, {"_children", alias1}});
    return QJsonDocument(body).toJson();
}

// One form item as a name and value pair.
QJsonObject nv(const char* name, const QJsonValue& value) {
    return QJsonObject{{"name", name}, {"value", value}};
}

TEST(EthConfigTest, FormsBecomeThirteenArgumentsOrAreRefused) {
    QStringList args;
    ASSERT_TRUE(ethArguments(ethBody({nv("method", "auto"), nv("address", "10.0.0.2"),
                                      nv("netmask", "8"), nv("dns", "8.8.8.8;1.1.1.1;")}),
                             &args));
    EXPECT_EQ(args, QStringList({"auto", "10.0.0.2", "8", "0.0.0.0", "8.8.8.8;1.1.1.1;", "", "", "",
                                 "0.0.0.0", "", "", "", "0.0.0.0"}));
    ASSERT_TRUE(ethArguments(
        ethBody({nv("method", "manual")}, {nv("enable", "true"), nv("address", "10.1.0.1"),
                                           nv("netmask", "32"), nv("gateway", "10.1.0.254")}),
        &args));
    // Alias enable "true" becomes "yes" at position 5, followed by that alias's address, netmask
    // and gateway.
    EXPECT_EQ(args.mid(5, 4), QStringList({"yes", "10.1.0.1", "32", "10.1.0.254"}));

    // Refused: text that is not JSON, the wrong shape, method dhcp, a bad or padded address, a
    // netmask out of 0..32 or given as a number, shell text or a line break in gateway or dns,
    // enable given as "yes", and an address with a leading minus.
    const QByteArray refused[] = {
        "nope",
        "{\"name\": \"eth0\"}",
        "[1]",
        ethBody({nv("method", "dhcp")}),
        ethBody({nv("address", "10.0.0.256")}),
        ethBody({nv("address", "10.0.0")}),
        ethBody({nv("address", "10.0.0.1 ")}),
        ethBody({nv("netmask", "33")}),
        ethBody({nv("netmask", "-1")}),
        ethBody({nv("netmask", 24)}),
        ethBody({nv("gateway", "10.0.0.1; reboot")}),
        ethBody({nv("dns", "8.8.8.8;$(id)")}),
        ethBody({nv("dns", "8.8.8.8\n")}),
        ethBody({nv("method", "manual")}, {nv("enable", "yes")}),
        ethBody({nv("address", "-1.0.0.1")}),
    };
    for (const QByteArray& body : refused)
        EXPECT_FALSE(ethArguments(body, &args)) << body.toStdString();
}

// A wlan0 stanza in interfaces means master mode, with ssid and passphrase read from the hostapd
// file; the eth1 stanza is ignored. Once interfaces is removed, the wlan0 keyfile is read and the
// type is client.
TEST(WlanConfigTest, FilesBecomeTheForm) {
    TempDir dir;
    WlanFiles files{q(dir.file("interfaces")), q(dir.file("hostapd")), q(dir.file("wlan0"))};
    writeFile(dir.file("interfaces"), "iface wlan0 inet static\n address 192.168.0.1\n"
                                      " netmask 255.255.255.128\niface eth1 inet static\n"
                                      " address 10.0.0.1\n");
    writeFile(dir.file("hostapd"), "ssid=robot\nwpa_passphrase=secret123\nrsn_pairwise=CCMP\n");
    WlanConfig config = readWlanConfig(files);
    EXPECT_EQ(config.type, "master");
    EXPECT_EQ(config.address, "192.168.0.1");
    EXPECT_EQ(config.netmask, "24");
    EXPECT_EQ(config.ssid, "robot");
    EXPECT_EQ(config.psk, "secret123");
    const QJsonArray form = json(createWlanConfigData(files)).toArray();
    // Nine form entries; the last two are the passphrase and the cipher from hostapd.
    ASSERT_EQ(form.size(), 9);
    EXPECT_EQ(form[7].toObject()["value"], "secret123");
    EXPECT_EQ(form[8].toObject()["value"], "CCMP");

    ::unlink(dir.file("interfaces").c_str());
    // A client keyfile with method auto and a dns line.
    writeFile(dir.file("wlan0"), "[wifi]\nssid=home\n[wifi-security]\npsk=password1\n[ipv4]\n"
                                 "method=auto\ndns=1.1.1.1;\n");
    config = readWlanConfig(files);
    EXPECT_EQ(config.type, "client");
    EXPECT_EQ(config.method, "auto");
    EXPECT_EQ(config.ssid, "home");
    EXPECT_EQ(config.psk, "password1");
    EXPECT_EQ(config.gateway, "0.0.0.0");
    // With method auto the expected dns is empty, even though the keyfile lists one.
    EXPECT_TRUE(config.dns.isEmpty());
}

// A flat form: one name and value pair per field, in the given order.
QByteArray wlanBody(std::initializer_list<std::pair<const char*, QJsonValue>> fields) {
    QJsonArray body;
    for (const auto& field : fields)
        body.append(nv(field.first, field.second));
    return QJsonDocument(body).toJson();
}

TEST(WlanConfigTest, FormsBecomeOneOfThreeArgumentShapesOrAreRefused) {
    // 64 hex digits, accepted as a passphrase; 64 'g' characters are refused below.
    const std::string hex(64, 'a');
    struct Case {
        QByteArray body;
        QStringList args; // empty: refused
    };
    const Case cases[] = {
        {wlanBody({{"type", "master"},
                   {"method", "manual"},
                   {"ssid", "robot"},
                   {"cipher", "CCMP"},
                   {"psk", "pass word"}}),
         {"master", "robot", "CCMP", "pass word"}},
        {wlanBody({{"type", "client"},
                   {"method", "auto"},
                   {"ssid", "home net"},
                   {"psk", QString::fromStdString(hex)}}),
         {"client", "dhcp", "home net", QString::fromStdString(hex)}},
        {wlanBody({{"type", "client"},
                   {"method", "manual"},
                   {"address", "10.0.0.3"},
                   {"netmask", "16"},
                   {"gateway", ""},
                   {"dns", "8.8.8.8"},
                   {"ssid", "x"},
                   {"psk", "12345678"}}),
         {"client", "static", "10.0.0.3", "16", "0.0.0.0", "8.8.8.8;", "x", "12345678"}},
        {"nope", {}},
        {"{}", {}},
        // Any type but "master" asks for a client; an empty passphrase is an open network.
        {wlanBody({{"type", ""}, {"method", "auto"}, {"ssid", "x"}, {"psk", "12345678"}}),
         {"client", "dhcp", "x", "12345678"}},
        {wlanBody({{"type", "Master"}, {"method", "auto"}, {"ssid", "x"}, {"psk", ""}}),
         {"client", "dhcp", "x", ""}},
        {wlanBody({{"method", "manual"},
                   {"address", "10.0.0.3"},
                   {"netmask", "24"},
                   {"ssid", "x"},
                   {"psk", ""}}),
         {"client", "static", "10.0.0.3", "24", "0.0.0.0", "", "x", ""}},
        {wlanBody({{"type", "master"}, {"ssid", "x"}, {"psk", ""}, {"cipher", "CCMP"}}),
         {"master", "x", "CCMP", ""}},
        // An SSID or a passphrase may begin with "-": each is one argument, as it stands.
        {wlanBody({{"type", "client"}, {"method", "auto"}, {"ssid", "-x"}, {"psk", ""}}),
         {"client", "dhcp", "-x", ""}},
        {wlanBody(
             {{"type", "master"}, {"ssid", "--help"}, {"psk", "-p 1234 5678"}, {"cipher", "CCMP"}}),
         {"master", "--help", "CCMP", "-p 1234 5678"}},
        {wlanBody({{"type", "x\ny"}, {"method", "auto"}, {"ssid", "x"}, {"psk", ""}}), {}},
        {wlanBody({{"type", "client"}, {"method", "auto"}, {"ssid", ""}, {"psk", "12345678"}}), {}},
        {wlanBody({{"type", "client"},
                   {"method", "auto"},
                   {"ssid", QString(33, 'a')},
                   {"psk", "12345678"}}),
         {}},
        {wlanBody({{"type", "client"},
                   {"method", "auto"},
                   {"ssid", QString(17, QChar(0xe4))},
                   {"psk", "12345678"}}),
         {}}, // 33 bytes
        {wlanBody({{"type", "client"}, {"method", "auto"}, {"ssid", "x"}, {"psk", "1234567"}}), {}},
        {wlanBody(
             {{"type", "client"}, {"method", "auto"}, {"ssid", "x"}, {"psk", QString(64, 'g')}}),
         {}},
        {wlanBody({{"type", "client"}, {"method", "auto"}, {"ssid", "x\ny"}, {"psk", "12345678"}}),
         {}},
        {wlanBody({{"type", "client"}, {"method", "auto"}, {"ssid", "x"}, {"psk", "1234567\n8"}}),
         {}},
        {wlanBody({{"type", "master"}, {"ssid", "x"}, {"psk", "12345678"}, {"cipher", "WEP"}}), {}},
        {wlanBody({{"type", "client"},
                   {"method", "manual"},
                   {"address", "10.0.0.300"},
                   {"netmask", "16"},
                   {"ssid", "x"},
                   {"psk", "12345678"}}),
         {}},
        {wlanBody({{"type", "client"},
                   {"method", "manual"},
                   {"address", "10.0.0.3"},
                   {"netmask", "16"},
                   {"dns", "8.8.8.8;`id`"},
                   {"ssid", "x"},
                   {"psk", "12345678"}}),
         {}},
        {wlanBody({{"type", "client"}, {"method", "auto"}, {"ssid", 5}, {"psk", "12345678"}}), {}},
    };
    // A case is refused exactly when its expected arguments are empty.
    for (const Case& c : cases) {
        QStringList args;
        EXPECT_EQ(wlanArguments(c.body, &args), !c.args.isEmpty()) << c.body.toStdString();
        if (!c.args.isEmpty()) {
            EXPECT_EQ(args, c.args);
        }
    }
}

// Each run of the fake waits for a go file named after its first argument. That holds a run open
// while more requests arrive: the running script finishes, the older waiting request is dropped,
// and only the newest runs after it.
TEST(ConfigureRunnerTest, ANewRequestWaitsForTheRunningScriptAndTheNewestRunsNext) {
    app();
    TempDir dir;
    FakePrograms fakes(dir.path());
    // Each run waits for its go file, then prints its first argument.
    const QString script =
        fakes.add("configure", "while [ ! -e '" + dir.file("go") +
                                   "'\"$1\" ]; do sleep 0.01; done; echo out-$1");
    // The runner runs this one script for every request.
    ConfigureRunner runner(script);
    int ended = 0;
    // runEnded fires once per finished run, so ended counts runs that ran to the end.
    QObject::connect(&runner, &ConfigureRunner::runEnded, [&] { ++ended; });
    // The eth form with method "auto" starts a run whose first argument is "auto".
    ASSERT_TRUE(writeEthConfig(&runner, ethBody({nv("method", "auto")})));
    // Waits until the fake has recorded its call, so the run is really under way before the next
    // requests.
    ASSERT_TRUE(testkit::spinUntil([&] { return fakes.calls("configure").size() == 1; }));
    runner.start({"second"});
    // This request replaces "second", which is still waiting.
    runner.start({"third"});
    // Lets the runner handle the queued requests before the first run is released.
    QCoreApplication::processEvents();
    // Releases the first run by creating its go file, "goauto".
    writeFile(dir.file("goauto"), "");
    ASSERT_TRUE(testkit::spinUntil([&] { return ended == 1; }));
    EXPECT_EQ(runner.output(), "out-auto\n"); // not killed mid-run
    writeFile(dir.file("gothird"), "");
    ASSERT_TRUE(testkit::spinUntil([&] { return ended == 2; }));
    EXPECT_EQ(runner.output(), "out-third\n");
    // Only "auto" and "third" reached the script.
    ASSERT_EQ(fakes.calls("configure").size(), 2); // the older waiting request was replaced
    // The result reply carries the last run's output as its message.
    EXPECT_EQ(json(configResult(&runner)).toObject()["message"], "out-third\n");

    // A refused body starts nothing; a missing script ends its run with empty output.
    EXPECT_FALSE(writeEthConfig(&runner, "[{\"name\": \"eth0\", \"_children\": 5}]"));
    // A runner whose script does not exist still sends runEnded, with empty output.
    ConfigureRunner missing(q(dir.file("missing")));
    bool missingEnded = false;
    QObject::connect(&missing, &ConfigureRunner::runEnded, [&] { missingEnded = true; });
    missing.start({});
    ASSERT_TRUE(testkit::spinUntil([&] { return missingEnded; }));
    EXPECT_TRUE(missing.output().isEmpty());
    EXPECT_EQ(fakes.calls("configure").size(), 2);
}

TEST(LogFieldTest, ClientTextsAreEscapedAndCut) {
    const QString emoji = QString::fromUtf8("\xf0\x9f\x99\x82");
    const struct {
        QString text;
        QString field;
    } cases[] = {
        {"/data/x", "/data/x"},
        {"a\nforged | record\r\t\\", "a\\nforged | record\\r\\t\\\\"},
        {QString("\x1b[31m") + QChar(0x2028) + QChar(0x200b) + QChar(0x7f),
         "\\x1b[31m\\u2028\\u200b\\x7f"},
        {emoji, emoji}, // a pair of surrogates is one character, kept
        {QString(500, 'a'), QString(200, 'a') + "..."},
        {QString(199, 'a') + "\n", QString(199, 'a') + "..."}, // an escape is never split
    };
    for (const auto& c : cases)
        EXPECT_EQ(logField(c.text), c.field) << c.text.toStdString();
}

// The fake prints one blank line among two others, and two message lines come back, so blank lines
// are dropped. Eth info asks nmcli for device eth0, and wlan info asks for connection wlan.
TEST(NetworkInfoTest, NmcliLinesBecomeMessages) {
    TempDir dir;
    FakePrograms fakes(dir.path());
    const QString nmcli = fakes.addPrinting("nmcli", "GENERAL.DEVICE: eth0\n\nIP4.ADDRESS[1]: x\n");
    const QJsonObject eth = json(createEthInfoData(nmcli)).toObject();
    EXPECT_EQ(eth["connection"], "eth0");
    EXPECT_EQ(eth["message"].toArray().size(), 2);
    EXPECT_EQ(fakes.calls("nmcli")[0], QStringList({"device", "show", "eth0"}));
    EXPECT_EQ(json(createWlanInfoData(nmcli)).toObject()["connection"], "wlan");
    EXPECT_EQ(fakes.calls("nmcli")[1], QStringList({"connection", "show", "wlan"}));
    // A program that does not exist gives no message lines.
    EXPECT_EQ(json(createWlanInfoData(q(dir.file("none")))).toObject()["message"].toArray().size(),
              0);
}

// ---------------------------------------------------------------------------------------------
// Script runner and user programs

TEST(ScriptRunnerTest, OutputLinesAndVariableReports) {
    // Settings are passed in when a runner is built, so each one keeps the values it was made
    // with.
    ScriptRunnerSettings settings;
    // Only the last three output lines are kept.
    settings.outputMaxSize = 3;
    ScriptRunner runner(settings);
    // "## name;;value ##" reports a variable. A line with three fields or none is ignored. The
    // lines one, two, three, four and five are output, with "\r" removed and the empty line
    // skipped. The bare "##" is not output, or the last three would be four, ##, five.
    runner.parseValdrimoViewOutput("## speed;;12 ##\n##speed;;12##\n## a;;b;;c ##\n## none ##\n"
                                   "one\r\n\ntwo\nthree\nfour\n##\nfive");
    EXPECT_EQ(runner.globalVars(), (QMap<QString, QString>{{"speed", "12"}, {"peed", "1"}}));
    EXPECT_EQ(runner.tavistoOutput(), QStringList({"three", "four", "five"}));
    // A limit of 0 keeps no output at all.
    settings.outputMaxSize = 0;
    ScriptRunner none(settings);
    none.parseValdrimoViewOutput("one\n");
    EXPECT_TRUE(none.tavistoOutput().isEmpty());
}

struct ProgramFixture : ::testing::Test {
    // dir holds the fake interpreter and the pid files; folder is the programs folder the
    // functions list and edit.
    TempDir dir;
    TempDir folder;
    FakePrograms fakes{dir.path()};
    ScriptRunnerSettings settings;
    // Built in SetUp after settings are filled in, since a runner takes its settings when it is
    // made.
    std::unique_ptr<ScriptRunner> runner;

    void SetUp() override {
        app();
        // The interpreter prints the output protocol; with "-f" naming a ".long" program it
        // starts a child that waits, writes both process ids and waits itself.
        settings.interpreter =
            fakes.add("interpreter", "file=\"$2\"; [ \"$1\" = -f ] || file=\"$4\"\n"
                                     "echo \"start $file\"; echo '## counter;;3 ##'\n"
                                     "case \"$file\" in *.long) sleep 60 & echo $! > '" +
                                         dir.file("child") +
                                         "'; "
                                         "echo $$ > '" +
                                         dir.file("parent") +
                                         "'; wait;; esac\n"
                                         "echo done");
        // Passed to the interpreter as --global-variable-output-interval.
        settings.globalVariableInterval = 100;
        runner = std::make_unique<ScriptRunner>(settings);
        // Three programs. c.tar.gz shows that the suffix is everything after the first dot.
        writeFile(folder.file("A.prog"), "a");
        writeFile(folder.file("b.txt"), "b");
        writeFile(folder.file("c.tar.gz"), "c");
    }

    // A body naming one program by name and suffix.
    QByteArray body(const char* name, const char* suffix) {
        return QJsonDocument(QJsonObject{{"name", name}, {"suffix", suffix}}).toJson();
    }
    // Reads a pid file and is true once kill with signal 0 fails for that pid. An empty file gives
    // false, so a spin keeps waiting.
    bool gone(const std::string& pidFile) {
        const std::string pid = readFile(pidFile);
        return !pid.empty() && ::kill(std::stoi(pid), 0) != 0;
    }
};

// The list gives each file an id from 1, its name without suffix, the same name as "old", its
// suffix and "stopped". A click runs it once, and its output lines and reported variables are
// numbered from 1.
TEST_F(ProgramFixture, ListRunOutputAndVariables) {
    const QJsonArray list = json(createProgramData(q(folder.path()), runner.get())).toArray();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(
        list[0].toObject(),
        QJsonObject(
            {{"id", 1}, {"name", "A"}, {"old", "A"}, {"suffix", "prog"}, {"action", "stopped"}}));
    EXPECT_EQ(list[2].toObject()["suffix"], "tar.gz");

    bool ended = false;
    // processGone tells the test that the interpreter has exited.
    QObject::connect(runner.get(), &ScriptRunner::processGone, [&] { ended = true; });
    ASSERT_TRUE(programClicked(q(folder.path()), runner.get(), body("A", "prog")));
    ASSERT_TRUE(testkit::spinUntil([&] { return ended; }));
    const QString path = q(folder.file("A.prog"));
    // The interval option, then "-f" and the full path, each as its own argument.
    EXPECT_EQ(fakes.calls("interpreter")[0],
              QStringList({"--global-variable-output-interval", "100", "-f", path}));
    EXPECT_EQ(json(createTavistoOutData(runner.get())).toArray(),
              QJsonArray({QJsonObject{{"id", 1}, {"value", "start " + path}},
                          QJsonObject{{"id", 2}, {"value", "done"}}}));
    EXPECT_EQ(json(createGlobalVarsData(runner.get())).toArray(),
              QJsonArray({QJsonObject{{"id", 1}, {"name", "counter"}, {"value", "3"}}}));
    EXPECT_FALSE(runner->isValdrimoViewRunning(path));
}

// The first click on run.long starts it, and a second click on the running program stops it. Both
// the interpreter and the child it started must be gone, so the stop ends the whole process tree.
TEST_F(ProgramFixture, StopEndsTheWholeTreeAndAFailedStartIsNotListed) {
    writeFile(folder.file("run.long"), "x");
    const QString path = q(folder.file("run.long"));
    ASSERT_TRUE(programClicked(q(folder.path()), runner.get(), body("run", "long")));
    // The child pid is written only once the fake has started its sleep, so the program is truly
    // running here.
    ASSERT_TRUE(testkit::spinUntil([&] { return !readFile(dir.file("child")).empty(); }));
    EXPECT_TRUE(runner->isValdrimoViewRunning(path));
    // run.long sorts after A.prog, b.txt and c.tar.gz, so it is entry 3.
    EXPECT_EQ(
        json(createProgramData(q(folder.path()), runner.get())).toArray()[3].toObject()["action"],
        "running");
    ASSERT_TRUE(programClicked(q(folder.path()), runner.get(), body("run", "long")));
    ASSERT_TRUE(testkit::spinUntil([&] { return !runner->isValdrimoViewRunning(path); }));
    EXPECT_TRUE(
        testkit::spinUntil([&] { return gone(dir.file("child")) && gone(dir.file("parent")); }));

    // With a missing interpreter the run still ends with processGone, and nothing is left marked
    // running or held as a process.
    settings.interpreter = q(dir.file("missing"));
    ScriptRunner broken(settings);
    bool ended = false;
    QObject::connect(&broken, &ScriptRunner::processGone, [&] { ended = true; });
    broken.runValdrimoView(path);
    ASSERT_TRUE(testkit::spinUntil([&] { return ended; }));
    EXPECT_FALSE(broken.isValdrimoViewRunning(path));
    EXPECT_FALSE(broken.hasProcess(settings.interpreter));
}

// Renames trim blanks, and an empty new name or the same name succeeds without renaming. A rename
// onto an existing file is refused. Removal succeeds only while the file exists, and uploads
// report their size or the reason they failed.
TEST_F(ProgramFixture, RenameRemoveAndUpload) {
    const QString f = q(folder.path());
    auto rename = [](const char* name, const char* old, const char* suffix) {
        return QJsonDocument(
                   QJsonArray{QJsonObject{{"name", name}, {"old", old}, {"suffix", suffix}}})
            .toJson();
    };
    // "  demo " is trimmed, giving demo.prog.
    EXPECT_TRUE(renameProgram(f, rename("  demo ", "A", "prog")));
    EXPECT_TRUE(testkit::fileExists(folder.file("demo.prog")));
    EXPECT_TRUE(renameProgram(f, rename("demo", "demo", "prog"))); // same name: nothing
    // An empty new name succeeds and changes nothing; demo.prog still exists below.
    EXPECT_TRUE(renameProgram(f, rename("", "demo", "prog")));
    // Never over an existing file.
    writeFile(folder.file("taken.prog"), "keep");
    EXPECT_FALSE(renameProgram(f, rename("taken", "demo", "prog")));
    EXPECT_EQ(readFile(folder.file("taken.prog")), "keep");
    EXPECT_TRUE(testkit::fileExists(folder.file("demo.prog")));

    EXPECT_TRUE(removeClicked(f, body("demo", "prog")));
    EXPECT_FALSE(testkit::fileExists(folder.file("demo.prog")));
    // demo.prog is gone, so a second removal fails.
    EXPECT_FALSE(removeClicked(f, body("demo", "prog")));

    QByteArray out;
    // The data may carry a "data:...;base64," prefix in front of the base64 text.
    uploadProgram(f, R"({"name": "up.prog", "size": 5, "data": "data:text/plain;base64,aGVsbG8="})",
                  out);
    EXPECT_EQ(
        json(out).toObject(),
        QJsonObject({{"success", true}, {"message", "Wrote 5 bytes to file " + f + "/up.prog"}}));
    EXPECT_EQ(readFile(folder.file("up.prog")), "hello");
    // Plain base64 is accepted too. A size that differs from the decoded length is refused and
    // reported with both numbers.
    uploadProgram(f, R"({"name": "up.prog", "size": 4, "data": "aGVsbG8="})", out);
    EXPECT_EQ(json(out).toObject()["message"], "decoded file size 5 != expected file size 4");
    EXPECT_EQ(json(out).toObject()["success"], false);
    uploadProgram(f, "{", out);
    EXPECT_EQ(json(out).toObject()["success"], false);
    // 1536 bytes are reported as "1kB".
    QByteArray big(1536, 'x');
    uploadProgram(f, "{\"name\": \"big\", \"size\": 1536, \"data\": \"" + big.toBase64() + "\"}",
                  out);
    EXPECT_EQ(json(out).toObject()["message"], "Wrote 1kB to file " + f + "/big");
    // Only the two uploads are there: no temporary file is left.
    EXPECT_EQ(QDir(f).entryList(QDir::Files | QDir::Hidden).size(), 5);
}

// Names that are not a single plain name of a regular file in the folder are refused by remove,
// run, rename and upload. Nothing may change inside or outside the folder, and no interpreter may
// start.
TEST_F(ProgramFixture, NamesThatAreNotOneComponentInTheFolderAreRefused) {
    TempDir outside;
    writeFile(outside.file("victim.prog"), "keep");
    ::symlink(outside.file("victim.prog").c_str(), folder.file("link.prog").c_str());
    // A folder named like a program, sub.prog.
    QDir().mkpath(q(folder.file("sub.prog")));
    const QString f = q(folder.path());
    // Names that are no file name of the folder's own, as a target or a source.
    std::vector<QString> hostile = {"", ".", "..",
                                    "../" + QDir(q(outside.path())).dirName() + "/victim"};
    for (const char* text : kHostile)
        hostile.push_back(QString::fromUtf8(text));
    // Sources that name no regular file of the folder.
    std::vector<std::pair<QString, QString>> sources = {
        {"link", "prog"}, {"sub", "prog"}, {"missing", "prog"}, {"A", "prog/../../x"}, {"", ""}};
    for (const QString& name : hostile)
        sources.push_back({name, "prog"});

    for (const auto& source : sources) {
        const QByteArray one =
            QJsonDocument(QJsonObject{{"name", source.first}, {"suffix", source.second}}).toJson();
        EXPECT_FALSE(removeClicked(f, one)) << source.first.toStdString();
        // A missing file is still passed to the interpreter, which reports it, so that case skips
        // programClicked.
        if (source.first != QLatin1String("missing")) { // that one the interpreter reports
            EXPECT_FALSE(programClicked(f, runner.get(), one)) << source.first.toStdString();
        }
        const QByteArray rename =
            QJsonDocument(QJsonArray{QJsonObject{
                              {"name", "new"}, {"old", source.first}, {"suffix", source.second}}})
                .toJson();
        EXPECT_FALSE(renameProgram(f, rename)) << source.first.toStdString();
    }
    for (const QString& name : hostile) {
        // An empty new name means no rename and succeeds, as the rename test shows, so it is left
        // out here.
        if (!name.isEmpty()) {
            const QByteArray rename =
                QJsonDocument(
                    QJsonArray{QJsonObject{{"name", name}, {"old", "A"}, {"suffix", "prog"}}})
                    .toJson();
            EXPECT_FALSE(renameProgram(f, rename)) << name.toStdString();
        }
        QByteArray out;
        uploadProgram(
            f, QJsonDocument(QJsonObject{{"name", name}, {"size", 1}, {"data", "eA=="}}).toJson(),
            out);
        EXPECT_EQ(json(out).toObject()["success"], false) << name.toStdString();
    }
    // A rename list with one bad element renames nothing.
    EXPECT_FALSE(renameProgram(f, R"([{"name": "B", "old": "A", "suffix": "prog"},
                                      {"name": "x;y", "old": "b", "suffix": "txt"}])"));
    // Lets any process start that a click may have queued, before the calls are counted.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fakes.calls("interpreter").isEmpty());
    EXPECT_EQ(readFile(outside.file("victim.prog")), "keep");
    EXPECT_EQ(QDir(q(outside.path())).entryList(QDir::Files).size(), 1);
    // A.prog, b.txt, c.tar.gz and link.prog: no upload, rename or temporary file added anything,
    // and sub.prog is a folder.
    EXPECT_EQ(QDir(f).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 4);
    EXPECT_TRUE(testkit::fileExists(folder.file("A.prog")));
}
} // namespace
