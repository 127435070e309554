#pragma once
// CCaptureData: the buffer of one capture on its way from the camera to the raw file. The
// capture fetcher gives it the capture's header, writes the data into it block by block as
// it arrives, and the capture's reader takes the data out again (block by block, or the
// whole buffer in place). Blocks of a capture compressed on the camera go to a capture
// decompressor task on its own thread, and the buffer receives the decoded pixels. When
// memory cannot be had the data go to a temporary file instead.
//
// Every call is made by the capture fetcher under its own mutex: the object has no lock of
// its own. The only state shared with the decompressor thread is the job record, handed
// over by message and left alone while a job is pending.

#include "camera/control/CaptureHeader.h"
#include "core/codecs/TaskCaptureDecompressor.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/Stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CTask;

/// One spare capture buffer recycled between captures (kept by the capture fetcher).
struct sCaptureBufferPool {
    std::mutex mutex;  // guards the three fields below
    CLargeBuffer buffer;
    uint32_t size = 0;
    bool exhausted = false;
};

class CCaptureData {
public:
    /// Without a decompressor, compressed data grow the buffer by this many bytes at a time.
    static constexpr uint32_t kGrowStep = 20000000;

    /// With a stream the data go to that stream from startOffset; all sizes 0.
    explicit CCaptureData(std::unique_ptr<CStream> stream = nullptr, uint32_t startOffset = 0);
    CCaptureData(const CCaptureData&) = delete;
    CCaptureData& operator=(const CCaptureData&) = delete;
    /// Collects a pending decompressor reply, frees the buffer, the own temporary file and
    /// releases the decompressor and the header.
    virtual ~CCaptureData();

    void SetHeader(std::shared_ptr<sCaptureHeader> header) { fHeader = std::move(header); }
    const std::shared_ptr<sCaptureHeader>& GetHeader() const { return fHeader; }
    /// The decompressor task for compressed data (null: none). A pending job is collected
    /// first; a new task is started with a set-up job for the header's capture.
    void SetDecompressed(std::shared_ptr<CTask> task);

    /// Stores one block: 0, or -1 when it was not stored (logged). Throws std::runtime_error
    /// when nothing is sized yet and no header is set. An empty block posts nothing and
    /// collects the previous decompressor result.
    int WriteImageBlock(const uint8_t* data, uint32_t length, bool finalBlock, sCaptureBufferPool* pool);
    /// The size of the finished capture; grows the buffer when needed. Ignored while a
    /// decompressor is set.
    void SetRawSize(uint32_t size);
    /// Copies at most length written and unread bytes; the bytes copied.
    int ReadImageBlock(uint8_t* destination, uint32_t length);
    /// Bytes still to come; sets fAllDataReady at 0. Throws like WriteImageBlock when it must
    /// size from a header that is not there.
    int RemainingBytes();
    void MarkComplete();
    void Advance(uint32_t n);
    /// Back to the state after the header was set, keeping the buffer.
    void Restart();
    /// The buffer in place with the bytes written so far, when nothing was read yet; null
    /// (size 0) otherwise. The buffer then must not move.
    uint8_t* TakeBuffer(uint32_t* size);
    /// Hands the whole buffer over (the capture's size in *size) once every byte is in and
    /// nothing was read or lent: the data then leave this object, which holds no buffer
    /// and has nothing more to read afterwards. Null (size 0) otherwise, the buffer staying
    /// here.
    CLargeBuffer ReleaseBuffer(uint32_t* size);
    /// Moves the buffer into an empty pool: true; false when the pool holds one.
    bool GiveBufferToPool(sCaptureBufferPool* pool);

    bool IsAllDataReady() const { return fAllDataReady; }
    bool HasDecompressError() const { return fDecompressError; }
    uint32_t GetRawSize() const { return fRawSize; }
    uint32_t GetRawBufferSize() const { return fRawBufferSize; }
    uint32_t GetDataSize() const { return fDataSize; }
    bool UsesStream() const { return fRawImageData.IsEmpty() && fRawStream != nullptr; }
    const uint8_t* GetBuffer() const { return fRawImageData.Data(); }
    /// The stream the data go to, or null.
    CStream* GetStream() const { return fRawStream.get(); }

    /// Bytes of memory that may be used without swapping; GetAvailableMemory by default.
    using tMemoryQuery = std::function<double()>;
    static void SetMemoryQuery(tMemoryQuery query);
    /// Pixels of the largest sensor the catalogue knows: neither area of a header may
    /// hold more.
    static uint64_t MaxAreaPixels();

    // Kept by the capture fetcher.
    bool fHeaderAdded = false;
    bool fHeaderTaken = false;
    bool fPreviewTaken = false;
    bool fPreviewExtracted = false;
    bool fFetchFailed = false;

private:
    bool SizeBuffer(sCaptureBufferPool* pool);
    bool OpenTemporaryStream();
    bool WriteToStream(const uint8_t* data, uint32_t length);
    /// Waits for the reply to the pending job: the bytes it produced beyond fDataSize.
    uint32_t CollectJob();
    void PostJob();

    CLargeBuffer fRawImageData;
    // Positions are byte offsets from the buffer start (or into fRawStream).
    uint64_t fBlockIn = 0;
    uint64_t fBlockOut = 0;
    uint32_t fRawSize = 0;
    uint32_t fRawBufferSize = 0;
    uint32_t fDataSize = 0;
    std::shared_ptr<CTask> fDecompressor;
    sDecompressJob fDecompressJob;
    std::vector<uint8_t> fJobBlock;  // the source of the pending job
    bool fJobPending = false;
    bool fDecompressError = false;
    std::shared_ptr<sCaptureHeader> fHeader;
    std::unique_ptr<CStream> fRawStream;
    bool fTemporaryStream = false;  // fRawStream is a temporary file made here: removed at the end
    bool fAllDataReady = false;
    bool fSharedBuffer = false;
};
