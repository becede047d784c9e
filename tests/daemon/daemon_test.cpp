// The start-up the bus daemons share: the pieces a Daemon makes and wires, a stop asked for
// before the event loop runs, and the choice of the server address.
#include "platform/daemon/Daemon.h"
#include "testkit.h"
#include "zel/rpc/Client.h"
#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/daemons/SignalHandler.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>

using zel::valdrimo::daemons::Daemon;
using zel::valdrimo::daemons::DeviceOptions;
using zel::valdrimo::daemons::Log;

namespace {

// Qt keeps references to the argument count and vector, so argc and argv must outlive every
// QCoreApplication made from them; both tests share these globals.
int argc = 1;
char name[] = "daemon_test";
char* argv[] = {name, nullptr};

TEST(Daemon, MakesAndWiresTheSharedPiecesAndHearsAStopBeforeTheLoop) {
    testkit::TempDir dir;
    const QString logFile = QString::fromStdString(dir.file("log"));
    {
        DeviceOptions options;
        options.verbosity = 1;
        // Constructing the Daemon creates the QCoreApplication and the global Log. The checks
        // after the block expect both to be gone once the Daemon is destroyed.
        Daemon daemon(argc, argv, options, QStringLiteral("testdaemon"), logFile);
        ASSERT_NE(QCoreApplication::instance(), nullptr);
        EXPECT_EQ(QCoreApplication::applicationName(), "testdaemon");
        EXPECT_EQ(Log::instance, daemon.log());
        EXPECT_EQ(daemon.log()->path(), logFile);
        EXPECT_TRUE(testkit::waitForFile(dir.file("log"), "testdaemon started", testkit::in(5)));

        zel::rpc::Client client;
        daemon.attachClient(&client);
        // Emitting the client's signals by hand exercises the wiring that attachClient made. The
        // text must reach the log file, and the level change must reach the Log's verbosity.
        emit client.log(QStringLiteral("from the bus library"), 0);
        emit client.logLevelChanged(2);
        EXPECT_EQ(daemon.log()->verbosity(), 2);

        EXPECT_FALSE(daemon.stopRequested());
        ::raise(SIGTERM);
        const testkit::Deadline deadline = testkit::in(10);
        while (!daemon.stopRequested() && testkit::Clock::now() < deadline) {
        }
        EXPECT_TRUE(daemon.stopRequested());
    }
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(Log::instance, nullptr);
    const std::string log = testkit::readFile(dir.file("log"));
    for (const char* line : {"from the bus library", "SIGTERM received", "testdaemon stopped"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST(Daemon, ServerFromTheOptionElseTheParameterElseTheDefault) {
    QCoreApplication app(argc, argv);
    testkit::TempDir dir;
    testkit::writeFile(dir.file("with.conf"), "[Network]\nserver 127.0.0.1:4321\n");
    // The rows walk the precedence. A non-empty option wins over the [Network] server parameter.
    // With neither, because missing.conf is absent, the address falls back to port 12080 on
    // localhost.
    const struct {
        const char* option;
        const char* file;
        const char* address;
    } rows[] = {
        {"127.0.0.1:5555", "with.conf", "127.0.0.1:5555"},
        {"", "with.conf", "127.0.0.1:4321"},
        {"", "missing.conf", "127.0.0.1:12080"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option);
        zel::rpc::Client client;
        client.readParameters(QString::fromStdString(dir.file(row.file)),
                              QString::fromStdString(dir.file("none.conf")));
        zel::valdrimo::daemons::connectDaemon(&client, QString::fromUtf8(row.option));
        EXPECT_EQ(client.address(), row.address);
        client.disconnectFromServer();
    }
}

} // namespace
