// Preview videos, IPTC written into files, raw copies and the XMP record of a selection, on
// files the flow wrote, read back by our readers and exiftool.
#include "capture/CaptureFlowMacNG.h"

#include "core/foundation/StreamFactory.h"
#include "core/metacollection/MetaCollection.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/SafeFileRewrite.h"
#include "rawfile/RawVideoRecording.h"

#include "CaptureFlowFixture.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using lgtest::ExifTool;

// The length is given explicitly because the literal starts with NUL bytes, and a string built
// from the bare pointer would end at the first one. 30 is 8 binary bytes plus 22 of text.
const std::string kStreamedSettings = std::string("\0\0\0\0\0\0\0\1streamed setting bytes", 30);

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// comparing with known non-empty content also proves that the file exists.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A browser whose main list is the given files, a range of them selected.
class CSelectingBrowser : public lgtest::CBrowser {
public:
    std::vector<std::shared_ptr<CRawImageFile>> list;
    // Both ends are inclusive: 0 and 2 cover three files. -1 in both stands for no selection.
    int32_t first = -1;
    int32_t last = -1;
    std::shared_ptr<CRawImageFile> GetFileAtIndex(int32_t index) override
    {
        // An index outside the list gives null instead of an access past its end; the sign is
        // tested before the cast to size_t, which would turn -1 into a huge number.
        return index >= 0 && size_t(index) < list.size() ? list[size_t(index)] : nullptr;
    }
    int32_t GetFirstSelectedIndex() override { return first; }
    int32_t GetLastSelectedIndex() override { return last; }
};

struct FilesTest : lgtest::CaptureFixture {
    void SetUp() override
    {
        CaptureFixture::SetUp();
        RegisterMetaCollection();
    }
    // Takes one shot with the fixture's flow and returns the path of the file it wrote. The check
    // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    std::string Capture()
    {
        bool shown = false;
        EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
        return flow->GetCaptureFileSpec().GetFullPath();
    }
};

}  // namespace

// Kept first in this program: the names count from the first preview video of the process.
TEST_F(FilesTest, PreviewVideosAlternateBetweenTwoNamesAndCopyTheMovie)
{
    RawVideoTest::sRecording recording;
    // The distinct tail makes a movie cut short, or read from the wrong offset, differ from the
    // original.
    recording.movie = std::string(5000, 'm') + "END";
    const std::string video = folder / "clip.3FV";
    RawVideoTest::WriteBytes(video, RawVideoTest::Recording(recording));
    const std::string temporary = gStreamFactory->GetTempFolder().GetFullPath();
    std::vector<std::string> names;
    // Three writes are the fewest that show the alternation: the third comes back to the name of
    // the first.
    for (int i = 0; i < 3; ++i) {
        flow->WritePreviewVideo(CFileSpec(video.c_str(), false), false);
        names.push_back(flow->GetPreviewVideo(false).GetFullPath());
    }
    EXPECT_EQ(names, (std::vector<std::string>{temporary + "/lgShownPreviewVideo_0.mp4",
                                               temporary + "/lgShownPreviewVideo_1.mp4",
                                               temporary + "/lgShownPreviewVideo_0.mp4"}));
    // The second file is read after the third write, so this also shows that writing the new video
    // leaves the previous one intact.
    EXPECT_EQ(ReadText(names[1]), recording.movie) << lgtest::LogText();
    // The compare image's video counts on with the same counter.
    flow->WritePreviewVideo(CFileSpec(video.c_str(), false), true);
    // Three shown videos have used counts 0, 1 and 2, so this one gets count 3, and 3 modulo 2
    // gives the suffix 1. A counter of its own would have started at 0.
    EXPECT_EQ(flow->GetPreviewVideo(true).GetFullPath(), temporary + "/lgCompPreviewVideo_1.mp4");
    EXPECT_EQ(flow->GetPreviewVideo(false).GetFullPath(), names[2]);

    // A file that is no raw video, or none at all: nothing written, nothing kept.
    const std::string garbage = folder / "broken.3FV";
    std::ofstream(garbage) << std::string(100, 'x');
    // The last good compare video must stay the one reported after each failure.
    for (const std::string& bad : {garbage, folder / "absent.3FV"}) {
        flow->WritePreviewVideo(CFileSpec(bad.c_str(), false), true);
        EXPECT_EQ(flow->GetPreviewVideo(true).GetFullPath(), temporary + "/lgCompPreviewVideo_1.mp4");
    }
    // Suffix 0 would be the next in turn after 1, so a stray output of a failed write would show
    // up under this name.
    EXPECT_FALSE(std::filesystem::exists(temporary + "/lgCompPreviewVideo_0.mp4"));
}

