// CMoireMaskGenerator::CreateMoireMask and CreateMoireChroma: the stages that turn a mosaic
// into its moire mask (gradient image, grid maps, raw mask, two labelling passes with object
// statistics and growth) and the chroma grid of the masked areas.
#include "processing/noise/MoireMaskGenerator.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/ConnectedComponents.h"
#include "core/image/GenImage.h"
#include "core/image/LabelImage.h"
#include "core/image/MorphologyParams.h"
#include "core/image/MosaicImage.h"
#include "processing/noise/MoireChromaBuilder.h"
#include "processing/noise/MoireGradientDetector.h"
#include "processing/noise/MoireInterface.h"
#include "processing/noise/ObjectStats.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Seconds of processor time since the mark, and the mark moved on.
double Lap(std::clock_t& mark)
{
    const std::clock_t now = std::clock();
    const double seconds = double(now - mark) / 1000000.0;
    mark = now;
    return seconds;
}

// The mosaic as a CMosaicImage: itself when it is one, else a phase-0 wrapper in holder.
const CMosaicImage* AsMosaic(const CGenImage* image, std::unique_ptr<CMosaicImage>& holder)
{
    if (image == nullptr)
        return nullptr;
    if (const auto* mosaic = dynamic_cast<const CMosaicImage*>(image))
        return mosaic;
    // The wrapper is built on the image's own buffer pointer and belongs to holder, so the
    // returned pointer is good only while the caller keeps holder alive.
    holder = std::make_unique<CMosaicImage>(*image, CGenImage::kWrap, image->fBuffer.pV, 0, 0, 0, 0);
    return holder.get();
}

std::string DumpName(const char* format, int32_t l)
{
    char name[64];
    std::snprintf(name, sizeof(name), format, int(l));
    return name;
}

// The first and second pass's selection limits (minimum size, strength, spread).
struct sPassLimits {
    int32_t minimum;
    double strength;
    double spread;
};

// Index 2 gives 32, 130 and 170; index 4 falls in the fixed middle range and gives 16, 95 and 110.
// The max with 1 keeps an index of 0 from dividing by zero and gives it a minimum of 64.
sPassLimits FirstPassLimits(int32_t l)
{
    const bool mid = l >= 3 && l <= 5;
    return {64 / std::max(l, 1), mid ? 95.0 : 150.0 - 10 * l, mid ? 110.0 : 200.0 - 15 * l};
}

// The minimum is about eight times that of the first pass, for objects that have already been
// grown: index 2 gives 256, 135 and 190, index 4 gives 128, 80 and 110.
sPassLimits SecondPassLimits(int32_t l)
{
    const bool mid = l >= 3 && l <= 5;
    return {512 / std::max(l, 1), mid ? 80.0 : 155.0 - 10 * l, mid ? 110.0 : 210.0 - 10 * l};
}

}  // namespace

// Every cell is written, so the old content of a reused target does not matter, and LabelRawMask
// relies on this to recycle images. The function owns target, so one that does not fit is freed
// when null is returned. Labels must be of type 1 because their rows are read as uint16_t.
std::unique_ptr<CGenImage> CMoireMaskGenerator::LabelsToMask(const CLabelImage& labels,
                                                             std::unique_ptr<CGenImage> target)
{
    if (!labels.IsValid() || labels.fType != 1 || labels.fChannels != 1)
        return nullptr;
    if (target == nullptr)
        target = std::make_unique<CGenImage>(labels.fWidth, labels.fHeight, 1, 0, CGenImage::kZeroed, nullptr);
    if (!target->IsValid() || target->fType != 0 || target->fChannels != 1 || target->fWidth != labels.fWidth ||
        target->fHeight != labels.fHeight)
        return nullptr;
    for (int32_t y = 0; y < labels.fHeight; ++y) {
        const uint16_t* in = labels.GetLabelRow(y);
        uint8_t* out = target->GetRow(y);
        for (int32_t x = 0; x < labels.fWidth; ++x)
            out[x] = in[x] != 0 ? 255 : 0;
    }
    return target;
}

