// The split correction applied to the raw buffer: the five routines of the seam models, the
// correction of every split, and the marking of the seams for inspection.

#include "processing/seams/SplitCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/seams/SeamKeys.h"
#include "processing/seams/SeamSamples.h"
#include "processing/seams/StitchCorrection.h"
#include "processing/seams/StitchLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

const char* const kSplitNames[CSplitCorrection::kSplitCount] = {"Top", "Bot", "Hori"};

enum : int32_t { kNear = 0, kFar = 1 };

// Where one routine works on the image. Along the seam: rows of a vertical seam, columns of
// the horizontal one, [a, b) in image coordinates. Across it: the near part (left of, above
// the seam) and the far part.
struct sSeamSpan {
    bool vertical = true;
    bool empty = true;
    int32_t origin = 0;  // the image origin along the seam
    int32_t a = 0, b = 0;
    int32_t begin[2] = {0, 0}, end[2] = {0, 0};
    // Vertical seam: the channel (0 or 1) of the even image columns of each part.
    int32_t evenChannel[2] = {0, 0};
};

sSeamSpan SpanOf(const CSplitImage& image, int32_t start, int32_t length, bool horizontal)
{
    sSeamSpan g;
    g.vertical = !horizontal;
    const int32_t extent = g.vertical ? image.fHeight : image.fWidth;
    const int32_t across = g.vertical ? image.fWidth : image.fHeight;
    const int32_t seam = g.vertical ? image.fSplitX : image.fSplitY;
    const int32_t seamAlong = g.vertical ? image.fSplitY : image.fSplitX;
    g.origin = g.vertical ? image.fTop : image.fLeft;
    const int64_t a = start == 0 ? 0 : std::max<int64_t>(int64_t(start) - g.origin, 0);
    int64_t b = std::min<int64_t>(int64_t(start) + length - g.origin, extent);
    // A window that begins past the seam runs to its own end.
    if (start != 0 && b < extent && g.origin > seamAlong)
        b = extent;
    if (b < 1 || a > extent)
        return g;
    g.empty = false;
    g.a = int32_t(a);
    g.b = int32_t(b);
    const int32_t cut = std::clamp(seam, 0, across);
    g.begin[kNear] = g.vertical ? 0 : ((image.fTop % 2) + 2) % 2;
    g.end[kNear] = cut;
    g.begin[kFar] = cut;
    g.end[kFar] = across;
    if (g.vertical) {
        const int32_t ox = ((image.fLeft % 2) + 2) % 2;
        g.evenChannel[kNear] = ox;
        // At an even seam column with an odd first row the far part begins with the odd
        // channel.
        const bool swap = ((image.fLeft + cut) % 2 == 0) && (g.a % 2 != 0);
        g.evenChannel[kFar] = swap ? 1 - ox : ox;
    } else {
        g.evenChannel[kNear] = g.evenChannel[kFar] = g.a & 1;
    }
    return g;
}

uint16_t* RowOf(CSplitImage& image, int32_t y)
{
    return reinterpret_cast<uint16_t*>(image.GetRow(y));
}

using tRowPass = CSplitCorrection::tRowPass;

// The rows of [from, end) that lie in [firstRow, endRow).
inline int32_t Lower(int32_t from, int32_t firstRow) { return std::max(from, firstRow); }
inline int32_t Upper(int32_t end, int32_t endRow) { return std::min(end, endRow); }

