#pragma once
// Halving and enlarging of single-channel float levels for the float pyramids. The method is
// chosen at every call by the key "CLScalingMethod":
//
//   method  reduction           expansion
//   0       ReduceGauss         ExpandGauss        (sigma: the clarity object's fGaussian)
//   1       ReduceBurtAdelson   ExpandBurtAdelson5 (generating kernel, a = 0.8)
//   2       ReduceBurtAdelson   ExpandBurtAdelson9 (its 9-tap polyphase form)
//   3       ReduceBox           ExpandLinear
//   4       ReduceBoxEdges      ExpandLinear       (the box edges have no expansion of their own)
//
// An unknown method is logged once and method 0 is used. Every reduction of a W x H level
// gives ceil(W/2) x ceil(H/2); an expansion takes a target of at most twice the input in both
// sides (normally one with ceil(W'/2) = W and ceil(H'/2) = H) and refuses a larger one.

#include "core/image/GenImage.h"

#include <array>
#include <memory>

class CClarity;

/// The reduction of the method in force; null (logged) for a level that is not a valid
/// single-channel float image.
std::unique_ptr<CGenImage> Downscale(const CClarity& clarity, const CGenImage& image);
/// The expansion of the method in force to width x height; null (logged) for an invalid level
/// or a target beyond twice the input.
std::unique_ptr<CGenImage> UpscaleToSize(const CClarity& clarity, const CGenImage& image, int width, int height);

/// The Gaussian kernels of sigma (weights summing to 1).
struct sGaussKernels {
    std::array<float, 4> k4{};  // reduction between two samples: distances 1.5, 0.5, 0.5, 1.5
    std::array<float, 5> k5{};  // reduction on a sample: distances 2, 1, 0, 1, 2
    float near = 0;             // expansion between samples: the nearer and the farther one
    float far = 0;
    float e = 0;  // expansion on a sample: (g, e, g)
    float g = 0;
};
sGaussKernels MakeGaussKernels(float sigma);

std::unique_ptr<CGenImage> ReduceGauss(const CClarity& clarity, const CGenImage& image);
std::unique_ptr<CGenImage> ReduceBurtAdelson(const CGenImage& image);
/// Both sides even: 2 x 2 means. Both odd (halves of at least 4): a 0.4/0.15 cross on the
/// inner samples. The samples it leaves out take ReduceBoxEdges' values.
std::unique_ptr<CGenImage> ReduceBox(const CGenImage& image);
std::unique_ptr<CGenImage> ReduceBoxEdges(const CGenImage& image);

std::unique_ptr<CGenImage> ExpandGauss(const CClarity& clarity, const CGenImage& image, int width, int height);
std::unique_ptr<CGenImage> ExpandBurtAdelson5(const CGenImage& image, int width, int height);
std::unique_ptr<CGenImage> ExpandBurtAdelson9(const CGenImage& image, int width, int height);
std::unique_ptr<CGenImage> ExpandLinear(const CGenImage& image, int width, int height);

/// True for a valid single-channel float image (logged under `caller` otherwise).
bool IsFloatLevel(const CGenImage& image, const char* caller);
/// A new single-channel float level, not cleared.
std::unique_ptr<CGenImage> NewFloatLevel(int width, int height);
