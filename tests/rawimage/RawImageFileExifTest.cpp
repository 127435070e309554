// The raw file's metadata in directory trees, read back by exiftool: IPTC from XMP, the GPS
// position, a maker-note tag after UpdateMakerNote, the maker note and GPS copied into a new
// file, the merge of trees, the search, the exchange of the XMP record, and the XMP of files
// without a directory (a sidecar archive, a raw video recording's extension block).

#include "RawImageFileFixture.h"
#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/ImageCorrection.h"
#include "core/records/SetupHandler.h"
#include "rawfile/RawVideoRecording.h"
#include "records/SetupTestSupport.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace RawImageTest;

namespace {

// Tests that write do so in an inner block, so the file objects and streams are destroyed before
// exiftool, tiffdump or a second object opens the same path.
class RawImageFileExifTest : public ::testing::Test {
protected:
    // The log belongs to the whole program, so it is emptied here; otherwise LogContains() could
    // find a line left by an earlier test.
    void SetUp() override
    {
        InitStreamFactory();
        gDebugManager->ClearLogLines();
    }
    std::string Path(const std::string& name) const { return folder_ / name; }
    // Tests that write through CRawImageFile pass this read-only spec too. Code that writes
    // through a stream of its own builds a kReadWrite spec instead.
    static CFileSpec Spec(const std::string& path) { return CFileSpec(path.c_str(), CFileSpec::kReadOnly); }
    // The three -s options print bare values, one to a line, in the order asked for. A tag the
    // file lacks gives no line at all, so a missing value shows as a shorter result. Error output
    // is joined in, so a warning also breaks the comparison. The path stands in single quotes and
    // must not contain one.
    static std::string Exiftool(const std::string& path, const std::string& tags)
    {
        return lgtest::RunCommand("exiftool -s -s -s " + tags + " '" + path + "' 2>&1").output;
    }
    // A plain 8 x 4 grey TIFF with an empty Exif directory, as an export starts one.
    static void WritePlainTiff(const std::string& path)
    {
        // An older file at this path is removed first, so none of its bytes can remain behind the
        // new, small one.
        unlink(path.c_str());
        CStreamMacFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        stream.SetSwap(true);
        // The first flag is false because the stream holds no directory yet; where these tests
        // open an existing tree, they pass true.
        CImageFileDirectory root(&stream, false, false);
        root.SetHeight(4);
        root.SetWidth(8);
        root.SetPixelLayout(kPixelGray16, 0, 1);
        // 34665 is the TIFF tag that points to the Exif directory, and 36867 below is
        // DateTimeOriginal. The merge test later relies on this date to see whose Exif directory
        // the target has.
        CImageFileDirectory* exif = root.AddSubDirectory(34665);
        exif->SetStringTag(36867, "2024:01:02 03:04:05");
        // An ASSERT in this helper returns from the helper alone. The calling test goes on, and
        // then fails at its own checks.
        ASSERT_TRUE(root.FlushAll());
        // The strip is filled after the flush, through a stream sized from the directory's own
        // byte count: 8 x 4 pixels of 16 bits are 64 bytes, which the 32 shorts of the loop fill
        // exactly.
        CStream* strip = root.GetStripWriteStream(root.GetStripByteCount(0), 0);
        ASSERT_NE(strip, nullptr);
        for (int i = 0; i < 32; ++i)
            strip->WriteUShort(uint16_t(i * 100));
    }

