#pragma once
// CDeviceID: the identity of a device in the device manager's tables: kind (9 for the camera
// link's FireWire transport), index and, for the camera link, the SCSI logical unit beside
// them. The preferences keep the selected device as its kind and index.

#include <cstdint>
#include <string>

class CDeviceID {
public:
    CDeviceID() = default;
    CDeviceID(int32_t kind, int32_t index, int32_t unit = 0) : kind_(kind), index_(index), unit_(unit) {}

    int32_t GetKind() const { return kind_; }
    int32_t GetIndex() const { return index_; }
    int32_t GetUnit() const { return unit_; }
    void SetKind(int32_t kind) { kind_ = kind; }
    void SetIndex(int32_t index) { index_ = index; }
    void SetUnit(int32_t unit) { unit_ = unit; }
    /// "kind-index".
    std::string ToString() const { return std::to_string(kind_) + "-" + std::to_string(index_); }
    /// The code the adapter is told: kind × 65536 + index.
    int32_t GetCode() const { return kind_ * 65536 + index_; }

    /// Tables order by kind, then index; the unit does not take part.
    bool operator<(const CDeviceID& other) const
    {
        return kind_ != other.kind_ ? kind_ < other.kind_ : index_ < other.index_;
    }
    bool SameDevice(const CDeviceID& other) const { return kind_ == other.kind_ && index_ == other.index_; }

private:
    int32_t kind_ = 0;
    int32_t index_ = 0;
    int32_t unit_ = 0;
};
