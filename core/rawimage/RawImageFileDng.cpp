// The DNG export of a raw file: the stored 8-bit preview as IFD0, the sensor data in one raw
// sub-IFD, the file's metadata and DNG colour tags from the sensor's colour tables.
//
// The sensor data go through the raw corrections the renderer applies (seams, lens), are
// cut in place to the active area and, for one shot, coded as lossless JPEG: the CFA image
// of W x H samples is one frame of 2W x H/2 samples, so that the predictor's sample above
// is the same colour two sensor rows up. The DNG version stays 1.0.0.0: the encoder writes
// the 16 extra bits after a difference of category 16, which DNG readers read so only for
// files below version 1.1.
//
// Every value that sizes a buffer or a loop (raw size, crop borders, shot positions, table
// lengths) comes from the source file and is bounded before use. The file is written beside
// its name and renamed onto it only when complete: any failure leaves no file.

#include "core/rawimage/RawImageFile.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/codecs/LosslessJpegEncoder.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Stream.h"
#include "core/metadata/IPTCHandler.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/SafeFileRewrite.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageSetting.h"
#include "core/records/LensInfo.h"
#include "core/records/Preferences.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"
#include "core/rawimage/RawImageFileDngServices.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

using namespace TiffTags;

namespace {

// DNG and Exif tags this writer sets.
enum eDngTag : uint32_t {
    kTagOrientation = 274,
    kTagPlanarConfiguration = 284,
    kTagImageDescription = 270,
    kTagMake = 271,
    kTagModel = 272,
    kTagDateTime = 306,
    kTagCFARepeatPatternDim = 33421,
    kTagCFAPattern = 33422,
    kTagCopyright = 33432,
    kTagDateTimeOriginal = 36867,
    kTagLightSource = 37384,
    kTagSensingMethod = 37399,
    kTagDNGVersion = 50706,
    kTagDNGBackwardVersion = 50707,
    kTagUniqueCameraModel = 50708,
    kTagBlackLevel = 50714,
    kTagWhiteLevel = 50717,
    kTagColorMatrix1 = 50721,
    kTagColorMatrix2 = 50722,
    kTagAsShotNeutral = 50728,
    kTagCameraSerialNumber = 50735,
    kTagAntiAliasStrength = 50738,
    kTagCalibrationIlluminant1 = 50778,
    kTagCalibrationIlluminant2 = 50779,
    kTagProfileHueSatMapDims = 50937,
    kTagProfileHueSatMapData1 = 50938,
    kTagProfileHueSatMapData2 = 50939,
    kTagForwardMatrix1 = 50964,
    kTagForwardMatrix2 = 50965,
};

constexpr uint16_t kPhotometricCFA = 32803;
constexpr uint16_t kPhotometricLinearRaw = 34892;
constexpr const char* kNoCompressionByline = "dngnocomp";
// The sensor whose samples are read as 10 bits and shifted up to 16.
constexpr int32_t kTenBitSensor = 18;
// Samples of source rows read at a time when they are copied as they are written (1 MiB).
constexpr uint64_t kStreamBandSamples = uint64_t(1) << 19;
// IPTC datasets of record 2.
constexpr uint8_t kIptcByline = 80;
constexpr uint8_t kIptcCopyright = 116;
constexpr uint8_t kIptcCaption = 120;

std::mutex gFakeModelMutex;  // guards gFakeModel
std::string gFakeModel;

// The progress of one export; 1.0 on every way out.
class CDngProgress {
public:
    explicit CDngProgress(CProgress* progress) : progress_(progress) {}
    ~CDngProgress() { Set(1.0); }
    CDngProgress(const CDngProgress&) = delete;
    CDngProgress& operator=(const CDngProgress&) = delete;
    void Set(double fraction)
    {
        if (progress_ != nullptr)
            progress_->SetFraction(fraction);
    }

private:
    CProgress* progress_;
};

int32_t RoundHalfAway(double v)
{
    if (!std::isfinite(v))
        return 0;
    return int32_t(std::clamp(v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5), -1e9, 1e9));
}

uint16_t OrientationCode(float degrees)
{
    const int32_t angle = std::isfinite(degrees) ? int32_t(std::clamp(degrees, -1e6f, 1e6f)) : 0;
    switch (angle) {
    case 90:
        return 6;
    case 180:
        return 3;
    case 270:
        return 8;
    default:
        // 0 and any other angle: an angle of no TIFF orientation is shown unturned.
        return 1;
    }
}

bool SetShort(CImageFileDirectory& d, uint32_t tag, uint16_t value)
{
    return d.SetInlineTag(tag, 1, kTypeShort, value) == 0;
}

bool SetLongs(CImageFileDirectory& d, uint32_t tag, const uint32_t* values, uint32_t count)
{
    return d.SetTag(tag, count, kTypeLong, values, false) == 0;
}

bool SetDoubles(CImageFileDirectory& d, uint32_t tag, uint16_t type, const double* values, uint32_t count)
{
    return d.SetTag(tag, count, type, values, false) == 0;
}

// The nine values of a matrix row by row.
void MatrixValues(const CMatrix3x3& m, double out[9])
{
    m.Get(out);
}

