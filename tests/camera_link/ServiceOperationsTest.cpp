// Service operations of the classic link against the simulated back: the EEPROM snapshot and
// its cache, EEPROM field and serial-number writes, calibration data read and written in
// blocks, the diagnostic command and the body's capability bits.
#include "NewerBackFixture.h"
#include "SimService.h"
#include "core/foundation/Progress.h"

#include <cstring>
#include <numeric>

namespace {

using backsim::sFault;
using backsim::sSimClassicSetup;

// Puts a simulated service side on the back that the base fixture starts. The service records
// reads, writes and diagnostics, so a test can compare what the camera saw with what the call
// returned. Tests with a table start a new object for each row and call Unplug at its end.
class ServiceTest : public NewerBackFixture {
protected:
    /// A first-generation object over a back whose calibration data use the given block,
    /// moved in transfers of at most 64 KiB.
    CTestable<CVarnelholmHW>& StartClassic(uint32_t calibrationBlock = 512)
    {
        rig.SetMaxTransfer(65536);
        EXPECT_EQ(Start<CVarnelholmHW>({}, kGeneration1), 0);
        // Comes after Start because the service is built on *back. Each call replaces the service
        // of the previous row.
        service = std::make_unique<backsim::CSimService>(*back);
        service->SetCalibrationBlockSize(calibrationBlock);
        return As<CVarnelholmHW>();
    }
    void TearDown() override
    {
        // The service was built on the back, so it goes before the base fixture takes that down.
        service.reset();
        NewerBackFixture::TearDown();
    }

    /// Calibration data of size bytes with a valid header (magic, format 6), the total at
    /// bytes 4-7 and the rest numbered.
    static std::vector<uint8_t> CalibrationData(uint32_t size, uint32_t total)
    {
        std::vector<uint8_t> data(size);
        // i * 7 alone repeats every 256 bytes. The i / 251 term shifts each repetition, so data
        // stored at the wrong place are noticed: byte 0 is 0, byte 256 is 1 and byte 65536 is 5.
        for (uint32_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + i / 251);
        std::memcpy(data.data(), "GAIN", 4);
        std::memcpy(data.data() + 4, &total, 4);
        data[32] = 6;
        // The numbering would leave 231 here, and a set byte 33 makes ReadCalibrationHeader refuse
        // the data.
        data[33] = 0;
        return data;
    }

    // Lengths of the recorded reads in the order they were made, which shows how a read was split
    // into transfers.
    std::vector<uint32_t> ReadSizes() const
    {
        std::vector<uint32_t> sizes;
        for (const auto& read : service->Reads())
            sizes.push_back(read.length);
        return sizes;
    }

