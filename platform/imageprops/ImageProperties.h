/*
 * Models image metadata as a small tree of tagged values. A sPropertyValue carries one payload
 * chosen by its kind, and a CPropertyDictionary keeps key and value pairs in a vector that is
 * searched from the front. Nesting goes through a shared pointer from a value back to a
 * dictionary, so copies of a value share the nested dictionary. Callers build values with the
 * static factories, store them with Set, and read them back with Find or FindDictionary, using the
 * string constants below as keys.
 */
#pragma once
// Image-property dictionaries: the nested metadata dictionaries (IPTC, TIFF, Exif, ExifAux,
// GPS) with which an image is described when it is read or written. A dictionary maps text
// keys, in the order they were first put, to texts, integers, doubles, arrays of those, or
// nested dictionaries. The key constants hold the field names exiftool uses for the tags.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Declared ahead because a value points to a dictionary while a dictionary stores values;
// shared_ptr accepts the type while it is still incomplete.
class CPropertyDictionary;

// A tagged value whose payloads are separate members, not a union. Read the member that kind
// names; the others hold defaults when the value comes from a factory, and equality ignores them.
struct sPropertyValue {
    enum eKind { kText, kInteger, kDouble, kArray, kDictionary };
    // A default-constructed value is therefore an empty text, not a "nothing" value. Absence is
    // expressed by the key not being in the dictionary.
    eKind kind = kText;
    std::string text;
    int64_t integer = 0;
    double real = 0;
    // The element type is the struct being defined, which std::vector allows for an incomplete
    // type as long as it is complete before members are used.
    std::vector<sPropertyValue> array;
    // Shared ownership: copying a value copies the pointer, so a change made to the nested
    // dictionary through one copy shows in the others. It may be null, and equality and
    // FindDictionary both allow for that.
    std::shared_ptr<CPropertyDictionary> dictionary;

    static sPropertyValue Text(std::string value);
    static sPropertyValue Integer(int64_t value);
    static sPropertyValue Double(double value);
    static sPropertyValue Array(std::vector<sPropertyValue> values);
    static sPropertyValue Dictionary(std::shared_ptr<CPropertyDictionary> value);
    // Check the kind before reading a payload, since reading the wrong member gives its default
    // rather than an error.
    bool IsText() const { return kind == kText; }
    // True for both numeric kinds, so the caller still has to look at kind to choose between
    // integer and real.
    bool IsNumber() const { return kind == kInteger || kind == kDouble; }
    bool operator==(const sPropertyValue& other) const;
};

// Keys are unique because Set is the way in that the class offers, and it replaces before it
// appends. Lookups cost time in proportion to the number of entries, which suits dictionaries of a
// few dozen keys.
class CPropertyDictionary {
public:
    /// Replaces the value of a key that is there, else appends the key.
    void Set(const std::string& key, sPropertyValue value);
    /// The value, or null.
    const sPropertyValue* Find(const std::string& key) const;
    size_t Size() const { return entries_.size(); }
    bool IsEmpty() const { return entries_.empty(); }
    // The reference is to the live vector, so a Set made while iterating over it can invalidate
    // the iteration.
    const std::vector<std::pair<std::string, sPropertyValue>>& GetEntries() const { return entries_; }
    /// The nested dictionary under key, or null when absent or of another kind.
    const CPropertyDictionary* FindDictionary(const std::string& key) const;
    // Compares pair by pair in order: the same keys and values put in a different order make
    // unequal dictionaries.
    bool operator==(const CPropertyDictionary& other) const { return entries_ == other.entries_; }

private:
    // A vector rather than a map, so that iteration gives back the order in which keys were first
    // put.
    std::vector<std::pair<std::string, sPropertyValue>> entries_;
};

// The top level of an image's properties: its stored size and orientation (1 to 8).
inline constexpr const char* kCGImagePropertyPixelWidth = "ImageWidth";
inline constexpr const char* kCGImagePropertyPixelHeight = "ImageHeight";
// The same string as the TIFF orientation key further down. The two are told apart by the
// dictionary they are looked up in: this one at the top level, the other inside "IFD0".
inline constexpr const char* kCGImagePropertyOrientation = "Orientation";

// The dictionaries of an image's properties.
inline constexpr const char* kCGImagePropertyIPTCDictionary = "IPTC";
// The value is the group name IFD0, not "TIFF", so code that looks the dictionary up by a literal
// must use that spelling.
inline constexpr const char* kCGImagePropertyTIFFDictionary = "IFD0";
inline constexpr const char* kCGImagePropertyExifDictionary = "ExifIFD";
inline constexpr const char* kCGImagePropertyExifAuxDictionary = "XMP-aux";
inline constexpr const char* kCGImagePropertyGPSDictionary = "GPS";

