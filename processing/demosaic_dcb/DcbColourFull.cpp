// The full chroma pass over fImageDir: the colour differences ("chroma", red and blue less
// green, divided by the pixel's R + G + B under fChromaRelative) measured at the sites,
// interpolated with direction- and luminance-aware weights where they are missing, optionally
// smoothed, and written back as red and blue under one of several clamping filters; with the
// box low-pass of the two chroma planes that the colour passes share.
//
// The chroma buffer holds 3 floats a pixel: C_R, C_B and the normaliser n.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kMaxLumSum = 196605;  // 3 x 65535

struct sChroma {
    float* data;
    int32_t w;
    float& At(int32_t r, int32_t c, int plane) const { return data[(int64_t(r) * w + c) * 3 + plane]; }
};

struct sPixels {
    const uint16_t* data;
    int32_t w;
    const uint16_t* At(int32_t r, int32_t c) const { return data + (int64_t(r) * w + c) * 4; }
    int32_t Sum(int32_t r, int32_t c) const
    {
        const uint16_t* p = At(r, c);
        return int32_t(p[0]) + p[1] + p[2];
    }
    int32_t Word(int32_t r, int32_t c) const { return At(r, c)[3]; }
};

// The smoothness weight of a neighbour k from itself, its opposite and the one beyond it.
inline double Smoothness(double k, double opposite, double beyond)
{
    return 1 / (1 + std::fabs(k - opposite) + std::fabs(k - beyond) + std::fabs(opposite - beyond));
}

// The normaliser stored without fChromaRelative: C_R + C_B + 3 G within 0 .. 3 x 65535.
inline float PlainNormaliser(const sChroma& ch, int32_t r, int32_t c, double green)
{
    return float(std::clamp(double(ch.At(r, c, 0)) + ch.At(r, c, 1) + 3 * green, 0.0, kMaxLumSum));
}

// The missing chroma at the red or blue site (r, c), from its four diagonal neighbours.
void MissingSiteChroma(const CDcbInterpolation& dcb, const sPixels& px, const sChroma& ch, int32_t r, int32_t c)
{
    const int own = CDcbInterpolation::ColorAt(r, c);
    const int plane = own == 0 ? 1 : 0;  // the other site colour's chroma
    const int missing = own == 0 ? 2 : 0;
    auto C = [&](int dr, int dc) { return double(ch.At(r + dr, c + dc, plane)); };
    static constexpr int kDiag[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};  // NW, NE, SW, SE
    const int32_t centreSum = px.Sum(r, c);
    const int32_t centreWord = px.Word(r, c);
    double e[4];
    double sumE = 0;
    for (int k = 0; k < 4; ++k) {
        e[k] = (std::abs(centreSum - px.Sum(r + kDiag[k][0], c + kDiag[k][1])) + 1.0) / (centreSum + 1.0);
        sumE += e[k];
    }
    double l[4];
    double sumL = 0;
    int wordsSet = centreWord != 0 ? 1 : 0;
    for (int k = 0; k < 4; ++k) {
        const int32_t d = px.Word(r + kDiag[k][0], c + kDiag[k][1]);
        wordsSet += d != 0 ? 1 : 0;
        l[k] = (1 - e[k] / sumE) / 3 * (centreWord != 0 ? d : 1 - d);
        sumL += l[k];
    }
    // NW and NE weigh themselves against the opposite neighbour and the far corner beyond
    // them; SW and SE pair the opposite neighbour with the far corner on their own side.
    const double weights[4] = {Smoothness(C(-1, -1), C(1, 1), C(-3, -3)), Smoothness(C(-1, 1), C(1, -1), C(-3, 3)),
                               1 / (1 + std::fabs(C(1, -1) - C(-1, 1)) + std::fabs(C(1, -1) - C(3, 3)) +
                                    std::fabs(C(-1, 1) - C(3, -3))),
                               1 / (1 + std::fabs(C(1, 1) - C(-1, -1)) + std::fabs(C(1, 1) - C(3, -3)) +
                                    std::fabs(C(-1, -1) - C(3, 3)))};
    const double g[4] = {1.325 * C(-1, -1) - 0.175 * C(-3, -3) - 0.075 * C(-3, -1) - 0.075 * C(-1, -3),
                         1.325 * C(-1, 1) - 0.175 * C(-3, 3) - 0.075 * C(-3, 1) - 0.075 * C(-1, 3),
                         1.325 * C(1, -1) - 0.175 * C(3, -3) - 0.075 * C(3, -1) - 0.075 * C(1, -3),
                         1.325 * C(1, 1) - 0.175 * C(3, 3) - 0.075 * C(3, 1) - 0.075 * C(1, 3)};
    const uint16_t* p = px.At(r, c);
    const double n = std::max(1, centreSum);
    if (dcb.fChromaRelative)
        ch.At(r, c, 2) = float(n);
    double value;
    if (wordsSet == 0 || wordsSet == 5) {
        value = (double(p[missing]) - p[1]) / (dcb.fChromaRelative ? n : 1);
    } else {
        double num = 0;
        double den = 0;
        for (int k = 0; k < 4; ++k) {
            const double w = sumL > 0.1 ? weights[k] * l[k] : weights[k];
            num += g[k] * w;
            den += w;
        }
        value = num / std::max(1e-6, den);
    }
    ch.At(r, c, plane) = float(value);
    if (!dcb.fChromaRelative)
        ch.At(r, c, 2) = PlainNormaliser(ch, r, c, p[1]);
}

