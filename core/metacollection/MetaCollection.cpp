// The metadata collection's display texts and the exposure-record accessors.

#include "core/metacollection/MetaCollection.h"

#include "camera/catalogues/LensCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Strings.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/IPTCHandler.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RecordLens.h"
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"

#include <cmath>
#include <iterator>
#include <vector>

namespace {

// Turns a raw file's description, its exposure record and its GPS data into display strings, and
// answers yes/no and lookup questions about the record. The file constructor gathers the sources
// first, then runs BuildTexts and TakeGPS, and most getters hand back the strings stored there.
// The free text builders turn raw codes and packed ratios into text and can be used without a
// collection. Accessors that take a description and need record bytes go through RecordOf, which
// gives null for a missing description or an unset record flag, so their callees must accept null.
// GetApertureText and GetExifLensText also read the public manual-lens fields when called, so
// their results can change after construction.
const uint8_t* RecordOf(const sRawDescription* description)
{
    return description != nullptr && description->hasExposureRecord ? description->exposureRecord : nullptr;
}

// Unpacks a ratio with the numerator in the upper 16 bits: 1 << 16 | 250 gives 0.004. A zero
// denominator clears valid and yields 0; a zero numerator stays valid, so callers test for a
// positive value themselves.
double RatioValue(uint32_t packed, bool& valid)
{
    uint32_t numerator = packed >> 16, denominator = packed & 0xFFFF;
    valid = denominator != 0;
    return valid ? double(numerator) / double(denominator) : 0;
}

// The shutter denominators from 16000 down to 1, in the display's steps.
const std::vector<int32_t>& ShutterGrid()
{
    static const std::vector<int32_t> grid = [] {
        // Each pair is a step size and how often it is subtracted: 40 steps of 200 lead from 16000
        // to 8000, 20 more to 4000, and so on. The last 30 steps of 1 start at 30, so a 0 follows
        // the 1.
        constexpr int32_t kSteps[][2] = {{200, 40}, {200, 20}, {100, 20}, {50, 20}, {25, 20},
                                         {10, 25},  {10, 12},  {5, 14},   {2, 15},  {1, 30}};
        std::vector<int32_t> values{16000};
        for (const auto& step : kSteps)
            for (int32_t i = 0; i < step[1]; ++i)
                values.push_back(values.back() - step[0]);
        return values;
    }();
    return grid;
}

std::string ShutterFraction(double t)
{
    // The grid descends, so 1/c grows along it. The first c whose time exceeds t and its
    // predecessor enclose t, and the nearer one wins. For t = 0.3, 1/3 is 0.033 away and 1/4 is
    // 0.05 away, giving "1/3".
    const std::vector<int32_t>& grid = ShutterGrid();
    int32_t chosen = grid.back();
    for (size_t i = 0; i < grid.size(); ++i) {
        int32_t c = grid[i];
        // Stopping at 1 keeps the loop from dividing by the 0 at the end of the grid.
        if (c < 2) {
            chosen = c;
            break;
        }
        if (1.0 / c > t) {
            chosen = c;
            if (i > 0 && std::fabs(1.0 / grid[i - 1] - t) < std::fabs(1.0 / c - t))
                chosen = grid[i - 1];
            break;
        }
    }
    return FormatString("1/%d", chosen);
}

// The first manual lens whose focal codes (shortest, longest, nominal) are the record's
// bytes 17, 18 and 13; -1 when none is.
int32_t FindManualLensByCodes(const uint8_t* record)
{
    const auto& lenses = GetCatalogueData().manualLensData;
    for (size_t i = 0; i < lenses.size(); ++i) {
        // Table slots can be empty and are skipped, so a returned index refers to a filled entry;
        // FormatLensNameFromRecord dereferences it on that basis.
        const std::optional<sManualLensData>& lens = lenses[i];
        if (lens && lens->focalCodes[0] == record[17] && lens->focalCodes[1] == record[18] &&
            lens->focalCodes[2] == record[13])
            return int32_t(i);
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text builders

std::string FormatShutterText(uint32_t exposureTime, int32_t exposureMark)
{
    bool valid = false;
    double t = RatioValue(exposureTime, valid);
    // Written as a negated comparison so that a zero exposure time ends here along with an invalid
    // ratio.
    if (!valid || !(t > 0))
        return {};
    std::string text;
    if (t <= 0.34) {
        // 45 lies between the grid values 46 and 44 and would come out as "1/46", so it is matched
        // beforehand.
        if (t == 1.0 / 45)
            text = "1/45";
        else if (exposureTime == (1u << 16 | 640))
            text = "1/640";
        else if (t < 1.0 / 16000)
            text = "1/16000";
        else
            text = ShutterFraction(t);
    } else if (t < 59.9) {
        text = FormatString("%.1f", t);
    } else {
        // Long times are cut to whole seconds and shown as minutes and seconds: 90.7 becomes
        // "1:30".
        auto seconds = static_cast<int64_t>(t);
        text = FormatString("%d:%02d", int(seconds / 60), int(seconds % 60));
    }
    // Only the one-decimal form can contain ".0", so "2.0" becomes "2" while fractions and minute
    // texts stay as they are. This comes before the mark is appended.
    size_t zero = text.find(".0");
    if (zero != std::string::npos)
        text.erase(zero);
    if (exposureMark == 1)
        text += " [E]";
    return text;
}

std::string FormatApertureText(uint32_t fNumber)
{
    bool valid = false;
    double n = RatioValue(fNumber, valid);
    if (!valid || !(n > 0))
        return {};
    // Above 9.9 the number is rounded to an integer, so 10.9 gives "11"; up to there one decimal
    // is kept.
    std::string text = n > 9.9 ? FormatString("%d", int(std::round(n))) : FormatString("%.1f", n);
    // Maps computed decimals to the customary marking: 5.66 formats as "5.7" and is returned as
    // "5.6". The comparison is on text, so it must follow the rounding.
    static const char* const kNominal[][2] = {{"5.7", "5.6"}, {"7.2", "7.1"}, {"5.1", "5.0"},
                                              {"4.4", "4.5"}, {"3.6", "3.4"}, {"3.1", "3.2"}};
    if (text.size() == 3)
        for (const auto& pair : kNominal)
            if (text == pair[0])
                return pair[1];
    return text;
}

std::string FormatExtensionText(const uint8_t* record)
{
    // Zero is also a multiple of 13, so without this test a record with no extension would show "0
    // mm".
    if (record == nullptr || record[20] == 0)
        return {};
    int32_t e = record[20];
    // A multiple of 13 is taken as the length itself. Otherwise 6 is subtracted for the macro
    // converter that FormatConverterText reports: 32 gives "26 mm" here and "Macro Converter"
    // there, while 6 alone gives no extension.
    if (e % 13 == 0)
        return FormatString("%d mm", e);
    if (e == 6)
        return {};
    return FormatString("%d mm", (e - 6) & 0xFF);
}

std::string FormatConverterText(const uint8_t* record)
{
    if (record == nullptr)
        return {};
    std::string text;
    // The byte is a signed exponent in 24ths of a power of two: 24 is a factor of 2 and 232, read
    // as -24, a factor of 0.5. Without the signed cast, reducing factors would become huge ones.
    auto code = static_cast<int8_t>(record[19]);
    if (code != 0)
        text = FormatNumber(std::pow(2.0, code / 24.0), 1, false, false);
    int32_t e = record[20];
    if (e != 0 && e % 13 != 0 && ((e - 6) & 0xFF) % 13 == 0)
        text += text.empty() ? "Macro Converter" : ", Macro Converter";
    return text;
}

std::string FormatFocusModeText(int32_t mode)
{
    // The message lookup is made only for modes 0 to 3 and needs the global factory to exist.
    if (mode < 0 || mode > 3 || gMessageFactory == nullptr)
        return {};
    return gMessageFactory->GetMessage("FocusMode", mode);
}

std::string FormatExposureProgramText(int32_t program)
{
    // The program code is the index into this table, so the order of entries must not change. Code
    // 0 has an empty text.
    static const char* const kTexts[] = {"",         "Manual", "Program",  "Aperture Prio", "Shutter Prio",
                                         "Creative", "Action", "Portrait", "Landscape",     "Program Var.",
                                         "Program Var.", "Manual Quick", "Full Auto", "Video"};
    if (program < 0 || program >= int32_t(std::size(kTexts)))
        return {};
    return kTexts[program];
}

std::string FormatMeteringText(int32_t mode)
{
    static const char* const kTexts[] = {"",        "Average", "Centre W", "Spot",    "M. Spot",
                                         "Pattern", "Partial", "Incident", "External"};
    // Code 254 lies outside the table and must be handled before the range check rejects it.
    if (mode == 254)
        return "CentreSpot";
    if (mode < 0 || mode >= int32_t(std::size(kTexts)))
        return {};
    return kTexts[mode];
}

std::string FormatGPSPositionText(const sGPSCoordinate& coordinate)
{
    // Converting a non-finite or oversized double to int is undefined, so such parts become 0.
    // Others are truncated, not rounded, which keeps 59.9 seconds from showing as 60.
    auto whole = [](double v) { return std::isfinite(v) && std::fabs(v) < 1e9 ? int(v) : 0; };
    return FormatString("%2d %2d'%2d\" %c", whole(coordinate.degrees), whole(coordinate.minutes),
                        whole(coordinate.seconds), coordinate.reference);
}

std::string GetGPSPositionText(CRawImageFile* file)
{
    CGPSHelper* gps = file != nullptr ? file->GetGPS() : nullptr;
    if (gps == nullptr)
        return {};
    return FormatGPSPositionText(gps->GetLatitude()) + " " + FormatGPSPositionText(gps->GetLongitude());
}

std::string FormatTiltShiftText(const sRawDescription& description)
{
    const CLensInfo lens(&description, 5500, -1, 0, {}, 0);
    double shift = 0, tilt = 0, rotation = 0, fourth = 0;
    if (!lens.HasTiltShift() || !lens.GetTiltShift(shift, tilt, rotation, fourth))
        return {};
    auto tenths = [](double v) { return std::round(v * 10) / 10; };
    // Tilt and rotation are converted from radians to degrees, shift is shown unconverted: a tilt
    // of 0.0611 gives 3.5.
    return FormatString("Tilt: %.1f Shift: %.1f Rot: %d", tenths(tilt * 57.29577951308232), tenths(shift),
                        int(std::round(rotation * 57.29577951308232)));
}

std::string FormatLensNameFromRecord(const uint8_t* record, bool nominalFocal)
{
    if (record == nullptr)
        return {};
    int32_t focalMin = 0, focalMax = 0, focal = 0;
    GetRecordFocalLengths(record, focalMin, focalMax, focal);
    // Bit 0 of byte 23 marks a manual lens, whose name comes from the table rather than from the
    // focal lengths.
    if ((record[23] & 1) != 0) {
        int32_t index = FindManualLensByCodes(record);
        if (index < 0)
            return gMessageFactory != nullptr ? gMessageFactory->GetMessage("Label", 7) : std::string();
        return nominalFocal ? GetManualLensFocalText(index) : GetCatalogueData().manualLensData[size_t(index)]->name;
    }
    const bool zoom = IsZoomLensFlagSet(record);
    if (nominalFocal)
        return zoom ? FormatString("%d-%d", focalMin, focalMax) : FormatString("%d", focalMin);
    const sCatalogueData& data = GetCatalogueData();
    // The long lens-line word is chosen by bit 0x40 of byte 16, or for the 35-90 and 28 focal
    // lengths even when that bit is clear.
    const bool longWord = ExposureRecordHasFlag16(record) || (focalMin == 35 && focalMax == 90) ||
                          (focalMin == 28 && focalMax == 28);
    std::string name = (longWord ? data.lensLineLong : data.lensLineShort) + FormatString(" %d", focalMin);
    if (zoom)
        name += FormatString("-%d", focalMax);
    // The suffix goes between the focal range and the current focal length, so a zoom with byte 22
    // at 2 reads "35-90 II@50" after the word.
    if (record[22] == 2)
        name += focalMin == 150 && focalMax == 150 ? "N" : " II";
    if (zoom)
        name += FormatString("@%d", focal);
    // The name is held in a buffer of 100 bytes, as the display fields expect.
    if (name.size() > 99)
        name.resize(99);
    return name;
}

// ---------------------------------------------------------------------------------------
// Exposure-record accessors

bool GetVLensType(int32_t& index, const sRawDescription* description)
{
    index = -1;
    if (description == nullptr)
        return true;
    const uint8_t* record = RecordOf(description);
    if (record == nullptr)
        return description->ccdType != 18 && description->ccdType != 19;
    if ((record[23] & 1) == 0)
        return false;
    index = FindManualLensByCodes(record);
    return true;
}

bool GetVLensType(int32_t& index, const CMetaCollection& collection)
{
    return GetVLensType(index, collection.GetDescription().get());
}

// Unlike the overloads with an index, this one answers false for null.
bool GetVLensType(const uint8_t* record)
{
    return ExposureRecordHasFlag23(record);
}

bool GetLensAperture(int32_t& code, const sRawDescription* description)
{
    const uint8_t* record = RecordOf(description);
    // Both low bits of byte 23 must be set; otherwise code is left untouched.
    if (record == nullptr || (record[23] & 3) != 3)
        return false;
    code = record[7];
    return true;
}

bool GetLensAperture(int32_t& code, const CMetaCollection& collection)
{
    return GetLensAperture(code, collection.GetDescription().get());
}

bool IsLensAutoCropFlagSet(const sRawDescription* description)
{
    return ExposureRecordHasFlag16(RecordOf(description));
}

bool IsLensMissing(const sRawDescription* description)
{
    const uint8_t* record = RecordOf(description);
    return record != nullptr && record[13] == 0 && record[22] == 0;
}

bool ExposureRecordHasFlag16(const uint8_t* record)
{
    return record != nullptr && (record[16] & 0x40) != 0;
}

bool IsZoomLensFlagSet(const uint8_t* record)
{
    return record != nullptr && (record[16] & 0x10) != 0;
}

bool ExposureRecordHasFlag23(const uint8_t* record)
{
    return record != nullptr && (record[23] & 1) != 0;
}

bool ExposureRecordHasFlag23Bit1(const uint8_t* record)
{
    return record != nullptr && (record[23] & 2) != 0;
}

bool IsBackType64WithoutFocalCode(const sRawDescription* description, int32_t exposureMark)
{
    const uint8_t* record = RecordOf(description);
    // A non-null record implies a non-null description, so backModel can be read without another
    // check.
    return record != nullptr && exposureMark == 1 && description->backModel == 64 && record[13] == 0;
}

std::string GetCameraSerialNumber(const sRawDescription* description)
{
    return description != nullptr ? description->serialNumberString : std::string();
}

std::pair<double, double> GetSensorDiagonalFactor(int32_t sensorType)
{
    // The pitch is scaled from metres to millimetres; 43.267 mm is the diagonal of a 36 x 24 mm
    // frame. A 48 x 36 mm sensor gives d = 60 and a factor of about 0.721.
    double pitch = GetSensorPixelPitchMeters(sensorType) * 1000;
    double w = GetSensorWidth(sensorType), h = GetSensorHeight(sensorType);
    double d = std::sqrt((h * pitch) * (h * pitch) + (w * pitch) * (w * pitch));
    // The negated test also catches NaN, and zero must not reach the division.
    if (!(d > 0) || !std::isfinite(d))
        return {0, 0};
    return {43.267 / d, d};
}

// ---------------------------------------------------------------------------------------
// The collection

CMetaCollection::CMetaCollection() = default;

// The file pointer is kept but not owned, while the IPTC handler is copied into the collection.
// Size and description must be set before BuildTexts, which reads both.
CMetaCollection::CMetaCollection(CRawImageFile* file) : file_(file)
{
    if (file_ == nullptr)
        return;
    if (file_->GetIPTCHandler() != nullptr)
        iptc_ = std::make_unique<CIPTCHandler>(*file_->GetIPTCHandler());
    if (const char* name = file_->GetBaseName())
        baseName_ = name;
    if (!file_->GetImageSize(width_, height_))
        width_ = height_ = 0;
    description_ = file_->GetRawDescription();
    BuildTexts();
    TakeGPS();
}

// Defined here because the header only forward-declares CIPTCHandler, and destroying the
// unique_ptr needs the complete type.
CMetaCollection::~CMetaCollection() = default;

void CMetaCollection::BuildTexts()
{
    // Set before the description check, so a file without a description still gets its size text.
    sizeText_ = FormatString("%dx%d", width_, height_);
    if (description_ == nullptr)
        return;
    const sRawDescription& r = *description_;
    modelText_ = r.modelName;
    serialText_ = r.serialNumberString;
    lensText_ = r.lensName;
    shutterText_ = FormatShutterText(r.shutterRational, r.makerNoteValue74);
    std::string aperture = FormatApertureText(r.apertureRational);
    if (!aperture.empty())
        apertureText_ = "f/" + aperture;
    if (r.iso > 0)
        isoText_ = FormatString("%d", r.iso);
    double f = r.focalLength;
    if (f > 0 && std::isfinite(f))
        focalLengthText_ = f < 10 ? FormatString("%1.1f mm", f) : FormatString("%.0f mm", std::round(f));
    if (r.hasExposureRecord) {
        extensionText_ = FormatExtensionText(r.exposureRecord);
        converterText_ = FormatConverterText(r.exposureRecord);
        tiltShiftText_ = FormatTiltShiftText(r);
    }
    if (r.exposureCodeA != 255)
        focusModeText_ = FormatFocusModeText(r.exposureCodeA);
    if (r.exposureProgram != 0)
        exposureProgramText_ = FormatExposureProgramText(r.exposureProgram);
    if (r.exposureFlagC != 0)
        flashText_ = "Flash";
    if (r.meteringMode != 0)
        meteringText_ = FormatMeteringText(r.meteringMode);
    evText_ = FormatString("EV: %.1f", double(r.exposureExtraValue));
    if (r.exposureCompensation != 0) {
        compensationText_ = FormatString("%+.1f EV", double(r.exposureCompensation));
        // The compensation joins the metering text, for example "Spot +0.7 EV". GetSummaryText
        // therefore shows it without listing it separately.
        meteringText_ += (meteringText_.empty() ? "" : " ") + compensationText_;
    }
    if (r.shotCount == 16)
        sizeText_ += " microstep";
    else if (r.shotCount == 6)
        sizeText_ += " 6-shot";
    else if (r.shotCount == 4)
        sizeText_ += " multishot";
    dateTakenText_ = r.dateTimeOriginal;
    dateDigitizedText_ = r.dateTimeDigitized;
}

std::string CMetaCollection::FormatXMPAltitude(double altitude, std::string* reference)
{
    if (!std::isfinite(altitude))
        return {};
    if (reference != nullptr)
        reference->assign(1, altitude < 0 ? '1' : '0');
    double a = std::fabs(altitude);
    if (a > 2e7)  // far beyond any place on earth; no rational of 32 bits holds it
        return {};
    // The denominator is the smallest of 1, 10 and 100 that keeps the hundredths: 12 gives "12/1",
    // 12.5 gives "125/10" and 12.25 gives "1225/100". Finer digits are cut off.
    auto hundredths = static_cast<int64_t>(a * 100);
    int64_t d = hundredths % 100 == 0 ? 1 : hundredths % 10 == 0 ? 10 : 100;
    return FormatString("%lld/%lld", static_cast<long long>(a * double(d)), static_cast<long long>(d));
}

void CMetaCollection::TakeGPS()
{
    // Uses file_ without a check, so it may run only after the constructor's null test.
    CGPSHelper* gps = file_->GetGPS();
    if (gps == nullptr)
        return;
    positionText_ = FormatGPSPositionText(gps->GetLatitude()) + " " + FormatGPSPositionText(gps->GetLongitude());
    xmpLatitude_ = FormatDMSText(gps->GetLatitude());
    xmpLongitude_ = FormatDMSText(gps->GetLongitude());
    xmpAltitude_ = FormatXMPAltitude(gps->GetAltitude(), &xmpAltitudeRef_);
    xmpTime_ = gps->FormatTime();
}

std::string CMetaCollection::GetSummaryText() const
{
    std::string text;
    for (const std::string* part : {&focusModeText_, &exposureProgramText_, &meteringText_, &flashText_, &evText_}) {
        if (part->empty())
            continue;
        if (!text.empty())
            text += ", ";
        text += *part;
    }
    return text;
}

std::string CMetaCollection::GetApertureText() const
{
    // The file's own aperture wins; the manual choice fills in only when that text is empty and a
    // lens index is set.
    if (apertureText_.empty() && manualLensIndex != -1)
        return "f/" + GetLensKeyName(manualApertureCode);
    return apertureText_;
}

std::string CMetaCollection::GetExifLensText() const
{
    // The manual lens name replaces an empty lens text only if index, aperture code and focus
    // distance pass the check together.
    if (lensText_.empty() && IsLensSettingValid(manualLensIndex, manualApertureCode, manualFocusDistance))
        return GetLensTableName(manualLensIndex);
    return lensText_;
}
