#pragma once
// cimg::Filter: the base of the program's image filters. A filter keeps its parameters as
// key-value attributes (input keys begin with "input"), builds its output image lazily as a
// recipe, and is made by name through the filter registry. The kernel loaders read the
// filters' OpenCL C texts from the kernels folder of the program's resources.

#include "processing/gpu/CIImage.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cimg {

/// A data attribute: raw 32-bit floats.
using FloatData = std::vector<float>;
using Value = std::variant<std::monostate, double, Vec2, Vec4, Rect, AffineTransform, std::string, Image, FloatData>;

class Filter {
public:
    virtual ~Filter() = default;

    void setValue(const std::string& key, Value value);
    /// The value under the key; empty (monostate) when unset.
    Value valueForKey(const std::string& key) const;
    /// The value as a T, or null when unset or of another type.
    template <typename T>
    const T* valueAs(const std::string& key) const
    {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
    }
    /// The keys that begin with "input", in order.
    std::vector<std::string> inputKeys() const;

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    /// The recipe of the output; nothing is rendered.
    virtual Image outputImage() = 0;

    // Kernel loading. Names are plain file names of the kernels folder (letters, digits,
    // '_', '-', '.'; no path); anything else loads nothing (logged).
    /// The kernels of the enciphered text "<name>.crk" (AES-128-CBC, zero IV, PKCS#7),
    /// deciphered whole with the key of setKernelKey; none without a key, for a missing
    /// file, a text that does not decipher or one that defines no kernel.
    static std::vector<std::shared_ptr<Kernel>> crl(const std::string& name);
    /// crl(enciphered), else the kernels of the plain text "<plain>.cikernel".
    static std::vector<std::shared_ptr<Kernel>> crlWithFallback(const std::string& enciphered,
                                                                const std::string& plain);
    /// The key for "crk" texts, a setting of the program; none by default.
    static void setKernelKey(const std::optional<std::array<uint8_t, 16>>& key);
    /// The folder the texts are read from: "kernels" in the resources folder unless the
    /// program sets another of its own.
    static std::string kernelFolder();
    static void setKernelFolder(const std::string& folder);
    /// Texts above this size are not read.
    static constexpr size_t kMaxKernelTextSize = 1 << 20;

private:
    std::map<std::string, Value> values_;
    bool enabled_ = true;
};

/// Filters by registered name.
class FilterRegistry {
public:
    using Factory = std::function<std::shared_ptr<Filter>()>;
    /// Registers (or replaces) a filter class under its name with its display name.
    static void registerFilter(const std::string& name, const std::string& displayName, Factory factory,
                               std::vector<std::string> categories = {});
    /// A new filter of the name, or null when none is registered.
    static std::shared_ptr<Filter> filterWithName(const std::string& name);
    static std::string displayName(const std::string& name);
    /// The categories the name was registered with; none for an unknown name.
    static std::vector<std::string> categories(const std::string& name);
    static std::vector<std::string> filterNames();
};

/// The resampling weights of eight taps for 512 sub-pixel phases, for kernels that resample:
/// a 512 x 2 float RGBA image (no colour matching) read with nearest filtering and clamping.
/// Column i is phase (i + 0.5) / 512; its top row (y 1 to 2) holds taps 0 to 3, its bottom
/// row taps 4 to 7, and the eight weights add up to 1.
const Sampler& CubicWeightSampler();
const Sampler& Lanczos3WeightSampler();
const Sampler& Lanczos4WeightSampler();
/// The table behind a sampler: 512 columns of 8 weights (kind 0 cubic, 3 and 4 Lanczos).
std::vector<float> ResamplingWeights(int kind);

}  // namespace cimg
