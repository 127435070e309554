#pragma once
// Gives a test program a support folder of its own test: CTest runs each test in its own
// process, so tests that write key and log files in parallel never meet.

#include "core/foundation/StreamFactory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lgtest {

/// Points the support folder into a folder named after the running test (when the stream
/// factory is not yet made), removes what earlier tests of this process left there, and
/// returns its path.
inline std::filesystem::path FreshSupportFolder()
{
    if (gStreamFactory == nullptr) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        const char* data = std::getenv("XDG_DATA_HOME");
        std::string folder = std::string(data != nullptr ? data : "/tmp") + "/" + name;
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        InitStreamFactory();
    }
    std::filesystem::path support = GetSupportFolderSpec().GetFullPath();
    std::filesystem::remove_all(support);
    std::filesystem::create_directories(support);
    return support;
}

inline std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace lgtest
