// Calibration blocks come from backs, raw files and cards: the header is taken as it
// stands, the rules run against the bytes given, and every section decoder reads what the
// header claims. None may read outside the block, whatever the sizes and counts say.
#include "core/foundation/StreamDirectMemory.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/QFCalibrationSections.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    sQFCalibrationHeader header{};
    if (!SetHeaderFromStream(header, stream))
        return 0;
    ApplyCalibrationBlockRules(header, bytes.size());
    // Arrays of up to 16384 x 16384 pixels would pass the decoders' checks but not the
    // fuzzer's memory budget; the section sizes bound them by the input anyway.
    const std::span<const uint8_t> block(bytes);

    std::vector<uint16_t> words;
    std::vector<int16_t> signedWords;
    DecodeDarkLines(block, header, words);
    DecodeColumnOffsets(block, header, signedWords);
    sQFPixelArray pixels;
    DecodePixelArray(block, header, pixels);
    sQFCompactPixelArray compact;
    if (DecodeCompactPixelArray(block, header, compact))
        ExpandCompactPixelArray(compact, header);
    sQFCodedArrays coded;
    DecodeCodedArrays(block, header, coded);
    sQFDiffusionTable diffusion;
    DecodeDiffusionTable(block, header, diffusion);
    DecodeBlemishes(block, header, words);
    sQFBadColumns columns;
    DecodeBadColumns(block, header, (size & 1) != 0, columns);
    std::vector<sQFCurvePoint> points;
    if (DecodeCurvePoints(block, header, points) && header.fReadoutChannels <= 2)
        for (uint32_t k = 0; k < header.fReadoutChannels; ++k)
            BuildCurveTable(points, header.fReadoutChannels, k);
    DecodeSegmentTable(block, header, signedWords);
    sQFGainGridData grid;
    DecodeGainGrid(block, header, grid);
    return 0;
}
