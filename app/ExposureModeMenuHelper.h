#pragma once
// The camera tool's menus of the camera's modes and ISO speeds. The mode helpers take the
// camera's available modes as a bit set: each set bit becomes one choice whose value is the
// bit number and whose text is the mode's message. The ISO helper lists speeds as decimal
// numbers; the selected text, read as an integer, is the ISO speed the host is told.

#include "app/MenuHelper.h"

#include <cstdint>
#include <vector>

class CExposureModeMenuHelper : public CRationalMenuHelper {
public:
    /// The value of the single "Label#26" choice of a camera without exposure modes.
    static constexpr uint32_t kNoMode = 255;

    /// With allModes, the eight modes 0 to 4 and 8 to 10 ("CameraExposureMode#<mode + 1>");
    /// without, "Label#26" alone.
    explicit CExposureModeMenuHelper(bool allModes);
    /// One choice per set bit i, rising, text "CameraExposureMode#<i + 1>" except that mode
    /// 10 shows "Label#26"; "Label#26" alone for an empty set.
    explicit CExposureModeMenuHelper(uint32_t modes);
};

class CFocusModeMenuHelper : public CRationalMenuHelper {
public:
    /// One choice per set bit among bits 0 to 3 ("FocusMode#<i>"); "Label#26" alone for an
    /// empty set. A set with only higher bits gives no choices.
    explicit CFocusModeMenuHelper(uint32_t modes);
};

class CLightmeterMenuHelper : public CRationalMenuHelper {
public:
    /// One choice per set bit among bits 0 to 6 ("LightMeterModes#<i>"); "Label#26" alone
    /// when none of them is set.
    explicit CLightmeterMenuHelper(uint32_t modes);
};

class CISOMenuHelper : public CMenuHelper<unsigned int> {
public:
    /// The value of the camera's special ISO choice ("CameraAperture#1").
    static constexpr uint32_t kSpecialSpeed = 0xFFFFFFFF;

    /// The speeds minimum, 2 × minimum, 4 × minimum … up to the maximum ("%u"); the
    /// doubling stops where it would pass 32 bits. "Label#26" alone for a minimum of 0.
    CISOMenuHelper(uint32_t minimum, uint32_t maximum);
    /// One choice per speed in list order ("%i"), -1 as the special choice; "Label#26"
    /// alone for an empty list.
    explicit CISOMenuHelper(const std::vector<int32_t>& speeds);
};
