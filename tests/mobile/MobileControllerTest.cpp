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
#include <lcms2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using PropertyList::Dictionary;
using PropertyList::Value;

// The getters answer from public fields that a test may change between two syncs. The setters only
// append text to calls and leave the fields alone, so a setting sent to the camera doesn't show up
// as a changed camera state.
class CScriptedProxy : public lgtest::CBaseProxy {
public:
    std::vector<std::string> calls;
    // A fraction is packed with its numerator in the high 16 bits and its denominator in the low
    // ones: f/8 is 8/1 and the shutter is 1/125 s.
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
    // std::to_string prints a double with six decimals, which is why the tests expect "ev
    // -0.500000".
    void SetEvAdjust(double v) override { calls.push_back("ev " + std::to_string(v)); }
    void SetFocusMode(int32_t v) override { calls.push_back("focus " + std::to_string(v)); }
};

std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the controller can bind the number itself; nothing
// reserves it in between.
int FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // getsockname reads this as the room available, so it must hold the size before the call.
    socklen_t n = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

class MobileControllerTest : public ::testing::Test {
protected:
    // The settings are written before the controller exists, so its listener opens on this port.
    // Removing the password lets a login without "PW" pass and keeps a password from an earlier
    // test out of this one.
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
    // The controller is destroyed here, not left to the destructors: derived fixtures hand it
    // pointers to their own members, and those die before this base's members do.
    void TearDown() override
    {
        for (int fd : peers_)
            ::close(fd);
        controller_.reset();
        CRunLoop::SetMain(nullptr);
    }
    // Returns the connected descriptor, or -1 when nobody listens. The order of calls is also the
    // order in controller_->clients(), which the back-pressure test uses to pick its slow client.
    int Connect()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is read at the time of the call, so after a change of port this reaches the new
        // listener.
        a.sin_port = htons(controller_->remotePort());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        peers_.push_back(fd);
        // connect() can succeed while the connection still waits in the kernel's backlog. The loop
        // therefore runs until the server has added the client, or until the time is up.
        const size_t before = controller_->clients().size();
        loop_.RunUntil([&] { return controller_->clients().size() > before; }, 2000);
        return fd;
    }
    // Writes one frame without running the loop, so the server acts on it when the test next runs
    // the loop, usually in Receive. That is why tests call Receive even when they ignore the
    // answer.
    void Send(int fd, const Dictionary& command)
    {
        auto body = PropertyList::WriteBinary(Value::DictionaryValue(std::make_shared<Dictionary>(command)));
        const uint32_t n = uint32_t(body->size());
        // The length goes first, low byte first, and doesn't count its own four bytes: a body of
        // 300 bytes is preceded by 2C 01 00 00.
        std::vector<uint8_t> bytes = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        bytes.insert(bytes.end(), body->begin(), body->end());
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    // Every command the peer receives until the line is quiet for quietMs; `closed` set
    // when the server closed it.
    std::vector<Dictionary> Receive(int fd, uint32_t quietMs = 300, bool* closed = nullptr)
    {
        // The buffer belongs to the descriptor and outlives the call, so a message cut off by one
        // Receive is completed by the next.
        std::vector<uint8_t>& buffer = buffers_[fd];
        std::vector<Dictionary> out;
        // The peer's socket is not registered with the loop. This empty repeating timer keeps
        // waking it so that the condition below polls the socket again.
        const CRunLoop::Token tick = loop_.AddTimer(2, true, [] {});
        // A pass in which bytes arrive earns another pass with the full quiet time. The first pass
        // without new bytes is the last.
        for (bool more = true; more;) {
            more = false;
            loop_.RunUntil([&] {
                uint8_t chunk[65536];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                // A recv of 0 means the server has closed its end. The flag is only ever set to
                // true here, so the caller must start it at false.
                if (n == 0 && closed != nullptr)
                    *closed = true;
                if (n > 0) {
                    buffer.insert(buffer.end(), chunk, chunk + n);
                    more = true;
                }
                // Data or a close ends the wait. A result of -1, which is what an empty
                // non-blocking socket gives, keeps it going until quietMs has passed.
                return n >= 0;
            }, quietMs);
            // TCP keeps no message borders: one read may bring several frames or part of one.
            // Whole frames are taken off the front and the rest stays.
            while (buffer.size() >= 4) {
                // The bytes are widened before shifting, since a uint8_t would become a signed int
                // and a top byte of 0x80 or more would reach its sign bit.
                const uint32_t n = uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 | uint32_t(buffer[2]) << 16 |
                                   uint32_t(buffer[3]) << 24;
                if (buffer.size() < 4 + n)
                    break;
                auto parsed = PropertyList::Parse(std::span<const uint8_t>(buffer.data() + 4, n));
                // The dictionary is copied out before the erase moves the bytes it was parsed
                // from.
                out.push_back(*parsed->AsDictionary());
                buffer.erase(buffer.begin(), buffer.begin() + 4 + n);
            }
            if (closed != nullptr && *closed)
                break;
        }
        loop_.CancelTimer(tick);
        return out;
    }
    // Logs in without a password and throws the replies away, so that the test's next Receive sees
    // only what happened after the login.
    int LoggedIn(const std::string& version = "2.0.2")
    {
        const int fd = Connect();
        Dictionary login = Mobile::Command(13);
        login["Version"] = Value::String(version);
        Send(fd, login);
        Receive(fd);
        return fd;
    }

    // Members are destroyed in reverse order, so the loop and the proxy, both handed to the
    // controller, stand before it and outlive it.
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
    // Kept now because remotePort() turns to 0 once connections are refused.
    const uint16_t port = controller_->remotePort();
    controller_->allowRemoteConnections(false);
    // Checked without running the loop: the client list must be empty as soon as the call returns.
    EXPECT_TRUE(controller_->clients().empty());
    EXPECT_FALSE(controller_->mobileConnected());
    EXPECT_EQ(controller_->remotePort(), 0);
    for (int fd : {a, b}) {
        bool closed = false;
        const std::vector<Dictionary> got = Receive(fd, 300, &closed);
        ASSERT_FALSE(got.empty());
        // The notice, command 14, must be the last message before the close and must still arrive
        // although the server has already dropped the client.
        EXPECT_EQ(Mobile::IntOf(got.back(), "Command"), 14);
        EXPECT_TRUE(closed);
    }
    // Nothing listens now; allowing again opens the socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // With no listener on the old port the kernel refuses the connection, so connect() must fail.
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
    // The controller notices the changed setting while the loop runs, so the test waits for the
    // new port instead of expecting it at once.
    loop_.RunUntil([&] { return controller_->remotePort() == next; }, 2000);
    EXPECT_EQ(controller_->remotePort(), next);
    EXPECT_EQ(controller_->clients().size(), 1u);
    EXPECT_GE(Connect(), 0);
    // The descriptor is needed only as an open connection; the cast keeps the compiler from
    // warning about an unused variable.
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
    ASSERT_EQ(got.size(), 4u);  // the login reply, the parameters, the root content twice (login, location)
    const Dictionary& first = got[1];
    // These codes count twelve to the stop. f/8 is six stops above f/1, so 6 * 12 = 72; 1/125 s is
    // nominally seven stops from one second, so 84.
    EXPECT_EQ(Mobile::IntOf(first, "Aperture"), 72);
    EXPECT_EQ(Mobile::IntOf(first, "Shutter"), 84);
    EXPECT_EQ(Mobile::IntOf(first, "ISO"), 36);
    // 0.7 * 12 = 8.4, which goes out as the whole number 8.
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
    // The aperture has not moved since the first message, so it is left out even though the
    // description is repeated.
    EXPECT_FALSE(Mobile::Has(got[0], "Aperture"));
    // Changing the field stands for a turn of the camera's own dial. f/11 is one stop above f/8,
    // so the code rises by twelve, from 72 to 84.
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
    // The login has already sent the light meter mode and it hasn't changed. Without this reset
    // the next sync would leave it out.
    controller_->resetCameraValues();
    controller_->syncMobileCameraParams();
    const std::vector<Dictionary> got = Receive(fd);
    ASSERT_EQ(got.size(), 1u);
    // The same camera mode 8 reaches a 2.0.1 client as 2, so the translation depends on the
    // version given at login.
    EXPECT_EQ(Mobile::IntOf(got[0], "LightMeterMode"), 8);
}

