#pragma once
// CSourceInfo: where an image came from: its source type (1 for a camera raw capture), the
// capture's date and time, the host revision text, a rating with its flag and, for camera
// raw captures, the owned capture info. A raw file keeps one, with a length prefix, in its
// source-information tag.
//
// Stream form (values in the stream's byte order); the layout version is the version byte:
//   u8 version (4 on write); u8 rating flag; i16 source type; i16 0; f32 reserved;
//   u32 length and the date record; for source type 1: u32 length and the capture info;
//   since 2: u16 reserved word, i16 0; since 3: u8 0, the host revision and the second text
//   as NUL-terminated texts; since 4: i16 rating.
// A source info of type 1 always carries a capture info in the stream: one without a capture
// info of its own is written with a default one, as the reader expects.
//
// CCaptureInfo: the small holder the camera keeps for the capture in progress: the raw file
// being written, a status word and the raw buffer (neither owned).

#include "core/foundation/DateTime.h"
#include "core/foundation/Streamable.h"

#include <cstdint>
#include <memory>
#include <string>

class CRawCaptureInfo;
class CRawImageBuffer;
class CRawImageFile;
class CStream;

class CSourceInfo : public CStreamable {
public:
    static constexpr int32_t kCameraRaw = 1;

    CSourceInfo();
    /// Copies every field and makes a copy of the capture info.
    CSourceInfo(const CSourceInfo& other);
    CSourceInfo& operator=(const CSourceInfo& other);
    ~CSourceInfo() override;

    /// The capture info's read result when one is read, else true.
    bool Read(CStream& stream) override;
    void Write(CStream& stream) override;
    int8_t GetVersion() const override { return 4; }

    int32_t GetSourceType() const { return sourceType_; }
    /// Type 1 creates a default capture info when none is held; an existing one is kept
    /// for any type.
    void SetSourceType(int32_t type);
    CRawCaptureInfo* GetRawCaptureInfo() const { return rawCaptureInfo_.get(); }
    /// Takes the record (none clears it).
    void SetRawCaptureInfo(std::unique_ptr<CRawCaptureInfo> info);
    bool GetRatingFlag() const { return ratingFlag_; }
    void SetRatingFlag(bool value) { ratingFlag_ = value; }
    CDateTime GetDateTime() const { return dateTime_; }
    void SetDateTime(const CDateTime& dateTime) { dateTime_ = dateTime; }
    int32_t GetRating() const { return rating_; }
    void SetRating(int32_t rating) { rating_ = rating; }
    const std::string& GetHostRevision() const { return hostRevision_; }
    void SetHostRevision(const std::string& text) { hostRevision_ = text; }
    const std::string& GetSecondText() const { return secondText_; }
    void SetSecondText(const std::string& text) { secondText_ = text; }
    float GetReservedFloat() const { return reservedFloat_; }
    uint16_t GetReservedWord() const { return reservedWord_; }

private:
    int32_t sourceType_ = kCameraRaw;
    bool ratingFlag_ = false;
    float reservedFloat_ = 0;
    CDateTime dateTime_;
    std::unique_ptr<CRawCaptureInfo> rawCaptureInfo_;
    uint16_t reservedWord_ = 0;
    std::string hostRevision_;
    std::string secondText_;
    int32_t rating_ = 1;
};

class CCaptureInfo {
public:
    explicit CCaptureInfo(CRawImageFile* rawFile = nullptr) : rawFile_(rawFile) {}

    /// Status 1, no raw buffer, the given raw file.
    void Reset(CRawImageFile* rawFile);
    CRawImageFile* GetRawFile() const { return rawFile_; }
    int32_t GetStatus() const { return status_; }
    void SetStatus(int32_t status) { status_ = status; }
    CRawImageBuffer* GetRawBuffer() const { return rawBuffer_; }
    void SetRawBuffer(CRawImageBuffer* buffer) { rawBuffer_ = buffer; }

private:
    CRawImageFile* rawFile_ = nullptr;
    int32_t status_ = 1;
    CRawImageBuffer* rawBuffer_ = nullptr;
};
