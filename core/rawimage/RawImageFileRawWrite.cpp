// CRawImageFile: the geometry and multi-shot tables of a capture assembled in memory, put
// into its raw header before the file is written.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFilePrivate.h"

#include <vector>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

constexpr uint32_t kDefaultCropOriginTag = 50719;
constexpr uint32_t kDefaultCropSizeTag = 50720;
constexpr int32_t kMaxShots = 16;

/// LONG, or SLONG when a value is negative.
int32_t LongTypeBySign(const int32_t* values, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (values[i] < 0)
            return kTypeSLong;
    }
    return kTypeLong;
}

}  // namespace

bool CRawImageFile::SetRawCrop(const CXRect& rect)
{
    if (fRawIFDs == nullptr)
        return false;
    const int32_t origin[2] = {rect.left, rect.top};
    const int32_t size[2] = {rect.GetWidth(), rect.GetHeight()};
    if (!fRawIFDs->SetMultiIntegerTag(kRawIfd, kDefaultCropOriginTag, origin, 2, LongTypeBySign(origin, 2)))
        return false;
    return fRawIFDs->SetMultiIntegerTag(kRawIfd, kDefaultCropSizeTag, size, 2, LongTypeBySign(size, 2));
}

bool CRawImageFile::SetMultiShot(int32_t shots, const int32_t* positions)
{
    if (fRawIFDs == nullptr || shots < 0 || shots > kMaxShots)
        return false;
    std::vector<int32_t> values(2 + 2 * size_t(shots), 0);
    values[0] = shots;
    values[1] = -1;
    if (positions != nullptr)
        std::copy(positions, positions + 2 * shots, values.begin() + 2);
    return fRawIFDs->SetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, values.data(), uint32_t(values.size()),
                                        LongTypeBySign(values.data(), uint32_t(values.size())));
}

bool CRawImageFile::WriteRawStrip(int32_t width, int32_t height, const uint16_t* data)
{
    if (fRawIFDs == nullptr || data == nullptr || width <= 0 || height <= 0)
        return false;
    const uint64_t count = uint64_t(width) * uint64_t(height);
    if (count > kMaxSampleCount) {
        DebugLog("Error! CRawImageFile::WriteRawStrip() %d x %d samples refused", width, height);
        return false;
    }
    return fRawIFDs->SetTagBytes(kRawIfd, kRawDataTag, data, uint32_t(count * 2), true, kTypeShort);
}

CRawTiffHeader* CRawImageFile::SetRawTiffHeader(std::unique_ptr<CRawTiffHeader> header)
{
    fRawIFDs = header != nullptr ? std::move(header) : std::make_unique<CRawTiffHeader>();
    return fRawIFDs.get();
}
