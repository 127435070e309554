/*
 * Loads the calibration block of a raw image and answers which corrections apply and with what
 * data. The constructor does the whole load: it checks the header, decodes the permitted sections
 * and builds one gain curve per image line. ConfigureCorrection() can later choose a new set of
 * corrections, and GetActiveCorrections() masks that set with the current preference word. The
 * gain grid takes its own path: SetTileMap() stores the tiles and their centre averages, from
 * which both the line curves and the shading grid are computed. The lens profile provider is
 * shared by all instances and guarded by a mutex.
 */
#include "processing/rawcorrection/QubrixQFCalibration.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/CameraPreferences.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// Corrections that need data from the block. ReadSections() decodes nothing when none of these
// bits ends up set.
constexpr uint64_t kDataSwitches = kQFSecondBlack | kQFPixelOffsets | kQFColumnOffsets | kQFGainArray |
                                   kQFBlemishes | kQFDiffusion | kQFBadColumns | kQFGainGrid;
constexpr uint32_t kBaseSwitches = 0x4000FDFE;
// When this bit is set in the preference word, the word's other bits are ignored in favour of the
// base set. A word of all ones, as returned without preferences, has it set too.
constexpr uint32_t kUseBaseSwitches = 0x80000;
// Upper limit for one line curve. A curve has 2 * tiles + 4 knots, so 223 tile columns (450 knots)
// still fit and 224 do not.
constexpr size_t kMaxCurveKnots = 450;

std::mutex gProviderMutex;  // guards gProvider
tLensDiffusionProfile gProvider;

bool IsQuadSensor(int16_t type) { return type == 12 || type == 14 || type == 16; }

void Progress(CProgress* progress, double fraction)
{
    if (progress != nullptr)
        progress->SetFraction(fraction);
}

// The profile values of the lens (or the default lens) from the lens corrections; zeros,
// logged once, while none is registered.
bool LensProfile(const sQFLensRecord* lens, double profile[3])
{
    tLensDiffusionProfile provider;
    {
        // The provider is copied under the lock but called after it is released, so a slow
        // provider blocks nobody and one that registers another provider cannot deadlock.
        std::lock_guard<std::mutex> lock(gProviderMutex);
        provider = gProvider;
    }
    if (!provider) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            DebugLog("Warning! CQubrixQFCalibration::SetDiffusionProfile() no lens diffusion profile is registered; "
                     "profile 0");
        });
        return false;
    }
    return provider(lens, profile);
}

// Tiles lie row by row with the four colour planes interleaved. Nothing is range checked here:
// callers keep row, column and k (0 to 3) inside the grid and make sure values is fully sized.
uint16_t Tile(const sQFGainGridData& g, int32_t row, int32_t column, int k)
{
    return g.values[(size_t(row) * g.TilesAcross() + size_t(column)) * 4 + size_t(k)];
}

}  // namespace

void SetLensDiffusionProfileProvider(tLensDiffusionProfile provider)
{
    // Passing an empty provider unregisters the current one; LensProfile() then reports failure
    // and its caller falls back to zeros.
    std::lock_guard<std::mutex> lock(gProviderMutex);
    gProvider = std::move(provider);
}

// Gives the preference word that switches corrections on and off. Without preferences every bit is
// set, so nothing is masked out and the base set is chosen.
uint32_t GetRawCorrectionWord()
{
    const std::shared_ptr<CCameraPreferences> preferences = GetCameraPreferences();
    if (preferences == nullptr)
        return 0xFFFFFFFF;
    // Other threads may set the word while a correction runs.
    return std::atomic_ref<uint32_t>(preferences->rawCorrectionMask).load(std::memory_order_relaxed);
}

