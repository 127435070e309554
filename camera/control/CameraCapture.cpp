// CCamera::Capture and the shot sequence: from the capture flow's request to the capture's
// raw file. Capture checks that a capture is possible now, prepares the raw buffer and the
// capture memory, runs the sequence of the capture type (MakeQubrixQFShot), saves the
// result (SaveCapture -> Write3F) and maps every outcome to a result and a progress text.
#include "camera/control/Camera.h"

#include "camera/control/BurstTimer.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/control/CaptureManager.h"
#include "camera/device/CameraActions.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraParameter.h"
#include "camera/device/ParameterNames.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Stream.h"
#include "core/foundation/TaskManager.h"
#include "core/image/GenImage.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawimage/RawImageFile.h"
#include "camera/control/CameraData.h"
#include "camera/control/Task3fWriter.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace CameraDevice;

namespace {

constexpr uint32_t kUpdateImageAction = 6;
constexpr uint32_t kStopAction = 8;
// Both loops of WaitForFrames sleep this long between looks, so a cancel or a lost connection is
// noticed about a tenth of a second late at worst, plus the time the camera takes to answer.
constexpr uint32_t kFrameWaitPeriodMs = 100;
// Limit for the loop in MakeQubrixQFShot that runs when no fetcher is bound. With 35 ms of sleep
// between looks, 3000 ms leaves room for about 85 of them before the capture fails with -1.
constexpr uint32_t kRemoteReadyLimitMs = 3000;
constexpr uint32_t kRemoteReadyPeriodMs = 35;
// Beyond the shots' exposures, how long a multi-shot waits for its frames before it gives up.
constexpr uint32_t kFrameWaitSlackMs = 60000;
// Added to the exposure of each expected shot. Four shots of one second give 4 * (1000 + 5000) +
// 60000 = 84000 ms before WaitForFrames gives up.
constexpr uint32_t kFrameWaitPerShotMs = 5000;

// Shared by all cameras of the process and not set back here: the 30 second line is logged once,
// and from then on WaitForFrames logs its closing line even after a normal wait.
std::atomic<bool> sLongWaitLogged{false};
std::atomic<uint32_t> sBurstFirstId{0};

void Sleep(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Without a progress object there is nobody who could cancel, so a null pointer counts as not
// cancelled and callers can pass on what they were given.
bool Cancelled(CProgress* progress)
{
    return progress != nullptr && progress->IsCancelled();
}

// A key is a group, a '#' and a number: "CaptureError#13" asks the factory for message 13 of
// "CaptureError". A key without '#' is asked for with -1. A null or empty key, or a missing
// factory, gives an empty text, so the result can go straight to a progress.
std::string Message(const char* key)
{
    if (gMessageFactory == nullptr || key == nullptr || *key == 0)
        return {};
    const char* hash = std::strchr(key, '#');
    if (hash == nullptr)
        return gMessageFactory->GetMessage(key, -1);
    return gMessageFactory->GetMessage(std::string(key, hash), std::atoi(hash + 1));
}

// A debug dump goes to a new file of the Logs folder: never into the working folder, never
// over an earlier dump.
void DumpToLogsFolder(const char* name, const uint8_t* bytes, size_t length)
{
    // A failed dump is logged and otherwise ignored; the sequence that asked for it carries on.
    std::string written, failure;
    if (Paths::WriteUniqueLogFile(name, bytes, length, &written, &failure))
        DebugLog("CCamera: %zu bytes dumped to %s", length, written.c_str());
    else
        DebugLog("Error! CCamera: no dump %s: %s", name, failure.c_str());
}

}  // namespace

// --- names and tables --------------------------------------------------------------------

std::string CCamera::CaptureTypeName(int type)
{
    switch (type) {
    case 0: return "Single";
    case 1: return "Multi";
    case 2: return "Micro";
    case 7: return "6shot";
    default: return std::to_string(type);
    }
}

// The count has to agree with the A, M and R letters ShotSequence gives the type: "PBARRRE" holds
// one A and three R, which makes the 4 of type 1. The sequence sends its stop when this many
// frames have been counted, so a mismatch would stop the camera early or not at that point.
// Unlisted types count as one shot.
int CCamera::CaptureShotCount(int type)
{
    switch (type) {
    case 1: return 4;
    case 2: return 16;
    case 7: return 6;
    default: return 1;
    }
}

int CCamera::CaptureProgressMode(int type)
{
    switch (type) {
    case 0: return 1;
    case 1: return 2;
    case 2:
    case 7: return 3;
    default: return 0;
    }
}

// Turns the result of a capture into the key Message takes. Codes without a text of their own,
// such as -10 and -14, give an empty string, never null, because Capture tests the first
// character. -5 and -6 need their texts even though Capture returns 0 for them: the text is how
// the user learns of the doubtful quality.
const char* CCamera::CaptureMessageKey(int result)
{
    switch (result) {
    case 0: return "CameraProgress#20";
    case -1: return "CaptureError#0";
    case -2: return "CameraProgress#21";
    case -3: return "CameraProgress#32";
    case -4: return "CameraProgress#22";
    case -5: return "CameraProgress#33";
    case -6: return "CameraProgress#34";
    case -7: return "CameraProgress#35";
    case -8: return "CameraProgress#36";
    case -23: return "CaptureError#13";
    case -24: return "CaptureError#14";
    default: return "";
    }
}

// One letter per step, which the loop of MakeQubrixQFShot runs in order: '1' takes a single shot,
// P a pre-shot, B a black frame, A starts a series the camera runs by itself, R takes the next
// frame without a new request, M requests one positioned shot, and E ends the list. Without a
// trigger the picture exists already, so one R is enough.
std::string CCamera::ShotSequence(int type, bool trigger, bool noPreshot, bool noFastMicro, bool blackFrame)
{
    if (!trigger)
        return "R";
    switch (type) {
    case 1:
        // Dropping the pre-shot also drops the exposure it records for the black frame. The B step
        // then falls back to the exposure time the camera has set.
        if (noPreshot)
            return noFastMicro ? "BMMMME" : "BARRRE";
        return noFastMicro ? "PBMMMME" : "PBARRRE";
    case 2:
        return noFastMicro ? "PPPPPBMMMMMMMMMMMMMMMME" : "PBARRRRRRRRRRRRRRRE";
    case 7:
        return noFastMicro ? "PBMMMMMME" : "PBARRRRRE";
    default:
        // The black frame directly follows its exposure. MakeQubrixQFShot recognises the pair by
        // the neighbouring letters '1' and 'B' and holds the exposure for it.
        return blackFrame ? "1B" : "1";
    }
}

void CCamera::SetBlackHotPixelList(const CameraControl::CQubrixQFCalibration& calibration)
{
    // Replaces the list of the previous black frame. StoreMultiShotData later writes it into the
    // file beside the merged samples.
    fBlackHotPixelList = calibration.GetHotPixelItems();
}

// Compares two images regardless of their overall brightness: b is first scaled to the sum of a,
// then the root mean square of the relative differences is held against a limit. All bounds are
// inclusive. The number of rows is not passed, so the caller must make sure that both buffers
// reach lastRow. Bad bounds or null pointers count as no match.
bool CCamera::ImagesMatch(const uint16_t* a, const uint16_t* b, int32_t rowLength, int32_t firstRow,
                          int32_t firstColumn, int32_t lastRow, int32_t lastColumn, bool strict)
{
    if (a == nullptr || b == nullptr || rowLength <= 0 || firstRow < 0 || firstColumn < 0 || lastRow < firstRow ||
        lastColumn < firstColumn || lastColumn >= rowLength)
        return false;
    double sumA = 0, sumB = 0;
    for (int32_t y = firstRow; y <= lastRow; ++y) {
        const size_t row = size_t(y) * size_t(rowLength);
        for (int32_t x = firstColumn; x <= lastColumn; ++x) {
            sumA += a[row + size_t(x)];
            sumB += b[row + size_t(x)];
        }
    }
    // A black area has no brightness to scale by, and a zero sumB would divide by zero below. Such
    // images count as different, so the pre-shots go on.
    if (sumA <= 0 || sumB <= 0)
        return false;
    // With sums of 2,000,000 and 1,000,000 the scale is 2. A pixel of 1000 in a and 510 in b then
    // differs by (1000 - 1020) / 1000 = -0.02, which is just on the strict limit.
    const double scale = sumA / sumB;
    double squares = 0;
    uint64_t counted = 0;
    for (int32_t y = firstRow; y <= lastRow; ++y) {
        const size_t row = size_t(y) * size_t(rowLength);
        for (int32_t x = firstColumn; x <= lastColumn; ++x) {
            const double va = a[row + size_t(x)];
            // Near black a few counts of noise make a huge relative difference, so values up to
            // 100 in a are left out. The test looks at a alone, which also keeps the division
            // below away from zero.
            if (va <= 100)
                continue;
            const double relative = (va - b[row + size_t(x)] * scale) / va;
            squares += relative * relative;
            ++counted;
        }
    }
    // Fewer than 100 bright pixels say too little about the scene. The check also keeps the mean
    // below from dividing by zero.
    if (counted < 100)
        return false;
    // The strict limit is 2 percent, the wide one 3.5 percent. The pre-shot step asks for the
    // strict one until its fifth pre-shot.
    return std::sqrt(squares / double(counted)) < (strict ? 0.02 : 0.035);
}

// Reads the word as three numbers and a letter when the low byte is printable and the high byte,
// less its top bit, is not zero: 0x02010341 gives "Firmware=2.1.3A". Other words are printed as
// one decimal number, so 5 gives "Firmware=5".
std::string CCamera::FormatFirmwareWord(uint32_t word)
{
    char text[48];
    const uint32_t high = word >> 24, low = word & 0xFF;
    if ((high & 0x7F) != 0 && low >= 32 && low <= 126)
        std::snprintf(text, sizeof text, "Firmware=%u.%u.%u%c", unsigned(high), unsigned((word >> 16) & 0xFF),
                      unsigned((word >> 8) & 0xFF), char(low));
    else
        std::snprintf(text, sizeof text, "Firmware=%u", unsigned(word));
    return text;
}

// Writes what is known of the camera's state to the debug log. The first part uses values already
// in memory. The firmware and the image id are read from the camera, and that part is reached with
// a result of 0 alone, so logging a failed capture sends no further requests to a camera that may
// not answer.
void CCamera::LogCaptureStatus(const char* operation, int result, const std::string& text)
{
    DebugLog("CCamera::%s() %.3f captureStatus=%d initLevel=0x%x", operation, SecondsSinceStart(), result,
             unsigned(fInitLevel));
    DebugLog("  Init %s", fInitDebug.c_str());
    // Cleared once it is written, so the next log line shows what was added since and not the
    // whole history again.
    fInitDebug.clear();
    DebugLog("  Info %s", text.c_str());
    if (fEventCount > 0) {
        std::string line = "  Events";
        // fEventCount runs on while the ring keeps just the newest entries. With a ring of 16 and
        // 20 events counted, the loop starts at number 4 and reads slots 4 to 15 and then 0 to 3,
        // from oldest to newest.
        const int32_t first = std::max<int32_t>(0, fEventCount - int32_t(fEventRing.size()));
        for (int32_t n = first; n < fEventCount; ++n) {
            const sPollEvent& event = fEventRing[size_t(n) % fEventRing.size()];
            char item[48];
            std::snprintf(item, sizeof item, " %d(%.3f %d)", int(n), (event.time - int32_t(fStartTime)) / 1000.0,
                          int(event.code));
            line += item;
        }
        DebugLog("%s", line.c_str());
    }
    if (result != 0)
        return;
    std::string line;
    std::string version;
    // A version string of one character or none is not taken as an answer; the line then falls
    // back to the firmware word.
    if (fDevice && ReadParameterString(*fDevice, FullParameterName("FirmwareVersion"), version) == kVarOK &&
        version.size() > 1) {
        line = "Firmware=" + version;
    } else {
        int32_t word = GetFirmwareVersion(34);
        if (word == 0)
            word = GetFirmwareVersion(19);
        line = FormatFirmwareWord(uint32_t(word));
    }
    if (fDevice && IsParameterReadable("SensorUnitEeprom")) {
        // The image id is the last word of the whole record: a shorter answer holds none.
        uint8_t eeprom[144] = {};
        // Carries the size of the buffer in and the number of bytes read out, which is why it is
        // compared again after the read.
        uint32_t length = sizeof eeprom;
        if (ReadParameterBytes(*fDevice, FullParameterName("SensorUnitEeprom") + ",1", eeprom, length) == kVarOK &&
            length == sizeof eeprom) {
            uint32_t imageId = 0;
            // Bytes 140 to 143 are the last four of the 144. They are copied because a byte array
            // need not be aligned for a 32-bit read.
            std::memcpy(&imageId, eeprom + 140, sizeof imageId);
            char item[32];
            std::snprintf(item, sizeof item, " imageID=%u", unsigned(imageId));
            line += item;
        }
    }
    DebugLog("%s", line.c_str());
}

// --- the fetcher and the frame counter -----------------------------------------------------

CCaptureFetcher* CCamera::BoundFetcherOrNull() const
{
    return fCaptureFetcher.get();
}

// Stands in for the fetcher's third image callback while a series runs. The value of the increment
// itself is compared, so two frames arriving together cannot both miss the target. Once
// fShotTarget frames have come, the camera is told to stop its series; targets of three or fewer
// are left to run out.
bool CCamera::CountFrame()
{
    const int32_t count = ++fShotCounter;
    if (fShotTarget > 3 && count >= fShotTarget) {
        if (fDevice)
            fDevice->Action(kStopAction, nullptr);
    }
    return true;
}

void CCamera::SetCaptureFetcher(CCaptureFetcher* fetcher)
{
    // The frame count starts again with each call, also when reattaching. A series must therefore
    // be triggered after the detach, or its first frames would be wiped from the count.
    fShotCounter = 0;
    CCaptureFetcher* bound = GetBoundFetcher();
    if (fetcher == nullptr && bound != nullptr && fDevice) {
        // Remembered so that the restoring branch below runs for this fetcher and no other. The
        // pointer is not owned here.
        fSavedFetcher = bound;
        for (int i = 0; i < 3; ++i)
            fSavedImageCallbacks[size_t(i)] = fDevice->GetImageCallback(i);
        fDevice->SetImageCallback([](sCameraDeviceImage) { return true; }, 0);
        fDevice->SetImageCallback([](sCameraDeviceImage) { return true; }, 1);
        fDevice->SetImageCallback([this](sCameraDeviceImage) { return CountFrame(); }, 2);
        fFetcherDetached = true;
        return;
    }
    if (fetcher != nullptr && fetcher == fSavedFetcher && bound == nullptr && fDevice) {
        // The first saved callback that is set goes back under its own number; the others
        // are cleared again, so that no stand-in stays behind.
        bool restored = false;
        for (int i = 0; i < 3; ++i) {
            const ImageCallback& saved = fSavedImageCallbacks[size_t(i)];
            if (!restored && saved) {
                fDevice->SetImageCallback(saved, i);
                restored = true;
            } else {
                fDevice->SetImageCallback(saved, i);
            }
        }
        for (ImageCallback& saved : fSavedImageCallbacks)
            saved = nullptr;
    }
    // Without a detach above, null still marks an existing fetcher as detached. A non-null pointer
    // clears the mark when it is the camera's own fetcher and sets it for a different one.
    if (fetcher == nullptr)
        fFetcherDetached = fCaptureFetcher != nullptr;
    else
        fFetcherDetached = fetcher != fCaptureFetcher.get();
}

// The number returned is the one CountFrame raises. The value read from the camera is not used and
// a failed read is not reported, so without a device the last count is still returned.
int CCamera::GetDetectedFrames()
{
    if (fDevice) {
        int32_t ignored = 0;
        ReadParameterInt(*fDevice, FullParameterName(kParamCurrentImages) + ",0", ignored);
    }
    return fShotCounter.load();
}

// Stores the positions as x, y pairs: shot n has its x at 2n and its y at 2n + 1. The old list is
// dropped even when the new one is refused, so a failed call leaves no positions of an earlier
// capture.
bool CCamera::SetMultiShotPosList(const int8_t* xs, const int8_t* ys, int count)
{
    fMultiShotPositions.clear();
    if (count <= 0 || xs == nullptr || ys == nullptr) {
        DebugLog("SetMultiShotPosList() -> numpos=%d ", count);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        fMultiShotPositions.push_back(xs[i]);
        fMultiShotPositions.push_back(ys[i]);
    }
    return true;
}

// --- requests to the camera -----------------------------------------------------------------

int CCamera::TriggerShot(int kind, int16_t blackIndex, int16_t shotIndex, int16_t shots, int interval)
{
    // Kind 5 belongs to a remote capture: the picture was taken already, so the R step passes
    // through without a request to the camera.
    if (kind == 5)
        return 0;
    char text[40] = {};
    if (kind == 1 || kind == 2 || kind == 6) {
        // A negative interval selects one positioned shot, "Pos2/4", and an interval of zero or
        // more a series the camera times itself, "Auto4 Time850". With fewer than two shots the
        // option stays empty, which is the plain single request.
        if (shots >= 2 && interval < 0)
            std::snprintf(text, sizeof text, "Pos%d/%d", shotIndex, shots);
        else if (shots >= 2)
            std::snprintf(text, sizeof text, "Auto%d Time%d", shots, interval);
    } else if (kind == 0) {
        std::snprintf(text, sizeof text, "Black%d", blackIndex);
    } else {
        return -2;
    }
    if (!fDevice)
        return -1;
    sTakePictureArgument argument;
    argument.option = text;
    // The request carries the same image record that UpdateCaptureImage refreshes and that
    // WaitForFrames and the loop for remote captures poll.
    argument.image = &fCaptureImage;
    return fDevice->Action(kTakePictureAction, &argument) == kVarOK ? 0 : -2;
}

// Asks the camera to bring fCaptureImage up to date. False means that no answer came, and the
// callers differ: WaitForFrames stops waiting without an error, while the loop for a remote
// capture in MakeQubrixQFShot then fails.
bool CCamera::UpdateCaptureImage()
{
    return fDevice && fDevice->Action(kUpdateImageAction, &fCaptureImage) == kVarOK;
}

void CCamera::SendStop()
{
    if (fDevice)
        fDevice->Action(kStopAction, nullptr);
}

// Waits in two stages: a multi-shot first waits for the first counted frame, then any capture the
// fetcher does not hold waits until the image record leaves state 0. Returns 0, -1 for a lost
// connection or a timeout, or -2 for a cancel, which is looked at in the first stage alone.
int CCamera::WaitForFrames(bool multi, bool trigger, CProgress* progress)
{
    int result = 0;
    // Times are compared as unsigned differences, which stay right when the 32-bit millisecond
    // counter wraps round to zero.
    const uint32_t start = GetMilliseconds();
    bool aborted = false;
    if (multi) {
        // A camera that stops delivering frames must not hold the capture for ever: the
        // shots' exposures and a margin per shot, then a minute more.
        const uint32_t exposureMs = fShutterValue >> 16 != 0 && (fShutterValue & 0xFFFF) != 0
                                        ? uint32_t(1000.0 * (fShutterValue >> 16) / (fShutterValue & 0xFFFF))
                                        : 0;
        // The shutter value is a fraction, numerator in the high half and denominator in the low
        // one: 1/2 gives 500 ms. Four such shots wait 4 * (500 + 5000) + 60000 = 82000 ms. A zero
        // in either half counts as no exposure, which also avoids the division by zero. At least
        // one shot is assumed.
        const uint32_t limit = uint32_t(std::max(fShotTarget, 1)) * (exposureMs + kFrameWaitPerShotMs) + kFrameWaitSlackMs;
        // A capture started here is cancelled through the camera's own progress, a remote one
        // through the progress of the caller.
        CProgress* asked = trigger ? static_cast<CProgress*>(GetProgress()) : progress;
        while (GetDetectedFrames() <= 0) {
            if (Cancelled(asked))
                result = -2;
            // Checked after the cancel on purpose of order: when both hold, the lost connection
            // replaces -2 by -1.
            if (fMultiShotRunningAtDisconnect)
                result = -1;
            Sleep(kFrameWaitPeriodMs);
            if (result != 0)
                break;
            const uint32_t waited = GetMilliseconds() - start;
            if (waited > 30000 && !sLongWaitLogged.exchange(true))
                DebugLog("CCCamera::MakeQubrixQFShot() waited %d seconds for multi shots", int(waited / 1000));
            if (waited > limit) {
                DebugLog("CCamera::MakeQubrixQFShot() no frame after %u ms; the capture is given up", unsigned(waited));
                result = -1;
                break;
            }
        }
        aborted = result != 0;
    }
    // A remote capture the fetcher already holds needs no word of the device's image.
    auto* fetcher = dynamic_cast<CameraControl::CCaptureFetcher*>(GetBoundFetcher());
    // When the fetcher has a capture to report, its data are on this side already and the second
    // loop is not entered.
    const bool fetched = !trigger && fetcher != nullptr && fetcher->NextCaptureToReport(0, true, false) > 0;
    const uint32_t imageStart = GetMilliseconds();
    while (!fetched && fCaptureImage.state == 0) {
        if (GetMilliseconds() - imageStart > kFrameWaitSlackMs) {
            DebugLog("CCamera::MakeQubrixQFShot() the camera reported no image for %u ms", unsigned(kFrameWaitSlackMs));
            result = -1;
            aborted = true;
            break;
        }
        if (fMultiShotRunningAtDisconnect) {
            result = -1;
            aborted = true;
            break;
        }
        // No answer ends the wait but not the capture: the result stays as it is, and reading the
        // header decides whether there is an image.
        if (!UpdateCaptureImage())
            break;
        if (fCaptureImage.state != 0)
            break;
        Sleep(kFrameWaitPeriodMs);
    }
    if (aborted || sLongWaitLogged)
        DebugLog("CCCamera::MakeQubrixQFShot() breaked out after %d seconds (res=%d)",
                 int((GetMilliseconds() - start) / 1000), result);
    return result;
}

// --- reading a shot -------------------------------------------------------------------------

void CCamera::ReleaseShot()
{
    // The run object goes first because SetSource and RunShot gave it plain pointers into the
    // header and the bytes released after it.
    fShotData.reset();
    fShotSourceHeader.reset();
    // Swapping with an empty vector gives the memory back at once. clear() would keep the capacity
    // of a whole raw image until the next capture.
    std::vector<uint8_t>().swap(fShotBytes);
    fShotBuffer.Reset();
    fShotOffset = fShotSize = 0;
    // No capture is loaded. ReadQubrixQFShot2 refuses fetched captures with an id below 1, so it
    // cannot run before the header has been read.
    fShotCaptureId = -1;
    fShotFromDevice = false;
}

// Loads the header of the next shot and prepares the run that ReadQubrixQFShot2 carries out. A
// remote shot takes its header from the fetcher and leaves the data there; a host shot is read
// from the device completely, as header and data come in one stream. On false the sequence ends.
// The source header, the id and the run object stay in members, so the two methods must be called
// in turn, once per shot.
bool CCamera::MetaDataFromQubrixQF(int type, bool laterShot, bool wantPreview, sShotHeader& out)
{
    CRawImageFile* rawFile = fCaptureInfo.GetRawFile();
    auto* fetcher = dynamic_cast<CameraControl::CCaptureFetcher*>(GetBoundFetcher());
    ReleaseShot();
    const bool remote = IsRemoteStatus() && fetcher != nullptr;
    int64_t id = 0;
    std::shared_ptr<sCaptureHeader> picture;
    std::vector<uint8_t> hostStream;  // a host capture as the device streams it
    std::vector<uint8_t> hostHeader;  // its first block
    if (remote) {
        id = fetcher->NextCaptureToReport(0, true, false);
        if (id < 1) {
            DebugLog("CCamera::MetaDataFromQubrixQF() the fetcher holds no capture");
            return false;
        }
        // The shared pointer keeps the header alive for the rest of this method, whatever the
        // fetcher does with the capture meanwhile.
        if (CCaptureData* data = fetcher->CaptureDataForID(uint32_t(id)))
            picture = data->GetHeader();
        if (rawFile == nullptr || picture == nullptr || picture->data.empty()) {
            DebugLog("CCamera::MetaDataFromQubrixQF() capture %lld has no header", static_cast<long long>(id));
            return false;
        }
        if (IsDebugKeySet("dumprawheader")) {
            DebugLog("Remote capture header: %dl", int(picture->data.size()));
            DumpToLogsFolder("rawheader", picture->data.data(), picture->data.size());
        }
    } else {
        if (IsDebugKeySet("dumprawheader"))
            DebugLog("Capture from host");
        // A host capture: the image the camera reported is read straight from the device,
        // header first, the data after it.
        bool last = false;
        uint32_t headerLength = 0;
        const ResultCode read =
            fDevice == nullptr || rawFile == nullptr
                ? kDeviceNotConnected
                : fDevice->ReadImageData(
                      [&](const uint8_t* bytes, uint32_t offset, uint32_t length, bool isLast) {
                          // The buffer grows to the end of the block at hand, so blocks need not
                          // arrive in order. The sum is formed in 64 bits: offset and length are
                          // 32 bits each and could wrap together.
                          if (hostStream.size() < uint64_t{offset} + length)
                              hostStream.resize(size_t{offset} + length);
                          if (length != 0)
                              std::memcpy(hostStream.data() + offset, bytes, length);
                          // The block at offset 0 is the header, and its length is where the image
                          // data start.
                          if (offset == 0)
                              headerLength = length;
                          // Collected rather than assigned, so a block arriving after the one
                          // marked last does not erase the mark.
                          last |= isLast;
                          return 0;
                      },
                      nullptr, fCaptureImage);
        // A stream without its last block is an incomplete image, and without a block at offset 0
        // the header cannot be told from the data. Both are refused before the parser sees them.
        if (read != kVarOK || hostStream.empty() || !last || headerLength == 0) {
            DebugLog("MetaDataFromQubrixQF iHdr = %p %p (%d %d %d) 0x%x\n", static_cast<void*>(hostStream.data()),
                     static_cast<void*>(fDevice), fCaptureCount, int(fCaptureImage.index), int(fCaptureImage.size),
                     unsigned(read));
            return false;
        }
        id = fCaptureImage.index;
        // The first block is the capture's header, the data follow it (as a fetched capture
        // keeps them apart): the stream is kept whole, the run reads the data behind the
        // header, and only the header is copied out.
        hostHeader.assign(hostStream.begin(), hostStream.begin() + headerLength);
        fShotOffset = headerLength;
        fShotSize = uint32_t(hostStream.size() - headerLength);
        fShotBytes = std::move(hostStream);
        fShotFromDevice = true;
    }
    const std::vector<uint8_t>& headerBytes = remote ? picture->data : hostHeader;
    // At most the first 4096 bytes are kept, for the debug dumps of MakeQubrixQFShot; a shorter
    // header is copied whole.
    out.headerCopy.assign(headerBytes.begin(), headerBytes.begin() + std::min<size_t>(headerBytes.size(), 4096));
    auto header = std::make_unique<CRawTiffHeader>();
    CStreamDirectMemory stream(const_cast<uint8_t*>(headerBytes.data()), headerBytes.size());
    bool read = false;
    // An exception of the parser is logged and ends like an unreadable header, so it does not
    // leave the sequence past its finish step.
    try {
        read = header->ReadHeader(stream, false, false);
    } catch (const std::exception& e) {
        DebugLog("Error! CCamera::MetaDataFromQubrixQF(%lld) %s", static_cast<long long>(id), e.what());
    }
    CXPoint size;
    // The order matters: the header is parsed, then prepared under the capture's id, and only then
    // asked for its size. A failure at one point skips the later ones, and an empty size is
    // refused because the run needs a real image.
    if (!read || !CameraControl::CCaptureManager::PrepareFetchedHeader(*header, uint32_t(id)) ||
        !CRawImageFileData::GetRawSize(header.get(), &size) || size.x <= 0 || size.y <= 0) {
        DebugLog("CCamera::MetaDataFromQubrixQF(%lld) invalid header", static_cast<long long>(id));
        return false;
    }
    if (!remote)
        header->SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, 1, TiffTags::kTypeLong);  // from the host
    // The second area is the block the data hold before the image: the top-black block.
    CXPoint second;
    if (CRawImageFileData::GetTopBlackSize(header.get(), &second) && second.x > 0 && second.y > 0) {
        out.secondWidth = second.x;
        out.secondHeight = second.y;
    }
    if (fShotHeldForBlack) {
        // The black frame after the exposure it belongs to: the raw file keeps the exposure.
        fShotSourceHeader = std::move(header);
        // fShotData stays empty on this path, as ReleaseShot dropped it above and no run follows.
        // ReadQubrixQFShot2 knows this case by its keep value and does not take the missing run
        // object for an error.
        fShotCaptureId = id;
        out.imageId = int32_t(id);
        out.width = size.x;
        out.height = size.y;
        out.orientation = fRawImageBuffer ? fRawImageBuffer->GetOrientation() : 0;
        return true;
    }
    // The run takes the capture's tags into the raw file's new header, which then holds the
    // corrected data and the previews.
    CRawTiffHeader* destination = rawFile->SetRawTiffHeader(std::make_unique<CRawTiffHeader>());
    // The raw file owns the new header and the run object writes into it through a plain pointer.
    // The run object must therefore be released before the raw file is.
    fShotData = std::make_unique<CameraControl::CCameraData>(nullptr, stream.GetSwap(), destination);
    fShotData->SetConversion(fCalibration ? fCalibration->calibration.get() : nullptr);
    fShotData->SetTimeFunction([this] { return GetMilliseconds(); });
    fShotData->SetCaptureKind(0);
    fShotData->SetCamera(this);
    // Moved into the member because RunShot hands the run a pointer to it after this method has
    // returned.
    fShotSourceHeader = std::move(header);
    fShotCaptureId = id;
    out.imageId = int32_t(id);
    out.width = size.x;
    out.height = size.y;
    out.orientation = fRawImageBuffer ? fRawImageBuffer->GetOrientation() : 0;
    // A fetched capture's own preview is shown before the capture is corrected and saved,
    // once: a capture whose preview was shown already (its instant preview) shows nothing.
    // Without a capture manager nothing else shows it, so a remote capture's first shot
    // shows it here whatever the sequence asks.
    if (remote && (wantPreview || !laterShot) && fCaptureRequest.previewMode != 0) {
        const std::optional<CameraControl::CCaptureFetcher::sCaptureState> state = fetcher->StateForID(uint32_t(id));
        // The preview must exist and not have been shown. Marking it right afterwards is what
        // keeps a second look at the same capture from showing it again.
        if (state && !state->previewShown && picture->hasPreview) {
            ShowPreview(picture, 0, &picture->previewPlanes[0], &picture->previewPlanes[1], nullptr, false, type);
            fetcher->MarkPreviewShown(uint32_t(id));
        }
    }
    return true;
}

