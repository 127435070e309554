#pragma once
// CImageData: the application-side holder of the image being worked on. It points at the
// current tool settings (CImageCorrection) and output description (CImageDescription) that
// new captures and renders use, keeps the colour manager through which the settings' profiles
// take effect, owns the camera-preview buffers and six channel histograms, and turns the
// current correction into output: the header of a rendered TIFF, the line handler of the
// output colour mode and the sharpening filter. The setup lists and the capture flow reach it
// through CImageDataValues.
//
// CImageDataMacNG is the platform subclass: pixel packing, the sharpening filter and the
// embedding of the working profile.
//
// The image data takes no locks; its owner serialises its use.

#include "core/records/CaptureFlowValues.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CColorManager;
class CHistogram;
class CImageBuffer;
class CImageCorrection;
class CImageDescription;
class CImageFileDirectory;
class CImageSetting;
class CLineHandler;
class CProgress;
class CProgressBackground;
class CScannerTIFF;
class CSharpenAndBlur;
class CStream;
class CTaskManager;
struct sCaptureDescription;

class CImageData;
/// The tone layer's sharpener maker: (line width, correction, image data, two parameters,
/// vector variant).
using SharpenFilterMaker = std::function<std::shared_ptr<CSharpenAndBlur>(
    int32_t lineWidth, CImageCorrection* correction, CImageData* imageData, double a, double b, bool vector)>;
/// Registers (empty: removes) the maker.
void SetSharpenFilterMaker(SharpenFilterMaker maker);

/// Where the camera's description of the capture it builds goes, with the capture type.
using CaptureSourceSink = std::function<void(const sCaptureDescription& description, int type)>;

class CImageData : public CImageDataValues {
public:
    /// Pixels of the preview buffer.
    static constexpr uint32_t kPreviewBufferPixels = 4320000;
    static constexpr size_t kAlternatePreviewBytes = 4860000;

    CImageData();
    ~CImageData() override;
    CImageData(const CImageData&) = delete;
    CImageData& operator=(const CImageData&) = delete;

    // What the camera asks.
    virtual bool HasCaptureFlow() { return fCaptureFlow != nullptr; }
    /// The capture flow's background progress; null here.
    virtual CProgressBackground* GetCaptureProgress() { return nullptr; }
    /// The capture flow's task manager; null here.
    virtual CTaskManager* GetTaskManager() { return nullptr; }
    /// Hands the description to the capture flow's sink; nothing without one.
    virtual void UpdateCaptureSourceInfo(const sCaptureDescription& description, int kind);
    /// Set by the capture flow, the owner; a later flow's sink replaces it.
    void SetCaptureSourceSink(CaptureSourceSink sink, const void* owner)
    {
        fCaptureSourceSink = std::move(sink);
        fCaptureSourceOwner = owner;
    }
    /// Removes the sink when it is still the owner's.
    void ClearCaptureSourceSink(const void* owner)
    {
        if (fCaptureSourceOwner == owner) {
            fCaptureSourceSink = nullptr;
            fCaptureSourceOwner = nullptr;
        }
    }

    // Platform operations.
    virtual void Refresh() {}
    virtual CProgress* GetProgress() { return fProgress.get(); }
    virtual int32_t GetLimit() { return 100000; }
    /// Packs a pixel at out; the position after it.
    virtual uint8_t* PutPixel32(uint8_t* out, uint8_t r, uint8_t g, uint8_t b) = 0;
    virtual bool GetMarkFlag() { return fMarkFlag; }
    virtual void PlatformHook() = 0;
    /// The line sharpener for lines of that width with the correction (the current one when
    /// null); null, logged, while the tone layer has registered no maker.
    virtual std::shared_ptr<CSharpenAndBlur> NewSharpenFilter(int32_t lineWidth, CImageCorrection* correction,
                                                              double a, double b);
    /// Embeds the working space's profile into the directory; nothing here.
    virtual void EmbedWorkingProfile(CImageFileDirectory* directory);

    // CImageDataValues.
    CImageCorrection* GetCurrentCorrection() override { return fCorrection; }
    CImageDescription* GetCurrentDescription() override { return fDescription; }
    int32_t GetCurrentSettingId() override { return fCurrentSetupId; }
    CCaptureFlowValues* GetCaptureFlow() override { return fCaptureFlow; }

