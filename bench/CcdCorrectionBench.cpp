// The dark corrections of a 9044 x 7170 four-output CCD capture (the calibrated dark signal
// and the hot-pixel and defect pass, from a ".CCD" calibration with gain, dark-current and
// offset planes) and of an 8448-wide CMOS frame (CorrectCmosDarkLine in profile mode with a
// gain map), and one shot of a multi-shot capture corrected alone (CorrectMultiShotFrame,
// mode < 0, a 4096 x 3072 image read as an 8192 x 3072 readout with its overclock columns),
// each beside a memcpy of the bytes it reads. All three should stay within 3x.
//
// The calibration file goes to a support folder under the working directory (the build
// tree), removed at the end.

#include "RatioReporter.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "processing/rawcorrection/CmosDarkModel.h"
#include "processing/rawcorrection/QuadCcdCaptureCorrection.h"
#include "processing/rawcorrection/QuadCcdMultiShot.h"
#include "support/CalibrationBlockBuilder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

using namespace TiffTags;

constexpr uint16_t kWidth = 9044, kHeight = 7170;
// One serial ties the pieces together: it is written into the calibration block, forms the upper
// half of the capture's unique ID and is the key passed to LoadCcdCalibration().
constexpr uint32_t kSerial = 9044;
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// A calibration with all three planes, four defects and four hot pixels a row.
std::vector<uint8_t> CalibrationBlock()
{
    lgtest::CalibrationBlockBuilder b(30, kWidth, kHeight);
    b.Set32(12, kSerial).Set16(66, 16).Set16(162, 32768).Set16(164, 4).Set32(140, 1);
    b.Set16(252, kWidth / 2).Set16(254, kHeight / 2);
    // The offsets count from the start of the whole calibration, so they hold only while the plane
    // block is appended at byte 428, directly behind the header. Two 12-bit values share 3 bytes,
    // which makes a row 4522 * 3 = 13566 bytes. The gain plane then starts at 428 + 44 = 472 and
    // the dark-current plane at 472 + 13566 * 7170 = 97268692.
    const uint32_t stride = kWidth / 2 * 3, planes = 428, gainAt = planes + 44;
    const uint32_t darkAt = gainAt + stride * kHeight, offsetAt = darkAt + stride * kHeight;
    std::vector<uint8_t> block;
    // Appends a value low byte first, so 13566 (0x34FE) becomes FE 34 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            block.push_back(uint8_t(v >> (8 * i)));
    };
    // These eleven words are the 44 bytes that gainAt allows for; adding or dropping one means
    // changing that number as well. The entry for the offset plane is stored 9043 bytes (the width
    // less one) ahead of the plane's first byte.
    for (uint32_t v : {3u, 12u, 12u, stride, stride, gainAt, darkAt, offsetAt - kWidth + 1, 0u, 0u, uint32_t(kWidth)})
        u32(v);
    // The 44 bytes of words, two packed planes and one offset byte a pixel, about 259 MB in all,
    // are reserved at once so that the appends below don't keep moving the block.
    block.reserve(44 + size_t(stride) * kHeight * 2 + kPixels);
    for (int plane = 0; plane < 2; ++plane)
        for (size_t i = 0; i < kPixels / 2; ++i) {
            // Each pass packs two 12-bit values into the upper 24 bits of w and stores them high
            // byte first. For i = 5 in the first plane, a is 35 and c is 15, w is 0x02300F00 and
            // the bytes are 02 30 0F. The masks keep a below 64 and c below 32.
            const uint32_t a = uint32_t(i * 7 + plane) & 0x3F, c = uint32_t(i * 3) & 0x1F;
            const uint32_t w = (a << 20) | (c << 8);
            block.insert(block.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8)});
        }
    for (size_t i = 0; i < kPixels; ++i)
        block.push_back(uint8_t(i % 5));
    b.AddBytes(92, block);
    std::vector<uint16_t> defects, hot;
    // Each row opens with a pair whose second word is its number of entries, 4. A defect takes two
    // words and a hot pixel four, so a row adds 10 words to one list and 18 to the other.
    for (int r = 0; r < kHeight; ++r) {
        defects.insert(defects.end(), {0, 4});
        hot.insert(hot.end(), {18, 4});
        for (int k = 0; k < 4; ++k) {
            // The columns move right by one a row and start again after 50 rows: row 7 has defects
            // at 107, 2107, 4107 and 6107. The hot pixels sit 10 columns further on, so the two
            // never share a pixel, and the largest column, 6159, stays inside the width.
            const uint16_t column = uint16_t(100 + 2000 * k + r % 50);
            defects.insert(defects.end(), {column, uint16_t(k == 0 ? 0x400 : 0x5A)});
            hot.insert(hot.end(), {uint16_t(column + 10), uint16_t(k % 2 ? 4 : 2), 64, 100});
        }
    }
    // A pair with a count of 0 closes the list after the last row.
    defects.insert(defects.end(), {0, 0});
    b.AddWords(100, defects);
    b.AddWords(136, {0, 0});
    // The hot-pixel list follows its 48-byte descriptor, so its position is known before either is
    // appended. The descriptor must go in first with nothing between the two, or the stored offset
    // points to the wrong place.
    const uint32_t listAt = uint32_t(b.Bytes().size()) + 48;
    std::vector<uint8_t> descriptor(48, 0);
    descriptor[0] = 2;
    for (int i = 0; i < 4; ++i) {
        descriptor[4 + i] = uint8_t(listAt >> (8 * i));
        // The length is in bytes, not words: 7170 rows of 18 words give 258120, stored low byte
        // first as 48 F0 03 00.
        descriptor[8 + i] = uint8_t((hot.size() * 2) >> (8 * i));
    }
    b.AddBytes(228, descriptor);
    b.AddWords(0, hot);
    return b.Bytes();
}

