/*
 * Supplies the curve, custom white, calibration and dust spot objects a correction holds: a
 * factory asks the registered maker first and falls back to a kept object. Kept objects store the
 * keys they read in a coder of their own, answer their getters from it and write the values out
 * again. The kept curve also holds its points as a list for the binary form, and reads and resets
 * bring list and keys into step. Makers are looked up at creation, so registering one later does
 * not convert objects that already exist.
 */
#include "core/records/ImageCorrectionObjects.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/ServiceSlot.h"
#include "core/foundation/Stream.h"

#include <cmath>
#include <cstdint>

// ---- makers -------------------------------------------------------------------------------

namespace {

// The slot is a local static, built on first call, so a maker can be registered during start-up
// whatever order the static objects of other files are built in. The three slots below work the
// same way.
CServiceSlot<std::shared_ptr<CCurveMaker>>& CurveSlot()
{
    static CServiceSlot<std::shared_ptr<CCurveMaker>> slot;
    return slot;
}

CServiceSlot<tCustomWhiteMaker>& CustomWhiteSlot()
{
    static CServiceSlot<tCustomWhiteMaker> slot;
    return slot;
}

CServiceSlot<tCLCalibrationMaker>& CalibrationSlot()
{
    static CServiceSlot<tCLCalibrationMaker> slot;
    return slot;
}

CServiceSlot<tDustPointMaker>& DustPointSlot()
{
    static CServiceSlot<tDustPointMaker> slot;
    return slot;
}

// The registered maker's object; the kept form when there is no maker or it made nothing.
template <typename Interface, typename Kept, typename Maker>
std::unique_ptr<Interface> Make(const Maker& maker)
{
    if (maker) {
        // A maker that returns null falls through to the kept form, so the factories built on this
        // template do not return null.
        if (auto made = maker())
            return made;
    }
    return std::make_unique<Kept>();
}

}  // namespace

void SetCurveMaker(std::shared_ptr<CCurveMaker> maker)
{
    CurveSlot().Set(std::move(maker));
}

std::shared_ptr<CCurveMaker> GetCurveMaker()
{
    return CurveSlot().Get();
}

void SetCustomWhiteMaker(tCustomWhiteMaker maker)
{
    CustomWhiteSlot().Set(std::move(maker));
}

void SetCLCalibrationMaker(tCLCalibrationMaker maker)
{
    CalibrationSlot().Set(std::move(maker));
}

void SetDustPointMaker(tDustPointMaker maker)
{
    DustPointSlot().Set(std::move(maker));
}

std::shared_ptr<CCurveValues> NewPointCurve()
{
    // Curves come from a maker object with several methods, not from a callable, so the same
    // fallback is written out here. The kept curve starts as the straight line from 0,0 to
    // 255,255.
    if (auto maker = GetCurveMaker()) {
        if (auto curve = maker->NewPointCurve())
            return curve;
    }
    return std::make_shared<CKeptCurve>();
}

std::unique_ptr<CCustomWhiteValues> NewCustomWhite()
{
    return Make<CCustomWhiteValues, CKeptCustomWhite>(CustomWhiteSlot().Get());
}

std::unique_ptr<CCLCalibrationValues> NewCLCalibration()
{
    return Make<CCLCalibrationValues, CKeptCLCalibration>(CalibrationSlot().Get());
}

std::unique_ptr<CDustPointValues> NewDustPoint()
{
    return Make<CDustPointValues, CKeptDustPoint>(DustPointSlot().Get());
}

// ---- what settings ask of the calibrations -------------------------------------------------

std::unique_ptr<CCustomWhiteValues> CCustomWhiteValues::Clone() const
{
    // Reached by kinds that do not override Clone; the caller has to expect null.
    DebugLog("Error! CCustomWhiteValues::Clone() this kind of custom white cannot be copied");
    return nullptr;
}

std::string CCLCalibrationValues::GetUniqueName() const
{
    DebugLog("Error! CCLCalibrationValues::GetUniqueName() this kind of calibration has no identity");
    return {};
}

bool CCLCalibrationValues::HasDate() const
{
    DebugLog("Error! CCLCalibrationValues::HasDate() this kind of calibration has no date");
    return false;
}

std::unique_ptr<CCLCalibrationValues> CCLCalibrationValues::Clone() const
{
    DebugLog("Error! CCLCalibrationValues::Clone() this kind of calibration cannot be copied");
    return nullptr;
}

