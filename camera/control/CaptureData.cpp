/*
 * Holds one capture's bytes between the writer and the reader, in memory or in a file.
 * WriteImageBlock sizes the store from the header at the first block, then copies the block or
 * posts it to the decompressor task. Advance moves the write position and decides when the data
 * are complete, while ReadImageBlock follows with a position of its own. A decompressor job's
 * result is collected at the next write, so with a decompressor the counts lag one block behind.
 * An empty fRawImageData is the sign that the data go to fRawStream.
 */
#include "camera/control/CaptureData.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/Task.h"
#include "core/foundation/TimeLine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr const char* kNeedHeader = "CCaptureData: Need header before writing image data!";
constexpr uint32_t kPageBytes = 4096;
// Compressed data without a decompressor start in a buffer of this part of the raw size.
constexpr double kCompressedShare = 0.77;
// In bytes. SizeBuffer uses memory only when more than eight times the raw size plus this reserve
// is available: a capture of 100,000,000 bytes needs more than 1,000,000,000.
constexpr double kMemoryReserve = 200000000.0;

// The query is created at the first call, so it does not depend on the order in which other
// statics are set up. It is returned by reference because SetMemoryQuery assigns through it.
CCaptureData::tMemoryQuery& MemoryQuery()
{
    static CCaptureData::tMemoryQuery query;
    return query;
}

double AvailableMemory()
{
    const CCaptureData::tMemoryQuery& query = MemoryQuery();
    return query ? query() : GetAvailableMemory();
}

uint64_t RoundUpToPage(uint64_t bytes)
{
    // 4097 bytes give (4097 + 4095) / 4096 = 2 pages, so 8192; 4096 stay 4096 and 0 stays 0.
    return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

// A capture buffer is written once from start to end as the data arrive (mapped on huge
// pages when large: its first touch takes one fault per 2 MiB rather than per 4 KiB). One
// whose every byte the data write before anything reads it (overwritten) may take the
// memory the last such buffer left, sparing the clearing of fresh pages; empty on failure.
CLargeBuffer TryAllocate(uint64_t bytes, bool overwritten)
{
    CLargeBuffer block;
    // The size is compared first, because the cast to size_t would cut it where size_t has fewer
    // than 64 bits. Resetting after a refusal lets callers test IsEmpty alone.
    if (bytes > SIZE_MAX || !(overwritten ? block.AllocateReused(size_t(bytes)) : block.Allocate(size_t(bytes), false)))
        block.Reset();
    return block;
}

}  // namespace

void CCaptureData::SetMemoryQuery(tMemoryQuery query)
{
    MemoryQuery() = std::move(query);
}

// Takes the largest of three areas per sensor type: frame, transfer and sensor size. Negative
// sizes become 0 before the cast, since a negative number cast to uint64_t would turn into a huge
// limit that lets every header through.
uint64_t CCaptureData::MaxAreaPixels()
{
    uint64_t largest = 0;
    for (int32_t type = 0; type < kSensorTypeCount; ++type) {
        largest = std::max(largest, uint64_t(std::max(0, GetSensorFrameWidth(type))) *
                                        uint64_t(std::max(0, GetSensorFrameHeight(type))));
        largest = std::max(largest, uint64_t(std::max(0, GetSensorTransferWidth(type))) *
                                        uint64_t(std::max(0, GetSensorTransferHeight(type))));
        largest = std::max(largest, uint64_t(std::max(0, GetSensorWidth(type))) *
                                        uint64_t(std::max(0, GetSensorHeight(type))));
    }
    return largest;
}

CCaptureData::CCaptureData(std::unique_ptr<CStream> stream, uint32_t startOffset) : fRawStream(std::move(stream))
{
    // Reading and writing both begin at startOffset, while fDataSize stays 0 and counts only the
    // bytes written through this object. As a stream is present, WriteImageBlock never calls
    // SizeBuffer and needs no header.
    if (fRawStream != nullptr)
        fBlockIn = fBlockOut = startOffset;
}

