// The image file reader server over a real folder of captures written by the capture writer,
// with a test browser and a test capture flow: folder scans (cancel points, unchanged files,
// files being copied, the listing check), 8-bit previews into the cache, raw reads with their
// limits and dumps, and what the finish of each request hands on.

#include "RawImageFileFixture.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/foundation/Progress.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/rawimage/TaskServerImageFileReader.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/RawDescription.h"
#include "foundation/TaskTestSupport.h"
#include "platform/paths/Paths.h"
#include "platform/runloop/RunLoop.h"
#include "support/DebugKeys.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

using namespace RawImageTest;
using namespace tasktest;

namespace {

namespace fs = std::filesystem;

// Converts in UTC, so results don't depend on the machine's time zone. tm counts years from 1900
// and months from 0: t = 0 gives tm_year 70 and tm_mon 0, hence 1970-01-01 00:00:00. The
// milliseconds are fixed at 0, as a time_t holds whole seconds. The fake browser and the expected
// values both go through here, so equal stat times compare equal.
CDateTime DateOf(time_t t)
{
    struct tm parts {};
    gmtime_r(&t, &parts);
    return CDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                     parts.tm_sec, 0);
}

/// A browser over real files: dates from stat (creation stands in as the status change
/// time), raw file objects for files the raw engine opens, and hooks the tests set.
class CTestBrowser : public CThumbnailHandler {
public:
    // Looks up by full path and returns null for a path that no test has put into known; a folder
    // scan then meets the file as a new one.
    std::shared_ptr<CRawImageFile> GetRawImageFile(const CFileSpec& file, bool) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = known.find(file.GetFullPath());
        return found == known.end() ? nullptr : found->second;
    }
    bool FileTimeInfo(const CFileSpec& file, CDateTime& created, CDateTime& modified) override
    {
        struct stat st {};
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before stat, so a failed query counts as well; the copying test uses the count
        // to tell whether the dates were read a second time.
        ++timeInfoCalls[file.GetFullPath()];
        if (::stat(file.GetFullPath().c_str(), &st) != 0)
            return false;
        created = DateOf(st.st_ctime);
        modified = DateOf(st.st_mtime);
        return true;
    }
    // Each positive answer uses up one of the checks left. With 1 left, the first call returns
    // true and leaves 0, and the second returns false. A negative count is not touched and stays
    // busy for good; a name without an entry is not in transfer.
    bool IsFileInTransfer(const CFileSpec& file) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string name = fs::path(file.GetFullPath()).filename().string();
        ++transferCalls[name];
        auto found = transferChecksLeft.find(name);
        if (found == transferChecksLeft.end() || found->second == 0)
            return false;
        if (found->second > 0)
            --found->second;
        return true;
    }
    bool IsBeingWritten(const CFileSpec& file) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return written.count(fs::path(file.GetFullPath()).filename().string()) != 0;
    }
    std::shared_ptr<CRawImageFile> CreateRawImageFile(const CFileSpec& file, bool) override
    {
        // Counted before the hook runs, so the hook gets a number starting at 1 and sees the state
        // before the object is made. The mutex is not held here, which leaves the hook free to
        // call the server or write files.
        ++createCalls;
        if (onCreate)
            onCreate(createCalls);
        auto object = std::make_shared<CRawImageFile>(file, false);
        // Files that the raw engine can't open give null but have already been counted. That is
        // why a scan of the twelve files makes 12 calls and ends with 10 objects.
        return object->IsOpenFailed() ? nullptr : object;
    }
    void ClearFoundMarks() override
    {
        // Takes the mark from every known object, listed or not. After a scan, only files the scan
        // met can carry it again.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [path, file] : known)
            file->SetImported(false);
    }
    void FolderScanFinished(CTaskContextImageFileReader& context) override
    {
        ++scansFinished;
        // Copies the shared pointers out of the context, so the tests can look at the objects
        // after the request is gone.
        scanned = context.fFiles;
    }
    void InvalidatePlatformCache(const CFileSpec& file, int32_t frame) override
    {
        // Events are kept as text in order of arrival, so one comparison checks the calls, their
        // arguments and their sequence.
        events.push_back("invalidate " + fs::path(file.GetFullPath()).filename().string() + " " +
                         std::to_string(frame));
    }
    void UpdateThumbnail(const CFileSpec& file, bool dontRead, bool dontCreate, int32_t frame) override
    {
        // The two flags print as adjacent digits, dontRead first: "update c02.3fr 11 2" means both
        // are true, for frame 2.
        events.push_back("update " + fs::path(file.GetFullPath()).filename().string() + " " +
                         std::to_string(dontRead) + std::to_string(dontCreate) + " " + std::to_string(frame));
    }
    ResultCode LoadPlatformPreview(const CFileSpec&) override { return platformPreviewResult; }
    CCaptureFlowRawData* GetCaptureFlow() override { return flow; }

    std::mutex mutex;  // guards known and the call counts (the scan runs on the worker)
    std::map<std::string, std::shared_ptr<CRawImageFile>> known;
    std::map<std::string, int> timeInfoCalls;
    std::map<std::string, int> transferCalls;
    /// Per file name: how many more transfer checks answer true (-1: always).
    std::map<std::string, int> transferChecksLeft;
    std::set<std::string> written;
    std::function<void(int)> onCreate;
    int createCalls = 0;
    int scansFinished = 0;
    std::vector<std::shared_ptr<CRawImageFile>> scanned;
    std::vector<std::string> events;
    ResultCode platformPreviewResult = 0;
    // Stays null in these tests, so a raw read that has a handler still has to reach the flow
    // given to the server's constructor.
    CCaptureFlowRawData* flow = nullptr;
};

