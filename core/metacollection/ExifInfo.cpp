// The EXIF record of a metadata collection and its two writers: TIFF tags (IFD0 and the
// Exif directory) and XMP properties.

#include "core/metacollection/MetaCollection.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/LensCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RecordLens.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/RawDescription.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The TIFF tag in IFD0 that points to the Exif directory. WriteTags finds or creates the directory
// under this number.
constexpr uint32_t kExifDirectoryTag = 34665;
// Field type codes as TIFF numbers them. The code passed to SetTag must match the layout of the
// value behind the pointer: one 16-bit or 32-bit integer, a numerator and denominator pair, or
// plain bytes.
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;
constexpr uint16_t kTypeUndefined = 7;
constexpr uint16_t kTypeSRational = 10;

// Positions in the XMP property table.
enum eXmpProperty : int32_t {
    // The numbers are indexes, so they must move together with the table. If an entry is inserted
    // there and these stay put, the values land under the wrong property names.
    kXmpExifVersion = 34,
    kXmpDateTimeOriginal = 35,
    kXmpDateTimeDigitized = 36,
    kXmpISOSpeedRatings = 37,
    kXmpExposureTime = 38,
    kXmpShutterSpeedValue = 39,
    kXmpFNumber = 40,
    kXmpApertureValue = 41,
    kXmpFocalLength = 42,
    kXmpFocalLengthIn35mmFilm = 43,
    kXmpExposureProgram = 44,
    kXmpFlash = 45,
    kXmpMeteringMode = 46,
    kXmpSubjectDistance = 47,
    kXmpMaxApertureValue = 48,
    kXmpFocalPlaneXResolution = 49,
    kXmpFocalPlaneYResolution = 50,
    kXmpFocalPlaneResolutionUnit = 51,
    kXmpGPSVersionID = 52,
    kXmpGPSLatitude = 53,
    kXmpGPSLongitude = 54,
    kXmpGPSAltitude = 55,
    kXmpGPSAltitudeRef = 56,
    kXmpGPSTimeStamp = 57,
    kXmpLens = 58,
    kXmpSerialNumber = 59,
    kXmpMake = 60,
    kXmpModel = 61,
};

// A packed ratio holds its numerator in the high 16 bits and its denominator in the low 16: 1/125
// s is 0x0001007D. A zero in either half counts as no value, which also keeps the division and the
// logarithm that follow finite.
bool IsValidRatio(uint32_t packed)
{
    return (packed >> 16) != 0 && (packed & 0xFFFF) != 0;
}

// The denominator must not be zero, so callers test the ratio with IsValidRatio first.
double RatioValue(uint32_t packed)
{
    return double(packed >> 16) / double(packed & 0xFFFF);
}

void SetShort(CImageFileDirectory& directory, uint32_t id, uint32_t value)
{
    // The tag takes one 16-bit element by address, so the value is narrowed into a variable of
    // that width. Only the low 16 bits survive; callers limit larger values beforehand where that
    // matters, as ExifInfo does for the ISO.
    auto v = static_cast<uint16_t>(value);
    directory.SetTag(id, 1, kTypeShort, &v, true);
}

void SetRational(CImageFileDirectory& directory, uint32_t id, uint32_t numerator, uint32_t denominator)
{
    uint32_t values[2] = {numerator, denominator};
    directory.SetTag(id, 1, kTypeRational, values, true);
}

void SetPackedRational(CImageFileDirectory& directory, uint32_t id, uint32_t packed)
{
    SetRational(directory, id, packed >> 16, packed & 0xFFFF);
}

// The decimal rational of a positive value (0 gives 0/1).
std::pair<int32_t, int32_t> DecimalRational(double value)
{
    int32_t numerator = 0, denominator = 1;
    DoubleToRational(value, numerator, denominator);
    return {numerator, denominator};
}

std::string DecimalRationalText(double value)
{
    auto [n, d] = DecimalRational(value);
    return FormatString("%d/%d", n, d);
}

// An APEX value as a ratio text. A negative value (an exposure longer than a second) is a
// signed decimal rational, "-3/1" for 8 s, as the EXIF tag holds it.
std::string ApexRatioText(double value)
{
    if (value < 0)
        return DecimalRationalText(value);
    // The packed form has two unsigned halves and no room for a sign, which is why negative values
    // have already left through the decimal form. An aperture value is negative too when the
    // f-number is below 1.
    uint32_t ratio = 0;
    ScaleToRatio(value, ratio);
    return RatioToText(ratio);
}