// Both chromas at the green site (r, c), from its four direct neighbours.
void GreenSiteChroma(const CDcbInterpolation& dcb, const sPixels& px, const sChroma& ch, int32_t r, int32_t c)
{
    const double l[4] = {double(px.Word(r - 1, c)), 1.0 - px.Word(r, c + 1), 1.0 - px.Word(r, c - 1),
                         double(px.Word(r + 1, c))};  // N, E, W, S
    const double sumL = l[0] + l[1] + l[2] + l[3];
    for (int plane = 0; plane < 2; ++plane) {
        auto C = [&](int dr, int dc) { return double(ch.At(r + dr, c + dc, plane)); };
        const double f[4] = {Smoothness(C(-1, 0), C(1, 0), C(-3, 0)), Smoothness(C(0, 1), C(0, -1), C(0, 3)),
                             Smoothness(C(0, -1), C(0, 1), C(0, -3)), Smoothness(C(1, 0), C(-1, 0), C(3, 0))};
        const double g[4] = {0.875 * C(-1, 0) + 0.125 * C(-3, 0), 0.875 * C(0, 1) + 0.125 * C(0, 3),
                             0.875 * C(0, -1) + 0.125 * C(0, -3), 0.875 * C(1, 0) + 0.125 * C(3, 0)};
        double num = 0;
        double den = 0;
        for (int k = 0; k < 4; ++k) {
            const double w = sumL > 0.1 ? f[k] * l[k] : f[k];
            num += g[k] * w;
            den += w;
        }
        ch.At(r, c, plane) = float(num / den);
    }
    const uint16_t* p = px.At(r, c);
    ch.At(r, c, 2) = dcb.fChromaRelative ? float(std::max(1, px.Sum(r, c))) : PlainNormaliser(ch, r, c, p[1]);
}

// "chromIm": the colours the chroma buffer stands for, rows and columns 3 .. size - 4.
void DumpChroma(const CDcbInterpolation& dcb, const sChroma& ch)
{
    const int32_t w = dcb.fRgbWidth;
    const int32_t h = dcb.fRgbHeight;
    DcbBuffer<uint16_t> rgb = CDcbInterpolation::AllocateBuffer<uint16_t>(uint64_t(w) * uint64_t(h), 3, "chromIm");
    if (rgb == nullptr)
        return;
    for (int32_t r = 3; r <= std::min(h, dcb.fDirHeight) - 4; ++r) {
        for (int32_t c = 3; c <= std::min(w, dcb.fDirWidth) - 4; ++c) {
            const double cr = ch.At(r, c, 0), cb = ch.At(r, c, 1), n = ch.At(r, c, 2);
            double v[3];
            if (dcb.fChromaRelative) {
                v[0] = n * (1 + 2 * cr - cb) / 3;
                v[1] = v[0] - cr * n;
                v[2] = n * (1 + 2 * cb - cr) / 3;
            } else {
                v[0] = (2 * cr - cb + n) / 3;
                v[1] = v[0] - cr;
                v[2] = (2 * cb - cr + n) / 3;
            }
            for (int q = 0; q < 3; ++q)
                rgb[(int64_t(r) * w + c) * 3 + q] = Dcb::ToSample(v[q]);
        }
    }
    CGenImage::DumpRawBuffer(w, h, rgb.get(), "chromIm", 3);
}

struct sRange {
    double lo = 0;
    double hi = 0;
    bool Contains(double v) const { return v >= lo && v <= hi; }
    double Clamp(double v) const { return std::clamp(v, lo, hi); }
};

sRange RangeOf(double a, double b) { return {std::min(a, b), std::max(a, b)}; }

// The image as it was before the write-back, three rows of it at a time: row rr at rr % 3.
// A row is copied before any pixel of it is written, and the write-back of row r reads only
// rows r - 1 .. r + 1.
struct sRingRows {
    uint16_t* data;
    int32_t w;
    const uint16_t* At(int32_t r, int32_t c) const { return data + (int64_t(r % 3) * w + c) * 4; }
    int32_t Word(int32_t r, int32_t c) const { return At(r, c)[3]; }
};

// The write-back of one pixel, reading the snapshot and writing fImageDir.
class CWriteBack {
public:
    /// snapshot: 3 rows of 4 values a pixel; rows: 3 rows of 2 doubles a pixel, for the
    /// neighbours' chroma (row rr at rr % 3 in both).
    CWriteBack(CDcbInterpolation& dcb, uint16_t* snapshot, const sChroma& ch, double* rows)
        : fDcb(dcb), fSnap{snapshot, dcb.fDirWidth}, fCh(ch), fOut(dcb.fImageDir.get()), fRows(rows)
    {
    }

