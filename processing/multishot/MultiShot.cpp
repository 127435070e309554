/*
 * Prepares the state a multi-shot merge works from: shot count and scale by capture type, debug
 * switches, the offset of each shot on the merged grid, the image buffer and the colour converter
 * with its work buffer. The constructor installs a built-in position table; SetImageBuffer swaps
 * it when the image size changes the sensor class, unless a caller's own list was accepted.
 * Built-in and caller lists pass through the same check, which keeps the old table on failure.
 * SetColorParams needs a registered converter maker, and the buffer set before it, because its own
 * work buffer is sized from the image width. ExtractBayerImage cuts one shot's plane out of raw
 * data.
 */
#include "processing/multishot/MultiShot.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "core/rawfile/RawDataServices.h"
#include "processing/color/LabConverter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The value of a debug key, or its default when the key is absent.
double KeyValue(const char* name, double fallback)
{
    double value = 0;
    // A missing manager and an absent key both end in the fallback, so an object can be built
    // before the debug manager exists.
    if (gDebugManager != nullptr && gDebugManager->LookupValue(name, value))
        return value;
    return fallback;
}

int32_t KeyInt(const char* name, int32_t fallback) { return int32_t(KeyValue(name, fallback)); }

// Default position tables (x, y) by type and sensor size class: 4 entries for type 1, 16
// for types 2 and 7 (type 7 is type 2 with entries 4, 5 and 12, 13 exchanged).
constexpr int8_t kType1Small[4][2] = {{0, 0}, {0, -1}, {1, 0}, {1, -1}};
constexpr int8_t kType1Large[4][2] = {{1, 0}, {0, 0}, {1, -1}, {0, -1}};
// Both type 2 tables hold the same 16 cells, x 0 to 3 and y -2 to 1, in a different shot order.
// The scaling in ApplyPixelPositions leaves this range unchanged.
constexpr int8_t kType2Small[16][2] = {{0, 1}, {0, -1}, {2, 1}, {2, -1}, {0, 0}, {0, -2}, {2, 0}, {2, -2},
                                       {1, 1}, {1, -1}, {3, 1}, {3, -1}, {1, 0}, {1, -2}, {3, 0}, {3, -2}};
constexpr int8_t kType2Large[16][2] = {{3, 1}, {1, 1}, {3, -1}, {1, -1}, {2, 1}, {0, 1}, {2, -1}, {0, -1},
                                       {3, 0}, {1, 0}, {3, -2}, {1, -2}, {2, 0}, {0, 0}, {2, -2}, {0, -2}};

// The colour converter maker of the colour management; empty until registered.
MultiShotColorTransformMaker& ColorTransformMaker()
{
    // A function-local static is built on first use, so registering from another static
    // initialiser does not depend on initialisation order.
    static MultiShotColorTransformMaker maker;
    return maker;
}

// The fixed matrix the colour correction's matrix is multiplied onto (single-precision
// values, as stored).
constexpr float kLabFixedMatrix[9] = {0.5652f, 0.2839f, 0.1514f, 0.2822f, 0.5864f, 0.1320f,
                                      -0.0150f, 0.0353f, 0.9804f};

}  // namespace

void SetMultiShotColorTransformMaker(MultiShotColorTransformMaker maker) { ColorTransformMaker() = std::move(maker); }

bool AppendMultiShotDump(const char* name, const std::string& text)
{
    // A plain file name: the dump stays inside the dump folder.
    if (name == nullptr || *name == 0 || std::strchr(name, '/') != nullptr || std::strcmp(name, "..") == 0 ||
        std::strcmp(name, ".") == 0)
        return false;
    const std::string folder = CGenImage::GetDumpFolder();
    if (folder.empty())
        return false;
    CFileSpec spec(folder.c_str(), CFileSpec::kReadWrite);
    spec.AppendName(name);
    FILE* file = std::fopen(spec.GetFullPath().c_str(), "a");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The file is closed first, so a short write does not leak it. Buffered data may fail only at
    // the close, so both results count.
    return std::fclose(file) == 0 && written;
}

