// The shared catalogue: read once, whichever thread asks first.
#include "camera/catalogues/CatalogueData.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(CatalogueData, SharedCopyIsLoadedOnceForAllThreads)
{
    // Sized before the threads start, so each thread writes its own slot and no lock is needed.
    std::vector<const sCatalogueData*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &GetCatalogueData(); });
    for (std::thread& t : threads)
        t.join();
    // A set keeps equal addresses once, so size 1 means all eight threads got the same object.
    EXPECT_EQ(std::set<const sCatalogueData*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_FALSE(seen[0]->bodyWords.empty());
}

}  // namespace
