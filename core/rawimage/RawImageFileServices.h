#pragma once
// Services that the raw file object (CRawImageFile) calls but that belong to subsystems built
// above it: the raw correction (calibration headers), the sensor seams (the stitch
// interface), the lens corrections (focal lengths of lens codes) and the records layer (the
// processing description of a raw video frame). Each subsystem registers its implementation
// at start-up. Until it does, a call finds none: it logs that and fails, and the raw file
// object takes the fallback its operation names, never made-up data.

#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/StitchRecipe.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CFileSpec;
class CRawCaptureInfo;
class CRawImageFile;
class CStream;
class CXPoint;
class CXRect;
struct sDngOpcode;
struct sRawDescription;

// ---------------------------------------------------------------------------------------
// Raw correction

/// The fields of a calibration header (a block that begins with "GAIN") that the raw file
/// object reads.
struct sCalibrationHeaderInfo {
    uint32_t serialNumber = 0;
    uint32_t defectListOffset = 0;
    /// The stored gain as an integer scaled by 2^gainShift.
    int32_t gainValue = 0;
    int32_t gainShift = 0;
};

/// One entry of a calibration block's defect list: a column of the sensor and how it fails.
struct sColumnDefect {
    uint16_t column = 0;
    uint16_t type = 0;
    uint16_t values[2] = {0, 0};
};

class CRawCorrectionService {
public:
    virtual ~CRawCorrectionService() = default;
    /// Reads a calibration header at the stream's position; false when it is not one.
    virtual bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& header) const = 0;
    /// Repairs the defect's column in one row of a single-component raw buffer of width x
    /// height samples: by its offset (defects of type 9), or from its neighbours. The
    /// defaults repair nothing and return false.
    virtual bool CorrectColumnOffset(uint16_t* raw, int32_t width, int32_t height, int32_t row,
                                     const sColumnDefect& defect) const;
    virtual bool CorrectColumns(uint16_t* raw, int32_t width, int32_t height, int32_t row,
                                const sColumnDefect& defect) const;
    /// Measures the dark noise on the masked margins of a stored raw buffer of stride
    /// samples per line: outer is the sensor area, inner the image area. mode 1 gives one
    /// value, 4 the four regional values. Returns how many values were written to levels;
    /// the default measures nothing and returns 0.
    virtual int32_t CalculateNoiseLevels(const uint16_t* raw, int32_t stride, const CXRect& outer,
                                         const CXRect& inner, int32_t mode, double levels[4]) const;
};

void SetRawCorrectionService(std::shared_ptr<const CRawCorrectionService> service);
std::shared_ptr<const CRawCorrectionService> GetRawCorrectionService();
/// The registered reader, or false (logged) while none is registered.
bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& header);
/// The registered column repairs, or false (logged) while none is registered.
bool CorrectColumnOffset(uint16_t* raw, int32_t width, int32_t height, int32_t row, const sColumnDefect& defect);
bool CorrectColumns(uint16_t* raw, int32_t width, int32_t height, int32_t row, const sColumnDefect& defect);

// ---------------------------------------------------------------------------------------
// Custom white (seamless flat-field data)

class CCustomWhiteService {
public:
    virtual ~CCustomWhiteService() = default;
    /// Collects the seam data of a capture from its seam-corrected raw buffer.
    virtual bool SeamLessCollectData(int32_t sensorCode, CRawImageFile& file, const uint16_t* raw, int32_t width,
                                     int32_t height, int32_t flag) = 0;
};

void SetCustomWhiteService(std::shared_ptr<CCustomWhiteService> service);
std::shared_ptr<CCustomWhiteService> GetCustomWhiteService();
/// The registered collector, or false (logged) while none is registered.
bool CustomWhiteSeamLessCollectData(int32_t sensorCode, CRawImageFile& file, const uint16_t* raw, int32_t width,
                                    int32_t height, int32_t flag);

// ---------------------------------------------------------------------------------------
// Lens and geometry corrections

