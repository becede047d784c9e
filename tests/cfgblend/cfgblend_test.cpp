// cfgblend: the merge run as the program, its failures (some injected in a private mount
// namespace), its command line, and the reader of annotations and restart blocks.

#include "ConfigReader.h"
#include "runprogram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path of the program under test comes from the build as CFGBLEND_PATH.
const QString cfgblend = QStringLiteral(CFGBLEND_PATH);

// Exact standard output expected when the command line is not usable; compared byte for byte.
const QByteArray helpText = "cfgblend version: 2.0.9 Build 20190527\n"
                            "cfgblend [-v|-vv|-vvv] oldconf newconf\n"
                            "oldconf is merged into newconf\n";

// A temporary folder per test, removed with its contents when the Folder goes away; a folder that
// could not be made fails the test without stopping it.
class Folder {
public:
    Folder() { EXPECT_TRUE(dir_.isValid()); }
    QString path(const QString& name) const { return dir_.filePath(name); }
    // The name may hold a subfolder, as in "conf/new.conf", which must already exist; the full
    // path is returned so the test can pass it to the program.
    QString write(const QString& name, const QByteArray& contents) const {
        EXPECT_TRUE(writeAll(path(name), contents)) << name.toStdString();
        return path(name);
    }
    // Hidden names are listed too and sorted by name, so a leftover temporary file of the program
    // shows up in the comparison even if it starts with a dot.
    QStringList entries(const QString& sub = QString()) const {
        return QDir(path(sub)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                         QDir::Name);
    }

private:
    QTemporaryDir dir_;
};

// Comparing std::string lets gtest print both sides as text when they differ.
std::string text(const QByteArray& bytes) {
    return bytes.toStdString();
}

// ---------------------------------------------------------------------------------------------
// Merging: old file and new file in, merged new file out.

struct MergeCase {
    // Used as the test name, so it may hold only letters, digits and underscores.
    const char* name;
    QByteArray oldConf;
    QByteArray newConf;
    // What the new file must hold after the run.
    QByteArray merged;
};

// Prints a case by its name instead of dumping its bytes.
void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class Merge : public testing::TestWithParam<MergeCase> {};

TEST_P(Merge, NewFileCarriesTheOldValues) {
    const MergeCase& c = GetParam();
    Folder folder;
    const QString oldFile = folder.write("old.conf", c.oldConf);
    const QString newFile = folder.write("new.conf", c.newConf);

    // The old file comes first and is merged into the new one, which is rewritten in place.
    const RunResult run = runProgram(cfgblend, {oldFile, newFile});

    EXPECT_EQ(run.exitCode, 0) << text(run.err);
    EXPECT_EQ(text(run.err), "");
    EXPECT_EQ(text(readAll(newFile)), text(c.merged));
    EXPECT_EQ(text(readAll(oldFile)), text(c.oldConf));
    // Only the two input files may remain, so a temporary file used for the replacement must be
    // gone.
    EXPECT_EQ(folder.entries(), QStringList({"new.conf", "old.conf"})) << "temporary file left";
}

