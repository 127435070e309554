/*
 * Maps image points through a lens's distortion in both directions, tells how much source a
 * corrected tile needs, and passes image buffers to the code that resamples them. MakeModel
 * condenses the lens and opcodes into one sLensGeometryModel; Shift evaluates it, Distort adds
 * that shift to a corrected point to find its source, and InvDistort goes the other way. Callers
 * take a snapshot of model_ through GetModel, so SetVLens can replace it meanwhile. Once
 * CreateInvDistortionMap has run, inverse calls interpolate a node map instead of solving each
 * point. Tiles are corrected through grid_ or engine_, which the second constructor makes.
 */
#include "processing/lens/LensCorrectionBase.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TimeLine.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"
#include "processing/lens/ChromaticAberration.h"
#include "processing/lens/LensCorrection.h"
#include "processing/lens/LensSimd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Sensor type for which GetDistortionZoom is called with its fixed-lens argument set, both in
// MakeModel and in GetMargins; the two must agree or margins and model drift apart.
constexpr int32_t kFixedLensSensor = 18;
// Sensor type whose size the file constructor takes from the file's own image size instead of the
// catalogue.
constexpr int32_t kDisplayedSizeSensor = 19;
constexpr int32_t kMaxInverseSteps = 50;
// Largest error, in pixels on each axis, that InvDistort accepts between the distorted estimate
// and the wanted point.
constexpr double kInverseTolerance = 0.01;
constexpr double kSmallestRadius = 1.1754943508222875e-38;  // FLT_MIN: below it a point is the centre

// The remainder of a negative number is negative in C++, so 360 is added and the remainder taken
// again: -90 gives -90, then 270. The result lies in 0 to 359.
int32_t NormalisedAngle(int32_t degrees)
{
    return ((degrees % 360) + 360) % 360;
}

/// A packed RGB buffer that the preview corrections (which take width x height x 3 samples)
/// may work on in place.
bool PackedRgb(const CBufferedImage& image)
{
    // The row length must equal width times 3 exactly, because the preview corrections receive no
    // stride and would run out of step on padded rows.
    return image.fData != nullptr && image.fSamplesPerPixel == 3 && image.fSamplesPerRow == image.fWidth * 3 &&
           image.fWidth > 0 && image.fHeight > 0;
}

/// Bilinear values of both channels of a two-channel float map at (u, v), both inside
/// [0, width - 1] x [0, height - 1], each rounded to float.
void Bilinear(const std::vector<float>& map, int32_t width, int32_t height, double u, double v, double& a, double& b)
{
    // Both are at least 0 here, so truncation is the floor.
    const int32_t i = std::min(int32_t(u), std::max(0, width - 2));
    // Stopping at the last node but one keeps a full cell to interpolate in: with height 10 and v
    // = 9, j is 8 and fy is 1, which yields node 9 exactly. A map of a single row falls back to j
    // = j1 = 0.
    const int32_t j = std::min(int32_t(v), std::max(0, height - 2));
    const int32_t i1 = std::min(i + 1, width - 1), j1 = std::min(j + 1, height - 1);
    const double fx = u - i, fy = v - j;
    // Nodes lie row by row with their two channels interleaved, hence the factor 2 on the node
    // index.
    const float* p00 = &map[(size_t(j) * size_t(width) + size_t(i)) * 2];
    const float* p10 = &map[(size_t(j) * size_t(width) + size_t(i1)) * 2];
    const float* p01 = &map[(size_t(j1) * size_t(width) + size_t(i)) * 2];
    const float* p11 = &map[(size_t(j1) * size_t(width) + size_t(i1)) * 2];
    // Down the two columns first, then across: a row of lookups in one cell then shares
    // its column values (InvDistortRow gives the same bits).
    for (int32_t k = 0; k < 2; ++k) {
        // The node difference is taken in float and widened to double only for the product. The
        // row and column lookups repeat this order of operations so that their results match to
        // the bit.
        const double left = p00[k] + fy * (p01[k] - p00[k]);
        const double right = p10[k] + fy * (p11[k] - p10[k]);
        (k == 0 ? a : b) = float(left + fx * (right - left));
    }
}

}  // namespace

// Copies the pixels of rect out of a source buffer whose first pixel stands at the top left of
// sourceRect. With an output the returned pointer does not own it, so the caller must keep that
// buffer alive; without one a new image of the size of rect is returned. A null result means that
// nothing was copied.
std::shared_ptr<CBufferedImage> CopySourceRegion(const CBufferedImage& source, const CXRect& sourceRect,
                                                 CBufferedImage* output, const CXRect& rect)
{
    std::shared_ptr<CBufferedImage> target;
    if (output != nullptr)
        target = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else if (!rect.IsEmpty())
        target = CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), source.fSamplesPerPixel);
    // An empty rect without an output also ends here, as no target was made for it.
    if (target == nullptr || target->fData == nullptr || source.fData == nullptr ||
        target->fSamplesPerPixel != source.fSamplesPerPixel || source.fWidth == 0 || source.fHeight == 0) {
        DebugLog("Error! CopySourceRegion() cannot copy %s of %u x %u x %u", rect.ToShortString().c_str(),
                 source.fWidth, source.fHeight, source.fSamplesPerPixel);
        return nullptr;
    }
    // Pixels the source does not hold repeat its nearest edge, two steps at a time on a
    // mosaic so that the colour phase holds.
    const int32_t step = source.fSamplesPerPixel == 1 ? 2 : 1;
    // Maps a coordinate outside 0..last to one inside. With last = 9 on a mosaic, -1 gives 1, -2
    // gives 0, 10 gives 8 and 11 gives 9, so odd stays odd and even stays even. With several
    // samples per pixel -1 gives 0 and 10 gives 9. A source one pixel wide has no second phase, so
    // its only pixel is used.
    auto hold = [step](int64_t c, int64_t last) {
        if (c < 0)
            return step == 1 || last < 1 ? int64_t(0) : int64_t((-c) & 1);
        if (c > last)
            return step == 1 || last < 1 ? last : last - ((c - last) & 1);
        return c;
    };
    const uint32_t spp = source.fSamplesPerPixel;
    // The smaller of target and rect counts; pixels of a larger target beyond rect are left
    // untouched.
    const int64_t width = std::min<int64_t>(target->fWidth, rect.GetWidth());
    const int64_t height = std::min<int64_t>(target->fHeight, rect.GetHeight());
    for (int64_t r = 0; r < height; ++r) {
        // The subtraction is done in 64 bits, so rectangles far apart cannot overflow before hold
        // brings the row back into the source.
        const int64_t y = hold(int64_t(rect.top) - sourceRect.top + r, int64_t(source.fHeight) - 1);
        const uint16_t* row = source.fData + size_t(y) * source.fSamplesPerRow;
        uint16_t* out = target->fData + size_t(r) * target->fSamplesPerRow;
        // The columns the source holds in one run, the others one by one.
        const int64_t base = int64_t(rect.left) - sourceRect.left;
        // Target columns first to end are those the source holds. With rect.left = 90,
        // sourceRect.left = 100 and a source 50 wide, base is -10, first is 10 and end is 60, both
        // cut to the target's width.
        const int64_t first = std::clamp<int64_t>(-base, 0, width);
        // The lower bound is first, so the run can be empty but never negative when the two
        // rectangles do not meet.
        const int64_t end = std::clamp<int64_t>(int64_t(source.fWidth) - base, first, width);
        if (end > first)
            std::memcpy(out + size_t(first) * spp, row + size_t(base + first) * spp,
                        size_t(end - first) * spp * sizeof(uint16_t));
        // Visits the columns left of the copied run, jumps over the run when it reaches first, and
        // goes on with those to its right. The second test is needed because the jump may land on
        // width itself.
        for (int64_t c = 0; c < width; ++c) {
            if (c == first && end > first)
                c = end;
            if (c >= width)
                break;
            const int64_t x = hold(base + c, int64_t(source.fWidth) - 1);
            std::memcpy(out + size_t(c) * spp, row + size_t(x) * spp, spp * sizeof(uint16_t));
        }
    }
    return target;
}

