// The 3FR capture fetcher over a scripted reading device: the classic file layout byte for
// byte and the layouts it refuses, a newer device's file equal to the bytes received, the
// header check and the repair of a damaged header (read back by exiftool), the GPS fix in the
// header written back (read back by exiftool), the repair's bounds on damaged headers, and
// the backlog check.
#include "camera/control/CaptureFetcher3fr.h"

#include "CameraFixture.h"
#include "FetcherCaptures.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/metadata/GPSHelper.h"
#include "support/Files.h"
#include "support/ScriptedFetchDevice.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using CameraControl::CCaptureFetcher3fr;
using lgtest::CScriptedFetchDevice;
using lgtest::LogContains;
using namespace lgtest::fetcher;

// Opens the fetcher's busy flag to the tests. With fBusy set an announcement only queues its
// image, so the test calls FetchCapture itself and the fetch runs on the test's own thread, one
// step at a time.
class CTest3frFetcher : public CCaptureFetcher3fr {
public:
    using CCaptureFetcher3fr::CCaptureFetcher3fr;
    void HoldTask() { fBusy = true; }
};

// Sorted because directory_iterator gives its entries in no fixed order, while the tests take
// files[0] and files[1] as the first and the second capture. Whatever lies in the folder is
// listed, so a test takes the list before it writes files of its own there.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Low byte first, to agree with the 0x49 0x49 mark CameraHeader starts with. Bits above the low 16
// are dropped.
void Put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// Low half first, so 0x12345678 is stored as 78 56 34 12.
void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// One TIFF directory entry of 2 + 2 + 4 + 4 = 12 bytes. The value is written as 32 bits whatever
// the type: in little-endian order a single 16-bit value (type 3) then lies in the first two bytes
// of the field, where a TIFF reader looks for it. Data longer than four bytes is passed as an
// offset instead.
void PutEntry(std::vector<uint8_t>& b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    Put16(b, tag);
    Put16(b, type);
    Put32(b, count);
    Put32(b, value);
}

// The header block a classic camera sends when asked for a capture's header again: IFD0 at
// offset 8 with the image width, a RawDataUniqueID and the Exif IFD with the ImageUniqueID.
std::vector<uint8_t> CameraHeader(uint32_t id, size_t length = 256)
{
    // 24 zeros, 8 hex digits and the closing NUL fill the 33 bytes exactly; id 2 gives 31 zeros
    // and a 2.
    char unique[33];
    std::snprintf(unique, sizeof unique, "000000000000000000000000%08X", unsigned(id));
    // Each offset is the end of the part before it: exif = 8 + 2 + 36 + 4 = 50, raw = 50 + 2 + 12
    // + 4 = 68, text = 68 + 16 = 84. Another directory entry would have to change the count
    // written below and these sums together, or the pointers miss their data.
    const uint32_t ifd0 = 8, exif = ifd0 + 2 + 3 * 12 + 4, raw = exif + 2 + 12 + 4, text = raw + 16;
    std::vector<uint8_t> b = {0x49, 0x49, 0x2A, 0};
    Put32(b, ifd0);
    Put16(b, 3);
    PutEntry(b, 256, 3, 1, kWidth);
    PutEntry(b, 34665, 4, 1, exif);
    PutEntry(b, 50781, 1, 16, raw);
    Put32(b, 0);
    Put16(b, 1);
    PutEntry(b, 42016, 2, 33, text);
    Put32(b, 0);
    // The last 16 characters without a NUL, since entry 50781 counts 16 bytes. The whole text
    // after them is copied with its NUL, since entry 42016 counts 33.
    b.insert(b.end(), unique + 16, unique + 32);  // RawDataUniqueID: 16 bytes
    b.insert(b.end(), unique, unique + 33);
    // The tags end at 84 + 33 = 117. The default length therefore leaves 139 zero bytes behind
    // them and a length of 1024 leaves 907; a length below 117 would cut the unique id.
    b.resize(length, 0);
    return b;
}

