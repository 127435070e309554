// Asynchronous bulk transfers: one-shot transfers in blocks and the live-frame stream.
#include "cordexa/Endpoints.h"

#include "cordexa/Backend.h"
#include "cordexa/CameraDevice.h"
#include "cordexa/Debug.h"
#include "Internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace USB {
namespace {

// How long an endpoint that goes away waits for its cancelled transfers to come back.
constexpr auto kDrainWait = std::chrono::seconds(5);
// How long a stop waits for transfers still in flight (100 passes of 10 ms).
constexpr auto kStopDrainWait = std::chrono::milliseconds(1000);

// Turns the transfer failures that end a stream into the value AsyncStreamStatus reports.
// StreamCompleted calls it with -2 to -5, so the default case serves STATUS_ERROR (-5) and yields
// -12, the same value a stream without a filling buffer ends with.
int StreamStatusFor(int transferStatus)
{
    switch (transferStatus) {
    case AsyncTransfer::STATUS_NO_DEVICE: return -9;
    case AsyncTransfer::STATUS_STALLED: return -10;
    case AsyncTransfer::STATUS_OVERFLOW: return -11;
    default: return -12;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// AsyncTransfer

AsyncTransfer::AsyncTransfer(AsyncBulkEndpoint* endpoint, BackendHandle* handle, uint8_t address, uint8_t* buffer,
                             size_t length, unsigned timeoutMs)
    : mEndpoint(endpoint), mHandle(handle), mAddress(address), mBuffer(buffer), mLength(length), mTimeout(timeoutMs)
{
    // Without a handle mTransfer stays empty, and Start then fails with STATUS_ERROR.
    if (mHandle != nullptr)
        mTransfer = mHandle->NewBulkTransfer(address, buffer, length, timeoutMs, &AsyncTransfer::BackendCompleted, this);
}

AsyncTransfer::~AsyncTransfer() = default;

bool AsyncTransfer::Start()
{
    // Held across Submit: a completion that arrives at once on the bus manager's thread has to
    // wait for this lock, so its final status cannot be overwritten by STATUS_SUBMITTED below.
    std::lock_guard<std::mutex> lock(mLock);
    if (mStatus != STATUS_CREATED)
        return false;
    if (!mTransfer || mTransfer->Submit() != BACKEND_SUCCESS) {
        mStatus = STATUS_ERROR;
        return false;
    }
    mStatus = STATUS_SUBMITTED;
    return true;
}

// Cancelling does not take the transfer out of the endpoint's queue. It leaves when
// BackendCompleted reports it, so its buffer has to stay alive until then.
void AsyncTransfer::Abort()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mStatus == STATUS_SUBMITTED && mTransfer)
        mTransfer->Cancel();
}

int AsyncTransfer::GetStatus()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mStatus;
}

size_t AsyncTransfer::Transferred()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mTransferred;
}

// Records the result under the transfer's lock, then lets go of that lock before calling the
// endpoint. The endpoint locks itself first and the transfer second (GetStatus, Abort), so calling
// it with the transfer's lock held would take the two in the opposite order and could deadlock.
void AsyncTransfer::BackendCompleted(void* user, TransferResult result, size_t actual)
{
    auto* transfer = static_cast<AsyncTransfer*>(user);
    AsyncBulkEndpoint* endpoint = nullptr;
    bool stalled = false;
    {
        std::lock_guard<std::mutex> lock(transfer->mLock);
        // Keeps the count within the buffer, since the byte counters, the bounce copy and the
        // header search rely on it.
        actual = std::min(actual, transfer->mLength);
        switch (result) {
        case TransferResult::Completed:
            transfer->mStatus = STATUS_COMPLETED;
            transfer->mTransferred += actual;
            break;
        case TransferResult::TimedOut:
            // A timeout that still moved the full length counts as completed. With a length of
            // 1024, 1024 bytes give STATUS_COMPLETED, while 512 bytes give STATUS_TIMEOUT with the
            // 512 still counted.
            transfer->mStatus = actual == transfer->mLength ? STATUS_COMPLETED : STATUS_TIMEOUT;
            transfer->mTransferred += actual;
            Core::debug_print("AsyncTransfer TIMEOUT %d, %d", static_cast<int>(actual),
                              static_cast<int>(transfer->mLength));
            break;
        case TransferResult::Cancelled:
            Core::debug_print("AsyncTransfer ABORTED");
            // A cancelled transfer ends as completed with no bytes added. It therefore does not
            // fail a stream, and it adds nothing to a one-shot total.
            transfer->mStatus = STATUS_COMPLETED;
            break;
        case TransferResult::Stall:
            Core::debug_print("AsyncTransfer ERR_STALLED");
            transfer->mStatus = STATUS_STALLED;
            stalled = true;
            break;
        case TransferResult::NoDevice:
            Core::debug_print("AsyncTransfer NO_DEVICE");
            transfer->mStatus = STATUS_NO_DEVICE;
            break;
        case TransferResult::Overflow:
            transfer->mStatus = STATUS_OVERFLOW;
            break;
        default:
            transfer->mStatus = STATUS_ERROR;
            break;
        }
        endpoint = transfer->mEndpoint;
    }
    if (endpoint == nullptr) {
        // The endpoint gave this transfer up (it went away while the transfer was stuck):
        // nothing else refers to it any more.
        std::unique_ptr<AsyncTransfer> orphan(transfer);
        return;
    }
    // The halt is cleared before the endpoint hears of the stall, because the handler may submit
    // the next block to the same address. It is also the last chance to use the transfer:
    // TransferStatusChanged takes ownership and destroys it before returning.
    if (stalled && transfer->mHandle != nullptr)
        transfer->mHandle->ClearHalt(transfer->mAddress);
    endpoint->TransferStatusChanged(transfer);
}

