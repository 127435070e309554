// The planes' blocks kept by each thread: reuse by size, zero-filled again when handed out,
// the frees that keep a thread's memory from growing, the bound, and the threads kept apart.
// Every case runs on a thread of its own, which starts with nothing kept.

#include "processing/demosaic_interp/PlaneBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

template <class Job>
void OnNewThread(Job job)
{
    std::thread t(job);
    t.join();
}

constexpr size_t kMiB = size_t(1) << 20;

TEST(PlaneBlocks, KeptBlocksAreReusedByTheirSizeAndZeroFilledAgain)
{
    const struct {
        size_t given, asked;
        bool reused;
    } cases[] = {
        {kMiB, kMiB, true},
        {kMiB + kMiB / 4, kMiB, true},  // a quarter more serves
        {kMiB + kMiB / 2, kMiB, false},
        {kMiB, kMiB + 16, false},  // smaller never serves
        {4096, 4096, true},
    };
    for (const auto& c : cases)
        OnNewThread([&] {
            size_t capacity = 0;
            auto* first = static_cast<uint8_t*>(planeblocks::Take(c.given, capacity));
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(capacity, c.given);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(first) & 15, 0u);
            std::memset(first, 0xA5, c.given);
            planeblocks::Give(first, capacity);
            EXPECT_EQ(planeblocks::KeptBytes(), c.given);
            auto* second = static_cast<uint8_t*>(planeblocks::Take(c.asked, capacity));
            ASSERT_NE(second, nullptr);
            // A fresh block may come at the freed one's address: the capacity tells them apart.
            EXPECT_EQ(capacity, c.reused ? c.given : c.asked) << c.given << " for " << c.asked;
            if (c.reused) {
                EXPECT_EQ(second, first);
            }
            EXPECT_TRUE(std::all_of(second, second + c.asked, [](uint8_t v) { return v == 0; }))
                << c.given << " for " << c.asked;
            planeblocks::Give(second, capacity);
        });
}

TEST(PlaneBlocks, AMissFreesKeptBlocksOfItsSizeFirst)
{
    OnNewThread([] {
        // Three blocks of 1 MiB kept; 2 MiB that none serves frees the two oldest first.
        void* blocks[3];
        size_t capacity = 0;
        for (void*& b : blocks)
            b = planeblocks::Take(kMiB, capacity);
        for (void* b : blocks)
            planeblocks::Give(b, kMiB);
        EXPECT_EQ(planeblocks::KeptBytes(), 3 * kMiB);
        void* big = planeblocks::Take(2 * kMiB, capacity);
        EXPECT_EQ(planeblocks::KeptBytes(), kMiB);
        size_t reusedCapacity = 0;
        EXPECT_EQ(planeblocks::Take(kMiB, reusedCapacity), blocks[2]);
        planeblocks::Give(blocks[2], reusedCapacity);
        planeblocks::Give(big, capacity);
        EXPECT_EQ(planeblocks::KeptBytes(), 3 * kMiB);
    });
}

TEST(PlaneBlocks, BoundedAndKeptApartByThread)
{
    OnNewThread([] {
        // Blocks past the bound push the oldest out; one larger than the bound is freed.
        const size_t block = planeblocks::kKeptBytes / 4 + 1;
        size_t capacity = 0;
        void* blocks[5];
        for (void*& b : blocks)
            b = planeblocks::Take(block, capacity);
        for (void* b : blocks)
            planeblocks::Give(b, block);
        EXPECT_EQ(planeblocks::KeptBytes(), 3 * block);
        void* huge = planeblocks::Take(planeblocks::kKeptBytes + 1, capacity);
        ASSERT_NE(huge, nullptr);
        planeblocks::Give(huge, capacity);
        EXPECT_LE(planeblocks::KeptBytes(), planeblocks::kKeptBytes);
        // Another thread starts with none of them.
        OnNewThread([] { EXPECT_EQ(planeblocks::KeptBytes(), 0u); });
    });
}

TEST(PlaneBlocks, PlanesGiveTheirBlocksBack)
{
    OnNewThread([] {
        const int16_t* first = nullptr;
        {
            planeblocks::tPlane<int16_t> p = planeblocks::NewPlane<int16_t>(1000);
            ASSERT_NE(p, nullptr);
            std::fill_n(p.get(), 1000, int16_t(-7));
            first = p.get();
        }
        EXPECT_EQ(planeblocks::KeptBytes(), 2000u);
        planeblocks::tPlane<int16_t> again = planeblocks::NewPlane<int16_t>(900);
        EXPECT_EQ(again.get(), first);
        EXPECT_TRUE(std::all_of(again.get(), again.get() + 900, [](int16_t v) { return v == 0; }));
        EXPECT_EQ(planeblocks::NewPlane<int16_t>(0), nullptr);
    });
}

}  // namespace
