#include "frozenfs.h"
#include "qtkit.h"
#include "testkit.h"
#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using zel::valdrimo::daemons::AppendPiece;
using zel::valdrimo::daemons::AppendWriter;
using zel::valdrimo::daemons::Log;

namespace {

// Times vary; the tests compare the rest of the bytes.
std::string withoutTimes(const std::string& text) {
    static const std::regex time(R"(\d\d:\d\d:\d\d\.\d\d\d)");
    return std::regex_replace(text, time, "T");
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { testkit::application().setApplicationName("probe"); }

    testkit::TempDir dir;
    std::string path = dir.file("probe");
};

struct Row {
    const char* name;
    int verbosity;
    bool daemon;
    std::function<void(Log&)> calls;
    std::string file; // bytes of the log file after the logger is gone
    std::string out;  // standard output
    std::string err;  // standard error
};

} // namespace

TEST_F(LogTest, RecordsReachFileAndConsoleByLevelAndKind) {
    const std::vector<Row> rows = {
        {"level at verbosity written, above dropped", 0, false,
         [](Log& l) {
             l.log("a", 0);
             l.log("b", 1);
         },
         "T | a", "a", "T | "},
        {"started and stopped at verbosity 1", 1, false, [](Log& l) { l.log("a", 1); },
         "T | probe started\nT | a\nT | probe stopped\n", "probe startedaprobe stopped\n",
         "T | \nT | \nT | "},
        {"verbosity 2 drops level 3", 2, false,
         [](Log& l) {
             l.log("x", 2);
             l.log("y", 3);
         },
         "T | probe started\nT | x\nT | probe stopped\n", "probe startedxprobe stopped\n",
         "T | \nT | \nT | "},
        {"a run of dots continues the line", 0, false,
         [](Log& l) {
             l.log("a", 0);
             l.log(".", 0);
             l.log(".", 0);
             l.log("b", 0);
         },
         "T | a....\nT | b", "ab", "T | ..\nT | "},
        {"dot as the very first record", 0, false,
         [](Log& l) {
             l.log(".", 0);
             l.log("a", 0);
         },
         "..\nT | a", "a", ".\nT | "},
        {"logError goes to standard error", 0, false, [](Log& l) { l.logError("e", 0); }, "T | e",
         "", "T | e"},
        {"logWithInfo puts the info in the prefix", 0, false,
         [](Log& l) { l.logWithInfo("i:", "m", 0); }, "T | i:m", "m", "T | i:"},
        // A device's or a client's text can neither end its record early nor reach a terminal
        // as a control sequence.
        {"control characters of text and info are escaped", 0, false,
         [](Log& l) {
             l.log("bad\x1b[2J\n12:00:00.000 | forged\r", 0);
             l.logWithInfo("i\n", "m\t", 0);
         },
         "T | bad\\x1b[2J\\nT | forged\\r\nT | i\\nm\\t",
         "bad\\x1b[2J\\n12:00:00.000 | forged\\rm\\t", "T | \nT | i\\n"},
        {"logLines keeps line feeds and indents them in the file", 0, false,
         [](Log& l) {
             l.logLines("a\n\tb\x1b\n", 0);
             l.logLines("m\nn", 0, "i\n");
             l.log("c", 0);
         },
         "T | a\n  \tb\\x1b\n\nT | i\n  m\n  n\nT | c", "a\n\tb\\x1b\nm\nnc",
         "T | \nT | i\n\nT | "},
        {"list slot", 0, false,
         [](Log& l) {
             l.log(QStringList{"a", "b"}, 0);
             l.log(QStringList{}, 0);
         },
         "T | ( a , b )\nT | (  )", "( a , b )(  )", "T | \nT | "},
        {"setVerbosity writes at level 100", 0, false,
         [](Log& l) {
             l.setVerbosity(2);
             l.setVerbosity(100);
         },
         "T | new log level is 100\nT | probe stopped\n", "new log level is 100probe stopped\n",
         "T | \nT | "},
        {"daemon writes the file only", 1, true, [](Log& l) { l.logError("a", 0); },
         "T | probe started\nT | a\nT | probe stopped\n", "", ""},
        {"outside Latin-1 becomes a question mark", 0, false,
         [](Log& l) { l.log(QString::fromUtf8("\xc3\xa4\xe2\x82\xac"), 0); }, "T | \xe4?", "\xe4?",
         "T | "},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testkit::writeFile(path, "left from the last run");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            Log log(QString::fromStdString(path), row.verbosity, row.daemon);
            EXPECT_EQ(Log::instance, &log);
            row.calls(log);
        }
        EXPECT_EQ(Log::instance, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(withoutTimes(testkit::readFile(path)), row.file);
        EXPECT_EQ(out, row.out);
        EXPECT_EQ(withoutTimes(err), row.err);
    }
}

