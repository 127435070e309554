// Writes the seed corpus of the fuzz targets with the program's own writers:
//   lg_fuzz_seeds <corpus folder>  ->  <folder>/<Target>/<seed>
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/StreamDirectMemory.h"
#include "platform/plist/PropertyList.h"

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

    // A catalogue data file with a row of each table.
    using PropertyList::Value;
    auto dict = [](std::initializer_list<std::pair<const char*, Value>> items) {
        Value d = Value::NewDictionary();
        for (const auto& [key, value] : items)
            (*d.AsDictionary())[key] = value;
        return d;
    };
    auto list = [](std::initializer_list<Value> items) {
        Value a = Value::NewArray();
        for (const Value& v : items)
            a.AsArray()->push_back(v);
        return a;
    };
    Value lens = dict({{"Index", Value::Integer(3)}, {"Name", Value::String("Seed")},
                       {"FocalMin", Value::Integer(80)}, {"FocalMax", Value::Integer(80)},
                       {"Focal", Value::Integer(80)}, {"LargestAperture", Value::Integer(36)},
                       {"SmallestAperture", Value::Integer(120)}, {"Kind", Value::Integer(1)},
                       {"CloseFocus", Value::Real(0.7)}});
    Value catalogue = dict({
        {"Bodies", list({dict({{"Code", Value::Integer(100)}, {"Name", Value::String("Seed")},
                               {"Make", Value::String("VARNELHOLM")}, {"Models", list({Value::String("X")})}})})},
        {"Adapters", list({dict({{"Type", Value::Integer(3)}, {"Make", Value::String("FUJI")},
                                 {"Models", list({Value::String("A")})}})})},
        {"Backs", list({dict({{"BackType", Value::Integer(51)}, {"Name", Value::String("Seed")}})})},
        {"ResolutionSuffixes", dict({{"Sensor4", Value::String("-16")}})},
        {"SerialPrefixes", dict({{"Back28", Value::String("P")}})},
        {"LensLineWords", dict({{"Long", Value::String("L")}, {"Short", Value::String("S")}})},
        {"CodedLenses", list({lens})},
        {"ManualLenses", list({lens.DeepCopy()})},
    });
    std::filesystem::create_directories(root / "CatalogueDataFuzz");
    if (std::optional<std::string> xml = PropertyList::WriteXml(catalogue))
        std::ofstream(root / "CatalogueDataFuzz" / "catalogue.plist", std::ios::binary) << *xml;
    if (std::optional<PropertyList::Data> binary = PropertyList::WriteBinary(catalogue))
        std::ofstream(root / "CatalogueDataFuzz" / "catalogue.bplist", std::ios::binary)
            .write(reinterpret_cast<const char*>(binary->data()), static_cast<std::streamsize>(binary->size()));

    std::printf("seeds written to %s\n", root.c_str());
    return 0;
}
