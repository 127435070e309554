// Raw video recordings written by a small test writer, read through the camera device layer's
// interpreter and codec: opening, frames, per-frame values, value streams and the extension
// block, which outside tools read once it is cut out of the file.

#include "core/rawfile/RawVideoFile.h"

#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/StreamContainerTrack.h"
#include "rawfile/RawVideoRecording.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace RawVideoTest;
using CameraDevice::sCameraParameter;

namespace {

// Fixture shared by the tests here: each one writes a recording into its own temporary folder,
// opens it through CRawVideoFile and compares what comes back with what the writer was told to put
// in.
class RawVideoFileTest : public testing::Test {
protected:
    // Runs once before the suite's first test, so the registrations are shared by all of them,
    // while the log and the folder belong to a single test.
    static void SetUpTestSuite()
    {
        InitStreamFactory();
        CameraDevice::RegisterRawImageInterpreter();
        CameraDevice::RegisterRawVideoCodec();
    }
    // Log lines pile up in a global manager, so they are dropped here to keep one test from
    // matching messages of another.
    void SetUp() override { gDebugManager->ClearLogLines(); }

    // The path depends on the name alone, so a test that needs two recordings at once has to give
    // the second its own name.
    std::string Write(const sRecording& r, const std::string& name = "clip.3fv")
    {
        const std::string path = folder_ / name;
        WriteBytes(path, Recording(r));
        return path;
    }
    static CFileSpec Spec(const std::string& path, int32_t access = CFileSpec::kReadOnly)
    {
        return CFileSpec(path.c_str(), access);
    }
    static sCameraParameter Text(const std::string& text)
    {
        sCameraParameter p;
        CRawVideoFile::MakeTextParameter(p, text);
        return p;
    }
    // Takes one character per value and keeps only its low eight bits; the parameter's type is not
    // looked at.
    static std::string AsText(const sCameraParameter& p)
    {
        std::string s;
        for (uint64_t v : p.values)
            s += char(v);
        return s;
    }

    lgtest::TempFolder folder_;
};

// One row of the opening test: a change applied to a default recording, then the result and
// properties expected. Refused recordings are checked too, with zero frames, sample bits and
// width.
struct sOpenCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; a value that
    // has to be computed is filled in by the loop instead.
    void (*change)(sRecording&);
    ResultCode result;
    int32_t frames;
    int32_t sampleBits;
    int32_t width;
    // Null means that the log is not checked for this row.
    const char* log;
};

