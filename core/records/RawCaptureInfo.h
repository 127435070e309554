#pragma once
// CRawCaptureInfo: how a capture was taken: camera body, back and sensor, serial and image
// number, exposure time, aperture, focal length, ISO, colour temperature, orientation, IR
// filter, raw-correction flags, sensitivity gain, the camera's exposure information, the
// seam recipe and the embedded raw buffer description.
//
// Stream form (values in the stream's byte order); "since" is the first layout version that
// holds the field, and every write uses version 16 with every field:
//   u8 version byte 1; u32 info version; u8 camera body, shutter class, aperture class,
//   shutter class copy; i16 capture flags, legacy 2, legacy 3; u32 partner serial; i16
//   legacy 4, legacy 5; u32 serial number; i16 old back model; u32 reserved;
//   since 5: u32 image number, u8 CCD type; in 6 only: f32 orientation;
//   the buffer info with its u32 length; since 7: f32 orientation;
//   since 8: u8 back model, u16 mode code, u16 ISO, u32 colour temperature;
//   since 9: u8 exposure-info length, u8 kind, the block, u32 shutter, aperture and focal
//   length rationals; since 10: u32 raw correction, i16 film curve; since 11: i16 count and
//   (u32 key, u32 value) pairs of the correction info; since 12: f32 sensitivity gain;
//   since 13: u8 capture source and the secondary pairs; since 14: the seam recipe in the
//   seam correction's form; since 15: u8 IR filter.
// The old layout of old files (read with the old-layout flag, without the version byte) has
// one discarded u16 after legacy 3 and another after the old back model, and the buffer info
// in its old layout without a length.

#include "core/rawfile/StitchRecipe.h"
#include "core/records/ExposureInfo.h"
#include "core/records/RawImageBufferInfo.h"

#include <cstdint>
#include <map>

class CRawImageBuffer;
class CRawFileValues;
class CStream;
struct sPictureHeader;

class CRawCaptureInfo : public CStreamable {
public:
    /// The layout version every write uses.
    static constexpr uint32_t kInfoVersion = 16;
    /// The exposure-info block a capture info keeps (the longest stored block).
    static constexpr size_t kExposureBlockSize = kExposureInfoBlockSize;
    /// The raw-correction bit telling that the seams of the stored preview were corrected
    /// (visible from layout version 14 on).
    static constexpr uint64_t kPreviewStitched = uint64_t(1) << 17;

    CRawCaptureInfo();
    /// From the picture header of a fresh capture and the sensitivity gain of the capture.
    CRawCaptureInfo(const sPictureHeader& header, double sensitivityGain);
    /// From an open raw file that has no capture info of its own.
    explicit CRawCaptureInfo(CRawFileValues& file);
    CRawCaptureInfo(const CRawCaptureInfo&) = default;
    CRawCaptureInfo& operator=(const CRawCaptureInfo&) = default;
    ~CRawCaptureInfo() override;

    bool Read(CStream& stream) override;
    /// Writes layout version 16; the record's version becomes 16.
    void Write(CStream& stream) override;
    /// Reads the layout of the info version it finds (see the header comment). A null
    /// stream reads nothing and gives true. A buffer info that fails to read is replaced by
    /// the sensor defaults, whose result becomes the result; everything after it is still
    /// read.
    bool ReadCompatible(CStream* stream, bool oldLayout);

