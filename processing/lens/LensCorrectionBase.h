#pragma once
// CLensCorrectionBase: the lens geometry of one capture. It knows the sensor (type, size in
// pixels, pixel pitch), the size of the working image its users address, the capture's
// orientation and shot count, the lens description and the raw file's DNG opcodes, and from
// them answers where points go and drives the two correction engines:
//
// - DistortPoint: the uncorrected position that a corrected position samples;
//   InvDistortPoint: the corrected position of an uncorrected point (dust spots, the masks of
//   adjustment layers).
// - GetMargins: how far outside a requested rectangle the source must reach.
// - ApplyAberrationCorrection (mosaic tiles, lateral chromatic aberration) and
//   ApplyCorrections (RGB tiles: aberration, distortion, fall-off in any combination).
//
// One of three distortion models describes the lens, in this order: the correction grid of a
// tilt/shift lens (sampled into a two-channel map), the radial terms kr0..kr3 of the first
// usable WarpRectilinear opcode (of its middle plane when it has three), else the built-in
// fifth-degree radial polynomial a1..a5 (millimetres in, 1000 x millimetres out).
//
// Coordinates: sensor coordinates are pixels of the full-resolution frame of the object's
// sensor size (x right, y down); image coordinates are pixels of the working image. They
// convert by the integer quotients sensor width div image width and sensor height div image
// height.
//
// Threads: the object may be shared (the tile cache holds it through a shared pointer). The
// model (lens description, polynomial, tilt/shift map, inverse map) is one immutable record
// published through a shared pointer under the object's lock: SetVLens builds a new record
// and swaps it in whole, so a reader keeps working on the record it took. The inverse map of
// a record is built once (std::call_once) and readers see it only once it is complete. The
// engines' warp tables are rebuilt by every pass, so passes of a warp-model engine take the
// engine's own lock.

#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"
#include "core/image/DngOpcode.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CBufferedImage;
class CCorrectChromaticAberration;
class CLensCorrection;
class CLensInfo;
class CRawImageFile;
struct sRawDescription;

using tPointD = CTemplatePoint<double>;

/// One distortion model of a lens correction, immutable once published. The inverse map is
/// filled once, behind its flag.
struct sLensGeometryModel {
    enum eKind { kNone, kTiltShift, kWarp, kPolynomial };

    std::shared_ptr<const CLensInfo> lens;
    eKind kind = kNone;
    bool found = false;  // the lens was found in the built-in tables
    std::array<double, 5> polynomial{};
    std::array<double, 4> warp{};  // kr0..kr3
    // Tilt/shift map: mapWidth x mapHeight nodes of (dx, dy) in sensor pixels, one per node
    // of the lens grid's node rectangle; node (i, j) lies at sensor pixel ((i - border) x
    // spacing, (j - border) x spacing) of the grid's frame, whose size is gridWidth x
    // gridHeight.
    std::vector<float> tiltMap;
    int32_t mapWidth = 0, mapHeight = 0;
    int32_t border = 0;
    double spacing = 0;
    double gridWidth = 0, gridHeight = 0;
    CXRect gridRect;

    // The inverse map: (nx + 2) x (ny + 2) corrected positions (x, y) in sensor pixels of
    // the nodes every `inverseStep` pixels, with a one-node border.
    mutable std::once_flag inverseOnce;
    mutable std::atomic<bool> inverseValid{false};
    mutable std::vector<float> inverse;
    mutable int32_t inverseWidth = 0, inverseHeight = 0, inverseStep = 1;
    mutable double inverseScale = 1;  // 1 / inverseStep
    // Every node a number below 2^98 in magnitude (LensSimd::NodesBounded): the points
    // through the map then stay within the floats' range.
    mutable bool inverseBounded = false;
};

