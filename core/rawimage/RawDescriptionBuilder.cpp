// The builders of sRawDescription: from a raw file that can be read (its tags first, its
// capture info where the tags have nothing), from a capture info alone, and the common part
// that both roads end with. The log texts name the builder as the camera image's raw
// description, as the processing side knows it.

#include "core/records/RawDescription.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/LensCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawCaptureInfo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Sensor type 18 keeps no embedded maps and has an ISO gain of 1.
constexpr int32_t kSensorType18 = 18;
// Exclusive upper bound for a believable exposure or integration time: 1,000,000 ms is 1,000
// seconds. WithinTimeRange rejects a time of exactly this length.
constexpr double kMaxTimeMs = 1000000;
constexpr size_t kSerialTextSize = 256;

/// Logs, once per run, that a service of a higher layer is not registered.
void LogMissingOnce(std::atomic<bool>& logged, const char* text)
{
    // The exchange sets the flag and returns its old value in one atomic step, so when several
    // threads build descriptions at once just one of them sees false and logs.
    if (!logged.exchange(true))
        DebugLog("%s", text);
}

// Each service has its own flag, so the warning about one missing service does not silence the
// warning about another.
std::atomic<bool> gNoLensLogged{false};
std::atomic<bool> gNoRawCorrectionLogged{false};
std::atomic<bool> gNoCustomWhiteLogged{false};
std::atomic<bool> gNoNoiseLogged{false};

// True implies a non-null file. BuildModelName relies on this when it calls the file in its DNG
// branch without a test of its own.
bool IsDng(const CRawImageFile* file)
{
    return file != nullptr && file->GetKind() == CRawImageFile::kKindPartnerBack;
}

// Files the platform decodes (still images and movies) carry no raw data of their own.
bool IsMovie(const CRawImageFile* file)
{
    // As with IsDng, true implies that there is a file, which lets the constructor ask a movie for
    // its serial number without another null test.
    return file != nullptr && (file->GetKind() == CRawImageFile::kKindPlatformImage ||
                               file->GetKind() == CRawImageFile::kKindPlatformMovie);
}

// Matches the two exact values only, so negative angles must be brought up by 360 first: -90 is
// recognised only after it has become 270.
bool IsQuarterTurn(int32_t degrees)
{
    return degrees == 90 || degrees == 270;
}

/// A packed rational (signed 16-bit numerator in the high half, denominator in the low
/// half) as a number; 0 for a missing denominator.
double RationalValue(uint32_t packed)
{
    // The cast to int16_t restores the sign of the high half, while the denominator stays
    // unsigned: 0xFFFF0002 gives -1 / 2 = -0.5, and 0x00010004 gives 1 / 4 = 0.25.
    const int32_t numerator = int16_t(packed >> 16);
    const int32_t denominator = int32_t(packed & 0xFFFF);
    return denominator != 0 ? double(numerator) / denominator : 0;
}

bool WithinTimeRange(double ms)
{
    // Zero is out of range, and so is NaN, because both comparisons are false for it. Callers can
    // therefore use this single test to find a missing time as well as an absurd one.
    return ms > 0 && ms < kMaxTimeMs;
}

/// A double from a file or a debug key as an int: 0 for NaN and infinities, else truncated
/// and brought into range.
int32_t SafeInt(double value)
{
    if (!std::isfinite(value))
        return 0;
    // Converting a double outside the int range is undefined in C++, so the value is clamped
    // first. 3e9 becomes 2147483647, and -1.9 is truncated to -1.
    return int32_t(std::clamp(value, -2147483648.0, 2147483647.0));
}

