#pragma once
// The aperture (f-number) and exposure-time menus of the camera tool. Their choices come
// from the lists the camera reports itself, shown in reverse order, or from fixed tables of
// standard values cut to the camera's limits. Every value is a packed ratio (f/5.6 is
// 32768/5851, 1/125 s is 1/125); an aperture text is the bare f-number ("5.6"), an exposure
// text a fraction, a decimal or a clock-style duration ("1/125", "0.5", "1:04").
//
// Table rows carry a mask of the stop scales they belong to: 1 whole stops, 2 half stops,
// 4 third stops (a whole stop carries 7). A constructor's step mask keeps the rows that
// share a bit with it; the camera tool passes 7. The tables are constant data, built once.

#include "app/MenuHelper.h"

#include <cstdint>
#include <string>

struct sCameraLensRange;

class CApertureMenuHelper : public CRationalMenuHelper {
public:
    /// The single choice `text` with value 0: the camera reports a fixed aperture text.
    explicit CApertureMenuHelper(const std::string& text);
    /// The aperture menu of a camera: "Label#26" alone when the timing is not set from here
    /// or `settable` is false; else an optional leading "CameraAperture#1" (value 1/0), then
    /// the camera's own list reversed when it has as many names as values, or else the
    /// rows of the half-and-third-stop table (body mode known) or the third-stop table
    /// between the smallest f-number less 1 % and the largest plus 1 %.
    CApertureMenuHelper(bool settable, const sCameraLensRange& range, bool bodyModeKnown, bool leadingChoice,
                        uint32_t stepMask);
    /// A copy of another helper's choices, then "CameraAperture#1" with value 1/0 when
    /// `trailingChoice` is set.
    CApertureMenuHelper(const CMenuHelper<unsigned int>& source, bool trailingChoice);
};

class CExposureMenuHelper : public CRationalMenuHelper {
public:
    /// The single choice `text` with value 0.
    explicit CExposureMenuHelper(const std::string& text);
    /// The exposure-time menu of a camera: "Label#26" alone when the timing is not set from
    /// here, or when the time is not settable while the body reports a mode; else the
    /// camera's own list reversed when it has as many names as values; else the list of
    /// times (rising) for the case, cut to the shortest and longest time, followed by
    /// "-", "B" (1/0) with bulb or toggle support and "T" (3/0) with toggle support.
    CExposureMenuHelper(bool settable, const sCameraLensRange& range, bool bodyModeKnown, uint32_t stepMask);
};

/// True when the aperture is a whole stop of the standard scale (f/1 to f/128).
bool IsListedApertureValue(uint32_t value);
/// True when the time lies within 1/12 stop of a power of two seconds, or is a whole stop
/// of the standard scale (1/16000 s to 4080 s); false for a value that is not a number.
bool IsListedShutterValue(uint32_t value);
