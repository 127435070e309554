/*
 * Feeds byte streams to AgRCMessageAccumulator and checks which messages come out, how often its
 * observer is called and how many bytes it still holds. A frame is a four-byte little-endian
 * length followed by a body of message id, name element and parameter element. Bytes go in through
 * formMessagesWithData, or from a pipe through initWithSource and a run loop; finished messages
 * wait until getNextMessage takes them. Many cases cut the stream at awkward places, since a chunk
 * may end anywhere in a frame.
 */
#include "app/RoduduMessageAccumulator.h"

#include "platform/runloop/RunLoop.h"
#include "app/RoduduTestFrames.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace RoduduTest;

// A frame around a hand-made body (id and elements), with its true length.
Bytes RawFrame(const Bytes& body)
{
    Bytes frame;
    // The length counts the body alone, not its own four bytes.
    AppendRoduduUInt32(frame, static_cast<uint32_t>(body.size()));
    return Cat({frame, body});
}

// The observer holds a pointer to this object, so an instance must stay where it was built and not
// be copied or moved. Drain takes the messages out of the accumulator, so a second call returns
// only what came in since.
struct sAccumulated {
    AgRCMessageAccumulator accumulator;
    std::vector<std::string> notifications;
    sAccumulated()
    {
        accumulator.SetObserver([this](const char* name) { notifications.emplace_back(name); });
    }
    std::vector<std::pair<int32_t, std::string>> Drain()
    {
        std::vector<std::pair<int32_t, std::string>> messages;
        while (auto m = accumulator.getNextMessage())
            messages.emplace_back(m->messageId, m->messageName->StringValue());
        return messages;
    }
};

using Served = std::vector<std::pair<int32_t, std::string>>;

TEST(RoduduFrame, ListDevicesIsThirtyTwoBytes)
{
    // The length 28 is 4 for the id, 4 for the string type 3, 4 for the string length, 12 for
    // eleven letters and the ending zero, and 4 for the nil type 1. The length field itself brings
    // the frame to 32.
    const Bytes expected = {28, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 12, 0, 0, 0, 'l', 'i', 's', 't', 'D', 'e', 'v', 'i',
                            'c', 'e', 's', 0, 1, 0, 0, 0};
    EXPECT_EQ(Frame(7, "listDevices"), expected);
}

TEST(AgRCMessageAccumulator, CutsFramesWhateverTheChunks)
{
    AgLuaTETable params;
    params.SetValue("device_id", std::make_unique<AgLuaTEString>("1000"));
    const Bytes stream = Cat({Frame(1, "listDevices"), Frame(2, "connectDevice", &params), Frame(3, "doCapture")});
    // Chunks of 1 byte split every length, id and element; the last size hands over all three
    // frames in one call. The number of notifications must follow the messages, not the chunks.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        sAccumulated a;
        for (size_t at = 0; at < stream.size(); at += chunk)
            a.accumulator.formMessagesWithData(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
        EXPECT_EQ(a.notifications.size(), 3u);
        EXPECT_EQ(a.Drain(), (Served{{1, "listDevices"}, {2, "connectDevice"}, {3, "doCapture"}}));
        EXPECT_EQ(a.accumulator.GetAccumulatedByteCount(), 0u);
    }
}