// Builds a model from a raw file for point mapping and margins. It makes neither grid_ nor
// engine_, so a tile passed to the Apply methods of such an object ends in an error; their
// whole-buffer modes do not need either.
CLensCorrectionBase::CLensCorrectionBase(CRawImageFile& file, const sRawDescription* description, int32_t lensIndex,
                                         int32_t aperture, const std::vector<sDngOpcode>& opcodes, double distance)
    : opcodes_(opcodes)
{
    sensorType_ = file.GetCCDType();
    pitch_ = GetSensorPixelPitchMeters(sensorType_, 0);
    CXPoint preview;
    if (file.GetPreviewSizeInto(preview, 1, description)) {
        imageWidth_ = preview.x;
        imageHeight_ = preview.y;
    }
    if (description != nullptr) {
        shotCount_ = description->shotCount;
        sensorType_ = description->ccdType;
    }
    auto lens = std::make_shared<CLensInfo>(description, 5000, lensIndex, aperture,
                                            std::vector<sLensCorrectionEntry>{}, distance);
    // A file that records no orientation (-1) is taken as upright.
    orientation_ = NormalisedAngle(file.GetOrientation());
    // A quarter turn exchanges the sides, so that sensorWidth_ and sensorHeight_ describe the
    // sensor as the turned image shows it.
    if (orientation_ == 90 || orientation_ == 270) {
        sensorWidth_ = ::GetSensorHeight(sensorType_);
        sensorHeight_ = ::GetSensorWidth(sensorType_);
    } else {
        sensorWidth_ = ::GetSensorWidth(sensorType_);
        sensorHeight_ = ::GetSensorHeight(sensorType_);
    }
    // This has to follow the catalogue lookup, whose sizes it replaces. The file's size is taken
    // as it comes, with no exchange of sides.
    if (sensorType_ == kDisplayedSizeSensor) {
        int32_t w = 0, h = 0;
        if (file.GetImageSize(w, h)) {
            sensorWidth_ = w;
            sensorHeight_ = h;
        }
    }
    // Opcodes given by the caller win over those embedded in the file. They must be settled before
    // MakeModel, which searches them for a warp.
    if (opcodes_.empty())
        opcodes_ = file.ReadEmbeddedBitMaps();
    // Comes last because MakeModel reads the sensor type, sizes, pitch, shot count, orientation
    // and opcodes set above.
    model_ = MakeModel(std::move(lens));
}

// Builds an object that can correct tiles as well as map points. Sensor size and pitch are the
// caller's and are not looked up here; the description supplies just the shot count and sensor
// type.
CLensCorrectionBase::CLensCorrectionBase(int32_t colorTemperature, int32_t lensIndex, int32_t aperture,
                                         int32_t sensorWidth, int32_t sensorHeight, double distance,
                                         double pixelPitchMeters, int32_t imageWidth, int32_t imageHeight,
                                         int32_t orientation, int32_t flags, const sRawDescription* description,
                                         const std::vector<sDngOpcode>& opcodes)
    : pitch_(pixelPitchMeters), sensorWidth_(sensorWidth), sensorHeight_(sensorHeight), opcodes_(opcodes)
{
    imageWidth_ = imageWidth;
    imageHeight_ = imageHeight;
    // Turns the image size to lie the same way as the sensor: for a sensor of 8000 x 6000 an image
    // of 600 x 800 becomes 800 x 600. Otherwise the quotients of sensor and image size used for
    // image coordinates would pair the wrong sides. A square on either side changes nothing.
    if ((sensorWidth > sensorHeight && imageWidth < imageHeight) ||
        (sensorWidth < sensorHeight && imageWidth > imageHeight))
        std::swap(imageWidth_, imageHeight_);
    if (description != nullptr) {
        shotCount_ = description->shotCount;
        sensorType_ = description->ccdType;
    }
    orientation_ = NormalisedAngle(orientation);
    auto lens = std::make_shared<CLensInfo>();
    lens->SetLens(description, colorTemperature, lensIndex, aperture, std::vector<sLensCorrectionEntry>{}, distance);
    std::shared_ptr<sLensGeometryModel> model = MakeModel(lens);
    // Holds the lens whose raw pointer the grid or engine below receives, so it lives on after
    // SetVLens has dropped the model that shares it. GetMargins also compares against this pointer
    // to see whether grid_ still belongs to the current lens.
    engineLens_ = lens;
    // A warp opcode is enough by itself; the lens then needs no coefficients of its own. If the
    // sensor is unusable both pointers stay null.
    if (UsableSensor() && (model->found || FindWarpOpcode(opcodes_) != nullptr)) {
        // At most one of grid_ and engine_ is made, which lets the Apply methods simply test one
        // after the other.
        if (lens->HasTiltShift())
            grid_ = std::make_unique<CLensCorrection>(sensorType_, lens.get(), flags, imageWidth_, imageHeight_,
                                                      orientation_, shotCount_);
        else
            engine_ = std::make_unique<CCorrectChromaticAberration>(sensorType_, lens.get(), flags, shotCount_,
                                                                    sensorWidth_, pitch_, sensorHeight_, opcodes_);
    }
    model_ = std::move(model);
}

// Defaulted here rather than in the class because destroying the unique_ptr members needs the
// complete types of the grid and the engine.
CLensCorrectionBase::~CLensCorrectionBase() = default;

bool CLensCorrectionBase::UsableSensor() const
{
    // Sizes of 0, a pitch that is no length and sensor types outside the catalogue have no
    // geometry to correct.
    return sensorWidth_ > 0 && sensorHeight_ > 0 && pitch_ > 0 && std::isfinite(pitch_) && shotCount_ > 0 &&
           ::GetSensorWidth(sensorType_) > 0;
}

