/*
 * Follows progress from a fraction of a task to the places where it is reported: an overridden
 * value method, replies of a server, or a display delegate. The recording classes keep what
 * arrives, so the tests can check rounding, clamping and that repeated values are not sent again.
 * Cancelling runs the other way, from a server command or the delegate back to the code that asks.
 * The last two tests cover a copying task on its own thread and the presenter used without a
 * display.
 */
#include "core/foundation/Progress.h"

#include "core/foundation/AlertPresenter.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/foundation/TaskMemcpy.h"
#include "foundation/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <unistd.h>

using namespace tasktest;

namespace {

class CQueuedServer : public CThreadlessServer {
public:
    CQueuedServer() : CThreadlessServer(12, "Process MoireMask") {}
};

class CRecordingProgress : public CProgress {
public:
    void UpdateValue(int32_t value) override { values.push_back(value); }
    bool IsCancelled() override
    {
        // Counting the calls lets the task queue test see how often cancelling is asked about.
        ++cancelChecks;
        return false;
    }
    std::vector<int32_t> values;
    int cancelChecks = 0;
};

struct CRecordingDelegate : CProgressDelegate {
    void setProgressValue(double value) override { values.push_back(value); }
    void setProgressIndeterminate(bool value) override { indeterminate = value; }
    bool progressCancelled() override { return cancelled; }
    void setProgressText(const std::string& text) override { texts.push_back(text); }
    void setCaptureProgress(uint32_t, uint32_t, uint32_t) override { ++captureCalls; }
    std::vector<double> values;
    std::vector<std::string> texts;
    bool indeterminate = false;
    bool cancelled = false;
    int captureCalls = 0;
};

}  // namespace

TEST(ProgressTest, FractionsMapOntoTheRangeWithRounding)
{
    struct sCase {
        double start, end, fraction;
        int32_t expected;
    };
    // The fraction is placed within start..end and then scaled by 1000: 0.25..0.5 at 0.5 is 0.375,
    // so 375. Halves round away from zero, 0.5 to 1 and -0.5 to -1. The end 1.7 is held at 1.0,
    // and a value too large for the type stops at INT32_MAX.
    const sCase cases[] = {
        {0.0, 1.0, 0.0, 0},      {0.0, 1.0, 1.0, 1000},   {0.0, 1.0, 0.0004, 0}, {0.0, 1.0, 0.0005, 1},
        {0.5, 1.0, 0.5, 750},    {0.2, 1.7, 1.0, 1000},   {0.25, 0.5, 0.5, 375}, {0.0, 1.0, -0.0005, -1},
        {0.0, 1.0, 1e12, INT32_MAX},
    };
    for (const auto& c : cases) {
        CRecordingProgress progress;
        // Start sets the sub-range back to the full range, so it has to come before SetSubRange.
        progress.Start(1000, "");
        progress.SetSubRange(c.start, c.end);
        progress.SetFraction(c.fraction);
        ASSERT_EQ(progress.values.size(), 1u);
        EXPECT_EQ(progress.values[0], c.expected) << c.start << ".." << c.end << " at " << c.fraction;
        EXPECT_EQ(progress.GetLastValue(), c.expected);
    }
    CProgress plain;
    plain.SetSubRange(0.2, 1.7);
    EXPECT_DOUBLE_EQ(plain.GetSubRangeStart(), 0.2);
    EXPECT_DOUBLE_EQ(plain.GetSubRangeEnd(), 1.0);
    plain.Start(10, "");
    EXPECT_TRUE(plain.IsStarted());
    EXPECT_DOUBLE_EQ(plain.GetSubRangeStart(), 0.0);
    plain.Stop();
    EXPECT_FALSE(plain.IsStarted());
}

