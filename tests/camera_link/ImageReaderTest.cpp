// The classic object's image reader against the simulated back: header reads in blocks,
// refused slots and sizes, the embedded preview and its cache, scanning headers that the
// camera may have cut or garbled, and picture blocks up to the freed slot.
#include "NewerBackFixture.h"

#include <cstring>
#include <type_traits>

namespace {

using backsim::CSimHeaderReads;
using backsim::MakeCaptureHeader;
using backsim::sFault;
using backsim::sSimCaptureHeader;
using backsim::sSimClassicSetup;

// Tests start a camera object with StartReader, put images into the simulated camera's slots, set
// the object's own queue through SetQueue, and then call the reader and compare return codes,
// buffers and the recorded header reads. The two queues are separate: Place changes the camera
// alone, so a test needs a matching Entry before the object will read that slot. Firmware and link
// limit, both given to StartReader, decide how a header read is split.
class ImageReaderTest : public NewerBackFixture {
protected:
    // The class chosen also fixes the simulated generation: CVarnelholmHW runs as kGeneration1,
    // another T as kGeneration3. The return type is void because the fatal assertion inside needs
    // it.
    template <class T = CVarnelholmHW>
    void StartReader(uint16_t firmware, uint32_t maxTransfer)
    {
        rig.SetMaxTransfer(maxTransfer);
        sSimClassicSetup setup;
        setup.firmware = firmware;
        ASSERT_EQ(Start<T>(setup, std::is_same_v<T, CVarnelholmHW> ? kGeneration1 : kGeneration3), 0);
        // Built on the back and the simulated camera, so it can be made only once Start has set
        // them up.
        reads = std::make_unique<CSimHeaderReads>(*back, *sim);
    }
    void TearDown() override
    {
        // Must go before the base class tears down the back and camera it refers to.
        reads.reset();
        NewerBackFixture::TearDown();
    }

    /// Puts the header into a slot and queues the slot's image at position q.
    void Place(uint32_t slot, const sSimCaptureHeader& header)
    {
        // The bytes are handed over first, and PlaceImage then puts them into the slot under the
        // id that the header itself carries.
        sim->SetNextImage(MakeCaptureHeader(header), 0, 0);
        sim->PlaceImage(slot, header.imageId);
    }
    static sRemoteExposure Entry(uint32_t slot, uint32_t id)
    {
        sRemoteExposure e;
        e.memorySlot = slot;
        e.imageId = id;
        e.readable = 1;
        return e;
    }
    // For tests started with the default class; those that start CProtocolR47HW use As with that
    // type.
    CTestable<CVarnelholmHW>& V() { return As<CVarnelholmHW>(); }