    /// Makes the snapshot and its chroma of rows r - 1 .. r + 1 present; rows come in
    /// increasing order.
    void StartRow(int32_t r)
    {
        const int32_t w = fDcb.fDirWidth;
        for (int32_t rr = std::max(fRowsReady + 1, r - 1); rr <= r + 1; ++rr) {
            std::memcpy(fSnap.data + int64_t(rr % 3) * w * 4, fOut + int64_t(rr) * w * 4,
                        size_t(w) * 4 * sizeof(uint16_t));
            double* row = fRows + int64_t(rr % 3) * w * 2;
            for (int32_t c = 0; c < w; ++c) {
                const uint16_t* k = fSnap.At(rr, c);
                const double l = fDcb.fChromaRelative ? std::max(1.0, double(k[0]) + k[1] + k[2]) : 1.0;
                row[c * 2] = (double(k[0]) - k[1]) / l;
                row[c * 2 + 1] = (double(k[2]) - k[1]) / l;
            }
        }
        fRowsReady = r + 1;
    }

    void Pixel(int32_t r, int32_t c)
    {
        switch (fDcb.fUseChromaFilt) {
        case 1:
            if (Confident(r, c))
                General(r, c);
            break;
        case 2:
            if (Confident(r, c))
                AlongDirection(r, c);
            break;
        case 4: ByDirectionWord(r, c); break;
        default: General(r, c); break;
        }
    }

private:
    uint16_t* Out(int32_t r, int32_t c) const { return fOut + (int64_t(r) * fDcb.fDirWidth + c) * 4; }
    double D(int32_t r, int32_t c) const
    {
        return fDcb.fChromaRelative ? std::max(1.0, double(fCh.At(r, c, 2))) : 1.0;
    }
    int32_t NeighbourWords(int32_t r, int32_t c) const
    {
        int32_t sum = 0;
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc)
                sum += (dr != 0 || dc != 0) ? fSnap.Word(r + dr, c + dc) : 0;
        return sum;
    }
    bool Confident(int32_t r, int32_t c) const
    {
        const int32_t word = fSnap.Word(r, c);
        const int32_t around = NeighbourWords(r, c);
        return (word == 0 && around < 2) || (word == 1 && around > 6);
    }
    sRange Eight(int32_t r, int32_t c, int q) const
    {
        sRange range{65535, 0};
        for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
                if (dr == 0 && dc == 0)
                    continue;
                const double v = fSnap.At(r + dr, c + dc)[q];
                range.lo = std::min(range.lo, v);
                range.hi = std::max(range.hi, v);
            }
        }
        return range;
    }
    // The two neighbours along a direction word: above and below for 1, left and right else.
    void Along(int32_t r, int32_t c, int32_t word, int32_t (&a)[2], int32_t (&b)[2]) const
    {
        const bool vertical = word == 1;
        a[0] = vertical ? r - 1 : r;
        a[1] = vertical ? c : c - 1;
        b[0] = vertical ? r + 1 : r;
        b[1] = vertical ? c : c + 1;
    }

    void AlongDirection(int32_t r, int32_t c)
    {
        const uint16_t* s = fSnap.At(r, c);
        const double d = D(r, c);
        const int own = CDcbInterpolation::ColorAt(r, c);
        int32_t a[2], b[2];
        Along(r, c, s[3], a, b);
        uint16_t* out = Out(r, c);
        for (int plane = 0; plane < 2; ++plane) {
            const int q = plane == 0 ? 0 : 2;
            if (own == q)  // the site's measured colour stays
                continue;
            const double fresh = Dcb::ClampTruncate(fCh.At(r, c, plane) * d + s[1]);
            const sRange chroma = RangeOf(fCh.At(a[0], a[1], plane), fCh.At(b[0], b[1], plane));
            if (chroma.Contains(double(s[q]) - s[1]))
                continue;
            const sRange values = RangeOf(fSnap.At(a[0], a[1])[q], fSnap.At(b[0], b[1])[q]);
            out[q] = Dcb::ToSample(values.Clamp(fresh));
        }
    }

    void ByDirectionWord(int32_t r, int32_t c)
    {
        const uint16_t* s = fSnap.At(r, c);
        const double d = D(r, c);
        const double fresh[2] = {fCh.At(r, c, 0) * d + s[1], fCh.At(r, c, 1) * d + s[1]};
        uint16_t* out = Out(r, c);
        const int32_t word = s[3];
        if (word == 0 || word == 1) {
            int32_t a[2], b[2];
            Along(r, c, word, a, b);
            bool inside = true;
            for (int plane = 0; plane < 2; ++plane)
                inside = inside && RangeOf(fCh.At(a[0], a[1], plane), fCh.At(b[0], b[1], plane))
                                       .Contains(fCh.At(r, c, plane));
            if (inside)
                return;
            for (int plane = 0; plane < 2; ++plane) {
                const int q = plane == 0 ? 0 : 2;
                out[q] = Dcb::ToSample(RangeOf(fSnap.At(a[0], a[1])[q], fSnap.At(b[0], b[1])[q]).Clamp(fresh[plane]));
            }
        } else if (word == 2) {
            const int own = CDcbInterpolation::ColorAt(r, c);
            for (int plane = 0; plane < 2; ++plane) {
                const int q = plane == 0 ? 0 : 2;
                if (own == q)
                    continue;
                const double v = fDcb.fChromaMinMax > 0 ? Eight(r, c, q).Clamp(fresh[plane]) : fresh[plane];
                out[q] = Dcb::ToSample(v);
            }
        }
    }

    // The estimate of colour q (0 red, 2 blue) of the general filter.
    double Estimate(int32_t r, int32_t c, int plane, double d, double own) const
    {
        const uint16_t* s = fSnap.At(r, c);
        const int q = plane == 0 ? 0 : 2;
        double e = Dcb::ClampTruncate(fCh.At(r, c, plane) * d + s[1]);
        if (fDcb.fChromaMinMax == 1)
            e = Eight(r, c, q).Clamp(e);
        sRange range{own, own};
        if (fDcb.fChromaMinMax >= 1) {
            range = {1e300, -1e300};
            for (int dr = -1; dr <= 1; ++dr) {
                const double* row = fRows + int64_t((r + dr) % 3) * fDcb.fDirWidth * 2;
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0)
                        continue;
                    const double chroma = row[(c + dc) * 2 + plane];
                    range.lo = std::min(range.lo, chroma);
                    range.hi = std::max(range.hi, chroma);
                }
            }
        }
        if (fDcb.fChromaFiltNoSat) {
            const double p = (e - s[1]) / d;
            if (!range.Contains(p) || std::fabs(p) > std::fabs(own)) {
                // A limit that is the pixel's own chroma gives its own value back exactly,
                // free of the rounding of chroma x d + G.
                if (p < range.lo)
                    e = range.lo == own ? s[q] : range.lo * d + s[1];
                else if (p > range.hi)
                    e = range.hi == own ? s[q] : range.hi * d + s[1];
                if (std::fabs((e - s[1]) / d) > std::fabs(own))
                    e = s[q];
            }
        }
        return e;
    }

    void General(int32_t r, int32_t c)
    {
        const uint16_t* s = fSnap.At(r, c);
        const double d = D(r, c);
        const int site = CDcbInterpolation::ColorAt(r, c);
        const double own[2] = {(double(s[0]) - s[1]) / d, (double(s[2]) - s[1]) / d};
        double e[2];
        for (int plane = 0; plane < 2; ++plane) {
            const int q = plane == 0 ? 0 : 2;
            const bool keep = fDcb.fForceBayRB && site == q;
            e[plane] = keep ? double(s[q]) : Estimate(r, c, plane, d, own[plane]);
        }
        const double factor =
            fDcb.fChromaFiltConstLum ? (double(s[0]) + s[1] + s[2] + 1) / (double(s[1]) + e[0] + e[1] + 1) : 1.0;
        uint16_t* out = Out(r, c);
        out[0] = Dcb::ToSample(e[0] * factor);
        out[1] = Dcb::ToSample(s[1] * factor);
        out[2] = Dcb::ToSample(e[1] * factor);
    }

    CDcbInterpolation& fDcb;
    sRingRows fSnap;
    const sChroma& fCh;
    uint16_t* fOut;
    double* fRows;
    int32_t fRowsReady = -1;
};

}  // namespace

