// The raw file object's raw video frames: the processing description of one frame from its
// meta parameters, the decoded frame kept for the pipeline, its quarter-size preview, and
// rectangles of a frame read for the raw source filter.

#include "core/rawimage/RawImageFile.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/LensCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/rawfile/CameraParameter.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/records/ExposureInfo.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RawDescription.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <span>

namespace {

using CameraDevice::sCameraParameter;

// Arrays of this size receive the converted numbers, so a parameter with more values than this, or
// with none, is logged as failed and skipped.
constexpr size_t kMaxNumbers = 32;
constexpr size_t kMaxBytes = 1024;
// Byte 0 of the imprint is kept free for a leading value set after both parts have been read, so
// 63 bytes are left for the parts themselves.
constexpr size_t kImprintSize = 64;
// The lens part of the imprint is taken only while the imprint stays below this size.
constexpr size_t kLensImprintLimit = 41;
constexpr size_t kModelNameSize = 1000;
constexpr size_t kSerialTextSize = 256;
constexpr int32_t kRawVideoBodyCode = 149;
constexpr double kLongExposureMs = 30;

// The key is what the video is asked for. The tag never reaches the video: it picks the branch
// that handles the converted value, so a new entry needs a branch under the type the video
// reports, or it is merely logged.
struct sParameterEntry {
    int32_t tag;
    const char* key;
};

// The frame parameters in the order they are read; one key stands twice, once for each of the
// two dates it gives.
constexpr sParameterEntry kParameterTable[] = {
    {15, "MakerNote:ExposureTimingVariablesMaker"},
    {17, "MakerNote:SensorTypeMaker"},
    {18, "MakerNote:BackModelMaker"},
    {22, "MakerNote:IRFilterMaker"},
    {23, "MakerNote:StandardImprintMaker"},
    {24, "MakerNote:LensImprintMaker"},
    {25, "MakerNote:CorrectionDataHeaderMaker"},
    {69, "MakerNote:SensorBaseIso"},
    {70, "MakerNote:SensorAnalogGain"},
    {72, "MakerNote:RawVideoFrameRate"},
    {271, "Ifd0:Make"},
    {272, "Ifd0:Model"},
    {33434, "Exif:ExposureTime"},
    {33437, "Exif:FNumber"},
    {34850, "Exif:ExposureProgram"},
    {34855, "Exif:ISOSpeedRatings"},
    {36867, "Ifd0:DateTime"},
    {36868, "Ifd0:DateTime"},
    {37383, "Exif:MeteringMode"},
    {37386, "Exif:FocalLength"},
    {37377, "Exif:ShutterSpeedValue"},
    {41989, "Exif:FocalLengthIn35mmFilm"},
    {50714, "SubIfd0:BlackLevel"},
    {50717, "SubIfd0:WhiteLevel"},
    {50719, "SubIfd0:DefaultCropOrigin"},
    {50720, "SubIfd0:DefaultCropSize"},
    {50830, "Ifd0:MaskedAreas"},
    {50721, "Ifd0:ColorMatrix1"},
    {50728, "Ifd0:AsShotNeutral"},
    {50735, "Exif:ImageUniqueID"},
    {50781, "Exif:RawDataUniqueID"},
};

// Guards gRawVideoBodyModel, which one thread may set while another describes a frame. Both
// accessors copy the string under this lock.
std::mutex gBodyModelMutex;
std::string gRawVideoBodyModel;
std::atomic<bool> gNoVideoServiceLogged{false};

void LogNoVideoServiceOnce()
{
    // The exchange returns the earlier value in one atomic step, so among threads arriving
    // together a single one sees false and writes the message.
    if (!gNoVideoServiceLogged.exchange(true))
        DebugLog("Warning! CRawImageFile::GetRawVideoParms() no video frame service is registered; no black "
                 "deviation is measured and no video preview is built");
}

/// The working values gathered from the parameters before they go into the description.
struct sFrameWork {
    // Zero means that no integration time was read. Both branches that finish the description then
    // derive one from the exposure time.
    double integrationMs = 0;
    int32_t body = kUnknownBodyCode;
    int32_t baseIso = 100;
    int32_t iso = 100;
    double exposureMs = 0;
    // Tells whether the exposure time came from its own parameter. If it did, the shutter value of
    // the imprint does not replace it.
    bool exposureRead = false;
    // This and the next two hold rationals made by PackRational, numerator in the high 16 bits and
    // denominator in the low 16. Zero means not read, because even a value of 0 packs to a word
    // with its denominator set.
    uint32_t fNumber = 0;
    uint32_t shutter = 0;
    uint32_t focal = 0;
    int32_t cropOrigin[2] = {0, 0};
    int32_t cropSize[2] = {0, 0};
    int32_t ccdType = 0;
    int32_t backModel = 0;
    int32_t irFilter = 0;
    int32_t blackLevel = 0;
    uint8_t imprint[kImprintSize] = {};
    // Next free byte of the imprint. It starts at 1 to leave byte 0 open, and after the standard
    // part it marks where the lens part begins.
    size_t imprintPos = 1;
    double sensitivityGain = 1;
    // Set when both imprint parts start with 1 and carry some other non-zero byte. It decides
    // whether the description is finished from the imprint or from the plain exposure parameters.
    bool imprintValid = false;
    // Set once the masked area parameter is converted, even if it gave no whole rectangle, so that
    // the built-in areas do not replace what the frame states.
    bool maskedGiven = false;
};

// Truncates value times denominator to a signed 16-bit numerator. An f-number of 2.8 with
// denominator 256 gives 716.8, so 716/256 is stored. The clamp caps that case just below 128, and
// NaN or infinity becomes 0. The denominator must fit in 16 bits, or it would run into the
// numerator.
uint32_t PackRational(double value, int32_t denominator)
{
    const double n = std::trunc(value * denominator);
    const int32_t numerator = std::isfinite(n) ? int32_t(std::clamp(n, -32768.0, 32767.0)) : 0;
    return uint32_t(uint16_t(int16_t(numerator))) << 16 | uint32_t(denominator);
}

// Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. The clamp comes before the
// cast because converting an out-of-range double to an integer is undefined; NaN and infinity give
// 0.
int32_t ClampedInt(double value)
{
    if (!std::isfinite(value))
        return 0;
    return int32_t(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

std::string HexText(std::span<const uint8_t> bytes)
{
    std::string text;
    // Two hex digits and the terminator that snprintf writes.
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// Builds the value from single bytes, so the result depends neither on the host's byte order nor
// on alignment: 0x34 0x12 gives 0x1234. The caller must have checked that two bytes are there.
uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

}  // namespace

void CRawImageFile::SetRawVideoBodyModelName(const std::string& model)
{
    std::lock_guard<std::mutex> lock(gBodyModelMutex);
    gRawVideoBodyModel = model;
}

std::string CRawImageFile::GetRawVideoBodyModelName()
{
    std::lock_guard<std::mutex> lock(gBodyModelMutex);
    // The return value is copied while the lock is still held, so the caller can use it freely
    // after another thread has set a new name.
    return gRawVideoBodyModel;
}

// Turns leading pairs of hex digits into characters and the digits before the last eight positions
// into a decimal number. For the 20 characters 41420000303900000000, the pairs 41 and 42 give
// "AB", 00003039 gives 12345, the last eight are ignored, and the result is "AB00012345".
std::string CRawImageFile::DecodeUniqueIdSerial(const std::string& text)
{
    const size_t length = text.size();
    size_t k = 0;
    while (k < length && text[k] == '0')
        ++k;
    // Leading zeros are skipped, but never into the last eight positions. A text of eight
    // characters or fewer gets no pass through the loop and yields "00000000".
    k = std::min(k, length >= 8 ? length - 8 : 0);
    std::string decoded;
    uint64_t value = 0;
    if (k + 8 < length) {
        // Stops before the last eight characters. A character that is no hex digit adds nothing to
        // the value but still takes up its position.
        for (size_t p = k; p + 9 <= length; ++p) {
            const char c = text[p];
            if (c >= '0' && c <= '9')
                value = value * 16 + uint64_t(c - '0');
            else if (c >= 'A' && c <= 'F')
                value = value * 16 + uint64_t(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f')
                value = value * 16 + uint64_t(c - 'a' + 10);
            // Only the last eight digits read stay in the value; longer runs would overflow.
            value &= 0xFFFFFFFFu;
            // Pairs end at odd positions of the whole text, so skipped zeros do not shift the
            // pairing. The second condition keeps the last digits before the ignored eight
            // together as one number instead of turning them into characters.
            if ((p & 1) != 0 && p + 17 <= length) {
                decoded += char(value);
                value = 0;
            }
        }
    }
    char digits[24];
    // Padded to at least eight digits. The value has 32 bits at most, so ten digits and the
    // terminator fit easily, and the result is never empty.
    std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(value));
    return decoded + digits;
}

// Resets a few fields, reads the parameter table, completes the description from the imprint or
// from the exposure parameters, settles crop and masked areas, then simulates, skips or measures
// the black deviation. Measuring is the path that decodes the frame into fFrameBuffer and builds
// the preview. A false result can leave the description partly filled.
bool CRawImageFile::GetRawVideoParms(int32_t frame, sRawDescription& d, bool omitBlackSd, bool noPreview, bool log)
{
    if (fRawVideoFile == nullptr) {
        DebugLog("Error! CRawImageFile::GetRawVideoParms() %s holds no raw video", fFileSpec.GetFullPath().c_str());
        return false;
    }
    CRawVideoFile& video = *fRawVideoFile;
    const int32_t total = video.GetFrameCount();
    // A number past the end falls back to the last frame: 120 in a video of 100 frames reads frame
    // 99. The buffer is then recorded under 99 too.
    if (frame >= total) {
        DebugLog("GetRawVideoParms() attempt to read frame %d past end of file totframes=%d", frame, total);
        frame = total - 1;
    }
    d.hostRevision.clear();
    // The values set here mark what was not found: a negative gain is replaced from the ISO
    // further down, -274 lies below absolute zero and so cannot be a real temperature, and -1
    // means no black deviation. Fields not reset here keep what the caller passed in, and some
    // later steps look at them.
    d.analogGain = -1;
    d.sensitivityGain = 1;
    d.sensorTemperature = -274;
    d.blackStandardDeviation = -1;
    d.shotCount = 1;
    d.componentCount = 1;
    d.orientation = 0;

    if (video.CheckReadable() != 0) {
        video.CloseStream();
        return false;
    }
    const int32_t frameWidth = video.GetFrameWidth();
    const int32_t frameHeight = video.GetFrameHeight();
    const bool logTemperature = IsDebugKeySet("logTemperature");
    const std::string path = fFileSpec.GetFullPath();

    sFrameWork w;
    // Without a crop size parameter the crop is the whole frame.
    w.cropSize[0] = frameWidth;
    w.cropSize[1] = frameHeight;
    // Copied once before the loop, so the lock is not taken for each parameter and one name holds
    // for the whole call.
    const std::string bodyModel = GetRawVideoBodyModelName();

    int32_t index = 0;
    for (const sParameterEntry& entry : kParameterTable) {
        ++index;
        const int32_t tag = entry.tag;
        const char* key = entry.key;
        // The type of the returned value chooses the conversion, then the tag chooses the field. A
        // parameter that is undefined or fails to convert leaves its default in place and does not
        // fail the call.
        const sCameraParameter value = video.GetParameter(key, frame);
        const size_t count = value.values.size();
        switch (value.type) {
        case 0:
            if (log)
                DebugLog("parameter %d %s tag=%d is undefined len=%d", index, key, tag, int32_t(count));
            break;
        case CameraDevice::kParameterRational:
        case CameraDevice::kParameterDouble: {
            double v[kMaxNumbers] = {};
            if (count == 0 || count > kMaxNumbers ||
                CameraDevice::ConvertParameterArrayToDoubles(v, count, value.values, value.type) != 0) {
                DebugLog("Failed retrieving parameter %d %s tag=%d", index, key, tag);
                break;
            }
            if (tag == 70) {
                d.analogGain = v[0];
                if (log)
                    DebugLog("Sensor Analog Gain %g", v[0]);
            } else if (tag == 72) {
                d.frameRate = v[0];
                if (log)
                    DebugLog("RawVideoFrameRate is %g", v[0]);
            } else if (tag == 33434) {
                // The parameter is in seconds and the description in milliseconds: 0.02 becomes
                // 20.
                w.exposureMs = v[0] * 1000;
                w.exposureRead = true;
                d.exposureTimeMs = w.exposureMs;
                if (log) {
                    if (w.exposureMs > kLongExposureMs)
                        DebugLog("Warning! reported Exposure Time %gms is >30ms", w.exposureMs);
                    else
                        DebugLog("Exposure Time %gms", w.exposureMs);
                }
            } else if (tag == 33437) {
                w.fNumber = PackRational(v[0], 256);
                if (log)
                    DebugLog("F Number %g", v[0]);
            } else if (tag == 37377) {
                w.shutter = PackRational(v[0], 256);
                if (log)
                    DebugLog("Exif Shutter speed %g", v[0]);
            } else if (tag == 37386) {
                d.focalLength = v[0];
                // Kept in twentieths of a millimetre: 35.5 becomes 710/20. The numerator's limit
                // allows up to about 1638 mm.
                w.focal = PackRational(v[0], 20);
            } else if (tag == 41989) {
                d.focalLength35mm = v[0];
            } else if (tag == 50714) {
                w.blackLevel = ClampedInt(v[0]);
                d.blackLevel = w.blackLevel;
                if (log)
                    DebugLog("kDNGBlackLevel %g", v[0]);
            } else if (tag == 50721 && count >= 9) {
                if (log)
                    DebugLog("kDNGColorMatrix1 is %g %g %g  %g %g %g  %g %g %g", v[0], v[1], v[2], v[3], v[4], v[5],
                             v[6], v[7], v[8]);
            } else if (tag == 50728 && count >= 3) {
                for (int i = 0; i < 3; ++i)
                    d.asShotNeutral[i] = v[i] != 0 ? 1.0 / v[i] : 1.0;
                if (log)
                    DebugLog("DNGAsShotNeutral 1./%g 1./%g 1./%g", v[0], v[1], v[2]);
            } else if (log) {
                DebugLog("parm %d %s tag=%d has value=%g size=%d", index, key, tag, v[0], int32_t(count));
            }
            break;
        }
        case CameraDevice::kParameterInt: {
            int32_t v[kMaxNumbers] = {};
            if (count == 0 || count > kMaxNumbers ||
                CameraDevice::ConvertParameterArrayToInts(v, count, value.values, value.type) != 0) {
                DebugLog("Failed retrieving parameter %d %s tag=%d", index, key, tag);
                break;
            }
            if (tag == 15) {
                // The first number is the integration time. The seventh, when present, is the
                // temperature in 1/256 steps, so 8960 means 35.
                w.integrationMs = v[0];
                if (count > 6)
                    d.sensorTemperature = v[6] / 256.0;
                if (v[0] > 49 || logTemperature || log)
                    DebugLog("SensorTemperature=%g integrationTimeMs=%g", d.sensorTemperature, w.integrationMs);
            } else if (tag == 17) {
                d.ccdType = w.ccdType = v[0];
                if (log)
                    DebugLog("CCD Type %d", v[0]);
            } else if (tag == 18) {
                d.backModel = w.backModel = v[0];
                if (log)
                    DebugLog("Camera Back Model %d", v[0]);
            } else if (tag == 22) {
                d.irFilter = w.irFilter = v[0];
                if (log)
                    DebugLog("IR Filter %d", v[0]);
            } else if (tag == 69) {
                w.baseIso = v[0];
                if (log)
                    DebugLog("Sensor Base Iso is %d", v[0]);
            } else if (tag == 34850) {
                d.exposureProgram = v[0];
                if (log)
                    DebugLog("Exposure Program %d", v[0]);
            } else if (tag == 34855) {
                d.iso = w.iso = v[0];
                if (log)
                    DebugLog("Iso Speed %d", v[0]);
            } else if (tag == 37383) {
                d.meteringMode = v[0];
                if (log)
                    DebugLog("MeteringMode %d", v[0]);
            } else if (tag == 50717) {
                // Scales the white level up to the 16-bit range: 16383 gives 4 and 4095 gives 16.
                // Converting to double before adding 1 keeps the largest integer from overflowing.
                d.isoGain = 65536.0 / (double(v[0]) + 1);
                if (log)
                    DebugLog("IsoGain=%g", d.isoGain);
            } else if (tag == 50719 && count >= 2) {
                w.cropOrigin[0] = v[0];
                w.cropOrigin[1] = v[1];
                if (log)
                    DebugLog("DDNGDefaultCropOrigin %d %d", v[0], v[1]);
            } else if (tag == 50720 && count >= 2) {
                w.cropSize[0] = v[0];
                w.cropSize[1] = v[1];
                if (log)
                    DebugLog("DNGDefaultCropSize %d %d", v[0], v[1]);
            } else if (tag == 50781 && count >= 16) {
                if (log)
                    DebugLog("kDNGRawDataUniqueID=%d %d %d %d  %d %d %d %d  %d %d %d %d  %d %d %d %d", v[0], v[1],
                             v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]);
            } else if (tag == 50830) {
                d.maskedAreas.clear();
                // Whole rectangles only: top, left, bottom, right as DNG stores them.
                for (size_t i = 0; i + 4 <= count; i += 4) {
                    // The stored order is turned into the left, top, right, bottom order of
                    // CXRect: 32, 2, 1584, 14 becomes CXRect(2, 32, 14, 1584).
                    d.maskedAreas.emplace_back(v[i + 1], v[i], v[i + 3], v[i + 2]);
                    if (log)
                        DebugLog("kDNGMaskedAreas %d %d %d %d", v[i], v[i + 1], v[i + 2], v[i + 3]);
                }
                w.maskedGiven = true;
            } else if (log) {
                DebugLog("parameter %d %s tag=%d has value=%d size=%d", index, key, tag, v[0], int32_t(count));
            }
            break;
        }
        case CameraDevice::kParameterString: {
            std::string text;
            if (CameraDevice::ConvertParameterToString(value, text) != 0) {
                DebugLog("Failed retrieving parameter %d %s", index, key);
                break;
            }
            text = text.c_str();  // a stored terminator ends the text
            if (tag == 271) {
                if (log)
                    DebugLog("Make=%s", text.c_str());
            } else if (tag == 272) {
                if (log)
                    DebugLog("Model=%s", text.c_str());
                // The test for an unset name is needed because an empty model text would otherwise
                // compare equal to it and select the raw video body.
                if (!bodyModel.empty() && text == bodyModel)
                    w.body = kRawVideoBodyCode;
            } else if (tag == 36867) {
                d.dateTimeOriginal = text;
                if (log)
                    DebugLog("kTEDateTimeOriginal=%s", text.c_str());
            } else if (tag == 36868) {
                d.dateTimeDigitized = text;
                if (log)
                    DebugLog("kDateTimeDigitized=%s", text.c_str());
            } else if (tag == 50735) {
                // Once this is set, the imprint branch no longer builds a serial number from the
                // image's unique id.
                d.serialNumberString = DecodeUniqueIdSerial(text);
                if (log)
                    DebugLog("serialNumber=%s", d.serialNumberString.c_str());
            } else if (log) {
                DebugLog("parm %d %s tag=%d is %s length=%d", index, key, tag, text.c_str(), int32_t(text.size()));
            }
            break;
        }
        case CameraDevice::kParameterBytes: {
            std::vector<uint8_t> bytes(count);
            if (count > kMaxBytes) {
                DebugLog("parameter %d %s tag=%d has type %d len=%d", index, key, tag, int32_t(value.type),
                         int32_t(count));
                break;
            }
            if (count == 0 || CameraDevice::ConvertParameterToBytes(value.values, value.type, bytes.data(), count) != 0) {
                DebugLog("Failed retrieving parameter %d %s tag=%d", index, key, tag);
                break;
            }
            if (tag == 23) {
                // A standard imprint longer than the room after byte 0 is cut to fit.
                const size_t n = std::min(count, kImprintSize - w.imprintPos);
                std::memcpy(w.imprint + w.imprintPos, bytes.data(), n);
                // The lens part is appended here, so the standard imprint must stand before the
                // lens imprint in the parameter table.
                w.imprintPos += n;
                if (log)
                    DebugLog("kStandardImprintMaker=%s", HexText(bytes).c_str());
            } else if (tag == 24) {
                // With a standard part of 23 bytes the position is 24, so a lens part of up to 16
                // bytes is taken (24 + 16 = 40) and one of 17 is refused. After a refusal
                // imprintValid stays false and the exposure parameters are used.
                if (w.imprintPos + count < kLensImprintLimit) {
                    const size_t lens = w.imprintPos;
                    std::memcpy(w.imprint + lens, bytes.data(), count);
                    // Each part must begin with the byte 1.
                    const bool valid = w.imprint[1] == 1 && w.imprint[lens] == 1;
                    bool zeroed = true;
                    // Looks for data beyond the two leading bytes. It starts at 2 because byte 0
                    // is still unset and byte 1 is the first leading byte, and it passes over the
                    // lens part's own leading byte. An imprint with nothing but zeros there is not
                    // used.
                    for (size_t i = 2; i < lens + count && zeroed; ++i)
                        zeroed = i == lens || w.imprint[i] == 0;
                    if (valid && zeroed)
                        DebugLog("HImprint is zeroed %s", path.c_str());
                    else if (!valid)
                        DebugLog("HImprint inValid pos=%d size=%d in %s", int32_t(w.imprintPos), int32_t(count),
                                 path.c_str());
                    w.imprintValid = valid && !zeroed;
                } else {
                    DebugLog("imprintPos=%d paramSize=%d", int32_t(w.imprintPos), int32_t(count));
                }
            } else if (tag == 25) {
                // The minimum size also keeps the reads at offsets 80 and 188 below inside the
                // data.
                if (count < 512) {
                    DebugLog("Warning Suspicious CorrectionData Header Size=%d - ignored", int32_t(count));
                } else {
                    const uint16_t shift = Le16(bytes.data() + 80);
                    if (shift != 31) {
                        // The gain is a fixed-point number whose count of fraction bits is stored
                        // beside it: 36045 with a shift of 15 gives about 1.1. A result outside
                        // 0.5 to 2, such as 40960 with a shift of 14 (2.5), becomes 1. A shift of
                        // 31 leaves the default gain of 1.
                        double gain = Le16(bytes.data() + 188) / std::ldexp(1.0, shift);
                        if (!(gain >= 0.5 && gain <= 2))
                            gain = 1;
                        w.sensitivityGain = gain;
                        d.sensitivityGain = gain;
                        if (log)
                            DebugLog("SensitivityGain %g", gain);
                    }
                }
            } else {
                DebugLog("parameter %d %s tag=%d has type %d len=%d", index, key, tag, int32_t(value.type),
                         int32_t(count));
            }
            break;
        }
        default:
            DebugLog("parameter %d %s tag=%d has type %d len=%d", index, key, tag, int32_t(value.type),
                     int32_t(count));
            break;
        }
    }

    // Created on the first call and reused for later frames, so values set through it persist in
    // the object between calls.
    if (fVideoCaptureInfo == nullptr)
        fVideoCaptureInfo = std::make_shared<CRawCaptureInfo>();
    CRawCaptureInfo& info = *fVideoCaptureInfo;

    // Takes the body as an argument because the two branches below settle it in different ways.
    // The body name is added only for backs that are not integrated cameras, and the text is cut
    // to 999 characters.
    auto modelName = [&](int32_t body) {
        std::string name = GetBackModelName(w.backModel, w.ccdType);
        if (!IsIntegratedCameraType(w.backModel))
            name += " - " + GetCameraBodyName(body);
        if (name.size() >= kModelNameSize)
            name.resize(kModelNameSize - 1);
        return name;
    };

    if (w.imprintValid) {
        uint8_t block[kExposureInfoBlockSize] = {};
        // Byte 0 takes the leading 1 for the copy that recordA decodes, and changes to 2
        // afterwards for the capture information. The copy must therefore be made between the two
        // assignments. kExposureInfoBlockSize must not exceed the imprint's size, since that many
        // bytes are read from it.
        w.imprint[0] = w.imprint[1];
        std::memcpy(block, w.imprint, kExposureInfoBlockSize);
        sExposureInfo recordA;
        recordA.Decode(std::span<const uint8_t>(block, kExposureInfoBlockSize));
        w.imprint[0] = 2;
        info.SetExposureInfo(CCaptureExposureInfo::kCameraImprint, w.imprint);

        double focal = 0;
        uint8_t* r = d.exposureRecord;
        if (info.GetInlineExposureInfo(d.exposureRecord)) {
            d.hasExposureRecord = true;
            // A signed offset taken off every focal length code of the record. With 0xFE, which is
            // -2, a code of 40 is looked up as 42.
            const int32_t base = int8_t(r[19]);
            focal = FocalLengthFromCode(r[13] - base);
            auto code = [&](uint8_t c) { return ClampedInt(std::round(FocalLengthFromCode(c - base))); };
            d.lensName = GetLensName((r[23] & 1) != 0, (r[16] & 0x40) != 0, code(r[17]), code(r[18]), code(r[13]),
                                     r[22]);
        } else {
            // Without an inline record the focal length comes from the decoded block instead, and
            // the lens is looked up with zero focal lengths and -1 in place of the last byte.
            focal = recordA.GetExtraByte2();
            d.hasExposureRecord = false;
            d.lensName = GetLensName((r[23] & 1) != 0, (r[16] & 0x40) != 0, 0, 0, 0, -1);
        }
        const uint32_t aperture = uint32_t(recordA.GetApertureRational());
        const uint32_t shutter = uint32_t(recordA.GetShutterRational());
        // Replaces a focal length read from its own parameter earlier, since the imprint takes
        // precedence in this branch.
        d.focalLength = focal;
        d.shutterRational = shutter;
        d.apertureRational = aperture;
        if (!w.exposureRead) {
            const uint32_t denominator = shutter & 0xFFFF;
            // The high half is the signed numerator and the low half the denominator: 10/1000
            // gives 0.01 s, stored as 10 ms. Results of 0.03 s or more, and a zero denominator, go
            // to the fallback.
            const double t = denominator != 0 ? double(int16_t(shutter >> 16)) / denominator : 0;
            if (t > 0 && t < 0.03) {
                d.exposureTimeMs = t * 1000;
                if (log)
                    DebugLog("Imprint: focalLength %d shutter %d/%d aperture %d/%d", ClampedInt(focal),
                             int32_t(int16_t(shutter >> 16)), int32_t(denominator), int32_t(aperture >> 16),
                             int32_t(aperture & 0xFFFF));
            } else {
                // An exposure time the caller passed in is kept if it is at least 1 ms; otherwise
                // 30 ms is assumed.
                if (d.exposureTimeMs < 1)
                    d.exposureTimeMs = 30;
                if (log)
                    DebugLog("Imprint: focalLength=%d Exposure=%gms aperture=%d/%d", ClampedInt(focal),
                             d.exposureTimeMs, int32_t(aperture >> 16), int32_t(aperture & 0xFFFF));
            }
        }
        // Without a measured value the integration time is taken as the exposure plus 49 ms, so 20
        // ms gives 69.
        d.integrationTimeMs = w.integrationMs > 0 ? w.integrationMs : d.exposureTimeMs + 49;
        d.cameraBodyType = w.body;
        d.modelName = modelName(w.body);
        if (d.serialNumberString.empty()) {
            // The unique id comes from the parsed directories when they are loaded, otherwise from
            // the stored image id. The upper 32 bits go into the serial number.
            const uint64_t id = fRawIFDs != nullptr ? CRawImageFileData::GetImageUniqueID(fRawIFDs.get()) : fImageID;
            char text[kSerialTextSize] = {};
            FormatSerialNumber(text, kSerialTextSize - 1, 0xFFFFFFFFu, uint32_t(id >> 32), w.backModel, w.ccdType);
            d.serialNumberString = text;
        }
        // A whole number over 1: 50 mm is stored as 50 in the high half and 1 in the low half.
        info.SetFocalLengthRational(int32_t(uint32_t(ClampedInt(focal)) << 16 | 1));
        info.SetApertureRational(int32_t(aperture));

        int32_t code = 255;
        // These getters read the capture information loaded from the imprint above. A failed
        // getter gives its fixed default, and the program and metering mode here overwrite those
        // read in the parameter loop.
        d.exposureCodeA = info.GetExposureCodeA(code) ? code : 255;
        int32_t program = 0;
        d.exposureProgram = info.GetExposureProgram(program) ? program : 0;
        bool flagC = false;
        d.exposureFlagC = info.GetExposureFlagC(flagC) && flagC ? 1 : 0;
        int32_t metering = 0;
        d.meteringMode = info.GetMeteringMode(metering) ? metering : 0;
        float compensation = 0;
        if (info.GetExposureCompensation(compensation)) {
            // Versions above 7 count the compensation from the ISO ladder of the capture.
            const int32_t isoValue = ClampedInt(std::round(double(info.GetISOValue())));
            if (info.GetInfoVersion() > 7 && isoValue > 13) {
                compensation += 1;
                // One step for each halving until the value is 27 or less. ISO 100 passes through
                // 100 and 50, which with the step above adds 3; an ISO from 14 to 27 adds 1.
                for (int32_t v = isoValue; v > 27; v /= 2)
                    compensation += 1;
            }
            d.exposureCompensation = compensation;
        } else {
            d.exposureCompensation = 0;
        }
        float extra = 0;
        // Needs exposureFlagC, so it must come after that field is set.
        d.exposureExtraValue = info.GetExposureExtraValue(d.exposureFlagC, extra) ? extra : 0;
        d.makerNoteValue74 = 1;
    } else {
        uint32_t shutter = w.shutter;
        bool derived = false;
        if (shutter == 0 && w.exposureMs > 0) {
            // Milliseconds times 16 over 16000 is the time in seconds: 20 ms becomes 320/16000 =
            // 0.02. The clamp to the 16-bit numerator limits this to just under 2048 ms.
            const double n = std::clamp(std::trunc(w.exposureMs * 16), 0.0, 32767.0);
            shutter = uint32_t(n) << 16 | 16000;
            derived = true;
        }
        if (shutter != 0 || derived)
            info.SetShutterRational(int32_t(shutter));
        info.SetApertureRational(int32_t(w.fNumber));
        info.SetFocalLengthRational(int32_t(w.focal));
        if (w.focal != 0) {
            const double millimetres = double(int16_t(w.focal >> 16)) / 20;
            // The description keeps whole millimetres while the lens name is rounded: 710/20 is
            // 35.5, stored as 35 and named "36 mm". A lens name already present is left alone.
            d.focalLength = std::trunc(millimetres);
            if (d.lensName.empty() && millimetres > 0)
                d.lensName = std::to_string(ClampedInt(std::round(millimetres))) + " mm";
        }
        d.shutterRational = shutter;
        d.apertureRational = w.fNumber;
        // A measured integration time wins. Exposures under 30 ms add 49, so 10 gives 59; longer
        // or unknown ones give a plain 49.
        if (w.integrationMs > 0)
            d.integrationTimeMs = w.integrationMs;
        else if (w.exposureMs > 0 && w.exposureMs < kLongExposureMs)
            d.integrationTimeMs = w.exposureMs + 49;
        else
            d.integrationTimeMs = 49;
        // If the model text did not identify the body, the capture information is asked. The model
        // name is built from that answer, and only the description's body type then falls back to
        // the raw video code.
        if (w.body == kUnknownBodyCode)
            w.body = info.GetCameraBody();
        d.modelName = modelName(w.body);
        d.cameraBodyType = w.body == kUnknownBodyCode ? kRawVideoBodyCode : w.body;
        if (log)
            DebugLog("exif: focal Len=%d", ClampedInt(d.focalLength));
    }

    // The crop lies within the frame whatever the parameters say.
    const int32_t left = std::clamp(w.cropOrigin[0], 0, std::max(frameWidth, 0));
    const int32_t top = std::clamp(w.cropOrigin[1], 0, std::max(frameHeight, 0));
    const int32_t cropWidth = std::clamp(w.cropSize[0], 0, std::max(frameWidth, 0) - left);
    const int32_t cropHeight = std::clamp(w.cropSize[1], 0, std::max(frameHeight, 0) - top);
    const CXRect rawCrop(left, top, left + cropWidth, top + cropHeight);
    // Relies on cameraBodyType, which both branches above have set by now.
    info.SetFromRawVideoFrame(d.cameraBodyType, w.ccdType, w.backModel, w.iso, w.baseIso, w.irFilter, w.blackLevel,
                              frameWidth, frameHeight, rawCrop);
    info.SetSensitivityGain(w.sensitivityGain);
    d.rawCrop = rawCrop;
    d.fullRgbDimensions = CXPoint(cropWidth, cropHeight);

    // Used when no gain parameter was read. ISO is held to 100 to 3200 and the base to at least
    // 100, and the division is in whole numbers: 500 over 200 gives 2, and 6400 over 100 gives 32.
    if (d.analogGain < 0)
        d.analogGain = std::min(std::max(w.iso, 100), 3200) / std::max(w.baseIso, 100);

    // Two sensor types have built-in strips near the left and right edges. For other types the
    // list stays empty, and no deviation is measured further down because that needs at least two
    // areas.
    if (!w.maskedGiven) {
        d.maskedAreas.clear();
        if (w.ccdType == 15) {
            d.maskedAreas = {CXRect(2, 32, 14, 1584), CXRect(2778, 32, 2790, 1584)};
        } else if (w.ccdType == 17) {
            d.maskedAreas = {CXRect(0, 36, 18, 2160), CXRect(3892, 36, 3910, 2160)};
        }
        if (d.maskedAreas.size() >= 2 && log) {
            const CXRect& a = d.maskedAreas[0];
            const CXRect& b = d.maskedAreas[1];
            DebugLog("no kDNGMaskedAreas (%d) tag found; defaulting to %d %d %d %d / %d %d %d %d ", 50830, a.left,
                     a.top, a.right, a.bottom, b.left, b.top, b.right, b.bottom);
        }
    }

    // The black deviation is divided by this, so a debug value of zero, NaN or infinity falls back
    // to 3.
    double divisor = IsDebugKeySet("divisorVideobsd") ? GetDebugValue("divisorVideobsd") : 3;
    if (!std::isfinite(divisor) || divisor == 0)
        divisor = 3;
    const CXPoint frameSize(frameWidth, frameHeight);
    bool result = true;
    // Simulation takes its inputs from the description built above and reads no frame, so it fills
    // neither the frame buffer nor the preview. It is not an error if no noise service is
    // registered.
    if (IsDebugKeySet("VideoSimulateBsd")) {
        std::shared_ptr<const CBlackSdService> noise = GetBlackSdService();
        if (noise != nullptr) {
            const double current = d.blackStandardDeviation;
            const double estimate = noise->GetBlackSd(d.exposureTimeMs, d.integrationTimeMs, d.analogGain,
                                                      d.sensorTemperature, &current, 1, d.ccdType, 1, 0) /
                                    divisor;
            // The negated comparison also catches NaN, so anything not known to be 2 or more
            // becomes 1. Larger values lose their fraction and stop at 65535.
            d.blackStandardDeviation = !(estimate >= 2) ? 1 : std::trunc(std::min(estimate, 65535.0));
            if (log)
                DebugLog("Simulated BSd=%g", d.blackStandardDeviation);
        } else {
            DebugLog("Warning! CRawImageFile::GetRawVideoParms() no noise interface is registered; no black "
                     "deviation is simulated");
        }
        // Set on every path that gets this far, because ReadRawVideoCrop refuses a description
        // whose dimensions differ from the video's.
        d.rawDimensions = frameSize;
    } else if (omitBlackSd) {
        d.rawDimensions = frameSize;
        if (log)
            DebugLog("omitBsdCalculation=%d", 1);
    } else {
        // Widened to 64 bits before multiplying, so large frames do not overflow a 32-bit product.
        const uint64_t samples = uint64_t(std::max(frameWidth, 0)) * uint64_t(std::max(frameHeight, 0)) *
                                 uint64_t(std::max(d.componentCount, 1));
        // A buffer of the right size is reused from frame to frame. Otherwise it is emptied first,
        // asking the vector to give up the old memory before the new block is requested.
        if (!(d.rawDimensions == frameSize) || fFrameBuffer.size() != samples) {
            fFrameBuffer.clear();
            fFrameBuffer.shrink_to_fit();
        }
        d.rawDimensions = frameSize;
        bool allocated = !fFrameBuffer.empty();
        if (!allocated && samples > 0) {
            try {
                fFrameBuffer.assign(samples, 0);
                allocated = true;
            } catch (const std::bad_alloc&) {
                // Running out of memory becomes a false result instead of an exception leaving
                // this method; a size beyond what the vector can hold is treated the same way
                // below.
                fFrameBuffer.clear();
            } catch (const std::length_error&) {
                fFrameBuffer.clear();
            }
        }
        // Cleared before the buffer is overwritten, so a failed read cannot leave old or partial
        // samples marked as a valid frame.
        fBufferedFrame = -1;
        if (!allocated) {
            // The byte count is capped so that it fits the integer the message prints.
            DebugLog("malloc(%d) Failed", int32_t(std::min<uint64_t>(samples * 2, 0x7FFFFFFF)));
            result = false;
        } else if (const ResultCode read = video.ReadFrame(fFrameBuffer.data(), frame); read != 0) {
            DebugLog("ReadFrame %d returned %d", frame, int32_t(read));
            fFrameBuffer.clear();
            result = false;
        } else {
            // Set only after a successful read. From here on ReadRawVideoCrop can take this frame
            // from memory.
            fBufferedFrame = frame;
            std::shared_ptr<const CVideoFrameService> service = GetVideoFrameService();
            if (service == nullptr)
                LogNoVideoServiceOnce();
            if (d.maskedAreas.size() >= 2) {
                d.blackStandardDeviations.clear();
                // The service's result is scaled by the divisor. Without a service the value is
                // -1, meaning not measured, and the call still succeeds.
                d.blackStandardDeviation =
                    service != nullptr ? service->GetMaskedAreaBlackSd(fFrameBuffer.data(), d.maskedAreas.data(),
                                                                       int32_t(d.maskedAreas.size()), rawCrop,
                                                                       frameWidth) /
                                             divisor
                                       : -1;
            }
            if (!IsDebugKeySet("VideofakePreview") && !noPreview) {
                // A crop of 1920 by 1080 gives a preview of 480 by 270 with three values per
                // pixel. It is zero-filled first, and a failure to build it is logged without
                // changing the result.
                fVideoPreviewSize = CXPoint(d.fullRgbDimensions.x / 4, d.fullRgbDimensions.y / 4);
                fVideoPreview.assign(size_t(fVideoPreviewSize.x) * size_t(fVideoPreviewSize.y) * 3, 0);
                if (service == nullptr || !service->AddPreview(fFrameBuffer.data(), fVideoPreview.data(), frameSize,
                                                               fVideoPreviewSize, rawCrop))
                    DebugLog("AddPreview Failed");
            }
        }
    }
    video.CloseStream();
    return result;
}

int32_t CRawImageFile::GetFrameCount() const
{
    return fRawVideoFile != nullptr ? fRawVideoFile->GetFrameCount() : 0;
}

// The requested rectangle is relative to the crop, not to the frame, and may reach beyond the
// crop. Samples come from the buffered frame if it is the right one, otherwise from a fresh read,
// and are packed row by row without gaps. The request's pixels are replaced only on success.
bool CRawImageFile::ReadRawVideoCrop(int32_t frame, const sRawDescription& description, sRawVideoCropRequest& request)
{
    if (fRawVideoFile == nullptr || fRawVideoFile->GetFrameCount() < 1)
        return false;
    const CXRect& rect = request.rect;
    // Widened before subtracting, so coordinates at opposite ends of the integer range do not
    // overflow.
    const int64_t width = int64_t(rect.right) - rect.left;
    const int64_t height = int64_t(rect.bottom) - rect.top;
    const CXPoint dims = description.rawDimensions;
    const int64_t frameSamples = int64_t(dims.x) * dims.y * std::max(description.componentCount, 1);
    const CXRect& crop = description.rawCrop;
    // The description must describe this video's frames, and the crop must leave two rows
    // and two columns of each phase inside the frame.
    if (dims.x != fRawVideoFile->GetFrameWidth() || dims.y != fRawVideoFile->GetFrameHeight() || width <= 0 ||
        height <= 0 || width * height > int64_t(INT32_MAX) || crop.left < 0 || crop.top < 0 ||
        crop.right > dims.x || crop.bottom > dims.y || crop.right - crop.left < 2 || crop.bottom - crop.top < 2) {
        DebugLog("Error! CRawImageFile::ReadRawVideoCrop() request %d %d %d %d outside the frame of %s", rect.left,
                 rect.top, rect.right, rect.bottom, fFileSpec.GetFullPath().c_str());
        return false;
    }
    const uint16_t* source = nullptr;
    // Declared at this level because source may point into it until the last row has been copied.
    std::vector<uint16_t> temporary;
    // The buffer serves only the very frame it was filled with, and only while it holds enough
    // samples for the description.
    if (!fFrameBuffer.empty() && fBufferedFrame == frame && int64_t(fFrameBuffer.size()) >= frameSamples) {
        source = fFrameBuffer.data();
    } else {
        try {
            temporary.assign(size_t(frameSamples), 0);
        } catch (const std::bad_alloc&) {
            DebugLog("Error! CRawImageFile::ReadRawVideoCrop() out of memory");
            return false;
        }
        const ResultCode read = fRawVideoFile->ReadFrame(temporary.data(), frame);
        // Closed before the result is checked, so a failed read does not leave the stream open.
        fRawVideoFile->CloseStream();
        if (read != 0)
            return false;
        source = temporary.data();
    }
    const bool dump = IsDebugKeySet("DumpVideo");
    if (dump)
        CGenImage::DumpRawBuffer(dims.x, dims.y, source, "fRawVideoFile");

    // The non-throwing form returns null when memory runs out, which the next test relies on.
    std::unique_ptr<uint16_t[]> out(new (std::nothrow) uint16_t[size_t(width * height * 2)]);
    if (out == nullptr) {
        DebugLog("Error! CRawImageFile::ReadRawVideoCrop() out of memory");
        return false;
    }
    // Rows and columns outside the crop take the nearest one of the same parity, so the
    // Bayer phase holds.
    auto map = [](int64_t start, int64_t end, int64_t i) {
        // The index counts from the start of the crop. For a crop from 8 to 100, index -1 is
        // position 7 and gives 9, -2 gives 8, and positions 100 and 101 give 98 and 99. The
        // minimum crop of two keeps end - 2 inside the crop.
        int64_t s = start + i;
        if (i < 0)
            s = start + ((start + i) & 1);
        if (s >= end)
            s = end - 2 + (s & 1);
        return s;
    };
    // The column positions are the same for every row, so they are worked out once.
    std::vector<int64_t> columns(static_cast<size_t>(width));
    for (int64_t x = 0; x < width; ++x)
        columns[size_t(x)] = map(crop.left, crop.right, rect.left + x);
    // Columns inside the crop are one run of the frame row; only the edges are mapped.
    const int64_t runStart = std::clamp<int64_t>(-int64_t(rect.left), 0, width);
    const int64_t runEnd = std::clamp<int64_t>(int64_t(crop.right) - crop.left - rect.left, runStart, width);
    uint16_t* o = out.get();
    for (int64_t y = 0; y < height; ++y, o += width) {
        // Rows are mapped by the same rule as columns, so a row above or below the crop repeats
        // one inside it.
        const uint16_t* row = source + map(crop.top, crop.bottom, rect.top + y) * dims.x;
        for (int64_t x = 0; x < runStart; ++x)
            o[x] = row[columns[size_t(x)]];
        // Positions within the run are consecutive, so the first mapped column is enough to find
        // the whole stretch.
        if (runEnd > runStart)
            std::memcpy(o + runStart, row + columns[size_t(runStart)], size_t(runEnd - runStart) * sizeof(uint16_t));
        for (int64_t x = runEnd; x < width; ++x)
            o[x] = row[columns[size_t(x)]];
    }
    if (dump)
        CGenImage::DumpRawBuffer(int32_t(width), int32_t(height), out.get(), "bufVideoFile");
    // Ownership passes to the request here, after the last step that can fail.
    request.pixels = std::move(out);
    return true;
}