namespace RawCorrection {

CQubrixQFCalibration::CQubrixQFCalibration(CStream& stream, uint64_t available, uint64_t disable, CProgress* progress,
                                           int32_t blackOffset)
{
    fDiffusionBlackOffset = IsDebugKeySet("IgnoreblackOffset") ? 0 : blackOffset;
    fVectorKernelsAllowed = VectorCodeAllowed();
    fNoGainArray = IsDebugKeySet("NoGainArray");
    fNoDiffusionFilter = IsDebugKeySet("NoDiffusionFilter");
    // Starts with an all-zero profile. The header is not read yet, so a lens profile has to be set
    // after construction to be scaled with the real precision shift.
    SetDiffusionProfile(nullptr);

    // Kept because the block is read a second time from its start, first as a whole and then by
    // the CCD calibration.
    const uint64_t blockStart = stream.GetPosition();
    fValid = SetHeaderFromStream(fHeader, stream);
    if (fValid) {
        ApplyCalibrationBlockRules(fHeader, available);
        // A block in memory is read where it lies; any other stream in one bulk read.
        auto* memory = dynamic_cast<CStreamDirectMemory*>(&stream);
        // Declared outside the branches because block may point into it until ReadSections()
        // returns.
        std::vector<uint8_t> copy;
        std::span<const uint8_t> block;
        // The order of the tests matters: once blockStart is known to be within the memory, the
        // subtraction cannot wrap around.
        if (memory != nullptr && blockStart <= memory->GetSize() && fHeader.fLength <= memory->GetSize() - blockStart) {
            block = std::span<const uint8_t>(memory->GetData() + blockStart, fHeader.fLength);
        } else {
            copy.resize(fHeader.fLength);
            stream.SetPosition(blockStart);
            stream.ReadBytes(copy.data(), copy.size());
            block = copy;
        }
        Progress(progress, 0.1);
        ReadSections(block, disable);
        // Has to follow ReadSections(), which loads the gain grid. Without a grid it returns false
        // and leaves no curves.
        BuildLineGainCurves(1.0);
    }
    Progress(progress, 1.0);
    // The four-output CCD sensors carry a further calibration in the same block; the
    // sensor type is taken also from a header that failed its check.
    stream.SetPosition(blockStart);
    if (IsQuadSensor(fHeader.fSensorType)) {
        fCcdCalibration = std::make_unique<CQuadCcdCorrection>(stream);
        stream.SetPosition(blockStart);
    }
}

CQubrixQFCalibration::~CQubrixQFCalibration()
{
    // The worker may still be on lines of an image that was left unfinished.
    if (fWorkItem.pending && !TakeBackWorkItem())
        DebugLog("Error! CQubrixQFCalibration::~CQubrixQFCalibration() the Raw Correction worker still holds lines");
    FreeLineGainCurves();
}

// Works in two stages. First it decides the correction bits from the preference word, the disable
// mask and the sections present; then it decodes the sections into the members. Bits of sections
// that are present and allowed are set even if the preference word has them off, because
// GetActiveCorrections() applies that word again at query time.
void CQubrixQFCalibration::ReadSections(std::span<const uint8_t> block, uint64_t disable)
{
    const sQFCalibrationHeader& h = fHeader;
    auto present = [&](uint32_t offset) { return IsCalibrationSectionPresent(h, offset); };
    auto allowed = [&](uint64_t bit) { return (disable & bit) == 0; };

    // Bit 0 of the mask skips the switches of the preference word altogether; sections that are
    // present can still add their own bits below.
    if ((disable & 1) == 0) {
        // The lambda allowed() refers to this same variable, so the change holds for the rest of
        // the method. No diffusion data is decoded as a result, since the section is absent.
        if ((disable & kQFDiffusion) && !present(h.fDiffusionTableOffset))
            disable &= ~uint64_t(kQFDiffusion);
        const uint32_t word = GetRawCorrectionWord();
        if ((word & kUseBaseSwitches) == 0) {
            fCorrections = word & ~disable;
        } else {
            // The quad value is kBaseSwitches with bit 31 added.
            const uint64_t base = IsQuadSensor(h.fSensorType) && allowed(kQFBlemishes) ? 0xC000FDFE : kBaseSwitches;
            fCorrections = base & ~disable;
        }
    }

    fCompact = IsCompactPixelArray(h);
    // Coded blocks are located by fCodedBase, so for them a missing pixel array offset does not
    // mean that there is no pixel data.
    const bool pixelSection = present(h.fPixelArrayOffset) || (h.fCoding == 1 && h.fCodedBase != 0);
    bool gains = false, offsets = false, columns = false;
    if (pixelSection && allowed(kQFGainArray)) {
        fCorrections |= kQFGainArray;
        gains = true;
    }
    if (pixelSection && allowed(kQFPixelOffsets)) {
        fCorrections |= kQFPixelOffsets;
        offsets = true;
    }
    if (present(h.fColumnOffsetsOffset) && allowed(kQFColumnOffsets)) {
        fCorrections |= kQFColumnOffsets;
        columns = true;
    }
    const bool diffusion = present(h.fDiffusionTableOffset) && allowed(kQFDiffusion);
    if (diffusion)
        fCorrections |= kQFDiffusion;
    const bool blemishes = present(h.fBlemishOffset) && allowed(kQFBlemishes);
    if (blemishes)
        fCorrections |= kQFBlemishes;

    // For a compact array the two pixel bits may come from the preference word alone, so they do
    // not count as a reason to read. The flags gains and offsets do, as they also require the
    // section.
    const uint64_t readMask = fCompact ? (kDataSwitches & ~uint64_t(kQFPixelOffsets | kQFGainArray)) : kDataSwitches;
    const bool dataRead = (fCorrections & readMask) != 0 || (fCompact && (gains || offsets));
    if (!dataRead)
        return;

    if (blemishes)
        DecodeBlemishes(block, h, fBlemishData);

    // Response curves.
    if (h.fCurvePointCount == 0) {
        DecodeSegmentTable(block, h, fSegmentTable);
    } else if (allowed(kQFResponseCurve)) {
        DecodeCurvePoints(block, h, fCurvePoints);
    }
    if (h.fVersion >= 20 && (h.fReadoutChannels == 1 || h.fReadoutChannels == 2) && allowed(kQFResponseCurve)) {
        // One table per readout channel, all built from the same interleaved points decoded above.
        for (uint32_t k = 0; k < h.fReadoutChannels; ++k) {
            fCorrections |= kQFResponseCurve;
            fCurveTables[k] = BuildCurveTable(fCurvePoints, h.fReadoutChannels, k);
        }
    }

    // Decoded whatever the disable mask says, so that ConfigureCorrection() can switch the bad
    // columns on later without reading the block again.
    if (present(h.fBadColumnsOffset))
        DecodeBadColumns(block, h, IsDebugKeySet("recorrectcolumn"), fBadColumns);

    if (diffusion) {
        DecodeDiffusionTable(block, h, fDiffusionTable);
        if (h.fVersion >= 20 && h.fVersion <= 29)
            SetPreviewOffsets();
    }

    if (allowed(kQFGainGrid) && present(h.fGainGridOffset)) {
        sQFGainGridData grid;
        if (DecodeGainGrid(block, h, grid))
            SetTileMap(grid, true);
    }

    const size_t pixels = size_t(h.fRawWidth) * h.fRawHeight;
    // Dark lines share fOffsetArray with the pixel offsets and sit in front of them, so they are
    // loaded only along with the offsets. kQFSecondBlack is set once they were really decoded;
    // code that indexes pixel offsets must skip this front part.
    const bool darkLines = present(h.fDarkLinesOffset) && offsets && allowed(kQFSecondBlack);
    if (h.fCoding == 1) {
        sQFCodedArrays coded;
        if ((gains || offsets || columns) && DecodeCodedArrays(block, h, coded)) {
            if (columns)
                fColumnOffsets = std::move(coded.columnOffsets);
            if (darkLines && !coded.darkLines.empty()) {
                fCorrections |= kQFSecondBlack;
                fOffsetArray.assign(coded.darkLines.begin(), coded.darkLines.end());
            }
            // Appended rather than assigned, to keep the dark lines already in front.
            if (offsets)
                fOffsetArray.insert(fOffsetArray.end(), coded.pixels.offsets.begin(), coded.pixels.offsets.end());
            if (gains)
                fGainArray = std::move(coded.pixels.gains);
        }
        return;
    }
    // If decoding fails, the kQFColumnOffsets bit stays set, so a full line of zeros stands in and
    // adds nothing to any column.
    if (columns && !DecodeColumnOffsets(block, h, fColumnOffsets))
        fColumnOffsets.assign(h.fRawWidth, 0);
    if (darkLines) {
        std::vector<uint16_t> lines;
        if (DecodeDarkLines(block, h, lines)) {
            fCorrections |= kQFSecondBlack;
            fOffsetArray.assign(lines.begin(), lines.end());
        }
    }
    // Compact arrays stay as codes in their own members; fOffsetArray and fGainArray get no pixel
    // data from them.
    if (fCompact) {
        sQFCompactPixelArray compact;
        if ((gains || offsets) && DecodeCompactPixelArray(block, h, compact)) {
            if (offsets)
                fOffsetCodes = std::move(compact.offsetCodes);
            if (gains)
                fGainCodes = std::move(compact.gainCodes);
        }
    } else if ((gains || offsets) && PixelArrayFits(block, h)) {
        // Decoded in place behind the dark lines; an array that is not needed is dropped after.
        const size_t front = fOffsetArray.size();
        fOffsetArray.resize(front + pixels);
        fGainArray.resize(pixels);
        // One pass fills both arrays, which is why both are sized even if one is unwanted. On
        // failure both are dropped, while the dark lines in front survive.
        const bool ok = DecodePixelArrayInto(block, h, std::span<int16_t>(fOffsetArray).subspan(front), fGainArray);
        if (!ok || !offsets)
            fOffsetArray.resize(front);
        // The swap releases the memory, which clear() would keep reserved.
        if (!ok || !gains)
            std::vector<uint16_t>().swap(fGainArray);
    }
}

// Takes six negated samples of the diffusion table around the middle of the image and lowers the
// first three by half the smear offset found at the middle of a readout channel. If the table is
// too small, the offsets stay as they were.
void CQubrixQFCalibration::SetPreviewOffsets()
{
    const sQFCalibrationHeader& h = fHeader;
    const int32_t rows = h.fRawHeight, n = fDiffusionTable.stride;
    // Always an even line near the middle: 1000 and 1002 rows both give 500.
    const int32_t L = 2 * (rows / 4);
    // The entries read lie in lines L - 1 to L + 1, columns up to 7.
    if (n < 8 || L < 1 || L + 1 >= rows || fDiffusionTable.values.size() < size_t(rows) * size_t(n))
        return;
    auto T = [&](int32_t line, int32_t i) { return int32_t(fDiffusionTable.values[size_t(line) * n + i]); };
    fPreviewOffsets[0] = int16_t(-T(L, 7));
    fPreviewOffsets[1] = int16_t(-T(L, 6));
    fPreviewOffsets[2] = int16_t(-T(L + 1, 6));
    fPreviewOffsets[3] = int16_t(-T(L - 1, 1));
    fPreviewOffsets[4] = int16_t(-T(L, 1));
    fPreviewOffsets[5] = int16_t(-T(L, 3));
    // N is the middle column of a channel's share: width / 4 with two channels, width / 2 with
    // one. The steps have 16 fractional bits, so with N = 1000, a start of 10 and a step of 6554
    // the offset is 10 + (6554000 >> 16) = 110. Two channels are averaged, and the loop below
    // subtracts half of the result, here 55.
    const int32_t N = h.fReadoutChannels >= 2 ? h.fRawWidth / 4 : h.fRawWidth / 2;
    int32_t o = h.fSmearStart + ((N * h.fSmearStep) >> 16);
    if (h.fReadoutChannels == 2)
        o = (o + h.fSmearStartRight + ((N * h.fSmearStepRight) >> 16)) / 2;
    for (int i = 0; i < 3; ++i)
        fPreviewOffsets[i] = int16_t(fPreviewOffsets[i] - o / 2);
}

// Chooses the corrections for a run, with flags naming those to leave out. Returns false if the
// header was invalid or if a wanted correction has no decoded data; fCorrections then keeps its
// former value.
bool CQubrixQFCalibration::ConfigureCorrection(uint64_t flags)
{
    if (!fValid)
        return false;
    fDifferenceBase = 0;
    if (flags & kQFDifferenceMode) {
        fDifferenceBase = 512;
        fDiffusionBlackOffset = 512;
    }
    // Bit 0 turns everything off and counts as success, whatever data is loaded.
    if (flags & 1) {
        fCorrections = 0;
        return true;
    }
    const uint32_t word = GetRawCorrectionWord();
    uint64_t m = uint64_t((word & kUseBaseSwitches) == 0 ? word : kBaseSwitches) & ~flags & 0xFFFFFFFFull;
    // A bit counts as missing if it is wanted, was not in the set before and has no data behind
    // it.
    auto missing = [&](uint64_t bit, bool hasData) { return (m & bit) && !(fCorrections & bit) && !hasData; };
    if (missing(kQFBlemishes, !fBlemishData.empty()) || missing(kQFDiffusion, !fDiffusionTable.values.empty()) ||
        missing(kQFBadColumns, !fBadColumns.first.empty() || !fBadColumns.second.empty()))
        return false;
    // A missing grid is no error, unlike the three cases above: the bit is simply dropped.
    if (!fHasGrid)
        m &= ~uint64_t(kQFGainGrid);
    fCorrections = m;
    return true;
}

uint64_t CQubrixQFCalibration::GetActiveCorrections() const
{
    // The preference word covers the low 32 bits and is read afresh on each call, so a change
    // takes effect at once. The high 32 bits pass through unmasked.
    return fCorrections & (uint64_t(GetRawCorrectionWord()) | 0xFFFFFFFF00000000ull);
}

// Fills nine entries, either in the caller's table or in the member, which is then handed on to
// fRawCorrection. Entries 0 to 2 hold the profile in fixed point, 3 to 5 half of it, and 6 to 8
// stay zero. With a precision shift of 14, a value of 0.5 gives 8192 and 4096. Sensor types other
// than 8 and 13 get zeros.
void CQubrixQFCalibration::SetDiffusionProfile(const sQFLensRecord* lens, int16_t* table)
{
    int16_t* out = table != nullptr ? table : fDiffusionProfile;
    double p[3] = {0, 0, 0};
    if (lens != nullptr && lens->kind == 1 && lens->flag == 1) {
        // The given lens is tried first and then the default lens, which is asked for with a null
        // pointer. Values left behind by a failed call are wiped.
        if (!LensProfile(lens, p) && !LensProfile(nullptr, p))
            p[0] = p[1] = p[2] = 0;
    }
    std::fill(out, out + 9, int16_t(0));
    if (fHeader.fSensorType == 8 || fHeader.fSensorType == 13) {
        const double unity = double(1u << (fHeader.fPrecisionShift & 31));
        for (int i = 0; i < 3; ++i) {
            out[i] = int16_t(std::clamp(p[i] * unity, -32768.0, 32767.0));
            out[3 + i] = int16_t(std::clamp(p[i] * 0.5 * unity, -32768.0, 32767.0));
        }
    }
    if (table == nullptr)
        fRawCorrection.SetDiffusionProfile(fDiffusionProfile);
}

double CQubrixQFCalibration::GetSensitivityGain() const
{
    // A shift of 31 or more is treated as unusable, so the result is a neutral 1.0. Otherwise the
    // gain is fixed point: 24576 with a shift of 14 is 1.5.
    if (!fValid || fHeader.fSensitivityGain == 0 || fHeader.fPrecisionShift >= 31)
        return 1.0;
    return double(fHeader.fSensitivityGain) / double(1u << fHeader.fPrecisionShift);
}

// Gives the same value as GetSensitivityGain() from raw bytes, without loading any sections. Just
// the header bytes are copied and parsed; null, short or invalid data gives 1.0.
double CQubrixQFCalibration::GetSensitivityGainFromBlock(const void* data, size_t size)
{
    if (data == nullptr || size < kQFCalibrationHeaderBytes)
        return 1.0;
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + kQFCalibrationHeaderBytes);
    CStreamDirectMemory stream(copy.data(), copy.size());
    sQFCalibrationHeader h{};
    if (!SetHeaderFromStream(h, stream) || h.fSensitivityGain == 0 || h.fPrecisionShift >= 31)
        return 1.0;
    return double(h.fSensitivityGain) / double(1u << h.fPrecisionShift);
}

