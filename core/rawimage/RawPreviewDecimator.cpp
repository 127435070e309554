/*
 * Adapts CPreviewDecimator to the raw layer's interface and turns runs of samples into whole raw
 * lines. Setup has to succeed before AddSamples takes data; from then on linesFed_ records how far
 * the feeding has come. Registration installs a maker and a line feeder for the raw layer.
 */
#include "core/rawimage/RawPreviewDecimator.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <memory>

bool CRawPreviewDecimator::Setup(int32_t rawWidth, int32_t rawHeight, int32_t left, int32_t top, int32_t previewWidth,
                                 int32_t previewHeight, int32_t factor, uint16_t* destination, int32_t orientation,
                                 int32_t blackLevel, bool final)
{
    // Cleared first, so that after a refused setup AddSamples returns false even if an earlier
    // setup had succeeded.
    rawWidth_ = 0;
    rawHeight_ = 0;
    linesFed_ = 0;
    // The decimator's output sizes are those of the unturned block grid.
    const bool turned = orientation == 90 || orientation == 270;
    // A turned preview of 400 x 600 is passed as 600 x 400. A factor below 2 is raised to 2.
    if (!decimator_.Setup(rawWidth, rawHeight, left, top, turned ? previewHeight : previewWidth,
                          turned ? previewWidth : previewHeight, std::max(2, factor), destination, orientation,
                          blackLevel, final))
        return false;
    rawWidth_ = rawWidth;
    rawHeight_ = rawHeight;
    return true;
}

bool CRawPreviewDecimator::AddSamples(const uint16_t* samples, uint64_t count)
{
    if (rawWidth_ <= 0 || samples == nullptr)
        return false;
    const int64_t left = std::max<int64_t>(0, int64_t(rawHeight_) - linesFed_);
    // At a raw width of 4000, 10000 samples give 2 lines; the other 2000 are not carried over to
    // the next call.
    const int64_t lines = std::min<int64_t>(left, int64_t(count / uint64_t(rawWidth_)));
    // The decimator takes an int count of lines; raw images stay far below that.
    decimator_.AddLines(samples, int32_t(lines));
    linesFed_ += lines;
    return true;
}

bool PreviewDecimatorAddLines(CRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count)
{
    return decimator.AddSamples(samples, count);
}

void RegisterRawPreviewDecimator()
{
    SetPreviewDecimatorMaker([] { return std::make_unique<CRawPreviewDecimator>(); });
    SetPreviewDecimatorAddLines([](IRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count) {
        // The raw layer passes only the interface type, so the cast must be checked before this
        // adapter's method can be used.
        auto* ours = dynamic_cast<CRawPreviewDecimator*>(&decimator);
        if (ours == nullptr) {
            DebugLog("Error! PreviewDecimatorAddLines() the decimator is not the image library's");
            return false;
        }
        return PreviewDecimatorAddLines(*ours, samples, count);
    });
}
