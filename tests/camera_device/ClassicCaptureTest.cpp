// The classic camera device taking pictures and reading the captures of its memory slots
// from the simulated back: the actions and their argument texts, a single exposure waited
// for, the header block and the data after it, the slot cleared by the last read (or by
// the next header read in the alternative tethered mode), the correction-data area filled
// from the kept calibration, the last block a sink always gets, waits that end, a back that
// vanishes mid-read, and deleting a capture. Time runs on the back's clock.
#include "camera/device/CameraDeviceClassic.h"

#include "SimBody.h"
#include "camera/catalogues/CatalogueData.h"
#include "camera/device/CameraActions.h"

#include "camera/link/CameraHWRecords.h"
#include "camera/link/VarnelholmHW.h"
#include "camera_link/NewerBackFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <memory>
#include <vector>

namespace {

using namespace CameraDevice;

// The camera's header block: the image block size its logical disk reports.
constexpr uint32_t kHeaderBlock = 65536;
// The largest single transfer the simulated link accepts. The header block is eight times as long,
// so reading it takes several transfers.
constexpr uint32_t kLinkBlock = 8192;
/// The correction-data area after it, which the camera does not send: its data begins after.
constexpr uint32_t kArea = 2048;
// The least size of the calibration block that KeepCalibration places; the hardware may ask for a
// larger one.
constexpr uint32_t kCalibrationBytes = 1024;

/// The device with its image-read state and the correction-area step in reach.
class CTestClassic : public CCameraDeviceClassic {
public:
    using CCameraDeviceClassic::CCameraDeviceClassic;
    using CCameraDeviceClassic::InsertCalibrationData;
    using CCameraDeviceClassic::sImageRead;
};

// Joins a simulated back, a camera body and a classic device on the rig's clock. Tests place a
// capture or release the shutter in sim, let the device notice it through PollNow, and then check
// the device's answers against the sim's slots and the commands recorded on the wire.
class ClassicImagesTest : public NewerBackFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first: the rig, back, sim and transport used below belong to it.
        NewerBackFixture::SetUp();
        rig.SetMaxTransfer(kLinkBlock);
        backsim::sSimClassicSetup setup;
        setup.systemStatus = true;
        // The header size set for the back includes the correction area, 65536 + 2048 = 67584,
        // whereas the captures made by PlaceCapture are given 65536 alone.
        setup.headerBlock = kHeaderBlock + kArea;
        Plug(setup, kGeneration4);
        backsim::sSimBodyState state;
        state.bodies = {{"TESTMAKE", "MODEL 7"}};
        body = std::make_unique<backsim::CSimCameraBody>(*back, *sim, state);
        catalogue.bodyWords = {{130, {"TESTMAKE", {"MODEL 7"}}}};
        // A static pointer to a member of this fixture. TearDown has to set it back to null, or
        // the next test would reach a destroyed catalogue.
        CVarnelholmHW::SetBodyCatalogueData(&catalogue);
        headers = std::make_unique<backsim::CSimHeaderReads>(*back, *sim);
        // The device gets its time and its sleep from the rig, so waits of a minute or more pass
        // on the simulated clock and can be measured with rig.Now().
        device = std::make_unique<CTestClassic>(
            transport.get(), nullptr, [this] { return static_cast<uint32_t>(rig.Now()); }, rig.SleepFunction());
        ASSERT_TRUE(device->IsValid());
        device->InitialPolls();
        device->PollNow();
    }
    // Undoes SetUp in reverse: the device goes while the transport and the simulated back it uses
    // still exist, and the base fixture goes last.
    void TearDown() override
    {
        device.reset();
        headers.reset();
        body.reset();
        CVarnelholmHW::SetBodyCatalogueData(nullptr);
        NewerBackFixture::TearDown();
    }

    /// The calibration the device keeps: a "GAIN" block of counting bytes.
    std::vector<uint8_t> KeepCalibration()
    {
        uint32_t block = device->GetHardware()->CalibrationBlockSize();
        // Takes the larger of 1024 bytes and the block size the hardware reports, so a device read
        // of the whole block finds data throughout.
        std::vector<uint8_t> data(std::max(kCalibrationBytes, block), 0);
        // A period of 253 does not divide the power-of-two block sizes in use, so bytes copied
        // from a wrong block offset differ from those expected.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i % 253);
        // The name and the total size overwrite the first eight counting bytes, so this has to
        // follow the loop.
        std::memcpy(data.data(), "GAIN", 4);
        uint32_t size = static_cast<uint32_t>(data.size());
        std::memcpy(data.data() + 4, &size, 4);
        back->Memory(138) = data;
        std::vector<uint8_t> buffer(data.size());
        uint32_t length = size;
        // Placing the block in the back's memory is not enough; reading it through the device is
        // what makes the device keep it for later captures.
        EXPECT_EQ(device->ReadData(MakeLocation(kCalibrationCameraData, 2), 0, buffer.data(), length), kVarOK);
        // Returns what the device delivered, cut to the length it reported, so the tests compare
        // with the bytes actually read and not with those placed.
        buffer.resize(length);
        return buffer;
    }

    /// A finished capture in slot 0 with the id, offered by the device's polls.
    std::vector<uint8_t> PlaceCapture(uint32_t id, backsim::sSimClassicCapture capture = {})
    {
        // Overrides whatever header size the caller's capture carries, so that each placed image
        // fits the layout the tests calculate with.
        capture.headerBlock = kHeaderBlock;
        std::vector<uint8_t> image = backsim::MakeClassicCapture(capture);
        // The image has to be set before the slot is filled with it, and the poll comes last:
        // until then the device has not seen the new slot.
        sim->SetNextImage(image, capture.width, capture.height);
        sim->PlaceImage(0, id);
        device->PollNow();
        return image;
    }

    // Builds by hand the entry of a finished capture; state 3 is what an update reports once the
    // data is there. Four bytes of tag are copied, so the text needs three characters and its
    // terminating 0.
    static sCameraDeviceImage Image(uint32_t id, const char* tag = "mem")
    {
        sCameraDeviceImage image;
        image.kind = kImageMemoryCameraData;
        image.index = id;
        image.state = 3;
        std::memcpy(image.tag.data(), tag, 4);
        return image;
    }

    // Collects an image read. Blocks are stored at their own offsets, so the stream shows where
    // data really belongs, while offsets keeps the order of the calls and lasts counts how often a
    // block was marked as the last; a proper read gives 1.
    struct sSink {
        std::vector<uint8_t> stream;
        std::vector<uint32_t> offsets;
        int lasts = 0;
        ImageDataSink Function()
        {
            // The function holds a pointer to this sink, so the sink must outlive the read that
            // calls it.
            return [this](const uint8_t* data, uint32_t offset, uint32_t length, bool last) {
                offsets.push_back(offset);
                // The sum is taken in 64 bits, so a large offset plus a length cannot wrap and
                // pass for a small one.
                if (stream.size() < uint64_t{offset} + length)
                    stream.resize(offset + length);
                std::copy_n(data, length, stream.begin() + offset);
                lasts += last;
                return 0;
            };
        }
    };

    /// Image entries are made only while someone takes them.
    void OfferImages()
    {
        // Registering the callback is the point, whatever it returns: without one, an exposure
        // that waits for its image entry runs into its timeout.
        device->SetImageCallback([](sCameraDeviceImage) { return false; }, kAnyImageCallback);
    }

    // Counts MODE SENSE(10) commands for one page. The page code is the low six bits of byte 2,
    // and the mask removes the page control bits above it.
    int PageReadsOf(uint8_t code)
    {
        int count = 0;
        for (const auto& record : rig.Wire())
            count += record.cdb.size() > 2 && record.cdb[0] == 0x5A && (record.cdb[2] & 0x3F) == code;
        return count;
    }
    // Counts READ(10) commands by their byte 2, split into those that transfer data and those of
    // length 0. The stop test looks for the empty ones to see whether a slot was cleared.
    int CountWireReads(uint8_t index, bool empty)
    {
        int count = 0;
        for (const auto& record : rig.Wire())
            count += record.cdb.size() >= 9 && record.cdb[0] == 0x28 && record.cdb[2] == index &&
                     (record.length == 0) == empty;
        return count;
    }
    // Counts the 0xE1 commands whose byte 4 is 1, which are the slot selections; 0xE1 commands
    // with another value there are left out.
    int CountSelections()
    {
        int count = 0;
        for (const auto& record : rig.Wire())
            count += record.cdb.size() >= 5 && record.cdb[0] == 0xE1 && record.cdb[4] == 1;
        return count;
    }

    // Declared before the body and the device, and therefore destroyed after them.
    sCatalogueData catalogue;
    std::unique_ptr<backsim::CSimCameraBody> body;
    std::unique_ptr<backsim::CSimHeaderReads> headers;
    std::unique_ptr<CTestClassic> device;
};

