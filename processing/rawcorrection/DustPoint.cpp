/*
 * Holds the values of one dust spot and derives from them the integer squares and gain map size
 * that the removal works with. IsUsable guards the geometry methods, so a spot out of limits
 * yields zero sizes and empty rectangles before a real is cast to an integer. The position, radius
 * and amount setters and ReadKeys drop the stored map, since it fits only the values it was
 * estimated for. The free functions build a cache key, move spots into a rendered image's frame
 * through a registered lens correction, and convert other spot kinds by way of their keys.
 */
#include "processing/rawcorrection/DustPoint.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/ServiceSlot.h"

#include <cmath>
#include <cstdio>

namespace {

CServiceSlot<DustLensCorrectionMaker>& LensSlot()
{
    // Constructed on first use, so a registration made during static initialization finds the slot
    // ready.
    static CServiceSlot<DustLensCorrectionMaker> slot;
    return slot;
}

bool Within(double value, double limit)
{
    // The sign is ignored, so a value that must not be negative needs its own test, as the radius
    // has in IsUsable.
    return std::isfinite(value) && std::fabs(value) <= limit;
}

}  // namespace

CDustPoint::CDustPoint(int32_t type, double x, double y, double radius, double amount)
    : fX(x), fY(y), fRadius(radius), fAmount(amount), fType(type)
{
}

CDustPoint::CDustPoint(const CDustPoint& other, double factor)
    : CDustPointValues(other),
      fX(other.fX * factor),
      fY(other.fY * factor),
      fRadius(other.fRadius * factor),
      fAmount(other.fAmount),
      fType(other.fType)
{
}

CDustPoint::~CDustPoint() = default;

int16_t CDustPoint::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetDouble("X", fX);
    coder.SetDouble("Y", fY);
    coder.SetDouble("Radius", fRadius);
    coder.SetDouble("Amount", fAmount);
    coder.SetInt("Type", fType);
    return 0;
}

int16_t CDustPoint::ReadKeys(CKeyCoder& coder)
{
    // The fields below are assigned directly, not through the setters, so nothing else would drop
    // a map of the old values.
    ClearGainMap();
    CStreamable::ReadKeys(coder);
    fX = coder.GetDouble("X");
    fY = coder.GetDouble("Y");
    fRadius = coder.GetDouble("Radius");
    fAmount = coder.GetDouble("Amount");
    fType = coder.GetInt("Type");
    size_t bytes = 0;
    // Called without a buffer to learn the block's size; the data is fetched by a second call once
    // the size is accepted.
    bytes = coder.GetData("GainMap", nullptr, &bytes);
    const size_t count = bytes / sizeof(float);
    // 1000 x 1000 floats, or 4,000,000 bytes, which bounds the allocation whatever the block
    // claims. Whether the count fits this spot's radius is left to HasUsableGainMap.
    const size_t largest = size_t(2 * kMaxRadius) * size_t(2 * kMaxRadius);
    if (count > largest) {
        DebugLog("Error! CDustPoint::ReadKeys() \"GainMap\" of %zu bytes is larger than any spot's map; dropped", bytes);
    } else if (count > 0) {
        fGainMap.resize(count);
        size_t length = count * sizeof(float);
        coder.GetData("GainMap", fGainMap.data(), &length);
    }
    return 0;
}

void CDustPoint::SetPosition(double x, double y)
{
    if (x == fX && y == fY)
        return;
    fX = x;
    fY = y;
    ClearGainMap();
}

void CDustPoint::SetRadius(double radius)
{
    if (radius == fRadius)
        return;
    fRadius = radius;
    ClearGainMap();
}

void CDustPoint::SetAmount(double amount)
{
    if (amount == fAmount)
        return;
    fAmount = amount;
    ClearGainMap();
}

void CDustPoint::ClearGainMap()
{
    fGainMap.clear();
    fGainMap.shrink_to_fit();
    fGainMapPending = false;
}

const float* CDustPoint::GetGainMap(uint32_t& count) const
{
    count = uint32_t(fGainMap.size());
    return fGainMap.empty() ? nullptr : fGainMap.data();
}

void CDustPoint::SetGainMap(const float* values, uint32_t count)
{
    // This also ends the pending state. It frees the old map before the copy, so values must not
    // point into this spot's own map.
    ClearGainMap();
    if (values != nullptr && count != 0)
        fGainMap.assign(values, values + count);
}

int32_t CDustPoint::GetGainMapSide() const
{
    return IsUsable() ? 2 * int32_t(std::ceil(fRadius)) : 0;
}

