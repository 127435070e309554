// XMP records and the image-property dictionaries, both ways.

#include "core/metadata/XMPDictionaries.h"

#include "core/metadata/XMPData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using V = sPropertyValue;

// Converts XMP records to image-property dictionaries and back, and checks the entries and
// properties that come out. A builder reads a CXMPData filled by property number and returns a
// dictionary, or null when the record gives it no entry. DictionaryToIPTCCore goes the other way
// and replaces whatever the record held. Single properties run through one table of cases, while
// values that need two properties, the nested contact dictionary and the return trip have tests of
// their own. The two directions are not exact inverses: some arrays and dates come back in another
// form.
V Texts(std::initializer_list<const char*> texts)
{
    std::vector<V> values;
    for (const char* t : texts)
        values.push_back(V::Text(t));
    return V::Array(values);
}

TEST(XMPDictionaries, EmptyRecordAndOnlyMake)
{
    // A record without properties must give null, not an empty dictionary, so callers can test the
    // pointer alone.
    CXMPData empty;
    EXPECT_EQ(IPTCCoreToDictionary(&empty), nullptr);
    EXPECT_EQ(TiffPropertiesToDictionary(&empty), nullptr);
    EXPECT_EQ(ExifPropertiesToDictionary(&empty), nullptr);
    EXPECT_EQ(ExifAuxPropertiesToDictionary(&empty), nullptr);
    EXPECT_EQ(GPSPropertiesToDictionary(&empty), nullptr);
    EXPECT_EQ(GPSPropertiesToDictionary(nullptr), nullptr);

    // Property 60 feeds the TIFF builder only. The other four must still return null, which shows
    // that each builder looks at its own properties and not at whether the record is empty.
    CXMPData make;
    make.SetPropertyString(60, "Varnelholm");
    auto tiff = TiffPropertiesToDictionary(&make);
    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(tiff->Size(), 1u);
    EXPECT_EQ(*tiff->Find(kCGImagePropertyTIFFMake), V::Text("Varnelholm"));
    EXPECT_EQ(IPTCCoreToDictionary(&make), nullptr);
    EXPECT_EQ(ExifPropertiesToDictionary(&make), nullptr);
    EXPECT_EQ(ExifAuxPropertiesToDictionary(&make), nullptr);
    EXPECT_EQ(GPSPropertiesToDictionary(&make), nullptr);
}