// Records the last raw read it was handed and counts the calls, so a test can poll for the count
// and then check the rest.
class CTestFlow : public CCaptureFlowRawData {
public:
    void RawDataRead(const CFileSpec& file, std::unique_ptr<uint16_t[]>& buffer, uint32_t width, uint32_t height,
                     uint32_t components, ResultCode result, bool takeOver) override
    {
        ++calls;
        path = file.GetFullPath();
        this->result = result;
        size = {width, height, components};
        this->takeOver = takeOver;
        // Emptied first, so a failed read without a buffer leaves no samples of the read before
        // it.
        samples.clear();
        if (buffer != nullptr)
            samples.assign(buffer.get(), buffer.get() + size_t(width) * height * components);
        // The buffer comes by reference to its owner, so the reset frees the samples and leaves
        // the caller with null. It has to follow the copy above.
        if (takeOver)
            buffer.reset();
    }
    int calls = 0;
    std::string path;
    // Starts at a value other than 0, so a result that was not filled in can't pass for success.
    ResultCode result = 1;
    std::vector<uint32_t> size;
    bool takeOver = false;
    std::vector<uint16_t> samples;
};

/// A frame description of the test's own: a real description whose sizes the test sets,
/// and samples that tell which frame they came from.
struct sFrames : CRawDescriptionService {
    // Remembers the frame asked for, because ReadFrameSamples derives its values from it. The
    // dimensions set here are the size the read is told to expect; the size that really arrives
    // comes from frameSize.
    std::shared_ptr<sRawDescription> NewRawDescription(CRawImageFile&, int32_t frame) const override
    {
        asked.push_back(frame);
        auto d = std::make_shared<sRawDescription>();
        d->componentCount = components;
        d->rawDimensions = dimensions;
        d->captureDimensions = dimensions;
        lastFrame = frame;
        return d;
    }
    // Reports frameSize rather than dimensions. Tests make the two differ to give a read fewer
    // samples than the description promises.
    sRawFrameValues GetFrameValues(const sRawDescription&) const override
    {
        sRawFrameValues v;
        v.frameWidth = frameSize.x;
        v.frameHeight = frameSize.y;
        v.frameComponents = uint32_t(components);
        return v;
    }
    std::unique_ptr<CRawCaptureInfo> NewCaptureInfo(const sRawDescription&) const override { return nullptr; }
    bool ReadFrameSamples(const sRawDescription&, std::vector<uint16_t>& samples) const override
    {
        samples.resize(size_t(frameSize.x) * frameSize.y * size_t(components));
        // Sample i of frame f is 1000 * (f + 1) + i, so frame 0 starts at 1000 and frame 2 at
        // 3000. With the default 32 samples the ranges of different frames don't overlap. An empty
        // frame size gives no samples but still returns true.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint16_t(1000 * (lastFrame + 1) + i);
        return true;
    }
    int32_t components = 1;
    CXPoint dimensions{8, 4};
    CXPoint frameSize{8, 4};
    mutable std::vector<int32_t> asked;
    // Starts at -2, which differs from both a real frame index and the -1 that stands for no frame
    // asked. It is mutable because the service's methods are const.
    mutable int32_t lastFrame = -2;
};

/// A server whose queues exist but whose worker is the test itself.
class CDirectReader : public CTaskServerImageFileReader {
public:
    // Gives the server its queues without adding it to a task manager. The read methods can then
    // be called directly on the test's thread, where their return values and the moment of a
    // cancel are exact.
    CDirectReader()
    {
        SetQueues(std::make_unique<CThreadMessageQueueMac>(), std::make_unique<CThreadMessageQueueMac>());
    }
    // Puts the cancel into the server's command queue, where a running scan finds it at its next
    // look; nothing is interrupted at once.
    void PostCancel() { PostCommand(CThreadMessage(CThreadMessage::kCancel)); }
};

class ImageFileReaderTest : public ::testing::Test {
protected:
    // The description service and the log are shared by the whole process. Both are reset so that
    // a test finds neither the service nor the log lines of an earlier one.
    void SetUp() override
    {
        InitStreamFactory();
        gDebugManager->ClearLogLines();
        SetRawDescriptionService(nullptr);
    }
    // Also runs after a failed ASSERT has ended a test early, so a fake service doesn't stay
    // registered for the next test.
    void TearDown() override { SetRawDescriptionService(nullptr); }

