#include "core/rawimage/ThumbnailHandler.h"

#include "core/foundation/DebugManager.h"

int32_t CThumbnailHandler::PeriodicTick()
{
    DebugTrace("Warning! CThumbnailHandler::PeriodicTick() the browser gives no tick");
    return 0;
}

void CThumbnailHandler::LoadPendingThumbnails(int32_t count)
{
    DebugTrace("Warning! CThumbnailHandler::LoadPendingThumbnails(%d) the browser loads no thumbnails", count);
}

void CThumbnailHandler::ExportNewFiles(const std::vector<CFileSpec>& files)
{
    DebugTrace("Warning! CThumbnailHandler::ExportNewFiles() the browser exports none of %zu files", files.size());
}

void CThumbnailHandler::PutFileFirst(const CFileSpec& file)
{
    DebugTrace("Warning! CThumbnailHandler::PutFileFirst() the browser lists no %s", file.GetFullPath().c_str());
}

bool CThumbnailHandler::StopWatchingFolder()
{
    return false;
}

void CThumbnailHandler::StartWatchingFolder() {}

CFileSpec CThumbnailHandler::GetNewestAnnounced()
{
    return {};
}

void CThumbnailHandler::DropNewestAnnounced() {}

CFileSpec CThumbnailHandler::MakeNewCaptureFile(std::string& message)
{
    message.clear();
    DebugTrace("Warning! CThumbnailHandler::MakeNewCaptureFile() the browser names no captures");
    return {};
}

uint64_t CThumbnailHandler::GetCaptureFolderSpace()
{
    return 20000000;
}

bool CThumbnailHandler::IsCaptureFolderReadOnly()
{
    return false;
}

void CThumbnailHandler::SelectFile(const CFileSpec&) {}
