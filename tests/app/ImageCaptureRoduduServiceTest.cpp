// The real program with --system-cameras as a child over real pipes, reaching simulated
// PTP/IP cameras (tools/ptpipsim, on loopback addresses of their own) through libgphoto2.
#include "app/ImageCaptureRoduduService.h"

#include "app/AgLuaTE.h"
#include "app/RoduduMessageAccumulator.h"
#include "tools/host/RoduduHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the helper program against simulated cameras and checks the messages, files and log lines
// that come back. Each simulator is a Python child driven by text commands over a pipe. The
// fixture gives a test its own folder, settings and address range. Cameras must be listening and
// named in the settings before the helper starts. Requests then go out with ids chosen by the
// test, and every message read is stored, so later checks can look back at what has arrived.
// Because a missing reply cannot be waited for, tests send a second request behind the first and
// check once that one is answered.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Upper limit in milliseconds for each wait on a message, an exit or a log line; a wait ends as
// soon as its event comes.
constexpr int kTimeoutMs = 30000;

// A file that cannot be opened gives an empty vector, so a comparison with expected bytes fails
// instead of throwing.
Bytes ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A TIFF-looking file of the given size, its bytes depending on seed.
Bytes TiffBytes(size_t size, uint8_t seed)
{
    // The little-endian TIFF mark comes first and counts towards the size; a size below 4 still
    // gives these four bytes.
    Bytes b = {'I', 'I', 42, 0};
    // The cast keeps the low eight bits. With seed 1 the byte at index 4 is 4 * 31 + 1 = 125, so
    // files with different seeds differ from that byte on.
    for (size_t i = b.size(); i < size; ++i)
        b.push_back(static_cast<uint8_t>(i * 31 + seed));
    return b;
}

// A 16 x 8 RGB PPM.
Bytes Ppm()
{
    // The "# preview" line is a PPM comment, which a reader has to skip before it finds the width
    // and height.
    std::string head = "P6\n# preview\n16 8\n255\n";
    Bytes b(head.begin(), head.end());
    // With i up to 127, red ends at 254 and green at 128, so neither channel wraps.
    for (int i = 0; i < 16 * 8; ++i)
        b.insert(b.end(), {static_cast<uint8_t>(i * 2), static_cast<uint8_t>(255 - i), 40});
    return b;
}

// Returns the wait status of the shell, which is 0 only when the command ran and succeeded.
int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

// One ptpipsim process, spoken to over its stdin and stdout.
class CSimulatedCamera {
public:
    CSimulatedCamera(const std::string& address, int clockOffset)
    {
        // If no pipe can be made, fOut stays null and the camera reports that it is not listening.
        // Check IsListening before Command, which writes to fIn without testing it.
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads commands on descriptor 0 and answers on 1. It must also drop the
        // parent's ends: while it held in[1] itself, its own input could never reach end of file.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = std::string(LG_TEST_SOURCE_DIR) + "/tools/ptpipsim/ptpipsim.py";
        std::string offset = std::to_string(clockOffset);
        // posix_spawnp wants pointers to non-const characters and a null at the end. The strings
        // behind them are locals or parameters that outlive the call.
        std::vector<char*> argv = {const_cast<char*>("python3"), script.data(), const_cast<char*>("--address"),
                                   const_cast<char*>(address.c_str()), const_cast<char*>("--clock-offset"), offset.data(),
                                   nullptr};
        // The call returns an error number instead of setting errno. A pid of -1 makes Kill do
        // nothing.
        if (posix_spawnp(&fPid, "python3", &actions, nullptr, argv.data(), environ) != 0)
            fPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept out[1] open, a read after the
        // simulator's death would block instead of reaching end of file.
        close(in[0]);
        close(out[1]);
        fIn = fdopen(in[1], "w");
        fOut = fdopen(out[0], "r");
        // Blocks until the simulator prints its first line, so a constructed camera already
        // accepts connections. The rfind at position 0 is a prefix test; a failed start gives an
        // empty line and so false.
        fListening = Line().rfind("port ", 0) == 0;
    }
    ~CSimulatedCamera()
    {
        Kill();
        if (fIn)
            std::fclose(fIn);
        if (fOut)
            std::fclose(fOut);
    }
    bool IsListening() const { return fListening; }