// Builds a fresh model from the lens and the object's fixed sensor data, and never returns null.
// Tilt/shift takes precedence over a warp opcode, and a warp over the radial polynomial. The lens
// is stored even when the sensor has no usable geometry, so that SetVLens can still copy and
// change it.
std::shared_ptr<sLensGeometryModel> CLensCorrectionBase::MakeModel(std::shared_ptr<const CLensInfo> lens) const
{
    auto model = std::make_shared<sLensGeometryModel>();
    model->lens = lens;
    if (!UsableSensor()) {
        DebugLog("Warning! CLensCorrectionBase sensor type %d of %d x %d, pitch %g, %d shots has no lens geometry",
                 sensorType_, sensorWidth_, sensorHeight_, pitch_, shotCount_);
        return model;
    }
    // Records just whether the lens has coefficients, whichever kind is chosen below. A model
    // driven by a warp opcode may therefore have found false, and HasModel tests for both.
    model->found = lens != nullptr && lens->HasCoefficients();
    const sDngOpcode* warp = FindWarpOpcode(opcodes_);
    if (lens != nullptr && lens->HasTiltShift()) {
        model->kind = sLensGeometryModel::kTiltShift;
        // A temporary grid for distortion alone (flag 2). Its node shifts are copied out, so the
        // model does not depend on the grid's lifetime.
        const CLensCorrection grid(sensorType_, lens.get(), 2, imageWidth_, imageHeight_, orientation_, shotCount_);
        const sLensGrid* g = grid.GetGrid();
        // If the grid is incomplete the kind remains tilt/shift but tiltMap stays empty, and Shift
        // then reports failure.
        if (g != nullptr && g->spacing > 0 && g->columns > 0 && g->rows > 0 &&
            g->nodes.size() == size_t(g->columns) * size_t(g->rows)) {
            model->mapWidth = g->columns;
            model->mapHeight = g->rows;
            model->border = g->border;
            model->spacing = g->spacing;
            model->gridWidth = g->width;
            model->gridHeight = g->height;
            model->gridRect = g->NodeRect();
            model->tiltMap.resize(g->nodes.size() * 2);
            for (size_t i = 0; i < g->nodes.size(); ++i) {
                // The two shifts are interleaved per node, the layout that Bilinear reads.
                model->tiltMap[2 * i] = g->nodes[i].distortionDx;
                model->tiltMap[2 * i + 1] = g->nodes[i].distortionDy;
            }
        }
    } else if (warp != nullptr) {
        model->kind = sLensGeometryModel::kWarp;
        // With three coefficient sets the middle one stands for the geometry of the whole image;
        // the outer two matter for aberration and are picked up in GetMargins. With any other
        // number the first set is used.
        const std::vector<double>& plane = warp->fCoefficientSets[warp->fCoefficientSets.size() == 3 ? 1 : 0];
        std::copy(plane.begin(), plane.begin() + 4, model->warp.begin());
    } else if (model->found) {
        model->kind = sLensGeometryModel::kPolynomial;
        double c[kLensCoefficientCount] = {};
        lens->GetCoefficients(c);
        double s = 1;
        const double k = lens->GetDistortionZoom(sensorWidth_, sensorHeight_, s, sensorType_ == kFixedLensSensor,
                                                 pitch_);
        // The first term is replaced by the zoom result k, and the others take rising powers of s,
        // as if a polynomial in rho to rho^5 were evaluated at s * rho. With s = 1.1, c[11] is
        // multiplied by 1.21 and c[12] by 1.331. GetMargins scales the same way and has to be
        // changed together with this.
        model->polynomial = {k, c[11] * s * s, c[12] * s * s * s, c[13] * s * s * s * s, c[14] * s * s * s * s * s};
    }
    return model;
}

// The returned pointer keeps the model alive, so a caller can go on with it after SetVLens has put
// another in place. Take it once per operation: two calls may give two different models.
std::shared_ptr<const sLensGeometryModel> CLensCorrectionBase::GetModel() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return model_;
}

bool CLensCorrectionBase::HasLensData() const
{
    const std::shared_ptr<const sLensGeometryModel> model = GetModel();
    // Tells about lens coefficients alone; a model that has just a warp opcode gives false here
    // although HasModel accepts it.
    return model->found;
}

uint32_t CLensCorrectionBase::GetFocusSegment() const
{
    const std::shared_ptr<const sLensGeometryModel> model = GetModel();
    // Byte 21 of the lens data: byte 5 of its identity half.
    return model->lens != nullptr ? model->lens->GetLensIdentity().bytes[5] : 0xFFFFFFFFu;
}

// Changes a copy of the lens and builds a new model from it, leaving the current one intact for
// threads that hold it. The new model starts without an inverse map, so CreateInvDistortionMap has
// to be called again to get the fast lookups. grid_ and engine_ are not rebuilt.
void CLensCorrectionBase::SetVLens(int32_t lensIndex, int32_t aperture, double distance)
{
    const std::shared_ptr<const sLensGeometryModel> current = GetModel();
    std::shared_ptr<CLensInfo> lens =
        current->lens != nullptr ? std::make_shared<CLensInfo>(*current->lens) : std::make_shared<CLensInfo>();
    lens->SetLensSetting(lensIndex, aperture, distance);
    std::shared_ptr<const sLensGeometryModel> next = MakeModel(std::move(lens));
    // The lock covers the exchange alone; building the model, which may compute a whole grid,
    // happens before it and does not hold up GetModel.
    std::lock_guard<std::mutex> lock(mutex_);
    model_ = std::move(next);
}

bool CLensCorrectionBase::HasModel(const sLensGeometryModel& model) const
{
    return model.found || model.kind == sLensGeometryModel::kWarp;
}

// Gives the offset from a corrected point to its source, in pixels of a single shot. Without a
// model the offset is zero and the result false. For tilt/shift a point off the grid also gives
// false, but the offset of the nearest grid position is still filled in.
bool CLensCorrectionBase::Shift(const sLensGeometryModel& m, double x, double y, double& dx, double& dy) const
{
    dx = dy = 0;
    if (!HasModel(m))
        return false;
    const double cx = sensorWidth_ * 0.5, cy = sensorHeight_ * 0.5;
    switch (m.kind) {
    case sLensGeometryModel::kTiltShift: {
        if (m.tiltMap.empty())
            return false;
        const double W = m.mapWidth, H = m.mapHeight;
        // Node coordinates of the point in the grid's frame (which may be sized otherwise).
        double u = m.gridWidth / m.spacing / sensorWidth_ * x + m.border;
        // The grid's extent in nodes is spread over the sensor's height, and the border nodes that
        // precede the image are added.
        double v = m.gridHeight / m.spacing / sensorHeight_ * y + m.border;
        // Has to be noted before the clamping below, which would make every point look inside.
        const bool inside = u >= 0 && v >= 0 && u < W - 1 && v < H - 1;
        // Written as a negation so that a NaN, for which every comparison is false, is also
        // replaced by a usable coordinate.
        if (!(u >= 0))
            u = 0.0001;
        if (!(v >= 0))
            v = 0.0001;
        // Staying just short of the last node leaves a node to the right for the interpolation.
        if (u >= W - 1)
            u = W - 1.0001;
        if (v >= H - 1)
            v = H - 1.0001;
        Bilinear(m.tiltMap, m.mapWidth, m.mapHeight, u, v, dx, dy);
        return inside;
    }
    case sLensGeometryModel::kWarp: {
        const double ex = x - cx, ey = y - cy;
        // The radius is measured against half the diagonal, so it is 0 at the centre and 1 at a
        // corner. On a sensor of 8000 x 6000 the point (8000, 3000) has ex = 4000 and t = 4000 /
        // 5000 = 0.8; a factor of 1.01 then gives dx = 40.
        const double t = std::sqrt(ex * ex + ey * ey) / std::sqrt(cx * cx + cy * cy);
        const double f = CCorrectChromaticAberration::WarpRadialFactor(m.warp.data(), t);
        dx = (f - 1) * ex;
        dy = (f - 1) * ey;
        return true;
    }
    case sLensGeometryModel::kPolynomial: {
        // These point from the position to the centre, opposite to the warp case, so a positive
        // displacement pulls the source inwards.
        const double ex = cx - x, ey = cy - y;
        // The pitch is in metres, so rho is the radius in millimetres.
        const double rho = std::sqrt(ex * ex + ey * ey) * pitch_ * 1000;
        // The centre does not move, and leaving here avoids dividing by a zero radius. It still
        // counts as success.
        if (!(rho > kSmallestRadius))
            return true;
        const double D = CCorrectChromaticAberration::RadialDisplacement(m.polynomial.data(), rho);
        // The result is the displacement in micrometres divided by the pitch in micrometres. With
        // a pitch of 5 micrometres, ex = 1000 and ey = 0, rho is 5; D = 10 then gives 1000 * 10 /
        // 5 / 1000 = 2 pixels.
        dx = ex * D / rho / 1000;
        dy = ey * D / rho / 1000;
        return true;
    }
    case sLensGeometryModel::kNone: break;
    }
    return false;
}

// Finds where in the uncorrected image a corrected point comes from. The model is evaluated at
// single-shot scale: with doubled resolution x = 200 is looked up at 100, and a shift of 1.5 there
// gives 101.5 and so 203. On false the output is still written, with whatever shift Shift
// supplied.
bool CLensCorrectionBase::Distort(const sLensGeometryModel& m, double x, double y, double& sx, double& sy) const
{
    // Six- and sixteen-shot images have twice the sensor's resolution.
    const bool doubled = shotCount_ >= 5;
    if (doubled) {
        x /= 2;
        y /= 2;
    }
    double dx = 0, dy = 0;
    const bool ok = Shift(m, x, y, dx, dy);
    sx = x + dx;
    sy = y + dy;
    if (doubled) {
        sx *= 2;
        sy *= 2;
    }
    return ok;
}

