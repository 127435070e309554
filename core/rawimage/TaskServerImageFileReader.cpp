/*
 * Runs the background jobs that scan folders, read previews and read raw samples. RunTask picks
 * the read by the request in the job's context and sends its result; FinishTask then passes the
 * outcome on, raw samples to a capture flow and found files or thumbnail updates to the browser's
 * handler. The raw buffer and its sizes are members that ReadRaw fills and FinishTask hands over
 * and clears, so they serve one job at a time. The folder listing, its dates and the busy files
 * are shared under fListingMutex, which lets IsScanCurrent compare a running scan with the folder.
 */
#include "core/rawimage/TaskServerImageFileReader.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/ServiceSlot.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/GenImage.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/RawDescription.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

namespace {

// The slot is built on the first call, so a detector can be registered even while other static
// objects are still being set up.
CServiceSlot<tBlownColumnDetector>& BlownColumnSlot()
{
    static CServiceSlot<tBlownColumnDetector> slot;
    return slot;
}

/// The most bytes of an 8-bit preview a preview read allocates (300 megapixels of RGB).
constexpr uint64_t kMaxPreviewBytes = uint64_t(300000000) * 3;

/// Writes the bytes to a new file of the Logs folder (Paths::WriteUniqueLogFile); false
/// (logged) on failure.
bool WriteUniqueLogFile(const std::string& name, const void* bytes, size_t length)
{
    std::string failure;
    if (Paths::WriteUniqueLogFile(name, bytes, length, nullptr, &failure))
        return true;
    DebugLog("Error! CTaskServerImageFileReader %s", failure.c_str());
    return false;
}

/// Each sample as three values (R, G, B) in host order, the sample in the channel of its
/// Bayer position and 0 in the others: red at even rows and columns, blue at odd ones.
bool WritePseudoCCD(const uint16_t* samples, uint64_t count, uint64_t rowSamples)
{
    // A row length of 0 would be a division by zero in the loop below.
    if (samples == nullptr || rowSamples == 0)
        return false;
    std::vector<uint16_t> rgb;
    try {
        // Needs three times the memory of the samples. Running out is caught here, so that it
        // costs only this dump and not the raw read.
        rgb.assign(size_t(count) * 3, 0);
    } catch (const std::bad_alloc&) {
        DebugLog("Error! WritePseudoCCD() out of memory for %llu samples", static_cast<unsigned long long>(count));
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        // With 4 samples a row, index 5 is row 1, column 1: both odd, so blue, written to rgb[17].
        // Index 6 is row 1, column 2: green, written to rgb[19].
        const bool oddRow = (i / rowSamples) % 2 != 0, oddColumn = (i % rowSamples) % 2 != 0;
        const int channel = oddRow ? (oddColumn ? 2 : 1) : (oddColumn ? 1 : 0);
        rgb[size_t(i) * 3 + size_t(channel)] = samples[i];
    }
    return WriteUniqueLogFile("pseudoccd.raw", rgb.data(), rgb.size() * 2);
}

}  // namespace

void SetBlownColumnDetector(tBlownColumnDetector detector)
{
    BlownColumnSlot().Set(std::move(detector));
}

// The result can be empty, so test it before calling it, as UpdateStitchRecipes does.
tBlownColumnDetector GetBlownColumnDetector()
{
    return BlownColumnSlot().Get();
}

// The preview cache is not an argument here: a preview job that is not for a platform file fails
// unless the context's fPreviewCache is set before it runs.
CTaskContextImageFileReader::CTaskContextImageFileReader(CThumbnailHandler* handler, int32_t reference,
                                                         uint32_t request, const CFileSpec& file,
                                                         std::unique_ptr<std::vector<CFileSpec>> givenFiles)
    : CTaskContext(int32_t(CTaskServerImageFileReader::kKind)),
      fHandler(handler),
      fRequest(request),
      fFileSpec(file),
      fGivenFiles(std::move(givenFiles)),
      fReference(reference)
{
}

