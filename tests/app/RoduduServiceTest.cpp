// The tether service in this process, its camera a scripted proxy: what the camera's poll
// events tell the host, how previews and written files are paired into capture ids, the
// device id a request names, what the start-up stores and restores, and previews that come
// from another thread or after the service is gone. The service writes its frames into a
// real pipe that the test reads; the test's environment points HOME and the XDG folders at
// a folder of its own.
#include "app/RoduduService.h"

#include "LumigradeVersion.h"
#include "SimCaptureFile.h"
#include "app/AgLuaTE.h"
#include "app/AppDelegate.h"
#include "app/MobileServerControl.h"
#include "app/mobile/MobileController.h"
#include "app/RoduduMessageAccumulator.h"
#include "app/ValueTransformers.h"
#include "camera_control/FakeCameraProxy.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/MessageFactory.h"
#include "core/image/RawImageBuffer.h"
#include "core/records/ImageCorrection.h"
#include "core/records/Neutralization.h"
#include "core/records/Preferences.h"
#include "platform/plist/UserDefaults.h"
#include "platform/runloop/RunLoop.h"
#include "support/TempFolder.h"
#include "tools/host/RoduduHost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A camera whose poll events come from a script; it is "there" while its lens range is valid.
class CScriptedProxy : public lgtest::CBaseProxy {
public:
    std::deque<int> events;
    RawPreviewCallback previewCallback = nullptr;
    uintptr_t previewData = 0;
    int captures = 0;

    int PollCamera() override
    {
        if (events.empty())
            return 0;
        const int event = events.front();
        events.pop_front();
        return event;
    }
    // The flow's captures: counted, and none brings a file.
    ResultCode Capture(uint32_t, const CFileSpec&, const std::string&, CProgress*, uint32_t, int32_t&,
                       sCaptureReport&) override
    {
        ++captures;
        return ResultCode(-1);
    }
    void SetPreviewTarget(RawPreviewCallback callback, uintptr_t data, int32_t, int32_t) override
    {
        previewCallback = callback;
        previewData = data;
    }
    // A camera there (present), identified by its back, and able to take pictures (ready).
    void Attach(bool present, uint32_t backType, bool ready)
    {
        cameraReady = present && ready;
        lensRange.valid = present;
        deviceInfo.backType = backType;
        deviceInfo.sensorUnitString = present ? "Scripted S2" : "";
    }
};

class CScriptedService : public VNRoduduService {
public:
    using VNRoduduService::VNRoduduService;
    CScriptedProxy* proxy = nullptr;

protected:
    std::unique_ptr<CCameraProxy> newCameraProxy(CImageDataMacNG&, CProgressBackground*) override
    {
        auto made = std::make_unique<CScriptedProxy>();
        proxy = made.get();
        return made;
    }
};

struct sMessage {
    std::string name;
    int32_t id = 0;
    std::string text;
};

std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

