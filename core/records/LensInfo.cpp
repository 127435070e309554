/*
 * Turns the lens data of a capture, or a lens chosen by hand, into two lookup keys and keeps what
 * the lens tables return for them. The setters store their inputs and end in Recalculate, which
 * clears the old results, builds the keys and then fills the coefficients and, for a tilt/shift
 * lens, the rows by position. Most getters read these stored results, while the fall-off and
 * distortion getters ask the table object again. That object remembers the setup of its last
 * successful lookup, so the order of lookups matters: the untilted one has to come last.
 */
#include "core/records/LensInfo.h"

#include "camera/catalogues/CatalogueData.h"
#include "camera/catalogues/LensCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/records/RawDescription.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex gMakerMutex;  // guards gMaker
tLensTablesMaker gMaker;
// Atomic because it is tested outside gMakerMutex, possibly by several threads constructing lens
// infos at once.
std::atomic<bool> gNoTablesLogged{false};

// Both coefficient lookups pass this level; at 15 the tables fill the distortion set too, which
// the distortion getters read from index 10 on.
constexpr int32_t kFormatLevel = 15;
constexpr int32_t kSensorType18 = 18;
constexpr int32_t kTiltShift28mm = 28;

double KeyValue(const char* name, double fallback)
{
    return gDebugManager != nullptr ? gDebugManager->GetDouble(name, fallback) : fallback;
}

}  // namespace

void SetLensTablesMaker(tLensTablesMaker maker)
{
    // A new maker affects only table objects made afterwards; existing lens infos keep the object
    // they own.
    std::lock_guard<std::mutex> lock(gMakerMutex);
    gMaker = std::move(maker);
}

std::unique_ptr<CLensTables> NewLensTables()
{
    tLensTablesMaker maker;
    {
        // The maker is copied under the lock and called after its release, so a maker that itself
        // reaches NewLensTables or SetLensTablesMaker cannot deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(gMakerMutex);
        maker = gMaker;
    }
    if (!maker) {
        // exchange returns the previous value, so just one caller sees false and logs, even when
        // threads race here.
        if (!gNoTablesLogged.exchange(true))
            DebugLog("Warning! CLensInfo no lens tables are registered; no lens found");
        return nullptr;
    }
    return maker();
}

CLensInfo::CLensInfo() : tables_(NewLensTables()) {}

CLensInfo::CLensInfo(const sRawDescription* description, int32_t tableParameter, int32_t lensIndex,
                     int32_t lensSettingValue, std::vector<sLensCorrectionEntry> corrections, double distance)
    : corrections_(std::move(corrections))
{
    // tables_ stays null on this path, and also when no maker is registered, so code that uses
    // tables_ has to allow for null.
    if (description == nullptr)
        return;
    tables_ = NewLensTables();
    // SetLens takes the list by value, so corrections_ is copied into the argument before being
    // assigned back; a reference parameter would make this a move onto itself.
    SetLens(description, tableParameter, lensIndex, lensSettingValue, corrections_, distance);
}

CLensInfo::CLensInfo(const CLensInfo& other)
    : lensIndex_(other.lensIndex_), lensSettingValue_(other.lensSettingValue_), distance_(other.distance_),
      tables_(NewLensTables()), keyA_(other.keyA_), keyB_(other.keyB_), keysUsable_(other.keysUsable_),
      fCoefficientsFound(other.fCoefficientsFound), fIlluminationAvailable(other.fIlluminationAvailable),
      fIlluminationListUsable(other.fIlluminationListUsable), corrections_(other.corrections_), rows_(other.rows_),
      fHasTiltShift(other.fHasTiltShift), fHasLensSetting(other.fHasLensSetting),
      tableParameter_(other.tableParameter_), fNumber_(other.fNumber_), ccdType_(other.ccdType_),
      sensorValue_(other.sensorValue_)
{
    std::copy(std::begin(other.coefficients_), std::end(other.coefficients_), coefficients_);
    std::copy(std::begin(other.positionValues_), std::end(other.positionValues_), positionValues_);
    std::copy(std::begin(other.lensSetting_), std::end(other.lensSetting_), lensSetting_);
    // The new table object learns the lens again, so that its fall-off requests name the
    // same setup. Coefficients that came from the focal rows need no keys.
    if (keysUsable_)
        fCoefficientsFound = LookUp(0, coefficients_);
}

