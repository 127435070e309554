// XMP properties and image-property dictionaries.

#include "core/metadata/XMPDictionaries.h"

#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/XMPData.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

// The contact fields sit in a dictionary of their own under this key, one level below the other
// IPTC entries.
const char* const kContactInfoKey = "CreatorContactInfo";

// Keys by property number; null where the property has none.
const char* const kKeys[CXMPHandler::kPropertyCount] = {
    kCGImagePropertyIPTCByline, kCGImagePropertyIPTCCaptionAbstract, kCGImagePropertyIPTCKeywords,
    kCGImagePropertyIPTCObjectName, kCGImagePropertyIPTCCopyrightNotice,
    "CiAdrExtadr", "CiAdrCity", "CiAdrRegion", "CiAdrPcode", "CiAdrCtry", "CiTelWork", "CiEmailWork", "CiUrlWork",
    "Scene", kCGImagePropertyIPTCSubLocation, kCGImagePropertyIPTCCountryPrimaryLocationCode,
    kCGImagePropertyIPTCSubjectReference, kCGImagePropertyIPTCObjectAttributeReference,
    kCGImagePropertyIPTCBylineTitle, kCGImagePropertyIPTCHeadline, kCGImagePropertyIPTCWriterEditor,
    kCGImagePropertyIPTCDateCreated, kCGImagePropertyIPTCCity, kCGImagePropertyIPTCProvinceState,
    kCGImagePropertyIPTCCountryPrimaryLocationName, kCGImagePropertyIPTCCredit,
    kCGImagePropertyIPTCSpecialInstructions, kCGImagePropertyIPTCSource,
    kCGImagePropertyIPTCOriginalTransmissionReference, nullptr, nullptr, kCGImagePropertyIPTCStarRating, nullptr,
    "UsageTerms",
    kCGImagePropertyExifVersion, kCGImagePropertyExifDateTimeOriginal, kCGImagePropertyExifDateTimeDigitized,
    kCGImagePropertyExifISOSpeedRatings, kCGImagePropertyExifExposureTime, kCGImagePropertyExifShutterSpeedValue,
    kCGImagePropertyExifFNumber, kCGImagePropertyExifApertureValue, kCGImagePropertyExifFocalLength, nullptr,
    kCGImagePropertyExifExposureProgram, kCGImagePropertyExifFlash, kCGImagePropertyExifMeteringMode,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    kCGImagePropertyGPSVersion, kCGImagePropertyGPSLatitude, kCGImagePropertyGPSLongitude,
    kCGImagePropertyGPSAltitude, kCGImagePropertyGPSAltitudeRef, kCGImagePropertyGPSTimeStamp,
    kCGImagePropertyExifAuxLensModel, kCGImagePropertyExifAuxSerialNumber, kCGImagePropertyTIFFMake,
    kCGImagePropertyTIFFModel,
};

// These are the table rows whose paths start with CreatorContactInfo; both directions use this
// test to choose between the outer and the nested dictionary.
bool IsContactField(int32_t number)
{
    return number >= 5 && number <= 12;
}

// The bag and seq properties of the IPTC range: creator, subject, Scene and SubjectCode. Each list
// item becomes one array element. Property 37 is a bag as well, but the Exif builder treats it
// separately because its items are integers.
bool IsItemList(int32_t number)
{
    return number == 0 || number == 2 || number == 13 || number == 16;
}

// These are plain texts in XMP but arrays in the dictionary, so the whole text goes out as a
// single element, without splitting at commas. On the way in, an array or a plain text is
// accepted.
bool IsWholeTextArray(int32_t number)
{
    return number == 17 || number == 18 || number == 20;
}

// The optional sign and leading digits of a text; 0 when there are none.
int64_t LeadingInteger(const std::string& text)
{
    // Reading stops at the first character that is not a digit, so " -12/5" gives -12.
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The test after each digit keeps the sum far from overflowing 64 bits and clamps the
        // result to the 32-bit range: "3000000000" gives 2147483647.
        if (value > INT32_MAX)
            return negative ? INT32_MIN : INT32_MAX;
    }
    return negative ? -value : value;
}

