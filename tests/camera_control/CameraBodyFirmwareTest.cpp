// The body firmware update over the scripted device and the simulated module bus of the
// camera body: packages written by the simulator's package writer, refused whole before
// anything reaches the bus, scripts that install, end with their own code, loop or hold an
// unknown operation, and the body's mode at the end of a run.

#include "CameraFixture.h"

#include "SimModuleBus.h"
#include "SimPackage.h"
#include "camera/link/FirmwareDownload.h"
#include "camera/link/FirmwarePackageRun.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/MessageFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace lgtest;
using backsim::CPackageWriter;
using backsim::CSimModuleBus;

namespace {

// The multiplier and modulus both sides must share: Build uses them to write a package, and
// CBodyCamera returns the same pair from GetFirmwareDownloadConstants for reading it. Changing
// them on one side only would make the packages unreadable, and the tests would then fail for the
// wrong reason.
constexpr uint32_t kK = 48271;
constexpr uint32_t kM = 2147483647;
constexpr uint32_t kSeed = 0x0BADF00D;
// Restarted() compares this byte for byte with each message the bus recorded, so every byte must
// match for a restart to count.
const std::vector<uint8_t> kRestartMessage = {0, 0x8E, 1, 0xF0};

/// Hands every call on to a bus the test keeps, so that the bus outlives the library.
class CForwardingRelay : public CVNFQubrix {
public:
    explicit CForwardingRelay(CVNFQubrix& bus) : bus_(bus) {}
    int Connect() override { return bus_.Connect(); }
    int Disconnect() override { return bus_.Disconnect(); }
    bool IsConnected() const override { return bus_.IsConnected(); }
    int SendMessage(const uint8_t* message) override { return bus_.SendMessage(message); }
    int WaitTransmitDone() override { return bus_.WaitTransmitDone(); }
    int ReceiveMessage(uint8_t* buffer) override { return bus_.ReceiveMessage(buffer); }
    int SetWakeUp(bool on) override { return bus_.SetWakeUp(on); }
    bool SupportsBulkDownload() override { return bus_.SupportsBulkDownload(); }
    int BulkDownload(const uint8_t* image, uint32_t size) override { return bus_.BulkDownload(image, size); }
    int GetBulkStatus(int& status, int& progress) override { return bus_.GetBulkStatus(status, progress); }
    uint8_t GetOwnAddress() override { return bus_.GetOwnAddress(); }
    int Reboot() override { return bus_.Reboot(); }

private:
    // Not owned. Destroying the relay leaves the bus and its record of sent messages for the test
    // to inspect, but the bus must outlive every relay made over it.
    CVNFQubrix& bus_;
};

class CBodyCamera : public CTestCamera {
public:
    // Dereferences bus, so the pointer must be set before the camera asks for its relay; SetUp
    // does this ahead of Connect. Each call makes a new relay over the same simulated bus.
    std::unique_ptr<CVNFQubrix> MakeModuleBusRelay() override { return std::make_unique<CForwardingRelay>(*bus); }
    sFirmwareDownloadConstants GetFirmwareDownloadConstants() override
    {
        sFirmwareDownloadConstants constants;
        constants.scrambleMultiplier = kK;
        constants.scrambleModulus = kM;
        return constants;
    }
    CSimModuleBus* bus = nullptr;
};

// Stands in for the user: it answers at once and keeps what was shown, so that a test can check
// both the texts and how many there were.
class CRecordingPresenter : public CAlertPresenter {
public:
    void Alert(const std::string& text) override { alerts.push_back(text); }
    // Goes into the same list as plain alerts, so a count of alerts covers both kinds. The button
    // texts are dropped.
    int AlertWithButtons(const std::string& message, const std::string&, const std::string&, const std::string&,
                         const std::string&) override
    {
        alerts.push_back(message);
        return 1;
    }
    bool Confirm(const std::string& text) override
    {
        questions.push_back(text);
        return answer;
    }
    void Notify(const std::string&, const std::string&, const std::string&) override {}
    // True when some alert ends with the given text. The length is tested first because the
    // subtraction is unsigned and would wrap for a shorter alert. With " (1001)", 7 characters, an
    // alert of 20 characters is compared from position 13.
    bool Saw(const std::string& ending) const
    {
        return std::any_of(alerts.begin(), alerts.end(), [&](const std::string& alert) {
            return alert.size() >= ending.size() && alert.compare(alert.size() - ending.size(), ending.size(), ending) == 0;
        });
    }

