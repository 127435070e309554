// CCaptureManager's group captures: the shots of a 4- or 6-shot group, each processed by a
// capture slot, are handed to the multi-shot merge in id order; the group's extra last frame
// goes to the calibration's hot-pixel analysis; the shots' sensor positions, translated into
// the position grid, go to the raw file.
#include "camera/control/CaptureManager.h"

#include "camera/control/Camera.h"
#include "camera/control/CameraData.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawimage/RawImageFile.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Data = CRawImageFileData;

// The pixel-shift grid steps of the shots before the camera gives its own: x, then y.
constexpr std::array<int8_t, 16> kDefaultPositionsX = {3, 3, 1, 1, 3, 3, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
constexpr std::array<int8_t, 16> kDefaultPositionsY = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};

// How long one round of the wait for a later shot's slot sleeps.
constexpr auto kShotPollPeriod = std::chrono::milliseconds(5);

// The capture type a group of `shots` ids (its extra frame included) must be taken as.
int32_t ExpectedGroupType(int32_t shots)
{
    switch (shots & ~1) {
    case 4: return 1;
    case 6: return 7;
    case 16: return 2;
    default: return 0;
    }
}

// The shot's sensor position as the camera recorded it in the capture's header: the first
// pair of the multi-shot table (shot count, -1, then x, y).
bool ShotPosition(const CameraControl::CCameraData& data, int32_t& x, int32_t& y)
{
    int32_t values[4] = {0, 0, 0, 0};
    uint32_t count = 4;
    if (!data.GetMultiShotTable(values, count) || count < 4)
        return false;
    x = values[2];
    y = values[3];
    return true;
}

// A raw buffer's preview for capture `first`: the one it holds, else the raw header's 16-bit
// preview strip when that holds all of it (3 samples of 2 bytes per pixel).
bool GroupPreview(CRawImageBuffer& buffer, const CRawTiffHeader* header, uint32_t first)
{
    uint16_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    const bool valid = buffer.GetPreview(&pixels, &width, &height);
    if (valid && buffer.GetImageID() == first)
        return true;
    CXPoint size;
    if (pixels == nullptr || width <= 0 || height <= 0 || header == nullptr || !Data::GetPreviewSize(header, &size, true))
        return false;
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 6;
    const CRawTiffBuffer* strip = header->FindBuffer(kPreviewIfd, 273);
    if (strip == nullptr || strip->data == nullptr || uint64_t(strip->GetWriteSize()) < bytes ||
        uint64_t(width) * uint64_t(height) > uint64_t(std::max(size.x, 0)) * uint64_t(std::max(size.y, 0))) {
        DebugLog("CaptureMulti the preview of %d x %d is not in the header's strip of %u bytes", int(width),
                 int(height), strip != nullptr ? unsigned(strip->GetWriteSize()) : 0u);
        return false;
    }
    std::memcpy(pixels, strip->data, size_t(bytes));
    return true;
}

}  // namespace