// A frame of several megabytes between small ones, in pipe-sized and odd chunks and whole:
// its payload arrives byte for byte, and what is held while it arrives is just what came.
TEST(AgRCMessageAccumulator, LargeFramesArriveWhole)
{
    Bytes payload(3u << 20);
    // Multiplying by 131 alone repeats every 256 bytes; the added i >> 13 shifts the pattern every
    // 8192 bytes, so a block put in the wrong place shows up too.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 131 + (i >> 13));
    AgLuaTEData data(payload.data(), int32_t(payload.size()));
    const Bytes large = Frame(2, "setSettings", &data);
    const Bytes stream = Cat({Frame(1, "listDevices"), large, Frame(3, "doCapture")});
    const size_t firstLength = Frame(1, "listDevices").size();
    for (size_t chunk : {size_t{65536}, size_t{65537}, size_t{1000003}, stream.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        sAccumulated a;
        std::vector<std::unique_ptr<CRCMessage>> messages;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            size_t n = std::min(chunk, stream.size() - at);
            a.accumulator.formMessagesWithData(std::span(stream).subspan(at, n));
            size_t end = at + n;
            // Checked only while the large frame is incomplete. Its length field no longer counts
            // once read: with 65536-byte chunks the first ends at 65536, and taking off 32 for the
            // small frame and 4 for the length leaves 65500.
            if (end > firstLength + 4 && end < firstLength + large.size()) {
                EXPECT_EQ(a.accumulator.GetAccumulatedByteCount(), end - firstLength - 4) << "at " << end;
            }
            while (auto m = a.accumulator.getNextMessage())
                messages.push_back(std::move(m));
        }
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[1]->messageId, 2);
        EXPECT_EQ(messages[1]->messageName->StringValue(), "setSettings");
        auto* got = dynamic_cast<const AgLuaTEData*>(messages[1]->messageData.get());
        ASSERT_NE(got, nullptr);
        // Must hold before the comparison, because std::equal reads payload.size() bytes from the
        // received data.
        ASSERT_EQ(size_t(got->GetLength()), payload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got->GetBytes()));
        EXPECT_EQ(messages[2]->messageName->StringValue(), "doCapture");
        EXPECT_EQ(a.accumulator.GetAccumulatedByteCount(), 0u);
    }
}

TEST(AgRCMessageAccumulator, KeepsAPartialLengthAndWaitsForTheWholeFrame)
{
    const Bytes frame = Frame(9, "getCameraSettings");
    sAccumulated a;
    a.accumulator.formMessagesWithData(std::span(frame).first(2));
    EXPECT_EQ(a.accumulator.GetAccumulatedByteCount(), 2u);
    // Starts at byte 2 and stops before the last: 2 + (size - 3) = size - 1 bytes are then in.
    a.accumulator.formMessagesWithData(std::span(frame).subspan(2, frame.size() - 3));
    EXPECT_TRUE(a.notifications.empty());
    a.accumulator.formMessagesWithData(std::span(frame).last(1));
    EXPECT_EQ(a.Drain(), (Served{{9, "getCameraSettings"}}));
}

