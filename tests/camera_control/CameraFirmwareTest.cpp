// The back firmware update over the scripted device and a clock of the test's own: the two
// writes that hand the image over, the timings by protocol, the restart and the wait for the
// camera to come back, the user's answers, the update at the first connection and the
// images that are never sent.

#include "CameraFixture.h"

#include "camera/control/CameraProxyDirect.h"
#include "camera/control/FirmwareImage.h"
#include "camera/device/CameraDevice.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace CameraDevice;
using namespace lgtest;

namespace {

// Runs the firmware update of a camera object against a scripted device and checks what was
// written, which restart actions followed and what the user saw. Time is simulated: each pause the
// camera asks for is recorded and added to the fixture's clock, so waits of a minute take no real
// time. The progress display reads the same clock to decide when it counts as cancelled, and the
// fixture uses it to decide when the camera is seen again. Tests with a table of cases call
// TearDown and SetUp themselves, so each case has a fresh device, camera and presenter.
constexpr Location kPlainWrite = MakeLocation(kFirmwareCameraData, 0);
constexpr Location kCommitWrite = MakeLocation(kFirmwareCameraData, 1);

// Answers at once and keeps the texts, so a test can check both which dialogs came and in what
// order. A test that wants a "no" has to set answer before it starts the update.
class CRecordingPresenter : public CAlertPresenter {
public:
    void Alert(const std::string& text) override { alerts.push_back(text); }
    int AlertWithButtons(const std::string& message, const std::string&, const std::string&, const std::string&,
                         const std::string&) override
    {
        // The message joins the plain alerts, so a count of alerts covers both kinds. The button
        // texts are dropped and 1 is returned as the choice.
        alerts.push_back(message);
        return 1;
    }
    bool Confirm(const std::string& text) override
    {
        questions.push_back(text);
        return answer;
    }
    void Notify(const std::string&, const std::string&, const std::string&) override {}

    std::vector<std::string> alerts;
    std::vector<std::string> questions;
    bool answer = true;
};

/// A display that records what the update did with it; cancel from a given time on.
class CRecordingProgress : public CProgress {
public:
    // Holds the clock by reference, so the clock must outlive the display and each pause is
    // visible here at once.
    explicit CRecordingProgress(const uint32_t& clock) : clock_(clock) {}
    void Start(uint32_t maximum, const std::string& text) override
    {
        // The base class gets the call too, because the tests read its GetLastValue afterwards.
        CProgress::Start(maximum, text);
        maximums.push_back(maximum);
        texts.push_back(text);
    }
    void SetText(const std::string& text) override { texts.push_back(text); }
    void Stop() override { ++stops; }
    void SetCancelEnabled(bool enabled) override
    {
        CProgress::SetCancelEnabled(enabled);
        cancelEnabled = enabled;
    }
    // Cancelling depends on time alone: with cancelFrom 26000 the answer is false at 25900 and
    // true from 26000 on. The default UINT32_MAX keeps it out of the way in the other tests.
    bool IsCancelled() override { return clock_ >= cancelFrom; }