// EXIF defines the modes 0 to 6 and 255 for "other". Anything from 7 up becomes 255, including the
// 7, 8 and 254 that ExifInfo accepts from a platform image.
uint16_t ExifMeteringMode(uint16_t mode)
{
    return mode < 7 ? mode : 255;
}

}  // namespace

// Writes model and make into the given directory and everything else into its Exif subdirectory. A
// value whose flag is unset, or whose number marks it as absent, gets no tag. Returns false if the
// subdirectory cannot be added, by which time model and make are already set; otherwise the result
// is that of the final Flush.
bool sExifInfo::WriteTags(CImageFileDirectory& directory) const
{
    directory.SetStringTag(272, model.c_str());
    directory.SetStringTag(271, make.c_str());
    CImageFileDirectory* exif = directory.FindSubDirectory(kExifDirectoryTag);
    if (exif == nullptr)
        exif = directory.AddSubDirectory(kExifDirectoryTag);
    if (exif == nullptr)
        return false;

    // ExifVersion is four characters of undefined type without a terminator. A shorter text is
    // padded with spaces, a longer one cut.
    char versionBytes[4] = {' ', ' ', ' ', ' '};
    std::memcpy(versionBytes, version.data(), std::min<size_t>(4, version.size()));
    exif->SetTag(36864, 4, kTypeUndefined, versionBytes, true);
    // EXIF dates have their own layout, unlike the ISO style text kept for XMP. If captureDate is
    // set, it is formatted for both date tags and the text only decides whether the tag is
    // written; otherwise the text goes out unchanged.
    auto exifDate = [this](const std::string& text) {
        if (!captureDate)
            return text;
        char buffer[32] = {};
        captureDate->FormatExif(buffer, sizeof buffer);
        return std::string(buffer);
    };
    if (!dateTaken.empty())
        exif->SetStringTag(36867, exifDate(dateTaken).c_str());
    if (!dateDigitized.empty())
        exif->SetStringTag(36868, exifDate(dateDigitized).c_str());
    if (pixelWidth > 0 && pixelHeight > 0) {
        auto w = static_cast<uint32_t>(pixelWidth), h = static_cast<uint32_t>(pixelHeight);
        exif->SetTag(40962, 1, kTypeLong, &w, true);
        exif->SetTag(40963, 1, kTypeLong, &h, true);
    }
    if (hasIso)
        SetShort(*exif, 34855, iso);
    if (hasExposureProgram)
        SetShort(*exif, 34850, exposureProgram);
    if (hasMeteringMode)
        SetShort(*exif, 37383, ExifMeteringMode(meteringMode));
    if (hasFlash)
        SetShort(*exif, 37385, flash);
    if (hasExposureTime)
        SetPackedRational(*exif, 33434, exposureTime);
    // Passed as the APEX value itself rather than as a numerator and denominator pair, hence the
    // different last argument. The type is signed because exposures longer than a second give
    // negative values.
    if (hasShutterSpeed)
        exif->SetTag(37377, 1, kTypeSRational, &shutterSpeed, false);
    if (hasFNumber)
        SetPackedRational(*exif, 33437, fNumber);
    if (hasApertureValue)
        exif->SetTag(37378, 1, kTypeRational, &apertureValue, false);
    // The 35 mm equivalent and the focal plane resolution are written only alongside a focal
    // length.
    if (hasFocalLength) {
        SetPackedRational(*exif, 37386, focalLength);
        if (focalLength35mm > 0)
            SetShort(*exif, 41989, uint32_t(focalLength35mm));
        if (focalPlaneResolution > 0) {
            // Two decimals are kept by storing hundredths over 100, rounded to nearest: 1470.588
            // pixels per centimetre becomes 147059/100.
            auto hundredths = static_cast<uint32_t>(focalPlaneResolution * 100 + 0.5);
            SetRational(*exif, 41486, hundredths, 100);
            SetRational(*exif, 41487, hundredths, 100);
            // Unit 3 is the centimetre, matching the pixels per centimetre that ExifInfo computes.
            SetShort(*exif, 41488, 3);
        }
    }
    // A negative distance means unknown and writes nothing. Zero stands for infinity, which EXIF
    // expresses as a numerator of 0xFFFFFFFF.
    if (subjectDistance >= 0) {
        if (subjectDistance == 0) {
            SetRational(*exif, 37382, 0xFFFFFFFFu, 1);
        } else {
            // The distance is positive here, so the casts to unsigned lose no sign.
            auto [n, d] = DecimalRational(subjectDistance);
            SetRational(*exif, 37382, uint32_t(n), uint32_t(d));
        }
    }
    if (maxAperture >= 0) {
        auto [n, d] = DecimalRational(maxAperture);
        SetRational(*exif, 37381, uint32_t(n), uint32_t(d));
    }
    // Flush comes last, after every tag has been set in the subdirectory.
    return exif->Flush(false);
}