CCaptureData::~CCaptureData()
{
    // Must come before the buffer is freed: until its reply the decompressor thread uses pointers
    // into the buffer, fJobBlock and fDecompressJob.
    if (fJobPending)
        CollectJob();
    fRawImageData.Reset();
    if (fRawStream != nullptr && fTemporaryStream) {
        // The file's spec is read while the stream still exists, and the stream is closed before
        // its file is deleted. A stream handed to the constructor keeps its file, because
        // fTemporaryStream is then false.
        CFileSpec spec = fRawStream->GetFileSpec();
        fRawStream.reset();
        if (gStreamFactory != nullptr)
            gStreamFactory->DeleteFile(spec);
    }
    fDecompressor.reset();
    fHeader.reset();
}

namespace {

// Bytes of the uncompressed capture the header describes: both areas as 16-bit values, or 0
// when an area exceeds every known sensor (a wrapped size would give a small buffer).
uint64_t HeaderBytes(const sCaptureHeader& header)
{
    // Widened to 64 bits before multiplying. An image of 100 x 50 with a second area of 100 x 2
    // gives (5000 + 200) * 2 = 10400 bytes. Two empty areas also give 0, which SizeBuffer refuses
    // like an excessive one.
    const uint64_t image = uint64_t(header.picture.width) * header.picture.height;
    const uint64_t second = uint64_t(header.decompress.leadingWidth) * header.decompress.leadingHeight;
    const uint64_t limit = CCaptureData::MaxAreaPixels();
    if (image > limit || second > limit) {
        DebugLog("Error! CCaptureData header areas %u x %u and %u x %u exceed the largest sensor (%llu pixels)",
                 unsigned(header.picture.width), unsigned(header.picture.height),
                 unsigned(header.decompress.leadingWidth), unsigned(header.decompress.leadingHeight),
                 (unsigned long long)limit);
        return 0;
    }
    return (image + second) * 2;
}

}  // namespace

bool CCaptureData::OpenTemporaryStream()
{
    if (gStreamFactory == nullptr)
        InitStreamFactory();
    CFileSpec spec(CFileSpec::kTempIncPath, int32_t(3));
    fRawStream = gStreamFactory->NewFileStream(spec);
    if (fRawStream == nullptr || !fRawStream->IsOpen()) {
        DebugLog("Error! CCaptureData no temporary file for the capture data");
        fRawStream.reset();
        return false;
    }
    // Set only once the file is open, so the destructor deletes no file that was not made here.
    fTemporaryStream = true;
    return true;
}

// Decides between memory and file for the whole capture and resets the positions. It leaves
// fRawSize at 0 when the final size is not known yet, which switches the completeness tests off
// until SetRawSize or MarkComplete supplies one.
bool CCaptureData::SizeBuffer(sCaptureBufferPool* pool)
{
    if (fHeader == nullptr)
        throw std::runtime_error(kNeedHeader);
    const uint64_t bytes = HeaderBytes(*fHeader);
    if (bytes == 0)
        return false;
    uint64_t bufferBytes = bytes;
    if (!fHeader->compressed || fDecompressor != nullptr) {
        fRawSize = uint32_t(bytes);
    } else {
        // For 10,000,000 raw bytes this is 7,700,000, which the page rounding below turns into
        // 1880 pages or 7,700,480 bytes.
        bufferBytes = uint64_t(std::llround(double(bytes) * kCompressedShare));
        fRawSize = 0;
    }
    fRawBufferSize = uint32_t(RoundUpToPage(bufferBytes));
    fBlockIn = fBlockOut = 0;
    fDataSize = 0;

    if (AvailableMemory() > double(bytes) * 8 + kMemoryReserve) {
        if (pool != nullptr) {
            std::lock_guard<std::mutex> lock(pool->mutex);
            // A pooled buffer that is large enough is taken with its own size, so later bounds
            // cover all of it. One that is too small is freed here, before the new allocation, so
            // that both are not held at once.
            if (!pool->buffer.IsEmpty() && pool->size >= fRawBufferSize) {
                fRawImageData = std::move(pool->buffer);
                fRawBufferSize = pool->size;
                pool->size = 0;
            } else {
                pool->buffer.Reset();
                pool->size = 0;
                pool->exhausted = true;
            }
        }
        // Plain samples arrive whole, in order, before they are read (a capture that ends
        // short is refused); decoded ones may leave rows that must read as zeros.
        if (fRawImageData.IsEmpty())
            fRawImageData = TryAllocate(fRawBufferSize, !fHeader->compressed && fDecompressor == nullptr);
        if (!fRawImageData.IsEmpty())
            return true;
        DebugLog("CCaptureData::WriteImageBlock no memory for %u bytes, the data go to a temporary file",
                 unsigned(fRawBufferSize));
    }
    return OpenTemporaryStream();
}