TEST(LogText, ControlFormatAndSeparatorCharactersBecomeEscapes) {
    const struct {
        QString text;
        bool keepLineFeeds;
        QString want;
    } cases[] = {
        {"plain \\ \"quoted\"", false, "plain \\ \"quoted\""},
        {"\n\r\t", false, "\\n\\r\\t"},
        {"\n\r\t", true, "\n\\r\t"},
        {QString::fromLatin1("\x1b[0m\x7f\x85", 6), false, "\\x1b[0m\\x7f\\x85"},
        {QString(QChar(0)) + "z", false, "\\x00z"},
        {QString(QChar(0x2028)) + QChar(0x2029) + QChar(0x202e), false, "\\u2028\\u2029\\u202e"},
        {QString(QChar(0xd800)) + "x", false, "\\ud800x"}, // lone
        {QString::fromUtf8("\xf0\x9f\x98\x80"), false,
         QString::fromUtf8("\xf0\x9f\x98\x80")}, // a pair
    };
    for (const auto& c : cases)
        EXPECT_EQ(zel::valdrimo::daemons::printableLogText(c.text, c.keepLineFeeds), c.want)
            << c.want.toStdString();
}

TEST_F(LogTest, RecordsFromAnotherThreadArriveInOrderOnTheLoggerThread) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Log log(QString::fromStdString(path), 0, false);
        std::thread other([&] {
            for (int k = 0; k < 200; ++k)
                log.log(QString("r%1").arg(k), 0);
            log.log("dropped", 1);
            log.logLines("x\ny", 0);
            log.logError("to stdout", 0);
        });
        other.join();
        EXPECT_EQ(testkit::readFile(path), ""); // nothing written before the event loop runs

        testkit::spinUntil(
            [&] { return testkit::readFile(path).find("to stdout") != std::string::npos; });

        std::string expected;
        for (int k = 0; k < 200; ++k)
            expected += (k ? "\nT | r" : "T | r") + std::to_string(k);
        expected += "\nT | x\n  y\nT | to stdout";
        EXPECT_EQ(withoutTimes(testkit::readFile(path)), expected);
    }
    // The captured console is a file, written by a thread of its own: the end waits for it.
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("r199x\nyto stdout"), std::string::npos);
}

TEST_F(LogTest, RecordsPostedJustBeforeTheEndAreStillWritten) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Log log(QString::fromStdString(path), 1, false);
        std::thread other([&] {
            for (int k = 0; k < 3; ++k)
                log.log(QString("r%1").arg(k), 0);
        });
        other.join();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(withoutTimes(testkit::readFile(path)),
              "T | probe started\nT | r0\nT | r1\nT | r2\nT | probe stopped\n");
}

TEST_F(LogTest, UnwritableFileStillReachesTheConsole) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Log log(QString::fromStdString(dir.file("missing/probe")), 0, false);
        log.log("still shown", 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still shown");
    testing::internal::GetCapturedStderr();
}

