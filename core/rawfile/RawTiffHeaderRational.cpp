// Rational and real-valued tags of the raw capture header: fractions, reals and the packed
// rationals of camera values, and how a real number is written as a fraction.

#include "core/rawfile/RawTiffHeader.h"

#include "core/foundation/DebugManager.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace TiffTags;

namespace {

constexpr int64_t kPackedNumeratorMax = 32767;   // signed 16-bit high half
constexpr int64_t kPackedNumeratorMin = -32768;
constexpr int64_t kPackedDenominatorMax = 65535;  // unsigned 16-bit low half
constexpr int64_t kApproximateLimit = 32767;      // both terms of ApproximateFraction stay below 32768

int64_t RoundHalfAway(double x)
{
    return int64_t(x >= 0 ? x + 0.5 : x - 0.5);
}

int32_t Pack(int64_t numerator, int64_t denominator)
{
    return int32_t(uint32_t(uint16_t(int16_t(numerator))) << 16 | uint16_t(denominator));
}

// The best p/q for b in (1, 1.5): denominators g = round(k / (b - 1)) with numerator g + k,
// k = 1, 2, ..., as long as the numerator stays below 32768. Starts from 32767/32767.
void ApproximateNearOne(double b, int64_t& numerator, int64_t& denominator)
{
    int64_t bestP = kApproximateLimit, bestQ = kApproximateLimit;
    double bestError = 66666.6;
    for (int64_t k = 1;; ++k) {
        // b so close to 1 that the quotient is too large (or b - 1 is 0 in doubles) ends
        // the search before any rounding.
        double quotient = double(k) / (b - 1.0);
        if (!(quotient < double(kApproximateLimit)))
            break;
        int64_t g = RoundHalfAway(quotient);
        if (g < 1 || g + k > kApproximateLimit)
            break;
        double error = std::fabs(b - double(g + k) / double(g));
        if (error < bestError) {
            bestError = error;
            bestP = g + k;
            bestQ = g;
        }
    }
    numerator = bestP;
    denominator = bestQ;
}

// The best p/q for b >= 1.5: every denominator from floor(32767 / b) down to 1, with the
// numerator round(b x q). The first exact candidate counting down wins. Unchanged when b
// is above 32767.
void ApproximateAbove(double b, int64_t& numerator, int64_t& denominator)
{
    if (b > double(kApproximateLimit))
        return;
    double bestError = 66666.6;
    for (int64_t q = int64_t(std::floor(double(kApproximateLimit) / b)); q >= 1; --q) {
        int64_t p = RoundHalfAway(b * double(q));
        double error = std::fabs(b - double(p) / double(q));
        if (error < bestError) {
            bestError = error;
            numerator = p;
            denominator = q;
        }
    }
}

// Numerator and denominator of one value as SetMultiDoubleTag stores it. The denominator
// starts at 16384 and is doubled for small values and for values with a fraction, so that
// the numerator keeps about four significant digits or more; values whose numerator would
// pass the 32-bit range get a smaller denominator, down to 1 with a clamped numerator.
void DoubleToFraction(double x, bool isSigned, uint32_t& numeratorWord, uint32_t& denominatorWord)
{
    double denominator = 16384;
    double c = denominator * x;
    const double kTwo30 = 1073741824.0, kTwo31 = 2147483648.0, kTwo32 = 4294967296.0;
    double numeratorValue = 0;
    bool clamped = false;
    if (std::fabs(x) < 1) {
        if (std::fabs(c) < 10000) {
            while (std::fabs(c) > 1e-9) {
                denominator *= 2;
                c = denominator * x;
                if (std::fabs(c) >= 10000 || denominator > double(0x3FFFFFFF))
                    break;
            }
        }
    } else if (std::fabs(c) < 1e9 && std::fabs(c) - std::floor(std::fabs(c)) > 0.0005) {
        do {
            denominator *= 2;
            c = denominator * x;
        } while (denominator < kTwo30 && std::fabs(c) < 1e9);
    } else if (isSigned && (c >= kTwo31 || c <= -2147483649.0)) {
        double limit = c > 0 ? kTwo31 : -kTwo31;
        denominator = 1;
        for (double d = 8192; d >= 2; d /= 2) {
            if (c > 0 ? d * x < limit : d * x >= limit) {
                denominator = d;
                break;
            }
        }
        c = denominator * x;
        if (denominator == 1) {
            numeratorValue = std::clamp(std::trunc(c), -2147483648.0, 2147483647.0);
            clamped = true;
        }
    } else if (!isSigned && c >= kTwo32) {
        denominator = 1;
        for (double d = 8192; d >= 2; d /= 2) {
            if (d * x < kTwo32) {
                denominator = d;
                break;
            }
        }
        c = denominator * x;
        if (denominator == 1) {
            numeratorValue = std::min(std::trunc(c), 4294967295.0);
            clamped = true;
        }
    }
    if (!clamped)
        numeratorValue = std::trunc(c);
    numeratorWord = isSigned ? uint32_t(int32_t(numeratorValue)) : uint32_t(numeratorValue);
    denominatorWord = uint32_t(denominator);
}

}  // namespace

