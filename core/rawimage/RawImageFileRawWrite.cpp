// CRawImageFile: the geometry and multi-shot tables of a capture assembled in memory, put
// into its raw header before the file is written.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFilePrivate.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

constexpr uint32_t kDefaultCropOriginTag = 50719;
constexpr uint32_t kDefaultCropSizeTag = 50720;
// Bounds the table of SetMultiShot: 16 shots make 2 + 2 x 16 = 34 values.
constexpr int32_t kMaxShots = 16;
/// Samples byte-swapped per write of WriteRawData: 512 KiB of copy, whatever the capture.
constexpr uint64_t kSwapChunkSamples = 262144;

/// LONG, or SLONG when a value is negative.
int32_t LongTypeBySign(const int32_t* values, uint32_t count)
{
    // A tag has one type for all its values, so a single negative one decides: {-4, 10} is written
    // as SLONG, {4, 10} as LONG.
    for (uint32_t i = 0; i < count; ++i) {
        if (values[i] < 0)
            return kTypeSLong;
    }
    return kTypeLong;
}

}  // namespace

// The crop is stored as two tags, origin then size. If the second write fails, the new origin
// stays beside the old size, so a false return does not mean that nothing changed.
bool CRawImageFile::SetRawCrop(const CXRect& rect)
{
    if (fRawIFDs == nullptr)
        return false;
    const int32_t origin[2] = {rect.left, rect.top};
    const int32_t size[2] = {rect.GetWidth(), rect.GetHeight()};
    if (!fRawIFDs->SetMultiIntegerTag(kRawIfd, kDefaultCropOriginTag, origin, 2, LongTypeBySign(origin, 2)))
        return false;
    return fRawIFDs->SetMultiIntegerTag(kRawIfd, kDefaultCropSizeTag, size, 2, LongTypeBySign(size, 2));
}

// Stores the shot count, a -1, then two values per shot. A given positions array must hold 2 *
// shots values, and a null one leaves the pairs at zero.
bool CRawImageFile::SetMultiShot(int32_t shots, const int32_t* positions)
{
    if (fRawIFDs == nullptr || shots < 0 || shots > kMaxShots)
        return false;
    // Four shots give 2 + 8 = 10 values. The size is computed after the range check, so a negative
    // count cannot turn into a huge allocation.
    std::vector<int32_t> values(2 + 2 * size_t(shots), 0);
    values[0] = shots;
    // This negative entry also makes LongTypeBySign choose SLONG for the table, whatever the
    // positions are.
    values[1] = -1;
    if (positions != nullptr)
        std::copy(positions, positions + 2 * shots, values.begin() + 2);
    return fRawIFDs->SetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, values.data(), uint32_t(values.size()),
                                        LongTypeBySign(values.data(), uint32_t(values.size())));
}

bool CRawImageFile::WriteRawStrip(int32_t width, int32_t height, const uint16_t* data)
{
    if (fRawIFDs == nullptr || data == nullptr || width <= 0 || height <= 0)
        return false;
    const uint64_t count = uint64_t(width) * uint64_t(height);
    // The product is checked in 64 bits before it is used, because SetTagBytes below receives the
    // byte count, two per sample, narrowed to 32 bits.
    if (count > kMaxSampleCount) {
        DebugLog("Error! CRawImageFile::WriteRawStrip() %d x %d samples refused", width, height);
        return false;
    }
    return fRawIFDs->SetTagBytes(kRawIfd, kRawDataTag, data, uint32_t(count * 2), true, kTypeShort);
}

