// The display texts of the metadata collection and the exposure-record accessors.

#include "core/foundation/MessageFactory.h"
#include "core/metacollection/MetaCollection.h"
#include "core/metadata/GPSHelper.h"
#include "core/records/RawDescription.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Runs tables of inputs through the metadata collection's text formatters, then reads single bytes
// of a hand-filled exposure record through its accessors. Rationals travel as one 32-bit word with
// the numerator in the high half, so Packed(1, 250) is 65536 + 250 = 65786, and a denominator
// above 65535 would spill into the numerator. The tests share no fixture; each builds its own
// records and descriptions.
uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

TEST(MetaCollectionTexts, ShutterTexts)
{
    // 2/1280 and 1/640 are the same time but expect different texts, so the result depends on the
    // pair and not just on the ratio. From a minute on the text is minutes and two-digit seconds:
    // 125 s gives 2:05. A zero in either half gives an empty text.
    struct sCase {
        uint32_t packed;
        int32_t mark;
        const char* text;
    } cases[] = {
        {Packed(1, 250), 255, "1/250"},  {Packed(1, 45), 255, "1/45"},
        {Packed(1, 640), 255, "1/640"},  {Packed(2, 1280), 255, "1/650"},
        {Packed(3, 10), 255, "1/3"},     {Packed(1, 20000), 255, "1/16000"},
        {Packed(1, 2), 255, "0.5"},      {Packed(2, 1), 255, "2"},
        {Packed(10, 1), 255, "10"},      {Packed(90, 1), 255, "1:30"},
        {Packed(125, 1), 255, "2:05"},   {Packed(1, 250), 1, "1/250 [E]"},
        {Packed(1, 60), 255, "1/60"},    {Packed(1, 1), 255, "1"},
        {Packed(1, 0), 255, ""},         {Packed(0, 5), 255, ""},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(FormatShutterText(c.packed, c.mark), c.text) << (c.packed >> 16) << "/" << (c.packed & 0xFFFF);
}

TEST(MetaCollectionTexts, ApertureTexts)
{
    // Values move to a nominal stop: 4.4 prints as 4.5 and 3.6 as 3.4. 8 keeps its decimal, while
    // 11.3 loses it.
    struct sCase {
        uint32_t packed;
        const char* text;
    } cases[] = {
        {Packed(56, 10), "5.6"}, {Packed(566, 100), "5.6"}, {Packed(113, 10), "11"}, {Packed(22, 1), "22"},
        {Packed(44, 10), "4.5"}, {Packed(36, 10), "3.4"},   {Packed(8, 1), "8.0"},   {Packed(0, 1), ""},
        {Packed(4, 0), ""},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(FormatApertureText(c.packed), c.text) << (c.packed >> 16) << "/" << (c.packed & 0xFFFF);
}

TEST(MetaCollectionTexts, ConverterAndExtensionFromTheRecord)
{
    // The converter code is an exponent in 24ths: 2^(12/24) is 1.4 and 2^(-12/24) is 0.7.
    // Extension 32 is 26 + 6, which yields both the 26 mm tube and the macro converter.
    struct sCase {
        int8_t converter;
        uint8_t extension;
        const char* converterText;
        const char* extensionText;
    } cases[] = {
        {24, 0, "2", ""},
        {12, 0, "1.4", ""},
        {0, 26, "", "26 mm"},
        {0, 32, "Macro Converter", "26 mm"},
        {24, 32, "2, Macro Converter", "26 mm"},
        {0, 6, "Macro Converter", ""},
        {0, 0, "", ""},
        {-12, 0, "0.7", ""},
    };
    for (const sCase& c : cases) {
        uint8_t record[32] = {};
        // The record holds unsigned bytes, so -12 is stored as 244 and has to be read back as
        // signed to give 0.7.
        record[19] = uint8_t(c.converter);
        record[20] = c.extension;
        EXPECT_EQ(FormatConverterText(record), c.converterText) << int(c.converter) << " " << int(c.extension);
        EXPECT_EQ(FormatExtensionText(record), c.extensionText) << int(c.converter) << " " << int(c.extension);
    }
}

TEST(MetaCollectionTexts, ProgramMeteringAndFocusMode)
{
    EXPECT_EQ(FormatExposureProgramText(0), "");
    EXPECT_EQ(FormatExposureProgramText(3), "Aperture Prio");
    EXPECT_EQ(FormatExposureProgramText(10), "Program Var.");
    EXPECT_EQ(FormatExposureProgramText(13), "Video");
    EXPECT_EQ(FormatExposureProgramText(14), "");
    EXPECT_EQ(FormatExposureProgramText(-1), "");
    EXPECT_EQ(FormatMeteringText(3), "Spot");
    EXPECT_EQ(FormatMeteringText(8), "External");
    EXPECT_EQ(FormatMeteringText(254), "CentreSpot");
    EXPECT_EQ(FormatMeteringText(9), "");
    CreateMessageFactory();
    // Only the presence of a text is checked, so the wording may change; 4 and 255 pin the upper
    // bound.
    for (int mode = 0; mode <= 3; ++mode)
        EXPECT_FALSE(FormatFocusModeText(mode).empty()) << mode;
    EXPECT_EQ(FormatFocusModeText(4), "");
    EXPECT_EQ(FormatFocusModeText(255), "");
}

TEST(MetaCollectionTexts, GpsPositionAndXmpAltitude)
{
    sGPSCoordinate latitude;
    // Seconds are cut, not rounded: 30.7 prints as 30. Minutes are padded with a space to two
    // places.
    latitude.degrees = 48, latitude.minutes = 8, latitude.seconds = 30.7, latitude.reference = 'N';
    EXPECT_EQ(FormatGPSPositionText(latitude), "48  8'30\" N");
    latitude.seconds = std::nan("");
    EXPECT_EQ(FormatGPSPositionText(latitude), "48  8' 0\" N") << "a damaged value prints as 0";

    // The sign goes into the reference, 1 for below sea level, and the numerator stays positive:
    // -25.5 becomes 255/10.
    struct sCase {
        double altitude;
        const char* text;
        const char* reference;
    } cases[] = {
        {123.5, "1235/10", "0"}, {100, "100/1", "0"},  {1234.5, "12345/10", "0"},
        {12.34, "1234/100", "0"}, {-25.5, "255/10", "1"}, {0, "0/1", "0"},
    };
    for (const sCase& c : cases) {
        std::string reference;
        EXPECT_EQ(CMetaCollection::FormatXMPAltitude(c.altitude, &reference), c.text) << c.altitude;
        EXPECT_EQ(reference, c.reference) << c.altitude;
    }
    EXPECT_EQ(CMetaCollection::FormatXMPAltitude(INFINITY, nullptr), "");
}

TEST(MetaCollectionTexts, ExposureRecordAccessors)
{
    // Starts at 5 so that the -1 below proves the call wrote to it even for a null description.
    int32_t index = 5;
    EXPECT_TRUE(GetVLensType(index, static_cast<const sRawDescription*>(nullptr)));
    EXPECT_EQ(index, -1);

    sRawDescription description;
    EXPECT_TRUE(GetVLensType(index, &description)) << "no record";
    // There is still no record here; the sensor type alone turns the answer to false.
    description.ccdType = 18;
    EXPECT_FALSE(GetVLensType(index, &description));
    description.ccdType = 19;
    EXPECT_FALSE(GetVLensType(index, &description));

    description.hasExposureRecord = true;
    EXPECT_FALSE(GetVLensType(index, &description)) << "an identified lens";
    int32_t code = -7;
    EXPECT_FALSE(GetLensAperture(code, &description));
    description.exposureRecord[23] = 1;
    EXPECT_TRUE(GetVLensType(index, &description));
    EXPECT_EQ(index, -1);
    EXPECT_FALSE(GetLensAperture(code, &description)) << "bit 1 clear";
    // 3 sets bits 0 and 1. Byte 7 then comes back unchanged as the aperture code.
    description.exposureRecord[23] = 3;
    description.exposureRecord[7] = 60;
    EXPECT_TRUE(GetLensAperture(code, &description));
    EXPECT_EQ(code, 60);

    // 0x50 sets bits 4 and 6, enough for both lens flags. The byte 23 check below relies on the 3
    // stored earlier, so the order of these steps matters.
    description.exposureRecord[16] = 0x50;
    EXPECT_TRUE(IsLensAutoCropFlagSet(&description));
    EXPECT_TRUE(IsZoomLensFlagSet(description.exposureRecord));
    EXPECT_TRUE(ExposureRecordHasFlag23Bit1(description.exposureRecord));
    EXPECT_FALSE(IsLensAutoCropFlagSet(nullptr));

    // Byte 13 is still zero at this point; storing 40 there flips the answer.
    description.backModel = 64;
    EXPECT_TRUE(IsBackType64WithoutFocalCode(&description, 1));
    EXPECT_FALSE(IsBackType64WithoutFocalCode(&description, 255));
    description.exposureRecord[13] = 40;
    EXPECT_FALSE(IsBackType64WithoutFocalCode(&description, 1));

    description.serialNumberString = "AB012345";
    EXPECT_EQ(GetCameraSerialNumber(&description), "AB012345");
    EXPECT_EQ(GetCameraSerialNumber(nullptr), "");
}

TEST(MetaCollectionTexts, EmptyCollection)
{
    CMetaCollection empty(nullptr);
    EXPECT_EQ(empty.GetSizeText(), "");
    EXPECT_EQ(empty.GetSummaryText(), "");
    EXPECT_EQ(empty.manualLensIndex, -1);
    EXPECT_EQ(empty.manualApertureCode, -1);
    sExifInfo info;
    // Succeeds without a file: make and version are still filled in, and a negative aperture means
    // none is known.
    EXPECT_TRUE(empty.ExifInfo(info));
    EXPECT_EQ(info.make, "Varnelholm");
    EXPECT_EQ(info.version, "0210");
    EXPECT_LT(info.maxAperture, 0);
}

}  // namespace