    /// Twelve files: ten captures ("c01.3fr" ... "c10.3fr") and two text files.
    void WriteTwelveFiles()
    {
        for (int i = 1; i <= 10; ++i) {
            char name[24];  // any int fits
            // The zero padding makes alphabetical and numerical order agree, so c10 comes after
            // c09, as the scan test expects of the list.
            std::snprintf(name, sizeof name, "c%02d.3fr", i);
            ASSERT_TRUE(WriteSmallFile(folder_ / name, i % 2 == 0));
        }
        std::ofstream(folder_ / "notes.txt") << "not an image";
        std::ofstream(folder_ / "readme.md") << "nor this";
    }
    // Makes a request with the test's browser as its handler. The context holds a bare pointer to
    // browser_, a fixture member that outlives the contexts made in a test body.
    std::unique_ptr<CTaskContextImageFileReader> Context(uint32_t request, const std::string& path)
    {
        return std::make_unique<CTaskContextImageFileReader>(&browser_, 0, request,
                                                            CFileSpec(path.c_str(), CFileSpec::kReadOnly));
    }
    // Keeps the order of the files, so an index into the names is also an index into the list they
    // came from.
    std::vector<std::string> Names(const std::vector<std::shared_ptr<CRawImageFile>>& files)
    {
        std::vector<std::string> names;
        for (const auto& f : files)
            names.push_back(fs::path(f->GetFileSpec().GetFullPath()).filename().string());
        return names;
    }

    lgtest::TempFolder folder_;
    CTestBrowser browser_;
};

// Runs one server through a scan, two raw reads and a thumbnail request, each sent through the
// manager and polled to its end. The flow and the run loop are declared before the manager so that
// they outlive it: the server and the manager hold pointers to them.
TEST_F(ImageFileReaderTest, ScanOfAFolderThroughTheTaskManager)
{
    WriteTwelveFiles();
    CTestFlow flow;
    CRunLoop loop;
    CTaskManagerMac manager{&loop};
    auto server = std::make_shared<CTaskServerImageFileReader>(&flow);
    ASSERT_NE(manager.AddTask(server), 0);
    EXPECT_EQ(server->GetName(), "ImageFile Reader");
    EXPECT_EQ(server->GetKind(), 5u);

    const int32_t id = manager.AddServerTask(Context(CTaskContextImageFileReader::kReadDirectory, folder_.Path()),
                                             "Read directory", 1, false);
    ASSERT_TRUE(PollUntil(manager, [&] { return browser_.scansFinished == 1; }));
    EXPECT_EQ(Names(browser_.scanned), (std::vector<std::string>{"c01.3fr", "c02.3fr", "c03.3fr", "c04.3fr",
                                                                  "c05.3fr", "c06.3fr", "c07.3fr", "c08.3fr",
                                                                  "c09.3fr", "c10.3fr"}));
    // Ten captures and two text files: the scan tries each file in the folder and doesn't judge by
    // the extension.
    EXPECT_EQ(browser_.createCalls, 12);
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "c03.3fr").c_str(), &st), 0);
    // Index 2 is c03.3fr in the sorted list. The date an object carries is the modification time,
    // not the creation time.
    EXPECT_EQ(browser_.scanned[2]->GetFileDate(), DateOf(st.st_mtime));
    // The progress of the twelve entries ends at the whole range.
    EXPECT_EQ(server->GetProgress()->GetLastValue(), 1000);
    EXPECT_FALSE(server->IsScanCurrent()) << "no scan runs any more";
    // Finished tasks may already have been dropped by the manager, so a missing task counts as
    // finished too.
    ASSERT_TRUE(PollUntil(manager, [&] {
        auto task = manager.GetTask(id);
        return task == nullptr || task->GetState() == CTask::kFinished;
    }));

    // A raw read for the flow: the samples of the capture, taken over by the flow.
    auto raw = Context(CTaskContextImageFileReader::kReadRaw, folder_ / "c01.3fr");
    // Without a handler, only the flow passed to the server's constructor is left to receive the
    // samples.
    raw->fHandler = nullptr;
    manager.AddServerTask(std::move(raw), "Read raw", 1, false);
    ASSERT_TRUE(PollUntil(manager, [&] { return flow.calls == 1; }));
    EXPECT_EQ(flow.result, 0);
    EXPECT_TRUE(flow.takeOver);
    EXPECT_EQ(flow.size, (std::vector<uint32_t>{16, 12, 1}));
    EXPECT_EQ(flow.samples, MetadataCaptureRaw(16, 12));
    EXPECT_EQ(server->GetRawBuffer(), nullptr) << "handed over";

    // A failed raw read tells the flow, without a buffer.
    manager.AddServerTask(Context(CTaskContextImageFileReader::kReadRaw, folder_ / "notes.txt"), "Read raw", 1, false);
    ASSERT_TRUE(PollUntil(manager, [&] { return flow.calls == 2; }));
    EXPECT_EQ(flow.result, kVarERROR);
    EXPECT_FALSE(flow.takeOver);
    EXPECT_TRUE(flow.samples.empty());

    // A finished thumbnail request clears the pending flag and refreshes the browser.
    auto known = std::make_shared<CRawImageFile>(CFileSpec((folder_ / "c02.3fr").c_str(), CFileSpec::kReadOnly), false);
    *known->ReadPendingFlag() = 1;
    // Registered before the request is added, since the finish looks up the object by path to
    // clear its flag. The flag was set to 1 above so that the clearing can be seen.
    browser_.known[known->GetFileSpec().GetFullPath()] = known;
    auto thumbnail = Context(CTaskContextImageFileReader::kReadThumbnail, folder_ / "c02.3fr");
    thumbnail->fFrameIndex = 2;
    manager.AddServerTask(std::move(thumbnail), "Read thumbnail", 1, false);
    ASSERT_TRUE(PollUntil(manager, [&] { return browser_.events.size() == 2; }));
    EXPECT_EQ(*known->ReadPendingFlag(), 0);
    // The platform's cached image is dropped before the browser is refreshed, and both calls carry
    // the frame of the request. The digits 11 ask the refresh neither to read nor to create.
    EXPECT_EQ(browser_.events, (std::vector<std::string>{"invalidate c02.3fr 2", "update c02.3fr 11 2"}));
}

