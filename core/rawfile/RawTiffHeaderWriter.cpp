// Writing a raw capture file from its CRawTiffHeader: the layout on 256-byte boundaries, the
// two value passes, the data blocks after the header block, and the raw data written last,
// at once or later from an sRawLastBlock, compressed with the lossless JPEG writer.

#include "core/rawfile/RawTiffHeader.h"

#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/Task.h"
#include "core/foundation/TimeLine.h"
#include "core/rawfile/RawLastBlock.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

using namespace TiffTags;

static_assert(std::endian::native == std::endian::little, "the block writers convert from little-endian memory");

namespace {

/// A classic TIFF addresses its bytes with 32-bit offsets: no byte of the file may lie at or
/// beyond 4 GiB.
constexpr uint64_t kTiffAddressLimit = uint64_t(1) << 32;
/// IFDs and the header block start on these boundaries.
constexpr uint64_t kIfdAlignment = 256;
/// Values up to this size are placed in the first pass, right after the IFDs.
constexpr uint32_t kSmallValueLimit = 256;
/// The header block is read back and compared when it has at least this many bytes.
constexpr size_t kReadBackBytes = 512;
/// Runs of WriteLastBlock: 16-bit values or bytes (8 MB either way).
constexpr uint64_t kRun16 = 0x400000;
constexpr uint64_t kRun8 = 0x800000;
/// The scratch buffer of WriteBuffer holds this many 16-bit values.
constexpr uint64_t kChunkScratch16 = 0x40000;
/// Compressed raw data takes at most 5 bytes for 2 samples (the encoder stops before a row
/// that would not fit, which WriteLast reports as a failure).
constexpr uint64_t kCompressedBytesPer2Samples = 5;

std::atomic<uint32_t> gWritePause{10};

uint64_t AlignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

bool FitsTiff(uint64_t position, uint64_t length)
{
    return position <= kTiffAddressLimit && length <= kTiffAddressLimit - position;
}

void StoreU32(uint8_t* at, uint32_t value, bool bigEndian)
{
    if (bigEndian)
        value = __builtin_bswap32(value);
    std::memcpy(at, &value, 4);
}

/// Positions the stream for a write at position, first extending a stream that is shorter
/// (a file grows by SetSize; a memory stream only by writing, so zeros are written).
bool SeekForWrite(CStream& out, uint64_t position)
{
    uint64_t size = out.GetSize();
    if (size < position) {
        out.SetSize(position);
        size = out.GetSize();
        if (size < position) {
            static const std::vector<uint8_t> zeros(1 << 16, 0);
            out.SetPosition(size);
            while (size < position) {
                size_t n = size_t(std::min<uint64_t>(zeros.size(), position - size));
                if (out.WriteBytes(zeros.data(), n) != 0)
                    return false;
                size += n;
            }
        }
    }
    out.SetPosition(position);
    return out.GetPosition() == position;
}

/// count values of T (16 or 32 bits, host order) in the stream's byte order, converted
/// through scratch (at most scratchSize values) when the stream swaps.
template <typename T>
bool WriteValues(CStream& out, const uint8_t* data, uint64_t count, std::vector<T>& scratch, uint64_t scratchSize)
{
    if (!out.GetSwap())
        return out.WriteBytes(data, size_t(sizeof(T) * count)) == 0;
    scratch.resize(size_t(std::min(count, scratchSize)));
    for (uint64_t done = 0; done < count;) {
        uint64_t n = std::min<uint64_t>(scratch.size(), count - done);
        std::memcpy(scratch.data(), data + sizeof(T) * done, size_t(sizeof(T) * n));
        for (uint64_t i = 0; i < n; ++i) {
            if constexpr (sizeof(T) == 2)
                scratch[i] = __builtin_bswap16(scratch[i]);
            else
                scratch[i] = __builtin_bswap32(scratch[i]);
        }
        if (out.WriteBytes(scratch.data(), size_t(sizeof(T) * n)) != 0)
            return false;
        done += n;
    }
    return true;
}

/// Writes count u32 values in the stream's byte order at position.
bool PatchU32s(CStream& out, uint64_t position, const std::vector<uint32_t>& values)
{
    std::vector<uint8_t> bytes(4 * values.size());
    for (size_t i = 0; i < values.size(); ++i)
        StoreU32(&bytes[4 * i], values[i], out.GetSwap());
    out.SetPosition(position);
    return out.GetPosition() == position && out.WriteBytes(bytes.data(), bytes.size()) == 0;
}

const char* PathOf(const sRawLastBlock& lastBlock)
{
    return lastBlock.file.GetFullPath().c_str();
}

// The IFDs the writer places, in file order; slot 7 only when a file is rewritten.
std::vector<int32_t> LayoutOrder(bool rewrite)
{
    std::vector<int32_t> order = {kMainIfd, kRawIfd, kExifIfd, kMakerNoteIfd, kGpsIfd, kPreviewIfd};
    if (rewrite)
        order.push_back(kSecondIfd);
    return order;
}

// The order in which the IFDs are written into the header block; the data blocks follow in
// the same order, so that the raw data ends the file.
constexpr int32_t kWriteOrder[] = {kExifIfd, kMakerNoteIfd, kGpsIfd, kSecondIfd, kMainIfd, kPreviewIfd, kRawIfd};

}  // namespace

// ---------------------------------------------------------------------------------------
// sRawLastBlock

void sRawLastBlock::FreeRawData()
{
    if (precompressedLength == 0 || freePrecompressed) {
        rawData.reset();
        secondPart.reset();
    }
    for (sRawExtraBlock& e : extra)
        e.block.reset();
    extraCount = 0;
}

// ---------------------------------------------------------------------------------------
// Settings and small writers

void CRawTiffHeader::SetWritePauseMilliseconds(uint32_t milliseconds)
{
    gWritePause.store(milliseconds);
}

uint32_t CRawTiffHeader::GetWritePauseMilliseconds()
{
    return gWritePause.load();
}

std::unique_ptr<CRawTiffBuffer> CRawTiffHeader::TakeBuffer(int32_t slot, uint32_t tag)
{
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
        if (int32_t((*it)->slot) == slot && (*it)->tag == tag) {
            std::unique_ptr<CRawTiffBuffer> block = std::move(*it);
            buffers_.erase(it);
            return block;
        }
    }
    return nullptr;
}

void CRawTiffHeader::AddBuffer(std::unique_ptr<CRawTiffBuffer> block)
{
    if (block == nullptr)
        return;
    DeleteBuffer(int32_t(block->slot), block->tag);
    buffers_.insert(buffers_.begin(), std::move(block));
}

