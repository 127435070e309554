// The companion connection on a real loopback TCP pair: the test holds the peer's end and
// writes and reads raw frames; the connection runs on a run loop of the test.
#include "app/mobile/ClientConnection.h"
#include "app/mobile/MobileProtocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using PropertyList::Dictionary;
using PropertyList::Value;

// A connected loopback pair: first the server's end, then the peer's.
std::pair<int, int> LoopbackPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {server, peer};
}

std::vector<uint8_t> Frame(const Dictionary& command)
{
    std::optional<PropertyList::Data> body =
        PropertyList::WriteBinary(Value::DictionaryValue(std::make_shared<Dictionary>(command)));
    const uint32_t n = uint32_t(body->size());
    std::vector<uint8_t> frame = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    frame.insert(frame.end(), body->begin(), body->end());
    return frame;
}

std::vector<uint8_t> LengthOnly(uint32_t n)
{
    return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

class CRecorder : public ClientConnection::Delegate {
public:
    void commandReceived(const Dictionary& command) override
    {
        received.push_back(Mobile::IntOf(command, Mobile::kCommand));
        if (onCommand)
            onCommand(command);
    }
    void closeConnection(ClientConnection&) override { ++closes; }

    std::vector<int32_t> received;
    int closes = 0;
    std::function<void(const Dictionary&)> onCommand;
};

class ClientConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto [server, peer] = LoopbackPair();
        peer_ = peer;
        connection_ = std::make_unique<ClientConnection>(loop_, server, &recorder_);
    }
    void TearDown() override
    {
        connection_.reset();
        if (peer_ >= 0)
            ::close(peer_);
    }
    void Write(const std::vector<uint8_t>& bytes) { ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    bool RunUntil(const std::function<bool()>& done, uint32_t ms = 3000) { return loop_.RunUntil(done, ms); }
    // Whether the peer sees the connection end (reading whatever comes before).
    bool PeerSeesClose()
    {
        struct timeval tv = {3, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return errno == ECONNRESET;
        }
    }
    // Reads exactly n bytes at the peer, running the loop so that queued writes proceed.
    std::vector<uint8_t> PeerRead(size_t n)
    {
        std::vector<uint8_t> bytes;
        bytes.reserve(n);
        uint8_t buffer[65536];
        // The peer reads between the loop's passes: a short timer keeps the passes coming
        // while the server's socket is not writable.
        const CRunLoop::Token tick = loop_.AddTimer(2, true, [] {});
        RunUntil([&] {
            const ssize_t got = ::recv(peer_, buffer, std::min(sizeof buffer, n - bytes.size()), MSG_DONTWAIT);
            if (got > 0)
                bytes.insert(bytes.end(), buffer, buffer + got);
            return bytes.size() == n;
        }, 20000);
        loop_.CancelTimer(tick);
        return bytes;
    }

    CRunLoop loop_;
    CRecorder recorder_;
    std::unique_ptr<ClientConnection> connection_;
    int peer_ = -1;
};

TEST_F(ClientConnectionTest, CutsTheStreamIntoCommandsWhereverTheChunksEnd)
{
    // The length split over two writes, then two whole frames in one write.
    std::vector<uint8_t> first = Frame(Mobile::Command(13));
    Write({first.begin(), first.begin() + 2});
    loop_.RunUntil([] { return false; }, 50);
    Write({first.begin() + 2, first.end()});
    ASSERT_TRUE(RunUntil([&] { return recorder_.received.size() == 1; }));
    std::vector<uint8_t> two = Frame(Mobile::Command(2));
    std::vector<uint8_t> three = Frame(Mobile::Command(16));
    two.insert(two.end(), three.begin(), three.end());
    Write(two);
    ASSERT_TRUE(RunUntil([&] { return recorder_.received.size() == 3; }));
    EXPECT_EQ(recorder_.received, (std::vector<int32_t>{13, 2, 16}));
    EXPECT_TRUE(connection_->isOpen());
}