TEST_F(RawVideoFileTest, OpensWhatItCanDecode)
{
    const sOpenCase cases[] = {
        {"Curve64", [](sRecording&) {}, 0, 3, 12, 64, nullptr},
        {"Curve100", [](sRecording& r) { r.curveEntries = 100; }, kRawVideoNotSupported, 0, 0, 0, "100 entries"},
        {"NoCompandingRecord", [](sRecording& r) { r.curveEntries = 0; }, kRawVideoNotSupported, 0, 0, 0,
         "no companding record"},
        {"RecordShorterThanItsHeader", [](sRecording& r) { r.compandingBytes = 300; }, kRawVideoNotSupported, 0, 0,
         0, "300 bytes not accepted"},
        {"CurvePastTheRecord", [](sRecording& r) { r.compandingBytes = 380 + 20; }, kRawVideoNotSupported, 0, 0, 0,
         "curve of 64 entries in a record of 400"},
        {"NoImage", [](sRecording& r) { r.rawImage = false; }, 0, 0, 12, 0, nullptr},
        {"TenAndAHalfFramesCounted",
         [](sRecording& r) {
             // With no recorded count the frames are counted from the track's length. Ten and a
             // half frames of data must give 10, the incomplete last one being left out.
             r.recordedFrames = 0;
             // A marker rather than a length: the lambda does not know the size of a frame, so the
             // loop swaps -2 for the real number.
             r.frameTrackBytes = -2;  // set below
         },
         0, 10, 12, 64, nullptr},
        {"RecordedCountAboveTheTrack", [](sRecording& r) { r.recordedFrames = 99; }, 0, 3, 12, 64,
         "99 frames recorded, the frame track holds 3"},
        {"NegativeRecordedCount", [](sRecording& r) { r.recordedFrames = 0xFFFFFFFF; }, 0, 3, 12, 64, nullptr},
        {"ZeroByteFrames",
         [](sRecording& r) {
             // Without pixels a frame has no bytes, yet the track holds 100. The file must still
             // open and report zero frames, although no count can be had by dividing by the frame
             // size.
             r.width = 0;
             r.height = 0;
             r.frameTrackBytes = 100;
         },
         0, 0, 12, 0, nullptr},
        {"DeclaredLengthBeyondTheFile", [](sRecording& r) { r.originalLength = uint64_t(1) << 40; }, 0, 3, 12, 64,
         "InterpretRawVideo 1099511627776 >"},
    };
    for (const sOpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for every row as well, or a message logged by an earlier row could satisfy a
        // later one.
        gDebugManager->ClearLogLines();
        sRecording r;
        c.change(r);
        if (r.frameTrackBytes == -2) {
            // The writer is run on a default recording just to learn the frame size f. If f were
            // 1001, the track would get 10010 + 500 = 10510 bytes, which is ten whole frames and a
            // rest. This works because the row leaves the frame dimensions alone.
            uint64_t f = 0;
            Recording(sRecording{}, &f);
            r.frameTrackBytes = int64_t(f * 10 + f / 2);
        }
        const std::string path = Write(r, std::string(c.name) + ".3fv");
        // The first object shows the state its constructor alone leaves behind; the second is
        // there for the result code that Open returns.
        CRawVideoFile file(Spec(path));
        CRawVideoFile again(Spec(path));
        EXPECT_EQ(again.Open(), c.result);
        EXPECT_EQ(file.IsOpen(), c.result == 0);
        EXPECT_EQ(file.GetFrameCount(), c.frames);
        EXPECT_EQ(file.GetSampleBits(), c.sampleBits);
        EXPECT_EQ(file.GetFrameWidth(), c.width);
        // Sample coding is compared only for recordings that open; the table has no expectation
        // for it on refused ones.
        if (c.result == 0) {
            EXPECT_EQ(file.GetSampleCoding(), CRawVideoFile::kCompandedCoding);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.log)) << c.log;
        }
    }
}

TEST_F(RawVideoFileTest, RecordingLengthAndGains)
{
    sRecording r;
    const std::string path = Write(r);
    CRawVideoFile file(Spec(path));
    ASSERT_TRUE(file.IsOpen());
    // Without a declared length the recording is as long as the file, and the declared length
    // reads as 0.
    EXPECT_EQ(file.GetRecordingLength(), std::filesystem::file_size(path));
    EXPECT_EQ(file.GetDeclaredRecordingLength(), 0u);
    EXPECT_DOUBLE_EQ(file.GetDecodeGains()[0], 1.0);
    EXPECT_DOUBLE_EQ(file.GetDecodeGains()[1], 1.5);
    EXPECT_DOUBLE_EQ(file.GetDecodeGains()[2], 2.0);

    // 2^40 bytes is far more than the file holds. Both lengths are then expected to be cut to the
    // file's real size, so neither getter passes on the number from the header.
    r.originalLength = uint64_t(1) << 40;
    const std::string clamped = Write(r, "clamped.3fv");
    CRawVideoFile beyond(Spec(clamped));
    EXPECT_EQ(beyond.GetRecordingLength(), std::filesystem::file_size(clamped));
    EXPECT_EQ(beyond.GetDeclaredRecordingLength(), beyond.GetRecordingLength());
}

