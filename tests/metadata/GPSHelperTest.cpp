// GPS positions: conversions and texts, the GPS directory written and read, the fix stack.

#include "core/metadata/GPSHelper.h"

#include "metadata/MetadataTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace MetadataTest;

namespace {

// Converts positions between signed degrees, degree-minute-second values and text, then sends them
// through the GPS directory of a small TIFF file. A fix goes from DegreesToDMS into the setters of
// CGPSHelper, through WriteGPSTags into the file, and back out through the getters of a second
// helper. Other tests put odd tag shapes and time stamps into the directory by hand, so the
// reading side is checked without the writing side.
sGPSCoordinate Dms(double d, double m, double s, char reference)
{
    sGPSCoordinate c;
    c.degrees = d;
    c.minutes = m;
    c.seconds = s;
    c.reference = reference;
    return c;
}

TEST(GPSConversions, DegreesToDegreesMinutesSeconds)
{
    // The sign moves into the reference letter: 'a' gives N or S, 'o' gives E or W, and 0 counts
    // as north. 151.2093 leaves 0.2093 * 60 = 12.558 minutes, then 0.558 * 60 = 33.48 seconds.
    // With -0.25 the degrees are 0, so only the W still tells the side. Another kind is stored as
    // the reference itself.
    struct sCase {
        char kind;
        double value;
        sGPSCoordinate expected;
    } cases[] = {
        {'a', -33.5, Dms(33, 30, 0, 'S')},
        {'o', 151.2093, Dms(151, 12, 33.48, 'E')},
        {'o', -0.25, Dms(0, 15, 0, 'W')},
        {'a', 0, Dms(0, 0, 0, 'N')},
        {'x', 10.5, Dms(10, 30, 0, 'x')},
    };
    for (const auto& c : cases) {
        sGPSCoordinate got;
        DegreesToDMS(got, c.kind, c.value);
        EXPECT_EQ(got.degrees, c.expected.degrees) << c.value;
        EXPECT_EQ(got.minutes, c.expected.minutes) << c.value;
        EXPECT_NEAR(got.seconds, c.expected.seconds, 1e-9) << c.value;
        EXPECT_EQ(got.reference, c.expected.reference) << c.value;
    }
}

TEST(GPSConversions, TextFormsBothWays)
{
    EXPECT_EQ(FormatDMSText(Dms(12, 15, 18, 'E')), "12,15.3000E");
    EXPECT_EQ(FormatDMSText(Dms(0, 0, 0, ' ')), "0,00.0000 ");
    // 10.5 seconds are 0.175 minutes; cutting instead of rounding gives 20.1749, which would read
    // back as 10.494 seconds.
    EXPECT_EQ(FormatDMSText(Dms(59, 20, 10.5, 'N')), "59,20.1749N") << "the last field is truncated";
    // Neither NaN nor 1e300 fits an integer, and C++ leaves such a conversion undefined. Just the
    // closing letter is compared, since the digits mean nothing here.
    EXPECT_EQ(FormatDMSText(Dms(NAN, 1e300, 0, 'N')).back(), 'N') << "no undefined conversion";

    struct sCase {
        const char* text;
        bool ok;
        // Holds what the output contains even after a failed parse. A bad letter leaves zeros and
        // a blank, while a wrong separator keeps the 59 before it. Degrees take three digits, so
        // 1234 leaves 123 and fails.
        sGPSCoordinate expected;
    } cases[] = {
        {"59,20.1750N", true, Dms(59, 20, 10.5, 'N')},
        {"59,20.1750n", true, Dms(59, 20, 10.5, 'N')},
        {"59,20,10N", true, Dms(59, 20, 10, 'N')},
        {" 151,12.558e", true, Dms(151, 12, 33.48, 'E')},
        {"59;20.1750N", false, Dms(59, 0, 0, 'N')},
        {"59,20.1750X", false, Dms(0, 0, 0, ' ')},
        {"59,20N", false, Dms(59, 20, 0, 'N')},
        {"N", false, Dms(0, 0, 0, 'N')},
        {"", false, Dms(0, 0, 0, ' ')},
        {"1234,10.5S", false, Dms(123, 0, 0, 'S')},
    };
    for (const auto& c : cases) {
        // Filled with values that no case expects, so a field the parser leaves untouched shows
        // up.
        sGPSCoordinate got = Dms(7, 7, 7, 'q');
        EXPECT_EQ(ParseDMSText(got, c.text), c.ok) << c.text;
        EXPECT_EQ(got.degrees, c.expected.degrees) << c.text;
        EXPECT_EQ(got.minutes, c.expected.minutes) << c.text;
        EXPECT_NEAR(got.seconds, c.expected.seconds, 1e-9) << c.text;
        EXPECT_EQ(got.reference, c.expected.reference) << c.text;
    }
}

void WriteFix(CImageFileDirectory& root, double latitude, double longitude, double altitude)
{
    CImageFileDirectory* gps = root.AddSubDirectory(CGPSHelper::kGPSDirectoryTag);
    CGPSHelper helper(gps);
    sGPSCoordinate c;
    DegreesToDMS(c, 'a', latitude);
    helper.SetLatitude(c);
    DegreesToDMS(c, 'o', longitude);
    helper.SetLongitude(c);
    helper.SetAltitude(altitude);
    // Comes after the setters, as it writes what they stored. A failed ASSERT_TRUE returns from
    // this function only, not from the calling test, and needs it to be void.
    ASSERT_TRUE(helper.WriteGPSTags());
}

TEST(GPSDirectory, WrittenFixReadsBackWithVersionAndAltitudeReference)
{
    for (bool bigEndian : {true, false}) {
        for (double altitude : {-12.5, 340.25}) {
            std::string path = TempPath("gps.tif");
            WriteSmallTiff(path, bigEndian, [&](CImageFileDirectory& root) { WriteFix(root, -33.5, 151.2093, altitude); });
            sReadFile file(path);
            CImageFileDirectory* gps = file.root.FindSubDirectory(CGPSHelper::kGPSDirectoryTag);
            ASSERT_NE(gps, nullptr);
            // GPSVersionID is the four bytes 2, 2, 0, 0 in this order in either file order.
            CTag* version = gps->FindTag(0);
            ASSERT_NE(version, nullptr);
            EXPECT_EQ(version->type, 1);
            EXPECT_EQ(std::vector<uint8_t>(version->value.bytes, version->value.bytes + 4),
                      (std::vector<uint8_t>{2, 2, 0, 0}));
            CTag* reference = gps->FindTag(5);
            ASSERT_NE(reference, nullptr) << "the altitude reference is written with the altitude";
            // The altitude itself has no sign: -12.5 is stored as 12.5 with reference 1, 340.25
            // with reference 0.
            EXPECT_EQ(reference->value.bytes[0], altitude < 0 ? 1 : 0);
            double magnitude = 0;
            uint32_t count = 0;
            uint16_t type = 0;
            EXPECT_EQ(gps->GetTagValues(6, count, type, sizeof magnitude, &magnitude, false), 1);
            EXPECT_DOUBLE_EQ(magnitude, std::fabs(altitude));

            CGPSHelper back(gps);
            EXPECT_EQ(back.GetLatitude().degrees, 33);
            EXPECT_EQ(back.GetLatitude().minutes, 30);
            EXPECT_EQ(back.GetLatitude().reference, 'S');
            EXPECT_EQ(back.GetLongitude().degrees, 151);
            // The tolerance is wider than in the conversion test because Exif keeps seconds as a
            // RATIONAL, a quotient of two 32-bit integers.
            EXPECT_NEAR(back.GetLongitude().seconds, 33.48, 1e-6);
            EXPECT_EQ(back.GetLongitude().reference, 'E');
            EXPECT_DOUBLE_EQ(back.GetAltitude(), altitude);
            // No time stamp is written; missing values count as 0.
            EXPECT_TRUE(back.IsTimeValid());
            EXPECT_EQ(back.FormatTime(), " 0:00:00.00");
        }
    }
    CGPSHelper none(nullptr);
    EXPECT_FALSE(none.WriteGPSTags());
}

TEST(GPSDirectory, CoordinatesOfAnotherShapeReadAsZero)
{
    std::string path = TempPath("gps_odd.tif");
    WriteSmallTiff(path, false, [](CImageFileDirectory& root) {
        CImageFileDirectory* gps = root.AddSubDirectory(CGPSHelper::kGPSDirectoryTag);
        const double two[2] = {10, 20};
        gps->SetTag(2, 2, 5, two, false);  // latitude with two values
        // The closing zero counts, so a proper reference such as E has two bytes.
        gps->SetStringTag(1, "NN");        // a reference of three bytes
        const uint32_t longs[3] = {1, 2, 3};
        gps->SetTag(4, 3, 4, longs, false);  // longitude as LONGs
        gps->SetStringTag(3, "E");
        const uint16_t stamp[3] = {10, 20, 30};
        gps->SetTag(7, 3, 3, stamp, false);  // time stamp as SHORTs
        const double altitudes[2] = {5, 6};
        gps->SetTag(6, 2, 5, altitudes, false);
    });
    sReadFile file(path);
    CGPSHelper helper(file.root.FindSubDirectory(CGPSHelper::kGPSDirectoryTag));
    EXPECT_EQ(helper.GetLatitude().degrees, 0);
    EXPECT_EQ(helper.GetLatitude().reference, ' ');
    EXPECT_EQ(helper.GetLongitude().degrees, 0);
    // Values and letter are read independently: the LONGs are dropped, yet the E stays.
    EXPECT_EQ(helper.GetLongitude().reference, 'E');
    EXPECT_EQ(helper.GetAltitude(), 0);
    EXPECT_EQ(helper.FormatTime(), " 0:00:00.00") << "a time stamp of another type counts as missing";
}

TEST(GPSTime, ValidWithinOneDay)
{
    CGPSHelper helper(nullptr);
    // Without a directory there is no time at all, whereas a directory lacking tag 7 counts as
    // 0:00:00.
    EXPECT_TRUE(helper.FormatTime().empty());
    helper.SetTime(7, 5, 9);
    EXPECT_EQ(helper.FormatTime(), " 7:05:09.00");
    helper.SetTime(25, 0, 0);
    EXPECT_FALSE(helper.IsTimeValid());
    EXPECT_TRUE(helper.FormatTime().empty());
    // 24:00:00 is the upper limit and still valid.
    helper.SetTime(24, 0, 0);
    EXPECT_TRUE(helper.IsTimeValid());
    helper.SetTime(0, 0, -1);
    EXPECT_FALSE(helper.IsTimeValid());
}

}  // namespace

TEST(GPSTime, RoundedSecondsCarryIntoMinutesAndHours)
{
    const struct {
        double stamp[3];
        const char* text;
    } cases[] = {
        {{10, 20, 30}, "10:20:30.00"},
        {{10, 20, 59.7}, "10:21:00.00"},
        {{10, 59, 59.6}, "11:00:00.00"},
        {{10, 20, 29.4}, "10:20:29.00"},
    };
    for (const auto& c : cases) {
        std::string path = TempPath("gps_time.tif");
        WriteSmallTiff(path, false, [&](CImageFileDirectory& root) {
            CImageFileDirectory* gps = root.AddSubDirectory(CGPSHelper::kGPSDirectoryTag);
            gps->SetTag(7, 3, 5, c.stamp, false);
        });
        sReadFile file(path);
        CGPSHelper helper(file.root.FindSubDirectory(CGPSHelper::kGPSDirectoryTag));
        EXPECT_EQ(helper.FormatTime(), c.text) << c.stamp[2];
    }
}
