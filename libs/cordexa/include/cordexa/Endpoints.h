#pragma once
// The four bulk endpoints of a camera: control out and in with their threads, and the
// data endpoints with synchronous, asynchronous and streamed transfers.

#include "cordexa/Backend.h"
#include "cordexa/Cordexa.h"
#include "cordexa/Signals.h"
#include "cordexa/StreamBuffer.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace USB {

class CameraDevice;
class AsyncBulkEndpoint;

/// Synchronous bulk transfers on one endpoint address.
class CORDEXA_EXPORT BulkEndpoint {
public:
    BulkEndpoint(CameraDevice* device, BackendHandle* handle, uint8_t address);
    virtual ~BulkEndpoint();
    BulkEndpoint(const BulkEndpoint&) = delete;
    BulkEndpoint& operator=(const BulkEndpoint&) = delete;

    uint8_t Address() const { return mAddress; }
    /// 512 bytes below USB 3, else 1024.
    size_t GetTransferSize() const;
    bool Failed() const { return mFailed.load(); }
    /// True only when exactly `size` bytes moved. `timeoutMs` 0 waits without limit.
    bool Transfer(uint8_t* buffer, size_t size, unsigned timeoutMs);

protected:
    CameraDevice* mDevice;
    BackendHandle* mHandle;  // valid while the endpoint exists: the device closes it after
    uint8_t mAddress;
    std::atomic<bool> mFailed{false};
};

/// Queue of packets to the camera and the thread that sends them in order.
class CORDEXA_EXPORT ControlOut : public BulkEndpoint {
public:
    ControlOut(CameraDevice* device, BackendHandle* handle, uint8_t address, size_t packetSize);
    ~ControlOut() override;
    /// Queues one packet of the control packet size (cut or zero-filled).
    void Write(const uint8_t* bytes, size_t length);

private:
    void ThreadMain();

    size_t mPacketSize;
    std::mutex mLock;  // guards mQueue and mStop; held across one send
    std::condition_variable mWake;
    std::deque<std::vector<uint8_t>> mQueue;
    bool mStop = false;
    std::thread mThread;
};

/// The thread that reads packets from the camera: packets a registered filter takes go to
/// its callback, in arrival order, on the endpoint's dispatch thread; the others wait in a
/// bounded queue for `CtrlRead`.
class CORDEXA_EXPORT ControlIn : public BulkEndpoint {
public:
    /// Most packets kept for `CtrlRead`; beyond it the oldest is dropped.
    static constexpr size_t kMaxQueuedPackets = 64;
    /// Most accepted packets waiting for their callback; beyond it new ones are dropped.
    static constexpr size_t kMaxPendingCallbacks = 4096;

    ControlIn(CameraDevice* device, BackendHandle* handle, uint8_t address, size_t packetSize);
    ~ControlIn() override;
    /// Pops the oldest packet no filter took; false when none.
    bool Read(vnlm_sig_t& packet);

private:
    struct Pending {
        unsigned id;
        std::array<uint8_t, sizeof(vnlm_sig_t)> packet;
    };
    void ThreadMain();
    void DispatchMain();

    size_t mPacketSize;
    std::atomic<bool> mStop{false};
    std::mutex mQueueLock;  // guards mReceived
    std::deque<std::vector<uint8_t>> mReceived;
    std::mutex mDispatchLock;  // guards mPending and mDispatchStop
    std::condition_variable mDispatchWake;
    std::deque<Pending> mPending;
    bool mDispatchStop = false;
    std::thread mDispatcher;
    std::thread mThread;
};

/// One asynchronous bulk transfer of an endpoint.
class CORDEXA_EXPORT AsyncTransfer {
public:
    enum Status : int {
        STATUS_CREATED = 3,
        STATUS_SUBMITTED = 1,
        STATUS_COMPLETED = 0,
        STATUS_TIMEOUT = -1,
        STATUS_NO_DEVICE = -2,
        STATUS_STALLED = -3,
        STATUS_OVERFLOW = -4,
        STATUS_ERROR = -5,
    };

    AsyncTransfer(AsyncBulkEndpoint* endpoint, BackendHandle* handle, uint8_t address, uint8_t* buffer, size_t length,
                  unsigned timeoutMs);
    ~AsyncTransfer();
    /// Submits a created transfer; false (status -5) when that fails.
    bool Start();
    /// Cancels a submitted transfer.
    void Abort();
    int GetStatus();
    size_t Transferred();
    uint8_t* Buffer() const { return mBuffer; }
    size_t Length() const { return mLength; }

    // A one-shot block that reads past the caller's buffer goes through a bounce buffer;
    // its completion copies what fits to `copyTo`.
    std::vector<uint8_t> bounce;
    uint8_t* copyTo = nullptr;
    size_t copyLength = 0;

private:
    friend class AsyncBulkEndpoint;
    static void BackendCompleted(void* user, TransferResult result, size_t actual);

    AsyncBulkEndpoint* mEndpoint;  // null once the endpoint gave the transfer up
    BackendHandle* mHandle;
    uint8_t mAddress;
    uint8_t* mBuffer;
    size_t mLength;
    unsigned mTimeout;
    std::mutex mLock;  // guards the fields below and mEndpoint
    int mStatus = STATUS_CREATED;
    size_t mTransferred = 0;
    std::unique_ptr<BackendTransfer> mTransfer;
};

