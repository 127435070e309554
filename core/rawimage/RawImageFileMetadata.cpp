// Capture metadata of a raw file object: dates, exposure, lens, ISO and the gains derived
// from it, the sensor and back, orientation and sizes, and the maker-note values. Each value
// is looked for in the raw header first, then in the capture info, then a fixed default;
// a raw video reads the description of its frame instead.

#include "core/rawimage/RawImageFile.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/LensCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/Vector.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFilePrivate.h"
#include "core/rawimage/RecordLens.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

// The make and model tags are read and written in the main directory; SetCameraBodyCode stores a
// body through the model tag, so the model text is also where GetCameraBodyCode looks first.
constexpr uint32_t kMakeTag = 271;
constexpr uint32_t kModelTag = 272;
// Stands in when the header has no ISO tag, when a video's frame values cannot be had, and when
// there is neither a header nor a capture info.
constexpr int32_t kDefaultIso = 50;
constexpr double kDefaultColorTemperature = 5000;
// GetSensorTemperature returns this when fewer than seven timing values are stored, so callers
// must test for it before they use the result as a temperature.
constexpr int32_t kNoTemperature = -274;
// Kelvin of the white-balance presets 0 to 5 of kWhiteBalanceMaker.
constexpr double kPresetTemperatures[6] = {2850, 3800, 5500, 5500, 6500, 7500};
// Bytes of a calibration header read to find its gain.
constexpr uint32_t kCalibrationHeaderBytes = 512;

// A missing header and a missing tag both give an empty string, so callers cannot tell them apart
// from a tag that holds no text.
std::string StringTag(const CRawTiffHeader* header, int32_t slot, uint32_t tag)
{
    char text[256] = {0};
    // The getter is offered 255 of the 256 zeroed bytes, so the last byte stays zero and ends the
    // text whatever its length.
    if (header == nullptr || !header->GetStringTag(slot, tag, text, sizeof text - 1))
        return std::string();
    return text;
}

// The stored type follows the sign: a negative value is written as SLONG and any other as LONG, so
// writing the same tag twice can change its type as well as its value.
bool LongBySign(CRawTiffHeader* header, int32_t slot, uint32_t tag, int32_t value)
{
    return header != nullptr && header->SetIntegerTag(slot, tag, value, value < 0 ? kTypeSLong : kTypeLong);
}

// Gives 0 both without a header and without the tag, which callers treat as "not known".
int32_t PackedTag(const CRawTiffHeader* header, int32_t slot, uint32_t tag)
{
    int32_t packed = 0;
    if (header == nullptr || !header->GetPackedRationalTag(slot, tag, packed))
        return 0;
    return packed;
}

// The upper 16 bits are a signed numerator and the lower 16 an unsigned denominator: 0x0001007D is
// 1 over 125, or 0.008. A zero denominator gives 0 instead of a division by zero.
double PackedValue(int32_t packed)
{
    int32_t numerator = int16_t(uint32_t(packed) >> 16);
    int32_t denominator = int32_t(uint32_t(packed) & 0xFFFF);
    return denominator != 0 ? double(numerator) / denominator : 0;
}

// 43.267 mm (the diagonal of the 35 mm frame) over the diagonal of the sensor's active area;
// 0 for a sensor the catalogue does not know.
double SensorCropFactor(int32_t sensorType)
{
    double diagonal = GetSensorDiagonal(sensorType).first;
    return diagonal > 0 ? 43.267 / diagonal : 0;
}

bool IsQuarterTurn(int32_t degrees)
{
    // The double remainder brings negative angles into 0 to 359 as well: -90 becomes 270, a
    // quarter turn, while GetOrientation's -1 for "no source" becomes 359 and exchanges nothing.
    // Angles between the right angles go to the nearer one, 45 counting as 90 and 135 as 180.
    int32_t angle = ((degrees % 360) + 360) % 360;
    return (angle >= 45 && angle <= 134) || (angle >= 225 && angle <= 314);
}

// Sizes and positions of crops come from the file: their sums and differences are taken in
// 64 bits, and a result an int cannot hold means the crop is not usable.
bool FitsInt(int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

// The orientation that decides whether width and height are exchanged: none for multi-shot
// captures of three components, whose data are stored upright.
int32_t LayoutOrientation(CRawImageFile& file)
{
    if (file.GetShotCount() >= 2 && file.GetComponentCount() == 3)
        return 0;
    return file.GetOrientation();
}

bool LogGain()
{
    return IsDebugKeySet("LogGain");
}

// A level above 1 also logs the ordinary results of the gain getters; the fallback messages need
// only the key to be set.
double LogGainLevel()
{
    return GetDebugValue("LogGain");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Values read as they are stored

std::string CRawImageFile::GetDateTimeOriginal()
{
    return StringTag(fRawIFDs.get(), kExifIfd, kDateTimeOriginalTag);
}

std::string CRawImageFile::GetDateTimeDigitized()
{
    return StringTag(fRawIFDs.get(), kExifIfd, kDateTimeDigitizedTag);
}

// The exposure time stays packed as PackedValue expects it, and 0 means that there is no header or
// no tag. The aperture and focal length getters below answer in the same form.
int32_t CRawImageFile::GetShutterRational()
{
    return PackedTag(fRawIFDs.get(), kExifIfd, kExposureTimeTag);
}

int32_t CRawImageFile::GetApertureRational()
{
    return PackedTag(fRawIFDs.get(), kExifIfd, kFNumberTag);
}

int32_t CRawImageFile::GetFocalLengthRational()
{
    return PackedTag(fRawIFDs.get(), kExifIfd, kFocalLengthTag);
}

// Only the capture info is asked; an object that has just a raw header gets 0.
int32_t CRawImageFile::GetMeteringMode()
{
    int32_t mode = 0;
    if (fRawCaptureInfo != nullptr && fRawCaptureInfo->GetMeteringMode(mode))
        return mode;
    return 0;
}

// Without the header or the tag the text is empty and is not parsed, so date keeps what the caller
// put in it.
bool CRawImageFile::GetDateTime(CDateTime& date)
{
    std::string text = StringTag(fRawIFDs.get(), kMainIfd, kDateTimeTag);
    return !text.empty() && date.ParseExif(text);
}

std::string CRawImageFile::GetSoftware()
{
    return StringTag(fRawIFDs.get(), kMainIfd, kSoftwareTag);
}

bool CRawImageFile::SetSoftware(const char* text)
{
    return fRawIFDs != nullptr && fRawIFDs->SetStringTag(kMainIfd, kSoftwareTag, text);
}

bool CRawImageFile::GetMake(char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return false;
    // The buffer is emptied before the header is looked at, so after a false for a missing header
    // the caller still holds a valid empty string. One byte of size is kept back for the closing
    // zero.
    buffer[0] = 0;
    return fRawIFDs != nullptr && fRawIFDs->GetStringTag(kMainIfd, kMakeTag, buffer, size - 1);
}

std::string CRawImageFile::GetModel()
{
    return StringTag(fRawIFDs.get(), kMainIfd, kModelTag);
}

std::string CRawImageFile::GetHostRevision()
{
    return StringTag(fRawIFDs.get(), kMakerNoteIfd, kHostRevisionMaker);
}

bool CRawImageFile::SetHostRevision(const char* text)
{
    return fRawIFDs != nullptr && fRawIFDs->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, text);
}

int32_t CRawImageFile::GetMakerNoteValue74()
{
    int32_t value = 0;
    if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kMakerNoteValue74, value))
        return value;
    // The value for "not stored" is 255 here, not the 0 that the neighbouring getters use.
    return 255;
}

