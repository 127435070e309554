#pragma once
// Crop editing inside the outline of a keystoned image: the quad of the corrected image
// (CKeystone::GetOutline, normalised y up), how far points reach beyond it, hit tests of a
// crop's edges, and drags and moves of a crop that keep it inside the outline. The fitting
// of a crop under new parameters and the estimate from guide points are members of
// CKeystone.

#include "processing/lens/Keystone.h"

#include <vector>

/// The hit flags of a crop's edges.
enum eCropHit : int { kCropHitLeft = 1, kCropHitRight = 2, kCropHitTop = 4, kCropHitBottom = 8 };

/// An edge of a quad: its outward unit normal and its start vertex.
struct sKeystoneEdge {
    tKeyPoint Normal;
    tKeyPoint Start;
};

/// The arithmetic mean of the points; (0, 0) for none.
tKeyPoint Centroid(const std::vector<tKeyPoint>& points);
/// (left, top), (right, top), (right, bottom), (left, bottom).
std::vector<tKeyPoint> RectCorners(const tKeyRect& r);
/// left = min x, right = max x; flag 0: top = min y, bottom = max y; flag 1 the other way.
tKeyRect RectFromPoints(const tKeyPoint& a, const tKeyPoint& b, int flag);
/// Whether the point lies inside the quad (on an edge counts as inside).
bool IsInsideQuad(const std::vector<tKeyPoint>& quad, const tKeyPoint& p);
/// How far the farthest point reaches beyond the edge, seen from the centre: its distance
/// along the normal over the edge's; 0 when the centre lies outside the edge.
double EdgeRatio(const std::vector<tKeyPoint>& points, const tKeyPoint& centre, const sKeystoneEdge& edge);
/// The factor by which the points, seen from the centre, exceed the quad (at most 1 inside
/// it); 1 for a quad that is not convex or has no area.
double MaxEdgeRatio(const std::vector<tKeyPoint>& quad, const std::vector<tKeyPoint>& points,
                    const tKeyPoint& centre);
/// The edges of a crop rectangle near the point (within 4): eCropHit flags; 0 for an empty
/// rectangle or a point farther out.
int HitTestCropRect(const tKeyRect& rect, const tKeyPoint& p);
/// The corner that stays fixed while the grabbed edges move; the point itself for no flags.
tKeyPoint CropDragAnchor(const tKeyRect& rect, const tKeyPoint& p, int flags);
/// The crop dragged to the mouse with the grabbed edges, kept inside the quad; a positive
/// aspect keeps width over height. An anchor outside the quad is pulled inside (written
/// back).
tKeyRect ConstrainCropDrag(const std::vector<tKeyPoint>& quad, const tKeyRect& rect, const tKeyPoint& mouse,
                           int flags, tKeyPoint& anchor, double aspect);
/// As much of the wanted move as the quad allows the crop, sliding along edges it meets (at
/// most three contacts); the wanted move unchanged for a quad that is not convex.
tKeyPoint ConstrainCropMove(const std::vector<tKeyPoint>& quad, const tKeyRect& rect, const tKeyPoint& move);
