// CRawImageBuffer: geometry, sensor setup, planes and mask, capture data and the two
// capture checks. The previews are in RawImagePreview.cpp and CameraPreview.cpp.

#include "core/image/RawImageBuffer.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/ImageServices.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Adding 15 and clearing the low four bits moves the pointer up to the next 16-byte boundary:
// 0x1008 becomes 0x1010, while 0x1010 stays. The plane can therefore start a few bytes into the
// caller's memory, which needs that much room beyond its pixels.
uint16_t* AlignUp16(uint16_t* plane)
{
    if (plane == nullptr)
        return nullptr;
    const uintptr_t address = reinterpret_cast<uintptr_t>(plane);
    return reinterpret_cast<uint16_t*>((address + 15) & ~uintptr_t(15));
}

// The borders of a sensor whose catalogue entry gives none.
constexpr int32_t kDefaultBorderLeft = 3;
constexpr int32_t kDefaultBorderRight = 7;
constexpr int32_t kDefaultBorderTop = 6;
constexpr int32_t kDefaultBorderBottom = 4;

}  // namespace

CRawImageBuffer::CRawImageBuffer(int32_t width, int32_t height, uint16_t* const* planes)
    : fWidth(std::max(width, 0)), fHeight(std::max(height, 0))
{
    // The array must have three entries, since all are read. The starting values go in only when
    // the three planes are all present; otherwise those given are kept with their contents
    // untouched.
    if (planes != nullptr) {
        fRawPlane = AlignUp16(planes[0]);
        fPlane4 = AlignUp16(planes[1]);
        fPlane5 = AlignUp16(planes[2]);
        const size_t pixels = size_t(fWidth) * size_t(fHeight);
        if (fRawPlane != nullptr && fPlane4 != nullptr && fPlane5 != nullptr && pixels > 0) {
            std::fill(fRawPlane, fRawPlane + pixels, uint16_t(10));
            std::fill(fPlane4, fPlane4 + pixels, uint16_t(0));
            std::fill(fPlane5, fPlane5 + pixels, uint16_t(0x8000));
        }
    }
    AllocateMask();
}

// Defined here because the header only forward-declares the types its unique_ptr members own, and
// deleting them needs the full types.
CRawImageBuffer::~CRawImageBuffer() = default;

void CRawImageBuffer::AllocateMask()
{
    // Rows are padded to whole words, so a row starts on a word boundary. Assigning also clears
    // the marks made before.
    fMask.assign(size_t(fHeight) * size_t(MaskWords(fWidth)), 0);
}

void CRawImageBuffer::GetActiveArea(int32_t* top, int32_t* left, int32_t* bottom, int32_t* right) const
{
    if (top != nullptr)
        *top = fBorderTop;
    if (left != nullptr)
        *left = fBorderLeft;
    if (bottom != nullptr)
        *bottom = fHeight - fBorderBottom;
    if (right != nullptr)
        *right = fWidth - fBorderRight;
}

CXRect CRawImageBuffer::GetCropRect() const
{
    return CXRect(fBorderLeft, fBorderTop, fWidth - fBorderRight, fHeight - fBorderBottom);
}

// Full size less the two borders of the chosen direction: width 4000 with borders 3 and 7 gives
// 3990, or 7980 for shot mode 16. Nothing is clamped, so borders larger than the size give a
// negative span.
int32_t CRawImageBuffer::ActiveSpan(bool across, int32_t shotMode, bool displayOriented) const
{
    if (shotMode == 0)
        shotMode = fShotCount;
    // Both 90 and 270 leave 90 here, so a quarter turn swaps width and height while 0 and 180 do
    // not.
    if (displayOriented && fOrientation % 180 == 90)
        across = !across;
    const int32_t value = across ? fWidth - fBorderLeft - fBorderRight : fHeight - fBorderTop - fBorderBottom;
    return shotMode == 16 || shotMode == 6 ? 2 * value : value;
}

int32_t CRawImageBuffer::GetActiveWidth(int32_t shotMode, bool displayOriented) const
{
    return ActiveSpan(true, shotMode, displayOriented);
}

int32_t CRawImageBuffer::GetActiveHeight(int32_t shotMode, bool displayOriented) const
{
    return ActiveSpan(false, shotMode, displayOriented);
}