/// Asynchronous transfers: one-shot reads and writes in blocks, and the stream of live
/// frames into four rotating buffers. Completions arrive on the bus manager's thread.
class CORDEXA_EXPORT AsyncBulkEndpoint : public BulkEndpoint {
public:
    enum StreamState { NOT_RUNNING = 0, HUNTING = 1, FRAME_READY = 2, RECEIVING = 3, FAILED = 4, STOPPING = 5 };
    /// Told of stream state changes, on the bus manager's thread with the endpoint's lock
    /// held: it must not call back into the endpoint.
    using StateCallback = std::function<void(StreamState)>;

    /// Live frames start with this 32-bit little-endian value ("LIVE").
    static constexpr uint32_t kFrameMagic = 0x4556494C;
    static constexpr size_t kFrameHeaderSize = 64;
    /// Largest live frame the stream accepts; a header that claims more is taken as a
    /// sign of lost sync and the stream hunts for the next header.
    static constexpr uint32_t kMaxFrameLength = 0x2000000;
    static constexpr size_t kStreamBlockSize = 0x100000;
    static constexpr size_t kStreamMaxQueued = 10;

    AsyncBulkEndpoint(CameraDevice* device, BackendHandle* handle, uint8_t address, bool in);
    /// Cancels what is still in flight and waits for it before the buffers go.
    ~AsyncBulkEndpoint() override;

    bool SetAsyncTransferBlockSize(size_t size);
    bool SetAsyncQueueLength(size_t length);
    bool SetAsyncBlockTimeout(unsigned timeoutMs);
    size_t GetAsyncTransferBlockSize();
    size_t GetAsyncQueueLength();
    unsigned GetAsyncBlockTimeout();

    /// Starts a one-shot transfer of `length` bytes over `buffer`; false while one or the
    /// stream runs.
    bool AsyncTransfer(uint8_t* buffer, size_t length);
    bool AsyncTransferCompleted();
    size_t AsyncTransferredBytes();
    bool Streaming();
    bool Transferring();
    int AsyncStreamStatus();
    StreamState GetStreamState();

    bool AsyncStartStream(StateCallback callback);
    /// Ends the stream and waits for it to end (never call it on the bus manager's thread).
    bool AsyncStopStream();
    void UpdateStreamBufferStatus(StreamBuffer::StateChangeRequest_t request);
    StreamBuffer* FindStreamBuffer(StreamBuffer::State_t state);

    /// Completion of one of this endpoint's transfers (bus manager's thread).
    void TransferStatusChanged(USB::AsyncTransfer* transfer);

protected:
    bool Busy();
    /// Applies FRAME_REQUESTED and returns the buffer now handed out, or null.
    StreamBuffer* HandOutFrame();

private:
    void _updateStreamBufferStatus(StreamBuffer::StateChangeRequest_t request);
    StreamBuffer* _findStreamBuffer(StreamBuffer::State_t state);
    bool SubmitStreamBlock(StreamBuffer* buffer, size_t index);
    bool SubmitOneShotBlock();
    void ChangeState(StreamState state);
    void EndStream(int status, StreamState state);
    void OneShotCompleted(USB::AsyncTransfer* transfer);
    void StreamCompleted(USB::AsyncTransfer* transfer);
    void HuntFrame(USB::AsyncTransfer* transfer, StreamBuffer* filling);
    void RestartHunt(StreamBuffer* filling, int failStatus);
    void PlanFrame(StreamBuffer* filling, const uint8_t* header, size_t firstPart);
    void CheckFrame(StreamBuffer* filling);
    void CancelInFlight();

    bool mIn;
    std::mutex mLock;  // guards everything below and the stream buffers
    std::condition_variable mStopSignal;
    std::condition_variable mIdle;  // in-flight queue became empty
    std::deque<std::unique_ptr<USB::AsyncTransfer>> mInFlight;
    std::array<std::unique_ptr<StreamBuffer>, 4> mBuffers;
    StreamState mState = NOT_RUNNING;
    size_t mBlockSize = 0x100000;
    size_t mTotal = 0;
    size_t mTransferred = 0;
    size_t mCallerLength = 0;
    size_t mQueueLength = 8;
    size_t mBlocksToSchedule = 0;
    size_t mNextBlock = 0;
    uint8_t* mBase = nullptr;
    unsigned mBlockTimeout = 50000;
    StateCallback mCallback;
    bool mStreaming = false;
    bool mTransferring = false;
    int mStreamStatus = 0;
};

/// Image data from the camera.
class CORDEXA_EXPORT DataIn : public AsyncBulkEndpoint {
public:
    DataIn(CameraDevice* device, BackendHandle* handle, uint8_t address);
    /// Synchronous read; refused while an asynchronous transfer or the stream runs. With
    /// tunnel version 1 the read is padded to whole transfer units into the endpoint's own
    /// buffer and only `size` bytes reach the caller.
    bool Read(uint8_t* buffer, size_t size, unsigned timeoutMs);
    bool ReadAsync(uint8_t* buffer, size_t length);
    /// Hands out the newest complete frame (the one handed out before is freed).
    bool GetStreamBuffer(StreamBuffer** buffer);
};

/// Data to the camera.
class CORDEXA_EXPORT DataOut : public AsyncBulkEndpoint {
public:
    DataOut(CameraDevice* device, BackendHandle* handle, uint8_t address);
    /// Synchronous write padded with zeros to whole transfer units.
    bool Write(const uint8_t* buffer, size_t size, unsigned timeoutMs);
    bool WriteAsync(const uint8_t* buffer, size_t length);
};

}  // namespace USB
