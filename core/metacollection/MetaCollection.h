#pragma once
// CMetaCollection: the metadata of one open raw or image file, gathered once for an
// information display (short texts: size, shutter, aperture, ISO, focal length, lens,
// converter, extension, focus mode, program, flash, metering, EV and compensation, GPS
// position) and for the EXIF and XMP metadata written into exported files.
//
// Everything is derived from the file's raw description, whose 32-byte exposure record the
// camera reports, and from the file's GPS data. A collection is short-lived: the raw file's
// EXIF and XMP updates and the exports build one for a file, use it and drop it.
//
// sExifInfo condenses a collection into one record of EXIF values, written either as TIFF
// tags (IFD0 and the Exif directory) or as XMP properties. The Make written is always
// "Varnelholm".
//
// Lenses come from the lens catalogue: a lens that identifies itself gives the subject
// distance and the widest aperture of its catalogue entry, a manual lens its entry in the
// manual table, or the user's manual-lens choice when that stands. A lens the catalogue does
// not know gets neither value. The tilt and shift text comes from the lens info over the
// registered lens tables.

#include "core/foundation/DateTime.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class CIPTCHandler;
class CImageFileDirectory;
class CRawImageFile;
class CXMPData;
struct sGPSCoordinate;
struct sRawDescription;

/// One record of EXIF values. Packed ratios hold the numerator in the upper and the
/// denominator in the lower 16 bits; a packed ratio is valid when both are non-zero.
struct sExifInfo {
    std::string version = "0210";
    std::string make;
    std::string model;
    std::string dateTaken;
    std::string dateDigitized;
    /// The date the two texts come from, when they come from the capture date.
    std::optional<CDateTime> captureDate;
    std::string lens;
    std::string serial;
    uint16_t iso = 0;
    uint32_t exposureTime = 0;
    uint32_t fNumber = 0;
    uint32_t focalLength = 0;
    /// Metres; negative = not written; 0 = infinity.
    double subjectDistance = -1.0;
    /// APEX; negative = unknown and not written (0 would claim f/1.0).
    double maxAperture = -1.0;
    double shutterSpeed = 0.0;
    double apertureValue = 0.0;
    /// Pixels per centimetre; 0 = not written.
    double focalPlaneResolution = 0.0;
    int32_t focalLength35mm = 0;
    uint16_t exposureProgram = 0;
    uint16_t meteringMode = 0;
    uint16_t flash = 0;
    int32_t pixelWidth = 0;
    int32_t pixelHeight = 0;
    bool hasIso = false;
    bool hasExposureTime = false;
    bool hasShutterSpeed = false;
    bool hasFNumber = false;
    bool hasApertureValue = false;
    bool hasFocalLength = false;
    bool hasExposureProgram = false;
    bool hasMeteringMode = false;
    bool hasFlash = false;

    /// Model and Make into directory (IFD0), the Exif tags into its Exif directory (made
    /// when missing), which is then flushed. False when that flush fails.
    bool WriteTags(CImageFileDirectory& directory) const;
    /// The EXIF and TIFF properties of the record into an XMP record (GPS apart).
    void WriteProperties(CXMPData& xmp) const;
};

class CMetaCollection {
public:
    /// An empty collection: no file, empty texts, no manual lens.
    CMetaCollection();
    /// Everything built from the file; a null file gives an empty collection.
    explicit CMetaCollection(CRawImageFile* file);
    virtual ~CMetaCollection();
    CMetaCollection(const CMetaCollection&) = delete;
    CMetaCollection& operator=(const CMetaCollection&) = delete;

    CRawImageFile* GetFile() const { return file_; }
    const std::shared_ptr<sRawDescription>& GetDescription() const { return description_; }
    const CIPTCHandler* GetIPTC() const { return iptc_.get(); }
    int32_t GetWidth() const { return width_; }
    int32_t GetHeight() const { return height_; }
    const std::string& GetBaseName() const { return baseName_; }
    const std::string& GetModelText() const { return modelText_; }
    const std::string& GetSizeText() const { return sizeText_; }
    const std::string& GetShutterText() const { return shutterText_; }
    const std::string& GetISOText() const { return isoText_; }
    const std::string& GetFocalLengthText() const { return focalLengthText_; }
    const std::string& GetLensText() const { return lensText_; }
    const std::string& GetConverterText() const { return converterText_; }
    const std::string& GetExtensionText() const { return extensionText_; }
    const std::string& GetTiltShiftText() const { return tiltShiftText_; }
    const std::string& GetFocusModeText() const { return focusModeText_; }
    const std::string& GetExposureProgramText() const { return exposureProgramText_; }
    const std::string& GetFlashText() const { return flashText_; }
    const std::string& GetMeteringText() const { return meteringText_; }
    const std::string& GetEVText() const { return evText_; }
    const std::string& GetCompensationText() const { return compensationText_; }
    const std::string& GetSerialText() const { return serialText_; }
    const std::string& GetPositionText() const { return positionText_; }
    const std::string& GetDateTakenText() const { return dateTakenText_; }
    const std::string& GetDateDigitizedText() const { return dateDigitizedText_; }
    const std::string& GetXMPLatitude() const { return xmpLatitude_; }
    const std::string& GetXMPLongitude() const { return xmpLongitude_; }
    const std::string& GetXMPAltitude() const { return xmpAltitude_; }
    /// "0" above sea level, "1" below; empty without an altitude.
    const std::string& GetXMPAltitudeRef() const { return xmpAltitudeRef_; }
    const std::string& GetXMPTime() const { return xmpTime_; }

