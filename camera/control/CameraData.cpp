/*
 * Holds the set-up, calibration tags and previews of one captured image on its way into a raw
 * file's in-memory TIFF header. Setters store borrowed pointers to the source, destination pixels,
 * calibration and workers; the other methods read that state, so they come after it.
 * ApplyCalibrationHeader turns the correction word and the calibration's header into tags. The
 * preview path runs from MakePreview through SetPreviewSize and BuildPreview to WriteThumbnail,
 * each step reading what the one before left in IFD0. GetPreviewCopy and CopyDisplayPreview then
 * hand that stored preview out.
 */
#include "camera/control/CameraData.h"

#include "camera/control/CameraDataPrivate.h"
#include "core/codecs/LosslessJpegReader.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Task.h"
#include "core/foundation/Vector.h"
#include "core/image/ImageBuffer.h"
#include "core/image/PreviewDecimator.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace CameraControl {

using namespace CameraDataTags;
using Data = CRawImageFileData;

namespace {

// Shared by all CCameraData objects and atomic, so it may be set while another thread works. A
// change takes effect at the next SetPreviewSize call and leaves finished previews alone.
std::atomic<int32_t> gPreviewSizePreference{0};

}  // namespace

void SetPreviewSizePreference(int32_t step)
{
    gPreviewSizePreference.store(step);
}

// A header passed in wins over the file's own. With a file but no header, the file's header is
// taken, and an empty one is created inside the file when it has none. With neither, fRawFileRaw
// stays null, which the methods writing tags have to test for. The header is never owned here.
CCameraData::CCameraData(CRawImageFile* rawFile, bool swap, CRawTiffHeader* header)
    : fRawFile(rawFile), fRawFileRaw(header), fSwap(swap), fFullRawCorrection(IsDebugKeySet("FULLRAWCORRECTION"))
{
    if (fRawFileRaw == nullptr && fRawFile != nullptr) {
        fRawFileRaw = fRawFile->GetRawTiffHeader();
        if (fRawFileRaw == nullptr)
            fRawFileRaw = fRawFile->SetRawTiffHeader(std::make_unique<CRawTiffHeader>());
    }
}

CCameraData::~CCameraData()
{
    // A decoder task still running reads fRawPixels: it ends first.
    if (fDecodeTask != nullptr) {
        fDecodeTask->StopThread();
        fDecodeTask.reset();
    }
    // The compressor task is shared and may outlive this object, while fJpegWriter is freed as
    // soon as this body ends. The wait therefore has to happen here, before the members go.
    if (fCompressorTask != nullptr && fJpegWriter != nullptr)
        WaitForCompressor();
}

// Replaces the source header as well, with null for a null file. SetSource writes the same
// fSourceFileRaw, so the later of the two calls decides which header is read.
void CCameraData::SetSourceFile(CRawImageFile* file)
{
    fSourceFile = file;
    fSourceFileRaw = file != nullptr ? file->GetRawTiffHeader() : nullptr;
}

void CCameraData::SetSource(CRawTiffHeader* sourceHeader, uint8_t* buffer, uint32_t size)
{
    fSourceFileRaw = sourceHeader;
    fSourceBuffer = buffer;
    // A null buffer forces size 0, so the stored size never claims bytes that are not there.
    fSourceSize = buffer != nullptr ? size : 0;
}

void CCameraData::SetWorkers(CTaskManager* taskManager, int32_t threads, CTask* const* servers, uint32_t serverCount)
{
    fTaskManager = taskManager;
    fThreads = std::max(1, threads);
    fServerCount = std::min<uint32_t>(serverCount, 4);
    // All four entries are written each time, so a call with fewer servers leaves no pointer from
    // an earlier one.
    for (uint32_t i = 0; i < 4; ++i)
        fServers[i] = servers != nullptr && i < fServerCount ? servers[i] : nullptr;
}

void CCameraData::SetDestination(uint16_t* pixels, int32_t width, int32_t height)
{
    fCorrectedPixels = pixels;
    fDestSize.Set(width, height);
}