// The service started whole under the delegate, which writes its frames into a pipe.
class RoduduServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(input_), 0);
        ASSERT_EQ(pipe(output_), 0);
        ASSERT_EQ(fcntl(output_[0], F_SETFL, O_NONBLOCK), 0);
    }
    void TearDown() override
    {
        task_.reset();
        for (int fd : {input_[0], input_[1], output_[0], output_[1]})
            close(fd);
        // Every test starts from the defaults it sets itself.
        if (std::shared_ptr<CUserDefaults> defaults = Defaults())
            for (const char* key : {VNRoduduService::kColorTemperatureKey, VNRoduduService::kTintKey,
                                    VNRoduduService::kMobileCameraControlKey})
                defaults->RemoveValue(key);
    }

    // A service started as the program starts it: the preferences are loaded anew from the
    // defaults (they share entries, such as "ColorTemperature", with the service).
    void Start()
    {
        SetPreferences(nullptr);
        auto made = std::make_unique<CScriptedService>(loop_);
        service_ = made.get();
        service_->init();
        ASSERT_NE(service_->proxy, nullptr);
        task_ = std::make_unique<RoduduTask>(loop_, std::move(made), input_[0], output_[1]);
        task_->applicationDidFinishLaunching();
    }
    // Runs the poll once per scripted event.
    void Poll(const std::vector<int>& events)
    {
        for (int event : events) {
            service_->proxy->events.push_back(event);
            service_->pollStuff();
        }
    }
    // The messages written since the last call, after the loop ran for up to waitMs or until
    // `count` of them came.
    std::vector<sMessage> Take(size_t count = 0, uint32_t waitMs = 0)
    {
        std::vector<sMessage> out;
        auto drain = [&] {
            uint8_t buffer[4096];
            ssize_t n;
            while ((n = read(output_[0], buffer, sizeof buffer)) > 0)
                accumulator_.formMessagesWithData(std::span<const uint8_t>(buffer, size_t(n)));
            while (std::unique_ptr<CRCMessage> message = accumulator_.getNextMessage())
                out.push_back({message->messageName ? message->messageName->StringValue() : std::string(),
                               message->messageId, RoduduElementText(message->messageData.get())});
            return out.size() >= count;
        };
        if (!drain() && waitMs > 0)
            loop_.RunUntil(drain, waitMs);
        return out;
    }
    static std::vector<std::string> Names(const std::vector<sMessage>& messages)
    {
        std::vector<std::string> names;
        for (const sMessage& m : messages)
            names.push_back(m.name);
        return names;
    }

    CRunLoop loop_;
    CScriptedService* service_ = nullptr;
    std::unique_ptr<RoduduTask> task_;
    int input_[2] = {-1, -1};
    int output_[2] = {-1, -1};
    AgRCMessageAccumulator accumulator_;
    lgtest::TempFolder folder_;
};

