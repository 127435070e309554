#pragma once
// CCameraImage: the processing-side view of one camera image. It owns (or borrows from the
// attached camera) the in-memory raw buffer, serialises every read of raw pixels from a raw
// file through its own mutex, reads rectangular crops of the raw data into 16-bit buffers,
// builds the processing chains of a crop and runs them.
//
// Crop reads of one image run one at a time (tiles of one render meet at the mutex); the
// chains are built per call, so ProcessCrop runs on many threads at once.

#include "core/foundation/Geometry.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <memory>
#include <vector>

class CBufferedImage;
class CCameraImageCamera;
class CCaptureFlowServices;
class CColorManager;
class CImageCorrection;
class CImageFilter;
class CImageProcessor;
class CProgress;
class CRawImageBuffer;
class CRawImageFile;
class CTaskManager;
class CTaskQueues;
class CTaskRawCorrection;
class CXMutex;
struct sProcessParams;
struct sRawDescription;

/// The record a crop read fills. Samples are 16-bit with the planes of a pixel interleaved;
/// rows are fWidth x planes samples apart.
struct sCropDescr {
    sCropDescr() = default;
    ~sCropDescr() { Clear(); }
    sCropDescr(const sCropDescr&) = delete;
    sCropDescr& operator=(const sCropDescr&) = delete;
    /// Frees an owned buffer and resets every field.
    void Clear();
    /// Frees an owned buffer; the record then has no buffer.
    void FreeBuffer();
    /// Takes the block as the record's own buffer; fSampleCount becomes its size in samples.
    void AdoptBuffer(CLargeBuffer block);

    uint16_t* fBuffer = nullptr;
    int32_t fWidth = 0;
    /// The requested rectangle relative to the raw crop origin; empty asks for the whole crop.
    CXRect fCrop;
    /// What the buffer covers, in sensor coordinates over the scale divisor.
    CXRect fReadRect;
    /// The requested rectangle in sensor coordinates.
    CXRect fSensorRect;
    bool fOwnsBuffer = false;
    /// The samples fBuffer holds (set with the buffer).
    size_t fSampleCount = 0;
    /// The owned block fBuffer points into.
    CLargeBuffer fStorage;
};

/// Balances the two green phases of a one-plane Bayer crop: greens on even sensor rows are
/// multiplied by 33013/32768, greens on odd rows by 32284/32768 (greens are the samples whose
/// sensor column and row add up to an odd number). 0xFFFF stays; results clamp at 0xFFFE.
void ApplyFixedGreenGain(sCropDescr& crop);

class CCameraImage {
public:
    CCameraImage();
    /// The camera is not owned; its raw buffer is used, and never freed, by this image.
    explicit CCameraImage(CCameraImageCamera* camera);
    ~CCameraImage();
    CCameraImage(const CCameraImage&) = delete;
    CCameraImage& operator=(const CCameraImage&) = delete;

    // Raw buffer and services.
    CRawImageBuffer* GetRawBuffer() const;
    /// True when the buffer in use has this size; false with a camera attached (it owns
    /// the buffer); otherwise a new buffer of that size, and whether the sensor type has a
    /// known layout.
    bool AllocateRawBuffer(int32_t width, int32_t height, int32_t sensorType, int32_t layout);
    void SetCameraData(bool set, std::vector<uint8_t> block);
    const std::vector<uint8_t>& GetCameraData() const { return fCameraData; }
    /// Stores the task manager and makes the raw-file mutex through it once.
    void SetTaskManager(CTaskManager* manager);
    CXMutex* GetRawFileMutex() const { return fRawFileMutex.get(); }
    /// The image's own raw-correction task, else the camera's; empty when neither exists.
    std::shared_ptr<CTaskRawCorrection> GetRawCorrectionTask();

    /// Bytes of the 16-bit RGB image that processing a capture of that type yields; height
    /// (may be null) receives its height. Without a raw buffer the image counts as
    /// 16000 x 16000.
    uint64_t GetRgbImageBytes(int32_t captureType, int32_t* height) const;
    /// The memory processing a capture of that type needs, in bytes.
    uint64_t GetProcessingMemory(int32_t captureType) const;
    /// Asks the custom-white factory to refresh the description's small custom-white data
    /// for the file; false when either is missing or no factory is registered.
    bool RefreshCustomWhiteData(CRawImageFile* file, sRawDescription* description);

