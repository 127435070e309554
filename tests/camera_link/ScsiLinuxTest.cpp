// The Linux SCSI backend without a kernel device: the sg_io_hdr it builds, the outcome it
// reads back, the sysfs walk over a fake sysfs tree, libudev on this machine, and hot-plug
// events reaching the change handler through the run loop.
#include "platform/scsi/ScsiLinuxPrivate.h"

#include "platform/runloop/RunLoop.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Each row goes through FillSgIoHeader, and only accepted rows have their header compared. A
// command passes when direction, length and buffer agree: all absent, or all present. Dropping any
// one of the three gives kScsiBadArgument, as do CDB lengths of 5 and 17 and a length one byte
// above kScsiLargestTransfer.
TEST(ScsiLinuxTest, HeaderCarriesTheCommand)
{
    struct sCase {
        const char* name;
        uint8_t cdbLength;
        eScsiDirection direction;
        uint32_t length;
        bool withData;
        int32_t result;
        // The SG_DXFER value expected in the header, as opposed to the eScsiDirection passed in.
        // Refused rows put 0 here and it is never compared.
        int direction_;
    };
    const sCase cases[] = {
        {"no data", 6, eScsiDirection::kNone, 0, false, kScsiOK, SG_DXFER_NONE},
        {"to device", 10, eScsiDirection::kToDevice, 4, true, kScsiOK, SG_DXFER_TO_DEV},
        {"from device", 10, eScsiDirection::kFromDevice, 4, true, kScsiOK, SG_DXFER_FROM_DEV},
        {"length without buffer", 10, eScsiDirection::kFromDevice, 4, false, kScsiBadArgument, 0},
        {"direction without length", 10, eScsiDirection::kFromDevice, 0, true, kScsiBadArgument, 0},
        {"length without direction", 10, eScsiDirection::kNone, 4, true, kScsiBadArgument, 0},
        {"short CDB", 5, eScsiDirection::kNone, 0, false, kScsiBadArgument, 0},
        {"long CDB", 17, eScsiDirection::kNone, 0, false, kScsiBadArgument, 0},
        {"beyond the largest transfer", 10, eScsiDirection::kFromDevice, kScsiLargestTransfer + 1, true,
         kScsiBadArgument, 0},
    };
    // Four bytes are enough even for the row that claims more than kScsiLargestTransfer, because
    // the test only builds headers and sends nothing.
    uint8_t data[4] = {};
    uint8_t sense[kScsiSenseLength] = {};
    for (const auto& c : cases) {
        sScsiCommand command;
        command.cdb[0] = 0x5A;
        command.cdbLength = c.cdbLength;
        command.direction = c.direction;
        command.length = c.length;
        command.data = c.withData ? data : nullptr;
        command.timeoutMs = 1234;
        // Left uninitialised on purpose of the checks below: whatever they find in the header must
        // have been put there by FillSgIoHeader.
        sg_io_hdr_t header;
        ASSERT_EQ(FillSgIoHeader(command, sense, header), c.result) << c.name;
        if (c.result != kScsiOK)
            continue;
        // The sg driver's version 3 interface is identified by 'S' in this field.
        EXPECT_EQ(header.interface_id, 'S');
        EXPECT_EQ(header.cmd_len, c.cdbLength);
        EXPECT_EQ(header.dxfer_direction, c.direction_) << c.name;
        EXPECT_EQ(header.dxfer_len, c.length);
        EXPECT_EQ(header.mx_sb_len, kScsiSenseLength);
        EXPECT_EQ(header.timeout, 1234u);
        // cmdp is a pointer and not a copy of the CDB, so it is read while command is still in
        // scope.
        EXPECT_EQ(header.cmdp[0], 0x5A);
    }
}