uint32_t CRawTiffHeader::WriteTiffHeader(CStream& out)
{
    uint64_t position = out.GetPosition();
    bool big = out.GetSwap();
    uint8_t bytes[8] = {uint8_t(big ? 'M' : 'I'), uint8_t(big ? 'M' : 'I'), 0, 0, 0, 0, 0, 0};
    uint16_t magic = big ? uint16_t(42 << 8) : uint16_t(42);
    std::memcpy(&bytes[2], &magic, 2);
    uint32_t first = uint32_t(position + 8);
    StoreU32(&bytes[4], first, big);
    out.WriteBytes(bytes, sizeof bytes);
    return first;
}

bool CRawTiffHeader::WriteBuffer(const CRawTiffBuffer* block, CStream& out)
{
    if (block == nullptr || block->data == nullptr)
        return false;
    const uint64_t total = block->GetWriteSize();
    uint64_t done = 0;
    std::vector<uint16_t> scratch16;
    std::vector<uint32_t> scratch32;
    for (const CRawTiffBuffer::sChunk& chunk : block->chunks) {
        if (done >= total)
            break;
        uint64_t chunkBytes = uint64_t(chunk.elementSize) * chunk.elementCount;
        if (chunkBytes > block->capacity - done)
            return false;
        // Only the used bytes are written; a chunk that passes them is cut on an element.
        uint64_t bytes = std::min(chunkBytes, total - done);
        const uint8_t* p = block->data + done;
        bool ok;
        switch (chunk.elementSize) {
        case 1: ok = out.WriteBytes(p, size_t(bytes)) == 0; break;
        case 2: ok = WriteValues(out, p, bytes / 2, scratch16, kChunkScratch16); break;
        case 4: ok = WriteValues(out, p, bytes / 4, scratch32, kChunkScratch16 / 2); break;
        default: return false;
        }
        if (!ok)
            return false;
        done += bytes;
    }
    return true;
}

int32_t CRawTiffHeader::LosslessPredictor(int32_t slot) const
{
    int predictor = 8;
    int32_t photometric = 0;
    if (GetIntegerTag(slot, kPhotometric, photometric)) {
        int32_t components = 0;
        if (!GetIntegerTag(slot, kSamplesPerPixel, components))
            components = 0;
        switch (components) {
        case 1: case 3: predictor = photometric == 32803 ? 8 : 10; break;
        case 4: case 6: case 16: predictor = 11; break;
        default:
            DebugLog("Warnign! LosslessPredictor() components=%d", components);
            predictor = 8;
            break;
        }
    }
    int value = 0;
    if (gDebugManager != nullptr && gDebugManager->LookupInt("losslessPredictor", value))
        predictor = value;
    return predictor;
}

// ---------------------------------------------------------------------------------------
// WriteAllButTo

bool CRawTiffHeader::PrepareForWrite(bool rewrite, bool halvePreview, sRawLayout& layout)
{
    CRawTiffIfd* main = GetIfd(kMainIfd);
    if (main == nullptr) {
        DebugLog("Error! CRawTiffHeader::WriteAllButTo() no main IFD");
        return false;
    }
    if (!rewrite) {
        for (int32_t slot = 0; slot <= 5; ++slot) {
            CRawTiffBuffer* block = GetIfd(slot) != nullptr ? FindBuffer(slot, kStripOffsets) : nullptr;
            if (block == nullptr)
                continue;
            int32_t height = 0;
            if (!GetIntegerTag(slot, kImageLength, height) || height <= 0) {
                DebugLog("Error! CRawTiffHeader::WriteAllButTo() IFD %d has image data but no ImageLength", slot);
                return false;
            }
            int32_t compression = 1;
            GetIntegerTag(slot, kCompression, compression);
            // Compressed raw data keeps the strips its owner asked for through RowsPerStrip;
            // every other image is one strip.
            uint32_t rows = uint32_t(height);
            int32_t own = 0;
            if (slot == kRawIfd && compression == 7 && height <= 0xFFFF && GetIntegerTag(slot, kRowsPerStrip, own) &&
                own > 0 && own < height)
                rows = uint32_t(own);
            uint32_t strips = (uint32_t(height) + rows - 1) / rows;
            uint64_t bytes = block->GetWriteSize();
            if (slot == kMainIfd && halvePreview)
                bytes = (uint64_t(block->capacity) + 1) / 2;
            bool ok = SetIntegerTag(slot, kRowsPerStrip, int32_t(rows), kTypeLong);
            if (strips == 1) {
                ok = ok && SetIntegerTag(slot, kStripOffsets, 0, kTypeLong) &&
                     SetIntegerTag(slot, kStripByteCounts, int32_t(uint32_t(bytes)), kTypeLong);
            } else {
                std::vector<int32_t> zeros(strips, 0);
                ok = ok && SetMultiIntegerTag(slot, kStripOffsets, zeros.data(), strips, kTypeLong) &&
                     SetMultiIntegerTag(slot, kStripByteCounts, zeros.data(), strips, kTypeLong);
            }
            if (!ok)
                return false;
            if (slot == kRawIfd && compression == 7) {
                int32_t width = 0;
                GetIntegerTag(slot, kImageWidth, width);
                layout.compress = true;
                layout.width = uint32_t(std::max(width, 0));
                layout.height = uint32_t(height);
                layout.rowsPerStrip = rows;
            }
        }
        if (GetIfd(kMakerNoteIfd) != nullptr && GetTag(kExifIfd, kMakerNote) == nullptr) {
            bool created = GetIfd(kExifIfd) == nullptr;
            if (created && CreateIfd(kExifIfd) == nullptr)
                return false;
            if (!SetTag(kExifIfd, kMakerNote, kTypeUndefined, 1, 0, nullptr, false))
                return false;
            if (created && !SetTagBytes(kExifIfd, 36864, "0210", 4, false, kTypeUndefined))
                return false;
        }
    }

    // The pointer tags take their final shape now, so that the entry counts and the space of
    // their values are known before the layout; their values follow once the IFDs are placed.
    int32_t zeros[2] = {0, 0};
    uint32_t subIfds = (GetIfd(kRawIfd) != nullptr ? 1 : 0) + (GetIfd(kPreviewIfd) != nullptr ? 1 : 0);
    if (subIfds > 0) {
        CRawTiffTag* pointer = GetTag(kMainIfd, kTESubIFD);
        if (pointer != nullptr && (pointer->count != subIfds || pointer->type != kTypeLong))
            DeleteTag(kMainIfd, kTESubIFD);
        if (!SetMultiIntegerTag(kMainIfd, kTESubIFD, zeros, subIfds, kTypeLong))
            return false;
    } else {
        DeleteTag(kMainIfd, kTESubIFD);
    }
    for (auto [slot, tag] : {std::pair{int32_t(kExifIfd), uint32_t(kExifIFDOffset)}, std::pair{int32_t(kGpsIfd), uint32_t(kTagGPS)}}) {
        if (GetIfd(slot) != nullptr) {
            if (!SetIntegerTag(kMainIfd, tag, 0, kTypeLong))
                return false;
        } else {
            DeleteTag(kMainIfd, tag);
        }
    }
    if (GetIfd(kMakerNoteIfd) != nullptr) {
        // The maker note is a pointer to its IFD here: bytes loaded with it are not written.
        CRawTiffTag* note = GetTag(kExifIfd, kMakerNote);
        if (note == nullptr) {
            if (GetIfd(kExifIfd) == nullptr && CreateIfd(kExifIfd) == nullptr)
                return false;
            if (!SetTag(kExifIfd, kMakerNote, kTypeUndefined, 1, 0, nullptr, false))
                return false;
            note = GetTag(kExifIfd, kMakerNote);
            if (!SetIntegerTag(kMainIfd, kExifIFDOffset, 0, kTypeLong))
                return false;
        }
        note->FreeData();
        note->type = kTypeUndefined;
    }
    if (halvePreview) {
        int32_t eight[3] = {8, 8, 8};
        if (!SetMultiIntegerTag(kMainIfd, kBitsPerSample, eight, 3, kTypeShort))
            return false;
    }

    // An entry whose values lie beyond 4 bytes but were never loaded has nothing to write:
    // it is left out rather than written with an offset that points nowhere.
    for (int32_t slot : LayoutOrder(rewrite)) {
        CRawTiffIfd* ifd = GetIfd(slot);
        if (ifd == nullptr)
            continue;
        for (size_t i = 0; i < ifd->entries.size();) {
            const CRawTiffTag& e = ifd->entries[i];
            bool pointer = slot == kExifIfd && e.id == kMakerNote && GetIfd(kMakerNoteIfd) != nullptr;
            if (e.IsOutOfLine() && e.data == nullptr && !pointer) {
                DebugLog("Warning! CRawTiffHeader::WriteAllButTo() IFD %d tag %u: its %u values were not loaded and "
                         "are left out",
                         slot, unsigned(e.id), unsigned(e.count));
                ifd->entries.erase(ifd->entries.begin() + ptrdiff_t(i));
                ifd->changed = true;
            } else {
                ++i;
            }
        }
        if (ifd->entries.size() > 0xFFFF) {
            DebugLog("Error! CRawTiffHeader::WriteAllButTo() IFD %d has %zu entries", slot, ifd->entries.size());
            return false;
        }
    }
    return true;
}