// Carries out the run MetaDataFromQubrixQF prepared, or drops the data of a black frame whose
// exposure is held. keep is 0 for an exposure that a black frame follows, 1 for that black frame
// and -1 for a shot on its own. Returns 0, -1 when data are missing or cannot be run, and -3 for
// two particular failures of the run.
int CCamera::ReadQubrixQFShot2(int readMode, bool previewFlag, CProgress* progress, int keep)
{
    static_cast<void>(previewFlag);
    CRawImageFile* rawFile = fCaptureInfo.GetRawFile();
    if (rawFile == nullptr) {
        DebugLog("CCamera::ReadQubrixQFShot2 - No Rawfile");
        return -1;
    }
    auto* fetcher = dynamic_cast<CameraControl::CCaptureFetcher*>(GetBoundFetcher());
    // The black frame of a held exposure is taken off the camera but not run: the raw file
    // holds the exposure, which must not be replaced by its black frame.
    const bool blackOfHeld = fShotHeldForBlack && keep > 0;
    // Cleared before anything can fail, and set again below when a run with keep 0 succeeds. A
    // failed read therefore leaves no exposure marked as held.
    fShotHeldForBlack = false;
    if (fShotFromDevice) {
        // The device's data were read with the header.
        if ((fShotData == nullptr && !blackOfHeld) || fShotSize == 0) {
            DebugLog("CCamera::ReadQubrixQFShot2 - no buffer");
            return -1;
        }
        if (blackOfHeld) {
            ReleaseShot();
            return 0;
        }
        // Data read from the device go into the run marked as complete; for a fetched capture the
        // fetcher is asked instead.
        const int run = RunShot(readMode, progress, true);
        fShotHeldForBlack = run == 0 && keep == 0;
        return run;
    }
    // The missing run object is accepted for the black frame of a held exposure, because no run
    // was prepared for it.
    if (fetcher == nullptr || (fShotData == nullptr && !blackOfHeld) || fShotCaptureId < 1) {
        DebugLog("CCamera::ReadQubrixQFShot2 - no fetched capture to read");
        return -1;
    }
    const uint32_t id = uint32_t(fShotCaptureId);
    // The capture leaves the fetcher before the run: its buffer is taken over whole when it
    // is one, else its bytes are read out block by block.
    int result = -1;
    uint32_t fetchedSize = 0;
    fShotBuffer = fetcher->TakeCaptureBuffer(id, fetchedSize);
    if (!fShotBuffer.IsEmpty()) {
        fShotSize = fetchedSize;
        result = 0;
    } else {
        // Time of the last data, not of the start: a large capture may take as long as it needs
        // while blocks keep coming, and five seconds of silence end it.
        uint32_t lastData = GetMilliseconds();
        std::vector<uint8_t> block(1 << 20);
        for (;;) {
            bool end = false, error = false;
            // Zero bytes without the end mark mean that the capture is still being fetched; the
            // loop then sleeps 10 ms and asks again. A negative count is treated like an error.
            const int32_t n = fetcher->ReadCaptureData(id, block.data(), uint32_t(block.size()), end, error);
            if (error || n < 0) {
                DebugLog("CCamera::ReadQubrixQFShot2 - capture %u could not be read", unsigned(id));
                break;
            }
            if (n > 0) {
                fShotBytes.insert(fShotBytes.end(), block.begin(), block.begin() + n);
                lastData = GetMilliseconds();
                // Goes back for the next block without sleeping, so data that are there already
                // are drained at full speed.
                continue;
            }
            if (end) {
                result = 0;
                break;
            }
            // A fetcher that has lost its device will deliver nothing more, so the rest of the
            // five seconds is not waited out.
            if (GetMilliseconds() - lastData > 4999 || !fetcher->HasDevice()) {
                DebugLog("CCamera::ReadQubrixQFShot2 - capture %u stopped delivering at %zu bytes", unsigned(id),
                         fShotBytes.size());
                break;
            }
            Sleep(10);
        }
    }
    // Asked before the delete below, since afterwards the fetcher no longer holds the capture to
    // answer for. The delete also follows a failed read, so a broken capture does not stay behind
    // in the fetcher.
    const bool decompressed = fetcher->IsDecompressed(id);
    fetcher->DeleteCaptureData(id);
    // The block-wise path knows its size just now; a buffer taken over whole brought its size
    // along.
    if (fShotBuffer.IsEmpty())
        fShotSize = uint32_t(fShotBytes.size());
    if (result != 0 || fShotSize == 0)
        return -1;
    if (blackOfHeld) {
        ReleaseShot();
        return 0;
    }
    const int run = RunShot(readMode, progress, decompressed);
    fShotHeldForBlack = run == 0 && keep == 0;
    return run;
}

