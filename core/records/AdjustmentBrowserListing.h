#pragma once
// CAdjustmentBrowserListing: readable listings of settings for a settings browser. For every
// setting of a setup list (or the image data's current settings) it lists the tools the
// setting applies and, per tool, the values in which it differs from a baseline, the
// default setup. Labels come from the message group "UIToolLabels", tool names from
// "ToolNames", switch texts from "Label#3" (on) and "Label#4" (off).
//
// When the capture flow asks to compare without image-specific settings, the baseline is
// the default setup after its image-specific reset with sharpening 0, and each listed
// setting gets the same reset first.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageCorrection;
class CImageDataValues;
class CImageDescription;
class CSetupHandler;

struct sAdjustmentLine {
    std::string label;
    std::string value;     // the setting's
    std::string baseline;  // the baseline's
};

struct sAdjustmentToolGroup {
    std::string name;
    std::vector<sAdjustmentLine> lines;
};

struct sAdjustmentListingEntry {
    int32_t id = -1;  // -1: the image data's current settings
    std::string name;
    std::string date;
    bool isCurrent = false;      // the image data's current setting
    bool isFileCurrent = false;  // the current file's current setting
    bool isDefault = false;
    std::vector<sAdjustmentToolGroup> groups;
};

class CAdjustmentBrowserListing {
public:
    /// The list of the image data's current settings alone.
    static constexpr int32_t kCurrentSettingsList = 3215;
    /// Shown for a colour temperature or tint that is not known.
    static constexpr int32_t kUnknownValue = -5555;

    /// Lists the settings of `handler` (the program's gSetupHandler when null).
    explicit CAdjustmentBrowserListing(CSetupHandler* handler = nullptr);
    CAdjustmentBrowserListing(const CAdjustmentBrowserListing&) = delete;
    CAdjustmentBrowserListing& operator=(const CAdjustmentBrowserListing&) = delete;
    virtual ~CAdjustmentBrowserListing();

    /// Remembers the image data (borrowed) and reads the default setup as the baseline.
    void SetImageData(CImageDataValues* imageData);
    /// The listing of a setup list (a menu kind of the setup handler, or
    /// kCurrentSettingsList); empty until image data is set.
    const std::vector<sAdjustmentListingEntry>& BuildListing(int32_t listId);
    /// Fills the entry's tool groups.
    void ListSetting(sAdjustmentListingEntry& entry);

    const std::vector<sAdjustmentListingEntry>& GetListing() const { return listing_; }

private:
    CSetupHandler* Handler() const;

    std::vector<sAdjustmentListingEntry> listing_;
    CImageDataValues* imageData_ = nullptr;
    std::unique_ptr<CImageCorrection> defaultCorrection_;
    std::unique_ptr<CImageCorrection> baselineCorrection_;
    std::unique_ptr<CImageDescription> defaultDescription_;
    CSetupHandler* handler_ = nullptr;
};
