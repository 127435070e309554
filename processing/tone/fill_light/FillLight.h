#pragma once
// Fill light: brightens the shadows of a 16-bit RGB image locally by a contrast-limited,
// tile-wise histogram equalisation of a tone-curved luminance. CClarify::CreateMap builds a
// CClarifyMap from an image (usually a reduced one): a grid of 21 x 21 nodes, each with a
// 1024-entry gain table over luminance. CClarify::AddFillLight multiplies every pixel of an
// image of any size by the gain it interpolates from the four surrounding nodes at its
// luminance. The fill amount bends the tone curve towards a shadow-lifting curve, the
// contrast amount raises the clip limit of the equalisation.
//
// Images are interleaved 16-bit RGB, three samples per pixel, rows packed. A built map is
// only read, so several threads may apply one map to different areas, each with its own
// CClarify.

#include "core/foundation/Geometry.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <memory>
#include <vector>

class CClarifyMap {
public:
    static constexpr int kNodes = 21;
    static constexpr int kBins = 1024;

    /// A map for an image of width x height: sizes set, tile sizes 0, gains (1, 1, 1), the
    /// node tables allocated (not cleared) and the bin table zero-filled. When the tables
    /// cannot be allocated fpClarifyMap stays null (logged).
    CClarifyMap(int width, int height, int nodesX, int nodesY, int bins);
    /// Sizes, tile sizes, node counts, bins, scale, tables and bin table; gains (1, 1, 1).
    CClarifyMap(const CClarifyMap& other);
    CClarifyMap& operator=(const CClarifyMap&) = delete;
    virtual ~CClarifyMap();

    /// The fBins entries of node (row, column); null without tables.
    float* Node(int row, int column) const;
    /// fNodesY x fNodesX x fBins.
    size_t TableSize() const;

    int fWidth;
    int fHeight;
    int fTileWidth = 0;
    int fTileHeight = 0;
    int fBins;
    int fNodesX;
    int fNodesY;
    double fMapScale = 1.0;
    CVector3 fGains{1, 1, 1};
    std::unique_ptr<float[]> fpClarifyMap;
    /// The bin of a 16-bit value (v / 64 once built).
    std::vector<uint16_t> fBinOfValue;

private:
    void Allocate();
};

class CClarify {
public:
    static constexpr int kCurveSize = 65536;

    /// For building a map: the amounts, and the fill curve and its square-root form made at
    /// once.
    CClarify(std::shared_ptr<CClarifyMap> map, double fillAmount, double contrastAmount);
    /// For applying a map only: amounts 0, no curves.
    explicit CClarify(std::shared_ptr<CClarifyMap> map);
    virtual ~CClarify();
    CClarify(const CClarify&) = delete;
    CClarify& operator=(const CClarify&) = delete;

    /// Replaces fpMap with a map built from the width x height image with the white-balance
    /// gains. A missing buffer, a size that is not positive or gains without a positive green
    /// leave no map (logged).
    void CreateMap(const uint16_t* rgb, int width, int height, const CVector3& gains);
    /// Multiplies each pixel of the area (full-image coordinates; rgb holds the area's pixels)
    /// by the map's gain. fullHeight is the height of the whole image the area belongs to: the
    /// map's tiles are scaled by fullHeight / map height, an integer quotient, or the exact
    /// ratio for an image smaller than the map's. Pixels whose weighted luminance reaches
    /// 65536 keep their values. Without a map, without node tables, or for an area or height
    /// that does not fit, nothing changes (logged).
    void AddFillLight(const CXRect& area, uint16_t* rgb, int fullHeight, const CVector3& gains) const;

    /// The fill curve (65536 entries) and its square-root form: entry j is the fill curve at
    /// trunc(sqrt(j / 65536) x 65535). Empty when not made.
    const std::vector<float>& GetFillCurve() const { return fFillCurve; }
    const std::vector<float>& GetSqrtCurve() const { return fSqrtCurve; }
    const std::shared_ptr<CClarifyMap>& GetMap() const { return fpMap; }
    /// The fill amount as the curves use it (the given one x 0.56 once made).
    double GetFillAmount() const { return fFillAmount; }

    /// The 1024 clip-limit factors of the equalisation at a bin scale.
    std::vector<double> ComputeClipLimits(double scale) const;

private:
    void MakeToneTables(double fillAmount);
    /// The padded plane of curved luminances.
    std::vector<uint16_t> MakeLuminancePlane(const uint16_t* rgb, int width, int height, int paddedWidth,
                                             int paddedHeight, const CVector3& gains) const;
    void BuildNodeTables(CClarifyMap& map, const std::vector<uint16_t>& plane, int paddedWidth, int paddedHeight,
                         const std::vector<double>& limits) const;
    void MakeGainTables(CClarifyMap& map) const;

    std::vector<float> fFillCurve;
    std::shared_ptr<CClarifyMap> fpMap;
    int fCurveSize = kCurveSize;
    std::vector<float> fSqrtCurve;
    double fFillAmount = 0;
    double fContrastAmount = 0;
    float fWindowScale = 1.0f;
};

/// 4r weights: 1, 2, ..., r, then r + 1 repeated 2r times, then r, ..., 1.
std::vector<int32_t> MakeTrapezoidWeights(int r);
/// The weighted histogram of the window around (cx, cy) of a plane: the window spans
/// [max(0, cx - 2rx), min(width - 1, cx + 2rx)) and the same for rows; each sample adds
/// wx[2rx + x - cx] + wy[2ry + y - cy] to the bin of its value. Returns the total.
int64_t AccumulateHistogram(const uint16_t* plane, int width, int height, int rx, int ry, int64_t* bins, int n,
                            const uint16_t* binOfValue, int cx, int cy, const int32_t* wx, const int32_t* wy);
/// Clips every bin at max(mean, trunc(limit_k x total / n)) and spreads the excess over the
/// bins below their limits, then the rest in steps of (n - 1) / q.
void ClipHistogram(int64_t* bins, int n, const double* limits, int64_t total);

/// A map built from the image with the amounts.
std::shared_ptr<CClarifyMap> CreateClarifyMap(const uint16_t* rgb, int width, int height, const CVector3& gains,
                                              double fillAmount, double contrastAmount);
/// A map built from the image and applied to the whole of it, in place.
void ApplyFillLight(uint16_t* rgb, int width, int height, const CVector3& gains, int fillAmount, int contrastAmount);
/// A kept map applied to an area (full-image coordinates) of an image of fullHeight rows.
void ApplyFillLightWithMap(uint16_t* rgb, const CXRect& area, int fullHeight, std::shared_ptr<CClarifyMap> map,
                           const CVector3& gains);