int32_t CMultiShot::CaptureTypeOfShots(int32_t shots)
{
    switch (shots) {
    case 4: return 1;
    case 16: return 2;
    case 6: return 7;
    default: return 0;
    }
}

CMultiShot::CMultiShot(int32_t captureType, bool microShot, bool option1)
    : fCaptureType(captureType), fMicroShot(microShot), fOption1(option1)
{
    // An unknown type leaves zero shots and scale 0; ApplyPixelPositions then refuses every list.
    switch (captureType) {
    case 1: fShotCount = 4, fScale = 1; break;
    case 2: fShotCount = 16, fScale = 2; break;
    case 7: fShotCount = 6, fScale = 2; break;
    default: fShotCount = 0, fScale = 0; break;
    }
    std::fill(std::begin(fHsMul), std::end(fHsMul), 1);
    std::fill(std::begin(fHsDiv), std::end(fHsDiv), 1);
    fIgnoreColMulti = IsDebugKeySet("IgnoreColMulti");
    fNoCorrectColumnMulti = IsDebugKeySet("NoCorrectColumnMulti");
    fForceMarkBad6 = IsDebugKeySet("ForceMarkBad6");
    fForceNoDir = IsDebugKeySet("ForceNoDir");
    fDiagVc = !IsDebugKeySet("NoDiagVc");
    fVcOffset = KeyValue("VcOffset", 1.0);
    fEqualizeG1G2 = captureType == 7 && !IsDebugKeySet("noeqG1G2");
    fG1G2Cutoff = KeyInt("G1G2Cutoff", 512);
    fLogMulti = KeyInt("LogMulti", 0);
    fMarkBlemish = IsDebugKeySet("MarkBlemish");
    fMarkBadGreen = IsDebugKeySet("MarkBadGreen");
    fUseShot01only = KeyInt("UseShot01only", 0);
    fNoHistoStretch = IsDebugKeySet("NoHistoStretch");
    fBadGreenThr = KeyInt("BadGreenThr", 800);
    fMaxBadPixelThrFactor = KeyInt("MaxBadPixelThrFactor", 1000);
    fDumpMulti = KeyInt("DumpMulti", 0);
    fRsOfs = KeyInt("rsofs", 0);
    fRsLim = KeyInt("rslim", 0);
    fNoFilterYCC = IsDebugKeySet("NoFilterYCC") || IsDebugKeySet("Metamorfoze");
    fWorkInYCC = !IsDebugKeySet("NoWorkInYCC");
    fMaxGreenDeviationAbs = KeyInt("MaxGreenDeviationAbs", 0);
    // Needs the shot count and scale from the switch above, so it cannot move ahead of it.
    SetDefaultPositions();
}

CMultiShot::~CMultiShot() = default;

void CMultiShot::SetDefaultPositions()
{
    int8_t xs[16] = {}, ys[16] = {};
    int32_t count = 0;
    if (fCaptureType == 1) {
        const auto& table = fLargeSensor ? kType1Large : kType1Small;
        for (int32_t k = 0; k < 4; ++k)
            xs[k] = table[k][0], ys[k] = table[k][1];
        count = 4;
    } else if (fCaptureType == 2 || fCaptureType == 7) {
        const auto& table = fLargeSensor ? kType2Large : kType2Small;
        for (int32_t k = 0; k < 16; ++k)
            xs[k] = table[k][0], ys[k] = table[k][1];
        if (fCaptureType == 7) {
            // Type 7 uses only the first six entries. After the exchange its small-sensor shots
            // are (0,1), (0,-1), (2,1), (2,-1), (1,0) and (1,-2). All 16 entries are still passed
            // on, so the range is measured over the whole table.
            std::swap(xs[4], xs[12]), std::swap(ys[4], ys[12]);
            std::swap(xs[5], xs[13]), std::swap(ys[5], ys[13]);
        }
        count = 16;
    } else {
        return;
    }
    ApplyPixelPositions(xs, ys, count);
}

