// The TIFF directory reader over hostile bytes: the whole tree, every tag's values, strips
// and rows. Reads are bounded by the input's size, so the fuzzer's memory budget is never
// reached through a claimed count.
#include "core/rawfile/IfdReport.h"
#include "core/rawfile/ImageFileDirectory.h"

#include "core/foundation/StreamDirectMemory.h"

#include <cstdint>
#include <vector>

namespace {

void Walk(CImageFileDirectory& d, uint32_t& visited)
{
    if (++visited > 2000)
        return;
    GetDirectoryName(d);
    std::vector<uint8_t> buffer(4096);
    for (uint32_t i = 0; i < d.GetNumberOfTags(); ++i) {
        uint32_t id = d.GetTagAt(i)->id, count = 0;
        uint16_t type = 0;
        d.GetTagValues(id, count, type, buffer.size(), buffer.data(), (i & 1) != 0);
        d.GetStringTag(id);
        uint64_t size = 0;
        d.GetTagStream(id, &size);
    }
    uint64_t bytes = 0;
    d.GetStripStream(0, &bytes);
    std::vector<uint16_t> row(std::min<uint64_t>(d.GetLineBytes(), 1 << 16));
    for (uint32_t y = 0; y < d.GetHeight() && y < 8; ++y)
        d.ReadScanLine(y, row.data(), row.size(), y);
    for (uint32_t i = 0; i < d.GetSubIFDListSize(); ++i)
        if (CImageFileDirectory* sub = d.GetSubIFD(i))
            Walk(*sub, visited);
    for (const auto& record : d.GetSubDirectories())
        if (record.directory != nullptr)
            Walk(*record.directory, visited);
    if (d.GetNext() != nullptr)
        Walk(*d.GetNext(), visited);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    for (bool force : {false, true}) {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        CImageFileDirectory root(&stream, true, force);
        uint32_t visited = 0;
        Walk(root, visited);
        root.CollectBlocks();
        root.GetEndOfData();
    }
    return 0;
}
