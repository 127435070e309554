// The back firmware update: the bundled image on the first connection, an image the user
// chose, the two writes that hand it to the camera and the wait for the camera's restart.

#include "camera/control/Camera.h"
#include "camera/control/CameraFiles.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/ParameterNames.h"
#include "camera/link/FirmwareDownload.h"
#include "camera/link/FirmwarePackageRun.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TimeLine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

using namespace CameraDevice;
using CameraControl::ReadWholeFile;
using CameraControl::SupportFilePath;

namespace {

constexpr uint32_t kBackImageFileType = 25;
// The same action number is sent twice in DownloadCIM, with different bytes: {1, 0} after the
// install wait and {0, 1} once the come-back wait is over.
constexpr uint32_t kRestartAction = 5;
constexpr uint32_t kRestartWaitMs = 40000;
constexpr uint32_t kShortRestartWaitMs = 20000;
// The come-back wait ends at the first look after this limit. Since the bar is scaled by 45000, it
// stands near 41999 / 45000 = 0.93 then, and the jump to 1.0 is left to the code after the loop.
constexpr uint32_t kComeBackLimitMs = 41999;
constexpr double kComeBackScaleMs = 45000.0;
constexpr uint32_t kManualRestartPauseMs = 5000;
constexpr const char* kFirmwareConstantsFile = "FirmwareDownload.conf";
/// Packages are a few MiB; anything far larger is not read.
constexpr uintmax_t kMaxFirmwarePackageBytes = 64u << 20;

/// The text of a message group's entry, else the fallback, else "group#number".
std::string GroupText(const char* group, int number, const char* fallback = nullptr)
{
    // An empty message counts as missing, just like an absent factory.
    std::string text = gMessageFactory ? gMessageFactory->GetMessage(group, number) : std::string();
    if (!text.empty())
        return text;
    if (fallback)
        return fallback;
    // Alert 17 without an entry in the group reads "Camera#17", so a missing text still tells
    // which one was wanted.
    return std::string(group) + "#" + std::to_string(number);
}

void ShowCameraAlert(int number)
{
    const std::string text = GroupText("Camera", number);
    DebugLog("CCamera firmware: alert %d \"%s\"", number, text.c_str());
    if (gMessageFactory)
        gMessageFactory->Alert(text.c_str());
}

/// A yes/no question; without a message factory no one can say yes.
bool AskCamera(const std::string& text)
{
    return gMessageFactory && gMessageFactory->Confirm(text.c_str());
}

/// Restores the camera's reservation when the scope ends.
class CReservation {
public:
    // The exchange sets the flag and fetches its former value in one step, which lets guards nest.
    // When FirmwareUpdateOnInit already holds the reservation, the guard inside DownloadCIM finds
    // true and puts true back, and only the outer one restores the state from before the update.
    explicit CReservation(std::atomic<bool>& flag) : flag_(flag), was_(flag.exchange(true)) {}
    ~CReservation() { flag_.store(was_); }
    CReservation(const CReservation&) = delete;
    CReservation& operator=(const CReservation&) = delete;

private:
    std::atomic<bool>& flag_;
    bool was_;
};

}  // namespace

// The waits of this file come through here, and UpdateBodyFirmware hands it on as the pause
// callback of the library and the package run.
void CCamera::PauseMilliseconds(uint32_t milliseconds)
{
    SleepMilliseconds(milliseconds);
}

// The word holds three numbers from the top byte down and an optional letter in the lowest byte:
// 0x02010341 gives "2.1.3A", while 0x02010300 gives "2.1.3". A low byte that is not a letter is
// dropped from the text, so two different words can look alike.
std::string CCamera::FormatFirmwareVersion(uint32_t word)
{
    char text[32];
    const unsigned low = word & 0xFF;
    const int written = std::snprintf(text, sizeof text, "%u.%u.%u", unsigned(word >> 24), unsigned((word >> 16) & 0xFF),
                                      unsigned((word >> 8) & 0xFF));
    std::string result(text, static_cast<size_t>(std::max(written, 0)));
    if (std::isalpha(static_cast<int>(low)))
        result += static_cast<char>(low);
    return result;
}

