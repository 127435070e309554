// The strips of the split correction, the access to its strategies and models, and the
// image helpers of its detection.

#include "processing/seams/SplitCorrection.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/seams/SeamKeys.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int32_t kMaxModelOrder = MAXPOLYORDER;

// Statistics of one channel of a rectangle, with its fractile when asked.
template <typename T>
void ChannelStats(const CGenImage& image, int32_t channel, int32_t x0, int32_t width, int32_t y0, int32_t height,
                  T skip, bool withFractile, double fraction, sStatValues& out, double* fractile)
{
    // The widest int fits: "Channel " and eleven characters stay well under 32.
    char name[32];
    std::snprintf(name, sizeof name, "Channel %d", channel);
    auto collect = [&](CStatistics<T>& stat) {
        for (int32_t y = y0; y < y0 + height; ++y) {
            const T* row = reinterpret_cast<const T*>(image.GetRow(y));
            for (int32_t x = x0; x < x0 + width; ++x) {
                // Channels are interleaved, so the samples of one channel lie fChannels apart; the
                // 64-bit index keeps the product from overflowing on wide rows.
                const T v = row[int64_t(x) * image.fChannels + channel];
                if (v != skip)
                    stat.CollectStat(v);
            }
        }
        stat.ComputeStat(out, false);
    };
    if (withFractile) {
        // The range 0 to 65535 with 65536 bins gives each integer value a bin of its own. The
        // fractile pointer is written on this path only, so it may be null when no fractile is
        // asked for.
        CStatHist<T> stat(name, T(0), T(65535), 65536);
        collect(stat);
        *fractile = stat.ComputeFractile(false, fraction);
    } else {
        CStatistics<T> stat(name);
        collect(stat);
    }
}

}  // namespace

// Fills one entry per channel for the rectangle. A width or height of zero or less means "up to
// the edge": in an image 100 wide, x0 = 10 with width 0 covers 90 columns. When the call returns
// false, stats and fractiles are as the caller left them.
bool CSplitCorrection::ComputeRegionChannelStats(const CGenImage& image, std::vector<sStatValues>& stats,
                                                 int32_t x0, int32_t width, int32_t y0, int32_t height,
                                                 double fraction, std::vector<double>* fractiles, double skip)
{
    if (width <= 0)
        width = image.fWidth - std::max(x0, 0);
    if (height <= 0)
        height = image.fHeight - std::max(y0, 0);
    // A negative origin is refused here, not clamped; the max() above only keeps it from enlarging
    // the default size. The sums are 64-bit so that a huge origin plus size cannot wrap round and
    // pass.
    if (image.fBuffer.pV == nullptr || x0 < 0 || y0 < 0 || width > image.fWidth || height > image.fHeight ||
        int64_t(x0) + width > image.fWidth || int64_t(y0) + height > image.fHeight || width <= 0 || height <= 0)
        return false;
    // Type 1 is read as unsigned 16-bit samples and type 6 as doubles; other types are refused
    // before the outputs are resized.
    const bool isShort = image.fType == 1;
    if (!isShort && image.fType != 6)
        return false;
    stats.assign(size_t(image.fChannels), sStatValues());
    if (fractiles != nullptr)
        fractiles->assign(size_t(image.fChannels), -1);
    for (int32_t c = 0; c < image.fChannels; ++c) {
        double* fractile = fractiles != nullptr ? &(*fractiles)[size_t(c)] : nullptr;
        if (isShort)
            ChannelStats<unsigned short>(image, c, x0, width, y0, height, static_cast<unsigned short>(skip),
                                         fractiles != nullptr, fraction, stats[size_t(c)], fractile);
        else
            ChannelStats<double>(image, c, x0, width, y0, height, skip, fractiles != nullptr, fraction,
                                 stats[size_t(c)], fractile);
    }
    return true;
}

