// Row correction of damaged selection-value-8 streams. A flipped bit shifts every code after
// it, so the rest of its row and every later row decode wrongly. The captures carry dark
// columns at both edges whose values stay low from row to row: a row whose right-hand dark
// columns turn bright while its left-hand ones stay dark went wrong somewhere in between.
// The correction finds the column where the row left the values extrapolated from the rows
// above, searches the bits from there for a position at which decoding gives dark edges for
// the end of this row and the start of the next two, decodes the rest of the row from there,
// and two rows later interpolates the stretch the search could not restore.
//
// It reads only rows that lie in the current output and have been decoded, only columns of
// the row, and only the input that is present (words past its end count as 0).

#include "core/codecs/LosslessJpegReader.h"

#include "core/codecs/LosslessJpegPrivate.h"
#include "core/codecs/LosslessJpegReaderPrivate.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace LosslessJpeg;

namespace {

constexpr int32_t kEdge = 100;
constexpr int32_t kFirstCheckedRow = 11;
constexpr int32_t kMinDark = 11;
constexpr int32_t kMaxDark = 99;
constexpr int32_t kBrightSum = 4000;    // a column's sum over 10 rows above this is bright
constexpr int32_t kDarkSum = 3999;
constexpr int32_t kBrightSample = 400;
constexpr int32_t kStatisticsRows = 10;
constexpr int32_t kUpdateDistance = 11;
constexpr int32_t kReferenceRows = 20;
constexpr int32_t kFirstResyncRow = 31;
constexpr int32_t kRowsAfterResync = 10;
constexpr int32_t kSearchBitsPerColumn = 27;
constexpr int32_t kCancelCheckInterval = 32;

/// The smallest even j such that at least 3 of values[0..j-1] exceed the threshold; 100
/// when fewer than 3 do.
int32_t DarkWidth(const int32_t* values, int32_t threshold)
{
    int32_t bright = 0;
    for (int32_t i = 0; i < kEdge; ++i)
        if (values[i] > threshold && ++bright == 3)
            return (i + 1 + 1) & ~1;
    return kEdge;
}

/// Bit position of a bit state: bits taken from the input less those still buffered.
int64_t BitPosition(uint64_t pos, int32_t count, uint32_t padBits)
{
    return 8 * static_cast<int64_t>(pos) - (static_cast<int64_t>(count) - static_cast<int64_t>(padBits));
}

/// Whether n decoded samples match the reference means of an edge: where the reference is
/// below the mean m of the references, at most 150 above it; where it is above 3m, at least
/// 2m. With offsets, one offset per column parity is first found from the samples (the
/// running values of a search start from 0, not from the row's start values): the lower
/// half of the densest histogram window of each parity is taken to be the dark columns.
/// firstParity is the parity of the first sample's column; offsets are by column parity.
bool CheckSegment(const int32_t* reference, const uint16_t* samples, int32_t n, int32_t firstParity,
                  uint16_t* offsets)
{
    if (n <= 0)
        return false;
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += reference[i];
    const int64_t m = (sum + n / 2) / n;
    uint16_t offset[2] = {0, 0};
    if (offsets != nullptr) {
        int32_t histogram[2][256] = {};
        for (int32_t i = 0; i < n; ++i)
            ++histogram[(i + firstParity) & 1][samples[i] >> 8];
        int32_t middle[2] = {0, 0}, most[2] = {-1, -1};
        for (int p = 0; p < 2; ++p)
            for (int32_t w = 0; w < 256; ++w) {
                int32_t k = histogram[p][w] + histogram[p][(w + 1) & 255] + histogram[p][(w + 2) & 255];
                if (k > most[p]) {
                    most[p] = k;
                    middle[p] = (w + 1) & 255;
                }
            }
        int64_t darkCount = 0, darkSum = 0;
        for (int32_t i = 0; i < n; ++i)
            if (reference[i] < m) {
                ++darkCount;
                darkSum += reference[i];
            }
        if (2 * (static_cast<int64_t>(most[0]) + most[1]) < darkCount || darkCount == 0)
            return false;
        const int64_t darkMean = (darkSum + darkCount / 2) / darkCount;
        int64_t lowCount[2] = {0, 0}, lowMean[2] = {0, 0}, base[2] = {0, 0};
        for (int p = 0; p < 2; ++p) {
            base[p] = middle[p] < 64 || middle[p] > 191 ? 32768 : 0;
            int64_t count = 0, total = 0;
            for (int32_t i = 0; i < n; ++i)
                if (((i + firstParity) & 1) == p) {
                    total += (samples[i] + base[p]) & 0xFFFF;
                    ++count;
                }
            if (count == 0)
                return false;
            const int64_t average = (total + count / 2) / count;
            int64_t low = 0;
            for (int32_t i = 0; i < n; ++i) {
                int64_t v = (samples[i] + base[p]) & 0xFFFF;
                if (((i + firstParity) & 1) == p && v < average) {
                    ++lowCount[p];
                    low += v;
                }
            }
            if (lowCount[p] == 0)
                return false;
            lowMean[p] = (low + lowCount[p] / 2) / lowCount[p];
        }
        if (2 * (lowCount[0] + lowCount[1]) < darkCount)
            return false;
        for (int p = 0; p < 2; ++p)
            offset[p] = static_cast<uint16_t>(lowMean[p] - (base[p] + darkMean));
    }
    for (int32_t i = 0; i < n; ++i) {
        const int64_t v = static_cast<uint16_t>(samples[i] - offset[(i + firstParity) & 1]);
        if (reference[i] < m && v > reference[i] + 150)
            return false;
        if (reference[i] > 3 * m && v < 2 * m)
            return false;
    }
    if (offsets != nullptr) {
        offsets[0] = offset[0];
        offsets[1] = offset[1];
    }
    return true;
}

/// Puts a bit state at an absolute bit position on the word grid of the given phase; false
/// for a position before the input.
template <typename State>
bool SeekBit(State& s, int64_t bit, uint64_t phase)
{
    if (bit < 0)
        return false;
    const int64_t byte = bit / 8;
    const int64_t word = byte - ((byte - static_cast<int64_t>(phase)) % 4 + 4) % 4;
    if (word < 0)
        return false;
    s.pos = static_cast<uint64_t>(word);
    s.bits = 0;
    s.count = 0;
    s.padBits = 0;
    s.RefillWord();
    s.Consume(static_cast<int>(bit - 8 * word));
    return true;
}

/// Decodes the pairs of columns from to end (both even) into out, on the two running values.
template <typename State>
void DecodeColumns(State& s, const sPairTables& tables, uint16_t* out, int32_t from, int32_t end, uint32_t even,
                   uint32_t odd)
{
    for (int32_t col = from; col < end; col += 2) {
        int32_t d0, d1;
        DecodePair(s, tables, d0, d1);
        even += static_cast<uint32_t>(d0);
        odd += static_cast<uint32_t>(d1);
        out[col] = static_cast<uint16_t>(even);
        out[col + 1] = static_cast<uint16_t>(odd);
    }
}

}  // namespace

