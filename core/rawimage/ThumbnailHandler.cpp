/*
 * Gives the browser calls that are not pure virtual a base body, so that an implementation can
 * leave them out. Apart from the fixed amount of free space, the answers mean that nothing was
 * done or found: an empty file or pointer, false, -1, or 0. Some bodies write a trace or log line
 * first, while the others stay silent. No state is kept, so no call depends on an earlier one.
 */
#include "core/rawimage/ThumbnailHandler.h"

#include "core/foundation/DebugManager.h"

int32_t CThumbnailHandler::PeriodicTick()
{
    DebugTrace("Warning! CThumbnailHandler::PeriodicTick() the browser gives no tick");
    return 0;
}

void CThumbnailHandler::ReadVisiblePreviews(int32_t count)
{
    DebugTrace("Warning! CThumbnailHandler::ReadVisiblePreviews(%d) the browser loads no thumbnails", count);
}

void CThumbnailHandler::AutoExportNewFiles(const std::vector<CFileSpec>& files, const std::vector<CFileSpec>&)
{
    DebugTrace("Warning! CThumbnailHandler::AutoExportNewFiles() the browser exports none of %zu files", files.size());
}

void CThumbnailHandler::PutFileFirst(const CFileSpec& file)
{
    DebugTrace("Warning! CThumbnailHandler::PutFileFirst() the browser lists no %s", file.GetFullPath().c_str());
}

// False says that no watch was running, so a caller that goes by it has none to restore with
// SubscribeFolder.
bool CThumbnailHandler::UnSubscribeFolder()
{
    return false;
}

void CThumbnailHandler::SubscribeFolder() {}

CFileSpec CThumbnailHandler::GetNewestAnnounced()
{
    return {};
}

void CThumbnailHandler::DropNewestAnnounced() {}

CFileSpec CThumbnailHandler::NewCaptureFileName(std::string& message)
{
    // Clearing the out parameter keeps a text left from an earlier call from being shown next to
    // the empty result.
    message.clear();
    DebugTrace("Warning! CThumbnailHandler::NewCaptureFileName() the browser names no captures");
    return {};
}

uint64_t CThumbnailHandler::GetCaptureFolderSpace()
{
    // In units of 1000 bytes this is 20 GB, so a caller that compares a capture's size with it
    // does not take a missing folder for a full disk.
    return 20000000;
}

bool CThumbnailHandler::IsCaptureFolderReadOnly()
{
    return false;
}

void CThumbnailHandler::SetCurrentFile(const CFileSpec&) {}

std::shared_ptr<CRawImageFile> CThumbnailHandler::GetFileAtIndex(int32_t)
{
    return nullptr;
}

int32_t CThumbnailHandler::GetFirstSelectedIndex()
{
    // Index 0 is the first entry, so no selection needs a negative value.
    return -1;
}

int32_t CThumbnailHandler::GetLastSelectedIndex()
{
    return -1;
}

CFileSpec CThumbnailHandler::GetShownFolder()
{
    return CFileSpec();
}

void CThumbnailHandler::RefreshFile(const CFileSpec&) {}

bool CThumbnailHandler::TrashFile(const CFileSpec& file)
{
    DebugLog("CThumbnailHandler::TrashFile() no browser moves %s to the trash", file.GetFullPath().c_str());
    // The file is still in place, so a caller must not drop its entries on this result.
    return false;
}

void CThumbnailHandler::RemoveFile(const CFileSpec&) {}

void CThumbnailHandler::RefreshFull() {}

int32_t CThumbnailHandler::RenameFile(const std::shared_ptr<CRawImageFile>&, const std::string& newName, bool)
{
    DebugTrace("Warning! CThumbnailHandler::RenameFile() the browser renames no file to %s", newName.c_str());
    return -1;
}

void* CThumbnailHandler::GetProgressWindow()
{
    return nullptr;
}

void CThumbnailHandler::ProgressEnded() {}

std::shared_ptr<CRawImageFile> CThumbnailHandler::CreateImageFile(const CFileSpec&, int32_t)
{
    return nullptr;
}

void CThumbnailHandler::AddRawImageFile(std::shared_ptr<CRawImageFile>) {}

int16_t CThumbnailHandler::ImportFiles(const std::vector<std::shared_ptr<CRawImageFile>>& files, const CFileSpec&,
                                       CTokenNameHandler*, std::shared_ptr<void>, CStreamable*, CProgress*, int32_t,
                                       void*, std::vector<CFileSpec>*, CTask*, int32_t)
{
    DebugLog("Error! CThumbnailHandler::ImportFiles() the browser imports none of %zu files", files.size());
    // The list of written files is not touched here, so callers have to go by the negative result.
    return -1;
}

void CThumbnailHandler::FinishedImporting(const CFileSpec&, const std::vector<CFileSpec>&, int32_t) {}

int32_t CThumbnailHandler::PrepareSourceForSave(const CFileSpec& source, const std::shared_ptr<CImageSetting>&,
                                                CProgress*, CFileSpec*)
{
    DebugTrace("Warning! CThumbnailHandler::PrepareSourceForSave() the browser leaves %s as it is",
               source.GetFullPath().c_str());
    // Zero is a success: the source can be rendered as it is. The replacement is not written, so
    // it keeps what the caller put there.
    return 0;
}

void CThumbnailHandler::AddWritingFile(const CFileSpec&) {}

void CThumbnailHandler::RemoveWritingFile(const CFileSpec&) {}

void CThumbnailHandler::SetFileProgress(const CFileSpec&, int32_t) {}

void CThumbnailHandler::AddArrivingFile(const CFileSpec&) {}

void CThumbnailHandler::RemoveArrivingFile(const CFileSpec&) {}

void CThumbnailHandler::ExportBatchItemDone(const std::vector<CFileSpec>&, const CFileSpec&, int32_t, bool) {}

void CThumbnailHandler::FinishExportJob(CExportJob* job)
{
    // The job's class is only declared here, so the job can be logged by address but not looked
    // into.
    DebugLog("Error! CThumbnailHandler::FinishExportJob() the browser finishes no export job %p", static_cast<void*>(job));
}