double CRawImageBuffer::SetOrientation(double angle)
{
    if (!std::isfinite(angle))
        angle = 0.0;
    // fmod keeps huge angles from looping; the result is then brought into [-45, 315).
    angle = std::fmod(angle, 360.0);
    // After fmod the angle lies strictly between -360 and 360, so one turn at most is added or
    // taken away.
    while (angle < -45.0)
        angle += 360.0;
    while (angle >= 315.0)
        angle -= 360.0;
    // Starting the range at -45 lets one chain of comparisons find the quarter turn: 350 has
    // become -10 and gives 0, and 100 gives 90 but is returned as 100. A tie goes to the higher
    // turn, so 45 gives 90.
    if (angle < 45.0)
        fOrientation = 0;
    else if (angle < 135.0)
        fOrientation = 90;
    else if (angle < 225.0)
        fOrientation = 180;
    else
        fOrientation = 270;
    return angle;
}

void CRawImageBuffer::SetSize(int32_t width, int32_t height)
{
    width = std::max(width, 0);
    height = std::max(height, 0);
    // An unchanged size returns early and so keeps the mask's marks. A real change clears them,
    // but leaves the plane pointers and the defect bitmap as they were; the planes must hold the
    // new size.
    if (width == fWidth && height == fHeight)
        return;
    fWidth = width;
    fHeight = height;
    AllocateMask();
}

void CRawImageBuffer::SetBorders(int32_t left, int32_t right, int32_t top, int32_t bottom)
{
    fBorderLeft = left;
    fBorderRight = right;
    fBorderTop = top;
    fBorderBottom = bottom;
}

void CRawImageBuffer::SetLevelSet(int32_t referenceShot, const int32_t levels[3])
{
    // An index out of range is moved to the nearest end, so 20 overwrites the levels of shot 15.
    // SetShotLevel ignores such an index instead.
    fReferenceShot = std::clamp(referenceShot, 0, 15);
    for (int c = 0; c < 3; ++c)
        fShotLevels[fReferenceShot][c] = levels[c];
}

void CRawImageBuffer::SetRGBiGains(const double gains[3])
{
    std::copy(gains, gains + 3, fRGBiGain);
    fRGBiGainUnset = 0;
}

void CRawImageBuffer::SetSensor(int32_t sensorType, int32_t variant, bool useCatalogue)
{
    // The defaults go in before the catalogue is asked, so a border that the lookup does not write
    // keeps its default.
    fBorderLeft = kDefaultBorderLeft;
    fBorderRight = kDefaultBorderRight;
    fBorderTop = kDefaultBorderTop;
    fBorderBottom = kDefaultBorderBottom;
    if (useCatalogue)
        GetSensorFrameMargins(sensorType, &fBorderLeft, &fBorderTop, &fBorderRight, &fBorderBottom);
    // The borders must be final by now, because the bitmap takes its size from the active area.
    CreateDefectBitmap();
    CreateColorCorrection(sensorType, variant);
}

void CRawImageBuffer::SetSensorBorders(int32_t sensorType)
{
    // No defaults are set first, so a border the lookup does not write keeps its previous value.
    GetSensorFrameMargins(sensorType, &fBorderLeft, &fBorderTop, &fBorderRight, &fBorderBottom);
    CreateDefectBitmap();
    CreateColorCorrection(sensorType, 3);
}

void CRawImageBuffer::CreateDefectBitmap()
{
    // Twice the active size in both directions, which covers the doubled grid DecimateRows uses
    // for 16 shots. Passing shot mode 1 stops the buffer's own shot count from doubling it again.
    // The old bitmap and its marks are dropped, and pointers from GetDefectBitmap become invalid.
    fDefectBitmap = std::make_unique<CBitMap32Buffer>(2 * GetActiveWidth(1, false), 2 * GetActiveHeight(1, false));
}

CRawColorCorrectionBase* CRawImageBuffer::CreateColorCorrection(int32_t sensorType, int32_t variant)
{
    // The old correction is destroyed before the new one is made, so pointers from
    // GetColorCorrection end here. The colour temperature is read at this moment; a later
    // SetColorTemperature does not reach this object.
    fColorCorrection.reset();
    // Gradation 2, the standard mode and the working space, no calibration.
    fColorCorrection = MakeRawColorCorrection(sensorType, variant, 2, 0, 0, double(fColorTemperature));
    return fColorCorrection.get();
}

void CRawImageBuffer::SetColorCorrection(std::unique_ptr<CRawColorCorrectionBase> correction)
{
    fColorCorrection = std::move(correction);
}

