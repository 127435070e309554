/*
 * Checks how an image obtains, shares and gives up its buffer, and then how windows, joins,
 * splits, transposes, clearing and raw dumps treat its rows. Many tests wrap a local array or
 * vector, which therefore has to outlive the image, and some make the rows longer than their
 * pixels to show that padding is neither copied nor changed. Results are read through the row
 * accessor or compared byte by byte. The dump tests first ask for a fresh dump folder and then
 * inspect the file itself, once with ImageMagick as an independent reader.
 */
#include "core/image/GenImage.h"

#include "image/ImageTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// The index counts samples within the row, x * channels + c, and the cast assumes 16-bit elements,
// so images of other types are compared with memcmp instead.
uint16_t At16(const CGenImage& image, int32_t x, int32_t y, int32_t c = 0)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x * image.fChannels + c];
}

// Returns the whole file as bytes; zero bytes are kept because the string is built from iterators
// and not from a terminated text.
std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GenImage, InitialActionsOfTheMainConstructor)
{
    std::vector<uint16_t> source = lgtest::Ramp(12, 100);
    // For each action: whether a buffer exists, whether the image owns it, whether it is the
    // caller's own memory, and whether the source's samples are in it. Wrapping is the one action
    // that shares memory and so must not own it.
    struct sCase {
        int32_t action;
        bool hasBuffer;
        bool owns;
        bool sameBuffer;
        bool copied;
    } cases[] = {
        {CGenImage::kWrap, true, false, true, true},
        {CGenImage::kZeroed, true, true, false, false},
        {CGenImage::kUninitialised, true, true, false, false},
        {CGenImage::kCopy, true, true, false, true},
        {CGenImage::kFill, false, false, false, false},
        {CGenImage::kConvertType, false, false, false, false},
        {7, false, false, false, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.action);
        CGenImage image(4, 3, 1, 1, c.action, source.data());
        EXPECT_EQ(image.fBuffer.pV != nullptr, c.hasBuffer);
        EXPECT_EQ(image.fOwnsBuffer, c.owns);
        EXPECT_EQ(image.fBuffer.pV == source.data(), c.sameBuffer);
        // The element size follows from the type and is set even when the action is refused and no
        // buffer exists.
        EXPECT_EQ(image.fElemsize, 2);
        if (c.hasBuffer) {
            EXPECT_EQ(image.fLineBytes, 8);
        }
        if (c.copied) {
            EXPECT_EQ(std::memcmp(image.fBuffer.pV, source.data(), 24), 0);
        }
        if (c.action == CGenImage::kZeroed) {
            for (int32_t i = 0; i < 12; ++i)
                EXPECT_EQ(image.fBuffer.pUS[i], 0);
        }
    }
    // Filling and converting belong to the constructor that takes another image; this one treats
    // them like the undefined 7 and logs their number.
    EXPECT_TRUE(lgtest::LogContains("CGenImage::CGenImage(): unknown initialAction=4"));
    EXPECT_TRUE(lgtest::LogContains("CGenImage::CGenImage(): unknown initialAction=7"));

    // Adopted memory is freed by the image (ASan reports a leak otherwise).
    void* block = std::malloc(24);
    CGenImage adopted(4, 3, 1, 1, CGenImage::kAdopt, block);
    EXPECT_TRUE(adopted.fOwnsBuffer);
    // A wrapped buffer keeps its longer rows.
    CGenImage padded(4, 3, 1, 1, CGenImage::kWrap, source.data(), 10);
    EXPECT_EQ(padded.fLineBytes, 10);
}

