// The real program as a child over real pipes, driven by our own host. The child echoes
// its log (LUMIGRADE_ECHO_LOG=1) through its C stdout, which the program points at stderr:
// the dispatches show on stderr, and the frame pipe must stay clean.
#include "app/AppDelegate.h"

#include "tools/host/RoduduHost.h"
#include "app/RoduduTestFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

using namespace RoduduTest;

constexpr int kTimeoutMs = 20000;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The log lines of the child that start with prefix, in order.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : Lines(text))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// True when the bytes are a sequence of whole, well-formed frames and nothing else.
bool OnlyWellFormedFrames(const Bytes& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4)
            return false;
        uint32_t length = ReadRoduduUInt32(bytes.data() + at);
        if (length < kRoduduMinFrameLength || length > bytes.size() - at - 4)
            return false;
        CRCMessage message;
        std::string error;
        if (!ParseRoduduFrameBody(std::span(bytes).subspan(at + 4, length), message, error))
            return false;
        at += 4 + length;
    }
    return true;
}

class HelperTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fHost.Start(LG_LUMIGRADE_PROGRAM, {}, {"LUMIGRADE_ECHO_LOG=1"}, true)); }

    // Ends the input and collects everything; the helper must exit cleanly.
    void Finish()
    {
        fHost.CloseInput();
        EXPECT_EQ(fHost.WaitForExit(kTimeoutMs), 0) << fHost.StderrText();
        EXPECT_TRUE(OnlyWellFormedFrames(fHost.StdoutBytes()));
    }

    std::vector<std::string> Received() const { return LinesStarting(fHost.StderrText(), "Received message: "); }

    CRoduduHost fHost;
};

// Frames written byte by byte from the element table: the program reads each element to the
// byte, or the frame's exact length would not match and the request would be dropped.
TEST_F(HelperTest, ServesFramesBuiltFromTheElementTable)
{
    const Bytes name = {3, 0, 0, 0, 12, 0, 0, 0, 'l', 'i', 's', 't', 'D', 'e', 'v', 'i', 'c', 'e', 's', 0};
    const std::vector<Bytes> params = {
        {1, 0, 0, 0},                                                  // nil
        {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F},                    // 1.5
        {3, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0},                    // "abc"
        {3, 0, 0, 0, 1, 0, 0, 0, 0},                                   // ""
        {4, 0, 0, 0, 3, 0, 0, 0, 9, 8, 7},                             // data
        {5, 0, 0, 0, 0, 0, 0, 0},                                      // {}
        {5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,               // {nil = nil,
         3, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F},  //  "a" = 1}
    };
    Bytes stream;
    for (size_t i = 0; i < params.size(); ++i) {
        Bytes frame;
        AppendRoduduUInt32(frame, static_cast<uint32_t>(4 + name.size() + params[i].size()));
        AppendRoduduUInt32(frame, static_cast<uint32_t>(i + 1));
        stream = Cat({stream, frame, name, params[i]});
    }
    ASSERT_TRUE(fHost.SendBytes(stream));
    Finish();
    // Each request is answered under its own id, in order: the reply of a frame read even
    // one byte off would be missing.
    std::vector<int32_t> answered;
    AgRCMessageAccumulator replies;
    replies.formMessagesWithData(fHost.StdoutBytes());
    while (std::unique_ptr<CRCMessage> reply = replies.getNextMessage()) {
        EXPECT_EQ(reply->messageName->StringValue(), "ok");
        answered.push_back(reply->messageId);
    }
    EXPECT_EQ(answered, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7})) << fHost.StderrText();
}

TEST_F(HelperTest, AFrameFedOneByteAtATimeIsDispatchedOnce)
{
    const Bytes frame = Frame(7, "listDevices");
    for (uint8_t byte : frame) {
        ASSERT_TRUE(fHost.SendBytes(std::span(&byte, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets the child read bytes singly
    }
    Finish();
    EXPECT_EQ(Received(), (std::vector<std::string>{"Received message: listDevices"}));
}

TEST_F(HelperTest, TwoFramesInOneWriteAreDispatchedInOrder)
{
    ASSERT_TRUE(fHost.SendBytes(Cat({Frame(1, "doCapture"), Frame(2, "listDevices")})));
    // Not ended: the delayed dispatch serves them while the input stays open.
    for (int waited = 0; Received().size() < 2 && waited < kTimeoutMs; waited += 10)
        fHost.ReadMessage(10);
    Finish();
    EXPECT_EQ(Received(), (std::vector<std::string>{"Received message: doCapture", "Received message: listDevices"}));
}

TEST_F(HelperTest, AGoodFrameAfterAMalformedOneIsServed)
{
    const Bytes badName = {6, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0};
    Bytes bad = {20, 0, 0, 0, 9, 0, 0, 0};  // the name has an unknown type code
    bad = Cat({bad, badName, {1, 0, 0, 0}});
    Bytes runsPast = {16, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0, 0, 100, 0, 0, 0, 'x', 0, 0, 0};
    ASSERT_TRUE(fHost.SendBytes(Cat({bad, runsPast, {0, 0, 0, 0}, Frame(11, "getCaptureInfo")})));
    Finish();
    EXPECT_EQ(Received(), (std::vector<std::string>{"Received message: getCaptureInfo"}));
    EXPECT_EQ(LinesStarting(fHost.StderrText(), "Error! AgRCMessageAccumulator::formMessagesWithData()").size(), 3u)
        << fHost.StderrText();
}

// Log lines go through the C library's stdout, and none of it reaches the frame pipe.
TEST_F(HelperTest, StdoutCarriesNothingButFrames)
{
    AgLuaTETable params;
    params.SetValue("device_id", std::make_unique<AgLuaTEString>("1000"));
    ASSERT_TRUE(fHost.SendBytes(Cat({Frame(1, "connectDevice", &params), Frame(2, "ListDevices"), Frame(3, "noSuchRequest")})));
    Finish();
    EXPECT_EQ(Received().size(), 3u) << fHost.StderrText();
    // A name that differs only in letter case is logged and reaches no service method: no
    // device list comes back.
    EXPECT_TRUE(fHost.StdoutBytes().empty());
}

TEST_F(HelperTest, ClosingStdinEndsAfterTheShutdownPath)
{
    Finish();
    std::vector<std::string> lines = LinesStarting(fHost.StderrText(), "VNRoduduService::");
    EXPECT_EQ(lines, (std::vector<std::string>{"VNRoduduService::cancelAllRemainingDownloads() nothing to cancel",
                                               "VNRoduduService::shutDown() the camera core stops"}));
}

// "shutdown" ends the program by itself; a request behind it is dropped without a log line.
TEST_F(HelperTest, ShutdownRequestEndsTheProgram)
{
    ASSERT_TRUE(fHost.SendBytes(Cat({Frame(1, "shutdown"), Frame(2, "listDevices")})));
    EXPECT_EQ(fHost.WaitForExit(kTimeoutMs), 0) << fHost.StderrText();
    EXPECT_EQ(Received(), (std::vector<std::string>{"Received message: shutdown"}));
    EXPECT_EQ(LinesStarting(fHost.StderrText(), "VNRoduduService::"),
              (std::vector<std::string>{"VNRoduduService::shutDown() the camera core stops"}));
    EXPECT_TRUE(fHost.StdoutBytes().empty());
}

TEST(SendRoduduMessage, SendsNothingBeforeLaunching)
{
    EXPECT_FALSE(SendRoduduMessage(0, "deviceAdded", nullptr));
}

}  // namespace
