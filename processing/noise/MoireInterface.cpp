/*
 * Builds a moire mask and per-cell chroma ratios from a Bayer buffer, then recolours the
 * demosaiced RGB pixels that the mask marks. CreateMaskAndChroma stores the geometry, applies the
 * gains to the Bayer data in place, obtains the mask from the generator, merges an optional
 * strength map into it and derives the chroma. FilterRGB must come after it: it walks the RGB
 * rows, selects the mask and chroma row with PrepareRow and reads two ratios per pixel through
 * GetChromaRatios. CreateMaskOnly stops after the mask and writes it into a caller's map, so no
 * recolouring can follow it. The row pointers point into fMask and fChroma and hold only while
 * those images live.
 */
#include "processing/noise/MoireInterface.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_dcb/MaskGrowing.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/noise/MoireChromaBuilder.h"
#include "processing/noise/MoireMaskGenerator.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

// An unset key or a non-finite value gives the fallback. Other values are truncated and clamped
// before the cast, which would be undefined outside the int32 range: 12.9 gives 12 and 1e12 gives
// 2147483647.
int32_t KeyInt(const char* key, int32_t fallback = 0)
{
    if (!IsDebugKeySet(key))
        return fallback;
    const double v = GetDebugValue(key);
    return std::isfinite(v) ? int32_t(std::clamp(std::trunc(v), -2147483647.0, 2147483647.0)) : fallback;
}

// Clamps to [0, hi], 0 when hi is negative (a map of size -1 x -1 reads its first value).
int64_t ClampIndex(int64_t v, int64_t hi) { return std::max<int64_t>(0, std::min(v, hi)); }

uint16_t ToSample(double v)
{
    // Written as a negation so that NaN ends here too and never reaches the integer cast.
    // Fractions are cut, not rounded: 1234.9 gives 1234.
    if (!(v > 0))
        return 0;
    return v >= 65535.0 ? 65535 : uint16_t(v);
}

// std::clock counts processor time, so waiting is not measured and the work of parallel threads
// adds up.
double Seconds(std::clock_t since) { return double(std::clock() - since) / 1000000.0; }

}  // namespace

// No buffer is known yet: the geometry arrives with the first CreateMaskAndChroma or
// CreateMaskOnly call, which also hands the generator its image and crop. With a suppression of 0
// or less there is no generator; CreateMaskOnly then fails, and CreateMaskAndChroma depends on the
// caller's map for a mask.
CMoireInterface::CMoireInterface(const CVector3& gains, int32_t suppression, CTaskQueues* progress,
                                 int32_t taskNumber, double intensityScale, double blackSD, double mapScale)
    : fSuppressionIndex(suppression),
      fBlackSD(blackSD),
      fIntensityScale(intensityScale),
      fMapScale(mapScale),
      fProgress(progress),
      fTaskNumber(taskNumber),
      fGains{gains.x, gains.y, gains.z}
{
    fLogLevel = KeyInt("LogMoire");
    // Neighbour cells count in GetChromaRatios only above this value. The default 19 admits 20 and
    // up, the same limit that GetChromaRatios applies to the pixel's own cell.
    fValidMaskThreshold = KeyInt("ValidMoireMaskThr", 19);
    fGridSize = CMoireMaskGenerator::GetMoireMaskGridSize(suppression);
    if (suppression > 0)
        fGenerator = std::make_unique<CMoireMaskGenerator>(suppression, IsDebugKeySet("MoireSimd"), progress,
                                                           intensityScale, blackSD);
    else if (fLogLevel != 0)
        DebugLog("CMoireInterface::CMoireInterface() : moireSuppressionIndex=%d TaskNb=%d", suppression, taskNumber);
}

