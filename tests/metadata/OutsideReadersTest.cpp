// Our XMP, IPTC and GPS blocks judged by exiftool, and exiftool's blocks read by us, in
// small TIFF files of both byte orders.

#include "core/metadata/GPSHelper.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/XMPData.h"

#include "metadata/MetadataTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace MetadataTest;

namespace {

// Exchanges metadata with exiftool in both directions through small TIFF files, so that our writer
// and our reader are not judged only by each other. One test fills the main directory through
// WriteOurBlocks and compares exiftool's answers, another lets exiftool write and reads its
// blocks, and the third reads exiftool's Latin text and writes it again. The bool parameter picks
// the byte order and the file name. A value changed in WriteOurBlocks needs the same change in the
// expected list, and exiftool must be runnable from the shell.
const char* const kCaption = "Fj\xC3\xB8rd \xE2\x80\x93 N\xC3\xA6s";  // non-ASCII text in UTF-8

// Everything the program writes: an XMP packet, IPTC datasets and a GPS directory.
void WriteOurBlocks(CImageFileDirectory& root)
{
    // The numbers select table properties, and the tags asked for below show which: 0 is
    // dc:Creator, 6 the creator's city, 22 photoshop:City. Creator and subject are split into
    // items, so "Ann Aker, Bob Berg" comes back as two entries and "alpha; beta; gamma" as three.
    CXMPData xmp;
    xmp.SetPropertyString(0, "Ann Aker, Bob Berg");
    xmp.SetPropertyString(1, "A caption");
    xmp.SetPropertyString(2, "alpha; beta; gamma");
    xmp.SetPropertyString(3, kCaption);
    xmp.SetPropertyString(6, "Bergen");
    xmp.SetPropertyString(22, "Oslo");
    xmp.SetPropertyString(31, "4");
    xmp.SetPropertyString(33, "No reuse");
    xmp.SetPropertyString(60, "Varnelholm");
    ASSERT_EQ(xmp.WriteToDirectory(&root), 0);

    CIPTCHandler iptc;
    // A second SetText with number 25 adds another keyword instead of replacing the first, as the
    // expected "alpha|beta" shows. No record version is set here, yet exiftool must read 4, so it
    // has to come from the handler's own writing.
    iptc.SetText(25, "alpha");
    iptc.SetText(25, "beta");
    iptc.SetText(120, kCaption);
    iptc.SetText(80, "Ann Aker");
    iptc.SetText(90, "Oslo");
    ASSERT_EQ(iptc.WriteToDirectory(&root), 0);

    CGPSHelper gps(root.AddSubDirectory(CGPSHelper::kGPSDirectoryTag));
    sGPSCoordinate c;
    // The sign moves into the reference letter: -33.8568 becomes 33 degrees, 51 minutes, 24.48
    // seconds and S, and the positive longitude gets E. Altitude works alike, -12.5 being read by
    // exiftool as 12.5 with reference 1.
    DegreesToDMS(c, 'a', -33.8568);
    gps.SetLatitude(c);
    DegreesToDMS(c, 'o', 151.2153);
    gps.SetLongitude(c);
    gps.SetAltitude(-12.5);
    ASSERT_TRUE(gps.WriteGPSTags());
}

class OutsideReaders : public testing::TestWithParam<bool> {};

TEST_P(OutsideReaders, ExifToolReadsWhatWeWrite)
{
    std::string path = TempPath(GetParam() ? "ours_mm.tif" : "ours_ii.tif");
    WriteSmallTiff(path, GetParam(), WriteOurBlocks);
    const std::vector<std::string> tags = {
        "XMP-dc:Creator",       "XMP-dc:Description",         "XMP-dc:Subject",       "XMP-dc:Title",
        "XMP-iptcCore:CreatorCity", "XMP-photoshop:City",     "XMP-xmp:Rating",       "XMP-xmpRights:UsageTerms",
        "XMP-tiff:Make",        "IPTC:Keywords",              "IPTC:Caption-Abstract", "IPTC:By-line",
        "IPTC:City",            "IPTC:ApplicationRecordVersion", "GPS:GPSVersionID",  "GPS:GPSLatitudeRef",
        "GPS:GPSLongitudeRef",  "GPS:GPSAltitudeRef",         "GPS:GPSAltitude",      "Composite:GPSAltitude",
        "ExifTool:Warning",
    };
    // Matches tags index by index, so a new tag needs its value at the same place. The closing "-"
    // answers ExifTool:Warning and means that exiftool had no complaint about the file.
    const std::vector<std::string> expected = {
        "Ann Aker|Bob Berg", "A caption", "alpha|beta|gamma", kCaption, "Bergen", "Oslo", "4", "No reuse",
        "Varnelholm", "alpha|beta", kCaption, "Ann Aker", "Oslo", "4", "2 2 0 0", "S", "E", "1", "12.5", "-12.5",
        "-",
    };
    std::vector<std::string> values = ExifToolValues(path, tags);
    // Has to end the test on a mismatch, because the loop below indexes values by tag.
    ASSERT_EQ(values.size(), tags.size()) << RunTool("exiftool -a -G1 -s " + path);
    for (size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(values[i], expected[i]) << tags[i] << "\n" << RunTool("exiftool -a -G1 -s " + path);
    // Positions to the precision of the rationals; exiftool's display form of the version.
    std::vector<std::string> position = ExifToolValues(path, {"GPS:GPSLatitude", "GPS:GPSLongitude"});
    ASSERT_EQ(position.size(), 2u);
    // The GPS group gives the bare magnitude, hence a positive latitude although the place lies
    // south. The tolerance of 1e-6 degrees is 0.0036 seconds of arc.
    EXPECT_NEAR(std::stod(position[0]), 33.8568, 1e-6);
    EXPECT_NEAR(std::stod(position[1]), 151.2153, 1e-6);
    EXPECT_EQ(ExifToolValues(path, {"GPS:GPSVersionID"}, false), std::vector<std::string>{"2.2.0.0"});
    // All three IPTC blocks (tags 33723 and 34152, and the Photoshop resource in 34377) read.
    std::string all = RunTool("exiftool -a -G1 -s -IPTC:Keywords " + path);
    size_t blocks = 0;
    // Resuming one character past a hit keeps the same block from being counted twice.
    for (size_t at = all.find(": alpha, beta"); at != std::string::npos; at = all.find(": alpha, beta", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 3u) << all;
}

TEST_P(OutsideReaders, WeReadWhatExifToolWrites)
{
    std::string path = TempPath(GetParam() ? "theirs_mm.tif" : "theirs_ii.tif");
    WriteSmallTiff(path, GetParam(), nullptr);
    std::string out = ExifToolWrite(
        path, {"-charset", "iptc=UTF8", "-IPTC:CodedCharacterSet=UTF8", "-IPTC:Keywords=alpha", "-IPTC:Keywords=beta",
               std::string("-IPTC:Caption-Abstract=") + kCaption, "-IPTC:By-line=Ann Aker", "-XMP-dc:Subject=x",
               "-XMP-dc:Subject=y", "-XMP-dc:Creator=Ann", "-XMP-dc:Creator=Bob", std::string("-XMP-dc:Title=") + kCaption,
               "-XMP-xmp:Rating=3", "-XMP-iptcCore:CreatorCity=Bergen", "-XMP-photoshop:City=Oslo",
               "-XMP-exif:ExposureTime=1/125", "-GPSLatitude=33.5", "-GPSLatitudeRef=S", "-GPSLongitude=151.25",
               "-GPSLongitudeRef=E", "-GPSAltitude=12.5", "-GPSAltitudeRef=Below Sea Level", "-GPSTimeStamp=10:20:30"});
    ASSERT_EQ(out, "");
    sReadFile file(path);
    ASSERT_TRUE(file.root.IsValid());

    CXMPData xmp(&file.root);
    EXPECT_EQ(xmp.GetPropertyString(2), "x, y");
    EXPECT_EQ(xmp.GetPropertyString(0), "Ann, Bob");
    EXPECT_EQ(xmp.GetPropertyString(3), kCaption);
    EXPECT_EQ(xmp.GetPropertyString(31), "3");
    EXPECT_EQ(xmp.GetPropertyString(6), "Bergen");
    EXPECT_EQ(xmp.GetPropertyString(22), "Oslo");
    EXPECT_EQ(xmp.GetPropertyString(38), "1/125");
    // The whole file scanned as a stream finds the same packet (exiftool quotes with ').
    CXMPData scanned;
    scanned.ParseStream(file.stream.get());
    EXPECT_EQ(scanned.GetPropertyString(2), "x, y");
    EXPECT_EQ(scanned.CountProperties(), xmp.CountProperties());

    CIPTCHandler iptc;
    iptc.ReadFromDirectory(&file.root);
    EXPECT_TRUE(iptc.IsUTF8());
    EXPECT_EQ(iptc.GetText(25, 0), "alpha");
    EXPECT_EQ(iptc.GetText(25, 1), "beta");
    EXPECT_EQ(iptc.GetText(120, 0), kCaption);
    EXPECT_EQ(iptc.GetText(80, 0), "Ann Aker");

    CGPSHelper gps(file.root.FindSubDirectory(CGPSHelper::kGPSDirectoryTag));
    // 33.5 degrees splits into 33 degrees and 30 minutes, 151.25 into 151 and 15. The altitude
    // gets its minus sign from the Below Sea Level reference, and 12.5 has an exact binary form,
    // so it needs no wide tolerance.
    EXPECT_EQ(gps.GetLatitude().degrees, 33);
    EXPECT_EQ(gps.GetLatitude().minutes, 30);
    EXPECT_NEAR(gps.GetLatitude().seconds, 0, 1e-6);
    EXPECT_EQ(gps.GetLatitude().reference, 'S');
    EXPECT_EQ(gps.GetLongitude().degrees, 151);
    EXPECT_EQ(gps.GetLongitude().minutes, 15);
    EXPECT_EQ(gps.GetLongitude().reference, 'E');
    EXPECT_DOUBLE_EQ(gps.GetAltitude(), -12.5);
    EXPECT_EQ(gps.FormatTime(), "10:20:30.00");
}

TEST_P(OutsideReaders, LatinIPTCOfAnotherWriterIsRewrittenAsUTF8)
{
    std::string path = TempPath(GetParam() ? "latin_mm.tif" : "latin_ii.tif");
    WriteSmallTiff(path, GetParam(), nullptr);
    // Without a coded character set exiftool stores IPTC text in Windows Latin 1.
    ASSERT_EQ(ExifToolWrite(path, {"-IPTC:Caption-Abstract=Fj\xC3\xB8rd", "-IPTC:Keywords=k\xC3\xA6"}), "");
    CIPTCHandler iptc;
    {
        // The inner block closes the file before WriteSmallTiff unlinks and recreates it; iptc
        // lives outside and keeps the datasets for the rewrite.
        sReadFile file(path);
        iptc.ReadFromDirectory(&file.root);
    }
    EXPECT_FALSE(iptc.IsUTF8());
    // GetTag gives the stored byte F8, GetText the same letter converted to the UTF-8 pair C3 B8.
    EXPECT_EQ(iptc.GetTag(120, 0).GetValue(), "Fj\xF8rd");
    EXPECT_EQ(iptc.GetText(120, 0), "Fj\xC3\xB8rd");
    WriteSmallTiff(path, GetParam(), [&](CImageFileDirectory& root) { iptc.WriteToDirectory(&root); });
    EXPECT_EQ(ExifToolValues(path, {"IPTC:Caption-Abstract", "IPTC:Keywords"}),
              (std::vector<std::string>{"Fj\xC3\xB8rd", "k\xC3\xA6"}));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, OutsideReaders, testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

}  // namespace