// The capture's facts the export needs, gathered and bounded before anything is written.
struct sDngFacts {
    CRawCaptureInfo* capture = nullptr;
    int32_t components = 1;
    int32_t shots = 1;
    bool multiPlane = false;
    int32_t sensorType = 0;
    int32_t irFilter = 0;
    int32_t backModel = 0;
    int32_t dataScale = 1;
    bool scaledBack = false;
    double rawGain = 1;
    double whiteBalance[3] = {1, 1, 1};
    int32_t blackLevel = 0;
    CXPoint rawSize;
    bool compress = true;
    bool keltraMake = false;
    bool fakeKeltra = false;
    std::string make = "Varnelholm";
    std::string model = "Unknown";
};

struct sSensorData {
    std::unique_ptr<uint16_t[]> samples;
    uint64_t capacity = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t samplesPerPixel = 1;
    // Where the rows lie in the buffer when they are not cut to its start: the first sample
    // and the samples from one row to the next (0: rows back to back).
    uint64_t firstSample = 0;
    uint64_t rowStride = 0;
};

}  // namespace

void CRawImageFile::SetFakeKeltraModelName(const std::string& model)
{
    std::lock_guard<std::mutex> lock(gFakeModelMutex);
    gFakeModel = model;
}

std::string CRawImageFile::GetFakeKeltraModelName()
{
    std::lock_guard<std::mutex> lock(gFakeModelMutex);
    return gFakeModel;
}

namespace {

// The colour tags of IFD0 from the sensor's tables: the simple profile (one matrix for
// illuminant kind 2) or the extended one (forward matrices and hue/saturation maps at
// 2850 K and 5500 K).
bool WriteColorTags(CImageFileDirectory& root, const sDngFacts& facts, const CColorTableService& colors)
{
    double neutral[3];
    for (int i = 0; i < 3; ++i)
        neutral[i] = facts.whiteBalance[i] > 0 && std::isfinite(facts.whiteBalance[i]) ? 1.0 / facts.whiteBalance[i] : 1.0;
    const bool extended = IsDebugKeySet("forceDNGColor") ? GetDebugValue("forceDNGColor") != 0 : facts.sensorType == 18;
    if (!extended) {
        double matrix[9];
        if (facts.keltraMake) {
            const double fixed[9] = {1.743, -0.922, -0.054, -0.455, 1.333, 0.129, -0.093, 0.226, 0.782};
            std::copy(std::begin(fixed), std::end(fixed), matrix);
        } else if (!colors.GetNeutralColorMatrix(facts.sensorType, facts.irFilter, 2, matrix)) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() no colour matrix for sensor %d (IR filter %d)",
                     facts.sensorType, facts.irFilter);
            return false;
        }
        return SetShort(root, kTagLightSource, 1) && SetShort(root, kTagCalibrationIlluminant1, 1) &&
               SetDoubles(root, kTagColorMatrix1, kTypeSRational, matrix, 9) &&
               SetDoubles(root, kTagAsShotNeutral, kTypeRational, neutral, 3);
    }

    double vector[3], forward1[9], forward2[9];
    if (!colors.GetNeutralVector(facts.sensorType, facts.irFilter, vector) ||
        !colors.GetSensorColorMatrix(2850, facts.sensorType, facts.irFilter, forward1) ||
        !colors.GetSensorColorMatrix(5500, facts.sensorType, facts.irFilter, forward2)) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() no colour profile for sensor %d (IR filter %d)",
                 facts.sensorType, facts.irFilter);
        return false;
    }
    int32_t hues = 72, saturations = 50, values = 20;
    if (IsDebugKeySet("DNGHues"))
        hues = std::clamp(RoundHalfAway(GetDebugValue("DNGHues")), 2, 100);
    if (IsDebugKeySet("DNGSaturations"))
        saturations = std::clamp(RoundHalfAway(GetDebugValue("DNGSaturations")), 2, 100);
    if (IsDebugKeySet("DNGValues"))
        values = std::clamp(RoundHalfAway(GetDebugValue("DNGValues")), 1, 100);
    const uint32_t dims[3] = {uint32_t(hues), uint32_t(saturations), uint32_t(values)};
    const uint64_t entries = uint64_t(hues) * uint64_t(saturations) * uint64_t(values);
    std::vector<float> map(size_t(entries * 3));
    auto fillMap = [&](int32_t kelvin) {
        size_t at = 0;
        for (int32_t v = 0; v < values; ++v) {
            const double value = values == 1 ? 0.5 : double(v) / double(values - 1);
            for (int32_t h = 0; h < hues; ++h) {
                const double hue = 360.0 * double(h) / double(hues);
                for (int32_t s = 0; s < saturations; ++s, at += 3) {
                    const double saturation = double(s) / double(saturations - 1);
                    if (!colors.MapHueSatValue(facts.sensorType, facts.irFilter, kelvin, hue, saturation, value,
                                               &map[at]))
                        return false;
                }
            }
        }
        return true;
    };
    CMatrix3x3 f2(forward2[0], forward2[1], forward2[2], forward2[3], forward2[4], forward2[5], forward2[6],
                  forward2[7], forward2[8]);
    f2.ScaleColumns(CVector3(vector[0], vector[1], vector[2]));
    bool invertible = false;
    const CMatrix3x3 inverse = f2.SafeInverse(invertible);
    if (!invertible) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() the colour matrix of sensor %d has no inverse", facts.sensorType);
        return false;
    }
    double colorMatrix[9];
    MatrixValues(inverse, colorMatrix);
    bool ok = SetDoubles(root, kTagAsShotNeutral, kTypeRational, neutral, 3) &&
              SetLongs(root, kTagProfileHueSatMapDims, dims, 3) && fillMap(2850) &&
              SetShort(root, kTagCalibrationIlluminant1, 3) &&
              SetDoubles(root, kTagForwardMatrix1, kTypeSRational, forward1, 9) &&
              root.SetTag(kTagProfileHueSatMapData1, uint32_t(entries * 3), kTypeFloat, map.data(), false) == 0 &&
              SetShort(root, kTagCalibrationIlluminant2, 4) &&
              SetDoubles(root, kTagForwardMatrix2, kTypeSRational, forward2, 9) &&
              SetDoubles(root, kTagColorMatrix1, kTypeSRational, colorMatrix, 9) &&
              SetDoubles(root, kTagColorMatrix2, kTypeSRational, colorMatrix, 9) && fillMap(5500) &&
              root.SetTag(kTagProfileHueSatMapData2, uint32_t(entries * 3), kTypeFloat, map.data(), false) == 0;
    if (!ok)
        DebugLog("Error! CRawImageFile::WriteAsDNG() the colour profile of sensor %d could not be written",
                 facts.sensorType);
    return ok;
}

