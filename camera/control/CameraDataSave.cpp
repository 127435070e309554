// What the correction run stores: the destination header's tags, black noise values, the
// pixels, the seam step and the preview; the noise estimates the run uses; and the
// reprocessing of stored captures, registered for the raw file layer.
#include "camera/control/CameraData.h"

#include "camera/control/CameraDataPrivate.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/rawimage/RawPreviewDecimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace CameraControl {

using namespace CameraDataTags;
using Data = CRawImageFileData;

namespace {

// These kinds get their header prepared from the source capture and a preview even when
// fMakePreview is off. Kind 3 is outside the group and has a branch of its own in
// SaveCorrectedPixels.
bool IsMainGroup(uint32_t kind)
{
    return kind == 0 || kind == 1 || kind == 5;
}

// ApplyStitch looks for a seam only on these types. For the others it just sets the done bit.
bool IsTwoHalfSensor(int32_t type)
{
    return type == 8 || type == 9 || type == 11 || type == 12 || type == 13 || type == 14 || type == 16;
}

}  // namespace

// Without a conversion nothing is written and the step still succeeds. Two to four levels go in as
// a list. A single positive level goes in as one value, and anything else falls back to the
// conversion's general noise value.
bool CCameraData::WriteBlackNoise()
{
    if (fConversion == nullptr)
        return true;
    double levels[4] = {0, 0, 0, 0};
    const int32_t count = std::min(4, fConversion->GetNoiseLevels(levels));
    if (count > 1)
        return Data::SetBlackStandardDeviationList(fRawFileRaw, levels, count);
    const double value = count == 1 && levels[0] > 0 ? levels[0] : double(fConversion->GetNoiseValue());
    return Data::SetBlackStandardDeviation(fRawFileRaw, value);
}

// The steps run in a fixed order: header tags, size check, black noise, pixels, stitch, preview.
// From the noise on, a failed step stops the later ones. Black noise has to precede the stitch,
// which reads the standard deviations back from the header.
bool CCameraData::SaveCorrectedPixels(uint16_t* pixels, const uint8_t* encoded, uint32_t encodedSize,
                                      CRawTiffHeader* sourceHeader, int32_t mode, CProgress* progress)
{
    const uint32_t start = fTimeFunc ? fTimeFunc() : 0;
    if (fRawFileRaw == nullptr)
        return false;
    // Outside the main group the source header is ignored, and only kind 3 has its tags cleaned.
    if (!IsMainGroup(fCaptureKind)) {
        if (fCaptureKind == 3)
            CleanSourceTags();
    } else if (sourceHeader == nullptr) {
        CleanSourceTags();
    } else {
        // A source that is the destination itself needs no copying, and its tags are then left
        // uncleaned too.
        if (sourceHeader != fRawFileRaw && !PrepareForeignSource(sourceHeader))
            return false;
        // This follows PrepareForeignSource because the directory copy could bring the source's
        // orientation back. The value 1 is TIFF's normal, unrotated orientation.
        if (fCaptureKind == 1)
            fRawFileRaw->SetIntegerTag(kRawIfd, kOrientation, 1, kTypeShort);
    }
    // The later steps read the destination's raw size of pixels: never more than the run's.
    CXPoint size;
    // The check compares pixel counts, not sides. A run of 100 x 50 gives 5000 pixels, so a header
    // that says 100 x 51 is refused, because copying by its 5100 would read past the buffer.
    // Negative sides count as 0, and the products are taken in 64 bits so they cannot wrap. A run
    // without a positive fRawSize.x skips the comparison.
    if (pixels == nullptr ||
        (fRawSize.x > 0 && Data::GetRawSize(fRawFileRaw, &size) &&
         uint64_t(std::max(0, size.x)) * uint64_t(std::max(0, size.y)) > uint64_t(fRawSize.x) * uint64_t(fRawSize.y))) {
        DebugLog("Error! CCameraData::SaveCorrectedPixels() destination raw size %d x %d, pixels of %d x %d", size.x,
                 size.y, fRawSize.x, fRawSize.y);
        return false;
    }
    if (fMakePreview)
        SetPreviewSize();
    bool ok = WriteBlackNoise();
    if (fTimeFunc)
        fTimeStore += int32_t(fTimeFunc() - start);
    if (ok) {
        // Only kind 0 stores samples here. The other kinds just get the format tag, where mode 3
        // selects the lossless one.
        if (fCaptureKind != 0)
            ok = Data::SetDataFormat(fRawFileRaw, mode == 3 ? kDataFormatCfa16Lossless : kDataFormatCfa16, false);
        else
            ok = StoreRawPixels(pixels, encoded, encodedSize, mode);
    }
    if (ok) {
        // This span includes the time ApplyStitch adds to fTimeStitch itself, so the two counters
        // overlap and must not be summed.
        const uint32_t stitchStart = fTimeFunc ? fTimeFunc() : 0;
        ok = ApplyStitch(pixels, progress);
        if (fTimeFunc)
            fTimeStitchPreview += int32_t(fTimeFunc() - stitchStart);
    }
    // With fMakePreview set the preview size was already written before the pixels were stored.
    // Here it is written for the main group, and a failure counts.
    if (ok && IsMainGroup(fCaptureKind) && !fMakePreview)
        ok = SetPreviewSize();
    if (ok && (fMakePreview || IsMainGroup(fCaptureKind)))
        ok = BuildPreview(pixels, progress);
    return ok;
}

