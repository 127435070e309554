// The companion server in this process over a scripted camera proxy, with clients on real
// loopback TCP: refusing and allowing, the camera-state tables both ways, GPS fixes, version
// numbers and the stored password form.
#include "app/mobile/MobileController.h"
#include "app/mobile/MobilePassword.h"
#include "app/mobile/MobileProtocol.h"
#include "camera_control/FakeCameraProxy.h"
#include "core/foundation/VersionNumber.h"
#include "platform/plist/UserDefaults.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using PropertyList::Dictionary;
using PropertyList::Value;

class CScriptedProxy : public lgtest::CBaseProxy {
public:
    std::vector<std::string> calls;
    uint32_t aperture = (8u << 16) | 1, shutter = (1u << 16) | 125;
    double iso = 100, ev = 0.7;
    int32_t focusMode = 0, lightMeter = 8;
    bool HasDevice() override { return true; }
    bool CanDoThisCaptureType(int, bool, bool) override { return true; }
    double GetIso() override { return iso; }
    uint32_t GetAperture() override { return aperture; }
    uint32_t GetShutter() override { return shutter; }
    double GetEvAdjust() override { return ev; }
    int32_t GetFocusMode() override { return focusMode; }
    int32_t GetLightmeterMode() override { return lightMeter; }
    int32_t GetExposureMode() override { return 1; }
    int32_t GetMirrorPosition() override { return 0; }
    void SetIso(double v) override { calls.push_back("iso " + std::to_string(int(v))); }
    void SetAperture(uint32_t v) override { calls.push_back("aperture " + std::to_string(v)); }
    void SetEvAdjust(double v) override { calls.push_back("ev " + std::to_string(v)); }
    void SetFocusMode(int32_t v) override { calls.push_back("focus " + std::to_string(v)); }
};

std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

int FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

class MobileControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CRunLoop::SetMain(&loop_);
        Defaults()->RemoveValue(MobileController::kPasswordKey);
        Defaults()->SetValue(MobileController::kMobilePortKey, Value::Integer(FreePort()));
        Defaults()->SetValue(MobileController::kCameraControlKey, Value::Boolean(true));
        Defaults()->SetValue(MobileController::kSuppressVersionWarningKey, Value::Boolean(true));
        controller_ = std::make_unique<MobileController>(loop_);
        controller_->setupCaptureFlow(nullptr, &proxy_, nullptr, nullptr);
        controller_->initClientIF();
        controller_->allowRemoteConnections(true);
    }
    void TearDown() override
    {
        for (int fd : peers_)
            ::close(fd);
        controller_.reset();
        CRunLoop::SetMain(nullptr);
    }
    int Connect()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(controller_->remotePort());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        peers_.push_back(fd);
        const size_t before = controller_->clients().size();
        loop_.RunUntil([&] { return controller_->clients().size() > before; }, 2000);
        return fd;
    }
    void Send(int fd, const Dictionary& command)
    {
        auto body = PropertyList::WriteBinary(Value::DictionaryValue(std::make_shared<Dictionary>(command)));
        const uint32_t n = uint32_t(body->size());
        std::vector<uint8_t> bytes = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        bytes.insert(bytes.end(), body->begin(), body->end());
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    // Every command the peer receives until the line is quiet for quietMs; `closed` set
    // when the server closed it.
    std::vector<Dictionary> Receive(int fd, uint32_t quietMs = 300, bool* closed = nullptr)
    {
        std::vector<uint8_t>& buffer = buffers_[fd];
        std::vector<Dictionary> out;
        const CRunLoop::Token tick = loop_.AddTimer(2, true, [] {});
        for (bool more = true; more;) {
            more = false;
            loop_.RunUntil([&] {
                uint8_t chunk[65536];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 && closed != nullptr)
                    *closed = true;
                if (n > 0) {
                    buffer.insert(buffer.end(), chunk, chunk + n);
                    more = true;
                }
                return n >= 0;
            }, quietMs);
            while (buffer.size() >= 4) {
                const uint32_t n = uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 | uint32_t(buffer[2]) << 16 |
                                   uint32_t(buffer[3]) << 24;
                if (buffer.size() < 4 + n)
                    break;
                auto parsed = PropertyList::Parse(std::span<const uint8_t>(buffer.data() + 4, n));
                out.push_back(*parsed->AsDictionary());
                buffer.erase(buffer.begin(), buffer.begin() + 4 + n);
            }
            if (closed != nullptr && *closed)
                break;
        }
        loop_.CancelTimer(tick);
        return out;
    }
    int LoggedIn(const std::string& version = "2.0.2")
    {
        const int fd = Connect();
        Dictionary login = Mobile::Command(13);
        login["Version"] = Value::String(version);
        Send(fd, login);
        Receive(fd);
        return fd;
    }

    CRunLoop loop_;
    CScriptedProxy proxy_;
    std::unique_ptr<MobileController> controller_;
    std::vector<int> peers_;
    std::map<int, std::vector<uint8_t>> buffers_;
};

