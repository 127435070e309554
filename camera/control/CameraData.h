#pragma once
// CCameraData: one captured image on its way from its source to the content of a raw file.
// The source is the bytes of a capture fetched from the camera (header and raw strips in one
// buffer) or the raw pixels of a stored raw file; the destination is a raw file's in-memory
// TIFF header. Between the two it holds the calibration engine of the capture, the buffers of
// decoded and corrected pixels, the seam recipes, the timing counters and the preview.
//
// Work is done on the caller's thread, with a decoder task and the capture compressor task
// beside it when asked for. Nothing throws: operations report through bool or ResultCode and
// log where a failure is found.

#include "camera/control/CameraServices.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"
#include "core/rawfile/StitchRecipe.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CImageBuffer;
class CLosslessJpegReader;
class CLosslessJpegWriter;
class CPreviewDecimator;
class CProgress;
class CRawImageFile;
class CRawTiffHeader;
class CStitchInterface;
class CTask;
class CTaskManager;
class CCamera;

namespace CameraControl {

/// The instant preview a capture's record may carry (16-bit RGB).
struct sInstantPreview {
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint16_t> pixels;
};

class CCameraData {
public:
    /// Pixels per correction chunk: decoding, correction and compression overlap by chunks.
    static constexpr uint32_t kChunkPixels = 1048576;
    static constexpr int32_t kThumbnailSide = 300;

    /// The destination file or null, whether the source's samples are big-endian, and the
    /// destination header or null (then the file's header is taken).
    CCameraData(CRawImageFile* rawFile, bool swap, CRawTiffHeader* header);
    CCameraData(const CCameraData&) = delete;
    CCameraData& operator=(const CCameraData&) = delete;
    virtual ~CCameraData();

    // Set-up.
    void SetSourceFile(CRawImageFile* file);
    /// The source header of a fetched capture and its bytes (not owned).
    /// (Samples of a big-endian source are swapped in place.)
    void SetSource(CRawTiffHeader* sourceHeader, uint8_t* buffer, uint32_t size);
    void SetWorkers(CTaskManager* taskManager, int32_t threads, CTask* const* servers, uint32_t serverCount);
    void SetDestination(uint16_t* pixels, int32_t width, int32_t height);
    void SetDisplaySize(int32_t width, int32_t height) { fDisplaySize.Set(width, height); }
    void SetConversion(CQubrixQFCalibration* conversion) { fConversion = conversion; }
    void SetCaptureKind(uint32_t kind) { fCaptureKind = kind; }
    void SetComplete(bool complete) { fComplete = complete; }
    void SetMakePreview(bool make) { fMakePreview = make; }
    void SetTimeFunction(std::function<uint32_t()> timeFunc) { fTimeFunc = std::move(timeFunc); }
    void SetCompressorTask(std::shared_ptr<CTask> task) { fCompressorTask = std::move(task); }
    /// Lends the encoder of a compressed run its output buffer (size bytes, not owned; null:
    /// the run makes its own, and only when it makes no preview). A stream that fits the
    /// buffer stays in it and the destination's raw block is made over it, so the buffer must
    /// stay until that block has been written or dropped (GetLentCompressionBuffer).
    void SetCompressionBuffer(uint8_t* buffer, uint32_t size)
    {
        fLentCompression = buffer;
        fLentCompressionSize = buffer != nullptr ? size : 0;
        fLentHoldsStream = false;
    }
    /// The lent buffer when the destination's raw block lies in it, else null.
    uint8_t* GetLentCompressionBuffer() const { return fLentHoldsStream ? fLentCompression : nullptr; }
    /// Waits for the compressor when the run's stream is not finished yet; the compressed
    /// size, 0 when the run compressed nothing.
    int32_t AwaitCompressor();
    void SetChunkCallback(std::function<void(void*)> callback, void* context)
    {
        fChunkCallback = std::move(callback);
        fChunkContext = context;
    }
    void SetCaptureRecord(std::shared_ptr<sInstantPreview> record) { fCaptureRecord = std::move(record); }
    void SetCamera(CCamera* camera) { fCamera = camera; }
    /// Whether the run applies the extra line filters (bits 0x800 and 0x1000) itself.
    void SetFullRawCorrection(bool full) { fFullRawCorrection = full; }
    bool IsFullRawCorrection() const { return fFullRawCorrection; }

    /// From the correction word the source reports as done: the corrections still to do.
    void SetRawCorrectionBits(uint64_t word);
    /// Writes the calibration-derived tags into the destination header; true on success.
    bool ApplyCalibrationHeader(uint64_t word, uint64_t clear);
    bool CopyBlackLevelToCalibration();
    bool GetExposureMs(int32_t& ms) const;
    bool GetMultiShotTable(int32_t* values, uint32_t& count) const;