void* CRawImageBuffer::GetPlane(int32_t kind, int32_t* rowLength)
{
    // The length counts 16-bit words. For kind 6 and a width of 100 it is 7, not 100.
    if (rowLength != nullptr)
        *rowLength = kind == 6 ? MaskWords(fWidth) : fWidth;
    switch (kind) {
    case 0: return fRawPlane;
    case 4: return fPlane4;
    case 5: return fPlane5;
    // SetSize can reallocate the mask, so this pointer must not be kept across a change of size.
    case 6: return fMask.empty() ? nullptr : fMask.data();
    default: return nullptr;
    }
}

void* CRawImageBuffer::GetPlaneRow(int32_t kind, int32_t row)
{
    if (row < 0 || row >= fHeight)
        return nullptr;
    int32_t length = 0;
    void* plane = GetPlane(kind, &length);
    if (plane == nullptr)
        return nullptr;
    // The cast holds for all four kinds, as the planes and the mask are made of 16-bit words. With
    // 7 mask words a row, mask row 3 starts at word 21.
    return static_cast<uint16_t*>(plane) + size_t(row) * size_t(length);
}

bool CRawImageBuffer::IsMasked(int32_t x, int32_t y) const
{
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight)
        return false;
    return MaskBits::Test(fMask.data() + size_t(y) * size_t(MaskWords(fWidth)), x);
}

void CRawImageBuffer::SetMasked(int32_t x, int32_t y, bool masked)
{
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight)
        return;
    uint16_t* row = fMask.data() + size_t(y) * size_t(MaskWords(fWidth));
    if (masked)
        MaskBits::Set(row, x);
    else
        MaskBits::Clear(row, x);
}

bool CRawImageBuffer::FindNextMasked(int32_t* x, int32_t* y) const
{
    const int32_t words = MaskWords(fWidth);
    // The search begins one pixel past the given one, so a caller starts with (-1, 0) to include
    // the first pixel and passes each hit back in to go on.
    int32_t cx = *x + 1;
    int32_t cy = *y;
    if (cx >= fWidth) {
        cx = 0;
        ++cy;
    }
    if (cy < 0) {
        cx = 0;
        cy = 0;
    }
    while (cy < fHeight) {
        const uint16_t* row = fMask.data() + size_t(cy) * size_t(words);
        while (cx < fWidth) {
            // The whole word is tested, including bits before cx. If one of those is set, the
            // search merely goes on bit by bit. From cx 5 a clear word leads to 16, and a jump
            // past the width ends the row.
            if (row[cx / 16] == 0) {
                cx = (cx / 16 + 1) * 16;  // a clear word: on to the next one
                continue;
            }
            if (MaskBits::Test(row, cx)) {
                *x = cx;
                *y = cy;
                return true;
            }
            ++cx;
        }
        cx = 0;
        ++cy;
    }
    *x = 0;
    *y = fHeight;
    return false;
}

double CRawImageBuffer::PrepareCapture(int32_t shotCount, const sRawPreviewRequest* request, double angle)
{
    fShotCount = shotCount;
    // Without a colour correction the preferences are not read and both percentages keep their
    // values.
    if (fColorCorrection) {
        if (const std::optional<sRawBufferPreferences> preferences = GetRawBufferPreferences()) {
            // The preference is a fraction, stored as a rounded whole percentage: 0.25 becomes 25.
            fBadPixelSwitch = uint16_t(preferences->badPixelLimit * 100 + 0.5);
            fShotLevelTolerance = uint16_t(preferences->shotLevelTolerance * 100 + 0.5);
        }
    }
    if (request != nullptr)
        SetPreviewParams(*request);
    fBadMultiShotPixels = 0;
    return SetOrientation(angle);
}

void CRawImageBuffer::SetShiftPattern(int32_t captureType, const int8_t dx[], const int8_t dy[])
{
    auto store = [&](std::unique_ptr<sShiftPosition[]>& pattern, int count, int capacity) {
        // The array is allocated once and then overwritten, so pointers handed out earlier stay
        // valid and show the new positions.
        if (!pattern)
            pattern = std::make_unique<sShiftPosition[]>(size_t(capacity));
        for (int i = 0; i < count; ++i)
            pattern[size_t(i)] = {dx[i], dy[i]};
    };
    switch (captureType) {
    case 1: store(fShiftPattern4, 4, 4); break;
    case 2: store(fShiftPattern, 16, 16); break;
    // Type 7 shares the 16-entry array with type 2 and writes the first six; the other ten keep
    // what they held, zero at first.
    case 7: store(fShiftPattern, 6, 16); break;
    default: break;
    }
}

