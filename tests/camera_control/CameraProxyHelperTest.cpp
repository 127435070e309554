// The camera's displayed-preview holder: the flat single-block form of the preview record
// and back (sizes by pixel format, images, pointers into the block), blocks too short for
// what their header says, the stored flat copy, and the camera image directory of a block.
#include "CameraFixture.h"

#include "camera/control/CameraProxyHelper.h"
#include "core/rawfile/X12ImageDirectory.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Copies the value in the machine's own byte order through memcpy, so an odd offset is fine. The
// offset is not checked: at + 2 must lie within the vector.
void PutU16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }

/// A record over its own header and images, each filled with its own byte pattern.
struct sRecord {
    // Sizes follow the header: 4 by 2 pixels is 8, at 3 bytes each for format 16 (24) and 6
    // otherwise (48). The second block is 1536 bytes for format 16, empty above it and 36 below
    // it, which matches 3 by 2 at 6 bytes. The record ends up pointing into this object's own
    // vectors and array, so use the object where it was built; a copy's record would still point
    // into the original.
    sRecord(uint8_t format, bool first, bool second, bool third) : header(392, 0)
    {
        header[56] = format;
        PutU16(header, 58, 4);
        PutU16(header, 60, 2);
        PutU16(header, 270, 3);
        PutU16(header, 272, 2);
        const size_t image = (format == 16 ? 3u : 6u) * 8u;
        const size_t secondSize = format == 16 ? 1536u : format > 16 ? 0u : 36u;
        images[0].resize(image);
        images[1].resize(secondSize);
        images[2].resize(image);
        // The patterns start at 1, 51 and 101, so the first byte already tells the images apart;
        // longer images wrap after 255.
        for (int i = 0; i < 3; ++i)
            std::iota(images[i].begin(), images[i].end(), uint8_t(50 * i + 1));
        record.header = header.data();
        // A cleared flag leaves the pointer null although the vector is filled, so absence is told
        // by the pointer and not by the size.
        record.firstImage = first ? images[0].data() : nullptr;
        // A block of no bytes still counts as present.
        record.secondBlock = second ? (images[1].empty() ? header.data() : images[1].data()) : nullptr;
        record.thirdImage = third ? images[2].data() : nullptr;
        record.values[0] = 0x1122334455667788ull;
        record.values[2] = 7;
        // Word 6 starts at byte 12, just behind the 12 parameter bytes that the flat form lays
        // over words 0 to 5, so this value has to survive the trip.
        record.words[6] = 0xBEEF;
        record.flags[0] = 3;
        record.flags[1] = 1;
        std::iota(std::begin(parameters), std::end(parameters), uint8_t(200));
        record.parameters = parameters;
    }
    std::vector<uint8_t> header;
    std::vector<uint8_t> images[3];
    uint8_t parameters[16];
    sDisplayedPreview record;
};

