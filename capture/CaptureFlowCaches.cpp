// The two image caches of the capture flow (16-bit raw previews and full raw images, keyed by
// a file's frame key) and the background "Read raw" tasks that fill the raw image cache.

#include "capture/CaptureFlow.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/Task.h"
#include "core/foundation/TaskManager.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/TaskServerImageFileReader.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/RawDescription.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <new>

// The flag alone decides whose frame index is used; the file is not looked at. Callers must pass
// the flag that belongs to the file they ask about, or the key is built with the other image's
// frame.
int32_t CCaptureFlow::FrameOf(bool compare) const
{
    return compare ? fCompareParams.fFrameIndex : fCurrentParams.fFrameIndex;
}

// Only a FetchImage result of 0 counts as a hit. Without a cache the size is set to 0 x 0 and
// value is left as the caller had it.
bool CCaptureFlow::GetFromRawPreviewCache(const CFileSpec& spec, uint32_t& width, uint32_t& height, uint16_t* buffer,
                                          uint64_t bufferBytes, int32_t* value, bool compare)
{
    if (fRawPreviewCache == nullptr) {
        width = height = 0;
        return false;
    }
    return fRawPreviewCache->FetchImage(spec.GetFrameKey(FrameOf(compare)), width, height, buffer, bufferBytes,
                                        value) == 0;
}

// The caller keeps ownership of pixels: FillRawPreviewCache frees its buffer right after this
// returns. Nothing tells the caller whether the entry was stored, so a caller that must know has
// to ask the cache afterwards.
void CCaptureFlow::PutRawPreview(const CFileSpec& spec, uint32_t width, uint32_t height, const uint16_t* pixels,
                                 int32_t value, bool compare)
{
    if (fRawPreviewCache == nullptr || pixels == nullptr)
        return;
    fRawPreviewCache->AddCopy(spec.GetFrameKey(FrameOf(compare)), width, height, pixels, 0, value);
}

// Makes sure the preview stored in the file is in the cache, and returns true without opening the
// file when the key is already there. Any failure on the way (no file, no stored size, no memory,
// a failed read) gives false and adds nothing.
bool CCaptureFlow::FillRawPreviewCache(const CFileSpec& spec, bool compare)
{
    if (fRawPreviewCache == nullptr)
        return false;
    if (fRawPreviewCache->HasItem(spec.GetFrameKey(FrameOf(compare))))
        return true;
    std::shared_ptr<CRawImageFile> file =
        fThumbnailHandler != nullptr ? fThumbnailHandler->GetRawImageFile(spec, true) : nullptr;
    if (!file)
        return false;
    int32_t width = 0, height = 0;
    if (!file->GetStoredPreviewSize(width, height) || width <= 0 || height <= 0)
        return false;
    std::unique_ptr<uint16_t[]> pixels;
    try {
        // Three 16-bit samples per pixel, so a 1000 x 750 preview takes 2,250,000 samples. The
        // sides are widened before they are multiplied, as the product could overflow 32 bits. The
        // memory is not cleared, so it must not be used unless the read below succeeds.
        pixels = std::make_unique_for_overwrite<uint16_t[]>(size_t(width) * size_t(height) * 3);
    } catch (const std::bad_alloc&) {
        DebugTrace("Error! CCaptureFlow::FillRawPreviewCache() no room for a %dx%d preview", width, height);
        return false;
    }
    bool fullRange = false;
    if (file->ReadPreviewImage(true, pixels.get(), width, height, fullRange, false, false) != 0)
        return false;
    // The 1 is the value CacheFramePreview stores for an ungained preview.
    PutRawPreview(spec, uint32_t(width), uint32_t(height), pixels.get(), 1, compare);
    // PutRawPreview returns nothing, so the cache is asked again whether the entry really went in.
    return fRawPreviewCache->HasItem(spec.GetFrameKey(FrameOf(compare)));
}

void CCaptureFlow::CacheVideoFramePreview(int32_t frame, std::shared_ptr<CRawImageFile> file)
{
    CacheFramePreview(frame, std::move(file), false);
}

void CCaptureFlow::CacheCompareVideoFramePreview(int32_t frame, std::shared_ptr<CRawImageFile> file)
{
    CacheFramePreview(frame, std::move(file), true);
}

