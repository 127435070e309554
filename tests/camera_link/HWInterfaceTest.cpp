// The real transport against the simulated back: CDB forms, unit bits, directions, status
// rules, delivery retries, disappearance, exclusive access and the device table.
#include "LinkFixture.h"

#include <array>

namespace {

using backsim::sFault;

// Each test puts a simulated back on a fake bus, drives a CHWInterfaceSCSITaskMac through it, then
// reads the result from both sides: return codes, task status and sense data from the transport;
// CDBs, sleeps, log lines and table notices from the rig. A return of 0 means that the command
// ran, not that it succeeded, so tests of device errors check the task status as well. Time
// belongs to the rig, which makes sleeps and durations exact numbers.
class HWInterfaceTest : public LinkFixture {};

// The top three opcode bits pick the form. 0x12 (group 0) and 0xC5, 0xDF (group 6) give six bytes,
// which hold just the low 24 address bits and the low length byte and drop byte1. Groups 2, 5 and
// 7 give ten bytes with the full address and a 24-bit length.
TEST_F(HWInterfaceTest, BlockCommandsTakeTheFormOfTheirOpcodeGroup)
{
    struct sCase {
        uint8_t opcode;
        std::vector<uint8_t> cdb;
    };
    // address 0x12345678, length 0x0A0B0C, byte1 0x05
    const sCase cases[] = {
        {0x12, {0x12, 0x34, 0x56, 0x78, 0x0C, 0x00}},
        {0xC5, {0xC5, 0x34, 0x56, 0x78, 0x0C, 0x00}},
        {0xDF, {0xDF, 0x34, 0x56, 0x78, 0x0C, 0x00}},
        {0xA8, {0xA8, 0x05, 0x12, 0x34, 0x56, 0x78, 0x0A, 0x0B, 0x0C, 0x00}},
        {0x5A, {0x5A, 0x05, 0x12, 0x34, 0x56, 0x78, 0x0A, 0x0B, 0x0C, 0x00}},
        {0xE0, {0xE0, 0x05, 0x12, 0x34, 0x56, 0x78, 0x0A, 0x0B, 0x0C, 0x00}},
    };
    auto transport = Connect();
    // Sized for the whole 0x0A0B0C bytes even in the six-byte cases: their CDB says 0x0C, but the
    // transfer length handed to the device is not shortened.
    std::vector<uint8_t> data(0x0A0B0C);
    for (const auto& c : cases) {
        rig.ClearWire();
        transport->SendBlockCommand(c.opcode, 0x12345678, 0x0A0B0C, data.data(), 0x05);
        // A fatal check, because the next lines index the first wire entry.
        ASSERT_EQ(rig.Wire().size(), 1u) << std::hex << int(c.opcode);
        EXPECT_EQ(rig.Wire()[0].cdb, c.cdb) << std::hex << int(c.opcode);
        EXPECT_EQ(rig.Wire()[0].length, 0x0A0B0Cu);
    }
}

TEST_F(HWInterfaceTest, UnitBitsGoOnTheWireButNotIntoTheStoredCommand)
{
    // Unit 3 is given to the simulated device, not to the transport, which picks it up when the
    // first SendCommand opens the device.
    auto transport = Connect(3);
    uint8_t cdb[10] = {0x5A, 0x01, 0x20, 0x01, 0, 0, 0, 0, 12, 0};
    uint8_t data[12] = {};
    transport->SendCommand(cdb, sizeof data, data, false);
    // Opening takes the unit from the device table.
    EXPECT_EQ(transport->GetDeviceID().GetUnit(), 3);
    ASSERT_EQ(rig.Wire().size(), 1u);
    // The unit sits in the top three bits of byte 1: 3 << 5 is 0x60, and with the caller's 0x01
    // that makes 0x61. The stored command keeps the plain 0x01.
    EXPECT_EQ(rig.Wire()[0].cdb[1], 0x61);
    EXPECT_EQ(transport->GetLastCommand()[1], 0x01);
}

// Direction comes from the opcode, with two exceptions shown by the last rows: 0xF0 also depends
// on byte 7 (0 writes, 4 reads), and a length of 0 gives kNone even for a write opcode such as
// 0x2A.
TEST_F(HWInterfaceTest, DataDirectionFollowsTheOpcodeTable)
{
    auto transport = Connect();
    struct sCase {
        uint8_t opcode;
        uint8_t byte7;
        uint32_t length;
        eScsiDirection direction;
    };
    const sCase cases[] = {
        {0x0A, 0, 4, eScsiDirection::kToDevice},   {0x24, 0, 4, eScsiDirection::kToDevice},
        {0x2A, 0, 4, eScsiDirection::kToDevice},   {0x3B, 0, 4, eScsiDirection::kToDevice},
        {0x55, 0, 4, eScsiDirection::kToDevice},   {0xD8, 0, 4, eScsiDirection::kToDevice},
        {0xE0, 0, 4, eScsiDirection::kToDevice},   {0xE2, 0, 4, eScsiDirection::kToDevice},
        {0xE4, 0, 4, eScsiDirection::kToDevice},   {0xE9, 0, 4, eScsiDirection::kToDevice},
        {0xF0, 0, 4, eScsiDirection::kToDevice},   {0xF0, 4, 4, eScsiDirection::kFromDevice},
        {0x28, 0, 4, eScsiDirection::kFromDevice}, {0x5A, 0, 4, eScsiDirection::kFromDevice},
        {0xE1, 0, 4, eScsiDirection::kFromDevice}, {0x2A, 0, 0, eScsiDirection::kNone},
    };
    alignas(4) uint8_t data[4] = {};
    for (const auto& c : cases) {
        rig.ClearWire();
        uint8_t cdb[10] = {c.opcode, 0, 0, 0, 0, 0, 0, c.byte7, 0, 0};
        transport->SendCommand(cdb, c.length, data, false);
        ASSERT_EQ(rig.Wire().size(), 1u);
        EXPECT_EQ(rig.Wire()[0].direction, c.direction) << std::hex << int(c.opcode) << " " << int(c.byte7);
    }
}

// An INQUIRY answer has the vendor at bytes 8 to 15 and the revision at 32 to 35, neither of them
// null-terminated, hence the strings built with explicit lengths.
TEST_F(HWInterfaceTest, InquiryReadsTheAnswerIntoTheBuffer)
{
    auto transport = Connect();
    back->SetInquiry("VARNELHO", "Varnelho", "0412");
    uint8_t answer[96] = {};
    ASSERT_TRUE(transport->Inquiry(answer, sizeof answer));
    EXPECT_EQ(rig.Wire()[0].cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 96, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer + 8), 8), "VARNELHO");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer + 32), 4), "0412");
    // The allocation length is the single CDB byte 4, so 256 would be sent as 0. Both ends of the
    // range are refused with false.
    EXPECT_FALSE(transport->Inquiry(answer, 0));
    EXPECT_FALSE(transport->Inquiry(answer, 256));
}