CTaskContextImageFileReader::~CTaskContextImageFileReader() = default;

// Drops null, so code that walks the found files gets no empty entries from here.
void CTaskContextImageFileReader::AddFile(std::shared_ptr<CRawImageFile> file)
{
    if (file != nullptr)
        fFiles.push_back(std::move(file));
}

// The flow is the fallback receiver of raw data; FinishTask prefers the flow of the job's handler.
CTaskServerImageFileReader::CTaskServerImageFileReader(CCaptureFlowRawData* flow)
    : CTaskServer(kKind, "ImageFile Reader"), fProgress(std::make_unique<CProgressBackground>(this)), fFlow(flow)
{
}

CTaskServerImageFileReader::~CTaskServerImageFileReader()
{
    // The worker uses the progress object and the lists: it ends before they go.
    StopThread();
}

// The result starts as -1, so a missing context and an unknown request both end as failures. Each
// path reaches SendDone, so the job gets its answer.
void CTaskServerImageFileReader::RunTask()
{
    fProgress->Start(1000, std::string());
    CTask* client = GetCurrentClient();
    auto* context = client != nullptr ? dynamic_cast<CTaskContextImageFileReader*>(client->GetContext()) : nullptr;
    int16_t result = -1;
    if (context == nullptr) {
        DebugLog("Error! CTaskServerImageFileReader::RunTask() a job without a reader context");
    } else {
        switch (context->fRequest) {
        case CTaskContextImageFileReader::kReadDirectory:
            result = ReadFolder(*context);
            break;
        // Nothing is read here; the thumbnail update for this request happens in FinishTask.
        case CTaskContextImageFileReader::kReadThumbnail:
            result = 0;
            break;
        case CTaskContextImageFileReader::kReadPreview:
            result = ReadPreview(*context);
            break;
        case CTaskContextImageFileReader::kReadRaw:
            result = ReadRaw(*context);
            break;
        default:
            DebugLog("Error! CTaskServerImageFileReader::RunTask() unknown request %u", context->fRequest);
            break;
        }
    }
    SendDone(ResultCode(result));
}

