#pragma once
// CRawImageBuffer: one raw capture in memory on its way from the camera to the raw file and
// the live view: the sensor geometry (full size, masked borders, active area), the display
// orientation, the camera's image id, the pixel planes the camera fills (not owned), the
// capture mask, the defect bitmap, the per-shot statistics of a multi-shot capture, the
// camera's gains, the sensor's raw colour correction, and the preview state through which
// the camera's previews and a preview decimated from the raw plane reach the application.
//
// Channels of the previews follow a mosaic site's absolute raw coordinates: (row + column)
// odd is channel 1, else an even row channel 0 and an odd row channel 2.
//
// No lock: the camera object serialises its calls, and the preview callback runs on the
// thread that delivered the rows or the preview.

#include "core/foundation/Geometry.h"
#include "core/image/MsbBits.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CBitMap32Buffer;
class CProgressRelay;
class CRawColorCorrectionBase;

/// The header of a preview the camera delivers (and, with only the notice value and the
/// image id meaningful, of a notice that an image is unavailable).
struct sCameraPreviewHeader {
    uint8_t type = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t orientation = 0;
    int32_t notice = 0;
    int32_t imageID = 0;
    double colorMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double gainFactor = 1.0;
    int32_t sensorType = 0;
    uint16_t darkHeight = 0;
    uint16_t darkWidth = 0;
};

/// (previewWidth, previewHeight, fullWidth, fullHeight, pixels or null, user data, header,
/// kind). Sizes are in display orientation; the pixels are valid only during the call.
using RawPreviewCallback = void (*)(int32_t previewWidth, int32_t previewHeight, int32_t fullWidth, int32_t fullHeight,
                                    uint16_t* pixels, uintptr_t userData, const sCameraPreviewHeader* header,
                                    int32_t kind);

/// What the camera asks of the previews of its captures.
struct sRawPreviewRequest {
    RawPreviewCallback callback = nullptr;
    uintptr_t userData = 0;
    int32_t factor = 4;
    /// The raw region: top, left, bottom, right (bottom and right exclusive).
    int32_t rect[4] = {};
    int32_t extra = 0;
};

struct sRawPreview {
    RawPreviewCallback fCallback = nullptr;
    uintptr_t fUserData = 0;
    int32_t fFactor = 4;
    /// top, left, bottom, right.
    int32_t fRect[4] = {};
    int32_t fExtra = 0;
    std::vector<uint16_t> fPixels;
    int32_t fPreviewWidth = 0;
    int32_t fPreviewHeight = 0;
    int32_t fRowsDone = 0;
    int32_t fPreviewImageID = 0;
};

/// A preview packet as the camera hands it over. Lengths are in bytes; a pointer without
/// the bytes its header asks for is not read.
struct sCameraPreviewPacket {
    double gains[3] = {1.0, 1.0, 1.0};
    const sCameraPreviewHeader* header = nullptr;
    const void* data1 = nullptr;
    size_t data1Length = 0;
    const void* data2 = nullptr;
    size_t data2Length = 0;
    /// Its fifth and sixth 16-bit values are the crosstalk coefficients.
    const int16_t* crosstalk = nullptr;
    size_t crosstalkLength = 0;
    /// Three Q14 gains per pixel, 3·w per preview row.
    const int16_t* gainMap = nullptr;
    size_t gainMapLength = 0;
    uint16_t gainWords[2] = {0x8000, 0x8000};
    uint8_t flag = 0;
};

/// A raw crop the camera image reads from a file.
struct sRawCrop {
    uint16_t* samples = nullptr;
    int32_t rowPixels = 0;
    /// The raw rectangle the crop holds.
    CXRect raw;
    /// The region to preview, inside it.
    CXRect region;
};

/// What the crop decimator needs of a raw description.
struct sRawCropDescription {
    double gain = 1.0;
    int32_t orientation = 0;
    /// 1: Bayer samples; other values: RGB triplets.
    int32_t shotMode = 1;
};

class CRawImageBuffer {
public:
    using MaskBits = MsbBits<uint16_t>;
    struct sShiftPosition {
        int32_t x = 0;
        int32_t y = 0;
    };

    /// planes: three plane pointers (any of them null) or null for none. With all three and
    /// pixels, every pixel starts as raw 10, plane 4 0, plane 5 0x8000.
    CRawImageBuffer(int32_t width, int32_t height, uint16_t* const* planes);
    ~CRawImageBuffer();
    CRawImageBuffer(const CRawImageBuffer&) = delete;
    CRawImageBuffer& operator=(const CRawImageBuffer&) = delete;

