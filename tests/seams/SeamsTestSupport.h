#pragma once
// Helpers of the custom-white tests: grids built from per-point levels, debug keys set for the
// length of a scope, property-list files written and read, and Python's plistlib as the
// outside reader.

#include "core/foundation/DebugManager.h"
#include "support/DebugKeys.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "processing/seams/CustomWhite.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cwtest {

using ScopedKeys = lgtest::ScopedKeys;

/// A grid of width x height points whose channel k at point p is levels[k][p].
inline std::vector<uint16_t> Grid(int32_t width, int32_t height, const std::vector<std::vector<uint16_t>>& levels)
{
    std::vector<uint16_t> grid(size_t(width) * size_t(height) * 4);
    for (size_t p = 0; p < size_t(width) * size_t(height); ++p)
        for (size_t k = 0; k < 4; ++k)
            grid[4 * p + k] = levels[k][p];
    return grid;
}

/// A grid whose four channels hold the same level per point.
inline std::vector<uint16_t> GreyGrid(int32_t width, int32_t height, const std::vector<uint16_t>& levels)
{
    return Grid(width, height, {levels, levels, levels, levels});
}

/// The archive as an XML property list file.
inline void WritePlist(CKeyCoder& coder, const std::string& path)
{
    CStreamDirectMemory stream(nullptr, 1 << 20);
    ASSERT_EQ(coder.WriteToStream(stream, false), 0);
    const size_t size = stream.GetPosition();
    std::string bytes(size, '\0');
    stream.SetPosition(0);
    stream.ReadBytes(bytes.data(), size);
    lgtest::WriteFile(path, bytes);
}

inline std::unique_ptr<CKeyCoder> ReadPlist(const std::string& path)
{
    std::string bytes = lgtest::ReadFile(path);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    return gStreamFactory->NewKeyCoder(&stream, uint32_t(bytes.size()));
}

/// Runs a Python script with plistlib imported and the file as sys.argv[1]; its output.
inline std::string Python(const lgtest::TempFolder& folder, const std::string& body, const std::string& path)
{
    lgtest::WriteFile(folder / "run.py", "import plistlib,sys,struct\n" + body);
    auto result = lgtest::RunCommand("python3 " + folder / "run.py" + " '" + path + "'");
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

/// Corrects copies of `input` (rows `samplesPerRow` apart) with the crop kernels limited to
/// each vector width and checks that every width gives the crop of the SSE2 pass, and that
/// the correction changed the crop (so the comparison has something to compare).
inline void ExpectSameCropAtEveryVectorWidth(CCustomWhite& white, CXRect crop, int32_t samplesPerRow,
                                             const std::vector<uint16_t>& input, const std::string& name)
{
    std::vector<uint16_t> narrow = input;
    white.fVectorWidth = 128;
    ASSERT_TRUE(white.CorrectCrop(narrow.data(), crop, samplesPerRow, false)) << name;
    EXPECT_NE(narrow, input) << name << ": the gains changed nothing";
    for (int32_t width : {256, 512}) {
        std::vector<uint16_t> wide = input;
        white.fVectorWidth = width;
        ASSERT_TRUE(white.CorrectCrop(wide.data(), crop, samplesPerRow, false)) << name;
        for (size_t i = 0; i < wide.size(); ++i)
            ASSERT_EQ(wide[i], narrow[i]) << name << ": vector width " << width << ", sample " << i % size_t(samplesPerRow)
                                          << " of row " << i / size_t(samplesPerRow);
    }
    white.fVectorWidth = 512;
}

}  // namespace cwtest