TEST_F(ClientConnectionTest, BodiesThatAreNoDictionaryAreDropped)
{
    const std::vector<uint8_t> garbage = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xFF};
    std::vector<uint8_t> bytes = LengthOnly(uint32_t(garbage.size()));
    bytes.insert(bytes.end(), garbage.begin(), garbage.end());
    std::optional<PropertyList::Data> array = PropertyList::WriteBinary(Value::NewArray());
    std::vector<uint8_t> arrayFrame = LengthOnly(uint32_t(array->size()));
    arrayFrame.insert(arrayFrame.end(), array->begin(), array->end());
    bytes.insert(bytes.end(), arrayFrame.begin(), arrayFrame.end());
    std::vector<uint8_t> good = Frame(Mobile::Command(7));
    bytes.insert(bytes.end(), good.begin(), good.end());
    Write(bytes);
    ASSERT_TRUE(RunUntil([&] { return !recorder_.received.empty(); }));
    EXPECT_EQ(recorder_.received, std::vector<int32_t>{7});
    EXPECT_TRUE(connection_->isOpen());
}

// A length outside the accepted range leaves the stream out of step: the connection ends,
// and the delegate hears of it 0.1 s later.
TEST_F(ClientConnectionTest, ALengthOutOfRangeClosesTheConnection)
{
    struct sCase {
        uint32_t length;
        uint32_t limit;
    };
    for (const sCase& c : {sCase{0, Mobile::kMaxReceivedBody}, sCase{0x400000, Mobile::kMaxReceivedBody},
                           sCase{Mobile::kMaxBodyBeforeLogin + 1, Mobile::kMaxBodyBeforeLogin}}) {
        SCOPED_TRACE(c.length);
        TearDown();
        recorder_ = CRecorder();
        SetUp();
        connection_->setMaxReceivedBody(c.limit);
        std::vector<uint8_t> bytes = LengthOnly(c.length);
        std::vector<uint8_t> after = Frame(Mobile::Command(13));
        bytes.insert(bytes.end(), after.begin(), after.end());
        Write(bytes);
        ASSERT_TRUE(RunUntil([&] { return recorder_.closes == 1; }));
        EXPECT_TRUE(recorder_.received.empty());
        EXPECT_FALSE(connection_->isOpen());
        EXPECT_TRUE(PeerSeesClose());
        EXPECT_EQ(connection_->sendCommand(Mobile::Command(15)), 0);  // closed: nothing, no error
    }
}

TEST_F(ClientConnectionTest, AHandlerThatClosesStopsTheChunkAndTheCloseFollowsTheDispatch)
{
    recorder_.onCommand = [this](const Dictionary&) {
        connection_->delayedClose();
        EXPECT_TRUE(connection_->isOpen());  // still dispatching: only marked
    };
    std::vector<uint8_t> bytes = Frame(Mobile::Command(13));
    std::vector<uint8_t> second = Frame(Mobile::Command(7));
    bytes.insert(bytes.end(), second.begin(), second.end());
    Write(bytes);
    ASSERT_TRUE(RunUntil([&] { return recorder_.closes == 1; }));
    EXPECT_EQ(recorder_.received, std::vector<int32_t>{13});
    EXPECT_TRUE(PeerSeesClose());
}

TEST_F(ClientConnectionTest, AHandlerMayDestroyItsConnection)
{
    recorder_.onCommand = [this](const Dictionary&) { connection_.reset(); };
    std::vector<uint8_t> bytes = Frame(Mobile::Command(13));
    std::vector<uint8_t> second = Frame(Mobile::Command(7));
    bytes.insert(bytes.end(), second.begin(), second.end());
    Write(bytes);
    ASSERT_TRUE(RunUntil([&] { return connection_ == nullptr; }));
    loop_.RunUntil([] { return false; }, 150);
    EXPECT_EQ(recorder_.received, std::vector<int32_t>{13});
    EXPECT_EQ(recorder_.closes, 0);
}

TEST_F(ClientConnectionTest, ThePeerClosingEndsTheConnection)
{
    ::shutdown(peer_, SHUT_WR);
    ASSERT_TRUE(RunUntil([&] { return recorder_.closes == 1; }));
    EXPECT_FALSE(connection_->isOpen());
}

