// Seeds of the preference store's fuzz target: domain files as the store itself writes them,
// one of a new record and one with every kind of value filled in.
#include "app/PreferencesMacNG.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

void SaveDomain(const std::filesystem::path& folder, const std::string& name, CPreferencesMacNG& preferences)
{
    CKeyCoderMac coder;
    preferences.WriteKeys(coder);
    CStreamDirectMemory stream(nullptr, 4096);
    coder.WriteToStream(stream, false);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.GetData()), static_cast<std::streamsize>(stream.GetPosition()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "PreferencesFuzz";

    CPreferencesMacNG plain;
    SaveDomain(folder, "new.plist", plain);

    CPreferencesMacNG full;
    full.SetCaptureISO(400);
    full.SetColorTemperature(5200);
    full.SetByline("Byline \xC3\xA9");
    full.SetCurrentSetup(u"Studio", true);
    CNeutralization daylight("daylight", false, 1.9, 1.0, 1.4);
    full.AppendNeutralization(daylight);
    daylight.Temperature = 5000;
    full.AppendNeutralization(daylight);
    auto sequence = std::make_unique<CKeyCoderMac>();
    sequence->SetInt("Shots", 4);
    full.SetCaptureSequence(std::move(sequence));
    // Folders that exist wherever the seeds are made, so that their bookmarks are written.
    for (int32_t list : {CPreferences::kBrowseList, CPreferences::kImportList, CPreferences::kCaptureList}) {
        full.AddListFolder(CPreferences::kRecentGroup,
                           std::make_unique<CFileSpecPersistentMac>(CFileSpec("/tmp", CFileSpec::kReadWrite)), list);
        full.AddListFolder(CPreferences::kFavoriteGroup,
                           std::make_unique<CFileSpecPersistentMac>(CFileSpec("/", CFileSpec::kReadWrite)), list);
    }
    full.AddQuickSelectionFolder(std::make_unique<CFileSpecPersistentMac>(CFileSpec("/tmp", CFileSpec::kReadWrite)));
    SaveDomain(folder, "full.plist", full);
    return 0;
}
