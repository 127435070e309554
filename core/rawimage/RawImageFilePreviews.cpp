// The small images a raw file carries: the thumbnail of the first directory, the 8-bit RGB
// preview of the main IFD, the 16-bit RGB preview (main IFD or preview sub-IFD, plain or
// lossless JPEG) and the ungained 16-bit preview written over it.
//
// Stored 16-bit previews lie in the sensor's orientation: reading turns them by 270 degrees
// for Orientation 8, 90 for 6 and 180 for 3 of the preview sub-IFD, writing the other way.
//
// Sizes and strip lengths are outside input. Every read takes the room of its destination
// and refuses a strip longer than the room or than the image the tags describe.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/PixelOrientation.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskParallel.h"
#include "core/image/PreviewDecimator.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/LosslessStripReader.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/rawimage/RawImageFilePrivate.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RawDescription.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

constexpr uint32_t kBitsPerSampleTag = 258;
constexpr uint32_t kCompressionTag = 259;
constexpr uint32_t kStripOffsetsTag = 273;
constexpr uint32_t kStripByteCountsTag = 279;
// A strip with this Compression value goes through the lossless decoder in ReadPreviewStrip16;
// there, other values are read as plain samples.
constexpr int32_t kLosslessJpeg = 7;
// Thumbnails up to version 2 carry 20 more header bytes after version, width and height.
constexpr uint32_t kOldThumbnailExtra = 20;
// Three 16-bit fields. ReadThumbnail reads them ahead of the pixels and ReserveThumbnailV3 adds
// their room to the tag.
constexpr uint32_t kThumbnailHeader = 6;
// The bands in which stored previews are read: about this many bytes, and for a turn at most
// this many rows.
constexpr uint64_t kUnturnedBandBytes = uint64_t(256) << 10;
constexpr uint64_t kTurnedBandBytes = uint64_t(2) << 20;
constexpr uint64_t kTurnedBandRows = 128;

// The rotation that brings a stored 16-bit preview into displayed orientation.
int32_t ReadRotation(int32_t orientation)
{
    // The mirrored orientations 2, 4, 5 and 7 fall to the default and are read unturned, like 1.
    switch (orientation) {
    case 8:
        return 270;
    case 6:
        return 90;
    case 3:
        return 180;
    default:
        return 0;
    }
}

// The rotation that brings a displayed preview back into its stored orientation.
int32_t WriteRotation(int32_t orientation)
{
    // The outer modulo turns 360 back into 0. Orientation 8 is read with a turn of 270 and written
    // with 90, 6 the other way round; 180 and 0 are their own inverses.
    return (360 - ReadRotation(orientation)) % 360;
}

// The first value of BitsPerSample of a slot when it holds three values; 0 otherwise.
int32_t RgbBits(const CRawTiffHeader& header, int32_t slot)
{
    int32_t bits[3] = {0, 0, 0};
    uint32_t count = 3;
    // The count goes in as the room of the array and is compared again afterwards, so a directory
    // with a single BitsPerSample value, such as a grey or Bayer image, yields 0 and matches
    // neither 8 nor 16 in the callers.
    if (!header.GetMultiIntegerTag(slot, kBitsPerSampleTag, bits, &count) || count != 3)
        return 0;
    return bits[0];
}

// The large preview is preferred when the capture holds two 8-bit previews, the first at least
// 3001 pixels wide and the second narrower.
bool PrefersLargePreview(const std::vector<CXPoint>& sizes)
{
    // With two entries the first is the main IFD's and the second the sub-IFD's, the order in
    // which GetPreviewSizes adds them. Sizes of 4000 and 1000 pixels wide qualify; 3000 and 1000
    // do not.
    return sizes.size() == 2 && sizes[0].x >= 3001 && sizes[1].x < sizes[0].x;
}

// The Orientation of a directory: its inline SHORT value, 1 when absent or of another type.
int32_t DirectoryOrientation(const CImageFileDirectory& directory)
{
    CTag* tag = directory.FindTag(kOrientationTag);
    if (tag == nullptr || tag->type != kTypeShort || tag->count != 1)
        return 1;
    // The value is passed on without a range check. SwapsSides treats anything outside 5 to 8 as
    // unswapped.
    return int32_t(tag->GetValue());
}

