// Dust-spot gain maps: the render of one spot's window, the synchronous sampling the browser
// asks for, the background pass over an image's spots (its window rendered by a process-crop
// task, then the spot removed from it by a process-buffer task) and the samples those tasks
// report.

#include "capture/CaptureFlow.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TaskContexts.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/TaskManager.h"
#include "core/metadata/ImageTileWriter.h"
#include "core/rawimage/TaskServerImageFileReader.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"
#include "processing/core/ImageData.h"
#include "processing/core/TaskServerProcessBuffer.h"
#include "processing/rawcorrection/DustPoint.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The spot as a CDustPoint (null for a spot of another kind that does not read as one).
const CDustPoint* AsDustPoint(const CDustPointValues* spot)
{
    return dynamic_cast<const CDustPoint*>(spot);
}

// The spot's centre in the rendered frame: turned by the description's orientation less the
// sensor's mounting rotation within its raw size; unmoved without a description.
CTemplatePoint<double> RenderedCentre(const CDustPoint& spot, const sRawDescription* description)
{
    CTemplatePoint<double> centre(spot.GetX(), spot.GetY());
    // Where orientation and mounting rotation are equal, the turn is 0 and the centre stays in
    // place.
    if (description != nullptr)
        RotatePointInImage(centre, description->orientation - GetSensorRotation(description->ccdType),
                           description->GetWidth(), description->GetHeight());
    return centre;
}

// The parameters of spot `index` of `spots` rendered for its window (see PrepareDustWindow);
// the rendered spot goes into `moved`. False for an index past the list or an unusable spot.
bool DustWindowParams(const std::vector<const CDustPoint*>& spots, size_t index, sProcessParams& params,
                      const sRawDescription* description, CDustPoint& moved)
{
    // `spots` must not point into params.fDustPoints unless something else keeps those spots
    // alive, because that list is cleared below while the spots are still read.
    if (index >= spots.size() || spots[index] == nullptr || !spots[index]->IsUsable())
        return false;
    const CDustPoint& spot = *spots[index];
    // The window is rendered without clarity map, highlight recovery, shadow fill and clarity, so
    // these settings of the image do not enter the samples. The mask clears one bit of the lens
    // correction and keeps the other low ones: 7 becomes 5.
    params.fClarifyMap.reset();
    params.fHighlightRecovery = params.fShadowFill = params.fClarity = params.fClarityDetail = 0;
    params.fLensCorrection &= 0xFFFD;
    // Only the earlier spots that reach into this spot's window are removed while it renders.
    params.fDustPoints.clear();
    // For spot 3 only spots 0, 1 and 2 are looked at, so the order of the list matters. The test
    // compares unturned spots with each other, and the parameters get their own copies.
    for (size_t i = 0; i < index; ++i)
        if (spots[i] != nullptr && spot.OverlapsWindow(*spots[i]))
            params.fDustPoints.push_back(std::make_shared<CDustPoint>(*spots[i]));
    const CTemplatePoint<double> centre = RenderedCentre(spot, description);
    // The new point takes type, size and amount of the listed spot but not its gain map; only the
    // centre is turned into the rendered frame. Its window then becomes the crop.
    moved = CDustPoint(spot.GetType(), centre.x, centre.y, spot.GetRadius(), spot.GetAmount());
    params.fCrop = moved.GetWindowRect();
    params.fProcessCategory = CCaptureFlow::kPurposeDustSampling;
    return true;
}

// Entries that are null or of another kind stay in the result as null, so an index means the same
// spot here and in the original list. The pointers are borrowed and hold only while that list is
// unchanged.
std::vector<const CDustPoint*> Spots(const std::vector<std::shared_ptr<CDustPointValues>>& list)
{
    std::vector<const CDustPoint*> spots;
    for (const std::shared_ptr<CDustPointValues>& spot : list)
        spots.push_back(AsDustPoint(spot.get()));
    return spots;
}