namespace {

// The one key a reference form holds: the record's identity, when it has one.
int16_t WriteReferenceKey(CKeyCoder& source, CKeyCoder& coder, const char* key)
{
    // A record without the key writes nothing and still returns 0, so success does not prove that
    // the key is there.
    if (source.HasKey(key))
        coder.SetString(key, source.GetString(key));
    return 0;
}

}  // namespace

// ---- kept records -------------------------------------------------------------------------

CKeptRecord::CKeptRecord() : keys_(std::make_unique<CKeyCoderMac>()) {}
CKeptRecord::~CKeptRecord() = default;

// The reference lasts only until the next TakeFrom, which replaces the coder behind it.
CKeyCoder& CKeptRecord::Keys()
{
    return *keys_;
}

std::unique_ptr<CKeptRecord> CKeptRecord::Clone() const
{
    auto copy = std::make_unique<CKeptRecord>();
    copy->TakeFrom(*keys_);
    return copy;
}

// Replaces the held keys with a copy of the coder's, made by storing it in a temporary holder and
// fetching it back. The copy exists before the old keys are deleted. If no coder of the expected
// kind comes back, the old keys stay.
void CKeptRecord::TakeFrom(CKeyCoder& coder)
{
    // SetCoder stores an independent copy; the coder on it shares that copy.
    CKeyCoderMac holder;
    holder.SetCoder("k", &coder);
    auto nested = holder.GetCoder("k");
    auto* mac = dynamic_cast<CKeyCoderMac*>(nested.get());
    if (mac == nullptr)
        return;
    // Ownership passes from nested to keys_; without the release both would delete the same coder.
    nested.release();
    keys_.reset(mac);
}

int16_t CKeptRecord::WriteKeys(CKeyCoder& coder)
{
    auto* target = dynamic_cast<CKeyCoderMac*>(&coder);
    if (target == nullptr) {
        DebugLog("CKeptRecord::WriteKeys - coder of another kind, nothing written");
        return -1;
    }
    // Values are copied raw, without regard to their type, so keys this code knows nothing about
    // are passed on too. That needs the concrete coder class, hence the cast above.
    for (const auto& key : keys_->GetKeys()) {
        if (auto value = keys_->CopyValue(key))
            target->SetValue(key, *value);
    }
    return 0;
}

int16_t CKeptRecord::ReadKeys(CKeyCoder& coder)
{
    TakeFrom(coder);
    return 0;
}

int32_t CKeptCustomWhite::GetDataVersion()
{
    return Keys().GetInt("Version");
}

int32_t CKeptCustomWhite::GetGridWidth()
{
    return Keys().GetInt("Width");
}

int32_t CKeptCustomWhite::GetGridHeight()
{
    return Keys().GetInt("Height");
}

bool CKeptCustomWhite::HasGainData()
{
    return Keys().HasKey("RggbData");
}

std::string CKeptCustomWhite::GetName()
{
    return Keys().GetString("Name");
}

std::string CKeptCustomWhite::GetGUID()
{
    return Keys().GetString("GUID");
}

std::unique_ptr<CCustomWhiteValues> CKeptCustomWhite::Clone() const
{
    auto copy = std::make_unique<CKeptCustomWhite>();
    copy->record_.TakeFrom(record_.Keys());
    return copy;
}

int16_t CKeptCustomWhite::WriteKeys(CKeyCoder& coder)
{
    // A reference carries only the identity; the grid and gain keys are left out.
    if (IsReferenceOnly())
        return WriteReferenceKey(Keys(), coder, "GUID");
    return record_.WriteKeys(coder);
}

std::string CKeptCLCalibration::GetUniqueName() const
{
    return record_.Keys().GetString("UniqueName");
}

bool CKeptCLCalibration::HasDate() const
{
    return record_.Keys().HasKey("DateTime");
}

std::unique_ptr<CCLCalibrationValues> CKeptCLCalibration::Clone() const
{
    auto copy = std::make_unique<CKeptCLCalibration>();
    copy->record_.TakeFrom(record_.Keys());
    return copy;
}

int16_t CKeptCLCalibration::WriteKeys(CKeyCoder& coder)
{
    if (IsReferenceOnly())
        return WriteReferenceKey(Keys(), coder, "UniqueName");
    return record_.WriteKeys(coder);
}