double CRawImageFile::GetMakerNoteDouble72()
{
    sRawFrameValues frame;
    if (IsVideo())
        return GetFrameValues(frame) ? frame.makerNoteValue72 : 0;
    double value = 0;
    if (fRawIFDs != nullptr && fRawIFDs->GetDoubleTag(kMakerNoteIfd, kMakerNoteDouble72, value))
        return value;
    return 0;
}

int32_t CRawImageFile::GetCaptureSource()
{
    int32_t value = 0;
    if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, value))
        return value;
    return 0;
}

bool CRawImageFile::SetCaptureSource(int32_t source)
{
    return fRawIFDs != nullptr && fRawIFDs->SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, source, kTypeLong);
}

int32_t CRawImageFile::GetCaptureFlags()
{
    int32_t value = 0;
    if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kCaptureFlagsMaker, value))
        return value;
    return 0;
}

// A value with its top bit set is negative as an int, and is then stored as SLONG instead of LONG.
bool CRawImageFile::SetCaptureFlags(int32_t flags)
{
    return LongBySign(fRawIFDs.get(), kMakerNoteIfd, kCaptureFlagsMaker, flags);
}

uint64_t CRawImageFile::GetRawCorrection()
{
    return CRawImageFileData::GetRawCorrection(fRawIFDs.get());
}

bool CRawImageFile::SetRawCorrection(uint64_t bits)
{
    return CRawImageFileData::SetRawCorrection(fRawIFDs.get(), bits);
}

int32_t CRawImageFile::GetFilmCurve()
{
    int32_t value = 0;
    // A stored 6 counts as "not set" and lets the capture info decide: a header with 6 and a
    // capture info with 2 give 2. The final default is 6 too, so callers see it when nobody has
    // chosen a curve.
    if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kFilmCurveMaker, value) && value != 6)
        return value;
    if (fRawCaptureInfo != nullptr)
        return fRawCaptureInfo->GetFilmCurve();
    return 6;
}

bool CRawImageFile::SetFilmCurve(int32_t curve)
{
    return CRawImageFileData::SetFilmCurve(fRawIFDs.get(), curve);
}

// The 34 bytes are two tags of 17, the standard imprint first and the lens imprint after it.
bool CRawImageFile::GetImprint(uint8_t buffer[34])
{
    if (fRawIFDs == nullptr || buffer == nullptr)
        return false;
    const void* standard = nullptr;
    const void* lens = nullptr;
    uint32_t standardCount = 0, lensCount = 0;
    if (!fRawIFDs->GetBytesTag(kMakerNoteIfd, kStandardImprintMaker, &standard, &standardCount) ||
        !fRawIFDs->GetBytesTag(kMakerNoteIfd, kLensImprintMaker, &lens, &lensCount))
        return false;
    // Both halves must be present at exactly 17 bytes before anything is copied; on false the
    // caller's buffer is untouched and never holds one half alone.
    if (standardCount != 17 || lensCount != 17 || standard == nullptr || lens == nullptr)
        return false;
    std::memcpy(buffer, standard, 17);
    std::memcpy(buffer + 17, lens, 17);
    return true;
}

bool CRawImageFile::SetImprint(const uint8_t buffer[34])
{
    if (fRawIFDs == nullptr || buffer == nullptr)
        return false;
    // The standard half is written first and stays in the header when writing the lens half fails,
    // so false does not mean that the header is unchanged.
    if (!fRawIFDs->SetTagBytes(kMakerNoteIfd, kStandardImprintMaker, buffer, 17, true, kTypeUndefined))
        return false;
    return fRawIFDs->SetTagBytes(kMakerNoteIfd, kLensImprintMaker, buffer + 17, 17, true, kTypeUndefined);
}

int32_t CRawImageFile::GetExposureTimingVariables(int32_t values[7])
{
    if (values == nullptr)
        return 0;
    // The array is cleared before the header is asked, so entries that no stored value fills read
    // as 0; the return value tells how many may be used.
    std::fill(values, values + 7, 0);
    uint32_t count = 7;
    if (!CRawImageFileData::GetExposureTimingVariables(fRawIFDs.get(), values, &count))
        return 0;
    // count goes in as the room in the array and comes back as the number found; the cap keeps the
    // result within the seven entries that callers have.
    return int32_t(std::min<uint32_t>(count, 7));
}

bool CRawImageFile::SetExposureTimingVariables(const int32_t values[7])
{
    if (fRawIFDs == nullptr || values == nullptr)
        return false;
    // The debug override goes into a copy, so the caller's array is not changed. Entry 0 is in
    // milliseconds, as GetIntegrationSeconds reads it back with a factor of 0.001.
    int32_t copy[7];
    std::copy(values, values + 7, copy);
    if (IsDebugKeySet("fakeIntegrationTime"))
        copy[0] = CDebugManager::RoundToInt(GetDebugValue("fakeIntegrationTime"));
    return CRawImageFileData::SetExposureTimingVariables(fRawIFDs.get(), copy);
}

double CRawImageFile::GetSensorTemperature()
{
    int32_t values[7];
    // The temperature is the last of the seven values, so a shorter list holds none.
    if (GetExposureTimingVariables(values) < 7)
        return kNoTemperature;
    // The value is fixed point with eight fractional bits: 6400 is 25.0 and -128 is -0.5.
    return values[6] / 256.0;
}

int32_t CRawImageFile::GetFileSize()
{
    return fRawIFDs != nullptr ? fRawIFDs->GetFileSize() : 0;
}

bool CRawImageFile::GetCorrectionInfo(uint32_t key, int32_t& value)
{
    return CRawImageFileData::GetCorrectionInfo(fRawIFDs.get(), int32_t(key), &value);
}

// Mind the order of the arguments: the value comes first here, while GetCorrectionInfo takes the
// key first.
bool CRawImageFile::SetCorrectionInfo(int32_t value, int32_t key)
{
    return CRawImageFileData::SetCorrectionInfo(fRawIFDs.get(), value, key);
}