std::vector<const CDustPoint*> Spots(const std::vector<std::unique_ptr<CDustPointValues>>& list)
{
    std::vector<const CDustPoint*> spots;
    for (const std::unique_ptr<CDustPointValues>& spot : list)
        spots.push_back(AsDustPoint(spot.get()));
    return spots;
}

// The text a window render carries back: which image (its target) and which spot.
std::string GainMapTaskText(int32_t target, size_t index)
{
    return "gainmap:" + std::to_string(target) + ":" + std::to_string(index);
}

bool ParseGainMapTaskText(const std::string& text, int32_t& target, size_t& index)
{
    // The shortest valid text, "gainmap:0:5", has 11 characters. The target is a single digit from
    // 0 to 2, at position 8.
    if (text.rfind("gainmap:", 0) != 0 || text.size() < 11 || text[8] < '0' || text[8] > '2' || text[9] != ':')
        return false;
    target = text[8] - '0';
    index = 0;
    for (size_t i = 10; i < text.size(); ++i) {
        // The limit is tested before the next digit is added, so the index stays below about a
        // thousand million and cannot overflow. "gainmap:1:12" gives target 1 and an index that
        // goes from 0 to 1 to 12.
        if (text[i] < '0' || text[i] > '9' || index > 100000000)
            return false;
        index = index * 10 + size_t(text[i] - '0');
    }
    return true;
}

}  // namespace

// An entry that does not read as a CDustPoint counts as missing its map too. An empty list needs
// none.
bool CCaptureFlow::NeedsGainMaps(const std::vector<std::unique_ptr<CDustPointValues>>& spots)
{
    for (const std::unique_ptr<CDustPointValues>& spot : spots) {
        const CDustPoint* own = AsDustPoint(spot.get());
        if (own == nullptr || own->GetGainMapSide() == 0 || !own->HasUsableGainMap())
            return true;
    }
    return false;
}

// Turns `params` into those of the window of spot `index` in its own list, and on request returns
// the spot as it lies in the rendered frame. On false, `spot` is not set.
bool CCaptureFlow::PrepareDustWindow(size_t index, sProcessParams& params, const sRawDescription* description,
                                     std::shared_ptr<CDustPointValues>* spot)
{
    // The spots stay alive while the parameters' list is rebuilt from them.
    const std::vector<std::shared_ptr<CDustPointValues>> list = params.fDustPoints;
    CDustPoint moved;
    if (!DustWindowParams(Spots(list), index, params, description, moved))
        return false;
    if (spot != nullptr)
        *spot = std::make_shared<CDustPoint>(moved);
    return true;
}