// Lists the folder, then creates a file object for each entry that is new or changed and collects
// these in the context. Returns 0 when done, 3 when cancelled and -1 without a handler.
int16_t CTaskServerImageFileReader::ReadFolder(CTaskContextImageFileReader& context)
{
    // Lowered while the listing is replaced, so that IsScanCurrent does not compare the folder
    // with the previous scan's listing.
    fScanning.store(false);
    CThumbnailHandler* handler = context.fHandler;
    if (handler == nullptr) {
        DebugLog("Error! CTaskServerImageFileReader::ReadFolder() %s: no browser to scan for",
                 context.fFileSpec.GetFullPath().c_str());
        return -1;
    }
    // The quick collection is not listed from disk: the file list already in the context is
    // scanned, and the stored listing keeps its earlier contents.
    if (context.fFileSpec.GetFullPath() != kQuickCollectionPath) {
        std::vector<CFileSpec> listing;
        std::vector<CDateTime> dates;
        std::set<std::string> extensions;
        {
            // The lock covers only the members. It is released before the directory is read, so a
            // slow folder does not hold up others who need the mutex.
            std::lock_guard<std::mutex> lock(fListingMutex);
            fExtensions.clear();
            fFolderSpec = context.fFileSpec;
            extensions = fExtensions;
        }
        if (gStreamFactory != nullptr)
            listing = gStreamFactory->DirectoryContents(context.fFileSpec, extensions, true, &dates);
        // The context gets its own copy before the listing is moved into the member, so the loop
        // below can run without the lock.
        context.fFileList = listing;
        std::lock_guard<std::mutex> lock(fListingMutex);
        fListing = std::move(listing);
        fListingDates = std::move(dates);
    }
    fScanning.store(true);
    bool cancelled = fProgress->IsCancelled();
    handler->ClearFoundMarks();

    const size_t total = context.fFileList.size();
    size_t count = 0;
    for (const CFileSpec& spec : context.fFileList) {
        if (cancelled)
            break;
        // Files the program itself is writing are left for the write to report.
        if (!handler->IsBeingWritten(spec)) {
            CDateTime created, modified;
            handler->FileTimeInfo(spec, created, modified);
            bool selected = false;
            bool unchanged = false;
            // A known file with the same modification date is only marked as imported. If the date
            // differs, a new object is made below and takes over the selection of the old one.
            if (std::shared_ptr<CRawImageFile> known = handler->GetRawImageFile(spec, false)) {
                if (known->GetFileDate() == modified) {
                    known->SetImported(true);
                    unchanged = true;
                } else {
                    selected = known->IsSelected();
                }
            }
            if (!unchanged) {
                if (handler->IsFileInTransfer(spec)) {
                    bool busy;
                    {
                        // Locked just for the search, so the mutex is not held during the wait
                        // below.
                        std::lock_guard<std::mutex> lock(fListingMutex);
                        busy = std::find(fBusyFiles.begin(), fBusyFiles.end(), spec) != fBusyFiles.end();
                    }
                    // A file seen being copied in an earlier scan is not waited for again.
                    if (!busy) {
                        // Waits once for a copy in progress. If it has ended, the times are read
                        // again because the copy may have changed them; otherwise the file joins
                        // the busy list. Either way the file object is still created below.
                        std::this_thread::sleep_for(std::chrono::milliseconds(fTransferWaitMs));
                        if (!handler->IsFileInTransfer(spec)) {
                            handler->FileTimeInfo(spec, created, modified);
                        } else {
                            std::lock_guard<std::mutex> lock(fListingMutex);
                            fBusyFiles.push_back(spec);
                        }
                    }
                }
                if (std::shared_ptr<CRawImageFile> file = handler->CreateRawImageFile(spec, false)) {
                    // Year 0 means that the file gave no capture date; its creation time stands
                    // in, with a GMT offset of 0.
                    if (file->GetCaptureDate().GetYear() == 0) {
                        CDateTime date = created;
                        date.SetGMTOffset(0);
                        file->SetCaptureDate(date);
                    }
                    // The next scan compares this date with the file's modification time to decide
                    // whether the file is unchanged.
                    file->SetFileDate(modified);
                    file->SetSelected(selected);
                    context.AddFile(std::move(file));
                }
            }
        }
        // Skipped and unchanged files count too, so the fraction reaches 1: 5 of 20 entries give
        // 0.25. Cancelling is polled at every fifth entry, so a few more files may be handled
        // after a request.
        ++count;
        fProgress->SetFraction(double(count) / double(total));
        if (count % 5 == 0)
            cancelled = fProgress->IsCancelled();
    }
    fScanning.store(false);
    // The files found so far are dropped, so that a part of the folder is not taken for the whole.
    if (cancelled) {
        context.ClearFiles();
        return 3;
    }
    return 0;
}

