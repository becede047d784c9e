// The message log: its bound, the entry format in the list and in the file, and a log file
// path that is not a plain file.
#include "Bench.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Hyphens(58, QLatin1Char('-'));

std::string fileText(const QString& path) {
    return testkit::readFile(path.toStdString());
}

} // namespace

TEST(MculinkLog, KeepsTheNewestHundredWhileTheFileKeepsAll) {
    application();
    testkit::TempDir dir;
    const QString path = QString::fromStdString(dir.file("mculink.log"));
    LogView view(nullptr, path);
    for (int i = 0; i < 101; ++i) {
        view.log(QStringLiteral("entry %1").arg(i));
    }
    ASSERT_EQ(view.count(), LogView::MaxEntries);
    EXPECT_TRUE(view.item(0)->text().contains("entry 100"));
    EXPECT_TRUE(view.item(99)->text().contains("entry 1\n"));
    view.log("one more");
    EXPECT_EQ(view.count(), LogView::MaxEntries);
    EXPECT_TRUE(view.item(99)->text().contains("entry 2\n"));

    // time, line feed, text, line feed, 58 hyphens; the next entry's time right after them.
    const QString file = QString::fromStdString(fileText(path));
    const QString entry = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\n%1\\n") + Hyphens;
    QString pattern = QStringLiteral("^");
    for (int i = 0; i < 101; ++i) {
        pattern += entry.arg(QStringLiteral("entry %1").arg(i));
    }
    pattern += entry.arg("one more") + QStringLiteral("$");
    EXPECT_TRUE(QRegularExpression(pattern).match(file).hasMatch()) << file.left(300).toStdString();
}

TEST(MculinkLog, EntryFormatsInListAndFile) {
    application();
    testkit::TempDir dir;
    const QString path = QString::fromStdString(dir.file("mculink.log"));
    // The program appends to what is there, and never truncates.
    testkit::writeFile(path.toStdString(), "earlier run\n");
    LogView view(nullptr, path);
    const struct {
        std::function<void()> add;
        QString listText; // behind the time line
        QByteArray fileText;
    } cases[] = {
        {[&] { view.log(""); }, "\n" + Hyphens, "\n" + Hyphens.toLatin1()},
        {[&] { view.info("ready"); }, "INFO: ready\n" + Hyphens,
         "INFO: ready\n" + Hyphens.toLatin1()},
        {[&] { view.warning("hot"); }, "WARNING: hot\n" + Hyphens,
         "WARNING: hot\n" + Hyphens.toLatin1()},
        {[&] { view.error("two\nlines"); }, "ERROR: two\nlines\n" + Hyphens,
         "ERROR: two\nlines\n" + Hyphens.toLatin1()},
        // Latin-1 in the file: what it cannot hold becomes a question mark.
        {[&] { view.log(QStringLiteral("25\u00B0 \u2192 \u00FC")); },
         QStringLiteral("25\u00B0 \u2192 \u00FC\n") + Hyphens,
         QByteArray("25\xB0 ? \xFC\n") + Hyphens.toLatin1()},
    };
    qint64 size = QFileInfo(path).size();
    for (const auto& c : cases) {
        c.add();
        const QString shown = view.item(0)->text();
        EXPECT_TRUE(
            QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\n").match(shown).hasMatch());
        EXPECT_EQ(shown.mid(13), c.listText);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray all = file.readAll();
        EXPECT_EQ(all.mid(size), shown.left(13).toLatin1() + c.fileText);
        size = all.size();
    }
    EXPECT_EQ(fileText(path).rfind("earlier run\n", 0), 0u);
}

// /tmp is shared: a link put there must not redirect the log, and a FIFO must not stall the
// window. Entries are still shown.
TEST(MculinkLog, WritesOnlyARegularFileReachedWithoutALink) {
    application();
    testkit::TempDir dir;
    const std::string victim = dir.file("victim");
    testkit::writeFile(victim, "keep\n");

    const QString link = QString::fromStdString(dir.file("link.log"));
    ASSERT_EQ(symlink(victim.c_str(), link.toLocal8Bit().constData()), 0);
    LogView linked(nullptr, link);
    linked.log("redirected?");
    EXPECT_EQ(linked.count(), 1);
    EXPECT_EQ(testkit::readFile(victim), "keep\n");

    const QString dangling = QString::fromStdString(dir.file("dangling.log"));
    const std::string created = dir.file("created");
    ASSERT_EQ(symlink(created.c_str(), dangling.toLocal8Bit().constData()), 0);
    LogView(nullptr, dangling).log("create through a link?");
    EXPECT_FALSE(testkit::fileExists(created));

    // A FIFO without a reader, and one with a reader that must not receive the entry.
    const QString fifo = QString::fromStdString(dir.file("fifo.log"));
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    LogView piped(nullptr, fifo);
    piped.log("nobody reads");
    const int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    piped.log("somebody reads");
    char buffer[64];
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
    EXPECT_EQ(piped.count(), 2);

    // A folder in its place: nothing written, nothing broken.
    const QString folder = QString::fromStdString(dir.file("folder.log"));
    ASSERT_EQ(mkdir(folder.toLocal8Bit().constData(), 0700), 0);
    LogView(nullptr, folder).log("into a folder?");
}