// ---------------------------------------------------------------------------------------
// Setters that forward to the raw header

bool CRawImageFile::SetFocalLengthRational(int32_t packed)
{
    return fRawIFDs != nullptr && fRawIFDs->SetPackedRationalTag(kExifIfd, kFocalLengthTag, packed);
}

bool CRawImageFile::SetApertureRational(int32_t packed)
{
    return fRawIFDs != nullptr && fRawIFDs->SetPackedRationalTag(kExifIfd, kFNumberTag, packed);
}

bool CRawImageFile::SetShutterRational(int32_t packed)
{
    return fRawIFDs != nullptr && fRawIFDs->SetPackedRationalTag(kExifIfd, kExposureTimeTag, packed);
}

bool CRawImageFile::SetIso(int32_t iso)
{
    return fRawIFDs != nullptr && fRawIFDs->SetIntegerTag(kExifIfd, kISOSpeedRatingsTag, iso, kTypeShort);
}

// Degrees are turned into the orientation code of the TIFF tag before they are stored.
bool CRawImageFile::SetOrientation(int32_t degrees)
{
    return fRawIFDs != nullptr && fRawIFDs->SetIntegerTag(kMainIfd, kOrientationTag,
                                                          CRawImageFileData::DegreesToOrientation(degrees), kTypeShort);
}

// Writes the tag of the raw directory only; SetOrientation writes the one of the main directory,
// so a caller that wants both to agree must call both.
bool CRawImageFile::SetRawOrientation(int32_t degrees)
{
    return fRawIFDs != nullptr && fRawIFDs->SetIntegerTag(kRawIfd, kOrientationTag,
                                                          CRawImageFileData::DegreesToOrientation(degrees), kTypeShort);
}

bool CRawImageFile::SetCCDType(int32_t type)
{
    return LongBySign(fRawIFDs.get(), kMakerNoteIfd, kCCDTypeMaker, type);
}

bool CRawImageFile::SetBackModel(int32_t model)
{
    return fRawIFDs != nullptr && fRawIFDs->SetIntegerTag(kMakerNoteIfd, kBackModelMaker, model, kTypeLong);
}

bool CRawImageFile::SetCameraBodyCode(int32_t code)
{
    if (fRawIFDs == nullptr)
        return false;
    // The header keeps the body as its name in the model tag, not as a code. A code without a name
    // is refused before anything is written, because GetCameraBodyCode could not find it again
    // from the text.
    std::string name = GetCameraBodyName(code);
    if (name.empty()) {
        DebugLog("Warning! CRawImageFile::SetCameraBodyCode() no body name for code %d", code);
        return false;
    }
    return fRawIFDs->SetStringTag(kMainIfd, kModelTag, name.c_str());
}

bool CRawImageFile::SetIRFilter(int32_t filter)
{
    return CRawImageFileData::SetIRFilter(fRawIFDs.get(), filter);
}

bool CRawImageFile::SetSensitivityGain(double gain)
{
    return CRawImageFileData::SetSensitivityGain(fRawIFDs.get(), gain);
}

bool CRawImageFile::SetMainImageSize(int32_t width, int32_t height)
{
    return CRawImageFileData::SetMainImageSize(fRawIFDs.get(), CXPoint(width, height));
}

bool CRawImageFile::SetAnalogBalance(const double balance[3])
{
    return balance != nullptr && CRawImageFileData::SetAnalogBalance(fRawIFDs.get(), balance);
}

bool CRawImageFile::SetAsShotNeutral(const double gains[3])
{
    if (fRawIFDs == nullptr || gains == nullptr)
        return false;
    double values[3];
    for (int i = 0; i < 3; ++i) {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // gains. The tag is set only after all three have passed, so one bad gain leaves the
        // stored neutral as it was.
        if (!(gains[i] > 0))
            return false;
        // The neutral is the reciprocal of the gain: a gain of 2.0 is stored as 0.5.
        values[i] = 1.0 / gains[i];
    }
    return fRawIFDs->SetMultiDoubleTag(kMainIfd, kAsShotNeutralTag, values, 3, kTypeRational);
}

bool CRawImageFile::GetAsShotNeutral(double gains[3])
{
    return gains != nullptr && CRawImageFileData::GetAsShotGains(fRawIFDs.get(), gains);
}

bool CRawImageFile::SetColorMatrix(int32_t index, const double matrix[9])
{
    if (fRawIFDs == nullptr || matrix == nullptr || (index != 1 && index != 2))
        return false;
    // Signed rationals are used because the entries of a colour matrix can be negative; the
    // neutral above, which is positive throughout, is stored unsigned.
    return fRawIFDs->SetMultiDoubleTag(kMainIfd, index == 1 ? kColorMatrix1Tag : kColorMatrix2Tag, matrix, 9,
                                       kTypeSRational);
}

bool CRawImageFile::SetDutVariables(const double values[12])
{
    if (values == nullptr)
        return false;
    // The twelve values are a vector in entries 0 to 2 followed by a 3 x 3 matrix in entries 3 to
    // 11.
    return CRawImageFileData::SetDutVariables(fRawIFDs.get(), CVector3(values), CMatrix3x3(values + 3));
}

bool CRawImageFile::SetDataFormat(int32_t format)
{
    return CRawImageFileData::SetDataFormat(fRawIFDs.get(), format, false);
}

// ---------------------------------------------------------------------------------------
// Computed values

int32_t CRawImageFile::GetIso()
{
    // The first kind of source that exists decides: the frame for a video, else the header, else
    // the capture info. A header without the tag therefore gives 50 even when a capture info is
    // present.
    int32_t iso = kDefaultIso;
    sRawFrameValues frame;
    if (IsVideo()) {
        if (GetFrameValues(frame))
            iso = frame.iso;
    } else if (fRawIFDs != nullptr) {
        // The default is set again so that the result does not depend on what a failed lookup left
        // in iso.
        if (!fRawIFDs->GetIntegerTag(kExifIfd, kISOSpeedRatingsTag, iso))
            iso = kDefaultIso;
    } else if (fRawCaptureInfo != nullptr) {
        iso = fRawCaptureInfo->GetISOValue();
    }
    // The override comes after every source, videos included, and also reaches the gain that
    // GetAnalogGain computes from this value.
    if (IsDebugKeySet("fakeIso"))
        iso = CDebugManager::RoundToInt(GetDebugValue("fakeIso"));
    return iso;
}

