// The classic object's own image reader: image headers of the camera's memory slots with
// their embedded previews, and the blocks of a picture, learning its final size while the
// camera still writes it, reading ahead the headers of further camera-triggered images and
// freeing the slot after the last block.
//
// Headers come from the camera: every directory, entry and offset is checked in 64 bits
// against the bytes read before it is used.
#include "camera/link/ProtocolGenerations.h"
#include "camera/link/VarnelholmHW.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Has must be asked before U16 or U32, which index the data unchecked. It compares against length
// - at, so a huge offset cannot wrap: with 10 bytes, width 2 passes at 8 and fails at 9.
struct sReader {
    const uint8_t* data;
    uint64_t length;
    bool big;
    bool Has(uint64_t at, uint64_t width) const { return at <= length && width <= length - at; }
    uint16_t U16(uint64_t at) const
    {
        return big ? static_cast<uint16_t>(data[at] << 8 | data[at + 1]) : static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    }
    uint32_t U32(uint64_t at) const
    {
        // Built from two 16-bit reads, high half first when big: bytes 00 00 01 11 give 273.
        return big ? static_cast<uint32_t>(U16(at)) << 16 | U16(at + 2) : U16(at) | static_cast<uint32_t>(U16(at + 2)) << 16;
    }
};

int HexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

char Flag(bool value)
{
    return value ? 'T' : 'F';
}

}  // namespace

// Follows three nested TIFF directories: the first, the Exif one (0x8769) and the maker note
// (0x927C). Returns true only when tag 43 was found in the third. On false, out still holds
// whatever was read before the walk stopped, and ReadImageHeader relies on that for the exposure
// time.
bool CVarnelholmHW::ScanImageHeader(const uint8_t* data, uint64_t length, sHeaderScan& out)
{
    out = sHeaderScan{};
    if (data == nullptr || length < 8)
        return false;
    // Only a leading "II" selects little-endian; any other start is read as big-endian.
    sReader r{data, length, !(data[0] == 'I' && data[1] == 'I')};
    out.bigEndian = r.big;
    uint64_t directory = r.U32(4);
    bool found43 = false;
    // The fixed level count also ends the walk when a directory points back to itself.
    for (int level = 0; level < 3; ++level) {
        if (!r.Has(directory, 2))
            break;
        uint64_t count = r.U16(directory);
        // Two bytes of count, 12 per entry and the 4-byte link that closes a TIFF directory: 10
        // entries need 126 bytes. Once this holds, the entry reads below need no check of their
        // own.
        if (!r.Has(directory, count * 12 + 6))
            break;
        uint64_t next = 0;
        bool hasNext = false;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t entry = directory + 2 + 12 * i;
            uint16_t tag = r.U16(entry);
            uint32_t entryCount = r.U32(entry + 4);
            // The same four bytes serve as a plain value or as an offset into the data, depending
            // on the tag. Used as an offset, they must pass Has first.
            uint32_t value = r.U32(entry + 8);
            if (level == 0) {
                if (tag == 273)
                    out.stripOffset = value;
                else if (tag == 279)
                    out.stripLength = value;
                else if (tag == 0x8769) {
                    next = value;
                    hasNext = true;
                }
            } else if (level == 1) {
                if (tag == 0xA420) {
                    // Hexadecimal digits up to the first other character, within the data.
                    uint32_t id = 0;
                    // "1A2F" gives 0x1A2F, or 6703. With more than eight digits the leading ones
                    // shift out and the last eight remain.
                    for (uint64_t k = 0; k < entryCount && r.Has(uint64_t{value} + k, 1); ++k) {
                        int digit = HexDigit(data[value + k]);
                        if (digit < 0)
                            break;
                        id = id << 4 | static_cast<uint32_t>(digit);
                    }
                    out.imageId = id;
                } else if (tag == 0x829A && r.Has(value, 8)) {
                    uint32_t numerator = r.U32(value);
                    uint32_t denominator = r.U32(uint64_t{value} + 4);
                    if (denominator != 0)
                        out.exposureTime = static_cast<double>(numerator) / denominator;
                } else if (tag == 0x927C) {
                    next = value;
                    hasNext = true;
                }
            } else if (tag == 43) {
                out.previewId = value;
                // Position of the value itself, not of the entry, so that CheckPreview can
                // overwrite the id in place.
                out.previewIdPosition = static_cast<uint32_t>(entry + 8);
                found43 = true;
            }
        }
        if (!hasNext)
            break;
        directory = next;
    }
    return found43;
}

