// The tunnel's framing in both versions, checked frame by frame.
#include "cordexa/MessagingTunnel.h"
#include "cordexa/Signals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Only the top byte needs the cast: the others fit in an int after shifting, but 128 or more
// shifted by 24 would not.
uint32_t Le32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

/// Collects what a tunnel sends and delivers.
struct Peer {
    std::vector<Bytes> frames;
    std::vector<Bytes> messages;
    // With this set, refuseAt frames are accepted and the next is refused. A refused frame is not
    // stored, so the count stays put and every later one is refused too.
    bool refuseAfter = false;
    size_t refuseAt = 0;

    static bool Transmit(const uint8_t* frame, uint32_t length, void* context)
    {
        auto* peer = static_cast<Peer*>(context);
        if (peer->refuseAfter && peer->frames.size() == peer->refuseAt)
            return false;
        peer->frames.emplace_back(frame, frame + length);
        return true;
    }
    // The message belongs to the receiver, which must release it with free. It is copied first, so
    // the tests can look at it later.
    static void Receive(uint8_t* message, uint32_t length, void* context)
    {
        static_cast<Peer*>(context)->messages.emplace_back(message, message + length);
        std::free(message);
    }
};

// Steps of 13 repeat only after 256 bytes, so a lost, shifted or swapped fragment shows up in a
// comparison. Two different seeds give messages that differ in every byte.
Bytes Pattern(size_t n, uint8_t seed = 1)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

/// A 282-byte control packet holding `frame`.
Bytes Packet(const Bytes& frame)
{
    Bytes packet(sizeof(vnlm_sig_t), 0);
    // Short frames are followed by zeros, as the packet has a fixed size, and the minimum keeps a
    // longer frame from running past its end.
    std::memcpy(packet.data(), frame.data(), std::min(frame.size(), packet.size()));
    return packet;
}

/// A version-1 frame as a camera would send it.
Bytes V1Frame(uint32_t index, uint8_t id, const Bytes& payload, uint32_t total = 0)
{
    Bytes frame(sizeof(vnlm_sig_t), 0);
    frame[0] = VNLM_SIG_HOSTD_TX_EVENT;
    frame[2] = VNLM_NODE_IMX;
    frame[3] = VNLM_NODE_USBHOST;
    for (int i = 0; i < 4; ++i)
        frame[5 + i] = static_cast<uint8_t>(index >> (8 * i));
    frame[9] = id;
    size_t offset = 10;
    // Only fragment 0 carries the message's total length, in four bytes after the id. Its payload
    // therefore starts at 14 and that of later fragments at 10.
    if (index == 0) {
        for (int i = 0; i < 4; ++i)
            frame[10 + i] = static_cast<uint8_t>(total >> (8 * i));
        offset = 14;
    }
    std::memcpy(frame.data() + offset, payload.data(), payload.size());
    // Counts the bytes behind this one. A full first fragment gives 14 + 246 - 5 = 255 and a full
    // later one 10 + 250 - 5 = 255, the most a byte can hold; a larger payload would wrap.
    frame[4] = static_cast<uint8_t>(offset + payload.size() - 5);
    return frame;
}

// Version 2 has neither index nor id, so pieces can only be joined in order of arrival. The length
// byte is passed separately because 0 stands for a full piece of 255 bytes with more to follow,
// and any other value ends the message.
Bytes V2Piece(uint8_t lengthByte, const Bytes& payload, uint16_t signal = VNLM_SIG_HOSTD_TX_EVENT)
{
    Bytes frame(sizeof(vnlm_sig_t), 0);
    frame[0] = static_cast<uint8_t>(signal);
    frame[1] = static_cast<uint8_t>(signal >> 8);
    frame[4] = lengthByte;
    std::memcpy(frame.data() + 5, payload.data(), payload.size());
    return frame;
}

struct Host {
    // Declared before the tunnel, which holds its address, so it is built first and destroyed
    // last.
    Peer peer;
    apps_messaging_tunnel tunnel;
    explicit Host(int version)
        : tunnel(&Peer::Receive, &peer, &Peer::Transmit, &peer, apps_messaging_tunnel::TUNNEL_ENDPOINT_HOST, 42,
                 version)
    {
    }
    // Always hands over a full-size packet, as the tunnel has to take the real payload size from
    // the length byte.
    void Feed(const Bytes& frame)
    {
        const Bytes packet = Packet(frame);
        tunnel.receive_async(packet.data(), static_cast<uint32_t>(packet.size()));
    }
};

