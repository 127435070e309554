#pragma once
// The menus of manually chosen lenses, over the manual lens table of the lens catalogue:
// which lens, the apertures of one lens, and the marks of its focus scale. Their values are
// a lens index, an aperture code (twelfths of a stop from f/1.0) and a unit code (2 metric,
// 1 and 0 the two other units). Each begins with the choice "CameraAperture#2".
//
// Every constructor comes in two forms: over given catalogue data, and over the catalogue
// shipped with the program. A lens the catalogue does not describe offers nothing.

#include "app/MenuHelper.h"

#include <cstdint>

struct sCatalogueData;

class CVLensMenuHelper : public CRationalMenuHelper {
public:
    /// The value of the first choice: no lens.
    static constexpr uint32_t kNoLens = 0xFFFFFFFF;

    /// "CameraAperture#2", then the described lenses by name, valued by index, in the
    /// display order 10, 11, 0, 1, 2, 12, 13, 3, 14, 4, 5, 15, 6, 7, 8, 16, 9, 17 … 32.
    explicit CVLensMenuHelper(const sCatalogueData& data);
    CVLensMenuHelper();
};

class CVLensApertureMenuHelper : public CRationalMenuHelper {
public:
    static constexpr uint32_t kNoAperture = 0xFFFFFFFF;

    /// "CameraAperture#2", then by falling code the lens's widest aperture and the whole
    /// and half stops from its smallest aperture down to above the widest one.
    CVLensApertureMenuHelper(const sCatalogueData& data, int32_t lensIndex);
    explicit CVLensApertureMenuHelper(int32_t lensIndex);
};

class CVLensDistanceMenuHelper : public CRationalMenuHelper {
public:
    static constexpr uint32_t kMetricUnit = 2;

    /// "CameraAperture#2" (value 2), the lens's metric marks ("0.55") or its other marks
    /// (script 18 for unit 1, 17 for the other, around "3.5"), valued by unit, in scale
    /// order up to the first mark at a distance of 0 or less, then "SpecialCharacters#0"
    /// (value 2).
    CVLensDistanceMenuHelper(const sCatalogueData& data, int32_t lensIndex, bool metric);
    CVLensDistanceMenuHelper(int32_t lensIndex, bool metric);
};