// A stored 35 mm value is preferred, then the real focal length times the sensor's crop factor,
// then the lens. With a sensor diagonal of 67 mm the factor is 43.267 / 67 = 0.646, so an 80 mm
// lens counts as 52 mm. The result is 0 when nothing is known.
int32_t CRawImageFile::GetFocalLength35mm(int32_t lensId)
{
    int32_t result = 0;
    sRawFrameValues frame;
    if (IsVideo()) {
        if (GetFrameValues(frame)) {
            if (frame.focalLength35mm > 0)
                result = int32_t(std::lround(frame.focalLength35mm));
            else if (frame.focalLength >= 1)
                result = int32_t(std::lround(frame.focalLength * SensorCropFactor(frame.sensorType)));
        }
    } else {
        int32_t value = 0;
        if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kExifIfd, kFocalLength35mmTag, value)) {
            result = value;
        } else if (fRawCaptureInfo != nullptr && GetFocalLengthRational() != 0) {
            result = int32_t(std::lround(PackedValue(GetFocalLengthRational()) * SensorCropFactor(GetCCDType())));
        }
    }
    // Zero or less counts as unknown even when it was read from a tag, so the lens gets a last
    // chance. Both the source info and the capture info must be present for it.
    if (result <= 0 && fSourceInfo != nullptr && fRawCaptureInfo != nullptr) {
        double focal = 0;
        uint8_t record[kInlineExposureRecordSize] = {};
        // -1 means that the caller names no lens; the capture's own exposure record is then asked
        // instead of the catalogue.
        if (lensId != -1)
            focal = GetLensFixedFocalLength(lensId);
        else if (fRawCaptureInfo->GetInlineExposureInfo(record))
            // Byte 13 of the packed exposure record holds the focal-length code of the lens,
            // byte 19 the signed base code it is counted from.
            focal = FocalLengthFromCode(int32_t(record[13]) - int32_t(int8_t(record[19])));
        // A focal length of 1 or less means that the lens gave none, and the earlier result
        // stands.
        if (focal > 1)
            result = int32_t(std::lround(focal * SensorCropFactor(GetCCDType())));
    }
    return result;
}

// The record must not be null and must reach at least to byte 19, since nothing is checked here;
// RecordLens tests for null before it calls.
void GetRecordFocalLengths(const uint8_t* record, int32_t& focalMin, int32_t& focalMax, int32_t& focal)
{
    // The base code is a signed byte that is subtracted from each code: with 0xFC, which is -4, a
    // code of 40 is looked up as 44. Read as unsigned it would be 252 and shift all three lengths.
    const int32_t base = int8_t(record[19]);
    auto focalOf = [base](uint8_t code) { return int32_t(std::lround(FocalLengthFromCode(int32_t(code) - base))); };
    focalMin = focalOf(record[17]);
    focalMax = focalOf(record[18]);
    focal = focalOf(record[13]);
}

namespace {

// Filled by RecordLens and meaningful only when that returned true; the zeros are no valid
// description of a lens.
struct sRecordLens {
    int32_t focalMin = 0, focalMax = 0, focal = 0, kind = 0;
};

// The focal lengths and kind of a lens that identifies itself; false for a manual lens.
bool RecordLens(const uint8_t* record, sRecordLens& lens)
{
    // Bit 0 of byte 23 marks the manual lens. A null record gives the same answer, so the result
    // of CaptureExposureRecord can be passed on without a test.
    if (record == nullptr || (record[23] & 1) != 0)
        return false;
    GetRecordFocalLengths(record, lens.focalMin, lens.focalMax, lens.focal);
    lens.kind = record[22];
    return true;
}

}  // namespace

double GetRecordSubjectDistance(const uint8_t* record)
{
    sRecordLens lens;
    if (!RecordLens(record, lens))
        return -1;
    int32_t millimetres = GetLensFocalLength(false, record[21], lens.focalMin, lens.focalMax, lens.focal, lens.kind);
    // Whole millimetres become metres, 2500 giving 2.5. A negative result gives the same -1 as a
    // manual lens or no record, while 0 is passed on as 0.
    return millimetres < 0 ? -1 : millimetres / 1000.0;
}

double GetRecordMaxApertureValue(const uint8_t* record)
{
    sRecordLens lens;
    if (!RecordLens(record, lens))
        return -1;
    // The lens is described by its focal lengths and kind alone; no catalogue index is needed,
    // unlike for a lens chosen in the setting.
    return GetLensApertureAvByCodes(false, lens.focalMin, lens.focalMax, lens.focal, lens.kind);
}

namespace {

// A manual lens chosen in the current setting stands when the catalogue's entry takes its
// aperture and its distance is known; otherwise the capture's own lens codes are asked.
bool GetSettingLens(CRawImageFile& file, int32_t& lensIndex, double& distance)
{
    // The outputs are written only when a lens is accepted; no setting, no correction and an entry
    // that fails the check all mean that no lens was chosen.
    std::shared_ptr<CImageSetting> setting = file.GetCurrentSetting();
    CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
    if (correction == nullptr || !IsLensSettingValid(correction->VLensType, correction->LensAperture,
                                                     correction->VLensDistance))
        return false;
    lensIndex = correction->VLensType;
    distance = correction->VLensDistance;
    return true;
}

// The capture info's exposure record copied into record; null without one.
const uint8_t* CaptureExposureRecord(CRawImageFile& file, uint8_t (&record)[kInlineExposureRecordSize])
{
    // The returned pointer is the caller's own array, so it is valid only as long as that array
    // is.
    std::shared_ptr<CRawCaptureInfo> info = file.GetRawCaptureInfo();
    return info != nullptr && info->GetInlineExposureInfo(record) ? record : nullptr;
}

}  // namespace

// A manual lens in the current setting goes before the capture's record, so the answer can change
// when the current setting changes, not only with the file. -1 means unknown.
double CRawImageFile::GetSubjectDistance()
{
    int32_t lensIndex = -1;
    double distance = -1;
    if (GetSettingLens(*this, lensIndex, distance))
        return distance;
    uint8_t record[kInlineExposureRecordSize] = {};
    return GetRecordSubjectDistance(CaptureExposureRecord(*this, record));
}

// Takes the lens from the same place as GetSubjectDistance, so both describe one lens. The
// distance is fetched only because the check of the setting's lens yields it.
double CRawImageFile::GetMaxApertureValue()
{
    int32_t lensIndex = -1;
    double distance = -1;
    if (GetSettingLens(*this, lensIndex, distance))
        return GetLensApertureAv(lensIndex);
    uint8_t record[kInlineExposureRecordSize] = {};
    return GetRecordMaxApertureValue(CaptureExposureRecord(*this, record));
}