    // One maker-note entry as libtiff's tiffdump prints it. exiftool takes the offsets of a
    // maker note it does not know as relative to the note and misreads its values.
    static std::string MakerNoteTag(const std::string& path, uint32_t tag)
    {
        // The tree is opened just to find where the note lies. The entry itself is printed by
        // tiffdump, so the value checked does not come from the code under test.
        CStreamMacFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
        CImageFileDirectory root(&stream, true, true);
        // The note is reached in two steps, root to Exif (34665) to MakerNote (37500). Either may
        // be absent, and both cases end in the text "no maker note", which fails the caller's
        // comparison readably.
        CImageFileDirectory* exif = root.FindSubDirectory(34665);
        CImageFileDirectory* note = exif != nullptr ? exif->FindSubDirectory(37500) : nullptr;
        if (note == nullptr)
            return "no maker note";
        // tiffdump -o prints the directory at the given offset. The pattern is anchored at the
        // line start and ends in a space, so asking for tag 72 does not also return 172 or 720.
        std::string out = lgtest::RunCommand("tiffdump -o " + std::to_string(note->GetOffset()) + " '" + path +
                                             "' | grep '^" + std::to_string(tag) + " '")
                              .output;
        // The final newline goes, so callers compare with one plain line. An entry that is not
        // found gives an empty string.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    lgtest::TempFolder folder_;
};

TEST_F(RawImageFileExifTest, IptcFromXmpAsExiftoolReadsIt)
{
    const std::string path = Path("iptc.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    {
        CRawImageFile file(Spec(path), false);
        // Four old keywords meet three new ones. If the update replaced them one by one by
        // position, "four" would survive; the result "Alpha,Beta,Gamma" shows that the old list
        // goes as a whole.
        for (const char* old : {"one", "two", "three", "four"})
            file.SetIPTCTag(CTagIPTC(25, old));
        CXMPData change;
        change.SetPropertyString(21, "2019-05-17T14:03:22+02:00");
        const std::string subjects[3] = {"Alpha", "Beta", "Gamma"};
        change.SetPropertyArray(2, subjects, 3);
        change.SetPropertyString(4, "© Ann Example");
        ASSERT_TRUE(file.SetXMPData(change));
        // The order matters: the XMP record must hold the change before the IPTC tags are derived
        // from it, and those must be derived before WriteIPTCTags() stores them.
        file.UpdateIPTCFromXMP();
        ASSERT_EQ(file.WriteIPTCTags(), 0);
    }
    // One XMP timestamp becomes two IPTC tags. The time keeps its +02:00 zone and is not converted
    // to UTC, which would give 12:03:22.
    EXPECT_EQ(Exiftool(path, "-n -IPTC:DateCreated -IPTC:TimeCreated"), "2019:05:17\n14:03:22+02:00\n");
    EXPECT_EQ(lgtest::RunCommand("exiftool -b -IPTC:DateCreated '" + path + "'").output, "2019:05:17");
    EXPECT_EQ(Exiftool(path, "-sep , -IPTC:Keywords"), "Alpha,Beta,Gamma\n");
    EXPECT_EQ(Exiftool(path, "-IPTC:CopyrightNotice"), "© Ann Example\n") << "UTF-8 stays UTF-8";

    CRawImageFile again(Spec(path), false);
    again.ReadIPTCTags();
    // Tag 55 is compared in its stored form, eight digits without separators; the colons above are
    // exiftool's formatting.
    EXPECT_EQ(again.GetIPTCHandler()->GetText(55, 0), "20190517");
    EXPECT_EQ(again.GetIPTCTag(25, 2).GetValue(), "Gamma");
    // Removing by tag number alone takes the first entry: "Alpha" goes and "Beta" moves up to
    // index 0. This changes the list in memory, and the test does not write it back.
    EXPECT_TRUE(again.RemoveIPTCTag(25));
    EXPECT_EQ(again.GetIPTCTag(25, 0).GetValue(), "Beta");
}

TEST_F(RawImageFileExifTest, GpsWrittenAsExiftoolReadsIt)
{
    const std::string path = Path("gps.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, false));
    sGPSCoordinate latitude, longitude;
    // The coordinates are given as positive numbers with a letter for the side: 59.5 N, and 10.25
    // W, which exiftool -n prints as -10.25.
    DegreesToDMS(latitude, 'N', 59.5);
    DegreesToDMS(longitude, 'W', 10.25);
    {
        CRawImageFile file(Spec(path), false);
        ASSERT_TRUE(file.WriteGPS(latitude, longitude, 120));
    }
    EXPECT_EQ(Exiftool(path, "-n -GPSVersionID -GPSLatitude -GPSLongitude -GPSAltitude"),
              "2 2 0 0\n59.5\n-10.25\n120\n");
    // The lookup opens a closed file itself.
    CRawImageFile again(Spec(path), false);
    again.Close();
    CGPSHelper* gps = again.GetGPS();
    ASSERT_NE(gps, nullptr);
    EXPECT_EQ(gps->GetLatitude().reference, 'N');
    // The sum covers degrees and minutes, 59 + 30 / 60 = 59.5. Seconds are left out, which works
    // because half a degree is a whole number of minutes.
    EXPECT_NEAR(gps->GetLatitude().degrees + gps->GetLatitude().minutes / 60, 59.5, 1e-9);

    // A file without a GPS directory gives none on every call; the file is searched once.
    const std::string plain = Path("plain.tif");
    WritePlainTiff(plain);
    CRawImageFile none(Spec(plain), true);
    EXPECT_EQ(none.GetGPS(), nullptr);
    // With the file deleted, the second lookup has nothing left to read and must still answer
    // null.
    std::filesystem::remove(plain);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(none.GetGPS(), nullptr);
    // Constructing an object for a missing path is allowed; the first lookup is what logs the
    // failed open.
    CRawImageFile gone(Spec(plain), true);
    EXPECT_EQ(gone.GetGPS(), nullptr);
    EXPECT_TRUE(lgtest::LogContains("plain.tif")) << "a lookup of a missing file tries to open it";
    // The log is cleared between the two lookups, so the last check sees the second one alone.
    gDebugManager->ClearLogLines();
    EXPECT_EQ(gone.GetGPS(), nullptr);
    EXPECT_FALSE(lgtest::LogContains("plain.tif")) << "but only once";
}

TEST_F(RawImageFileExifTest, MakerNoteTagUpdatedInTheTree)
{
    const std::string path = Path("note.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    {
        CRawImageFile file(Spec(path), false);
        ASSERT_NE(file.GetRawTiffHeader(), nullptr);
        // The new value goes into the raw header first. UpdateMakerNote() then carries that one
        // tag over into the file's directory tree.
        ASSERT_TRUE(file.GetRawTiffHeader()->SetDoubleTag(kMakerNoteIfd, 72, -2.25));
        EXPECT_TRUE(file.UpdateMakerNote(72));
        EXPECT_FALSE(file.UpdateMakerNote(kCCDTypeMaker)) << "a LONG tag is not copied";
        EXPECT_TRUE(lgtest::LogContains("type 4 not implemented"));
        // Tag 90 is set as a SHORT to reach a second type that is refused. The numbers in the
        // messages are the TIFF type codes, 3 for SHORT and 4 for LONG.
        ASSERT_TRUE(file.GetRawTiffHeader()->SetIntegerTag(kMakerNoteIfd, 90, 7, kTypeShort));
        EXPECT_FALSE(file.UpdateMakerNote(90));
        EXPECT_TRUE(lgtest::LogContains("type 3 not implemented"));
    }
    // The dump shows a signed rational, the type that can hold -2.25; an unsigned RATIONAL could
    // not.
    EXPECT_EQ(MakerNoteTag(path, 72), "72 (0x48) SRATIONAL (10) 1<-2.25>");
    CRawImageFile again(Spec(path), false);
    EXPECT_DOUBLE_EQ(again.GetMakerNoteDouble72(), -2.25);

    // Without a file there is no directory tree to update, so the call returns false and logs the
    // reason.
    CRawImageFile none(Spec(Path("missing.3fr")), true);
    EXPECT_FALSE(none.UpdateMakerNote(72));
    EXPECT_TRUE(lgtest::LogContains("UpdateMakerNote() fRawIFDs NULL!"));
}

TEST_F(RawImageFileExifTest, MakerNoteAndGpsCopiedIntoANewFile)
{
    const std::string source = Path("source.3fr"), target = Path("export.tif");
    ASSERT_TRUE(WriteMetadataFile(source, true));
    WritePlainTiff(target);
    {
        CRawImageFile file(Spec(source), false);
        CStreamMacFileBased stream(CFileSpec(target.c_str(), CFileSpec::kReadWrite));
        // The target is opened as an existing tree and the copies are added to it. FlushAll() must
        // follow, and the block must end, before the tools look at the file.
        CImageFileDirectory root(&stream, true, false);
        ASSERT_TRUE(root.IsValid());
        EXPECT_TRUE(file.CopyMakerNoteTo(&root));
        EXPECT_TRUE(file.CopyGPSTo(&root));
        ASSERT_TRUE(root.FlushAll());
    }
    // The printed value is 48 degrees and 8.5 minutes, as 8.5 / 60 = 0.141666...
    EXPECT_EQ(Exiftool(target, "-n -GPSLatitudeRef -GPSLatitude"), "N\n48.1416666666667\n");
    EXPECT_EQ(MakerNoteTag(target, 72), "72 (0x48) SRATIONAL (10) 1<1.5>");
    EXPECT_EQ(MakerNoteTag(target, 20), "20 (0x14) LONG (4) 1<4>") << "the approval level";
    // The count of one shows that the target's own image directory is still readable and that no
    // second one of this width was added.
    EXPECT_EQ(lgtest::RunCommand("tiffinfo '" + target + "' 2>&1 | grep -c 'Image Width: 8'").output, "1\n");
}

// The width stays the target's 8, while orientation and modify date, which the plain TIFF never
// set, come from the source. ExposureTime is asked for as well but gives no line, because the
// target's own Exif directory has none.
TEST_F(RawImageFileExifTest, TreesMergeExceptTheImageStructure)
{
    const std::string source = Path("merge-source.3fr"), target = Path("merge-target.tif");
    ASSERT_TRUE(WriteMetadataFile(source, false));
    WritePlainTiff(target);
    {
        CStreamMacFileBased in(CFileSpec(source.c_str(), CFileSpec::kReadOnly));
        CImageFileDirectory from(&in, true, false);
        CStreamMacFileBased out(CFileSpec(target.c_str(), CFileSpec::kReadWrite));
        CImageFileDirectory into(&out, true, false);
        // A null target is refused with an error code. The target is the first argument and the
        // source the second.
        EXPECT_EQ(CRawImageFile::UpdateMetadataFromImageFileDirectory(nullptr, &from), kVarInvalidParam);
        ASSERT_EQ(CRawImageFile::UpdateMetadataFromImageFileDirectory(&into, &from), kVarOK);
        ASSERT_TRUE(into.FlushAll());
    }
    // The Exif directory is not merged: the target keeps its own.
    EXPECT_EQ(Exiftool(target, "-n -ImageWidth -Orientation -ModifyDate -DateTimeOriginal -ExposureTime"),
              "8\n6\n2024:05:06 07:08:09\n2024:01:02 03:04:05\n");
    EXPECT_EQ(Exiftool(target, "-Make"), "") << "Make belongs to the image structure list";
    EXPECT_EQ(Exiftool(target, "-XMP-dc:Creator"), "Ann Example\n");
    EXPECT_EQ(Exiftool(target, "-n -GPSLongitude"), "11.57\n");
}

TEST_F(RawImageFileExifTest, SearchAndTheXmpRecord)
{
    const std::string path = Path("Holiday_Lake.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    // The cases cover an empty text, which matches, the file name and the creator, both without
    // regard to case, and two texts found nowhere. "2019" fails here because no date is set yet.
    const struct {
        const char* text;
        bool matches;
    } cases[] = {{"", true}, {"holiday_LAKE", true}, {"ann ex", true}, {"2019", false}, {"nobody", false}};
    for (const auto& c : cases)
        EXPECT_EQ(file.MatchesText(c.text), c.matches) << c.text;
    CXMPData date;
    date.SetPropertyString(21, "2019-05-17T14:03:22+02:00");
    // The change holds nothing but the date, yet the creator is still there when the record is
    // exchanged below: SetXMPData() leaves properties alone that the change does not set.
    file.SetXMPData(date);
    // The date is searched in a readable form, with a space in place of the "T" of the stored
    // string.
    EXPECT_TRUE(file.MatchesText("2019-05-17 14:03:22+02:00"));
    EXPECT_EQ(file.GetXMPPacketSize(false), file.GetXMPPacket(false).size());
    // The file takes ownership of the new record and hands the old one to the caller. The search
    // uses the new record at once, so the creator no longer matches.
    std::unique_ptr<CXMPData> previous = file.ExchangeXMPData(std::make_unique<CXMPData>());
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous->GetPropertyString(0), "Ann Example");
    EXPECT_FALSE(file.MatchesText("ann ex"));
    EXPECT_EQ(file.ReadIPTCAndXMPFromDirectory(nullptr), kVarInvalidParam);
}

// An XMP record without properties is written as no packet, and the write succeeds.
TEST_F(RawImageFileExifTest, AnEmptyXmpRecordRemovesThePacket)
{
    const std::string path = Path("Holiday_Lake.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    // The creator is there before the change; without this check, the empty result at the end
    // could pass on a file that never had one.
    ASSERT_NE(lgtest::RunCommand("exiftool -s3 -XMP:Creator '" + path + "'").output, "");
    {
        CRawImageFile file(Spec(path), false);
        // An exchange is needed, since setting an empty record with SetXMPData() would leave the
        // old properties in place. The old record is returned and dropped here.
        file.ExchangeXMPData(std::make_unique<CXMPData>());
        // WriteXMP(true) is followed by Write(), which puts the file on disk. The sidecar and raw
        // video tests pass false and need no further call.
        EXPECT_EQ(file.WriteXMP(true), 0);
        EXPECT_GT(file.Write(), 0u) << "the file is written whole";
    }
    EXPECT_EQ(lgtest::RunCommand("exiftool -s3 -XMP:Creator '" + path + "'").output, "");
    CRawImageFile again(Spec(path), false);
    EXPECT_FALSE(again.GetXMPData()->HasProperties());
}

TEST_F(RawImageFileExifTest, ExifWaitsForTheMetadataCollection)
{
    const std::string path = Path("exif.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    // The expected result depends on the source kind of the fixture's file. Kind 1 needs a
    // registered metadata collection, and without one the call fails and logs it; other kinds
    // return kVarOK with nothing to do.
    if (file.GetSourceKind() == 1) {
        EXPECT_EQ(file.UpdateExif(nullptr, 10, 10), kVarERROR);
        EXPECT_TRUE(lgtest::LogContains("no capture metadata collection is registered"));
    } else {
        EXPECT_EQ(file.UpdateExif(nullptr, 10, 10), kVarOK) << "only camera raw files get Exif";
    }
}

}  // namespace

namespace {

// Files without a directory of their own keep their XMP in a sidecar archive, which is
// rewritten whole and keeps its other keys; plistlib reads it.
TEST_F(RawImageFileExifTest, SidecarXmpOfAPlatformImage)
{
    const std::string path = Path("photo.jpg");
    // The content need not be an image, because the kind is passed to the constructor and the XMP
    // lies beside the file, in "photo.jpg.lgrd".
    lgtest::WriteFile(path, "not decoded here");
    lgtest::WriteFile(path + ".lgrd",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Approval</key>"
                      "<integer>3</integer><key>XMPData</key><string>old</string></dict></plist>\n");
    {
        CRawImageFile file(Spec(path), true, CRawImageFile::kKindPlatformImage);
        CXMPData change;
        change.SetPropertyString(0, "Jörg Beispiel");
        file.SetXMPData(change);
        ASSERT_EQ(file.WriteXMP(false), 0);
    }
    // The script prints the untouched approval value, whether the new creator is in the archive,
    // and the list of keys. It looks for the ASCII part of the name; the umlaut is checked through
    // ReadXMP() below.
    const std::string script = "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                               "print(d['Approval'], 'Beispiel' in d['XMPData'], sorted(d))";
    EXPECT_EQ(lgtest::RunCommand("python3 -c \"" + script + "\" '" + path + ".lgrd'").output,
              "3 True ['Approval', 'XMPData']\n");
    CRawImageFile again(Spec(path), true, CRawImageFile::kKindPlatformImage);
    again.ReadXMP();
    EXPECT_EQ(again.GetXMPData()->GetPropertyString(0), "Jörg Beispiel");

    // A damaged sidecar reads as no XMP and is replaced whole by the next write.
    lgtest::WriteFile(path + ".lgrd", "<plist><dict><key>XMPData");
    CRawImageFile damaged(Spec(path), true, CRawImageFile::kKindPlatformImage);
    damaged.ReadXMP();
    EXPECT_FALSE(damaged.GetXMPData()->HasProperties());
    CXMPData rights;
    rights.SetPropertyString(4, "CC-BY");
    damaged.SetXMPData(rights);
    EXPECT_EQ(damaged.WriteXMP(false), 0);
    // Nothing can be carried over from the damaged archive, so the new one holds the XMP key
    // alone.
    EXPECT_EQ(lgtest::RunCommand("python3 -c \"import plistlib; print(sorted(plistlib.load(open('" + path +
                                 ".lgrd','rb'))))\"")
                  .output,
              "['XMPData']\n");
}

}  // namespace

namespace {

// A raw video recording keeps its XMP archive as its extension block's "Ifd0:XMP".
TEST_F(RawImageFileExifTest, RawVideoXmpInTheExtensionBlock)
{
    // The interpreter and the codec must be registered before the recording is opened, since the
    // file object settles its kind from the content.
    CameraDevice::RegisterRawImageInterpreter();
    CameraDevice::RegisterRawVideoCodec();
    const std::string path = Path("clip.3fv");
    RawVideoTest::WriteBytes(path, RawVideoTest::Recording(RawVideoTest::sRecording{}));
    {
        CRawImageFile file(Spec(path), false);
        ASSERT_EQ(file.GetKind(), CRawImageFile::kKindRawVideo);
        CXMPData change;
        change.SetPropertyString(1, "Harbour at dawn");
        file.SetXMPData(change);
        ASSERT_EQ(file.WriteXMP(false), 0);
    }
    CRawVideoFile video(Spec(path));
    ASSERT_TRUE(video.IsOpen());
    // The frame count is checked after the write: changing the extension block must leave the
    // recording's frames in place.
    EXPECT_EQ(video.GetFrameCount(), 3);
    const CameraDevice::sCameraParameter stored = video.GetParameter("Ifd0:XMP", -1);
    // The parameter gives one number per byte, so the text is put together again character by
    // character before it is searched.
    std::string archive;
    for (uint64_t v : stored.values)
        archive += char(v);
    EXPECT_NE(archive.find("<key>XMPData</key>"), std::string::npos) << archive;
    CRawImageFile again(Spec(path), false);
    again.ReadXMP();
    EXPECT_EQ(again.GetXMPData()->GetPropertyString(1), "Harbour at dawn");
}

}  // namespace

namespace {

// A frame description of a 3840 x 2160 recording.
struct sUhdFrames : CRawDescriptionService {
    std::shared_ptr<sRawDescription> NewRawDescription(CRawImageFile&, int32_t) const override
    {
        // The shared pointer's aliasing form keeps the frame values alive under the description's
        // type. The pointer is just a handle: GetFrameValues() ignores it and reads the member, so
        // it must not be used as a real description.
        return std::shared_ptr<sRawDescription>(values, reinterpret_cast<sRawDescription*>(values.get()));
    }
    sRawFrameValues GetFrameValues(const sRawDescription&) const override { return *values; }
    std::unique_ptr<CRawCaptureInfo> NewCaptureInfo(const sRawDescription&) const override { return nullptr; }
    // The lambda runs once for each object and fills in the frame size alone; the other values
    // keep their defaults.
    std::shared_ptr<sRawFrameValues> values = [] {
        auto v = std::make_shared<sRawFrameValues>();
        v->frameWidth = 3840;
        v->frameHeight = 2160;
        return v;
    }();
};

// A raw video keeps its settings as the extension block's "Ifd0:SettingsXML", with the rating
// as "MakerNote:ApprovalLevelMaker"; its XMP stays. Without a setup handler a recording has no
// settings of its own. Its preview is the frame size / 4, or the whole frame with the debug key
// "VideofakePreview".
TEST_F(RawImageFileExifTest, RawVideoSettingsInTheExtensionBlock)
{
    CameraDevice::RegisterRawImageInterpreter();
    CameraDevice::RegisterRawVideoCodec();
    const std::string path = Path("settings.3fv");
    RawVideoTest::sRecording recording;
    // The recording is 96 x 64, unlike the 3840 x 2160 of the description service, so the preview
    // sizes below show which of the two was asked.
    recording.width = 96;
    recording.height = 64;
    RawVideoTest::WriteBytes(path, RawVideoTest::Recording(recording));
    // The service is global. It must be set before the preview size is asked for, and is taken out
    // again below so that later tests do not get it.
    SetRawDescriptionService(std::make_shared<sUhdFrames>());
    int32_t approvalLevel = 0;
    {
        CRawImageFile file(Spec(path), false);
        ASSERT_EQ(file.GetKind(), CRawImageFile::kKindRawVideo);
        EXPECT_EQ(file.ReadSettings(), -1);
        EXPECT_EQ(file.GetSettingCount(), 0);
        CXPoint size;
        ASSERT_TRUE(file.GetPreviewSizeInto(size, 1, nullptr));
        // A quarter of the frame size: 3840 / 4 = 960 and 2160 / 4 = 540.
        EXPECT_EQ(size.x, 960);
        EXPECT_EQ(size.y, 540);
        gDebugManager->SetValue("VideofakePreview", false, 1);
        ASSERT_TRUE(file.GetPreviewSizeInto(size, 0, nullptr));
        // The debug key is removed straight after the call, before the results are compared, as it
        // would change later previews too.
        gDebugManager->RemoveKey("VideofakePreview", false);
        EXPECT_EQ(size.x, 3840);
        EXPECT_EQ(size.y, 2160);
        SetRawDescriptionService(nullptr);
        EXPECT_TRUE(file.HasUngainedPreview());

        // An undated placeholder makes way for the first real setting.
        approvalLevel = file.GetRating() + 1;
        auto placeholder = std::make_shared<CImageSetting>();
        file.SetSetting(placeholder, -1);
        auto setting = std::make_shared<CImageSetting>();
        setting->SetName("graded");
        setting->SetCreated(CDateTime(2024, 1, 2, 3, 4, 5, 0));
        // Index 0 means that the setting took the placeholder's position; added behind it, it
        // would have had index 1.
        EXPECT_EQ(file.SetSetting(setting, -1), 0);
        ASSERT_EQ(file.WriteSettings(), 0);
        CXMPData change;
        change.SetPropertyString(1, "Harbour at dawn");
        file.SetXMPData(change);
        // The settings and the XMP go into the same extension block one after the other. The
        // checks below find both, so the second write keeps what the first one stored.
        ASSERT_EQ(file.WriteXMP(false), 0);
    }
    CRawVideoFile video(Spec(path));
    ASSERT_TRUE(video.IsOpen());
    const CameraDevice::sCameraParameter approval = video.GetParameter("MakerNote:ApprovalLevelMaker", -1);
    ASSERT_EQ(approval.values.size(), 1u);
    EXPECT_EQ(approval.values[0], uint64_t(approvalLevel));
    const CameraDevice::sCameraParameter stored = video.GetParameter("Ifd0:SettingsXML", -1);
    std::string archive;
    for (uint64_t v : stored.values)
        archive += char(v);
    EXPECT_NE(archive.find("<key>ImageSettings</key>"), std::string::npos) << archive;
    CRawImageFile again(Spec(path), false);
    // The list is filled without a ReadSettings() call, while the XMP below is read explicitly.
    ASSERT_EQ(again.GetSettingCount(), 1);
    EXPECT_EQ(again.GetCurrentSetting()->GetName(), "graded");
    EXPECT_EQ(again.GetSettingsVersion(), 31);
    again.ReadXMP();
    EXPECT_EQ(again.GetXMPData()->GetPropertyString(1), "Harbour at dawn");
}

}  // namespace

namespace {

// The program's setup handler for the length of a test.
struct sSetupHandlerSwap {
    // Member initializers run before the constructor's body, so this keeps the old handler before
    // the global is replaced. The destructor restores it even when an ASSERT leaves the test
    // early. The handler is not owned and must outlive this object.
    CSetupHandler* saved = gSetupHandler;
    explicit sSetupHandlerSwap(CSetupHandler* handler) { gSetupHandler = handler; }
    ~sSetupHandlerSwap() { gSetupHandler = saved; }
};

// With a setup handler, a recording without settings of its own starts from the current setup:
// one setting named "Initial" holding the setup's correction, current and unedited, that a
// write stores with the recording. A setup that does not read leaves the list empty, logged,
// and a recording with settings of its own keeps them.
TEST_F(RawImageFileExifTest, RawVideoStartsFromTheCurrentSetup)
{
    CameraDevice::RegisterRawImageInterpreter();
    CameraDevice::RegisterRawVideoCodec();
    SetupTest::SetupFolders folders;
    // The sharpening amount of 211 serves as a marker: finding it in the recording's setting later
    // shows that the correction came from this setup.
    SetupTest::SetupFolders::WriteSetup(folders.Factory() + "/Crisp.xml",
                                        [](CImageCorrection& c) { c.SetUSMAmount(211); });
    CSetupHandler handler(nullptr, folders.Resources(), folders.Support());
    handler.Scan(false);
    ASSERT_GE(handler.GetDefaultId(), 0);
    // Nothing here creates the folder "none", so the scan finds no setup and the default id stays
    // negative. This handler provides the case of a setup that does not read.
    CSetupHandler empty(nullptr, CFileSpec(folders.Path("none").c_str(), false),
                        CFileSpec(folders.Path("none").c_str(), false));
    empty.Scan(false);
    ASSERT_LT(empty.GetDefaultId(), 0);

    const std::string path = Path("initial.3fv");
    RawVideoTest::WriteBytes(path, RawVideoTest::Recording(RawVideoTest::sRecording{}));
    {
        // The swap is declared before the file, so the handler is in place while the file is
        // created and is restored after the file is gone.
        sSetupHandlerSwap swap(&empty);
        CRawImageFile file(Spec(path), false);
        ASSERT_EQ(file.GetKind(), CRawImageFile::kKindRawVideo);
        gDebugManager->ClearLogLines();
        EXPECT_EQ(file.ReadSettings(), -1);
        EXPECT_EQ(file.GetSettingCount(), 0);
        EXPECT_TRUE(lgtest::LogContains("does not read"));
    }
    {
        sSetupHandlerSwap swap(&handler);
        CRawImageFile file(Spec(path), false);
        EXPECT_EQ(file.ReadSettings(), 0);
        ASSERT_EQ(file.GetSettingCount(), 1);
        EXPECT_EQ(file.GetCurrentSettingIndex(), 0);
        std::shared_ptr<CImageSetting> initial = file.GetCurrentSetting();
        EXPECT_EQ(initial->GetName(), std::string(CImageSetting::kLabelPrefix) + "Initial");
        ASSERT_NE(initial->GetCorrection(), nullptr);
        EXPECT_EQ(initial->GetCorrection()->GetUSMAmount(), 211);
        EXPECT_FALSE(file.IsEdited());
        // The setting is written although the file does not count as edited, so later openings no
        // longer depend on the current setup.
        ASSERT_EQ(file.WriteSettings(), 0);
    }
    // The swapped handler is gone by now, so "Initial" and its 211 must come from the recording
    // itself.
    CRawImageFile again(Spec(path), false);
    ASSERT_EQ(again.GetSettingCount(), 1);
    EXPECT_EQ(again.GetCurrentSetting()->GetName(), std::string(CImageSetting::kLabelPrefix) + "Initial");
    EXPECT_EQ(again.GetCurrentSetting()->GetCorrection()->GetUSMAmount(), 211);

    // A recording's own settings come first.
    sSetupHandlerSwap swap(&handler);
    auto graded = std::make_shared<CImageSetting>();
    graded->SetName("graded");
    graded->SetCreated(CDateTime(2024, 1, 2, 3, 4, 5, 0));
    EXPECT_EQ(again.SetSetting(graded, 0), 0);
    // Index 1 is removed so that "graded" is the single setting left to write.
    again.RemoveSetting(1);
    ASSERT_EQ(again.WriteSettings(), 0);
    // The setup handler is still active here and would supply "Initial" for an empty list; reading
    // "graded" shows that it is not consulted when the recording has a setting.
    CRawImageFile graded2(Spec(path), false);
    ASSERT_EQ(graded2.GetSettingCount(), 1);
    EXPECT_EQ(graded2.GetCurrentSetting()->GetName(), "graded");
}

}  // namespace