TEST_F(FilesTest, TheFlowsIptcGoesIntoFilesAndComesBackFromTheCurrentOne)
{
    const std::string path = Capture();
    CIPTCHandler& iptc = flow->GetIPTC();
    // A null directory is accepted and reported as success.
    EXPECT_EQ(flow->WriteIPTCToDirectory(nullptr), 0);
    // Text is addressed by IPTC dataset number: 120 is the caption and 105 the headline, as the
    // exiftool names below confirm.
    iptc.SetText(120, "Caption from the flow");
    iptc.SetText(105, "Headline");
    flow->WriteIPTCToFile(CFileSpec(path.c_str(), false));
    EXPECT_EQ(ExifTool("-IPTC:Caption-Abstract", path), "Caption from the flow");
    EXPECT_EQ(ExifTool("-IPTC:Headline", path), "Headline");
    CRawImageFile reopened(CFileSpec(path.c_str(), false), false);
    EXPECT_TRUE(reopened.IsValid()) << "the raw file is whole after the rewrite";

    // A file that is no TIFF, or none at all, is left as it was.
    const std::string garbage = folder / "notes.tif";
    std::ofstream(garbage) << "plain text, no TIFF";
    flow->WriteIPTCToFile(CFileSpec(garbage.c_str(), false));
    EXPECT_EQ(ReadText(garbage), "plain text, no TIFF");
    flow->WriteIPTCToFile(CFileSpec((folder / "absent.tif").c_str(), false));
    EXPECT_FALSE(std::filesystem::exists(folder / "absent.tif"));

    // Emptying the handler first means the texts found below can only have come from the file.
    iptc.Clear();
    // The load takes no path and works on the current file, so the test first makes sure that this
    // is still the capture written above.
    ASSERT_EQ(flow->GetCurrentFile().GetFullPath(), path);
    flow->LoadIPTCFromCurrentFile();
    EXPECT_EQ(iptc.GetText(120, 0), "Caption from the flow");
    EXPECT_EQ(iptc.GetText(105, 0), "Headline");
}