void CCamera::WaitWithProgress(uint32_t milliseconds, CProgress* progress)
{
    const uint32_t start = GetMilliseconds();
    // The fraction is set before the end test, so the bar reaches 1.0 even for a wait of zero,
    // which also never gets to the division. The unsigned difference stays right when the
    // millisecond counter wraps: from 0xFFFFFFF0 to 0x10 is 32.
    for (;;) {
        const uint32_t elapsed = GetMilliseconds() - start;
        if (progress)
            progress->SetFraction(milliseconds == 0 ? 1.0 : std::min(1.0, double(elapsed) / milliseconds));
        if (elapsed >= milliseconds)
            return;
        // The last pause is cut to the time left. The subtraction cannot go below zero because the
        // test above has returned by then.
        PauseMilliseconds(std::min(kFirmwareWaitStepMs, milliseconds - elapsed));
    }
}

// True means that nothing stands in the way of going on: updates are switched off, there is no
// image, the image fails its check, the versions match, or the download returned 0. Forcing skips
// only the version comparison. The progressOpened flag is passed through to DownloadCIM and not
// cleared here, so the caller sets it first and closes the progress afterwards.
bool CCamera::FirmwareUpdateOnInit(CProgress* progress, bool& progressOpened, bool& restartPending, bool force)
{
    restartPending = false;
    CReservation reserved(fDeviceReserved);
    if (GetCalibrationText("NOFIRMWAREUPDATE", nullptr, 0, nullptr, false)) {
        DebugLog("CCamera::FirmwareUpdateOnInit() NOFIRMWAREUPDATE");
        return true;
    }
    uint32_t length = 0;
    const uint8_t* image = LoadFirmwareFile(length, kBackImageFileType);
    if (!image || length == 0)
        return true;
    sFirmwareCheck check;
    // An image whose payload does not match its digest is never sent, forced or not.
    if (CheckConfirmCIM(image, length, check) != 1 || (!force && !check.mismatch))
        return true;
    DebugLog("CCamera::FirmwareUpdateOnInit() camera %s, image %s%s",
             FormatFirmwareVersion(static_cast<uint32_t>(check.cameraVersion)).c_str(),
             FormatFirmwareVersion(static_cast<uint32_t>(check.imageVersion)).c_str(), force ? " (forced)" : "");
    return DownloadCIM(progress, progressOpened, restartPending, false, image, length) == 0;
}

