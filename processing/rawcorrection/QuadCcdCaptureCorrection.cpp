/*
 * Corrects raw captures of a quadrant-read CCD in place, in a signed 16-bit working form where
 * some negative values are markers instead of signal. CorrectCcdCapture chooses the route by CCD
 * type. Types 12, 14 and 16 load a calibration, have their dark signal removed and then their hot
 * pixels and defects repaired. Other types get pixel corrections and, depending on the mode, are
 * kept as a dark frame, have a kept one subtracted or are converted to output. The correction
 * object carries the calibration, raw-correction flags, noise position and stored frame between
 * steps, so the flags must be set before the dark-signal pass reads them.
 */
#include "processing/rawcorrection/QuadCcdCaptureCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr uint64_t kCalibratedDarkFlags = 0x180009CFEull;
constexpr uint64_t kPixelCorrectionFlags = 0x18BE;
constexpr uint64_t kDefectInterpolationFlag = 0x400;
constexpr uint64_t kWorkingFormFlag = uint64_t(1) << 32;
// Both markers are negative 16-bit values, -32764 here and -32766 for overflow, so they lie below
// the -16384 that stands for no signal.
constexpr int16_t kNoInterpolation = int16_t(0x8004);
constexpr int16_t kOverflow = int16_t(0x8002);

bool IsQuadCcdType(int32_t type) { return type == 12 || type == 14 || type == 16; }

// Milliseconds spent in the parts of one correction, logged at its end.
struct sCcdTimings {
    // The unpack clock runs inside the firstPass clock, so firstPass already includes the unpack
    // time and the two must not be added up.
    uint32_t unpack = 0, firstPass = 0, secondPass = 0, unused = 0;
};