namespace {

// The box low-pass of LowpassAB into out, which must be zero outside the pixels it writes
// (rows b / 2 .. h - 1 - b / 2, columns a / 2 .. w - 1 - a / 2).
void Lowpass(const CDcbInterpolation& dcb, const float* buffer, float* out, int32_t a, int32_t b)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    const int32_t ha = std::max(a, 0) / 2;
    const int32_t hb = std::max(b, 0) / 2;
    const double count = double(2 * ha + 1) * double(2 * hb + 1);
    auto in = [&](int32_t r, int32_t c, int q) { return double(buffer[(int64_t(r) * w + c) * 3 + q]); };
    double sumWeight = 0;
    int64_t filtered = 0;
    // The rows in AVX-512 take the plain means; the weights by luminance detail stay here.
    if (!(dcb.fLumGradWeightAlpha > 0) && Dcb::CandidateVectorWidth() >= 512) {
        const int32_t n = w - 2 * ha;
        if (n > 0 && h - 2 * hb > 0) {
            std::vector<double> rows(size_t(2 * hb + 1) * 2 * (size_t(w) + 8), 0.0);
            Dcb::BoxLowpassRows512(buffer, out, w, ha, hb, count, rows.data(), hb, h - hb - 1);
            filtered = int64_t(n) * (h - 2 * hb);
        }
    } else {
        for (int32_t r = hb; r <= h - hb - 1; ++r) {
            for (int32_t c = ha; c <= w - ha - 1; ++c) {
                double s0 = 0;
                double s1 = 0;
                for (int32_t dr = -hb; dr <= hb; ++dr) {
                    for (int32_t dc = -ha; dc <= ha; ++dc) {
                        s0 += in(r + dr, c + dc, 0);
                        s1 += in(r + dr, c + dc, 1);
                    }
                }
                float* o = out + (int64_t(r) * w + c) * 3;
                o[2] = float(in(r, c, 2));
                if (dcb.fLumGradWeightAlpha > 0) {
                    // The luminance detail of the centre; a neighbour outside the image counts as
                    // the centre itself.
                    const double centre = in(r, c, 2);
                    double lum = 0;
                    for (int dr = -1; dr <= 1; ++dr) {
                        for (int dc = -1; dc <= 1; ++dc) {
                            const int32_t rr = r + dr, cc = c + dc;
                            if ((dr != 0 || dc != 0) && rr >= 0 && rr < h && cc >= 0 && cc < w)
                                lum += centre - in(rr, cc, 2);
                        }
                    }
                    double weight = std::min(1.0, std::max(0.0, std::fabs(lum) / 65535));
                    weight = std::clamp(std::sqrt(std::sqrt(weight)) * dcb.fLumGradWeightAlpha, 0.0, 1.0);
                    o[0] = float(in(r, c, 0) * (1 - weight) + s0 / count * weight);
                    o[1] = float(in(r, c, 1) * (1 - weight) + s1 / count * weight);
                    sumWeight += weight;
                } else {
                    o[0] = float(s0 / count);
                    o[1] = float(s1 / count);
                }
                ++filtered;
            }
        }
    }
    if (dcb.fLogLevel > 2) {
        DebugTrace("LowpassAB(%d %d): lumGradWeightAlpha=%g Mean(lumGradWeightAlpha)=%g", int(a), int(b),
                   dcb.fLumGradWeightAlpha, filtered > 0 ? sumWeight / double(filtered) : 0.0);
    }
}