// One moment of cancelling and the number of files the scan still gets through.
struct sCancelCase {
    const char* name;
    int cancelAtCreate;  // 0: before the scan starts
    // Calls of CreateRawImageFile by the time ReadFolder returns; 12 means the whole folder was
    // walked.
    size_t created;
};

// The scan looks for a cancel before file 1 and after files 5 and 10. One posted at file 1 is
// therefore seen after 5, and one posted at file 6 after 10. One posted at file 11 comes after the
// last look, as the next would follow file 15, so that scan ends normally.
TEST_F(ImageFileReaderTest, CancelIsSeenBeforeTheFirstFileAndAfterEveryFifth)
{
    WriteTwelveFiles();
    const sCancelCase cases[] = {
        {"before the first", 0, 0},
        {"at the first", 1, 5},
        {"at the fifth", 5, 5},
        {"at the sixth", 6, 10},
        {"at the eleventh", 11, 12},
    };
    for (const sCancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        CDirectReader server;
        browser_.createCalls = 0;
        browser_.scansFinished = 0;
        // The hook refers to the server and the case of this round, so each round has to install a
        // new one before it scans.
        browser_.onCreate = [&](int n) {
            if (n == c.cancelAtCreate)
                server.PostCancel();
        };
        // The hook's numbers start at 1 and can't match 0, so this case posts its cancel here,
        // before ReadFolder is called.
        if (c.cancelAtCreate == 0)
            server.PostCancel();
        auto context = Context(CTaskContextImageFileReader::kReadDirectory, folder_.Path());
        const int16_t result = server.ReadFolder(*context);
        EXPECT_EQ(size_t(browser_.createCalls), c.created);
        // Only a scan that ran to its end keeps its file objects.
        EXPECT_EQ(result, c.created == 12 ? 0 : 3);
        // Ten of the twelve files are captures. After a cancel the list is empty, even for files
        // that already had an object.
        EXPECT_EQ(context->fFiles.size(), c.created == 12 ? 10u : 0u);
    }
}

// Sets up known files of three kinds: two with the date on disk, one with another date and one
// that is not in the folder. All start with the found mark set, so a mark that is missing
// afterwards was cleared by the scan.
TEST_F(ImageFileReaderTest, UnchangedFilesAreOnlyMarked)
{
    WriteTwelveFiles();
    struct stat st {};
    // Each call fills the st declared outside, so after the three calls it holds the times of
    // c04.3fr, the last one. The date check at the end of the test relies on that order.
    auto known = [&](const char* name, bool sameDate, bool selected) {
        const std::string path = folder_ / name;
        auto file = std::make_shared<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // The files were written a moment ago, so a date in 2001 can't match and makes the file
        // count as changed.
        file->SetFileDate(sameDate ? DateOf(st.st_mtime) : CDateTime(2001, 1, 1, 0, 0, 0, 0));
        file->SetSelected(selected);
        file->SetImported(true);
        browser_.known[path] = file;
        return file;
    };
    auto same1 = known("c01.3fr", true, false);
    auto same2 = known("c07.3fr", true, false);
    auto changed = known("c04.3fr", false, true);
    auto gone = std::make_shared<CRawImageFile>(CFileSpec((folder_ / "gone.3fr").c_str(), CFileSpec::kReadOnly), true);
    gone->SetImported(true);
    browser_.known[folder_ / "gone.3fr"] = gone;

    CDirectReader server;
    auto context = Context(CTaskContextImageFileReader::kReadDirectory, folder_.Path());
    ASSERT_EQ(server.ReadFolder(*context), 0);
    // Twelve files less the two whose dates match.
    EXPECT_EQ(browser_.createCalls, 10) << "no new object for the two unchanged files";
    EXPECT_TRUE(same1->IsImported());
    EXPECT_TRUE(same2->IsImported());
    EXPECT_FALSE(gone->IsImported()) << "a file no longer listed keeps no found mark";
    const std::vector<std::string> names = Names(context->fFiles);
    // Unchanged files are not in the result list either; it holds only the objects made by this
    // scan.
    EXPECT_EQ(std::count(names.begin(), names.end(), "c01.3fr"), 0);
    auto renewed = std::find(names.begin(), names.end(), "c04.3fr");
    ASSERT_NE(renewed, names.end());
    // Names keeps the order of fFiles, so the position of the name is also the position of the
    // object.
    const auto& fresh = context->fFiles[size_t(renewed - names.begin())];
    EXPECT_NE(fresh, changed);
    EXPECT_TRUE(fresh->IsSelected()) << "the new object keeps the selection of the old one";
    // st still holds the times of c04.3fr from the last call of known.
    EXPECT_EQ(fresh->GetFileDate(), DateOf(st.st_mtime));
}

