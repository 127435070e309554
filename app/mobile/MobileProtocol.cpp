/*
 * Reads entries from received dictionaries without failing on absent or mistyped ones, and starts
 * the dictionaries that are sent. The readers all look entries up through Find. IntOf and BoolOf
 * build on IntIfNumber, so a change to its conversions changes theirs too.
 */
#include "app/mobile/MobileProtocol.h"

#include <algorithm>
#include <cmath>

namespace Mobile {

namespace {

// The pointer refers into the dictionary itself, so it must not outlive the entry.
const PropertyList::Value* Find(const PropertyList::Dictionary& d, const char* key)
{
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

}  // namespace

bool Has(const PropertyList::Dictionary& d, const char* key)
{
    return Find(d, key) != nullptr;
}

std::optional<int32_t> IntIfNumber(const PropertyList::Dictionary& d, const char* key)
{
    const PropertyList::Value* v = Find(d, key);
    if (v == nullptr)
        return std::nullopt;
    switch (v->GetKind()) {
    case PropertyList::Kind::Integer:
        // Out-of-range values stick to the nearest limit instead of wrapping: 3000000000 reads as
        // 2147483647.
        return static_cast<int32_t>(std::clamp<int64_t>(v->AsInteger(), INT32_MIN, INT32_MAX));
    case PropertyList::Kind::Real: {
        const double r = v->AsReal();
        // NaN would pass through the clamp below unchanged, and casting it is undefined. Finite
        // values lose their fraction towards zero, so -2.7 gives -2.
        if (!std::isfinite(r))
            return std::nullopt;
        return static_cast<int32_t>(std::clamp(std::trunc(r), double(INT32_MIN), double(INT32_MAX)));
    }
    case PropertyList::Kind::Boolean:
        return v->AsBoolean() ? 1 : 0;
    default:
        return std::nullopt;
    }
}

int32_t IntOf(const PropertyList::Dictionary& d, const char* key)
{
    return IntIfNumber(d, key).value_or(0);
}

bool BoolOf(const PropertyList::Dictionary& d, const char* key)
{
    return IntOf(d, key) != 0;
}

std::optional<double> FiniteRealOf(const PropertyList::Dictionary& d, const char* key)
{
    const PropertyList::Value* v = Find(d, key);
    if (v == nullptr || !v->IsNumber())
        return std::nullopt;
    const double r = v->AsReal();
    if (!std::isfinite(r))
        return std::nullopt;
    return r;
}

std::optional<std::string> StringOf(const PropertyList::Dictionary& d, const char* key)
{
    const PropertyList::Value* v = Find(d, key);
    if (v == nullptr || v->GetKind() != PropertyList::Kind::String)
        return std::nullopt;
    return v->AsString();
}

// Callers add their own entries to the result before sending it, as jpegReady does.
PropertyList::Dictionary Command(int32_t number)
{
    return {{kCommand, PropertyList::Value::Integer(number)}};
}

}  // namespace Mobile