TEST_F(HWInterfaceTest, AllOnesReadIsBusyUnlessTheCheckIsOff)
{
    auto transport = Connect();
    // The first four bytes alone make the busy marker; the 1, 2, 3, 4 behind them show that the
    // rest of the data plays no part. The address byte 6 in the CDB selects this memory.
    back->Memory(6) = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
    uint8_t cdb[10] = {0x28, 0, 6, 0, 0, 0, 0, 0, 8, 0};
    uint8_t data[8] = {};
    EXPECT_EQ(transport->SendCommand(cdb, 8, data, false), 0);
    // The command itself went through, so SendCommand returns 0 and busy appears as SCSI task
    // status 8. Callers that look at the return value alone would take the marker for data.
    EXPECT_EQ(transport->GetTaskStatus(), 8);
    transport->SetBusyReadCheckDisabled(true);
    EXPECT_EQ(transport->SendCommand(cdb, 8, data, false), 0);
    EXPECT_EQ(transport->GetTaskStatus(), 0);
    // The busy marker needs four bytes: a shorter read is plain data.
    transport->SetBusyReadCheckDisabled(false);
    uint8_t shortCdb[10] = {0x28, 0, 6, 0, 0, 0, 0, 0, 2, 0};
    EXPECT_EQ(transport->SendCommand(shortCdb, 2, data, false), 0);
    EXPECT_EQ(transport->GetTaskStatus(), 0);
}