// Moves the held video file to the frame, decodes that frame if needed and stores its preview. A
// null file means the one already held is used; a given one replaces it. The frame index is set
// before the early return, so it changes for a file that is no video as well.
void CCaptureFlow::CacheFramePreview(int32_t frame, std::shared_ptr<CRawImageFile> given, bool compare)
{
    sProcessParams& params = compare ? fCompareParams : fCurrentParams;
    std::shared_ptr<CRawImageFile>& held = compare ? fCompareRawFile : fCurrentRawFile;
    params.fFrameIndex = frame;
    if (given != nullptr)
        held = std::move(given);
    if (held == nullptr || fRawPreviewCache == nullptr || held->GetKind() != CRawImageFile::kKindRawVideo ||
        IsDebugKeySet("VideoNoadd2Cache"))
        return;
    CRawImageFile& file = *held;
    bool moved = false;
    if (file.GetFrameIndex() != frame) {
        // A negative frame selects frame 0. With frame -1 and the file at frame 3, the target is
        // 0, moved becomes true and the parameters are corrected to 0. With the file already at 0,
        // moved stays false but the parameters are still corrected.
        const int32_t target = std::max(frame, 0);
        moved = file.GetFrameIndex() != target;
        file.SetFrameIndex(target);
        if (frame < 0)
            params.fFrameIndex = 0;
    }
    const int32_t selected = file.GetFrameIndex();
    const std::string key = file.GetFileSpec().GetFrameKey(frame);
    const bool cached = fRawPreviewCache->HasItem(key);
    if (cached && IsDebugKeySet("LogVideo"))
        DebugLog("%s already in fRawPreviewCache", key.c_str());
    // The frame the file moved to is decoded, which makes its preview, and its description
    // becomes the file's: the one of the frame left would describe the wrong frame.
    if (file.GetBufferedFrame() != selected && (moved || !cached)) {
        auto description = std::make_shared<sRawDescription>(&file, selected, false, false, false);
        // The constructor above may fail to decode the frame. The file takes the new description
        // only when its buffer really holds the selected frame; otherwise it keeps the one it had.
        if (file.GetBufferedFrame() == selected)
            file.SetRawDescription(std::move(description));
    }
    // This return comes after the move on purpose of order: even when the preview is cached, the
    // file must stand at the chosen frame and carry that frame's description.
    if (cached)
        return;
    const CXPoint size = file.GetVideoPreviewSize();
    const std::vector<uint16_t>& pixels = file.GetVideoPreview();
    // Guards the copy below against a preview of another frame or one that is too short. A preview
    // of 640 x 360 needs 640 * 360 * 3 = 691,200 samples.
    if (file.GetBufferedFrame() != selected || size.x <= 0 || size.y <= 0 ||
        pixels.size() < size_t(size.x) * size_t(size.y) * 3) {
        DebugTrace("Warning! CCaptureFlow::CacheVideoFramePreview() no preview of frame %d of %s", selected,
                   file.GetFileSpec().GetFullPath().c_str());
        return;
    }
    fRawPreviewCache->AddCopy(key, uint32_t(size.x), uint32_t(size.y), pixels.data(), 0,
                              file.HasUngainedPreview() ? 1 : 0);
}

// Zero stands for "not known" as well: it is returned without a thumbnail handler, for an empty
// file name and when the handler has no file to give.
int32_t CCaptureFlow::GetFrameCount(bool compare)
{
    const CFileSpec& spec = compare ? fCompareFile : fCurrentFile;
    if (fThumbnailHandler == nullptr || spec.GetFullPath().empty())
        return 0;
    const std::shared_ptr<CRawImageFile> file = fThumbnailHandler->GetRawImageFile(spec, false);
    return file != nullptr ? file->GetFrameCount() : 0;
}

// Looks through the reader tasks for a raw read of this file. Tasks with another kind of context
// or another request are passed over. The frame of the pending read is not compared, so a read of
// any frame of the file counts.
bool CCaptureFlow::IsRawReadPending(const CFileSpec& spec)
{
    if (fTaskManager == nullptr)
        return false;
    for (const std::shared_ptr<CTask>& task :
         fTaskManager->GetClientTasks(CTaskManager::kImageFileReaderKind, true)) {
        auto* context = dynamic_cast<CTaskContextImageFileReader*>(task->GetContext());
        if (context != nullptr && context->fRequest == CTaskContextImageFileReader::kReadRaw &&
            context->fFileSpec == spec)
            return true;
    }
    return false;
}