// Sets the position before each write, so reads in between cannot misplace a block. The counts
// move only after a successful write: a refused block leaves no trace in them.
bool CCaptureData::WriteToStream(const uint8_t* data, uint32_t length)
{
    fRawStream->SetPosition(fBlockIn);
    if (fRawStream->WriteBytes(data, length) != 0) {
        DebugLog("Error! CCaptureData::WriteImageBlock write of %u bytes at %llu failed", unsigned(length),
                 (unsigned long long)fBlockIn);
        return false;
    }
    Advance(length);
    return true;
}

// The message carries only the address of fDecompressJob. The record, and this object with it,
// must therefore stay in place and unchanged until CollectJob has the reply. Callers collect an
// earlier job before posting another.
void CCaptureData::PostJob()
{
    CThreadMessage command(CThreadMessage::kWork);
    command.object = reinterpret_cast<uint64_t>(&fDecompressJob);
    fJobPending = true;
    fDecompressor->PostCommand(command);
}

uint32_t CCaptureData::CollectJob()
{
    if (!fJobPending || fDecompressor == nullptr)
        return 0;
    for (;;) {
        CThreadMessage reply;
        if (!fDecompressor->GetReply(reply, true)) {
            DebugLog("Error! CCaptureData the decompressor has no reply queue");
            // Cleared so that later calls do not wait for a reply that cannot come; the error flag
            // tells the fetcher that the decoded data are not usable.
            fJobPending = false;
            fDecompressError = true;
            return 0;
        }
        if (reply.GetType() != CThreadMessage::kWork) {
            DebugLog("Got message %d !", int(reply.GetType()));
            SleepMilliseconds(20);
            continue;
        }
        fJobPending = false;
        if (reply.GetValue() != 0)
            fDecompressError = true;
        const uint64_t written = reply.object;
        // The reply gives an end position, not a length: with 1000 bytes counted and a reply of
        // 1600, 600 are new. A position at or below the count gives 0 instead of wrapping round.
        const uint32_t produced = written > fDataSize ? uint32_t(written - fDataSize) : 0;
        // Only logged. The count goes back uncut, and once it is added Advance finds the capture
        // complete.
        if (fRawSize != 0 && uint64_t(fDataSize) + produced > fRawSize)
            DebugLog("Too much data %d + %d > %d !", int(fDataSize), int(produced), int(fRawSize));
        return produced;
    }
}

void CCaptureData::SetDecompressed(std::shared_ptr<CTask> task)
{
    // The old job has to end before its record is cleared below. Its byte count is dropped, as
    // CollectJob itself moves no position.
    if (fJobPending) {
        CollectJob();
        DebugLog("CCaptureData::SetDecompressed() got message %d", int(CThreadMessage::kWork));
    }
    fDecompressor = std::move(task);
    fDecompressJob = sDecompressJob{};
    // Points into the object that fHeader owns, so SetHeader has to come before this call when the
    // decompressor needs the header.
    fDecompressJob.captureHeader = fHeader ? &fHeader->decompress : nullptr;
    if (fDecompressor != nullptr) {
        if (GetDebugValue("capturetiming") > 1)
            DebugLog("CCaptureData::SetDecompressed() start decompressor");
        // This first job has neither a source block nor an output range; its reply is collected
        // when the first data block is written.
        PostJob();
    }
}