// Zeroes every pixel of the w x h plane of 3 floats a pixel outside rows rowMargin .. h - 1 -
// rowMargin and columns colMargin .. w - 1 - colMargin.
void ClearBorder(float* data, int32_t w, int32_t h, int32_t colMargin, int32_t rowMargin)
{
    const int32_t lo = std::min(colMargin, w);
    const int32_t hi = std::max(lo, w - colMargin);
    for (int32_t r = 0; r < h; ++r) {
        float* row = data + int64_t(r) * w * 3;
        if (r < rowMargin || r >= h - rowMargin) {
            std::memset(row, 0, size_t(w) * 3 * sizeof(float));
            continue;
        }
        std::memset(row, 0, size_t(lo) * 3 * sizeof(float));
        std::memset(row + int64_t(hi) * 3, 0, size_t(w - hi) * 3 * sizeof(float));
    }
}

// The general write-back of rows and columns 3 .. size - 4 in AVX-512 rows. A row's pixels
// read only their own values and the neighbours' chroma of the rows about them, so each row
// is written in place once the neighbours' chroma of the row below it is made; that of each
// row is made before the row is written, three rows kept. Rows go in order from 3 on.
class CWriteBackRows512 {
public:
    /// chroma: the pass's chroma (3 floats a pixel) that Row reads; RowParts takes a row's own.
    /// wholeNormalisers: every normaliser the rows read is known to be a whole number.
    CWriteBackRows512(CDcbInterpolation& dcb, const float* chroma, bool wholeNormalisers = false)
        : fW(dcb.fDirWidth), fImage(dcb.fImageDir.get()), fChroma(chroma), fRelative(dcb.fChromaRelative),
          fSet{dcb.fChromaRelative, dcb.fChromaMinMax >= 1, dcb.fChromaFiltNoSat, dcb.fForceBayRB,
               dcb.fChromaFiltConstLum, 0, 0, wholeNormalisers}
    {
    }

    /// False when the rows cannot be allocated.
    bool Start()
    {
        fRows = CDcbInterpolation::AllocateBuffer<double>(uint64_t(fW) * 3, 3, "DoColorFull() chroma rows");
        if (fRows == nullptr)
            return false;
        Make(kFirst - 1);
        Make(kFirst);
        return true;
    }

    void Row(int32_t r) { Write(r, fChroma + (int64_t(r) * fW + kFirst) * 3, nullptr); }