// Copies the source's directories into the destination, then corrects what must differ. White
// level and raw size are read from the source itself, not from the edited copy, and the result
// depends on the raw size being readable and writable.
bool CCameraData::PrepareForeignSource(CRawTiffHeader* sourceHeader)
{
    if (fRawFileRaw == nullptr || sourceHeader == nullptr || !fRawFileRaw->CopyIfds(sourceHeader, false))
        return false;
    char make[41] = {0}, model[41] = {0};
    if (sourceHeader->GetStringTag(kMainIfd, kMake, make, sizeof make)) {
        // Clearing the first byte makes sure a failed read leaves an empty model and not part of a
        // string.
        if (!sourceHeader->GetStringTag(kMainIfd, kModel, model, sizeof model))
            model[0] = 0;
        // An accepted partner make gets fixed maker values in place of what was copied. The
        // correction word is overwritten whole, not combined with the source's bits.
        if (Data::AcceptPartnerMake(Data::IsAcceptedMake(make, model), make, model)) {
            fRawFileRaw->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 17, kTypeShort);
            Data::SetIRFilter(fRawFileRaw, 5);
            fRawFileRaw->SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 60, kTypeLong);
            // The default of 2 applies unless the debug key overrides it. WriteBlackNoise runs
            // later and, when a conversion is set, writes noise values of its own.
            double sd = 2;
            if (gDebugManager != nullptr && gDebugManager->IsKeySet("BlackStandardDeviation"))
                sd = GetDebugValue("BlackStandardDeviation");
            Data::SetBlackStandardDeviation(fRawFileRaw, sd);
            Data::SetRawCorrection(fRawFileRaw, 8192);
            if (gDebugManager != nullptr && gDebugManager->IsKeySet("analogGain")) {
                const double gain = GetDebugValue("analogGain");
                fRawFileRaw->SetMultiDoubleTag(kMakerNoteIfd, 70, &gain, 1, 12);
            }
        }
    }
    uint64_t checkSum = 0;
    // Zero stands for a checksum that could not be read.
    fSourceCheckSum = Data::GetCheckSum(fRawFileRaw, &checkSum, 4) ? checkSum : 0;
    CleanSourceTags();
    uint16_t white = 0;
    // The baseline exposure is dropped only together with a newly written white level. If the
    // source has no white level, both tags stay as they were copied.
    if (Data::GetWhiteLevel(sourceHeader, &white, false)) {
        Data::SetWhiteLevel(fRawFileRaw, white);
        fRawFileRaw->DeleteTag(kMainIfd, kBaselineExposure);
    }
    CXPoint size;
    return Data::GetRawSize(sourceHeader, &size) && Data::SetRawSize(fRawFileRaw, size);
}