    uint32_t GetInfoVersion() const { return infoVersion_; }
    CRawImageBufferInfo& GetBufferInfo() { return bufferInfo_; }
    const CRawImageBufferInfo& GetBufferInfo() const { return bufferInfo_; }
    int32_t GetCameraBody() const { return cameraBody_; }
    int32_t GetISOValue() const { return isoValue_; }
    uint32_t GetSerialNumber() const { return serialNumber_; }
    uint32_t GetPartnerSerial() const { return partnerSerial_; }
    /// The 16-bit legacy words 3 and 4, carried as they were read.
    int16_t GetLegacyWord3() const { return legacyWord3_; }
    int16_t GetLegacyWord4() const { return legacyWord4_; }
    uint32_t GetImageNumber() const { return imageNumber_; }
    int32_t GetCCDType() const { return ccdType_; }
    float GetOrientation() const { return orientation_; }
    uint32_t GetColorTemperature() const { return colorTemperature_; }
    int32_t GetModeCode() const { return modeCode_; }
    int32_t GetShutterCode() const { return shutterCode_; }
    int32_t GetApertureCode() const { return apertureCode_; }
    int32_t GetFilmCurve() const { return filmCurve_; }
    int32_t GetCaptureSource() const { return captureSource_; }
    int32_t GetIRFilter() const { return irFilter_; }
    /// The back model of the layout: the old field before version 8.
    int32_t GetBackModel() const;
    /// The back model field whatever the version.
    int32_t GetBackModelField() const { return backModel_; }
    int32_t GetFirstShortField() const { return captureFlags_; }
    void SetFirstShortField(int32_t flags) { captureFlags_ = int16_t(flags); }
    /// The exposure-time rational; with derive and no denominator, the time of the shutter
    /// class (ThirdStopCodeToShutterRational).
    int32_t GetShutterRational(bool derive) const;
    int32_t GetApertureRational() const { return int32_t(apertureRational_); }
    int32_t GetFocalLengthRational() const { return int32_t(focalLengthRational_); }
    /// Store the value; the classes are not recomputed.
    void SetShutterRational(int32_t packed) { shutterRational_ = uint32_t(packed); }
    void SetApertureRational(int32_t packed) { apertureRational_ = uint32_t(packed); }
    void SetFocalLengthRational(int32_t packed) { focalLengthRational_ = uint32_t(packed); }
    /// Masked to bits 0 to 16 before version 14 and to bits 0 to 17 from it.
    uint64_t GetRawCorrection() const;
    /// Sets or clears the given raw-correction bits; the others stay as they are.
    void SetRawCorrectionBits(uint64_t bits, bool set) { rawCorrection_ = set ? rawCorrection_ | bits : rawCorrection_ & ~bits; }
    float GetSensitivityGainField() const { return sensitivityGain_; }
    /// 1.0 when the stored gain's magnitude is below 0.01 or above 128.
    double GetSensitivityGain() const;
    void SetSensitivityGain(double gain) { sensitivityGain_ = float(gain); }
    /// The exposure time in seconds.
    double GetExposureTime() const;
    double GetIsoGain() const;
    double GetIsoValueBasedIsoGain() const;
    double GetBaseIso() const;
    /// 105 for back models 65, 66 and 68, else the IR filter.
    int32_t GetIRFilterCode() const;
    /// The orientation minus the sensor's mounting rotation.
    int32_t GetSensorRelativeOrientation() const;
    int32_t GetOrientedWidth() const;
    int32_t GetOrientedHeight() const;
    const std::map<uint32_t, uint32_t>& GetCorrectionInfo() const { return correctionInfo_; }
    std::map<uint32_t, uint32_t>& GetCorrectionInfo() { return correctionInfo_; }
    const std::map<uint32_t, uint32_t>& GetSecondaryInfo() const { return secondaryInfo_; }
    std::map<uint32_t, uint32_t>& GetSecondaryInfo() { return secondaryInfo_; }
    const sStitchRecipe& GetStitchRecipe() const { return stitchRecipe_; }
    void SetStitchRecipe(const sStitchRecipe& recipe) { stitchRecipe_ = recipe; }

