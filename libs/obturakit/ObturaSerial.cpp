#include "ObturaSerial.h"

#include "ObturaDiagnostics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <ftdi.h>
#include <libusb.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ObturaKit {

std::string ConfiguredPortFromEnvironment()
{
    const char* port = std::getenv("OBTURAKIT_PORT");
    return port ? std::string(port) : std::string();
}

void CObturaSerial::sFtdiCloser::operator()(ftdi_context* ftdi) const
{
    ftdi_usb_close(ftdi);
    ftdi_free(ftdi);
}

CObturaSerial::CObturaSerial() = default;

CObturaSerial::~CObturaSerial()
{
    closeSerial();
}

void CObturaSerial::setSearch(const sSerialSearch& search)
{
    std::lock_guard lock(mLock);
    mSearch = search;
}

int CObturaSerial::findSerialDevices()
{
    std::lock_guard lock(mLock);
    mAdapters.clear();
    if (!mSearch.searchSystem)
        return 0;
    ftdi_context* ftdi = ftdi_new();
    if (!ftdi)
        return 0;
    ftdi_device_list* list = nullptr;
    // Vendor and product 0 make libftdi look for FTDI's own adapter ids.
    if (ftdi_usb_find_all(ftdi, &list, 0, 0) > 0) {
        for (ftdi_device_list* item = list; item && int(mAdapters.size()) < kMaxCandidates; item = item->next) {
            libusb_device_descriptor descriptor{};
            char serial[500] = {};
            if (libusb_get_device_descriptor(item->dev, &descriptor) != 0)
                continue;
            if (ftdi_usb_get_strings(ftdi, item->dev, nullptr, 0, nullptr, 0, serial, sizeof serial) < 0)
                continue;
            mAdapters.push_back({descriptor.idVendor, descriptor.idProduct, serial});
        }
    }
    ftdi_list_free(&list);
    ftdi_free(ftdi);
    return static_cast<int>(mAdapters.size());
}

bool CObturaSerial::openSerialDevice(int index)
{
    std::lock_guard lock(mLock);
    if (index < 0 || index >= int(mAdapters.size()))
        return false;
    CloseLocked();
    const sAdapter& adapter = mAdapters[index];
    std::unique_ptr<ftdi_context, sFtdiCloser> ftdi(ftdi_new());
    if (!ftdi)
        return false;
    // An adapter that the kernel's serial driver holds is left to it: it is reached as a
    // serial port instead, and nothing else that uses it loses its device.
    ftdi->module_detach_mode = DONT_DETACH_SIO_MODULE;
    if (ftdi_usb_open_desc(ftdi.get(), adapter.vendor, adapter.product, nullptr, adapter.serial.c_str()) < 0)
        return false;
    ftdi->usb_read_timeout = kReadTimeoutMs;
    ftdi->usb_write_timeout = kReadTimeoutMs;
    if (ftdi_set_baudrate(ftdi.get(), 115200) < 0 || ftdi_setflowctrl(ftdi.get(), SIO_DISABLE_FLOW_CTRL) < 0 ||
        ftdi_set_line_property(ftdi.get(), BITS_8, STOP_BIT_1, NONE) < 0) {
        Diag("CObturaSerial::openSerialDevice %s failed: %s\n", adapter.serial.c_str(),
             ftdi_get_error_string(ftdi.get()));
        return false;
    }
    mFtdi = std::move(ftdi);
    return true;
}

int CObturaSerial::findSerialPorts()
{
    std::lock_guard lock(mLock);
    mPorts.clear();
    if (!mSearch.configuredPort.empty())
        mPorts.push_back(mSearch.configuredPort);
    if (!mSearch.searchSystem)
        return static_cast<int>(mPorts.size());
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(mSearch.byIdFolder, ec)) {
        std::string path = entry.path().string();
        if (entry.path().filename().string().find("usb") != std::string::npos)
            found.push_back(std::move(path));
    }
    // Directory order is arbitrary; sorted names give the same choice on every search.
    std::sort(found.begin(), found.end());
    for (auto& path : found) {
        if (int(mPorts.size()) >= kMaxCandidates)
            break;
        if (path != mSearch.configuredPort)
            mPorts.push_back(std::move(path));
    }
    return static_cast<int>(mPorts.size());
}

std::string CObturaSerial::portPath(int index) const
{
    std::lock_guard lock(mLock);
    return index >= 0 && index < int(mPorts.size()) ? mPorts[index] : std::string();
}