// Covers three cases: a file that stays busy, one whose copy ends during the wait and one the
// program is writing. A second scan with the same server then shows that the list of busy files
// lasts from scan to scan.
TEST_F(ImageFileReaderTest, AFileBeingCopiedIsWaitedForOnce)
{
    WriteTwelveFiles();
    browser_.transferChecksLeft["c02.3fr"] = -1;  // stays busy
    browser_.transferChecksLeft["c03.3fr"] = 1;   // done after the wait
    browser_.written.insert("c05.3fr");
    CDirectReader server;
    // Set before the scan so that waiting for the two busy files doesn't hold up the test.
    server.SetTransferWait(1);
    auto first = Context(CTaskContextImageFileReader::kReadDirectory, folder_.Path());
    ASSERT_EQ(server.ReadFolder(*first), 0);
    EXPECT_EQ(browser_.transferCalls["c02.3fr"], 2) << "checked, waited for, checked again";
    // The first check uses up the one positive answer; the check after the wait finds the copy
    // done.
    EXPECT_EQ(browser_.transferCalls["c03.3fr"], 2);
    EXPECT_EQ(browser_.timeInfoCalls[folder_ / "c03.3fr"], 2) << "dates read again once the copy ended";
    // No second reading of the dates, because this file was still busy after the wait.
    EXPECT_EQ(browser_.timeInfoCalls[folder_ / "c02.3fr"], 1);
    ASSERT_EQ(server.GetBusyFiles().size(), 1u);
    EXPECT_EQ(server.GetBusyFiles()[0].GetFullPath(), folder_ / "c02.3fr");
    // Files the program writes itself are skipped altogether.
    EXPECT_EQ(browser_.transferCalls.count("c05.3fr"), 0u);
    // Ten captures less the skipped c05.3fr. The busy c02.3fr still gets its object.
    EXPECT_EQ(Names(first->fFiles).size(), 9u);

    auto second = Context(CTaskContextImageFileReader::kReadDirectory, folder_.Path());
    ASSERT_EQ(server.ReadFolder(*second), 0);
    // Two checks in the first scan and one in this: the file is on the busy list, so there is no
    // wait and no check after it.
    EXPECT_EQ(browser_.transferCalls["c02.3fr"], 3) << "a busy file is not waited for again";
    // Still one entry, as finding the file busy again doesn't list it twice.
    EXPECT_EQ(server.GetBusyFiles().size(), 1u);
}

// Asks IsScanCurrent from inside the scan, through the create hook, and adds a file to the folder
// on the way.
TEST_F(ImageFileReaderTest, ScanIsCurrentOnlyWhileItRunsOverAnUnchangedFolder)
{
    WriteTwelveFiles();
    CDirectReader server;
    EXPECT_FALSE(server.IsScanCurrent()) << "no scan yet";
    std::vector<bool> seen;
    browser_.onCreate = [&](int n) {
        // Recorded before the new file is written, so the second answer is still true and the
        // third is the first that can see the changed folder.
        seen.push_back(server.IsScanCurrent());
        if (n == 2)
            std::ofstream(folder_ / "new.3fr") << "x";
    };
    auto context = Context(CTaskContextImageFileReader::kReadDirectory, folder_.Path());
    ASSERT_EQ(server.ReadFolder(*context), 0);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(seen[0]);
    EXPECT_TRUE(seen[1]);
    EXPECT_FALSE(seen[2]) << "a new file changed the listing";
    EXPECT_FALSE(server.IsScanCurrent());

    // A collection walks the caller's list and lists nothing.
    auto collection =
        Context(CTaskContextImageFileReader::kReadDirectory, CTaskServerImageFileReader::kQuickCollectionPath);
    // The special path makes ReadFolder take its files from this list. createCalls goes on
    // counting from the first scan, so the hook, still installed, doesn't write its file again.
    collection->fFileList = {CFileSpec((folder_ / "c09.3fr").c_str(), CFileSpec::kReadOnly)};
    ASSERT_EQ(server.ReadFolder(*collection), 0);
    EXPECT_EQ(Names(collection->fFiles), std::vector<std::string>{"c09.3fr"});
}