// The failure is reported through the task status, 2 for CHECK CONDITION, while SendCommand still
// returns 0. In fixed-format sense data the key is in byte 2 and the additional code in byte 12.
TEST_F(HWInterfaceTest, SenseKeyTurnsGoodIntoCheckCondition)
{
    auto transport = Connect();
    sFault fault;
    fault.kind = sFault::eKind::kCheckCondition;
    fault.senseKey = 6;
    fault.senseCode = 0x29;
    back->AddFault(fault);
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, false), 0);
    EXPECT_EQ(transport->GetTaskStatus(), 2);
    EXPECT_EQ(transport->GetSenseData()[2], 6);
    EXPECT_EQ(transport->GetSenseData()[12], 0x29);
    // The next command starts with clear sense data.
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, false), 0);
    EXPECT_EQ(transport->GetTaskStatus(), 0);
    EXPECT_EQ(transport->GetSenseData()[2], 0);
}

// One row of the retry table: what the back does, then what the transport must show for it.
struct sRetryCase {
    uint8_t opcode;
    // Number of deliveries the back fails in a row before it answers normally.
    int failures;
    // Commands expected on the wire, the first one included.
    int attempts;
    int16_t status;
    // Expected waits in milliseconds, one before each retry, so its size is also the retry count.
    std::vector<uint32_t> sleeps;
    // Expected DeliveryFailure log lines. This can be lower than the number of failures, since a
    // retried command keeps quiet about its first.
    int lines;
};

class DeliveryRetryTest : public LinkFixture, public ::testing::WithParamInterface<sRetryCase> {};

// Only delivery failures of MODE SENSE and the busy query are retried, after 15 and 30 ms;
// the first failure of a retried command is not logged.
TEST_P(DeliveryRetryTest, RetriesSleepAndLogAsTheRuleSays)
{
    const sRetryCase& c = GetParam();
    auto transport = Connect();
    // Gives MODE SENSE a page to answer with once the faults are used up; the CDB below asks for
    // page 0x20, 1.
    back->SetPage(0x20, 1, {});
    sFault fault;
    fault.kind = sFault::eKind::kTaskStatus;
    fault.status = 5;
    fault.count = c.failures;
    back->AddFault(fault);
    // One array serves both command forms: byte 4 holds the length of 2 for the six-byte opcode
    // 0xDF, byte 8 holds it for the ten-byte opcodes.
    uint8_t cdb[10] = {c.opcode, 0, 0x20, 1, 2, 0, 0, 0, 2, 0};
    uint8_t data[2] = {};
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, false), 0);
    EXPECT_EQ(transport->GetTaskStatus(), c.status);
    EXPECT_EQ(CountWire(c.opcode), c.attempts);
    EXPECT_EQ(rig.Sleeps(), c.sleeps);
    EXPECT_EQ(CountLines("(DeliveryFailure) res 0"), c.lines);
    auto statistics = CHWInterfaceSCSITaskMac::GetStatistics();
    EXPECT_EQ(statistics.retries, c.sleeps.size());
    // Counts commands that succeeded after at least one retry. The rows ending in status 0 all
    // fail at least once first, so status alone decides the expected value here.
    EXPECT_EQ(statistics.afterRetry, c.status == 0 ? 1u : 0u);
}

