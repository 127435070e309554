// Mode pages read from and written to the simulated back: the exchange's lengths and
// retries, every page class's offsets, the guarded fields and the slot records.
#include "LinkFixture.h"
#include "camera/link/ModePages.h"

#include <cstring>
#include <functional>

namespace {

using backsim::BuildPage;
using backsim::sFault;

// The back's pages carry a pattern: buffer offset o holds o & 0xFF.
uint32_t P8(uint32_t o)
{
    return o & 0xFF;
}
// The low byte comes first, as in the pages: P16(12) is 0x0C | 0x0D << 8 = 0x0D0C.
uint32_t P16(uint32_t o)
{
    return P8(o) | P8(o + 1) << 8;
}
uint32_t P32(uint32_t o)
{
    return P16(o) | P16(o + 2) << 16;
}

// Gives the bytes behind the 12-byte header. A page has dataLength + 8 bytes in all, so dataLength
// - 4 of them are fields: 37 gives 33 bytes at buffer offsets 12 to 44. A dataLength below 4 would
// wrap around.
std::vector<uint8_t> PatternFields(uint32_t dataLength)
{
    std::vector<uint8_t> fields(dataLength - 4);
    for (size_t i = 0; i < fields.size(); ++i)
        fields[i] = static_cast<uint8_t>(P8(static_cast<uint32_t>(12 + i)));
    return fields;
}

class ModePageTest : public LinkFixture {
protected:
    void SetUp() override
    {
        // The base installs the simulated back end that Connect needs, so it runs first.
        LinkFixture::SetUp();
        transport = Connect();
    }
    void TearDown() override
    {
        // The transport goes first, while the simulated back end and clock are still installed.
        transport.reset();
        LinkFixture::TearDown();
    }
    // Bytes 6 to 8 of the command hold the length asked for, high byte first. A wire index that
    // does not exist throws from at().
    uint32_t AllocationOf(size_t wireIndex)
    {
        const auto& cdb = rig.Wire().at(wireIndex).cdb;
        return static_cast<uint32_t>(cdb[6]) << 16 | cdb[7] << 8 | cdb[8];
    }

