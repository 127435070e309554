#pragma once
// The catalogue rows that ship as configuration data rather than code: the body and adapter
// word tables, body and back names, resolution suffixes, serial-number prefixes and the
// lens tables. They are read once from "catalogues/catalogues.plist" in the resources
// folder; the catalogue functions without a data argument use that copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

/// One mark of a lens's distance scale.
struct sDistanceMark {
    double distance = -1.0;
    int32_t unit = 2;  // 2 metres, 1 feet, 0 inches
};

constexpr size_t kDistanceMarkCount = 36;
constexpr size_t kLensFocusStepCount = 16;

/// One lens of the coded table (lenses that identify themselves) or of the manual table.
struct sLensTableEntry {
    std::string name;
    int32_t focalMin = 0;        // millimetres
    int32_t focalMax = 0;        // equal to focalMin for a prime lens
    int32_t focal = 0;           // nominal focal length; a zoom entry's position
    int32_t largestAperture = -1;   // aperture code, twelfths of an APEX value
    int32_t smallestAperture = -1;
    int32_t kind = 0;
    /// Step 0 holds 0; steps 1 to 15 the focus distance of each step in mm, descending.
    std::array<int32_t, kLensFocusStepCount> focusSteps{};
    double closeFocus = 0;       // metres
    int32_t reserved[2] = {2, 0};
    std::array<sDistanceMark, kDistanceMarkCount> scale{};
};

struct sLensConverter {
    std::string name;
    int32_t code = 65535;  // 65535 marks a free slot
};

struct sExtensionTube {
    std::string name;      // "8 mm"
    int32_t length = 255;  // millimetres; 255 marks a free slot
};

constexpr size_t kManualFocusStepCount = 14;

/// The manual-lens settings' description of a manual lens, in the order of the manual table.
struct sManualLensData {
    std::string name;
    /// Minimum, maximum and nominal focal length on a scale of 24 steps per doubling.
    uint8_t focalCodes[3] = {0, 0, 0};
    uint8_t largestAperture = 0;
    uint8_t smallestAperture = 0;
    uint8_t kind = 0;
    int32_t markCount = 0;
    int32_t converterCount = 0;
    int32_t tubeCount = 0;
    /// Begins with the close-focus distance; marks beyond markCount hold -1.0 in metres.
    std::array<sDistanceMark, kDistanceMarkCount> scale{};
    /// Focus steps 1 to 14 of the lens entry, in millimetres, descending.
    std::array<uint32_t, kManualFocusStepCount> focusSteps{};
    std::array<sLensConverter, 3> converters{};
    std::array<sExtensionTube, 10> tubes{};
};

constexpr size_t kCodedLensCount = 26;
constexpr size_t kManualLensCount = 33;

/// Make word and model words of a body code or adapter type, all upper case.
struct sBodyWords {
    std::string make;
    std::vector<std::string> models;
};

/// Product rows 1 to 3 of the camera link's identification table (row 4 is fixed in code).
constexpr size_t kLinkProductRowCount = 3;

struct sCatalogueData {
    std::map<int32_t, std::string> bodyNames;       // body code -> model name
    std::map<int32_t, sBodyWords> bodyWords;        // body code -> words
    std::map<int32_t, sBodyWords> adapterWords;     // adapter type 1 to 11 -> words
    std::map<int32_t, std::string> backNames;       // back type -> base name
    std::string sensor19CameraName;                 // backs 0 and 100 with sensor type 19
    std::map<std::string, std::string> resolutionSuffixes;  // by suffix key, see BodyCatalogue
    std::map<std::string, std::string> serialPrefixes;      // by prefix key, see BodyCatalogue
    std::string lensLineLong;
    std::string lensLineShort;
    std::array<std::optional<sLensTableEntry>, kCodedLensCount> codedLenses{};   // kCodedLensTable
    std::array<std::optional<sLensTableEntry>, kManualLensCount> manualLenses{}; // kVLensTable
    std::array<std::optional<sManualLensData>, kManualLensCount> manualLensData{};  // kManualLensDataTable
    /// INQUIRY product texts of link product rows 1 (generation 1), 2 and 3 (generation 3);
    /// empty where the data names none.
    std::array<std::string, kLinkProductRowCount> linkProducts{};
};

/// Parses catalogue data from the bytes of a property list. Nothing, with a log line naming
/// the first fault, when the list is malformed or a row breaks the catalogue's rules.
std::optional<sCatalogueData> ParseCatalogueData(std::span<const uint8_t> bytes);

/// Reads and parses a catalogue file; nothing (logged) when it cannot be read or parsed.
std::optional<sCatalogueData> LoadCatalogueData(const std::string& path);

/// The catalogue shipped in the resources folder, read on first use (safe from any thread).
/// When the file is missing or malformed the failure is logged once and every table is
/// empty, so lookups give their not-found answers.
const sCatalogueData& GetCatalogueData();

/// The path GetCatalogueData reads.
std::string CatalogueDataPath();
