#pragma once
// CDeviceID: the identity of a device in the device manager's tables: kind (9 for the camera
// link's FireWire transport), index and, for the camera link, the SCSI logical unit beside
// them. The preferences keep the selected device as its kind and index.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class CDeviceID {
public:
    CDeviceID() = default;
    CDeviceID(int32_t kind, int32_t index, int32_t unit = 0) : kind_(kind), index_(index), unit_(unit) {}
    CDeviceID(const CDeviceID&) = default;
    CDeviceID& operator=(const CDeviceID&) = default;
    virtual ~CDeviceID() = default;

    int32_t GetKind() const { return kind_; }
    int32_t GetIndex() const { return index_; }
    int32_t GetUnit() const { return unit_; }
    void SetKind(int32_t kind) { kind_ = kind; }
    void SetIndex(int32_t index) { index_ = index; }
    void SetUnit(int32_t unit) { unit_ = unit; }
    /// "kind-index".
    std::string ToString() const { return std::to_string(kind_) + "-" + std::to_string(index_); }
    /// Writes "kind-index" into the buffer (always terminated when size > 0).
    void Format(char* buffer, size_t size) const
    {
        if (buffer != nullptr && size != 0)
            std::snprintf(buffer, size, "%d-%d", static_cast<int>(kind_), static_cast<int>(index_));
    }
    /// Steps to the next identity of a scan: the next index while the old one was below
    /// maxIndex (true), else index 0 of the next kind (true while the old kind was below
    /// maxKind).
    bool Next(int32_t maxKind, int32_t maxIndex)
    {
        if (index_ < maxIndex) {
            ++index_;
            return true;
        }
        index_ = 0;
        return kind_++ < maxKind;
    }
    /// The code the adapter is told: kind × 65536 + index.
    int32_t GetCode() const { return kind_ * 65536 + index_; }

    /// Tables order by kind, then index; the unit does not take part.
    bool operator<(const CDeviceID& other) const
    {
        return kind_ != other.kind_ ? kind_ < other.kind_ : index_ < other.index_;
    }
    bool SameDevice(const CDeviceID& other) const { return kind_ == other.kind_ && index_ == other.index_; }
    bool operator==(const CDeviceID& other) const { return SameDevice(other); }

private:
    int32_t kind_ = 0;
    int32_t index_ = 0;
    int32_t unit_ = 0;
};
