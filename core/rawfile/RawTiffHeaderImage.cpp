// The image blocks of the raw capture header: describing an image and filling its block,
// loading the pixels of an IFD (whole or a crop; uncompressed, JPEG or multi-strip lossless
// JPEG), decoding a camera's JPEG preview, and loading everything a rewrite needs.

#include "core/rawfile/RawTiffHeader.h"

#include "core/codecs/LosslessJpegReader.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/LosslessStripReader.h"
#include "core/rawfile/RawImageInterpreter.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace TiffTags;

namespace {

// SetImage gives this photometric value to one-sample images; three samples get 2 (RGB) and four
// get 5 (separated inks).
constexpr int32_t kPhotometricCfa = 32803;
/// A lossless JPEG codes a sample in no less than a third of a bit (one code of at least
/// one bit for a pixel of three equal samples), so a file of n bytes holds at most 24 n
/// samples: no image claimed by a smaller file is allocated.
constexpr uint64_t kMaxSamplesPerCompressedByte = 24;
// Added to both plausibility limits below, so that very small inputs are not refused because of
// the ratio alone.
constexpr uint64_t kSampleSlack = 65536;
/// A baseline JPEG spends at least a DC code and an end of block on every 8 x 8 block, some
/// 0.05 bits a pixel: an image claimed by a strip of n bytes has at most 256 n pixels.
constexpr uint64_t kMaxPixelsPerJpegByte = 256;
/// Bytes of strip 0 read for the JPEG header when decoding starts in a later strip.
constexpr uint64_t kHeaderOnlyBytes = 2048;
/// Zero bytes after a strip in the scratch buffer.
constexpr uint64_t kStripPadding = 8;
/// The most bytes the headers of a lossless JPEG stream may take.
constexpr uint64_t kStreamHeaderBytes = 100000;
/// Previews larger than this on their longer side are reduced.
constexpr uint32_t kLargestUnreducedSide = 2999;
// The reduction factor is the longer side divided by this, rounded down and capped by
// kMaxReduction: a side of 3000 gives 2, 6000 gives 4, and 30000 would give 20 but is held at 15.
constexpr uint32_t kReducedSide = 1500;
constexpr uint32_t kMaxReduction = 15;

/// Reads count 16-bit values in the stream's byte order.
void ReadShorts(CStream& stream, uint16_t* destination, uint64_t count)
{
    while (count > 0) {
        // The 64-bit count goes out in pieces of at most 1048576 values, because ReadShortArray is
        // handed a 32-bit count.
        uint32_t n = uint32_t(std::min<uint64_t>(count, 1u << 20));
        stream.ReadShortArray(destination, n);
        destination += n;
        count -= n;
    }
}

// Makes an empty pixel block for a slot, filed under kStripOffsets, the key by which FindBuffer
// and DeleteBuffer look it up. Returns null for a size of zero, a size beyond 32 bits or a failed
// allocation, so every caller has to test the result. The caller owns the block until it passes it
// to AddBuffer, which is why an early return simply discards it.
std::unique_ptr<CRawTiffBuffer> NewBlock(int32_t slot, uint64_t bytes, bool is16bit, uint32_t components)
{
    if (bytes == 0 || bytes > UINT32_MAX) {
        DebugLog("Error! CRawTiffHeader image block of %llu bytes for IFD %d", (unsigned long long)bytes, slot);
        return nullptr;
    }
    auto block = std::make_unique<CRawTiffBuffer>(uint32_t(slot), uint16_t(kStripOffsets), uint32_t(bytes), is16bit,
                                                  components, nullptr);
    return block->data != nullptr ? std::move(block) : nullptr;
}

/// The frame size a JPEG declares (its first SOFn segment), found without decoding it.
bool JpegFrameSize(const std::vector<uint8_t>& jpeg, uint32_t& width, uint32_t& height)
{
    // The walk starts behind the two bytes of the start-of-image marker and steps from segment to
    // segment. A segment's length counts its own two bytes but not the marker, so one at 2 with
    // length 16 leads to the next at 20.
    size_t at = 2;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return false;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF)
            return false;
        uint8_t code = jpeg[at + 1];
        if (code == 0xFF) {
            ++at;  // a fill byte
            continue;
        }
        size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // C4, C8 and CC lie in the range of the frame markers but do not start a frame (C4 holds
        // Huffman tables, CC arithmetic conditioning), so their bytes must not be taken for a
        // size.
        bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            // The size fields end nine bytes after the marker's start: marker, length, one byte of
            // precision, then height before width, both big-endian.
            if (length < 7 || at + 9 > jpeg.size())
                return false;
            height = uint32_t(jpeg[at + 5]) << 8 | jpeg[at + 6];
            width = uint32_t(jpeg[at + 7]) << 8 | jpeg[at + 8];
            return true;
        }
        // A scan that begins before any frame header leaves the size unknown. A length under 2
        // cannot even cover itself, so the segment chain is broken.
        if (code == 0xDA || length < 2)
            return false;
        at += 2 + length;
    }
    return false;
}