uint16_t* CLosslessJpegReader::PresentRow(int32_t r, int32_t current) const
{
    if (r < firstRow_ || r < stripFirst_ || r > current || r < 0)
        return nullptr;
    return output_ + static_cast<uint64_t>(r - firstRow_) * GetRowWidth();
}

void CLosslessJpegReader::CorrectRow(int32_t row, const sBitState& start, sBitState& s)
{
    if (!correction_)
        correction_ = std::make_unique<sRowCorrection>();
    sRowCorrection& state = *correction_;
    if (row == 0)
        state.correctedRow = -1;  // a new image
    if (state.correctedRow == row)
        return;
    int32_t defect = -1;
    if (!CheckRow(row, defect))
        return;
    state.correctedRow = row;

    const int32_t W = GetFrame()->x;
    const sPairTables tables{pairTable_.data(), singleTable_.data(), pairBits_, singleBits_};
    // The defect's byte position: decode the row again up to column k, on the word grid of
    // the row's words.
    const int32_t k = (defect + 1) & ~1;
    sBitState t = start;
    for (int32_t col = 0; col < k; col += 2) {
        int32_t d0, d1;
        DecodePair(t, tables, d0, d1);
    }
    const uint64_t phase = start.pos & 3;
    int64_t byte = BitPosition(t.pos, t.count, t.padBits) / 8;
    byte -= ((byte - static_cast<int64_t>(phase)) % 4 + 4) % 4;

    sResync resync;
    if (!Resynchronise(k, row, byte, phase, resync)) {
        DebugTrace("CLosslessJpegReader::DecodePredictor8(%d) defect at column %d not resynchronised", row, defect);
        return;
    }
    // Decode the rest of the row from the new position; the row's samples come back when
    // that runs out of input.
    uint16_t* out = output_ + static_cast<uint64_t>(row - firstRow_) * GetRowWidth();
    std::vector<uint16_t> saved(out, out + W);
    sBitState r = start;
    SeekBit(r, resync.bit, phase);
    out[resync.column - 2] = resync.even;
    out[resync.column - 1] = resync.odd;
    DecodeColumns(r, tables, out, resync.column, W, resync.even, resync.odd);
    if (r.Overran()) {
        std::copy(saved.begin(), saved.end(), out);
        DebugTrace("CLosslessJpegReader::DecodePredictor8(%d) defect at column %d: input ends after column %d", row,
                   defect, resync.column);
        return;
    }
    s = r;
    state.repairEnd = resync.column;
    DebugTrace("CLosslessJpegReader::DecodePredictor8(%d) defect at column %d resynchronised at column %d", row, defect,
               resync.column);
}