// Traced example, Duplicates: both k lines of the new file take 2, the last old value of k; both d
// lines take 4; n has no old value, so n=1 and n=2 stay; keys only in the old file, like legacy in
// the first case, are left out.
const MergeCase mergeCases[] = {
    {"KeptAndDroppedKeys", "[net]\nport=1\nlegacy=7\n", "[net]\nport=2\nmode=3\n",
     "[net]\nport=1\nmode=3\n"},
    {"BlanksAroundEquals", "port = 1\n", "port = 2\n", "port = 1\n"},
    {"OldBlanksNewEquals", "port = 1\n", "port=2\n", "port== 1\n"},
    {"TabSeparator", "k=5\n", "k\t0\n", "k\t5\n"},
    {"SectionsKeepKeysApart", "[a]\nx=1\n[b]\nx=2\n", "[b]\nx=0\n[a]\nx=0\n[c]\nx=0\n",
     "[b]\nx=2\n[a]\nx=1\n[c]\nx=0\n"},
    {"KeysBeforeAnySection", "top=old\nonly=1\n[s]\ntop=sec\n", "top=new\n[s]\ntop=x\nonly=0\n",
     "top=old\n[s]\ntop=sec\nonly=0\n"},
    {"SectionNameWithBlanks", "[ s ]\nk=1\n", "justaword\n[ s ]\nk=0\n[s]\nk=0\n",
     "justaword\n[ s ]\nk=1\n[s]\nk=0\n"},
    {"CommentsAnnotationsRestartBlock", "top=9\n[drive]\nkind=mecanum\n",
     "# drive settings\n"
     "#@restart command begin\n"
     "#@name drivecore\n"
     "#@cmd sudo systemctl restart drivecore\n"
     "top=1\n"
     "\n"
     "[drive]\n"
     "  ; tuned by hand  \n"
     "#@web selection omni mecanum\n"
     "kind=omni\n"
     "#kind=commented\n"
     "\t\n",
     "# drive settings\n"
     "#@restart command begin\n"
     "#@name drivecore\n"
     "#@cmd sudo systemctl restart drivecore\n"
     "top=9\n"
     "\n"
     "[drive]\n"
     "  ; tuned by hand  \n"
     "#@web selection omni mecanum\n"
     "kind=mecanum\n"
     "#kind=commented\n"
     "\t\n"},
    // The user's empty value survives, also where the new line joins with a blank.
    {"EmptyValues", "a=\nb=x\nc=\n", "a=1\nb=\nc 3\n", "a=\nb=x\nc=\n"},
    {"Duplicates", "k=1\nk=2\n[s]\nd=4\n", "k=0\nk=0\n[s]\nd=1\nd=2\nn=1\nn=2\n",
     "k=2\nk=2\n[s]\nd=4\nd=4\nn=1\nn=2\n"},
    {"CrlfLinesStayCrlf", "[s]\r\nk=5\r\nm=6\r\n", "[s]\r\nk=0\r\n# c\r\nm=1\r\n\r\n",
     "[s]\r\nk=5\r\n# c\r\nm=6\r\n\r\n"},
    // The separator is what stands between key and value, whatever the value holds.
    {"ValuesContainingTheKey", "a=aaa\nport=port 80\nx = x\n", "a=ba\nport=port\nx = xx\n",
     "a=aaa\nport=port 80\nx = x\n"},
    {"IndentedSettingIsWrittenTrimmed", "k 5\n", "  k = 0  \n", "k 5\n"},
    {"LastLineCopiedAsItEnds", "k=1\n", "k=0\n# last", "k=1\n# last"},
    {"LastLineReplacedGetsLineEnd", "k=1", "# first\nk=0", "# first\nk=1\n"},
    {"Utf8Text", "[s]\nname=Zürich ✓\n", "[s]\nname=x\n# Grüße\n", "[s]\nname=Zürich ✓\n# Grüße\n"},
    {"EmptyNewFile", "k=1\n", "", ""},
    {"EmptyOldFile", "", "k=1\n", "k=1\n"},
};

// Each instance is named after its case, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Cfgblend, Merge, testing::ValuesIn(mergeCases),
                         [](const testing::TestParamInfo<MergeCase>& info) {
                             return std::string(info.param.name);
                         });

// The bytes of a literal, NUL bytes included.
template <std::size_t N> QByteArray bytes(const char (&literal)[N]) {
    // N - 1 leaves out the terminating NUL of the literal while keeping NUL bytes inside it, which
    // a constructor taking only a char pointer would cut off at.
    return QByteArray(literal, int(N - 1));
}

