// The EXIF and XMP of the metadata collection, written into captures of the raw capture
// writer and into plain TIFF files, read back by exiftool and tiffdump.

#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/metacollection/MetaCollection.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "camera/catalogues/BodyCatalogue.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawDescription.h"
#include "rawimage/RawImageFileFixture.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <unistd.h>

using namespace RawImageTest;

namespace {

// Writes small captures and bare TIFF files, lets the metadata code produce their Exif tags or XMP
// packet, and compares what outside tools read back with literal text. The capture tests go
// through a header written to disk and reopened as a raw image file. The record test skips
// captures and feeds a filled record straight into a directory and a packet. The remaining tests
// ask the collection for its display texts and its record, the last one after replacing the file's
// description in memory. Files must be closed before a tool reads them, which explains the inner
// scopes.
class MetaCollectionExifTest : public ::testing::Test {
protected:
    // gtest runs this before each test in the same process, so both registrations have to bear
    // being repeated.
    void SetUp() override
    {
        InitStreamFactory();
        RegisterMetaCollection();
    }
    std::string Path(const std::string& name) const { return folder_ / name; }
    // Read-only unless asked otherwise; the places that change or create a file through a stream
    // pass kReadWrite.
    static CFileSpec Spec(const std::string& path, CFileSpec::eAccess access = CFileSpec::kReadOnly)
    {
        return CFileSpec(path.c_str(), access);
    }
    // Three -s options make exiftool print bare values, one a line, in the order the tags are
    // asked for. A tag that is absent prints nothing, so "" as the expected text means "not
    // written". Error output is merged in, so a warning also breaks the comparison. The path
    // stands in single quotes and must not contain one.
    static std::string Exiftool(const std::string& path, const std::string& tags)
    {
        return lgtest::RunCommand("exiftool -s -s -s " + tags + " '" + path + "' 2>&1").output;
    }
    // A capture of sensor type 15 taken 2019-05-06 12:00:00.
    std::string WriteCapture(const std::string& name)
    {
        const std::string path = Path(name);
        // Starts from the shared metadata capture and overrides two things: the sensor type in the
        // maker note, and tag 306, the TIFF DateTime, from which the expected dates come.
        auto h = MakeMetadataCapture(64, 48, true);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 15, kTypeLong);
        h->SetStringTag(kMainIfd, 306, "2019:05:06 12:00:00");
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // stand in a function that returns a string. The path comes back even when the write
        // failed.
        EXPECT_TRUE(WriteHeaderFile(*h, path, true));
        return path;
    }
    // gtest builds a new fixture object for each test, so two tests can both write a file called
    // capture.3fr.
    lgtest::TempFolder folder_;
};