// Calls the handler directly, with no socket. An accepted value must cause exactly one camera call
// and come back in its wire code; a refused one must cause neither.
TEST_F(MobileControllerTest, ReceivedSettingsReachTheCameraConverted)
{
    struct sCase {
        const char* key;
        int32_t value;
        const char* call;  // nullptr: refused
    };
    // The same twelve codes to the stop, read backwards. EV -6 is -6 / 12 = -0.5. ISO 60 lies 24
    // codes, two stops, above the 36 of ISO 100, so 400. Aperture 96 is eight stops, f/16, packed
    // as 16 * 65536 + 1 = 1048577. Focus codes don't mirror the outgoing table: 4 sets camera mode
    // 0, which is reported as 3.
    const sCase cases[] = {
        {"EV", -6, "ev -0.500000"}, {"FocusMode", 6, "focus 3"}, {"FocusMode", 4, "focus 0"},
        {"FocusMode", 1, "focus 1"}, {"ISO", 32766, "iso -1"},   {"ISO", 60, "iso 400"},
        {"Aperture", 96, "aperture 1048577"}, {"Aperture", 157, nullptr}, {"EV", 61, nullptr},
        {"ISO", 0, nullptr},       {"FocusMode", 7, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        // Emptied for each case, so that the comparison sees just the calls this value caused.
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
    // The sign moves into the reference letter and the rest is split: 0.8568 * 60 = 51.408 gives
    // 51 minutes, and 0.408 * 60 gives 24.48 seconds.
    EXPECT_EQ(got.latitude.degrees, 33);
    EXPECT_EQ(got.latitude.minutes, 51);
    // Compared with a tolerance, because the repeated subtracting and multiplying by 60 leaves
    // small rounding errors.
    EXPECT_NEAR(got.latitude.seconds, 24.48, 1e-6);
    EXPECT_EQ(got.latitude.reference, 'S');
    EXPECT_EQ(got.longitude.reference, 'E');
    EXPECT_EQ(got.altitude, 58);

    // Latitudes end at 90 degrees either way. NaN compares false with everything, so a check that
    // merely asks whether the value is too small or too large would let it through.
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
    // One bad coordinate refuses the whole fix, so the old longitude of 151 degrees remains.
    EXPECT_EQ(controller_->lastGPSFix().longitude.degrees, 151);
    // A missing latitude differs from a bad one: it says there is no position any more, while a
    // bad value leaves the earlier fix in place.
    controller_->updateGPSInfo(Mobile::Command(0));  // no latitude: the fix is cleared
    EXPECT_FALSE(controller_->lastGPSFix().valid);
}

// The shell's call: the stored form is a hash the login accepts; an empty password opens the
// camera control, and the status says so.
TEST_F(MobileControllerTest, TheShellSetsThePasswordAsAHash)
{
    std::vector<std::string> statuses;
    controller_->setStatusObserver([&](const std::string& status, const std::string&) { statuses.push_back(status); });
    ASSERT_TRUE(SetMobilePassword("tab-secret"));
    const std::string stored = Defaults()->CopyValue(MobileController::kPasswordKey)->AsString();
    EXPECT_TRUE(MobilePassword::Verify("tab-secret", stored));
    // The password itself must not appear anywhere in the stored text.
    EXPECT_EQ(stored.find("tab-secret"), std::string::npos);

    const int fd = Connect();
    Dictionary login = Mobile::Command(13);
    login["PW"] = Value::String("tab-secret");
    login["Name"] = Value::String("Tab");
    Send(fd, login);
    std::vector<Dictionary> got = Receive(fd);
    ASSERT_GE(got.size(), 2u);  // the reply, then what only a passed client gets
    EXPECT_EQ(controller_->remoteStatus(), "Tab connected");
    EXPECT_EQ(controller_->allConnectedDevices(), "Tab");

    ASSERT_TRUE(SetMobilePassword(""));
    // An empty password removes the entry instead of storing a hash of nothing, so having no entry
    // is what marks the control as open.
    EXPECT_FALSE(Defaults()->CopyValue(MobileController::kPasswordKey));
    controller_->updateRemoteStatus();
    // The client that logged in earlier stays connected when the password goes, so the text
    // carries both facts.
    EXPECT_EQ(statuses.back(), "Tab connected; no mobile password: camera control is open");
}

TEST(VersionStringToNumber, ReadsDottedVersions)
{
    // The number is major * 10000 + minor * 100 + patch, so "2.0.2" gives 20002 and "2.1" gives
    // 20100. Missing or unreadable parts count as 0, and a value too large stops at INT32_MAX
    // instead of wrapping.
    const std::pair<const char*, int32_t> cases[] = {
        {"2.0.2", 20002}, {"2.1", 20100}, {"1.0", 10000}, {"2.0.1", 20001}, {"3", 3}, {"", 0}, {"x.y", 0},
        {"99999999999.1.1", INT32_MAX},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(VersionStringToNumber(text), number) << text;
}

TEST(MobilePassword, StoresASaltedHashThatOnlyThePasswordVerifies)
{
    // The second argument is the iteration count, the field after the scheme name in the stored
    // form. Hashing the same password twice must give two texts, as each call draws its own salt.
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
        // In order: bare text, zero iterations, far too many, a field that is not hexadecimal, and
        // one field too few.
        EXPECT_FALSE(MobilePassword::IsHashed(bad)) << bad;
        // The first text equals the password being tried, so this also proves that Verify doesn't
        // fall back to comparing plain text.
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
    // Turning detail on lets the controller learn through detailMode() that the view is already
    // zoomed. Without it a repeated request would be recorded twice.
    void showZoomed(double x, double y) override { calls.push_back("zoom " + std::to_string(int(x)) + "," + std::to_string(int(y))); detail = true; }
    void showOverview() override { calls.push_back("overview"); detail = false; }
    int32_t markerIndex() const override { return 0; }
    void updateSharpnessCenter(double, double, int32_t index) override { calls.push_back("marker " + std::to_string(index)); }
    double frameWidth() const override { return fw; }
    double frameHeight() const override { return fh; }
    std::vector<std::string> calls;
    bool detail = false;
    // Zero means the frame size is not known, and the controller then doesn't limit the clients'
    // wishes by it.
    double fw = 0, fh = 0;
};

class MobileLiveVideoTest : public MobileControllerTest {
protected:
    void SetUp() override
    {
        // The base must run first, since it creates the controller that receives the producer.
        MobileControllerTest::SetUp();
        controller_->setLiveVideoController(&producer_);
    }
    // Asks for live video at this size, then runs the loop through Receive so that the wish is in
    // force on return.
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
    // Width and height are maximised separately: 1024 comes from one client and 1200 from the
    // other, though neither asked for that pair.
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
    // Lifting the limit shows the stored wish again. With fw still at 900 a lost wish of 1024
    // could go unseen.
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
    // The calls are the one "start" and the one "zoom"; the second request finds detailMode() true
    // and adds nothing.
    EXPECT_EQ(producer_.calls.size(), 2u);

    // The other client still wants frames, so closing this one must not stop the producer. The
    // list then moves up, and front() is the remaining client.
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
    // The peer doesn't read, so the kernel's buffers fill up first and from then on the bytes pile
    // up in the client's own queue until it reaches the limit.
    while (slowClient->pendingBytes() < MobileController::kLiveVideoQueueLimit)
        slowClient->sendCommand({{"Command", Value::Integer(5)}, {"Image", Value::Bytes(jpeg.data(), jpeg.size())}});
    const uint64_t queued = slowClient->pendingBytes();

    // One wanting client with room is enough: the fast one keeps the frames coming although the
    // slow one is full.
    EXPECT_TRUE(controller_->liveVideoNeeded());
    sLiveVideoFrameInfo info;
    info.hasIndex = true;
    info.index = 4;
    // The bytes are no real JPEG, which does no harm as the frame is passed on undecoded. The
    // width of 1024.7 goes out cut to 1024, and the index becomes "Version".
    controller_->jpegReady(std::vector<uint8_t>(3000, 0xFF), 1024.7, 768, info);
    EXPECT_EQ(slowClient->pendingBytes(), queued);  // nothing more for the slow one
    const std::vector<Dictionary> got = Receive(fast);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Mobile::IntOf(got[0], "Command"), 17);
    EXPECT_EQ(Mobile::IntOf(got[0], "Width"), 1024);
    EXPECT_EQ(Mobile::IntOf(got[0], "Version"), 4);
    EXPECT_EQ(got[0].at("Image").AsData().size(), 3000u);
    // No sharpness was set in the frame's info, so the key is left out instead of being sent as a
    // zero.
    EXPECT_FALSE(Mobile::Has(got[0], "Sharpness"));
    EXPECT_TRUE(Receive(idle).empty());  // wants no live video

    // Stop the fast one: only the slow one wants frames, and it has no room.
    Dictionary off = Mobile::Command(17);
    off["Activate"] = Value::Boolean(false);
    Send(fast, off);
    Receive(fast);
    // The slow client still wants video but has no room, and the idle one has room but wants none,
    // so neither counts.
    EXPECT_FALSE(controller_->liveVideoNeeded());
}

}  // namespace

namespace {

// A tile controller for the tests: one file of 4000 x 3000 cropped at left 0.25, top 0.1;
// launched tasks are recorded and finished by the test.
class CTestTileSource : public IMobileTileSource {
public:
    bool TileGeometry(const std::string& path, sTileFile& file) override
    {
        if (path != "/captures/a.3fr")
            return false;
        // The last two numbers are fractions of the full size, so the crop starts at 0.25 * 4000 =
        // 1000 and 0.1 * 3000 = 300.
        file = {4000, 3000, 0.25, 0.1};
        return true;
    }
    // The key is made from the pixel rectangle, not from the request's text, so differently
    // written crops of the same area share one task.
    std::string TileKey(const std::string& path, const MobileTile::sPixelRect& r) override
    {
        return path + ":" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
               std::to_string(r.bottom);
    }
    // Three answers: false for an unknown tile, true with a zero size for one launched but not
    // finished, true with 512 x 512 for the finished one. Pixels may be null when the caller asks
    // only whether the tile is there.
    bool FetchCachedTile(const std::string& key, std::vector<uint16_t>* pixels, uint32_t& w, uint32_t& h) override
    {
        if (key != cached) {
            // A tile being processed is in the cache without pixels yet.
            w = h = 0;
            return std::find(launched.begin(), launched.end(), key) != launched.end();
        }
        w = h = 512;
        if (pixels != nullptr)
            *pixels = Tile();
        return true;
    }
    // Only records the request. The test plays the worker: it sets cached and calls
    // handleProcessedTile itself.
    void LaunchTileTask(const std::string& key, const std::string&, const MobileTile::sPixelRect& r) override
    {
        launched.push_back(key);
        rects.push_back(r);
    }
    static std::vector<uint16_t> Tile()
    {
        std::vector<uint16_t> pixels(512 * 512 * 3);
        // Red climbs from left to right by 128 a column, from 0x007F to 0xFFFF, while green and
        // blue stay at 0x807F.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint16_t((i % 3 == 0 ? (i / 3) % 512 * 128 : 0x8000) | 0x7F);
        return pixels;
    }
    std::vector<std::string> launched;
    std::vector<MobileTile::sPixelRect> rects;
    std::string cached;
};

// djpeg's reading of a JPEG: the PNM header's width and height; (0, 0) when it fails.
std::pair<int, int> DjpegSize(const std::vector<uint8_t>& jpeg)
{
    // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/lg-tile-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return {0, 0};
    static_cast<void>(::write(fd, jpeg.data(), jpeg.size()));
    ::close(fd);
    FILE* pipe = ::popen(("djpeg -pnm " + std::string(path) + " 2>/dev/null").c_str(), "r");
    int w = 0, h = 0;
    if (pipe != nullptr) {
        char magic[3] = {};
        // P6 is the colour form of the header, so a grey JPEG, which djpeg writes as P5, counts as
        // a failure too.
        if (std::fscanf(pipe, "%2s %d %d", magic, &w, &h) != 3 || std::string(magic) != "P6")
            w = h = 0;
        // The pixels are read to the end so that djpeg can finish writing instead of hitting a
        // closed pipe.
        while (std::fgetc(pipe) != EOF) {
        }
        ::pclose(pipe);
    }
    ::unlink(path);
    return {w, h};
}

class MobileTileTest : public MobileControllerTest {
protected:
    void SetUp() override
    {
        MobileControllerTest::SetUp();
        controller_->setTileSource(&tiles_);
    }
    // The crop is measured from the corner of the cropped image, not of the whole file, and is
    // passed as text so that tests can send malformed ones.
    Dictionary TileRequest(const std::string& crop)
    {
        Dictionary command = Mobile::Command(5);
        command["Type"] = Value::Integer(4);
        command["Path"] = Value::String("/captures/a.3fr");
        command["Crop"] = Value::String(crop);
        return command;
    }
    CTestTileSource tiles_;
};

TEST_F(MobileTileTest, OneTaskServesEveryRequesterAndTheReplyIsAJpegDjpegReads)
{
    const int a = LoggedIn(), b = LoggedIn(), c = LoggedIn();
    Send(a, TileRequest("{{0, 0}, {512, 512}}"));
    Receive(a);
    Send(b, TileRequest("{{0.0, 0.0}, {512.0, 512.0}}"));
    Receive(b);
    ASSERT_EQ(tiles_.launched.size(), 1u);  // one launch for both
    // The crop's corner is added to the request: 0 + 1000 and 0 + 300, and 512 further each way
    // gives 1512 and 812.
    EXPECT_EQ(tiles_.rects[0], (MobileTile::sPixelRect{1000, 300, 1512, 812}));

    // Marks the tile as finished for later requests; the call below hands over its pixels
    // directly.
    tiles_.cached = tiles_.launched[0];
    controller_->handleProcessedTile(tiles_.launched[0], "/captures/a.3fr", CTestTileSource::Tile(), 512, 512, 0);
    for (int fd : {a, b, c}) {
        const std::vector<Dictionary> got = Receive(fd);
        ASSERT_EQ(got.size(), 1u) << fd;  // every client gets the finished tile
        EXPECT_EQ(Mobile::IntOf(got[0], "Type"), 4);
        EXPECT_EQ(Mobile::IntOf(got[0], "Scale"), 1);
        EXPECT_EQ(DjpegSize(got[0].at("Image").AsData()), std::make_pair(512, 512));
    }
    // Once cached, the tile goes at once to the requester alone, its crop text unchanged.
    Send(c, TileRequest("{{0,0},{512,512}}"));
    const std::vector<Dictionary> got = Receive(c);
    ASSERT_EQ(got.size(), 1u);
    // The reply echoes the text as this client wrote it, although the tile was first asked for in
    // another spelling.
    EXPECT_EQ(got[0].at("Crop").AsString(), "{{0,0},{512,512}}");
    EXPECT_TRUE(Receive(a).empty());
    EXPECT_EQ(tiles_.launched.size(), 1u);
}

TEST_F(MobileTileTest, CropsThatAreNoRectangleOfTheImageAreRefused)
{
    const int a = LoggedIn();
    // Overhang alone is cut, as shown below, so 4097 is refused for its size and 5000 because it
    // starts beyond the 4000 pixels of the image.
    for (const char* crop : {"{{0, 0}, {0, 512}}", "{{0, 0}, {-10, 512}}", "{{nan, 0}, {512, 512}}",
                             "{{0, 0}, {inf, 512}}", "{{5000, 0}, {512, 512}}", "{{0, 0}, {4097, 100}}", "garbage",
                             ""}) {
        Send(a, TileRequest(crop));
    }
    // The requests were sent without running the loop, so this one call lets the server work
    // through all of them.
    Receive(a);
    EXPECT_TRUE(tiles_.launched.empty());
    // A rectangle reaching past the image is cut at its edge.
    Send(a, TileRequest("{{2900, 2600}, {512, 512}}"));
    Receive(a);
    ASSERT_EQ(tiles_.rects.size(), 1u);
    // With the crop added, the left edge is 2900 + 1000 = 3900 and the top 2600 + 300 = 2900. The
    // far edges would be 4412 and 3412 and are cut to 4000 and 3000.
    EXPECT_EQ(tiles_.rects[0], (MobileTile::sPixelRect{3900, 2900, 4000, 3000}));
}

TEST(MobileTile, RectanglesReadBackAndRoundHalvesToEven)
{
    const MobileTile::sRect r{10.5, 11.5, 100, 50};
    const std::optional<MobileTile::sRect> back = MobileTile::ParseRect(MobileTile::RectText(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->x, 10.5);
    EXPECT_EQ(back->height, 50);
    const auto rect = MobileTile::TileRect(r, 4000, 3000, 0, 0);
    ASSERT_TRUE(rect);
    // 10.5 goes down to 10 and 11.5 up to 12, each to the even neighbour. Rounding halves upwards
    // would give 11 for the left edge.
    EXPECT_EQ(*rect, (MobileTile::sPixelRect{10, 12, 110, 62}));
}

// An ICC profile with the primaries of a wide space (Rec. 2020) and a linear tone curve.
std::vector<uint8_t> WideProfile()
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    // One curve serves all three channels, so it is freed once, after the profile has been closed.
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    // With no buffer given, lcms just reports the size needed; the second call writes the bytes.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(linear);
    return bytes;
}

// The centre pixel of a JPEG as djpeg decodes it.
std::vector<int> DjpegCentre(const std::vector<uint8_t>& jpeg, int width, int height)
{
    char path[] = "/tmp/lg-tile-XXXXXX";
    const int fd = ::mkstemp(path);
    static_cast<void>(::write(fd, jpeg.data(), jpeg.size()));
    ::close(fd);
    FILE* pipe = ::popen(("djpeg -pnm " + std::string(path)).c_str(), "r");
    std::vector<uint8_t> all;
    // The character is kept as an int, because a uint8_t could not tell a data byte of 0xFF from
    // EOF.
    for (int c; (c = std::fgetc(pipe)) != EOF;)
        all.push_back(uint8_t(c));
    ::pclose(pipe);
    ::unlink(path);
    const size_t pixels = size_t(width) * height * 3;
    if (all.size() < pixels)
        return {};
    // The pixels are counted back from the end, so the header's length doesn't matter. For 16 x 16
    // the centre starts (8 * 16 + 8) * 3 = 408 bytes into them.
    const size_t at = all.size() - pixels + (size_t(height / 2) * width + width / 2) * 3;
    return {all[at], all[at + 1], all[at + 2]};
}

TEST(MobileTile, TheWorkingSpaceIsConvertedToSRGB)
{
    // Pure red of a wide space lies outside sRGB: the JPEG's red keeps its hue but its green
    // and blue change against the unconverted tile.
    std::vector<uint16_t> grey(16 * 16 * 3, 0x8000);
    std::vector<uint16_t> red(16 * 16 * 3, 0);
    for (size_t i = 0; i < red.size(); i += 3)
        red[i] = 0xC000;
    // An empty profile means no conversion, which gives the tile to compare the converted one
    // with.
    const std::vector<uint8_t> plain = MobileTile::TileJpeg(red, 16, 16, {});
    ASSERT_EQ(DjpegSize(plain), std::make_pair(16, 16));
    const std::vector<int> asIs = DjpegCentre(plain, 16, 16);
    ASSERT_EQ(asIs.size(), 3u);
    // Going to 8 bits turns 0xC000 into about 0xC0, or 192; the tolerance allows for the loss in
    // JPEG coding.
    EXPECT_NEAR(asIs[0], 0xC0, 4);

    const std::vector<uint8_t> wide = WideProfile();
    const std::vector<int> converted = DjpegCentre(MobileTile::TileJpeg(red, 16, 16, wide), 16, 16);
    ASSERT_EQ(converted.size(), 3u);
    // 0xC000 is 0.75 of full scale. The sRGB curve alone lifts a linear 0.75 to about 225, well
    // above the 212 asked for here.
    EXPECT_GT(converted[0], asIs[0] + 20);  // linear wide red is a brighter sRGB red
    // A neutral grey stays neutral through the conversion.
    const std::vector<int> neutral = DjpegCentre(MobileTile::TileJpeg(grey, 16, 16, wide), 16, 16);
    ASSERT_EQ(neutral.size(), 3u);
    EXPECT_NEAR(neutral[0], neutral[1], 3);
    EXPECT_NEAR(neutral[1], neutral[2], 3);

    // 16 x 17 pixels need 816 samples and the buffer holds 768.
    EXPECT_TRUE(MobileTile::TileJpeg(red, 16, 17, {}).empty());         // buffer too short
    // A profile that cannot be read gives no JPEG at all, not one with unconverted colours.
    EXPECT_TRUE(MobileTile::TileJpeg(red, 16, 16, {1, 2, 3}).empty());  // not a profile
}

TEST_F(MobileControllerTest, TheContentIsTheFixedRootAndRatingsNeedTheSetting)
{
    const int fd = Connect();
    // This login carries neither a version nor a name, and still gets the full set of messages.
    Send(fd, Mobile::Command(13));
    const std::vector<Dictionary> got = Receive(fd);
    // The login reply, the camera state, the root content, and the content again for the
    // client's location.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(Mobile::IntOf(got[3], "Command"), 8);
    EXPECT_EQ(Mobile::IntOf(got[2], "Command"), 8);
    EXPECT_EQ(got[2].at("Path").AsString(), "Lightroom");
    EXPECT_TRUE(got[2].at("Contents").AsArray()->empty());
    EXPECT_EQ(Mobile::IntOf(got[2], "Type"), 1);

    Dictionary rating = Mobile::Command(5);
    rating["Type"] = Value::Integer(8);
    rating["Path"] = Value::String("/captures/a.3fr");
    rating["Rating"] = Value::Integer(3);
    // Set explicitly and after the login, so the refusal doesn't rest on a default value.
    Defaults()->SetValue(MobileController::kImageRatingKey, Value::Boolean(false));
    Send(fd, rating);
    EXPECT_TRUE(Receive(fd).empty());  // not echoed
}

}  // namespace