// Orientations 5 to 8 turn the image a quarter.
bool SwapsSides(int32_t orientation)
{
    return orientation >= 5 && orientation <= 8;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sizes and strips

bool CRawImageFile::GetPreviewSizeInto(CXPoint& size, int32_t which, const sRawDescription* description)
{
    // Cleared first, so that the early returns leave 0 by 0 in the caller's variable.
    size.Set(0, 0);
    if (fKind == kKindRawVideo) {
        sRawFrameValues values;
        // A caller that already holds a description spares the file its own lookup of the frame
        // values, provided the description service is registered. Otherwise they come from
        // GetFrameValues.
        auto service = GetRawDescriptionService();
        if (description != nullptr && service != nullptr)
            values = service->GetFrameValues(*description);
        else if (!GetFrameValues(values))
            return false;
        // A video frame's preview is a quarter of the frame in both directions: 4096 x 2160 gives
        // 1024 x 540. The debug key keeps the full frame. Integer division makes a side below 4
        // pixels zero, which the return below reports as failure.
        const int32_t divisor = IsDebugKeySet("VideofakePreview") ? 1 : 4;
        size.Set(int32_t(values.frameWidth) / divisor, int32_t(values.frameHeight) / divisor);
        return size.x > 0 && size.y > 0;
    }
    // The argument which has a meaning in this branch alone; the video, directory and plain cases
    // ignore it.
    if (fRawIFDs != nullptr)
        return CRawImageFileData::GetPreviewSize(fRawIFDs.get(), &size, which != 0);
    // Without a raw header the preview is the third directory of the chain, the same one
    // RecalcDirectoryPreview writes to. A shorter chain has no preview.
    if (fImageFileDirectory != nullptr) {
        CImageFileDirectory* next = fImageFileDirectory->GetNext();
        CImageFileDirectory* third = next != nullptr ? next->GetNext() : nullptr;
        if (third == nullptr)
            return false;
        size.Set(int32_t(third->GetWidth()), int32_t(third->GetHeight()));
        return true;
    }
    // The last resort is the image's own size. The result is true whatever it holds, so a caller
    // that needs positive sides tests for them, as NewUncorrectedPreviewImage does.
    size.Set(int32_t(fWidth), int32_t(fHeight));
    return true;
}

std::vector<CXPoint> CRawImageFile::GetPreviewSizes()
{
    std::vector<CXPoint> sizes;
    if (fRawIFDs == nullptr)
        return sizes;
    // The order matters: PrefersLargePreview compares the entries by index and expects the main
    // IFD first.
    for (int32_t slot : {int32_t(kMainIfd), int32_t(kPreviewIfd)}) {
        int32_t width = 0;
        int32_t height = 0;
        // Slots with 16-bit samples are left out. A file with an 8-bit main preview and a 16-bit
        // sub-IFD preview therefore lists one size, and PrefersLargePreview is false for it.
        if (fRawIFDs->GetIntegerTag(slot, kImageWidth, width) && fRawIFDs->GetIntegerTag(slot, kImageLength, height) &&
            width > 0 && height > 0 && RgbBits(*fRawIFDs, slot) == 8)
            sizes.emplace_back(width, height);
    }
    return sizes;
}

bool CRawImageFile::GetPreviewStrip(uint64_t& offset, uint64_t& length, int32_t* compression, bool sixteenBit)
{
    offset = 0;
    length = 0;
    if (fRawIFDs == nullptr)
        return false;
    // A 16-bit request takes the main IFD when that holds 16-bit RGB and otherwise falls back to
    // the preview sub-IFD, whose own sample depth is not tested here. An 8-bit request is met by
    // the main IFD or not at all.
    const int32_t mainBits = RgbBits(*fRawIFDs, kMainIfd);
    int32_t slot = kMainIfd;
    if ((mainBits == 16 && sixteenBit) || (mainBits == 8 && !sixteenBit))
        slot = kMainIfd;
    else if (sixteenBit)
        slot = kPreviewIfd;
    else
        return false;
    // The tags are fetched as signed 32-bit values and anything not positive is refused, so both
    // results fit in 31 bits when the method succeeds.
    int32_t stripOffset = 0;
    int32_t stripLength = 0;
    if (!fRawIFDs->GetIntegerTag(slot, kStripOffsetsTag, stripOffset) ||
        !fRawIFDs->GetIntegerTag(slot, kStripByteCountsTag, stripLength) || stripOffset <= 0 || stripLength <= 0)
        return false;
    offset = uint64_t(uint32_t(stripOffset));
    length = uint64_t(uint32_t(stripLength));
    if (compression != nullptr) {
        *compression = 1;
        // The outcome is not tested: the 1 set before stands for plain samples, which is also the
        // TIFF default for a directory without this tag.
        fRawIFDs->GetIntegerTag(slot, kCompressionTag, *compression);
    }
    return true;
}

void CRawImageFile::SwapShortsIfNeeded(uint16_t* values, uint64_t count)
{
    // SwapShorts takes its length in bytes, hence the doubling of the sample count.
    if (fStream != nullptr && fStream->GetSwap())
        CImageFileDirectory::SwapShorts(values, count * 2);
}

bool CRawImageFile::ReadTurnedStrip(uint64_t offset, uint64_t length, void* destination, int32_t width,
                                    int32_t height, int32_t bytesPerPixel, int32_t rotation)
{
    // The rotation must already be one of the four normalised values; -90 or 360 is refused here.
    // Three bytes per pixel means 8-bit RGB, six means 16-bit RGB, and the latter alone is
    // byte-swapped.
    if (fStream == nullptr || length == 0 || width <= 0 || height <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 6) ||
        (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270))
        return false;
    // The length is compared with what remains after the offset. Adding offset and length instead
    // could overflow and let a huge length pass.
    const uint64_t size = fStream->GetSize();
    if (offset > size || length > size - offset) {
        DebugLog("Error! CRawImageFile: a preview strip of %llu bytes at %llu passes the end of %s",
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                 fFileSpec.GetFullPath().c_str());
        return false;
    }
    // Bands of rows are read and turned on several threads, each band swapped and turned
    // while it is in the cache. Streams that read at an offset without their position are read
    // by all threads at once; others take turns on the stream. A turn writes a run of every
    // destination line per band: bands of up to 128 rows keep those runs several cache lines
    // long. Unturned samples are read straight into their place and swapped there.
    const uint64_t rowBytes = uint64_t(width) * uint64_t(bytesPerPixel);
    const uint64_t bandBytes = rotation == 0 ? kUnturnedBandBytes : kTurnedBandBytes;
    // A row longer than the band size would divide to zero, so at least one row is taken. With
    // 1000 pixels of 6 bytes a row has 6000 bytes: an unturned band gets 262144 / 6000 = 43 rows,
    // a turned one 2097152 / 6000 = 349, which the next step cuts to 128.
    uint64_t bandRows = std::clamp<uint64_t>(bandBytes / rowBytes, 1, uint64_t(height));
    if (rotation != 0)
        bandRows = std::min(bandRows, kTurnedBandRows);
    // Rounded up so that a partial last band counts: 1000 rows in bands of 128 make 8 bands, the
    // last with 104 rows.
    const uint64_t bands = (uint64_t(height) + bandRows - 1) / bandRows;
    const bool swap = bytesPerPixel == 6 && fStream->GetSwap();
    std::unique_ptr<CXMutex> streamMutex = CMutexMac::Create();
    std::atomic<bool> failed{false};
    auto* target = static_cast<uint8_t*>(destination);
    // A call for no bytes asks whether the stream can read at an offset from several threads. The
    // answer decides both the number of threads and the way the workers read.
    const bool concurrent = fStream->ReadBytesConcurrently(nullptr, 0, offset);
    // Unturned, the reads are the work: without concurrent reads more threads only wait.
    const uint32_t threads =
        rotation == 0 && !concurrent ? 1 : uint32_t(std::min<uint64_t>(GetParallelWidth(), bands));
    // The workers share this counter, the failure flag and the stream mutex. The atomic increment
    // gives a band index to one worker alone, so no two of them write the same rows of the image.
    std::atomic<uint64_t> next{0};
    // The number of even band numbers: 4 for 7 bands as well as for 8.
    const uint64_t evenBands = (bands + 1) / 2;
    RunParallel(threads, threads, "Preview Read", [&](uint32_t) {
        // A turning worker allocates its buffer once and reuses it for the bands it takes. The
        // memory starts uninitialised and later holds the previous band, so whatever a read does
        // not fill has to be cleared before the turn.
        std::unique_ptr<uint8_t[]> band;
        if (rotation != 0)
            band = std::make_unique_for_overwrite<uint8_t[]>(size_t(rowBytes * bandRows));
        // Workers take the next band as they finish one (a worker without a processor holds
        // up no other), first the even bands and then the odd ones: bands in work at the same
        // time are seldom neighbours, whose turns share the cache lines where they meet in
        // every destination line.
        for (uint64_t i = next.fetch_add(1); i < bands && !failed.load(std::memory_order_relaxed);
             i = next.fetch_add(1)) {
            // Maps the running index to the band number. With 5 bands evenBands is 3, and the
            // indices 0 to 4 become the bands 0, 2, 4, 1, 3.
            const uint64_t k = i < evenBands ? 2 * i : 2 * (i - evenBands) + 1;
            const int32_t first = int32_t(k * bandRows);
            // The last band ends at the image's height and may have fewer rows than the others.
            const int32_t last = int32_t(std::min<uint64_t>(uint64_t(height), (k + 1) * bandRows));
            const uint64_t start = uint64_t(first) * rowBytes;
            const uint64_t bytes = uint64_t(last - first) * rowBytes;
            // The strip may be shorter than the image. With bands of 3000 bytes and a strip of
            // 7000, the bands find 3000, 3000, 1000 and then 0 bytes. The test of start keeps the
            // unsigned subtraction from wrapping.
            const uint64_t present = start < length ? std::min(bytes, length - start) : 0;
            uint8_t* rows = rotation == 0 ? target + start : band.get();
            try {
                const uint64_t at = offset + start;
                // A band wholly past the strip's end needs no read. When the stream does not read
                // concurrently, or declines this one read, the band is read under the mutex
                // instead.
                const bool read = present == 0 || (concurrent && fStream->ReadBytesConcurrently(rows, present, at));
                if (!read) {
                    CMutexProtector lock(streamMutex.get());
                    fStream->ReadBytesAt(rows, size_t(present), at);
                }
            } catch (const std::exception& e) {
                // The failure leaves the worker as a flag, not as an exception. The other workers
                // see it before they start their next band, so the destination may be partly
                // filled when the method returns false.
                DebugLog("Error! CRawImageFile: the preview strip of %s does not read: %s",
                         fFileSpec.GetFullPath().c_str(), e.what());
                failed.store(true);
                return;
            }
            // An odd last byte is half a sample and stays as it is. Bands start at whole rows, so
            // a sample is not split between two of them.
            if (swap)
                CImageFileDirectory::SwapShorts(reinterpret_cast<uint16_t*>(rows), present & ~uint64_t(1));
            // Unturned rows are already in place. Destination bytes past the strip's length keep
            // their old content in this case, whereas a turned image gets zeros there.
            if (rotation == 0)
                continue;
            std::memset(rows + present, 0, size_t(bytes - present));
            // The buffer holds this band alone, while width and height describe the whole stored
            // image; first and last tell which of its rows these are, and so where they land in
            // the turned destination.
            CRawImageFileData::RotateCopyRows(destination, rows, width, height, bytesPerPixel, rotation, first, last);
        }
    });
    return !failed.load();
}