TEST_F(ClassicImagesTest, ACaptureIsStreamedWithItsCorrectionAreaFromTheCalibrationAndItsSlotCleared)
{
    std::vector<uint8_t> calibration = KeepCalibration();
    ASSERT_GE(calibration.size(), kCalibrationBytes);
    backsim::sSimClassicCapture capture;
    capture.topBlackSize = 512;
    std::vector<uint8_t> image = PlaceCapture(7, capture);

    sSink sink;
    EXPECT_EQ(device->ReadImageData(sink.Function(), nullptr, Image(7)), kVarOK);
    EXPECT_EQ(sink.lasts, 1);
    // 65536 bytes of header and 2048 of correction area make the first block 67584 long, so the
    // second starts there. The camera's own data begins at that same offset, which keeps the rest
    // of the image in place.
    EXPECT_EQ(sink.offsets, (std::vector<uint32_t>{0, kHeaderBlock + kArea})) << "the first block grew by the area";
    // The stream is the camera's image with the calibration in its correction-data area,
    // which follows the header block; the kept calibration is longer than the area.
    std::vector<uint8_t> expected = image;
    ASSERT_GT(calibration.size(), kArea);
    // Only the area's 2048 bytes are replaced; the calibration beyond them must not run into the
    // pixel data.
    std::copy_n(calibration.begin(), kArea, expected.begin() + kHeaderBlock);
    EXPECT_EQ(sink.stream.size(), expected.size());
    // The sizes are compared first and the contents as one bool, so a mismatch does not print two
    // whole images.
    EXPECT_TRUE(sink.stream == expected);
    EXPECT_EQ(sim->Frees(), 1) << "the last data read cleared the slot";
    EXPECT_EQ(sim->Slot(0).state, 0u);
}