    std::vector<std::string> alerts;
    std::vector<std::string> questions;
    bool answer = true;
};

class CameraBodyFirmwareTest : public CameraFixture {
protected:
    // The order matters: the message factory must exist before it is given the presenter, and the
    // camera needs its bus and clock before Connect. HowAScriptEnds calls this again for each
    // case, so it must build everything afresh.
    void SetUp() override
    {
        CameraFixture::SetUp();
        CreateMessageFactory();
        gMessageFactory->SetPresenter(presenter);
        SetAlertPresenter(presenter);
        device = MakeDevice();
        device->AddInt("Protocol", 2);
        camera = std::make_unique<CBodyCamera>();
        camera->bus = &bus;
        camera->clock = &now;
        // A pause moves the scripted clock on instead of sleeping, so waits in the update pass
        // without real time going by.
        camera->onPause = [this](uint32_t ms) { now += ms; };
        Connect(*camera, *device);
    }
    // Disconnects while camera and device both still exist, then drops the camera before the
    // presenter is unregistered. It dereferences the camera, so a second call needs a SetUp in
    // between.
    void TearDown() override
    {
        Disconnect(*camera, *device);
        camera.reset();
        gMessageFactory->SetPresenter(nullptr);
        SetAlertPresenter(nullptr);
    }

