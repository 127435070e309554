/*
 * Runs one capture at a time in a slot with two worker threads, one for the capture and one for
 * its compressor, and manages the slot's image buffers. CreateTasks comes first; then Start posts
 * the slot's address to the capture thread, IsDone polls for the reply, and Release frees the
 * results and marks the slot idle. Buffers are borrowed through SetBuffers or allocated on demand,
 * with fBufferMutex guarding their replacement. SetReading marks the time in which a copy writes
 * into the source buffer.
 */
#include "camera/control/RemoteCapture.h"

#include "core/codecs/TaskCaptureCompressor.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TaskManager.h"
#include "processing/rawcorrection/RawCorrection.h"

#include <new>

namespace {

// Rounds odd sizes up to whole 16-bit values, so 5 bytes give 3 values, and leaves the memory
// uninitialised. Callers must test for null, which replaces the exception when memory runs out.
std::unique_ptr<uint16_t[]> Allocate(uint64_t bytes)
{
    try {
        return std::make_unique_for_overwrite<uint16_t[]>(size_t((bytes + 1) / 2));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

char Flag(bool value)
{
    return value ? 'T' : 'F';
}

}  // namespace

ICaptureSlotProcessor::~ICaptureSlotProcessor() = default;

CTaskCapture::CTaskCapture(ICaptureSlotProcessor* processor) : fProcessor(processor)
{
    SetName("Capture");
}

CTaskCapture::~CTaskCapture() = default;

int CTaskCapture::Run()
{
    SetCurrentThreadName(GetName());
    while (!fQuit) {
        CThreadMessage command;
        if (!GetCommand(command, true)) {
            DebugLog("Error! CTaskCapture::Run() no command queue, ending");
            break;
        }
        if (command.GetType() == CThreadMessage::kQuit) {
            fQuit = true;
        } else if (command.GetType() == CThreadMessage::kWork) {
            auto* slot = reinterpret_cast<CRemoteCapture*>(command.object);
            if (slot != nullptr && fProcessor != nullptr)
                fProcessor->RunCapture(*slot);
            // Posted even if nothing was run, because IsDone waits for this reply to call the slot
            // finished.
            CThreadMessage reply(CThreadMessage::kWork);
            reply.object = command.object;
            PostReply(reply);
        }
    }
    return 0;
}

CRemoteCapture::CRemoteCapture() : fRawCorrection(std::make_unique<CRawCorrection>()) {}

CRemoteCapture::~CRemoteCapture()
{
    // The capture thread first: the compressor may still have work of its capture.
    bool stopped = true;
    if (fCaptureTask) {
        stopped = fCaptureTask->StopThread();
        if (!stopped) {
            fOrphaned = true;
            DebugLog("Error! CRemoteCapture::~CRemoteCapture() the Capture task of id %u did not stop; its buffers "
                     "are left to it",
                     unsigned(fFirstId));
        }
    }
    if (fCompressorTask && !fCompressorTask->StopThread())
        stopped = false;
    if (!stopped) {
        // A thread that did not stop still holds the task (and so this slot's pointers):
        // whatever it may touch is kept alive rather than freed under it.
        static_cast<void>(fHeader.release());
        static_cast<void>(fCameraData.release());
        static_cast<void>(fSourceHeader.release());
        static_cast<void>(fOwnedSource.release());
        static_cast<void>(fOwnedTemporary.release());
        static_cast<void>(fOrphanedSource.release());
    }
}

bool CRemoteCapture::CreateTasks(ICaptureSlotProcessor* processor, CTaskManager& taskManager)
{
    auto capture = std::make_shared<CTaskCapture>(processor);
    // Queues are attached before the thread starts, since Run ends when it cannot get a command.
    capture->SetQueues(taskManager.CreateMessageQueue(), taskManager.CreateMessageQueue());
    auto compressor = std::make_shared<CTaskCaptureCompressor>();
    compressor->SetQueues(taskManager.CreateMessageQueue(), taskManager.CreateMessageQueue());
    if (taskManager.CreateThread(capture) != 0) {
        DebugLog("Error! CRemoteCapture::CreateTasks() the Capture task did not start");
        return false;
    }
    // Stored before the compressor starts, so the destructor can still stop this thread if that
    // start fails.
    fCaptureTask = capture;
    if (taskManager.CreateThread(compressor) != 0) {
        DebugLog("Error! CRemoteCapture::CreateTasks() the capture compressor task did not start");
        return false;
    }
    fCompressorTask = compressor;
    return true;
}

std::shared_ptr<CTask> CRemoteCapture::GetCompressorTask() const
{
    return fCompressorTask;
}

CTask* CRemoteCapture::GetCaptureTask() const
{
    return fCaptureTask.get();
}

bool CRemoteCapture::Start(uint32_t id, uint32_t now)
{
    if (!fCaptureTask)
        return false;
    // Zero means no release was recorded, so there is no gap to count. Released at 1000 and
    // started at 1400 adds 400.
    if (fTiming.idleSince != 0)
        fTiming.idleTotal += now - fTiming.idleSince;
    ++fTiming.count;
    fFirstId = fLastId = id;
    fIdle = false;
    fDone = false;
    fStatus = 0;
    fTiming.readDuration = fTiming.saveDone = fTiming.prepareDone = 0;
    fTiming.captureStart = fTiming.captureDone = 0;
    fTiming.start = now;
    // Posted last, because the capture thread may pick the slot up at once and must find its state
    // already reset. The message carries a raw address, so the slot must outlive the work.
    CThreadMessage work(CThreadMessage::kWork);
    work.object = reinterpret_cast<uint64_t>(this);
    fCaptureTask->PostCommand(work);
    return true;
}

bool CRemoteCapture::IsDone(uint32_t now)
{
    if (fDone)
        return true;
    if (!fCaptureTask)
        return false;
    CThreadMessage reply;
    if (!fCaptureTask->GetReply(reply, false) || reply.GetType() != CThreadMessage::kWork)
        return false;
    // The reply leaves the queue only once, so fDone remembers it and the busy total grows once
    // per capture. Time is taken at the poll that finds the reply: started at 2000 and seen at
    // 2600 adds 600.
    fDone = true;
    fTiming.busyTotal += now - fTiming.start;
    fTiming.doneTime = now;
    return true;
}

void CRemoteCapture::Release(uint32_t now)
{
    // A running capture may still use the results freed below, so they stay until it is done. The
    // IsDone call may itself collect the reply and set the doneTime needed here.
    if (fIdle || !IsDone(now))
        return;
    fCameraData.reset();
    fHeader.reset();
    fSourceHeader.reset();
    fIdle = true;
    fTiming.holdTotal += now - fTiming.doneTime;
    fTiming.idleSince = now;
}

// Clears only the bookkeeping and timing totals; buffers, results and tasks stay.
void CRemoteCapture::Reset()
{
    fFirstId = fLastId = 0;
    fIdle = true;
    fDone = false;
    fStatus = 0;
    fTiming = sTiming();
}

// The caller must hold fBufferMutex. A borrowed buffer is merely forgotten here, never freed.
void CRemoteCapture::ReplaceSourceLocked()
{
    if (fReading.load()) {
        // The copy still writes into the old buffer: keep it until the copy ends.
        fOrphaned = true;
        if (fOwnedSource)
            fOrphanedSource = std::move(fOwnedSource);
    }
    fOwnedSource.reset();
    fSourceBuffer = nullptr;
    fSourceSize = 0;
}

// The source size counts bytes, the temporary size 16-bit values. Both buffers stay the caller's;
// a null pointer makes the matching getter allocate one on demand.
void CRemoteCapture::SetBuffers(uint16_t* source, uint32_t sourceBytes, uint16_t* temporary,
                                uint32_t temporaryElements)
{
    std::lock_guard lock(fBufferMutex);
    if (fReading.load())
        DebugLog("CRemoteCapture::SetBuffers(%p %d %p %d) while reading! %p %d %c %p %d %c", static_cast<void*>(source),
                 int(sourceBytes), static_cast<void*>(temporary), int(temporaryElements),
                 static_cast<void*>(fSourceBuffer), int(fSourceSize), Flag(OwnsSource()),
                 static_cast<void*>(fTemporaryBuffer), int(fTemporarySize), Flag(OwnsTemporary()));
    ReplaceSourceLocked();
    fOwnedTemporary.reset();
    fSourceBuffer = source;
    fSourceSize = sourceBytes;
    fTemporaryBuffer = temporary;
    fTemporarySize = temporaryElements;
}

bool CRemoteCapture::SourceBuffer(uint16_t*& buffer, uint32_t& size)
{
    std::lock_guard lock(fBufferMutex);
    if (fSourceBuffer == nullptr || fSourceSize < size) {
        if (fReading.load())
            DebugLog("CRemoteCapture::SourceBuffer(%ld) while reading! %p %d %c %p %d %c", long(size),
                     static_cast<void*>(fSourceBuffer), int(fSourceSize), Flag(OwnsSource()),
                     static_cast<void*>(fTemporaryBuffer), int(fTemporarySize), Flag(OwnsTemporary()));
        ReplaceSourceLocked();
        // The recorded need is a floor that spares a later reallocation: with 50 million bytes
        // needed and 40 million asked for, 50 million are allocated and reported back through
        // size.
        const uint32_t bytes = std::max(fNeededSourceSize, size);
        fOwnedSource = Allocate(bytes);
        if (!fOwnedSource) {
            DebugLog("CRemoteCapture::SourceBuffer NULL buffer");
            buffer = nullptr;
            size = 0;
            return false;
        }
        fSourceBuffer = fOwnedSource.get();
        fSourceSize = bytes;
    }
    buffer = fSourceBuffer;
    size = fSourceSize;
    return true;
}

uint16_t* CRemoteCapture::TemporaryBuffer()
{
    std::lock_guard lock(fBufferMutex);
    if (fTemporaryBuffer == nullptr) {
        // The size counts 16-bit values; doubling it in 64 bits cannot wrap.
        fOwnedTemporary = Allocate(uint64_t(fTemporarySize) * 2);
        if (!fOwnedTemporary) {
            DebugLog("CRemoteCapture::TemporaryBuffer NULL buffer");
            return nullptr;
        }
        fTemporaryBuffer = fOwnedTemporary.get();
    }
    return fTemporaryBuffer;
}

void CRemoteCapture::SetTemporarySize(uint32_t elements)
{
    std::lock_guard lock(fBufferMutex);
    if (fTemporaryBuffer != nullptr && fTemporarySize >= elements)
        return;
    if (fOwnedTemporary) {
        fOwnedTemporary.reset();
        fTemporaryBuffer = nullptr;
    } else if (fTemporaryBuffer != nullptr) {
        // Not ours (camera memory) and too small: a new one is allocated on first use.
        fTemporaryBuffer = nullptr;
    }
    fTemporarySize = elements;
}

bool CRemoteCapture::FreePreAllocated()
{
    // A finished capture still counts as running until IsDone has collected its reply. The
    // temporary size survives the release below, so TemporaryBuffer can allocate the same amount
    // again.
    if (!fIdle && !fDone)
        return false;
    std::lock_guard lock(fBufferMutex);
    if (fReading.load())
        DebugLog("CRemoteCapture::FreePreAllocated() while reading! %p %d %c %p %d %c",
                 static_cast<void*>(fSourceBuffer), int(fSourceSize), Flag(OwnsSource()),
                 static_cast<void*>(fTemporaryBuffer), int(fTemporarySize), Flag(OwnsTemporary()));
    ReplaceSourceLocked();
    fOwnedTemporary.reset();
    fTemporaryBuffer = nullptr;
    return true;
}

bool CRemoteCapture::AwaitCompressorTask(uint32_t& size)
{
    // The size once the compressor has answered; a run that compressed nothing has none.
    const int32_t compressed = fCameraData != nullptr ? fCameraData->AwaitCompressor() : 0;
    // On failure the caller's size is left untouched.
    if (compressed <= 0)
        return false;
    size = uint32_t(compressed);
    return true;
}

// Called with true before a copy and false after it. The mutex keeps the flag from changing while
// a buffer is being replaced.
void CRemoteCapture::SetReading(bool reading)
{
    std::lock_guard lock(fBufferMutex);
    fReading.store(reading);
    if (!reading) {
        // The copy is over: a buffer replaced during it can go now.
        fOrphanedSource.reset();
        fOrphaned = false;
    }
}

// Result in bytes, two per value, with a quarter more rows than the height, rounded down: 4000 by
// 3000 gives 3750 rows and 30,000,000 bytes.
uint32_t CRemoteCapture::SourceBufferSize(uint32_t width, uint32_t height)
{
    return width * (height * 5 / 4) * 2;
}