/// The file positions of a slot's strips relative to the stream, checked against it.
bool StripInStream(uint64_t offset, uint64_t bytes, uint64_t streamBase, uint64_t streamSize)
{
    // The comparison has to come first: both values are unsigned, and an offset below the base
    // would wrap to a huge number in the subtraction.
    return offset >= streamBase && RangeInFile(offset - streamBase, bytes, streamSize);
}

}  // namespace

// Returns the bit size shared by all samples, or -1 when the tag is missing, holds no or more than
// 16 values, or mixes sizes. Values 8, 8, 8 give 8 with samples set to 3. The sample count is
// written as soon as the tag is found, so it can be set even when the result is -1.
int32_t CRawTiffHeader::GetBitsPerSample(int32_t slot, int32_t* samples) const
{
    const CRawTiffTag* tag = GetTag(slot, kBitsPerSample);
    if (tag == nullptr)
        return -1;
    if (samples != nullptr)
        *samples = int32_t(tag->count);
    int32_t values[16];
    uint32_t n = 16;
    if (tag->count == 0 || tag->count > 16 || !GetMultiIntegerTag(slot, kBitsPerSample, values, &n) || n != tag->count)
        return -1;
    // Every sample shares one size, whatever the count (one, three, or four and more for
    // the multi-sample layouts SetImage writes).
    for (uint32_t i = 1; i < n; ++i)
        if (values[i] != values[0])
            return -1;
    return values[0];
}

// Describes an image in the slot's tags and, when pixels are given, stores them in a new block.
// With null pixels just the tags are written, the size is not range-checked and an existing block
// stays. The tags are set before the block is built, so a false result can leave some of them
// already changed.
bool CRawTiffHeader::SetImage(int32_t slot, const void* pixels, int32_t bitsPerSample, int32_t samplesPerPixel,
                              CXPoint size, int32_t newSubfileType, bool setOrientation, int32_t compression)
{
    if ((bitsPerSample != 8 && bitsPerSample != 16) ||
        (samplesPerPixel != 1 && samplesPerPixel != 3 && samplesPerPixel != 4) || !EditableSlot(slot)) {
        DebugLog("Error! CRawTiffHeader::SetImage(%d) %d bits, %d samples", slot, bitsPerSample, samplesPerPixel);
        return false;
    }
    // Computed in 64 bits so that large dimensions do not overflow before the 32-bit limit is
    // tested. 6000 x 4000 pixels of three 16-bit samples make 144000000 bytes.
    int64_t byteSize = int64_t(samplesPerPixel) * size.x * size.y * bitsPerSample / 8;
    if (pixels != nullptr && (size.x <= 0 || size.y <= 0 || byteSize > int64_t(UINT32_MAX))) {
        DebugLog("Error! CRawTiffHeader::SetImage(%d) %d x %d pixels", slot, size.x, size.y);
        return false;
    }
    // Compression is applied to 16-bit three-sample data alone; for any other layout a request for
    // 7 is ignored and the tags say 1.
    const bool compress = bitsPerSample == 16 && samplesPerPixel == 3 && compression == 7;
    std::unique_ptr<CLosslessJpegWriter> encoder;
    if (compress && pixels != nullptr) {
        if (size.x > 0xFFFF || size.y > 0xFFFF) {
            DebugLog("Error! CRawTiffHeader::SetImage(%d) %d x %d pixels cannot be compressed", slot, size.x, size.y);
            return false;
        }
        encoder = std::make_unique<CLosslessJpegWriter>(uint16_t(size.x), uint16_t(size.y),
                                                        static_cast<const uint16_t*>(pixels), 12, uint8_t(3));
        // This estimate serves as the capacity of the block and as a provisional byte count. Once
        // the encoder has run, the tag is set again to the real length.
        byteSize = encoder->EstimatedSize();
    }
    auto signedType = [](int64_t v) { return int32_t(v < 0 ? kTypeSLong : kTypeLong); };
    if (setOrientation && !SetIntegerTag(slot, 274, 1, kTypeShort))
        return false;
    if (!SetIntegerTag(slot, kNewSubfile, newSubfileType, kTypeLong) ||
        !SetIntegerTag(slot, kImageWidth, size.x, signedType(size.x)) ||
        !SetIntegerTag(slot, kImageLength, size.y, signedType(size.y)) ||
        !SetIntegerTag(slot, kStripOffsets, 0, kTypeLong) ||
        !SetIntegerTag(slot, kStripByteCounts, int32_t(byteSize), signedType(byteSize)))
        return false;
    if (samplesPerPixel == 1) {
        if (!SetIntegerTag(slot, kBitsPerSample, bitsPerSample, kTypeShort))
            return false;
    } else {
        // One entry per sample, all equal, which is the form GetBitsPerSample accepts when the
        // image is read back.
        int32_t bits[4] = {bitsPerSample, bitsPerSample, bitsPerSample, bitsPerSample};
        if (!SetMultiIntegerTag(slot, kBitsPerSample, bits, uint32_t(samplesPerPixel), kTypeUndefined))
            return false;
    }
    int32_t photometric = samplesPerPixel == 3 ? 2 : samplesPerPixel == 4 ? 5 : kPhotometricCfa;
    if (!SetIntegerTag(slot, kCompression, compress ? 7 : 1, kTypeShort) ||
        !SetIntegerTag(slot, kPhotometric, photometric, kTypeShort) ||
        (samplesPerPixel > 1 && !SetIntegerTag(slot, kSamplesPerPixel, samplesPerPixel, kTypeShort)))
        return false;

    if (pixels != nullptr) {
        DeleteBuffer(slot, kStripOffsets);
        // A compressed block is a plain byte stream, so it is marked as neither 16-bit nor
        // multi-component, whatever the samples were before encoding.
        std::unique_ptr<CRawTiffBuffer> block =
            NewBlock(slot, uint64_t(byteSize), bitsPerSample == 16 && !compress, compress ? 1 : uint32_t(samplesPerPixel));
        if (block == nullptr)
            return false;
        if (compress) {
            uint32_t length = encoder->EncodeImage(block->data, block->capacity);
            // Fewer finished rows than the image has means the stream is incomplete; the new block
            // is then dropped instead of being stored as a truncated image.
            if (encoder->GetRowsDone() < uint32_t(size.y)) {
                DebugLog("Error! CRawTiffHeader::SetImage(%d) compression stopped after %u of %d rows", slot,
                         encoder->GetRowsDone(), size.y);
                return false;
            }
            block->used = length;
            if (!SetIntegerTag(slot, kStripByteCounts, int32_t(length), kTypeLong))
                return false;
        } else {
            std::memcpy(block->data, pixels, size_t(byteSize));
        }
        // ReadImageData compares this rectangle with the one asked for, so a later request for the
        // whole image is answered from the block without touching the stream.
        block->rectangle = CXRect(0, 0, size.x, size.y);
        AddBuffer(std::move(block));
    }

    // The raw and preview IFDs hang off the main IFD's sub-IFD list, so that list must have a
    // place for them. Existing values are kept, at most two, and missing ones become 0: with no
    // list, the raw slot produces {0} and the preview slot {0, 0}; a list of one entry gains a
    // second 0 for the preview.
    if (slot == kRawIfd || slot == kPreviewIfd) {
        int32_t subs[2] = {0, 0};
        uint32_t n = 2;
        if (!GetMultiIntegerTag(kMainIfd, kTESubIFD, subs, &n) || n == 0) {
            subs[0] = 0;
            n = 1;
        }
        n = std::min<uint32_t>(n, 2);
        if (slot == kPreviewIfd && n == 1) {
            subs[1] = 0;
            n = 2;
        }
        if (!SetMultiIntegerTag(kMainIfd, kTESubIFD, subs, n, kTypeLong))
            return false;
    }
    return true;
}

