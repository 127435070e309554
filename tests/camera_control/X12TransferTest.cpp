// The older-back transfer over the direct proxy and a scripted device with a card: previews
// of raw, JPEG and movie card images, the sizes their reads take, the camera data of card
// images and files, and imports written at once or through the 3f Writer, read back by our
// reader and LibRaw.
#include "camera/control/X12Transfer.h"

#include "camera/control/CameraProxyDirect.h"
#include "camera/control/CameraServices.h"
#include "camera/control/Task3fWriter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFile.h"
#include "AddingCalibration.h"
#include "CameraFixture.h"
#include "rawfile/CaptureFixture.h"
#include "support/DebugKeys.h"
#include "support/Files.h"
#include "support/JpegFixtures.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace CameraDevice;
using namespace TiffTags;
using lgtest::CameraFixture;
using lgtest::CTestCamera;
using lgtest::CTestPixelReadDevice;
using Data = CRawImageFileData;

// Drives CX12Transfer through a proxy whose camera talks to CCardDevice, a device that serves card
// files from memory and logs what is read. Preview tests compare that log with the header, holder
// or record that comes back. The fixture's CardImage turns a preview into the source which
// LoadCameraData and TransferImage take, and import tests read the destination file back and
// compare it with the samples first written. A task manager on the camera sends raw data through
// the writer's thread; without one the files are written at once. Plug connects the device and
// must come before a card can be listed.
constexpr uint64_t kTop = uint64_t(0x80000000u) << 32;

/// A scripted device with a card: its files listed as image kind 5 by position, their bytes
/// served at location 5 with and without the top flag, and every data read recorded.
class CCardDevice : public CTestPixelReadDevice {
public:
    // One read as the transfer asked for it, so that tests can check the addressing and the block
    // size as well as the data.
    struct sRead {
        Location location = 0;
        uint32_t offset = 0;
        uint32_t length = 0;
    };

    // The returned index is the file's place in the listing and part of its location. A listedSize
    // other than 0 is reported instead of the true size, which lets the card claim a file far
    // larger than its bytes.
    uint32_t AddCardFile(const std::string& name, const std::vector<uint8_t>& bytes, uint32_t listedSize = 0)
    {
        const auto index = uint32_t(names.size());
        names.push_back(name);
        sizes.push_back(listedSize != 0 ? listedSize : uint32_t(bytes.size()));
        // The index fills the upper 32 bits and the kind the lower ones: the second file, index 1,
        // is at 0x100000005.
        data[uint64_t(index) << 32 | 5] = bytes;
        // The top flag is the highest bit of the 64-bit location, so index 0 becomes
        // 0x8000000000000005. The bytes are stored under both keys because a read may use either
        // form.
        data[(uint64_t(index) << 32 | kTop) | 5] = bytes;
        return index;
    }
    ResultCode ListImages(std::vector<sCameraDeviceImage>& images, int kind) override
    {
        if (kind != 5)
            return CTestPixelReadDevice::ListImages(images, kind);
        images.clear();
        for (uint32_t i = 0; i < names.size(); ++i) {
            sCameraDeviceImage image;
            image.kind = 5;
            image.index = i;
            // This is the listed size, which need not match the bytes held in data.
            image.size = sizes[i];
            images.push_back(image);
        }
        return kVarOK;
    }
    ResultCode GetLocationName(Location location, std::string& name) override
    {
        // Other kinds, and indexes past the card's files, get the answer of the base device.
        if (LocationKind(location) != 5 || LocationIndex(location) >= names.size())
            return CTestPixelReadDevice::GetLocationName(location, name);
        name = names[LocationIndex(location)];
        return kVarOK;
    }
    ResultCode ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length) override
    {
        // Logged before the call because length is also an output: the log keeps what was asked
        // for, and it includes reads that then fail.
        reads.push_back({location, offset, length});
        return CTestPixelReadDevice::ReadData(location, offset, buffer, length);
    }
    // Reads by name are not put into the log. A test can therefore expect an empty log although a
    // thumbnail was fetched.
    ResultCode ReadFileData(const std::string& name, uint32_t offset, uint8_t* buffer, uint32_t& length) override
    {
        const auto it = namedFiles.find(name);
        if (it == namedFiles.end())
            return kDeviceInvalidArgument;
        // The comparison avoids an unsigned difference that wraps, and at the end of the file 0
        // bytes remain. Asking 50 bytes at offset 80 of a 100-byte file gives 20.
        const size_t available = offset < it->second.size() ? it->second.size() - offset : 0;
        length = uint32_t(std::min<size_t>(available, length));
        std::memcpy(buffer, it->second.data() + offset, length);
        return kVarOK;
    }

    /// Files the camera reads by their name.
    std::map<std::string, std::vector<uint8_t>> namedFiles;
    std::vector<std::string> names;
    std::vector<uint32_t> sizes;
    std::vector<sRead> reads;
};

/// A task manager that takes tasks but never starts their threads: a writer that never
/// answers.
class CSilentTaskManager : public CTaskManagerMac {
public:
    ResultCode CreateThread(std::shared_ptr<CTask> task) override
    {
        // The task is kept, so it lives as long as this manager and messages can still be posted
        // to it, but nothing takes them out.
        taken.push_back(std::move(task));
        // Success is reported so that the caller goes on as if the writer were running.
        return kVarOK;
    }
    std::vector<std::shared_ptr<CTask>> taken;
};

/// A progress that cancels once it has seen a number of fractions.
class CCountingProgress : public CProgress {
public:
    void UpdateValue(int32_t) override { ++values; }
    // With the default of -1 it does not cancel. With cancelAfter at 1 the first value passes and
    // the second one, which brings the count to 2, cancels.
    bool IsCancelled() override { return cancelAfter >= 0 && values > cancelAfter; }
    int values = 0;
    int cancelAfter = -1;
};

CFileSpec Spec(const std::string& path)
{
    return CFileSpec(path.c_str(), int32_t(CFileSpec::kReadWrite));
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    return Bytes(lgtest::ReadFile(path));
}

/// A capture the raw writer wrote, as its bytes on the card.
struct sCardCapture {
    // The samples before they were written; a file read back or imported without correction must
    // give exactly these.
    std::vector<uint16_t> raw;
    std::vector<uint8_t> bytes;
    int width = 0;
    int height = 0;
};