// The RGB image is the buffer less its margins on both sides, with tightly packed rows: a width of
// 100 and a margin of 8 give 84 pixels or 252 samples. CreateMaskAndChroma keeps this geometry
// when its bayer and rgb arguments are equal, for instance both null.
CMoireInterface::CMoireInterface(int32_t width, int32_t height, uint16_t* bayer, int32_t xMargin, int32_t yMargin,
                                 double intensityScale, double blackSD, const CXRect& crop, int32_t rotation,
                                 const CVector3& gains, int32_t suppression, uint16_t* rgb)
    : fBayer(bayer),
      fBayerWidth(width),
      fBayerHeight(height),
      fBayerXOffset(xMargin),
      fBayerYOffset(yMargin),
      fRgbWidth(width - 2 * xMargin),
      fRgbHeight(height - 2 * yMargin),
      fRgbRowSamples(3 * (width - 2 * xMargin)),
      fSuppressionIndex(suppression),
      fBlackSD(blackSD),
      fIntensityScale(intensityScale),
      fRgb(rgb),
      fGains{gains.x, gains.y, gains.z}
{
    fLogLevel = KeyInt("LogMoire");
    fValidMaskThreshold = KeyInt("ValidMoireMaskThr", 19);
    fGridSize = CMoireMaskGenerator::GetMoireMaskGridSize(suppression);
    // The object stays usable after a refusal: with fBayer null, NeutraliseBayer does nothing and
    // BuildMaskAndChroma returns false.
    if (bayer == nullptr || width < 1 || height < 1) {
        DebugLog("CMoireInterface() bayerBuf NULL");
        fBayer = nullptr;
        return;
    }
    fMosaic = std::make_unique<CMosaicImage>(width, height, 1, 1, CGenImage::kWrap, bayer, -1, 0);
    CXRect r(0, 0, width, height);
    // Only a negative crop corner counts. Its overhang is cut from the side of the buffer where
    // the rotation puts it: with left = -8 on a 100 x 60 buffer, no rotation moves the left edge
    // to 8, while 90 lowers the bottom to 52.
    const int32_t l = crop.left < 0 ? -crop.left : 0, t = crop.top < 0 ? -crop.top : 0;
    switch (rotation) {
    case 90:
        r.bottom -= l;
        r.right -= t;
        break;
    case 180:
        r.right -= l;
        r.bottom -= t;
        break;
    case 270:
        r.top += l;
        r.left += t;
        break;
    default:
        r.left += l;
        r.top += t;
        break;
    }
    if (suppression > 0)
        fGenerator = std::make_unique<CMoireMaskGenerator>(fMosaic.get(), suppression, r, IsDebugKeySet("MoireSimd"),
                                                           nullptr, intensityScale, blackSD);
    else if (fLogLevel != 0)
        DebugLog("CMoireInterface::CMoireInterface() : moireSuppressionIndex=%d", suppression);
}

CMoireInterface::~CMoireInterface()
{
    // The chroma views the grid map's values.
    fChroma.reset();
    fGridMap.reset();
}

// The margin is a base chosen by strength plus the noise radius rounded up to even, where radii 2
// to 4 all add 6. Strength 2 with radius 7 gives 24 + 8 = 32; strength 5 with radius 3 gives 36 +
// 6 = 42. A strength outside 0 to 5 is logged and keeps the base of 16.
int32_t CMoireInterface::GetExtraMargin(int32_t strength, int32_t colorNoiseRadius)
{
    int32_t m = 16;
    if (strength >= 0 && strength <= 4)
        m = 24;
    else if (strength == 5)
        m = 36;
    else
        DebugLog("CMoireInterface::GetExtraMargin() moireSuppressionStrength=%d", strength);
    // Every base is even and so is each addition, so a crop widened by the sum starts on the same
    // Bayer colour.
    const int32_t c = colorNoiseRadius;
    if (c >= 2 && c <= 4)
        m += 6;
    else
        m += c + (c & 1);
    // The debug key replaces the whole sum, not just the base.
    if (IsDebugKeySet("MoireMargin"))
        m = KeyInt("MoireMargin");
    return m;
}

// Even rows take gains 0 and 1 alternately, odd rows gains 1 and 2. The buffer is changed in place
// and nothing records it, so another call over the same data multiplies it again.
bool CMoireInterface::NeutraliseBayer()
{
    // One gain outside 0.99 to 1.1 is enough to have all three applied. Gains of 1.8, 1 and 1.5
    // scale the buffer; three gains of 1.05 leave it alone.
    auto outside = [](double g) { return g < 0.99 || g > 1.1; };
    if (fBayer == nullptr || !(outside(fGains[0]) || outside(fGains[1]) || outside(fGains[2])))
        return false;
    for (int32_t y = 0; y < fBayerHeight; ++y) {
        uint16_t* row = fBayer + int64_t(y) * fBayerWidth;
        const double even = (y & 1) == 0 ? fGains[0] : fGains[1];
        const double odd = (y & 1) == 0 ? fGains[1] : fGains[2];
        for (int32_t x = 0; x < fBayerWidth; ++x)
            row[x] = ToSample(row[x] * ((x & 1) == 0 ? even : odd));
    }
    if (KeyInt("DumpMoire") > 2)
        CGenImage::DumpRawBuffer(fBayerWidth, fBayerHeight, fBayer, "NeutBefMoire", 1);
    return true;
}

