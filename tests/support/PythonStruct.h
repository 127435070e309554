#pragma once
// Bytes packed by Python's struct module, so that a reader is checked against a packer written
// apart from it. The expression sees `struct` as s and a helper `op(id, params)` that packs one
// DNG opcode (big-endian, as raw files store them) with version 0x01030000 and flags 1.

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lgtest {

inline std::vector<uint8_t> PackWithPython(const std::string& expression)
{
    TempFolder tmp;
    const std::string script = tmp / "pack.py", out = tmp / "packed.bin";
    {
        std::ofstream py(script);
        py << "import struct as s, sys\n"
              "def op(i, p): return s.pack('>IIII', i, 0x01030000, 1, len(p)) + p\n"
              "open(sys.argv[1], 'wb').write("
           << expression << ")\n";
    }
    CommandResult r = RunCommand("python3 " + script + " " + out + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace lgtest