TEST_F(ClassicImagesTest, InTheAlternativeTetheredModeTheClearWaitsForTheNextHeaderRead)
{
    KeepCalibration();
    PlaceCapture(7);
    // Written straight into the hardware state, so no tether command is sent. It follows
    // PlaceCapture, whose poll has already run, and applies to the read below.
    device->GetHardware()->GetHWState()->tetherWord = 2 | 8;
    sSink sink;
    EXPECT_EQ(device->ReadImageData(sink.Function(), nullptr, Image(7)), kVarOK);
    EXPECT_EQ(sink.lasts, 1);
    EXPECT_EQ(sim->Frees(), 0) << "the slot stays until the next header read";

    // The next capture's header read clears it.
    sim->PlaceImage(1, 8);
    device->PollNow();
    std::vector<uint8_t> header(kHeaderBlock);
    uint32_t length = kHeaderBlock;
    // A header read of another capture, id 8, is what frees the slot of id 7, so the count goes
    // from 0 to 1 here.
    EXPECT_EQ(device->ReadData(MakeLocation(kImageMemoryCameraData, 8), 0, header.data(), length), kVarOK);
    EXPECT_EQ(sim->Frees(), 1);
}

TEST_F(ClassicImagesTest, AnImageBlockIsTheHeaderBlockThenTheDataAndNeverMoreThanAsked)
{
    std::vector<uint8_t> image = PlaceCapture(7);
    struct sCase {
        uint32_t wanted;
    };
    // The lengths end inside the header, at its end, 1000 bytes into the data, and at the end of
    // the data: 64 x 48 pixels of two bytes are 6144. Of the four reads only the last reaches the
    // end, so a single clear is expected after the loop.
    for (const sCase& c : {sCase{100}, sCase{kHeaderBlock}, sCase{kHeaderBlock + 1000}, sCase{kHeaderBlock + 6144}}) {
        SCOPED_TRACE(c.wanted);
        // The 64 bytes past the wanted length hold a mark, which shows any write beyond what was
        // asked for.
        std::vector<uint8_t> buffer(c.wanted + 64, 0x5A);
        uint32_t length = c.wanted;
        ASSERT_EQ(device->ReadImageBlock(buffer.data(), length, Image(7)), kVarOK);
        EXPECT_EQ(length, c.wanted);
        // The header block, then the camera's data (which starts after the correction area).
        std::vector<uint8_t> expected(image.begin(), image.begin() + kHeaderBlock);
        // This read leaves the correction area out altogether: the byte at 67584 of the image
        // lands at 65536 of the buffer. ReadImageData, by contrast, keeps the area and fills it.
        expected.insert(expected.end(), image.begin() + kHeaderBlock + kArea, image.end());
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.wanted, expected.begin()));
        EXPECT_TRUE(std::all_of(buffer.begin() + c.wanted, buffer.end(), [](uint8_t b) { return b == 0x5A; }))
            << "nothing written past the caller's length";
    }
    EXPECT_EQ(sim->Frees(), 1) << "only the read that reached the data's end cleared the slot";
}

