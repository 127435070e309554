#pragma once
// Small lens table sets written as the resource file is, for the lens tests: builders of the
// nested records, the bytes of a capture's lens data, and a synthetic set whose coefficients
// name where they come from (red[0] the colour temperature / 100 or the tilt position,
// red[1] the aperture code).

#include "core/records/LensInfo.h"
#include "platform/plist/PropertyList.h"
#include "processing/lens/LcacTables.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lenstest {

using PropertyList::Value;

inline Value I(int64_t n) { return Value::Integer(n); }

inline Value Dict(std::initializer_list<std::pair<const char*, Value>> entries)
{
    Value v = Value::NewDictionary();
    for (const auto& entry : entries)
        (*v.AsDictionary())[entry.first] = entry.second;
    return v;
}

inline Value List(std::vector<Value> items)
{
    Value v = Value::NewArray();
    *v.AsArray() = std::move(items);
    return v;
}

inline Value Reals(std::vector<double> values)
{
    std::vector<Value> items;
    for (double d : values)
        items.push_back(Value::Real(d));
    return List(std::move(items));
}

inline Value Ints(std::vector<int> values)
{
    std::vector<Value> items;
    for (int n : values)
        items.push_back(I(n));
    return List(std::move(items));
}

inline Value Aperture(int code, std::vector<double> red, std::vector<double> blue)
{
    return Dict({{"Code", I(code)}, {"Red", Reals(std::move(red))}, {"Blue", Reals(std::move(blue))}});
}

inline Value ColorTemp(int kelvin, std::vector<Value> apertures)
{
    return Dict({{"Kelvin", I(kelvin)}, {"Apertures", List(std::move(apertures))}});
}

inline Value Illum(int code, std::vector<int> positions, std::vector<int> values)
{
    return Dict({{"Code", I(code)}, {"Positions", Ints(std::move(positions))}, {"Values", Ints(std::move(values))}});
}

inline Value SetupRecord(int extension, int converter, int magnitude, int position, std::vector<Value> temps,
                   std::vector<Value> illums, std::vector<double> distortion = {7, 0, 0, 0, 0})
{
    return Dict({{"Extension", I(extension)},
                 {"Converter", I(converter)},
                 {"TiltMagnitude", I(magnitude)},
                 {"TiltPosition", I(position)},
                 {"Distortion", Reals(std::move(distortion))},
                 {"ColorTemperatures", List(std::move(temps))},
                 {"Illumination", List(std::move(illums))}});
}

inline Value FocusStep(int step, std::vector<Value> setups)
{
    return Dict({{"Step", I(step)}, {"Setups", List(std::move(setups))}});
}

inline Value Lens(int kind, int focalMin, int focalMax, int focal, std::vector<Value> steps)
{
    return Dict({{"Name", Value::String("Lens")},
                 {"Kind", I(kind)},
                 {"FocalMin", I(focalMin)},
                 {"FocalMax", I(focalMax)},
                 {"Focal", I(focal)},
                 {"FocusSteps", List(std::move(steps))}});
}

inline Value EmptyLens() { return Lens(0, 0, 0, 0, {}); }

inline Value Tables(std::vector<Value> lenses, std::vector<Value> rows = {}, std::vector<Value> diffusion = {})
{
    return Dict({{"Lenses", List(std::move(lenses))},
                 {"FocalRows", List(std::move(rows))},
                 {"Diffusion", List(std::move(diffusion))}});
}

inline std::vector<uint8_t> Bytes(const Value& root)
{
    std::optional<PropertyList::Data> data = PropertyList::WriteBinary(root);
    return data ? *data : std::vector<uint8_t>{};
}

/// The aperture list of one colour temperature: codes 36 and 48 and the closing 255.
inline Value Temp(int kelvin)
{
    const double k = kelvin / 100.0;
    return ColorTemp(kelvin, {Aperture(36, {k, 36, 0, 0, 0}, {k + 1, 36, 0, 0, 0}),
                              Aperture(48, {k, 48, 0, 0, 0}, {k + 1, 48, 0, 0, 0}),
                              Aperture(255, {k, 100, 0, 0, 0}, {k + 1, 100, 0, 0, 0})});
}

/// One colour temperature, one aperture: red[0] = tag, blue[0] = tag + 0.5.
inline Value Tagged(double tag) { return ColorTemp(5500, {Aperture(255, {tag, 1, 1, 1, 1}, {tag + 0.5, 1, 1, 1, 1})}); }

// Focal codes of the synthetic lenses.
constexpr uint8_t kCode28 = 39, kCode45 = 56, kCode50 = 59, kCode65 = 68, kCode80 = 75, kCode110 = 86;

/// Lens data of a lens: focal codes (shortest, longest, current), kind, focus step.
struct LensBytes {
    sLensState state;
    sLensIdentity id;
};

inline LensBytes Key(uint8_t shortest, uint8_t longest, uint8_t current, uint8_t kind, uint8_t step,
                      uint8_t aperture = 36)
{
    LensBytes b;
    b.state.bytes[7] = aperture;
    b.state.bytes[13] = current;
    b.id.bytes[1] = shortest;
    b.id.bytes[2] = longest;
    b.id.bytes[5] = step;
    b.id.bytes[6] = kind;
    return b;
}