// ---------------------------------------------------------------------------------------
// Reading previews

bool CRawImageFile::ReadPreviewRGB8(uint8_t* destination, uint64_t capacity, int32_t rotation, int32_t width,
                                    int32_t height)
{
    uint64_t offset = 0;
    uint64_t length = 0;
    if (destination == nullptr || width <= 0 || height <= 0)
        return false;
    // The second argument of CTempOpen is true where the file is merely read and false in the
    // methods that write to it.
    CTempOpen open(this, true);
    if (open.Failed() || !GetPreviewStrip(offset, length, nullptr, false))
        return false;
    const uint64_t expected = uint64_t(width) * uint64_t(height) * 3;
    // Here the strip may be shorter than the image, and the destination has to hold just the
    // strip, because an unturned read writes no byte beyond it. A strip longer than the image is
    // refused.
    if (expected < length || capacity < length) {
        DebugLog("Invalid preview length %d expected %d file %s\n", int32_t(length), int32_t(expected),
                 fFileSpec.GetFullPath().c_str());
        return false;
    }
    // Brings any whole number of degrees into 0 to 359: -90 becomes 270 and 450 becomes 90. A
    // value such as 45 passes this step and is refused by ReadTurnedStrip.
    rotation = ((rotation % 360) + 360) % 360;
    if (rotation == 0)
        return ReadTurnedStrip(offset, length, destination, width, height, 3, 0);
    // A turn spreads the rows over the whole destination, so it needs room for the full image, not
    // for the strip alone, and an exact strip length.
    if (length != expected || capacity < expected) {
        DebugLog("Invalid preview length %d expected %d file %s\n", int32_t(length), int32_t(expected),
                 fFileSpec.GetFullPath().c_str());
        return false;
    }
    return ReadTurnedStrip(offset, length, destination, width, height, 3, rotation);
}

bool CRawImageFile::ReadPreview16(uint16_t* destination, uint64_t capacity)
{
    CTempOpen open(this, true);
    uint64_t offset = 0;
    uint64_t length = 0;
    int32_t compression = 1;
    if (open.Failed() || !GetPreviewStrip(offset, length, &compression, true))
        return false;
    return ReadPreviewStrip16(destination, capacity, offset, length, compression);
}

bool CRawImageFile::ReadPreviewSubIFD16(uint16_t* destination, uint64_t capacity)
{
    CTempOpen open(this, true);
    int32_t stripOffset = 0;
    int32_t stripLength = 0;
    if (open.Failed() || fRawIFDs == nullptr || !fRawIFDs->GetIntegerTag(kPreviewIfd, kStripOffsetsTag, stripOffset) ||
        !fRawIFDs->GetIntegerTag(kPreviewIfd, kStripByteCountsTag, stripLength))
        return false;
    // The -1 has ReadPreviewStrip16 look up the Compression of the preview sub-IFD. This method
    // goes to that sub-IFD directly, while ReadPreview16 prefers a 16-bit main IFD.
    return ReadPreviewStrip16(destination, capacity, uint64_t(uint32_t(stripOffset)), uint64_t(uint32_t(stripLength)),
                              -1);
}

bool CRawImageFile::ReadPreviewStrip16(uint16_t* destination, uint64_t capacity, uint64_t offset, uint64_t length,
                                       int32_t compression)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    int32_t width = 0;
    int32_t height = 0;
    // Size and Orientation are taken from the preview sub-IFD for both callers, so nothing is read
    // when these tags are missing.
    if (destination == nullptr || fRawIFDs == nullptr || !fRawIFDs->GetIntegerTag(kPreviewIfd, kImageWidth, width) ||
        !fRawIFDs->GetIntegerTag(kPreviewIfd, kImageLength, height) || width <= 0 || height <= 0)
        return false;
    CTempOpen open(this, true);
    if (open.Failed() || fStream == nullptr)
        return false;
    if (compression == -1) {
        compression = 1;
        fRawIFDs->GetIntegerTag(kPreviewIfd, kCompressionTag, compression);
    }
    int32_t orientation = 1;
    fRawIFDs->GetIntegerTag(kPreviewIfd, kOrientationTag, orientation);
    const int32_t rotation = ReadRotation(orientation);
    const bool compressed = compression == kLosslessJpeg;
    // Counted in samples, not bytes. The product of two positive 32-bit sides and 3 still fits 64
    // bits, so it can be compared with the limits below without wrapping.
    const uint64_t samples = uint64_t(width) * uint64_t(height) * 3;
    // A plain strip must not exceed the image's bytes. A compressed length says nothing about the
    // decoded size, so there the decoder is held to the end of its target instead. The limit on
    // the sample count comes before the work buffer is allocated from the tags' values.
    if (samples > kMaxSampleCount || capacity < samples || (!compressed && length > samples * 2)) {
        DebugLog("Invalid preview length %d expected %d file %s\n", int32_t(length), int32_t(samples * 2), path);
        return false;
    }
    // Six bytes per pixel: three samples of 16 bits. ReadTurnedStrip does the byte swap and the
    // turn.
    if (!compressed)
        return ReadTurnedStrip(offset, length, destination, width, height, 6, rotation);
    std::vector<uint16_t> work(static_cast<size_t>(samples));
    {
        // The decoder sees a row as width times 3 samples, with no notion of pixels.
        CLosslessStripReader reader(*fStream, uint64_t(width) * 3, uint64_t(height));
        // Without a turn the image is decoded straight into its place. With one it goes through
        // the work buffer, because the pixels change position and the source must stay intact
        // while they are copied.
        uint16_t* target = rotation == 0 ? destination : work.data();
        if (!reader.DecodeStream(offset, length, target, target + samples, nullptr)) {
            DebugLog("Error! CRawImageFile::ReadPreviewStrip16() the preview of %s does not decode", path);
            return false;
        }
        if (rotation == 0)
            return true;
    }
    // The sizes go in by pointer, so copies are handed over. The 48 is the number of bits in a
    // pixel of three 16-bit samples.
    int32_t w = width;
    int32_t h = height;
    return CRawImageFileData::RotateCopyPixels(destination, work.data(), &w, &h, 48, rotation);
}

