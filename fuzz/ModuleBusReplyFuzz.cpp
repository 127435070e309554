// Replies on the camera's module bus come from modules the host does not control: any
// bytes may arrive as one. Each input is a run of replies (a length byte, then up to that
// many message bytes) handed to the download's exchanges, tests and mode detection, which
// must use a reply only within the length it carries.
#include "camera/link/FirmwareDownload.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

class CReplayRelay : public CVNFQubrix {
public:
    CReplayRelay(const uint8_t* data, size_t size)
    {
        size_t at = 0;
        while (at < size) {
            size_t length = std::min<size_t>(data[at], size - at - 1);
            replies_.emplace_back(data + at + 1, data + at + 1 + length);
            at += 1 + length;
        }
    }
    int Connect() override { return 0; }
    int Disconnect() override { return 0; }
    bool IsConnected() const override { return true; }
    int SendMessage(const uint8_t*) override { return 0; }
    int WaitTransmitDone() override { return replies_.empty() ? 17 : 0; }
    int ReceiveMessage(uint8_t* buffer) override
    {
        if (replies_.empty())
            return 8;
        std::memset(buffer, 0, kMessageBytes);
        const auto& reply = replies_.front();
        std::copy_n(reply.begin(), std::min<size_t>(reply.size(), kMessageBytes), buffer);
        replies_.pop_front();
        return 0;
    }
    int SetWakeUp(bool) override { return 0; }
    bool SupportsBulkDownload() override { return false; }
    int BulkDownload(const uint8_t*, uint32_t) override { return 2; }
    int GetBulkStatus(int&, int&) override { return 2; }
    uint8_t GetOwnAddress() override { return 0x50; }
    int Reboot() override { return 0; }

private:
    std::deque<std::vector<uint8_t>> replies_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint32_t now = 0;
    CVNFLib lib(std::make_unique<CReplayRelay>(data, size), [&now] { return now; },
                [&now](uint32_t ms) { now += ms; }, nullptr, false, {});
    uint8_t r1 = 0, r2 = 0, r3 = 0;
    lib.ModTestRequest(0x84, 0x50, 1, 0, 0, 0, r1, r2, r3, 10);
    uint8_t read[8] = {};
    lib.ModMemoryRequest(0x84, 0x50, 1, 2, 8, 0x100, read, nullptr);
    uint8_t list[9] = {};
    lib.ReadModuleList(0x50, list);
    CVNFPackage::sTest test;
    lib.RunSerialNumberTest(test, "", "");
    int mode = 0;
    lib.SendModTestRequest(mode);
    return 0;
}