// Finds the corrected point whose source is (x, y), by the node map if it exists, by direct
// inversion of the radius for a warp, and otherwise by iteration. The output is written in each
// case; false means that it is an estimate that did not reach the tolerance or lies where the
// model gives no answer.
bool CLensCorrectionBase::InvDistort(const sLensGeometryModel& m, double x, double y, double& qx, double& qy) const
{
    // The acquire pairs with the release store at the end of BuildInverse: a thread that sees true
    // also sees the finished nodes and sizes.
    if (m.inverseValid.load(std::memory_order_acquire)) {
        // The added 1 skips the border node in front of position 0. With a step of 64, x = 160
        // lands at 160 / 64 + 1 = 3.5, midway between the nodes for 128 and 192. Points beyond the
        // map take the value at its edge.
        const double u = std::clamp(x * m.inverseScale + 1, 1.0, double(m.inverseWidth - 1));
        const double v = std::clamp(y * m.inverseScale + 1, 1.0, double(m.inverseHeight - 1));
        Bilinear(m.inverse, m.inverseWidth, m.inverseHeight, u, v, qx, qy);
        return true;
    }
    if (m.kind == sLensGeometryModel::kWarp && HasModel(m)) {
        const double cx = sensorWidth_ * 0.5, cy = sensorHeight_ * 0.5;
        const double ex = x - cx, ey = y - cy;
        const double t = std::sqrt(ex * ex + ey * ey) / std::sqrt(cx * cx + cy * cy);
        // At the centre there is no direction to scale along and the division by t would be 0 / 0.
        if (!(t > 0)) {
            qx = cx;
            qy = cy;
            return true;
        }
        // The direction from the centre is kept and the length scaled by r / t: for ex = 4000, t =
        // 0.8 and r = 0.79 the corrected offset is 3950.
        const double r = CCorrectChromaticAberration::InvertWarpRadius(m.warp.data(), t);
        qx = cx + ex * r / t;
        qy = cy + ey * r / t;
        return true;
    }
    // Fixed point on the forward model: q moves by the error of its source position. A step
    // that leaves the numbers (a lens the iteration cannot follow) ends it at the last
    // finite iterate.
    qx = x;
    qy = y;
    double ex = 0, ey = 0;
    bool ok = false, converged = false;
    // Each pass applies the error found by the one before. If the lens shifts by 2 throughout and
    // x is 100, the first pass gets 102 and an error of 2, the second tries 98, gets 100 and
    // stops.
    for (int32_t n = 0; n < kMaxInverseSteps; ++n) {
        qx -= ex;
        qy -= ey;
        double sx = 0, sy = 0;
        ok = Distort(m, qx, qy, sx, sy);
        // Where the forward model fails the error is set to zero, so the current estimate is kept
        // and the loop ends.
        ex = ok ? sx - x : 0;
        ey = ok ? sy - y : 0;
        if (!std::isfinite(qx - ex) || !std::isfinite(qy - ey)) {
            ex = ey = 0;
            ok = false;
        }
        converged = std::fabs(ex) <= kInverseTolerance && std::fabs(ey) <= kInverseTolerance;
        if (!ok || converged)
            break;
    }
    // The loop leaves the last error unapplied; taking it off here refines a converged result a
    // little further.
    qx -= ex;
    qy -= ey;
    return ok && converged;
}

// Returns the plain model shift, without the halving and doubling that Distort adds for images of
// doubled resolution.
bool CLensCorrectionBase::GetDistortionShift(tPointD point, tPointD& shift) const
{
    const std::shared_ptr<const sLensGeometryModel> model = GetModel();
    return Shift(*model, point.x, point.y, shift.x, shift.y);
}

bool CLensCorrectionBase::DistortPoint(tPointD point, tPointD& source) const
{
    return DistortPoint(*GetModel(), point, source);
}

// Taking the model as an argument lets a caller map many points through one snapshot, without a
// lock per point or a change of lens halfway.
bool CLensCorrectionBase::DistortPoint(const sLensGeometryModel& model, tPointD point, tPointD& source) const
{
    return Distort(model, point.x, point.y, source.x, source.y);
}

bool CLensCorrectionBase::InvDistortPoint(tPointD point, tPointD& corrected, bool imageCoordinates) const
{
    return InvDistortPoint(*GetModel(), point, corrected, imageCoordinates);
}

// Scales image coordinates up to the sensor, inverts there and scales the result back. With no
// image size known the point is returned unchanged together with false.
bool CLensCorrectionBase::InvDistortPoint(const sLensGeometryModel& model, tPointD point, tPointD& corrected,
                                          bool imageCoordinates) const
{
    double sx = 1, sy = 1;
    if (imageCoordinates) {
        if (imageWidth_ <= 0 || imageHeight_ <= 0) {
            corrected = point;
            return false;
        }
        // Integer quotients, as the working image is a whole reduction of the sensor.
        sx = double(std::max(1, sensorWidth_ / imageWidth_));
        // A sensor height of 6000 gives a factor of 4 for an image height of 1500, and also for
        // 1400, where the quotient is cut off. An image larger than the sensor gets 1, never 0.
        sy = double(std::max(1, sensorHeight_ / imageHeight_));
    }
    double qx = 0, qy = 0;
    const bool ok = InvDistort(model, point.x * sx, point.y * sy, qx, qy);
    corrected.x = qx / sx;
    corrected.y = qy / sy;
    return ok;
}

// Gives for the points (x0 + i, y) what InvDistortPoint gives for each of them, but shares the
// work of the row. xs and ys must each have room for count values.
bool CLensCorrectionBase::InvDistortRow(const sLensGeometryModel& model, double y, double x0, int32_t count,
                                        double* xs, double* ys, bool imageCoordinates) const
{
    double sx = 1, sy = 1;
    if (imageCoordinates) {
        if (imageWidth_ <= 0 || imageHeight_ <= 0) {
            for (int32_t i = 0; i < count; ++i) {
                xs[i] = x0 + i;
                ys[i] = y;
            }
            return false;
        }
        sx = double(std::max(1, sensorWidth_ / imageWidth_));
        sy = double(std::max(1, sensorHeight_ / imageHeight_));
    }
    const sLensGeometryModel& m = model;
    if (!m.inverseValid.load(std::memory_order_acquire)) {
        bool all = true;
        for (int32_t i = 0; i < count; ++i) {
            // The call stands before the && so that points after a failed one are still computed.
            all = InvDistort(m, (x0 + i) * sx, y * sy, xs[i], ys[i]) && all;
            xs[i] /= sx;
            ys[i] /= sy;
        }
        return all;
    }
    // Through the map: the row fixes the pair of node rows and their weight, and each point
    // its pair of node columns (the arithmetic of the single lookup).
    const int32_t W = m.inverseWidth, H = m.inverseHeight;
    const double v = std::clamp(y * sy * m.inverseScale + 1, 1.0, double(H - 1));
    const int32_t j = std::min(int32_t(v), std::max(0, H - 2)), j1 = std::min(j + 1, H - 1);
    const double fy = v - j;
    const float* upper = &m.inverse[size_t(j) * size_t(W) * 2];
    const float* lower = &m.inverse[size_t(j1) * size_t(W) * 2];
    const double uMax = double(W - 1), scale = m.inverseScale;
    const int32_t iMax = std::max(0, W - 2);
    // No cell has this index, so the first point loads its cell.
    int32_t cell = -1;
    double leftX = 0, spanX = 0, leftY = 0, spanY = 0;
    for (int32_t n = 0; n < count; ++n) {
        const double u = std::clamp((x0 + n) * sx * scale + 1, 1.0, uMax);
        const int32_t i = std::min(int32_t(u), iMax);
        if (i != cell) {
            cell = i;
            const int32_t i1 = std::min(i + 1, W - 1);
            const float* a = upper + 2 * i;
            const float* b = upper + 2 * i1;
            const float* c = lower + 2 * i;
            const float* d = lower + 2 * i1;
            // A cell is kept as its left edge and the span to its right edge, both already
            // interpolated down to this row. Neighbouring points mostly share a cell, and each
            // then costs one multiplication and one addition per channel.
            leftX = a[0] + fy * (c[0] - a[0]);
            spanX = (b[0] + fy * (d[0] - b[0])) - leftX;
            leftY = a[1] + fy * (c[1] - a[1]);
            spanY = (b[1] + fy * (d[1] - b[1])) - leftY;
        }
        const double fx = u - i;
        // Rounding to float comes before the division by the scale, as in Bilinear followed by
        // InvDistortPoint; the other order would change the last bits.
        xs[n] = float(leftX + fx * spanX);
        ys[n] = float(leftY + fx * spanY);
    }
    if (sx != 1 || sy != 1)
        for (int32_t n = 0; n < count; ++n) {
            xs[n] /= sx;
            ys[n] /= sy;
        }
    return true;
}