// The poll's events as the host hears of them: a camera identified (2) is announced when it
// has a back, at once when it can take pictures, else when it is in service (10); one that
// came into service (10) when it was not there before; a camera gone (6)
// is reported once, and never at start or while it is still attached. A capture the camera
// took (1) is taken through the capture flow; one that brings no file tells the host nothing.
TEST_F(RoduduServiceTest, PollEventsTellTheHostOfCamerasComingAndGoing)
{
    struct sStep {
        bool present;
        uint32_t backType;
        std::vector<int> events;
        bool ready = true;
    };
    struct sCase {
        const char* what;
        std::vector<sStep> steps;
        std::vector<std::string> told;
        int captures = 0;
    };
    const std::string added = "deviceAdded", removed = "deviceRemoved";
    const std::vector<sCase> cases = {
        {"identified with a back", {{true, 41, {2}}}, {added}},
        {"identified without a back", {{true, 0, {2}}}, {}},
        {"nothing there at start", {{false, 0, {6, 6}}}, {}},
        {"in service, then gone for several polls", {{true, 41, {10, 10}}, {false, 41, {6, 6, 6}}}, {added, removed}},
        {"gone but still attached", {{true, 41, {10, 6}}}, {added}},
        {"back again after it left", {{true, 41, {10}}, {false, 41, {6}}, {true, 41, {10}}}, {added, removed, added}},
        {"quiet polls", {{true, 41, {0, 0}}}, {}},
        {"a capture the camera took", {{true, 41, {10, 1}}}, {added}, 1},
        {"identified before it can take pictures, announced once in service",
         {{true, 41, {2, 0, 19}, false}, {true, 41, {19, 10, 10}}}, {added}},
        {"identified, gone before it was in service", {{true, 41, {2}, false}, {false, 41, {6, 6}}}, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        for (const sStep& step : c.steps) {
            service_->proxy->Attach(step.present, step.backType, step.ready);
            Poll(step.events);
        }
        const std::vector<sMessage> told = Take();
        EXPECT_EQ(Names(told), c.told);
        EXPECT_EQ(service_->proxy->captures, c.captures);
        for (const sMessage& m : told) {
            EXPECT_EQ(m.id, 0);
            EXPECT_EQ(m.text, m.name == added ? "{\"device_id\" = \"1000\", \"name\" = \"Scripted S2\"}"
                                              : "{\"device_id\" = \"1000\"}");
        }
        task_.reset();
    }
}

// Previews without an image id get ids 1, 2, ... and the files written next take them in
// order; a preview with an id keeps it. A file written with no id waiting gives its own
// image id, and one that is no raw file the capture flow's last one (none yet).
TEST_F(RoduduServiceTest, PreviewsAndWrittenFilesArePairedIntoCaptureIds)
{
    Start();
    usbsim::SimCaptureInfo info;
    info.imageId = 9;
    const std::string raw = folder_ / "own_id.fff";
    {
        const std::vector<uint8_t> bytes = usbsim::MakeCaptureFile(info, usbsim::SimulatedFrame(info, 9));
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    }
    const std::string notRaw = folder_ / "missing.fff";

    service_->showFastPreview(16, 12, 64, 48, 0, CDateTime(), true);
    service_->showFastPreview(16, 12, 64, 48, 0, CDateTime(), true);
    service_->showFastPreview(16, 12, 64, 48, 77, CDateTime(), true);
    service_->rawFileWritten("/captures/a.fff");
    service_->rawFileWritten("/captures/b.fff");
    service_->rawFileWritten(raw);
    service_->rawFileWritten(notRaw);
    service_->showFastPreview(16, 12, 64, 48, 0, CDateTime(), false);

    const std::vector<sMessage> told = Take();
    std::vector<std::string> texts;
    for (const sMessage& m : told) {
        EXPECT_EQ(m.id, 0) << m.name;
        texts.push_back(m.name + " " + m.text);
    }
    auto addedText = [](int id) {
        return "objectWasAdded {\"capture_id\" = " + std::to_string(id) +
               ", \"file_name\" = \"\", \"file_size\" = 80000, \"has_sidecar\" = 0}";
    };
    auto writtenText = [](int id, const std::string& path) {
        return "fileDownloadComplete {\"capture_id\" = " + std::to_string(id) + ", \"file_path\" = \"" + path + "\"}";
    };
    EXPECT_EQ(texts, (std::vector<std::string>{addedText(1), addedText(2), addedText(77),
                                               writtenText(1, "/captures/a.fff"), writtenText(2, "/captures/b.fff"),
                                               writtenText(9, raw), writtenText(0, notRaw),
                                               // The list is empty again: the ids start over.
                                               addedText(1)}));
}

// Only a non-empty string under "device_id" names a device.
TEST(RoduduServiceDeviceId, IsTheNonEmptyStringUnderDeviceId)
{
    struct sCase {
        const char* what;
        std::function<std::unique_ptr<AgLuaTE>()> make;
        std::optional<std::string> id;
    };
    auto table = [](std::unique_ptr<AgLuaTE> value) {
        auto t = std::make_unique<AgLuaTETable>();
        if (value)
            t->SetValue("device_id", std::move(value));
        return t;
    };
    const std::vector<sCase> cases = {
        {"a string", [&] { return table(std::make_unique<AgLuaTEString>("1000")); }, "1000"},
        {"another string", [&] { return table(std::make_unique<AgLuaTEString>("x")); }, "x"},
        {"an empty string", [&] { return table(std::make_unique<AgLuaTEString>("")); }, std::nullopt},
        {"a number", [&] { return table(std::make_unique<AgLuaTENumber>(1000)); }, std::nullopt},
        {"no key", [&] { return table(nullptr); }, std::nullopt},
        {"a string, not a table", [] { return std::make_unique<AgLuaTEString>("1000"); }, std::nullopt},
        {"nothing", [] { return std::unique_ptr<AgLuaTE>(); }, std::nullopt},
    };
    for (const sCase& c : cases) {
        const std::unique_ptr<AgLuaTE> element = c.make();
        EXPECT_EQ(VNRoduduService::deviceIdFromTable(element.get()), c.id) << c.what;
    }
}

// The start-up names the browser's captures "LR_Job" in the stored preferences and restores
// the stored white balance (5500 K without one); the user's choice of mobile camera control
// is kept, not set on.
TEST_F(RoduduServiceTest, StartUpStoresTheJobNameAndRestoresTheUsersChoices)
{
    struct sCase {
        std::optional<int64_t> storedKelvin;
        std::optional<bool> storedMobile;
        int32_t kelvin;
        bool mobile;
    };
    for (const sCase& c : {sCase{std::nullopt, std::nullopt, 5500, true}, sCase{6200, false, 6200, false},
                           sCase{4100, true, 4100, true}}) {
        SCOPED_TRACE(c.kelvin);
        std::shared_ptr<CUserDefaults> defaults = Defaults();
        ASSERT_TRUE(defaults);
        defaults->RemoveValue(VNRoduduService::kColorTemperatureKey);
        defaults->RemoveValue(VNRoduduService::kMobileCameraControlKey);
        if (c.storedKelvin)
            defaults->SetValue(VNRoduduService::kColorTemperatureKey, PropertyList::Value::Integer(*c.storedKelvin));
        if (c.storedMobile)
            defaults->SetValue(VNRoduduService::kMobileCameraControlKey, PropertyList::Value::Boolean(*c.storedMobile));
        Start();
        EXPECT_EQ(service_->colorTemperature(), c.kelvin);
        const std::optional<PropertyList::Value> mobile = defaults->CopyValue(VNRoduduService::kMobileCameraControlKey);
        ASSERT_TRUE(mobile.has_value());
        EXPECT_EQ(mobile->AsBoolean(), c.mobile);
        ASSERT_TRUE(GetPreferences());
        EXPECT_EQ(GetPreferences()->GetCaptureJobName(), u"LR_Job");
        task_.reset();
    }
}

// What the start-up prepares for the interface and the camera, each read where it lands: the
// support folder under the user's data folder, the version text, the value transformer the
// white-balance field binds to, and the camera proxy's tether flag.
TEST_F(RoduduServiceTest, StartUpPreparesTheFolderVersionTransformerAndTetherFlag)
{
    Start();
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr) << "the test's environment sets the XDG folders";
    const std::string support = std::string(dataHome) + "/rodudu-varnelholm";
    std::shared_ptr<const CValueTransformer> transformer = ValueTransformerForName("LinearColorTemp");
    struct sCase {
        const char* what;
        bool holds;
    };
    const sCase cases[] = {
        {"the support folder is made under XDG_DATA_HOME", std::filesystem::is_directory(support)},
        {"the service names that folder", VNRoduduService::applicationSupportFolder() == support},
        {"the version text is \"V. \" and the build's version",
         service_->versionNumber() == std::string("V. ") + LUMIGRADE_VERSION},
        {"\"LinearColorTemp\" is a colour-temperature transformer",
         std::dynamic_pointer_cast<const ColorTempTransformer>(transformer) != nullptr},
        {"the camera proxy serves the host with the camera's own gains",
         service_->cameraProxy() != nullptr && service_->cameraProxy()->GetUseCameraGains()},
    };
    for (const sCase& c : cases)
        EXPECT_TRUE(c.holds) << c.what;
}

