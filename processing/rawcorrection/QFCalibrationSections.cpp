/*
 * Turns the sections of a calibration block in memory into arrays of host integers. A decoder cuts
 * its section out through the header's offset, compares the bytes needed with the bytes there, and
 * only then allocates and copies; false means the section is missing, damaged or in another form.
 * The pixel offsets and gains exist in a plain, a compact and a coded form. The plain and compact
 * decoders test the version and gain offset but not fCoding, so the caller has to pick the coded
 * path itself. The functions share no state beyond the block and header passed in.
 */
#include "processing/rawcorrection/QFCalibrationSections.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>

namespace {

// Putting the value together from bytes works at odd addresses and on hosts of either byte order.
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// The bytes of the section at the offset, bounded by its size and by the bytes given.
std::span<const uint8_t> Section(std::span<const uint8_t> block, const sQFCalibrationHeader& h, uint64_t offset)
{
    // The header's length may exceed the bytes given. The second test keeps the subtraction below
    // from wrapping, and an absent section comes back as an empty span, which is what the decoders
    // test for.
    if (!IsCalibrationSectionPresent(h, offset) || offset >= block.size())
        return {};
    // With an offset of 1000, the next section at 5000 and a block of 3000 bytes, the header
    // allows 4000 bytes but the result holds 2000.
    const uint64_t size = std::min<uint64_t>(CalibrationSectionSize(h, offset), block.size() - offset);
    return block.subspan(size_t(offset), size_t(size));
}

// Bounds each side of the arrays before sizes are computed from them; a zero side is refused too.
// The section name serves the log line alone.
bool DimensionsUsable(const sQFCalibrationHeader& h, const char* section)
{
    if (h.fRawWidth == 0 || h.fRawHeight == 0 || h.fRawWidth > kQFMaxArrayDimension ||
        h.fRawHeight > kQFMaxArrayDimension) {
        DebugLog("Warning! CQubrixQFCalibration %s dropped: arrays of %u x %u pixels", section, unsigned(h.fRawWidth),
                 unsigned(h.fRawHeight));
        return false;
    }
    return true;
}

// True when the section holds the bytes needed; logs and drops it otherwise.
bool Fits(std::span<const uint8_t> section, uint64_t needed, const char* name)
{
    // The need arrives as a 64-bit count, so a product such as height times groups times 8 is
    // compared without having wrapped.
    if (needed > section.size()) {
        DebugLog("Warning! CQubrixQFCalibration %s dropped: %llu bytes needed, section holds %zu", name,
                 (unsigned long long)needed, section.size());
        return false;
    }
    return true;
}

// Bits most significant first from consecutive little-endian 16-bit words.
class CBitReader {
public:
    // Keeps a view and copies nothing, so the bytes must outlive the reader.
    explicit CBitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // Takes 1 to 16 bits as used here; the mask needs a count below 32. The bytes 34 12 form the
    // word 0x1234, so two reads of 8 bits give 0x12 and then 0x34. On false the value is left as
    // it was.
    bool Read(uint32_t bits, uint32_t& value)
    {
        while (count_ < bits) {
            // A single byte left at the end is not a whole word and counts as the end of the
            // stream.
            if (position_ + 2 > bytes_.size())
                return false;
            // Bits already handed out move up and finally out of the buffer; those still in it are
            // removed by the mask below.
            buffer_ = (buffer_ << 16) | LE16(&bytes_[position_]);
            position_ += 2;
            count_ += 16;
        }
        // The count drops first, so the shift by the remainder brings the wanted bits to the
        // bottom. With 18 bits held and 10 asked for, the buffer moves down by 8.
        count_ -= bits;
        value = uint32_t(buffer_ >> count_) & ((1u << bits) - 1);
        return true;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    uint64_t buffer_ = 0;
    uint32_t count_ = 0;
};

// The values the coded stream lays out: column-offset line, dark lines, 16-bit array.
uint64_t CodedLayoutValues(const sQFCalibrationHeader& h)
{
    const uint64_t w = h.fRawWidth, rows = h.fRawHeight;
    // One offset and one gain per pixel. For an odd width this is slightly more than
    // DecodeCodedArrays reads: width 5 counts 10 values a line, of which 8 are used.
    uint64_t n = 2 * w * rows;
    if (IsCalibrationSectionPresent(h, h.fColumnOffsetsOffset))
        n += w;
    if (IsCalibrationSectionPresent(h, h.fDarkLinesOffset))
        n += uint64_t(h.fDarkLineCount) * w;
    return n;
}

// Lines of n values copied contiguously into a table of the given stride; entries past n
// stay 0.
void FillTable(std::span<const uint8_t> data, uint32_t rows, uint32_t n, uint32_t taken, int32_t stride,
               std::vector<int16_t>& values)
{
    // The caller has checked that the data holds rows * n values, and taken must exceed neither n
    // nor the stride. With n 8, taken 6 and stride 10, each line skips two stored values and
    // leaves entries 6 to 9 at 0.
    values.assign(size_t(rows) * size_t(stride), 0);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t i = 0; i < taken; ++i)
            values[size_t(y) * stride + i] = int16_t(LE16(&data[(size_t(y) * n + i) * 2]));
}

// Decides by version, then by month and day: in versions 6 to 10, month 7 day 28 gives the old
// layout and month 7 day 29 the later one.
bool IsOldDiffusionLayout(const sQFCalibrationHeader& h)
{
    if (h.fVersion < 6 || h.fVersion > 10)
        return false;
    return !(h.fMonth > 7 || (h.fMonth == 7 && h.fDay >= 29 && h.fDay <= 31));
}

}  // namespace