// The presence of an encoded stream decides the path, not the mode. Pixels must be non-null even
// when a stream is given, and they must hold at least as many samples as the header's raw size,
// since the copy length comes from there.
bool CCameraData::StoreRawPixels(uint16_t* pixels, const uint8_t* encoded, uint32_t encodedSize, int32_t mode)
{
    static_cast<void>(mode);
    CXPoint size;
    if (fRawFileRaw == nullptr || pixels == nullptr || !Data::GetRawSize(fRawFileRaw, &size) || size.x <= 0 ||
        size.y <= 0)
        return false;
    if (encoded != nullptr && encodedSize != 0) {
        if (!Data::SetDataFormat(fRawFileRaw, kDataFormatCfa16Lossless, false))
            return false;
        // A stream in the caller's lent buffer stays there: the block is made over it. The
        // run's own buffer goes with this object while the header may outlive it, so the
        // block keeps a copy of that.
        const bool inLent = fLentHoldsStream && encoded == fLentCompression;
        // Whatever block sits under the strip tag goes first, so the new one can be made over the
        // lent memory.
        if (inLent)
            fRawFileRaw->DeleteBuffer(kRawIfd, kStripOffsets);
        CRawTiffBuffer* block = fRawFileRaw->GetTagBuffer(kRawIfd, kStripOffsets, encodedSize, false, 1,
                                                          inLent ? fLentCompression : nullptr);
        if (block == nullptr || block->data == nullptr)
            return false;
        // A lent stream is already in the block's memory, so copying would only write it onto
        // itself.
        if (!inLent)
            std::memcpy(block->data, encoded, encodedSize);
        // The block is marked as holding a finished stream of exactly this length, and the strip
        // byte count written next has to agree with it.
        block->used = encodedSize;
        block->precompressed = true;
        return fRawFileRaw->SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(encodedSize), kTypeLong);
    }
    // The block is filled whole at once: it need not be cleared first, and takes the memory
    // the last capture's block left behind.
    void* data = nullptr;
    if (!Data::SetDataFormat(fRawFileRaw, kDataFormatCfa16, false, &data, true) || data == nullptr)
        return false;
    // Two bytes per sample: a raw size of 100 x 50 copies 10000 bytes.
    std::memcpy(data, pixels, size_t(size.x) * size_t(size.y) * 2);
    if (CRawTiffBuffer* block = fRawFileRaw->FindBuffer(kRawIfd, kStripOffsets))
        block->precompressed = false;  // samples now, whatever the block held before
    return true;
}

// Runs the seam detection at most once per header, because the done bit in the correction word
// turns later calls into an immediate success. Finding no seam is also a success and sets the bit.
// Missing temperature or raw size fails without setting it.
bool CCameraData::ApplyStitch(uint16_t* pixels, CProgress* progress)
{
    static_cast<void>(progress);
    if (fRawFileRaw == nullptr)
        return false;
    CStitchInterface* detector = nullptr;
    // The raw file's own detector is preferred, so a recipe already valid there prevents a second
    // detection. Otherwise one is created on first use and kept for later calls.
    if (fRawFile != nullptr) {
        detector = &fRawFile->GetStitchInterface();
    } else {
        if (fStitch == nullptr)
            fStitch = std::make_unique<CStitchInterface>();
        detector = fStitch.get();
    }
    const uint32_t start = fTimeFunc ? fTimeFunc() : 0;
    const uint64_t word = Data::GetRawCorrection(fRawFileRaw);
    if ((word & kStitchDoneBit) != 0)
        return true;
    const int32_t sensor = Data::GetCCDType(fRawFileRaw);
    bool result = true;
    if (!detector->IsRecipeValid() && IsTwoHalfSensor(sensor)) {
        sStitchSensorValues values;
        // The single stored deviation replaces a list that is missing, empty or starts below 0.1.
        // It stays 0 if the header has none.
        if (!Data::GetBlackStandardDeviationList(fRawFileRaw, values.blackStandardDeviations, 4) ||
            values.blackStandardDeviations.empty() || values.blackStandardDeviations[0] < 0.1) {
            double sd = 0;
            Data::GetBlackStandardDeviation(fRawFileRaw, &sd);
            values.blackStandardDeviations.assign(1, sd);
        }
        double ms = 0;
        // This lies below absolute zero, about -273.15 °C, so no real reading can equal it and it
        // can mark a missing temperature.
        double temperature = -274;
        if (fRawFile != nullptr) {
            const double seconds = fRawFile->GetIntegrationSeconds();
            // Seconds become milliseconds, so 0.5 gives 500. A time that is zero or negative is
            // replaced by one second.
            ms = seconds > 0 ? seconds * 1000 : 1000;
            temperature = fRawFile->GetSensorTemperature();
        } else {
            int32_t timing[7] = {0};
            uint32_t count = 7;
            // All seven entries are required because the temperature is the last one. It is stored
            // in 1/256 degree, so 6400 means 25.0.
            if (Data::GetExposureTimingVariables(fRawFileRaw, timing, &count) && count >= 7) {
                ms = timing[0];
                temperature = timing[6] / 256.0;
            }
        }
        if (temperature <= -274) {
            DebugLog("Error! CCameraData::ApplyStitch() no integration time and temperature");
            return false;
        }
        // A very short time is only reported, and detection goes on with it.
        if (ms < 0.1)
            std::fprintf(stderr, "integration time=%g in %s\n", ms,
                         fRawFile != nullptr ? fRawFile->GetFileSpec().GetFullPath().c_str()
                                             : "unknown File (fRawFile is NULL)");
        CXPoint size;
        if (!Data::GetRawSize(fRawFileRaw, &size) || size.x <= 0 || size.y <= 0)
            return false;
        if (!fMakePreview)
            WaitForCompressor();
        uint16_t black = 0;
        Data::GetBlackLevel(fRawFileRaw, &black);
        // The old recipes go before detection, so a run that finds no seam cannot leave those of
        // an earlier one in place.
        fSplitRecipe.reset();
        fStitchRecipe.reset();
        values.temperature = temperature;
        values.rawGain = Data::GetWhiteLevelGain(fRawFileRaw);
        values.blackLevel = black;
        values.sensorType = sensor;
        values.backModel = fRawFile != nullptr ? fRawFile->GetBackModel() : Data::GetBackModel(fRawFileRaw);
        sStitchRecipe stitch;
        sSplitRecipe split;
        // On success the recipes are kept here and also passed to the raw file when there is one.
        // The split recipe goes through CopySplitRecipe, so a separate object is handed over.
        if (detector->ConditionallyApply(pixels, size.x, size.y, values, stitch, split)) {
            fStitchRecipe = std::make_unique<sStitchRecipe>(stitch);
            fSplitRecipe = std::make_unique<sSplitRecipe>(split);
            if (fRawFile != nullptr) {
                fRawFile->SetStitchRecipe(*fStitchRecipe);
                sSplitRecipe copy;
                CopySplitRecipe(copy, *fSplitRecipe);
                fRawFile->SetSplitRecipe(copy);
            }
        }
        result = true;
    }
    if (fTimeFunc)
        fTimeStitch += int32_t(fTimeFunc() - start);
    // The bit is added to the word read at the start, which keeps the other correction bits.
    return result && Data::SetRawCorrection(fRawFileRaw, word | kStitchDoneBit);
}

