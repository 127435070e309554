// Seeds of the layout file fuzz target: layout files as the handler writes them (a default
// layout, one with every part filled in) and one in the older flat form.
#include "app/Layout.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/HistoryEntry.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Writes everything the coder holds to one file, going through memory first. Both the layouts and
// the hand-made flat seed end here.
void Save(const std::filesystem::path& folder, const std::string& name, CKeyCoder& coder)
{
    CStreamDirectMemory stream(nullptr, 4096);
    coder.WriteToStream(stream, false);
    std::filesystem::create_directories(folder);
    // The stream's position after writing is the file length, so unused room in the buffer stays
    // out of the seed.
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.GetData()), static_cast<std::streamsize>(stream.GetPosition()));
}

// Fills a fresh coder for each layout, so no keys of an earlier seed carry over into the next.
void SaveLayout(const std::filesystem::path& folder, const std::string& name, CLayout& layout)
{
    CKeyCoderMac coder;
    layout.WriteKeys(coder);
    Save(folder, name, coder);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "LayoutFileFuzz";

    CLayout plain;
    SaveLayout(folder, "plain.layp", plain);

    CLayout full;
    full.isFactory = full.useToolLayout = full.useToolbarLayout = true;
    full.useMainWindowLayout = full.useAdjustmentLayout = true;
    full.tools.AddTool(0, 9, true, 12);
    full.tools.AddTool(0, 20, false, 0);
    full.tools.AddTool(2, 4, true, 2047);
    CLayoutToolFloatInfo placement;
    placement.Set(9, true, true, 10, 20, 300, 200);
    // Both entries point to the same placement, so the list handed over has two entries for tool
    // 9.
    full.tools.SetFloatInfos({&placement, &placement});
    full.toolbar.items = {"Capture", "Space", "Export"};
    CHistoryEntry adjustment;
    full.SetAdjustment(&adjustment);
    SaveLayout(folder, "full.layp", full);

    // These keys are set by hand because CLayout::WriteKeys gives the current form, not the flat
    // one.
    CKeyCoderMac flat;
    flat.SetInt("VarnelholmLayoutVersion", 1);
    const int32_t browse[] = {0x20005, 0x10003, 9};
    // The count must match the array above, three values here.
    flat.SetIntArray("ToolsForBrowse", browse, 3);
    flat.SetInt("ToolCurrentSet", 1);
    flat.SetBool("MainWindowShowViewer", true);
    flat.SetDouble("MainWindowPrimarySplit", 0.3);
    Save(folder, "flat.layp", flat);
    return 0;
}