    std::vector<uint32_t> maximums;
    std::vector<std::string> texts;
    int stops = 0;
    // Starts as true, so finding it false proves that the update itself switched cancelling off.
    bool cancelEnabled = true;
    uint32_t cancelFrom = UINT32_MAX;

private:
    const uint32_t& clock_;
};

// Connects one camera to one scripted device on protocol 2 with firmware 1.2.3. Tests may change
// the device's parameters and write results after SetUp, before they start the update.
class CameraFirmwareTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        // Reset here and not just in the member initialisers, since a test may run SetUp several
        // times on the same object.
        now = 1000;
        readyAt = 0;
        pauses.clear();
        // A new presenter for each SetUp makes its lists start empty, so the alert and question
        // counts belong to one case.
        presenter = std::make_shared<CRecordingPresenter>();
        CreateMessageFactory();
        gMessageFactory->SetPresenter(presenter);
        device = MakeDevice();
        device->AddInt("Protocol", 2);
        device->AddInt("FirmwareVersion", 0);
        // The version of component 19, the component that Image builds for. 0x01020300 reads
        // 1.2.3, which makes 0x01020400 newer and 0x01020200 older.
        device->SetValue("FirmwareVersion,19", MakeIntParameter(0x01020300));
        camera = std::make_unique<CTestCamera>();
        // Clock and pause handler are in place before Connect, so nothing the connection starts
        // can wait in real time.
        camera->clock = &now;
        camera->onPause = [this](uint32_t ms) {
            pauses.push_back(ms);
            now += ms;
            // With readyAt at 0 the camera does not come back. Otherwise the flag is set by the
            // first pause that ends at or after readyAt, not at the exact moment.
            if (readyAt && now >= readyAt)
                camera->fDeviceReadySeen = true;
        };
        Connect(*camera, *device);
    }
    void TearDown() override
    {
        // The holder was given a plain pointer to the device, so the device is taken out while
        // both still exist; the camera goes next.
        if (device && camera)
            Disconnect(*camera, *device);
        camera.reset();
        // The message factory is global and outlives the test, so it must not keep this test's
        // presenter.
        gMessageFactory->SetPresenter(nullptr);
    }

    /// An image for component 19 at the version, with a payload that matches its digest.
    static std::vector<uint8_t> Image(uint32_t version)
    {
        // The version appears both for the image and for its component entry. Payload and size are
        // fixed, so images differ only by version.
        return BuildFirmwareImage(version, 19, {{19, version}}, std::vector<uint8_t>(300, 0x5C));
    }
    /// The time of each restart action sent, with its two bytes.
    std::vector<std::vector<uint8_t>> RestartActions()
    {
        std::vector<std::vector<uint8_t>> bytes;
        for (const CTestPixelReadDevice::sAction& action : device->Actions()) {
            // Only action number 5 is kept, in the order sent, so a whole restart sequence such as
            // {1, 0} then {0, 1} can be compared at once.
            if (action.action == 5)
                bytes.push_back(action.bytes);
        }
        return bytes;
    }
    std::vector<Location> WrittenLocations()
    {
        // Lists attempts, not successes: a write the device is scripted to refuse still appears,
        // which is how the tests see the plain write followed by the commit write.
        std::vector<Location> locations;
        for (const CTestPixelReadDevice::sDataWrite& write : device->DataWrites())
            locations.push_back(write.location);
        return locations;
    }
    void WriteSupportFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        CFileSpec spec = GetApplicationSupportSpec();
        spec.AppendName(name.c_str());
        // Opening truncates an earlier case's file of the same name, and the stream closes on
        // return, so the camera can read the complete file afterwards.
        std::ofstream out(spec.GetFullPath(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    uint32_t now = 1000;
    uint32_t readyAt = 0;
    std::vector<uint32_t> pauses;
    std::shared_ptr<CRecordingPresenter> presenter = std::make_shared<CRecordingPresenter>();
    // Declared before the camera, so it is destroyed after it.
    std::unique_ptr<CTestPixelReadDevice> device;
    std::unique_ptr<CTestCamera> camera;
};

// No result is scripted for the plain write, so the device accepts it and the update ends there
// with 0: no commit write, progress range, alert or restart.
TEST_F(CameraFirmwareTest, ACameraThatHoldsTheImageTakesThePlainWriteAndNothingIsShown)
{
    const std::vector<uint8_t> image = Image(0x01020400);
    CRecordingProgress progress(now);
    bool opened = false;
    bool restart = false;
    EXPECT_EQ(camera->DownloadCIM(&progress, opened, restart, false, image.data(), uint32_t(image.size())), 0);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(restart);
    EXPECT_TRUE(progress.maximums.empty());
    EXPECT_TRUE(presenter->alerts.empty());
    ASSERT_EQ(device->DataWrites().size(), 1u);
    EXPECT_EQ(device->DataWrites()[0].location, kPlainWrite);
    EXPECT_EQ(device->DataWrites()[0].bytes, image);
    EXPECT_TRUE(RestartActions().empty());
}

TEST_F(CameraFirmwareTest, AFailedCommitIsAnErrorTheUserSees)
{
    // The refusal of the plain write is what leads the update on to the commit write; the commit's
    // own failure then decides the result.
    device->writeDataResults[kPlainWrite] = kDeviceNotSupported;
    device->writeDataResults[kCommitWrite] = kDeviceFailed;
    const std::vector<uint8_t> image = Image(0x01020400);
    CRecordingProgress progress(now);
    bool opened = false;
    bool restart = false;
    EXPECT_EQ(camera->DownloadCIM(&progress, opened, restart, false, image.data(), uint32_t(image.size())), -1);
    EXPECT_FALSE(restart);
    EXPECT_EQ(WrittenLocations(), (std::vector<Location>{kPlainWrite, kCommitWrite}));
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0], gMessageFactory->GetMessage("Camera", 17));
    // Without this check, a missing message text would make both sides of the comparison above
    // empty and equal.
    EXPECT_FALSE(presenter->alerts[0].empty());
    EXPECT_TRUE(RestartActions().empty());
    // The failure comes back before the install wait, so the clock has not moved.
    EXPECT_TRUE(pauses.empty());
}