int32_t CRawImageFile::GetExposureProgram()
{
    int32_t value = 0;
    // The maker note is asked first, but only its modes 2 and 1 settle the matter, as 12 and 11.
    // With any other mode the capture info and then the Exif tag are tried: mode 0, no capture
    // info and an Exif value of 3 give 3.
    if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kExposureModeMaker, value)) {
        if (value == 2)
            return 12;
        if (value == 1)
            return 11;
    }
    if (fRawCaptureInfo != nullptr && fRawCaptureInfo->GetExposureProgram(value))
        return value;
    if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kExifIfd, kExposureProgramTag, value))
        return value;
    return 0;
}

double CRawImageFile::GetIsoGain()
{
    double gain = 1.0;
    sRawFrameValues frame;
    uint16_t whiteLevel = 0;
    if (IsVideo()) {
        if (GetFrameValues(frame))
            gain = frame.isoGain;
    } else if (fRawIFDs != nullptr && CRawImageFileData::GetWhiteLevel(fRawIFDs.get(), &whiteLevel, true) &&
               whiteLevel != 0) {
        // The gain brings the reported white level up to the full 16-bit range: a level of 16383
        // gives 65536 / 16384 = 4, and 65535 gives 1. A level of 0 is taken as not reported and
        // goes to the ISO-based fallback.
        gain = 65536.0 / (double(whiteLevel) + 1.0);
        if (LogGainLevel() > 1)
            DebugLog("CRawImageFile::GetIsoGain() reported WhiteLevel=%d Isogain=%g", int(whiteLevel), gain);
    } else {
        gain = GetIsoValueBasedIsoGain();
        if (LogGain())
            DebugLog("CRawImageFile::GetIsoGain() GetWhiteLevel() returned false wl=%d reverting to "
                     "GetIsoValueBasedIsoGain() -> %g",
                     int(whiteLevel), gain);
    }
    // For sensor type 18 GetAnalogGain, when it has to compute its value, returns the ISO-based
    // gain itself, so this factor is held at 1.0 whatever was found above.
    if (GetCCDType() == 18)
        gain = 1.0;
    // Applied last, so the debug value also replaces the fixed gain of type 18.
    if (IsDebugKeySet("IsoGain"))
        gain = GetDebugValue("IsoGain");
    return gain;
}

double CRawImageFile::GetIsoValueBasedIsoGain()
{
    if (fRawCaptureInfo == nullptr) {
        if (LogGain())
            DebugLog("CRawImageFile::GetIsoValueBasedIsoGain(): RawCaptureInfo is NULL -> returning fallback value "
                     "1.0");
        return 1.0;
    }
    return fRawCaptureInfo->GetIsoValueBasedIsoGain();
}

double CRawImageFile::GetAnalogGain()
{
    double gain = 1.0;
    sRawFrameValues frame;
    double stored = -1;
    // The order is the video's frame, the gain stored in the header, then a value computed by
    // sensor type. A negative stored gain means that the header has none; a stored 0 is used as it
    // is.
    if (IsVideo()) {
        if (GetFrameValues(frame))
            gain = frame.analogGain;
    } else if (fRawIFDs != nullptr && (stored = CRawImageFileData::GetAnalogGain(fRawIFDs.get())) >= 0) {
        gain = stored;
    } else if (fRawCaptureInfo == nullptr) {
        if (LogGain())
            DebugLog("CRawImageFile::GetAnalogGain(): SourceInfo is NULL -> returning fallback value 1.0");
        gain = 1.0;
    } else {
        // A negative base ISO means that the header has none, and the capture info supplies it.
        double baseIso = fRawIFDs != nullptr ? CRawImageFileData::GetIsoValue(fRawIFDs.get()) : -1;
        if (baseIso < 0)
            baseIso = fRawCaptureInfo->GetBaseIso();
        double isoGain = GetIsoGain();
        // Only positive factors enter the divisor, so it can be neither zero nor negative; with
        // neither factor usable it stays 1.
        double d = 1;
        if (isoGain > 0 && baseIso > 0)
            d = isoGain * baseIso;
        else if (isoGain > 0)
            d = isoGain;
        else if (baseIso > 0)
            d = baseIso;
        int32_t iso = GetIso();
        int32_t type = GetCCDType();
        switch (type) {
        case 18:
            gain = fRawCaptureInfo->GetIsoValueBasedIsoGain();
            break;
        case 17:
            // ISO 64 and ISO 100 both give 1.0, and the full stops above 100 give iso / 100, so
            // ISO 800 gives 8.0.
            if (iso == 64)
                gain = 1.0;
            else if (iso == 100 || iso == 200 || iso == 400 || iso == 800 || iso == 1600 || iso == 3200 || iso == 6400)
                gain = iso / 100.0;
            else
                gain = 64.0;
            break;
        // The analog gain is the part of the ISO that the base ISO and the digital gain do not
        // account for: ISO 400 with a base ISO of 50 and an ISO gain of 4 gives 400 / 200 = 2.0.
        case 15: case 19:
            gain = iso / d;
            break;
        default:
            gain = 1.0;
            break;
        }
        if (LogGain()) {
            DebugLog("baseIso=%g isoValue=%d isoGain=%g analogGain=%g", baseIso, iso, isoGain, stored);
            DebugLog("baseIso=%g isoValue=%d isoGain=%g computed analogGain=%g", baseIso, iso, isoGain, gain);
        }
    }
    // Overrides every source, including a video's frame and a gain stored in the header.
    if (IsDebugKeySet("AnalogGain"))
        gain = GetDebugValue("AnalogGain");
    return gain;
}

