// The tether service in the real program, driven by our own host over real pipes: with
// --simulated-camera the program finds the simulated USB camera, lists it, reads its settings
// and captures it into raw files that outside readers (tiffinfo, exiftool, LibRaw) and our
// own reader take; without a camera it gives the requests' fixed answers. The test's
// environment points HOME and the XDG folders at a folder of its own.
#include "tools/host/RoduduHost.h"

#include "SimulatedCamera.h"
#include "app/RoduduTestFrames.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "rawfile/TiffTestSupport.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace RoduduTest;
namespace fs = std::filesystem;

constexpr int kStartMs = 60000;
constexpr int kCaptureMs = 60000;

struct sReceived {
    std::string name;
    int32_t id = 0;
    std::string text;                 // RoduduElementText of the parameters
    std::unique_ptr<AgLuaTE> data;
};

// The program under a host of ours; every message it sends is kept in arrival order.
class CHelper {
public:
    bool Start(std::vector<std::string> args, std::vector<std::string> environment = {})
    {
        environment.push_back("LUMIGRADE_ECHO_LOG=1");
        return fHost.Start(LG_LUMIGRADE_PROGRAM, args, environment, true);
    }
    int32_t Send(const std::string& name, const AgLuaTE* params = nullptr)
    {
        const int32_t id = fNextId++;
        EXPECT_TRUE(fHost.SendRequest(id, name, params));
        return id;
    }
    /// The first message named `name` not yet taken, waiting up to timeoutMs; null when none came.
    const sReceived* WaitFor(const std::string& name, int timeoutMs, int32_t id = -1)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = fTaken; i < fReceived.size(); ++i) {
                if (fReceived[i].name == name && (id < 0 || fReceived[i].id == id)) {
                    fTaken = i + 1;
                    return &fReceived[i];
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Pump(int(left.count())))
                return nullptr;
        }
    }
    /// Collects for a while: what arrives in that time.
    void Collect(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (auto left = ms; left > 0;) {
            if (!Pump(left))
                return;
            left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        }
    }
    size_t Total() const { return fReceived.size(); }
    size_t Count(const std::string& name) const
    {
        size_t n = 0;
        for (const sReceived& r : fReceived)
            n += r.name == name ? 1 : 0;
        return n;
    }
    /// Closes the input and waits for the end; the exit status.
    int Finish()
    {
        fHost.CloseInput();
        while (Pump(kCaptureMs)) {
        }
        return fHost.WaitForExit(kCaptureMs);
    }
    std::string Log() const { return fHost.StderrText(); }
    CRoduduHost& Host() { return fHost; }

private:
    bool Pump(int timeoutMs)
    {
        std::unique_ptr<CRCMessage> message = fHost.ReadMessage(timeoutMs);
        if (!message)
            return false;
        sReceived r;
        r.name = message->messageName ? message->messageName->StringValue() : std::string();
        r.id = message->messageId;
        r.text = RoduduElementText(message->messageData.get());
        r.data = std::move(message->messageData);
        fReceived.push_back(std::move(r));
        return true;
    }

    CRoduduHost fHost;
    // A deque: the messages WaitFor handed out stay where they are while more arrive.
    std::deque<sReceived> fReceived;
    size_t fTaken = 0;
    int32_t fNextId = 1;
};

const AgLuaTE* Value(const sReceived& message, const char* key)
{
    if (!message.data || message.data->GetType() != kAgLuaTETable)
        return nullptr;
    return static_cast<const AgLuaTETable*>(message.data.get())->GetValue(key);
}

std::string CapturesFolder()
{
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/Pictures/Lumigrade Captures.localized";
}

std::vector<std::string> CaptureFiles()
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(CapturesFolder(), error))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The raw samples of a file as our reader gives them.
std::vector<uint16_t> OurSamples(const std::string& path, size_t count)
{
    InitStreamFactory();
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    std::vector<uint16_t> samples(count);
    uint64_t capacity = count;
    samples.resize(size_t(file.ReadRawData(samples.data(), capacity, false, true, nullptr)));
    return samples;
}

struct sLibRawView {
    bool opened = false;
    std::string make, model;
    int width = 0, height = 0;
};