bool CRawTiffHeader::WriteAllButTo(CStream& out, sRawLastBlock* lastBlock, bool halvePreview, bool deferPreview,
                                   uint32_t reserve, bool rewrite, bool zeroRawByteCount)
{
    try {
        if (out.GetPosition() != 0) {
            // Every offset of the file counts from the TIFF header at 0.
            DebugLog("Error! CRawTiffHeader::WriteAllButTo() the stream is at %llu, not at 0",
                     static_cast<unsigned long long>(out.GetPosition()));
            return false;
        }
        sRawLayout layout;
        if (!PrepareForWrite(rewrite, halvePreview, layout))
            return false;

        // IFDs on 256-byte boundaries, in slot order.
        uint64_t next = kHeaderSize;
        for (int32_t slot : LayoutOrder(rewrite)) {
            CRawTiffIfd* ifd = GetIfd(slot);
            if (ifd == nullptr)
                continue;
            ifd->offset = uint32_t(next);
            next = AlignUp(next + ifd->GetDirectorySize(), kIfdAlignment);
        }

        // Values: the small ones of every IFD first, then the rest.
        tFreeList list = InitFreeList(uint32_t(next));
        for (bool small : {true, false}) {
            for (int32_t slot : LayoutOrder(rewrite)) {
                CRawTiffIfd* ifd = GetIfd(slot);
                if (ifd == nullptr)
                    continue;
                bool placed = small ? ifd->AllocateDataUpTo(list, kSmallValueLimit) : ifd->AllocateData(list, false);
                if (!placed) {
                    DebugLog("Error! CRawTiffHeader::WriteAllButTo() no room for the values of IFD %d", slot);
                    return false;
                }
            }
        }
        const uint64_t valuesEnd = list.front().start;

        // Pointer tags.
        std::vector<int32_t> subIfds;
        for (int32_t slot : {int32_t(kRawIfd), int32_t(kPreviewIfd)})
            if (CRawTiffIfd* ifd = GetIfd(slot))
                subIfds.push_back(int32_t(ifd->offset));
        if (!subIfds.empty() &&
            !SetMultiIntegerTag(kMainIfd, kTESubIFD, subIfds.data(), uint32_t(subIfds.size()), kTypeLong))
            return false;
        if (CRawTiffIfd* exif = GetIfd(kExifIfd))
            if (!SetIntegerTag(kMainIfd, kExifIFDOffset, int32_t(exif->offset), kTypeLong))
                return false;
        if (CRawTiffIfd* gps = GetIfd(kGpsIfd))
            if (!SetIntegerTag(kMainIfd, kTagGPS, int32_t(gps->offset), kTypeLong))
                return false;
        if (CRawTiffIfd* note = GetIfd(kMakerNoteIfd)) {
            uint64_t size = AlignUp(uint64_t(note->offset) + note->GetDirectorySize(), kIfdAlignment) - note->offset;
            if (!SetTag(kExifIfd, kMakerNote, kTypeUndefined, uint32_t(size), note->offset, nullptr, false))
                return false;
        }

        // The header block, zero-filled, with the TIFF header.
        const uint64_t headerSize = valuesEnd + reserve;
        if (headerSize > 0x7FFFFFFCu) {
            DebugLog("Error! CRawTiffHeader::WriteAllButTo() header block of %llu bytes", (unsigned long long)headerSize);
            return false;
        }
        std::vector<uint8_t> header(size_t(headerSize), 0);
        CStreamDirectMemory memory(header.data(), header.size());
        memory.SetSwap(out.GetSwap());
        WriteTiffHeader(memory);

        // Data positions and the IFDs.
        uint64_t cursor = headerSize;
        uint64_t dataPosition[kSlotCount] = {0};
        for (int32_t slot : kWriteOrder) {
            CRawTiffIfd* ifd = slot == kSecondIfd && !rewrite ? nullptr : GetIfd(slot);
            if (ifd == nullptr)
                continue;
            CRawTiffBuffer* block = FindBuffer(slot, kStripOffsets);
            CRawTiffTag* offsets = ifd->FindTag(kStripOffsets);
            if (block != nullptr && offsets != nullptr) {
                uint64_t size = slot == kMainIfd && halvePreview ? (uint64_t(block->capacity) + 1) / 2
                                                                  : block->GetWriteSize();
                if (!FitsTiff(cursor, size)) {
                    DebugLog("Error! CRawTiffHeader::WriteAllButTo() the data of IFD %d would pass the 4 GiB of a "
                             "TIFF file (%llu + %llu bytes)",
                             slot, (unsigned long long)cursor, (unsigned long long)size);
                    return false;
                }
                dataPosition[slot] = cursor;
                if (offsets->count == 1) {
                    ifd->SetTag(kStripOffsets, kTypeLong, 1, uint32_t(cursor), nullptr, false);
                } else if (offsets->data != nullptr && offsets->type == kTypeLong) {
                    // Strips keep their places relative to the first one (a rewritten file).
                    std::vector<uint32_t> values(offsets->count);
                    std::memcpy(values.data(), offsets->data, 4 * values.size());
                    uint32_t first = values[0];
                    for (uint32_t& v : values) {
                        if (v < first || v - first >= block->capacity) {
                            DebugLog("Error! CRawTiffHeader::WriteAllButTo() strip of IFD %d outside its block", slot);
                            return false;
                        }
                        v = uint32_t(cursor + (v - first));
                    }
                    std::memcpy(offsets->data, values.data(), 4 * values.size());
                } else {
                    DebugLog("Error! CRawTiffHeader::WriteAllButTo() IFD %d: StripOffsets of type %d", slot,
                             offsets->type);
                    return false;
                }
                cursor = AlignUp4(cursor + size);
            }
            uint32_t nextIfd = 0;
            if (slot == kMainIfd && rewrite && GetIfd(kSecondIfd) != nullptr)
                nextIfd = GetIfd(kSecondIfd)->offset;
            memory.SetPosition(ifd->offset);
            if (!ifd->Write(memory, nextIfd, this, zeroRawByteCount)) {
                DebugLog("Error! CRawTiffHeader::WriteAllButTo() IFD %d could not be written", slot);
                return false;
            }
            // The IFD writer leaves StripOffsets arrays to the data writers; here they get
            // the positions just laid out (WriteLast patches them again when it compresses).
            if (offsets != nullptr && offsets->count > 1 && offsets->data != nullptr)
                offsets->WriteData(&memory);
        }
        if (cursor > kTiffAddressLimit) {
            DebugLog("Error! CRawTiffHeader::WriteAllButTo() the file would end at %llu, beyond 4 GiB",
                     (unsigned long long)cursor);
            return false;
        }
        writtenEnd_ = cursor;

        // The header block in one write, read back when it is written at the file's start.
        auto writeBlock = [&] {
            out.SetPosition(0);
            return out.WriteBytes(header.data(), header.size()) == 0;
        };
        auto readsBack = [&] {
            if (header.size() < kReadBackBytes)
                return true;
            std::vector<uint8_t> back(kReadBackBytes);
            for (size_t i = 0; i < back.size(); ++i)
                back[i] = uint8_t(~header[i]);
            out.SetPosition(0);
            out.ReadBytes(back.data(), back.size());
            return std::memcmp(back.data(), header.data(), back.size()) == 0;
        };
        if (!writeBlock()) {
            DebugLog("Error! CRawTiffHeader::WriteAllButTo() header block of %zu bytes not written", header.size());
            return false;
        }
        if (!readsBack()) {
            DebugLog("CRawTiffHeader::WriteAllButTo() header write failed - first block re-written");
            if (!writeBlock() || !readsBack()) {
                DebugLog("Error! CRawTiffHeader::WriteAllButTo() header block reads back differently after its "
                         "rewrite");
                return false;
            }
        }
        out.SetPosition(header.size());

        if (lastBlock != nullptr) {
            DetachLastBlock(*lastBlock, dataPosition[kRawIfd], deferPreview, layout);
            lastBlock->bigEndian = out.GetSwap();
        }

        // The data blocks, in file order.
        for (int32_t slot : kWriteOrder) {
            if (dataPosition[slot] == 0 || (slot == kMainIfd && halvePreview))
                continue;
            CRawTiffBuffer* block = FindBuffer(slot, kStripOffsets);
            if (block == nullptr)
                continue;  // moved into the last block
            if (slot == kRawIfd && layout.compress) {
                sRawLastBlock inlineBlock;
                DetachLastBlock(inlineBlock, dataPosition[kRawIfd], false, layout);
                inlineBlock.bigEndian = out.GetSwap();
                int32_t components = 0;
                GetBitsPerSample(kRawIfd, &components);
                bool written = WriteLast(out, inlineBlock, this, LosslessPredictor(kRawIfd), components);
                AddBuffer(std::move(inlineBlock.rawData));
                if (!written)
                    return false;
                continue;
            }
            if (!SeekForWrite(out, dataPosition[slot]) || !WriteBuffer(block, out)) {
                DebugLog("Error! CRawTiffHeader::WriteAllButTo() data of IFD %d not written at %llu", slot,
                         (unsigned long long)dataPosition[slot]);
                return false;
            }
            if (slot == kRawIfd)
                out.SetSize(out.GetPosition());
        }
        return true;
    } catch (const std::exception& e) {
        DebugLog("Error! CRawTiffHeader::WriteAllButTo() exception: %s", e.what());
        return false;
    }
}