// Adds share(side, channel, t) to every sample of the span; t is the along position in image
// coordinates. Rows (vertical seam) or the rows of each part (horizontal seam) go in pairs:
// channels 0 and 1 in the first row of a pair, 2 and 3 in the second; the pairs count from
// the span's first row whichever band of rows is corrected.
template <typename F>
tRowPass SharesPass(const sSeamSpan& g, F share)
{
    if (g.empty || g.a >= g.b)
        return {};
    if (g.vertical)
        return [g, share](CSplitImage& image, int32_t firstRow, int32_t endRow) mutable {
            for (int32_t y = Lower(g.a, firstRow); y < Upper(g.b, endRow); ++y) {
                const int32_t pair = 2 * ((y - g.a) & 1);
                uint16_t* row = RowOf(image, y);
                for (const int32_t side : {kNear, kFar}) {
                    const int32_t even = pair + g.evenChannel[side], odd = pair + 1 - g.evenChannel[side];
                    seams::AddOffsets(row, g.begin[side], g.end[side], share(side, even, y), share(side, odd, y));
                }
            }
        };
    const size_t n = size_t(g.b - g.a);
    struct sAlong {
        std::vector<int32_t> shares[2][2];
        std::vector<uint16_t> up[2][2], down[2][2];
        bool periodic[2][2];
    };
    auto along = std::make_shared<sAlong>();
    for (const int32_t side : {kNear, kFar})
        for (int32_t p = 0; p < 2; ++p) {
            along->shares[side][p].resize(n);
            for (int32_t x = g.a; x < g.b; ++x)
                along->shares[side][p][size_t(x - g.a)] = share(side, 2 * p + ((x - g.a) & 1), x);
        }
    // Shares that repeat every two columns (one per channel) go through the vector adds.
    for (const int32_t side : {kNear, kFar})
        for (int32_t p = 0; p < 2; ++p) {
            const std::vector<int32_t>& s = along->shares[side][p];
            bool& periodic = along->periodic[side][p];
            periodic = true;
            for (size_t i = 2; i < n && periodic; ++i)
                periodic = s[i] == s[i & 1];
            if (!periodic) {
                along->up[side][p].resize(n);
                along->down[side][p].resize(n);
                seams::SplitShares(s.data(), n, along->up[side][p].data(), along->down[side][p].data());
            }
        }
    return [g, n, along](CSplitImage& image, int32_t firstRow, int32_t endRow) {
        for (const int32_t side : {kNear, kFar})
            for (int32_t y = Lower(g.begin[side], firstRow); y < Upper(g.end[side], endRow); ++y) {
                const int32_t p = (y - g.begin[side]) & 1;
                const int32_t* s = along->shares[side][p].data();
                uint16_t* row = RowOf(image, y);
                if (along->periodic[side][p]) {
                    const int32_t first = s[0], second = n > 1 ? s[1] : s[0];
                    const bool evenStart = (g.a & 1) == 0;
                    seams::AddOffsets(row, g.a, g.b, evenStart ? first : second, evenStart ? second : first);
                    continue;
                }
                seams::AddSplitShares(row + g.a, along->up[side][p].data(), along->down[side][p].data(), n);
            }
    };
}

// The lookup tables of a value correction: at[side][channel] points into tables.
struct sSeamTables {
    std::vector<uint16_t> tables[2][4];
    const uint16_t* at[2][4] = {};
};

// Lookup tables hold one entry past the last sample value, so that the vector lookup may read
// two entries at the last one.
constexpr size_t kTableEntries = 65536 + 1;

#if defined(__x86_64__) && defined(__GNUC__)
bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Sixteen samples a step from the even column x while they fit before end: the even columns
// through even and the odd ones through odd, eight gathers each. Returns the first column not
// done.
__attribute__((target("avx2"))) int32_t LookUpAvx2(uint16_t* row, int32_t x, int32_t end, const uint16_t* even,
                                                   const uint16_t* odd)
{
    const __m256i low = _mm256_set1_epi32(0xffff);
    for (; x + 16 <= end; x += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i e = _mm256_i32gather_epi32(reinterpret_cast<const int*>(even), _mm256_and_si256(v, low), 2);
        const __m256i o = _mm256_i32gather_epi32(reinterpret_cast<const int*>(odd), _mm256_srli_epi32(v, 16), 2);
        const __m256i r = _mm256_or_si256(_mm256_and_si256(e, low), _mm256_slli_epi32(o, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), r);
    }
    return x;
}
#endif

// The columns from .. end - 1 through even (even columns) and odd (odd columns), tables of
// kTableEntries.
void LookUpRow(uint16_t* row, int32_t from, int32_t end, const uint16_t* even, const uint16_t* odd)
{
    int32_t x = std::max(from, 0);
    if (x < end && (x & 1) != 0) {
        row[x] = odd[row[x]];
        ++x;
    }
#if defined(__x86_64__) && defined(__GNUC__)
    if (HasAvx2())
        x = LookUpAvx2(row, x, end, even, odd);
#endif
    seams::LookUp(row, x, end, even, odd);
}

// The tables of one row of a value correction: the columns [from, end) with tableEven on the
// even columns and tableOdd on the odd ones.
struct sRowTables {
    int32_t from = 0, end = 0;
    const uint16_t* even = nullptr;
    const uint16_t* odd = nullptr;
};

// Every sample of the span through its side's and channel's table.
struct cLookUpPass {
    sSeamSpan g;
    std::shared_ptr<const sSeamTables> t;

