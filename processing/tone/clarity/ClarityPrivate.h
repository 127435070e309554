#pragma once
// Helpers that the clarity sources share: debug keys with their defaults, typed rows of
// single-channel images, and the text dumps of curves.

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace clarity_detail {

/// The key's value when it is set, else the default.
inline double KeyOr(const char* name, double defaultValue)
{
    return gDebugManager->IsKeySet(name) ? gDebugManager->GetDouble(name, 0) : defaultValue;
}
inline int KeyOr(const char* name, int defaultValue)
{
    return gDebugManager->IsKeySet(name) ? gDebugManager->GetInt(name, 0) : defaultValue;
}

template <class T>
T* RowOf(CGenImage& image, int32_t y)
{
    return reinterpret_cast<T*>(image.GetRow(y));
}
template <class T>
const T* RowOf(const CGenImage& image, int32_t y)
{
    return reinterpret_cast<const T*>(image.GetRow(y));
}

/// The largest sample of a one-channel 16-bit image.
inline uint16_t MaxSample(const CGenImage& image)
{
    uint16_t m = 0;
    for (int32_t y = 0; y < image.fHeight; ++y) {
        const uint16_t* r = RowOf<uint16_t>(image, y);
        m = std::max(m, *std::max_element(r, r + image.fWidth));
    }
    return m;
}

/// A value clamped to 0 ... 65535 and truncated toward zero; NaN gives 0.
inline uint16_t ClampToU16(double v)
{
    return v >= 65535.0 ? uint16_t(65535) : v > 0.0 ? uint16_t(v) : uint16_t(0);
}
/// The same within the 32-bit integers.
inline int32_t ClampToI32(double v)
{
    return v >= 2147483647.0 ? INT32_MAX : v > -2147483648.0 ? int32_t(v) : v <= -2147483648.0 ? INT32_MIN : 0;
}

/// The last few tables made, each under the key it was made from, shared by every thread:
/// the areas of one image, on whatever worker, ask for the same gamma tables, level curves and
/// detail curves again and again. A table is never changed once made; one that is replaced
/// lives on while a caller holds it.
template <class Key, class Table, size_t Count = 4>
class CRecentTables {
public:
    /// The table of key, made by make() when it is not among the recent ones. The mutex is held
    /// while a table is made, so that two threads asking for one key make it once.
    template <class Make>
    std::shared_ptr<const Table> Get(const Key& key, Make make)
    {
        const std::lock_guard<std::mutex> lock(fMutex);
        for (size_t i = 0; i < fEntries.size(); ++i) {
            if (fEntries[i].first == key) {
                std::rotate(fEntries.begin(), fEntries.begin() + long(i), fEntries.begin() + long(i) + 1);
                return fEntries.front().second;
            }
        }
        auto table = std::make_shared<const Table>(make());
        if (fEntries.size() == Count)
            fEntries.pop_back();
        fEntries.insert(fEntries.begin(), {key, table});
        return table;
    }

private:
    std::mutex fMutex;  // guards fEntries
    std::vector<std::pair<Key, std::shared_ptr<const Table>>> fEntries;  // most recent first
};

// next[x] = clamp(up[x] + residual[x] - 32768, 0, 65535): the residual's offset sign decides
// whether it adds or subtracts, each saturating at its end of the range.
inline void AddResidualRow(const uint16_t* up, const uint16_t* residual, uint16_t* next, int32_t width)
{
    int32_t x = 0;
#if defined(__SSE2__)
    const __m128i half = _mm_set1_epi16(int16_t(-32768));
    for (; x + 8 <= width; x += 8) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(residual + x));
        const __m128i added = _mm_adds_epu16(u, _mm_subs_epu16(r, half));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(next + x), _mm_subs_epu16(added, _mm_subs_epu16(half, r)));
    }
#endif
    for (; x < width; ++x)
        next[x] = uint16_t(std::clamp(int32_t(up[x]) + int32_t(residual[x]) - 32768, 0, 65535));
}

// residual[x] = clamp(image[x] - up[x], -32768, 32767) + 32768.
inline void ResidualRow(const uint16_t* image, const uint16_t* up, uint16_t* residual, int32_t width)
{
    int32_t x = 0;
#if defined(__SSE2__)
    const __m128i half = _mm_set1_epi16(int16_t(-32768)), below = _mm_set1_epi16(32767);
    for (; x + 8 <= width; x += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + x));
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
        // The rise above up, at most 32767, and the fall below it, at most 32768.
        const __m128i rise = _mm_subs_epu16(s, u), fall = _mm_subs_epu16(u, s);
        const __m128i r = _mm_sub_epi16(_mm_add_epi16(half, _mm_sub_epi16(rise, _mm_subs_epu16(rise, below))),
                                        _mm_sub_epi16(fall, _mm_subs_epu16(fall, half)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(residual + x), r);
    }
#endif
    for (; x < width; ++x)
        residual[x] = uint16_t(std::clamp(int32_t(image[x]) - int32_t(up[x]), -32768, 32767) + 32768);
}

/// Writes the values, one "%f" line each (the `head` values first), to `name` in the dump
/// folder when "DumpPyramids" is set. The file appears whole or not at all; one that cannot
/// be written is skipped.
void DumpCurveText(const char* name, std::initializer_list<double> head, const std::vector<float>& values);

}  // namespace clarity_detail