// ---------------------------------------------------------------------------------------
// AsyncBulkEndpoint: settings and one-shot transfers

AsyncBulkEndpoint::AsyncBulkEndpoint(CameraDevice* device, BackendHandle* handle, uint8_t address, bool in)
    : BulkEndpoint(device, handle, address), mIn(in)
{
}

AsyncBulkEndpoint::~AsyncBulkEndpoint()
{
    std::unique_lock<std::mutex> lock(mLock);
    // With both flags down, completions that arrive during the wait take the ignoring branch of
    // TransferStatusChanged, so they leave the queue without submitting new blocks. The wait
    // releases mLock, which those completions need.
    mCallback = nullptr;
    mStreaming = false;
    mTransferring = false;
    CancelInFlight();
    if (!mIdle.wait_for(lock, kDrainWait, [this] { return mInFlight.empty(); })) {
        // Completions no longer arrive (the event thread is gone). The transfers and the
        // buffers they may still write into are left behind on purpose rather than freed
        // under a transfer the USB stack still owns.
        Core::debug_print("WARNING: %u transfers still in flight on endpoint 0x%02x; leaving them behind",
                          static_cast<unsigned>(mInFlight.size()), mAddress);
        for (auto& transfer : mInFlight) {
            {
                // BackendCompleted reads mEndpoint under this same lock, so a late completion sees
                // either the endpoint or null. On null it deletes the transfer itself, which is
                // why ownership is released below.
                std::lock_guard<std::mutex> transferLock(transfer->mLock);
                transfer->mEndpoint = nullptr;
            }
            static_cast<void>(transfer.release());
        }
        for (auto& buffer : mBuffers)
            static_cast<void>(buffer.release());
    }
}

bool AsyncBulkEndpoint::SetAsyncTransferBlockSize(size_t size)
{
    std::lock_guard<std::mutex> lock(mLock);
    // The block size has to stay fixed during a run because SubmitOneShotBlock computes offsets
    // from it. It must be a multiple of the transfer unit: 1536 passes with 512-byte units but is
    // refused with 1024-byte units. Stream blocks use kStreamBlockSize instead.
    if (mStreaming || mTransferring || size == 0 || size % GetTransferSize() != 0)
        return false;
    mBlockSize = size;
    return true;
}

bool AsyncBulkEndpoint::SetAsyncQueueLength(size_t length)
{
    std::lock_guard<std::mutex> lock(mLock);
    // A length of 0 would let AsyncTransfer submit no first block, and without a completion no
    // later block would follow. The stream has its own limit, kStreamMaxQueued.
    if (mStreaming || mTransferring || length == 0)
        return false;
    mQueueLength = length;
    return true;
}

bool AsyncBulkEndpoint::SetAsyncBlockTimeout(unsigned timeoutMs)
{
    std::lock_guard<std::mutex> lock(mLock);
    // This timeout applies to one-shot and stream blocks alike. A stopping stream normally ends
    // when its last transfer times out, so a long value also makes AsyncStopStream wait long.
    if (mStreaming || mTransferring || timeoutMs == 0)
        return false;
    mBlockTimeout = timeoutMs;
    return true;
}

size_t AsyncBulkEndpoint::GetAsyncTransferBlockSize()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mBlockSize;
}

size_t AsyncBulkEndpoint::GetAsyncQueueLength()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mQueueLength;
}

unsigned AsyncBulkEndpoint::GetAsyncBlockTimeout()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mBlockTimeout;
}

