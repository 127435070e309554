#pragma once
// CCorrectChromaticAberration: the radial lens model of one capture turned into sampling maps.
// For every output pixel each colour plane is read at a radially displaced point of the
// uncorrected image, so that lateral chromatic aberration (red and blue imaged at another
// scale than green) and distortion disappear; a radial gain curve corrects light fall-off.
//
// Two models: the built-in lens tables (three coefficient sets k1..k5 per lens, thousandths,
// the radius in millimetres on the sensor: a point p reads from p - F(rho)/1000 (p - c)) and
// the radial part of a DNG WarpRectilinear opcode (a point reads from c + G(t) (p - c),
// G(t) = kr0 + kr1 t^2 + kr2 t^4 + kr3 t^6).
//
// Correction flags: 1 lateral chromatic aberration, 2 distortion, 4 light fall-off.
//
// The full-resolution resamplers evaluate the displacement once per 2 x 2 block of a plane and
// interpolate with a separable four-point cubic, each result clamped to the range of its four
// nearest source samples (no ringing). Previews go through a process-wide lens map (integer
// source positions, 512 phases and gains per pixel) that is rebuilt only when the lens, the
// size, the flags or the amount change; the lens-map lock guards it.
//
// An object serves one thread at a time; the band workers of CorrectRgbImage and ApplyLensMap
// keep resampling state of their own.
//
// Debug keys: "OptAxisX", "OptAxisY" (pixels added to the optical centre), "OldDC" (older
// distortion without zoom), "distZoom" (the zoom becomes 1 / value; values <= 0 are
// ignored), "logDistZoom", "ThumbLensInterpol" (lens-map kernel: 0 Lanczos-2, 1 bilinear,
// 3 Lanczos-3, else cubic), "LensMapScalar" (the lens map without its vector paths),
// "LensVectorWidth" (512, 256 or 0: the widest vectors the lens map, the in-place mosaic
// pass and the RGB resampler may use), "LensMapGroups" (0: the lens map's 512-bit path one
// pixel at a time, not sixteen).

#include "core/foundation/Geometry.h"
#include "core/image/DngOpcode.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CBufferedImage;
class CRollBufferBeyer;
class CLensInfo;
class CXMutex;

constexpr int32_t kIlluminationSamples = 4500;  // 100 per millimetre of radius
constexpr int32_t kWarpTableSize = 4096;
constexpr int32_t kLensMapPhases = 512;

using tLensSet = std::array<double, 5>;

/// One pixel of a lens map: the integer source position in the padded copy, the phases (or
/// 16-bit fractions for the bilinear kernel) and the fall-off gain (4096 = 1.0).
struct sLensMapEntry {
    uint16_t x = 0, y = 0, fx = 0, fy = 0, gain = 4096;
};

class CCorrectChromaticAberration {
public:
    /// The model of a width x height image (the sizes the maps refer to) of the sensor, from
    /// the lens (may be null) or the first usable WarpRectilinear opcode. Inactive without a
    /// model, without a flag among 1, 2 and 4, or for a pitch <= 0, an empty size or shot
    /// count 0.
    CCorrectChromaticAberration(int32_t sensorType, const CLensInfo* lens, int32_t flags, int32_t shotCount,
                                int32_t width, double pixelPitchMeters, int32_t height,
                                const std::vector<sDngOpcode>& opcodes);
    virtual ~CCorrectChromaticAberration();
    CCorrectChromaticAberration(const CCorrectChromaticAberration&) = delete;
    CCorrectChromaticAberration& operator=(const CCorrectChromaticAberration&) = delete;