// Writes a capture with the wanted software text and back model, the two inputs of the film curve
// choice, then reads the finished file into memory. The file stays at path, so a test can use it
// as a source on disk as well as on the card. A correction record is stored only when one is
// given.
sCardCapture WriteCardCapture(const std::string& path, int width, int height, const char* software, int backModel,
                              const std::vector<uint8_t>* correctionRecord = nullptr)
{
    sCardCapture card;
    card.width = width;
    card.height = height;
    CaptureTest::sCapture c;
    c.width = width;
    c.height = height;
    c.gps = false;
    card.raw = CaptureTest::BayerImage(width, height, 7);
    auto h = CaptureTest::MakeCapture(c, card.raw);
    h->SetStringTag(kMainIfd, 305, software);
    h->SetIntegerTag(kMakerNoteIfd, kBackModelMaker, backModel, kTypeLong);
    Data::SetRawCrop(h.get(), CXRect(0, 0, width, height));
    if (correctionRecord != nullptr) {
        // EXPECT is used because the function returns a value, and gtest's ASSERT macros work only
        // in functions returning void.
        EXPECT_TRUE(Data::SetCorrectionData(h.get(), correctionRecord->data(), uint32_t(correctionRecord->size())));
    }
    {
        // The block ends the stream's life before the file is read back below; otherwise buffered
        // bytes could be absent from the copy.
        auto out = CaptureTest::NewFile(path, true);
        EXPECT_TRUE(CaptureTest::WriteCapture(*h, *out, false));
    }
    card.bytes = FileBytes(path);
    return card;
}

/// A small TIFF whose first directory holds an 8-bit RGB image, as a movie thumbnail.
std::vector<uint8_t> ThumbnailTiff(const std::string& path, int width, int height)
{
    CRawTiffHeader h;
    h.CreateIfd(kMainIfd);
    h.SetStringTag(kMainIfd, kMake, "Varnelholm");
    std::vector<uint8_t> rgb = CaptureTest::Rgb8(width, height);
    EXPECT_TRUE(h.SetImage(kMainIfd, rgb.data(), 8, 3, CXPoint(width, height), 1, false, 1));
    {
        auto out = CaptureTest::NewFile(path, true);
        // Without a job to take the blocks, WriteAllButTo writes the image data itself and the
        // TIFF is complete.
        EXPECT_TRUE(h.WriteAllButTo(*out, nullptr, false, false, 0, false, false));
    }
    return FileBytes(path);
}

std::vector<uint8_t> EncodeJpeg(int width, int height)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    // A gradient across the columns, shifted by 40 for each colour. With a width of 48, column 24
    // of the third colour gives 24 * 255 / 48 + 80 = 207; sums above 255 wrap.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t((i / 3) % width * 255 / width + i % 3 * 40);
    return lgtest::EncodeJpeg(rgb, width, height);
}

// Sets up a device with a card and a camera owned by the proxy. The camera pointer is a plain view
// into that ownership and is valid until the proxy is reset. Tests add card files first and make
// the transfer afterwards.
class X12TransferTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        keys = std::make_unique<lgtest::ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{{"nocf", 1}});
        device->AddInt("SensorType", 6);
        lgtest::AddBackIdentity(*device);
        // 65536 bytes, the block length with which the tests count reads unless they change or
        // remove the value.
        device->AddInt("MaxBlockSize", 0x10000);
        sCameraParameter text;
        text.SetString("/CARD");
        device->AddParameter("VolumeLabel", true, false);
        device->SetValue("VolumeLabel", text);
        auto owned = std::make_unique<CTestCamera>();
        // The pointer is taken here because ownership moves into the proxy a few lines below.
        camera = owned.get();
        // The task manager makes the camera's device mutex; without it the transfer writes
        // its files at once.
        camera->SetTaskManager(&tasks);
        camera->SetTaskManager(nullptr);
        proxy = std::make_unique<CCameraProxyDirect>(std::move(owned), nullptr, nullptr, 1);
        proxy->versionText = "Lumigrade 5.1";
    }
    void TearDown() override
    {
        // The camera is disconnected while it still exists, as resetting the proxy destroys it.
        // Tests that work only with files on disk have nothing to disconnect.
        if (connected)
            Disconnect(*camera, *device);
        proxy.reset();
        // Both hooks are set through free functions and would outlast the test. The calibration
        // maker captures a local of its test by reference, so it must not be left in place.
        CameraControl::SetNeutralColorMatrixProvider(nullptr);
        SetQFCalibrationMaker(nullptr);
    }
    /// Connected, with the device information read, so that the proxy lists the card.
    void Plug()
    {
        Connect(*camera, *device);
        // Set before the ASSERT that follows, so TearDown disconnects even when reading the device
        // information fails.
        connected = true;
        ASSERT_EQ(proxy->UpdateDeviceInfo(), kVarOK);
    }
    /// The card image at a position as the card browser takes it: its header from a
    /// preview transfer, made into a raw file of the camera's.
    std::unique_ptr<CRawImageFile> CardImage(CX12Transfer& transfer, int32_t index)
    {
        std::unique_ptr<CRawTiffHeader> header;
        std::string name;
        uint32_t size = 0;
        sCameraPreviewRecord record;
        // Passing a record leaves the preview pixels undecoded. Without a list, index is the
        // position on the card itself.
        sPreviewRequest request{&header, &name, &size, index, nullptr, nullptr, &record};
        // Null tells the caller that the preview failed; the tests assert on it before using the
        // image.
        if (!transfer.TransferPreview(request) || header == nullptr)
            return nullptr;
        // The header moves into the raw file. The record, which refers to it by plain pointer,
        // ends with this call.
        return std::make_unique<CRawImageFile>(std::move(header), name, index, 0);
    }
    std::unique_ptr<CRawImageFile> Destination(const std::string& name)
    {
        return std::make_unique<CRawImageFile>(Spec(folder / name), true);
    }
    /// The raw samples of a written file as LibRaw decodes them; empty when it refuses.
    static std::vector<uint16_t> LibRawSamples(const std::string& path)
    {
        LibRaw raw;
        // The order matters: LibRaw must open the file before it can unpack it. It leaves
        // raw_image null for data that is not one sample per pixel, and an empty result then fails
        // the comparison.
        if (raw.open_file(path.c_str()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS ||
            raw.imgdata.rawdata.raw_image == nullptr)
            return {};
        // Raw width times raw height covers the whole sensor area, not just the visible part, so
        // it can be compared with all the samples written.
        const size_t count = size_t(raw.imgdata.sizes.raw_width) * raw.imgdata.sizes.raw_height;
        return std::vector<uint16_t>(raw.imgdata.rawdata.raw_image, raw.imgdata.rawdata.raw_image + count);
    }
    /// The file's header as our reader sees it, with its raw samples when they read whole.
    static CaptureTest::sReadBack ReadBack(const std::string& path) { return CaptureTest::ReadCapture(path); }

    lgtest::TempFolder folder;
    CTaskManagerMac tasks;
    CSilentTaskManager silent;
    std::unique_ptr<lgtest::ScopedKeys> keys;
    // Declared before the proxy, so the device is destroyed after the proxy and the camera
    // connected to it.
    std::unique_ptr<CCardDevice> device = std::make_unique<CCardDevice>();
    CTestCamera* camera = nullptr;
    std::unique_ptr<CCameraProxyDirect> proxy;
    bool connected = false;
};