// Puts the 8-bit RGB preview into the context's cache. A platform file takes another path: its
// handler loads the preview, and no cache is needed.
int16_t CTaskServerImageFileReader::ReadPreview(CTaskContextImageFileReader& context)
{
    const CFileSpec& spec = context.fFileSpec;
    if (context.fPlatformFile) {
        if (context.fHandler == nullptr) {
            DebugLog("Error! CTaskServerImageFileReader::ReadPreview() %s: a platform file without a browser",
                     spec.GetFullPath().c_str());
            return -1;
        }
        return context.fHandler->LoadPlatformPreview(spec) == 0 ? 0 : -1;
    }
    CImageCacheTemplate<unsigned char>* cache = context.fPreviewCache;
    if (cache == nullptr) {
        DebugLog("Error! CTaskServerImageFileReader::ReadPreview() %s: no preview cache", spec.GetFullPath().c_str());
        return -1;
    }
    // The same key serves the lookup and the later AddItem; if they differed, the preview would be
    // read again on each request.
    const std::string key = spec.GetFrameKey(-1);
    if (cache->GetItem(key) != nullptr)
        return 0;

    CRawImageFile file(spec, false, CRawImageFile::kKindRawFile);
    int16_t result = -1;
    int32_t width = 0, height = 0;
    std::unique_ptr<uint8_t[]> buffer;
    // This branch counts as success even when the thumbnail is empty or too short for its size;
    // then no buffer is made and nothing is cached. A thumbnail of 100 x 80 needs at least 24000
    // bytes.
    if (file.GetKind() == CRawImageFile::kKindPartnerBack) {
        std::vector<uint8_t> thumbnail = file.GetThumbnailImage(width, height);
        result = 0;
        if (!thumbnail.empty() && width > 0 && height > 0 &&
            uint64_t(width) * uint64_t(height) * 3 <= thumbnail.size()) {
            buffer = std::make_unique_for_overwrite<uint8_t[]>(thumbnail.size());
            std::copy(thumbnail.begin(), thumbnail.end(), buffer.get());
        }
    } else if (file.ReadPreviewRGB(nullptr, 0, width, height)) {
        // The call without a buffer only asked for the size. The product is formed in 64 bits, and
        // a zero or negative side gives 0 bytes, which is refused before anything is allocated.
        const uint64_t bytes = width > 0 && height > 0 ? uint64_t(width) * uint64_t(height) * 3 : 0;
        if (bytes == 0 || bytes > kMaxPreviewBytes) {
            DebugLog("Error! CTaskServerImageFileReader::ReadPreview() %s: preview of %d x %d refused",
                     spec.GetFullPath().c_str(), width, height);
        } else {
            // The size comes from the file and can be large, so a failed allocation is turned into
            // a failed job instead of an exception.
            buffer.reset(new (std::nothrow) uint8_t[size_t(bytes)]);
            if (buffer == nullptr)
                DebugLog("Out of memory");
            else
                result = file.ReadPreviewRGB(buffer.get(), bytes, width, height) ? 0 : -1;
        }
    }
    if (result == 0 && buffer != nullptr)
        cache->AddItem(key, uint32_t(width), uint32_t(height), buffer, 0, 0, true);
    return result;
}