// Values, keys and sections are bytes: whatever a user's file holds, in any encoding or none,
// comes over as it stands, and only the same bytes make the same key.
const MergeCase byteCases[] = {
    {"Latin1Value", bytes("[user]\nname=M\xfcller\n"), bytes("[user]\nname=x\n"),
     bytes("[user]\nname=M\xfcller\n")},
    {"Latin1SectionAndKey", bytes("[\xe9t\xe9]\nn\xe4me=1\n"), bytes("[\xe9t\xe9]\nn\xe4me=0\n"),
     bytes("[\xe9t\xe9]\nn\xe4me=1\n")},
    {"Latin1AndUtf8KeysDiffer", bytes("k\xfc=1\n"), bytes("k\xc3\xbc=0\n"), bytes("k\xc3\xbc=0\n")},
    // 0xA0 and 0x85 are blanks as the characters U+00A0 and U+0085, not as bytes.
    {"Latin1BytesThatAreBlanksAsCharacters", bytes("a=x\xa0\nb=\x85y\n"), bytes("a=0\nb=0\n"),
     bytes("a=x\xa0\nb=\x85y\n")},
    {"Latin1CommentsOfTheNewFile", bytes("k=1\n"),
     bytes("# Gr\xfc\xdf"
           "e\nk=0\n; \xff\n"),
     bytes("# Gr\xfc\xdf"
           "e\nk=1\n; \xff\n")},
    // U+F7FC is one of the characters that stand for bytes inside the tool.
    {"Utf8Values", bytes("a=caf\xc3\xa9\nb=\xf0\x9f\x98\x80\nc=\xe2\x82\xac 5\nd=\xef\x9f\xbc\n"),
     bytes("a=0\nb=0\nc=0\nd=0\n"),
     bytes("a=caf\xc3\xa9\nb=\xf0\x9f\x98\x80\nc=\xe2\x82\xac 5\nd=\xef\x9f\xbc\n")},
    {"APrivateUseCharacterIsNotTheByteItStandsFor", bytes("k\xef\x9f\xbc=1\n"), bytes("k\xfc=0\n"),
     bytes("k\xfc=0\n")},
    {"BrokenUtf8Sequences",
     bytes("cut=caf\xc3\nlong=\xc0\xaf\nsurrogate=\xed\xa0\x80\nbeyond=\xf4\x90\x80\x80\n"
           "lone=\x80\xbf\nnever=\xfe\xff\nmixed=\xc3\xa9\xe9\xe2\x82\n"),
     bytes("cut=0\nlong=0\nsurrogate=0\nbeyond=0\nlone=0\nnever=0\nmixed=0\n"),
     bytes("cut=caf\xc3\nlong=\xc0\xaf\nsurrogate=\xed\xa0\x80\nbeyond=\xf4\x90\x80\x80\n"
           "lone=\x80\xbf\nnever=\xfe\xff\nmixed=\xc3\xa9\xe9\xe2\x82\n")},
    {"NulBytes", bytes("v=a\0b\nk\0=2\n"), bytes("v=0\nk\0=0\n"), bytes("v=a\0b\nk\0=2\n")},
    // A carriage return inside a value is part of it; one before the line feed ends the line.
    {"CarriageReturns", bytes("v=a\rb\r\nw=M\xfcller\r\n"), bytes("v=0\nw=0\n"),
     bytes("v=a\rb\nw=M\xfcller\n")},
};