// Shows which of the three kernel fields decides the task status. A status byte from the device
// passes through unchanged (0x02 gives 2, 0x08 gives 8), while host and driver failures become 1,
// 3, 4 or 5. Driver status 0x08 beside a check condition does not override the 2, but driver
// status 0x06 alone gives 1.
TEST(ScsiLinuxTest, OutcomeMapsKernelStatusesToTaskStatuses)
{
    struct sCase {
        const char* name;
        uint16_t host;
        uint16_t driver;
        uint8_t status;
        int16_t taskStatus;
    };
    const sCase cases[] = {
        {"good", 0, 0, 0, 0},
        {"check condition", 0, 0x08, 0x02, 2},
        {"busy", 0, 0, 0x08, 8},
        {"time-out", 0x03, 0, 0, 1},
        {"driver time-out", 0, 0x06, 0, 1},
        {"no connect", 0x01, 0, 0, 4},
        {"bad target", 0x04, 0, 0, 3},
        {"bus error", 0x07, 0, 0, 5},
        {"disrupted", 0x0E, 0, 0, 5},
    };
    for (const auto& c : cases) {
        // Zeroed for each row, so that only the three fields set below differ and the sense length
        // is 0, which suits the null sense pointer passed to ReadSgIoOutcome.
        sg_io_hdr_t header{};
        header.host_status = c.host;
        header.driver_status = c.driver;
        header.status = c.status;
        sScsiOutcome outcome;
        ReadSgIoOutcome(header, nullptr, outcome);
        EXPECT_EQ(outcome.taskStatus, c.taskStatus) << c.name;
    }
}

// One outcome is filled three times from the same header with changed counts, so the later calls
// also show that nothing from an earlier call stays behind.
TEST(ScsiLinuxTest, OutcomeBoundsSenseAndTransferredCount)
{
    uint8_t sense[kScsiSenseLength];
    // Byte i holds i + 1, so no sense byte is 0 and a copied byte can be told from a cleared one.
    for (size_t i = 0; i < sizeof sense; ++i)
        sense[i] = static_cast<uint8_t>(i + 1);
    sg_io_hdr_t header{};
    header.sb_len_wr = 200;  // more than the buffer holds
    header.dxfer_len = 100;
    header.resid = 30;
    sScsiOutcome outcome;
    ReadSgIoOutcome(header, sense, outcome);
    EXPECT_EQ(outcome.sense[17], 18);
    // The count is the requested length less the residue: 100 - 30 = 70.
    EXPECT_EQ(outcome.transferred, 70u);
    // A residue larger than the transfer must give 0. Plain unsigned subtraction of 500 from 100
    // would wrap to a huge count.
    header.resid = 500;
    ReadSgIoOutcome(header, sense, outcome);
    EXPECT_EQ(outcome.transferred, 0u);
    // A negative residue would give 104 bytes for a 100-byte transfer, so the count stops at
    // dxfer_len.
    header.resid = -4;
    header.sb_len_wr = 3;
    ReadSgIoOutcome(header, sense, outcome);
    EXPECT_EQ(outcome.transferred, 100u);
    EXPECT_EQ(outcome.sense[2], 3);
    // Three sense bytes were reported, so index 3 must be 0 even though the earlier calls had
    // filled it.
    EXPECT_EQ(outcome.sense[3], 0);
}

// Builds a small sysfs tree below the test home, whose root the tests hand to EnumerateScsiGeneric
// in place of /sys. Subsystem and Device add the links the walk follows: from the class entry to
// the device, and from a directory to its bus.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // CTest runs the tests of this fixture side by side: each gets its own tree.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::path(LG_TEST_HOME) / (std::string("sysfs-") + info->name());
        // A tree left by a run that ended before TearDown would make create_directory_symlink
        // throw, since its links would already exist.
        fs::remove_all(root);
        fs::create_directories(root / "bus" / "firewire");
        fs::create_directories(root / "bus" / "thunderbolt");
        fs::create_directories(root / "bus" / "scsi");
        fs::create_directories(root / "class" / "scsi_generic");
    }
    void TearDown() override { fs::remove_all(root); }

    // The parent directories come first because ofstream does not create them. The temporary
    // stream closes at the end of its statement, so the text is in the file when Write returns.
    void Write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Links dir to its bus as sysfs does, where the last part of the link target is the bus name.
    // The target is relative to dir, the directory it is resolved from: for root/devices/x and
    // scsi it is ../../bus/scsi.
    void Subsystem(const fs::path& dir, const std::string& bus)
    {
        fs::create_directories(dir);
        fs::create_directory_symlink(fs::relative(root / "bus" / bus, dir), dir / "subsystem");
    }
    /// A SCSI device with its attributes and its sg class entry.
    void Device(const fs::path& dir, const std::string& sg, const std::string& vendor)
    {
        Subsystem(dir, "scsi");
        // The attributes end in a newline and the model is padded with blanks to 16 characters, so
        // the tests can expect trimmed text.
        Write(dir / "vendor", vendor + "\n");
        Write(dir / "model", "Varnelho        \n");
        Write(dir / "rev", "0412\n");
        fs::create_directories(root / "class" / "scsi_generic" / sg);
        fs::create_directory_symlink(fs::relative(dir, root / "class" / "scsi_generic" / sg),
                                     root / "class" / "scsi_generic" / sg / "device");
    }

    fs::path root;
};

