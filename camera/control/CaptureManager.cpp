#include "camera/control/CaptureManager.h"

#include "camera/control/Camera.h"
#include "camera/control/BurstTimer.h"
#include "camera/control/CameraMemory.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraParameter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/ImageBuffer.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawfile/MakerNoteTags.h"
#include "processing/core/ImageData.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

using Data = CRawImageFileData;
using namespace TiffTags;

// The raw-correction bits of the extra line filters.
constexpr uint64_t kExtraLineFilters = 0x800 | 0x1000;
// Exif tags the camera is told of a capture.
constexpr uint32_t kExifFNumber = 33437;
constexpr uint32_t kExifFocalLength = 37386;

// A short printf-style piece of a trace line.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

namespace CameraControl {

ICaptureFlowWriteSink::~ICaptureFlowWriteSink() = default;
ICaptureProgressSink::~ICaptureProgressSink() = default;

CCaptureManager::CCaptureManager(CCamera* camera, CCaptureFetcher* fetcher, int32_t slotCount,
                                 CTaskManager& taskManager, tClock clock, CCameraMemory* cameraMemory,
                                 uint64_t reserved)
    : fCamera(camera),
      fFetcher(fetcher),
      fMutex(taskManager.CreateMutex()),
      fEngineMutex(taskManager.CreateMutex()),
      fTaskManager(&taskManager),
      fCameraMemory(cameraMemory),
      fReserved(reserved),
      fClock(clock),
      fPendingWrites(std::make_unique<std::array<sRawWriteJob, 2>>())
{
    fSlotCount = std::max(slotCount, 0);
    fCompressionBufferCount = 2 * fSlotCount;
    fCompressionBuffers.resize(size_t(fCompressionBufferCount));
    for (int32_t i = 0; i < fSlotCount; ++i) {
        auto slot = std::make_unique<CRemoteCapture>();
        // A slot whose task did not start is never started (Start refuses it).
        slot->CreateTasks(this, taskManager);
        slot->ClearTiming();
        fSlots.push_back(std::move(slot));
    }
    fWriterTask = std::make_shared<CTask3fWriter>(clock);
    fWriterTask->SetQueues(taskManager.CreateMessageQueue(), taskManager.CreateMessageQueue());
    if (taskManager.CreateThread(fWriterTask) != 0) {
        DebugLog("Error! CCaptureManager::CCaptureManager() the 3f Writer did not start; captures are written at once");
        fWriterTask.reset();
    }
}

CCaptureManager::~CCaptureManager()
{
    if (fFetcher != nullptr) {
        const int64_t newest = MaxCaptureId();
        if (newest > 0)
            fFetcher->FailUntillID(uint32_t(newest));
    }
    StopWriter();
    fSlots.clear();
}

void CCaptureManager::StopWriter()
{
    if (!fWriterTask)
        return;
    if (!fWriterTask->StopThread()) {
        // The writer still holds a job: its records stay alive with it.
        DebugLog("Error! CCaptureManager::~CCaptureManager() the 3f Writer did not stop; its job is left to it");
        static_cast<void>(fPendingWrites.release());
        // Its job's data may lie in a compression buffer.
        for (sCompressionEntry& entry : fCompressionBuffers)
            static_cast<void>(entry.owned.release());
    }
    fWriterTask.reset();
}

void CCaptureManager::SetFetcher(CCaptureFetcher* fetcher)
{
    CMutexProtector lock(fMutex.get());
    fFetcher = fetcher;
}

void CCaptureManager::RunCapture(CRemoteCapture& slot)
{
    const uint32_t t0 = Now();
    std::unique_ptr<sCameraCalibration> ownCalibration;
    std::shared_ptr<sCaptureHeader> picture;
    // Held from the engine's configuration to the run's end when the camera's shared engine
    // corrects this capture.
    std::optional<CMutexProtector> engineUse;
    bool ok = MetaData(slot, ownCalibration, picture, engineUse);
    if (!ok)
        DebugLog("CCaptureManager::RunCapture Metadata failed");
    CameraControl::CCameraData* data = slot.GetCameraData();
    if (ok && ReadCapture(slot, *data) != 0) {
        DebugLog("CCaptureManager::RunCapture ReadCapture failed");
        slot.SetCameraData(nullptr);
        ok = false;
    }
    if (ok) {
        slot.Timing().readDuration = Now() - t0;
        const bool single = slot.GetLastId() <= slot.GetFirstId();
        const int32_t mode =
            !single || GetCalibrationText("SAVEUNCOMPRESSED", nullptr, 0, nullptr, true) ? 1 : 3;
        data->SetCompressorTask(slot.GetCompressorTask());
        // A single capture compresses into a buffer of the pool; without one it is saved
        // uncompressed.
        uint8_t* lent = nullptr;
        if (single && mode == 3) {
            uint32_t lentSize = 0;
            lent = CompressionBuffer(slot, lentSize);
            data->SetCompressionBuffer(lent, lentSize);
        }
        CXPoint size;
        Data::GetRawSize(slot.GetSourceHeader(), &size);
        if (uint16_t* temporary = slot.TemporaryBuffer())
            data->SetDestination(temporary, size.x, size.y);
        const ResultCode result = data->RunAndSave(mode, nullptr, false, false);
        if (int32_t(result) < 0) {
            DebugLog("CCaptureManager::RunCapture RunAndSave failed %x", unsigned(result));
            ok = false;
        }
        // The buffer stays lent while the capture's raw block lies in it (until its file is
        // written); otherwise it goes back at once.
        if (lent != nullptr && (!ok || data->GetLentCompressionBuffer() != lent)) {
            ReleaseLentBuffer(slot.GetHeader(), lent);
            data->SetCompressionBuffer(nullptr, 0);
        }
        slot.Timing().saveDone = Now();
    }
    // The calibration read from the capture lives only as long as its run; the camera data
    // must not keep pointing at it.
    if (ownCalibration != nullptr && slot.GetCameraData() != nullptr)
        slot.GetCameraData()->SetConversion(nullptr);
    if (!ok) {
        DebugTrace("CCaptureManager::RunCapture() %d failed", int(slot.GetFirstId()));
        slot.SetStatus(-1);
    }
}

bool CCaptureManager::PrepareFetchedHeader(CRawTiffHeader& headerRef, uint32_t id)
{
    CRawTiffHeader* header = &headerRef;
    // The raw data of the capture start at the top black block when the camera sends one,
    // else at the image data's start: the strip offset becomes the position in the data.
    uint32_t rawOffset = 0, rawLength = 0;
    if (Data::GetRawDataPosition(header, &rawOffset, &rawLength)) {
        uint32_t position = 0;
        uint32_t topOffset = 0, topBytes = 0;
        CRawTiffTag* top = header->GetTag(kMakerNoteIfd, kTopBlackDataMaker);
        if (top != nullptr && Data::GetTopBlackDataInfo(header, &topOffset, &topBytes)) {
            if (topOffset > rawOffset) {
                DebugLog("CCaptureManager::MetaData(%d) invalid header! top black data at %u behind the raw data at %u",
                         int(id), unsigned(topOffset), unsigned(rawOffset));
                return false;
            }
            position = rawOffset - topOffset;
            if (top->IsOutOfLine())
                top->value.word = 0;  // the block now starts the image data
        }
        header->SetIntegerTag(kRawIfd, kStripOffsets, int32_t(position), kTypeLong);
    }
    for (uint32_t tag : {67u, uint32_t(kCorrectionDataMaker), uint32_t(kExtraPreviewDarkDataMaker),
                         uint32_t(kExtraPreviewDarkSizeMaker), uint32_t(kPreviewTypeMaker)})
        header->DeleteTag(kMakerNoteIfd, tag);
    // The first directory describes the camera's small preview, which is not carried over:
    // the run builds the raw file's preview in its place.
    for (uint32_t tag : {uint32_t(kStripOffsets), uint32_t(kStripByteCounts), uint32_t(kImageWidth),
                         uint32_t(kImageLength), uint32_t(kBitsPerSample)})
        header->DeleteTag(kMainIfd, tag);
    header->SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, 2, kTypeLong);
    return true;
}