// Samples the spots one after another on the calling thread: render the window, run the removal on
// it, copy the resulting gain map into the correction. Returns how many spots got a map; one that
// fails is logged or skipped and does not stop the rest.
int32_t CCaptureFlow::SampleDustSpots(const CFileSpec& file, CImageCorrection& correction)
{
    const DustRemovalService removal = GetDustRemovalService();
    std::shared_ptr<CRawImageFile> raw =
        fThumbnailHandler != nullptr ? fThumbnailHandler->GetRawImageFile(file, false) : nullptr;
    if (!removal || raw == nullptr) {
        DebugLog("Error! CCaptureFlow::SampleDustSpots() %s: %s", file.GetFullPath().c_str(),
                 removal ? "the browser does not hold the file" : "no dust removal");
        return 0;
    }
    const std::shared_ptr<sRawDescription> description = raw->GetRawDescription();
    int32_t sampled = 0;
    for (size_t i = 0; i < correction.DustPoints.size(); ++i) {
        // The parameters are made anew for each spot, because PrepareDustWindow strips their spot
        // list and settings. The index is used both in params.fDustPoints and in
        // correction.DustPoints, so the two lists must have the same order.
        sProcessParams params;
        UpdateProcessParams(nullptr, &params, &correction, file, nullptr, false);
        std::shared_ptr<CDustPointValues> spot;
        if (!PrepareDustWindow(i, params, description.get(), &spot))
            continue;
        const int32_t side = params.fCrop.GetWidth();
        // The window is square with three 16-bit channels: a side of 64 takes 64 x 64 x 3 = 12,288
        // values. The image wraps this vector, so the render's pixels are read from it by the
        // removal below.
        std::vector<uint16_t> pixels(size_t(side) * size_t(side) * 3);
        CBufferedImage window{uint32_t(side), uint32_t(side), 3, 0, pixels.data(), false};
        const ResultCode rendered = fRenderServices.GetCameraImage()->ProcessCrop(
            params.fCrop, &fRenderServices, &window, raw, description, params, &correction, nullptr, false, nullptr,
            nullptr);
        std::vector<uint16_t*> buffers{pixels.data()};
        std::vector<std::shared_ptr<CDustPointValues>> points{spot};
        if (rendered != kVarOK || removal(buffers, side, side, points, 3) != kVarOK) {
            DebugLog("Error! CCaptureFlow::SampleDustSpots() spot %zu of %s: no samples (%08X)", i,
                     file.GetFullPath().c_str(), uint32_t(rendered));
            continue;
        }
        uint32_t count = 0;
        const CDustPoint* estimated = AsDustPoint(points[0].get());
        const float* map = estimated != nullptr ? estimated->GetGainMap(count) : nullptr;
        // The samples are read from the turned point given to the removal and stored in the listed
        // spot, which keeps its own unturned centre.
        if (auto* own = dynamic_cast<CDustPoint*>(correction.DustPoints[i].get()); own != nullptr && map != nullptr) {
            own->SetGainMap(map, count);
            ++sampled;
        }
    }
    return sampled;
}

// Resolves a target to the correction it stands for at this moment, so that an answer arriving
// late finds what is loaded now. The pointer is borrowed. The file target exists while
// fGainMapFile is set, which ComputeGainMapsNow does for the length of its wait.
CImageCorrection* CCaptureFlow::GainMapCorrection(int32_t target) const
{
    switch (target) {
    case kGainMapCurrent:
        return fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
    case kGainMapCompare:
        return fCompareSetting != nullptr ? fCompareSetting->GetCorrection() : nullptr;
    case kGainMapFile:
        return fGainMapFile != nullptr ? fGainMapCorrection : nullptr;
    default:
        return nullptr;
    }
}

// Companion of GainMapCorrection: results are accepted for a target only if their file equals this
// one. A target without a file gives an empty spec.
CFileSpec CCaptureFlow::GainMapTargetFile(int32_t target) const
{
    switch (target) {
    case kGainMapCurrent:
        return fCurrentFile;
    case kGainMapCompare:
        return fCompareFile;
    case kGainMapFile:
        return fGainMapFile != nullptr ? fGainMapFile->GetFileSpec() : CFileSpec();
    default:
        return CFileSpec();
    }
}

// Gives the description used to turn a listed spot into the rendered frame. It can be null, and
// RenderedCentre then leaves the spot where it is.
std::shared_ptr<sRawDescription> CCaptureFlow::GainMapDescription(int32_t target) const
{
    switch (target) {
    case kGainMapCurrent:
        return fCurrentRawDescription;
    case kGainMapCompare:
        return fCompareRawDescription;
    case kGainMapFile:
        return fGainMapFile != nullptr ? fGainMapFile->GetRawDescription() : nullptr;
    default:
        return nullptr;
    }
}