TEST(CameraProxyHelper, FlatFormCarriesTheHeaderAndImagesAndComesBack)
{
    const struct {
        const char* name;
        uint8_t format;
        bool first, second, third;
        // 504 is the 112 bytes in front plus the 392-byte header; the images that are present are
        // added to it. The first case comes to 504 + 48 + 36 + 48 = 636.
        size_t total;
    } cases[] = {
        {"16-bit images, all three", 3, true, true, true, 504 + 48 + 36 + 48},
        {"8-bit images and their table", 16, true, true, false, 504 + 24 + 1536},
        {"compressed kind: the second block is empty", 20, true, true, true, 504 + 48 + 0 + 48},
        {"header only", 3, false, false, false, 504},
        {"third image without the first", 3, false, false, true, 504 + 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sRecord source(c.format, c.first, c.second, c.third);
        uint32_t length = 0;
        // With no destination the call just reports the needed size in length. The next call reads
        // length as the room available, which is why it is passed on unchanged.
        ASSERT_EQ(CCameraProxyHelper::FlattenPreview(&source.record, nullptr, length), kVarOK);
        EXPECT_EQ(length, c.total);
        std::vector<uint8_t> block(length + 8, 0xEE);
        ASSERT_EQ(CCameraProxyHelper::FlattenPreview(&source.record, block.data(), length), kVarOK);
        EXPECT_EQ(block[length], 0xEE) << "nothing written past the flat size";
        EXPECT_EQ(std::memcmp(block.data() + 112, source.header.data(), 392), 0);

        sDisplayedPreview back;
        // Unflattening copies no image: the pointers set in back lead into block, so block must
        // outlive back and must not be resized meanwhile.
        ASSERT_EQ(CCameraProxyHelper::UnflattenPreview(back, block.data(), length), kVarOK);
        EXPECT_EQ(back.header, block.data() + 112);
        EXPECT_EQ(back.values[0], source.record.values[0]);
        EXPECT_EQ(back.values[2], 7u);
        EXPECT_EQ(back.words[6], 0xBEEF);
        EXPECT_EQ(back.flags[0], 3);
        EXPECT_EQ(back.flags[1], 1);
        // The parameter block's first 12 bytes travel in the record's own 16-bit values.
        ASSERT_EQ(back.parameters, reinterpret_cast<uint8_t*>(back.words));
        EXPECT_EQ(std::memcmp(back.parameters, source.parameters, 12), 0);
        const uint8_t* expected[3] = {source.record.firstImage, source.record.secondBlock, source.record.thirdImage};
        uint8_t* got[3] = {back.firstImage, back.secondBlock, back.thirdImage};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // Presence is compared apart from content, since the compressed kind has a second
            // block of zero bytes whose pointer must still be non-null.
            ASSERT_EQ(got[i] != nullptr, expected[i] != nullptr);
            if (got[i] != nullptr) {
                EXPECT_GE(got[i], block.data() + 504);
                EXPECT_LE(got[i] + source.images[i].size(), block.data() + length);
                EXPECT_EQ(std::memcmp(got[i], expected[i], source.images[i].size()), 0);
            }
        }
        if (c.second) {
            EXPECT_EQ(back.last, back.secondBlock);
        }
        // The flat form of the record that describes the block is the block again.
        uint32_t again = length;
        std::vector<uint8_t> copy(length);
        ASSERT_EQ(CCameraProxyHelper::FlattenPreview(&back, copy.data(), again), kVarOK);
        EXPECT_EQ(again, length);
        // Compared from byte 504 on, which leaves the 112 bytes in front and the header out. For
        // the header-only case the length is 0 and nothing is compared.
        EXPECT_EQ(std::memcmp(copy.data() + 504, block.data() + 504, length - 504), 0);
    }
}

TEST(CameraProxyHelper, ShortBuffersAndBlocksAreRefused)
{
    sRecord source(3, true, true, true);
    uint32_t length = 0;
    ASSERT_EQ(CCameraProxyHelper::FlattenPreview(nullptr, nullptr, length), kVarOK);
    EXPECT_EQ(length, 0u) << "no record: nothing";
    CCameraProxyHelper::FlattenPreview(&source.record, nullptr, length);
    const uint32_t total = length;
    std::vector<uint8_t> block(total, 0xEE);
    // One byte short of 636. The refusal has to come before the first byte is written, which the
    // untouched 0xEE shows.
    length = total - 1;
    EXPECT_EQ(CCameraProxyHelper::FlattenPreview(&source.record, block.data(), length), kVarBufferToSmall);
    EXPECT_EQ(block[0], 0xEE);
    length = total;
    ASSERT_EQ(CCameraProxyHelper::FlattenPreview(&source.record, block.data(), length), kVarOK);

    // 635 lacks the last image byte, 503 is one less than the fixed front part, and 0 holds
    // nothing at all.
    for (size_t shorter : {size_t(total - 1), size_t(503), size_t(0)}) {
        SCOPED_TRACE(shorter);
        sDisplayedPreview back;
        back.values[1] = 99;
        // Cleared in each pass, so the message found below belongs to this size and not to the one
        // before.
        gDebugManager->ClearLogLines();
        EXPECT_EQ(CCameraProxyHelper::UnflattenPreview(back, block.data(), shorter), kVarERROR);
        EXPECT_EQ(back.values[1], 99u) << "the record is left as it was";
        EXPECT_EQ(back.header, nullptr);
        EXPECT_TRUE(lgtest::LogContains("CCameraProxyHelper::UnflattenPreview"));
    }
    // A block whose header asks for larger images than the block holds.
    uint16_t wide = 400;
    // Byte 58 of the header, 170 of the block, goes from 4 to 400, so one image would need 400 * 2
    // * 6 = 4800 bytes. The length passed below stays the true 636: the refusal rests on what the
    // header asks for.
    std::memcpy(block.data() + 112 + 58, &wide, 2);
    sDisplayedPreview back;
    EXPECT_EQ(CCameraProxyHelper::UnflattenPreview(back, block.data(), total), kVarERROR);
    EXPECT_EQ(back.firstImage, nullptr);
}

