// The camera link over a simulated back that answers with the fuzzer's bytes: INQUIRY and
// every mode page read take their reply from the input, and every accessor of every page
// class runs over what arrived. Input: chunks of [length u16 LE][bytes], one per reply.
#include "SimBack.h"
#include "camera/link/CameraHW.h"
#include "camera/link/HWInterfaceSCSITaskMac.h"
#include "camera/link/ModePages.h"
#include "camera/link/ProtocolGenerations.h"
#include "camera/link/VarnelholmHW.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Supplies the state and identity that the base class asks for through its virtual getters. Both
// are plain members, so they start afresh with each input and live exactly as long as the object.
class CFuzzCameraHW : public CCameraHW {
public:
    using CCameraHW::CCameraHW;
    sHWState* GetHWState() override { return &state; }
    sDeviceIdentity* GetDeviceIdentity() override { return &identity; }
    sHWState state;
    sDeviceIdentity identity;
};

// A cursor over the fuzzer's input, which it does not own. All handlers share the one cursor, so
// the order in which the link issues commands decides which chunk answers which command.
struct sReplies {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    std::vector<uint8_t> Next()
    {
        // The position never passes the size, so this subtraction cannot wrap. A lone trailing
        // byte is not consumed, and each later call returns an empty reply too.
        if (size - at < 2)
            return {};
        // Low byte first: the bytes 2C 01 give 300.
        size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        // A chunk that claims 300 bytes with 10 left is cut to those 10, which also ends the
        // input.
        length = std::min(length, size - at);
        std::vector<uint8_t> bytes(data + at, data + at + length);
        at += length;
        return bytes;
    }
};