// Stores the gain map of a finished removal in the spot it was made for and returns how many
// corrections took it. A map that is null is not an early exit: it still has to release the
// pending spot.
int32_t CCaptureFlow::DustSamplesArrived(const CFileSpec& file, const CDustPointValues& delivered, int32_t index)
{
    const CDustPoint* samples = AsDustPoint(&delivered);
    uint32_t count = 0;
    const float* map = samples != nullptr ? samples->GetGainMap(count) : nullptr;
    if (index < 0 || file.GetFullPath().empty())
        return 0;
    int32_t taken = 0;
    // One file can be current image, compare image and waiting file at once, so each target is
    // tried and none ends the loop.
    for (int32_t target : {kGainMapCurrent, kGainMapCompare, kGainMapFile}) {
        CImageCorrection* correction = GainMapCorrection(target);
        if (file != GainMapTargetFile(target) || correction == nullptr ||
            size_t(index) >= correction->DustPoints.size())
            continue;
        auto* listed = dynamic_cast<CDustPoint*>(correction->DustPoints[size_t(index)].get());
        // A spot that already has its map keeps it, so a second delivery changes nothing.
        if (listed == nullptr || listed->HasGainMap())
            continue;
        if (map == nullptr) {
            // A removal that gave no samples leaves the spot free for the next pass.
            listed->SetGainMapPending(false);
            continue;
        }
        // The samples were taken of the spot in the rendered frame: the listed spot matches
        // when it, turned into that frame, still has the delivered centre and size. A spot
        // moved or changed meanwhile does not take them.
        const CTemplatePoint<double> centre = RenderedCentre(*listed, GainMapDescription(target).get());
        // Exact comparison of the doubles works because QueueSpotRemoval computed the delivered
        // centre with the same RenderedCentre call; an unchanged spot gives identical values.
        // `samples` is not null here, since `map` came from it.
        if (centre.x != samples->GetX() || centre.y != samples->GetY() ||
            listed->GetRadius() != samples->GetRadius() || listed->GetAmount() != samples->GetAmount())
            continue;
        listed->SetGainMap(map, count);
        ++taken;
        // The file target belongs to no displayed image, so only the other two are announced to
        // the preview.
        if (target != kGainMapFile)
            PreviewDustGainMapAvailable(target == kGainMapCompare, uint32_t(index));
    }
    return taken;
}

// Starts a gain map pass for the current or compare image. True means that the pass ran, even if
// no spot needed work; false means that correction or description is missing or the spots belong
// to another sensor.
bool CCaptureFlow::UpdateGainMaps(bool compare, bool fromCapture)
{
    sProcessParams params = compare ? fCompareParams : fCurrentParams;
    std::shared_ptr<sRawDescription> description = compare ? fCompareRawDescription : fCurrentRawDescription;
    // With `fromCapture` the description of the capture is refreshed first and takes the place of
    // the image's own.
    if (fromCapture) {
        UpdateCaptureRawDescription();
        description = fCaptureRawDescription;
    }
    CImageCorrection* correction = nullptr;
    if (compare)
        correction = fCompareSetting != nullptr ? fCompareSetting->GetCorrection() : nullptr;
    else if (fImageData != nullptr)
        correction = fImageData->GetCurrentCorrection();
    if (correction == nullptr || description == nullptr)
        return false;
    // An empty serial number in the correction matches every camera. The list is cleared in the
    // member, because `params` is only a copy of it.
    if (!correction->DustSerialNumber.empty() && correction->DustSerialNumber != description->serialNumberString) {
        // Spots marked on another camera's sensor are not this image's dust.
        (compare ? fCompareParams : fCurrentParams).fDustPoints.clear();
        return false;
    }
    RunGainMapPass(compare ? kGainMapCompare : kGainMapCurrent, params, description);
    return true;
}