// True means the raw data is in the cache now. False covers everything else: a read just started,
// one already pending, an empty name or a launch that failed. A caller that gets false has to wait
// for RawDataRead or ask again.
bool CCaptureFlow::LaunchRawRead(const CFileSpec& spec, bool compare)
{
    // A file that is neither image has the frame of its cache key.
    const int32_t frame = spec == fCurrentFile || spec == fCompareFile ? FrameOf(compare) : CacheFrameOf(spec);
    if (fImageCache != nullptr && fImageCache->HasItem(spec.GetFrameKey(frame)))
        return true;
    if (spec.GetFullPath().empty() || IsRawReadPending(spec))
        return false;
    auto context = std::make_unique<CTaskContextImageFileReader>(fThumbnailHandler, 0,
                                                                 CTaskContextImageFileReader::kReadRaw, spec);
    context->fFrameIndex = frame;
    // Only a task that really started marks the file as pending. RawDataRead accepts data for a
    // marked file even if it is neither the current nor the compare image, and removes the mark
    // when the read ends.
    if (LaunchTask(std::move(context), "Read raw", 0) > 0)
        fPendingFiles.insert(spec);
    return false;
}

// Frees caches step by step until more than target bytes are available, and returns whether that
// was reached. The comparison is strict at both exits: with exactly target bytes available at the
// start nothing is freed and the answer is false.
bool CCaptureFlow::CollectMemory(bool keepTiles, double target)
{
    const double before = GetAvailableMemory();
    if (before >= target)
        return target < before;
    constexpr double kMiB = 1024.0 * 1024.0;
    DebugLog("CCaptureFlow::CollectMemory (%11.1f MB)", target / kMiB);
    // The order matters: index 0 is the current image and index 1 the compare image, and the tile
    // step below passes them in that order.
    const std::vector<std::string> keep = {fCurrentFile.GetFrameKey(fCurrentParams.fFrameIndex),
                                           fCompareFile.GetFrameKey(fCompareParams.fFrameIndex)};
    // Each step frees more of what is still useful: other files' raw data, their previews,
    // the browser's 8-bit previews, other files' tiles, then (unless kept) every tile.
    if (fImageCache != nullptr)
        fImageCache->RemoveAllExcept(keep);
    // Available memory is measured again before each further step, so a cache is left alone once
    // the steps before it have freed enough.
    if (GetAvailableMemory() < target && fRawPreviewCache != nullptr)
        fRawPreviewCache->RemoveAllExcept(keep);
    if (GetAvailableMemory() < target && fRawFileController != nullptr)
        fRawFileController->GetPreviewCache().RemoveAllExcept({});
    if (GetAvailableMemory() < target && fTileController != nullptr)
        fTileController->KeepFileTiles(keep[0], keep[1]);
    if (!keepTiles && GetAvailableMemory() < target && fTileController != nullptr)
        fTileController->ClearTiles();
    const double after = GetAvailableMemory();
    DebugLog("CCaptureFlow::SaveFrom3f memory freed. Before: %11.1f MB, After: %11.1f MB", before / kMiB,
             after / kMiB);
    return after > target;
}

// Adds up bytes per pixel of the cropped area: 2 plus 6, or 2 plus 12 when wide or rotated, and 6
// more for lens correction or moire removal. For 1,000,000 pixels that is 8,000,000 bytes plain,
// 14,000,000 rotated and 20,000,000 rotated with lens correction. Without a description the
// estimate is 0.
uint64_t CCaptureFlow::EstimateRenderMemory(CRawImageFile* file, const CImageDescription* description,
                                            const CImageCorrection* correction, bool wide)
{
    if (description == nullptr)
        return 0;
    // This size stands in when there is no file or it reports no usable size, so the estimate is
    // then small but not zero.
    int32_t width = 100;
    int32_t height = 100;
    if (file != nullptr) {
        int32_t w = 0;
        int32_t h = 0;
        if (file->GetImageSize(w, h) && w > 0 && h > 0) {
            width = w;
            height = h;
        }
    }
    const auto& crop = description->RelativeCrop;
    double left = crop.left * width, top = crop.top * height, right = crop.right * width, bottom = crop.bottom * height;
    const bool rotated = std::fabs(description->Rotation) > 0.01;
    if (rotated) {
        // The bounding box of the crop turned about its centre, corners rounded half away
        // from zero.
        const double angle = description->Rotation * M_PI / 180.0;
        const double cx = (left + right) / 2, cy = (top + bottom) / 2;
        const double hw = (right - left) / 2, hh = (bottom - top) / 2;
        // For a crop of 400 x 200 turned by 90 degrees, hw is 200 and hh is 100, so ex becomes 100
        // and ey 200: the box is 200 x 400. The absolute values make the result the same for
        // either direction of turning.
        const double ex = std::fabs(hw * std::cos(angle)) + std::fabs(hh * std::sin(angle));
        const double ey = std::fabs(hw * std::sin(angle)) + std::fabs(hh * std::cos(angle));
        left = std::round(cx - ex);
        right = std::round(cx + ex);
        top = std::round(cy - ey);
        bottom = std::round(cy + ey);
    }
    const double cw = right - left;
    const double ch = bottom - top;
    // An empty or inverted crop counts as the whole image, which also keeps negative sides out of
    // the unsigned product.
    const uint64_t area = cw > 0 && ch > 0 ? uint64_t(std::llround(cw)) * uint64_t(std::llround(ch))
                                           : uint64_t(width) * uint64_t(height);
    uint64_t bytes = area * 2 + area * (wide || rotated ? 12 : 6);
    if (correction != nullptr && ((correction->ApplyLensCorrection && correction->LensCorrection != 0) ||
                                  correction->MoireRemoval > 0))
        bytes += area * 6;
    return bytes;
}

