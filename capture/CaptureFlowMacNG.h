#pragma once
// CCaptureFlowMacNG: the platform side of the capture flow. It makes the objects the flow owns
// on this platform (progress, task manager, the two image caches), forwards the flow's view
// and preview events to its delegates, and does the desktop work itself: the local date,
// user defaults, the version text, opening files in another program (posix_spawnp with an
// argument vector, no shell), revealing files in the file manager (the desktop's
// org.freedesktop.FileManager1 service through gdbus, else xdg-open on the folder) and
// converting TIFF files to JPEG with their Exif, GPS, XMP and IPTC metadata.
//
// The four delegates are one interface whose operations are named after the messages the
// flow sends; each does nothing (or answers nothing) unless a delegate implements it.

#include "capture/CaptureFlow.h"

#include <memory>
#include <string>
#include <vector>

class CColorSyncManagerNG;
class CNativeExport;
class CNativeExportMac;
class CProgressDelegate;
class CXRect;

class CCaptureFlowDelegate {
public:
    virtual ~CCaptureFlowDelegate();
    virtual void rawFileWritten(const std::string& path);
    virtual void show(bool on);
    virtual void refresh(bool tasksAdded);
    /// The XMP packet of the named preset; empty for none.
    virtual std::string XMPPreset(const std::string& presetName);
    virtual int32_t refreshLoad(int32_t first, int32_t second);
    virtual void previewNewFileShown(bool shown, bool delayLoad);
    virtual void previewDustGainMapAvailable(bool compare, uint32_t pointIndex);
    virtual void previewRawAvailable(CFileSpec* file);
    virtual void previewTileAvailable(CFileSpec* file, CXRect* crop, uint32_t taskId);
    virtual uint32_t previewRowBytes();
    virtual void previewWillSwitchToFile(const char* path);
    virtual void previewNewWindowName(const char* name);
    virtual void* previewOffscreenPixels();
};

class CCaptureFlowMacNG : public CCaptureFlow {
public:
    /// User defaults the flow reads (the application's domain).
    static constexpr const char* kOpenWithApplicationKey = "openWithApplication";
    static constexpr const char* kImportXMPDataKey = "ImportXMPData";
    static constexpr const char* kCaptureXMPDataKey = "CaptureXMPData";
    static constexpr const char* kImportAdjustmentKey = "ImportAdjustment";

    /// Any delegate may be null. The last eight arguments go to the base.
    CCaptureFlowMacNG(std::shared_ptr<CCaptureFlowDelegate> previewDelegate,
                      std::shared_ptr<CCaptureFlowDelegate> viewDelegate,
                      std::shared_ptr<CCaptureFlowDelegate> presetDelegate,
                      std::shared_ptr<CCaptureFlowDelegate> loadDelegate,
                      std::shared_ptr<CProgressDelegate> progressDelegate, CImageData* imageData,
                      CDeviceManager* deviceManager, CCameraProxy* cameraProxy, CThumbnailHandler* thumbnailHandler,
                      RawPreviewCallback previewCallback, void* previewContext, FileCallback fileCallback,
                      void* fileContext);
    ~CCaptureFlowMacNG() override;

    CDateTime GetCurrentDateTime() override;
    void RawFileWritten(const std::vector<CFileSpec>& files) override;
    int16_t WritePreviewFile(const CFileSpec& raw, const CFileSpec& out, bool asJPEG, int32_t quality) override;
    void Show(bool on) override;
    /// Starts the program of "openWithApplication" (a path, a name looked up in PATH, or a
    /// file URL) once per file with the file as its one argument; 0, or -1 when a start failed.
    int16_t OpenWithApplication(const std::vector<CFileSpec>& files) override;
    /// Asks the file manager to show the files; without one, opens the first file's folder.
    int16_t RevealFiles(const std::vector<CFileSpec>& files) override;
    int32_t RefreshLoad(int32_t first, int32_t second) override;
    /// Writes beside the destination and renames it over on success, so a failed conversion
    /// keeps the old destination. The source goes with deleteSource, also after a failure.
    int16_t ConvertToJPEG(const CFileSpec& source, const CFileSpec& dest, int32_t quality,
                          bool deleteSource) override;
    void PreviewNewFileShown(bool delayLoad) override;
    void PreviewDustGainMapAvailable(bool compare, uint32_t pointIndex) override;
    void PreviewRawAvailable(CFileSpec* file, int32_t result) override;
    void PreviewTileAvailable(CFileSpec* file, CXRect* crop, uint32_t taskId, int32_t result) override;
    std::string GetXMPPreset(bool forImport) override;
    std::string ImportAdjustment() override;
    uint32_t PreviewRowBytes() override;
    std::string GetVersionString() override;
    void PreviewWillSwitchToFile(const char* path) override;
    void ShowCurrentInScratch() override;
    void Refresh() override;
    void PreviewNewWindowName(const std::string& name) override;
    virtual void* PreviewOffscreenPixels();
    virtual bool FileExists(const CFileSpec& file);
    virtual int32_t ReservedHook8() { return -1; }

    /// The string of a user default of the application's domain; empty when unset.
    static std::string UserDefaultString(const char* key);
    /// The one native exporter of platform image files, on a colour manager of its own; made
    /// on first use (the save-from-raw server renders through it).
    CNativeExport* GetNativeExport();

private:
    std::shared_ptr<CCaptureFlowDelegate> fPreviewDelegate;
    std::unique_ptr<CProgress> fOwnProgress;
    std::shared_ptr<CCaptureFlowDelegate> fViewDelegate;
    std::shared_ptr<CCaptureFlowDelegate> fPresetDelegate;
    std::shared_ptr<CCaptureFlowDelegate> fLoadDelegate;
    std::unique_ptr<CColorSyncManagerNG> fExportColorManager;
    std::unique_ptr<CNativeExportMac> fNativeExport;
};
