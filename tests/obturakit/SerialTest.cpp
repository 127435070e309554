// The serial transport against the far end of a pseudo-terminal: what goes on the line, how a
// reply is assembled, and which ports are listed.
#include "libs/obturakit/ObturaSerial.h"
#include "support/TempFolder.h"
#include "tools/shuttersim/PseudoTerminal.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

using namespace ObturaKit;
using namespace std::chrono_literals;

namespace {

/// Reads `count` bytes from the far end, waiting up to a generous time.
std::vector<uint8_t> ReadFar(int master, size_t count)
{
    std::vector<uint8_t> bytes;
    // The deadline covers the whole read. When it passes, the bytes collected so far are returned,
    // so a caller sees a short vector and not a hang.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (bytes.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd fd{master, POLLIN, 0};
        // A timeout and a poll error are both retried until the deadline; the 100 ms slices only
        // set how often it is checked.
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        uint8_t buffer[256];
        // Asking for no more than is still missing leaves later bytes in the terminal for the next
        // call.
        const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// ASSERT_EQ needs a function returning void, and a failure leaves only this helper, not the test
// that called it. A partial write counts as a failure.
void WriteFar(int master, const std::vector<uint8_t>& bytes)
{
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Opens a fresh pseudo-terminal for each test, with the serial object on the slave side and the
// test playing the device through the master.
class SerialOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(pty.Open(error)) << error;
        // The terminal must be open before its path is known. With the system search off, that
        // path is the only port listed, so index 0 is certain to be the terminal and not real
        // hardware.
        serial.setSearch({pty.Path(), false, ""});
        ASSERT_EQ(serial.findSerialPorts(), 1);
        ASSERT_TRUE(serial.openSerialPort(0));
    }

    /// One exchange while `peer` plays the far end.
    size_t Exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                    const std::function<void()>& peer)
    {
        // send() writes the request and waits for the reply in one call, so the far end has to act
        // on a thread of its own. Joining it before the return keeps everything the peer captured
        // by reference alive while it runs.
        std::thread far(peer);
        size_t received = 0;
        // Success is expected even when the peer answers with too little or nothing; the shortfall
        // shows only in the received count.
        EXPECT_TRUE(serial.send(request, reply, received));
        far.join();
        return received;
    }

    // Declared before the serial object, so it is destroyed after it and the port closes while the
    // terminal still exists.
    ShutterSim::CPseudoTerminal pty;
    CObturaSerial serial;
    const std::vector<uint8_t> request{0, 3, 0, 0, 0, 0xFF, 0xFC};
    const std::vector<uint8_t> answer{0, 2, 0, 0, 0, 0xFF, 0xFD};
};

TEST(ObturaSerial, SendWithoutChannelWritesNothing)
{
    CObturaSerial serial;
    // The count starts at a value that cannot be right, so the zero below shows that the failed
    // call sets it.
    std::vector<uint8_t> reply(7, 0xAA);
    size_t received = 99;
    EXPECT_FALSE(serial.isOpen());
    EXPECT_FALSE(serial.send(std::vector<uint8_t>{0, 3, 0, 0, 0, 0xFF, 0xFC}, reply, received));
    EXPECT_EQ(received, 0u);
}

TEST_F(SerialOnPty, ReplyInTwoPiecesIsAssembled)
{
    std::vector<uint8_t> reply(7);
    const size_t received = Exchange(request, reply, [&] {
        EXPECT_EQ(ReadFar(pty.Master(), 7), request);
        // Three bytes, a pause of 100 ms, then the other four: code that took the first read for
        // the whole reply would return 3.
        WriteFar(pty.Master(), {answer.begin(), answer.begin() + 3});
        std::this_thread::sleep_for(100ms);
        WriteFar(pty.Master(), {answer.begin() + 3, answer.end()});
    });
    EXPECT_EQ(received, 7u);
    EXPECT_EQ(reply, answer);
}