// The install wait by protocol; then the restart: on protocol 2 the camera restarts at once
// and the user is told to switch it off and on; on protocol 4 the update waits until the camera
// is seen again and lets it resume.
TEST_F(CameraFirmwareTest, TimingsAndTheRestartByProtocol)
{
    struct sCase {
        int32_t protocol;
        uint32_t maximum;
        uint32_t installWait;
        bool restartPending;
        std::vector<std::vector<uint8_t>> restarts;
        size_t alerts;
    };
    // Protocol 2 shows a range of 1000, waits 40 s, leaves the restart pending and alerts twice.
    // Protocol 4 has range 0, waits 20 s, sends a second action to resume and alerts nobody.
    const sCase cases[] = {
        {2, 1000, 40000, true, {{1, 0}}, 2},
        {4, 0, 20000, false, {{1, 0}, {0, 1}}, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.protocol);
        // GoogleTest has already run SetUp before the body, so each round first takes that state
        // down. The last round's state is left to GoogleTest's own TearDown.
        TearDown();
        SetUp();
        device->SetValue("Protocol", MakeIntParameter(c.protocol));
        device->writeDataResults[kPlainWrite] = kDeviceNotSupported;
        const uint32_t start = now;
        // For protocol 4 this is 1000 + 20000 + 3000 = 24000, which ends its wait. For protocol 2
        // it is 44000, inside the 5 s pause between the alerts, and does not shorten it.
        readyAt = start + c.installWait + 3000;  // the camera comes back 3 s after the wait
        const std::vector<uint8_t> image = Image(0x01020400);
        CRecordingProgress progress(now);
        bool opened = false;
        bool restart = false;
        EXPECT_EQ(camera->DownloadCIM(&progress, opened, restart, false, image.data(), uint32_t(image.size())), 0);
        EXPECT_TRUE(opened);
        EXPECT_FALSE(progress.cancelEnabled);
        // Comparing the whole list also proves that the display was started exactly once.
        EXPECT_EQ(progress.maximums, std::vector<uint32_t>{c.maximum});
        EXPECT_EQ(restart, c.restartPending);
        EXPECT_EQ(RestartActions(), c.restarts);
        EXPECT_EQ(presenter->alerts.size(), c.alerts);
        EXPECT_EQ(WrittenLocations(), (std::vector<Location>{kPlainWrite, kCommitWrite}));
        EXPECT_DOUBLE_EQ(progress.GetLastValue(), c.maximum);
        // Every wait pauses; none spins and none is longer than a round.
        ASSERT_FALSE(pauses.empty());
        for (uint32_t pause : pauses) {
            // A pause of 0 would leave the simulated clock where it is, and a loop waiting for
            // time to pass would not end.
            EXPECT_GT(pause, 0u);
            EXPECT_LE(pause, CCamera::kFirmwareWaitStepMs);
        }
        if (c.protocol == 4)
            EXPECT_EQ(now - start, c.installWait + 3000);
        else
            EXPECT_EQ(now - start, c.installWait + 5000);  // the pause between the two alerts
    }
}