    // Sends one command and waits for its "ok".
    bool Command(const std::string& line)
    {
        // A stream on a pipe is fully buffered, so without the flush the command would stay here
        // while Line waits for its answer.
        std::fprintf(fIn, "%s\n", line.c_str());
        std::fflush(fIn);
        return Line() == "ok";
    }

    // Waiting after the signal reaps the child. Resetting fPid lets the destructor call this again
    // after an earlier Kill or WaitForExit without signalling a pid that the system may have
    // reused.
    void Kill()
    {
        if (fPid <= 0)
            return;
        kill(fPid, SIGKILL);
        waitpid(fPid, nullptr, 0);
        fPid = -1;
    }

    // Waits for the simulator to end by itself (it exits in the middle of a download).
    bool WaitForExit(int timeoutMs)
    {
        // Polls every 10 ms, since waitpid has no timeout. With WNOHANG it returns 0 while the
        // child runs and the pid once it has ended, which also reaps it.
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (waitpid(fPid, nullptr, WNOHANG) == fPid) {
                fPid = -1;
                return true;
            }
            usleep(10000);
        }
        return false;
    }

private:
    // Blocks for one line and strips its newline. End of stream gives "", which matches neither
    // "ok" nor the "port " prefix, so a dead simulator shows up as a failed command.
    std::string Line()
    {
        char buffer[256];
        if (fOut == nullptr || std::fgets(buffer, sizeof buffer, fOut) == nullptr)
            return "";
        std::string line = buffer;
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }

    // Above 0 only while there is a child that still has to be reaped.
    pid_t fPid = -1;
    FILE* fIn = nullptr;
    FILE* fOut = nullptr;
    bool fListening = false;
};

// Checks the type before the cast and passes null through, so lookups can be nested and tested
// once at the end.
const AgLuaTETable* Table(const AgLuaTE* element)
{
    return element != nullptr && element->GetType() == kAgLuaTETable ? static_cast<const AgLuaTETable*>(element) : nullptr;
}

// A missing key and an empty string both give "".
std::string Text(const CRCMessage& m, const char* key)
{
    const AgLuaTETable* t = Table(m.messageData.get());
    const AgLuaTE* v = t ? t->GetValue(key) : nullptr;
    return v ? v->StringValue() : "";
}

// A missing key gives -1, which differs from every value the tests expect, so an expected 0 also
// proves that the key is there.
double Number(const CRCMessage& m, const char* key)
{
    const AgLuaTETable* t = Table(m.messageData.get());
    const AgLuaTE* v = t ? t->GetValue(key) : nullptr;
    return v ? v->NumberValue() : -1;
}

class SystemCamerasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array. The
        // path is made absolute because the child processes receive it too.
        char dir[] = "system-cameras-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        fDir = fs::absolute(dir);
        for (const char* sub : {"config/Lumigrade", "tmp", "home", "files"})
            fs::create_directories(fDir / sub);
        // Addresses of this process alone, so that parallel runs do not meet.
        pid_t pid = getpid();
        // Both middle octets stay within 1 to 250. Pid 1000 gives 1 + 0 and 1 + 4, so 1 and 5; two
        // pids less than 62500 apart never share a pair.
        fNet = "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + (pid / 250) % 250) + ".";
    }
    void TearDown() override
    {
        // The simulators are stopped before the folder with their image files goes. The error code
        // keeps a failed removal from throwing.
        fCameras.clear();
        std::error_code ignored;
        fs::remove_all(fDir, ignored);
    }

    // Starts one simulated camera per address ending and names them all in the setting.
    void StartCameras(const std::vector<std::pair<int, int>>& endingsAndOffsets)
    {
        std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>SystemCameraPorts</key><array>";
        for (auto [ending, offset] : endingsAndOffsets) {
            // A failed ASSERT leaves only this function, so callers wrap it in
            // ASSERT_NO_FATAL_FAILURE to stop the test as well.
            fCameras.push_back(std::make_unique<CSimulatedCamera>(fNet + std::to_string(ending), offset));
            ASSERT_TRUE(fCameras.back()->IsListening());
            plist += "<string>ptpip:" + fNet + std::to_string(ending) + "</string>";
        }
        plist += "</array></dict></plist>\n";
        // The temporary stream closes at the end of the statement, so the settings are complete on
        // disk before the helper is started.
        std::ofstream(fDir / "config/Lumigrade/com.lumigrade.Lumigrade.plist") << plist;
    }

    void StartHelper()
    {
        // Options already set for the sanitizer are kept and ours is appended after a colon. Home,
        // settings and temporary folder all point into fDir, which keeps the user's own settings
        // out and lets the tests find the download folder under tmp.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> env = {
            "LUMIGRADE_ECHO_LOG=1", "TZ=UTC", "HOME=" + (fDir / "home").string(),
            "XDG_CONFIG_HOME=" + (fDir / "config").string(), "TMPDIR=" + (fDir / "tmp").string(),
            // libgphoto2's own leaks are told apart by full stacks; see the suppressions.
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0",
            "LSAN_OPTIONS=suppressions=" + std::string(LG_TEST_SOURCE_DIR) + "/tests/app/gphoto2-leaks.supp"};
        ASSERT_TRUE(fHost.Start(LG_LUMIGRADE_PROGRAM, {"--system-cameras"}, env, true));
    }

    fs::path File(const std::string& name, const Bytes& bytes)
    {
        fs::path path = fDir / "files" / name;
        WriteFile(path, bytes);
        return path;
    }

    // Builds the parameter table from strings and numbers, which need different element types. The
    // id is what WaitFor and Replied later match the answer by.
    bool Request(int32_t id, const std::string& name, const std::vector<std::pair<const char*, std::string>>& strings = {},
                 const std::vector<std::pair<const char*, double>>& numbers = {})
    {
        AgLuaTETable params;
        for (const auto& [key, value] : strings)
            params.SetValue(key, std::make_unique<AgLuaTEString>(value));
        for (const auto& [key, value] : numbers)
            params.SetValue(key, std::make_unique<AgLuaTENumber>(value));
        return fHost.SendRequest(id, name, &params);
    }

    // Reads until a message with that name (and id, when not -1) comes; every message read
    // is kept in fSeen. Null on timeout.
    const CRCMessage* WaitFor(const std::string& name, int32_t id = -1)
    {
        // Reads in slices of 200 ms so that the deadline is checked even when nothing comes.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            std::unique_ptr<CRCMessage> m = fHost.ReadMessage(200);
            if (!m)
                continue;
            // Messages with other names are stored too, but a later WaitFor does not search them:
            // it only looks at new arrivals. The returned pointer stays valid as fSeen grows,
            // since the vector moves the owning pointers and not the messages.
            fSeen.push_back(std::move(m));
            const CRCMessage& last = *fSeen.back();
            if (last.messageName && last.messageName->StringValue() == name && (id == -1 || last.messageId == id))
                return &last;
        }
        return nullptr;
    }

    // Looks only at messages already read, so a false answer means something only after a later
    // request has been answered.
    bool Replied(int32_t id) const
    {
        for (const CRCMessage* m : Seen("ok"))
            if (m->messageId == id)
                return true;
        return false;
    }

    std::vector<const CRCMessage*> Seen(const std::string& name) const
    {
        std::vector<const CRCMessage*> found;
        for (const auto& m : fSeen)
            if (m->messageName && m->messageName->StringValue() == name)
                found.push_back(m.get());
        return found;
    }

    // End of input tells the helper to finish. The exit status must be 0, which a leak reported by
    // the sanitizer would also spoil.
    void Finish()
    {
        fHost.CloseInput();
        EXPECT_EQ(fHost.WaitForExit(kTimeoutMs), 0) << fHost.StderrText();
    }

    fs::path fDir;
    std::string fNet;
    // In the order given to StartCameras, so fCameras[0] is the first ending.
    std::vector<std::unique_ptr<CSimulatedCamera>> fCameras;
    CRoduduHost fHost;
    std::vector<std::unique_ptr<CRCMessage>> fSeen;
};