void CRawTiffHeader::DetachLastBlock(sRawLastBlock& lastBlock, uint64_t rawPosition, bool deferPreview,
                                     const sRawLayout& layout)
{
    CRawTiffIfd* raw = GetIfd(kRawIfd);
    std::unique_ptr<CRawTiffBuffer> block = raw != nullptr ? TakeBuffer(kRawIfd, kStripOffsets) : nullptr;
    lastBlock.precompressedLength = 0;
    lastBlock.secondPartLength = 0;
    lastBlock.secondPart.reset();
    if (block != nullptr) {
        lastBlock.rawPosition = rawPosition;
        lastBlock.rawValueCount = block->capacity / 2;
        lastBlock.compress = layout.compress;
        // A stream compressed already goes in as it stands (only a compressed raw IFD can
        // say what it is).
        if (block->precompressed && layout.compress)
            lastBlock.precompressedLength = block->GetWriteSize();
        CRawTiffTag* offsets = raw->FindTag(kStripOffsets);
        CRawTiffTag* counts = raw->FindTag(kStripByteCounts);
        lastBlock.stripCount = offsets != nullptr ? offsets->count : 0;
        if (lastBlock.stripCount == 1) {
            // The value fields of the entries; 0 (refused by WriteLast) while the IFD is not placed.
            uint32_t offsetsEntry = raw->GetEntryOffset(kStripOffsets), countsEntry = raw->GetEntryOffset(kStripByteCounts);
            lastBlock.stripOffsetsPosition = offsetsEntry != 0 ? offsetsEntry + 8 : 0;
            lastBlock.stripCountsPosition = countsEntry != 0 ? countsEntry + 8 : 0;
        } else {
            lastBlock.stripOffsetsPosition = offsets != nullptr ? offsets->value.word : 0;
            lastBlock.stripCountsPosition = counts != nullptr ? counts->value.word : 0;
        }
        int32_t value = 0;
        lastBlock.width = layout.compress ? layout.width : (GetIntegerTag(kRawIfd, kImageWidth, value) ? uint32_t(value) : 0);
        lastBlock.height = layout.compress ? layout.height : (GetIntegerTag(kRawIfd, kImageLength, value) ? uint32_t(value) : 0);
        lastBlock.rowsPerStrip = layout.compress ? layout.rowsPerStrip : lastBlock.height;
        lastBlock.rawData = std::move(block);
    } else {
        lastBlock.rawData.reset();
        lastBlock.rawValueCount = 0;
    }
    for (sRawExtraBlock& e : lastBlock.extra)
        e = sRawExtraBlock();
    lastBlock.extraCount = 0;
    int32_t offset = 0, bytes = 0, compression = 1;
    const int32_t bits = GetBitsPerSample(kPreviewIfd, nullptr);
    if (deferPreview && FindBuffer(kPreviewIfd, kStripOffsets) != nullptr &&
        GetIntegerTag(kPreviewIfd, kStripOffsets, offset) && offset > 0 &&
        GetIntegerTag(kPreviewIfd, kStripByteCounts, bytes) && bytes > 0 && bits > 0) {
        GetIntegerTag(kPreviewIfd, kCompression, compression);
        bool is16bit = bits > 8 && compression < 2;
        sRawExtraBlock& e = lastBlock.extra[0];
        e.position = uint32_t(offset);
        e.elementCount = is16bit ? uint32_t(bytes) / 2 : uint32_t(bytes);
        e.is16bit = is16bit;
        e.block = TakeBuffer(kPreviewIfd, kStripOffsets);
        lastBlock.extraCount = 1;
    }
}

