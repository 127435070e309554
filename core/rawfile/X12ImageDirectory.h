#pragma once
// CX12_ImageDirectory: the image files stored on the camera's own media as the direct camera
// proxy sees them: the storage volumes and, per image, its camera-side id, its size and its
// path name. It is filled from the camera (IImageDirectoryCamera, which the camera device
// layer implements) or from a directory buffer the proxy receives, and answers the proxy's
// questions: how many images, the n-th name with or without its volume prefix, the images
// of a folder, the folders of a volume. For classic cameras the same unit scans the raw
// directory records into the list the classic device hands out.
//
// Everything here comes from a camera or over the wire: names are taken only when they end
// within their field, and names that could leave the camera's tree on the host (a leading
// '/' or a ".." component) are left out and logged.

#include "core/foundation/ResultCode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// One image stored on the camera, as listed for the camera's storage (image list kind 5).
struct sImageDirectoryItem {
    /// Kind in the low 32 bits, the image id in the high 32 bits.
    uint64_t handle = 0;
    uint32_t size = 0;
};

/// What the image directory asks of the camera.
class IImageDirectoryCamera {
public:
    virtual ~IImageDirectoryCamera() = default;
    virtual bool HasDevice() const = 0;
    /// A named parameter ("Group:Name") as text; 0 on success.
    virtual ResultCode ReadParameterString(const std::string& name, std::string& text) = 0;
    /// The device's image list of a kind; 0 on success.
    virtual ResultCode GetImageList(std::vector<sImageDirectoryItem>& items, int32_t kind) = 0;
    /// The path name of an image of kind 5; 0 on success.
    virtual ResultCode GetImageName(uint64_t handle, std::string& name) = 0;
    /// False when the camera has no device holder or no hardware interface.
    virtual bool HasHardwareInterface() const = 0;
    /// The hardware interface's state query: true when it reports a fault.
    virtual bool HardwareReportsFault() const = 0;
};

/// What the classic directory scan asks of a classic camera: its hardware's directory
/// geometry and its device's data read.
class IClassicDirectoryHardware {
public:
    virtual ~IClassicDirectoryHardware() = default;
    virtual uint32_t GetDirectoryRecordCount(int32_t memory) = 0;
    virtual uint32_t GetDirectoryRecordSize() = 0;
    /// The name's offset within a record in units of 8 bytes (the name starts 20 bytes further).
    virtual uint32_t GetDirectoryNameOffset() = 0;
};

class IClassicDirectoryDevice {
public:
    virtual ~IClassicDirectoryDevice() = default;
    /// Reads data of a type (9: the directory records) into buffer; 0 on success.
    virtual ResultCode ReadData(int32_t dataType, uint8_t* buffer, uint64_t size) = 0;
};

struct sImageDirectoryEntry {
    static constexpr size_t kNameBytes = 40;
    /// All bits set in an empty result.
    uint32_t id = 0xFFFFFFFFu;
    uint32_t size = 0;
    /// NUL-terminated, at most 39 characters, folders separated by '/'.
    char name[kNameBytes] = {};
};

class CX12_ImageDirectory {
public:
    static constexpr size_t kLabelBytes = 64;
    static constexpr size_t kRecordBytes = 64;
    /// The volume label and count that start a directory buffer.
    static constexpr size_t kBufferLabelBytes = 32;
    static constexpr size_t kBufferHeaderBytes = 36;
    static constexpr int32_t kStoredImagesKind = 5;
    static constexpr int32_t kDirectoryDataType = 9;

    CX12_ImageDirectory() = default;
    /// Reads the directory at once; a label given first stands until the read replaces it.
    explicit CX12_ImageDirectory(IImageDirectoryCamera* camera, const std::string& volumeLabel = std::string());
    virtual ~CX12_ImageDirectory();

    /// Clears and re-reads the entries from the camera.
    void ReadDirectory();
    /// Lets go of the camera the directory was read over (one that lives for the read
    /// only): the entries stay; the directory is no longer usable, and a later
    /// ReadDirectory leaves it empty without asking anything.
    void DetachCamera() { camera_ = nullptr; }
    uint32_t GetCount() const { return uint32_t(entries_.size()); }
    bool IsEmpty() const { return entries_.empty() && !allocated_; }
    bool IsReadFromCamera() const { return fReadFromCamera; }
    uint32_t GetCapacity() const { return capacity_; }
    bool IsUsable() const;
    /// A copy of an entry, with the volume prefix or the name after its last '/'; outside
    /// the list id -1, size 0 and an empty name.
    sImageDirectoryEntry GetEntry(int64_t index, bool withVolume) const;
    const std::string& GetVolumeLabel() const { return label_; }
    /// The label after its last ':' (all of it without one).
    std::string GetVolumeName() const;
    /// False, nothing changed, for a label of 64 characters or more.
    bool SetName(const std::string& label);
    /// Entries from count classic directory records (64 bytes each).
    void SetEntriesFromRecords(uint32_t count, const uint8_t* records);
    /// A directory from a received buffer: a 32-byte label, a u32 count, then count
    /// records. 0x80C80001 (logged) when the size is not 36 + 64 x count.
    ResultCode SetFromBuffer(const uint8_t* buffer, uint64_t size);

    std::vector<uint32_t> GetEntriesInFolder(const std::string& folder) const;
    uint32_t GetVolumeCount() const;
    std::vector<std::string> GetVolumeNames() const;
    /// The id component at the display name's position; empty when it is not listed.
    std::string GetVolumeId(const std::string& displayName) const;
    /// Sorted representatives of the distinct folders (each a whole entry name); with a
    /// volume display name only the entries of that volume.
    std::vector<std::string> ListFolders(const std::string* volume) const;
    int64_t FindImage(const std::string& name, bool& found) const;
    void RemoveEntryByName(const std::string& name);
    void RemoveEntryAt(uint32_t index);

    /// The classic camera's raw directory as 64-byte classic directory records (count of
    /// them in count); empty when there are none.
    static std::vector<uint8_t> ScanClassicDirectory(IClassicDirectoryDevice& device,
                                                     IClassicDirectoryHardware& hardware, uint32_t& count);

    /// True when a camera-side name may be listed; logs why not.
    static bool IsAcceptableName(const std::string& name);

private:
    void Clear();
    std::vector<std::string> Components(bool displayNames) const;

    IImageDirectoryCamera* camera_ = nullptr;
    std::string label_;
    bool fReadFromCamera = true;
    uint32_t capacity_ = 0;
    bool allocated_ = false;
    std::vector<sImageDirectoryEntry> entries_;
};
