// The raw file layer's hold on the program's preview cache controller: installed once,
// released at the end of the run, never deleted under a caller still using it.

#include "core/rawimage/PreviewCacheController.h"
#include "core/rawimage/RawImageFile.h"

#include <gtest/gtest.h>

namespace {

class CCountingController : public CPreviewCacheController {
public:
    explicit CCountingController(int* deleted) : fDeleted(deleted) {}
    ~CCountingController() override { ++*fDeleted; }

private:
    int* fDeleted;
};

TEST(PreviewCacheController, ReleaseDeletesTheControllerOnceAndClearsTheGlobal)
{
    int deleted = 0;
    SetPreviewCacheController(std::make_unique<CCountingController>(&deleted));
    ASSERT_NE(GetPreviewCacheController(), nullptr);

    CRawImageFile::ReleasePreviewCacheController();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(GetPreviewCacheController(), nullptr);

    // A second release, or one without a controller, does nothing.
    CRawImageFile::ReleasePreviewCacheController();
    EXPECT_EQ(deleted, 1);
}

TEST(PreviewCacheController, ANewControllerReplacesTheOldAndAUserKeepsItsOwnAlive)
{
    int first = 0;
    int second = 0;
    SetPreviewCacheController(std::make_unique<CCountingController>(&first));
    std::shared_ptr<CPreviewCacheController> user = GetPreviewCacheController();
    SetPreviewCacheController(std::make_unique<CCountingController>(&second));
    // The global holds the new one; the old one lives as long as its user holds it.
    EXPECT_EQ(first, 0);
    EXPECT_NE(GetPreviewCacheController(), user);
    user.reset();
    EXPECT_EQ(first, 1);

    CRawImageFile::ReleasePreviewCacheController();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(GetPreviewCacheController(), nullptr);
}

}  // namespace