// Offers the image with a plain write and, if that is refused, commits it with a second write to
// index 1 of the same location. Returns 0 on success, -1 without a device or when the commit is
// refused, and -6 when a cancel was seen during the come-back wait. Without a progress and without
// manualRestart it returns right after the commit, with no wait and no restart action.
int CCamera::DownloadCIM(CProgress* progress, bool& progressOpened, bool& restartPending, bool manualRestart,
                         const uint8_t* image, uint32_t length)
{
    int32_t protocol = 0;
    // An unreadable protocol counts as 0, which selects the long install wait and the older
    // restart path below.
    if (!ReadIntParameter("Protocol", protocol))
        protocol = 0;
    const bool shortTimes = protocol == 4;
    // Cleared before anything is sent, so that a true value found in the come-back wait was set
    // during this download and not left from an earlier connection.
    fDeviceReadySeen = false;
    if (!fDevice)
        return -1;
    uint32_t written = length;
    // The camera takes the plain write only when it already holds this image.
    if (fDevice->WriteData(MakeLocation(kFirmwareCameraData, 0), 0, image, written) == kVarOK) {
        DebugLog("CCamera::DownloadCIM() the camera holds the image");
        return 0;
    }
    if (progress) {
        progress->SetCancelEnabled(false);
        progress->Start(shortTimes ? 0 : 1000, GroupText("CameraProgress", 40, "Updating the camera firmware"));
        // Set only once the progress has started, so a caller knows whether there is something to
        // stop. The early return for an image the camera already holds leaves it alone.
        progressOpened = true;
        progress->SetSubRange(0.0, manualRestart ? 1.0 : 0.3);
        progress->SetText(GroupText("CameraProgress", 41, "Sending the firmware to the camera..."));
    }
    // The count is passed to both writes, so it is set to the full length again and does not
    // depend on what the refused write left in it.
    written = length;
    const ResultCode commit = fDevice->WriteData(MakeLocation(kFirmwareCameraData, 1), 0, image, written);
    if (commit != kVarOK) {
        DebugLog("Error! CCamera::DownloadCIM() the camera refused the image (%d)", static_cast<int>(commit));
        ShowCameraAlert(17);
        return -1;
    }
    if (progress) {
        progress->SetText(GroupText("CameraProgress", 42, "The camera installs the firmware..."));
        {
            // The reservation covers only the install wait. It is back at its former value before
            // the restart action goes out, though a caller that reserved the device itself keeps
            // it reserved.
            CReservation reserved(fDeviceReserved);
            progress->SetSubRange(0.1, manualRestart ? 1.0 : 0.6);
            WaitWithProgress(shortTimes ? kShortRestartWaitMs : kRestartWaitMs, progress);
        }
        if (!manualRestart) {
            progress->SetSubRange(0.6, 1.0);
            // Taken before the restart action, so the time that call needs counts towards the
            // limit.
            const uint32_t start = GetMilliseconds();
            uint8_t restart[2] = {1, 0};
            // The device pointer is tested again after the long wait, and once more before the
            // closing action, because the camera may have dropped off in the meantime.
            const bool restarted = fDevice && fDevice->Action(kRestartAction, restart) == kVarOK;
            // Protocol 4 and up, or a refused restart action, leads to the wait for the camera's
            // return. An accepted restart on protocol 3 or lower falls through to the two alerts
            // below and leaves restartPending set.
            if (!restarted || protocol > 3) {
                int result = 0;
                for (;;) {
                    const uint32_t elapsed = GetMilliseconds() - start;
                    // Only protocol 4 ends the wait early, when the device has been seen ready;
                    // the others stay for the full time.
                    if (elapsed > kComeBackLimitMs || (shortTimes && fDeviceReadySeen))
                        break;
                    progress->SetFraction(std::min(1.0, elapsed / kComeBackScaleMs));
                    // A cancel only marks the result. The loop runs on to its normal end, and the
                    // closing action is still sent.
                    if (progress->IsCancelled())
                        result = -6;
                    PauseMilliseconds(kFirmwareWaitStepMs);
                }
                uint8_t resume[2] = {0, 1};
                if (fDevice)
                    fDevice->Action(kRestartAction, resume);
                progress->SetFraction(1.0);
                return result;
            }
        }
        progress->SetFraction(1.0);
    } else if (!manualRestart) {
        return 0;
    }
    ShowCameraAlert(12);
    WaitWithProgress(kManualRestartPauseMs, nullptr);
    ShowCameraAlert(13);
    restartPending = true;
    return 0;
}

