/*
 * Collects what is known about one raw capture (camera, exposure, sensor, gains, corrections) and
 * keeps it in a versioned stream record. The data comes from a picture header, from raw file
 * values, from the parameters of a video frame or from a stream, where ReadCompatible gives
 * defaults to fields an older record lacks. Write stores the current form, whose order and field
 * widths ReadCompatible has to match. The getters work on the same members: infoVersion_ decides
 * which back model and correction bits count, and the shutter codes stand in when no usable
 * rational is held.
 */
#include "core/records/RawCaptureInfo.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/PictureHeader.h"
#include "core/rawfile/RawFileValues.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/ShutterTimeCodes.h"
#include "core/records/RecordServices.h"
#include "core/records/RecordStream.h"
#include "core/records/StitchRecipeStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t kRawCorrectionMaskBefore14 = (uint64_t(1) << 17) - 1;  // bits 0 to 16
constexpr uint64_t kRawCorrectionMaskFrom14 = (uint64_t(1) << 18) - 1;    // bits 0 to 17
constexpr uint64_t kRawVideoClearedCorrection = uint64_t(1) << 12;
// The header supplies 40 bytes; offsets 40 to 43 then take the strip byte count and 44 to 45 the
// black level, so kCameraImprintSize must be at least 46.
constexpr size_t kHeaderImprintBytes = 40;

// The high half is read as signed and the low half as unsigned: 0x0001007D is 1/125, while a high
// half of 0xFFFF is -1.
int32_t Numerator(uint32_t packed)
{
    return int16_t(packed >> 16);
}

uint32_t Denominator(uint32_t packed)
{
    return packed & 0xFFFFu;
}

// Both parts are cut to 16 bits without a check, so ranges have to be tested before the call. The
// cast to uint16_t keeps a negative numerator's sign bits from spreading: Pack(28, 10) is
// 0x001C000A.
uint32_t Pack(int32_t numerator, uint32_t denominator)
{
    return uint32_t(uint16_t(int16_t(numerator))) << 16 | (denominator & 0xFFFFu);
}

// The one-third-stop class of an exposure time in seconds; 45 for none.
uint8_t ShutterClass(uint32_t packed)
{
    if (Denominator(packed) == 0)
        return 45;
    double t = double(Numerator(packed)) / double(Denominator(packed));
    static constexpr double kLimits[] = {0.0015, 0.003, 0.005, 0.01, 0.02, 0.04, 0.1, 0.2,
                                         0.4,    0.8,   1.5,   3,    6,    12,   25};
    // The codes are multiples of 3, one whole stop apart: 1/125 s is 0.008, first fits the limit
    // 0.01 at place 3 and gets 9. One second gets 30, the zero point GetExposureTime counts from.
    // Times above 25 s end at 45, the same code as a missing time.
    for (size_t i = 0; i < std::size(kLimits); ++i)
        if (t <= kLimits[i])
            return uint8_t(3 * i);
    return 45;
}

// The one-third-stop class of an f-number, from ten times its value; 0 for none.
uint8_t ApertureClass(uint32_t packed)
{
    if (Denominator(packed) == 0)
        return 0;
    // The division drops the fraction, so the limits compare whole tenths: 28/10 gives 28, which
    // is below 30 and yields class 3; 56/10 gives 56 and yields 9. Anything under f/2.4 shares the
    // 0 of a missing value.
    int64_t f = int64_t(Numerator(packed)) * 10 / int64_t(Denominator(packed));
    if (f < 24)
        return 0;
    static constexpr int64_t kLimits[] = {30, 50, 70, 100, 140, 200, 280, 400, 560, 800};
    for (size_t i = 0; i < std::size(kLimits); ++i)
        if (f < kLimits[i])
            return uint8_t(3 * (i + 1));
    return 33;
}