void CQubrixQFCalibration::GetColorMultipliers(CVector3& m) const
{
    // Neutral multipliers are the answer in every early return: invalid header, zero first gain,
    // or sensor type 9 without its flag.
    m = CVector3(1, 1, 1);
    if (!fValid || fHeader.fChannelGains[0] == 0)
        return;
    if (fHeader.fSensorType == 9 && (fHeader.fFlags & kQFFlagChannelGainsType9) == 0)
        return;
    const double unit = double(1u << (fHeader.fGainShift & 31));
    m = CVector3(fHeader.fChannelGains[0] / unit, fHeader.fChannelGains[1] / unit, fHeader.fChannelGains[2] / unit);
}

bool CQubrixQFCalibration::IsLineFilterFree() const
{
    return (GetActiveCorrections() & (kQFSpikeClamp | kQFNoiseSpots)) == 0;
}

void CQubrixQFCalibration::EnableImageCopy(bool enable)
{
    // The buffer itself records the state: non-empty means enabled. Enabling twice therefore keeps
    // the present contents.
    if (enable == !fImageCopy.empty())
        return;
    if (enable)
        fImageCopy.assign(size_t(fHeader.fRawWidth) * fHeader.fRawHeight, 0);
    else
        std::vector<uint16_t>().swap(fImageCopy);
}

