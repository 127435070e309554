/*
 * Takes a small RGB preview through a filter chain built for a single call and returns the
 * processed image. CorrectPreview first obtains a raw description, then lets the registered filler
 * set up the parameters, and each of these steps ends the call with null when it fails. After that
 * it stacks the stages in processing order: the provider, the RGB or calibration stages and, where
 * it applies, the profile conversion. The filler is the only state shared between calls and has to
 * be registered beforehand.
 */
#include "processing/core/CameraPreviewCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"
#include "processing/core/ColorManager.h"
#include "processing/core/ImageFilter.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/RawImageProviderFilter.h"
#include "processing/core/StageTable.h"

#include <mutex>

namespace {

// Guards gFill, which may be replaced on one thread while another is starting a correction.
std::mutex gFillMutex;
FillProcessParamsFunction gFill;

// Logs a stage of the preview chain and dumps its result.
void ReportPreviewStage(const std::string& stage, const CBufferedImage* image, const CXRect& source,
                        const CXRect& rect)
{
    DebugLog("Filter: %s \nSource: %s\nDest: %s:\nDimensions: %d, %d\n", stage.c_str(), source.ToString().c_str(),
             rect.ToString().c_str(), rect.GetWidth(), rect.GetHeight());
    if (image != nullptr)
        image->DumpRaw(StageDumpName(stage, rect, IsDebugKeySet("debpreviewgeninfo")));
}

}  // namespace

void SetFillProcessParams(FillProcessParamsFunction fill)
{
    std::lock_guard<std::mutex> lock(gFillMutex);
    gFill = std::move(fill);
}

FillProcessParamsFunction GetFillProcessParams()
{
    std::lock_guard<std::mutex> lock(gFillMutex);
    // Returns a copy made under the lock, so the filler itself runs unlocked and a later
    // SetFillProcessParams cannot pull it away in the middle of a call.
    return gFill;
}

std::shared_ptr<CBufferedImage> CameraPreviewCorrection::CorrectPreview(
    const std::shared_ptr<CBufferedImage>& preview, const std::shared_ptr<CRawImageFile>& file,
    std::shared_ptr<sRawDescription> description, CImageCorrection* correction, CImageDescription* imageDescription,
    CColorManager* colorManager, eProcessCategory category)
{
    if (preview == nullptr || preview->fData == nullptr || correction == nullptr) {
        DebugLog("Error! CameraPreviewCorrection::CorrectPreview() no preview or correction");
        return nullptr;
    }
    sProcessParams params;
    // The file is asked for an existing description first; one is created only when there is none,
    // and then fetched again because CreateRawDescription only reports success.
    if (description == nullptr && file != nullptr) {
        description = file->GetRawDescription();
        if (description == nullptr && file->CreateRawDescription())
            description = file->GetRawDescription();
    }
    if (description == nullptr) {
        DebugLog("Error! CameraPreviewCorrection::CorrectPreview() no raw description");
        return nullptr;
    }
    const FillProcessParamsFunction fill = GetFillProcessParams();
    if (!fill) {
        DebugLog("Error! CameraPreviewCorrection::CorrectPreview() no parameter filler of the capture flow");
        return nullptr;
    }
    if (!fill(params, description, file, correction, imageDescription, nullptr, "Current")) {
        DebugLog("Error! CameraPreviewCorrection::CorrectPreview() the parameters cannot be filled");
        return nullptr;
    }
    // Set after the filler has run, so that whatever it wrote to these two fields is overridden
    // before the stages are chosen.
    params.fProcessCategory = category;
    params.fPreviewCorrection = true;

    const int32_t width = int32_t(preview->fWidth);
    const int32_t height = int32_t(preview->fHeight);
    CImageProcessor processor;
    // The provider goes in first because the stages added after it work on its pixels; the origin
    // (0, 0) matches the rectangle requested from Process below.
    processor.AddFilter(std::make_shared<CRGBImageProvider>(preview, CXPoint(0, 0)));
    CCameraImage cameraImage;
    if (category == kProcessCategoryColorCalibrate)
        cameraImage.AddRGBFilterColorCalibrate(&processor, description, &params, correction, width, height);
    else
        cameraImage.AddRGBFilters(processor, description, params, correction, 65535, nullptr, false, true,
                                  CXPoint(width, height), nullptr, file);

    if (colorManager != nullptr && category != kProcessCategoryColorCalibrate) {
        CFileSpec source;
        source.SetFullPath(kWorkingProfileName);
        // With ApplyCM off the pixels are taken to be in the working space; with it on, the
        // correction's own input profile describes them.
        if (correction->ApplyCM)
            source = correction->InputProfile;
        const CFileSpec destination = colorManager->GetDefaultProfile(kProfileKindRGB);
        const CColorWorld world(source, kProfileKindInput, destination, kProfileKindRGB);
        // The world resolves its own copies of both names and is invalid if either is unknown. The
        // source and destination passed to the stage below therefore keep the names they had here.
        // A failure only skips the conversion; the preview is still returned.
        if (world.IsValid()) {
            CStageArgs args;
            args.Add("InputProfile", source.GetFullPath())
                .Add("RGBProfile", destination.GetFullPath())
                .Add("colorManager", static_cast<const void*>(colorManager))
                .Add("preShift", int32_t(2))
                .Add("postShift", int32_t(-2));
            std::shared_ptr<CImageFilter> icc = MakeStage("CICCFilter", args);
            if (icc != nullptr)
                processor.AddFilter(std::move(icc));
            else
                DebugLog("CameraPreviewCorrection::CorrectPreview() no colour stage; the preview stays in the "
                         "working space");
        } else {
            DebugLog("CameraPreviewCorrection::CorrectPreview() no colour world from %s to %s; the preview stays "
                     "in the working space",
                     source.GetFullPath().c_str(), destination.GetFullPath().c_str());
        }
    }

    std::shared_ptr<const CAdjustmentLayerList> layers;
    if (correction->ApplyAdjustmentLayers)
        layers = correction->AdjustmentLayers;
    // The layers stay null unless the correction applies them. The context carries both the
    // preview size and the raw size, since the two differ.
    CFilterContext context(width, height, description->rawDimensions.x, description->rawDimensions.y, CXPoint(0, 0),
                           layers, 0xFFFF);
    if (IsDebugKeySet("debpreviewgen"))
        context.fCallback = ReportPreviewStage;
    return processor.Process(CXRect(0, 0, width, height), nullptr, &context);
}