TEST_F(ClassicImagesTest, PixelsComeFromTheDataTheCachedHeaderDescribes)
{
    std::vector<uint8_t> image = PlaceCapture(7);
    std::vector<uint8_t> header(kHeaderBlock);
    uint32_t length = kHeaderBlock;
    // Must come before ReadPixels, which takes the image's layout from the header this read leaves
    // cached.
    ASSERT_EQ(device->ReadImageBlock(header.data(), length, Image(7)), kVarOK);

    const uint32_t strip = 64 * 48 * 2;
    std::vector<uint8_t> pixels(strip);
    sCameraDeviceImageFormat format;
    // Only the size goes in. Width, height and offset are filled from the header, the offset as
    // 67584, counted in the image with its correction area.
    format.size = static_cast<int>(strip);
    ASSERT_EQ(device->ReadPixels(pixels.data(), format, Image(7)), kVarOK);
    EXPECT_EQ(format.width, 64);
    EXPECT_EQ(format.height, 48);
    EXPECT_EQ(format.offset, static_cast<int>(kHeaderBlock + kArea));
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.begin() + kHeaderBlock + kArea));

    // The header describes uncompressed data, so a request for compressed pixels is refused even
    // though its size is right.
    sCameraDeviceImageFormat compressed;
    compressed.compressed = true;
    compressed.size = static_cast<int>(strip);
    EXPECT_EQ(device->ReadPixels(pixels.data(), compressed, Image(7)), kDeviceImageUnusable);
}

TEST_F(ClassicImagesTest, ADataReadBelowTheHeaderSizeIsRefused)
{
    PlaceCapture(7);
    std::vector<uint8_t> buffer(512);
    uint32_t length = 512;
    // Puts the device into an image read with a header size of 65536 and has to stand before
    // ReadData. Offset 100 would be ordinary data otherwise; with this size known it falls inside
    // the header, and the log line names both numbers.
    CTestClassic::sImageRead read(*device, kHeaderBlock);
    EXPECT_EQ(device->ReadData(MakeLocation(kImageMemoryCameraData, 7), 100, buffer.data(), length), kDeviceFailed);
    EXPECT_EQ(CountLines("ReadData(kImageMemoryCameraDeviceData,7) 100 < 65536"), 1);
}

TEST_F(ClassicImagesTest, AHeaderThatNeverComesEndsAMinuteAfterTheExposure)
{
    sim->CameraRelease(1000000);  // an exposure that outlasts the test
    device->PollNow();
    // The id is taken after the poll, while the exposure is still running; the header is then
    // asked for without any data to come.
    uint32_t id = sim->Slot(0).imageId;
    std::vector<uint8_t> header(kHeaderBlock);
    uint32_t length = kHeaderBlock;
    uint64_t started = rig.Now();
    EXPECT_EQ(device->ReadData(MakeLocation(kImageMemoryCameraData, id), 0, header.data(), length), kDeviceNoAnswer);
    EXPECT_GE(rig.Now() - started, 60000u);
    EXPECT_LT(rig.Now() - started, 70000u);
    EXPECT_EQ(CountLines(") Timeout 2"), 1);
    // The length is cleared on failure, so the caller cannot take the untouched 65536 for bytes
    // received.
    EXPECT_EQ(length, 0u);
}

