// CRawImageFile: what travels with the raw data: the burnout map of saturated pixels in the
// first directory (the record form under kTagBurnout, or the bare words of the old form) and
// the DNG opcode list of the raw IFD.
//
// Tags come from cards: a tag is copied into memory only when it lies inside the file, and
// every map is read from that copy, so that no stored size reaches past the tag's bytes.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/BitMap32Buffer.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFilePrivate.h"

#include <exception>
#include <vector>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

/// The old form of the burnout map: bare 32-bit words.
constexpr uint32_t kBurnOutDataTag = 46276;
/// The DNG opcode list (OpcodeList3) of the raw IFD.
constexpr uint32_t kOpcodeListTag = 51022;
/// Old-form tag sizes that tell the map's size.
constexpr uint64_t kOldBurnoutSmall = 786432;   // 4080 x 3072
constexpr uint64_t kOldBurnoutLarge = 2088960;  // 4080 x 4080

/// The bytes of a tag of the first directory, with the stream's byte order; false when the
/// tag is absent or cannot be read.
bool ReadTagBytes(CImageFileDirectory* directory, uint32_t tag, std::vector<uint8_t>& bytes, bool& swap)
{
    uint64_t size = 0;
    CStream* stream = directory != nullptr ? directory->GetTagStream(tag, &size) : nullptr;
    if (stream == nullptr || size == 0 || size > UINT32_MAX)
        return false;
    try {
        bytes.resize(size_t(size));
        stream->ReadBytes(bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        DebugLog("Error! CRawImageFile tag %u cannot be read: %s", tag, e.what());
        return false;
    }
    swap = stream->GetSwap();
    return true;
}

}  // namespace

bool CRawImageFile::ReadBurnoutInto(CBitMap32Buffer* bitmap, std::unique_ptr<CBitMap32Buffer>* created)
{
    CTempOpen open(this, true);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return false;
    std::vector<uint8_t> bytes;
    bool swap = true;
    if (ReadTagBytes(fImageFileDirectory.get(), kTagBurnout, bytes, swap)) {
        std::unique_ptr<CBitMap32Buffer> fresh;
        if (bitmap == nullptr) {
            fresh = std::make_unique<CBitMap32Buffer>();
            bitmap = fresh.get();
        }
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(swap);
        if (!bitmap->ReadWithLength(stream)) {
            DebugLog("Error! CRawImageFile::ReadBurnoutBuffer() the burnout map of %s is damaged",
                     fFileSpec.GetFullPath().c_str());
            return false;
        }
        if (created != nullptr)
            *created = std::move(fresh);
        return true;
    }
    if (ReadTagBytes(fImageFileDirectory.get(), kBurnOutDataTag, bytes, swap)) {
        if (bitmap == nullptr) {
            DebugLog("Reading old format burnout buffer requires preallocated object!");
            return false;
        }
        // The old tags of two known sizes tell the map's size.
        if (bytes.size() == kOldBurnoutSmall && (bitmap->GetWidth() != 4080 || bitmap->GetHeight() != 3072))
            bitmap->SetSize(4080, 3072, true);
        else if (bytes.size() == kOldBurnoutLarge && (bitmap->GetWidth() != 4080 || bitmap->GetHeight() != 4080))
            bitmap->SetSize(4080, 4080, true);
        uint32_t words = 0;
        uint32_t* bits = bitmap->GetBits(&words);
        words = std::min<uint32_t>(words, uint32_t(bytes.size() / 4));
        if (bits != nullptr && words > 0) {
            CStreamDirectMemory stream(bytes.data(), bytes.size());
            stream.SetSwap(swap);
            stream.ReadULongArray(bits, words);
        }
        bitmap->UpdateBounds();
        return true;
    }
    uint64_t size = 0;
    if (fImageFileDirectory->FindTag(kBurnOutDataTag) != nullptr)
        size = fImageFileDirectory->GetTagByteSize(kBurnOutDataTag);
    if (size != 0)
        DebugLog("ReadBurnoutBuffer() uValue = %d", int32_t(size));
    if (bitmap != nullptr)
        bitmap->Clear();
    return false;
}

std::unique_ptr<CBitMap32Buffer> CRawImageFile::ReadBurnoutBuffer()
{
    std::unique_ptr<CBitMap32Buffer> created;
    ReadBurnoutInto(nullptr, &created);
    return created;
}

bool CRawImageFile::ReadBurnoutBuffer(CBitMap32Buffer& bitmap) { return ReadBurnoutInto(&bitmap, nullptr); }

bool CRawImageFile::ReadBurnoutCrop(uint32_t* buffer, int32_t width, const CXRect& crop)
{
    if (buffer == nullptr || width <= 0 || crop.left < 0 || crop.top < 0)
        return false;
    CTempOpen open(this, true);
    std::vector<uint8_t> bytes;
    bool swap = true;
    if (!open.Failed() && ReadTagBytes(fImageFileDirectory.get(), kTagBurnout, bytes, swap)) {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(swap);
        CBitMap32Buffer view(buffer, width, crop);
        const bool read = view.ReadWithLength(stream);
        view.DetachView();
        if (read)
            return true;
    }
    if (crop.bottom > crop.top)
        std::fill(buffer, buffer + size_t(width) * size_t(crop.bottom - crop.top), 0u);
    else
        DebugLog("ReadBurnoutCrop() : crop height is %d", crop.bottom - crop.top);
    return false;
}

int32_t CRawImageFile::WriteBurnoutBuffer(CBitMap32Buffer* bitmap)
{
    if (bitmap == nullptr)
        return -1;
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "WriteBurnoutBuffer"))
        return -1;
    const uint32_t size = bitmap->GetStreamedSize(true);
    CStream* stream = fImageFileDirectory->NewTagStream(kTagBurnout, size, kTypeUndefined);
    if (stream == nullptr) {
        DebugLog("Error! CRawImageFile::WriteBurnoutBuffer() no room for %u bytes in %s", size,
                 fFileSpec.GetFullPath().c_str());
        return -1;
    }
    try {
        bitmap->WriteWithLength(*stream);
    } catch (const std::exception& e) {
        DebugLog("Error! CRawImageFile::WriteBurnoutBuffer() %s", e.what());
        return -1;
    }
    return 0;
}

std::vector<sDngOpcode> CRawImageFile::ReadEmbeddedBitMaps()
{
    const void* data = nullptr;
    uint32_t count = 0;
    if (fRawIFDs == nullptr || !fRawIFDs->GetBytesTag(kRawIfd, kOpcodeListTag, &data, &count) || data == nullptr)
        return {};
    // The list is bounded by the tag's bytes: counts and lengths it cannot hold are not believed.
    return sDngOpcode::ReadList(static_cast<const uint8_t*>(data), count);
}