    /// Kind 2 copies a 46-byte camera imprint (length 46); kind 1 a copy of an
    /// sExposureInfo record (length 0 until the next write); other kinds only set the kind.
    void SetExposureInfo(int32_t kind, const void* data);
    /// The stored block (length bytes) and its kind; 0 for kind 0.
    int32_t GetExposureInfoBlock(uint8_t (&block)[kExposureBlockSize], uint32_t* length = nullptr) const;
    uint32_t GetExposureInfoLength() const { return exposureLength_; }
    int32_t GetExposureInfoKind() const { return exposureKind_; }
    const CCaptureExposureInfo& GetExposureInfo() const { return exposure_; }
    // The exposure fields of the imprint or of the decoded record.
    bool GetExposureCodeA(int32_t& code) const { return exposure_.GetExposureCodeA(code); }
    bool GetExposureCodeB(int32_t& code) const { return exposure_.GetExposureCodeB(code); }
    bool GetExposureProgram(int32_t& program) const { return exposure_.GetExposureProgram(program); }
    bool GetMeteringMode(int32_t& mode) const { return exposure_.GetMeteringMode(mode); }
    bool GetExposureFlagC(bool& flag) const { return exposure_.GetExposureFlagC(flag); }
    bool GetExposureFlagD(bool& flag) const { return exposure_.GetExposureFlagD(flag); }
    bool GetExposureCompensation(float& ev) const { return exposure_.GetExposureCompensation(ev); }
    bool GetExposureExtraValue(int32_t index, float& ev) const { return exposure_.GetExposureExtraValue(index, ev); }
    bool GetInlineExposureInfo(uint8_t (&record)[kInlineExposureRecordSize]) const
    {
        return exposure_.GetInlineExposureInfo(record);
    }

    /// Stores the gains into the buffer info's white-balance gains.
    void SetWhiteBalanceGains(const double gains[3]);
    /// False before version 3; otherwise gives out the capture flags and fills the buffer.
    bool CopyToRawBuffer(int32_t* flags, CRawImageBuffer& buffer) const;
    /// The values of one raw video frame.
    void SetFromRawVideoFrame(int32_t cameraBody, int32_t ccdType, int32_t backModel, int32_t isoValue, double baseIso,
                              int32_t irFilter, int32_t blackLevel, int32_t width, int32_t height, const CXRect& crop);

private:
    CXPoint OrientedSize() const;
    void ComputeClasses();
    void SetFixedValues();
    void ReadExposureInfo(CStream& stream);
    void WriteExposureInfo(CStream& stream);
    static void ReadPairs(CStream& stream, std::map<uint32_t, uint32_t>& pairs, const char* what);
    static void WritePairs(CStream& stream, const std::map<uint32_t, uint32_t>& pairs);

    uint32_t infoVersion_ = kInfoVersion;
    uint8_t cameraBody_ = 99;
    uint8_t shutterCode_ = 45;
    uint8_t apertureCode_ = 0;
    uint8_t shutterCode2_ = 45;
    int16_t captureFlags_ = 256;
    int16_t legacyWord2_ = 25;
    int16_t legacyWord3_ = 1;
    uint32_t partnerSerial_ = 1;
    int16_t legacyWord4_ = 0;
    int16_t legacyWord5_ = 1;
    uint32_t serialNumber_ = 1;
    int16_t backModelOld_ = 0;
    uint32_t reserved_ = 0;
    uint32_t imageNumber_ = 0;
    uint8_t ccdType_ = 0;
    float orientation_ = 0;
    uint8_t backModel_ = 0;
    uint16_t modeCode_ = 5;
    uint16_t isoValue_ = 50;
    uint32_t colorTemperature_ = 5000;
    uint8_t exposureLength_ = 0;
    uint8_t exposureKind_ = CCaptureExposureInfo::kNone;
    uint8_t exposureBlock_[kExposureBlockSize] = {};
    // The imprint or the decoded record the accessors read (kind 0 when kind 1 has none).
    CCaptureExposureInfo exposure_;
    uint32_t shutterRational_ = 0;
    uint32_t apertureRational_ = 0;
    uint32_t focalLengthRational_ = 0;
    CRawImageBufferInfo bufferInfo_;
    uint64_t rawCorrection_ = ~uint64_t(0);
    int16_t filmCurve_ = 2;
    std::map<uint32_t, uint32_t> correctionInfo_;
    float sensitivityGain_ = 1.0f;
    uint8_t captureSource_ = 0;
    std::map<uint32_t, uint32_t> secondaryInfo_;
    sStitchRecipe stitchRecipe_;
    uint8_t irFilter_ = 0;
};