    /// The same with row r's chroma as its three parts in column order (from column 0).
    void RowParts(int32_t r, float* const* parts) { Write(r, nullptr, parts); }

private:
    static constexpr int32_t kFirst = 3;
    void Write(int32_t r, const float* chroma, float* const* parts)
    {
        Make(r + 1);
        fSet.firstSite = CDcbInterpolation::ColorAt(r, kFirst);
        fSet.secondSite = CDcbInterpolation::ColorAt(r, kFirst + 1);
        Dcb::sChromaWriteBackRow row{fImage + (int64_t(r) * fW + kFirst) * 4, chroma, {}};
        for (int k = 0; k < 3; ++k) {
            for (int p = 0; p < 2; ++p)
                row.around[k][p] = Plane(r - 1 + k, p) + kFirst;
            if (parts != nullptr)
                row.parts[k] = parts[k] + kFirst;
        }
        if (fRelative)
            row.inverse = Plane(r, 2) + kFirst;
        Dcb::ChromaWriteBackRow512(row, fW - 2 * kFirst, fSet);
    }
    // Row rr's red and blue chroma (p 0, 1) and, where relative, their divisors' inverses (2).
    double* Plane(int32_t rr, int p) const { return fRows.get() + (int64_t(rr % 3) * 3 + p) * fW; }
    void Make(int32_t rr)
    {
        Dcb::ChromaRow512(fImage + int64_t(rr) * fW * 4, fW, fRelative, Plane(rr, 0), Plane(rr, 1),
                          fRelative ? Plane(rr, 2) : nullptr);
    }

    int32_t fW;
    uint16_t* fImage;
    const float* fChroma;
    bool fRelative;
    Dcb::sChromaWriteBack fSet;
    DcbBuffer<double> fRows;
};

// The general write-back of the whole image in AVX-512 rows. False when the rows cannot be
// allocated.
bool WriteBackRows512(CDcbInterpolation& dcb, const sChroma& ch)
{
    const int32_t h = dcb.fDirHeight;
    if (dcb.fDirWidth < 7 || h < 7)
        return true;
    CWriteBackRows512 rows(dcb, ch.data);
    if (!rows.Start())
        return false;
    for (int32_t r = 3; r <= h - 4; ++r)
        rows.Row(r);
    return true;
}

// The measured chroma and the normaliser at the red and blue sites of row r.
void MeasureSites(const CDcbInterpolation& dcb, const sPixels& px, const sChroma& ch, int32_t r)
{
    for (int32_t c = (r & 1) ? 1 : 2; c < dcb.fDirWidth - 1; c += 2) {
        const uint16_t* p = px.At(r, c);
        const int own = CDcbInterpolation::ColorAt(r, c);
        const double n = std::max(1, px.Sum(r, c));
        ch.At(r, c, 2) = float(n);
        ch.At(r, c, own == 0 ? 0 : 1) = float((double(p[own]) - p[1]) / (dcb.fChromaRelative ? n : 1));
    }
}

// The same in AVX-512 rows, into the rows' chroma.
void MeasuredSitesRow512(const CDcbInterpolation& dcb, const Dcb::sChromaParts& parts, int32_t r)
{
    const int32_t first = (r & 1) ? 1 : 2;
    const int32_t sites = first <= dcb.fDirWidth - 2 ? (dcb.fDirWidth - 2 - first) / 2 + 1 : 0;
    if (sites > 0) {
        Dcb::MeasuredChromaRow512(dcb.fImageDir.get(), parts, dcb.fDirWidth, r, first, sites,
                                  CDcbInterpolation::ColorAt(r, first), dcb.fChromaRelative);
    }
}

void MissingSitesRow512(const CDcbInterpolation& dcb, const Dcb::sChromaParts& parts, int32_t r)
{
    // A site reads only the other site colour's measured chroma: a row's sites in any order.
    const int32_t first = (r & 1) ? 3 : 4;
    const int32_t sites = (dcb.fDirWidth - 3 - first + 1) / 2;
    if (sites > 0) {
        Dcb::MissingSiteChromaRow512(dcb.fImageDir.get(), parts, dcb.fDirWidth, r, first, sites,
                                     CDcbInterpolation::ColorAt(r, first), dcb.fChromaRelative);
    }
}

void GreenSitesRow512(const CDcbInterpolation& dcb, const Dcb::sChromaParts& parts, int32_t r)
{
    // A green site reads only red and blue sites' chroma: the sites of a row in any order.
    const int32_t first = (r & 1) ? 4 : 3;
    const int32_t sites = (dcb.fDirWidth - 3 - first + 1) / 2;
    if (sites > 0)
        Dcb::GreenSiteChromaRow512(dcb.fImageDir.get(), parts, dcb.fDirWidth, r, first, sites, dcb.fChromaRelative);
}

// Clears (or, with the fill key, fills) a block of chroma parts as the plain chroma buffer
// starts out.
void StartParts(float* data, uint64_t floats)
{
    std::memset(data, 0, size_t(floats) * sizeof(float));
    Dcb::FillFromKey({{data, floats * sizeof(float)}});
}

