/*
 * Renders a decoded image file with its correction settings and delivers the result as a JPEG or
 * TIFF file or as a stream of 16-bit samples. CNativeExportMac checks its arguments, has
 * NewRawFilter decode and upright the file, and hands the filter to NativeExport. Both of its
 * routes, Export and ProcessImage, meet in NewExportImage, which applies colour corrections, zoom,
 * keystone, mirror, rotation and crop in that order before ToBitmap converts to the target
 * profile. NativeExport keeps its image filters between exports. The selective colour table
 * builder is shared by the process and must be set before an export that has selective colour
 * points.
 */
#include "capture/NativeExport.h"

#include "capture/KeystoneGeometry.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PixelOrientation.h"
#include "core/foundation/RotationCrop.h"
#include "core/foundation/Stream.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileMac.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/Neutralization.h"
#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIFilter.h"
#include "processing/gpu/CIImage.h"
#include "processing/gpu/GradationFilter.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

namespace {

// The platform's decoded images are at most this wide and high (the image layer's bitmaps).
constexpr uint32_t kMaxSide = 65535;

std::mutex gTableBuilderMutex;  // guards gTableBuilder
// Empty until SetSelectiveColorTableBuilder stores one; while it is empty, an export with
// selective colour points fails in UpdateSelectiveColor.
tSelectiveColorTableBuilder gTableBuilder;

// Hands out a copy taken under the lock, so the caller can run a slow builder without holding the
// mutex while another thread replaces it.
tSelectiveColorTableBuilder TableBuilder()
{
    std::lock_guard<std::mutex> lock(gTableBuilderMutex);
    return gTableBuilder;
}

cimg::Rect ToRect(const NSRect& r)
{
    return cimg::Rect{r.origin.x, r.origin.y, r.size.width, r.size.height};
}

NSRect ToNSRect(const cimg::Rect& r)
{
    return NSMakeRect(r.x, r.y, r.width, r.height);
}

// ---------------------------------------------------------------------------------------
// White balance of the RAW filter: the neutral's illuminant adapted to D65 (Bradford), in
// linear sRGB.

using tMatrix = std::array<double, 9>;

// Matrices are row-major and act on column vectors, so a product applies b first and then a. The
// result has to start at zero because the loop accumulates into it.
tMatrix Multiply(const tMatrix& a, const tMatrix& b)
{
    tMatrix m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                m[size_t(r * 3 + c)] += a[size_t(r * 3 + k)] * b[size_t(k * 3 + c)];
    return m;
}

// Adjugate divided by the determinant. The matrix must be invertible, as nothing here tests the
// determinant for zero; the callers pass the two constant matrices of NeutralAdaptation.
tMatrix Inverse(const tMatrix& m)
{
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

// The chromaticity of a colour temperature: the CIE daylight locus from 4000 K, the
// Planckian locus below, the tint as a shift across the locus in CIE 1960 uv.
void Chromaticity(double kelvin, double tint, double& x, double& y)
{
    // The polynomials below hold just within this range, so a temperature outside it takes the
    // nearest end: 1000 K is treated as 1667 K.
    const double t = std::clamp(kelvin, 1667.0, 25000.0);
    if (t >= 4000) {
        // Both branches are cubic in 1/t. For 6504 K the first one gives x = -0.0167 + 0.0702 +
        // 0.0152 + 0.2441 = 0.3127, and the parabola below then gives y = 0.3291, which is the D65
        // white.
        x = t <= 7000 ? -4.6070e9 / (t * t * t) + 2.9678e6 / (t * t) + 0.09911e3 / t + 0.244063
                      : -2.0064e9 / (t * t * t) + 1.9018e6 / (t * t) + 0.24748e3 / t + 0.237040;
        y = -3.0 * x * x + 2.870 * x - 0.275;
    } else {
        x = -0.2661239e9 / (t * t * t) - 0.2343589e6 / (t * t) + 0.8776956e3 / t + 0.179910;
        y = t <= 2222 ? -1.1063814 * x * x * x - 1.34811020 * x * x + 2.18555832 * x - 0.20219683
                      : -0.9549476 * x * x * x - 1.37418593 * x * x + 2.09137015 * x - 0.16748867;
    }
    // The tint moves v alone, and the last two lines invert the xy to uv formulas. The shift must
    // happen between the two conversions, because x and y are overwritten from u and v. The tint
    // is rounded first since TintToUvOffset takes a whole number.
    double u = 4 * x / (-2 * x + 12 * y + 3);
    double v = 6 * y / (-2 * x + 12 * y + 3);
    v += TintToUvOffset(int32_t(std::lround(tint)));
    x = 3 * u / (2 * u - 8 * v + 4);
    y = 2 * v / (2 * u - 8 * v + 4);
}

// The linear sRGB matrix that takes a scene lit by the illuminant to D65.
tMatrix NeutralAdaptation(double kelvin, double tint)
{
    // Linear sRGB to XYZ with a D65 white, one row after the other; its inverse brings the adapted
    // colour back to sRGB at the end.
    static const tMatrix kToXYZ = {0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522,
                                   0.0721750, 0.0193339, 0.1191920, 0.9503041};
    static const tMatrix kBradford = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    double x = 0, y = 0;
    Chromaticity(kelvin, tint, x, y);
    // The illuminant as XYZ with Y fixed at 1, so the adaptation changes the colour of the light
    // and not its brightness. For x 0.3127 and y 0.3291 this is about 0.950, 1, 1.088, close to
    // the target, and the resulting matrix is then nearly the identity.
    const double source[3] = {x / y, 1.0, (1 - x - y) / y};
    const double target[3] = {0.95047, 1.0, 1.08883};
    double s[3] = {}, d[3] = {};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            s[r] += kBradford[size_t(r * 3 + c)] * source[c];
            d[r] += kBradford[size_t(r * 3 + c)] * target[c];
        }
    // Each cone response is scaled by the ratio of the target white to the source white, which
    // maps the illuminant exactly onto D65.
    const tMatrix scale = {d[0] / s[0], 0, 0, 0, d[1] / s[1], 0, 0, 0, d[2] / s[2]};
    const tMatrix adapt = Multiply(Inverse(kBradford), Multiply(scale, kBradford));
    // Read from right to left: sRGB to XYZ, the adaptation in XYZ, and back to sRGB. Another order
    // of the factors would give a different matrix.
    return Multiply(Inverse(kToXYZ), Multiply(adapt, kToXYZ));
}

// ---------------------------------------------------------------------------------------
// The RAW filter: a platform image file decoded to 16-bit linear RGB.

class CRawSourceFilter : public cimg::Filter {
public:
    // Takes over the samples, which must hold width * height * 3 values; outputImage indexes them
    // without a further check.
    CRawSourceFilter(uint32_t width, uint32_t height, std::vector<uint16_t> rgb)
        : width_(width), height_(height), rgb_(std::move(rgb))
    {
    }