// Maps a block of points and hands it over row by row, from row 0 upwards. The two arrays are
// reused for the next row, so take must copy what it wants to keep. For an empty block take is not
// called and the result is true.
bool CLensCorrectionBase::InvDistortRows(
    const sLensGeometryModel& model, double x0, int32_t count, double y0, int32_t rows, bool imageCoordinates,
    const std::function<void(int32_t row, const double* xs, const double* ys)>& take) const
{
    if (count <= 0 || rows <= 0)
        return true;
    std::vector<double> xs(static_cast<size_t>(count)), ys(static_cast<size_t>(count));
    const sLensGeometryModel& m = model;
    // Without a map, or without the image size that image coordinates need, each row goes through
    // InvDistortRow, which has its own answer for both cases.
    if (!m.inverseValid.load(std::memory_order_acquire) ||
        (imageCoordinates && (imageWidth_ <= 0 || imageHeight_ <= 0))) {
        bool all = true;
        for (int32_t r = 0; r < rows; ++r) {
            all = InvDistortRow(m, y0 + r, x0, count, xs.data(), ys.data(), imageCoordinates) && all;
            take(r, xs.data(), ys.data());
        }
        return all;
    }
    // The arithmetic of InvDistortRow, split: a point's column fixes its node column and
    // weight for every row, a row its node rows and weight, and each pair of the two one
    // cell's left edge and span.
    sInverseColumns columns;
    // The result can be ignored, since the conditions under which it is false were ruled out just
    // above.
    InvDistortColumns(m, x0, count, imageCoordinates, columns);
    // One entry more than there are cells, because InvDistortCellRow also writes the right edge of
    // the last cell as a left edge.
    const size_t cells = size_t(columns.cells) + 1;
    std::vector<double> table(cells * 4);
    double* leftX = table.data();
    double* spanX = leftX + cells;
    double* leftY = spanX + cells;
    double* spanY = leftY + cells;
    const double sx = columns.sx, sy = columns.sy;
    const int vectorWidth = LensSimd::ChosenWidth();
    for (int32_t r = 0; r < rows; ++r) {
        InvDistortCellRow(m, columns, y0 + r, leftX, spanX, leftY, spanY, vectorWidth);
        for (int32_t n = 0; n < count; ++n) {
            const size_t c = size_t(columns.cellOf[size_t(n)]);
            const double fx = columns.fxOf[size_t(n)];
            xs[size_t(n)] = float(leftX[c] + fx * spanX[c]);
            ys[size_t(n)] = float(leftY[c] + fx * spanY[c]);
        }
        if (sx != 1 || sy != 1)
            for (int32_t n = 0; n < count; ++n) {
                xs[size_t(n)] /= sx;
                ys[size_t(n)] /= sy;
            }
        take(r, xs.data(), ys.data());
    }
    return true;
}

// Prepares the part of a map lookup that depends on x alone, to be used for any number of rows of
// the same model. It returns false and leaves columns untouched when there is no map, or no image
// size for image coordinates.
bool CLensCorrectionBase::InvDistortColumns(const sLensGeometryModel& m, double x0, int32_t count,
                                            bool imageCoordinates, sInverseColumns& columns) const
{
    if (!m.inverseValid.load(std::memory_order_acquire) ||
        (imageCoordinates && (imageWidth_ <= 0 || imageHeight_ <= 0)))
        return false;
    columns.sx = imageCoordinates ? double(std::max(1, sensorWidth_ / imageWidth_)) : 1.0;
    columns.sy = imageCoordinates ? double(std::max(1, sensorHeight_ / imageHeight_)) : 1.0;
    const int32_t W = m.inverseWidth;
    const double uMax = double(W - 1), scale = m.inverseScale, sx = columns.sx;
    const int32_t iMax = std::max(0, W - 2);
    const size_t n0 = size_t(std::max(0, count));
    columns.cellOf.resize(n0);
    columns.fxOf.resize(n0);
    int32_t first = INT32_MAX, last = INT32_MIN;
    for (int32_t n = 0; n < count; ++n) {
        const double u = std::clamp((x0 + n) * sx * scale + 1, 1.0, uMax);
        const int32_t i = std::min(int32_t(u), iMax);
        columns.cellOf[size_t(n)] = i;
        // The weight is taken from the absolute node index, so this must precede the loop that
        // makes the indices relative.
        columns.fxOf[size_t(n)] = u - i;
        first = std::min(first, i);
        last = std::max(last, i);
    }
    // An empty row is given one cell at node 0, which keeps the extremes set above from reaching
    // the subtraction below.
    if (count <= 0)
        first = last = 0;
    // Indices become relative to the first node in use, so the cell arrays cover just the stretch
    // needed: nodes 5, 5, 6, 7 become 0, 0, 1, 2 with first = 5 and three cells.
    for (int32_t n = 0; n < count; ++n)
        columns.cellOf[size_t(n)] -= first;
    columns.first = first;
    columns.cells = last - first + 1;
    return true;
}

// Interpolates the node columns in use down to one row y. The inverse map must exist and columns
// must come from the same model. leftX and leftY need columns.cells + 1 entries, spanX and spanY
// need columns.cells.
void CLensCorrectionBase::InvDistortCellRow(const sLensGeometryModel& m, const sInverseColumns& columns, double y,
                                            double* leftX, double* spanX, double* leftY, double* spanY,
                                            int vectorWidth) const
{
    const int32_t W = m.inverseWidth, H = m.inverseHeight;
    const double v = std::clamp(y * columns.sy * m.inverseScale + 1, 1.0, double(H - 1));
    const int32_t j = std::min(int32_t(v), std::max(0, H - 2)), j1 = std::min(j + 1, H - 1);
    const double fy = v - j;
    const float* upper = &m.inverse[size_t(j) * size_t(W) * 2];
    const float* lower = &m.inverse[size_t(j1) * size_t(W) * 2];
    // A cell's right edge is the next cell's left edge (the same arithmetic on the same
    // node), so each node is interpolated once and the spans are differences.
    const int32_t lastNode = std::min(columns.first + columns.cells, W - 1);
    const LensSimd::sCellRow vectors{upper,  lower, fy,    columns.first, lastNode - columns.first + 1, columns.cells,
                                     W,      leftX, spanX, leftY,         spanY};
    // A true result means that the vector code has filled the four arrays; otherwise the plain
    // loops below do it.
    if (LensSimd::CellRow(vectorWidth, vectors))
        return;
    for (int32_t i = columns.first; i <= lastNode; ++i) {
        const size_t k = size_t(i - columns.first);
        leftX[k] = upper[2 * i] + fy * (lower[2 * i] - upper[2 * i]);
        leftY[k] = upper[2 * i + 1] + fy * (lower[2 * i + 1] - upper[2 * i + 1]);
    }
    for (int32_t k = 0; k < columns.cells; ++k) {
        const int32_t i = columns.first + k;
        // The last cell finds its right edge in the extra entry that the loop above wrote.
        const size_t k1 = size_t(std::min(i + 1, W - 1) - columns.first);
        spanX[k] = leftX[k1] - leftX[k];
        spanY[k] = leftY[k1] - leftY[k];
    }
}