/// The white-balance gains recorded with the capture in its buffer info; 1, 1, 1 when it
/// holds none that can be used.
void RecordedGains(const CRawCaptureInfo* ri, double gains[3])
{
    // The neutral gains are stored first, so that each early return below leaves a usable result
    // in the caller's array.
    gains[0] = gains[1] = gains[2] = 1;
    if (ri == nullptr)
        return;
    double recorded[3] = {0, 0, 0};
    ri->GetBufferInfo().GetWhiteBalanceGains(recorded);
    // The three gains are taken together or not at all: recorded values of 2.1, 1 and 0 give 1, 1,
    // 1. The negated comparison also catches NaN, which a plain g <= 0 would let through.
    for (double g : recorded)
        if (!(g > 0) || !std::isfinite(g))
            return;
    std::copy(recorded, recorded + 3, gains);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The stored black deviation of some early CMOS captures is too high: it is measured again
// over the masked areas of the raw data, once per file object. A read that fails stores
// nothing, so the file keeps the value it has.
void RecalculateBlackDeviation(CRawImageFile& file, const sRawDescription& d, const char* path)
{
    // Needs rawDimensions, componentCount and the file's position data to be settled, so the
    // constructor calls it after both of its dimension branches. The result goes into the file
    // object, not into the description.
    if (!file.BlackStandardDeviationRecalcNeeded() || file.IsBlackSdRecalculated())
        return;
    // The mark is set before the steps that can fail. A file whose areas, memory or data are not
    // available is thus tried once and not again for each further description built from it.
    file.SetBlackSdRecalculated();
    CXRect dark, image;
    if (!file.SensorAreas(dark, image))
        return;
    // Without the raw correction nothing can be measured, so nothing is read either.
    std::shared_ptr<const CRawCorrectionService> correction = GetRawCorrectionService();
    if (correction == nullptr) {
        LogMissingOnce(gNoRawCorrectionLogged, "Warning! sRawDescription ctor no raw correction is registered; "
                                               "black standard deviations are not measured again");
        return;
    }
    if (IsDebugKeySet("LogBsd"))
        DebugLog("RawDescription() -> Recalculating Black Standard deviation for %s", path);
    // Negative dimensions become 0 before the cast, since as unsigned values they would turn into
    // huge counts. A zero factor makes the count 0, which is refused below.
    const uint64_t width = uint64_t(std::max(d.rawDimensions.x, 0));
    const uint64_t height = uint64_t(std::max(d.rawDimensions.y, 0));
    const uint64_t components = uint64_t(std::max(d.componentCount, 0));
    const uint64_t count = width * height * components;  // each factor below 2^31: no overflow in 64 bits
    // What the stored data can hold: two bytes a sample, or at least one bit a sample of
    // lossless JPEG data.
    uint64_t offset = 0, length = 0;
    file.GetRawDataPosition(offset, length);
    // For 1,000 stored bytes the limit is 500 samples when they are uncompressed and 8,000 when
    // they are compressed.
    const uint64_t held = CRawImageFileData::IsRawDataCompressed(file.GetRawTiffHeader()) ? length * 8 : length / 2;
    // Checked before the buffer is allocated, so that dimensions the stored data cannot back up do
    // not lead to a large allocation.
    if (count == 0 || count > CRawImageFile::kMaxSampleCount || count > held) {
        DebugLog("Warning! RawDescription() %llu x %llu x %llu raw samples cannot be read from %s (it holds %llu)",
                 static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                 static_cast<unsigned long long>(components), path, static_cast<unsigned long long>(held));
        return;
    }
    // Running out of memory here costs the new measurement and nothing else: the exception is
    // caught and the description is built with the deviation the file already has.
    std::vector<uint16_t> raw;
    try {
        raw.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        DebugLog("Out of memory");
        return;
    }
    uint64_t room = count;
    // resize filled the buffer with zeros, so after a short read the rest would be measured as
    // perfectly black samples. Only a complete read goes on to the measurement.
    const uint64_t read = file.ReadRawData(raw.data(), room, false, true, nullptr);
    if (read != count) {
        DebugLog("Warning res0=%d / rawBufferSize=%d", int32_t(std::min<uint64_t>(read, INT32_MAX)), int32_t(count));
        return;
    }
    // The row length is given in samples, not pixels: 4,000 pixels with 4 components make rows of
    // 16,000.
    file.MeasureBlackStandardDeviation(raw.data(), int32_t(width * components));
}

// The model name shown to the user: the back's name with the body's, unless back and body
// are one camera.
void BuildModelName(sRawDescription& d, CRawImageFile* file, bool dng)
{
    // For this back model the name gathered so far is kept as it is, even when it is empty.
    if (d.backModel == 100)
        return;
    if (dng) {
        // A name that already carries the prefix, or that equals the file's model, is left alone.
        // Otherwise it is rebuilt as the back's name followed directly by the model, without the "
        // - " used for other files.
        const std::string model = file->GetModel();
        if (!StartsWith(d.modelName, "Varnelholm") && d.modelName != model)
            d.modelName = GetBackModelName(d.backModel, d.ccdType) + model;
        return;
    }
    // A body counts as known only if it has a code and the catalogue has a name for that code.
    // Failing that, the file's own model text stands in for the body, if there is a file.
    const bool bodyKnown = d.cameraBodyType != kUnknownBodyCode && !GetCameraBodyName(d.cameraBodyType).empty();
    std::string body;
    if (bodyKnown || file == nullptr) {
        body = GetCameraBodyName(d.cameraBodyType);
    } else {
        body = file->GetModel();
        if (d.backModel > 16)
            d.modelName = body;
    }
    // A back model above 16 with an unknown body counts as one camera, so its name stays the
    // file's model that was just assigned. For separate parts, a back named "A" and a body named
    // "B" give "A - B".
    const bool oneCamera = IsIntegratedCameraType(d.backModel) || (d.backModel > 16 && !bodyKnown);
    if (!oneCamera && body != d.modelName)
        d.modelName = GetBackModelName(d.backModel, d.ccdType) + " - " + body;
    if (d.modelName.empty())
        d.modelName = body;
}

// The packed exposure record names the lens by its focal-length codes, counted from the
// signed base code of byte 19.
void NameLensFromRecord(sRawDescription& d)
{
    const uint8_t* r = d.exposureRecord;
    // When both bytes are 0 the record names no lens and the name found earlier stays. Otherwise
    // the name from the record replaces it, even if the file had supplied one.
    if (r[22] != 0 || r[13] != 0) {
        std::shared_ptr<const CLensCorrectionService> lens = GetLensCorrectionService();
        if (lens == nullptr) {
            LogMissingOnce(gNoLensLogged, "Warning! sRawDescription ctor no lens code is registered; lens names "
                                          "come from the file");
        } else {
            // The base is signed: a byte of 0xFE is -2, so a code of 10 is looked up as 12. Read
            // as unsigned it would be 254 and shift the codes far below zero.
            const int32_t base = int8_t(r[19]);
            // SafeInt turns a focal length that is not finite into 0 instead of converting it
            // directly, which would be undefined.
            auto focal = [&](uint8_t code) { return SafeInt(std::round(lens->FocalLengthFromCode(code - base))); };
            d.lensName = GetLensName((r[23] & 1) != 0, (r[16] & 0x40) != 0, focal(r[17]), focal(r[18]), focal(r[13]),
                                     r[22]);
        }
    }
    d.exposureRecordFlag = (r[16] & 0x20) != 0;
}

void ReadMultiShotLists(sRawDescription& d, CRawImageFile* file)
{
    if (file == nullptr) {
        DebugLog("Warning! raw Null in sRawDescription ctor for multishot");
        return;
    }
    // A level of 0 means that the key is absent or set to 0. From level 9 on, the sizes of
    // msMultiCol and of the two pixel lists are logged even when the lists are filled.
    const int32_t level = IsDebugKeySet("LogMulti") ? SafeInt(GetDebugValue("LogMulti")) : 0;
    const CRawTiffHeader* header = file->GetRawTiffHeader();
    d.HsMulti = CRawImageFileData::GetHsMulti(header);
    // A list of another size is reported but kept, so code that reads HsMulti must check its size
    // itself.
    if (d.HsMulti.size() != 192)
        DebugLog("HsMulti size=%d", int32_t(d.HsMulti.size()));
    d.msMultiCol = CRawImageFileData::GetMsMultiCol(header);
    if (level >= 9 || (level == 0 && d.msMultiCol.empty()))
        DebugLog("msMultiCol size=%d", int32_t(d.msMultiCol.size()));
    // Empty blemish and hot-pixel lists are worth a log line for other sensors, but for CMOS
    // sensors they are reported only from level 9 on.
    const bool cmos = IsCmosSensor(d.ccdType);
    d.blemishList = CRawImageFileData::GetBlemishList(header);
    if (level >= 9 || (!cmos && level <= 8 && d.blemishList.empty()))
        DebugLog("blemishList Size=%d", int32_t(d.blemishList.size()));
    d.blackHotPixList = CRawImageFileData::GetBlackHotPixList(header);
    if (level >= 9 || (!cmos && level <= 8 && d.blackHotPixList.empty()))
        DebugLog("blackHotPixList Size=%d", int32_t(d.blackHotPixList.size()));
    d.multiShotPosList = CRawImageFileData::GetMultiShotPosList(header);
    if (d.multiShotPosList.empty())
        DebugLog("multiShotPosList Size=%d", int32_t(d.multiShotPosList.size()));
}

// The final black deviation is the noise layer's estimate, as an integer; without a noise
// layer the value gathered so far stays.
void EstimateBlackDeviation(sRawDescription& d)
{
    std::shared_ptr<const CBlackSdService> noise = GetBlackSdService();
    double value = d.blackStandardDeviation;
    if (noise == nullptr) {
        LogMissingOnce(gNoNoiseLogged, "Warning! sRawDescription ctor no noise interface is registered; the stored "
                                       "black standard deviation is used");
    } else {
        // The service takes a pointer and a count, so a file without a list of deviations passes
        // its single value as a list of one. The local copy lives until the call returns.
        const double single = d.blackStandardDeviation;
        const bool list = !d.blackStandardDeviations.empty();
        value = noise->GetBlackSd(d.exposureTimeMs, d.integrationTimeMs, d.analogGain, d.sensorTemperature,
                                  list ? d.blackStandardDeviations.data() : &single,
                                  list ? int32_t(d.blackStandardDeviations.size()) : 1, d.ccdType, d.shotCount, 0);
    }
    // Applies to the service's estimate and to the stored value alike: 3.9 becomes 3, and NaN or
    // infinity becomes 0.
    d.blackStandardDeviation = std::isfinite(value) ? std::trunc(value) : 0;
}

}  // namespace