// All arguments are checked before the first field is written, so a refused call leaves the former
// geometry whole. The Bayer width is the row length, while the height comes from the source
// rectangle. A null rgb is allowed and sets the RGB size to -1.
bool CMoireInterface::SetGeometry(uint16_t* bayer, const CXRect& source, int32_t rowSamples, uint16_t* rgb,
                                  const CXRect& output, int32_t rgbRowSamples, int32_t xOffset, int32_t yOffset)
{
    const int64_t height = int64_t(source.bottom) - source.top;
    const int64_t rgbHeight = int64_t(output.bottom) - output.top;
    // The margins of both sides must leave at least one pixel: rows of 100 samples with an offset
    // of 50 are refused. The 64-bit arithmetic keeps the doubled offsets and rectangle differences
    // from overflowing.
    if (bayer == nullptr || rowSamples < 1 || height < 1 || height > INT32_MAX || xOffset < 0 || yOffset < 0 ||
        int64_t(rowSamples) <= 2 * int64_t(xOffset) || height <= 2 * int64_t(yOffset) ||
        (rgb != nullptr && (rgbRowSamples < 3 || rgbHeight < 1 || rgbHeight > INT32_MAX))) {
        DebugLog("Error! CMoireInterface: Bayer crop %d x %lld with margins %d, %d and RGB rows of %d samples refused",
                 rowSamples, (long long)height, xOffset, yOffset, rgbRowSamples);
        return false;
    }
    fBayer = bayer;
    fBayerWidth = rowSamples;
    fBayerHeight = int32_t(height);
    fBayerXOffset = xOffset;
    fBayerYOffset = yOffset;
    fRgb = rgb;
    fRgbRowSamples = rgb != nullptr ? rgbRowSamples : 0;
    fRgbWidth = rgb != nullptr ? rgbRowSamples / 3 : -1;
    fRgbHeight = rgb != nullptr ? int32_t(rgbHeight) : -1;
    return true;
}

bool CMoireInterface::Cancelled() const { return fProgress != nullptr && fProgress->IsCancelled(); }

// addMap runs only when hasMap is true, which lets the callers' lambdas dereference their map
// pointer unchecked. A true result means that mask, grid map and chroma are all in place.
template <class AddMap>
bool CMoireInterface::BuildMaskAndChroma(AddMap addMap, bool hasMap)
{
    // The row pointers are cleared before the images they point into are freed, and the chroma
    // goes before the grid map whose values it views.
    fChromaRow = nullptr;
    fMaskRow = fMaskNextRow = nullptr;
    fChroma.reset();
    fGridMap.reset();
    fMask.reset();
    if (fBayer == nullptr) {
        DebugLog("MoireMask generation failed or no moire found");
        return false;
    }
    NeutraliseBayer();
    // A mosaic over the same buffer and size is kept, because the generator may hold its address.
    // Only then can the comparison with fBayerImage below hold and the crop given at construction
    // apply.
    const bool keepCrop = fMosaic != nullptr && fMosaic->fBuffer.pV == fBayer && fMosaic->fWidth == fBayerWidth &&
                          fMosaic->fHeight == fBayerHeight;
    if (!keepCrop)
        fMosaic = std::make_unique<CMosaicImage>(fBayerWidth, fBayerHeight, 1, 1, CGenImage::kWrap, fBayer, -1, 0);
    const int32_t timeLevel = KeyInt("TimeMoire");
    if (fGenerator != nullptr) {
        const std::clock_t start = std::clock();
        // The constructor over a buffer set the generator's crop; a new crop is the whole buffer.
        fMask = keepCrop && fGenerator->fBayerImage == fMosaic.get()
                    ? fGenerator->CreateMoireMask(nullptr, CXRect())
                    : fGenerator->CreateMoireMask(fMosaic.get(), CXRect(0, 0, fBayerWidth, fBayerHeight));
        if (timeLevel > 1)
            DebugLog("MoireMaskGenerator->CreateMoireMask %f secs", Seconds(start));
    }
    // The map can make a mask on its own: without a generator the old mask is null and the cells
    // are 2 x 2 pixels. With one, its grid size makes the new cells match the old. The old mask is
    // freed only on assignment, after addMap has read it.
    if (hasMap)
        fMask = addMap(fMask.get(), fGenerator != nullptr ? std::max(fGenerator->fGridSize, 1) : 2);
    if (fMask == nullptr) {
        DebugLog("MoireMask generation failed or no moire found");
        return false;
    }
    if (IsDebugKeySet("ReadMoireMask"))
        fMask->ReadRaw("TestMoireMap", 0, 0);
    fGridMap = std::make_unique<CBayerGridMap>();
    // When Init fails, fChroma stays null and the check further down discards the mask as well.
    if (fGridMap->Init(fBayerWidth, fBayerHeight, fGridSize, fGridSize, 0, 0, 2, 5) == kVarOK) {
        if (fGenerator != nullptr) {
            const std::clock_t start = std::clock();
            fChroma = fGenerator->CreateMoireChroma(fMask.get(), fGridMap.get());
            if (timeLevel > 1)
                DebugLog("MoireMaskGenerator->CreateMoireChroma %f secs", Seconds(start));
        } else {
            CMoireChromaBuilder builder(fMosaic.get(), fMask.get(), 16, 5, 2, 25, 17, 33, true, 33, false, nullptr);
            fChroma = builder.Build(fGridMap.get());
        }
    }
    // The ratios are already built here, so the new mask changes which cells are recoloured and
    // which neighbours count, not the chroma. With the default threshold 19, index 4 takes two
    // passes at levels 19 and 23, other indices one pass at 23. A null result keeps the present
    // mask.
    if (fChroma != nullptr && IsDebugKeySet("MoireAttenuate")) {
        const bool four = fSuppressionIndex == 4;
        if (std::unique_ptr<CGenImage> lowered =
                AttenuateMask(fMask.get(), four ? 2 : 1, 255, 4,
                              uint8_t(four ? fValidMaskThreshold : (fValidMaskThreshold + 4) % 256)))
            fMask = std::move(lowered);
    }
    if (fChroma == nullptr) {
        // Without chroma nothing can be recoloured: the mask goes and the call fails.
        DebugLog("fMoireChroma generation failed");
        fMask.reset();
        fGridMap.reset();
        return false;
    }
    return true;
}