// Samples in the stream's byte order (big-endian when the swap flag is set; the host is
// little-endian), over buffers that do not overlap, so that the loop is vectorised.
void ToStreamOrder(const uint16_t* __restrict from, uint16_t* __restrict to, uint64_t n, bool swap)
{
    if (!swap) {
        std::memcpy(to, from, size_t(n * 2));
        return;
    }
    for (uint64_t i = 0; i < n; ++i)
        to[i] = uint16_t(from[i] << 8 | from[i] >> 8);
}

// Rows of samples in the stream's byte order at its position, the caller's buffers
// unchanged. Rows are given `stride` samples apart (the active area of a raw buffer, cut as
// it is written) and go through a piece of 1 MiB that stays in the cache while it is
// written; every 8 MiB written the device write of them is begun, so that the sync ending
// the file finds little left to write.
class CRowWriter {
public:
    CRowWriter(CStream& stream, uint64_t total) : stream_(stream), start_(stream.GetPosition()), total_(total * 2)
    {
        chunk_.resize(size_t(std::clamp<uint64_t>(total, 1, kChunkSamples)));
    }
    bool Put(const uint16_t* first, uint64_t stride, uint64_t rowSamples, uint64_t rows)
    {
        const bool swap = stream_.GetSwap();
        for (uint64_t y = 0; y < rows; ++y) {
            const uint16_t* row = first + y * stride;
            for (uint64_t done = 0; done < rowSamples;) {
                const uint64_t n = std::min(rowSamples - done, uint64_t(chunk_.size()) - filled_);
                ToStreamOrder(row + done, chunk_.data() + filled_, n, swap);
                filled_ += n;
                done += n;
                if (filled_ == chunk_.size() && !Write())
                    return false;
            }
        }
        return true;
    }
    /// Writes what is left; true when every sample announced is written.
    bool Finish() { return (filled_ == 0 || Write()) && written_ == total_; }

private:
    static constexpr uint64_t kChunkSamples = uint64_t(1) << 19;
    static constexpr uint64_t kWriteBackBytes = uint64_t(8) << 20;

    bool Write()
    {
        if (stream_.WriteBytes(chunk_.data(), size_t(filled_ * 2)) != 0)
            return false;
        written_ += filled_ * 2;
        filled_ = 0;
        if (written_ - begun_ >= kWriteBackBytes || written_ >= total_) {
            stream_.StartWriteBack(start_ + begun_, written_ - begun_);
            begun_ = written_;
        }
        return true;
    }

    CStream& stream_;
    const uint64_t start_;
    const uint64_t total_;
    std::vector<uint16_t> chunk_;
    uint64_t filled_ = 0, written_ = 0, begun_ = 0;
};

// Moves rows top..bottom-1, columns left..right-1 of a buffer of `width` pixels of
// `components` samples to its start, row by row (the rows only move towards the start, so
// each source row is read before it is overwritten).
void CutInPlace(uint16_t* buffer, int32_t width, int32_t components, int32_t left, int32_t top, int32_t right,
                int32_t bottom)
{
    const uint64_t rowSamples = uint64_t(right - left) * uint64_t(components);
    for (int32_t y = top; y < bottom; ++y) {
        const uint16_t* from = buffer + (uint64_t(y) * uint64_t(width) + uint64_t(left)) * uint64_t(components);
        uint16_t* to = buffer + uint64_t(y - top) * rowSamples;
        if (from != to)
            std::memmove(to, from, size_t(rowSamples * 2));
    }
}

}  // namespace