TEST(GenImage, EmptyAndUnheldSizesHaveNoBuffer)
{
    struct sCase {
        int32_t w, h, channels, type;
    } cases[] = {{0, 5, 1, 1}, {5, 0, 1, 1}, {5, 5, 0, 1}, {-3, 5, 1, 1}, {5, 5, 1, -1},
                 // Rows of 2^31 bytes do not fit the row byte count.
                 {1 << 28, 1, 1, 6}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.channels << " type " << c.type);
        // Both allocating actions have to refuse. The object itself is still constructed, and
        // callers detect the failure by the null buffer or by IsValid.
        for (int32_t action : {CGenImage::kZeroed, CGenImage::kUninitialised}) {
            CGenImage image(c.w, c.h, c.channels, c.type, action, nullptr);
            EXPECT_EQ(image.fBuffer.pV, nullptr);
            EXPECT_FALSE(image.IsValid());
            EXPECT_FALSE(image.Clear());
        }
    }
    EXPECT_TRUE(lgtest::LogContains("rows of 268435456 x 1 x 8 bytes cannot be held"));
    // An element type beyond the table is refused by throwing, from every constructor.
    for (int32_t type : {8, 9, 1000}) {
        // The thrown value is a plain int, so a handler for std::exception would not catch it.
        EXPECT_THROW(CGenImage(5, 5, 1, type, CGenImage::kZeroed, nullptr), int) << type;
        EXPECT_THROW(CGenImage::ElementSizeOfType(type), int) << type;
    }
    CGenImage shape(2, 2, 1, 1, CGenImage::kZeroed, nullptr);
    // The new type reaches the same check by way of the converting constructor, although the
    // source image's own type is fine.
    EXPECT_THROW(CGenImage(shape, CGenImage::kConvertType, nullptr, 0, 8), int);
    // Type 7 is the last one accepted. Its 16-byte elements are the reason for the alignment check
    // in the next test.
    EXPECT_EQ(CGenImage::ElementSizeOfType(7), 16);
}

TEST(GenImage, ValidityLimits)
{
    EXPECT_TRUE(CGenImage(65535, 1, 1, 0, CGenImage::kZeroed, nullptr).IsValid());
    // The width limit is 65535, the largest 16-bit number; one more column makes the image invalid
    // although 65536 bytes are easily allocated.
    EXPECT_FALSE(CGenImage(65536, 1, 1, 0, CGenImage::kZeroed, nullptr).IsValid());
    // An image of type 7 gets an aligned buffer and still counts as invalid, so a buffer that is
    // not null does not imply a valid image. Transpose refuses it.
    CGenImage vector(2, 2, 1, 7, CGenImage::kZeroed, nullptr);
    EXPECT_NE(vector.fBuffer.pV, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vector.fBuffer.pV) % 16, 0u);
    EXPECT_FALSE(vector.IsValid());
    EXPECT_EQ(vector.Transpose(), nullptr);
}

TEST(GenImage, CopyShapeConstructor)
{
    std::vector<uint16_t> samples = lgtest::Ramp(6 * 2);
    // A padded source: rows of 3 pixels, 8 samples apart.
    std::vector<uint16_t> padded(8 * 2, 0xEEEE);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 6; ++x)
            padded[y * 8 + x] = samples[y * 6 + x];
    CGenImage source(3, 2, 2, 1, CGenImage::kWrap, padded.data(), 16);
    // The copy is packed: its rows are 3 * 2 * 2 = 12 bytes where the source's are 16, so none of
    // the 0xEEEE padding comes along.
    CGenImage copy(source, CGenImage::kCopy);
    ASSERT_NE(copy.fBuffer.pV, nullptr);
    EXPECT_EQ(copy.fLineBytes, 12);
    EXPECT_EQ(std::memcmp(copy.fBuffer.pV, samples.data(), 24), 0);
    // The fill value is one byte repeated over the buffer, so a 16-bit sample reads 0xABAB and not
    // 0x00AB.
    CGenImage filled(source, CGenImage::kFill, nullptr, 0xAB);
    EXPECT_EQ(filled.fBuffer.pUS[5], 0xABAB);
    // Width, height and channels are taken over and the row length is worked out again for the
    // 4-byte elements of type 5.
    CGenImage floats(source, CGenImage::kConvertType, nullptr, 0, 5);
    EXPECT_EQ(floats.fType, 5);
    EXPECT_EQ(floats.fLineBytes, 3 * 2 * 4);
    // When wrapping, the row length is taken from the source image, 16 bytes, because the given
    // memory is laid out like the source's.
    CGenImage wrapped(source, CGenImage::kWrap, padded.data());
    EXPECT_EQ(wrapped.fLineBytes, 16);
    EXPECT_FALSE(wrapped.fOwnsBuffer);
    CGenImage unknown(source, 9);
    EXPECT_EQ(unknown.fBuffer.pV, nullptr);
    EXPECT_TRUE(lgtest::LogContains("CGenImage::CGenImage() initialAction=9"));
}