// Cuts the band of 4 * n columns around the vertical seam into a strip above row fYmiddle and one
// below it, and on request computes statistics for each channel of both. With fYmiddle at or past
// the image height there is no lower strip.
bool CSplitCorrection::ExtractVerticalRawStrips(std::vector<sStatValues>* stats)
{
    if (fYmiddle < 0)
        return false;
    const int32_t n = fNSamplesColorSide;
    const int32_t startX = VerticalStripLeft();
    if (fLogStitch > 8)
        DebugTrace("ExtractVerticalRawStrips: Width=%d Xmiddle=%d startX=%d band=%d FirstStitchColumn=%d",
                   fSplitImage != nullptr ? fSplitImage->fWidth : 0, fXmiddle, startX, 4 * n,
                   GetSensorSplitColumn(fCCDType));
    const char* caller = "CSplitCorrection::ExtractVerticalRawStrips()";
    const bool hasBottom = fYmiddle < fHeight;
    // Both windows are checked before either strip is replaced, so a refusal here leaves the
    // earlier strips in place. The check has to come first because the window constructor would
    // repeat edge samples instead of failing.
    if (!StripFits(caller, startX, 4 * n, 0, fYmiddle) ||
        (hasBottom && !StripFits(caller, startX, 4 * n, fYmiddle, fHeight - fYmiddle)))
        return false;
    fSplitStrip[0] = std::make_unique<CSplitImage>(startX, 4 * n, 0, fYmiddle, fXmiddle, fYmiddle, *fSplitImage);
    if (fSplitStrip[0]->fBuffer.pV == nullptr)
        return false;
    if (hasBottom) {
        fSplitStrip[1] = std::make_unique<CSplitImage>(startX, 4 * n, fYmiddle, fHeight - fYmiddle, fXmiddle,
                                                       fYmiddle, *fSplitImage);
        if (fSplitStrip[1]->fBuffer.pV == nullptr)
            return false;
    } else {
        // Drops a lower strip left from an earlier call, which would otherwise be taken for part
        // of this image.
        fSplitStrip[1].reset();
    }
    if (stats != nullptr) {
        // The upper strip's channels take entries 0 to 3 and the lower strip's start at 4. Entries
        // of an absent strip or plane keep their default values.
        stats->assign(2 * kChannelCount, sStatValues());
        for (int32_t i = 0; i < 2; ++i) {
            if (fSplitStrip[i] == nullptr)
                continue;
            for (auto& plane : fSplitStripChannel[i])
                plane.reset();
            if (!fSplitStrip[i]->SplitChannels(fSplitStripChannel[i]))
                return false;
            for (int32_t c = 0; c < kChannelCount; ++c) {
                std::vector<sStatValues> one;
                // The zero sizes select the whole plane and samples of 65535 are left out. The 0.5
                // has no effect because no fractiles are requested.
                if (fSplitStripChannel[i][c] != nullptr &&
                    ComputeRegionChannelStats(*fSplitStripChannel[i][c], one, 0, 0, 0, 0, 0.5, nullptr, 65535) &&
                    !one.empty())
                    (*stats)[size_t(4 * i + c)] = one[0];
            }
        }
    }
    return true;
}

// First column of a band of 4 * n columns centred on the seam, moved by the SplitOfsX key. With
// fXmiddle = 2000, n = 16 and no offset it is 1968, so the band covers columns 1968 to 2031.
int32_t CSplitCorrection::VerticalStripLeft() const
{
    return fXmiddle + seams::KeyInt("SplitOfsX", 0) - 2 * fNSamplesColorSide;
}

// Tests without allocating anything whether the band above the seam lies inside the image. In the
// example of VerticalStripLeft() the image must be at least 1968 + 64 = 2032 columns wide. The sum
// is 64-bit, so a large n cannot overflow it.
bool CSplitCorrection::CanDetect() const
{
    if (fSplitImage == nullptr || fSplitImage->fBuffer.pV == nullptr || fYmiddle <= 0 || fNSamplesColorSide <= 0)
        return false;
    const int64_t left = VerticalStripLeft();
    return left >= 0 && left + 4 * int64_t(fNSamplesColorSide) <= fSplitImage->fWidth &&
           fYmiddle <= fSplitImage->fHeight;
}

