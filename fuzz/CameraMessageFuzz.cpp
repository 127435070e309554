// Plays the fuzzer's bytes as what a USB camera sends the host. Byte 0 picks the reader:
//   0: the rest is one complete camera message, dispatched to a device with every callback
//      set (events and responses alike);
//   1: a parameter value text;  2: a parameter range text;
//   3: a card listing block (byte 1 caps the entries taken).
// Nothing may read past the bytes given or allocate by a count read from them.
#include "camera/device/CameraDeviceUSBx.h"
#include "camera/device/CameraMessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace CameraDevice;

namespace {

CCameraDeviceUSBx& Device()
{
    static CCameraDeviceUSBx* device = [] {
        auto* d = new CCameraDeviceUSBx(nullptr);
        auto take = [](sCameraDeviceImage image) {
            volatile uint32_t sink = image.index + image.size;
            (void)sink;
            return true;
        };
        d->SetImageCallback(take, kCompleteImageCallback);
        d->SetImageCallback(take, kLiveVideoCallback);
        d->SetParameterChangedCallback([](const std::string& name, const sCameraParameter& value) {
            volatile size_t sink = name.size() + value.values.size();
            (void)sink;
        });
        d->SetRangeChangedCallback([](const std::string& name) {
            volatile size_t sink = name.size();
            (void)sink;
        });
        return d;
    }();
    return *device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 4) {
    case 0: {
        // The dispatcher owns a C heap block of exactly the message's bytes.
        auto* message = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
        if (n > 0)
            std::memcpy(message, rest, n);
        CCameraDeviceUSB::DispatchMessage(message, static_cast<uint32_t>(n), &Device());
        break;
    }
    case 1: {
        sCameraParameter value;
        if (ParseValueText(rest, n, value)) {
            const std::string text = FormatValueText(value, 1 << 20);
            sCameraParameter back;
            if (!text.empty() && (!ParseValueText(text, back) || back.values != value.values))
                std::abort();
        }
        break;
    }
    case 2: {
        sCameraParameterRange range;
        ParseRangeText(rest, n, range);
        uint64_t bound = 0;
        RangeMinimum(range, bound);
        RangeMaximum(range, bound);
        break;
    }
    default: {
        if (n == 0)
            break;
        uint32_t count = 0;
        const auto entries = ParseCardListing(rest + 1, n - 1, rest[0], count);
        if (entries.size() > (n - 1) / kCardEntrySize)
            std::abort();
        break;
    }
    }
    return 0;
}