class CLensCorrectionBase {
public:
    /// The file form: the sensor from the catalogue (in the file's orientation), the working
    /// image the file's 16-bit preview, the lens at 5000 K; without opcodes given, the file's
    /// own opcode list. The manual lens values (index, aperture, distance) are -1 when not set.
    CLensCorrectionBase(CRawImageFile& file, const sRawDescription* description, int32_t lensIndex, int32_t aperture,
                        const std::vector<sDngOpcode>& opcodes, double distance);
    /// The value form. Flags: 1 lateral chromatic aberration, 2 distortion, 4 light fall-off;
    /// the engine for region corrections is made for them. The image size is swapped when
    /// its aspect disagrees with the sensor's.
    CLensCorrectionBase(int32_t colorTemperature, int32_t lensIndex, int32_t aperture, int32_t sensorWidth,
                        int32_t sensorHeight, double distance, double pixelPitchMeters, int32_t imageWidth,
                        int32_t imageHeight, int32_t orientation, int32_t flags, const sRawDescription* description,
                        const std::vector<sDngOpcode>& opcodes);
    virtual ~CLensCorrectionBase();
    CLensCorrectionBase(const CLensCorrectionBase&) = delete;
    CLensCorrectionBase& operator=(const CLensCorrectionBase&) = delete;

    /// The lens was found in the built-in tables (and the sensor is usable).
    bool HasLensData() const;
    /// The lens data's focus segment byte; 0xFFFFFFFF without a lens description.
    uint32_t GetFocusSegment() const;
    /// A manual lens: a new lens description and model are made and swapped in whole. The
    /// new model's inverse map is built again by the next CreateInvDistortionMap.
    void SetVLens(int32_t lensIndex, int32_t aperture, double distance);

    /// The displacement to the source position of a sensor point; false without a model, or
    /// for the tilt/shift map when the point lies outside the map's interior.
    bool GetDistortionShift(tPointD point, tPointD& shift) const;
    /// The uncorrected position a corrected sensor position samples; false when the output
    /// is not to be used.
    bool DistortPoint(tPointD point, tPointD& source) const;
    /// The corrected position of an uncorrected point (image coordinates when asked). False
    /// without a model, or when the iteration did not reach 0.01 pixel in 50 steps (then the
    /// last iterate is given).
    bool InvDistortPoint(tPointD point, tPointD& corrected, bool imageCoordinates) const;
    /// Builds the inverse map of the current model once; later lookups take it.
    void CreateInvDistortionMap();
    bool HasInvDistortionMap() const;

    /// Offsets to add to the edges of a sensor rectangle so that it holds every source
    /// position the corrections of the flags read (left and top normally 0 or negative);
    /// width and height differences come out even.
    CXRect GetMargins(const CXRect& rect, int32_t flags) const;

    /// Lateral chromatic aberration of a region: whole-buffer mode corrects the source in
    /// place and copies the destination region out of it; region mode resamples a mosaic.
    /// kVarERROR (logged) when nothing could be written into the destination.
    ResultCode ApplyAberrationCorrection(CBufferedImage& source, const CXRect& sourceRect, CBufferedImage& destination,
                                         const CXRect& destinationRect, bool wholeBuffer);
    /// The corrections of the flags on an RGB region (amount: fall-off strength in percent).
    /// kVarERROR (logged) when nothing could be written into the destination.
    ResultCode ApplyCorrections(CBufferedImage& source, const CXRect& sourceRect, CBufferedImage& destination,
                                const CXRect& destinationRect, int32_t flags, int32_t amount, bool wholeBuffer);

