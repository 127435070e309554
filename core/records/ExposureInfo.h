#pragma once
// The camera's own account of an exposure, as a capture info keeps it. Codes are in
// twelfths of an EV: apertures as AV x 12 (f-number = 2^(code / 24)), times as TV x 12
// (seconds = 2^(-code / 12)).
//
// sExposureInfo is the decoded exposure-info record with its stored block form.
// CCaptureExposureInfo is what a capture info holds: either the camera imprint (a 46-byte
// block) or a decoded record, and the field accessors that read whichever it has.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

/// Bytes of the stored block of a format-1 record, and of any other format.
constexpr size_t kExposureInfoFormat1BlockSize = 18;
constexpr size_t kExposureInfoBlockSize = 48;
/// Bytes of a camera imprint as a capture info keeps it.
constexpr size_t kCameraImprintSize = 46;
/// Bytes of the packed exposure record inside an imprint.
constexpr size_t kInlineExposureRecordSize = 32;

/// Values of the fields that mean "none".
constexpr uint8_t kNoApertureAbove = 251;
constexpr int8_t kNoExtraValue = 127;
constexpr int16_t kNoExposureCompensation = 511;

/// The decoded exposure-info record. Format 1 is the only format whose fields are
/// understood; a record of any other format carries the 47 bytes after its format byte.
struct sExposureInfo {
    uint32_t format = 0;
    // Format 1.
    uint8_t modeByte = 0;           // bits 7-6 code A, bits 5-4 code B, bits 3-0 carried
    uint8_t carried[6] = {};        // handed on as they are
    uint8_t apertureCode = 0;       // above 251: none
    uint8_t programByte = 0;        // bit 7 flag C, bit 6 flag D, bits 5-3 program, 2-0 metering
    uint16_t shutterValue = 0;      // 14 bits, bit 13 the sign; 253, 254, 255 special
    int8_t extraValues[3] = {};     // 127: none
    int16_t exposureCompensation = 0;  // 511: none
    // Any other format.
    uint8_t payload[kExposureInfoBlockSize - 1] = {};

    /// Decodes a stored block: the format from byte 0, then the format's fields. Bytes the
    /// block does not hold read as 0. False (record unchanged) for an empty block.
    bool Decode(std::span<const uint8_t> block);
    /// Writes the stored block; returns its length, 18 for format 1 and 48 otherwise.
    size_t Encode(uint8_t (&block)[kExposureInfoBlockSize]) const;

    /// Code A and code B; 255 for formats other than 1.
    uint8_t GetCodeA() const;
    uint8_t GetCodeB() const;
    /// The remaining fields; 0 for formats other than 1.
    uint8_t GetExposureProgramCode() const;
    /// The metering code, 0 when the exposure compensation is 511.
    uint8_t GetMeteringCode() const;
    bool GetFlagC() const;
    bool GetFlagD() const;
    int16_t GetExposureCompensation() const;
    /// Extra value 0 to 2 in twelfths of an EV; 0 for another index.
    int8_t GetExtraValue(int32_t index) const;
    uint8_t GetExtraByte2() const;
    /// The f-number as a packed rational (numerator << 16 | denominator) from the table of
    /// marked f-numbers nearest to the aperture code; 0 for none or another format.
    int32_t GetApertureRational() const;
    /// The exposure time as a packed rational from the tables of marked times nearest to the
    /// shutter value; 1/0 and 3/0 for the special values 253 and 254, 0 for 255 or another
    /// format.
    int32_t GetShutterRational() const;
};

/// The exposure information of a capture info: kind 0 none, 1 a decoded record, 2 the
/// camera imprint. Each accessor reads the imprint for kind 2 and the record for kind 1; it
/// returns false (output untouched) for other kinds, a missing record, or a value that
/// the source marks as none.
class CCaptureExposureInfo {
public:
    enum eKind : int32_t { kNone = 0, kDecodedRecord = 1, kCameraImprint = 2 };

    CCaptureExposureInfo() = default;
    CCaptureExposureInfo(const CCaptureExposureInfo& other);
    CCaptureExposureInfo& operator=(const CCaptureExposureInfo& other);

    /// Kind 2 copies the first 46 bytes of data (an imprint), kind 1 a copy of the record
    /// data points to; any other kind only sets the kind. A null data keeps kind 0.
    void SetExposureInfo(int32_t kind, const void* data);
    int32_t GetKind() const { return kind_; }
    const uint8_t* GetImprint() const { return imprint_; }
    const sExposureInfo* GetRecord() const { return record_.get(); }

    bool GetExposureCodeA(int32_t& code) const;
    bool GetExposureCodeB(int32_t& code) const;
    /// The EXIF ExposureProgram value of the program code: 0 -> 1, 1 -> 3, 2 -> 4, 3 -> 2,
    /// 4 -> 9, any other 0.
    bool GetExposureProgram(int32_t& program) const;
    /// The metering code. From the imprint a code of 6 reads 254, and the result says
    /// whether the imprint's exposure compensation is given (not 511); from a record it is
    /// the record's metering code.
    bool GetMeteringMode(int32_t& mode) const;
    bool GetExposureFlagC(bool& flag) const;
    bool GetExposureFlagD(bool& flag) const;
    /// In EV; false when it is 511.
    bool GetExposureCompensation(float& ev) const;
    /// Extra (bracketing) value 0 to 2 in EV; false when it is 127.
    bool GetExposureExtraValue(int32_t index, float& ev) const;
    /// Kind 2 only: the 32-byte packed exposure record, imprint bytes 1 to 16 and 18 to 33.
    bool GetInlineExposureInfo(uint8_t (&record)[kInlineExposureRecordSize]) const;

private:
    const sExposureInfo* Record() const { return kind_ == kDecodedRecord ? record_.get() : nullptr; }
    /// The fields of the imprint as a format-1 record, or the record; false for neither.
    bool GetFields(sExposureInfo& fields) const;
    bool IsImprint() const { return kind_ == kCameraImprint; }

    int32_t kind_ = kNone;
    uint8_t imprint_[kCameraImprintSize] = {};
    std::unique_ptr<sExposureInfo> record_;
};
