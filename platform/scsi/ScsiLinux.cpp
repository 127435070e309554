/*
 * Lists SCSI generic nodes, opens them exclusively and sends commands through the Linux sg driver.
 * Enumeration pairs each node with its SCSI device, found in a sysfs tree or through libudev, and
 * one common routine then reads identity and ancestors through the CScsiTreeDevice interface. An
 * open device carries one command at a time, either blocking in SG_IO or split into a write and a
 * later read; both ways share the code that fills the header and decodes the answer. Hot-plug
 * events arrive through a CRunLoop watch, whose callback shares its state with the backend so that
 * it can outlive it.
 */
#include "platform/scsi/ScsiLinuxPrivate.h"

#include "platform/runloop/RunLoop.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Host statuses of the sg driver (include/scsi/scsi_status.h of the kernel).
constexpr uint16_t kHostNoConnect = 0x01;
constexpr uint16_t kHostTimeOut = 0x03;
constexpr uint16_t kHostBadTarget = 0x04;
// Compared with the low four bits of the driver status, not with the host status as the values
// above are.
constexpr uint16_t kDriverTimeout = 0x06;

// Attributes end in a newline; vendor and model are blank-padded INQUIRY fields.
std::string TrimAttribute(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    // Caps what goes into the device list at 256 characters, whatever the attribute holds.
    return text.size() > 256 ? text.substr(0, 256) : text;
}

// The kernel's "subsystem" link points at a directory named after the subsystem, so the last part
// of its target is the answer. A directory without the link gives an empty string.
std::string SubsystemOf(const fs::path& dir)
{
    std::error_code error;
    fs::path link = fs::read_symlink(dir / "subsystem", error);
    return error ? std::string() : link.filename().string();
}

