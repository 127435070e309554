/*
 * Talks to one camera over USB along three paths. Requests are serialised, sent through the
 * messaging tunnel one at a time, and block the caller until the answer or a timeout. Incoming
 * control packets go back into the tunnel, and each message it completes runs on its own thread,
 * where it either wakes the waiting request or becomes an event for the callbacks. Capture bytes
 * come by bulk reads after a request has announced them, and live video frames come from the
 * device's stream buffer. Parameter values are cached until a write, a range query or a change
 * event replaces them. StopDispatch must finish before the tunnel and the waiter go away.
 */
#include "camera/device/CameraDeviceUSB.h"

#include "camera/device/CameraActions.h"
#include "camera/device/ParameterNames.h"
#include "cordexa/CameraDevice.h"
#include "cordexa/Debug.h"
#include "cordexa/MessagingTunnel.h"
#include "cordexa/StreamBuffer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace CameraDevice {
namespace {

constexpr uint16_t kHostTxEvent = 3;  // the signal of camera-to-host packets
constexpr size_t kDrainSize = 1 << 20;
constexpr unsigned kDrainLongMs = 200;
constexpr unsigned kDrainShortMs = 1;
constexpr size_t kLiveBlockSize = 0x100000;
constexpr unsigned kLiveBlockTimeoutMs = 600;
constexpr uint32_t kFrameSizeLarge = 27000000;
constexpr uint32_t kFrameSizeSmall = 11000000;
// The value of the sensor type parameter that selects kFrameSizeLarge in the live video notice;
// other values, and a type not yet read, get kFrameSizeSmall.
constexpr int32_t kLargeFrameSensor = 17;

// Shared by all devices in the process, so the burst state is not kept per camera.
std::mutex gBurstLock;  // guards gBurst
sBurstTrace gBurst;

// The tunnel's message buffers are released with free(), so a unique_ptr holding one needs this
// deleter instead of delete.
struct sFreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// Makes a tag character fit for the log: control characters and bytes from 0x80 become a dot, so
// the tag E, R, R, 0 prints as "ERR.". The cast gives the same result whether char is signed or
// not.
char Printable(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < ' ' || u >= 0x80 ? '.' : c;
}

// Converts only the first entry of the value; an empty value list gives false before front() is
// touched.
bool FirstInt(const sCameraParameter& value, int32_t& out)
{
    return !value.values.empty() && ConvertParameterToInt(value.values.front(), value.type, out) == kVarOK;
}

}  // namespace

// Returns a copy, so the caller can use it without the lock, but it may be out of date at once.
sBurstTrace GetBurstTrace()
{
    std::lock_guard<std::mutex> lock(gBurstLock);
    return gBurst;
}

// Runs the change under the lock, which makes a read followed by a write one step. The change must
// not call GetBurstTrace or UpdateBurstTrace: the mutex is not recursive and the thread would
// block on itself.
void UpdateBurstTrace(const std::function<void(sBurstTrace&)>& change)
{
    std::lock_guard<std::mutex> lock(gBurstLock);
    change(gBurst);
}

// --- construction ------------------------------------------------------------------------

CCameraDeviceUSB::CCameraDeviceUSB(USB::CameraDevice* device) : mDevice(device)
{
    AddChangedParameter(FullParameterName(kParamBodyType));
    AddChangedParameter(FullParameterName(kParamIso));
    mWaiter = std::make_unique<sRequestWaiter>();
    // With a null device there is no tunnel: Connected() is false and SendRequest ends with
    // kDeviceNoAnswer, so the object can still be built and destroyed.
    if (mDevice == nullptr) {
        mValid = false;
    } else {
        // Two contexts are passed here: messages come back with this object, while frames to send
        // carry the USB device. The tunnel is made before the packet callback is registered, so
        // the first packet already finds it.
        mTunnel = std::make_unique<apps_messaging_tunnel>(OnTunnelMessage, this, OnTunnelTransmit, mDevice,
                                                          apps_messaging_tunnel::TUNNEL_ENDPOINT_HOST, 42,
                                                          mDevice->TunnelVersion());
        mEventCallbackIds.push_back(mDevice->AddAsyncEventCallback(OnControlPacket, AcceptControlPacket, this));
    }
    // These two are kept out of the cache, so ReadParameter asks the camera for them on each call.
    mValueCache.NeverCache(FullParameterName(kParamOrientation));
    mValueCache.NeverCache(FullParameterName(kParamRunning));
}

// The order matters: dispatch threads use the waiter and this object, so they must have ended
// before either goes away.
CCameraDeviceUSB::~CCameraDeviceUSB()
{
    StopDispatch();
    mTunnel.reset();
    mWaiter.reset();
}