TEST_F(FilesTest, RawCopiesTakeTheNextFreeNameAndCarryTheStandardIptc)
{
    const std::string captured = Capture();
    std::filesystem::create_directories(folder / "copies");
    const std::string source = folder / "copies/IMG.fff";
    std::filesystem::copy_file(captured, source);
    // Plants a tag in the source so that the copy can be checked for it. The callback reports
    // success only if the tag was created, its bytes written and the directory flushed, in that
    // order.
    ASSERT_TRUE(SafeRewriteFile(source, [](CStream& stream) {
        CImageFileDirectory root(&stream, true, true);
        CStream* tag = root.NewTagStream(46277, uint32_t(kStreamedSettings.size()), 7);
        return tag != nullptr && tag->WriteBytes(kStreamedSettings.data(), kStreamedSettings.size()) == 0 &&
               root.FlushAll();
    }));
    CRawImageFile file(CFileSpec(source.c_str(), false), false);
    ASSERT_TRUE(file.IsValid());
    preferences.SetCopyright("(c) Studio North");
    preferences.SetByline("A. Photographer");
    // Copies go into the folder that holds the source, so the source and earlier copies all
    // compete for names there.
    flow->SetOutputFolder(CFileSpec((folder / "copies").c_str(), false));
    // Matches the 16 x 12 preview buffer passed to each copy below.
    flow->SetPreviewSize(16, 12);

    const int32_t w = 16, h = 12;
    std::vector<uint16_t> samples(size_t(w) * h * 3);
    // Values stay below 16384, so four times a sample still fits 16 bits: 16383 * 4 = 65532.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 37 % 16384);
    std::vector<uint8_t> preview(size_t(w) * h * 3);
    for (size_t i = 0; i < preview.size(); ++i)
        preview[i] = uint8_t(i * 7);
    std::vector<uint8_t> thumbnail(8 * 6 * 3, 99);
    // Every call passes the same file and buffers, so only the names already present in the folder
    // can change the result.
    auto copy = [&] {
        return flow->WriteRawCopy(file, 8, 6, thumbnail.data(), samples.data(), preview.data()).GetFullPath();
    };

    // The plain name, "c" before the source's stem, is taken, so the first copy moves on to the
    // suffix "a" and the second, finding that one too, to "b".
    std::ofstream(folder / "copies/cIMG.fff") << "kept";
    const std::string first = copy();
    EXPECT_EQ(first, folder / "copies/cIMGa.fff") << lgtest::LogText();
    EXPECT_EQ(copy(), folder / "copies/cIMGb.fff");
    // With "c" to "z" occupied as well, the single letters are used up. The search then keeps the
    // "z" and appends a new letter, giving "cIMGza".
    for (char c = 'c'; c <= 'z'; ++c)
        std::ofstream(folder / ("copies/cIMG" + std::string(1, c) + ".fff")) << "kept";
    EXPECT_EQ(copy(), folder / "copies/cIMGza.fff");
    EXPECT_EQ(ReadText(folder / "copies/cIMG.fff"), "kept");
    EXPECT_EQ(ReadText(folder / "copies/cIMGz.fff"), "kept");

    // What the copy holds, through exiftool and our reader.
    EXPECT_EQ(ExifTool("-IPTC:ApplicationRecordVersion", first), "2");
    EXPECT_EQ(ExifTool("-IPTC:CopyrightNotice", first), "(c) Studio North");
    EXPECT_EQ(ExifTool("-IPTC:By-line", first), "A. Photographer");
    // The caption is the copy's own final name without its extension, including the suffix letter.
    EXPECT_EQ(ExifTool("-IPTC:Caption-Abstract", first), "cIMGa");
    const CDateTime now = flow->GetCurrentDateTime();
    char today[16];
    std::snprintf(today, sizeof today, "%04i:%02i:%02i", now.GetYear(), now.GetMonth(), now.GetDay());
    EXPECT_EQ(ExifTool("-IPTC:DateCreated", first), today);
    CRawImageFile written(CFileSpec(first.c_str(), false), false);
    ASSERT_FALSE(written.IsOpenFailed());
    // The raw samples as the file holds them, in its byte order.
    uint64_t offset = 0, length = 0;
    ASSERT_TRUE(written.GetRawDataTagPosition(offset, length));
    // Two bytes for each sample: 16 * 12 * 3 = 576 samples, 1152 bytes.
    ASSERT_EQ(length, samples.size() * 2);
    const std::string bytes = ReadText(first).substr(size_t(offset), size_t(length));
    bool swapped = false;
    {
        // The file is held open just for this query; the guard ends with the block.
        CRawImageFile::CTempOpen open(&written, true);
        swapped = written.IsRawDataSwapped();
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint8_t a = uint8_t(bytes[2 * i]), b = uint8_t(bytes[2 * i + 1]);
        // Assembles the pair low byte first, then exchanges the bytes if the file's order is the
        // other one. Sample 1 is 37, stored as 148: bytes 00 94 give 0x9400, swapped to 0x0094.
        const uint16_t host = uint16_t(a | b << 8);
        const uint16_t value = swapped ? uint16_t(host >> 8 | host << 8) : host;
        // Samples are stored scaled by four. ASSERT stops at the first mismatch instead of
        // reporting hundreds.
        ASSERT_EQ(value, samples[i] * 4) << i;
    }
    int32_t tw = 0, th = 0;
    std::vector<uint8_t> thumb(thumbnail.size());
    ASSERT_EQ(written.ReadThumbnail(tw, th, thumb.data(), thumb.size(), false), 0);
    EXPECT_EQ(tw, 8);
    EXPECT_EQ(th, 6);
    EXPECT_EQ(thumb, thumbnail);
    std::vector<uint8_t> stored(preview.size());
    int32_t pw = 0, ph = 0;
    ASSERT_TRUE(written.ReadPreviewRGB(stored.data(), stored.size(), pw, ph));
    // Exact equality holds only if the preview is stored without loss.
    EXPECT_EQ(stored, preview);
    {
        // The source's streamed settings (tag 46277), byte for byte.
        CRawImageFile::CTempOpen open(&written, true);
        uint64_t size = 0;
        CStream* tag = written.GetDirectory()->GetTagStream(46277, &size);
        ASSERT_NE(tag, nullptr);
        // Sized from what the tag reports, so a copy that is too long or too short fails the
        // comparison too.
        std::string copied(size_t(size), '\0');
        tag->ReadBytes(copied.data(), copied.size());
        EXPECT_EQ(copied, kStreamedSettings);
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder / "copies"))
        EXPECT_EQ(entry.path().string().find("lgtmp"), std::string::npos) << entry.path();

    // No free name within 26 characters: nothing is written.
    const std::string longName = folder / "copies/ABCDEFGHIJKLMNOPQRSTUVWXYz.fff";
    std::filesystem::copy_file(captured, longName);
    // The stem has 26 characters and the "c" makes it 27. With that name taken, the next candidate
    // would add an "a", which is the file checked for at the end.
    std::ofstream(folder / "copies/cABCDEFGHIJKLMNOPQRSTUVWXYz.fff") << "kept";
    CRawImageFile longFile(CFileSpec(longName.c_str(), false), false);
    EXPECT_TRUE(flow->WriteRawCopy(longFile, 8, 6, thumbnail.data(), samples.data(), preview.data())
                    .GetFullPath()
                    .empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "copies/cABCDEFGHIJKLMNOPQRSTUVWXYza.fff"));
}