bool CMoireInterface::CreateMaskAndChroma(const std::vector<int16_t>* map, uint16_t* bayer, const CXRect& source,
                                          int32_t rowSamples, uint16_t* rgb, const CXRect& output,
                                          int32_t rgbRowSamples, int32_t xOffset, int32_t yOffset, int32_t mapWidth,
                                          int32_t mapHeight)
{
    // Equal pointers skip SetGeometry, so the buffers and sizes stored earlier are used.
    if (bayer != rgb && !SetGeometry(bayer, source, rowSamples, rgb, output, rgbRowSamples, xOffset, yOffset))
        return false;
    const bool hasMap = map != nullptr && !map->empty();
    // A size of -1 x -1 stands for a single value: ClampIndex turns both coordinates into 0 and
    // the index becomes 0 * -1 + 0 = 0. For other sizes the map may be larger than width times
    // height, but not smaller.
    if (hasMap && !(mapWidth == -1 && mapHeight == -1) &&
        (mapWidth < 1 || mapHeight < 1 || uint64_t(map->size()) < uint64_t(mapWidth) * uint64_t(mapHeight))) {
        DebugLog("Error! CMoireInterface::CreateMaskAndChroma() map of %zu values for %d x %d", map->size(), mapWidth,
                 mapHeight);
        return false;
    }
    return BuildMaskAndChroma(
        [&](const CGenImage* old, int32_t sub) { return AddMapToMask(old, *map, mapWidth, mapHeight, output, sub); },
        hasMap);
}

// Unlike the int16 map, this one needs exactly one value per pixel of the source rectangle,
// margins included, because AddMapToMask indexes it by buffer position without offsets.
bool CMoireInterface::CreateMaskAndChroma(const std::vector<float>* map, uint16_t* bayer, const CXRect& source,
                                          int32_t rowSamples, uint16_t* rgb, const CXRect& output,
                                          int32_t rgbRowSamples, int32_t xOffset, int32_t yOffset)
{
    if (bayer != rgb && !SetGeometry(bayer, source, rowSamples, rgb, output, rgbRowSamples, xOffset, yOffset))
        return false;
    const bool hasMap = map != nullptr && !map->empty();
    const int64_t area = (int64_t(source.right) - source.left) * (int64_t(source.bottom) - source.top);
    if (hasMap && int64_t(map->size()) != area) {
        DebugLog("Error! CMoireInterface::CreateMaskAndChroma() float map of %zu values for %lld pixels", map->size(),
                 (long long)area);
        return false;
    }
    return BuildMaskAndChroma([&](const CGenImage* old, int32_t sub) { return AddMapToMask(old, *map, sub); },
                              hasMap);
}

namespace {

// The 0/255 mask of sub-sized cells: value(x, y) is the map's value at Bayer pixel (x, y),
// visit tells whether the pixel takes part.
template <class Value, class Visit>
std::unique_ptr<CGenImage> CombineMask(const CGenImage* old, int32_t width, int32_t height, int32_t sub,
                                       int32_t suppression, Visit visit, Value value)
{
    if (sub < 1 || width < 1 || height < 1)
        return nullptr;
    // Adding sub before the division leaves room for a partial last cell: 101 pixels in cells of 4
    // give 26 cells, and the last pixel falls into cell 25. An exact multiple gets one spare cell,
    // which stays 0.
    auto mask = std::make_unique<CGenImage>((sub + width) / sub, (sub + height) / sub, 1, 0, CGenImage::kZeroed,
                                            nullptr);
    if (!mask->IsValid())
        return nullptr;
    // An old mask of another format, or the area beyond a smaller one, counts as 0.
    const bool oldFits = old != nullptr && old->IsValid() && old->fType == 0 && old->fChannels == 1;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = mask->GetRow(y / sub);
        const uint8_t* oldRow = oldFits && y / sub < old->fHeight ? old->GetRow(y / sub) : nullptr;
        for (int32_t x = 0; x < width; ++x) {
            if (!visit(x, y))
                continue;
            // The integer division maps the old cell to 0 up to suppression. With suppression 3, a
            // cell of 255 adds 3 and one of 60 adds nothing (180 / 255). A map value of -3
            // therefore cancels even a full cell.
            const int64_t o =
                oldRow != nullptr && x / sub < old->fWidth ? int64_t(oldRow[x / sub]) * suppression / 255 : 0;
            // Each visited pixel overwrites its cell, so the cell ends with the result of its last
            // visited pixel, at the bottom right.
            row[x / sub] = value(x, y) + o > 0 ? 255 : 0;
        }
    }
    return mask;
}

}  // namespace