// Reads in two passes: first the sample count and description, then, once the sizes are accepted,
// the samples. On success they stay in fRawBuffer, with their sizes beside them, until FinishTask
// hands them on.
int16_t CTaskServerImageFileReader::ReadRaw(CTaskContextImageFileReader& context)
{
    // What an earlier read left is never read into: its size belongs to another file.
    fRawBuffer.reset();
    fRawCount = fRawWidth = fRawHeight = fRawComponents = 0;

    CFileSpec spec = context.GetFileSpec();
    // Read-only access without mapping is kept as asked; any other mode is narrowed to plain
    // read-only.
    spec.SetAccess(spec.GetAccess() == CFileSpec::kReadOnlyNoMap ? CFileSpec::kReadOnlyNoMap : CFileSpec::kReadOnly);
    std::shared_ptr<CRawImageFile> file;
    bool fromBrowser = false;
    // The browser's own file object is used only with the debug key set, and for raw video only
    // with the second key as well. Otherwise the read works on a fresh object.
    if (IsDebugKeySet("UsethumbnailHandlerRaw") && context.fHandler != nullptr) {
        std::shared_ptr<CRawImageFile> known = context.fHandler->GetRawImageFile(spec, false);
        if (known != nullptr && (IsDebugKeySet("reUseRawVideo") || known->GetKind() != CRawImageFile::kKindRawVideo)) {
            file = std::move(known);
            fromBrowser = true;
            DebugTrace("CTaskServerImageFileReader::ReadRaw() using raw from thumbnailHandler...");
        }
    }
    if (file == nullptr)
        file = std::make_shared<CRawImageFile>(spec, false, CRawImageFile::kKindRawFile);
    if (!file->CheckContents())
        return -1;

    const bool video = file->GetKind() == CRawImageFile::kKindRawVideo;
    const int32_t wanted = context.fFrameIndex;
    // Brings the frame index into the range of the file's kind: a video needs 0 or more, another
    // file a negative value. Asking for frame -1 of a video selects 0, and asking for frame 2 of a
    // still selects -1.
    if (file->GetFrameIndex() == wanted) {
        if (video && wanted < 0)
            file->SetFrameIndex(0);
        else if (!video && wanted >= 0)
            file->SetFrameIndex(-1);
    } else if (video) {
        file->SetFrameIndex(wanted < 0 ? 0 : wanted);
        // The description is rebuilt after the frame index is set, so that it is made for the
        // chosen frame.
        file->CreateRawDescription();
    } else {
        file->SetFrameIndex(wanted < 0 ? wanted : -1);
    }

    uint64_t count = 0;
    // Without a buffer this call only reports the sample count. Its return value is not used,
    // because a count that is too small is caught against the needed number below.
    file->ReadRawData(nullptr, count, false, true, nullptr);
    std::shared_ptr<sRawDescription> description = file->GetRawDescription();
    if (description == nullptr) {
        DebugLog("Error! CTaskServerImageFileReader::ReadRaw() %s has no raw description", spec.GetFullPath().c_str());
        return -1;
    }
    const int32_t components = description->componentCount, width = description->GetWidth(),
                  height = description->GetHeight();
    // Must come before the casts: a negative size would turn into a huge unsigned one.
    if (components < 0 || width < 0 || height < 0) {
        DebugLog("Error! CTaskServerImageFileReader::ReadRaw() %s: raw size %d x %d x %d", spec.GetFullPath().c_str(),
                 width, height, components);
        return -1;
    }
    fRawComponents = uint32_t(components);
    fRawWidth = uint32_t(width);
    fRawHeight = uint32_t(height);
    // Each factor is below 2^31: the product cannot overflow 64 bits.
    const uint64_t needed = uint64_t(fRawHeight) * uint64_t(fRawWidth) * uint64_t(fRawComponents);
    if (needed > kMaxRawSamples) {
        DebugLog("Error! CTaskServerImageFileReader::ReadRaw() %s: %u x %u x %u samples refused",
                 spec.GetFullPath().c_str(), fRawWidth, fRawHeight, fRawComponents);
        return -1;
    }
    // The debug key accepts a file that reports fewer samples than its description needs, by
    // raising the count to the needed number.
    if (count < needed && IsDebugKeySet("AllowOld16"))
        count = needed;
    fRawCount = uint32_t(std::min<uint64_t>(count, kMaxRawSamples));
    // No buffer is made for too few samples. The trailing parentheses set the samples to 0, so a
    // part that the read does not fill holds no leftover memory.
    if (fRawCount != 0 && fRawCount >= needed)
        fRawBuffer.reset(new (std::nothrow) uint16_t[fRawCount]());
    // Reached for too few samples as well as for a failed allocation.
    if (fRawBuffer == nullptr) {
        if (fRawComponents != 3)
            gDebugManager->Log("CTaskServerImageFileReader::ReadRaw, fRawBuffer == NULL fRawComponents=%d",
                               int32_t(fRawComponents));
        return -1;
    }
    // Passed by reference, so a copy is used and fRawCount keeps the size of the buffer.
    uint64_t capacity = fRawCount;
    // A return of 0 is a failure. The buffer is dropped so that a partly filled one cannot reach
    // the flow.
    if (file->ReadRawData(fRawBuffer.get(), capacity, false, true, fProgress.get()) == 0) {
        fRawBuffer.reset();
        return -1;
    }

    // Dumped before the seam correction, so that the files show the samples as they were read.
    DumpRawRead();
    // Measured before UpdateStitchRecipes passes the buffer on for correction. The mark is set
    // even when the file has no sensor areas, so the attempt is not repeated for this object.
    if (file->BlackStandardDeviationRecalcNeeded()) {
        CXRect dark, image;
        if (file->SensorAreas(dark, image)) {
            if (IsDebugKeySet("LogBsd"))
                DebugTrace("CTaskServerImageFileReader::ReadRaw() -> Recalculating Black Standard deviation");
            file->MeasureBlackStandardDeviation(fRawBuffer.get(), int32_t(uint64_t(fRawWidth) * fRawComponents));
        }
        file->SetBlackSdRecalculated();
    }
    UpdateStitchRecipes(*file);
    // Comes after the seam correction, so the data is collected from corrected samples.
    CustomWhiteSeamLessCollectData(description->ccdType, *file, fRawBuffer.get(), int32_t(fRawWidth),
                                   int32_t(fRawHeight), -1);
    if (fromBrowser)
        DebugTrace("CTaskServerImageFileReader::ReadRaw() used raw from thumbnailHandler DONE!");
    return 0;
}