// The same test again over the byte cases, under a prefix of its own.
INSTANTIATE_TEST_SUITE_P(CfgblendBytes, Merge, testing::ValuesIn(byteCases),
                         [](const testing::TestParamInfo<MergeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Failures: exit code 1, the message, and the new file as it was.

TEST(CfgblendErrors, UnreadableFilesLeaveTheNewFileAlone) {
    Folder folder;
    const QByteArray newConf = "k=0\n";
    const QString oldFile = folder.write("old.conf", "k=1\n");
    const QString newFile = folder.write("new.conf", newConf);
    // A directory at a .conf name, to be passed as either the old or the new file.
    QDir().mkdir(folder.path("folder.conf"));
    const QString missing = folder.path("missing.conf");
    const QString aFolder = folder.path("folder.conf");

    // Each row is a pair of files that cannot be merged and the exact standard error expected; the
    // second line of a message follows a first that names the cause.
    struct Row {
        QString oldFile, newFile;
        QByteArray message;
    } rows[] = {
        {missing, newFile, "Error reading " + missing.toUtf8() + "\n"},
        {aFolder, newFile,
         aFolder.toUtf8() + " is not a regular file\nError reading " + aFolder.toUtf8() + "\n"},
        {oldFile, missing,
         "Error merging " + oldFile.toUtf8() + " into " + missing.toUtf8() + "\n"},
        {oldFile, aFolder,
         aFolder.toUtf8() + " is not a regular file\nError merging " + oldFile.toUtf8() + " into " +
             aFolder.toUtf8() + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.oldFile.toStdString() + " into " + row.newFile.toStdString());
        const RunResult run = runProgram(cfgblend, {row.oldFile, row.newFile});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(text(run.err), text(row.message));
        // The valid new file of the folder is never touched, whichever row ran.
        EXPECT_EQ(text(readAll(newFile)), text(newConf));
        // The program must not create a new file that was missing.
        EXPECT_FALSE(QFileInfo::exists(missing));
        EXPECT_EQ(folder.entries(), QStringList({"folder.conf", "new.conf", "old.conf"}));
    }
}

// Breaks the replacement in a private mount namespace: the folder of the new file is read-only,
// its file system is full, or the new file is a mount point that cannot be renamed over.
TEST(CfgblendErrors, FailedReplacementLeavesTheNewFileAlone) {
    // A private mount namespace needs root; without it the test is skipped, not failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    const QByteArray newConf = "[s]\nk=0\n# about k\n";
    struct Row {
        const char* name;
        const char* setup;
        QStringList left; // what the folder of the new file holds afterwards
    } rows[] = {
        {"read-only folder",
         "mount --bind \"$D/conf\" \"$D/conf\" && "
         "mount -o remount,bind,ro \"$D/conf\"",
         {"new.conf"}},
        {"full file system",
         "mount -t tmpfs -o size=16k full \"$D/conf\" && "
         "cp \"$D/new.conf\" \"$D/conf/new.conf\" && "
         "{ dd if=/dev/zero of=\"$D/conf/filler\" bs=1k 2>/dev/null || true; }",
         {"filler", "new.conf"}},
        {"new file busy",
         "cp \"$D/new.conf\" \"$D/shadow.conf\" && "
         "mount --bind \"$D/shadow.conf\" \"$D/conf/new.conf\"",
         {"new.conf"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        const QString oldFile = folder.write("old.conf", "[s]\nk=1\n");
        folder.write("new.conf", newConf);
        QDir().mkdir(folder.path("conf"));
        const QString newFile = folder.write("conf/new.conf", newConf);
        // set -e aborts on a failing setup step, while || rc=$? keeps the program's failure from
        // doing so, so the copy and the listing are still made inside the namespace, where the
        // mounts are visible, and the script exits with the program's code.
        const QString script =
            QStringLiteral(
                "set -e; %1; rc=0; \"$B\" \"$D/old.conf\" \"$D/conf/new.conf\" || rc=$?; "
                "cp \"$D/conf/new.conf\" \"$D/after.conf\"; "
                "ls -A \"$D/conf\" > \"$D/listing\"; exit $rc")
                .arg(QString::fromUtf8(row.setup));

        // Private propagation keeps the mounts from reaching the rest of the system; env passes
        // the folder as D and the program as B to the script.
        const RunResult run =
            runProgram("unshare", {"--mount", "--propagation", "private", "env",
                                   "D=" + folder.path(""), "B=" + cfgblend, "sh", "-c", script});

        EXPECT_EQ(run.exitCode, 1) << text(run.err);
        EXPECT_EQ(text(run.err),
                  text("Error merging " + oldFile.toUtf8() + " into " + newFile.toUtf8() + "\n"));
        // after.conf is the new file as the program saw it inside the namespace, e.g. the copy on
        // the full tmpfs.
        EXPECT_EQ(text(readAll(folder.path("after.conf"))), text(newConf));
        // The file beneath the mounts, seen from outside the namespace, is unchanged as well.
        EXPECT_EQ(text(readAll(newFile)), text(newConf));
        EXPECT_EQ(
            QString::fromUtf8(readAll(folder.path("listing"))).split('\n', Qt::SkipEmptyParts),
            row.left);
    }
}

// ---------------------------------------------------------------------------------------------
// The replaced file is still the file the system knows.

TEST(CfgblendReplace, KeepsModeAndOwner) {
    Folder folder;
    const QString oldFile = folder.write("old.conf", "k=1\n");
    const QString newFile = folder.write("real.conf", "k=0\n");
    // A mode other than the usual default, so keeping it is visible.
    ASSERT_EQ(::chmod(QFile::encodeName(newFile).constData(), 0640), 0);
    const bool root = geteuid() == 0;
    // Changing the owner needs root; the ids are arbitrary values that only have to come back
    // unchanged.
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(newFile).constData(), 1234, 4321), 0);
    }

    const RunResult run = runProgram(cfgblend, {oldFile, newFile});

    EXPECT_EQ(run.exitCode, 0) << text(run.err);
    EXPECT_EQ(text(readAll(newFile)), "k=1\n");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(newFile).constData(), &st), 0);
    // The mask 07777 keeps permission and special bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_EQ(folder.entries(), QStringList({"old.conf", "real.conf"}));
}