// Compares whole path components, so /sys2/x is not inside /sys although the text begins alike. A
// path counts as inside itself.
bool IsInside(const fs::path& path, const fs::path& root)
{
    auto [rootEnd, pathEnd] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

// A device directory of a sysfs tree; its parents end at the tree's root.
class CSysfsTreeDevice final : public CScsiTreeDevice {
public:
    CSysfsTreeDevice(fs::path path, fs::path root) : path_(std::move(path)), root_(std::move(root)) {}

    std::string Name() const override { return path_.filename().string(); }
    std::string Subsystem() const override { return SubsystemOf(path_); }
    std::string Attribute(const char* name) const override
    {
        std::ifstream in(path_ / name);
        std::string text;
        // Reads up to a NUL byte instead of a newline, so an attribute of several lines comes back
        // whole. A missing file gives an empty string.
        if (in)
            std::getline(in, text, '\0');
        return text;
    }
    std::unique_ptr<CScsiTreeDevice> Parent() const override
    {
        fs::path parent = path_.parent_path();
        // The root itself is never handed out: with root /sys, the parent of /sys/devices is null.
        // The first test stops at the top of the file system, where a path is its own parent.
        if (parent == path_ || parent == root_ || !IsInside(parent, root_))
            return nullptr;
        return std::make_unique<CSysfsTreeDevice>(parent, root_);
    }

private:
    fs::path path_;
    fs::path root_;
};

// A libudev device, holding its own reference (a parent stays valid after its child is gone).
class CUdevTreeDevice final : public CScsiTreeDevice {
public:
    // Takes a reference of its own, so the caller still has to drop the one it holds.
    explicit CUdevTreeDevice(udev_device* device) : device_(udev_device_ref(device)) {}
    ~CUdevTreeDevice() override { udev_device_unref(device_); }
    CUdevTreeDevice(const CUdevTreeDevice&) = delete;
    CUdevTreeDevice& operator=(const CUdevTreeDevice&) = delete;

    std::string Name() const override { return Text(udev_device_get_sysname(device_)); }
    std::string Subsystem() const override { return Text(udev_device_get_subsystem(device_)); }
    std::string Attribute(const char* name) const override
    {
        return Text(udev_device_get_sysattr_value(device_, name));
    }
    std::unique_ptr<CScsiTreeDevice> Parent() const override
    {
        // libudev lends this parent as part of the child; the new object's own reference is what
        // keeps it alive afterwards.
        udev_device* parent = udev_device_get_parent(device_);
        return parent != nullptr ? std::make_unique<CUdevTreeDevice>(parent) : nullptr;
    }

    // libudev answers null for a missing property, which std::string must not be built from.
    static std::string Text(const char* text) { return text != nullptr ? text : ""; }

private:
    udev_device* device_;
};

// Takes over the caller's references to the context and the monitor and drops both when destroyed.
class CUdevHotplugSource final : public CScsiHotplugSource {
public:
    CUdevHotplugSource(udev* context, udev_monitor* monitor) : udev_(context), monitor_(monitor) {}
    ~CUdevHotplugSource() override
    {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    CUdevHotplugSource(const CUdevHotplugSource&) = delete;
    CUdevHotplugSource& operator=(const CUdevHotplugSource&) = delete;

    int GetFd() const override { return udev_monitor_get_fd(monitor_); }
    bool Drain() override
    {
        // The monitor's socket does not block: the loop ends when the queue is empty.
        bool any = false;
        // Each received device carries a reference that must be dropped. Its content is not looked
        // at: a change only means that the list should be read again.
        while (udev_device* device = udev_monitor_receive_device(monitor_)) {
            any = true;
            udev_device_unref(device);
        }
        return any;
    }

private:
    udev* udev_;
    udev_monitor* monitor_;
};

// Owns the descriptor. pending_ is true between a successful Start and the Poll that collects the
// answer; meanwhile Execute and Start return kScsiBusyNow.
class CScsiDeviceLinux final : public CScsiDevice {
public:
    CScsiDeviceLinux(int fd, uint32_t maxTransfer) : fd_(fd), maxTransfer_(maxTransfer) {}
    ~CScsiDeviceLinux() override
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // Blocks until the command ends or its timeout runs out. kScsiOK says only that the driver
    // handled the request; the device's own verdict is in outcome.taskStatus.
    int32_t Execute(const sScsiCommand& command, sScsiOutcome& outcome) override
    {
        if (pending_)
            return kScsiBusyNow;
        uint8_t sense[kScsiSenseLength] = {};
        sg_io_hdr_t header;
        int32_t result = FillSgIoHeader(command, sense, header);
        if (result != kScsiOK)
            return result;
        if (ioctl(fd_, SG_IO, &header) != 0)
            return errno == ENODEV || errno == ENXIO ? kScsiNoDevice : kScsiIOError;
        ReadSgIoOutcome(header, sense, outcome);
        return kScsiOK;
    }

    // The write queues the command and returns at once. The caller's data buffer must stay valid
    // until Poll delivers the result, since the driver fills it later.
    int32_t Start(const sScsiCommand& command) override
    {
        if (pending_)
            return kScsiBusyNow;
        // The sense buffer is a member because the driver writes to it after Start has returned.
        // Clearing it keeps the previous command's sense out of this one.
        sense_.fill(0);
        int32_t result = FillSgIoHeader(command, sense_.data(), header_);
        if (result != kScsiOK)
            return result;
        if (write(fd_, &header_, sizeof header_) != static_cast<ssize_t>(sizeof header_))
            return errno == ENODEV || errno == ENXIO ? kScsiNoDevice : kScsiIOError;
        pending_ = true;
        return kScsiOK;
    }

    int32_t Poll(uint32_t waitMs, sScsiOutcome& outcome) override
    {
        if (!pending_)
            return kScsiBadArgument;
        pollfd entry{fd_, POLLIN, 0};
        // One call waits a second at most: a waitMs of 5000 is cut to 1000 and may end in
        // kScsiNotDone, after which the caller asks again.
        int ready = poll(&entry, 1, static_cast<int>(std::min<uint32_t>(waitMs, 1000)));
        if (ready == 0)
            return kScsiNotDone;
        // An interrupted wait leaves the command pending, so the same answer can still be
        // collected.
        if (ready < 0)
            return errno == EINTR ? kScsiNotDone : kScsiIOError;
        sg_io_hdr_t answer;
        std::memset(&answer, 0, sizeof answer);
        answer.interface_id = 'S';
        ssize_t got = read(fd_, &answer, sizeof answer);
        // Nothing was taken from the driver in these cases, so pending_ stays set and Poll can be
        // repeated.
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return kScsiNotDone;
        // Cleared before the length is checked: a failed read also ends the command, and the
        // device accepts a new one.
        pending_ = false;
        if (got != static_cast<ssize_t>(sizeof answer))
            return errno == ENODEV ? kScsiNoDevice : kScsiIOError;
        ReadSgIoOutcome(answer, sense_.data(), outcome);
        return kScsiOK;
    }

    uint32_t GetMaxTransfer() override { return maxTransfer_; }

private:
    int fd_;
    uint32_t maxTransfer_;
    bool pending_ = false;
    sg_io_hdr_t header_{};
    std::array<uint8_t, kScsiSenseLength> sense_{};
};

// loop_ is null until the hot-plug watch is in place and then tells the destructor where to remove
// it. With no loop among the parts, the main loop is looked up when a handler is set.
class CScsiBackendLinux final : public CScsiBackend {
public:
    explicit CScsiBackendLinux(sScsiBackendParts parts) : parts_(std::move(parts)) {}

    ~CScsiBackendLinux() override
    {
        // A loop taken as the main loop may have been given up since; a watch left on a
        // living loop only finds the shared state without a source.
        if (loop_ != nullptr && (parts_.loop != nullptr || CRunLoop::GetMain() == loop_))
            loop_->RemoveWatch(watch_);
        // Under the lock, so a callback already on its way finds no source in Ready and returns.
        std::lock_guard lock(watched_->mutex);
        watched_->source.reset();
        watched_->handler = nullptr;
    }

    std::vector<sScsiDeviceInfo> Enumerate() override
    {
        // A backend built without an enumeration function reports no devices.
        return parts_.enumerate ? parts_.enumerate() : std::vector<sScsiDeviceInfo>();
    }

    int32_t Open(const std::string& node, std::unique_ptr<CScsiDevice>& device) override
    {
        // Closes a device passed in before the node is opened, so its own exclusive hold cannot
        // refuse the new open. After a failure the pointer is null.
        device.reset();
        // O_EXCL on an sg node refuses a second opener with EBUSY, so another program never
        // shares a camera the helper talks to; O_NONBLOCK makes that refusal immediate.
        int fd = open(node.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EBUSY)
                return kScsiExclusiveHeld;
            return errno == ENOENT || errno == ENODEV || errno == ENXIO ? kScsiNoDevice : kScsiIOError;
        }
        int version = 0;
        // A node that does not answer the version query, or answers below 30000, is reported as no
        // device, and the descriptor is closed here because nothing owns it yet.
        if (ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000) {
            close(fd);
            return kScsiNoDevice;
        }
        // The sg driver answers BLKSECTGET with the queue's largest transfer in bytes.
        int largest = 0;
        uint32_t maxTransfer = kScsiLargestTransfer;
        // The queue's limit can only lower the constant. When the query fails or gives 0, the
        // constant stands.
        if (ioctl(fd, BLKSECTGET, &largest) == 0 && largest > 0)
            maxTransfer = std::min<uint32_t>(maxTransfer, static_cast<uint32_t>(largest));
        device = std::make_unique<CScsiDeviceLinux>(fd, maxTransfer);
        return kScsiOK;
    }

    // The first handler starts the hot-plug source on the loop; later ones replace the handler.
    void SetChangeHandler(std::function<void()> handler) override
    {
        // Held across AddWatch: an event arriving at once waits in Ready until the source is
        // stored. The order is this mutex and then the loop's; Ready keeps to it, and the loop
        // calls back without its own lock.
        std::lock_guard lock(watched_->mutex);
        watched_->handler = std::move(handler);
        // After an attempt that found no loop or no source, loop_ is still null, so the next call
        // tries again with the new handler.
        if (loop_ != nullptr || !parts_.openHotplug)
            return;
        CRunLoop* loop = parts_.loop != nullptr ? parts_.loop : CRunLoop::GetMain();
        if (loop == nullptr)
            return;
        std::unique_ptr<CScsiHotplugSource> source = parts_.openHotplug();
        if (!source || source->GetFd() < 0)
            return;
        std::shared_ptr<sWatched> watched = watched_;
        // The callback holds the shared state and not the backend, so it stays valid if the
        // backend is destroyed first.
        CRunLoop::Token token = loop->AddWatch(source->GetFd(), CRunLoop::kReadable,
                                               [watched, loop](int, unsigned events) { Ready(*watched, *loop, events); });
        // The source is still owned by the local pointer, so returning here closes it.
        if (token == 0)
            return;
        watched_->source = std::move(source);
        watched_->token = token;
        loop_ = loop;
        watch_ = token;
    }

private:
    struct sWatched {
        std::mutex mutex;
        std::function<void()> handler;
        std::unique_ptr<CScsiHotplugSource> source;
        CRunLoop::Token token = 0;
    };

    // On the loop's thread: takes the queued events and tells the handler, outside the lock so
    // that it may enumerate or set another handler. A source that hung up is dropped, since
    // its descriptor would stay ready for ever.
    static void Ready(sWatched& watched, CRunLoop& loop, unsigned events)
    {
        std::function<void()> handler;
        bool changed = false;
        {
            std::lock_guard lock(watched.mutex);
            if (!watched.source)
                return;
            changed = watched.source->Drain();
            // Copied so that the call below needs no lock and survives a handler that replaces
            // itself.
            if (changed)
                handler = watched.handler;
            // Events still queued at a hang-up are reported first. The descriptor stays ready, so
            // a later pass drains nothing and drops the source then.
            if (!changed && (events & (CRunLoop::kHangUp | CRunLoop::kError)) != 0) {
                // The destructor later removes the same token again, which finds nothing since
                // tokens are not reused.
                loop.RemoveWatch(watched.token);
                watched.source.reset();
            }
        }
        if (handler)
            handler();
    }

    sScsiBackendParts parts_;
    std::shared_ptr<sWatched> watched_ = std::make_shared<sWatched>();
    CRunLoop* loop_ = nullptr;
    CRunLoop::Token watch_ = 0;
};

}  // namespace