// The XMP counterpart of WriteTags: numbers become decimal text and ratios "n/d" text. For an
// absent value no call is made, so whatever the XMP data already holds for that property is left
// alone.
void sExifInfo::WriteProperties(CXMPData& xmp) const
{
    xmp.SetPropertyString(kXmpModel, model);
    xmp.SetPropertyString(kXmpMake, make);
    if (!serial.empty())
        xmp.SetPropertyString(kXmpSerialNumber, serial);
    // The text from an '@' onward is not written. Without an '@' find returns npos and substr
    // keeps the whole text; a text that starts with '@' would leave nothing, so it is skipped.
    if (!lens.empty() && lens[0] != '@')
        xmp.SetPropertyString(kXmpLens, lens.substr(0, lens.find('@')));
    xmp.SetPropertyString(kXmpExifVersion, version);
    // The dates go out as the stored text, without the EXIF formatting that WriteTags applies.
    if (!dateTaken.empty())
        xmp.SetPropertyString(kXmpDateTimeOriginal, dateTaken);
    if (!dateDigitized.empty())
        xmp.SetPropertyString(kXmpDateTimeDigitized, dateDigitized);
    if (hasIso)
        xmp.SetPropertyString(kXmpISOSpeedRatings, FormatString("%u", unsigned(iso)));
    if (hasExposureProgram)
        xmp.SetPropertyString(kXmpExposureProgram, FormatString("%u", unsigned(exposureProgram)));
    if (hasMeteringMode)
        xmp.SetPropertyString(kXmpMeteringMode, FormatString("%u", unsigned(ExifMeteringMode(meteringMode))));
    if (hasFlash)
        xmp.SetPropertyString(kXmpFlash, FormatString("%u", unsigned(flash)));
    if (hasExposureTime)
        xmp.SetPropertyString(kXmpExposureTime, RatioToText(exposureTime));
    if (hasShutterSpeed)
        xmp.SetPropertyString(kXmpShutterSpeedValue, ApexRatioText(shutterSpeed));
    if (hasFNumber)
        xmp.SetPropertyString(kXmpFNumber, RatioToText(fNumber));
    if (hasApertureValue)
        xmp.SetPropertyString(kXmpApertureValue, ApexRatioText(apertureValue));
    if (hasFocalLength) {
        xmp.SetPropertyString(kXmpFocalLength, RatioToText(focalLength));
        if (focalLength35mm > 0)
            xmp.SetPropertyString(kXmpFocalLengthIn35mmFilm, FormatString("%d", focalLength35mm));
        if (focalPlaneResolution > 0) {
            std::string resolution = DecimalRationalText(focalPlaneResolution);
            xmp.SetPropertyString(kXmpFocalPlaneXResolution, resolution);
            xmp.SetPropertyString(kXmpFocalPlaneYResolution, resolution);
            xmp.SetPropertyString(kXmpFocalPlaneResolutionUnit, "3");
        }
    }
    // 4294967295 is 0xFFFFFFFF, the same mark for infinity that WriteTags uses.
    if (subjectDistance >= 0)
        xmp.SetPropertyString(kXmpSubjectDistance,
                              subjectDistance == 0 ? "4294967295/1" : DecimalRationalText(subjectDistance));
    if (maxAperture > 0)
        xmp.SetPropertyString(kXmpMaxApertureValue, DecimalRationalText(maxAperture));
}