// Launches the missing work for each spot and returns the number of tasks started. A window's
// render comes back through DustWindowRendered, which queues the removal, whose samples end in
// DustSamplesArrived. A window found in the tile cache goes straight to the removal.
int32_t CCaptureFlow::RunGainMapPass(int32_t target, const sProcessParams& params,
                                     const std::shared_ptr<sRawDescription>& description)
{
    const CFileSpec file = GainMapTargetFile(target);
    CImageCorrection* correction = GainMapCorrection(target);
    if (correction == nullptr || description == nullptr || !correction->ApplyDustRemoval ||
        correction->DustPoints.empty() || file.GetFullPath().empty())
        return 0;
    // Frames of a raw video have no dust maps.
    const std::shared_ptr<CRawImageFile>& raw =
        target == kGainMapCurrent ? fCurrentRawFile : target == kGainMapCompare ? fCompareRawFile : fGainMapFile;
    if (raw != nullptr && raw->GetKind() == CRawImageFile::kKindRawVideo)
        return 0;
    const std::vector<const CDustPoint*> spots = Spots(correction->DustPoints);
    const int32_t width = description->GetWidth();
    const int32_t height = description->GetHeight();
    int32_t launched = 0;
    for (size_t i = 0; i < spots.size(); ++i) {
        auto* spot = dynamic_cast<CDustPoint*>(correction->DustPoints[i].get());
        // Spots with a map or with work under way are skipped, so the pass can be repeated at any
        // time without launching a task twice.
        if (spot == nullptr || spot->HasGainMap() || spot->IsGainMapPending())
            continue;
        // Each spot starts from a fresh copy, since DustWindowParams rewrites the crop and the
        // spot list for this one window.
        sProcessParams window = params;
        window.fFlags = 1;
        window.fNoColorCorrection = true;
        CDustPoint moved;
        if (!DustWindowParams(spots, i, window, description.get(), moved))
            continue;
        // Spots whose turned centre lies outside the raw size are left out; the borders themselves
        // still count as inside.
        if (moved.GetX() < 0 || moved.GetX() > width || moved.GetY() < 0 || moved.GetY() > height)
            continue;
        // A window the tile cache holds (rendered before, or stored in the file) needs no
        // render.
        const int32_t side = window.fCrop.GetWidth();
        if (fTileController != nullptr) {
            std::vector<uint16_t> pixels;
            uint32_t w = 0;
            uint32_t h = 0;
            // A cached tile is used only if it has the window's side both ways and three channels;
            // otherwise the window is rendered.
            if (fTileController->GetTile(fTileController->BuildTileCacheID(file, window), pixels, w, h) &&
                int32_t(w) == side && int32_t(h) == side && pixels.size() == size_t(w) * h * 3) {
                // The mark is set before the call because QueueSpotRemoval takes it back when its
                // task cannot be launched. Set afterwards, it would leave a failed spot pending.
                spot->SetGainMapPending(true);
                launched += QueueSpotRemoval(target, i, file, std::move(pixels), side) ? 1 : 0;
                continue;
            }
        }
        // The window renders from the raw data in the cache; until it is there its read is
        // started, and the raw delivery runs this pass again.
        if (!LaunchRawRead(file, target == kGainMapCompare))
            continue;
        // The text carries target and spot index through the render, so that DustWindowRendered
        // can find the spot again. The spot becomes pending only if the task was launched.
        if (LaunchTileTask(file, std::move(window), description, *correction, GainMapTaskText(target, i)) > 0) {
            spot->SetGainMapPending(true);
            ++launched;
        }
    }
    return launched;
}