    // The parts of row y the pass changes (none, one per side); their count.
    int32_t PartsOf(int32_t y, sRowTables parts[2]) const
    {
        int32_t n = 0;
        for (const int32_t side : {kNear, kFar}) {
            int32_t pair = 0, from = 0, end = 0;
            if (g.vertical) {
                if (y < g.a || y >= g.b)
                    return 0;
                pair = 2 * ((y - g.a) & 1);
                from = g.begin[side];
                end = g.end[side];
            } else {
                if (y < g.begin[side] || y >= g.end[side])
                    continue;
                pair = 2 * ((y - g.begin[side]) & 1);
                from = g.a;
                end = g.b;
            }
            parts[n++] = {std::max(from, 0), end, t->at[side][pair + g.evenChannel[side]],
                          t->at[side][pair + 1 - g.evenChannel[side]]};
        }
        return n;
    }
    void operator()(CSplitImage& image, int32_t firstRow, int32_t endRow) const
    {
        sRowTables parts[2];
        for (int32_t y = firstRow; y < endRow; ++y) {
            const int32_t n = PartsOf(y, parts);
            for (int32_t k = 0; k < n; ++k)
                LookUpRow(RowOf(image, y), parts[k].from, parts[k].end, parts[k].even, parts[k].odd);
        }
    }
};

tRowPass LookUpPass(const sSeamSpan& g, std::shared_ptr<const sSeamTables> t)
{
    if (g.empty || g.a >= g.b)
        return {};
    return cLookUpPass{g, std::move(t)};
}

// Value corrections of the vertical splits followed by one of the horizontal seam, run as one
// lookup per sample: where both change a sample, through the table of the horizontal seam's
// table applied to the vertical one's (made once for each pair met). Rows the vertical splits
// do not reach get the horizontal correction alone, and the reverse.
class cComposedLookUp {
public:
    cComposedLookUp(std::vector<cLookUpPass> vertical, cLookUpPass horizontal)
        : vertical_(std::move(vertical)), horizontal_(std::move(horizontal)),
          composed_(std::make_shared<std::map<std::pair<const uint16_t*, const uint16_t*>, std::vector<uint16_t>>>())
    {
    }
    void operator()(CSplitImage& image, int32_t firstRow, int32_t endRow) const
    {
        sRowTables v[2], h[2];
        for (int32_t y = firstRow; y < endRow; ++y) {
            uint16_t* row = RowOf(image, y);
            int32_t nv = 0;
            for (const cLookUpPass& pass : vertical_)
                if ((nv = pass.PartsOf(y, v)) > 0)
                    break;
            const int32_t nh = horizontal_.PartsOf(y, h);
            if (nh == 0 || nv == 0) {
                for (int32_t k = 0; k < nv; ++k)
                    LookUpRow(row, v[k].from, v[k].end, v[k].even, v[k].odd);
                for (int32_t k = 0; k < nh; ++k)
                    LookUpRow(row, h[k].from, h[k].end, h[k].even, h[k].odd);
                continue;
            }
            // One part of the horizontal seam per row; the vertical parts meet it where
            // they overlap its columns.
            const sRowTables& hp = h[0];
            for (int32_t k = 0; k < nv; ++k) {
                const int32_t c0 = std::clamp(hp.from, v[k].from, std::max(v[k].from, v[k].end));
                const int32_t c1 = std::clamp(hp.end, c0, std::max(c0, v[k].end));
                LookUpRow(row, v[k].from, c0, v[k].even, v[k].odd);
                LookUpRow(row, c0, c1, Composed(v[k].even, hp.even), Composed(v[k].odd, hp.odd));
                LookUpRow(row, c1, v[k].end, v[k].even, v[k].odd);
            }
            // Columns of the horizontal seam outside every vertical part.
            int32_t covered0 = INT32_MAX, covered1 = INT32_MIN;
            for (int32_t k = 0; k < nv; ++k) {
                covered0 = std::min(covered0, v[k].from);
                covered1 = std::max(covered1, v[k].end);
            }
            LookUpRow(row, hp.from, std::min(hp.end, covered0), hp.even, hp.odd);
            LookUpRow(row, std::max(hp.from, covered1), hp.end, hp.even, hp.odd);
        }
    }
    // Whether the vertical parts of a row leave no gap inside the columns they span, so that
    // every column of the horizontal seam is changed once by the code above.
    static bool Contiguous(const cLookUpPass& pass)
    {
        return pass.g.end[kNear] == pass.g.begin[kFar] || pass.g.begin[kNear] >= pass.g.end[kNear] ||
               pass.g.begin[kFar] >= pass.g.end[kFar];
    }

private:
    const uint16_t* Composed(const uint16_t* first, const uint16_t* then) const
    {
        std::vector<uint16_t>& table = (*composed_)[{first, then}];
        if (table.empty()) {
            table.resize(kTableEntries);
            for (size_t i = 0; i < 65536; ++i)
                table[i] = then[first[i]];
        }
        return table.data();
    }