// Gives the frame that belongs in a file's cache key. The current image is asked first, so a file
// that is both images gets the current frame. For other files the extension decides, in either
// case: "clip.3fv" gives 0, "shot.fff" gives -1.
int32_t CCaptureFlow::CacheFrameOf(const CFileSpec& spec) const
{
    if (spec == fCurrentFile)
        return fCurrentParams.fFrameIndex;
    if (spec == fCompareFile)
        return fCompareParams.fFrameIndex;
    std::string extension = std::filesystem::path(spec.GetFullPath()).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return extension == ".3FV" ? 0 : -1;
}

// Six bytes per sample: 8000 x 6000 with one component gives 288,000,000. Below 9 GB the cap
// applies, and so it does for the 0.0 that RawDataRead passes when it cannot find out the memory
// size.
uint64_t CCaptureFlow::RawCacheBytes(uint32_t width, uint32_t height, uint32_t components, double memoryGB)
{
    uint64_t bytes = uint64_t(width) * uint64_t(height) * uint64_t(components) * 6;
    if (memoryGB < 9.0)
        bytes = std::min<uint64_t>(bytes, kRawCacheCapBytes);
    return bytes;
}

void CCaptureFlow::CFlowSinks::RawDataRead(const CFileSpec& file, std::unique_ptr<uint16_t[]>& buffer, uint32_t width,
                                           uint32_t height, uint32_t components, ResultCode result, bool takeOver)
{
    // Runs on the main thread (the reader's finish step), like every use of fPendingFiles.
    CFileSpec spec = file;
    // The gain map file may be neither the current nor the compare image, so it is tested by
    // itself; its raw data would otherwise be dropped as unwanted.
    const bool gainMapFile = flow_.fGainMapFile != nullptr && spec == flow_.fGainMapFile->GetFileSpec();
    const bool wanted = spec == flow_.fCurrentFile || spec == flow_.fCompareFile || gainMapFile ||
                        flow_.fPendingFiles.count(spec) != 0;
    if (wanted) {
        int32_t status = result == kVarOK && buffer ? 0 : -1;
        const std::string key = spec.GetFrameKey(flow_.CacheFrameOf(spec));
        // Data already cached under this key is not added a second time. The status then stays 0,
        // so the steps below run as they do for a fresh entry.
        if (status >= 0 && flow_.fImageCache != nullptr && !flow_.fImageCache->HasItem(key)) {
            const double memory =
                flow_.fMemoryProbe ? flow_.fMemoryProbe()
                                   : (flow_.fTaskManager != nullptr ? flow_.fTaskManager->GetPhysicalMemoryGB() : 0.0);
            // The limit is raised before the item is added, so that the cache can have room for an
            // image of this size.
            flow_.fImageCache->RaiseMaxSize(RawCacheBytes(width, height, components, memory));
            status = flow_.fImageCache->AddItem(key, width, height, buffer, components, 0, takeOver);
        }
        // Also called when the read or the caching failed, with a negative status, so that whoever
        // waits for the data hears of the end either way.
        flow_.PreviewRawAvailable(&spec, status);
        // The gain maps of the image's dust spots render from the raw data now there.
        if (status >= 0) {
            if (spec == flow_.fCurrentFile)
                flow_.UpdateGainMaps(false, false);
            if (spec == flow_.fCompareFile)
                flow_.UpdateGainMaps(true, false);
            if (gainMapFile)
                flow_.RunGainMapPass(kGainMapFile, flow_.fGainMapParams, flow_.GainMapDescription(kGainMapFile));
        }
    }
    flow_.fPendingFiles.erase(spec);
    // The prefetch is told of each finished read, including failed reads and data no one here
    // wanted.
    if (flow_.fViewerPrefetch != nullptr)
        flow_.fViewerPrefetch->RawAvailable(spec);
}