class CaptureFetcher3frTest : public lgtest::CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        device->AddInt("SensorType", 6);
        camera.SetTaskManager(&taskManager);
        Connect(camera, *device);
        // Cleared last, so that nothing logged while connecting can satisfy a LogContains check in
        // a test.
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        // The fetcher works on the camera, so it goes before the camera is disconnected. It also
        // has to be gone before the folder, which is declared last and would otherwise be
        // destroyed first, with capture files still held.
        fetcher.reset();
        Disconnect(camera, *device);
    }
    void MakeFetcher(bool classic, CGPSStack* gps = nullptr)
    {
        // The kind of link is chosen before DeviceChanged tells the fetcher about the device. The
        // destination is set before any capture can be made, as the files are created there.
        device->SetClassicLink(classic);
        fetcher = std::make_unique<CTest3frFetcher>(&camera, &taskManager, 0, false, nullptr, gps);
        fetcher->SetDestination(CFileSpec(folder.Path().c_str(), false));
        fetcher->DeviceChanged();
        fetcher->HoldTask();
    }

    CTaskManagerMac taskManager;
    std::unique_ptr<CScriptedFetchDevice> device = std::make_unique<CScriptedFetchDevice>();
    lgtest::CTestCamera camera;
    std::unique_ptr<CTest3frFetcher> fetcher;
    lgtest::TempFolder folder;
};

TEST_F(CaptureFetcher3frTest, AClassicFileHoldsHeaderCalibrationAndPaddingBeforeTheData)
{
    MakeFetcher(true);
    // The calibration runs from 0xC0 to 0xFF and the received bytes below from 1 to 80, so neither
    // can be taken for the other or for zero padding if a part lands at the wrong offset.
    std::vector<uint8_t> calibration(64);
    for (size_t i = 0; i < calibration.size(); ++i)
        calibration[i] = uint8_t(0xC0 + i);
    device->data[CameraDevice::MakeLocation(CameraDevice::kCalibrationCameraData, 1)] = calibration;
    auto header = std::make_shared<sCaptureHeader>();
    // The layout asked for is 128 bytes of header, 64 of calibration up to 192, and the data from
    // 4096.
    header->picture.headerSize = 128;
    header->picture.correctionData[1] = 64;
    header->picture.rawOffset = 4096;
    // 80 bytes is less than the header size of 128, so the file also needs 48 bytes of padding
    // between what was received and the calibration.
    std::vector<uint8_t> received(80);
    for (size_t i = 0; i < received.size(); ++i)
        received[i] = uint8_t(i + 1);

    std::unique_ptr<CCaptureData> data = fetcher->CreateNewCaptureData(5, received.data(), 80, header);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->GetStream(), nullptr);
    // The path is taken while the capture data still owns the stream.
    const std::string path = data->GetStream()->GetFileSpec().GetFullPath();
    data.reset();  // closes the file

    // The expected file is built in file order: bytes 0 to 79 as received, zeros to 127, the
    // calibration from 128 to 191, zeros to 4095. Each resize pads up to the offset where the next
    // part starts.
    std::vector<uint8_t> expected = received;
    expected.resize(128, 0);
    expected.insert(expected.end(), calibration.begin(), calibration.end());
    expected.resize(4096, 0);
    const std::string file = lgtest::ReadFile(path);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), expected);
}

TEST_F(CaptureFetcher3frTest, ALayoutThatDoesNotFitBeforeTheDataIsRefused)
{
    MakeFetcher(true);
    // The first layout is one byte too long by its header alone, the second ends at 128 + 4000 =
    // 4128. In the third, 128 + 0xFFFFFFF0 wraps to 112 in 32 bits and would seem to fit, so the
    // refusal depends on a sum that does not wrap.
    const struct {
        uint32_t h, c;
        int32_t d;
    } cases[] = {{4097, 0, 4096}, {128, 4000, 4096}, {128, 0xFFFFFFF0u, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.h);
        auto header = std::make_shared<sCaptureHeader>();
        header->picture.headerSize = c.h;
        header->picture.correctionData[1] = c.c;
        header->picture.rawOffset = c.d;
        const std::vector<uint8_t> received(80, 1);
        EXPECT_EQ(fetcher->CreateNewCaptureData(5, received.data(), 80, header), nullptr);
        EXPECT_TRUE(LogContains("do not fit before the data"));
    }
    EXPECT_TRUE(FilesIn(folder.Path()).empty()) << "no file is made for a refused layout";
}

