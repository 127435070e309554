// Raw data reading: the samples of IFD 1, uncompressed or lossless JPEG, with the top black
// rows in front when asked, and the raw correction a file still needs, run while reading.

#include "core/rawfile/RawImageFileData.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/codecs/LosslessJpegReader.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/LosslessStripReader.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

using namespace TiffTags;

namespace {

// Samples of one read; counts of 2^31 and more are no image of this system.
constexpr uint64_t kMaxSamples = (uint64_t(1) << 31) - 1;
// Bits of the raw correction word. In the applied word a set bit marks a step that the samples
// count as having had; in the wanted word it marks a step they should have, so wanted & ~applied
// is what is left to run.
constexpr uint64_t kCorrectionCteApplied = 0x2000;
constexpr uint64_t kCorrectionCteWanted = 0x4000;
constexpr uint64_t kCorrectionNoCcdFile = 0x400;
constexpr uint64_t kCorrectionAlways = 0x100 | 0x8000;
constexpr uint64_t kCorrectionFull = 0x800 | 0x1000;
// Bit 32 lies beyond a 32-bit integer, so the correction words and their masks have to stay
// uint64_t.
constexpr uint64_t kWhiteLevelDoubled = uint64_t(1) << 32;
constexpr int32_t kCalibrationMode = 7;
// Raw samples are read a piece at a time and each piece put into host order while it is
// still in the cache, so that the order costs no second pass over the whole image.
constexpr size_t kReadChunkBytes = size_t(1) << 20;

// The operands are widened to int for the shifts, and the cast back to 16 bits drops what moved
// past the top: 0x1234 gives 0x123400 | 0x12, cut to 0x3412.
void SwapInPlace(uint16_t* values, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        values[i] = uint16_t(values[i] << 8 | values[i] >> 8);
}

// Reads count 16-bit values in the stream's byte order into host order.
void ReadSamples(CStream& stream, uint16_t* destination, uint64_t count)
{
    // The swap flag set means big-endian values.
    const bool swap = stream.GetSwap() != (std::endian::native == std::endian::big);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(destination);
    uint64_t total = 2 * count;
    for (uint64_t done = 0; done < total;) {
        // The chunk size and the total are both even, so no piece splits a sample and done / 2 is
        // the exact index of the piece's first sample.
        size_t n = size_t(std::min<uint64_t>(total - done, kReadChunkBytes));
        stream.ReadBytes(bytes + done, n);
        if (swap)
            SwapInPlace(destination + done / 2, n / 2);
        done += n;
    }
}

// Returns false in every case, so that a caller can leave with "return Fail(...)". Only a caller
// that passes a flag has its buffer emptied; with a null flag the buffer keeps whatever it held.
bool Fail(CRawSampleBuffer& buffer, int32_t* failed)
{
    if (failed != nullptr) {
        buffer.Reset();
        *failed = 1;
    }
    return false;
}

// Copies the whole rows of count samples (rows of rowSamples) that fit into capacity.
uint64_t CopyRowsThatFit(uint16_t* destination, uint64_t capacity, const uint16_t* source, uint64_t count,
                         uint64_t rowSamples)
{
    uint64_t n = count;
    // Rounds down to whole rows: a capacity of 1000 samples with rows of 300 copies 900, so no row
    // ends up partly filled.
    if (capacity < count && rowSamples > 0)
        n = capacity / rowSamples * rowSamples;
    std::memcpy(destination, source, size_t(n) * 2);
    return n;
}

// The decoder's frame must be the image the header describes: its rows as wide, and at
// least as many of them as are to be decoded.
bool FrameMatches(const CLosslessJpegReader& reader, uint64_t rowSamples, uint64_t rows)
{
    const sJpegFrame* frame = reader.GetFrame();
    return frame != nullptr && reader.GetRowWidth() == rowSamples && uint64_t(frame->y) >= rows;
}

// The strip read into memory whole and decoded in one call, or in bands of band rows (the
// debug key "TileMulti"), or only its first rows when the destination holds no more.
bool DecodeWhole(CStream& stream, uint32_t offset, uint32_t length, uint16_t* destination, uint16_t* end,
                 uint64_t rowSamples, uint64_t rows, int32_t band, CProgress* progress)
{
    std::vector<uint8_t> scratch(size_t(length) + 8, 0);
    stream.SetPosition(offset);
    stream.ReadBytes(scratch.data(), length);
    CLosslessJpegReader reader;
    reader.SetInputBuffer(scratch.data(), length);
    reader.SetProgress(progress);
    reader.SetOutputEnd(end);
    // The headers are decoded first, with no rows asked for, so that a frame of the wrong width or
    // with too few rows is refused before the row loop starts.
    if (reader.Decode(destination, CLosslessJpegReader::kDecodeHeaders, 0) < 0 ||
        !FrameMatches(reader, rowSamples, rows))
        return false;
    // Without a band height all the rows form one band, limited to what the decoder's int32_t row
    // count can hold.
    if (band <= 0)
        band = int32_t(std::min<uint64_t>(rows, INT32_MAX));
    for (uint64_t done = 0; done < rows;) {
        uint64_t count = std::min<uint64_t>(uint64_t(band), rows - done);
        int32_t result =
            reader.Decode(destination + done * rowSamples, CLosslessJpegReader::kDecodeContinue, int32_t(count));
        done += count;
        // The result is compared with the running total, not with this band alone: for 100 rows in
        // bands of 40 it must reach 40, 80 and then 100 rows of samples. The limit kMaxSamples
        // keeps that total within int32_t.
        if (result <= 0 || uint64_t(result) < done * rowSamples)
            return false;
    }
    return true;
}

// The strips of the raw data, when the file has several that each begin at a restart of the
// coder (as the capture writer lays them out): RowsPerStrip rows each, the last one shorter,
// each inside the file. Empty otherwise; the data is then read as one stream.
std::vector<sLosslessStrip> FindStrips(const CRawTiffHeader* header, uint64_t rows, uint64_t streamSize)
{
    constexpr uint32_t kMaxStrips = 500;
    std::vector<sLosslessStrip> strips;
    const CRawTiffTag* offsetsTag = header->GetTag(kRawIfd, kStripOffsets);
    const CRawTiffTag* countsTag = header->GetTag(kRawIfd, kStripByteCounts);
    int32_t rowsPerStrip = 0;
    // The strip count must equal the rows divided by rowsPerStrip, rounded up: 1000 rows at 300
    // per strip need (1000 + 299) / 300 = 4 strips, the last one covering rows 900 to 999.
    if (offsetsTag == nullptr || countsTag == nullptr || offsetsTag->count < 2 || offsetsTag->count > kMaxStrips ||
        countsTag->count != offsetsTag->count || !header->GetIntegerTag(kRawIfd, kRowsPerStrip, rowsPerStrip) ||
        rowsPerStrip <= 0 || (rows + uint64_t(rowsPerStrip) - 1) / uint64_t(rowsPerStrip) != offsetsTag->count)
        return strips;
    std::vector<int32_t> offsets(kMaxStrips), counts(kMaxStrips);
    // On the way in n and m give the room in the vectors, on the way out the number of values
    // delivered, which has to agree with the tags' own counts.
    uint32_t n = kMaxStrips, m = kMaxStrips;
    if (!header->GetMultiIntegerTag(kRawIfd, kStripOffsets, offsets.data(), &n) ||
        !header->GetMultiIntegerTag(kRawIfd, kStripByteCounts, counts.data(), &m) || n != offsetsTag->count ||
        m != n)
        return strips;
    for (uint32_t i = 0; i < n; ++i) {
        sLosslessStrip strip;
        // The header hands out signed values. The cast restores offsets from 2 GB upwards, which
        // arrive here as negative numbers.
        strip.position = uint32_t(offsets[i]);
        strip.length = uint32_t(counts[i]);
        strip.firstRow = int32_t(uint64_t(i) * uint64_t(rowsPerStrip));
        strip.endRow = int32_t(std::min<uint64_t>(rows, uint64_t(strip.firstRow) + uint64_t(rowsPerStrip)));
        // One empty strip or one outside the file discards the whole list, because a partial list
        // would leave rows of the image undecoded.
        if (strip.length == 0 || !RangeInFile(strip.position, strip.length, streamSize))
            return {};
        strips.push_back(strip);
    }
    return strips;
}

// The whole image decoded from the strips side by side when each begins at a restart of the
// coder, else as one stream from offset (progress is shown for one stream only).
bool DecodeStreamed(CStream& stream, const std::vector<sLosslessStrip>& strips, uint32_t offset, uint32_t length,
                    uint16_t* destination, uint16_t* end, uint64_t rowSamples, uint64_t rows, CProgress* progress)
{
    CLosslessStripReader reader(stream, rowSamples, rows);
    CLosslessStripReader::eStripsResult result = reader.DecodeStrips(strips, destination, end);
    // Only kNoRestartStrips leads on to the single stream. Any other result is final, so strips
    // that failed to decode are not tried again as one stream.
    if (result != CLosslessStripReader::kNoRestartStrips)
        return result == CLosslessStripReader::kStripsDecoded;
    return reader.DecodeStream(offset, length, destination, end, progress);
}

// Accepts "100VRNBL" but neither "VRNBL", which has no digits, nor "100VRNBL2": the comparison
// covers everything after the digits, and it is case-sensitive.
bool IsRunOfDigitsThenVrnbl(const std::string& name)
{
    constexpr const char* kSuffix = "VRNBL";
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
    return digits > 0 && name.compare(digits, std::string::npos, kSuffix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CRawSampleBuffer

bool CRawSampleBuffer::Allocate(uint64_t count)
{
    // Emptied before any check, so a refused count or a failed allocation leaves an empty buffer
    // and not the former samples.
    Reset();
    if (count == 0 || count > kMaxSamples)
        return false;
    if (!block_.Allocate(size_t(count) * 2, true)) {
        DebugLog("Error! CRawSampleBuffer::Allocate() no memory for %llu samples", (unsigned long long)count);
        return false;
    }
    data_ = reinterpret_cast<uint16_t*>(block_.Data());
    capacity_ = count;
    return true;
}

// Takes over the array without copying it. A null array gives an empty buffer whatever the count
// says, so capacity_ is nonzero only when there is memory behind data_.
void CRawSampleBuffer::Adopt(std::unique_ptr<uint16_t[]> samples, uint64_t count)
{
    Reset();
    owned_ = std::move(samples);
    data_ = owned_.get();
    capacity_ = data_ != nullptr ? count : 0;
}

// Only block_ and owned_ free memory. data_ is a plain view, so samples that belong to neither of
// them are forgotten here and stay allocated.
void CRawSampleBuffer::Reset()
{
    block_.Reset();
    owned_.reset();
    data_ = nullptr;
    capacity_ = 0;
}

// An array in owned_ is moved out as it is, while samples in block_ are copied, because the
// returned pointer frees its memory with delete[]. Samples held by neither give null. The buffer
// is empty afterwards, whatever the result.
std::unique_ptr<uint16_t[]> CRawSampleBuffer::Release()
{
    std::unique_ptr<uint16_t[]> samples = std::move(owned_);
    if (samples == nullptr && !block_.IsEmpty()) {
        try {
            // The array is left uninitialised on purpose: the copy that follows fills all of it,
            // and clearing a whole image first would be wasted work.
            samples = std::make_unique_for_overwrite<uint16_t[]>(size_t(capacity_));
            std::memcpy(samples.get(), block_.Data(), size_t(capacity_) * 2);
        } catch (const std::bad_alloc&) {
            DebugLog("Error! CRawSampleBuffer::Release() no memory for %llu samples", (unsigned long long)capacity_);
            samples.reset();
        }
    }
    Reset();
    return samples;
}

// ---------------------------------------------------------------------------------------
// Reading

bool CRawImageFileData::ReadRaw(CRawTiffHeader* header, CStream* stream, CRawSampleBuffer& buffer, CXPoint& size,
                                uint64_t skipPixels, uint32_t* topBlackCount, CProgress* progress, int32_t* failed)
{
    // A non-null topBlackCount asks for the top black rows and receives the number of samples
    // placed in front of the image. It stays 0 when the file has none, so the image then begins at
    // the start of the buffer.
    if (topBlackCount != nullptr)
        *topBlackCount = 0;
    if (header == nullptr || stream == nullptr) {
        DebugLog("Error! CRawImageFileData::ReadRaw() without %s", header == nullptr ? "header" : "stream");
        return Fail(buffer, failed);
    }
    // On entry size is the extent the caller asks for, on return the header's raw size, so the
    // request must be saved before size is overwritten. It matters only for reads that skip
    // pixels.
    const uint64_t requested = size.x > 0 && size.y > 0 ? uint64_t(size.x) * uint64_t(size.y) : 0;
    uint32_t offset = 0, length = 0;
    CXPoint raw;
    if (!GetRawDataPosition(header, &offset, &length) || !GetRawSize(header, &raw))
        return Fail(buffer, failed);
    const uint64_t components = uint64_t(GetComponentCount(header));
    const uint64_t rowSamples = raw.x > 0 ? uint64_t(raw.x) * components : 0;
    const uint64_t n = raw.y > 0 ? rowSamples * uint64_t(raw.y) : 0;
    if (n == 0 || n > kMaxSamples) {
        DebugLog("Error! CRawImageFileData::ReadRaw() raw size %d x %d x %d", raw.x, raw.y, int(components));
        return Fail(buffer, failed);
    }
    size = raw;
    const uint64_t streamSize = stream->GetSize();

    // The top black rows go in front of the image, in a buffer of their own size.
    uint64_t resOffset = 0;
    uint32_t blackOffset = 0, blackBytes = 0;
    if (topBlackCount != nullptr && GetTopBlackDataInfo(header, &blackOffset, &blackBytes)) {
        const uint64_t h = blackBytes / 2;
        if (!RangeInFile(blackOffset, blackBytes, streamSize) || n + h > kMaxSamples) {
            DebugLog("Error! CRawImageFileData::ReadRaw() top black data of %u bytes at %u lies past the file's end",
                     blackBytes, blackOffset);
            return Fail(buffer, failed);
        }
        // Allocate() drops whatever the buffer held, so a read with top black rows never lands in
        // memory the caller supplied. A caller that wants its own memory filled has to pass a null
        // topBlackCount.
        if (!buffer.Allocate(n + h))
            return Fail(buffer, failed);
        stream->SetPosition(blackOffset);
        ReadSamples(*stream, buffer.Data(), h);
        resOffset = h;
        *topBlackCount = uint32_t(h);
    } else if (buffer.IsEmpty()) {
        if (!buffer.Allocate(n))
            return Fail(buffer, failed);
    } else if (buffer.Capacity() < n) {
        // Not an error: the row count computed below is cut to the capacity, and the read goes on
        // with fewer rows.
        DebugLog("CRawImageFileData::ReadRaw buffer too small %u > %lu", unsigned(n), (unsigned long)buffer.Capacity());
    }
    if (buffer.IsEmpty()) {
        DebugLog("CRawImageFileData::ReadRaw *bufh = NULL");
        return Fail(buffer, failed);
    }
    // Keeps the unsigned subtraction in the row count below from wrapping round to a huge number
    // of rows.
    if (buffer.Capacity() < resOffset) {
        DebugLog("CRawImageFileData::ReadRaw resOffset after buffer %u %lu", unsigned(resOffset),
                 (unsigned long)buffer.Capacity());
        return Fail(buffer, failed);
    }
    // A buffer that cannot hold the image gets the whole rows that fit, never more.
    uint64_t rows = std::min<uint64_t>(uint64_t(raw.y), (buffer.Capacity() - resOffset) / rowSamples);
    if (rows == 0) {
        DebugLog("Error! CRawImageFileData::ReadRaw() buffer of %llu samples holds no row of %llu",
                 (unsigned long long)buffer.Capacity(), (unsigned long long)rowSamples);
        return Fail(buffer, failed);
    }
    uint16_t* destination = buffer.Data() + resOffset;

    if (IsRawDataCompressed(header)) {
        if (skipPixels != 0) {
            // A lossless JPEG stream can only be decoded from its start.
            DebugLog("Error! CRawImageFileData::ReadRaw() cannot skip %llu pixels of compressed data",
                     (unsigned long long)skipPixels);
            return Fail(buffer, failed);
        }
        if (length == 0 || !RangeInFile(offset, length, streamSize)) {
            DebugLog("Error! CRawImageFileData::ReadRaw() %u bytes of compressed data at %u lie outside the file",
                     length, offset);
            return Fail(buffer, failed);
        }
        // Running out of memory for the strip data, or an exception from the stream or the
        // decoder, ends as an ordinary failure through Fail() and does not reach the caller as an
        // exception.
        try {
            int32_t band = 0;
            if (gDebugManager == nullptr || !gDebugManager->LookupInt("TileMulti", band) || band <= 0)
                band = 0;
            // Only a complete image without a debug band height takes the streamed way. A buffer
            // that holds fewer rows needs DecodeWhole(), which stops after the rows it is given.
            bool decoded = band == 0 && rows == uint64_t(raw.y)
                               ? DecodeStreamed(*stream, FindStrips(header, rows, streamSize), offset, length,
                                                destination, buffer.Data() + buffer.Capacity(), rowSamples, rows,
                                                progress)
                               : DecodeWhole(*stream, offset, length, destination, buffer.Data() + buffer.Capacity(),
                                             rowSamples, rows, band, progress);
            if (!decoded) {
                DebugLog("Error! CRawImageFileData::ReadRaw() compressed data is no image of %d x %d x %d", raw.x,
                         raw.y, int(components));
                return Fail(buffer, failed);
            }
        } catch (...) {
            DebugLog("CRawImageFileData::ReadRaw() catch");
            return Fail(buffer, failed);
        }
    } else {
        const uint64_t stored = length / 2;
        // A one-component strip may be as short as one byte per pixel: at 100 x 50 pixels the full
        // data is 10000 bytes, yet 5000 are accepted, giving 2500 samples followed by zeros. With
        // more components every sample must be there.
        if (!(stored >= n || (components == 1 && length >= uint64_t(raw.x) * uint64_t(raw.y)))) {
            DebugLog("CRawImageFileData::ReadRaw() Invalid image size: expected %d got %d", int(n), int(stored));
            return Fail(buffer, failed);
        }
        if (!RangeInFile(offset, length, streamSize)) {
            DebugLog("Error! CRawImageFileData::ReadRaw() %u bytes of raw data at %u lie past the file's end", length,
                     offset);
            return Fail(buffer, failed);
        }
        // The requested extent limits the rows only when pixels are skipped: a request of 6000 x
        // 100 on rows 6000 pixels wide reads at most 100 rows.
        if (skipPixels != 0)
            rows = std::min<uint64_t>(rows, requested / uint64_t(raw.x));
        const uint64_t skipBytes = 2 * components * skipPixels;
        // The first test also covers a skip so large that the product in skipBytes wrapped round.
        // Once both pass, length - skipBytes cannot go below zero.
        if (skipPixels > n || skipBytes > length) {
            DebugLog("Error! CRawImageFileData::ReadRaw() skip of %llu pixels passes the strip's end",
                     (unsigned long long)skipPixels);
            return Fail(buffer, failed);
        }
        const uint64_t wanted = rows * rowSamples;
        // Reading stops at the strip's end and not at the file's end. With 20000 bytes and 2000
        // one-component pixels skipped, 4000 bytes are passed over and at most 8000 samples are
        // read.
        const uint64_t there = std::min<uint64_t>(wanted, (length - skipBytes) / 2);
        stream->SetPosition(uint64_t(offset) + skipBytes);
        ReadSamples(*stream, destination, there);
        if (there < wanted) {
            // A short one-component strip: its samples, then zeros where it has none.
            DebugLog("Warning! CRawImageFileData::ReadRaw() strip ends %llu samples early; they read as 0",
                     (unsigned long long)(wanted - there));
            std::memset(destination + there, 0, size_t(wanted - there) * 2);
        }
    }
    if (failed != nullptr)
        *failed = 0;
    return true;
}

// ---------------------------------------------------------------------------------------
// Correction while reading

void CRawImageFileData::GetRawCorrectionFlags(uint64_t* applied, uint64_t* extra, uint64_t* wanted) const
{
    // Both words start from the correction recorded in the header, so a step already recorded is
    // also part of the wanted word. Each of the three output pointers may be null.
    uint64_t done = GetRawCorrection(header_);
    uint64_t want = done;
    // The CTE bits are wanted for sensors other than CMOS only. The debug key keeps the applied
    // bit from being added, while the wanted bit is added regardless.
    if (!IsCmosSensor(GetCCDType(header_))) {
        if (!IsDebugKeySet("ignoreDiffCteVBit"))
            want |= kCorrectionCteApplied;
        want |= kCorrectionCteWanted;
    }
    // want began as a copy of the recorded word and may have brought this bit along. It is cleared
    // so that the word ReadCorrectedRaw() stores after a correction run does not carry it.
    want &= ~kWhiteLevelDoubled;
    want |= kCorrectionAlways;
    bool databaseMode = IsDebugKeySet("DataBaseMode");
    // Called without a text buffer, so only the presence of the entry counts. Without it, database
    // mode marks the full correction steps as done, which keeps them out of the extra word.
    if (GetCalibrationText("FULLRAWCORRECTION", nullptr, 0, nullptr, false))
        want |= kCorrectionFull;
    else if (databaseMode)
        done |= kCorrectionFull;
    if (applied != nullptr)
        *applied = done;
    if (wanted != nullptr)
        *wanted = want;
    // Example in database mode, no CMOS sensor, no debug key or calibration entry, recorded word
    // 0x400: want becomes 0xE500, done becomes 0x1C00, and extra is 0xE500 & ~0x1C00 = 0xE100.
    if (extra != nullptr)
        *extra = databaseMode ? want & ~done : 0;
}

// Outside database mode extra is 0, and the answer then rests on the CTE step alone: not yet
// applied, not switched off by the debug key, and not a sensor of type 18 or 19. The three words
// are filled in whatever the answer.
bool CRawImageFileData::CorrectsOnRead(uint64_t& applied, uint64_t& extra, uint64_t& wanted) const
{
    GetRawCorrectionFlags(&applied, &extra, &wanted);
    const bool cteOnRead = (applied & kCorrectionCteApplied) == 0 && !IsDebugKeySet("ignoreDiffCteVBit") &&
                           !IsSensorType18Or19(GetCCDType(header_));
    return extra != 0 || cteOnRead;
}

// True only when the stored samples are what ReadCorrectedRaw() would deliver: no correction that
// can run, one component, uncompressed and complete. The samples at offset are still in the
// stream's byte order. On false, offset and size are left untouched.
bool CRawImageFileData::GetUnchangedRawData(uint64_t& offset, CXPoint& size) const
{
    uint64_t applied = 0, extra = 0, wanted = 0;
    uint32_t recordOffset = 0, recordBytes = 0;
    if (header_ == nullptr || stream_ == nullptr ||
        (CorrectsOnRead(applied, extra, wanted) && GetCorrectionDataInfo(header_, &recordOffset, &recordBytes)))
        return false;
    uint32_t at = 0, length = 0;
    CXPoint raw;
    if (!GetRawDataPosition(header_, &at, &length) || !GetRawSize(header_, &raw) || raw.x <= 0 || raw.y <= 0 ||
        GetComponentCount(header_) != 1 || IsRawDataCompressed(header_))
        return false;
    const uint64_t n = uint64_t(raw.x) * uint64_t(raw.y);
    // Stricter than ReadRaw(), which fills a short strip with zeros: here the file itself must
    // contain every sample.
    if (n > kMaxSamples || length / 2 < n || !RangeInFile(at, length, stream_->GetSize()))
        return false;
    offset = at;
    size = raw;
    return true;
}

// Puts the samples into host order like the other reads, but checks no range: the caller must keep
// offset and count inside the file. It moves the stream's position.
void CRawImageFileData::ReadSamplesAt(CStream& stream, uint64_t offset, uint16_t* destination, uint64_t count)
{
    stream.SetPosition(offset);
    ReadSamples(stream, destination, count);
}

// Takes one of three ways: a plain ReadRaw() when nothing is to be or can be corrected, a
// Reprocess() run when database mode finds missing steps, or else the CTE correction alone. The
// two correcting ways deliver the image from its first row; skipPixels applies to the plain read.
bool CRawImageFileData::ReadCorrectedRaw(CRawSampleBuffer& buffer, CXPoint& size, uint64_t skipPixels,
                                         CProgress* progress, int32_t blackLevel, int32_t* failed)
{
    uint64_t applied = 0, extra = 0, wanted = 0;
    if (!CorrectsOnRead(applied, extra, wanted))
        return ReadRaw(header_, stream_, buffer, size, skipPixels, nullptr, progress, failed);

    // Without a correction data record nothing can correct the samples: they are delivered
    // as read. With a record the correction must run; without its service the read fails.
    uint32_t recordOffset = 0, recordBytes = 0;
    if (!GetCorrectionDataInfo(header_, &recordOffset, &recordBytes)) {
        DebugTrace("CRawImageFileData::ReadCorrectedRaw() no correction data record; samples delivered uncorrected");
        return ReadRaw(header_, stream_, buffer, size, skipPixels, nullptr, progress, failed);
    }
    // A black level given by the caller takes precedence. The header's value stands in only when
    // none was given, and only for the Reprocess() run.
    if (extra != 0 && blackLevel <= 0 && (wanted & kWhiteLevelDoubled) == 0) {
        uint16_t level = 0;
        if (GetBlackLevel(header_, &level))
            blackLevel = level;
    }
    // The correction reads the whole image with its top black rows into a buffer of its own.
    CRawSampleBuffer raw;
    CXPoint rawSize;
    uint32_t topBlack = 0;
    // The inner read has a flag of its own, so that a failure there empties only raw. What happens
    // to the caller's buffer and flag is decided by Fail() in the next step.
    int32_t rawFailed = 0;
    if (!ReadRaw(header_, stream_, raw, rawSize, 0, &topBlack, progress, &rawFailed))
        return Fail(buffer, failed);
    size = rawSize;
    const uint64_t rowSamples = uint64_t(rawSize.x) * uint64_t(GetComponentCount(header_));
    const uint64_t n = rowSamples * uint64_t(rawSize.y);

    if (extra != 0) {
        std::unique_ptr<CCameraData> data = CreateCameraData(applied, blackLevel);
        if (data == nullptr) {
            DebugLog("Error! CRawImageFileData::ReadCorrectedRaw() the raw correction of the file cannot run");
            return Fail(buffer, failed);
        }
        // The pointer is to the start of the black rows, with their length in samples, while the
        // image length is in bytes. raw has to stay alive until Reprocess() has returned.
        data->SetRawData(raw.Data(), topBlack, n * 2);
        std::unique_ptr<uint16_t[]> corrected;
        ResultCode result = data->Reprocess(corrected, wanted);
        if (result < 0 || corrected == nullptr) {
            DebugLog("Error! CRawImageFileData::ReadCorrectedRaw() correction run failed (0x%08X)", unsigned(result));
            return Fail(buffer, failed);
        }
        // Recorded only after a successful run; a failed one returns earlier and leaves the
        // header's word as it was.
        SetRawCorrection(header_, wanted);
        // An empty buffer, or one that owns its memory, simply takes over the corrected array.
        // Memory that belongs to the caller must be filled in place, so there the samples are
        // copied.
        if (buffer.IsEmpty() || buffer.IsOwned()) {
            buffer.Adopt(std::move(corrected), n);
        } else {
            if (buffer.Capacity() < n)
                DebugLog("CRawImageFileData::ReadRaw buffer too small %u > %lu", unsigned(n),
                         (unsigned long)buffer.Capacity());
            CopyRowsThatFit(buffer.Data(), buffer.Capacity(), corrected.get(), n, rowSamples);
        }
        if (failed != nullptr)
            *failed = 0;
        return true;
    }

    // The CTE correction of CCD captures whose capture did not apply it.
    std::unique_ptr<CQubrixQFCalibration> calibration = CreateQFCalibration(applied, blackLevel, nullptr);
    if (calibration == nullptr) {
        DebugLog("Error! CRawImageFileData::ReadCorrectedRaw() no calibration for the CTE correction");
        return Fail(buffer, failed);
    }
    if (buffer.IsEmpty() && !buffer.Allocate(n))
        return Fail(buffer, failed);
    // CorrectImage() is told to deliver n samples, so a smaller buffer cannot be its destination.
    // The image is then corrected in scratch, and the whole rows that fit are copied afterwards.
    bool fits = buffer.Capacity() >= n;
    CRawSampleBuffer scratch;
    if (!fits) {
        DebugLog("CRawImageFileData::ReadRaw buffer too small %u > %lu", unsigned(n), (unsigned long)buffer.Capacity());
        if (!scratch.Allocate(n))
            return Fail(buffer, failed);
    }
    uint16_t* destination = fits ? buffer.Data() : scratch.Data();
    // The black rows go first, marked by the true argument, and the image behind them second. Both
    // calls get the same destination, so the image must come last for its samples to be the ones
    // that remain.
    bool corrected = calibration->CorrectImage(raw.Data(), topBlack, true, destination, n, kCalibrationMode) &&
                     calibration->CorrectImage(raw.Data() + topBlack, n, false, destination, n, kCalibrationMode);
    if (!corrected) {
        DebugLog("Error! CRawImageFileData::ReadCorrectedRaw() CTE correction failed");
        return Fail(buffer, failed);
    }
    if (!fits)
        CopyRowsThatFit(buffer.Data(), buffer.Capacity(), destination, n, rowSamples);
    if (failed != nullptr)
        *failed = 0;
    return true;
}

// Wraps the caller's memory for the length of the call, so the result lies in buffer itself. If
// capacity is below the image, only whole rows are delivered while size still reports the full raw
// size.
bool CRawImageFileData::ReadCorrectedRawInto(uint16_t* buffer, uint64_t capacity, CXPoint& size, uint64_t skipPixels,
                                             CProgress* progress, int32_t blackLevel, int32_t* failed)
{
    if (buffer == nullptr || capacity == 0) {
        DebugLog("Error! CRawImageFileData::ReadCorrectedRawInto() without a buffer");
        if (failed != nullptr)
            *failed = 1;
        return false;
    }
    CRawSampleBuffer samples(buffer, capacity);
    return ReadCorrectedRaw(samples, size, skipPixels, progress, blackLevel, failed);
}

// Builds the calibration from the capture's correction data record, or from a calibration file on
// disk when folderHint leads to one. The record must exist in both cases: without it the result is
// null and no file is looked for.
std::unique_ptr<CQubrixQFCalibration> CRawImageFileData::CreateQFCalibration(uint64_t flags, int32_t blackLevel,
                                                                             const char* folderHint)
{
    uint32_t offset = 0, byteCount = 0;
    if (stream_ == nullptr || !GetCorrectionDataInfo(header_, &offset, &byteCount))
        return nullptr;
    if (!RangeInFile(offset, byteCount, stream_->GetSize())) {
        DebugLog("Error! CRawImageFileData::CreateQFCalibration() %u bytes of correction data at %u lie past the "
                 "file's end",
                 byteCount, offset);
        return nullptr;
    }
    // The calibration is read from the source's current position, so the stream is placed at the
    // record here and a calibration file is rewound to 0 below.
    stream_->SetPosition(offset);
    CStream* source = stream_;
    std::unique_ptr<CStream> calibrationFile;

    const int32_t sensorType = GetCCDType(header_);
    if (folderHint != nullptr && *folderHint != 0 && (flags & kCorrectionNoCcdFile) == 0 &&
        IsSensorType12Or14Or16(sensorType)) {
        // The back's own calibration file lies beside the capture, or for a capture on a
        // camera card (DCIM/<digits>VRNBL/) at the card's root.
        char name[32];
        // The file's name is the upper half of the 64-bit image ID as a signed decimal number: an
        // ID of 0x0000ABCD00000001 gives 43981.CCD.
        std::snprintf(name, sizeof name, "%d.CCD", int32_t(uint32_t(GetImageUniqueID(header_) >> 32)));
        std::filesystem::path folder = std::filesystem::path(folderHint).parent_path();
        // For a capture in DCIM/100VRNBL the search climbs two levels, to the folder that holds
        // DCIM. If 100VRNBL lies in some other folder, it climbs one level only.
        if (IsRunOfDigitsThenVrnbl(folder.filename().string())) {
            folder = folder.parent_path();
            if (folder.filename() == "DCIM")
                folder = folder.parent_path();
        }
        std::string path = (folder / name).string();
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) {
            CFileSpec spec(path.c_str(), int32_t(CFileSpec::kReadOnlyNoMap));
            if (gStreamFactory != nullptr)
                calibrationFile = gStreamFactory->NewFileStream(spec);
            uint64_t fileSize = calibrationFile != nullptr ? calibrationFile->GetSize() : 0;
            // The size must fit the 32-bit byteCount. A file that is empty, too large or cannot be
            // opened is dropped, and source still points to the record in the capture.
            if (calibrationFile == nullptr || fileSize == 0 || fileSize > UINT32_MAX) {
                DebugLog("Warning! CRawImageFileData::CreateQFCalibration() calibration file %s not usable",
                         path.c_str());
                calibrationFile.reset();
            } else {
                // A cleared swap flag means little-endian values, so the file is read in that
                // order whatever the byte order of the capture.
                calibrationFile->SetSwap(false);
                StoreCcdCalibrationFile(*calibrationFile);
                calibrationFile->SetPosition(0);
                source = calibrationFile.get();
                byteCount = uint32_t(fileSize);
            }
        }
    }
    std::unique_ptr<CQubrixQFCalibration> calibration = NewQubrixQFCalibration(*source, byteCount, flags, blackLevel);
    // The file is closed as soon as the calibration is built. source may point to it and must not
    // be used from here on.
    calibrationFile.reset();
    if (calibration == nullptr)
        return nullptr;
    CXPoint topBlack;
    if (GetTopBlackSize(header_, &topBlack))
        calibration->SetTopBlackSize(topBlack);
    uint8_t imprint[64] = {0};
    // A failed call may have filled part of the array, so it is cleared again and the gains are
    // set from zeros rather than from a mixture.
    if (!GetImprint(header_, imprint))
        std::memset(imprint, 0, sizeof imprint);
    calibration->SetColorGains(imprint);
    return calibration;
}

// The calibration is made first, so a file without usable correction data yields null before any
// camera data is created. On success the returned object owns the calibration. The null folder
// hint keeps the search for a calibration file out of this path.
std::unique_ptr<CCameraData> CRawImageFileData::CreateCameraData(uint64_t flags, int32_t blackLevel)
{
    if (header_ == nullptr)
        return nullptr;
    std::unique_ptr<CQubrixQFCalibration> calibration = CreateQFCalibration(flags, blackLevel, nullptr);
    if (calibration == nullptr)
        return nullptr;
    std::unique_ptr<CCameraData> data = NewCameraData(*header_);
    if (data != nullptr)
        data->SetCalibration(std::move(calibration));
    return data;
}
