#pragma once
// What the program's GPU filter classes share: each class's kernel list, loaded once per
// process from the kernels folder (the enciphered text of its resource code, else its plain
// source file), the typed reading of attributes, and the registration of every class by name.

#include "processing/gpu/CIFilter.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cimg {

/// The kernels of one filter class, held for the life of the process.
class ClassKernels {
public:
    /// count kernels are taken from the list of the resource code (else of the source file);
    /// registerTwins makes the kernels' C++ twins known before the text is compiled.
    ClassKernels(std::string resourceCode, std::string sourceFile, size_t count, void (*registerTwins)());

    /// The class's kernels, loading them while none are held; empty when the list is missing
    /// or too short (the next call tries again). Safe from several threads at once.
    std::vector<std::shared_ptr<Kernel>> Load();

private:
    const std::string resourceCode_;
    const std::string sourceFile_;
    const size_t count_;
    void (*registerTwins_)();
    std::mutex mutex_;  // guards kernels_
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

/// A number attribute; null when unset or not a number.
const double* NumberValue(const Filter& filter, const std::string& key);
/// An image attribute; null when unset or not an image.
const Image* ImageValue(const Filter& filter, const std::string& key);
/// A vector attribute (a four-vector, or a two-vector padded with zeros); null when unset or
/// of another kind.
bool VectorValue(const Filter& filter, const std::string& key, Vec4& out);

/// A local map placed over a rectangle: moved to start at (0, 0), scaled to the rectangle's
/// size and moved to its origin, so that it covers the rectangle exactly. A map without a
/// finite, non-empty extent is returned as it is.
Image MapOverRect(const Image& map, const Rect& rect);

/// The categories every registered filter class carries.
const std::vector<std::string>& GpuFilterCategories();

/// Registers every GPU filter class under its registered name (and the unregistered ones
/// under their class names), so they can be made by name from start-up on.
void RegisterGpuFilters();

}  // namespace cimg