    // Accessors. Neither the correction nor the description is owned.
    void SetCurrentCorrection(CImageCorrection* correction) { fCorrection = correction; }
    /// Also hands the description to the scanner TIFF object.
    void SetCurrentDescription(CImageDescription* description);
    /// The manager is deleted with the image data when owns is set.
    void SetColorManager(CColorManager* manager, bool owns);
    CColorManager* GetColorManager() const { return fColorManager; }
    void SetCaptureFlow(CCaptureFlowValues* flow) { fCaptureFlow = flow; }
    void SetProgress(std::unique_ptr<CProgress> progress);
    uint8_t* GetPreviewBuffer() const { return fPreviewData; }
    CImageBuffer* GetPreviewImageBuffer() const { return fPreviewBuffer.get(); }
    void SetPreviewByteCount(int32_t count) { fPreviewByteCount = count; }
    int32_t GetPreviewByteCount() const { return fPreviewByteCount; }
    CScannerTIFF* GetScannerTIFF() const { return fScannerTIFF.get(); }
    float GetLevel() const { return fLevel; }
    uint16_t GetAuxValue() const { return fAuxValue; }
    void SetMarkFlag() { fMarkFlag = true; }
    void SetAlternatePreviewValid(bool valid) { fAlternatePreviewValid = valid; }
    void SetOutputSharpeningMode(int32_t mode) { fOutputSharpeningMode = mode; }
    /// Row 0 holds one histogram per colour channel; null outside 2 x 3.
    CHistogram* GetHistogram(int32_t row, int32_t channel) const;
    const std::string& GetSettingName() const { return fSettingName; }
    void SetDisplaySettingName(const std::string& name) { fDisplaySettingName = name; }

    /// Creates the preview buffer of kPreviewBufferPixels pixels; the preview data points at it.
    void CreatePreviewBuffer();
    /// The alternate preview when asked for; otherwise the alternate preview only while it is
    /// valid, a capture flow is attached and the current correction's lens correction has
    /// bit 2; else the preview data.
    uint8_t* GetPreviewData(bool alternate);

    /// Applies the correction's profiles (the current one when null) to the colour manager:
    /// an input profile named "Qubrix Default" (its gamma then becomes 2.0), an empty one, or
    /// with a manager one it cannot find, becomes "Varnelholm RGB"; the working profile is
    /// "Varnelholm RGB" unless "ApplyCM"; the output profiles follow the correction's; the
    /// manager's convert switch its "Convert". Without a manager only the renaming is done
    /// (logged).
    void LoadCurrentSetting(CImageCorrection* correction);
    /// The display name of the setting; with markModified a "+" is appended once when the
    /// settings differ from it.
    std::string GetCurrentSettingName(bool markModified);
    /// Whether the current settings differ from the selected setting; false without one. The
    /// comparison logs nothing, whatever "debugKeyCoder" says.
    virtual bool IsSettingModified();

    /// Copies the correction and description (the current ones when null) into the setting
    /// (a new one when null) through a keyed archive, with each profile in its verified form
    /// (empty when not installed; unchanged without a colour manager). The current objects
    /// never change.
    std::shared_ptr<CImageSetting> InitImageSetting(std::shared_ptr<CImageSetting> setting,
                                                    CImageCorrection* correction, CImageDescription* description);
    /// Copies the setting's correction and description into the current ones, then applies
    /// the profiles. Nothing (logged) when either side is missing.
    void AdoptSetting(CImageSetting* setting);
    /// Applies setup id to the current correction and description through the global setup
    /// list and selects it on success; a correction left without colour temperature gets the
    /// current image's, else the one it had (5000 when it had none). The list's result, -1
    /// without a list or current objects.
    int16_t ApplySetup(int32_t id);
    /// Makes setup id the selected setting, from the two given or, when either is null, from
    /// fresh copies of the setup (nothing changes when it cannot be read).
    void SelectSetup(int32_t id, CImageCorrection* correction, CImageDescription* description);
    const std::shared_ptr<CImageSetting>& GetSetting() const { return fSetting; }