// Fills the record from one of two sources: the file itself if it is a platform image, otherwise
// the raw description. With neither, only lens, serial, dates and make are filled. Returns true in
// every case; what is missing shows in the flags and values of the record.
bool CMetaCollection::ExifInfo(sExifInfo& info) const
{
    // The reset clears all flags, so the steps below only need to set what they find. Anything a
    // caller put into the record earlier is lost.
    info = sExifInfo();
    const bool manual = IsLensSettingValid(manualLensIndex, manualApertureCode, manualFocusDistance);
    info.lens = GetExifLensText();
    info.serial = serialText_;
    const sRawDescription* r = description_.get();
    // Sets the f-number and its APEX value together, so the two cannot disagree: f/2.8 gives 2
    // log2(2.8), about 2.97. An invalid ratio leaves both unset.
    auto takeFNumber = [&info](uint32_t ratio) {
        if (!IsValidRatio(ratio))
            return;
        info.fNumber = ratio;
        info.hasFNumber = info.hasApertureValue = true;
        info.apertureValue = 2 * std::log2(RatioValue(ratio));
    };
    // The same for the exposure time, with the sign turned: 1/125 s gives a shutter speed value of
    // about 6.97, 8 s gives -3.
    auto takeExposureTime = [&info](uint32_t ratio) {
        if (!IsValidRatio(ratio))
            return;
        info.exposureTime = ratio;
        info.hasExposureTime = info.hasShutterSpeed = true;
        info.shutterSpeed = -std::log2(RatioValue(ratio));
    };
    if (file_ != nullptr && file_->GetKind() == CRawImageFile::kKindPlatformImage) {
        int32_t iso = file_->GetIso();
        // The tag has 16 bits, so the speed is limited rather than wrapped: 102400 is recorded as
        // 65535.
        info.iso = static_cast<uint16_t>(std::clamp(iso, 0, 65535));
        info.hasIso = iso != 0;
        takeFNumber(uint32_t(file_->GetFNumberRational()));
        takeExposureTime(uint32_t(file_->GetShutterRational()));
        info.subjectDistance = file_->GetSubjectDistance();
        info.maxAperture = file_->GetMaxApertureValue();
        info.model = file_->GetModel();
        int32_t program = file_->GetExposureProgram();
        if (program >= 1 && program <= 9) {
            info.exposureProgram = uint16_t(program);
            info.hasExposureProgram = true;
        }
        int32_t metering = file_->GetMeteringMode();
        if ((metering >= 1 && metering <= 8) || metering == 254) {
            info.meteringMode = uint16_t(metering);
            info.hasMeteringMode = true;
        }
    } else if (r != nullptr) {
        // Descriptions below version 8 supply no ISO: hasIso stays false, both writers leave the
        // value out, and a trace line notes the version.
        if (r->captureInfoVersion >= 8) {
            info.iso = static_cast<uint16_t>(std::clamp(r->iso, 0, 65535));
            info.hasIso = true;
        } else {
            DebugTrace("CMetaCollection::ExifInfo rawCaptureInfoVersion=%d", r->captureInfoVersion);
        }
        takeExposureTime(r->shutterRational);
        // Without a valid manual lens setting this is 0, which fails IsValidRatio, so the aperture
        // of the description is used.
        uint32_t manualAperture = manual ? GetApertureRational(manualApertureCode) : 0;
        takeFNumber(IsValidRatio(manualAperture) ? manualAperture : r->apertureRational);
        uint32_t c = 0;
        // A valid manual setting supplies focal length, distance and maximum aperture as a set,
        // replacing what the exposure record and the description would give.
        if (manual) {
            c = static_cast<uint16_t>(GetLensFixedFocalLength(manualLensIndex));
            info.subjectDistance = manualFocusDistance;
            info.maxAperture = GetLensApertureAv(manualLensIndex);
        } else {
            const uint8_t* record = r->hasExposureRecord ? r->exposureRecord : nullptr;
            info.subjectDistance = GetRecordSubjectDistance(record);
            info.maxAperture = GetRecordMaxApertureValue(record);
            double f = r->focalLength;
            // The focal length must fit the 16-bit numerator below. The fraction is dropped, and
            // zero, negative, NaN or too large values give 0, meaning no focal length.
            c = f > 0 && f < 65536 ? static_cast<uint32_t>(f) : 0u;
        }
        if (c != 0) {
            // The shift binds before the or, giving c/1 in packed form: 80 mm is 0x00500001.
            info.focalLength = c << 16 | 1;
            info.hasFocalLength = true;
            // The diagonal serves only as a test that the factor can be used. The product is
            // truncated: a factor of 0.64 at 80 mm gives 51.
            auto [factor, diagonal] = GetSensorDiagonalFactor(r->ccdType);
            if (diagonal > 0)
                info.focalLength35mm = static_cast<int32_t>(factor * c);
            double pitch = GetSensorPixelPitchMeters(r->ccdType);
            // Pixels per centimetre from the pitch in metres: 6.8 micrometres gives about 1470.6.
            // The limits below accept pitches between 2 and 20 micrometres; outside them the
            // resolution stays unset.
            double resolution = pitch > 0 ? 0.01 / pitch : 0;
            if (resolution > 500 && resolution < 5000)
                info.focalPlaneResolution = resolution;
        }
        if (r->exposureProgram != 0) {
            info.exposureProgram = static_cast<uint16_t>(r->exposureProgram);
            info.hasExposureProgram = true;
        }
        // Recorded without a test for zero, since 0 is a valid EXIF flash value: the flash did not
        // fire.
        info.flash = r->exposureFlagC;
        info.hasFlash = true;
        if (r->meteringMode != 0) {
            info.meteringMode = static_cast<uint16_t>(r->meteringMode);
            info.hasMeteringMode = true;
        }
        if (r->backModel != 0) {
            info.model = GetBackModelName(r->backModel, r->ccdType);
            // A back the catalogue does not name keeps the description's model text rather
            // than writing an empty Model.
            if (info.model.empty())
                info.model = modelText_;
            // The body name follows the back's name as "back - body", unless the body is unknown
            // or the back model is an integrated camera.
            std::string body = GetCameraBodyName(r->cameraBodyType);
            if (body != "Unknown" && !IsIntegratedCameraType(r->backModel))
                info.model += " - " + body;
        }
    }
    CDateTime date;
    bool haveDate = false;
    if (file_ != nullptr) {
        // The date from the source information takes precedence over the file's capture date. The
        // fallback sets haveDate without knowing whether that date is filled, so the test for year
        // 0 below decides.
        haveDate = file_->GetSourceInfoDate(date);
        if (!haveDate) {
            date = file_->GetCaptureDate();
            haveDate = true;
        }
    }
    if (haveDate && date.GetYear() != 0) {
        info.dateTaken = FormatString("%04i-%02i-%02iT%02i:%02i:%02i", date.GetYear(), date.GetMonth(),
                                      date.GetDay(), date.GetHour(), date.GetMinute(), date.GetSecond());
        info.dateDigitized = info.dateTaken;
        // Makes WriteTags format its dates from this value. In the other branch it stays unset and
        // the stored texts are written as they are.
        info.captureDate = date;
    } else {
        info.dateTaken = dateTakenText_;
        info.dateDigitized = dateDigitizedText_;
    }
    info.make = "Varnelholm";
    return true;
}

