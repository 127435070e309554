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
    message.clear();
    DebugTrace("Warning! CThumbnailHandler::NewCaptureFileName() the browser names no captures");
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

void CThumbnailHandler::SetCurrentFile(const CFileSpec&) {}