double CKeptDustPoint::GetX()
{
    return Keys().GetDouble("X");
}

double CKeptDustPoint::GetY()
{
    return Keys().GetDouble("Y");
}

void CKeptDustPoint::ClearGainMap()
{
    Keys().RemoveKey("GainMap");
}

CKeptCurve::CKeptCurve()
{
    Reset();
}

void CKeptCurve::Reset()
{
    version_ = 1;
    points_ = {sPoint{0, 0, 1.0f}, sPoint{255, 255, 1.0f}};
    marker_ = -1;
    CKeyCoderMac empty;
    // Taking an empty coder drops the keys of the previous curve. PointsToKeys must come after it,
    // or the new points would be wiped as well.
    record_.TakeFrom(empty);
    PointsToKeys();
}

namespace {

// A point's slope as the whole number its "DY" key holds: held within 32 bits, and 0 for a
// slope that is no number (a stored curve's float is untrusted).
int32_t SlopeKey(float dy)
{
    if (!std::isfinite(dy))
        return 0;
    // As a float this limit is 2147483648, the first value too large for the cast; the next float
    // below it, 2147483520, still fits.
    if (dy >= 2147483647.0f)
        return INT32_MAX;
    if (dy <= -2147483648.0f)
        return INT32_MIN;
    // The cast cuts towards zero: 1.75 gives 1 and -0.5 gives 0.
    return static_cast<int32_t>(dy);
}

}  // namespace

void CKeptCurve::PointsToKeys()
{
    // Owns the point coders until SetCoderArray has returned, since the other list holds bare
    // pointers.
    std::vector<std::unique_ptr<CKeyCoder>> owned;
    std::vector<CKeyCoder*> coders;
    for (const auto& p : points_) {
        auto point = std::make_unique<CKeyCoderMac>();
        point->SetInt("X", p.x);
        point->SetInt("Y", p.y);
        point->SetInt("DY", SlopeKey(p.dy));
        coders.push_back(point.get());
        owned.push_back(std::move(point));
    }
    Keys().SetCoderArray("Points", coders);
}

void CKeptCurve::KeysToPoints()
{
    points_.clear();
    for (auto& point : Keys().GetCoderArray("Points")) {
        // Ten is also the most that Read accepts, so a curve taken from keys can be written in
        // binary and read back. Further points stay in the keys.
        if (points_.size() == 10)
            break;
        points_.push_back(sPoint{static_cast<uint8_t>(point->GetInt("X")), static_cast<uint8_t>(point->GetInt("Y")),
                                 static_cast<float>(point->GetInt("DY"))});
    }
    marker_ = -1;
}

int16_t CKeptCurve::ReadKeys(CKeyCoder& coder)
{
    record_.TakeFrom(coder);
    KeysToPoints();
    return 0;
}

int32_t CKeptCurve::GetNumPoints() const
{
    // Counts the keyed points, not points_: with 12 points in the keys this gives 12 while points_
    // holds 10.
    return int32_t(record_.Keys().GetCoderArray("Points").size());
}

bool CKeptCurve::Read(CStream& stream)
{
    version_ = stream.ReadUChar();
    const int16_t count = stream.ReadShort();
    // Checked before the lists change, so a rejected count leaves the old points and keys in
    // place; version_ has already been replaced. A count of 0 is valid and gives a curve without
    // points.
    if (count < 0 || count > 10) {
        DebugLog("CKeptCurve::Read - point count %d outside 0 to 10", int(count));
        return false;
    }
    points_.clear();
    for (int i = 0; i < count; ++i) {
        sPoint p;
        p.x = stream.ReadUChar();
        p.y = stream.ReadUChar();
        p.dy = stream.ReadFloat();
        points_.push_back(p);
    }
    marker_ = stream.ReadShort();
    // GetNumPoints answers from the keys, so they have to follow the points just read.
    PointsToKeys();
    return true;
}

// Writes from points_, in the order Read expects. A slope of 0.5 read from a stream therefore goes
// out as 0.5, although its key holds 0.
void CKeptCurve::Write(CStream& stream)
{
    stream.WriteUChar(version_);
    stream.WriteShort(int16_t(points_.size()));
    for (const auto& p : points_) {
        stream.WriteUChar(p.x);
        stream.WriteUChar(p.y);
        stream.WriteFloat(p.dy);
    }
    stream.WriteShort(marker_);
}