// An exported capture: the Exif directory of the file, as exiftool and tiffdump read it.
TEST_F(MetaCollectionExifTest, CaptureExifReadByOutsideTools)
{
    const std::string path = WriteCapture("capture.3fr");
    {
        // The scope closes the read-write file before exiftool opens it.
        CRawImageFile file(Spec(path, CFileSpec::kReadWrite), false);
        // The size passed here is deliberately not the capture's 64 x 48: the check below expects
        // 8272 and 6200, so the Exif size has to come from the arguments.
        ASSERT_EQ(file.UpdateExif(nullptr, 8272, 6200), kVarOK);
    }
    // -n asks for plain numbers: 0.008 is 1/125 s, resolution unit 3 is the centimetre and
    // exposure program 3 is aperture priority. Both dates repeat the one date of tag 306.
    EXPECT_EQ(Exiftool(path, "-n -IFD0:Make -ExifVersion -DateTimeOriginal -CreateDate -ExifImageWidth "
                             "-ExifImageHeight -ISO -ExposureTime -FNumber -FocalLength -FocalLengthIn35mmFormat "
                             "-FocalPlaneResolutionUnit -Flash -ExposureProgram"),
              "Varnelholm\n0210\n2019:05:06 12:00:00\n2019:05:06 12:00:00\n8272\n6200\n200\n0.008\n5.6\n80\n63\n3\n0\n3\n");
    EXPECT_EQ(Exiftool(path, "-SubjectDistance -MaxApertureValue -MeteringMode"), "")
        << "no lens information: neither distance nor widest aperture; no metering reported";

    // The raw rational and the tag type, as tiffdump prints the Exif directory.
    uint32_t exifOffset = 0;
    {
        // Tag 34665 points from the main directory to the Exif directory. Only the offset is kept
        // past the scope, since the directory pointer must not be used once root is gone.
        CStreamMacFileBased stream(Spec(path));
        CImageFileDirectory root(&stream, true, true);
        CImageFileDirectory* exif = root.FindSubDirectory(34665);
        ASSERT_NE(exif, nullptr);
        exifOffset = exif->GetOffset();
    }
    // With -o tiffdump starts at the given file offset, so it prints the Exif directory instead of
    // the main one.
    const std::string dump =
        lgtest::RunCommand("tiffdump -o " + std::to_string(exifOffset) + " '" + path + "' 2>&1").output;
    // exiftool shows only the text 0210; here the stored type matters too: four UNDEFINED bytes,
    // the ASCII codes of 0, 2, 1, 0.
    EXPECT_NE(dump.find("36864 (0x9000) UNDEFINED (7) 4<0x30 0x32 0x31 0x30>"), std::string::npos) << dump;
    // Pixels per centimetre, as the unit below says: 10000 / 1886.79 gives a pixel pitch of 5.3
    // micrometres.
    EXPECT_NE(dump.find("41486 (0xa20e) RATIONAL (5) 1<1886.79>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("41488 (0xa210) SHORT (3) 1<3>"), std::string::npos) << dump;
}

// The same capture's XMP: ISO dates, the lens, the 35 mm focal length and the GPS position.
TEST_F(MetaCollectionExifTest, CaptureXmpReadByExiftool)
{
    const std::string path = WriteCapture("capture.3fr");
    CRawImageFile file(Spec(path), false);
    const std::string packet = file.GetXMPPacket(true);
    ASSERT_FALSE(packet.empty());
    const std::string xmpPath = Path("capture.xmp");
    // The stream is a temporary, destroyed at the end of this statement, so the packet is flushed
    // and the file closed before exiftool reads it.
    std::ofstream(xmpPath) << packet;
    EXPECT_EQ(Exiftool(xmpPath, "-n -XMP-tiff:Make -XMP-aux:Lens -XMP-exif:ExifVersion -XMP-exif:ISO "
                                "-XMP-exif:FocalLengthIn35mmFormat -XMP-exif:GPSVersionID -XMP-exif:GPSAltitude "
                                "-XMP-exif:GPSAltitudeRef"),
              "Varnelholm\n80 mm\n0210\n200\n63\n2.2.0.0\n0\n0\n");
    // Searched in the raw packet, because exiftool prints XMP dates with colons and would hide
    // whether the ISO form was written.
    EXPECT_NE(packet.find("2019-05-06T12:00:00"), std::string::npos) << packet;
    EXPECT_EQ(Exiftool(xmpPath, "-n -XMP-exif:FocalPlaneXResolution -XMP-exif:FocalPlaneResolutionUnit"),
              "1886.792452\n3\n");
    // What the Exif directory leaves out for want of lens data must be missing from the packet as
    // well, not present with an empty value.
    EXPECT_EQ(packet.find("MaxApertureValue"), std::string::npos);
    EXPECT_EQ(packet.find("SubjectDistance"), std::string::npos);
}

// Records written as tags into a plain TIFF and as XMP, read back by exiftool.
TEST_F(MetaCollectionExifTest, RecordValuesInBothForms)
{
    // One row changes a fresh record and names the tags to read in each form. Empty tags skip that
    // form; tags with empty values demand that nothing was written. A trailing # makes exiftool
    // print the number instead of its wording.
    struct sCase {
        const char* name;
        std::function<void(sExifInfo&)> set;
        const char* exifTags;
        // Apertures and shutter speeds are APEX values in the record, which exiftool turns back:
        // shutter -3 gives 2^3 = 8 s, aperture 2.5 gives 2^(2.5/2) = 2.378, aperture 0 gives f/1.
        // Distance 0 becomes 4294967295, all 32 bits set, the Exif mark for infinity.
        const char* exifValues;
        const char* xmpTags;
        // The two forms differ for a widest aperture of 0: the tag is written, the XMP property is
        // not. A negative one is left out of both.
        const char* xmpValues;
    } cases[] = {
        {"subject distance 0 is infinity", [](sExifInfo& i) { i.subjectDistance = 0; },
         "-SubjectDistance#", "4294967295\n", "-XMP-exif:SubjectDistance#", "4294967295\n"},
        {"subject distance 2.5 m", [](sExifInfo& i) { i.subjectDistance = 2.5; },
         "-SubjectDistance#", "2.5\n", "-XMP-exif:SubjectDistance#", "2.5\n"},
        {"metering 7 is other", [](sExifInfo& i) { i.meteringMode = 7, i.hasMeteringMode = true; },
         "-MeteringMode#", "255\n", "-XMP-exif:MeteringMode#", "255\n"},
        {"metering 3 as it is", [](sExifInfo& i) { i.meteringMode = 3, i.hasMeteringMode = true; },
         "-MeteringMode#", "3\n", "-XMP-exif:MeteringMode#", "3\n"},
        {"8 s keeps its negative APEX",
         [](sExifInfo& i) { i.shutterSpeed = -3, i.hasShutterSpeed = true; },
         "-ShutterSpeedValue#", "8\n", "-XMP-exif:ShutterSpeedValue#", "8\n"},
        {"a widest aperture unknown", [](sExifInfo& i) { i.maxAperture = -1; },
         "-MaxApertureValue#", "", "-XMP-exif:MaxApertureValue#", ""},
        {"a widest aperture of 0 only in EXIF", [](sExifInfo& i) { i.maxAperture = 0; },
         "-MaxApertureValue#", "1\n", "-XMP-exif:MaxApertureValue#", ""},
        {"a widest aperture of 2.5", [](sExifInfo& i) { i.maxAperture = 2.5; },
         "-MaxApertureValue#", "2.37841423000544\n", "-XMP-exif:MaxApertureValue#", "2.37841423000544\n"},
        {"the lens up to its @", [](sExifInfo& i) { i.lens = "HC 4/35-90@50"; },
         "", "", "-XMP-aux:Lens", "HC 4/35-90\n"},
        {"a lens starting with @ is not written", [](sExifInfo& i) { i.lens = "@50"; },
         "", "", "-XMP-aux:Lens", ""},
        {"the file's own dates as they are",
         [](sExifInfo& i) { i.dateTaken = "2024:05:06 07:08:09", i.dateDigitized = "2024:05:06 07:08:10"; },
         "-DateTimeOriginal -CreateDate", "2024:05:06 07:08:09\n2024:05:06 07:08:10\n",
         "-XMP-exif:DateTimeOriginal", "2024:05:06 07:08:09\n"},
        {"no pixel size without both", [](sExifInfo& i) { i.pixelWidth = 100; },
         "-ExifImageWidth", "", "", ""},
    };
    // Numbers the files; it is raised only at the end of a pass, so the TIFF and the XMP of one
    // case share their number.
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so no field set by one row reaches the next.
        sExifInfo info;
        info.make = "Varnelholm";
        info.model = "Back";
        c.set(info);
        const std::string tiff = Path("record" + std::to_string(n) + ".tif");
        {
            // The scope ends the stream before exiftool opens the file.
            CStreamMacFileBased stream(Spec(tiff, CFileSpec::kReadWrite));
            stream.SetSwap(true);
            CImageFileDirectory root(&stream, 4, 8, kPixelGray16, 72, 2, 1, 0, 0);
            ASSERT_TRUE(info.WriteTags(root));
            // The flush has to follow WriteTags, so that the tags just added reach the file.
            ASSERT_TRUE(root.FlushAll());
        }
        // Checked for all rows: whatever field a row changes, make, model and the Exif version
        // must still be written.
        EXPECT_EQ(Exiftool(tiff, "-IFD0:Make -IFD0:Model -ExifVersion"), "Varnelholm\nBack\n0210\n");
        // Not only a shortcut: without a tag list exiftool would print all the tags it finds.
        if (*c.exifTags != 0) {
            EXPECT_EQ(Exiftool(tiff, c.exifTags), c.exifValues);
        }
        if (*c.xmpTags != 0) {
            CXMPData xmp;
            info.WriteProperties(xmp);
            const std::string xmpPath = Path("record" + std::to_string(n) + ".xmp");
            std::ofstream(xmpPath) << xmp.GetPacket();
            EXPECT_EQ(Exiftool(xmpPath, c.xmpTags), c.xmpValues);
        }
        ++n;
    }
}

// The model of the record: the back's name, " - " and a known body unless the back is an
// integrated camera.
TEST_F(MetaCollectionExifTest, ModelFromBackAndBody)
{
    // Takes the first body code the catalogue names instead of fixing one here. "Unknown" counts
    // as no name; -1 means none found yet.
    int32_t namedBody = -1;
    for (int32_t code = 100; code <= 200 && namedBody < 0; ++code)
        if (!GetCameraBodyName(code).empty() && GetCameraBodyName(code) != "Unknown")
            namedBody = code;
    ASSERT_GE(namedBody, 0) << "the catalogue names a body";
    // 0 stands for "not found", which is why the search below starts at 1.
    int32_t backType = 0, integratedType = 0;
    // Keeps the first type of each kind and does not stop early, as the two kinds may lie anywhere
    // in the range. The names are asked for sensor type 15, the one written into the files below.
    for (int32_t type = 1; type <= 32; ++type) {
        const bool named = !GetBackModelName(type, 15).empty();
        if (named && !IsIntegratedCameraType(type) && backType == 0)
            backType = type;
        if (named && IsIntegratedCameraType(type) && integratedType == 0)
            integratedType = type;
    }
    ASSERT_NE(backType, 0) << "the catalogue names a back";
    const std::string back = GetBackModelName(backType, 15);
    const std::string body = GetCameraBodyName(namedBody);
    // The back reaches the file as a number in the maker note, the body only as the text of the
    // Model tag.
    struct sRow {
        const char* name;
        int32_t backModel;
        std::string fileModel;  // the body is found by its name in the file's Model
        std::string expected;
    };
    // The test model is no known body, so the first row expects the back alone. Type 40 lies
    // outside the range searched above; there the Model text has to come through unchanged.
    std::vector<sRow> rows = {
        {"unknown body", backType, kTestModel, back},
        {"known body", backType, body, back + " - " + body},
        {"a back the catalogue does not name keeps the model text", 40, body, body},
    };
    // Optional, unlike the back asserted above: a catalogue without an integrated camera just
    // drops this row. The file does name a known body, yet the expected model leaves it out.
    if (integratedType != 0)
        rows.push_back({"integrated camera", integratedType, body, GetBackModelName(integratedType, 15)});
    int n = 0;
    for (const sRow& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = Path("model" + std::to_string(n++) + ".3fr");
        auto h = MakeMetadataCapture(64, 48, true);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 15, kTypeLong);
        h->SetIntegerTag(kMakerNoteIfd, kBackModelMaker, r.backModel, kTypeLong);
        // Tag 272 is the TIFF Model.
        h->SetStringTag(kMainIfd, 272, r.fileModel.c_str());
        ASSERT_TRUE(WriteHeaderFile(*h, path, true));
        CRawImageFile file(Spec(path), false);
        // Built on a pointer to the file, so it is declared after it and destroyed before it.
        CMetaCollection collection(&file);
        sExifInfo info;
        ASSERT_TRUE(collection.ExifInfo(info));
        EXPECT_EQ(info.model, r.expected);
    }
}