namespace CameraControl {

int32_t CCaptureManager::AddShot(CMultiShot& merge, CCamera* camera, CProgress* progress, uint16_t* shot,
                                 CXPoint rawSize)
{
    CRawImageBuffer* buffer = camera != nullptr ? camera->GetRawImageBuffer() : nullptr;
    if (buffer == nullptr || shot == nullptr) {
        DebugLog("CCaptureManager::AddShot %d", -4);
        return -4;
    }
    // The merge reads the shot through the camera's raw buffer; its own plane and size come
    // back afterwards.
    uint16_t* plane = buffer->GetRawPlane();
    const int32_t width = buffer->GetWidth(), height = buffer->GetHeight();
    const bool resized = width != rawSize.x || height != rawSize.y;
    if (resized)
        buffer->SetSize(rawSize.x, rawSize.y);
    buffer->SetRawData(shot);
    sMultiShotRecord record;
    record.buffer = buffer;
    record.calibration = camera->GetCalibrationHolder();
    record.classicLink = camera->GetDevice() == nullptr || camera->GetDevice()->IsClassicLink();
    const bool added = merge.AddShot(record, progress, 2);
    if (added)
        camera->TakeShotResults(merge);
    buffer->SetRawData(plane);
    if (resized)
        buffer->SetSize(width, height);
    if (!added) {
        DebugLog("CCaptureManager::AddShot %d", -1);
        return -1;
    }
    return 0;
}

int32_t CCaptureManager::HotPixelList(CCamera* camera, uint16_t* frame, CXPoint rawSize, int32_t value)
{
    if (camera == nullptr) {
        DebugLog("CCaptureManager::HotPixelList %d", -1);
        return -1;
    }
    sCameraCalibration* holder = camera->GetCalibrationHolder();
    if (camera->GetRawImageBuffer() == nullptr || holder == nullptr || holder->calibration == nullptr ||
        frame == nullptr)
        return 0;
    holder->calibration->AnalyseExtraFrame(frame, rawSize.x, rawSize.y, value);
    return 0;
}

int32_t CCaptureManager::CaptureMulti(int32_t type, int32_t index, CRawImageFile& rawFile, CCamera* camera,
                                      CProgress* progress)
{
    uint32_t first = 0, last = 0;
    {
        CMutexProtector lock(fMutex.get());
        if (index < 0 || index >= fSlotCount) {
            DebugLog("CaptureMulti %d", -1);
            return -1;
        }
        first = fSlots[size_t(index)]->GetFirstId();
        last = fSlots[size_t(index)]->GetLastId();
    }
    const int32_t shots = last == 0 ? 1 : int32_t(last - first + 1);
    const int32_t even = shots & ~1;
    const auto fail = [&](int32_t result) {
        DebugLog("CaptureMulti %d", int(result));
        if (first != 0)
            DropCaptures(first);
        return result;
    };
    CRawImageBuffer* buffer = camera != nullptr ? camera->GetRawImageBuffer() : nullptr;
    if (buffer == nullptr || type != ExpectedGroupType(shots) || (type != 1 && type != 7))
        return fail(-4);

    CRawTiffHeader* header = nullptr;
    CCameraData* data = nullptr;
    if (PrepareRawFile(index, rawFile, camera, header, data) != 0)
        return fail(-1);
    if (progress != nullptr && progress->IsCancelled())
        return fail(-2);

    const MultiShotMaker maker = GetMultiShotMaker();
    double forced = 0;
    const int32_t workers = gDebugManager != nullptr && gDebugManager->LookupValue("ForceNumProc", forced) && forced >= 1
                                ? int32_t(forced)
                                : int32_t(std::max(1u, std::thread::hardware_concurrency()));
    std::unique_ptr<CMultiShot> merge = maker ? maker(type, workers, fTaskManager) : nullptr;
    if (!merge) {
        DebugLog("Error! CCaptureManager::CaptureMulti(%d) no multi-shot merge in this build", int(type));
        return fail(-1);
    }

    std::array<int8_t, 16> xs = kDefaultPositionsX, ys = kDefaultPositionsY;
    if (type == 7)
        merge->AdjustPositionList(xs.data(), ys.data(), 16);
    camera->SetMultiShotPosList(xs.data(), ys.data(), 16);
    merge->SetPixelPositions(xs.data(), ys.data(), 16);
    buffer->SetShiftPattern(1, xs.data(), ys.data());
    buffer->SetShiftPattern(2, xs.data(), ys.data());

    CXRect crop;
    const bool cropRead = Data::GetRawCrop(header, &crop);
    if (!cropRead)
        DebugLog("CaptureMulti GetRawCrop failed");
    CXPoint rawSize;
    if (!Data::GetRawSize(header, &rawSize) || rawSize.x <= 0 || rawSize.y <= 0) {
        DebugLog("CaptureMulti RawDataSize failed");
        return fail(-1);
    }
    if (!cropRead)
        return fail(-1);

    // Shot 0 is the ready slot's own.
    std::array<int32_t, 32> positions{};
    bool positionsKnown = ShotPosition(*data, positions[0], positions[1]);
    int32_t result = AddShot(*merge, camera, progress, data->GetCorrectedPixels(), rawSize);
    if (result != 0)
        return fail(result);

    uint32_t newest = first;
    {
        CMutexProtector lock(fMutex.get());
        for (const auto& slot : fSlots) {
            if (!slot->IsIdle() && slot->GetFirstId() >= first && slot->GetFirstId() <= last)
                newest = std::max(newest, slot->GetFirstId());
        }
    }
    if (!GroupPreview(*buffer, header, first)) {
        DebugLog("CaptureMulti no validPreview");
        return fail(-1);
    }

    for (int32_t k = 1; k < shots && result == 0; ++k) {
        const uint32_t id = first + uint32_t(k);
        CRemoteCapture* ready = nullptr;
        const auto waitStart = std::chrono::steady_clock::now();
        while (ready == nullptr) {
            if (progress != nullptr && progress->IsCancelled()) {
                result = -2;
                break;
            }
            {
                CMutexProtector lock(fMutex.get());
                const uint32_t now = Now();
                // The next id of the group goes to an idle slot once the fetcher holds it.
                if (newest < last && fFetcher != nullptr && fFetcher->NextFetchedCapture(newest) == int64_t(newest) + 1) {
                    for (auto& slot : fSlots) {
                        if (slot->IsIdle() && slot->Start(newest + 1, now)) {
                            ++newest;
                            break;
                        }
                    }
                }
                for (auto& slot : fSlots) {
                    if (!slot->IsIdle() && slot->GetFirstId() == id && slot->IsDone(now)) {
                        ready = slot.get();
                        break;
                    }
                }
            }
            if (ready != nullptr)
                break;
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waitStart);
            if (waited.count() >= int64_t(fMultiShotWaitLimit)) {
                DebugLog("Error! CCaptureManager::CaptureMulti id %u of %u..%u not ready after %u ms", unsigned(id),
                         unsigned(first), unsigned(last), unsigned(fMultiShotWaitLimit));
                result = -1;
                break;
            }
            std::this_thread::sleep_for(kShotPollPeriod);
        }
        if (result != 0)
            break;
        CCameraData* shotData = ready->GetStatus() == 0 ? ready->GetCameraData() : nullptr;
        if (shotData == nullptr) {
            DebugLog("CaptureMulti fCaptures=NULL");
            result = -1;
            break;
        }
        if (k < even) {
            if (positionsKnown)
                positionsKnown = ShotPosition(*shotData, positions[size_t(2 * k)], positions[size_t(2 * k + 1)]);
            result = AddShot(*merge, camera, progress, shotData->GetCorrectedPixels(), rawSize);
        } else {
            int32_t exposureMs = 0;
            if (shotData->GetExposureMs(exposureMs))
                result = HotPixelList(camera, shotData->GetCorrectedPixels(), rawSize, exposureMs);
        }
        CMutexProtector lock(fMutex.get());
        ready->Release(Now());
        if (fFetcher != nullptr)
            fFetcher->DeleteCaptureDataForIDs(id, -1);
    }
    if (result != 0)
        return fail(result);

    // The merge's levels per shot and its rejected-pixel count go into the raw buffer's
    // multi-shot record, where the camera checks the group.
    sMultiShotSummary summary;
    if (merge->GetShotSummary(summary))
        summary.ApplyTo(*buffer);
    if (positionsKnown) {
        std::array<int32_t, 32> translated = positions;
        const bool gridded = TranslateMultiPositions(even, translated.data()) == 0;
        rawFile.SetMultiShot(even, gridded ? translated.data() : positions.data());
    } else {
        rawFile.SetMultiShot(even, nullptr);
    }
    return 0;
}

}  // namespace CameraControl