bool AsyncBulkEndpoint::AsyncTransferCompleted()
{
    std::lock_guard<std::mutex> lock(mLock);
    // Compares against the padded total, so a transfer that lost part of its padding is not
    // complete. Before the first transfer both counters are 0 and the answer is true.
    return mTransferred == mTotal;
}

size_t AsyncBulkEndpoint::AsyncTransferredBytes()
{
    std::lock_guard<std::mutex> lock(mLock);
    // Leaves the padding out: a 1500-byte request with 1024-byte units moves 2048 bytes but
    // reports 1500.
    return std::min(mTransferred, mCallerLength);
}

bool AsyncBulkEndpoint::Streaming()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mStreaming;
}

bool AsyncBulkEndpoint::Transferring()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mTransferring;
}

int AsyncBulkEndpoint::AsyncStreamStatus()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mStreamStatus;
}

AsyncBulkEndpoint::StreamState AsyncBulkEndpoint::GetStreamState()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mState;
}

bool AsyncBulkEndpoint::Busy()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mStreaming || mTransferring;
}

bool AsyncBulkEndpoint::AsyncTransfer(uint8_t* buffer, size_t length)
{
    // Held until the first blocks are queued. A block that completes at once waits for this lock
    // in TransferStatusChanged and then finds its entry in mInFlight.
    std::lock_guard<std::mutex> lock(mLock);
    if (mTransferring || mStreaming || buffer == nullptr)
        return false;
    if (!mInFlight.empty()) {
        Core::debug_print("AsyncTransfer::Start refused: transfers of the last run still in flight");
        return false;
    }
    // The device moves whole transfer units; the padding goes through a bounce buffer so
    // that the caller's buffer needs to hold only `length` bytes.
    mCallerLength = length;
    mTotal = cordexa::PadTo(length, GetTransferSize());
    mTransferred = 0;
    // Rounds up, so a remainder gets its own block: 0x280000 bytes in blocks of 0x100000 make 3
    // blocks, the last of 0x80000.
    mBlocksToSchedule = (mTotal + mBlockSize - 1) / mBlockSize;
    mNextBlock = 0;
    mBase = buffer;
    mTransferring = mTotal > 0;
    // Fills the queue once. From then on OneShotCompleted submits one block for a finished one,
    // which keeps at most mQueueLength blocks in flight.
    const size_t first = std::min(mBlocksToSchedule, mQueueLength);
    for (size_t i = 0; i < first; ++i) {
        if (!SubmitOneShotBlock()) {
            Core::debug_print("AsyncTransfer::Start failed");
            break;
        }
    }
    // With nothing in flight no completion would ever clear the flag, and the endpoint would stay
    // busy. The return value says that the request was accepted; the outcome shows in Transferring
    // and AsyncTransferCompleted.
    if (mInFlight.empty())
        mTransferring = false;
    return true;
}

// Submits the next block of the one-shot run; the caller holds mLock. Blocks that lie inside the
// caller's buffer are transferred in place, and one that reaches past its end goes through a
// bounce buffer owned by the transfer.
bool AsyncBulkEndpoint::SubmitOneShotBlock()
{
    if (mBlocksToSchedule == 0)
        return false;
    const size_t start = mNextBlock * mBlockSize;
    const size_t size = std::min(mBlockSize, mTotal - start);
    --mBlocksToSchedule;
    ++mNextBlock;
    uint8_t* target = mBase + start;
    std::vector<uint8_t> bounce;
    uint8_t* buffer = target;
    // Counts the bytes of this block that belong to the caller; the comparison keeps the
    // subtraction from wrapping. For 1500 bytes in 1024-byte blocks, block 0 fits whole, while
    // block 1 has 476 bytes left and needs the bounce buffer. A write then sends those 476 bytes
    // followed by 548 zeros.
    const size_t fits = start < mCallerLength ? mCallerLength - start : 0;
    if (fits < size) {
        bounce.assign(size, 0);
        if (!mIn && fits > 0)
            std::memcpy(bounce.data(), target, fits);
        buffer = bounce.data();
    }
    auto transfer = std::make_unique<USB::AsyncTransfer>(this, mHandle, mAddress, buffer, size, mBlockTimeout);
    if (!bounce.empty()) {
        transfer->bounce = std::move(bounce);  // the data stays where the transfer points
        if (mIn) {
            // A read is copied back in OneShotCompleted, limited to the caller's part so that
            // padding does not run past the caller's buffer.
            transfer->copyTo = target;
            transfer->copyLength = fits;
        }
    }
    if (!transfer->Start())
        return false;
    mInFlight.push_back(std::move(transfer));
    return true;
}