    bool IsActive() const { return active_; }
    bool IsWarpModel() const { return warpModel_; }
    int32_t GetFlags() const { return flags_; }
    /// Plane 0 red, 1 green (the distortion set), 2 blue.
    const tLensSet& GetSet(int32_t plane) const { return sets_[size_t(plane < 0 ? 0 : plane > 2 ? 2 : plane)]; }
    /// The optical centre in pixels, axis offsets included.
    CTemplatePoint<double> GetCentre() const { return {cx_ + axisX_, cy_ + axisY_}; }
    /// Micrometres per pixel.
    double GetPixelPitch() const { return pitch_; }
    double GetIllumination(int32_t index) const;
    int32_t GetInterpolationMode() const { return interpolation_; }
    /// Where the resamplers read destination point (x, y) of a plane (warp tables as last
    /// built).
    CTemplatePoint<double> SourcePoint(int32_t plane, double x, double y) const;

    /// K0..K4 of the plane's set in pixel units; returns the divisor and the unit (1000 and
    /// mm per pixel for the built-in model, 1 and 1 for the warp model).
    std::array<double, 5> SelectChannelCoefficients(int32_t plane, double& divisor, double& unit) const;
    /// The largest displacement component along one axis in pixels (half size in pixels).
    double MaxAxisShift(const tLensSet& set, double half) const;
    int32_t MaxShiftPixels(bool vertical) const;

    /// rho (k1 + k2 rho + ... + k5 rho^4): 1000 x the radial displacement.
    static double RadialDisplacement(const double k[5], double rho);
    static double WarpRadialFactor(const double kr[4], double t);
    /// r in [0, 1] with r G(r) = y (secant iteration).
    static double InvertWarpRadius(const double kr[4], double y);
    static CTemplatePoint<double> MakeWarpedPoint(int32_t width, int32_t height, const CXPoint& point,
                                                  const double kr[4]);
    static int32_t EdgeShiftExtreme(bool outward, const double k[5], double mmPerPixel, double g, double h, double e);
    /// The source margins (offsets to add to each edge) that a destination rectangle needs.
    static void GetSourceMargins(const double coefficients[15], bool distortion, double cx, double cy,
                                 const CXRect& rect, CXRect& margins, double mmPerPixel);
    static CXRect ClipRectToBounds(const CXRect& area, const CXRect& bounds);
    /// The zoom that keeps the corrected frame filled; returns the zoomed distortion k1.
    static double CalculateDistortionZoom(int32_t width, int32_t height, const double coefficients[15], double& zoom,
                                          double pixelPitchMeters);
    static double DistortionZoomAtRadius(const double k[5], double rho);
    static double OldDistortionOffset(int32_t width, int32_t height, const double coefficients[15],
                                      double pixelPitchMeters);

    // Full-resolution resampling. Rectangles are in full-image pixels; an image holds the
    // pixels of its rectangle. Reads outside the source rectangle are clamped into it.

    /// Plane by plane into the destination; threads > 1 splits the rows into bands. False
    /// (logged) when scratch memory is missing: the destination then holds the source.
    bool CorrectRgbImage(const CBufferedImage& source, const CXRect& sourceRect, CBufferedImage& destination,
                         const CXRect& destinationRect, int32_t threads = 1);
    /// The red and blue sites of a single-shot mosaic on their own lattices (red at even,
    /// blue at odd offsets from the destination's corner); green is copied.
    bool CorrectBayerImage(const CBufferedImage& source, const CXRect& sourceRect, CBufferedImage& destination,
                           const CXRect& destinationRect);
    /// The area of packed mosaic data (the image rectangle's pixels) in place through a
    /// window of rows; only with flag 1. False when nothing was corrected.
    bool CorrectBayerInPlace(uint16_t* data, const CXRect& imageRect, const CXRect& area);
    /// The fall-off gain on packed RGB data of the rectangle, in place; only with flag 4.
    void ApplyIllumination(uint16_t* rgb, const CXRect& rect, double amount) const;
    /// The warp model's radial tables for the flags (rebuilt by every RGB pass).
    void BuildWarpTables(int32_t flags);
    const std::vector<double>& GetWarpTable(int32_t plane) const { return warpTables_[size_t(plane)]; }

    // Previews through the cached lens map.

