#pragma once
// What the setup lists and the adjustment listing take from the capture flow and from its
// image data. The capture flow (CCaptureFlow) and the image data (CImageData) sit above the
// records, so they reach them through these interfaces alone, which the two implement.
//
// History steps are those of the capture flow's current image: step n is named by the
// setting id 500 + n wherever a setting is chosen, and the same id names another step, or
// nothing, once the current image changes.

#include <cstdint>
#include <memory>
#include <string>

class CCaptureFlowValues;
class CHistoryEntry;
class CImageCorrection;
class CImageDescription;
class CStream;

class CImageDataValues {
public:
    virtual ~CImageDataValues() = default;

    /// The current correction and description; null when there are none. The image data
    /// keeps ownership.
    virtual CImageCorrection* GetCurrentCorrection() = 0;
    virtual CImageDescription* GetCurrentDescription() = 0;
    /// The id of the setting the current settings came from (a setup or 500 + a history
    /// step); -1 when none.
    virtual int32_t GetCurrentSettingId() = 0;
    /// The capture flow the image data belongs to; null when none.
    virtual CCaptureFlowValues* GetCaptureFlow() = 0;

    /// Writes the two under "ImageCorrection" and "ImageDescription" as an XML property list
    /// with its u32 length at the stream's start. False when one is missing or no archive
    /// can be made.
    static bool WriteCorrectionAndDescription(CImageCorrection* correction, CImageDescription* description,
                                              CStream* stream);
    /// Reads them back from the stream's start; an archive that does not decode leaves both
    /// as they were (logged) and gives false.
    static bool ReadCorrectionAndDescription(CImageCorrection* correction, CImageDescription* description,
                                             CStream* stream);
};

class CCaptureFlowValues {
public:
    virtual ~CCaptureFlowValues() = default;

    virtual bool HasCurrentImage() = 0;
    /// The image data; null when there is none. The capture flow keeps ownership.
    virtual CImageDataValues* GetImageData() = 0;
    /// The current image's colour temperature in kelvin and tint (user scale), stored or
    /// computed from its neutral colour; false without a current image.
    virtual bool GetColorTemperature(int32_t& temperature, int32_t& tint) = 0;
    /// Whether the adjustment listing compares settings without their image-specific parts.
    virtual bool GetCompareWithoutImageSpecific() = 0;
    /// Whether each new image starts from its setup without the image-specific tools; false
    /// unless the flow says so.
    virtual bool GetResetPerImage() { return false; }
    /// The flow's default colour temperature and tint (user scale); false when it has none.
    virtual bool GetDefaultColorTemperature(int32_t& temperature, int32_t& tint)
    {
        (void)temperature;
        (void)tint;
        return false;
    }

    /// The number of history steps of the current image; 0 without one.
    virtual int32_t GetHistoryCount() = 0;
    /// The index of the current image's raw file's current setting; -1 without an image.
    virtual int32_t GetHistoryPosition() = 0;
    virtual bool HasHistoryEntry(int32_t index) = 0;
    /// The display text of a step; empty when there is none.
    virtual std::string GetHistoryEntryText(int32_t index) = 0;
    /// A copy of the step; empty when there is none.
    virtual std::shared_ptr<CHistoryEntry> CopyHistoryEntry(int32_t index) = 0;
    /// Deletes the step: 0 or more done, negative on failure.
    virtual int32_t DeleteHistoryEntry(int32_t index) = 0;
};