TEST_F(ClassicImagesTest, ABackThatVanishesMidReadEndsTheReadAndTheSinkStillGetsItsLastBlock)
{
    KeepCalibration();
    PlaceCapture(7);
    sSink sink;
    ImageDataSink forward = sink.Function();
    // Adds the fault during the first block and then forwards that block as usual. Its data had
    // already arrived, so the failure strikes the next access to the back, between header and
    // data.
    auto vanishing = [&](const uint8_t* data, uint32_t offset, uint32_t length, bool last) {
        // The back goes while the first block is with the consumer.
        if (offset == 0 && !last) {
            backsim::sFault fault;
            fault.kind = backsim::sFault::eKind::kVanish;
            back->AddFault(fault);
        }
        return forward(data, offset, length, last);
    };
    // The read returns the failure, yet the consumer still receives a closing block, empty and
    // marked as last, so it can finish its output. That makes two calls in all, with the second at
    // 67584.
    EXPECT_EQ(device->ReadImageData(vanishing, nullptr, Image(7)), kDeviceNotAvailable);
    EXPECT_EQ(sink.lasts, 1);
    ASSERT_EQ(sink.offsets.size(), 2u);
    EXPECT_EQ(sink.offsets[1], kHeaderBlock + kArea) << "an empty last block where the data would have begun";
    EXPECT_EQ(CountLines("dummy block"), 1);
}

TEST_F(ClassicImagesTest, TheCorrectionAreaIsCopiedOnlyWithinTheBufferAndTheImage)
{
    std::vector<uint8_t> calibration = KeepCalibration();
    const uint64_t kept = calibration.size();
    // The largest copy in the table is 512 bytes, so with 600 kept the area, the buffer or the
    // image sets the limit and never the calibration's own length.
    ASSERT_GE(kept, 600u);
    sCameraDeviceImageFormat image;
    image.offset = 8192;
    image.size = 6144;  // the image ends at 14336
    // The length the caller asked for, which bounds the copy; the stream below is 16 bytes longer
    // to show a write past it.
    constexpr uint32_t kRequested = 9216;
    // Makes a metadata entry of two integers, an offset and a size. The casts need values within
    // 32 bits; the largest used is 0x7FFFFFFF.
    auto pair = [](int64_t first, int64_t second) {
        sCameraParameter value;
        value.SetInt(static_cast<int32_t>(first));
        value.AddInt(static_cast<int32_t>(second));
        return value;
    };
    struct sCase {
        const char* what;
        int64_t offset;
        int64_t areaSize;
        int64_t blackOffset;  // -1: no top black entry
        int64_t blackSize;
        uint32_t length;  // of the stream read so far
        ResultCode result;
        uint64_t copied;
        uint32_t lengthAfter;
    };
    // The first area spans 8192 to 10240, but the top black data starts at 8704, so 512 bytes are
    // copied and the length becomes 8704. From 9000 only 216 bytes fit below 9216. An area at 100
    // to 150 was already read and changes nothing. Top black data must reach the image's end at
    // 14336; 9000 + 100 does not. The row at 0x7FFFFF00 has a sum beyond 32 signed bits and must
    // be refused, not wrapped.
    const sCase cases[] = {
        {"inside the buffer", 8192, 2048, 8192 + 512, 14336 - 8704, 8192, kVarOK, 512, 8704},
        {"straddling the buffer's end", 9000, 2048, -1, 0, 8192, kVarOK, kRequested - 9000, kRequested},
        {"beyond the buffer", 9300, 100, -1, 0, 8192, kDeviceNotConnected, 0, 8192},
        {"already read", 100, 50, 200, 14336 - 200, 8192, kVarOK, 0, 8192},
        {"a top black area that does not end the image", 4096, 2048, 9000, 100, 8192, kDeviceFailed, 0, 8192},
        {"an area beyond the image", 0x7FFFFF00, 0x7FFFFFFF, -1, 0, 8192, kDeviceFailed, 0, 8192},
        {"an area smaller than the calibration", 8192, 300, -1, 0, 8192, kVarOK, 300, 8492},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        tParameterMap metadata;
        metadata["MakerNote:CorrectionDataMaker"] = pair(c.offset, c.areaSize);
        if (c.blackOffset >= 0)
            metadata["MakerNote:TopBlackDataMaker"] = pair(c.blackOffset, c.blackSize);
        std::vector<uint8_t> stream(kRequested + 16, 0xCC);
        const std::vector<uint8_t> before = stream;
        uint32_t length = c.length;
        EXPECT_EQ(device->InsertCalibrationData(stream.data(), length, kRequested, image, metadata), c.result);
        EXPECT_EQ(length, c.lengthAfter);
        const uint64_t copied = std::min(c.copied, kept);
        std::vector<uint8_t> expected = before;
        // Skipped for 0, because the offset may lie far outside the stream, as 0x7FFFFF00 does,
        // and even forming that iterator would be invalid.
        if (copied != 0)
            std::copy_n(calibration.begin(), copied, expected.begin() + c.offset);
        EXPECT_TRUE(stream == expected) << "the kept calibration at the area, nothing else";
    }
    tParameterMap none;
    uint32_t length = 0;
    // The null buffer also shows the order: a missing entry is reported before the stream is
    // touched.
    EXPECT_EQ(device->InsertCalibrationData(nullptr, length, kRequested, image, none), kDeviceFailed)
        << "a capture without its correction-data entry";
}