bool CCaptureManager::MetaData(CRemoteCapture& slot, std::unique_ptr<sCameraCalibration>& ownCalibration,
                               std::shared_ptr<sCaptureHeader>& picture, std::optional<CMutexProtector>& engineUse)
{
    const uint32_t id = slot.GetFirstId();
    bool firstOfGroup = false;
    if (fFetcher != nullptr) {
        if (std::optional<CCaptureFetcher::sCaptureState> state = fFetcher->StateForID(id)) {
            slot.SetLastId(state->lastOfGroup);
            firstOfGroup = state->firstOfGroup;
        }
        if (CCaptureData* data = fFetcher->CaptureDataForID(id))
            picture = data->GetHeader();
    }
    if (picture == nullptr || picture->data.empty()) {
        DebugLog("CCaptureManager::MetaData(%d) no lp!", int(id));
        return false;
    }
    const uint64_t headerBytes = picture->data.size();
    auto header = std::make_unique<CRawTiffHeader>();
    CStreamDirectMemory stream(picture->data.data(), headerBytes);
    bool read = false;
    try {
        read = header->ReadHeader(stream, false, false);
    } catch (const std::exception& e) {
        DebugLog("Error! CCaptureManager::MetaData(%d) %s", int(id), e.what());
    }
    const bool bigEndian = stream.GetSwap();
    sCameraCalibration* useCalibration = calibration;
    if (read && fCalibrationInCapture) {
        uint32_t offset = 0, size = 0;
        // In 64 bits: a block near the end of the address range must not wrap into the header.
        if (Data::GetCorrectionDataInfo(header.get(), &offset, &size) && offset != 0 && size != 0 &&
            uint64_t(offset) + size <= headerBytes) {
            CStreamDirectMemory block(picture->data.data() + offset, size);
            auto own = std::make_unique<sCameraCalibration>();
            if (own->SetDNGConversionData(block, false) || own->calibration != nullptr) {
                ownCalibration = std::move(own);
                useCalibration = ownCalibration.get();
            }
        }
    }
    if (!read) {
        DebugLog("CCaptureManager::MetaData(%d) invalid header!", int(id));
        return false;
    }

    if (!PrepareFetchedHeader(*header, id))
        return false;

    if (useCalibration == nullptr) {
        DebugLog("CCaptureManager::MetaData(%d) no calibration", int(id));
        return false;
    }
    CXPoint size;
    if (!Data::GetRawSize(header.get(), &size) || size.x <= 0 || size.y <= 0) {
        DebugLog("CCaptureManager::MetaData(%d) invalid header! no raw size", int(id));
        return false;
    }
    // The extra line filters (bits 0x800 and 0x1000 of the capture's correction word): run
    // here with "FULLRAWCORRECTION" in the calibration text, else marked done in the capture
    // and left to the application, which the bits newly set tell.
    const bool full = GetCalibrationText("FULLRAWCORRECTION", nullptr, 0, nullptr, true);
    uint64_t pending = 0;
    uint64_t word = Data::GetRawCorrection(header.get());
    if (!full) {
        pending = kExtraLineFilters & ~word;
        if (pending != 0 && !Data::SetRawCorrection(header.get(), word | kExtraLineFilters)) {
            DebugLog("CCaptureManager::MetaData(%d) invalid header! the correction word is not set", int(id));
            return false;
        }
        word |= kExtraLineFilters;
    }
    // The run takes the capture's tags into a new header (the raw file's), which then holds
    // the corrected data and the previews; the camera's header stays the run's source.
    auto destination = std::make_unique<CRawTiffHeader>();
    auto data = std::make_unique<CameraControl::CCameraData>(nullptr, bigEndian, destination.get());
    CameraControl::CQubrixQFCalibration* engine = useCalibration->calibration.get();
    data->SetConversion(engine);
    data->SetTimeFunction(fClock != nullptr ? std::function<uint32_t()>(fClock) : std::function<uint32_t()>());
    const uint32_t kind = slot.GetLastId() > id ? (firstOfGroup ? 5 : 4) : 0;
    data->SetCaptureKind(kind);
    // A later shot of a group is only merged, never written: the run takes no tags into its
    // header (the first shot's header is the raw file's), so it is given the capture's own.
    if (kind == 4 && !destination->CopyIfds(header.get(), false)) {
        DebugLog("CCaptureManager::MetaData(%d) invalid header! the shot's directories do not copy", int(id));
        return false;
    }
    data->SetCamera(fCamera);
    if (full)
        data->SetFullRawCorrection(true);
    // The run does what the capture's correction word leaves undone (with the full raw
    // correction that includes the extra line filters), and so does the engine it corrects
    // with: its switches follow the word, so nothing the camera did or left to the
    // application runs here. Without a calibration engine there is nothing to correct with:
    // the word is not taken, so the run carries the data over as the camera sent it, and the
    // file's word still says what was done.
    if (engine != nullptr) {
        if (ownCalibration == nullptr)
            engineUse.emplace(fEngineMutex.get());
        engine->ConfigureCorrection(word);
        // An engine that refused the new switches keeps its old ones: those the word marks
        // done (by the camera, or left to the application) must not run a second time.
        const uint64_t twice = engine->GetCorrectionWord() & word & 0xFFFFFFFEull;
        if (twice != 0) {
            DebugLog("Warning! CCaptureManager::MetaData(%d) the calibration keeps corrections 0x%llx the capture's "
                     "word 0x%llx marks done; they are switched off",
                     int(id), (unsigned long long)twice, (unsigned long long)word);
            engine->DropCorrections(twice);
        }
        data->SetRawCorrectionBits(word);
        // The filters the engine now runs are done in the file.
        const uint64_t applied = engine->GetCorrectionWord() & kExtraLineFilters & ~word;
        if (applied != 0 && !Data::SetRawCorrection(header.get(), word | applied)) {
            DebugLog("CCaptureManager::MetaData(%d) invalid header! the correction word is not set", int(id));
            return false;
        }
        engine->SetColorGains(nullptr);
    } else if (full) {
        DebugLog("Warning! CCaptureManager::MetaData(%d) no calibration engine: the capture is taken uncorrected, "
                 "without its extra line filters",
                 int(id));
    }
    slot.SetCorrectionFlags(pending);

    const uint64_t t = uint64_t(size.x) * uint64_t(size.y);
    const uint64_t extra = uint64_t(picture->decompress.leadingWidth) * picture->decompress.leadingHeight;
    if (t > UINT32_MAX / 4) {
        DebugLog("CCaptureManager::MetaData(%d) invalid header! raw size %d x %d", int(id), size.x, size.y);
        return false;
    }
    {
        CMutexProtector lock(fMutex.get());
        bool fromMemory = false;
        if (fCameraMemory != nullptr && slot.GetTemporarySize() == 0) {
            const uint64_t s = fCameraMemory->GetBlockSize();
            const uint64_t u = std::min(s, t + extra);
            // The source lies at the block's end, the temporary at its start: they share the
            // block only when it holds both whole; otherwise the slot gets buffers of its own.
            if (s >= t + u && s <= UINT32_MAX / 2) {
                if (uint16_t* block = fCameraMemory->SlotBuffer(uint32_t(fMemorySlotCounter))) {
                    ++fMemorySlotCounter;
                    slot.SetBuffers(block + (s - u), uint32_t(u * 2), block, uint32_t(t));
                    slot.SetNeededSourceSize(uint32_t(s * 2));
                    fromMemory = true;
                }
            } else {
                DebugLog("CCaptureManager::MetaData(%d) camera memory block of %u elements cannot hold %u + %u; the "
                         "slot uses its own buffers",
                         int(id), unsigned(s), unsigned(t), unsigned(u));
            }
            // Further blocks of the pool fill up to two empty compression-buffer entries; they
            // stay the pool's.
            int32_t filled = 0;
            for (sCompressionEntry& entry : fCompressionBuffers) {
                if (filled == 2 || s > UINT32_MAX / 2)
                    break;
                if (entry.buffer != nullptr)
                    continue;
                uint16_t* more = fCameraMemory->SlotBuffer(uint32_t(fMemorySlotCounter));
                if (more == nullptr)
                    break;
                ++fMemorySlotCounter;
                entry = sCompressionEntry();
                entry.buffer = reinterpret_cast<uint8_t*>(more);
                entry.size = uint32_t(s * 2);
                ++filled;
            }
        }
        if (!fromMemory)
            slot.SetNeededSourceSize(CRemoteCapture::SourceBufferSize(uint32_t(size.x), uint32_t(size.y)));
        slot.SetTemporarySize(uint32_t(t));
    }
    slot.SetSourceHeader(std::move(header));
    slot.SetHeader(std::move(destination));
    slot.SetCameraData(std::move(data));
    return true;
}