TEST_F(SystemCamerasTest, ListsCamerasAndReportsOnlyNewCaptures)
{
    // Camera 2's clock runs an hour ahead: an image it dated ten minutes ago was taken
    // before the connection by its clock, though after it by ours.
    ASSERT_NO_FATAL_FAILURE(StartCameras({{2, 3600}, {3, 0}}));
    // The first pair given above, ending 2 with the clock 3600 seconds ahead.
    CSimulatedCamera& camera = *fCameras[0];
    const Bytes images[3] = {TiffBytes(150000, 1), TiffBytes(1000, 2), TiffBytes(70000, 3)};
    // The second name tries to climb out of the download folder. It must be reported unchanged as
    // file_name, yet be stored as "x".
    const char* names[3] = {"IMG_0001.3FR", "../../x", "IMG_0003.3FR"};
    fs::path ppm = File("preview.ppm", Ppm());
    ASSERT_EQ(Shell("cjpeg -quality 90 " + ppm.string() + " > " + (fDir / "files/preview.jpg").string()), 0);
    fs::path jpeg = fDir / "files/preview.jpg";
    // With -n exiftool takes the raw Exif number 8, which must come back as image_orientation.
    ASSERT_EQ(Shell("exiftool -q -n -overwrite_original -Orientation=8 " + jpeg.string()), 0);
    fs::path garbage = File("garbage.bin", Bytes(300, 0x55));
    // Present before the helper connects, so it must not be announced. Dated 600 seconds back on a
    // clock 3600 ahead, it lies 3000 seconds in our future, and a comparison with our own clock
    // would take it for new.
    ASSERT_TRUE(camera.Command("add OLD.3FR " + File("old", TiffBytes(500, 9)).string() + " - 600"));
    // The three captures differ in their preview: a JPEG, a PPM and bytes that are no image, one
    // for each way a thumbnail can go.
    ASSERT_TRUE(camera.Command("queue " + std::string(names[0]) + " " + File("i0", images[0]).string() + " " + jpeg.string()));
    ASSERT_TRUE(camera.Command("queue " + std::string(names[1]) + " " + File("i1", images[1]).string() + " " + ppm.string()));
    ASSERT_TRUE(camera.Command("queue " + std::string(names[2]) + " " + File("i2", images[2]).string() + " " + garbage.string()));
    ASSERT_NO_FATAL_FAILURE(StartHelper());

    // One wait for each camera. They may arrive in either order, so nothing below assumes which
    // one came first.
    ASSERT_NE(WaitFor("deviceAdded"), nullptr) << fHost.StderrText();
    ASSERT_NE(WaitFor("deviceAdded"), nullptr) << fHost.StderrText();
    std::vector<std::string> added;
    for (const CRCMessage* m : Seen("deviceAdded"))
        added.push_back(Text(*m, "device_id"));
    ASSERT_EQ(added.size(), 2u);
    EXPECT_NE(added[0], added[1]);

    ASSERT_TRUE(fHost.SendRequest(1, "listDevices", nullptr));
    const CRCMessage* list = WaitFor("ok", 1);
    ASSERT_NE(list, nullptr);
    const AgLuaTETable* devices = Table(Table(list->messageData.get())->GetValue("devices"));
    ASSERT_NE(devices, nullptr);
    ASSERT_EQ(devices->GetCount(), 2u);
    // The two devices are found under keys 1 and 3, in order of arrival: 1 / 2 = 0 and 3 / 2 = 1
    // are their places in added.
    for (int key : {1, 3}) {
        const AgLuaTETable* info = Table(devices->GetValue(key));
        ASSERT_NE(info, nullptr) << key;
        EXPECT_EQ(info->GetValue("device_id")->StringValue(), added[key / 2]);
    }

    // Which UUID is camera 2 is learnt from the log of the arrival.
    std::string uuid2;
    for (const std::string& uuid : added)
        if (fHost.StderrText().find(fNet + "2 (" + uuid + ")") != std::string::npos)
            uuid2 = uuid;
    ASSERT_FALSE(uuid2.empty()) << fHost.StderrText();
    ASSERT_TRUE(Request(2, "connectDevice", {{"device_id", uuid2}}));
    // Each capture is awaited before the next is asked for, which fixes the order of the names.
    // The first new image gets capture_id 1, so the old one has not used up a number.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fHost.SendRequest(10 + i, "doCapture", nullptr));
        const CRCMessage* object = WaitFor("objectWasAdded");
        ASSERT_NE(object, nullptr) << fHost.StderrText();
        EXPECT_EQ(Number(*object, "capture_id"), i + 1);
        EXPECT_EQ(Text(*object, "file_name"), names[i]);
        EXPECT_EQ(Number(*object, "file_size"), static_cast<double>(images[i].size()));
        EXPECT_EQ(Number(*object, "has_sidecar"), 0);
    }
    EXPECT_NE(fHost.StderrText().find("File created before camera connected."), std::string::npos);

    // No reply for id 0; the one for 3 comes behind it.
    ASSERT_TRUE(Request(20, "getCaptureInfo", {}, {{"capture_id", 0}}));
    ASSERT_TRUE(Request(21, "getCaptureInfo", {}, {{"capture_id", 3}}));
    const CRCMessage* info = WaitFor("ok", 21);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Text(*info, "szFileName"), names[2]);
    // For the same capture file_size was 70000 above; the two figures are not interchangeable.
    EXPECT_EQ(Number(*info, "size"), 100000);
    EXPECT_FALSE(Replied(20));

    // Downloads: the file as the camera holds it, in a private folder, "../../x" inside it.
    fs::path folder;
    // Capture 3 is left on the camera so that it can still be asked after below.
    for (int id : {1, 2}) {
        ASSERT_TRUE(Request(30 + id, "startDownload", {}, {{"capture_id", id}}));
        const CRCMessage* done = WaitFor("fileDownloadComplete");
        ASSERT_NE(done, nullptr) << fHost.StderrText();
        EXPECT_EQ(Number(*done, "capture_id"), id);
        fs::path path = Text(*done, "file_path");
        EXPECT_EQ(ReadFile(path), images[id - 1]) << path;
        folder = path.parent_path();
        // Both sides are resolved first, so a symbolic link in the path does not matter. The
        // folder must lie directly under tmp, which fails if the name has led the file elsewhere.
        EXPECT_EQ(fs::weakly_canonical(folder).parent_path(), fs::weakly_canonical(fDir / "tmp"));
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        // The mask drops the file type bits; only the owner may enter the folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        if (id == 2) {
            EXPECT_EQ(path.filename(), "x");
        }
    }
    // Both downloads share one folder, and it holds nothing but the two files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    // A downloaded item is not kept: asking after it again gets no reply.
    ASSERT_TRUE(Request(40, "getCaptureInfo", {}, {{"capture_id", 1}}));
    ASSERT_TRUE(Request(41, "getCaptureInfo", {}, {{"capture_id", 3}}));
    ASSERT_NE(WaitFor("ok", 41), nullptr);
    EXPECT_FALSE(Replied(40));

    // Thumbnails: the camera's JPEG as it is with its Exif orientation, the PPM encoded
    // (upright), the unreadable one not sent.
    std::vector<const CRCMessage*> thumbs = Seen("thumbnailWasDownloaded");
    // These were stored while the waits above were looking for other messages. Two of three means
    // that the unreadable preview was dropped.
    ASSERT_EQ(thumbs.size(), 2u);
    for (const CRCMessage* thumb : thumbs) {
        const AgLuaTE* data = Table(thumb->messageData.get())->GetValue("thumbnail_data");
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(data->GetType(), kAgLuaTEData);
        auto* block = static_cast<const AgLuaTEData*>(data);
        Bytes bytes(block->GetBytes(), block->GetBytes() + block->GetLength());
        int id = static_cast<int>(Number(*thumb, "capture_id"));
        EXPECT_EQ(Text(*thumb, "file_name"), names[id - 1]);
        EXPECT_EQ(Number(*thumb, "image_orientation"), id == 1 ? 8 : 1) << id;
        // Only the camera's own JPEG can be compared byte for byte; the encoded PPM is checked by
        // decoding it.
        if (id == 1) {
            EXPECT_EQ(bytes, ReadFile(jpeg));
        }
        fs::path sent = File("sent-" + std::to_string(id) + ".jpg", bytes);
        fs::path decoded = fDir / "files" / ("decoded-" + std::to_string(id) + ".ppm");
        ASSERT_EQ(Shell("djpeg -pnm " + sent.string() + " > " + decoded.string()), 0) << id;
        Bytes pnm = ReadFile(decoded);
        // The first ten characters reach into the "255" of the header: 3 for "P6", 5 for "16 8",
        // each with its newline, and 2 for "25". Pixels are not compared, since JPEG is lossy.
        EXPECT_EQ(std::string(pnm.begin(), pnm.begin() + 10), "P6\n16 8\n25") << id;
    }

    // Ending the session leaves the helper reading its requests (libgphoto2 closes
    // descriptor 0 as it ends a network camera's session).
    ASSERT_TRUE(Request(50, "disconnectDevice", {{"device_id", uuid2}}));
    // Sent with no session open, so it must add no object; the count of three further down checks
    // that.
    ASSERT_TRUE(fHost.SendRequest(51, "doCapture", nullptr));
    // The end of the session shows only in the log, so the text is polled. ReadMessage provides
    // the pause and keeps messages that arrive meanwhile.
    for (int waited = 0; fHost.StderrText().find("device:didCloseSessionWithError: ") == std::string::npos; waited += 100) {
        ASSERT_LT(waited, kTimeoutMs) << fHost.StderrText();
        if (std::unique_ptr<CRCMessage> m = fHost.ReadMessage(100))
            fSeen.push_back(std::move(m));
    }
    ASSERT_TRUE(fHost.SendRequest(52, "listDevices", nullptr));
    const CRCMessage* again = WaitFor("ok", 52);
    ASSERT_NE(again, nullptr) << fHost.StderrText();
    // Disconnecting ends the session but leaves the camera in the list.
    EXPECT_EQ(Table(Table(again->messageData.get())->GetValue("devices"))->GetCount(), 2u);
    EXPECT_EQ(Seen("objectWasAdded").size(), 3u);
    Finish();
}