// The counterpart of InvDistortRow for points one below the other, (x, y0 + n). Results equal
// those of InvDistortPoint, which also serves as the way without a map.
bool CLensCorrectionBase::InvDistortColumn(const sLensGeometryModel& model, double x, double y0, int32_t count,
                                           double* xs, double* ys, bool imageCoordinates) const
{
    const sLensGeometryModel& m = model;
    if (!m.inverseValid.load(std::memory_order_acquire) ||
        (imageCoordinates && (imageWidth_ <= 0 || imageHeight_ <= 0))) {
        bool all = true;
        for (int32_t n = 0; n < count; ++n) {
            tPointD q;
            all = InvDistortPoint(m, tPointD(x, y0 + n), q, imageCoordinates) && all;
            xs[n] = q.x;
            ys[n] = q.y;
        }
        return all;
    }
    const double sx = imageCoordinates ? double(std::max(1, sensorWidth_ / imageWidth_)) : 1.0;
    const double sy = imageCoordinates ? double(std::max(1, sensorHeight_ / imageHeight_)) : 1.0;
    // The arithmetic of the single lookup: the column fixes the pair of node columns and
    // their weight, each point its pair of node rows.
    const int32_t W = m.inverseWidth, H = m.inverseHeight;
    const double u = std::clamp(x * sx * m.inverseScale + 1, 1.0, double(W - 1));
    const int32_t i = std::min(int32_t(u), std::max(0, W - 2)), i1 = std::min(i + 1, W - 1);
    const double fx = u - i;
    const double vMax = double(H - 1), scale = m.inverseScale;
    const int32_t jMax = std::max(0, H - 2);
    // The four nodes of the current cell and the float differences down its two columns.
    int32_t cell = -1;
    // Even entries belong to the left node column and odd ones to the right, with the two channels
    // after each other: top[2] is the second channel on the left.
    double top[4] = {}, down[4] = {};
    for (int32_t n = 0; n < count; ++n) {
        const double v = std::clamp((y0 + n) * sy * scale + 1, 1.0, vMax);
        const int32_t j = std::min(int32_t(v), jMax);
        if (j != cell) {
            cell = j;
            const int32_t j1 = std::min(j + 1, H - 1);
            const float* p00 = &m.inverse[(size_t(j) * size_t(W) + size_t(i)) * 2];
            const float* p10 = &m.inverse[(size_t(j) * size_t(W) + size_t(i1)) * 2];
            const float* p01 = &m.inverse[(size_t(j1) * size_t(W) + size_t(i)) * 2];
            const float* p11 = &m.inverse[(size_t(j1) * size_t(W) + size_t(i1)) * 2];
            for (int32_t k = 0; k < 2; ++k) {
                top[2 * k] = p00[k];
                // Subtracted in float before being stored as double, as Bilinear does, to keep the
                // results identical.
                down[2 * k] = p01[k] - p00[k];
                top[2 * k + 1] = p10[k];
                down[2 * k + 1] = p11[k] - p10[k];
            }
        }
        const double fy = v - j;
        double q[2];
        for (int32_t k = 0; k < 2; ++k) {
            const double left = top[2 * k] + fy * down[2 * k];
            const double right = top[2 * k + 1] + fy * down[2 * k + 1];
            q[k] = float(left + fx * (right - left));
        }
        xs[n] = q[0];
        ys[n] = q[1];
    }
    // Division by 1 changes nothing, so it is skipped.
    if (sx != 1 || sy != 1)
        for (int32_t n = 0; n < count; ++n) {
            xs[n] /= sx;
            ys[n] /= sy;
        }
    return true;
}

// Fills the model's inverse map by solving InvDistort at a regular lattice of sensor positions. It
// must run once per model, which the call_once in CreateInvDistortionMap ensures. An early return
// leaves inverseValid false, and the model goes on solving each point.
void CLensCorrectionBase::BuildInverse(const sLensGeometryModel& m) const
{
    CTimeLine timer;
    timer.Start();
    // The grid's spacing for the catalogue sensor (doubled for six and sixteen shots), or for
    // the object's own sensor when the catalogue does not know it.
    int32_t w = ::GetSensorWidth(sensorType_), h = ::GetSensorHeight(sensorType_);
    if (shotCount_ > 4) {
        w *= 2;
        h *= 2;
    }
    if (w <= 0 || h <= 0) {
        w = sensorWidth_;
        h = sensorHeight_;
    }
    const int32_t step = ComputeGridSpacing(w, h, imageWidth_, imageHeight_).spacing;
    if (step <= 0 || sensorWidth_ <= 0 || sensorHeight_ <= 0)
        return;
    // Nodes from 0 to the first multiple of the step at or beyond the far edges, so that
    // every sensor position lies between two computed nodes.
    const int32_t nx = (sensorWidth_ + step - 1) / step + 1, ny = (sensorHeight_ + step - 1) / step + 1;
    // One border node is added on each side. For a sensor 8010 wide and a step of 64, nx is 127,
    // the last computed node stands at 8064, and W is 129.
    const int32_t W = nx + 2, H = ny + 2;
    std::vector<float> map;
    try {
        map.assign(size_t(W) * size_t(H) * 2, 0.0f);
    } catch (const std::bad_alloc&) {
        DebugLog("Error! CreateInvDistortionMap() no memory for %d x %d nodes", W, H);
        return;
    }
    auto at = [&](int32_t i, int32_t j) { return map.data() + (size_t(j) * size_t(W) + size_t(i)) * 2; };
    for (int32_t j = 0; j < ny; ++j) {
        for (int32_t i = 0; i < nx; ++i) {
            double qx = 0, qy = 0;
            // inverseValid is still false here, so this solves the point and does not read the
            // unfinished map. The result is not checked: a node that did not converge keeps its
            // best estimate.
            InvDistort(m, double(i) * step, double(j) * step, qx, qy);
            at(i + 1, j + 1)[0] = float(qx);
            at(i + 1, j + 1)[1] = float(qy);
        }
    }
    std::memcpy(at(0, 0), at(0, 1), size_t(W) * 2 * sizeof(float));
    std::memcpy(at(0, H - 1), at(0, H - 2), size_t(W) * 2 * sizeof(float));
    // Runs over all rows after the top and bottom borders were copied, so that the four corners
    // receive computed values too.
    for (int32_t j = 0; j < H; ++j) {
        std::memcpy(at(0, j), at(1, j), 2 * sizeof(float));
        std::memcpy(at(W - 1, j), at(W - 2, j), 2 * sizeof(float));
    }
    m.inverse = std::move(map);
    m.inverseWidth = W;
    m.inverseHeight = H;
    m.inverseStep = step;
    m.inverseScale = 1.0 / step;
    m.inverseBounded = LensSimd::NodesBounded(LensSimd::ChosenWidth(), m.inverse.data(), m.inverse.size());
    // Must remain the last write to the inverse fields, since readers use them without a lock as
    // soon as they see this flag.
    m.inverseValid.store(true, std::memory_order_release);
    timer.Stop();
    DebugLog("CreateInvDistortionMap() takes %s.", timer.Report().c_str());
}

