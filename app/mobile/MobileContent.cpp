// Content requests of the companions: the folder content, image requests, ratings and tiles.
// There is no folder browser and no thumbnail handler in this program: the content is a
// fixed empty root, image requests are recorded and ratings are refused with a log line;
// tiles come through the tile source when one is set.
#include "app/mobile/MobileController.h"

#include "app/mobile/MobileProtocol.h"
#include "core/foundation/DebugManager.h"

using namespace Mobile;
using PropertyList::Value;

namespace {

// Tile and rating share the "Type" field with the image request bits. contentRequest compares the
// whole number with these two first, and what is left over is recorded as image flags.
constexpr int32_t kTypeTile = 4;
constexpr int32_t kTypeRating = 8;
constexpr int32_t kMaxRating = 5;
constexpr const char* kRootName = "Lightroom";

// {"Command" = 5, "Type" = 4, "Scale" = 1, "Path", "Crop", "Image" = the tile's JPEG}.
std::optional<PropertyList::Dictionary> TileReply(const std::string& path, const std::string& crop,
                                                  const std::vector<uint16_t>& pixels, uint32_t width, uint32_t height,
                                                  const std::vector<uint8_t>& profile)
{
    std::vector<uint8_t> jpeg = MobileTile::TileJpeg(pixels, width, height, profile);
    // An empty JPEG means there is nothing to send, and both callers then return without a reply.
    if (jpeg.empty())
        return std::nullopt;
    PropertyList::Dictionary reply = Command(kCmdContent);
    reply[kPath] = Value::String(path);
    reply[kType] = Value::Integer(kTypeTile);
    reply[kScale] = Value::Integer(1);
    // The crop goes back as the text it was asked with, not as the rectangle parsed from it.
    reply["Crop"] = Value::String(crop);
    reply["Image"] = Value::Bytes(std::move(jpeg));
    return reply;
}

}  // namespace

// The path is ignored, so login's empty path and syncClientLocation's root name give the same
// answer. Only the origin flag changes the result: "Type" is 1 for content the server sends
// unasked and 0 otherwise.
PropertyList::Dictionary MobileController::contentCmdForPath(const std::string&, bool serverOrigin) const
{
    PropertyList::Dictionary content = Command(kCmdFolderContent);
    content[kPath] = Value::String(kRootName);
    content[kName] = Value::String(kRootName);
    content["Contents"] = Value::NewArray();
    content[kType] = Value::Integer(serverOrigin ? 1 : 0);
    return content;
}

void MobileController::syncClientLocation(MobileClient* client)
{
    // With the sync turned off, requestedLocation also stays as it was.
    if (noClientLocationSync)
        return;
    for (const std::unique_ptr<MobileClient>& c : _clients) {
        if (client != nullptr && c.get() != client)
            continue;
        c->sendCommand(contentCmdForPath(kRootName, true));
        c->requestedLocation.clear();
    }
}

void MobileController::contentRequest(const PropertyList::Dictionary& command, MobileClient* client)
{
    const int32_t type = IntOf(command, kType);
    if (type == kTypeTile) {
        tileRequest(command, client);
        return;
    }
    if (type == kTypeRating) {
        if (!ratingAllowed() || !Has(command, kRating))
            return;
        const std::optional<int32_t> rating = IntIfNumber(command, kRating);
        // Both ends are valid: 0 and 5 pass, -1 and 6 are refused, and so is a value that gives no
        // integer.
        if (!rating || *rating < 0 || *rating > kMaxRating) {
            DebugLog("MobileController::contentRequest() rating refused: not 0 to 5");
            return;
        }
        DebugLog("MobileController::contentRequest() no thumbnail handler is built: the rating is not written");
        return;
    }
    const std::optional<std::string> path = StringOf(command, kPath);
    if (!path || path->empty())
        return;
    // The flags are added to those already noted for the path, so asking twice does not lose the
    // first request.
    client->addImageRequest(type, *path);
    DebugLog("MobileController::contentRequest() no thumbnail handler is built: image request recorded, not answered");
}

// Answers from the cache when the pixels are there; otherwise it notes the request and leaves the
// reply to handleProcessedTile. The crop is parsed and fitted to the image before the cache is
// asked, because the key is made from the resulting pixel rectangle.
void MobileController::tileRequest(const PropertyList::Dictionary& command, MobileClient* client)
{
    const std::optional<std::string> path = StringOf(command, kPath);
    const std::optional<std::string> cropText = StringOf(command, "Crop");
    if (!path || path->empty() || !cropText)
        return;
    const std::optional<MobileTile::sRect> crop = MobileTile::ParseRect(*cropText);
    if (!crop) {
        DebugLog("MobileController::tileRequest() crop refused: not a rectangle");
        return;
    }
    if (_tileSource == nullptr) {
        DebugLog("MobileController::tileRequest() no processed-tile controller is built: the tile is not rendered");
        return;
    }
    IMobileTileSource::sTileFile file;
    if (!_tileSource->TileGeometry(*path, file))
        return;
    const std::optional<MobileTile::sPixelRect> rect =
        MobileTile::TileRect(*crop, file.width, file.height, file.cropLeft, file.cropTop);
    if (!rect) {
        DebugLog("MobileController::tileRequest() crop refused: empty, outside the image or larger than %d pixels",
                 MobileTile::kMaxTileSide);
        return;
    }
    const std::string key = _tileSource->TileKey(*path, *rect);
    uint32_t width = 0, height = 0;
    // The null buffer asks for the size only, so no pixels are copied before it is known that
    // there are some.
    const bool found = _tileSource->FetchCachedTile(key, nullptr, width, height);
    if (!found || width == 0) {
        // The request is noted before the task starts, so handleProcessedTile finds it however
        // soon the tile is done. An entry that is found with width 0 has no pixels yet; the client
        // then waits for it and no second task is launched.
        client->requestTile(key, *cropText);
        if (!found)
            _tileSource->LaunchTileTask(key, *path, *rect);
        return;
    }
    std::vector<uint16_t> pixels;
    // The entry is fetched again with a buffer, and the result is checked again because it need
    // not still be there.
    if (!_tileSource->FetchCachedTile(key, &pixels, width, height))
        return;
    std::optional<PropertyList::Dictionary> reply = TileReply(*path, *cropText, pixels, width, height, _workingProfile);
    if (!reply)
        return;
    client->sendCommand(*reply);
    // An earlier wait for the same key is settled by this reply.
    client->clearTileRequest(key);
}

void MobileController::handleProcessedTile(const std::string& key, const std::string& path,
                                           const std::vector<uint16_t>& pixels, uint32_t width, uint32_t height,
                                           int32_t result)
{
    // A failed tile sends nothing and leaves the requests noted.
    if (result != 0 || _clients.empty())
        return;
    const std::string* crop = nullptr;
    for (const std::unique_ptr<MobileClient>& c : _clients) {
        // The loop does not stop at the first match, so with several askers the last one in the
        // list supplies the crop text.
        if (const std::string* asked = c->tileRequestForKey(key))
            crop = asked;
    }
    if (crop == nullptr)
        return;
    // The reply must be complete before the loop below, since clearTileRequest frees the string
    // that crop points to.
    std::optional<PropertyList::Dictionary> reply = TileReply(path, *crop, pixels, width, height, _workingProfile);
    if (!reply)
        return;
    for (const std::unique_ptr<MobileClient>& c : _clients) {
        c->sendCommand(*reply);
        c->clearTileRequest(key);
    }
}
