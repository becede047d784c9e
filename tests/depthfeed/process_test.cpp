// depthfeed as a program: the real bus server, the simulated camera on its socket in the
// sandbox's /tmp/cameras, and subscribers in this process.

#include "frozenfs.h"
#include "qtkit.h"
#include "testkit.h"
#include "zel/valdrimo/rpc/Client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>

#include <algorithm>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using testkit::in;

namespace {

using testkit::spinUntil;

// Counts non-overlapping matches of regex in text by walking a std::sregex_iterator to its end.
// This gives exact counts, for example two " open " lines when two grab threads ran.
int count(const std::string& text, const std::string& regex) {
    const std::regex re(regex);
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// One image as the image*_changed signals deliver it. For JPEG payloads, width, height and step
// arrive as 0 and format as "jpg", which is what expectJpeg checks.
struct Image {
    QByteArray data;
    unsigned int width, height, step;
    QString format;
};

// A client of the bus that subscribes to one image topic and keeps what arrives.
class Viewer {
public:
    // Both signals are connected before the topics are enabled and the connection is made, so no
    // image is dropped. The lambdas run on the event loop that the fixture's waits turn.
    explicit Viewer(const std::string& address) {
        m_client.setAddress(QString::fromStdString(address));
        using C = zel::valdrimo::rpc::Client;
        QObject::connect(&m_client, &C::image0_changed, &m_client,
                         [this](const QByteArray& data, unsigned int width, unsigned int height,
                                unsigned int step, const QString& format) {
                             keep(0, {data, width, height, step, format});
                         });
        QObject::connect(&m_client, &C::image2_changed, &m_client,
                         [this](const QByteArray& data, unsigned int width, unsigned int height,
                                unsigned int step, const QString& format) {
                             keep(2, {data, width, height, step, format});
                         });
        // Enabling image0 and image2 is what makes this client a subscriber of depthfeed's topics.
        m_client.set_zel_valdrimo_rpc_image0_enabled(true);
        m_client.set_zel_valdrimo_rpc_image2_enabled(true);
        m_client.connectToServer(2000);
    }
    // Turns the event loop until n images have arrived in total, counting both channels together.
    bool waitForImages(size_t n) {
        return spinUntil([&] { return images.size() >= n; });
    }
    // Disconnecting drops this client's subscriptions, so depthfeed's subscriber set loses it.
    void leave() { m_client.disconnectFromServer(); }

    std::vector<Image> images;
    // Indexed by channel number. Only channels 0 and 2 are ever incremented here, since only those
    // topics are connected.
    int perChannel[4] = {0, 0, 0, 0};

private:
    void keep(int channel, const Image& image) {
        ++perChannel[channel];
        images.push_back(image);
    }
    zel::valdrimo::rpc::Client m_client;
};

class Depthfeed : public ::testing::Test {
protected:
    // The application exists before SetUp starts the bus, so every client and wait in the test has
    // its event loop.
    Depthfeed() { testkit::application("depthtest"); }

    void SetUp() override {
        // At -vv the bus server logs which client enables which topic, and startFeed waits on that
        // line.
        bus = std::make_unique<testkit::BusServer>(BUSSERVER_PATH, 0, in(30),
                                                   testkit::BusServerOptions{{"-vv"}, {}, {}});
        ASSERT_TRUE(bus->listening()) << bus->process().output();
    }

    void startCamera() {
        // The simulated camera listens on cam0 under the sandbox's tmp and logs to stdout. The
        // waits and checks on " open " and " close " read that stdout.
        camera = std::make_unique<testkit::Process>(
            SIMCAMERA_PATH,
            std::vector<std::string>{"-path=" + sandbox.tmp() + "/cameras/cam0", "-log=-"});
        ASSERT_TRUE(camera->waitForStdout("device .*cam0", in(20))) << camera->output();
    }

    // Starts depthfeed and waits until it watches the subscribers of its image topic.
    void startFeed(std::vector<std::string> args = {}, int channel = 0) {
        // The bus address is always put first, so callers pass only their extra arguments.
        args.insert(args.begin(), "-valdrimo=" + bus->address());
        feed = std::make_unique<testkit::Process>(sandbox, DEPTHFEED_PATH, args);
        // Once depthfeed enables image<channel>_info it watches the subscriber set, so a Viewer
        // made after this call is seen joining.
        ASSERT_TRUE(bus->process().waitForOutput(
            "\"depthfeed\".*enables \"image" + std::to_string(channel) + "_info\"", in(30)))
            << bus->process().output() << feed->output();
    }

    std::string logPath() const { return sandbox.log() + "/depthfeed"; }
    std::string log() const { return testkit::readFile(logPath()); }
    // The waits turn the event loop: the subscribers in this process live on it.
    bool waitForLog(const std::string& regex) {
        const std::regex re(regex);
        return spinUntil([&] { return std::regex_search(log(), re); });
    }
    std::optional<int> waitForExit() {
        std::optional<int> code;
        // Each check asks for the exit with a deadline of now, so it returns at once and spinUntil
        // can turn the event loop between checks. The result stays empty if the process never
        // exited in time.
        spinUntil([&] { return (code = feed->waitForExit(testkit::Clock::now())).has_value(); });
        return code;
    }
    bool commandCamera(const std::string& line) {
        const std::string word = line.substr(0, line.find(' '));
        // The camera acknowledges a command with "ok" and the command's first word. For example,
        // "badsize 3" is confirmed by "ok badsize".
        return camera->writeInput(line + "\n") && camera->waitForStdout("ok " + word, in(10));
    }

    // The program ends on the signal with exit code 0 and the signal's line in its log.
    void expectEndsOn(int sig, const char* line) {
        feed->signal(sig);
        const auto code = waitForExit();
        ASSERT_TRUE(code.has_value()) << log();
        EXPECT_EQ(*code, 0) << feed->output();
        EXPECT_NE(log().find(line), std::string::npos) << log();
    }

    // A JPEG starts with ff d8 and ends with ff d9. Width, height and step come as zero, so the
    // real size is checked by decoding.
    static void expectJpeg(const Image& image, int width, int height) {
        ASSERT_GT(image.data.size(), 4);
        EXPECT_EQ(static_cast<unsigned char>(image.data[0]), 0xff);
        EXPECT_EQ(static_cast<unsigned char>(image.data[1]), 0xd8);
        EXPECT_EQ(static_cast<unsigned char>(image.data[image.data.size() - 2]), 0xff);
        EXPECT_EQ(static_cast<unsigned char>(image.data[image.data.size() - 1]), 0xd9);
        EXPECT_EQ(image.width, 0u);
        EXPECT_EQ(image.height, 0u);
        EXPECT_EQ(image.step, 0u);
        EXPECT_EQ(image.format, QStringLiteral("jpg"));
        const QImage decoded = QImage::fromData(image.data, "JPG");
        EXPECT_EQ(decoded.width(), width);
        EXPECT_EQ(decoded.height(), height);
    }

    testkit::Sandbox sandbox;
    std::unique_ptr<testkit::BusServer> bus;
    std::unique_ptr<testkit::Process> camera;
    std::unique_ptr<testkit::Process> feed;
};

TEST_F(Depthfeed, WithoutSubscriberTheCameraIsNeverOpenedAndASignalEndsAtOnce) {
    startCamera();
    startFeed();
    expectEndsOn(SIGTERM, "SIGTERM received");
    // "Channel: 0" shows that start-up ran. No "Started" line and no camera " open " show that
    // without a subscriber the camera is never touched.
    EXPECT_NE(log().find("Channel: 0"), std::string::npos) << log();
    EXPECT_EQ(log().find("Started"), std::string::npos) << log();
    EXPECT_EQ(camera->output().find(" open "), std::string::npos) << camera->output();
}

TEST_F(Depthfeed, ASubscriberGetsJpegImagesAndGrabbingStopsWhenItLeaves) {
    startCamera();
    startFeed();
    Viewer viewer(bus->address());
    ASSERT_TRUE(viewer.waitForImages(3)) << log() << camera->output();
    for (const Image& image : viewer.images)
        expectJpeg(image, 960, 540);
    // The default request is 960x540 at 30 fps in format 1, the same size the JPEGs decode to.
    EXPECT_TRUE(camera->waitForStdout(" open 960x540 format 1 fps 30", in(1)));
    EXPECT_TRUE(waitForLog("Started Thread #0"));

    // The only subscriber leaving must stop the grab thread and close the camera. The program must
    // still end cleanly on SIGINT afterwards.
    viewer.leave();
    ASSERT_TRUE(waitForLog("Stopped Thread #0")) << log();
    ASSERT_TRUE(camera->waitForStdout(" close", in(10))) << camera->output();
    expectEndsOn(SIGINT, "SIGINT received");
}

// Its log and its output (qDebug lines among them, at -v) on a filesystem that stops taking
// writes: images still go out to a subscriber, and SIGTERM still ends the program.
TEST_F(Depthfeed, PublishesAndEndsWhileItsLogAndOutputAreOnAFrozenDisk) {
    // A non-empty reason from unavailable() skips the test where a freezable filesystem cannot be
    // set up.
    const std::string why = testkit::FrozenFilesystem::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    testkit::FrozenFilesystem filesystem;
    ASSERT_EQ(filesystem.mountPrivatelyAt(sandbox.root(), sandbox.log()), "");
    testkit::ThawFirst thawFirst{filesystem};
    startCamera();
    // -v adds qDebug lines, so both the log and the redirected output write to the disk that gets
    // frozen.
    feed = std::make_unique<testkit::Process>(
        sandbox, DEPTHFEED_PATH, std::vector<std::string>{"-v", "-valdrimo=" + bus->address()},
        testkit::FrozenFilesystem::outputTo(sandbox.log() + "/depthfeed.out"));
    ASSERT_TRUE(bus->process().waitForOutput("\"depthfeed\".*enables \"image0_info\"", in(30)))
        << bus->process().output();
    // Freezing comes only after depthfeed has announced itself on the bus, so its start-up writes
    // are done. From here on, writes under the log directory stall.
    ASSERT_TRUE(filesystem.freeze());

    Viewer viewer(bus->address());
    ASSERT_TRUE(viewer.waitForImages(3)) << camera->output();
    EXPECT_EQ(filesystem.endsOnSigtermWhileFrozen(*feed, in(10)), "");
}

TEST_F(Depthfeed, ANewSubscriberSetRestartsOnlyAfterTheOldThreadReleasedTheCamera) {
    startCamera();
    startFeed();
    // The second Viewer changes the subscriber set, which restarts grabbing under thread #1.
    // Thread #0 must log its stop first, the camera must never refuse, and it must see exactly two
    // opens.
    Viewer first(bus->address());
    ASSERT_TRUE(first.waitForImages(1)) << log();
    Viewer second(bus->address());
    ASSERT_TRUE(waitForLog("Started Thread #1")) << log();
    // Images already held are counted out, so the wait asks for two more that arrive after thread
    // #1 started.
    const size_t had = second.images.size();
    ASSERT_TRUE(second.waitForImages(had + 2)) << log();

    const std::string text = log();
    EXPECT_LT(text.find("Stopped Thread #0"), text.find("Started Thread #1")) << text;
    EXPECT_EQ(camera->output().find("refused"), std::string::npos) << camera->output();
    EXPECT_EQ(count(camera->output(), " open "), 2) << camera->output();

    // A signal while grabbing ends the program once the grab thread has stopped.
    feed->signal(SIGTERM);
    const auto code = waitForExit();
    ASSERT_TRUE(code.has_value()) << log();
    EXPECT_EQ(*code, 0);
    const std::string end = log();
    // The signal line must come before the thread's stop line, which shows that the program waits
    // for the grab thread before it exits.
    EXPECT_LT(end.find("SIGTERM received"), end.find("Stopped Thread #1")) << end;
}

TEST_F(Depthfeed, ChannelTwoWithItsResolutionPublishesOnImage2Only) {
    // The resolution parameter in depthfeed.conf sets both the size asked of the camera and the
    // JPEG's size.
    sandbox.writeFile(sandbox.etc() + "/depthfeed.conf", "resolution=640x480\n");
    startCamera();
    // On channel 2 depthfeed enables image2_info, so startFeed waits for that topic, and nothing
    // may arrive on image0.
    startFeed({"-channel=2"}, 2);
    Viewer viewer(bus->address());
    ASSERT_TRUE(viewer.waitForImages(2)) << log();
    expectJpeg(viewer.images.front(), 640, 480);
    EXPECT_EQ(viewer.perChannel[0], 0);
    EXPECT_TRUE(camera->waitForStdout(" open 640x480 ", in(1)));
    EXPECT_NE(log().find("Channel: 2"), std::string::npos) << log();
}

TEST_F(Depthfeed, FramesOfTheWrongSizeStrideOrFormatAreSkippedWithOneLogLineEach) {
    startCamera();
    startFeed();
    Viewer viewer(bus->address());
    ASSERT_TRUE(viewer.waitForImages(1)) << log();
    // Each command makes the camera send frames with that fault. The feed must skip them and keep
    // publishing good frames.
    ASSERT_TRUE(commandCamera("badsize 3"));
    ASSERT_TRUE(commandCamera("badstride 3"));
    // Frames of another format come at the asked size, their bytes all zero: shown as RGB they
    // would be black pictures.
    ASSERT_TRUE(commandCamera("badformat 3"));
    // Wrong size and wrong stride are both reported as "does not match". The counts at the end
    // require one such line in all and one "is not RGB8" line, however many frames were skipped.
    ASSERT_TRUE(waitForLog("does not match 960x540")) << log();
    ASSERT_TRUE(waitForLog("Frame [0-9]+x540 is not RGB8; such frames are skipped")) << log();
    const size_t had = viewer.images.size();
    ASSERT_TRUE(viewer.waitForImages(had + 3)) << log();
    for (const Image& image : viewer.images) {
        expectJpeg(image, 960, 540);
        const QImage decoded = QImage::fromData(image.data, "JPG");
        int brightest = 0;
        // Sixteen samples along a diagonal from (0,0) to (750,450) must include one with a gray
        // value above 16, which rules out a published all-zero frame.
        for (int i = 0; i < 16; ++i)
            brightest = std::max(brightest, qGray(decoded.pixel(i * 50, i * 30)));
        EXPECT_GT(brightest, 16) << "a black picture was published";
    }
    EXPECT_EQ(count(log(), "does not match"), 1) << log();
    EXPECT_EQ(count(log(), "is not RGB8"), 1) << log();
}

TEST(DepthfeedCommandLine, UsageOnStdoutWithItsExitCode) {
    const std::pair<const char*, int> cases[] = {
        {"-channel=4", 1}, {"-channel", 1}, {"-server=127.0.0.1:1", 0}, {"-x", 0}};
    for (const auto& [arg, exitCode] : cases) {
        testkit::Sandbox sandbox;
        testkit::Process feed(sandbox, DEPTHFEED_PATH, {arg});
        const auto code = feed.waitForExit(in(30));
        ASSERT_TRUE(code.has_value()) << arg;
        EXPECT_EQ(*code, exitCode) << arg;
        // rfind from position 0 checks that stdout begins with the usage header.
        EXPECT_EQ(feed.stdoutText().rfind("depthfeed version 20190527\ndepthfeed [OPTIONS]\n", 0),
                  0u)
            << feed.stdoutText();
        EXPECT_NE(feed.stdoutText().find("-channel=x : stream to channel x (default is 0)\n"),
                  std::string::npos);
        EXPECT_FALSE(testkit::fileExists(sandbox.log() + "/depthfeed")) << arg;
    }
}

// A camera error ends the program with exit code 0 after the library's error text. The quit
// that the error asks for reaches the main thread only after the grab thread has finished: it
// must still end the program.
struct CameraFault {
    // Becomes the instance's test name through the lambda at the end of the instantiation.
    const char* name;
    const char* before; // camera word before the subscriber comes ("" for none)
    const char* after;  // camera word after the first image
    bool camera;        // whether a camera is there at all
    // Text that must appear in depthfeed's log for this fault.
    const char* line;
    // In place of the camera, a socket that takes no connection (a hung camera whose queue of
    // connections is full): connecting must give up rather than wait for ever.
    bool deaf = false;
};

// A listening Unix socket at path that never accepts, its one-place queue filled.
struct DeafSocket {
    explicit DeafSocket(const std::string& path) {
        ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // Copying at most size minus one bytes leaves the zeroed address's last byte as the
        // terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 0), 0);
        queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~DeafSocket() {
        ::close(queued);
        ::close(listener);
    }
    int listener = -1;
    int queued = -1;
};

// Each fault gets a fresh sandbox and bus server from the Depthfeed fixture.
class DepthfeedFault : public Depthfeed, public ::testing::WithParamInterface<CameraFault> {};

TEST_P(DepthfeedFault, IsLoggedAndEndsWithExitCodeZero) {
    const CameraFault& fault = GetParam();
    if (fault.camera)
        startCamera();
    std::optional<DeafSocket> deaf;
    // The deaf socket takes cam0's path, so depthfeed finds something listening there that never
    // answers.
    if (fault.deaf)
        deaf.emplace(sandbox.tmp() + "/cameras/cam0");
    // A non-empty before word reaches the camera before depthfeed starts, so the fault is already
    // present at the first open.
    if (*fault.before) {
        ASSERT_TRUE(commandCamera(fault.before));
    }
    startFeed();
    Viewer viewer(bus->address());
    // The after word is sent only once an image has arrived, so this fault hits a running grab.
    if (*fault.after) {
        ASSERT_TRUE(viewer.waitForImages(1)) << log();
        ASSERT_TRUE(commandCamera(fault.after));
    }
    const auto code = waitForExit();
    ASSERT_TRUE(code.has_value()) << log();
    EXPECT_EQ(*code, 0) << feed->output();
    const std::string text = log();
    EXPECT_NE(text.find(fault.line), std::string::npos) << text;
    // Even a fault at start-up must leave the stop of thread #0 in the log.
    EXPECT_NE(text.find("Stopped Thread #0"), std::string::npos) << text;
}

// In the hostile case, the camera's text carries an escape sequence, a carriage return and a
// newline followed by a made-up log prefix. The log must hold all of it as escaped characters on
// the one record.
INSTANTIATE_TEST_SUITE_P(
    Camera, DepthfeedFault,
    ::testing::Values(
        CameraFault{"busy", "busy", "", true,
                    "RealSense error calling rs2_pipeline_start_with_config (pipe, config)  "
                    "Device or resource busy"},
        // Its text goes into the log escaped: one record, no terminal sequence, no forgery.
        CameraFault{"hostile", "busy bad\\e[2J\\r\\n12:00:00.000 | forged", "", true,
                    "RealSense error calling rs2_pipeline_start_with_config (pipe, config)  "
                    "bad\\x1b[2J\\r\\n12:00:00.000 | forged"},
        CameraFault{"stalled", "", "stall", true,
                    "RealSense error calling rs2_pipeline_wait_for_frames (pipe, "
                    "timeout_ms:1000)  Frame didn't arrive within 1000"},
        CameraFault{"unplugged", "", "unplug", true,
                    "RealSense error calling rs2_pipeline_wait_for_frames (pipe, "
                    "timeout_ms:1000)  Camera disconnected"},
        CameraFault{"missing", "", "", false,
                    "RealSense error calling rs2_pipeline_start_with_config (pipe, config)  "
                    "No device connected"},
        CameraFault{"deaf", "", "", false,
                    "RealSense error calling rs2_pipeline_start_with_config (pipe, config)  "
                    "Camera did not answer",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