    // Previews.
    /// Once the destination file exists: builds the preview unless one of the size now
    /// chosen is there, and hands the seam recipes to the file.
    bool MakePreview(CRawImageFile* rawFile);
    bool SetPreviewSize();
    bool BuildPreview(const uint16_t* pixels, CProgress* progress);
    bool WriteThumbnail();
    /// Copies the 16-bit RGB preview into dst of width x height pixels (0: the preview's).
    bool GetPreviewCopy(uint16_t* dst, int32_t width, int32_t height);
    /// The size of the display preview the caller copies out: the display size when one is
    /// set (SetDisplaySize), else the preview's own; false when there is neither.
    bool GetDisplaySize(CXPoint& size) const;
    /// Copies the preview into image, sized to the display size, as GetPreviewCopy does (what
    /// lies beyond the preview is cleared). False (logged) without a preview or when the image
    /// has no room for that size.
    bool CopyDisplayPreview(CImageBuffer& image);
    /// Feeds count raw pixels, whole rows from the top, to the decimator.
    static void MakePreviewBlock(CPreviewDecimator& decimator, const uint16_t* pixels, uint64_t count,
                                 int32_t rawWidth);

    // The correction run.
    /// Modes: 1 uncompressed, 3 compressed; reprocess corrects a stored capture again.
    ResultCode RunAndSave(int32_t mode, CProgress* progress, bool wholeIfd, bool reprocess);
    /// The capture manager's entry: a source whose IFD0 lists more than two sub-IFDs is
    /// decoded and calibrated first, then its third sub-IFD is run as the raw data.
    ResultCode RunAndSaveSubIfd(int32_t mode, CProgress* progress);
    bool DecodeSource();
    /// Works ahead while the capture still arrives: received bytes of the source buffer are
    /// there. Decodes (compressed) and corrects whole rows, never past what was received.
    void PreRun(uint32_t received);
    int32_t GetPreRunPosition() const { return fPreRunPos; }
    void RunGainCalibration(const uint16_t* pixels, const uint16_t* second, int32_t mode);
    bool CorrectAndCopy(uint16_t* destination, uint16_t* raw, CXPoint rawSize, uint64_t available, bool first,
                        CLosslessJpegReader* decoder, CTask* decoderTask, bool& decoderDone,
                        const uint16_t* second, CTask* compressorTask, CLosslessJpegWriter* encoder,
                        CProgress* progress, bool wholeIfd);
    std::shared_ptr<CTask> MakeDecodeTask(CLosslessJpegReader* decoder, uint16_t* pixels);
    /// The own line pipeline: count pixels (whole lines and a carried partial line) through
    /// the staged line corrections into destination (the whole image); the lines completed,
    /// -1 without a calibration header or with one that does not fit the image.
    int32_t CorrectLines(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination);
    void SetOwnCorrection(bool own) { fOwnCorrection = own; }
    void SetRawSize(CXPoint size) { fRawSize = size; }

    // Saving and reprocessing.
    bool SaveCorrectedPixels(uint16_t* pixels, const uint8_t* encoded, uint32_t encodedSize,
                             CRawTiffHeader* sourceHeader, int32_t mode, CProgress* progress);
    bool StoreRawPixels(uint16_t* pixels, const uint8_t* encoded, uint32_t encodedSize, int32_t mode);
    bool ApplyStitch(uint16_t* pixels, CProgress* progress);
    /// Brings a source file's tags (all but its preview IFD) into the destination.
    bool PrepareForeignSource(CRawTiffHeader* sourceHeader);
    void CleanSourceTags();
    static void FixDefaultCrop(CRawTiffHeader* header);
    void SetNoiseFromTopBlack();
    void CalculateNoiseLevels(const uint16_t* pixels, CXPoint size);
    static bool EstimateBlackNoise(double& out, const uint16_t* pixels, int32_t width, int32_t height);
    /// Corrects the source again into a new buffer handed out through out.
    ResultCode Reprocess(std::unique_ptr<uint16_t[]>& out, uint64_t correctionWord);
    bool FinishReprocess(uint16_t* pixels);
    static void LowResIt(uint16_t* pixels, int32_t width, int32_t height);

