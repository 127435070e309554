// The module-bus relay over the I2C relay page.
#include "camera/link/ModuleBusRelay.h"

#include "camera/link/HWInterface.h"
#include "camera/link/LinkCamera.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/Progress.h"

#include <algorithm>
#include <cstring>

namespace {

// Upper limit for a received length, so that the checks and the copy in ReceiveMessage stay inside
// the page's data area.
constexpr uint32_t kDataBytes = 32;
// A frame adds three leading bytes, a checksum and the end byte to the payload: 27 + 3 + 1 + 1 =
// 32.
constexpr uint32_t kLargestPayload = 27;  // the frame then fills the 32 data bytes
constexpr int32_t kBodyTypeClassic = 143;
// The classic value with bit 16 set as well: 0x10000 + 143. SetBodyTypeParameter tries it second.
constexpr int32_t kBodyTypeWithFlag = 0x1008F;

}  // namespace

CVNFQubrix2::CVNFQubrix2(CProgress* progress, CLinkCamera* camera, LogHook logHook, Sleep sleep)
    : progress_(progress), camera_(camera), logHook_(std::move(logHook)), sleep_(std::move(sleep))
{
}

// The device is asked for anew on each use and never kept, so callers must handle null whenever
// the camera has none.
CLinkDevice* CVNFQubrix2::Device() const
{
    return camera_ != nullptr ? camera_->GetCurrentDevice() : nullptr;
}

// A missing progress object counts as cancelled, so Connect cannot succeed without one.
bool CVNFQubrix2::Cancelled() const
{
    return progress_ == nullptr || progress_->IsCancelled();
}

// Reads into page_, the one page image all operations share. A caller that changes single fields
// reads first, so that the write sends the other fields back as the device had them. Returns -1
// without a device and -2 when the read fails.
int CVNFQubrix2::ReadRelayPage()
{
    CLinkDevice* device = Device();
    if (device == nullptr)
        return -1;
    uint32_t length = page_.GetTransferLength();
    return device->ReadData(CLinkDevice::kRelayPage, 0, page_.GetBuffer(), length) == 0 ? 0 : -2;
}

int CVNFQubrix2::WriteRelayPage()
{
    CLinkDevice* device = Device();
    if (device == nullptr)
        return -1;
    uint32_t length = page_.GetTransferLength();
    return device->WriteData(CLinkDevice::kRelayPage, 0, page_.GetBuffer(), length) == 0 ? 0 : -2;
}

// A missing device or a failed read counts as not busy, which lets WaitTransmitDone end instead of
// running to its limit.
bool CVNFQubrix2::IsTransmitBusy()
{
    CLinkDevice* device = Device();
    bool busy = false;
    if (device == nullptr || device->ReadParameterBool("Device:I2CTransmitBusy", busy) != 0)
        return false;
    return busy;
}

int CVNFQubrix2::SetBodyTypeParameter()
{
    CLinkDevice* device = Device();
    if (device == nullptr)
        return -1;
    // Only kNotSupported leads to the second value; another error is reported at once as -2.
    int32_t result = device->WriteParameterInt("Device:BodyType", kBodyTypeClassic);
    if (result == CLinkDevice::kNotSupported)
        result = device->WriteParameterInt("Device:BodyType", kBodyTypeWithFlag);
    return result == 0 ? 0 : -2;
}

// Returns 0 only when the relay reports a non-zero status after being opened. Every other outcome
// is 1, including a cancel, which is checked again after the long steps.
int CVNFQubrix2::Connect()
{
    if (camera_ == nullptr || !camera_->HasDeviceHolder())
        return 1;
    CHWInterface* transport = camera_->GetLinkTransport();
    if (transport == nullptr)
        return 1;
    // A transport that is already open is used as it is, without a log line.
    if (!transport->IsOpen()) {
        if (!transport->OpenDevice())
            return 1;
        if (logHook_)
            logHook_(0, "Camera connected!");
    }
    if (Device() == nullptr || Cancelled())
        return 1;
    if (SetBodyTypeParameter() != 0)
        return 1;
    // Three seconds pass between the body type write and the first access to the relay page.
    sleep_(3000);
    if (Cancelled() || ReadRelayPage() != 0 || Cancelled())
        return 1;
    page_.SetRelayOpen(1);
    if (WriteRelayPage() != 0)
        return 1;
    // Open and mode go out in two separate writes, the open first.
    page_.SetRelayMode(1);
    if (WriteRelayPage() != 0)
        return 1;
    // Changes the local image only; the read that follows fetches the status tested below.
    page_.SetRelayMode(0);
    if (ReadRelayPage() != 0 || Cancelled())
        return 1;
    if (page_.GetRelayStatus() != 0) {
        // Version 1 gives no bulk download, version 2 and above do.
        bulkCapable_ = page_.GetVersion() > 1;
        connected_ = true;
        return 0;
    }
    GetAlertPresenter()->Alert(GetLocalizedText("Q1FirmwareInfo", 13));
    connected_ = false;
    return 1;
}

