#pragma once
// CTaskServerSaveFrom3f "Save from 3f server" (kind 4): turns raw files (and images the
// platform decodes) into output files, one CTaskContextSaveFrom3f at a time on its worker
// thread: TIFF, JPEG converted from a TIFF, PSD built from in-memory TIFFs, DNG, and the
// movies of raw videos. GenerateImage renders one source at full size through the tiled
// crop processing; SaveTIFF writes it with its metadata. The bookkeeping around each task
// (queued thumbnail, browser marks, history, export batches and jobs) runs on the thread
// that polls the task manager.
//
// Output goes into the stream of the work item; when the capture flow's save launch made that
// stream on a temporary file beside the destination, the file is renamed over the
// destination only once the output is complete, and removed otherwise, so that a failed or
// cancelled save never touches an existing destination.

#include "capture/NativeExport.h"
#include "capture/SaveTiles.h"
#include "capture/TaskContextSaveFrom3f.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskServer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

class CBufferedImage;
class CCaptureFlow;
class CExportJob;
class CImageCorrection;
class CImageDataMacNG;
class CImageDescription;
class CImageSetting;
class CRawImageFile;
class CStream;
class CTaskManager;
class CTimeLine;
struct sRawDescription;

/// A box-filtered copy of a width x height 8-bit RGB image, each side divided by factor:
/// every sample the truncated mean of its factor x factor block, the right and bottom
/// remainders dropped. Empty when the image is smaller than one block.
std::vector<uint8_t> DownsampleBox(const uint8_t* rgb, int32_t width, int32_t height, int32_t factor,
                                   int32_t& outWidth, int32_t& outHeight);
/// An uninitialised render buffer of `samples` 16-bit samples, offered huge pages when large;
/// null when the memory cannot be had. `GenerateImage` renders into one.
std::unique_ptr<uint16_t[]> NewRenderBuffer(size_t samples);
/// The factor that brings a width x height image within 100 x 100: 1 when it fits, else the
/// smallest from 2 upward.
int32_t ThumbnailFactor(int32_t width, int32_t height);

class CTaskServerSaveFrom3f : public CTaskServer {
public:
    static constexpr uint32_t kKind = 4;
    static constexpr const char* kName = "Save from 3f server";
    /// Results of the server's own (16-bit, signed).
    static constexpr int16_t kResultCancelled = 1;
    static constexpr int16_t kResultNoDiskSpace = 14;
    static constexpr int16_t kResultNoMemory = 16;
    static constexpr int16_t kResultNoConverter = -1;
    static constexpr int16_t kResultNoSource = -2;
    static constexpr int16_t kResultNoRawData = -3;
    static constexpr int16_t kResultUnsupported = -4;
    /// The processing chain delivered no image for a tile.
    static constexpr int16_t kResultRenderFailed = -5;
    static constexpr int16_t kResultPlatformRender = -16;
    /// Space left free on the destination's volume beyond the estimate, in bytes.
    static constexpr double kDiskReserve = 1000000.0;

    using JPEGConverter = int16_t (*)(const CFileSpec& tiff, const CFileSpec& jpeg, int32_t quality,
                                      bool deleteSource);
    /// Whether the user agrees to delete a completed job's raw files (OK); without one the
    /// files stay.
    using DeleteQuestion = std::function<bool(const std::string& question)>;

    /// The render data, the mutex and the native export are owned from now on; the flow
    /// (may be null) and the task manager (null: the flow's) are not.
    CTaskServerSaveFrom3f(std::unique_ptr<CImageDataMacNG> renderData, CCaptureFlow* flow, void* cameraImage,
                          std::unique_ptr<CXMutex> progressMutex, CTaskManager* cropTaskManager, int32_t flag,
                          std::unique_ptr<CNativeExport> nativeExport);
    ~CTaskServerSaveFrom3f() override;

    /// The save of the current client's work item; exactly one done reply.
    void RunTask() override;
    /// The save itself, as RunTask runs it for a work item; its 16-bit result.
    int16_t RunSave(CTaskContextSaveFrom3f& item);

    /// The frames a raw video's movie export covers: the correction's "FrameStartIndex" (0 when
    /// negative; the debug key "rawVideoFrameStart" overrides it) and the count from there,
    /// -1 for all frames ("FrameEndIndex" negative), never below 0 otherwise (the debug key
    /// "rawVideoFrameCount" overrides it).
    struct sFrameRange {
        int32_t first = 0;
        int32_t count = -1;
    };
    static sFrameRange VideoFrameRange(const CImageCorrection& correction);