// ---------------------------------------------------------------------------------------
// Calibration header

void CCameraData::SetRawCorrectionBits(uint64_t word)
{
    // The result is the complement of what the source reports as done, limited to the corrections
    // in the mask. Example: with word 0x6000, a nonzero header field at 96 and no optional bits,
    // 0x78008000 remains to be done.
    const uint8_t* header = fConversion != nullptr ? fConversion->GetHeaderConst() : nullptr;
    // A zero field at offset 96 means bit 0x2000 does not count as done, whatever the source says.
    // In the example above, word becomes 0x4000 and the remaining bits become 0x7800A000.
    if ((word & 0x2000) != 0 && header != nullptr && HeaderU32(header, 96) == 0)
        word &= ~uint64_t(0x2000);
    uint64_t mask = 0x7800E000;
    if (fFullRawCorrection)
        mask |= 0x1800;
    // Bit 34 lies above the 32-bit part of the mask, hence the 64-bit shift. It is offered only
    // when the calibration has data for it.
    if (fConversion != nullptr && fConversion->HasBit34Data())
        mask |= uint64_t(1) << 34;
    fRawCorrectionBits = ~word & mask;
    // Bit 32 is no correction: it selects an output black level of 512, and 0 otherwise.
    fOutputBlack = (word & (uint64_t(1) << 32)) != 0 ? 512 : 0;
}

// Judges the source header when there is one, else the destination's. A missing make fails at
// once, while a missing model is passed on as an empty string.
bool CCameraData::IsAcceptedSourceMake() const
{
    char make[41] = {0}, model[41] = {0};
    const CRawTiffHeader* source = fSourceFileRaw != nullptr ? fSourceFileRaw : fRawFileRaw;
    if (source == nullptr || !source->GetStringTag(kMainIfd, kMake, make, sizeof make))
        return false;
    if (!source->GetStringTag(kMainIfd, kModel, model, sizeof model))
        model[0] = 0;
    return Data::AcceptPartnerMake(Data::IsAcceptedMake(make, model), make, model);
}

