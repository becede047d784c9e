// webvane's logic without a listener: the command line, sessions and roles, the truth of JSON
// values, drive limits and bodies, output bodies, and the files a request path may name.

#include "AccessManager.h"
#include "DataHandler.h"
#include "MyDigitalOutputArray.h"
#include "MyOmniDrive.h"
#include "configuration.h"
#include "utils.h"

#include "testkit.h"

#include <gtest/gtest.h>

// After the test framework: the HTTP library's headers define a macro U.
#include "handler.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(CommandLine, OptionsInOrderTheLaterWinning) {
    struct Case {
        QStringList args;
        int verbosity;
        bool daemon, usage;
        QString valdrimo, conf;
    };
    const Case cases[] = {
        {{"-vvvv"}, 3, false, false, {}, {}},
        {{"-vx"}, 1, false, false, {}, {}},
        {{"-vv", "-v"}, 1, false, false, {}, {}},
        {{"-valdrimo=1.2.3.4:5"}, 0, false, false, "1.2.3.4:5", {}},
        // Every occurrence of the option text is taken out.
        {{"-valdrimo=a-valdrimo=b"}, 0, false, false, "ab", {}},
        {{"-daemon"}, 0, true, false, {}, {}},
        {{"-daemonx"}, 0, false, true, {}, {}},
        {{"-daemon", "what"}, 0, true, true, {}, {}},
        {{"-conf=/x.conf", "-conf="}, 0, false, false, {}, {}},
    };
    for (const Case& c : cases) {
        const CommandLine cl = parseCommandLine(c.args);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(cl.verbosity, c.verbosity) << what;
        EXPECT_EQ(cl.usage, c.usage) << what;
        if (!c.usage) {
            EXPECT_EQ(cl.daemon, c.daemon) << what;
        }
        EXPECT_EQ(cl.valdrimo, c.valdrimo) << what;
        EXPECT_EQ(cl.confFile, c.conf) << what;
    }
}

TEST(CommandLine, ConfigurationFileChoice) {
    testkit::TempDir dir;
    const QString work = QString::fromStdString(dir.path());
    EXPECT_EQ(chooseConfigFile("/a.conf", work), "/a.conf");
    EXPECT_EQ(chooseConfigFile("", work), "/etc/valdrimo/webvane.conf");
    testkit::writeFile(dir.file("webvane.conf"), "");
    EXPECT_EQ(chooseConfigFile("", work), work + "/webvane.conf");
}

// Sets the two passwords for one test; the configuration is process-wide.
struct Passwords {
    Passwords(const QString& admin, const QString& op) {
        configSetValue("Login/administrator", admin);
        configSetValue("Login/operator", op);
    }
    ~Passwords() {
        configSetValue("Login/administrator", "");
        configSetValue("Login/operator", "");
    }
};

// Logs in through the login resource's body; returns {message, success}.
std::pair<QString, bool> login(AccessManager& access, const QString& sid, const QByteArray& body) {
    QByteArray out;
    HttpVariables vars;
    if (!sid.isNull())
        vars.insert("sid", sid);
    EXPECT_TRUE(access.setData(body, vars, out));
    const QJsonObject reply = QJsonDocument::fromJson(out).object();
    return {reply.value("message").toString(), reply.value("success").toBool()};
}

TEST(AccessManager, DefaultRoleFollowsThePasswords) {
    {
        Passwords p("", "op");
        EXPECT_EQ(AccessManager().defaultRole(), AccessManager::Admin);
    }
    {
        Passwords p("ad", "");
        EXPECT_EQ(AccessManager().defaultRole(), AccessManager::Operator);
    }
    {
        Passwords p("ad", "op");
        EXPECT_EQ(AccessManager().defaultRole(), AccessManager::Guest);
    }
}

TEST(AccessManager, LoginsWithBothPasswords) {
    Passwords p("ad", "op");
    AccessManager access;
    EXPECT_EQ(login(access, "s", R"({"role":"admin","password":"ad"})"),
              std::make_pair(QString("Logged in as admin"), true));
    EXPECT_EQ(access.role("s"), AccessManager::Admin);
    EXPECT_EQ(access.role("other"), AccessManager::Guest);
    // A wrong password is a failure and leaves the session as it was.
    EXPECT_EQ(login(access, "s", R"({"role":"admin","password":"AD"})"),
              std::make_pair(QString("Logged in as guest"), false));
    EXPECT_EQ(access.role("s"), AccessManager::Admin);
    EXPECT_EQ(login(access, "s", R"({"role":"operator","password":"op"})").first,
              "Logged in as operator");
    EXPECT_EQ(access.role("s"), AccessManager::Operator);
    // "Admin" is no role name: it logs out.
    EXPECT_EQ(login(access, "s", R"({"role":"Admin","password":"ad"})"),
              std::make_pair(QString("Logged in as guest"), true));
    EXPECT_EQ(access.role("s"), AccessManager::Guest);
    EXPECT_FALSE(login(access, "s", "{not json").second);
}

