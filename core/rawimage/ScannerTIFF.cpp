/*
 * Reads a three-sample TIFF row by row and delivers lines of 16-bit values, cropped and scaled by
 * an image description or at the scan's own size. Start opens the file, works out the source area
 * and prepares the resizers; ReadLine then gives one output line a call until it returns -1 and
 * closes the file. An optional preview is filled from the same rows, so it grows only while lines
 * are being read. Any scale other than 1 needs a resizer from the registered maker.
 */
#include "core/rawimage/ScannerTIFF.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/records/ImageDescription.h"

#include <algorithm>
#include <cmath>

namespace {

/// The largest image the scanner reads: a row of it fits a small line buffer, and the
/// whole of it the 300 megapixels any image of the program may have.
constexpr uint32_t kMaxWidth = 1u << 18;
constexpr uint64_t kMaxPixels = 300000000;

CServiceSlot<tScanResizeMaker>& ResizeSlot()
{
    static CServiceSlot<tScanResizeMaker> slot;
    return slot;
}

}  // namespace

void SetScanResizeMaker(tScanResizeMaker maker)
{
    ResizeSlot().Set(std::move(maker));
}

std::unique_ptr<CScanResize> MakeScanResize(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width,
                                            uint32_t height)
{
    tScanResizeMaker maker = ResizeSlot().Get();
    // An empty maker gives null, which SetUpResizer reports as failure.
    return maker ? maker(sourceWidth, sourceHeight, width, height) : nullptr;
}

CScannerTIFF::CScannerTIFF() = default;

CScannerTIFF::CScannerTIFF(const CFileSpec& file) : fFile(file) {}

CScannerTIFF::~CScannerTIFF() = default;

uint16_t CScannerTIFF::GetLeftOffset()
{
    if (fOwnSize || fDescription == nullptr)
        return 0;
    // The offset is in output pixels, rounded to the nearest: a product of 508 gives 200.5, cut to
    // 200. Start divides it by the scale to find the source column.
    return uint16_t(fDescription->GetCropLeft() * fDescription->GetPixelScale() / 2.54 + 0.5);
}

uint16_t CScannerTIFF::GetTopOffset()
{
    if (fOwnSize || fDescription == nullptr)
        return 0;
    return uint16_t(fDescription->GetCropTop() * fDescription->GetPixelScale() / 2.54 + 0.5);
}

float CScannerTIFF::GetHeightCm()
{
    // At 300 pixels an inch and an fScale of 1, 3000 rows give 25.4 cm.
    return float(fHeight) * (fScale * 2.54f) / GetSourceResolution();
}

float CScannerTIFF::GetWidthCm()
{
    return float(fWidth) * (fScale * 2.54f) / GetSourceResolution();
}

float CScannerTIFF::GetTargetResolution()
{
    // A source 3000 pixels wide at 300 an inch, put out 1500 wide, gives 150. The file must have
    // been opened, since fWidth is a divisor.
    return GetSourceResolution() * float(fOutputWidth) / (float(fWidth) * fScale);
}

float CScannerTIFF::GetSourceResolution()
{
    // The result is in pixels per inch. Unit 3 counts per centimetre, so 100 becomes 254; unit 1
    // has no absolute measure, so the file's own number is passed over.
    if (fResolutionUnit == 3)
        return float(fXResolution * 2.54);
    if (fResolutionUnit == 1)
        // Without a description the size queries take the program's default resolution.
        return float(fDescription != nullptr ? fDescription->GetOutputResolution()
                                             : CImageDescription::kDefaultResolution);
    return float(fXResolution);
}

float CScannerTIFF::GetScaleX()
{
    if (fOwnSize)
        return float(fOutputWidth) / float(fWidth);
    if (fDescription == nullptr)
        return 1.0f;
    // Zoom is a percentage: output at 300 with zoom 50 from a source at 300 gives 0.5.
    return float(fDescription->GetOutputResolution()) * fDescription->GetZoom() / (GetSourceResolution() * 100.0f);
}

