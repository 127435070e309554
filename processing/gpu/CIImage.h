#pragma once
// cimg: lazy image recipes in place of the desktop's image framework. An Image is an
// immutable description (a bitmap, an affine transform, a crop, a clamp, a kernel applied to
// other images) with an extent in y-up coordinates; nothing is computed until a Context
// renders a rectangle of it. Pixels are premultiplied float RGBA in linear sRGB, the working
// space; bitmaps are converted into it when they are made.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace cimg {

class ColorSpace;
class Filter;
struct sNode;

/// A rectangle with double coordinates, y up. The infinite rectangle covers every point.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    static Rect Infinite();
    bool IsInfinite() const;
    /// Zero or negative size, or a coordinate that is not a number.
    bool IsEmpty() const;
    /// Every coordinate finite (an infinite rectangle is not).
    bool IsFinite() const;
    double MaxX() const { return x + width; }
    double MaxY() const { return y + height; }
    Rect Intersect(const Rect& other) const;
    /// Rounded outward to whole pixels.
    Rect Integral() const;
    bool operator==(const Rect& other) const = default;
};

/// x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform Translation(double dx, double dy);
    /// Counter-clockwise by the angle in radians.
    static AffineTransform Rotation(double radians);
    static AffineTransform Scale(double sx, double sy);
    /// This transform followed by the other.
    AffineTransform Then(const AffineTransform& next) const;
    AffineTransform Inverted() const;
    void Apply(double x, double y, double& outX, double& outY) const;
    /// The bounding box of the transformed rectangle (infinite stays infinite).
    Rect ApplyToRect(const Rect& rect) const;
};

struct Vec2 {
    float x = 0, y = 0;
};
using Vec4 = std::array<float, 4>;

enum class ePixelFormat { kRGBAf, kRGBA16, kRGBA8 };
size_t BytesPerPixel(ePixelFormat format);

enum class eFilterMode { kNearest, kLinear };
enum class eWrapMode { kBlack, kClamp };

/// A float RGBA image rendered from a recipe (premultiplied, alpha last, first row at the
/// top).
struct sRenderedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<float> rgba;
};

class Image {
public:
    /// The empty image: extent empty, renders transparent black.
    Image();

    /// A copy of premultiplied RGBA pixels, first row at the top. With a colour space the
    /// values are converted into the working space; without one they are taken as working
    /// values. Sizes of 0 or above 65535 and short rows give the empty image (logged).
    static Image FromBitmap(const void* data, size_t rowBytes, uint32_t width, uint32_t height, ePixelFormat format,
                            const ColorSpace* colorSpace);
    /// One colour everywhere (infinite extent), premultiplied working values.
    static Image Constant(const Vec4& color);

    Rect extent() const;
    bool isEmpty() const;
    /// The same recipe object (what the helpers return when they change nothing).
    bool isSameAs(const Image& other) const { return node_ == other.node_; }

    /// Resampled with linear filtering.
    Image imageByApplyingTransform(const AffineTransform& transform) const;
    Image imageByCroppingToRect(const Rect& rect) const;
    /// Infinite extent, the edge pixels repeated outward.
    Image imageByClampingToExtent() const;

    // Helpers shared by the export, the raw file layer and live video.
    /// Every enabled filter in order, each given the current image as "inputImage"; the
    /// receiver itself when none is enabled.
    Image imageByApplyingFilterChain(const std::vector<std::shared_ptr<Filter>>& filters) const;
    Image imageByApplyingFilterChain(const std::vector<std::shared_ptr<Filter>>& filters, int32_t lastFilterIndex) const;
    /// Rotated about the centre of the extent; with alignCorner moved to start at (0, 0).
    Image imageByRotating(float degrees, bool alignCorner) const;
    /// Mirrored left to right about the vertical centre line of the extent.
    Image imageByMirroring() const;
    /// Rotated, cut to a rectangle given in units of the extent, moved to start at (0, 0).
    Image imageByRotating(double degrees, const Rect& relativeCrop) const;
    /// Draws the rectangle as 8-bit ARGB, premultiplied, sRGB, into caller memory; nothing
    /// for null memory. False when nothing was drawn.
    bool drawOnData(void* data, int32_t rowBytes, const Rect& fromRect) const;
    /// The whole extent rendered in the colour space, moved to start at (0, 0); null for an
    /// empty or non-finite extent.
    std::unique_ptr<sRenderedImage> newRenderedImage(const ColorSpace& colorSpace) const;
    /// Debugging: writes the rendered image as a numbered TIFF into the dump folder
    /// ("ForPreview-%i.tiff"); returns its path, empty on failure. Nothing is opened.
    std::string openInPreview() const;

