// Writes the seed corpora of the settings fuzz targets with the records' own writers:
//   lg_image_setting_seeds <corpus folder>
//     ->  <folder>/ImageSettingFuzz/<seed>   a keyed history entry and a binary setting
//     ->  <folder>/SettingsFileFuzz/<seed>   a name-preset file and a preset archive
//     ->  <folder>/SetupFileFuzz/<seed>      a settings setup file and a part setup file
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/NamePreset.h"
#include "core/records/OutputPreset.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// The seed: the form byte when it is not negative, then the stream's bytes.
void Save(const std::filesystem::path& folder, const std::string& name, int form, CStreamDirectMemory& s)
{
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    if (form >= 0)
        out.put(static_cast<char>(form));
    out.write(reinterpret_cast<const char*>(s.GetData()), static_cast<std::streamsize>(s.GetPosition()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    auto correction = std::make_unique<CImageCorrection>();
    correction->Contrast = 4;
    auto description = std::make_unique<CImageDescription>();
    description->SetCrop(1, 1, 20, 30);
    description->Rotation = 90;
    description->RelativeCrop = CTemplateRect<double>(0.1, 0.2, 0.9, 0.8);
    CHistoryEntry entry(5, "Out.tif", "Export", std::move(correction), std::move(description));
    entry.SetInfo("seed");
    entry.SetCreated(CDateTime(2026, 1, 2, 3, 4, 5, 3600));
    COutputPreset preset("Web", 2, 8, 72, 1, 1600, 1200, 100, "sRGB", 0);
    entry.SetOutputPreset(&preset);

    CKeyCoderMac keyed;
    entry.WriteKeys(keyed);
    CStreamDirectMemory plist(nullptr, 4096);
    keyed.WriteToStream(plist, false);
    Save(root / "ImageSettingFuzz", "keyed.xml", 0, plist);

    CStreamDirectMemory binary(nullptr, 4096);
    binary.SetSwap(true);
    entry.Write(binary);
    Save(root / "ImageSettingFuzz", "binary.bin", 1, binary);

    CNamePreset name("Studio", 4, 1, 2, "yyyy", 1, 1, 3, false, "/shoot");
    name.fTokens = {"Job Name", "_", "Sequence"};
    CKeyCoderMac nameKeys;
    name.WriteKeys(nameKeys);
    CStreamDirectMemory nameFile(nullptr, 4096);
    nameKeys.WriteToStream(nameFile, false);
    Save(root / "SettingsFileFuzz", "name.npep", -1, nameFile);

    CKeyCoderMac presetKeys;
    presetKeys.SetString("Plan", "Week 1");
    presetKeys.SetStreamable("Entry", &entry);
    CStreamDirectMemory presetFile(nullptr, 4096);
    presetKeys.WriteToStream(presetFile, false);
    Save(root / "SettingsFileFuzz", "preset.xml", -1, presetFile);

    // A settings setup as the factory folder holds them, and a white-balance part setup.
    CKeyCoderMac setupKeys;
    setupKeys.SetStreamable("ImageSetting", &entry);
    setupKeys.SetString("SortKey", "01");
    setupKeys.SetInt("Default", 1);
    CStreamDirectMemory setupFile(nullptr, 4096);
    setupKeys.WriteToStream(setupFile, false);
    Save(root / "SetupFileFuzz", "setup.xml", -1, setupFile);
    CImageCorrection warm;
    warm.ColorTemperature = 6500;
    CKeyCoderMac partKeys;
    warm.WritePartKeys(7, partKeys);
    CStreamDirectMemory partFile(nullptr, 4096);
    partKeys.WriteToStream(partFile, false);
    Save(root / "SetupFileFuzz", "part.xml", -1, partFile);
    return 0;
}
