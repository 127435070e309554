// Writes the seed corpus of the adjustment layer fuzz target with the program's own writers:
//   lg_adjustment_layer_seeds <corpus folder>  ->  <folder>/AdjustmentLayerFuzz/<seed>
// Lists with shapes and painted tiles, an old archive with raw PNG blocks, and a damaged tile.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/AdjustmentLayer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

void Save(const std::filesystem::path& folder, const std::string& name, CKeyCoderMac& coder)
{
    CStreamDirectMemory s(nullptr, 4096);
    coder.WriteToStream(s, false);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.GetData()), static_cast<std::streamsize>(s.GetPosition()));
}

std::unique_ptr<CAdjustmentLayerList> PaintedList()
{
    auto owned = std::make_unique<CAdjustmentLayerList>();
    CAdjustmentLayerList& list = *owned;
    list.SetSize(700, 300);  // tile factor 2: a 350 x 150 mask of two tiles
    auto layer = std::make_unique<CAdjustmentLayer>();
    CAdjustmentLayerEllipse e;
    e.Center = {0.4, 0.5};
    e.RadiusX = 0.2;
    e.RadiusY = 0.3;
    e.Feather = 0.4;
    e.Rotation = 0.6;
    layer->GetEllipses().push_back(e);
    e.Invert = true;
    layer->GetEllipses().push_back(e);
    CAdjustmentLayerGradient g;
    g.From = {0.1, 0.1};
    g.To = {0.9, 0.7};
    layer->GetGradients().push_back(g);
    layer->SetAmount(kAdjustmentEV, 0.7);
    layer->SetAmount(kAdjustmentClarity, -20);
    list.AddLayer(std::move(layer));
    auto second = std::make_unique<CAdjustmentLayer>();
    second->SetAmount(kAdjustmentEV, -1.5);
    list.AddLayer(std::move(second));
    for (const AdjustmentLayerPtr& l : list.GetLayers()) {
        l->AddStrokePoint({100, 80}, false, 40, 0.5, 3);
        l->AddStrokePoint({650, 250}, false, 40, 0.5, 3);
        l->EndStroke();
    }
    return owned;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "AdjustmentLayerFuzz";

    auto list = PaintedList();
    CKeyCoderMac painted;
    list->WriteKeys(painted);
    Save(folder, "painted.xml", painted);

    // The same layers as an old archive: raw PNG blocks under "TileList", no tile factor.
    const AdjustmentLayerPtr layer = list->GetLayer(0);
    CKeyCoderMac old;
    old.SetInt("Width", 700);
    old.SetInt("Height", 300);
    CKeyCoderMac oldLayer;
    oldLayer.SetBool("Active", true);
    oldLayer.SetDouble("Saturation", 12);
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t i = 0; i < layer->GetTileCount(); ++i)
        blocks.push_back(layer->GetTilePng(i));
    oldLayer.SetDataArray("TileList", blocks);
    std::vector<CKeyCoder*> layers = {&oldLayer};
    old.SetCoderArray("Layers", layers);
    Save(folder, "old_tiles.xml", old);

    // A tile whose PNG bytes are cut short.
    CKeyCoderMac damaged;
    damaged.SetInt("Width", 600);
    damaged.SetInt("Height", 600);
    damaged.SetInt("TileFactor", 0);
    CKeyCoderMac damagedLayer;
    damagedLayer.SetBool("Active", true);
    damagedLayer.SetDouble("EV", 1);
    std::vector<uint8_t> cut = layer->GetTilePng(0);
    cut.resize(cut.size() / 2);
    damagedLayer.SetDataArray("TileList", {cut, layer->GetTilePng(0)});
    std::vector<CKeyCoder*> damagedLayers = {&damagedLayer};
    damaged.SetCoderArray("Layers", damagedLayers);
    Save(folder, "damaged_tile.xml", damaged);
    return 0;
}
