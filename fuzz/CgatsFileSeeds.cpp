// Writes the seed corpus of the chart reference fuzz target: lg_cgats_seeds <corpus folder>
// -> <folder>/CgatsFileFuzz/<seed>. The reference files argyll ships (when it is installed)
// and the charts the reader's tests write: IT8.7, numbered, a plain table, decimal commas.
#include "tests/color/CgatsFixtures.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CgatsFileFuzz";
    std::filesystem::create_directories(folder);
    const std::filesystem::path argyll = "/usr/share/color/argyll/ref";
    std::error_code ec;
    int copied = 0;
    for (const char* name : {"ColorChecker.cie", "ColorCheckerPassport.cie", "SpyderChecker24.cie", "QPcard_201.cie",
                             "CMP_Digital_Target-4.cie", "ColorCheckerSG.ti2", "ECI2002.ti2"})
        if (std::filesystem::copy_file(argyll / name, folder / name, std::filesystem::copy_options::overwrite_existing,
                                       ec))
            ++copied;
    if (copied == 0)
        std::fprintf(stderr, "lg_cgats_seeds: argyll's reference files are not installed, only written seeds\n");
    std::string commas = lgtest::WriteNumbered();
    for (size_t p = commas.find("BEGIN_DATA\n"); (p = commas.find('.', p)) != std::string::npos;)
        commas[p] = ',';
    const std::pair<const char*, std::string> written[] = {
        {"it8.txt", lgtest::WriteIT8()},
        {"numbered.txt", lgtest::WriteNumbered()},
        {"plain.txt", lgtest::WritePlainTable()},
        {"commas.txt", commas},
    };
    for (const auto& [name, text] : written)
        std::ofstream(folder / name, std::ios::binary) << text;
    return 0;
}