int32_t CCaptureManager::ReadCapture(CRemoteCapture& slot, CameraControl::CCameraData& data)
{
    const uint32_t id = slot.GetFirstId();
    CRawTiffHeader* header = slot.GetSourceHeader();
    uint32_t fetchedSize = 0;
    if (const uint8_t* fetched = fFetcher->GetCaptureBuffer(id, fetchedSize)) {
        // The fetcher's buffer stays with the capture until its slot is released.
        if (slot.GetLastId() == 0)
            DebugLog("CCaptureManager::ReadCapture() captureFetcherBuffer = %p SetPreviewFromHost not called",
                     static_cast<const void*>(fetched));
        data.SetSource(header, const_cast<uint8_t*>(fetched), fetchedSize);
        data.SetComplete(fFetcher->IsDecompressed(id));
        return 0;
    }
    uint16_t* buffer = nullptr;
    uint32_t size = fCameraMemory != nullptr && slot.GetSourceSize() != 0 ? slot.GetSourceSize()
                                                                           : slot.GetNeededSourceSize();
    if (!slot.SourceBuffer(buffer, size) || buffer == nullptr) {
        DebugLog("CCaptureManager::ReadCapture No buffer");
        DebugTrace("CCaptureManager::ReadCapture() failed");
        return -1;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(buffer);
    data.SetSource(header, bytes, size);
    data.SetComplete(fFetcher->IsDecompressed(id));
    slot.SetReading(true);
    uint32_t position = 0;
    int32_t result = -1;
    for (;;) {
        bool end = false, error = false;
        uint8_t spare = 0;
        // A full buffer reads one more byte: data beyond it would be cut off silently.
        const int32_t n = position < size ? fFetcher->ReadCaptureData(id, bytes + position, size - position, end, error)
                                          : fFetcher->ReadCaptureData(id, &spare, 1, end, error);
        if (error) {
            DebugLog("CCaptureManager::ReadCapture(id=%d) decode error at pos %u/%u", int(id), unsigned(position),
                     unsigned(size));
            break;
        }
        if (n > 0 && position >= size) {
            DebugLog("CCaptureManager::ReadCapture(id=%d) more data than the buffer of %u bytes", int(id),
                     unsigned(size));
            break;
        }
        if (n > 0) {
            position += uint32_t(n);
        } else if (end) {
            result = 0;
            break;
        } else if (n < 0) {
            DebugLog("CCaptureManager::ReadCapture(id=%d) no capture data", int(id));
            break;
        } else {
            if (!fFetcher->HasDevice()) {
                DebugLog("CCaptureManager::ReadCapture(id=%d) HW faliure (or disconnect) at pos %d/%d %d %c %c!",
                         int(id), int(position), int(size), n, end ? 'T' : 'F', error ? 'T' : 'F');
                result = -16;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::optional<CCaptureFetcher::sCaptureState> state = fFetcher->StateForID(id);
            if (!state) {
                DebugLog("CCaptureManager::ReadCapture(id=%d) no capture data", int(id));
                break;
            }
            if (state->failed) {
                DebugLog("CCaptureManager::ReadCapture timeout %c", 'T');
                break;
            }
            data.PreRun(position);
        }
        if (slot.IsOrphaned()) {
            DebugLog("CCaptureManager::ReadCapture(id=%d) read error at pos %d/%d %d %c %c!", int(id), int(position),
                     int(size), n, end ? 'T' : 'F', error ? 'T' : 'F');
            break;
        }
    }
    if (result == 0)
        data.SetSource(header, bytes, position);
    slot.SetReading(false);
    if (result != 0)
        DebugTrace("CCaptureManager::ReadCapture() failed");
    return result;
}

void CCaptureManager::UnlockDeviceCapture()
{
    CCamera* camera = fCamera != nullptr ? fCamera : fFetcher != nullptr ? fFetcher->GetCamera() : nullptr;
    if (camera == nullptr)
        return;
    if (CameraDevice::CCameraDevicePixelRead* device = camera->BeginDeviceUse("UnlockCapture")) {
        device->UnlockCapture(-1);
        camera->EndDeviceUse();
    }
}

int32_t CCaptureManager::CaptureAvailable(bool fromCapture)
{
    if (calibration == nullptr && !fCalibrationInCapture)
        return 0;
    std::string line = std::string("CaptureAvailable(") + (fromCapture ? "Capture" : "PollEvent") + ")";
    bool looked = false;
    for (;;) {
        {
            CMutexProtector lock(fMutex.get());
            if (std::all_of(fSlots.begin(), fSlots.end(), [](const auto& s) { return !s->IsIdle(); }))
                break;
        }
        // A capture already taken stays taken while its fetched data waits to be deleted.
        const int64_t newest = std::max({MaxCaptureId(), fLastCapturedId, fDroppedLast});
        const int64_t id = fFetcher != nullptr ? fFetcher->NextFetchedCapture(newest) : -1;
        looked = true;
        line += Format(" id=%d(%d)", int(id), int(newest));
        if (id < 1)
            break;
        CMutexProtector lock(fMutex.get());
        const uint32_t now = Now();
        bool started = false;
        for (size_t i = 0; i < fSlots.size(); ++i) {
            CRemoteCapture& slot = *fSlots[i];
            const bool wasIdle = slot.IsIdle();
            if (!started && wasIdle && slot.Start(uint32_t(id), now)) {
                started = true;
                if (fFirstStartTime == 0) {
                    fFirstStartTime = now;
                    for (auto& other : fSlots) {
                        if (other.get() != &slot)
                            other->Timing().idleSince = now;
                    }
                }
            }
            line += Format(" %d:%c%c", int(i), slot.IsIdle() ? 'I' : 'B', started ? 'T' : 'F');
        }
        if (started && fSlotWaitStart != 0) {
            fSlotWaitTotal += now - fSlotWaitStart;
            fSlotWaitStart = 0;
        } else if (!started && fSlotWaitStart == 0) {
            fSlotWaitStart = now;
        }
        if (!started)
            break;
    }
    {
        // Every slot busy while a fetched capture waits: the wait for a slot starts.
        CMutexProtector lock(fMutex.get());
        if (fSlotWaitStart == 0 && fFetcher != nullptr && fFetcher->NextFetchedCapture(MaxCaptureId()) > 0 &&
            std::none_of(fSlots.begin(), fSlots.end(), [](const auto& s) { return s->IsIdle(); }))
            fSlotWaitStart = Now();
    }
    if (looked && IsDebugKeySet("capturetiming"))
        DebugTrace("%s", line.c_str());
    return 0;
}

bool CCaptureManager::CaptureReady(int32_t& id, int32_t& count)
{
    id = -1;
    count = 1;
    CMutexProtector lock(fMutex.get());
    const uint32_t now = Now();
    ReleaseTakenSlots(now);
    CRemoteCapture* lowest = nullptr;
    int notDone = 0;
    std::string line;
    for (size_t i = 0; i < fSlots.size(); ++i) {
        CRemoteCapture& slot = *fSlots[i];
        if (slot.IsIdle() || IsTakenId(slot.GetFirstId()))
            continue;
        const bool done = slot.IsDone(now);
        notDone += done ? 0 : 1;
        line += Format(" %d %u %c", int(i), unsigned(slot.GetFirstId()), done ? 'D' : 'd');
        if (lowest == nullptr || slot.GetFirstId() < lowest->GetFirstId())
            lowest = &slot;
    }
    bool ready = false;
    if (lowest != nullptr && lowest->IsDone(now)) {
        const uint32_t first = lowest->GetFirstId();
        const uint32_t last = lowest->GetLastId();
        if (last <= first || lowest->GetStatus() != 0) {
            id = int32_t(first);
            ready = true;
        } else {
            switch (IsCapturesFetched(first, last)) {
            case 1: {
                const uint32_t d = last - first;
                id = int32_t(first);
                count = (d == 4 || d == 6 || d == 16) ? int32_t(d) : int32_t(d + 1);
                ready = true;
                break;
            }
            case 0:
                break;
            default:
                if (fLastMissingLogged != int64_t(first)) {
                    fLastMissingLogged = first;
                    DebugLog("CCaptureManager::CaptureReady() Missing captures [%u %u]", unsigned(first), unsigned(last));
                }
                DropCaptures(first);
                break;
            }
        }
    }
    line += ready ? " T" : " F";
    if (ready && id != 0 && IsDebugKeySet("capturetiming"))
        DebugTrace("CaptureReady(%d %d) %s", int(id), int(count), line.c_str());
    return ready;
}

int32_t CCaptureManager::IsCapturesFetched(uint32_t a, uint32_t b)
{
    const uint32_t lo = std::min(a, b), hi = std::max(a, b);
    if (fFetcher != nullptr && fFetcher->TakeDeviceError()) {
        DebugLog("IsCapturesFetched(%u %u) dev error", unsigned(lo), unsigned(hi));
        return -1;
    }
    CMutexProtector lock(fMutex.get());
    const uint32_t span = std::min<uint32_t>(hi - lo, 31);
    const uint32_t want = span == 31 ? 0xFFFFFFFFu : (1u << (span + 1)) - 1;
    uint32_t have = 0;
    bool anyIdle = false;
    bool waiting = false;
    const uint32_t now = Now();
    for (auto& slot : fSlots) {
        if (slot->IsIdle()) {
            anyIdle = true;
            continue;
        }
        const uint32_t x = slot->GetFirstId();
        if (x < lo)
            continue;
        if (x - lo < 32)
            have |= 1u << (x - lo);
        if (!slot->IsDone(now) && x <= hi)
            waiting = true;
        if ((have & want) == want)
            break;
    }
    if ((have & want) != want && !anyIdle && fFetcher != nullptr) {
        for (int64_t id = fFetcher->NextFetchedCapture(MaxCaptureId()); id > 0 && id <= int64_t(lo) + 31;
             id = fFetcher->NextFetchedCapture(id)) {
            if (id >= int64_t(lo))
                have |= 1u << uint32_t(id - lo);
        }
    }
    if ((have & want) != want) {
        // A gap: a wanted id missing below one that is there.
        const uint32_t present = have & want;
        for (uint32_t bit = 0; bit <= span; ++bit) {
            if ((present & (1u << bit)) == 0 && (present >> bit) != 0)
                return -1;
        }
        return 0;
    }
    if (waiting)
        return 0;
    UnlockDeviceCapture();
    return 1;
}

bool CCaptureManager::IsTakenId(uint32_t id) const
{
    return int64_t(id) <= fLastCapturedId || (int64_t(id) > fDroppedFirst && int64_t(id) <= fDroppedLast);
}

void CCaptureManager::ReleaseTakenSlots(uint32_t now)
{
    CMutexProtector lock(fMutex.get());
    for (auto& slot : fSlots) {
        if (slot->IsIdle() || !IsTakenId(slot->GetFirstId()) || !slot->IsDone(now))
            continue;
        const uint32_t id = slot->GetFirstId();
        slot->Release(now);
        if (fFetcher != nullptr)
            fFetcher->DeleteCaptureDataForIDs(id, -1);
    }
}

int32_t CCaptureManager::First()
{
    CMutexProtector lock(fMutex.get());
    const uint32_t now = Now();
    ReleaseTakenSlots(now);
    int32_t lowest = -1;
    for (size_t i = 0; i < fSlots.size(); ++i) {
        if (fSlots[i]->IsIdle() || IsTakenId(fSlots[i]->GetFirstId()))
            continue;
        if (lowest < 0 || fSlots[i]->GetFirstId() < fSlots[size_t(lowest)]->GetFirstId())
            lowest = int32_t(i);
    }
    if (lowest >= 0 && !fSlots[size_t(lowest)]->IsDone(now))
        lowest = -1;
    return lowest;
}

bool CCaptureManager::InstantPreviewAvailable(int32_t shotMode, int64_t lastShown)
{
    fInstantPreviewId = -1;
    std::string line = Format("InstantPreviewAvailable(%d %u)", int(shotMode), unsigned(lastShown));
    bool available = false;
    if (fFetcher != nullptr) {
        int64_t from = lastShown == -1 ? -1 : lastShown + 1;
        int64_t id = fFetcher->FirstReportableFrom(from);
        while (id >= 1) {
            line += Format(" %d", int(id));
            const CCaptureData* data = fFetcher->CaptureDataForID(uint32_t(id));
            const std::shared_ptr<sCaptureHeader> header = data != nullptr ? data->GetHeader() : nullptr;
            const std::optional<CCaptureFetcher::sCaptureState> state = fFetcher->StateForID(uint32_t(id));
            if (header != nullptr && state.has_value()) {
                if (header->picture.shotMode != 19) {
                    available = true;
                    break;
                }
                if (state->previewReady) {
                    if (state->lastOfGroup == 0 || state->firstOfGroup) {
                        available = true;
                        break;
                    }
                    from = id + 1;  // a later shot of a group shows nothing of its own
                }
            }
            const int64_t next = fFetcher->FirstReportableFrom(from);
            if (next <= id)
                break;
            id = next;
        }
        if (available)
            fInstantPreviewId = int32_t(id);
    }
    DebugLog("%s", line.c_str());
    return available;
}

void CCaptureManager::DropCaptures(uint32_t first)
{
    CMutexProtector lock(fMutex.get());
    const uint32_t now = Now();
    uint32_t last = 0;
    for (const auto& slot : fSlots) {
        if (!slot->IsIdle() && slot->GetFirstId() >= first)
            last = slot->GetLastId();
    }
    if (first < last) {
        // A slot of the group still at work cannot be released yet: its id stays taken, and
        // the slot is released once it answers, never reported.
        fDroppedFirst = first;
        fDroppedLast = std::max<int64_t>(fDroppedLast, last);
        for (auto& slot : fSlots) {
            if (slot->IsIdle() || slot->GetFirstId() < first || slot->GetFirstId() > last)
                continue;
            if (slot->GetFirstId() == first)
                slot->SetStatus(-1);
            else
                slot->Release(now);
        }
        if (fFetcher != nullptr) {
            for (uint32_t id = first; id <= last; ++id)
                fFetcher->DeleteCaptureDataForIDs(id, -1);
        }
    }
    UnlockDeviceCapture();
}

bool CCaptureManager::CheckCapture(int32_t index, int32_t& status)
{
    CMutexProtector lock(fMutex.get());
    status = -1;
    if (index < 0 || index >= fSlotCount)
        return false;
    CRemoteCapture& slot = *fSlots[size_t(index)];
    if (slot.GetHeader() == nullptr || slot.GetStatus() != 0) {
        status = slot.GetStatus() != 0 ? slot.GetStatus() : -1;
        if (fFetcher != nullptr)
            fFetcher->DeleteCaptureDataIfReadFailed(slot.GetFirstId());
        return false;
    }
    for (const auto& other : fSlots) {
        if (other->IsIdle() || other->GetFirstId() <= slot.GetFirstId() || other->GetFirstId() > slot.GetLastId())
            continue;
        if (other->GetHeader() == nullptr || other->GetStatus() != 0) {
            status = other->GetStatus() != 0 ? other->GetStatus() : -1;
            if (fFetcher != nullptr)
                fFetcher->DeleteCaptureDataIfReadFailed(slot.GetFirstId());
            return false;
        }
    }
    status = 0;
    return true;
}

void CCaptureManager::ReleaseCapture(int32_t index)
{
    CMutexProtector lock(fMutex.get());
    if (index < 0 || index >= fSlotCount)
        return;
    const uint32_t now = Now();
    CRemoteCapture& slot = *fSlots[size_t(index)];
    const uint32_t first = slot.GetFirstId();
    const uint32_t last = std::max(slot.GetLastId(), first);
    slot.Release(now);
    for (auto& other : fSlots) {
        if (!other->IsIdle() && other->GetFirstId() > first && other->GetFirstId() <= last)
            other->Release(now);
    }
    if (fFetcher != nullptr) {
        for (uint32_t id = first; id <= last; ++id)
            fFetcher->DeleteCaptureDataForIDs(id, -1);
    }
}

int64_t CCaptureManager::MaxCaptureId()
{
    CMutexProtector lock(fMutex.get());
    int64_t newest = -1;
    for (const auto& slot : fSlots) {
        if (!slot->IsIdle())
            newest = std::max<int64_t>(newest, slot->GetFirstId());
    }
    return newest;
}

bool CCaptureManager::HasPendingCaptures(const CRemoteCapture* slot)
{
    CMutexProtector lock(fMutex.get());
    for (const auto& s : fSlots) {
        if (s.get() != slot && !s->IsIdle())
            return true;
    }
    if (slot == nullptr || fFetcher == nullptr)
        return false;
    return fFetcher->NextFetchedCapture(MaxCaptureId()) > 0;
}

int32_t CCaptureManager::CountPendingCaptures(CameraDevice::CCameraDevice* device, bool force, uint32_t& estimateMs)
{
    uint32_t busy = 0;
    uint32_t received = 0;
    uint32_t newest = 0;
    {
        CMutexProtector lock(fMutex.get());
        for (const auto& slot : fSlots) {
            if (slot->IsIdle())
                continue;
            ++busy;
            newest = std::max({newest, slot->GetFirstId(), slot->GetLastId()});
        }
        if ((busy > 0 || force) && fFetcher != nullptr)
            received = fFetcher->CountReceivedAfter(newest);
    }
    const int32_t onCamera = device != nullptr ? CCaptureFetcher::ReadCurrentImages(*device, newest, estimateMs) : 0;
    return int32_t(busy + received) + onCamera;
}

void CCaptureManager::UpdateCaptureProgress(ICaptureProgressSink* sink, bool force)
{
    uint32_t estimate = 2000;
    CCamera* camera = fFetcher != nullptr ? fFetcher->GetCamera() : nullptr;
    CameraDevice::CCameraDevice* device = camera != nullptr ? camera->BeginDeviceUse("UpdateCaptureProgress") : nullptr;
    int32_t count = CountPendingCaptures(device, force, estimate);
    if (device != nullptr)
        camera->EndDeviceUse();
    int32_t kind = 0;
    if (count <= 0) {
        count = 0;
    } else if (progressStep == 2) {
        kind = 2;
        count = std::max(std::min(count, 4), progressCount);
    } else if (progressStep == 3) {
        kind = 3;
        count = std::max(std::min(count, 6), progressCount);
    } else {
        kind = 1;
    }
    if (sink != nullptr)
        sink->ShowCaptureProgress(kind, count, (estimate + 999) / 1000);
    progressStep = kind;
    progressCount = count;
}

void CCaptureManager::Reset(bool flag)
{
    CMutexProtector lock(fMutex.get());
    if (!flag)
        return;
    fMemorySlotCounter = 0;
    fLastCapturedId = -1;
    fDroppedFirst = fDroppedLast = -1;
    // A slot owns only the buffers it allocated itself (a camera-memory block is never its
    // own): they stay with it, to be reused or freed with it.
    for (auto& slot : fSlots)
        slot->Reset();
    // The pool's blocks are forgotten (the pool keeps them); buffers of the manager's own,
    // made when the pool had none to give, stay with it.
    if (fCameraMemory != nullptr) {
        for (sCompressionEntry& entry : fCompressionBuffers) {
            if (entry.owned == nullptr)
                entry = sCompressionEntry();
        }
    }
}

void CCaptureManager::ReleaseSmallBuffers(uint32_t width, uint32_t height)
{
    CMutexProtector lock(fMutex.get());
    const uint32_t size = CRemoteCapture::SourceBufferSize(width, height);
    for (auto& slot : fSlots) {
        if (slot->IsIdle() && slot->OwnsSource() && slot->OwnsTemporary() && slot->GetNeededSourceSize() < size)
            slot->FreePreAllocated();
    }
}

void CCaptureManager::DeleteFetchedBefore(uint32_t id, bool keep)
{
    CMutexProtector lock(fMutex.get());
    if (!keep && fFetcher != nullptr)
        fFetcher->DeleteCaptureDataForIDs(-1, id);
}

uint8_t* CCaptureManager::CompressionBuffer(CRemoteCapture& slot, uint32_t& size)
{
    CMutexProtector lock(fMutex.get());
    size = 0;
    // Both sides in bytes: a new buffer holds the temporary elements x 5 / 2 bytes.
    const uint64_t needed = uint64_t(slot.GetTemporarySize()) * 5 / 2;
    auto allocate = [needed](sCompressionEntry& entry) {
        entry.owned.reset();
        entry.buffer = nullptr;
        entry.size = 0;
        try {
            entry.owned = std::make_unique_for_overwrite<uint8_t[]>(size_t(needed));
        } catch (const std::bad_alloc&) {
            return false;
        }
        entry.buffer = entry.owned.get();
        entry.size = uint32_t(needed);
        return true;
    };
    sCompressionEntry* chosen = nullptr;
    for (sCompressionEntry& entry : fCompressionBuffers) {
        if (entry.buffer == nullptr || entry.inUse)
            continue;
        // A block of the pool is never reallocated: it serves when it holds the raw data's
        // bytes (a stream that outgrows it goes to the run's own copy), else the next entry
        // is tried.
        if (entry.owned == nullptr) {
            if (entry.size < uint64_t(slot.GetTemporarySize()) * 2)
                continue;
            chosen = &entry;
            break;
        }
        chosen = &entry;
        if (entry.size < needed && !allocate(entry))
            chosen = nullptr;
        break;
    }
    if (chosen == nullptr) {
        for (sCompressionEntry& entry : fCompressionBuffers) {
            if (entry.buffer == nullptr) {
                if (allocate(entry))
                    chosen = &entry;
                break;
            }
        }
    }
    if (chosen == nullptr || chosen->buffer == nullptr) {
        DebugLog("CCaptureManager::CompressionBuffer NULL buffer");
        return nullptr;
    }
    chosen->inUse = true;
    size = chosen->size;
    return chosen->buffer;
}

bool CCaptureManager::IsCompressionBuffer(const void* address)
{
    CMutexProtector lock(fMutex.get());
    if (address == nullptr)
        return false;
    return std::any_of(fCompressionBuffers.begin(), fCompressionBuffers.end(),
                       [address](const sCompressionEntry& e) { return e.buffer == address; });
}

void CCaptureManager::ReturnCompressionBuffer(const void* address)
{
    CMutexProtector lock(fMutex.get());
    for (sCompressionEntry& entry : fCompressionBuffers) {
        if (address != nullptr && entry.buffer == address)
            entry.inUse = false;
    }
}

int32_t CCaptureManager::CompressionBuffersInUse()
{
    CMutexProtector lock(fMutex.get());
    return int32_t(std::count_if(fCompressionBuffers.begin(), fCompressionBuffers.end(),
                                 [](const sCompressionEntry& e) { return e.buffer != nullptr && e.inUse; }));
}

void CCaptureManager::ReleaseLentBuffer(CRawTiffHeader* header, uint8_t* lent)
{
    if (lent == nullptr)
        return;
    // The header must not keep a block over memory the pool hands out again.
    if (header != nullptr) {
        const CRawTiffBuffer* block = header->FindBuffer(kRawIfd, kStripOffsets);
        if (block != nullptr && block->data == lent)
            header->DeleteBuffer(kRawIfd, kStripOffsets);
    }
    ReturnCompressionBuffer(lent);
}

int32_t CCaptureManager::Capture(int32_t type, CRawImageFile& rawFile, CCamera* camera, uint16_t* preview,
                                 uint64_t previewCapacity, sCaptureTiming* timing, int32_t writeFlag,
                                 CProgress* progress)
{
    fWriteWaitTotal = 0;
    fWriteWaitStart = 0;
    const int32_t index = First();
    if (index < 0 || index >= fSlotCount) {
        DebugLog("CCaptureManager::Capture Invalid Index %d", index);
        return -1;
    }
    CRemoteCapture& slot = *fSlots[size_t(index)];
    uint32_t first = 0, last = 0;
    {
        CMutexProtector lock(fMutex.get());
        first = slot.GetFirstId();
        last = slot.GetLastId();
    }
    if (camera != nullptr && camera->GetBurstTimer() != nullptr)
        camera->GetBurstTimer()->Mark(first, CBurstTimer::kCaptureStart);
    DebugTrace("CCaptureManager::Capture() %d", int32_t(first));

    int32_t result = 0;
    if (!CheckCapture(index, result)) {
        DebugLog("CCaptureManager::Capture No RawTiffHeader/failed %d for id: %d,%d", result, index, int32_t(first));
    } else if (type != 0 && first < last) {
        bool nextHeld = false;
        {
            CMutexProtector lock(fMutex.get());
            nextHeld = std::any_of(fSlots.begin(), fSlots.end(),
                                   [&](const auto& s) { return !s->IsIdle() && s->GetFirstId() == first + 1; });
        }
        if (nextHeld) {
            result = CaptureMulti(type, index, rawFile, camera, progress);
        } else {
            DebugLog("CCaptureManager::Capture group %u..%u: its second shot is in no slot; dropped", first, last);
            DropCaptures(first);
            result = -1;
        }
    } else {
        result = CaptureSingle(index, rawFile, camera, preview, previewCapacity, writeFlag);
    }

    if (timing != nullptr) {
        CMutexProtector lock(fMutex.get());
        const CRemoteCapture::sTiming& t = slot.Timing();
        timing->start = t.start;
        timing->saveDone = t.saveDone;
        timing->prepareDone = t.prepareDone;
        timing->captureStart = t.captureStart;
        timing->captureDone = t.captureDone;
        timing->readDuration = t.readDuration;
        timing->slotWaitTotal = fSlotWaitTotal;
    }
    fLastCapturedId = std::max<int64_t>(fLastCapturedId, std::max(first, last));
    // A dropped group left its first slot failed but busy: it is released here like any
    // other, so that the slot takes captures again.
    ReleaseCapture(index);
    if (result == -16 && fFetcher != nullptr)
        fFetcher->DeleteAfter(first);
    if (progressStep == 2 || progressStep == 3) {
        progressStep = 0;
        progressCount = 0;
    }
    CaptureAvailable(true);
    if (result != 0)
        DebugTrace("CCaptureManager::Capture() failed");
    return result;
}

void CCaptureManager::TellCamera(CCamera& camera, const CRawTiffHeader& header, uint32_t id)
{
    // The capture's values become the camera's: its raw buffer shows the capture, and the
    // exposure is what the camera reports until it tells another.
    if (CRawImageBuffer* buffer = camera.GetRawImageBuffer()) {
        const uint32_t degrees = Data::GetOrientation(&header);
        if (degrees != 0xFFFFFFFFu)
            buffer->SetOrientation(double(degrees));
        buffer->SetImageID(id);
    }
    static const char* const kCaller = "CCaptureManager::CaptureSingle";
    camera.SetCameraShutterValue(uint32_t(Data::GetExposureTime(&header)), kCaller);
    int32_t packed = 0;
    camera.SetCameraApertureValue(header.GetPackedRationalTag(kExifIfd, kExifFNumber, packed) ? uint32_t(packed) : 0, kCaller);
    packed = 0;
    camera.SetFocalLengthValue(header.GetPackedRationalTag(kExifIfd, kExifFocalLength, packed) ? uint32_t(packed) : 0, kCaller);
}

int32_t CCaptureManager::PrepareRawFile(int32_t index, CRawImageFile& rawFile, CCamera* camera,
                                        CRawTiffHeader*& header, CameraControl::CCameraData*& data)
{
    header = nullptr;
    data = nullptr;
    if (index < 0 || index >= fSlotCount)
        return -1;
    CRemoteCapture& slot = *fSlots[size_t(index)];
    uint32_t id = 0;
    {
        CMutexProtector lock(fMutex.get());
        id = slot.GetFirstId();
        if (slot.GetHeader() == nullptr || slot.GetCameraData() == nullptr) {
            DebugLog("Error! CCaptureManager::PrepareRawFile(%d) id %u has no %s", index, id,
                     slot.GetHeader() == nullptr ? "raw header" : "camera data");
            return -1;
        }
        header = rawFile.SetRawTiffHeader(slot.TakeHeader());
        slot.Timing().prepareDone = Now();
        data = slot.GetCameraData();
    }
    // The slot is done and only this thread changes it until it is released: the camera and
    // the preview are dealt with outside the manager's lock. The extra line filters marked
    // done for the run were not applied: the raw file must not claim them, and the camera
    // knows they are left to the application.
    const uint64_t pending = slot.GetCorrectionFlags();
    if (pending != 0 && header != nullptr &&
        !Data::SetRawCorrection(header, Data::GetRawCorrection(header) & ~pending)) {
        DebugLog("Error! CCaptureManager::PrepareRawFile(%d) id %u: the correction word is not set", index, id);
        return -1;
    }
    // The camera's raw buffer shows the capture: its preview pixels take the capture's below,
    // and its channel gains are recorded in the raw file (1, 1, 1 unless the camera set some).
    double gains[3] = {1, 1, 1};
    uint16_t* previewPixels = nullptr;
    int32_t previewWidth = 0, previewHeight = 0;
    CRawImageBuffer* buffer = camera != nullptr ? camera->GetRawImageBuffer() : nullptr;
    if (camera != nullptr && header != nullptr) {
        TellCamera(*camera, *header, id);
        if (buffer != nullptr) {
            buffer->GetPreview(&previewPixels, &previewWidth, &previewHeight);
            buffer->GetChannelGains(gains);
        }
        // The standard and lens imprints the capture carries, zeros when it has none.
        uint8_t imprint[64];
        const bool imprinted = Data::GetImprint(header, imprint);
        camera->SetImprint(imprint, imprinted ? 2 : 0);
        camera->SetRawCorrectionPending(pending);
        // The program's identity is the file's host revision; the back's own text (its
        // Software) stays.
        const std::string identity = camera->GetVersionString();
        if (!identity.empty() && !rawFile.SetHostRevision(identity.c_str()))
            DebugLog("Warning! CCaptureManager::PrepareRawFile(%d) id %u: the program's identity is not in the file",
                     index, id);
    }
    // The file records the gains as its as-shot neutral; gains that are not all positive
    // (the camera's "none") leave the file without one.
    if (gains[0] > 0 && gains[1] > 0 && gains[2] > 0 && !rawFile.SetAsShotNeutral(gains))
        DebugLog("Warning! CCaptureManager::PrepareRawFile(%d) id %u: the channel gains are not in the file", index, id);
    rawFile.SetUngainedPreviewFlag(true);
    // The display preview is the raw buffer's preview size (none: the file's preview's own).
    if (previewPixels != nullptr && previewWidth > 0 && previewHeight > 0)
        data->SetDisplaySize(previewWidth, previewHeight);
    // The run may have built the preview already; MakePreview keeps one of the size now
    // chosen and hands the seam recipes it found to the file.
    if (!data->MakePreview(&rawFile)) {
        DebugLog("Warning! CCaptureManager::PrepareRawFile(%d) id %u: no preview built", index, id);
        return 0;
    }
    // The raw buffer's preview pixels take the capture's (what it holds of them); whether
    // they count as the capture's preview stays the buffer's own to say.
    if (previewPixels != nullptr && previewWidth > 0 && previewHeight > 0)
        data->GetPreviewCopy(previewPixels, previewWidth, previewHeight);
    // So does the image the camera shows, at the same size.
    CImageData* shown = camera != nullptr ? camera->GetImageData() : nullptr;
    if (CImageBuffer* image = shown != nullptr ? shown->GetPreviewImageBuffer() : nullptr;
        image != nullptr && !data->CopyDisplayPreview(*image))
        DebugLog("Warning! CCaptureManager::PrepareRawFile(%d) id %u: the shown image keeps its preview", index, id);
    return 0;
}

int32_t CCaptureManager::CaptureSingle(int32_t index, CRawImageFile& rawFile, CCamera* camera, uint16_t* preview,
                                       uint64_t previewCapacity, int32_t writeFlag)
{
    CRawTiffHeader* header = nullptr;
    CameraControl::CCameraData* data = nullptr;
    const int32_t prepared = PrepareRawFile(index, rawFile, camera, header, data);
    CRemoteCapture& slot = *fSlots[size_t(std::clamp(index, 0, std::max(fSlotCount - 1, 0)))];
    if (prepared != 0 || fSlotCount == 0) {
        DebugLog("CCaptureManager::CaptureSingle No RawTiffHeader/failed %d for id: %d,%d", prepared, index,
                 fSlotCount > 0 ? int32_t(slot.GetFirstId()) : -1);
        return prepared != 0 ? prepared : -1;
    }
    const uint32_t id = slot.GetFirstId();
    slot.Timing().captureStart = Now();

    // The correction run left the raw data in the header: the samples, or the compressed
    // stream, whose block then lies in the compression buffer lent to the run.
    uint8_t* const lent = data->GetLentCompressionBuffer();
    uint32_t compressedSize = 0;
    if (lent != nullptr && !slot.AwaitCompressorTask(compressedSize)) {
        DebugLog("CCaptureManager::CaptureSingle id: %d, cd: %p, AwaitCompressorTask failed", int32_t(id),
                 static_cast<void*>(data));
        ReleaseLentBuffer(header, lent);
        return -1;
    }
    bool deferred = false;
    sRawWriteJob* record = nullptr;
    const uint64_t uniqueId = rawFile.GetImageUniqueID();
    if (fWriterTask && !fWriterGone && uniqueId != 0 && HasPendingCaptures(&slot)) {
        CMutexProtector lock(fMutex.get());
        const sRawWriteJob& next = (*fPendingWrites)[size_t(fWriteToggle)];
        // A record still holding a capture the writer has not written (a failed write kept
        // for a retry) is not reused: this capture is then written at once instead.
        deferred = !(next.imageUniqueId != 0 && next.HasFirstBlock()) && &next != fCurrentWrite;
        if (deferred)
            record = &TakeWriteRecord();
        else
            DebugLog("CCaptureManager::CaptureSingle id %u written at once: the next pending write is still taken", id);
    }

    int32_t result = 0;
    if (deferred) {
        if (rawFile.WriteAllBut(&record->last, true, writeFlag != 0, nullptr, 10240) && record->HasFirstBlock()) {
            // The header's raw block is the record's now (a compressed stream is written as it
            // stands). A block lying in a compression buffer goes back to the pool once the
            // writer has written it; any other block the writer frees.
            record->last.freePrecompressed = !IsCompressionBuffer(record->last.rawData->data);
            record->imageUniqueId = uniqueId;
            record->markerValue = id;
        } else {
            DebugLog("Error! CCaptureManager::CaptureSingle id %u: %s was not written", id,
                     rawFile.GetFileSpec().GetFullPath().c_str());
            *record = sRawWriteJob();
            ReleaseLentBuffer(header, lent);
            result = -1;
        }
    } else {
        if (!rawFile.WriteAllBut(nullptr, true, writeFlag != 0, nullptr, 10240)) {
            DebugLog("Error! CCaptureManager::CaptureSingle id %u: %s was not written", id,
                     rawFile.GetFileSpec().GetFullPath().c_str());
            result = -1;
        }
        ReleaseLentBuffer(header, lent);
    }

    if (preview != nullptr && data->GetCorrectedPixels() != nullptr) {
        CXPoint size;
        const uint64_t values = header != nullptr && Data::GetRawSize(header, &size) && size.x > 0 && size.y > 0
                                    ? uint64_t(size.x) * uint64_t(size.y)
                                    : 0;
        if (values > 0 && values <= previewCapacity)
            std::memcpy(preview, data->GetCorrectedPixels(), size_t(values) * sizeof(uint16_t));
        else
            DebugLog("Warning! CCaptureManager::CaptureSingle id %u: %llu pixels do not fit the preview buffer of %llu",
                     id, (unsigned long long)values, (unsigned long long)previewCapacity);
    }
    slot.Timing().captureDone = Now();
    return result;
}

sRawWriteJob& CCaptureManager::TakeWriteRecord()
{
    CMutexProtector lock(fMutex.get());
    sRawWriteJob& record = (*fPendingWrites)[size_t(fWriteToggle)];
    fWriteToggle ^= 1;
    if (record.imageUniqueId != 0 && record.HasFirstBlock()) {
        DebugLog("Error! CCaptureManager::TakeWriteRecord() %s was never written; its raw data is dropped",
                 record.File().GetFullPath().c_str());
        ReturnCompressionBuffer(record.last.rawData->data);
    }
    record = sRawWriteJob();
    return record;
}

ResultCode CCaptureManager::WriteCapture(CFileSpec* file, ICaptureFlowWriteSink* flow,
                                         const sRawWriteJob::sEntry* entry, int32_t writeFlag)
{
    const uint32_t start = Now();
    ResultCode result = kVarFalse;
    WaitWrite(result, file, flow, true);
    fWriteWaitTotal += Now() - start;

    CMutexProtector lock(fMutex.get());
    // The record filled last is the one before the toggle.
    sRawWriteJob& record = (*fPendingWrites)[size_t(fWriteToggle ^ 1)];
    if (fWriterTask && !fWriterGone && record.imageUniqueId != 0 && fCurrentWrite == nullptr) {
        fCurrentWrite = &record;
        fCurrentWriteId = record.imageUniqueId;
        if (entry != nullptr && !record.AppendEntry(*entry))
            DebugLog("Warning! CCaptureManager::WriteCapture() no room for another entry");
        CPendingRawWrite::Instance().Set(record.imageUniqueId, int32_t(record.markerValue));
        record.writeFlag = writeFlag;
        record.PlaceRawDataAfterFileEnd();
        CThreadMessage work(CThreadMessage::kWork);
        work.object = reinterpret_cast<uint64_t>(&record);
        fWriterTask->PostCommand(work);
        record.imageUniqueId = 0;
    }
    return result;
}

bool CCaptureManager::WaitWrite(ResultCode& result, CFileSpec* file, ICaptureFlowWriteSink* flow, bool blocking)
{
    result = kVarFalse;
    if (!blocking && fWriteWaitStart == 0)
        fWriteWaitStart = Now();
    if (fCurrentWrite == nullptr || !fWriterTask)
        return true;
    for (;;) {
        CThreadMessage reply;
        // The blocking wait sleeps on the reply queue itself.
        if (!fWriterTask->GetReply(reply, blocking)) {
            if (!blocking)
                return false;
            continue;
        }
        if (reply.GetType() == CThreadMessage::kQuit) {
            // The writer ended without answering the job: it was not written.
            fWriterGone = true;
            DebugLog("Error! CCaptureManager::WaitWrite() the 3f Writer ended before %s was written",
                     fCurrentWrite->File().GetFullPath().c_str());
            fCurrentWrite->writeResult = kVarERROR;
        } else if (reply.GetType() != CThreadMessage::kWork) {
            continue;
        }
        break;
    }
    sRawWriteJob& job = *fCurrentWrite;
    {
        CMutexProtector lock(fMutex.get());
        if (job.writeResult == kVarOK) {
            // A block in a compression buffer goes back to the pool with it: the record
            // keeps no pointer into memory lent out again.
            if (job.last.rawData != nullptr && IsCompressionBuffer(job.last.rawData->data)) {
                ReturnCompressionBuffer(job.last.rawData->data);
                job.last.rawData.reset();
            }
            if (flow != nullptr)
                flow->RawFileWritten(job.File());
            else if (file != nullptr)
                *file = job.File();
            result = kVarTrue;
        } else {
            // The capture is not on the disk: it is reported failed and keeps its data (and
            // its compression buffer) so that it can be written again.
            DebugLog("Error! CCaptureManager::WaitWrite() %s was not written (0x%08X); the capture keeps its data",
                     job.File().GetFullPath().c_str(), unsigned(job.writeResult));
            job.imageUniqueId = fCurrentWriteId;
            result = job.writeResult;
        }
        CPendingRawWrite::Instance().Set(0, 0);
        fCurrentWrite = nullptr;
        fCurrentWriteId = 0;
    }
    if (!blocking && fWriteWaitStart != 0) {
        fWriteWaitTotal += Now() - fWriteWaitStart;
        fWriteWaitStart = 0;
    }
    return true;
}

int32_t CCaptureManager::TranslateMultiPositions(int32_t count, int32_t* pairs)
{
    auto fail = [count, pairs]() {
        std::string list;
        for (int32_t i = 0; pairs != nullptr && i < std::min(count, 16); ++i)
            list += Format(" %d,%d", int(pairs[2 * i]), int(pairs[2 * i + 1]));
        DebugLog("CCaptureManager::TranslateMultiPositions(%d%s) %d", int(count), list.c_str(), -1);
        return -1;
    };
    if (pairs == nullptr || count < 4 || count > 16 || count % 2 != 0)
        return fail();
    int32_t minX = pairs[0], maxX = pairs[0], minY = pairs[1], maxY = pairs[1];
    for (int32_t i = 1; i < count; ++i) {
        minX = std::min(minX, pairs[2 * i]);
        maxX = std::max(maxX, pairs[2 * i]);
        minY = std::min(minY, pairs[2 * i + 1]);
        maxY = std::max(maxY, pairs[2 * i + 1]);
    }
    if (minX == maxX || minY == maxY)
        return fail();
    const double cx = (double(minX) + maxX) / 2, w = double(maxX) - minX;
    const double cy = (double(minY) + maxY) / 2, h = double(maxY) - minY;
    auto index = [count](double v, double c, double span) {
        if (count == 4) {
            if (v < c - span / 4)
                return 0;
            if (v > c + span / 4)
                return 2;
            return -1;
        }
        if (v < c - span / 3)
            return 0;
        if (v < c)
            return 1;
        if (v > c + span / 3)
            return 3;
        return 2;
    };
    std::vector<int32_t> translated(size_t(2 * count));
    for (int32_t i = 0; i < count; ++i) {
        translated[size_t(2 * i)] = index(pairs[2 * i], cx, w);
        translated[size_t(2 * i + 1)] = index(pairs[2 * i + 1], cy, h);
        if (translated[size_t(2 * i)] < 0 || translated[size_t(2 * i + 1)] < 0)
            return fail();
    }
    std::copy(translated.begin(), translated.end(), pairs);
    return 0;
}

}  // namespace CameraControl