TEST(GenImage, WindowReplicatesOrZeroesOutsideParts)
{
    // 2 x 2 source: 1 2 / 3 4.
    uint16_t s[4] = {1, 2, 3, 4};
    CGenImage source(2, 2, 1, 1, CGenImage::kWrap, s);
    // The arguments are x, width, y, height. Columns -2..1 and rows -1..1 are asked of a 2 x 2
    // source. With the last argument 1 the coordinates are clamped, so columns -2, -1, 0, 1 read
    // 0, 0, 0, 1 and row -1 repeats row 0; with 0 the outside parts are zero.
    CGenImage replicated(-2, 4, -1, 3, source, nullptr, 1);
    CGenImage zeroed(-2, 4, -1, 3, source, nullptr, 0);
    const uint16_t expectReplicated[3][4] = {{1, 1, 1, 2}, {1, 1, 1, 2}, {3, 3, 3, 4}};
    const uint16_t expectZeroed[3][4] = {{0, 0, 0, 0}, {0, 0, 1, 2}, {0, 0, 3, 4}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(At16(replicated, x, y), expectReplicated[y][x]) << x << "," << y;
            EXPECT_EQ(At16(zeroed, x, y), expectZeroed[y][x]) << x << "," << y;
        }
    // A window wholly inside the source needs no filling; it is the single pixel (1, 1).
    CGenImage inside(1, 1, 1, 1, source);
    EXPECT_EQ(At16(inside, 0, 0), 4);
    // Columns 2..4 all lie beyond a source 2 pixels wide, and without the argument for outside
    // parts the window gets no buffer.
    CGenImage missing(2, 3, 0, 1, source);
    EXPECT_EQ(missing.fBuffer.pV, nullptr);
}

TEST(GenImage, JoinSideBySideAndStacked)
{
    uint16_t a[4] = {1, 2, 3, 4}, b[2] = {5, 6};
    CGenImage left(2, 2, 1, 1, CGenImage::kWrap, a);
    CGenImage right(1, 2, 1, 1, CGenImage::kWrap, b);
    // Side by side, each result row is the left image's row followed by the right one's, which is
    // why 5 and 6 end up in different rows.
    CGenImage joined(left, right, true);
    ASSERT_EQ(joined.fWidth, 3);
    const uint16_t expect[6] = {1, 2, 5, 3, 4, 6};
    EXPECT_EQ(std::memcmp(joined.fBuffer.pV, expect, sizeof expect), 0);
    CGenImage bottom(2, 1, 1, 1, CGenImage::kWrap, b);
    CGenImage stacked(left, bottom, false);
    ASSERT_EQ(stacked.fHeight, 3);
    const uint16_t expectStacked[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(stacked.fBuffer.pV, expectStacked, sizeof expectStacked), 0);
    // Joining side by side needs equal heights, and these are 2 and 1.
    CGenImage mismatch(left, bottom, true);
    EXPECT_EQ(mismatch.fBuffer.pV, nullptr);
}