    std::unique_ptr<CHWInterfaceSCSITaskMac> transport;
};

// One getter check. A double holds 32-bit values exactly, so one type serves the integer and the
// scaled getters.
struct sAccessor {
    const char* name;
    uint8_t code;
    uint32_t dataLength;  // of the page the back holds
    std::function<double(CHWInterface*)> read;
    double expected;
};

// Binds a getter and the page's constructor arguments into a function that makes a new page, reads
// it and returns the getter's value. The new page keeps fields of an earlier case from leaking in.
// The read is checked with EXPECT_EQ because ASSERT_EQ cannot be used in a function that returns a
// value.
template <class Page, class... Args>
std::function<double(CHWInterface*)> Read(std::function<double(Page&)> get, Args... args)
{
    return [=](CHWInterface* transport) {
        Page page(args...);
        EXPECT_EQ(page.Read(transport, 0), 0);
        return get(page);
    };
}

TEST_F(ModePageTest, EveryPageClassReadsItsFieldsAtTheirOffsets)
{
    using D = CModePageDeviceID2;
    using S = CModePageStatus2;
    using C = CModePageCapture2;
    using E = CModePageEEPROM;
    using B = CModePageCameraBody2;
    using L = CModePageLiveVideoCF;
    using K = CModePageCard;
    using I = CModePageI2Crelay2;
    using Y = CModePageSystemStatus;
    using G = CModePageLogicalDisk;
    // Expected values name buffer offsets, and a field outside the page reads 0. With data length
    // 39 the status page has 47 bytes, so the field at 47 is beyond it; with 43 it has 51 bytes
    // and the field just fits. The angle keeps the low 16 bits of its product: 0x1817 * 64 =
    // 0x605C0 gives 0x05C0 = 1472. The constructor flag has no common meaning: true goes with the
    // longer status and capture pages here, but with the shorter page of code 0x24.
    const sAccessor cases[] = {
        {"device type", 0x20, 37, Read<D>([](D& p) { return double(p.GetDeviceType()); }), double(P16(12))},
        {"firmware", 0x20, 37, Read<D>([](D& p) { return double(p.GetFirmwareVersion()); }), double(P16(14))},
        {"serial", 0x20, 37, Read<D>([](D& p) { return double(p.GetSerialNumber()); }), double(P32(16))},
        {"id byte", 0x20, 37, Read<D>([](D& p) { return double(p.GetIdByte()); }), double(P8(28))},
        {"version 2", 0x20, 37, Read<D>([](D& p) { return double(p.GetVersion2()); }), double(P16(29))},
        {"version 6", 0x20, 37, Read<D>([](D& p) { return double(p.GetVersion6()); }), double(P8(36))},
        {"calibration blocks", 0x20, 37, Read<D>([](D& p) { return double(p.GetCalibrationBlockCount()); }),
         double(P32(41))},
        {"capture state", 0x21, 8,
         Read<CModePageShortStatus>([](CModePageShortStatus& p) { return double(p.GetCaptureState()); }, 8u),
         double(P8(12))},
        {"short status bits", 0x21, 8,
         Read<CModePageShortStatus>([](CModePageShortStatus& p) { return double(p.GetStatusBits()); }, 8u),
         double(P16(14))},
        {"angle", 0x21, 39, Read<S>([](S& p) { return double(p.GetAngle()); }, false),
         double(static_cast<int16_t>(P16(23) * 64))},
        {"temperature 1", 0x21, 39, Read<S>([](S& p) { return double(p.GetTemperature(1)); }, false),
         double(P16(29))},
        {"temperature 2", 0x21, 39, Read<S>([](S& p) { return double(p.GetTemperature(2)); }, false), 0},
        {"monitor 7", 0x21, 39, Read<S>([](S& p) { return p.GetMonitorValue(7); }, false), P16(45) * 0.001},
        {"monitor 8", 0x21, 39, Read<S>([](S& p) { return p.GetMonitorValue(8); }, false), 0},
        {"status data length beyond", 0x21, 39, Read<S>([](S& p) { return double(p.GetDataLength()); }, false),
         0},
        {"status data length", 0x21, 43, Read<S>([](S& p) { return double(p.GetDataLength()); }, true),
         double(P32(47))},
        {"date year", 0x21, 39, Read<S>([](S& p) { return double(p.GetDateTime().year); }, false),
         double(P16(16))},
        {"slot count", 0x22, 46,
         Read<CModePageMemory2>([](CModePageMemory2& p) { return double(p.GetMemorySlotCount()); }),
         double(P16(12))},
        {"image size", 0x23, 51, Read<C>([](C& p) { return double(p.GetImageSize()); }, false), double(P32(18))},
        {"capture iso", 0x23, 51, Read<C>([](C& p) { return double(p.GetIso()); }, false), double(P16(54))},
        {"flags beyond the fixed page", 0x23, 51,
         Read<C>([](C& p) { return double(p.GetCaptureFlags()); }, false), 0},
        {"capture flags", 0x23, 100, Read<C>([](C& p) { return double(p.GetCaptureFlags()); }, true),
         double(P32(59))},
        {"maximum iso", 0x23, 100, Read<C>([](C& p) { return double(p.GetMaximumIso()); }, true), double(P16(80))},
        {"vertical clock", 0x23, 100, Read<C>([](C& p) { return double(p.GetVerticalClockScale()); }, true),
         double(P16(94))},
        {"value 102", 0x23, 100, Read<C>([](C& p) { return double(p.GetCaptureValue102()); }, true),
         double(P16(102))},
        {"ir type", 0x24, 64, Read<E>([](E& p) { return double(p.GetIrType()); }, true), double(P8(14))},
        {"back type", 0x24, 64, Read<E>([](E& p) { return double(p.GetBackType()); }, true), double(P8(23))},
        {"unit serial", 0x24, 64, Read<E>([](E& p) { return double(p.GetUnitSerial()); }, true), double(P32(24))},
        {"sensor type", 0x24, 64, Read<E>([](E& p) { return double(p.GetSensorType()); }, true), double(P8(28))},
        {"hours", 0x24, 64, Read<E>([](E& p) { return double(p.GetOperatingSeconds()); }, true),
         double(P32(60) / 3600)},
        {"counter 3", 0x24, 64, Read<E>([](E& p) { return double(p.GetCounter3()); }, true), double(P32(68))},
        {"value 158 short", 0x24, 64, Read<E>([](E& p) { return double(p.GetValue158()); }, true), 0},
        {"value 158 long", 0x24, 160, Read<E>([](E& p) { return double(p.GetValue158()); }, false),
         double(P16(158))},
        {"body type", 0x25, 140, Read<B>([](B& p) { return double(p.GetBodyType()); }, true), double(P16(16))},
        {"lens word", 0x25, 140, Read<B>([](B& p) { return double(p.GetLensWord()); }, true), double(P32(36))},
        {"event bits", 0x25, 140, Read<B>([](B& p) { return double(p.GetEventBits()); }, true), double(P32(88))},
        {"focus capabilities", 0x25, 140, Read<B>([](B& p) { return double(p.GetCapabilities(3)); }, true),
         double(P32(118))},
        {"no fifth capability", 0x25, 140, Read<B>([](B& p) { return double(p.GetCapabilities(4)); }, true), 0},
        {"body word 112", 0x25, 140, Read<B>([](B& p) { return double(p.GetBodyWord112()); }, true),
         double(P16(112) | 0x80)},
        {"step", 0x25, 140, Read<B>([](B& p) { return double(p.GetStep()); }, true), double(P16(116))},
        {"step beyond", 0x25, 110, Read<B>([](B& p) { return double(p.GetStep()); }, false), 0},
        {"frame bytes", 0x26, 32, Read<L>([](L& p) { return double(p.GetFrameBytes()); }), double(P32(26))},
        {"frame number", 0x26, 32, Read<L>([](L& p) { return double(p.GetFrameNumber()); }), double(P32(36))},
        {"card word", 0x27, 67, Read<K>([](K& p) { return double(p.GetCardWord17()); }), double(P16(17))},
        {"card value 12", 0x27, 67, Read<K>([](K& p) { return double(p.GetCardValue(12)); }), double(P32(71))},
        {"card value 13", 0x27, 67, Read<K>([](K& p) { return double(p.GetCardValue(13)); }), 0},
        {"disk bytes", 0x2B, 40, Read<G>([](G& p) { return double(p.GetDiskBytes()); }, 0u), double(P32(24))},
        {"disk value 36", 0x2B, 40, Read<G>([](G& p) { return double(p.GetDiskValue36()); }, 0u),
         double(P32(36))},
        {"relay status", 0x2D, 60, Read<I>([](I& p) { return double(p.GetRelayStatus()); }, true),
         double(P32(14))},
        {"receive length", 0x2D, 60, Read<I>([](I& p) { return double(p.GetReceiveLength()); }, true),
         double(P8(25))},
        {"body code", 0x2D, 60, Read<I>([](I& p) { return double(p.GetBodyCode()); }, true), double(P16(66))},
        {"body code beyond", 0x2D, 58, Read<I>([](I& p) { return double(p.GetBodyCode()); }, false), 0},
        {"exposure bits", 0x33, 60, Read<Y>([](Y& p) { return double(p.GetExposureBits()); }),
         double(P8(15) | P8(16) << 8 | P8(17) << 16)},
        {"tint", 0x33, 60, Read<Y>([](Y& p) { return double(p.GetColorTint()); }),
         double(static_cast<int16_t>(P16(28)))},
        {"system slot count", 0x33, 60, Read<Y>([](Y& p) { return double(p.GetMemorySlotCount()); }),
         double(P16(33))},
    };
    for (const auto& c : cases) {
        // Several cases share a page code but differ in length, so the page is set again before
        // each read.
        back->SetPage(c.code, 2, PatternFields(c.dataLength));
        EXPECT_DOUBLE_EQ(c.read(transport.get()), c.expected) << c.name;
    }
}

TEST_F(ModePageTest, TextsAreCopiedOutWithATerminatingZero)
{
    back->SetPage(0x20, 1, PatternFields(37));
    CModePageDeviceID2 device;
    ASSERT_EQ(device.Read(transport.get(), 0), 0);
    char id[10];
    // The filler shows that the zero at id[9] was written by the call: nine characters from
    // offsets 20 to 28, then the terminator.
    std::memset(id, 'x', sizeof id);
    device.GetIdText(id);
    EXPECT_EQ(id[0], char(20));
    EXPECT_EQ(id[8], char(28));
    EXPECT_EQ(id[9], 0);

    std::vector<uint8_t> fat(135, 0);
    // The label sits at buffer offset 128, and the field vector starts at offset 12, hence the
    // subtraction. Its 12 characters fill the label, so the caller's array needs 13.
    std::memcpy(fat.data() + 128 - 12, "CAPTURE_0001", 12);
    back->SetPage(0x2A, 1, fat);
    CModePageCardFAT card;
    ASSERT_EQ(card.Read(transport.get(), 0), 0);
    char label[13];
    card.GetVolumeLabel(label);
    EXPECT_STREQ(label, "CAPTURE_0001");
}

TEST_F(ModePageTest, FixedPageReadsItsLengthRoundedToEven)
{
    back->SetPage(0x20, 1, PatternFields(37));
    CModePageDeviceID2 page;
    // A fixed page has its buffer from construction and is read with one command, without a probe.
    // Its 37 + 8 = 45 bytes are asked for as 46, while the transfer length stays 45.
    EXPECT_EQ(page.GetCapacity(), 46u);
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    ASSERT_EQ(rig.Wire().size(), 1u);
    EXPECT_EQ(rig.Wire()[0].cdb[2], 0x20);
    EXPECT_EQ(rig.Wire()[0].cdb[3], 1);
    EXPECT_EQ(AllocationOf(0), 46u);
    EXPECT_EQ(page.GetTransferLength(), 45u);
}

TEST_F(ModePageTest, VariablePageIsProbedAndSizedByTheRule)
{
    struct sCase {
        uint32_t dataLength;
        uint32_t read;
        uint32_t capacity;
    };
    // A 12-byte probe fetches the header, then the second read asks for data length + 8 rounded up
    // to even: 2041 gives 2049, so 2050. The capacity is the next multiple of 2048 above the
    // transfer length, even when that is itself a multiple: 2040 gives exactly 2048 bytes and a
    // buffer of 4096.
    for (const sCase& c : {sCase{100, 108, 2048}, sCase{2041, 2050, 4096}, sCase{2040, 2048, 4096}}) {
        rig.ClearWire();
        back->SetPage(0x33, 3, PatternFields(c.dataLength));
        CModePageSystemStatus page;
        ASSERT_EQ(page.Read(transport.get(), 0), 0);
        ASSERT_EQ(rig.Wire().size(), 2u);
        EXPECT_EQ(AllocationOf(0), 12u);
        EXPECT_EQ(AllocationOf(1), c.read) << c.dataLength;
        EXPECT_EQ(page.GetTransferLength(), c.dataLength + 8);
        EXPECT_EQ(page.GetCapacity(), c.capacity) << c.dataLength;
    }
}

TEST_F(ModePageTest, EmptyAnswerIsAskedAgainWithSubpageTwo)
{
    auto good = BuildPage(0x20, 1, PatternFields(37));
    // Answers subpage 2 with the real page and others with zeros. A read with subpage 0 first asks
    // for subpage 1, gets the zeros and then asks for 2.
    back->SetPageHandler(0x20, [&](backsim::CSimBack&, uint8_t subpage) {
        return subpage == 2 ? good : std::vector<uint8_t>(46, 0);
    });
    CModePageDeviceID2 page;
    EXPECT_EQ(page.Read(transport.get(), 0), 0);
    ASSERT_EQ(rig.Wire().size(), 2u);
    EXPECT_EQ(rig.Wire()[1].cdb[3], 2);
    EXPECT_EQ(page.GetFirmwareVersion(), P16(14));

    // A caller's own subpage is not changed; the page stays as it was.
    rig.ClearWire();
    CModePageDeviceID2 other;
    // An empty answer still gives 0, so the return value alone does not tell whether the fields
    // were filled.
    EXPECT_EQ(other.Read(transport.get(), 3), 0);
    EXPECT_EQ(rig.Wire().size(), 1u);
    EXPECT_EQ(other.GetFirmwareVersion(), 0);
}

TEST_F(ModePageTest, FailedReadLeavesThePageAsItWas)
{
    back->SetPage(0x20, 1, PatternFields(37));
    CModePageDeviceID2 page;
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    // Other contents than before, so that a buffer overwritten by the failed read would show
    // 0x5555 as the firmware version.
    back->SetPage(0x20, 1, std::vector<uint8_t>(33, 0x55));
    sFault fault;
    fault.kind = sFault::eKind::kCheckCondition;
    fault.senseKey = 4;
    // Two faults, because a failed first request is followed by one for subpage 2, and both have
    // to fail.
    fault.count = 2;
    back->AddFault(fault);
    page.Read(transport.get(), 0);
    EXPECT_EQ(page.GetFirmwareVersion(), P16(14));

    // A probe that ends with a bad task status gives -1 and reads nothing more.
    CModePageSystemStatus status;
    back->SetPage(0x33, 2, PatternFields(60));
    fault.count = 2;
    back->AddFault(fault);
    rig.ClearWire();
    EXPECT_EQ(status.Read(transport.get(), 0), -1);
    EXPECT_EQ(rig.Wire().size(), 2u);  // the probe, then the probe of subpage 2
    EXPECT_FALSE(status.HasBuffer());
    EXPECT_EQ(status.GetMemorySlotCount(), 0);
}

TEST_F(ModePageTest, ShortAnswerToAProbedLengthReadsAsZeros)
{
    // The camera claims 1000 bytes but sends only its header.
    auto header = BuildPage(0x33, 2, {});
    // Low byte first, 0x03E8 = 1000. The transfer length follows this claim, 1000 + 8, and not the
    // 12 bytes that arrive.
    header[0] = 0xE8;
    header[1] = 0x03;
    back->SetPageHandler(0x33, [&](backsim::CSimBack&, uint8_t) { return header; });
    CModePageSystemStatus page;
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    EXPECT_EQ(page.GetTransferLength(), 1008u);
    EXPECT_EQ(page.GetCapacity(), 2048u);
    EXPECT_EQ(page.GetIso(), 0);
    sMemorySlot slot;
    // Slot records of 20 bytes start at offset 35, so (1008 - 35) / 20 = 48 fit. Record 47 ends at
    // 995; record 48 would end at 1015, past the page.
    EXPECT_EQ(page.GetMemorySlotCapacity(), 48u);
    EXPECT_TRUE(page.GetMemorySlot(47, slot));
    EXPECT_FALSE(page.GetMemorySlot(48, slot));
}

TEST_F(ModePageTest, CapturePageOfFiftyNineBytesGuardsItsExtendedFields)
{
    back->SetPage(0x23, 1, PatternFields(59));
    CModePageCapture2 page(true);
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    // The last byte sent is at offset 66, though the buffer holds 2048. The getters and setters go
    // by the transfer length, not the capacity: fields beyond it read as 0 or 0xFFFF, and writes
    // to them are dropped.
    EXPECT_EQ(page.GetTransferLength(), 67u);
    EXPECT_EQ(page.GetMaximumIso(), 0);
    EXPECT_EQ(page.GetVerticalClockScale(), 0xFFFF);
    EXPECT_EQ(page.GetHorizontalClockScale(), 0xFFFF);
    EXPECT_EQ(page.GetShotInterval(), 0);
    page.SetShotMode(9);
    page.SetBlackValue(0x1234);
    page.SetCaptureRange(1, 2, 3);  // selector fits, the values do not
    EXPECT_EQ(page.GetBuffer()[63], 9);
    EXPECT_EQ(page.GetBuffer()[65], 1);
    EXPECT_EQ(page.GetBuffer()[66], P8(66));
    EXPECT_EQ(page.GetCapacity(), 2048u);
    EXPECT_EQ(page.GetBuffer()[74], 0);  // beyond the transfer: untouched zero fill
}

TEST_F(ModePageTest, OrientationQuadrants)
{
    back->SetPage(0x23, 1, PatternFields(80));
    CModePageCapture2 page(true);
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    // The quadrants are 90 degrees wide and centred on 0, 90, 180 and 270, with the lower edge
    // included: 134 gives 2, 135 gives 3. Angles are not wrapped, so negative ones and those from
    // 315 up give 0, and 720 is not taken as 0 degrees.
    const std::pair<double, uint8_t> cases[] = {{-1, 0}, {0, 1}, {44.9, 1}, {45, 2}, {134, 2},
                                                {135, 3}, {224, 3}, {225, 4}, {314, 4}, {315, 0}, {720, 0}};
    for (auto [degrees, quadrant] : cases) {
        page.SetOrientationAngle(degrees);
        EXPECT_EQ(page.GetBuffer()[76], quadrant) << degrees;
        EXPECT_EQ(page.GetBuffer()[77], 0);
    }
}

TEST_F(ModePageTest, EvAdjustmentInTwelfths)
{
    back->SetPage(0x25, 1, PatternFields(140));
    CModePageCameraBody2 page(true);
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    // Stops times 12, with halves rounded away from zero: 1/24 stop is 0.5 twelfths and gives 1,
    // and -1/24 gives -1.
    const std::pair<double, int16_t> cases[] = {{-0.5, -6}, {0.5, 6}, {1.0 / 24, 1}, {-1.0 / 24, -1}, {3, 36}};
    for (auto [stops, twelfths] : cases) {
        page.SetEvAdjust(stops);
        // The cast restores the sign: -6 is stored as 0xFFFA.
        EXPECT_EQ(static_cast<int16_t>(page.GetBuffer()[102] | page.GetBuffer()[103] << 8), twelfths) << stops;
    }
    page.SetEvAdjust(-0.5);
    EXPECT_DOUBLE_EQ(page.GetEvAdjust(), -0.5);
}

TEST_F(ModePageTest, MemoryPageSlotsFollowTheImageIdLimit)
{
    // Builds one 20-byte slot record: four 32-bit words with the low byte first, then the slot
    // number at 16 and the flags at 17.
    auto record = [](uint32_t state, uint32_t total, uint32_t current, uint32_t id, uint8_t flags) {
        std::vector<uint8_t> bytes(20, 0);
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        put(0, state);
        put(4, total);
        put(8, current);
        put(12, id);
        bytes[16] = 7;
        bytes[17] = flags;
        return bytes;
    };
    std::vector<uint8_t> fields = {2, 0};  // two slots
    auto first = record(2, 1000, 10, 5, 0);
    fields.insert(fields.end(), first.begin(), first.end());
    auto second = record(1, 1000, 10, 6, 1);
    fields.insert(fields.end(), second.begin(), second.end());
    back->SetPage(0x22, 1, fields);
    CModePageMemory2 page;
    ASSERT_EQ(page.Read(transport.get(), 0), 0);

    sMemorySlot slot;
    // Image id 5 is within the limit 10, so the finished state 2 stands and the current size is
    // raised from 10 to the total of 1000. With the limit 3 below, the same record reads as state
    // 1 with its own size and is not final.
    ASSERT_TRUE(page.GetMemorySlot(0, 10, slot));
    EXPECT_EQ(slot.state, 2u);
    EXPECT_EQ(slot.currentSize, 1000u);
    EXPECT_TRUE(slot.final);
    EXPECT_TRUE(slot.preview);
    EXPECT_EQ(slot.slot, 7);
    ASSERT_TRUE(page.GetMemorySlot(0, 3, slot));
    EXPECT_EQ(slot.state, 1u);
    EXPECT_EQ(slot.currentSize, 10u);
    EXPECT_FALSE(slot.final);
    EXPECT_TRUE(slot.preview);
    // Here the record's flag makes the slot final, although its id 6 is above the limit 0.
    ASSERT_TRUE(page.GetMemorySlot(1, 0, slot));
    EXPECT_EQ(slot.state, 1u);
    EXPECT_TRUE(slot.final);
    EXPECT_TRUE(slot.preview);
    // A record beyond what the camera sent is refused, whatever the count says.
    sMemorySlot untouched;
    untouched.imageId = 99;
    EXPECT_FALSE(page.GetMemorySlot(2, 10, untouched));
    // An index chosen for overflow: records start at 14 + 20 * index, and in 32-bit arithmetic the
    // end of this one would wrap round to 14, which lies inside the page.
    EXPECT_FALSE(page.GetMemorySlot(0xFFFFFFFF, 10, untouched));
    EXPECT_EQ(untouched.imageId, 99u);
}

TEST_F(ModePageTest, SystemStatusSlotsAndOrientation)
{
    // 23 bytes for offsets 12 to 34, one 20-byte slot record at 35 to 54, and the orientation word
    // at 55, directly behind the last record.
    std::vector<uint8_t> fields(23 + 20 + 2, 0);
    fields[33 - 12] = 1;  // one slot
    uint8_t* record = fields.data() + 35 - 12;
    record[0] = 2;
    record[4] = 100;   // total
    record[8] = 200;   // current beyond the total
    record[12] = 3;
    fields[55 - 12] = 0x34;
    fields[56 - 12] = 0x12;
    back->SetPage(0x33, 2, fields);
    CModePageSystemStatus page;
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    EXPECT_EQ(page.GetMemorySlotCapacity(), 1u);
    sMemorySlot slot;
    ASSERT_TRUE(page.GetMemorySlot(0, slot));
    // The current size is capped at the total of 100.
    EXPECT_EQ(slot.currentSize, 100u);
    EXPECT_TRUE(slot.final);
    EXPECT_EQ(page.GetOrientation(), 0x1234);
    uint8_t block[32] = {};
    // The copy stops at 19 bytes even when the caller offers 32, and at the caller's size when
    // that is smaller.
    EXPECT_EQ(page.CopyStatusBlock(block, sizeof block), 19u);
    EXPECT_EQ(page.CopyStatusBlock(block, 4), 4u);

    // Version 1 pages have no orientation; a count beyond the page reads 0.
    back->SetPage(0x33, 1, fields);
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    EXPECT_EQ(page.GetOrientation(), 0);
    // The orientation's place depends on the slot count: 35 + 20 * 255 = 5135 lies far beyond this
    // 57-byte page.
    fields[33 - 12] = 0xFF;
    back->SetPage(0x33, 2, fields);
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    EXPECT_EQ(page.GetOrientation(), 0);
}

TEST_F(ModePageTest, WriteRebuildsTheHeaderAndTheBackAcceptsIt)
{
    back->SetPage(0x25, 1, PatternFields(140));
    CModePageCameraBody2 page(true);
    ASSERT_EQ(page.Read(transport.get(), 0), 0);
    page.SetWriteMask(0x4000);
    page.SetShutter(1 << 16 | 125);
    rig.ClearWire();
    EXPECT_EQ(page.Write(transport.get(), 0, false), 0);
    EXPECT_EQ(transport->GetTaskStatus(), 0);
    ASSERT_EQ(rig.Wire().size(), 1u);
    // The command carries the length of the whole page, 140 + 8 = 148, in its low length byte.
    EXPECT_EQ(rig.Wire()[0].cdb, (std::vector<uint8_t>{0x55, 0x01, 0, 0, 0, 0, 0, 0, 148, 0}));
    auto written = back->WrittenPage(0x25);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ((*written)[0], 140);
    EXPECT_EQ((*written)[5], 1);
    EXPECT_EQ((*written)[8], 0x25);
    // The page's own length byte counts what follows the first 11 bytes: 148 - 11 = 137.
    EXPECT_EQ((*written)[9], 137);
    // The shutter value is stored with its low word first: 125 at offset 92, the 1 from the high
    // half at 94.
    EXPECT_EQ((*written)[92], 125);
    EXPECT_EQ((*written)[94], 1);

    rig.ClearWire();
    EXPECT_EQ(page.Write(transport.get(), 2, true), 0);
    // The third argument adds 0x10 to the requested subpage 2.
    EXPECT_EQ(rig.Wire()[0].cdb[3], 0x12);
}

TEST_F(ModePageTest, WriteOnlyPagesPlaceTheirFields)
{
    back->SetPage(0x2C, 1, std::vector<uint8_t>(160, 0));
    // These pages are filled and written without a read before them.
    CModePageDisplaySetupCF display;
    display.SetCommand(3);
    display.SetDisplayText("Controlled from Lumigrade", "a line that is longer than thirty bytes");
    EXPECT_EQ(display.Write(transport.get(), 0, false), 0);
    auto written = back->WrittenPage(0x2C);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->size(), 172u);
    EXPECT_EQ((*written)[12], 3);
    EXPECT_EQ((*written)[108], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(written->data() + 110)), "Controlled from Lumigrade");
    // The second text has 30 bytes at offset 140 and is cut to fit. The explicit length is needed
    // because a text that fills its field leaves no room for a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(written->data() + 140), 30),
              "a line that is longer than thi");

    CModePageDebugFeatures features;
    features.SetFeature(0x0102, 0x0304);
    features.SetCommand(5, 6, 7);
    EXPECT_EQ(features.Write(transport.get(), 0, false), 0);
    written = back->WrittenPage(0x2E);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->size(), 36u);
    // The second argument is stored before the first: 0x0304 begins at offset 12 and 0x0102 at 14,
    // both low byte first.
    EXPECT_EQ((*written)[12], 0x04);
    EXPECT_EQ((*written)[14], 0x02);
    EXPECT_EQ((*written)[24], 5);
    EXPECT_EQ((*written)[28], 6);
    EXPECT_EQ((*written)[32], 7);

    CModePageSystemStatus empty;
    rig.ClearWire();
    // A probed page that has not been read has no buffer, so the write gives 1 and sends nothing.
    EXPECT_EQ(empty.Write(transport.get(), 0, false), 1);
    EXPECT_TRUE(rig.Wire().empty());
}