void CCaptureFlow::CFlowSinks::RawFileWritten(const CFileSpec& file)
{
    flow_.AnnounceCaptureFile(file, true);
}

// ---- raw file controller events -----------------------------------------------------------------

namespace {

// The user pointer is the flow that SetRawFileController registered. It must be passed there as a
// CCaptureFlow pointer, because the cast here relies on that type.
void ListenToController(int32_t event, const CFileSpec& file, const CFileSpec* second, void*, void* user)
{
    static_cast<CCaptureFlow*>(user)->RawFileEvent(event, file, second);
}

}  // namespace

// The old controller is still called to remove the listener, so it must be alive when it is
// replaced. Null detaches the flow, and setting the same controller again does not register it
// twice.
void CCaptureFlow::SetRawFileController(CRawImageFileController* controller)
{
    if (fRawFileController == controller)
        return;
    if (fRawFileController != nullptr)
        fRawFileController->RemoveListener(this);
    fRawFileController = controller;
    if (fRawFileController != nullptr)
        fRawFileController->AddListener(&ListenToController, this);
}

void CCaptureFlow::RawFileEvent(int32_t event, const CFileSpec& file, const CFileSpec* second)
{
    switch (event) {
    case CRawImageFileController::kFileChanged:
    case CRawImageFileController::kFileSettingChanged:
        for (bool compare : {false, true}) {
            // Both images are tested in turn because one file can be the current and the compare
            // image at once. The empty name is excluded, as it would match an image that is not
            // set.
            if (file.GetFullPath().empty() || file != (compare ? fCompareFile : fCurrentFile))
                continue;
            std::shared_ptr<CRawImageFile> raw = FindOrOpen(file, false);
            if (raw != nullptr && raw->GetKind() != CRawImageFile::kKindPlatformImage && raw->IsValid())
                (compare ? fCompareRawDescription : fCurrentRawDescription) = raw->GetRawDescription();
        }
        break;
    case CRawImageFileController::kFileMoved: {
        // An empty name owns no entries (its key would name every tile).
        if (second == nullptr || *second == file || file.GetFullPath().empty())
            break;
        int32_t frame = -1;
        if (file == fCurrentFile) {
            frame = fCurrentParams.fFrameIndex;
            fCurrentFile = *second;
        }
        if (file == fCompareFile) {
            frame = fCompareParams.fFrameIndex;
            fCompareFile = *second;
        }
        // The entries are renamed and not dropped, so pixels already read can be found under the
        // new name.
        for (CImageCacheTemplate<unsigned short>* cache : {fImageCache.get(), fRawPreviewCache.get()})
            if (cache != nullptr)
                cache->RenameItem(file.GetFrameKey(frame), second->GetFrameKey(frame));
        if (fTileController != nullptr)
            fTileController->RenameTiles(file.GetFrameKey(frame), second->GetFrameKey(frame));
        break;
    }
    case CRawImageFileController::kFileRemoved: {
        // The frame is fetched before the images are cleared: CacheFrameOf compares the file with
        // both of them and takes the frame from their parameters.
        const int32_t frame = CacheFrameOf(file);
        if (!file.GetFullPath().empty() && file == fCurrentFile)
            ClearCurrentImage();
        if (!file.GetFullPath().empty() && file == fCompareFile)
            ClearCompareImage();
        for (CImageCacheTemplate<unsigned short>* cache : {fImageCache.get(), fRawPreviewCache.get()})
            if (cache != nullptr)
                cache->RemoveItem(file.GetFrameKey(frame));
        if (fTileController != nullptr && !file.GetFullPath().empty())
            fTileController->RemoveTiles(file.GetFrameKey(frame));
        break;
    }
    default:
        break;
    }
}