// ---------------------------------------------------------------------------------------
// Gain grid

bool CQubrixQFCalibration::SetTileMap(const sQFGainGridData& grid, bool copy)
{
    fHasGrid = false;
    fGainGrid = {};
    fShadingGridCache.clear();
    fShadingCols = fShadingRows = 0;
    if (grid.words[0] != 1 || grid.TileWidth() == 0 || grid.TileHeight() == 0 || grid.TilesAcross() == 0 ||
        grid.TilesDown() == 0)
        return false;
    const size_t count = size_t(grid.TilesAcross()) * grid.TilesDown() * 4;
    fGainGrid.words = grid.words;
    // Without a copy, or with a wrong number of values, the tiles are zeros. Their averages are
    // then zero as well, and BuildLineGainCurve() refuses such a grid.
    if (copy && grid.values.size() == count)
        fGainGrid.values = grid.values;
    else
        fGainGrid.values.assign(count, 0);
    fHasGrid = true;
    ComputeTileCentreAverages();
    return true;
}

// Averages each colour plane over the 3 x 3 tiles around the centre and stores the results in
// words 5 to 8, the reference for all gain ratios. With 8 tile columns these are columns 3 to 5.
// The bounds test handles grids with fewer than three tiles in a direction, where the neighbours
// do not exist.
void CQubrixQFCalibration::ComputeTileCentreAverages()
{
    if (!fHasGrid)
        return;
    const int32_t nx = fGainGrid.TilesAcross(), ny = fGainGrid.TilesDown();
    for (int k = 0; k < 4; ++k) {
        int64_t sum = 0, count = 0;
        for (int32_t r = ny / 2 - 1; r <= ny / 2 + 1; ++r)
            for (int32_t c = nx / 2 - 1; c <= nx / 2 + 1; ++c)
                if (r >= 0 && r < ny && c >= 0 && c < nx) {
                    sum += Tile(fGainGrid, r, c, k);
                    ++count;
                }
        fGainGrid.words[5 + k] = uint16_t(count > 0 ? sum / count : 0);
    }
}

}  // namespace RawCorrection