class CMilliseconds {
public:
    explicit CMilliseconds(uint32_t& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    // Adding the time in the destructor also covers early returns. Each scope is cut to whole
    // milliseconds, so one shorter than a millisecond adds 0.
    ~CMilliseconds()
    {
        const auto spent = std::chrono::steady_clock::now() - start_;
        total_ += uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
    }
    // A copy would add the same span to the total a second time when it is destroyed.
    CMilliseconds(const CMilliseconds&) = delete;
    CMilliseconds& operator=(const CMilliseconds&) = delete;

private:
    uint32_t& total_;
    std::chrono::steady_clock::time_point start_;
};

// A double truncated toward zero into the 64-bit range (0 for a value that is not a number).
int64_t Truncated(double v)
{
    // Infinities go to the matching end of the range. A NaN fails both comparisons and becomes 0.
    if (!std::isfinite(v))
        return v > 0 ? std::numeric_limits<int64_t>::max() : v < 0 ? std::numeric_limits<int64_t>::min() : 0;
    // Converting a double outside the 64-bit range is undefined in C++, so values are cut off just
    // below 2^63, about 9.22e18, before the cast.
    if (v >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// The start of each row's record in a list; records that run past the list end the walk.
struct sRecord {
    size_t begin = 0, end = 0;
};

// Walks a list where each row has two header words, the second being a count of pairs, followed by
// that many two-word pairs. A count of 3 gives 2 + 2 * 3 = 8 words. Rows the list does not reach
// keep begin and end at 0, which the callers' loops treat as having no entries.
std::vector<sRecord> DefectRecords(const std::vector<int16_t>& list, int32_t rows)
{
    std::vector<sRecord> records(static_cast<size_t>(rows));
    size_t at = 0;
    for (int32_t r = 0; r < rows && at + 2 <= list.size(); ++r) {
        const size_t length = 2 + 2 * size_t(uint16_t(list[at + 1]));
        records[size_t(r)] = {at, std::min(list.size(), at + length)};
        at += length;
    }
    return records;
}

// Unlike the defect list, the first word here is the length of the whole record, header included.
std::vector<sRecord> PixelRecords(const std::vector<int16_t>& list, int32_t rows)
{
    std::vector<sRecord> records(static_cast<size_t>(rows));
    size_t at = 0;
    for (int32_t r = 0; r < rows && at + 2 <= list.size(); ++r) {
        const int32_t length = list[at];
        // A length below 2 cannot hold the header, and 0 or a negative value would stop the walk
        // or send it backwards. The remaining rows then stay without entries.
        if (length < 2)
            break;
        records[size_t(r)] = {at, std::min(list.size(), at + size_t(length))};
        at += size_t(length);
    }
    return records;
}

// A negative which reads the dark values, otherwise it picks the overclock set. The count goes in
// as the buffer size and must come back equal to expected, which may be at most 16. On failure
// values is left untouched.
bool ReadExactDoubles(CRawTiffHeader* rawFile, double* values, int32_t expected, int32_t which)
{
    double read[16] = {};
    int32_t count = 16;
    bool ok;
    if (which < 0)
        ok = CRawImageFileData::GetDarkCalculationValues(rawFile, read, &count);
    else
        ok = CRawImageFileData::GetOverClockValues(rawFile, read, &count, which);
    if (!ok || count != expected)
        return false;
    std::copy(read, read + expected, values);
    return true;
}

bool ReadExposureSeconds(CRawTiffHeader* rawFile, double& seconds, int32_t& milliseconds)
{
    int32_t timing[7] = {};
    uint32_t count = 7;
    if (!CRawImageFileData::GetExposureTimingVariables(rawFile, timing, &count) || count == 0)
        return false;
    milliseconds = timing[0];
    // The first timing variable is taken as milliseconds, so 1500 becomes 1.5 seconds.
    seconds = timing[0] / 1000.0;
    return true;
}

bool WriteCorrectedState(CRawTiffHeader* rawFile, uint64_t rawCorrection)
{
    // The black level is written only when the flags were stored, and a failure of either makes
    // the whole call fail.
    return CRawImageFileData::SetRawCorrection(rawFile, rawCorrection) &&
           CRawImageFileData::SetBlackLevel(rawFile, 512);
}

std::span<int16_t> AsWorking(std::span<uint16_t> image)
{
    // The signed view shares the caller's memory, so corrections through it change the image
    // itself. Accessing uint16_t storage as int16_t is allowed by the aliasing rules.
    return {reinterpret_cast<int16_t*>(image.data()), image.size()};
}

// Brings the samples into working form if needed, then removes offset, dark line and dark current
// from each sample and applies its gain. The planes are indexed by fRawWidth while the image steps
// by rowLength, so samples beyond the raw width are left uncorrected. The noise position in the
// correction's data moves on with each row when noise is used.
bool CorrectDarkSignalTimed(CQuadCcdCorrection& correction, std::span<int16_t> image, sPackedRows packed,
                            const double darkLine[4][2], const double overclock[4], const double deviations[4],
                            double seconds, int32_t rowLength, int32_t blackOffset, sCcdTimings& timings)
{
    const sQFCalibrationHeader& h = correction.GetHeader();
    sQuadCcdData& data = correction.GetMutableData();
    const int32_t width = h.fRawWidth, height = h.fRawHeight;
    const size_t pixels = size_t(width) * height;
    if (data.gainPlane.size() < pixels || data.offsetPlane.size() < pixels || data.darkCurrentPlane.size() < pixels) {
        DebugLog("Error! CorrectDarkSignal() the calibration lacks its gain, offset or dark-current plane");
        return false;
    }
    if (width == 0 || rowLength < width || image.size() < size_t(rowLength) * height) {
        DebugLog("Error! CorrectDarkSignal() image of %zu samples for rows of %d x %d", image.size(), rowLength,
                 height);
        return false;
    }
    const size_t samples = size_t(rowLength) * height;
    const uint64_t rawCorrection = correction.GetRawCorrection();
    // Bits 36 to 40 of the flags hold the packed sample width. Zero means 16-bit samples, which
    // are converted unless the working-form flag says that has already been done.
    const int32_t bits = int32_t((rawCorrection >> 36) & 31);
    {
        CMilliseconds clock(timings.unpack);
        if (bits != 0) {
            if (!UnpackRawRows(image, packed, rowLength, height, bits))
                return false;
        } else if ((rawCorrection & kWorkingFormFlag) == 0) {
            if (packed.bytes != nullptr) {
                if (packed.byteCount < samples * 2) {
                    DebugLog("Error! CorrectDarkSignal() %zu source bytes for %zu samples", packed.byteCount, samples);
                    return false;
                }
                // The source is a byte pointer with no promised 16-bit alignment, so it is copied
                // into a proper sample buffer before conversion.
                std::vector<uint16_t> raw(samples);
                std::memcpy(raw.data(), packed.bytes, samples * 2);
                RawToWorking(raw.data(), image.data(), samples);
            } else {
                RawToWorking(reinterpret_cast<const uint16_t*>(image.data()), image.data(), samples);
            }
        }
    }
    // Noise that lifts every quadrant to the deviation of the noisiest one.
    int32_t equalise[4] = {0, 0, 0, 0};
    const bool noise = !data.noiseTable.empty() && data.noiseSigma > 0;
    if (noise) {
        const double largest = *std::max_element(deviations, deviations + 4);
        for (int q = 1; q < 4; ++q) {
            // Independent noise adds in squares, so the missing part is the root of the difference
            // of squares. With a largest deviation of 5, a quadrant at 3 lacks 4. If the table's
            // sigma is 16, the factor is 4 * 65536 / 16 = 16384, and the shift by 16 later scales
            // table values by a quarter.
            const double k = std::sqrt(std::max(0.0, largest * largest - deviations[q] * deviations[q])) * 65536 /
                             data.noiseSigma;
            equalise[q] = int32_t(std::clamp<int64_t>(Truncated(k), 0, 32767));
        }
    }
    const uint32_t tableLength = uint32_t(data.noiseTable.size());
    // A row of zeros stands in when noise is off, so the sample loop needs no separate case.
    const std::vector<int8_t> noNoise(noise ? 0 : size_t(width), 0);
    for (int32_t r = 0; r < height; ++r) {
        const bool top = r < height / 2;
        // Rows are counted from the outer edge of each half. With 100 rows, row 0 gives 0, row 50
        // gives 50 and row 99 gives 1.
        const int32_t along = top ? r : height - r;
        const int32_t first = top ? 0 : 2;
        int64_t A[2], B[2];
        for (int s = 0; s < 2; ++s) {
            const int q = first + s;
            // The dark level is a line over the rows, kept in 1/256 sample steps. A constant of
            // 10, a slope of 0.5 and row 4 with no black offset give (2 + 10) * 256 = 3072.
            A[s] = Truncated((darkLine[q][1] * along + darkLine[q][0] + blackOffset / 2) * 256);
            B[s] = Truncated(overclock[q] * seconds * 256);
            if (B[s] >= 32768)
                B[s] = 32767;
        }
        const int8_t* rowNoise = nullptr;
        if (noise) {
            // Each row starts one width further on, and the position is kept in the data so that
            // the next capture continues from there. With a table of 10000, a width of 4000 and a
            // position of 3000, p becomes 7000. As 7000 + 4032 passes the end, it wraps to 1032.
            uint32_t p = uint32_t((uint64_t(data.noisePosition) + width) % tableLength);
            if (uint64_t(p) + width + 32 >= tableLength)
                p = uint32_t((uint64_t(p) + width + 32) % tableLength);
            data.noisePosition = p;
            // The start is rounded down to a multiple of 16, then shifted by the row's plane index
            // modulo 16. That shift of up to 15 is why spare samples are included in the wrap test
            // above.
            rowNoise = data.noiseTable.data() + (p & ~15u) + ((size_t(r) * width) & 15);
        }
        int16_t* row = image.data() + size_t(r) * rowLength;
        const size_t plane = size_t(r) * width;
        const uint16_t* gain = data.gainPlane.data() + plane;
        const int16_t* current = data.darkCurrentPlane.data() + plane;
        const int8_t* offset = data.offsetPlane.data() + plane;
        const int8_t* rowNoiseOrZero = rowNoise != nullptr ? rowNoise : noNoise.data();
        // The first sample of each row is exempt from this correction: the loop below computes it
        // like the others, and this saved value is put back afterwards.
        const int16_t kept = row[0];
        // The left half of the row with its first quadrant, the right half with its second.
        for (int s = 0; s < 2; ++s) {
            const int32_t k = equalise[first + s];
            const int64_t a = A[s], b = B[s] * 128;
            const int32_t end = s == 0 ? width / 2 : width;
            for (int32_t x = s == 0 ? 0 : width / 2; x < end; ++x) {
                const int32_t v = row[x];
                // Markers pass through unchanged so that the defect pass can still recognise them.
                if (IsWorkingMarker(v))
                    continue;
                const int32_t n = (int32_t(rowNoiseOrZero[x]) * k) >> 16;
                const int64_t u = int64_t(v + n - offset[x]) * 256 - a;
                // Sample and dark line carry a factor of 256 and the gain has 32768 as 1.0, which
                // together make the 2^23 divided out below. A difference of 1000 at gain 32768
                // with no dark terms gives 32768 * 256000 / 2^23 = 1000. The products need 64
                // bits.
                const int64_t w = int64_t(gain[x]) * u - int64_t(current[x]) * b;
                // Results below the sample range would wrap into markers: they stay the lowest signal.
                const int64_t result = w / (int64_t(1) << 23);
                // 2^38 / 2^23 is 32768, the first value too large for a signed 16-bit sample, so
                // such results become the overflow marker.
                row[x] = w > (int64_t(1) << 38) - 1 ? kOverflow : result < -32768 ? int16_t(-16384) : int16_t(result);
            }
        }
        row[0] = kept;
    }
    return true;
}

}  // namespace

// Unpacks samples stored most significant bit first in little-endian 32-bit words. Both sizes are
// checked before anything is written, so a refused call leaves the image as it was.
bool UnpackRawRows(std::span<int16_t> image, sPackedRows packed, int32_t samplesPerRow, int32_t rows, int32_t bits)
{
    if (bits < 1 || bits > 16 || samplesPerRow <= 0 || rows <= 0 || packed.bytes == nullptr) {
        DebugLog("Error! UnpackRawRows() %d rows of %d samples of %d bits", rows, samplesPerRow, bits);
        return false;
    }
    // Each row starts on a new word, so its length is rounded up. Five samples of 13 bits take 65
    // bits and therefore 3 words.
    const uint64_t wordsPerRow = (uint64_t(samplesPerRow) * bits + 31) / 32;
    const uint64_t samples = uint64_t(samplesPerRow) * rows;
    if (uint64_t(rows) * wordsPerRow * 4 > packed.byteCount || image.size() < samples) {
        DebugLog("Error! UnpackRawRows() %zu bytes for %d rows of %llu words, image of %zu samples", packed.byteCount,
                 rows, (unsigned long long)wordsPerRow, image.size());
        return false;
    }
    const uint32_t mask = (1u << bits) - 1;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* word = packed.bytes + uint64_t(r) * wordsPerRow * 4;
        uint64_t held = 0;
        int32_t available = 0;
        int16_t* out = image.data() + size_t(r) * samplesPerRow;
        for (int32_t x = 0; x < samplesPerRow; ++x) {
            // A word is fetched only when too few bits remain, which keeps the reads within the
            // row's words. At 14 bits, two samples leave 4 bits of the first word. The next word
            // brings that to 36, and the third sample is taken after a shift of 22.
            if (available < bits) {
                const uint32_t w = uint32_t(word[0]) | (uint32_t(word[1]) << 8) | (uint32_t(word[2]) << 16) |
                                   (uint32_t(word[3]) << 24);
                word += 4;
                held = (held << 32) | w;
                available += 32;
            }
            out[x] = int16_t(uint16_t((held >> (available - bits)) & mask));
            available -= bits;
        }
    }
    // Only 13-bit samples are expanded from their companded form here. Other widths stay as the
    // plain numbers that were unpacked.
    if (bits == 13)
        CompandedToWorking(image.data(), size_t(samples));
    return true;
}

// In darkLine, element 0 of a quadrant is the constant and element 1 the slope per row. Quadrants
// 0 and 1 are the left and right of the top half, 2 and 3 those of the bottom half.
bool CorrectDarkSignal(CQuadCcdCorrection& correction, std::span<int16_t> image, sPackedRows packed,
                       const double darkLine[4][2], const double overclock[4], const double deviations[4],
                       double seconds, int32_t rowLength, int32_t blackOffset)
{
    sCcdTimings timings;
    return CorrectDarkSignalTimed(correction, image, packed, darkLine, overclock, deviations, seconds, rowLength,
                                  blackOffset, timings);
}

// Handles hot pixels and defects in one sweep over the rows, with the hot-pixel work running three
// rows ahead. It expects working-form samples, so it has to follow the dark-signal pass. Missing
// lists or a descriptor of another kind make it return false with the image unchanged.
bool CorrectHotPixelsAndDefects(CQuadCcdCorrection& correction, std::span<int16_t> image, const double overclock[4],
                                int32_t rowLength, double seconds)
{
    const sQFCalibrationHeader& h = correction.GetHeader();
    const sQuadCcdData& data = correction.GetData();
    if (data.rowDefectList.empty() || data.pixelCorrectionList.empty() || correction.GetDescriptor().kind != 2) {
        DebugLog("Warning! CorrectHotPixelsAndDefects() no defect list, pixel list or pixel descriptor");
        return false;
    }
    const int32_t width = h.fRawWidth, height = h.fRawHeight;
    if (width < 5 || height < 5 || rowLength < width || image.size() < size_t(rowLength) * height) {
        DebugLog("Error! CorrectHotPixelsAndDefects() image of %zu samples for rows of %d x %d", image.size(),
                 rowLength, height);
        return false;
    }
    auto at = [&](int32_t y, int32_t x) -> int16_t& { return image[size_t(y) * rowLength + size_t(x)]; };
    // A marker counts as 32768 where the pass sums neighbours.
    auto counted = [&](int32_t y, int32_t x) {
        const int32_t v = at(y, x);
        return IsWorkingMarker(v) ? 32768 : v;
    };
    const std::vector<sRecord> defects = DefectRecords(data.rowDefectList, height);
    const std::vector<sRecord> hot = PixelRecords(data.pixelCorrectionList, height);
    const std::vector<int16_t>& dl = data.rowDefectList;
    const std::vector<int16_t>& pl = data.pixelCorrectionList;

    int16_t side[2];
    side[0] = side[1] = int16_t(Truncated(overclock[0] * seconds * 512));
    const int16_t C = int16_t(Truncated(768 * seconds));
    // The excess signal of a hot pixel is one part that follows the overclock level and one that
    // follows the exposure time, both in 1/65536 steps. At one second C is 768, so a pa of 1024
    // contributes 1024 * 768 / 65536 = 12.
    auto excess = [&](int32_t pa, int32_t pb, int s) {
        const int32_t fromGain = (int32_t(int16_t(pb)) * side[s]) >> 16;
        const int16_t fromTime = int16_t((int32_t(int16_t(pa)) * C) >> 16);
        return std::clamp(fromGain + fromTime, -32768, 32767);
    };
    const int32_t rowToCalibration = int32_t(h.fImageTop) - h.fReadoutTop;
    const int32_t columnToCalibration = int32_t(h.fImageLeft) - h.fReadoutLeft;
    // The margins keep the 5x5 kernel inside the header's area: two samples from an active centre
    // it still reaches no lower than the first bound and no higher than one below the last.
    const int32_t activeTop = QuadHeaderValue(h, 266) + 2, activeBottom = int32_t(QuadHeaderValue(h, 270)) - 3;
    const int32_t activeLeft = QuadHeaderValue(h, 264) + 2, activeRight = int32_t(QuadHeaderValue(h, 268)) - 3;
    auto active = [&](int32_t y, int32_t x) {
        const int32_t cy = y + rowToCalibration, cx = x + columnToCalibration;
        return cy >= activeTop && cy <= activeBottom && cx >= activeLeft && cx <= activeRight;
    };
    // Shifts working values to start at zero: -16384 becomes 0 and 32767 becomes 49151. The marker
    // -32764 wraps to 49156, so it ranks above every ordinary sample instead of below.
    auto unsignedForm = [](int32_t v) { return int32_t(uint16_t(v + 16384)); };

    // Starting at -3 lets hot-pixel row i + 3 begin at row 0. Defect row i reads up to row i + 2,
    // so the neighbours it uses have already had their hot pixels corrected.
    for (int32_t i = -3; i < height; ++i) {
        if (i >= 2 && i <= height - 3) {
            const sRecord rec = defects[size_t(i)];
            for (size_t e = rec.begin + 2; e + 2 <= rec.end; e += 2) {
                const int32_t c = dl[e];
                const uint16_t mask = uint16_t(dl[e + 1]);
                if (c < 2 || c > width - 3)
                    continue;
                // Bit 0x400 selects the weighted 5x5 kernel. Without it, the low eight bits name
                // the neighbours to average.
                if (mask & 0x400) {
                    const int marked = IsWorkingMarker(at(i - 2, c)) + IsWorkingMarker(at(i, c - 2)) +
                                       IsWorkingMarker(at(i, c + 2)) + IsWorkingMarker(at(i + 2, c));
                    // With three or more of the four straight neighbours marked there is too
                    // little signal to interpolate from, so the pixel becomes a marker itself.
                    if (marked > 2) {
                        at(i, c) = kNoInterpolation;
                        continue;
                    }
                    int64_t sum = 0;
                    for (int p = 0; p < 25; ++p)
                        if (kQuadDefectKernel[p] != 0)
                            sum += kQuadDefectKernel[p] * counted(i + p / 5 - 2, c + p % 5 - 2);
                    // The kernel sum carries a factor of 8, so 80000 gives 10000. The limit 262144
                    // is 8 * 32768, where the quotient would no longer fit a sample.
                    at(i, c) = sum >= 262144 ? kNoInterpolation : int16_t(std::max<int64_t>(sum / 8, -32768));
                    continue;
                }
                // The index of each offset is its mask bit. A mask of 0x42 has bits 1 and 6 set
                // and averages the samples two rows above and below, so 100 and 300 give 200.
                static constexpr int kOffsets[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2},
                                                       {0, 2},   {2, -2}, {2, 0},  {2, 2}};
                int64_t sum = 0;
                int32_t n = 0, directMarked = 0, directValid = 0;
                for (int b = 0; b < 8; ++b) {
                    if ((mask & (1u << b)) == 0)
                        continue;
                    const int32_t y = i + kOffsets[b][0], x = c + kOffsets[b][1];
                    sum += counted(y, x);
                    ++n;
                    // Only neighbours straight above, below, left and right decide whether the
                    // result is a marker. Diagonal ones count in the mean alone.
                    if (b == 1 || b == 3 || b == 4 || b == 6)
                        (IsWorkingMarker(at(y, x)) ? directMarked : directValid) += 1;
                }
                if (n == 0)
                    continue;
                const int64_t mean = sum / n;
                at(i, c) = directMarked > directValid || mean > 32767 ? kNoInterpolation : int16_t(mean);
            }
        }
        const int32_t m = i + 3;
        if (m < 0 || m >= height)
            continue;
        if (m == height / 2) {
            side[0] = int16_t(Truncated(overclock[2] * seconds * 51.2));
            side[1] = int16_t(Truncated(overclock[3] * seconds * 51.2));
        }
        if (m < 2 || m + 2 >= height)
            continue;
        const sRecord rec = hot[size_t(m)];
        for (size_t e = rec.begin + 2; e + 4 <= rec.end;) {
            const int32_t c = pl[e], kind = pl[e + 1];
            // Kind 3 carries two parameter pairs and takes six words, the others four. Kinds not
            // handled below are still stepped over by four.
            const size_t words = kind == 3 ? 6 : 4;
            if (e + words > rec.end)
                break;
            const int32_t p1 = pl[e + 2], p2 = pl[e + 3];
            const int32_t p3 = words > 4 ? pl[e + 4] : 0, p4 = words > 4 ? pl[e + 5] : 0;
            e += words;
            if (c < 2 || c + 2 >= width)
                continue;
            const int s = c < width / 2 ? 0 : 1;
            const int32_t v = at(m, c);
            if (kind == 4) {
                // The result is held to 0 through 32767, so it cannot turn into one of the
                // negative markers. A sample of 1000 with an excess of 12 becomes 988.
                at(m, c) = int16_t(std::clamp(unsignedForm(v) - excess(p1, p2, s) - 16384, 0, 32767));
            } else if (kind == 3) {
                // Kind 3 offers two possible excesses, and the surroundings decide between them.
                // This estimate is what the pixel should roughly read, in the form that starts at
                // zero.
                int64_t estimate = 0;
                if (active(m, c)) {
                    for (int p = 0; p < 25; ++p)
                        if (kQuadDefectKernel[p] != 0)
                            estimate += kQuadDefectKernel[p] * unsignedForm(at(m + p / 5 - 2, c + p % 5 - 2));
                    estimate /= 8;
                } else {
                    int64_t sum = 0;
                    int32_t n = 0;
                    for (int dy = -2; dy <= 2; dy += 2)
                        for (int dx = -2; dx <= 2; dx += 2)
                            if ((dy != 0 || dx != 0) && active(m + dy, c + dx)) {
                                sum += unsignedForm(at(m + dy, c + dx));
                                ++n;
                            }
                    // With no active neighbour the pixel's own value is the estimate, so the
                    // candidate with the smaller excess is chosen.
                    estimate = n > 0 ? sum / n : unsignedForm(v);
                }
                const int32_t first = unsignedForm(v) - excess(p1, p2, s);
                const int32_t second = unsignedForm(v) - excess(p3, p4, s);
                // For a sample of 1000, or 17384 from zero, excesses of 200 and 600 give 17184 and
                // 16784. An estimate of 16800 picks the second, which is stored as 400. On a tie
                // the second wins.
                const int32_t pick = std::abs(first - estimate) < std::abs(second - estimate) ? first : second;
                at(m, c) = int16_t(std::clamp(pick - 16384, 0, 32767));
            } else if (kind == 2) {
                const int q = (c >= width / 2 ? 1 : 0) + (m >= height / 2 ? 2 : 0);
                // The signal grows as a power of the quadrant's overclock level and linearly with
                // time. A level of 4, p1 of 32, p2 of 640 and one second give 2 * 640 / 128 = 10.
                const double signal = std::floor(std::pow(overclock[q], p1 / 64.0) * p2 * seconds / 128);
                const int64_t value = IsWorkingMarker(v) ? 32768 : v;
                // A negative level with a fractional exponent yields NaN. Such results and
                // infinite ones remove nothing.
                const int64_t removed = std::isfinite(signal) ? Truncated(signal) : 0;
                at(m, c) = int16_t(std::clamp<int64_t>(value - removed, 0, 32767));
            }
        }
    }
    return true;
}