// Each malformed frame is dropped and the good frame after it is served.
TEST(AgRCMessageAccumulator, DropsMalformedFramesAndStaysInStep)
{
    const Bytes id = {5, 0, 0, 0};
    const Bytes nameAbc = {3, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0};
    const Bytes nil = {1, 0, 0, 0};
    Bytes tooLong;
    // One byte more than allowed, and all of them follow, so the skip must end exactly where the
    // next frame starts.
    AppendRoduduUInt32(tooLong, kRoduduMaxFrameLength + 1);
    tooLong.resize(4 + kRoduduMaxFrameLength + 1, 0x11);
    Bytes negative = {0xFF, 0xFF, 0xFF, 0xFF};  // read as 4 GiB - 1: too long
    struct sCase {
        const char* name;
        Bytes bad;
    };
    // The outer length is true in each case, even where its value is refused; that lets the
    // accumulator find the next frame. Inside, 0xFFFFFFFB is a string length of -5, and the last
    // data element claims 0x10000000 = 268435456 bytes with three present.
    const sCase cases[] = {
        {"length below the minimum", {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"length 0", {0, 0, 0, 0}},
        {"length above the cap", tooLong},
        {"name runs past the frame", RawFrame(Cat({id, {3, 0, 0, 0, 40, 0, 0, 0, 'x', 0}, nil}))},
        {"parameters missing", RawFrame(Cat({id, nameAbc}))},
        {"bytes after the parameters", RawFrame(Cat({id, nameAbc, nil, {0, 0}}))},
        {"unknown type of the name", RawFrame(Cat({id, {6, 0, 0, 0}, nil, nil}))},
        {"unknown type of the parameters", RawFrame(Cat({id, nameAbc, {6, 0, 0, 0}}))},
        {"negative string length", RawFrame(Cat({id, {3, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF}, nil}))},
        {"negative data length", RawFrame(Cat({id, nameAbc, {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}))},
        {"table with an unknown key type", RawFrame(Cat({id, nameAbc, {5, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0}}))},
        {"data element longer than the frame", RawFrame(Cat({id, nameAbc, {4, 0, 0, 0, 0, 0, 0, 0x10, 1, 2, 3}}))},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and in chunks (the skip of an over-long frame then spans many).
        for (bool chunked : {false, true}) {
            sAccumulated a;
            const Bytes stream = Cat({c.bad, Frame(42, "listDevices")});
            if (chunked) {
                for (size_t at = 0; at < stream.size(); at += 4096)
                    a.accumulator.formMessagesWithData(std::span(stream).subspan(at, std::min<size_t>(4096, stream.size() - at)));
            } else {
                a.accumulator.formMessagesWithData(stream);
            }
            EXPECT_EQ(a.Drain(), (Served{{42, "listDevices"}}));
            EXPECT_EQ(a.accumulator.GetAccumulatedByteCount(), 0u);
        }
    }
    // The rest of a refused frame is never buffered, however long it claims to be.
    sAccumulated a;
    a.accumulator.formMessagesWithData(negative);
    a.accumulator.formMessagesWithData(Bytes(1 << 20, 0x22));
    EXPECT_EQ(a.accumulator.GetAccumulatedByteCount(), 0u);
    EXPECT_TRUE(a.Drain().empty());
}

TEST(AgRCMessageAccumulator, AMessageWithoutParametersCarriesNil)
{
    sAccumulated a;
    a.accumulator.formMessagesWithData(Frame(3, "startDownload"));
    auto message = a.accumulator.getNextMessage();
    ASSERT_TRUE(message);
    // The 22 is the name element: 4 for the type, 4 for the length, 13 letters and a zero. The sum
    // of 30 leaves out the frame's length field.
    EXPECT_EQ(message->messageLength, 4 + 22 + 4);
    ASSERT_TRUE(message->messageData);
    EXPECT_EQ(message->messageData->GetType(), kAgLuaTENil);
    EXPECT_FALSE(a.accumulator.getNextMessage());
}

// Reading a real pipe on a run loop: the chunks are cut and the end is reported once.
TEST(AgRCMessageAccumulator, ReadsAPipeUntilItsEnd)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Declared before the accumulator, so it is destroyed after it.
    CRunLoop loop;
    sAccumulated a;
    ASSERT_TRUE(a.accumulator.initWithSource(fds[0], loop));
    const Bytes stream = Cat({Frame(1, "listDevices"), Frame(2, "doCapture")});
    // Both frames together are 62 bytes and fit in the pipe's buffer, so the write does not block
    // although nobody reads yet.
    ASSERT_EQ(write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    // Closing the only write end gives the reader its end of file; without it the first RunUntil
    // could only run out of time.
    close(fds[1]);
    auto finished = [&] {
        return std::count(a.notifications.begin(), a.notifications.end(), AgRCMessageAccumulator::kReadHandleIsFinished) > 0;
    };
    EXPECT_TRUE(loop.RunUntil(finished, 10000));
    loop.RunUntil([] { return false; }, 50);  // no second end is reported
    EXPECT_EQ(a.notifications, (std::vector<std::string>{"messageIsAvailable", "messageIsAvailable", "readHandleIsFinished"}));
    EXPECT_EQ(a.Drain(), (Served{{1, "listDevices"}, {2, "doCapture"}}));
    close(fds[0]);
}

}  // namespace
