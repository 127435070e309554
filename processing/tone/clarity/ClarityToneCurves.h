#pragma once
// Clarity's own tone curves: a shadow lift and a highlight compression around a pivot grey
// level, their combination, the inverse of a curve, the mapping of a float image through a
// curve, and the spline gradation of the key "clsf".
//
// A curve is 65536 floats: entry i is the output for the input i / 65535, both on the unit
// scale. Amounts are in percent; the pivot is a grey level on the 16-bit scale.

#include "core/image/GenImage.h"

#include <cstdint>
#include <memory>
#include <vector>

using ToneCurve = std::vector<float>;

/// CombineToneCurves of the shadow curve and the highlight curve; the identity for amounts 0.
ToneCurve MakeClarityToneCurve(int shadowAmount, int highlightAmount, int pivot);
/// The gamma lift ("MaxShadowGamma", default 2) of the levels below the pivot (limited to
/// 0.5 % ... 99.5 % of full scale), the identity from the pivot on; mixed with the identity by
/// the amount.
ToneCurve MakeShadowCurve(int amount, int pivot);
/// The mirrored compression ("MaxHRGamma", default 5) of the levels above 1.2 x the pivot,
/// the identity below; mixed with the identity by the amount.
ToneCurve MakeHighlightCurve(int amount, int pivot);
/// shadow[i] + highlight[i] - i / 65535. Curves of different lengths are logged and give the
/// shadow curve.
ToneCurve CombineToneCurves(const ToneCurve& shadow, const ToneCurve& highlight);
/// The inverse of a rising curve, sampled at the outputs j / n and interpolated linearly
/// between the two entries that bracket each; where the curve does not rise the inverse takes
/// the start of that segment. With the key "DumpPyramids" the result goes to "inverse.txt"
/// in the dump folder.
ToneCurve InvertCurve(const ToneCurve& curve);
/// A copy of a float image (any number of channels) with every sample v replaced by
/// curve[trunc(v x 65535)], the index clamped to the curve. Null (logged) for an image that is
/// not a valid float image or an empty curve.
std::unique_ptr<CGenImage> ApplyCurve(const CGenImage& image, const ToneCurve& curve);
/// The natural cubic spline through the thirteen knots of the gradation, moved toward their
/// targets by "clsf" x 0.56 percent, scaled by 1/65536; the identity x 65535/65536 without
/// the key. With "DumpPyramids" the strength and the curve go to "gradation.txt".
ToneCurve MakeClsfGradation();

/// The index of a lookup by trunc(v x 65535) (in single precision) into a table of `size`
/// entries, clamped to it; NaN gives 0.
inline size_t CurveIndex(float v, size_t size)
{
    const float x = v * 65535.0f;
    if (!(x >= 0.0f) || size == 0)
        return 0;
    return x >= float(size - 1) ? size - 1 : size_t(x);
}