// Builds the map at most once for the current model; threads that arrive meanwhile wait in
// call_once until it is done. Without a model nothing is built and the once flag is not used up.
void CLensCorrectionBase::CreateInvDistortionMap()
{
    const std::shared_ptr<const sLensGeometryModel> model = GetModel();
    if (!HasModel(*model))
        return;
    std::call_once(model->inverseOnce, [&] { BuildInverse(*model); });
}

bool CLensCorrectionBase::HasInvDistortionMap() const
{
    return GetModel()->inverseValid.load(std::memory_order_acquire);
}

// Returns offsets to add to the sides of r to get the source area that correcting r reads, so
// negative left and top values enlarge it. Flag 1 stands for chromatic aberration and flag 2 for
// distortion. A model of no kind gives zero margins.
CXRect CLensCorrectionBase::GetMargins(const CXRect& r, int32_t flags) const
{
    const std::shared_ptr<const sLensGeometryModel> model = GetModel();
    const sLensGeometryModel& m = *model;
    CXRect margins;
    if (m.kind == sLensGeometryModel::kTiltShift && m.lens != nullptr) {
        // The grid made with the object serves while it is the model's lens; another lens
        // (after SetVLens) or the file form gets a grid of its own.
        std::unique_ptr<CLensCorrection> own;
        const CLensCorrection* grid = grid_.get();
        // Lenses are compared by pointer: SetVLens makes a new lens object each time, so equality
        // means that grid_ was built for this very lens.
        if (grid == nullptr || m.lens != engineLens_) {
            own = std::make_unique<CLensCorrection>(sensorType_, m.lens.get(), flags, imageWidth_, imageHeight_,
                                                    orientation_, shotCount_);
            grid = own.get();
        }
        if (flags & 2) {
            // The grid's edge bounds truncate a negative floor towards zero, one pixel short
            // on the left and top; one more pixel there holds every source position.
            const CXRect e = grid->GetEdgeBounds(r);
            margins.left += e.left - 1;
            margins.top += e.top - 1;
            margins.right += e.right;
            margins.bottom += e.bottom;
        }
        // The aberration margin is the same on all sides and comes on top of the distortion margin
        // when both flags are set.
        if (flags & 1) {
            const int32_t c = grid->GetChromaticMargin();
            margins.left -= c;
            margins.top -= c;
            margins.right += c;
            margins.bottom += c;
        }
    } else if (m.kind == sLensGeometryModel::kWarp) {
        // The warp model corrects before the built-in tables, so its reach decides: the
        // corners of the middle plane through MakeWarpedPoint, and since that normalises the
        // radius otherwise than the resampler, and an edge's extreme need not lie at a
        // corner, also the edges sampled every 8 pixels on the resampler's radius, for every
        // plane it may read (red and blue with the aberration flag), one pixel wider.
        auto lo = [](double v) { return int32_t(std::clamp(std::floor(v), -2147483647.0, 2147483647.0)); };
        // Rounds outwards and limits the value before the cast, since converting a double beyond
        // the range of int32_t is undefined.
        auto hi = [](double v) { return int32_t(std::clamp(std::ceil(v), -2147483647.0, 2147483647.0)); };
        const CXPoint at[4] = {{r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}, {r.right, r.bottom}};
        CTemplatePoint<double> c[4];
        for (int32_t i = 0; i < 4; ++i)
            c[i] = CCorrectChromaticAberration::MakeWarpedPoint(sensorWidth_, sensorHeight_, at[i], m.warp.data());
        // The corners are numbered top left, top right, bottom left, bottom right. Including the
        // sides of r itself keeps the area from becoming smaller than r when the warp pulls
        // inwards.
        CXRect reach(std::min({r.left, lo(c[0].x), lo(c[2].x)}), std::min({r.top, lo(c[0].y), lo(c[1].y)}),
                     std::max({r.right, hi(c[1].x), hi(c[3].x)}), std::max({r.bottom, hi(c[2].y), hi(c[3].y)}));
        const sDngOpcode* warp = FindWarpOpcode(opcodes_);
        std::vector<std::array<double, 4>> planes = {m.warp};
        // m.warp already holds the middle set, so the first and third are added.
        if (warp != nullptr && (flags & 1) && warp->fCoefficientSets.size() == 3)
            for (size_t p : {size_t(0), size_t(2)}) {
                const std::vector<double>& set = warp->fCoefficientSets[p];
                planes.push_back({set[0], set[1], set[2], set[3]});
            }
        const double cx = double(sensorWidth_ / 2), cy = double(sensorHeight_ / 2);
        const double radius = std::hypot(cx, cy);
        auto sample = [&](double x, double y) {
            for (const std::array<double, 4>& kr : planes) {
                const double dx = x - cx, dy = y - cy;
                const double g = CCorrectChromaticAberration::WarpRadialFactor(kr.data(), std::hypot(dx, dy) / radius);
                const double sx = cx + g * dx, sy = cy + g * dy;
                reach.left = std::min(reach.left, lo(sx) - 1);
                reach.top = std::min(reach.top, lo(sy) - 1);
                reach.right = std::max(reach.right, hi(sx) + 1);
                reach.bottom = std::max(reach.bottom, hi(sy) + 1);
            }
        };
        constexpr int32_t kEdgeStep = 8;
        if (!r.IsEmpty() && radius > 0) {
            // The last step is cut to the final pixel so that it is always sampled: for left = 0
            // and right = 20 the columns are 0, 8, 16 and 19. The counter has 64 bits so that
            // adding the step cannot overflow near the end of the int32_t range.
            for (int64_t x = r.left;; x = std::min<int64_t>(x + kEdgeStep, r.right - 1)) {
                sample(double(x), r.top);
                sample(double(x), r.bottom - 1);
                if (x >= r.right - 1)
                    break;
            }
            for (int64_t y = r.top;; y = std::min<int64_t>(y + kEdgeStep, r.bottom - 1)) {
                sample(r.left, double(y));
                sample(r.right - 1, double(y));
                if (y >= r.bottom - 1)
                    break;
            }
        }
        margins = CXRect(reach.left - r.left, reach.top - r.top, reach.right - r.right, reach.bottom - r.bottom);
    } else if (flags != 4 && m.found) {
        // Images of six and sixteen shots have twice the pixels per side, so half the pitch gives
        // the same radius in millimetres.
        const double pitch = (shotCount_ == 16 || shotCount_ == 6) ? pitch_ / 2 : pitch_;
        double c[kLensCoefficientCount] = {};
        m.lens->GetCoefficients(c);
        if (flags & 2) {
            double s = 1;
            const double k =
                m.lens->GetDistortionZoom(sensorWidth_, sensorHeight_, s, sensorType_ == kFixedLensSensor, pitch);
            const double P[5] = {k, c[11] * s * s, c[12] * s * s * s, c[13] * s * s * s * s, c[14] * s * s * s * s * s};
            // The coefficients form three groups of five. With distortion on, the first two groups
            // become offsets on top of the distortion polynomial, and the third is that polynomial
            // itself.
            for (int32_t i = 0; i < 5; ++i) {
                c[i] += P[i];
                c[5 + i] += P[i];
                c[10 + i] = P[i];
            }
        }
        CCorrectChromaticAberration::GetSourceMargins(c, (flags & 2) != 0, double(sensorWidth_ / 2),
                                                      double(sensorHeight_ / 2), r, margins, pitch * 1000);
    }
    // Keeps the widening of the area even in each direction, so the enlarged rectangle has the
    // same parity as r: left = -12 and right = 15 differ by 27, and right becomes 16.
    if ((margins.right - margins.left) % 2 != 0)
        margins.right += 1;
    if ((margins.bottom - margins.top) % 2 != 0)
        margins.bottom += 1;
    return margins;
}

