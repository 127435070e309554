// The raw file object over hostile bytes: the open with its directory tree, the raw header,
// IPTC, XMP, GPS and source information read after it, then every metadata getter and the
// picture header. The bytes come as a stream of the caller's, which is accepted whatever its
// make, so that every input reaches the reading after the open. The seam recipes, the
// burnout and embedded maps, and the column repair's defect list (behind a calibration
// header reader that takes the block's own words) are read from the same bytes, and so is the
// list of settings in its stored forms, the thumbnail and the stored previews; the ungained
// preview is made again from the raw samples on the image library's decimator (multi-shot
// captures through the multi-shot merge's Bayer plane) and written back into the bytes.
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/PictureHeader.h"
#include "core/foundation/Stream.h"
#include "core/image/BitMap32Buffer.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawPreviewDecimator.h"
#include "core/records/ImageSetting.h"
#include "core/records/SourceInfo.h"
#include "processing/multishot/MultiShot.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

/// Takes the serial and the defect list offset straight from the block, so that the
/// fuzzer's bytes reach the defect list.
struct sHeaderReader : CRawCorrectionService {
    bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& header) const override
    {
        stream.SetPosition(8);
        header.serialNumber = stream.ReadULong();
        header.defectListOffset = stream.ReadULong();
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = [] {
        SetRawCorrectionService(std::make_shared<sHeaderReader>());
        RegisterRawPreviewDecimator();
        RegisterMultiShotServices();
        return true;
    }();
    (void)registered;
    std::vector<uint8_t> bytes(data, data + size);
    // A stream that owns its bytes grows as the writes back (the ungained preview and its
    // flag, flushed at Close) ask.
    auto stream = std::make_unique<CStreamDirectMemory>(nullptr, std::max<uint64_t>(size, 1));
    if (size > 0)
        stream->WriteBytes(data, size);
    stream->SetPosition(0);
    auto file = std::make_shared<CRawImageFile>(std::move(stream));
    file->CheckContents();
    file->IsValid();
    file->Open(true);
    file->GetIso();
    file->GetIsoGain();
    file->GetAnalogGain();
    file->GetSensitivityGain();
    file->GetShutterRational();
    file->GetApertureRational();
    file->GetFocalLength35mm(-1);
    file->GetExposureProgram();
    file->GetMeteringMode();
    file->GetOrientation();
    file->GetOrientedRawWidth();
    file->GetOrientedRawHeight();
    int32_t width = 0, height = 0;
    file->GetImageSize(width, height);
    CXPoint raw;
    file->GetRawSize(raw);
    CXRect crop;
    file->GetRawCrop(crop);
    // Raw data: the size the file claims, then a read into a small buffer and a rectangle.
    uint64_t needed = 0;
    file->ReadRawData(nullptr, needed, false, true, nullptr);
    std::vector<uint16_t> samples(4096);
    uint64_t count = samples.size();
    file->ReadRawData(samples.data(), count, true, true, nullptr);
    file->ReadCrop(samples.data(), samples.size(), 64, CXRect(0, 0, 64, 64), nullptr);
    std::vector<double> deviations;
    file->GetBlackStandardDeviations(deviations);
    // Recipes, maps and the column repair.
    sStitchRecipe stitch;
    file->GetStitchRecipe(stitch);
    sSplitRecipe split;
    file->GetSplitRecipe(&split, false);
    file->Has290SplitBug();
    double recipe[51];
    uint32_t recipeCount = 51;
    file->ReadRecipeTag(3, 52, recipe, recipeCount);
    std::unique_ptr<CBitMap32Buffer> burnout = file->ReadBurnoutBuffer();
    CBitMap32Buffer given(64, 64);
    file->ReadBurnoutBuffer(given);
    std::vector<uint32_t> burnoutCrop(4 * 16);
    file->ReadBurnoutCrop(burnoutCrop.data(), 4, CXRect(32, 8, 160, 24));
    file->ReadEmbeddedBitMaps();
    std::vector<uint8_t> block(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 4096));
    bool repaired = false;
    count = samples.size();
    file->ReadRawData(samples.data(), count, false, true, nullptr, block, &repaired);
    uint64_t rawOffset = 0, rawLength = 0;
    file->GetRawDataPosition(rawOffset, rawLength);
    file->IsRGBRaw();
    file->GetUserCrop(&crop);
    file->HasUserCrop();
    file->GetColorTemperature();
    file->GetIRFilter();
    file->GetCCDType();
    file->GetBackModel();
    file->GetCameraBodyCode();
    file->GetFilmCurve();
    file->GetRawCorrection();
    file->GetIntegrationSeconds();
    file->GetSensorTemperature();
    file->GetAngleOfView();
    file->GetMakerNoteValue74();
    file->GetMakerNoteDouble72();
    file->GetDateTimeOriginal();
    file->GetModel();
    file->GetHostRevision();
    CDateTime date;
    file->GetDateTime(date);
    double gains[3];
    file->GetWhiteBalanceGains(gains);
    file->GetAsShotNeutral(gains);
    uint8_t imprint[34];
    file->GetImprint(imprint);
    int32_t value = 0;
    file->GetCorrectionInfo(8, value);
    file->GetImageUniqueID();
    file->GetRating();
    file->IsRated();
    file->GetXMPRating();
    file->GetGPS();
    if (CSourceInfo* info = file->GetSourceInfo())
        info->GetRating();
    file->GetRawCaptureInfo();
    sPictureHeader header;
    file->FillPictureHeader(header);
    uint32_t offset = 0, length = 0;
    file->GetExtraPreviewDark(offset, length);
    // The list of settings.
    file->ReadSettings();
    for (int32_t i = 0; i < std::min(file->GetSettingCount(), 4); ++i)
        if (std::shared_ptr<CImageSetting> setting = file->GetSetting(uint32_t(i)))
            setting->GetCorrection();
    file->GetCurrentSetting();
    // Thumbnail and previews, into destinations of a fixed room.
    std::vector<uint8_t> rgb(64 * 64 * 3);
    int32_t thumbWidth = 0, thumbHeight = 0;
    file->ReadThumbnail(thumbWidth, thumbHeight, nullptr, 0, true);
    file->ReadThumbnail(thumbWidth, thumbHeight, rgb.data(), rgb.size(), false);
    for (const CXPoint& size : file->GetPreviewSizes())
        if (size.x > 0 && size.y > 0 && int64_t(size.x) * size.y <= 64 * 64)
            file->ReadPreviewRGB8(rgb.data(), rgb.size(), 90, size.x, size.y);
    file->ReadPreviewRGB8(rgb.data(), rgb.size(), 0, 64, 64);
    CXPoint previewSize;
    file->GetPreviewSizeInto(previewSize, 1, nullptr);
    std::vector<uint16_t> rgb16(64 * 64 * 3);
    file->ReadPreview16(rgb16.data(), rgb16.size());
    file->ReadPreviewSubIFD16(rgb16.data(), rgb16.size());
    file->HasUngainedPreview();
    // The ungained preview made again, at the stored preview's size when it is small, else at
    // a fixed one; then written back.
    int32_t recalcWidth = 16, recalcHeight = 12;
    if (previewSize.x > 0 && previewSize.y > 0 && int64_t(previewSize.x) * previewSize.y <= 64 * 64) {
        recalcWidth = previewSize.x;
        recalcHeight = previewSize.y;
    }
    for (bool writeBack : {false, true}) {
        bool made = !writeBack;
        file->SetNoPreviewGain(writeBack);
        file->RecalcUngainedPreview(rgb16.data(), rgb16.size(), recalcWidth, recalcHeight, made, writeBack);
    }
    // The stored previews as the capture flow reads them, within limits of the fixed room.
    for (bool recompute : {false, true}) {
        int32_t limitWidth = 64, limitHeight = 64;
        bool fullRange = false;
        file->ReadPreviewImage(true, rgb16.data(), limitWidth, limitHeight, fullRange, recompute, recompute);
    }
    int32_t storedWidth = 0, storedHeight = 0;
    file->GetStoredPreviewSize(storedWidth, storedHeight);
    int32_t rgbWidth = 0, rgbHeight = 0;
    if (file->ReadPreviewRGB(nullptr, 0, rgbWidth, rgbHeight))
        file->ReadPreviewRGB(rgb.data(), rgb.size(), rgbWidth, rgbHeight);
    file->GetMainImageCompression();
    int32_t imageWidth = 0, imageHeight = 0;
    file->GetThumbnailImage(imageWidth, imageHeight);
    // The partner back's preview bytes and their turning, into the same fixed room.
    uint64_t previewBytes = 0;
    if (file->ReadPreviewData(previewBytes, nullptr, true) == 0 && previewBytes <= rgb.size()) {
        std::vector<uint8_t> stored(rgb.size());
        previewBytes = stored.size();
        if (file->ReadPreviewData(previewBytes, stored.data(), true) == 0) {
            int32_t w = 0, h = 0;
            file->OrientPreview(rgb.data(), rgb.size(), stored.data(), previewBytes, w, h);
        }
    }
    if (thumbWidth > 0 && thumbHeight > 0 && int64_t(thumbWidth) * thumbHeight * 3 <= int64_t(rgb.size()))
        file->OrientThumbnail(thumbWidth, thumbHeight, rgb.data(), rgb.size());
    file->Close();
    return 0;
}
