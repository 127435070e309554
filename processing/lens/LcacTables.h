#pragma once
// The built-in lens tables: measured data per lens, focal position, focus step, accessory
// combination and tilt position (per colour temperature and aperture the red, blue and
// distortion displacement polynomials; per aperture the light fall-off knots), the focal
// rows of the fixed-lens sensor and the lens diffusion values.
//
// The rows ship as configuration data, "lens/LensTables.plist" in the resources folder, read
// once on first use. The file nests the tables (lens -> focus steps -> setups -> colour
// temperatures -> apertures, and per setup its illumination records); the loader flattens
// them into the seven linked tables the lookups walk, each record naming the first record and
// the count of its children. A file that breaks a rule of the tables (keys not ascending,
// an aperture list without its closing 255, more than 45 knots, a last lens record that is
// not empty) is refused whole and the tables stay empty: no lens is found.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

/// Index of a setup that was never found.
constexpr int32_t kLcacNoEntry = 100000;

constexpr size_t kLcacMaxLenses = 91;
constexpr size_t kLcacMaxKnots = 45;
constexpr size_t kLcacFocalRowCount = 15;
constexpr size_t kLensDiffusionRecordCount = 78;
constexpr size_t kLensDiffusionSteps = 15;

using tLcacCoefficients = std::array<float, 5>;

struct sLcacLens {
    std::string name;
    uint8_t kind = 0;
    uint16_t focalMin = 0;  // mm
    uint16_t focalMax = 0;
    uint16_t focal = 0;     // the calibrated focal position of this record
    uint16_t firstFocusStep = 0;
    uint8_t focusStepCount = 0;
};

struct sLcacFocusStep {
    uint8_t step = 0;
    uint16_t firstSetup = 0;
    uint16_t setupCount = 0;
};

struct sLcacSetup {
    uint8_t extension = 0;
    uint8_t converter = 0;  // compared with the identity's converter byte as a byte
    uint8_t tiltMagnitude = 0;
    int8_t tiltPosition = 0;
    uint32_t firstColorTemp = 0;
    uint8_t colorTempCount = 0;
    tLcacCoefficients distortion{};
    uint32_t firstIllum = 0;
    uint8_t illumCount = 0;
};

struct sLcacColorTemp {
    uint16_t kelvin = 0;
    uint32_t firstAperture = 0;
    uint8_t apertureCount = 0;
};

struct sLcacAperture {
    uint8_t code = 0;  // ascending within a list; each list ends with 255
    tLcacCoefficients red{};
    tLcacCoefficients blue{};
};

/// An aperture's fall-off knots; no knots means that the aperture has no illumination data.
struct sLcacIllum {
    uint8_t code = 0;
    std::vector<uint8_t> positions;  // ascending radii in whole mm, 1 to 45
    std::vector<uint16_t> values;    // gains in thousandths
    bool HasData() const { return !positions.empty(); }
};

struct sLcacFocalRow {
    float focal = 0;  // mm, ascending
    tLcacCoefficients red{}, blue{}, distortion{};
};

struct sLensDiffusion {
    int16_t focalMin = 0, focalMax = 0, focal = 0;
    /// The extension code of records that apply with a converter fitted; negative for
    /// records that apply without one.
    int16_t accessory = -1;
    std::array<float, kLensDiffusionSteps> values{};
};

struct sLcacTables {
    std::vector<sLcacLens> lenses;
    std::vector<sLcacFocusStep> focusSteps;
    std::vector<sLcacSetup> setups;
    std::vector<sLcacColorTemp> colorTemps;
    std::vector<sLcacAperture> apertures;
    std::vector<sLcacIllum> illums;
    std::vector<sLcacFocalRow> focalRows;
    std::vector<sLensDiffusion> diffusion;
};

/// Parses a table set from the bytes of a property list. Nothing, with a log line naming the
/// first fault, when the list is malformed or a record breaks a rule of the tables.
std::optional<sLcacTables> ParseLcacTables(std::span<const uint8_t> bytes);
/// Reads (bounded) and parses a table file; nothing (logged) when it cannot.
std::optional<sLcacTables> LoadLcacTables(const std::string& path);
/// The path GetLcacTables reads.
std::string LcacTablesPath();

/// The tables in use: the shipped file, read on first use (empty when it is missing or
/// refused), unless another set was installed. Safe from any thread.
std::shared_ptr<const sLcacTables> GetLcacTables();
/// Installs another table set (null: back to the shipped file); lookups made afterwards use it.
void SetLcacTables(std::shared_ptr<const sLcacTables> tables);