    // Null until StartClassic. Tests that call Start directly leave it so, and must not use
    // ReadSizes.
    std::unique_ptr<backsim::CSimService> service;
};

TEST_F(ServiceTest, EepromSnapshotHoldsThePagesAndIsKeptFor25Seconds)
{
    auto& hw = StartClassic();
    sEepromSnapshot first;
    ASSERT_EQ(hw.ReadEEPROM(first), 0);
    EXPECT_EQ(first.version, 2u);
    EXPECT_EQ(first.controllerSerial, 4711u);
    EXPECT_STREQ(first.identity, "VH-CLASS\x02") << "eight characters and the page's ninth";
    EXPECT_EQ(first.unitSerial, 0x1234u);
    EXPECT_EQ(first.options, 2u);
    EXPECT_EQ(first.sensorUnitWord, 5000);
    EXPECT_EQ(first.value33, 33);
    EXPECT_EQ(first.gainValue, 100);
    EXPECT_EQ(first.sensorType, 6u);
    EXPECT_EQ(first.backType, 24);
    // Raw content from page byte 11 (the version) on; the date field is page bytes 15-22.
    EXPECT_EQ(first.raw[0], 1);
    EXPECT_EQ(first.raw[1], 2);
    // The year is stored low byte first: 0xDA and 0x07 give 0x07DA, which is 2010.
    EXPECT_EQ(first.manufacturingDate[4] | first.manufacturingDate[5] << 8, 2010);
    EXPECT_EQ(first.manufacturingDate[6], 5);
    EXPECT_EQ(first.manufacturingDate[7], 17);

    rig.Advance(10000);
    // With the record of commands emptied, an empty wire after the next call proves that the
    // snapshot came from the cache.
    rig.ClearWire();
    sEepromSnapshot cached;
    ASSERT_EQ(hw.ReadEEPROM(cached), 0);
    EXPECT_TRUE(rig.Wire().empty());
    EXPECT_EQ(std::memcmp(&cached, &first, sizeof first), 0);

    // A back-type write ends the cache: the next snapshot reads the changed EEPROM.
    ASSERT_EQ(hw.WriteBackType(30), 0);
    EXPECT_TRUE(hw.TakeEepromWritten());
    // PageFields starts at page byte 12, so page byte 23 is at index 11. The other tests subtract
    // 12 for the same reason.
    EXPECT_EQ((*back->PageFields(0x24))[23 - 12], 30);
    rig.ClearWire();
    sEepromSnapshot changed;
    ASSERT_EQ(hw.ReadEEPROM(changed), 0);
    EXPECT_GT(CountWire(0x5A), 0);
    EXPECT_EQ(changed.backType, 30);
    EXPECT_EQ(hw.GetSensorUnitInfo()->backType, 30u);

    // The age counts from the reread above, not from the first snapshot. At exactly 25000 ms the
    // cache still serves, and one millisecond more sends the read to the camera.
    rig.Advance(25000);
    rig.ClearWire();
    ASSERT_EQ(hw.ReadEEPROM(changed), 0);
    EXPECT_TRUE(rig.Wire().empty()) << "still within 25 s";
    rig.Advance(1);
    ASSERT_EQ(hw.ReadEEPROM(changed), 0);
    EXPECT_GT(CountWire(0x5A), 0);
}

TEST_F(ServiceTest, EepromSnapshotKeepsTheFirst256BytesOfALongPage)
{
    // Firmware before 160 reads the page at the camera's length.
    rig.SetMaxTransfer(65536);
    sSimClassicSetup setup;
    setup.firmware = 150;
    ASSERT_EQ(Start<CVarnelholmHW>(setup, kGeneration1), 0);
    auto& hw = As<CVarnelholmHW>();
    // 299 field bytes after the version byte: 300 bytes of content.
    std::vector<uint8_t> fields(299);
    // Numbers the fields from 40 and wraps past 255: index 0 holds 40, index 215 holds 255 and
    // index 216 holds 0.
    std::iota(fields.begin(), fields.end(), static_cast<uint8_t>(40));
    back->SetPage(0x24, 7, fields);
    sEepromSnapshot snapshot;
    ASSERT_EQ(hw.ReadEEPROM(snapshot), 0);
    EXPECT_EQ(snapshot.raw[0], 7);
    // raw[0] is the version byte, so raw[i] matches fields[i - 1]. Of the 300 bytes of content 256
    // are kept and the last 44 dropped.
    for (size_t i = 1; i < sizeof snapshot.raw; ++i)
        ASSERT_EQ(snapshot.raw[i], fields[i - 1]) << i;
    EXPECT_EQ(snapshot.controllerSerial, 4711u) << "the fields after the raw part are untouched";
    // Page bytes 158 and 159 are at indexes 146 and 147 and hold 0xBA and 0xBB, so the low byte
    // first gives 0xBBBA.
    EXPECT_EQ(snapshot.value158, fields[158 - 12] | fields[159 - 12] << 8);
    EXPECT_EQ(snapshot.value54, fields[54 - 12]);
}

// Without the flag the call returns -8 and the camera keeps its word, yet the record in memory
// takes the new one. When the camera refuses the page, the result is -2 and both keep the old
// word. All three rows force the next snapshot to read from the camera.
TEST_F(ServiceTest, OptionsWordIsWrittenOnlyWithTheFlagAndEndsTheCache)
{
    struct sCase {
        bool write;
        bool refused;  // the camera rejects the page
        int result;
        uint16_t onCamera;
        uint16_t inRecord;
        bool written;
    };
    const sCase cases[] = {
        {true, false, 0, 0x0107, 0x0107, true},
        {false, false, -8, 0x0002, 0x0107, false},
        {true, true, -2, 0x0002, 0x0002, false},
    };
    for (const sCase& c : cases) {
        auto& hw = StartClassic();
        sEepromSnapshot snapshot;
        ASSERT_EQ(hw.ReadEEPROM(snapshot), 0);
        if (c.refused) {
            // Makes the simulated back answer the 0x55 command with status 2, which is how it
            // rejects the page.
            sFault fault;
            fault.opcode = 0x55;
            fault.status = 2;
            back->AddFault(fault);
        }
        EXPECT_EQ(hw.WriteSensorUnitOptions(0x0107, c.write), c.result) << c.write << c.refused;
        auto* page = back->PageFields(0x24);
        // The options word is the first two field bytes, low byte first: 0x07 and 0x01 make
        // 0x0107.
        EXPECT_EQ((*page)[0] | (*page)[1] << 8, c.onCamera);
        EXPECT_EQ(hw.GetSensorUnitInfo()->options, c.inRecord);
        EXPECT_EQ(hw.TakeEepromWritten(), c.written);
        rig.ClearWire();
        ASSERT_EQ(hw.ReadEEPROM(snapshot), 0);
        EXPECT_GT(CountWire(0x5A), 0) << "the cache is forgotten in every case";
        // The reread shows the camera's word again, so in the row without the flag it differs from
        // the 0x0107 checked in the record above.
        EXPECT_EQ(snapshot.options, c.onCamera);
        Unplug();
    }
}

// The number is the first run of digits: "a12b34" gives 12, "SN-0099" gives 99, and a text without
// digits writes 0. A null identity keeps the stored text, and a longer one is cut to nine
// characters. After a refused write the camera and both records still hold 4711.
TEST_F(ServiceTest, SerialNumberIsTheTextsFirstDigitsAndKeptOnlyWhenWritten)
{
    struct sCase {
        const char* text;
        const char* identity;
        bool refused;
        uint32_t onCamera;
        uint32_t inRecords;
        const char* idText;
    };
    const sCase cases[] = {
        {"a12b34", nullptr, false, 12, 12, "VH-CLASS\x02"},
        {"SN-0099", "NEWIDENTITY", false, 99, 99, "NEWIDENTI"},
        {"none", nullptr, false, 0, 0, "VH-CLASS\x02"},
        {"777", nullptr, true, 4711, 4711, "VH-CLASS\x02"},
    };
    for (const sCase& c : cases) {
        rig.SetMaxTransfer(65536);
        ASSERT_EQ(Start<CProtocolR47HW>({}, kGeneration3), 0);
        auto& hw = As<CProtocolR47HW>();
        if (c.refused) {
            sFault fault;
            fault.opcode = 0x55;
            fault.status = 2;
            back->AddFault(fault);
        }
        int result = hw.WriteSerialNumber(c.text, c.identity);
        EXPECT_EQ(result == 0, !c.refused) << c.text;
        const auto& id = *back->PageFields(0x20);
        uint32_t stored = 0;
        // The serial number is at page bytes 16-19, index 4 on. Copying avoids an unaligned read.
        std::memcpy(&stored, id.data() + 16 - 12, 4);
        EXPECT_EQ(stored, c.onCamera) << c.text;
        // The nine-byte text field may be full with no terminator, so its length is searched only
        // within those nine bytes.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data() + 20 - 12), strnlen(
                      reinterpret_cast<const char*>(id.data() + 20 - 12), 9)),
                  c.idText);
        EXPECT_EQ(hw.GetDeviceIdentity()->serialNumber, c.inRecords) << c.text;
        EXPECT_EQ(hw.GetSensorUnitInfo()->serialNumber, c.inRecords) << c.text;
        Unplug();
    }
}