// Kind 1 is not in the list, so its tags stay untouched even when a caller asks for the cleaning.
void CCameraData::CleanSourceTags()
{
    if (fRawFileRaw == nullptr || !(fCaptureKind == 0 || fCaptureKind == 3 || fCaptureKind == 5))
        return;
    fRawFileRaw->DeleteTag(kMainIfd, kOpcodeList1);
    fRawFileRaw->DeleteTag(kMainIfd, kColorMatrix1);
    fRawFileRaw->DeleteTag(kMakerNoteIfd, kTopBlackSizeMaker);
    fRawFileRaw->DeleteTag(kMakerNoteIfd, kThumbnailCropMaker);
    FixDefaultCrop(fRawFileRaw);
}

// Resets a default crop that reaches outside the image to the full image, and leaves headers
// without complete crop tags alone. With width 100, origin 10 and size 95 end at 105, so the crop
// becomes origin 0, 0 with the full width and height. A crop ending exactly at 100 is kept.
void CCameraData::FixDefaultCrop(CRawTiffHeader* header)
{
    if (header == nullptr)
        return;
    int32_t width = 0, height = 0;
    int32_t origin[2] = {0, 0}, size[2] = {0, 0};
    uint32_t originCount = 2, sizeCount = 2;
    if (!header->GetIntegerTag(kRawIfd, kImageWidth, width) || !header->GetIntegerTag(kRawIfd, kImageLength, height))
        return;
    if (!header->GetMultiIntegerTag(kRawIfd, kDefaultCropOrigin, origin, &originCount) ||
        !header->GetMultiIntegerTag(kRawIfd, kDefaultCropSize, size, &sizeCount) || originCount != 2 ||
        sizeCount != 2)
        return;
    const int32_t extent[2] = {width, height};
    bool valid = true;
    // The sum is taken in 64 bits because two large 32-bit tag values could overflow.
    for (int axis = 0; axis < 2; ++axis)
        valid = valid && origin[axis] >= 0 && size[axis] >= 0 &&
                int64_t(origin[axis]) + size[axis] <= int64_t(extent[axis]);
    if (valid)
        return;
    const int32_t newOrigin[2] = {0, 0};
    // A negative extent does not fit the unsigned type, so the signed one is used to write it
    // back.
    const int32_t type = width < 0 || height < 0 ? kTypeSLong : kTypeLong;
    header->SetMultiIntegerTag(kRawIfd, kDefaultCropOrigin, newOrigin, 2, kTypeLong);
    header->SetMultiIntegerTag(kRawIfd, kDefaultCropSize, extent, 2, type);
}