// A rational text "n/d" or "n": false when the text holds no digit. A zero denominator
// leaves the numerator.
bool RationalValue(const std::string& text, double& value, bool& negative)
{
    // The parser consumes the copy from the front, which leaves the slash as the first character
    // when a denominator follows. "28/10" gives 2.8. The value is a magnitude and the sign is
    // returned apart, because the altitude needs the two separately while the Exif values join
    // them again.
    std::string rest = text;
    uint32_t numerator = 0;
    bool overflow = false;
    if (!ParseUnsigned(numerator, negative, overflow, rest, 0))
        return false;
    value = numerator;
    if (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
        uint32_t denominator = 0;
        bool ignored = false;
        // A sign on the denominator is read but has no effect on the result.
        if (ParseUnsigned(denominator, ignored, overflow, rest, 0) && denominator != 0)
            value /= denominator;
    }
    return true;
}

// The first call asks for the number of items and the second fills the prepared vector, which is
// then cut to what was really delivered.
std::vector<std::string> Items(const CXMPData& data, int32_t number)
{
    int32_t count = data.GetPropertyArray(number, nullptr, 0);
    if (count <= 0)
        return {};
    std::vector<std::string> items(static_cast<size_t>(count));
    int32_t filled = data.GetPropertyArray(number, items.data(), count);
    items.resize(size_t(std::max(0, filled)));
    return items;
}

// An empty dictionary becomes null, so callers need to test the pointer alone.
std::unique_ptr<CPropertyDictionary> Result(std::unique_ptr<CPropertyDictionary> dictionary)
{
    return dictionary->IsEmpty() ? nullptr : std::move(dictionary);
}

// A property of any group satisfies this test. A builder may therefore start and still find
// nothing in its own range; Result then turns its empty dictionary into null.
bool HasAny(const CXMPData* data)
{
    return data != nullptr && data->CountProperties() >= 1;
}

// The properties of [first, last] as texts; null when there are none.
std::unique_ptr<CPropertyDictionary> TextDictionary(const CXMPData* data, int32_t first, int32_t last)
{
    // Both ends of the range are included. They index kKeys directly, so they must lie within the
    // property numbers.
    if (!HasAny(data))
        return nullptr;
    auto dictionary = std::make_unique<CPropertyDictionary>();
    for (int32_t number = first; number <= last; ++number) {
        std::string text = data->GetPropertyString(number);
        if (!text.empty() && kKeys[number] != nullptr)
            dictionary->Set(kKeys[number], sPropertyValue::Text(text));
    }
    return Result(std::move(dictionary));
}

// A text of an incoming value of an accepted form; empty otherwise.
std::string IncomingText(int32_t number, const sPropertyValue& value)
{
    // Item lists accept arrays alone, the whole-text group accepts arrays and texts, and the
    // remaining properties accept texts alone, with the rating as a special case. An empty result
    // tells the caller to leave the property unset.
    const bool arrayAccepted = IsItemList(number) || IsWholeTextArray(number);
    const bool textAccepted = !IsItemList(number);
    // The rating accepts numbers instead of texts. A real number is truncated toward zero, so 3.9
    // becomes "3"; the finite and size tests come before the cast because converting a value
    // outside the integer's range is undefined.
    if (number == 31)
        return value.kind == sPropertyValue::kInteger ? FormatString("%lld", static_cast<long long>(value.integer))
               : value.kind == sPropertyValue::kDouble && std::isfinite(value.real) && std::fabs(value.real) < 1e15
                   ? FormatString("%lld", static_cast<long long>(value.real))
                   : std::string();
    // For item lists SetPropertyString later turns the semicolons into ", ". The whole-text
    // properties have the text kind, so two elements "a" and "b" are stored there as "a;b".
    if (value.kind == sPropertyValue::kArray && arrayAccepted && !value.array.empty())
        return JoinStringArray(value.array);
    if (value.kind != sPropertyValue::kText || !textAccepted || value.text.empty())
        return {};
    // The compact form YYYYMMDD becomes YYYY-MM-DD. Shorter texts are dropped, which also keeps
    // the substr calls in range, and characters after the eighth are ignored.
    if (number == 21) {
        if (value.text.size() < 8)
            return {};
        return value.text.substr(0, 4) + "-" + value.text.substr(4, 2) + "-" + value.text.substr(6, 2);
    }
    return value.text;
}

}  // namespace

std::optional<std::string> PropertyDictionaryKey(int32_t number)
{
    if (number < 0 || number >= CXMPHandler::kPropertyCount || kKeys[number] == nullptr)
        return std::nullopt;
    return std::string(kKeys[number]);
}