// Takes one of three routes: to the file when there is no buffer, by plain copy when there is no
// decompressor, otherwise as a job. The store chosen at the first block stays, unless a growing
// buffer has to move to a file.
int CCaptureData::WriteImageBlock(const uint8_t* data, uint32_t length, bool finalBlock, sCaptureBufferPool* pool)
{
    if (data == nullptr)
        length = 0;
    const bool wasReady = fAllDataReady;
    if (fRawImageData.IsEmpty() && fRawStream == nullptr) {
        if (!SizeBuffer(pool))
            return -1;
    }
    if (fRawImageData.IsEmpty()) {
        // The decompressor writes through pointers into memory, which a file store cannot offer.
        // The task is dropped and the block refused.
        if (fDecompressor != nullptr) {
            DebugLog("CCaptureData::WriteImageBlock RawStream and Compressor");
            SetDecompressed(nullptr);
            return -1;
        }
        if (length != 0 && !WriteToStream(data, length))
            return -1;
    } else if (fDecompressor == nullptr) {
        if (uint64_t(fDataSize) + length > fRawBufferSize) {
            if (fRawSize != 0) {
                // With a buffer of 8192 bytes and 8000 stored, a block of 500 is cut to 192 and
                // the call still returns 0. The fetcher checks uncompressed sizes before it
                // writes.
                length = fRawBufferSize - fDataSize;  // cut at the buffer end
            } else {
                // Compressed data of unknown size: grow step by step, but never past the
                // uncompressed size and one step, which no compressed capture needs.
                const uint64_t limit = (fHeader ? HeaderBytes(*fHeader) : 0) + kGrowStep;
                // For 100,000,000 raw bytes a fresh buffer starts at 77,000,704 and may grow to
                // 97,000,704 and 117,000,704. The next step would pass the limit of 120,000,000
                // and is refused.
                while (!fRawImageData.IsEmpty() && uint64_t(fDataSize) + length > fRawBufferSize) {
                    const uint64_t grown = uint64_t(fRawBufferSize) + kGrowStep;
                    if (grown > limit) {
                        DebugLog("Error! CCaptureData::WriteImageBlock %u bytes beyond %u bytes of a capture of %llu "
                                 "bytes: block refused",
                                 unsigned(length), unsigned(fDataSize), (unsigned long long)(limit - kGrowStep));
                        return -1;
                    }
                    const uint32_t before = fRawBufferSize;
                    // SetRawSize treats its argument as the final size. Here it is only more room,
                    // so the size goes back to unknown and the ready flag is cleared.
                    SetRawSize(uint32_t(grown));
                    fRawSize = 0;
                    fAllDataReady = false;
                    // The size also stays when neither memory nor a temporary file could be had.
                    // Without this exit the loop would not end.
                    if (!fRawImageData.IsEmpty() && fRawBufferSize == before)
                        return -1;  // the lent buffer could not grow (logged)
                }
                // SetRawSize has moved the stored bytes to a temporary file. Offsets there equal
                // those in the buffer, so this block simply follows at fBlockIn.
                if (fRawImageData.IsEmpty())
                    return length != 0 && !WriteToStream(data, length) ? -1 : 0;
            }
        }
        if (length != 0) {
            std::memcpy(fRawImageData.Data() + fBlockIn, data, length);
            Advance(length);
        }
    } else {
        // The previous job is collected first, since its record and source block are reused below
        // and its output decides where the next job writes. An empty block therefore just drains
        // the last job.
        const uint32_t produced = fJobPending ? CollectJob() : length;
        Advance(produced);
        if (length != 0) {
            // The block stays in use on the decompressor's thread until its reply: it is
            // kept here, so the caller may reuse its buffer at once.
            fJobBlock.assign(data, data + length);
            fDecompressJob = sDecompressJob{};
            fDecompressJob.captureHeader = fHeader ? &fHeader->decompress : nullptr;
            fDecompressJob.outputPosition = reinterpret_cast<uint16_t*>(fRawImageData.Data() + fBlockIn);
            // Rounded down to an even count, because the output is 16-bit samples: 8193 would
            // become 8192.
            fDecompressJob.outputEnd = reinterpret_cast<uint16_t*>(fRawImageData.Data() + (fRawBufferSize & ~1u));
            fDecompressJob.block = fJobBlock.data();
            fDecompressJob.blockLength = length;
            fDecompressJob.last = finalBlock ? 1 : 0;
            PostJob();
        }
    }
    if (fRawSize != 0 && fDataSize >= fRawSize) {
        if (!wasReady && fDataSize > fRawSize)
            DebugLog("CCaptureData::WriteImageBlock(...), too much data %d %d", int(fDataSize), int(fRawSize));
        fAllDataReady = true;
    }
    return 0;
}