// Holds everything the CCD benchmark needs, prepared once outside the timing. The constructor
// stores the calibration file before it loads the cache by serial, because the correction object
// itself is given only the header.
struct sCcdSetup {
    sCcdSetup()
    {
        const std::vector<uint8_t> block = CalibrationBlock();
        StoreCcdCalibrationFile(block);
        // Only the 428 header bytes go into the stream; the planes and the pixel lists lie behind
        // them and are left to the stored file.
        std::vector<uint8_t> head(block.begin(), block.begin() + 428);
        CStreamDirectMemory stream(head.data(), head.size());
        ccd = std::make_unique<CQuadCcdCorrection>(stream);
        capture = std::make_unique<CRawTiffHeader>();
        capture->CreateIfd(kMainIfd);
        capture->CreateIfd(kExifIfd);
        capture->CreateIfd(kMakerNoteIfd);
        capture->SetIntegerTag(kRawIfd, kImageWidth, kWidth, kTypeLong);
        capture->SetIntegerTag(kRawIfd, kImageLength, kHeight, kTypeLong);
        capture->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 16, kTypeLong);
        const int32_t timing[7] = {2000, 0, 0, 0, 0, 0, 0};
        CRawImageFileData::SetExposureTimingVariables(capture.get(), timing);
        // The serial is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. The lower half of the ID stays 0.
        CRawImageFileData::SetImageUniqueID(capture.get(), uint64_t(kSerial) << 32);
        // The values come in groups of four to match the outputs: four triples here, then four
        // single values and four pairs.
        const double dark[12] = {20, 0.001, 0, 21, 0.001, 0, 22, 0.001, 0, 23, 0.001, 0};
        const double vertical[4] = {3, 3, 3, 3}, horizontal[8] = {0, 4, 0, 5, 0, 6, 0, 7};
        capture->SetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, dark, 12, kTypeSRational);
        capture->SetMultiDoubleTag(kMakerNoteIfd, kVerticalOverClockLevelMaker, vertical, 4, kTypeSRational);
        capture->SetMultiDoubleTag(kMakerNoteIfd, kHorizontalOverClockStdDeviationMaker, horizontal, 8,
                                   kTypeSRational);
        raw.resize(kPixels);
        // The samples run through all 800 values from 1500 to 2299 in a scattered order, as 37 and
        // 800 have no common factor.
        for (size_t i = 0; i < kPixels; ++i)
            raw[i] = uint16_t(1500 + (i * 37) % 800);
        // The camera's cache holds the calibration once the first capture has loaded it.
        ccd->LoadCcdCalibration(kSerial, &cache);
    }
    std::unique_ptr<CQuadCcdCorrection> ccd;
    std::unique_ptr<CRawTiffHeader> capture;
    tQuadCcdCache cache;
    std::vector<uint16_t> raw;
};

