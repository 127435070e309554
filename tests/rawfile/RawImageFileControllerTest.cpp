/*
 * Checks how a controller hands file events to its listeners: in order of registration, without
 * the sender, while the list changes and from several threads at once. The listener Record stores
 * what it hears in one shared list under a mutex, and TakeHeard moves that list out and leaves it
 * empty. A test therefore empties the list, sends a notification and compares what arrived.
 * Addresses of plain integers serve as user pointers, which tell the registrations apart. A
 * separate test covers the settings and size count of the preview cache.
 */
#include "core/foundation/FileReference.h"
#include "core/rawfile/RawImageFileController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the paths as strings, because the file references are only lent for the call. A null
// second file becomes an empty string.
struct sHeard {
    int32_t event;
    std::string path;
    std::string second;
    void* sender;
    void* user;
};

std::mutex gHeardMutex;
std::vector<sHeard> gHeard;

void Record(int32_t event, const CFileSpec& file, const CFileSpec* second, void* sender, void* user)
{
    std::lock_guard<std::mutex> lock(gHeardMutex);
    gHeard.push_back({event, file.GetFullPath(), second ? second->GetFullPath() : "", sender, user});
}

std::vector<sHeard> TakeHeard()
{
    // Copying and clearing happen under one lock, so no call is lost or returned twice.
    std::lock_guard<std::mutex> lock(gHeardMutex);
    return std::exchange(gHeard, {});
}

TEST(RawImageFileController, ListenersHearOthersInOrder)
{
    CRawImageFileController controller(nullptr);
    int a = 0, b = 0, c = 0;
    controller.AddListener(Record, &a);
    controller.AddListener(Record, &b);
    controller.AddListener(Record, &c);
    CFileSpec file("/x/A.3FR", true), moved("/y/B.3FR", true);
    TakeHeard();
    // The sender is the second listener's user pointer, so that listener is left out and only a
    // and c hear of the move.
    controller.NotifyListeners(CRawImageFileController::kFileMoved, file, &moved, &b);
    auto heard = TakeHeard();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].user, &a);
    EXPECT_EQ(heard[1].user, &c);
    EXPECT_EQ(heard[0].event, 2);
    EXPECT_EQ(heard[0].path, "/x/A.3FR");
    EXPECT_EQ(heard[0].second, "/y/B.3FR");
    EXPECT_EQ(heard[0].sender, &b);

    // A pair registered twice loses only its first registration.
    controller.AddListener(Record, &a);
    // The list goes from a, b, c, a to b, c, a and then to b, a, which is the order heard below.
    controller.RemoveListener(&a);
    controller.RemoveListener(&c);
    controller.RemoveListener(&c);  // none left: nothing happens
    controller.NotifyListeners(CRawImageFileController::kFileChanged, file, nullptr, nullptr);
    heard = TakeHeard();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].user, &b);
    EXPECT_EQ(heard[1].user, &a);
    EXPECT_EQ(heard[1].second, "");
}

CRawImageFileController* gController = nullptr;
int gAddedUser = 0;

// Registers another listener and removes itself while it is being called.
void Reregister(int32_t event, const CFileSpec& file, const CFileSpec* second, void* sender, void* user)
{
    // Records first, so the call is counted although the listener removes itself before it
    // returns. gController must be set before the notification.
    Record(event, file, second, sender, user);
    for (int i = 0; i < 50; ++i)
        gController->AddListener(Record, &gAddedUser);
    gController->RemoveListener(user);
}

TEST(RawImageFileController, ListenersMayChangeTheListDuringANotification)
{
    CRawImageFileController controller(nullptr);
    gController = &controller;
    int first = 0, last = 0;
    controller.AddListener(Reregister, &first);
    controller.AddListener(Record, &last);
    CFileSpec file("/x/A.3FR", true);
    TakeHeard();
    controller.NotifyListeners(CRawImageFileController::kFileRemoved, file, nullptr, nullptr);
    auto heard = TakeHeard();
    ASSERT_EQ(heard.size(), 2u) << "the call goes on over the list as it was";
    EXPECT_EQ(heard[0].user, &first);
    EXPECT_EQ(heard[1].user, &last);
    controller.NotifyListeners(CRawImageFileController::kFileRemoved, file, nullptr, nullptr);
    // Reregister is gone by now: 50 added registrations and the one of last make 51 calls.
    EXPECT_EQ(TakeHeard().size(), 51u) << "the changes hold from the next notification on";
    gController = nullptr;
}

TEST(RawImageFileController, PreviewCache)
{
    CRawImageFileController controller(CMutexMac::Create());
    CImageCacheTemplate<unsigned char>& cache = controller.GetPreviewCache();
    EXPECT_EQ(cache.GetName(), "8 bit Preview");
    EXPECT_EQ(cache.GetDefaultComponents(), 3u);
    EXPECT_EQ(cache.GetMaxSize(), 400000000u);
    EXPECT_NE(cache.GetMutex(), nullptr);
    // 4 x 3 pixels of three 8-bit components make the 36 bytes that the cache counts below.
    auto pixels = std::make_unique<unsigned char[]>(4 * 3 * 3);
    EXPECT_EQ(cache.AddItem("/x/A.3FR", 4, 3, pixels, 0, 0, true), 0);
    EXPECT_EQ(cache.GetTotalSize(), 36u);
}

TEST(RawImageFileController, ThreadsNotifyWhileListenersComeAndGo)
{
    CRawImageFileController controller(nullptr);
    std::atomic<int> calls{0};
    // The lambda captures nothing so that it can be passed as a plain function, and reaches the
    // counter through this static pointer. It is set before a thread starts.
    static std::atomic<int>* counter = nullptr;
    counter = &calls;
    auto count = [](int32_t, const CFileSpec&, const CFileSpec*, void*, void*) { counter->fetch_add(1); };
    int users[8] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it; each of these threads adds and removes
        // only its own user pointer.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                controller.AddListener(count, &users[t]);
                controller.RemoveListener(&users[t]);
            }
        });
        threads.emplace_back([&] {
            CFileSpec file("/x/A.3FR", true);
            for (int i = 0; i < 500; ++i)
                controller.NotifyListeners(CRawImageFileController::kFileChanged, file, nullptr, nullptr);
        });
    }
    for (auto& t : threads)
        t.join();
    controller.AddListener(count, &users[7]);
    // How many calls arrive while the threads run depends on timing, so only the step after they
    // have ended is checked. A registration left behind would make it larger than 1.
    int before = calls.load();
    controller.NotifyListeners(CRawImageFileController::kFileChanged, CFileSpec("/x", true), nullptr, nullptr);
    EXPECT_EQ(calls.load(), before + 1) << "only the remaining listener is left";
}

}  // namespace