TEST_F(FilesTest, TheSelectionsXmpShowsWhatDiffersAsMixed)
{
    CSelectingBrowser selecting;
    // Rebuilds the flow on the selecting browser, so the captures and merges below go through it.
    MakeFlow(&selecting);
    const char* ratings[] = {"1", "5", "1"};
    const char* titles[] = {"Same", "Same", "Same"};
    const char* keywords[] = {"alpha, beta", "beta, gamma", "beta"};
    for (int i = 0; i < 3; ++i) {
        auto file = std::make_shared<CRawImageFile>(CFileSpec(Capture().c_str(), false), false);
        ASSERT_TRUE(file->IsValid());
        // A file counts in the merge only if it lies in the browser's range and also carries this
        // flag.
        file->SetSelected(true);
        CXMPData* xmp = file->GetXMPData();
        ASSERT_NE(xmp, nullptr);
        xmp->SetPropertyString(31, ratings[i]);
        xmp->SetPropertyString(5, titles[i]);
        xmp->SetPropertyString(2, keywords[i]);
        // Different for each file, so this property can stay unmixed only when a single file is
        // merged.
        xmp->SetPropertyString(9, "Creator " + std::to_string(i));
        selecting.list.push_back(file);
    }
    CXMPData merged;
    EXPECT_EQ(flow->MergeSelectedXMP(merged, 0, 0, 0, 0), -1) << "nothing selected";
    selecting.first = 0;
    selecting.last = 2;
    ASSERT_EQ(flow->MergeSelectedXMP(merged, 0, 0, 0, 0), 0);
    EXPECT_EQ(merged.GetPropertyString(31), "<mixed>") << "ratings 1 and 5 are not the rating 15";
    EXPECT_EQ(merged.GetPropertyString(5), "Same");
    EXPECT_EQ(merged.GetPropertyString(9), "<mixed>");
    // Keywords merge one by one, unlike the single values above: "beta" is in all three lists and
    // stays, while "alpha" and "gamma" are not and collapse into one "<mixed>".
    EXPECT_EQ(merged.GetPropertyString(2), "beta, <mixed>");

    // Equal ratings stay; an unselected file in the range counts for nothing.
    selecting.list[1]->SetSelected(false);
    // The same record is reused, so the rating must change from "<mixed>" back to "1"; results of
    // the earlier merge may not linger.
    ASSERT_EQ(flow->MergeSelectedXMP(merged, 0, 0, 0, 0), 0);
    EXPECT_EQ(merged.GetPropertyString(31), "1");
    // Still mixed with files 0 and 2 alone, because "alpha" is only in the first.
    EXPECT_EQ(merged.GetPropertyString(2), "beta, <mixed>");
    // The range now holds just file 0, so nothing can differ and its values come through
    // unchanged.
    selecting.last = 0;
    ASSERT_EQ(flow->MergeSelectedXMP(merged, 0, 0, 0, 0), 0);
    EXPECT_EQ(merged.GetPropertyString(2), "alpha, beta");
    EXPECT_EQ(merged.GetPropertyString(9), "Creator 0");
}
