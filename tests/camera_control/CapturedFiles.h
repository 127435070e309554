#pragma once
// What a capture's file on disk holds, read back by LibRaw and exiftool, the samples a
// fetched capture of the scripted device carries, and the calibration text a test saves
// captures under.

#include "FetcherCaptures.h"
#include "platform/paths/Paths.h"
#include "rawfile/TiffTestSupport.h"
#include "support/Files.h"

#include <libraw/libraw.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace lgtest::fetcher {

struct sCaptureOnDisk {
    std::vector<uint16_t> samples;
    std::string uniqueId;
};

inline sCaptureOnDisk ReadCaptureFile(const std::string& path, size_t count)
{
    sCaptureOnDisk disk;
    LibRaw libraw;
    if (libraw.open_file(path.c_str()) != LIBRAW_SUCCESS || libraw.unpack() != LIBRAW_SUCCESS ||
        libraw.imgdata.rawdata.raw_image == nullptr)
        return disk;
    disk.samples.assign(libraw.imgdata.rawdata.raw_image, libraw.imgdata.rawdata.raw_image + count);
    disk.uniqueId = TiffTest::RunTool("exiftool -s3 -ImageUniqueID '" + path + "'");
    return disk;
}

// The calibration text file ("Calibration.txt") of the support folder; the other tests of
// the program run without one, however a test ends.
struct sCalibrationTextFile {
    sCalibrationTextFile()
    {
        const std::string support = Paths::ApplicationSupportFolder();
        if (Paths::MakeFolders(support))
            path = support + "/Calibration.txt";
    }
    ~sCalibrationTextFile() { std::remove(path.c_str()); }
    /// Replaces the file by one holding text; null leaves no file.
    void Write(const char* text) const
    {
        std::remove(path.c_str());
        if (text != nullptr)
            lgtest::WriteFile(path, text);
    }
    std::string path;
};

inline std::vector<uint16_t> FetchedSamples(uint32_t id, uint32_t count)
{
    const std::vector<uint8_t> bytes = RawBytes(id, count);
    std::vector<uint16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    return samples;
}

}  // namespace lgtest::fetcher