TEST(X12TransferNames, ImageKindsFromTheExtension)
{
    // Extensions count only in capitals: "CLIP.MP4" is kind 4, while "clip.mp4" and "CLIP.mp4" are
    // 0. The dot in "A.B/NODOT" belongs to a folder and must not be taken for the start of an
    // extension.
    struct {
        const char* name;
        int32_t kind;
    } cases[] = {{"DCIM/B0001.3FR", 1}, {"B0001.DNG", 1}, {"B0001.JPG", 2}, {"B0001.3FV", 3}, {"CLIP.MP4", 4},
                 {"clip.mp4", 0},      {"CLIP.mp4", 0},  {"B0001.jpg", 0}, {"B0001.TIF", 0}, {"NODOT", 0},
                 {"A.B/NODOT", 0},     {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CX12Transfer::ImageKindOfName(c.name), c.kind) << c.name;
}

TEST(X12TransferNames, FilmCurveFromBackModelAndSoftware)
{
    // Without a software text the model alone decides: 67 and 100 give 2, 20 and 50 give 0. For
    // back 20, "ABC165" gives 0, "ABC166" gives 2, and "ABC" counts as number 0, which gives 2.
    // For back 5, "V480" gives 2 because 480 & 0xFF is 224, while "Release 100 build 480" stops at
    // the first number, 100, and gives 0.
    struct {
        int32_t model;
        const char* software;
        int32_t code;
    } cases[] = {
        {67, nullptr, 2},  {100, nullptr, 2}, {20, nullptr, 0},   {50, nullptr, 0},
        // Backs 15 to 49: the number after the model letters, 0 or above 165.
        {20, "ABC170", 2}, {20, "ABC12", 0},  {20, "ABC", 2},     {20, "ABC165", 0}, {20, "ABC166", 2},
        {49, "V12", 0},    {15, "99999999999", 2},
        // Backs 50 to 68 always.
        {50, "V12", 2},    {68, "1", 2},
        // Others: the low byte of the first number.
        {5, "V480", 2},    {5, "Release 100 build 480", 0}, {5, "none", 0}, {69, "x224y", 2}, {69, "223", 0},
        {5, "4294967520", 2},  // 2^32 + 224 in 32-bit arithmetic
    };
    for (const auto& c : cases)
        EXPECT_EQ(CX12Transfer::FilmCurveCode(c.model, c.software), c.code)
            << c.model << " " << (c.software ? c.software : "(none)");
}

TEST_F(X12TransferTest, CreateTransferGivesTheOlderBackTransfer)
{
    Plug();
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 64, 48, "V1", 20);
    // Added before the transfer is made, so that the listing behind its image count finds the
    // file.
    device->AddCardFile("DCIM/100/B0000001.3FR", card.bytes);
    std::unique_ptr<CCameraTransfer> transfer = proxy->CreateTransfer(true);
    EXPECT_EQ(transfer->imageCount, 1);
    // The cast checks the engine's actual type, since the transfer itself is returned as the
    // general CCameraTransfer.
    ASSERT_NE(dynamic_cast<CX12Transfer*>(transfer->engine.get()), nullptr);
    std::unique_ptr<CRawTiffHeader> header;
    std::string name;
    // Starting at 7 shows that the 0 expected below was written by the call and was not there
    // before.
    uint32_t size = 7;
    sPreviewRequest request{&header, &name, &size, 0, nullptr, nullptr, nullptr};
    ASSERT_TRUE(transfer->TransferPreview(request));
    EXPECT_EQ(name, "DCIM/100/B0000001.3FR");
    EXPECT_EQ(size, 0u) << "only JPEG images report their size";
    ASSERT_NE(header, nullptr);
    // Without a record the first directory's image is read at once.
    const CRawTiffBuffer* preview = header->FindBuffer(kMainIfd, kStripOffsets);
    ASSERT_NE(preview, nullptr);
    const std::vector<uint8_t> expected = CaptureTest::Rgb8(16, 12);
    EXPECT_EQ(std::vector<uint8_t>(preview->data, preview->data + preview->capacity), expected);
    EXPECT_EQ(header->GetFileSize(), int32_t(card.bytes.size())) << "the directory's size is the header's";
    EXPECT_TRUE(camera->IsDeviceReserved()) << "the transfer holds the camera while it lives";
    // Destroying the transfer is what gives the camera back; there is no separate call for it.
    transfer.reset();
    EXPECT_FALSE(camera->IsDeviceReserved());
}

TEST_F(X12TransferTest, RawPreviewThroughItsRecord)
{
    Plug();
    // The raw samples alone take 400 * 300 * 2 = 240000 bytes, more than three blocks of 65536.
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 400, 300, "V1", 20);
    ASSERT_GT(card.bytes.size(), 0x10000u) << "the raw data lies beyond the first block";
    device->AddCardFile("DCIM/100/B0000001.3FR", card.bytes);
    device->AddCardFile("DCIM/100/B0000002.3FR", card.bytes);
    CX12Transfer transfer(proxy.get());
    std::unique_ptr<CRawTiffHeader> header;
    sCameraPreviewRecord record;
    // The list maps request positions to card positions: index 0 of the request stands for card
    // file 1. Two files with the same bytes are on the card, so only the location of the read can
    // show which was chosen.
    const std::vector<int32_t> folderList = {1};
    sPreviewRequest request{&header, nullptr, nullptr, 0, &folderList, nullptr, &record};
    ASSERT_TRUE(transfer.TransferPreview(request));
    ASSERT_EQ(device->reads.size(), 1u) << "raw images read their first block only";
    EXPECT_EQ(device->reads[0].location, uint64_t(1) << 32 | 5) << "kind 7 with the listed index";
    EXPECT_EQ(device->reads[0].offset, 0u);
    EXPECT_EQ(device->reads[0].length, 0x10000u) << "a block of the camera's size";
    ASSERT_NE(record.bytes, nullptr);
    // The buffer has its full 5 MiB although a single block of 64 KiB was read, so decoding has to
    // go by byteCount and not by the buffer's size.
    EXPECT_EQ(record.bytes->size(), 0x500000u);
    EXPECT_EQ(record.byteCount, 0x10000u) << "only the bytes read count";
    EXPECT_EQ(record.header, header.get());
    EXPECT_EQ(header->FindBuffer(kMainIfd, kStripOffsets), nullptr) << "left to the record's decoding";

    // Decoding fills the header which the record points to, so that header must still be alive at
    // this time.
    ASSERT_TRUE(transfer.ReadPreviewFromBuffer(&record));
    const CRawTiffBuffer* preview = header->FindBuffer(kMainIfd, kStripOffsets);
    ASSERT_NE(preview, nullptr) << "the 16-bit preview directory is passed over for the first";
    EXPECT_EQ(std::vector<uint8_t>(preview->data, preview->data + preview->capacity), CaptureTest::Rgb8(16, 12));

    // A record claiming more bytes than its buffer, or holding none, decodes nothing.
    sCameraPreviewRecord claim = record;
    // The copied record now has 200 bytes but claims 65536. Decoding must compare the two before
    // it reads.
    claim.bytes = std::make_shared<std::vector<uint8_t>>(card.bytes.begin(), card.bytes.begin() + 200);
    claim.byteCount = 0x10000;
    EXPECT_FALSE(transfer.ReadPreviewFromBuffer(&claim));
    sCameraPreviewRecord empty;
    EXPECT_FALSE(transfer.ReadPreviewFromBuffer(&empty));
    EXPECT_FALSE(transfer.ReadPreviewFromBuffer(nullptr));
}

