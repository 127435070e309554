#pragma once
// COutputPreset: a named set of output options: file format, JPEG quality, resolution, a size
// restriction with its limits and an output colour profile. Every image setting owns one
// (nested in its keyed form under "OutputPreset"), so does each save work item; presets are
// also kept as files with the extension "oppp", XML property lists of the keyed form.
//
// OutputFormat: 2 JPEG; 3, 5, 6, 7 PSD variants; 4 DNG; 0, 1 and other values up to 7 TIFF;
// 1001 to 1006 movie exports of the save server.
// SizeRestriction: 0 none; 1 MaxWidth/MaxHeight in pixels; 2 in centimetres; 3 in inches;
// 4 scale by Percentage; 5 left to the browser's export; a maximum of 0 sets no limit.
//
// Keyed form, in writing order: "Varnelholm OutputPreset Version" (1), "Name", "FactoryID",
// "Version", "Category", "Locked", "OutputProfile", "OutputFormat", "PPI", "QualityFactor",
// "SizeRestriction", "MaxWidth", "MaxHeight", "Percentage". Texts are UTF-16 there and UTF-8
// here; the binary form is the base's and no owner writes it.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <string>

class CFileSpec;
class CKeyCoder;

class COutputPreset : public CStreamable {
public:
    static constexpr const char* kVersionKey = "Varnelholm OutputPreset Version";
    static constexpr int32_t kKeyedVersion = 1;
    static constexpr const char* kFileExtension = "oppp";
    /// Preset files are a few hundred bytes; larger ones are refused unread.
    static constexpr uint64_t kMaxFileBytes = 1024 * 1024;

    /// Name and profile empty, TIFF, quality 10, 300 PPI, no size restriction, 100 percent,
    /// Version and FactoryID -1, not locked, category 0.
    COutputPreset() = default;
    /// The given values; FactoryID 0, Version -1, not locked. An image setting copies presets
    /// this way, so the copy keeps neither FactoryID, Version nor Locked.
    COutputPreset(const std::string& name, int32_t outputFormat, int32_t qualityFactor, int32_t ppi,
                  int32_t sizeRestriction, double maxWidth, double maxHeight, double percentage,
                  const std::string& outputProfile, int32_t category);

    int16_t WriteKeys(CKeyCoder& coder) override;
    /// 0 when the coder holds "Varnelholm OutputPreset Version" or, failing that,
    /// "SizeRestriction"; every key is then read, a missing one as 0, 0.0, false or empty.
    /// -1, with the preset unchanged, when it holds neither.
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// "oppp", or ".oppp" with the dot.
    static std::string GetFileExtension(bool withDot);
    /// Writes the preset as an XML property list, whole or not at all. When the file specification's name
    /// has the extension "oppp" it names the file; otherwise the file is `name` with its
    /// extension replaced by "oppp", inside the folder it names. False when either name is
    /// empty, `name` holds '/' or "..", or the file cannot be written.
    bool SaveToFile(const CFileSpec& spec, const std::string& name);
    /// Reads a preset file. False, with the preset unchanged, for a missing or oversized file,
    /// one that is no property list, one without the version key, or one whose values are not
    /// of their keys' types.
    bool LoadFromFile(const CFileSpec& spec);

    std::string fName;
    int32_t fOutputFormat = 0;
    int32_t fQualityFactor = 10;
    int32_t fPPI = 300;
    int32_t fSizeRestriction = 0;
    double fMaxWidth = 0;
    double fMaxHeight = 0;
    double fPercentage = 100;
    std::string fOutputProfile;
    int32_t fVersion = -1;
    int32_t fFactoryID = -1;
    bool fLocked = false;
    /// Not stored; the browser's export consults it.
    bool fActive = true;
    /// Not stored; the browser's export consults it. Reading a keyed form clears it.
    bool fChanged = false;
    int32_t fCategory = 0;
};
