#pragma once
// Whole-file reads and writes for tests that check what landed on disk.

#include <fstream>
#include <sstream>
#include <string>

namespace lgtest {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace lgtest