    /// The model readers work on; it stays valid for as long as it is held.
    std::shared_ptr<const sLensGeometryModel> GetModel() const;
    /// The point operations over a model taken once (for loops over many points).
    bool DistortPoint(const sLensGeometryModel& model, tPointD point, tPointD& source) const;
    bool InvDistortPoint(const sLensGeometryModel& model, tPointD point, tPointD& corrected,
                         bool imageCoordinates) const;
    /// InvDistortPoint of the count points (x0 + i, y), into xs and ys; true when every one
    /// answered true.
    bool InvDistortRow(const sLensGeometryModel& model, double y, double x0, int32_t count, double* xs, double* ys,
                       bool imageCoordinates) const;
    /// InvDistortRow of the rows y0 .. y0 + rows - 1, each handed to `take` (row index from 0,
    /// xs, ys; valid during the call) in order. Through the inverse map the columns' share of
    /// the lookup is done once for all rows. True when every point answered true.
    bool InvDistortRows(const sLensGeometryModel& model, double x0, int32_t count, double y0, int32_t rows,
                        bool imageCoordinates,
                        const std::function<void(int32_t row, const double* xs, const double* ys)>& take) const;
    /// The split form of InvDistortRows through the inverse map, for loops that finish the
    /// lookups themselves: each of the count columns from x0 fixes its cell (counted from
    /// the first cell, `first`) and weight once; InvDistortCellRow then gives a row's cells.
    struct sInverseColumns {
        std::vector<int32_t> cellOf;
        std::vector<double> fxOf;
        int32_t first = 0, cells = 0;
        double sx = 1, sy = 1;  // the divisors of image coordinates
    };
    /// False (columns left as they are) without the map, or for image coordinates without an
    /// image size.
    bool InvDistortColumns(const sLensGeometryModel& model, double x0, int32_t count, bool imageCoordinates,
                           sInverseColumns& columns) const;
    /// The cells of the row at y, `columns.cells` each (the arrays hold one more): the left
    /// edges and spans of x, then of y. Point n of the row is then x = float(leftX[c] + fx spanX[c]) / sx (c = cellOf[n],
    /// fx = fxOf[n]) and y likewise: InvDistortRows' bits. vectorWidth: the width of vector
    /// code allowed (LensSimd::ChosenWidth()), 0 for none; every width gives the same bits.
    void InvDistortCellRow(const sLensGeometryModel& model, const sInverseColumns& columns, double y, double* leftX,
                           double* spanX, double* leftY, double* spanY, int vectorWidth = 0) const;
    /// InvDistortPoint of the count points (x, y0 + i), into xs and ys; true when every one
    /// answered true.
    bool InvDistortColumn(const sLensGeometryModel& model, double x, double y0, int32_t count, double* xs,
                          double* ys, bool imageCoordinates) const;

    int32_t GetSensorWidth() const { return sensorWidth_; }
    int32_t GetSensorHeight() const { return sensorHeight_; }
    int32_t GetImageWidth() const { return imageWidth_; }
    int32_t GetImageHeight() const { return imageHeight_; }
    int32_t GetOrientation() const { return orientation_; }
    int32_t GetShotCount() const { return shotCount_; }
    int32_t GetSensorType() const { return sensorType_; }
    double GetPixelPitch() const { return pitch_; }
    const std::vector<sDngOpcode>& GetOpcodes() const { return opcodes_; }
    bool HasAberrationEngine() const { return engine_ != nullptr; }
    bool HasLensGrid() const { return grid_ != nullptr; }

private:
    std::shared_ptr<sLensGeometryModel> MakeModel(std::shared_ptr<const CLensInfo> lens) const;
    void BuildInverse(const sLensGeometryModel& model) const;
    bool Shift(const sLensGeometryModel& model, double x, double y, double& dx, double& dy) const;
    bool Distort(const sLensGeometryModel& model, double x, double y, double& sx, double& sy) const;
    bool InvDistort(const sLensGeometryModel& model, double x, double y, double& cx, double& cy) const;
    bool UsableSensor() const;
    bool HasModel(const sLensGeometryModel& model) const;

    double pitch_ = 0;
    int32_t sensorWidth_ = 0, sensorHeight_ = 0;
    int32_t shotCount_ = 1;
    int32_t imageWidth_ = 0, imageHeight_ = 0;
    int32_t sensorType_ = 0;
    int32_t orientation_ = 0;
    std::vector<sDngOpcode> opcodes_;

    mutable std::mutex mutex_;  // guards model_
    std::shared_ptr<const sLensGeometryModel> model_;

    std::shared_ptr<const CLensInfo> engineLens_;  // the lens the engines were made for
    std::mutex engineMutex_;  // serialises the passes of a warp-model engine
    std::unique_ptr<CCorrectChromaticAberration> engine_;
    std::unique_ptr<CLensCorrection> grid_;
};

/// Copies the part of a source image of sourceRect that covers rect into the output, or a
/// new image of rect's size and the source's samples per pixel when no output is given.
/// Null (logged) when the two cannot hold the same samples. Pixels the source does not
/// hold repeat its nearest edge (two steps at a time on a mosaic, so that the colour phase
/// holds).
std::shared_ptr<CBufferedImage> CopySourceRegion(const CBufferedImage& source, const CXRect& sourceRect,
                                                 CBufferedImage* output, const CXRect& rect);