TEST_F(X12TransferTest, PreviewSizesByProtocolAndSensorUnit)
{
    // Where the camera states no block size, the first read is as long as the chosen buffer. Where
    // it does, the buffer is 5 MiB and the read is 65536 bytes. With protocol 7 the record stays
    // empty and the preview is decoded into the header at once.
    struct {
        const char* what;
        int32_t protocol;
        int32_t unit;
        bool blockSize;
        uint32_t buffer;  // 0: no record is filled
        uint32_t firstRead;
    } cases[] = {
        {"defaults", 3, 20, false, 512000, 512000},
        {"protocol 4: 4 MiB without a practical block limit", 4, 20, false, 0x400000, 0x400000},
        {"a larger sensor unit", 3, 33, false, 0x400000, 0x400000},
        {"the camera's block size", 4, 20, true, 0x500000, 0x10000},
        {"protocol 7 takes no record", 7, 20, false, 0, 512000},
    };
    Plug();
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 64, 48, "V1", 20);
    device->AddCardFile("B0000001.3FR", card.bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device->SetValue("Protocol", MakeIntParameter(c.protocol));
        // The value is entered or erased in each pass, so a case does not inherit the block size
        // of the one before. An erased value leaves the transfer to pick a block length by
        // protocol and sensor unit.
        if (c.blockSize)
            device->values[FullParameterName("MaxBlockSize")] = MakeIntParameter(0x10000);
        else
            device->values.erase(FullParameterName("MaxBlockSize"));
        // Written straight into the information the proxy holds, which Plug has already read from
        // the device.
        proxy->deviceInfo.sensorUnitType = c.unit;
        device->reads.clear();
        // A new transfer for each case, so that nothing settled under the previous protocol or
        // block size is carried over.
        CX12Transfer transfer(proxy.get());
        std::unique_ptr<CRawTiffHeader> header;
        sCameraPreviewRecord record;
        sPreviewRequest request{&header, nullptr, nullptr, 0, nullptr, nullptr, &record};
        ASSERT_TRUE(transfer.TransferPreview(request));
        ASSERT_FALSE(device->reads.empty());
        EXPECT_EQ(device->reads[0].length, c.firstRead);
        if (c.buffer == 0) {
            EXPECT_EQ(record.bytes, nullptr);
            EXPECT_NE(header->FindBuffer(kMainIfd, kStripOffsets), nullptr);
        } else {
            ASSERT_NE(record.bytes, nullptr);
            EXPECT_EQ(record.bytes->size(), c.buffer);
            // The samples take just 64 * 48 * 2 = 6144 bytes and the whole file fits into the
            // first read, so the count is the file's size even when the read asked for more.
            EXPECT_EQ(record.byteCount, card.bytes.size());
        }
    }
}

TEST_F(X12TransferTest, JpegPreviewsFromTheirExifSegment)
{
    const std::vector<uint8_t> plain = EncodeJpeg(48, 32);
    ASSERT_FALSE(plain.empty());
    // Only the first APP1 segment counts: an Exif segment behind another one is not found. The
    // read column speaks of the header; size and JPEG bytes are expected in the refused cases too.
    struct {
        const char* what;
        std::vector<std::string> segments;
        bool read;
    } cases[] = {
        {"Exif", {"Exif"}, true},
        {"lower-case exif", {"exif"}, true},
        {"a first APP1 that is not EXIF", {"http:", "Exif"}, false},
        {"no APP1 at all", {}, false},
    };
    Plug();
    device->values.erase(FullParameterName("MaxBlockSize"));  // 512000-byte blocks
    // The list is filled completely before the loop below takes references to its elements, since
    // growing it could move them.
    std::vector<std::vector<uint8_t>> files;
    for (const auto& c : cases)
        files.push_back(lgtest::JpegWithApp1(plain, c.segments));
    for (size_t i = 0; i < files.size(); ++i)
        device->AddCardFile("DCIM/100/B000000" + std::to_string(i) + ".JPG", files[i]);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t>& jpeg = files[i];
        CX12Transfer transfer(proxy.get());
        std::unique_ptr<CRawTiffHeader> header;
        uint32_t size = 0;
        std::shared_ptr<std::vector<uint8_t>> holder;
        sPreviewRequest request{&header, nullptr, &size, int32_t(i), nullptr, &holder, nullptr};
        EXPECT_EQ(transfer.TransferPreview(request), c.read) << lgtest::LogText();
        // Checked before the refused cases leave the loop: a JPEG without usable Exif data still
        // hands over its size and its bytes.
        EXPECT_EQ(size, jpeg.size()) << "JPEG images report their size";
        ASSERT_NE(holder, nullptr);
        ASSERT_GE(holder->size(), jpeg.size());
        EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), holder->begin())) << "the holder has the JPEG's bytes";
        if (!c.read) {
            EXPECT_EQ(header, nullptr);
            continue;
        }
        ASSERT_NE(header, nullptr);
        char make[8] = {};
        // One byte less than the array is offered, so the last zero from the initialiser remains
        // as the end of the string.
        EXPECT_TRUE(header->GetStringTag(kMainIfd, kMake, make, sizeof make - 1));
        EXPECT_STREQ(make, "VN5");
        // JPEG loses detail, so the comparison is made with the plain JPEG decoded here and not
        // with the gradient first encoded. The added segments do not touch the image data, and the
        // pixels must match exactly.
        sDecodedImage reference = gStreamFactory->DecompressJpeg(plain.data(), plain.size());
        const CRawTiffBuffer* pixels = header->FindBuffer(kMainIfd, kStripOffsets);
        ASSERT_NE(pixels, nullptr);
        ASSERT_EQ(pixels->capacity, 48u * 32 * 3);
        EXPECT_EQ(std::memcmp(pixels->data, reference.rgb.get(), pixels->capacity), 0);
    }
}

TEST_F(X12TransferTest, JpegBytesWithTheCameraBlockSizeFillTheHolderWhole)
{
    Plug();
    const std::vector<uint8_t> jpeg = lgtest::JpegWithApp1(EncodeJpeg(200, 150), {"Exif"});
    // A small block size forces several reads for one JPEG, so that the continuation can be seen
    // in the log.
    device->SetValue("MaxBlockSize", MakeIntParameter(1000));
    device->AddCardFile("B0000001.JPG", jpeg);
    CX12Transfer transfer(proxy.get());
    std::shared_ptr<std::vector<uint8_t>> holder;
    // The holder is the only output asked for; for a JPEG that is enough, while a raw image needs
    // a header.
    sPreviewRequest request{nullptr, nullptr, nullptr, 0, nullptr, &holder, nullptr};
    ASSERT_TRUE(transfer.TransferPreview(request));
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(*holder, jpeg) << "a buffer of the image's size, read in blocks of 1000";
    // The division rounds up, as a last partial block needs a read of its own: 2500 bytes would
    // take three.
    ASSERT_EQ(device->reads.size(), (jpeg.size() + 999) / 1000);
    EXPECT_EQ(device->reads[1].location, uint64_t(5)) << "kind 13 continues without the top flag";
    EXPECT_EQ(device->reads[1].offset, 1000u);
}