// The chroma of the whole image in AVX-512 rows into ch (3 floats a pixel), each stage over
// every row before the next, as the plain sweeps go. False when the rows' chroma cannot be
// allocated.
bool ChromaRows512(const CDcbInterpolation& dcb, const sChroma& ch)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    const int64_t planeFloats = Dcb::ChromaPartsPlaneFloats(w);
    const uint64_t floats = uint64_t(h) * 6 * uint64_t(planeFloats);
    DcbBuffer<float> block = CDcbInterpolation::AllocateUncleared<float>(floats, 1, "DoColorFull() chroma parts");
    if (block == nullptr)
        return false;
    StartParts(block.get(), floats);
    const Dcb::sChromaParts parts{block.get(), planeFloats, -1};
    for (int32_t r = 1; r <= h - 2; ++r)
        MeasuredSitesRow512(dcb, parts, r);
    for (int32_t r = 3; r <= h - 4; ++r)
        MissingSitesRow512(dcb, parts, r);
    for (int32_t r = 3; r <= h - 4; ++r)
        GreenSitesRow512(dcb, parts, r);
    for (int32_t y = 0; y < h; ++y)
        Dcb::ChromaPartsToPixels512(parts, y, w, ch.data + int64_t(y) * w * 3);
    return true;
}

// The whole pass in AVX-512 rows with the plain low-pass and the general write-back, in one
// sweep down the image: at step t the sites' measured chroma of row t, the missing chroma at
// the red and blue sites of row t - 3 (which reads the measured chroma up to 3 rows away), the
// green sites' of row t - 6 (which reads the red and blue sites' up to 3 rows away), then the
// low-pass of row t - 6 - half (reading the chroma up to half rows away) and the write-back of
// that row. The stages ahead of the write-back write only chroma and read no sample of a row
// it has reached, only the direction codes of the row above the green sites', which it
// keeps: so each stage finds what the separate sweeps leave, while the rows it reads are still
// in the cache.
//
// So the chroma needs only the rows from t - 9 (or t - 6 - half) to t: a ring of them, row y
// at y % ring. What the stages write of a row depends only on the row's parity, for every row
// but those within three of the top and bottom edges, which write less: the plain buffer's
// entries that no stage writes read as they started (zero, or the fill key's bytes) when the
// ring starts out so and a slot is started again before a bottom row takes it. The low-pass
// (or, without it, the chroma) of the row written back is one row apart, its border as the
// plain low-pass leaves it. False when the buffers cannot be allocated.
bool ColourFullRows512(CDcbInterpolation& dcb)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    const bool lowpass = dcb.fLpChrKenSize > 1;
    const int32_t half = lowpass ? dcb.fLpChrKenSize / 2 : 0;
    const bool lowpassRows = lowpass && w - 2 * half > 0 && h - 2 * half > 0;
    const double count = double(2 * half + 1) * double(2 * half + 1);
    int64_t ring = 16;
    while (ring < 7 + int64_t(half))
        ring *= 2;
    const int64_t planeFloats = Dcb::ChromaPartsPlaneFloats(w);
    const uint64_t ringFloats = uint64_t(ring) * 6 * uint64_t(planeFloats);
    const uint64_t rowFloats = uint64_t(w) + 16;
    DcbBuffer<float> block = CDcbInterpolation::AllocateUncleared<float>(ringFloats + 3 * rowFloats, 1, "DoColorFull()");
    if (block == nullptr)
        return false;
    std::memset(block.get() + ringFloats, 0, size_t(3 * rowFloats) * sizeof(float));
    StartParts(block.get(), ringFloats);
    const Dcb::sChromaParts parts{block.get(), planeFloats, ring - 1};
    float* const row[3] = {block.get() + ringFloats, block.get() + ringFloats + rowFloats,
                           block.get() + ringFloats + 2 * rowFloats};
    std::vector<double> lowpassRing(lowpassRows ? size_t(2 * half + 1) * 2 * (size_t(w) + 8) : 0, 0.0);
    const bool writeBack = w >= 7 && h >= 7;
    // The normalisers the write-back reads are the stages' (R + G + B, at least 1, where relative) or
    // the low-pass's border zeros: whole numbers.
    CWriteBackRows512 rows(dcb, nullptr, true);
    if (writeBack && !rows.Start())
        return false;
    const int32_t lag = 6 + half;
    for (int32_t t = 1; t <= h + lag; ++t) {
        if (t >= h - 3 && t <= h - 1)
            StartParts(parts.Plane(t, 0, 0), uint64_t(parts.RowFloats()));
        if (t <= h - 2)
            MeasuredSitesRow512(dcb, parts, t);
        if (t - 3 >= 3 && t - 3 <= h - 4)
            MissingSitesRow512(dcb, parts, t - 3);
        if (t - 6 >= 3 && t - 6 <= h - 4)
            GreenSitesRow512(dcb, parts, t - 6);
        const int32_t r = t - lag;
        const bool smoothed = lowpassRows && r >= half && r <= h - half - 1;
        if (smoothed)
            Dcb::BoxLowpassPartsRow512(parts, row, w, half, half, count, lowpassRing.data(), r);
        if (!writeBack || r < 3 || r > h - 4)
            continue;
        if (!lowpass)
            Dcb::ChromaPartsToRow512(parts, r, 3, w - 4, row);
        else if (!smoothed)
            std::memset(row[0], 0, size_t(3 * rowFloats) * sizeof(float));
        rows.RowParts(r, row);
    }
    if (lowpass && dcb.fLogLevel > 2) {
        DebugTrace("LowpassAB(%d %d): lumGradWeightAlpha=%g Mean(lumGradWeightAlpha)=%g", int(dcb.fLpChrKenSize),
                   int(dcb.fLpChrKenSize), dcb.fLumGradWeightAlpha, 0.0);
    }
    return true;
}

}  // namespace