std::unique_ptr<CGenImage> CMoireMaskGenerator::CreateMoireChroma(CGenImage* mask, CBayerGridMap* gridMap)
{
    std::unique_ptr<CMosaicImage> holder;
    const CMosaicImage* mosaic = AsMosaic(fBayerImage, holder);
    if (mosaic == nullptr) {
        DebugLog("CreateMoireChroma() fBayerImage NULL");
        return nullptr;
    }
    // The two limits around the mask threshold lie 8 to either side: at index 2 the threshold 45
    // gives 37 and 53. When the mosaic had to be wrapped, holder is declared before the builder
    // and so outlives it.
    CMoireChromaBuilder builder(mosaic, mask, fChromaRunRadius, fSuppressionIndex, fGridSize, fMaskThreshold,
                                fMaskThreshold - 8, fMaskThreshold + 8, fSmoothChroma, fMaskThreshold2, fUseSimd,
                                fProgress);
    return builder.Build(gridMap);
}

// A null return covers both a failure and a first pass that keeps nothing. Trouble in the second
// labelling, statistics or selection falls back to the grown first-pass objects instead. The count
// in objects comes from the last selection that kept something, and can be above 0 even when null
// is returned.
std::unique_ptr<CGenImage> CMoireMaskGenerator::LabelRawMask(const CGenImage& rawMask, int32_t& objects)
{
    const int32_t l = fSuppressionIndex;
    std::unique_ptr<CMosaicImage> holder;
    const CMosaicImage* mosaic = AsMosaic(fBayerImage, holder);
    const std::string table = CGenImage::GetDumpFolder() + DumpName("cctab%dS.txt", l);
    std::clock_t mark = std::clock();

    // First pass: the connected objects above the label threshold.
    auto labels = std::make_unique<CLabelImage>(rawMask, fLabelThreshold);
    CConnectedComponents components(8, CConnectedComponents::kMaxObjects + 1);
    if (components.Labelize_binary(*labels) != 0) {
        if (fLogLevel > 0)
            DebugLog("connectedComponents.Labelize_binary() failed");
        return nullptr;
    }
    if (fDumpLevel >= 2)
        labels->DumpRaw(DumpName("Label%dS", l).c_str());
    if (labels->fNobjreal <= 0) {
        if (fLogLevel >= 9)
            DebugLog("Labelize_binary()  no connectedComponents found");
        return nullptr;
    }
    if (fLogLevel >= 9)
        if (const int32_t rc = labels->OutputCcfeatures(table.c_str(), "First Pass", 0, nullptr); rc != 0)
            DebugLog("OutputCcfeatures() returned %d", rc);

    const int64_t cells = labels->GetPixelCount();
    // The upper size limit is all but a thousandth of the cells, so 1,000,000 cells give 999,000;
    // below 1000 cells the division yields 0 and nothing is taken off. The min is taken in 64 bits
    // before the cast, so a huge count cannot wrap.
    const int32_t maximum = int32_t(std::min<int64_t>(cells - cells / 1000, INT32_MAX));
    bool failed = false;
    std::vector<int32_t> found;
    // The background's record is read only by the tables of the log.
    const bool skipBackground = fLogLevel < 9;
    auto stats = std::make_unique<CBayerStats>(labels.get(), mosaic, fGridSize, nullptr);
    stats->fSkipBackground = skipBackground;
    // An error here only sets failed, so the summary, timing and log steps below still run before
    // the method returns null. The gradient statistics are attempted only after the Bayer
    // statistics succeed.
    if (const int32_t err = stats->ComptueBayerObjStats(); err != 0) {
        failed = true;
        if (fLogLevel > 0)
            DebugLog("ComptueBayerObjStats failed err=%d", err);
    } else if (const int32_t err2 = Get_obj_gradient_stats(&rawMask, labels.get()); err2 != 0) {
        failed = true;
        if (fLogLevel > 0)
            DebugLog("Get_obj_gradient_stats failed err=%d", err2);
    } else {
        const sPassLimits limits = FirstPassLimits(l);
        found = Find_Objects_By_LuminanceColorVariation(*stats, limits.minimum, maximum, l, limits.strength,
                                                        limits.spread, &objects);
        objects = int32_t(found.size());
        if (!found.empty()) {
            if (components.Select_objs(*labels, found.data(), objects, 2) != 0) {
                failed = true;
                if (fLogLevel > 0)
                    DebugLog("Select_objs() 2 failed; objsOfInterest=%d", objects);
            }
        } else if (fLogLevel >= 9) {
            DebugLog("Find_Objects_By_LuminanceColorVariation() objsOfInterest=%d", objects);
        }
    }
    // This decides only whether the second pass runs; without a summary the grown first-pass mask
    // is returned as it stands.
    const bool summary = stats->ComputeSummaryStats() == 0 && !stats->fSummary.empty();
    if (fTimeLevel != 0)
        DebugLog("labeling %fs", Lap(mark));
    if (fLogLevel >= 9)
        if (const int32_t rc = output_bayer_obj_featurestable(*stats, table.c_str(), 0, nullptr); rc != 0)
            DebugLog("output_bayer_obj_featurestable() returned %d", rc);
    // Nothing kept in the first pass means no moire: the unselected objects are texture, and
    // growing and masking them all would filter the whole textured area.
    if (failed || found.empty())
        return nullptr;

    // Growth of the kept objects by the chroma sign test.
    std::unique_ptr<CGenImage> result;
    {
        const sMorphologyParams params;
        // The image that SetDirty returns serves as a buffer: LabelsToMask overwrites each of its
        // cells with 0 or 255 from the labels as they stand after the growth. If SetDirty gives
        // null, result stays empty but the second pass is still tried.
        std::unique_ptr<CGenImage> grown =
            labels->SetDirty(params, rawMask, fLabelThreshold, *stats, 3 * l + 4, fGridSize);
        if (grown != nullptr)
            result = LabelsToMask(*labels, std::move(grown));
        // This softened mask reaches the caller only through the two early returns below; at the
        // end of the second pass the labels are written over it or go into a fresh image.
        if (result != nullptr && fAttenuateNearEdges)
            result = CMoireInterface::AttenuateMask(result.get(), l, 255, 2, uint8_t(fMaskThreshold - l));
    }
    if (fTimeLevel != 0)
        DebugLog("Morpho %fs", Lap(mark));
    if (!summary) {
        if (fLogLevel > 0)
            DebugLog("no moire found in 1st labelling pass");
        return result;
    }

    // Second pass over the grown objects.
    auto second = std::make_unique<CLabelImage>(*labels, 0);
    components.ResetCleq();
    if (components.Labelize_binary(*second) != 0) {
        if (fLogLevel > 0)
            DebugLog("connectedComponents.Labelize_binary() failed");
        return result;
    }
    if (fDumpLevel >= 2)
        second->DumpRaw(DumpName("Label%dS2P", l).c_str());
    if (fLogLevel >= 9)
        if (const int32_t rc = second->OutputCcfeatures(table.c_str(), "Second Pass", 0, nullptr); rc != 0)
            DebugLog("OutputCcfeatures() 2 returned %d", rc);
    // The statistics were built on the raw pointer of labels, so they go first. Releasing both
    // here also means that the two passes' statistics are not held at the same time.
    stats.reset();
    labels.reset();
    if (fTimeLevel != 0)
        DebugLog("label 2nd pass %fs", Lap(mark));
    stats = std::make_unique<CBayerStats>(second.get(), mosaic, fGridSize, nullptr);
    stats->fSkipBackground = skipBackground;
    // When either kind of statistics fails, no selection takes place and control goes on to the
    // end, where all objects of second become the mask and objects keeps the first-pass count.
    if (const int32_t err = stats->ComptueBayerObjStats(); err != 0) {
        if (fLogLevel > 0)
            DebugLog("ComputeBayerObjStats() returned err=%d", err);
    } else if (const int32_t err2 = Get_obj_gradient_stats(&rawMask, second.get()); err2 != 0) {
        if (fLogLevel > 0)
            DebugLog("Get_obj_gradient_stats() returned err=%d", err2);
    } else {
        const sPassLimits limits = SecondPassLimits(l);
        int32_t count = 0;
        const std::vector<int32_t> kept = Find_Objects_By_LuminanceColorVariation(
            *stats, limits.minimum, maximum, l, limits.strength, limits.spread, &count);
        if (!kept.empty()) {
            objects = int32_t(kept.size());
            components.Select_objs(*second, kept.data(), objects, -1);
            if (fLogLevel >= 9)
                if (const int32_t rc = output_bayer_obj_featurestable(*stats, table.c_str(), objects, kept.data());
                    rc != 0)
                    DebugLog("output_bayer_obj_featurestable() 2 returned %d", rc);
        } else if (fLogLevel >= 9) {
            // The second labelling's objects all stay: they are the grown first-pass objects.
            DebugLog("no moire found in 2nd labelling pass");
        }
    }
    if (fDumpLevel >= 2)
        second->DumpRaw(DumpName("LabFinal%dS", l).c_str());
    // The null target makes LabelsToMask allocate, so the mask softened here comes from the second
    // labels alone and result is dropped. With l at least 2, the clamped expression is 1 for each
    // index that gets here.
    if (fAttenuateNearEdges && l >= 2) {
        std::unique_ptr<CGenImage> mask = LabelsToMask(*second, nullptr);
        return mask != nullptr ? CMoireInterface::AttenuateMask(mask.get(), std::min(std::max(l, 1), 2) - 1, 255, 4,
                                                                19)
                               : nullptr;
    }
    return LabelsToMask(*second, std::move(result));
}