TEST_F(LogTest, FileIsWrittenOnlyAsARegularFile) {
    testkit::TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    const struct {
        const char* name;
        std::function<int()> plant; // replaces the log file; a descriptor to read it back, or -1
    } cases[] = {
        {"a link to another file",
         [&] {
             testkit::writeFile(victim, "keep\n");
             ::unlink(path.c_str());
             return ::symlink(victim.c_str(), path.c_str()) == 0 ? -1 : -2;
         }},
        {"a FIFO with a reader", // without one, opening it would wait for ever
         [&] {
             ::unlink(path.c_str());
             return ::mkfifo(path.c_str(), 0644) == 0
                        ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                        : -2;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int reader = -2;
        {
            Log log(QString::fromStdString(path), 1, false);
            ASSERT_TRUE(AppendWriter::process().drain(30000)); // the logger's file began
            reader = c.plant();
            log.log("not through the link", 0);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_NE(testing::internal::GetCapturedStdout().find("not through the link"),
                  std::string::npos)
            << "the console still gets the record";
        ASSERT_NE(reader, -2);
        if (reader >= 0) {
            char buffer[64];
            EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "bytes went into the FIFO";
            ::close(reader);
        } else {
            EXPECT_EQ(testkit::readFile(victim), "keep\n");
        }
        ::unlink(path.c_str());
    }
}

TEST_F(LogTest, ConsoleThatTakesNothingHoldsUpNeitherTheCallerNorTheFile) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const int savedOut = ::dup(STDOUT_FILENO);
    ASSERT_GE(::dup2(pipeFds[1], STDOUT_FILENO), 0);
    testing::internal::CaptureStderr();

    // Should logging wait for the pipe, it is drained after the deadline: the test then fails
    // instead of hanging.
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    bool rescued = false;
    std::thread rescuer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_until(lock, testkit::in(30), [&] { return returned; }))
            return;
        rescued = true;
        ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
        while (!returned) {
            lock.unlock();
            char buffer[4096];
            while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
            }
            lock.lock();
            changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return returned; });
        }
    });

    const int records = 2000; // 200 KB, more than a pipe holds
    const QString record(100, QLatin1Char('r'));
    std::string console;
    std::string file;
    std::thread reader;
    {
        Log log(QString::fromStdString(path), 0, false);
        for (int k = 0; k < records; ++k)
            log.log(record, 0);
        log.log("last", 0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            returned = true;
        }
        changed.notify_all();
        rescuer.join();
        ASSERT_TRUE(AppendWriter::process().drain(30000));
        file = testkit::readFile(path);

        // Once the console takes bytes again, it gets what waited and hears how many records
        // it missed. What the pipe held while it stalled is skipped, exactly that much: the
        // writer fills the pipe again as soon as there is room, and what it writes then waited
        // in the console's room.
        int held = 0;
        ASSERT_EQ(::ioctl(pipeFds[0], FIONREAD, &held), 0);
        char buffer[4096];
        for (ssize_t n = 0; held > 0; held -= int(n)) {
            n = ::read(pipeFds[0], buffer, std::min(sizeof buffer, size_t(held)));
            ASSERT_GT(n, 0);
        }
        reader = std::thread([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
                console.append(buffer, size_t(n));
        });
        log.log("after", 0);
    }
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    ::close(pipeFds[1]);
    reader.join();
    ::close(pipeFds[0]);
    const std::string err = testing::internal::GetCapturedStderr();
    // Checked once standard output is back, where a failure is reported.
    EXPECT_FALSE(rescued) << "logging waited for the console";
    size_t found = 0;
    for (size_t at = file.find(record.toStdString()); at != std::string::npos;
         at = file.find(record.toStdString(), at + 1))
        ++found;
    EXPECT_EQ(found, size_t(records)) << "the file has every record";
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\| \d+ log records dropped)")));
    EXPECT_NE(console.find("rrrr"), std::string::npos);
    EXPECT_NE(console.find("after"), std::string::npos);
}

namespace {

// A file that stops taking bytes, as on a frozen filesystem: the sink waits until the gate
// opens, then appends as the writer's own sink does. Shared with the sink, so that a writer
// left stuck in it may outlive the test's objects.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0; // pieces that reached the sink

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    AppendWriter::Sink sink(bool write = true) {
        return [gate = this, write](const AppendPiece& piece) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ++gate->entered;
            gate->changed.notify_all();
            gate->changed.wait(lock, [gate] { return gate->open; });
            lock.unlock();
            return !write || AppendWriter::appendToFile(piece);
        };
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, testkit::in(30), [&] { return entered >= n; });
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