bool CObturaSerial::openSerialPort(int index)
{
    std::lock_guard lock(mLock);
    if (index < 0 || index >= int(mPorts.size()))
        return false;
    CloseLocked();
    return OpenPortPath(mPorts[index]);
}

bool CObturaSerial::OpenPortPath(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto fail = [&](const char* text) {
        DiagErrno(text);
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return false;
    };
    if (::ioctl(fd, TIOCEXCL) == -1)
        return fail("CObturaSerial::openSerialPort TIOCEXCL failed. Error:");
    // Back to blocking reads and writes; the read timeout comes from VMIN/VTIME.
    if (::fcntl(fd, F_SETFL, 0) == -1)
        return fail("CObturaSerial::openSerialPort F_SETFL failed. Error:");
    termios original{};
    if (::tcgetattr(fd, &original) == -1)
        return fail("CObturaSerial::openSerialPort tcgetattr failed. Error:");
    termios raw = original;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = kReadTimeoutMs / 100;
    raw.c_cflag |= CS8 | CREAD;
    if (::cfsetspeed(&raw, B115200) == -1)
        DiagErrno("CObturaSerial::openSerialPort IOSSIOSPEED failed. Error:");
    if (::tcsetattr(fd, TCSANOW, &raw) == -1)
        return fail("CObturaSerial::openSerialPort TCSANOW failed. Error:");
    // Low latency: the driver hands every byte on at once instead of batching. Ports that have
    // no such setting (pseudo-terminals) simply go without.
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        if (::ioctl(fd, TIOCSSERIAL, &serial) == -1)
            DiagErrno("CObturaSerial::openSerialPort IOSSDATALAT failed. Error:");
    }
    mFd = fd;
    mOriginalAttrs = original;
    return true;
}

void CObturaSerial::closeSerial()
{
    std::lock_guard lock(mLock);
    CloseLocked();
}

void CObturaSerial::CloseLocked()
{
    if (mFd >= 0) {
        ::tcsetattr(mFd, TCSANOW, &mOriginalAttrs);
        // Give up exclusive use, or the port stays locked for the next open while any other
        // descriptor of it remains open.
        ::ioctl(mFd, TIOCNXCL);
        ::close(mFd);
        mFd = -1;
    }
    mFtdi.reset();
}

bool CObturaSerial::isOpen() const
{
    std::lock_guard lock(mLock);
    return mFd >= 0 || mFtdi;
}

bool CObturaSerial::send(std::span<const uint8_t> request, std::span<uint8_t> reply, size_t& received)
{
    received = 0;
    std::fill(reply.begin(), reply.end(), uint8_t(0));
    std::lock_guard lock(mLock);
    if (mFd < 0 && !mFtdi)
        return false;
    // Bytes still waiting are the tail of an earlier reply that came too late; they would be
    // taken for the start of this one.
    if (mFtdi)
        ftdi_tciflush(mFtdi.get());
    else
        ::tcflush(mFd, TCIFLUSH);
    if (!WriteAll(request))
        return false;
    received = ReadReply(reply);
    return true;
}

bool CObturaSerial::WriteAll(std::span<const uint8_t> request)
{
    // A short write continues with the bytes not yet written: writing the whole request again
    // would put a broken frame on the line.
    size_t written = 0;
    for (int attempt = 0; attempt < 5 && written < request.size(); ++attempt) {
        const uint8_t* data = request.data() + written;
        const size_t left = request.size() - written;
        long n;
        if (mFtdi)
            n = ftdi_write_data(mFtdi.get(), data, static_cast<int>(left));
        else
            n = ::write(mFd, data, left);
        if (n < 0 && errno == EINTR && !mFtdi)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    return written == request.size();
}

size_t CObturaSerial::ReadReply(std::span<uint8_t> reply)
{
    size_t got = 0;
    if (mFtdi) {
        // libftdi returns at once when nothing is there; the reply ends after one read timeout
        // without a byte.
        using Clock = std::chrono::steady_clock;
        auto lastByte = Clock::now();
        while (got < reply.size()) {
            int n = ftdi_read_data(mFtdi.get(), reply.data() + got, static_cast<int>(reply.size() - got));
            if (n < 0)
                break;
            if (n > 0) {
                got += static_cast<size_t>(n);
                lastByte = Clock::now();
                continue;
            }
            if (Clock::now() - lastByte >= std::chrono::milliseconds(kReadTimeoutMs))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }
    while (got < reply.size()) {
        ssize_t n = ::read(mFd, reply.data() + got, reply.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)  // 0: VTIME passed without a byte
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace ObturaKit