CLensInfo::~CLensInfo() = default;

void CLensInfo::SetLens(const sRawDescription* description, int32_t tableParameter, int32_t lensIndex,
                        int32_t lensSettingValue, std::vector<sLensCorrectionEntry> corrections, double distance)
{
    lensIndex_ = lensIndex;
    lensSettingValue_ = lensSettingValue;
    distance_ = distance;
    corrections_ = std::move(corrections);
    SetFromRawDescription(description, tableParameter);
}

// Without a description only the lens-data flag is cleared: Recalculate is not reached, so earlier
// keys and coefficients stay as they were.
void CLensInfo::SetFromRawDescription(const sRawDescription* description, int32_t tableParameter)
{
    if (description == nullptr) {
        fHasLensSetting = false;
        return;
    }
    tableParameter_ = tableParameter;
    uint8_t setting[sRawDescription::kExposureRecordSize] = {};
    fHasLensSetting = description->GetExposureRecord(setting);
    // Copies 32 bytes, the size of lensSetting_, so kExposureRecordSize must not be smaller than
    // that.
    std::memcpy(lensSetting_, setting, sizeof lensSetting_);
    fNumber_ = description->apertureRational;
    ccdType_ = description->ccdType;
    sensorValue_ = description->focalLength;
    Recalculate();
}

// The stored capture data stays in force: if its lens bytes give usable keys, MakeKeys takes those
// and the manual lens set here has no effect on the result.
void CLensInfo::SetLensSetting(int32_t lensIndex, int32_t lensSettingValue, double distance)
{
    lensIndex_ = lensIndex;
    lensSettingValue_ = lensSettingValue;
    distance_ = distance;
    Recalculate();
}

// Tries the capture's own lens bytes first, then the manual lens, and returns whether the keys may
// be used for a lookup.
bool CLensInfo::MakeKeys()
{
    keyA_ = {};
    keyB_ = {};
    if (fHasLensSetting) {
        std::memcpy(keyA_.bytes, lensSetting_, 16);
        std::memcpy(keyB_.bytes, lensSetting_ + 16, 16);
        // The capture's bytes count only with bit 0 of identity byte 7 clear and a nonzero current
        // focal code.
        if ((keyB_.bytes[7] & 1) == 0 && keyA_.bytes[13] != 0)
            return true;
    }
    // A correction list rules out the manual lens. The validity test must also come before the
    // next statement, which uses lensIndex_ as a subscript.
    if (!corrections_.empty() || !IsLensSettingValid(lensIndex_, lensSettingValue_, distance_))
        return false;
    const std::optional<sManualLensData>& entry = GetCatalogueData().manualLensData[size_t(lensIndex_)];
    if (!entry)
        return false;
    // The catalogue's focal codes are ordered shortest, longest, current, whereas the keys hold
    // the current one in keyA_ and the other two in keyB_.
    keyA_.bytes[7] = uint8_t(lensSettingValue_);
    keyA_.bytes[13] = entry->focalCodes[2];
    keyB_.bytes[1] = entry->focalCodes[0];
    keyB_.bytes[2] = entry->focalCodes[1];
    keyB_.bytes[6] = entry->kind;
    keyB_.bytes[5] = GetLensDistanceStep(lensIndex_, float(distance_));
    return true;
}

bool CLensInfo::LookUp(int32_t position, double out[kLensCoefficientCount])
{
    if (tables_ == nullptr)
        return false;
    return tables_->FindLens(keyA_, keyB_, position, double(tableParameter_), kFormatLevel, out);
}