// The exposure of a capture without a rational, from its time in milliseconds. Short times
// take the marked values 1/8, 1/4 and 1/2; longer ones their whole seconds. A time between
// the half second and the first whole second is kept as milliseconds over 1000 (700 ms is
// 7/10 s, not 0/1), and a time the packed form cannot hold stays missing.
uint32_t ExposureFromMilliseconds(uint32_t milliseconds)
{
    // 0.09 s is taken off before the comparisons: 200 ms becomes 0.11 and gives 1/8, 300 ms
    // becomes 0.21 and gives 1/4, and 2500 ms becomes 2.41 and gives 2/1. The milliseconds
    // fallback further down uses the full time again.
    double t = milliseconds * 0.001 - 0.09;
    if (t <= 0.125)
        return Pack(1, 8);
    if (t <= 0.25)
        return Pack(1, 4);
    if (t <= 0.5)
        return Pack(1, 2);
    int64_t seconds = int64_t(t);
    int32_t packed = 0;
    bool ok = seconds >= 1 ? PackRational(seconds, 1, packed) : PackRational(milliseconds, 1000, packed);
    if (!ok) {
        DebugLog("Warning! CRawCaptureInfo() exposure of %u ms has no packed form", milliseconds);
        return 0;
    }
    if (seconds < 1) {
        // In lowest terms: 700/1000 is 7/10.
        int32_t n = Numerator(uint32_t(packed));
        int32_t d = int32_t(Denominator(uint32_t(packed)));
        int32_t a = n, b = d;
        // Euclid's algorithm leaves the greatest common divisor in a: 700 and 1000 pass through
        // (1000, 700), (700, 300) and (300, 100) to 100, so the result is 7/10.
        while (b != 0) {
            int32_t r = a % b;
            a = b;
            b = r;
        }
        if (a > 1)
            packed = int32_t(Pack(n / a, uint32_t(d / a)));
    }
    return uint32_t(packed);
}

// The gain is a float in the record, and so are its limits: a stored 0.01 is kept.
bool GainInRange(float gain)
{
    // The sign is ignored, so -2 is in range. NaN fails both comparisons and counts as out of
    // range.
    return std::fabs(gain) >= 0.01f && std::fabs(gain) <= 128.0f;
}

}  // namespace

CRawCaptureInfo::CRawCaptureInfo()
{
    ComputeClasses();
}

CRawCaptureInfo::~CRawCaptureInfo() = default;

void CRawCaptureInfo::ComputeClasses()
{
    // Both shutter codes start equal, and they do not follow later changes of the rational unless
    // this is called again.
    shutterCode_ = shutterCode2_ = ShutterClass(shutterRational_);
    apertureCode_ = ApertureClass(apertureRational_);
}

// Shared by the two constructors that fill the record from a header or a raw file, so that both
// store the same constants in these words. CopyToRawBuffer hands captureFlags_ on to its caller.
void CRawCaptureInfo::SetFixedValues()
{
    captureFlags_ = 256;
    legacyWord2_ = 25;
    legacyWord3_ = 1;
    partnerSerial_ = 1;
    legacyWord4_ = 0;
    legacyWord5_ = 1;
}

CRawCaptureInfo::CRawCaptureInfo(const sPictureHeader& header, double sensitivityGain)
{
    cameraBody_ = uint8_t(header.cameraModelCode & 0xFF);
    focalLengthRational_ = header.focalLength;
    shutterRational_ = Pack(header.exposureNumerator, header.exposureDenominator);
    // The packed f-number wins when its denominator is not zero; otherwise ten times the value is
    // packed, 56 becoming 56/10. The upper bound keeps the numerator within a signed 16-bit half,
    // and 0 marks a missing aperture.
    if ((uint32_t(header.fNumberPacked) & 0xFFFFu) != 0)
        apertureRational_ = uint32_t(header.fNumberPacked);
    else if (header.fNumberTimes10 >= 1 && header.fNumberTimes10 <= 32766)
        apertureRational_ = Pack(header.fNumberTimes10, 10);
    else
        apertureRational_ = 0;
    ComputeClasses();
    // This has to follow ComputeClasses: the codes keep saying that no rational was recorded (45),
    // while GetExposureTime uses the time packed here.
    if (Denominator(shutterRational_) == 0 && header.exposureTiming[0] != 0)
        shutterRational_ = ExposureFromMilliseconds(header.exposureTiming[0]);  // classes stay
    if (header.imprintValid) {
        // The imprint of the two maker-note tags, then the first strip's byte count and the
        // black level, both low byte first.
        uint8_t imprint[kCameraImprintSize] = {};
        std::memcpy(imprint, header.imprint, kHeaderImprintBytes);
        for (int i = 0; i < 4; ++i)
            imprint[kHeaderImprintBytes + i] = uint8_t(header.firstStripByteCount >> (8 * i));
        imprint[kHeaderImprintBytes + 4] = uint8_t(uint16_t(header.blackLevel));
        imprint[kHeaderImprintBytes + 5] = uint8_t(uint16_t(header.blackLevel) >> 8);
        SetExposureInfo(CCaptureExposureInfo::kCameraImprint, imprint);
    }
    SetFixedValues();
    serialNumber_ = uint32_t(header.imageIdHigh);
    imageNumber_ = uint32_t(header.imageIdLow);
    // The back type is kept in a 16-bit and an 8-bit field because GetBackModel chooses between
    // them by record version.
    backModelOld_ = int16_t(header.backType);
    backModel_ = uint8_t(header.backType);
    reserved_ = 0;
    ccdType_ = uint8_t(header.sensorType);
    irFilter_ = uint8_t(header.irFilter);
    orientation_ = header.rotation;
    isoValue_ = uint16_t(header.iso);
    colorTemperature_ = header.lightCode;
    modeCode_ = backModel_ == 13 ? 3 : 5;
    bufferInfo_.SetFromCaptureHeader(header);
    rawCorrection_ = header.rawCorrection;
    filmCurve_ = 2;
    sensitivityGain_ = float(sensitivityGain);
    captureSource_ = 0;
}