// Blocks until the gain maps of `correction` are there or the wait limit passes, and returns
// whether they are complete. The calling thread runs ProcessTasks itself while it waits.
// `correction` is borrowed and must outlive the call.
bool CCaptureFlow::ComputeGainMapsNow(const std::shared_ptr<CRawImageFile>& file, CImageCorrection* correction)
{
    if (file == nullptr || correction == nullptr || !correction->ApplyDustRemoval || correction->DustPoints.empty())
        return false;
    const std::shared_ptr<sRawDescription> description = file->GetRawDescription();
    if (description == nullptr)
        return false;
    if (!NeedsGainMaps(correction->DustPoints))
        return true;
    if (!correction->DustSerialNumber.empty() && correction->DustSerialNumber != description->serialNumberString)
        return false;
    // These members make the file the third target, through which the answers reach this
    // correction. They have to be set before the pass starts.
    fGainMapFile = file;
    fGainMapCorrection = correction;
    fGainMapParams = sProcessParams();
    FillProcessParams(description, &fGainMapParams, file.get(), correction, nullptr, nullptr);
    fGainMapParams.fProcessCategory = kPurposeDustSampling;
    const CFileSpec spec = file->GetFileSpec();
    RunGainMapPass(kGainMapFile, fGainMapParams, description);

    // The read, the window renders and the removals each answer through ProcessTasks.
    const auto busy = [this, &spec] {
        // The read is part of the test because the first pass may have launched nothing else: the
        // windows follow once the raw data is there. Without a task manager there is nothing to
        // wait for.
        return fTaskManager != nullptr &&
               (IsRawReadPending(spec) || fTaskManager->CountUnfinishedClientTasks(kGainMapServerKind) != 0 ||
                fTaskManager->CountUnfinishedClientTasks(kDustGainServerKind) != 0);
    };
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fBackgroundWaitLimitMs);
    bool timedOut = false;
    // The viewer's prefetch tiles would compete with the gain maps: it pauses meanwhile.
    if (fViewerPrefetch != nullptr)
        fViewerPrefetch->SetPaused(true);
    while (busy()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ProcessTasks();
    }
    // The prefetch resumes on both ways out of the loop, finished or timed out.
    if (fViewerPrefetch != nullptr)
        fViewerPrefetch->SetPaused(false);
    if (timedOut) {
        DebugLog("Error! CCaptureFlow::ComputeGainMapsNow() %s: no gain maps after %u ms; its read is cancelled",
                 spec.GetFullPath().c_str(), fBackgroundWaitLimitMs);
        std::vector<std::shared_ptr<CTask>> reads;
        // fTaskManager is not null here, since busy() has to be true for a timeout. Only reads of
        // this very file are collected, so those of other files go on.
        for (const std::shared_ptr<CTask>& task :
             fTaskManager->GetClientTasks(CTaskManager::kImageFileReaderKind, true)) {
            auto* context = dynamic_cast<CTaskContextImageFileReader*>(task->GetContext());
            if (context != nullptr && context->fFileSpec == spec)
                reads.push_back(task);
        }
        fTaskManager->RemoveOrCancelTasks(reads, false);
        // With its pending entry gone, the file no longer counts as being read and a later pass
        // can start the read again.
        fPendingFiles.erase(spec);
    }
    bool complete = true;
    for (const std::unique_ptr<CDustPointValues>& spot : correction->DustPoints) {
        auto* own = dynamic_cast<CDustPoint*>(spot.get());
        if (own != nullptr && !own->HasGainMap()) {
            // The pending mark is taken off, or a later pass would skip the spot as work under
            // way.
            own->SetGainMapPending(false);
            complete = false;
        }
    }
    // Late answers no longer find the file target after this, so they cannot reach the borrowed
    // correction. fGainMapParams stays set: SaveDustTiles builds its windows from it.
    fGainMapFile.reset();
    fGainMapCorrection = nullptr;
    if (!complete)
        std::fputs("Missing gain maps\n", stderr);
    return complete;
}

// Receives the render of one window, keeps it in the tile cache and queues the removal of the
// spot. Text that is not a gain map text is ignored.
void CCaptureFlow::DustWindowRendered(const CFileSpec& file, const CXRect& rect, std::vector<uint16_t>& buffer,
                                      ResultCode code, const sProcessParams* params, const std::string& text)
{
    int32_t target = 0;
    size_t index = 0;
    if (!ParseGainMapTaskText(text, target, index) || params == nullptr)
        return;
    // The image shown may have changed while the window rendered; a result for another file than
    // the target's present one finds no correction and is dropped.
    CImageCorrection* correction = file == GainMapTargetFile(target) ? GainMapCorrection(target) : nullptr;
    CDustPoint* spot = correction != nullptr && index < correction->DustPoints.size()
                           ? dynamic_cast<CDustPoint*>(correction->DustPoints[index].get())
                           : nullptr;
    const int32_t side = rect.GetWidth();
    // The window must have rendered without error, be square and hold three channels. For a side
    // of 64 that means at least 12,288 values; what goes beyond them is cut off below.
    const bool whole = code == kVarOK && side > 0 && rect.GetHeight() == side &&
                       buffer.size() >= size_t(side) * size_t(side) * 3;
    if (spot == nullptr || !whole) {
        // A window that did not render leaves its spot free for the next pass.
        if (spot != nullptr)
            spot->SetGainMapPending(false);
        DebugLog("CCaptureFlow::DustWindowRendered() spot %zu of %s: no window (%08X)", index,
                 file.GetFullPath().c_str(), uint32_t(code));
        return;
    }
    std::vector<uint16_t> pixels(buffer.begin(), buffer.begin() + ptrdiff_t(size_t(side) * size_t(side) * 3));
    // The tile is stored under the task's own parameters, and before the pixels are moved away
    // into the removal.
    if (fTileController != nullptr)
        fTileController->PutTile(fTileController->BuildTileCacheID(file, *params), pixels.data(), uint32_t(side),
                                 uint32_t(side));
    QueueSpotRemoval(target, index, file, std::move(pixels), side);
}