// A link at the new file's name would have the merge read and replace whatever it points to
// (a file of the system, when a user's folder holds the link): it is refused, and both the link
// and what it points to stay as they were.
TEST(CfgblendReplace, NewFileThatIsALinkIsRefused) {
    Folder folder;
    const QString oldFile = folder.write("old.conf", "k=1\n");
    const QString realFile = folder.write("real.conf", "k=0\n");
    const QString link = folder.path("link.conf");
    // The link target is relative, so it resolves next to the link inside the folder.
    ASSERT_TRUE(QFile::link("real.conf", link));

    const RunResult run = runProgram(cfgblend, {oldFile, link});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(text(run.err),
              text(link.toUtf8() + " is a symbolic link, not followed\n" + "Error merging " +
                   oldFile.toUtf8() + " into " + link.toUtf8() + "\n"));
    // The link is still a link, not replaced by a regular file.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(text(readAll(realFile)), "k=0\n");
    EXPECT_EQ(folder.entries(), QStringList({"link.conf", "old.conf", "real.conf"}));

    // The old file is only read: a link there is followed.
    const QString newFile = folder.write("new.conf", "k=5\n");
    ASSERT_TRUE(QFile::link("old.conf", folder.path("oldlink.conf")));
    // Reading through a link is accepted: the merge goes on and the new file takes the old value.
    const RunResult merged = runProgram(cfgblend, {folder.path("oldlink.conf"), newFile});
    EXPECT_EQ(merged.exitCode, 0) << text(merged.err);
    EXPECT_EQ(text(readAll(newFile)), "k=1\n");
}

// ---------------------------------------------------------------------------------------------
// Command line.

TEST(CfgblendCommandLine, WrongNumberOfFilesPrintsTheHelp) {
    Folder folder;
    const QString a = folder.write("a.conf", "k=1\n");
    const QString b = folder.write("b.conf", "k=0\n");
    // No files, one file, three files, two options with one file, and an unknown option with two
    // files: each prints the help.
    const QList<QStringList> argLists = {
        QStringList(), {a}, {a, b, a}, {"-v", "-vv", a}, {"-x", a, b}};
    for (const QStringList& args : argLists) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const RunResult run = runProgram(cfgblend, args);
        // Wrong usage still exits with 0.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(text(run.out), text(helpText));
        // The file named in the arguments is never changed by any of these runs.
        EXPECT_EQ(text(readAll(b)), "k=0\n");
    }
}