TEST(CameraProxyHelper, TheStoredCopyIsHandedOutOnce)
{
    lgtest::CTestCamera camera;
    // With false the call makes no helper, hence the null before the first call with true.
    EXPECT_EQ(camera.GetProxyHelper(false), nullptr);
    std::shared_ptr<CCameraProxyHelper> helper = camera.GetProxyHelper(true, 1);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(camera.GetProxyHelper(true), helper) << "made once, kept";
    ASSERT_NE(helper->GetPreview(), nullptr);
    EXPECT_EQ(helper->GetPreview()->flags[1], 1);

    uint32_t length = 0;
    gDebugManager->ClearLogLines();
    EXPECT_EQ(helper->CopyPreviewBuffer(nullptr, length), kVarERROR);
    EXPECT_TRUE(lgtest::LogContains("CCameraProxyHelper::CopyPreviewBuffer Buffer not used"));

    sRecord a(3, true, false, false), b(3, true, true, true);
    // This copy is not fetched before the next one replaces it, which is what gets logged.
    helper->CopyToPreviewBuffer(&a.record);
    gDebugManager->ClearLogLines();
    helper->CopyToPreviewBuffer(&b.record);
    EXPECT_TRUE(lgtest::LogContains("CCameraProxyHelper::CopyToPreviewBuffer Buffer not used"));
    // Asking for the size does not use up the stored copy, and neither does the call with too
    // little room further down; it takes a successful copy to do that.
    ASSERT_EQ(helper->CopyPreviewBuffer(nullptr, length), kVarOK);
    EXPECT_EQ(length, 504u + 48 + 36 + 48) << "the second copy replaced the first";
    std::vector<uint8_t> out(length);
    uint32_t room = length - 1;
    EXPECT_EQ(helper->CopyPreviewBuffer(out.data(), room), kVarBufferToSmall);
    room = length;
    ASSERT_EQ(helper->CopyPreviewBuffer(out.data(), room), kVarOK);
    EXPECT_EQ(std::memcmp(out.data() + 504, b.images[0].data(), 48), 0);
    EXPECT_EQ(helper->CopyPreviewBuffer(out.data(), room), kVarERROR) << "taken";

    // The preview header's three pointers.
    void* pointers[3] = {nullptr, nullptr, nullptr};
    helper->GetPreviewPointers(&pointers[0], &pointers[1], &pointers[2]);
    EXPECT_EQ(pointers[0], nullptr) << "no header: left";
    uint8_t* marks[3] = {b.images[0].data(), b.images[1].data(), b.images[2].data()};
    for (int i = 0; i < 3; ++i) {
        const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(marks[i]));
        // Three 64-bit addresses sit side by side in the header, at bytes 88, 96 and 104.
        std::memcpy(b.header.data() + 88 + 8 * i, &value, 8);
    }
    helper->GetPreview()->header = b.header.data();
    helper->GetPreviewPointers(&pointers[0], &pointers[1], &pointers[2]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pointers[i], marks[i]);
    // The helper's record borrowed b's header. b is declared later and so destroyed before the
    // helper and the camera, which is why the pointer is taken back here.
    helper->GetPreview()->header = nullptr;
}

TEST(CameraProxyHelper, ImageDirectoryFromAFlatBlock)
{
    // A front part of 36 bytes with the entry count at byte 32, then one entry of 64 bytes: 100 in
    // all. The zero fill also ends the file name, of which just the 12 characters are copied.
    std::vector<uint8_t> block(36 + 64, 0);
    std::memcpy(block.data(), "CF-CARD", 8);
    const uint32_t count = 1;
    std::memcpy(block.data() + 32, &count, 4);
    const uint32_t first = 42, second = 4096;
    std::memcpy(block.data() + 36 + 52, &first, 4);
    std::memcpy(block.data() + 36 + 8, &second, 4);
    std::memcpy(block.data() + 36 + 20, "IMG_0042.3FR", 12);
    CX12_ImageDirectory directory;
    ASSERT_EQ(CCameraProxyHelper::ImageDirectoryFromBuffer(directory, block.data(), block.size()), kVarOK);
    // The size must match the count exactly: 36 + 64 * 1 is 100, so a single extra byte makes 101
    // and is refused.
    block.push_back(0);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(CCameraProxyHelper::ImageDirectoryFromBuffer(directory, block.data(), block.size()), kVarERROR);
    EXPECT_TRUE(lgtest::LogContains("CCameraProxyHelper::ImageDirectoryFromBuffer unexpected buffer size 101, count: 1"));
}

}  // namespace