// Sets the conversion's noise to the root mean square of up to four dark levels, cut to a whole
// number. Levels 3 and 4 give sqrt(25 / 2), about 3.54, so 3 is passed. A count of zero returns
// early and so never reaches the division.
void CCameraData::SetNoiseFromTopBlack()
{
    double levels[5] = {0, 0, 0, 0, 0};
    int32_t count = 4;
    if (fConversion == nullptr || !Data::GetDarkLevels(fSourceFileRaw, levels, &count) || count <= 0)
        return;
    count = std::min(count, 4);
    double squares = 0;
    for (int32_t i = 0; i < count; ++i)
        squares += levels[i] * levels[i];
    const double n = std::sqrt(squares / count);
    fConversion->SetNoise(int32_t(n), double(uint16_t(int32_t(n))));
}

// Takes two measuring areas from the conversion's header, moves them into image coordinates,
// limits them to the pixel buffer and lets the conversion measure there. Other sensor types, or
// two empty areas, leave the conversion's noise unchanged.
void CCameraData::CalculateNoiseLevels(const uint16_t* pixels, CXPoint size)
{
    const uint8_t* header = fConversion != nullptr ? fConversion->GetHeaderConst() : nullptr;
    if (header == nullptr || pixels == nullptr || size.x <= 0 || size.y <= 0)
        return;
    const int32_t sensor = HeaderI16(header, 66);
    const bool cmos = IsCmosSensorType(sensor);
    if (!(sensor == 12 || sensor == 14 || sensor == 16 || cmos))
        return;
    // Areas are stored as left, top, right, bottom, so even entries shift by dx and odd ones by
    // dy. With 20 at offset 58 and 8 at offset 48, dx is 12 and a stored left edge of 112 becomes
    // 100.
    const int32_t dx = int32_t(HeaderU16(header, 58)) - int32_t(HeaderU16(header, 48));
    const int32_t dy = int32_t(HeaderU16(header, 60)) - int32_t(HeaderU16(header, 50));
    int32_t a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = int32_t(HeaderU16(header, 256 + 2 * uint32_t(i))) - (i % 2 == 0 ? dx : dy);
        b[i] = int32_t(HeaderU16(header, 264 + 2 * uint32_t(i))) - (i % 2 == 0 ? dx : dy);
    }
    int32_t lineWidth = HeaderU16(header, 44);
    if (cmos) {
        // On CMOS sensors both areas share their rows. The top is the second area's stored value
        // without the dy shift, and the bottom is two less than the smaller of the two.
        a[1] = b[1] = HeaderU16(header, 266);
        const CRawTiffHeader* sized = fSourceFile != nullptr ? fSourceFileRaw : fRawFileRaw;
        CXPoint raw;
        if (Data::GetRawSize(sized, &raw) && raw.x > 0)
            lineWidth = raw.x;
        a[0] = std::max(a[0], 2);
        a[3] = b[3] = std::min(a[3], b[3]) - 2;
    }
    // The header's areas and width come from the camera: the width is the pixels' own row
    // length at most, and both areas stay inside the image.
    if (lineWidth <= 0 || lineWidth > size.x)
        lineWidth = size.x;
    // The row count follows from the total samples, so a narrower line gives more rows. A 100 x 50
    // image with a line width of 80 gives 62 rows, or 4960 of the 5000 samples.
    const int32_t rows = int32_t(int64_t(size.x) * size.y / lineWidth);
    for (int32_t* area : {a, b}) {
        area[0] = std::clamp(area[0], 0, lineWidth);
        area[2] = std::clamp(area[2], 0, lineWidth);
        area[1] = std::clamp(area[1], 0, rows);
        area[3] = std::clamp(area[3], 0, rows);
        // Empty or inverted areas become all zero. A usable area has a right edge above 0, so the
        // test on entry 2 below is enough to tell them apart.
        if (area[0] >= area[2] || area[1] >= area[3])
            area[0] = area[1] = area[2] = area[3] = 0;
    }
    const bool emptyA = a[2] == 0, emptyB = b[2] == 0;
    if (emptyA && emptyB)
        return;
    // An empty area is skipped: the other one stands for both.
    fConversion->CalculateNoiseLevels(pixels, lineWidth, emptyA ? b : a, emptyB ? a : b, cmos ? 1 : 4);
}