// Lets the user decide even when the versions match, with question 9; otherwise question 10 is for
// an older image and 11 for a newer one. A declined question also returns 0, so 0 alone does not
// prove that anything was written.
int CCamera::UpdateBackFirmware(CProgress* progress, const uint8_t* image, uint32_t length)
{
    sFirmwareCheck check;
    if (!image || CheckConfirmCIM(image, length, check) != 1) {
        // The check found the image unreadable or its payload changed: it is never sent.
        ShowCameraAlert(18);
        return -1;
    }
    if (!check.mismatch) {
        if (!AskCamera(GroupText("Camera", 9)))
            return 0;
    } else {
        const std::string cameraVersion = FormatFirmwareVersion(static_cast<uint32_t>(check.cameraVersion));
        const std::string imageVersion = FormatFirmwareVersion(static_cast<uint32_t>(check.imageVersion));
        // Compared unsigned because the major number sits in the top byte, where 128 or more would
        // turn a signed word negative. Image 0x02010341 (2.1.3A) is older than camera 0x02020000
        // (2.2.0).
        const bool older = static_cast<uint32_t>(check.imageVersion) < static_cast<uint32_t>(check.cameraVersion);
        const std::string question =
            CMessageFactory::ExpandMessageScript(GroupText("Camera", older ? 10 : 11), {cameraVersion, imageVersion});
        if (!AskCamera(question))
            return 0;
    }
    int32_t protocol = 0;
    // Shown only for a protocol that was read and is below 4; a failed read gives no alert here,
    // though DownloadCIM then works with 0.
    if (ReadIntParameter("Protocol", protocol) && protocol < 4)
        ShowCameraAlert(16);
    bool progressOpened = false;
    bool restartPending = false;
    const int result = DownloadCIM(progress, progressOpened, restartPending, false, image, length);
    if (progress && progressOpened)
        progress->Stop();
    return result;
}

// With no relay made here, UpdateBodyFirmware lets the library select its interface through the
// camera.
std::unique_ptr<CVNFQubrix> CCamera::MakeModuleBusRelay()
{
    return nullptr;
}

// The support folder is looked at before the bundled resources, so a file placed there overrides
// the one shipped with the application. With neither file present the default-constructed
// constants are returned.
sFirmwareDownloadConstants CCamera::GetFirmwareDownloadConstants()
{
    sFirmwareDownloadConstants constants;
    std::vector<std::string> paths;
    if (const std::string support = SupportFilePath(kFirmwareConstantsFile); !support.empty())
        paths.push_back(support);
    CFileSpec bundled = GetApplicationResourcesSpec();
    if (!bundled.GetFullPath().empty()) {
        bundled.AppendName("Firmware");
        bundled.AppendName(kFirmwareConstantsFile);
        paths.push_back(bundled.GetFullPath());
    }
    for (const std::string& path : paths) {
        std::error_code error;
        if (!std::filesystem::exists(path, error))
            continue;
        std::string reason;
        if (!LoadFirmwareDownloadConstants(path, constants, reason))
            DebugLog("Error! CCamera: %s: %s", path.c_str(), reason.c_str());
        // The first file that exists settles the matter, even when loading it failed; the bundled
        // file is not tried as a second chance.
        break;
    }
    return constants;
}