// Loads the pixels of a slot into its block, choosing between three routes: a JPEG decoded by the
// stream factory, plain uncompressed data, or lossless JPEG through ReadLosslessStrips. Strip
// offsets in the tags count from streamBase, so it is subtracted before each seek. A null or empty
// crop, or one equal to the image, means the whole image.
bool CRawTiffHeader::ReadImageData(int32_t slot, CStream& stream, uint64_t streamBase, const CXRect* crop)
{
    CRawTiffIfd* ifd = GetIfd(slot);
    const CRawTiffTag* offsets = ifd != nullptr ? ifd->FindTag(kStripOffsets) : nullptr;
    const CRawTiffTag* counts = ifd != nullptr ? ifd->FindTag(kStripByteCounts) : nullptr;
    if (offsets == nullptr || counts == nullptr || offsets->type != kTypeLong || counts->type != kTypeLong ||
        offsets->count != counts->count || offsets->count == 0 ||
        (offsets->count > 1 && (offsets->data == nullptr || counts->data == nullptr)))
        return false;
    const uint32_t strips = offsets->count;
    int32_t compression = 1, samples = 0, width = 0, height = 0;
    GetIntegerTag(slot, kCompression, compression);
    const int32_t bits = GetBitsPerSample(slot, &samples);
    // A missing compression tag leaves the default of 1, uncompressed, while missing dimensions or
    // an unusable sample size end the read.
    if ((compression != 1 && compression != 7) || bits <= 0 || bits > 16 || samples <= 0 ||
        !GetIntegerTag(slot, kImageWidth, width) || !GetIntegerTag(slot, kImageLength, height) || width <= 0 ||
        height <= 0)
        return false;
    if (compression == 1 && bits != 8 && bits != 16) {
        DebugLog("Error! CRawTiffHeader::ReadImageData(%d) uncompressed data of %d bits", slot, bits);
        return false;
    }
    int32_t rowsPerStrip = height;
    // A single strip holds the whole image, so its rows-per-strip tag is not consulted. Several
    // strips need the tag, and together they must cover the height: three strips of 1000 rows
    // suffice for 3000 rows but not for 3001.
    if (strips > 1 && (!GetIntegerTag(slot, kRowsPerStrip, rowsPerStrip) || rowsPerStrip <= 0 ||
                       uint64_t(rowsPerStrip) * strips < uint64_t(height)))
        return false;
    // No strip holds more rows than the image: the scratch of one strip stays within it.
    rowsPerStrip = std::min(rowsPerStrip, height);
    // A JPEG preview of 8-bit samples decodes through the stream factory; 16-bit data is
    // lossless JPEG, in one strip or several.
    const bool lossless = compression == 7 && (strips > 1 || bits > 8);
    const bool is16bit = bits == 16;

    CXRect rect(0, 0, width, height);
    bool whole = crop == nullptr || crop->IsEmpty() || *crop == rect;
    if (!whole) {
        if (crop->left < 0 || crop->top < 0 || crop->right < 0 || crop->bottom > height || crop->right > width)
            return false;
        rect = *crop;
    }
    // This shortcut matters most after a JPEG was decoded, since the tags then describe the
    // decoded pixels and no longer the bytes in the stream.
    if (CRawTiffBuffer* existing = FindBuffer(slot, kStripOffsets))
        if (existing->rectangle == rect)
            return true;
    // The block is replaced only by data that was read whole: a failed read leaves none.
    DeleteBuffer(slot, kStripOffsets);

    const uint64_t streamSize = stream.GetSize();
    const uint64_t cropWidth = uint64_t(rect.right - rect.left), cropHeight = uint64_t(rect.bottom - rect.top);
    std::unique_ptr<CRawTiffBuffer> block;
    if (compression == 7 && !lossless) {
        // The stream factory decodes a JPEG in full, so a crop is refused on this route.
        if (!whole || gStreamFactory == nullptr)
            return false;
        uint64_t offset = offsets->GetValue(), bytes = counts->GetValue();
        if (!StripInStream(offset, bytes, streamBase, streamSize) || bytes == 0)
            return false;
        // A strip of 100000 bytes can account for at most 25600000 + 65536 pixels. The test comes
        // before the decoder has allocated anything.
        if (cropWidth * cropHeight > kMaxPixelsPerJpegByte * bytes + kSampleSlack) {
            DebugLog("Error! CRawTiffHeader::ReadImageData(%d) %d x %d pixels cannot come from a JPEG of %llu bytes", slot,
                     width, height, (unsigned long long)bytes);
            return false;
        }
        std::vector<uint8_t> jpeg(static_cast<size_t>(bytes));
        stream.SetPosition(offset - streamBase);
        stream.ReadBytes(jpeg.data(), jpeg.size());
        // The JPEG must be the image the IFD describes before it is decoded at all.
        uint32_t frameWidth = 0, frameHeight = 0;
        sDecodedImage image;
        // When the frame size differs, the decoder is not called and image.rgb stays null, so the
        // check below handles both kinds of failure.
        if (JpegFrameSize(jpeg, frameWidth, frameHeight) && frameWidth == cropWidth && frameHeight == cropHeight)
            image = gStreamFactory->DecompressJpeg(jpeg.data(), jpeg.size());
        if (image.rgb == nullptr || image.width != cropWidth || image.height != cropHeight) {
            DebugLog("gStreamFactory->DecompressJpeg() failed");
            return false;
        }
        uint64_t size = uint64_t(image.width) * image.height * 3;
        block = NewBlock(slot, size, false, 3);
        if (block == nullptr)
            return false;
        std::memcpy(block->data, image.rgb.get(), size_t(size));
        // The block now holds three plain bytes per pixel, so byte count, compression and
        // photometric are rewritten to describe it. Left at 7, the compression tag would present
        // decoded pixels as a JPEG.
        if (!SetIntegerTag(slot, kStripByteCounts, int32_t(size), kTypeLong) ||
            !SetIntegerTag(slot, kCompression, 1, kTypeLong) || !SetIntegerTag(slot, kPhotometric, 2, kTypeLong))
            return false;
    } else if (compression == 1) {
        if (strips != 1) {
            DebugLog("Error! CRawTiffHeader::ReadImageData(%d) uncompressed data in %u strips is not read", slot, strips);
            return false;
        }
        const uint64_t pixelBytes = uint64_t(samples) * (is16bit ? 2 : 1);
        const uint64_t offset = offsets->GetValue();
        // File position of the crop's first sample. With 100 pixels a row, one 16-bit sample and a
        // crop at left 10, top 5, it lies 2 x (500 + 10) = 1020 bytes into the strip.
        const uint64_t first = offset + pixelBytes * (uint64_t(width) * rect.top + rect.left);
        const uint64_t rowBytes = pixelBytes * cropWidth, stride = pixelBytes * uint64_t(width);
        // The span ends with the last cropped pixel, not with the end of its row. For a crop 20
        // pixels wide and 4 high in that image it is 200 x 3 + 40 = 640 bytes; adding a full last
        // row could push a crop at the end of the file out of range.
        const uint64_t span = stride * (cropHeight - 1) + rowBytes;
        if (!StripInStream(first, span, streamBase, streamSize))
            return false;
        block = NewBlock(slot, rowBytes * cropHeight, is16bit, uint32_t(samples));
        if (block == nullptr)
            return false;
        // Rows of full width follow each other without gaps, so stride equals rowBytes and the
        // span is exactly the block's size; one read fills it. A narrower crop needs a seek for
        // each row to step over the pixels beside it.
        if (whole || cropWidth == uint64_t(width)) {
            stream.SetPosition(first - streamBase);
            if (is16bit)
                ReadShorts(stream, reinterpret_cast<uint16_t*>(block->data), span / 2);
            else
                stream.ReadBytes(block->data, size_t(span));
        } else {
            for (uint64_t row = 0; row < cropHeight; ++row) {
                stream.SetPosition(first - streamBase + row * stride);
                uint8_t* to = block->data + row * rowBytes;
                if (is16bit)
                    ReadShorts(stream, reinterpret_cast<uint16_t*>(to), rowBytes / 2);
                else
                    stream.ReadBytes(to, size_t(rowBytes));
            }
        }
    } else {
        block = ReadLosslessStrips(slot, stream, streamBase, rect, whole, uint32_t(samples), uint32_t(rowsPerStrip));
        if (block == nullptr)
            return false;
    }
    block->rectangle = rect;
    AddBuffer(std::move(block));
    return true;
}

