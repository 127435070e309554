#pragma once
// Arithmetic of rotated images and crops on the template point and rectangle.
//
// Angles are in degrees. A positive angle turns (x, y) into (cos a x - sin a y,
// sin a x + cos a y): in image coordinates, where y grows downward, a clockwise turn on the
// screen. Relative crops are rectangles in 0 to 1 on the bounding box of the rotated image;
// with the unrotated-frame flag set, a crop's centre offset is not turned with the picture and
// only the image dimensions follow quarter turns.

#include "core/foundation/Geometry.h"

using tRelativeRect = CTemplateRect<double>;
using tPointD = CTemplatePoint<double>;

/// p turned about the origin.
tPointD RotatePoint(const tPointD& p, double angle);
/// A relative point turned about (0.5, 0.5).
tPointD RotatePointAboutCentre(const tPointD& p, double angle);
/// The axis-aligned bounds of the rectangle turned about its own centre.
tRelativeRect RotatedBoundingRect(const tRelativeRect& r, double angle);
/// Replaces a degenerate rectangle (width or height below 1e-5) by the unit square; true when
/// it then lies inside the unit square (far edges with a tolerance of 1e-5). The output, when
/// given, receives the rectangle, clamped to the unit square when it lies outside.
bool ClampRelativeRect(tRelativeRect& r, tRelativeRect* out = nullptr);
/// A relative crop of the rotated image as a pixel rectangle of the crop's size centred where
/// the crop's centre falls in the unrotated w x h image.
tRelativeRect RotatedRelativeToPixelRect(int w, int h, const tRelativeRect& r, bool unrotatedFrame, double angle);
/// The inverse of RotatedRelativeToPixelRect; the zero rectangle for an empty image.
tRelativeRect PixelToRotatedRelativeRect(int w, int h, const tRelativeRect& pixels, bool unrotatedFrame, double angle);
/// A relative crop as whole pixels of the unrotated image; each pair of edges is rounded so that
/// the rounded width (height) is the rounded real width (height).
CTemplateRect<int> RelativeToPixelRect(int w, int h, const tRelativeRect& r, bool clamp, double angle);

/// The Lanczos kernel of order 4.
double Lanczos4(double t);
/// Eight weights for a fractional offset f, normalised to sum 1; weight i applies to the
/// source sample at offset i - 3 from the target.
void ComputeLanczos4Weights(double weights[8], double f);

/// Splits an angle outside -45..45 into quarter turns (returned, 0 to 3) and a residual left in
/// angle, within -45..45.
int SplitQuarterTurns(double& angle);
/// Turns a relative crop by q quarter turns (flag clear; returns true when it did) or, with the
/// flag set, swaps the dimensions for an odd q.
bool RotateRelativeRectQuarterTurns(int q, int& width, int& height, tRelativeRect& r, bool unrotatedFrame);
/// Moves, and where moving is not enough shrinks with its aspect kept, a pixel crop of a w x h
/// image turned by angle so that its turned corners lie inside the image. The centre stays
/// where it can. adjusted is set when anything changed.
tRelativeRect FitRotatedCrop(int w, int h, const tRelativeRect& crop, bool unrotatedFrame, bool& adjusted,
                             double angle);
/// Re-expresses a relative crop made under oldAngle for newAngle, fitted inside the image.
void ChangeCropRotation(tRelativeRect& out, int w, int h, const tRelativeRect& crop, bool unrotatedFrame,
                        double oldAngle, double newAngle);
/// True when the crop fits the image turned by angle without adjustment. The output, when
/// given, receives the crop, fitted or clamped when it does not fit.
bool CheckCropFitsRotation(int w, int h, tRelativeRect& crop, tRelativeRect* out, double angle);