// Shuts the inputs in order: first no new packets, then no new message threads, then a wait for
// those still running, and last the stream. It must not be called from a dispatch thread, for
// instance inside an event callback, because it would wait for its own thread to end. A second
// call does no harm: the id list is empty and the count is already 0.
void CCameraDeviceUSB::StopDispatch()
{
    if (mDevice) {
        for (unsigned id : mEventCallbackIds)
            mDevice->RemoveAsyncEventCallback(id);
        mEventCallbackIds.clear();
    }
    {
        std::unique_lock<std::mutex> lock(mDispatchLock);
        // Set under the same lock that OnTunnelMessage takes to raise the count, so a message is
        // either counted and waited for, or dropped.
        mDispatchStopped = true;
        mDispatchDone.wait(lock, [this] { return mDispatching == 0; });
    }
    // The stream's callback points at this device: it must not outlive it.
    if (mDevice && mDevice->AsyncStreamStatus() > 0)
        mDevice->AsyncStopStream();
}

bool CCameraDeviceUSB::Connected() const
{
    return mDevice != nullptr && mDevice->Connected();
}

bool CCameraDeviceUSB::IsLiveViewRunning()
{
    std::lock_guard<std::mutex> lock(mLiveLock);
    return mLiveViewRunning;
}

bool CCameraDeviceUSB::IsLiveVideoOn()
{
    std::lock_guard<std::mutex> lock(mLiveLock);
    return mLiveVideoOn;
}

// --- the tunnel --------------------------------------------------------------------------

bool CCameraDeviceUSB::OnTunnelTransmit(const uint8_t* frame, uint32_t length, void* context)
{
    // The context is the USB device given to the tunnel in the constructor, not this object; the
    // cast must match that argument.
    return static_cast<USB::CameraDevice*>(context)->CtrlWrite(frame, length);
}

// Filters control packets before OnControlPacket sees them: a packet needs more than 3 bytes and
// must carry the camera-to-host signal in its first two bytes, low byte first.
bool CCameraDeviceUSB::AcceptControlPacket(void*, const uint8_t* packet, size_t length)
{
    if (length <= 3)
        return false;
    if (GetLe16(packet) == kHostTxEvent)
        return true;
    Core::debug_print("sig->header.signal != hostd_tx_event");
    return false;
}

void CCameraDeviceUSB::OnControlPacket(void* context, const uint8_t* packet, size_t length)
{
    auto* self = static_cast<CCameraDeviceUSB*>(context);
    if (self->mTunnel)
        self->mTunnel->receive_async(packet, static_cast<uint32_t>(length));
}

// Takes ownership of the message and hands it to a thread of its own, so a handler that blocks,
// drains the pipe or asks the camera does not hold up the packets its answer comes in. As the
// threads are independent, two events that arrive close together may be handled at the same time
// or in the other order.
void CCameraDeviceUSB::OnTunnelMessage(uint8_t* message, uint32_t length, void* context)
{
    auto* self = static_cast<CCameraDeviceUSB*>(context);
    std::unique_ptr<uint8_t, sFreeDeleter> owned(message);
    {
        std::lock_guard<std::mutex> lock(self->mDispatchLock);
        if (self->mDispatchStopped)
            return;
        // Counted before the thread starts; counting inside the thread would let StopDispatch see
        // 0 and return while a thread was about to run.
        ++self->mDispatching;
    }
    try {
        uint8_t* bytes = owned.get();
        std::thread([bytes, length, self] {
            DispatchMessage(bytes, length, self);
            // The notification is sent while the lock is held. The waiter in StopDispatch can then
            // not return, and let the condition variable be destroyed, before notify_all is done.
            std::lock_guard<std::mutex> lock(self->mDispatchLock);
            --self->mDispatching;
            self->mDispatchDone.notify_all();
        }).detach();
        // Given up only once the thread exists. If the constructor throws, the buffer still
        // belongs to this function and is freed here; otherwise DispatchMessage frees it.
        owned.release();
    } catch (const std::system_error&) {
        // No thread for this message: it is lost, and said so.
        Core::debug_print("thread constructor failed");
        // Takes the count back, since no thread will do it; otherwise StopDispatch would wait for
        // ever.
        std::lock_guard<std::mutex> lock(self->mDispatchLock);
        --self->mDispatching;
        self->mDispatchDone.notify_all();
    }
}