TEST_F(X12TransferTest, MoviePreviewsFromTheirThumbnail)
{
    Plug();
    const std::vector<uint8_t> thumbnail = ThumbnailTiff(folder / "thm.tif", 20, 10);
    // The thumbnail is served by name: the movie's path with THM in place of MP4.
    device->namedFiles["DCIM/100/CLIP0001.THM"] = thumbnail;
    // The movie's content is nothing but zeros, so a preview cannot come from it by accident.
    device->AddCardFile("DCIM/100/CLIP0001.MP4", std::vector<uint8_t>(100, 0));
    device->AddCardFile("DCIM/100/clip0002.mp4", std::vector<uint8_t>(100, 0));
    CX12Transfer transfer(proxy.get());
    std::unique_ptr<CRawTiffHeader> header;
    sPreviewRequest movie{&header, nullptr, nullptr, 0, nullptr, nullptr, nullptr};
    ASSERT_TRUE(transfer.TransferPreview(movie));
    ASSERT_NE(header, nullptr);
    const CRawTiffBuffer* pixels = header->FindBuffer(kMainIfd, kStripOffsets);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(pixels->data, pixels->data + pixels->capacity), CaptureTest::Rgb8(20, 10));
    EXPECT_TRUE(device->reads.empty()) << "the movie itself is not read";

    sPreviewRequest lower{&header, nullptr, nullptr, 1, nullptr, nullptr, nullptr};
    EXPECT_FALSE(transfer.TransferPreview(lower)) << "a lower-case extension is no movie";
    EXPECT_TRUE(device->reads.empty());
}

TEST_F(X12TransferTest, HostilePreviewsAreRefused)
{
    Plug();
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 64, 48, "V1", 20);
    std::vector<uint8_t> garbage = card.bytes;
    // These 8 bytes are the whole TIFF file header: byte order, the number 42 and the offset of
    // the first directory.
    std::fill(garbage.begin(), garbage.begin() + 8, uint8_t(0x5A));
    device->AddCardFile("A.3FR", card.bytes);                      // 0
    // The listing claims 4294967280 bytes, 16 short of 4 GiB, for a file of two. The claim has to
    // be refused before a buffer is made or a byte is read.
    device->AddCardFile("HUGE.JPG", {0xFF, 0xD8}, 0xFFFFFFF0u);   // 1
    device->AddCardFile("BAD.3FR", garbage);                      // 2
    device->AddCardFile("X.MP4", {});                             // 3: no thumbnail
    // One entry only, so index 1 is past the list even though the card has a file at position 1.
    const std::vector<int32_t> list = {0};
    struct {
        const char* what;
        int32_t index;
        const std::vector<int32_t>* list;
        bool withHeader;
        bool withHolder;
        const char* log;
    } cases[] = {
        {"an index past the list", 1, &list, true, false, nullptr},
        {"a negative index", -1, nullptr, true, false, nullptr},
        {"past the directory", 9, nullptr, true, false, nullptr},
        {"neither a header nor a holder", 0, nullptr, false, false, nullptr},
        {"a holder alone for a raw image", 0, nullptr, false, true, nullptr},
        {"a JPEG the camera says is 4 GiB", 1, nullptr, false, true, "is not read"},
        {"a first block that is no TIFF", 2, nullptr, true, false, "failed to read pixels from BAD.3FR F"},
        {"a movie without its thumbnail", 3, nullptr, true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gDebugManager->ClearLogLines();
        device->reads.clear();
        // Made anew for each case, so that a refusal cannot follow from the state an earlier one
        // left.
        CX12Transfer transfer(proxy.get());
        std::unique_ptr<CRawTiffHeader> header;
        std::shared_ptr<std::vector<uint8_t>> holder;
        sPreviewRequest request{c.withHeader ? &header : nullptr, nullptr, nullptr, c.index, c.list,
                                c.withHolder ? &holder : nullptr, nullptr};
        EXPECT_FALSE(transfer.TransferPreview(request));
        // A refused preview leaves the caller's header null, so a half-read one cannot be mistaken
        // for a result.
        EXPECT_EQ(header, nullptr);
        if (c.log != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.log)) << lgtest::LogText();
        }
        // The case is recognised by its description. If that text is reworded, this check is
        // passed over without a failure.
        if (std::string(c.what).find("4 GiB") != std::string::npos) {
            EXPECT_TRUE(device->reads.empty());
        }
    }
    // A zero block size reads nothing.
    device->SetValue("MaxBlockSize", MakeIntParameter(0));
    device->reads.clear();
    CX12Transfer transfer(proxy.get());
    std::unique_ptr<CRawTiffHeader> header;
    EXPECT_FALSE(transfer.TransferPreview({&header, nullptr, nullptr, 0, nullptr, nullptr, nullptr}));
    EXPECT_TRUE(device->reads.empty());
}

TEST_F(X12TransferTest, ABusyCameraIsLeftAlone)
{
    Plug();
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 64, 48, "V1", 20);
    device->AddCardFile("A.3FR", card.bytes);
    std::unique_ptr<CRawImageFile> source;
    {
        // This transfer holds the camera while it lives. The block ends it, so that live video can
        // then take the camera for itself.
        CX12Transfer first(proxy.get());
        source = CardImage(first, 0);
    }
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(camera->SetLiveVideo(true)) << "someone else holds the camera";
    {
        CX12Transfer transfer(proxy.get());
        std::unique_ptr<CRawTiffHeader> header;
        EXPECT_FALSE(transfer.TransferPreview({&header, nullptr, nullptr, 0, nullptr, nullptr, nullptr}));
        std::unique_ptr<CRawImageFile> destination = Destination("busy.3fr");
        // The source was made while the camera was free, so the reservation is what makes this
        // import fail.
        EXPECT_EQ(transfer.TransferImage(destination.get(), source.get(), nullptr, nullptr, 0), -1);
    }
    // The reservation belongs to live video. A transfer that failed to get the camera must not
    // clear it on its way out.
    EXPECT_TRUE(camera->IsDeviceReserved()) << "a flag the transfer did not raise stays";
    camera->SetLiveVideo(false);
}

// ---------------------------------------------------------------------------------------
// Camera data