TEST_F(CaptureFetcher3frTest, ANewerDevicesFileIsTheBytesReceived)
{
    // With a link that is not classic no header is written back over the file's start, so the file
    // can be compared whole with header and raw data joined.
    MakeFetcher(false);
    const std::vector<uint8_t> header = HeaderBytes(3), raw = RawBytes(3);
    device->AddCapture(3, header, raw, 100);
    device->Announce(3, "3FR");
    ASSERT_EQ(fetcher->FetchCapture(3), 3u);
    EXPECT_TRUE(fetcher->CaptureDataForID(3)->IsAllDataReady());
    ASSERT_TRUE(fetcher->DeleteCaptureData(3));  // the poll's report closes the file
    const std::vector<std::string> files = FilesIn(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::string file = lgtest::ReadFile(files[0]);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), Join(header, raw));
    // The extension is in lower case although the image was announced as "3FR".
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".3fr");
}

TEST_F(CaptureFetcher3frTest, ADamagedHeaderIsReplacedByTheLastGoodOneWithTheNewId)
{
    MakeFetcher(true);
    sHeaderOptions classic;
    classic.largePreview = true;
    const std::vector<uint8_t> good = CameraHeader(1);
    device->AddInt("ImageHeaderSize", int32_t(good.size()));
    // The order matters: capture 1 has to deliver its good header before capture 2 needs one to
    // fall back on.
    for (uint32_t id = 1; id <= 2; ++id) {
        device->AddCapture(id, HeaderBytes(id, classic), RawBytes(id), 300);
        // The header read again at the end: good for the first, damaged for the second.
        device->data[CameraDevice::MakeLocation(CameraDevice::kImageMemoryCameraData, id)] =
            id == 1 ? good : std::vector<uint8_t>(good.size(), 0xEE);
        device->Announce(id, "3FR");
        ASSERT_EQ(fetcher->FetchCapture(id), id);
    }
    EXPECT_TRUE(LogContains("OnCaptureDone( id: 2 ), Invalid header len"));
    // Read before the captures are deleted, because the header belongs to the capture data.
    const uint32_t h = fetcher->CaptureDataForID(2)->GetHeader()->picture.headerSize;
    ASSERT_GT(h, 0u);
    // Deleting the captures closes their files, so the bytes read below are complete.
    fetcher->DeleteCaptureData(1);
    fetcher->DeleteCaptureData(2);

    // The expectation uses the same UpdateFakeHeader as the fetcher, on the good header and with
    // id 2. That proves the fetcher wrote what the repair gives; whether the repair itself is
    // right is left to exiftool at the end.
    std::vector<uint8_t> repaired = good;
    ASSERT_TRUE(CCaptureFetcher3fr::UpdateFakeHeader(repaired, 2));
    const std::vector<std::string> files = FilesIn(folder.Path());
    ASSERT_EQ(files.size(), 2u);
    const std::string second = lgtest::ReadFile(files[1]);
    const size_t n = std::min<size_t>(h, repaired.size());  // at most the header size is written back
    ASSERT_GE(second.size(), n);
    EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + ptrdiff_t(n)),
              std::vector<uint8_t>(repaired.begin(), repaired.begin() + ptrdiff_t(n)));
    const std::string first = lgtest::ReadFile(files[0]);
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + ptrdiff_t(n)),
              std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(n)))
        << "a good header is written back as read";

    // exiftool reads the repaired header's ImageUniqueID.
    lgtest::WriteFile(folder / "repaired.tif", std::string(repaired.begin(), repaired.end()));
    // -s3 prints the bare value without the tag's name, so the output is the 32 characters and a
    // newline.
    const lgtest::CommandResult tool = lgtest::RunCommand("exiftool -s3 -ImageUniqueID " + (folder / "repaired.tif"));
    EXPECT_EQ(tool.output, "00000000000000000000000000000002\n");
}