// Stores pointers to the command block, the data and the sense buffer without copying them, so
// these must live until the driver is done with them. On kScsiBadArgument the header is left
// zeroed.
int32_t FillSgIoHeader(const sScsiCommand& command, uint8_t* sense, sg_io_hdr_t& header)
{
    std::memset(&header, 0, sizeof header);
    if (command.cdbLength < 6 || command.cdbLength > command.cdb.size() || sense == nullptr)
        return kScsiBadArgument;
    if (command.length > kScsiLargestTransfer || (command.length > 0 && command.data == nullptr))
        return kScsiBadArgument;
    // Length and direction must agree: 0 bytes with kFromDevice is refused, and so is 36 bytes
    // with kNone.
    if ((command.length == 0) != (command.direction == eScsiDirection::kNone))
        return kScsiBadArgument;
    header.interface_id = 'S';
    header.cmd_len = command.cdbLength;
    // The header's field is a pointer to non-const although the driver only reads the command
    // block.
    header.cmdp = const_cast<unsigned char*>(command.cdb.data());
    header.mx_sb_len = kScsiSenseLength;
    header.sbp = sense;
    header.dxfer_len = command.length;
    header.dxferp = command.data;
    header.timeout = command.timeoutMs;
    switch (command.direction) {
    case eScsiDirection::kNone:
        header.dxfer_direction = SG_DXFER_NONE;
        break;
    case eScsiDirection::kToDevice:
        header.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    case eScsiDirection::kFromDevice:
        header.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    }
    return kScsiOK;
}

