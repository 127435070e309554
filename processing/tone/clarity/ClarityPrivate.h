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
#include <utility>
#include <vector>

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

/// The last few tables a thread made, each under the key it was made from. Areas of one image
/// ask for the same gamma tables and level curves again and again; each worker keeps its own
/// (a thread_local instance), so no lock is needed.
template <class Key, class Table, size_t Count = 4>
class CRecentTables {
public:
    /// The table of key, made by make() when it is not among the recent ones.
    template <class Make>
    std::shared_ptr<const Table> Get(const Key& key, Make make)
    {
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
    std::vector<std::pair<Key, std::shared_ptr<const Table>>> fEntries;  // most recent first
};

/// Writes the values, one "%f" line each (the `head` values first), to `name` in the dump
/// folder when "DumpPyramids" is set. The file appears whole or not at all; one that cannot
/// be written is skipped.
void DumpCurveText(const char* name, std::initializer_list<double> head, const std::vector<float>& values);

}  // namespace clarity_detail
