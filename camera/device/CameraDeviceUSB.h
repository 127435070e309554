#pragma once
// CCameraDeviceUSB: a camera on USB, driven by camera messages over the messaging tunnel of
// the claimed USB::CameraDevice and read over its bulk data-in endpoint. It sends one request
// at a time and waits up to 2000 ms for the response with the same id; the camera's events
// (images appearing and going, parameter values and ranges changing, errors) are handled on a
// thread of their own each and become calls of the device's callbacks; a camera reporting
// live video on starts the library's frame stream, whose frames kind-6 reads copy out.
//
// Threads: requests come from the camera object's threads and are serialised by the request
// lock; every complete incoming message runs on a detached dispatch thread that the device
// counts, so the destructor can stop new ones and wait for those still running; the stream's
// state callback runs on the library's bus manager thread and makes no request.

#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraMessage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class apps_messaging_tunnel;

namespace USB {
class CameraDevice;
class StreamBuffer;
}  // namespace USB

namespace CameraDevice {

/// Last known results by full parameter name. Every operation takes the cache's lock; a
/// disabled cache holds nothing.
template <typename Entry>
class CParameterCache {
public:
    explicit CParameterCache(bool enabled = true) : mEnabled(enabled) {}

    bool Has(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mEnabled && mEntries.count(name) != 0;
    }
    /// The entry, or a reset entry when absent.
    Entry Get(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mEnabled)
            return Entry{};
        auto it = mEntries.find(name);
        return it == mEntries.end() ? Entry{} : it->second;
    }
    /// Copies the entry out; false when absent.
    bool Find(const std::string& name, Entry& entry)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mEnabled)
            return false;
        auto it = mEntries.find(name);
        if (it == mEntries.end())
            return false;
        entry = it->second;
        return true;
    }
    void Put(const std::string& name, const Entry& entry)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mEnabled && mNeverCached.count(name) == 0)
            mEntries[name] = entry;
    }
    void Erase(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEntries.erase(name);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEntries.clear();
    }
    void NeverCache(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mEnabled)
            mNeverCached.insert(name);
    }

private:
    std::mutex mLock;
    std::map<std::string, Entry> mEntries;
    std::set<std::string> mNeverCached;
    bool mEnabled;
};

/// The one outstanding request of a device and the response that came for it.
struct sRequestWaiter {
    uint16_t id = 0;
    uint8_t kind = 0;
    std::vector<uint8_t> body;
    std::vector<uint8_t> response;
    bool received = false;
    std::mutex mutex;  // guards everything above
    std::condition_variable wake;
};

/// How long a request waits for its response.
inline constexpr unsigned kRequestTimeoutMs = 2000;
/// How long a bulk read waits.
inline constexpr unsigned kDataReadTimeoutMs = 2000;

class CCameraDeviceUSB : public CCameraDevicePixelRead {
public:
    /// `device` is the claimed camera; not owned (the USB interface owns it).
    explicit CCameraDeviceUSB(USB::CameraDevice* device);
    ~CCameraDeviceUSB() override;