void ApproximateFraction(int64_t& numerator, int64_t& denominator)
{
    if (denominator == 0)
        return;
    int64_t n = numerator, d = denominator;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    bool negative = n < 0;
    if (negative)
        n = -n;
    if (n % d == 0) {
        numerator = negative ? -(n / d) : n / d;
        denominator = 1;
        return;
    }
    int64_t p = n, q = d;
    if (n < d) {
        // A value below 1 is approximated through its reciprocal, which lies above 1.
        int64_t rp = d, rq = n;
        if (rp % rq == 0) {
            rp /= rq;
            rq = 1;
        } else {
            double b = double(rp) / double(rq);
            if (b < 1.5)
                ApproximateNearOne(b, rp, rq);
            else
                ApproximateAbove(b, rp, rq);
        }
        p = rq;
        q = rp;
    } else {
        double b = double(n) / double(d);
        if (b < 1.5)
            ApproximateNearOne(b, p, q);
        else
            ApproximateAbove(b, p, q);
    }
    numerator = negative ? -p : p;
    denominator = q;
}

bool CRawTiffHeader::GetRationalTag(int32_t slot, uint32_t tag, int64_t& numerator, int64_t& denominator) const
{
    const CRawTiffTag* entry = GetTag(slot, tag);
    if (entry == nullptr)
        return false;
    if (entry->GetRationalAt(0, numerator, denominator))
        return true;
    int32_t value = 0;
    if (!GetIntegerTag(slot, tag, value))
        return false;
    numerator = value;
    denominator = 1;
    return true;
}

bool PackRational(int64_t numerator, int64_t denominator, int32_t& packed)
{
    int64_t n = numerator, d = denominator;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    // A numerator that does not fit the signed high half is reduced as well, so that a
    // value such as 45000/1000 is not read back as a negative number.
    if (d != 0 && (n < 0 || n > kPackedNumeratorMax || d > kPackedDenominatorMax)) {
        bool negative = n < 0;
        int64_t magnitude = negative ? -n : n;
        if (magnitude > d * kPackedDenominatorMax)
            return false;
        // A value below 1 goes through its reciprocal inside ApproximateFraction.
        if (magnitude == 0)
            d = 1;
        else
            ApproximateFraction(magnitude, d);
        n = negative ? -magnitude : magnitude;
    }
    if (n < kPackedNumeratorMin || n > kPackedNumeratorMax || d > kPackedDenominatorMax) {
        DebugTrace("PackRational() %lld/%lld has no 16-bit form", static_cast<long long>(numerator),
                   static_cast<long long>(denominator));
        return false;
    }
    packed = Pack(n, d);
    return true;
}