// Estimates noise from 8 x 8 windows over every second row and column, inside a margin of 100
// pixels. Each of 64 grid cells keeps its lowest standard deviation, and the result is their mean
// without the one farthest from it. Every false return leaves the default of 50 in out.
bool CCameraData::EstimateBlackNoise(double& out, const uint16_t* pixels, int32_t width, int32_t height)
{
    out = 50;
    if (pixels == nullptr || width <= 300 || height <= 300 || height - 100 <= 100)
        return false;
    // The scanned span is 200 less than the side, but 185 is subtracted here to make up for the
    // rounding of the division. Without that, the last samples could fall into a ninth column or
    // row. For a width of 585 a cell is 50 wide, and the last column, 484, falls into cell 384 /
    // 50 = 7.
    const int32_t cellWidth = (width - 185) / 8;
    const int32_t cellHeight = (height - 185) / 8;
    // Running sums over the last eight samples taken from one column. Once the ring is full, head
    // points to the oldest sample, which is the next to be replaced.
    struct sWindow {
        double sum = 0, squares = 0;
        int32_t count = 0, head = 0;
        uint16_t ring[8] = {};
    };
    const int32_t columns = (width - 100 - 100 + 1) / 2;
    std::vector<sWindow> windows(size_t(std::max(0, columns)));
    double cells[64];
    std::fill(std::begin(cells), std::end(cells), -1.0);
    for (int32_t row = 100; row < height - 100; row += 2) {
        for (int32_t k = 0; k < columns; ++k) {
            const int32_t column = 100 + 2 * k;
            const uint16_t v = pixels[size_t(row) * size_t(width) + size_t(column)];
            sWindow& w = windows[size_t(k)];
            // A value this high restarts its column, which then needs eight fresh samples. Until
            // then every window that includes the column is skipped.
            if (v > 8190) {
                w = sWindow{};
                continue;
            }
            bool examine = false;
            if (w.count < 8) {
                w.ring[w.count++] = v;
                examine = w.count == 8;
            } else {
                // The sample 16 rows above leaves the window.
                const double old = w.ring[w.head];
                // Sums and squares of 16-bit values are exact in a double, so subtracting the old
                // sample leaves no rounding drift over many rows.
                w.sum -= old;
                w.squares -= old * old;
                w.ring[w.head] = v;
                w.head = (w.head + 1) % 8;
                examine = true;
            }
            w.sum += v;
            w.squares += double(v) * v;
            // Eight columns are needed to the left, counting this one. They have already been
            // moved on to the current row, so all eight cover the same rows.
            if (!examine || k < 7)
                continue;
            double sum = 0, squares = 0;
            bool full = true;
            for (int32_t j = k - 7; j <= k && full; ++j) {
                full = windows[size_t(j)].count == 8;
                sum += windows[size_t(j)].sum;
                squares += windows[size_t(j)].squares;
            }
            if (!full)
                continue;
            // Variance of 64 samples from their sum and squares. With 32 samples of 10 and 32 of
            // 12 the sum is 704 and the squares 7808, giving (7808 - 7744) / 63, about 1.02.
            const double variance = (squares - sum * sum / 64) / 63;
            const int32_t cell = (column - 100) / cellWidth + (row - 100) / cellHeight * 8;
            // One completely flat window ends the whole estimate, not just its own cell.
            if (variance <= 0 || cell > 63)
                return false;
            const double sd = std::sqrt(variance);
            // Picture detail and gradients raise the deviation, so the lowest window in a cell is
            // the closest to pure noise. A negative entry means no window has been measured yet.
            if (cells[cell] < 0 || sd < cells[cell])
                cells[cell] = sd;
        }
    }
    std::vector<double> values;
    for (double c : cells) {
        if (c > 0)
            values.push_back(c);
    }
    if (values.size() < 5)
        return false;
    double mean = 0;
    for (double v : values)
        mean += v;
    mean /= double(values.size());
    // One outlier is dropped before averaging. For 2, 2, 2, 2, 12 the mean is 4, the 12 is
    // farthest, and the result is 2.
    size_t farthest = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        if (std::fabs(values[i] - mean) > std::fabs(values[farthest] - mean))
            farthest = i;
    }
    double rest = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != farthest)
            rest += values[i];
    }
    out = rest / double(values.size() - 1);
    return true;
}

