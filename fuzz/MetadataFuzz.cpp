// The metadata readers over hostile bytes. The first byte picks the reader: an XMP packet
// parsed whole, a packet found anywhere in a stream, an IPTC block (both length orders),
// a TIFF file's XMP, IPTC, GPS and cached-tile tags, or a position text. Every size these
// readers allocate for is checked against the input first, so the fuzzer's memory budget is
// never reached through a claimed count.
#include "core/metadata/GPSHelper.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/ImageTileWriter.h"
#include "core/metadata/XMPData.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamNull.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

void TouchValues(const CXMPData& xmp)
{
    for (int32_t number = 0; number < CXMPHandler::kPropertyCount; ++number) {
        if (!xmp.IsPropertySet(number))
            continue;
        int32_t count = xmp.GetPropertyArray(number, nullptr, 0);
        std::vector<std::string> items(size_t(count > 0 && count < 64 ? count : 1));
        xmp.GetPropertyArray(number, items.data(), int32_t(items.size()));
    }
    xmp.GetPacket();
}

void TouchIPTC(CIPTCHandler& iptc)
{
    for (const CTagIPTC& tag : iptc.GetTags())
        iptc.GetText(tag.GetDataset(), 0);
    CStreamNull counter;
    iptc.WriteTags(counter, 3);
}

void ReadTiff(std::vector<uint8_t>& bytes)
{
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CImageFileDirectory root(&stream, true, true);
    CXMPData xmp(&root);
    TouchValues(xmp);
    CIPTCHandler iptc;
    iptc.ReadFromDirectory(&root);
    TouchIPTC(iptc);
    CGPSHelper gps(root.FindSubDirectory(CGPSHelper::kGPSDirectoryTag));
    FormatDMSText(gps.GetLatitude());
    FormatDMSText(gps.GetLongitude());
    gps.FormatTime();
    CImageTileWriter tiles(&root);
    std::vector<uint16_t> pixels;
    uint32_t width = 0, height = 0;
    for (uint32_t i = 0; i < tiles.GetTileCount() && i < 64; ++i)
        tiles.GetTile(i, &pixels, width, height);
    tiles.LoadAllTiles();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t selector = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    switch (selector % 5) {
    case 0: {
        CXMPData xmp(bytes.data(), uint32_t(bytes.size()));
        TouchValues(xmp);
        break;
    }
    case 1: {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        CXMPData xmp;
        xmp.ParseStream(&stream);
        TouchValues(xmp);
        break;
    }
    case 2:
        for (bool bigEndian : {true, false}) {
            CStreamDirectMemory stream(bytes.data(), bytes.size());
            CIPTCHandler iptc;
            iptc.ReadBlock(stream, bytes.size(), bigEndian);
            TouchIPTC(iptc);
        }
        break;
    case 3:
        ReadTiff(bytes);
        break;
    default: {
        sGPSCoordinate coordinate;
        ParseDMSText(coordinate, std::string(bytes.begin(), bytes.end()));
        FormatDMSText(coordinate);
        break;
    }
    }
    return 0;
}