// Decodes lossless JPEG strips into a block of 16-bit samples, whatever the bit depth. It relies
// on ReadImageData having checked that both strip tags exist with equal counts, that rect lies
// inside the image and that rowsPerStrip is between 1 and the height. A whole image first tries
// CLosslessStripReader; crops, and strips that form one continuous stream, are decoded one after
// the other with a single reader. Null means failure, and the partly filled block is discarded.
std::unique_ptr<CRawTiffBuffer> CRawTiffHeader::ReadLosslessStrips(int32_t slot, CStream& stream, uint64_t streamBase,
                                                                   const CXRect& rect, bool whole, uint32_t samples,
                                                                   uint32_t rowsPerStrip)
{
    const CRawTiffTag* offsetsTag = GetTag(slot, kStripOffsets);
    const CRawTiffTag* countsTag = GetTag(slot, kStripByteCounts);
    const uint32_t strips = offsetsTag->count;
    std::vector<uint64_t> offsets(strips), counts(strips);
    for (uint32_t i = 0; i < strips; ++i) {
        offsets[i] = strips == 1 ? offsetsTag->GetValue() : offsetsTag->GetValueAt(i);
        counts[i] = strips == 1 ? countsTag->GetValue() : countsTag->GetValueAt(i);
    }
    int32_t width = 0, height = 0;
    GetIntegerTag(slot, kImageWidth, width);
    GetIntegerTag(slot, kImageLength, height);
    const uint64_t streamSize = stream.GetSize();
    const uint64_t rowWidth = uint64_t(width) * samples;
    // Both strip numbers are inclusive. Rows 1500 up to but not including 2000, at 1000 rows a
    // strip, need strip 1 alone; without the -1 the bottom edge would pull in strip 2.
    const uint32_t firstStrip = uint32_t(rect.top) / rowsPerStrip;
    const uint32_t lastStrip = uint32_t(rect.bottom - 1) / rowsPerStrip;
    if (rowWidth * uint64_t(height) > kMaxSamplesPerCompressedByte * streamSize + kSampleSlack) {
        DebugLog("Error! CRawTiffHeader::ReadImageData(%d) %d x %d x %u samples cannot come from %llu bytes", slot,
                 width, height, samples, (unsigned long long)streamSize);
        return nullptr;
    }
    uint64_t largest = std::min(counts[0], kHeaderOnlyBytes);
    // Strip 0 is checked even when the crop starts later, because the stream's headers are there,
    // but then no more than its first kHeaderOnlyBytes are needed. Strips between it and the first
    // wanted one are not read, and so not checked either.
    for (uint32_t s = 0; s <= lastStrip; ++s) {
        if (s != 0 && s < firstStrip)
            continue;
        uint64_t need = s == 0 && firstStrip > 0 ? std::min(counts[0], kHeaderOnlyBytes) : counts[s];
        if (need == 0 || !StripInStream(offsets[s], need, streamBase, streamSize)) {
            DebugLog("Error! CRawTiffHeader::ReadImageData(%d) strip %u (%llu bytes at %llu) is not in the file", slot, s,
                     (unsigned long long)counts[s], (unsigned long long)offsets[s]);
            return nullptr;
        }
        largest = std::max(largest, need);
    }
    const uint64_t cropWidth = uint64_t(rect.right - rect.left), cropHeight = uint64_t(rect.bottom - rect.top);
    std::unique_ptr<CRawTiffBuffer> block = NewBlock(slot, 2 * samples * cropWidth * cropHeight, true, samples);
    if (block == nullptr)
        return nullptr;
    uint16_t* const blockStart = reinterpret_cast<uint16_t*>(block->data);
    // One past the last sample; the decoders are given it as the bound for their output.
    uint16_t* const blockEnd = blockStart + block->capacity / 2;
    if (whole) {
        // The whole image goes straight into the block as the strips are read in pieces, the
        // strips side by side when each begins at a restart of the coder.
        std::vector<uint8_t> headers(size_t(std::min(counts[0], kStreamHeaderBytes)));
        stream.SetPosition(offsets[0] - streamBase);
        stream.ReadBytes(headers.data(), headers.size());
        CLosslessJpegReader probe;
        probe.SetInputBuffer(headers.data(), uint32_t(headers.size()));
        // The frame in strip 0 must declare the height of the complete image, not of one strip,
        // and a row width of width times samples. Otherwise decoded rows would land at the wrong
        // places in the block.
        if (probe.ReadHeaders() < 0 || probe.GetRowWidth() != rowWidth || probe.GetFrame()->y != uint32_t(height)) {
            DebugLog("Error! CRawTiffHeader::ReadImageData(%d) the lossless JPEG stream is not a %d x %d x %u image",
                     slot, width, height, samples);
            return nullptr;
        }
        std::vector<sLosslessStrip> list(strips);
        for (uint32_t s = 0; s < strips; ++s) {
            list[s].position = offsets[s] - streamBase;
            list[s].length = counts[s];
            list[s].firstRow = int32_t(uint64_t(s) * rowsPerStrip);
            // The end row is exclusive, and the last strip may be short: 2500 rows at 1000 a strip
            // give 0-1000, 1000-2000 and 2000-2500.
            list[s].endRow = int32_t(std::min<uint64_t>(uint64_t(s + 1) * rowsPerStrip, uint64_t(height)));
        }
        CLosslessStripReader reader(stream, rowWidth, uint64_t(height));
        // There are three outcomes: decoded returns the block, failed gives up, and anything else
        // means the strips could not be handled side by side. A single strip is then decoded as
        // one stream, and several strips fall through to the sequential loop.
        const CLosslessStripReader::eStripsResult result = reader.DecodeStrips(list, blockStart, blockEnd);
        if (result == CLosslessStripReader::kStripsDecoded)
            return block;
        if (result == CLosslessStripReader::kStripsFailed)
            return nullptr;
        if (strips == 1) {
            if (reader.DecodeStream(list[0].position, list[0].length, blockStart, blockEnd, nullptr))
                return block;
            DebugLog("Error! CRawTiffHeader::ReadImageData(%d) the lossless JPEG stream does not decode whole", slot);
            return nullptr;
        }
        // Strips that are parts of one stream go on below, each continuing where the one
        // before it stopped.
    }
    std::vector<uint8_t> input(size_t(largest + kStripPadding), 0);
    // Scratch is needed for a crop alone, because a strip is decoded at full width before the
    // wanted columns are copied out.
    std::vector<uint16_t> scratch(whole ? 0 : size_t(rowWidth * rowsPerStrip));
    // Everything behind the bytes read is cleared, so that the tail of a longer strip loaded
    // earlier does not follow a shorter one.
    auto readStrip = [&](uint32_t s, uint64_t bytes) {
        stream.SetPosition(offsets[s] - streamBase);
        stream.ReadBytes(input.data(), size_t(bytes));
        std::fill(input.begin() + ptrdiff_t(bytes), input.end(), uint8_t(0));
    };

    // The JPEG header is in strip 0; later strips continue the same stream, each starting
    // at a restart of the coder.
    CLosslessJpegReader reader;
    // When decoding starts in strip 0, the whole strip must be loaded here, since the loop below
    // goes on from this same input and loads only later strips.
    uint64_t headerBytes = firstStrip == 0 ? counts[0] : std::min(counts[0], kHeaderOnlyBytes);
    readStrip(0, headerBytes);
    reader.SetInputBuffer(input.data(), uint32_t(headerBytes));
    // This reads the headers without producing samples. The same reader then serves all strips,
    // because the later ones carry no headers of their own and depend on the tables it now holds.
    if (reader.Decode(blockStart, CLosslessJpegReader::kDecodeHeaders, 0) < 0 || reader.GetFrame() == nullptr ||
        reader.GetRowWidth() != rowWidth || reader.GetFrame()->y != uint32_t(height)) {
        DebugLog("Error! CRawTiffHeader::ReadImageData(%d) the lossless JPEG stream is not a %d x %d x %u image", slot,
                 width, height, samples);
        return nullptr;
    }
    for (uint32_t s = firstStrip; s <= lastStrip; ++s) {
        const uint64_t stripTop = uint64_t(s) * rowsPerStrip;
        const uint32_t rows = uint32_t(std::min<uint64_t>(rowsPerStrip, uint64_t(height) - stripTop));
        if (s != 0) {
            readStrip(s, counts[s]);
            reader.SetInputBuffer(input.data(), uint32_t(counts[s]));
        }
        // A whole image is decoded straight to the strip's place in the block; a crop reuses the
        // scratch from its start for each strip.
        uint16_t* output = whole ? blockStart + stripTop * rowWidth : scratch.data();
        reader.SetOutputEnd(whole ? blockEnd : scratch.data() + scratch.size());
        const int64_t before = reader.GetDecodedCount();
        const int32_t result = reader.Decode(output, CLosslessJpegReader::kDecodeContinue, int32_t(rows));
        // Decode returns a running total over all strips, so the expected value is the count
        // before the call plus this strip's samples. With 600000 samples done and a strip of 100
        // rows of 6000, it must be 1200000; anything less is a truncated strip.
        if (result < 0 || int64_t(result) != before + int64_t(rows) * int64_t(rowWidth)) {
            DebugLog("Error! CRawTiffHeader::ReadImageData(%d) strip %u decoded to %d of %llu samples", slot, s, result,
                     (unsigned long long)(before + int64_t(rows) * int64_t(rowWidth)));
            return nullptr;
        }
        if (!whole) {
            // Only the rows shared by strip and crop are copied. For rows 1500 to 2200 at 1000 a
            // strip, strip 1 supplies 1500-1999 from scratch rows 500-999, and strip 2 supplies
            // 2000-2199 from scratch rows 0-199.
            uint64_t top = std::max<uint64_t>(stripTop, uint64_t(rect.top));
            uint64_t bottom = std::min<uint64_t>(stripTop + rows, uint64_t(rect.bottom));
            for (uint64_t y = top; y < bottom; ++y)
                std::memcpy(blockStart + (y - uint64_t(rect.top)) * cropWidth * samples,
                            scratch.data() + (y - stripTop) * rowWidth + uint64_t(rect.left) * samples,
                            size_t(2 * cropWidth * samples));
        }
    }
    return block;
}

