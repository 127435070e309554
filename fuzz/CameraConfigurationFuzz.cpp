// The ".ccon" import over hostile files: the fuzzer's bytes are a configuration file
// imported into a list that already holds the device set; every configuration then goes
// through the camera block both ways and the list is saved again.
#include "camera/control/CameraConfigurationHandler.h"

#include "core/foundation/StreamFactory.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string gFolder;

void RemoveFolder()
{
    std::error_code ec;
    if (!gFolder.empty())
        std::filesystem::remove_all(gFolder, ec);
}

bool MakeFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lg-ccon-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    gFolder = pattern;
    std::atexit(RemoveFolder);
    InitStreamFactory();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = MakeFolder();
    if (!ready)
        return 0;
    const std::string input = gFolder + "/input.ccon";
    std::ofstream(input, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    CCameraConfigurationHandler handler;
    handler.AddDefaultDeviceConfigurations();
    handler.ImportFile(CFileSpec(input.c_str(), true));
    for (const auto& c : handler.Configurations()) {
        uint32_t blockSize = 0;
        c->MakeCameraBlock(&blockSize);
        c->SetFromCameraBlock();
    }
    handler.GetFolderNames();
    handler.SaveToFile(CFileSpec((gFolder + "/output.ccon").c_str(), false));
    return 0;
}