    const std::shared_ptr<const sNode>& node() const { return node_; }
    explicit Image(std::shared_ptr<const sNode> node) : node_(std::move(node)) {}

private:
    std::shared_ptr<const sNode> node_;
};

/// An image read through a filter mode; clamp wrapping repeats its edge pixels outward.
class Sampler {
public:
    Sampler(const Image& image, eFilterMode filter = eFilterMode::kLinear, eWrapMode wrap = eWrapMode::kBlack);
    /// The image as it is sampled (clamped to its extent for clamp wrapping).
    const Image& image() const { return image_; }
    eFilterMode filter() const { return filter_; }

private:
    Image image_;
    eFilterMode filter_;
};

using Argument = std::variant<Sampler, float, Vec2, Vec4>;

/// What a kernel's C++ twin sees for one output pixel.
class KernelEnv {
public:
    virtual ~KernelEnv() = default;
    /// Centre of the output pixel in working coordinates.
    virtual Vec2 destCoord() const = 0;
    /// The sampler argument at the index read at a position (working coordinates).
    virtual Vec4 sample(size_t argument, Vec2 position) const = 0;
    float floatArg(size_t argument) const;
    Vec2 vec2Arg(size_t argument) const;
    Vec4 vec4Arg(size_t argument) const;
    const std::vector<Argument>* args = nullptr;
};

using KernelTwin = std::function<Vec4(const KernelEnv&)>;

/// What a kernel's row twin sees for a run of output pixels in one row: destCoord() is the
/// centre of the run's first pixel, the others follow one apart in x (destCoord().x + i is
/// the centre of pixel i exactly while coordinates stay below 2^22).
class KernelRowEnv : public KernelEnv {
public:
    /// The sampler argument read at the centre of every pixel of the run, as sample() reads it
    /// there: width() RGBA pixels into out.
    virtual void sampleRow(size_t argument, float* out) const = 0;
    size_t width() const { return width_; }

protected:
    size_t width_ = 0;
};

/// A kernel's twin for a run of pixels: writes width() RGBA pixels into out, each bit for bit
/// what the per-pixel twin gives at that pixel.
using KernelRowTwin = std::function<void(const KernelRowEnv&, float* out)>;

/// The rectangle of an image argument that an output rectangle needs; the index counts only
/// the image (sampler) arguments, from 0.
using RoiCallback = std::function<Rect(int index, const Rect& destRect)>;

/// A kernel's region-of-interest method, for kernels defined by a class of their own.
class KernelDefinition {
public:
    virtual ~KernelDefinition() = default;
    virtual Rect regionOf(int index, const Rect& destRect, const std::vector<Argument>& args) const = 0;
};

/// One OpenCL C kernel and its C++ twin. The OpenCL kernel takes (write-only output image,
/// int4 output rectangle) and then one entry per argument: a sampler as a read-only image
/// and a float4 of its tile origin and filter mode, a float, a float2 or a float4. The
/// helpers of kernelPrelude() give the output pixel, its centre and sampling that matches
/// the twin's bit for bit.
class Kernel {
public:
    /// Kernels of an OpenCL C text, in text order; each finds its twin by name among the
    /// registered twins. Empty when the text defines no kernel.
    static std::vector<std::shared_ptr<Kernel>> kernelsWithString(const std::string& text);
    /// With its own twin and no row twin.
    static std::shared_ptr<Kernel> make(const std::string& name, const std::string& text, KernelTwin twin);
    static void registerTwin(const std::string& name, KernelTwin twin);
    /// A row twin beside the kernel's twin, used by the renderer in its place where present.
    static void registerRowTwin(const std::string& name, KernelRowTwin twin);
    /// The OpenCL C lines every kernel text is built with.
    static const std::string& kernelPrelude();

    const std::string& name() const { return name_; }
    /// The name under which the device library holds this kernel's text.
    const std::string& sourceName() const { return sourceName_; }
    const KernelTwin& twin() const { return twin_; }
    /// Empty when the kernel has no row twin.
    const KernelRowTwin& rowTwin() const { return rowTwin_; }

    Image apply(const Rect& extent, RoiCallback roi, const std::vector<Argument>& args) const;
    Image apply(const Rect& extent, std::shared_ptr<const KernelDefinition> definition,
                const std::vector<Argument>& args) const;

private:
    std::string name_;
    std::string sourceName_;
    KernelTwin twin_;
    KernelRowTwin rowTwin_;
};

}  // namespace cimg