// Books a finished block and submits the next one. The transfer has already left mInFlight, so an
// empty queue here means that no other block is outstanding. Failed blocks add no bytes, which
// leaves the total unreached.
void AsyncBulkEndpoint::OneShotCompleted(USB::AsyncTransfer* transfer)
{
    const int status = transfer->GetStatus();
    if (status == USB::AsyncTransfer::STATUS_COMPLETED || status == USB::AsyncTransfer::STATUS_TIMEOUT) {
        const size_t moved = transfer->Transferred();
        if (transfer->copyTo != nullptr && transfer->copyLength > 0)
            std::memcpy(transfer->copyTo, transfer->bounce.data(), std::min(moved, transfer->copyLength));
        mTransferred += moved;
    }
    if (mTransferred >= mTotal) {
        mTransferring = false;
        return;
    }
    if (mBlocksToSchedule > 0 && !SubmitOneShotBlock())
        Core::debug_print("AsyncTransfer::Start failed");
    if (mInFlight.empty() && mBlocksToSchedule == 0 && mTransferring) {
        // A block failed or came short: the transfer is over without completing, and the
        // endpoint is free again.
        Core::debug_print("AsyncTransfer ended after %u of %u bytes", static_cast<unsigned>(mTransferred),
                          static_cast<unsigned>(mTotal));
        mTransferring = false;
    }
}

// ---------------------------------------------------------------------------------------
// Completions

void AsyncBulkEndpoint::TransferStatusChanged(USB::AsyncTransfer* transfer)
{
    std::unique_lock<std::mutex> lock(mLock);
    // Finds the owner of the finished transfer and takes it out before the handlers run, since
    // they test mInFlight for other outstanding work. The local owner keeps the transfer and its
    // bounce buffer alive until the handler has read them.
    auto it = std::find_if(mInFlight.begin(), mInFlight.end(),
                           [transfer](const std::unique_ptr<USB::AsyncTransfer>& t) { return t.get() == transfer; });
    if (it == mInFlight.end())
        return;
    std::unique_ptr<USB::AsyncTransfer> owned = std::move(*it);
    mInFlight.erase(it);
    if (!mStreaming && !mTransferring)
        Core::debug_print_func(4, "TransferStatusChanged", "Received callback while not streaming. Ignoring.");
    else if (mStreaming)
        StreamCompleted(owned.get());
    else
        OneShotCompleted(owned.get());
    // Checked after the handlers because they may have submitted new blocks. Wakes the destructor
    // and AsyncStopStream, which wait for an empty queue.
    if (mInFlight.empty())
        mIdle.notify_all();
}

void AsyncBulkEndpoint::CancelInFlight()
{
    for (auto& transfer : mInFlight)
        transfer->Abort();
}

void AsyncBulkEndpoint::ChangeState(StreamState state)
{
    // Repeating the current state tells the callback nothing, so a hunt that restarts after a
    // timeout is not reported again.
    if (mState == state)
        return;
    mState = state;
    if (mCallback)
        mCallback(state);
}

// Marks the stream as over and wakes a waiting AsyncStopStream. Transfers still in flight are not
// cancelled here; their completions are ignored in TransferStatusChanged, and AsyncStartStream
// refuses to run until they are gone.
void AsyncBulkEndpoint::EndStream(int status, StreamState state)
{
    mStreamStatus = status;
    mStreaming = false;
    ChangeState(state);
    mStopSignal.notify_all();
}

// Submits one block of a frame buffer directly into its data; the caller holds mLock. A null
// buffer, an index out of range or a full block counts as failure. The queued counter rises only
// after a successful start, because the next block index is computed from it.
bool AsyncBulkEndpoint::SubmitStreamBlock(StreamBuffer* buffer, size_t index)
{
    if (buffer == nullptr)
        return false;
    uint8_t* target = buffer->Block(index);
    const size_t size = buffer->BlockSize(index);
    if (target == nullptr || size == 0)
        return false;
    auto transfer = std::make_unique<USB::AsyncTransfer>(this, mHandle, mAddress, target, size, mBlockTimeout);
    if (!transfer->Start())
        return false;
    mInFlight.push_back(std::move(transfer));
    buffer->IncreaseQueuedBlocks();
    return true;
}