// Pixels in the left and top margins are not visited, so cells wholly inside them become 0
// whatever the old mask held.
std::unique_ptr<CGenImage> CMoireInterface::AddMapToMask(const CGenImage* oldMask, const std::vector<int16_t>& map,
                                                         int32_t mapWidth, int32_t mapHeight, const CXRect& output,
                                                         int32_t sub) const
{
    const int64_t size = int64_t(map.size());
    return CombineMask(
        oldMask, fBayerWidth, fBayerHeight, sub, fSuppressionIndex,
        [&](int32_t x, int32_t y) { return x >= fBayerXOffset && y >= fBayerYOffset; },
        [&](int32_t x, int32_t y) -> int64_t {
            // Bayer positions become map positions by taking off the margin and adding the output
            // corner: x = 20 with an offset of 8 and output.left = 100 reads column 112. Positions
            // beyond the map repeat its edge value.
            const int64_t c = ClampIndex(int64_t(x) - fBayerXOffset + output.left, int64_t(mapWidth) - 1);
            const int64_t r = ClampIndex(int64_t(y) - fBayerYOffset + output.top, int64_t(mapHeight) - 1);
            const int64_t i = r * mapWidth + c;
            // The scaled value is truncated towards zero, so a map value of 3 at a scale of 0.25
            // counts as 0.
            return i >= 0 && i < size ? int64_t(std::trunc(map[size_t(i)] * fMapScale)) : 0;
        });
}

std::unique_ptr<CGenImage> CMoireInterface::AddMapToMask(const CGenImage* oldMask, const std::vector<float>& map,
                                                         int32_t sub) const
{
    const int64_t size = int64_t(map.size());
    return CombineMask(
        oldMask, fBayerWidth, fBayerHeight, sub, fSuppressionIndex, [](int32_t, int32_t) { return true; },
        [&](int32_t x, int32_t y) -> int64_t {
            const int64_t i = x + int64_t(y) * fBayerWidth;
            const float v = i < size ? map[size_t(i)] : 0.0f;
            // Clamping comes before the cast, which would be undefined for huge values. Fractions
            // are dropped, so 0.9 counts as 0 and cannot mark a cell by itself.
            return std::isfinite(v) ? int64_t(std::clamp(double(v), -1e9, 1e9)) : 0;
        });
}

// The caller sizes the map beforehand. Cancellation is tested after each step and makes the call
// return false, even when part or all of the map has been written by then.
bool CMoireInterface::CreateMaskOnly(std::vector<int16_t>* map, int32_t outSub, uint16_t* bayer,
                                     const CXRect& source, int32_t rowSamples, const CXRect& output, int32_t xOffset,
                                     int32_t yOffset, int32_t imageWidth, int32_t imageHeight, int32_t ownTop,
                                     int32_t ownBottom)
{
    if (map == nullptr || map->empty() || fGenerator == nullptr)
        return false;
    if (!SetGeometry(bayer, source, rowSamples, nullptr, output, 0, xOffset, yOffset))
        return false;
    if (Cancelled())
        return false;
    const std::clock_t start = std::clock();
    // Without a progress object the span is 0 and nothing is reported. For a span of 1000 the
    // steps here report 20, 300 and 320.
    const uint16_t span = fProgress != nullptr ? fProgress->GetProgressSpan() : 0;
    auto advance = [&](uint16_t n) {
        if (fProgress != nullptr)
            fProgress->AdvanceProgress(n);
        return !Cancelled();
    };
    NeutraliseBayer();
    if (!advance(uint16_t(span / 50)))
        return false;
    fChroma.reset();
    fGridMap.reset();
    fMosaic = std::make_unique<CMosaicImage>(fBayerWidth, fBayerHeight, 1, 1, CGenImage::kWrap, fBayer, -1, 0);
    fMask = fGenerator->CreateMoireMask(fMosaic.get(), CXRect(0, 0, fBayerWidth, fBayerHeight));
    // The generator reports up to a quarter of the span; the steps here come after it.
    if (!advance(uint16_t(span * 3 / 10)))
        return false;
    const bool written =
        fMask != nullptr && WriteMaskToMap(*map, outSub, output, imageWidth, imageHeight, ownTop, ownBottom);
    if (!advance(uint16_t(span * 3 / 10 + span / 50)))
        return false;
    if (KeyInt("TimeMoire") > 0)
        DebugLog("CMoireInterface::CreateMaskOnly %f secs", Seconds(start));
    return written;
}