bool CLosslessJpegReader::CheckRow(int32_t r, int32_t& defect)
{
    sRowCorrection& state = *correction_;
    const int32_t W = GetFrame()->x;
    if (r < kFirstCheckedRow)
        return false;
    if (state.repairStart != -1) {
        if (r == state.checkRow + 2) {
            InterpolateRepair(r);
            state.repairStart = state.repairEnd = -1;
        } else if (r > state.checkRow + 2 || r < state.checkRow) {
            // The rows between were not decoded here (another stream, or a later band):
            // the repair cannot take place.
            state.repairStart = state.repairEnd = -1;
        }
        return false;
    }
    if (!state.initialised || state.checkRow < r) {
        InitialiseCorrection(r);
        return false;
    }
    if (state.checkRow > r)
        return false;
    const uint16_t* now = PresentRow(r, r);
    const uint16_t* old = PresentRow(r - kUpdateDistance, r);
    if (now == nullptr || old == nullptr || W < kEdge) {
        state.initialised = false;
        return false;
    }
    int32_t brightRight = 0, brightLeft = 0;
    for (int32_t j = 0; j < state.rightDark; ++j)
        if (state.rightSums[j] <= kDarkSum && now[W - 1 - j] > kBrightSample)
            ++brightRight;
    for (int32_t j = 0; j < state.leftDark; ++j)
        if (state.leftSums[j] <= kDarkSum && now[j] > kBrightSample)
            ++brightLeft;
    if (brightRight >= 2 && brightLeft < 2) {
        // The check row stays r, so that the next row starts the statistics afresh.
        int32_t column = 0;
        if (FindDefectColumn(r, column)) {
            state.repairStart = state.repairEnd = column;
            defect = column;
            return true;
        }
        state.repairStart = state.repairEnd = -1;
        return false;
    }
    for (int32_t j = 0; j < kEdge; ++j) {
        state.leftSums[j] += now[j] - old[j];
        state.rightSums[j] += now[W - 1 - j] - old[W - 1 - j];
    }
    state.checkRow = r + 1;
    return false;
}

void CLosslessJpegReader::InitialiseCorrection(int32_t r)
{
    sRowCorrection& state = *correction_;
    const int32_t W = GetFrame()->x;
    if (W < kEdge || (W & 1) != 0) {
        state.initialised = true;
        state.checkRow = sRowCorrection::kChecksOff;
        return;
    }
    std::fill_n(state.leftSums, kEdge, 0);
    std::fill_n(state.rightSums, kEdge, 0);
    for (int32_t row = r - (kStatisticsRows - 1); row <= r; ++row) {
        const uint16_t* p = PresentRow(row, r);
        if (p == nullptr) {
            state.initialised = false;  // tried again at the next row
            return;
        }
        for (int32_t j = 0; j < kEdge; ++j) {
            state.leftSums[j] += p[j];
            state.rightSums[j] += p[W - 1 - j];
        }
    }
    state.initialised = true;
    state.leftDark = DarkWidth(state.leftSums, kBrightSum);
    state.rightDark = DarkWidth(state.rightSums, kBrightSum);
    state.checkRow = r + 1;
    if (state.leftDark < kMinDark || state.leftDark > kMaxDark || state.rightDark < kMinDark ||
        state.rightDark > kMaxDark)
        state.checkRow = sRowCorrection::kChecksOff;
}