TEST(ProgressTest, BackgroundProgressBecomesServerReplies)
{
    CQueuedServer server;
    CProgressBackground progress(&server);
    progress.Start(1000, "");
    progress.SetSubRange(0.5, 1.0);
    progress.SetFraction(0.5);
    progress.SetMessage("Stage two");
    // Fetching the replies also empties the queue; the next fetch below finds only what was sent
    // since.
    auto replies = server.Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].GetType(), CThreadMessage::kProgress);
    // Replies count in ten-thousandths whatever range Start was given: 0.5 + 0.5 x 0.5 = 0.75, so
    // 7500.
    EXPECT_EQ(replies[0].object, 7500u);
    EXPECT_EQ(replies[1].GetType(), CThreadMessage::kStatus);
    EXPECT_STREQ(replies[1].GetText(), "Stage two");

    progress.Start(0, "");  // an empty range reports 0, not a division by zero
    progress.SetFraction(1.0);
    replies = server.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].object, 0u);
}

TEST(ProgressTest, CancelSeenOnceStaysUntilStartAndReachesChildren)
{
    CQueuedServer server;
    CProgressBackground progress(&server);
    CProgressBackground* child = progress.CreateChild();
    EXPECT_FALSE(progress.IsCancelled());
    EXPECT_FALSE(child->IsCancelled());
    // A single command is posted, and the first check takes it from the queue. The later checks
    // answer from the remembered state, and the child learns of it through its parent. Only one
    // kCancel reply goes out for all three checks.
    server.PostCommand(CThreadMessage(CThreadMessage::kCancel));
    EXPECT_TRUE(progress.IsCancelled());
    EXPECT_TRUE(progress.IsCancelled());
    EXPECT_TRUE(child->IsCancelled());
    auto replies = server.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].GetType(), CThreadMessage::kCancel);
    progress.Start(100, "");
    EXPECT_FALSE(progress.IsCancelled());
    // The child belongs to its parent, so the pointer must not be used after this.
    progress.DeleteChildren();

    // Without a server, reports go nowhere and cancelling can only be set directly. Passing false
    // does not take an earlier true back.
    CProgressBackground orphan(nullptr);
    orphan.SetFraction(0.5);
    orphan.SetMessage("nowhere");
    EXPECT_FALSE(orphan.IsCancelled());
    orphan.SetCancelled(true);
    orphan.SetCancelled(false);
    EXPECT_TRUE(orphan.IsCancelled());
}

TEST(ProgressTest, DisplayProgressSendsChangesOnly)
{
    auto delegate = std::make_shared<CRecordingDelegate>();
    CProgressMacNG progress(delegate);
    progress.Start(1000, "Rendering");
    EXPECT_FALSE(delegate->indeterminate);
    EXPECT_EQ(delegate->texts, (std::vector<std::string>{"Rendering"}));
    progress.UpdateValue(500);
    progress.UpdateValue(500);
    // The 0.0 comes from Start, and values go out as fractions of the range: 500 of 1000 is 0.5.
    // The second 500 is no change and is not sent.
    EXPECT_EQ(delegate->values, (std::vector<double>{0.0, 0.5}));
    delegate->cancelled = true;
    EXPECT_TRUE(progress.IsCancelled());
    // With cancelling disabled, the delegate's answer no longer counts, although it is still true.
    progress.SetCancelEnabled(false);
    EXPECT_FALSE(progress.IsCancelled());
    progress.Stop();
    // Stop sends -1, a value outside the 0 to 1 of real progress.
    EXPECT_EQ(delegate->values.back(), -1.0);
    EXPECT_EQ(delegate->captureCalls, 1);
    // A range of 0 has no fraction to show, so the display becomes indeterminate.
    progress.Start(0, "");
    EXPECT_TRUE(delegate->indeterminate);
    EXPECT_TRUE(progress.IsIndeterminate());

    CProgressMacNG silent(nullptr);
    silent.Start(10, "x");
    silent.UpdateValue(3);
    EXPECT_FALSE(silent.IsCancelled());
}