int32_t CScannerTIFF::OpenFile()
{
    // A file that is still open is used again; after Finish the next Start opens it anew.
    if (fDirectory != nullptr)
        return 0;
    // Keeps a request for unmapped reading and turns any other access into plain read-only.
    fFile.SetAccess(fFile.GetAccess() == CFileSpec::kReadOnlyNoMap ? CFileSpec::kReadOnlyNoMap : CFileSpec::kReadOnly);
    std::unique_ptr<CStream> stream = gStreamFactory != nullptr ? gStreamFactory->NewFileStream(fFile) : nullptr;
    if (stream == nullptr)
        return -2;
    fScale = 1.0f;
    auto directory = std::make_unique<CImageFileDirectory>(stream.get(), true, false);
    if (!directory->IsValid())
        return -1;
    // The line buffer holds three values a pixel: other layouts (CMYK, six samples) and
    // images without a size or resolution cannot be read into it. Rows are read as they lie
    // in the file, so compressed strips would come out as noise.
    const uint32_t samples = directory->GetSamplesPerPixel(), bits = directory->GetBitsPerSample();
    const uint32_t unit = directory->GetResolutionUnit();
    const double resolution = directory->GetXResolution();
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
    const uint64_t pixels = uint64_t(directory->GetWidth()) * directory->GetHeight();
    // The negated comparison also refuses a resolution that is not a number. Unit 1 is exempt
    // because GetSourceResolution does not use the file's value then.
    if (samples != 3 || (bits != 8 && bits != 16) || directory->GetCompression() > 1 || directory->GetWidth() == 0 ||
        directory->GetHeight() == 0 ||
        directory->GetWidth() > kMaxWidth || pixels > kMaxPixels || (unit != 1 && !(resolution > 0))) {
        DebugLog("Error! CScannerTIFF::Start() %s: %u x %u pixels of %u samples of %u bits, compression %u, at %g "
                 "(unit %u) refused",
                 fFile.GetFullPath().c_str(), directory->GetWidth(), directory->GetHeight(), samples, bits,
                 directory->GetCompression(), resolution, unit);
        return -3;
    }
    // Stored only after every check has passed, so a refused file leaves fDirectory null and the
    // next call tries again.
    fStream = std::move(stream);
    fDirectory = std::move(directory);
    fWidth = fDirectory->GetWidth();
    fHeight = fDirectory->GetHeight();
    fXResolution = resolution;
    fResolutionUnit = uint16_t(unit);
    fLineBuffer.assign(size_t(fWidth) * 3, 0);
    return 0;
}

bool CScannerTIFF::SetUpResizer(std::unique_ptr<CScanResize>& resizer, uint32_t sourceWidth, uint32_t sourceHeight,
                                uint32_t width, uint32_t height)
{
    // A resizer left from an earlier Start is set up again, without asking the maker.
    if (resizer != nullptr) {
        resizer->Init(sourceWidth, sourceHeight, width, height);
        return true;
    }
    resizer = MakeScanResize(sourceWidth, sourceHeight, width, height);
    return resizer != nullptr;
}

uint16_t CScannerTIFF::Start(CImageDescription* description, bool ownSize, uint16_t* previewDestination,
                             int32_t previewWidth)
{
    const int32_t opened = OpenFile();
    if (opened != 0) {
        DebugLog("Error! CScannerTIFF::Start() %s cannot be opened (%d)", fFile.GetFullPath().c_str(), int(opened));
        return kStartFailed;
    }
    // Both are set before the scale and the offsets are computed, because those methods read them.
    // The description is not copied and later size queries use it, so it must outlive them.
    fDescription = description;
    fOwnSize = ownSize;
    fXScale = GetScaleX();
    if (fOwnSize || fDescription == nullptr) {
        fOutputLines = GetScanHeight();
        fOutputWidthInUse = GetOutputWidth();
        fSourceXOffset = 0;
        fSourceTopRow = 0;
    } else {
        fOutputLines = uint32_t(std::max(fDescription->GetOutputHeight(), 0));
        fOutputWidthInUse = uint32_t(std::max(fDescription->GetOutputWidth(), 0));
        // Output offsets become source positions: 200 at scale 0.5 is column 400.
        fSourceXOffset = uint32_t(float(GetLeftOffset()) / fXScale);
        fSourceTopRow = uint32_t(float(GetTopOffset()) / fXScale);
    }
    const bool finite = std::isfinite(fXScale) && fXScale > 0;
    // The source area behind the output: 1500 pixels at scale 0.5 need 3000 columns. Columns are
    // rounded, rows cut. An unusable scale gives 0 here and is refused below.
    fSourceRows = finite ? uint32_t(std::min(float(fOutputLines) / fXScale, 4294967295.0f)) : 0;
    fSourceColumns = finite ? uint32_t(std::min(float(fOutputWidthInUse) / fXScale + 0.5f, 4294967295.0f)) : 0;
    // Every output pixel comes from the image: a crop past its right edge, or a top row below
    // it, would deliver values the file does not hold.
    if (!finite || fSourceXOffset >= fWidth || fSourceColumns > fWidth - fSourceXOffset || fSourceTopRow >= fHeight) {
        // The offset is compared with the width before the subtraction, so the unsigned difference
        // cannot wrap.
        DebugLog("Error! CScannerTIFF::Start() %s: %u columns from %u, row %u at scale %g lie outside %u x %u",
                 fFile.GetFullPath().c_str(), fSourceColumns, fSourceXOffset, fSourceTopRow, double(fXScale), fWidth,
                 fHeight);
        Finish();
        return kStartFailed;
    }
    // ReadLine makes the same exact comparison with 1, so fMainResizer exists whenever it is used
    // there.
    if (fXScale != 1.0f &&
        !SetUpResizer(fMainResizer, fSourceColumns, fSourceRows, fOutputWidthInUse, fOutputLines)) {
        DebugLog("Error! CScannerTIFF::Start() %s: scale %g needs a resizer and none is registered",
                 fFile.GetFullPath().c_str(), double(fXScale));
        Finish();
        return kStartFailed;
    }
    fNextSourceRow = fSourceTopRow;
    fLinesDelivered = 0;
    fSourceExhausted = false;
    // Makes the first ReadLine fetch a row before it delivers anything.
    fNeedRow = true;

    fPreview = false;
    fPreviewDestination = nullptr;
    fPreviewLinesWritten = 0;
    if (previewDestination != nullptr && previewWidth > 0) {
        // Keeps the proportions of the whole image: 3000 x 2000 at a preview width of 300 gives
        // 200 lines. The destination must hold three values a pixel for all of them.
        const uint32_t height = uint32_t(float(previewWidth) * (float(fHeight) / float(fWidth)) + 0.5f);
        if (SetUpResizer(fPreviewResizer, fWidth, fHeight, uint32_t(previewWidth), height)) {
            fPreview = true;
            fPreviewDestination = previewDestination;
            fPreviewWidth = previewWidth;
            fPreviewHeight = height;
            fPreviewSpill.assign(size_t(previewWidth) * 3, 0);
        } else {
            // A missing preview does not fail the scan; Start still returns 0.
            DebugLog("Warning! CScannerTIFF::Start() no resizer is registered: no preview of %s",
                     fFile.GetFullPath().c_str());
        }
    }
    return 0;
}

