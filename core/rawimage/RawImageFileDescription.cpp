// The raw file object's part in its raw description: the cached description, the frame
// parameters of raw video, and the sensor areas over which the black noise is measured.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/records/RawDescription.h"
#include "core/records/SourceInfo.h"

#include <cmath>

namespace {

constexpr double kHorizonNotComputed = 720;
constexpr double kHorizonNotAvailable = 360;
constexpr uint32_t kTiltImprintSize = 17;

}  // namespace

// An equal description leaves the held object in place, so pointers already handed out still refer
// to the current one. A null argument clears the cache, and GetRawDescription() then builds a new
// description from this file.
void CRawImageFile::SetRawDescription(std::shared_ptr<sRawDescription> description)
{
    if (fRawDescription != nullptr) {
        DebugLog("fRawDescription not NULL in SetRawDescription use=%d", int32_t(fRawDescription.use_count()));
        if (description != nullptr && fRawDescription->Compare(*description))
            return;
        DebugLog("fRawDescription different in SetRawDescription use=%d", int32_t(fRawDescription.use_count()));
        fRawDescription.reset();
    }
    fRawDescription = std::move(description);
}

std::shared_ptr<sRawDescription> CRawImageFile::GetRawDescription()
{
    if (fRawDescription == nullptr)
        fRawDescription = std::make_shared<sRawDescription>(this, nullptr);
    return fRawDescription;
}

double CRawImageFile::GetCameraHorizon()
{
    if (fHorizon != kHorizonNotComputed)
        return fHorizon;
    // Returned without being stored, so a call made once the directories exist still computes the
    // angle.
    if (fRawIFDs == nullptr)
        return kHorizonNotComputed;
    // Stored before the tag is read: a missing, short or differently typed imprint then costs one
    // lookup, and later calls return 360 at once.
    fHorizon = kHorizonNotAvailable;
    uint8_t tilt[kTiltImprintSize] = {};
    uint32_t size = sizeof tilt;
    // size goes in as the room in the buffer and is checked afterwards as the bytes delivered. All
    // 17 are needed, since the angle's low byte is the last one.
    if (!fRawIFDs->CopyBytesTag(kMakerNoteIfd, kTiltImprintDataTag, tilt, &size) || size < sizeof tilt ||
        tilt[0] != 2)
        return fHorizon;
    // Tenths of a degree, 0 to 4095, folded to the nearest quarter turn.
    int32_t a = ((tilt[15] << 4) & 0xF00) + tilt[16];
    // Bytes 0x35 and 0x98 give 0x300 + 0x98 = 920, which folds to 20, or 2.0 degrees; 3590 folds
    // to -10, or -1.0.
    if (a >= 451 && a <= 3150)
        a -= a <= 1350 ? 900 : a <= 2250 ? 1800 : 2700;
    else if (a >= 3151)
        a -= 3600;
    fHorizon = a / 10.0;
    if (IsDebugKeySet("CameraHorizon")) {
        static const char* const kPositions[] = {"landscape vf down", "landscape vf up",   "portrait grip up",
                                                 "portrait grip down", "vertical lens up", "vertical lens down"};
        // Used for the log text only: values 1 to 6 pick a position, 0 and 7 read "unknown".
        const int32_t position = (tilt[1] >> 4) & 7;
        const char* text = position >= 1 && position <= 6 ? kPositions[position - 1] : "unknown";
        DebugLog("Horizon: %.1f (0x%2X%2X)  %s (0x%2X), File: %s\n", fHorizon, tilt[15], tilt[16], text, tilt[1],
                 GetFileName());
    }
    return fHorizon;
}

bool CRawImageFile::GetSourceInfoDate(CDateTime& date)
{
    const CSourceInfo* info = GetSourceInfo();
    if (info == nullptr)
        return false;
    date = info->GetDateTime();
    return true;
}

bool CRawImageFile::SensorAreas(CXRect& darkArea, CXRect& imageArea)
{
    if (fRawIFDs == nullptr || !CRawImageFileData::GetSensorAreas(fRawIFDs.get(), &darkArea, &imageArea))
        return false;
    CXPoint size;
    // An unreadable raw size does not fail the call; the areas are then checked only for sign and
    // edge order.
    const bool sized = CRawImageFileData::GetRawSize(fRawIFDs.get(), &size);
    if (!sized)
        DebugLog("CRawImageFile::SensorAreas() failed to read rawDataSize");
    // Empty areas pass, and an edge may equal the raw size: right = 100 is valid in data 100
    // samples wide.
    auto valid = [&](const CXRect& r) {
        if (r.left < 0 || r.top < 0 || r.right < r.left || r.bottom < r.top)
            return false;
        return !sized || (r.right <= size.x && r.bottom <= size.y);
    };
    if (valid(darkArea) && valid(imageArea))
        return true;
    DebugLog("CRawImageFile::SensorAreas() [%d %d %d %d [%d %d %d %d] %d %d", darkArea.left, darkArea.top,
             darkArea.right, darkArea.bottom, imageArea.left, imageArea.top, imageArea.right, imageArea.bottom,
             size.x, size.y);
    // The rejected values stay in both output areas, so callers must go by the result.
    return false;
}

bool CRawImageFile::BlackStandardDeviationRecalcNeeded() const
{
    return fRawIFDs != nullptr && CRawImageFileData::BlackStandardDeviationRecalcNeeded(fRawIFDs.get());
}

bool CRawImageFile::MeasureBlackStandardDeviation(const uint16_t* raw, int32_t stride)
{
    // Marked before any check, so an attempt that fails below counts as done too.
    SetBlackSdRecalculated();
    CXRect dark, image;
    if (raw == nullptr || stride <= 0 || !SensorAreas(dark, image))
        return false;
    std::shared_ptr<const CRawCorrectionService> correction = GetRawCorrectionService();
    if (correction == nullptr) {
        DebugLog("Warning! CRawImageFile::MeasureBlackStandardDeviation() no raw correction is registered");
        return false;
    }
    double levels[4] = {0, 0, 0, 0};
    const int32_t measured = correction->CalculateNoiseLevels(raw, stride, dark, image, 1, levels);
    // Nothing measured: 0 stands for "unknown" in every reader of the value.
    const double value = measured > 0 && std::isfinite(levels[0]) && levels[0] > 0 ? levels[0] : 0;
    // True means that a value was stored, even if it is the 0 for "unknown".
    SetBlackStandardDeviation(value);
    return true;
}
