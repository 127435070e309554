/*
 * Carries requests from a host to a camera browser and turns the browser's callbacks into messages
 * back to the host. Replies repeat the messageId of the request; events the host did not ask for
 * go out with 0. The host picks a listed camera by device_id and connects it, and from then on
 * each new image of that camera is announced under a capture id. That id is the key to the pending
 * item, which later info and download requests look up. The camera list, the one connected uuid
 * and the pending items are the state these steps share.
 */
#include "app/ImageCaptureRoduduService.h"

#include "app/AgLuaTE.h"
#include "app/AppDelegate.h"
#include "core/foundation/DebugManager.h"
#include "platform/plist/UserDefaults.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The key of the application's domain that names the cameras to reach by port.
constexpr const char* kSystemCameraPortsKey = "SystemCameraPorts";
// "getCaptureInfo" answers with this size whatever the file's: the host only needs a hint.
constexpr double kCaptureInfoSize = 100000;

std::string Describe(const sSystemCamera& camera)
{
    return camera.name + " at " + camera.port + " (" + camera.uuid + ")";
}

std::string Describe(const sSystemCameraItem& item)
{
    return item.folder + "/" + item.name + ", " + std::to_string(item.fileSize) + " bytes";
}

// UTC text for the log: 0 gives "1970-01-01 00:00:00 +0000". The zone can be literal because
// gmtime_r yields UTC. The "?" stays when gmtime_r cannot express the time.
std::string DateText(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    char text[40] = "?";
    if (gmtime_r(&t, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

// Shared by the listDevices reply and the deviceAdded event, so both describe a camera with the
// same fields. The uuid sent here as device_id is what the host hands back to connect or
// disconnect.
std::unique_ptr<AgLuaTETable> CameraInfo(const sSystemCamera& camera)
{
    auto info = std::make_unique<AgLuaTETable>();
    info->SetValue("device_id", std::make_unique<AgLuaTEString>(camera.uuid));
    info->SetValue("name", std::make_unique<AgLuaTEString>(camera.name));
    return info;
}

// The non-empty text under "device_id" of a table, else none.
std::optional<std::string> DeviceIdFromTable(const AgLuaTE* messageData)
{
    // The type test has to come before the cast below, which does no checking of its own.
    if (messageData == nullptr || messageData->GetType() != kAgLuaTETable)
        return std::nullopt;
    const AgLuaTE* value = static_cast<const AgLuaTETable*>(messageData)->GetValue("device_id");
    if (value == nullptr || value->GetType() != kAgLuaTEString || value->StringValue().empty())
        return std::nullopt;
    return value->StringValue();
}

// The extension of a camera's file name, with its dot, when it is a plain short word.
std::string Extension(const std::string& name)
{
    size_t dot = name.rfind('.');
    // The lengths include the dot, so one to eight characters may follow it: ".CR2" has length 4
    // and passes, "photo." leaves length 1 and gives no extension.
    if (dot == std::string::npos || name.size() - dot < 2 || name.size() - dot > 9)
        return "";
    // isalnum is undefined for negative values, hence the cast for bytes above 0x7F.
    for (size_t i = dot + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return "";
    return name.substr(dot);
}

}  // namespace

// "DCIM/100/IMG_1.CR2" becomes "IMG_1.CR2". A leading dot also causes replacement: with id 7,
// ".jpg" and "a..b.jpg" both become "capture-7.jpg".
std::string SafeDownloadName(const std::string& cameraName, int32_t captureId)
{
    size_t slash = cameraName.rfind('/');
    std::string last = slash == std::string::npos ? cameraName : cameraName.substr(slash + 1);
    bool unsafe = last.empty() || last.find("..") != std::string::npos || last[0] == '.';
    for (unsigned char c : last)
        unsafe = unsafe || c < 0x20 || c == 0x7F;
    if (!unsafe)
        return last;
    // Extension() accepts only alphanumeric characters after the dot, so the part kept from a
    // rejected name cannot bring back what it was rejected for.
    return "capture-" + std::to_string(captureId) + Extension(last);
}

ImageCaptureRoduduService::ImageCaptureRoduduService(CRunLoop& loop, std::vector<std::string> namedPorts)
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would be made in the root directory.
    std::string folder = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/Lumigrade-downloads-XXXXXX";
    // mkdtemp replaces the X characters in place, so folder holds the real name only after it
    // succeeds. On failure mDownloadFolder stays empty, which startDownload tests before each
    // request.
    if (mkdtemp(folder.data()) != nullptr)
        mDownloadFolder = folder;
    else
        DebugLog("Error! ImageCaptureRoduduService() cannot make the downloads folder %s: %s", folder.c_str(),
                 std::strerror(errno));
    // The browser reports to this object as its delegate. It is started last, so that its
    // callbacks find the downloads folder already settled.
    mDeviceBrowser = CreateSystemCameraBrowser(loop, *this, std::move(namedPorts));
    mDeviceBrowser->Start();
}

ImageCaptureRoduduService::~ImageCaptureRoduduService()
{
    // mDeviceBrowser is the first member declared and so the last destroyed, after the camera list
    // and the pending items its callbacks use. It is told to stop here, while those still exist.
    shutDown();
}

// Always answers, with an empty devices table when no camera is listed.
void ImageCaptureRoduduService::listDevicesWithMessageId(int32_t messageId, const AgLuaTE*)
{
    auto devices = std::make_unique<AgLuaTETable>();
    int32_t key = 1;
    for (const sSystemCamera& camera : mCameras) {
        devices->SetValue(std::make_unique<AgLuaTENumber>(key), CameraInfo(camera));
        key += 2;
    }
    AgLuaTETable reply;
    reply.SetValue("devices", std::move(devices));
    SendRoduduMessage(messageId, "ok", &reply);
}

void ImageCaptureRoduduService::getDeviceInfoWithMessageId(int32_t, const AgLuaTE*) {}

// Keeps at most one camera connected. The new uuid is recorded when the session is requested, not
// when it opens, and the callbacks compare against it to tell whether they concern the current
// camera.
void ImageCaptureRoduduService::connectDeviceWithMessageId(int32_t, const AgLuaTE* messageData)
{
    std::optional<std::string> uuid = DeviceIdFromTable(messageData);
    // Connecting the camera that is already connected does nothing, so its connect time, and with
    // it the limit for new files, stays as it was.
    if (!uuid || cameraForUUID(*uuid) == nullptr || mConnectedCamera == uuid)
        return;
    // Switching cameras closes the old session before the new one is requested.
    if (mConnectedCamera)
        mDeviceBrowser->RequestCloseSession(*mConnectedCamera);
    mConnectedCamera = uuid;
    mDeviceBrowser->RequestOpenSession(*uuid);
    // Taken from the host computer's clock; cameraDidAddItem adds the camera's offset before
    // comparing it with file times.
    mCameraConnectTime = static_cast<int64_t>(std::time(nullptr));
    // The camera's clock is read as its session opens (deviceDidOpenSession).
    mCameraOffset = 0;
}

// Ignores any camera but the connected one. Pending items are kept, so captures already announced
// can still be looked up by id after a disconnect.
void ImageCaptureRoduduService::disconnectDeviceWithMessageId(int32_t, const AgLuaTE* messageData)
{
    std::optional<std::string> uuid = DeviceIdFromTable(messageData);
    if (!uuid || mConnectedCamera != uuid)
        return;
    mDeviceBrowser->RequestCloseSession(*uuid);
    mConnectedCamera.reset();
}

// Sends no reply; a new picture reaches the host through cameraDidAddItem.
void ImageCaptureRoduduService::doCaptureWithMessageId(int32_t, const AgLuaTE*)
{
    if (mConnectedCamera)
        mDeviceBrowser->RequestTakePicture(*mConnectedCamera);
}

void ImageCaptureRoduduService::downloadThumbnailWithMessageId(int32_t, const AgLuaTE*) {}

void ImageCaptureRoduduService::getCaptureInfoWithMessageId(int32_t messageId, const AgLuaTE* messageData)
{
    int32_t captureId = 0;
    // An unknown or already downloaded capture id gets no reply.
    const sPendingItem* pending = pendingItemForMessage(messageData, captureId);
    if (pending == nullptr)
        return;
    AgLuaTETable reply;
    reply.SetValue("capture_id", std::make_unique<AgLuaTENumber>(captureId));
    reply.SetValue("size", std::make_unique<AgLuaTENumber>(kCaptureInfoSize));
    reply.SetValue("szFileName", std::make_unique<AgLuaTEString>(pending->item.name));
    SendRoduduMessage(messageId, "ok", &reply);
}

void ImageCaptureRoduduService::startDownloadWithMessageId(int32_t, const AgLuaTE* messageData)
{
    int32_t captureId = 0;
    const sPendingItem* pending = pendingItemForMessage(messageData, captureId);
    if (pending == nullptr)
        return;
    if (mDownloadFolder.empty()) {
        DebugLog("Error! ImageCaptureRoduduService::startDownload() capture %d: no downloads folder", captureId);
        return;
    }
    // The capture id travels along as the context and comes back in didDownloadFile, which has no
    // other way to tell which capture was finished.
    mDeviceBrowser->RequestDownloadFile(pending->cameraUUID, pending->item, mDownloadFolder,
                                        SafeDownloadName(pending->item.name, captureId), captureId);
}

void ImageCaptureRoduduService::getCameraSettingsWithMessageId(int32_t, const AgLuaTE*) {}

void ImageCaptureRoduduService::cancelAllRemainingDownloads() {}

// Also run by the destructor, so Stop() is called a second time if the host has already shut the
// service down.
void ImageCaptureRoduduService::shutDown()
{
    if (mDeviceBrowser)
        mDeviceBrowser->Stop();
}

void ImageCaptureRoduduService::deviceBrowserDidAddDevice(const sSystemCamera& camera)
{
    DebugLog("deviceBrowser:didAddDevice:moreComing: \n%s\n", Describe(camera).c_str());
    // Cameras that cannot take pictures are logged but not listed, so connectDevice finds no such
    // uuid and ignores it.
    if (camera.capabilities.takePicture)
        addCamera(camera);
}

void ImageCaptureRoduduService::deviceBrowserDidRemoveDevice(const sSystemCamera& camera)
{
    DebugLog("deviceBrowser:didRemoveDevice: \n%s\n", Describe(camera).c_str());
    if (camera.capabilities.takePicture)
        removeCamera(camera);
}

void ImageCaptureRoduduService::deviceDidOpenSession(const sSystemCamera& camera, const std::string& error,
                                                     int64_t timeOffset)
{
    DebugLog("device:didOpenSessionWithError: \n");
    DebugLog("  device: %s\n", Describe(camera).c_str());
    DebugLog("  error : %s\n", error.empty() ? "(null)" : error.c_str());
    // The answer may belong to a camera the host has since switched away from; its offset must not
    // be applied to the current one. After an error the offset stays as connectDevice left it.
    if (error.empty() && mConnectedCamera == camera.uuid)
        mCameraOffset = timeOffset;
}

// Only logs: mConnectedCamera is changed where the close is requested, not here.
void ImageCaptureRoduduService::deviceDidCloseSession(const sSystemCamera& camera, const std::string& error)
{
    DebugLog("device:didCloseSessionWithError: \n");
    DebugLog("  device: %s\n", Describe(camera).c_str());
    DebugLog("  error : %s\n", error.empty() ? "(null)" : error.c_str());
}

void ImageCaptureRoduduService::deviceDidEncounterError(const sSystemCamera& camera, const std::string& error)
{
    DebugLog("device: \n%s\ndidEncounterError: \n%s\n", Describe(camera).c_str(), error.c_str());
}

// Announces an image only if it comes from the connected camera and was not created before the
// connection, then keeps it as a pending item under a new capture id.
void ImageCaptureRoduduService::cameraDidAddItem(const sSystemCamera& camera, const sSystemCameraItem& item)
{
    if (mConnectedCamera != camera.uuid)
        return;
    DebugLog("cameraDevice: \n%s\ndidAddItem: \n%s\n", Describe(camera).c_str(), Describe(item).c_str());
    if (!item.isImage)
        return;
    // The sum is the connect time on the camera's clock. With a connect time of 1000 and an offset
    // of 3600 the limit is 4600: a file of 4599 is dropped, one of 4600 is announced. This keeps
    // pictures already on the card from being reported as new.
    if (mCameraConnectTime + mCameraOffset > item.creationTime) {
        DebugLog("File created before camera connected. Creation time: %s. Connect time: %s\n",
                 DateText(item.creationTime).c_str(), DateText(mCameraConnectTime).c_str());
        return;
    }
    // Incrementing past INT32_MAX would be signed overflow, which is undefined.
    if (mLastImageId == INT32_MAX) {
        DebugLog("Error! ImageCaptureRoduduService::cameraDidAddItem() no capture id left for %s", item.name.c_str());
        return;
    }
    // Ids start at 1, so 0 never names a capture and pendingItemForMessage can reject it. The
    // counter is not reset on reconnecting, so an id is not reused while the service lives.
    int32_t captureId = ++mLastImageId;
    AgLuaTETable added;
    added.SetValue("capture_id", std::make_unique<AgLuaTENumber>(captureId));
    added.SetValue("has_sidecar", std::make_unique<AgLuaTENumber>(0));
    added.SetValue("file_name", std::make_unique<AgLuaTEString>(item.name));
    added.SetValue("file_size", std::make_unique<AgLuaTENumber>(static_cast<double>(item.fileSize)));
    SendRoduduMessage(0, "objectWasAdded", &added);
    DebugLog("sending objectWasAdded message with capture ID: %d", captureId);
    sPendingItem& pending = mPendingItems[captureId];
    pending.cameraUUID = camera.uuid;
    pending.item = item;
    pending.item.thumbnail.clear();  // sent once below; the pending item needs no copy
    // Sent after objectWasAdded, so the host already knows the id. The bytes come from item, since
    // the pending copy has just dropped its own.
    if (!item.thumbnail.empty())
        handleThumbnail(item.thumbnail, item, captureId);
}

// The context is the capture id given by startDownload. It is range-checked before the erase
// because narrowing could hit another capture: 4294967297 would become 1.
void ImageCaptureRoduduService::didDownloadFile(const sSystemCameraItem& item, const std::string& error,
                                                const std::string& folder, const std::string& savedName, int64_t context)
{
    std::string path = folder.empty() || savedName.empty() ? std::string() : folder + "/" + savedName;
    DebugLog("didDownloadFile called with:\n");
    DebugLog("  file:        %s\n", Describe(item).c_str());
    DebugLog("  error:       %s\n", error.empty() ? "(null)" : error.c_str());
    DebugLog("  options:     %s\n", path.empty() ? "(none)" : path.c_str());
    DebugLog("  contextInfo: %p\n", reinterpret_cast<void*>(static_cast<intptr_t>(context)));
    // The item stays pending after a failure, so the same capture id can be requested again.
    if (!error.empty() || path.empty())
        return;
    AgLuaTETable complete;
    complete.SetValue("capture_id", std::make_unique<AgLuaTENumber>(static_cast<double>(context)));
    complete.SetValue("file_path", std::make_unique<AgLuaTEString>(path));
    SendRoduduMessage(0, "fileDownloadComplete", &complete);
    // The host has the file now; the item is not kept for ever.
    if (context > 0 && context <= INT32_MAX)
        mPendingItems.erase(static_cast<int32_t>(context));
}

void ImageCaptureRoduduService::addCamera(const sSystemCamera& camera)
{
    // The uuid identifies a camera, so one reported twice is listed and announced once.
    if (cameraForUUID(camera.uuid) != nullptr)
        return;
    mCameras.push_back(camera);
    std::unique_ptr<AgLuaTETable> info = CameraInfo(camera);
    SendRoduduMessage(0, "deviceAdded", info.get());
}

void ImageCaptureRoduduService::removeCamera(const sSystemCamera& camera)
{
    bool listed = false;
    for (auto it = mCameras.begin(); it != mCameras.end(); ++it) {
        if (it->uuid == camera.uuid) {
            mCameras.erase(it);
            listed = true;
            // The erase has invalidated the iterator, so the loop must not go on; addCamera lets
            // in only one entry per uuid anyway.
            break;
        }
    }
    // A camera that was never listed was never announced, so the host is not told of its removal.
    if (!listed)
        return;
    // A camera that has gone takes its items with it.
    std::erase_if(mPendingItems, [&camera](const auto& entry) { return entry.second.cameraUUID == camera.uuid; });
    // No close is requested here, as the device is already gone. Clearing the uuid lets the host
    // connect the same camera again when it returns.
    if (mConnectedCamera == camera.uuid)
        mConnectedCamera.reset();
    AgLuaTETable removed;
    removed.SetValue("device_id", std::make_unique<AgLuaTEString>(camera.uuid));
    SendRoduduMessage(0, "deviceRemoved", &removed);
}

// The pointer goes into mCameras and is valid only until the list next changes; the callers here
// just test it for null.
const sSystemCamera* ImageCaptureRoduduService::cameraForUUID(const std::string& uuid) const
{
    for (const sSystemCamera& camera : mCameras)
        if (camera.uuid == uuid)
            return &camera;
    return nullptr;
}

// Finds the pending item named by a message's capture_id, or null. captureId is set once the id is
// valid, even if nothing is pending under it. The pointer holds until that entry is erased; adding
// others to the map does not move it.
const ImageCaptureRoduduService::sPendingItem* ImageCaptureRoduduService::pendingItemForMessage(const AgLuaTE* messageData,
                                                                                               int32_t& captureId) const
{
    if (messageData == nullptr || messageData->GetType() != kAgLuaTETable)
        return nullptr;
    const AgLuaTE* value = static_cast<const AgLuaTETable*>(messageData)->GetValue("capture_id");
    if (value == nullptr)
        return nullptr;
    double number = value->NumberValue();
    // Out of range or not a number: no capture has that id.
    if (!(number >= INT32_MIN && number <= INT32_MAX))
        return nullptr;
    // The range test above must come first, because converting a double outside the range of
    // int32_t is undefined. Fractions are cut: 3.9 looks up capture 3, and 0.5 becomes 0 and is
    // rejected.
    int32_t id = static_cast<int32_t>(number);
    if (id == 0)
        return nullptr;
    captureId = id;
    auto it = mPendingItems.find(id);
    return it == mPendingItems.end() ? nullptr : &it->second;
}

void ImageCaptureRoduduService::handleThumbnail(const std::vector<uint8_t>& thumbnail, const sSystemCameraItem& item,
                                                int32_t captureId)
{
    std::vector<uint8_t> jpeg = SystemCameraThumbnailAsJpeg(thumbnail);
    // The size is passed to AgLuaTEData as an int32_t, hence the upper limit. Failing here costs
    // only the preview: the capture is already announced and pending, so it can still be
    // downloaded.
    if (jpeg.empty() || jpeg.size() > INT32_MAX) {
        DebugLog("Error! ImageCaptureRoduduService::handleThumbnail() capture %d: the thumbnail cannot be sent as JPEG",
                 captureId);
        return;
    }
    AgLuaTETable message;
    message.SetValue("capture_id", std::make_unique<AgLuaTENumber>(captureId));
    message.SetValue("file_name", std::make_unique<AgLuaTEString>(item.name));
    message.SetValue("file_size", std::make_unique<AgLuaTENumber>(static_cast<double>(item.fileSize)));
    message.SetValue("thumbnail_data", std::make_unique<AgLuaTEData>(jpeg.data(), static_cast<int32_t>(jpeg.size())));
    message.SetValue("image_orientation", std::make_unique<AgLuaTENumber>(item.orientation));
    SendRoduduMessage(0, "thumbnailWasDownloaded", &message);
}

std::unique_ptr<CTetherService> CreateImageCaptureRoduduService(CRunLoop& loop)
{
    std::vector<std::string> ports;
    // Without defaults or without the key the list stays empty, and only autodetected cameras are
    // browsed.
    if (std::shared_ptr<CUserDefaults> defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain)) {
        std::optional<PropertyList::Value> value = defaults->CopyValue(kSystemCameraPortsKey);
        if (value && value->AsArray()) {
            // Entries that are not text, or are empty, are skipped without a warning and the rest
            // are used. Only a value that is no array at all is logged, and even then the service
            // is created.
            for (const PropertyList::Value& port : *value->AsArray())
                if (port.GetKind() == PropertyList::Kind::String && !port.AsString().empty())
                    ports.push_back(port.AsString());
        } else if (value && !value->IsNone()) {
            DebugLog("Warning! CreateImageCaptureRoduduService() \"%s\" is not an array of port names", kSystemCameraPortsKey);
        }
    }
    return std::make_unique<ImageCaptureRoduduService>(loop, std::move(ports));
}
