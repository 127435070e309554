// The fix stack, filled from several threads while it is emptied.

#include "core/metadata/GPSHelper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Pop hands out the oldest fix first, despite the class name, and returns false without waiting
// when there is none; the second half lets four threads push while this one pops.
TEST(GPSStack, OldestFixFirstAndSafeAcrossThreads)
{
    CGPSStack stack;
    sGPSFix a, b, out;
    a.valid = b.valid = true;
    a.altitude = 1;
    b.altitude = 2;
    stack.Push(&a);
    stack.Push(&b);
    ASSERT_TRUE(stack.Pop(out));
    EXPECT_EQ(out.altitude, 1);
    ASSERT_TRUE(stack.Pop(out));
    EXPECT_EQ(out.altitude, 2);
    EXPECT_FALSE(stack.Pop(out));
    EXPECT_FALSE(out.valid);
    sGPSFix invalid;
    stack.Push(&invalid);
    EXPECT_FALSE(stack.Pop(out)) << "a fix without a position is taken but not reported";
    stack.Push(&a);
    stack.Push(nullptr);
    EXPECT_FALSE(stack.Pop(out)) << "pushing no fix empties the stack";

    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t)
        pushers.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                stack.Push(&a);
        });
    int popped = 0;
    // 4 * 500 pushes make 2000 fixes. An empty pop just repeats the loop, so a fix lost between
    // the threads would keep it from ending.
    while (popped < 2000) {
        sGPSFix fix;
        if (stack.Pop(fix))
            ++popped;
    }
    for (auto& thread : pushers)
        thread.join();
    EXPECT_FALSE(stack.Pop(out));
}

}  // namespace