void AsyncBulkEndpoint::StreamCompleted(USB::AsyncTransfer* transfer)
{
    const int status = transfer->GetStatus();
    // Covers -2 to -5. A timeout (-1) and a completion (0) go on, as neither means that the
    // endpoint has failed. An error while stopping ends the stream too, as FAILED, which
    // AsyncStopStream accepts.
    if (status <= USB::AsyncTransfer::STATUS_NO_DEVICE && status >= USB::AsyncTransfer::STATUS_ERROR) {
        EndStream(StreamStatusFor(status), FAILED);
        return;
    }
    StreamBuffer* filling = _findStreamBuffer(StreamBuffer::STATE_FILLING);
    if (filling == nullptr) {
        Core::debug_print_func(1, "TransferStatusChanged", "No filling buffer. Stream stopped.");
        EndStream(-12, FAILED);
        return;
    }
    bool cameShort = false;
    if (status == USB::AsyncTransfer::STATUS_TIMEOUT) {
        // Inside a frame a timeout means missing data: the block is still booked below so that the
        // counters stay right, but the frame is marked invalid. Outside a frame it means that the
        // camera sent nothing, which is normal while hunting and is the expected end while
        // stopping.
        if (mState == RECEIVING) {
            cameShort = true;
        } else {
            Core::debug_print("AsyncTransfer::Timeout. Skip stream buffer and schedule new transfer");
            CancelInFlight();
            if (mState == STOPPING) {
                EndStream(-7, NOT_RUNNING);
                return;
            }
            // Clears the counters before block 0 is used again, or the old queued block would
            // still be counted.
            filling->Reset();
            if (SubmitStreamBlock(filling, 0)) {
                ChangeState(HUNTING);
            } else {
                Core::debug_print("AsyncTransfer::Start failed in stream mode");
                EndStream(-8, FAILED);
            }
            return;
        }
    }

    switch (mState) {
    case HUNTING:
        HuntFrame(transfer, filling);
        break;
    case RECEIVING:
        // Moves the block from queued to transferred before CheckFrame, which takes the sum of
        // both counters as the index of the next block to submit.
        filling->IncreaseTransferredBlocks();
        filling->DecreaseQueuedBlocks();
        filling->UpdateTransferredBytes(transfer->Transferred());
        if (cameShort)
            filling->SetValid(false);
        CheckFrame(filling);
        break;
    case STOPPING:
        // While stopping no further block of a frame is asked for: once nothing is in
        // flight one last transfer goes out, and its timeout ends the stream.
        if (mInFlight.empty()) {
            // The unfinished frame is given up and its block 0 catches whatever still comes. If
            // data arrives instead of a timeout, this branch runs again and submits another
            // transfer, until one times out.
            filling->Reset();
            Core::debug_print("Schedule one final transfer. We expect a timeout now so we can close the stream.");
            if (!SubmitStreamBlock(filling, 0)) {
                Core::debug_print("AsyncTransfer::Start schedule new transfer. Stopping stream");
                EndStream(-3, NOT_RUNNING);
            }
        }
        break;
    default:
        Core::debug_print_func(1, "TransferStatusChanged", "Received transfer in invalid state %d",
                               static_cast<int>(mState));
        break;
    }
}

// Goes back to block 0 of the same buffer and asks for more data, dropping what came so far. When
// the submit fails, the stream ends with failStatus.
void AsyncBulkEndpoint::RestartHunt(StreamBuffer* filling, int failStatus)
{
    filling->Reset();
    if (!SubmitStreamBlock(filling, 0)) {
        Core::debug_print_func(1, "TransferStatusChanged", "Failed to issue USB transfer. Stream stopped.");
        EndStream(failStatus, FAILED);
    }
}

// Looks for the frame magic at every byte offset, as a header need not start on a transfer
// boundary after lost sync. A hit hands the data from the header on to PlanFrame; otherwise the
// hunt starts over.
void AsyncBulkEndpoint::HuntFrame(USB::AsyncTransfer* transfer, StreamBuffer* filling)
{
    const size_t moved = transfer->Transferred();
    const uint8_t* data = transfer->Buffer();
    bool found = false;
    size_t position = 0;
    if (moved >= 4) {
        for (size_t p = 0; p + 5 <= moved; ++p) {
            if (cordexa::ReadLE32(data + p) == kFrameMagic) {
                found = true;
                position = p;
                break;
            }
        }
    }
    // The whole 64-byte header has to be in this transfer. With 1024 bytes moved and the magic at
    // 1000, only 24 bytes follow, so that frame is skipped and the hunt goes on.
    if (found && moved - position >= kFrameHeaderSize) {
        PlanFrame(filling, data + position, moved - position);
        return;
    }
    Core::debug_print("We seem to be out-of-sync. Start hunting frame! %d %d", found ? 1 : 0, 0);
    RestartHunt(filling, -2);
}