TEST_F(ModePageTest, MultiShotBlockOnlyInTheLongForm)
{
    back->SetPage(0x24, 1, PatternFields(160));
    CModePageEEPROM longForm(false);
    ASSERT_EQ(longForm.Read(transport.get(), 0), 0);
    sMultiShotBlock block;
    longForm.GetMultiShotBlock(block);
    EXPECT_TRUE(block.valid);
    // The block is stored by column, not by row: 16 words for a, ending at offset 103, then 16
    // words for b from 104, then 16 single bytes for c, which puts c of row 3 at 136 + 3 = 139.
    // The extra words follow from 152, so number 2 is at 156.
    EXPECT_EQ(block.rows[15].a, P16(102));
    EXPECT_EQ(block.rows[0].b, P16(104));
    EXPECT_EQ(block.rows[3].c, P8(139));
    EXPECT_EQ(block.extra[2], P16(156));
    uint32_t rawLength = 0;
    EXPECT_NE(longForm.GetRawData(rawLength), nullptr);
    EXPECT_EQ(rawLength, 168u - 11);

    back->SetPage(0x24, 1, PatternFields(64));
    CModePageEEPROM shortForm(true);
    ASSERT_EQ(shortForm.Read(transport.get(), 0), 0);
    // The same block is passed again on purpose: the short page has to clear the valid mark and
    // the rows left from the long one.
    shortForm.GetMultiShotBlock(block);
    EXPECT_FALSE(block.valid);
    EXPECT_EQ(block.rows[0].a, 0);
}

}  // namespace