sLibRawView LibRawView(const std::string& path)
{
    sLibRawView view;
    LibRaw libraw;
    if (libraw.open_file(path.c_str()) != LIBRAW_SUCCESS)
        return view;
    view.opened = true;
    view.make = libraw.imgdata.idata.make;
    view.model = libraw.imgdata.idata.model;
    view.width = libraw.imgdata.sizes.raw_width;
    view.height = libraw.imgdata.sizes.raw_height;
    return view;
}

// A written capture as outside readers and our own see it: readable, the simulated camera's
// texts, and exactly the samples of the frame the camera served for that capture.
void ExpectCaptureFile(const std::string& path, uint32_t captureIndex)
{
    ASSERT_TRUE(fs::path(path).is_absolute()) << path;
    ASSERT_TRUE(fs::exists(path)) << path;
    int status = -1;
    const std::string tiff = TiffTest::RunTool("tiffinfo -D '" + path + "'", &status);
    EXPECT_EQ(status, 0) << tiff;
    EXPECT_EQ(tiff.find("Bogus"), std::string::npos) << tiff;
    EXPECT_EQ(TiffTest::RunTool("exiftool -s3 -Error '" + path + "'"), "");
    // The preview the first directory describes lies inside the file.
    std::istringstream strip(TiffTest::RunTool("exiftool -n -s3 -IFD0:StripOffsets -IFD0:StripByteCounts '" + path + "'"));
    uint64_t stripOffset = 0, stripBytes = 0;
    ASSERT_TRUE(strip >> stripOffset >> stripBytes) << strip.str();
    EXPECT_GT(stripBytes, 0u);
    EXPECT_LE(stripOffset + stripBytes, fs::file_size(path));
    EXPECT_EQ(TiffTest::RunTool("exiftool -s3 -Make '" + path + "'"), std::string(usbsim::SimulatedCamera::kMake) + "\n");
    EXPECT_EQ(TiffTest::RunTool("exiftool -s3 -Model '" + path + "'"),
              std::string(usbsim::SimulatedCamera::kModel) + "\n");
    const usbsim::SimCaptureInfo info = usbsim::SimulatedCamera::CaptureInfo();
    const sLibRawView libraw = LibRawView(path);
    EXPECT_TRUE(libraw.opened) << "LibRaw identifies the file";
    EXPECT_EQ(libraw.width, int(info.width));
    EXPECT_EQ(libraw.height, int(info.height));
    const std::vector<uint16_t> served = usbsim::SimulatedFrame(info, captureIndex);
    const std::vector<uint16_t> read = OurSamples(path, served.size());
    ASSERT_EQ(read.size(), served.size());
    EXPECT_TRUE(read == served) << "the raw samples are the frame the camera served";
}

class SimulatedCameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code error;
        fs::remove_all(CapturesFolder(), error);
    }
    // Starts the program and waits for the camera to arrive.
    void StartWithCamera(std::vector<std::string> environment = {})
    {
        ASSERT_TRUE(helper.Start({"--simulated-camera"}, std::move(environment)));
        const sReceived* added = helper.WaitFor("deviceAdded", kStartMs);
        ASSERT_NE(added, nullptr) << helper.Log();
        EXPECT_EQ(added->id, 0);
        EXPECT_EQ(added->text, "{\"device_id\" = \"1000\", \"name\" = \"Simulated S1\"}");
        // The camera is announced once it is in service: the first settings read after
        // "deviceAdded" are the camera's own, and a capture asked at once is taken.
        const sReceived* values = helper.WaitFor("ok", kStartMs, helper.Send("getCameraSettings"));
        ASSERT_NE(values, nullptr) << helper.Log();
        settings = values->text;
    }
    // One capture on the host's request: its two notifications, with the same capture id.
    std::string Capture()
    {
        const int32_t request = helper.Send("doCapture");
        const sReceived* added = helper.WaitFor("objectWasAdded", kCaptureMs);
        EXPECT_NE(added, nullptr) << "request " << request << "\n" << helper.Log();
        const sReceived* written = helper.WaitFor("fileDownloadComplete", kCaptureMs);
        EXPECT_NE(written, nullptr) << helper.Log();
        if (added == nullptr || written == nullptr)
            return {};
        EXPECT_EQ(added->id, 0);
        EXPECT_EQ(written->id, 0);
        EXPECT_EQ(Value(*added, "has_sidecar")->NumberValue(), 0);
        EXPECT_EQ(Value(*added, "file_size")->NumberValue(), 80000);
        const double id = Value(*added, "capture_id")->NumberValue();
        EXPECT_GT(id, 0);
        EXPECT_EQ(Value(*written, "capture_id")->NumberValue(), id);
        const AgLuaTE* path = Value(*written, "file_path");
        return path != nullptr ? path->StringValue() : std::string();
    }

    CHelper helper;
    std::string settings;  // the camera's settings once it is in service
};