// Builds the gain curve of line y as knots with the weight in the high 16 bits and the column in
// the low 16. The line's two alternating colours take turns, so even entries belong to one and odd
// entries to the other. On failure the curve is left empty.
bool BuildLineGainCurve(std::vector<uint32_t>& curve, int32_t y, int32_t s, const sQFGainGridData& g, int32_t width,
                        int32_t height, double strength)
{
    curve.clear();
    const int32_t nx = g.TilesAcross(), ny = g.TilesDown(), tw = g.TileWidth(), th = g.TileHeight();
    if (nx == 0 || ny == 0 || tw == 0 || th == 0 || g.values.size() < size_t(nx) * ny * 4)
        return false;
    if (size_t(2 * nx + 4) > kMaxCurveKnots)
        return false;
    // Held in 64 bits because the product A * SV below can reach about 1.7e10.
    const int64_t A[4] = {g.words[5], g.words[6], g.words[7], g.words[8]};
    const int64_t SA = A[0] + A[1] + A[2] + A[3];
    if (SA == 0)
        return false;
    const int32_t p = y + th * ny / 2 - height / 2 - th / 2;
    int32_t m = 0, f = 0;
    if (p <= 0) {
        m = 0;
    } else if (p < th * (ny - 1)) {
        m = p / th;
        f = p - m * th;
    } else {
        m = ny - 1;
    }
    // Column of the first tile's centre, with the grid centred horizontally as well.
    const int32_t x0 = tw / 2 + width / 2 - tw * nx / 2;
    const double unity = double(1u << (s & 31));
    curve.resize(size_t(2 * nx + 4));
    for (int32_t i = 0; i < nx; ++i) {
        int64_t V[4];
        for (int k = 0; k < 4; ++k) {
            V[k] = Tile(g, m, i, k);
            if (f > 0)
                V[k] += (int64_t(Tile(g, m + 1, i, k)) - V[k]) * f / th;
        }
        const int64_t SV = V[0] + V[1] + V[2] + V[3];
        const int32_t column = tw * i + x0;
        if (column < 0 || column > 32767)
            return curve.clear(), false;
        for (int k = 0; k < 2; ++k) {
            const int j = 2 * (y & 1) + k;
            if (V[j] == 0)
                return curve.clear(), false;
            // Compares the colour's share at the grid centre with its share at this tile, so plain
            // brightness falloff cancels out. With centre averages of 1000 each and tile values
            // 800, 1000, 1000, 1000 the first ratio is 1000 * 3800 / (800 * 4000) = 1.1875. At
            // strength 1 and a shift of 14 the weight is 19456; strength 0 gives unity everywhere.
            const double ratio = double(A[j] * SV) / double(V[j] * SA);
            const double weight = std::clamp(((ratio - 1) * strength + 1) * unity, 0.0, 65535.0);
            curve[size_t(2 + 2 * i + k)] = (uint32_t(int32_t(weight)) << 16) | uint32_t(column);
        }
    }
    // Index of the last tile's second colour. The outer weights are repeated at column 0 and
    // column 32767, so the curve is flat beyond the outermost tile centres.
    const size_t last = curve.size() - 3;
    curve[0] = curve[2] & 0xFFFF0000u;
    curve[1] = curve[3] & 0xFFFF0000u;
    curve[last + 1] = (curve[last - 1] & 0xFFFF0000u) | 32767u;
    curve[last + 2] = (curve[last] & 0xFFFF0000u) | 32767u;
    return true;
}