/// Sets the tilt/shift flag and the three 12-bit values (hundredths of mm and degrees,
/// twentieths of a degree).
inline void SetTiltShift(sLensIdentity& id, int shift, int tilt, int rotation)
{
    id.bytes[0] |= 0x20;
    id.bytes[9] = uint8_t((id.bytes[9] & 0x0F) | ((shift >> 4) & 0xF0));
    id.bytes[10] = uint8_t(shift & 0xFF);
    id.bytes[11] = uint8_t(((rotation >> 4) & 0xF0) | ((tilt >> 8) & 0x0F));
    id.bytes[12] = uint8_t(tilt & 0xFF);
    id.bytes[13] = uint8_t(rotation & 0xFF);
}

/// Setups for every tilt position of a magnitude (red[0] = position), optionally leaving
/// one position out.
inline std::vector<Value> TiltSetups(int magnitude, int missing = 100)
{
    std::vector<Value> setups;
    for (int p = -magnitude; p <= magnitude; ++p) {
        if (p != missing)
            setups.push_back(SetupRecord(0, 0, magnitude, p, {Tagged(p)}, {Illum(36, {20}, {1200})}));
    }
    return setups;
}

/// The synthetic set:
/// - an 80 mm prime (kind 1), focus step 5: the plain setup (three colour temperatures, two
///   fall-off apertures), a 13 mm extension setup without fall-off data, a -8 converter setup;
/// - a 50-110 zoom (kind 2) calibrated at 50 and 80 mm;
/// - a 28 mm tilt/shift lens (kind 80) with positions -3..3 at focus steps 2 and 9;
/// - a 45 mm tilt/shift lens (kind 81) with positions -10..10 but -2;
/// - focal rows 4.6, 5.4, ... 15.0 and 44.1 (red[0] = row).
inline Value SyntheticTables()
{
    std::vector<Value> primeSetups = {
        SetupRecord(0, 0, 0, 0, {Temp(2900), Temp(5500), Temp(6500)},
              {Illum(36, {10, 20, 30}, {1100, 1300, 1600}), Illum(60, {10, 20, 34}, {1200, 1500, 1900})}),
        SetupRecord(13, 0, 0, 0, {Tagged(13)}, {Illum(36, {}, {})}),
        SetupRecord(0, 0xF8, 0, 0, {Tagged(-8)}, {Illum(36, {20}, {1200})}),
    };
    std::vector<Value> rows;
    for (int i = 0; i < 15; ++i) {
        const double focal = i == 14 ? 44.1 : 4.6 + 0.8 * i;
        rows.push_back(Dict({{"Focal", Value::Real(focal)},
                             {"Red", Reals({double(i), 0, 0, 0, 0})},
                             {"Blue", Reals({double(i) + 0.5, 0, 0, 0, 0})},
                             {"Distortion", Reals({double(i) + 0.25, 0, 0, 0, 0})}}));
    }
    return Tables(
        {Lens(1, 80, 80, 80, {FocusStep(5, primeSetups)}),
         Lens(2, 50, 110, 50, {FocusStep(0, {SetupRecord(0, 0, 0, 0, {Tagged(50)}, {Illum(36, {20}, {1200})})})}),
         Lens(2, 50, 110, 80, {FocusStep(0, {SetupRecord(0, 0, 0, 0, {Tagged(80)}, {Illum(36, {20}, {1200})})})}),
         Lens(80, 28, 28, 28, {FocusStep(2, TiltSetups(3)), FocusStep(9, TiltSetups(3))}),
         Lens(81, 45, 45, 45, {FocusStep(0, TiltSetups(10, -2))}), EmptyLens()},
        rows);
}

}  // namespace lenstest

namespace lenstest {

/// Setups of a tilt/shift lens with coefficients of real size (displacements of a few
/// pixels): every tilt position of the magnitude, the red set growing with the position.
inline std::vector<Value> GridSetups(int magnitude, double scale)
{
    std::vector<Value> setups;
    for (int p = -magnitude; p <= magnitude; ++p) {
        setups.push_back(SetupRecord(
            0, 0, magnitude, p,
            {ColorTemp(5500, {Aperture(255, {scale * (0.02 + 0.005 * p), 0.0002, 0, 0, 0},
                                       {-scale * 0.02, -0.0001, 0, 0, 0})})},
            {Illum(36, {10, 20, 30}, {1050, 1150, 1300})}, {-3 * scale, 0.02, 0, 0, 0}));
    }
    return setups;
}

/// 45 mm tilt/shift lenses for the grid: kind 100 (positions -3..3), kind 101 (the same at
/// twice the coefficients), kind 102 (untilted only).
inline Value GridTables()
{
    return Tables({Lens(100, 45, 45, 45, {FocusStep(0, GridSetups(3, 1))}),
                   Lens(101, 45, 45, 45, {FocusStep(0, GridSetups(3, 2))}),
                   Lens(102, 45, 45, 45, {FocusStep(0, GridSetups(0, 1))}), EmptyLens()});
}

}  // namespace lenstest