TEST_F(RawVideoFileTest, FramesDecodeAsTheCodecDecodesTheirBytes)
{
    sRecording r;
    uint64_t frameBytes = 0;
    Bytes frames;
    // Besides the whole file, the writer hands back the size of one frame and the encoded frames
    // end to end, which lets the test decode them without going through CRawVideoFile.
    const Bytes bytes = Recording(r, &frameBytes, &frames);
    const std::string path = folder_ / "clip.3fv";
    WriteBytes(path, bytes);
    CRawVideoFile file(Spec(path));
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(file.GetFrameBytes(), frameBytes);
    auto decoder = Decoder(r);
    ASSERT_NE(decoder, nullptr);
    // The same gains that RecordingLengthAndGains expects from the file; with others the two
    // decodes would differ.
    const double gains[3] = {1.0, 1.5, 2.0};
    const size_t samples = size_t(r.width) * size_t(r.height);
    for (int i = 0; i < r.frames; ++i) {
        // The buffers start with different values, so samples that neither decode writes show up
        // as a mismatch instead of comparing equal.
        std::vector<uint16_t> got(samples, 1), want(samples, 2);
        ASSERT_EQ(file.ReadFrame(got.data(), i), 0);
        ASSERT_TRUE(decoder->Decode(want.data(), frames.data() + size_t(i) * frameBytes, frameBytes, r.width,
                                    r.height, true, gains));
        EXPECT_EQ(got, want) << "frame " << i;
    }
    // The two nearest indices outside the valid range 0 to frames - 1. The call must fail before
    // it touches the caller's buffer, which the fill value 77 shows.
    for (int32_t index : {-1, r.frames}) {
        std::vector<uint16_t> untouched(samples, 77);
        EXPECT_EQ(file.ReadFrame(untouched.data(), index), kRawVideoIndexOutOfRange) << index;
        EXPECT_EQ(untouched, std::vector<uint16_t>(samples, 77));
    }
    // A curve of 100 entries is refused on opening, so reading index 0 reports the unsupported
    // format and not an index error.
    r.curveEntries = 100;
    CRawVideoFile closed(Spec(Write(r, "closed.3fv")));
    std::vector<uint16_t> buffer(samples, 5);
    EXPECT_EQ(closed.ReadFrame(buffer.data(), 0), kRawVideoNotSupported);

    // The movie track is copied out whole.
    CStreamDirectMemory movie(nullptr, 64);
    file.CopyTrack(1, movie);
    // The stream's position after the copy serves as the number of bytes copied, so a track cut
    // short or followed by extra bytes fails too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(movie.GetData()), movie.GetPosition()), r.movie);
}

TEST_F(RawVideoFileTest, PerFrameValuesOverrideFromTheLastBlockAtOrBefore)
{
    CRawVideoFile file(Spec(Write(sRecording{})));
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetFrameParameters().size(), 3u);
    // The level changes at frame 4 and has changed again by frame 8; frames between blocks keep
    // the earlier value, so 3 still gives 1 and 5 gives 5. Frame -1 gives 1, and 100, well past
    // the recorded frames, gives the last block's 9.
    const struct {
        int32_t frame;
        uint64_t level;
    } cases[] = {{-1, 1}, {0, 1}, {3, 1}, {4, 5}, {5, 5}, {8, 9}, {100, 9}};
    for (const auto& c : cases)
        EXPECT_EQ(file.GetParameter("MakerNote:ApprovalLevelMaker", c.frame).values, std::vector<uint64_t>{c.level})
            << c.frame;
    // An unknown key is no error: it yields a parameter of type 0 without values.
    const sCameraParameter none = file.GetParameter("Ifd0:NoSuchKey", 4);
    EXPECT_EQ(none.type, 0u);
    EXPECT_TRUE(none.values.empty());
}

TEST_F(RawVideoFileTest, HeaderPreview)
{
    sRecording r;
    CRawVideoFile file(Spec(Write(r)));
    int32_t w = 0, h = 0;
    // With a null buffer the call only reports the dimensions, from which the caller sizes the
    // buffer for the second call at three bytes per pixel.
    ASSERT_TRUE(file.GetHeaderPreview(w, h, nullptr));
    EXPECT_EQ(w, r.previewWidth);
    EXPECT_EQ(h, r.previewHeight);
    std::vector<uint8_t> pixels(size_t(w * h * 3));
    ASSERT_TRUE(file.GetHeaderPreview(w, h, pixels.data()));
    EXPECT_EQ(pixels[1], 6);
    // When pixels are requested, the dimensions passed in must match the stored ones; one column
    // too many is refused.
    int32_t wrongW = w + 1, wrongH = h;
    EXPECT_FALSE(file.GetHeaderPreview(wrongW, wrongH, pixels.data()));
}