// The file fills in the members itself, through the same call that the other constructor uses for
// raw video. With a null file the members keep their defaults.
sRawDescription::sRawDescription(CRawImageFile* file, int32_t frameIndex, bool omitBlackSd, bool noPreview, bool log)
{
    if (file != nullptr)
        file->GetRawVideoParms(frameIndex, *this, omitBlackSd, noPreview, log);
}

// Works in two stages. The first fills the members from a file whose contents check out, or else
// from the capture info alone, or from neither. The second, common stage lets the capture info
// replace some of what the file said, fills gaps and derives the final values. The later steps
// depend on this order.
sRawDescription::sRawDescription(CRawImageFile* file, const CRawCaptureInfo* captureInfo)
{
    // The file's own capture info stands in when none is given; it stays alive with the file
    // for the whole build.
    std::shared_ptr<CRawCaptureInfo> ownInfo;
    const CRawCaptureInfo* ri = captureInfo;
    if (ri == nullptr && file != nullptr) {
        ownInfo = file->GetRawCaptureInfo();
        ri = ownInfo.get();
    }
    // Points into the capture info, so bi is non-null exactly when ri is. The branch for the
    // capture info alone relies on this and uses bi without a test.
    const CRawImageBufferInfo* bi = ri != nullptr ? &ri->GetBufferInfo() : nullptr;
    // Keeps the text alive for the whole constructor, because path points into it and is used by
    // the log calls further down.
    const std::string pathText = file != nullptr ? file->GetFileSpec().GetFullPath() : std::string("unknown");
    const char* path = pathText.c_str();
    const bool dng = IsDng(file);
    const bool movie = IsMovie(file);

    if (IsDebugKeySet("logDng") && dng)
        DebugLog("file %s is DNG ri=%p", path, static_cast<const void*>(ri));
    if (ri == nullptr && !movie)
        DebugLog("RawDescription() raw file %s has RawCaptureInfo NULL", path);
    if (bi == nullptr && !movie)
        DebugLog("RawDescription() raw file %s has CRawImageBufferInfo NULL", path);

    double rememberedSensitivityGain = 1;
    bool fromCaptureInfoOnly = false;

    // A file that fails this check is not given up: the capture info, which may be the file's own,
    // is tried next.
    if (file != nullptr && file->CheckContents()) {
        CRawTiffHeader* header = file->GetRawTiffHeader();
        hasTiffHeader = header != nullptr;
        // Raw video is complete after this call, so the return skips the common part, including
        // the serial number text and the black deviation estimate.
        if (file->GetKind() == CRawImageFile::kKindRawVideo) {
            file->GetRawVideoParms(file->GetFrameIndex(), *this, false, false, false);
            return;
        }
        hostRevision = file->GetHostRevision();
        imageId = file->GetImageUniqueID();
        ccdType = dng ? (ri != nullptr ? ri->GetCCDType() : 0) : file->GetCCDType();
        if (ccdType != kSensorType18)
            embeddedBitmaps = file->ReadEmbeddedBitMaps();

        irFilter = file->GetIRFilter();
        shotCount = file->GetShotCount();
        componentCount = file->GetComponentCount();
        int32_t width = 0, height = 0;
        file->GetImageSize(width, height);
        fullRgbDimensions.Set(width, height);
        iso = file->GetIso();
        apertureRational = uint32_t(file->GetApertureRational());
        shutterRational = uint32_t(file->GetShutterRational());
        // A shutter value of 0x000100FA is 1/250 s and gives 4 ms. With a capture info this is
        // replaced by its exposure time in the common part.
        exposureTimeMs = RationalValue(shutterRational) * 1000;
        makerNoteValue74 = file->GetMakerNoteValue74();
        exposureProgram = file->GetExposureProgram();
        meteringMode = file->GetMeteringMode();

        modelName = file->GetModelName();
        cameraBodyType = file->GetCameraBodyCode();
        lensName = file->GetLensModel();
        const uint32_t focal = uint32_t(file->GetFocalLengthRational());
        // Without a denominator there is no focal length and no substitute name. Otherwise a file
        // without a lens name gets one from the focal length, so 80/1 gives "80 mm"; that name
        // then also keeps the lens table lookup in the common part from running.
        if ((focal & 0xFFFF) != 0) {
            focalLength = RationalValue(focal);
            if (lensName.empty() && focalLength > 0)
                lensName = std::to_string(std::lround(focalLength)) + " mm";
        }

        isoGain = movie || ccdType == kSensorType18 ? 1.0 : file->GetIsoGain();
        analogGain = file->GetAnalogGain();
        const double integrationSeconds = file->GetIntegrationSeconds();
        integrationTimeMs = integrationSeconds * 1000;
        // Only reported at this point. The value is replaced in the common part, once the exposure
        // time of the capture info is known.
        if (!WithinTimeRange(integrationTimeMs))
            DebugLog("IntegrationSeconds=%g in %s", integrationSeconds, path);
        sensorTemperature = file->GetSensorTemperature();
        file->GetRawCrop(rawCrop);

        orientation = file->GetOrientation();
        // -1 is taken as "not recorded" and must be tested before the other negative values, or it
        // would become 359. A value of -90 becomes 270, the form IsQuarterTurn expects.
        if (orientation == -1) {
            DebugLog("no orientation in %s -> assuming 0", path);
            orientation = 0;
        } else if (orientation < 0) {
            DebugLog("orientation=%d in %s -> adding 360", orientation, path);
            orientation += 360;
        }

        // The size the raw data should have according to the buffer info. With three components,
        // more than 5 shots and a turn of 90 degrees, 4000 x 3000 is first doubled to 8000 x 6000
        // and then turned to 6000 x 8000. The branch with a TIFF header compares against it; the
        // one without uses it as the raw size.
        CXPoint expected;
        if (bi != nullptr)
            expected.Set(bi->GetWidth(), bi->GetHeight());
        if (componentCount == 3) {
            if (shotCount > 5)
                expected.Set(expected.x * 2, expected.y * 2);
            if (IsQuarterTurn(orientation))
                expected.Set(expected.y, expected.x);
        }

        // With a header, or without a capture info, the file supplies the dimensions and the white
        // balance is taken from its tags first. Otherwise the capture info supplies the correction
        // bits, back model, gains and raw size.
        if (hasTiffHeader || ri == nullptr) {
            if (dng && ri != nullptr) {
                dngRawCorrectionBits = ri->GetRawCorrection();
                backModel = ri->GetBackModel();
            } else {
                dngRawCorrectionBits = file->GetRawCorrection();
                backModel = file->GetBackModel();
            }
            double recorded[3];
            RecordedGains(ri, recorded);
            double gains[3] = {1, 1, 1};
            // The gains in the tags win over the recorded ones, which serve when the tags have
            // none. A difference above 0.001 in a channel is logged but does not change the
            // choice.
            if (CRawImageFileData::GetAsShotGains(header, gains)) {
                std::copy(gains, gains + 3, asShotNeutral);
                bool differs = false;
                for (int i = 0; i < 3; ++i)
                    differs = differs || std::fabs(recorded[i] - gains[i]) > 0.001;
                if (differs)
                    DebugLog("asShotGain=%g %g %g / asShotNeutral = =%g %g %g", recorded[0], recorded[1], recorded[2],
                             gains[0], gains[1], gains[2]);
            } else {
                std::copy(recorded, recorded + 3, asShotNeutral);
            }
            rawDimensions.Set(int32_t(file->GetOrientedRawWidth()), int32_t(file->GetOrientedRawHeight()));
            // The file reports its size as the picture is viewed. Unless there are three
            // components, a quarter turn is undone here: 3000 x 4000 at 90 degrees is stored as
            // 4000 x 3000. Three-component data stays turned, in line with the expected size
            // above.
            if (componentCount != 3 && IsQuarterTurn(orientation))
                rawDimensions.Set(rawDimensions.y, rawDimensions.x);
            // A buffer info comes with its capture info, so ri is known here.
            if (bi != nullptr && !(rawDimensions == expected))
                DebugLog("Warning width height discrepancy! RawImageFile->%d,%d / RawImageBufferInfo->%d,%d / "
                         "RawCaptureInfo=%d,%d Orientation=%d Components=%d",
                         rawDimensions.x, rawDimensions.y, expected.x, expected.y, ri->GetOrientedWidth(),
                         ri->GetOrientedHeight(), orientation, componentCount);
        } else {
            dngRawCorrectionBits = ri->GetRawCorrection();
            backModel = ri->GetBackModel();
            RecordedGains(ri, asShotNeutral);
            if (componentCount == 3) {
                if (IsQuarterTurn(orientation))
                    rawCrop.Set(rawCrop.top, rawCrop.left, rawCrop.bottom, rawCrop.right);
                const double x = IsDebugKeySet("OldMultiRawCropofsX") ? GetDebugValue("OldMultiRawCropofsX") : 0;
                const double y = IsDebugKeySet("OldMultiRawCropofsY") ? GetDebugValue("OldMultiRawCropofsY") : 5;
                // The origin comes from the user's keys: the sums are taken in doubles and
                // brought back into range.
                const int32_t ox = SafeInt(x), oy = SafeInt(y);
                // With the default origin of 0, 5, a crop with left 10, top 20, right 4010 and
                // bottom 3020 becomes 0, 5, 4000, 3005. The doubling for more than 5 shots must
                // come after this, so that it scales the origin too.
                rawCrop.Set(ox, oy, SafeInt(double(rawCrop.right) - rawCrop.left),
                            SafeInt(double(rawCrop.bottom) - rawCrop.top + oy));
                if (shotCount > 5)
                    rawCrop *= 2;
            }
            rawDimensions = expected;
        }

        filmCurve = file->GetFilmCurve();
        // Must come before the deviations are read from the file below, so that a newly measured
        // value ends up in this description.
        RecalculateBlackDeviation(*file, *this, path);

        double deviation = 0;
        blackStandardDeviation = file->GetBlackStandardDeviation(deviation) ? deviation : 0;
        file->GetBlackStandardDeviations(blackStandardDeviations);
        blackLevel = file->GetBlackLevel();
        sensorRelativeOrientation = file->GetSensorRelativeOrientation();
        rememberedSensitivityGain = file->GetSensitivityGain();
        focalLength35mm = file->GetFocalLength35mm(-1);
        if (std::shared_ptr<CCwSmlDataService> factory = GetCwSmlDataService())
            factory->UpdateCwSmlData(pCwSmlData, *file);
        else
            LogMissingOnce(gNoCustomWhiteLogged, "Warning! sRawDescription ctor no custom-white factory is "
                                                 "registered; descriptions carry no custom-white data");

        if (!hasTiffHeader && ri != nullptr &&
            (ri->GetOrientedWidth() != fullRgbDimensions.x || ri->GetOrientedHeight() != fullRgbDimensions.y))
            DebugLog("ri->GetWidth()=%d fullRgbDimensions.x=%d ri->GetHeight()=%d fullRgbDimensions.y=%d "
                     "orientation=%d",
                     ri->GetOrientedWidth(), fullRgbDimensions.x, ri->GetOrientedHeight(), fullRgbDimensions.y,
                     orientation);
        dateTimeOriginal = file->GetDateTimeOriginal();
        dateTimeDigitized = file->GetDateTimeDigitized();
    } else if (ri != nullptr) {
        int32_t program = 0;
        exposureProgram = ri->GetExposureProgram(program) ? program : 0;
        blackLevel = bi->GetBlackLevel();
        blackStandardDeviation = bi->GetBlackStandardDeviation();
        shotCount = bi->GetShotCount();
        componentCount = bi->GetComponentCount();
        // A buffer info without a component count gets it from the number of shots, for the four
        // counts listed. For others, such as 3 shots, it stays 0, and the pixel scale below is
        // then 1.
        if (componentCount == 0) {
            if (shotCount == 1 || shotCount == 4 || shotCount == 6 || shotCount == 16)
                componentCount = shotCount;
            else
                DebugLog("Warning! unsupported nb of shots %d", shotCount);
        }
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        bi->GetCropBorders(top, left, bottom, right);
        rawCrop.Set(left, top, right, bottom);
        RecordedGains(ri, asShotNeutral);

        ccdType = ri->GetCCDType();
        irFilter = ri->GetIRFilterCode();
        backModel = ri->GetBackModel();
        // A missing back model is derived from the sensor type for two types: 6 gives 11 and 4
        // gives 8. With other types it stays 0.
        if (backModel == 0 && ccdType == 6)
            backModel = 11;
        else if (backModel == 0 && ccdType == 4)
            backModel = 8;
        dngRawCorrectionBits = ri->GetRawCorrection();
        rememberedSensitivityGain = ri->GetSensitivityGain();

        const double degrees = ri->GetOrientation();
        // The angle is a floating-point number here and is rounded to whole degrees, so that -90.2
        // becomes -90 and then 270. An angle that is not finite counts as 0.
        orientation = SafeInt(std::isfinite(degrees) ? std::round(degrees) : 0);
        if (orientation < 0) {
            DebugLog("orientation=%d from ri -> adding 360", orientation);
            orientation += 360;
        }
        sensorRelativeOrientation = ri->GetSensorRelativeOrientation();

        isoGain = ccdType == kSensorType18 ? 1.0 : ri->GetIsoGain();
        rawDimensions.Set(bi->GetWidth(), bi->GetHeight());
        // The catalogue size of the sensor, not yet turned or scaled. fromCaptureInfoOnly tells
        // the common part to do both once the component count and orientation are final.
        fullRgbDimensions.Set(GetSensorWidth(ccdType), GetSensorHeight(ccdType));
        filmCurve = ri->GetFilmCurve();
        imageId = ri->GetImageNumber();
        shutterRational = uint32_t(ri->GetShutterRational(true));
        iso = ri->GetISOValue();
        fromCaptureInfoOnly = true;
    } else {
        DebugLog("Raw and CRawImageBufferInfo NULL in CCameraImage::RawDescription");
    }

    // Common part.
    if (IsDebugKeySet("BlackOffset"))
        blackLevel = SafeInt(GetDebugValue("BlackOffset"));

    // From here on the capture info takes precedence: exposure time, aperture, focal length and
    // metering mode overwrite what was read from the file.
    if (ri != nullptr) {
        const int32_t riBody = ri->GetCameraBody();
        if (riBody != cameraBodyType) {
            DebugLog("cameraBodyType from raw=%d / CaptureInfo=%d", cameraBodyType, riBody);
            // An unknown body in the capture info does not erase a code found in the file. This
            // has to be settled before BuildModelName, which looks the body up by its code.
            if (riBody != kUnknownBodyCode)
                cameraBodyType = riBody;
        }
        BuildModelName(*this, file, dng && file != nullptr);

        exposureTimeMs = ri->GetExposureTime() * 1000;
        // The substitute is the exposure time plus 125 ms, so a 4 ms exposure gives 129 ms. It
        // needs the exposure time assigned just before. The branch for the capture info alone sets
        // no integration time, so its default is what gets tested there.
        if (!WithinTimeRange(integrationTimeMs)) {
            const double was = integrationTimeMs;
            integrationTimeMs = exposureTimeMs + 125;
            DebugLog("Patching Integration time=%g in %s (was %g)", integrationTimeMs, path, was);
        }

        uint8_t block[CRawCaptureInfo::kExposureBlockSize] = {};
        uint32_t length = 0;
        exposureInfoKind = ri->GetExposureInfoBlock(block, &length);
        // The copy is limited to the size of the member, whatever length the capture info reports.
        // Bytes beyond a shorter length keep their previous value.
        std::memcpy(exposureInfoBlock, block, std::min<size_t>(sizeof exposureInfoBlock, length));
        apertureRational = uint32_t(ri->GetApertureRational());
        focalLength = RationalValue(uint32_t(ri->GetFocalLengthRational()));
        partnerSerial = ri->GetPartnerSerial();
        legacyWord4 = ri->GetLegacyWord4();
        legacyWord3 = ri->GetLegacyWord3();
        serialNumber = ri->GetSerialNumber();
        const bool inlineRecord = ri->GetInlineExposureInfo(exposureRecord);
        hasExposureRecord = inlineRecord || exposureInfoKind != 0;

        // 255 stands for a code that the capture info does not have, and it is stored even if the
        // failed call changed the variable.
        int32_t codeA = 255;
        exposureCodeA = ri->GetExposureCodeA(codeA) ? codeA : 255;
        bool flagC = false;
        exposureFlagC = ri->GetExposureFlagC(flagC) && flagC ? 1 : 0;
        int32_t metering = 0;
        meteringMode = ri->GetMeteringMode(metering) ? metering : 0;
        float compensation = 0;
        if (ri->GetExposureCompensation(compensation)) {
            // The camera gives the compensation against its base sensitivity: one step more
            // from ISO 14, and one more for every doubling above 27.
            if (ri->GetInfoVersion() >= 8 && iso >= 14) {
                // At ISO 100 the correction is 3: one step for reaching 14, then one at 100 and
                // one at 50, and the loop ends at 25. At ISO 27 it is 1. Both branches above set
                // iso before this point.
                compensation += 1;
                for (int32_t v = iso; v > 27; v /= 2)
                    compensation += 1;
            }
            exposureCompensation = compensation;
        } else {
            exposureCompensation = 0;
        }
        float extra = 0;
        // exposureFlagC is an argument of this query, so it must have been set before.
        exposureExtraValue = ri->GetExposureExtraValue(exposureFlagC, extra) ? extra : 0;

        // A last source for the lens name, the lens chosen in the file's current setting; -1 there
        // means that none is chosen. The exposure record is read after it and can still replace
        // the name.
        if (file != nullptr && lensName.empty()) {
            std::shared_ptr<CImageSetting> setting = file->GetCurrentSetting();
            CImageCorrection* correction = setting != nullptr ? setting->GetCorrection() : nullptr;
            if (correction != nullptr && correction->VLensType != -1)
                lensName = GetLensTableName(correction->VLensType);
        }
        if (hasExposureRecord)
            NameLensFromRecord(*this);
        // A capture info without a serial number gets the upper 32 bits of the image ID:
        // 0x0000123400000007 gives 0x1234. This must happen before the serial number text is
        // formatted below.
        if (serialNumber == 0 && file != nullptr)
            serialNumber = uint32_t(file->GetImageUniqueID() >> 32);
        captureDimensions.Set(ri->GetOrientedWidth(), ri->GetOrientedHeight());
        captureInfoVersion = int32_t(ri->GetInfoVersion());
        correctionInfo.clear();
        for (const auto& [key, value] : ri->GetCorrectionInfo())
            correctionInfo[int32_t(key)] = int32_t(value);
    }

    bool serialKnown = true;
    if (movie) {
        serialNumberString = file->GetSerialNumber();
    } else if (ri != nullptr) {
        char text[kSerialTextSize] = {};
        FormatSerialNumber(text, kSerialTextSize, partnerSerial, serialNumber, backModel, ccdType);
        serialNumberString = text;
    } else {
        DebugLog("unable to determine serialNumberString");
        // Besides the text, this also skips the sensitivity gain below, which then keeps its
        // default.
        serialKnown = false;
    }
    if (serialKnown) {
        if (ri != nullptr && file != nullptr) {
            const double riGain = ri->GetSensitivityGain();
            const double fileGain = file->GetSensitivityGain();
            if (riGain != fileGain) {
                DebugLog("SensitivityGain inconsistent: rawCaptureInfo->%g CRawImageFile-> %g; using greatest", riGain,
                         fileGain);
                // The larger of the two gains is used, so 1.0 in the capture info and 2.0 in the
                // file give 2.0. Values below 0.1 or not finite are replaced by 1 afterwards.
                rememberedSensitivityGain = std::max(riGain, fileGain);
            }
        }
        sensitivityGain = rememberedSensitivityGain < 0.1 || !std::isfinite(rememberedSensitivityGain)
                              ? 1.0
                              : rememberedSensitivityGain;
    }

    pixelScale = componentCount < 6 ? 1 : 2;
    if (fromCaptureInfoOnly) {
        // Finishes the catalogue size. A 4000 x 3000 sensor at 90 degrees with 6 components is
        // turned to 3000 x 4000 and then doubled to 6000 x 8000. Sizes read from a file do not
        // pass through here.
        if (componentCount != 3 && IsQuarterTurn(orientation))
            fullRgbDimensions.Set(fullRgbDimensions.y, fullRgbDimensions.x);
        fullRgbDimensions.Set(fullRgbDimensions.x * pixelScale, fullRgbDimensions.y * pixelScale);
    } else if (ri != nullptr && ri->GetRawCorrection() != dngRawCorrectionBits && IsDebugKeySet("LogMulti")) {
        DebugLog("rawCapture->GetAppliedCorrections()=%lx pRawDescription->dngRawCorrectionBits=%lx",
                 static_cast<unsigned long>(ri->GetRawCorrection()), static_cast<unsigned long>(dngRawCorrectionBits));
    }

    if (componentCount > 3)
        ReadMultiShotLists(*this, file);

    // An exposure time out of range is reported but left as it is, and it goes into the estimate
    // below unchanged.
    if (!WithinTimeRange(exposureTimeMs))
        DebugLog("ExposureTimeMs=%g in %s", exposureTimeMs, path);

    // Comes last because it reads the exposure and integration times, which the capture info may
    // have replaced or patched, along with the gain, temperature, sensor type and shot count.
    EstimateBlackDeviation(*this);
}