// The sending limit is on the serialised body: exactly 8 MiB is sent, one byte more is not.
TEST_F(ClientConnectionTest, SendsBodiesUpToTheLimitWholeThroughBlockedWrites)
{
    // A data value of n bytes serialises to n plus a fixed overhead; find that overhead.
    auto command = [](size_t dataBytes) {
        Dictionary d = Mobile::Command(5);
        d["Image"] = Value::Bytes(PropertyList::Data(dataBytes, 0x5A));
        return d;
    };
    const auto bodySize = [&](size_t n) {
        return PropertyList::WriteBinary(Value::DictionaryValue(std::make_shared<Dictionary>(command(n))))->size();
    };
    const size_t overhead = bodySize(1 << 20) - (1 << 20);
    ASSERT_EQ(bodySize(Mobile::kMaxSentBody - overhead), Mobile::kMaxSentBody);

    EXPECT_EQ(connection_->sendCommand(command(Mobile::kMaxSentBody - overhead + 1)), Mobile::kResultTooLarge);
    EXPECT_EQ(connection_->pendingBytes(), 0u);
    EXPECT_TRUE(connection_->isOpen());

    // The peer does not read yet: the socket takes part, the rest waits in the queue.
    ASSERT_EQ(connection_->sendCommand(command(Mobile::kMaxSentBody - overhead)), 0);
    EXPECT_GT(connection_->pendingBytes(), 0u);
    const std::vector<uint8_t> prefix = PeerRead(4);
    ASSERT_EQ(prefix, LengthOnly(uint32_t(Mobile::kMaxSentBody)));
    const std::vector<uint8_t> body = PeerRead(Mobile::kMaxSentBody);
    ASSERT_EQ(body.size(), Mobile::kMaxSentBody);
    std::optional<PropertyList::Value> parsed = PropertyList::Parse(body);
    ASSERT_TRUE(parsed && parsed->AsDictionary());
    EXPECT_EQ(parsed->AsDictionary()->at("Image").AsData().size(), Mobile::kMaxSentBody - overhead);
    RunUntil([&] { return connection_->pendingBytes() == 0; });
    EXPECT_EQ(connection_->pendingBytes(), 0u);
}

// A peer that reads nothing cannot make the server hold more than 32 MiB for it.
TEST_F(ClientConnectionTest, AQueuePastItsLimitClosesTheConnection)
{
    Dictionary big = Mobile::Command(5);
    big["Image"] = Value::Bytes(PropertyList::Data(4 << 20, 1));
    int32_t result = 0;
    int sent = 0;
    while (result == 0 && sent < 20) {
        result = connection_->sendCommand(big);
        ++sent;
    }
    EXPECT_EQ(result, ENOBUFS);
    EXPECT_GE(sent, 8);
    ASSERT_TRUE(RunUntil([&] { return recorder_.closes == 1; }));
    EXPECT_FALSE(connection_->isOpen());
}

// The socket takes 2 bytes of the length, then would block: the rest of the length and the
// body follow when it takes bytes again, in order, and the next command after them.
TEST_F(ClientConnectionTest, AShortWriteOfTheLengthResumesWhereItStopped)
{
    std::vector<size_t> asked;
    int calls = 0;
    connection_->setWriteCall([&](int fd, const uint8_t* bytes, size_t length) -> ssize_t {
        asked.push_back(length);
        ++calls;
        if (calls == 1)
            return ::send(fd, bytes, 2, MSG_NOSIGNAL);
        if (calls == 2) {
            errno = EAGAIN;
            return -1;
        }
        return ::send(fd, bytes, length, MSG_NOSIGNAL);
    });
    Dictionary first = Mobile::Command(7);
    first["Name"] = Value::String("Simulated S1");
    ASSERT_EQ(connection_->sendCommand(first), 0);
    EXPECT_GT(connection_->pendingBytes(), 0u);  // waiting for the socket
    ASSERT_EQ(connection_->sendCommand(Mobile::Command(15)), 0);
    std::vector<uint8_t> expected = Frame(first);
    const std::vector<uint8_t> ping = Frame(Mobile::Command(15));
    expected.insert(expected.end(), ping.begin(), ping.end());
    EXPECT_EQ(PeerRead(expected.size()), expected);
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(asked[0], 4u);  // the whole length asked for, 2 bytes taken
    EXPECT_EQ(asked[1], 2u);  // the other 2, refused for now
    EXPECT_EQ(asked[2], 2u);  // and again once the socket takes bytes
    EXPECT_EQ(connection_->pendingBytes(), 0u);
}

TEST_F(ClientConnectionTest, PingsAfterTheQuietIntervalAndEachWritePostponesIt)
{
    connection_->setPingIntervalMs(200);
    ASSERT_EQ(connection_->sendCommand(Mobile::Command(7)), 0);
    const std::vector<uint8_t> seven = Frame(Mobile::Command(7));
    EXPECT_EQ(PeerRead(seven.size()), seven);
    const std::vector<uint8_t> ping = Frame(Mobile::Command(15));
    EXPECT_EQ(PeerRead(ping.size()), ping);  // after the quiet interval
    EXPECT_EQ(PeerRead(ping.size()), ping);  // and again after the ping's own write
}

}  // namespace