double CRawImageFile::GetSensitivityGain()
{
    sRawFrameValues frame;
    if (IsVideo())
        return GetFrameValues(frame) ? frame.sensitivityGain : 1.0;
    if (fRawIFDs != nullptr) {
        double gain = 1.0;
        // The maker note's own tag goes first; only without it is the calibration block searched.
        // If that fails at any step the gain stays 1.0.
        if (!fRawIFDs->GetDoubleTag(kMakerNoteIfd, kSensitivityGainMaker, gain)) {
            gain = 1.0;
            int32_t type = 0;
            uint32_t count = 0, offset = 0;
            const void* data = nullptr;
            if (fRawIFDs->GetTagInfo(kMakerNoteIfd, kCorrectionDataMaker, type, count, offset, &data) &&
                type == kTypeUndefined && count > 0) {
                // The calibration header's gain; the block's head is enough.
                std::vector<uint8_t> head;
                // The header hands out a pointer when it holds the block in memory; otherwise only
                // an offset is known and the bytes are read from the file.
                if (data != nullptr) {
                    const uint8_t* bytes = static_cast<const uint8_t*>(data);
                    head.assign(bytes, bytes + std::min(count, kCalibrationHeaderBytes));
                } else if (GetRawCorrectionService() != nullptr) {
                    CTempOpen open(this, true);
                    // The offset comes from the file, so it must be shown to lie inside it before
                    // it is subtracted from the size below; the subtraction is unsigned and would
                    // otherwise wrap to a huge count.
                    if (fStream != nullptr && RangeInFile(offset, 1, fStream->GetSize())) {
                        // The read is limited by the block, by the 512 bytes needed and by what is
                        // left of the file, so a truncated file gives a shorter head.
                        uint64_t bytes = std::min<uint64_t>({count, kCalibrationHeaderBytes, fStream->GetSize() - offset});
                        head.resize(size_t(bytes));
                        fStream->SetPosition(offset);
                        fStream->ReadBytes(head.data(), head.size());
                    }
                }
                sCalibrationHeaderInfo calibration;
                if (!head.empty()) {
                    CStreamDirectMemory stream(head.data(), head.size());
                    // The gain is gainValue divided by two to the power of gainShift: 20480 with a
                    // shift of 14 is 20480 / 16384 = 1.25. The range test on the shift comes first
                    // because shifting by a negative count, or by the full width of the type, is
                    // undefined.
                    if (SetHeaderFromStream(stream, calibration) && calibration.gainShift >= 0 &&
                        calibration.gainShift < 31)
                        gain = double(calibration.gainValue) / double(1u << calibration.gainShift);
                }
            }
        }
        if (gain > 1 && (LogGainLevel() > 1 || IsDebugKeySet("LogSensGain")))
            DebugLog("sensitivityGain=%g", gain);
        return gain;
    }
    if (fRawCaptureInfo != nullptr) {
        double gain = fRawCaptureInfo->GetSensitivityGainField();
        // A gain outside 0.999 to 2 is moved to the nearer limit, not replaced by 1.0: 2.6 becomes
        // 2.0 and 0 becomes 0.999.
        if (gain > 2 || gain < 0.999) {
            gain = std::clamp(gain, 0.999, 2.0);
            DebugLog("CRawImageFile::GetSensitivityGain() - SensitivityGain=%0.2f failed sanity check\n", gain);
        }
        return gain;
    }
    return 1.0;
}

int32_t CRawImageFile::GetCCDType()
{
    sRawFrameValues frame;
    if (IsVideo())
        return GetFrameValues(frame) ? frame.sensorType : 0;
    // 0 means that the header does not know the sensor, and the capture info is asked next. The
    // gains, crop factors and rotation in this file depend on this result, so a change here
    // reaches all of them.
    int32_t type = CRawImageFileData::GetCCDType(fRawIFDs.get());
    if (type != 0)
        return type;
    return fRawCaptureInfo != nullptr ? fRawCaptureInfo->GetCCDType() : 0;
}

int32_t CRawImageFile::GetBackModel()
{
    sRawFrameValues frame;
    if (IsVideo())
        return GetFrameValues(frame) ? frame.backModel : 0;
    // Same order as for the sensor type: 0 from the header passes the question on to the capture
    // info.
    int32_t model = CRawImageFileData::GetBackModel(fRawIFDs.get());
    if (model != 0)
        return model;
    return fRawCaptureInfo != nullptr ? fRawCaptureInfo->GetBackModel() : 0;
}

int32_t CRawImageFile::GetCameraBodyCode()
{
    std::string model = GetModel();
    // Reverses SetCameraBodyCode by comparing the model text with the name of every code from 100
    // to 200; the first exact match wins. A name whose code lies outside that range is not found
    // and falls through to the capture info.
    if (!model.empty())
        for (int32_t code = 100; code <= 200; ++code)
            if (GetCameraBodyName(code) == model)
                return code;
    if (fRawCaptureInfo != nullptr)
        return fRawCaptureInfo->GetCameraBody();
    // 99 lies just below the searched range, so it cannot be confused with a body found by name.
    return 99;
}

double CRawImageFile::GetColorTemperature()
{
    int32_t value = 0;
    if (fRawIFDs == nullptr)
        return kDefaultColorTemperature;
    // A temperature set by hand goes before the white-balance preset and is returned without a
    // range check.
    if (fRawIFDs->GetIntegerTag(kMakerNoteIfd, kManualColorTemperatureMaker, value))
        return value;
    // 0xA00n: white-balance preset n. The whole top nibble must be 0xA: 0xB002 is no preset.
    if (fRawIFDs->GetIntegerTag(kMakerNoteIfd, kWhiteBalanceMaker, value) && (value & 0xF000) == 0xA000 &&
        (value & 0xF) <= 5)
        return kPresetTemperatures[value & 0xF];
    // Also reached by a preset number above 5: 0xA007 passes the test of the top nibble but has no
    // entry in the table of six.
    return kDefaultColorTemperature;
}

int32_t CRawImageFile::GetIRFilter()
{
    sRawFrameValues frame;
    if (IsVideo())
        return GetFrameValues(frame) ? frame.irFilter : 0;
    int32_t back = GetBackModel();
    // These three backs have a fixed answer that goes before the stored tag, so SetIRFilter does
    // not change what is read back for them.
    if (back == 65 || back == 66 || back == 68)
        return 105;
    int32_t value = 0;
    if (fRawIFDs != nullptr && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kIRFilterMaker, value))
        return value;
    // The capture info is trusted for the filter only when the object's source is a capture; other
    // objects get 0.
    if (fSourceKind == kSourceCapture && fRawCaptureInfo != nullptr)
        return fRawCaptureInfo->GetIRFilterCode();
    return 0;
}

int32_t CRawImageFile::GetOrientation()
{
    if (fRawIFDs != nullptr)
        return int32_t(CRawImageFileData::GetOrientation(fRawIFDs.get()));
    if (fRawCaptureInfo != nullptr)
        return int32_t(std::lround(fRawCaptureInfo->GetOrientation()));
    // -1 means that no source exists. IsQuarterTurn does not see it as a quarter turn, so width
    // and height then keep their places.
    return -1;
}

int32_t CRawImageFile::GetSensorRelativeOrientation()
{
    // The difference is not brought into 0 to 359: an orientation of 0 on a sensor rotated by 90
    // gives -90.
    return GetOrientation() - GetSensorRotation(GetCCDType());
}

bool CRawImageFile::GetRawSize(CXPoint& size)
{
    // Cleared first so that a false for want of any source leaves 0 x 0 instead of the caller's
    // old size.
    size.Set(0, 0);
    sRawFrameValues frame;
    if (fRawIFDs != nullptr)
        return CRawImageFileData::GetRawSize(fRawIFDs.get(), &size);
    if (IsVideo()) {
        if (!GetFrameValues(frame))
            return false;
        size.Set(int32_t(frame.rawWidth), int32_t(frame.rawHeight));
        return true;
    }
    if (fRawCaptureInfo != nullptr) {
        const CRawImageBufferInfo& buffer = fRawCaptureInfo->GetBufferInfo();
        size.Set(buffer.GetWidth(), buffer.GetHeight());
        return true;
    }
    return false;
}