TEST(ProgressTest, TaskQueuesClampAndReportChangesOnly)
{
    CRecordingProgress progress;
    progress.Start(1000, "");
    CTaskQueues steps(&progress);
    steps.SetTotal(1000);
    // 900 + 250 would be 1150, so the report is held at the total of 1000.
    steps.SetProgressBase(900);
    steps.AdvanceProgress(250);
    EXPECT_EQ(progress.values, (std::vector<int32_t>{1000}));
    steps.SetProgressBase(0);
    steps.AdvanceProgress(0);
    steps.AdvanceProgress(0);
    EXPECT_EQ(progress.values, (std::vector<int32_t>{1000, 0}));
    // Three calls but two checks: the repeated 0 is neither reported nor followed by a question
    // about cancelling.
    EXPECT_EQ(progress.cancelChecks, 2);
    steps.SetProgressRange(300, 600);
    EXPECT_EQ(steps.GetProgressSpan(), 300);
    uint16_t done = 0, total = 0;
    steps.ReadProgress(done, total);
    // Setting a range also moves the current position to its start.
    EXPECT_EQ(done, 300);
    EXPECT_EQ(total, 1000);

    CTaskQueues alone;
    alone.AdvanceProgress(5);  // total 0: nothing to report into, no division by zero
    EXPECT_FALSE(alone.IsCancelled());
}

TEST(TaskMemcpyTest, CopiesEachPieceAndFeedsTheWriter)
{
    struct CWriter : CJpegWriter {
        void AddAvailableSamples(const uint16_t*, uint64_t count) override { counts.push_back(count); }
        std::vector<uint64_t> counts;  // read only after the thread has ended
    } writer;
    std::vector<uint8_t> source(8192), destination(8192, 0);
    std::iota(source.begin(), source.end(), uint8_t(1));
    CTaskManagerMac manager;
    auto task = std::make_shared<CTaskMemcpy>(destination.data(), source.data(), 0, &writer);
    task->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
    ASSERT_EQ(manager.CreateThread(task), 0);
    CThreadMessage reply;
    // The task is created with a length of 0, so its first pass copies nothing but still replies.
    // That reply must be taken off first, or it would be mistaken for the kQuit below.
    ASSERT_TRUE(task->GetReplyQueue()->GetWithTimeout(reply, kTimeoutMs));  // first pass: nothing
    CThreadMessage piece(CThreadMessage::kWork);
    // Offset and length are both 4096, so the first half of the destination must stay 0 and the
    // second half must be filled.
    piece.object = 4096;
    piece.SetValue(4096);
    task->PostCommand(piece);
    task->Finish();
    ASSERT_TRUE(task->GetReplyQueue()->GetWithTimeout(reply, kTimeoutMs));
    EXPECT_EQ(reply.GetType(), CThreadMessage::kQuit);
    EXPECT_TRUE(task->StopThread());
    EXPECT_TRUE(std::all_of(destination.begin(), destination.begin() + 4096, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(destination.begin() + 4096, destination.end(), source.begin() + 4096));
    // The writer hears only of the real piece, not of the empty first pass, and the count is in
    // bytes.
    EXPECT_EQ(writer.counts, (std::vector<uint64_t>{4096}));
}

TEST(AlertPresenterTest, HeadlessPresenterWritesToItsDescriptorAndTakesTheFirstButton)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        CHeadlessAlertPresenter presenter(fds[1]);
        presenter.Alert("Disk full");
        // Buttons are numbered from 1, and the one with an empty text is left out of the printed
        // list.
        EXPECT_EQ(presenter.AlertWithButtons("Replace?", "", "Keep", "", "Replace"), 1);
        EXPECT_TRUE(presenter.Confirm("Quit now?"));
        presenter.Notify("Capture", "", "saved");
    }
    // The write end has to be closed before reading; otherwise read would wait for more data and
    // never return 0 to end the loop.
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(got));
    close(fds[0]);
    EXPECT_EQ(text,
              "Alert: Disk full\nAlert: Replace? [Keep | Replace] -> Keep\nQuestion: Quit now? -> OK\n"
              "Notification: Capture: saved\n");
    EXPECT_NE(GetAlertPresenter(), nullptr);
}