// On protocol 4 a cancel while waiting for the camera makes the result -6, and the wait goes
// on to its limit when the camera does not come back; the camera is still let resume.
TEST_F(CameraFirmwareTest, ACancelWhileWaitingForTheCameraGivesMinusSix)
{
    device->SetValue("Protocol", MakeIntParameter(4));
    device->writeDataResults[kPlainWrite] = kDeviceNotSupported;
    const uint32_t start = now;
    const std::vector<uint8_t> image = Image(0x01020400);
    CRecordingProgress progress(now);
    // The clock starts at 1000 and the install wait ends at 21000, so the cancel at 26000 falls 5
    // s into the wait for the camera. readyAt stays 0, so the camera does not return.
    progress.cancelFrom = start + 25000;
    bool opened = false;
    bool restart = false;
    EXPECT_EQ(camera->DownloadCIM(&progress, opened, restart, false, image.data(), uint32_t(image.size())), -6);
    EXPECT_EQ(RestartActions(), (std::vector<std::vector<uint8_t>>{{1, 0}, {0, 1}}));
    // The lower bound shows that the cancel does not cut the wait short: 20 s to install plus the
    // full 42 s limit. The upper bound allows one wait step of overrun.
    EXPECT_GE(now - start, 20000u + 42000u);
    EXPECT_LE(now - start, 20000u + 42000u + CCamera::kFirmwareWaitStepMs);
}

TEST_F(CameraFirmwareTest, WaitWithProgressMovesTheDisplayInRounds)
{
    CRecordingProgress progress(now);
    progress.Start(1000, "");
    // 1050 ms gives ten rounds of 100 and a last one of 50. The display still ends at 1000, its
    // maximum, because it moves by the share of the wait that has passed, not by milliseconds.
    camera->WaitWithProgress(1050, &progress);
    EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 50}));
    EXPECT_DOUBLE_EQ(progress.GetLastValue(), 1000);
    pauses.clear();
    // Without a display the rounds stay the same: 250 is 100, 100 and 50.
    camera->WaitWithProgress(250, nullptr);
    EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 100, 50}));
}