// ---------------------------------------------------------------------------------------
// WriteLast and WriteLastBlock

namespace {

/// n 16-bit values of source, byte-swapped, into destination (one pass, so that the
/// compiler can vectorise it).
void SwapCopy16(uint16_t* destination, const uint8_t* source, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, source + 2 * i, 2);
        destination[i] = __builtin_bswap16(v);
    }
}

/// The runs of a big-endian 16-bit block: while one run is written, the next one is swapped
/// on a second thread into the other of two scratch buffers, so that swapping costs no
/// time of its own. When no thread can be had the run is swapped on the caller's thread.
class CSwapAhead {
public:
    CSwapAhead() = default;
    CSwapAhead(const CSwapAhead&) = delete;
    CSwapAhead& operator=(const CSwapAhead&) = delete;
    ~CSwapAhead() { Wait(); }

    /// Begins swapping run n (count values at source) into its buffer.
    void Start(uint64_t n, const uint8_t* source, uint64_t count)
    {
        std::vector<uint16_t>& buffer = buffers_[n & 1];
        buffer.resize(size_t(count));
        try {
            worker_ = std::thread([&buffer, source, count] {
                SetCurrentThreadName("Raw Swap");
                SwapCopy16(buffer.data(), source, count);
            });
        } catch (const std::system_error&) {
            SwapCopy16(buffer.data(), source, count);
        }
    }
    /// The buffer of run n, once its swap is done.
    const std::vector<uint16_t>& Finish(uint64_t n)
    {
        Wait();
        return buffers_[n & 1];
    }

private:
    void Wait()
    {
        if (worker_.joinable())
            worker_.join();
    }

    std::vector<uint16_t> buffers_[2];
    std::thread worker_;
};

}  // namespace

bool CRawTiffHeader::WriteLastBlock(CStream& out, uint64_t position, const void* data, uint64_t count, bool is16bit,
                                    const void* data2, uint64_t count2, bool truncate)
{
    uint64_t left1 = count, left2 = count2;
    try {
        if (!SeekForWrite(out, position)) {
            DebugLog("Error! CRawTiffHeader::WriteLastBlock() cannot reach position %llu", (unsigned long long)position);
            return false;
        }
        const uint32_t pause = gWritePause.load();
        const uint64_t run = is16bit ? kRun16 : kRun8;
        const uint64_t unit = is16bit ? 2 : 1;
        // The runs of both parts in order: their start and element count.
        struct sRun {
            const uint8_t* start;
            uint64_t count;
            int part;
        };
        std::vector<sRun> runs;
        for (int part = 0; part < 2; ++part) {
            const uint8_t* p = static_cast<const uint8_t*>(part == 0 ? data : data2);
            uint64_t left = p == nullptr ? 0 : part == 0 ? count : count2;
            while (left > 0) {
                const uint64_t n = std::min(left, run);
                runs.push_back({p, n, part});
                p += n * unit;
                left -= n;
            }
        }
        if (data == nullptr)
            left1 = 0;
        if (data2 == nullptr)
            left2 = 0;
        const bool swap = is16bit && out.GetSwap();
        CSwapAhead swapper;
        if (swap && !runs.empty())
            swapper.Start(0, runs[0].start, runs[0].count);
        for (uint64_t i = 0; i < runs.size(); ++i) {
            const sRun& r = runs[i];
            const uint8_t* bytes = r.start;
            if (swap) {
                bytes = reinterpret_cast<const uint8_t*>(swapper.Finish(i).data());
                if (i + 1 < runs.size())
                    swapper.Start(i + 1, runs[i + 1].start, runs[i + 1].count);
            }
            if (i > 0 && pause > 0)
                SleepMilliseconds(pause);
            if (out.WriteBytes(bytes, size_t(r.count * unit)) != 0) {
                DebugLog("Error! CRawTiffHeader::WriteLastBlock() write of %llu bytes at %llu failed",
                         (unsigned long long)(r.count * unit), (unsigned long long)out.GetPosition());
                return false;
            }
            (r.part == 0 ? left1 : left2) -= r.count;
        }
        if (truncate)
            out.SetSize(out.GetPosition());
        return true;
    } catch (const std::exception&) {
        DebugLog("CRawTiffHeader::WriteLastBlock(%llu %llu %llu %c) exception %llu %llu", (unsigned long long)position,
                 (unsigned long long)count, (unsigned long long)count2, truncate ? 'T' : 'F', (unsigned long long)left1,
                 (unsigned long long)left2);
        return false;
    }
}

