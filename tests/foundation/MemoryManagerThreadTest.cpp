#include "core/foundation/MemoryBuffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1048576;

class MemoryManagerThreadTest : public ::testing::Test {
protected:
    void TearDown() override { CMemoryManager::SetHeapSize(0); }
};

// Threads allocate and free large blocks at once; a block that two threads were handed
// together would show the other thread's mark.
TEST_F(MemoryManagerThreadTest, BlocksHandedToThreadsNeverOverlap)
{
    ASSERT_EQ(CMemoryManager::SetHeapSize(80 * kMiB), kVarOK);
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &clashes] {
            for (int round = 0; round < kRounds; ++round) {
                uint8_t* block = CMemoryManager::AllocateBytes(17 * kMiB);
                if (block == nullptr) {
                    ++clashes;
                    continue;
                }
                const auto mark = static_cast<uint8_t>(t * 64 + round);
                std::memset(block, mark, 4096);
                std::this_thread::yield();
                for (size_t i = 0; i < 4096; i += 512) {
                    if (block[i] != mark)
                        ++clashes;
                }
                CMemoryManager::FreeBytes(&block);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(clashes.load(), 0);
}

// The heap-full fall-back leaves the mutex free: another thread can still use the heap.
TEST_F(MemoryManagerThreadTest, HeapFullReleasesTheMutex)
{
    ASSERT_EQ(CMemoryManager::SetHeapSize(20 * kMiB), kVarOK);
    uint8_t* heapBlock = CMemoryManager::AllocateBytes(20 * kMiB);
    uint8_t* fallBack = CMemoryManager::AllocateBytes(20 * kMiB);
    ASSERT_NE(fallBack, nullptr);
    auto other = std::async(std::launch::async, [&] {
        CMemoryManager::FreeBytes(&heapBlock);
        return CMemoryManager::AllocateBytes(20 * kMiB);
    });
    // Generous: only a mutex that was never released makes this wait run out.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    uint8_t* again = other.get();
    EXPECT_NE(again, nullptr);
    CMemoryManager::FreeBytes(&again);
    CMemoryManager::FreeBytes(&fallBack);
}

}  // namespace