/// What the lens corrections of a 16-bit RGB buffer need of the capture and the setting.
struct sLensCorrectionRequest {
    std::shared_ptr<sRawDescription> description;
    double colorTemperature = 5000;
    int32_t lensIndex = -1;
    double focalLength = 0;
    double subjectDistance = -1;
    /// The two lens-correction amounts and the chromatic-aberration amount of the setting.
    double amounts[2] = {0, 0};
    double chromaticAmount = 0;
    int32_t sensorType = 0;
    double pixelPitchMeters = 0;
    int32_t flag = 0;
    double scale = 1;
};

class CLensCorrectionService {
public:
    virtual ~CLensCorrectionService() = default;
    /// The focal length in millimetres of a lens focal-length code.
    virtual double FocalLengthFromCode(int32_t code) const = 0;
    /// Corrects a 16-bit RGB buffer (three samples per pixel) for the lens: the vignetting
    /// map of the lens info when it has data, else the chromatic aberration. The file's
    /// DNG opcode list is handed to the lens info. The default corrects nothing and
    /// returns false.
    virtual bool CorrectBufferForLens(uint16_t* rgb, int32_t width, int32_t height,
                                      const sLensCorrectionRequest& request,
                                      const std::vector<sDngOpcode>& opcodes) const;
};

void SetLensCorrectionService(std::shared_ptr<const CLensCorrectionService> service);
std::shared_ptr<const CLensCorrectionService> GetLensCorrectionService();
/// The registered conversion, or 0 (logged) while none is registered.
double FocalLengthFromCode(int32_t code);

// ---------------------------------------------------------------------------------------
// Sensor seams

class CStitchInterface;

class CStitchService {
public:
    virtual ~CStitchService() = default;
    /// Corrects the seams of a width x height raw mosaic in place for the interface: with
    /// readStored the recipes stored with the interface's owner are applied when they hold,
    /// otherwise (or when they do not) the seams are detected anew and the interface keeps the
    /// recipes found. detected, when given, tells whether a detection ran whose recipes may be
    /// stored with the capture. False when nothing could be corrected or detected.
    virtual bool Run(CStitchInterface& stitch, uint16_t* raw, int32_t width, int32_t height, int32_t bayerPhase,
                     const sStitchSensorValues& values, bool readStored, bool* detected) = 0;
    /// Whether captures of this sensor type have seams the service corrects: the split
    /// sensors. The samples of any other capture pass through it unchanged, so the DNG export
    /// may copy them straight from the source.
    virtual bool CorrectsSensor(int32_t sensorType) const;
};

void SetStitchService(std::shared_ptr<CStitchService> service);
std::shared_ptr<CStitchService> GetStitchService();

/// The raw file's front to the seam correction: one per raw file or capture, its owner set
/// once by the object that holds it. Raw files are shared by task threads: every run and every
/// recipe hand-over goes through the interface's own lock.
/// The raw previews of the tag layer apply it through CSeamCorrection.
class CStitchInterface : public CSeamCorrection {
public:
    /// Reads the debug key "LogStitch".
    explicit CStitchInterface(CRawImageFile* owner = nullptr);
    ~CStitchInterface() override;
    CStitchInterface(const CStitchInterface&) = delete;
    CStitchInterface& operator=(const CStitchInterface&) = delete;

    /// Sets the owner of an interface made without one; an owner once set stays (logged).
    void SetOwner(CRawImageFile* owner);
    CRawImageFile* GetOwner() const { return owner_; }
    bool IsLogging() const { return logging_; }
    /// Apply with the bayer phase 0 and without the detection flag.
    bool Apply(uint16_t* raw, int32_t width, int32_t height, int32_t flag, const sStitchSensorValues& values) override;
    /// Corrects the raw buffer with the owner's stored recipes, detecting anew when they do
    /// not hold; detected, when given, tells whether a detection ran whose recipes the
    /// caller may store. False (logged) while no seam correction is registered.
    bool Apply(uint16_t* raw, int32_t width, int32_t height, int32_t bayerPhase, const sStitchSensorValues& values,
               bool* detected);
    /// The registered seam correction: with readStored as Apply, without it a fresh
    /// detection. False when no model could be looked for, the buffer then untouched.
    bool ConditionallyApply(uint16_t* raw, int32_t width, int32_t height, int32_t bayerPhase,
                            const sStitchSensorValues& values, bool readStored, bool* detected);
    /// The capture path: a fresh detection and correction (the values carry the noise
    /// vector, temperature, white-level gain, black level, sensor type and back model). True,
    /// with both recipes copied out, when a detection ran whose recipes may be stored.
    bool ConditionallyApply(uint16_t* raw, int32_t width, int32_t height, const sStitchSensorValues& values,
                            sStitchRecipe& stitch, sSplitRecipe& split);