// Launches the removal for a rendered window and returns whether its task started. On a failed
// launch the spot is released from its pending state, so callers need not do so.
bool CCaptureFlow::QueueSpotRemoval(int32_t target, size_t index, const CFileSpec& file, std::vector<uint16_t> pixels,
                                    int32_t side)
{
    CImageCorrection* correction = GainMapCorrection(target);
    CDustPoint* spot = correction != nullptr && index < correction->DustPoints.size()
                           ? dynamic_cast<CDustPoint*>(correction->DustPoints[index].get())
                           : nullptr;
    if (spot == nullptr)
        return false;
    // The removal works in the window's frame, so the spot is turned as it was for the render.
    // DustSamplesArrived later compares this centre with the listed spot.
    const CTemplatePoint<double> centre = RenderedCentre(*spot, GainMapDescription(target).get());
    auto moved = std::make_shared<CDustPoint>(spot->GetType(), centre.x, centre.y, spot->GetRadius(),
                                              spot->GetAmount());
    auto context = std::make_unique<CTaskContextProcessBuffer>(file, moved, int32_t(index), std::move(pixels), side,
                                                               side);
    if (LaunchTask(std::move(context), "Process gainmap", 0) > 0)
        return true;
    spot->SetGainMapPending(false);
    return false;
}

// ---- dust tiles in the file -------------------------------------------------------------------

int32_t CCaptureFlow::LoadDustTiles(const std::shared_ptr<CRawImageFile>& file)
{
    // A result of 0 means that there was nothing to do or the file could not be opened.
    if (file == nullptr || fTileController == nullptr || !file->IsValid())
        return 0;
    const std::shared_ptr<CImageSetting> setting = file->GetCurrentSetting();
    const CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
    if (correction == nullptr || correction->DustPoints.empty())
        return 0;
    CRawImageFile::CTempOpen open(file.get(), true);
    if (open.Failed() || file->GetDirectory() == nullptr)
        return 0;
    CImageTileWriter store(file->GetDirectory());
    // A negative result tells the caller that spots exist but the file stores no tiles: three
    // spots give -3.
    if (store.GetTileCount() == 0)
        return -int32_t(int16_t(correction->DustPoints.size()));
    int32_t taken = 0;
    for (uint32_t i = 0; i < store.GetTileCount(); ++i) {
        const std::string key = store.GetTileName(i);
        if (key.empty())
            continue;
        uint32_t heldWidth = 0;
        uint32_t heldHeight = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint16_t> pixels;
        // The names of the stored tiles are the keys of the cache. A tile already held at the same
        // size counts as taken, and its pixels are not read.
        if (fTileController->GetTileSize(key, heldWidth, heldHeight)) {
            store.GetTile(i, nullptr, width, height);
            if (heldWidth == width && heldHeight == height) {
                ++taken;
                continue;
            }
        }
        // A tile that does not read whole (a damaged block, not 3 channels) stays out.
        if (store.GetTile(i, &pixels, width, height) != key || width == 0 || height == 0 ||
            pixels.size() != size_t(width) * height * 3) {
            DebugLog("CCaptureFlow::LoadDustTiles() tile %u of %s skipped", i, file->GetFileSpec().GetFullPath().c_str());
            continue;
        }
        fTileController->PutTile(key, pixels.data(), width, height);
        ++taken;
    }
    return taken;
}