// The flag is set only for an accepted list; after a refused one SetImageBuffer may still replace
// the defaults.
void CMultiShot::SetPixelPositions(const int8_t* xs, const int8_t* ys, int16_t count)
{
    if (ApplyPixelPositions(xs, ys, count))
        fExplicitPositions = true;
}

// Brings raw positions onto the merged grid by subtracting the minimum and dividing by a third of
// the range. Results collect in a local table and are stored only after every shot has passed, so
// a refused list changes nothing. At most 16 entries are read.
bool CMultiShot::ApplyPixelPositions(const int8_t* xs, const int8_t* ys, int32_t count)
{
    if (fShotCount == 0)
        return false;
    count = std::min<int32_t>(count, 16);
    if (xs == nullptr || ys == nullptr || count < fShotCount) {
        DebugLog("Error! CMultiShot::SetPixelPositions() %d positions for %d shots; the positions stay", int(count),
                 int(fShotCount));
        return false;
    }
    int32_t minX = xs[0], maxX = xs[0], minY = ys[0], maxY = ys[0];
    for (int32_t k = 1; k < count; ++k) {
        minX = std::min<int32_t>(minX, xs[k]), maxX = std::max<int32_t>(maxX, xs[k]);
        minY = std::min<int32_t>(minY, ys[k]), maxY = std::max<int32_t>(maxY, ys[k]);
    }
    // The range is taken over all given entries, not just the shots in use. Raw values 0 to 9 give
    // a unit of 3.
    const int32_t tx = (maxX - minX) / 3, ty = (maxY - minY) / 3;
    // A range below 3 units is used unscaled, for every type.
    const auto scaled = [](int32_t value, int32_t divisor) { return divisor != 0 ? value / divisor : value; };
    sShotPosition table[16];
    for (int32_t k = 0; k < fShotCount; ++k) {
        int32_t x = xs[k], y = ys[k];
        if (fCaptureType == 1) {
            // A longer list is taken in double units: with raw y from 0 to 9 the divisor is 6, so
            // 0 becomes -1 and 6 becomes 0. A list of exactly four is used as given.
            if (count >= 5) {
                x = scaled(xs[k] - minX, 2 * tx);
                y = scaled(ys[k] - minY, 2 * ty) - 1;
            }
        } else if (fCaptureType == 2 || fCaptureType == 7) {
            // Raw 0 to 9 becomes x 0 to 3 and y -2 to 1. Truncation matters for small ranges: a
            // range of 5 has unit 1, so x can reach 5 and the list is refused below.
            x = scaled(xs[k] - minX, tx);
            y = scaled(ys[k] - minY, ty) - 2;
        }
        if (x < -4 || x > 4 || y < -4 || y > 4) {
            DebugLog("Error! CMultiShot::SetPixelPositions() shot %d at %d, %d (raw %d, %d); the positions stay", int(k),
                     int(x), int(y), int(xs[k]), int(ys[k]));
            return false;
        }
        table[k].x = x;
        table[k].y = y;
    }
    for (int32_t k = 0; k < fShotCount; ++k) {
        fPixelPos[k] = table[k];
        fPixelPos[k].diagonal = false;
        // Marks a shot that lies fScale steps away in both x and y from an earlier one. With the
        // small type 1 table, shot 2 at (1,0) pairs with shot 1 at (0,-1), and shot 3 with shot 0;
        // shots 0 and 1 stay unmarked.
        for (int32_t j = 0; j < k; ++j)
            if (std::abs(table[k].x - table[j].x) == fScale && std::abs(table[k].y - table[j].y) == fScale)
                fPixelPos[k].diagonal = true;
    }
    if (IsDebugKeySet("DumpPiezoPos")) {
        std::string text = "\nPixelPositions:\n";
        char line[32];
        for (const sShotPosition& p : fPixelPos) {
            std::snprintf(line, sizeof line, "%5d %5d\n", int(p.x), int(p.y));
            text += line;
        }
        AppendMultiShotDump("PiezoPositions.txt", text);
    }
    return true;
}