struct FragmentCase {
    size_t length;
    std::vector<size_t> payloads;  // payload bytes per fragment
};

class TunnelV1Fragments : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(TunnelV1Fragments, CutsMessagesIntoFragmentsAndReassemblesThem)
{
    const FragmentCase& c = GetParam();
    Host host(1);
    const Bytes message = Pattern(c.length);
    ASSERT_TRUE(host.tunnel.transmit(static_cast<uint32_t>(message.size()), message.data()));
    ASSERT_EQ(host.peer.frames.size(), c.payloads.size());
    // Taken from the first frame, as the test does not assume which id a new tunnel starts with;
    // all fragments of a message must share it.
    const uint8_t id = host.peer.frames[0][9];
    for (size_t i = 0; i < c.payloads.size(); ++i) {
        const Bytes& frame = host.peer.frames[i];
        const size_t header = i == 0 ? 14 : 10;
        // Sent frames are cut to their real size and not padded, which is why they go through
        // Packet before being played back.
        EXPECT_EQ(frame.size(), header + c.payloads[i]) << "fragment " << i;
        EXPECT_EQ(frame[4], static_cast<uint8_t>(frame.size() - 5)) << "fragment " << i;
        EXPECT_EQ(Le32(frame.data() + 5), i);
        EXPECT_EQ(frame[0] | (frame[1] << 8), VNLM_SIG_HOSTD_RX_EVENT);
        EXPECT_EQ(frame[2], VNLM_NODE_USBHOST);
        EXPECT_EQ(frame[3], VNLM_NODE_IMX);
        EXPECT_EQ(frame[9], id);
    }
    EXPECT_EQ(Le32(host.peer.frames[0].data() + 10), c.length);

