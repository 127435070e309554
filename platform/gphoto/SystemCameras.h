#pragma once
// The cameras the system finds, over libgphoto2: a device browser that reports cameras as
// they come and go, sessions on them, captures, the items they add and downloads of those
// items. Every libgphoto2 call blocks, so they all run on one worker thread that the
// browser owns; every result reaches the delegate through the run loop it was made with.
//
// Cameras come from libgphoto2's autodetection every 2 seconds and from the ports named to
// the browser ("ptpip:127.0.0.2"; network cameras are never autodetected). A named port is
// present while it accepts a connection; a camera whose session fails with an input/output
// error is gone until it answers again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CRunLoop;

/// What a camera can do, from its driver's abilities.
struct sSystemCameraCapabilities {
    bool takePicture = false;
    bool deleteOneFile = false;
    bool deleteAllFiles = false;
    bool syncClock = false;
    bool receiveFile = false;
    bool eject = false;
};

struct sSystemCamera {
    /// A stable text of the camera's port and model, the same on every run.
    std::string uuid;
    std::string name;
    std::string port;
    sSystemCameraCapabilities capabilities;
};

/// One file a camera holds. Every field comes from the camera and is untrusted.
struct sSystemCameraItem {
    std::string folder;
    std::string name;
    uint64_t fileSize = 0;
    /// Seconds since 1970 by the camera's clock.
    int64_t creationTime = 0;
    /// True when the driver reports an image (its type is image/...).
    bool isImage = false;
    /// EXIF orientation, 1 (upright) unless known.
    int orientation = 1;
    /// The camera's preview of the item as it came (empty when it has none).
    std::vector<uint8_t> thumbnail;
    std::string thumbnailMimeType;
};

/// Receives the browser's reports on the run loop's thread.
class CSystemCameraDelegate {
public:
    virtual ~CSystemCameraDelegate();
    virtual void deviceBrowserDidAddDevice(const sSystemCamera& camera) = 0;
    virtual void deviceBrowserDidRemoveDevice(const sSystemCamera& camera) = 0;
    /// error is empty on success; timeOffset is the camera's clock minus ours in seconds
    /// (0 when the camera tells no time).
    virtual void deviceDidOpenSession(const sSystemCamera& camera, const std::string& error, int64_t timeOffset) = 0;
    virtual void deviceDidCloseSession(const sSystemCamera& camera, const std::string& error) = 0;
    virtual void deviceDidEncounterError(const sSystemCamera& camera, const std::string& error) = 0;
    /// A file that is on the camera when its session opens, or that the camera adds.
    virtual void cameraDidAddItem(const sSystemCamera& camera, const sSystemCameraItem& item) = 0;
    /// A finished download: on success error is empty and folder/savedName name the file.
    virtual void didDownloadFile(const sSystemCameraItem& item, const std::string& error, const std::string& folder,
                                 const std::string& savedName, int64_t context) = 0;
};

class CSystemCameraBrowser {
public:
    virtual ~CSystemCameraBrowser();

    /// Starts the worker thread and the first scan.
    virtual void Start() = 0;
    /// Stops and joins the worker; open sessions are closed. Nothing more is reported.
    virtual void Stop() = 0;

    virtual void RequestOpenSession(const std::string& uuid) = 0;
    virtual void RequestCloseSession(const std::string& uuid) = 0;
    virtual void RequestTakePicture(const std::string& uuid) = 0;
    /// Downloads the item into folder as fileName, which must be one plain path component.
    /// The file is written under a temporary name in folder and renamed when it is whole;
    /// a name already taken gets the context number added before its extension.
    virtual void RequestDownloadFile(const std::string& uuid, const sSystemCameraItem& item, const std::string& folder,
                                     const std::string& fileName, int64_t context) = 0;
};

/// The browser over libgphoto2. delegate must outlive it; namedPorts are libgphoto2 port
/// paths ("ptpip:HOST", "ptpip:HOST:PORT").
std::unique_ptr<CSystemCameraBrowser> CreateSystemCameraBrowser(CRunLoop& loop, CSystemCameraDelegate& delegate,
                                                                std::vector<std::string> namedPorts);

/// The thumbnail as JPEG bytes: a JPEG preview as it is, a PNM preview (8-bit grey or RGB)
/// or a TIFF preview (any layout libtiff reads, pixels in their stored order) encoded;
/// empty when it cannot be made.
std::vector<uint8_t> SystemCameraThumbnailAsJpeg(const std::vector<uint8_t>& thumbnail);

/// The EXIF orientation (1-8) a preview records: the Exif block of a JPEG or the
/// orientation tag of a TIFF; 1 when it records none or a value outside 1-8.
int SystemCameraPreviewOrientation(const std::vector<uint8_t>& preview);
