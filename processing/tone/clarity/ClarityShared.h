#pragma once
// What the clarity code shares across calls: the raw grey level that clarity normalises to,
// and the single entry of the clarity pyramid cache with the mutex that guards it.

#include "core/foundation/Mutex.h"
#include "processing/tone/clarity/LaplacianPyramid.h"

#include <cstdint>
#include <memory>

/// The raw green level, on the 16-bit scale and divided by `gain`, that renders as the output
/// grey 30374 through the default gradation, the program's wide RGB space and the camera's
/// colour matrix for kelvin, sensor type and variant (the closed-loop matrix not used). A
/// singular camera matrix is logged and taken as the identity. A level that is not positive
/// and finite (a gain of 0 or below, say) is logged and gives 0; callers treat 0 as no level.
uint32_t GetRawGrayReferenceLevel(int32_t kelvin, int32_t sensorType, int32_t variant, double gain);

/// One entry of the clarity pyramid cache: the fingerprint of the image it was made from, its
/// Gaussian pyramid and the detail pyramid made from that. It lives as long as anyone holds a
/// pointer to it.
struct _LaplacianCache {
    std::unique_ptr<CGenImage> fFingerprint;  // one-channel float
    ImagePyramid fGaussian;
    ImagePyramid fDetail;
};

/// The current cache entry, empty at first. Read and replace it only while holding
/// LaplacianCacheMutex().
std::shared_ptr<_LaplacianCache>& LaplacianCacheEntry();
/// The recursive mutex that guards LaplacianCacheEntry(), made on first use.
CXMutex* LaplacianCacheMutex();
