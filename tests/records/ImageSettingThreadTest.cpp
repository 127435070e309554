// A setting read from a keyed archive is shared with task threads before anyone has asked
// for its correction: the first requests may come from several threads at once, and they
// must all get the one correction decoded once.

#include "core/records/ImageSetting.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(ImageSettingThreadTest, EightThreadsDecodeOnePendingCorrection)
{
    for (int round = 0; round < 20; ++round) {
        auto correction = std::make_unique<CImageCorrection>();
        correction->Contrast = 9;
        CImageSetting source(std::move(correction), std::make_unique<CImageDescription>());
        CKeyCoderMac archive;
        source.WriteKeys(archive);
        auto shared = std::make_shared<CImageSetting>();
        shared->ReadKeys(archive);
        ASSERT_TRUE(shared->HasPendingCorrection());

        constexpr int kThreads = 8;
        std::vector<CImageCorrection*> seen(kThreads, nullptr);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                seen[i] = shared->GetCorrection();
            });
        }
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_NE(seen[i], nullptr);
            EXPECT_EQ(seen[i], seen[0]);
        }
        EXPECT_EQ(seen[0]->Contrast, 9);
        EXPECT_FALSE(shared->HasPendingCorrection());
    }
}

}  // namespace