// Below version 20 the gain offset is ignored and the plain form holds whatever that field
// contains.
bool IsCompactPixelArray(const sQFCalibrationHeader& h)
{
    return h.fVersion >= 20 && h.fGainOffset != 0;
}

// A square that keeps its sign, giving fine steps near zero and coarse ones far out: 3 becomes 9,
// -12 becomes -144. The extremes, -16384 for code -128 and 16129 for 127, fit 16 bits.
int16_t DecodeOffsetCode(int8_t code)
{
    const int32_t c = code;
    return int16_t(c < 0 ? -c * c : c * c);
}

// A straight line through fGainOffset at code 0. With scale 10 and offset 16384, code -3 gives
// 16354. The sum fits 32 bits, but the result keeps only its low 16.
uint16_t DecodeGainCode(int8_t code, const sQFCalibrationHeader& h)
{
    return uint16_t(int32_t(code) * int32_t(h.fGainScale) + int32_t(h.fGainOffset));
}

bool DecodeDarkLines(std::span<const uint8_t> block, const sQFCalibrationHeader& h, std::vector<uint16_t>& lines)
{
    lines.clear();
    const auto section = Section(block, h, h.fDarkLinesOffset);
    if (section.empty() || !DimensionsUsable(h, "dark lines"))
        return false;
    // A count of 0 in a section that is present gives an empty vector and true, so callers cannot
    // take true to mean that there are lines.
    const uint64_t count = uint64_t(h.fDarkLineCount) * h.fRawWidth;
    if (!Fits(section, count * 2, "dark lines"))
        return false;
    lines.resize(size_t(count));
    for (size_t i = 0; i < lines.size(); ++i)
        lines[i] = LE16(&section[i * 2]);
    return true;
}

