/*
 * Checks the mutex from a second thread, since its holder may lock again and so cannot tell that
 * it is taken. Each helper thread is joined before its result is read.
 */
#include "core/foundation/Mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Mutex, RecursiveAndTryLock)
{
    CMutexMac m;
    ASSERT_TRUE(m.Lock(true));
    EXPECT_TRUE(m.Lock(false));  // the holder may lock again
    // Starts as true, so that false can only come from the refused attempt.
    bool otherGot = true;
    std::thread([&] { otherGot = m.Lock(false); }).join();
    EXPECT_FALSE(otherGot);
    EXPECT_EQ(m.Unlock(), 0);
    std::thread([&] { otherGot = m.Lock(false); }).join();
    EXPECT_FALSE(otherGot);  // still held once
    EXPECT_EQ(m.Unlock(), 0);
    std::thread([&] {
        otherGot = m.Lock(false);
        // The thread that got the lock must release it itself before it ends.
        if (otherGot)
            m.Unlock();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(Mutex, ProtectorLocksForItsScope)
{
    auto m = CMutexMac::Create();
    {
        CMutexProtector guard(m.get());
        bool otherGot = true;
        std::thread([&] { otherGot = m->Lock(false); }).join();
        EXPECT_FALSE(otherGot);
    }
    bool otherGot = false;
    std::thread([&] {
        otherGot = m->Lock(false);
        if (otherGot)
            m->Unlock();
    }).join();
    EXPECT_TRUE(otherGot);
    CMutexProtector none(nullptr);  // locks nothing
}

}  // namespace