// Shrinks the mosaic to half its size in place, turning each 4 x 4 block into a 2 x 2 cell. An 8 x
// 8 image ends up as 4 x 4 in the upper left corner, with the rest set to 0. Images under 4 pixels
// on a side are left alone.
void CCameraData::LowResIt(uint16_t* pixels, int32_t width, int32_t height)
{
    if (pixels == nullptr || width < 4 || height < 4)
        return;
    const size_t w = size_t(width);
    // Positions (row, column) in the 4 x 4 block for each output colour site.
    static const int kSites[4][4][2] = {
        {{0, 0}, {0, 2}, {2, 0}, {2, 2}},
        {{0, 1}, {0, 3}, {1, 2}, {2, 3}},
        {{1, 0}, {2, 1}, {3, 0}, {3, 2}},
        {{1, 1}, {1, 3}, {3, 1}, {3, 3}},
    };
    const int32_t pairs = (height / 2 - 2) / 2 + 1;
    int32_t lastRow = -1;
    for (int32_t k = 0; k < pairs && 4 * k + 3 < height; ++k) {
        for (int32_t c = 0; c + 1 < width / 2 && 2 * c + 3 < width; c += 2) {
            // All four averages are collected before any is written, because the first block's
            // output lies on top of its own input.
            uint16_t cell[2][2];
            for (int site = 0; site < 4; ++site) {
                uint32_t sum = 0;
                // Sites 0 and 3 average the even/even and odd/odd positions. Sites 1 and 2 share
                // the eight positions whose row and column add up to an odd number, so each of the
                // 16 samples is used once.
                for (const auto& p : kSites[site])
                    sum += pixels[size_t(4 * k + p[0]) * w + size_t(2 * c + p[1])];
                // The division by four rounds down: 10, 11, 11 and 11 add up to 43 and give 10.
                cell[site / 2][site % 2] = uint16_t(sum >> 2);
            }
            // Output rows 2k and 2k + 1 are at or above the input rows they read from.
            for (int r = 0; r < 2; ++r)
                for (int col = 0; col < 2; ++col)
                    pixels[size_t(2 * k + r) * w + size_t(c + col)] = cell[r][col];
        }
        lastRow = 2 * k + 1;
    }
    for (int32_t row = 0; row <= lastRow; ++row) {
        const int32_t from = (width / 2 + 1) & ~1;
        for (int32_t col = from; col < width; ++col)
            pixels[size_t(row) * w + size_t(col)] = 0;
    }
    for (int32_t row = lastRow + 1; row < height; ++row)
        std::fill(pixels + size_t(row) * w, pixels + size_t(row + 1) * w, uint16_t(0));
}

// Runs the correction into a newly allocated image and then finishes the header. The buffer stays
// in out even when a later step fails, so callers must go by the result code, not by the pointer.
ResultCode CCameraData::Reprocess(std::unique_ptr<uint16_t[]>& out, uint64_t correctionWord)
{
    CXPoint size;
    if (!Data::GetRawSize(fRawFileRaw, &size) || size.x <= 0 || size.y <= 0)
        return kVarERROR;
    fComplete = true;
    // Zeroed: a short source leaves the rest of the image black.
    out.reset(new (std::nothrow) uint16_t[size_t(size.x) * size_t(size.y)]());
    if (out == nullptr)
        return kErrorOutOfMemory;
    SetDestination(out.get(), size.x, size.y);
    const ResultCode result = RunAndSave(1, nullptr, false, true);
    if (result < 0)
        return result;
    // The word must be in place before FinishReprocess, since ApplyStitch reads it and adds its
    // bit. A word that already carries the done bit makes the stitch step a no-op.
    if (!Data::SetRawCorrection(fRawFileRaw, correctionWord) || !FinishReprocess(out.get()))
        return kVarERROR;
    return kVarOK;
}