// One property set in a record, and the entry the builder puts for it (none when key is null).
TEST(XMPDictionaries, RecordToDictionaries)
{
    using Builder = std::function<std::unique_ptr<CPropertyDictionary>(const CXMPData*)>;
    // Each row sets one property, so a value the builder rejects leaves nothing and the whole
    // result is null: rating 7 or -1, "f" as a fraction, or a latitude without its hemisphere
    // letter. Fractions are divided, 1/125 giving 0.008 and 12345/100 giving 123.45, but a zero
    // denominator yields the numerator, so 1/0 reads as 1. Property 2 is split at its commas,
    // while 18 stays one element even with a semicolon in it. An altitude without property 56
    // still gets the reference 0.
    struct sCase {
        int32_t number;
        const char* text;
        Builder build;
        const char* key;
        V expected;
    } cases[] = {
        {2, "a, b", IPTCCoreToDictionary, kCGImagePropertyIPTCKeywords, Texts({"a", "b"})},
        {18, "x;y", IPTCCoreToDictionary, kCGImagePropertyIPTCBylineTitle, Texts({"x;y"})},
        {31, "5", IPTCCoreToDictionary, kCGImagePropertyIPTCStarRating, V::Integer(5)},
        {31, "7", IPTCCoreToDictionary, nullptr, {}},
        {31, "-1", IPTCCoreToDictionary, nullptr, {}},
        {21, "2014-05-20T10:15:00", IPTCCoreToDictionary, kCGImagePropertyIPTCDateCreated, V::Text("20140520")},
        {38, "1/125", ExifPropertiesToDictionary, kCGImagePropertyExifExposureTime, V::Double(0.008)},
        {42, "80/10", ExifPropertiesToDictionary, kCGImagePropertyExifFocalLength, V::Double(8)},
        {38, "1/0", ExifPropertiesToDictionary, kCGImagePropertyExifExposureTime, V::Double(1)},
        {40, "f", ExifPropertiesToDictionary, nullptr, {}},
        {39, "-3/1", ExifPropertiesToDictionary, kCGImagePropertyExifShutterSpeedValue, V::Double(-3)},
        {37, "200", ExifPropertiesToDictionary, kCGImagePropertyExifISOSpeedRatings, V::Array({V::Integer(200)})},
        {46, "255", ExifPropertiesToDictionary, kCGImagePropertyExifMeteringMode, V::Integer(255)},
        {45, "0", ExifPropertiesToDictionary, nullptr, {}},
        {52, "2.2.0.0", GPSPropertiesToDictionary, kCGImagePropertyGPSVersion,
         V::Array({V::Integer(2), V::Integer(2), V::Integer(0), V::Integer(0)})},
        {53, "48,51.3000S", GPSPropertiesToDictionary, kCGImagePropertyGPSLatitudeRef, V::Text("S")},
        {53, "48,51", GPSPropertiesToDictionary, nullptr, {}},
        {55, "12345/100", GPSPropertiesToDictionary, kCGImagePropertyGPSAltitude, V::Double(123.45)},
        {55, "120/1", GPSPropertiesToDictionary, kCGImagePropertyGPSAltitudeRef, V::Integer(0)},
        {57, "10:15:00.00", GPSPropertiesToDictionary, kCGImagePropertyGPSTimeStamp, V::Text("10:15:00.00")},
        {58, "HC 80", ExifAuxPropertiesToDictionary, kCGImagePropertyExifAuxLensModel, V::Text("HC 80")},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.number << " " << c.text);
        // A fresh record for each row keeps an earlier property from adding entries, which would
        // hide a null result.
        CXMPData data;
        data.SetPropertyString(c.number, c.text);
        auto dictionary = c.build(&data);
        if (c.key == nullptr) {
            EXPECT_EQ(dictionary, nullptr);
            continue;
        }
        ASSERT_NE(dictionary, nullptr);
        const V* value = dictionary->Find(c.key);
        ASSERT_NE(value, nullptr);
        // Quotients such as 1/125 have no exact binary form, so two doubles are compared within
        // 1e-12. If only one side is a double, the whole values are compared instead.
        if (c.expected.kind == V::kDouble && value->kind == V::kDouble)
            EXPECT_NEAR(value->real, c.expected.real, 1e-12);
        else
            EXPECT_EQ(*value, c.expected);
    }
}

TEST(XMPDictionaries, LatitudeAndAltitudeBelowSeaLevel)
{
    // 48 degrees and 51.3 minutes make 48 + 51.3 / 60 = 48.855. Neither the S nor the
    // below-sea-level mark turns a number negative: the side is told by the separate reference
    // entries alone.
    CXMPData data;
    data.SetPropertyString(53, "48,51.3000S");
    data.SetPropertyString(55, "255/10");
    data.SetPropertyString(56, "1");
    auto gps = GPSPropertiesToDictionary(&data);
    ASSERT_NE(gps, nullptr);
    EXPECT_NEAR(gps->Find(kCGImagePropertyGPSLatitude)->real, 48.855, 1e-12);
    // 25.5 is exact in binary, so plain equality is enough here, unlike for the latitude.
    EXPECT_EQ(*gps->Find(kCGImagePropertyGPSAltitude), V::Double(25.5));
    EXPECT_EQ(*gps->Find(kCGImagePropertyGPSAltitudeRef), V::Integer(1));
}

TEST(XMPDictionaries, OnlyContactFields)
{
    CXMPData data;
    data.SetPropertyString(6, "Lund");
    data.SetPropertyString(11, "a@example.org");
    auto iptc = IPTCCoreToDictionary(&data);
    ASSERT_NE(iptc, nullptr);
    // Two properties are set but the size is 1, because contact fields go together into one nested
    // dictionary instead of the top level.
    ASSERT_EQ(iptc->Size(), 1u);
    const V* contact = iptc->Find("CreatorContactInfo");
    ASSERT_NE(contact, nullptr);
    // The kind is asserted first because the next lines follow the dictionary pointer, which has a
    // meaning only for this kind.
    ASSERT_EQ(contact->kind, V::kDictionary);
    EXPECT_EQ(*contact->dictionary->Find("CiAdrCity"), V::Text("Lund"));
    EXPECT_EQ(*contact->dictionary->Find("CiEmailWork"), V::Text("a@example.org"));
}