// Picks one of three sources: usable keys, the focal rows for sensor type 18, or the correction
// list alone, which supplies no coefficients here and only decides whether the illumination list
// is usable.
void CLensInfo::Recalculate()
{
    fCoefficientsFound = false;
    fIlluminationAvailable = true;
    fIlluminationListUsable = true;
    fHasTiltShift = false;
    std::fill(std::begin(coefficients_), std::end(coefficients_), 0.0);
    std::fill(std::begin(positionValues_), std::end(positionValues_), 0.0);
    rows_ = {};
    keysUsable_ = MakeKeys();
    if (keysUsable_) {
        fCoefficientsFound = LookUp(0, coefficients_);
        double shift = 0, tilt = 0, rotation = 0;
        // LookUp returns false without a table object, so testing fCoefficientsFound first also
        // guards the tables_ calls in this block.
        if (fCoefficientsFound && tables_->GetTiltShift(keyB_, shift, tilt, rotation)) {
            fHasTiltShift = true;
            positionValues_[0] = shift;
            positionValues_[1] = tilt;
            positionValues_[2] = rotation;
            int32_t degrees = 0;
            tables_->GetTiltDegrees(keyB_, degrees);
            // Only the size of the tilt matters, since the rows cover both directions: -7 degrees
            // gives 7. Clamping first keeps the row range within 10.
            const int32_t maxPosition = std::abs(std::clamp(degrees, -10, 10));
            FillPositionRows(maxPosition);
            DampPositionRows(maxPosition);
        }
    } else if (ccdType_ == kSensorType18) {
        // A local buffer is used so that coefficients_ keeps its zeros when no focal row is found.
        double out[kLensCoefficientCount] = {};
        if (tables_ != nullptr && tables_->GetFocalRowCoefficients(kFormatLevel, out, float(sensorValue_))) {
            std::copy(std::begin(out), std::end(out), coefficients_);
            fCoefficientsFound = true;
        }
        fIlluminationAvailable = false;
        fIlluminationListUsable = false;
    } else {
        fIlluminationAvailable = false;
        auto type1 = std::find_if(corrections_.begin(), corrections_.end(),
                                  [](const sLensCorrectionEntry& e) { return e.type == 1; });
        // Only the first entry of type 1 is considered, and it must have exactly three items.
        fIlluminationListUsable = type1 != corrections_.end() && type1->items.size() == 3;
    }
}

// Fills the rows for -10 to 10, holding the end positions beyond maxPosition. With maxPosition 3,
// j from -10 to -3 shares one lookup, -2 to 3 take one each, and 4 to 10 copy row 3: seven lookups
// in all.
void CLensInfo::FillPositionRows(int32_t maxPosition)
{
    std::array<double, kLensCoefficientCount> base{};
    std::copy(std::begin(coefficients_), std::end(coefficients_), base.begin());
    bool lookupsHold = true;
    // Lies outside the clamped range, so the first pass never takes the copy branch, which would
    // index row -1.
    int32_t previous = -1000;
    for (int32_t j = -10; j <= 10; ++j) {
        std::array<double, kLensCoefficientCount>& row = rows_[size_t(j + 10)];
        const int32_t position = std::clamp(j, -maxPosition, maxPosition);
        if (position == previous) {
            row = rows_[size_t(j + 9)];
        } else {
            row = base;
            // After one failed lookup no more are tried, and each later new position gets the
            // untilted coefficients.
            if (lookupsHold)
                lookupsHold = LookUp(position, row.data());
            if (!lookupsHold)
                row = base;
        }
        previous = position;
    }
    // The fall-off requests name the matched setup: the untilted one, as before the rows.
    double scratch[kLensCoefficientCount] = {};
    LookUp(0, scratch);
}