// Stores the window tiles of the spots in the file and returns how many were written. The windows
// are built from fGainMapParams, so that member must hold this file's parameters, as
// ComputeGainMapsNow leaves it.
int32_t CCaptureFlow::SaveDustTiles(const std::shared_ptr<CRawImageFile>& file)
{
    if (file == nullptr || fTileController == nullptr || !file->IsValid())
        return 0;
    const std::shared_ptr<CImageSetting> setting = file->GetCurrentSetting();
    CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
    const std::shared_ptr<sRawDescription> description = file->GetRawDescription();
    if (correction == nullptr || correction->DustPoints.empty() || description == nullptr)
        return 0;
    // The keys of the spots inside the sensor whose window tiles the cache holds.
    const CFileSpec spec = file->GetFileSpec();
    const std::vector<const CDustPoint*> spots = Spots(correction->DustPoints);
    std::vector<std::string> keys;
    double room = GetAvailableMemory();
    for (size_t i = 0; i < spots.size(); ++i) {
        sProcessParams window = fGainMapParams;
        CDustPoint moved;
        if (!DustWindowParams(spots, i, window, description.get(), moved))
            continue;
        if (moved.GetX() < 0 || moved.GetX() > description->GetWidth() || moved.GetY() < 0 ||
            moved.GetY() > description->GetHeight())
            continue;
        const std::string key = fTileController->BuildTileCacheID(spec, window);
        uint32_t width = 0;
        uint32_t height = 0;
        if (!fTileController->GetTileSize(key, width, height) || width != height || width == 0)
            continue;
        // Three channels of two bytes each: a tile of 200 x 200 takes 240,000 bytes. A tile that
        // exceeds the remaining room is left out, but smaller ones after it can still fit.
        const double bytes = double(width) * double(height) * 3 * 2;
        if (room < bytes)
            continue;
        room -= bytes;
        keys.push_back(key);
    }
    // The keys are collected first so that a file with nothing to store is not opened for writing.
    if (keys.empty())
        return 0;
    CRawImageFile::CTempOpen open(file.get(), false);
    if (open.Failed() || file->GetDirectory() == nullptr || file->IsReadOnly()) {
        DebugLog("Error! CCaptureFlow::SaveDustTiles() %s may not be written", spec.GetFullPath().c_str());
        return 0;
    }
    CImageTileWriter store(file->GetDirectory());
    store.LoadAllTiles();
    int32_t written = 0;
    for (const std::string& key : keys) {
        std::vector<uint16_t> pixels;
        uint32_t width = 0;
        uint32_t height = 0;
        // The cache is asked again because the tile may have left it since its key was collected.
        if (!fTileController->GetTile(key, pixels, width, height) || pixels.size() != size_t(width) * height * 3)
            continue;
        bool replaced = false;
        // A tile stored under the same key is replaced in its place, so saving again adds no
        // duplicates.
        for (uint32_t i = 0; i < store.GetTileCount() && !replaced; ++i)
            if (store.GetTileName(i) == key) {
                store.SetTile(i, key, pixels.data(), width, height);
                replaced = true;
            }
        if (!replaced)
            store.AddTile(key, pixels.data(), width, height);
        ++written;
    }
    // The directory is written once, after the last tile. If that fails the result is 0, whatever
    // was put into the store before.
    if (written > 0 && !store.Write(file->GetDirectory())) {
        DebugLog("Error! CCaptureFlow::SaveDustTiles() the tiles of %s were not written", spec.GetFullPath().c_str());
        return 0;
    }
    return written;
}