// Checks the file, loads the package, asks the user, connects and runs the package. Apart from the
// empty path, which returns silently, each exit goes through finish, so the progress is stopped
// and the failure reported in one place.
int CCamera::UpdateBodyFirmware(CProgress* progress, const CFileSpec& file, bool bodyOnly)
{
    const std::string path = file.GetFullPath();
    std::string failure;
    // Stores the message and hands the code back, so that it can be nested in the call to finish.
    auto fail = [&](int number, const char* fallback, int code) {
        failure = GroupText("Q1FirmwareInfo", number, fallback);
        return code;
    };
    auto finish = [&](int code) {
        if (progress)
            progress->Stop();
        if (code != kFirmwareStepInstalled) {
            // A code of 0x80 or more without a text gets the general failure message; a lower one
            // without a text is only logged.
            if (failure.empty() && code >= 0x80)
                failure = GroupText("Q1FirmwareInfo", 45, "Downloading Q-system firmware failed!");
            DebugLog("CCamera::UpdateBodyFirmware(%s) step code 0x%X %s", path.c_str(), unsigned(code),
                     failure.c_str());
            if (!failure.empty() && gMessageFactory)
                gMessageFactory->Alert(failure.c_str());
        }
        return code;
    };
    if (path.empty())
        return kFirmwareStepNoCamera;
    if (!fDevice)
        return finish(fail(46, "The camera is not a Q-system type!", kFirmwareStepNoCamera));
    // Held until the function returns, so it also spans the question to the user and the alerts
    // shown by finish.
    CReservation reserved(fDeviceReserved);
    std::vector<uint8_t> bytes;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return finish(fail(44, "Failed to open the file!", kFirmwareStepUnreadable));
    const uintmax_t size = std::filesystem::file_size(path, error);
    // The size is limited before the file is read into memory, and compared again afterwards to
    // catch a file that changed in between.
    if (error || size == 0 || size > kMaxFirmwarePackageBytes || !ReadWholeFile(file, bytes) || bytes.size() != size)
        return finish(fail(43, "Failed to read the file!", kFirmwareStepUnreadable));
    if (progress)
        progress->Start(100, GroupText("Q1FirmwareInfo", 37, "Verifying firmware file please wait..."));
    // The length test comes first because the signature takes bytes 0 to 3 and the version bytes 4
    // and 5.
    if (bytes.size() < 6 || std::memcmp(bytes.data(), "QMTF", 4) != 0)
        return finish(fail(0, nullptr, kFirmwareStepNotAPackage));
    // The version is stored low byte first: bytes 02 01 give 0x0102, or 258.
    if ((bytes[4] | bytes[5] << 8) > CVNFPackage::kNewestVersion)
        return finish(fail(42, "Incorrect file version!. Please use the lastest version of Tintwell.",
                           kFirmwareStepVersion));
    int32_t protocol = 0;
    if (!ReadIntParameter("Protocol", protocol))
        protocol = 0;
    const sFirmwareDownloadConstants constants = GetFirmwareDownloadConstants();
    CVNFPackage package;
    std::string reason;
    // The bytes move into the package here and must not be used afterwards.
    if (!package.Load(std::move(bytes), constants, reason)) {
        DebugLog("Error! CCamera::UpdateBodyFirmware() %s", reason.c_str());
        return finish(fail(45, "Downloading Q-system firmware failed!", kFirmwareStepNotAPackage));
    }

    const std::string first = package.Text(package.GetFirstInfoText());
    const std::string second = package.Text(package.GetSecondInfoText());
    std::string question;
    if (bodyOnly) {
        question = GroupText("Q1FirmwareInfo", 60,
                             "An upgrade of the camera body firmware is necessary.\nSkipping this step may render "
                             "the camera system inoperational.") +
                   "\n\n" + second + "\n\n" + GroupText("Q1FirmwareInfo", 61);
    } else {
        question = GroupText("Q1FirmwareInfo", 33);
        if (!first.empty())
            question += GroupText("Q1FirmwareInfo", 34) + " " + first + "\n";
        if (!second.empty())
            question += GroupText("Q1FirmwareInfo", 35) + " " + second + "\n";
        question += "\n" + GroupText("Q1FirmwareInfo", 36);
    }
    // Without a message factory the answer is no, so an unattended run sends nothing.
    if (!AskCamera(question))
        return finish(kFirmwareStepDeclined);

    std::unique_ptr<CVNFQubrix> relay = MakeModuleBusRelay();
    // Noted before the relay is moved into the library, since the pointer is null afterwards.
    const bool ownRelay = relay != nullptr;
    CVNFLib library(
        std::move(relay), [this] { return GetMilliseconds(); }, [this](uint32_t ms) { PauseMilliseconds(ms); },
        progress, protocol < 4, constants);
    const int selected = ownRelay ? 0 : library.SelectInterface(this);
    // A failed selection skips Connect and passes its own code on, so the error text names the
    // first step that failed.
    const int connected = selected == 0 ? library.Connect() : selected;
    if (connected != 0) {
        failure = GroupText("Q1FirmwareInfo", 1, "Error when selecting interface") + " " +
                  CVNFLib::GetErrorText(connected);
        return finish(kFirmwareStepNoCamera);
    }
    CFirmwarePackageRun run(library, package, [this](uint32_t ms) { PauseMilliseconds(ms); });
    const int code = run.Run();
    // The run has reported its own failures through the library.
    return finish(code);
}