std::string JoinStringArray(const std::vector<sPropertyValue>& array)
{
    std::string text;
    for (size_t i = 0; i < array.size(); ++i) {
        if (!array[i].IsText() || array[i].text.empty())
            continue;
        text += array[i].text;
        // The position in the array decides, not whether another text follows: "a", "", "b" gives
        // "a;b", while "a", "" gives "a;". List properties lose such a trailing separator when
        // their text is normalized.
        if (i + 1 < array.size())
            text += ";";
    }
    return text;
}

void DictionaryToIPTCCore(CXMPData* data, const CPropertyDictionary* dictionary)
{
    if (data == nullptr)
        return;
    // The record is emptied before the dictionary is looked at, so a null dictionary leaves no old
    // values behind.
    data->ClearAllProperties();
    if (dictionary == nullptr)
        return;
    // This pointer borrows from the dictionary and is valid only while that lives. It stays null
    // when the entry is missing or is not a dictionary.
    const CPropertyDictionary* contact = nullptr;
    if (const sPropertyValue* value = dictionary->Find(kContactInfoKey);
        value != nullptr && value->kind == sPropertyValue::kDictionary)
        contact = value->dictionary.get();
    for (int32_t number = 0; number <= 33; ++number) {
        if (kKeys[number] == nullptr)
            continue;
        // Contact fields are sought in the nested dictionary alone; without one they are skipped
        // and not looked for in the outer dictionary.
        const CPropertyDictionary* source = IsContactField(number) ? contact : dictionary;
        const sPropertyValue* value = source != nullptr ? source->Find(kKeys[number]) : nullptr;
        if (value == nullptr)
            continue;
        std::string text = IncomingText(number, *value);
        // Skipping empty texts keeps the flag clear for rejected values, where SetPropertyString
        // would set it.
        if (!text.empty())
            data->SetPropertyString(number, text);
    }
}

std::unique_ptr<CPropertyDictionary> IPTCCoreToDictionary(const CXMPData* data)
{
    if (!HasAny(data))
        return nullptr;
    auto dictionary = std::make_unique<CPropertyDictionary>();
    // Created with the first contact field, so a record without contact data gets no empty nested
    // entry.
    std::shared_ptr<CPropertyDictionary> contact;
    for (int32_t number = 0; number <= 33; ++number) {
        std::string text = data->GetPropertyString(number);
        if (text.empty() || kKeys[number] == nullptr)
            continue;
        const char* key = kKeys[number];
        if (IsContactField(number)) {
            if (contact == nullptr)
                contact = std::make_shared<CPropertyDictionary>();
            contact->Set(key, sPropertyValue::Text(text));
        } else if (IsItemList(number)) {
            std::vector<sPropertyValue> items;
            for (std::string& item : Items(*data, number))
                items.push_back(sPropertyValue::Text(std::move(item)));
            dictionary->Set(key, sPropertyValue::Array(std::move(items)));
        } else if (IsWholeTextArray(number)) {
            dictionary->Set(key, sPropertyValue::Array({sPropertyValue::Text(text)}));
        } else if (number == 21) {
            // The reverse of the incoming conversion: the time after T is cut off, then the
            // hyphens are dropped, so YYYY-MM-DDThh:mm becomes YYYYMMDD. A text without T is used
            // whole.
            std::string date = text.substr(0, text.find('T'));
            std::erase(date, '-');
            dictionary->Set(key, sPropertyValue::Text(date));
        } else if (number == 31) {
            int64_t rating = LeadingInteger(text);
            // Ratings outside 0 to 5, such as -1, are left out and not clamped. A text without
            // digits reads as 0 and is put as 0.
            if (rating >= 0 && rating <= 5)
                dictionary->Set(key, sPropertyValue::Integer(rating));
        } else {
            dictionary->Set(key, sPropertyValue::Text(text));
        }
    }
    // The nested dictionary is attached after the loop, once its fields are complete.
    if (contact != nullptr)
        dictionary->Set(kContactInfoKey, sPropertyValue::Dictionary(contact));
    return Result(std::move(dictionary));
}

std::unique_ptr<CPropertyDictionary> TiffPropertiesToDictionary(const CXMPData* data)
{
    return TextDictionary(data, 60, 61);
}