TEST_F(RawVideoFileTest, ValueStreams)
{
    CRawVideoFile file(Spec(Write(sRecording{})));
    sCameraParameter oneByte = Text("x"), large, small;
    large.type = CameraDevice::kParameterInt;
    // 300 does not fit in a byte, so this parameter cannot be given as a byte stream and the
    // result is null. The values 65, 66, 67 below do fit and read back as "ABC".
    large.values = {1, 300, 2};
    small.type = CameraDevice::kParameterInt;
    small.values = {65, 66, 67};
    file.SetExtensionParameter("Ifd0:SettingsXML", oneByte);
    file.SetExtensionParameter("Ifd0:IPTC", large);
    file.SetExtensionParameter("Ifd0:XMP", small);
    file.SetExtensionParameter("Ifd0:Make", Text("Maker"));
    const struct {
        const char* key;
        bool none;
        std::string bytes;
    } cases[] = {{"Ifd0:SettingsXML", false, ""},
                 {"Ifd0:IPTC", true, ""},
                 {"Ifd0:XMP", false, "ABC"},
                 {"Ifd0:Make", false, "Maker"},
                 {"Ifd0:Missing", false, ""}};
    // A missing key still gives a stream, unlike a value that does not fit. Where the expected
    // text is empty no bytes are read, so those rows check that a stream exists and stands at its
    // start.
    for (const auto& c : cases) {
        std::unique_ptr<CStream> s = file.MetaParameterStream(c.key, true, false);
        ASSERT_EQ(s == nullptr, c.none) << c.key;
        if (s == nullptr)
            continue;
        EXPECT_EQ(s->GetPosition(), 0u);
        std::string got(c.bytes.size(), '\0');
        s->ReadBytes(got.data(), got.size());
        EXPECT_EQ(got, c.bytes) << c.key;
    }
    EXPECT_EQ(file.MetaParameterStream("Ifd0:XMP", false, true), nullptr) << "a block is built from the extension";
}

// Reads the container's tail and table with the fixture script, apart from the code.
std::string ContainerJson(const std::string& path)
{
    auto r = lgtest::RunCommand("python3 " + std::string(LG_TEST_SOURCE_DIR) + "/tests/rawfile/container_fixture.py read " +
                                path);
    return r.output;
}

// Counts by matching text in the script's JSON, so it depends on the exact spacing and field order
// of that output.
int TrackThreeExtents(const std::string& json)
{
    int n = 0;
    for (size_t at = json.find(", 3, 0]"); at != std::string::npos; at = json.find(", 3, 0]", at + 1))
        ++n;
    return n;
}