uint32_t SecondsToExposureFraction(double seconds)
{
    if (!(seconds > 0))
        return 1;  // 0/1: negative times and NaN are no time
    auto packed = [](uint64_t numerator, uint64_t denominator) {
        while (numerator % 2 == 0 && denominator % 2 == 0 && denominator > 1) {
            numerator /= 2;
            denominator /= 2;
        }
        return static_cast<uint32_t>(numerator << 16 | denominator);
    };
    if (seconds < 1) {
        double reciprocal = 1 / seconds;
        double whole = std::round(reciprocal);
        if (std::fabs(reciprocal - whole) < 3e-5 && whole <= 65535)
            return 1u << 16 | static_cast<uint32_t>(whole);
        uint64_t numerator = static_cast<uint64_t>(std::llround(seconds * 32768));
        return numerator == 0 ? 1u << 16 | 32768u : packed(numerator, 32768);
    }
    if (seconds >= 65535)
        return 65535u << 16 | 1u;
    double whole = std::round(seconds);
    if (std::fabs(seconds - whole) < 3e-5)
        return static_cast<uint32_t>(whole) << 16 | 1u;
    // Over 32768, halved until the numerator fits its 16 bits.
    uint64_t denominator = 32768;
    uint64_t numerator = static_cast<uint64_t>(std::llround(seconds * static_cast<double>(denominator)));
    while (numerator > 65535 && denominator > 1) {
        denominator /= 2;
        numerator = static_cast<uint64_t>(std::llround(seconds * static_cast<double>(denominator)));
    }
    return packed(std::min<uint64_t>(numerator, 65535), denominator);
}

bool CRawTiffHeader::GetPackedRationalTag(int32_t slot, uint32_t tag, int32_t& packed) const
{
    int64_t n = 0, d = 0;
    return GetRationalTag(slot, tag, n, d) && PackRational(n, d, packed);
}

bool CRawTiffHeader::GetDoubleTag(int32_t slot, uint32_t tag, double& out) const
{
    CRawTiffIfd* ifd = GetIfd(slot);
    return ifd != nullptr && ifd->GetDouble(tag, out);
}

bool CRawTiffHeader::GetMultiDoubleTag(int32_t slot, uint32_t tag, double* values, uint32_t* count) const
{
    const CRawTiffTag* entry = GetTag(slot, tag);
    if (entry == nullptr || count == nullptr || (values == nullptr && *count > 0))
        return false;
    uint32_t capacity = *count;
    uint32_t n = std::min(capacity, entry->count);
    bool ok = true;
    switch (entry->type) {
    case kTypeRational: case kTypeSRational:
        if (entry->data == nullptr && entry->count > 0)
            return false;
        for (uint32_t i = 0; i < n; ++i) {
            int64_t num = 0, den = 0;
            entry->GetRationalAt(i, num, den);
            if (den == 0)
                ok = false;
            else
                values[i] = double(num) / double(den);
        }
        break;
    case kTypeFloat:
        if (entry->count > capacity || (entry->count > 1 && entry->data == nullptr))
            return false;
        for (uint32_t i = 0; i < entry->count; ++i) {
            float f;
            std::memcpy(&f, entry->count == 1 ? static_cast<const void*>(&entry->value.word)
                                              : static_cast<const uint8_t*>(entry->data) + 4 * i,
                        4);
            values[i] = f;
        }
        break;
    case kTypeDouble:
        if (entry->count > capacity || (entry->count > 0 && entry->data == nullptr))
            return false;
        for (uint32_t i = 0; i < entry->count; ++i)
            std::memcpy(&values[i], static_cast<const uint8_t*>(entry->data) + 8 * i, 8);
        break;
    default: {
        std::vector<int32_t> integers(n);
        uint32_t delivered = n;
        if (!GetMultiIntegerTag(slot, tag, integers.data(), &delivered))
            return false;
        for (uint32_t i = 0; i < std::min(delivered, n); ++i)
            values[i] = integers[i];
        break;
    }
    }
    if (entry->count < capacity)
        *count = entry->count;
    return ok;
}

