// Picture taking of the newer generations: the corner and dual outputs of their sensors, the
// flush mode and clock scales, and remote images that must become readable first.
#include "camera/link/ProtocolGenerations.h"

#include "camera/link/LinkCamera.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>

namespace {

// Passes no buffer, since only the yes or no of the answer is used and not the text.
bool HasCalibrationText(const char* key)
{
    return GetCalibrationText(key, nullptr, 0, nullptr, false);
}

const char* FlushName(uint16_t mode)
{
    switch (mode) {
    case 0: return "Undef";
    case 1: return "Cont";
    case 2: return "Puls";
    default: return "?";
    }
}

}  // namespace

// Type 5 exposes from the first remote image, once that is readable; the other types fill a
// capture page, write it and then send the expose command. Returns -2 without a readable remote
// image, -1 when the page cannot be prepared, -4 when the dual output is not offered, and
// otherwise the result of the write or the command.
int CProtocolR47HW::TakePicture(int captureType, int blackValue, int startPosition, int shotCount, int interval,
                                bool noWait)
{
    // Kept because the debug key below replaces the type, while the expose command still depends
    // on whether the caller passed 3.
    int passedType = captureType;
    if (IsDebugKeySet("linearcapture"))
        captureType = 14;
    double number = 0;
    // A calibration entry goes before the value kept by SetVerticalClockScale.
    uint16_t verticalScale = GetCalibrationNumbers("VCLOCKSCALE", &number, 1) > 0
                                 ? static_cast<uint16_t>(number * 256 + 0.5)
                                 : verticalClockScale_;
    uint16_t horizontalScale =
        GetCalibrationNumbers("HCLOCKSCALE", &number, 1) > 0 ? static_cast<uint16_t>(number + 0.5) : 5;
    // The first match wins, so the order sets the priority: type 11 with XOUTPUT in the
    // calibration gives 1, not 4.
    uint16_t output = captureType == 9              ? 2
                      : HasCalibrationText("WOUTPUT") ? 2
                      : captureType == 10           ? 1
                      : HasCalibrationText("XOUTPUT") ? 1
                      : captureType == 11           ? 4
                      : HasCalibrationText("YOUTPUT") ? 4
                      : captureType == 12           ? 8
                      : HasCalibrationText("ZOUTPUT") ? 8
                                                      : 0;
    // Several types share one trigger mode and differ only in output or shift: 3 and 7 to 12
    // become 2, and 13 becomes 6. The tests for dual output and skipped shift therefore use
    // captureType, not mode.
    int mode = captureType;
    if (mode == 3 || (mode >= 7 && mode <= 12))
        mode = 2;
    else if (mode == 13)
        mode = 6;
    bool dual = captureType == 8 || HasCalibrationText("DUALOUTPUT");
    bool skipVerticalShift = captureType == 7 || captureType == 13;
    pixelCheckFlags_ = 0;
    bool timing = IsDebugKeySet("capturetiming");
    int result = 0;

    if (mode == 5) {
        if (remoteCount_ == 0) {
            captureRequested_ = false;
            return -2;
        }
        // Looked up again on each call, because polling changes the entry while the loop waits.
        auto readable = [&] { return remote_[0].readable != 0; };
        if (timing)
            DebugTrace("TakePicture( ) remote, slot: %d%c", remote_[0].memorySlot, readable() ? 'P' : 'p');
        if (!readable()) {
            uint32_t start = Now();
            // Waits up to 50 seconds, polling about every 20 ms, and gives up with -2.
            while (!readable() && Now() - start < 50000) {
                WaitWithProgress(20, nullptr);
                PollForRemoteExposures(true, nullptr);
            }
            if (timing)
                DebugTrace("TakePicture( ) remote retry, slot: %d%c", remote_[0].memorySlot, readable() ? 'P' : 'p');
            if (!readable()) {
                captureRequested_ = false;
                return -2;
            }
        }
        result = SendExposeCommand(true, static_cast<int32_t>(remote_[0].memorySlot));
        // In single shot mode the size is taken only from a final image and is 0 until then.
        if (singleShot_)
            capture_.imageSize = remote_[0].final != 0 ? remote_[0].currentSize : 0;
        else
            capture_.imageSize = remote_[0].totalSize;
    } else {
        if (IsDebugKeySet("SynchCamera"))
            DebugLog("TakePicture");
        if (timing)
            DebugTrace("TakePicture() host skipVShift=%d singleRowOutput=%d cornerOutput=%d flush=%s vcs=%d/%d",
                       skipVerticalShift ? 1 : 0, dual ? 1 : 0, output, FlushName(flushMode_), verticalScale >> 8,
                       verticalScale & 0xFF);
        CModePageCapture2 page(true);
        // Must come before the fields are set, because the choices below depend on the outputs and
        // clock scales the page already holds.
        if (!PrepareCapturePage(page)) {
            result = -1;
        } else {
            page.SetExposureTime(capture_.exposureTime);
            page.SetBlackValue(static_cast<uint16_t>(mode == 0 || mode == 15 ? blackValue : 0));
            page.SetSkipVerticalShift(skipVerticalShift ? 1 : 0);
            // Dual goes before a corner. With neither chosen, bits 0x60 of the offered outputs are
            // taken: offered 0x2F selects 0x20.
            uint16_t selected = dual ? 16 : output != 0 ? output : static_cast<uint16_t>(page.GetCornerOutputs() & 0x60);
            bool offered = selected == 0 || (page.GetCornerOutputs() & selected) == selected;
            // Only a missing dual output refuses the picture. A corner that is not offered, such
            // as 4 against 0x0B, leaves the page's selection as it was.
            if (!offered && dual) {
                result = -4;
            } else {
                if (offered) {
                    page.SetSelectedOutput(selected);
                    capture_.selectedOutput = selected;
                }
                // Zero means no mode was chosen, and the page keeps its own.
                if (flushMode_ != 0)
                    page.SetFlushMode(flushMode_);
                if (page.GetVerticalClockScale() != verticalScale)
                    page.SetVerticalClockScale(verticalScale);
                if (page.GetHorizontalClockScale() != horizontalScale)
                    page.SetHorizontalClockScale(horizontalScale);
                if (page.GetCaptureValue102() != 0)
                    page.SetCaptureValue102(0);
                SetShotFields(page, shotCount, interval, startPosition, mode == 0 || mode == 15);
                auto setIso = [&] {
                    if (camera_ != nullptr)
                        page.SetIso(static_cast<uint16_t>(std::lround(camera_->GetIso(0))));
                };
                // Mode 0 leaves the trigger word as prepared. The ISO is set only for mode 6 and
                // the default case.
                switch (mode) {
                case 0: break;
                case 2: case 15: page.SetTriggerWord(0); break;
                case 4: page.SetTriggerWord(0x8001); break;
                case 6: page.SetTriggerWord(2); setIso(); break;
                case 14: page.SetTriggerWord(3); break;
                default: page.SetTriggerWord(1); setIso(); break;
                }
                // Clears this one bit and keeps the other flags.
                page.SetCaptureFlags(page.GetCaptureFlags() & ~0x800u);
                result = WriteModePage(page, 0x23, false);
                // The exposure is requested only after the page was written. Type 3 shares its
                // trigger with type 2 but is sent like a noWait call.
                if (result == 0)
                    result = SendExposeCommand(passedType == 3 || noWait, -1);
            }
        }
        progress_ = nullptr;
    }
    captureRequested_ = false;
    // Both 0 and 1 count as a started capture, with the picture due one second from now; on other
    // results these fields stay unchanged.
    if (result == 0 || result == 1) {
        capture_.hostCaptureStart = Now();
        capture_.pictureDueTime = capture_.hostCaptureStart + 1000;
        capture_.dataKind = 1;
        state_.hostCaptureWord = 1;
    }
    return result;
}