// Cuts 4 * n rows centred on row fYmiddle: with fYmiddle = 1000 and n = 16 these are rows 968 to
// 1031, and the seam lies at row 32 of the strip. SplitCropWidth columns are left off at the left
// side only.
bool CSplitCorrection::ExtractHorizontalRawStrips()
{
    const int32_t n = fNSamplesColorSide;
    const int32_t cropW = seams::KeyInt("SplitCropWidth", 0);
    if (fLogStitch > 8)
        DebugTrace("ExtractHorizontalRawStrips: Height=%d Ymiddle=%d startY=%d band=%d FirstStitchRow=%d",
                   fSplitImage != nullptr ? fSplitImage->fHeight : 0, fYmiddle, fYmiddle - 2 * n, 2 * n,
                   GetSensorSplitRow(fCCDType));
    // Released first, so that after a refused window no strip of an earlier call remains.
    fHoriStrip.reset();
    if (!StripFits("CSplitCorrection::ExtractHorizontalRawStrips()", cropW, fWidth - cropW, fYmiddle - 2 * n, 4 * n))
        return false;
    fHoriStrip =
        std::make_unique<CSplitImage>(cropW, fWidth - cropW, fYmiddle - 2 * n, 4 * n, fXmiddle, fYmiddle, *fSplitImage);
    return fHoriStrip->fBuffer.pV != nullptr;
}

int32_t CSplitCorrection::GetSplitStrategy(int32_t index) const
{
    if (index < 0 || index >= kSplitCount) {
        DebugLog("CSplitCorrection::GetSplitStrategy() warning: invalid split index=%d", index);
        return -1;
    }
    return fSplitStrategy[index];
}

// Returns pointers into this object's own arrays, not copies, so the view must not outlive the
// object and its contents change with the next SetSplitStrategy(). An invalid index or a strategy
// without a model gives the default view.
CSplitCorrection::sSplitModelView CSplitCorrection::GetSplitModel(int32_t index) const
{
    sSplitModelView view;
    if (index < 0 || index >= kSplitCount)
        return view;
    switch (fSplitStrategy[index]) {
    case eChannelOffset:
        view.offsets = fSplitChannelOffset[index];
        view.count = kChannelCount;
        break;
    case eGlobalNOrder:
        // Slot 4 holds the single model shared by all channels, while the per-channel strategies
        // use the slots from 0. Both kinds can therefore stay stored side by side in one array.
        view.models = &fSplitValueModel[index][4];
        view.count = 1;
        break;
    case eYCorrection:
        view.models = &fSplitYModel[index][4];
        view.count = 1;
        break;
    case eYChannel:
        view.models = fSplitYModel[index];
        view.count = kChannelCount;
        break;
    case eChanPoly:
        view.models = fSplitValueModel[index];
        view.count = kChannelCount;
        break;
    default:
        break;
    }
    return view;
}

// The strategy is stored before the offsets are looked at, so it changes even when the call
// returns false. A true result means that all the offsets were accepted.
bool CSplitCorrection::SetSplitStrategy(int32_t index, int32_t strategy, const double offsets[4])
{
    if (index < 0 || index >= kSplitCount)
        return false;
    fSplitStrategy[index] = strategy;
    if (strategy != eChannelOffset || offsets == nullptr)
        return false;
    bool result = true;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        // Written so that NaN is refused too.
        if (std::fabs(offsets[c]) < kMaxChannelOffset) {
            fSplitChannelOffset[index][c] = offsets[c];
        } else {
            // A refused offset leaves the channel's previous value in place, and the remaining
            // channels are still processed.
            DebugLog("CSplitCorrection::SetSplitStrategy() warning: pd[%d]=%d; abs val should be <512", c,
                     seams::IntegerPart(offsets[c]));
            result = false;
        }
    }
    return result;
}