void CLosslessJpegReader::InterpolateRepair(int32_t r)
{
    const sRowCorrection& state = *correction_;
    const int32_t W = GetFrame()->x;
    const int32_t b = state.checkRow, a = b + 2;
    uint16_t* rb = PresentRow(b, r);
    const uint16_t* rows[5] = {PresentRow(b - 2, r), PresentRow(b - 1, r), rb, PresentRow(b + 1, r),
                               PresentRow(a, r)};
    for (const uint16_t* p : rows)
        if (p == nullptr)
            return;
    const uint16_t *m2 = rows[0], *m1 = rows[1], *p1 = rows[3], *pa = rows[4];
    // The stencil reaches two columns each side: columns nearer the edges stay as decoded.
    const int32_t first = std::max(state.repairStart, 2);
    const int32_t end = std::min(state.repairEnd, W - 2);
    for (int32_t c = first; c < end; ++c) {
        int64_t v = 2 * (int64_t{m2[c]} + m2[c - 2] - m2[c - 1] + 4 * int64_t{p1[c]} + rb[c - 2] - 2 * int64_t{p1[c + 2]} +
                         pa[c - 2] + pa[c]) +
                    3 * (int64_t{pa[c + 2]} + m2[c + 2]) + 4 * int64_t{rb[c - 1]} - 2 * int64_t{m1[c - 2]} -
                    2 * int64_t{p1[c - 2]} - 2 * int64_t{pa[c - 1]};
        rb[c] = static_cast<uint16_t>(std::clamp<int64_t>(v / 16, 0, 65535));
    }
}

bool CLosslessJpegReader::FindDefectColumn(int32_t r, int32_t& column) const
{
    const int32_t W = GetFrame()->x;
    const uint16_t* now = PresentRow(r, r);
    const uint16_t* above2 = PresentRow(r - 2, r);
    const uint16_t* above4 = PresentRow(r - 4, r);
    if (now == nullptr || above2 == nullptr || above4 == nullptr || W < 2)
        return false;
    auto e = [&](int32_t c) { return 2 * int64_t{above2[c]} - above4[c] + 500; };
    auto ratio = [&](int32_t c) {
        // The value extrapolated from the rows of the same colour above can be 0 or below.
        const int64_t x = e(c);
        return x == 0 ? std::numeric_limits<double>::infinity()
                      : std::fabs(static_cast<double>(now[c] + 500) / static_cast<double>(x) - 1.0);
    };
    bool odd[5] = {false, false, false, false, false};  // columns c-4..c
    bool open = false;
    double best = -1;
    int32_t bestColumn = -1;
    for (int32_t c = 0; c <= W - 2; ++c) {
        const int64_t s = now[c] + 500, x = e(c);
        std::copy(odd + 1, odd + 5, odd);
        odd[4] = 2 * s > 3 * x || 3 * s < 2 * x;
        const int n = odd[0] + odd[1] + odd[2] + odd[3] + odd[4];
        if (!open && n >= 3) {
            open = true;
            const double score = ratio(c - 1) + ratio(c) + ratio(c + 1);
            if (score > best) {
                best = score;
                bestColumn = c;
            }
        } else if (open && n == 0) {
            open = false;
        }
    }
    if (bestColumn < 0)
        return false;
    column = bestColumn - 2;
    return true;
}