TEST_F(SimulatedCameraTest, ListsReadsSettingsAndCapturesTwoFiles)
{
    StartWithCamera();
    const int32_t list = helper.Send("listDevices");
    const sReceived* devices = helper.WaitFor("ok", kStartMs, list);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->text, "{\"devices\" = {1 = {\"device_id\" = \"1000\", \"name\" = \"Simulated S1\"}}}");
    AgLuaTETable connect;
    connect.SetValue("device_id", std::make_unique<AgLuaTEString>("1000"));
    helper.Send("connectDevice", &connect);
    EXPECT_EQ(settings, "{\"aperture\" = \"8\", \"isoSpeed\" = 200, \"shutter\" = \"1/125\", \"whiteBalance\" = \"\"}");

    const std::string first = Capture();
    const std::string second = Capture();
    EXPECT_NE(first, second);
    ExpectCaptureFile(first, 1);
    ExpectCaptureFile(second, 2);
    EXPECT_EQ(CaptureFiles(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(helper.Finish(), 0) << helper.Log();
}

TEST_F(SimulatedCameraTest, AnUnpluggedCameraIsReportedGoneOnce)
{
    StartWithCamera();
    ASSERT_EQ(kill(helper.Host().ChildPid(), SIGUSR1), 0);
    const sReceived* removed = helper.WaitFor("deviceRemoved", kStartMs);
    ASSERT_NE(removed, nullptr) << helper.Log();
    EXPECT_EQ(removed->text, "{\"device_id\" = \"1000\"}");
    helper.Collect(2000);  // several polls see no camera
    EXPECT_EQ(helper.Count("deviceRemoved"), 1u);
    const int32_t list = helper.Send("listDevices");
    const sReceived* devices = helper.WaitFor("ok", kStartMs, list);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->text, "{\"devices\" = {}}");
    EXPECT_EQ(helper.Finish(), 0) << helper.Log();
}

// The camera leaves while it sends the capture: the host hears of the camera going, of no
// file, and no part of a file is left.
TEST_F(SimulatedCameraTest, ACameraUnpluggedMidCaptureLeavesNoFile)
{
    StartWithCamera({"LUMIGRADE_SIMULATED_UNPLUG_AFTER=300000"});
    helper.Send("doCapture");
    const sReceived* removed = helper.WaitFor("deviceRemoved", kCaptureMs);
    ASSERT_NE(removed, nullptr) << helper.Log();
    helper.Collect(2000);
    EXPECT_EQ(helper.Count("deviceRemoved"), 1u);
    EXPECT_EQ(helper.Count("fileDownloadComplete"), 0u);
    EXPECT_EQ(helper.Finish(), 0) << helper.Log();
    EXPECT_TRUE(CaptureFiles().empty());
}

// The host closes its input right after asking for a capture, or right after the capture is
// announced: the program waits for the capture the camera still holds, writes its raw file
// whole and ends normally.
class EndOfInputTest : public SimulatedCameraTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndOfInputTest, DuringACaptureLeavesAWholeFile)
{
    const bool afterAnnouncement = GetParam();
    StartWithCamera();
    helper.Send("doCapture");
    if (afterAnnouncement) {
        ASSERT_NE(helper.WaitFor("objectWasAdded", kCaptureMs), nullptr) << helper.Log();
    }
    EXPECT_EQ(helper.Finish(), 0) << helper.Log();
    const std::vector<std::string> files = CaptureFiles();
    ASSERT_EQ(files.size(), 1u) << helper.Log();
    ExpectCaptureFile(files[0], 1);
}

