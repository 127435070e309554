#include "platform/scsi/ScsiLinuxPrivate.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Host statuses of the sg driver (include/scsi/scsi_status.h of the kernel).
constexpr uint16_t kHostNoConnect = 0x01;
constexpr uint16_t kHostTimeOut = 0x03;
constexpr uint16_t kHostBadTarget = 0x04;
constexpr uint16_t kDriverTimeout = 0x06;

std::string ReadAttribute(const fs::path& path)
{
    std::ifstream in(path);
    std::string text;
    if (!in)
        return text;
    std::getline(in, text, '\0');
    // Attributes end in a newline; vendor and model are blank-padded INQUIRY fields.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text.size() > 256 ? text.substr(0, 256) : text;
}

std::string SubsystemOf(const fs::path& dir)
{
    std::error_code error;
    fs::path link = fs::read_symlink(dir / "subsystem", error);
    return error ? std::string() : link.filename().string();
}

bool IsInside(const fs::path& path, const fs::path& root)
{
    auto [rootEnd, pathEnd] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

class CScsiDeviceLinux final : public CScsiDevice {
public:
    CScsiDeviceLinux(int fd, uint32_t maxTransfer) : fd_(fd), maxTransfer_(maxTransfer) {}
    ~CScsiDeviceLinux() override
    {
        if (fd_ >= 0)
            close(fd_);
    }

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

    int32_t Start(const sScsiCommand& command) override
    {
        if (pending_)
            return kScsiBusyNow;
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
        int ready = poll(&entry, 1, static_cast<int>(std::min<uint32_t>(waitMs, 1000)));
        if (ready == 0)
            return kScsiNotDone;
        if (ready < 0)
            return errno == EINTR ? kScsiNotDone : kScsiIOError;
        sg_io_hdr_t answer;
        std::memset(&answer, 0, sizeof answer);
        answer.interface_id = 'S';
        ssize_t got = read(fd_, &answer, sizeof answer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return kScsiNotDone;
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

class CScsiBackendLinux final : public CScsiBackend {
public:
    CScsiBackendLinux(std::string sysfsRoot, std::string deviceRoot)
        : sysfsRoot_(std::move(sysfsRoot)), deviceRoot_(std::move(deviceRoot))
    {
    }

    std::vector<sScsiDeviceInfo> Enumerate() override { return EnumerateScsiGeneric(sysfsRoot_, deviceRoot_); }

    int32_t Open(const std::string& node, std::unique_ptr<CScsiDevice>& device) override
    {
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
        if (ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000) {
            close(fd);
            return kScsiNoDevice;
        }
        // The sg driver answers BLKSECTGET with the queue's largest transfer in bytes.
        int largest = 0;
        uint32_t maxTransfer = kScsiLargestTransfer;
        if (ioctl(fd, BLKSECTGET, &largest) == 0 && largest > 0)
            maxTransfer = std::min<uint32_t>(maxTransfer, static_cast<uint32_t>(largest));
        device = std::make_unique<CScsiDeviceLinux>(fd, maxTransfer);
        return kScsiOK;
    }

    void SetChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

private:
    std::string sysfsRoot_;
    std::string deviceRoot_;
    std::function<void()> handler_;
};

}  // namespace

int32_t FillSgIoHeader(const sScsiCommand& command, uint8_t* sense, sg_io_hdr_t& header)
{
    std::memset(&header, 0, sizeof header);
    if (command.cdbLength < 6 || command.cdbLength > command.cdb.size() || sense == nullptr)
        return kScsiBadArgument;
    if (command.length > kScsiLargestTransfer || (command.length > 0 && command.data == nullptr))
        return kScsiBadArgument;
    if ((command.length == 0) != (command.direction == eScsiDirection::kNone))
        return kScsiBadArgument;
    header.interface_id = 'S';
    header.cmd_len = command.cdbLength;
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
    outcome = sScsiOutcome{};
    size_t senseLength = std::min<size_t>(header.sb_len_wr, kScsiSenseLength);
    if (sense != nullptr)
        std::memcpy(outcome.sense.data(), sense, senseLength);
    uint32_t resid = header.resid > 0 ? static_cast<uint32_t>(header.resid) : 0;
    outcome.transferred = header.dxfer_len > resid ? header.dxfer_len - resid : 0;
    uint16_t host = header.host_status;
    uint16_t driver = header.driver_status & 0x0F;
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

std::vector<sScsiDeviceInfo> EnumerateScsiGeneric(const std::string& sysfsRoot, const std::string& deviceRoot)
{
    std::vector<sScsiDeviceInfo> devices;
    std::error_code error;
    fs::path root = fs::weakly_canonical(fs::path(sysfsRoot), error);
    if (error)
        return devices;
    fs::path classDir = root / "class" / "scsi_generic";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(classDir, error))
        names.push_back(entry.path().filename().string());
    // sg10 after sg9: by the number, then by the name.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& name : names) {
        fs::path device = fs::canonical(classDir / name / "device", error);
        if (error || !IsInside(device, root))
            continue;
        sScsiDeviceInfo info;
        info.node = (fs::path(deviceRoot) / name).string();
        info.vendor = ReadAttribute(device / "vendor");
        info.model = ReadAttribute(device / "model");
        info.revision = ReadAttribute(device / "rev");
        // The SCSI device's name is host:channel:target:lun.
        std::string address = device.filename().string();
        size_t colon = address.rfind(':');
        if (colon != std::string::npos && colon + 1 < address.size() && colon + 4 >= address.size()) {
            unsigned lun = 0;
            bool digits = true;
            for (char c : address.substr(colon + 1)) {
                digits = digits && c >= '0' && c <= '9';
                lun = lun * 10 + static_cast<unsigned>(c - '0');
            }
            if (digits)
                info.unit = static_cast<uint16_t>(lun);
        }
        // Ancestors towards the root: a FireWire unit (its node carries the GUID) and a
        // Thunderbolt port anywhere above it.
        for (fs::path dir = device.parent_path(); IsInside(dir, root) && dir != root; dir = dir.parent_path()) {
            std::string subsystem = SubsystemOf(dir);
            if (subsystem == "firewire" && info.interconnect.empty()) {
                info.interconnect = "FireWire";
                for (const fs::path& place : {dir, dir.parent_path()}) {
                    std::string guid = ReadAttribute(place / "guid");
                    if (!guid.empty() && info.guid == 0)
                        info.guid = std::strtoull(guid.c_str(), nullptr, 16);
                }
            } else if (subsystem == "thunderbolt") {
                info.thunderbolt = true;
            }
        }
        devices.push_back(std::move(info));
    }
    return devices;
}

std::unique_ptr<CScsiBackend> CreateLinuxScsiBackend(const std::string& sysfsRoot, const std::string& deviceRoot)
{
    return std::make_unique<CScsiBackendLinux>(sysfsRoot, deviceRoot);
}