    std::vector<cLookUpPass> vertical_;
    cLookUpPass horizontal_;
    std::shared_ptr<std::map<std::pair<const uint16_t*, const uint16_t*>, std::vector<uint16_t>>> composed_;
};

// The passes of the vertical splits and the horizontal seam, in order; when all are value
// corrections, one composed pass in their place.
void ComposeValuePasses(std::vector<tRowPass>& passes, bool lastIsHorizontal)
{
    if (!lastIsHorizontal || passes.size() < 2)
        return;
    const cLookUpPass* h = passes.back().target<cLookUpPass>();
    if (h == nullptr)
        return;
    std::vector<cLookUpPass> vertical;
    for (size_t k = 0; k + 1 < passes.size(); ++k) {
        const cLookUpPass* v = passes[k].target<cLookUpPass>();
        if (v == nullptr || !cComposedLookUp::Contiguous(*v))
            return;
        vertical.push_back(*v);
    }
    tRowPass composed = cComposedLookUp(std::move(vertical), *h);
    passes.assign(1, std::move(composed));
}

// The pass kept for the caller, or run over the whole image now.
bool Deliver(CSplitImage& image, tRowPass made, tRowPass* pass)
{
    if (pass != nullptr)
        *pass = std::move(made);
    else if (made)
        made(image, 0, image.fHeight);
    return true;
}

enum class eLimit { kOk, kTooHigh, kBadOrder };

// The value from which a value polynomial is no longer applied: its zero crossing when that
// lies above the default limit, the default otherwise. A crossing at 65535 or above (or one
// that is not a number) is refused.
eLimit ValueLimitOf(const double* c, int32_t order, int32_t fallback, int32_t& limit)
{
    double z = 0;
    // A second-order polynomial without its square term crosses zero where the line does.
    if (order == 2 && c[2] == 0)
        order = 1;
    switch (order) {
    case 0:
        limit = fallback;
        return eLimit::kOk;
    case 1:
        z = -c[0] / c[1];
        break;
    case 2: {
        const double disc = c[1] * c[1] - 4 * c[2] * c[0];
        if (disc <= 0) {
            limit = fallback;
            return eLimit::kOk;
        }
        const double r1 = (std::sqrt(disc) - c[1]) / (2 * c[2]);
        const double r2 = (-c[1] - std::sqrt(disc)) / (2 * c[2]);
        z = r1 > 0 && r2 > 0 ? std::min(r1, r2) : std::max(r1, r2);
        break;
    }
    default:
        return eLimit::kBadOrder;
    }
    if (z < fallback)
        limit = fallback;
    else if (z < 65535)
        limit = int32_t(z);
    else {
        limit = 0;
        return eLimit::kTooHigh;
    }
    return eLimit::kOk;
}

bool HasModel(const sStitchModelFit& m)
{
    return m.order >= 0 && !m.coef.empty() && m.coef.size() >= size_t(m.order) + 1;
}

double ModelAt(const sStitchModelFit& m, double x)
{
    return StitchPolynomial(m.coef.data(), m.order, x);
}

// The coefficients as " %g" each, for the stitch log.
std::string CoefText(const double* coef, int32_t count)
{
    std::string text;
    char item[40];
    for (int32_t j = 0; j < count; ++j) {
        std::snprintf(item, sizeof item, " %g", coef[j]);
        text += item;
    }
    return text;
}

void TraceModel(const char* prefix, int32_t channel, const sStitchModelFit& m, const char* errorPrefix)
{
    const double* c = m.coef.data();
    if (m.order == 2 && m.coef.size() >= 3)
        DebugTrace("%s[%d] %d Order Correction: %g %g %g", prefix, channel, m.order, c[0], c[1], c[2]);
    else if (m.order == 1 && m.coef.size() >= 2)
        DebugTrace("%s[%d] %d Order Correction: %g %g", prefix, channel, m.order, c[0], c[1]);
    else if (m.order == 0 && !m.coef.empty())
        DebugTrace("%s[%d] %d Order Correction: %g", prefix, channel, m.order, c[0]);
    else
        DebugTrace("error %s[%d] %d Order Correction", errorPrefix, channel, m.order);
}

void LogModels(const char* title, const sStitchModelFit models[4])
{
    std::string text = title;
    for (int32_t c = 0; c < 4; ++c) {
        text += '\t';
        text += CoefText(models[c].coef.data(), int32_t(models[c].coef.size()));
        text += '\n';
    }
    CStitchLog::Append(text);
}

}  // namespace