// The mosaic and rectangle passed in stay in the object after the call, and CreateMoireChroma
// reads the mosaic from there, so the image must outlive both calls. With a null mosaic, rect is
// ignored and the earlier pair is used.
std::unique_ptr<CGenImage> CMoireMaskGenerator::CreateMoireMask(const CGenImage* mosaic, const CXRect& rect)
{
    if (mosaic != nullptr) {
        fBayerImage = mosaic;
        fCropRect = rect;
    }
    // Only sizes below 1 are stopped here, such as the 0 that a non-finite debug value yields; the
    // map builders turn down odd ones themselves.
    if (fGridSize < 1) {
        DebugLog("CMoireMaskGenerator::CreateMoireMask() EdgeMaskGridSize=%d", fGridSize);
        return nullptr;
    }
    const int32_t l = fSuppressionIndex;
    const uint16_t span = fProgress != nullptr ? fProgress->GetProgressSpan() : 0;
    // Each call moves the progress by a share of the span read at the start, in whole units: with
    // a span of 1000, advance(20) adds 50.
    auto advance = [&](int32_t parts) {
        if (fProgress != nullptr)
            fProgress->AdvanceProgress(uint16_t(span / parts));
    };
    auto cancelled = [&] { return fProgress != nullptr && fProgress->IsCancelled(); };
    if (cancelled())
        return nullptr;
    const std::clock_t start = std::clock();
    std::clock_t mark = start;

    // Dividing by 9 undoes the factor the constructor put in: a blackSD of 30 gives the limits 270
    // and 30, and one below 20 gives 180 and 20.
    CMoireGradientDetector detector(fBayerImage, fCropRect, fUseLabelling, fGradientThreshold,
                                    fGradientThreshold / 9, fMaskScale, l, fProgress);
    std::unique_ptr<CGenImage> gradient = detector.Run();
    if (gradient == nullptr) {
        DebugLog("CMoireMaskGenerator::CreateMoireMask() gradImage NULL");
        return nullptr;
    }
    if (fTimeLevel != 0)
        DebugLog("GradientDetect %fs", Lap(mark));

    std::unique_ptr<CGenImage> luminance;
    if (!fUseLabelling) {
        luminance = MakeLumImage();
        if (fTimeLevel != 0)
            DebugLog("LumImage %fs", Lap(mark));
    }
    std::unique_ptr<CGenImage> working;
    if (fUseColorMaps) {
        std::unique_ptr<CGenImage> lab = MakeLabMap(fGridSize);
        advance(20);
        if (lab == nullptr || cancelled())
            return nullptr;
        std::unique_ptr<CGenImage> texture;
        std::unique_ptr<CGenImage> edges = MakeColorEdgeMap(*lab, fUseLabelling ? nullptr : &texture);
        lab.reset();
        advance(20);
        if (fTimeLevel != 0)
            DebugLog("colorEdge %fs", Lap(mark));
        if (edges == nullptr || cancelled())
            return nullptr;
        if (texture != nullptr) {
            // This changes gradient itself before the working copy is made, so the added texture
            // counts in the raw mask and again when FinishMaskNoLab looks at the gradient.
            AddColorTexture(*gradient, *texture);
            texture.reset();
            if (cancelled())
                return nullptr;
        }
        // The labelling path no longer needs the gradient image: it is edited in place.
        working = fUseLabelling ? SuppressEdgeGradients(std::move(gradient), *edges)
                                : SuppressEdgeGradients(*gradient, *edges);
    } else {
        // Without labelling, FinishMaskNoLab reads gradient again, so it has to survive and
        // working becomes a copy; with labelling the image is moved and no second full-size float
        // image is needed.
        working = fUseLabelling ? std::move(gradient) : std::make_unique<CGenImage>(*gradient, CGenImage::kCopy);
    }
    if (fUseLabelling)
        gradient.reset();
    if (fTimeLevel != 0)
        DebugLog("EdgeFilter %fs", Lap(mark));
    if (working == nullptr || !working->IsValid())
        return nullptr;

    std::unique_ptr<CGenImage> rawMask = fUseLabelling ? MakeRawMask(*working) : MakeRawMaskNoLab(*working);
    working.reset();
    advance(20);
    if (rawMask == nullptr) {
        DebugLog("CMoireMaskGenerator::CreateMoireMask() rawMask generation failed!");
        return nullptr;
    }
    if (fTimeLevel != 0)
        DebugLog("SumMask %fs", Lap(mark));

    std::unique_ptr<CGenImage> mask;
    int32_t objects = 0;
    if (!fUseLabelling) {
        if (luminance != nullptr) {
            UnmaskBlack(*luminance, *rawMask);
            if (fTimeLevel != 0)
                DebugLog("UnmaskBlack %fs", Lap(mark));
            luminance.reset();
        }
        mask = FinishMaskNoLab(*rawMask, *gradient);
        if (fTimeLevel != 0)
            DebugLog("Morpho %fs", Lap(mark));
    } else {
        mask = LabelRawMask(*rawMask, objects);
        advance(20);
        // A null mask still runs on to the dump and timing steps and is returned as it is. A count
        // above 0 in this message means that objects were found but a step after that gave no
        // mask.
        if (mask == nullptr && fLogLevel > 0)
            DebugLog("CMoireMaskGenerator::CreateMoireMask() found %d objects of interest", objects);
    }
    if (fDumpLevel > 0) {
        if (mask != nullptr)
            mask->DumpRaw(DumpName("Moiremap%dS", l).c_str());
        else
            DebugLog("CreateMoireMask() creation of moireMask failed!");
    }
    if (fTimeLevel != 0)
        DebugLog("CreateMoireMask Total %fs", double(std::clock() - start) / 1000000.0);
    return mask;
}