    /// Rebuilds the current correction's curves and derived values.
    void RecalculateCorrection();
    uint64_t EstimateOutputBytes(int32_t width, int32_t height) const;
    /// 24, 48, 8, 1, 32, 16 for the modes 0 to 5; 0 for other modes or without a correction.
    int16_t GetBitsPerPixel() const;
    /// Writes the header of a TIFF of the current mode (sizes of 0 or less: the description's
    /// output size) with its profile, and leaves the stream at the start of the image data,
    /// where the line handlers' lines go. True when the header was written.
    bool WriteTIFFHeader(CStream* stream, int32_t width, int32_t height);
    /// The handler of the current correction's mode for lines of width pixels. The base
    /// handler without a correction or for modes outside 0 to 5.
    std::unique_ptr<CLineHandler> NewLineHandler(CStream* stream, uint32_t width);
    /// The largest highlight point of the three row-0 histograms (default clip).
    uint16_t GetMaxHighlightLevel() const;
    /// Per channel the row-0 histogram's shadow and highlight points for the clips, times 64.
    void GetAutoLevels(const double clip[2], uint16_t shadows[3], uint16_t highlights[3]) const;
    /// Per channel the largest (from 0) and smallest (from 16383) value of the width x height
    /// preview pixels at (x, y) (lines of GetScanPixelsPerLine pixels in the memory that
    /// GetPreviewData(false) gives), each mapped through the current correction's gradation
    /// table of its channel and smoothed by a 3-tap mean along the row and over three rows.
    /// False (logged, nothing written) without preview, correction or tables, or for an area
    /// that is empty or not inside the preview memory.
    bool GetSmoothedChannelRange(int32_t x, int32_t y, int32_t width, int32_t height, uint16_t maxima[3],
                                 uint16_t minima[3]);
    /// Copies the image of the current description's output size and the current mode's whole
    /// bytes per pixel from the source's position to the destination's, turned by the
    /// description's rotation (90 clockwise, 180, 270; any other angle copies), through at most
    /// bufferBytes of memory (at least one row or column), asking the progress every 50 rows
    /// whether to stop. 0 when written, 1 when cancelled, -1 (logged) for missing streams or
    /// settings, line art, or a source holding less than the image.
    int32_t WriteRotated(CStream* source, CStream* destination, size_t bufferBytes);
    /// With output sharpening mode 1: amount 200 and radius max(0.4, (r - 1000) / 2000 + 1) of
    /// r = output resolution x zoom / 100; true. False, nothing written, otherwise.
    bool GetOutputSharpening(int32_t* amount, void* unused1, void* unused2, double* radius, double unused3) const;

    // Forwarders to the scanner TIFF object; 0 (logged) without one.
    uint16_t GetScanPixelsPerLine();
    uint16_t GetScanOutputWidth();
    uint16_t GetScanOutputHeight();
    /// Value index of the scan specification: 0 resolution, 1 width, 2 height, 3 left, 4 top;
    /// 0 for other indices.
    uint32_t GetScanSpecValue(int32_t index);
    /// Makes the scan specification cover the whole scan: left and top 0, the file's width,
    /// height and resolution (pixels per inch).
    void SetCropToScan();

    /// Writes a, b as 16-bit and c, d as 32-bit values, most significant byte first.
    static int32_t WriteSizeRecord(CStream* stream, uint16_t a, uint16_t b, uint32_t c, uint32_t d);
    /// values[i] = mean of values i .. i + 2 as they were, for i up to count - 3.
    static void SmoothRow3(uint16_t* values, size_t count);
    /// out[i] = mean of rows[i], rows[i + length], rows[i + 2 length] for i below length - 2.
    static void SmoothRows3(const uint16_t* rows, uint16_t* out, size_t length);

protected:
    /// Fills a correction without colour temperature from the current image, else with the
    /// fallback (5000 when 0).
    void FillColorTemperature(CImageCorrection& correction, int32_t fallback, double fallbackTint);

    CColorManager* fColorManager = nullptr;
    /// The colour manager when the image data owns it.
    std::unique_ptr<CColorManager> fOwnedColorManager;
    uint8_t* fPreviewData = nullptr;
    std::unique_ptr<CImageBuffer> fPreviewBuffer;
    std::vector<uint8_t> fAlternatePreview;
    bool fAlternatePreviewValid = false;
    CImageCorrection* fCorrection = nullptr;
    CImageDescription* fDescription = nullptr;
    int32_t fPreviewByteCount = 0;
    std::unique_ptr<CProgress> fProgress;
    std::unique_ptr<CScannerTIFF> fScannerTIFF;
    bool fMarkFlag = false;
    float fLevel = 0;
    uint16_t fAuxValue = 0;
    std::array<std::unique_ptr<CHistogram>, 6> fHistograms;
    int32_t fOutputSharpeningMode = 0;
    int32_t fCurrentSetupId = -1;
    std::string fSettingName;
    std::shared_ptr<CImageSetting> fSetting;
    std::string fDisplaySettingName;
    bool fPreviewFlag = false;
    CCaptureFlowValues* fCaptureFlow = nullptr;
    CaptureSourceSink fCaptureSourceSink;
    const void* fCaptureSourceOwner = nullptr;
};

class CImageDataMacNG : public CImageData {
public:
    CImageDataMacNG();
    ~CImageDataMacNG() override;
    /// The bytes 0, r, g, b.
    uint8_t* PutPixel32(uint8_t* out, uint8_t r, uint8_t g, uint8_t b) override;
    void PlatformHook() override {}
    /// The vector variant of the line sharpener.
    std::shared_ptr<CSharpenAndBlur> NewSharpenFilter(int32_t lineWidth, CImageCorrection* correction, double a,
                                                      double b) override;
    /// The colour manager's working-space profile as tag 34675 (ICC profile, UNDEFINED);
    /// nothing without a manager, without profile bytes or when the tag cannot be had.
    void EmbedWorkingProfile(CImageFileDirectory* directory) override;
};
