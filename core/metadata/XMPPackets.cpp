// XMP packets of CXMPData: tag 700 of a TIFF directory, byte buffers, and packets found
// anywhere in a stream.

#include "core/metadata/XMPData.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/metadata/XmpToolkit.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr uint16_t kTypeByte = 1;

// Marker texts after their '<'. A '"' in a marker stands for either quote character, since
// writers differ in the quotes they put around attribute values; '?' in the xpacket end
// stands for any character (w or r).
constexpr std::string_view kStartMarkers[3] = {
    "?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>",
    "x:xmpmeta xmlns:x=\"adobe:ns:meta/\"",
    "rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">",
};
constexpr std::string_view kEndMarkers[3] = {"?xpacket end=\"w\"?>", "/x:xmpmeta>", "/rdf:RDF>"};
// Where the xpacket end marker holds its w/r character.
constexpr size_t kAccessOffset = 14;

// A marker's longest text: a marker cut by a buffer's end has at most this many bytes in it,
// so stepping back this far before the next read lets the marker be seen whole.
constexpr uint64_t kStartOverlap = 52;
constexpr uint64_t kEndOverlap = 18;

bool MatchesAt(const uint8_t* bytes, uint64_t length, uint64_t at, std::string_view marker, bool anyAccess)
{
    // The '<' at `at` and the whole marker text after it must lie in the buffer.
    if (at >= length || length - at - 1 < marker.size())
        return false;
    const uint8_t* text = bytes + at + 1;
    for (size_t i = 0; i < marker.size(); ++i) {
        char want = marker[i];
        char have = char(text[i]);
        if (anyAccess && i == kAccessOffset)
            continue;
        if (want == '"' ? (have != '"' && have != '\'') : have != want)
            return false;
    }
    return true;
}

}  // namespace

int64_t CXMPData::FindPacketStart(const uint8_t* bytes, uint64_t length, int32_t& kind)
{
    if (bytes == nullptr)
        return -1;
    for (uint64_t at = 0; at < length; ++at) {
        const void* found = std::memchr(bytes + at, '<', size_t(length - at));
        if (found == nullptr)
            return -1;
        at = uint64_t(static_cast<const uint8_t*>(found) - bytes);
        for (int32_t k = 0; k < 3; ++k) {
            if (MatchesAt(bytes, length, at, kStartMarkers[k], false)) {
                kind = k;
                return int64_t(at);
            }
        }
    }
    return -1;
}

int64_t CXMPData::FindPacketEnd(const uint8_t* bytes, uint64_t length, int32_t kind, bool* readOnly)
{
    if (bytes == nullptr || kind < 0 || kind > 2)
        return -1;
    std::string_view marker = kEndMarkers[kind];
    for (uint64_t at = 0; at < length; ++at) {
        const void* found = std::memchr(bytes + at, '<', size_t(length - at));
        if (found == nullptr)
            return -1;
        at = uint64_t(static_cast<const uint8_t*>(found) - bytes);
        if (MatchesAt(bytes, length, at, marker, kind == 0)) {
            if (readOnly != nullptr)
                *readOnly = kind == 0 && bytes[at + 1 + kAccessOffset] == 'r';
            return int64_t(at + 1 + marker.size());
        }
    }
    return -1;
}

void CXMPData::ReadFromDirectory(CImageFileDirectory* directory)
{
    uint64_t length = 0;
    CStream* stream = directory != nullptr ? directory->GetTagStream(kXMPTag, &length) : nullptr;
    if (stream == nullptr || length == 0) {
        ClearAllProperties();
        return;
    }
    if (length > kMaxPacketBytes) {
        DebugLog("Error! CXMPData::ReadFromDirectory() a packet of %llu bytes is refused",
                 static_cast<unsigned long long>(length));
        ClearAllProperties();
        return;
    }
    std::vector<uint8_t> packet(static_cast<size_t>(length));
    stream->ReadBytes(packet.data(), packet.size());
    ReadData(packet.data(), uint32_t(packet.size()));
}

void CXMPData::ReadData(const void* bytes, uint32_t length)
{
    if (bytes == nullptr || length == 0) {
        ClearAllProperties();
        return;
    }
    CXmpMeta meta;
    if (!meta.ParseFromBuffer(bytes, length, 0)) {
        DebugLog("CXMPData::ReadData - catch");
        ClearAllProperties();
        return;
    }
    ReadFromMeta(&meta);
}

void CXMPData::ParseStream(CStream* stream)
{
    if (stream == nullptr)
        return;
    ClearAllProperties();
    uint64_t size = stream->GetSize();
    if (size == 0)
        return;
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(size, kScanBufferBytes)));
    auto readAt = [&](uint64_t position) {
        uint64_t n = std::min<uint64_t>(buffer.size(), size - position);
        stream->SetPosition(position);
        stream->ReadBytes(buffer.data(), size_t(n));
        return n;
    };

    // The start of the first packet.
    uint64_t position = 0;
    int32_t kind = -1;
    for (;;) {
        uint64_t n = readAt(position);
        int64_t start = FindPacketStart(buffer.data(), n, kind);
        if (start >= 0) {
            position += uint64_t(start);
            break;
        }
        if (n <= kStartOverlap || position + n >= size)
            return;
        position += n - kStartOverlap;
    }

    // The packet from its start to its end marker (or the end of the stream), in pieces.
    CXmpMeta meta;
    bool parsed = false;
    for (uint64_t skip = 0;;) {
        uint64_t n = readAt(position);
        int64_t end = FindPacketEnd(buffer.data(), n, kind);
        bool last = end >= 0 || position + n >= size || n <= kEndOverlap;
        uint64_t stop = end >= 0 ? std::max<uint64_t>(uint64_t(end), skip) : n;
        parsed = meta.ParseFromBuffer(buffer.data() + skip, size_t(stop - skip), last ? 0u : uint32_t(kXmpParseMoreBuffers));
        if (last || !parsed)
            break;
        position += n - kEndOverlap;
        skip = kEndOverlap;
    }
    if (!parsed) {
        DebugLog("CXMPData::ParseStream - catch");
        return;
    }
    ReadFromMeta(&meta);
}

std::string CXMPData::GetPacket() const
{
    CXmpMeta meta;
    if (FillMeta(&meta) != 0)
        return std::string();
    return meta.Serialize(0, 1);
}

int32_t CXMPData::WriteToDirectory(CImageFileDirectory* directory) const
{
    if (directory == nullptr)
        return -1;
    CXmpMeta meta;
    std::string packet;
    if (FillMeta(&meta) == 0)
        packet = meta.Serialize(0, 0);
    return WritePacket(directory, packet);
}

int32_t CXMPData::WritePacket(CImageFileDirectory* directory, const std::string& packet)
{
    if (directory == nullptr)
        return -1;
    if (packet.empty()) {
        directory->RemoveTag(kXMPTag);
        return -1;
    }
    if (packet.size() > UINT32_MAX) {
        DebugLog("Error! CXMPData::WritePacket() a packet of %zu bytes does not fit a tag", packet.size());
        return -1;
    }
    CStream* stream = directory->NewTagStream(kXMPTag, uint32_t(packet.size()), kTypeByte);
    if (stream == nullptr) {
        DebugLog("Error! CXMPData::WritePacket() no room for tag 700 (%zu bytes)", packet.size());
        return -1;
    }
    stream->WriteBytes(packet.data(), packet.size());
    return 0;
}