// A preview the camera delivers on a worker thread reaches the host from the main loop; one
// whose call is still queued when the service is gone, or that comes after, does nothing.
TEST_F(RoduduServiceTest, PreviewsFromOtherThreadsReachTheHostOnlyWhileTheServiceLives)
{
    Start();
    service_->proxy->Attach(true, 41, true);
    Poll({2});  // the camera identified: the flow hands the proxy its preview target
    ASSERT_EQ(Names(Take()), std::vector<std::string>{"deviceAdded"});
    CScriptedProxy& proxy = *service_->proxy;
    ASSERT_NE(proxy.previewCallback, nullptr);
    const RawPreviewCallback callback = proxy.previewCallback;
    const uintptr_t data = proxy.previewData;
    auto deliver = [&](int32_t imageId) {
        std::thread worker([=] {
            sCameraPreviewHeader header;
            header.imageID = imageId;
            callback(16, 12, 64, 48, nullptr, data, &header, 1);
        });
        worker.join();
    };

    deliver(31);
    const std::vector<sMessage> first = Take(1, 5000);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "objectWasAdded");
    EXPECT_EQ(first[0].text, "{\"capture_id\" = 31, \"file_name\" = \"\", \"file_size\" = 80000, \"has_sidecar\" = 0}");

    deliver(32);  // queued on the loop, not yet run
    task_.reset();
    service_ = nullptr;
    EXPECT_TRUE(Take(1, 500).empty());
}

}  // namespace