bool CSplitCorrection::Correct(CSplitImage& image, int32_t s, int32_t strategy, int32_t verbose, tRowPass* pass)
{
    if (s < 0 || s >= kSplitCount) {
        DebugLog("CSplitCorrection::Correct(): invalid split index=%d", s);
        return false;
    }
    if (seams::KeySet("forceFakeStitch")) {
        static constexpr double kFake[kSplitCount][kChannelCount] = {
            {512, 0, 0, -512}, {-512, 0, 0, 512}, {0, 0, -512, 512}};
        for (int32_t i = 0; i < kSplitCount; ++i) {
            fSplitStrategy[i] = eChannelOffset;
            std::copy(std::begin(kFake[i]), std::end(kFake[i]), fSplitChannelOffset[i]);
        }
        strategy = eChannelOffset;
        fTestPatternPainted = true;
    }
    // Split 1 runs from the horizontal seam to the bottom, split 2 over the whole width.
    int32_t start = 0, length = fYmiddle;
    if (s == 1) {
        start = fYmiddle;
        length = fHeight - fYmiddle;
    } else if (s == 2) {
        length = fWidth;
    }
    const bool horizontal = s == 2;
    if (pass != nullptr)
        *pass = {};
    switch (strategy) {
    case eNoCorrection:
        if (verbose > 0)
            DebugTrace("No Split to correct");
        return true;
    case eChannelOffset:
        return CorrectChannel(image, start, length, fSplitChannelOffset[s], horizontal, verbose, pass);
    case eGlobalNOrder: {
        const sStitchModelFit& m = fSplitValueModel[s][4];
        return CorrectValPoly(image, start, length, horizontal, verbose, HasModel(m) ? m.coef.data() : nullptr,
                              m.order, pass);
    }
    case eYCorrection: {
        const sStitchModelFit& m = fSplitYModel[s][4];
        return CorrectYDiff(image, start, length, horizontal, verbose, HasModel(m) ? m.coef.data() : nullptr,
                            m.order, pass);
    }
    case eYChannel:
        return CorrectYChannel(image, start, length, fSplitYModel[s], horizontal, verbose, pass);
    case eChanPoly:
        return CorrectChanPoly(image, start, length, fSplitValueModel[s], horizontal, verbose, pass);
    default:
        DebugLog("CSplitCorrection::Correct(): unknown splitStrategy correction=%d", strategy);
        return false;
    }
}

bool CSplitCorrection::CorrectChannel(CSplitImage& image, int32_t start, int32_t length, const double d[4],
                                      bool horizontal, int32_t verbose, tRowPass* pass)
{
    if (fLogFile)
        CStitchLog::Printf("Performing Channel Correction; Diff=%g %g %g %g\n", d[0], d[1], d[2], d[3]);
    if (verbose > 0)
        DebugTrace("Channel Correction: %g %g %g %g", d[0], d[1], d[2], d[3]);
    const bool dump = seams::KeySet("DumpStitch");
    auto dumpPlanes = [&](const char* prefix) {
        std::unique_ptr<CGenImage> planes[4];
        if (!image.SplitChannels(planes))
            return;
        for (int32_t c = 0; c < kChannelCount; ++c) {
            char name[64];
            std::snprintf(name, sizeof name, "%s%d", prefix, c);
            if (planes[c] != nullptr)
                planes[c]->DumpRaw(name);
        }
    };
    if (dump)
        dumpPlanes("BefCorrectChannel");
    int32_t dominant = 0;
    for (int32_t c = 1; c < kChannelCount; ++c)
        if (std::fabs(d[c]) > std::fabs(d[dominant]))
            dominant = c;
    const bool positive = d[dominant] > 0;
    int32_t shares[2][kChannelCount];
    for (int32_t c = 0; c < kChannelCount; ++c)
        seams::StepShares(seams::ShareOf(seams::Round(-d[c])), positive, shares[kNear][c], shares[kFar][c]);
    tRowPass made = SharesPass(SpanOf(image, start, length, horizontal),
                               [shares](int32_t side, int32_t c, int32_t) { return shares[side][c]; });
    Deliver(image, std::move(made), pass);
    if (dump)
        dumpPlanes("AftCorrectChannel");
    return true;
}

