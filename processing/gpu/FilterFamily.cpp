/*
 * Loads and keeps each filter class's kernels, reads typed attributes, fits a map over a rectangle
 * and registers the filter classes by name. RegisterGpuFilters stores factories only; a class's
 * kernels are first asked for when one of its filters is constructed and calls Load. Load
 * registers the C++ twins, fetches the kernel list and keeps it under a mutex, so later filters
 * share the same kernels. The attribute readers report an unset or mistyped value to the caller,
 * which then picks a default or gives up.
 */
#include "processing/gpu/FilterFamily.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/ColorCorrectionAllFilter.h"
#include "processing/gpu/ColorCorrectionFilters.h"
#include "processing/gpu/DisplayFilters.h"
#include "processing/gpu/GradationFilter.h"
#include "processing/gpu/KeystoneFilter.h"
#include "processing/gpu/LensFilter.h"
#include "processing/gpu/NoiseFilters.h"
#include "processing/gpu/RecoveryFilter.h"
#include "processing/gpu/RotateSharpenFilters.h"

namespace cimg {

ClassKernels::ClassKernels(std::string resourceCode, std::string sourceFile, size_t count, void (*registerTwins)())
    : resourceCode_(std::move(resourceCode)), sourceFile_(std::move(sourceFile)), count_(count),
      registerTwins_(registerTwins)
{
}

std::vector<std::shared_ptr<Kernel>> ClassKernels::Load()
{
    // The lock is held through the whole load, so a second thread waits and then receives the same
    // kernels. The mutex is not recursive: registerTwins_ must not call Load on the same object.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kernels_.empty())
        return kernels_;
    // This runs again on every retry after a failed load, so the function must bear being called
    // more than once.
    if (registerTwins_)
        registerTwins_();
    auto list = Filter::crlWithFallback(resourceCode_, sourceFile_);
    if (list.empty())
        return {};  // a missing list is no fault of its own: tried again next time, silently
    // A short list is refused whole, and nothing is kept: filters index kernels by fixed position,
    // so one kernel where two are needed would leave index 1 out of range.
    if (list.size() < count_) {
        DebugLog("Error! cimg::ClassKernels::Load() %s holds %zu kernels, %zu needed", sourceFile_.c_str(),
                 list.size(), count_);
        return {};
    }
    // The first count_ kernels are kept and extra ones dropped, so the order of kernels in the
    // source decides which index each gets.
    kernels_.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count_));
    return kernels_;
}

const double* NumberValue(const Filter& filter, const std::string& key)
{
    // The pointer lets a caller tell an unset number from a stored 0.
    return filter.valueAs<double>(key);
}

const Image* ImageValue(const Filter& filter, const std::string& key)
{
    return filter.valueAs<Image>(key);
}

bool VectorValue(const Filter& filter, const std::string& key, Vec4& out)
{
    // The four-vector is tried first, then the two-vector, so (3, 4) arrives as (3, 4, 0, 0). When
    // neither fits, out is left untouched.
    if (const Vec4* v = filter.valueAs<Vec4>(key)) {
        out = *v;
        return true;
    }
    if (const Vec2* v = filter.valueAs<Vec2>(key)) {
        out = {v->x, v->y, 0.0f, 0.0f};
        return true;
    }
    return false;
}

Image MapOverRect(const Image& map, const Rect& rect)
{
    const Rect m = map.extent();
    if (!m.IsFinite() || m.IsEmpty())
        return map;
    // The order matters: scaling before the move to (0, 0) would scale the map's offset as well.
    // For a 100 x 50 map at (10, 20) and a 2000 x 1000 rectangle at (5, 5), the corner (110, 70)
    // goes to (100, 50), then (2000, 1000), then (2005, 1005), the rectangle's far corner.
    return map.imageByApplyingTransform(AffineTransform::Translation(-m.x, -m.y)
                                            .Then(AffineTransform::Scale(rect.width / m.width, rect.height / m.height))
                                            .Then(AffineTransform::Translation(rect.x, rect.y)));
}

const std::vector<std::string>& GpuFilterCategories()
{
    static const std::vector<std::string> categories = {"CICategoryColorAdjustment", "CICategoryVideo",
                                                        "CICategoryStillImage", "CICategoryInterlaced",
                                                        "CICategoryNonSquarePixels"};
    return categories;
}

void RegisterGpuFilters()
{
    // Gives each class added through it the shared categories; the direct calls further down
    // bypass it and pass none.
    auto add = [](const std::string& name, const std::string& displayName, FilterRegistry::Factory factory) {
        FilterRegistry::registerFilter(name, displayName, std::move(factory), GpuFilterCategories());
    };
    // Registered names.
    add("Grayscale", "Varnelholm Grayscale Filter", [] { return std::make_shared<GrayscaleFilter>(); });
    // These strings are the lookup keys and often differ from the class name, so renaming a class
    // must not change them.
    add("VNWarning", "Varnelholm Warning Filter", [] { return std::make_shared<WarningFilter>(); });
    add("VNColorCorrection", "Varnelholm Color Correction", [] { return std::make_shared<ColorCorrectionFilter>(); });
    add("CustomWhite", "Varnelholm Custom White", [] { return std::make_shared<CustomWhiteFilter>(); });
    add("VNGainMap", "Varnelholm Gain Map", [] { return std::make_shared<GainMapFilter>(); });
    add("BayerNoiseFilter", "Varnelholm Noise Filter", [] { return std::make_shared<BayerNoiseFilter>(); });
    add("RgbNoiseFilter", "Varnelholm Rgb Noise Filter", [] { return std::make_shared<RgbNoiseFilter>(); });
    add("VNAlphaFilter", "Varnelholm Alpha Filter", [] { return std::make_shared<AlphaFilter>(); });
    add("VNKeystone", "Varnelholm Keystone", [] { return std::make_shared<KeystoneFilter>(); });
    add("VNRecovery", "Varnelholm recovery Filter", [] { return std::make_shared<RecoveryFilter>(); });
    add("VNLanczosRotate", "Varnelholm Lanczos Rotation", [] { return std::make_shared<LanczosRotateFilter>(); });
    // The unregistered classes are found under their class names.
    FilterRegistry::registerFilter("ColorCorrectionAllFilter", "",
                                   [] { return std::make_shared<ColorCorrectionAllFilter>(); });
    // The empty second argument is the display name: these classes have none and are found by key
    // alone.
    FilterRegistry::registerFilter("GradationFilter", "", [] { return std::make_shared<GradationFilter>(); });
    FilterRegistry::registerFilter("SelectiveColorFilter", "",
                                   [] { return std::make_shared<SelectiveColorFilter>(); });
    FilterRegistry::registerFilter("USMFilter", "", [] { return std::make_shared<USMFilter>(); });
    FilterRegistry::registerFilter("LensFilter", "", [] { return std::make_shared<LensFilter>(); });
}

}  // namespace cimg