TEST_F(X12TransferTest, CameraDataOfCardImagesAndFiles)
{
    Plug();
    const std::string path = folder / "file.3fr";
    const sCardCapture card = WriteCardCapture(path, 400, 300, "V1", 20);
    device->AddCardFile("A.3FR", card.bytes);
    CX12Transfer transfer(proxy.get());
    std::unique_ptr<CRawImageFile> onCard = CardImage(transfer, 0);
    ASSERT_NE(onCard, nullptr);
    // The same file as on the card, so both sources must load to identical bytes and differ only
    // in how these are fetched.
    CRawImageFile onDisk(Spec(path), false);
    ASSERT_TRUE(onDisk.IsValid());
    for (CRawImageFile* source : {onCard.get(), &onDisk}) {
        SCOPED_TRACE(source == &onDisk ? "file" : "card");
        device->reads.clear();
        CCountingProgress progress;
        progress.Start(1000, "");
        CX12Transfer::sLoadedData data;
        ASSERT_EQ(transfer.LoadCameraData(source, &progress, data), 0);
        EXPECT_EQ(data.size, card.bytes.size());
        // The buffer is 0x200000 bytes, 2 MiB, longer than the data; size tells where the data
        // ends.
        EXPECT_EQ(data.capacity, card.bytes.size() + 0x200000);
        EXPECT_TRUE(std::equal(card.bytes.begin(), card.bytes.end(), data.bytes.get()));
        EXPECT_GT(progress.values, 0);
        // A file on disk must be loaded without touching the camera, so the checks on blocks apply
        // to the card image alone.
        if (source == &onDisk) {
            EXPECT_TRUE(device->reads.empty());
            continue;
        }
        // Blocks of the camera's block size: the first from the top, the rest continued.
        ASSERT_EQ(device->reads.size(), (card.bytes.size() + 0xFFFF) / 0x10000);
        EXPECT_EQ(device->reads[0].location, kTop | 5);
        for (size_t i = 1; i < device->reads.size(); ++i) {
            EXPECT_EQ(device->reads[i].location, uint64_t(5));
            EXPECT_EQ(device->reads[i].offset, i * 0x10000);
        }
    }

    // A cancel, a camera that stops answering and a file shorter than its data.
    CCountingProgress cancelling;
    cancelling.Start(1000, "");
    // The second progress value cancels. The source takes at least four blocks, so the load is
    // stopped part way with its own result, -2, and not the -1 of a failed read.
    cancelling.cancelAfter = 1;
    CX12Transfer::sLoadedData data;
    EXPECT_EQ(transfer.LoadCameraData(onCard.get(), &cancelling, data), -2);
    // A cancelled load hands out no partial buffer.
    EXPECT_EQ(data.bytes, nullptr);
    device->dataResults[5] = kDeviceFailed;
    EXPECT_EQ(transfer.LoadCameraData(onCard.get(), nullptr, data), -1);
    device->dataResults.clear();
    // The file is shortened after the raw file object was opened, so the object still expects the
    // old length and the load comes up 100 bytes short.
    std::filesystem::resize_file(path, card.bytes.size() - 100);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(transfer.LoadCameraData(&onDisk, nullptr, data), -1);
    EXPECT_TRUE(lgtest::LogContains("of its")) << lgtest::LogText();
    EXPECT_EQ(transfer.LoadCameraData(nullptr, nullptr, data), -1);
}

TEST_F(X12TransferTest, LoadingAFortyMegabyteSourceTakesTwoMebibytesMore)
{
    const std::string path = folder / "large.3fr";
    // 5000 * 4000 samples of two bytes are 40000000 bytes before the header is counted.
    const sCardCapture card = WriteCardCapture(path, 5000, 4000, "V1", 20);
    CRawImageFile source(Spec(path), false);
    ASSERT_TRUE(source.IsValid());
    ASSERT_GE(card.bytes.size(), 40000000u);
    // The cast chooses the constructor that takes a camera, since a plain nullptr would fit the
    // one for a proxy as well. A null camera is enough for files on disk.
    CX12Transfer transfer(static_cast<CCamera*>(nullptr));
    CX12Transfer::sLoadedData data;
    ASSERT_EQ(transfer.LoadCameraData(&source, nullptr, data), 0);
    // The room behind the data is the same 2 MiB as for a small file; it does not grow with the
    // source.
    EXPECT_EQ(data.capacity, card.bytes.size() + 2 * 1024 * 1024);
    EXPECT_EQ(std::memcmp(data.bytes.get(), card.bytes.data(), card.bytes.size()), 0);
}

TEST_F(X12TransferTest, TransferCameraDataWritesTheReceiver)
{
    Plug();
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 64, 48, "V1", 20);
    device->AddCardFile("A.3FR", card.bytes);
    CX12Transfer transfer(proxy.get());
    std::unique_ptr<CRawImageFile> source = CardImage(transfer, 0);
    ASSERT_NE(source, nullptr);
    const std::string copy = folder / "copy.3fr";
    // The stream is a temporary that ends with this statement, so the copy is complete on disk
    // when it is read on the next line.
    EXPECT_EQ(transfer.TransferCameraData(CaptureTest::NewFile(copy, true).get(), source.get(), nullptr), 0);
    EXPECT_EQ(FileBytes(copy), card.bytes);
    if (std::filesystem::exists("/dev/full")) {
        CStreamUnixFileBased full(CFileSpec("/dev/full", CFileSpec::kReadWrite));
        EXPECT_EQ(transfer.TransferCameraData(&full, source.get(), nullptr), -1) << "a receiver that fails";
    }
    EXPECT_EQ(transfer.TransferCameraData(nullptr, source.get(), nullptr), -1);
    // The folder "missing" is not made, so the stream cannot open its file.
    CStreamUnixFileBased closed(Spec(folder / "missing/none"));
    EXPECT_EQ(transfer.TransferCameraData(&closed, source.get(), nullptr), -1) << "a receiver that is not open";

    // A proxy without a camera reads no card image.
    CCameraProxyDirect bare(nullptr, nullptr, nullptr, 1);
    CX12Transfer cameraless(&bare);
    EXPECT_EQ(cameraless.TransferCameraData(CaptureTest::NewFile(folder / "none", true).get(), source.get(), nullptr),
              -1);
    // Its import of a card image is the proxy's copy, which the direct proxy refuses.
    std::unique_ptr<CRawImageFile> destination = Destination("copied.3fr");
    // The result differs from the -1 above because this path asks the proxy to copy, and -4 is the
    // direct proxy's refusal.
    EXPECT_EQ(cameraless.TransferImage(destination.get(), source.get(), nullptr, nullptr, 0), -4);
    EXPECT_FALSE(std::filesystem::exists(folder / "copied.3fr"));
}