    /// A recipe that needs no detection: set here, with a strategy other than "not detected".
    bool IsRecipeValid() const
    {
        return fStitchRecipe != nullptr && fStitchRecipe->stitchStrategy != sStitchRecipe::kNotDetected;
    }
    void SetRecipe(const sStitchRecipe& recipe) { GetStitchRecipe() = recipe; }
    /// Whether a split recipe was made.
    bool HasSplitRecipe() const { return fSplitRecipe != nullptr; }

    // Recipes. The interface holds one recipe of each kind, made fresh (not detected) on
    // first use. Every value of a stored recipe must be finite and within its limit:
    // recipes come from files off cards, and a damaged one must end as "detect again",
    // never as a correction.

    /// The stitch recipe, fresh when there was none.
    sStitchRecipe& GetStitchRecipe();
    /// The split recipe, fresh when there was none.
    sSplitRecipe& GetSplitRecipe();
    /// Loads the file's stored stitch recipe (maker note, else the capture info's copy from
    /// record version 14 on) and checks it: true for a recipe to apply without detection. A
    /// sensor without a seam (ccdType other than -1) gets strategy 0 and true. A stored
    /// "not detected" recipe is true only under the debug key "NoAutoStitchDetect".
    bool ReadStoredCorrection(CRawImageFile* file, int32_t ccdType, bool verbose);
    /// The same for the split recipe of the maker note: true when every seam's recipe is
    /// usable (a missing one counts as usable under "NoAutoStitchDetect"); seams whose
    /// recipe fails its checks become "not detected".
    bool ReadStoredSplit(CRawImageFile* file, int32_t ccdType, bool verbose);
    /// Copies a stitch recipe into the file's capture info; without a recipe stores a fresh
    /// one and returns false.
    static bool PrepareCorrectionforSaving(CRawImageFile* file, const sStitchRecipe* recipe);
    /// The stream form of a stitch recipe inside a capture info record
    /// (core/records/StitchRecipeStream.h); false for a null stream.
    static bool SaveCorrection(CStream* stream, int32_t ccdType, sStitchRecipe& recipe);
    static bool ReadCorrection(int32_t recordVersion, int32_t ccdType, CStream* stream, sStitchRecipe& recipe,
                               bool verbose);
    /// The checks of a stored stitch recipe: model 0; model 1 with every offset within 128;
    /// models 2 and 3 of order 0..2 with p(0) and p(1024) within 128. Values that are not
    /// finite fail.
    static bool IsStitchRecipeUsable(const sStitchRecipe& recipe);
    /// The checks of one seam of a split recipe with strategy 1 to 5: four polynomials of
    /// order 0..2 with p(0) and p(1024) within 512, all finite.
    static bool IsSplitSeamUsable(const sSplitRecipe& recipe, int32_t seam);
private:
    std::mutex mutex_;
    CRawImageFile* owner_ = nullptr;
    std::unique_ptr<sStitchRecipe> fStitchRecipe;
    std::unique_ptr<sSplitRecipe> fSplitRecipe;
    bool logging_ = false;
};

// ---------------------------------------------------------------------------------------
// Capture metadata (the metadata collection of the codecs and metadata layer)

class CImageFileDirectory;
class CXMPData;

class CCaptureMetadataService {
public:
    virtual ~CCaptureMetadataService() = default;
    /// Writes Make, Model and the Exif tags of the file's capture into directory, its Exif
    /// directory created when missing; PixelXDimension and PixelYDimension when width and
    /// height are both positive.
    virtual bool WriteExifTags(CRawImageFile& file, CImageFileDirectory& directory, int32_t width,
                               int32_t height) const = 0;
    /// Adds the capture's Exif and TIFF properties (GPS version "2.2.0.0") to an XMP record.
    virtual bool AddCaptureMetadata(CRawImageFile& file, CXMPData& record) const = 0;
};

