// Writes the seed corpus of the hot-pixel list fuzz target:
//   lg_hot_pixel_list_seeds <corpus folder>  ->  <folder>/HotPixelListFuzz/<seed>
// Valid lists: one record per sensor row (a count, then the columns of its hot pixels),
// long enough that a row may list a few columns.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Save(const std::filesystem::path& folder, const std::string& name, int8_t imageTop,
          const std::vector<uint16_t>& list)
{
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.put(char(imageTop));
    for (uint16_t v : list) {
        out.put(char(v & 0xff));
        out.put(char(v >> 8));
    }
}

// Records for rows 0 .. rows - 1, the listed rows with their columns, padded with empty
// records to the given length.
std::vector<uint16_t> List(int rows, const std::vector<std::pair<int, std::vector<uint16_t>>>& listed, size_t length)
{
    std::vector<uint16_t> list;
    for (int r = 0; r < rows; ++r) {
        std::vector<uint16_t> columns;
        for (const auto& [row, c] : listed)
            if (row == r)
                columns = c;
        list.push_back(uint16_t(columns.size()));
        list.insert(list.end(), columns.begin(), columns.end());
    }
    list.resize(std::max(list.size(), length), 0);
    return list;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "HotPixelListFuzz";
    Save(folder, "one-green", 0, List(24, {{10, {11}}}, 300));
    Save(folder, "two-per-row", 0, List(24, {{8, {8, 21}}, {13, {9, 30}}}, 300));
    Save(folder, "above-sensor", -8, List(24, {{2, {11}}, {5, {20}}}, 300));
    Save(folder, "below-first-rows", 20, List(60, {{26, {14}}, {30, {17}}}, 300));
    Save(folder, "short", 0, List(24, {{10, {11}}}, 0));
    return 0;
}