INSTANTIATE_TEST_SUITE_P(RightAfter, EndOfInputTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TheAnnouncement" : "TheRequest";
                         });

// The README's main job through lumigrade-host: its wait lines hold the host's input until the
// camera is there and until its capture is written; a wait never met, or not of the form
// "wait NAME [MS]", makes the host fail after the helper ended normally.
TEST(HostProgram, WaitLinesHoldTheInputUntilTheirMessageCame)
{
    std::error_code error;
    fs::remove_all(CapturesFolder(), error);
    const std::string file = CapturesFolder() + "/LRJob_0001.fff";
    struct sCase {
        const char* what;
        std::vector<std::string> lines;
        const char* option;
        int status;
        std::vector<std::string> printed;  // in this order
        const char* absent;
        const char* hostOption = "";  // before the program
    };
    const std::vector<sCase> cases = {
        {"the main job",
         {"wait deviceAdded", "listDevices", "connectDevice device_id=\"1000\"", "getCameraSettings", "doCapture",
          "wait fileDownloadComplete"},
         " --simulated-camera",
         0,
         {"<- deviceAdded id=0 {\"device_id\" = \"1000\", \"name\" = \"Simulated S1\"}",
          "<- ok id=3 {\"aperture\" = \"8\", \"isoSpeed\" = 200, \"shutter\" = \"1/125\",", "-> doCapture id=4 nil",
          "<- objectWasAdded id=0 {\"capture_id\" = 1,",
          "<- fileDownloadComplete id=0 {\"capture_id\" = 1, \"file_path\" = \"" + file + "\"}",
          "helper exited with status 0"},
         "lumigrade-host:"},
        {"no camera comes", {"wait deviceAdded 1500"}, "", 1,
         {"lumigrade-host: no deviceAdded within 1500 ms", "helper exited with status 0"}, "<- deviceAdded"},
        {"no name", {"wait"}, "", 1, {"lumigrade-host: \"wait\" is not wait NAME [MS]", "helper exited with status 0"},
         "<-"},
        // The reply comes while the host still waits after its request (5 s here): the wait
        // after it is met by that reply, not by a second one that never comes.
        {"a reply already read", {"listDevices", "wait ok 1000"}, "", 0,
         {"<- ok id=1 {\"devices\" = {}}", "helper exited with status 0"}, "lumigrade-host:", "-w 5000 "},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string input;
        for (const std::string& line : c.lines)
            input += "'" + line + "' ";
        int status = -1;
        const std::string output = TiffTest::RunTool("printf '%s\\n' " + input + "| " LG_HOST_PROGRAM " " +
                                                         std::string(c.hostOption) + LG_LUMIGRADE_PROGRAM + c.option,
                                                     &status);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << output;
        size_t at = 0;
        for (const std::string& expected : c.printed) {
            const size_t found = output.find(expected, at);
            ASSERT_NE(found, std::string::npos) << expected << "\n" << output;
            at = found + expected.size();
        }
        EXPECT_EQ(output.find(c.absent), std::string::npos) << output;
    }
    EXPECT_EQ(CaptureFiles(), std::vector<std::string>{file});
}