namespace {

// The mobile server as the service drives it: every "AllowRemote" it was given.
class CRecordingMobileServer : public IMobileServerControl {
public:
    explicit CRecordingMobileServer(std::vector<bool>& allowed) : allowed_(allowed) {}
    void allowRemoteConnections(bool allow) override { allowed_.push_back(allow); }
    void setMobilePassword(const std::string&) override {}
    std::string connectionStatus() const override { return {}; }
    uint64_t addStatusObserver(StatusObserver) override { return 0; }
    void removeStatusObserver(uint64_t) override {}

private:
    std::vector<bool>& allowed_;
};

}  // namespace

// The white-balance menu over the core's current correction and the defaults: a preset sets
// both values at once (the menu does not jump while they change one after the other), values
// pick the first preset that matches, and values of no preset select the custom entry.
TEST_F(RoduduServiceTest, WhiteBalancePresetsAndValuesAgree)
{
    Start();
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    CImageCorrection* correction = service_->captureFlow()->GetImageData()->GetCurrentCorrection();
    ASSERT_NE(correction, nullptr);
    auto stored = [&](const char* key) { return IntegerOfValue(defaults->CopyValue(key).value_or(PropertyList::Value())); };

    service_->setWbIndex(3);
    EXPECT_EQ(service_->wbIndex(), 3);
    EXPECT_EQ(correction->ColorTemperature, 3800);
    EXPECT_EQ(UvOffsetToTint(correction->Tint), 21);
    EXPECT_EQ(stored(VNRoduduService::kColorTemperatureKey), 3800);
    EXPECT_EQ(stored(VNRoduduService::kTintKey), 21);

    struct sStep {
        int32_t kelvin, tint, index;
    } steps[] = {{5500, 10, 1}, {5500, 0, 2}, {6500, 10, 0}, {5600, 10, 7}, {2850, 0, 5}, {2851, 0, 7}};
    for (const sStep& s : steps) {
        SCOPED_TRACE(testing::Message() << s.kelvin << " K tint " << s.tint);
        service_->setColorTemperature(s.kelvin);
        service_->setTint(s.tint);
        EXPECT_EQ(service_->wbIndex(), s.index);
        EXPECT_EQ(service_->colorTemperature(), s.kelvin);
    }
    // The custom entry again changes nothing.
    service_->setWbIndex(7);
    EXPECT_EQ(service_->colorTemperature(), 2851);
    EXPECT_EQ(service_->tint(), 0);
}

TEST_F(RoduduServiceTest, AllowRemoteReachesTheMobileServer)
{
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    defaults->SetValue(VNRoduduService::kAllowRemoteKey, PropertyList::Value::Boolean(true));
    std::vector<bool> allowed;
    SetPreferences(nullptr);
    auto made = std::make_unique<CScriptedService>(loop_);
    made->setMobileServer(std::make_unique<CRecordingMobileServer>(allowed));
    made->init();
    defaults->SetValue(VNRoduduService::kAllowRemoteKey, PropertyList::Value::Boolean(false));
    defaults->SetValue(VNRoduduService::kAllowRemoteKey, PropertyList::Value::Boolean(true));
    EXPECT_EQ(allowed, (std::vector<bool>{true, false, true}));
    made.reset();
    defaults->SetValue(VNRoduduService::kAllowRemoteKey, PropertyList::Value::Boolean(false));
    EXPECT_EQ(allowed.size(), 3u);
    defaults->RemoveValue(VNRoduduService::kAllowRemoteKey);
}