std::unique_ptr<CPropertyDictionary> ExifAuxPropertiesToDictionary(const CXMPData* data)
{
    return TextDictionary(data, 58, 59);
}

std::unique_ptr<CPropertyDictionary> ExifPropertiesToDictionary(const CXMPData* data)
{
    if (!HasAny(data))
        return nullptr;
    auto dictionary = std::make_unique<CPropertyDictionary>();
    for (int32_t number = 34; number <= 51; ++number) {
        std::string text = data->GetPropertyString(number);
        // Property 45 has a key but is left out here; the others skipped by number, 43 and 47 to
        // 51, have no key.
        if (text.empty() || kKeys[number] == nullptr || number == 45)
            continue;
        const char* key = kKeys[number];
        // The branches follow the numbering: 34 to 36 are texts, 37 is a list of integers, 38 to
        // 42 are rationals, and the last branch is reached by 44 and 46. A property inserted into
        // this range would shift the meaning of these limits.
        if (number <= 36) {
            dictionary->Set(key, sPropertyValue::Text(text));
        } else if (number == 37) {
            std::vector<sPropertyValue> values;
            for (const std::string& item : Items(*data, number))
                values.push_back(sPropertyValue::Integer(LeadingInteger(item)));
            dictionary->Set(key, sPropertyValue::Array(std::move(values)));
        } else if (number <= 42) {
            double value = 0;
            bool negative = false;
            // A text without digits puts no entry, whereas the integer branch would put 0.
            if (RationalValue(text, value, negative))
                dictionary->Set(key, sPropertyValue::Double(negative ? -value : value));
        } else {
            dictionary->Set(key, sPropertyValue::Integer(LeadingInteger(text)));
        }
    }
    return Result(std::move(dictionary));
}

std::unique_ptr<CPropertyDictionary> GPSPropertiesToDictionary(const CXMPData* data)
{
    if (!HasAny(data))
        return nullptr;
    auto dictionary = std::make_unique<CPropertyDictionary>();
    for (int32_t number = 52; number <= 57; ++number) {
        std::string text = data->GetPropertyString(number);
        // The altitude reference, 56, is read together with the altitude in 55, so a reference
        // without an altitude gives no entry.
        if (text.empty() || number == 56)
            continue;
        const char* key = kKeys[number];
        if (number == 52) {
            // The version entry is a fixed array; the property's text decides just whether it is
            // put.
            std::vector<sPropertyValue> version;
            for (int64_t part : {2, 2, 0, 0})
                version.push_back(sPropertyValue::Integer(part));
            dictionary->Set(key, sPropertyValue::Array(std::move(version)));
        } else if (number == 53 || number == 54) {
            sGPSCoordinate coordinate;
            if (!ParseDMSText(coordinate, text))
                continue;
            // Minutes and seconds are brought to fractions of a degree. The entry below takes the
            // magnitude, since the hemisphere travels in the separate reference letter.
            double degrees = coordinate.degrees + coordinate.minutes / 60 + coordinate.seconds / 3600;
            dictionary->Set(key, sPropertyValue::Double(std::fabs(degrees)));
            // The cast to unsigned char is needed because toupper is undefined for negative
            // character values.
            char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(coordinate.reference)));
            dictionary->Set(number == 53 ? kCGImagePropertyGPSLatitudeRef : kCGImagePropertyGPSLongitudeRef,
                            sPropertyValue::Text(std::string(1, letter)));
        } else if (number == 55) {
            double altitude = 0;
            bool negative = false;
            if (!RationalValue(text, altitude, negative))
                continue;
            // Below sea level is carried by the reference, whether the record says so with
            // its own reference or with a negative altitude.
            const bool below = negative || LeadingInteger(data->GetPropertyString(56)) == 1;
            dictionary->Set(key, sPropertyValue::Double(altitude));
            // "-12/1" gives altitude 12 with reference 1, and "12/1" with a recorded reference of
            // 1 gives the same pair. A missing reference reads as 0, so an altitude without a sign
            // then counts as above sea level.
            dictionary->Set(kCGImagePropertyGPSAltitudeRef, sPropertyValue::Integer(below ? 1 : 0));
        } else {
            dictionary->Set(key, sPropertyValue::Text(text));
        }
    }
    return Result(std::move(dictionary));
}