// Copies entries 12 and 13 of the caller's list over 4 and 5, where a six-shot capture looks for
// its last two shots. Both arrays need at least 14 entries. Other capture types return false with
// the list untouched.
bool CMultiShot::AdjustPositionList(int8_t* xs, int8_t* ys) const
{
    if (fCaptureType != 7 || xs == nullptr || ys == nullptr)
        return false;
    xs[4] = xs[12], xs[5] = xs[13];
    ys[4] = ys[12], ys[5] = ys[13];
    return true;
}

// Finds the shots that sit at both minima and at both maxima. Where no shot holds such a corner,
// the answer is shot 0: the small type 7 table has no shot at (0,-2), so minShot is 0, while
// maxShot is 2 at (2,1).
void CMultiShot::GetCornerShots(int32_t* minShot, int32_t* maxShot) const
{
    int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int32_t k = 0; k < fShotCount; ++k) {
        const sShotPosition& p = fPixelPos[k];
        if (k == 0 || p.x < minX)
            minX = p.x;
        if (k == 0 || p.y < minY)
            minY = p.y;
        if (k == 0 || p.x > maxX)
            maxX = p.x;
        if (k == 0 || p.y > maxY)
            maxY = p.y;
    }
    int32_t low = 0, high = 0;
    for (int32_t k = 0; k < fShotCount; ++k) {
        if (fPixelPos[k].x == minX && fPixelPos[k].y == minY)
            low = k;
        if (fPixelPos[k].x == maxX && fPixelPos[k].y == maxY)
            high = k;
    }
    if (minShot != nullptr)
        *minShot = low;
    if (maxShot != nullptr)
        *maxShot = high;
}

void CMultiShot::SetBuffer(uint16_t* buffer, int32_t lineStride, int32_t width, int32_t height)
{
    fBuffer = buffer;
    fLineStride = lineStride;
    fWidth = width;
    fHeight = height;
}

// Widths above 6000 are halved in both directions before the size test: 10000 x 8000 counts as
// 5000 x 4000, 20 million pixels, and is large, while 8000 x 6000 counts as 12 million and is not.
// The positions are touched only when the class changes.
void CMultiShot::SetImageBuffer(uint16_t* buffer, int32_t lineStride, int32_t width, int32_t height)
{
    SetBuffer(buffer, lineStride, width, height);
    int32_t w = width, h = height;
    if (w >= 6001) {
        w = int32_t(uint32_t(w) / 2);
        h /= 2;
    }
    const bool large = int64_t(w) * int64_t(h) >= 18000001;
    if (large == fLargeSensor)
        return;
    fLargeSensor = large;
    // Positions set from the capture's own list stay: the defaults stand in only for them.
    if (!fExplicitPositions)
        SetDefaultPositions();
}