// Sorts a message by its kind, the third byte after the two-byte id: kinds from image appeared to
// range changed are events, anything else is taken as the answer to a request. A message under 3
// bytes gets kind 0 and is left to SendRequest's length check. The buffer is freed on return, so
// handlers must copy what they keep.
void CCameraDeviceUSB::DispatchMessage(uint8_t* message, uint32_t length, CCameraDeviceUSB* device)
{
    std::unique_ptr<uint8_t, sFreeDeleter> owned(message);
    if (message == nullptr)
        return;
    const uint8_t kind = length >= 3 ? message[2] : 0;
    const bool event = kind >= kMessageImageAppeared && kind <= kMessageParameterRangeChanged;
    if (!event) {
        if (device)
            device->DeliverResponse(message, length);
        return;
    }
    if (device == nullptr)
        return;
    // Each event's fields must be there; a shorter event is dropped.
    size_t needed = 3;
    // The three header bytes plus what the handler reads: a whole image record, four bytes of
    // error code, or one byte of parameter number. An error message of 6 bytes, for example, is
    // dropped because its code would be cut short.
    switch (kind) {
    case kMessageImageAppeared:
    case kMessageImageDisappeared: needed = 3 + kImageRecordSize; break;
    case kMessageErrorMessage: needed = 7; break;
    default: needed = 4; break;
    }
    if (length < needed) {
        Log("CCameraDeviceUSB::DispatchMessage() event 0x%02x of %u bytes dropped (needs %zu)", kind, length, needed);
        return;
    }
    const sCameraMessage parsed = sCameraMessage::Parse(message, length);
    switch (kind) {
    case kMessageImageAppeared: device->ImageAppearedCallback(parsed); break;
    case kMessageImageDisappeared: device->ImageDisappearedCallback(parsed); break;
    case kMessageParameterRangeChanged: device->ParameterRangeChangedCallback(parsed); break;
    case kMessageErrorMessage: device->ErrorMessageCallback(parsed, message, length); break;
    default: device->ParameterChangedCallback(parsed); break;
    }
}

// Hands the answer to the thread waiting in SendRequest. The bytes are copied because
// DispatchMessage frees the message as soon as it returns; whether the id fits is checked by the
// waiting side.
void CCameraDeviceUSB::DeliverResponse(const uint8_t* bytes, uint32_t length)
{
    std::lock_guard<std::mutex> lock(mWaiter->mutex);
    mWaiter->response.assign(bytes, bytes + length);
    mWaiter->received = true;
    mWaiter->wake.notify_one();
}

// Sends one request and replaces its bytes with the whole answer, header included; on failure they
// stay as they were. The request lock is held until the answer or the timeout, so other callers
// queue behind it. It must not run on the thread that delivers packets, as the answer could then
// not arrive.
ResultCode CCameraDeviceUSB::SendRequest(std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> request(mRequestLock);
    const sCameraMessage sent = sCameraMessage::Parse(bytes);
    {
        // The waiter is reset before sending, because the answer may come before this thread
        // starts to wait. The received flag then stays set and the wait returns at once.
        std::lock_guard<std::mutex> lock(mWaiter->mutex);
        mWaiter->id = sent.id;
        mWaiter->kind = sent.kind;
        mWaiter->body = sent.body;
        mWaiter->response.clear();
        mWaiter->received = false;
    }
    if (!mTunnel || !mTunnel->transmit(static_cast<uint32_t>(bytes.size()), bytes.data())) {
        Core::debug_print("Failed to send!");
        return kDeviceNoAnswer;
    }
    std::unique_lock<std::mutex> lock(mWaiter->mutex);
    // The deadline is fixed once on a steady clock, so neither spurious wake-ups nor a change of
    // the system time lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    if (!mWaiter->wake.wait_until(lock, deadline, [this] { return mWaiter->received; })) {
        Core::debug_print("Timeout waiting for response!");
        return kDeviceNoAnswer;
    }
    Core::debug_print("GOT RESPONSE!");
    // A message without its id and kind cannot answer anything.
    if (mWaiter->response.size() < 3 || GetLe16(mWaiter->response.data()) != sent.id)
        return kDeviceNoAnswer;
    bytes = std::move(mWaiter->response);
    mWaiter->response.clear();
    return kVarOK;
}

// Wraps a body in a message, sends it and returns only the body of the answer. The response is
// left untouched on failure.
ResultCode CCameraDeviceUSB::Request(uint8_t kind, std::vector<uint8_t> body, std::vector<uint8_t>& response)
{
    std::vector<uint8_t> bytes = sCameraMessage(kind, std::move(body)).Serialize();
    const ResultCode result = SendRequest(bytes);
    if (result != kVarOK)
        return result;
    response = sCameraMessage::Parse(bytes).body;
    return kVarOK;
}

// --- parameters --------------------------------------------------------------------------

void CCameraDeviceUSB::OnConnected()
{
    // The frame-ready notice runs on the bus thread and may not ask the camera: the sensor
    // type it needs is read here, once.
    sCameraParameter value;
    // If the read or the conversion fails, the stored type stays as it is; a later change event
    // for the parameter can still set it.
    int32_t sensor = 0;
    if (ReadParameter(FullParameterName(kParamSensorType), value) == kVarOK && FirstInt(value, sensor))
        mFrameSensorType.store(sensor);
}

// Answers from the cache when it can, but only while connected. A failed request leaves the
// caller's value alone, whereas an unreadable answer empties it and drops the cached entry.
ResultCode CCameraDeviceUSB::ReadParameter(const std::string& name, sCameraParameter& value)
{
    if (!Connected())
        return kDeviceNotConnected;
    if (mValueCache.Find(name, value))
        return kVarOK;
    std::vector<uint8_t> body;
    PutLe16(body, UsbParameterNumber(name));
    std::vector<uint8_t> response;
    const ResultCode result = Request(kMessageReadParameter, std::move(body), response);
    if (result != kVarOK)
        return result;
    sCameraParameter parsed;
    if (!ParseValueText(response.data(), response.size(), parsed)) {
        // A half-read value is no value.
        mValueCache.Erase(name);
        value = sCameraParameter{};
        return kDeviceValueMissing;
    }
    mValueCache.Put(name, parsed);
    value = std::move(parsed);
    return kVarOK;
}

