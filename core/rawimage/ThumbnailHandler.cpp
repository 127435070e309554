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