// IPTC.
inline constexpr const char* kCGImagePropertyIPTCByline = "By-line";
inline constexpr const char* kCGImagePropertyIPTCCaptionAbstract = "Caption-Abstract";
inline constexpr const char* kCGImagePropertyIPTCKeywords = "Keywords";
inline constexpr const char* kCGImagePropertyIPTCObjectName = "ObjectName";
inline constexpr const char* kCGImagePropertyIPTCCopyrightNotice = "CopyrightNotice";
inline constexpr const char* kCGImagePropertyIPTCSubLocation = "Sub-location";
inline constexpr const char* kCGImagePropertyIPTCCountryPrimaryLocationCode = "Country-PrimaryLocationCode";
inline constexpr const char* kCGImagePropertyIPTCSubjectReference = "SubjectReference";
inline constexpr const char* kCGImagePropertyIPTCObjectAttributeReference = "ObjectAttributeReference";
inline constexpr const char* kCGImagePropertyIPTCBylineTitle = "By-lineTitle";
inline constexpr const char* kCGImagePropertyIPTCHeadline = "Headline";
inline constexpr const char* kCGImagePropertyIPTCWriterEditor = "Writer-Editor";
inline constexpr const char* kCGImagePropertyIPTCDateCreated = "DateCreated";
inline constexpr const char* kCGImagePropertyIPTCCity = "City";
inline constexpr const char* kCGImagePropertyIPTCProvinceState = "Province-State";
inline constexpr const char* kCGImagePropertyIPTCCountryPrimaryLocationName = "Country-PrimaryLocationName";
inline constexpr const char* kCGImagePropertyIPTCCredit = "Credit";
inline constexpr const char* kCGImagePropertyIPTCSpecialInstructions = "SpecialInstructions";
inline constexpr const char* kCGImagePropertyIPTCSource = "Source";
inline constexpr const char* kCGImagePropertyIPTCOriginalTransmissionReference = "OriginalTransmissionReference";
inline constexpr const char* kCGImagePropertyIPTCStarRating = "Rating";

// Exif.
inline constexpr const char* kCGImagePropertyExifVersion = "ExifVersion";
inline constexpr const char* kCGImagePropertyExifDateTimeOriginal = "DateTimeOriginal";
// The constant says digitized but the key is "CreateDate"; the original capture time is the
// separate "DateTimeOriginal" above.
inline constexpr const char* kCGImagePropertyExifDateTimeDigitized = "CreateDate";
inline constexpr const char* kCGImagePropertyExifISOSpeedRatings = "ISO";
inline constexpr const char* kCGImagePropertyExifExposureTime = "ExposureTime";
inline constexpr const char* kCGImagePropertyExifShutterSpeedValue = "ShutterSpeedValue";
inline constexpr const char* kCGImagePropertyExifFNumber = "FNumber";
inline constexpr const char* kCGImagePropertyExifApertureValue = "ApertureValue";
inline constexpr const char* kCGImagePropertyExifFocalLength = "FocalLength";
inline constexpr const char* kCGImagePropertyExifExposureProgram = "ExposureProgram";
inline constexpr const char* kCGImagePropertyExifMeteringMode = "MeteringMode";
inline constexpr const char* kCGImagePropertyExifFlash = "Flash";
inline constexpr const char* kCGImagePropertyExifSubjectDistance = "SubjectDistance";
inline constexpr const char* kCGImagePropertyExifMaxApertureValue = "MaxApertureValue";
inline constexpr const char* kCGImagePropertyExifFocalLenIn35mmFilm = "FocalLengthIn35mmFormat";
// Spelled differently from the top-level "ImageWidth", so the size recorded in Exif and the stored
// size can differ without clashing.
inline constexpr const char* kCGImagePropertyExifPixelXDimension = "ExifImageWidth";
inline constexpr const char* kCGImagePropertyExifPixelYDimension = "ExifImageHeight";

// GPS.
inline constexpr const char* kCGImagePropertyGPSVersion = "GPSVersionID";
inline constexpr const char* kCGImagePropertyGPSLatitude = "GPSLatitude";
inline constexpr const char* kCGImagePropertyGPSLatitudeRef = "GPSLatitudeRef";
inline constexpr const char* kCGImagePropertyGPSLongitude = "GPSLongitude";
inline constexpr const char* kCGImagePropertyGPSLongitudeRef = "GPSLongitudeRef";
inline constexpr const char* kCGImagePropertyGPSAltitude = "GPSAltitude";
inline constexpr const char* kCGImagePropertyGPSAltitudeRef = "GPSAltitudeRef";
inline constexpr const char* kCGImagePropertyGPSTimeStamp = "GPSTimeStamp";

// ExifAux and TIFF.
inline constexpr const char* kCGImagePropertyExifAuxLensModel = "LensModel";
inline constexpr const char* kCGImagePropertyExifAuxSerialNumber = "SerialNumber";
inline constexpr const char* kCGImagePropertyTIFFMake = "Make";
inline constexpr const char* kCGImagePropertyTIFFModel = "Model";
inline constexpr const char* kCGImagePropertyTIFFDocumentName = "DocumentName";
inline constexpr const char* kCGImagePropertyTIFFOrientation = "Orientation";
inline constexpr const char* kCGImagePropertyTIFFSoftware = "Software";
// The key is "ModifyDate", which keeps it distinct from the two Exif dates, "DateTimeOriginal" and
// "CreateDate".
inline constexpr const char* kCGImagePropertyTIFFDateTime = "ModifyDate";
