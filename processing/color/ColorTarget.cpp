/*
 * Holds the colours of a chart as small images with one pixel per patch and derives exposure
 * scale, white balance gains and patch weights from them. Reference and measured colours come in
 * through SetPatchImage; ResetWorking copies the measured ones into a working image, which
 * ApplyWeights and ComputeWhiteBalance then scale in place. That image does not exist before the
 * first ResetWorking, so it has to run ahead of each step that reads or changes working colours.
 * One patch position serves as white and another as the exposure reference.
 */
#include "processing/color/ColorTarget.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>

namespace {

// Element type codes as CGenImage::GetElementType reports them.
constexpr int32_t kTypeU8 = 0;
constexpr int32_t kTypeU16 = 1;
constexpr int32_t kTypeFloat = 5;
constexpr int32_t kTypeDouble = 6;

std::unique_ptr<CGenImage> NewPatchImage(int32_t columns, int32_t rows, int32_t channels, int32_t type)
{
    return std::make_unique<CGenImage>(columns, rows, channels, type, CGenImage::kZeroed, nullptr);
}

}  // namespace

// Allocates every image but kWorking, for which GetImage returns null until ResetWorking has made
// it.
CColorTargetBase::CColorTargetBase(int32_t columns, int32_t rows) : fColumns(columns), fRows(rows)
{
    for (int32_t kind : {kReference, kMeasured, kFitted, kResidual})
        fImages[kind] = NewPatchImage(columns, rows, 3, kTypeDouble);
    fImages[kWeights] = NewPatchImage(columns, rows, 5, kTypeDouble);
    fImages[kFlags] = NewPatchImage(columns, rows, 5, kTypeU8);
    ResetCurves();
}

CColorTargetBase::~CColorTargetBase() = default;

CGenImage* CColorTargetBase::GetImage(int32_t kind) const
{
    return kind >= 0 && kind < 7 ? fImages[kind].get() : nullptr;
}

// Unchecked access to one double: the image must exist, hold doubles and contain the position. The
// channel count comes from the image, so in the five-channel weights column 2, channel 1 is
// element 2 * 5 + 1 = 11. The flags hold bytes and need FlagAt instead.
double& CColorTargetBase::At(int32_t kind, int32_t column, int32_t row, int32_t c) const
{
    const CGenImage& image = *fImages[kind];
    return reinterpret_cast<double*>(image.GetRow(row))[size_t(column) * size_t(image.fChannels) + size_t(c)];
}

uint8_t& CColorTargetBase::FlagAt(int32_t column, int32_t row, int32_t c) const
{
    return fImages[kFlags]->GetRow(row)[size_t(column) * 5 + size_t(c)];
}

// Lists the patches row by row, one matrix column each: with 6 columns, the patch at column 2 of
// row 1 lands at index 8. Lists of different kinds therefore match index by index. An image that
// is absent or not three channels of doubles gives an empty matrix.
CMatrix3x CColorTargetBase::GetPatchColors(int32_t kind) const
{
    const CGenImage* image = GetImage(kind);
    if (image == nullptr || image->fChannels != 3 || image->GetElementType() != kTypeDouble)
        return CMatrix3x();
    CMatrix3x list(fColumns * fRows, false);
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c)
            list.SetColumn({At(kind, c, r, 0), At(kind, c, r, 1), At(kind, c, r, 2)}, r * fColumns + c);
    return list;
}

// Accepts only the reference and measured kinds, at exactly the chart's size. Values are converted
// to double without scaling, so 16-bit 65535 becomes 65535.0, and channels after the third are
// dropped. The working image is not updated; call ResetWorking to pick up new measurements.
bool CColorTargetBase::SetPatchImage(int32_t kind, const CGenImage& image)
{
    if ((kind != kReference && kind != kMeasured) || image.fWidth != fColumns || image.fHeight != fRows ||
        image.fChannels < 3 || !image.IsValid()) {
        DebugLog("Error! CColorTargetBase::SetPatchImage() kind %d: an image of %d x %d patches is needed", kind,
                 fColumns, fRows);
        return false;
    }
    const int32_t type = image.GetElementType();
    if (type != kTypeDouble && type != kTypeFloat && type != kTypeU16) {
        DebugLog("Error! CColorTargetBase::SetPatchImage() kind %d: samples of type %d are not colours", kind, type);
        return false;
    }
    auto copy = NewPatchImage(fColumns, fRows, 3, kTypeDouble);
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c)
            for (int32_t k = 0; k < 3; ++k) {
                // The source index follows the source's own channel count, while the copy has
                // three channels.
                const size_t i = size_t(c) * size_t(image.fChannels) + size_t(k);
                const uint8_t* row = image.GetRow(r);
                reinterpret_cast<double*>(copy->GetRow(r))[c * 3 + k] =
                    type == kTypeDouble  ? reinterpret_cast<const double*>(row)[i]
                    : type == kTypeFloat ? double(reinterpret_cast<const float*>(row)[i])
                                         : double(reinterpret_cast<const uint16_t*>(row)[i]);
            }
    // Replaced only once the copy is complete, so a refused image leaves the earlier one in place.
    fImages[kind] = std::move(copy);
    return true;
}