TEST(GenImage, TransposeEveryPixelSize)
{
    for (int32_t type : {0, 1, 3, 6})
        for (int32_t channels : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " channels " << channels);
            CGenImage source(5, 3, channels, type, CGenImage::kUninitialised, nullptr);
            // Neighbouring bytes differ by 7, so a pixel moved to the wrong place or with its
            // bytes reordered does not match.
            for (uint64_t i = 0; i < source.GetBufferSize(); ++i)
                source.fBuffer.pC[i] = uint8_t(i * 7 + 1);
            std::unique_ptr<CGenImage> t = source.Transpose();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->fWidth, 3);
            EXPECT_EQ(t->fHeight, 5);
            const int32_t pixel = channels * source.fElemsize;
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < 5; ++x)
                    EXPECT_EQ(std::memcmp(t->GetRow(x) + y * pixel, source.GetRow(y) + x * pixel, size_t(pixel)), 0);
        }
    // A target of the wrong shape is refused and destroyed.
    CGenImage source(5, 3, 1, 1, CGenImage::kZeroed, nullptr);
    // A 5 x 3 source needs a 3 x 5 target. The target is handed over by unique_ptr, so the caller
    // does not get it back after a refusal.
    EXPECT_EQ(CGenImage::TransposeDo(source, std::make_unique<CGenImage>(5, 3, 1, 1, CGenImage::kZeroed, nullptr)),
              nullptr);
}

TEST(GenImage, TransposeSizesAroundTheBlocks)
{
    // 16-bit pixels go through 8 x 8 register blocks in bands of 256 source rows, each
    // destination row cut at its own cache lines (32 pixels): sizes on, just under and just
    // over the blocks, the band and the band with a line after it, heights that put the
    // destination rows at every phase, and a window whose rows are longer than its pixels.
    struct sCase {
        int32_t width, height, channels, type;
    } cases[] = {{1, 1, 1, 1},    {7, 9, 1, 1},    {8, 8, 1, 1},     {9, 7, 1, 1},    {16, 3, 1, 1},
                 {63, 65, 1, 1},  {64, 64, 1, 1},  {65, 130, 1, 1},  {131, 17, 2, 0}, {200, 72, 1, 1},
                 {9, 255, 1, 1},  {17, 256, 1, 1}, {13, 257, 1, 1},  {40, 288, 1, 1}, {24, 289, 1, 1},
                 {33, 545, 1, 1}, {11, 601, 1, 1}, {16, 1030, 1, 1}, {8, 263, 1, 1}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
        // Three extra pixels per row let one buffer serve twice: whole as a packed image, and cut
        // to c.width as a window with gaps between its rows.
        CGenImage wide(c.width + 3, c.height, c.channels, c.type, CGenImage::kUninitialised, nullptr);
        // The i / 251 term breaks the 256-byte period that i * 7 alone would have, so data taken
        // from a row a multiple of 256 bytes away is noticed.
        for (uint64_t i = 0; i < wide.GetBufferSize(); ++i)
            wide.fBuffer.pC[i] = uint8_t(i * 7 + i / 251);
        for (bool window : {false, true}) {
            // The window: the first c.width pixels of each row of the wider buffer.
            CGenImage view(c.width, c.height, c.channels, c.type, CGenImage::kWrap, wide.fBuffer.pV);
            // The row length is set after construction; with the packed length the view would read
            // its second row from inside the first row of the wide image.
            view.fLineBytes = wide.fLineBytes;
            const CGenImage* source = window ? &view : &wide;
            const int32_t width = window ? c.width : c.width + 3;
            std::unique_ptr<CGenImage> t = source->Transpose();
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(t->fWidth, c.height);
            ASSERT_EQ(t->fHeight, width);
            const int32_t pixel = c.channels * source->fElemsize;
            // Counting the wrong pixels gives one failure per size instead of one per pixel.
            int32_t wrong = 0;
            for (int32_t y = 0; y < c.height; ++y)
                for (int32_t x = 0; x < width; ++x)
                    wrong += std::memcmp(t->GetRow(x) + y * pixel, source->GetRow(y) + x * pixel, size_t(pixel)) != 0;
            EXPECT_EQ(wrong, 0) << (window ? "window" : "packed");
        }
    }
}