// The map must hold exactly (imageWidth / outSub) * (imageHeight / outSub) values, both divisions
// rounding down. Zero results are not written, so entries from earlier calls survive and several
// crops can fill one map.
bool CMoireInterface::WriteMaskToMap(std::vector<int16_t>& map, int32_t outSub, const CXRect& output,
                                     int32_t imageWidth, int32_t imageHeight, int32_t ownTop, int32_t ownBottom)
{
    if (fMask == nullptr || !fMask->IsValid() || fMask->fType != 0 || outSub < 1 || imageWidth < 1 ||
        imageHeight < 1)
        return false;
    const int32_t k = fGenerator != nullptr ? std::max(fGenerator->fGridSize, 1) : std::max(fGridSize, 1);
    const int64_t w = imageWidth / outSub, h = imageHeight / outSub;
    if (int64_t(map.size()) != w * h) {
        DebugLog("Error! CMoireInterface::WriteMaskToMap() map of %zu values for %lld x %lld", map.size(),
                 (long long)w, (long long)h);
        return false;
    }
    // Rows from ownTop up to but excluding ownBottom are written; an empty or reversed range lifts
    // the restriction.
    const bool bounded = ownBottom > ownTop;
    const double factor = double(fSuppressionIndex) * fMapScale;
    for (int32_t y = fBayerYOffset; y < fBayerHeight; ++y) {
        if (Cancelled())
            return false;
        // With a margin of 8, output.top = 100 and outSub = 4, Bayer row 30 is image row 122 and
        // map row 30.
        const int64_t iy = int64_t(y) - fBayerYOffset + output.top;
        if (iy < 0 || (bounded && (iy < ownTop || iy >= ownBottom)))
            continue;
        const int64_t row = iy / outSub;
        // Map rows only grow with y, so the first one past the end finishes the work, whereas a
        // row above the image or outside the own range is merely skipped.
        if (row >= h)
            break;
        if (y / k >= fMask->fHeight)
            break;
        const uint8_t* cells = fMask->GetRow(y / k);
        for (int32_t x = fBayerXOffset; x < fBayerWidth; ++x) {
            const int64_t ix = int64_t(x) - fBayerXOffset + output.left;
            if (ix < 0)
                continue;
            const int64_t column = ix / outSub;
            if (column >= w || x / k >= fMask->fWidth)
                break;
            // A cell of 255 with suppression index 2 and a map scale of 0.01 gives 5.1, stored as
            // 5.
            const double v = std::trunc(cells[x / k] * factor);
            // The clamp keeps the conversion to int64 defined. Only the low 16 bits are then
            // stored, without saturation: 40000 becomes -25536.
            if (v != 0 && std::isfinite(v))
                map[size_t(row * w + column)] = int16_t(uint16_t(int64_t(std::clamp(v, -1e15, 1e15)) & 0xFFFF));
        }
    }
    return true;
}

// Must be called for a row before GetChromaRatios is asked about its pixels. The pointers are
// cleared first, so when a check here fails GetChromaRatios reports no moire instead of using the
// previous row.
bool CMoireInterface::PrepareRow(int32_t y)
{
    fChromaRow = nullptr;
    fMaskRow = fMaskNextRow = nullptr;
    if (fChroma == nullptr || fMask == nullptr || fGridMap == nullptr || y < 0 || fGridSize < 1)
        return false;
    const int32_t c = y / fGridSize;
    if (c >= fMask->fHeight || c >= fChroma->fHeight)
        return false;
    fChromaRow = reinterpret_cast<const float*>(fChroma->GetRow(c));
    fMaskRow = fMask->GetRow(c);
    // The last mask row has no successor; null makes GetChromaRatios leave out both lower corners.
    fMaskNextRow = c + 1 < fMask->fHeight ? fMask->GetRow(c + 1) : nullptr;
    return fGridMap->SelectRow(y);
}

// Returns the mask value of the pixel's cell, 0 meaning no moire. r and b are green divided by red
// and by blue, as Recolour uses them, and stay -1 when there is no estimate. They are interpolated
// from this cell and its right, lower and diagonal neighbours.
int32_t CMoireInterface::GetChromaRatios(int32_t x, double& r, double& b) const
{
    r = b = -1;
    if (fMaskRow == nullptr || x < 0)
        return 0;
    const int32_t p = x / fGridSize;
    if (p >= fMask->fWidth)
        return 0;
    const int32_t m = fMaskRow[p];
    if (m == 0)
        return 0;
    const bool right = p + 1 < fMask->fWidth;
    // The pixel's own cell always takes part, since its mask value is known to be non-zero; a
    // neighbour must exist and exceed the threshold.
    uint8_t corners[4] = {1, uint8_t(right && fMaskRow[p + 1] > fValidMaskThreshold),
                          uint8_t(fMaskNextRow != nullptr && fMaskNextRow[p] > fValidMaskThreshold),
                          uint8_t(right && fMaskNextRow != nullptr && fMaskNextRow[p + 1] > fValidMaskThreshold)};
    // Blue gets its own copy of the flags, so nothing the red interpolation may do to its array
    // carries over.
    uint8_t blueCorners[4] = {corners[0], corners[1], corners[2], corners[3]};
    int32_t used = 0, usedBlue = 0;
    r = fGridMap->Interpolate(x, 0, corners, &used);
    b = fGridMap->Interpolate(x, 1, blueCorners, &usedBlue);
    if (used == 0 || usedBlue == 0) {
        r = b = -1;
    } else {
        const bool cell = p < fChroma->fWidth;
        // An interpolated ratio outside 0.001 to 1000 is replaced by the cell's own chroma, stored
        // as red and blue pairs.
        if (r < 0.001 || r > 1000)
            r = cell ? fChromaRow[2 * p] : -1;
        if (b < 0.001 || b > 1000)
            b = cell ? fChromaRow[2 * p + 1] : -1;
    }
    // In a weak cell an estimated red ratio is returned with its sign flipped. Recolour needs both
    // ratios positive and so leaves such a pixel alone.
    if (m < 20)
        r = -r;
    return m;
}