// ---------------------------------------------------------------------------------------
// The ungained preview

bool CRawImageFile::WriteUngainedPreview(const uint16_t* source, uint64_t sourceSamples)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (source == nullptr)
        return false;
    CTempOpen open(this, false);
    uint64_t offset = 0;
    uint64_t length = 0;
    int32_t compression = 1;
    if (!CanWriteDirectory(open, "WriteUngainedPreview") || !GetPreviewStrip(offset, length, &compression, true))
        return false;
    // Plain samples over a compressed strip would leave it undecodable.
    if (compression != 1) {
        DebugLog("Error! CRawImageFile::WriteUngainedPreview() the preview of %s is compressed (%d); not written", path,
                 compression);
        return false;
    }
    // An odd strip length is cut to whole samples: 1001 bytes become 1000, or 500 samples.
    length &= ~uint64_t(1);
    const uint64_t samples = length / 2;
    // The strip's length, not the image size, decides how much is written, so the source has to
    // cover all of it; a longer source is accepted. The range test keeps the write within the
    // present end of the file.
    if (sourceSamples < samples || offset > fStream->GetSize() || length > fStream->GetSize() - offset) {
        DebugLog("Error! CRawImageFile::WriteUngainedPreview() %llu samples do not fill the preview of %s",
                 static_cast<unsigned long long>(sourceSamples), path);
        return false;
    }
    // The caller's samples stay untouched, since both the turn and the byte swap work on this
    // copy. It starts as zeros, so where a turned image is smaller than its strip the rest is
    // written as zeros.
    std::vector<uint16_t> work(static_cast<size_t>(samples));
    int32_t width = 0;
    int32_t height = 0;
    int32_t orientation = 1;
    fRawIFDs->GetIntegerTag(kPreviewIfd, kOrientationTag, orientation);
    const int32_t rotation = WriteRotation(orientation);
    const bool sized = fRawIFDs->GetIntegerTag(kPreviewIfd, kImageWidth, width) &&
                       fRawIFDs->GetIntegerTag(kPreviewIfd, kImageLength, height) && width > 0 && height > 0;
    // Without a usable size no turn is possible, and the samples are written in the order they
    // came.
    if (rotation != 0 && sized) {
        // The source is in displayed orientation: height by width of the stored image.
        if (uint64_t(width) * uint64_t(height) * 6 > length) {
            DebugLog("Error! CRawImageFile::WriteUngainedPreview() the preview strip of %s is shorter than %dx%d", path,
                     width, height);
            return false;
        }
        // A stored image of 600 x 400 with Orientation 6 is displayed as 400 x 600; the source
        // goes in with these sides and is turned by 270. For a half turn the exchanged sides make
        // no difference, because it reverses the sequence of pixels whatever the row length is.
        int32_t w = height;
        int32_t h = width;
        if (!CRawImageFileData::RotateCopyPixels(work.data(), source, &w, &h, 48, rotation))
            return false;
    } else {
        // The source holds at least this many bytes, as the comparison of sourceSamples above
        // ensures.
        std::memcpy(work.data(), source, size_t(length));
    }
    // The swap into the file's byte order comes last, as the turn works on whole pixels and does
    // not care about byte order, and the buffer is not used as numbers again.
    SwapShortsIfNeeded(work.data(), samples);
    fStream->SetPosition(offset);
    return fStream->WriteBytes(work.data(), size_t(length)) == 0;
}

// ---------------------------------------------------------------------------------------
// The ungained preview made again from the raw samples

std::unique_ptr<uint16_t[]> CRawImageFile::NewUncorrectedPreviewImage(int32_t& width, int32_t& height, double scale,
                                                                     bool writeBack)
{
    static_cast<void>(scale);  // the raw preview is made at the 16-bit preview's own size
    const std::string pathText = fFileSpec.GetFullPath();
    // Width and height are results only: their incoming values are not read, and the failures in
    // this method set both to 0 along with the null result.
    CXPoint size;
    if (fRawIFDs == nullptr || !GetPreviewSizeInto(size, 1, nullptr) || size.x <= 0 || size.y <= 0) {
        width = height = 0;
        return nullptr;
    }
    // The description gathers the capture's black deviation and hands it to the noise
    // layer's estimate (the stored value, logged, while no noise layer is registered).
    const sRawDescription description(this, nullptr);
    CTempOpen open(this, !writeBack);
    if (open.Failed() || fStream == nullptr) {
        width = height = 0;
        return nullptr;
    }
    CRawImageFileData data(fRawIFDs.get(), fStream.get());
    std::unique_ptr<uint16_t[]> preview =
        data.MakeSeamCorrectedRawPreview(size, 0, &fStitch, GetCCDType(), GetBlackLevel(),
                                         std::trunc(description.blackStandardDeviation), fRawIFDs.get());
    if (preview == nullptr) {
        width = height = 0;
        return nullptr;
    }
    if (writeBack) {
        // GetPreviewStrip does not test the sample depth of the sub-IFD it falls back to, so the
        // format is checked here before 16-bit samples go over the stored ones.
        const int32_t format = CRawImageFileData::GetDataFormat(fRawIFDs.get(), kPreviewIfd);
        if (format != kDataFormatRgb16) {
            DebugLog("Unexpected data format %d for Uncorrected preview - should have been %d (16bit rgb)", format,
                     int32_t(kDataFormatRgb16));
            width = height = 0;
            return nullptr;
        }
        // The flag is set after the samples are written. The other order could leave a file that
        // claims an ungained preview while it still holds the old one. If either step fails, the
        // finished image is dropped too.
        if (!WriteUngainedPreview(preview.get(), uint64_t(size.x) * uint64_t(size.y) * 3) ||
            !SetUngainedPreviewFlag(true)) {
            DebugLog("Error! CRawImageFile::NewUncorrectedPreviewImage() the preview of %s was not written",
                     pathText.c_str());
            width = height = 0;
            return nullptr;
        }
    }
    width = size.x;
    height = size.y;
    return preview;
}