ResultCode CCameraDeviceUSB::WriteParameter(const std::string& name, const sCameraParameter& value)
{
    if (!Connected())
        return kDeviceNotConnected;
    std::vector<uint8_t> body;
    PutLe16(body, UsbParameterNumber(name));
    const std::string text = FormatValueText(value, kMaxWriteValueText);
    body.insert(body.end(), text.begin(), text.end());
    std::vector<uint8_t> response;
    const ResultCode result = Request(kMessageWriteParameter, std::move(body), response);
    if (result != kVarOK)
        return result;
    uint32_t camera = 0;
    if (!ReadCameraResult(response, camera))
        return kDeviceNoAnswer;
    if (camera != 0) {
        PrintCamResult(camera, "WriteParameter");
        return kCameraRefused;
    }
    // Erased instead of replaced by the written value, so the cache does not claim a value the
    // camera has not reported. The next read asks for it, unless a change event has filled it in
    // first.
    mValueCache.Erase(name);
    return kVarOK;
}

ResultCode CCameraDeviceUSB::ListParameters(std::vector<std::string>& names)
{
    if (!Connected())
        return kDeviceNotConnected;
    std::vector<uint8_t> response;
    const ResultCode result = Request(kMessageListParameters, {}, response);
    if (result != kVarOK)
        return result;
    if (response.size() < 2)
        return kDeviceNoAnswer;
    // The announced count is limited to the entries that arrived: an answer of 10 bytes announcing
    // 100 gives (10 - 2) / 2 = 4. This keeps the loop inside the response.
    const size_t count = std::min<size_t>(GetLe16(response.data()), (response.size() - 2) / 2);
    for (size_t i = 0; i < count; ++i) {
        std::string_view name;
        // Numbers without a known name are left out. The names are added to what the caller's list
        // already holds.
        if (UsbParameterName(GetLe16(response.data() + 2 + 2 * i), name))
            names.push_back(FullParameterName(name));
    }
    return kVarOK;
}

ResultCode CCameraDeviceUSB::ControlParameter(const std::string& name, bool& canRead, bool& canWrite,
                                              sCameraParameterRange& range)
{
    if (!Connected())
        return kDeviceNotConnected;
    std::vector<uint8_t> body;
    PutLe16(body, UsbParameterNumber(name));
    std::vector<uint8_t> response;
    const ResultCode result = Request(kMessageControlParameter, std::move(body), response);
    if (result != kVarOK)
        return result;
    if (response.size() < 2)
        return kDeviceNoAnswer;
    // The answer starts with one byte for readable and one for writable; the range text follows
    // from the third byte.
    canRead = response[0] != 0;
    canWrite = response[1] != 0;
    sCameraParameterRange parsed;
    ParseRangeText(response.data() + 2, response.size() - 2, parsed);
    range = std::move(parsed);
    mValueCache.Erase(name);
    return kVarOK;
}

// --- actions -----------------------------------------------------------------------------

ResultCode CCameraDeviceUSB::CanDoAction(uint32_t action, void* argument)
{
    // Each failure here gives kDeviceFailed, so a caller cannot tell a lost connection or a
    // timeout from the camera's refusal.
    if (!Connected())
        return kDeviceFailed;
    bool countCode = false;
    std::vector<uint8_t> body = CanDoActionBody(action, argument, countCode);
    std::vector<uint8_t> response;
    if (Request(kMessageCanDoAction, std::move(body), response) != kVarOK)
        return kDeviceFailed;
    uint32_t camera = 0;
    if (!ReadCameraResult(response, camera))
        return kDeviceFailed;
    // The argument may be cast only because countCode is tested first: the code relies on
    // CanDoActionBody setting it just for a take-picture argument that is there.
    const bool counted = countCode && static_cast<const sTakePictureArgument*>(argument)->remoteTriggerCount > 1;
    if (camera == 0) {
        if (counted)
            std::fprintf(stderr, "Can do action %d\n", static_cast<int>(action));
        Core::debug_print_func(4, "CanDoAction", "Can do action");
        return kVarOK;
    }
    if (counted)
        std::fprintf(stderr, "Can't do action %d\n", static_cast<int>(action));
    Core::debug_print_func(4, "CanDoAction", "Can't do action %d", static_cast<int>(action));
    // Result 11 is returned as a failure like the others, but without the extra result line in the
    // log.
    if (camera != 11) {
        char context[40];
        std::snprintf(context, sizeof context, "CanDoAction(%d)", static_cast<int>(action));
        PrintCamResult(camera, context);
    }
    return kDeviceFailed;
}

