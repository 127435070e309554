#pragma once
// CGradientInterpolate: the gradient-directed interpolator of one mosaic tile. At every site it
// measures eight directional gradients on a high-passed, smoothed copy of the mosaic and on
// the mosaic itself, keeps the directions whose gradients stay below adaptive thresholds and
// estimates the missing colours along those directions from local green-to-colour ratios. A
// refinement pass cleans the colour differences, and a colour filter (strength above 0)
// smooths them with recursive filters away from edges.
//
// Directions are numbered 0 N, 1 E, 2 S, 3 W, 4 NE, 5 SE, 6 SW, 7 NW. A direction word has
// bit d set for every chosen direction and their number in bits 8 to 11; 0x08FF means all
// eight, used when none was chosen.
//
// The object is made once for the largest tile and reused; its planes keep their contents
// between tiles, and the parts a pass does not reach keep older values.

#include "processing/demosaic_interp/BaseInterpolate.h"
#include "processing/demosaic_interp/PlaneBlocks.h"

#include <cstdint>
#include <memory>

class CGradientInterpolate : public CBaseInterpolate {
public:
    /// width and height are rounded up to multiples of 8. A threshold scale of 0 keeps the
    /// default floors (50, 400) and the dark level (clamped to 1..100); another divides them.
    CGradientInterpolate(int32_t width, int32_t height, int32_t darkLevel, double thresholdScale);
    ~CGradientInterpolate() override;

    bool IsValid() override;
    void SetColorFilter(int32_t strength) override { fColorFilter = strength; }
    void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height) override;
    const uint16_t* GetLuminance() override;
    const int16_t* GetChromaRed() override;
    const int16_t* GetChromaBlue() override;
    int32_t GetMargin() override;
    int32_t GetRowLength() override { return fWidth; }

    /// Gradient decisions and colour estimates into fRed, fGreen, fBlue and fDirections.
    virtual void GradientPass(const uint16_t* mosaic, int32_t w, int32_t h);
    /// Conversion, neighbour clamp, refinement and colour filter into the output planes.
    virtual void RefinePass(int32_t w, int32_t h);

    enum : int16_t {
        kPassPreFilter = 0x01,
        kPassGreen = 0x02,
        kPassOpposite = 0x08,
        kPassGreenSites = 0x10,
        kPassConvert = 0x20,
        kPassRefine = 0x40,
        kPassAll = 0x7B,
    };

    /// Planes whose blocks the thread keeps for its next interpolator: zero-filled, but for
    /// those every pass writes before it reads them (see the constructor).
    template <class T>
    using Plane = planeblocks::tPlane<T>;

    Plane<uint16_t> fSmoothLum;
    int32_t fColorFilter = 0;
    uint16_t fDarkLevel = 1;
    int16_t fPassFlags = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    /// The prefilter's green ratios along the rows and the columns and the gains from them;
    /// each row holds its even columns, then its odd ones (column c at (c & 1) fWidth / 2 +
    /// c / 2), so that the sites of one colour read adjacent values.
    Plane<float> fWeightH;
    Plane<float> fWeightV;
    Plane<float> fGain;
    Plane<uint16_t> fLuminance;
    Plane<int16_t> fChromaR;
    Plane<int16_t> fChromaB;
    Plane<uint16_t> fEdgeMask;
    Plane<uint16_t> fBayerFilt1;
    Plane<int16_t> fBayerFilt2;
    Plane<uint16_t> fLumFilt;
    Plane<int16_t> fChromaRFilt;
    Plane<int16_t> fChromaBFilt;
    Plane<uint16_t> fRed;
    Plane<uint16_t> fGreen;
    Plane<uint16_t> fBlue;
    Plane<uint16_t> fDirections;
    Plane<uint16_t> fPassLum;
    Plane<int16_t> fPassChromaR;
    Plane<int16_t> fPassChromaB;
    /// Absolute differences of neighbouring samples for the site gradients, ten planes one
    /// after the other, rows split by column parity as fGain's (see DifferencePlanes); scratch,
    /// written before each use.
    std::unique_ptr<uint16_t[]> fDifferences;
    int16_t fThresholdFloor = 50;
    int16_t fThresholdFloor2 = 400;

    /// False for a subclass that computes in planes of its own and took only the prefilter,
    /// direction and output planes of this class.
    bool fAllPlanes = true;

    /// The green-to-colour ratio at a green sample g0 along one axis, with the greens gm, gp
    /// two samples before and after it and the other colour cm, cp one sample before and after.
    static float GreenRatio(int32_t g0, int32_t gm, int32_t gp, int32_t cm, int32_t cp, int32_t darkLevel);

protected:
    struct sOutputPlanesOnly {};
    /// Allocates fBayerFilt1, fBayerFilt2, fDirections and the final and pass output planes
    /// only; the other planes stay null.
    CGradientInterpolate(int32_t width, int32_t height, int32_t darkLevel, double thresholdScale, sOutputPlanesOnly);

private:
    /// The absolute differences of neighbouring samples of the prefiltered plane and the
    /// mosaic that the site gradients sum, for rows and columns 2 to size - 2 of a tile.
    void DifferencePlanes(const uint16_t* mosaic, int32_t w, int32_t h);
    /// The greens of count colour sites of row y two columns apart from column first, from
    /// their gradient sums and chosen directions (GradientsRow) and the mosaic rows y - 1, y
    /// and y + 1 split by column parity; est is scratch of 8 kRowSites values.
    void GreensRow(const uint16_t* mosaic, const uint16_t* const split[3], int32_t y, int32_t first, int32_t count,
                   const int32_t* sums, const uint32_t* chosen, int32_t* est);
    /// The gradients of count sites of row y two columns apart from column first, one row of
    /// each of the sixteen sums after the other in out (a 0..7, then b 0..7), and their chosen
    /// directions, from the difference planes in loops over the row.
    void GradientsRow(int32_t y, int32_t first, int32_t count, bool greenSite, int32_t* out, uint32_t* bits) const;
    void OppositeColour(int64_t at, uint16_t* target, const uint16_t* source);
    /// The colours of a green site from its chosen directions.
    void ColoursAtGreenSite(int64_t at, uint32_t bits);
    void ColorFilter(int32_t w, int32_t h);
    /// GreenRatio at the prefilter's sites into fWeightH and fWeightV.
    void GreenRatios(const uint16_t* mosaic, int32_t w, int32_t h);
};
