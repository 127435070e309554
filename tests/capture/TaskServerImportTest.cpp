// The import server over a browser that records what it is asked, through the flow's task
// manager: the import's codes as status texts and done results, the browser's lists, the
// completion and the reveal of a finished group.
#include "capture/TaskServerImport.h"

#include "core/foundation/MessageFactory.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/TaskManager.h"
#include "core/records/CaptureNameHandler.h"

#include "CaptureFlowFixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// A browser whose import answers a set code and reports the files it was given; it shows a
// folder of the test's choosing.
class CImportingBrowser : public lgtest::CBrowser {
public:
    std::mutex mutex;  // guards the fields the worker thread writes
    int16_t result = 0;
    std::vector<CFileSpec> toWrite;
    int imports = 0;
    std::vector<std::string> given;
    int32_t option = -1;
    CFileSpec shown;
    std::vector<std::string> added, refreshed, thumbnails;
    std::vector<std::vector<CFileSpec>> finished;
    int16_t ImportFiles(const std::vector<std::shared_ptr<CRawImageFile>>& files, const CFileSpec&,
                        CTokenNameHandler*, std::shared_ptr<void>, CStreamable*, CProgress*, int32_t value, void*,
                        std::vector<CFileSpec>* written, CTask*, int32_t importOption) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++imports;
        EXPECT_EQ(value, 1);
        option = importOption;
        for (const auto& f : files)
            given.push_back(f ? f->GetFileSpec().GetFullPath() : "<none>");
        *written = toWrite;
        return result;
    }
    CFileSpec GetShownFolder() override { return shown; }
    void AddRawImageFile(std::shared_ptr<CRawImageFile> file) override
    {
        added.push_back(file->GetFileSpec().GetFullPath());
    }
    void UpdateThumbnail(const CFileSpec& file, bool dontRead, bool dontCreate, int32_t frame) override
    {
        EXPECT_FALSE(dontRead);
        EXPECT_TRUE(dontCreate);
        EXPECT_EQ(frame, -1);
        thumbnails.push_back(file.GetFullPath());
    }
    void FinishedImporting(const CFileSpec&, const std::vector<CFileSpec>& files, int32_t value) override
    {
        EXPECT_EQ(value, 42);
        finished.push_back(files);
    }
    void RefreshFile(const CFileSpec& file) override { refreshed.push_back(file.GetFullPath()); }
};

class CRevealingFlow : public CCaptureFlowMacNG {
public:
    using CCaptureFlowMacNG::CCaptureFlowMacNG;
    std::vector<std::vector<CFileSpec>> revealed;
    int16_t RevealFiles(const std::vector<CFileSpec>& files) override
    {
        revealed.push_back(files);
        return 0;
    }
};

struct ImportTest : lgtest::CaptureFixture {
    CImportingBrowser importing;
    std::string captured;
    void SetUp() override
    {
        CaptureFixture::SetUp();
        CreateMessageFactory();
        bool shown = false;
        ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
        captured = flow->GetCaptureFileSpec().GetFullPath();
        MakeFlow(&importing);
    }
    // Queues one import and runs it to its end; the client task.
    std::shared_ptr<CTask> Import(const std::vector<CFileSpec>& sources)
    {
        EXPECT_EQ(flow->LaunchImport(sources, CFileSpec((folder / "into").c_str(), false),
                                     std::make_unique<CCaptureNameHandler>(), nullptr, nullptr, 42, 7),
                  0);
        CTaskManager* tasks = flow->GetTaskManager();
        std::vector<std::shared_ptr<CTask>> clients = tasks->GetClientTasks(CTaskServerImport::kKind, false);
        EXPECT_EQ(clients.size(), 1u);
        tasks->WaitForClientTasksOfKind(CTaskServerImport::kKind);
        flow->ProcessTasks();
        return clients.empty() ? nullptr : clients.front();
    }
};

}  // namespace

TEST_F(ImportTest, TheServerIsStartedWithTheOthers)
{
    std::vector<std::shared_ptr<CTask>> servers = flow->GetTaskManager()->GetServersOfKind(9);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers.front()->GetName(), "Import server");
}

// The import's code becomes the status text and is the done result itself.
TEST_F(ImportTest, ImportCodesGiveTheirStatusTexts)
{
    const struct {
        int16_t result;
        const char* status;
        uint32_t state;
    } cases[] = {{-14, "Missing calibration data", CTask::kFailed},
                 {-2, "Cancelled", CTask::kFailed},
                 {-5, "Failed", CTask::kFailed},
                 {0, "", CTask::kFinished}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        importing.result = c.result;
        std::shared_ptr<CTask> task = Import({CFileSpec(captured.c_str(), false)});
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->GetState(), c.state);
        EXPECT_EQ(task->GetStatusText(), c.status);
        if (c.result != 0) {
            EXPECT_EQ(int32_t(task->GetResult()), int32_t(c.result));
        }
        EXPECT_EQ(task->GetName(), "Importing " + std::filesystem::path(captured).filename().string());
        EXPECT_EQ(task->GetWeight(), 1);
        flow->GetTaskManager()->RemoveTask(task->GetId());
    }
    EXPECT_EQ(importing.option, 7);
}