bool CSplitCorrection::CorrectValPoly(CSplitImage& image, int32_t start, int32_t length, bool horizontal,
                                      int32_t verbose, const double* coef, int32_t order, tRowPass* pass)
{
    if (coef == nullptr)
        return false;
    const int32_t count = order >= 0 && order <= MAXPOLYORDER ? order + 1 : 0;
    if (fLogFile)
        CStitchLog::Printf("Performing Global %d Order Correction %s\n", order, CoefText(coef, count).c_str());
    if (verbose > 0) {
        if (order == 2)
            DebugTrace("CorrectValPoly %d Order Correction: %g %g %g", order, coef[0], coef[1], coef[2]);
        else if (order == 1)
            DebugTrace("CorrectValPoly %d Order Correction: %g %g", order, coef[0], coef[1]);
        else if (order == 0)
            DebugTrace("CorrectValPoly %d Order Correction: %g", order, coef[0]);
        else
            DebugTrace("CorrectValPoly Global %d Order Correction", order);
    }
    int32_t limit = 0;
    const eLimit found = ValueLimitOf(coef, order, fValueLimit[eGlobalNOrder], limit);
    if (found == eLimit::kBadOrder) {
        DebugLog("CSplitCorrection::CorrectValPoly() warning: order=%d!", order);
        return false;
    }
    if (found != eLimit::kOk || limit <= 0)
        return false;
    const sSeamSpan span = SpanOf(image, start, length, horizontal);
    if (order == 0) {
        int32_t shares[2];
        seams::HalfShares(coef[0], coef[0] > 0, shares[kNear], shares[kFar]);
        return Deliver(image, SharesPass(span, [shares](int32_t side, int32_t, int32_t) { return shares[side]; }),
                       pass);
    }
    // The correction depends on the sample value alone: one table per side.
    auto t = std::make_shared<sSeamTables>();
    for (const int32_t side : {kNear, kFar}) {
        t->tables[side][0].resize(kTableEntries);
        for (int32_t c = 0; c < kChannelCount; ++c)
            t->at[side][c] = t->tables[side][0].data();
    }
    std::vector<uint16_t>& nearTable = t->tables[kNear][0];
    std::vector<uint16_t>& farTable = t->tables[kFar][0];
    for (int32_t i = 0; i < 65536; ++i) {
        const uint16_t v = uint16_t(i);
        if (i >= limit) {
            nearTable[size_t(i)] = farTable[size_t(i)] = v;
            continue;
        }
        const double half = StitchPolynomial(coef, order, i) / 2;
        nearTable[size_t(i)] = seams::ToSample(seams::Round(i - half), v);
        farTable[size_t(i)] = seams::ToSample(i + half, v);
    }
    return Deliver(image, LookUpPass(span, std::move(t)), pass);
}

bool CSplitCorrection::CorrectYDiff(CSplitImage& image, int32_t start, int32_t length, bool horizontal,
                                    int32_t verbose, const double* coef, int32_t order, tRowPass* pass)
{
    if (order > MAXPOLYORDER || order < 0 || coef == nullptr)
        return false;
    if (fLogFile)
        CStitchLog::Printf("Performing Y %d Order Correction%s\n", order, CoefText(coef, order + 1).c_str());
    if (verbose > 0) {
        DebugTrace("CorrectYDiff: BsdCount=%d", fBSdCount);
        if (order == 2)
            DebugTrace("%d Order Correction; %g %g %g", order, coef[0], coef[1], coef[2]);
        else if (order == 1)
            DebugTrace("%d Order Correction; %g %g", order, coef[0], coef[1]);
        else
            DebugTrace("%d Order Correction; %g", order, coef[0]);
    }
    const sSeamSpan span = SpanOf(image, start, length, horizontal);
    const double o = span.origin;
    const double Pt = StitchPolynomial(coef, order, o);
    const double Pb = StitchPolynomial(coef, order, o + length - 1);
    if (fLogFile)
        CStitchLog::Printf("\tdiffLRTop=%g diffLRBot=%g\n", Pt, Pb);
    const bool positive = (std::fabs(Pb) < std::fabs(Pt) ? Pt : Pb) > 0;
    // The shares of one along position, for both sides.
    int32_t last = INT32_MIN, shares[2] = {0, 0};
    tRowPass made =
        SharesPass(span, [coef, order, o, positive, last, shares](int32_t side, int32_t, int32_t t) mutable {
            if (t != last) {
                seams::HalfShares(seams::Nudge(StitchPolynomial(coef, order, t + o)), positive, shares[kNear],
                                  shares[kFar]);
                last = t;
            }
            return shares[side];
        });
    return Deliver(image, std::move(made), pass);
}