TEST_F(RawVideoFileTest, ExtensionBlockWrittenTwiceStaysOneExtentThatOutsideToolsRead)
{
    const std::string path = Write(sRecording{});
    // Taken before any extension is written; later checks use it to show that the recording's own
    // length stays the same.
    const uint64_t recorded = std::filesystem::file_size(path);
    const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
    // The file is opened anew in each round, so the second write meets the block that the first
    // one left on disk.
    for (int round = 0; round < 2; ++round) {
        CRawVideoFile file(Spec(path, CFileSpec::kReadWrite));
        ASSERT_TRUE(file.IsOpen());
        file.SetHostRevision("7.1.2");
        // Only a stand-by value: the text written into the block's stream below takes its place,
        // as the check after the write shows.
        file.SetExtensionParameter("Ifd0:SettingsXML", Text("placeholder"));
        file.SetExtensionParameter("Ifd0:XMP", Text("<x:xmpmeta/>"));
        std::vector<uint8_t> rgb(8 * 6 * 3);
        // The round shifts every byte, which makes the two previews differ. Byte 10 is 10 after
        // the first round and 11 after the second, so the final check for 11 proves that the later
        // preview was kept.
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = uint8_t(i + round);
        ASSERT_TRUE(file.SetPreview(8, 6, rgb.data()));
        std::unique_ptr<CStream> block = file.MetaParameterStream("Ifd0:SettingsXML", true, true);
        ASSERT_NE(block, nullptr);
        block->WriteBytes(xml.data(), xml.size());
        ASSERT_EQ(file.WriteExtensionMetaData(block.get()), 0);
        EXPECT_EQ(AsText(file.GetExtensionParameters().at("Ifd0:SettingsXML")), xml);
        EXPECT_EQ(AsText(file.GetExtensionParameters().at("MakerNote:HostRevisionMaker")), "7.1.2");
        EXPECT_EQ(TrackThreeExtents(ContainerJson(path)), 1) << ContainerJson(path);
    }
    // The space of the earlier blocks is taken back: the file holds the recording, one block,
    // the table and the tail.
    CRawVideoFile reopened(Spec(path));
    ASSERT_TRUE(reopened.IsOpen());
    EXPECT_EQ(reopened.GetFrameCount(), 3);
    EXPECT_EQ(reopened.GetRecordingLength(), recorded);
    auto track3 = reopened.OpenTrack(3);
    ASSERT_NE(track3, nullptr);
    // Beyond the recording and the one block, 4 * 20 + 60 = 140 bytes are allowed. A leftover
    // block from the first round would make the file larger than this sum.
    EXPECT_EQ(std::filesystem::file_size(path), recorded + track3->GetSize() + 4 * 20 + 60);
    // Extension values are found both without a frame, at -1, and for a given frame number.
    EXPECT_EQ(AsText(reopened.GetParameter("Ifd0:SettingsXML", -1)), xml);
    EXPECT_EQ(AsText(reopened.GetParameter("Ifd0:XMP", 4)), "<x:xmpmeta/>");
    EXPECT_TRUE(reopened.IsExtensionBigEndian());
    std::vector<uint8_t> preview(8 * 6 * 3);
    ASSERT_TRUE(reopened.GetExtensionPreview(preview.data(), preview.size()));
    EXPECT_EQ(preview[10], 11);

    // Cut out, the block is a TIFF of its own.
    auto track = reopened.OpenTrack(3);
    ASSERT_NE(track, nullptr);
    std::string tiff(track->GetSize(), '\0');
    track->ReadBytes(tiff.data(), tiff.size());
    const std::string cut = folder_ / "extension.tif";
    lgtest::WriteFile(cut, tiff);
    auto info = lgtest::RunCommand("tiffinfo " + cut + " 2>&1");
    EXPECT_NE(info.output.find("Image Width: 8 Image Length: 6"), std::string::npos) << info.output;
    // The test sets no Make itself, yet the block that was cut out must carry one for outside
    // tools to read.
    EXPECT_EQ(lgtest::RunCommand("exiftool -s -s -s -Make " + cut).output, "Varnelholm\n");
    // exiftool knows tag 50457 by number only and gives its bytes as decimal numbers.
    std::string numbers;
    // Builds the same list of numbers from the XML, separated by blanks: "<?xml" becomes "60 63
    // 120 109 108". Going through uint8_t keeps bytes above 127 from turning negative.
    for (char ch : xml)
        numbers += (numbers.empty() ? "" : " ") + std::to_string(int(uint8_t(ch)));
    EXPECT_EQ(lgtest::RunCommand("exiftool -u -b -IFD0:Exif_0xc519 " + cut).output, numbers);
    auto size = lgtest::RunCommand("exiftool -s -s -s -ImageWidth -ImageHeight -BitsPerSample " + cut);
    EXPECT_EQ(size.output, "8\n6\n8 8 8\n");
}