    /// A script package: the steps, started at step 0.
    static CPackageWriter Script(std::vector<CPackageWriter::sStep> steps, uint16_t version = 6)
    {
        CPackageWriter writer(version);
        writer.SetInfoTexts("Body firmware 3.0", "Needed for the new lenses");
        writer.AddMessage("Keep the camera on");
        writer.SetScript(std::move(steps), 0);
        return writer;
    }
    // Every package goes to the same path and replaces the one before, so a returned spec is good
    // only until the next call. Empty bytes leave an empty file, which the "empty file" case
    // relies on.
    CFileSpec WritePackage(const std::vector<uint8_t>& bytes)
    {
        CFileSpec spec = GetApplicationSupportSpec();
        spec.AppendName("body.qmtf");
        std::ofstream out(spec.GetFullPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return CFileSpec(spec.GetFullPath().c_str(), CFileSpec::kReadOnly);
    }
    bool Restarted() const
    {
        return std::find(bus.Sent().begin(), bus.Sent().end(), kRestartMessage) != bus.Sent().end();
    }

    // The camera keeps pointers to now and bus. Both are declared before it and are therefore
    // destroyed after it.
    uint32_t now = 5000;
    CSimModuleBus bus{{0x11, 0x22, 0x33}, {0xA5, 0x5A}, 0x77};
    std::shared_ptr<CRecordingPresenter> presenter = std::make_shared<CRecordingPresenter>();
    std::unique_ptr<CTestPixelReadDevice> device;
    std::unique_ptr<CBodyCamera> camera;
};

// A script that tests the body's mode, shows its message and ends: the body is restarted
// into its new firmware and the user is told of the success.
TEST_F(CameraBodyFirmwareTest, AScriptThatEndsWellInstalls)
{
    // A step holds an operation, its argument, and the successors for a true and a false outcome.
    // A successor is a step index, or 0xFF00 plus an end code. Here the run goes from step 0 to 1
    // to 2 and ends through 0xFF00 with code 0; a failure in step 0 would end through 0xFF01 with
    // code 1.
    const CFileSpec file = WritePackage(Script({{5, 0, 1, 0xFF01}, {0, 0, 2, 0xFF02}, {3, 0, 0xFF00, 0xFF00}})
                                            .Build(kSeed, kK, kM));
    EXPECT_EQ(camera->UpdateBodyFirmware(nullptr, file, false), 0);
    ASSERT_EQ(presenter->questions.size(), 1u);
    EXPECT_NE(presenter->questions[0].find("Body firmware 3.0"), std::string::npos);
    EXPECT_NE(presenter->questions[0].find("Needed for the new lenses"), std::string::npos);
    EXPECT_TRUE(Restarted());
    // The restart is expected as a message on the bus, not through the relay's Reboot call.
    EXPECT_EQ(bus.Reboots(), 0);
    EXPECT_FALSE(camera->fDeviceReserved.load());
}

// Packages refused whole: nothing is asked and nothing reaches the bus.
TEST_F(CameraBodyFirmwareTest, BadPackagesNeverReachTheCamera)
{
    std::vector<uint8_t> wrongMagic = Script({{3, 0, 0xFF00, 0xFF00}}).Build(kSeed, kK, kM);
    wrongMagic[0] = 'K';
    std::vector<uint8_t> version8 = Script({{3, 0, 0xFF00, 0xFF00}}).Build();
    version8[4] = 8;
    std::vector<uint8_t> cut = Script({{3, 0, 0xFF00, 0xFF00}}).Build(kSeed, kK, kM);
    cut.resize(cut.size() - 9);  // the extension table now lies past the end
    // The script has one step, so 0 is the only valid index; 7 is neither a step nor an end code.
    std::vector<uint8_t> badSuccessor = Script({{3, 0, 7, 0xFF00}}).Build(kSeed, kK, kM);
    struct sCase {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
        std::string alert;
    };
    const sCase cases[] = {
        {"wrong magic", wrongMagic, 0x82, ""},
        {"version 8", version8, 0x83, "Incorrect file version!. Please use the lastest version of Tintwell."},
        {"offsets past the end", cut, 0x82, "Downloading Q-system firmware failed!"},
        {"a successor past the last step", badSuccessor, 0x82, "Downloading Q-system firmware failed!"},
        {"empty file", {}, 0x80, "Failed to read the file!"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        presenter->alerts.clear();
        EXPECT_EQ(camera->UpdateBodyFirmware(nullptr, WritePackage(c.bytes), false), c.code);
        // Only the alerts are cleared between cases. Questions and sent messages add up over the
        // loop, so these two checks also cover the cases before.
        EXPECT_TRUE(presenter->questions.empty());
        EXPECT_TRUE(bus.Sent().empty());
        ASSERT_EQ(presenter->alerts.size(), 1u);
        // An empty text means the wording is not checked; exactly one alert is still required.
        if (!c.alert.empty()) {
            EXPECT_EQ(presenter->alerts[0], c.alert);
        }
    }
}

// How a script ends decides the code: its own end code, an unknown operation, a loop that
// never ends, the user's no, and a body left in service mode.
TEST_F(CameraBodyFirmwareTest, HowAScriptEnds)
{
    struct sCase {
        const char* name;
        std::vector<CPackageWriter::sStep> steps;
        bool answer;
        CSimModuleBus::eMode mode;
        int code;
        bool restarted;
        std::string alertEnding;
    };
    // "endless" names itself as successor, so only the run's own limit can stop it, with the same
    // code as an unknown operation. The flag cases share a testing step: with flag 7 set it leaves
    // through 0xFF00 with code 0, unset through 0xFF03 with code 3. In "service mode" the script
    // itself ends with 0, yet the body's mode decides the result.
    const sCase cases[] = {
        {"own end code", {{3, 0, 0xFF05, 0xFF05}}, true, CSimModuleBus::eMode::kNormal, 5, false, ""},
        {"operation 9", {{9, 0, 0xFF00, 0xFF00}}, true, CSimModuleBus::eMode::kNormal, 0x8E, false, " (1001)"},
        {"endless", {{3, 0, 0, 0}}, true, CSimModuleBus::eMode::kNormal, 0x8E, false, " (1001)"},
        {"user says no", {{3, 0, 0xFF00, 0xFF00}}, false, CSimModuleBus::eMode::kNormal, 0x84, false, ""},
        {"service mode", {{3, 0, 0xFF00, 0xFF00}}, true, CSimModuleBus::eMode::kService, 0x8B, false, ""},
        {"flag set and tested", {{2, 7, 1, 1}, {4, 7, 0xFF00, 0xFF03}}, true, CSimModuleBus::eMode::kNormal, 0, true,
         ""},
        {"flag tested unset", {{4, 7, 0xFF00, 0xFF03}}, true, CSimModuleBus::eMode::kNormal, 3, false, ""},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is rebuilt by hand for each case. The old camera goes first because it
        // refers to the bus, and the new presenter must be in place before SetUp registers it.
        TearDown();
        // Assigned in place, so the address SetUp hands to the camera stays valid while messages
        // and mode start afresh.
        bus = CSimModuleBus({0x11, 0x22, 0x33}, {0xA5, 0x5A}, 0x77);
        presenter = std::make_shared<CRecordingPresenter>();
        SetUp();
        presenter->answer = c.answer;
        bus.SetMode(c.mode);
        const CFileSpec file = WritePackage(Script(c.steps).Build(kSeed, kK, kM));
        EXPECT_EQ(camera->UpdateBodyFirmware(nullptr, file, false), c.code);
        EXPECT_EQ(Restarted(), c.restarted);
        if (!c.alertEnding.empty()) {
            EXPECT_TRUE(presenter->Saw(c.alertEnding));
        }
    }
}

TEST_F(CameraBodyFirmwareTest, WithoutACameraNothingIsRead)
{
    Disconnect(*camera, *device);
    const CFileSpec file = WritePackage(Script({{3, 0, 0xFF00, 0xFF00}}).Build(kSeed, kK, kM));
    EXPECT_EQ(camera->UpdateBodyFirmware(nullptr, file, false), 0x86);
    EXPECT_TRUE(presenter->questions.empty());
    // Connected again because TearDown disconnects the camera once more.
    Connect(*camera, *device);
}

}  // namespace