TEST_F(X12TransferTest, EachEngineReadsAtItsOwnOffset)
{
    // Connected without Plug: ReadBlock is given a camera and addresses the file by index, so the
    // proxy's listing is not needed.
    Connect(*camera, *device);
    connected = true;
    // Each byte tells its own offset: a holds i and b holds 200 - i, so the first byte of a block
    // shows where the read began.
    std::vector<uint8_t> a(64), b(64);
    for (size_t i = 0; i < 64; ++i) {
        a[i] = uint8_t(i);
        b[i] = uint8_t(200 - i);
    }
    device->AddCardFile("A.3FR", a);
    device->AddCardFile("B.3FR", b);
    CX12Transfer first(static_cast<CCamera*>(camera));
    CX12Transfer second(static_cast<CCamera*>(camera));
    uint8_t block[8];
    // The size goes in as the length wanted and comes back as the length read, so it is set again
    // before the next read.
    uint32_t size = 8;
    ASSERT_EQ(first.ReadBlock(8, block, size, 0), 0);
    size = 8;
    ASSERT_EQ(second.ReadBlock(8, block, size, 1), 0);
    size = 8;
    // Kind 13 goes on after the last block. The first engine has read bytes 0 to 7 and must now
    // get byte 8; an offset shared with the second engine would have moved on to 16.
    ASSERT_EQ(first.ReadBlock(13, block, size, 0), 0);
    EXPECT_EQ(block[0], 8) << "the first engine goes on where it stopped";
    size = 8;
    ASSERT_EQ(second.ReadBlock(13, block, size, 1), 0);
    // Offset 8 of the second file holds 200 - 8 = 192.
    EXPECT_EQ(block[0], 192);
    size = 8;
    ASSERT_EQ(first.ReadBlock(9, block, size, 0), 0);
    EXPECT_EQ(block[0], 16) << "kind 9 continues from the top";
    EXPECT_EQ(device->reads.back().location, kTop | 5);
    EXPECT_EQ(first.ReadBlock(5, block, size, 0), -2) << "not a kind of file read";
    EXPECT_EQ(first.BlockSize(), 0x10000u);
    CX12Transfer cameraless(static_cast<CCamera*>(nullptr));
    EXPECT_EQ(cameraless.ReadBlock(7, block, size, 0), -2);
    EXPECT_EQ(cameraless.BlockSize(), 0u);
}

// ---------------------------------------------------------------------------------------
// Import

TEST_F(X12TransferTest, ImportOfACardImageWrittenAtOnce)
{
    // The test matrix carries its arguments in its values. Sensor 18, IR 0 and illuminant 2 give
    // 18002 for the first element, and each further element adds 0.125, so the file shows what the
    // provider was asked for.
    CameraControl::SetNeutralColorMatrixProvider([](int32_t sensor, int32_t ir, int32_t illuminant, double m[9]) {
        for (int i = 0; i < 9; ++i)
            m[i] = sensor * 1000 + ir * 10 + illuminant + i * 0.125;
        return true;
    });
    Plug();
    // Large enough for a preview smaller than the image, so that LibRaw takes the raw data.
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 1200, 800, "V480", 5);
    device->AddCardFile("DCIM/100/B0000001.3FR", card.bytes);
    CX12Transfer transfer(proxy.get());
    std::unique_ptr<CRawImageFile> source = CardImage(transfer, 0);
    ASSERT_NE(source, nullptr);
    std::unique_ptr<CRawImageFile> destination = Destination("imported.3fr");
    CCountingProgress progress;
    progress.Start(1000, "");
    ASSERT_EQ(transfer.TransferImage(destination.get(), source.get(), &progress, nullptr, 0), 0) << lgtest::LogText();
    EXPECT_EQ(progress.GetLastValue(), 1000) << "the progress ends at the end of its range";

    const std::string path = folder / "imported.3fr";
    CaptureTest::sReadBack back = ReadBack(path);
    ASSERT_TRUE(back.headerAccepted);
    ASSERT_TRUE(back.rawRead);
    EXPECT_EQ(back.raw, card.raw) << "the samples as the card holds them";
    EXPECT_EQ(LibRawSamples(path), card.raw);
    int32_t value = 0;
    EXPECT_TRUE(back.header->GetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, value));
    EXPECT_EQ(value, 4) << "a source on the camera";
    EXPECT_EQ(Data::GetFilmCurve(back.header.get()), 2) << "back 5, first number 480";
    char software[32] = {};
    EXPECT_TRUE(back.header->GetStringTag(kMainIfd, 305, software, sizeof software - 1));
    EXPECT_STREQ(software, "Lumigrade 5.1");
    double matrix[9] = {};
    // Goes in as the room in the array, nine values for a 3 by 3 matrix.
    uint32_t count = 9;
    ASSERT_TRUE(back.header->GetMultiDoubleTag(kMainIfd, 50721, matrix, &count));
    EXPECT_NEAR(matrix[0], 18 * 1000 + 0 * 10 + 2, 1e-3) << "sensor 18, IR 0, illuminant 2";
    // The last element is 8 steps of 0.125 above the first. A step is far larger than the
    // tolerance, so swapped elements would be noticed.
    EXPECT_NEAR(matrix[8], 18002 + 1.0, 1e-3);
}

TEST_F(X12TransferTest, FilesOnDiskImportWithoutACamera)
{
    const std::string path = folder / "disk.3fr";
    const sCardCapture card = WriteCardCapture(path, 400, 300, "ABC170", 20);
    CRawImageFile source(Spec(path), false);
    ASSERT_TRUE(source.IsValid());
    // A proxy without a camera: the import can take the version text from it but has no device to
    // read.
    CCameraProxyDirect bare(nullptr, nullptr, nullptr, 1);
    bare.versionText = "Lumigrade 5.1";
    CX12Transfer transfer(&bare);
    std::unique_ptr<CRawImageFile> destination = Destination("copy.3fr");
    ASSERT_EQ(transfer.TransferImage(destination.get(), &source, nullptr, nullptr, 0), 0) << lgtest::LogText();
    CaptureTest::sReadBack back = ReadBack(folder / "copy.3fr");
    ASSERT_TRUE(back.rawRead);
    EXPECT_EQ(back.raw, card.raw);
    int32_t value = 0;
    EXPECT_TRUE(back.header->GetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, value));
    EXPECT_EQ(value, 3) << "a source that is a file";
    EXPECT_EQ(Data::GetFilmCurve(back.header.get()), 2) << "back 20, number 170";

    // The direct write's own result: a destination that cannot be written fails.
    auto nowhere = std::make_unique<CRawImageFile>(Spec(folder / "no/such/folder/x.3fr"), true);
    EXPECT_EQ(transfer.TransferImage(nowhere.get(), &source, nullptr, nullptr, 0), -1);
    EXPECT_EQ(transfer.TransferImage(nullptr, &source, nullptr, nullptr, 0), -1);
}

namespace {

/// What the maker of the file's calibration was asked with.
struct sMakerCall {
    uint32_t bytes = 0;
    uint64_t flags = 0;
    // Starts at -1 so that the 0 expected later is known to come from the call.
    int32_t black = -1;
    int calls = 0;
};

}  // namespace