bool CRawTiffHeader::SetMultiDoubleTag(int32_t slot, uint32_t tag, const double* values, uint32_t count,
                                       int32_t type)
{
    auto fail = [&]() {
        DebugLog("SetMultiDoubleTag(%d, %d, %p, %d, %d) Failed", slot, int(tag), static_cast<const void*>(values),
                 int(count), type);
        return false;
    };
    if (!EditableSlot(slot) || (values == nullptr && count > 0))
        return fail();
    bool anyNegative = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::isnan(values[i]))
            return fail();
        anyNegative = anyNegative || values[i] < 0;
    }
    if (type == kTypeUndefined)
        type = anyNegative ? kTypeSRational : kTypeRational;
    switch (type) {
    case kTypeRational: case kTypeSRational: {
        if (type == kTypeRational && anyNegative)
            return fail();
        std::vector<uint32_t> words(2 * size_t(count));
        for (uint32_t i = 0; i < count; ++i)
            DoubleToFraction(values[i], type == kTypeSRational, words[2 * i], words[2 * i + 1]);
        return SetTag(slot, tag, type, count, 0, count > 0 ? words.data() : nullptr, true) || fail();
    }
    case kTypeFloat: {
        // Values beyond the float range become infinities, as a float conversion gives them.
        std::vector<float> floats(count);
        for (uint32_t i = 0; i < count; ++i)
            floats[i] = std::fabs(values[i]) > double(std::numeric_limits<float>::max())
                            ? std::copysign(std::numeric_limits<float>::infinity(), float(values[i] < 0 ? -1 : 1))
                            : float(values[i]);
        if (count == 1) {
            uint32_t bits;
            std::memcpy(&bits, &floats[0], 4);
            return SetTag(slot, tag, type, 1, bits, nullptr, false) || fail();
        }
        return SetTag(slot, tag, type, count, 0, count > 0 ? floats.data() : nullptr, true) || fail();
    }
    case kTypeDouble:
        return SetTag(slot, tag, type, count, 0, count > 0 ? values : nullptr, true) || fail();
    default:
        return fail();
    }
}

bool CRawTiffHeader::SetDoubleTag(int32_t slot, uint32_t tag, double x)
{
    if (std::fabs(x) <= 1.2e-10)
        return SetSRationalTag(slot, tag, 0, 1);
    // Both terms are signed 32-bit: a value whose nearest integer leaves that range has no
    // SRATIONAL form.
    const double kHigh = 2147483647.0, kLow = -2147483648.0;
    if (!(x < kHigh + 0.5 && x > kLow - 0.5)) {
        DebugLog("CRawTiffHeader::SetDoubleTag(%d, %u) %g has no SRATIONAL form", slot, tag, x);
        return false;
    }
    int64_t bestNumerator = 0, bestDenominator = 1;
    double bestError = std::numeric_limits<double>::infinity();
    // Denominators 1 to 50, then the powers of two from 64 while the denominator is a
    // signed 32-bit value. Stops at an exact fraction or when the next numerator would
    // leave the signed 32-bit range.
    auto tryDenominator = [&](int64_t d) {
        double e = double(RoundHalfAway(x * double(d)));
        if (e > kHigh || e < kLow)
            return false;
        double error = std::fabs(x - e / double(d));
        if (error < bestError) {
            bestError = error;
            bestNumerator = int64_t(e);
            bestDenominator = d;
        }
        return error != 0;
    };
    bool go = true;
    for (int64_t d = 1; d <= 50 && go; ++d)
        go = tryDenominator(d);
    for (int64_t d = 64; d <= (int64_t(1) << 30) && go; d *= 2)
        go = tryDenominator(d);
    if (bestError != 0 && bestNumerator != 0) {
        double d = double(bestNumerator) / x;
        if (d >= 0.5 && d < kHigh + 0.5) {
            int64_t candidate = RoundHalfAway(d);
            if (std::fabs(x - double(bestNumerator) / double(candidate)) < bestError)
                bestDenominator = candidate;
        }
    }
    return SetSRationalTag(slot, tag, int32_t(bestNumerator), int32_t(bestDenominator));
}

bool CRawTiffHeader::SetSRationalTag(int32_t slot, uint32_t tag, int32_t numerator, int32_t denominator)
{
    uint32_t words[2] = {uint32_t(numerator), uint32_t(denominator)};
    return SetTag(slot, tag, kTypeSRational, 1, 0, words, true);
}

bool CRawTiffHeader::SetPackedRationalTag(int32_t slot, uint32_t tag, int32_t packed)
{
    int32_t numerator = int16_t(uint32_t(packed) >> 16);
    uint32_t words[2] = {uint32_t(numerator), uint32_t(packed) & 0xFFFFu};
    return SetTag(slot, tag, packed < 0 ? kTypeSRational : kTypeRational, 1, 0, words, true);
}