// Decodes a camera's JPEG into the slot's 8-bit RGB block. A reduce of 0 keeps the full size, 1
// allows averaging of large images, and more than 1 also looks for an embedded image first. The
// caller's buffer is overwritten when an embedded image is used. No tags are changed here, so the
// size of the result is found in the block's rectangle.
bool CRawTiffHeader::ReadPixelsFrom(int32_t slot, uint8_t* jpeg, uint32_t length, int32_t reduce)
{
    if (jpeg == nullptr || length <= 100 || jpeg[0] != 0xFF || GetIfd(slot) == nullptr)
        return false;
    if (reduce > 1 && gStreamFactory != nullptr) {
        // The camera's interpreter may find a smaller image inside the JPEG (an embedded
        // thumbnail); when one is listed first and fits, it is decoded instead.
        const uint8_t* bytes = jpeg;
        const uint64_t size = length;
        // Gives the interpreter file-like access to the JPEG in memory: a read crossing the end is
        // shortened through count, and one starting at or past the end returns -1.
        auto reader = [bytes, size](uint64_t offset, uint32_t& count, void* destination) -> int32_t {
            if (offset >= size)
                return -1;
            count = uint32_t(std::min<uint64_t>(count, size - offset));
            std::memcpy(destination, bytes + offset, count);
            return 0;
        };
        if (auto interpreter = CameraDevice::NewRawImageInterpreter(reader)) {
            std::vector<CameraDevice::sRawImageDescriptor> list;
            // The size limit guarantees that the embedded image fits when it is copied over the
            // JPEG. It is read into its own vector first, so a failed read leaves the original
            // intact for decoding.
            if (interpreter->GetImageList(list, true, 16) && !list.empty() && list[0].size > 0 && list[0].size <= length) {
                std::vector<uint8_t> embedded(size_t(list[0].size));
                if (interpreter->ReadImage(list[0], embedded.data(), embedded.size())) {
                    std::memcpy(jpeg, embedded.data(), embedded.size());
                    length = uint32_t(embedded.size());
                }
            }
        }
    }
    if (gStreamFactory == nullptr) {
        DebugLog("Error! CRawTiffHeader::ReadPixelsFrom() no stream factory to decode the JPEG");
        return false;
    }
    sDecodedImage image = gStreamFactory->DecompressJpeg(jpeg, length);
    if (image.rgb == nullptr || image.width == 0 || image.height == 0)
        return false;
    // The old block goes only after the decode has succeeded, so an unreadable JPEG leaves the
    // slot's pixels as they were.
    DeleteBuffer(slot, kStripOffsets);
    uint32_t width = image.width, height = image.height;
    uint32_t g = 1;
    if (reduce > 0 && std::max(width, height) > kLargestUnreducedSide)
        g = std::min(std::max(width, height) / kReducedSide, kMaxReduction);
    // Integer division drops the pixels that do not fill a complete block: a width of 3001 with g
    // = 2 gives 1500 columns, and the last source column is not used.
    const uint32_t outWidth = width / g, outHeight = height / g;
    std::unique_ptr<CRawTiffBuffer> block = NewBlock(slot, uint64_t(outWidth) * outHeight * 3, false, 3);
    if (block == nullptr)
        return false;
    if (g == 1) {
        std::memcpy(block->data, image.rgb.get(), block->capacity);
    } else {
        // Every output pixel is the mean of a g x g block; 15 x 15 samples of 255 still fit
        // a 16-bit sum.
        const uint8_t* source = image.rgb.get();
        for (uint32_t y = 0; y < outHeight; ++y) {
            for (uint32_t x = 0; x < outWidth; ++x) {
                for (uint32_t c = 0; c < 3; ++c) {
                    uint16_t sum = 0;
                    for (uint32_t dy = 0; dy < g; ++dy) {
                        // Points at channel c of the block's left pixel in source row y x g + dy;
                        // the inner loop then steps three bytes to stay in that channel.
                        const uint8_t* row = source + (uint64_t(y) * g + dy) * width * 3 + uint64_t(x) * g * 3 + c;
                        for (uint32_t dx = 0; dx < g; ++dx)
                            sum = uint16_t(sum + row[3 * dx]);
                    }
                    // The mean is rounded down: samples 10, 11, 12 and 12 add up to 45, and 45 / 4
                    // is stored as 11.
                    block->data[(uint64_t(y) * outWidth + x) * 3 + c] = uint8_t(std::min<uint32_t>(sum / (g * g), 255));
                }
            }
        }
    }
    block->rectangle = CXRect(0, 0, int32_t(outWidth), int32_t(outHeight));
    AddBuffer(std::move(block));
    return true;
}