ResultCode CCameraDeviceUSB::Action(uint32_t action, void* argument)
{
    if (!Connected())
        return kDeviceNotConnected;
    // For a remote trigger with a shutter time above 2 s and at most one current image, the
    // argument gets an extra wait in milliseconds: 2.5 s gives 2500, exactly 2 s leaves it
    // unchanged. Both values come from the cache only, so no request delays the trigger; if either
    // is not cached, the wait stays as the caller set it.
    if (action == kTakePictureAction && argument != nullptr) {
        auto& take = *static_cast<sTakePictureArgument*>(argument);
        sCameraParameter shutter;
        sCameraParameter images;
        double seconds = 0;
        int32_t count = 0;
        if (take.remoteTriggerCount >= 1 && mValueCache.Find(FullParameterName(kParamShutter), shutter) &&
            !shutter.values.empty() &&
            ConvertParameterToDouble(shutter.values.front(), shutter.type, seconds) == kVarOK && seconds > 2 &&
            mValueCache.Find(FullParameterName(kParamCurrentImages), images) && FirstInt(images, count) && count <= 1)
            take.extraWait = static_cast<int32_t>(seconds * 1000);
    }
    // Clears old bytes from the data pipe before live video starts, so they are not taken for its
    // first data. With live view already running the pipe is left alone, as a drain would eat
    // frames.
    if (action == kLiveVideoAction && argument != nullptr) {
        const uint8_t mode = static_cast<const uint8_t*>(argument)[0];
        if (mode != 0 && mode != 3 && !IsLiveViewRunning())
            DrainDataIn(false);
    }
    // For a delete, the camera is asked first, as a separate request that is finished before the
    // action itself is sent. The answer goes into the action's body; the test order spares other
    // actions this round trip.
    const bool deleteAllowed = action == kDeleteAction && argument != nullptr && CanDoAction(action, argument) == kVarOK;
    std::vector<uint8_t> response;
    const ResultCode result = Request(kMessageAction, ActionBody(action, argument, deleteAllowed), response);
    if (result != kVarOK)
        return result;
    uint32_t camera = 0;
    if (!ReadCameraResult(response, camera))
        return kDeviceNoAnswer;
    if (camera != 0) {
        char context[32];
        std::snprintf(context, sizeof context, "Action(%d)", static_cast<int>(action));
        PrintCamResult(camera, context);
        return kCameraRefused;
    }
    return kVarOK;
}

// --- data --------------------------------------------------------------------------------

void CCameraDeviceUSB::DrainDataIn(bool longTimeout)
{
    if (!mDevice)
        return;
    // The bytes are dropped: the buffer needs no clearing.
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[kDrainSize]);
    // Reads until one read fails, so even an empty pipe costs one timeout: about 1 ms in the short
    // form and 200 ms in the long one.
    while (mDevice->DataRead(scratch.get(), kDrainSize, longTimeout ? kDrainLongMs : kDrainShortMs)) {
    }
}

// The length goes in by value, so a caller's length keeps the requested size after a success. The
// stream status is logged on failure, because a running stream competes for the same data.
ResultCode CCameraDeviceUSB::BulkRead(uint8_t* buffer, uint32_t length)
{
    Core::debug_print_func(4, "ReadData", "Doing ReadData %p, %d", static_cast<void*>(buffer),
                           static_cast<int>(length));
    if (mDevice->DataRead(buffer, length, kDataReadTimeoutMs))
        return kVarOK;
    Core::debug_print_func(4, "ReadData", "======================== DATA READ FAILURE!!! =====================");
    Log("CCameraDeviceUSB::ReadData() AsyncStreamStatus = %d", mDevice->AsyncStreamStatus());
    return kDeviceNoAnswer;
}