// Runs the prepared shot: source bytes in, corrected pixels into the raw buffer, tags and previews
// into the raw file. It expects fShotData, fShotSourceHeader and the bytes to be set, which
// ReadQubrixQFShot2 checks first.
int CCamera::RunShot(int readMode, CProgress* progress, bool decompressed)
{
    CRawImageFile* rawFile = fCaptureInfo.GetRawFile();
    const uint32_t id = uint32_t(fShotCaptureId);
    // The bytes are in the buffer taken from the fetcher, or in fShotBytes. For a device capture
    // fShotOffset skips the header at the front of the stream; for a fetched one it is 0.
    uint8_t* bytes = !fShotBuffer.IsEmpty() ? fShotBuffer.Data() : fShotBytes.data() + fShotOffset;
    fShotData->SetSource(fShotSourceHeader.get(), bytes, fShotSize);
    fShotData->SetComplete(decompressed);
    // The corrected pixels go to the raw buffer's first plane, which also gives the file its
    // previews (an image larger than the plane keeps none rather than overrunning it).
    if (fRawImageBuffer != nullptr && fRawImageBuffer->GetRawPlane() != nullptr)
        fShotData->SetDestination(fRawImageBuffer->GetRawPlane(), int32_t(fRawImageBuffer->GetWidth()),
                                  int32_t(fRawImageBuffer->GetHeight()));
    // Mode 1 needs both a read mode of 0, which means a shot without a merge, and the debug key.
    // In the other cases the mode is 3, whichever non-zero read mode the sequence passes.
    const int32_t mode = readMode != 0 ? 3 : IsDebugKeySet("SAVEUNCOMPRESSED") ? 1 : 3;
    const ResultCode run = fShotData->RunAndSave(mode, progress, false, false);
    // Result codes with the top bit set are failures and come out negative here. Other non-zero
    // codes are let through as success.
    if (int32_t(run) < 0) {
        DebugLog("CCamera::ReadQubrixQFShot2 - RunAndSave returned 0x%08X", unsigned(run));
        return run == ResultCode(0x80C8000C) ? -3 : run == ResultCode(0x80C90002) ? -3 : -1;
    }
    rawFile->SetUngainedPreviewFlag(true);
    // A missing preview costs a warning and not the capture: the raw data are in place already.
    if (!fShotData->MakePreview(rawFile))
        DebugLog("Warning! CCamera::ReadQubrixQFShot2() capture %u: no preview built", unsigned(id));
    return 0;
}