// Row one: 0x5A fails three times, sleeps 15 and 30, gives up with status 5 and logs failures two
// and three. Row two recovers at the second attempt and logs nothing. Row three recovers at the
// third and logs the second failure. Row four is a plain read: one attempt, no sleep, and its
// single failure is logged at once.
INSTANTIATE_TEST_SUITE_P(Cases, DeliveryRetryTest,
                         ::testing::Values(sRetryCase{0x5A, 3, 3, 5, {15, 30}, 2}, sRetryCase{0x5A, 1, 2, 0, {15}, 0},
                                           sRetryCase{0xDF, 2, 3, 0, {15, 30}, 1},
                                           sRetryCase{0x28, 3, 1, 5, {}, 1}));

// Three good commands fill the ring and the fourth fails, so the dump runs from [-1] back to [-3].
// The absent [-4] shows that it stops at the commands really sent.
TEST_F(HWInterfaceTest, FailureDumpsTheTraceRingOfEarlierCommands)
{
    auto transport = Connect();
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    for (int i = 0; i < 3; ++i)
        transport->SendCommand(cdb, 2, data, false);
    sFault fault;
    fault.kind = sFault::eKind::kTaskStatus;
    // Status 3 is not a delivery failure, so even the retryable 0xDF is sent once and counts
    // directly as failed.
    fault.status = 3;
    back->AddFault(fault);
    transport->SendCommand(cdb, 2, data, false);
    EXPECT_EQ(CountLines("(DeviceNotResponding) "), 1);
    EXPECT_EQ(CountLines("[-1]: (0xdf"), 1);
    EXPECT_EQ(CountLines("[-3]: (0xdf"), 1);
    EXPECT_EQ(CountLines("[-4]: "), 0);
    auto statistics = CHWInterfaceSCSITaskMac::GetStatistics();
    EXPECT_EQ(statistics.firstAttempt, 3u);
    EXPECT_EQ(statistics.failed, 1u);
}

// Status 4 sets a lasting flag. The command that meets it still returns 0; later ones return -1
// without reaching the wire until the flag is cleared.
TEST_F(HWInterfaceTest, DeviceNotPresentEndsTheTransport)
{
    auto transport = Connect();
    sFault fault;
    fault.kind = sFault::eKind::kTaskStatus;
    fault.status = 4;
    back->AddFault(fault);
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, false), 0);
    EXPECT_TRUE(transport->IsDeviceDisappeared());
    EXPECT_EQ(CountLines("SetDeviceDisappeared(T)"), 1);
    rig.ClearWire();
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, false), -1);
    EXPECT_TRUE(rig.Wire().empty());
    // The back was never unplugged, it just reported status 4 once, so clearing the flag is enough
    // for commands to work again.
    transport->SetDeviceDisappeared(false);
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, false), 0);
}

// Unlike a bare status 4, a real loss also takes the device out of the table and tells the
// adapter, with the code 9 * 65536 + 0 = 589824 for device 9-0.
TEST_F(HWInterfaceTest, ABackThatVanishesMidCommandIsGone)
{
    auto transport = Connect();
    sFault fault;
    fault.kind = sFault::eKind::kVanish;
    back->AddFault(fault);
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    transport->SendCommand(cdb, 2, data, false);
    EXPECT_EQ(transport->GetTaskStatus(), 4);
    EXPECT_TRUE(transport->IsDeviceDisappeared());
    EXPECT_EQ(adapter.disappeared, (std::vector<int32_t>{9 * 65536}));
    EXPECT_FALSE(CHWInterfaceSCSITaskMac::HasDevice(CDeviceID(9, 0)));
}

TEST_F(HWInterfaceTest, AnotherProgramHoldingTheBackIsRefused)
{
    back = &rig.Arrive(FireWire("/dev/sg0"));
    rig.HoldElsewhere("/dev/sg0", true);
    CHWInterfaceSCSITaskMac transport;
    transport.SetDeviceID(CDeviceID(9, 0), false);
    EXPECT_FALSE(transport.OpenDevice());
    EXPECT_FALSE(transport.IsOpen());
    EXPECT_EQ(CountLines("held by another program"), 1);
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    // SendCommand opens a closed device by itself, so it runs into the same refusal and returns
    // -1. The refusal does not stick: once the other holder lets go, OpenDevice succeeds.
    EXPECT_EQ(transport.SendCommand(cdb, 2, data, false), -1);
    rig.HoldElsewhere("/dev/sg0", false);
    EXPECT_TRUE(transport.OpenDevice());
    EXPECT_TRUE(transport.CloseDevice());
    EXPECT_FALSE(transport.IsOpen());
}