// Returns 1 when the header ends up with its own image's preview, 0 when it does not, and -1 when
// the header cannot be parsed or its strip runs past the data. It may modify data, and it carries
// one strip from call to call in previewStrip_ and previewStripId_.
int CVarnelholmHW::CheckPreview(uint8_t* data, uint32_t length)
{
    sHeaderScan scan;
    if (!ScanImageHeader(data, length, scan) || uint64_t{scan.stripOffset} + scan.stripLength > length)
        return -1;
    if (scan.stripOffset != 0 && scan.stripLength != 0 && scan.previewId != 0 && scan.previewId == scan.imageId)
        return 1;
    // Equal ids that get this far belong to an empty strip, so there is nothing to keep or
    // exchange.
    if (scan.imageId == 0 || scan.previewId == 0 || scan.imageId == scan.previewId)
        return 0;
    int result = 0;
    std::vector<uint8_t> copy;
    bool copied = false;
    // Example: the header of image 7 carries the preview of image 8, which is stored under id 8.
    // When header 8 arrives carrying preview 9, strip 8 is written into it and strip 9 takes its
    // place. The copy has to be taken before the exchange below overwrites it.
    if (scan.imageId < scan.previewId) {
        // The strip is the preview of a later image: kept for that image's header.
        copy.assign(data + scan.stripOffset, data + scan.stripOffset + scan.stripLength);
        copied = true;
    }
    // The strip is replaced in place, so only one of exactly the same length can be used.
    if (scan.imageId == previewStripId_ && previewStrip_.size() == scan.stripLength) {
        std::copy(previewStrip_.begin(), previewStrip_.end(), data + scan.stripOffset);
        uint8_t* field = data + scan.previewIdPosition;
        uint32_t id = previewStripId_;
        // Writes the id in the header's own byte order, so that tag 43 now names the same image as
        // the strip.
        for (int i = 0; i < 4; ++i)
            field[scan.bigEndian ? 3 - i : i] = static_cast<uint8_t>(id >> (8 * i));
        result = 1;
    }
    // A strip kept for image 8 is of no more use once header 8 or a later one has come; header 7
    // leaves it alone.
    if (scan.imageId >= previewStripId_) {
        previewStrip_.clear();
        previewStripId_ = 0;
    }
    if (copied) {
        previewStrip_ = std::move(copy);
        previewStripId_ = scan.previewId;
    }
    return result;
}