// --- the shot sequence ----------------------------------------------------------------------

int CCamera::MakeQubrixQFShot(int type, bool trigger, CProgress* progress)
{
    // Takes and reads the shots of one capture. Each letter of the sequence runs through the same
    // steps: request, wait, header, read, then the merge or the black-frame analysis. result
    // carries the first error and ends the loop. The merged output leaves through finish.
    fMultiShotRunning = true;
    fMultiShotRunningAtDisconnect = false;
    // The A step detaches this fetcher so that frames can be counted; finish attaches it again,
    // also after an error.
    CCaptureFetcher* rememberedFetcher = GetBoundFetcher();
    int shots = CaptureShotCount(type);
    int mode = CaptureProgressMode(type);
    if (!trigger && type == 0 && rememberedFetcher != nullptr) {
        mode = 1;
        shots = 1;
    }
    const bool noPreshot = IsDebugKeySet("NoPreshot");
    const bool multi = type == 1 || type == 2 || type == 7;

    // What the sequence leaves behind, on every way out.
    bool requestOpen = false;
    fShotHeldForBlack = false;
    // Each return below has to go through this function. It ends the merge, stops a request still
    // open, reattaches the fetcher and clears the running flags; a plain return would leave the
    // camera and the next capture with the state of this one. The code is passed through
    // unchanged.
    const auto finish = [&](int code) {
        fShotHeldForBlack = false;
        // A black frame belongs to its own sequence: no later capture is corrected with it.
        if (fCalibration && fCalibration->calibration)
            fCalibration->calibration->ClearMultiShotBlack();
        if (fMultiShotData) {
            fShotStream.reset();
            // The output is taken after a full sequence alone. A merge cut short is thrown away
            // with its object, and the stream of the capture before has been dropped already.
            if (code == 0) {
                fShotStream = fMultiShotData->TakeOutput();
                // The levels the merge measured go to the raw buffer, whose checks judge them.
                int32_t levels[16][3] = {};
                if (fRawImageBuffer && fMultiShotData->GetShotLevels(levels)) {
                    for (int32_t shot = 0; shot < 16; ++shot)
                        for (int32_t channel = 0; channel < 3; ++channel)
                            fRawImageBuffer->SetShotLevel(shot, channel, levels[shot][channel]);
                }
                // The file says how many shots it holds (the positions go with the tables)
                // and keeps the size of the merged image when the merge reports one.
                if (CRawImageFile* rawFile = fCaptureInfo.GetRawFile()) {
                    // Both sizes stay zero unless the merge reports one, and the file is then told
                    // nothing about an output size.
                    int32_t outputWidth = 0, outputHeight = 0;
                    if (fMultiShotData->GetOutputSize(outputWidth, outputHeight))
                        rawFile->SetMultiShotOutputSize(outputWidth, outputHeight);
                    rawFile->SetMultiShot(shots, nullptr);
                }
            }
            fMultiShotData.reset();
        }
        if (trigger)
            ShowCaptureProgress(0, 0, 0);
        // Set by the steps that send a request and cleared where a stop was sent, so the camera is
        // not told twice to stop.
        if (requestOpen)
            SendStop();
        if (rememberedFetcher != nullptr)
            SetCaptureFetcher(rememberedFetcher);
        if (code != 0)
            DebugLog("CCamera::MakeQubrixQFShot() return %d", code);
        fMultiShotRunning = false;
        fMultiShotRunningAtDisconnect = false;
        return code;
    };

    // The camera is asked before anything is exposed: type 1 needs "Count4", types 2 and 7 need
    // "Count4" and "Count6". Without a device nothing is possible and the result is -4.
    if (type != 0) {
        bool possible = false;
        if (fDevice) {
            sTakePictureArgument four;
            four.option = "Count4";
            possible = fDevice->CanDoAction(kTakePictureAction, &four) == kVarOK;
            if (possible && (type == 2 || type == 7)) {
                sTakePictureArgument six;
                six.option = "Count6";
                possible = fDevice->CanDoAction(kTakePictureAction, &six) == kVarOK;
            }
        }
        if (!possible) {
            DebugLog("CCamera::MakeQubrixQFShot(%d) Not possible %d %d %d\n", type, multi ? 1 : 0,
                     type == 2 || type == 7 ? 1 : 0, fMultiShotCalibrated ? 1 : 0);
            return finish(-4);
        }
    }
    if (fCalibration) {
        int32_t width = 0, height = 0;
        // The calibration works on the sensor's size, so a camera that cannot tell it fails the
        // capture here, before the first request.
        if (!fDevice || !ReadIntParameter("SensorWidth", width) || !ReadIntParameter("SensorHeight", height)) {
            DebugLog("CCamera::MakeQubrixQFShot(%d) %p failed to read sensor size\n", type,
                     static_cast<void*>(fDevice));
            return finish(-1);
        }
        if (fCalibration->calibration)
            fCalibration->calibration->SetSensorSize(width, height);
    }

    std::string sequence;
    if (trigger) {
        ShowCaptureProgress(mode, 0, 0);
        // A black frame follows a long single exposure when the calibration can take one.
        const bool black = type == 0 && fCalibration && fCalibration->calibration && NeedsMultiShotBlack();
        sequence = ShotSequence(type, true, noPreshot, IsDebugKeySet("NoFastMicro"), black);
    } else {
        // One capture is assumed when the camera does not tell. The text names the number from two
        // captures on.
        int32_t onCamera = 1;
        if (!ReadIntParameter("CurrentImages", onCamera))
            onCamera = 1;
        sequence.assign(1, 'R');
        if (progress != nullptr) {
            if (onCamera < 2 || gMessageFactory == nullptr)
                progress->SetText(Message("CameraProgress#23"));
            else
                progress->SetText(gMessageFactory->GetScriptMessage(31, std::to_string(onCamera)));
        }
    }

    fMultiShotData.reset();
    // An image set left by an earlier capture is never written with this one.
    fShotImage.reset();
    fShotImageKind = 0;
    if (multi) {
        const CameraControl::ShotMergeMaker maker = CameraControl::GetShotMergeMaker();
        const double forced = GetDebugValue("ForceNumProc");
        // A forced number from the debug settings comes first, then the number of processor cores,
        // and one thread without a task manager.
        const int32_t threads = forced > 0 ? int32_t(forced) : fTaskManager != nullptr ? int32_t(fTaskManager->GetCoreCount()) : 1;
        if (maker)
            fMultiShotData = maker(type, threads);
        // Checked before the first exposure: without a merge the shots of a group would be taken
        // for nothing.
        if (!fMultiShotData) {
            DebugLog("Error! CCamera::MakeQubrixQFShot(%d) no multi-shot merge; the capture cannot be merged", type);
            return finish(-1);
        }
        if (fDevice) {
            sCameraParameter positions;
            // Sixteen x, y pairs are 32 values; a shorter list is not used and the merge keeps the
            // positions it has.
            if (fDevice->ReadParameter(FullParameterName("LogicalMultiPositions"), positions) == kVarOK &&
                positions.values.size() > 31) {
                int8_t xs[16], ys[16];
                for (int i = 0; i < 16; ++i) {
                    double x = 0, y = 0;
                    ConvertParameterToDouble(positions.values[size_t(2 * i)], positions.type, x);
                    ConvertParameterToDouble(positions.values[size_t(2 * i + 1)], positions.type, y);
                    // Converting a double outside the range of int8_t is undefined in C++, so such
                    // a value becomes 0.
                    xs[i] = x >= -128 && x <= 127 ? int8_t(x) : 0;
                    ys[i] = y >= -128 && y <= 127 ? int8_t(y) : 0;
                }
                SetMultiShotPosList(xs, ys, 16);
                fMultiShotData->SetPositions(fMultiShotPositions);
            }
        }
    }

    // Remote captures use 5, which makes TriggerShot do nothing. Otherwise it is 2 for a single
    // shot corrected in the application, 6 with a calibration and 1 without. TriggerShot builds
    // the same option text for these three.
    const int kind = !trigger ? 5 : (type == 0 && IsRawCorrectionInApplication()) ? 2 : fCalibration ? 6 : 1;
    int result = 0;
    int shotIndex = 0;  // A, M and R letters so far
    int preShots = 0;
    bool skipPreshots = false;
    int16_t orientation = 0;
    bool firstHeader = true;
    std::vector<uint8_t> lastHeader;  // the first 4096 bytes of the last header read
    uint32_t firstImageId = 0;
    int32_t recordedExposure = -1;
    uint32_t stepStart = GetMilliseconds();
    uint32_t preShotInterval = 0;
    // The sequence's part of the progress, from where it stands to the capture's lead: each
    // letter an equal share of it; of a letter's share a fifth goes to its header, and of
    // the rest three quarters (all without a merge) to its read. Pre-shots that are skipped
    // leave their shares to the letters that remain.
    const size_t letters = std::min(sequence.find('E'), sequence.size());
    // Example with "PBMMMME", a start at 0 and an end at 4000: six letters before E, so a share of
    // about 667. After the first header the value is 0.2 * 667 = 133, after its read 0.8 * 667 =
    // 533, and the next letter starts at 667.
    const double progressEnd = progress != nullptr ? double(fShotProgressEnd) : 0.0;
    double letterStart = progress != nullptr ? progress->GetLastValue() : 0.0;
    double share = letters > 0 && progressEnd > letterStart ? (progressEnd - letterStart) / double(letters) : 0.0;
    const auto showProgress = [&](double part) {
        // Without a progress object both ends are 0 and so is the share, which keeps the null
        // pointer from being used here.
        if (share > 0)
            progress->UpdateValue(int32_t(std::lround(letterStart + part * share)));
    };
    const double readPart = fMultiShotData ? 0.8 * 0.75 : 0.8;
    // E ends the sequence and is never run as a step. P letters left after two matching pre-shots
    // are passed over without a request.
    for (size_t i = 0; i < sequence.size() && result == 0; ++i) {
        const char letter = sequence[i];
        if (letter == 'E')
            break;
        if (letter == 'P' && skipPreshots)
            continue;
        const bool skippingBefore = skipPreshots;
        const uint32_t now = GetMilliseconds();
        const uint32_t sincePrevious = now - stepStart;
        // Two P letters just behind this one mean that the step now ending was a pre-shot
        // following a pre-shot, so its length is a true interval between two such shots.
        if (i >= 2 && sequence[i - 1] == 'P' && sequence[i - 2] == 'P')
            preShotInterval = sincePrevious;
        stepStart = now;

        int trig = 0;
        switch (letter) {
        case '1':
            ShowCaptureProgress(1, 1, 0);
            trig = TriggerShot(kind, 0, 0, 1, -1);
            requestOpen = true;
            break;
        case 'A': {
            // The order is needed: the detach sets the frame count to zero and installs the
            // counting callback, the target must stand before frames come in, and the request that
            // makes them come is last.
            SetCaptureFetcher(nullptr);
            fShotTarget = shots;
            ShowCaptureProgress(mode, shotIndex, 0);
            // Without a measured pre-shot interval the length of the previous step is used. It is
            // at least 1, because TriggerShot takes a negative interval as a request for one
            // positioned shot. A step of 900 ms before four shots gives "Auto4 Time900".
            const int interval = int(std::max<uint32_t>(preShotInterval != 0 ? preShotInterval : sincePrevious, 1));
            trig = TriggerShot(kind, 0, 0, int16_t(shots), interval);
            requestOpen = true;
            break;
        }
        case 'M': {
            // For type 7 the fifth and sixth shots use positions 12 and 13: shotIndex 4 becomes
            // "Pos12/6". The merge still gets them as its fifth and sixth shots, as shotIndex
            // itself is not changed.
            int n = shotIndex;
            if (type == 7 && (n == 4 || n == 5))
                n += 8;
            trig = TriggerShot(kind, 0, int16_t(n), int16_t(shots), -1);
            requestOpen = true;
            break;
        }
        case 'P':
            trig = TriggerShot(kind, 0, 0, int16_t(shots), -1);
            requestOpen = true;
            break;
        case 'B': {
            int32_t saved = 0;
            // The black frame is taken with the exposure recorded from the shot before it. The
            // camera's own setting is read first, replaced for the request and written back right
            // after it, so the following shots expose as before.
            const bool haveSaved = ReadIntParameter("ExposureTime", saved);
            if (!noPreshot && Cancelled(progress)) {
                result = -2;
                // Leaves the switch alone; the check of result behind the switch then leaves the
                // loop.
                break;
            }
            int32_t exposure = recordedExposure;
            if (exposure < 0 && noPreshot)
                exposure = saved;
            if (exposure >= 0)
                WriteIntParameter("ExposureTime", exposure);
            // Kind 0 turns the second argument into the option "Black1024".
            trig = TriggerShot(0, 1024, 0, 1, -1);
            requestOpen = true;
            if (haveSaved)
                WriteIntParameter("ExposureTime", saved);
            break;
        }
        default: break;
        }
        if (result != 0)
            break;
        if (trig != 0) {
            DebugLog("CCamera::MakeQubrixQFShot() '%c' TakePicture fail %d", letter, trig);
            // The header bytes the sequence holds (those of the step before), if any.
            if (IsDebugKeySet("DUMPBACKDATA") && !lastHeader.empty())
                DumpToLogsFolder("dbd4096.tif", lastHeader.data(), lastHeader.size());
            result = trig;
            break;
        }
        if (letter == 'A' || letter == 'R') {
            // Waiting is tied to the letters that take a frame from a running series or from a
            // capture made already. The other letters go straight on to the header.
            result = WaitForFrames(multi, trigger, progress);
            if (trigger)
                ShowCaptureProgress(mode, fShotCounter.load() + 1, 0);
            // All frames of the series are in, so the camera is stopped here, and finish has no
            // open request left to stop.
            if (fMultiShotData && GetDetectedFrames() >= shots) {
                SendStop();
                requestOpen = false;
            }
            if (result != 0)
                break;
        }
        if (!trigger && GetBoundFetcher() == nullptr) {
            // A remote capture read from the device: its image must be ready first.
            const uint32_t first = GetMilliseconds();
            bool ready = false;
            while (!ready) {
                if (!UpdateCaptureImage())
                    break;
                // States 2 and 3 both count as ready. A failed update leaves the loop with ready
                // still false and ends the capture with -1.
                ready = fCaptureImage.state == 2 || fCaptureImage.state == 3;
                if (ready)
                    break;
                if (Cancelled(progress) || GetMilliseconds() - first > kRemoteReadyLimitMs)
                    break;
                Sleep(kRemoteReadyPeriodMs);
            }
            if (!ready) {
                DebugLog("CCamera::MakeQubrixQFShot() the camera's capture did not become ready");
                result = -1;
                break;
            }
        }
        // Steps that come before the merged shots. They are reported as not being later shots,
        // which lets MetaDataFromQubrixQF show a remote preview for them.
        const bool firstPreStep = letter == 'P' || (letter == 'B' && noPreshot);
        const bool firstOfText = i == 0 && (letter == '1' || letter == 'A' || letter == 'M' || letter == 'P');
        sShotHeader header;
        if (!MetaDataFromQubrixQF(type, fMultiShotData && !firstPreStep, firstOfText && !noPreshot, header)) {
            result = -1;
            break;
        }
        // The orientation of the first header is used for the whole sequence, so a camera turned
        // between two shots does not give a merge of differently turned images.
        if (firstHeader)
            orientation = header.orientation;
        firstHeader = false;
        // Recorded from the single shot or the pre-shot, for the black frame that follows. The M,
        // A and R letters do not change it.
        if (letter == '1' || letter == 'P')
            recordedExposure = header.exposureTime;
        // The second area's size goes into the calibration's sensor-size fields.
        if (fCalibration && fCalibration->calibration)
            fCalibration->calibration->SetSensorSize(header.secondWidth, header.secondHeight);
        showProgress(0.2);
        // A capture corrected here starts from the engine's base values.
        if (fCalibration && fCalibration->calibration && IsRawCorrectionInApplication())
            fCalibration->calibration->ResetCaptureValues();
        if (fRawImageBuffer)
            fRawImageBuffer->SetOrientation(orientation);
        // Kept over the end of this step, so that a request failing in the next one can still dump
        // the header read last.
        lastHeader = std::move(header.headerCopy);
        if (IsDebugKeySet("DUMPBACKDATA"))
            DumpToLogsFolder("dbd4096.tif", lastHeader.data(), lastHeader.size());
        // A connected camera without a calibration ends the sequence with -14 after its first
        // header, before image data are run.
        if (!fCalibration && fDevice) {
            result = -14;
            break;
        }
        // Handed over once, with the first step that has a raw buffer; the merge keeps them for
        // the later letters.
        if (fMultiShotData && !fMultiShotData->HasBuffers() && fRawImageBuffer)
            fMultiShotData->SetBuffers(GetFirstMemoryPlane(), fRawImageBuffer->GetWidth(), fRawImageBuffer->GetHeight());
        // Tells the read what the shot is for: 0 without a merge, 1 a pre-shot, 2 the black frame,
        // 3 the last shot, 4 a shot before it. "PBMMMME" gives 1, 2, 4, 4, 4, 3. RunShot
        // distinguishes zero from the rest.
        int readMode = 0;
        if (fMultiShotData) {
            if (letter == 'P' || (letter == 'A' && noPreshot))
                readMode = 1;
            else if (letter == 'B')
                readMode = 2;
            else if (i + 1 < sequence.size() && sequence[i + 1] == 'E')
                readMode = 3;
            else
                readMode = 4;
        }
        // An exposure followed by its black frame is held (0); the black frame after it uses
        // the held one (1); any other shot stands alone (-1).
        const bool holdForBlack = letter == '1' && i + 1 < sequence.size() && sequence[i + 1] == 'B';
        const bool blackOfHeld = letter == 'B' && i > 0 && sequence[i - 1] == '1';
        result = ReadQubrixQFShot2(readMode, firstOfText, progress, holdForBlack ? 0 : blackOfHeld ? 1 : -1);
        if (result != 0)
            break;
        showProgress(0.2 + readPart);
        if (fMultiShotData && fRawImageBuffer) {
            // Negative sizes are cut to 0 first, as they would become enormous when converted to
            // size_t.
            const size_t width = size_t(std::max(0, fRawImageBuffer->GetWidth()));
            const size_t height = size_t(std::max(0, fRawImageBuffer->GetHeight()));
            const size_t image = width * height;
            // The middle third of the raw buffer's rows, as the pre-shots keep it.
            const uint16_t* third = fRawImageBuffer->GetRawPlane() != nullptr
                                        ? fRawImageBuffer->GetRawPlane() + width * (height / 3)
                                        : nullptr;
            // With 4000 by 3000 pixels the third starts at row 1000 and holds 4,000,000 values.
            // The copies use this count, so they end inside both the plane and an image block.
            const size_t thirdCount = image / 3;
            uint16_t* shotBuffer = GetFirstMemoryPlane();
            // The capture memory holds three blocks. The copies below compare this number with
            // what they need, since the blocks may be smaller than the image in the raw buffer.
            const size_t held = fCameraMemory ? 3 * size_t(fCameraMemory->GetBlockSize()) : 0;  // ShotBuffer(0)
            if (letter == 'B' && fCalibration && fCalibration->calibration &&
                fRawImageBuffer->GetRawPlane() != nullptr) {
                // The black frame: the calibration finds its hot pixels for the merge.
                fCalibration->calibration->AnalyseExtraFrame(fRawImageBuffer->GetRawPlane(), int32_t(width),
                                                              int32_t(height), recordedExposure);
                if (!IsDebugKeySet("useoldMulti"))
                    SetBlackHotPixelList(*fCalibration->calibration);
            }
            // Prepares the three image blocks for a series of type 1: cleared when pre-shots have
            // used them, or given the middle third of this shot when there were none. Too little
            // memory ends the capture with -3.
            if (letter == 'A' && type != 2 && type != 7) {
                if (shotBuffer == nullptr || held < 3 * image) {
                    DebugLog("CCamera::MakeQubrixQFShot() no shot buffer of %zu values", 3 * image);
                    result = -3;
                    break;
                }
                if (!noPreshot)
                    std::fill(shotBuffer, shotBuffer + 3 * image, uint16_t(0));
                else if (third != nullptr)
                    std::copy(third, third + thirdCount, shotBuffer);
            }
            if (letter == 'P') {
                // Pre-shots alternate between the buffer's first two image blocks; once two in
                // a row match, the scene has settled and the remaining pre-shots are skipped.
                if (shotBuffer == nullptr || third == nullptr || held < 2 * image) {
                    DebugLog("src or dst buffer NULL");
                    // Without the buffers nothing can be compared, so two pre-shots are taken and
                    // the rest are skipped.
                    skipPreshots = preShots >= 1;
                } else {
                    // Pre-shots 0, 2 and 4 go to the first block, 1 and 3 to the second. The other
                    // block then holds the previous one, and a comparison needs no further copy.
                    uint16_t* block = shotBuffer + ((preShots & 1) != 0 ? image : 0);
                    std::copy(third, third + thirdCount, block);
                    if (preShots >= 1) {
                        const uint16_t* previous = shotBuffer + ((preShots & 1) != 0 ? 0 : image);
                        const int32_t rows = int32_t(thirdCount / std::max<size_t>(width, 1));
                        // preShots counts from 0 and is raised later in this step, so the second
                        // to fourth pre-shots are compared strictly (1 + 1 up to 3 + 1 are below
                        // 5) and the fifth with the wider limit.
                        skipPreshots = rows > 0 && ImagesMatch(block, previous, int32_t(width), 0, 0, rows - 1,
                                                               int32_t(width) - 1, preShots + 1 < 5);
                    }
                }
            }
        }
        if (fMultiShotData) {
            // Pre-shots and black frames are not merged; they serve the comparison above and the
            // calibration. The raw buffer must exist here, which Capture checks before it starts
            // the sequence.
            if (letter == 'A' || letter == 'M' || letter == 'R') {
                const int32_t added = fMultiShotData->AddShot(*fRawImageBuffer, fDevice ? fDevice->IsClassicLink() : true,
                                                              fCalibration ? 2 : 1);
                if (added != 0) {
                    DebugLog("CCamera::MakeQubrixQFShot() shot %d not merged (%d)", shotIndex, added);
                    result = -1;
                    break;
                }
                // After the last shot the merged image and its tables are the capture's.
                TakeShotResults(*fMultiShotData);
            }
            if (letter == 'P')
                ++preShots;
        }
        // Counts merged shots, so pre-shots and black frames do not move the position the next M
        // letter asks for.
        if (letter == 'A' || letter == 'M' || letter == 'R')
            ++shotIndex;
        // Moves the image record on to the next image and asks the camera for its state, so the
        // next letter does not read the same image again. The first id seen is kept for the whole
        // group.
        if (header.imageId > 0) {
            if (firstImageId == 0)
                firstImageId = uint32_t(header.imageId);
            ++fCaptureImage.index;
            UpdateCaptureImage();
        }
        // A merged capture carries the id of its first image, whichever shot is read last.
        if (firstImageId != 0 && fRawImageBuffer)
            fRawImageBuffer->SetImageID(firstImageId);
        // A cancel seen right after the black frame takes effect at a later letter. Elsewhere the
        // camera is stopped at once, and requestOpen is cleared so that finish sends no second
        // stop.
        if (trigger && fMultiShotData && Cancelled(progress)) {
            if (letter == 'B') {
                std::fputs("Sequence was B cancellation postponed\n", stderr);
            } else {
                SendStop();
                requestOpen = false;
                result = -2;
            }
        }
        letterStart += share;
        // Runs once, at the step where the skipping begins. What is left of the progress is
        // divided among the letters that are not P, so with three of five pre-shots skipped the
        // value still arrives at the same end.
        if (skipPreshots && !skippingBefore) {
            size_t remaining = 0;
            for (size_t j = i + 1; j < letters; ++j)
                remaining += sequence[j] != 'P' ? 1 : 0;
            share = remaining > 0 && progressEnd > letterStart ? (progressEnd - letterStart) / double(remaining) : 0.0;
        }
    }
    if (result != 0 && IsDebugKeySet("MakeQubrixQFShot"))
        DebugLog("MakeQubrixQFShot");
    static_cast<void>(preShots);
    return finish(result);
}