// A component count of 0 is raised to 1, so that the row length used for the dumps does not become
// 0. Samples are two bytes each.
void CTaskServerImageFileReader::DumpRawRead()
{
    if (IsDebugKeySet("DumpReadRaw")) {
        WriteUniqueLogFile("raw.raw", fRawBuffer.get(), size_t(fRawCount) * 2);
        CGenImage::DumpRawBuffer(int32_t(fRawWidth), int32_t(fRawHeight), fRawBuffer.get(), "ReadRawData",
                                 int32_t(std::max<uint32_t>(fRawComponents, 1)));
    }
    if (IsDebugKeySet("CreateFakeRaw"))
        WritePseudoCCD(fRawBuffer.get(), fRawCount, uint64_t(fRawWidth) * std::max<uint32_t>(fRawComponents, 1));
}

// Applies the seam correction to the buffer and, if that changed the recipes, stores them with the
// file. Only files with a single shot are handled. Errors here are traced and do not fail the
// read.
void CTaskServerImageFileReader::UpdateStitchRecipes(CRawImageFile& file)
{
    if (file.GetShotCount() != 1 || fRawBuffer == nullptr)
        return;
    std::shared_ptr<sRawDescription> description = file.GetRawDescription();
    bool changed = false;
    file.ApplySeamCorrection(fRawBuffer.get(), CXPoint(int32_t(fRawWidth), int32_t(fRawHeight)), &changed);
    if (changed && file.GetRawTiffHeader() != nullptr) {
        CStitchInterface& stitch = file.GetStitchInterface();
        if (!file.SetStitchRecipe(stitch.GetStitchRecipe()))
            DebugTrace("Error in SetStitchRecipe()");
        // Asked first because GetSplitRecipe() would create a recipe where there was none, and
        // that one would then be stored.
        if (stitch.HasSplitRecipe()) {
            const sSplitRecipe split = stitch.GetSplitRecipe();
            if (!file.SetSplitRecipe(split))
                DebugTrace("Error in SetSplitRecipe()");
        } else {
            DebugTrace("No splitRecipe\n");
        }
        // The maker note in the file is updated only with this debug key; without it the new
        // recipes go no further than the two Set calls above.
        if (IsDebugKeySet("StitchFileUpdate")) {
            if (IsDebugKeySet("logStitch"))
                DebugTrace("Saving new Stitch parameters in maker Note");
            if (!file.UpdateMakerNote(kStitchStrategyMaker))
                DebugTrace("Error updating file with new split/stitch parameters");
        }
    }
    if (IsDebugKeySet("DetectBoColumns")) {
        // Works on a copy of the registered detector and runs after the correction, so it sees
        // corrected samples.
        tBlownColumnDetector detector = GetBlownColumnDetector();
        if (!detector || description == nullptr)
            DebugLog("Warning! CTaskServerImageFileReader::UpdateStitchRecipes() no blown-column detection is "
                     "registered");
        else
            detector(*description, fRawBuffer.get(), fRawWidth, fRawHeight);
    }
}