// Each refusal has its own code, so a caller can tell a read-only file, a missing block and a file
// without a recording apart.
TEST_F(RawVideoFileTest, ExtensionWritesRefusedClearly)
{
    const std::string path = Write(sRecording{});
    CRawVideoFile readOnly(Spec(path));
    readOnly.SetExtensionParameter("Ifd0:Make", Text("Maker"));
    std::unique_ptr<CStream> block = readOnly.MetaParameterStream("#Preview", true, true);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(readOnly.WriteExtensionMetaData(block.get()), kRawVideoNotWritable);
    // The file is read-only here too, so this also fixes the order of the checks: a missing block
    // is reported ahead of the missing write access.
    EXPECT_EQ(readOnly.WriteExtensionMetaData(nullptr), kRawVideoNothingToWrite);
    // A newly created file holds no recording, so there is no length after which a block could be
    // placed. The refused write must still leave the file on disk.
    CRawVideoFile created(Spec(folder_ / "new.3fv", CFileSpec::kWriteOnly));
    EXPECT_FALSE(created.IsOpen());
    EXPECT_EQ(created.WriteExtensionMetaData(block.get()), kRawVideoNoRecordingLength);
    EXPECT_EQ(created.CheckReadable(), kRawVideoNotSupported);
    EXPECT_TRUE(std::filesystem::exists(folder_ / "new.3fv"));
}

// A classic TIFF entry has room for four bytes of value and uses an offset for longer ones. "Abc"
// with its closing zero fills the four exactly, and "xy" leaves some unused; both must read back
// without padding.
TEST_F(RawVideoFileTest, ShortValuesStayInTheirEntry)
{
    const std::string path = Write(sRecording{});
    CRawVideoFile file(Spec(path, CFileSpec::kReadWrite));
    file.SetExtensionParameter("Ifd0:Make", Text("Abc"));
    file.SetExtensionParameter("Ifd0:XMP", Text("xy"));
    std::unique_ptr<CStream> block = file.MetaParameterStream("#Preview", true, true);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(file.WriteExtensionMetaData(block.get()), 0);
    CRawVideoFile reopened(Spec(path));
    EXPECT_EQ(AsText(reopened.GetExtensionParameters().at("Ifd0:Make")), "Abc");
    EXPECT_EQ(reopened.GetExtensionParameters().at("Ifd0:XMP").values, (std::vector<uint64_t>{'x', 'y'}));
}

// An extension write killed at any moment leaves a recording that opens with every frame.
TEST_F(RawVideoFileTest, KilledExtensionWriteLeavesARecording)
{
    sRecording r;
    r.recordSize = 4096;
    const Bytes original = Recording(r);
    const std::string path = folder_ / "clip.3fv";
    // The fixed seed repeats the same delays on every run, though the point the child has reached
    // by then still depends on scheduling.
    std::mt19937 random(31);
    // Sized for the widest preview the child passes: i % 7 is at most 6, which gives 40 + 6 * 60 =
    // 400 columns.
    std::vector<uint8_t> big(400 * 300 * 3);
    for (int iteration = 0; iteration < 12; ++iteration) {
        WriteBytes(path, original);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                CRawVideoFile file(Spec(path, CFileSpec::kReadWrite));
                // Blocks of changing size, so that some are written in place and some after.
                const int w = 40 + (i % 7) * 60;
                if (!file.SetPreview(w, 300, big.data()))
                    _exit(1);
            }
        }
        // Waits between 0 and 19999 microseconds, so the kill may also hit the child before it has
        // opened the file.
        usleep(useconds_t(random() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        // Has to come before the file is opened again: only once the child is reaped is it certain
        // that it no longer changes the file.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        CRawVideoFile file(Spec(path));
        ASSERT_TRUE(file.IsOpen()) << "iteration " << iteration;
        EXPECT_EQ(file.GetFrameCount(), r.frames);
        std::vector<uint16_t> frame(size_t(r.width) * size_t(r.height));
        // Opening alone would not show damage to the image data, so every frame is read as well.
        for (int i = 0; i < r.frames; ++i)
            EXPECT_EQ(file.ReadFrame(frame.data(), i), 0);
    }
}

}  // namespace
