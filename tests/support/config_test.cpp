/*
 * Short configuration texts are run through ConfigReader, and the tests compare the key map, the
 * "#@web" items and the restart command and name that it collects. Keys take the form
 * "section/key", and a setting before any header gets an empty section, so a top-level k becomes
 * "/k". Further tests check that each read starts from nothing, that a relative path is stored as
 * an absolute one, and that setValue changes only the map in memory. The last test steps Config's
 * singleton through init and done.
 */
#include "testkit.h"
#include "zel/valdrimo/daemons/Config.h"
#include "zel/valdrimo/daemons/ConfigReader.h"

#include <QDir>

#include <gtest/gtest.h>

using zel::valdrimo::daemons::Config;
using zel::valdrimo::daemons::ConfigItem;
using zel::valdrimo::daemons::ConfigReader;

namespace {

// The expected form of one webItems() entry, without its file, since every entry must name the
// path that the row was written to. In these rows a bare "#@web" or "number" gives type 0,
// "selection" gives 1 and "fileselection" gives 2, and the words after the type become the
// choices.
struct WebItem {
    int type;
    QString section, key, value;
    QStringList choices;
};

// One snippet and all that the reader should yield from it. restartCmd joins the "#@cmd" lines,
// each ending in a line feed, and restartName keeps the last "#@name" seen.
struct Row {
    const char* name;
    std::string text;
    QMap<QString, QString> items;
    std::vector<WebItem> web;
    QString restartCmd;
    QString restartName;
};

} // namespace

TEST(ConfigReader, FileSnippetsGiveKeysWebItemsAndRestartData) {
    // Separators split at the first '=' or blank only, so "d  two" gives " two". In the restart
    // row, "#@cmd  echo #@cmd done " yields "echo  done": the inner marker goes and the ends are
    // trimmed.
    const std::vector<Row> rows = {
        {"sections and both separators",
         "[main]\nkey value\nk2=v2\n[other]\nkey x\n",
         {{"main/key", "value"}, {"main/k2", "v2"}, {"other/key", "x"}},
         {},
         "",
         ""},
        {"setting before any section", "k=v\n", {{"/k", "v"}}, {}, "", ""},
        {"first separator wins, nothing trimmed inside",
         "a = b\nb=c=d\nc\tx y\nd  two\ne=\nword\n",
         {{"/a", "= b"}, {"/b", "c=d"}, {"/c", "x y"}, {"/d", " two"}, {"/e", ""}},
         {},
         "",
         ""},
        {"blanks inside brackets are kept", "[ s ]\nk=v\n", {{" s /k", "v"}}, {}, "", ""},
        {"lines are trimmed", "   [s]  \n\t k=v  \n", {{"s/k", "v"}}, {}, "", ""},
        {"comments", "# a=1\n; b=2\n   # c=3\nd=4\n", {{"/d", "4"}}, {}, "", ""},
        {"a later duplicate replaces the value", "k=1\nk=2\n", {{"/k", "2"}}, {}, "", ""},
        {"CRLF line ends", "[s]\r\nk=v\r\nempty=\r\n", {{"s/k", "v"}, {"s/empty", ""}}, {}, "", ""},
        {"no line feed at the end", "[s]\nk=v", {{"s/k", "v"}}, {}, "", ""},
        {"web selection across a comment",
         "[s]\n#@web selection a b  c\n# note\nk=b\nplain=1\n",
         {{"s/k", "b"}, {"s/plain", "1"}},
         {{1, "s", "k", "b", {"a", "b", "c"}}},
         "",
         ""},
        {"web types",
         "#@web fileselection /x /y\nf=/x\n;@web\ng=1\n#@web number 1 2\nh 2\n",
         {{"/f", "/x"}, {"/g", "1"}, {"/h", "2"}},
         {{2, "", "f", "/x", {"/x", "/y"}}, {0, "", "g", "1", {}}, {0, "", "h", "2", {}}},
         "",
         ""},
        {"web annotation lost at a header or a line without separator",
         "#@web selection a\n[s]\nk=1\n#@web selection b\nword\nm=2\n#@we selection c\nn=3\n",
         {{"s/k", "1"}, {"s/m", "2"}, {"s/n", "3"}},
         {},
         "",
         ""},
        {"a later annotation replaces a pending one",
         "#@web selection a\n#@web\nk=v\n",
         {{"/k", "v"}},
         {{0, "", "k", "v", {}}},
         "",
         ""},
        {"restart block",
         "#@restart command begin\n#@name drivecore\n#@cmd sudo systemctl restart drivecore\n"
         "# other\n#@cmd  echo #@cmd done \n\n[s]\nk=v\n",
         {{"s/k", "v"}},
         {},
         "sudo systemctl restart drivecore\necho  done\n",
         "drivecore"},
        {"restart block ended by a setting",
         "#@restart command begin\n#@cmd c\nk=v\n",
         {{"/k", "v"}},
         {},
         "c\n",
         ""},
        {"restart block ended by a ';' line",
         "#@restart command begin\n;@cmd x\n#@cmd y\n",
         {},
         {},
         "",
         ""},
        {"restart block ended by a web annotation",
         "#@restart command begin\n#@name a\n#@name b\n;@web selection 1 2\nk=1\n",
         {{"/k", "1"}},
         {{1, "", "k", "1", {"1", "2"}}},
         "",
         "b"},
        {"restart block at the end of the file",
         "k=v\n#@restart command begin\n#@cmd c",
         {{"/k", "v"}},
         {},
         "c\n",
         ""},
        {"restart line with trailing text opens no block",
         "#@restart command begin x\n#@cmd c\n",
         {},
         {},
         "",
         ""},
        {"empty file", "", {}, {}, "", ""},
    };

    // One path is rewritten for every row, so any state that a read kept from the previous row
    // would surface as a mismatch here.
    testkit::TempDir dir;
    const std::string path = dir.file("daemon.conf");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testkit::writeFile(path, row.text);
        ConfigReader reader;
        // Every row must read successfully, the empty file included.
        ASSERT_TRUE(reader.read(QString::fromStdString(path)));
        EXPECT_EQ(reader.items(), row.items);
        // The counts are asserted first, so the loop below never indexes past the end of a shorter
        // list.
        ASSERT_EQ(reader.webItems().size(), static_cast<int>(row.web.size()));
        for (size_t i = 0; i < row.web.size(); ++i) {
            const ConfigItem& got = reader.webItems()[static_cast<int>(i)];
            EXPECT_EQ(got.type, row.web[i].type);
            EXPECT_EQ(got.file, QString::fromStdString(path));
            EXPECT_EQ(got.section, row.web[i].section);
            EXPECT_EQ(got.key, row.web[i].key);
            EXPECT_EQ(got.value, row.web[i].value);
            EXPECT_EQ(got.choices, row.web[i].choices);
        }
        EXPECT_EQ(reader.restartCmd(), row.restartCmd);
        EXPECT_EQ(reader.restartName(), row.restartName);
    }
}