TEST(GenImage, SplitAtColumnsAndRows)
{
    std::vector<uint16_t> s = lgtest::Ramp(10 * 4);
    CGenImage source(10, 4, 1, 1, CGenImage::kWrap, s.data());
    std::unique_ptr<CGenImage> a, b;
    // The flag chooses a split at a column (true) or at a row (false), and the number is where the
    // second part begins. Samples are 10 * row + column, so the values below show where each pixel
    // came from: 12 is row 1, column 2.
    source.Split(a, b, true, 3);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->fWidth, 3);
    EXPECT_EQ(b->fWidth, 7);
    EXPECT_EQ(At16(*a, 2, 1), 12);
    EXPECT_EQ(At16(*b, 0, 3), 33);
    source.Split(a, b, false, 1);
    EXPECT_EQ(a->fHeight, 1);
    // The second part begins at source row 1, so its row 0 holds 10..19 and column 4 is 14.
    EXPECT_EQ(At16(*b, 4, 0), 14);
    // Splitting at 0 is allowed: the first part is an image object without a buffer and the second
    // is the whole picture.
    source.Split(a, b, true, 0);
    EXPECT_EQ(a->fBuffer.pV, nullptr);
    EXPECT_EQ(b->fWidth, 10);
    EXPECT_EQ(At16(*b, 9, 3), 39);
    // A position beyond the width of 10 clears both pointers, so the images of the previous split
    // are gone too. A caller has to tell this null pointer from the empty image above.
    source.Split(a, b, true, 11);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

TEST(GenImage, ClearTouchesOnlyThePixelsOfPaddedRows)
{
    std::vector<uint16_t> s(3 * 5, 7);
    // Rows are 10 bytes, 5 samples, of which 2 are pixels. Clearing the whole memory block would
    // wipe the neighbouring data that a window does not own.
    CGenImage image(2, 3, 1, 1, CGenImage::kWrap, s.data(), 10);
    EXPECT_TRUE(image.Clear());
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(s[y * 5], 0);
        EXPECT_EQ(s[y * 5 + 1], 0);
        EXPECT_EQ(s[y * 5 + 2], 7);
    }
}

