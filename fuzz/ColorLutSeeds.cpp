// Writes the seed corpus of the colour LUT fuzz target with the program's own keyed archive:
//   lg_color_lut_seeds <corpus folder>  ->  <folder>/ColorLutFuzz/<seed>
// A three-point file of the older generation, a "3.0" file with its high-temperature data,
// and a file whose table is one pair short.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Save(const std::filesystem::path& folder, const std::string& name, CKeyCoderMac& coder)
{
    // The stream starts without a buffer of the caller's. After the write its position is the
    // archive's length, so that is the count saved, not the 4096 asked for here.
    CStreamDirectMemory s(nullptr, 4096);
    coder.WriteToStream(s, false);
    // An ofstream does not create missing folders; one that already exists is no error here.
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.GetData()), static_cast<std::streamsize>(s.GetPosition()));
}

// Sets the same keys whatever the version, so two seeds with equal tableShort differ only in their
// Version string. tableShort counts doubles, not pairs, and must not exceed the 30 the full table
// holds, or the unsigned subtraction below wraps.
void Fill(CKeyCoderMac& coder, const std::string& version, size_t tableShort)
{
    coder.SetString("Version", version);
    coder.SetString("TimeStamp", "2020");
    coder.SetInt("tf", 5200);
    coder.SetInt("tt", 3000);
    coder.SetInt("tlt", 2300);
    coder.SetInt("th", 8800);
    const double v[3] = {0.1, 0, -0.2};
    const double m[9] = {0.4, -2, -2, -2, 0.2, -2, -2, -2, 0.6};
    coder.SetDoubleArray("vf", v, 3);
    coder.SetDoubleArray("vt", v, 3);
    for (const char* key : {"mf", "mfd", "mt", "mlt", "mh"})
        coder.SetDoubleArray(key, m, 9);
    coder.SetInt("CbS", -2);
    coder.SetInt("CbE", 2);
    coder.SetInt("CrS", -1);
    coder.SetInt("CrE", 1);
    coder.SetInt("DivFactor", 32);
    std::vector<double> table;
    // These bounds must match the CbS to CrE keys above: 5 by 3 nodes, cb running fastest, two
    // doubles each. The first pair is (-2.2, -0.9), and the full table has 30 doubles.
    for (int cr = -1; cr <= 1; ++cr)
        for (int cb = -2; cb <= 2; ++cb) {
            table.push_back(cb * 1.1);
            table.push_back(cr * 0.9);
        }
    // A tableShort of 2 drops the last node's pair and leaves 28 doubles, while the grid keys
    // still describe 15 nodes.
    table.resize(table.size() - tableShort);
    for (const char* key : {"LUTTableFlashStd", "LUTTableTSStd", "LUTTableFlashRepro", "LUTTableTSRepro",
                            "LUTTableHTStd", "LUTTableHTRepro"})
        coder.SetDoubleArray(key, table.data(), table.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "ColorLutFuzz";
    const struct {
        const char* name;
        const char* version;
        size_t tableShort;
    } seeds[] = {{"three_point.xml", "1.0", 0}, {"high_temperature.xml", "3.0", 0}, {"short_table.xml", "1.0", 2}};
    for (const auto& s : seeds) {
        // A new coder for each seed keeps one seed's keys out of the next file.
        CKeyCoderMac coder;
        Fill(coder, s.version, s.tableShort);
        Save(folder, s.name, coder);
    }
    return 0;
}