int32_t CRawImageFile::WriteAsDNG(const CFileSpec& spec, CProgress* progress, std::span<const uint8_t> correction,
                                  bool* corrected)
{
    CDngProgress progressGuard(progress);
    CTempOpen open(this, true);
    ReloadMetadata();
    progressGuard.Set(0.1);
    const std::string path = spec.GetFullPath();
    CImageFileDirectory* previewDirectory = fImageFileDirectory != nullptr ? fImageFileDirectory->GetNext() : nullptr;
    if (open.Failed() || previewDirectory == nullptr) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() %s has no preview directory", fFileSpec.GetFullPath().c_str());
        return -1;
    }
    if (path.empty()) {
        DebugLog("CRawImageFile::WriteAsDNG() No stream");
        return -1;
    }

    // ---- The capture's values, bounded before anything is written.
    sDngFacts facts;
    CSourceInfo* source = GetSourceInfo();
    facts.capture = source != nullptr ? source->GetRawCaptureInfo() : nullptr;
    if (facts.capture == nullptr) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() %s has no capture info", path.c_str());
        return -1;
    }
    const CRawImageBufferInfo& buffer = facts.capture->GetBufferInfo();
    facts.components = GetComponentCount();
    facts.shots = buffer.GetShotCount();
    facts.multiPlane = facts.shots >= 2;
    facts.sensorType = GetCCDType();
    facts.irFilter = GetIRFilter();
    facts.backModel = facts.capture->GetBackModel();
    double rgbi[3];
    buffer.GetRGBiGains(rgbi);
    facts.rawGain = rgbi[0];
    facts.scaledBack = (facts.backModel >= 15 && facts.backModel <= 68) || facts.sensorType == 18;
    // A scale that rounds below 1 counts as 1: WhiteLevel divides by it.
    facts.dataScale = facts.scaledBack ? std::max(RoundHalfAway(rgbi[0]), 1) : 1;
    buffer.GetWhiteBalanceGains(facts.whiteBalance);
    facts.blackLevel = buffer.GetBlackLevel();
    if (!facts.multiPlane && facts.components != 1) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() a single shot of %d components", facts.components);
        return -1;
    }
    if (facts.multiPlane && facts.components != 3 && facts.components != 4 && facts.components != 6 &&
        facts.components != 16) {
        DebugLog("WriteAsDNG() Unsupported nb of rawComponents %d", facts.components);
        return -1;
    }
    if (!GetRawSize(facts.rawSize) || facts.rawSize.x <= 0 || facts.rawSize.y <= 0 ||
        facts.rawSize.x > CRawImageBufferInfo::kMaxDimension || facts.rawSize.y > CRawImageBufferInfo::kMaxDimension) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() raw size %d x %d out of bounds", facts.rawSize.x, facts.rawSize.y);
        return -1;
    }
    // The by-line "dngnocomp", exactly, asks for uncompressed sensor data.
    facts.compress = !facts.multiPlane && (GetIPTCHandler() == nullptr ||
                                           GetIPTCHandler()->GetText(kIptcByline, 0) != kNoCompressionByline);
    if (facts.backModel != 0) {
        // A back the catalogue does not name keeps "Unknown": the tag must not be empty.
        std::string name = GetBackModelName(facts.backModel, facts.sensorType);
        if (!name.empty())
            facts.model = name;
    }
    if (facts.backModel == 13) {
        facts.make = "Keltra";
        facts.keltraMake = true;
    }
    facts.fakeKeltra = IsDebugKeySet("fakekeltradng");
    std::string fakeModel = GetFakeKeltraModelName();

    // Services the capture needs.
    std::shared_ptr<const CColorTableService> colors = GetColorTableService();
    std::shared_ptr<const CCaptureMetadataService> exif = GetCaptureMetadataService();
    if (colors == nullptr || exif == nullptr) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() %s: no DNG without the colour tables and the Exif collection",
                 path.c_str());
        return -1;
    }
    if (!facts.multiPlane && IsSplitSensor(facts.sensorType) && GetStitchService() == nullptr) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() sensor %d is split and no seam correction is registered",
                 facts.sensorType);
        return -1;
    }
    std::shared_ptr<const CMultiShotMergeService> merger;
    if (facts.multiPlane && facts.components != 3) {
        merger = GetMultiShotMergeService();
        if (merger == nullptr)
            return -1;
    }

    // Lens correction of single-plane data, when the setting and the preference ask for it.
    std::unique_ptr<CLensInfo> lens;
    sRawLensCorrectionRequest lensRequest;
    std::shared_ptr<const CRawLensCorrectionService> lensService;
    std::shared_ptr<CImageSetting> setting = facts.multiPlane ? nullptr : GetCurrentSetting();
    CImageCorrection* imageCorrection = setting != nullptr ? setting->GetCorrection() : nullptr;
    if (imageCorrection != nullptr && imageCorrection->ApplyLensCorrection && facts.sensorType != 18) {
        std::shared_ptr<CPreferences> preferences = GetPreferences();
        bool usePreference = true;
        if (preferences == nullptr)
            DebugLog("CRawImageFile::WriteAsDNG() no preference record: \"UseLensCorrection\" taken as on");
        else
            usePreference = preferences->GetUseLensCorrection();
        std::shared_ptr<sRawDescription> description = GetRawDescription();
        if (usePreference && description != nullptr && IsSensorType4To19Except5_7_10(facts.sensorType)) {
            lens = std::make_unique<CLensInfo>(description.get(), 5000, imageCorrection->VLensType,
                                               imageCorrection->LensAperture, std::vector<sLensCorrectionEntry>{},
                                               imageCorrection->VLensDistance);
            if (lens->HasCoefficients()) {
                lensService = GetRawLensCorrectionService();
                if (lensService == nullptr)
                    return -1;
                lensRequest.sensorType = facts.sensorType;
                lensRequest.lens = lens.get();
                lensRequest.flags = imageCorrection->LensCorrection & ~2;
                lensRequest.tiltShift = lens->HasTiltShift();
                GetPreviewSizeInto(lensRequest.previewSize, 0, nullptr);
                lensRequest.shotCount = facts.shots;
                lensRequest.pixelPitchMeters = GetSensorPixelPitchMeters(facts.sensorType);
                lensRequest.embeddedBitmaps = ReadEmbeddedBitMaps();
            }
        }
    }

    // ---- The sensor data, read and corrected before the file is begun.
    sSensorData data;
    uint64_t count = 0;
    ReadRawData(nullptr, count, false, false, nullptr);
    const uint64_t pixels = uint64_t(facts.rawSize.x) * uint64_t(facts.rawSize.y);
    if (count == 0 || count != pixels * uint64_t(facts.components)) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() %s: %llu raw samples for %d x %d x %d", path.c_str(),
                 static_cast<unsigned long long>(count), facts.rawSize.x, facts.rawSize.y, facts.components);
        return -1;
    }
    // Uncompressed samples that nothing corrects (no seam or lens correction to run, none on
    // reading, no legacy column repair, no 10-bit shift) are copied from the source a band at
    // a time while they are written, with no buffer of the whole image: the same samples as
    // the read below gives, in a fraction of the memory traffic.
    uint64_t streamOffset = 0, streamTop = 0, streamLeft = 0;
    bool streamed = false;
    const std::shared_ptr<CStitchService> seams = GetStitchService();
    if (!facts.compress && !facts.multiPlane && (seams == nullptr || !seams->CorrectsSensor(facts.sensorType)) &&
        lensService == nullptr &&
        !IsVideo() && fRawIFDs != nullptr && fStream != nullptr && facts.sensorType != kTenBitSensor &&
        !NeedsLegacyColumnRepair()) {
        CXPoint stored;
        streamed = CRawImageFileData(fRawIFDs.get(), fStream.get()).GetUnchangedRawData(streamOffset, stored) &&
                   stored.x == facts.rawSize.x && stored.y == facts.rawSize.y;
    }
    // One row more than the data: an odd height's last row pair is padded with its last row.
    if (!streamed) {
        data.capacity = count + uint64_t(facts.rawSize.x) * uint64_t(facts.components);
        data.samples = std::make_unique_for_overwrite<uint16_t[]>(size_t(data.capacity));
        uint64_t delivered = count;
        if (ReadRawData(data.samples.get(), delivered, false, false, nullptr, correction, corrected) != count) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() %s: the raw data could not be read", path.c_str());
            return -1;
        }
    }
    uint16_t* raw = data.samples.get();
    if (!facts.multiPlane) {
        // Seams: the file's seam context over the whole buffer (a streamed capture has none).
        if (seams != nullptr && !streamed) {
            sStitchSensorValues values;
            if (!GetBlackStandardDeviations(values.blackStandardDeviations))
                values.blackStandardDeviations.assign(1, double(buffer.GetBlackStandardDeviation()));
            values.temperature = GetSensorTemperature();
            values.rawGain = facts.rawGain;
            values.blackLevel = GetBlackLevel();
            values.sensorType = facts.sensorType;
            values.backModel = GetBackModel();
            fStitch.Apply(raw, facts.rawSize.x, facts.rawSize.y, 0, values);
        }
        if (lensService != nullptr && !lensService->CorrectRawData(raw, facts.rawSize.x, facts.rawSize.y, lensRequest)) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() %s: the lens correction failed", path.c_str());
            return -1;
        }
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        buffer.GetCropBorders(top, left, bottom, right);
        if (left < 0 || top < 0 || right > facts.rawSize.x || bottom > facts.rawSize.y || right <= left ||
            bottom <= top) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() crop %d,%d..%d,%d outside the raw data of %d x %d", left, top,
                     right, bottom, facts.rawSize.x, facts.rawSize.y);
            return -1;
        }
        if (streamed) {
            streamTop = uint64_t(top);
            streamLeft = uint64_t(left);
        } else if (facts.compress) {
            CutInPlace(raw, facts.rawSize.x, 1, left, top, right, bottom);
        } else {
            // Uncompressed rows are written from where they lie: the cut costs no pass.
            data.firstSample = uint64_t(top) * uint64_t(facts.rawSize.x) + uint64_t(left);
            data.rowStride = uint64_t(facts.rawSize.x);
        }
        data.width = right - left;
        data.height = bottom - top;
        data.samplesPerPixel = 1;
    } else if (facts.components == 3) {
        data.width = facts.capture->GetOrientedWidth();
        data.height = facts.capture->GetOrientedHeight();
        if (data.width <= 0 || data.height <= 0 || uint64_t(data.width) * uint64_t(data.height) * 3 != count) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() %d x %d RGB pixels for %llu raw samples", data.width,
                     data.height, static_cast<unsigned long long>(count));
            return -1;
        }
        data.samplesPerPixel = 3;
    } else {
        // Merge: type and size factor by component count.
        const int32_t type = facts.components == 4 ? 1 : facts.components == 6 ? 7 : 2;
        const int32_t factor = facts.components == 4 ? 1 : 2;
        const CRawTiffHeader* header = GetRawTiffHeader();
        CXRect crop;
        const CXRect whole(0, 0, factor * facts.rawSize.x, factor * facts.rawSize.y);
        if (!GetRawCrop(crop) || crop.left < 0 || crop.top < 0 || crop.right > whole.right ||
            crop.bottom > whole.bottom || crop.IsEmpty()) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() raw crop %d,%d..%d,%d outside %d x %d", crop.left, crop.top,
                     crop.right, crop.bottom, whole.right, whole.bottom);
            return -1;
        }
        if (std::shared_ptr<const CMultiShotHotPixelService> hot = GetMultiShotHotPixelService()) {
            sMultiShotHotPixelRequest request;
            double seconds = GetIntegrationSeconds();
            request.exposureMs = seconds > 0 ? seconds * 1000.0 : 0;
            request.dataScale = facts.dataScale;
            request.sensitivityGain = GetSensitivityGain();
            request.analogGain = GetAnalogGain();
            double deviation = 0;
            request.blackStandardDeviation = GetBlackStandardDeviation(deviation) ? deviation : 0;
            request.sensorTemperature = GetSensorTemperature();
            request.rect = whole;
            request.sensorType = facts.sensorType;
            request.rawCorrection = GetRawCorrection();
            if (header != nullptr)
                request.blackHotPixels = CRawImageFileData::GetBlackHotPixList(header);
            request.components = facts.components;
            request.blackLevel = GetBlackLevel();
            request.rawCrop = crop;
            hot->MultiShotHotPixelNr(raw, request);
        }
        sMultiShotMergeRequest merge;
        merge.type = type;
        merge.raw = raw;
        merge.rawWidth = facts.rawSize.x;
        merge.rawHeight = facts.rawSize.y;
        merge.components = facts.components;
        const int32_t defaultX[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
        const int32_t defaultY[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
        std::copy(std::begin(defaultX), std::end(defaultX), merge.x);
        std::copy(std::begin(defaultY), std::end(defaultY), merge.y);
        const std::vector<int16_t> positions =
            header != nullptr ? CRawImageFileData::GetMultiShotPosList(header) : std::vector<int16_t>{};
        const size_t pairs = std::min<size_t>(positions.size() / 2, 16);
        for (size_t i = 0; i < pairs; ++i) {
            merge.x[i] = positions[2 * i] & 0xFF;
            merge.y[i] = positions[2 * i + 1] & 0xFF;
        }
        if (pairs == 0 && type == 7) {
            merge.x[4] = merge.x[12];
            merge.x[5] = merge.x[13];
            merge.y[4] = merge.y[12];
            merge.y[5] = merge.y[13];
        }
        const std::vector<int32_t> hs = header != nullptr ? CRawImageFileData::GetHsMulti(header) : std::vector<int32_t>{};
        if (hs.size() == 192) {
            merge.hasHsTables = true;
            std::copy(hs.begin(), hs.begin() + 64, merge.hsOffsets);
            std::copy(hs.begin() + 64, hs.begin() + 128, merge.hsSecond);
            std::copy(hs.begin() + 128, hs.end(), merge.hsThird);
        } else {
            DebugLog("Warning! HsMulti Cnt=%d", int32_t(hs.size()));
        }
        if (header != nullptr) {
            merge.badColumns = CRawImageFileData::GetMsMultiCol(header);
            merge.blemishes = CRawImageFileData::GetBlemishList(header);
        }
        if (merge.badColumns.empty())
            DebugLog("msMultiCol Cnt=%d", 0);
        merge.crop = crop;
        merge.region = CXRect(crop.left, crop.top, crop.right + 2, crop.bottom + 2);
        // The merged buffer covers the region the merger is given, whatever the raw size.
        const uint64_t mergedSamples =
            uint64_t(merge.region.GetWidth()) * uint64_t(merge.region.GetHeight()) * 3;
        auto merged = std::make_unique_for_overwrite<uint16_t[]>(size_t(mergedSamples));
        if (!merger->Merge(merge, merged.get())) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() %s: the multi-shot merge failed", path.c_str());
            return -1;
        }
        data.samples.reset();
        raw = merged.get();
        CutInPlace(raw, merge.region.GetWidth(), 3, 0, 0, crop.GetWidth(), crop.GetHeight());
        data.samples = std::move(merged);
        data.capacity = mergedSamples;
        data.width = crop.GetWidth();
        data.height = crop.GetHeight();
        data.samplesPerPixel = 3;
    }
    const uint64_t outputSamples = uint64_t(data.width) * uint64_t(data.height) * uint64_t(data.samplesPerPixel);
    if (facts.multiPlane && facts.dataScale >= 2) {
        for (uint64_t i = 0; i < outputSamples; ++i)
            raw[i] = uint16_t(std::min<uint32_t>(uint32_t(raw[i]) * uint32_t(facts.dataScale), 65535));
    }
    // Two sensor rows to a JPEG row: an odd height's last pair repeats its last row.
    const int32_t codedRows = (data.height + 1) / 2;
    if (facts.compress) {
        if (uint64_t(2) * uint64_t(data.width) > CLosslessJpegEncoder::kMaxDimension) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() %d columns do not fit a lossless JPEG frame", data.width);
            return -1;
        }
        if (data.height % 2 != 0)
            std::memcpy(raw + uint64_t(data.height) * uint64_t(data.width),
                        raw + uint64_t(data.height - 1) * uint64_t(data.width), size_t(data.width) * 2);
    }

    // ---- The file, written beside its name.
    CFileSpec output(spec);
    output.SetCreator(uint32_t('8') << 24 | uint32_t('B') << 16 | uint32_t('I') << 8 | 'M');
    auto writeFile = [&](CStream& stream) {
        stream.SetSwap(true);
        // IFD0: the preview directory with its strip.
        auto root = std::make_unique<CImageFileDirectory>(&stream, previewDirectory);
        if (root->GetOffset() == 0) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() the preview directory could not be copied");
            return false;
        }
        root->SetResolution(int32_t(std::lround(previewDirectory->GetXResolution())));
        root->SetNewSubfileType(1);
        const uint8_t version[4] = {1, 0, 0, 0};
        bool ok = root->SetTag(kTagDNGVersion, 4, kTypeByte, version, false) == 0 &&
                  root->SetTag(kTagDNGBackwardVersion, 4, kTypeByte, version, false) == 0 &&
                  SetShort(*root, kTagPlanarConfiguration, 1) && SetShort(*root, kTagSensingMethod, 2);
        // Identity.
        const uint16_t orientation = OrientationCode(facts.capture->GetOrientation());
        std::string make = facts.make, model = facts.model;
        if (facts.fakeKeltra) {
            make = "Keltra";
            if (!fakeModel.empty())
                model = fakeModel;
        }
        const CDateTime date = source->GetDateTime();
        char dateText[32];
        std::snprintf(dateText, sizeof dateText, "%4i:%02i:%02i %02i:%02i:%02i", date.GetYear(), date.GetMonth(),
                      date.GetDay(), date.GetHour(), date.GetMinute(), date.GetSecond());
        CIPTCHandler* iptc = GetIPTCHandler();
        const std::string caption = iptc != nullptr ? iptc->GetText(kIptcCaption, 0) : "";
        const std::string copyright = iptc != nullptr ? iptc->GetText(kIptcCopyright, 0) : "";
        ok = ok && SetShort(*root, kTagOrientation, orientation) && root->SetStringTag(kTagMake, make.c_str()) == 0 &&
             root->SetStringTag(kTagModel, model.c_str()) == 0 &&
             root->SetStringTag(kTagUniqueCameraModel, model.c_str()) == 0 &&
             root->SetStringTag(kTagImageDescription, caption.c_str()) == 0 &&
             root->SetStringTag(kTagCopyright, copyright.c_str()) == 0 &&
             root->SetStringTag(kTagDateTime, dateText) == 0 &&
             root->SetStringTag(kTagDateTimeOriginal, dateText) == 0 &&
             root->SetStringTag(kTagCameraSerialNumber, source->GetSecondText().c_str()) == 0;
        ok = ok && WriteColorTags(*root, facts, *colors);
        if (!ok)
            return false;
        if (iptc != nullptr)
            iptc->WriteToDirectory(root.get());
        WriteXMPToDirectory(root.get(), true);
        progressGuard.Set(0.4);

        // The raw sub-IFD.
        CImageFileDirectory* rawIfd = root->AddSubIFD();
        if (rawIfd == nullptr)
            return false;
        rawIfd->SetNewSubfileType(0);
        if (facts.compress)
            SetShort(*rawIfd, kCompression, 7);
        SetShort(*rawIfd, kTagPlanarConfiguration, 1);
        SetShort(*rawIfd, kTagLightSource, 1);
        SetShort(*rawIfd, kTagSensingMethod, 2);
        const uint16_t repeat[2] = {2, 2};
        rawIfd->SetTag(kTagCFARepeatPatternDim, 2, kTypeShort, repeat, false);
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        buffer.GetCropBorders(top, left, bottom, right);
        uint8_t pattern[4];
        for (int32_t r = 0; r < 2; ++r)
            for (int32_t c = 0; c < 2; ++c) {
                const bool evenRow = (top + r) % 2 == 0, evenColumn = (left + c) % 2 == 0;
                pattern[2 * r + c] = evenRow && evenColumn ? 0 : !evenRow && !evenColumn ? 2 : 1;
            }
        rawIfd->SetTag(kTagCFAPattern, 4, kTypeByte, pattern, false);
        if (!facts.multiPlane && facts.scaledBack) {
            const uint32_t white = uint32_t(65535 / facts.dataScale);
            SetLongs(*rawIfd, kTagWhiteLevel, &white, 1);
        }
        if (facts.blackLevel != 0) {
            const uint32_t black[3] = {uint32_t(facts.blackLevel), uint32_t(facts.blackLevel),
                                       uint32_t(facts.blackLevel)};
            SetLongs(*rawIfd, kTagBlackLevel, black, facts.multiPlane ? 3 : 1);
        }
        const double zero = 0;
        SetDoubles(*rawIfd, kTagAntiAliasStrength, kTypeRational, &zero, 1);
        if (facts.multiPlane)
            rawIfd->SetPixelLayout(kPixelRGB16, kPhotometricLinearRaw, 3);
        else
            rawIfd->SetPixelLayout(kPixelGray16, kPhotometricCFA, 1);
        rawIfd->SetResolutionUnit(1);
        rawIfd->SetResolution(72);
        rawIfd->SetWidth(uint32_t(data.width));
        rawIfd->SetHeight(uint32_t(data.height));
        rawIfd->InitStrips(1, uint32_t(data.height));

        // The strip.
        const uint64_t plainBytes = outputSamples * 2;
        // Lossless JPEG of noisy 16-bit data can pass 16 bits a sample: room for the codes'
        // prefixes and the stream's markers beyond the plain size.
        const uint64_t room = facts.compress ? plainBytes + plainBytes / 8 + 65536 : plainBytes;
        CStream* strip = rawIfd->GetStripWriteStream(room, 0);
        if (strip == nullptr) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() no room for a strip of %llu bytes",
                     static_cast<unsigned long long>(room));
            return false;
        }
        if (!facts.compress) {
            const uint64_t rowSamples = uint64_t(data.width) * uint64_t(data.samplesPerPixel);
            const uint64_t rows = uint64_t(data.height);
            CRowWriter writer(*strip, rowSamples * rows);
            if (streamed) {
                // A band of whole source rows at a time, read into a buffer that stays in
                // the cache, and its active columns written.
                const uint64_t sourceRow = uint64_t(facts.rawSize.x);
                const uint64_t bandRows = std::clamp<uint64_t>(kStreamBandSamples / sourceRow, 1, rows);
                auto band = std::make_unique_for_overwrite<uint16_t[]>(size_t(bandRows * sourceRow));
                for (uint64_t y = 0; y < rows; y += bandRows) {
                    const uint64_t n = std::min(bandRows, rows - y);
                    CRawImageFileData::ReadSamplesAt(*fStream, streamOffset + (streamTop + y) * sourceRow * 2,
                                                     band.get(), n * sourceRow);
                    if (!writer.Put(band.get() + streamLeft, sourceRow, rowSamples, n))
                        return false;
                }
            } else if (!writer.Put(raw + data.firstSample, data.rowStride != 0 ? data.rowStride : rowSamples,
                                   rowSamples, rows)) {
                return false;
            }
            if (!writer.Finish())
                return false;
        } else {
            const uint64_t start = strip->GetPosition();
            uint64_t written = 0;
            CLosslessJpegEncoder encoder;
            encoder.SetCallbacks(nullptr, [&](const uint8_t* bytes, uint32_t n) -> ResultCode {
                if (written + n > room || strip->WriteBytes(bytes, n) != 0)
                    return kVarERROR;
                written += n;
                return kVarOK;
            });
            if (encoder.Encode(raw, uint32_t(2 * data.width), uint32_t(codedRows), 1) != kVarOK) {
                DebugLog("Error! CRawImageFile::WriteAsDNG() the lossless JPEG encoder failed");
                return false;
            }
            if (strip->GetPosition() != start + written || rawIfd->GetStripWriteStream(written, 0) == nullptr)
                return false;
        }
        // The sensor data are in the file: their buffer goes back while the device writes.
        data.samples.reset();
        raw = nullptr;
        progressGuard.Set(0.9);

        // Exif, maker note and GPS.
        if (UpdateExif(root.get(), data.width, data.height) != kVarOK) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() the Exif tags could not be written");
            return false;
        }
        if (facts.fakeKeltra) {
            root->SetStringTag(kTagMake, make.c_str());
            root->SetStringTag(kTagModel, model.c_str());
            root->SetStringTag(kTagUniqueCameraModel, model.c_str());
        }
        CopyMakerNoteTo(root.get());
        CopyGPSTo(root.get());
        if (!root->FlushAll()) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() the directories could not be written");
            return false;
        }
        stream.Flush();
        return true;
    };
    // A stream that throws fails the write: the file beside is then removed.
    auto write = [&](CStream& stream) {
        try {
            return writeFile(stream);
        } catch (const std::exception& e) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() %s: %s", path.c_str(), e.what());
        } catch (...) {
            DebugLog("Error! CRawImageFile::WriteAsDNG() %s: the write failed", path.c_str());
        }
        return false;
    };
    if (!SafeReplaceFile(output.GetFullPath(), write)) {
        DebugLog("Error! CRawImageFile::WriteAsDNG() %s was not written", path.c_str());
        return -1;
    }
    return 0;
}
