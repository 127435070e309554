/*
 * Builds a small catalogue by hand and hands out one read-only copy, so that lookups taking a
 * catalogue argument run against known rows. Lens expands a few codes into a full table row with a
 * regular run of focus distances; FixtureCatalogue puts such rows into the coded and manual tables
 * and derives the separate manual lens data from them; Fixture keeps the result. Rows sit at
 * chosen indices with gaps between them, and the tests name those indices, so moving a row or
 * filling a gap changes expected results.
 */
#pragma once
// A small catalogue of made-up rows, so that the algorithms over configuration rows can be
// checked whatever rows the shipped catalogue holds. No name here is a real product.

#include "camera/catalogues/CatalogueData.h"

namespace lgtest {

inline sDistanceMark Mark(double distance, int32_t unit) { return {distance, unit}; }

// The two aperture arguments are codes of twelve to one Av, so 48 means Av 4, or f/4, and the
// larger opening has the smaller code. Step 0 gets no distance here.
inline sLensTableEntry Lens(const char* name, int32_t focalMin, int32_t focalMax, int32_t focal, int32_t largest,
                            int32_t smallest, int32_t kind, double closeFocus = 1.0)
{
    sLensTableEntry lens;
    lens.name = name;
    lens.focalMin = focalMin;
    lens.focalMax = focalMax;
    lens.focal = focal;
    lens.largestAperture = largest;
    lens.smallestAperture = smallest;
    lens.kind = kind;
    lens.closeFocus = closeFocus;
    // Steps 1 to 15 from 30 m down to 2 m.
    for (size_t i = 1; i < kLensFocusStepCount; ++i)
        lens.focusSteps[i] = 30000 - static_cast<int32_t>(i - 1) * 2000;
    return lens;
}

inline sCatalogueData FixtureCatalogue()
{
    sCatalogueData data;
    data.bodyNames = {{100, "Testbody One"}, {135, "Testbody Four"}, {200, "Test Zoom Adapter"}};
    data.bodyWords = {{100, {"VARNELHOLM", {"TB1"}}},
                      {120, {"VARNELHOLM", {"TB20", "TB20 PLUS"}}},
                      {130, {"TESTMAKE", {"MODEL 7"}}}};
    data.adapterWords = {{3, {"TESTMAKE", {"ADAPT"}}}, {7, {"VARNELHOLM", {"AD7", "AD7B", "AD7C"}}}};
    data.backNames = {{4, "Tback4"}, {15, "Tback15"}, {32, "Tback32"}, {51, "Tback51"}, {52, "Tback52"},
                      {62, "Tback62"}, {65, "Tback65"}, {66, "Tback66"}, {100, "Tzoom"}};
    data.sensor19CameraName = "Tcam";
    data.resolutionSuffixes = {
        {"Sensor4", "-16"},         {"Sensor6", "-22"},          {"Sensor8", "-31"},
        {"Sensor9", "-39"},         {"Sensor11", "-50"},         {"Sensor11Back32And52", "-50b"},
        {"Sensor12And14", "-60"},   {"Sensor13", "-40"},         {"Sensor15", "-51"},
        {"Sensor15Back51", "-51a"}, {"Sensor15Back52", "-51b"},  {"Sensor15Back65And68", "-51c"},
        {"Sensor15Back66", "-51d"}, {"Sensor17", "-100"},        {"Sensor17Back51", "-100a"},
        {"Sensor17Back52And62", "-100b"}, {"Sensor17Back65And68", "-100c"}, {"Sensor19", "-20"},
    };
    data.serialPrefixes = {
        {"EarlierBackLine", "EB"}, {"Back19", "N"}, {"Back21", "TU"}, {"Back23And24And26", "TW"},
        {"Back25And53", "M"}, {"Back27And29", "TX"}, {"Back27And29Sensor11", "TY"}, {"Back28", "P"},
        {"Back30", "Q"}, {"Back51And52", "TZ"}, {"Back51And52Sensor15", "TS"}, {"Back65", "R"},
    };
    data.lensLineLong = "LongLine";
    data.lensLineShort = "SL";
    // Rows 0 and 1 agree in range and focal length, so kind alone tells them apart. Rows 3 and 4
    // stay free.
    data.codedLenses[0] = Lens("Coded 80", 80, 80, 80, 33, 120, 1, 0.6);
    data.codedLenses[1] = Lens("Coded 80 II", 80, 80, 80, 33, 120, 2, 0.5);
    data.codedLenses[2] = Lens("Coded Zoom", 50, 110, 50, 42, 120, 1, 0.9);
    data.codedLenses[5] = Lens("Coded 150", 150, 150, 150, 38, 128, 1, 1.3);
    data.manualLenses[0] = Lens("Manual 40", 40, 40, 40, 48, 132, 80);
    data.manualLenses[1] = Lens("Manual 40 B", 40, 40, 40, 36, 120, 81);
    data.manualLenses[3] = Lens("Manual 80", 80, 80, 80, 12, 108, 100);
    // These two rows differ in nothing but the focal length, 60 against 80, so a lookup has to use
    // it to reach row 22.
    data.manualLenses[21] = Lens("Manual Zoom", 60, 120, 60, 48, 132, 1);
    data.manualLenses[22] = Lens("Manual Zoom", 60, 120, 80, 48, 132, 1);
    data.manualLenses[4] = Lens("", 120, 120, 120, 48, 132, 1);
    for (size_t i = 0; i < kManualLensCount; ++i) {
        // A free row gets no manual lens data either, which keeps both tables filled at the same
        // indices.
        if (!data.manualLenses[i])
            continue;
        sManualLensData d;
        d.name = data.manualLenses[i]->name;
        d.largestAperture = static_cast<uint8_t>(data.manualLenses[i]->largestAperture);
        d.smallestAperture = static_cast<uint8_t>(data.manualLenses[i]->smallestAperture);
        // The manual data has no entry for step 0, so everything moves down by one: its step 0
        // takes table step 1, 30000, and its step 1 takes 28000.
        for (size_t s = 0; s < kManualFocusStepCount; ++s)
            d.focusSteps[s] = static_cast<uint32_t>(data.manualLenses[i]->focusSteps[s + 1]);
        data.manualLensData[i] = d;
    }
    return data;
}

/// One shared copy of the made-up catalogue.
inline const sCatalogueData& Fixture()
{
    // Built on the first call, which the language makes safe between threads, and valid until the
    // program ends.
    static const sCatalogueData data = FixtureCatalogue();
    return data;
}

}  // namespace lgtest
