// Writes the seed corpus of the fuzz targets with the program's own writers:
//   lg_fuzz_seeds <corpus folder>  ->  <folder>/<Target>/<seed>
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/StreamDirectMemory.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void Save(const std::filesystem::path& folder, const std::string& name, CStreamDirectMemory& s)
{
    std::filesystem::create_directories(folder);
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
    std::filesystem::path root = argv[1];

    CKeyCoderMac coder;
    coder.SetInt("a", 5);
    coder.SetString("b", "x");
    const double values[] = {1.5, 2.5};
    coder.SetDoubleArray("list", values, 2);
    CStreamableWithGUID record;
    record.SetGUID("seed");
    coder.SetStreamable("record", &record);
    auto nested = coder.GetCoder("record");
    std::vector<CKeyCoder*> coders = {nested.get(), nested.get()};
    coder.SetCoderArray("coders", coders);
    coder.SetDataArray("blobs", {{1, 2, 3}});

    CStreamDirectMemory framed(nullptr, 1024);
    framed.SetSwap(true);
    coder.WriteToStream(framed, true);
    Save(root / "KeyCoderFuzz", "framed.bin", framed);
    CStreamDirectMemory plain(nullptr, 1024);
    coder.WriteToStream(plain, false);
    Save(root / "KeyCoderFuzz", "plain.xml", plain);

    if (auto binary = PropertyList::WriteBinary(PropertyList::Value::DictionaryValue(coder.GetDictionary()))) {
        CStreamDirectMemory bin(nullptr, 1024);
        bin.WriteBytes(binary->data(), binary->size());
        Save(root / "KeyCoderFuzz", "binary.bplist", bin);
    }

    CStreamDirectMemory stream(nullptr, 256);
    stream.SetSwap(true);
    for (int op = 0; op < 10; ++op) {
        stream.WriteUChar(static_cast<unsigned>(op));
        stream.WriteULong(0x01020304u * static_cast<uint32_t>(op + 1));
    }
    record.WriteWithLength(stream);
    stream.WriteString("tail");
    Save(root / "StreamFuzz", "ops.bin", stream);

    std::printf("seeds written to %s\n", root.c_str());
    return 0;
}