TEST(CfgblendCommandLine, VerbosityOptionsStandAnywhereAndTheLastWins) {
    Folder folder;
    const QString oldFile = folder.write("old.conf", "[net]\n#@web int\nport=1\n");
    const QString newFile = folder.write("new.conf", "[net]\nport=2\nmode=3\n");

    // Options may stand between the file names; at -vv the values read are listed, a #@web
    // annotation of the old file is reported, then the keys read and the keys set.
    RunResult run = runProgram(cfgblend, {oldFile, "-vv", newFile});
    EXPECT_EQ(run.exitCode, 0) << text(run.err);
    EXPECT_EQ(text(run.out), "net/port : 1\n"
                             "webItemFound port\n"
                             "****read\n"
                             "net/mode 3\n"
                             "net/port 1\n"
                             "****set\n"
                             "net/mode 3\n"
                             "net/port 1\n");
    EXPECT_EQ(text(readAll(newFile)), "[net]\nport=1\nmode=3\n");

    // -vvv then -v: the last one counts, so only the read values of the lowest level are printed.
    run = runProgram(cfgblend, {"-vvv", oldFile, newFile, "-v"});
    EXPECT_EQ(run.exitCode, 0) << text(run.err);
    EXPECT_EQ(text(run.out), "net/port : 1\n");

    // Without an option nothing goes to standard output.
    run = runProgram(cfgblend, {oldFile, newFile});
    EXPECT_EQ(text(run.out), "");
}

// A byte that is no part of a character is shown as the replacement character, in the values
// read and in the merged ones, never as the tool's stand-in for it (U+F780 to U+F7FF, which
// UTF-8 writes as EF 9E xx or EF 9F xx); the merged file keeps the byte itself.
TEST(CfgblendCommandLine, VerboseOutputShowsAByteThatIsNoCharacterAsTheReplacementCharacter) {
    Folder folder;
    const QString oldFile =
        folder.write("old.conf", QByteArray("[u]\nname=M\xfcller\ncut=caf\xc3\nok=caf\xc3\xa9\n"));
    const QString newFile = folder.write("new.conf", "[u]\nname=x\ncut=y\nok=z\n");
    const RunResult run = runProgram(cfgblend, {"-vv", oldFile, newFile});
    EXPECT_EQ(run.exitCode, 0) << text(run.err);
    // The first three lines come from the values read, the last two from the merged ones; the
    // valid UTF-8 value appears as it is.
    const QByteArray shown[] = {"u/name : M\xef\xbf\xbdller\n", "u/cut : caf\xef\xbf\xbd\n",
                                "u/ok : caf\xc3\xa9\n", "u/name M\xef\xbf\xbdller\n",
                                "u/cut caf\xef\xbf\xbd\n"};
    for (const QByteArray& line : shown)
        EXPECT_TRUE(run.out.contains(line)) << line.toStdString() << " in " << text(run.out);
    EXPECT_FALSE(run.out.contains("\xef\x9e") || run.out.contains("\xef\x9f")) << text(run.out);
    // The merged file holds the old bytes unchanged, broken ones included.
    EXPECT_EQ(readAll(newFile), QByteArray("[u]\nname=M\xfcller\ncut=caf\xc3\nok=caf\xc3\xa9\n"));
}

// ---------------------------------------------------------------------------------------------
// The reader's annotations and restart block, which the merge reads but does not use.