// Has two modes. With a destination header and a calibration header it writes the tags in
// sequence, and the first failure stops the remaining ones. Without either of them it turns
// correction off and accepts the image only for word 1 or a known sensor or make.
bool CCameraData::ApplyCalibrationHeader(uint64_t word, uint64_t clear)
{
    const uint8_t* header = fConversion != nullptr ? fConversion->GetHeaderConst() : nullptr;
    bool result = true;
    if (fRawFileRaw != nullptr && header != nullptr) {
        fCorrect = (word & 0x400) == 0;
        // With own correction the bits come from fRawCorrectionBits, so SetRawCorrectionBits must
        // have run before. Otherwise the calibration supplies its own word.
        const uint64_t merged = word | (fOwnCorrection ? fRawCorrectionBits : fConversion->GetCorrectionWord());
        fOutputBlack = (merged & (uint64_t(1) << 32)) != 0 ? 512 : 0;
        // Bit 32 has already been turned into fOutputBlack and is removed here, so it never
        // reaches the stored correction word.
        result = Data::SetRawCorrection(fRawFileRaw, merged & ~clear & ~(uint64_t(1) << 32));
        if (result)
            result = Data::SetSensitivityGain(fRawFileRaw, fConversion->GetSensitivityGain());
        double balance[3] = {1, 1, 1};
        bool balanced = false;
        // A calibration without an analog balance is no failure: result stays true, and only
        // balanced remains false, which also skips the correction info below.
        if (result && fConversion->GetAnalogBalance(balance)) {
            balanced = Data::SetAnalogBalance(fRawFileRaw, balance);
            result = balanced;
        }
        if (result && clear != 0 && balanced)
            result = Data::SetCorrectionInfo(fRawFileRaw, 1, 8192);
        const uint16_t backType = HeaderU16(header, 396);
        // Back types 65, 66 and 68 use 105 regardless of the header byte; others take the byte at
        // 196. The value goes both into the tag and into the choice of the neutral matrix, so the
        // two must stay the same.
        const int32_t irFilter = backType == 65 || backType == 66 || backType == 68 ? 105 : header[196];
        if (result)
            result = Data::SetIRFilter(fRawFileRaw, irFilter);
        if (result) {
            double matrix[9];
            GetNeutralColorMatrix(HeaderI16(header, 66), irFilter, 0, matrix);
            result = Data::SetDutVariables(fRawFileRaw, CVector3(1, 1, 1), CMatrix3x3(matrix));
        }
    } else {
        fCorrect = false;
        // Word 1 stores the complement of clear directly as the correction tag, cut to 32 bits.
        // Example: clear 0x2000 is stored as 0xFFFFDFFF.
        if (word == 1) {
            if (fRawFileRaw == nullptr ||
                !fRawFileRaw->SetIntegerTag(kMakerNoteIfd, kRawCorrectionMaker, int32_t(uint32_t(~clear)), kTypeLong))
                return false;
            double sd = 0;
            // No black standard deviation in the destination header: the flag records that it is
            // still to be determined.
            if (!Data::GetBlackStandardDeviation(fRawFileRaw, &sd))
                fNeedBlackNoise = true;
        } else {
            // Other words need sensor type 18 or 19 or an accepted make. Returning here also skips
            // the black level and film curve below.
            const int32_t sensor = Data::GetCCDType(fSourceFileRaw);
            if (sensor != 18 && sensor != 19 && !IsAcceptedSourceMake()) {
                DebugLog("Invalid Qubrix QF Calibration Header");
                return false;
            }
        }
    }
    if (fRawFileRaw != nullptr) {
        // Reached by both modes. Without a calibration header, fOutputBlack is still what
        // SetRawCorrectionBits left. Failures of these setters do not change the result.
        if (fOutputBlack != 0)
            Data::SetBlackLevel(fRawFileRaw, int32_t(fOutputBlack));
        if (Data::GetFilmCurve(fRawFileRaw) == 6)
            Data::SetFilmCurve(fRawFileRaw, 6);
    }
    return result;
}

bool CCameraData::CopyBlackLevelToCalibration()
{
    uint16_t level = 0;
    if (fConversion == nullptr || !Data::GetBlackLevel(fSourceFileRaw, &level))
        return false;
    // The calibration is changed only once a level has been read, so a failed call leaves its
    // previous input black level.
    fConversion->SetInputBlackLevel(level);
    return true;
}

bool CCameraData::GetExposureMs(int32_t& ms) const
{
    // Count goes in as the room in values and comes back as the number read; the exposure is the
    // first entry.
    int32_t values[7] = {0};
    uint32_t count = 7;
    if (fSourceFileRaw == nullptr || !Data::GetExposureTimingVariables(fSourceFileRaw, values, &count) || count == 0)
        return false;
    ms = values[0];
    return true;
}

bool CCameraData::GetMultiShotTable(int32_t* values, uint32_t& count) const
{
    return fSourceFileRaw != nullptr && Data::GetMultiShot(fSourceFileRaw, values, &count);
}

// ---------------------------------------------------------------------------------------
// Previews

namespace {

bool MainIfdIs8Bit(const CRawTiffHeader* header)
{
    int32_t samples = 0;
    return header->GetBitsPerSample(kMainIfd, &samples) == 8;
}

// The preview size IFD0 now says: 8-bit when IFD0 holds 8-bit samples, else the 16-bit size.
bool CurrentPreviewSize(const CRawTiffHeader* header, CXPoint& size)
{
    return Data::GetPreviewSize(header, &size, !MainIfdIs8Bit(header)) && size.x > 0 && size.y > 0;
}

}  // namespace

