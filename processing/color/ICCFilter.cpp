/*
 * Runs 16-bit RGB pixels through a colour-managed transform, with a bit shift before and after it.
 * FilterResult reduces the rectangle to a size within the image and has Convert work in place, row
 * by row or in cache-sized bands. Without a usable transform the pixels still get both shifts.
 * RegisterColorStages makes the filter available by name and builds it from the stage arguments.
 */
#include "processing/color/ICCFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/TimeLine.h"
#include "core/image/BufferedImage.h"
#include "processing/color/SceneCalibrationFilter.h"
#include "processing/core/StageTable.h"

#include <algorithm>
#include <cstring>

namespace {

// Pixels of one band of a chunk conversion: 24 KB of 16-bit RGB, which stay in the first-level
// cache from the copy through the shifts and the transform.
constexpr size_t kBandPixels = 4096;

}  // namespace

CICCFilter::CICCFilter(const CColorWorld& world, CColorManager* manager, int32_t preShift, int32_t postShift,
                       CTaskQueues* progress)
    : CImageFilter("icc", 1.0, progress), fWorld(world), fManager(manager), fPreShift(preShift), fPostShift(postShift)
{
}

void CICCFilter::ShiftSamples(uint16_t* samples, int32_t shift, size_t count)
{
    // Source and destination are the same buffer, so the samples are shifted in place.
    CImageFilter::ShiftSamples(samples, samples, shift, count);
}

void CICCFilter::Convert(const CXRect& rect, const CBufferedImage& source, CBufferedImage& destination)
{
    std::unique_ptr<CTimeLine> timeline;
    if (IsDebugKeySet("TimeIcc"))
        timeline = std::make_unique<CTimeLine>();
    // Debug switch that leaves out the transform but keeps both shifts, and also silences the
    // missing-transform message.
    const bool skip = IsDebugKeySet("CCNC");
    CColorTransform* transform = fManager && fWorld.IsValid() ? fManager->GetTransform(&fWorld) : nullptr;
    const bool oneChunk = IsDebugKeySet("iCCinOneChunk");
    const bool old = IsDebugKeySet("iCCOld");
    // The exchange comes last in the condition, so the flag is set only when a transform is really
    // missing; later calls on this filter then stay quiet.
    if (!skip && transform == nullptr && !fReportedNoTransform.exchange(true))
        DebugLog("CICCFilter::FilterResult - %s; rows pass with their shifts only",
                 fWorld.IsValid() ? "no transform for the colour world" : "the colour world is invalid");

    const uint32_t n = source.fSamplesPerPixel;
    const int64_t width = std::max<int64_t>(0, int64_t(rect.right) - rect.left);
    const int64_t height = std::max<int64_t>(0, int64_t(rect.bottom) - rect.top);
    // One run of pixels: copied, shifted, transformed and shifted back while it is in cache.
    auto convertRun = [&](const uint16_t* from, uint16_t* to, size_t pixels) {
        const size_t samples = pixels * n;
        // An in-place call skips the copy; memmove also copes with source and destination runs
        // that overlap.
        if (from != to)
            std::memmove(to, from, samples * sizeof(uint16_t));
        ShiftSamples(to, fPreShift, samples);
        if (!skip && transform != nullptr) {
            // The old path passes the colour world with each run, the other one reuses the
            // transform fetched once above.
            if (old)
                fManager->TransformRGB16(&fWorld, to, uint32_t(pixels));
            else
                fManager->ApplyTransformRGB16(transform, to, uint32_t(pixels));
        }
        ShiftSamples(to, fPostShift, samples);
    };
    // The transform calls take RGB triples, so both images must have exactly three samples per
    // pixel; anything else leaves the destination untouched.
    if (width == 0 || height == 0 || n != 3 || destination.fSamplesPerPixel != n) {
        // Nothing to convert.
    } else if (oneChunk && source.fSamplesPerRow == n * width && destination.fSamplesPerRow == n * width) {
        // Packed rows: the image is one run of pixels, taken in bands that stay in cache.
        const uint16_t* from = source.GetPixelPtr(0, 0);
        uint16_t* to = destination.GetPixelPtr(0, 0);
        const size_t total = size_t(width) * size_t(height);
        // Offsets count samples, three per pixel, so a band advances 12288 samples. The last band
        // takes the remainder: 10000 pixels run as 4096, 4096 and 1808.
        for (size_t done = 0; from != nullptr && to != nullptr && done < total; done += kBandPixels)
            convertRun(from + done * n, to + done * n, std::min(kBandPixels, total - done));
    } else {
        for (int64_t y = 0; y < height; ++y) {
            const uint16_t* from = source.GetPixelPtr(0, int32_t(y));
            uint16_t* to = destination.GetPixelPtr(0, int32_t(y));
            // A row without memory ends the conversion; the rows before it are already done.
            if (from == nullptr || to == nullptr)
                break;
            convertRun(from, to, size_t(width));
        }
    }
    if (timeline) {
        timeline->Stop();
        DebugLog("CICCFilter::FilterResult. %s", timeline->Report().c_str());
    }
}

bool CICCFilter::FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext*)
{
    // Only the size of the rectangle counts, as the result starts at (0, 0). A negative extent
    // becomes 0 before the unsigned comparison, where it would otherwise turn into a huge number;
    // a width of 200 on an image 150 wide becomes 150.
    CXRect rows{0, 0, int32_t(std::min<uint32_t>(image.fWidth, uint32_t(std::max(0, rect.right - rect.left)))),
                int32_t(std::min<uint32_t>(image.fHeight, uint32_t(std::max(0, rect.bottom - rect.top))))};
    Convert(rows, image, image);
    // Reports success even when nothing was converted or only the shifts were applied.
    return true;
}

void RegisterColorStages()
{
    RegisterSceneCalibrationStage();
    RegisterStageConstructor("CICCFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        // An argument that is absent or not a string yields an empty path instead of an exception.
        auto text = [&](const char* label) {
            const sStageArg* arg = args.Find(label);
            const std::string* value = arg ? std::get_if<std::string>(&arg->value) : nullptr;
            return value ? *value : std::string();
        };
        const sStageArg* managerArg = args.Find("colorManager");
        const void* const* pointer = managerArg ? std::get_if<const void*>(&managerArg->value) : nullptr;
        // The pointer travels untyped, so the cast is right only if the caller stored a
        // CColorManager pointer under this label. With none, the filter applies its shifts only.
        auto* manager = pointer ? static_cast<CColorManager*>(const_cast<void*>(*pointer)) : nullptr;
        CFileSpec input;
        input.SetFullPath(text("InputProfile"));
        CFileSpec output;
        output.SetFullPath(text("RGBProfile"));
        // The order fixes the direction: from the input profile to the RGB profile.
        CColorWorld world(input, kProfileKindInput, output, kProfileKindRGB);
        // The RGB chain shifts before the transform only; the preview correction shifts back.
        const int32_t preShift = int32_t(args.GetNumber("preShift", 2));
        const int32_t postShift = int32_t(args.GetNumber("postShift", 0));
        return std::make_shared<CICCFilter>(world, manager, preShift, postShift, args.fProgress);
    });
}