TEST(AccessManager, ALoginWithoutSessionIdIsRefused) {
    Passwords p("ad", "op");
    AccessManager access;
    for (const QString& sid : {QString(), QString("")}) {
        EXPECT_FALSE(login(access, sid, R"({"role":"admin","password":"ad"})").second);
        EXPECT_EQ(access.role(""), AccessManager::Guest);
    }
}

// The session table is bounded in entries and in the length of an id (300 logins with ids of
// 60 KB added 38 MB): a login to a full table takes the place of the one logged in longest ago
// of its role or below, never of a higher one, and is refused when there is none.
TEST(AccessManager, TheSessionTableIsBounded) {
    using Role = AccessManager::Role_t;
    Passwords p("ad", "op");
    AccessManager access;
    const QString tooLong(AccessManager::kMaxSessionIdChars + 1, 'x');
    EXPECT_EQ(access.login(tooLong, Role::Admin, "ad"), Role::Guest);
    EXPECT_EQ(access.login("a", Role::Admin, "ad"), Role::Admin);
    for (int i = 1; i < AccessManager::kMaxSessions; ++i)
        ASSERT_EQ(access.login("o" + QString::number(i), Role::Operator, "op"), Role::Operator);
    EXPECT_EQ(access.login("late", Role::Operator, "op"), Role::Operator);
    EXPECT_EQ(access.sessionCount(), std::size_t(AccessManager::kMaxSessions));
    EXPECT_EQ(access.role("o1"), Role::Guest); // the oldest operator's place
    EXPECT_EQ(access.role("a"), Role::Admin);
    for (int i = 0; i < AccessManager::kMaxSessions; ++i)
        ASSERT_EQ(access.login("b" + QString::number(i), Role::Admin, "ad"), Role::Admin);
    EXPECT_EQ(access.login("later", Role::Operator, "op"), Role::Guest);
    EXPECT_EQ(access.role("later"), Role::Guest);
    EXPECT_EQ(access.sessionCount(), std::size_t(AccessManager::kMaxSessions));
}

namespace {
// An AccessManager on a clock the test moves.
struct Throttled {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    AccessManager access{[this] { return now; }};

    // A login through the login resource from peer; {message, success}.
    std::pair<QString, bool> loginFrom(const QString& peer, const QString& password,
                                       const char* role = "admin", QString sid = {}) {
        QByteArray out;
        HttpVariables vars{{"sid", sid.isEmpty() ? "s-" + peer : sid},
                           {QLatin1String(kPeerVariable), peer}};
        EXPECT_TRUE(access.setData(QByteArray(R"({"role":")") + role + R"(","password":")" +
                                       password.toUtf8() + "\"}",
                                   vars, out));
        const QJsonObject reply = QJsonDocument::fromJson(out).object();
        return {reply.value("message").toString(), reply.value("success").toBool()};
    }
};
const QString kTooMany = "Error: AccessManager::setData - too many logins, try again later";

// The wait of a login's turn, its place given back at once; nothing when the login is refused.
std::optional<std::chrono::milliseconds>
waitOf(const std::optional<AccessManager::LoginTurn>& turn) {
    if (!turn)
        return std::nullopt;
    return turn->wait;
}
} // namespace

// The logins of one address take turns, whatever its connections: 200 at once get turns 20 ms
// apart (at most 50 a second) while places to wait are left, and the rest are refused unread.
// 200 parallel connections of one address guessed 200 times a second.
TEST(AccessManager, LoginsOfOneAddressTakeTurns) {
    using std::chrono::milliseconds;
    Passwords p("ad", "op");
    Throttled t;
    std::vector<AccessManager::LoginTurn> turns; // their connections waiting
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        const auto turn = t.access.scheduleLogin("10.0.0.1");
        if (turn)
            turns.push_back(*turn);
        else
            ++refused;
    }
    // The first one's turn is now: it waits in no place.
    ASSERT_EQ(turns.size(), 1 + AccessManager::kMaxWaitingLogins);
    EXPECT_EQ(refused, 200 - int(turns.size()));
    for (std::size_t i = 0; i < turns.size(); ++i)
        EXPECT_EQ(turns[i].wait, milliseconds(20) * int(i));
    // Another address has turns of its own.
    EXPECT_EQ(waitOf(t.access.scheduleLogin("10.0.0.2")), milliseconds(0));

    // Each failure makes the next turn after it wait longer, up to a second; a quiet minute
    // forgets them.
    const milliseconds afterFailures[] = {milliseconds(20),   milliseconds(40),  milliseconds(80),
                                          milliseconds(160),  milliseconds(320), milliseconds(640),
                                          milliseconds(1000), milliseconds(1000)};
    t.now += std::chrono::seconds(10);
    for (const milliseconds expected : afterFailures) {
        EXPECT_EQ(t.loginFrom("10.0.0.3", "guess"),
                  std::make_pair(QString("Logged in as guest"), false));
        t.now += std::chrono::seconds(2); // past its turn
        EXPECT_EQ(waitOf(t.access.scheduleLogin("10.0.0.3")), expected);
    }
    t.now += AccessManager::kLoginQuiet + std::chrono::seconds(3);
    EXPECT_EQ(waitOf(t.access.scheduleLogin("10.0.0.3")), milliseconds(0));
}