// Weakens the colour coefficients on the negative tilt side, by aperture, focus step and largest
// tilt f. It must follow FillPositionRows, because it scales the finished rows in place.
void CLensInfo::DampPositionRows(int32_t f)
{
    const double minAp = KeyValue("lcMinAp", 6.3);
    const double maxAp = KeyValue("lcMaxAp", 41.0);
    double minComp = KeyValue("lcMinComp", 0.1);
    double maxComp = KeyValue("lcMaxComp", 1.0);
    if (IsDebugKeySet("lcNoComp")) {
        maxComp = 1.0;
        minComp = 1.0;
    }
    // The converter code is signed, so a byte of 0xFF counts as -1 and raises the focal code by
    // one.
    const int32_t converter = int8_t(keyB_.bytes[3]);
    const int32_t shortest = tables_->FocalLengthFromCode(int32_t(keyB_.bytes[1]) - converter);
    const int32_t longest = tables_->FocalLengthFromCode(int32_t(keyB_.bytes[2]) - converter);
    if (shortest != kTiltShift28mm || longest != kTiltShift28mm || keyB_.bytes[4] != 0)
        return;
    double m = maxComp;
    const double c = f == 0 ? 1.0 : f == 1 ? 0.4 : minComp;
    double t = 0;
    const uint32_t numerator = fNumber_ >> 16, denominator = fNumber_ & 0xFFFF;
    if (denominator != 0) {
        const double n = double(numerator) / double(denominator);
        if (maxAp != minAp) {
            // Straight line through c at minAp and m at maxAp. With the defaults and f of 2 or
            // more, f/6.3 gives 0.1, f/41 gives 1.0 and f/22 about 0.51.
            const double a = (m - c) / (maxAp - minAp);
            t = n * a + (m - maxAp * a);
        } else {
            // One aperture bound for both ends: the damping runs nowhere, the amount stays the
            // maximum.
            t = m;
        }
    }
    // Focus steps below 4 take the aperture amount t in full, steps 4 to 8 blend from t back to
    // the maximum, and higher steps keep the maximum. With t 0.5 and maximum 1.0, step 6 gives
    // 0.75.
    const int32_t u = keyB_.bytes[5];
    if (u < 4)
        m = t;
    else if (u <= 8)
        m = m - (8 - u) * (m - t) / 4;
    for (int32_t i = 1; i <= 10; ++i) {
        // Falls evenly from 1 at the centre to m at position -f and stays there: with f 4 and m
        // 0.6 the scales are 0.9, 0.8, 0.7, then 0.6. As i starts at 1, the division is not
        // reached when f is 0.
        const double scale = i < f ? 1 - i * (1 - m) / f : m;
        std::array<double, kLensCoefficientCount>& row = rows_[size_t(10 - i)];
        // Stops at 10 to leave the distortion set, 10 to 14, unscaled.
        for (int32_t k = 0; k < 10; ++k)
            row[size_t(k)] *= scale;
    }
}

void CLensInfo::GetCoefficients(double out[kLensCoefficientCount]) const
{
    std::copy(std::begin(coefficients_), std::end(coefficients_), out);
}

double CLensInfo::GetCoefficient(int32_t index) const
{
    return index >= 0 && index < kLensCoefficientCount ? coefficients_[index] : 0.0;
}

const std::array<double, kLensCoefficientCount>& CLensInfo::GetPositionRow(int32_t position) const
{
    // Positions outside the range use the end rows; -3 reads row 7. The reference points into this
    // object, so its values change with the next Recalculate.
    return rows_[size_t(std::clamp(position, -10, 10) + 10)];
}

bool CLensInfo::GetTiltShift(double& shift, double& tilt, double& rotation, double& fourth) const
{
    if (!fHasTiltShift) {
        shift = tilt = rotation = 0;
        fourth = 100;
        return false;
    }
    shift = positionValues_[0];
    tilt = positionValues_[1];
    rotation = positionValues_[2];
    fourth = positionValues_[3];
    return true;
}

bool CLensInfo::GetIllumination(int32_t count, int32_t step, double* out) const
{
    if (out == nullptr || count <= 0)
        return false;
    if (!fIlluminationAvailable || tables_ == nullptr) {
        std::fill(out, out + count, 1.0);
        return false;
    }
    tables_->GetIllumination(keyA_, keyB_, count, step, out);
    // True means the tables were asked, not that a lens matched: without a stored setup their
    // curve is flat.
    return true;
}

double CLensInfo::GetDistortionZoom(int32_t width, int32_t height, double& zoom, bool fixedLens,
                                    double pitchMeters) const
{
    if (fixedLens || tables_ == nullptr) {
        zoom = 1;
        return coefficients_[10];
    }
    return tables_->DistortionZoom(width, height, coefficients_, zoom, pitchMeters);
}

double CLensInfo::GetShiftedCoefficient(int32_t index, int32_t width, int32_t height, double pitchMeters) const
{
    if (index < 0 || index >= kLensCoefficientCount)
        return 0;
    const double offset = tables_ != nullptr ? tables_->DistortionOffset(width, height, coefficients_, pitchMeters) : 0;
    return coefficients_[index] + offset;
}

bool CLensInfo::GetIlluminationFloats(float out[4500]) const
{
    // At 100 samples per mm the 4500 values span 45 mm. The curve is filled even when the result
    // is false, so out then receives 1.0 throughout; out itself must have room for 4500 floats.
    std::vector<double> curve(4500);
    const bool available = GetIllumination(4500, 100, curve.data());
    std::transform(curve.begin(), curve.end(), out, [](double g) { return float(g); });
    return available;
}