CRawCaptureInfo::CRawCaptureInfo(CRawFileValues& file)
{
    cameraBody_ = uint8_t(file.GetCameraBody());
    focalLengthRational_ = uint32_t(file.GetFocalLengthRational());
    shutterRational_ = uint32_t(file.GetShutterRational());
    apertureRational_ = uint32_t(file.GetFNumberRational());
    // The codes are derived from the three rationals, so these must be set first.
    ComputeClasses();
    uint8_t imprint[64];
    if (CRawImageFileData::GetImprint(file.GetRawTiffHeader(), imprint))
        SetExposureInfo(CCaptureExposureInfo::kCameraImprint, imprint);
    SetFixedValues();
    // The 64-bit id is split as in the header constructor: the high 32 bits are the serial number,
    // the low 32 bits the image number.
    uint64_t id = file.GetImageUniqueID();
    serialNumber_ = uint32_t(id >> 32);
    imageNumber_ = uint32_t(id);
    int32_t back = file.GetBackModel();
    backModelOld_ = int16_t(back);
    backModel_ = uint8_t(back);
    reserved_ = 0;
    ccdType_ = uint8_t(file.GetCCDType());
    irFilter_ = uint8_t(file.GetIRFilter());
    orientation_ = float(file.GetOrientation());
    isoValue_ = uint16_t(file.GetISOValue());
    // A temperature of a damaged file need not fit the field.
    colorTemperature_ = uint32_t(std::clamp(file.GetColorTemperature(), 0.0, double(UINT32_MAX)));
    modeCode_ = 5;
    bufferInfo_.SetFromRawFile(file);
    // Set after SetFromRawFile so that the black level reported by the file is the one that stays.
    bufferInfo_.SetBlackLevel(file.GetBlackLevel());
    rawCorrection_ = file.GetRawCorrection();
    filmCurve_ = int16_t(file.GetFilmCurve());
    sensitivityGain_ = float(file.GetSensitivityGain());
    captureSource_ = uint8_t(file.GetCaptureSource());
    // The keys are the 32 single-bit values 1, 2, 4 up to 2^31. Keys the file does not report get
    // no entry, so a missing correction differs from one stored as 0.
    for (int k = 0; k < 32; ++k) {
        uint32_t key = uint32_t(1) << k;
        int32_t value = 0;
        if (file.GetCorrectionInfo(key, value))
            correctionInfo_[key] = uint32_t(value);
    }
    // Filled apart and copied on success, so a failed read cannot leave a half-filled recipe in
    // the member.
    sStitchRecipe recipe;
    if (file.GetStitchRecipe(recipe))
        stitchRecipe_ = recipe;
}

// ---------------------------------------------------------------------------------------
// Stream form

bool CRawCaptureInfo::Read(CStream& stream)
{
    // The base class part comes first in the stream, as Write puts it there, and the version
    // number follows it.
    CStreamable::Read(stream);
    return ReadCompatible(&stream, false);
}

void CRawCaptureInfo::ReadPairs(CStream& stream, std::map<uint32_t, uint32_t>& pairs, const char* what)
{
    pairs.clear();
    int16_t count = stream.ReadShort();
    if (count <= 0)
        return;
    // Only as many pairs as the stream holds are read.
    uint64_t held = RemainingBytes(stream) / 8;
    if (uint64_t(count) > held) {
        DebugLog("Warning! CRawCaptureInfo::ReadCompatible() %s of %d pairs, %llu in the stream", what, int(count),
                 static_cast<unsigned long long>(held));
        count = int16_t(held);
    }
    for (int16_t i = 0; i < count; ++i) {
        uint32_t key = stream.ReadULong();
        // A key that occurs twice keeps its last value.
        pairs[key] = stream.ReadULong();
    }
}

void CRawCaptureInfo::WritePairs(CStream& stream, const std::map<uint32_t, uint32_t>& pairs)
{
    // The count is a signed 16-bit value in the record. Of more than 32767 pairs those with the
    // largest keys are left out, since the map runs in ascending key order.
    int16_t count = int16_t(std::min<size_t>(pairs.size(), INT16_MAX));
    stream.WriteShort(count);
    int16_t written = 0;
    for (auto [key, value] : pairs) {
        if (written++ == count)
            break;
        stream.WriteULong(key);
        stream.WriteULong(value);
    }
}