    void OnConnected() override;
    ResultCode ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length) override;
    ResultCode WriteData(Location location, uint32_t offset, const uint8_t* bytes, uint32_t& length) override;
    ResultCode ReadParameter(const std::string& name, sCameraParameter& value) override;
    ResultCode WriteParameter(const std::string& name, const sCameraParameter& value) override;
    ResultCode ReadFileData(const std::string& fileName, uint32_t offset, uint8_t* buffer, uint32_t& length) override;
    ResultCode ListParameters(std::vector<std::string>& names) override;
    ResultCode ControlParameter(const std::string& name, bool& canRead, bool& canWrite,
                                sCameraParameterRange& range) override;
    /// kVarOK when the camera can, kDeviceFailed when it cannot or did not answer.
    ResultCode CanDoAction(uint32_t action, void* argument) override;
    ResultCode Action(uint32_t action, void* argument) override;

    /// Sends the serialised request in `bytes` and waits for its response, which replaces
    /// them: 0, or kDeviceNoAnswer (not sent, no answer in time, another id).
    ResultCode SendRequest(std::vector<uint8_t>& bytes);
    /// Handles one complete message from the camera: an event, or the response of the
    /// waiting request. Takes ownership of the C heap block `message`.
    static void DispatchMessage(uint8_t* message, uint32_t length, CCameraDeviceUSB* device);

    /// The one place a changed value enters the device: it is cached, live video follows a
    /// 'Device:LiveVideo' report, and the parameter-changed callback gets it.
    void ParameterChanged(const std::string& name, const sCameraParameter& value);
    void ParameterRangeChanged(const std::string& name);
    /// The live stream's state callback.
    void LiveVideoFrameAvailable(int state);

    USB::CameraDevice* GetUsbDevice() const { return mDevice; }
    bool IsLiveViewRunning();
    bool IsLiveVideoOn();

protected:
    /// Reads the camera's bulk data-in endpoint empty of bytes an earlier transfer left.
    void DrainDataIn(bool longTimeout);
    /// Stops the dispatch of incoming messages and waits for dispatch threads still running.
    /// The most derived destructor calls it first; calling it again does nothing.
    void StopDispatch();
    bool Connected() const;
    /// Sends a request of `kind` and parses its response; `response` gets its body.
    ResultCode Request(uint8_t kind, std::vector<uint8_t> body, std::vector<uint8_t>& response);

    USB::CameraDevice* mDevice;
    std::unique_ptr<apps_messaging_tunnel> mTunnel;
    std::unique_ptr<sRequestWaiter> mWaiter;
    std::mutex mLiveLock;
    std::mutex mRequestLock;
    std::vector<unsigned> mEventCallbackIds;
    CParameterCache<sCameraParameter> mValueCache;
    bool mLiveViewRunning = false;  // guarded by mLiveLock
    USB::StreamBuffer* mStreamBuffer = nullptr;
    int32_t mStreamIndex = -1;
    bool mLiveVideoOn = false;  // guarded by mLiveLock
    int32_t mLastDataIndex = 0;
    std::atomic<bool> mImageListStale{false};
    /// 'Device:SensorType' as read at connect or last reported; -1 unknown.
    std::atomic<int32_t> mFrameSensorType{-1};

private:
    static bool OnTunnelTransmit(const uint8_t* frame, uint32_t length, void* context);
    static bool AcceptControlPacket(void* context, const uint8_t* packet, size_t length);
    static void OnControlPacket(void* context, const uint8_t* packet, size_t length);
    static void OnTunnelMessage(uint8_t* message, uint32_t length, void* context);

    void ImageAppearedCallback(const sCameraMessage& message);
    void ImageDisappearedCallback(const sCameraMessage& message);
    void ParameterChangedCallback(const sCameraMessage& message);
    void ErrorMessageCallback(const sCameraMessage& message, const uint8_t* bytes, uint32_t length);
    void ParameterRangeChangedCallback(const sCameraMessage& message);
    void DeliverResponse(const uint8_t* bytes, uint32_t length);

    ResultCode ReadVideoFrame(uint32_t index, uint32_t offset, uint8_t* buffer, uint32_t& length);
    ResultCode BulkRead(uint8_t* buffer, uint32_t length);

    std::mutex mDispatchLock;  // guards the two fields below
    std::condition_variable mDispatchDone;
    int mDispatching = 0;
    bool mDispatchStopped = false;
};

/// The multi-shot trace of the test mode: the images of a running burst get multi-shot tags.
struct sBurstTrace {
    int32_t mode = 0;
    uint32_t lastIndex = 0;
    uint32_t lastReadIndex = 0;
    uint32_t lastReadEnd = 0;
};
/// The process-wide trace under its lock.
sBurstTrace GetBurstTrace();
void UpdateBurstTrace(const std::function<void(sBurstTrace&)>& change);

}  // namespace CameraDevice
