#pragma once
// CameraControl::CCaptureFetcher3fr: the capture fetcher of remote 3FR mode, for cameras that
// send finished 3FR files. The fetch machinery is the base's; the bytes go straight into a
// new file named by the capture naming tokens. On a classic camera-link device the file gets
// the calibration block and padding up to the data offset, and at the end its header is read
// again, replaced by the last good one when it is damaged, and written over the file's start.

#include "camera/control/CaptureFetcher.h"
#include "core/foundation/FileReference.h"
#include "core/records/CaptureNameHandler.h"

#include <cstdint>
#include <memory>
#include <vector>

class CCameraMemory;
class CGPSStack;
struct sGPSFix;
class CTaskSaveCaptures;

namespace CameraControl {

class CCaptureFetcher3fr : public CCaptureFetcher {
public:
    /// Bytes of padding written at a time.
    static constexpr uint32_t kZeroBlockSize = 0x100000;
    /// A calibration block larger than this is not the camera's (the header is damaged).
    static constexpr uint64_t kMaxCalibrationSize = 256ull << 20;

    /// The camera memory and the GPS stack are not owned (may be null). With saveTask the
    /// "Save 3fr Captures" task is made and registered.
    CCaptureFetcher3fr(CCamera* camera, CTaskManager* taskManager, int32_t value, bool saveTask,
                       ::CCameraMemory* memory, CGPSStack* gpsStack);
    ~CCaptureFetcher3fr() override;

    ResultCode SetCaptureHeader(uint32_t id, const uint8_t* bytes, uint32_t size, bool replace, uint32_t index,
                                uint32_t groupSize) override;
    ResultCode FetchCaptureData(uint32_t id, const uint8_t* data, uint64_t offset, uint32_t size,
                                bool last) override;
    bool CanFetch() override;
    bool CanDecompress() override { return false; }
    std::unique_ptr<CCaptureData> CreateNewCaptureData(uint32_t id, const uint8_t* bytes, uint32_t size,
                                                       const std::shared_ptr<sCaptureHeader>& header) override;
    void OnCaptureDone(uint32_t id, CCaptureData* data) override;

    /// Reads c bytes of the camera's calibration data (rounded up to the device's block size)
    /// unless c is the size read last: the device's result, kVarERROR for 0, kDeviceNotConnected
    /// without a device (the block is zeros then).
    ResultCode ReadCalibration(uint64_t size);
    /// Writes the fix as the GPS directory (tag 34853) of the header's first IFD, within its
    /// first `length` bytes. False (logged) when the header does not parse or the directories
    /// do not fit; the header is then unchanged.
    static bool WriteGPSFix(std::vector<uint8_t>& header, uint64_t length, const sGPSFix& fix, uint32_t id);
    /// Gives a kept header this capture's ids (RawDataUniqueID and the Exif ImageUniqueID end
    /// in the id as eight hexadecimal digits); true when one was written. Every offset is
    /// checked against the header's length first.
    static bool UpdateFakeHeader(std::vector<uint8_t>& header, uint32_t id);
    /// Whether a header read from the camera is a usable TIFF header.
    static bool IsValidHeader(const std::vector<uint8_t>& header);

    uint32_t NextCaptureNumber() const;
    /// The folder the files go to.
    void SetDestination(const CFileSpec& folder) { fDestination = folder; }
    CCaptureNameHandler& GetNameHandler() { return fNameHandler; }
    CTaskSaveCaptures* GetSaveTask() const { return fSaveTask.get(); }

private:
    bool WriteZeros(CStream& stream, uint64_t count);

    bool fSaveTaskEnabled;
    std::vector<uint8_t> fZeroBlock;
    std::vector<uint8_t> fCalibrationBlock;
    uint64_t fCalibrationSize = 0;
    std::vector<uint8_t> fLastHeader;
    int64_t fLastHeaderLength = 0;
    std::shared_ptr<CTaskSaveCaptures> fSaveTask;
    ::CCameraMemory* fCameraMemory;
    int32_t fMaxSaveBacklog = 3;
    CGPSStack* fGpsStack;
    CCaptureNameHandler fNameHandler;
    CFileSpec fDestination;
};

}  // namespace CameraControl
