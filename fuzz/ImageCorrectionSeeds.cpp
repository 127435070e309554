// Writes the seed corpus of the image correction fuzz target with the record's own writers:
//   lg_image_correction_seeds <corpus folder>  ->  <folder>/ImageCorrectionFuzz/<seed>
// A keyed archive with selective colours and dust spots, and a binary record; then both
// again for the tone curves, with a user curve of three points, a low gamma and levels whose
// highlight meets the shadow.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/ImageCorrection.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

void Save(const std::filesystem::path& folder, const std::string& name, char form, CStreamDirectMemory& s)
{
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.put(form);
    out.write(reinterpret_cast<const char*>(s.GetData()), static_cast<std::streamsize>(s.GetPosition()));
}

// The correction as a keyed archive (first byte form) and as a binary record (form + 1).
void SaveBothForms(const std::filesystem::path& folder, CImageCorrection& c, const std::string& prefix, char form)
{
    CKeyCoderMac keyed;
    c.WriteKeys(keyed);
    CStreamDirectMemory plist(nullptr, 4096);
    keyed.WriteToStream(plist, false);
    Save(folder, prefix + "keyed.xml", form, plist);
    CStreamDirectMemory binary(nullptr, 1024);
    binary.SetSwap(true);
    c.Write(binary);
    Save(folder, prefix + "binary.bin", char(form + 1), binary);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "ImageCorrectionFuzz";
    CImageCorrection c;
    c.SelectiveColors.push_back(sSelectiveColor{10, 0.5f, 0.5f, 20, 0.5f, 0.5f, 30});
    auto spot = std::make_unique<CKeptDustPoint>();
    spot->Keys().SetDouble("X", 10);
    spot->Keys().SetDouble("Y", 20);
    c.DustPoints.push_back(std::move(spot));
    c.DustSerialNumber = "S1";
    c.RGBProfile = CFileSpec("/p/Out.icc", true);

    SaveBothForms(folder, c, "", 0);

    CKeyCoderMac curve;
    std::vector<std::unique_ptr<CKeyCoderMac>> points;
    std::vector<CKeyCoder*> coders;
    for (int x : {0, 90, 255}) {
        points.push_back(std::make_unique<CKeyCoderMac>());
        points.back()->SetInt("X", x);
        points.back()->SetInt("Y", x == 90 ? 150 : x);
        points.back()->SetInt("DY", 1);
        coders.push_back(points.back().get());
    }
    curve.SetCoderArray("Points", coders);
    c.Gradations[7]->ReadKeys(curve);
    c.Gamma = 0.6f;
    c.Shadow[1] = c.Highlight[1] = 9000;
    SaveBothForms(folder, c, "curves-", 2);
    return 0;
}