void Walk(CModePage& page)
{
    // Every offset a page class may touch lies below 200; each must stay in bounds.
    for (uint32_t offset = 0; offset < 200; ++offset) {
        page.Get8(offset);
        page.Get16(offset);
        page.Get32(offset);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Declared before the rig because the handlers installed below hold a reference to it.
    sReplies replies{data, size};
    backsim::CSimRig rig;
    // The backend and time source are set on the class, not on one transport. The reset before and
    // after each run keeps one input from affecting the next.
    CHWInterfaceSCSITaskMac::ResetProcessState();
    CHWInterfaceSCSITaskMac::SetScsiBackend(rig.MakeBackend());
    CHWInterfaceSCSITaskMac::SetTimeSource(rig.ClockFunction(), rig.SleepFunction());
    {
        // The inner block destroys the protocol objects and the transport while the rig is still
        // alive, ahead of the final reset.
        sScsiDeviceInfo info;
        info.node = "/dev/sg0";
        info.vendor = "Varnelho";
        info.interconnect = "FireWire";
        backsim::CSimBack& back = rig.Arrive(info);
        back.SetHandler(0x12, [&](backsim::CSimBack&, const sScsiCommand&, const uint8_t*) {
            backsim::sReply reply;
            reply.data = replies.Next();
            return reply;
        });
        // The handler ignores the page code. A page read as header first and then whole takes two
        // chunks, so the two answers may contradict each other.
        for (uint8_t code = 0x20; code <= 0x33; ++code)
            back.SetPageHandler(code, [&](backsim::CSimBack&, uint8_t) { return replies.Next(); });

        CHWInterfaceSCSITaskMac transport;
        transport.SetDeviceID(CDeviceID(9, 0), false);
        CFuzzCameraHW hw(nullptr);
        hw.SetClock([&] { return static_cast<uint32_t>(rig.Now()); });
        // Waiting only advances simulated time, so retries and timeouts cost no real time.
        hw.SetSleep([&](uint32_t ms) { rig.Advance(ms); });
        hw.SetInterface(&transport);
        hw.CheckDevice(false);

        // Three text getters below receive this array without its size, so none of them may write
        // more than 16 bytes.
        char text[16];
        CModePageDeviceID2 device;
        // The result of this and the later page reads is ignored on purpose: the accessors must
        // also cope with a page whose read failed or came back short.
        hw.ReadModePage(device, 0x20);
        device.GetIdText(text);
        Walk(device);
        // Page 0x21 is read twice, in a short and a long form. The seeds hold an answer for each,
        // in this order.
        CModePageShortStatus shortStatus(8);
        hw.ReadModePage(shortStatus, 0x21);
        CModePageStatus2 status(true);
        hw.ReadModePage(status, 0x21);
        status.GetDateTime();
        status.GetDataLength();
        Walk(status);
        CModePageMemory2 memory;
        hw.ReadModePage(memory, 0x22);
        sMemorySlot slot;
        // The bound is inclusive, so one index past the reported count is tried as well: a count
        // of 3 asks for slots 0 to 3.
        for (uint32_t i = 0; i <= memory.GetMemorySlotCount(); ++i)
            memory.GetMemorySlot(i, 10, slot);
        CModePageCapture2 capture(true);
        hw.ReadModePage(capture, 0x23);
        capture.SetOrientationAngle(100);
        capture.SetCaptureRange(1, 2, 3);
        capture.GetCaptureValue102();
        Walk(capture);
        CModePageEEPROM eeprom(false);
        hw.ReadModePage(eeprom, 0x24);
        sMultiShotBlock block;
        eeprom.GetMultiShotBlock(block);
        uint32_t rawLength = 0;
        const uint8_t* raw = eeprom.GetRawData(rawLength);
        // Reading the last byte claimed exposes a length larger than the memory behind it, and
        // volatile keeps the read from being optimised away. The zero check matters because
        // rawLength - 1 would wrap.
        volatile uint8_t sink = raw != nullptr && rawLength > 0 ? raw[rawLength - 1] : 0;
        (void)sink;
        CModePageCameraBody2 body(false);
        hw.ReadModePage(body, 0x25);
        uint32_t ranges[6];
        body.GetLensRanges(ranges);
        body.GetEvAdjust();
        body.SetEvAdjust(-1.5);
        body.GetStep();
        CModePageLiveVideoCF live;
        hw.ReadModePage(live, 0x26);
        CModePageCard card;
        hw.ReadModePage(card, 0x27);
        card.GetCardText(text);
        CModePageCardFAT fat;
        hw.ReadModePage(fat, 0x2A);
        fat.GetVolumeLabel(text);
        CModePageLogicalDisk disk(0);
        hw.ReadModePage(disk, 0x2B);
        Walk(disk);
        CModePageI2Crelay2 relay(false);
        hw.ReadModePage(relay, 0x2D);
        // A buffer that is not null must hold at least 32 writable bytes.
        if (uint8_t* buffer = relay.GetDataBuffer())
            buffer[31] ^= 1;
        relay.GetBodyCode();
        CModePageSystemStatus system;
        hw.ReadModePage(system, 0x33);
        for (uint32_t i = 0; i <= system.GetMemorySlotCount(); ++i)
            system.GetMemorySlot(i, slot);
        system.GetOrientation();
        uint8_t copy[19];
        system.CopyStatusBlock(copy, sizeof copy);
        Walk(system);
        // Sends the page back with whatever the input left in it, so the write path sees odd
        // contents too.
        hw.WriteModePage(system, 0x33, true);

        // The classic protocol object over the same replies: identity, sensor unit, both
        // status sources with their slot tables, the capture page and TIFF data of channel 15
        // (raw reads answer with the input too).
        back.SetHandler(0x28, [&](backsim::CSimBack&, const sScsiCommand& command, const uint8_t*) {
            backsim::sReply reply;
            reply.data = replies.Next();
            // A device may answer short but not beyond the transfer length. For a 64-byte read, a
            // 300-byte chunk is cut to 64 and a 10-byte chunk stays at 10.
            reply.data.resize(std::min<size_t>(reply.data.size(), command.length));
            return reply;
        });
        CVarnelholmHW classic(hw);
        classic.InitCameraLevel2();
        classic.SetSystemStatusMode();
        // One object is polled in all three modes, so each round starts from the state the
        // previous one left behind.
        for (int type : {1, 0, 2}) {
            classic.PollStatus(type, 0);
            classic.PollForRemoteExposures(true, nullptr);
        }
        classic.NextRemote(-1);
        int captureStatus = 0;
        int percent = 0;
        classic.PictureReady(captureStatus, percent);
        std::vector<uint8_t> image(4096);
        classic.ReadDataChannel(15, image.data(), static_cast<uint32_t>(image.size()), 0);
        // Taken straight from the input without a command. The chunk may be empty, so the parser
        // must accept a length of zero.
        std::vector<uint8_t> tiff = replies.Next();
        CVarnelholmHW::TiffStripEnd(tiff.data(), tiff.size(), 1u << 20);
        std::unique_ptr<uint8_t[]> entries;
        uint32_t count = 0;
        classic.ReadImageDirectoryEntries(entries, count);

        // Image headers through the scan and the preview check with its strip cache.
        for (int i = 0; i < 2; ++i) {
            // The second pass meets the cache that the first one left in the same object. The
            // seeds supply two headers whose image and preview ids are swapped.
            std::vector<uint8_t> header = replies.Next();
            CVarnelholmHW::sHeaderScan scan;
            CVarnelholmHW::ScanImageHeader(header.data(), header.size(), scan);
            classic.CheckPreview(header.data(), static_cast<uint32_t>(header.size()));
        }
        // Camera-body pages and the body catalogue of data channel 82, then the settings.
        classic.ReadCameraSettings();
        int result = 0;
        for (int what : {12, 8, 0, 9})
            classic.SynchronizeWithCamera(result, what);
        classic.WriteCameraSetting(true);

        // The loop channel of the newest backs: every answer from the input.
        back.SetHandler(0xE8, [&](backsim::CSimBack&, const sScsiCommand& command, const uint8_t*) {
            backsim::sReply reply;
            reply.data = replies.Next();
            reply.data.resize(std::min<size_t>(reply.data.size(), command.length));
            // Each answer on this channel also takes simulated time, which the earlier handlers do
            // not set.
            reply.durationMs = 1;
            return reply;
        });
        ProtocolX1006HW loop(classic);
        uint32_t serial = 0;
        // Passed without a size, so at most nine bytes may be written, terminator included.
        char identity[9] = {};
        loop.ReadSerialNumbers(&serial, identity);
        loop.ReadDeviceVersions();
        double values[16] = {};
        // Passed by address, so the call may change it. It is therefore set again before the next
        // read, this time to the full 16 entries.
        int valueCount = 4;
        loop.ReadTemperatures(values, &valueCount);
        valueCount = 16;
        loop.ReadStatusValues(values, valueCount);
        loop.ReadIsoList();
        loop.ReadAccelerometer(values);
        uint32_t logLength = 0;
        loop.ReadCameraLog(logLength);
        uint8_t configuration[64];
        loop.ReadConfiguration(configuration, sizeof configuration, 1);
        // Detaches the objects from the last built to the first, while the transport they were
        // using still exists.
        loop.SetInterface(nullptr);
        classic.SetInterface(nullptr);
        hw.SetInterface(nullptr);
    }
    CHWInterfaceSCSITaskMac::ResetProcessState();
    return 0;
}