bool CRawImageFile::GetRawCrop(CXRect& rect)
{
    sRawFrameValues frame;
    if (IsVideo()) {
        // A frame can be readable and still carry no valid crop; rect is then left as the caller
        // had it.
        if (!GetFrameValues(frame) || !frame.cropValid)
            return false;
        rect.Set(frame.crop[0], frame.crop[1], frame.crop[2], frame.crop[3]);
        return true;
    }
    if (fRawIFDs != nullptr)
        return CRawImageFileData::GetRawCrop(fRawIFDs.get(), &rect);
    if (fRawCaptureInfo != nullptr) {
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        fRawCaptureInfo->GetBufferInfo().GetCropBorders(top, left, bottom, right);
        // GetCropBorders delivers top before left and bottom before right, while the rectangle
        // takes left first, so the exchange here is deliberate.
        rect.Set(left, top, right, bottom);
        return true;
    }
    return false;
}

int32_t CRawImageFile::GetComponentCount()
{
    if (fRawIFDs != nullptr)
        return CRawImageFileData::GetComponentCount(fRawIFDs.get());
    // Without a header the count is inferred from the shots: two or more give three components, a
    // single shot gives one. LayoutOrientation relies on both numbers.
    return GetShotCount() >= 2 ? 3 : 1;
}

int32_t CRawImageFile::GetShotCount()
{
    if (fRawIFDs != nullptr) {
        int32_t values[34] = {};
        uint32_t count = 34;
        // The shot count is the first of up to 34 values, so at least one must have been
        // delivered. A header without them means a single shot, and the capture info is not asked.
        if (CRawImageFileData::GetMultiShot(fRawIFDs.get(), values, &count) && count >= 1)
            return values[0];
        return 1;
    }
    if (fRawCaptureInfo != nullptr)
        return fRawCaptureInfo->GetBufferInfo().GetShotCount();
    return 1;
}

int32_t CRawImageFile::GetBlackLevel()
{
    uint16_t level = 0;
    sRawFrameValues frame;
    if (IsVideo())
        return GetFrameValues(frame) ? frame.blackLevel : 0;
    if (fRawIFDs != nullptr && CRawImageFileData::GetBlackLevel(fRawIFDs.get(), &level))
        return level;
    return 0;
}

void CRawImageFile::GetWhiteBalanceGains(double gains[3])
{
    if (gains == nullptr)
        return;
    if (CRawImageFileData::GetAsShotGains(fRawIFDs.get(), gains))
        return;
    if (fRawCaptureInfo != nullptr) {
        fRawCaptureInfo->GetBufferInfo().GetWhiteBalanceGains(gains);
        // The capture's gains are taken only when all three are positive; otherwise the whole set
        // becomes 1.0, so that usable and unusable channels are never mixed.
        if (gains[0] > 0 && gains[1] > 0 && gains[2] > 0)
            return;
    }
    gains[0] = gains[1] = gains[2] = 1.0;
}

uint32_t CRawImageFile::GetOrientedRawWidth()
{
    if (fRawIFDs == nullptr) {
        sRawFrameValues frame;
        // The values themselves are dropped; the call is there so that the frame's description is
        // created, if need be, before fWidth is read.
        if (IsVideo())
            GetFrameValues(frame);
        return fWidth;
    }
    int32_t value = 0;
    // On a quarter turn the stored length is the visible width: a raw image of 8000 x 6000 turned
    // by 90 degrees reports a width of 6000.
    uint32_t tag = IsQuarterTurn(LayoutOrientation(*this)) ? kImageLength : kImageWidth;
    return fRawIFDs->GetIntegerTag(kRawIfd, tag, value) && value > 0 ? uint32_t(value) : 0;
}

uint32_t CRawImageFile::GetOrientedRawHeight()
{
    if (fRawIFDs == nullptr) {
        sRawFrameValues frame;
        if (IsVideo())
            GetFrameValues(frame);
        return fHeight;
    }
    int32_t value = 0;
    // The tags are exchanged the other way round than for the width; both getters must use the
    // same LayoutOrientation, or one side would be reported twice.
    uint32_t tag = IsQuarterTurn(LayoutOrientation(*this)) ? kImageWidth : kImageLength;
    return fRawIFDs->GetIntegerTag(kRawIfd, tag, value) && value > 0 ? uint32_t(value) : 0;
}

bool CRawImageFile::GetImageSize(int32_t& width, int32_t& height)
{
    width = height = 0;
    if (fRawIFDs != nullptr) {
        CXRect crop;
        if (!CRawImageFileData::GetRawCrop(fRawIFDs.get(), &crop))
            return false;
        // With a header the size is that of the raw crop, not of the whole sensor data: borders at
        // 100 and 8100 give 8000. An empty or reversed crop gives false with both outputs still 0.
        int64_t w = int64_t(crop.right) - crop.left;
        int64_t h = int64_t(crop.bottom) - crop.top;
        if (w <= 0 || h <= 0 || !FitsInt(w) || !FitsInt(h))
            return false;
        width = int32_t(w);
        height = int32_t(h);
        if (IsQuarterTurn(LayoutOrientation(*this)))
            std::swap(width, height);
        return true;
    }
    width = int32_t(fWidth);
    height = int32_t(fHeight);
    sRawFrameValues frame;
    if (IsVideo()) {
        // Must come before the two reads below, since it creates the frame's description on first
        // use.
        GetFrameValues(frame);
        width = int32_t(fRawWidth);
        height = int32_t(fRawHeight);
    } else if (fSourceInfo != nullptr && fSourceInfo->GetSourceType() == CSourceInfo::kCameraRaw &&
               fKind != kKindInMemory && fRawCaptureInfo != nullptr) {
        width = fRawCaptureInfo->GetOrientedWidth();
        height = fRawCaptureInfo->GetOrientedHeight();
        // This getter also updates the object's raw size. Negative sizes are raised to 0 first, as
        // the conversion to unsigned would turn them into huge ones.
        fRawWidth = uint32_t(std::max(width, 0));
        fRawHeight = uint32_t(std::max(height, 0));
    }
    return width > 0 && height > 0;
}

bool CRawImageFile::HasUserCrop()
{
    if (fRawIFDs == nullptr)
        return false;
    CXRect crop;
    CRawImageFileData::GetUserCrop(&crop, fRawIFDs.get());
    int64_t cropWidth = int64_t(crop.right) - crop.left;
    int64_t cropHeight = int64_t(crop.bottom) - crop.top;
    if (cropWidth <= 0 || cropHeight <= 0)
        return false;
    int32_t width = 0, height = 0;
    GetImageSize(width, height);
    // Only sizes are compared, in either orientation, because the stored crop is not turned while
    // the image size may be: 6000 x 8000 in an 8000 x 6000 image is the full image and no user
    // crop.
    bool same = (cropWidth == width && cropHeight == height) || (cropWidth == height && cropHeight == width);
    return !same;
}