// --- saving ---------------------------------------------------------------------------------

bool CCamera::AwaitWriterReply()
{
    // Takes the writer's answer to the job posted last. True means that nothing was outstanding or
    // that the file is complete. False means a failed write, or no answer within the limit; in the
    // latter case f3fWriterBusy stays set and the job must not be touched.
    if (!f3fWriterBusy || !f3fWriterTask)
        return true;
    DebugLog("Write3F(): f3fWriterTask=%p", static_cast<void*>(f3fWriterTask.get()));
    const uint32_t start = GetMilliseconds();
    for (;;) {
        CThreadMessage reply;
        // Asks without blocking, so the time limit below is reached even when the writer is
        // silent. Replies other than work and quit are taken off the queue and dropped.
        if (f3fWriterTask->GetReply(reply, false)) {
            if (reply.GetType() == CThreadMessage::kWork || reply.GetType() == CThreadMessage::kQuit)
                break;
            continue;
        }
        if (GetMilliseconds() - start > kWriterReplyLimitMs) {
            // The job stays the writer's until it answers; a later answer is still taken.
            DebugLog("Error! CCamera::Write3F() the 3f Writer did not answer for %s in %u ms",
                     f3fWriteJob->File().GetFullPath().c_str(), unsigned(kWriterReplyLimitMs));
            return false;
        }
        Sleep(100);
    }
    // From here on the job belongs to this thread again, and its result may be read and its fields
    // reused.
    f3fWriterBusy = false;
    f3fWriteResult = f3fWriteJob->writeResult;
    if (f3fWriteResult != kVarOK) {
        DebugLog("Error! CCamera::Write3F() %s was not written (0x%08X)", f3fWriteJob->File().GetFullPath().c_str(),
                 unsigned(f3fWriteResult));
        return false;
    }
    if (IsDebugKeySet("capturetiming"))
        DebugLog("CCamera::Write3F() %s written", f3fWriteJob->File().GetFullPath().c_str());
    return true;
}