DcbBuffer<float> CDcbInterpolation::LowpassAB(const float* buffer, int32_t a, int32_t b)
{
    DcbBuffer<float> out = AllocateBuffer<float>(PixelCount(), 3, "LowpassAB()");
    if (out == nullptr || buffer == nullptr) {
        DebugTrace("LowpassAB() Out of memory");
        return nullptr;
    }
    Lowpass(*this, buffer, out.get(), a, b);
    return out;
}

bool CDcbInterpolation::DoColorFull()
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    if (fImageDir == nullptr)
        return false;
    const uint64_t pixels = PixelCount();
    const bool wide = Dcb::CandidateVectorWidth() >= 512;
    const bool general = fUseChromaFilt != 1 && fUseChromaFilt != 2 && fUseChromaFilt != 4;
    if (wide && general && fChromaMinMax != 1 && (fLpChrKenSize <= 1 || !(fLumGradWeightAlpha > 0)) &&
        fDumpLevel <= 2) {
        if (!ColourFullRows512(*this))
            return false;
        if (fLogLevel > 1)
            DebugTrace("DoColorFull() ChromaMinMax=%d ForceBayRB=%d", int(fChromaMinMax), int(fForceBayRB));
        return true;
    }
    // The chroma and its low-pass share one block, which a later run finds kept (see
    // ReleaseBuffer) with its pages in place. The sweeps below write every chroma value of rows
    // and columns 3 .. size - 4 and some of the ring around them (the vector rows every value),
    // the low-pass every value but its border; the rest is read as zero, so it is cleared here.
    DcbBuffer<float> block = AllocateUncleared<float>(pixels, 6, "DoColorFull()");
    if (block == nullptr)
        return false;
    float* const chroma = block.get();
    float* const smooth = chroma + pixels * 3;
    const sPixels px{fImageDir.get(), w};
    sChroma ch{chroma, w};
    if (wide) {
        if (!ChromaRows512(*this, ch))
            return false;
    } else {
        ClearBorder(chroma, w, h, 3, 3);
        Dcb::FillFromKey({{chroma, pixels * 12}});
        for (int32_t r = 1; r <= h - 2; ++r)
            MeasureSites(*this, px, ch, r);
        for (int32_t r = 3; r <= h - 4; ++r) {
            for (int32_t c = (r & 1) ? 3 : 4; c < w - 3; c += 2)
                MissingSiteChroma(*this, px, ch, r, c);
        }
        for (int32_t r = 3; r <= h - 4; ++r) {
            for (int32_t c = (r & 1) ? 4 : 3; c < w - 3; c += 2)
                GreenSiteChroma(*this, px, ch, r, c);
        }
    }
    if (fLpChrKenSize > 1) {
        const int32_t half = fLpChrKenSize / 2;
        ClearBorder(smooth, w, h, half, half);
        Lowpass(*this, chroma, smooth, fLpChrKenSize, fLpChrKenSize);
        ch.data = smooth;
    }
    if (fDumpLevel > 2)
        DumpChroma(*this, ch);

    if (general && fChromaMinMax != 1 && wide) {
        if (!WriteBackRows512(*this, ch))
            return false;
        if (fLogLevel > 1)
            DebugTrace("DoColorFull() ChromaMinMax=%d ForceBayRB=%d", int(fChromaMinMax), int(fForceBayRB));
        return true;
    }
    DcbBuffer<uint16_t> snapshot = AllocateBuffer<uint16_t>(uint64_t(w) * 3, 4, "DoColorFull() image rows");
    if (snapshot == nullptr)
        return false;
    DcbBuffer<double> rows = AllocateBuffer<double>(uint64_t(w) * 3, 2, "DoColorFull() chroma rows");
    if (rows == nullptr)
        return false;
    CWriteBack writeBack(*this, snapshot.get(), ch, rows.get());
    for (int32_t r = 3; r <= h - 4; ++r) {
        writeBack.StartRow(r);
        for (int32_t c = 3; c <= w - 4; ++c)
            writeBack.Pixel(r, c);
    }
    if (fLogLevel > 1)
        DebugTrace("DoColorFull() ChromaMinMax=%d ForceBayRB=%d", int(fChromaMinMax), int(fForceBayRB));
    return true;
}