TEST_F(MobileControllerTest, RefusingTellsEveryClientClosesThemAndStopsListening)
{
    const int a = LoggedIn(), b = LoggedIn();
    ASSERT_EQ(controller_->clients().size(), 2u);
    const uint16_t port = controller_->remotePort();
    controller_->allowRemoteConnections(false);
    EXPECT_TRUE(controller_->clients().empty());
    EXPECT_FALSE(controller_->mobileConnected());
    EXPECT_EQ(controller_->remotePort(), 0);
    for (int fd : {a, b}) {
        bool closed = false;
        const std::vector<Dictionary> got = Receive(fd, 300, &closed);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(Mobile::IntOf(got.back(), "Command"), 14);
        EXPECT_TRUE(closed);
    }
    // Nothing listens now; allowing again opens the socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    controller_->allowRemoteConnections(true);
    EXPECT_NE(controller_->remotePort(), 0);
    EXPECT_GE(Connect(), 0);
}

TEST_F(MobileControllerTest, ChangingThePortReopensTheListenerAndKeepsTheClients)
{
    const int a = LoggedIn();
    const int next = FreePort();
    Defaults()->SetValue(MobileController::kMobilePortKey, Value::Integer(next));
    loop_.RunUntil([&] { return controller_->remotePort() == next; }, 2000);
    EXPECT_EQ(controller_->remotePort(), next);
    EXPECT_EQ(controller_->clients().size(), 1u);
    EXPECT_GE(Connect(), 0);
    static_cast<void>(a);
}

