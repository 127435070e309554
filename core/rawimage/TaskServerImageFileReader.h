#pragma once
// CTaskServerImageFileReader "ImageFile Reader" (kind 5): the slow reads of the browser and
// the capture flow on one worker thread. Request 0 lists a folder and creates the file
// objects of its files, 1 only refreshes a thumbnail when it finishes, 2 fills the 8-bit
// preview cache, 3 reads the whole raw data of a file for the capture flow. Each job is a
// CTaskContextImageFileReader; its results reach the browser and the capture flow through
// the context and FinishTask, which runs on the polling thread.

#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/ImageCache.h"
#include "core/foundation/TaskServer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CCaptureFlowRawData;
class CProgressBackground;
class CRawImageFile;
class CThumbnailHandler;
struct sRawDescription;

/// Kind 5: one request of the image file reader.
class CTaskContextImageFileReader : public CTaskContext {
public:
    enum eRequest : uint32_t { kReadDirectory = 0, kReadThumbnail = 1, kReadPreview = 2, kReadRaw = 3 };

    /// The browser is not owned and may be null. The reference is what the thumbnail request
    /// passes; nothing reads it. The given list (may be null) is owned from now on.
    CTaskContextImageFileReader(CThumbnailHandler* handler, int32_t reference, uint32_t request,
                                const CFileSpec& file, std::unique_ptr<std::vector<CFileSpec>> givenFiles = nullptr);
    ~CTaskContextImageFileReader() override;

    CFileSpec GetFileSpec() const { return fFileSpec; }
    /// Appends a file object; an empty one is not added.
    void AddFile(std::shared_ptr<CRawImageFile> file);
    void ClearFiles() { fFiles.clear(); }

    CThumbnailHandler* fHandler;
    uint32_t fRequest;
    CFileSpec fFileSpec;
    /// The file objects a folder scan created, in listing order.
    std::vector<std::shared_ptr<CRawImageFile>> fFiles;
    /// The cache that a preview request fills; not owned.
    CImageCacheTemplate<unsigned char>* fPreviewCache = nullptr;
    /// Files the caller of a folder scan gives; handed to the browser when the scan ends.
    std::unique_ptr<std::vector<CFileSpec>> fGivenFiles;
    /// The file is a platform image or movie (kinds 4 and 5).
    bool fPlatformFile = false;
    /// What a folder scan walks through: the listing, or the caller's list of a collection.
    std::vector<CFileSpec> fFileList;
    /// The frame of a raw video to read; -1 for none.
    int32_t fFrameIndex = -1;
    int32_t fReference;
};

/// The blown-column detection of the tone layer over a raw buffer of width x height samples.
using tBlownColumnDetector =
    std::function<void(const sRawDescription& description, uint16_t* raw, uint32_t width, uint32_t height)>;
/// Registers (empty: removes) the detection that the debug key "DetectBoColumns" runs after a
/// raw read.
void SetBlownColumnDetector(tBlownColumnDetector detector);
/// The registered detection; empty while none is.
tBlownColumnDetector GetBlownColumnDetector();

class CTaskServerImageFileReader : public CTaskServer {
public:
    static constexpr uint32_t kKind = 5;
    /// The path of a collection whose file list the caller gives in fFileList.
    static constexpr const char* kQuickCollectionPath = ".*collection*/Quick Collection";
    /// The most samples a raw read allocates.
    static constexpr uint64_t kMaxRawSamples = 0x7FFFFFFF;

    /// The capture flow (not owned, may be null) receives raw reads of requests that have no
    /// browser or whose browser names no capture flow.
    explicit CTaskServerImageFileReader(CCaptureFlowRawData* flow = nullptr);
    ~CTaskServerImageFileReader() override;

    void RunTask() override;
    /// On the polling thread after a client's done reply: hands raw data on, refreshes
    /// thumbnails, reports a finished scan.
    void FinishTask(CTask* client) override;

    /// Request 0: lists the folder (unless it is the collection) and creates the file objects
    /// of files the browser does not hold unchanged. 0, or 3 when cancelled.
    int16_t ReadFolder(CTaskContextImageFileReader& context);
    /// Request 2: the file's 8-bit preview into the context's cache. 0, or -1.
    int16_t ReadPreview(CTaskContextImageFileReader& context);
    /// Request 3: the file's raw samples into the raw buffer. 0, or -1. Also called directly
    /// by a server that reads raw data for itself.
    int16_t ReadRaw(CTaskContextImageFileReader& context);
    /// Whether a scan runs over a folder whose files and dates are those of its listing, so
    /// that no new scan is needed. Any thread.
    bool IsScanCurrent();

    /// The samples of the last raw read, kept until FinishTask hands them on or a caller of
    /// ReadRaw takes them.
    std::unique_ptr<uint16_t[]>& GetRawBuffer() { return fRawBuffer; }
    uint32_t GetRawCount() const { return fRawCount; }
    uint32_t GetRawWidth() const { return fRawWidth; }
    uint32_t GetRawHeight() const { return fRawHeight; }
    uint32_t GetRawComponents() const { return fRawComponents; }
    std::vector<CFileSpec> GetBusyFiles();
    /// How long a scan waits for a file that is being copied (1000 ms).
    void SetTransferWait(uint32_t milliseconds) { fTransferWaitMs = milliseconds; }
    CProgressBackground* GetProgress() const { return fProgress.get(); }

private:
    /// The stitch correction of a single-shot capture's raw buffer; its new recipes are
    /// stored in the file.
    void UpdateStitchRecipes(CRawImageFile& file);
    /// The debug dumps of a raw read ("DumpReadRaw", "CreateFakeRaw").
    void DumpRawRead();
    bool ListingUnchanged();

    std::unique_ptr<CProgressBackground> fProgress;
    CCaptureFlowRawData* fFlow;
    // The raw buffer and its sizes pass from the worker to the polling thread only through
    // the done reply.
    std::unique_ptr<uint16_t[]> fRawBuffer;
    uint32_t fRawCount = 0;
    uint32_t fRawWidth = 0;
    uint32_t fRawHeight = 0;
    uint32_t fRawComponents = 0;
    std::vector<CFileSpec> fBusyFiles;  // worker thread only
    // Cleared before the listing changes and set only once it and the file list are
    // complete, so that a reader that sees it set may read the listing.
    std::atomic<bool> fScanning{false};
    std::mutex fListingMutex;  // guards fListing, fListingDates, fFolderSpec, fExtensions
    std::vector<CFileSpec> fListing;
    std::vector<CDateTime> fListingDates;
    CFileSpec fFolderSpec;
    std::set<std::string> fExtensions;
    uint32_t fTransferWaitMs = 1000;
};