bool CRawImageFile::SetRgbRawBuffer(uint16_t* data, bool doubleSize)
{
    CXRect crop;
    // The crop gives the dimensions of the incoming data, so without a usable one the length of
    // the buffer cannot be worked out.
    if (fRawIFDs == nullptr || !CRawImageFileData::GetRawCrop(fRawIFDs.get(), &crop) || crop.IsEmpty()) {
        DebugLog("Error! CRawImageFile::SetRgbRawBuffer() no raw header or raw crop");
        return false;
    }
    // Three 16-bit components per pixel, at twice the width and height with doubleSize.
    const uint64_t bytes = uint64_t(doubleSize ? 24 : 6) * uint64_t(crop.GetWidth()) * uint64_t(crop.GetHeight());
    // A crop of 4000 x 3000 needs 72,000,000 bytes, or 288,000,000 with doubleSize. A total that
    // does not fit 32 bits yields no block and takes the error exit below.
    CRawTiffBuffer* block = bytes <= UINT32_MAX
                                ? fRawIFDs->GetTagBuffer(kRawIfd, kStripOffsets, uint32_t(bytes), true, 3, data)
                                : nullptr;
    if (block == nullptr || block->data == nullptr) {
        // Size and crop stay as they were: they must not describe data that is not there.
        DebugLog("Error! CRawImageFile::SetRgbRawBuffer() no data block of %llu bytes", (unsigned long long)bytes);
        return false;
    }
    // The new crop starts at (0,0), because the buffer holds just the cropped pixels and the old
    // margins no longer apply.
    CXRect rect(0, 0, crop.GetWidth(), crop.GetHeight());
    // A negative orientation is treated as no rotation. At 90 and 270 degrees the quotient is odd
    // (1 and 3), so width and height change places. A 4000 x 3000 crop at 90 degrees with
    // doubleSize ends as 6000 x 8000.
    const int32_t orientation = std::max(GetOrientation(), 0);
    if ((orientation / 90) % 2 == 1)
        rect = CXRect(0, 0, rect.GetHeight(), rect.GetWidth());
    if (doubleSize)
        rect = CXRect(0, 0, 2 * rect.GetWidth(), 2 * rect.GetHeight());
    SetRawSize(CXPoint(rect.GetWidth(), rect.GetHeight()));
    return SetRawCrop(rect);
}

bool CRawImageFile::SetSixShotBuffer(uint16_t* data, int32_t width, int32_t height, int32_t components,
                                     const sMultiShotTables& tables)
{
    if (fRawIFDs == nullptr)
        return false;
    CXRect crop;
    // The crop is read before the block and the raw size are replaced, since the doubled crop
    // below is derived from the original one.
    if (!CRawImageFileData::GetRawCrop(fRawIFDs.get(), &crop)) {
        DebugLog("CRawImageFileData::GetRawCrop() failed");
        return false;
    }
    const uint64_t bytes = width > 0 && height > 0 && components > 0
                               ? uint64_t(width) * uint64_t(height) * uint64_t(components) * 2
                               : 0;
    // Non-positive dimensions were turned into 0 above, so this one test refuses them together
    // with totals too large for the 32-bit block length.
    if (bytes == 0 || bytes > UINT32_MAX) {
        DebugLog("Error! CRawImageFile::SetSixShotBuffer() %d x %d x %d refused", width, height, components);
        return false;
    }
    CRawTiffBuffer* block =
        fRawIFDs->GetTagBuffer(kRawIfd, kStripOffsets, uint32_t(bytes), true, uint32_t(components), data);
    if (block != nullptr && block->data != nullptr) {
        SetRawSize(CXPoint(width, height));
        // Only six or more components double the crop: (10, 20, 2010, 1520) becomes (20, 40, 4020,
        // 3020). With the debug key the margins are dropped and the crop spans twice the given
        // width and height from the origin.
        if (components > 5) {
            // A six-shot capture has twice the resolution of its shots.
            CXRect doubled = IsDebugKeySet("Old6Margin")
                                 ? CXRect(0, 0, 2 * width, 2 * height)
                                 : CXRect(2 * crop.left, 2 * crop.top, 2 * crop.right, 2 * crop.bottom);
            if (!SetRawCrop(doubled)) {
                DebugLog("SetRawCrop() failed");
                return false;
            }
        }
    }

    // Each entry fills either longs or shorts and leaves the other null. The non-null pointer
    // later selects the 32-bit or the 16-bit setter.
    struct sTable {
        const char* name;
        uint32_t tag;
        int32_t type;
        const int32_t* longs;
        const int16_t* shorts;
        size_t size;
    } list[] = {
        {"hsMulti", kMultiHsMaker, kTypeSLong, tables.highSensitivity.data(), nullptr, tables.highSensitivity.size()},
        {"msMultiCol", kMsMultiColMaker, kTypeLong, tables.colour.data(), nullptr, tables.colour.size()},
        {"blemishList", kBlemishListMaker, kTypeSShort, nullptr, tables.blemishes.data(), tables.blemishes.size()},
        {"blackHotPixList", kBlackHotPixMaker, kTypeShort, nullptr, tables.blackHotPixels.data(),
         tables.blackHotPixels.size()},
        {"multiShotPosList", kMultiShotPosMaker, kTypeSShort, nullptr, tables.shotPositions.data(),
         tables.shotPositions.size()},
    };
    // Used only in the log and indexed in step with list, so a table added or moved there needs
    // the same change here.
    static const char* const kTagNames[] = {"kMultiHsMaker", "kMsMultiColMaker", "kBlemishListMaker",
                                            "kBlackHotPixMaker", "kMultiShotPosMaker"};
    bool result = true;
    for (size_t i = 0; i < std::size(list); ++i) {
        const sTable& t = list[i];
        // An empty table is not an error: its tag is left as it was and the loop goes on.
        if (t.size == 0) {
            DebugLog("CRawImageFile::SetSixShotBuffer() %s size=%d", t.name, int32_t(t.size));
            continue;
        }
        // Values are at most 4 bytes wide, so this bound keeps both the count and the byte length
        // within 32 bits. It has to be tested before the casts.
        const bool written =
            t.size <= UINT32_MAX / 4 &&
            (t.longs != nullptr ? fRawIFDs->SetMultiIntegerTag(kMakerNoteIfd, t.tag, t.longs, uint32_t(t.size), t.type)
                                : fRawIFDs->SetMultiShortTag(kMakerNoteIfd, t.tag, t.shorts, uint32_t(t.size), t.type));
        if (!written) {
            DebugLog("CRawImageFileData::SetMultiIntegerTag(%s) failed", kTagNames[i]);
            // The shot positions come last: the other tables stay written.
            if (t.tag != kMultiShotPosMaker)
                return false;
            // The failure is still reported to the caller, although the block and the other tables
            // have been stored.
            result = false;
        }
    }
    return result;
}