TEST_F(ServiceTest, SerialTextIsTheIdentitysProductText)
{
    auto& hw = StartClassic();
    char text[10];
    // Filled with a non-zero character, so a missing terminator after the nine characters would
    // fail the string comparison.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(hw.GetSerialText(text), 0);
    EXPECT_STREQ(text, "VH-CLASS\x02");
}

// Calibration reads: 64 KiB transfers of 512-byte blocks.
TEST_F(ServiceTest, CalibrationReadsFollowTheHeaderAndStayInsideTheBuffer)
{
    struct sCase {
        const char* name;
        int kind;
        uint32_t capacity;
        int result;
        uint32_t length;
        std::vector<uint32_t> reads;
        uint8_t channel;
    };
    // Reads are rounded up to whole blocks. For the total of 100000, 34464 bytes remain after the
    // first 65536, and 68 blocks of 512 make 34816. Kind 4 reports the full 90112 bytes read,
    // where kind 3 reports 90000. A buffer of 300 bytes still costs a read of 512, but only 300
    // are returned.
    const sCase cases[] = {
        {"total from the header", 0, 200000, 0, 100000, {65536, 34816}, 138},
        {"no header check, up to the capacity", 1, 70000, 0, 70000, {65536, 4608}, 10},
        {"short total of the long kinds", 3, 120000, 0, 90000, {65536, 24576}, 10},
        {"the same data as the caller's", 5, 200000, 0, 65536, {65536}, 10},
        {"kind 4 is not cut to the total", 4, 100000, 0, 90112, {65536, 24576}, 138},
        {"a buffer smaller than one block", 5, 300, 0, 300, {512}, 10},
    };
    for (const sCase& c : cases) {
        auto& hw = StartClassic();
        std::vector<uint8_t> camera = CalibrationData(160000, 100000);
        // A wrong magic for kind 1 shows that this kind does not depend on the header.
        std::memcpy(camera.data(), c.kind == 1 ? "XXXX" : "GAIN", 4);
        uint32_t full = 150000;
        uint32_t shorter = 90000;
        // Two further totals, 150000 at byte 92 and 90000 at byte 228. The kind 3 row has room for
        // 120000 bytes and is expected to return the shorter one.
        std::memcpy(camera.data() + 92, &full, 4);
        std::memcpy(camera.data() + 228, &shorter, 4);
        service->Calibration() = camera;

        // Exactly the capacity: a read past it would be caught by the address checks.
        std::vector<uint8_t> buffer(c.capacity, 0);
        // Kind 5 compares the camera's data with what the caller already holds, so the buffer
        // starts with the first block, or as much of it as fits. Matching data end the read after
        // one transfer.
        if (c.kind == 5)
            std::memcpy(buffer.data(), camera.data(), std::min<size_t>(512, buffer.size()));
        CProgress progress;
        // Passes the capacity in and brings the number of delivered bytes back.
        uint32_t length = c.capacity;
        EXPECT_EQ(hw.ReadCalibrationHeader(buffer.data(), length, c.kind, &progress), c.result) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(ReadSizes(), c.reads) << c.name;
        EXPECT_EQ(service->Reads().front().channel, c.channel) << c.name;
        uint32_t compared = std::min<uint32_t>(c.capacity, c.length);
        EXPECT_EQ(std::memcmp(buffer.data(), camera.data(), compared), 0) << c.name;
        EXPECT_EQ(progress.GetLastValue(), 1000) << c.name;
        Unplug();
    }
}