// The facts about sg3 lie on different levels above it: the logical unit in its own directory
// name, the FireWire unit fw1.0, the guid on the node fw1, and Thunderbolt one level higher. The
// walk has to climb through all of them.
TEST_F(FakeSysfs, FindsFireWireBacksWithGuidUnitAndThunderbolt)
{
    fs::path thunderbolt = root / "devices" / "pci0000:00" / "0-1";
    Subsystem(thunderbolt, "thunderbolt");
    fs::path node = thunderbolt / "fw1";
    Subsystem(node, "firewire");
    Write(node / "guid", "0x0011223344556677\n");
    // The unit is on the firewire bus too but has no guid file, so a search that stopped at the
    // first firewire directory would miss the guid.
    fs::path unit = node / "fw1.0";
    Subsystem(unit, "firewire");
    // The last number of 5:0:0:2 is the logical unit, expected below as unit 2.
    Device(unit / "host5" / "target5:0:0" / "5:0:0:2", "sg3", "Varnelho");
    // The counterpart with no bus links above it: the interconnect stays empty, the guid 0 and the
    // Thunderbolt flag false.
    Device(root / "devices" / "pci0000:00" / "ata1" / "host0" / "target0:0:0" / "0:0:0:0", "sg10", "ATA     ");

    // The result is ordered by number. Comparing the names as text would put sg10 before sg3.
    auto devices = EnumerateScsiGeneric(root.string(), "/dev");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].node, "/dev/sg3");  // sg3 before sg10
    EXPECT_EQ(devices[0].vendor, "Varnelho");
    EXPECT_EQ(devices[0].model, "Varnelho");
    EXPECT_EQ(devices[0].revision, "0412");
    EXPECT_EQ(devices[0].interconnect, "FireWire");
    EXPECT_EQ(devices[0].guid, 0x0011223344556677ull);
    EXPECT_EQ(devices[0].unit, 2);
    EXPECT_TRUE(devices[0].thunderbolt);
    EXPECT_EQ(devices[1].node, "/dev/sg10");
    EXPECT_EQ(devices[1].vendor, "ATA");
    EXPECT_EQ(devices[1].interconnect, "");
    EXPECT_FALSE(devices[1].thunderbolt);
    EXPECT_EQ(devices[1].guid, 0u);
}

TEST_F(FakeSysfs, SkipsEntriesThatLeadOutsideTheRoot)
{
    fs::create_directories(root / "class" / "scsi_generic" / "sg0");
    // The link resolves to a directory that exists but is not below root, so the entry has to be
    // dropped and not described from the real file system.
    fs::create_directory_symlink("/", root / "class" / "scsi_generic" / "sg0" / "device");
    fs::create_directories(root / "class" / "scsi_generic" / "sg1");  // no device link
    EXPECT_TRUE(EnumerateScsiGeneric(root.string(), "/dev").empty());
    // A root that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(EnumerateScsiGeneric((root / "missing").string(), "/dev").empty());
}

