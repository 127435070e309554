#pragma once
// The illumination cache: the light fall-off curve of a lens as the corrections need it, a
// dense smooth radial gain curve (one sample per 1/step mm), made from the lens tables' knots
// by blending, smoothing, extending, a natural cubic spline and a soft gain limit. Making one
// costs enough that the process keeps the last curve with its key (the 32 bytes of lens data,
// the count and the step) and hands it out again while the key stays.
//
// Locks, always in this order: the lens-correction lock of the grid cache (held while a grid
// asks for its curve), the illumination lock (one whole request, which also guards the
// lens's table object), the cache's own lock. The illumination lock is the one handed over
// at set-up (SetIllumCacheMutex; the first one stays), else one made at first use.
//
// Debug keys: "LCFilter0".."LCFilter3" (smoothing weights 0.7, 0.2, 0.06, 0.04), "LCMaxGainLo"
// (knee start 2.0, at least 1) and "LCMaxGainHi" (maximum gain 4.0, at least 1.01 and above
// the knee). Once any of them has been set, every later request computes its curve anew.

#include "core/foundation/Mutex.h"
#include "core/records/LensInfo.h"

#include <cstdint>
#include <memory>
#include <vector>

class CLcacLensData;

class CIllumCache {
public:
    CIllumCache();
    virtual ~CIllumCache();
    CIllumCache(const CIllumCache&) = delete;
    CIllumCache& operator=(const CIllumCache&) = delete;

    /// Always writes count samples (plain gains) into out: the cached curve when the key is
    /// the same, else a new one (flat without lens or fall-off data).
    void GetCurve(CLcacLensData* lens, const sLensState& state, const sLensIdentity& identity, int32_t count,
                  int32_t step, double* out);

private:
    bool IsCached(const sLensState& state, const sLensIdentity& identity, int32_t count, int32_t step);
    bool DebugKeysChanged();
    void Compute(CLcacLensData* lens, const double weights[4], double knee, double maximum);

    sLensState keyState_;
    sLensIdentity keyIdentity_;
    int32_t keyCount_ = 0;
    int32_t keyStep_ = 0;
    std::vector<double> curve_;
    bool hasCurve_ = false;
    bool keysSeen_ = false;
    std::unique_ptr<CXMutex> mutex_;  // guards every member above
};

/// The soft limit of a gain g (plain, 1.0 = none) with knee start k and maximum m: g up to k
/// unchanged, then a quadratic knee reaching m with slope 0 at 2m - k.
double LimitIlluminationGain(double g, double k, double m);

/// One request of a lens info's table object, under the illumination lock; makes the cache
/// on first use.
void RequestIllumination(CLcacLensData* lens, const sLensState& state, const sLensIdentity& identity, int32_t count,
                         int32_t step, double* out);
/// Hands over the illumination lock; ignored once a lock is in use.
void SetIllumCacheMutex(std::unique_ptr<CXMutex> mutex);
/// Deletes the cache and then the illumination lock (no requests may be in flight).
void FreeIllumCache();
/// How many curves the cache has computed in this process.
int64_t GetIllumCacheComputations();