// The two refusals come at different points. A set byte 33 is found only after the first transfer,
// so one read is recorded and the length is 65536. With no block size nothing is read and the
// length is 0.
TEST_F(ServiceTest, CalibrationReadRefusesABadHeaderOrMissingSizes)
{
    struct sCase {
        const char* name;
        uint32_t block;
        uint8_t byte33;
        uint32_t length;
        size_t reads;
    };
    const sCase cases[] = {
        {"format byte 33 set", 512, 1, 65536, 1},
        {"no block size", 0, 0, 0, 0},
    };
    for (const sCase& c : cases) {
        auto& hw = StartClassic(c.block);
        std::vector<uint8_t> camera = CalibrationData(160000, 100000);
        camera[33] = c.byte33;
        service->Calibration() = camera;
        std::vector<uint8_t> buffer(200000, 0);
        uint32_t length = static_cast<uint32_t>(buffer.size());
        EXPECT_EQ(hw.ReadCalibrationHeader(buffer.data(), length, 0, nullptr), -2) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(service->Reads().size(), c.reads) << c.name;
        Unplug();
    }
}

TEST_F(ServiceTest, CalibrationWritesLeaveAllTheDataOnTheCamera)
{
    struct sCase {
        uint32_t length;
        std::vector<uint32_t> writes;
    };
    // A tail is sent in whole 512-byte blocks: 1000 bytes become 1024, and so do 700.
    const sCase cases[] = {
        {2 * 65536, {65536, 65536}},
        {65536 + 1000, {65536, 1024}},  // the tail zero-padded to whole blocks
        {700, {1024}},
    };
    for (const sCase& c : cases) {
        auto& hw = StartClassic();
        std::vector<uint8_t> data = CalibrationData(c.length, c.length);
        CProgress progress;
        EXPECT_EQ(hw.WriteCalibrationData(data.data(), c.length, &progress), 0) << c.length;
        std::vector<uint32_t> writes;
        for (const auto& write : service->Writes())
            writes.push_back(write.length);
        EXPECT_EQ(writes, c.writes) << c.length;
        const auto& stored = service->Calibration();
        // Padding can make the stored data longer than the source, so only a lower bound is
        // required, and it keeps the comparison below inside the stored data.
        ASSERT_GE(stored.size(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin())) << c.length;
        // Whatever lies beyond the caller's data must be zero, such as the 24 bytes after a tail
        // of 1000.
        EXPECT_TRUE(std::all_of(stored.begin() + c.length, stored.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(progress.GetLastValue(), 1000);
        Unplug();
    }
}

// A transport error on the first transfer ends the write with -2 and leaves nothing recorded. A
// length of 0 is no error and returns 0.
TEST_F(ServiceTest, CalibrationWriteReportsARefusedTransfer)
{
    auto& hw = StartClassic();
    sFault fault;
    fault.opcode = 0x2A;
    fault.kind = sFault::eKind::kIOError;
    back->AddFault(fault);
    std::vector<uint8_t> data = CalibrationData(2 * 65536, 0);
    EXPECT_EQ(hw.WriteCalibrationData(data.data(), static_cast<uint32_t>(data.size()), nullptr), -2);
    EXPECT_TRUE(service->Writes().empty());
    EXPECT_EQ(hw.WriteCalibrationData(data.data(), 0, nullptr), 0);
}

// Any kind but 3 is represented here by 1, which returns -8 before a command reaches the wire.
// Kind 3 is sent, and a transport error turns its result into -2.
TEST_F(ServiceTest, DiagnosticKindThreeOnly)
{
    struct sCase {
        int kind;
        bool ioError;
        int result;
        size_t sent;
    };
    const sCase cases[] = {{1, false, -8, 0}, {3, false, 0, 1}, {3, true, -2, 0}};
    for (const sCase& c : cases) {
        auto& hw = StartClassic();
        // Keeps the simulated camera busy after the diagnostic, so the wait checked below has
        // something to wait for.
        service->SetDiagnosticBusy(2);
        if (c.ioError) {
            sFault fault;
            fault.opcode = 0x1D;
            fault.kind = sFault::eKind::kIOError;
            back->AddFault(fault);
        }
        EXPECT_EQ(hw.SendDiagnostic(c.kind), c.result) << c.kind;
        ASSERT_EQ(service->Diagnostics().size(), c.sent);
        if (c.sent > 0) {
            // The recorded value is 5, so the kind passed in is not what the camera receives.
            EXPECT_EQ(service->Diagnostics()[0], 5);
            EXPECT_GT(CountWire(0xDF), 0) << "waits for the camera afterwards";
        }
        if (c.kind != 3) {
            EXPECT_TRUE(rig.Wire().empty());
        }
        Unplug();
    }
}

// Types 99 and 250 allow neither setting although 0x600 carries both bits. For type 5 the bits
// decide: 0x400 allows the shutter and 0x200 the aperture. One object serves all rows, since both
// values are set anew each time.
TEST_F(ServiceTest, HostSettingsFollowTheBodysCapabilityBits)
{
    struct sCase {
        uint32_t type;
        uint32_t capabilities;
        bool shutter;
        bool aperture;
    };
    const sCase cases[] = {
        {99, 0x600, false, false},
        {250, 0x600, false, false},
        {5, 0x400, true, false},
        {5, 0x200, false, true},
    };
    auto& hw = StartClassic();
    for (const sCase& c : cases) {
        hw.SetBodyTypeValue(c.type);
        hw.SetCameraCapabilities(c.capabilities);
        EXPECT_EQ(hw.HostCanSetShutter(), c.shutter) << c.type << " " << c.capabilities;
        EXPECT_EQ(hw.HostCanSetAperture(), c.aperture) << c.type << " " << c.capabilities;
    }
}

// LastTether could still hold the bytes of the first SetRodudued call, so the 0xD1 commands
// counted since ClearWire are what show that the refresh reached the camera.
TEST_F(ServiceTest, RefreshTethersAgainInTheCurrentMode)
{
    auto& hw = StartClassic();
    ASSERT_EQ(hw.SetRodudued(1, true), 0);
    rig.ClearWire();
    hw.RefreshRoduduAndBodyType();
    ASSERT_FALSE(back->LastTether().empty());
    EXPECT_EQ(back->LastTether()[0], 1);
    EXPECT_GT(CountWire(0xD1), 0);
}

}  // namespace