TEST(CfgblendReader, WebAnnotationsAndRestartBlock) {
    Folder folder;
    // A directory named like a map and a file of another pattern, neither of which may appear
    // among the file choices.
    QDir().mkpath(folder.path("maps/sub.map"));
    folder.write("maps/a.map", "");
    folder.write("maps/b.map", "");
    folder.write("maps/notes.txt", "");
    const QString file = folder.write("drive.conf", "#@restart command begin\n"
                                                    "#@name   drivecore \n"
                                                    "#@cmd sudo systemctl restart drivecore\n"
                                                    "# a remark inside the block\n"
                                                    "#@cmd echo done\n"
                                                    "top=1\n"
                                                    "[net]\n"
                                                    "#@web ip\n"
                                                    "address=10.0.0.1\n"
                                                    "#@web float 0.5 2.5 0.25\n"
                                                    "factor 1.5\n"
                                                    "#@web float 1 2\n"
                                                    "gain=0.75\n"
                                                    "#@web int\n"
                                                    "# a comment between keeps the annotation\n"
                                                    "count=12\n"
                                                    "#@web bool\n"
                                                    "enabled=1\n"
                                                    ";@web bool\n"
                                                    "disabled=0\n"
                                                    "#@web selection omni mecanum\n"
                                                    "drive=omni\n"
                                                    "#@web fileselection " +
                                                        folder.path("maps").toUtf8() +
                                                        " *.map\n"
                                                        "map=a.map\n"
                                                        "#@web nonsense 1 2\n"
                                                        "plain=x\n"
                                                        "#@web\n"
                                                        "bare=y\n"
                                                        "#@web ip\n"
                                                        "[lost]\n"
                                                        "#@web ip\n"
                                                        "word\n"
                                                        "after=z\n");

    ConfigReader reader;
    ASSERT_TRUE(reader.read(file));
    // Blanks around the name are trimmed; the #@cmd lines are joined, each ending with a line
    // feed, and the plain comment inside the block is skipped.
    EXPECT_EQ(reader.restartName(), "drivecore");
    EXPECT_EQ(reader.restartCommand(), "sudo systemctl restart drivecore\necho done\n");
    // A key before any section is stored under an empty section, as "/top"; a blank separator
    // works as in "factor 1.5".
    EXPECT_EQ(reader.items().value("/top"), "1");
    EXPECT_EQ(reader.items().value("net/factor"), "1.5");
    EXPECT_EQ(reader.items().value("lost/after"), "z");
    // A line without a separator, like "word", makes no item.
    EXPECT_FALSE(reader.items().contains("lost/word"));

    // Only the keys here get an item: a #@web directly before a section header or a line without a
    // separator yields none, a comment in between keeps an annotation, ";@web" counts like
    // "#@web", and an unknown or empty annotation gives type 0.
    struct Expected {
        const char* key;
        int type;
        QVariant value;
        QList<QVariant> values;
    } expected[] = {
        {"address", 1, QString("10.0.0.1"), {}},
        {"factor", 2, 1.5f, {0.5f, 2.5f, 0.25f}},
        {"gain", 2, 0.75f, {0, 1, 0.1}},
        {"count", 3, 12, {}},
        {"enabled", 5, true, {}},
        {"disabled", 5, false, {}},
        {"drive", 4, QString("omni"), {QString("omni"), QString("mecanum")}},
        {"map", 4, QString("a.map"), {QString("a.map"), QString("b.map")}},
        {"plain", 0, QString("x"), {}},
        {"bare", 0, QString("y"), {}},
    };
    const QList<ConfigItem>& items = reader.webItems();
    ASSERT_EQ(items.size(), int(std::size(expected)));
    for (int i = 0; i < items.size(); ++i) {
        const ConfigItem& item = items.at(i);
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(item.key, expected[i].key);
        EXPECT_EQ(item.section, "net");
        // The file of an item is stored as an absolute path.
        EXPECT_EQ(item.file, QFileInfo(file).absoluteFilePath());
        EXPECT_EQ(item.type, expected[i].type);
        EXPECT_EQ(item.value, expected[i].value);
        // The stored type is checked too, since QVariant equality can treat numbers of different
        // types as equal.
        EXPECT_EQ(item.value.userType(), expected[i].value.userType());
        QList<QVariant> values = item.values;
        // File choices come in the order the directory lists them, which is not fixed, so they are
        // sorted first.
        if (item.key == "map") // directory order
            std::sort(values.begin(), values.end(), [](const QVariant& a, const QVariant& b) {
                return a.toString() < b.toString();
            });
        EXPECT_EQ(values, expected[i].values);
    }

    // A second file leaves nothing of the first.
    ASSERT_TRUE(reader.read(folder.write("plain.conf", "k=v\n")));
    // Reading again replaces all that was read before.
    EXPECT_EQ(reader.items(), (QMap<QString, QString>{{"/k", "v"}}));
    EXPECT_TRUE(reader.webItems().isEmpty());
    EXPECT_TRUE(reader.restartCommand().isEmpty());
    EXPECT_TRUE(reader.restartName().isEmpty());
    EXPECT_FALSE(reader.read(folder.path("missing.conf")));
    // A failed read leaves no items behind.
    EXPECT_TRUE(reader.items().isEmpty());
}

} // namespace
