#pragma once
// The dust gain estimator. Dust dims a disk of pixels without changing their colour, so the
// estimate treats the shadow as a smooth change of luminance: it groups pixels by
// chromaticity, fits small planes to the corrected luminance around every pixel and carries
// the level of the ring around the spot into the disk along those planes, in eight sweeps
// (four frames turned by 0, 90, 180 and 270 degrees, each swept forwards and backwards),
// refined over up to eight iterations with a stop test.
//
// Images are CGenImage windows of side w centred on the spot. The gain image has three float
// channels: 0 is 0 inside the disk and 1 outside, 1 the cumulative gain (the result), 2 is
// not used. A state image of the sweeps holds the confidence (0 undetermined, 0.1 or more
// determined) in channel 0 and the relative gain in channel 1. A plane image holds (a, b, c,
// weight) per pixel for z = a x + b y + c in the frame of a sweep; weight 0 means no plane.
//
// Arithmetic is single precision where the steps say so; every conversion to an integer
// truncates toward zero. Debug key: "maxGainLimit" replaces the stop test's limit.

#include "core/foundation/Geometry.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/ResultCode.h"
#include "processing/rawcorrection/DustPoint.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CGenImage;

// ---- directional gain propagation ---------------------------------------------------------

/// The plane tolerance of a sweep: (float((Amount - 1) / 100) + 1 / threshold / 2500)^2; a
/// threshold of 0 gives infinity.
float DustPlaneTolerance(double amount, float threshold);
/// Each pixel's plane of source re-expressed in the sweep coordinates of angle (0, 90, 180 or
/// 270; others copy) and stored at the same pixel of destination (same shape, 4 channels).
void RotatePlaneCoefficients(const CGenImage& source, int32_t angle, CGenImage& destination);
/// One forward and one backward sweep over the spot's band at angle, blended into state.
void PropagateGainPass(const CDustPoint& spot, int32_t side, CGenImage& state, const CGenImage& planes,
                       int32_t angle, float threshold);
/// The rule for the pixel at sweep coordinates (x, y).
void PropagateGainPixel(CGenImage& state, const CGenImage& planes, int32_t x, int32_t y, int32_t angle, bool forward,
                        float tolerance);
/// Cross-fades channels 0 and 1 of first toward second over the sweep rows low .. high - 1 of
/// angle: the first 30 % keep first, the last 30 % take second.
void BlendSweepResults(CGenImage& first, const CGenImage& second, int32_t low, int32_t high, int32_t angle);
/// Fills each undetermined run of a sweep row of the band by a straight line between the
/// gains at its two ends; a run still open at the row's end stays.
void InterpolateGainGaps(const CDustPoint& spot, int32_t side, CGenImage& state, int32_t angle);

// ---- the estimator ------------------------------------------------------------------------

/// Least-squares plane z = a x + b y + c through (x, y, z) points; false (all three the
/// largest float) when the normal equations' determinant is below 2^-23 in magnitude.
struct sPlanePoint {
    double x, y, z;
};
bool FitPlane(const std::vector<sPlanePoint>& points, float& a, float& b, float& c);
/// The exact median of the (2h + 1)^2 window of one channel of a float image, over the spot's
/// central square; h = 0 changes nothing. Reads past the image repeat its edge.
void MedianFilterChannel(const CDustPoint& spot, CGenImage& image, int32_t channel, int32_t h);
/// Copies the pixels when element size, channels, width and height agree; else nothing.
void CopyImageData(CGenImage& destination, const CGenImage& source);
/// Fills channels 0 and 1 of gain (float, 3 channels, the source's size) for a 16-bit source
/// window of 3 channels, or 1 channel taken as grey. matrix maps normalised RGB to XYZ.
/// False (logged) when the images do not have these shapes.
bool EstimateDustGain(const CDustPoint& spot, const CGenImage& source, CGenImage& gain, const CMatrix3x3& matrix);
/// The working images of the estimate, kept by a caller that estimates several spots on one
/// thread: an estimate whose window has the side of the one before reuses them, cleared or
/// copied as new ones would start, instead of allocating and first touching nine images.
struct sDustGainWorkspace {
    sDustGainWorkspace();
    ~sDustGainWorkspace();
    std::unique_ptr<CGenImage> images[9];
};
/// EstimateDustGain in the images of workspace; the same gains.
bool EstimateDustGain(const CDustPoint& spot, const CGenImage& source, CGenImage& gain, const CMatrix3x3& matrix,
                      sDustGainWorkspace& workspace);