void ReadSgIoOutcome(const sg_io_hdr_t& header, const uint8_t* sense, sScsiOutcome& outcome)
{
    // Starts from an empty outcome, so nothing of an earlier command remains in a reused object.
    outcome = sScsiOutcome{};
    // Bounded by the buffer's size, so the copy stays inside both arrays whatever length the
    // driver reports.
    size_t senseLength = std::min<size_t>(header.sb_len_wr, kScsiSenseLength);
    if (sense != nullptr)
        std::memcpy(outcome.sense.data(), sense, senseLength);
    // The residue is what was not transferred: 512 asked with a residue of 112 gives 400. A
    // negative residue counts as 0, and one larger than the request gives 0 instead of wrapping
    // round.
    uint32_t resid = header.resid > 0 ? static_cast<uint32_t>(header.resid) : 0;
    outcome.transferred = header.dxfer_len > resid ? header.dxfer_len - resid : 0;
    uint16_t host = header.host_status;
    uint16_t driver = header.driver_status & 0x0F;
    // Transport trouble is judged before the SCSI status, which counts only when the host status
    // is 0. A timeout seen by either layer comes first.
    if (host == kHostTimeOut || driver == kDriverTimeout)
        outcome.taskStatus = kScsiTaskTimeout;
    else if (host == kHostNoConnect)
        outcome.taskStatus = kScsiTaskNotPresent;
    else if (host == kHostBadTarget)
        outcome.taskStatus = kScsiTaskNotResponding;
    else if (host != 0)
        outcome.taskStatus = kScsiTaskDeliveryFailure;
    else
        outcome.taskStatus = static_cast<int16_t>(header.status & 0xFE);
}