// The display texts of a capture, and a position below sea level in its XMP.
TEST_F(MetaCollectionExifTest, CaptureTextsAndAltitudeBelowSeaLevel)
{
    const std::string path = Path("below.3fr");
    auto h = MakeMetadataCapture(64, 48, true);
    // GPS tag 5 is the altitude reference, where 1 means below sea level. Tag 6 holds the height
    // without a sign, so 25.5 m below is stored as 25.5 with reference 1.
    uint8_t below = 1;
    h->SetTagBytes(kGpsIfd, 5, &below, 1, true, kTypeByte);
    double altitude = 25.5;
    h->SetMultiDoubleTag(kGpsIfd, 6, &altitude, 1, kTypeRational);
    ASSERT_TRUE(WriteHeaderFile(*h, path, true));
    CRawImageFile file(Spec(path), false);
    CMetaCollection collection(&file);
    EXPECT_EQ(collection.GetShutterText(), "1/125");
    EXPECT_EQ(collection.GetApertureText(), "f/5.6");
    EXPECT_EQ(collection.GetFocalLengthText(), "80 mm");
    EXPECT_EQ(collection.GetISOText(), "200");
    EXPECT_EQ(collection.GetSummaryText(), "Aperture Prio, EV: 0.0");
    // Minutes are padded to two places, hence the two spaces before the 8 and only one before 34.
    EXPECT_EQ(collection.GetPositionText(), "48  8'30\" N 11 34'12\" E");
    EXPECT_EQ(GetGPSPositionText(&file), collection.GetPositionText());
    // XMP writes rationals as numerator/denominator text: 25.5 is 255/10. The sign stays in the
    // reference.
    EXPECT_EQ(collection.GetXMPAltitude(), "255/10");
    EXPECT_EQ(collection.GetXMPAltitudeRef(), "1");

    CXMPData xmp;
    ASSERT_TRUE(collection.WriteExifXMP(xmp));
    const std::string xmpPath = Path("below.xmp");
    std::ofstream(xmpPath) << xmp.GetPacket();
    EXPECT_EQ(Exiftool(xmpPath, "-n -XMP-exif:GPSAltitude -XMP-exif:GPSAltitudeRef -XMP-exif:GPSVersionID"),
              "25.5\n1\n2.2.0.0\n");
}

}  // namespace

