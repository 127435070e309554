#pragma once
// CDustPoint: one dust spot the user marked, in full-resolution pixels of the unrotated image,
// with its strength ("Amount"), a type the removal carries along without reading, and, once
// estimated, its gain map: an n x n grid (n = 2 * ceil(Radius)) of factors that lift the dimmed
// pixels back to their surroundings. A gain map belongs to the spot's current position, radius
// and amount; changing any of them drops it.
//
// Spots come from settings files, so their values are not trusted: a spot whose centre,
// radius or amount is not finite or lies beyond the limits below has no window (IsUsable),
// and the removal skips it (logged) instead of sizing buffers by it.
//
// Keyed form: "streamableVersion" 1, "X", "Y", "Radius", "Amount" (reals), "Type" (integer)
// and, when read, an optional "GainMap" data block of floats in host order; this system never
// writes the block. The stream form is the version byte alone.

#include "core/foundation/Geometry.h"
#include "core/records/ImageCorrectionObjects.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sRawDescription;

class CDustPoint : public CDustPointValues {
public:
    /// The largest radius and the largest centre coordinate of a usable spot, in pixels. The
    /// radius bounds what one estimation holds: about ten float images of its window.
    static constexpr double kMaxRadius = 500;
    static constexpr double kMaxCoordinate = 1000000;
    /// The pixels of a spot's window beyond its bounding square, on every side.
    static constexpr int32_t kWindowMargin = 10;

    CDustPoint() = default;
    CDustPoint(int32_t type, double x, double y, double radius, double amount);
    CDustPoint(const CDustPoint&) = default;
    /// X, Y and Radius times factor; Amount and Type kept; no gain map, not pending.
    CDustPoint(const CDustPoint& other, double factor);
    CDustPoint& operator=(const CDustPoint&) = default;
    ~CDustPoint() override;

    int8_t GetVersion() const override { return 1; }
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Clears the gain map first; a "GainMap" block of b bytes gives b / 4 floats. A block
    /// larger than the map of the largest usable spot is not taken (logged).
    int16_t ReadKeys(CKeyCoder& coder) override;

    double GetX() override { return fX; }
    double GetY() override { return fY; }
    double GetX() const { return fX; }
    double GetY() const { return fY; }
    double GetRadius() const { return fRadius; }
    double GetAmount() const { return fAmount; }
    int32_t GetType() const { return fType; }
    void SetType(int32_t type) { fType = type; }

    /// Each stores its values and drops the gain map unless they equal the current ones.
    void SetPosition(double x, double y);
    void SetRadius(double radius);
    void SetAmount(double amount);

    /// Frees the gain map and clears the pending flag.
    void ClearGainMap() override;
    /// The gain map (null when there is none) and its element count.
    const float* GetGainMap(uint32_t& count) const;
    /// Clears, then keeps a copy of count floats when values is given and count is not 0.
    void SetGainMap(const float* values, uint32_t count);
    bool HasGainMap() const { return !fGainMap.empty(); }
    /// The side of a gain map made for this spot: 2 * ceil(Radius); 0 for an unusable spot.
    int32_t GetGainMapSide() const;
    /// True when the stored map has exactly GetGainMapSide() squared elements, the only shape
    /// its readers can index; any other stored map counts as none.
    bool HasUsableGainMap() const;
    /// Set while a background estimation of this spot's map is queued.
    bool IsGainMapPending() const { return fGainMapPending; }
    void SetGainMapPending(bool pending) { fGainMapPending = pending; }

    /// Centre, radius and amount finite and within the limits above.
    bool IsUsable() const;
    /// 2 * ceil(Radius) + 20: the spot's bounding square with its margin; 0 when unusable.
    int32_t GetWindowSize() const;
    /// The window square centred on (int X, int Y), half side GetWindowSize() / 2; empty when
    /// unusable.
    CXRect GetWindowRect() const;
    /// (X - Radius, Y - Radius, X + Radius, Y + Radius), each edge truncated; empty when unusable.
    CXRect GetSpotRect() const;
    /// Whether this spot's window meets the other spot's disk square.
    bool OverlapsWindow(const CDustPoint& other) const;

private:
    double fX = 0;
    double fY = 0;
    double fRadius = 0;
    double fAmount = 0;
    int32_t fType = 0;
    std::vector<float> fGainMap;
    bool fGainMapPending = false;
};

using tDustPoints = std::vector<CDustPoint>;

/// A cache key of the list: "_%f%f%f%f_" of X, Y, Radius and Amount per spot, each piece cut
/// at 99 characters; empty for an empty list.
std::string BuildDustKey(const tDustPoints& spots);

/// The distortion correction of a render's lens, as the dust removal needs it: whether the
/// lens has data, and where a position lands once the distortion is corrected.
class CDustLensCorrection {
public:
    virtual ~CDustLensCorrection() = default;
    virtual bool HasLensData() const = 0;
    /// Writes the corrected position of in into out; preScale first scales by the
    /// correction's size ratios (the dust removal passes false).
    virtual void CorrectPoint(const CTemplatePoint<double>& in, CTemplatePoint<double>& out, bool preScale) = 0;
};

/// What a lens correction is built from, in the order the lens layer takes it.
struct sDustLensParams {
    int32_t first = 0;
    int32_t second = 0;
    int32_t third = 0;
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    double firstReal = 0;
    double secondReal = 0;
    int32_t orientation = 0;
    const sRawDescription* description = nullptr;
};

using DustLensCorrectionMaker = std::function<std::unique_ptr<CDustLensCorrection>(const sDustLensParams&)>;
/// Registered by the lens layer (empty: removes). Without one, spot positions are not
/// remapped, as for a lens without data.
void SetDustLensCorrectionMaker(DustLensCorrectionMaker maker);
/// A lens correction from the registered maker, or null when none is registered.
std::unique_ptr<CDustLensCorrection> NewDustLensCorrection(const sDustLensParams& params);

/// The spots in the frame of a rendered image: each centre turned by orientation minus the
/// sensor's rotation in the full width x height image, then moved by the lens correction
/// when it has data; kept (as a new spot without gain map) when (int x, int y) lies inside
/// rect grown by int(Radius + 1). The order is kept; unusable spots are dropped (logged).
tDustPoints TransformDustPoints(CDustLensCorrection* lens, const tDustPoints& spots, const CXRect& rect,
                                int32_t orientation, int32_t sensorType, int32_t fullWidth, int32_t fullHeight);

/// A dust spot of any registered kind as a CDustPoint: a copy of one, or one read from the
/// other's keyed form.
CDustPoint ToDustPoint(CDustPointValues& spot);