// Codes are 9 * 65536 plus the table index: 589824 for index 0, 589825 for index 1. The USB device
// and the one from another vendor produce no notice and take no entry.
TEST_F(HWInterfaceTest, ArrivalsAndRemovalsReportTheirCodes)
{
    CHWInterfaceSCSITaskMac first;  // installs the table
    rig.Arrive(FireWire("/dev/sg0", 2));
    rig.Arrive(FireWire("/dev/sg1", 0, true));
    sScsiDeviceInfo other = FireWire("/dev/sg2");
    other.interconnect = "USB";
    rig.Arrive(other);
    sScsiDeviceInfo stranger = FireWire("/dev/sg3");
    stranger.vendor = "ACME";
    rig.Arrive(stranger);
    EXPECT_EQ(adapter.appeared, (std::vector<int32_t>{589824, 589825}));
    EXPECT_EQ(adapter.thunderboltAtArrival, (std::vector<bool>{false, true}));
    // Id 0-0 is in the table although no arrival created it, which is why the scan below finds it
    // too.
    EXPECT_TRUE(CHWInterfaceSCSITaskMac::HasDevice(CDeviceID(0, 0)));
    EXPECT_FALSE(CHWInterfaceSCSITaskMac::HasDevice(CDeviceID(9, 2)));

    rig.Remove("/dev/sg0");
    EXPECT_EQ(adapter.disappeared, (std::vector<int32_t>{589824}));
    // Index 1 still lives: the next arrival takes the free index 0, not the table size.
    rig.Arrive(FireWire("/dev/sg4"));
    EXPECT_EQ(adapter.appeared.back(), 589824);
    rig.Remove("/dev/sg1");
    EXPECT_EQ(adapter.disappeared.back(), 589825);

    // Scanning walks the table from the device manager's starting id.
    CHWInterfaceSCSITaskMac scanner;
    // 5-0 is not in the table, yet the walk yields 0-0 before 9-0: the starting id does not cut
    // off lower entries. 9-1 is missing because sg1 was removed.
    scanner.SetDeviceID(CDeviceID(5, 0), false);
    std::vector<std::string> seen;
    while (scanner.ScanNextDevice())
        seen.push_back(scanner.GetDeviceID().ToString());
    EXPECT_EQ(seen, (std::vector<std::string>{"0-0", "9-0"}));
}

// Connect leaves the device closed, so the unit reads 0 until OpenDevice fetches the real one.
TEST_F(HWInterfaceTest, UnitAndGuidComeFromTheDevice)
{
    auto transport = Connect(2);
    EXPECT_EQ(transport->GetDeviceID().GetUnit(), 0);
    ASSERT_TRUE(transport->OpenDevice());
    EXPECT_EQ(transport->GetDeviceID().GetUnit(), 2);
    EXPECT_EQ(transport->GetDeviceGUID(), 0x0011223344556677ull);
}

TEST_F(HWInterfaceTest, AsynchronousCommandsEndThroughPolling)
{
    auto transport = Connect();
    sFault slow;
    slow.kind = sFault::eKind::kSlow;
    slow.durationMs = 5;
    back->AddFault(slow);
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    // 1 means started and still running. The data buffer has to stay alive until IsCommandDone
    // returns true.
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, true), 1);
    EXPECT_TRUE(rig.Wire()[0].async);
    // A second command while one is outstanding is refused.
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, false), -1);
    uint64_t start = rig.Now();
    int polls = 0;
    // With a 5 ms command the polls that end at 1, 2, 3 and 4 ms return false and the one at 5 ms
    // returns true. The loop counts just the false ones, hence 4 polls for 5 ms.
    while (!transport->IsCommandDone())
        ++polls;
    EXPECT_EQ(polls, 4);  // each poll waits at most 1 ms
    EXPECT_EQ(rig.Now() - start, 5u);
    EXPECT_EQ(transport->GetTaskStatus(), 0);
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, false), 0);
}