// Reads the header of the slot at the given queue position. Both 0 and -9 are successes: -9 means
// the header has a valid preview, 0 that it has none. -2 is a failed transfer and -4 a request
// refused before any command is sent.
int CVarnelholmHW::ReadImageHeader(uint8_t* buffer, uint32_t size, uint32_t position, char kind)
{
    if (buffer == nullptr || position >= kQueueLength)
        return -4;
    sRemoteExposure& entry = remote_[position];
    if (size > 0xFEFFFFFF || entry.memorySlot > 127)
        return -4;
    // Size alone decides at first; for generation 1 the check further down can overrule it.
    bool previewValid = size > 4096;
    char blocks[200] = {};
    int result = 0;
    if (identity_.firmwareVersion > 199 || generation_ == 4) {
        uint32_t block = MaxBlockSize();
        if (block == 0)
            return -4;
        // The second pass runs only after a failed transfer or an unparsable header, and starts
        // again from offset 0.
        for (int attempt = 0; attempt < 2; ++attempt) {
            result = 0;
            blocks[0] = 0;
            for (uint32_t offset = 0; offset < size;) {
                uint32_t n = std::min(block, size - offset);
                bool more = offset + n < size;
                // Bits 0 to 6 hold the slot, bit 7 says that more blocks follow, and bits 8 to 23
                // hold the offset without its low byte. Slot 3 at offset 0x8000 with more to come
                // gives 0x8083.
                uint32_t location = (entry.memorySlot & 0x7F) | (offset & 0xFFFF00) | (more ? 0x80 : 0);
                size_t used = std::strlen(blocks);
                std::snprintf(blocks + used, sizeof blocks - used, " (%d %d)", location, n);
                if (SendRawCommand(6, location, n, buffer + offset) != 0) {
                    result = -2;
                    break;
                }
                offset += n;
            }
            if (result != 0)
                continue;
            // Fills in an exposure time only where none is known, rounded to milliseconds: 1/60 s
            // becomes 17. Below one millisecond the entry stays 0.
            if (entry.exposureMs == 0) {
                sHeaderScan scan;
                ScanImageHeader(buffer, size, scan);
                if (scan.exposureTime >= 0.001)
                    entry.exposureMs = static_cast<uint32_t>(scan.exposureTime * 1000 + 0.5);
            }
            if (size <= 4096 || generation_ != 1)
                break;
            int check = CheckPreview(buffer, size);
            // If the second pass is unparsable too, the header is still returned, but as one
            // without a preview.
            if (check == -1 && attempt == 0)
                continue;
            previewValid = check == 1;
            // With this firmware an undecided preview is judged by the occupied slots: it counts
            // as valid while fewer than two hold newer images. For image 5, a slot with image 6
            // keeps it valid; slots with 6 and 7 do not. If the mode page cannot be read, the
            // preview stays invalid.
            if (check == 0 && identity_.firmwareVersion <= 232) {
                CModePageMemory2 page(memorySlotCount_);
                if (ReadModePage(page, 0x22) == 0) {
                    int newer = 0;
                    for (uint32_t i = 0; i < page.GetMemorySlotCount(); ++i) {
                        sMemorySlot other;
                        if (i != entry.memorySlot && page.GetMemorySlot(i, 0, other) &&
                            (other.state == 1 || other.state == 2) && other.imageId > entry.imageId)
                            ++newer;
                    }
                    previewValid = newer < 2;
                }
            }
            break;
        }
    } else {
        // Here the whole header travels in one command with the bare slot number, so it must fit
        // into a single block.
        if (MaxBlockSize() < size)
            return -4;
        if (SendRawCommand(6, entry.memorySlot, size, buffer) != 0)
            result = -2;
    }
    if (result == 0 && previewValid)
        result = -9;
    if (IsDebugKeySet("capturetiming"))
        DebugTrace("ReadImageHeader(%c) Time=%.3f slot: %d(%d %c%c%c%c) %d bytes prvValid=%c stat=%d%s", kind,
                   ClockSeconds(), entry.memorySlot, entry.imageId, entry.readable ? 'P' : 'p',
                   entry.previewRead ? 'R' : 'r', entry.final ? 'F' : 'f', entry.headerRead ? 'H' : 'h', size,
                   Flag(previewValid), result, blocks);
    return result;
}

// Reads the header of the queue's head. withPreview goes in as the wish for the large header and
// comes back telling whether a valid preview arrived, which lets -9 be folded into 0. After a -4
// for a null or short buffer it is unchanged.
int CVarnelholmHW::ReadPreviewHeader(uint8_t* buffer, uint32_t capacity, bool& withPreview, char kind)
{
    uint32_t size = withPreview ? disk_.imageBlockSize : 4096;
    if (buffer == nullptr || size > capacity)
        return -4;
    int result = ReadImageHeader(buffer, size, 0, kind);
    withPreview = result == -9;
    return result == -9 ? 0 : result;
}

// Blocks.

void CVarnelholmHW::AppendSummary(bool newer, const char* format, ...)
{
    // A longer piece is cut to 63 characters here, before AppendReadSummary applies its own limit.
    char piece[64];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(piece, sizeof piece, format, arguments);
    va_end(arguments);
    (void)newer;
    AppendReadSummary(piece);
}

// A piece that would bring the text to 200 characters is dropped whole, not cut.
void CVarnelholmHW::AppendReadSummary(const char* text)
{
    // The summary is the pending display message, bounded as its 200-byte text.
    if (pendingMessage_.size() + std::strlen(text) < 200)
        pendingMessage_ += text;
}