// A login holds one place, from its turn until its answer: one waiting for its turn and one
// complete whose answer is not written yet count against the same kMaxWaitingLogins, and
// addresses without failures keep kFreshLoginReserve of them. In order: answers being written
// take the places of addresses with failures, whose next login is refused unread; fresh
// addresses take the reserve, waiting and answered; with every place taken a login whose turn is
// now is answered without keeping one and one that would wait is refused; a waiting login's
// place passes to its answer; a place comes back when its answer is written, and a waiting one
// when its turn comes. Two bounds (waiting turns, answers keeping places) let failing addresses
// keep every place of the answers, the fresh reserve kept for the waiting ones alone.
TEST(AccessManager, ALoginHoldsOnePlaceFromItsTurnUntilItsAnswer) {
    using std::chrono::milliseconds;
    Passwords p("ad", "op");
    Throttled t;
    const std::size_t known = AccessManager::kMaxWaitingLogins - AccessManager::kFreshLoginReserve;
    std::vector<std::shared_ptr<KeptPlace>> places; // of answers not written yet
    const auto answered = [&](const QString& peer) {
        const auto turn = t.access.scheduleLogin(peer);
        return turn && turn->wait == milliseconds(0) && turn->place && turn->place->keep()
                   ? (places.push_back(turn->place), true)
                   : false;
    };
    for (std::size_t i = 0; i < known; ++i)
        ASSERT_TRUE(answered(QString("known.%1").arg(i))) << i;
    t.loginFrom("failing", "guess");
    EXPECT_FALSE(t.access.scheduleLogin("failing"));

    // An address's second login within the spacing waits in a place of the reserve.
    ASSERT_TRUE(answered("fresh"));
    const auto waiting = t.access.scheduleLogin("fresh");
    ASSERT_TRUE(waiting && waiting->place);
    EXPECT_EQ(waiting->wait, milliseconds(20));
    while (places.size() + 1 < AccessManager::kMaxWaitingLogins)
        ASSERT_TRUE(answered(QString("fresh.%1").arg(places.size())));
    const auto now = t.access.scheduleLogin("now");
    ASSERT_TRUE(now && now->place);
    EXPECT_EQ(now->wait, milliseconds(0));
    EXPECT_FALSE(now->place->keep());
    EXPECT_FALSE(t.access.scheduleLogin("fresh"));
    EXPECT_TRUE(waiting->place->keep());
    EXPECT_FALSE(answered("full.1"));

    places.pop_back();
    EXPECT_TRUE(answered("written"));
    EXPECT_FALSE(answered("full.2"));
    places.pop_back();
    const auto late = t.access.scheduleLogin("written");
    ASSERT_TRUE(late && late->place);
    EXPECT_EQ(late->wait, milliseconds(20));
    EXPECT_FALSE(answered("full.3"));
    t.now += milliseconds(20);
    EXPECT_TRUE(answered("turn came"));
}