// Loads, for each slot, the tag values and strip data still missing from memory. A slot whose data
// is absent or out of range is skipped and the result stays true, so success does not prove that
// every block was loaded. Unlike ReadImageData, it keeps compressed strips as they are in the
// file.
bool CRawTiffHeader::ReadAllData(CStream& stream)
{
    const uint64_t size = stream.GetSize();
    for (int32_t slot : {0, 1, 2, 3, 4, 5, int32_t(kSecondIfd)}) {
        if (slot == kSecondIfd && GetIfd(kSecondIfd) == nullptr) {
            CRawTiffIfd* main = GetIfd(kMainIfd);
            // In a TIFF directory the link to the next one follows the two-byte entry count and 12
            // bytes per entry: at offset 8 with 20 entries it lies at 8 + 2 + 240 = 250. A link of
            // 0 ends the chain.
            uint64_t field = main != nullptr ? uint64_t(main->offset) + 2 + 12 * uint64_t(main->Count()) : 0;
            if (main == nullptr || main->offset == 0 || !RangeInFile(field, 4, size))
                continue;
            stream.SetPosition(field);
            uint32_t next = stream.ReadULong();
            if (next == 0)
                continue;
            stream.SetPosition(next);
            ReadIfd(kSecondIfd, stream);
        }
        CRawTiffIfd* ifd = GetIfd(slot);
        if (ifd == nullptr || ifd->offset == 0)
            continue;
        // Values left in the file are loaded now, whatever their size, when the file holds them.
        if (RangeInFile(ifd->offset, 2, size)) {
            stream.SetPosition(ifd->offset);
            // The search below uses the entry count stored in the file, since the list in memory
            // need not have the same length or order.
            const uint32_t inFile = stream.ReadUShort();
            for (CRawTiffTag& e : ifd->entries) {
                if (!e.IsOutOfLine() || e.data != nullptr || e.value.word == 0)
                    continue;
                for (uint32_t j = 0; j < inFile; ++j) {
                    uint64_t at = uint64_t(ifd->offset) + 2 + 12 * uint64_t(j);
                    if (!RangeInFile(at, 12, size))
                        break;
                    stream.SetPosition(at);
                    uint32_t id = stream.ReadUShort();
                    // The alternate sub-IFD id is mapped to kTESubIFD before the comparison, so an
                    // entry held under that id is still matched with its place in the file.
                    if (id == kAlternateSubIFD)
                        id = kTESubIFD;
                    if (id != e.id)
                        continue;
                    stream.SetPosition(at);
                    CRawTiffTag fresh;
                    // UINT32_MAX lifts the size limit for this read. Type and count must still
                    // agree with the entry in memory, so that one changed since loading is not
                    // given data of another shape.
                    if (fresh.ReadFrom(stream, UINT32_MAX) && fresh.data != nullptr && fresh.type == e.type &&
                        fresh.count == e.count)
                        e.SetData(fresh.data, fresh.ByteSize(), true);
                    break;
                }
            }
        }
        int32_t compression = 0;
        int32_t bitsCount = 0;
        const int32_t bits = GetBitsPerSample(slot, &bitsCount);
        GetIntegerTag(slot, kCompression, compression);
        const CRawTiffTag* offsets = ifd->FindTag(kStripOffsets);
        const CRawTiffTag* counts = ifd->FindTag(kStripByteCounts);
        if (bits <= 0 || compression <= 0 || offsets == nullptr || counts == nullptr || offsets->count == 0 ||
            offsets->count != counts->count || FindBuffer(slot, kStripOffsets) != nullptr)
            continue;
        // Several strips are loaded as the one span they cover, keeping their places in it.
        uint64_t first = offsets->GetValue(), end = 0;
        bool ordered = true;
        for (uint32_t i = 0; i < offsets->count; ++i) {
            uint64_t o = offsets->count == 1 ? offsets->GetValue() : offsets->GetValueAt(i);
            uint64_t c = counts->count == 1 ? counts->GetValue() : counts->GetValueAt(i);
            // The span begins at the first strip, so a strip lying before it cannot be represented
            // and the slot is skipped. Strips of 500 bytes at 1000 and 400 bytes at 1600 are
            // loaded as bytes 1000 to 2000, with the gap between them included.
            ordered = ordered && o >= first;
            end = std::max(end, o + c);
        }
        if (first == 0 || end <= first || !ordered || !RangeInFile(first, end - first, size))
            continue;
        // Only uncompressed samples of more than 8 bits are read as 16-bit values in the stream's
        // byte order. Compressed data must be copied byte for byte, as swapping bytes would
        // destroy the coded stream.
        const bool is16bit = compression == 1 && bits > 8;
        std::unique_ptr<CRawTiffBuffer> block =
            NewBlock(slot, end - first, is16bit, compression == 1 ? uint32_t(bitsCount) : 1);
        if (block == nullptr)
            continue;
        stream.SetPosition(first);
        if (is16bit)
            ReadShorts(stream, reinterpret_cast<uint16_t*>(block->data), block->capacity / 2);
        else
            stream.ReadBytes(block->data, block->capacity);
        AddBuffer(std::move(block));
    }
    return true;
}