// term steers each pixel: a negative result ends the row, 0 skips the pixel, a positive one
// recolours it. It may set keep, the share of the old pixel that remains, and w, the share of the
// new green at red and blue sites. The area covered is the overlap of the Bayer data inside its
// margins and the RGB image.
template <class Term>
void CMoireInterface::Recolour(int32_t strength, Term term)
{
    const int32_t y0 = fBayerYOffset, x0 = fBayerXOffset;
    const int32_t y1 = std::min(fBayerHeight - fBayerYOffset, fBayerYOffset + fRgbHeight);
    const int32_t x1 = std::min(fBayerWidth - fBayerXOffset, fBayerXOffset + fRgbWidth);
    if (fLogLevel >= 1 && fBayerYOffset + fRgbHeight < fBayerHeight - fBayerYOffset)
        DebugLog("CMoireInterface::FilterRGB() BayerHeight=%d BayerYofs=%d RgbHeight=%d", fBayerHeight, fBayerYOffset,
                 fRgbHeight);
    if (fLogLevel >= 1 && fBayerXOffset + fRgbWidth < fBayerWidth - fBayerXOffset)
        DebugLog("CMoireInterface::FilterRGB() BayerWidth=%d BayerXofs=%d RgbHeight=%d", fBayerWidth, fBayerXOffset,
                 fRgbWidth);
    // Strengths 1 to 5 give 0 to 1 in quarters, so 3 gives 0.5; 0 or less gives 1. A term that
    // uses a map overrides this.
    const double w0 = strength > 0 ? (strength - 1) / 4.0 : 1.0;
    const bool keepGreen = IsDebugKeySet("useMoireRGBFilter");
    for (int32_t y = y0; y < y1; ++y) {
        // Rows past the last mask row stay out of reach, so the pass ends instead of trying the
        // rest.
        if (!PrepareRow(y))
            break;
        uint16_t* out = fRgb + int64_t(y - y0) * fRgbRowSamples;
        for (int32_t x = x0; x < x1; ++x) {
            double keep = 0, w = w0;
            const int32_t t = term(x, y, keep, w);
            if (t < 0)
                break;  // the rest of the row lies outside the map
            if (t == 0)
                continue;
            // With the debug key set the share is 0, and green keeps its demosaiced value at red
            // and blue sites.
            const double g = keepGreen ? 0.0 : std::clamp(w, 0.0, 1.0);
            double r = 0, b = 0;
            if (GetChromaRatios(x, r, b) == 0 || !(r > 0) || !(b > 0))
                continue;  // no moire, or no estimate: the pixel stays as demosaiced
            uint16_t* px = out + int64_t(x - x0) * 3;
            const double R = px[0], G = px[1], B = px[2], k = 1 - keep;
            // The colour measured at the site is kept and the other two follow from it, so parity
            // is taken from Bayer coordinates, not RGB ones. At a red site with R = 1000, r = 2, b
            // = 4, full green share and keep 0, green becomes 2000 and blue 2000 / 4 = 500.
            switch ((x & 1) + 2 * (y & 1)) {
            case 0: {
                const double v = R * r;
                px[1] = ToSample(G * keep + ((1 - g) * G + g * v) * k);
                px[2] = ToSample(B * keep + (v / b) * k);
                break;
            }
            case 3: {
                const double v = B * b;
                px[0] = ToSample(R * keep + (v / r) * k);
                px[1] = ToSample(G * keep + ((1 - g) * G + g * v) * k);
                break;
            }
            // At a green site green is the measured colour; red and blue are it divided by their
            // ratios.
            default:
                px[0] = ToSample(R * keep + (G / r) * k);
                px[2] = ToSample(B * keep + (G / b) * k);
                break;
            }
        }
    }
}