// A session signed in by a password takes turns of its own: a guesser behind the same address
// (one NAT, one laptop) that holds every turn of it no longer keeps the operator from logging
// out or changing role, and what the session guesses is throttled on its own turns. Before, the
// operator's logout was refused as long as the guessing went on.
TEST(AccessManager, ASignedInSessionTakesTurnsOfItsOwn) {
    using std::chrono::milliseconds;
    Passwords p("ad", "op");
    Throttled t;
    ASSERT_EQ(t.loginFrom("10.0.0.1", "op", "operator", "operator").second, true);
    std::vector<AccessManager::LoginTurn> guesses; // their connections waiting
    while (const auto turn = t.access.scheduleLogin(t.access.throttleKey("guesser", "10.0.0.1")))
        guesses.push_back(*turn);
    EXPECT_EQ(t.loginFrom("10.0.0.1", "guess", "admin", "guesser").first, "Logged in as guest");
    EXPECT_FALSE(t.access.scheduleLogin(t.access.throttleKey("guesser", "10.0.0.1")));

    const QString own = t.access.throttleKey("operator", "10.0.0.1");
    EXPECT_EQ(waitOf(t.access.scheduleLogin(own)), milliseconds(0));
    // A wrong password leaves the session as it was; the reply names the default role.
    EXPECT_EQ(t.loginFrom("10.0.0.1", "guess", "admin", "operator").second, false);
    EXPECT_EQ(t.access.role("operator"), AccessManager::Operator);
    t.now += milliseconds(20);
    // Its failure counts on its own turns; the guesser's waiting logins fill every place to wait.
    EXPECT_EQ(waitOf(t.access.scheduleLogin(own)), milliseconds(20));
    EXPECT_EQ(t.access.scheduleLogin(own)->place, nullptr);
    t.now += milliseconds(20);
    EXPECT_EQ(t.loginFrom("10.0.0.1", "", "guest", "operator").first, "Logged in as guest");
    EXPECT_EQ(t.access.role("operator"), AccessManager::Guest);
}

// Failed logins of all addresses together have a budget of 200 a second. Rows: an address with
// failures on record, once the budget of such addresses is spent, is refused unread (its right
// password too); the administrator from a fresh address still gets in from the reserve, and a
// right password gives its share back; fresh addresses spend the reserve; a logout takes
// nothing; the next second has a budget of its own. Logins from 12,000 addresses were guessed at
// 498 a second.
TEST(AccessManager, FailedLoginsOfAllAddressesHaveABudget) {
    Passwords p("ad", "op");
    Throttled t;
    const auto address = [](const char* kind, int i) { return QString("%1.%2").arg(kind).arg(i); };
    const int known = AccessManager::kFailedLoginsPerSecond - AccessManager::kFreshLoginReserve;
    for (int i = 0; i < known; ++i)
        ASSERT_EQ(t.loginFrom(address("known", i), "guess").first, "Logged in as guest") << i;
    EXPECT_EQ(t.loginFrom(address("known", 0), "guess"), std::make_pair(kTooMany, false));
    EXPECT_EQ(t.loginFrom(address("known", 1), "ad"), std::make_pair(kTooMany, false));
    EXPECT_EQ(t.access.role("s-" + address("known", 1)), AccessManager::Guest);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t.loginFrom(address("admin", i), "ad"),
                  std::make_pair(QString("Logged in as admin"), true));
    }
    for (int i = 0; i < AccessManager::kFreshLoginReserve; ++i)
        ASSERT_EQ(t.loginFrom(address("fresh", i), "guess").first, "Logged in as guest") << i;
    EXPECT_EQ(t.loginFrom(address("fresh", 99), "guess"), std::make_pair(kTooMany, false));
    EXPECT_EQ(t.loginFrom(address("admin", 99), "ad"), std::make_pair(kTooMany, false));
    // While the budget is spent, a login's turn is in the next second.
    t.now += std::chrono::milliseconds(300);
    EXPECT_EQ(waitOf(t.access.scheduleLogin("later")), std::chrono::milliseconds(700));
    {
        QByteArray out;
        HttpVariables vars{{"sid", "s-admin.0"}, {QLatin1String(kPeerVariable), "admin.0"}};
        t.access.setData(R"({"role":"guest"})", vars, out);
        EXPECT_EQ(QJsonDocument::fromJson(out).object().value("message").toString(),
                  "Logged in as guest");
        EXPECT_EQ(t.access.role("s-admin.0"), AccessManager::Guest);
    }
    t.now += std::chrono::milliseconds(701);
    EXPECT_EQ(t.loginFrom(address("known", 0), "guess").first, "Logged in as guest");
    EXPECT_EQ(t.loginFrom(address("known", 1), "ad"),
              std::make_pair(QString("Logged in as admin"), true));
}

TEST(AccessManager, NoPasswordsMakeEveryoneAdmin) {
    AccessManager access;
    EXPECT_EQ(login(access, "s", R"({"role":"operator","password":"x"})"),
              std::make_pair(QString("Logged in as admin"), true));
    EXPECT_EQ(access.role("s"), AccessManager::Admin);
    EXPECT_EQ(access.role(""), AccessManager::Admin);
}

