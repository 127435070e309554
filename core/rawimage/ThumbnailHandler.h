#pragma once
// What the image file reader needs of the layers above it: the browser (CThumbnailHandler),
// whose file lists a folder scan fills and whose previews a read refreshes, and the capture
// flow (CCaptureFlowRawData), which receives the raw data read for it. The browser and the
// capture flow implement these interfaces; the reader only calls them.

#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CExportJob;
class CImageSetting;
class CProgress;
class CRawImageFile;
class CStreamable;
class CTask;
class CTaskContextImageFileReader;
class CTokenNameHandler;

/// The capture flow's side of a "Read raw" request.
class CCaptureFlowRawData {
public:
    virtual ~CCaptureFlowRawData() = default;
    /// The raw samples of a file (width x height x components), or no buffer with a negative
    /// result when the read failed. With takeOver the flow may take the buffer, leaving the
    /// caller's pointer empty; otherwise it copies what it keeps.
    virtual void RawDataRead(const CFileSpec& file, std::unique_ptr<uint16_t[]>& buffer, uint32_t width,
                             uint32_t height, uint32_t components, ResultCode result, bool takeOver) = 0;
};

/// The browser as the image file reader sees it. The reader calls these from its worker
/// thread (the folder scan) and from the polling thread (the finish of a request): an
/// implementation guards its file lists against its own use of them on the main thread.
class CThumbnailHandler {
public:
    virtual ~CThumbnailHandler() = default;
    /// The browser's file object for the file (main or scratch list); empty when it has none.
    virtual std::shared_ptr<CRawImageFile> GetRawImageFile(const CFileSpec& file, bool flag) = 0;
    /// The file's creation and modification dates; false (dates untouched) when they cannot
    /// be read.
    virtual bool FileTimeInfo(const CFileSpec& file, CDateTime& created, CDateTime& modified) = 0;
    /// True while the file is still being copied into the folder.
    virtual bool IsFileInTransfer(const CFileSpec& file) = 0;
    /// True while the program itself writes the file (a save or an import).
    virtual bool IsBeingWritten(const CFileSpec& file) = 0;
    /// A new file object for the file; empty when the browser shows no such file.
    virtual std::shared_ptr<CRawImageFile> CreateRawImageFile(const CFileSpec& file, bool flag) = 0;
    /// Clears the found mark (the imported flag) of every file of the main list.
    virtual void ClearFoundMarks() = 0;
    /// A folder scan ended without a cancel: its new file objects are in the context.
    virtual void FolderScanFinished(CTaskContextImageFileReader& context) = 0;
    virtual void InvalidatePlatformCache(const CFileSpec& file, int32_t frame) = 0;
    virtual void UpdateThumbnail(const CFileSpec& file, bool dontRead, bool dontCreate, int32_t frame) = 0;
    /// Makes the preview of a platform image or movie: 0 when there is one, else kVarERROR.
    virtual ResultCode LoadPlatformPreview(const CFileSpec& file) = 0;
    /// The capture flow that receives raw data read for this browser; null when none.
    virtual CCaptureFlowRawData* GetCaptureFlow() = 0;

    // What the capture flow asks of the browser. Until the browser implements them they
    // log a line and report that nothing was done.
    /// The periodic tick the flow gives every 51st poll (folder information); its result.
    virtual int32_t PeriodicTick();
    /// Loads up to count pending thumbnails.
    virtual void ReadVisiblePreviews(int32_t count);
    /// Offers newly written files to automatic export, but for the excluded ones.
    virtual void AutoExportNewFiles(const std::vector<CFileSpec>& files, const std::vector<CFileSpec>& excluded);
    /// Puts a file first in the list and shows it.
    virtual void PutFileFirst(const CFileSpec& file);
    /// Stops watching the shown folder; whether it was watching.
    virtual bool UnSubscribeFolder();
    virtual void SubscribeFolder();
    /// The newest of the captures announced to the browser; empty when none.
    virtual CFileSpec GetNewestAnnounced();
    /// Drops the newest announced capture.
    virtual void DropNewestAnnounced();
    /// The file for the next capture (message: a text to show afterwards); empty when the
    /// browser does not name captures.
    virtual CFileSpec NewCaptureFileName(std::string& message);
    /// Free space of the capture folder in units of 1000 bytes; 20,000,000 without a folder.
    virtual uint64_t GetCaptureFolderSpace();
    /// The capture folder exists and cannot be written.
    virtual bool IsCaptureFolderReadOnly();
    virtual void SetCurrentFile(const CFileSpec& file);

