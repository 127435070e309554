#pragma once
// A profile folder of the test's own with the shipped profiles, handed to the colour layer,
// and a colour manager that shows its transform cache.

#include "processing/color/ColorSyncManagerNG.h"
#include "tests/support/TempFolder.h"
#include "tools/profiles/StandardProfiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lgtest {

class CCacheProbeManager : public CColorSyncManagerNG {
public:
    size_t CacheSize() const { return fCache.size(); }
    uint32_t UseCount(size_t index) const { return fCache.at(index)->fUseCount; }
};

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

/// A copy of a profile's bytes with another class and colour space in the header.
inline std::vector<uint8_t> WithHeader(std::vector<uint8_t> bytes, const char* profileClass, const char* space)
{
    std::copy(profileClass, profileClass + 4, bytes.begin() + 12);
    std::copy(space, space + 4, bytes.begin() + 16);
    return bytes;
}

class ColorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(standardprofiles::WriteAll(fFolder.Path()));
        CColorSyncManagerNG::SetProfileFolders({fFolder.Path()});
        Refresh();
    }
    void TearDown() override
    {
        CColorSyncManagerNG::SetProfileFolders({});
        PublishProfileLists(nullptr);
    }
    void Refresh()
    {
        CColorSyncManagerNG probe;
        probe.RefreshProfileLists();
    }
    std::string Path(const std::string& name) const { return fFolder / name; }
    std::vector<uint8_t> Shipped(const std::string& name) const
    {
        return ReadAll(Path(standardprofiles::FileNameOf(name)));
    }
    /// The kind holding a file of that name, or -1.
    static int KindHolding(const std::string& fileName)
    {
        auto lists = GetProfileLists();
        for (int kind = 0; kind < kProfileKindCount; ++kind)
            for (const auto& info : lists->fLists[size_t(kind)])
                if (info.fFileName == fileName)
                    return kind;
        return -1;
    }

    TempFolder fFolder;
};

inline CFileSpec Spec(const std::string& path)
{
    CFileSpec spec;
    spec.SetFullPath(path);
    return spec;
}

}  // namespace lgtest