// Returns 0 on success and -1 on any failure. The samples are expected in the machine's own byte
// order and are converted here if the file uses the other one.
int32_t CRawImageFile::WriteRawData(const uint16_t* samples, uint64_t count)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (samples == nullptr || count == 0 || count > kMaxSampleCount) {
        DebugLog("Error! CRawImageFile::WriteRawData() %llu samples refused for %s", (unsigned long long)count, path);
        return -1;
    }
    CTempOpen open(this, false);
    // This check comes before the directory is touched, as the lines below use fImageFileDirectory
    // without testing it.
    if (!CanWriteDirectory(open, "WriteRawData"))
        return -1;
    // The tag is created at its full size before any sample is written, and the length is given in
    // samples because the type is SHORT.
    CStream* stream = fImageFileDirectory->NewTagStream(kRawDataTag, uint32_t(count), kTypeShort);
    if (stream == nullptr) {
        DebugLog("Error! CRawImageFile::WriteRawData() no room for %llu samples in %s", (unsigned long long)count,
                 path);
        return -1;
    }
    try {
        // When the orders match, the caller's buffer can be written in one call without a copy.
        if (!IsRawDataSwapped())
            return stream->WriteBytes(samples, size_t(count * 2)) == 0 ? 0 : -1;
        // The caller's samples are never swapped in place: a failed write must not leave
        // them in the file's byte order.
        std::vector<uint16_t> chunk(size_t(std::min(count, kSwapChunkSamples)));
        for (uint64_t done = 0; done < count;) {
            // The last piece is usually shorter: 600,000 samples go out as 262,144, 262,144 and
            // 75,712.
            const uint64_t n = std::min<uint64_t>(chunk.size(), count - done);
            std::memcpy(chunk.data(), samples + done, size_t(n * 2));
            CImageFileDirectory::SwapShorts(chunk.data(), n * 2);
            // A failure here ends the write with the earlier pieces already in the stream, so
            // after -1 the tag's contents are incomplete.
            if (stream->WriteBytes(chunk.data(), size_t(n * 2)) != 0)
                return -1;
            done += n;
        }
        return 0;
    } catch (const std::exception& e) {
        DebugLog("Error! CRawImageFile::WriteRawData() %s: %s", path, e.what());
        return -1;
    }
}

// Hands out the stream so that the caller can write the samples piece by piece. No byte swapping
// is done here, unlike in WriteRawData. The caller must not delete the stream and must test for
// null.
CStream* CRawImageFile::NewRawDataStream(uint64_t count)
{
    if (count == 0 || count > kMaxSampleCount)
        return nullptr;
    // The stream belongs to the directory: the file stays open until the next Write.
    KeepOpen();
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "NewRawDataStream"))
        return nullptr;
    return fImageFileDirectory->NewTagStream(kRawDataTag, uint32_t(count), kTypeShort);
}

CRawTiffHeader* CRawImageFile::SetRawTiffHeader(std::unique_ptr<CRawTiffHeader> header)
{
    // A null header is replaced by an empty one, so fRawIFDs is set after this call in either
    // case. The previous header is let go, so pointers obtained from it must not be used
    // afterwards. The returned pointer remains owned by this object.
    fRawIFDs = header != nullptr ? std::move(header) : std::make_unique<CRawTiffHeader>();
    return fRawIFDs.get();
}