TEST(DataHandler, JsonTruth) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true},   {"false", false}, {"\"YES\"", true}, {"\"yes\"", true},
        {"\"1\"", false}, {"0.5", true},    {"-1", false},     {"0", false},
        {"null", false},  {"[1]", false},   {"{}", false},
    };
    for (const auto& [json, truth] : cases) {
        const QJsonValue value =
            QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
        EXPECT_EQ(jsonValueToBool(value), truth) << json;
    }
}

TEST(DataHandler, TableHasEveryResourceInOrderWithItsGate) {
    // The resources a client may name, in the order they are tried: the gates are what keeps a
    // guest from the configuration and the drive, and the deferred rows are those that run site
    // scripts. A mistyped or moved path in the table shows here.
    using G = RouteGate;
    struct Row {
        const char* path;
        G gate;
        bool deferred;
    };
    const Row reads[] = {
        {"/data/config", G::Admin, false},
        {"/data/program", G::None, false},
        {"/data/globalvars", G::None, false},
        {"/data/tavistoout", G::None, false},
        {"/data/ethinfo", G::None, true},
        {"/data/wlaninfo", G::None, true},
        {"/data/ethconfig", G::None, false},
        {"/data/ethconfigresult", G::None, false},
        {"/data/wlanconfig", G::Operator, false},
        {"/data/wlanconfigresult", G::None, false},
        {"/data/wlanhwfound", G::None, false},
        {"/data/kalmenocharger", G::None, false},
        {"/data/powermanagement", G::None, false},
        {"/data/charger0", G::None, false},
        {"/data/charger1", G::None, false},
        {"/data/controllerinfo", G::None, false},
        {"/data/services", G::None, true},
        {"/data/servicestatus/", G::None, true},
        {"/data/analoginputarray", G::None, false},
        {"/data/digitalinputarray", G::None, false},
        {"/data/distancesensorarray", G::None, false},
        {"/data/scan0", G::None, false},
        {"/data/bumper", G::None, false},
        {"/data/odometry", G::None, false},
        {"/data/userrole", G::None, false},
    };
    const Row writes[] = {
        {"/data/login", G::None, false},
        {"/data/config", G::Admin, false},
        {"/data/restartdaemons", G::Admin, true},
        {"/data/renameprogram", G::Operator, false},
        {"/data/startStopProgram", G::Operator, false},
        {"/data/remove", G::Operator, false},
        {"/data/ethconfig", G::Admin, false},
        {"/data/wlanconfig", G::Admin, false},
        {"/data/omnidrive", G::Operator, false},
        {"/data/digitaloutputarray", G::Operator, false},
        {"/data/relayarray", G::Operator, false},
        {"/data/startService", G::Operator, true},
        {"/data/stopService", G::Operator, true},
        {"/data/activateService", G::Admin, true},
        {"/data/deactivateService", G::Admin, true},
        {"/data/uploadProgram", G::Operator, false},
    };
    DataHandler handler; // refuses a table it cannot serve
    const RouteTable& table = handler.routes();
    ASSERT_EQ(table.reads.size(), int(std::size(reads)));
    for (int i = 0; i < table.reads.size(); ++i) {
        const ReadRow& row = table.reads[i];
        EXPECT_EQ(row.path.toStdString(), reads[i].path) << i;
        EXPECT_EQ(int(row.gate), int(reads[i].gate)) << reads[i].path;
        EXPECT_EQ(row.deferred(), reads[i].deferred) << reads[i].path;
        const RouteMatch match = row.path.endsWith('/') ? RouteMatch::Prefix : RouteMatch::Equals;
        EXPECT_EQ(row.match, match) << reads[i].path;
    }
    ASSERT_EQ(table.writes.size(), int(std::size(writes)));
    for (int i = 0; i < table.writes.size(); ++i) {
        const WriteRow& row = table.writes[i];
        EXPECT_EQ(row.path.toStdString(), writes[i].path) << i;
        EXPECT_EQ(int(row.gate), int(writes[i].gate)) << writes[i].path;
        EXPECT_EQ(row.deferred(), writes[i].deferred) << writes[i].path;
    }
}