qint64 droppedCount(const std::string& file) {
    std::smatch m;
    if (!std::regex_search(
            file, m, std::regex(R"((^|\n)\d\d:\d\d:\d\d\.\d\d\d \| (\d+) log records dropped\n)")))
        return -1;
    return std::stoll(m[2]);
}

} // namespace

// A file that takes nothing fills the writer's queue: the records past it are dropped and
// counted, the caller goes on, and once the file takes bytes again one notice tells how many
// it missed, before the next record.
TEST_F(LogTest, StalledFileDropsRecordsAndTellsHowManyOnceItTakesBytes) {
    auto gate = std::make_shared<Gate>();
    AppendWriter::Limits limits;
    limits.pieces = 8;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string file;
    {
        AppendWriter writer(limits, gate->sink());
        Log log(QString::fromStdString(path), 0, false, &writer);
        ASSERT_TRUE(gate->waitEntered(1)); // the writer holds the first piece: the file stalls
        const int records = 50;
        for (int k = 0; k < records; ++k)
            log.log(QString("r%1").arg(k), 0);
        gate->release();
        ASSERT_TRUE(writer.drain(30000));
        log.log("after", 0);
        ASSERT_TRUE(writer.drain(30000));
        file = testkit::readFile(path);
        const qint64 written = qint64(count(file, "| r"));
        EXPECT_GT(written, 0);
        EXPECT_EQ(droppedCount(file), records - written) << file;
        EXPECT_TRUE(
            std::regex_search(file, std::regex(R"(log records dropped\n[\d:.]+ \| after$)")))
            << file;
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

// A record larger than the whole room (busprobe's echo of a message of megabytes) is not lost
// for its size: it is queued behind what waits, unless another such record waits, and written
// whole when the writer gets to it; until then the room is full, and what finds it full is
// dropped and told as any drop, with the next record written.
TEST(AppendRoom, ARecordLargerThanTheRoomIsWrittenWholeOrToldAsDropped) {
    testkit::TempDir dir;
    const std::string path = dir.file("probe");
    auto gate = std::make_shared<Gate>();
    AppendWriter::Limits limits;
    limits.bytes = 1024;
    AppendWriter writer(limits, gate->sink());
    const auto record = [&](const QByteArray& bytes) {
        AppendPiece piece;
        piece.path = QByteArray::fromStdString(path);
        piece.bytes = bytes;
        return writer.append(std::move(piece));
    };
    const QByteArray large = QByteArray(4096, 'L') + '\n';
    const QByteArray larger = QByteArray(1 << 20, 'M') + '\n';
    ASSERT_TRUE(record("first\n"));
    ASSERT_TRUE(gate->waitEntered(1)); // the writer holds it: the file stalls
    EXPECT_TRUE(record("queued\n"));
    EXPECT_TRUE(record(large)) << "queued behind what waits";
    EXPECT_FALSE(record("small\n")) << "the large record fills the room";
    EXPECT_FALSE(record(larger)) << "another large record waits";
    gate->release();
    ASSERT_TRUE(writer.drain(30000));
    EXPECT_TRUE(record(larger)) << "the writer is idle";
    ASSERT_TRUE(writer.drain(30000));
    const std::string file = testkit::readFile(path);
    const std::string before = "first\nqueued\n" + large.toStdString();
    ASSERT_EQ(file.compare(0, before.size(), before), 0) << file.substr(0, 100);
    const size_t noticeEnd = file.find('\n', before.size());
    ASSERT_NE(noticeEnd, std::string::npos);
    EXPECT_TRUE(std::regex_match(file.substr(before.size(), noticeEnd - before.size()),
                                 std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \| 2 log records dropped)")));
    EXPECT_TRUE(file.compare(noticeEnd + 1, std::string::npos, larger.toStdString()) == 0)
        << "the larger record whole after the notice";
}

namespace {
// A destination that is full until makeRoom(): it fails every piece longer than roomWhileFull
// meanwhile, and keeps what it takes.
struct FullDestination {
    std::mutex mutex;
    std::string taken;
    bool full = true;
    int roomWhileFull = -1;

    void makeRoom() {
        std::lock_guard<std::mutex> lock(mutex);
        full = false;
    }
    static AppendWriter::Sink sink(std::shared_ptr<FullDestination> to) {
        return [to](const AppendPiece& piece) {
            std::lock_guard<std::mutex> lock(to->mutex);
            if (to->full && piece.bytes.size() > to->roomWhileFull)
                return false;
            to->taken += piece.bytes.toStdString();
            return true;
        };
    }
};
} // namespace

// A destination that fails every record for a while but would still take a short notice (a
// disk with a few bytes left in its last block) hears of the outage once, with its count, in
// front of the first record it takes again.
TEST(AppendNotice, AnOutageOfManyRecordsIsToldOnce) {
    auto to = std::make_shared<FullDestination>();
    to->roomWhileFull = 60;
    AppendWriter writer(AppendWriter::Limits{}, FullDestination::sink(to));
    const int records = 20;
    for (int k = 0; k < records; ++k) {
        AppendPiece piece;
        piece.bytes = QByteArray(100, 'r') + '\n';
        ASSERT_TRUE(writer.append(std::move(piece)));
    }
    ASSERT_TRUE(writer.drain(30000));
    to->makeRoom();
    AppendPiece after;
    after.bytes = "after\n";
    ASSERT_TRUE(writer.append(std::move(after)));
    ASSERT_TRUE(writer.drain(30000));
    std::lock_guard<std::mutex> lock(to->mutex);
    EXPECT_TRUE(std::regex_match(to->taken, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \| )" +
                                                       std::to_string(records) +
                                                       " log records dropped\nafter\n")))
        << to->taken;
}

// A data file's stream (no notices: a notice would break the file's layout) reports what it
// dropped to its caller, once the file has taken a piece again, and writes no notice itself.
TEST(AppendData, DropsAreReportedToTheCallerNotWrittenIntoTheFile) {
    auto to = std::make_shared<FullDestination>();
    AppendWriter::Limits limits;
    limits.notice = false;
    AppendWriter stream(limits, FullDestination::sink(to));
    const auto line = [](const char* text) {
        AppendPiece piece;
        piece.bytes = text;
        return piece;
    };
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(zel::valdrimo::daemons::appendData(stream, line("lost\n")), 0);
    ASSERT_TRUE(stream.drain(30000));
    to->makeRoom();
    // Told once the file took a piece again: with the call after it, and once only.
    qint64 told = zel::valdrimo::daemons::appendData(stream, line("first\n"));
    ASSERT_TRUE(stream.drain(30000));
    told += zel::valdrimo::daemons::appendData(stream, line("second\n"));
    ASSERT_TRUE(stream.drain(30000));
    told += zel::valdrimo::daemons::appendData(stream, line("third\n"));
    EXPECT_EQ(told, 5);
    ASSERT_TRUE(stream.drain(30000));
    std::lock_guard<std::mutex> lock(to->mutex);
    EXPECT_EQ(to->taken, "first\nsecond\nthird\n");
    EXPECT_EQ(zel::valdrimo::daemons::droppedDataText("/tmp/gyrodata", 5),
              "/tmp/gyrodata: 5 log records dropped");
}

// A file that never takes its bytes holds up neither the logger's end nor the writer's: each
// waits a short fixed time and lets the stuck thread go.
TEST_F(LogTest, EndIsBoundedWhileTheFileNeverTakesBytes) {
    auto gate = std::make_shared<Gate>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    {
        AppendWriter writer(AppendWriter::Limits{}, gate->sink(false));
        Log log(QString::fromStdString(path), 1, false, &writer);
        log.log("stuck", 0);
        ASSERT_TRUE(gate->waitEntered(1));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_LT(took, std::chrono::seconds(10));
    // The thread left behind goes on with what it shares with nobody else.
    gate->release();
}

// Records that other threads post faster than the logger's thread takes them wait within a
// bound of bytes; the rest are dropped and counted in the file and on the console.
TEST_F(LogTest, RecordsPostedFromAnotherThreadAreBounded) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int records = 5000;
    const QString record = QString(1000, QLatin1Char('p'));
    std::string file;
    {
        Log log(QString::fromStdString(path), 0, false);
        std::thread other([&] {
            for (int k = 0; k < records; ++k)
                log.log(record, 0);
        });
        other.join();
        QCoreApplication::sendPostedEvents(); // what waited for the logger's thread
        log.log("after", 0);
        ASSERT_TRUE(AppendWriter::process().drain(30000));
        file = testkit::readFile(path);
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const qint64 written = qint64(count(file, record.toStdString()));
    EXPECT_LT(written, records / 2) << "5 MB of records waited for the logger";
    EXPECT_EQ(droppedCount(file), records - written);
    EXPECT_NE(err.find(std::to_string(records - written) + " log records dropped"),
              std::string::npos);
}

// A record that a file takes only in part (here: past the file size limit, as on a disk that
// fills in the middle of it) is cut back, whatever the descriptor: once the file takes bytes
// again the next record follows the last whole one, with no hole of NUL bytes between them. A
// prefix sent to the same file by another descriptor (standard error, "> file 2>&1") goes with
// its message; a descriptor that writes into the middle of the file is not cut back.
TEST(AppendCutBack, AHalfWrittenRecordLeavesNeitherPieceNorHole) {
    struct Case {
        const char* name;
        int flags;         // of the descriptor the message goes to
        bool leadSameFile; // the prefix goes by a duplicate of the descriptor (2>&1)
        bool middle;       // the descriptor's offset is inside the file
        std::string after; // the file once the next record is written
    };
    const Case cases[] = {
        {"without append mode", O_WRONLY, false, false, "kept\nnext\n"},
        {"in append mode", O_WRONLY | O_APPEND, false, false, "kept\nnext\n"},
        {"prefix by a second descriptor", O_WRONLY, true, false, "kept\nnext\n"},
        // Written over from offset 2 up to the limit: nothing can bring those bytes back, and
        // cutting the file there could take what another writer put behind them.
        {"offset inside the file", O_RDWR, false, true, "ke" + std::string(23, 'x') + "next\n"},
    };
    ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        const std::string path = dir.file("out");
        testkit::writeFile(path, "kept\n");
        const int fd = ::open(path.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::lseek(fd, c.middle ? 2 : 0, c.middle ? SEEK_SET : SEEK_END);
        const int leadFd = c.leadSameFile ? ::dup(fd) : -1;

        AppendPiece piece;
        piece.fd = fd;
        piece.bytes = QByteArray(100, 'x');
        if (leadFd >= 0) {
            piece.leadFd = leadFd;
            piece.lead = "prefix | ";
        }
        rlimit saved;
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 5 + 20; // room for the prefix and part of the message
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool ok = AppendWriter::appendToFile(piece);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_FALSE(ok);
        if (!c.middle) {
            EXPECT_EQ(testkit::readFile(path), "kept\n");
        }

        AppendPiece next;
        next.fd = fd;
        next.bytes = "next\n";
        EXPECT_TRUE(AppendWriter::appendToFile(next));
        EXPECT_EQ(testkit::readFile(path), c.after);
        ::close(fd);
        if (leadFd >= 0)
            ::close(leadFd);
    }
}

// -daemon in a real process: the parent returns 0 at once, the background child keeps
// logging, to the file only; also when the output streams and their threads were made before
// the fork (the child starts them anew).
TEST(LogProcess, DaemonForksAndWritesTheFileOnly) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "streams made before the fork" : "streams made after it");
        testkit::Sandbox sandbox;
        std::vector<std::string> args = {"-daemon", "-v"};
        if (early)
            args.push_back("-early");
        testkit::Process probe(sandbox, SUPPORTPROBE_PATH, args);
        EXPECT_EQ(probe.waitForExit(testkit::in(30)), 0);

        const std::string file = sandbox.log() + "/supportprobe";
        ASSERT_TRUE(probe.waitForFile(file, "ready", testkit::in(30)));
        ASSERT_TRUE(probe.writeInput("log 0 from the background\n"));
        ASSERT_TRUE(probe.waitForFile(file, "from the background", testkit::in(30)));
        EXPECT_TRUE(std::regex_match(sandbox.readFile(file),
                                     std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \| supportprobe started
\d\d:\d\d:\d\d\.\d\d\d \| ready
\d\d:\d\d:\d\d\.\d\d\d \| from the background)")));
        EXPECT_EQ(probe.output(), "");
    }
}