// An IPTC dictionary of an image from outside, with values of every form.
TEST(XMPDictionaries, DictionaryToRecord)
{
    auto contact = std::make_shared<CPropertyDictionary>();
    contact->Set("CiAdrCity", V::Text("Lund"));
    contact->Set("CiTelWork", V::Integer(5));  // a number where a text belongs: skipped
    CPropertyDictionary iptc;
    iptc.Set(kCGImagePropertyIPTCKeywords, Texts({"a", "b"}));
    iptc.Set(kCGImagePropertyIPTCBylineTitle, Texts({"x", "y"}));
    iptc.Set(kCGImagePropertyIPTCStarRating, V::Integer(3));
    iptc.Set(kCGImagePropertyIPTCDateCreated, V::Text("20140520"));
    iptc.Set(kCGImagePropertyIPTCHeadline, V::Text(""));
    iptc.Set(kCGImagePropertyIPTCByline, V::Text("not an array"));
    iptc.Set(kCGImagePropertyIPTCCity, Texts({"not a text"}));
    iptc.Set(kCGImagePropertyIPTCCaptionAbstract, V::Double(2.5));
    iptc.Set(kCGImagePropertyIPTCObjectName, V::Text("Title"));
    iptc.Set("CreatorContactInfo", V::Dictionary(contact));
    CXMPData data;
    // Set before the conversion to show that the record is cleared: 60 is among the properties
    // expected to be unset below.
    data.SetPropertyString(60, "old");
    DictionaryToIPTCCore(&data, &iptc);
    // Keywords are joined with a comma and a blank, the byline title with a bare semicolon.
    EXPECT_EQ(data.GetPropertyString(2), "a, b");
    EXPECT_EQ(data.GetPropertyString(18), "x;y");
    EXPECT_EQ(data.GetPropertyString(31), "3");
    // The eight digits 20140520 gain their hyphens again. No time is added, so a record that had
    // one does not get it back from a dictionary.
    EXPECT_EQ(data.GetPropertyString(21), "2014-05-20");
    EXPECT_EQ(data.GetPropertyString(3), "Title");
    EXPECT_EQ(data.GetPropertyString(6), "Lund");
    // Five of these stand for the rejected values: the empty headline, the byline given as text,
    // the city given as an array, the caption given as a number and the numeric telephone entry.
    // The sixth, 60, is the old value.
    for (int32_t skipped : {19, 0, 22, 1, 10, 60})
        EXPECT_FALSE(data.IsPropertySet(skipped)) << skipped;

    // Seven digits are no full date, so nothing is written. The record still held the properties
    // of the previous call, and HasProperties being false shows they were cleared even though no
    // new one came in.
    CPropertyDictionary shortDate;
    shortDate.Set(kCGImagePropertyIPTCDateCreated, V::Text("2014052"));
    DictionaryToIPTCCore(&data, &shortDate);
    EXPECT_FALSE(data.HasProperties());
    // A null record must be accepted and do nothing; returning at all is the check.
    DictionaryToIPTCCore(nullptr, &iptc);

    // The way back of the whole-text array keeps 'x;y' as its one element.
    CXMPData back;
    DictionaryToIPTCCore(&back, &iptc);
    auto again = IPTCCoreToDictionary(&back);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(*again->Find(kCGImagePropertyIPTCBylineTitle), Texts({"x;y"}));
}

TEST(XMPDictionaries, KeysAndJoin)
{
    EXPECT_EQ(PropertyDictionaryKey(0), kCGImagePropertyIPTCByline);
    EXPECT_EQ(PropertyDictionaryKey(61), kCGImagePropertyTIFFModel);
    // The last two lie just outside the range 0 to 61, the others inside it: a valid property
    // number may have no dictionary key.
    for (int32_t none : {29, 30, 32, 43, 47, 51, -1, 62})
        EXPECT_FALSE(PropertyDictionaryKey(none).has_value()) << none;
    // An empty text still counts as an element and gets its separator, giving "a;". An element
    // that is no text is skipped together with its separator, so the last case starts with "b".
    EXPECT_EQ(JoinStringArray({V::Text("a"), V::Text("")}), "a;");
    EXPECT_EQ(JoinStringArray({}), "");
    EXPECT_EQ(JoinStringArray({V::Integer(1), V::Text("b"), V::Text("c")}), "b;c");
}

}  // namespace