// A start that fails leaves nothing outstanding: IsCommandDone is true at once, and the next
// asynchronous command is accepted instead of being refused with -1.
TEST_F(HWInterfaceTest, FailedAsynchronousStartReturnsTheError)
{
    auto transport = Connect();
    sFault fault;
    fault.kind = sFault::eKind::kIOError;
    back->AddFault(fault);
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, true), kScsiIOError);
    EXPECT_TRUE(transport->IsCommandDone());
    EXPECT_EQ(transport->SendCommand(cdb, 2, data, true), 1);
}

TEST_F(HWInterfaceTest, MinimumSpacingSleepsTheRemainder)
{
    auto transport = Connect();
    transport->SetMinimumSpacing(2);
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    transport->SendCommand(cdb, 2, data, false);
    EXPECT_TRUE(rig.Sleeps().empty());
    transport->SendCommand(cdb, 2, data, false);
    // No simulated time passes between the two commands, so the remainder is the full 2 ms. After
    // the 5 ms advance the gap is already long enough and the list does not grow.
    EXPECT_EQ(rig.Sleeps(), (std::vector<uint32_t>{2}));
    rig.Advance(5);
    transport->SendCommand(cdb, 2, data, false);
    EXPECT_EQ(rig.Sleeps().size(), 1u);
}

TEST_F(HWInterfaceTest, TransfersBeyondTheLargestAreRefused)
{
    auto transport = Connect();
    EXPECT_EQ(transport->GetMaxTransferSize(), 2048000u);
    // One byte over the limit of 2048000. The CDB length bytes 0x1F, 0x40, 0x01 spell the same
    // 2048001, so the size is the sole reason for the refusal.
    std::vector<uint8_t> data(2048001);
    uint8_t cdb[10] = {0x28, 0, 6, 0, 0, 0, 0x1F, 0x40, 0x01, 0};
    EXPECT_EQ(transport->SendCommand(cdb, static_cast<uint32_t>(data.size()), data.data(), false), -4);
    EXPECT_TRUE(rig.Wire().empty());
    // A null buffer with a nonzero length gets the same -4 as an oversized transfer.
    EXPECT_EQ(transport->SendCommand(cdb, 4, nullptr, false), -4);
}

TEST_F(HWInterfaceTest, WithoutATableEntryNothingIsSent)
{
    CHWInterfaceSCSITaskMac transport;
    transport.SetDeviceID(CDeviceID(9, 7), false);
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 0, 0};
    // Length 0 without a buffer asks for no data, so the -1 comes from the absent table entry and
    // not from the argument check that gives -4.
    EXPECT_EQ(transport.SendCommand(cdb, 0, nullptr, false), -1);
    EXPECT_FALSE(transport.OpenDevice());
    EXPECT_TRUE(rig.Wire().empty());
    EXPECT_EQ(CHWInterfaceSCSITaskMac::HasDevice(CDeviceID(9, 7)), false);
}

TEST_F(HWInterfaceTest, RepeatLastCommandSendsTheStoredCommand)
{
    auto transport = Connect();
    uint8_t data[2] = {};
    uint8_t cdb[6] = {0xDF, 0, 0, 0, 2, 0};
    transport->SendCommand(cdb, 2, data, false);
    // Takes no arguments, so what it sends comes from what the previous SendCommand stored.
    EXPECT_EQ(transport->RepeatLastCommand(), 0);
    ASSERT_EQ(rig.Wire().size(), 2u);
    EXPECT_EQ(rig.Wire()[1].cdb, rig.Wire()[0].cdb);
}

}  // namespace
