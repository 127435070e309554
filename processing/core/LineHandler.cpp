/*
 * Turns rendered 16-bit RGB lines into the bytes of one output format and writes them to a stream.
 * A typical PutLine scales the samples, converts them through the colour world built in the
 * constructor, packs them into the shared byte buffer and writes that. The line itself is the work
 * area, so callers get it back changed. The resizing handler instead collects lines and emits a
 * resampled one when its resizer has it ready.
 */
#include "processing/core/LineHandler.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawimage/ScannerTIFF.h"
#include "core/records/ImageCorrection.h"
#include "processing/core/ColorManager.h"
#include "processing/core/ImageData.h"

#include <algorithm>

CLineHandler::CLineHandler(CImageData* imageData, CStream* stream, uint32_t width)
    : fImageData(imageData), fStream(stream), fWidth(width)
{
}

// Defined here because the header only forward-declares CColorWorld, and destroying its unique_ptr
// needs the full type.
CLineHandler::~CLineHandler() = default;

CImageCorrection* CLineHandler::GetCorrection() const
{
    // Asked anew on each call, so a handler follows a change of the current correction. Callers
    // must test for null.
    return fImageData != nullptr ? fImageData->GetCurrentCorrection() : nullptr;
}

CColorManager* CLineHandler::GetColorManager() const
{
    return fImageData != nullptr ? fImageData->GetColorManager() : nullptr;
}

void CLineHandler::Finish()
{
    if (fNext != nullptr)
        fNext->Finish();
}

// Takes ownership; a next handler set earlier is destroyed together with its own chain.
void CLineHandler::SetNext(std::unique_ptr<CLineHandler> next) { fNext = std::move(next); }

void CLineHandler::ShiftInput(uint16_t* line) const
{
    if (!fShiftInput)
        return;
    const size_t count = size_t(fWidth) * 3;
    // The full 14-bit value 16383 becomes 65532. Larger input wraps instead of capping: 16384
    // becomes 0.
    for (size_t i = 0; i < count; ++i)
        line[i] = uint16_t(line[i] * 4u);
}

int32_t CLineHandler::Write(const void* bytes, size_t count)
{
    if (fStream == nullptr)
        return -1;
    return fStream->WriteBytes(bytes, count) == 0 ? 0 : -1;
}

int32_t CLineHandler::WriteValues(const uint16_t* values, size_t count)
{
    fBytes.resize(count * 2);
    // Each value is split by hand, so the host's byte order does not matter: 0x1234 goes out as 12
    // 34 when GetSwap is true, else as 34 12. Without a stream the order is moot, as Write then
    // returns -1.
    const bool bigEndian = fStream == nullptr || fStream->GetSwap();
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = values[i];
        fBytes[2 * i] = uint8_t(bigEndian ? v >> 8 : v);
        fBytes[2 * i + 1] = uint8_t(bigEndian ? v : v >> 8);
    }
    return Write(fBytes.data(), fBytes.size());
}

void CLineHandler::MakeWorld(int32_t kind)
{
    const CImageCorrection* correction = GetCorrection();
    // Leaves fWorld null, which the handlers take as "do not convert".
    if (correction == nullptr)
        return;
    CFileSpec source;
    source.SetFullPath(kWorkingProfileName);
    if (correction->ApplyCM)
        source = correction->InputProfile;
    const CFileSpec& destination = kind == kProfileKindCMYK ? correction->CMYKProfile : correction->RGBProfile;
    fWorld = std::make_unique<CColorWorld>(source, kProfileKindInput, destination, kind);
}

int32_t CLineHandler::PutLine(uint16_t* line)
{
    const int32_t written = Write(line, size_t(fWidth) * 6);
    if (fNext != nullptr)
        return fNext->PutLine(line);
    return written;
}

namespace {

bool ConvertWanted(const CImageCorrection* correction, bool convertColor)
{
    return convertColor && correction != nullptr && correction->Convert;
}

}  // namespace

CRGBLineHandler::CRGBLineHandler(CImageData* imageData, CStream* stream, uint32_t width)
    : CLineHandler(imageData, stream, width)
{
    // The world is built only if Convert is set now. PutLine checks the flag again for each line,
    // so switching it off later stops the conversion, but switching it on later has no effect
    // without a world.
    if (GetCorrection() != nullptr && GetCorrection()->Convert)
        MakeWorld(kProfileKindRGB);
    fBytes.resize(size_t(width) * 3);
}

int32_t CRGBLineHandler::PutLine(uint16_t* line)
{
    // The shift must come first, so that the transform and the cut to 8 bits see samples on the
    // 16-bit scale.
    ShiftInput(line);
    CColorManager* manager = GetColorManager();
    if (fWorld != nullptr && manager != nullptr && manager->fConversionOff == 0 &&
        ConvertWanted(GetCorrection(), fConvertColor))
        manager->TransformRGB16(fWorld.get(), line, fWidth);
    const size_t count = size_t(fWidth) * 3;
    fBytes.resize(count);
    uint8_t* out = fBytes.data();
    // Keeps the high byte without rounding: 65532 gives 255, and 0x12FF gives 0x12.
    for (size_t i = 0; i < count; ++i)
        out[i] = uint8_t(line[i] >> 8);
    return Write(out, count);
}

CRGB16LineHandler::CRGB16LineHandler(CImageData* imageData, CStream* stream, uint32_t width)
    : CLineHandler(imageData, stream, width)
{
    if (GetCorrection() != nullptr && GetCorrection()->Convert)
        MakeWorld(kProfileKindRGB);
}