// Reads a block by kind. Video frames and test results have their own sources; the rest is
// announced by a request and then read from the bulk pipe. Except for file allocation data, the
// request is sent only at offset 0, and later offsets just go on reading the pipe. Blocks must
// therefore be read in stream order, without gaps and without another read between them.
ResultCode CCameraDeviceUSB::ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length)
{
    if (!Connected())
        return kDeviceNotConnected;
    const int32_t kind = LocationKind(location);
    const uint32_t index = LocationIndex(location);
    if (kind == kVideoMemoryCameraData)
        return ReadVideoFrame(index, offset, buffer, length);
    if (kind == kTestCmdData) {
        size_t n = length;
        if (!mDevice->GetTestResult(buffer, n))
            return kCameraRefused;
        length = static_cast<uint32_t>(n);
        return kVarOK;
    }
    if (kind != kImageMemoryCameraData && kind != kFileAllocationCameraData)
        std::fprintf(stderr, "ReadData() spec.type %d\n", static_cast<int>(kind));
    // Only calibration and file allocation requests name a length; for the other kinds 0 is sent,
    // and the caller's length only sizes the bulk read.
    const uint32_t requested =
        kind == kCalibrationCameraData || kind == kFileAllocationCameraData ? length : 0;
    if (offset == 0 || kind == kFileAllocationCameraData) {
        // Leftovers of an earlier transfer would be read as the start of this one. If the index is
        // the one read last, for example 7 after 7, the drain waits up to 200 ms for stragglers
        // instead of 1 ms.
        DrainDataIn(static_cast<uint32_t>(mLastDataIndex) == index);
        Core::debug_print_func(4, "ReadData", "sending DATA_SEND_REQUEST");
        std::vector<uint8_t> response;
        if (Request(kMessageDataSendRequest, LocationDataRequest(uint32_t(kind), index, offset, requested),
                    response) == kVarOK) {
            uint32_t camera = 0;
            // Only a refusal by the camera ends the read here. When the request got no usable
            // answer, the bulk read below decides whether data come.
            if (ReadCameraResult(response, camera) && camera != 0)
                return DataRequestRefused(camera);
        }
        Core::debug_print_func(4, "ReadData", "recevied DATA_SEND_REQUEST");
    }
    if (kind == kImageMemoryCameraData) {
        mLastDataIndex = static_cast<int32_t>(index);
        int status = mDevice->AsyncStreamStatus();
        // A status above 0 means the live stream is still active. It gets up to 650 ms, checked
        // every 10 ms, to end by itself, and is then stopped so that it does not compete with the
        // image read.
        if (status > 0) {
            Log("CCameraDeviceUSB::ReadData() AsyncStreamStatus = %d", status);
            const uint32_t start = Now();
            while (status > 0 && Now() - start < 650) {
                Sleep(10);
                status = mDevice->AsyncStreamStatus();
            }
            Log("CCameraDeviceUSB::ReadData() Delayed for %u %d", Now() - start, status);
            if (status > 0)
                Log("CCameraDeviceUSB::ReadData() Stop %c", mDevice->AsyncStopStream() ? 'T' : 'F');
        }
    }
    return BulkRead(buffer, length);
}

ResultCode CCameraDeviceUSB::ReadFileData(const std::string& fileName, uint32_t offset, uint8_t* buffer,
                                          uint32_t& length)
{
    if (!Connected())
        return kDeviceNotConnected;
    if (fileName.size() > 255)
        return kDeviceInvalidArgument;
    Core::debug_print_func(4, "ReadData", "sending DATA_SEND_REQUEST");
    std::vector<uint8_t> response;
    if (Request(kMessageDataSendRequest, FileDataRequest(fileName, offset, length), response) == kVarOK) {
        uint32_t camera = 0;
        if (ReadCameraResult(response, camera) && camera != 0)
            return DataRequestRefused(camera);
    }
    Core::debug_print_func(4, "ReadData", "recevied DATA_SEND_REQUEST");
    // Forgets the last image index, so the next ReadData with another index than 0 uses the short
    // drain.
    mLastDataIndex = 0;
    return BulkRead(buffer, length);
}

ResultCode CCameraDeviceUSB::WriteData(Location location, uint32_t, const uint8_t* bytes, uint32_t& length)
{
    if (!Connected())
        return kDeviceNotConnected;
    if (LocationKind(location) == kTestCmdData)
        return mDevice->SendTestCmd(bytes, length) ? kVarOK : kCameraRefused;
    return kVarOK;
}

// --- live video --------------------------------------------------------------------------

void CCameraDeviceUSB::LiveVideoFrameAvailable(int state)
{
    int level = -1;
    if (!GetDebugInt("LogLiveVideo", level))
        level = -1;
    // Taken from the atomic copy, because this runs on the bus thread, where a request to the
    // camera would wait for an answer that thread has to deliver.
    const int32_t sensor = mFrameSensorType.load();
    // Held to the end, through the image callback as well. The callback must not ask
    // IsLiveViewRunning or IsLiveVideoOn, or read a video frame, on this thread: each takes the
    // same lock.
    std::lock_guard<std::mutex> lock(mLiveLock);
    bool running = mLiveViewRunning;
    switch (state) {
    case 0:
    case 4:
    case 5:
        Log("LiveVideoFrameAvailable(%d) %c", state, running ? 'T' : 'F');
        running = false;
        break;
    case 1:
    case 3:
        if (level > 1)
            Log("LiveVideoFrameAvailable(%d) %c", state, running ? 'T' : 'F');
        break;
    case 2:
        if (mImageCallbacks[kLiveVideoCallback]) {
            if (level > 1)
                Log("LiveVideoFrameAvailable(FRAME_DETECTED) %c", running ? 'T' : 'F');
            sCameraDeviceImage notice;
            notice.kind = kVideoMemoryCameraData;
            notice.index = 0;
            // A nominal size chosen by sensor type, not the measured size of this frame.
            // ReadVideoFrame checks reads against the real size.
            notice.size = sensor == kLargeFrameSensor ? kFrameSizeLarge : kFrameSizeSmall;
            notice.state = 3;
            notice.tag = {0, 'v', 'i', 'd'};
            mImageCallbacks[kLiveVideoCallback](notice);
            // Live view counts as running only from the first frame that had a callback to go to,
            // and ReadVideoFrame refuses reads until then.
            running = true;
        } else {
            Log("LiveVideoFrameAvailable() No callback");
        }
        break;
    default: break;
    }
    if (running != mLiveViewRunning) {
        Core::debug_print_func(1, "LiveVideoFrameAvailable", "Notify lumigrade about live view mode change. %d",
                               running ? 1 : 0);
        mLiveViewRunning = running;
    }
}