// Picks a whole-number divisor of the oriented crop size and writes the resulting size into IFD0.
// An unknown crop size still writes a zero size but returns false, so callers that ignore the
// result must check the tags.
bool CCameraData::SetPreviewSize()
{
    if (fRawFileRaw == nullptr)
        return false;
    const CRawTiffHeader* source = fSourceFileRaw != nullptr ? fSourceFileRaw : fRawFileRaw;
    int32_t width = 0, height = 0;
    const bool known = Data::GetOrientedCropSize(source, &width, &height);
    int32_t factor = 4;
    if (!IsDebugKeySet("CLPreview")) {
        // Step 0 aims at 750 and step 2 at 1250. Steps of -3 and below give no positive target and
        // are refused before the division.
        const int32_t target = 750 + 250 * gPreviewSizePreference.load();
        const int32_t longSide = std::max(width, height);
        if (target <= 0)
            return false;
        const int32_t f = std::max(1, longSide / target);
        // Compares the sizes on both sides of the target, and a tie goes to the larger divisor.
        // Example: long side 8000 and target 750 give f = 10; 800 is 50 too long, 8000 / 11 = 727
        // only 23 too short, so the divisor is 11.
        factor = longSide / f - target < target - longSide / (f + 1) ? f : f + 1;
    }
    const CXPoint size(width / factor, height / factor);
    const bool written = Data::SetMainImageSize(fRawFileRaw, size);
    return known && written && size.x > 0 && size.y > 0;
}

void CCameraData::MakePreviewBlock(CPreviewDecimator& decimator, const uint16_t* pixels, uint64_t count,
                                   int32_t rawWidth)
{
    // The decimator's own line accumulation is the block step: its scalar layout follows the
    // per-pixel rule, its vector layout gives the same sums for whole block rows.
    if (pixels == nullptr || rawWidth <= 0)
        return;
    // The division drops an incomplete last row, so the decimator sees whole rows only.
    const uint64_t lines = count / uint64_t(rawWidth);
    const uint64_t kMaxLines = 1 << 20;
    // The count is 64-bit but AddLines takes 32-bit line counts, so long input is fed in pieces of
    // at most 1048576 lines.
    for (uint64_t at = 0; at < lines; at += kMaxLines)
        decimator.AddLines(pixels + at * uint64_t(rawWidth), int32_t(std::min(kMaxLines, lines - at)));
}