// A fix on the GPS stack goes into the header written over the file's start, inside the
// header's length: exiftool reads it back from the file with the header's other tags. A
// header with no room for the directory is written as read and the capture is kept.
TEST_F(CaptureFetcher3frTest, AGpsFixBecomesTheHeadersGpsDirectoryWhenItFits)
{
    CGPSStack gps;
    MakeFetcher(true, &gps);
    sHeaderOptions classic;
    classic.largePreview = true;
    // The camera's tags take 117 bytes, so the first header has 907 bytes free for the GPS
    // directory and the second 139, which is too few.
    const struct {
        uint32_t id;
        size_t headerLength;
        bool fits;
    } cases[] = {{1, 1024, true}, {2, 256, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::vector<uint8_t> cameraHeader = CameraHeader(c.id, c.headerLength);
        // Set again for each case, as the two headers differ in length.
        device->AddInt("ImageHeaderSize", int32_t(cameraHeader.size()));
        device->AddCapture(c.id, HeaderBytes(c.id, classic), RawBytes(c.id), 300);
        device->data[CameraDevice::MakeLocation(CameraDevice::kImageMemoryCameraData, c.id)] = cameraHeader;
        sGPSFix fix;
        fix.valid = true;
        // EXIF keeps a coordinate as positive degrees, minutes and seconds beside a reference
        // letter: -33.5 is 33 degrees 30 minutes south, 151.25 is 151 degrees 15 minutes east. The
        // minus signs exiftool prints below therefore show that the references were written too,
        // for the altitude as well.
        DegreesToDMS(fix.latitude, 'a', -33.5);
        DegreesToDMS(fix.longitude, 'o', 151.25);
        fix.altitude = -12.5;
        gps.Push(&fix);
        device->Announce(c.id, "3FR");
        ASSERT_EQ(fetcher->FetchCapture(c.id), c.id);
        // Header size, data offset and path are all taken from the capture before it is deleted,
        // and the deletion closes the file before it is read.
        const uint32_t h = fetcher->CaptureDataForID(c.id)->GetHeader()->picture.headerSize;
        const uint32_t d = uint32_t(fetcher->CaptureDataForID(c.id)->GetHeader()->picture.rawOffset);
        const std::string path = fetcher->CaptureDataForID(c.id)->GetStream()->GetFileSpec().GetFullPath();
        ASSERT_TRUE(fetcher->DeleteCaptureData(c.id));
        ASSERT_GE(h, c.headerLength) << "the scripted capture keeps room for the camera's header";

        const std::string file = lgtest::ReadFile(path);
        ASSERT_GE(file.size(), c.headerLength);
        // Just the header's length is cut out, so exiftool can find the tags nowhere but in the
        // header written back.
        const std::vector<uint8_t> start(file.begin(), file.begin() + ptrdiff_t(c.headerLength));
        lgtest::WriteFile(folder / "header.tif", std::string(start.begin(), start.end()));
        const lgtest::CommandResult tool = lgtest::RunCommand(
            "exiftool -n -s3 -GPSLatitude -GPSLongitude -GPSAltitude -ImageUniqueID " + (folder / "header.tif"));
        char unique[40];
        std::snprintf(unique, sizeof unique, "000000000000000000000000%08X\n", unsigned(c.id));
        if (c.fits) {
            EXPECT_EQ(tool.output, std::string("-33.5\n151.25\n-12.5\n") + unique);
        } else {
            EXPECT_EQ(start, cameraHeader) << "a header without room is written as read";
            EXPECT_TRUE(LogContains("does not fit in the header"));
        }
        // Everything from the data offset to the end of the file is compared, so a directory that
        // ran over into the data or a changed file length would show.
        const std::vector<uint8_t> raw = RawBytes(c.id);
        EXPECT_EQ(file.substr(d), std::string(raw.begin(), raw.end())) << "the capture's data follows the header whole";
    }
}

TEST(CaptureFetcher3frHeader, TheHeaderCheckNeedsEveryEntryAndTheNextIfdWord)
{
    // 8 bytes of file header, 2 for the count, 12 for one entry and 4 for the next-IFD word make
    // 26.
    std::vector<uint8_t> valid = {0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 1, 0,
                                  0x00, 0x01, 3, 0, 1, 0, 0, 0, 0x20, 0, 0, 0,  // ImageWidth 32
                                  0, 0, 0, 0};
    ASSERT_EQ(valid.size(), 26u) << "12n + 14 bytes";
    // Each case changes one byte or the length. Offset 8 is the low byte of the entry count, 10
    // that of the tag (0x0100 becomes 0x0102) and 18 that of the width. The cut case writes 0x49
    // over itself, so its length of 25 is the one difference.
    struct {
        const char* name;
        size_t at;
        uint8_t value;
        size_t length;
        bool expected;
    } cases[] = {{"valid", 0, 0x49, 26, true},     {"big-endian mark", 0, 0x4D, 26, false},
                 {"no entries", 8, 0, 26, false},  {"next-IFD word cut", 0, 0x49, 25, false},
                 {"zero width", 18, 0, 26, false}, {"other tag", 10, 0x02, 26, false}};
    for (const auto& c : cases) {
        std::vector<uint8_t> header = valid;
        header[c.at] = c.value;
        if (c.name == std::string("big-endian mark"))
            header[1] = 0x4D;
        // The byte is patched before the cut, while the offset is sure to lie inside the 26 bytes.
        header.resize(c.length);
        EXPECT_EQ(CCaptureFetcher3fr::IsValidHeader(header), c.expected) << c.name;
    }
}

TEST(CaptureFetcher3frHeader, TheRepairWritesNothingOutsideADamagedHeader)
{
    const std::vector<uint8_t> good = HeaderBytes(1);
    // Cut the header at every length: no read or write may pass its end.
    for (size_t length = 0; length < good.size(); length += 7) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + length);
        CCaptureFetcher3fr::UpdateFakeHeader(cut, 0xABCDEF12);
        EXPECT_EQ(cut.size(), length);
    }
    // An Exif pointer far beyond the header.
    std::vector<uint8_t> header = {0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 1, 0,
                                   0x69, 0x87, 4, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
    // The entry is tag 0x8769 = 34665, the Exif pointer, with the value 0x7FFFFFFF in a header of
    // 26 bytes. Following it would read far outside, so the repair has to report failure.
    EXPECT_FALSE(CCaptureFetcher3fr::UpdateFakeHeader(header, 2));
}

