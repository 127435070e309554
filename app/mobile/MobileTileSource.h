#pragma once
// Where the companion's tiles come from: the raw files and the processed-tile controller,
// seen through the few calls the server makes. The program has none yet; until one is set,
// tile requests are logged and not answered.

#include "app/mobile/MobileTile.h"

#include <cstdint>
#include <string>
#include <vector>

class IMobileTileSource {
public:
    struct sTileFile {
        double width = 0, height = 0;   // after rotation and keystone, uncropped
        double cropLeft = 0, cropTop = 0;  // the relative crop's origin (0 to 1)
    };
    virtual ~IMobileTileSource() = default;
    /// The file's size and crop origin; false when there is no such file.
    virtual bool TileGeometry(const std::string& path, sTileFile& file) = 0;
    /// The cache key of the file's tile of that rectangle (with the file's current settings).
    virtual std::string TileKey(const std::string& path, const MobileTile::sPixelRect& rect) = 0;
    /// Whether the cache holds the tile (width 0 while it is being processed); its pixels,
    /// width x height x 3 16-bit samples, when pixels is given.
    virtual bool FetchCachedTile(const std::string& key, std::vector<uint16_t>* pixels, uint32_t& width,
                                 uint32_t& height) = 0;
    /// Starts processing the tile; the server's handleProcessedTile follows on the main loop.
    virtual void LaunchTileTask(const std::string& key, const std::string& path, const MobileTile::sPixelRect& rect) = 0;
};