// Puts the merged data into the raw file before it is written, in one of two forms: the image set
// with a channel per shot and its tables, or finished RGB samples from the capture memory. The
// data format is set together with the samples, because readers of the file go by it. On false
// Write3F writes no file.
bool CCamera::StoreMultiShotData(CRawImageFile& file)
{
    const int32_t shots = file.GetShotCount();
    const CGenImage* image = fShotImage.get();
    if (image != nullptr) {
        // The merged image set: one 16-bit channel per shot, packed rows.
        if (!image->IsValid() || image->GetElemSize() != 2 || image->fLineBytes != image->GetPackedLineBytes()) {
            DebugLog("Error! CCamera::Write3F() the merged image of %d shots cannot be written", int(shots));
            return false;
        }
        CRawImageFile::sMultiShotTables tables;
        tables.highSensitivity.assign(fShotOffsets.begin(), fShotOffsets.end());
        tables.colour.assign(fShotList.begin(), fShotList.end());
        tables.blemishes = fBlemishList;
        tables.blackHotPixels = fBlackHotPixelList;
        tables.shotPositions = fMultiShotPositions;
        if (!file.SetSixShotBuffer(image->fBuffer.pUS, image->fWidth, image->fHeight, image->fChannels, tables))
            return false;
        // The raw directory describes the samples it now holds: a compressed set when the
        // merge asks for it, else an uncompressed one (the shot's own description would
        // read them as a single plane).
        const bool compressed = fShotImageKind != 0;
        fShotImageKind = 0;
        // The format follows from the number of shots and from whether the set is to be
        // compressed. Shot counts other than 4, 6 and 16 have none and are refused, as is a set
        // whose channels do not match its shots.
        const int32_t format = shots == 4    ? (compressed ? kDataFormatFourShotLossless : kDataFormatFourShot)
                               : shots == 6  ? (compressed ? kDataFormatSixShotLossless : kDataFormatSixShot)
                               : shots == 16 ? (compressed ? kDataFormatSixteenShotLossless : kDataFormatSixteenShot)
                                             : kDataFormatUnknown;
        if (format == kDataFormatUnknown || image->fChannels != shots || !file.SetDataFormat(format)) {
            DebugLog("Error! CCamera::Write3F() no data format for %d channels of %d shots", int(image->fChannels),
                     int(shots));
            return false;
        }
        return true;
    }
    // Without an image set the capture memory's first plane holds the merged RGB samples, of
    // the double-size image for six and sixteen shots.
    uint16_t* plane = GetFirstMemoryPlane();
    if (plane == nullptr) {
        DebugLog("Error! CCamera::Write3F() no merged data for a capture of %d shots", int(shots));
        return false;
    }
    return file.SetRgbRawBuffer(plane, shots == 6 || shots == 16) && file.SetDataFormat(kDataFormatRgb16);
}