TEST(ScsiLinuxBackendTest, OpenRefusesWhatIsNoGenericDevice)
{
    // The three parts are the enumeration, the hot-plug source factory and the run loop. The last
    // two are null because this test sets no change handler.
    auto backend = CreateLinuxScsiBackendFrom({[] { return EnumerateScsiGeneric("/nonexistent", "/dev"); }, nullptr, nullptr});
    std::unique_ptr<CScsiDevice> device;
    EXPECT_EQ(backend->Open("/nonexistent/sg0", device), kScsiNoDevice);
    // An ordinary file exists and can be opened, so refusing it takes more than a successful open.
    // It gives the same code as a missing path.
    fs::path file = fs::path(LG_TEST_HOME) / "backend-not-a-device";
    std::ofstream(file) << "x";
    EXPECT_EQ(backend->Open(file.string(), device), kScsiNoDevice);
    EXPECT_EQ(device, nullptr);
    fs::remove(file);
    EXPECT_TRUE(backend->Enumerate().empty());
}

// Compares the lists entry by entry, so both ways must also return the same order. It relies on no
// device coming or going between the two calls.
TEST(ScsiLinuxUdevTest, EnumerationAgreesWithTheSysfsWalk)
{
    // Both paths read the same tree on this machine (often no sg device at all).
    auto viaUdev = EnumerateScsiGenericUdev();
    auto viaSysfs = EnumerateScsiGeneric("/sys", "/dev");
    // Fatal on a mismatch, because the loop indexes both lists by the size of the first.
    ASSERT_EQ(viaUdev.size(), viaSysfs.size());
    for (size_t i = 0; i < viaUdev.size(); ++i) {
        EXPECT_EQ(viaUdev[i].node, viaSysfs[i].node);
        EXPECT_EQ(viaUdev[i].vendor, viaSysfs[i].vendor);
        EXPECT_EQ(viaUdev[i].model, viaSysfs[i].model);
        EXPECT_EQ(viaUdev[i].revision, viaSysfs[i].revision);
        EXPECT_EQ(viaUdev[i].interconnect, viaSysfs[i].interconnect);
        EXPECT_EQ(viaUdev[i].thunderbolt, viaSysfs[i].thunderbolt);
        EXPECT_EQ(viaUdev[i].guid, viaSysfs[i].guid);
        EXPECT_EQ(viaUdev[i].unit, viaSysfs[i].unit);
    }
    EXPECT_EQ(CreateLinuxScsiBackend()->Enumerate().size(), viaUdev.size());
}

TEST(ScsiLinuxUdevTest, MonitorIsQuietWithoutEventsAndWatchedOnTheLoop)
{
    auto source = CreateUdevHotplugSource();
    if (!source)
        GTEST_SKIP() << "no udev netlink monitor here";
    EXPECT_GE(source->GetFd(), 0);
    EXPECT_FALSE(source->Drain());  // returns at once with nothing queued

    CRunLoop loop;
    auto backend = CreateLinuxScsiBackend(&loop);
    int calls = 0;
    backend->SetChangeHandler([&] { ++calls; });
    // The condition is never true, so false here means the time ran out after the loop had been
    // watching the monitor.
    EXPECT_FALSE(loop.RunUntil([] { return false; }, 20));
    EXPECT_EQ(calls, 0);
}

// Hot-plug events from a socket pair: every byte written to the peer is one event.
class SocketHotplug : public ::testing::Test {
protected:
    // Owns the descriptor it is given and closes it when destroyed. The alive flag belongs to the
    // fixture and outlives the source, so a test can still see that the source is gone.
    class CSource final : public CScsiHotplugSource {
    public:
        CSource(int fd, bool& alive) : fd_(fd), alive_(alive) { alive_ = true; }
        ~CSource() override
        {
            alive_ = false;
            close(fd_);
        }
        int GetFd() const override { return fd_; }
        // Reads until the socket is empty or the peer has closed, so several queued events are
        // taken in one call. This needs a non-blocking descriptor, since the last read would
        // otherwise wait forever. A closed peer with nothing queued gives false.
        bool Drain() override
        {
            char buffer[64];
            bool any = false;
            while (read(fd_, buffer, sizeof buffer) > 0)
                any = true;
            return any;
        }