// The flag is tested first, which saves reading the directory when no scan is running.
bool CTaskServerImageFileReader::IsScanCurrent()
{
    if (!fScanning.load())
        return false;
    return ListingUnchanged();
}

// Copies the stored listing under the lock and reads the folder after releasing it. A listing
// without dates counts as changed.
bool CTaskServerImageFileReader::ListingUnchanged()
{
    CFileSpec folder;
    std::set<std::string> extensions;
    std::vector<CFileSpec> listing;
    std::vector<CDateTime> dates;
    {
        std::lock_guard<std::mutex> lock(fListingMutex);
        if (fListingDates.empty())
            return false;
        folder = fFolderSpec;
        extensions = fExtensions;
        listing = fListing;
        dates = fListingDates;
    }
    if (gStreamFactory == nullptr)
        return false;
    std::vector<CDateTime> now;
    // Uses the same arguments as ReadFolder, so the two listings can be compared. The comparison
    // depends on order: the same files in another order count as a change.
    const std::vector<CFileSpec> current = gStreamFactory->DirectoryContents(folder, extensions, true, &now);
    return current == listing && now == dates;
}

// Returns a copy made under the lock, so the caller can walk it while a scan adds entries.
std::vector<CFileSpec> CTaskServerImageFileReader::GetBusyFiles()
{
    std::lock_guard<std::mutex> lock(fListingMutex);
    return fBusyFiles;
}

// Passes the finished job's outcome on to the handler or the flow. A job without a reader context
// is ignored.
void CTaskServerImageFileReader::FinishTask(CTask* client)
{
    auto* context = client != nullptr ? dynamic_cast<CTaskContextImageFileReader*>(client->GetContext()) : nullptr;
    if (context == nullptr)
        return;
    CCaptureFlowRawData* flow = fFlow;
    if (context->fHandler != nullptr && context->fHandler->GetCaptureFlow() != nullptr)
        flow = context->fHandler->GetCaptureFlow();
    const CFileSpec& spec = context->fFileSpec;
    // A failed or cancelled raw read is still reported, with an empty pointer and kVarERROR, so
    // that the flow learns that no samples will come. Other requests end here without a report.
    if (client->GetState() != CTask::kFinished) {
        fRawBuffer.reset();
        if (context->fRequest == CTaskContextImageFileReader::kReadRaw && flow != nullptr) {
            std::unique_ptr<uint16_t[]> none;
            flow->RawDataRead(spec, none, fRawWidth, fRawHeight, fRawComponents, kVarERROR, false);
        }
        return;
    }
    switch (context->fRequest) {
    case CTaskContextImageFileReader::kReadThumbnail:
    case CTaskContextImageFileReader::kReadPreview:
        if (context->fHandler != nullptr) {
            // Clears the file's pending mark before the thumbnail update below.
            if (std::shared_ptr<CRawImageFile> file = context->fHandler->GetRawImageFile(spec, false))
                *file->ReadPendingFlag() = 0;
            context->fHandler->InvalidatePlatformCache(spec, context->fFrameIndex);
            context->fHandler->UpdateThumbnail(spec, true, true, context->fFrameIndex);
        }
        break;
    case CTaskContextImageFileReader::kReadRaw:
        // The flow gets the owning pointer itself and may take the samples over; the reset that
        // follows frees them if it did not.
        if (fRawBuffer != nullptr && flow != nullptr)
            flow->RawDataRead(spec, fRawBuffer, fRawWidth, fRawHeight, fRawComponents, 0, true);
        fRawBuffer.reset();
        break;
    // The context carries the file objects that ReadFolder collected, so the handler takes the
    // scan's result from there.
    case CTaskContextImageFileReader::kReadDirectory:
        if (context->fHandler != nullptr)
            context->fHandler->FolderScanFinished(*context);
        break;
    default:
        break;
    }
}