bool CLosslessJpegReader::Resynchronise(int32_t k, int32_t r, int64_t defectByte, uint64_t phase, sResync& result)
{
    const sJpegFrame& frame = *GetFrame();
    const int32_t W = frame.x, Y = frame.y;
    if (r < kFirstResyncRow || k < 2 || r >= Y - kRowsAfterResync || k >= W - kEdge)
        return false;

    // Reference means of the edge columns over the 20 rows above.
    int32_t leftMeans[kEdge] = {}, rightMeans[kEdge] = {};
    for (int32_t row = r - kReferenceRows; row < r; ++row) {
        const uint16_t* p = PresentRow(row, r);
        if (p == nullptr)
            return false;
        for (int32_t j = 0; j < kEdge; ++j) {
            leftMeans[j] += p[j];
            rightMeans[j] += p[W - 1 - j];
        }
    }
    for (int32_t j = 0; j < kEdge; ++j) {
        leftMeans[j] = (leftMeans[j] + kReferenceRows / 2) / kReferenceRows;
        rightMeans[j] = (rightMeans[j] + kReferenceRows / 2) / kReferenceRows;
    }
    const int32_t nL = DarkWidth(leftMeans, kBrightSample);
    int32_t nR = kEdge;
    for (int32_t j = 0, bright = 0; j < kEdge; ++j)
        if (rightMeans[j] > kBrightSample && ++bright == 3) {
            nR = j + 1;
            break;
        }
    if (nL < kMinDark || nL > kMaxDark || nR < kMinDark || nR > kMaxDark)
        return false;
    int32_t rightReference[kEdge];  // left to right, column W - nR first
    for (int32_t i = 0; i < nR; ++i)
        rightReference[i] = rightMeans[nR - 1 - i];

    const sPairTables tables{pairTable_.data(), singleTable_.data(), pairBits_, singleBits_};
    const int32_t span = 2 * W;
    std::vector<uint16_t> scratch(static_cast<size_t>(span) + 2);
    std::vector<int64_t> bitAt(static_cast<size_t>(span) + 2);
    std::vector<uint16_t> next(static_cast<size_t>(W)), after(static_cast<size_t>(W));
    sBitState prototype{0, 0, 0, 0, input_, length_, false};
    auto decodeRow = [&](sBitState& st, uint16_t* out) {
        DecodeColumns(st, tables, out, 0, W, kRowStartValue, kRowStartValue);
    };
    auto edgesDark = [&](const uint16_t* row) {
        return CheckSegment(leftMeans, row, nL, 0, nullptr) &&
               CheckSegment(rightReference, row + (W - nR), nR, (W - nR) & 1, nullptr);
    };

    const int64_t origin = 8 * (defectByte - 4);
    const int64_t tries = int64_t{kSearchBitsPerColumn} * W;
    for (int64_t t = 0; t < tries; ++t) {
        if (t % kCancelCheckInterval == 0 && progress_ != nullptr && progress_->IsCancelled()) {
            if (error_ == 0)
                error_ = kJpegErrCancelled;
            return false;
        }
        sBitState st = prototype;
        if (!SeekBit(st, origin + t, phase))
            continue;
        uint32_t even = 0, odd = 0;
        for (int32_t index = k; index < span;) {
            bitAt[static_cast<size_t>(index)] = BitPosition(st.pos, st.count, st.padBits);
            int32_t d0, d1;
            DecodePair(st, tables, d0, d1);
            even += static_cast<uint32_t>(d0);
            odd += static_cast<uint32_t>(d1);
            scratch[static_cast<size_t>(index)] = static_cast<uint16_t>(even);
            scratch[static_cast<size_t>(index) + 1] = static_cast<uint16_t>(odd);
            index += 2;
            // A start of the next row at d: its first nL samples dark like the left edge,
            // the nR before it like the right edge. A row start lies at least a row's
            // samples past the search's first index, which stands at or before column k.
            const int32_t d = index - nL;
            if (index - k < nL || d < W || d - nR < k)
                continue;
            uint16_t leftOffsets[2], offsets[2];
            if (!CheckSegment(leftMeans, scratch.data() + d, nL, 0, leftOffsets) ||
                !CheckSegment(rightReference, scratch.data() + (d - nR), nR, (W - nR) & 1, offsets))
                continue;
            // Rows r + 1 and r + 2 decoded from there must show dark edges as they are.
            sBitState rows = prototype;
            if (!SeekBit(rows, bitAt[static_cast<size_t>(d)], phase))
                continue;
            decodeRow(rows, next.data());
            decodeRow(rows, after.data());
            if (!edgesDark(next.data()) || !edgesDark(after.data()))
                continue;

            // Row r's columns k..W-1 as the search decoded them, less the right edge's
            // offsets; then the good stretch ends where they leave the band between the
            // row two above and the one two below.
            const uint16_t* above = PresentRow(r - 2, r);
            if (above == nullptr)
                return false;
            auto taken = [&](int32_t j) {
                return static_cast<uint16_t>(scratch[static_cast<size_t>(d - W + j)] - offsets[j & 1]);
            };
            bool out[3] = {false, false, false};
            int32_t j = W - 1;
            for (;; --j) {
                const int32_t v = taken(j);
                const int32_t lo = std::min<int32_t>(above[j], after[static_cast<size_t>(j)]);
                const int32_t hi = std::max<int32_t>(above[j], after[static_cast<size_t>(j)]);
                out[2] = out[1];
                out[1] = out[0];
                out[0] = v < lo - (lo + 500) / 4 || v > hi + (hi + 500) / 4;
                if (out[0] + out[1] + out[2] >= 2 || j <= k)
                    break;
            }
            const int32_t q = ((j - 1) + 1) & ~1;
            const int32_t n = q + 4;
            if (n > W || n < 2)
                return false;
            result.column = n;
            result.bit = bitAt[static_cast<size_t>(d - W + n)];
            result.even = taken(n - 2);
            result.odd = taken(n - 1);
            return true;
        }
    }
    return false;
}