// Length is the rounded transfer size and may exceed the caller's buffer. With 1024 bytes to read
// and a capacity of 1000, the last 24 are read from the camera and discarded.
int CVarnelholmHW::ReadPictureBytes(uint8_t* buffer, uint32_t length, uint32_t capacity, uint32_t address)
{
    if (length <= capacity)
        return SendRawCommand(9, address, length, buffer) != 0 ? -2 : 0;
    // The rounded tail does not fit the caller's buffer: it is read apart.
    std::vector<uint8_t> bounce(length);
    if (SendRawCommand(9, address, length, bounce.data()) != 0)
        return -2;
    std::memcpy(buffer, bounce.data(), capacity);
    return 0;
}

int CVarnelholmHW::ReadData(uint8_t* buffer, uint32_t& length, bool first, bool& last, uint32_t capacity, bool remote)
{
    length = std::min<uint32_t>(length, 0xFFFFFF);
    if (buffer == nullptr)
        return -2;
    switch (capture_.dataKind) {
    case 1:
        return ReadPictureBlock(buffer, length, first, last, capacity, remote, false);
    case 2:
        // The live video reader is not told the capacity, so the length is limited here. The
        // picture reader gets the capacity and handles it itself.
        length = std::min(length, capacity);
        return ReadLiveVideoBlock(buffer, length, first, last);
    default:
        return -2;
    }
}