bool CRawImageFile::FeedPreviewBands(IRawPreviewDecimator& decimator, const uint16_t* raw, int32_t columns,
                                     int32_t rows, int32_t components, int32_t blackLevel)
{
    // Bands of a sixteenth of the image in even rows (two at least) keep the Bayer planes
    // small and each band on the Bayer phase of the whole.
    const int32_t bandRows = std::max(2, (rows / 16) & ~1);
    // The decimator is not told which rows it receives, so the bands have to go in from top to
    // bottom without gaps.
    for (int32_t first = 0; first < rows; first += bandRows) {
        const int32_t height = std::min(bandRows, rows - first);
        const uint16_t* band = raw + uint64_t(first) * uint64_t(columns) * uint64_t(components);
        // Declared outside the if because band points into it until the rows have been fed. It is
        // released at the end of each pass, so one plane exists at a time.
        std::unique_ptr<uint16_t[]> plane;
        if (components > 1) {
            plane = ExtractBayerImage(band, columns, height, components, 0);
            if (plane == nullptr) {
                DebugLog("Error! CRawImageFile::RecalcUngainedPreview() no Bayer plane of %d components in %s",
                         components, fFileSpec.GetFullPath().c_str());
                return false;
            }
            band = plane.get();
        }
        const uint64_t bandSamples = uint64_t(columns) * uint64_t(height);
        // The black level picks the feeding call: zero goes through MakePreviewBlock, any other
        // value through PreviewDecimatorAddLines. Both get one sample per pixel, whatever the
        // number of components was.
        const bool fed = blackLevel == 0 ? MakePreviewBlock(decimator, band, bandSamples)
                                         : PreviewDecimatorAddLines(decimator, band, bandSamples);
        if (!fed)
            return false;
    }
    return true;
}

bool CRawImageFile::RecalcDirectoryPreview(uint16_t* destination, int32_t width, int32_t height, double isoGain,
                                           int32_t blackLevel, bool writeBack)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    const bool single = GetShotCount() <= 1;
    const int32_t components = GetComponentCount();
    CXPoint size;
    int32_t orientation = 0;
    CXRect crop;
    if (single) {
        // A size that cannot be read becomes 0 by 0, which makes the expected sample count zero
        // and ends in the refusal below.
        if (!GetRawSize(size))
            size.Set(0, 0);
        if (fRawCaptureInfo != nullptr) {
            const float degrees = fRawCaptureInfo->GetOrientation();
            // Converting a NaN, an infinity or a very large float to an integer is undefined, so
            // these count as 0 degrees. The rest is brought into 0 to 359, -90 becoming 270, and
            // anything but a multiple of 90 is then dropped.
            orientation = std::isfinite(degrees) && std::fabs(degrees) < 1e6f ? ((int32_t(degrees) % 360) + 360) % 360
                                                                               : 0;
            if (orientation % 90 != 0)
                orientation = 0;
        }
        // A crop that starts outside the raw image is replaced by an empty one, so the decimator
        // gets 0, 0 as its origin.
        if (!GetRawCrop(crop) || crop.left < 0 || crop.top < 0 || crop.left >= size.x || crop.top >= size.y)
            crop.Set(0, 0, 0, 0);
    } else {
        int32_t w = 0, h = 0;
        GetImageSize(w, h);
        size.Set(int32_t(fRawWidth), int32_t(fRawHeight));
    }
    // A multi-shot buffer is read as the capture's size, which may be less than the buffer's.
    const uint64_t pixels = uint64_t(std::max(0, size.x)) * uint64_t(std::max(0, size.y));
    // The limit on the pixels keeps the product with the components from overflowing. A zero marks
    // an image too large as well as an empty one, and both are refused below.
    const uint64_t expected = pixels <= UINT32_MAX ? pixels * uint64_t(components) : 0;
    uint64_t count = 0;
    // With a null destination ReadRawData reports the number of samples through count. The sizes
    // are compared with it before any memory is allocated.
    ReadRawData(nullptr, count, false, false, nullptr);
    if (expected == 0 || expected * 2 > UINT32_MAX || count < expected || (single && count != expected)) {
        DebugLog("Error! CRawImageFile::RecalcUngainedPreview() %s holds %llu raw samples, not %d x %d x %d", path,
                 static_cast<unsigned long long>(count), size.x, size.y, components);
        return false;
    }
    // A mapped block: a file claiming a huge raw size costs no memory it does not fill.
    CLargeBuffer block;
    uint16_t* raw = block.Allocate(size_t(expected * 2), false) ? reinterpret_cast<uint16_t*>(block.Data()) : nullptr;
    // For the second call count goes in as the room of the buffer, in samples.
    count = expected;
    if (raw == nullptr || ReadRawData(raw, count, false, false, nullptr) != expected) {
        DebugLog("Error! CRawImageFile::RecalcUngainedPreview() the raw data of %s do not read as %d x %d x %d", path,
                 size.x, size.y, components);
        return false;
    }
    // A seam that cannot be corrected costs a warning, not the preview. Multi-shot data pass
    // through without this step.
    if (single && !ApplySeamCorrection(raw, size))
        DebugLog("Warning! CRawImageFile::RecalcUngainedPreview() the seam of %s was not corrected", path);
    // The decimator takes the displayed size; the factor follows the unturned grid.
    const bool turned = orientation == 90 || orientation == 270;
    const int32_t gridWidth = turned ? height : width;
    // Rounded to the nearest whole factor. A raw image 4000 wide, turned by 90 degrees and
    // displayed as 300 x 400, has a grid width of 400, so the factor is (4000 + 200) / 400 = 10;
    // the displayed width would give 13.
    const int32_t factor = (size.x + gridWidth / 2) / gridWidth;
    std::unique_ptr<IRawPreviewDecimator> decimator = NewPreviewDecimator();
    // Setup receives the destination, so the preview grows in the caller's buffer as the bands are
    // fed and no copy follows. The gain and the bands come after it.
    if (decimator == nullptr || !decimator->Setup(size.x, size.y, crop.left, crop.top, width, height, factor,
                                                  destination, orientation, blackLevel, true))
        return false;
    decimator->SetGain(isoGain);
    if (!FeedPreviewBands(*decimator, raw, size.x, size.y, components, blackLevel))
        return false;
    if (!writeBack)
        return true;
    CTempOpen open(this, false);
    CImageFileDirectory* second = fImageFileDirectory != nullptr ? fImageFileDirectory->GetNext() : nullptr;
    CImageFileDirectory* third = second != nullptr ? second->GetNext() : nullptr;
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 3 * 2;
    // The write stream is requested with the strip's present byte count, so the strip keeps its
    // size.
    CStream* strip = third != nullptr && !open.Failed() && third->GetStripCount() > 0
                         ? third->GetStripWriteStream(third->GetStripByteCount(0), 0)
                         : nullptr;
    // A strip that is not null implies a third directory, which is why third can be used here. The
    // destination is already filled when this fails, yet the result is false because the caller
    // asked for the file to be updated.
    if (strip == nullptr || third->GetStripByteCount(0) < bytes) {
        DebugLog("Error! CRawImageFile::RecalcUngainedPreview() %s has no preview strip of %llu bytes to write", path,
                 static_cast<unsigned long long>(bytes));
        return false;
    }
    // The swap is made on a copy because RecalcUngainedPreview goes on working with destination in
    // the machine's own byte order.
    std::vector<uint16_t> stored(destination, destination + bytes / 2);
    if (strip->GetSwap())
        CImageFileDirectory::SwapShorts(stored.data(), bytes);
    if (strip->WriteBytes(stored.data(), size_t(bytes)) < 0)
        return false;
    return SetUngainedPreviewFlag(true);
}