/// The camera colour matrix of a sensor at a colour temperature, as the colour layer gives
/// it (kelvin, sensor type, sensor variant, flag).
using DustColorMatrixProvider = std::function<CMatrix3x3(int32_t, int32_t, int32_t, int32_t)>;
/// Registered by the colour layer (empty: removes).
void SetDustColorMatrixProvider(DustColorMatrixProvider provider);
/// The provider's matrix, or the identity (logged once per process) when none is registered.
CMatrix3x3 GetDustColorMatrix(int32_t kelvin, int32_t sensorType, int32_t variant, int32_t flag);

/// One window of a 16-bit interleaved image prepared for dust work. The image wraps the
/// caller's buffer (rect's width x height pixels, rows lineBytes apart, -1 for packed)
/// without owning it.
class CDust {
public:
    CDust(const CXRect& rect, uint16_t* buffer, const CMatrix3x3& matrix, int32_t channels, int32_t lineBytes = -1);
    virtual ~CDust();
    CDust(const CDust&) = delete;
    CDust& operator=(const CDust&) = delete;

    /// The spot's window in this image: (int X, int Y) grown by int(10 + Radius) on every
    /// side, moved by the origin; empty for an unusable spot.
    CXRect GetWindowRect(const CDustPoint& spot) const;
    /// Estimates the spot over the wrapped a x a window and stores its gain map (n x n,
    /// n = 2 * ceil(Radius), border 1.0). False (logged) when there is no map to make.
    bool ComputeGainMap(CDustPoint& spot, int32_t side);
    /// Estimates every spot on the image as it is, then multiplies the image by the gains in
    /// list order. Spots are estimated on min(spots, threads) threads (the hardware's, 8 when
    /// it reports none, or SetThreadCount's), joined before any pixel changes. 0.
    int32_t RemoveDust(const tDustPoints& spots);
    /// RemoveDust of the spots scaled by factor (X, Y, Radius); the list is not changed.
    int32_t RemoveDustScaled(const tDustPoints& spots, double factor);
    /// 0 uses the hardware's thread count.
    void SetThreadCount(uint32_t threads) { fThreads = threads; }
    /// Asked before each worker starts (its part's index); false refuses the start as the
    /// system may. A worker that does not start leaves its part, and those after it, to the
    /// calling thread. Empty: every start is tried.
    void SetThreadStartGate(std::function<bool(size_t part)> gate) { fThreadGate = std::move(gate); }

    const CGenImage& GetImage() const { return *fImage; }
    const CMatrix3x3& GetMatrix() const { return fMatrix; }

private:
    CXPoint fOrigin;
    CMatrix3x3 fMatrix;
    std::unique_ptr<CGenImage> fImage;
    int32_t fMargin = CDustPoint::kWindowMargin;
    uint32_t fThreads = 0;
    std::function<bool(size_t)> fThreadGate;
};

/// The ranges [first, end) of n spots on threads workers (0 counts as 8): parts = min(n,
/// threads), boundary i at i * n / parts.
std::vector<std::pair<size_t, size_t>> DustWorkParts(size_t n, uint32_t threads);

/// Gain maps for spot i from buffer i, an a x a window of channels interleaved 16-bit samples
/// (a = spots[i].GetWindowSize()) centred as GetWindowRect places it. kVarERROR when there are
/// no buffers or fewer spots than buffers; unusable spots are skipped (logged).
ResultCode ComputeDustGainMaps(const std::vector<uint16_t*>& buffers, tDustPoints& spots, int32_t channels);