    // Crop reading (under the raw-file mutex).
    /// Reads the crop the record asks for (see the .cpp for the rectangle rules). A file whose
    /// raw header this program cannot use, or a missing file or description, goes to
    /// LoadRawFromImageFileOld. False, logged, when no mutex exists, the rectangle lies
    /// outside the raw data, the buffer cannot be had or the read fails.
    bool LoadRawFromImageFile(CRawImageFile* file, sRawDescription* description, sCropDescr& crop,
                              CCaptureFlowServices* rawCache, CProgress* progress, const void* readData,
                              int32_t margin, bool wholeArea);
    /// Reads the record's rectangle of one frame of a raw video under the raw-file mutex: one
    /// sample per pixel, rows as wide as the rectangle. False, logged, when no mutex exists,
    /// the file, the description or the rectangle is missing, or the frame cannot be read.
    bool ReadFrameCrop(CRawImageFile* file, int32_t frame, sRawDescription* description, sCropDescr& crop);
    /// The reader of files whose raw header this program cannot use: the raw crop reader
    /// first, else the rows of the private raw-data tag, each read checked against the tag's
    /// length and the file's size. False, logged, when the raw data's size does not match the
    /// description, the capture info is older than version 3, the crop is empty or lies
    /// outside the raw data, a read fails or the progress object reports a cancel.
    bool LoadRawFromImageFileOld(CRawImageFile* file, sRawDescription* description, sCropDescr& crop,
                                 CProgress* progress);
    /// 4 x count bytes for 16-bit samples, or an empty block (logged) when they cannot be had.
    /// Large blocks are mapped with huge pages offered, so that their first touch is cheap.
    static CLargeBuffer SafeBuffer(size_t count);
    /// The mosaic phase after rotating by orientation degrees.
    static CXPoint GetOrientationOffset(int32_t orientation);

    // Chain builders.
    void AddRawFilters(CImageProcessor& processor, const std::shared_ptr<sRawDescription>& description,
                       sProcessParams& params, CImageCorrection* correction, CVector3& gains, int32_t& clipLevel,
                       CXPoint previewSize, CTaskQueues* progress);
    void AddMultishotRawFilters(CImageProcessor& processor, const std::shared_ptr<sRawDescription>& description,
                                const std::shared_ptr<CRawImageFile>& file, sProcessParams& params,
                                CImageCorrection* correction, CVector3& gains, int32_t& clipLevel,
                                CTaskQueues* progress);
    void AddRGBFilters(CImageProcessor& processor, const std::shared_ptr<sRawDescription>& description,
                       sProcessParams& params, CImageCorrection* correction, int32_t clipLevel, CTaskQueues* progress,
                       bool linearOnly, bool preview, CXPoint previewSize, CColorManager* colorManager,
                       const std::shared_ptr<CRawImageFile>& file);
    void AddRGBFilterColorCalibrate(CImageProcessor* processor, const std::shared_ptr<sRawDescription>& description,
                                    sProcessParams* params, CImageCorrection* correction, int32_t x, int32_t y);

    void AddFalseColorFringeFilter(CImageProcessor& processor, double purple, double green, bool lensByte,
                                   CTaskQueues* progress, double minPurple, double maxPurple, double minGreen,
                                   double maxGreen, double scale);
    void AddClarifyFilter(CImageProcessor& processor, const CVector3& vector, int32_t clarity, int32_t shadowFill,
                          const void* clarifyMap, bool preview);

    // Running a chain.
    /// Renders rect of the file into output through a fresh chain; kVarOK when the chain
    /// delivered an image, kVarERROR otherwise. With a source stage the file is not read.
    ResultCode ProcessCrop(const CXRect& rect, CCaptureFlowServices* captureFlow, CBufferedImage* output,
                           const std::shared_ptr<CRawImageFile>& file,
                           const std::shared_ptr<sRawDescription>& description, sProcessParams& params,
                           CImageCorrection* correction, CTaskQueues* progress, bool linearOnly,
                           CColorManager* colorManager, std::shared_ptr<CImageFilter> source);

    /// Runs the short chain over the file (rectangle in and out; an empty one becomes the
    /// whole image) whose moire stage fills the caller's mask. kVarOK, kVarCancel when the
    /// progress object reports a cancel, kVarERROR when the chain delivered nothing.
    ResultCode GenerateMoireMask(CXRect& rect, CCaptureFlowServices* captureFlow, int32_t mode,
                                 const std::shared_ptr<CRawImageFile>& file, sProcessParams& params,
                                 CImageCorrection* correction, std::vector<int16_t>* mask, int32_t sensitivity,
                                 int32_t cellSize, CTaskQueues* progress, int32_t extra);

private:
    bool ReadOldIntoCrop(CRawImageFile* file, sRawDescription* description, sCropDescr& crop, CProgress* progress);
    bool ReadIntoCrop(CRawImageFile* file, sRawDescription* description, sCropDescr& crop,
                      CCaptureFlowServices* rawCache, int32_t margin, bool wholeArea);

    std::unique_ptr<CRawImageBuffer> fOwnBuffer;
    std::unique_ptr<CXMutex> fRawFileMutex;
    CTaskManager* fTaskManager = nullptr;
    std::vector<uint8_t> fCameraData;
    CCameraImageCamera* fCamera = nullptr;
    std::shared_ptr<CTaskRawCorrection> fRawCorrectionTask;
    std::vector<uint8_t> fWorkBuffer;
    uint32_t fWorkBufferSize = 0;
    bool fCameraDataSet = false;
};