namespace {

// A TCP port on the loopback that nothing listens on just now.
int FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Whether a companion could connect to the port on the loopback now.
bool Accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        close(fd);
    return connected;
}

}  // namespace

// The controls the desktop shell is given drive the companion server the service built: the
// switch opens and closes its listener, the status is the server's own and the password is
// stored hashed, never as typed.
TEST_F(RoduduServiceTest, ShellControlsDriveTheServiceOwnServer)
{
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    defaults->SetValue(VNRoduduService::kMobilePortKey, PropertyList::Value::Integer(port));
    defaults->SetValue(VNRoduduService::kAllowRemoteKey, PropertyList::Value::Boolean(false));
    Start();
    ASSERT_NE(service_->mobileController(), nullptr);
    IMobileServerControl& controls = service_->mobileServer();
    EXPECT_FALSE(Accepts(port));

    controls.allowRemoteConnections(true);
    EXPECT_TRUE(service_->mobileController()->remoteAllowed());
    EXPECT_TRUE(Accepts(port));
    controls.allowRemoteConnections(false);
    EXPECT_FALSE(service_->mobileController()->remoteAllowed());
    EXPECT_FALSE(Accepts(port));
    EXPECT_EQ(controls.connectionStatus(), service_->mobileController()->remoteStatus());

    controls.setMobilePassword("darkroom");
    std::optional<PropertyList::Value> stored = defaults->CopyValue(IMobileServerControl::kPasswordKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->AsString(), "darkroom");
    EXPECT_FALSE(stored->AsString().empty());
    controls.setMobilePassword("");
    EXPECT_FALSE(defaults->CopyValue(IMobileServerControl::kPasswordKey).has_value());
    defaults->RemoveValue(VNRoduduService::kMobilePortKey);
    defaults->RemoveValue(VNRoduduService::kAllowRemoteKey);
}

namespace {

// Counts the alerts with buttons and keeps their texts.
class CCountingPresenter : public CAlertPresenter {
public:
    void Alert(const std::string&) override {}
    int AlertWithButtons(const std::string& message, const std::string& informative, const std::string&,
                         const std::string&, const std::string&) override
    {
        shown.push_back(message + " / " + informative);
        return 1;
    }
    bool Confirm(const std::string&) override { return true; }
    void Notify(const std::string&, const std::string&, const std::string&) override {}
    std::vector<std::string> shown;
};

}  // namespace

// The full application named by the setting runs (this test program stands for it): one
// alert a run, however many polls see it; without the setting no alert at all.
TEST_F(RoduduServiceTest, FullApplicationIsWarnedOfOncePerRun)
{
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    ASSERT_FALSE(self.empty());
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    auto presenter = std::make_shared<CCountingPresenter>();
    const std::shared_ptr<CAlertPresenter> before = GetAlertPresenter();
    SetAlertPresenter(presenter);
    defaults->RemoveValue(VNRoduduService::kFullApplicationKey);
    Start();
    Poll({0, 0});
    EXPECT_TRUE(presenter->shown.empty());
    defaults->SetValue(VNRoduduService::kFullApplicationKey, PropertyList::Value::String(self));
    Poll({0, 0, 0});
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0], gMessageFactory->GetMessage("RoduduPlugin#0", -1) + " / " +
                                       gMessageFactory->GetMessage("RoduduPlugin#1", -1));
    defaults->RemoveValue(VNRoduduService::kFullApplicationKey);
    SetAlertPresenter(before);
}