// Lays out the filling buffer for one frame: block 0 is what already arrived, starting with the
// header, and the rest is cut into blocks of at most kStreamBlockSize. It then queues the
// following blocks, and their completions run through CheckFrame.
void AsyncBulkEndpoint::PlanFrame(StreamBuffer* filling, const uint8_t* header, size_t firstPart)
{
    // The length comes from the camera: bound it before it sizes anything.
    const uint32_t length = cordexa::ReadLE32(header + 12);
    if (length < kFrameHeaderSize || length > kMaxFrameLength) {
        Core::debug_print("Live frame length %u out of range. Start hunting frame!", length);
        RestartHunt(filling, -2);
        return;
    }
    // The rest of the frame is requested in whole transfer units. With 1024-byte units a length of
    // 2500000 is padded to 2500608; after a first part of 1048576 the plan adds blocks of 1048576
    // and 403456, so two more blocks are queued.
    const uint64_t unit = GetTransferSize();
    const uint64_t padded = length % unit != 0 ? length + (unit - length % unit) : length;
    std::vector<size_t> plan{firstPart};
    if (padded > firstPart) {
        uint64_t rest = padded - firstPart;
        while (rest > 0) {
            const uint64_t block = std::min<uint64_t>(rest, kStreamBlockSize);
            plan.push_back(static_cast<size_t>(block));
            rest -= block;
        }
    }
    const size_t queueLength = std::min(plan.size() - 1, kStreamMaxQueued);

    filling->UpdateTransferredBytes(firstPart);
    if (!filling->IsBlockSizesEqual(plan)) {
        // The header must start the frame's data: keep the first part, rebuild the blocks
        // and put it back at the start. Only a change of layout costs this copy.
        std::vector<uint8_t> first(header, header + firstPart);
        filling->ResizeBlocks(plan);
        std::memcpy(filling->Data(), first.data(), firstPart);
    } else if (header != filling->Data()) {
        // The header lies further along in this same buffer, so source and destination can overlap
        // and memcpy would not do.
        std::memmove(filling->Data(), header, firstPart);
    }
    // The hunting transfer becomes block 0 of the frame. Transferred is now 1 and queued 0, so the
    // loop below submits block 1 first.
    filling->IncreaseTransferredBlocks();
    filling->DecreaseQueuedBlocks();
    ChangeState(RECEIVING);

    const size_t room = queueLength > filling->QueuedBlocks() ? queueLength - filling->QueuedBlocks() : 0;
    const size_t count = std::min(room, filling->RemainingUnqueuedBlocks());
    for (size_t i = 0; i < count; ++i) {
        if (!SubmitStreamBlock(filling, filling->TransferredBlocks() + filling->QueuedBlocks())) {
            Core::debug_print("AsyncTransfer::Start failed in stream mode");
            break;
        }
    }
    if (filling->QueuedBlocks() == 0) {
        // Either the whole frame came with its header, or nothing could be submitted:
        // finish the frame now, as no completion will.
        CheckFrame(filling);
    }
}

// Runs after each block of a frame. While blocks remain it submits one more, and it returns as
// long as any is in flight. With the last one back it publishes or drops the frame and starts
// hunting for the next.
void AsyncBulkEndpoint::CheckFrame(StreamBuffer* filling)
{
    if (filling->RemainingUnqueuedBlocks() > 0) {
        if (SubmitStreamBlock(filling, filling->TransferredBlocks() + filling->QueuedBlocks()))
            return;
        Core::debug_print("AsyncTransfer::Start failed in stream mode");
        if (filling->QueuedBlocks() > 0)
            return;
        filling->SetValid(false);  // nothing in flight will finish this frame
    }
    if (filling->QueuedBlocks() > 0)
        return;
    if (filling->IsValid()) {
        // The rotation comes before the state change, so the frame is already marked ready when
        // the callback hears FRAME_READY.
        _updateStreamBufferStatus(StreamBuffer::FRAME_RECEIVED);
        ChangeState(FRAME_READY);
    } else {
        // An incomplete frame is never offered to the reader: its buffer is reused for
        // the next frame and the last complete one stays ready.
        Core::debug_print("Dropping incomplete frame (%u of %u bytes)", static_cast<unsigned>(filling->TransferredBytes()),
                          static_cast<unsigned>(filling->TotalSize()));
        filling->Reset();
    }
    // After a complete frame this is a different buffer; after a dropped one it is the same
    // buffer, just reset.
    StreamBuffer* next = _findStreamBuffer(StreamBuffer::STATE_FILLING);
    if (SubmitStreamBlock(next, 0)) {
        ChangeState(HUNTING);
    } else {
        Core::debug_print("Failed to schedule new transfer. Stopping stream");
        EndStream(-4, FAILED);
    }
}

// ---------------------------------------------------------------------------------------
// Stream start and stop, buffer rotation