// The setup is a local static so that it is built on first use, after main() has set
// XDG_DATA_HOME. At namespace scope it would be built before main() and miss that folder.
sCcdSetup& Ccd()
{
    static sCcdSetup setup;
    return setup;
}

void BM_CorrectCcdCapture(benchmark::State& state)
{
    sCcdSetup& s = Ccd();
    std::vector<uint16_t> image(kPixels);
    for (auto _ : state) {
        state.PauseTiming();
        // The correction works on the image in place, so each pass starts from a fresh copy, made
        // with the clock stopped. Otherwise the second pass would correct an already corrected
        // image.
        std::memcpy(image.data(), s.raw.data(), kPixels * 2);
        state.ResumeTiming();
        uint64_t applied = 0;
        if (!CorrectCcdCapture(*s.ccd, applied, image, {}, s.capture.get(), -1, 0, &s.cache))
            state.SkipWithError("the correction failed");
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CorrectCcdCapture)->Name("CorrectCcdCapture/9044x7170")->Unit(benchmark::kMillisecond)->UseRealTime();

// The image, the gain and dark-current planes (2 bytes a pixel each) and the offset plane.
void BM_CcdMemcpy(benchmark::State& state)
{
    // The planes count with 2 bytes a value here, not the 1.5 of the packed block, so the total is
    // 64845480 * 7 = 453918360 bytes.
    const size_t bytes = kPixels * 7;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CcdMemcpy)->Name("memcpy/ccd")->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int32_t kCmosWidth = 8448, kCmosHeight = 6304;

void BM_CorrectCmosDarkLine(benchmark::State& state)
{
    // Static because the library may call the function several times while it settles on an
    // iteration count; the gain map of 53 million entries is then filled only once.
    static sCmosDarkModel m = [] {
        sCmosDarkModel model;
        model.fWidth = kCmosWidth;
        model.fHeight = kCmosHeight;
        // The two dark rows have one entry a column, the four profiles below one entry a line of
        // the frame.
        model.fRowDarkA.assign(kCmosWidth, 3);
        model.fRowDarkB.assign(kCmosWidth, 4);
        for (auto* v : {&model.fLeftProfile, &model.fLeftProfileOdd, &model.fRightProfile, &model.fRightProfileOdd})
            v->assign(kCmosHeight, 2);
        // Multiplying before dividing keeps the integer arithmetic from giving 0. The blend runs
        // from column 2956 to column 5491, both rounded down.
        model.fBlendStart = kCmosWidth * 35 / 100;
        model.fBlendEnd = kCmosWidth * 65 / 100;
        model.fGainMap.assign(size_t(kCmosWidth) * kCmosHeight, 30000);
        return model;
    }();
    std::vector<uint16_t> frame(size_t(kCmosWidth) * kCmosHeight);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint16_t(800 + (i * 13) % 3000);
    // The result goes to a buffer of its own, so the frame needs no restoring between passes.
    std::vector<uint16_t> out(frame.size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kCmosHeight; ++y)
            CorrectCmosDarkLine(out.data() + size_t(y) * kCmosWidth, frame.data() + size_t(y) * kCmosWidth,
                                kCmosWidth, 256, m, y);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CorrectCmosDarkLine)->Name("CorrectCmosDarkLine/8448")->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame and the gain map.
void BM_CmosMemcpy(benchmark::State& state)
{
    const size_t bytes = size_t(kCmosWidth) * kCmosHeight * 4;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CmosMemcpy)->Name("memcpy/cmos")->Unit(benchmark::kMillisecond)->UseRealTime();

// One shot of a multi-shot capture: an image of kShotWidth x kShotHeight read out as lines of
// twice its width (image columns, then as many overclock columns), split into four outputs
// at the image's middle; no planes (gain 1, no dark current).
constexpr int32_t kShotWidth = 4096, kShotHeight = 3072, kShotRawWidth = 2 * kShotWidth;
constexpr size_t kShotRawPixels = size_t(kShotRawWidth) * kShotHeight;

// The header carries the readout width of 8192, not the image width of 4096, because it describes
// the frame as it goes into the correction.
std::unique_ptr<CRawTiffHeader> ShotCapture()
{
    auto h = std::make_unique<CRawTiffHeader>();
    h->CreateIfd(kMainIfd);
    h->CreateIfd(kExifIfd);
    h->CreateIfd(kMakerNoteIfd);
    h->SetIntegerTag(kRawIfd, kImageWidth, kShotRawWidth, kTypeLong);
    h->SetIntegerTag(kRawIfd, kImageLength, kShotHeight, kTypeLong);
    const int32_t timing[7] = {500, 0, 0, 0, 0, 0, 0};
    CRawImageFileData::SetExposureTimingVariables(h.get(), timing);
    CRawImageFileData::SetRawCorrection(h.get(), 0x10000);
    return h;
}

void BM_CorrectMultiShotFrame(benchmark::State& state)
{
    lgtest::CalibrationBlockBuilder b(30, kShotWidth, kShotHeight);
    b.Set16(66, 16).Set32(140, 1);
    b.Set16(248, kShotWidth).Set16(250, kShotWidth).Set16(252, kShotWidth / 2).Set16(254, kShotHeight / 2);
    std::vector<uint8_t> bytes = b.Bytes();
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CQuadCcdCorrection ccd(stream);
    std::vector<uint16_t> source(kShotRawPixels), frame(kShotRawPixels);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint16_t(1000 + (i * 37) % 3000);
    std::vector<uint16_t> image(size_t(kShotWidth) * kShotHeight);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), source.data(), kShotRawPixels * 2);
        // The correction writes the corrected size into the capture: one header a shot.
        std::unique_ptr<CRawTiffHeader> capture = ShotCapture();
        state.ResumeTiming();
        // Success is a result above 0 here, unlike the bool of CorrectCcdCapture().
        if (CorrectMultiShotFrame(ccd, image, frame, capture.get(), -1) <= 0)
            state.SkipWithError("the correction failed");
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CorrectMultiShotFrame)
    ->Name("CorrectMultiShotFrame/4096x3072")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The readout frame the shot is corrected from.