bool CSplitCorrection::CorrectYChannel(CSplitImage& image, int32_t start, int32_t length,
                                       const sStitchModelFit models[4], bool horizontal, int32_t verbose,
                                       tRowPass* pass)
{
    for (int32_t c = 0; c < kChannelCount; ++c)
        if (!HasModel(models[c]))
            return false;
    if (fLogFile)
        LogModels("Performing Y Channel Correction\n", models);
    if (verbose > 0) {
        DebugTrace("CorrectYChannel: BsdCount=%d", fBSdCount);
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const sStitchModelFit& m = models[c];
            const double* k = m.coef.data();
            if (m.order == 2)
                DebugTrace("color %d Order %d Correction; %g %g %g", c, m.order, k[0], k[1], k[2]);
            else if (m.order == 1)
                DebugTrace("color %d Order %d Correction; %g %g", c, m.order, k[0], k[1]);
            else if (m.order == 0)
                DebugTrace("color %d Order %d Correction; %g", c, m.order, k[0]);
            else
                DebugTrace("error CorrectYChannel[%d] %d Order Correction", c, m.order);
        }
    }
    const sSeamSpan span = SpanOf(image, start, length, horizontal);
    const double o = span.origin;
    bool positive[kChannelCount];
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const double Pt = ModelAt(models[c], start + o), Pb = ModelAt(models[c], start + o + length - 1);
        positive[c] = (std::fabs(Pt) > std::fabs(Pb) ? Pt : Pb) > 0;
    }
    if (!span.empty && span.a % 2 != 0)
        DebugLog("CSplitCorrection::CorrectYChannel warning: yRelStart=%d is Odd!", span.a);
    tRowPass made = SharesPass(span, [models, o, positive](int32_t side, int32_t c, int32_t t) {
        int32_t shares[2];
        seams::HalfShares(seams::Nudge(ModelAt(models[c], t + o)), positive[c], shares[kNear], shares[kFar]);
        return shares[side];
    });
    return Deliver(image, std::move(made), pass);
}

bool CSplitCorrection::CorrectChanPoly(CSplitImage& image, int32_t start, int32_t length,
                                       const sStitchModelFit models[4], bool horizontal, int32_t verbose,
                                       tRowPass* pass)
{
    for (int32_t c = 0; c < kChannelCount; ++c)
        if (!HasModel(models[c]))
            return false;
    if (fLogFile)
        LogModels("Performing Channel Poly Correction\n", models);
    if (verbose > 0)
        for (int32_t c = 0; c < kChannelCount; ++c)
            TraceModel("CorrectChanPoly", c, models[c], "CorrectChanPoly");
    int32_t limits[kChannelCount];
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const eLimit found = ValueLimitOf(models[c].coef.data(), models[c].order, fValueLimit[eChanPoly], limits[c]);
        if (found == eLimit::kBadOrder) {
            DebugLog("CSplitCorrection::CorrectChanPoly() warning: order[%d]=%d!", c, models[c].order);
            return false;
        }
        if (found != eLimit::kOk || limits[c] < 1)
            return false;
    }
    const sSeamSpan span = SpanOf(image, start, length, horizontal);
    if (!span.empty && span.a % 2 != 0)
        DebugLog("CSplitCorrection::CorrectChanPoly() warning: yRelStart=%d is Odd!", span.a);
    // One table per side and channel; a corrected value at or above the channel's limit
    // leaves the sample as it was.
    auto t = std::make_shared<sSeamTables>();
    auto& tables = t->tables;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        tables[kNear][c].resize(kTableEntries);
        tables[kFar][c].resize(kTableEntries);
        t->at[kNear][c] = tables[kNear][c].data();
        t->at[kFar][c] = tables[kFar][c].data();
        for (int32_t i = 0; i < 65536; ++i) {
            const uint16_t v = uint16_t(i);
            double p = ModelAt(models[c], i);
            if (horizontal)
                p = seams::Nudge(p);
            const double uNear = i - p / 2, uFar = i + p / 2;
            tables[kNear][c][size_t(i)] = uNear < limits[c] ? seams::ToSample(seams::Round(uNear), v) : v;
            tables[kFar][c][size_t(i)] = uFar < limits[c] ? seams::ToSample(seams::Round(uFar), v) : v;
        }
    }
    return Deliver(image, LookUpPass(span, std::move(t)), pass);
}

void CSplitCorrection::LogVerticalStripStats(const char* title)
{
    for (int32_t i = 0; i < 2; ++i) {
        fSplitStrip[i].reset();
        for (auto& plane : fSplitStripChannel[i])
            plane.reset();
    }
    std::vector<sStatValues> stats;
    if (!ExtractVerticalRawStrips(&stats))
        return;
    if (fLogStitch > 3)
        DebugTrace("%s", title);
    for (int32_t i = 0; i < fNVertSplits && i < 2; ++i) {
        if (fSplitStrip[i] == nullptr)
            continue;
        char name[64];
        if (fDumpStitch) {
            std::snprintf(name, sizeof name, "SplitVert%s", kSplitNames[i]);
            fSplitStrip[i]->DumpRaw(name);
        }
        std::string line;
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const CGenImage* plane = fSplitStripChannel[i][c].get();
            if (plane == nullptr)
                continue;
            if (fDumpStitch) {
                std::snprintf(name, sizeof name, "SplitV%s%s", kSplitNames[i], fSplitStrip[i]->GetChannelName(c));
                plane->DumpRaw(name);
            }
            line += HalvesStatText(*plane, false);
        }
        DebugTrace("%s", line.c_str());
    }
    for (int32_t i = 0; i < 2; ++i) {
        fSplitStrip[i].reset();
        for (auto& plane : fSplitStripChannel[i])
            plane.reset();
    }
}