// Writes the file at once, or, while a remote burst has more captures waiting, writes all but the
// raw data and leaves those to a second thread. The second half of that way is WriteCaptureFile,
// which posts the job. The result also covers the previous job, as its answer is awaited here.
bool CCamera::Write3F(CRawImageFile* file)
{
    if (file == nullptr)
        return false;
    CCaptureFetcher* fetcher = GetBoundFetcher();
    // A group capture is always written here: its merged data are the camera's and go with
    // the capture's image set, which does not outlive this write.
    const bool burst = fetcher != nullptr && IsRemoteStatus() && fetcher->GetPendingCount() > 0 &&
                       file->GetShotCount() <= 1;
    // The writer thread is started with the first burst capture and kept for the later ones. On a
    // single core it would gain nothing, so the capture is then written here.
    if (burst && fTaskManager != nullptr && !f3fWriterTask && fTaskManager->GetCoreCount() > 1) {
        auto writer = std::make_shared<CTask3fWriter>(nullptr);
        // The queues must be in place before the thread starts, since it takes its commands from
        // them.
        writer->SetQueues(fTaskManager->CreateMessageQueue(), fTaskManager->CreateMessageQueue());
        if (fTaskManager->CreateThread(writer) == 0) {
            // Stored after the thread has started. If it did not, the member stays empty, this
            // capture is written here and the next burst capture tries again.
            f3fWriterTask = std::move(writer);
            f3fWriterBusy = false;
            f3fWriteJob = std::make_unique<sRawWriteJob>();
            if (gDebugManager && (int(gDebugManager->GetDouble("capturetiming", 0)) & 0x04) != 0)
                DebugLog("CCamera::Write3F() launched %.3f", GetMilliseconds() / 1000.0);
        } else {
            DebugLog("Error! CCamera::Write3F() the 3f Writer did not start; the capture is written at once");
        }
    }
    // The previous job first: its file is complete only once the writer has answered. A job
    // prepared but never posted is not posted with this capture.
    const bool previous = AwaitWriterReply();
    if (f3fWriteJob && !f3fWriterBusy)
        f3fWriteJob->imageUniqueId = 0;
    if (f3fWriterBusy) {
        // The writer still holds its job: this capture cannot be handed over and is written
        // here.
        DebugLog("Warning! CCamera::Write3F() the 3f Writer is still busy; %s is written at once",
                 file->GetFileSpec().GetFullPath().c_str());
    }
    bool written = false;
    if (burst && f3fWriterTask && !f3fWriterBusy) {
        // Written but for its raw data, which the writer adds once WriteCaptureFile posts it.
        *f3fWriteJob = sRawWriteJob();
        // The job is emptied first, so nothing of the previous capture is left in it; then the
        // file layer fills in what the writer still has to add.
        written = file->WriteAllBut(&f3fWriteJob->last, false, true, nullptr, 10240);
        // A non-zero id marks the job as ready to post for WriteCaptureFile. A file without an id
        // gets 1, as 0 would read as no job.
        if (written)
            f3fWriteJob->imageUniqueId = file->GetImageUniqueID() != 0 ? file->GetImageUniqueID() : 1;
    } else {
        // A multi-shot capture is written with its merged data or not at all: the first
        // shot's plane alone under its name would pass for the capture.
        written = (file->GetShotCount() <= 1 || StoreMultiShotData(*file)) &&
                  file->WriteAllBut(nullptr, false, true, nullptr, 10240);
    }
    if (!written)
        DebugLog("Error! CCamera::Write3F() %s was not written", file->GetFileSpec().GetFullPath().c_str());
    // Released after failure too: the image set belongs to this capture and would otherwise hold
    // its memory until the next one.
    fShotImage.reset();
    // A previous capture the writer failed to complete is reported by this one.
    return written && previous;
}

// Makes the preview, then writes the file. Returns 0, -2 for a cancel or -23 when nothing was
// written, which includes a capture without a raw file or header.
int CCamera::SaveCapture(CCaptureInfo& info, CProgress* source, bool render)
{
    const std::vector<uint16_t> preview = RenderCapturePreview(info, render);
    // The cancel is looked at before the write and again after it. A cancel during the write still
    // gives -2, although the file may be complete by then.
    bool cancelled = Cancelled(source);
    bool written = false;
    CRawImageFile* file = info.GetRawFile();
    if (!cancelled && file != nullptr && file->GetRawTiffHeader() != nullptr) {
        written = Write3F(file);
        cancelled = Cancelled(source);
    }
    // Status 2 stands for a finished capture, 3 for a cancelled one. A failed write also gets 2
    // and is told apart by the returned -23.
    info.SetStatus(2 + (cancelled ? 1 : 0));
    if (cancelled)
        return -2;
    return written ? 0 : -23;
}

// Second half of a burst write: called once the flow has finished the capture's file, it posts the
// job Write3F prepared. With a capture manager of the expected class that one does the work
// instead. Without it the return value is kVarFalse, whether a job was posted or not.
ResultCode CCamera::WriteCaptureFile(const CFileSpec& file, ResultCode writeResult)
{
    static_cast<void>(file);
    if (auto* manager = dynamic_cast<CameraControl::CCaptureManager*>(fCaptureManager.get())) {
        // A capture of a burst the manager wrote but for its raw data is handed to the
        // manager's writer now that the flow has completed its file; the previous one's
        // answer is taken first.
        CFileSpec written;
        return manager->WriteCapture(&written, nullptr, nullptr, int32_t(writeResult));
    }
    static_cast<void>(writeResult);
    if (f3fWriterTask && !f3fWriterBusy && f3fWriteJob && f3fWriteJob->imageUniqueId != 0) {
        // Done here and not in Write3F, because the position of the raw data depends on the end of
        // the finished file.
        f3fWriteJob->PlaceRawDataAfterFileEnd();
        CThreadMessage work(CThreadMessage::kWork);
        // The message carries the bare address, while f3fWriteJob keeps the ownership. The job
        // must stay in place until AwaitWriterReply has the answer, which is why Write3F leaves it
        // alone while f3fWriterBusy is set.
        work.object = reinterpret_cast<uint64_t>(f3fWriteJob.get());
        f3fWriterTask->PostCommand(work);
        f3fWriterBusy = true;
        if (gDebugManager && (int(gDebugManager->GetDouble("capturetiming", 0)) & 0x04) != 0)
            DebugLog("CCamera::Write3F() start %.3f", GetMilliseconds() / 1000.0);
    }
    // Posted or not, the job is not posted again: a later capture's file would otherwise
    // have the writer write this one's raw data a second time.
    if (f3fWriteJob)
        f3fWriteJob->imageUniqueId = 0;
    return kVarFalse;
}

// --- the capture ----------------------------------------------------------------------------

int CCamera::CheckMultiShotQuality(int type)
{
    // Runs after a merged capture has been saved, on the levels that finish copied into the raw
    // buffer. Status 8 or 9 records what was found; Capture shows the matching text but still
    // returns success, as the file exists.
    if (!fRawImageBuffer)
        return 0;
    // Shot numbers start at 0 and the check at 1, so type 1 looks at shots 1, 2 and 3. For other
    // types last is 0 and the loop does not run.
    const int last = type == 1 ? 3 : type == 2 ? 15 : type == 7 ? 5 : 0;
    for (int shot = 1; shot <= last; ++shot) {
        if (!fRawImageBuffer->CheckShotLevels(int16_t(shot))) {
            fCaptureInfo.SetStatus(8);
            return -5;
        }
    }
    if (!fRawImageBuffer->CheckBadMultiShotPixels()) {
        fCaptureInfo.SetStatus(9);
        return -6;
    }
    fCaptureInfo.SetStatus(2);
    return 0;
}