bool CRawImageFile::RecalcMultiShotPreview(uint16_t* destination, int32_t width, int32_t height, double isoGain,
                                           int32_t blackLevel, bool writeBack)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    CXPoint size;
    const int32_t components = GetComponentCount();
    if (!GetRawSize(size) || size.x <= 0 || size.y <= 0 || components < 1) {
        DebugLog("Error! CRawImageFile::RecalcUngainedPreview() the raw size of %s cannot be read", path);
        return false;
    }
    const uint64_t pixels = uint64_t(size.x) * uint64_t(size.y);
    const uint64_t expected = pixels <= UINT32_MAX ? pixels * uint64_t(components) : 0;
    uint64_t count = 0;
    ReadRawData(nullptr, count, false, false, nullptr);
    // Unlike the multi-shot case of RecalcDirectoryPreview, a buffer larger than the capture's
    // size is refused here.
    if (expected == 0 || count != expected || expected * 2 > UINT32_MAX) {
        DebugLog("Error! CRawImageFile::RecalcUngainedPreview() %s holds %llu raw samples, not %d x %d x %d", path,
                 static_cast<unsigned long long>(count), size.x, size.y, components);
        return false;
    }
    CLargeBuffer block;
    uint16_t* raw = block.Allocate(size_t(expected * 2), false) ? reinterpret_cast<uint16_t*>(block.Data()) : nullptr;
    if (raw == nullptr) {
        DebugLog("Error! CRawImageFile::RecalcUngainedPreview() no room for the raw data of %s", path);
        return false;
    }
    if (ReadRawData(raw, count, false, false, nullptr) != expected) {
        DebugLog("Error! CRawImageFile::RecalcUngainedPreview() the raw data of %s do not read", path);
        return false;
    }
    std::unique_ptr<IRawPreviewDecimator> decimator = NewPreviewDecimator();
    // With orientation 0 and no crop the preview's width is the grid width itself. A raw width of
    // 8000 for a preview of 600 gives (8000 + 300) / 600 = 13.
    const int32_t factor = (size.x + width / 2) / width;
    if (decimator == nullptr ||
        !decimator->Setup(size.x, size.y, 0, 0, width, height, factor, destination, 0, blackLevel, true))
        return false;
    decimator->SetGain(isoGain);
    if (!FeedPreviewBands(*decimator, raw, size.x, size.y, components, blackLevel))
        return false;
    if (!writeBack)
        return true;
    // The same check as in NewUncorrectedPreviewImage, made after the preview is finished: on a
    // mismatch the destination is filled, but the file stays untouched and the result is false.
    const int32_t format = CRawImageFileData::GetDataFormat(fRawIFDs.get(), kPreviewIfd);
    if (format != kDataFormatRgb16) {
        std::fprintf(stderr, "Unexpected data format %d for Uncorrected preview - should have been %d (16bit rgb)\n",
                     format, int32_t(kDataFormatRgb16));
        return false;
    }
    // The flag is reached only if the samples were written.
    return WriteUngainedPreview(destination, uint64_t(width) * uint64_t(height) * 3) && SetUngainedPreviewFlag(true);
}

bool CRawImageFile::RecalcUngainedPreview(uint16_t* destination, uint64_t capacity, int32_t width, int32_t height,
                                          bool& resultFlag, bool writeBack)
{
    // Negative sides count as zero, so they are refused together with empty ones before they can
    // wrap to a huge unsigned product.
    const uint64_t samples = uint64_t(std::max(0, width)) * uint64_t(std::max(0, height)) * 3;
    if (destination == nullptr || samples == 0 || capacity < samples)
        return false;
    // Asks for the sample count alone, so a file without raw data is turned away before any work.
    // This and the check above return without changing resultFlag.
    uint64_t needed = 0;
    ReadRawData(nullptr, needed, false, false, nullptr);
    if (needed == 0)
        return false;
    const double isoGain = GetIsoGain();
    // The clamp keeps the conversion to an integer in range and the fraction is cut off: 3.7
    // becomes 3, 0.5 becomes 1, 400 becomes 128. A NaN or an infinity counts as 1.
    const int32_t gain = std::isfinite(isoGain) ? int32_t(std::clamp(isoGain, 1.0, 128.0)) : 1;
    // Three routes follow: files without a raw header work on the directory chain, multi-shot
    // captures with a header decimate the raw samples here, and single shots go through
    // NewUncorrectedPreviewImage.
    if (fRawIFDs == nullptr) {
        const bool made = RecalcDirectoryPreview(destination, width, height, double(gain), GetBlackLevel(), writeBack);
        // On entry resultFlag asks for the gain. The shift follows the write to the file, so it
        // reaches the caller's copy and not the stored samples. Success leaves the flag as it
        // came; failure clears it.
        if (made && resultFlag && !fNoPreviewGain)
            ShiftPreviewBits(destination, gain, samples);
        if (!made)
            resultFlag = false;
        return made;
    }
    if (GetShotCount() > 1) {
        const bool made = RecalcMultiShotPreview(destination, width, height, double(gain), GetBlackLevel(), writeBack);
        if (made && resultFlag && !fNoPreviewGain)
            ShiftPreviewBits(destination, gain, samples);
        // The flag is overwritten after its incoming value has decided about the shift above, so
        // these two steps cannot change places.
        resultFlag = made;
        return made;
    }
    int32_t madeWidth = width;
    int32_t madeHeight = height;
    std::unique_ptr<uint16_t[]> preview = NewUncorrectedPreviewImage(madeWidth, madeHeight, 1.0, writeBack);
    if (preview == nullptr) {
        DebugLog("RecalcUngainedPreview->NewUncorrectedPreviewImage returned NULL newRawPreview");
        resultFlag = false;
        return false;
    }
    // The sides may also come exchanged. Either way the number of samples equals that of the
    // destination, which keeps the copy below within both buffers.
    if (!((madeWidth == width && madeHeight == height) || (madeWidth == height && madeHeight == width))) {
        DebugLog("RecalcUngainedPreview: preview sizes mismatch %dx%d / %dx%d", madeWidth, madeHeight, width, height);
        resultFlag = false;
        return false;
    }
    std::copy(preview.get(), preview.get() + samples, destination);
    // This route does not read the incoming flag: the gain depends on fNoPreviewGain alone.
    resultFlag = true;
    if (!fNoPreviewGain)
        ShiftPreviewBits(destination, gain, samples);
    return true;
}