// Closes the relay if it was connected and the page can be read. The result is 0 in any case, and
// the transport stays open.
int CVNFQubrix2::Disconnect()
{
    if (connected_ && ReadRelayPage() == 0) {
        page_.SetRelayOpen(0);
        WriteRelayPage();
    }
    connected_ = false;
    return 0;
}

// Leaves the relay disconnected, so Connect must succeed again before messages can be sent. The
// two seconds of waiting are skipped without a device.
int CVNFQubrix2::Reboot()
{
    if (Disconnect() == 0 && Device() != nullptr) {
        sleep_(1000);
        sleep_(1000);
    }
    return 0;
}

// The third message byte is the payload length. With a payload of 2, bytes 0 to 4 are copied, the
// checksum goes to 5 and 0xFF to 6, and the transmit length is 6: the end byte is not counted.
int CVNFQubrix2::SendMessage(const uint8_t* message)
{
    if (!Ready())
        return 1;
    uint32_t payload = message[2];
    if (payload > kLargestPayload)
        return 13;
    uint8_t* data = page_.GetDataBuffer();
    uint8_t checksum = 0;
    for (uint32_t i = 0; i < payload + 3; ++i) {
        data[i] = message[i];
        checksum ^= message[i];
    }
    data[payload + 3] = checksum;
    data[payload + 4] = 0xFF;
    page_.SetTransmitRequest(1);
    page_.SetTransmitLength(static_cast<uint8_t>(payload + 4));
    int result = WriteRelayPage();
    if (result == 0) {
        // Cleared in the local image so that a later write of the same page, such as the one in
        // SetWakeUp, does not request this frame again.
        page_.SetTransmitRequest(0);
        page_.SetTransmitLength(0);
        return 0;
    }
    // The frame never reached the bus.
    DebugLog("CVNFQubrix2::SendMessage() relay page write failed %d", result);
    return 5;
}

int CVNFQubrix2::WaitTransmitDone()
{
    if (!Ready())
        return 1;
    uint32_t start = static_cast<uint32_t>(camera_->GetMilliseconds());
    while (IsTransmitBusy()) {
        // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (static_cast<uint32_t>(camera_->GetMilliseconds()) - start > kTransmitBusyLimitMs)
            return 17;
        sleep_(1);
    }
    return 0;
}

// Returns 8 both when nothing has arrived and when the frame is damaged, so a caller cannot tell
// them apart by the result.
int CVNFQubrix2::ReceiveMessage(uint8_t* buffer)
{
    if (!Ready())
        return 1;
    if (ReadRelayPage() != 0 || !page_.IsReceiveReady())
        return 8;
    uint32_t length = std::min<uint32_t>(page_.GetReceiveLength(), kDataBytes);
    const uint8_t* data = page_.GetDataBuffer();
    // A frame is the message, its XOR checksum and 0xFF; anything else is no message.
    uint32_t payload = length >= 3 ? data[2] : 0;
    // A payload of 3 needs 8 bytes. With a length of 7 the frame is not whole, and neither the
    // loop nor the test below then looks at the bytes its payload length points to.
    bool whole = length >= 5 && payload + 5 <= length;
    uint8_t checksum = 0;
    for (uint32_t i = 0; whole && i < payload + 3; ++i)
        checksum ^= data[i];
    if (!whole || data[payload + 3] != checksum || data[payload + 4] != 0xFF) {
        DebugLog("CVNFQubrix2::ReceiveMessage() damaged frame of %u bytes dropped", length);
        return 8;
    }
    // The buffer must hold kMessageBytes. Clearing it first leaves zeros after a short frame; the
    // copy includes checksum and end byte.
    std::memset(buffer, 0, kMessageBytes);
    std::memcpy(buffer, data, length);
    return 0;
}

int CVNFQubrix2::SetWakeUp(bool on)
{
    if (!Ready())
        return 1;
    page_.SetTarget(on ? 1 : 2, true);
    // The target is reset only in the local image, so later page writes do not repeat the wake-up
    // request.
    if (WriteRelayPage() == 0)
        page_.SetTarget(0, true);
    return 0;
}

// The image goes first and the apply request follows only if that write succeeded, so a failed
// transfer is never applied.
int CVNFQubrix2::BulkDownload(const uint8_t* image, uint32_t size)
{
    if (!Ready())
        return 1;
    uint32_t length = size;
    int32_t result = Device()->WriteData(CLinkDevice::kBulkImage, 0, image, length);
    if (result != 0) {
        DebugLog("CVNFQubrix2::BulkDownload() image write failed 0x%08X", static_cast<uint32_t>(result));
        return 5;
    }
    page_.SetApplyRequest(1);
    if (WriteRelayPage() != 0)
        return 5;
    page_.SetApplyRequest(0);
    return 0;
}

// Both outputs are left untouched unless the result is 0.
int CVNFQubrix2::GetBulkStatus(int& status, int& progress)
{
    if (!Ready())
        return 1;
    // An unread status is a failed poll, never the last status again.
    if (ReadRelayPage() != 0)
        return 6;
    status = page_.GetResult1();
    progress = page_.GetResult2();
    return 0;
}