void CRawCaptureInfo::ReadExposureInfo(CStream& stream)
{
    uint8_t length = stream.ReadUChar();
    exposureKind_ = stream.ReadUChar();
    // The whole block is kept: stored blocks are at most 48 bytes long (a 48-byte block
    // loses nothing on its way back), and only a longer block's tail is skipped.
    std::memset(exposureBlock_, 0, sizeof exposureBlock_);
    uint32_t kept = std::min<uint32_t>(length, kExposureBlockSize);
    stream.ReadBytes(exposureBlock_, kept);
    // Skipping the tail puts the stream at the rationals that follow the block; the limit keeps a
    // wrong length from moving past the end.
    if (length > kept)
        stream.SetPosition(stream.GetPosition() + std::min<uint64_t>(length - kept, RemainingBytes(stream)));
    exposureLength_ = uint8_t(kept);
    exposure_ = CCaptureExposureInfo();
    if (exposureKind_ == CCaptureExposureInfo::kDecodedRecord) {
        sExposureInfo record;
        // When the block is empty or does not decode, exposure_ stays as freshly made above.
        if (kept > 0 && record.Decode(std::span<const uint8_t>(exposureBlock_, kept)))
            exposure_.SetExposureInfo(exposureKind_, &record);
    } else if (exposureKind_ == CCaptureExposureInfo::kCameraImprint) {
        // No length is passed along. The block was cleared before reading, so an imprint shorter
        // than the block is followed by zeros, not by bytes of an earlier record.
        exposure_.SetExposureInfo(exposureKind_, exposureBlock_);
    } else {
        // Other kinds are not interpreted, but their bytes stay in the block and WriteExposureInfo
        // writes them back unchanged.
        exposure_.SetExposureInfo(exposureKind_, nullptr);
    }
}

void CRawCaptureInfo::WriteExposureInfo(CStream& stream)
{
    if (exposureKind_ == CCaptureExposureInfo::kDecodedRecord) {
        // The block is made anew from the decoded record; without one nothing is stored.
        const sExposureInfo* record = exposure_.GetRecord();
        std::memset(exposureBlock_, 0, sizeof exposureBlock_);
        // Without a record, or when exposure_ holds another kind, length 0 is written. The kind
        // byte is still stored, and ReadExposureInfo then skips decoding.
        exposureLength_ = record != nullptr && exposure_.GetKind() == exposureKind_
                              ? uint8_t(record->Encode(exposureBlock_))
                              : 0;
    }
    stream.WriteUChar(exposureLength_);
    stream.WriteUChar(exposureKind_);
    stream.WriteBytes(exposureBlock_, exposureLength_);
}