int32_t CRawImageFile::GetUserCrop(CXRect* out)
{
    // The five values are a code, left, top, width and height. The code is returned, and 0 stands
    // for "no crop", which is also the answer to a negative position or an empty size.
    int32_t values[5] = {0, 0, 0, 0, 0};
    if (!CRawImageFileData::GetThumbnailCrop(fRawIFDs.get(), values))
        return 0;
    int32_t code = values[0];
    int64_t left = values[1], top = values[2], width = values[3], height = values[4];
    if (code == 0 || left < 0 || top < 0 || width <= 0 || height <= 0)
        return 0;
    // A caller that only wants the code passes null and gets it without the geometry or its range
    // check.
    if (out == nullptr)
        return code;
    int64_t x = left, y = top, w = width, h = height;
    CXRect raw;
    if (CRawImageFileData::GetRawCrop(fRawIFDs.get(), &raw)) {
        int64_t cropWidth = int64_t(raw.right) - raw.left;
        int64_t cropHeight = int64_t(raw.bottom) - raw.top;
        // Relative to the raw crop, clipped to it.
        left = std::max<int64_t>(left - raw.left, 0);
        top = std::max<int64_t>(top - raw.top, 0);
        // Uses left and top after they were made relative to the raw crop: in a crop 8000 wide, a
        // left of 1000 leaves at most 7000 of the stored width. The outer limit of 0 keeps the
        // size from going negative when the position lies beyond the far edge.
        width = std::max<int64_t>(std::min(width, cropWidth - left), 0);
        height = std::max<int64_t>(std::min(height, cropHeight - top), 0);
        x = left;
        y = top;
        w = width;
        h = height;
        // The clipped rectangle is turned into the upright image. Only exactly 90, 180 and 270 are
        // turned; any other orientation, -1 included, leaves it as stored.
        switch (GetOrientation()) {
        case 90:
            // In an 8000 x 6000 crop, a rectangle at (1000, 500) of 2000 x 1500 moves to x = 500,
            // y = 8000 - 1000 - 2000 = 5000 and becomes 1500 x 2000.
            x = top;
            y = cropWidth - left - width;
            w = height;
            h = width;
            break;
        case 180:
            x = cropWidth - left - width;
            y = cropHeight - top - height;
            break;
        case 270:
            // The same rectangle lands at x = 6000 - 500 - 1500 = 4000, y = 1000 for this
            // orientation.
            x = cropHeight - top - height;
            y = left;
            w = height;
            h = width;
            break;
        default:
            break;
        }
    }
    // Checked before the conversion to int below, which would otherwise cut the values; out is not
    // written when the crop is refused.
    if (!FitsInt(x) || !FitsInt(y) || !FitsInt(x + w) || !FitsInt(y + h)) {
        DebugLog("Warning! CRawImageFile::GetUserCrop() the crop of %s lies outside any image",
                 fFileSpec.GetFullPath().c_str());
        return 0;
    }
    out->Set(int32_t(x), int32_t(y), int32_t(x + w), int32_t(y + h));
    return code;
}

double CRawImageFile::GetAngleOfView()
{
    double x = 0;
    sRawFrameValues frame;
    if (IsVideo())
        x = GetFrameValues(frame) ? frame.focalLength : 0;
    else
        x = GetFocalLength35mm(-1);
    // The horizontal angle over the 36 mm width of the 35 mm frame, twice the arctangent, in
    // degrees: 50 mm gives about 39.6. A focal length of 1 or less counts as unknown and gives the
    // fixed 55, which also avoids dividing by zero.
    if (x > 1)
        return std::atan(36.0 / (2 * x)) * 360.0 / std::numbers::pi;
    return 55;
}

double CRawImageFile::GetIntegrationSeconds()
{
    // -1 stands for "not known" and is what the caller gets when no source has a usable time.
    double seconds = -1;
    sRawFrameValues frame;
    int32_t timing[7];
    if (IsVideo()) {
        seconds = GetFrameValues(frame) ? frame.exposureTimeMs / 1000.0 : -1;
    } else if (GetExposureTimingVariables(timing) > 0) {
        // The first timing value is in milliseconds, 500 giving 0.5, and is used without the 0.125
        // seconds that the two fallbacks below add.
        seconds = timing[0] * 0.001;
    } else if (int32_t shutter = GetShutterRational(); shutter != 0 && PackedValue(shutter) != 0) {
        // A shutter time of 1/125 gives 0.008 + 0.125 = 0.133 seconds.
        seconds = PackedValue(shutter) + 0.125;
    } else {
        double exposure = fRawCaptureInfo != nullptr ? fRawCaptureInfo->GetExposureTime() : 0;
        // An exposure below 0.001, which includes having no capture info at all, is too short to
        // be relied on and is reported as unknown.
        if (exposure < 0.001) {
            DebugLog("Warning! GetIntegrationSeconds() integration time from GetShutterRational() unreliable %g, "
                     "exposureTimeMs=%g ",
                     0.125, exposure);
            seconds = -1;
        } else {
            seconds = exposure + 0.125;
        }
    }
    // The same key, in milliseconds, overrides the first value in SetExposureTimingVariables, so
    // what is written and what is read agree while it is set.
    if (IsDebugKeySet("fakeIntegrationTime"))
        seconds = GetDebugValue("fakeIntegrationTime") * 0.001;
    return seconds;
}

uint64_t CRawImageFile::GetImageUniqueID()
{
    uint64_t id = CRawImageFileData::GetImageUniqueID(fRawIFDs.get());
    // A header ID of 0 means that none is stored, and the object's own ID answers instead.
    return id != 0 ? id : fImageID;
}

bool CRawImageFile::SetImageUniqueID(uint64_t id)
{
    // With a header the ID goes there only and fImageID keeps its old value; the member is used
    // just for objects without a header.
    if (fRawIFDs != nullptr)
        return CRawImageFileData::SetImageUniqueID(fRawIFDs.get(), id);
    fImageID = id;
    return true;
}

bool CRawImageFile::GetFrameValues(sRawFrameValues& values)
{
    // The description is created on first use and kept in the object, so later calls skip that
    // step. On false, values is left untouched, which lets callers keep a default they set
    // beforehand.
    if (fRawDescription == nullptr && !CreateRawDescription())
        return false;
    auto service = GetRawDescriptionService();
    if (service == nullptr || fRawDescription == nullptr)
        return false;
    values = service->GetFrameValues(*fRawDescription);
    return true;
}