TEST_F(CameraFirmwareTest, TheUpdateAtTheFirstConnection)
{
    struct sCase {
        const char* name;
        std::vector<uint8_t> image;
        bool noUpdateKey;
        bool force;
        bool sent;
    };
    std::vector<uint8_t> damaged = Image(0x01020400);
    // One flipped bit is enough to make payload and digest disagree while the size stays the same.
    damaged.back() ^= 1;
    // The device holds 1.2.3, so 1.2.4 is sent by itself and 1.2.3 only when forced. The key holds
    // back even a newer image, and force does not get a damaged one through.
    const sCase cases[] = {
        {"newer image", Image(0x01020400), false, false, true},
        {"NOFIRMWAREUPDATE", Image(0x01020400), true, false, false},
        {"same version", Image(0x01020300), false, false, false},
        {"same version forced", Image(0x01020300), false, true, true},
        {"damaged, forced", damaged, false, true, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The update on connection is given no image, so it has to find this file in the support
        // folder; the file must exist before the call.
        WriteSupportFile("VARNLX29.CIM", c.image);
        // The cases without the key load a text as well, so none of them runs on the text of the
        // case before.
        std::string calibration = c.noUpdateKey ? "NOFIRMWAREUPDATE\n" : "OTHERKEY 1\n";
        std::vector<char> text(calibration.begin(), calibration.end());
        size_t length = text.size();
        ASSERT_TRUE(ReadCalibrationFile(text, length, true, nullptr));
        bool opened = false;
        // Starts as true so that the check for false shows the call wrote it.
        bool restart = true;
        // True comes back even when nothing was sent, so only the device's list of writes tells
        // whether an update took place.
        EXPECT_TRUE(camera->FirmwareUpdateOnInit(nullptr, opened, restart, c.force));
        EXPECT_FALSE(restart);
        EXPECT_EQ(!device->DataWrites().empty(), c.sent);
        // Sent or not, the reservation of the device must be released again.
        EXPECT_FALSE(camera->fDeviceReserved.load());
    }
}

TEST_F(CameraFirmwareTest, TheUserDecidesAndDamagedImagesAreNeverSent)
{
    struct sCase {
        const char* name;
        uint32_t version;
        bool damage;
        bool answer;
        int result;
        bool sent;
        int question;  // the Camera message asked, 0 for none
    };
    // Question 11 goes with a newer image, 10 with an older and 9 with the same version. A refusal
    // by the user is no error and gives 0; only the damaged image gives -1, and it is rejected
    // before a question is asked.
    const sCase cases[] = {
        {"newer, yes", 0x01020400, false, true, 0, true, 11},
        {"newer, no", 0x01020400, false, false, 0, false, 11},
        {"older, yes", 0x01020200, false, true, 0, true, 10},
        {"same, no", 0x01020300, false, false, 0, false, 9},
        {"damaged", 0x01020400, true, true, -1, false, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Must follow SetUp, which replaces the presenter and with it the answer.
        presenter->answer = c.answer;
        std::vector<uint8_t> image = Image(c.version);
        if (c.damage)
            image.back() ^= 1;
        EXPECT_EQ(camera->UpdateBackFirmware(nullptr, image.data(), uint32_t(image.size())), c.result);
        EXPECT_EQ(!device->DataWrites().empty(), c.sent);
        if (c.question == 0) {
            EXPECT_TRUE(presenter->questions.empty());
            ASSERT_FALSE(presenter->alerts.empty());
            EXPECT_EQ(presenter->alerts[0], gMessageFactory->GetMessage("Camera", 18));
            continue;
        }
        ASSERT_EQ(presenter->questions.size(), 1u);
        if (c.question == 9) {
            EXPECT_EQ(presenter->questions[0], gMessageFactory->GetMessage("Camera", 9));
        } else {
            // Both versions must be in the text, the installed 1.2.3 and the image's, such as
            // 1.2.4. Searching for them leaves the wording around them free.
            EXPECT_NE(presenter->questions[0].find("1.2.3"), std::string::npos) << presenter->questions[0];
            EXPECT_NE(presenter->questions[0].find(CCamera::FormatFirmwareVersion(c.version)), std::string::npos)
                << presenter->questions[0];
        }
        // Protocol 2 is told to keep the camera on before anything is sent.
        if (c.sent) {
            ASSERT_FALSE(presenter->alerts.empty());
            EXPECT_EQ(presenter->alerts[0], gMessageFactory->GetMessage("Camera", 16));
        }
    }
}

TEST(CameraFirmwareVersionTest, VersionTexts)
{
    // The upper three bytes are the numbers and the lowest a letter: 0x04020161 gives 4, 2, 1 and
    // 'a'. A lowest byte of 0, or one that is no letter such as '7', adds nothing.
    EXPECT_EQ(CCamera::FormatFirmwareVersion(0x04020100 | 'a'), "4.2.1a");
    EXPECT_EQ(CCamera::FormatFirmwareVersion(0x01020300), "1.2.3");
    EXPECT_EQ(CCamera::FormatFirmwareVersion(0xFFFFFF00 | '7'), "255.255.255");
}

}  // namespace