    // Geometry.
    int32_t GetWidth() const { return fWidth; }
    int32_t GetHeight() const { return fHeight; }
    int64_t GetPixelCount() const { return int64_t(fWidth) * fHeight; }
    /// bottom and right exclusive; null outputs are skipped.
    void GetActiveArea(int32_t* top, int32_t* left, int32_t* bottom, int32_t* right) const;
    CXRect GetCropRect() const;
    /// shotMode 0 takes the buffer's shot count; doubled for shot modes 16 and 6.
    int32_t GetActiveWidth(int32_t shotMode, bool displayOriented) const;
    int32_t GetActiveHeight(int32_t shotMode, bool displayOriented) const;
    /// Normalises the angle into [-45, 315), keeps the nearest quarter turn, returns the
    /// normalised angle.
    double SetOrientation(double angle);
    int16_t GetOrientation() const { return fOrientation; }

    // What the capture records copy in.
    /// A new full size; the mask follows it.
    void SetSize(int32_t width, int32_t height);
    void SetBorders(int32_t left, int32_t right, int32_t top, int32_t bottom);
    void SetShotCount(int32_t shots) { fShotCount = shots; }
    int32_t GetShotCount() const { return fShotCount; }
    /// The reference shot (0 … 15) and its three levels.
    void SetLevelSet(int32_t referenceShot, const int32_t levels[3]);
    int32_t GetReferenceShot() const { return fReferenceShot; }
    /// The recorded ISO gains: stored as they are, and no longer unset.
    void SetRGBiGains(const double gains[3]);
    void SetAuxBlackWord(uint16_t word) { fInfoWord = word; }
    uint16_t GetAuxBlackWord() const { return fInfoWord; }
    void SetBlackStandardDeviation(uint16_t deviation) { fBlackStdDev = deviation; }
    uint16_t GetBlackStandardDeviation() const { return fBlackStdDev; }

    // Sensor setup.
    /// Borders 3, 7, 6, 4 (left, right, top, bottom), or with useCatalogue the catalogue's
    /// for the type; then a new defect bitmap and colour correction.
    void SetSensor(int32_t sensorType, int32_t variant, bool useCatalogue);
    void SetSensorBorders(int32_t sensorType);
    void CreateDefectBitmap();
    CRawColorCorrectionBase* CreateColorCorrection(int32_t sensorType, int32_t variant);
    CBitMap32Buffer* GetDefectBitmap() const { return fDefectBitmap.get(); }
    CRawColorCorrectionBase* GetColorCorrection() const { return fColorCorrection.get(); }
    void SetColorCorrection(std::unique_ptr<CRawColorCorrectionBase> correction);
    void SetColorTemperature(int16_t kelvin) { fColorTemperature = kelvin; }

    // Planes.
    void SetRawData(uint16_t* plane) { fRawPlane = plane; }
    /// Kinds 0 (raw), 4, 5 (row length fWidth) and 6 (the mask, (fWidth + 15) / 16 words);
    /// null for any other kind.
    void* GetPlane(int32_t kind, int32_t* rowLength);
    uint16_t* GetRawPlane() const { return fRawPlane; }
    void* GetPlaneRow(int32_t kind, int32_t row);
    bool IsMasked(int32_t x, int32_t y) const;
    /// Sets or clears the mask bit of a pixel inside the buffer.
    void SetMasked(int32_t x, int32_t y, bool masked);
    /// The next masked pixel after (x, y) in row order; false with (0, fHeight) at the end.
    bool FindNextMasked(int32_t* x, int32_t* y) const;

    // Capture data.
    /// Shot count, the two check percentages from the preferences, the preview request,
    /// the bad-pixel count reset; returns SetOrientation (angle).
    double PrepareCapture(int32_t shotCount, const sRawPreviewRequest* request, double angle);
    void SetImageID(uint32_t id) { fImageID = id; }
    uint32_t GetImageID() const { return fImageID; }
    /// Capture type 1: 4 positions; 2: 16; 7: 6. Other types are ignored.
    void SetShiftPattern(int32_t captureType, const int8_t dx[], const int8_t dy[]);
    const sShiftPosition* GetShiftPattern4() const { return fShiftPattern4.get(); }
    const sShiftPosition* GetShiftPattern() const { return fShiftPattern.get(); }
    /// Stores the gains when all three are positive, else keeps the old ones and marks them
    /// unset.
    void SetRGBiGain(const double gains[3]);
    bool GetRGBiGain(double gains[3]) const;
    void ClearRGBiGains() { fRGBiGainUnset = 1; }
    void SetChannelGains(const double gains[3]);
    void GetChannelGains(double gains[3]) const;
    void SetBlackLevel(int32_t level) { fBlackLevel = level; }
    int32_t GetBlackLevel() const { return fBlackLevel; }
    /// The level of one channel of one shot (0 … 15), as the multi-shot stage writes it.
    void SetShotLevel(int32_t shot, int32_t channel, int32_t level);
    int32_t GetShotLevel(int32_t shot, int32_t channel) const;
    void SetBadMultiShotPixels(uint32_t count, uint32_t divisor);
    uint32_t GetBadMultiShotPixels() const { return fBadMultiShotPixels; }
    uint32_t GetBadPixelDivisor() const { return fBadPixelDivisor; }
    uint16_t GetBadPixelSwitch() const { return fBadPixelSwitch; }
    uint16_t GetShotLevelTolerance() const { return fShotLevelTolerance; }
    /// Shot against shot 0, per channel, within the tolerance.
    bool CheckShotLevels(int16_t shot) const;
    bool CheckBadMultiShotPixels() const;