// Reads the fields in stream order, each newer one behind a test of the version, so a new field
// needs its own version test here and the same place in Write. The result is false when the buffer
// information could not be read and no sensor defaults were found for it either. A null stream
// changes nothing and returns true.
bool CRawCaptureInfo::ReadCompatible(CStream* stream, bool oldLayout)
{
    if (stream == nullptr)
        return true;
    CStream& s = *stream;
    infoVersion_ = s.ReadULong();
    const uint32_t v = infoVersion_;
    cameraBody_ = s.ReadUChar();
    shutterCode_ = s.ReadUChar();
    apertureCode_ = s.ReadUChar();
    shutterCode2_ = s.ReadUChar();
    captureFlags_ = s.ReadShort();
    legacyWord2_ = s.ReadShort();
    legacyWord3_ = s.ReadShort();
    // The old layout has two extra 16-bit words, here and after the old back model. They are read
    // and dropped, as otherwise the fields behind them would be taken two bytes too early.
    if (oldLayout)
        s.ReadShort();
    partnerSerial_ = s.ReadULong();
    legacyWord4_ = s.ReadShort();
    legacyWord5_ = s.ReadShort();
    serialNumber_ = s.ReadULong();
    backModelOld_ = s.ReadShort();
    if (oldLayout)
        s.ReadShort();
    reserved_ = s.ReadULong();
    orientation_ = 0;
    if (v >= 5) {
        imageNumber_ = s.ReadULong();
        ccdType_ = s.ReadUChar();
        // The orientation moved between versions: version 6 has it here, version 7 and later after
        // the buffer information, and earlier records have none and keep 0.
        if (v == 6)
            orientation_ = s.ReadFloat();
    } else {
        imageNumber_ = 0;
        ccdType_ = 2;
    }
    // A failure is only remembered here, because SetSensorDefaults needs the back model, which is
    // settled further down.
    bool bufferRead = oldLayout ? bufferInfo_.ReadCompatible(&s, true) : ReadBoundedWithLength(s, bufferInfo_);
    if (v >= 7)
        orientation_ = s.ReadFloat();
    if (v >= 8) {
        backModel_ = s.ReadUChar();
        modeCode_ = s.ReadUShort();
        isoValue_ = s.ReadUShort();
        colorTemperature_ = s.ReadULong();
    } else {
        modeCode_ = 0;
        colorTemperature_ = 5700;
        if (ccdType_ == 4) {
            backModel_ = 8;
            isoValue_ = 50;
        } else {
            backModel_ = bufferInfo_.GetWidth() > 4000 ? 6 : 4;
            // The green ISO gain as an ISO value, against the gain that ISO 50 stands for.
            double gains[3];
            bufferInfo_.GetRGBiGains(gains);
            float reference = CCameraPreferencesService::kDefaultIso50ReferenceGain;
            if (auto preferences = GetCameraPreferencesService())
                reference = preferences->GetIso50ReferenceGain();
            else
                DebugTrace("CRawCaptureInfo::ReadCompatible() no camera preferences: ISO 50 gain %g", reference);
            // A green gain equal to the reference gives 50.4, cut to 50; twice the reference gives
            // 100. Adding 0.4 before the cut lets 99.7 become 100. A reference of zero or less, or
            // a result that is not finite, gives 0.
            double iso = reference > 0 ? gains[1] * 50 / reference + 0.4 : 0;
            isoValue_ = uint16_t(std::isfinite(iso) ? std::clamp(iso, 0.0, 65535.0) : 0);
        }
    }
    bool result = true;
    if (!bufferRead)
        result = bufferInfo_.SetSensorDefaults(ccdType_, backModel_);
    if (v >= 9) {
        ReadExposureInfo(s);
        shutterRational_ = s.ReadULong();
        apertureRational_ = s.ReadULong();
        focalLengthRational_ = s.ReadULong();
    } else {
        // The exposure members are cleared so that an object that is read again keeps nothing of
        // its earlier record.
        exposureLength_ = 0;
        exposureKind_ = CCaptureExposureInfo::kNone;
        std::memset(exposureBlock_, 0, sizeof exposureBlock_);
        exposure_ = CCaptureExposureInfo();
        shutterRational_ = apertureRational_ = focalLengthRational_ = 0;
    }
    // Versions up to 4 store no sensor type, and the 2 set above was provisional. Now that the
    // buffer's width is settled it decides: 4000 gives 2, 4001 gives 3.
    if (v <= 4)
        ccdType_ = bufferInfo_.GetWidth() > 4000 ? 3 : 2;
    if (v >= 10) {
        rawCorrection_ = s.ReadULong();
        filmCurve_ = s.ReadShort();
    } else {
        // Older records count as having all corrections on; GetRawCorrection then masks this to
        // bits 0 to 16, which is 0x1FFFF.
        rawCorrection_ = ~uint64_t(0);
        filmCurve_ = 0;
    }
    correctionInfo_.clear();
    if (v >= 11)
        ReadPairs(s, correctionInfo_, "correction info");
    sensitivityGain_ = v >= 12 ? s.ReadFloat() : 1.0f;
    if (!GainInRange(sensitivityGain_))
        sensitivityGain_ = 1.0f;
    secondaryInfo_.clear();
    if (v >= 13) {
        captureSource_ = s.ReadUChar();
        ReadPairs(s, secondaryInfo_, "secondary info");
    } else {
        captureSource_ = 0;
    }
    stitchRecipe_ = sStitchRecipe();
    // The start is kept so that the length of the recipe can be checked below, which tells an
    // unknown strategy from a longer recipe that also ends as kNotDetected.
    const uint64_t recipeStart = s.GetPosition();
    if (auto seams = GetStitchCorrectionService())
        seams->ReadCorrection(int32_t(v), ccdType_, s, stitchRecipe_, v < 15);
    else
        ReadStitchRecipe(int32_t(v), ccdType_, s, stitchRecipe_, v < 15);
    // A strategy byte the recipe form does not know ends the recipe after that byte, and
    // what follows it is not known to be the IR filter byte: the older records' default
    // stands in for it.
    const bool unknownRecipe = v >= 14 && !IsSensorType12Or14Or16(ccdType_) &&
                               stitchRecipe_.stitchStrategy == sStitchRecipe::kNotDetected &&
                               s.GetPosition() == recipeStart + 1;
    if (unknownRecipe) {
        irFilter_ = backModel_ == 13 ? 3 : 1;
        DebugLog("Warning! CRawCaptureInfo::Read() unknown stitch recipe: IR filter %d taken", int(irFilter_));
    } else if (v >= 15) {
        irFilter_ = s.ReadUChar();
        if (stitchRecipe_.stitchStrategy == sStitchRecipe::kNotDetected) {
            if (irFilter_ == 0)
                DebugTrace("Warning! read kUnknownIRFilter in CRawCaptureInfo(); fCCDType=%d", int(ccdType_));
            else if (irFilter_ >= 6)
                DebugTrace("Warning! IRFilter is %d", int(irFilter_));
        }
    } else {
        irFilter_ = backModel_ == 13 ? 3 : 1;
    }
    // The defaults above are 1 and 3, so a 0 can only be a byte read from the record.
    if (IsSensorType12Or14Or16(ccdType_) && irFilter_ == 0)
        irFilter_ = 4;
    return result;
}