bool CRawImageFile::SetUngainedPreviewFlag(bool set)
{
    CTempOpen open(this, false);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return false;
    fImageFileDirectory->SetUngainedPreviewFlag(set);
    // The setter's outcome is not available here, so success is judged by the directory still
    // having tags and a width.
    return fImageFileDirectory->GetNumberOfTags() > 0 && fImageFileDirectory->GetWidth() > 0;
}

bool CRawImageFile::HasUngainedPreview()
{
    // Raw video is answered without opening the file.
    if (fKind == kKindRawVideo)
        return true;
    CTempOpen open(this, true);
    return fImageFileDirectory != nullptr && fImageFileDirectory->GetUngainedPreviewFlag();
}

// ---------------------------------------------------------------------------------------
// Thumbnails

int32_t CRawImageFile::ReadThumbnail(int32_t& width, int32_t& height, uint8_t* buffer, uint64_t capacity,
                                     bool preferLarge)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (IsDebugKeySet("UsePreview0"))
        preferLarge = false;
    if (fKind == kKindInMemory) {
        if (fRawIFDs == nullptr)
            return -1;
        std::vector<CXPoint> sizes = GetPreviewSizes();
        const bool large = preferLarge && PrefersLargePreview(sizes);
        const int32_t slot = large ? kPreviewIfd : kMainIfd;
        // The room in pixels: the whole capacity as one row when no size is given.
        int32_t roomWidth = width;
        int32_t roomHeight = height;
        // A buffer needs a positive size on entry whose RGB bytes fit the capacity: 100 x 80 needs
        // 24000. A null buffer asks for the size and skips this test.
        if (buffer != nullptr && (roomWidth <= 0 || roomHeight <= 0 ||
                                  uint64_t(roomWidth) * uint64_t(roomHeight) * 3 > capacity))
            return -1;
        const bool read = CRawImageFileData::ReadThumbnail(fRawIFDs.get(), slot, buffer, &roomWidth, &roomHeight);
        width = roomWidth;
        height = roomHeight;
        return read || large ? 0 : -1;
    }
    if (fKind == kKindPartnerBack)
        return ReadPartnerBackThumbnail(width, height, buffer, capacity, preferLarge);
    if (fKind != kKindRawFile)
        return -1;
    // Cleared here and not at the top, because the in-memory case above takes its room from the
    // incoming values. A failure from here on leaves 0 by 0.
    width = 0;
    height = 0;
    int32_t result = -1;
    try {
        CTempOpen open(this, true);
        if (open.Failed() || fImageFileDirectory == nullptr || fStream == nullptr)
            return -1;
        // The version 3 tag goes first and the older one is the fallback; tag and size then
        // describe the one that was found.
        uint32_t tag = kThumbnailV3Tag;
        uint64_t size = 0;
        CStream* stream = fImageFileDirectory->GetTagStream(tag, &size);
        if (stream == nullptr) {
            tag = kThumbNailTag;
            stream = fImageFileDirectory->GetTagStream(tag, &size);
        }
        if (stream == nullptr || size < kThumbnailHeader)
            return -1;
        const uint16_t version = stream->ReadUShort();
        const uint16_t w = stream->ReadUShort();
        const uint16_t h = stream->ReadUShort();
        // The pixels start after 26 bytes up to version 2 and after 6 bytes in later versions.
        const uint64_t header = kThumbnailHeader + (version <= 2 ? kOldThumbnailExtra : 0);
        const uint64_t pixels = uint64_t(w) * uint64_t(h) * 3;
        // Tested for size queries too, so a size that is reported has its pixels in the tag. A tag
        // longer than needed is accepted.
        if (header + pixels > size) {
            DebugLog("Error! CRawImageFile::ReadThumbnail() the thumbnail of %s claims %ux%u in %llu bytes", path, w,
                     h, static_cast<unsigned long long>(size));
            return -1;
        }
        if (buffer != nullptr) {
            if (pixels > capacity) {
                DebugLog("Error! CRawImageFile::ReadThumbnail() a thumbnail of %ux%u does not fit %llu bytes", w, h,
                         static_cast<unsigned long long>(capacity));
                return -1;
            }
            // The three fields have moved the stream by six bytes, so the skip counts from its
            // present position.
            if (version <= 2)
                stream->SetPosition(stream->GetPosition() + kOldThumbnailExtra);
            stream->ReadBytes(buffer, size_t(pixels));
        }
        // The version and the size are stored after the pixels have been read. If the read throws,
        // the earlier version stays and the caller sees 0 by 0 with -1.
        fThumbnailVersion = version;
        width = w;
        height = h;
        result = 0;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::ReadThumbnail - catch %s", path);
    }
    return result;
}

CStream* CRawImageFile::ReserveThumbnailV3(int32_t width, int32_t height)
{
    // Both sides have to fit the 16-bit fields of the thumbnail header.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF)
        return nullptr;
    // The limit on the sides is not enough by itself: 65535 x 65535 x 3 is about 12.9 billion
    // bytes, more than a 32-bit tag length can hold.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 3 + kThumbnailHeader;
    if (bytes > UINT32_MAX)
        return nullptr;
    // The returned stream is used after the temporary open of this method has ended, so the file
    // has to be kept open beyond it.
    KeepOpen();
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "ReserveThumbnailV3"))
        return nullptr;
    // This makes room and writes nothing: the caller fills in the header and the pixels. There is
    // no space for the 20 extra bytes of old headers, so ReadThumbnail would refuse the tag if its
    // version were 2 or lower.
    return fImageFileDirectory->NewTagStream(kThumbnailV3Tag, uint32_t(bytes), kTypeByte);
}

// ---------------------------------------------------------------------------------------
// The partner back's files: the thumbnail is the first directory's image, the previews are
// the raw header's 8-bit previews; both lie in the stored orientation and the camera's crop.

bool CRawImageFile::CropToUserCrop(int32_t& width, int32_t& height, uint8_t* data)
{
    // With null data the sizes alone are cropped. Without a raw header nothing is changed and the
    // result is false, which the callers accept as an uncropped image.
    return fRawIFDs != nullptr && CRawImageFileData::CropThumbnail(fRawIFDs.get(), &width, &height, data);
}