TEST_F(SystemCamerasTest, ACameraStoppedMidDownloadIsRemovedAndLeavesNoFile)
{
    ASSERT_NO_FATAL_FAILURE(StartCameras({{4, 0}}));
    CSimulatedCamera& camera = *fCameras[0];
    ASSERT_TRUE(camera.Command("queue BIG.3FR " + File("big", TiffBytes(400000, 5)).string()));
    ASSERT_NO_FATAL_FAILURE(StartHelper());
    const CRCMessage* added = WaitFor("deviceAdded");
    ASSERT_NE(added, nullptr) << fHost.StderrText();
    std::string uuid = Text(*added, "device_id");
    ASSERT_TRUE(Request(1, "connectDevice", {{"device_id", uuid}}));
    ASSERT_TRUE(fHost.SendRequest(2, "doCapture", nullptr));
    ASSERT_NE(WaitFor("objectWasAdded"), nullptr) << fHost.StderrText();
    // Armed only after the capture has been announced, so that the download is the transfer it
    // breaks off.
    ASSERT_TRUE(camera.Command("die-in-next-get"));
    ASSERT_TRUE(Request(3, "startDownload", {}, {{"capture_id", 1}}));

    const CRCMessage* removed = WaitFor("deviceRemoved");
    ASSERT_NE(removed, nullptr) << fHost.StderrText();
    EXPECT_EQ(Text(*removed, "device_id"), uuid);
    EXPECT_TRUE(camera.WaitForExit(kTimeoutMs));
    EXPECT_TRUE(Seen("fileDownloadComplete").empty());
    // Nothing in the downloads folder, neither under the final name nor a temporary one.
    size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(fDir / "tmp")) {
        ++folders;
        EXPECT_EQ(std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator()), 0) << entry.path();
    }
    // Without this count the loop would pass with no folder at all, having checked nothing.
    EXPECT_EQ(folders, 1u);

    // The helper still answers, without the camera and its items.
    ASSERT_TRUE(Request(5, "getCaptureInfo", {}, {{"capture_id", 1}}));
    ASSERT_TRUE(fHost.SendRequest(4, "listDevices", nullptr));
    const CRCMessage* list = WaitFor("ok", 4);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Table(Table(list->messageData.get())->GetValue("devices"))->GetCount(), 0u);
    EXPECT_FALSE(Replied(5));
    Finish();
}

// The last component is kept if it is usable. An empty one, one with a leading dot, with ".." in
// it or with a control character becomes "capture-" and the id, keeping the extension: "x..3fr"
// with id 7 gives "capture-7.3fr".
TEST(SafeDownloadName, KeepsTheLastComponentOrNamesTheCapture)
{
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"IMG_0001.3FR", "IMG_0001.3FR"}, {"../../x", "x"},           {"DCIM/100/a.fff", "a.fff"},
        {"..", "capture-7"},              {"a/..", "capture-7"},      {"", "capture-7"},
        {"dir/", "capture-7"},            {"x..3fr", "capture-7.3fr"}, {".hidden.tif", "capture-7.tif"},
        {"bad\x01name.3FR", "capture-7.3FR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeDownloadName(c.name, 7), c.expected) << c.name;
    // The explicit length of 7 carries the zero byte into the string; built from the literal alone
    // it would end after "a".
    EXPECT_EQ(SafeDownloadName(std::string("a\0b.tif", 7), 7), "capture-7.tif");
}

}  // namespace