// The caller's array must hold one model for eGlobalNOrder and eYCorrection, and kChannelCount
// models for eYChannel and eChanPoly. The slots written are the ones GetSplitModel() hands out for
// the same strategy.
bool CSplitCorrection::SetSplitStrategy(int32_t index, int32_t strategy, const sStitchModelFit* models)
{
    if (index < 0 || index >= kSplitCount)
        return false;
    fSplitStrategy[index] = strategy;
    if (models == nullptr)
        return false;
    sStitchModelFit* target = nullptr;
    int32_t count = 0;
    switch (strategy) {
    case eGlobalNOrder:
        target = &fSplitValueModel[index][4];
        count = 1;
        break;
    case eYCorrection:
        target = &fSplitYModel[index][4];
        count = 1;
        break;
    case eYChannel:
        target = fSplitYModel[index];
        count = kChannelCount;
        break;
    case eChanPoly:
        target = fSplitValueModel[index];
        count = kChannelCount;
        break;
    default:
        return false;
    }
    bool result = true;
    for (int32_t c = 0; c < count; ++c) {
        // The model is copied before it is tested, so one without a usable polynomial is stored
        // too and only the result reports it.
        target[c] = models[c];
        if (!target[c].HasPolynomial(kMaxModelOrder))
            result = false;
    }
    return result;
}

// Stretches the row axis of the models of split 2 by f = 2 * fVertResampling: dividing coefficient
// j by f to the power j makes the polynomial give at f * y what it gave at y. With fVertResampling
// = 2, coefficient 1 is divided by 4 and coefficient 2 by 16; the constant stays. Each call scales
// again, so it must run once per fit.
void CSplitCorrection::ScaleHoriYModels()
{
    const double f = 2.0 * fVertResampling;
    for (sStitchModelFit& model : fSplitYModel[2]) {
        if (model.order <= 0)
            continue;
        double scale = 1;
        for (int32_t j = 1; j <= model.order && size_t(j) < model.coef.size(); ++j) {
            scale *= f;
            model.coef[size_t(j)] /= scale;
        }
    }
}

// Overwrites the horizontal strip with a 2 x 2 pattern that has a known step at its middle row.
// The upper values minus the lower ones are 160 - 153 = 7, 240 - 249 = -9, 490 - 474 = 16 and 290
// - 313 = -23.
void CSplitCorrection::FillTestPattern()
{
    if (fHoriStrip == nullptr || fHoriStrip->fBuffer.pV == nullptr || fHoriStrip->fType != 1)
        return;
    const int32_t h = fHoriStrip->fHeight;
    const int32_t w = std::min(fWidth, fHoriStrip->fWidth);
    for (int32_t y = 0; y < h; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(fHoriStrip->GetRow(y));
        uint16_t even = 0, odd = 0;
        if (y < h / 2) {
            even = y % 2 == 0 ? 160 : 490;
            odd = y % 2 == 0 ? 240 : 290;
        } else {
            // Parity is counted from the middle row, so the lower half begins with its first
            // pattern row even when h / 2 is odd.
            const bool first = (y - h / 2) % 2 == 0;
            even = first ? 153 : 474;
            odd = first ? 249 : 313;
        }
        for (int32_t x = 0; x < w; ++x)
            row[x] = x % 2 == 0 ? even : odd;
    }
}

// Treats each image row as four samples, with all four zero meaning a rejected row, and fills runs
// shorter than minRun with 9. With minRun = 5, rejected rows 10 to 12 and an accepted row 13, the
// run is 3 and the result is 12, the number of samples written. A run that reaches the last row is
// not closed and stays rejected.
int32_t CSplitCorrection::FillShortRejectGaps(int32_t minRun, CGenImage& image)
{
    if (image.fBuffer.pV == nullptr || image.fType != 1 || int64_t(image.fWidth) * image.fChannels != 4)
        return 0;
    int32_t filled = 0;
    int32_t run = 0;
    for (int32_t i = 0; i < image.fHeight; ++i) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(image.GetRow(i));
        if (row[0] == 0 && row[1] == 0 && row[2] == 0 && row[3] == 0) {
            ++run;
            continue;
        }
        // A run that begins at the top stays open until a row past minRun ends it.
        if (i <= minRun)
            continue;
        if (run > 0 && run < minRun) {
            // A run that began near the top may have accepted rows after it: only the
            // all-rejected rows are filled, never an accepted value.
            for (int32_t k = i - run; k < i; ++k) {
                uint16_t* gap = reinterpret_cast<uint16_t*>(image.GetRow(k));
                if (gap[0] != 0 || gap[1] != 0 || gap[2] != 0 || gap[3] != 0)
                    continue;
                for (int32_t c = 0; c < 4; ++c)
                    gap[c] = 9;
                filled += 4;
            }
        }
        run = 0;
    }
    return filled;
}

