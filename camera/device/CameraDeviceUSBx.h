#pragma once
// CCameraDeviceUSBx: the USB camera device the USB interface creates for every claimed
// camera. Over the protocol of CCameraDeviceUSB it keeps captures and live video apart (a
// busy state), serialises everything that uses the bulk endpoint (a data lock), answers only
// the parameters it knows (some with values of its own), caches control queries, translates
// for a lens shutter body and for focus modes, lists the files on the camera's cards, and
// keeps transfer statistics.
//
// Lock order: the busy lock, then the data lock (recursive), then the base's live-video or
// request lock.

#include "camera/device/CameraDeviceUSB.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace CameraDevice {

/// One file of a card listing: 277 bytes in a listing block.
struct sCardFileEntry {
    uint8_t type = 0;  ///< 1 raw capture, 8 JPEG, 0 none, other values other files
    uint64_t size = 0;
    std::string name;       ///< a path with '/' separators
    std::string extension;  ///< the last three characters upper-cased, or empty
};

inline constexpr size_t kCardEntrySize = 277;
/// The key of the first non-image file of a listing.
inline constexpr int32_t kCardFileKeyBase = 0x40000000;

/// Parses the entries of one listing block: its u32 count, then entries. Only entries wholly
/// inside `length` bytes are taken, at most `maxEntries`; a name must lie inside its entry.
/// `count` gets the block's count field (0 when the block is shorter than it).
std::vector<sCardFileEntry> ParseCardListing(const uint8_t* block, size_t length, size_t maxEntries, uint32_t& count);

class CCameraDeviceUSBx : public CCameraDeviceUSB {
public:
    struct sControlEntry {
        bool canRead = false;
        bool canWrite = false;
        sCameraParameterRange range;
    };
    struct sVolume {
        std::string name;
        int32_t status = -1;
    };

    explicit CCameraDeviceUSBx(USB::CameraDevice* device);
    ~CCameraDeviceUSBx() override;

    bool LockCapture(bool reserve) override;
    void UnlockCapture(int how) override;
    void SetHostValue(int value) override;
    ResultCode ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length) override;
    ResultCode WriteData(Location location, uint32_t offset, const uint8_t* bytes, uint32_t& length) override;
    ResultCode ReadParameter(const std::string& name, sCameraParameter& value) override;
    ResultCode WriteParameter(const std::string& name, const sCameraParameter& value) override;
    ResultCode ListParameters(std::vector<std::string>& names) override;
    ResultCode ControlParameter(const std::string& name, bool& canRead, bool& canWrite,
                                sCameraParameterRange& range) override;
    ResultCode ListLocations(std::vector<int32_t>& kinds) override;
    ResultCode ReadWriteLocationSpec(int32_t kind, bool& byIndex, bool& present, bool& writable,
                                     sCameraParameterRange& description) override;
    void ClearParameterCache() override;
    void ProcessChangedParameters() override;
    ResultCode GetLocationName(Location location, std::string& name) override;
    ResultCode ListImages(std::vector<sCameraDeviceImage>& images, int kind) override;
    ResultCode Action(uint32_t action, void* argument) override;
    ResultCode CanDoAction(uint32_t action, void* argument) override;

    int32_t BusyState();
    std::vector<uint32_t> Volumes();
    std::array<sVolume, 2> VolumeNames();
    uint32_t HighestRemovedIndex();

private:
    bool OnImageRemovedOrError(sCameraDeviceImage image);
    bool IsLensShutterBody();
    ResultCode BaseRead(const std::string& name, sCameraParameter& value);
    ResultCode ScanVolumes(sCameraParameter& value);
    ResultCode ImageList();
    void ListCardImages(std::vector<sCameraDeviceImage>& images);
    ResultCode ReadParameterLocked(const std::string& name, uint16_t number, sCameraParameter& value);
    ResultCode ReadCalibration(uint32_t index, uint8_t* buffer, uint32_t& length);

    std::recursive_mutex mDataLock;
    int32_t mRunning = 1;
    int32_t mSensorType = -1;
    uint32_t mTransferBytes = 0;
    uint32_t mTransferMs = 0;
    int32_t mSlowLogIndex = 0;
    bool mCalibrationReadable = false;
    bool mFocusModeRemap = true;
    std::atomic<uint32_t> mHighestRemovedIndex{0};
    std::atomic<int32_t> mAction9Value{0};
    std::atomic<int32_t> mHostImageCount{-1};
    CParameterCache<sControlEntry> mControlCache;
    std::map<int32_t, sCardFileEntry> mFiles;  // guarded by mDataLock
    std::vector<uint32_t> mVolumes;            // guarded by mDataLock
    std::array<sVolume, 2> mVolumeNames;       // guarded by mDataLock
    std::atomic<int8_t> mCanDoAction9{-1};
    int32_t mBusy = 0;  // guarded by mBusyLock
    std::mutex mBusyLock;
    bool mTestMulti = false;
};

}  // namespace CameraDevice