bool CMetaCollection::WriteExifTags(CImageFileDirectory& directory, int32_t pixelWidth, int32_t pixelHeight) const
{
    sExifInfo info;
    ExifInfo(info);
    // The size must be set after ExifInfo, which resets the whole record. WriteTags writes it only
    // if both sides are positive.
    info.pixelWidth = pixelWidth;
    info.pixelHeight = pixelHeight;
    return info.WriteTags(directory);
}

bool CMetaCollection::WriteExifXMP(CXMPData& xmp) const
{
    sExifInfo info;
    ExifInfo(info);
    info.WriteProperties(xmp);
    // A position needs both latitude and longitude. Altitude and time are written only along with
    // a position, and the altitude reference only with an altitude.
    if (!xmpLatitude_.empty() && !xmpLongitude_.empty()) {
        xmp.SetPropertyString(kXmpGPSVersionID, "2.2.0.0");
        xmp.SetPropertyString(kXmpGPSLatitude, xmpLatitude_);
        xmp.SetPropertyString(kXmpGPSLongitude, xmpLongitude_);
        if (!xmpAltitude_.empty()) {
            xmp.SetPropertyString(kXmpGPSAltitude, xmpAltitude_);
            xmp.SetPropertyString(kXmpGPSAltitudeRef, xmpAltitudeRef_);
        }
        if (!xmpTime_.empty())
            xmp.SetPropertyString(kXmpGPSTimeStamp, xmpTime_);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The raw file object's capture metadata service

namespace {

// Connects raw file objects to the two writers above. Each call builds its own collection from the
// file and drops it on return, so the service itself holds no state.
class CMetaCollectionService : public CCaptureMetadataService {
public:
    bool WriteExifTags(CRawImageFile& file, CImageFileDirectory& directory, int32_t width,
                       int32_t height) const override
    {
        CMetaCollection collection(&file);
        return collection.WriteExifTags(directory, width, height);
    }
    bool AddCaptureMetadata(CRawImageFile& file, CXMPData& record) const override
    {
        CMetaCollection collection(&file);
        return collection.WriteExifXMP(record);
    }
};

}  // namespace

// Installs the service; it has to run before raw files are expected to write their metadata
// through this code.
void RegisterMetaCollection()
{
    SetCaptureMetadataService(std::make_shared<CMetaCollectionService>());
}