TEST_F(X12TransferTest, TheFilesOwnCorrectionDataCorrectsTheImport)
{
    sMakerCall asked;
    SetQFCalibrationMaker([&asked](CStream&, uint32_t bytes, uint64_t flags, int32_t black) {
        // The old count is read before the assignment replaces the whole record, so calls goes on
        // counting while the other values are those of the latest call.
        asked = {bytes, flags, black, asked.calls + 1};
        return std::unique_ptr<::CQubrixQFCalibration>(std::make_unique<lgtest::CAddingCalibration>());
    });
    // The bytes around the length stay 0. Read as little-endian, the length is 64, the same as the
    // size of the vector.
    std::vector<uint8_t> record(64, 0);
    record[4] = 64;  // the record's length, little-endian
    struct {
        const char* what;
        int32_t backModel;
        int expectedCalls;
        int added;
    } cases[] = {{"a back with correction data", 20, 1, 3}, {"back 13 carries none", 13, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each back, so the call of the first case is not counted in the second, where
        // none is expected.
        asked = {};
        const std::string path = folder / "corrected.3fr";
        const sCardCapture card = WriteCardCapture(path, 400, 300, "V1", c.backModel, &record);
        CRawImageFile source(Spec(path), false);
        ASSERT_TRUE(source.IsValid());
        // There is no camera here, so the correction can come only from the data stored in the
        // source file.
        CX12Transfer transfer(static_cast<CCamera*>(nullptr));
        std::unique_ptr<CRawImageFile> destination = Destination("out.3fr");
        ASSERT_EQ(transfer.TransferImage(destination.get(), &source, nullptr, nullptr, 0), 0) << lgtest::LogText();
        EXPECT_EQ(asked.calls, c.expectedCalls);
        if (c.expectedCalls > 0) {
            EXPECT_EQ(asked.bytes, 64u);
            // 0x1800 has exactly two bits set, 0x1000 and 0x800, one for each correction the
            // import adds.
            EXPECT_EQ(asked.flags, 0x1800u) << "the source's corrections (none) and the import's two";
            EXPECT_EQ(asked.black, 0);
        }
        CaptureTest::sReadBack back = ReadBack(folder / "out.3fr");
        ASSERT_TRUE(back.rawRead);
        ASSERT_EQ(back.raw.size(), card.raw.size());
        // Every 331st sample is enough: 363 of the 120000 are checked. As 331 and the width of 400
        // have no common factor, all of these fall in different columns.
        for (size_t i = 0; i < card.raw.size(); i += 331)
            ASSERT_EQ(back.raw[i], card.raw[i] + c.added) << i;
    }
}

TEST_F(X12TransferTest, ImportsThroughTheWriterComplete)
{
    // From here on the camera has a task manager, so the imports leave their raw data to a writer
    // on a thread of its own.
    camera->SetTaskManager(&tasks);
    Plug();
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 1200, 800, "V1", 20);
    device->AddCardFile("A.3FR", card.bytes);
    struct {
        const char* what;
        bool notify;
    } cases[] = {{"notified", true}, {"never notified", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = folder / (std::string(c.what) + "-1.3fr");
        const std::string second = folder / (std::string(c.what) + "-2.3fr");
        {
            // The transfer's life ends with this block, and the files are checked after it. Its
            // end must therefore finish the second write, whether or not a notice came.
            CX12Transfer transfer(proxy.get());
            std::unique_ptr<CRawImageFile> source = CardImage(transfer, 0);
            ASSERT_NE(source, nullptr);
            sTransferOptions options;
            // The identifier becomes the id by which this import's writer is told apart in
            // NotifyWriter.
            options.identifier = 41;
            auto one = std::make_unique<CRawImageFile>(Spec(first), true);
            ASSERT_EQ(transfer.TransferImage(one.get(), source.get(), nullptr, &options, 5000), 0);
            EXPECT_EQ(transfer.GetWriterId(), 41);
            EXPECT_TRUE(std::filesystem::exists(first)) << "the header is on the disk";
            EXPECT_FALSE(ReadBack(first).rawRead) << "the raw data is the writer's";
            if (c.notify) {
                // A notice with an id other than 41 must be ignored, or the transfer would wait on
                // the wrong writer.
                transfer.NotifyWriter(40, 0);
                EXPECT_FALSE(transfer.waitingForWriter) << "another writer's notice";
                transfer.NotifyWriter(41, 0);
                EXPECT_TRUE(transfer.waitingForWriter);
            }
            options.identifier = 42;
            auto two = std::make_unique<CRawImageFile>(Spec(second), true);
            // The second import has to settle the first write before its own, even in the pass
            // where no notice was given.
            ASSERT_EQ(transfer.TransferImage(two.get(), source.get(), nullptr, &options, 0), 0);
            EXPECT_TRUE(ReadBack(first).rawRead) << "the first file is whole before the second is written";
            if (c.notify)
                transfer.NotifyWriter(42, 0);
        }
        for (const std::string& path : {first, second}) {
            CaptureTest::sReadBack back = ReadBack(path);
            ASSERT_TRUE(back.rawRead) << path;
            // The samples are compared for both files, so data mixed up between the two jobs would
            // be found.
            EXPECT_EQ(back.raw, card.raw);
            EXPECT_EQ(LibRawSamples(path), card.raw);
        }
    }
}

TEST_F(X12TransferTest, AWriterThatNeverAnswersIsWaitedForOnlySoLong)
{
    // The transfer finds a task manager and hands over its raw data, but the writer's thread is
    // not started and no reply comes.
    camera->SetTaskManager(&silent);
    Plug();
    const sCardCapture card = WriteCardCapture(folder / "card.3fr", 400, 300, "V1", 20);
    device->AddCardFile("A.3FR", card.bytes);
    CX12Transfer transfer(proxy.get());
    uint32_t now = 0;
    // Each look at the clock moves it on by 1000, so the limit is reached after a number of
    // readings and the test does not wait in real time.
    transfer.SetClock([&now] { return now += 1000; });
    std::unique_ptr<CRawImageFile> source = CardImage(transfer, 0);
    ASSERT_NE(source, nullptr);
    auto one = std::make_unique<CRawImageFile>(Spec(folder / "one.3fr"), true);
    ASSERT_EQ(transfer.TransferImage(one.get(), source.get(), nullptr, nullptr, 0), 0);
    // No options were given to the import, and its writer is notified under -1.
    transfer.NotifyWriter(-1, 0);
    ASSERT_TRUE(transfer.waitingForWriter);
    gDebugManager->ClearLogLines();
    auto two = std::make_unique<CRawImageFile>(Spec(folder / "two.3fr"), true);
    // The import succeeds although the first writer still holds its job: after the wait the second
    // file is written directly.
    EXPECT_EQ(transfer.TransferImage(two.get(), source.get(), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(lgtest::LogContains("did not answer")) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("is written at once"));
    // At 1000 a reading this allows 200 looks at the clock at most for the whole test.
    EXPECT_LE(now, 200000u) << "the wait ends after its limit";
    CaptureTest::sReadBack back = ReadBack(folder / "two.3fr");
    ASSERT_TRUE(back.rawRead) << "written whole while the writer holds the first";
    EXPECT_EQ(back.raw, card.raw);
}

}  // namespace