// Returns a new image in which each sample is the mean of itself and its neighbours above and
// below, with the fraction cut off: 10, 11 and 14 give 35 / 3 = 11. The first and last rows lack a
// neighbour and keep the zeros of the new image. Unsuitable input gives null.
std::unique_ptr<CGenImage> CSplitCorrection::VerticalMean3(const CGenImage& image)
{
    if (image.fBuffer.pV == nullptr || image.fChannels != 1 || (image.fType != 1 && image.fType != 2))
        return nullptr;
    auto mean = std::make_unique<CGenImage>(image.fWidth, image.fHeight, 1, 1, CGenImage::kZeroed, nullptr);
    if (!mean->IsValid())
        return nullptr;
    for (int32_t y = 1; y + 1 < image.fHeight; ++y) {
        const int16_t* above = reinterpret_cast<const int16_t*>(image.GetRow(y - 1));
        const int16_t* at = reinterpret_cast<const int16_t*>(image.GetRow(y));
        const int16_t* below = reinterpret_cast<const int16_t*>(image.GetRow(y + 1));
        uint16_t* out = reinterpret_cast<uint16_t*>(mean->GetRow(y));
        for (int32_t x = 0; x < image.fWidth; ++x)
            out[x] = uint16_t((int32_t(above[x]) + at[x] + below[x]) / 3);
    }
    return mean;
}

// Writes one table row per position from 0 to count - 1, with the residuals of the points at that
// position side by side. The points are pairs whose first value is the position, and they must be
// sorted by it because p only moves forward. Points at 3, 3 and 5 put residuals 0 and 1 in row 3,
// nothing in row 4 and residual 2 in row 5.
bool CSplitCorrection::DumpResiduals(const double* points, int32_t last, int32_t count, int32_t columns,
                                     const double* residuals, const char* prefix) const
{
    if (points == nullptr || residuals == nullptr || count <= 0 || columns <= 0)
        return false;
    CGenImage table(1, count, columns, 6, CGenImage::kZeroed, nullptr);
    if (!table.IsValid())
        return false;
    bool copied = false;
    int32_t p = 0;
    for (int32_t y = 0; y < count; ++y) {
        double* row = reinterpret_cast<double*>(table.GetRow(y));
        // Points of an x below the rows (unsorted or negative) are passed over.
        while (p < last && points[2 * p] < y)
            ++p;
        if (p < last && points[2 * p] == y) {
            // 65535 marks a cell without a residual, so a row with fewer points than columns
            // remains recognisable.
            for (int32_t c = 0; c < columns; ++c)
                row[c] = 65535;
            int32_t k = 0;
            // Points beyond the last column are still stepped over, so that p stands at the next
            // position for the following row.
            for (; p < last && points[2 * p] == y; ++p, ++k) {
                if (k < columns)
                    row[k] = residuals[p];
            }
            copied = true;
        } else {
            for (int32_t c = 0; c < columns; ++c)
                row[c] = 65535;
            if (fLogStitch > 8)
                DebugTrace("no values at y=%d", y);
        }
    }
    char name[256];
    if (prefix != nullptr)
        std::snprintf(name, sizeof name, "Prefix%s, res%d", prefix, last);
    else
        std::snprintf(name, sizeof name, "Residual%d", last);
    table.DumpCsvColumns(name, 0, 1, 65534.99999999);
    return copied;
}