    /// The user's manual-lens choice, written by an exporter after construction.
    int32_t manualLensIndex = -1;
    int32_t manualApertureCode = -1;
    double manualFocusDistance = -1.0;

    /// The non-empty texts among focus mode, program, metering, flash and EV, joined ", ".
    std::string GetSummaryText() const;
    /// The aperture text ("f/5.6"), empty when the file gives none.
    std::string GetApertureText() const;
    /// The lens name for the EXIF record.
    std::string GetExifLensText() const;

    /// Fills the record from the collection; always true.
    bool ExifInfo(sExifInfo& info) const;
    /// ExifInfo with the pixel size, written as tags into directory.
    bool WriteExifTags(CImageFileDirectory& directory, int32_t pixelWidth, int32_t pixelHeight) const;
    /// ExifInfo written as XMP properties; true.
    bool WriteExifXMP(CXMPData& xmp) const;

    /// The XMP altitude text of an altitude in metres: "n/d" of the absolute value, d = 1,
    /// 10 or 100 by the hundredths; reference 1 below sea level.
    static std::string FormatXMPAltitude(double altitude, std::string* reference);

private:
    void BuildTexts();
    void TakeGPS();

    CRawImageFile* file_ = nullptr;
    std::unique_ptr<CIPTCHandler> iptc_;
    std::shared_ptr<sRawDescription> description_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::string modelText_;
    std::string baseName_;
    std::string sizeText_;
    std::string shutterText_;
    std::string apertureText_;
    std::string isoText_;
    std::string focalLengthText_;
    std::string lensText_;
    std::string converterText_;
    std::string extensionText_;
    std::string tiltShiftText_;
    std::string focusModeText_;
    std::string exposureProgramText_;
    std::string flashText_;
    std::string meteringText_;
    std::string evText_;
    std::string compensationText_;
    std::string serialText_;
    std::string positionText_;
    std::string dateTakenText_;
    std::string dateDigitizedText_;
    std::string xmpLatitude_;
    std::string xmpLongitude_;
    std::string xmpAltitude_;
    std::string xmpAltitudeRef_;
    std::string xmpTime_;
};

// Text builders; each returns an empty text when there is nothing to show.
std::string FormatShutterText(uint32_t exposureTime, int32_t exposureMark);
std::string FormatApertureText(uint32_t fNumber);
std::string FormatExtensionText(const uint8_t* record);
std::string FormatConverterText(const uint8_t* record);
/// "Tilt: 3.5 Shift: 1.5 Rot: 10" of a tilt/shift lens that the lens tables know; empty
/// otherwise.
std::string FormatTiltShiftText(const sRawDescription& description);
std::string FormatFocusModeText(int32_t mode);
std::string FormatExposureProgramText(int32_t program);
std::string FormatMeteringText(int32_t mode);
std::string FormatGPSPositionText(const sGPSCoordinate& coordinate);
/// The lens name of an exposure record: a manual lens's name in the manual table (its marketed
/// focal-length text with nominalFocal; the localized "Label#7" when the table has none);
/// else the focal lengths ("35-90", "80") with nominalFocal, or the lens-line word with the
/// focal lengths ("<word> 35-90@50"; " II", or "N" for the 150 mm, marks a second
/// generation). Empty without a record.
std::string FormatLensNameFromRecord(const uint8_t* record, bool nominalFocal);
/// The position text of a file with GPS data; empty otherwise.
std::string GetGPSPositionText(CRawImageFile* file);

// Exposure-record accessors; the description may be null.
bool GetVLensType(int32_t& index, const sRawDescription* description);
bool GetVLensType(int32_t& index, const CMetaCollection& collection);
bool GetVLensType(const uint8_t* record);
bool GetLensAperture(int32_t& code, const sRawDescription* description);
bool GetLensAperture(int32_t& code, const CMetaCollection& collection);
bool IsLensAutoCropFlagSet(const sRawDescription* description);
/// Whether the description's exposure record says no lens is attached: it names neither a
/// focal-length code (byte 13) nor a lens kind (byte 22). False without a record.
bool IsLensMissing(const sRawDescription* description);
bool ExposureRecordHasFlag16(const uint8_t* record);
bool IsZoomLensFlagSet(const uint8_t* record);
bool ExposureRecordHasFlag23(const uint8_t* record);
bool ExposureRecordHasFlag23Bit1(const uint8_t* record);
bool IsBackType64WithoutFocalCode(const sRawDescription* description, int32_t exposureMark);
std::string GetCameraSerialNumber(const sRawDescription* description);

/// (43.267 / d, d) with d the sensor diagonal in millimetres; (0, 0) for an unknown sensor.
std::pair<double, double> GetSensorDiagonalFactor(int32_t sensorType);

/// Registers the collection as the raw file object's capture metadata service.
void RegisterMetaCollection();