TEST_F(ClassicImagesTest, DeletingWaitsUntilTheCaptureIsWholeAndGivesUpAfterAMinute)
{
    uint32_t exposure = 2000;
    sim->CameraRelease(exposure);
    device->PollNow();
    uint32_t id = sim->Slot(0).imageId;
    uint64_t started = rig.Now();
    EXPECT_EQ(device->DeleteImageData(Image(id)), kVarOK);
    // The lower bound allows 200 ms less than the exposure, since the poll between the release and
    // the start of the measurement may use up some of it.
    EXPECT_GE(rig.Now() - started, exposure - 200);
    EXPECT_EQ(sim->Frees(), 1);
    EXPECT_EQ(device->DeleteImageData(Image(id)), kDeviceFailed) << "no slot holds it any more";

    sim->CameraRelease(1000000);
    device->PollNow();
    id = sim->Slot(0).imageId;
    started = rig.Now();
    EXPECT_EQ(device->DeleteImageData(Image(id)), kDeviceNoAnswer);
    EXPECT_GE(rig.Now() - started, 60000u);
    // Still 1 from the first deletion: giving up must not clear a slot whose exposure is running.
    EXPECT_EQ(sim->Frees(), 1);
}

// Actions.

TEST_F(ClassicImagesTest, ASingleExposureWaitsForItsImageWhichIsReadFromTheSlotTheCameraSelected)
{
    KeepCalibration();
    // Needed before the exposure, because Action waits for an image entry and entries are made
    // only while a callback is set.
    OfferImages();
    sim->SetNextImage(backsim::MakeClassicCapture([] {
        backsim::sSimClassicCapture capture;
        capture.headerBlock = kHeaderBlock;
        return capture;
    }()), 64, 48);
    sCameraDeviceImage taken;
    sTakePictureArgument argument;
    // Action fills this record with the entry of the new image, which is then used as it stands to
    // read the data.
    argument.image = &taken;
    argument.type = "TakePictureType 6";
    argument.option = "Single";
    EXPECT_EQ(device->Action(kTakePictureAction, &argument), kVarOK);
    EXPECT_EQ(sim->Exposures(), 1);
    EXPECT_EQ(taken.kind, kImageMemoryCameraData);
    EXPECT_EQ(taken.index, sim->Slot(0).imageId);
    EXPECT_EQ(taken.state, 3);
    EXPECT_EQ(device->GetImageCount(), 0u) << "the waiting exposure took its entry";

    // Clears the record of the exposure, so the selections counted below belong to the image read
    // alone.
    rig.ClearWire();
    sSink sink;
    EXPECT_EQ(device->ReadImageData(sink.Function(), nullptr, taken), kVarOK);
    EXPECT_EQ(sink.lasts, 1);
    EXPECT_EQ(CountSelections(), 0) << "the camera selected the new image's slot itself";
    EXPECT_EQ(sim->Frees(), 1);

    // Without an argument record: a single exposure too.
    EXPECT_EQ(device->Action(kTakePictureAction, nullptr), kVarOK);
    EXPECT_EQ(sim->Exposures(), 2);
}

TEST_F(ClassicImagesTest, ShotTextsAreCheckedBeforeAnythingIsSent)
{
    struct sCase {
        const char* option;
        ResultCode result;
    };
    // The texts fail in different places: a missing time, a time without its number, and a text
    // that goes on after a complete position. "Pos2/6x" has the form of the accepted "Pos5/6" and
    // fails on its last character.
    const sCase cases[] = {
        {"Auto5 Time100", kDeviceInvalidArgument}, {"Auto4", kDeviceInvalidArgument},
        {"Auto4 Time", kDeviceInvalidArgument},    {"Pos3/2", kDeviceInvalidArgument},
        {"Pos2/5", kDeviceInvalidArgument},        {"Pos2/6x", kDeviceInvalidArgument},
        {"Black", kDeviceInvalidArgument},         {"Black2 3", kDeviceInvalidArgument},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.option);
        sTakePictureArgument argument;
        argument.option = c.option;
        // Cleared for each row, so the check for 0xE1 commands shows that this text was turned
        // down before anything went to the back.
        rig.ClearWire();
        EXPECT_EQ(device->Action(kTakePictureAction, &argument), c.result);
        EXPECT_EQ(device->GetStopId(), 0) << "the stop id is cleared";
        EXPECT_TRUE(Commands(0xE1).empty());
    }
    EXPECT_EQ(sim->Exposures(), 0);
}