    // The same frames, played back by the camera side, give the message back.
    Peer cameraPeer;
    apps_messaging_tunnel camera(&Peer::Receive, &cameraPeer, &Peer::Transmit, &cameraPeer,
                                 apps_messaging_tunnel::TUNNEL_ENDPOINT_CAMERA, 42, 1);
    for (const Bytes& frame : host.peer.frames) {
        const Bytes packet = Packet(frame);
        camera.receive_async(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    ASSERT_EQ(cameraPeer.messages.size(), 1u);
    EXPECT_EQ(cameraPeer.messages[0], message);
}

// The sizes sit on the edges: 246 just fills the first fragment, 247 spills one byte into a
// second, and 496 fills two without an empty third. An empty message still sends one frame, with a
// header and no payload.
INSTANTIATE_TEST_SUITE_P(Table, TunnelV1Fragments,
                         ::testing::Values(FragmentCase{600, {246, 250, 104}}, FragmentCase{246, {246}},
                                           FragmentCase{247, {246, 1}}, FragmentCase{0, {0}},
                                           FragmentCase{496, {246, 250}}));

TEST(TunnelV1, SixHundredBytesHaveTheLengthBytesOfTheTable)
{
    Host host(1);
    const Bytes message = Pattern(600);
    ASSERT_TRUE(host.tunnel.transmit(600, message.data()));
    ASSERT_EQ(host.peer.frames.size(), 3u);
    EXPECT_EQ(host.peer.frames[0][4], 255);
    EXPECT_EQ(host.peer.frames[1][4], 255);
    // The last fragment holds 600 - 246 - 250 = 104 bytes, so its length byte is 10 + 104 - 5 =
    // 109.
    EXPECT_EQ(host.peer.frames[2][4], 109);
}

TEST(TunnelV1, MessageIdWrapsAfter255)
{
    Host host(1);
    const Bytes message = Pattern(4);
    // Every 4-byte message fits one frame, so frames and messages match one to one, and 300 of
    // them cross the wrap wherever the ids start.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(host.tunnel.transmit(4, message.data()));
    for (size_t i = 1; i < host.peer.frames.size(); ++i)
        EXPECT_EQ(host.peer.frames[i][9], static_cast<uint8_t>(host.peer.frames[i - 1][9] + 1));
}

TEST(TunnelV1, RefusedFrameStopsTheMessage)
{
    Host host(1);
    host.peer.refuseAfter = true;
    // The first frame passes and the second is refused, so one stored frame shows that the third
    // was not delivered either.
    host.peer.refuseAt = 1;
    const Bytes message = Pattern(600);
    EXPECT_FALSE(host.tunnel.transmit(600, message.data()));
    EXPECT_EQ(host.peer.frames.size(), 1u);
}

TEST(TunnelV1, LostFragmentDropsTheWholeMessage)
{
    // Fragments 0 and 2 of a three-fragment message: nothing is delivered (a cut message
    // would pass for a different one), and the late fragment 1 finds no message.
    Host host(1);
    const Bytes message = Pattern(600);
    host.Feed(V1Frame(0, 7, Bytes(message.begin(), message.begin() + 246), 600));
    host.Feed(V1Frame(2, 7, Bytes(message.begin() + 496, message.end())));
    host.Feed(V1Frame(1, 7, Bytes(message.begin() + 246, message.begin() + 496)));
    EXPECT_TRUE(host.peer.messages.empty());

    // The next message of that id is received whole.
    host.Feed(V1Frame(0, 7, Pattern(10), 10));
    ASSERT_EQ(host.peer.messages.size(), 1u);
    EXPECT_EQ(host.peer.messages[0], Pattern(10));
}

TEST(TunnelV1, NewFirstFragmentDiscardsTheUnfinishedMessage)
{
    Host host(1);
    host.Feed(V1Frame(0, 3, Pattern(246), 600));
    // Same id, but index 0 again with its own total of 20. Had the 246 bytes already held been
    // kept, the message would not match.
    host.Feed(V1Frame(0, 3, Pattern(20, 9), 20));
    ASSERT_EQ(host.peer.messages.size(), 1u);
    EXPECT_EQ(host.peer.messages[0], Pattern(20, 9));
}

TEST(TunnelV1, InterleavedMessagesAreKeptApartById)
{
    Host host(1);
    const Bytes a = Pattern(300, 1);
    const Bytes b = Pattern(300, 2);
    host.Feed(V1Frame(0, 1, Bytes(a.begin(), a.begin() + 246), 300));
    host.Feed(V1Frame(0, 2, Bytes(b.begin(), b.begin() + 246), 300));
    // The second message gets its last 54 bytes first, so it is delivered first: order follows
    // completion, not the start.
    host.Feed(V1Frame(1, 2, Bytes(b.begin() + 246, b.end())));
    host.Feed(V1Frame(1, 1, Bytes(a.begin() + 246, a.end())));
    ASSERT_EQ(host.peer.messages.size(), 2u);
    EXPECT_EQ(host.peer.messages[0], b);
    EXPECT_EQ(host.peer.messages[1], a);
}

struct BadFrameCase {
    const char* name;
    Bytes frame;
};

// Each case goes to a fresh tunnel and is followed by a good frame, because a bad one must not
// leave state behind that blocks later messages.
class TunnelV1BadFrames : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(TunnelV1BadFrames, AreDroppedWithoutDelivery)
{
    Host host(1);
    host.Feed(GetParam().frame);
    EXPECT_TRUE(host.peer.messages.empty());
    // And the tunnel still works afterwards.
    host.Feed(V1Frame(0, 200, Pattern(5), 5));
    EXPECT_EQ(host.peer.messages.size(), 1u);
}

// Works on its own copy of the frame. A first fragment needs at least 9 here, its 14 header bytes
// less 5, so a value of 3 would mean 3 - 9 = -6 payload bytes.
Bytes WithLengthByte(Bytes frame, uint8_t lengthByte)
{
    frame[4] = lengthByte;
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelV1BadFrames,
    ::testing::Values(
        // total 10 but 30 payload bytes: the fragment overflows the message
        BadFrameCase{"overflow", V1Frame(0, 5, Pattern(30), 10)},
        // a total beyond the message limit is refused before anything is allocated
        BadFrameCase{"huge_total", V1Frame(0, 5, Pattern(30), 0xFFFFFFF0u)},
        // a length byte below the header size wraps to an impossible payload
        BadFrameCase{"short_length_byte", WithLengthByte(V1Frame(0, 5, Pattern(30), 100), 3)}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the tunnel directly because Feed would pad the packet to its full size and hide the short
// length.
TEST(TunnelV1, ShortPacketIsNeverReadPastItsEnd)
{
    Host host(1);
    const Bytes frame = V1Frame(0, 4, Pattern(200), 200);
    // Only 50 bytes of the packet are there: the 200 claimed payload bytes are not.
    host.tunnel.receive_async(frame.data(), 50);
    EXPECT_TRUE(host.peer.messages.empty());
}

TEST(TunnelV2, PiecesMakeOneMessage)
{
    Host host(2);
    const Bytes message = Pattern(520);
    host.Feed(V2Piece(0, Bytes(message.begin(), message.begin() + 255)));
    host.Feed(V2Piece(0, Bytes(message.begin() + 255, message.begin() + 510)));
    // 510 bytes are in, but both length bytes were 0, so the message is still open until the piece
    // of 10 ends it.
    EXPECT_TRUE(host.peer.messages.empty());
    host.Feed(V2Piece(10, Bytes(message.begin() + 510, message.end())));
    ASSERT_EQ(host.peer.messages.size(), 1u);
    EXPECT_EQ(host.peer.messages[0], message);
}

// If the foreign signal were taken as a piece, its 255 bytes would be joined to the next four and
// one message of 259 would come out.
TEST(TunnelV2, OtherSignalChangesNothing)
{
    Host host(2);
    host.Feed(V2Piece(0, Pattern(255), VNLM_SIG_TESTD_TX_EVENT));
    host.Feed(V2Piece(4, Pattern(4)));
    ASSERT_EQ(host.peer.messages.size(), 1u);
    EXPECT_EQ(host.peer.messages[0], Pattern(4));
}

TEST(TunnelV2, OversizedMessageIsSkippedUpToItsEnd)
{
    Host host(2);
    // The division rounds down, so adding 2 makes sure that the pieces together exceed the limit
    // by more than one whole piece.
    const size_t pieces = APPS_MESSAGING_MAX_MESSAGE / 255 + 2;
    for (size_t i = 0; i < pieces; ++i)
        host.Feed(V2Piece(0, Pattern(255)));
    host.Feed(V2Piece(3, Pattern(3)));  // end of the oversized message
    EXPECT_TRUE(host.peer.messages.empty());
    // The short piece before this only ended the skipping. This one must come out alone, with
    // nothing left over from the oversized message.
    host.Feed(V2Piece(6, Pattern(6, 4)));
    ASSERT_EQ(host.peer.messages.size(), 1u);
    EXPECT_EQ(host.peer.messages[0], Pattern(6, 4));
}

TEST(TunnelV2, HostSendsShortMessagesInOneFrameAndLongOnesInPieces)
{
    Host host(2);
    const Bytes shortMessage = Pattern(100);
    ASSERT_TRUE(host.tunnel.transmit(100, shortMessage.data()));
    ASSERT_EQ(host.peer.frames.size(), 1u);
    // Five header bytes and 100 of payload; the frame is not padded.
    EXPECT_EQ(host.peer.frames[0].size(), 105u);
    EXPECT_EQ(host.peer.frames[0][4], 100);
    EXPECT_EQ(host.peer.frames[0][0], VNLM_SIG_HOSTD_RX_EVENT);

    // Drops the short message's frame, so that the counts and indexes below refer to the long one
    // alone.
    host.peer.frames.clear();
    const Bytes longMessage = Pattern(600);
    ASSERT_TRUE(host.tunnel.transmit(600, longMessage.data()));
    ASSERT_EQ(host.peer.frames.size(), 3u);
    EXPECT_EQ(host.peer.frames[0][4], 0);
    EXPECT_EQ(host.peer.frames[1][4], 0);
    // Two full pieces carry 510 bytes, which leaves 90 for the last.
    EXPECT_EQ(host.peer.frames[2][4], 90);

    // The camera side reassembles them.
    Peer cameraPeer;
    // This side only receives, so it is given no transmit function.
    apps_messaging_tunnel camera(&Peer::Receive, &cameraPeer, nullptr, nullptr,
                                 apps_messaging_tunnel::TUNNEL_ENDPOINT_CAMERA, 42, 2);
    for (const Bytes& frame : host.peer.frames) {
        const Bytes packet = Packet(frame);
        camera.receive_async(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    ASSERT_EQ(cameraPeer.messages.size(), 1u);
    EXPECT_EQ(cameraPeer.messages[0], longMessage);
}

// Both tunnels exist before either is used. A version shared between them would show in the first
// frame: 14 + 10 = 24 bytes in version 1, but 5 + 10 = 15 in version 2.
TEST(TunnelVersions, TwoTunnelsKeepTheirOwnVersion)
{
    Host v1(1);
    Host v2(2);
    const Bytes message = Pattern(10);
    ASSERT_TRUE(v1.tunnel.transmit(10, message.data()));
    EXPECT_EQ(v1.peer.frames[0].size(), 24u);  // still version-1 framing
    v2.Feed(V2Piece(10, message));
    EXPECT_EQ(v2.peer.messages.size(), 1u);
}

// An unknown version must fail in both directions: transmit reports false, and a well-formed
// version-1 frame is not delivered.
TEST(TunnelVersions, UnknownVersionSendsNothing)
{
    Host host(3);
    const Bytes message = Pattern(10);
    EXPECT_FALSE(host.tunnel.transmit(10, message.data()));
    host.Feed(V1Frame(0, 1, message, 10));
    EXPECT_TRUE(host.peer.messages.empty());
}

// Checks the tables in two ways. Chosen rows pin names and sizes to their ids, which exposes a
// shifted table, and the totals over all rows catch a changed size in a row that isn't listed.
TEST(SignalTables, TellingRows)
{
    struct Row {
        uint16_t id;
        const char* name;
        uint32_t size;
    };
    const Row rows[] = {{0, "farm_apps_messaging_version_event", 64},
                        {1, "pwrctrl_apps_messaging_version_event", 64},
                        {2, "suc_apps_messaging_version_event", 64},
                        {3, "hostd_tx_event", 256},
                        {4, "hostd_rx_event", 256},
                        {5, "suc_toggle_sens_pwr_on_req", 4},
                        {9, "testd_tx_event", 256},
                        {10, "testd_rx_event", 256},
                        {19, "file_open_req", 275},
                        {48, "file_image_preview_req", 278},
                        {279, "usbhost_lumigrade_control_req", 256},
                        {280, "usbhost_lumigrade_control_resp", 256},
                        {786, "file_item_transfered_req", 256},
                        {787, "file_item_transfered_resp", 1}};
    for (const Row& row : rows) {
        EXPECT_STREQ(vnlm_signal_names[row.id], row.name) << row.id;
        EXPECT_EQ(vnlm_sizes[row.id], row.size) << row.id;
    }
    size_t ones = 0, fours = 0, twos = 0, full = 0;
    uint32_t largest = 0;
    for (size_t i = 0; i < VNLM_SIGNAL_COUNT; ++i) {
        // Stops at the first missing name, since every signal id below the count must have one.
        ASSERT_NE(vnlm_signal_names[i], nullptr);
        // Each comparison adds 1 when true and 0 when false.
        ones += vnlm_sizes[i] == 1;
        fours += vnlm_sizes[i] == 4;
        twos += vnlm_sizes[i] == 2;
        full += vnlm_sizes[i] == 256;
        largest = std::max(largest, vnlm_sizes[i]);
    }
    EXPECT_EQ(ones, 438u);
    EXPECT_EQ(fours, 274u);
    EXPECT_EQ(twos, 24u);
    EXPECT_EQ(full, 12u);
    EXPECT_EQ(largest, 278u);
    EXPECT_STREQ(vnlm_node_names[5], "iMX");
    EXPECT_STREQ(vnlm_node_names[8], "usbhost");
    // The node table has gaps, unlike the signal names, so code that looks up a node name must be
    // ready for null.
    EXPECT_EQ(vnlm_node_names[6], nullptr);
    EXPECT_STREQ(vnlm_apps_messaging_version(), "50c8652");
}

}  // namespace