namespace {

// The display texts and the record of a capture whose description the camera filled with
// exposure details.
TEST_F(MetaCollectionExifTest, TextsAndRecordFromTheDescription)
{
    // The flash and focus case below reads its expected text from gMessageFactory.
    CreateMessageFactory();
    // One capture serves all the cases: they open it read-only and change only the description in
    // memory.
    const std::string path = WriteCapture("described.3fr");
    // The first function changes the description; the second sees both results drawn from it, the
    // texts and the record, so a case can show where they differ.
    struct sCase {
        const char* name;
        std::function<void(sRawDescription&)> set;
        std::function<void(const CMetaCollection&, const sExifInfo&)> check;
    } cases[] = {
        {"four shots", [](sRawDescription& d) { d.shotCount = 4; },
         [](const CMetaCollection& c, const sExifInfo&) { EXPECT_EQ(c.GetSizeText(), "44x60 multishot"); }},
        {"sixteen shots", [](sRawDescription& d) { d.shotCount = 16; },
         [](const CMetaCollection& c, const sExifInfo&) { EXPECT_EQ(c.GetSizeText(), "44x60 microstep"); }},
        {"spot with compensation",
         [](sRawDescription& d) { d.meteringMode = 3, d.exposureCompensation = -0.7f; },
         [](const CMetaCollection& c, const sExifInfo& i) {
             // The metering text carries the compensation behind the mode, while the record keeps
             // the mode by itself.
             EXPECT_EQ(c.GetMeteringText(), "Spot -0.7 EV");
             EXPECT_EQ(c.GetCompensationText(), "-0.7 EV");
             EXPECT_TRUE(i.hasMeteringMode);
             EXPECT_EQ(i.meteringMode, 3);
         }},
        {"spot without compensation", [](sRawDescription& d) { d.meteringMode = 3; },
         [](const CMetaCollection& c, const sExifInfo&) {
             EXPECT_EQ(c.GetMeteringText(), "Spot");
             EXPECT_EQ(c.GetCompensationText(), "");
         }},
        {"compensation alone", [](sRawDescription& d) { d.exposureCompensation = 1.0f; },
         [](const CMetaCollection& c, const sExifInfo& i) {
             // With no metering mode the text shrinks to the signed compensation, and the record
             // must flag the mode as missing.
             EXPECT_EQ(c.GetMeteringText(), "+1.0 EV");
             EXPECT_FALSE(i.hasMeteringMode);
         }},
        {"flash, focus mode and EV",
         [](sRawDescription& d) { d.exposureFlagC = 1, d.exposureCodeA = 1, d.exposureExtraValue = 11.25f; },
         [](const CMetaCollection& c, const sExifInfo& i) {
             // Fixes the order of the parts: focus mode, program, flash, EV. 11.25 is exact in
             // binary, a true tie, and the expected digit is the even one, 11.2.
             EXPECT_EQ(c.GetSummaryText(),
                       gMessageFactory->GetMessage("FocusMode", 1) + ", Aperture Prio, Flash, EV: 11.2");
             EXPECT_EQ(i.flash, 1);
         }},
        {"converter and extension",
         [](sRawDescription& d) {
             d.hasExposureRecord = true;
             d.exposureRecord[19] = 24;
             d.exposureRecord[20] = 32;
         },
         [](const CMetaCollection& c, const sExifInfo&) {
             EXPECT_EQ(c.GetConverterText(), "2, Macro Converter");
             EXPECT_EQ(c.GetExtensionText(), "26 mm");
         }},
        {"focal length below 10 mm", [](sRawDescription& d) { d.focalLength = 8.5; },
         [](const CMetaCollection& c, const sExifInfo& i) {
             // The text keeps one decimal here, whereas the capture's 80 mm is shown without one.
             EXPECT_EQ(c.GetFocalLengthText(), "8.5 mm");
             // A packed rational, numerator in the upper 16 bits and denominator in the lower: 8u
             // << 16 | 1 is 8/1, so the half millimetre shown in the text is lost in the record.
             EXPECT_EQ(i.focalLength, 8u << 16 | 1);
         }},
        {"no focal length", [](sRawDescription& d) { d.focalLength = 0; },
         [](const CMetaCollection& c, const sExifInfo& i) {
             // Zero means unknown: an empty text, a cleared flag and no 35 mm equivalent.
             EXPECT_EQ(c.GetFocalLengthText(), "");
             EXPECT_FALSE(i.hasFocalLength);
             EXPECT_EQ(i.focalLength35mm, 0);
         }},
        {"an old capture info gives no ISO", [](sRawDescription& d) { d.captureInfoVersion = 7; },
         [](const CMetaCollection& c, const sExifInfo& i) {
             // Text and record follow different rules: the text still shows the ISO, the record
             // drops it for this capture info version.
             EXPECT_EQ(c.GetISOText(), "200");
             EXPECT_FALSE(i.hasIso);
         }},
        {"a long exposure", [](sRawDescription& d) { d.shutterRational = 8u << 16 | 1; },
         [](const CMetaCollection& c, const sExifInfo& i) {
             // 8 << 16 | 1 is 8/1 s. Whole seconds appear without a fraction, and the APEX value
             // is -log2(8) = -3.
             EXPECT_EQ(c.GetShutterText(), "8");
             EXPECT_DOUBLE_EQ(i.shutterSpeed, -3);
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRawImageFile file(Spec(path), false);
        std::shared_ptr<sRawDescription> built = file.GetRawDescription();
        ASSERT_NE(built, nullptr);
        // A new description takes only the fields copied below from the one the file built; all
        // others keep their defaults, so a check sees just the basic exposure data and its own
        // change.
        auto description = std::make_shared<sRawDescription>();
        description->shutterRational = built->shutterRational;
        description->apertureRational = built->apertureRational;
        description->focalLength = built->focalLength;
        description->iso = built->iso;
        description->ccdType = built->ccdType;
        description->exposureProgram = built->exposureProgram;
        description->captureInfoVersion = built->captureInfoVersion;
        // Must come after the copying, which would otherwise overwrite the shutter, focal length
        // or version a case sets.
        c.set(*description);
        // Put in place before the collection is made, so that its texts and record are drawn from
        // the changed description.
        file.SetRawDescription(description);
        CMetaCollection collection(&file);
        sExifInfo info;
        ASSERT_TRUE(collection.ExifInfo(info));
        c.check(collection, info);
    }
}

}  // namespace