bool CDustPoint::HasUsableGainMap() const
{
    const int32_t n = GetGainMapSide();
    // A radius of 0 gives side 0, which an empty map would match without the first test.
    return n > 0 && fGainMap.size() == size_t(n) * size_t(n);
}

bool CDustPoint::IsUsable() const
{
    return Within(fX, kMaxCoordinate) && Within(fY, kMaxCoordinate) && Within(fRadius, kMaxRadius) &&
           fRadius >= 0 && Within(fAmount, kMaxCoordinate);
}

int32_t CDustPoint::GetWindowSize() const
{
    return IsUsable() ? 2 * int32_t(std::ceil(fRadius)) + 2 * kWindowMargin : 0;
}

CXRect CDustPoint::GetWindowRect() const
{
    if (!IsUsable())
        return {};
    const int32_t k = GetWindowSize() / 2;
    const int32_t x = int32_t(fX), y = int32_t(fY);
    // With X = 100.7 and Radius = 2.3 the window size is 26, so the edges are 87 and 113.
    return {x - k, y - k, x + k, y + k};
}

CXRect CDustPoint::GetSpotRect() const
{
    if (!IsUsable())
        return {};
    return {int32_t(fX - fRadius), int32_t(fY - fRadius), int32_t(fX + fRadius), int32_t(fY + fRadius)};
}

bool CDustPoint::OverlapsWindow(const CDustPoint& other) const
{
    // Not symmetric: only this spot's side includes the margin.
    return !CXRect(GetWindowRect(), other.GetSpotRect()).IsEmpty();
}

std::string BuildDustKey(const tDustPoints& spots)
{
    std::string key;
    for (const CDustPoint& spot : spots) {
        char piece[100];
        // Type and gain map do not enter the key, and values that agree to six decimals give the
        // same one.
        std::snprintf(piece, sizeof piece, "_%f%f%f%f_", spot.GetX(), spot.GetY(), spot.GetRadius(),
                      spot.GetAmount());
        key += piece;
    }
    return key;
}

void SetDustLensCorrectionMaker(DustLensCorrectionMaker maker)
{
    LensSlot().Set(std::move(maker));
}

std::unique_ptr<CDustLensCorrection> NewDustLensCorrection(const sDustLensParams& params)
{
    DustLensCorrectionMaker maker = LensSlot().Get();
    return maker ? maker(params) : nullptr;
}

tDustPoints TransformDustPoints(CDustLensCorrection* lens, const tDustPoints& spots, const CXRect& rect,
                                int32_t orientation, int32_t sensorType, int32_t fullWidth, int32_t fullHeight)
{
    tDustPoints result;
    const bool useLens = lens != nullptr && lens->HasLensData();
    const int32_t angle = orientation - GetSensorRotation(sensorType);
    for (const CDustPoint& spot : spots) {
        if (!spot.IsUsable()) {
            DebugLog("Error! TransformDustPoints() spot at %fx%f radius %f amount %f is unusable; skipped",
                     spot.GetX(), spot.GetY(), spot.GetRadius(), spot.GetAmount());
            continue;
        }
        CTemplatePoint<double> point(spot.GetX(), spot.GetY());
        RotatePointInImage(point, angle, fullWidth, fullHeight);
        if (useLens) {
            CTemplatePoint<double> corrected = point;
            lens->CorrectPoint(point, corrected, false);
            point = corrected;
        }
        // The lens correction can move a centre out of range, and casting such a value to int32_t
        // below would be undefined.
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || std::fabs(point.x) > CDustPoint::kMaxCoordinate ||
            std::fabs(point.y) > CDustPoint::kMaxCoordinate)
            continue;
        CXRect grown = rect;
        const int32_t grow = int32_t(spot.GetRadius() + 1);
        // Negative insets enlarge the rectangle, so a spot centred just outside still counts when
        // its disk reaches in; radius 2.3 grows it by 3.
        grown.Inset(-grow, -grow);
        if (grown.Contains(int32_t(point.x), int32_t(point.y)))
            result.emplace_back(spot.GetType(), point.x, point.y, spot.GetRadius(), spot.GetAmount());
    }
    return result;
}

CDustPoint ToDustPoint(CDustPointValues& spot)
{
    // This copy keeps the gain map and pending flag; the keyed route below starts with the flag
    // cleared.
    if (auto* own = dynamic_cast<CDustPoint*>(&spot))
        return *own;
    CKeyCoderMac coder;
    spot.WriteKeys(coder);
    CDustPoint copy;
    copy.ReadKeys(coder);
    return copy;
}
