// The raw data of the tag layer over hostile raw headers: the black noise and defect tables,
// dark values, top black and correction data records, thumbnails of the IFDs, and the raw
// read (uncompressed and lossless JPEG, with top black rows, into small buffers, skipped).
#include "core/rawfile/RawImageFileData.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawTiffHeader.h"

#include <cstdint>
#include <vector>

namespace {

using Data = CRawImageFileData;

// Raw reads are tried only for images the fuzzer's memory budget holds with room to spare;
// larger claims are refused on their own path, which the other inputs reach.
constexpr uint64_t kMaxFuzzSamples = uint64_t(1) << 22;
constexpr uint64_t kMaxThumbnailPixels = uint64_t(1) << 20;

void Tables(CRawTiffHeader& header)
{
    double sd = 0;
    Data::GetBlackStandardDeviation(&header, &sd);
    std::vector<double> list;
    Data::GetBlackStandardDeviationList(&header, list, 8);
    Data::BlackStandardDeviationRecalcNeeded(&header);
    Data::GetHsMulti(&header);
    Data::GetMsMultiCol(&header);
    Data::GetBlemishList(&header);
    Data::GetBlackHotPixList(&header);
    Data::GetMultiShotPosList(&header);
    double values[16];
    int32_t count = 16;
    Data::GetDarkCalculationValues(&header, values, &count);
    count = 5;
    Data::GetDarkLevels(&header, values, &count);
    for (int32_t which : {0, 1}) {
        count = 16;
        Data::GetOverClockValues(&header, values, &count, which);
    }
    uint32_t offset = 0, bytes = 0;
    Data::GetTopBlackDataInfo(&header, &offset, &bytes);
    CXPoint size;
    Data::GetTopBlackSize(&header, &size);
    const uint8_t* record = nullptr;
    if (Data::GetCorrectionData(&header, &record, &bytes)) {
        std::vector<uint8_t> copy(record, record + bytes);
        Data::SetCorrectionData(&header, copy.data(), uint32_t(copy.size()));
    }
}

void Thumbnails(CRawTiffHeader& header, CStream& stream)
{
    for (int32_t slot : {0, 5, 7}) {
        header.ReadImageData(slot, stream, 0, nullptr);
        int32_t width = 0, height = 0;
        if (!Data::ReadThumbnail(&header, slot, nullptr, &width, &height) || width <= 0 || height <= 0 ||
            uint64_t(width) * uint64_t(height) > kMaxThumbnailPixels)
            continue;
        // The largest pixels of the formats are 32 bytes; the room is counted in pixels.
        std::vector<uint8_t> whole(size_t(width) * size_t(height) * 32);
        int32_t w = width, h = height;
        Data::ReadThumbnail(&header, slot, whole.data(), &w, &h);
        std::vector<uint8_t> half(size_t(width) * size_t(height) * 16 + 1);
        w = width, h = std::max(1, height / 2);
        Data::ReadThumbnail(&header, slot, half.data(), &w, &h);
        std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
        w = width, h = height;
        Data::CropThumbnail(&header, &w, &h, rgb.data());
    }
}

void RawReads(CRawTiffHeader& header, CStream& stream)
{
    CXPoint raw;
    if (!Data::GetRawSize(&header, &raw) || raw.x <= 0 || raw.y <= 0 ||
        uint64_t(raw.x) * uint64_t(raw.y) * uint64_t(Data::GetComponentCount(&header)) > kMaxFuzzSamples)
        return;
    uint32_t offset = 0, bytes = 0;
    if (Data::GetTopBlackDataInfo(&header, &offset, &bytes) && bytes / 2 > kMaxFuzzSamples)
        return;
    CRawSampleBuffer whole;
    CXPoint size;
    uint32_t topBlack = 0;
    int32_t failed = 0;
    Data::ReadRaw(&header, &stream, whole, size, 0, &topBlack, nullptr, &failed);
    std::vector<uint16_t> small(uint64_t(raw.x) * 3 + 7);
    CRawSampleBuffer part(small.data(), small.size());
    Data::ReadRaw(&header, &stream, part, size, 0, nullptr, nullptr, nullptr);
    size = CXPoint(raw.x, 2);
    CRawSampleBuffer skipped;
    Data::ReadRaw(&header, &stream, skipped, size, uint64_t(raw.x) + 1, nullptr, nullptr, &failed);
    Data data(&header, &stream);
    CRawSampleBuffer corrected;
    data.ReadCorrectedRaw(corrected, size, 0, nullptr, 0, &failed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::vector<uint8_t> copy(bytes, bytes + size);
    CStreamDirectMemory stream(copy.data(), copy.size());
    CRawTiffHeader header;
    if (!header.ReadHeader(stream, false, true))
        return 0;
    header.SetFileSize(int32_t(std::min<size_t>(size, INT32_MAX)));
    Tables(header);
    Thumbnails(header, stream);
    RawReads(header, stream);
    return 0;
}