// The noise is written before the stitch, which reads it from the header. The samples are stored
// after the stitch, so the stored copy is taken once the detector is done with the buffer.
bool CCameraData::FinishReprocess(uint16_t* pixels)
{
    CXPoint size;
    if (pixels == nullptr || !Data::GetRawSize(fRawFileRaw, &size) || uint64_t(std::max(0, size.x)) * uint64_t(std::max(0, size.y)) >
                                                                        uint64_t(std::max(0, fDestSize.x)) * uint64_t(std::max(0, fDestSize.y)))
        return false;
    if (!WriteBlackNoise())
        return false;
    Data::DeleteTopBlackData(fRawFileRaw);
    if (!ApplyStitch(pixels, nullptr))
        return false;
    if (!StoreRawPixels(pixels, nullptr, 0, 1))
        return false;
    return BuildPreview(pixels, nullptr);
}

// ---------------------------------------------------------------------------------------
// The raw file layer's correction run of a stored capture

namespace {

// Adapts the raw layer's capture interface to the correction run. SetRawData has to come before
// Reprocess. The header is held by reference and the samples by pointer, so both must outlive the
// run.
class CStoredCaptureCorrection : public ::CCameraData {
public:
    explicit CStoredCaptureCorrection(CRawTiffHeader& header) : header_(header), data_(nullptr, false, &header) {}

    void SetCalibration(std::unique_ptr<::CQubrixQFCalibration> calibration) override
    {
        // The bridge is owned here, because SetConversion gets just a plain pointer. A null
        // calibration means no conversion, and WriteBlackNoise then writes nothing.
        bridge_ = calibration != nullptr ? std::make_unique<CFileCalibrationBridge>(std::move(calibration)) : nullptr;
        data_.SetConversion(bridge_.get());
    }
    void SetRawData(const uint16_t* samples, uint32_t topBlackCount, uint64_t byteSize) override
    {
        samples_ = samples;
        topBlackCount_ = topBlackCount;
        byteSize_ = byteSize;
    }
    ResultCode Reprocess(std::unique_ptr<uint16_t[]>& out, uint64_t wantedCorrections) override
    {
        uint32_t offset = 0, topBytes = 0;
        if (!Data::GetTopBlackDataInfo(&header_, &offset, &topBytes))
            topBytes = 0;
        // Top black is counted in 16-bit samples and the rest in bytes: 1000 samples and 40000
        // bytes make 42000. The 64-bit sum is checked before it is narrowed for SetSource. A
        // header without top black data matches only a count of 0.
        const uint64_t bytes = uint64_t(topBlackCount_) * 2 + byteSize_;
        if (samples_ == nullptr || topBytes != uint64_t(topBlackCount_) * 2 || bytes > UINT32_MAX) {
            DebugLog("Error! CCameraData::Reprocess() %u top black samples where the header says %u bytes",
                     unsigned(topBlackCount_), unsigned(topBytes));
            return kVarERROR;
        }
        // The samples stay unchanged: they are neither swapped nor corrected in place.
        data_.SetSource(&header_, reinterpret_cast<uint8_t*>(const_cast<uint16_t*>(samples_)), uint32_t(bytes));
        // FinishReprocess calls BuildPreview itself, whatever this flag says.
        data_.SetMakePreview(false);
        return data_.Reprocess(out, wantedCorrections);
    }

private:
    CRawTiffHeader& header_;
    CameraControl::CCameraData data_;
    std::unique_ptr<CFileCalibrationBridge> bridge_;
    const uint16_t* samples_ = nullptr;
    uint32_t topBlackCount_ = 0;
    uint64_t byteSize_ = 0;
};

}  // namespace

// Installs the two callbacks through which the raw file layer reaches this code.
void RegisterCameraDataServices()
{
    SetCameraDataMaker([](CRawTiffHeader& header) -> std::unique_ptr<::CCameraData> {
        return std::make_unique<CStoredCaptureCorrection>(header);
    });
    // The raw layer's previews feed their raw lines through the capture data's block
    // builder when they have no black level to honour.
    SetMakePreviewBlock([](IRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count) {
        // The builder needs the concrete type for its inner decimator and raw width. Another
        // implementation, or a width not yet set, is reported as a failure.
        auto* ours = dynamic_cast<CRawPreviewDecimator*>(&decimator);
        if (ours == nullptr || ours->GetRawWidth() <= 0) {
            DebugLog("Error! MakePreviewBlock() the decimator is not the image library's or is not set up");
            return false;
        }
        CCameraData::MakePreviewBlock(ours->Decimator(), samples, count, ours->GetRawWidth());
        return true;
    });
}

}  // namespace CameraControl