    std::unique_ptr<CSimHeaderReads> reads;
};

TEST_F(ImageReaderTest, HeadersAreReadInBlocksWithTheirLocationWords)
{
    StartReader(250, 4096);
    sSimCaptureHeader header;
    header.imageId = 0x2A;
    header.previewId = 0x2A;
    Place(3, header);
    V().SetQueue({Entry(3, 0x2A)});
    std::vector<uint8_t> buffer(10000, 0);
    EXPECT_EQ(V().ReadImageHeader(buffer.data(), 10000, 0, 'h'), -9) << "its own preview";
    using P = std::pair<uint32_t, uint32_t>;
    // 10000 bytes at 4096 per block are 4096 + 4096 + 1808. The location word is the byte offset
    // plus the slot, 3, with 0x80 added while more blocks follow: 0x83, 0x1083, and 0x2003 for the
    // last.
    EXPECT_EQ(reads->Reads(), (std::vector<P>{{0x83, 4096}, {0x1083, 4096}, {0x2003, 1808}}));
    EXPECT_EQ(buffer, MakeCaptureHeader(header));
    EXPECT_EQ(V().Entry(0).exposureMs, 8u) << "1/125 s from the header";

    struct sRefused {
        const char* name;
        uint32_t slot;
        uint32_t size;
    };
    // Both are refused before anything is sent. Slot 130 is 0x82, which would collide with the
    // 0x80 bit of the location word.
    for (const sRefused& c : {sRefused{"slot 130", 130, 4096}, sRefused{"size", 3, 0xFF000000u}}) {
        V().SetQueue({Entry(c.slot, 9)});
        rig.ClearWire();
        EXPECT_EQ(V().ReadImageHeader(buffer.data(), c.size, 0, 'h'), -4) << c.name;
        EXPECT_TRUE(rig.Wire().empty()) << c.name;
    }

    // A failed block is read again from the start once; two failures give -2.
    V().SetQueue({Entry(3, 0x2A)});
    // One failing 0x28 command: the reader starts over and still ends with -9. The second fault
    // fails two commands, which uses up the single repeat.
    back->AddFault(sFault{sFault::eKind::kTaskStatus, 0x28, 1, 2});
    EXPECT_EQ(V().ReadImageHeader(buffer.data(), 10000, 0, 'h'), -9);
    back->AddFault(sFault{sFault::eKind::kTaskStatus, 0x28, 2, 2});
    EXPECT_EQ(V().ReadImageHeader(buffer.data(), 10000, 0, 'h'), -2);
}

// Firmware 150 does not split a header, so 10000 bytes over a link limit of 8192 are refused with
// -4 and nothing is sent. 4096 bytes fit, and the location word is then the bare slot 3, without
// the 0x80 bit.
TEST_F(ImageReaderTest, OlderFirmwareReadsAHeaderInOneCommandWithinTheLinkLimit)
{
    StartReader(150, 8192);
    V().SetQueue({Entry(3, 7)});
    std::vector<uint8_t> buffer(10000, 0);
    rig.ClearWire();
    EXPECT_EQ(V().ReadImageHeader(buffer.data(), 10000, 0, 'h'), -4);
    EXPECT_TRUE(rig.Wire().empty());
    EXPECT_EQ(V().ReadImageHeader(buffer.data(), 4096, 0, 'h'), 0);
    EXPECT_EQ(reads->Reads().back(), (std::pair<uint32_t, uint32_t>{3, 4096}));
}

// Image 5 carries the preview of image 7, and image 7 that of image 5. Reading 5 first stores the
// strip under id 7; reading 7 then writes it over the wrong one. The order matters, since the
// strip has to be in the cache before its own image is read.
TEST_F(ImageReaderTest, ALaterImagesPreviewIsKeptAndRestoredInItsHeader)
{
    StartReader(250, 0x10000);
    sSimCaptureHeader five;
    five.imageId = 5;
    five.previewId = 7;  // the camera embedded the preview of the image taken after it
    five.fill = 0x77;
    sSimCaptureHeader seven;
    seven.imageId = 7;
    seven.previewId = 5;
    seven.fill = 0x55;
    Place(1, five);
    Place(2, seven);
    std::vector<uint8_t> buffer(10000, 0);

    V().SetQueue({Entry(1, 5)});
    EXPECT_EQ(V().ReadImageHeader(buffer.data(), 10000, 0, 'h'), 0) << "not its own preview";
    EXPECT_EQ(V().GetPreviewStripId(), 7u);
    EXPECT_EQ(V().GetPreviewStripSize(), 2048u);

    V().SetQueue({Entry(2, 7)});
    EXPECT_EQ(V().ReadImageHeader(buffer.data(), 10000, 0, 'h'), -9) << "its preview given back";
    CVarnelholmHW::sHeaderScan scan;
    ASSERT_TRUE(CVarnelholmHW::ScanImageHeader(buffer.data(), buffer.size(), scan));
    EXPECT_EQ(scan.previewId, 7u);
    EXPECT_EQ(scan.imageId, 7u);
    // 0x77 was the fill of image 5's header. Finding it at both ends of the strip in image 7's
    // buffer shows that the full 2048 bytes were replaced, not just the ids.
    EXPECT_EQ(buffer[scan.stripOffset], 0x77);
    EXPECT_EQ(buffer[scan.stripOffset + scan.stripLength - 1], 0x77);
    EXPECT_EQ(V().GetPreviewStripId(), 0u) << "released once used";
}

TEST_F(ImageReaderTest, ScanningChecksEveryOffsetAgainstTheBytesRead)
{
    sSimCaptureHeader header;
    header.imageId = 0xBEEF;
    header.previewId = 0xBEEF;
    const std::vector<uint8_t> good = MakeCaptureHeader(header);
    CVarnelholmHW::sHeaderScan scan;
    ASSERT_TRUE(CVarnelholmHW::ScanImageHeader(good.data(), good.size(), scan));
    EXPECT_EQ(scan.imageId, 0xBEEFu);
    EXPECT_DOUBLE_EQ(scan.exposureTime, 1.0 / 125);

    // One damaged header: either cut to a length or with four bytes overwritten.
    struct sCase {
        const char* name;
        size_t at;        // byte to change (or the length to cut to, for cuts)
        uint32_t value;   // 32-bit little-endian value written there
        bool cut;
    };
    // Offsets of the fixture: first directory 8, Exif 50, maker note 92, id text 110.
    const sCase cases[] = {
        {"cut inside the first directory", 30, 0, true},
        {"cut before the maker note", 95, 0, true},
        {"first directory far away", 4, 0xFFFFFFF0u, false},
        {"entry count past the end", 8, 0xFFFF, false},
        {"Exif pointer far away", 8 + 2 + 24 + 8, 0xFFFFFFFFu, false},
        {"maker note pointer far away", 50 + 2 + 12 + 8, 0xFFFFFFFCu, false},
    };
    // Directory entries are 12 bytes after a 2-byte count, with the value at entry offset 8, so 8
    // + 2 + 24 + 8 is the value of the third entry. A cut at 30 lands inside the second entry,
    // bytes 22 to 33. Offsets near 2^32 matter because adding a few bytes in 32 bits wraps them to
    // small numbers that would pass a simple end check.
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = good;
        if (c.cut) {
            bytes.resize(c.at);
        } else {
            for (int i = 0; i < 4; ++i)
                bytes[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
        }
        EXPECT_FALSE(CVarnelholmHW::ScanImageHeader(bytes.data(), bytes.size(), scan)) << c.name;
    }
    // The id's digits stop at its count, at the data's end and at the first other character.
    std::vector<uint8_t> bytes = good;
    bytes[50 + 2 + 24 + 4] = 3;  // count of the ImageUniqueID entry
    ASSERT_TRUE(CVarnelholmHW::ScanImageHeader(bytes.data(), bytes.size(), scan));
    EXPECT_EQ(scan.imageId, 0u) << "the first three of 0000BEEF";
    bytes = good;
    // Leaves six digits of 0000BEEF, 0000BE, so the id is 0xBE. A short id is still a successful
    // scan.
    bytes[110 + 6] = 'x';
    ASSERT_TRUE(CVarnelholmHW::ScanImageHeader(bytes.data(), bytes.size(), scan));
    EXPECT_EQ(scan.imageId, 0xBEu);
}

// The transfer is rounded up, 3000 to 3072 bytes, but what reaches the caller is limited by the
// capacity: 3072 bytes with room for 4096, 3000 with room for 3000. The read offset advances by
// 3072 either way.
TEST_F(ImageReaderTest, APictureIsReadToItsSizeAndTheSlotFreed)
{
    StartReader(250, 0x10000);
    std::vector<uint8_t> image(3000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13);
    sim->SetNextImage(image, 0, 0);
    sim->PlaceImage(0, 1);
    ASSERT_EQ(V().SendExposeCommand(true, 0), 0);

    struct sCase {
        uint32_t capacity;
        uint32_t length;
    };
    for (const sCase& c : {sCase{4096, 3072}, sCase{3000, 3000}}) {
        V().SetPicture(3000);
        sFault slow;
        slow.kind = sFault::eKind::kSlow;
        slow.opcode = 0x28;
        slow.durationMs = 4;
        back->AddFault(slow);
        // Larger than either capacity in use and filled with 0xEE, so a write past the stated
        // capacity changes a byte the test can look at.
        std::vector<uint8_t> buffer(4096, 0xEE);
        uint32_t length = 5000;
        bool last = false;
        int frees = sim->Frees();
        ASSERT_EQ(hw->ReadData(buffer.data(), length, true, last, c.capacity, false), 0);
        EXPECT_EQ(length, c.length);
        EXPECT_TRUE(last);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.begin()));
        EXPECT_EQ(buffer[c.capacity == 3000 ? 3000 : 4000], 0xEE) << "nothing past the caller's buffer";
        EXPECT_EQ(sim->Frees(), frees + 1);
        EXPECT_EQ(hw->GetHWState()->dataReadOffset, 3072u);
        // The last read freed slot 0, so the next pass needs a new image there, with a new id and
        // another expose command. The bytes are still those given to SetNextImage.
        sim->PlaceImage(0, 2);
        ASSERT_EQ(V().SendExposeCommand(true, 0), 0);
    }
    EXPECT_GT(hw->GetTransferRate(), 0.0);
    // 3072 bytes in no less than 4 ms is at most 768000 bytes per second.
    EXPECT_LE(hw->GetTransferRate(), 3072 * 1000.0 / 4) << "at least the 4 ms the block took";
}

