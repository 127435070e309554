#include "platform/paths/Paths.h"
#include "platform/plist/UserDefaults.h"
#include "platform/runloop/RunLoop.h"
#include "support/HostilePlists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>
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

// Registered defaults answer for absent keys and never reach the file, however often the
// domain is written.
TEST(UserDefaults, RegisteredDefaultsAreNeverWritten)
{
    CUserDefaults::ResetAll();
    auto d = CUserDefaults::ForDomain("com.lumigrade.registered");
    ASSERT_NE(d, nullptr);
    PropertyList::Dictionary defaults;
    defaults["ColorTemperature"] = PropertyList::Value::Integer(5500);
    defaults["AllowRemote"] = PropertyList::Value::Boolean(true);
    d->RegisterDefaults(defaults);
    EXPECT_EQ(d->CopyValue("ColorTemperature")->AsInteger(), 5500);
    d->SetValue("Tint", PropertyList::Value::Integer(4));
    d->SetValue("AllowRemote", PropertyList::Value::Boolean(false));
    EXPECT_FALSE(d->CopyValue("AllowRemote")->AsBoolean());  // a stored value wins
    ASSERT_TRUE(d->Synchronize());
    d->RemoveValue("AllowRemote");
    EXPECT_TRUE(d->CopyValue("AllowRemote")->AsBoolean());  // the registered one shows again

    std::ifstream file(d->GetFilePath(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<key>Tint</key>"), std::string::npos);
    EXPECT_EQ(text.find("ColorTemperature"), std::string::npos);
    CUserDefaults::ResetAll();
    auto again = CUserDefaults::ForDomain("com.lumigrade.registered");
    EXPECT_FALSE(again->CopyValue("ColorTemperature").has_value());
    EXPECT_FALSE(again->CopyValue("AllowRemote")->AsBoolean());
    CUserDefaults::ResetAll();
}

// An observer runs on the main loop, once for every change of its key's value, and not for
// a set that changes nothing, for other keys, or after it was removed.
TEST(UserDefaults, ObserverRunsOncePerChangeOnTheLoop)
{
    CRunLoop loop;
    CRunLoop::SetMain(&loop);
    CUserDefaults::ResetAll();
    auto d = CUserDefaults::ForDomain("com.lumigrade.observed");
    PropertyList::Dictionary defaults;
    defaults["AllowRemote"] = PropertyList::Value::Boolean(false);
    d->RegisterDefaults(defaults);
    std::vector<bool> seen;
    int offLoop = 0;
    CUserDefaults::ObserverToken token = d->AddObserver("AllowRemote", [&](const std::string& key) {
        EXPECT_EQ(key, "AllowRemote");
        if (!loop.IsLoopThread())
            ++offLoop;
        seen.push_back(d->CopyValue("AllowRemote")->AsBoolean());
    });
    ASSERT_NE(token, 0u);
    EXPECT_EQ(d->AddObserver("AllowRemote", nullptr), 0u);

    d->SetValue("AllowRemote", PropertyList::Value::Boolean(false));  // same as the registered value
    d->SetValue("MobilePort", PropertyList::Value::Integer(50002));
    EXPECT_TRUE(seen.empty());  // nothing runs before the loop does
    // Posted calls run in order: once the marker has run, anything queued before it has too.
    auto drain = [&loop] {
        bool drained = false;
        loop.Post([&drained] { drained = true; });
        return loop.RunUntil([&drained] { return drained; }, 5000);
    };
    EXPECT_TRUE(drain());
    EXPECT_TRUE(seen.empty());

    std::thread other([&] { d->SetValue("AllowRemote", PropertyList::Value::Boolean(true)); });
    other.join();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(loop.RunUntil([&] { return seen.size() == 1; }, 5000));
    d->SetValue("AllowRemote", PropertyList::Value::Boolean(true));
    d->RemoveValue("AllowRemote");
    EXPECT_TRUE(loop.RunUntil([&] { return seen.size() == 2; }, 5000));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_EQ(offLoop, 0);

    d->SetValue("AllowRemote", PropertyList::Value::Boolean(true));
    d->RemoveObserver(token);  // the change was queued before: it must not run either
    EXPECT_TRUE(drain());
    EXPECT_EQ(seen.size(), 2u);
    CRunLoop::SetMain(nullptr);
    CUserDefaults::ResetAll();
}

}  // namespace