void BM_ShotMemcpy(benchmark::State& state)
{
    const size_t bytes = kShotRawPixels * 2;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ShotMemcpy)->Name("memcpy/shot")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    const std::string home = (std::filesystem::current_path() / "ccd_correction_bench_home").string();
    // Set before any benchmark runs, because the first use of Ccd() stores the calibration file.
    // The last argument replaces a value already in the environment, which keeps the file out of
    // the user's own data folder.
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    auto ratio = [&](const char* name, const char* peer) {
        // UseRealTime() makes the library append this suffix to the reported names, so a lookup by
        // the plain name would find nothing.
        const std::string a = std::string(name) + "/real_time", b = std::string(peer) + "/real_time";
        if (t.count(a) != 0 && t.count(b) != 0)
            std::printf("%-28s / %-12s = %.2f (limit 3)\n", name, peer, t[a] / t[b]);
    };
    ratio("CorrectCcdCapture/9044x7170", "memcpy/ccd");
    ratio("CorrectCmosDarkLine/8448", "memcpy/cmos");
    ratio("CorrectMultiShotFrame/4096x3072", "memcpy/shot");
    benchmark::Shutdown();
    std::error_code ec;
    // The error code overload doesn't throw, and a folder that was never created, as when a filter
    // leaves out the CCD case, is no error.
    std::filesystem::remove_all(home, ec);
    return 0;
}