// Delivers either the next block of the head image or the header of another image. With result 0,
// length is a byte count; with -16 (no valid preview) or -9 (valid preview), the buffer holds a
// header and length is that image's id. Callers must look at the result before using length. The
// newer flag selects the behaviour needed by CProtocolR47HW.
int CVarnelholmHW::ReadPictureBlock(uint8_t* buffer, uint32_t& length, bool first, bool& last, uint32_t capacity,
                                    bool remote, bool newer)
{
    // Makes room by dropping the oldest 50 characters, since full text would refuse further
    // pieces.
    if (!newer && pendingMessage_.size() > 150)
        pendingMessage_ = pendingMessage_.substr(50, 149);
    AppendSummary(newer, "RD(%d %c %c)", length, Flag(first), Flag(last));
    uint32_t now = Now();
    sRemoteExposure& head = remote_[0];
    uint32_t blockSize = disk_.imageBlockSize;
    bool headersFit = blockSize != 0 && blockSize <= capacity;

    // Headers read ahead earlier go out first.
    if (!newer && remote && !first && !headerCache_.empty()) {
        const sRemoteExposure* next = nullptr;
        uint32_t position = 0;
        // Takes the lowest id above the last one delivered, so headers go out in ascending order.
        // Position 0 is the picture being read and is skipped.
        for (uint32_t i = 1; i < remoteCount_ && i < kQueueLength; ++i)
            if (remote_[i].imageId > lastHeaderId_ && (next == nullptr || remote_[i].imageId < next->imageId)) {
                next = &remote_[i];
                position = i;
            }
        if (next != nullptr && headersFit) {
            int result = 0;
            // The polling below caches the newest header first, so older ones may still be due.
            // With 11 and 12 queued and 12 cached, this call reads 11 from the camera and the next
            // one hands out the cached 12.
            if (next->imageId < headerCacheId_) {
                result = ReadImageHeader(buffer, blockSize, position, 'c');
                if (result == 0)
                    result = -16;
                if (result == -16 || result == -9)
                    length = lastHeaderId_ = next->imageId;
            } else {
                std::copy(headerCache_.begin(), headerCache_.end(), buffer);
                result = headerCacheResult_;
                length = lastHeaderId_ = headerCacheId_;
                headerCache_.clear();
            }
            if (IsDebugKeySet("capturetiming"))
                DebugTrace("ReadData(%d %c) cachedId=%d ri=%d st=%d id=%d", length, Flag(first), headerCacheId_,
                           position, result, lastHeaderId_);
            // The read offset has not moved, so the picture block asked for now comes with a later
            // call.
            if (result != 0)
                return result;
        }
    }

    // Starts the picture from its beginning; later calls continue from the stored offset and must
    // not set first.
    if (first) {
        readStartTime_ = now;
        ready_ = false;
        head.previewRead = 1;
        state_.dataReadOffset = 0;
    }
    uint32_t offset = state_.dataReadOffset;
    uint32_t dataSize = capture_.imageSize;
    uint32_t limit = dataSize;
    bool pollDue = false;
    bool finalFromFlag = false;
    // A size of zero means the camera has not yet reported the final one. Once it is known, only
    // elapsed time triggers polling; the unsigned difference stays right when the clock wraps.
    if (dataSize != 0) {
        pollDue = newer ? remote && (lastRemotePoll_ == 0 || now - lastRemotePoll_ >= 800)
                        : remote && lastRemotePoll_ != 0 && now - lastRemotePoll_ > 799;
    } else {
        limit = head.currentSize;
        // The camera is asked only when the request reaches past the bytes known to be written.
        // With 1,200,000 written, 524,288 more from offset 1,048,576 would end at 1,572,864, so
        // the slot is read again.
        if (uint64_t{offset} + length > limit) {
            sMemorySlot record;
            bool newerImages = false;
            if (!ReadHeadMemorySlot(record, &newerImages)) {
                if (newer) {
                    // Unread bytes must not pass for image data.
                    length = 0;
                    return -2;
                }
            } else {
                limit = record.currentSize;
                head.currentSize = record.currentSize;
                // Storing the final size makes later calls skip this query.
                if (record.final)
                    dataSize = capture_.imageSize = record.currentSize;
                else if (remote && newerImages)
                    pollDue = true;
            }
        } else if (uint64_t{offset} + length == limit && head.final != 0) {
            // The request ends exactly at a size already flagged final, so no query is needed to
            // recognise the last block.
            dataSize = capture_.imageSize = limit;
            finalFromFlag = true;
        }
    }

    if (!first || pollDue) {
        if (pollDue && pendingMemory_) {
            // A poll requested because the slot query showed newer images has not been tested
            // against the interval yet, so it is tested here.
            if (lastRemotePoll_ != 0 && now - lastRemotePoll_ < 800) {
                // Not yet: the queue was polled a moment ago.
            } else {
                lastRemotePoll_ = now;
                PollForRemoteExposures(true, nullptr);
                int chosen = -1;
                int candidates = 0;
                for (uint32_t i = 1; i < remoteCount_ && i < kQueueLength; ++i) {
                    const sRemoteExposure& e = remote_[i];
                    if (e.previewRead != 0 || (newer && e.readable == 0))
                        continue;
                    ++candidates;
                    // The newer reader takes the oldest readable image, since it delivers each
                    // header at once. The classic one takes the newest, readable or not, and
                    // counts the others to decide about caching.
                    if (chosen < 0 || (newer ? e.imageId < remote_[chosen].imageId : e.imageId > remote_[chosen].imageId))
                        chosen = static_cast<int>(i);
                }
                if (chosen >= 0 && remote_[chosen].readable != 0 && headersFit) {
                    sRemoteExposure& e = remote_[chosen];
                    // Marked before the read, so the selection above passes over this entry even
                    // if the read fails.
                    e.previewRead = 1;
                    if (newer)
                        e.headerRead = 1;
                    // Read apart from the caller's buffer, which may still have to take a picture
                    // block in this same call.
                    std::vector<uint8_t> header(blockSize);
                    int read = ReadImageHeader(header.data(), blockSize, static_cast<uint32_t>(chosen), newer ? 'R' : 'r');
                    if (read == 0 || read == -9) {
                        // A lone header can go out immediately. With several waiting, the newest
                        // is cached and this call carries on with the picture, so that the older
                        // headers can be delivered before it.
                        if (newer || candidates < 2) {
                            std::copy(header.begin(), header.end(), buffer);
                            length = lastHeaderId_ = e.imageId;
                            if (newer)
                                AppendSummary(true, "p%d", e.imageId);
                            return read == 0 ? -16 : -9;
                        }
                        headerCache_ = std::move(header);
                        headerCacheId_ = e.imageId;
                        headerCacheResult_ = read == 0 ? -16 : -9;
                    }
                }
            }
        }
    }
    uint32_t end = dataSize != 0 ? dataSize : limit;
    uint32_t asked = length;
    // With the end at 10,000 and the offset at 8,192, a request for 4,096 bytes shrinks to 1,808.
    length = offset >= end ? 0 : std::min(length, end - offset);
    if (newer && length < asked)
        AppendSummary(true, length == 0 ? "z%d" : first ? "m%d" : "n%d", length);
    AppendSummary(newer, "%d %c", length, Flag(last));

    int result = 0;
    bool released = false;
    // Ends the picture without a transfer. While no size is known, end is 0 and an empty block
    // does not finish the picture unless the caller passes last.
    if (ready_ || (length == 0 && (last || (end != 0 && offset >= end)))) {
        length = 0;
        ReleaseImage();
        last = true;
        released = true;
    } else if (length != 0) {
        // Transfers go in multiples of 512: the 1,808 bytes above become 2,048.
        uint32_t rounded = RoundUpToMultiple(length, 512);
        // Without a final size, only the caller's own last can make this the last block.
        bool isLast = last || (dataSize != 0 && uint64_t{offset} + length >= dataSize);
        if (first)
            transferTime_ = 0;
        uint32_t address = !newer && identity_.firmwareVersion < 133 ? 0 : offset;
        uint32_t start = Now();
        result = ReadPictureBytes(buffer, rounded, capacity, address);
        if (result == 0) {
            transferTime_ += Now() - start;
            // The offset advances by the rounded size, here to 10,240 and so past the end, which
            // the next call sees as finished. A failed read leaves it in place, so the same block
            // can be requested again.
            state_.dataReadOffset = offset + rounded;
            // The caller is given the rounded count, so the last block can include bytes beyond
            // the image size.
            length = std::min(rounded, capacity);
            if (isLast) {
                last = true;
                // Releasing waits for a successful read; after a failure the image is still held.
                ReleaseImage();
                released = true;
            }
        }
    } else if (newer && dataSize != 0 && offset >= dataSize) {
        DebugTrace("ReadData(): Missed FinalSizeFlag at %d %c", offset, finalFromFlag ? 'Y' : 'N');
        last = true;
        ReleaseImage();
        released = true;
    }
    // The time is in milliseconds, hence the factor 1000 for bytes per second: 10,240,000 bytes in
    // 2,000 ms give 5,120,000. A zero time is skipped because it would be the divisor.
    if (released && transferTime_ != 0) {
        transferRate_ = static_cast<double>(state_.dataReadOffset) * 1000 / transferTime_;
        transferTime_ = 0;
    }
    if (result != 0 || last || first)
        if (IsDebugKeySet("capturetiming"))
            DebugTrace("ReadData(%d %c) Loc=%d dSz=%d Cur=%d Fin=%c Time=%.3f", length, Flag(first), offset, dataSize,
                       head.currentSize, Flag(head.final != 0), (Now() - readStartTime_) / 1000.0);
    return result;
}

// The newer generations' reader.

int CProtocolR47HW::ReadData(uint8_t* buffer, uint32_t& length, bool first, bool& last, uint32_t capacity, bool remote)
{
    length = std::min<uint32_t>(length, 0xFFFFFF);
    if (buffer == nullptr)
        return -2;
    // Differs from the classic dispatch in running the picture reader in its newer mode and in
    // accepting kind 4.
    switch (capture_.dataKind) {
    case 1:
        return ReadPictureBlock(buffer, length, first, last, capacity, remote, true);
    case 2:
        length = std::min(length, capacity);
        return ReadLiveVideoBlock(buffer, length, first, last);
    case 4:
        length = std::min(length, capacity);
        return ReadCmosLiveVideoBlock(buffer, length, first, last);
    default:
        return -2;
    }
}

// Unlike the classic version, this one cuts a piece to the space left in the fixed array,
// terminator included.
void CProtocolR47HW::AppendReadSummary(const char* text)
{
    size_t used = std::strlen(readSummary_);
    std::snprintf(readSummary_ + used, sizeof readSummary_ - used, "%s", text);
}