void CRawCaptureInfo::Write(CStream& stream)
{
    // The version is raised before anything is written, and it stays raised: from then on the
    // getters treat this object as a record of the current version, for example in the choice of
    // back model.
    infoVersion_ = kInfoVersion;
    CStreamable::Write(stream);
    stream.WriteULong(infoVersion_);
    stream.WriteUChar(cameraBody_);
    stream.WriteUChar(shutterCode_);
    stream.WriteUChar(apertureCode_);
    stream.WriteUChar(shutterCode2_);
    stream.WriteShort(captureFlags_);
    stream.WriteShort(legacyWord2_);
    stream.WriteShort(legacyWord3_);
    stream.WriteULong(partnerSerial_);
    stream.WriteShort(legacyWord4_);
    stream.WriteShort(legacyWord5_);
    stream.WriteULong(serialNumber_);
    stream.WriteShort(backModelOld_);
    stream.WriteULong(reserved_);
    stream.WriteULong(imageNumber_);
    stream.WriteUChar(ccdType_);
    bufferInfo_.WriteWithLength(stream);
    // The orientation comes after the buffer information and the IR filter byte comes last, which
    // ReadCompatible expects of version 15 and later without the old layout.
    stream.WriteFloat(orientation_);
    stream.WriteUChar(backModel_);
    stream.WriteUShort(modeCode_);
    stream.WriteUShort(isoValue_);
    stream.WriteULong(colorTemperature_);
    WriteExposureInfo(stream);
    stream.WriteULong(shutterRational_);
    stream.WriteULong(apertureRational_);
    stream.WriteULong(focalLengthRational_);
    // The record holds 32 bits of the value. GetRawCorrection looks at no bit above 17, so the cut
    // does not change its result.
    stream.WriteULong(uint32_t(rawCorrection_));
    stream.WriteShort(filmCurve_);
    WritePairs(stream, correctionInfo_);
    stream.WriteFloat(sensitivityGain_);
    stream.WriteUChar(captureSource_);
    WritePairs(stream, secondaryInfo_);
    // The same choice as in ReadCompatible, so that the recipe is written by the counterpart of
    // the routine that reads it.
    if (auto seams = GetStitchCorrectionService())
        seams->SaveCorrection(stream, ccdType_, stitchRecipe_);
    else
        WriteStitchRecipe(stream, ccdType_, stitchRecipe_);
    stream.WriteUChar(irFilter_);
}

// ---------------------------------------------------------------------------------------
// Values

int32_t CRawCaptureInfo::GetBackModel() const
{
    // Records up to version 7 have no 8-bit back model. The value ReadCompatible puts in its place
    // is an estimate, so the stored 16-bit field is returned for them.
    return infoVersion_ > 7 ? backModel_ : backModelOld_;
}

int32_t CRawCaptureInfo::GetShutterRational(bool derive) const
{
    // Without derive, a rational with a zero denominator is returned as it is. With it, the
    // shutter code supplies the value, and codes above 45 give 0.
    if (Denominator(shutterRational_) != 0 || !derive)
        return int32_t(shutterRational_);
    return shutterCode_ <= 45 ? ThirdStopCodeToShutterRational(shutterCode_) : 0;
}

uint64_t CRawCaptureInfo::GetRawCorrection() const
{
    return rawCorrection_ & (infoVersion_ < 14 ? kRawCorrectionMaskBefore14 : kRawCorrectionMaskFrom14);
}

double CRawCaptureInfo::GetSensitivityGain() const
{
    // ReadCompatible has already replaced gains out of range, but the constructors store theirs
    // unchecked, so the test is repeated here.
    if (!GainInRange(sensitivityGain_))
        return 1.0;
    if (sensitivityGain_ > 1 && (GetDebugValue("LogGain") > 1 || IsDebugKeySet("LogSensGain")))
        DebugTrace("sensitivityGain=%g", double(sensitivityGain_));
    return sensitivityGain_;
}