bool CSplitCorrection::CorrectImage()
{
    if (fSplitImage == nullptr)
        return false;
    if (fLogStitch >= 9)
        LogVerticalStripStats("rawStat L,R Before");
    const bool markVertical = seams::KeyInt("MarkStitch", 0) != 2;
    bool result = true;
    // Marking paints between the splits and the channel dumps show each split's own result:
    // those go split after split over the whole image. Otherwise each split's change is made
    // ready, in order, and all of them are run together band of rows by band of rows, so
    // the buffer is read and written once while the band is in the cache.
    if (!fMarkStitch && !seams::KeySet("DumpStitch")) {
        std::vector<tRowPass> passes;
        auto prepare = [&](int32_t i) {
            tRowPass pass;
            result = Correct(*fSplitImage, i, fSplitStrategy[i], fLogStitch, &pass);
            if (pass)
                passes.push_back(std::move(pass));
        };
        for (int32_t i = 0; i < fNVertSplits && i < 2 && result; ++i)
            prepare(i);
        const size_t vertical = passes.size();
        if (fHasHoriSplit != 0 && result)
            prepare(2);
        ComposeValuePasses(passes, passes.size() > vertical);
        constexpr int32_t kBandRows = 8;
        for (int32_t y = 0; y < fSplitImage->fHeight; y += kBandRows)
            for (tRowPass& pass : passes)
                pass(*fSplitImage, y, std::min(y + kBandRows, fSplitImage->fHeight));
        if (fLogStitch >= 9)
            LogVerticalStripStats("rawStat L,R After");
        return result;
    }
    for (int32_t i = 0; i < fNVertSplits && i < 2 && result; ++i) {
        result = Correct(*fSplitImage, i, fSplitStrategy[i], fLogStitch);
        if (fMarkStitch)
            MarkSplitSeam(fKeptStrip[i], markVertical, i == 0 ? 0 : fYmiddle);
    }
    if (fHasHoriSplit != 0) {
        if (result)
            result = Correct(*fSplitImage, 2, fSplitStrategy[2], fLogStitch);
        if (fMarkStitch)
            MarkSplitSeam(fKeptStrip[2], false, seams::KeyInt("SplitCropWidth", 0));
    }
    // A marked buffer shows the seams, not a corrected capture.
    if (fMarkStitch)
        return false;
    if (fLogStitch >= 9)
        LogVerticalStripStats("rawStat L,R After");
    return result;
}

bool CSplitCorrection::MarkSplitSeam(const std::unique_ptr<CGenImage> strips[4], bool vertical, int32_t first)
{
    if (fSplitImage == nullptr)
        return false;
    int32_t rows = INT32_MAX;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const CGenImage* s = strips[c].get();
        if (s == nullptr || s->fBuffer.pV == nullptr || s->fType != 1 || s->fChannels != 1 || s->fWidth < 9)
            return false;
        rows = std::min(rows, s->fHeight);
    }
    CSplitImage& image = *fSplitImage;
    auto stripValue = [&](int32_t c, int32_t i, int32_t column) {
        const uint16_t v = reinterpret_cast<const uint16_t*>(strips[c]->GetRow(i))[column];
        return v == 65535 ? uint16_t(0) : v;
    };
    // Raw coordinates; samples outside the image are skipped.
    auto put = [&](int32_t x, int32_t y, uint16_t v) {
        x -= image.fLeft;
        y -= image.fTop;
        if (x >= 0 && x < image.fWidth && y >= 0 && y < image.fHeight)
            RowOf(image, y)[x] = v;
    };
    const int32_t seam = vertical ? fXmiddle : fYmiddle;
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t p = 0; p < 2; ++p) {
            const int32_t along = first + 2 * i + p;
            for (int32_t k = 0; k < 32; ++k) {
                const int32_t across = seam - 16 + k;
                const int32_t column = k < 16 ? 7 : 8;
                // Vertical: the row's two channels alternate along it; horizontal: the
                // column's two channels alternate down it.
                const int32_t c = vertical ? 2 * p + (k & 1) : p + 2 * (k & 1);
                if (vertical)
                    put(across, along, stripValue(c, i, column));
                else
                    put(along, across, stripValue(c, i, column));
            }
        }
    return true;
}