    private:
        int fd_;
        bool& alive_;
    };

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    }
    // Once the factory has run, fds[0] belongs to the CSource, and closing it here would close it
    // twice. A test that closes fds[1] itself sets it to -1.
    void TearDown() override
    {
        if (fds[1] >= 0)
            close(fds[1]);
        if (!opened)
            close(fds[0]);
    }

    // The enumeration is null, as these tests never enumerate. The factory records each opening
    // and hands fds[0] over to the source.
    std::unique_ptr<CScsiBackend> MakeBackend(CRunLoop* loop)
    {
        return CreateLinuxScsiBackendFrom({nullptr,
                                           [this] {
                                               ++opens;
                                               opened = true;
                                               return std::make_unique<CSource>(fds[0], alive);
                                           },
                                           loop});
    }
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE
    // that ends the test program.
    void Event() { ASSERT_EQ(send(fds[1], "e", 1, MSG_NOSIGNAL), 1); }

    int fds[2] = {-1, -1};
    int opens = 0;
    bool opened = false;
    bool alive = false;
};

TEST_F(SocketHotplug, EventsReachTheHandlerOnTheLoopThread)
{
    CRunLoop loop;
    auto backend = MakeBackend(&loop);
    int calls = 0;
    bool onLoop = true;
    std::thread::id thread;
    backend->SetChangeHandler([&] {
        ++calls;
        onLoop = onLoop && loop.IsLoopThread();
        thread = std::this_thread::get_id();
    });
    EXPECT_EQ(opens, 1);
    Event();
    Event();  // both queued before the loop runs: one drain, one call
    EXPECT_TRUE(loop.RunUntil([&] { return calls > 0; }, 2000));
    // Runs the loop a little longer to show that no second call is still on its way.
    EXPECT_FALSE(loop.RunUntil([&] { return calls > 1; }, 20));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onLoop);
    // RunUntil runs the loop on the calling thread, so that is where the handler must have been
    // called.
    EXPECT_EQ(thread, std::this_thread::get_id());

    // A later handler replaces the first without a second source.
    int replaced = 0;
    backend->SetChangeHandler([&] { ++replaced; });
    EXPECT_EQ(opens, 1);
    Event();
    EXPECT_TRUE(loop.RunUntil([&] { return replaced == 1; }, 2000));
    EXPECT_EQ(calls, 1);

    // Once the backend is gone its source is closed and the loop runs on without it.
    Event();
    // The event just sent is still unread when the backend goes, and it must not reach the handler
    // afterwards.
    backend.reset();
    EXPECT_FALSE(alive);
    EXPECT_FALSE(loop.RunUntil([&] { return replaced > 1; }, 20));
}

// A closed peer leaves the socket readable for good, so a loop that kept watching would wake again
// and again with nothing to read. The source must be destroyed, and the hang-up itself is not
// reported as a change.
TEST_F(SocketHotplug, HungUpSourceIsDroppedInsteadOfSpinning)
{
    CRunLoop loop;
    auto backend = MakeBackend(&loop);
    int calls = 0;
    backend->SetChangeHandler([&] { ++calls; });
    ASSERT_TRUE(alive);
    close(fds[1]);
    // Keeps TearDown from closing the same number again.
    fds[1] = -1;
    EXPECT_TRUE(loop.RunUntil([&] { return !alive; }, 2000));
    EXPECT_EQ(calls, 0);
}

// A null loop means the one registered with CRunLoop::SetMain. Each backend lives in its own
// block, so the second one is gone before the main loop is unregistered and destroyed.
TEST_F(SocketHotplug, MainLoopIsUsedAndNoLoopMeansNoSource)
{
    {
        auto backend = MakeBackend(nullptr);
        backend->SetChangeHandler([] {});
        EXPECT_EQ(opens, 0);  // no main loop registered: nothing to watch on
    }
    CRunLoop loop;
    CRunLoop::SetMain(&loop);
    {
        auto backend = MakeBackend(nullptr);
        int calls = 0;
        backend->SetChangeHandler([&] { ++calls; });
        EXPECT_EQ(opens, 1);
        Event();
        EXPECT_TRUE(loop.RunUntil([&] { return calls == 1; }, 2000));
    }
    // The loop is local to this test, so leaving it registered would give later tests in the
    // process a dangling pointer.
    CRunLoop::SetMain(nullptr);
}

}  // namespace