    // What the run leaves for its caller.
    uint16_t* GetCorrectedPixels() const { return fCorrectedPixels; }
    CRawTiffHeader* GetDestinationHeader() const { return fRawFileRaw; }
    const sStitchRecipe* GetStitchRecipe() const { return fStitchRecipe.get(); }
    const sSplitRecipe* GetSplitRecipe() const { return fSplitRecipe.get(); }
    bool IsCorrecting() const { return fCorrect; }
    uint64_t GetRawCorrectionBits() const { return fRawCorrectionBits; }
    uint32_t GetOutputBlack() const { return fOutputBlack; }
    int32_t GetCompressedSize() const { return fCompressedSize; }
    /// The pixel counts of the chunks of the last run's main loop, in order.
    const std::vector<uint32_t>& GetChunkLog() const { return fChunkLog; }

private:
    // The rings and counters of the own line pipeline.
    struct sLinePipeline {
        std::vector<uint16_t> ring;
        int32_t pitch = 0;
        int32_t ringLines = 0;
        std::vector<uint32_t> masks;
        int32_t maskWords = 0;
        int32_t maskLines = 0;
        std::vector<uint16_t> carry;
        uint64_t received = 0;
        int64_t linesIn = 0;
        int32_t completed = 0;
        bool marksApplied = false;
    };
    void LineStep(const uint8_t* header, const uint16_t* line, uint16_t* destination);

    bool WriteBlackNoise();
    bool WaitForCompressor();
    int32_t CorrectChunk(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination,
                         uint64_t destinationCount);
    /// Corrects the source's top-black block of topBytes bytes as the first chunk of the
    /// image, after telling the calibration its size.
    int32_t CorrectTopBlack(const uint16_t* block, uint32_t topBytes, uint16_t* destination,
                            uint64_t destinationCount);
    bool IsAcceptedSourceMake() const;

    CRawImageFile* fRawFile = nullptr;
    CRawTiffHeader* fRawFileRaw = nullptr;
    CRawImageFile* fSourceFile = nullptr;
    CRawTiffHeader* fSourceFileRaw = nullptr;
    CCamera* fCamera = nullptr;
    uint8_t* fSourceBuffer = nullptr;
    uint32_t fSourceSize = 0;
    uint16_t* fCorrectedPixels = nullptr;
    std::unique_ptr<uint16_t[]> fOwnedCorrected;  // a destination the run kept
    std::unique_ptr<CStitchInterface> fStitch;
    CXPoint fDestSize;
    CXPoint fDisplaySize;
    CQubrixQFCalibration* fConversion = nullptr;
    int32_t fThreads = 1;
    CTaskManager* fTaskManager = nullptr;
    std::function<uint32_t()> fTimeFunc;
    uint32_t fTimeRun = 0, fTimeSave = 0;
    int32_t fTimeStitchPreview = 0, fTimeStitch = 0, fTimeCorrect = 0, fTimeRead = 0, fTimeStore = 0,
            fTimeDecode = 0;
    bool fCompressed = false;
    int32_t fPreRunDecoded = -1;
    int32_t fPreRunPos = -1;
    CXPoint fRawSize;
    uint32_t fRawOffset = 0;
    std::unique_ptr<uint16_t[]> fRawPixels;
    std::unique_ptr<CLosslessJpegReader> fJpegReader;
    std::shared_ptr<CTask> fDecodeTask;
    bool fMakePreview = true;
    bool fSwap = false;
    bool fComplete = false;
    bool fOwnCorrection = false;
    bool fCorrect = false;
    bool fNeedBlackNoise = false;
    bool fFullRawCorrection = false;
    bool fCheckRawLength = true;
    uint32_t fCaptureKind = 0;
    uint32_t fServerCount = 0;
    CTask* fServers[4] = {nullptr, nullptr, nullptr, nullptr};
    std::function<void(void*)> fChunkCallback;
    void* fChunkContext = nullptr;
    std::shared_ptr<CTask> fCompressorTask;
    std::unique_ptr<CLosslessJpegWriter> fJpegWriter;
    int32_t fCompressedSize = 0;
    std::vector<uint8_t> fCompressionBuffer;
    uint8_t* fLentCompression = nullptr;  // the encoder's buffer, lent by the caller
    uint32_t fLentCompressionSize = 0;
    bool fLentHoldsStream = false;
    bool fCompressionFlag = false;
    std::unique_ptr<sStitchRecipe> fStitchRecipe;
    std::unique_ptr<sSplitRecipe> fSplitRecipe;
    uint64_t fRawCorrectionBits = 0;
    uint32_t fOutputBlack = 0;
    std::shared_ptr<sInstantPreview> fCaptureRecord;
    std::vector<uint32_t> fChunkLog;
    uint64_t fSourceCheckSum = 0;  // entry 4 of the source's check sums
    sLinePipeline fLines;
};

/// The preference "NewPreviewSize25": the preview's target long side is 750 + 250 x step.
void SetPreviewSizePreference(int32_t step);

/// Registers the camera data as the raw file layer's correction run of stored captures.
void RegisterCameraDataServices();

}  // namespace CameraControl