// Parameters of the wrong kind and huge texts, over the pipe: the requests that read a device
// id name none and send nothing, the others give their usual replies, and the program goes
// on serving and ends normally.
TEST(TetherServiceWithoutCamera, BadParametersGetTheUsualAnswers)
{
    const std::string huge(1 << 20, 'x');
    auto table = [](const char* key, std::unique_ptr<AgLuaTE> value) {
        auto made = std::make_unique<AgLuaTETable>();
        made->SetValue(key, std::move(value));
        return made;
    };
    struct sCase {
        const char* what;
        const char* request;
        std::unique_ptr<AgLuaTE> params;
        std::optional<std::string> reply;  // none: nothing is sent
    };
    std::vector<sCase> cases;
    cases.push_back({"a number for parameters", "connectDevice", std::make_unique<AgLuaTENumber>(1000), std::nullopt});
    cases.push_back({"a text for parameters", "disconnectDevice", std::make_unique<AgLuaTEString>("1000"), std::nullopt});
    cases.push_back({"a number under device_id", "connectDevice", table("device_id", std::make_unique<AgLuaTENumber>(1000)),
                     std::nullopt});
    cases.push_back({"a huge device id", "connectDevice", table("device_id", std::make_unique<AgLuaTEString>(huge)),
                     std::nullopt});
    cases.push_back({"a huge text for parameters", "getCameraSettings", std::make_unique<AgLuaTEString>(huge), "{}"});
    cases.push_back({"a huge key", "listDevices", table(huge.c_str(), std::make_unique<AgLuaTENumber>(1)),
                     "{\"devices\" = {}}"});
    cases.push_back({"a huge request name", huge.c_str(), nullptr, std::nullopt});

    CHelper helper;
    ASSERT_TRUE(helper.Start({}));
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = helper.Total();
        const int32_t id = helper.Send(c.request, c.params.get());
        // A request after it shows that it was read whole and the program still serves.
        const int32_t after = helper.Send("getCaptureInfo");
        if (c.reply) {
            const sReceived* reply = helper.WaitFor("ok", kStartMs, id);
            ASSERT_NE(reply, nullptr) << helper.Log();
            EXPECT_EQ(reply->text, *c.reply);
        }
        ASSERT_NE(helper.WaitFor("ok", kStartMs, after), nullptr) << helper.Log();
        EXPECT_EQ(helper.Total(), before + (c.reply ? 2u : 1u));
    }
    EXPECT_EQ(helper.Finish(), 0) << helper.Log();
}

// The program serves either the cameras the system finds or the simulated one, never both.
TEST(TetherServiceWithoutCamera, TheTwoCameraOptionsExcludeEachOther)
{
    int status = -1;
    const std::string output =
        TiffTest::RunTool(std::string(LG_LUMIGRADE_PROGRAM) + " --system-cameras --simulated-camera </dev/null", &status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(output.find("--system-cameras and --simulated-camera exclude each other"), std::string::npos) << output;
}

// Without a camera the requests get their fixed answers, byte for byte where the reply is
// fixed, and the three requests the service does not serve get nothing.
TEST(TetherServiceWithoutCamera, AnswersAsTheProtocolFixes)
{
    CHelper helper;
    ASSERT_TRUE(helper.Start({}));
    const int32_t list = helper.Send("listDevices");
    const sReceived* devices = helper.WaitFor("ok", kStartMs, list);
    ASSERT_NE(devices, nullptr) << helper.Log();
    helper.Send("getDeviceInfo");
    helper.Send("downloadThumbnail");
    helper.Send("startDownload");
    const int32_t settings = helper.Send("getCameraSettings");
    const sReceived* values = helper.WaitFor("ok", kStartMs, settings);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->text, "{}");
    const int32_t info = helper.Send("getCaptureInfo");
    const sReceived* capture = helper.WaitFor("ok", kStartMs, info);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->text, "{\"capture_id\" = 5000, \"size\" = 100000, \"szFileName\" = \"Captured File 001\"}");
    EXPECT_EQ(helper.Finish(), 0) << helper.Log();
    // No interface file here: the start-up says so and serves the host without it.
    EXPECT_NE(helper.Log().find("Unable to load ControlPanel.xib"), std::string::npos) << helper.Log();

    // The device list reply, whole: length 47, id 1, "ok", {"devices" = {}}.
    const Bytes listReply = {47, 0, 0, 0, 1, 0, 0, 0,                       // length, id
                             3, 0, 0, 0, 3, 0, 0, 0, 'o', 'k', 0,           // "ok"
                             5, 0, 0, 0, 1, 0, 0, 0,                        // a table of one pair
                             3, 0, 0, 0, 8, 0, 0, 0, 'd', 'e', 'v', 'i', 'c', 'e', 's', 0,
                             5, 0, 0, 0, 0, 0, 0, 0};                        // {}
    ASSERT_EQ(listReply.size(), 51u);
    const Bytes& out = helper.Host().StdoutBytes();
    ASSERT_GE(out.size(), listReply.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(listReply.size())), listReply);
    // Three replies and nothing else: the unserved requests sent no byte.
    EXPECT_EQ(helper.Count("ok"), 3u);
    EXPECT_EQ(helper.Total(), 3u);
}

}  // namespace