TEST(ConfigReader, ReadingAgainLeavesNothingOfTheLastFile) {
    testkit::TempDir dir;
    testkit::writeFile(dir.file("a.conf"),
                       "#@restart command begin\n#@name a\n#@cmd c\n\n#@web\nk=v\n");
    testkit::writeFile(dir.file("b.conf"), "[b]\nx=1\n");

    ConfigReader reader;
    ASSERT_TRUE(reader.read(QString::fromStdString(dir.file("a.conf"))));
    // a.conf holds one bare "#@web" annotation, a restart name and a command, so there is state
    // that the later reads must clear.
    ASSERT_EQ(reader.webItems().size(), 1);

    // A relative path is recorded as the absolute one.
    const QString before = QDir::currentPath();
    // The current directory is switched to the temporary folder so that the bare name "a.conf"
    // resolves to the same file.
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.path())));
    ASSERT_TRUE(reader.read("a.conf"));
    QDir::setCurrent(before);
    ASSERT_EQ(reader.webItems().size(), 1);
    // The stored file is the absolute path, not the relative "a.conf" that was passed.
    EXPECT_EQ(reader.webItems()[0].file, QString::fromStdString(dir.file("a.conf")));

    // b.conf has no annotations and no restart block, so any web item, command or name still
    // present would come from a.conf.
    ASSERT_TRUE(reader.read(QString::fromStdString(dir.file("b.conf"))));
    EXPECT_EQ(reader.items(), (QMap<QString, QString>{{"b/x", "1"}}));
    EXPECT_TRUE(reader.webItems().isEmpty());
    EXPECT_EQ(reader.restartCmd(), "");
    EXPECT_EQ(reader.restartName(), "");

    // A missing file makes read return false and leaves the map empty rather than holding b.conf's
    // key.
    EXPECT_FALSE(reader.read(QString::fromStdString(dir.file("missing.conf"))));
    EXPECT_TRUE(reader.items().isEmpty());
}

TEST(ConfigReader, ValueLookupAndSetValue) {
    testkit::TempDir dir;
    testkit::writeFile(dir.file("d.conf"), "[s]\nempty=\nk=v\n");
    ConfigReader reader;
    ASSERT_TRUE(reader.read(QString::fromStdString(dir.file("d.conf"))));
    EXPECT_EQ(reader.value("s/k", "d"), "v");
    EXPECT_EQ(reader.value("s/empty", "d"), "");
    EXPECT_EQ(reader.value("s/none", "d"), "d");
    // "k" lacks the "s/" prefix and there is no top-level k, so the default is returned.
    EXPECT_EQ(reader.value("k", "d"), "d");

    reader.setValue("s/new", "n");
    reader.setValue("s/k", "w");
    EXPECT_EQ(reader.value("s/new", "d"), "n");
    EXPECT_EQ(reader.value("s/k", "d"), "w");
    // After both setValue calls the file still holds its original bytes.
    EXPECT_EQ(testkit::readFile(dir.file("d.conf")), "[s]\nempty=\nk=v\n");
}

TEST(Config, SingletonLifecycleAndLookups) {
    testkit::TempDir dir;
    // No singleton exists before the first init.
    EXPECT_EQ(Config::singleton(), nullptr);

    // A missing file still creates the singleton, with no keys, and every lookup falls back to its
    // default.
    Config::init(QString::fromStdString(dir.file("missing.conf")));
    ASSERT_NE(Config::singleton(), nullptr);
    EXPECT_EQ(Config::singleton()->value("a/b", "default"), "default");
    EXPECT_TRUE(Config::singleton()->keys().isEmpty());
    Config::done();
    EXPECT_EQ(Config::singleton(), nullptr);

    testkit::writeFile(dir.file("d.conf"), "[z]\nk=1\n[a]\nk=2\n");
    Config::init(QString::fromStdString(dir.file("d.conf")));
    Config* config = Config::singleton();
    EXPECT_EQ(config->value("z/k", "0"), "1");
    config->setValue("m/k", "3");
    // The keys come out sorted, with the key added by setValue included, although the file lists z
    // before a.
    EXPECT_EQ(config->keys(), (QStringList{"a/k", "m/k", "z/k"}));
    EXPECT_EQ(config->value("m/k"), "3");
    Config::done();
    // A second done with no singleton left is harmless and keeps it null.
    Config::done();
    EXPECT_EQ(Config::singleton(), nullptr);
}