bool CRawTiffHeader::WriteLast(CStream& out, sRawLastBlock& lastBlock, CRawTiffHeader* header, int32_t predictor,
                               int32_t components)
{
    try {
        out.SetSwap(lastBlock.bigEndian);

        // Extra blocks: each must hold the elements it claims, and no two may share bytes.
        struct sRange {
            uint64_t start, end;
            uint32_t index;
        };
        std::vector<sRange> ranges;
        bool refused = lastBlock.extraCount > lastBlock.extra.size();
        for (uint32_t i = 0; i < std::min<size_t>(lastBlock.extraCount, lastBlock.extra.size()); ++i) {
            const sRawExtraBlock& e = lastBlock.extra[i];
            uint64_t bytes = e.elementCount * (e.is16bit ? 2 : 1);
            if (e.block == nullptr || e.block->data == nullptr || bytes > e.block->capacity || !FitsTiff(e.position, bytes)) {
                DebugLog("Error! CRawTiffHeader::WriteLast( %s ) extra block %u of %llu bytes at %llu", PathOf(lastBlock),
                         i, (unsigned long long)bytes, (unsigned long long)e.position);
                refused = true;
                continue;
            }
            ranges.push_back({e.position, e.position + bytes, i});
        }
        std::sort(ranges.begin(), ranges.end(), [](const sRange& a, const sRange& b) { return a.start < b.start; });
        for (size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i].start < ranges[i - 1].end || ranges[i].start == ranges[i - 1].start) {
                DebugLog("Error! CRawTiffHeader::WriteLast( %s ) extra blocks %u and %u both at %llu", PathOf(lastBlock),
                         ranges[i - 1].index, ranges[i].index, (unsigned long long)ranges[i].start);
                refused = true;
            }
        }
        if (refused) {
            for (sRawExtraBlock& e : lastBlock.extra)
                e.block.reset();
            lastBlock.extraCount = 0;
            return false;
        }
        for (const sRange& r : ranges) {
            const sRawExtraBlock& e = lastBlock.extra[r.index];
            if (!WriteLastBlock(out, e.position, e.block->data, e.elementCount, e.is16bit, nullptr, 0, false))
                return false;
        }
        if (!lastBlock.HasRawData())
            return true;

        const CRawTiffBuffer& raw = *lastBlock.rawData;
        const uint64_t position = std::max(lastBlock.rawPosition, lastBlock.minimumRawPosition);
        const uint32_t strips = std::max<uint32_t>(lastBlock.stripCount, 1);
        uint64_t length = 0;
        std::vector<uint64_t> starts(1, 0);
        if (!lastBlock.compress) {
            length = 2 * lastBlock.rawValueCount;
            if (length > raw.capacity || !FitsTiff(position, length) || strips != 1) {
                DebugLog("Error! CRawTiffHeader::WriteLast( %s ) %llu bytes of raw data at %llu in %u strips",
                         PathOf(lastBlock), (unsigned long long)length, (unsigned long long)position, strips);
                return false;
            }
            if (!WriteLastBlock(out, position, raw.data, lastBlock.rawValueCount, true, nullptr, 0, true))
                return false;
        } else if (lastBlock.precompressedLength > 0) {
            const CRawTiffBuffer* second = lastBlock.secondPart.get();
            uint64_t secondLength = second != nullptr && second->data != nullptr ? lastBlock.secondPartLength : 0;
            length = lastBlock.precompressedLength + secondLength;
            if (strips != 1 || lastBlock.precompressedLength > raw.capacity ||
                (second != nullptr && secondLength > second->capacity) || !FitsTiff(position, length)) {
                // Data compressed elsewhere carries no strip starts to patch with.
                DebugLog("Error! CRawTiffHeader::WriteLast( %s ) precompressed data of %llu bytes in %u strips refused",
                         PathOf(lastBlock), (unsigned long long)length, strips);
                return false;
            }
            if (!WriteLastBlock(out, position, raw.data, lastBlock.precompressedLength, false,
                                second != nullptr ? second->data : nullptr, secondLength, true))
                return false;
        } else {
            uint64_t columns = lastBlock.width, encoderComponents = uint64_t(std::max(components, 1));
            if (components > 1 && predictor < 11) {
                columns = uint64_t(lastBlock.width) * components;
                encoderComponents = 1;
            }
            const uint64_t samples = uint64_t(lastBlock.width) * std::max(components, 1) * lastBlock.height;
            const uint64_t rowsPerStrip = strips > 1 ? lastBlock.rowsPerStrip : lastBlock.height;
            if (columns == 0 || columns > 0xFFFF || lastBlock.height == 0 || lastBlock.height > 0xFFFF ||
                encoderComponents > 255 || samples > lastBlock.rawValueCount || 2 * samples > raw.capacity ||
                rowsPerStrip == 0 || (lastBlock.height + rowsPerStrip - 1) / rowsPerStrip != strips) {
                DebugLog("Error! CRawTiffHeader::WriteLast( %s ) cannot compress %u x %u x %d samples in %u strips of "
                         "%llu rows",
                         PathOf(lastBlock), lastBlock.width, lastBlock.height, components, strips,
                         (unsigned long long)rowsPerStrip);
                return false;
            }
            const uint64_t capacity = samples * kCompressedBytesPer2Samples / 2;
            if (capacity > UINT32_MAX) {
                DebugLog("CRawTiffHeader::WriteLast( %s ), cannot allocate destination buffer", PathOf(lastBlock));
                return false;
            }
            CLosslessJpegWriter writer(uint16_t(columns), uint16_t(lastBlock.height),
                                       reinterpret_cast<const uint16_t*>(raw.data), predictor, uint8_t(encoderComponents));
            if (strips > 1)
                writer.SetRestartInterval(int32_t(rowsPerStrip));
            if (!FitsTiff(position, capacity)) {
                // The stream may pass the 4 GiB of a TIFF file: coded whole first, so that
                // nothing is written when it does.
                CLargeBuffer destination;
                if (!destination.Allocate(size_t(capacity), false)) {
                    DebugLog("CRawTiffHeader::WriteLast( %s ), cannot allocate destination buffer", PathOf(lastBlock));
                    return false;
                }
                length = strips > 1 ? writer.EncodeImageInParallel(destination.Data(), uint32_t(capacity), 0)
                                    : writer.EncodeImage(destination.Data(), uint32_t(capacity));
                const std::vector<uint32_t>& restarts = writer.GetRestartPositions();
                if (writer.GetRowsDone() < lastBlock.height || (strips > 1 && restarts.size() != strips)) {
                    DebugLog("Error! CRawTiffHeader::WriteLast( %s ) compression stopped after %u of %u rows",
                             PathOf(lastBlock), writer.GetRowsDone(), lastBlock.height);
                    return false;
                }
                if (!FitsTiff(position, length)) {
                    DebugLog("Error! CRawTiffHeader::WriteLast( %s ) %llu bytes at %llu pass the 4 GiB of a TIFF file",
                             PathOf(lastBlock), (unsigned long long)length, (unsigned long long)position);
                    return false;
                }
                if (strips > 1) {
                    starts.assign(restarts.begin(), restarts.end());
                    starts[0] = 0;
                }
                if (!WriteLastBlock(out, position, destination.Data(), length, false, nullptr, 0, true))
                    return false;
            } else {
                // Strips begin at restarts of the coder: they are coded side by side, each into a
                // buffer of its own, and written in order as they are done (strip 0 carries the
                // JPEG header). The runs and their pauses fall where they would for one buffer.
                if (!SeekForWrite(out, position)) {
                    DebugLog("Error! CRawTiffHeader::WriteLast( %s ) cannot reach position %llu", PathOf(lastBlock),
                             (unsigned long long)position);
                    return false;
                }
                const uint32_t pause = gWritePause.load();
                starts.assign(strips, 0);
                length = 0;
                const bool written = writer.EncodeImageInPieces(
                    uint32_t(capacity), 0, [&](uint32_t strip, const uint8_t* data, uint64_t count) {
                        if (strip >= strips || !FitsTiff(position, length + count)) {
                            DebugLog("Error! CRawTiffHeader::WriteLast( %s ) strip %u of %llu bytes at %llu refused",
                                     PathOf(lastBlock), strip, (unsigned long long)count,
                                     (unsigned long long)(position + length));
                            return false;
                        }
                        starts[strip] = uint32_t(length);
                        while (count > 0) {
                            const uint64_t n = std::min(count, kRun8 - length % kRun8);
                            if (length > 0 && length % kRun8 == 0 && pause > 0)
                                SleepMilliseconds(pause);
                            if (out.WriteBytes(data, size_t(n)) != 0) {
                                DebugLog("Error! CRawTiffHeader::WriteLast( %s ) write of %llu bytes at %llu failed",
                                         PathOf(lastBlock), (unsigned long long)n, (unsigned long long)out.GetPosition());
                                return false;
                            }
                            data += n;
                            count -= n;
                            length += n;
                        }
                        return true;
                    });
                if (!written || writer.GetRowsDone() < lastBlock.height) {
                    DebugLog("Error! CRawTiffHeader::WriteLast( %s ) compression stopped after %u of %u rows",
                             PathOf(lastBlock), writer.GetRowsDone(), lastBlock.height);
                    return false;
                }
                out.SetSize(out.GetPosition());
            }
        }

        // The strip tags, once the data is on the disk: until then a reader finds the data
        // incomplete rather than taking a short strip for the whole.
        std::vector<uint32_t> offsets(starts.size()), counts(starts.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            offsets[i] = uint32_t(position + starts[i]);
            counts[i] = uint32_t((i + 1 < starts.size() ? starts[i + 1] : length) - starts[i]);
        }
        if (lastBlock.stripOffsetsPosition == 0 || lastBlock.stripCountsPosition == 0 ||
            !PatchU32s(out, lastBlock.stripOffsetsPosition, offsets) ||
            !PatchU32s(out, lastBlock.stripCountsPosition, counts)) {
            DebugLog("Error! CRawTiffHeader::WriteLast( %s ) strip tags at %llu and %llu not written", PathOf(lastBlock),
                     (unsigned long long)lastBlock.stripOffsetsPosition, (unsigned long long)lastBlock.stripCountsPosition);
            return false;
        }
        out.Flush();
        if (header != nullptr && header->GetIfd(kRawIfd) != nullptr) {
            // The header learns what the file now holds; that is no change to write again.
            CRawTiffIfd* raw = header->GetIfd(kRawIfd);
            bool changed = raw->changed;
            CRawTiffTag* so = raw->FindTag(kStripOffsets);
            CRawTiffTag* sc = raw->FindTag(kStripByteCounts);
            if (so != nullptr && sc != nullptr && so->count == offsets.size() && sc->count == counts.size()) {
                std::vector<int32_t> o(offsets.begin(), offsets.end()), c(counts.begin(), counts.end());
                header->SetMultiIntegerTag(kRawIfd, kStripOffsets, o.data(), uint32_t(o.size()), kTypeLong);
                header->SetMultiIntegerTag(kRawIfd, kStripByteCounts, c.data(), uint32_t(c.size()), kTypeLong);
            }
            raw->changed = changed;
            header->fileSize_ = 0;
        }
        if (IsDebugKeySet("capturetiming"))
            DebugTrace("WriteLast() done");
        return true;
    } catch (const std::exception& e) {
        DebugLog("Error! CRawTiffHeader::WriteLast( %s ) exception: %s", PathOf(lastBlock), e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// Whole writes and the preview update

bool CRawTiffHeader::WriteTo(CStream& out)
{
    writtenEnd_ = 0;
    bool ok = WriteAllButTo(out, nullptr, false, false, 0, false, false);
    fileSize_ = 0;
    const int32_t size = GetFileSize();
    out.SetPosition(size < INT32_MAX || !ok ? uint64_t(uint32_t(size)) : writtenEnd_);
    return ok;
}

bool CRawTiffHeader::WriteIfChanged(CStream& out)
{
    for (int32_t slot = 0; slot <= 5; ++slot)
        if (GetIfd(slot) != nullptr && GetIfd(slot)->changed)
            return WriteTo(out);
    return false;
}

bool CRawTiffHeader::UpdatePreviewIfd(CStream& out)
{
    CRawTiffIfd* preview = GetIfd(kPreviewIfd);
    CRawTiffIfd* main = GetIfd(kMainIfd);
    CRawTiffBuffer* block = FindBuffer(kPreviewIfd, kStripOffsets);
    if (preview == nullptr || !preview->changed)
        return false;
    if (main == nullptr || main->offset == 0 || block == nullptr || block->data == nullptr) {
        DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() needs a placed main IFD and preview data");
        return false;
    }
    try {
        // IFD0 is rewritten where it is: it must still have the entries the file holds.
        const uint64_t fileSize = out.GetSize();
        if (!RangeInFile(main->offset, main->GetDirectorySize(), fileSize)) {
            DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() main IFD at %u is not in the file", main->offset);
            return false;
        }
        out.SetPosition(main->offset);
        const uint16_t entriesInFile = out.ReadUShort();
        out.SetPosition(uint64_t(main->offset) + 2 + 12 * uint64_t(entriesInFile));
        const uint32_t nextIfd = out.ReadULong();
        if (entriesInFile != main->Count()) {
            DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() main IFD has %u entries, the file %u", main->Count(),
                     entriesInFile);
            return false;
        }
        // The SubIFDs entry as the file holds it: the header's copy may already have been
        // grown to the pair in memory (SetImage does so), while the file still holds the
        // single raw sub-IFD offset in the entry itself.
        uint32_t subsTypeInFile = 0, subsCountInFile = 0, subsValueInFile = 0;
        for (uint32_t i = 0; i < entriesInFile; ++i) {
            out.SetPosition(uint64_t(main->offset) + 2 + 12 * uint64_t(i));
            if (out.ReadUShort() != kTESubIFD)
                continue;
            subsTypeInFile = out.ReadUShort();
            subsCountInFile = out.ReadULong();
            subsValueInFile = out.ReadULong();
            break;
        }

        // Free space: between the IFDs with their values and the first strip, and from the
        // end of the file on. Values too large to have been loaded still lie in the header,
        // and the second main-chain IFD lies among the others: they count as taken too.
        uint64_t ifdEnd = 0, firstStrip = UINT64_MAX;
        for (int32_t slot = 0; slot < kSlotCount; ++slot) {
            CRawTiffIfd* ifd = ValidSlot(slot) ? GetIfd(slot) : nullptr;
            if (ifd == nullptr || ifd->offset == 0)
                continue;
            ifdEnd = std::max(ifdEnd, ifd->GetEndOffset());
            for (const CRawTiffTag& e : ifd->entries)
                if (e.data == nullptr && e.IsOutOfLine() && e.value.word != 0)
                    ifdEnd = std::max(ifdEnd, uint64_t(e.value.word) + e.ByteSize());
            if (slot > 5)
                continue;
            const CRawTiffTag* strip = ifd->FindTag(kStripOffsets);
            uint32_t first = strip != nullptr ? strip->GetValue() : 0;
            if (first != 0)
                firstStrip = std::min<uint64_t>(firstStrip, first);
        }
        const uint64_t tail = AlignUp4(std::max<uint64_t>(uint64_t(uint32_t(GetFileSize())), fileSize));
        tFreeList list;
        ifdEnd = AlignUp4(ifdEnd);
        if (firstStrip != UINT64_MAX && firstStrip > ifdEnd && firstStrip < tail)
            list.push_back(sFreeRange{uint32_t(ifdEnd), uint32_t(firstStrip - ifdEnd)});
        if (tail >= kTiffAddressLimit - 4) {
            DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() no room below 4 GiB");
            return false;
        }
        list.push_back(sFreeRange{uint32_t(tail), uint32_t(kTiffAddressLimit - 4 - tail)});

        // Room for IFD0's new values, the preview IFD, the SubIFDs pair, the preview values and
        // the preview block; nothing is written before all of it is placed.
        if (!main->AllocateData(list, false)) {
            DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() no room for the main IFD's values");
            return false;
        }
        const uint32_t previewOffset = AllocateFree(list, preview->GetDirectorySize());
        int32_t subs[2] = {0, 0};
        uint32_t n = 2;
        if (previewOffset == 0 || !main->GetMultiIntegerValue(kTESubIFD, subs, n) || n == 0 || subs[0] == 0) {
            DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() no SubIFDs to point at the preview");
            return false;
        }
        // An array of at least two LONGs in the file takes the pair where it is; a single
        // offset held in the entry grows into an array of its own place, so that nothing the
        // entry's old value pointed at (the raw sub-IFD) is written over.
        const bool arrayInFile = (subsTypeInFile == kTypeLong || subsTypeInFile == kTypeIfd) && subsCountInFile >= 2 &&
                                 subsValueInFile >= 8;
        int32_t pair[2] = {subs[0], int32_t(previewOffset)};
        if (!SetMultiIntegerTag(kMainIfd, kTESubIFD, pair, 2, kTypeLong))
            return false;
        main->FindTag(kTESubIFD)->value.word = arrayInFile ? subsValueInFile : 0;
        if (!main->AllocateData(list, false) || !preview->AllocateData(list, true)) {
            DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() no room for the SubIFDs pair or the preview values");
            return false;
        }
        const uint32_t blockPosition = AllocateFree(list, uint32_t(std::min<uint64_t>(block->GetWriteSize(), UINT32_MAX)));
        if (blockPosition == 0 || !SetIntegerTag(kPreviewIfd, kStripOffsets, int32_t(blockPosition), kTypeLong)) {
            DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() no room for %u bytes of preview", block->capacity);
            return false;
        }
        preview->offset = previewOffset;

        // The preview and its IFD first, IFD0 (which links them in) last. A stream that must
        // grow grows first, so that every write lands inside it.
        if (!SeekForWrite(out, list.back().start) || !SeekForWrite(out, blockPosition) || !WriteBuffer(block, out))
            return false;
        out.SetPosition(previewOffset);
        if (!preview->Write(out, 0, this, false))
            return false;
        out.SetPosition(main->offset);
        if (!main->Write(out, nextIfd, this, false))
            return false;
        out.Flush();
        fileSize_ = 0;
        return true;
    } catch (const std::exception& e) {
        DebugLog("Error! CRawTiffHeader::UpdatePreviewIfd() exception: %s", e.what());
        return false;
    }
}