bool CCameraData::BuildPreview(const uint16_t* pixels, CProgress* progress)
{
    static_cast<void>(progress);
    if (fRawFileRaw == nullptr || pixels == nullptr)
        return false;
    CXPoint raw;
    if (!Data::GetRawSize(fRawFileRaw, &raw) || raw.x <= 0 || raw.y <= 0)
        return false;
    CXPoint size;
    // Only a usable size in an 8-bit IFD0 is kept. In other cases SetPreviewSize chooses anew and
    // the tags are read back, because they, not its return value, decide whether there is a size.
    if (!MainIfdIs8Bit(fRawFileRaw) || !CurrentPreviewSize(fRawFileRaw, size)) {
        SetPreviewSize();
        int32_t w = 0, h = 0;
        if (!fRawFileRaw->GetIntegerTag(kMainIfd, kImageWidth, w) ||
            !fRawFileRaw->GetIntegerTag(kMainIfd, kImageLength, h))
            return false;
        size.Set(w, h);
    }
    if (size.x <= 0 || size.y <= 0)
        return false;
    const uint64_t samples = uint64_t(size.x) * uint64_t(size.y) * 3;
    // The tag buffer takes a 32-bit byte count, so a larger preview is refused before the cast
    // could cut it.
    if (samples * 2 > UINT32_MAX)
        return false;
    CRawTiffBuffer* block =
        fRawFileRaw->GetTagBuffer(kMainIfd, kStripOffsets, uint32_t(samples * 2), true, 3, nullptr);
    if (block == nullptr || block->data == nullptr || block->capacity < samples * 2)
        return false;
    auto* out = reinterpret_cast<uint16_t*>(block->data);

    const int32_t orientation = int32_t(Data::GetOrientation(fRawFileRaw));
    // At 90 or 270 degrees the preview's width runs along the raw height, so the span and the crop
    // side are swapped below.
    const bool rotated = orientation == 90 || orientation == 270;
    const int32_t previewWidth = size.x;
    const int32_t span = rotated ? raw.y : raw.x;
    // Rounded to the nearest whole block size. Example: raw height 6000 turned into a preview 545
    // wide gives (6000 + 272) / 545 = 11.
    int32_t factor = (span + previewWidth / 2) / previewWidth;
    int32_t x0 = 0, y0 = 0;
    CXRect crop;
    if (Data::GetRawCrop(fRawFileRaw, &crop) && !crop.IsEmpty()) {
        x0 = std::max(0, crop.left);
        y0 = std::max(0, crop.top);
        const int32_t c = rotated ? crop.bottom - crop.top : crop.right - crop.left;
        const int32_t cropFactor = (c + previewWidth / 2) / previewWidth;
        // A crop giving a factor below 2 does not replace the one from the full raw size. The
        // crop's origin is used in either case.
        if (cropFactor >= 2)
            factor = cropFactor;
    }
    uint16_t black = 0;
    Data::GetBlackLevel(fRawFileRaw, &black);
    const bool ungained = !IsDebugKeySet("oldPreHrGain");
    CPreviewDecimator decimator;
    // The decimator's output sizes are those of the unrotated block grid.
    const int32_t outWidth = rotated ? size.y : size.x;
    const int32_t outHeight = rotated ? size.x : size.y;
    if (!decimator.Setup(raw.x, raw.y, x0, y0, outWidth, outHeight, std::max(2, factor), out, orientation, black,
                         ungained))
        return false;
    const int32_t gain = std::max(1, int32_t(Data::GetWhiteLevelGain(fRawFileRaw)));
    decimator.SetGain(gain);
    bool instant = false;
    // The capture's ready-made preview is used only when it needs no enlarging, no white level
    // gain applies, and its pixel vector really holds the size it claims. Otherwise the raw pixels
    // are decimated.
    if (gain == 1 && fCaptureRecord != nullptr && fCaptureRecord->width >= size.x &&
        fCaptureRecord->height >= size.y &&
        fCaptureRecord->pixels.size() >= size_t(fCaptureRecord->width) * fCaptureRecord->height * 3) {
        ResampleRGBArea(decimator, fCaptureRecord->pixels.data(), fCaptureRecord->width, fCaptureRecord->height);
        instant = true;
    } else {
        MakePreviewBlock(decimator, pixels, uint64_t(raw.x) * uint64_t(raw.y), raw.x);
    }
    if (!Data::SetDataFormat(fRawFileRaw, kDataFormatRgb16, true))
        return false;
    fRawFileRaw->SetImage(kPreviewIfd, out, 16, 3, size, 1, false, 1);
    // The shift belongs to values summed from raw lines; a preview resampled from the capture
    // record skips it.
    if (!instant)
        ShiftPreviewBits(out, decimator.GetPowerOfTwo(), samples);
    // Comes last because the thumbnail is sampled from the finished strip and reads the sample
    // depth from IFD0.
    return WriteThumbnail();
}