    // Previews.
    void SetPreviewParams(const sRawPreviewRequest& request);
    void GetPreviewSize(int32_t* width, int32_t* height, int32_t factor) const;
    bool GetPreview(uint16_t** pixels, int32_t* width, int32_t* height);
    bool MarkPreviewComplete(int32_t imageID);
    void ReportImageUnavailable(int32_t value, int32_t imageID, int32_t reason);
    void UpdatePreviewRows(int32_t rowsAvailable);
    bool BuildPreview(uint16_t* destination, int32_t factor, bool withoutCallback, CProgressRelay* relay);
    const sRawPreview& GetPreviewState() const { return fPreview; }
    static void BuildPreviewFromCrop(uint16_t* destination, int32_t factor, const sRawCrop& crop,
                                     const sRawCropDescription& description);
    static void BalanceGreensOfOldFile(const sRawCrop& crop);

    // Camera previews.
    void ShowCameraPreview(const sCameraPreviewPacket& packet, bool callerFlag);

    static constexpr int32_t kMaxPreviewFactor = 16;

private:
    static int32_t MaskWords(int32_t width) { return MaskBits::WordsFor(width); }
    void AllocateMask();
    int32_t ActiveSpan(bool across, int32_t shotMode, bool displayOriented) const;
    void DecimateRows(int32_t limit);
    void DecimateRotated(int32_t limit);
    /// The region's cells summed from the active area's corner, scaled by the gains and
    /// written in display orientation; the relay hears of every tenth cell row.
    void DecimateActiveArea(uint16_t* destination, int32_t factor, const double gains[3], CProgressRelay* relay) const;
    void FinishCameraPreview(std::vector<uint16_t>& pixels, int32_t previewWidth, int32_t previewHeight,
                             int32_t fullWidth, int32_t fullHeight, const sCameraPreviewHeader& header, int32_t kind);
    void FastPreview8(const uint8_t* rgb8, const sCameraPreviewHeader& header, uint8_t packetFlag, const void* second,
                      size_t secondLength, const double gains[3], bool callerFlag);
    void ShowHWPreview(const uint16_t* samples, const sCameraPreviewHeader& header, uint8_t packetFlag,
                       const double gains[3], const uint16_t* darkBlock, const int16_t* crosstalk,
                       const uint16_t gainWords[2], const int16_t* gainMap, bool callerFlag);
    void RegionSpans(int32_t* fullWidth, int32_t* fullHeight) const;

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fBorderLeft = 0;
    int32_t fBorderRight = 0;
    int32_t fBorderTop = 0;
    int32_t fBorderBottom = 0;
    int32_t fShotCount = 1;
    int32_t fReferenceShot = 0;
    int16_t fOrientation = 0;
    uint32_t fImageID = 0;
    std::unique_ptr<sShiftPosition[]> fShiftPattern4;
    std::unique_ptr<sShiftPosition[]> fShiftPattern;
    sRawPreview fPreview;
    uint16_t* fRawPlane = nullptr;
    uint16_t* fPlane4 = nullptr;
    uint16_t* fPlane5 = nullptr;
    std::vector<uint16_t> fMask;
    std::unique_ptr<CBitMap32Buffer> fDefectBitmap;
    int32_t fShotLevels[16][3] = {};
    uint32_t fBadMultiShotPixels = 0;
    uint32_t fBadPixelDivisor = 0;
    uint16_t fBadPixelSwitch = 25;
    uint16_t fShotLevelTolerance = 15;
    std::unique_ptr<CRawColorCorrectionBase> fColorCorrection;
    double fRGBiGain[3] = {1.0, 1.0, 1.0};
    double fChannelGains[3] = {1.0, 1.0, 1.0};
    uint16_t fInfoWord = 0;
    uint16_t fBlackStdDev = 0;
    int32_t fBlackLevel = 0;
    int16_t fColorTemperature = 5700;
    uint8_t fRGBiGainUnset = 0;
};