TEST_F(ClassicImagesTest, APositionedShotWritesItsPositionAndCountIntoTheCapturePage)
{
    OfferImages();
    struct sCase {
        const char* option;
        uint8_t shotMode;
        uint8_t position;
    };
    // The count after the slash selects the shot mode in byte 63, with 3 for 4, 8 for 6 and 4 for
    // 16. The position goes into byte 64 unchanged, counted from 1.
    for (const sCase& c : {sCase{"Pos1/4", 3, 1}, sCase{"Pos5/6", 8, 5}, sCase{"Pos15/16", 4, 15}}) {
        SCOPED_TRACE(c.option);
        sTakePictureArgument argument;
        argument.option = c.option;
        EXPECT_EQ(device->Action(kTakePictureAction, &argument), kVarOK);
        std::optional<std::vector<uint8_t>> page = back->WrittenPage(0x23);
        ASSERT_TRUE(page.has_value());
        // Without this check a shorter page would make the reads at 63 and 64 run past its end.
        ASSERT_GT(page->size(), 64u);
        EXPECT_EQ((*page)[63], c.shotMode);
        EXPECT_EQ((*page)[64], c.position);
        // The temporary vector lives until the whole statement has ended, so the pointer is valid
        // during the call. The cleared slots leave room for the next row's exposure.
        EXPECT_EQ(device->Action(8, std::vector<uint8_t>{1}.data()), kVarOK);  // clears the slots
    }
}

TEST_F(ClassicImagesTest, AnExposureWhoseImageNeverAppearsFailsAfterSixtySixSeconds)
{
    // Nobody takes image entries: none is made for the exposure's slot.
    uint64_t started = rig.Now();
    // The exposure itself takes place and is counted below; what fails is the wait for its entry,
    // as OfferImages was not called.
    EXPECT_EQ(device->Action(kTakePictureAction, nullptr), kDeviceFailed);
    EXPECT_EQ(sim->Exposures(), 1);
    EXPECT_GE(rig.Now() - started, uint64_t{CCameraDeviceClassic::kImageAppearMs});
    // The link's own wait for the camera after the release comes first (at most 40 s).
    EXPECT_LT(rig.Now() - started, uint64_t{CCameraDeviceClassic::kImageAppearMs} + 41000);
    EXPECT_EQ(CountLines("no image after"), 1);
}

TEST_F(ClassicImagesTest, ActionsNineAndTenAreRefusedAndAStopWithoutByteOnlyReadsTheCapturePage)
{
    EXPECT_NE(device->CanDoAction(9, nullptr), kVarOK);
    EXPECT_EQ(device->Action(9, nullptr), kDeviceInvalidArgument);
    EXPECT_EQ(device->Action(10, nullptr), kDeviceInvalidArgument);
    EXPECT_EQ(device->Action(11, nullptr), kVarOK);
    EXPECT_EQ(device->CanDoAction(8, nullptr), kVarOK);

    sim->PlaceImage(0, 5);
    device->PollNow();
    rig.ClearWire();
    uint8_t zero = 0;
    // The value of the byte counts, not only its presence: 0 reads the capture page and leaves the
    // slot in state 2, while 1 clears it.
    EXPECT_EQ(device->Action(8, &zero), kVarOK);
    EXPECT_GE(PageReadsOf(0x23), 1);
    EXPECT_EQ(CountWireReads(9, true), 0) << "no slot was cleared";
    EXPECT_TRUE(Commands(0xE1).empty());
    EXPECT_EQ(sim->Slot(0).state, 2u);

    uint8_t one = 1;
    EXPECT_EQ(device->Action(8, &one), kVarOK);
    EXPECT_EQ(sim->Slot(0).state, 0u) << "a stop with its byte set clears the slots";
}