namespace RawCorrection {

// Builds the curves for all lines or none: if one line fails, those already built are freed too.
// Lines refer by index to fDistinctCurves, so equal curves are stored once.
bool CQubrixQFCalibration::BuildLineGainCurves(double strength)
{
    FreeLineGainCurves();
    if (!fHasGrid || fHeader.fRawHeight == 0)
        return false;
    const int32_t nx = fGainGrid.TilesAcross();
    if (size_t(2 * nx + 4) > kMaxCurveKnots) {
        DebugLog("Warning! CQubrixQFCalibration::BuildLineGainCurves() %d tile columns do not fit a curve", nx);
        return false;
    }
    fLineCurve.assign(fHeader.fRawHeight, 0);
    std::vector<uint32_t> curve;
    for (uint32_t y = 0; y < fHeader.fRawHeight; ++y) {
        if (!BuildLineGainCurve(curve, int32_t(y), fHeader.fPrecisionShift, fGainGrid, fHeader.fRawWidth,
                                fHeader.fRawHeight, strength)) {
            DebugLog("Warning! CQubrixQFCalibration::BuildLineGainCurves() no gain curve for line %u", y);
            FreeLineGainCurves();
            return false;
        }
        // Compared with the line two above, since the adjacent line holds the other pair of
        // colours. Lines beyond the outer tile centres all use the edge row and so share curves.
        if (y >= 2 && fDistinctCurves[fLineCurve[y - 2]] == curve) {
            fLineCurve[y] = fLineCurve[y - 2];
        } else {
            fLineCurve[y] = uint32_t(fDistinctCurves.size());
            fDistinctCurves.push_back(curve);
        }
    }
    return true;
}

void CQubrixQFCalibration::FreeLineGainCurves()
{
    fDistinctCurves.clear();
    fLineCurve.clear();
}

// The span points into fDistinctCurves and is valid until the curves are rebuilt or freed. It is
// empty for a line outside the image or when no curves exist.
std::span<const uint32_t> CQubrixQFCalibration::GetLineGainCurve(uint32_t y) const
{
    if (y >= fLineCurve.size())
        return {};
    return fDistinctCurves[fLineCurve[y]];
}

// Returns 256 entries of three equal values, either i * i or a line drawn between the fixed
// points. For i = 14 the neighbours are (9, 256) and (19, 768), which gives 256 + 5 * 512 / 10 =
// 512.
std::vector<uint16_t> CQubrixQFCalibration::NewPreviewCurve(bool squareLaw)
{
    static constexpr int kPoints[][2] = {
        {0, 0},        {9, 256},      {19, 768},     {23, 1024},    {28, 1280},    {40, 2048},
        {70, 4096},    {94, 6144},    {114, 8192},   {131, 10240},  {145, 12288},  {157, 14336},
        {167, 16384},  {176, 18432},  {190, 22528},  {202, 26624},  {212, 30720},  {228, 38912},
        {243, 49152},  {251, 57344},  {253, 61440},  {255, 63488}};
    std::vector<uint16_t> curve(256 * 3);
    for (int i = 0; i < 256; ++i) {
        double v = double(i) * i;
        if (!squareLaw) {
            size_t s = 1;
            // Stops at the first point at or beyond i. The last point lies at 255, so every index
            // has a point on both sides.
            while (s + 1 < std::size(kPoints) && kPoints[s][0] < i)
                ++s;
            const auto& a = kPoints[s - 1];
            const auto& b = kPoints[s];
            v = std::floor(a[1] + double(i - a[0]) * (b[1] - a[1]) / (b[0] - a[0]) + 0.5);
        }
        for (int c = 0; c < 3; ++c)
            curve[size_t(i) * 3 + c] = uint16_t(v);
    }
    return curve;
}

// Compares the slopes of the two channels' response curves between points 1 and 2, where 32768
// means 1.0. Slopes of 1000 and 1100 give 32768 and 36044: the steeper channel gets the factor.
// Both stay neutral if the curves cannot be compared.
void CQubrixQFCalibration::GetCurveChannelRatio(uint16_t out[2]) const
{
    out[0] = out[1] = 32768;
    if (fHeader.fReadoutChannels != 2 || fHeader.fCurvePointCount < 16 || fCurvePoints.size() < 6)
        return;
    auto pt = [&](int i, int k) { return fCurvePoints[size_t(i) * 2 + k]; };
    // Slopes are comparable only if both channels have their points at the same x.
    for (int i = 0; i < 3; ++i)
        if (pt(i, 0).x != pt(i, 1).x)
            return;
    const int32_t dx = int32_t(pt(2, 0).x) - pt(1, 0).x;
    const int32_t d[2] = {int32_t(pt(2, 0).y) - pt(1, 0).y, int32_t(pt(2, 1).y) - pt(1, 1).y};
    // Each slope must lie strictly between 4/5 and 6/5. This also rejects a dx of zero or below,
    // so the division that follows has a positive divisor.
    for (int32_t v : d)
        if (!(v > 4 * dx / 5 && v < 6 * dx / 5) || v == 0)
            return;
    const int big = d[1] > d[0] ? 1 : 0;
    out[big] = uint16_t(std::min<int64_t>(int64_t(d[big]) * 32768 / d[1 - big], 65535));
}

// Resamples the gain grid to cols x rows cells of three values, where 16384 means 1.0. The result
// is cached for one size, and the pointer stays valid until another size is requested or
// SetTileMap() is called. Returns null without a grid of at least 2 x 2 tiles and two readout
// channels.
const int16_t* CQubrixQFCalibration::GetShadingGrid(int32_t cols, int32_t rows)
{
    if (!fHasGrid || fGainGrid.TilesAcross() < 2 || fGainGrid.TilesDown() < 2 || fHeader.fReadoutChannels < 2 ||
        cols <= 0 || rows <= 0)
        return nullptr;
    if (cols == fShadingCols && rows == fShadingRows && !fShadingGridCache.empty())
        return fShadingGridCache.data();
    const int32_t nx = fGainGrid.TilesAcross(), ny = fGainGrid.TilesDown();
    const double A[4] = {double(fGainGrid.words[5]), double(fGainGrid.words[6]), double(fGainGrid.words[7]),
                         double(fGainGrid.words[8])};
    const double SA = A[0] + A[1] + A[2] + A[3];
    // A ratio that does not fit a cell (a zero tile or centre) is held at the cell's limits.
    auto cell = [](double v) { return std::isnan(v) ? int16_t(0) : int16_t(std::clamp(v, -32768.0, 32767.0)); };
    std::vector<int16_t> grid(size_t(cols) * size_t(rows) * 3);
    for (int32_t i = 0; i < rows; ++i) {
        const double ty = double(i) * ny / rows;
        // Near the far edge the next tile is clamped to the last one: with 8 tile rows and 10
        // output rows, row 9 falls at 7.2 and uses tile row 7 twice.
        const int32_t r0 = int32_t(ty), r1 = std::min(r0 + 1, ny - 1);
        const double fy = ty - r0;
        for (int32_t j = 0; j < cols; ++j) {
            const double tx = double(j) * nx / cols;
            const int32_t c0 = int32_t(tx), c1 = std::min(c0 + 1, nx - 1);
            const double fx = tx - c0;
            double g[4];
            for (int k = 0; k < 4; ++k) {
                const double top = Tile(fGainGrid, r0, c0, k) * (1 - fx) + Tile(fGainGrid, r0, c1, k) * fx;
                const double bottom = Tile(fGainGrid, r1, c0, k) * (1 - fx) + Tile(fGainGrid, r1, c1, k) * fx;
                g[k] = top * (1 - fy) + bottom * fy;
            }
            // Same share ratio as in BuildLineGainCurve(), with the scale of 16384 worked in, so a
            // ratio of 1.1875 becomes 19456. The two middle planes are averaged into one output
            // value.
            const double D = (g[0] + g[1] + g[2] + g[3]) * 16384 / SA;
            double r[4];
            for (int k = 0; k < 4; ++k)
                r[k] = A[k] * D / g[k];
            int16_t* out = &grid[(size_t(i) * cols + j) * 3];
            out[0] = cell(r[0]);
            out[1] = cell((r[1] + r[2]) * 0.5);
            out[2] = cell(r[3]);
        }
    }
    fShadingGridCache = std::move(grid);
    fShadingCols = cols;
    fShadingRows = rows;
    return fShadingGridCache.data();
}

}  // namespace RawCorrection
