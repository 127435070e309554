#pragma once
// The image library's preview decimator as the raw file layer sees it (IRawPreviewDecimator),
// and the line feeder of the raw previews. RegisterRawPreviewDecimator makes raw-layer
// previews (the seam-corrected raw preview, the ungained preview of CRawImageFile) run on
// CPreviewDecimator; the capture data's block builder registers itself apart, on top of the
// same adapter.

#include "core/image/PreviewDecimator.h"
#include "core/rawfile/RawDataServices.h"

#include <cstdint>

class CRawPreviewDecimator : public IRawPreviewDecimator {
public:
    bool Setup(int32_t rawWidth, int32_t rawHeight, int32_t left, int32_t top, int32_t previewWidth,
               int32_t previewHeight, int32_t factor, uint16_t* destination, int32_t orientation, int32_t blackLevel,
               bool final) override;
    void SetGain(double gain) override { decimator_.SetGain(gain); }
    void SetBlackOffsets(const double offsets[3]) override
    {
        decimator_.SetBlackOffsets(offsets[0], offsets[1], offsets[2]);
    }

    CPreviewDecimator& Decimator() { return decimator_; }
    int32_t GetRawWidth() const { return rawWidth_; }
    /// Feeds count samples that continue the raw image at the lines fed so far; samples past
    /// the raw image's end and a last partial line are ignored. False before Setup.
    bool AddSamples(const uint16_t* samples, uint64_t count);

private:
    CPreviewDecimator decimator_;
    int32_t rawWidth_ = 0;
    int32_t rawHeight_ = 0;
    int64_t linesFed_ = 0;
};

/// The row step of the raw previews: whole raw lines, the black level as the decimator was
/// set up with. False for a decimator of another kind.
bool PreviewDecimatorAddLines(CRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count);

/// Registers CRawPreviewDecimator as the raw layer's decimator and PreviewDecimatorAddLines as
/// its line feeder.
void RegisterRawPreviewDecimator();