// Records the final size and makes room for it. The fetcher calls it after the last block, and
// WriteImageBlock uses it to grow a buffer of unknown size. A size that already fits moves
// nothing.
void CCaptureData::SetRawSize(uint32_t size)
{
    if (fDecompressor != nullptr)
        return;
    fRawSize = size;
    if (!fRawImageData.IsEmpty() && fRawBufferSize < size) {
        if (fAllDataReady)
            DebugLog("CCaptureData::SetRawSize(...), Reallocating but AllDataReady is true %d > %d", int(size),
                     int(fRawBufferSize));
        if (fSharedBuffer) {
            // A reader holds the buffer in place: moving it would leave the reader on freed
            // memory. The buffer stays; what does not fit is refused by the writer.
            DebugLog("Error! CCaptureData::SetRawSize(...), buffer 0x%p of %d bytes is lent, not grown to %d",
                     static_cast<void*>(fRawImageData.Data()), int(fRawBufferSize), int(size));
        } else {
            std::fprintf(stderr, "Raw size increased from %u to %u\n", unsigned(fRawBufferSize), unsigned(size));
            // Not marked as overwritten: only the bytes stored so far are copied in, and the rest
            // of the new buffer stays unwritten for now.
            CLargeBuffer grown = TryAllocate(size, false);
            if (!grown.IsEmpty()) {
                std::memcpy(grown.Data(), fRawImageData.Data(), fDataSize);
                fRawImageData = std::move(grown);
            } else {
                DebugLog("CCaptureData::SetRawSize(...), Revert oldBuffer 0x%p, old size: %d, new size: %d, outOffset "
                         "%d, sharedBuffer %d",
                         static_cast<void*>(fRawImageData.Data()), int(fRawBufferSize), int(size), int(fBlockOut),
                         int(fSharedBuffer));
                if (OpenTemporaryStream()) {
                    fRawStream->SetPosition(0);
                    if (fDataSize != 0 && fRawStream->WriteBytes(fRawImageData.Data(), fDataSize) != 0)
                        DebugLog("Error! CCaptureData::SetRawSize(...) the temporary file took not all %u bytes",
                                 unsigned(fDataSize));
                    // From here on the empty buffer routes reads and writes to the file. fBlockIn
                    // and fBlockOut stay valid, as the copy began at file position 0.
                    fRawImageData.Reset();
                } else {
                    return;  // neither memory nor a file: the buffer stays as it is
                }
            }
            // Reached after a larger buffer or a move to the file. A lent buffer, or finding
            // neither, leaves the old value, which the growth loop in WriteImageBlock tests.
            fRawBufferSize = size;
        }
    }
    if (fRawSize != 0 && fDataSize >= fRawSize) {
        if (fDataSize > fRawSize)
            DebugLog("CCaptureData::SetRawSize(...), too much data %d %d %d", int(fDataSize), int(fRawSize),
                     int(fRawBufferSize));
        fAllDataReady = true;
    }
}

int CCaptureData::ReadImageBlock(uint8_t* destination, uint32_t length)
{
    // With 1000 bytes written and 900 read, a request for 4096 returns 100. A result of 0 means
    // nothing new so far; only IsAllDataReady tells whether more will come.
    const uint64_t available = fBlockIn > fBlockOut ? fBlockIn - fBlockOut : 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(length, available));
    if (n == 0)
        return 0;
    if (destination == nullptr) {
        DebugLog("CCaptureData::ReadImageBlock, buffer NULL!");
        // Reports what could be read without moving fBlockOut, so the same bytes are still there
        // for the next call.
        return int(n);
    }
    if (!fRawImageData.IsEmpty()) {
        if (fBlockOut + n > fRawBufferSize) {
            DebugLog("CCaptureData::ReadImageBlock exceeding buffer - fBlockOut %d, fRawImageData %d, fRawBufferSize "
                     "%d, length %d",
                     int(fBlockOut), 0, int(fRawBufferSize), int(length));
            return 0;
        }
        std::memcpy(destination, fRawImageData.Data() + fBlockOut, n);
    } else if (fRawStream == nullptr) {
        DebugLog("CCaptureData::ReadImageBlock, fBlockout NULL and fRawStream NULL!");
        return int(n);
    } else {
        fRawStream->ReadBytesAt(destination, n, fBlockOut);
    }
    fBlockOut += n;
    return int(n);
}