ResultCode CCameraDeviceUSB::ReadVideoFrame(uint32_t index, uint32_t offset, uint8_t* buffer, uint32_t& length)
{
    if (!IsLiveViewRunning()) {
        Core::debug_print_func(1, "ReadData", "Can't read data when live view is not running");
        return kDeviceDataKindNotAccessible;
    }
    // Decides between a fresh frame and the held one. At offset 0, index 0 takes a new frame each
    // time, while another index takes one only if it differs from the held index. A frame read in
    // pieces thus stays the same: (5, 0) fetches it and (5, 4096) continues in it, but (6, 4096)
    // is refused because no frame 6 was started.
    if (mStreamBuffer == nullptr || (offset == 0 && (index == 0 || int32_t(index) != mStreamIndex))) {
        USB::StreamBuffer* frame = nullptr;
        if (!mDevice->GetStreamBuffer(&frame)) {
            mStreamBuffer = nullptr;
            return kDeviceNotAvailable;
        }
        mStreamBuffer = frame;
        mStreamIndex = static_cast<int32_t>(index);
    } else if (offset > 0 && int32_t(index) != mStreamIndex) {
        return kCameraRefused;
    }
    const size_t total = mStreamBuffer->TotalSize();
    // The sum is made in 64 bits: offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and
    // pass the test. A read past the end fails as a whole and copies nothing.
    if (total < uint64_t(offset) + length) {
        Core::debug_print_func(4, "ReadData", "Tried to read more data than the buffer contains. %d %d",
                               static_cast<int>(length), static_cast<int>(total));
        return kDeviceNotAvailable;
    }
    Core::debug_print_func(4, "ReadData", "Read %d bytes from %p with offset %d (indexId: %d)",
                           static_cast<int>(length), static_cast<const void*>(mStreamBuffer->Data()),
                           static_cast<int>(offset), static_cast<int>(index));
    std::memcpy(buffer, mStreamBuffer->Data() + offset, length);
    return kVarOK;
}

// --- events ------------------------------------------------------------------------------

void CCameraDeviceUSB::ImageAppearedCallback(const sCameraMessage& message)
{
    const ImageCallback callback = GetImageCallback(kCompleteImageCallback);
    if (!callback)
        return;
    sCameraDeviceImage image;
    if (!ParseImageRecord(message.body, image))
        return;
    // Numbers the images of a burst in their tags. With mode 3 and a first index of 10, lastIndex
    // becomes 10 + 3 - 1 = 12, and images 10, 11 and 12 get M0/3, M1/3 and M2/3; the last one
    // switches the mode off. An index beyond lastIndex ends the burst and keeps its own tag. A
    // lastIndex of 0 means that the burst has not seen an image yet.
    UpdateBurstTrace([&image](sBurstTrace& burst) {
        if (burst.mode != 0 && burst.lastIndex == 0)
            burst.lastIndex = image.index + uint32_t(burst.mode) - 1;
        if (burst.mode != 0 && burst.lastIndex >= image.index) {
            image.tag = {'M', static_cast<char>('0' + burst.mode - int32_t(burst.lastIndex - image.index) - 1), '/',
                         static_cast<char>('0' + burst.mode)};
            if (image.index == burst.lastIndex)
                burst.mode = 0;
        } else if (burst.mode != 0) {
            burst.mode = 0;
        }
    });
    // Called after the trace lock is released, so the consumer may use the burst trace itself.
    callback(image);
    std::fprintf(stderr, "BURST: ImageAppearedCallback {%d,%u, %u, %d %c%c%c%c}\n", image.kind, image.index,
                 image.size, image.state, Printable(image.tag[0]), Printable(image.tag[1]), Printable(image.tag[2]),
                 Printable(image.tag[3]));
}

void CCameraDeviceUSB::ImageDisappearedCallback(const sCameraMessage& message)
{
    sCameraDeviceImage image;
    if (!ParseImageRecord(message.body, image))
        return;
    // The callback is fetched as a copy, so it stays valid during the call even if another one is
    // set meanwhile.
    if (const ImageCallback callback = GetImageCallback(kImageGoneCallback))
        callback(image);
    const sBurstTrace burst = GetBurstTrace();
    std::fprintf(stderr, "BURST: ImageDisappearedCallback %u (%u %u)\n", image.index, burst.lastReadIndex,
                 burst.lastReadEnd);
    Core::debug_print_func(1, "ImageDisappearedCallback", "camera notified about image disappeared with index: %d",
                           static_cast<int>(image.index));
}

