// The user-defaults domain file arrives from the disk, possibly damaged or edited by hand:
// load the preference store from it as a start of the program would, then use and write
// what was loaded. The program's folders point into a private folder of this run, since
// loading also makes the captures folder in the Pictures folder.
#include "app/PreferencesMacNG.h"
#include "core/foundation/KeyCoderMac.h"
#include "platform/paths/Paths.h"
#include "platform/plist/UserDefaults.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string gHome;

void RemoveHome()
{
    std::error_code ec;
    if (!gHome.empty())
        std::filesystem::remove_all(gHome, ec);
}

bool MakePrivateHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lg-preferences-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    gHome = pattern;
    setenv("HOME", gHome.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gHome + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (gHome + "/data").c_str(), 1);
    std::atexit(RemoveHome);
    return Paths::MakeFolders(Paths::ConfigFolder());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = MakePrivateHome();
    if (!ready)
        return 0;
    const std::string file = Paths::ConfigFolder() + "/" + CUserDefaults::kApplicationDomain + ".plist";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    CUserDefaults::ResetAll();
    CPreferencesMacNG preferences;
    CKeyCoderMac domain(std::string(CUserDefaults::kApplicationDomain));
    preferences.ReadKeys(domain);

    preferences.PruneRecentImportFolders();
    (void)preferences.GetPreviewSizePixels();
    for (size_t i = 0; i < preferences.GetNeutralizationCount(); ++i)
        (void)preferences.GetNeutralization(i);
    if (auto sequence = preferences.CopyCaptureSequence())
        (void)sequence->GetKeys();
    CKeyCoderMac written;
    preferences.WriteKeys(written);
    CPreferencesMacNG again;
    again.ReadKeys(written);
    return 0;
}