// Each source as a file object: the raw file, or the browser's, or an empty entry; an empty
// list still asks the browser once.
TEST_F(ImportTest, SourcesReachTheImportAsFileObjects)
{
    std::shared_ptr<CTask> task = Import({CFileSpec(captured.c_str(), false), CFileSpec("/no/such.jpg", false)});
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->GetName(), "Importing 2 files");
    EXPECT_EQ(task->GetWeight(), 2);
    EXPECT_EQ(importing.given, (std::vector<std::string>{captured, "<none>"}));
    importing.given.clear();
    flow->GetTaskManager()->RemoveTask(task->GetId());
    task = Import({});
    EXPECT_EQ(importing.imports, 2);
    EXPECT_TRUE(importing.given.empty());
}

TEST_F(ImportTest, TheBrowserHearsOfTheImportedFiles)
{
    const std::string into = folder / "into";
    std::filesystem::create_directories(into);
    std::filesystem::copy_file(captured, into + "/a.fff");
    std::filesystem::copy_file(captured, into + "/b.fff");
    importing.toWrite = {CFileSpec((into + "/a.fff").c_str(), false), CFileSpec((into + "/b.fff").c_str(), false)};

    // Another folder shown: its list is left alone, the files are refreshed and the
    // completion is told.
    importing.shown = CFileSpec((folder / "elsewhere").c_str(), false);
    std::shared_ptr<CTask> task = Import({CFileSpec(captured.c_str(), false)});
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(importing.added.empty());
    EXPECT_EQ(importing.refreshed, (std::vector<std::string>{into + "/a.fff", into + "/b.fff"}));
    ASSERT_EQ(importing.finished.size(), 1u);
    EXPECT_EQ(importing.finished[0].size(), 2u);
    flow->GetTaskManager()->RemoveTask(task->GetId());

    // The destination shown: the last file goes into its list with its thumbnail.
    importing.shown = CFileSpec(into.c_str(), false);
    importing.refreshed.clear();
    task = Import({CFileSpec(captured.c_str(), false)});
    EXPECT_EQ(importing.added, (std::vector<std::string>{into + "/b.fff"}));
    EXPECT_EQ(importing.thumbnails, (std::vector<std::string>{into + "/b.fff"}));
    EXPECT_EQ(importing.finished.size(), 2u);
    flow->GetTaskManager()->RemoveTask(task->GetId());

    // A failed import tells no completion, but its files are refreshed.
    importing.result = -3;
    importing.refreshed.clear();
    task = Import({CFileSpec(captured.c_str(), false)});
    EXPECT_EQ(task->GetState(), uint32_t(CTask::kFailed));
    EXPECT_EQ(importing.finished.size(), 2u);
    EXPECT_EQ(importing.refreshed.size(), 2u);
}

// A finished group reveals the files of the imports that ended well.
TEST_F(ImportTest, AFinishedGroupRevealsTheImportedFiles)
{
    auto revealing = std::make_unique<CRevealingFlow>(delegate, delegate, delegate, delegate, nullptr,
                                                      imageData.get(), nullptr, &proxy, &importing, nullptr, nullptr,
                                                      nullptr, nullptr);
    CTaskServerImport server(&importing, revealing.get());
    auto done = std::make_shared<CTask>(
        std::make_unique<CTaskContextImport>(std::vector<CFileSpec>{}, CFileSpec(), nullptr, nullptr, nullptr, 0, 0),
        9, 0);
    static_cast<CTaskContextImport*>(done->GetContext())->fImported = {CFileSpec("/x/a.fff", false)};
    done->SetState(CTask::kFinished);
    auto failed = std::make_shared<CTask>(
        std::make_unique<CTaskContextImport>(std::vector<CFileSpec>{}, CFileSpec(), nullptr, nullptr, nullptr, 0, 0),
        9, 0);
    static_cast<CTaskContextImport*>(failed->GetContext())->fImported = {CFileSpec("/x/b.fff", false)};
    failed->SetState(CTask::kFailed);
    server.HandleClientTasks({done, failed}, 3);
    EXPECT_TRUE(revealing->revealed.empty()) << "only state 2 is handled";
    server.HandleClientTasks({done, failed}, 2);
    ASSERT_EQ(revealing->revealed.size(), 1u);
    EXPECT_EQ(revealing->revealed[0], (std::vector<CFileSpec>{CFileSpec("/x/a.fff", false)}));
}
