// Writes the seed corpus of the ".ccon" import fuzz target:
//   lg_camera_configuration_seeds <corpus folder>  ->  <folder>/CameraConfigurationFuzz/<seed>
// Sets saved by the configuration list itself: the default device set, the library set and
// a set with folders and changed settings.
#include "camera/control/CameraConfigurationHandler.h"

#include "core/foundation/StreamFactory.h"

#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    InitStreamFactory();
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CameraConfigurationFuzz";
    std::filesystem::create_directories(folder);
    const auto save = [&folder](CCameraConfigurationHandler& handler, const char* name) {
        return handler.SaveToFile(CFileSpec((folder / name).string().c_str(), false)) == 0;
    };
    CCameraConfigurationHandler device;
    device.AddDefaultDeviceConfigurations();
    CCameraConfigurationHandler library;
    library.AddDefaultLibraryConfigurations();
    CCameraConfigurationHandler folders;
    CCameraConfiguration* portrait = folders.AddConfiguration();
    portrait->SetName("Portr\xC3\xA4t 2024 long name");
    portrait->SetFolder("Weddings");
    portrait->SetSetting(CCameraConfiguration::kIntervalFramesNoLimit, 1);
    portrait->SetSetting(CCameraConfiguration::kISO, 5);
    CCameraConfiguration* top = folders.AddConfiguration(portrait);
    top->SetFolder(CCameraConfiguration::kRootFolder);
    top->SetOrdering(-1);
    return save(device, "device.ccon") && save(library, "library.ccon") && save(folders, "folders.ccon") ? 0 : 1;
}