// Values the camera reports, as the first message after a login carries them, and then only
// what changed.
TEST_F(MobileControllerTest, TheCameraStateGoesOutInWireCodesAndOnlyWhenChanged)
{
    const int fd = Connect();
    Dictionary login = Mobile::Command(13);
    login["Version"] = Value::String("2.0.1");
    Send(fd, login);
    std::vector<Dictionary> got = Receive(fd);
    ASSERT_EQ(got.size(), 2u);  // the login reply, then the parameters
    const Dictionary& first = got[1];
    EXPECT_EQ(Mobile::IntOf(first, "Aperture"), 72);
    EXPECT_EQ(Mobile::IntOf(first, "Shutter"), 84);
    EXPECT_EQ(Mobile::IntOf(first, "ISO"), 36);
    EXPECT_EQ(Mobile::IntOf(first, "EV"), 8);             // +0.7 stops
    EXPECT_EQ(Mobile::IntOf(first, "FocusMode"), 3);      // camera mode 0
    EXPECT_EQ(Mobile::IntOf(first, "LightMeterMode"), 2);  // mode 8 for a 2.0.1 client
    EXPECT_TRUE(Mobile::Has(first, "MinISO") && Mobile::Has(first, "CamGen") && Mobile::Has(first, "Name"));

    // The login asked for the full description once more: the next message carries it, the
    // one after that only what changed.
    controller_->syncMobileCameraParams();
    got = Receive(fd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(Mobile::Has(got[0], "MinISO"));
    EXPECT_FALSE(Mobile::Has(got[0], "Aperture"));
    proxy_.aperture = (11u << 16) | 1;
    controller_->syncMobileCameraParams();
    got = Receive(fd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Mobile::IntOf(got[0], "Aperture"), 84);
    for (const char* key : {"Shutter", "ISO", "EV", "MinISO", "CamGen"})
        EXPECT_FALSE(Mobile::Has(got[0], key)) << key;
}

TEST_F(MobileControllerTest, NewerClientsGetTheNewLightMeterModes)
{
    const int fd = LoggedIn("2.0.2");
    controller_->resetCameraValues();
    controller_->syncMobileCameraParams();
    const std::vector<Dictionary> got = Receive(fd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Mobile::IntOf(got[0], "LightMeterMode"), 8);
}

TEST_F(MobileControllerTest, ReceivedSettingsReachTheCameraConverted)
{
    struct sCase {
        const char* key;
        int32_t value;
        const char* call;  // nullptr: refused
    };
    const sCase cases[] = {
        {"EV", -6, "ev -0.500000"}, {"FocusMode", 6, "focus 3"}, {"FocusMode", 4, "focus 0"},
        {"FocusMode", 1, "focus 1"}, {"ISO", 32766, "iso -1"},   {"ISO", 60, "iso 400"},
        {"Aperture", 96, "aperture 1048577"}, {"Aperture", 157, nullptr}, {"EV", 61, nullptr},
        {"ISO", 0, nullptr},       {"FocusMode", 7, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        proxy_.calls.clear();
        Dictionary command = Mobile::Command(7);
        command[c.key] = Value::Integer(c.value);
        const Dictionary accepted = controller_->handleCameraParameter(command);
        if (c.call != nullptr) {
            EXPECT_EQ(proxy_.calls, std::vector<std::string>{c.call});
            EXPECT_EQ(Mobile::IntOf(accepted, c.key), c.value);
        } else {
            EXPECT_TRUE(proxy_.calls.empty());
            EXPECT_FALSE(Mobile::Has(accepted, c.key));
        }
    }
}

TEST_F(MobileControllerTest, AGPSFixIsSplitIntoDegreesMinutesSecondsAndBadOnesAreRefused)
{
    Dictionary fix = Mobile::Command(16);
    fix["Latitude"] = Value::Real(-33.8568);
    fix["Longitude"] = Value::Real(151.2153);
    fix["Altitude"] = Value::Real(58);
    controller_->updateGPSInfo(fix);
    const sGPSFix& got = controller_->lastGPSFix();
    ASSERT_TRUE(got.valid);
    EXPECT_EQ(got.latitude.degrees, 33);
    EXPECT_EQ(got.latitude.minutes, 51);
    EXPECT_NEAR(got.latitude.seconds, 24.48, 1e-6);
    EXPECT_EQ(got.latitude.reference, 'S');
    EXPECT_EQ(got.longitude.reference, 'E');
    EXPECT_EQ(got.altitude, 58);

    for (double bad : {91.0, -90.5, std::nan(""), double(INFINITY)}) {
        Dictionary wrong = fix;
        wrong["Latitude"] = Value::Real(bad);
        controller_->updateGPSInfo(wrong);
        EXPECT_TRUE(controller_->lastGPSFix().valid) << bad;  // the earlier fix stays
        EXPECT_EQ(controller_->lastGPSFix().latitude.reference, 'S');
    }
    Dictionary wrongLongitude = fix;
    wrongLongitude["Longitude"] = Value::Real(181);
    controller_->updateGPSInfo(wrongLongitude);
    EXPECT_EQ(controller_->lastGPSFix().longitude.degrees, 151);
    controller_->updateGPSInfo(Mobile::Command(0));  // no latitude: the fix is cleared
    EXPECT_FALSE(controller_->lastGPSFix().valid);
}

TEST(VersionStringToNumber, ReadsDottedVersions)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"2.0.2", 20002}, {"2.1", 20100}, {"1.0", 10000}, {"2.0.1", 20001}, {"3", 3}, {"", 0}, {"x.y", 0},
        {"99999999999.1.1", INT32_MAX},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(VersionStringToNumber(text), number) << text;
}

TEST(MobilePassword, StoresASaltedHashThatOnlyThePasswordVerifies)
{
    const std::optional<std::string> a = MobilePassword::Hash("secret", 1000);
    const std::optional<std::string> b = MobilePassword::Hash("secret", 1000);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // salted
    EXPECT_EQ(a->find("secret"), std::string::npos);
    EXPECT_TRUE(MobilePassword::Verify("secret", *a));
    EXPECT_FALSE(MobilePassword::Verify("Secret", *a));
    EXPECT_FALSE(MobilePassword::Verify("", *a));
    // Stored texts that are not of the form, or ask for absurd work, verify nothing.
    for (const std::string& bad : {std::string("secret"), std::string("pbkdf2-sha256$0$00$00"),
                                   std::string("pbkdf2-sha256$999999999$00$00"), std::string("pbkdf2-sha256$1000$zz$00"),
                                   std::string("pbkdf2-sha256$1000$00")}) {
        EXPECT_FALSE(MobilePassword::IsHashed(bad)) << bad;
        EXPECT_FALSE(MobilePassword::Verify("secret", bad)) << bad;
    }
}

}  // namespace