TEST_F(ClassicImagesTest, ActionsCheckTheirArgumentsAndSendTheirCommands)
{
    struct sCase {
        uint32_t action;
        ResultCode result;
    };
    // A null argument gives two different codes: the focus, tether and live video actions answer
    // that it is invalid, the reboot and the image update that a value is missing.
    for (const sCase& c : {sCase{3, kDeviceInvalidArgument}, sCase{4, kDeviceInvalidArgument},
                           sCase{5, kDeviceValueMissing}, sCase{6, kDeviceValueMissing},
                           sCase{7, kDeviceInvalidArgument}}) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(device->Action(c.action, nullptr), c.result);
    }
    sTetherModeArgument tether(1, 1);
    EXPECT_EQ(device->Action(kSetTetheredAction, tether.bytes), kVarOK);
    EXPECT_FALSE(back->LastTether().empty()) << "the tether command went out";
    sLiveVideoArgument live(1);
    EXPECT_EQ(device->Action(kLiveVideoAction, live.bytes), kDeviceNotSupported) << "the lens offers no live video";
    uint8_t reboot = 1;
    EXPECT_EQ(device->Action(5, &reboot), kVarOK);
    // The reboot byte 1 reaches the back as control value 6, so the number on the wire is not the
    // one the caller passed.
    EXPECT_EQ(back->LastControl(), 6);
}

TEST_F(ClassicImagesTest, AnImageIsUpdatedFromItsSlot)
{
    backsim::sSimClassicCapture capture;
    capture.headerBlock = kHeaderBlock;
    sim->SetNextImage(backsim::MakeClassicCapture(capture), 64, 48);
    // The exposure runs for 3000 ms of simulated time, so the first update finds it unfinished:
    // state 1 and size 0. Advancing the rig by the same time completes it, and the size becomes 64
    // x 48 x 2 = 6144.
    sim->CameraRelease(3000);
    device->PollNow();
    sCameraDeviceImage image = Image(sim->Slot(0).imageId);
    EXPECT_EQ(device->Action(6, &image), kVarOK);
    EXPECT_EQ(image.state, 1);
    EXPECT_EQ(image.size, 0u);
    rig.Advance(3000);
    EXPECT_EQ(device->Action(6, &image), kVarOK) << "a second update of the same image polls first";
    EXPECT_EQ(image.state, 3);
    EXPECT_EQ(image.size, 64u * 48 * 2);
    sCameraDeviceImage unknown = Image(99);
    // An id that no slot holds is not an error: the call succeeds, and state 0 is what tells the
    // caller that the image is not there.
    EXPECT_EQ(device->Action(6, &unknown), kVarOK);
    EXPECT_EQ(unknown.state, 0);
    EXPECT_EQ(device->Action(6, nullptr), kDeviceValueMissing);
}

TEST_F(ClassicImagesTest, WhetherAPictureCanBeTakenIsCachedPerModeAndLoggedWhenItTurnsFalse)
{
    // The expected cache words below assume an identified body; 99 is the code of an unidentified
    // one, so the test ends here if it is found.
    ASSERT_NE(device->GetBodyCode(), 99) << "the body was identified";
    sTakePictureArgument plain;
    EXPECT_EQ(device->CanDoAction(kTakePictureAction, &plain), kVarOK);
    EXPECT_EQ(device->GetCanDoActionCache(), 0x421u) << "mode 0 asked, first and latest true";

    sTakePictureArgument other;
    other.option = "Count5";
    EXPECT_NE(device->CanDoAction(kTakePictureAction, &other), kVarOK);
    other.option = "Exposure";
    EXPECT_NE(device->CanDoAction(kTakePictureAction, &other), kVarOK);
    // The two options are logged as modes -1 and -2, and both lines show 0x421 unchanged: such
    // modes are refused without being recorded in the cache.
    EXPECT_EQ(CountLines("CCameraDeviceClassic::CanDoAction(1) -1 0x421 0"), 1);
    EXPECT_EQ(CountLines("CCameraDeviceClassic::CanDoAction(1) -2 0x421 0"), 1);

    sTakePictureArgument remote;
    remote.remoteTriggerCount = 1;
    EXPECT_NE(device->CanDoAction(kTakePictureAction, &remote), kVarOK) << "the lens cannot trigger itself";
    // Asking for mode 1 sets one more bit, 0x002, and leaves those of mode 0 alone. The log line
    // shows the word after this change.
    EXPECT_EQ(device->GetCanDoActionCache(), 0x423u);
    EXPECT_EQ(CountLines("CCameraDeviceClassic::CanDoAction(1) 1 0x423 0"), 1);
}

}  // namespace