// Gathers the calibration and the capture's measured values, then runs the two passes over the
// same memory. Flags and black level are not written back to the raw file here.
bool CorrectCalibratedDark(CQuadCcdCorrection& correction, std::span<uint16_t> image, sPackedRows packed,
                           CRawTiffHeader* rawFile, int32_t blackOffset, tQuadCcdCache* cache)
{
    sCcdTimings timings;
    // The upper 32 bits of the image's unique ID are the serial by which the calibration is looked
    // up.
    const uint32_t serial = uint32_t(CRawImageFileData::GetImageUniqueID(rawFile) >> 32);
    if (!correction.LoadCcdCalibration(serial, cache)) {
        DebugLog("Error! CorrectCalibratedDark() no calibration of back %u", serial);
        return false;
    }
    // The dark-signal pass takes the packed sample width and the working-form flag from the
    // correction object, so they must be set from this capture before it runs.
    correction.SetRawCorrection(CRawImageFileData::GetRawCorrection(rawFile));
    double seconds = 0, dark[12], vertical[4], horizontal[8];
    int32_t milliseconds = 0;
    CXPoint size;
    if (!ReadExposureSeconds(rawFile, seconds, milliseconds) || !ReadExactDoubles(rawFile, dark, 12, -1) ||
        !ReadExactDoubles(rawFile, vertical, 4, 0) || !ReadExactDoubles(rawFile, horizontal, 8, 1) ||
        !CRawImageFileData::GetRawSize(rawFile, &size)) {
        DebugLog("Error! CorrectCalibratedDark() the capture lacks its exposure, dark or overclock values");
        return false;
    }
    // Each quadrant's overclock level with the calibration's correction, up to the first
    // pair without a denominator.
    const sQFCalibrationHeader& h = correction.GetHeader();
    double level[4];
    std::copy(vertical, vertical + 4, level);
    for (int q = 0; q < 4; ++q) {
        const int16_t numerator = int16_t(QuadHeaderValue(h, 350 + 4 * q));
        const int16_t denominator = int16_t(QuadHeaderValue(h, 352 + 4 * q));
        if (denominator == 0)
            break;
        // A numerator of 3 over a denominator of 4 raises the level by 0.75.
        level[q] += double(numerator) / denominator;
    }
    double darkLine[4][2], deviations[4];
    for (int q = 0; q < 4; ++q) {
        // The dark values come in threes per quadrant, of which constant and slope are used. The
        // horizontal overclock values come in pairs, of which the second is the deviation.
        darkLine[q][0] = dark[3 * q];
        darkLine[q][1] = dark[3 * q + 1];
        deviations[q] = horizontal[2 * q + 1];
    }
    const std::span<int16_t> working = AsWorking(image);
    bool ok;
    {
        CMilliseconds clock(timings.firstPass);
        ok = CorrectDarkSignalTimed(correction, working, packed, darkLine, level, deviations, seconds, size.x,
                                    blackOffset, timings);
    }
    if (ok) {
        CMilliseconds clock(timings.secondPass);
        ok = CorrectHotPixelsAndDefects(correction, working, level, size.x, seconds);
    }
    DebugLog("CorrectCalibratedDark() %u %u %u %u", timings.unpack, timings.firstPass, timings.secondPass,
             timings.unused);
    return ok;
}