bool AsyncBulkEndpoint::AsyncStartStream(StateCallback callback)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mStreaming || mTransferring)
        return false;
    if (!mInFlight.empty()) {
        // Those transfers still write into the buffers a new start would replace.
        Core::debug_print("AsyncTransfer::Start refused in stream mode: transfers of the last stream still in flight");
        return false;
    }
    // Replaces the buffers of the previous stream and frees them, including one still handed out,
    // so a reader must be done with its frame before a restart.
    for (auto& buffer : mBuffers)
        buffer = std::make_unique<StreamBuffer>(kStreamBlockSize);
    _updateStreamBufferStatus(StreamBuffer::RESET);
    StreamBuffer* filling = _findStreamBuffer(StreamBuffer::STATE_FILLING);
    if (SubmitStreamBlock(filling, 0)) {
        Core::debug_print("AsyncTransfer::Started stream mode. Hunting for frame...");
        // These are set after the first submit, which is in order because mLock keeps its
        // completion waiting. The state is assigned directly, so the callback is not told of this
        // first HUNTING.
        mCallback = std::move(callback);
        mStreamStatus = 1;
        mStreaming = true;
        mState = HUNTING;
        return true;
    }
    Core::debug_print("AsyncTransfer::Start failed in stream mode");
    ChangeState(FAILED);
    return false;
}

bool AsyncBulkEndpoint::AsyncStopStream()
{
    std::unique_lock<std::mutex> lock(mLock);
    if (!mStreaming)
        return true;
    // Dropped first, so the state changes of the stop are not reported and the callback is not
    // used after this call returns.
    mCallback = nullptr;
    if (mState != NOT_RUNNING && mState != FAILED && mState != STOPPING) {
        Core::debug_print_func(4, "AsyncStopStream", "Wait for NOT_RUNNING state!");
        mState = STOPPING;
        if (mInFlight.empty())
            EndStream(-7, NOT_RUNNING);  // no transfer left whose timeout could end it
        // A stream that fails while stopping (the camera left) has ended too.
        mStopSignal.wait(lock, [this] { return !mStreaming || mState == NOT_RUNNING || mState == FAILED; });
        if (mStreaming) {
            mStreamStatus = -1;
            mStreaming = false;
        }
        Core::debug_print_func(4, "AsyncStopStream", "We are in NOT_RUNNING state!");
    }
    if (!mInFlight.empty()) {
        Core::debug_print_func(4, "AsyncStopStream", "Waiting for pending transfers!");
        // Waits at most one second and returns true either way. If transfers are still out after
        // that, the next AsyncStartStream or AsyncTransfer is refused.
        mIdle.wait_for(lock, kStopDrainWait, [this] { return mInFlight.empty(); });
    }
    Core::debug_print_func(4, "AsyncStopStream", "Stopped!");
    return true;
}

void AsyncBulkEndpoint::UpdateStreamBufferStatus(StreamBuffer::StateChangeRequest_t request)
{
    // RESET and FRAME_RECEIVED belong to the stream itself: from outside they would change which
    // buffer is filling while transfers write into it.
    if (request != StreamBuffer::FRAME_REQUESTED)
        return;
    std::lock_guard<std::mutex> lock(mLock);
    _updateStreamBufferStatus(request);
}

StreamBuffer* AsyncBulkEndpoint::FindStreamBuffer(StreamBuffer::State_t state)
{
    std::lock_guard<std::mutex> lock(mLock);
    return _findStreamBuffer(state);
}

StreamBuffer* AsyncBulkEndpoint::HandOutFrame()
{
    // One lock covers the request and the search, so the buffer returned is the one this request
    // handed out.
    std::lock_guard<std::mutex> lock(mLock);
    _updateStreamBufferStatus(StreamBuffer::FRAME_REQUESTED);
    return _findStreamBuffer(StreamBuffer::STATE_HANDED_OUT);
}

StreamBuffer* AsyncBulkEndpoint::_findStreamBuffer(StreamBuffer::State_t state)
{
    for (auto& buffer : mBuffers) {
        if (buffer && buffer->State() == state)
            return buffer.get();
    }
    return nullptr;
}