    // Computes a new image from the untouched samples on each call, so values set on the filter
    // take effect with the next call and do not build up. A call costs a pass over the whole
    // picture.
    cimg::Image outputImage() override
    {
        const double* ev = valueAs<double>("inputEV");
        const double* kelvin = valueAs<double>("inputNeutralTemperature");
        const double* tint = valueAs<double>("inputNeutralTint");
        // The value is in stops: 1 doubles the light and -1 halves it. NewExportImage stores the
        // log2 of the exposure factor, which exp2 turns back into the factor. A missing or
        // non-finite value leaves the gain at 1.
        const float gain = ev != nullptr && std::isfinite(*ev) ? float(std::exp2(*ev)) : 1.0f;
        tMatrix m = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        // Without a positive temperature the identity matrix stays and the tint has no effect; a
        // missing tint counts as 0.
        if (kelvin != nullptr && *kelvin > 0)
            m = NeutralAdaptation(*kelvin, tint != nullptr ? *tint : 0.0);
        // The cast makes the product 64 bits wide on the usual platforms; at the largest permitted
        // sides the float count would not fit into 32 bits.
        std::vector<float> rgba(size_t(width_) * height_ * 4);
        for (size_t p = 0, n = size_t(width_) * height_; p < n; ++p) {
            const float r = rgb_[p * 3] / 65535.0f, g = rgb_[p * 3 + 1] / 65535.0f, b = rgb_[p * 3 + 2] / 65535.0f;
            // Nothing is clamped here: with a gain of 2 and no white balance a sample of 40000
            // becomes 1.22. Highlights above 1 therefore reach the later filters instead of being
            // cut off at this point.
            rgba[p * 4] = gain * float(m[0] * r + m[1] * g + m[2] * b);
            rgba[p * 4 + 1] = gain * float(m[3] * r + m[4] * g + m[5] * b);
            rgba[p * 4 + 2] = gain * float(m[6] * r + m[7] * g + m[8] * b);
            rgba[p * 4 + 3] = 1.0f;
        }
        return cimg::Image::FromBitmap(rgba.data(), size_t(width_) * 16, width_, height_, cimg::ePixelFormat::kRGBAf,
                                       nullptr);
    }

private:
    uint32_t width_;
    uint32_t height_;
    // Interleaved red, green and blue, already turned upright, so width_ and height_ are the sides
    // as shown and not necessarily as stored in the file.
    std::vector<uint16_t> rgb_;
};

// ---------------------------------------------------------------------------------------
// Lanczos scaling on the CPU: the image rendered, resampled on both axes with the order-4
// kernel (widened when shrinking) and made an image again at the origin.

std::vector<float> ResampleAxis(const std::vector<float>& in, uint32_t width, uint32_t height, uint32_t outWidth,
                                double scale, bool horizontal)
{
    const uint32_t inLength = horizontal ? width : height;
    // outWidth is the new length of whichever axis is resampled; the vertical pass receives the
    // output height in it. width and height always describe the input buffer.
    const uint32_t outLength = outWidth;
    const uint32_t lines = horizontal ? height : width;
    // When shrinking, the kernel is widened in source pixels so that it averages all the pixels an
    // output pixel covers, which prevents aliasing. At scale 0.5 the support is 8 and stretch is
    // 0.5, which keeps the kernel's argument within -4 to 4. When enlarging, support stays 4 and
    // stretch 1.
    const double support = 4.0 * std::max(1.0, 1.0 / scale);
    const double stretch = std::min(1.0, scale);
    std::vector<float> out(size_t(outLength) * lines * 4);
    std::vector<double> weights;
    for (uint32_t o = 0; o < outLength; ++o) {
        // Maps pixel centres to pixel centres; without the two halves the picture would shift. At
        // scale 0.5 output pixel 0 lies at 0.5, midway between source pixels 0 and 1, and the
        // window then runs from first = -7 to last = 8, which is 16 weights.
        const double centre = (o + 0.5) / scale - 0.5;
        const int64_t first = int64_t(std::floor(centre - support)) + 1;
        const int64_t last = int64_t(std::floor(centre + support));
        weights.assign(size_t(last - first + 1), 0.0);
        double sum = 0;
        // Stores each weight and adds it to the sum in one step. Dividing by the sum later keeps
        // an even area at its value, as the sampled kernel does not add up to exactly one over
        // stretch.
        for (int64_t i = first; i <= last; ++i)
            sum += weights[size_t(i - first)] = Lanczos4((double(i) - centre) * stretch);
        for (uint32_t line = 0; line < lines; ++line) {
            double acc[4] = {};
            for (int64_t i = first; i <= last; ++i) {
                // Positions beyond the border repeat the edge pixel, so the borders neither darken
                // nor turn transparent.
                const int64_t s = std::clamp<int64_t>(i, 0, int64_t(inLength) - 1);
                // The horizontal pass steps along row number line, the vertical pass steps down
                // column number line with a stride of width. The write index below mirrors this,
                // with outLength as the row length just in the horizontal case.
                const size_t at = horizontal ? (size_t(line) * width + size_t(s)) * 4 : (size_t(s) * width + line) * 4;
                const double w = weights[size_t(i - first)];
                for (int c = 0; c < 4; ++c)
                    acc[c] += w * in[at + size_t(c)];
            }
            const size_t to = horizontal ? (size_t(line) * outLength + o) * 4 : (size_t(o) * width + line) * 4;
            for (int c = 0; c < 4; ++c)
                out[to + size_t(c)] = float(sum != 0 ? acc[c] / sum : 0);
        }
    }
    return out;
}

// Replaces the image with its scaled copy. It returns false and leaves the image as it was when
// the scale is not positive, the extent is empty or infinite, the result would be too large or
// rendering fails.
bool LanczosScale(cimg::Image& image, double scale, bool useGpu)
{
    const cimg::Rect extent = image.extent().Integral();
    // Written as a negation so that a NaN scale is refused too.
    if (!(scale > 0) || extent.IsEmpty() || !extent.IsFinite())
        return false;
    const uint32_t width = uint32_t(extent.width), height = uint32_t(extent.height);
    // A side never falls below one pixel: 3 pixels at scale 0.1 round to 0 and are raised to 1.
    // The size limit is tested before any pixel buffer is allocated.
    const uint32_t outWidth = uint32_t(std::max(1.0, std::round(width * scale)));
    const uint32_t outHeight = uint32_t(std::max(1.0, std::round(height * scale)));
    if (outWidth > kMaxSide || outHeight > kMaxSide)
        return false;
    std::vector<float> pixels(size_t(width) * height * 4);
    cimg::Context context(useGpu);
    if (!context.render(image, extent, pixels.data(), size_t(width) * 16, cimg::ePixelFormat::kRGBAf, nullptr))
        return false;
    // The first pass changes the width alone, so the second has to be told outWidth as its row
    // length. For 6000 x 4000 at 0.5 the buffer between them is 3000 x 4000 and the result 3000 x
    // 2000.
    std::vector<float> rows = ResampleAxis(pixels, width, height, outWidth, scale, true);
    std::vector<float> scaled = ResampleAxis(rows, outWidth, height, outHeight, scale, false);
    image = cimg::Image::FromBitmap(scaled.data(), size_t(outWidth) * 16, outWidth, outHeight,
                                    cimg::ePixelFormat::kRGBAf, nullptr);
    return !image.isEmpty();
}

// ---------------------------------------------------------------------------------------
// The bitmap of a colour mode: working values (linear sRGB) through LittleCMS into the
// profile's space, 16 bits for modes 1 and 5, else 8, with the channels of the profile.

struct sProfileCloser {
    // A LittleCMS profile handle is a void pointer, which the default deleter of unique_ptr cannot
    // delete; this one closes it on every way out of ToBitmap.
    void operator()(void* p) const
    {
        if (p != nullptr)
            cmsCloseProfile(p);
    }
};
using tProfile = std::unique_ptr<void, sProfileCloser>;

// Expects width * height RGBA float pixels without row padding. The bitmap is written once the
// transform exists, so every false return leaves it unchanged.
bool ToBitmap(const std::vector<float>& rgba, uint32_t width, uint32_t height, const std::vector<uint8_t>& icc,
              int32_t colorMode, NativeExport::sBitmap& bitmap)
{
    const std::vector<uint8_t>& working = cimg::ColorSpace::LinearSRGB().iccData();
    tProfile source(cmsOpenProfileFromMem(working.data(), cmsUInt32Number(working.size())));
    tProfile target(icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
    if (source == nullptr || target == nullptr) {
        DebugLog("Error! NativeExport no colour space for mode %d", int(colorMode));
        return false;
    }
    // The profile decides the channels and the mode decides just the depth. Mode 4 with an RGB
    // profile, which OutputProfileData can supply as its fallback, therefore gives three 8-bit
    // channels and not four.
    const cmsColorSpaceSignature space = cmsGetColorSpace(target.get());
    const bool wide = colorMode == 1 || colorMode == 5;
    cmsUInt32Number format = 0;
    uint32_t channels = 0;
    switch (space) {
    case cmsSigRgbData: channels = 3, format = wide ? TYPE_RGB_16 : TYPE_RGB_8; break;
    case cmsSigGrayData: channels = 1, format = wide ? TYPE_GRAY_16 : TYPE_GRAY_8; break;
    case cmsSigCmykData: channels = 4, format = wide ? TYPE_CMYK_16 : TYPE_CMYK_8; break;
    default:
        DebugLog("Error! NativeExport a profile of colour space 0x%08x takes no bitmap", unsigned(space));
        return false;
    }
    // The fourth float of each pixel is declared as an extra channel, so LittleCMS steps over the
    // alpha and no alpha reaches the bitmap.
    cmsHTRANSFORM transform = cmsCreateTransform(source.get(), TYPE_RGBA_FLT, target.get(), format,
                                                 INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
    if (transform == nullptr) {
        DebugLog("Error! NativeExport no transform into the profile of mode %d", int(colorMode));
        return false;
    }
    bitmap.width = width;
    bitmap.height = height;
    bitmap.channels = channels;
    bitmap.bits = wide ? 16 : 8;
    // Rows are packed without padding: 100 pixels of 16-bit RGB take 600 bytes.
    const size_t rowBytes = size_t(width) * channels * (wide ? 2 : 1);
    bitmap.data.assign(rowBytes * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        cmsDoTransform(transform, rgba.data() + size_t(y) * width * 4, bitmap.data.data() + size_t(y) * rowBytes,
                       width);
    // Unlike the two profiles, the transform has no owning object, so a return added between its
    // creation and this line has to delete it as well.
    cmsDeleteTransform(transform);
    return true;
}

}  // namespace

// Replaces the builder for the whole process. An export that has already copied the previous one
// finishes with it.
void SetSelectiveColorTableBuilder(tSelectiveColorTableBuilder builder)
{
    std::lock_guard<std::mutex> lock(gTableBuilderMutex);
    gTableBuilder = std::move(builder);
}

// ---------------------------------------------------------------------------------------
// The interface and its implementation

CNativeExport::~CNativeExport() = default;

ResultCode CNativeExport::Export(std::shared_ptr<CRawImageFile>, std::shared_ptr<CImageSetting>, const CFileSpec&,
                                 int32_t, int32_t)
{
    return 0;
}

// The base version reads and writes nothing and returns the error code; rendering to a stream
// needs the override in CNativeExportMac.
ResultCode CNativeExport::Process(CStream*, CRawImageFile*, CProgress*, CImageSetting*, const CXRect&)
{
    return kVarERROR;
}

// The colour manager is kept as a plain pointer and not owned, so it has to outlive this object.
// Null is accepted: OutputProfileData then has no default RGB profile to fall back on.
CNativeExportMac::CNativeExportMac(CColorSyncManagerNG* colorManager)
    : fExport(std::make_unique<NativeExport>()), fColorManager(colorManager)
{
}

CNativeExportMac::~CNativeExportMac() = default;

// Decodes the file afresh for each export and ignores the last parameter. Returns 0 once the file
// is written, otherwise kVarERROR.
ResultCode CNativeExportMac::Export(std::shared_ptr<CRawImageFile> file, std::shared_ptr<CImageSetting> setting,
                                    const CFileSpec& destination, int32_t qualityFactor, int32_t)
{
    // The cast yields null both for a missing file and for one of another class, so the check
    // below covers the two cases together.
    auto* platform = dynamic_cast<CRawImageFileMac*>(file.get());
    if (platform == nullptr || setting == nullptr || fExport == nullptr || destination.GetFullPath().empty()) {
        DebugLog("Error! CNativeExportMac::Export() no platform image file, setting or destination");
        return kVarERROR;
    }
    std::shared_ptr<cimg::Filter> raw = NativeExport::NewRawFilter(*platform);
    if (raw == nullptr)
        return kVarERROR;
    // This local owns the dictionary until Export returns, as just a plain pointer is passed on. A
    // null dictionary is allowed and is written as an empty one.
    std::unique_ptr<CPropertyDictionary> properties = platform->GetExportProperties(false);
    return fExport->Export(*raw, *setting, destination.GetFullPath(), fColorManager, qualityFactor, properties.get(),
                           platform->GetAngleOfView());
}

// Renders in the working space and writes bare samples to the stream, so the profile and mode of
// the correction play no part. The progress object and the rectangle are not used; the crop comes
// from the setting.
ResultCode CNativeExportMac::Process(CStream* destination, CRawImageFile* file, CProgress*, CImageSetting* setting,
                                     const CXRect&)
{
    auto* platform = dynamic_cast<CRawImageFileMac*>(file);
    if (platform == nullptr || setting == nullptr || destination == nullptr || fExport == nullptr) {
        DebugLog("Error! CNativeExportMac::Process() no platform image file, setting or stream");
        return kVarERROR;
    }
    std::shared_ptr<cimg::Filter> raw = NativeExport::NewRawFilter(*platform);
    if (raw == nullptr)
        return kVarERROR;
    return fExport->ProcessImage(*raw, *setting, fColorManager, destination, platform->GetAngleOfView());
}

// ---------------------------------------------------------------------------------------
// NativeExport

NativeExport::NativeExport() = default;
NativeExport::~NativeExport() = default;

// Decodes the whole file into memory at once. Returns null when the file cannot be read, has an
// empty side or is too large, and the caller must check for that.
std::shared_ptr<cimg::Filter> NativeExport::NewRawFilter(const CRawImageFile& file)
{
    const std::string path = file.GetFileSpec().GetFullPath();
    std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(path);
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> rgb;
    if (source == nullptr || !source->CreateLinearImage16(width, height, rgb) || width == 0 || height == 0) {
        DebugLog("Error! NativeExport::NewRawFilter() %s does not decode", path.c_str());
        return nullptr;
    }
    // The filter's image is shown as the file's orientation says.
    const int32_t orientation = source->GetOrientation();
    // Orientation 1 and values outside 1 to 8 leave the pixels as stored. From 5 on the picture is
    // turned on its side, so 6000 x 4000 becomes 4000 x 6000. The sides are swapped after the
    // turning because OrientInterleavedRGB is given the stored ones.
    if (orientation >= 2 && orientation <= 8) {
        std::vector<uint16_t> turned(rgb.size());
        OrientInterleavedRGB<uint16_t>(int32_t(width), int32_t(height), rgb.data(), turned.data(), orientation);
        rgb.swap(turned);
        if (orientation >= 5)
            std::swap(width, height);
    }
    if (width > kMaxSide || height > kMaxSide) {
        DebugLog("Error! NativeExport::NewRawFilter() %s: %u x %u is too large", path.c_str(), width, height);
        return nullptr;
    }
    return std::make_shared<CRawSourceFilter>(width, height, std::move(rgb));
}

// Fetches a filter from the registry on first use and returns the same object afterwards. Inputs
// of an earlier export stay set on it, so a caller must set or clear every input it depends on.
// The slots have no lock, so one NativeExport should run one export at a time.
std::shared_ptr<cimg::Filter> NativeExport::Registered(const char* name)
{
    std::shared_ptr<cimg::Filter>* slot = nullptr;
    const std::string n = name;
    if (n == "GradationFilter")
        slot = &fGradationFilter;
    else if (n == "USMFilter")
        slot = &fUSMFilter;
    else if (n == "SelectiveColorFilter")
        slot = &fSelectiveColorFilter;
    else if (n == "Grayscale")
        slot = &fGrayscaleFilter;
    else if (n == "VNLanczosRotate")
        slot = &fRotationFilter;
    else if (n == "VNKeystone")
        slot = &fKeystoneFilter;
    // A name without a slot returns null without a log entry; a new filter needs its own member
    // and a branch above.
    if (slot == nullptr)
        return nullptr;
    // A failed lookup leaves the slot empty, so the next call asks the registry again.
    if (*slot == nullptr)
        *slot = cimg::FilterRegistry::filterWithName(n);
    if (*slot == nullptr)
        DebugLog("Error! NativeExport the image filter \"%s\" is not registered", name);
    return *slot;
}

std::vector<uint8_t> NativeExport::WorkingSpace(CColorSyncManagerNG*)
{
    // Built once on first use and kept: the working profile does not change during a run.
    static std::mutex mutex;
    static std::vector<uint8_t> cached;
    std::lock_guard<std::mutex> lock(mutex);
    // The lock is held while the profile is read, so simultaneous first calls read it once. A
    // failed read leaves the cache empty and the next call tries again.
    if (cached.empty()) {
        CFileSpec spec;
        spec.SetFullPath(kWorkingProfileName);
        cached = CColorSyncManagerNG::CopyProfileData(spec, kProfileKindInput);
    }
    return cached;
}

// Returns the profile kind and fills in the path the correction holds for it. An unlisted mode, 3
// for instance, gives -1 and an empty path, which sends OutputProfileData to its fallback.
int32_t NativeExport::ProfileForMode(uint32_t mode, const CImageCorrection& correction, CFileSpec& spec)
{
    switch (mode) {
    case 0:
    case 1: spec = correction.RGBProfile; return kProfileKindRGB;
    case 2:
    case 5: spec = correction.GrayProfile; return kProfileKindGray;
    case 4: spec = correction.CMYKProfile; return kProfileKindCMYK;
    default: spec = CFileSpec(); return -1;
    }
}

// Tries the correction's profile for its mode first, then the manager's default RGB profile. The
// fallback is RGB for grey and CMYK modes too. An empty result means neither could be read, and
// Export then stops.
std::vector<uint8_t> NativeExport::OutputProfileData(const CImageCorrection& correction,
                                                     CColorSyncManagerNG* colorManager)
{
    CFileSpec spec;
    const int32_t kind = ProfileForMode(correction.GetMode(), correction, spec);
    std::vector<uint8_t> data;
    if (kind >= 0 && !spec.GetFullPath().empty())
        data = CColorSyncManagerNG::CopyProfileData(spec, kind);
    if (data.empty() && colorManager != nullptr)
        data = CColorSyncManagerNG::CopyProfileData(colorManager->GetDefaultProfile(kProfileKindRGB), kProfileKindRGB);
    return data;
}

// Packs the three curves into the colour channels of a 512 x 32 image. It has room for 16384
// entries; with more of them the row index would run below zero.
std::vector<float> NativeExport::SelectiveColorTable(const float* hueShift, const float* saturation,
                                                     const float* lightness)
{
    constexpr size_t kWidth = 512, kHeight = 32;
    std::vector<float> image(kWidth * kHeight * 4);
    for (size_t k = 0; k < kSelectiveColorEntries; ++k) {
        // Entry k at column k mod 512 of row k div 512 from the bottom; memory rows top first.
        const size_t row = kHeight - 1 - k / kWidth;
        // Entry 513 lands in memory row 30, column 1, which is pixel 15361.
        float* p = &image[(row * kWidth + k % kWidth) * 4];
        // A hue shift of 0 is stored as 0.5, -90 degrees as 0 and 90 degrees as 1. Being floats,
        // larger shifts simply lie outside 0 to 1.
        p[0] = hueShift[k] / 180.0f + 0.5f;
        p[1] = saturation[k];
        p[2] = lightness[k] / 100.0f;
        p[3] = 1.0f;
    }
    return image;
}

// False has two meanings, told apart by failed: unset when there is nothing to correct, set when
// the tables could not be built. The filter is given its inputs just when the result is true.
bool NativeExport::UpdateSelectiveColor(cimg::Filter& filter, const CImageCorrection& correction, bool& failed)
{
    failed = false;
    if (!correction.ApplyCC ||
        (correction.Vibrancy == 0 && correction.Saturation == 0 && correction.SelectiveColors.empty()))
        return false;
    // Neutral curves: no hue shift, saturation factor 1, no lightness change. They are used as
    // they are when just vibrancy or saturation is set, so the filter gets a valid table in that
    // case too.
    std::vector<float> hue(kSelectiveColorEntries, 0.0f), saturation(kSelectiveColorEntries, 1.0f),
        lightness(kSelectiveColorEntries, 0.0f);
    if (!correction.SelectiveColors.empty()) {
        tSelectiveColorTableBuilder builder = TableBuilder();
        if (!builder || !builder(correction.SelectiveColors, hue.data(), saturation.data(), lightness.data(),
                                 kSelectiveColorEntries)) {
            DebugLog("Error! NativeExport the selective colour tables of %zu points cannot be made",
                     correction.SelectiveColors.size());
            failed = true;
            return false;
        }
    }
    const std::vector<float> table = SelectiveColorTable(hue.data(), saturation.data(), lightness.data());
    // Vibrancy 100 becomes 0.25. Saturation is a factor around 1: -100 gives 0, 0 gives 1 and 50
    // gives 1.5.
    filter.setValue("inputVibrancy", double(correction.Vibrancy) / 400.0);
    filter.setValue("inputSaturationFactor", (double(correction.Saturation) + 100.0) / 100.0);
    filter.setValue("inputHSLGradation",
                    cimg::Image::FromBitmap(table.data(), 512 * 16, 512, 32, cimg::ePixelFormat::kRGBAf, nullptr));
    return true;
}

// Builds a lookup over 16384 levels in steps of 4. The first channel holds the sharpening amount
// per level, the second a 0 to 255 ramp for the threshold; the other two stay 0 for a positive
// amount.
std::vector<float> NativeExport::USMTable(float amount, float threshold, float darkLimit)
{
    constexpr int kEntries = 4096;
    constexpr int kSide = 64;
    std::vector<float> entries(size_t(kEntries) * 4, 0.0f);
    if (amount <= 0) {
        std::fill(entries.begin(), entries.end(), amount);
    } else {
        const float a = amount;
        // Brings the dark limit to the scale of the levels: 64 becomes 4096. It stops at 16383,
        // the last level.
        const float h = std::min(16383.0f, std::max(0.0f, darkLimit) * 64.0f);
        // l is the curve value at the dark limit and u turns a curve value into an amount. For an
        // amount of 100, l is 8192 and u is 200 / 16384, so the entry at the dark limit is 8192 *
        // u - 100 = 0. The clamp moves that zero point for very small or very large amounts.
        const float l = std::clamp(1638400.0f / (a + 100.0f), 1000.0f, 10000.0f);
        const float u = (a + 100.0f) / 16384.0f;
        auto entryOf = [&](float w, float outside) {
            return w > 0 && w < 16384.0f ? std::trunc(w * u - 100.0f) : outside;
        };
        if (h > 0) {
            // These coefficients make the curve start at 0 and reach l at level h with slope 3.
            // With amount 100 and h 4096, m is 1/4096 and o is 1: level 2048 gives w = 2048 + 1024
            // = 3072 and the entry -62, while level 0 gives the lower bound -100.
            const float m = (3 * h - l) / (h * h);
            const float o = 3 - (6 * h - 2 * l) / h;
            for (int level = 0; float(level) < h && level < 16384; level += 4) {
                const float w = o * float(level) + m * float(level) * float(level);
                entries[size_t(level / 4) * 4] = entryOf(w, -100.0f);
            }
        }
        // Above the dark limit a second curve; at the top of the range (h 16383) no level is
        // left for it, and its coefficient would divide by zero.
        if (h < 16383.0f) {
            // The second curve starts at l with slope 3, so it continues the first without a kink,
            // and t is chosen so that it ends at 16383 on the last level. In between it can rise
            // above the range, and those entries take the full amount a.
            const float t = (16383.0f - l - 3 * (16383.0f - h)) / ((16383.0f - h) * (16383.0f - h));
            // If h is not a multiple of 4, the first step here writes the same entry as the last
            // one below the limit, and this value stands.
            for (int level = int(std::trunc(h)); level < 16384; level += 4) {
                const float v = float(level) - h;
                const float w = 3 * v + t * v * v + l;
                entries[size_t(level / 4) * 4] = entryOf(w, a);
            }
        }
        const float top = threshold * 64.0f;
        // The ramp covers the last quarter below the threshold, at least 128 levels, to avoid a
        // hard edge. Threshold 16 gives top 1024, n 256 and d 768, so level 896 gets 127. With
        // threshold 0 every level gets 255.
        const float n = std::max(128.0f, std::trunc(top / 4.0f));
        const float d = top - n;
        for (int k = 0; k < kEntries; ++k) {
            const float level = float(k * 4);
            entries[size_t(k) * 4 + 1] = level < d ? 0.0f : level >= top ? 255.0f : std::trunc((level - d) * 255.0f / n);
        }
    }
    // Entry k at column k mod 64 of row k div 64 from the bottom: memory rows top first.
    std::vector<float> image(entries.size());
    for (int k = 0; k < kEntries; ++k) {
        const size_t row = size_t(kSide - 1 - k / kSide);
        // Copies the four floats of one entry; entry 65 goes to memory row 62, column 1.
        std::memcpy(&image[(row * kSide + size_t(k % kSide)) * 4], &entries[size_t(k) * 4], 16);
    }
    return image;
}

void NativeExport::UpdateUSMFilter(cimg::Filter& filter, float amount, float radius, float threshold,
                                   float darkLimit, int32_t imageWidth)
{
    const std::vector<float> table = USMTable(amount, threshold, darkLimit);
    filter.setValue("inputAmount",
                    cimg::Image::FromBitmap(table.data(), 64 * 16, 64, 64, cimg::ePixelFormat::kRGBAf, nullptr));
    // The caller passes the longer side of the unscaled picture here, not always its width.
    filter.setValue("inputPixelWidth", double(imageWidth));
    filter.setValue("inputRadius", double(radius));
    // The tile borders are a debugging overlay of the display, never part of an export.
    filter.setValue("inputShowTB", 0.0);
    filter.setValue("inputMode", 0.0);
    // Cleared explicitly, as the filter object is kept from one export to the next.
    filter.setValue("inputZoomFactor", cimg::Value());
}

// Without a correction or description the defaults set here are returned. Otherwise rotation,
// mirror and field of view are assigned after GetKeystoneParams, so they replace whatever it put
// into those fields.
sKeystoneParams NativeExport::KeystoneParamsFromCorr(const CImageCorrection* correction,
                                                     const CImageDescription* description, double fov)
{
    sKeystoneParams params;
    params.FieldOfView = 55.0;
    params.Amount = 80;
    if (correction != nullptr && description != nullptr) {
        correction->GetKeystoneParams(&params);
        params.Rotation = description->Rotation;
        params.Mirror = description->GetMirror();
        params.FieldOfView = fov;
    }
    return params;
}

NSRect NativeExport::CropRect(const NSRect& outer, const CTemplateRect<double>& crop)
{
    return CRawImageFileMac::ExportCropRect(outer, crop);
}

// Runs the whole correction for both routes. Returns 0 with a filled bitmap or kVarERROR. The
// order of the steps matters: the colour filters and sharpening work at full size, and each later
// step relies on the rectangle left by the one before it.
ResultCode NativeExport::NewExportImage(cimg::Filter& raw, CImageSetting& setting, const std::vector<uint8_t>& icc,
                                        int32_t colorMode, double fov, sBitmap& bitmap)
{
    CImageCorrection* correction = setting.GetCorrection();
    const CImageDescription* description = setting.GetDescription();
    if (correction == nullptr || description == nullptr) {
        DebugLog("Error! NativeExport::NewExportImage() a setting without correction or description");
        return kVarERROR;
    }
    // Asked for the size alone, before white balance and exposure are set. rawExtent stays the
    // unscaled size throughout and is what the sharpening and the keystone geometry are given.
    const cimg::Rect rawExtent = raw.outputImage().extent();
    if (rawExtent.IsEmpty() || !rawExtent.IsFinite()) {
        DebugLog("Error! NativeExport::NewExportImage() the RAW filter gives no image");
        return kVarERROR;
    }
    NSRect current = ToNSRect(rawExtent);

    // A temperature of 0 means no white balance. Both inputs are then cleared, so values from an
    // earlier run on the same filter cannot remain.
    if (correction->ColorTemperature != 0) {
        raw.setValue("inputNeutralTemperature", double(correction->ColorTemperature));
        raw.setValue("inputNeutralTint", double(UvOffsetToTint(correction->Tint)));
    } else {
        raw.setValue("inputNeutralTemperature", cimg::Value());
        raw.setValue("inputNeutralTint", cimg::Value());
    }
    // The exposure only when it applies, and only as a factor above 0: log2 of 0 has no
    // value, and a factor of 0 or less is no exposure to set.
    if (correction->ApplyEV && correction->EV > 0)
        raw.setValue("inputEV", std::log2(correction->EV));
    else
        raw.setValue("inputEV", cimg::Value());

    std::vector<std::shared_ptr<cimg::Filter>> chain;
    // Required for every export, even when no gradation applies, because the filter itself is
    // needed to find that out.
    std::shared_ptr<cimg::Filter> gradation = Registered("GradationFilter");
    auto* gradationFilter = dynamic_cast<cimg::GradationFilter*>(gradation.get());
    if (gradationFilter == nullptr)
        return kVarERROR;
    if (cimg::GradationFilter::updateGradationFilter(*gradationFilter, *correction, nullptr, nullptr))
        chain.push_back(gradation);
    // The same condition opens UpdateSelectiveColor, so a false result inside this block can be
    // treated as an error. The two must be changed together, or an export with nothing to correct
    // would fail.
    if (correction->ApplyCC &&
        (correction->Vibrancy != 0 || correction->Saturation != 0 || !correction->SelectiveColors.empty())) {
        std::shared_ptr<cimg::Filter> selective = Registered("SelectiveColorFilter");
        bool failed = false;
        if (selective == nullptr || !UpdateSelectiveColor(*selective, *correction, failed) || failed)
            return kVarERROR;
        chain.push_back(selective);
    }
    if (correction->USMAmount > 0 && correction->ApplyUSM) {
        std::shared_ptr<cimg::Filter> usm = Registered("USMFilter");
        if (usm == nullptr)
            return kVarERROR;
        // The radius is held in tenths, so 15 becomes 1.5.
        UpdateUSMFilter(*usm, correction->USMAmount, correction->USMRadius / 10.0f, correction->USMNoiseLimit,
                        correction->USMDarkLimit, int32_t(std::max(rawExtent.width, rawExtent.height)));
        chain.push_back(usm);
    }
    // Grey comes last in the chain, so the colour corrections before it still influence the
    // resulting tones.
    if (correction->ApplyGrayScale) {
        std::shared_ptr<cimg::Filter> grey = Registered("Grayscale");
        if (grey == nullptr)
            return kVarERROR;
        grey->setValue("inputGrayFactor",
                       cimg::Vec4{float(correction->GetGrayScaleMix(1) / 100), float(correction->GetGrayScaleMix(2) / 100),
                                  float(correction->GetGrayScaleMix(3) / 100), 0.0f});
        chain.push_back(grey);
    }
    // The second request for the output is essential: this image carries the white balance and
    // exposure set above, which the first one did not have to.
    cimg::Image image = raw.outputImage().imageByApplyingFilterChain(chain);

    // Zoom is a percentage. Within 0.1 of 100 the image is left alone, which spares it a needless
    // resampling.
    if (std::fabs(description->GetZoom() - 100.0f) > 0.1f) {
        if (!LanczosScale(image, description->GetZoom() / 100.0, fUseGpu)) {
            DebugLog("Error! NativeExport::NewExportImage() the image cannot be scaled to %g %%",
                     double(description->GetZoom()));
            return kVarERROR;
        }
        current = ToNSRect(image.extent());
    }

    bool keystoned = false;
    NSRect keystoneOuter{};
    const sKeystoneParams keystone = KeystoneParamsFromCorr(correction, description, fov);
    if (correction->ApplyKeystone && keystone.IsActive()) {
        std::shared_ptr<cimg::Filter> filter = Registered("VNKeystone");
        std::shared_ptr<const CKeystoneGeometry> geometry = GetKeystoneGeometry("NativeExport::NewExportImage()");
        double m[9] = {};
        if (filter == nullptr || geometry == nullptr ||
            !geometry->PerspectiveMatrix(rawExtent.width, rawExtent.height, keystone, m))
            return kVarERROR;
        // The matrix is stored by rows but the filter takes columns, hence the stride of 3; the
        // fourth component is padding.
        filter->setValue("inputColumn1", cimg::Vec4{float(m[0]), float(m[3]), float(m[6]), 0.0f});
        filter->setValue("inputColumn2", cimg::Vec4{float(m[1]), float(m[4]), float(m[7]), 0.0f});
        filter->setValue("inputColumn3", cimg::Vec4{float(m[2]), float(m[5]), float(m[8]), 0.0f});
        filter->setValue("inputImage", image);
        image = filter->outputImage();
        // Unlike the matrix call, this one also gets current, the rectangle after zooming.
        // Rotation and mirror go into the result, so the crop below uses it without turning it
        // again.
        keystoneOuter = geometry->TransformedOuterRect(current, rawExtent.width, rawExtent.height, keystone,
                                                       description->Rotation, description->GetMirror());
        current = keystoneOuter;
        keystoned = true;
    }

    const double rotation = description->Rotation;
    if (rotation != 0 || description->GetMirror()) {
        const cimg::Rect e = image.extent();
        // Mirror and rotation work about the origin, so the centre is moved there first and moved
        // back at the end. The mirror comes before the rotation; swapping them would reverse the
        // direction of the turn.
        const double cx = e.x + e.width / 2, cy = e.y + e.height / 2;
        image = image.imageByApplyingTransform(cimg::AffineTransform::Translation(-cx, -cy).Then(
            cimg::AffineTransform::Scale(description->GetMirror() ? -1 : 1, 1)));
        if (rotation != 0) {
            std::shared_ptr<cimg::Filter> rotate = Registered("VNLanczosRotate");
            if (rotate == nullptr)
                return kVarERROR;
            const NSRect before = ToNSRect(image.extent());
            rotate->setValue("inputAngle", rotation * std::numbers::pi / 180.0);
            rotate->setValue("inputImage", image);
            // Cuts the filter's output to the bounds of the turned rectangle, so the extent is the
            // one expected from the geometry.
            image = rotate->outputImage().imageByCroppingToRect(ToRect(RotatedNSRectBounds(true, rotation, before)));
        }
        image = image.imageByApplyingTransform(cimg::AffineTransform::Translation(cx, cy));
    }

    if (!description->HasNoRelativeCrop()) {
        // The relative crop refers to the bounds of the turned picture. After a keystone these are
        // already known; otherwise they are worked out from the rectangle before the turn.
        const NSRect outer = keystoned ? keystoneOuter : RotatedNSRectBounds(true, rotation, current);
        image = image.imageByCroppingToRect(ToRect(CropRect(outer, description->RelativeCrop)));
    }

    const cimg::Rect extent = image.extent().Integral();
    // These tests must precede the conversion to uint32_t and the allocation below, neither of
    // which could cope with an infinite or oversized extent.
    if (image.isEmpty() || extent.IsEmpty() || !extent.IsFinite() || extent.width > kMaxSide ||
        extent.height > kMaxSide) {
        DebugLog("Error! NativeExport::NewExportImage() nothing to render");
        return kVarERROR;
    }
    const uint32_t width = uint32_t(extent.width), height = uint32_t(extent.height);
    std::vector<float> rgba(size_t(width) * height * 4);
    cimg::Context context(fUseGpu);
    if (!context.render(image, extent, rgba.data(), size_t(width) * 16, cimg::ePixelFormat::kRGBAf, nullptr) ||
        !ToBitmap(rgba, width, height, icc, colorMode, bitmap))
        return kVarERROR;
    return 0;
}

ResultCode NativeExport::Export(cimg::Filter& raw, CImageSetting& setting, const std::string& path,
                                CColorSyncManagerNG* colorManager, int32_t qualityFactor,
                                const CPropertyDictionary* properties, double fov)
{
    CImageCorrection* correction = setting.GetCorrection();
    const CImageDescription* description = setting.GetDescription();
    if (correction == nullptr || description == nullptr || path.empty())
        return kVarERROR;
    imageio::sBitmapOptions options;
    // Settled before rendering, so that a missing profile ends the export before the costly part.
    options.iccProfile = OutputProfileData(*correction, colorManager);
    if (options.iccProfile.empty()) {
        DebugLog("Error! NativeExport::Export() no profile for %s", path.c_str());
        return kVarERROR;
    }
    sBitmap out;
    if (NewExportImage(raw, setting, options.iccProfile, int32_t(correction->GetMode()), fov, out) != 0)
        return kVarERROR;
    options.dpi = description->OutputPPI > 0 ? description->OutputPPI : 0;
    // Maps 0 to 1023 onto 0 to 100 after clamping: 512 gives 50, and a negative factor gives 0.
    options.quality = int(std::lround(std::clamp(qualityFactor, 0, 1023) / 1023.0 * 100.0));
    // The name alone selects the format; anything that is not a JPEG name becomes a TIFF.
    const imageio::eDestinationType type =
        CRawImageFileMac::IsJpegName(path) ? imageio::kDestinationJPEG : imageio::kDestinationTIFF;
    return imageio::WriteBitmapFile(path, type, out, properties != nullptr ? *properties : CPropertyDictionary(),
                                    options)
               ? 0
               : kVarERROR;
}

ResultCode NativeExport::ProcessImage(cimg::Filter& raw, CImageSetting& setting, CColorSyncManagerNG* colorManager,
                                      CStream* destination, double fov)
{
    const std::vector<uint8_t> working = WorkingSpace(colorManager);
    sBitmap bitmap;
    // Mode 1 is passed whatever the correction says, since it selects 16 bits. The channel and
    // depth test makes sure the loop below reads the layout it assumes; a working profile that is
    // not RGB ends here.
    if (destination == nullptr || working.empty() || NewExportImage(raw, setting, working, 1, fov, bitmap) != 0 ||
        bitmap.channels != 3 || bitmap.bits != 16) {
        DebugLog("Error! NativeExport::ProcessImage() nothing rendered");
        return kVarERROR;
    }
    const uint16_t* samples = reinterpret_cast<const uint16_t*>(bitmap.data.data());
    const size_t count = size_t(bitmap.width) * bitmap.height * 3;
    // The stream gets neither a size nor a header, just red, green and blue row by row, so the
    // reader has to know the dimensions.
    for (size_t i = 0; i < count; ++i)
        destination->WriteUShort(samples[i]);
    return 0;
}