namespace {

enum class Destination { PipeRead, PipeUnread, File, FrozenFile, FullFile, FullConsole };
enum class End { Normal, Flood, Sigterm };

// The records of a log or console, each on a line of its own: a time stamp, " | ", the text.
bool wholeRecordsOnly(const std::string& text) {
    static const std::regex record(R"(\d\d:\d\d:\d\d\.\d\d\d \| [^\n]*)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && !std::regex_match(line, record))
            return false;
    return true;
}

// Records of the flood written, and those the notices say were dropped (on the console the
// prefixes go to standard error and the messages to standard output).
qint64 floodAccounted(const std::string& text) {
    qint64 n = qint64(count(text, "flood "));
    static const std::regex notice(R"(\| (\d+) log records dropped)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), notice);
         it != std::sregex_iterator(); ++it)
        n += std::stoll((*it)[1]);
    return n;
}

} // namespace

// Every destination of a program's log file and console, by the way the program ends: a
// destination that takes bytes gets every record (or the count of those dropped, whole records
// only) up to "stopped"; one that takes nothing (a pipe nobody reads, a frozen disk) is given up
// and the program still ends at once; a full disk drops records and says how many once it takes
// bytes again, in one notice for the whole outage. A console sent to a file as "> file 2>&1"
// (no append mode) on a disk that fills and frees gets whole records and no hole of NUL bytes.
TEST(LogProcess, EveryDestinationGetsWholeRecordsAndTheEndWaitsOnlyForProgress) {
    const std::string why = testkit::FrozenFilesystem::unavailable();
    if (why.empty()) {
        ASSERT_TRUE(testkit::FrozenFilesystem::enterPrivateNamespace());
    }
    const int records = 50;
    const int flood = 5000; // about 1.1 MB: more than the console's room and the file's
    for (const Destination to :
         {Destination::PipeRead, Destination::PipeUnread, Destination::File,
          Destination::FrozenFile, Destination::FullFile, Destination::FullConsole}) {
        const bool image = to == Destination::FrozenFile || to == Destination::FullFile ||
                           to == Destination::FullConsole;
        const bool full = to == Destination::FullFile || to == Destination::FullConsole;
        if (image && !why.empty()) {
            std::cout << "the image destinations are left out: " << why << "\n";
            continue;
        }
        for (const End end : {End::Normal, End::Flood, End::Sigterm}) {
            SCOPED_TRACE("destination " + std::to_string(int(to)) + ", end " +
                         std::to_string(int(end)));
            testkit::Sandbox sandbox;
            testkit::FrozenFilesystem filesystem;
            if (image) {
                ASSERT_EQ(filesystem.mountAt(sandbox.root(), sandbox.log()), "");
            }
            testkit::ProcessOptions options;
            options.stdoutUnread = to == Destination::PipeUnread;
            if (to == Destination::FrozenFile)
                options.env = {testkit::FrozenFilesystem::withoutLeakCheck()};
            const std::string console = sandbox.log() + "/console";
            // A full disk's console is a pipe, which tells when the records were handled; a full
            // console's log file lies beside the disk, for the same reason.
            if (to == Destination::File || to == Destination::FrozenFile ||
                to == Destination::FullConsole)
                options.outputFile = console;
            options.outputAppend = to != Destination::FullConsole;
            std::vector<std::string> args = {"-v"};
            std::string file = sandbox.log() + "/supportprobe";
            if (to == Destination::FullConsole) {
                args.push_back("-log=/tmp/supportprobe");
                file = sandbox.tmp() + "/supportprobe";
            }
            testkit::Process probe(sandbox, SUPPORTPROBE_PATH, args, options);
            testkit::ThawFirst thawFirst{filesystem};
            ASSERT_TRUE(probe.waitForFile(file, "ready", testkit::in(30)));

            if (to == Destination::FrozenFile) {
                ASSERT_TRUE(filesystem.freeze());
            }
            if (full) {
                ASSERT_TRUE(filesystem.fill());
            }
            std::string input;
            for (int k = 0; k < records; ++k)
                input += "log 0 r" + std::to_string(k) + ";\n";
            if (end == End::Flood)
                input += "flood " + std::to_string(flood) + "\n";
            else if (full)
                input += "flood 100\n"; // more than the room left in the file's last block
            input += full ? "drain\n" : "ping\n";
            ASSERT_TRUE(probe.writeInput(input));
            const std::string& after = to == Destination::FullConsole ? console : file;
            if (full) {
                // The records went nowhere while the disk was full (the streams have written or
                // dropped them all); once it takes bytes again, the next records go in behind
                // the count of the lost ones.
                if (to == Destination::FullFile) {
                    ASSERT_TRUE(probe.waitForOutput("drained", testkit::in(30)));
                } else {
                    ASSERT_TRUE(probe.waitForFile(file, "drained", testkit::in(30)));
                }
                filesystem.makeRoom();
                ASSERT_TRUE(probe.writeInput("log 0 after\n"));
                ASSERT_TRUE(probe.waitForFile(after, "after", testkit::in(30)));
            }
            if (end == End::Sigterm) {
                probe.signal(SIGTERM);
            } else {
                ASSERT_TRUE(probe.writeInput("quit\n"));
            }

            const pid_t pid = probe.pid();
            EXPECT_TRUE(testkit::waitUntilEnded(pid, testkit::in(10)))
                << "the end waited on a destination: state " << testkit::processState(pid);
            filesystem.thaw();
            EXPECT_EQ(probe.waitForExit(testkit::in(30)), 0);

            const std::string log = sandbox.readFile(file);
            const std::string out =
                options.outputFile.empty() ? probe.output() : sandbox.readFile(console);
            EXPECT_TRUE(wholeRecordsOnly(log)) << log;
            switch (to) {
            case Destination::PipeRead:
            case Destination::File:
                for (const std::string* text : {&log, &out}) {
                    for (int k = 0; k < records; ++k) {
                        EXPECT_NE(text->find("r" + std::to_string(k) + ";"), std::string::npos)
                            << k;
                    }
                    EXPECT_NE(text->find("supportprobe stopped\n"), std::string::npos);
                    if (end == End::Flood) {
                        EXPECT_EQ(floodAccounted(*text), flood);
                    }
                }
                break;
            case Destination::PipeUnread:
                // The file is healthy: it has everything.
                EXPECT_NE(log.find("supportprobe stopped\n"), std::string::npos);
                if (end == End::Flood) {
                    EXPECT_EQ(floodAccounted(log), flood);
                }
                break;
            case Destination::FrozenFile:
                // Given up: what reached the file before the freeze, no half record.
                EXPECT_NE(log.find("| ready"), std::string::npos);
                break;
            case Destination::FullFile:
            case Destination::FullConsole: {
                // One notice for the outage, with its count, before the first record written
                // once there is room again; no hole where a record was cut back.
                const std::string& text = to == Destination::FullFile ? log : out;
                EXPECT_TRUE(wholeRecordsOnly(text)) << text;
                EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes";
                EXPECT_EQ(text.find("| \n"), std::string::npos) << "a prefix without its text";
                EXPECT_EQ(count(text, "log records dropped"), 1u) << text;
                std::smatch notice;
                ASSERT_TRUE(std::regex_search(text, notice,
                                              std::regex(R"(\| [1-9]\d* log records dropped\n)")))
                    << text;
                EXPECT_GT(text.find("| after\n"), size_t(notice.position(0)));
                EXPECT_NE(text.find("supportprobe stopped\n"), std::string::npos);
                break;
            }
            }
        }
    }
}