// Makes a thumbnail with a long side of 300 by picking single pixels from the stored preview,
// without averaging. It handles 8-bit and 16-bit strips.
bool CCameraData::WriteThumbnail()
{
    if (fRawFileRaw == nullptr)
        return false;
    CXPoint size;
    const bool eightBit = MainIfdIs8Bit(fRawFileRaw);
    const CRawTiffBuffer* block = fRawFileRaw->FindBuffer(kMainIfd, kStripOffsets);
    if (!CurrentPreviewSize(fRawFileRaw, size) || block == nullptr || block->data == nullptr)
        return false;
    const uint64_t bytesPerPixel = eightBit ? 3 : 6;
    if (block->capacity < uint64_t(size.x) * uint64_t(size.y) * bytesPerPixel)
        return false;
    const int32_t longSide = std::max(size.x, size.y);
    // A preview shorter than 300 gets no thumbnail, and the result then depends on the source's
    // make alone.
    if (longSide < kThumbnailSide)
        return IsAcceptedSourceMake();
    // Rounded down. Example: 727 x 545 gives 300 x 224, so the tag holds 6 + 300 * 224 * 3 =
    // 201606 bytes.
    const int32_t width = size.x * kThumbnailSide / longSide;
    const int32_t height = size.y * kThumbnailSide / longSide;
    std::vector<uint8_t> data(6 + size_t(width) * size_t(height) * 3);
    // Three 16-bit values (version 3, width, height) in the file's byte order (big-endian),
    // then the pixels as bytes.
    const uint16_t head[3] = {3, uint16_t(width), uint16_t(height)};
    for (int i = 0; i < 3; ++i) {
        data[size_t(i) * 2] = uint8_t(head[i] >> 8);
        data[size_t(i) * 2 + 1] = uint8_t(head[i]);
    }
    uint8_t* pixel = data.data() + 6;
    for (int32_t i = 0; i < height; ++i) {
        // The inverse of the size calculation above. Because height was rounded down, the row
        // stays inside the preview: the last one, 223, maps to 727 * 223 / 300 = 540 of 545. The
        // same holds for columns.
        const int64_t row = int64_t(longSide) * i / kThumbnailSide;
        for (int32_t j = 0; j < width; ++j) {
            const int64_t column = int64_t(j) * longSide / kThumbnailSide;
            const uint64_t at = (uint64_t(row) * uint64_t(size.x) + uint64_t(column)) * 3;
            for (int c = 0; c < 3; ++c) {
                if (eightBit) {
                    *pixel++ = block->data[at + uint64_t(c)];
                } else {
                    uint16_t v;
                    // Copied bytewise because the strip is a byte buffer; the upper byte of the
                    // 16-bit sample becomes the thumbnail value.
                    std::memcpy(&v, block->data + (at + uint64_t(c)) * 2, 2);
                    *pixel++ = uint8_t(v >> 8);
                }
            }
        }
    }
    return fRawFileRaw->SetTagBytes(kMainIfd, kThumbnailV3, data.data(), uint32_t(data.size()), true, kTypeUndefined);
}

// Adopts rawFile as the destination file and rebuilds the preview only if its size changes. The
// file is kept even when the preview fails.
bool CCameraData::MakePreview(CRawImageFile* rawFile)
{
    if (rawFile == nullptr || fRawFileRaw == nullptr)
        return false;
    const CRawTiffBuffer* existing = fRawFileRaw->FindBuffer(kMainIfd, kStripOffsets);
    CXPoint before;
    // The old size must be read before SetPreviewSize overwrites the tags it comes from, or every
    // preview would seem to match.
    const bool hadPreview = existing != nullptr && Data::GetPreviewSize(fRawFileRaw, &before, true);
    CRawImageFile* oldFile = fRawFile;
    fRawFile = rawFile;
    SetPreviewSize();
    int32_t width = 0, height = 0;
    fRawFileRaw->GetIntegerTag(kMainIfd, kImageWidth, width);
    fRawFileRaw->GetIntegerTag(kMainIfd, kImageLength, height);
    const bool sameSize = hadPreview && before == CXPoint(width, height);
    bool result = true;
    if (!sameSize) {
        DebugLog("CCameraData::MakePreview() %c %c %c\n", hadPreview ? 'T' : 'F', sameSize ? 'T' : 'F',
                 fCorrectedPixels != nullptr ? 'T' : 'F');
        CXPoint raw;
        // Compares pixel counts, not sides, so that BuildPreview does not read past
        // fCorrectedPixels. Negative destination sides count as 0, since a cast to unsigned would
        // make them huge.
        const bool fits = Data::GetRawSize(fRawFileRaw, &raw) && raw.x > 0 && raw.y > 0 &&
                          uint64_t(raw.x) * uint64_t(raw.y) <=
                              uint64_t(std::max(0, fDestSize.x)) * uint64_t(std::max(0, fDestSize.y));
        result = fCorrectedPixels != nullptr && fits && BuildPreview(fCorrectedPixels, nullptr);
    }
    // Only on the change from no file to a file, and only after a successful preview. The recipes
    // are dropped afterwards, so GetStitchRecipe and GetSplitRecipe return null from then on.
    if (oldFile == nullptr && result && fStitch != nullptr) {
        // The recipes the object's own detector found go to the file now that there is one.
        if (fStitchRecipe != nullptr) {
            if (fStitchRecipe->stitchStrategy == sStitchRecipe::kNotDetected)
                DebugLog("Warning! stitchStrategy %d in SetStitchRecipe()", int(fStitchRecipe->stitchStrategy));
            rawFile->SetStitchRecipe(*fStitchRecipe);
        } else {
            // A detector that left no recipe still gives the file a default one.
            rawFile->SetStitchRecipe(sStitchRecipe{});
        }
        if (fSplitRecipe != nullptr) {
            sSplitRecipe copy;
            CopySplitRecipe(copy, *fSplitRecipe);
            rawFile->SetSplitRecipe(copy);
        }
        fStitchRecipe.reset();
        fSplitRecipe.reset();
    }
    rawFile->SetUngainedPreviewFlag(!IsDebugKeySet("OldPreHrGain"));
    return result;
}

