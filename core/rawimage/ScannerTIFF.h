#pragma once
// CScannerTIFF: reads an RGB TIFF image row by row and resizes it on the fly to the output
// size an image description asks for, so that a caller pulls the output one line at a time
// (three 16-bit values a pixel, the 14-bit values of CImageFileDirectory::ReadScanLine); on
// the side it can fill a small preview of the whole image (the values times 4). It also
// answers size queries: physical width and height, resolution, output width.
//
// The resizing belongs to the geometry layer, which registers its line resizer. Until it
// does, only an x scale of exactly 1.0 (one file row to one output line) can be read.

#include "core/foundation/FileReference.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CImageDescription;
class CImageFileDirectory;
class CStream;

/// The geometry layer's line-by-line resizer of lines of three 16-bit values a pixel.
class CScanResize {
public:
    virtual ~CScanResize() = default;
    /// Sets the resizer up again for new sizes.
    virtual void Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height) = 0;
    /// Feeds one source line: consumed tells that it was used and the next is wanted, ready
    /// that a line of the output was completed in destination.
    virtual void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& ready) = 0;
};

using tScanResizeMaker = std::function<std::unique_ptr<CScanResize>(uint32_t sourceWidth, uint32_t sourceHeight,
                                                                    uint32_t width, uint32_t height)>;
/// Registers (empty: removes) the maker of line resizers.
void SetScanResizeMaker(tScanResizeMaker maker);
/// A resizer of the registered maker; null when none is registered.
std::unique_ptr<CScanResize> MakeScanResize(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width,
                                            uint32_t height);

/// Five values, all 0 after construction: resolution, width, height, left, top.
class CScanSpec {
public:
    virtual ~CScanSpec() = default;
    uint32_t fResolution = 0;
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    uint32_t fLeft = 0;
    uint32_t fTop = 0;
};

class CScannerTIFF {
public:
    /// The result of Start when the file cannot be opened or read at the asked scale.
    static constexpr uint16_t kStartFailed = 16;

    CScannerTIFF();
    explicit CScannerTIFF(const CFileSpec& file);
    virtual ~CScannerTIFF();
    CScannerTIFF(const CScannerTIFF&) = delete;
    CScannerTIFF& operator=(const CScannerTIFF&) = delete;

    /// The left and top edge of the description's crop in output pixels; 0 with the own-size
    /// flag.
    virtual uint16_t GetLeftOffset();
    virtual uint16_t GetTopOffset();
    virtual float GetHeightCm();
    virtual float GetWidthCm();
    /// The next output line into destination (output width x 3 values), adding them to
    /// counter: 0, or -1 once every line was delivered (the file is then closed).
    virtual int16_t ReadLine(uint16_t* destination, uint16_t& counter);
    virtual uint16_t GetOutputWidth() { return fOutputWidth; }
    virtual float GetTargetResolution();
    /// Pixels per inch of the file: XResolution x 2.54 for centimetres, the description's
    /// output resolution for no absolute unit, else XResolution.
    virtual float GetSourceResolution();
    virtual float GetScaleX();
    /// Opens the file and sets up the output of the description (not owned; it must outlive
    /// the read) and the preview (previewWidth x its height x 3 values at previewDestination,
    /// not owned). 0, or kStartFailed (logged): the file does not open, is not an uncompressed RGB
    /// image of 8 or 16 bits a sample with a size and a resolution, the crop lies outside it, or
    /// the scale needs a resizer and none is registered.
    virtual uint16_t Start(CImageDescription* description, bool ownSize, uint16_t* previewDestination,
                           int32_t previewWidth);
    /// Closes the file; the resizers and the line buffer stay for the next Start.
    virtual void Finish();
    virtual uint16_t GetScanHeight() { return uint16_t(fScanSpec.fHeight); }
    virtual uint16_t GetOutputLines() { return uint16_t(fOutputLines); }
    virtual uint16_t GetNominalPercent() { return 100; }
    virtual bool IsAvailable() { return true; }

    void SetScale(float scale) { fScale = scale; }
    void SetDescription(CImageDescription* description) { fDescription = description; }
    void SetFile(const CFileSpec& file) { fFile = file; }
    CScanSpec& GetScanSpec() { return fScanSpec; }
    uint32_t GetWidth() const { return fWidth; }
    uint32_t GetHeight() const { return fHeight; }
    /// Preview lines written since Start.
    uint32_t GetPreviewLinesWritten() const { return fPreviewLinesWritten; }
    uint32_t GetPreviewHeight() const { return fPreviewHeight; }

private:
    /// 0, -2 without a stream, -1 without a valid first directory, -3 for an image this
    /// reader cannot take (logged).
    int32_t OpenFile();
    bool SetUpResizer(std::unique_ptr<CScanResize>& resizer, uint32_t sourceWidth, uint32_t sourceHeight,
                      uint32_t width, uint32_t height);

    CFileSpec fFile;
    std::unique_ptr<CStream> fStream;
    std::unique_ptr<CImageFileDirectory> fDirectory;
    float fScale = 1.0f;
    uint16_t* fPreviewDestination = nullptr;
    int32_t fPreviewWidth = 0;
    std::unique_ptr<CScanResize> fPreviewResizer;
    bool fPreview = false;
    uint32_t fWidth = 3072;
    uint32_t fHeight = 3072;
    double fXResolution = 300.0;
    uint16_t fResolutionUnit = 1;
    std::vector<uint16_t> fLineBuffer;
    CImageDescription* fDescription = nullptr;
    int32_t fLinesDelivered = 0;
    uint16_t fOutputWidth = 768;
    bool fOwnSize = false;
    uint32_t fNextSourceRow = 0;
    std::unique_ptr<CScanResize> fMainResizer;
    uint32_t fOutputLines = 0;
    uint32_t fOutputWidthInUse = 0;
    uint32_t fSourceRows = 0;
    uint32_t fSourceColumns = 0;
    float fXScale = 1.0f;
    uint32_t fSourceXOffset = 0;
    uint32_t fSourceTopRow = 0;
    CScanSpec fScanSpec;
    bool fSourceExhausted = false;
    bool fNeedRow = true;
    uint32_t fPreviewHeight = 0;
    uint32_t fPreviewLinesWritten = 0;
    // Where the preview resizer writes the lines past the preview height: never the caller's.
    std::vector<uint16_t> fPreviewSpill;
};