TEST_F(ImageFileReaderTest, PreviewsGoIntoTheCacheOnce)
{
    // A capture without an orientation: its stored preview is the writer's 16 x 12 image.
    CaptureTest::sCapture capture;
    auto header = CaptureTest::MakeCapture(capture, CaptureTest::BayerImage(capture.width, capture.height, 3));
    ASSERT_TRUE(WriteHeaderFile(*header, folder_ / "p.3fr", true));
    CRawImageFileController controller(nullptr);
    CImageCacheTemplate<unsigned char>& cache = controller.GetPreviewCache();
    CDirectReader server;
    auto context = Context(CTaskContextImageFileReader::kReadPreview, folder_ / "p.3fr");
    // ReadPreview stores its result in the cache the context points to, under the file's full
    // path.
    context->fPreviewCache = &cache;
    ASSERT_EQ(server.ReadPreview(*context), 0);
    auto item = cache.GetItem(folder_ / "p.3fr");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->width, 16u);
    EXPECT_EQ(item->height, 12u);
    EXPECT_EQ(item->components, 3u);
    const std::vector<uint8_t> rgb = CaptureTest::Rgb8(16, 12);
    // Compares all 16 * 12 * 3 = 576 bytes, so the stored preview has to arrive unaltered.
    EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), item->buffer.get()));
    // A cached file is not read again: even once it is gone.
    fs::remove(folder_ / "p.3fr");
    EXPECT_EQ(server.ReadPreview(*context), 0);
    EXPECT_EQ(cache.GetItem(folder_ / "p.3fr"), item);
    // A file without a preview fails and adds nothing.
    auto missing = Context(CTaskContextImageFileReader::kReadPreview, folder_ / "none.3fr");
    missing->fPreviewCache = &cache;
    EXPECT_EQ(server.ReadPreview(*missing), -1);
    EXPECT_EQ(cache.GetCount(), 1u);

    // Platform files ask the browser.
    for (ResultCode made : {ResultCode(0), kVarERROR}) {
        browser_.platformPreviewResult = made;
        auto platform = Context(CTaskContextImageFileReader::kReadPreview, folder_ / "photo.jpg");
        // This flag sends the request to the browser's LoadPlatformPreview. No photo.jpg is
        // written and no cache is set, so the browser's answer alone decides; any result other
        // than 0 becomes -1.
        platform->fPlatformFile = true;
        EXPECT_EQ(server.ReadPreview(*platform), made == 0 ? 0 : -1);
    }
}

// The clips don't exist on disk: description and samples both come from the fake service. The
// value of the first sample therefore tells which frame was read, and a request for frame -1 has
// to end up at frame 0.
TEST_F(ImageFileReaderTest, RawVideoFramesAreSelectedBeforeTheRead)
{
    auto frames = std::make_shared<sFrames>();
    SetRawDescriptionService(frames);
    struct sCase {
        const char* name;
        int32_t frame;
        int32_t read;
    } cases[] = {{"no frame asked: the first", -1, 0}, {"frame 2", 2, 2}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CDirectReader server;
        auto context = Context(CTaskContextImageFileReader::kReadRaw, folder_ / (std::string(c.name) + ".3fv"));
        context->fFrameIndex = c.frame;
        ASSERT_EQ(server.ReadRaw(*context), 0);
        ASSERT_NE(server.GetRawBuffer(), nullptr);
        EXPECT_EQ(server.GetRawBuffer()[0], uint16_t(1000 * (c.read + 1)));
        // The frame has 8 * 4 * 1 = 32 samples, so index 31 is the last: 1031 for frame 0 and 3031
        // for frame 2.
        EXPECT_EQ(server.GetRawBuffer()[31], uint16_t(1000 * (c.read + 1) + 31));
        EXPECT_EQ(frames->lastFrame, c.read);
        EXPECT_EQ(server.GetRawCount(), 32u);
    }
}

