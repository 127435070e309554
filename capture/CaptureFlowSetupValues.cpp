/*
 * Queries are answered by calling flow_ afresh, so results follow the flow's present image. The
 * history count and position test for a current image here; the other methods pass their arguments
 * on unchecked.
 */
#include "capture/CaptureFlowSetupValues.h"

#include "capture/CaptureFlow.h"
#include "core/records/HistoryEntry.h"
#include "processing/core/ImageData.h"

bool CCaptureFlowSetupValues::HasCurrentImage()
{
    return flow_.HasCurrentImage();
}

CImageDataValues* CCaptureFlowSetupValues::GetImageData()
{
    return flow_.GetImageData();
}

bool CCaptureFlowSetupValues::GetColorTemperature(int32_t& temperature, int32_t& tint)
{
    return flow_.GetColorTemperature(temperature, tint);
}

int32_t CCaptureFlowSetupValues::GetHistoryCount()
{
    // The test comes first, so the flow is not asked for a count without an image.
    return flow_.HasCurrentImage() ? flow_.GetCurrentSettingCount() : 0;
}

int32_t CCaptureFlowSetupValues::GetHistoryPosition()
{
    return flow_.HasCurrentImage() ? flow_.GetCurrentSettingIndex() : -1;
}

bool CCaptureFlowSetupValues::HasHistoryEntry(int32_t index)
{
    return flow_.HasHistoryEntry(index);
}

std::string CCaptureFlowSetupValues::GetHistoryEntryText(int32_t index)
{
    return flow_.GetHistoryEntryText(index, false, true);
}

std::shared_ptr<CHistoryEntry> CCaptureFlowSetupValues::CopyHistoryEntry(int32_t index)
{
    return flow_.CopyHistoryEntry(index);
}

int32_t CCaptureFlowSetupValues::DeleteHistoryEntry(int32_t index)
{
    // Any status other than kVarOK becomes -1, so callers need not know the flow's codes.
    return flow_.RemoveSetting(index) == kVarOK ? 0 : -1;
}