TEST(GenImage, DumpsGoToTheDumpFolder)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    ASSERT_FALSE(folder.empty());
    // The dump folder lies two levels below the application support folder.
    EXPECT_EQ(folder.parent_path().parent_path().string(), Paths::ApplicationSupportFolder());
    // Rows padded to 5 samples: only the 3 pixels of each row are written.
    std::vector<uint16_t> s = lgtest::Ramp(5 * 2);
    CGenImage image(3, 2, 1, 1, CGenImage::kWrap, s.data(), 10);
    ASSERT_TRUE(image.DumpRaw("ccd"));
    const std::string bytes = ReadBytes(folder / "ccdW3H2.raw");
    // Samples 3, 4, 8 and 9 are padding and do not reach the file, so the dump is packed whatever
    // the row length in memory.
    const uint16_t expect[6] = {0, 1, 2, 5, 6, 7};
    ASSERT_EQ(bytes.size(), sizeof expect);
    EXPECT_EQ(std::memcmp(bytes.data(), expect, sizeof expect), 0);
    // The name is resolved against the dump folder; a file of that name in the working directory
    // would mean it was used as a relative path.
    EXPECT_FALSE(std::filesystem::exists("ccdW3H2.raw"));

    CGenImage empty(0, 4, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_FALSE(empty.DumpRaw("empty"));
    EXPECT_TRUE(lgtest::LogContains("DumpRaw(empty) image buffer is NULL"));
    EXPECT_EQ(CGenImage::openDumpFile("direct", "raw", 0, 4, "wb"), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CGenImage::openDumpFile(direct) image size is 0 4"));

    // Four channels with channel 3 dropped: three samples per pixel.
    std::vector<uint16_t> rgba = lgtest::Ramp(2 * 2 * 4);
    clock_t ticks = -1;
    // The 4 is the number of channels and the 3 the index of the one to leave out.
    ASSERT_TRUE(CGenImage::DumpRawBuffer(2, 2, rgba.data(), "rgb", 4, 3, &ticks));
    EXPECT_GE(ticks, 0);
    const std::string rgb = ReadBytes(folder / "rgbW2H2.raw");
    // Four pixels of three samples of two bytes, 24 bytes in all.
    ASSERT_EQ(rgb.size(), 2u * 2 * 3 * 2);
    const uint16_t* got = reinterpret_cast<const uint16_t*>(rgb.data());
    // The second pixel holds 4, 5, 6, 7 and so begins at output sample 3. The last pixel holds 12
    // to 15 and loses its 15, which leaves 14 at the end.
    EXPECT_EQ(got[3], 4);
    EXPECT_EQ(got[11], 14);
}

TEST(GenImage, DumpFailsWhereTheFolderCannotBeMade)
{
    lgtest::FreshDumpFolder();
    std::filesystem::remove_all(CGenImage::GetDumpFolder());
    // A plain file now occupies the name a directory needs, so creating the dump folder fails. The
    // temporary stream closes at the end of the statement, so the file is in place before the
    // dump.
    std::ofstream(Paths::ApplicationSupportFolder() + "/TWDumpDir") << "a file in the way";
    CGenImage image(2, 2, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_FALSE(image.DumpRaw("blocked"));
    EXPECT_TRUE(lgtest::LogContains("CGenImage::GetDumpFolder() cannot make"));
    // The blocking file is removed again so that later dumps can create the folder.
    std::filesystem::remove(Paths::ApplicationSupportFolder() + "/TWDumpDir");
}

TEST(GenImage, ImageMagickReadsTheDumpedGradient)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    // Width and height differ and are both odd, so swapped dimensions or an assumed padding would
    // shift the picture.
    const int32_t W = 37, H = 11;
    CGenImage image(W, H, 1, 1, CGenImage::kUninitialised, nullptr);
    // The largest sample is 36 * 1700 + 10 * 97 = 62170, so none wraps at 16 bits.
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            reinterpret_cast<uint16_t*>(image.GetRow(y))[x] = uint16_t(x * 1700 + y * 97);
    ASSERT_TRUE(image.DumpRaw("gradient"));
    lgtest::TempFolder tmp;
    const std::string pgm = tmp / "gradient.pgm";
    // The dump has no header, so size, depth and byte order must be given on the command line, and
    // they have to agree with the size in the file name. Without compression convert writes the
    // samples as decimal text, which the stream below can parse.
    const std::string command = "convert -size " + std::to_string(W) + "x" + std::to_string(H) +
                                " -depth 16 -endian LSB gray:" + (folder / "gradientW37H11.raw").string() +
                                " -compress none pgm:" + pgm + " 2>&1";
    lgtest::CommandResult r = lgtest::RunCommand(command);
    ASSERT_EQ(r.status, 0) << r.output;
    // Plain PGM: "P2", width, height, maximum, then the samples.
    std::ifstream in(pgm);
    std::string magic;
    int32_t w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    ASSERT_EQ(magic, "P2");
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    ASSERT_EQ(max, 65535);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            // The first expected sample is 0, so v starts at -1: once the stream has failed an
            // extraction leaves v alone, and a truncated file cannot pass as zeros.
            int32_t v = -1;
            in >> v;
            // Stops at the first difference, because one missing or extra number would shift all
            // the samples after it.
            ASSERT_EQ(v, x * 1700 + y * 97) << x << "," << y;
        }
}

}  // namespace