namespace {

// keep and w of a map term t = clamp(v + strength, 0, 5).
void MapTerm(double t, double& keep, double& w)
{
    // A term of 0 keeps the old pixel. Below 1 it blends: 0.25 keeps 0.75 of the pixel with full
    // green weight. From 1 on nothing is kept and the green weight runs from 0 at 1 through 0.5 at
    // 3 to 1 at 5. Non-finite terms count as 0.
    t = std::isfinite(t) ? std::clamp(t, 0.0, 5.0) : 0.0;
    keep = t < 1 ? 1 - t : 0;
    w = t >= 1 ? (t - 1) / 4 : 1;
}

}  // namespace

// Changes the RGB image in place. Without mask and chroma from CreateMaskAndChroma, PrepareRow
// fails on the first row and the image stays as it was, yet the result is still true.
bool CMoireInterface::FilterRGB(double mapScale, int32_t strength, const std::vector<int16_t>& map, int32_t mapWidth,
                                int32_t mapHeight, int32_t columnOffset, int32_t rowOffset)
{
    if (fRgb == nullptr)
        return false;
    const bool dump = KeyInt("DumpMoire") > 2;
    if (dump)
        CGenImage::DumpRawBuffer(fRgbRowSamples / 3, fRgbHeight, fRgb, "InputMoireFilter", 3);
    const int64_t size = int64_t(map.size());
    Recolour(strength, [&](int32_t x, int32_t y, double& keep, double& w) {
        // A scale of 0 or less ignores the map, and strength alone sets the green weight.
        // Otherwise positions beyond the map read its edge, and an empty map reads as 0, leaving
        // the term equal to strength.
        if (mapScale > 0) {
            const int64_t c = ClampIndex(int64_t(x) + columnOffset, int64_t(mapWidth) - 1);
            const int64_t r = ClampIndex(int64_t(y) + rowOffset, int64_t(mapHeight) - 1);
            const int64_t i = r * mapWidth + c;
            const double v = i >= 0 && i < size ? map[size_t(i)] : 0;
            MapTerm(v * mapScale + strength, keep, w);
        }
        return 1;
    });
    if (dump)
        CGenImage::DumpRawBuffer(fRgbRowSamples / 3, fRgbHeight, fRgb, "OutputMoireFilter", 3);
    return true;
}

bool CMoireInterface::FilterRGB(int32_t strength, const std::vector<float>& map, const CXRect& mapRect,
                                int32_t columnShift, int32_t rowShift, int32_t divisor)
{
    if (fRgb == nullptr)
        return false;
    const bool dump = KeyInt("DumpMoire") > 2;
    if (dump)
        CGenImage::DumpRawBuffer(fRgbRowSamples / 3, fRgbHeight, fRgb, "InputMoireFilter", 3);
    const bool useMap = !IsDebugKeySet("MoireNouseParameterMap");
    // A divisor below 1 is raised to 1, which prevents a division by zero.
    const int64_t d = std::max(divisor, 1), size = int64_t(map.size());
    const int64_t mapWidth = int64_t(mapRect.right) - mapRect.left;
    Recolour(strength, [&](int32_t x, int32_t y, double& keep, double& w) {
        if (!useMap)
            return 1;
        // Pixels above or left of the map stay unchanged. The whole row can be dropped when dy is
        // negative, but a negative dx only skips the pixel, as later columns may reach the map.
        const int64_t dx = int64_t(x) - columnShift, dy = int64_t(y) - rowShift;
        if (dy < 0)
            return -1;
        if (dx < 0)
            return 0;
        // With shifts of 8, a divisor of 4 and a map width of 50, pixel (30, 17) has dx = 22 and
        // dy = 9 and reads 5 + 2 * 50 = 105. An index past the end reads 0, so plain strength
        // applies there.
        const int64_t i = dx / d + (dy / d) * mapWidth;
        const double v = i >= 0 && i < size ? map[size_t(i)] : 0;
        MapTerm(v + strength, keep, w);
        return 1;
    });
    if (dump)
        CGenImage::DumpRawBuffer(fRgbRowSamples / 3, fRgbHeight, fRgb, "OutputMoireFilter", 3);
    return true;
}

// Runs GrowMaskStep on a copy, raising the level by step after each pass; the caller's mask is
// untouched. Null comes back for a null mask, for no passes or when a pass yields nothing.
std::unique_ptr<CGenImage> CMoireInterface::AttenuateMask(const CGenImage* mask, int32_t passes, uint8_t ceiling,
                                                          int32_t step, uint8_t level)
{
    if (mask == nullptr || passes <= 0)
        return nullptr;
    std::unique_ptr<CGenImage> result = std::make_unique<CGenImage>(*mask, CGenImage::kCopy);
    int32_t current = level;
    for (int32_t i = 0; i < passes && result != nullptr; ++i) {
        // The clamp keeps a level raised past 255 from wrapping round to a low one in the cast.
        result = GrowMaskStep(*result, ceiling, uint8_t(std::clamp(current, 0, 255)));
        current += step;
    }
    return result;
}
