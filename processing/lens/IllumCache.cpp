/*
 * Turns a lens's fall-off samples into a dense curve of gains and keeps the last curve for reuse.
 * A request takes the process-wide lock, fetches the single cache object and gets either a copy of
 * the stored curve or a new one, made by filtering, extending, spline fitting and limiting.
 * Compute takes count, step and lens state from the stored key, so the key must be set before it
 * runs.
 */
#include "processing/lens/IllumCache.h"

#include "core/foundation/DebugManager.h"
#include "processing/lens/LcacLensData.h"
#include "processing/lens/ProcessLock.h"
#include "processing/tone/CubicSpline.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

constexpr double kDefaultWeights[4] = {0.7, 0.2, 0.06, 0.04};
constexpr double kDefaultKnee = 2000;     // thousandths
constexpr double kDefaultMaximum = 4000;
constexpr const char* kFilterKeys[4] = {"LCFilter0", "LCFilter1", "LCFilter2", "LCFilter3"};

CProcessLock gIllumLock;
std::mutex gSlotMutex;  // guards gCache
std::unique_ptr<CIllumCache> gCache;
std::atomic<int64_t> gComputations{0};

CIllumCache* Cache()
{
    // Guards only the creation and the read of the pointer; the caller goes on using the object
    // after the lock is released.
    std::lock_guard<std::mutex> lock(gSlotMutex);
    if (!gCache)
        gCache = std::make_unique<CIllumCache>();
    return gCache.get();
}

}  // namespace

// Needs m above k, else the last division is by zero. With k 2 and m 4, f2 is 6, and a gain of 4
// gives (48 - 16 - 4) / 8 = 3.5.
double LimitIlluminationGain(double g, double k, double m)
{
    if (g <= k)
        return g;
    const double f2 = 2 * m - k;
    if (g >= f2)
        return m;
    return (2 * f2 * g - g * g - k * k) / (2 * (f2 - k));
}

CIllumCache::CIllumCache() : mutex_(CMutexMac::Create()) {}

CIllumCache::~CIllumCache() = default;

bool CIllumCache::IsCached(const sLensState& state, const sLensIdentity& identity, int32_t count, int32_t step)
{
    const bool same = hasCurve_ && count == keyCount_ && step == keyStep_ &&
                      std::memcmp(state.bytes, keyState_.bytes, sizeof state.bytes) == 0 &&
                      std::memcmp(identity.bytes, keyIdentity_.bytes, sizeof identity.bytes) == 0;
    // A miss already stores the new key, so the caller must compute the curve next; otherwise the
    // old curve would pass for the new key.
    if (!same) {
        keyState_ = state;
        keyIdentity_ = identity;
        keyCount_ = count;
        keyStep_ = step;
    }
    return same;
}

bool CIllumCache::DebugKeysChanged()
{
    bool set = IsDebugKeySet("LCMaxGainLo") || IsDebugKeySet("LCMaxGainHi");
    for (const char* key : kFilterKeys)
        set = set || IsDebugKeySet(key);
    // Once a key has been seen the result stays true for the rest of the process.
    const bool changed = set || keysSeen_;
    keysSeen_ = changed;
    return changed;
}

void CIllumCache::GetCurve(CLcacLensData* lens, const sLensState& state, const sLensIdentity& identity, int32_t count,
                           int32_t step, double* out)
{
    if (out == nullptr || count <= 0)
        return;
    CMutexProtector lock(mutex_.get());
    double weights[4];
    std::copy(std::begin(kDefaultWeights), std::end(kDefaultWeights), weights);
    double knee = kDefaultKnee, maximum = kDefaultMaximum;
    if (DebugKeysChanged()) {
        for (int i = 0; i < 4; ++i) {
            double value = 0;
            if (gDebugManager != nullptr && gDebugManager->LookupValue(kFilterKeys[i], value))
                weights[i] = value;
        }
        if (gDebugManager != nullptr) {
            knee = std::max(1.0, gDebugManager->GetDouble("LCMaxGainLo", 2.0)) * 1000;
            maximum = std::max(1.01, gDebugManager->GetDouble("LCMaxGainHi", 4.0)) * 1000;
        }
        // Keeps the divisor in LimitIlluminationGain above zero: a knee of 5000 with the default
        // maximum of 4000 gives 5000.01.
        if (maximum <= knee + 0.01)
            maximum = knee + 0.01;
        // This path skips IsCached, so the key is stored here for Compute to read.
        keyState_ = state;
        keyIdentity_ = identity;
        keyCount_ = count;
        keyStep_ = step;
    } else if (IsCached(state, identity, count, step)) {
        // The key includes the count, so a hit copies exactly count samples.
        std::copy(curve_.begin(), curve_.end(), out);
        return;
    }
    Compute(lens, weights, knee, maximum);
    std::copy(curve_.begin(), curve_.end(), out);
}

void CIllumCache::Compute(CLcacLensData* lens, const double weights[4], double knee, double maximum)
{
    ++gComputations;
    const int32_t n = keyCount_;
    const int32_t s = keyStep_ == 0 ? 1 : keyStep_;
    // Filled with 1.0 first, so the early return below leaves a valid flat curve, which is cached
    // like any other.
    curve_.assign(size_t(n), 1.0);
    hasCurve_ = true;
    bool noData = false;
    int32_t c = 0;
    const uint8_t* positions = nullptr;
    const uint16_t* values = nullptr;
    if (lens == nullptr || !lens->GetIlluminationCurve(keyState_, noData, c, positions, values) || noData || c <= 0)
        return;
    lens->FilterIlluminationCurve(4, weights);
    const double* f = lens->GetFilteredCurve();

    // Knots lie one unit apart, with s output samples per unit: n 100, s 10 and c 8 give 11 knots,
    // the last three extended.
    const int32_t e = n / s;
    const int32_t total = std::max(c, e + 1);
    std::vector<double> x(static_cast<size_t>(total)), p(static_cast<size_t>(total));
    for (int32_t i = 0; i < total; ++i) {
        x[size_t(i)] = i;
        if (i < c) {
            p[size_t(i)] = f[i];
        } else {
            // The straight continuation of the last two samples, one thousandth above it.
            const double last = f[c - 1], d = c >= 2 ? f[c - 1] - f[c - 2] : 0;
            // Samples ending in 1500, 1540 continue with 1581, 1621.
            p[size_t(i)] = last + (i - c + 1) * d + 1;
        }
    }
    CCubicSpline spline;
    const bool fitted = total >= 2 && spline.SetPoints(x.data(), p.data(), total);
    const double k = knee / 1000, m = maximum / 1000;
    for (int32_t i = 0; i < n; ++i) {
        // Without a fitted spline every sample takes the first knot; the factor turns thousandths
        // into plain gains.
        const double g = (fitted ? spline.Evaluate(double(i) / s) : p[0]) * 0.001;
        curve_[size_t(i)] = LimitIlluminationGain(g, k, m);
    }
}

void RequestIllumination(CLcacLensData* lens, const sLensState& state, const sLensIdentity& identity, int32_t count,
                         int32_t step, double* out)
{
    CMutexProtector lock(gIllumLock.Get());
    Cache()->GetCurve(lens, state, identity, count, step, out);
}

void SetIllumCacheMutex(std::unique_ptr<CXMutex> mutex) { gIllumLock.HandOver(std::move(mutex)); }

void FreeIllumCache()
{
    {
        // The inner scope releases this mutex before the illumination lock is freed.
        std::lock_guard<std::mutex> lock(gSlotMutex);
        gCache.reset();
    }
    gIllumLock.Free();
}

int64_t GetIllumCacheComputations() { return gComputations.load(); }