void CScannerTIFF::Finish()
{
    fPreviewDestination = nullptr;
    fPreview = false;
    // The directory was built on the stream's pointer, so it goes first. The resizers stay for the
    // next Start.
    fDirectory.reset();
    fStream.reset();
}

int16_t CScannerTIFF::ReadLine(uint16_t* destination, uint16_t& counter)
{
    // A null destination ends the scan just as the end of the output does.
    if (uint32_t(std::max(fLinesDelivered, 0)) >= fOutputLines || destination == nullptr) {
        ++fLinesDelivered;
        Finish();
        return -1;
    }
    ++fLinesDelivered;
    for (;;) {
        // False while the main resizer can still make lines from the row it has, as when
        // enlarging. At scale 1 it stays true, so each call reads a row.
        if (fNeedRow) {
            if (!fSourceExhausted) {
                // A row the directory refuses leaves the last one in the buffer.
                if (fDirectory != nullptr)
                    fDirectory->ReadScanLine(fNextSourceRow, fLineBuffer.data(), fLineBuffer.size(), fSourceXOffset);
                ++fNextSourceRow;
                // After the last source row nothing more is read; the buffer keeps that row and it
                // is offered again if the resizer still asks for input.
                if (fNextSourceRow >= fSourceTopRow + fSourceRows)
                    fSourceExhausted = true;
            }
            if (fPreview && fPreviewResizer != nullptr) {
                // Once the preview is full, further lines go to the spill buffer, so nothing is
                // written past the destination.
                const bool room = fPreviewLinesWritten < fPreviewHeight;
                uint16_t* target = room ? fPreviewDestination : fPreviewSpill.data();
                bool consumed = false, ready = false;
                fPreviewResizer->ProcessLine(fLineBuffer.data(), target, consumed, ready);
                if (ready && room) {
                    const size_t values = size_t(fPreviewWidth) * 3;
                    for (size_t i = 0; i < values; ++i)
                        target[i] = uint16_t(target[i] << 2);
                    fPreviewDestination += values;
                    ++fPreviewLinesWritten;
                }
            }
        }
        if (fXScale == 1.0f) {
            std::copy_n(fLineBuffer.data(), size_t(fSourceColumns) * 3, destination);
            // The counter grows by the values written: 1000 pixels add 3000.
            counter = uint16_t(counter + fOutputWidthInUse * 3);
            return 0;
        }
        bool ready = false;
        // The resizer sets fNeedRow itself. When reducing, several rows may go in before a line is
        // ready, and the loop fetches them.
        fMainResizer->ProcessLine(fLineBuffer.data(), destination, fNeedRow, ready);
        if (ready) {
            counter = uint16_t(counter + fOutputWidthInUse * 3);
            return 0;
        }
        // With neither a line nor a wish for input the loop would never end, so the scan stops
        // here.
        if (!fNeedRow) {
            DebugLog("Error! CScannerTIFF::ReadLine() the resizer neither took a line nor made one");
            Finish();
            return -1;
        }
    }
}