// Corrects chromatic aberration alone, for a tile of a mosaic image or for a whole preview buffer.
// Tiles go to grid_ or engine_; the whole-buffer mode works on source in place and then copies
// destinationRect out of it.
ResultCode CLensCorrectionBase::ApplyAberrationCorrection(CBufferedImage& source, const CXRect& sourceRect,
                                                          CBufferedImage& destination, const CXRect& destinationRect,
                                                          bool wholeBuffer)
{
    const std::shared_ptr<const sLensGeometryModel> model = GetModel();
    const CLensInfo* lens = model->lens.get();
    if (wholeBuffer) {
        // Both preview corrections leave a buffer as it is for the aberration flag alone;
        // they take packed RGB only.
        if (lens != nullptr && PackedRgb(source)) {
            if (lens->HasTiltShift())
                ApplyLensCorrection(source.fData, int32_t(source.fWidth), int32_t(source.fHeight), imageWidth_,
                                    imageHeight_, sensorType_, float(orientation_), lens, 1, 0, 1);
            else
                ApplyChromaticAberrationCorrection(source.fData, int32_t(source.fWidth), int32_t(source.fHeight),
                                                   sensorType_, lens, 1, GetSensorPixelPitchMeters(sensorType_), 0,
                                                   {});
        }
        return CopySourceRegion(source, sourceRect, &destination, destinationRect) != nullptr ? kVarOK : kVarERROR;
    }
    if (lens == nullptr || !HasModel(*model)) {
        DebugLog("Error! CLensCorrectionBase::ApplyAberrationCorrection() no lens data");
        return kVarERROR;
    }
    if (grid_ != nullptr) {
        grid_->CorrectBayerChromatic(source, sourceRect, destination, destinationRect);
        return kVarOK;
    }
    if (engine_ != nullptr) {
        // The lock is created open and closed just for an engine with the warp model; calls to
        // other engines are not serialised here.
        std::unique_lock<std::mutex> lock(engineMutex_, std::defer_lock);
        if (engine_->IsWarpModel())
            lock.lock();
        return engine_->CorrectBayerImage(source, sourceRect, destination, destinationRect) ? kVarOK : kVarERROR;
    }
    DebugLog("Error! CLensCorrectionBase::ApplyAberrationCorrection() no correction engine");
    return kVarERROR;
}

// Applies the corrections named by flags: 1 for aberration, 2 for distortion, 4 for the
// illumination gain, whose strength is amount. The source buffer is not preserved: whole-buffer
// mode corrects it in place, and the gain is written into it, so a second call on the same buffer
// would apply the gain twice.
ResultCode CLensCorrectionBase::ApplyCorrections(CBufferedImage& source, const CXRect& sourceRect,
                                                 CBufferedImage& destination, const CXRect& destinationRect,
                                                 int32_t flags, int32_t amount, bool wholeBuffer)
{
    const std::shared_ptr<const sLensGeometryModel> model = GetModel();
    const CLensInfo* lens = model->lens.get();
    if (lens == nullptr) {
        DebugLog("Error! CLensCorrectionBase::ApplyCorrections() no lens description");
        return kVarERROR;
    }
    if (wholeBuffer) {
        // A buffer in another layout is reported and then copied uncorrected by the return below.
        if (!PackedRgb(source)) {
            DebugLog("Error! CLensCorrectionBase::ApplyCorrections() whole-buffer mode needs packed RGB, not %u x %u "
                     "x %u in rows of %u",
                     source.fWidth, source.fHeight, source.fSamplesPerPixel, source.fSamplesPerRow);
        } else if (lens->HasTiltShift()) {
            ApplyLensCorrection(source.fData, int32_t(source.fWidth), int32_t(source.fHeight), imageWidth_,
                                imageHeight_, sensorType_, float(orientation_), lens, flags, amount, 1);
        } else {
            ApplyChromaticAberrationCorrection(source.fData, int32_t(source.fWidth), int32_t(source.fHeight),
                                               sensorType_, lens, flags, GetSensorPixelPitchMeters(sensorType_),
                                               amount, opcodes_);
        }
        return CopySourceRegion(source, sourceRect, &destination, destinationRect) != nullptr ? kVarOK : kVarERROR;
    }
    if (grid_ != nullptr) {
        const sLensGrid* g = grid_->GetGrid();
        const bool usable = g != nullptr && !g->nodes.empty();
        // Checked before the gain, so that a rejected tile is left unchanged.
        if (source.fSamplesPerPixel != 3 || destination.fSamplesPerPixel != 3) {
            DebugLog("Error! CLensCorrectionBase::ApplyCorrections() needs RGB tiles");
            return kVarERROR;
        }
        // The gain comes before the resampling because it depends on where a pixel lies in the
        // source. The amount is a percentage: 50 is passed as 0.5.
        if (usable && (flags & 4)) {
            const int32_t rows = std::min<int32_t>(sourceRect.GetHeight(), int32_t(source.fHeight));
            // An absolute column, limited so that a row never runs past the buffer even if
            // sourceRect is wider.
            const int32_t end = sourceRect.left + std::min<int32_t>(sourceRect.GetWidth(), int32_t(source.fWidth));
            for (int32_t i = 0; i < rows; ++i)
                grid_->ApplyGainRow(source.fData + size_t(i) * source.fSamplesPerRow, sourceRect.top + i,
                                    sourceRect.left, end, amount / 100.0);
        }
        // Without usable nodes the selector is 0, and the tile is copied as it is.
        switch (usable ? flags & 3 : 0) {
        case 1:
            // The copy supplies channel 1, which the two calls below do not correct; channels 0
            // and 2 are then replaced.
            if (CopySourceRegion(source, sourceRect, &destination, destinationRect) == nullptr)
                return kVarERROR;
            grid_->CorrectChannelChromatic(source, sourceRect, destination, destinationRect, 0);
            grid_->CorrectChannelChromatic(source, sourceRect, destination, destinationRect, 2);
            break;
        case 3:
            // With both corrections each channel has a path of its own, so all three are resampled
            // and no prior copy is needed.
            for (int32_t channel = 0; channel < 3; ++channel)
                grid_->CorrectChannel(source, sourceRect, destination, destinationRect, channel);
            break;
        case 2: grid_->CorrectDistortion(source, sourceRect, destination, destinationRect); break;
        default:
            if (CopySourceRegion(source, sourceRect, &destination, destinationRect) == nullptr)
                return kVarERROR;
            break;
        }
        return kVarOK;
    }
    if (engine_ != nullptr) {
        std::unique_lock<std::mutex> lock(engineMutex_, std::defer_lock);
        if (engine_->IsWarpModel())
            lock.lock();
        // As with the grid, the gain goes into the source before the resampling. Here amount is
        // passed on undivided.
        if ((flags & 4) && lens->HasIllumination() && source.fSamplesPerPixel == 3) {
            // Row by row, so that rows of any stride take the gain of their own place.
            const int32_t rows = std::min<int32_t>(sourceRect.GetHeight(), int32_t(source.fHeight));
            const int32_t width = std::min<int32_t>(sourceRect.GetWidth(), int32_t(source.fWidth));
            for (int32_t i = 0; i < rows; ++i)
                engine_->ApplyIllumination(source.fData + size_t(i) * source.fSamplesPerRow,
                                           CXRect(sourceRect.left, sourceRect.top + i, sourceRect.left + width,
                                                  sourceRect.top + i + 1),
                                           amount);
        }
        // The flags are not passed on: the engine received its own when the object was built.
        return engine_->CorrectRgbImage(source, sourceRect, destination, destinationRect) ? kVarOK : kVarERROR;
    }
    DebugLog("Error! CLensCorrectionBase::ApplyCorrections() no correction engine");
    return kVarERROR;
}