TEST_F(ImageReaderTest, TheNewerReaderReturnsNoBytesWhenTheHeadSlotCannotBeRead)
{
    StartReader<CProtocolR47HW>(250, 0x10000);
    auto& r47 = As<CProtocolR47HW>();
    r47.SetPicture(0);  // the final size is not known yet
    r47.SetQueue({Entry(0, 1)});
    // Ten failures in a row, so that repeating the 0x5A query does not get an answer either.
    back->AddFault(sFault{sFault::eKind::kTaskStatus, 0x5A, 10, 2});
    std::vector<uint8_t> buffer(4096, 0xEE);
    uint32_t length = 4096;
    bool last = false;
    EXPECT_EQ(hw->ReadData(buffer.data(), length, true, last, 4096, false), -2);
    // The length is both input and output. It has to drop from 4096 to 0 on failure, or the caller
    // would take the untouched 0xEE bytes for picture data.
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(last);
    EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(ImageReaderTest, TheReadersSummaryIsTheDisplayMessageOfEachGeneration)
{
    StartReader(250, 0x10000);
    sim->SetNextImage(std::vector<uint8_t>(3000, 7), 0, 0);
    sim->PlaceImage(0, 1);
    ASSERT_EQ(V().SendExposeCommand(true, 0), 0);
    V().SetPicture(3000);
    std::vector<uint8_t> buffer(4096);
    uint32_t length = 5000;
    bool last = false;
    ASSERT_EQ(hw->ReadData(buffer.data(), length, true, last, 4096, false), 0);
    char text[200] = {};
    ASSERT_TRUE(hw->TakeDisplayMessage(text, sizeof text));
    // A starts-with test. The summary shows the 5000 bytes asked for, not the length that ReadData
    // wrote back.
    EXPECT_EQ(std::string(text).rfind("RD(5000 T F)", 0), 0u) << text;
    // Taking the message empties it, so a second call finds nothing.
    EXPECT_FALSE(hw->TakeDisplayMessage(text, sizeof text));

    // The newer generations keep the summary in a text of their own.
    reads.reset();
    // Ends the first session so that StartReader can run again in the same test; the recorder is
    // dropped beforehand because it refers to that session's back.
    Unplug();
    StartReader<CProtocolR47HW>(250, 0x10000);
    auto& r47 = As<CProtocolR47HW>();
    r47.SetPicture(0);
    r47.SetQueue({Entry(0, 1)});
    back->AddFault(sFault{sFault::eKind::kTaskStatus, 0x5A, 10, 2});
    // ReadData changed both variables in the first half, so they are set again before being passed
    // in.
    length = 4096;
    last = false;
    hw->ReadData(buffer.data(), length, true, last, 4096, false);
    ASSERT_TRUE(hw->TakeDisplayMessage(text, sizeof text));
    EXPECT_EQ(std::string(text).rfind("RD(4096 T F)", 0), 0u) << text;
    // TakeDisplayMessage drew on the object's own summary text and cleared it, just as the older
    // class gives its message once.
    EXPECT_STREQ(r47.GetReadSummary(), "");
    EXPECT_FALSE(hw->TakeDisplayMessage(text, sizeof text));
}

}  // namespace
