#include "platform/paths/Paths.h"
#include "platform/plist/UserDefaults.h"
#include "support/HostilePlists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(UserDefaults, DomainNamesCannotLeaveTheSettingsFolder)
{
    for (const char* bad : {"", "../escape", "a/b", ".hidden"})
        EXPECT_EQ(CUserDefaults::ForDomain(bad), nullptr) << bad;
    auto good = CUserDefaults::ForDomain("com.lumigrade.paths");
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->GetFilePath(), Paths::ConfigFolder() + "/com.lumigrade.paths.plist");
    EXPECT_EQ(CUserDefaults::ForDomain("com.lumigrade.paths"), good);  // one store per domain
}

// A settings file nested far too deep behind end tags that only a byte count sees is read as
// holding nothing, without a crash.
TEST(UserDefaults, DeepNestingBehindHiddenEndTagsIsRefused)
{
    std::string folder = Paths::ConfigFolder();
    ASSERT_TRUE(Paths::MakeFolders(folder));
    for (const auto& trick : lgtest::NestingTricks()) {
        std::ofstream(folder + "/com.lumigrade.nested.plist", std::ios::binary) << trick.text;
        CUserDefaults::ResetAll();
        testing::internal::CaptureStderr();
        auto d = CUserDefaults::ForDomain("com.lumigrade.nested");
        EXPECT_NE(testing::internal::GetCapturedStderr().find("PropertyList::Parse() XML"), std::string::npos)
            << trick.name;
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->GetKeys().empty()) << trick.name;
    }
    CUserDefaults::ResetAll();
}

TEST(UserDefaults, FailedWriteKeepsTheOldFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    std::string folder = Paths::ConfigFolder();
    ASSERT_TRUE(Paths::MakeFolders(folder));
    CUserDefaults::ResetAll();
    auto d = CUserDefaults::ForDomain("com.lumigrade.ro");
    d->SetValue("v", PropertyList::Value::Integer(1));
    ASSERT_TRUE(d->Synchronize());
    chmod(folder.c_str(), 0500);
    d->SetValue("v", PropertyList::Value::Integer(2));
    EXPECT_FALSE(d->Synchronize());
    chmod(folder.c_str(), 0700);
    CUserDefaults::ResetAll();
    auto again = CUserDefaults::ForDomain("com.lumigrade.ro");
    EXPECT_EQ(again->CopyValue("v")->AsInteger(), 1);
}

TEST(UserDefaults, UnwritableTargetReportsFailure)
{
    std::string folder = Paths::ConfigFolder();
    ASSERT_TRUE(Paths::MakeFolders(folder));
    // A folder where the file should be: the rename cannot replace it.
    std::string path = folder + "/com.lumigrade.blocked.plist";
    fs::create_directories(path + "/inner");
    CUserDefaults::ResetAll();
    auto d = CUserDefaults::ForDomain("com.lumigrade.blocked");
    d->SetValue("v", PropertyList::Value::Integer(1));
    EXPECT_FALSE(d->Synchronize());
    EXPECT_TRUE(fs::is_directory(path));
    size_t stray = 0;
    for (const auto& e : fs::directory_iterator(folder))
        stray += e.path().filename().string().find(".XXXXXX") != std::string::npos ||
                 e.path().filename().string().find("blocked.plist.") != std::string::npos;
    EXPECT_EQ(stray, 0u);
}

}  // namespace