int32_t CRGB16LineHandler::PutLine(uint16_t* line)
{
    ShiftInput(line);
    CColorManager* manager = GetColorManager();
    if (fWorld != nullptr && manager != nullptr && manager->fConversionOff == 0 &&
        ConvertWanted(GetCorrection(), fConvertColor))
        manager->TransformRGB16(fWorld.get(), line, fWidth);
    const int32_t written = WriteValues(line, size_t(fWidth) * 3);
    // The next handler gets the line already shifted and converted. Its fShiftInput must be off,
    // or the samples are multiplied by 4 a second time.
    if (fNext != nullptr)
        return fNext->PutLine(line);
    return written;
}

CGrayLineHandler::CGrayLineHandler(CImageData* imageData, CStream* stream, uint32_t width)
    : CLineHandler(imageData, stream, width)
{
}

void CGrayLineHandler::MakeGray(uint16_t* line)
{
    // The shift and the luminance in one pass; the samples past the grey values are left as
    // they came.
    const uint32_t shift = fShiftInput ? 2u : 0u;
    const size_t width = fWidth;
    // Working in place is possible because pixel i is read from samples 3i to 3i+2 and written to
    // sample i, which is never ahead of the reading: pixel 1 reads samples 3 to 5 and writes
    // sample 1.
    for (size_t i = 0; i < width; ++i)
        line[i] = CColorManager::Luminance(uint16_t(line[3 * i] << shift), uint16_t(line[3 * i + 1] << shift),
                                           uint16_t(line[3 * i + 2] << shift));
    if (CColorManager* manager = GetColorManager())
        manager->ConvertToGray(line, fWidth);
}

int32_t CGrayLineHandler::PutLine(uint16_t* line)
{
    MakeGray(line);
    fBytes.resize(fWidth);
    uint8_t* out = fBytes.data();
    for (size_t i = 0; i < fWidth; ++i)
        out[i] = uint8_t(line[i] >> 8);
    return Write(out, fWidth);
}

CGray16LineHandler::CGray16LineHandler(CImageData* imageData, CStream* stream, uint32_t width)
    : CGrayLineHandler(imageData, stream, width)
{
}

int32_t CGray16LineHandler::PutLine(uint16_t* line)
{
    MakeGray(line);
    // Only the first fWidth samples are grey values; the rest of the line is leftover RGB.
    return WriteValues(line, fWidth);
}

CLineArtLineHandler::CLineArtLineHandler(CImageData* imageData, CStream* stream, uint32_t width, uint16_t threshold)
    : CLineHandler(imageData, stream, width), fThreshold(threshold)
{
}

int32_t CLineArtLineHandler::PutLine(uint16_t* line)
{
    // One bit a pixel, rounded up to whole bytes: a width of 10 gives 17 / 8 = 2 bytes.
    const size_t bytes = (size_t(fWidth) + 7) / 8;
    fBytes.assign(bytes, 0);
    CColorManager::MakeLineArtMask(line, fBytes.data(), fWidth, fThreshold);
    return Write(fBytes.data(), bytes);
}

CCMYKLineHandler::CCMYKLineHandler(CImageData* imageData, CStream* stream, uint32_t width)
    : CLineHandler(imageData, stream, width)
{
    // Unlike the RGB handlers this does not ask for Convert, because CMYK output cannot be had
    // from RGB samples without a transform.
    if (imageData != nullptr)
        MakeWorld(kProfileKindCMYK);
    // Sized here once, four bytes a pixel, as PutLine does not resize it. Without a world nothing
    // fills it, and each line goes out as these zeros.
    fBytes.assign(size_t(width) * 4, 0);
}

int32_t CCMYKLineHandler::PutLine(uint16_t* line)
{
    ShiftInput(line);
    CColorManager* manager = GetColorManager();
    if (fWorld != nullptr && manager != nullptr && manager->fConversionOff == 0)
        manager->TransformToCMYK8(fWorld.get(), line, fBytes.data(), fWidth);
    return Write(fBytes.data(), size_t(fWidth) * 4);
}

// The base gets no image data, so there is no correction or colour manager here and the lines are
// only resampled. fWidth is the source width, while fDestination holds one line of the output
// width.
CLineHandlerResize::CLineHandlerResize(CStream* stream, uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width,
                                       uint32_t height)
    : CLineHandler(nullptr, stream, sourceWidth),
      fSourceWidth(sourceWidth),
      fSourceHeight(sourceHeight),
      fDestinationWidth(width),
      fDestinationHeight(height),
      fResize(MakeScanResize(sourceWidth, sourceHeight, width, height)),
      fDestination(size_t(width) * 3)
{
    if (fResize == nullptr)
        DebugLog("Error! CLineHandlerResize: no line resizer; lines are dropped");
}

CLineHandlerResize::~CLineHandlerResize() = default;

int32_t CLineHandlerResize::PutLine(uint16_t* line)
{
    if (fResize == nullptr)
        return -1;
    bool consumed = false;
    bool ready = false;
    fResize->ProcessLine(line, fDestination.data(), consumed, ready);
    // The resizer has taken the line in but has no output line yet, which counts as success.
    if (!ready)
        return 0;
    int32_t result = 0;
    if (fStream != nullptr)
        result = WriteValues(fDestination.data(), fDestination.size());
    // The next handler must be made for the destination width, since the buffer holds just that
    // many pixels. The samples have not been shifted here, so its own fShiftInput still applies.
    // It gets the line even after a failed write, and the first failure is the one returned.
    if (fNext != nullptr) {
        const int32_t next = fNext->PutLine(fDestination.data());
        if (result == 0)
            result = next;
    }
    return result;
}