void CColorTargetBase::ResetCurves()
{
    for (std::vector<uint16_t>& curve : fCurves) {
        curve.resize(kCurveLength);
        // Identity curve; 16-bit entries can hold it only up to a length of 65536.
        for (int32_t i = 0; i < kCurveLength; ++i)
            curve[size_t(i)] = uint16_t(i);
    }
}

// Starts again from the measured colours and drops all scaling applied so far.
void CColorTargetBase::ResetWorking()
{
    fImages[kWorking] = NewPatchImage(fColumns, fRows, 3, kTypeDouble);
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c)
            for (int32_t k = 0; k < 3; ++k)
                At(kWorking, c, r, k) = At(kMeasured, c, r, k);
}

// Scales all three channels of a patch by its weight in channel 0. The result replaces the input,
// so a second call applies the weights twice.
void CColorTargetBase::ApplyWeights()
{
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c)
            for (int32_t k = 0; k < 3; ++k)
                At(kWorking, c, r, k) *= At(kWeights, c, r, 0);
}

// Compares channel 1 of the exposure patch, with the reference on a scale of 1 and the measurement
// on a scale of 65536: reference 0.5 and measured 16384 give 0.5 * 65536 / 16384 = 2. If either is
// 0 the previous scale stays.
void CColorTargetBase::ComputeExposureScale()
{
    const double reference = At(kReference, fExposureColumn, fExposureRow, 1);
    const double measured = At(kMeasured, fExposureColumn, fExposureRow, 1);
    if (reference != 0 && measured != 0)
        fExposureScale = reference * 65536.0 / measured;
}

// The weight is the mean, over the channels, of the reference relative to white divided by the
// working value: ratios of 0.5 against working values of 0.25 give 2.
void CColorTargetBase::ComputePatchWeights()
{
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c) {
            double sum = 0;
            int32_t used = 0;
            for (int32_t k = 0; k < 3; ++k) {
                const double white = At(kReference, fWhiteColumn, fWhiteRow, k);
                const double working = At(kWorking, c, r, k);
                // A zero would divide by zero, so the channel is left out of both the sum and the
                // count; a patch with no usable channel gets weight 0.
                if (white == 0 || working == 0)
                    continue;
                sum += At(kReference, c, r, k) / white / working;
                ++used;
            }
            At(kWeights, c, r, 0) = used > 0 ? sum / used : 0;
        }
}

ResultCode CColorTargetBase::ComputeWhiteBalance()
{
    // Taken before the scaling below, because the exposure limits at the end are on the 16-bit
    // scale.
    double largest = 0;
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c)
            for (int32_t k = 0; k < 3; ++k)
                largest = std::max(largest, At(kWorking, c, r, k));
    const double red = At(kWorking, fWhiteColumn, fWhiteRow, 0);
    const double green = At(kWorking, fWhiteColumn, fWhiteRow, 1);
    const double blue = At(kWorking, fWhiteColumn, fWhiteRow, 2);
    if (red > 0 && blue > 0) {
        // Green is the fixed channel: a white patch of (20000, 40000, 32000) gives gains (2, 1,
        // 1.25), which bring all three channels to 40000.
        fGains = CVector3(green / red, 1, green / blue);
    } else {
        // Gains from a patch without red or blue would be infinite or negative.
        DebugLog("Error! CColorTargetBase::ComputeWhiteBalance() white patch (%d, %d) has red %g blue %g, gains stay "
                 "(1, 1, 1)",
                 fWhiteColumn, fWhiteRow, red, blue);
        fGains = CVector3(1, 1, 1);
    }
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c)
            for (int32_t k = 0; k < 3; ++k)
                At(kWorking, c, r, k) *= fGains[k] / 65536.0;
    // Both warnings come after the work is done: gains and working image are already updated when
    // they are returned.
    if (largest < 11000)
        return kWarningSourceImageUnderExposed;
    if (largest > 65534)
        return kWarningSourceImageOverExposed;
    return kVarOK;
}

// Sets channel 0 to the sum of channels 1 and 2 relative to the exposure patch, whose own weight
// becomes 1. Those two channels must be filled beforehand, and any result of ComputePatchWeights
// is overwritten.
ResultCode CColorTargetBase::NormalizeWeights()
{
    const double base = At(kWeights, fExposureColumn, fExposureRow, 1) + At(kWeights, fExposureColumn, fExposureRow, 2);
    double smallest = INFINITY, largest = 0;
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c) {
            double& w = At(kWeights, c, r, 0);
            // A zero base would divide by zero, so all weights become 0 instead.
            w = base != 0 ? (At(kWeights, c, r, 1) + At(kWeights, c, r, 2)) / base : 0;
            smallest = std::min(smallest, w);
            largest = std::max(largest, w);
        }
    // Warns when the largest weight is more than three times the smallest: 0.5 and 2 do, since 2 >
    // 1.5. The floor of 1e-4 keeps the limit above zero when the smallest weight is 0.
    return largest > 3 * std::max(smallest, 1e-4) ? kWarningWeightsSpread : kVarOK;
}