double CRawCaptureInfo::GetExposureTime() const
{
    double fake = 0;
    if (gDebugManager != nullptr && gDebugManager->LookupValue("fakeExposureTime", fake))
        return fake;
    if (Numerator(shutterRational_) != 0 && Denominator(shutterRational_) != 0)
        return double(Numerator(shutterRational_)) / double(Denominator(shutterRational_));
    // Three zero codes are taken as no exposure recorded, not as the shortest time, and 2 s is
    // assumed.
    if (shutterCode2_ == 0 && shutterCode_ == 0 && apertureCode_ == 0)
        return 2.0;
    // The class counts thirds of a stop from 1 s at 30; the exponent is truncated toward
    // zero, so only whole stops are taken.
    double t = std::pow(2.0, double((int32_t(shutterCode2_) - 30) / 3));
    if (t > 121)
        return 2.0;
    // Code 45 works out as 32 s, but ShutterClass also gives it to a missing time. When the
    // aperture or focal length is missing too, or the aperture class is 33, the 32 s are kept for
    // certain camera bodies and become 2 s for the rest.
    if ((t > 31 || t < 0.001) && shutterCode_ == 45 && shutterCode2_ == 45 &&
        (focalLengthRational_ == 0 || apertureCode_ == 0 || apertureCode_ == 33) && backModel_ <= 20 &&
        ccdType_ <= 6) {
        bool timedBody = cameraBody_ >= 135 && cameraBody_ != 139 && cameraBody_ != 140 && cameraBody_ != 141;
        return timedBody ? t : 2.0;
    }
    return t;
}

double CRawCaptureInfo::GetBaseIso() const
{
    if (int16_t(backModel_) < 15)
        return 50.0;
    // The leading :: selects the free function; without it the member of the same name would hide
    // it.
    return ::GetBaseIso(ccdType_, backModel_);
}

double CRawCaptureInfo::GetIsoValueBasedIsoGain() const
{
    if (int16_t(backModel_) < 15)
        return 1.0;
    double base = ::GetBaseIso(ccdType_, backModel_);
    // ISO 400 on a base of 100 gives 4. A base of zero or less gives 0, which falls through to the
    // 1.0 at the end, as do ISO values below the base.
    double gain = base > 0 ? isoValue_ / base : 0;
    if (gain >= 1)
        return gain;
    if (IsDebugKeySet("LogGain"))
        DebugTrace("CRawImageFile::GetIsoValueBasedIsoGain() baseIso=%g fISOValue=%d - returning 1.", base,
                   int(isoValue_));
    return 1.0;
}

double CRawCaptureInfo::GetIsoGain() const
{
    double gains[3];
    bufferInfo_.GetRGBiGains(gains);
    double r = gains[0];
    // Written as a negation so that NaN takes the fallback as well, along with zero and negative
    // gains.
    if (!(r > 0)) {
        double g = GetIsoValueBasedIsoGain();
        if (IsDebugKeySet("LogGain"))
            DebugTrace("CRawCaptureInfo::GetIsoGain() GetRGBiGain() returned %g reverting to GetIsoValueBasedIsoGain() "
                       "-> %g",
                       r, g);
        return g;
    }
    return int16_t(backModel_) >= 15 ? r : 1.0;
}

int32_t CRawCaptureInfo::GetIRFilterCode() const
{
    return IsBackType65Or66Or68(GetBackModel()) ? 105 : irFilter_;
}

int32_t CRawCaptureInfo::GetSensorRelativeOrientation() const
{
    // Halves round away from zero: 89.5 becomes 90 and -89.5 becomes -90. Values that are not
    // finite count as 0, and the clamp keeps the conversion to int32_t defined.
    double rounded = orientation_ >= 0 ? std::floor(orientation_ + 0.5) : std::ceil(orientation_ - 0.5);
    int32_t degrees = std::isfinite(rounded) ? int32_t(std::clamp(rounded, -1e9, 1e9)) : 0;
    // The difference is not brought into 0 to 359: an orientation of 0 with a sensor rotation of
    // 90 gives -90.
    return degrees - GetSensorRotation(ccdType_);
}

// The crop edges of the buffer as displayed: turned for 90 and 270 degrees when the buffer
// holds at most three components, doubled for three-component data of more than four shots.
CXPoint CRawCaptureInfo::OrientedSize() const
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    bufferInfo_.GetCropBorders(top, left, bottom, right);
    int32_t components = bufferInfo_.GetComponentCount();
    // The angles are compared exactly, so 89.9 is not turned. A crop 4000 wide and 3000 high
    // becomes 3000 by 4000 at 90 degrees, and 6000 by 8000 when three components come from more
    // than four shots.
    bool turned = components <= 3 && (orientation_ == 90 || orientation_ == 270);
    CXPoint size = turned ? CXPoint(bottom - top, right - left) : CXPoint(right - left, bottom - top);
    if (components == 3 && bufferInfo_.GetShotCount() > 4)
        size.Set(2 * size.x, 2 * size.y);
    return size;
}

