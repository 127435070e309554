// Writes the seed corpus of the keystone fuzz target with the settings' own writers:
//   lg_keystone_seeds <corpus folder>  ->  <folder>/KeystoneFuzz/<seed>
// A rotated, mirrored setting with a keystone, aspect and guides, and one with extreme values.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Sets every field before the two records are moved into the setting, as both pointers are empty
// afterwards. The guides and the crop are the same for each seed; only the parameters vary.
void Save(const std::filesystem::path& folder, const std::string& name, double vertical, double horizontal,
          double aspect, int32_t amount, double rotation, bool mirror)
{
    auto correction = std::make_unique<CImageCorrection>();
    correction->KeyVerticalOffset = vertical;
    correction->KeyHorizontalOffset = horizontal;
    correction->KeyAspect = aspect;
    correction->KeyAmount = amount;
    // The points go round a slightly uneven quadrilateral about zero, one in each sign quadrant:
    // (-,-), (+,-), (+,+), (-,+).
    const double guides[4][2] = {{-0.5, -0.4}, {0.45, -0.35}, {0.5, 0.4}, {-0.55, 0.3}};
    for (int i = 0; i < 4; ++i)
        correction->KeyGuide[i] = sKeyGuidePoint{guides[i][0], guides[i][1]};
    auto description = std::make_unique<CImageDescription>();
    description->Rotation = rotation;
    description->SetMirror(mirror);
    description->RelativeCrop = CTemplateRect<double>(0.1, 0.15, 0.85, 0.9);
    CImageSetting setting(std::move(correction), std::move(description));
    CKeyCoderMac keyed;
    setting.WriteKeys(keyed);
    CStreamDirectMemory s(nullptr, 4096);
    keyed.WriteToStream(s, false);
    std::filesystem::create_directories(folder);
    // The stream's position right after writing serves as the length, so nothing may seek in it
    // before this.
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.GetData()), static_cast<std::streamsize>(s.GetPosition()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "KeystoneFuzz";
    Save(folder, "keystone.xml", 25, -15, 10, 80, 3.5, true);
    // These values are finite but at the edge of their types: 2147483647 is the largest int32_t,
    // and 1e308 times 10 already overflows a double to infinity.
    Save(folder, "extreme.xml", 1e308, -1e300, -1e6, 2147483647, 1e300, false);
    return 0;
}