// A negative mode corrects a single capture, zero keeps the corrected frame as a dark frame, and a
// positive mode subtracts the kept one. Except when rawFile is null, applied is set before the
// work starts, so it holds flags even when the call fails.
bool CorrectCcdCapture(CQuadCcdCorrection& correction, uint64_t& applied, std::span<uint16_t> image,
                       sPackedRows packed, CRawTiffHeader* rawFile, int32_t mode, int32_t blackOffset,
                       tQuadCcdCache* cache)
{
    if (rawFile == nullptr)
        return false;
    if (IsQuadCcdType(CRawImageFileData::GetCCDType(rawFile))) {
        applied = kCalibratedDarkFlags;
        return CorrectCalibratedDark(correction, image, packed, rawFile, blackOffset, cache);
    }
    applied = kPixelCorrectionFlags;
    correction.SetNoiseLevels({0, 0, 0, 0});
    std::vector<int16_t>& stored = correction.StoredFrame();
    CXPoint size;
    double seconds = 0, overclock[4], dark[8];
    int32_t milliseconds = 0;
    const sQFCalibrationHeader& h = correction.GetHeader();
    const size_t pixels = size_t(h.fRawWidth) * h.fRawHeight;
    const bool read = CRawImageFileData::GetRawSize(rawFile, &size) && size.x > 0 && size.y > 0 &&
                      ReadExposureSeconds(rawFile, seconds, milliseconds) &&
                      ReadExactDoubles(rawFile, overclock, 4, 0) && ReadExactDoubles(rawFile, dark, 8, -1);
    const size_t rawPixels = read ? size_t(size.x) * size_t(size.y) : 0;
    // The image must cover both the header's raw size, which the output conversion uses, and the
    // file's own size, which is copied when a dark frame is kept.
    if (!read || pixels == 0 || image.size() < std::max(pixels, rawPixels)) {
        DebugLog("Error! CorrectCcdCapture() the capture lacks its size, exposure or overclock values, or its "
                 "image of %zu samples is short",
                 image.size());
        // A failed single capture drops the stored frame. In the other modes it survives, so a
        // later call can still use it.
        if (mode < 0)
            stored.clear();
        return false;
    }
    const std::span<int16_t> working = AsWorking(image);
    if (mode < 0)
        correction.MeasureNoiseLevels(working);
    correction.ApplyPixelCorrections(working, overclock, milliseconds / 1000.0);
    uint64_t rawCorrection = CRawImageFileData::GetRawCorrection(rawFile) | kDefectInterpolationFlag;
    if (mode == 0) {
        // Samples are kept in working form, and in this mode the image is left in that form too,
        // without conversion to output.
        stored.assign(working.begin(), working.begin() + std::ptrdiff_t(rawPixels));
        correction.SetRawCorrection(rawCorrection);
    } else if (mode > 0 && stored.size() >= pixels) {
        correction.MeasureNoiseLevels(working);
        double thresholds[4];
        correction.GetNoiseLevels(thresholds);
        // The image and working refer to the same memory here, so the thresholds have to be
        // measured before this call writes its result.
        correction.SubtractDarkFrame(image.data(), stored, working, thresholds);
        // The result's noise, measured while it is still in the working form.
        correction.MeasureNoiseLevels(stored);
        // The flags now come from the correction object and replace the value built from the file
        // above.
        rawCorrection = correction.GetRawCorrection();
    } else {
        // A positive mode also ends up here when the stored frame is smaller than the raw size.
        // The capture is then converted without subtraction and the short frame is dropped.
        stored.clear();
        WorkingToOutput(working.data(), image.data(), pixels);
        correction.SetRawCorrection(rawCorrection);
    }
    return WriteCorrectedState(rawFile, rawCorrection);
}