    /// Corrects a packed 16-bit RGB preview in place for distortion and fall-off (flags 2
    /// and 4); always true.
    bool CorrectWithLensMap(uint16_t* image, int32_t width, int32_t height, int32_t sensorType, int32_t flags,
                            int32_t amount, int32_t threads = 1);
    /// True when the map was rebuilt. The caller holds the lens-map lock.
    bool UpdateLensMapCache(int32_t width, int32_t height, int32_t sensorType, int32_t flags, int32_t amount);
    void BuildLensMap(int32_t width, int32_t height, int32_t amount, sLensMapEntry* map) const;
    /// Resample in place through the cached map (the caller holds the lens-map lock).
    bool ApplyLensMap(uint16_t* image, int32_t width, int32_t height, int32_t threads = 1);
    bool ApplyLensMapBilinear(uint16_t* image, int32_t width, int32_t height);

private:
    struct sPlaneModel;
    sPlaneModel PlaneModel(int32_t plane) const;
    void ResampleRgbRows(const CBufferedImage& source, const CXRect& sourceRect, uint16_t* target,
                         uint32_t targetStride, int32_t width, const CXRect& destinationRect, int32_t firstRow,
                         int32_t endRow, uint32_t planes, int32_t vectorWidth) const;
    void ResampleBayerPlane(const CBufferedImage& source, const CXRect& sourceRect, uint16_t* scratch,
                            uint32_t scratchStride, uint32_t scratchWidth, const CXRect& destinationRect,
                            int32_t colourOffset) const;
    /// vectorWidth: the vector loops' width to use (LensSimd::VectorWidth), 0 for none.
    void CorrectBayerRows(uint16_t* data, const CXRect& imageRect, const CXRect& area, CRollBufferBeyer& rows,
                          int32_t vectorWidth) const;
    void ResampleBayerBlockRow(uint16_t* data, const CXRect& imageRect, const CXRect& area, int32_t row,
                               uint16_t* const* window, int32_t half, int32_t padding, const sPlaneModel& model,
                               int32_t vectorWidth) const;
    void SetInterpolationMode(int32_t mode);

    uint16_t borderX_ = 2, borderY_ = 2;
    int32_t axisX_ = 0, axisY_ = 0;
    uint8_t shotCount_ = 1;
    int32_t flags_ = 0;
    std::array<tLensSet, 3> sets_{};
    double cx_ = 0, cy_ = 0;
    double pitch_ = 0;  // micrometres per pixel
    std::vector<double> illumination_ = std::vector<double>(size_t(kIlluminationSamples), 1.0);
    bool warpModel_ = false;
    std::array<std::vector<double>, 3> warpTables_;
    bool active_ = false;
    std::vector<sDngOpcode> opcodes_;
    int32_t interpolation_ = 2;
};

/// The first WarpRectilinear opcode that a model can be made of: 1 or 3 planes of at least
/// the four radial terms, all finite; null when there is none. Others come from a damaged
/// file and are passed over (logged).
const sDngOpcode* FindWarpOpcode(const std::vector<sDngOpcode>& opcodes);
/// Corrects a packed 16-bit RGB preview of the sensor in place through the lens map;
/// always true.
bool ApplyChromaticAberrationCorrection(uint16_t* image, int32_t width, int32_t height, int32_t sensorType,
                                        const CLensInfo* lens, int32_t flags, double pixelPitchMeters, int32_t amount,
                                        const std::vector<sDngOpcode>& opcodes, int32_t threads = 1);
/// The lens-map lock handed over at set-up (the first one stays).
void SetLensMapMutex(std::unique_ptr<CXMutex> mutex);
/// Deletes the lens map, its key and the lock; writes "FreeLensMapCache" to standard error.
void FreeLensMapCache();
/// How many lens maps have been built in this process.
int64_t GetLensMapBuilds();
/// 512 phases of 4 (cubic or Lanczos-2) or 6 (Lanczos-3) weights summing to about 16384.
const int32_t* GetFourTapWeights(bool cubic);
const int32_t* GetSixTapWeights();