TEST_F(SerialOnPty, MissingAndCutRepliesComeBackZeroFilled)
{
    struct Case {
        const char* name;
        size_t sent;
    };
    for (const Case& c : {Case{"no reply", 0}, Case{"three bytes", 3}}) {
        // The buffer starts as 0xAA so that the zeros expected afterwards can come only from the
        // call. With three bytes sent the result is 0, 2, 0 and four filled zeros.
        std::vector<uint8_t> reply(7, 0xAA);
        const size_t received = Exchange(request, reply, [&] {
            ReadFar(pty.Master(), 7);
            if (c.sent)
                WriteFar(pty.Master(), {answer.begin(), answer.begin() + static_cast<long>(c.sent)});
        });
        EXPECT_EQ(received, c.sent) << c.name;
        std::vector<uint8_t> expected(7, 0);
        std::copy(answer.begin(), answer.begin() + static_cast<long>(c.sent), expected.begin());
        EXPECT_EQ(reply, expected) << c.name;
    }
}

TEST_F(SerialOnPty, LateBytesOfAnEarlierReplyAreNotTakenForTheNext)
{
    // Bytes that reached the port before the request (a reply that came too late) ...
    WriteFar(pty.Master(), {0, 1, 0, 0, 0x1E});
    // Waits, without reading, until the stale bytes are in the port's input. Otherwise they could
    // arrive after send() has cleared it, and the test would depend on timing.
    pollfd fd{pty.Slave(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 20000), 1) << "the stale bytes never reached the port";
    std::vector<uint8_t> reply(7);
    const size_t received = Exchange(request, reply, [&] {
        // The peer answers only once it has the request, so the true reply cannot be cleared along
        // with the stale bytes. Had those stayed, the reply would begin with their five bytes.
        EXPECT_EQ(ReadFar(pty.Master(), 7), request);
        WriteFar(pty.Master(), answer);
    });
    // ... are gone before the reply to this request is read.
    EXPECT_EQ(received, 7u);
    EXPECT_EQ(reply, answer);
}

TEST_F(SerialOnPty, CloseReleasesThePortForTheNextOpen)
{
    serial.closeSerial();
    EXPECT_FALSE(serial.isOpen());
    // Exclusive use ends with the close, although the pair still holds the slave open.
    EXPECT_TRUE(serial.openSerialPort(0));
}

TEST(ObturaSerial, PortListing)
{
    lgtest::TempFolder byId;
    // Six names start with "usb-", created out of order so that the listing has to sort them. The
    // other two must be skipped, including the one that has USB further on in upper case.
    for (const char* name : {"usb-F-port0", "usb-A-port0", "pci-0000-serial", "usb-C-port0", "usb-E-port0",
                             "usb-B-port0", "usb-D-port0", "platform-USB0"})
        std::ofstream(byId / name).put('x');

    struct Case {
        const char* name;
        std::string configured;
        std::vector<std::string> expected;
    };
    // The limit of five includes the configured port: with /dev/ttyS7 in front, port E drops out
    // as well as F. When the configured port is itself in the folder, it moves to the front and is
    // not repeated, so E fits again.
    const Case cases[] = {
        {"usb names only, sorted, five at most", "",
         {byId / "usb-A-port0", byId / "usb-B-port0", byId / "usb-C-port0", byId / "usb-D-port0", byId / "usb-E-port0"}},
        {"the configured port first", "/dev/ttyS7",
         {"/dev/ttyS7", byId / "usb-A-port0", byId / "usb-B-port0", byId / "usb-C-port0", byId / "usb-D-port0"}},
        {"a configured port listed once", byId / "usb-C-port0",
         {byId / "usb-C-port0", byId / "usb-A-port0", byId / "usb-B-port0", byId / "usb-D-port0", byId / "usb-E-port0"}},
    };
    for (const Case& c : cases) {
        CObturaSerial serial;
        serial.setSearch({c.configured, true, byId.Path()});
        const int count = serial.findSerialPorts();
        std::vector<std::string> listed;
        for (int i = 0; i < count; ++i)
            listed.push_back(serial.portPath(i));
        EXPECT_EQ(listed, c.expected) << c.name;
        // An index just past the end gives an empty path.
        EXPECT_EQ(serial.portPath(count), "") << c.name;
    }
}

TEST(ObturaSerial, NoSystemSearchListsOnlyTheConfiguredPort)
{
    CObturaSerial serial;
    // The folder is named but the search is off, so it contributes nothing, and opening index 0 of
    // an empty list has to fail cleanly.
    serial.setSearch({"", false, "/dev/serial/by-id"});
    EXPECT_EQ(serial.findSerialPorts(), 0);
    EXPECT_EQ(serial.findSerialDevices(), 0);
    EXPECT_FALSE(serial.openSerialPort(0));
    EXPECT_FALSE(serial.openSerialDevice(0));
}

}  // namespace