void SetCaptureMetadataService(std::shared_ptr<const CCaptureMetadataService> service);
/// The registered service, or null (logged) while none is registered.
std::shared_ptr<const CCaptureMetadataService> GetCaptureMetadataService();

// ---------------------------------------------------------------------------------------
// The frame descriptions of the records layer

/// The values of a frame description that the raw file object reads for a raw video.
struct sRawFrameValues {
    int32_t iso = 0;
    double isoGain = 1;
    double analogGain = 1;
    double sensitivityGain = 1;
    int32_t sensorType = 0;
    int32_t backModel = 0;
    int32_t irFilter = 0;
    double exposureTimeMs = 0;
    double focalLength = 0;
    double focalLength35mm = 0;
    uint32_t rawWidth = 0;
    uint32_t rawHeight = 0;
    double makerNoteValue72 = 0;
    /// The frame's raw data: samples per row are frameWidth * frameComponents.
    uint32_t frameWidth = 0;
    uint32_t frameHeight = 0;
    uint32_t frameComponents = 1;
    int32_t blackLevel = 0;
    double blackStandardDeviation = 0;
    /// The crop of the frame; cropValid false when it has none.
    int32_t crop[4] = {0, 0, 0, 0};  // left, top, right, bottom
    bool cropValid = false;
};

class CRawDescriptionService {
public:
    virtual ~CRawDescriptionService() = default;
    /// The processing description of a frame of the file (-1: the file as a whole).
    virtual std::shared_ptr<sRawDescription> NewRawDescription(CRawImageFile& file, int32_t frameIndex) const = 0;
    virtual sRawFrameValues GetFrameValues(const sRawDescription& description) const = 0;
    /// The capture info that stands for the frame.
    virtual std::unique_ptr<CRawCaptureInfo> NewCaptureInfo(const sRawDescription& description) const = 0;
    /// The decoded raw samples of the described frame; the default has none (false).
    virtual bool ReadFrameSamples(const sRawDescription& description, std::vector<uint16_t>& samples) const;
};

void SetRawDescriptionService(std::shared_ptr<const CRawDescriptionService> service);
std::shared_ptr<const CRawDescriptionService> GetRawDescriptionService();

// ---------------------------------------------------------------------------------------
// Live video and video export: the frame preview and the masked-area noise of raw video

class CVideoFrameService {
public:
    virtual ~CVideoFrameService() = default;
    /// Builds the RGB preview (previewSize.x x previewSize.y x 3 values) from the crop of a
    /// single-component frame; true when built.
    virtual bool AddPreview(const uint16_t* frame, uint16_t* preview, const CXPoint& frameSize,
                            const CXPoint& previewSize, const CXRect& crop) const = 0;
    /// The black-level standard deviation of a frame from its first two masked areas;
    /// -1 when fewer than two are given.
    virtual double GetMaskedAreaBlackSd(const uint16_t* frame, const CXRect* areas, int32_t areaCount,
                                        const CXRect& crop, int32_t frameWidth) const = 0;
};

void SetVideoFrameService(std::shared_ptr<const CVideoFrameService> service);
/// The registered service; null while none is registered.
std::shared_ptr<const CVideoFrameService> GetVideoFrameService();

// ---------------------------------------------------------------------------------------
// Geometry: the keystone of the output size

struct sKeystoneParams;

class CKeystoneService {
public:
    virtual ~CKeystoneService() = default;
    /// The size of the keystone's output rectangle over an image of size (absolute width and
    /// height, not rounded).
    virtual void OutputSize(const CXPoint& size, const sKeystoneParams& params, double& width,
                            double& height) const = 0;
};

void SetKeystoneService(std::shared_ptr<const CKeystoneService> service);
/// The registered service; null while none is registered.
std::shared_ptr<const CKeystoneService> GetKeystoneService();