// Runs one capture from the request to the saved file and returns 0 or a negative code. The stages
// before saving run while code is 0; the part after them runs on every outcome, since it gives
// back the device, the shot's memory and the raw file. dontDrawPreview tells the caller that more
// captures are waiting and drawing this one can be left out.
int CCamera::Capture(int type, const CFileSpec& target, bool* dontDrawPreview, CProgress* progress,
                     int flashRechargeSeconds, bool managerFlag)
{
    const uint32_t start = GetMilliseconds();
    if (dontDrawPreview != nullptr)
        *dontDrawPreview = false;
    ++fCaptureCount;
    EndCaptureProgress(false);
    const bool remote = IsRemoteStatus();
    if (fCameraMemory) {
        // The memory is laid out before the checks: slots while a manager works in status 1, one
        // plane for a single shot, or the multi-shot layout.
        if (fCaptureManager && fStatus == 1)
            fCameraMemory->SetMode(CCameraMemory::kSlotsMode, 0);
        else
            fCameraMemory->SetMode(type == 0 ? CCameraMemory::kFirstPlaneMode : CCameraMemory::kMultiShotMode, 0);
    }
    std::string name = CaptureTypeName(type);
    if (remote)
        name += " Remote";
    if (IsDebugKeySet("capturetiming"))
        DebugLog("Capture(%s) Time=%.3f", name.c_str(), start / 1000.0);
    std::string status = std::to_string(fCaptureCount) + " " + name;

    // One capture at a time: the flag is taken atomically, so two callers cannot both pass.
    const bool wasReserved = fDeviceReserved.exchange(true);
    int code = 0;
    if (fStatus == 9 || !fRawImageBuffer)
        code = -10;
    else if (wasReserved)
        code = -1;
    bool possible = true;
    if (code == 0 && !CanDoThisCaptureType(type, false, true)) {
        code = -4;
        possible = false;
    }
    if (IsLiveVideoRunning())
        code = -4;
    // InitCapture is called when its bit in fInitLevel is missing. If the camera is still not
    // marked as initialised afterwards, the capture ends with -14.
    if (code == 0 && possible) {
        fCaptureInfo.SetRawBuffer(nullptr);
        if ((fInitLevel & 0x10) == 0)
            InitCapture();
        if (!fCameraInitMark)
            code = -14;
    }
    const bool classicMulti = (type == 2 || type == 7) && fDevice && fDevice->IsClassicLink();
    bool attempted = false;
    std::unique_ptr<CRawImageFile> rawFile;
    // The status line for the log marks the stage that failed: A for the checks and the
    // preparation, B for the sequence, C for saving.
    if (code != 0) {
        status += " A(" + std::to_string(code) + ")";
    } else {
        fRawImageBuffer->SetChannelGains(fChannelGains);
        fSingleExposure = IsSingleExposureType(type);
        int32_t orientation = 0;
        // With a manager, a remote capture does not need the camera's present orientation, so that
        // request is left out and 0 is used.
        if (!(remote && fCaptureManager) && fDevice)
            ReadIntParameter("Orientation", orientation);
        fRawImageBuffer->PrepareCapture(CaptureShotCount(type), nullptr, double(orientation));
        // A merge needs its memory planes before the first exposure; without them the capture ends
        // with -3 and no shot is taken.
        if (!fSingleExposure && !CheckMemoryPlanes(CaptureShotCount(type))) {
            code = -3;
            status += " A(" + std::to_string(code) + ")";
        } else if (fSingleExposure && type != 0) {
            RecreateCameraMemory(nullptr);
        }
    }
    if (code == 0) {
        if (fDevice)
            WriteIntParameter("FlashRechargeSeconds", flashRechargeSeconds);
        // The raw file belongs to this call, and fCaptureInfo just points to it. The members that
        // refer to it must be released before it is destroyed further down.
        rawFile = std::make_unique<CRawImageFile>(target, true);
        fCaptureInfo.Reset(rawFile.get());
        fCaptureInfo.SetRawBuffer(fRawImageBuffer.get());
        fFocalLengthValue = 0;
        fHostGainsMode = 0;
        fRawImageBuffer->SetImageID(0);
        if (fDeviceHolder && fStatus != 6 && gMessageFactory != nullptr) {
            attempted = true;
            InitCapture();
            // The progress units the shots get: 16000 for types 2 and 7 over a classic link, 4000
            // for type 1 and 1000 otherwise. Another 500 follow for saving, so a type 1 capture
            // runs from 0 to 4500.
            const uint32_t lead = classicMulti ? 16000 : type == 1 ? 4000 : 1000;
            if (progress != nullptr) {
                progress->Start(lead + 500, Message("CameraProgress#14"));
                progress->UpdateValue(0);
            }
            std::fprintf(stderr, "CCamera::Capture(%d) %d %p\n", type, fStatus, static_cast<void*>(fCaptureManager.get()));
            bool managerSaved = false;
            auto* manager = dynamic_cast<CameraControl::CCaptureManager*>(fCaptureManager.get());
            if (remote && manager != nullptr) {
                // The manager builds and writes the file of its first ready slot; its
                // corrected pixels go to the raw buffer unless more captures follow.
                uint16_t* plane = manager->HasPendingCaptures() ? nullptr : fRawImageBuffer->GetRawPlane();
                const uint64_t capacity =
                    plane != nullptr ? uint64_t(fRawImageBuffer->GetWidth()) * uint64_t(fRawImageBuffer->GetHeight()) : 0;
                code = manager->Capture(type, *rawFile, this, plane, capacity, nullptr, managerFlag ? 1 : 0, progress);
                managerSaved = fStatus == 1;
            } else {
                // MakeQubrixQFShot reads this as the end of its part of the progress and spreads
                // its letters up to it. It is set back to 0 so that no later sequence uses an old
                // value.
                fShotProgressEnd = lead;
                // A remote capture is always read as type 0, one picture from the camera, and is
                // not triggered here.
                code = MakeQubrixQFShot(remote ? 0 : type, !remote, progress);
                fShotProgressEnd = 0;
            }
            if (code != 0)
                status += " B(" + std::to_string(code) + ")";
            // In status 1 the manager has written the file itself, so a second save is left out
            // and the status is set directly.
            if (code == 0 && managerSaved)
                fCaptureInfo.SetStatus(2);
            else if (code == 0 && !Cancelled(progress)) {
                if (progress != nullptr)
                    progress->UpdateValue(int32_t(lead));
                // An image id not above the last one shown means that its preview has been on the
                // screen already; SaveCapture passes this on to the rendering.
                const bool previewShown = int64_t(fCaptureImage.index) <= int64_t(fLastPreviewId);
                code = SaveCapture(fCaptureInfo, progress, previewShown || remote);
                if (code != 0)
                    status += " C(" + std::to_string(code) + ")";
            }
            if (progress != nullptr)
                progress->UpdateValue(int32_t(lead + 500));
        }
    }
    // A cancel replaces success but not an earlier error, which would otherwise be hidden. A
    // capture that passed the checks but was not attempted counts as failed.
    if ((code == 0 || code == -2) && Cancelled(progress))
        code = -2;
    else if (code == 0 && !attempted)
        code = -1;
    // Merged captures are judged after saving; a single one has nothing to compare and gets status
    // 2.
    if (code == 0 && !IsSingleExposureType(type))
        code = CheckMultiShotQuality(type);
    else if (code == 0)
        fCaptureInfo.SetStatus(2);

    const char* key = CaptureMessageKey(code);
    // An empty key leaves the text as it is. Successful remote captures set none, so a burst does
    // not repeat the message for each picture.
    if (progress != nullptr && *key != 0 && !(code == 0 && remote))
        progress->SetMessage(Message(key));
    // This call lost the race for the device: the flag, the capture memory and the stream belong
    // to the capture still running and must not be reset here.
    const bool refused = wasReserved && code == -1;
    int result = code;
    if (code == -5 || code == -6)
        result = 0;
    // After a failure the memory may hold parts of a sequence, so it is built anew for the next
    // capture. Doubtful quality has been turned into 0 above and does not lead here.
    if (result != 0 && !refused)
        RecreateCameraMemory(nullptr);
    if (!refused) {
        fShotStream.reset();
        fDeviceReserved = false;
    }
    // Must come before the raw file is destroyed: the run object writes into a header that the raw
    // file owns.
    ReleaseShot();
    if (rawFile) {
        // The raw file lives only inside the call; the record keeps the capture's state.
        const int32_t state = fCaptureInfo.GetStatus();
        fCaptureInfo.Reset(nullptr);
        fCaptureInfo.SetStatus(state);
        rawFile.reset();
    }
    if (fDevice) {
        double speed = 0;
        if (ReadDoubleParameter("TransferSpeed", speed) && speed > 0) {
            // Reports the speed when it has moved by more than a tenth. After 100 MB/s the next
            // entry needs more than 110 or less than 90; values between go to the trace alone, and
            // the old value stays the one compared with.
            if (fLastTransferSpeed <= 0 || speed > fLastTransferSpeed * 1.1 || speed < fLastTransferSpeed * 0.9) {
                char token[64];
                std::snprintf(token, sizeof token, " TransferSpeed(%.3f %.1fMB/s)", SecondsSinceStart(), speed / 1048576.0);
                AppendInitDebug(token);
                DebugLog("Capture() %.1fMB/s", speed / 1048576.0);
                fLastTransferSpeed = speed;
            } else {
                DebugTrace("Capture() %.1fMB/s", speed / 1048576.0);
            }
        }
    }
    if (result != 0)
        LogCaptureStatus("Capture", result, status);
    bool suppress = false;
    // More captures waiting means that this preview would soon be replaced, so the caller may
    // leave it out. The manager is asked if there is one, otherwise the fetcher's queue and
    // pending count.
    if (remote && fCaptureFetcher) {
        if (fCaptureManager)
            suppress = fCaptureManager->HasPendingCaptures();
        else
            suppress = fCaptureFetcher->LowestQueuedId() > 0 || fCaptureFetcher->GetPendingCount() > 0;
    }
    const uint32_t imageId = fRawImageBuffer ? fRawImageBuffer->GetImageID() : 0;
    if (suppress) {
        // Keeps the id of the first capture of a run of suppressed ones. A capture with nothing
        // waiting behind it sets it back to 0.
        if (sBurstFirstId == 0)
            sBurstFirstId = imageId;
        // In preview mode 3 a capture newer than the last one shown is drawn even though others
        // wait.
        if (fCaptureRequest.previewMode == 3 && (fLastPreviewId == -1 || fLastPreviewId < int32_t(imageId)))
            suppress = false;
    } else {
        sBurstFirstId = 0;
    }
    if (dontDrawPreview != nullptr)
        *dontDrawPreview = suppress;
    if (fBurstTimer)
        fBurstTimer->Mark(imageId, CBurstTimer::kCaptureDone);
    if (IsDebugKeySet("capturetiming"))
        DebugLog("Capture(dontDrawPreview=%c) %d done status=%d %.3fs Time=%.3f", suppress ? 'T' : 'F', int(imageId),
                 result, (GetMilliseconds() - start) / 1000.0, GetMilliseconds() / 1000.0);
    // Done last, when the shot's memory and the device have been given back, so the fetcher can go
    // on with the captures still on the camera.
    if (auto* fetcher = dynamic_cast<CameraControl::CCaptureFetcher*>(fCaptureFetcher.get()))
        fetcher->FetchIfStopped();
    return result;
}