void CCameraDeviceUSB::ParameterChangedCallback(const sCameraMessage& message)
{
    if (!mParameterChanged || message.body.empty())
        return;
    // Events carry the parameter number in one byte, unlike requests, which use two; the value
    // text follows directly.
    const uint8_t number = message.body[0];
    sCameraParameter value;
    ParseValueText(message.body.data() + 1, message.body.size() - 1, value);
    std::string_view name;
    const bool named = UsbParameterName(number, name);
    // Done before the name is looked at, so the mark does not depend on the number having a known
    // name.
    if (number == 49)
        mImageListStale = true;
    if (named)
        ParameterChanged(FullParameterName(name), value);
}

void CCameraDeviceUSB::ParameterChanged(const std::string& name, const sCameraParameter& value)
{
    Core::debug_print_func(4, "ParameterChanged", "ParameterChanged");
    // The cache is filled before any callback runs, so a consumer that reads the parameter in its
    // callback gets the new value.
    mValueCache.Put(name, value);
    int32_t v = 0;
    if (name == FullParameterName(kParamSensorType) && value.type == kParameterInt && FirstInt(value, v))
        mFrameSensorType.store(v);
    if (name == FullParameterName(kParamLiveVideo) && value.type == kParameterInt && FirstInt(value, v)) {
        if (v == 1 && mDevice) {
            if (IsDebugKey("LogLiveVideo"))
                Log("CCameraDeviceUSB::ParameterChanged LV running");
            // The transfer size, count and timeout must be set before the stream starts, since
            // starting it puts them to use.
            mDevice->AsyncTransferSetup(kLiveBlockSize, 1, kLiveBlockTimeoutMs);
            mDevice->AsyncStartStream(
                [this](USB::AsyncBulkEndpoint::StreamState state) { LiveVideoFrameAvailable(static_cast<int>(state)); });
        } else if (v == 0 && mDevice) {
            mDevice->AsyncStopStream();
            // The library lets go of the state callback before the stream ends, so the end
            // is told here.
            LiveVideoFrameAvailable(USB::AsyncBulkEndpoint::NOT_RUNNING);
            DrainDataIn(false);
        }
        // Locked only now, because LiveVideoFrameAvailable above takes the same lock. Any value
        // but 0 counts as on, though only 1 starts the stream.
        std::lock_guard<std::mutex> lock(mLiveLock);
        mLiveVideoOn = v != 0;
    } else if (name == FullParameterName(kParamMirroPosition) && IsLiveVideoOn()) {
        Core::debug_print_func(4, "ParameterChanged", "Parameter changed (%s) callback was ignored!", name.c_str());
        // While live video is on, mirror position changes reach the cache but not the consumer.
        return;
    }
    if (mParameterChanged)
        mParameterChanged(std::string(name), sCameraParameter(value));
    else
        Core::debug_print_func(4, "ParameterChanged", "Parameter changed (%s) callback was ignored!", name.c_str());
}

void CCameraDeviceUSB::ErrorMessageCallback(const sCameraMessage& message, const uint8_t* bytes, uint32_t length)
{
    uint32_t code = 0;
    if (!ReadCameraResult(message.body, code))
        return;
    PrintCamResult(code, "ErrorMessageCallback");
    std::string dump = "BURST: ErrorMessageCallback " + std::to_string(length);
    char piece[8];
    // At most 64 bytes are dumped, which bounds the log line whatever the message length.
    for (uint32_t i = 0; i < length && i < 64; ++i) {
        std::snprintf(piece, sizeof piece, " 0x%x", bytes[i]);
        dump += piece;
    }
    std::fprintf(stderr, "%s\n", dump.c_str());
    // Errors reach the consumer through the image-gone callback, as an image in which only the tag
    // is set. Code 15 gives ERR; others give E and the low byte in hex, so 5 gives E05 and 0x11A
    // gives E1A. Higher bits are lost in the tag, but the full code goes to PrintCamResult.
    if (const ImageCallback callback = GetImageCallback(kImageGoneCallback)) {
        sCameraDeviceImage image;
        if (code == 15) {
            image.tag = {'E', 'R', 'R', 0};
        } else {
            char tag[8];
            std::snprintf(tag, sizeof tag, "E%02X", code & 0xFF);
            image.tag = {tag[0], tag[1], tag[2], 0};
        }
        callback(image);
    }
}

// Only the parameter's name is passed on, not the new range; a consumer gets that through
// ControlParameter. Numbers without a name are dropped.
void CCameraDeviceUSB::ParameterRangeChangedCallback(const sCameraMessage& message)
{
    if (message.body.empty())
        return;
    const uint8_t number = message.body[0];
    std::string_view name;
    if (!UsbParameterName(number, name))
        return;
    const std::string full = FullParameterName(name);
    Core::debug_print_func(4, "ParameterRangeChangedCallback", "Parameter Range Changed, param: %d, %s", number,
                           full.c_str());
    ParameterRangeChanged(full);
}

void CCameraDeviceUSB::ParameterRangeChanged(const std::string& name)
{
    Core::debug_print_func(4, "ParameterRangeChanged", "ParameterRangeChanged");
    if (mRangeChanged)
        mRangeChanged(name);
}

}  // namespace CameraDevice