// Where each request is answered: robot caches and files on the I/O thread, what may wait on a
// site script on the slow lane, writes and the administration's files on the workers; a request
// no row answers for its role at once, on the I/O thread.
TEST(Http, EachRequestGetsItsLane) {
    handler web(web::uri("http://127.0.0.1:0/base"));
    const struct {
        const char* method;
        const char* target;
        HttpLane lane;
    } cases[] = {
        {"GET", "/base/data/odometry", HttpLane::Io},       // a quick reader
        {"GET", "/base/data/userrole?sid=x", HttpLane::Io}, // a quick reader, a query
        {"GET", "/base/data/services", HttpLane::Slow},     // a deferred row
        {"GET", "/base/data/servicestatus/drivecore", HttpLane::Slow},
        {"GET", "/base/data/program", HttpLane::Worker},       // reads a folder
        {"GET", "/base/data/config", HttpLane::Worker},        // gated, reads files
        {"GET", "/base/data/nothing", HttpLane::Io},           // unlisted: logged, empty
        {"PUT", "/base/data/omnidrive", HttpLane::Worker},     // a write
        {"POST", "/base/data/restartdaemons", HttpLane::Slow}, // a write that runs scripts
        {"PUT", "/base/data/startService", HttpLane::Slow},
        {"GET", "/base/download/program/a.py", HttpLane::Io}, // a download
        {"GET", "/base/cam0", HttpLane::Io},
        {"GET", "/base/index.html", HttpLane::Io},           // a static file
        {"GET", "/elsewhere/data/services", HttpLane::Io},   // not under the listener: 404
        {"DELETE", "/base/data/odometry", HttpLane::Worker}, // echoes to standard output
        {"HEAD", "/base/data/services", HttpLane::Io},       // 405
        {"GET", "/base/%zz", HttpLane::Io},                  // unparsable: answered at once
    };
    AccessManager::init(); // no passwords: every request is the administrator's
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        EXPECT_EQ(int(web.route(request).lane), int(c.lane)) << c.method << " " << c.target;
    }
    // A guest's request that only a gated row answers is refused at once.
    Passwords p("ad", "op");
    AccessManager::init();
    for (const auto& [method, target] :
         {std::pair{"PUT", "/base/data/omnidrive"}, std::pair{"POST", "/base/data/restartdaemons"},
          std::pair{"GET", "/base/data/config"}}) {
        HttpRequest request;
        request.method = method;
        request.target = target;
        const HttpRoute route = web.route(request);
        EXPECT_EQ(int(route.lane), int(HttpLane::Io)) << method << " " << target;
        EXPECT_EQ(route.rank, 0) << method << " " << target;
    }
    // The standing is the role a session proved by a password; the default role stands as a
    // guest's (with no passwords every stranger is admin).
    ASSERT_EQ(AccessManager::singleton()->login("a", AccessManager::Admin, "ad"),
              AccessManager::Admin);
    HttpRequest signedIn;
    signedIn.method = "PUT";
    signedIn.target = "/base/data/omnidrive?sid=a";
    EXPECT_EQ(web.route(signedIn).rank, 2);
    EXPECT_EQ(int(web.route(signedIn).lane), int(HttpLane::Worker));
    configSetValue("Login/administrator", "");
    AccessManager::init();
    EXPECT_EQ(web.route(signedIn).rank, 0);
    EXPECT_EQ(int(web.route(signedIn).lane), int(HttpLane::Worker));
    AccessManager::done();
}

TEST(DataHandler, RowsWithoutProcessObjectsAnswerEmptyOrRefuse) {
    DataHandler handler;
    QByteArray out;
    // Without the runners of start-up the administration rows answer empty or refuse; without
    // the robot objects a robot resource answers nothing rather than failing; the deferred rows
    // answer (a refusal) without a script gate.
    EXPECT_EQ(handler.data("/data/tavistoout", {}), "[\n]\n");
    EXPECT_FALSE(handler.setData("/data/ethconfig", {}, "[]", out));
    EXPECT_TRUE(handler.data("/data/odometry", {}).isEmpty());
    EXPECT_FALSE(handler.setData("/data/omnidrive", {}, "[0,0,0]", out));
    EXPECT_TRUE(handler.data("/data/services", {}).isEmpty());
    EXPECT_FALSE(handler.setData("/data/startService", {}, "{}", out));
}

TEST(DataHandler, ServesTheTableItIsMadeWith) {
    // A row's function can be another without changing the dispatcher; the first row whose
    // path matches and whose gate holds decides, and a refused gate falls through to the rows
    // below.
    const auto text = [](QByteArray answer) {
        return RouteReader(
            [answer](const QString&, const HttpVariables&, RequestRole) { return answer; });
    };
    RouteTable table = dataRoutes();
    for (ReadRow& row : table.reads) {
        if (row.path == "/data/program")
            row = ReadRow(RouteMatch::Equals, row.path, row.gate, text("[]"));
    }
    table.reads.append(ReadRow(RouteMatch::Prefix, "/data/x/", RouteGate::None, text("x")));
    table.reads.prepend(ReadRow(RouteMatch::Equals, "/data/x/a", RouteGate::Admin, text("a")));
    configSetValue("Login/administrator", "secret");
    AccessManager::init();
    const DataHandler handler(std::move(table));
    EXPECT_EQ(handler.data("/data/program", {}), "[]");
    EXPECT_EQ(handler.data("/data/x/a", {}), "x"); // not admin: the prefix row below
    EXPECT_EQ(handler.data("/data/x/b", {}), "x");
    EXPECT_TRUE(handler.data("/data/x", {}).isEmpty());
    AccessManager::done();
    configSetValue("Login/administrator", "");
}