void CRawImageBuffer::SetRGBiGain(const double gains[3])
{
    // A NaN gain fails the comparison too, and so marks the gains unset.
    if (gains[0] > 0 && gains[1] > 0 && gains[2] > 0) {
        std::copy(gains, gains + 3, fRGBiGain);
        fRGBiGainUnset = 0;
    } else {
        fRGBiGainUnset = 1;
    }
}

bool CRawImageBuffer::GetRGBiGain(double gains[3]) const
{
    // The gains are copied out even when the result is false; the caller must look at the result
    // before using them.
    std::copy(fRGBiGain, fRGBiGain + 3, gains);
    return fRGBiGainUnset == 0;
}

void CRawImageBuffer::SetChannelGains(const double gains[3]) { std::copy(gains, gains + 3, fChannelGains); }

void CRawImageBuffer::GetChannelGains(double gains[3]) const { std::copy(fChannelGains, fChannelGains + 3, gains); }

void CRawImageBuffer::SetShotLevel(int32_t shot, int32_t channel, int32_t level)
{
    if (shot >= 0 && shot < 16 && channel >= 0 && channel < 3)
        fShotLevels[shot][channel] = level;
}

int32_t CRawImageBuffer::GetShotLevel(int32_t shot, int32_t channel) const
{
    if (shot >= 0 && shot < 16 && channel >= 0 && channel < 3)
        return fShotLevels[shot][channel];
    return 0;
}

void CRawImageBuffer::SetBadMultiShotPixels(uint32_t count, uint32_t divisor)
{
    // PrepareCapture resets the count but not the divisor, which stays until the next call here.
    fBadMultiShotPixels = count;
    fBadPixelDivisor = divisor;
}

bool CRawImageBuffer::CheckShotLevels(int16_t shot) const
{
    if (fShotCount < 2)
        return true;
    if (shot < 0 || shot >= 16)
        return false;
    // The tolerance is a whole percentage. At 15, a reference of 1000 accepts a level of 1100
    // (ratio 0.1) and refuses 1200 (0.2); one channel outside is enough to fail the shot.
    const double tolerance = fShotLevelTolerance * 0.01;
    for (int c = 0; c < 3; ++c) {
        const double reference = fShotLevels[0][c];
        // A zero reference level gives no ratio: such a shot cannot be checked and fails.
        if (reference == 0)
            return false;
        const double ratio = (double(fShotLevels[shot][c]) - reference) / reference;
        if (ratio > tolerance || ratio < -tolerance)
            return false;
    }
    return true;
}

bool CRawImageBuffer::CheckBadMultiShotPixels() const
{
    // A stored percentage of 99 or more turns the check off. Below that its value has no effect on
    // the limit, which comes from the divisor.
    if (fShotCount < 2 || fBadPixelSwitch > 98)
        return true;
    const uint32_t pixels = uint32_t(fWidth) * uint32_t(fHeight);
    if (fBadPixelDivisor == 0 || pixels == 0) {
        // Nothing to divide by: the check cannot be made, and no capture is refused for it.
        DebugLog("CheckBadMultiShotPixels: no bad-pixel divisor (%u pixels, %u bad), check skipped", pixels,
                 fBadMultiShotPixels);
        return true;
    }
    // One bad pixel per divisor pixels is allowed for each shot, with the division rounded down
    // first: 1000000 pixels, divisor 3000 and 4 shots give 333 * 4 = 1332. Exactly 1332 passes and
    // 1333 is rejected.
    const uint32_t allowed = (pixels / fBadPixelDivisor) * uint32_t(fShotCount);
    // The two percentages serve the trace alone; the decision compares whole counts, so rounding
    // cannot change it.
    const double bad = double(fBadMultiShotPixels) * 100 / pixels;
    const double allowedShare = double(allowed) * 100 / pixels;
    const bool rejected = fBadMultiShotPixels > allowed;
    DebugTrace("BadMultiShotPixels=%g%% / badMultiShotPixelsThr=%g%% (%s)", bad, allowedShare,
               rejected ? "Rejected" : "Accepted");
    return !rejected;
}
