#pragma once
// CObturaSerial: the shutter's serial link at 115200 baud, 8N1, raw. Two kinds of channel:
// FTDI USB-serial adapters through libftdi1 (tried first), and system serial ports through
// termios. It finds candidates, opens one, and carries one request and its reply at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <termios.h>

struct ftdi_context;

namespace ObturaKit {

/// Where the transport looks for the shutter.
struct sSerialSearch {
    /// A port the user named (the environment variable "OBTURAKIT_PORT"); tried before any other.
    std::string configuredPort;
    /// Whether FTDI adapters and the USB serial ports of `byIdFolder` are looked for too.
    bool searchSystem = true;
    /// The folder whose entries name the system's serial ports by their device identity.
    std::string byIdFolder = "/dev/serial/by-id";
};

/// Reads the port named by the environment variable "OBTURAKIT_PORT", if any.
std::string ConfiguredPortFromEnvironment();

class CObturaSerial {
public:
    /// At most this many adapters and ports are considered.
    static constexpr int kMaxCandidates = 5;
    /// A read that gets nothing for this long ends the reply.
    static constexpr int kReadTimeoutMs = 1000;

    CObturaSerial();
    ~CObturaSerial();
    CObturaSerial(const CObturaSerial&) = delete;
    CObturaSerial& operator=(const CObturaSerial&) = delete;

    void setSearch(const sSerialSearch& search);

    /// Lists the FTDI adapters (by serial number); returns how many were found.
    int findSerialDevices();
    /// Opens adapter `index` of the last list and configures it; false leaves nothing open.
    bool openSerialDevice(int index);

    /// Lists the configured port, then the system's USB serial ports (names containing "usb");
    /// returns how many were found (0 to 5).
    int findSerialPorts();
    /// Path of port `index` of the last list ("" when there is none).
    std::string portPath(int index) const;
    /// Opens port `index` of the last list and configures it; false leaves nothing open.
    bool openSerialPort(int index);

    /// Closes whatever is open, restoring a port's terminal settings.
    void closeSerial();
    bool isOpen() const;

    /// One exchange: discards stale input, writes the whole request, then reads until
    /// `reply.size()` bytes arrived or a read timed out. `received` gets the number of bytes
    /// that arrived; the rest of `reply` is zeroed. False when nothing is open or the request
    /// could not be written whole.
    bool send(std::span<const uint8_t> request, std::span<uint8_t> reply, size_t& received);

private:
    struct sAdapter {
        int vendor = 0;
        int product = 0;
        std::string serial;
    };

    bool OpenPortPath(const std::string& path);
    void CloseLocked();
    bool WriteAll(std::span<const uint8_t> request);
    size_t ReadReply(std::span<uint8_t> reply);

    struct sFtdiCloser {
        void operator()(ftdi_context* ftdi) const;
    };

    mutable std::mutex mLock;  // guards every member below: one exchange, open or close at a time
    sSerialSearch mSearch;
    std::vector<sAdapter> mAdapters;
    std::vector<std::string> mPorts;
    int mFd = -1;
    termios mOriginalAttrs{};  // the port's settings when it was opened, restored at close
    std::unique_ptr<ftdi_context, sFtdiCloser> mFtdi;  // the open adapter, or none
};

}  // namespace ObturaKit