TEST(DataHandler, RefusesATableItCannotServe) {
    const RouteReader read = [](const QString&, const HttpVariables&, RequestRole) {
        return QByteArray();
    };
    const LaterReader later = [](const QString&, const HttpVariables&, RequestRole, ReadReply) {};
    const RouteWriter write = [](const QByteArray&, const HttpVariables&, QByteArray&) {
        return true;
    };
    const auto reads = [](std::initializer_list<ReadRow> rows) {
        return RouteTable{QVector<ReadRow>(rows), {}};
    };
    ReadRow both(RouteMatch::Equals, "/data/a", RouteGate::None, read);
    both.readLater = later;
    struct Case {
        const char* what;
        RouteTable table;
    };
    const Case cases[] = {
        {"outside /data/", reads({{RouteMatch::Equals, "/date/a", RouteGate::None, read}})},
        {"no function", reads({{RouteMatch::Equals, "/data/a", RouteGate::None, RouteReader()}})},
        {"both kinds", reads({both})},
        {"read twice", reads({{RouteMatch::Equals, "/data/a", RouteGate::Admin, read},
                              {RouteMatch::Equals, "/data/a", RouteGate::None, later}})},
        {"under an ungated prefix",
         reads({{RouteMatch::Prefix, "/data/", RouteGate::None, read},
                {RouteMatch::Equals, "/data/a", RouteGate::None, read}})},
        {"write twice",
         RouteTable{{},
                    {{"/data/a", RouteGate::None, write}, {"/data/a", RouteGate::Admin, write}}}},
        {"write without function", RouteTable{{}, {{"/data/a", RouteGate::None, RouteWriter()}}}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(routeTableProblem(c.table).isEmpty()) << c.what;
        EXPECT_THROW(DataHandler{c.table}, std::invalid_argument) << c.what;
    }
    // Under a gated prefix, or beside an exact path, a row is still reached.
    EXPECT_EQ(routeTableProblem(reads({{RouteMatch::Prefix, "/data/", RouteGate::Admin, read},
                                       {RouteMatch::Equals, "/data/a", RouteGate::None, read},
                                       {RouteMatch::Prefix, "/data/a", RouteGate::None, read}})),
              QString());
    EXPECT_EQ(routeTableProblem(dataRoutes()), QString());
}

TEST(Drive, LimitsFromTheConfiguration) {
    auto lookup = [](QMap<QString, QString> values) {
        return [values](const QString& key, const QString& def) { return values.value(key, def); };
    };
    QStringList problems;
    DriveLimits limits = readDriveLimits(lookup({}), &problems);
    EXPECT_EQ(limits.vxmax, 2.f);
    EXPECT_EQ(limits.vymax, 2.f);
    EXPECT_EQ(limits.omegamax, 3.f);
    EXPECT_TRUE(problems.isEmpty());
    // Not a number, not finite, negative: 0, and said so.
    limits = readDriveLimits(lookup({{"Omnidrive/vxmax", "fast"},
                                     {"Omnidrive/vymax", "inf"},
                                     {"Omnidrive/omegamax", "-1"}}),
                             &problems);
    EXPECT_EQ(limits.vxmax, 0.f);
    EXPECT_EQ(limits.vymax, 0.f);
    EXPECT_EQ(limits.omegamax, 0.f);
    EXPECT_EQ(problems.size(), 3);
}

TEST(Drive, CommandsAgainstTheLimits) {
    const DriveLimits limits{2, 2, 3};
    struct Case {
        const char* body;
        bool parses;
        const char* problem; // the start of the message; empty: accepted
    };
    const Case cases[] = {
        {"[0.5]", true, ""},
        {"[]", true, ""},
        {"{\"vx\": 1}", true, ""},
        {"[2, 0, 0]", true, ""},
        {"[\"1\", 0, 0]", true, ""},
        {"[2.01, 0, 0]", true,
         "Error: MyOmniDrive::setData - vx out of bounds : vx = 2.01 | limit = 2"},
        {"[0, -2.5, 0]", true,
         "Error: MyOmniDrive::setData - vy out of bounds : vy = -2.5 | limit = 2"},
        {"[0, 0, -3.5]", true,
         "Error: MyOmniDrive::setData - omega out of bounds : omega = -3.5 | limit = 3"},
        {"[1e300, 0, 0]", true, "Error: MyOmniDrive::setData - vx out of bounds"},
        {"[0, 0", false, ""},
    };
    for (const Case& c : cases) {
        DriveCommand command;
        QString error;
        ASSERT_EQ(parseDriveCommand(c.body, &command, &error), c.parses) << c.body;
        if (!c.parses) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        const QString problem = driveCommandProblem(command, limits);
        EXPECT_EQ(problem.isEmpty(), QString(c.problem).isEmpty()) << c.body;
        if (*c.problem) {
            EXPECT_TRUE(problem.startsWith(c.problem)) << c.body << ": " << problem.toStdString();
        }
    }
    // A value that is not a number never passes, and a limit of 0 allows only 0.
    EXPECT_FALSE(driveCommandProblem({std::nanf(""), 0, 0}, limits).isEmpty());
    EXPECT_TRUE(driveCommandProblem({0, 0, 0}, {0, 0, 0}).isEmpty());
    EXPECT_FALSE(driveCommandProblem({0.001f, 0, 0}, {0, 0, 0}).isEmpty());
}

TEST(Outputs, SwitchArrays) {
    std::vector<int> values;
    QString message;
    ASSERT_TRUE(parseSwitchArray(R"([1, 0, true, false, "yes", "no", 2, 0])", 8, "O", "count",
                                 &values, &message));
    EXPECT_EQ(values, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_FALSE(parseSwitchArray("[1,0,1,0,1,0,1]", 8, "O", "Expected 8", &values, &message));
    EXPECT_EQ(message, "Error: O::setData - Expected 8");
    EXPECT_FALSE(parseSwitchArray("[1,", 2, "R", "two", &values, &message));
    EXPECT_TRUE(message.startsWith("Error: R::setData - Invalid JSON: ")) << message.toStdString();
}

TEST(Files, RequestPathsStayInsideTheirFolder) {
    testkit::TempDir top;
    const std::string www = top.file("www");
    testkit::writeFile(top.file("secret"), "secret");
    ASSERT_EQ(::mkdir(www.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((www + "/sub").c_str(), 0755), 0);
    testkit::writeFile(www + "/index.html", "x");
    testkit::writeFile(www + "/sub/a.js", "x");
    ASSERT_EQ(::symlink(top.file("secret").c_str(), (www + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((www + "/index.html").c_str(), (www + "/in").c_str()), 0);
    const QString folder = QString::fromStdString(www);
    const QString real = QFileInfo(folder).canonicalFilePath();

    EXPECT_EQ(fileUnder(folder, "/index.html"), real + "/index.html");
    EXPECT_EQ(fileUnder(folder, "/sub/a.js"), real + "/sub/a.js");
    EXPECT_EQ(fileUnder(folder, "/in"), real + "/index.html");
    for (const char* path : {"/../secret", "/sub/../../secret", "/sub/../index.html", "/out",
                             "/%2e%2e%2fsecret", "/sub", "/", "/nosuch"})
        EXPECT_TRUE(fileUnder(folder, path).isEmpty()) << path;
    EXPECT_TRUE(fileUnder("", "/index.html").isEmpty());

    EXPECT_EQ(namedFileIn(folder, "index.html"), real + "/index.html");
    for (const char* name : {"", ".", "..", "../secret", "sub/a.js", "sub", "out", "/etc/passwd"})
        EXPECT_TRUE(namedFileIn(folder, name).isEmpty()) << name;
}

TEST(Http, QueryVariablesAndMasking) {
    const QMap<QString, QString> vars = queryVariables("sid=a%20b&x=1&x=2&flag&e=");
    EXPECT_EQ(vars.value("sid"), "a%20b");
    EXPECT_EQ(vars.value("x"), "2");
    EXPECT_EQ(vars.value("e"), "");
    EXPECT_EQ(maskSessionIds("GET /data/odometry?sid=secret&x=1 HTTP/1.1"),
              "GET /data/odometry?sid=***&x=1 HTTP/1.1");
    EXPECT_EQ(maskSessionIds("/p?a=1&sid=s3"), "/p?a=1&sid=***");
    EXPECT_EQ(maskSessionIds("/p?xsid=1"), "/p?xsid=1");
    EXPECT_EQ(suffixOf("/lib.old/app"), "old/app");
    EXPECT_STREQ(contentTypeForSuffix(suffixOf("/a/b.JS")), "text/html; charset=utf-8");
    EXPECT_STREQ(contentTypeForSuffix("jpg"), "image/jpeg");
}

} // namespace
