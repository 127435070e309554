#pragma once
// The camera preview correction: the small RGB preview of a raw file is run through the RGB
// stages that the camera image builds from the image's settings and then converted from the
// working space into sRGB, by a chain built for the one call and headed by an RGB provider.
//
// The processing parameters of the preview are filled by the capture flow's parameter filler,
// which the capture flow registers here; without it no preview is corrected.

#include "processing/core/ProcessParams.h"

#include <functional>
#include <memory>
#include <string>

class CBufferedImage;
class CColorManager;
class CImageCorrection;
class CImageDescription;
class CRawImageFile;
struct sRawDescription;

/// Fills params for an image: (params, raw description, raw file, correction, description,
/// extra object or null, setting name). False when it cannot.
using FillProcessParamsFunction =
    std::function<bool(sProcessParams& params, const std::shared_ptr<sRawDescription>& description,
                       const std::shared_ptr<CRawImageFile>& file, CImageCorrection* correction,
                       CImageDescription* imageDescription, const void* extra, const std::string& settingName)>;
/// Registers (empty: removes) the capture flow's parameter filler.
void SetFillProcessParams(FillProcessParamsFunction fill);
FillProcessParamsFunction GetFillProcessParams();

class CameraPreviewCorrection {
public:
    /// The corrected preview, a new image of the preview's size; the preview is only read.
    /// The raw description defaults to the file's own (the caller's pointer stays as it was).
    /// Null, logged, without raw description, correction or parameter filler, or when a stage
    /// fails. Category 4 gets the colour-calibration stages and no colour conversion; other
    /// categories the RGB stages and, with a colour manager and a valid world from the working
    /// (or the correction's input) profile to sRGB, the "icc" stage. The debug key
    /// "debpreviewgen" logs every stage and dumps its result ("debpreviewgeninfo": with its
    /// place in the name).
    static std::shared_ptr<CBufferedImage> CorrectPreview(const std::shared_ptr<CBufferedImage>& preview,
                                                          const std::shared_ptr<CRawImageFile>& file,
                                                          std::shared_ptr<sRawDescription> description,
                                                          CImageCorrection* correction,
                                                          CImageDescription* imageDescription,
                                                          CColorManager* colorManager, eProcessCategory category);
};
