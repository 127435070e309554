/*
 * Checks the message that threads hand to each other and the queue that carries it. The first test
 * fixes what a message owns: its text is a private copy, and setting a number drops that text. The
 * queue tests then post such messages and take them out, first on one thread, then with four
 * senders against one receiver.
 */
#include "core/foundation/ThreadMessage.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace {

TEST(ThreadMessage, TextsBelongToCancelAndStatusOnly)
{
    CThreadMessage status(CThreadMessage::kStatus);
    status.SetText("Reading");
    status.object = 0x80C80003;
    // The copy is taken before the source text changes, so shared storage would make it read
    // "changed".
    CThreadMessage copy = status;
    status.SetText("changed");
    EXPECT_STREQ(copy.GetText(), "Reading");  // its own copy
    EXPECT_EQ(copy.object, 0x80C80003u);

    CThreadMessage progress(CThreadMessage::kProgress);
    progress.SetText("dropped");
    EXPECT_EQ(progress.GetText(), nullptr);

    CThreadMessage work(CThreadMessage::kWork);
    work.object = 42;
    work.SetValue(7);
    CThreadMessage workCopy(work);
    EXPECT_EQ(workCopy.object, 42u);
    EXPECT_EQ(workCopy.GetValue(), 7u);
    EXPECT_EQ(workCopy.GetText(), nullptr);

    CThreadMessage cancel(CThreadMessage::kCancel);
    EXPECT_EQ(cancel.AdoptText(std::make_unique<std::string>("Cancelled")), CThreadMessage::kCancel);
    EXPECT_STREQ(cancel.GetText(), "Cancelled");
    cancel.SetValue(3);
    EXPECT_EQ(cancel.GetText(), nullptr);

    CThreadMessage self(CThreadMessage::kStatus);
    self.SetText("same");
    CThreadMessage& alias = self;
    // With alias naming self, an assignment that released the old text before copying it would
    // lose "same".
    self = alias;
    EXPECT_STREQ(self.GetText(), "same");

    CThreadMessage withRect(CThreadMessage::kWork, CXRect(1, 2, 3, 4));
    EXPECT_EQ(withRect.GetRect(), CXRect(1, 2, 3, 4));
}

TEST(ThreadMessageQueue, FifoAndEmptyGet)
{
    CThreadMessageQueueMac queue;
    CThreadMessage out(CThreadMessage::kProgress);
    out.object = 99;
    // Without waiting, an empty queue returns false and sets the type to kNone, so a stale type
    // can't pass for a message.
    EXPECT_FALSE(queue.Get(out, false));
    EXPECT_EQ(out.GetType(), CThreadMessage::kNone);
    EXPECT_EQ(out.object, 99u);  // other fields untouched

    CThreadMessage status(CThreadMessage::kStatus);
    status.SetText("status text");
    for (uint32_t type : {CThreadMessage::kCancel, CThreadMessage::kWork})
        queue.Post(CThreadMessage(type));
    queue.Post(status);
    status.SetText("poster keeps its own");
    std::vector<uint32_t> types;
    std::string text;
    while (queue.Get(out, false)) {
        types.push_back(out.GetType());
        if (out.GetText() != nullptr)
            text = out.GetText();
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{1, 4, 6}));
    EXPECT_EQ(text, "status text");
}

TEST(ThreadMessageQueue, EveryMessageOnceAndInOrderPerSender)
{
    constexpr int kSenders = 4;
    constexpr uint64_t kEach = 2000;
    CThreadMessageQueueMac queue;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&queue, s] {
            for (uint64_t i = 0; i < kEach; ++i) {
                CThreadMessage m(CThreadMessage::kProgress);
                // Sender in the high 32 bits, index in the low: sender 3, index 5 gives
                // 0x300000005. The cast comes first because a 32-bit int can't be shifted that
                // far.
                m.object = static_cast<uint64_t>(s) << 32 | i;
                queue.Post(m);
            }
        });
    }
    std::map<uint64_t, uint64_t> next;  // sender -> next expected index
    CThreadMessage m;
    // 8000 gets match 8000 posts, so the blocking call waits forever only if a message is lost.
    for (uint64_t received = 0; received < kSenders * kEach; ++received) {
        ASSERT_TRUE(queue.Get(m, true));  // blocks until a sender posts
        uint64_t sender = m.object >> 32, index = m.object & 0xFFFFFFFF;
        ASSERT_EQ(index, next[sender]) << "sender " << sender;
        ++next[sender];
    }
    // Joined before the last Get, so no sender can still add a message.
    for (auto& t : senders)
        t.join();
    EXPECT_FALSE(queue.Get(m, false));
    for (int s = 0; s < kSenders; ++s)
        EXPECT_EQ(next[static_cast<uint64_t>(s)], kEach);
}

}  // namespace
