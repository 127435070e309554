// Running a chain: ProcessCrop renders a rectangle of a raw file through a fresh chain.

#include "processing/core/CameraImage.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/SystemUtilities.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawDescription.h"
#include "processing/core/ImageFilter.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/ProcessParams.h"
#include "processing/core/RawImageProviderFilter.h"

#include <chrono>

namespace {

uint32_t NowMs()
{
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string RectText(const CXRect& r)
{
    char text[160];
    std::snprintf(text, sizeof(text), "Left: %i Top: %i Right: %i Bottom: %i", r.left, r.top, r.right, r.bottom);
    return text;
}

// Logs each stage and dumps its result beside the other debug dumps.
void PreviewGenerationDump(const std::string& stage, const CBufferedImage* result, const CXRect& source,
                           const CXRect& destination)
{
    std::string name = stage;
    if (IsDebugKeySet("debpreviewgeninfo"))
        name += "X" + std::to_string(destination.left) + "Y" + std::to_string(destination.top) + "W" +
                std::to_string(destination.GetWidth()) + "H" + std::to_string(destination.GetHeight());
    DebugLog("Full Filter: %s \nSource: %s\nDest: %s\nDimensions: %d, %d\n", name.c_str(), RectText(source).c_str(),
             RectText(destination).c_str(), destination.GetWidth(), destination.GetHeight());
    if (result == nullptr)
        return;
    char suffix[80];
    std::snprintf(suffix, sizeof(suffix), "L%iT%iR%iB%i", destination.left, destination.top, destination.right,
                  destination.bottom);
    result->DumpRaw(name + suffix + ".raw");
}

}  // namespace

ResultCode CCameraImage::ProcessCrop(const CXRect& rect, CCaptureFlowServices* captureFlow, CBufferedImage* output,
                                     const std::shared_ptr<CRawImageFile>& file,
                                     const std::shared_ptr<sRawDescription>& description, sProcessParams& params,
                                     CImageCorrection* correction, CTaskQueues* progress, bool linearOnly,
                                     CColorManager* colorManager, std::shared_ptr<CImageFilter> source)
{
    if (description == nullptr) {
        DebugLog("Error! CCameraImage::ProcessCrop() no raw description");
        return kVarERROR;
    }
    const sRawDescription& d = *description;
    CImageProcessor processor;
    if (source == nullptr)
        source = std::make_shared<CRawImageProviderFilter>(file, description, this, captureFlow, params.fFrameIndex,
                                                           progress);
    processor.AddFilter(std::move(source));
    if (IsDebugKeySet("NoColorNeut")) {
        params.fGains.x = params.fGains.y;
        params.fGains.z = params.fGains.y;
    }
    CVector3 gains = params.fGains;
    int32_t clipLevel = 0xFFFF;
    const CXPoint offset = GetOrientationOffset(d.orientation);
    CXPoint previewSize;
    if (file != nullptr)
        file->GetPreviewSizeInto(previewSize, 0, description.get());

    if (d.shotCount < 2)
        AddRawFilters(processor, description, params, correction, gains, clipLevel, previewSize, progress);
    else
        AddMultishotRawFilters(processor, description, file, params, correction, gains, clipLevel, progress);
    AddRGBFilters(processor, description, params, correction, clipLevel, progress, linearOnly, false, previewSize,
                  colorManager, file);

    std::shared_ptr<const CAdjustmentLayerList> layers;
    if (correction != nullptr && correction->ApplyAdjustmentLayers)
        layers = correction->AdjustmentLayers;
    CFilterContext context(d.GetWidth(), d.GetHeight(), d.GetWidth(), d.GetHeight(), offset, layers, 0xFFFF);
    if (IsDebugKeySet("exporttiming")) {
        const uint32_t start = NowMs();
        context.fCallback = [start](const std::string& stage, const CBufferedImage*, const CXRect&, const CXRect&) {
            DebugLog("Filter %s time: %d", stage.c_str(), int32_t(NowMs() - start));
        };
    } else if (IsDebugKeySet("debpreviewgen")) {
        context.fCallback = PreviewGenerationDump;
    }
    std::shared_ptr<CBufferedImage> result = processor.Process(rect, output, &context);
    return result != nullptr ? kVarOK : kVarERROR;
}