int32_t CRawImageFile::ReadPartnerBackThumbnail(int32_t& width, int32_t& height, uint8_t* buffer,
                                                uint64_t capacity, bool preferLarge)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    width = 0;
    height = 0;
    CTempOpen open(this, true);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return -1;
    const CImageFileDirectory& directory = *fImageFileDirectory;
    // In TIFF, Compression 1 means plain samples. Compressed strips are not decoded here; the
    // caller gets their size and a result that says so.
    const bool compressed = directory.GetCompression() >= 2;
    uint64_t stripBytes = 0;
    CStream* strip = directory.GetStripStream(0, &stripBytes);
    if (strip == nullptr)
        return -1;
    const int32_t orientation = DirectoryOrientation(directory);
    // Limited before the conversion, so that a huge unsigned side does not become negative.
    int32_t w = int32_t(std::min<uint32_t>(directory.GetWidth(), INT32_MAX));
    int32_t h = int32_t(std::min<uint32_t>(directory.GetHeight(), INT32_MAX));
    const bool read = buffer != nullptr && !compressed;
    if (read) {
        const uint64_t pixels = uint64_t(w) * uint64_t(h) * 3;
        // The strip has to match the uncropped image exactly, because the crop below works on the
        // full stored rows.
        if (w <= 0 || h <= 0 || pixels != stripBytes || pixels > capacity) {
            DebugLog("Error! CRawImageFile::ReadThumbnail() a thumbnail of %dx%d in a strip of %llu bytes does not "
                     "fit %llu bytes of %s",
                     w, h, static_cast<unsigned long long>(stripBytes), static_cast<unsigned long long>(capacity),
                     path);
            return -1;
        }
        std::vector<uint8_t> stored(static_cast<size_t>(pixels));
        try {
            strip->ReadBytes(stored.data(), stored.size());
        } catch (const std::exception&) {
            DebugLog("CRawImageFile::ReadThumbnail - catch %s", path);
            return -1;
        }
        // The crop lies in the stored orientation, so it comes before the turn; it also changes w
        // and h, which the turn needs.
        CropToUserCrop(w, h, stored.data());
        OrientRGB8(w, h, stored.data(), buffer, uint16_t(orientation));
    } else {
        // A size query applies the same crop, so it reports what a later read delivers.
        CropToUserCrop(w, h, nullptr);
    }
    if (SwapsSides(orientation))
        std::swap(w, h);
    width = w;
    height = h;
    // A result of 1 tells a caller with a buffer that it was not filled, because the strip is
    // compressed. The branch below may replace it with 2, and failures return -1.
    int32_t result = compressed && buffer != nullptr ? 1 : 0;
    if (IsDebugKeySet("UsePreview0"))
        preferLarge = false;
    // Once pixels are in the buffer the reported size must stay theirs, so a read skips the
    // exchange for the other preview.
    if (preferLarge && !read) {
        std::vector<CXPoint> sizes = GetPreviewSizes();
        if (PrefersLargePreview(sizes) && sizes[0].x == width && sizes[0].y == height) {
            width = sizes[1].x;
            height = sizes[1].y;
            result = compressed ? 2 : 0;
        }
    }
    return result;
}

bool CRawImageFile::OrientThumbnail(int32_t& width, int32_t& height, uint8_t* data, uint64_t capacity)
{
    if (data == nullptr || width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) * 3 > capacity)
        return false;
    CTempOpen open(this, true);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return false;
    const int32_t orientation = DirectoryOrientation(*fImageFileDirectory);
    if (orientation == 1)
        return true;
    // The turn reads from a copy because source and destination would otherwise be the same
    // memory. The number of pixels does not change, so the result fits where the input was.
    std::vector<uint8_t> stored(data, data + size_t(width) * size_t(height) * 3);
    OrientRGB8(width, height, stored.data(), data, uint16_t(orientation));
    if (SwapsSides(orientation))
        std::swap(width, height);
    return true;
}

int32_t CRawImageFile::ReadPreviewData(uint64_t& size, uint8_t* buffer, bool preferLarge)
{
    if (fKind != kKindPartnerBack)
        return -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    // PrefersLargePreview requires an 8-bit main IFD, and the strip fetched here is that one. Its
    // bytes are handed out as stored, neither decoded nor turned.
    if (preferLarge && fRawIFDs != nullptr && PrefersLargePreview(GetPreviewSizes()) &&
        GetPreviewStrip(offset, length, nullptr, false)) {
        if (buffer == nullptr) {
            size = length;
            return 0;
        }
        // A size too small for the large preview is not an error: control goes on to the first
        // directory's strip, and the caller learns from size which length it received. The
        // separate read-only stream leaves the position of the file's own stream alone.
        if (size >= length && gStreamFactory != nullptr) {
            CFileSpec spec = fFileSpec;
            spec.SetAccess(CFileSpec::kReadOnly);
            std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
            if (stream != nullptr && offset <= stream->GetSize() && length <= stream->GetSize() - offset) {
                try {
                    stream->SetPosition(offset);
                    stream->ReadBytes(buffer, size_t(length));
                    size = length;
                    return 0;
                } catch (const std::exception&) {
                    // The method goes on to the first directory's strip, which overwrites whatever
                    // was read into the buffer.
                    DebugLog("Error! CRawImageFile::ReadPreviewData() the preview of %s could not be read",
                             fFileSpec.GetFullPath().c_str());
                }
            }
        }
    }
    CTempOpen open(this, true);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return -1;
    uint64_t stripBytes = 0;
    CStream* strip = fImageFileDirectory->GetStripStream(0, &stripBytes);
    if (strip == nullptr || stripBytes == 0)
        return -1;
    if (buffer == nullptr) {
        size = stripBytes;
        return 0;
    }
    // The incoming size is the buffer's room. Too little room is refused, with no partial copy.
    if (size < stripBytes)
        return -1;
    try {
        strip->ReadBytes(buffer, size_t(stripBytes));
    } catch (const std::exception&) {
        DebugLog("Error! CRawImageFile::ReadPreviewData() the strip of %s could not be read",
                 fFileSpec.GetFullPath().c_str());
        return -1;
    }
    size = stripBytes;
    return 0;
}

bool CRawImageFile::OrientPreview(uint8_t* destination, uint64_t capacity, uint8_t* source, uint64_t sourceBytes,
                                  int32_t& width, int32_t& height)
{
    if (fKind != kKindPartnerBack || destination == nullptr || source == nullptr)
        return false;
    CTempOpen open(this, true);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return false;
    std::vector<CXPoint> sizes = GetPreviewSizes();
    // The caller's size is kept if it is that of the second preview, the one
    // ReadPartnerBackThumbnail reports for large previews. Any other size is replaced by the first
    // directory's, so width and height may change even when the method fails later.
    if (sizes.size() < 2 || sizes[1].x != width || sizes[1].y != height) {
        width = int32_t(std::min<uint32_t>(fImageFileDirectory->GetWidth(), INT32_MAX));
        height = int32_t(std::min<uint32_t>(fImageFileDirectory->GetHeight(), INT32_MAX));
    }
    const uint64_t pixels = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 3;
    if (pixels == 0 || pixels > sourceBytes) {
        DebugLog("Error! CRawImageFile::OrientPreview() %llu bytes hold no preview of %dx%d",
                 static_cast<unsigned long long>(sourceBytes), width, height);
        return false;
    }
    // The crop works in place, so the caller's source is changed. The capacity is tested after it,
    // since the cropped image is what gets written.
    CropToUserCrop(width, height, source);
    if (uint64_t(width) * uint64_t(height) * 3 > capacity)
        return false;
    const int32_t orientation = DirectoryOrientation(*fImageFileDirectory);
    OrientRGB8(width, height, source, destination, uint16_t(orientation));
    // The turn receives the stored sides; they are exchanged afterwards, so that the caller sees
    // the displayed ones.
    if (SwapsSides(orientation))
        std::swap(width, height);
    return true;
}