// Moves the four buffers through their states; the caller holds mLock. At most one buffer is
// filling, one ready and one handed out, so a free one is left whenever a frame completes and the
// stream need not wait for a slow reader.
void AsyncBulkEndpoint::_updateStreamBufferStatus(StreamBuffer::StateChangeRequest_t request)
{
    switch (request) {
    case StreamBuffer::RESET:
        for (auto& buffer : mBuffers) {
            if (buffer) {
                buffer->SetState(StreamBuffer::STATE_FREE);
                buffer->Reset();
            }
        }
        if (StreamBuffer* first = _findStreamBuffer(StreamBuffer::STATE_FREE))
            first->SetState(StreamBuffer::STATE_FILLING);
        break;
    case StreamBuffer::FRAME_RECEIVED: {
        // All three are looked up before any state changes. Searching for the ready buffer
        // afterwards would find the new frame and free it. The older ready frame, which nobody
        // fetched, is freed in favour of the newer one.
        StreamBuffer* filling = _findStreamBuffer(StreamBuffer::STATE_FILLING);
        StreamBuffer* ready = _findStreamBuffer(StreamBuffer::STATE_READY);
        StreamBuffer* free = _findStreamBuffer(StreamBuffer::STATE_FREE);
        Core::debug_print_func(4, "_updateStreamBufferStatus", "FRAME_RECEIVED %p %p %p", static_cast<void*>(filling),
                               static_cast<void*>(ready), static_cast<void*>(free));
        if (filling != nullptr)
            filling->SetState(StreamBuffer::STATE_READY);
        if (free != nullptr) {
            free->Reset();
            free->SetState(StreamBuffer::STATE_FILLING);
        }
        if (ready != nullptr) {
            ready->SetState(StreamBuffer::STATE_FREE);
            ready->Reset();
        }
        break;
    }
    case StreamBuffer::FRAME_REQUESTED: {
        StreamBuffer* ready = _findStreamBuffer(StreamBuffer::STATE_READY);
        StreamBuffer* out = _findStreamBuffer(StreamBuffer::STATE_HANDED_OUT);
        Core::debug_print_func(4, "_updateStreamBufferStatus", "FRAME_REQUESTED %p %p", static_cast<void*>(ready),
                               static_cast<void*>(out));
        // The earlier frame is freed even when no new one is ready. A pointer from the last
        // GetStreamBuffer is therefore no longer valid after the next call, also when that call
        // returns false.
        if (out != nullptr) {
            out->SetState(StreamBuffer::STATE_FREE);
            out->Reset();
        }
        if (ready != nullptr)
            ready->SetState(StreamBuffer::STATE_HANDED_OUT);
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------
// Data endpoints

DataIn::DataIn(CameraDevice* device, BackendHandle* handle, uint8_t address)
    : AsyncBulkEndpoint(device, handle, address, true)
{
}

bool DataIn::Read(uint8_t* buffer, size_t size, unsigned timeoutMs)
{
    if (Busy() || buffer == nullptr)
        return false;
    const size_t padded = mDevice->TunnelVersion() == 1 ? cordexa::PadTo(size, GetTransferSize()) : size;
    Core::debug_print("Inside DataIn::Read()");
    if (padded == size)
        return Transfer(buffer, size, timeoutMs);
    // The device sends whole transfer units: read them into our own buffer and hand the
    // caller only what it asked for.
    std::vector<uint8_t> own(padded, 0);
    // Success requires all padded bytes: a 100-byte read with 512-byte units needs 512. The copy
    // happens on failure too, so the caller's buffer then holds what arrived, with zeros for the
    // rest.
    const bool ok = Transfer(own.data(), padded, timeoutMs);
    std::memcpy(buffer, own.data(), size);
    return ok;
}

bool DataIn::ReadAsync(uint8_t* buffer, size_t length)
{
    // Blocks are written straight into the caller's buffer, which has to stay valid until
    // Transferring returns false.
    return AsyncTransfer(buffer, length);
}

bool DataIn::GetStreamBuffer(StreamBuffer** buffer)
{
    if (buffer == nullptr)
        return false;
    *buffer = HandOutFrame();
    return *buffer != nullptr;
}

DataOut::DataOut(CameraDevice* device, BackendHandle* handle, uint8_t address)
    : AsyncBulkEndpoint(device, handle, address, false)
{
}

bool DataOut::Write(const uint8_t* buffer, size_t size, unsigned timeoutMs)
{
    if (Busy() || buffer == nullptr)
        return false;
    // The padding cannot come from the caller's buffer, which ends at `size`, so the data is
    // copied. With 512-byte units, 100 bytes go out followed by 412 zeros.
    const size_t padded = cordexa::PadTo(size, GetTransferSize());
    std::vector<uint8_t> own(padded, 0);
    std::memcpy(own.data(), buffer, size);
    return Transfer(own.data(), padded, timeoutMs);
}

bool DataOut::WriteAsync(const uint8_t* buffer, size_t length)
{
    // Bulk OUT transfers only read the buffer.
    return AsyncTransfer(const_cast<uint8_t*>(buffer), length);
}

}  // namespace USB
