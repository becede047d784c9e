// verpanel: the about box's text for the version files that occur, and the real program
// rendering under an X server with a /version.txt of its own.

#include "VersionPanel.h"
#include "qtkit.h"
#include "runprogram.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

// Fontconfig keeps a cache it never frees; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

QApplication& application() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return testkit::application<QApplication>("verpanel_test");
}

struct Shown {
    bool seen = false;
    QString title;
    QString text;
    bool modal = false;
    bool hasParent = true;
};

// Runs the panel and reads the about box once it is up, then closes it as a user would.
Shown showAndClose(const QString& versionFile) {
    application();
    Shown shown;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->isVisible()) {
            shown.seen = true;
            shown.title = box->windowTitle();
            shown.text = box->text();
            shown.modal = box->isModal();
            shown.hasParent = box->parentWidget() != nullptr;
            box->accept();
        } else if (clock.elapsed() > 60000) {
            QApplication::closeAllWindows();
        }
    });
    poll.start(10);
    showVersionPanel(versionFile);
    return shown;
}

TEST(Verpanel, ShowsTheFirstLineOfTheVersionFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Row {
        const char* name;
        const char* contents; // nullptr: no file
        QString text;
    } rows[] = {
        {"one line", "2.4.1-20190527\n", "Version: 2.4.1-20190527"},
        {"several lines", "2.4.1\nbuilt by ci\n3.0\n", "Version: 2.4.1"},
        {"crlf", "2.4.1\r\nbuilt by ci\r\n", "Version: 2.4.1"},
        {"no line end", "2.4.1", "Version: 2.4.1"},
        {"blanks kept", "  2.4 beta \t\nx\n", "Version:   2.4 beta \t"},
        {"empty", "", "Version: "},
        {"empty first line", "\n2.4.1\n", "Version: "},
        {"missing", nullptr, "Version: not available"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = dir.filePath(row.name);
        if (row.contents) {
            ASSERT_TRUE(writeAll(path, row.contents));
        }
        const Shown shown = showAndClose(path);
        ASSERT_TRUE(shown.seen);
        EXPECT_EQ(shown.title, "Valdrimo image");
        EXPECT_EQ(shown.text, row.text);
        EXPECT_TRUE(shown.modal);
        EXPECT_FALSE(shown.hasParent);
    }
}

// Runs the program itself chrooted into a private root whose /version.txt is a copy of
// versionFile ("-" for none), on an Xvfb server; photographs the screen into shot once the
// window with the title is shown and painted (more than a handful of colours), then ends the
// program. The program gets no platform of ours: the in-process tests run offscreen.
RunResult photograph(const QString& versionFile, const QString& shot) {
    QTemporaryDir dir;
    EXPECT_TRUE(dir.isValid());
    QDir().mkdir(dir.filePath("root"));
    QFile::remove(shot);
    const QString script = QStringLiteral(
        "\"$SCRIPT\" \"$ROOT\" \"$VERSION\" \"$PROGRAM\" & pid=$!\n"
        "deadline=$(( $(date +%s) + 90 ))\n"
        "until xwininfo -name 'Valdrimo image' 2>/dev/null | grep -q IsViewable &&\n"
        "      import -window root \"$SHOT\" &&\n"
        "      [ \"$(identify -format %k \"$SHOT\")\" -gt 8 ]; do\n"
        "  kill -0 $pid 2>/dev/null || { echo 'program ended' >&2; exit 3; }\n"
        "  [ $(date +%s) -lt $deadline ] || { echo 'no window' >&2; kill $pid; exit 2; }\n"
        "  sleep 0.05\n"
        "done\n"
        "xwininfo -root -tree | grep '\"Valdrimo image\"'\n"
        "rc=$?\n"
        "kill $pid; wait $pid\n"
        "exit $rc\n");
    // xvfb-run -a takes the first display without a lock file, and two runs that look at the
    // same moment take the same one; starting the search at a number of this process keeps
    // test runs side by side on one machine apart. -noreset: the server would reset when the
    // last client leaves (a look for the window before the program has connected), and refuse
    // the program if it connects just then.
    const QString firstDisplay = QString::number(100 + getpid() % 4000);
    return runProgram("xvfb-run",
                      {"-a", "-n", firstDisplay, "-s", "-screen 0 640x480x24 -noreset", "env", "-u",
                       "QT_QPA_PLATFORM", "SCRIPT=" PRIVATE_ROOT_SCRIPT,
                       "ROOT=" + dir.filePath("root"), "VERSION=" + versionFile,
                       "PROGRAM=" VERPANEL_PATH, "SHOT=" + shot, "sh", "-c", script},
                      180000);
}

// The real program shows the machine's /version.txt (here a private one): its screen differs
// from the one without the file. The screenshot with the version stays in the build folder.
TEST(Verpanel, RendersUnderAnXServer) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeAll(dir.filePath("version.txt"), "2.4.1-20190527\nsecond line\n"));
    const QString shot = QStringLiteral(SCREENSHOT_PATH);
    const QString withoutFile = dir.filePath("without.png");

    RunResult run = photograph(dir.filePath("version.txt"), shot);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_NE(run.out.indexOf("\"Valdrimo image\""), -1);
    // More than a blank screen: the box with its text and button.
    const RunResult colours = runProgram("identify", {"-format", "%k", shot});
    ASSERT_EQ(colours.exitCode, 0) << colours.err.toStdString();
    EXPECT_GT(colours.out.toInt(), 8) << colours.out.toStdString();

    run = photograph("-", withoutFile);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const RunResult differ = runProgram("compare", {"-metric", "AE", shot, withoutFile, "null:"});
    EXPECT_GT(differ.err.toInt(), 0) << differ.err.toStdString();
}

} // namespace