std::vector<sScsiDeviceInfo> BuildScsiDeviceInfos(std::vector<sScsiTreeEntry> entries)
{
    // sg10 after sg9: by the number, then by the name.
    std::sort(entries.begin(), entries.end(), [](const sScsiTreeEntry& a, const sScsiTreeEntry& b) {
        // A shorter name comes first, so sg2 (three characters) precedes sg10 (four); plain text
        // order would put sg10 before sg2.
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    std::vector<sScsiDeviceInfo> devices;
    for (const sScsiTreeEntry& entry : entries) {
        if (!entry.scsiDevice)
            continue;
        const CScsiTreeDevice& device = *entry.scsiDevice;
        sScsiDeviceInfo info;
        info.node = entry.node;
        info.vendor = TrimAttribute(device.Attribute("vendor"));
        info.model = TrimAttribute(device.Attribute("model"));
        info.revision = TrimAttribute(device.Attribute("rev"));
        // The SCSI device's name is host:channel:target:lun.
        std::string address = device.Name();
        size_t colon = address.rfind(':');
        // Accepts one to three characters after the last colon. For "6:0:0:12" the colon is at 5
        // and the size is 8, so 5 + 4 >= 8 holds and the unit becomes 12. Three digits give at
        // most 999, which fits 16 bits.
        if (colon != std::string::npos && colon + 1 < address.size() && colon + 4 >= address.size()) {
            unsigned lun = 0;
            bool digits = true;
            for (char c : address.substr(colon + 1)) {
                // One character that is no digit spoils the whole number; the sum goes on but is
                // then thrown away and unit keeps its initial value.
                digits = digits && c >= '0' && c <= '9';
                lun = lun * 10 + static_cast<unsigned>(c - '0');
            }
            if (digits)
                info.unit = static_cast<uint16_t>(lun);
        }
        // Ancestors towards the root: a FireWire unit (its node carries the GUID) and a
        // Thunderbolt port anywhere above it.
        for (std::unique_ptr<CScsiTreeDevice> dir = device.Parent(); dir; dir = dir->Parent()) {
            std::string subsystem = dir->Subsystem();
            // The nearest FireWire ancestor wins, as interconnect is no longer empty for those
            // above it. The walk goes on to the root because a Thunderbolt port may lie higher up.
            if (subsystem == "firewire" && info.interconnect.empty()) {
                info.interconnect = "FireWire";
                std::string guid = TrimAttribute(dir->Attribute("guid"));
                // The unit's own directory is asked first, then its parent, the node.
                if (guid.empty()) {
                    std::unique_ptr<CScsiTreeDevice> node = dir->Parent();
                    guid = node ? TrimAttribute(node->Attribute("guid")) : std::string();
                }
                // Read as hexadecimal with or without a 0x prefix: "0x00ff" gives 255. Without a
                // GUID the field keeps its initial value.
                if (!guid.empty())
                    info.guid = std::strtoull(guid.c_str(), nullptr, 16);
            } else if (subsystem == "thunderbolt") {
                info.thunderbolt = true;
            }
        }
        devices.push_back(std::move(info));
    }
    return devices;
}

std::vector<sScsiDeviceInfo> EnumerateScsiGeneric(const std::string& sysfsRoot, const std::string& deviceRoot)
{
    std::error_code error;
    // Links in the root are resolved too; otherwise the canonical device paths below would not
    // compare as inside it.
    fs::path root = fs::weakly_canonical(fs::path(sysfsRoot), error);
    if (error)
        return {};
    fs::path classDir = root / "class" / "scsi_generic";
    std::vector<sScsiTreeEntry> entries;
    // A missing class directory sets the error and gives an empty range, so the result is an empty
    // list.
    for (const auto& entry : fs::directory_iterator(classDir, error)) {
        std::string name = entry.path().filename().string();
        std::error_code linkError;
        // "device" is a link into the device tree. Its resolved path is needed because the walk
        // over parents follows real directories; a broken link or one leading out of the root
        // skips the entry.
        fs::path device = fs::canonical(classDir / name / "device", linkError);
        if (linkError || !IsInside(device, root))
            continue;
        entries.push_back({name, (fs::path(deviceRoot) / name).string(), std::make_unique<CSysfsTreeDevice>(device, root)});
    }
    return BuildScsiDeviceInfos(std::move(entries));
}

std::vector<sScsiDeviceInfo> EnumerateScsiGenericUdev()
{
    udev* context = udev_new();
    if (context == nullptr)
        return {};
    std::vector<sScsiTreeEntry> entries;
    udev_enumerate* enumeration = udev_enumerate_new(context);
    if (enumeration != nullptr && udev_enumerate_add_match_subsystem(enumeration, "scsi_generic") >= 0
        && udev_enumerate_scan_devices(enumeration) >= 0) {
        udev_list_entry* item = nullptr;
        udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumeration))
        {
            // The list holds sysfs paths, not devices. One unplugged since the scan gives null and
            // is skipped.
            udev_device* sg = udev_device_new_from_syspath(context, udev_list_entry_get_name(item));
            if (sg == nullptr)
                continue;
            // Lent by sg and not to be released here; the CUdevTreeDevice made below takes its own
            // reference before sg is dropped.
            udev_device* scsi = udev_device_get_parent_with_subsystem_devtype(sg, "scsi", "scsi_device");
            std::string name = CUdevTreeDevice::Text(udev_device_get_sysname(sg));
            const char* node = udev_device_get_devnode(sg);
            if (scsi != nullptr && !name.empty())
                entries.push_back({name, node != nullptr ? node : "/dev/" + name, std::make_unique<CUdevTreeDevice>(scsi)});
            udev_device_unref(sg);
        }
    }
    udev_enumerate_unref(enumeration);
    // The entries and their udev devices are moved in and gone before the context is released
    // below.
    std::vector<sScsiDeviceInfo> devices = BuildScsiDeviceInfos(std::move(entries));
    udev_unref(context);
    return devices;
}

std::unique_ptr<CScsiHotplugSource> CreateUdevHotplugSource()
{
    udev* context = udev_new();
    if (context == nullptr)
        return nullptr;
    // The "udev" channel delivers events after udev has processed its rules, so the device node is
    // set up by the time the handler enumerates.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    // The filter is installed before receiving starts, so events of other subsystems do not wake
    // the loop.
    if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "scsi_generic", nullptr) < 0
        || udev_monitor_enable_receiving(monitor) < 0) {
        // The monitor may be null here, which libudev's unref functions accept.
        udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    return std::make_unique<CUdevHotplugSource>(context, monitor);
}

// Takes the parts from the caller, so the same backend can work on another enumeration, hot-plug
// source or loop.
std::unique_ptr<CScsiBackend> CreateLinuxScsiBackendFrom(sScsiBackendParts parts)
{
    return std::make_unique<CScsiBackendLinux>(std::move(parts));
}

// A null loop is allowed: the main loop is then looked up when a change handler is set, so it may
// be registered after this call.
std::unique_ptr<CScsiBackend> CreateLinuxScsiBackend(CRunLoop* loop)
{
    return CreateLinuxScsiBackendFrom({EnumerateScsiGenericUdev, CreateUdevHotplugSource, loop});
}
