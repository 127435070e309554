// The raw buffer of a capture and the capture memory its planes live in, the calibration's
// gains, and the progress display of a capture.
#include "camera/control/Camera.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraActions.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/SystemUtilities.h"
#include "core/image/RawImageBuffer.h"

#include <cstring>

using namespace CameraDevice;

namespace {

// Rounds up, so a started second counts as whole: 1000 gives 1 and 1001 gives 2.
uint32_t SecondsUp(uint32_t milliseconds)
{
    return (milliseconds + 999) / 1000;
}

uint16_t ReadU16(const uint8_t* bytes)
{
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

// Keeps a buffer that already has this size and reports created as false. Otherwise it sets up the
// capture memory, takes its planes and builds a new buffer over them. created turns true before
// the allocation is tried, so it means something only when the result is true.
bool CCamera::AllocateRawBuffer(int32_t width, int32_t height, bool& created)
{
    created = false;
    if (width <= 0 || height <= 0) {
        DebugLog("Error! CCamera::AllocateRawBuffer(%d, %d) no size", width, height);
        return false;
    }
    if (fRawImageBuffer) {
        if (fRawImageBuffer->GetWidth() != width || fRawImageBuffer->GetHeight() != height) {
            // The plane's address is fetched before the buffer goes, because RecreateCameraMemory
            // needs it to find out whether the old memory owned that plane.
            uint16_t* plane = fRawImageBuffer->GetRawPlane();
            fRawImageBuffer.reset();
            RecreateCameraMemory(plane);
        } else {
            return true;
        }
    }
    created = true;
    if (!fCameraMemory)
        fCameraMemory = MakeCameraMemory();
    // Leaves room for 100 more rows and 50000 on top: 4000 x 3000 gives 4000 * 3100 + 50000 =
    // 12450000. The sum is done in 64 bits so that a size beyond 32 bits is noticed and refused
    // instead of wrapping.
    const uint64_t block = static_cast<uint64_t>(width) * (static_cast<uint64_t>(height) + 100) + 50000;
    if (block > UINT32_MAX) {
        DebugLog("Error! CCamera::AllocateRawBuffer(%d, %d) too large", width, height);
        return false;
    }
    fCameraMemory->SetBlockSize(static_cast<uint32_t>(block));
    // The mode has to match the number of planes requested below: one with a device, three
    // without.
    fCameraMemory->SetMode(fDevice ? CCameraMemory::kFirstPlaneMode : CCameraMemory::kThreePlanesMode, 0);
    // A change of size has already dropped the manager in RecreateCameraMemory, so this reaches
    // one that exists while there was no buffer.
    if (fCaptureManager)
        fCaptureManager->SetRawSize(width, height);
    const int planeCount = fDevice ? 1 : 3;
    uint16_t* planes[3] = {};
    for (int i = 0; i < planeCount; ++i) {
        planes[i] = fCameraMemory->EntryBuffer(i);
        if (!planes[i])
            return false;
    }
    fRawImageBuffer = std::make_unique<CRawImageBuffer>(width, height, planes);
    // The capture info gets a plain pointer while fRawImageBuffer keeps the ownership, so it has
    // to be set again for each new buffer.
    fCaptureInfo.SetRawBuffer(fRawImageBuffer.get());
    return true;
}

bool CCamera::SetBufferSensorType(int32_t type, int32_t value)
{
    bool created = false;
    if (!AllocateRawBuffer(GetSensorWidth(type), GetSensorHeight(type), created))
        return false;
    bool result = true;
    // The sensor setup is repeated only for a new buffer or another type; a buffer that is kept
    // for the same type keeps its setup.
    if (created || type != fBufferSensorType) {
        if (type == 7)
            fRawImageBuffer->SetSensorBorders(7);
        else if (IsSensorType4To19Except5_7_10(type))
            fRawImageBuffer->SetSensor(type, value, fDevice != nullptr);
        else
            result = false;
    }
    fBufferSensorType = type;
    if (fDevice) {
        // -1 means the device has not been asked yet; the answer is then kept as 0 or 1, so the
        // device is asked once.
        if (fCanLiveVideo == -1)
            fCanLiveVideo = fDevice->CanDoAction(kLiveVideoAction, nullptr) == kVarOK ? 1 : 0;
        if (fCanLiveVideo > 0 && fLiveVideo)
            fLiveVideo->ReinitFrameGeometry(fRawImageBuffer.get());
    }
    return result;
}

// Replaces the capture memory by a fresh one. The block size is carried over only when the old
// memory owned the raw plane, taken from the current buffer or, when that is already gone, from
// the argument.
void CCamera::RecreateCameraMemory(uint16_t* plane)
{
    if (!fCameraMemory)
        return;
    const uint32_t size = fCameraMemory->GetBlockSize();
    bool move = false;
    if (fRawImageBuffer) {
        move = size > 0 && fCameraMemory->Owns(fRawImageBuffer->GetRawPlane());
    } else if (plane) {
        move = fCameraMemory->Owns(plane);
    }
    // The manager is released while the old memory still exists; the next line destroys that
    // memory.
    fCaptureManager.reset();
    fCameraMemory = MakeCameraMemory();
    if (move) {
        fCameraMemory->SetBlockSize(size);
        // Only the address changes and no pixels are copied. Without this the buffer would go on
        // pointing into the destroyed memory.
        if (fRawImageBuffer)
            fRawImageBuffer->SetRawData(fCameraMemory->EntryBuffer(0));
    }
}

// Makes sure the multi-shot block has room for the given shots; in the other modes there is
// nothing to do. Growth may move the block, which shows as a start address different from the one
// taken before, and then the users of the old address are dropped or redirected.
bool CCamera::CheckMemoryPlanes(int shots)
{
    if (!fCameraMemory)
        return false;
    if (fCameraMemory->GetMode() != CCameraMemory::kMultiShotMode)
        return true;
    uint16_t* base = fCameraMemory->ShotBuffer(0);
    if (base && shots == 0)
        return true;
    uint16_t* block = fCameraMemory->ShotBuffer(shots);
    if (!block)
        return false;
    if (block != base) {
        // Growing the block moved it: what pointed into the old one is gone.
        fCaptureManager.reset();
        if (fRawImageBuffer)
            fRawImageBuffer->SetRawData(fCameraMemory->EntryBuffer(0));
    }
    return true;
}

uint16_t* CCamera::GetFirstMemoryPlane()
{
    if (!fCameraMemory || fCameraMemory->GetMode() != CCameraMemory::kMultiShotMode)
        return nullptr;
    return fCameraMemory->ShotBuffer(0);
}

// Gives the size as seen after rotation and returns the width. An area from 100 to 4100 across and
// 50 to 3050 down is 4000 x 3000; at orientation 90 or 270 it becomes 3000 x 4000 and the result
// is 3000. Without a buffer all are 0.
int32_t CCamera::GetActiveSize(int32_t& width, int32_t& height)
{
    width = height = 0;
    if (!fRawImageBuffer)
        return 0;
    int32_t left, top, right, bottom;
    fRawImageBuffer->GetActiveArea(&top, &left, &bottom, &right);
    width = right - left;
    height = bottom - top;
    const int32_t orientation = fRawImageBuffer->GetOrientation();
    if (orientation == 90 || orientation == 270)
        std::swap(width, height);
    return width;
}

// The header holds gains as integers scaled by a power of two, with the exponent in byte 41. With
// exponent 14 the unit is 16384, so an overall value of 8192 gives 0.5, and an entry of 24576
// gives 1.5 * 0.5 = 0.75. An overall value of 0 counts as 1.
double CCamera::GetCalibrationGain(int index)
{
    if (!fCalibration || !fCalibration->calibration)
        return 1.0;
    const uint8_t* header = fCalibration->calibration->GetHeaderConst();
    if (!header)
        return 1.0;
    const int shift = header[41];
    if (shift >= 32)
        return 1.0;
    const double unit = static_cast<double>(1ull << shift);
    const uint16_t overall = ReadU16(header + 188);
    const double factor = overall == 0 ? 1.0 : overall / unit;
    // Bit 15 asks for the overall factor alone.
    if (index & 0x8000)
        return factor;
    // The per-index gains of the header lie from byte 82; the header is 512 bytes.
    if (index < 0 || 82 + 2 * static_cast<size_t>(index) + 2 > 512)
        return factor;
    // The highest index that gets here is 214, whose two bytes end exactly at 512.
    return ReadU16(header + 82 + 2 * index) / unit * factor;
}

// An id of 0 also gets the current calibration when the ten-millions digit of its id is above 5:
// 67000000 qualifies, 51000000 does not. The camera keeps the ownership.
sCameraCalibration* CCamera::GetCalibration(int32_t id)
{
    if (id == fCalibrationId)
        return fCalibration.get();
    if (id == 0 && (static_cast<uint32_t>(fCalibrationId) / 10000000u) % 10 > 5)
        return fCalibration.get();
    return nullptr;
}

void CCamera::GetCurrentDateTimeParts(int16_t& year, int16_t& month, int16_t& day, int16_t& hour, int16_t& minute,
                                      int16_t& second)
{
    CDateTime now;
    GetCurrentDateTime(now);
    year = static_cast<int16_t>(now.GetYear());
    month = static_cast<int16_t>(now.GetMonth() & 0xFF);
    day = static_cast<int16_t>(now.GetDay() & 0xFF);
    hour = static_cast<int16_t>(now.GetHour() & 0xFF);
    minute = static_cast<int16_t>(now.GetMinute() & 0xFF);
    second = static_cast<int16_t>(now.GetSecond() & 0xFF);
}

// The progress of a running capture flow goes before the camera's own; the result can be null, so
// callers test it.
CProgressBackground* CCamera::GetProgress()
{
    if (fImageData && fImageData->HasCaptureFlow()) {
        if (CProgressBackground* progress = fImageData->GetCaptureProgress())
            return progress;
    }
    return fProgress;
}

void CCamera::ShowProgressStep(uint32_t step, uint32_t count, uint32_t seconds)
{
    if (CProgressBackground* progress = GetProgress())
        progress->SetCaptureProgress(step, count, seconds);
}

void CCamera::StartCaptureProgress(uint32_t milliseconds)
{
    if (!GetProgress())
        return;
    const uint32_t seconds = SecondsUp(milliseconds);
    // Uses the rounded seconds, so the deadline agrees with the time shown: 2500 ms shows 3
    // seconds and ends 3000 ms from now.
    fProgressDeadline = GetMilliseconds() + seconds * 1000;
    ShowProgressStep(1, 1, seconds);
}

// A deadline of 0 means that no countdown is running. An unfinished capture with time left only
// updates the display and keeps the deadline, so this can be called repeatedly; otherwise the
// countdown is closed.
void CCamera::EndCaptureProgress(bool finished)
{
    if (!GetProgress() || fProgressDeadline == 0)
        return;
    // The signed difference turns a deadline that has passed into a negative number instead of a
    // huge one.
    const int32_t remaining = static_cast<int32_t>(fProgressDeadline - GetMilliseconds());
    if (!finished && remaining > 0) {
        ShowProgressStep(1, 1, static_cast<uint32_t>(remaining) / 1000);
        return;
    }
    if (finished)
        ShowProgressStep(0, 0, 0);
    else
        ShowProgressStep(1, 1, 0);
    fProgressDeadline = 0;
}

void CCamera::ShowCaptureProgress(int32_t step, int32_t count, uint32_t milliseconds)
{
    ShowProgressStep(static_cast<uint32_t>(step), static_cast<uint32_t>(count), count < 1 ? 0 : SecondsUp(milliseconds));
    if (fCaptureManager)
        fCaptureManager->SetProgressStep(step, count);
}

// Compares the shutter time, numerator over denominator, with a threshold of 1 unless the debug
// key gives another: 1/2 is below it, 2/1 is not. A zero denominator answers true before the
// division.
bool CCamera::NeedsMultiShotBlack()
{
    const uint32_t shutter = GetShutterValue();
    if ((shutter & 0xFFFF) == 0)
        return true;
    double threshold = gDebugManager ? gDebugManager->GetDouble("BlackMulti", 0) : 0;
    if (threshold < 0.001)
        threshold = 1.0;
    return static_cast<double>(shutter >> 16) / (shutter & 0xFFFF) >= threshold;
}

void CCamera::SetChannelGains(double red, double green, double blue)
{
    fChannelGains[0] = red;
    fChannelGains[1] = green;
    fChannelGains[2] = blue;
}

void CCamera::SetImprint(const uint8_t imprint[48], int32_t state)
{
    if (imprint != nullptr)
        std::memcpy(fImprint, imprint, sizeof fImprint);
    else
        std::memset(fImprint, 0, sizeof fImprint);
    fImprintState = state;
}