int32_t CRawCaptureInfo::GetOrientedWidth() const
{
    return OrientedSize().x;
}

int32_t CRawCaptureInfo::GetOrientedHeight() const
{
    return OrientedSize().y;
}

void CRawCaptureInfo::SetExposureInfo(int32_t kind, const void* data)
{
    exposureKind_ = uint8_t(kind);
    if (kind == CCaptureExposureInfo::kCameraImprint && data != nullptr) {
        std::memset(exposureBlock_, 0, sizeof exposureBlock_);
        // Copies a fixed number of bytes, so data must hold at least kCameraImprintSize of them.
        // exposure_ is then given the member block, since data may be a local array, as in the
        // constructors.
        std::memcpy(exposureBlock_, data, kCameraImprintSize);
        exposureLength_ = uint8_t(kCameraImprintSize);
        exposure_.SetExposureInfo(kind, exposureBlock_);
        return;
    }
    // A decoded record has no bytes in the block until WriteExposureInfo encodes it, so
    // GetExposureInfoBlock reports length 0 before that.
    exposureLength_ = 0;
    if (kind == CCaptureExposureInfo::kDecodedRecord && data != nullptr) {
        exposure_.SetExposureInfo(kind, data);
        return;
    }
    exposure_ = CCaptureExposureInfo();
    exposure_.SetExposureInfo(kind == CCaptureExposureInfo::kDecodedRecord ? CCaptureExposureInfo::kNone : kind,
                              nullptr);
}

int32_t CRawCaptureInfo::GetExposureInfoBlock(uint8_t (&block)[kExposureBlockSize], uint32_t* length) const
{
    if (exposureKind_ == CCaptureExposureInfo::kNone)
        return 0;
    // Bytes of the caller's block beyond the length are left untouched, and with kNone neither the
    // block nor the length is set.
    std::memcpy(block, exposureBlock_, exposureLength_);
    if (length != nullptr)
        *length = exposureLength_;
    return exposureKind_;
}

void CRawCaptureInfo::SetWhiteBalanceGains(const double gains[3])
{
    bufferInfo_.SetWhiteBalanceGains(gains);
}

bool CRawCaptureInfo::CopyToRawBuffer(int32_t* flags, CRawImageBuffer& buffer) const
{
    // Records before version 3 are refused before the flags are touched.
    if (infoVersion_ < 3)
        return false;
    if (flags != nullptr)
        *flags = captureFlags_;
    return bufferInfo_.CopyToRawBuffer(buffer);
}

void CRawCaptureInfo::SetFromRawVideoFrame(int32_t cameraBody, int32_t ccdType, int32_t backModel, int32_t isoValue,
                                           double baseIso, int32_t irFilter, int32_t blackLevel, int32_t width,
                                           int32_t height, const CXRect& crop)
{
    cameraBody_ = uint8_t(cameraBody);
    ccdType_ = uint8_t(ccdType);
    backModel_ = uint8_t(backModel);
    isoValue_ = uint16_t(isoValue);
    irFilter_ = uint8_t(irFilter);
    orientation_ = 0;
    bufferInfo_.SetComponentCount(1);
    bufferInfo_.SetShotCount(1);
    bufferInfo_.SetBlackLevel(blackLevel);
    // The crop edges are passed as margins: with a width of 4000, a right edge of 3990 becomes 10.
    bufferInfo_.SetGeometry(width, height, crop.left, width - crop.right, crop.top, height - crop.bottom);
    rawCorrection_ &= ~kRawVideoClearedCorrection;
    // The ISO in whole steps of the larger of the base ISO and 100; at least one step, so a
    // base above the ISO cannot divide by zero.
    bool usable = std::isfinite(baseIso) && baseIso > 0;
    int32_t step = usable ? int32_t(std::clamp(baseIso, 100.0, 1e6)) : 100;
    int32_t q = std::max(std::clamp(isoValue, 100, 3200) / step, 1);
    // The gain is what the whole steps leave over: ISO 500 on a base of 200 has 2 steps and a gain
    // of 1.25. ISO 6400 on a base of 100 is limited to 32 steps, which leaves 2.
    double gain = usable ? double(isoValue) / q / baseIso : 1.0;
    double gains[3] = {gain, gain, gain};
    bufferInfo_.SetRGBiGains(gains);
}
