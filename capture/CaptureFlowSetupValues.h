#pragma once
// CCaptureFlowSetupValues: the capture flow as the setup lists and the adjustment listing see
// it (CCaptureFlowValues): its current image, image data and colour temperature, and the
// history of the current image's raw file, whose steps are named by the setting ids 500 + n.
// It only forwards: the flow keeps everything, and must outlive it.

#include "core/records/CaptureFlowValues.h"

class CCaptureFlow;

class CCaptureFlowSetupValues : public CCaptureFlowValues {
public:
    explicit CCaptureFlowSetupValues(CCaptureFlow& flow) : flow_(flow) {}

    bool HasCurrentImage() override;
    CImageDataValues* GetImageData() override;
    bool GetColorTemperature(int32_t& temperature, int32_t& tint) override;
    /// No setting of this tree asks for comparisons without the image-specific tools.
    bool GetCompareWithoutImageSpecific() override { return false; }
    int32_t GetHistoryCount() override;
    int32_t GetHistoryPosition() override;
    bool HasHistoryEntry(int32_t index) override;
    /// The step's display name without its date, its label when it has one.
    std::string GetHistoryEntryText(int32_t index) override;
    std::shared_ptr<CHistoryEntry> CopyHistoryEntry(int32_t index) override;
    /// 0 when the step was removed, -1 otherwise.
    int32_t DeleteHistoryEntry(int32_t index) override;

private:
    CCaptureFlow& flow_;
};