namespace {

// A frame producer standing in for the live-video controller: it records what it is told.
class CTestFrameProducer : public ILiveVideoController {
public:
    void neededByExternal(bool needed) override { calls.push_back(needed ? "start" : "stop"); }
    bool detailMode() const override { return detail; }
    void showZoomed(double x, double y) override { calls.push_back("zoom " + std::to_string(int(x)) + "," + std::to_string(int(y))); detail = true; }
    void showOverview() override { calls.push_back("overview"); detail = false; }
    int32_t markerIndex() const override { return 0; }
    void updateSharpnessCenter(double, double, int32_t index) override { calls.push_back("marker " + std::to_string(index)); }
    double frameWidth() const override { return fw; }
    double frameHeight() const override { return fh; }
    std::vector<std::string> calls;
    bool detail = false;
    double fw = 0, fh = 0;
};

class MobileLiveVideoTest : public MobileControllerTest {
protected:
    void SetUp() override
    {
        MobileControllerTest::SetUp();
        controller_->setLiveVideoController(&producer_);
    }
    void Live(int fd, double width, double height)
    {
        Dictionary command = Mobile::Command(17);
        command["Activate"] = Value::Boolean(true);
        command["Width"] = Value::Real(width);
        command["Height"] = Value::Real(height);
        Send(fd, command);
        Receive(fd);
    }
    CTestFrameProducer producer_;
};

TEST_F(MobileLiveVideoTest, TheLiveViewRunsWhileSomeClientWantsItAtTheLargestSizeAsked)
{
    const int a = LoggedIn(), b = LoggedIn();
    Live(a, 1024, 768);
    Live(b, 800, 1200);
    EXPECT_EQ(producer_.calls, std::vector<std::string>{"start"});  // once, for both
    double w = 0, h = 0;
    controller_->maxLiveVideoDimensions(w, h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 1200);
    producer_.fw = 900;  // never more than the frames have
    controller_->maxLiveVideoDimensions(w, h);
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 1200);

    // Sizes no client can mean leave the wish as it was.
    Dictionary bad = Mobile::Command(17);
    bad["Width"] = Value::Real(std::nan(""));
    bad["Height"] = Value::Real(-5);
    Send(a, bad);
    Receive(a);
    producer_.fw = 0;
    controller_->maxLiveVideoDimensions(w, h);
    EXPECT_EQ(w, 1024);

    Dictionary zoom = Mobile::Command(17);
    zoom["Scale"] = Value::Integer(100);
    zoom["X"] = Value::Real(10);
    zoom["Y"] = Value::Real(20);
    Send(a, zoom);
    Send(a, zoom);  // already zoomed: nothing
    Receive(a);
    EXPECT_EQ(producer_.calls.back(), "zoom 10,20");
    EXPECT_EQ(producer_.calls.size(), 2u);

    controller_->closeConnection(controller_->clients().front().get());
    EXPECT_EQ(producer_.calls.size(), 2u);
    controller_->closeConnection(controller_->clients().front().get());
    EXPECT_EQ(producer_.calls.back(), "stop");
}

// Frames go to wanting clients whose queue is short; while none has room no frame is made.
TEST_F(MobileLiveVideoTest, BackPressureFollowsTheFastestClientAndASlowOneGetsNoFrames)
{
    const int fast = LoggedIn(), slow = LoggedIn(), idle = LoggedIn();
    Live(fast, 640, 480);
    Live(slow, 640, 480);
    // The slow client reads nothing: fill its queue (the socket buffer first, then ours).
    MobileClient* slowClient = controller_->clients()[1].get();
    const std::vector<uint8_t> jpeg(64 * 1024, 0xAB);
    while (slowClient->pendingBytes() < MobileController::kLiveVideoQueueLimit)
        slowClient->sendCommand({{"Command", Value::Integer(5)}, {"Image", Value::Bytes(jpeg.data(), jpeg.size())}});
    const uint64_t queued = slowClient->pendingBytes();

    EXPECT_TRUE(controller_->liveVideoNeeded());
    sLiveVideoFrameInfo info;
    info.hasIndex = true;
    info.index = 4;
    controller_->jpegReady(std::vector<uint8_t>(3000, 0xFF), 1024.7, 768, info);
    EXPECT_EQ(slowClient->pendingBytes(), queued);  // nothing more for the slow one
    const std::vector<Dictionary> got = Receive(fast);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Mobile::IntOf(got[0], "Command"), 17);
    EXPECT_EQ(Mobile::IntOf(got[0], "Width"), 1024);
    EXPECT_EQ(Mobile::IntOf(got[0], "Version"), 4);
    EXPECT_EQ(got[0].at("Image").AsData().size(), 3000u);
    EXPECT_FALSE(Mobile::Has(got[0], "Sharpness"));
    EXPECT_TRUE(Receive(idle).empty());  // wants no live video

    // Stop the fast one: only the slow one wants frames, and it has no room.
    Dictionary off = Mobile::Command(17);
    off["Activate"] = Value::Boolean(false);
    Send(fast, off);
    Receive(fast);
    EXPECT_FALSE(controller_->liveVideoNeeded());
}

}  // namespace