    // The browser's lists and selection.
    /// The entry at an index of the main list; empty when there is none.
    virtual std::shared_ptr<CRawImageFile> GetFileAtIndex(int32_t index);
    /// The first and the last selected index of the main list; -1 without a selection.
    virtual int32_t GetFirstSelectedIndex();
    virtual int32_t GetLastSelectedIndex();
    /// The folder the browser shows; empty when it shows none.
    virtual CFileSpec GetShownFolder();
    /// Refreshes the entries that show the file.
    virtual void RefreshFile(const CFileSpec& file);
    /// Moves the file to the trash, asking the user when that fails; whether it is gone. The
    /// base moves nothing (logged).
    virtual bool TrashFile(const CFileSpec& file);
    /// Removes the file's entries from the lists.
    virtual void RemoveFile(const CFileSpec& file);
    /// Reads the shown folder again, whole.
    virtual void RefreshFull();
    /// Renames a file (its extension kept) and its entries; non-zero when the rename failed.
    /// first is true until a rename of the same batch has failed.
    virtual int32_t RenameFile(const std::shared_ptr<CRawImageFile>& file, const std::string& newName, bool first);
    /// Where a progress of the browser shows (not owned); null when it has none.
    virtual void* GetProgressWindow();
    /// A progress of the browser's files ended.
    virtual void ProgressEnded();

    // Imports.
    /// An image-file object for a file that is not a raw file (a platform image or a movie);
    /// empty when the browser makes none.
    virtual std::shared_ptr<CRawImageFile> CreateImageFile(const CFileSpec& file, int32_t flag);
    /// Puts a file object into the main list.
    virtual void AddRawImageFile(std::shared_ptr<CRawImageFile> file);
    /// Copies the files into the destination under the names the handler gives; the files
    /// written go into written. 0 or positive on success, -14 when calibration data is
    /// missing, -2 and other negative values on other failures; -1 (logged) until the
    /// browser imports.
    virtual int16_t ImportFiles(const std::vector<std::shared_ptr<CRawImageFile>>& files, const CFileSpec& destination,
                                CTokenNameHandler* nameHandler, std::shared_ptr<void> shared, CStreamable* record,
                                CProgress* progress, int32_t value, void* camera, std::vector<CFileSpec>* written,
                                CTask* task, int32_t option);
    /// An import into the folder ended well with those files.
    virtual void FinishedImporting(const CFileSpec& folder, const std::vector<CFileSpec>& files, int32_t value);

    // Saves. Until the browser implements them they log a line (the preparation) or do
    // nothing.
    /// Readies source for a save (a temporary raw copy with its setting, for one); replacement
    /// receives the copy when one was made. 0 when the source can be rendered as it is or
    /// from the copy.
    virtual int32_t PrepareSourceForSave(const CFileSpec& source, const std::shared_ptr<CImageSetting>& setting,
                                         CProgress* progress, CFileSpec* replacement);
    /// The file is being written by a save; RemoveWritingFile ends that.
    virtual void AddWritingFile(const CFileSpec& file);
    virtual void RemoveWritingFile(const CFileSpec& file);
    /// The file's progress mark: 0..100 while it renders, -2 while it waits, -1 none.
    virtual void SetFileProgress(const CFileSpec& file, int32_t percent);
    /// A file that is about to show up in the shown folder, and its removal from that list.
    virtual void AddArrivingFile(const CFileSpec& file);
    virtual void RemoveArrivingFile(const CFileSpec& file);
    /// One output of an export batch ended (finished or not).
    virtual void ExportBatchItemDone(const std::vector<CFileSpec>& sources, const CFileSpec& output, int32_t batchKey,
                                     bool finished);
    /// Writes the completed job's file, deletes its raw files when its delete flag is still
    /// set, and deletes the job.
    virtual void FinishExportJob(CExportJob* job);
};
