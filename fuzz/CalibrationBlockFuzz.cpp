// Calibration blocks come from backs, raw files and cards: the header is taken as it
// stands, the rules run against the bytes given, and every section decoder reads what the
// header claims. None may read outside the block, whatever the sizes and counts say.
#include "core/foundation/StreamDirectMemory.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/QFCalibrationSections.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "core/rawfile/RawDataServices.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"
#include "processing/rawcorrection/RawFileCalibration.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

// The ".CCD" files are read from the support folder: one of the fuzzer's own, never the
// user's.
void UsePrivateSupportFolder()
{
    static const bool done = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/ccdfuzz-XXXXXX";
        if (mkdtemp(folder.data()) != nullptr) {
            setenv("XDG_DATA_HOME", folder.c_str(), 1);
            std::filesystem::create_directories(folder + "/Lumigrade");
        }
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UsePrivateSupportFolder();
    std::vector<uint8_t> bytes(data, data + size);
    {
        // The CCD object from the stream, then the same bytes as a back's ".CCD" file.
        CStreamDirectMemory ccdStream(bytes.data(), bytes.size());
        CQuadCcdCorrection ccd(ccdStream);
        const uint32_t serial = ccd.GetHeader().fSerialNumber;
        std::ofstream(CcdCalibrationPath(serial), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        tQuadCcdCache cache;
        ccd.LoadCcdCalibration(serial, &cache);
        uint8_t head[kQuadCcdKeyBytes];
        ReadCcdCalibrationHeader(head, serial);
    }
    // The engine under the disable masks its callers pass, with its queries.
    for (uint64_t disable : {uint64_t(0), uint64_t(1), uint64_t(0xF0), uint64_t(0x2000), ~uint64_t(0)}) {
        CStreamDirectMemory blockStream(bytes.data(), bytes.size());
        RawCorrection::CQubrixQFCalibration engine(blockStream, bytes.size(), disable, nullptr, 0);
        engine.ConfigureCorrection(disable & 0x1FFFFFFFFull);
        uint16_t ratio[2];
        engine.GetCurveChannelRatio(ratio);
        engine.GetShadingGrid(8, 6);
        engine.GetActiveCorrections();
    }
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

    // The raw file layer's calibration over the block: two black rows as the black block,
    // then an image of the block's size in two blocks, under the corrections of a capture
    // that applied none and of one that applied the per-pixel ones.
    const uint64_t pixelCount = uint64_t(header.fRawWidth) * header.fRawHeight;
    if (pixelCount > 0 && pixelCount <= (uint64_t(1) << 16)) {
        std::vector<uint16_t> image(pixelCount), black(size_t(header.fRawWidth) * 2);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = uint16_t(bytes[i % bytes.size()] * 257);
        for (size_t i = 0; i < black.size(); ++i)
            black[i] = uint16_t(bytes[(i * 7) % bytes.size()]);
        for (uint64_t applied : {uint64_t(0), uint64_t(0x400005BE)}) {
            CStreamDirectMemory fileStream(bytes.data(), bytes.size());
            std::unique_ptr<::CQubrixQFCalibration> file =
                NewRawFileQFCalibration(fileStream, uint32_t(bytes.size()), applied, 0);
            if (file == nullptr)
                continue;
            file->SetTopBlackSize(CXPoint(header.fRawWidth, 2));
            std::vector<uint16_t> out(image.size());
            const size_t half = image.size() / 2;
            if (file->CorrectImage(black.data(), black.size(), true, out.data(), out.size(), 7) &&
                file->CorrectImage(image.data(), half, false, out.data(), out.size(), 7))
                file->CorrectImage(image.data() + half, image.size() - half, false, out.data(), out.size(), 7);
        }
    }
    return 0;
}