// Each case sets the size described and the size delivered. For 8 x 8 against 8 x 4, 64 samples
// are wanted and 32 arrive, which fails unless the key "AllowOld16" is present. The largest case
// has to be refused by its true count, 4,295,032,832, because the count cut to 32 bits would match
// the 256 * 256 samples delivered.
TEST_F(ImageFileReaderTest, RawReadsWithoutEnoughSamplesFail)
{
    auto frames = std::make_shared<sFrames>();
    SetRawDescriptionService(frames);
    struct sCase {
        const char* name;
        int32_t components;
        CXPoint dimensions;
        CXPoint frame;
        std::vector<std::pair<std::string, double>> keys;
        int16_t result;
        const char* logged;  // null: no line about the buffer
    } cases[] = {
        {"3 components, no samples", 3, {8, 4}, {0, 0}, {}, -1, nullptr},
        {"1 component, no samples", 1, {8, 4}, {0, 0}, {}, -1, "fRawBuffer == NULL fRawComponents=1"},
        {"fewer samples than the size", 1, {8, 8}, {8, 4}, {}, -1, "fRawBuffer == NULL fRawComponents=1"},
        {"fewer samples allowed", 1, {8, 8}, {8, 4}, {{"AllowOld16", 1}}, 0, nullptr},
        // 65536 x 65537 is 65536 in 32 bits: as many samples as the frame has.
        {"a size past 2^31 - 1", 1, {65536, 65537}, {256, 256}, {}, -1, "65536 x 65537 x 1 samples refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gDebugManager->ClearLogLines();
        // The keys hold for this round only, so "AllowOld16" doesn't reach the next case.
        lgtest::ScopedKeys keys(c.keys);
        frames->components = c.components;
        frames->dimensions = c.dimensions;
        frames->frameSize = c.frame;
        CDirectReader server;
        auto context = Context(CTaskContextImageFileReader::kReadRaw, folder_ / "clip.3fv");
        EXPECT_EQ(server.ReadRaw(*context), c.result);
        EXPECT_EQ(server.GetRawBuffer() != nullptr, c.result == 0);
        if (c.logged != nullptr)
            EXPECT_TRUE(lgtest::LogContains(c.logged)) << lgtest::LogText();
        else
            EXPECT_FALSE(lgtest::LogContains("fRawBuffer == NULL")) << lgtest::LogText();
    }
}

/// A seam correction that marks the first sample and reports a fresh detection with a
/// recipe of strategy 1.
struct sSeams : CStitchService {
    // Changes one sample to a value that later steps can recognise. The recipe is filled in
    // whether or not a detection is reported, so the test can show that the flag, not the recipe's
    // content, decides about storing it.
    bool Run(CStitchInterface& stitch, uint16_t* raw, int32_t width, int32_t height, int32_t,
             const sStitchSensorValues&, bool, bool* detected) override
    {
        ++runs;
        raw[0] = 4242;
        size = CXPoint(width, height);
        stitch.GetStitchRecipe().stitchStrategy = 1;
        stitch.GetStitchRecipe().polyOrder = 0;
        // The caller may pass null when it doesn't want to know about a detection.
        if (detected != nullptr)
            *detected = detect;
        return true;
    }
    bool detect = true;
    int runs = 0;
    CXPoint size;
};

// Keeps what the custom white collection was given, above all the first sample, which shows
// whether the seam correction had already run.
struct sWhite : CCustomWhiteService {
    bool SeamLessCollectData(int32_t sensorCode, CRawImageFile&, const uint16_t* raw, int32_t width, int32_t height,
                             int32_t flag) override
    {
        ++calls;
        sensor = sensorCode;
        first = raw[0];
        size = CXPoint(width, height);
        lastFlag = flag;
        return true;
    }
    int calls = 0;
    int32_t sensor = 0;
    uint16_t first = 0;
    CXPoint size;
    int32_t lastFlag = 0;
};

// Follows one raw read through its steps: the seam correction writes 4242, and both the blown
// column detector and the custom white collection must then see that value. The second round
// reports no fresh detection and must leave the capture's recipe alone.
TEST_F(ImageFileReaderTest, ARawReadIsSeamCorrectedAndCollectedForTheCustomWhite)
{
    ASSERT_TRUE(WriteSmallFile(folder_ / "s.3fr", true));
    auto seams = std::make_shared<sSeams>();
    auto white = std::make_shared<sWhite>();
    SetStitchService(seams);
    SetCustomWhiteService(white);
    int detections = 0;
    // The detector captures a local counter by reference, so it must be unregistered before the
    // test returns.
    SetBlownColumnDetector([&](const sRawDescription&, uint16_t* raw, uint32_t width, uint32_t height) {
        ++detections;
        EXPECT_EQ(raw[0], 4242) << "after the seam correction";
        EXPECT_EQ(width, 16u);
        EXPECT_EQ(height, 12u);
    });
    for (bool detect : {true, false}) {
        SCOPED_TRACE(detect ? "a new recipe" : "the stored recipe held");
        seams->detect = detect;
        // A key is set when present, whatever its value.
        std::vector<std::pair<std::string, double>> names = {{"UsethumbnailHandlerRaw", 1}};
        // The key is left out in the second round rather than set to 0, since its mere presence
        // would switch the detector on.
        if (detect)
            names.emplace_back("DetectBoColumns", 1);
        lgtest::ScopedKeys keys(names);
        // The browser's own object is read when the key asks for it.
        auto known = std::make_shared<CRawImageFile>(CFileSpec((folder_ / "s.3fr").c_str(), CFileSpec::kReadOnly),
                                                     false);
        // A new object in each round, so a recipe stored in the first can't show up in the second.
        browser_.known[known->GetFileSpec().GetFullPath()] = known;
        CDirectReader server;
        auto context = Context(CTaskContextImageFileReader::kReadRaw, folder_ / "s.3fr");
        ASSERT_EQ(server.ReadRaw(*context), 0);
        EXPECT_EQ(server.GetRawBuffer()[0], 4242);
        // The sample after the marked one still has the value written to the capture.
        EXPECT_EQ(server.GetRawBuffer()[1], MetadataCaptureRaw(16, 12)[1]);
        EXPECT_EQ(seams->size, CXPoint(16, 12));
        EXPECT_EQ(white->sensor, 13);
        EXPECT_EQ(white->first, 4242);
        EXPECT_EQ(white->size, CXPoint(16, 12));
        EXPECT_EQ(white->lastFlag, -1);
        // Only a fresh detection is stored with the capture.
        sStitchRecipe stored;
        known->GetStitchRecipe(stored);
        // known can be asked because the read worked on this very object. Without a fresh
        // detection it still says that nothing was detected.
        EXPECT_EQ(stored.stitchStrategy, detect ? 1 : sStitchRecipe::kNotDetected);
    }
    EXPECT_EQ(seams->runs, 2);
    EXPECT_EQ(white->calls, 2);
    EXPECT_EQ(detections, 1) << "only under \"DetectBoColumns\"";
    // These registrations are global and TearDown resets only the description service, so the test
    // removes them itself.
    SetStitchService(nullptr);
    SetCustomWhiteService(nullptr);
    SetBlownColumnDetector(nullptr);
}

/// Every measurement gives 3.25 and is counted.
struct sNoise : CRawCorrectionService {
    bool SetHeaderFromStream(CStream&, sCalibrationHeaderInfo&) const override { return false; }
    // Fills only the first of the four levels and returns 1.
    int32_t CalculateNoiseLevels(const uint16_t*, int32_t stride, const CXRect&, const CXRect&, int32_t,
                                 double levels[4]) const override
    {
        ++calls;
        lastStride = stride;
        levels[0] = 3.25;
        return 1;
    }
    mutable int calls = 0;
    mutable int32_t lastStride = 0;
};

// The order matters: the object is described while no correction service is registered, which
// leaves its black deviation to be calculated later. The service is registered only then, so the
// one measurement counted comes from ReadRaw.
TEST_F(ImageFileReaderTest, ARawReadMeasuresTheBlackDeviationTheDescriptionCouldNot)
{
    CXRect dark;
    ASSERT_TRUE(GetSensorDarkArea(17, dark));
    int width = 0, height = 0;
    const std::string path = folder_ / "early.3fr";
    ASSERT_TRUE(WriteEarlyCmosCapture(path, dark, width, height));
    // The browser's object was described while no raw correction was registered.
    SetRawCorrectionService(nullptr);
    auto known = std::make_shared<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    // Asking for the description here makes sure it exists before the service is registered
    // further down.
    ASSERT_NE(known->GetRawDescription(), nullptr);
    ASSERT_TRUE(known->BlackStandardDeviationRecalcNeeded());
    browser_.known[path] = known;
    auto noise = std::make_shared<sNoise>();
    SetRawCorrectionService(noise);
    // Makes ReadRaw use the browser's object, so the measured value can be read back from known.
    lgtest::ScopedKey key("UsethumbnailHandlerRaw", 1);
    CDirectReader server;
    auto context = Context(CTaskContextImageFileReader::kReadRaw, path);
    ASSERT_EQ(server.ReadRaw(*context), 0);
    EXPECT_EQ(noise->calls, 1);
    // The stride is the full width of the capture in samples, not the width of the dark area.
    EXPECT_EQ(noise->lastStride, width);
    double stored = 0;
    ASSERT_TRUE(CRawImageFileData::GetBlackStandardDeviation(known->GetRawTiffHeader(), &stored));
    EXPECT_DOUBLE_EQ(stored, 3.25);
    EXPECT_TRUE(known->IsBlackSdRecalculated());
    SetRawCorrectionService(nullptr);
}

// A file that can't be opened gives an empty vector, so the size checks of the callers fail with
// the file's name.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Two reads with both dump keys set must leave two files of each kind, the second with " 2" in its
// name. The names checked hold only if the logs folder has no such dumps when the test starts.
TEST_F(ImageFileReaderTest, DumpsGoToTheLogsFolderUnderNewNames)
{
    auto frames = std::make_shared<sFrames>();
    frames->dimensions = frames->frameSize = CXPoint(2, 2);
    SetRawDescriptionService(frames);
    lgtest::ScopedKeys keys({{"DumpReadRaw", 1}, {"CreateFakeRaw", 1}});
    for (int run = 0; run < 2; ++run) {
        CDirectReader server;
        auto context = Context(CTaskContextImageFileReader::kReadRaw, folder_ / "clip.3fv");
        ASSERT_EQ(server.ReadRaw(*context), 0);
    }
    const std::string logs = Paths::LogsFolder();
    // Frame 0 of the fake service, 2 x 2: four samples of two bytes, so 8 bytes in the file.
    const uint16_t s[4] = {1000, 1001, 1002, 1003};
    for (const char* name : {"raw.raw", "raw 2.raw"}) {
        const std::vector<uint8_t> bytes = ReadBytes(logs + "/" + name);
        ASSERT_EQ(bytes.size(), 8u) << name;
        EXPECT_EQ(std::memcmp(bytes.data(), s, 8), 0) << name;
    }
    // Red, green / green, blue: each sample in the channel of its place, 0 in the others.
    const uint16_t rgb[12] = {1000, 0, 0, 0, 1001, 0, 0, 1002, 0, 0, 0, 1003};
    for (const char* name : {"pseudoccd.raw", "pseudoccd 2.raw"}) {
        const std::vector<uint8_t> bytes = ReadBytes(logs + "/" + name);
        // Four pixels of three 16-bit channels.
        ASSERT_EQ(bytes.size(), 24u) << name;
        EXPECT_EQ(std::memcmp(bytes.data(), rgb, 24), 0) << name;
    }
    // Each read writes its dump once, so two reads don't get as far as a third name.
    EXPECT_FALSE(fs::exists(logs + "/raw 3.raw"));
}

}  // namespace
