#pragma once
// cimg::ColorSpace: an RGB colour space given by an ICC profile, over LittleCMS. Pixels move
// between a colour space and the working space (linear sRGB) in float.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cimg {

class ColorSpace {
public:
    static const ColorSpace& SRGB();
    /// The working space: sRGB primaries and white point, linear.
    static const ColorSpace& LinearSRGB();
    /// Adobe RGB (1998): its primaries, D65, gamma 563/256.
    static const ColorSpace& AdobeRGB1998();
    /// A colour space from an RGB ICC profile; null when LittleCMS does not accept it.
    static std::unique_ptr<ColorSpace> FromICC(const void* data, size_t length);

    /// The ICC profile bytes.
    const std::vector<uint8_t>& iccData() const { return icc_; }
    bool isWorkingSpace() const { return working_; }

    /// Converts count unpremultiplied RGBA float pixels in place from one space to another
    /// (alpha kept). False when LittleCMS cannot make the transform.
    static bool Convert(const ColorSpace& from, const ColorSpace& to, float* rgba, size_t count);

    /// Converts count unpremultiplied float pixels in place from the working space into this
    /// space, or back. The transforms are made once per space and shared by every thread.
    bool FromWorking(float* rgba, size_t count) const;
    bool ToWorking(float* rgba, size_t count) const;
    /// Where the transform from the working space acts on each channel alone (a space with the
    /// working space's primaries and white, as sRGB), the 8-bit codes of this space for the
    /// working values 0..65535 (for 0..1) of each channel: 65536 red, then green, then blue
    /// entries. Null for any other space.
    const uint8_t* FromWorking8Table() const;

    ~ColorSpace();
    ColorSpace(const ColorSpace&) = delete;
    ColorSpace& operator=(const ColorSpace&) = delete;

private:
    ColorSpace() = default;
    static std::unique_ptr<ColorSpace> FromProfile(void* profile, bool working);

    enum eTransform { kFromWorkingFloat, kToWorkingFloat, kTransformCount };
    void* transform(eTransform kind) const;  // cmsHTRANSFORM, null when LittleCMS cannot make it
    static bool Run(void* transform, const void* in, void* out, size_t count);

    void* profile_ = nullptr;  // cmsHPROFILE
    std::vector<uint8_t> icc_;
    bool working_ = false;
    struct sTransforms;
    std::unique_ptr<sTransforms> transforms_;
};

}  // namespace cimg