bool DecodeColumnOffsets(std::span<const uint8_t> block, const sQFCalibrationHeader& h, std::vector<int16_t>& offsets)
{
    offsets.clear();
    const auto section = Section(block, h, h.fColumnOffsetsOffset);
    if (section.empty() || !DimensionsUsable(h, "column offsets"))
        return false;
    if (!Fits(section, uint64_t(h.fRawWidth) * 2, "column offsets"))
        return false;
    offsets.resize(h.fRawWidth);
    // Offsets are stored unsigned with a bias added; subtracting it restores the sign.
    for (size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = int16_t(LE16(&section[i * 2]) - kQFOffsetBias);
    return true;
}

// Answers for both the plain and the compact form without decoding, so a caller can size its
// storage first.
bool PixelArrayFits(std::span<const uint8_t> block, const sQFCalibrationHeader& h)
{
    const auto section = Section(block, h, h.fPixelArrayOffset);
    if (section.empty() || !DimensionsUsable(h, "pixel array"))
        return false;
    // A group describes two pixels, as two offsets followed by two gains, of two bytes each or, in
    // the compact form, one byte each. Width 5 has 2 groups a line, and its last pixel has no
    // stored bytes.
    const uint64_t groupBytes = IsCompactPixelArray(h) ? 4 : 8;
    return Fits(section, uint64_t(h.fRawHeight) * (h.fRawWidth / 2) * groupBytes, "pixel array");
}

bool DecodePixelArray(std::span<const uint8_t> block, const sQFCalibrationHeader& h, sQFPixelArray& array)
{
    array = {};
    // The fit is tested before the arrays are allocated, so a header claiming large dimensions
    // over a short section costs no memory.
    if (IsCompactPixelArray(h) || !PixelArrayFits(block, h))
        return false;
    array.offsets.resize(size_t(h.fRawWidth) * h.fRawHeight);
    array.gains.resize(array.offsets.size());
    if (!DecodePixelArrayInto(block, h, array.offsets, array.gains)) {
        array = {};
        return false;
    }
    return true;
}

// Fills storage owned by the caller. All tests come before the first write, so on false both spans
// are unchanged.
bool DecodePixelArrayInto(std::span<const uint8_t> block, const sQFCalibrationHeader& h, std::span<int16_t> offsets,
                          std::span<uint16_t> gains)
{
    if (IsCompactPixelArray(h))
        return false;
    const auto section = Section(block, h, h.fPixelArrayOffset);
    if (section.empty() || !DimensionsUsable(h, "pixel array"))
        return false;
    const uint32_t w = h.fRawWidth, groups = w / 2;
    const size_t pixels = size_t(w) * h.fRawHeight;
    // The spans must match width times height exactly, since lines are placed at multiples of the
    // width.
    if (offsets.size() != pixels || gains.size() != pixels ||
        !Fits(section, uint64_t(h.fRawHeight) * groups * 8, "pixel array"))
        return false;
    for (uint32_t y = 0; y < h.fRawHeight; ++y) {
        // Source and target lines differ in pitch for an odd width: at width 5 a stored line is 2
        // groups or 16 bytes, while the target advances 5 pixels.
        const uint8_t* p = &section[size_t(y) * groups * 8];
        int16_t* o = &offsets[size_t(y) * w];
        uint16_t* g = &gains[size_t(y) * w];
        for (uint32_t i = 0; i < groups; ++i, p += 8) {
            o[2 * i] = int16_t(LE16(p) - kQFOffsetBias);
            o[2 * i + 1] = int16_t(LE16(p + 2) - kQFOffsetBias);
            g[2 * i] = LE16(p + 4);
            g[2 * i + 1] = LE16(p + 6);
        }
        // An odd width leaves its last pixel without a group.
        if (w & 1) {
            o[w - 1] = 0;
            g[w - 1] = 0;
        }
    }
    return true;
}

// Keeps the codes as bytes in stored order, at two bytes per pixel instead of four. An index in a
// line is therefore not yet a column; ExpandCompactPixelArray applies the column order and the
// code formulas.
bool DecodeCompactPixelArray(std::span<const uint8_t> block, const sQFCalibrationHeader& h,
                             sQFCompactPixelArray& array)
{
    array = {};
    if (!IsCompactPixelArray(h))
        return false;
    const auto section = Section(block, h, h.fPixelArrayOffset);
    if (section.empty() || !DimensionsUsable(h, "compact pixel array"))
        return false;
    const uint32_t w = h.fRawWidth, groups = w / 2;
    if (!Fits(section, uint64_t(h.fRawHeight) * groups * 4, "compact pixel array"))
        return false;
    array.offsetCodes.assign(size_t(w) * h.fRawHeight, 0);
    array.gainCodes.assign(size_t(w) * h.fRawHeight, 0);
    for (uint32_t y = 0; y < h.fRawHeight; ++y) {
        for (uint32_t g = 0; g < groups; ++g) {
            const uint8_t* p = &section[(size_t(y) * groups + g) * 4];
            const size_t at = size_t(y) * w + 2 * g;
            array.offsetCodes[at] = int8_t(p[0]);
            array.offsetCodes[at + 1] = int8_t(p[1]);
            array.gainCodes[at] = int8_t(p[2]);
            array.gainCodes[at + 1] = int8_t(p[3]);
        }
    }
    return true;
}

sQFPixelArray ExpandCompactPixelArray(const sQFCompactPixelArray& compact, const sQFCalibrationHeader& h)
{
    sQFPixelArray array;
    const size_t w = h.fRawWidth;
    // Codes that do not form whole lines, or differ in number, give an empty array; the zero test
    // must precede the remainder.
    if (w == 0 || compact.offsetCodes.size() != compact.gainCodes.size() || compact.offsetCodes.size() % w != 0)
        return array;
    array.offsets.assign(compact.offsetCodes.size(), 0);
    array.gains.assign(compact.gainCodes.size(), 0);
    for (size_t line = 0; line < compact.offsetCodes.size(); line += w) {
        for (size_t g = 0; g < w / 2; ++g) {
            // The first code of a group counts in from the left edge, the second from the right.
            // At width 6 the codes 0 to 5 land in columns 0, 5, 1, 4, 2, 3. An odd width leaves
            // the middle column at 0.
            const size_t mirror = w - 1 - g;
            array.offsets[line + g] = DecodeOffsetCode(compact.offsetCodes[line + 2 * g]);
            array.offsets[line + mirror] = DecodeOffsetCode(compact.offsetCodes[line + 2 * g + 1]);
            array.gains[line + g] = DecodeGainCode(compact.gainCodes[line + 2 * g], h);
            array.gains[line + mirror] = DecodeGainCode(compact.gainCodes[line + 2 * g + 1], h);
        }
    }
    return array;
}

// Undoes the variable-length difference coding and yields one flat run of 16-bit values, with the
// bias still in the offsets. DecodeCodedArrays splits that run into its parts.
bool DecodeCodedStream(std::span<const uint8_t> block, const sQFCalibrationHeader& h, std::vector<uint16_t>& values)
{
    values.clear();
    if (h.fCoding != 1 || !DimensionsUsable(h, "coded arrays"))
        return false;
    // The stream begins at the column offsets when there are any, otherwise at the dark lines.
    // With neither present there is no start and decoding is refused.
    const uint32_t start = IsCalibrationSectionPresent(h, h.fColumnOffsetsOffset) ? h.fColumnOffsetsOffset
                                                                                   : h.fDarkLinesOffset;
    if (!IsCalibrationSectionPresent(h, start) || start >= block.size())
        return false;
    // The unpacked bytes from fCodedBase to the end of the pixel array, halved into values. Width
    // 4, height 2, array at 1000 and base 900 give (32 + 100) / 2 = 66. Signed, because the base
    // may lie above the array.
    const int64_t count =
        (4 * int64_t(h.fRawWidth) * h.fRawHeight + int64_t(h.fPixelArrayOffset) - int64_t(h.fCodedBase)) / 2;
    // The stream runs to the block's end; every value takes at least 8 bits of it.
    const uint64_t streamBytes = std::min<uint64_t>(h.fLength, block.size()) - start;
    // The sign is tested first so that the unsigned comparisons hold. The lower bound keeps
    // DecodeCodedArrays within the values, the upper one limits the allocation.
    if (count <= 0 || uint64_t(count) < CodedLayoutValues(h) || uint64_t(count) > streamBytes) {
        DebugLog("Warning! CQubrixQFCalibration coded arrays dropped: %lld values for %llu needed, %llu bytes",
                 (long long)count, (unsigned long long)CodedLayoutValues(h), (unsigned long long)streamBytes);
        return false;
    }
    CBitReader bits(block.subspan(start, size_t(streamBytes)));
    values.resize(size_t(count));
    for (size_t k = 0; k < values.size(); ++k) {
        // In each run of four values, two codes of 8 bits are followed by two of 10. The pattern
        // counts from the start of the stream, not from the first pixel group.
        const uint32_t n = (k & 2) ? 10 : 8;
        uint32_t d = 0;
        bool ok = bits.Read(n, d);
        // A code of all ones, 255 or 1023, is an escape: the next 16 bits replace it.
        if (ok && d == (1u << n) - 1)
            ok = bits.Read(16, d);
        if (!ok) {
            DebugLog("Warning! CQubrixQFCalibration coded arrays dropped: stream ends at value %zu of %lld", k,
                     (long long)count);
            values.clear();
            return false;
        }
        // The prediction is the value four places back, the same position in the previous group;
        // it carries on across line ends. The first four values start from 0.
        const uint32_t before = k >= 4 ? values[k - 4] : 0;
        // Half the code range is subtracted to give signed differences, also after an escape. From
        // 1000, the 8-bit code 130 gives 1002. Results wrap at 16 bits: from 10, an escaped 100
        // gives 65518.
        values[k] = uint16_t(before + d - (1u << (n - 1)));
    }
    return true;
}

bool DecodeCodedArrays(std::span<const uint8_t> block, const sQFCalibrationHeader& h, sQFCodedArrays& arrays)
{
    arrays = {};
    std::vector<uint16_t> values;
    if (!DecodeCodedStream(block, h, values))
        return false;
    const size_t w = h.fRawWidth;
    size_t at = 0;
    // The parts are taken in stream order, and each test here must match the one in
    // CodedLayoutValues, or the index runs off the values checked there.
    if (IsCalibrationSectionPresent(h, h.fColumnOffsetsOffset)) {
        arrays.columnOffsets.resize(w);
        for (size_t i = 0; i < w; ++i)
            arrays.columnOffsets[i] = int16_t(values[at++] - kQFOffsetBias);
    }
    if (IsCalibrationSectionPresent(h, h.fDarkLinesOffset)) {
        arrays.darkLines.assign(values.begin() + at, values.begin() + at + size_t(h.fDarkLineCount) * w);
        at += arrays.darkLines.size();
    }
    const size_t pixels = w * h.fRawHeight;
    arrays.pixels.offsets.assign(pixels, 0);
    arrays.pixels.gains.assign(pixels, 0);
    for (size_t y = 0; y < h.fRawHeight; ++y) {
        // The index moves on by whole groups, so an odd width skips nothing in the stream and its
        // last pixel keeps the 0 assigned above.
        for (size_t g = 0; g < w / 2; ++g, at += 4) {
            const size_t p = y * w + 2 * g;
            arrays.pixels.offsets[p] = int16_t(values[at] - kQFOffsetBias);
            arrays.pixels.offsets[p + 1] = int16_t(values[at + 1] - kQFOffsetBias);
            arrays.pixels.gains[p] = values[at + 2];
            arrays.pixels.gains[p + 1] = values[at + 3];
        }
    }
    return true;
}

// Chooses among three layouts: version 30 carries its own description, old blocks have a fixed
// one, and for the rest the values per line follow from the section's size. Later versions are
// refused.
bool DecodeDiffusionTable(std::span<const uint8_t> block, const sQFCalibrationHeader& h, sQFDiffusionTable& table)
{
    table = {};
    const auto section = Section(block, h, h.fDiffusionTableOffset);
    if (section.empty() || h.fVersion > 30)
        return false;
    if (h.fRawHeight == 0 || h.fRawHeight > kQFMaxArrayDimension) {
        DebugLog("Warning! CQubrixQFCalibration diffusion table dropped: height %u", unsigned(h.fRawHeight));
        return false;
    }
    const uint32_t rows = h.fRawHeight;
    if (h.fVersion == 30) {
        if (!Fits(section, 26 * 4, "diffusion block"))
            return false;
        table.block.resize(26);
        for (size_t i = 0; i < 26; ++i)
            table.block[i] = LE32(&section[i * 4]);
        // Word 2 is the table's byte position within the section and word 3 its values per line.
        const uint32_t tableAt = table.block[2], n = table.block[3];
        table.stride = int32_t(std::min<uint32_t>(n, INT32_MAX));
        // Without the 1 in word 0 the call still succeeds, with the block and stride set but no
        // values, so callers must check for an empty table.
        if (table.block[0] != 1)
            return true;
        // The position is tested first, since subspan may not start beyond the end of the section.
        if (n == 0 || tableAt > section.size() ||
            !Fits(section.subspan(tableAt), uint64_t(rows) * n * 2, "diffusion table")) {
            table = {};
            return false;
        }
        FillTable(section.subspan(tableAt), rows, n, n, int32_t(n), table.values);
        // An empty line (first two values 0) takes the line two above when that one is set.
        for (uint32_t y = 2; y < rows && n >= 2; ++y) {
            int16_t* line = &table.values[size_t(y) * n];
            const int16_t* above = line - 2 * size_t(n);
            if (line[0] == 0 && line[1] == 0 && above[0] != 0 && above[1] != 0)
                std::copy(above, above + n, line);
        }
        return true;
    }
    if (IsOldDiffusionLayout(h)) {
        if (!Fits(section, uint64_t(rows) * 20, "diffusion table"))
            return false;
        static constexpr int kEntry[10] = {0, 5, 2, 6, 3, 7, 4, 9, 1, 8};  // w_i goes to entry kEntry[i]
        table.stride = 15;
        table.values.assign(size_t(rows) * 15, 0);
        // Ten values for every line come first, then optionally five more for every line, which
        // makes 30 bytes a line. Without the second part entries 10 to 14 stay 0.
        const bool second = section.size() >= uint64_t(rows) * 30;
        for (uint32_t y = 0; y < rows; ++y) {
            int16_t* entry = &table.values[size_t(y) * 15];
            for (int i = 0; i < 10; ++i)
                entry[kEntry[i]] = int16_t(LE16(&section[(size_t(y) * 10 + i) * 2]));
            for (int j = 0; second && j < 5; ++j)
                entry[10 + j] = int16_t(LE16(&section[(size_t(rows) * 10 + size_t(y) * 5 + j) * 2]));
        }
        return true;
    }
    // 60000 bytes over 3000 lines give 10 values a line. Bytes that do not make up one more value
    // for every line are dropped by the division.
    uint32_t n = uint32_t(std::min<uint64_t>(section.size() / 2 / rows, UINT32_MAX));
    if (h.fVersion < 20)
        n = std::min<uint32_t>(n, 15);
    if (n == 0) {
        DebugLog("Warning! CQubrixQFCalibration diffusion table dropped: %zu bytes for %u lines", section.size(), rows);
        return false;
    }
    // Narrow tables are brought to a stride of 10, of which at most the first 6 entries are
    // filled; wider ones keep their own width.
    if (n <= 9) {
        table.stride = 10;
        FillTable(section, rows, n, std::min<uint32_t>(n, 6), 10, table.values);
    } else {
        table.stride = int32_t(n);
        FillTable(section, rows, n, n, int32_t(n), table.values);
    }
    return true;
}

// Copies one record per line: two words, the second a count n, then 2 * n words. Records vary in
// length, so a line is found only by walking from the first. The result can hold fewer lines than
// the height and still be reported as true.
bool DecodeBlemishes(std::span<const uint8_t> block, const sQFCalibrationHeader& h, std::vector<uint16_t>& data)
{
    data.clear();
    const auto section = Section(block, h, h.fBlemishOffset);
    if (section.empty())
        return false;
    const size_t words = section.size() / 2;
    size_t at = 0;
    for (uint32_t line = 0; line < h.fRawHeight; ++line) {
        if (at + 2 > words) {
            if (h.fRawHeight - line > 5)
                DebugLog("CQubrixQFCalibration Blemish data buffer too small A %d %d %zu %zu", int(line),
                         int(h.fRawHeight), at, words);
            break;
        }
        uint16_t a = LE16(&section[at * 2]), n = LE16(&section[at * 2 + 2]);
        // With the top bit set in either word the line is recorded as empty, and the walk moves
        // past just these two words because the count no longer gives a length.
        if ((a & 0x8000) || (n & 0x8000))
            a = n = 0;
        if (at + 2 + 2 * size_t(n) > words) {
            if (h.fRawHeight - line > 5)
                DebugLog("CQubrixQFCalibration Blemish data buffer too small B %d %d %d %zu %zu", int(line),
                         int(h.fRawHeight), int(n), at, words);
            break;
        }
        data.push_back(a);
        data.push_back(n);
        for (size_t i = 0; i < 2 * size_t(n); ++i)
            data.push_back(LE16(&section[(at + 2 + i) * 2]));
        at += 2 + 2 * size_t(n);
    }
    return true;
}

bool DecodeBadColumns(std::span<const uint8_t> block, const sQFCalibrationHeader& h, bool recorrect,
                      sQFBadColumns& columns)
{
    columns = {};
    const auto section = Section(block, h, h.fBadColumnsOffset);
    if (section.empty() || !Fits(section, 2, "bad columns"))
        return false;
    const uint16_t stored = LE16(section.data());
    // Two bytes of count, then 8 bytes per entry. A stored count of 10 in a section of 50 bytes is
    // cut to 48 / 8 = 6, and the entries that fit are kept.
    const size_t fit = std::min<size_t>(stored, (section.size() - 2) / 8);
    if (fit < stored)
        DebugLog("CQubrixQFCalibration BadColumns %d/%d at %u, %zu bytes", int(fit), int(stored),
                 unsigned(h.fBadColumnsOffset), section.size());
    const bool split = h.fVersion >= 30 && h.fSplitRow != 0;
    // Moves the split row from the readout origin to the image origin: row 2000 with tops of 20
    // and 28 becomes 1992. Signed, because the result can be negative.
    const int32_t splitLine = int32_t(h.fSplitRow) + int32_t(h.fReadoutTop) - int32_t(h.fImageTop);
    for (size_t i = 0; i < fit; ++i) {
        const uint8_t* p = &section[2 + i * 8];
        sQFBadColumn column{LE16(p), LE16(p + 2), LE16(p + 4), LE16(p + 6)};
        if (recorrect)
            column.kind = 7;
        (split && int32_t(column.firstLine) >= splitLine ? columns.second : columns.first).push_back(column);
    }
    return true;
}

bool DecodeCurvePoints(std::span<const uint8_t> block, const sQFCalibrationHeader& h,
                       std::vector<sQFCurvePoint>& points)
{
    points.clear();
    const auto section = Section(block, h, h.fCurveOffset);
    if (section.empty() || h.fCurvePointCount == 0)
        return false;
    // The stored count is per channel, and a channel count of 0 is taken as 1.
    const uint64_t count = uint64_t(h.fCurvePointCount) * std::max<uint16_t>(h.fReadoutChannels, 1);
    if (!Fits(section, count * 4, "response curve points"))
        return false;
    points.resize(size_t(count));
    for (size_t i = 0; i < points.size(); ++i)
        points[i] = {LE16(&section[i * 4]), LE16(&section[i * 4 + 2])};
    return true;
}

std::vector<uint16_t> BuildCurveTable(std::span<const sQFCurvePoint> points, uint32_t channels, uint32_t channel)
{
    std::vector<uint16_t> table(65536, 0);
    std::vector<sQFCurvePoint> own;
    // Points of the channels alternate, so one channel's points lie a channel count apart. The
    // test for 0 channels prevents a step that never advances.
    for (size_t i = channel; channels > 0 && i < points.size(); i += channels)
        own.push_back(points[i]);
    // Fewer than three points do not make a curve, and the table then maps each value to itself.
    if (own.size() < 3) {
        for (uint32_t i = 0; i < 65536; ++i)
            table[i] = uint16_t(i);
        return table;
    }
    // A stored 65535 stands for full scale, 65536.
    auto full = [](uint16_t v) { return v == 65535 ? 65536.0f : float(v); };
    for (size_t i = 0; i + 1 < own.size(); ++i) {
        const float x0 = float(own[i].x), y0 = float(own[i].y);
        const float x1 = full(own[i + 1].x), y1 = full(own[i + 1].y);
        // Points that do not advance in x are passed over, which also keeps the division below
        // from having a zero divisor.
        if (x1 <= x0)
            continue;
        // A segment stops short of x1, which belongs to the next one. Between (100, 200) and (200,
        // 400), x = 150 gives 300; fractions are cut off.
        for (uint32_t x = own[i].x; float(x) < x1 && x < 65536; ++x) {
            const float y = y0 + (float(x) - x0) * (y1 - y0) / (x1 - x0);
            table[x] = uint16_t(std::clamp(y, 0.0f, 65535.0f));
        }
        // A segment that ends at full output ends the curve: the rest of the table is 65535 and
        // later points are not used.
        if (y1 >= 65536.0f) {
            for (uint32_t x = uint32_t(x1); x < 65536; ++x)
                table[x] = 65535;
            return table;
        }
    }
    // Above the last point the curve holds its last output.
    for (uint32_t x = own.back().x; x < 65536; ++x)
        table[x] = own.back().y;
    return table;
}

bool DecodeSegmentTable(std::span<const uint8_t> block, const sQFCalibrationHeader& h, std::vector<int16_t>& table)
{
    table.clear();
    const auto section = Section(block, h, h.fCurveOffset);
    if (section.empty() || h.fCurvePointCount != 0 || !Fits(section, 6 + 512 * 2, "response curve segments"))
        return false;
    if (LE16(section.data()) != 1)
        return false;
    auto value = [&](size_t i) { return int32_t(int16_t(LE16(&section[6 + i * 2]))); };
    table.resize(16384 * 4);
    for (uint32_t v = 0; v < 16384; ++v) {
        // There are 64 segments of 256 inputs, each with four pairs of slope and intercept, which
        // accounts for the 512 words. Input 1000 falls in segment 3 at position 232.
        const uint32_t j = v / 256, m = v % 256;
        for (uint32_t k = 0; k < 4; ++k) {
            const int32_t slope = value(j * 8 + k * 2), intercept = value(j * 8 + k * 2 + 1);
            // Slopes count in units of 1/512. At position 232, slope 512 and intercept 1500 give
            // 1732. The division rounds toward zero, so a shift in its place would change results
            // for negative slopes.
            table[v * 4 + k] = int16_t(std::clamp(intercept + (int32_t(m) * slope) / 512, -32768, 32767));
        }
    }
    return true;
}

bool DecodeGainGrid(std::span<const uint8_t> block, const sQFCalibrationHeader& h, sQFGainGridData& grid)
{
    grid = {};
    const auto section = Section(block, h, h.fGainGridOffset);
    if (section.empty() || !Fits(section, 32, "gain grid"))
        return false;
    for (size_t i = 0; i < 16; ++i)
        grid.words[i] = LE16(&section[i * 2]);
    if (grid.words[0] != 1 || grid.TileWidth() == 0 || grid.TileHeight() == 0 || grid.TilesAcross() == 0 ||
        grid.TilesDown() == 0) {
        grid = {};
        return false;
    }
    // Four values per tile: 17 by 13 tiles need 884 values, so 1768 bytes after the 32 of the
    // head. The limit is checked before the fit and the allocation, and a refusal clears the words
    // already read.
    const uint64_t count = uint64_t(grid.TilesAcross()) * grid.TilesDown() * 4;
    if (count > kQFMaxGainGridValues) {
        // Kept out of stderr, which the host protocol does not own either.
        DebugLog("Numtiles=%d in CQubrixQFCalibration()", int(count));
        grid = {};
        return false;
    }
    if (!Fits(section, 32 + count * 2, "gain grid")) {
        grid = {};
        return false;
    }
    grid.values.resize(size_t(count));
    for (size_t i = 0; i < grid.values.size(); ++i)
        grid.values[i] = LE16(&section[32 + i * 2]);
    return true;
}