// Gains and the correction pointer are stored before anything can fail, so they are replaced even
// when the result is false. The correction is kept by pointer and must outlive its use here.
bool CMultiShot::SetColorParams(const CVector3* gains, const CRawColorCorrectionBase* correction, uint8_t* workBuffer)
{
    if (gains != nullptr) {
        fGain[0] = gains->x;
        fGain[1] = gains->y;
        fGain[2] = gains->z;
    }
    fColorCorrection = correction;
    const MultiShotColorTransformMaker& maker = ColorTransformMaker();
    if (!maker) {
        DebugLog("Error! CMultiShot::SetColorParams() no colour converter in this build; the sharpness pass is skipped");
        return false;
    }
    double fixed[9];
    for (int32_t i = 0; i < 9; ++i)
        fixed[i] = double(kLabFixedMatrix[i]);
    fColorTransform = maker(correction, fixed);
    if (!fColorTransform) {
        DebugLog("Error! CMultiShot::SetColorParams() no colour converter made");
        return false;
    }
    if (workBuffer == nullptr) {
        // Sized from the current width: 6000 pixels take 504100 bytes when working in YCC and
        // 360100 otherwise. A later, wider buffer does not enlarge it.
        const size_t bytes = 2 * size_t(std::max(fWidth, 0)) * (fWorkInYCC ? 42 : 30) + 100;
        fOwnedWorkBuffer.reset(new (std::nothrow) uint8_t[bytes]);
        if (!fOwnedWorkBuffer) {
            DebugLog("Error! CMultiShot::SetColorParams() no work buffer of %zu bytes", bytes);
            return false;
        }
        fWorkBuffer = fOwnedWorkBuffer.get();
        fOwnsWorkBuffer = true;
    } else {
        // A buffer allocated by an earlier call is freed before the caller's takes its place.
        fOwnedWorkBuffer.reset();
        fWorkBuffer = workBuffer;
        fOwnsWorkBuffer = false;
    }
    return true;
}

// One component returns the caller's own buffer, with the offsets ignored. Three components go
// through ShiftBayerBuffer, whose result is released to the caller and flagged in newBuffer. Other
// counts than 1, 3, 4 and 6, bad sizes or a failed allocation give null.
uint16_t* CMultiShot::ExtractBayerImage(uint16_t* buffer, int32_t width, int32_t height, int32_t rawComponents,
                                        int32_t xOfs, int32_t yOfs, int32_t shot, bool* newBuffer)
{
    const bool log = GetDebugValue("LogClarity") > 8;
    if (log)
        DebugLog("CMultiShot::ExtractBayerImage() rawComponents=%d xOfs=%d yOfs=%d buffer=%p", rawComponents, xOfs,
                 yOfs, static_cast<void*>(buffer));
    uint16_t* result = nullptr;
    if (rawComponents == 1) {
        result = buffer;
    } else if (rawComponents == 3) {
        result = ShiftBayerBuffer(buffer, width, height, xOfs, yOfs).release();
        if (newBuffer != nullptr)
            *newBuffer = true;
    } else if ((rawComponents == 4 || rawComponents == 6) && buffer != nullptr && width > 0 && height > 0 &&
               shot >= 0 && shot < rawComponents) {
        const uint64_t samples = uint64_t(width) * uint64_t(height);
        result = new (std::nothrow) uint16_t[samples];
        if (result != nullptr) {
            for (int32_t y = 0; y < height; ++y) {
                // Reads past the edge repeat the edge row: with height 100 and yOfs 2, output rows
                // 97 to 99 all come from row 99.
                const int64_t sy = std::clamp<int64_t>(int64_t(y) + yOfs, 0, height - 1);
                const uint16_t* row = buffer + uint64_t(sy) * uint64_t(width) * uint64_t(rawComponents);
                uint16_t* out = result + uint64_t(y) * uint64_t(width);
                for (int32_t x = 0; x < width; ++x) {
                    const int64_t sx = std::clamp<int64_t>(int64_t(x) + xOfs, 0, width - 1);
                    // Samples are interleaved by shot: with 4 components, pixel 10 of shot 2 is
                    // sample 42 of the row.
                    out[x] = row[uint64_t(sx) * uint64_t(rawComponents) + uint64_t(shot)];
                }
            }
        }
    }
    if (result != nullptr && result != buffer && rawComponents != 3 && IsDebugKeySet("dumpbayerbuf"))
        CGenImage::DumpRawBuffer(width, height, result, "bayerbuf", 1, -1, nullptr);
    if (log)
        DebugLog("CMultiShot::ExtractBayerImage() Done! res=%p", static_cast<void*>(result));
    return result;
}