    /// Renders one source (frame -1 for a still image) into width x height x 3 16-bit
    /// samples. A still source that is not a camera capture renders nothing and fails with
    /// kResultUnsupported.
    int16_t GenerateImage(CTimeLine* timeline, const CFileSpec& source, std::shared_ptr<CImageSetting> setting,
                          CStream* stream, const CFileSpec& destination, int32_t frame,
                          std::shared_ptr<CRawImageFile> file, CTaskContextSaveFrom3f* item, int32_t threads,
                          int32_t& width, int32_t& height, std::unique_ptr<uint16_t[]>& buffer);
    /// Renders one source and writes it as a TIFF into the stream.
    int16_t SaveTIFF(const CFileSpec& source, std::shared_ptr<CImageSetting> setting, CStream* stream,
                     const CFileSpec& destination, int32_t frame, std::shared_ptr<CRawImageFile> file, bool metadata,
                     CTaskContextSaveFrom3f* item);
    /// The header, directory and pixel rows of the render data's current mode, zoom and
    /// profile. 0, or a failure code (logged) when nothing or not all could be written.
    int16_t WriteTIFFImageData(std::unique_ptr<uint16_t[]> buffer, CStream* stream, int32_t width, int32_t height,
                               bool platformAllowed);
    /// Adds the source's EXIF, GPS, IPTC and (with xmp) XMP to the TIFF in the stream.
    void WriteTIFFMetadata(const CFileSpec& source, std::shared_ptr<CRawImageFile> file, CStream* stream,
                           bool platformAllowed, int32_t width, int32_t height, bool xmp);
    /// Renders params.fCrop into output (whose origin is the rectangle's) in tiles on the
    /// given number of threads (0: the task manager's). The first failing tile's code, else
    /// kVarOK.
    ResultCode ProcessTiles(std::shared_ptr<sRawDescription> description, std::shared_ptr<CRawImageFile> file,
                            const sProcessParams& params, CBufferedImage& output, CProgress* progress,
                            int32_t threads);

    // Bookkeeping, on the polling thread.
    void ClientTaskAdded(CTask* client, bool addedAsFinished) override;
    int16_t PrepareTask(CTask* client) override;
    void ProgressChanged(float progress) override;
    void FinishTask(CTask* client) override;
    void ClientTaskRemoved(CTask* client) override;
    void HandleClientTasks(const std::vector<std::shared_ptr<CTask>>& clients, int action) override;

    /// The connected camera's calibration block (not owned; empty: none) and its serial
    /// number: DNGs of that camera's own captures get it.
    void SetCameraCalibration(std::span<const uint8_t> calibration, const std::string& serial);
    void SetJPEGConverter(JPEGConverter converter) { fJPEGConverter = converter; }
    void SetProgressCallback(std::function<void(double)> callback) { fProgressCallback = std::move(callback); }
    void SetDeleteQuestion(DeleteQuestion question) { fDeleteQuestion = std::move(question); }
    /// Renders tiles in place of the camera image's chain (tests and measurements).
    void SetTileRenderer(TileRenderFunction renderer) { fTileRenderer = std::move(renderer); }
    CImageDataMacNG* GetRenderData() const { return fRenderData.get(); }
    CProgressBackground* GetProgressObject() const { return fProgress; }

protected:
    /// What a render needs to know of its source file.
    struct sSourceFacts {
        bool hasRawData = false;
        int32_t sourceKind = 0;
        int32_t width = 0;
        int32_t height = 0;
        std::shared_ptr<sRawDescription> description;
    };
    virtual bool InspectSource(CRawImageFile& file, int32_t frame, sSourceFacts& facts);
    /// Free bytes on the destination's volume.
    virtual double FreeSpace(const CFileSpec& destination);

private:
    int16_t RunPSD(CTaskContextSaveFrom3f& item);
    int16_t RunJPEG(CTaskContextSaveFrom3f& item);
    int16_t RunDNG(CTaskContextSaveFrom3f& item);
    int16_t RunVideo(CTaskContextSaveFrom3f& item);
    void SetStatus(const char* group, int index);
    bool IsPlatformAllowed(const CTaskContextSaveFrom3f* item, int32_t frame) const;
    CTaskContextSaveFrom3f* CurrentItem(CTaskContextSaveFrom3f* given) const;
    /// Completes or drops the work item's output: on success the stream's temporary file is
    /// renamed over the destination; otherwise it is removed and the destination stays.
    int16_t Commit(CTaskContextSaveFrom3f& item, int16_t result);

    std::unique_ptr<CImageDataMacNG> fRenderData;
    CCaptureFlow* fFlow;
    CTaskManager* fCropTaskManager;
    void* fCameraImageRef;
    std::unique_ptr<CImageCorrection> fOwnCorrection;
    std::unique_ptr<CImageDescription> fOwnDescription;
    CProgressBackground* fProgress = nullptr;
    double fProgressStart = 0;
    double fProgressEnd = 0;
    CFileSpec fProgressFile;
    std::unique_ptr<CXMutex> fProgressMutex;
    std::mutex fSpanMutex;  // guards fProgressStart, fProgressEnd, fProgressFile without a CXMutex
    std::vector<uint8_t> fCameraCalibration;
    std::string fCalibrationSerial;
    std::unique_ptr<CNativeExport> fNativeExport;
    JPEGConverter fJPEGConverter = nullptr;
    std::function<void(double)> fProgressCallback;
    DeleteQuestion fDeleteQuestion;
    TileRenderFunction fTileRenderer;
    // One render at a time: the render data, correction and description serve one
    // generation, and so do the progress object and the colour manager's profiles, so a
    // video export's threads take turns.
    std::recursive_mutex fRenderMutex;
    // Export jobs one of whose outputs failed: their raw files are never offered for deletion.
    std::set<CExportJob*> fFailedJobs;
};
