/*
 * Copies, reads and writes the record of an image's source, and resets the small holder of a
 * capture in progress. Read and Write walk the same fields in the same order, so a change to one
 * needs a matching change to the other. Write puts out the newest layout, while Read takes the
 * later fields by stored version and leaves those an older record lacks as they were, except the
 * rating.
 */
#include "core/records/SourceInfo.h"

#include "core/foundation/Stream.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RecordStream.h"

CSourceInfo::CSourceInfo() = default;

// The owned capture info rules out a defaulted copy, so the members start at their defaults and
// the assignment makes the deep copy.
CSourceInfo::CSourceInfo(const CSourceInfo& other) : CStreamable(other)
{
    *this = other;
}

CSourceInfo& CSourceInfo::operator=(const CSourceInfo& other)
{
    if (this == &other)
        return *this;
    CStreamable::operator=(other);
    sourceType_ = other.sourceType_;
    ratingFlag_ = other.ratingFlag_;
    reservedFloat_ = other.reservedFloat_;
    dateTime_ = other.dateTime_;
    rawCaptureInfo_ = other.rawCaptureInfo_ != nullptr ? std::make_unique<CRawCaptureInfo>(*other.rawCaptureInfo_)
                                                       : nullptr;
    reservedWord_ = other.reservedWord_;
    hostRevision_ = other.hostRevision_;
    secondText_ = other.secondText_;
    rating_ = other.rating_;
    return *this;
}

CSourceInfo::~CSourceInfo() = default;

void CSourceInfo::SetSourceType(int32_t type)
{
    sourceType_ = type;
    if (type == kCameraRaw && rawCaptureInfo_ == nullptr)
        rawCaptureInfo_ = std::make_unique<CRawCaptureInfo>();
}

void CSourceInfo::SetRawCaptureInfo(std::unique_ptr<CRawCaptureInfo> info)
{
    rawCaptureInfo_ = std::move(info);
}

bool CSourceInfo::Read(CStream& stream)
{
    // The base part comes first because the version it takes from the stream decides which fields
    // follow.
    CStreamable::Read(stream);
    const uint8_t v = GetStoredVersion();
    ratingFlag_ = stream.ReadBool();
    sourceType_ = stream.ReadShort();
    stream.ReadShort();
    reservedFloat_ = stream.ReadFloat();
    ReadBoundedWithLength(stream, dateTime_);
    bool result = true;
    if (sourceType_ == kCameraRaw) {
        if (rawCaptureInfo_ == nullptr)
            rawCaptureInfo_ = std::make_unique<CRawCaptureInfo>();
        // A failed capture info is remembered, not returned at once, so the fields after it are
        // still read.
        result = ReadBoundedWithLength(stream, *rawCaptureInfo_);
    }
    if (v >= 2) {
        reservedWord_ = stream.ReadUShort();
        stream.ReadShort();
    }
    if (v >= 3) {
        stream.ReadUChar();
        hostRevision_ = stream.ReadString();
        secondText_ = stream.ReadString();
    }
    // Records before version 4 hold no rating, so it follows from the flag: set gives 0, clear
    // gives 1.
    if (v >= 4)
        rating_ = stream.ReadShort();
    else
        rating_ = ratingFlag_ ? 0 : 1;
    return result;
}

void CSourceInfo::Write(CStream& stream)
{
    CStreamable::Write(stream);
    stream.WriteUChar(ratingFlag_ ? 1 : 0);
    stream.WriteShort(int16_t(sourceType_));
    stream.WriteShort(0);
    stream.WriteFloat(reservedFloat_);
    dateTime_.WriteWithLength(stream);
    if (sourceType_ == kCameraRaw) {
        // The reader expects a capture info after the date whenever the type is 1.
        if (rawCaptureInfo_ != nullptr) {
            rawCaptureInfo_->WriteWithLength(stream);
        } else {
            CRawCaptureInfo defaults;
            defaults.WriteWithLength(stream);
        }
    }
    stream.WriteUShort(reservedWord_);
    stream.WriteShort(0);
    stream.WriteUChar(0);
    stream.WriteString(hostRevision_);
    stream.WriteString(secondText_);
    stream.WriteShort(int16_t(rating_));
}

void CCaptureInfo::Reset(CRawImageFile* rawFile)
{
    rawFile_ = rawFile;
    status_ = 1;
    // The buffer is not owned, so its pointer is dropped without freeing it.
    rawBuffer_ = nullptr;
}