// Copies the top left part without scaling. The rows in dst are width pixels apart, and whatever
// lies beyond the preview is left untouched.
bool CCameraData::GetPreviewCopy(uint16_t* dst, int32_t width, int32_t height)
{
    CXPoint size;
    if (fRawFileRaw == nullptr || !Data::GetPreviewSize(fRawFileRaw, &size, true) || size.x <= 0 || size.y <= 0) {
        DebugLog("CCameraData::GetPreviewCopy() %p no size", static_cast<void*>(fRawFileRaw));
        return false;
    }
    // If either side is 0 or less, both are taken from the preview, and dst must have room for
    // that size.
    if (width <= 0 || height <= 0) {
        width = size.x;
        height = size.y;
    }
    const CRawTiffBuffer* block = fRawFileRaw->FindBuffer(kMainIfd, kStripOffsets);
    // The strip must hold the whole preview the size claims: 6 bytes a pixel.
    if (block == nullptr || block->data == nullptr ||
        uint64_t(block->capacity) < uint64_t(size.x) * uint64_t(size.y) * 6) {
        DebugLog("CCameraData::GetPreviewCopy() %d %d no buffer", size.x, size.y);
        return false;
    }
    if (dst == nullptr)
        return false;
    const int32_t rows = std::min(height, size.y);
    const int32_t columns = std::min(width, size.x);
    // Example: a 727 x 545 preview in an 800 x 600 dst copies 545 rows of 4362 bytes, each
    // starting 2400 samples after the last.
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(dst + size_t(y) * size_t(width) * 3, block->data + size_t(y) * size_t(size.x) * 6,
                    size_t(columns) * 6);
    return true;
}

bool CCameraData::GetDisplaySize(CXPoint& size) const
{
    // A display size counts only when both sides are positive; it is returned even if there is no
    // preview yet.
    if (fDisplaySize.x > 0 && fDisplaySize.y > 0) {
        size = fDisplaySize;
        return true;
    }
    return fRawFileRaw != nullptr && Data::GetPreviewSize(fRawFileRaw, &size, true) && size.x > 0 && size.y > 0;
}

bool CCameraData::CopyDisplayPreview(CImageBuffer& image)
{
    CXPoint size, own;
    if (!GetDisplaySize(size) || !Data::GetPreviewSize(fRawFileRaw, &own, true)) {
        DebugLog("CCameraData::CopyDisplayPreview() no preview");
        return false;
    }
    // The image must be resized before the clear and the copy, as both work on its new dimensions.
    if (!image.SetSize(size.x, size.y)) {
        DebugLog("CCameraData::CopyDisplayPreview() no room for %d x %d in %u pixels", size.x, size.y,
                 unsigned(image.GetCapacity()));
        return false;
    }
    // A display larger than the preview keeps nothing of an earlier image beside it.
    if (size.x > own.x || size.y > own.y)
        image.Clear();
    return GetPreviewCopy(image.GetBuffer(), size.x, size.y);
}

}  // namespace CameraControl