TEST_F(CaptureFetcher3frTest, MoreThanTwoHeldCapturesStopFetchingWithASaveTask)
{
    device->SetClassicLink(false);
    // Built here and not by MakeFetcher because the fourth argument is true, which gives the
    // fetcher the save task checked below.
    fetcher = std::make_unique<CTest3frFetcher>(&camera, &taskManager, 0, true, nullptr, nullptr);
    fetcher->SetDestination(CFileSpec(folder.Path().c_str(), false));
    fetcher->DeviceChanged();
    fetcher->HoldTask();
    ASSERT_NE(fetcher->GetSaveTask(), nullptr);
    for (uint32_t id = 1; id <= 3; ++id) {
        // Asked with 0, 1 and 2 captures held, and allowed each time. The third held capture stops
        // fetching, and deleting one brings the count back to two and allows it again.
        EXPECT_TRUE(fetcher->CanFetch()) << id;
        device->AddCapture(id, HeaderBytes(id), RawBytes(id), 500);
        device->Announce(id, "3FR");
        ASSERT_EQ(fetcher->FetchCapture(id), id);
    }
    EXPECT_FALSE(fetcher->CanFetch());
    fetcher->DeleteCaptureData(1);
    EXPECT_TRUE(fetcher->CanFetch());
}

}  // namespace
