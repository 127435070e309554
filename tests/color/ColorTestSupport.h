#pragma once
// A "Colormaps" folder of the test's own resources folder, LUT files written into it by
// Python's plistlib, and debug keys set for one scope.

#include "core/foundation/DebugManager.h"
#include "support/DebugKeys.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/ImageServices.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/rawimage/RawImageFileDngServices.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageCorrectionObjects.h"
#include "processing/color/ColorServices.h"
#include "processing/core/ProcessParams.h"
#include "processing/tone/GradationFilter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ColorTest {

/// The resources folder of this test process (under its own HOME), made the program's
/// resources folder before the stream factory records it. The factory records its folders
/// once per process, so a test that starts it first (for the user's profile folder, say)
/// would leave the program reading the source tree's resources while these tests write
/// into their own: that is refused here rather than left to read other files.
inline std::string ResourcesFolder()
{
    static const std::string folder = [] {
        const std::string path = std::string(std::getenv("HOME")) + "/resources";
        std::filesystem::create_directories(path + "/Colormaps");
        setenv("LUMIGRADE_RESOURCES", path.c_str(), 1);
        InitStreamFactory();
        const std::string recorded = GetResourcesFolderSpec().GetFullPath();
        if (recorded != path) {
            std::fprintf(stderr, "the stream factory was started with the resources folder %s before %s\n",
                         recorded.c_str(), path.c_str());
            std::abort();
        }
        return path;
    }();
    return folder;
}

/// Starts the stream factory on this process's resources folder before the first test of
/// the program runs, whichever test comes first when the whole program runs in one process.
class ResourcesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ResourcesFolder(); }
};

inline ::testing::Environment* const kResourcesEnvironment =
    ::testing::AddGlobalTestEnvironment(new ResourcesEnvironment);

inline std::string ColormapPath(const std::string& name) { return ResourcesFolder() + "/Colormaps/" + name; }

/// Writes the name list: one "key name" line per entry.
inline void WriteNameList(const std::vector<std::pair<unsigned, std::string>>& rows)
{
    std::ofstream out(ColormapPath("LUTFileNames.txt"));
    out << "# test list\n";
    for (const auto& [key, name] : rows)
        out << key << " " << name << "\n";
}

/// Writes a LUT file with plistlib from the JSON of its keys.
inline void WriteLut(const std::string& name, const std::string& json)
{
    const std::string script = std::string(LG_TEST_SOURCE_DIR) + "/tests/color/LutWriter.py";
    const std::string file = ColormapPath(name);
    std::filesystem::remove(file);
    const std::string command = "python3 '" + script + "' '" + file + "' '" + json + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

using ScopedKeys = lgtest::ScopedKeys;

/// The colour services registered for one scope and removed again, so that no test sees
/// services another test of the same process left behind.
class ScopedColorServices {
public:
    ScopedColorServices() { RegisterColorServices(); }
    ~ScopedColorServices()
    {
        SetProfileKindService(nullptr);
        SetCLCalibrationMaker(nullptr);
        SetRawColorCorrectionMaker(nullptr);
        SetColorTempConversionMaker(nullptr);
        SetWhiteBalanceService(nullptr);
        SetColorTemperatureGains(nullptr);
        SetColorTableService(nullptr);
    }
    ScopedColorServices(const ScopedColorServices&) = delete;
    ScopedColorServices& operator=(const ScopedColorServices&) = delete;
};

}  // namespace ColorTest