int CCaptureData::RemainingBytes()
{
    // Uses the best size known: the final one, else that of the buffer, else the one computed from
    // the header. Not a pure query, since reaching 0 completes the capture.
    uint64_t total = fRawSize != 0 ? fRawSize : fRawBufferSize;
    if (total == 0) {
        if (fHeader == nullptr)
            throw std::runtime_error(kNeedHeader);
        total = HeaderBytes(*fHeader);
    }
    const int64_t remaining = std::max<int64_t>(0, int64_t(total) - int64_t(fDataSize));
    if (remaining <= 0)
        fAllDataReady = true;
    return int(remaining);
}

void CCaptureData::MarkComplete()
{
    // Whatever was stored becomes the final size, so GetRawSize then tells the real byte count,
    // decoded bytes included.
    fRawSize = fDataSize;
    fAllDataReady = true;
}

// Position and count move together, but differ by startOffset when the data go to a stream given
// at construction.
void CCaptureData::Advance(uint32_t n)
{
    fBlockIn += n;
    fDataSize += n;
    if (fRawSize != 0 && fDataSize >= fRawSize)
        fAllDataReady = true;
}

void CCaptureData::Restart()
{
    fBlockIn = fBlockOut = 0;
    fDataSize = 0;
    fAllDataReady = false;
    fDecompressError = false;
    if (fDecompressor != nullptr) {
        // Its byte count belongs to the abandoned data and is dropped. The decompressor then gets
        // a set-up job again, as in SetDecompressed.
        CollectJob();
        fDecompressJob = sDecompressJob{};
        fDecompressJob.captureHeader = fHeader ? &fHeader->decompress : nullptr;
        PostJob();
    }
}

uint8_t* CCaptureData::TakeBuffer(uint32_t* size)
{
    if (fRawImageData.IsEmpty() || fBlockOut != 0) {
        if (size != nullptr)
            *size = 0;
        return nullptr;
    }
    if (size != nullptr)
        *size = fDataSize;
    // Stays set from here on: SetRawSize no longer moves the buffer and ReleaseBuffer refuses to
    // hand it over.
    fSharedBuffer = true;
    return fRawImageData.Data();
}

CLargeBuffer CCaptureData::ReleaseBuffer(uint32_t* size)
{
    if (size != nullptr)
        *size = 0;
    // A pending decoder job still writes into the buffer; a lent one is read in place.
    if (fRawImageData.IsEmpty() || !fAllDataReady || fBlockOut != 0 || fSharedBuffer || fJobPending)
        return CLargeBuffer();
    // The capture's size, as GetRawSize tells a reader of the buffer in place, never more
    // than the buffer holds.
    const uint32_t held = fRawSize != 0 ? fRawSize : fDataSize;
    if (size != nullptr)
        *size = fRawBufferSize != 0 ? std::min(held, fRawBufferSize) : held;
    fRawBufferSize = 0;
    fBlockIn = 0;  // nothing is left here to read
    // The explicit move is needed because a member is not moved implicitly on return; it leaves
    // fRawImageData empty.
    return std::move(fRawImageData);
}

bool CCaptureData::GiveBufferToPool(sCaptureBufferPool* pool)
{
    if (pool == nullptr || fRawImageData.IsEmpty())
        return false;
    // One lock covers both the test and the move, so no other capture can fill the pool in
    // between. The size travels with the buffer because SizeBuffer compares it with what the next
    // capture needs.
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (!pool->buffer.IsEmpty())
        return false;
    pool->buffer = std::move(fRawImageData);
    pool->size = fRawBufferSize;
    pool->exhausted = false;
    fRawBufferSize = 0;
    return true;
}
