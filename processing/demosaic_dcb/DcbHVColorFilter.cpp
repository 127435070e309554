// The colour filter of thin horizontal and vertical structures: a pixel whose direction codes
// agree along a line, whose luminance profile marks it as part of a one-pixel line and whose
// chroma lies outside the chroma on both sides of the line is pulled toward the mean of the
// two sides, when that lowers its chroma, stays within the local spread and keeps its
// luminance. The chroma (3 floats a pixel: C_R, C_B, n) is taken once at the start; the
// corrections go into fImageDir in place, in row order.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kVerticalMark = 16;
constexpr uint8_t kHorizontalMark = 1;

struct sCounts {
    int newColor = 0;
    int colorPlay = 0;
    int pinkGreen = 0;
    int corrected = 0;
};

struct sChroma2 {
    double r = 0;
    double b = 0;
};

class CHVFilter {
public:
    // The chroma holds row y at row y & ringMask (-1: every row in place).
    CHVFilter(CDcbInterpolation& dcb, const float* chroma, int64_t ringMask, uint8_t* mask, uint16_t* left,
              uint16_t* right)
        : fDcb(dcb), fW(dcb.fDirWidth), fImage(dcb.fImageDir.get()), fChroma(chroma), fRingMask(ringMask),
          fMask(mask), fLeft(left), fRight(right)
    {
    }

    void Pixel(int32_t r, int32_t c)
    {
        for (const bool vertical : {true, false}) {
            // Along the line and across it, as (row, column) steps.
            fR = r;
            fC = c;
            fAlong[0] = vertical ? 1 : 0;
            fAlong[1] = vertical ? 0 : 1;
            fVertical = vertical;
            if (Agrees() && Profile()) {
                fMask[P(0, 0) * 2] = 255;
                Candidate();
                return;
            }
        }
    }

    // A pixel the vector rows found to be corrected along its line (vertical or not) toward
    // the target chroma t: what Candidate does once it has decided to correct.
    void Correct(int32_t r, int32_t c, bool vertical, const sChroma2& t)
    {
        fR = r;
        fC = c;
        fAlong[0] = vertical ? 1 : 0;
        fAlong[1] = vertical ? 0 : 1;
        fVertical = vertical;
        const int64_t p = P(0, 0);
        Write(0, t);
        fMask[p * 2 + 1] = fVertical ? kVerticalMark : kHorizontalMark;
        GapFill();
    }

    sCounts fCounts;

private:
    // The pixel j along the line and k across it from the centre.
    int64_t P(int j, int k) const
    {
        const int32_t rr = fR + j * fAlong[0] + k * fAlong[1];
        const int32_t cc = fC + j * fAlong[1] + k * fAlong[0];
        return int64_t(rr) * fW + cc;
    }
    // The chroma of that pixel (its first float).
    const float* Q(int j, int k) const
    {
        const int32_t rr = fR + j * fAlong[0] + k * fAlong[1];
        const int32_t cc = fC + j * fAlong[1] + k * fAlong[0];
        return fChroma + ((int64_t(rr) & fRingMask) * fW + cc) * 3;
    }
    int32_t Word(int j, int k) const { return fImage[P(j, k) * 4 + 3]; }
    double N(int j, int k) const { return Q(j, k)[2]; }
    sChroma2 C(int j, int k) const { return {Q(j, k)[0], Q(j, k)[1]}; }

    bool Agrees() const
    {
        const int32_t centre = Word(0, 0);
        const int32_t line3 = Word(-1, 0) + centre + Word(1, 0);
        const int32_t line5 = line3 + Word(-2, 0) + Word(2, 0);
        int32_t beside = 0;
        for (int j = -1; j <= 1; ++j)
            beside += Word(j, -1) + Word(j, 1);
        if (fVertical) {
            return centre == 1 && (line3 > fDcb.fHVSumVCenterMin || line5 >= fDcb.fHVSumV5Min) &&
                   (beside > fDcb.fHVSumVMin || beside + line5 > fDcb.fHVTotVMin);
        }
        const int32_t* lim = fDcb.fHVVoteLimit;
        return centre == 0 && (line3 < lim[2] || line5 <= lim[3]) && (beside < lim[0] || beside + line5 < lim[1]);
    }

    bool Profile() const
    {
        const double t1 = fDcb.fHVCF1PixTol;
        const double tc = fDcb.fHVCFCPixTol;
        const double t2 = fDcb.fHVCF2PixTol;
        bool bright = true;
        bool dark = true;
        for (int j = -2; j <= 2; ++j) {
            const double n0 = N(j, 0);
            const double a = N(j, -1);
            const double b = N(j, 1);
            if (j == 0) {
                bright = bright && a < tc * n0 && b < tc * n0;
                dark = dark && a > n0 / tc && b > n0 / tc;
            } else if (j == -1 || j == 1) {
                bright = bright && a < t1 * n0 && b < t1 * n0;
                dark = dark && a > n0 / t1 && b > n0 / t1;
            } else {
                bright = bright && (a <= t2 * n0 || b <= t2 * n0);
                dark = dark && (a >= n0 / t2 || b >= n0 / t2);
            }
        }
        return bright || dark;
    }

    // The mean chroma of the pixels `from` .. `to` along the line, `k` across.
    sChroma2 Mean(int from, int to, int k) const
    {
        sChroma2 m;
        for (int j = from; j <= to; ++j) {
            const sChroma2 v = C(j, k);
            m.r += v.r;
            m.b += v.b;
        }
        const double n = to - from + 1;
        return {m.r / n, m.b / n};
    }

    static double TowardOwn(double target, double own) { return target * own < 0 ? (target + own) / 2 : target; }

    // Writes the corrected pixel j along the line from its target chroma, keeping its R + G + B
    // under fChromaFiltConstLumHV.
    void Write(int j, const sChroma2& target)
    {
        uint16_t* px = fImage + P(j, 0) * 4;
        const double n = N(j, 0);
        const double scale = fDcb.fChromaRelative ? n : 1;
        const double green = px[1];
        const double red = green + target.r * scale;
        const double blue = green + target.b * scale;
        const double q = fDcb.fChromaFiltConstLumHV ? (n + 1) / (red + green + blue + 1) : 1;
        px[0] = Dcb::ToSample(red * q);
        px[1] = Dcb::ToSample(green * q);
        px[2] = Dcb::ToSample(blue * q);
        ++fCounts.corrected;
    }

    // The colours a side's chroma stands for at pixel p, into a debug image.
    void DebugColour(uint16_t* image, int64_t p, const sChroma2& side) const
    {
        if (image == nullptr)
            return;
        const int32_t r = int32_t(p / fW);
        const int32_t c = int32_t(p % fW);
        if (r >= fDcb.fRgbHeight || c >= fDcb.fRgbWidth)
            return;
        const uint16_t* px = fImage + p * 4;
        const double n = double(px[0]) + px[1] + px[2];
        const double red = (2 * side.r - side.b + n) / 3;
        uint16_t* out = image + (int64_t(r) * fDcb.fRgbWidth + c) * 3;
        out[0] = Dcb::ToSample(red);
        out[1] = Dcb::ToSample(red - side.r);
        out[2] = Dcb::ToSample((2 * side.b - side.r + n) / 3);
    }

    static bool Between(double v, double a, double b) { return v >= std::min(a, b) && v <= std::max(a, b); }

    static double Spread(double a, double b, double c) { return Dcb::StdDev(3, a + b + c, a * a + b * b + c * c); }

    void Candidate()
    {
        const int64_t p = P(0, 0);
        const sChroma2 a = Mean(-2, 2, -1);
        const sChroma2 b = Mean(-2, 2, 1);
        DebugColour(fLeft, p, a);
        DebugColour(fRight, p, b);
        const sChroma2 own = C(0, 0);
        if (Between(own.r, a.r, b.r) && Between(own.b, a.b, b.b))
            return;
        const sChroma2 a3 = Mean(-1, 1, -1);
        const sChroma2 b3 = Mean(-1, 1, 1);
        const sChroma2 m = Mean(-2, 2, 0);
        const sChroma2 t{TowardOwn((a.r + b.r) / 2, own.r), TowardOwn((a.b + b.b) / 2, own.b)};
        const double limR = std::max(fDcb.fHVColFiltMaxCorrStatic,
                                     fDcb.fHVColFiltSdFact * Spread(C(0, -1).r, own.r, C(0, 1).r));
        const double limB = std::max(fDcb.fHVColFiltMaxCorrStatic,
                                     fDcb.fHVColFiltSdFact * Spread(C(0, -1).b, own.b, C(0, 1).b));
        const double n = N(0, 0);
        const double dLeft = std::fabs(N(0, -1) - n);
        const double dRight = std::fabs(N(0, 1) - n);
        const bool leftCloser = dLeft < dRight;
        const sChroma2 k = leftCloser ? a3 : b3;
        const double dn = leftCloser ? dLeft : dRight;

        const double q = std::fabs((t.b - k.b) * (t.r - k.r)) - std::fabs((own.b - k.b) * (own.r - k.r));
        const double maxNew = fDcb.fHVColFiltMaxNewColorDiff;
        const bool newRed = !Between(t.r, a3.r, b3.r) && q > maxNew;
        const bool newBlue = !Between(t.b, a3.b, b3.b) && q > maxNew;
        fCounts.newColor += (newRed ? 1 : 0) + (newBlue ? 1 : 0);
        const double lim = fDcb.fHVColFiltProdCDiffLim;
        const bool colourPlay = (a.r - m.r) * (m.r - b.r) >= lim && (a.b - m.b) * (m.b - b.b) >= lim;
        fCounts.colorPlay += colourPlay ? 1 : 0;
        const uint16_t* px = fImage + p * 4;
        const double red = px[0], green = px[1], blue = px[2];
        const bool pinkGreen = (red + blue) / (2 * green + 1) <= fDcb.fPinkArtifactRatio &&
                               2 * green / (red + blue + 1) <= fDcb.fGreenArtifactRatio;
        fCounts.pinkGreen += pinkGreen ? 1 : 0;
        const double scale = fDcb.fChromaRelative ? n : 1;
        const double newSum = 2 * green + (t.r + t.b) * scale;
        const bool correct = std::fabs(t.r - own.r) < limR && std::fabs(t.b - own.b) < limB &&
                             dn / (n + 1) > fDcb.fHVColFiltLumFact &&
                             std::fabs(newSum - (red + blue)) / (n + 1) < fDcb.fMaxLumaCorr && !newRed && !newBlue &&
                             !colourPlay && !pinkGreen && own.r * own.r + own.b * own.b > t.r * t.r + t.b * t.b;
        if (!correct)
            return;
        Write(0, t);
        fMask[p * 2 + 1] = fVertical ? kVerticalMark : kHorizontalMark;
        GapFill();
    }

    // A pixel left between two corrected ones on the line is corrected as well.
    void GapFill()
    {
        const uint8_t mark = fVertical ? kVerticalMark : kHorizontalMark;
        if (!fVertical && fC < 3)
            return;
        const int64_t gap = P(-1, 0);
        if (fMask[gap * 2 + 1] == mark || fMask[P(-2, 0) * 2 + 1] != mark)
            return;
        const sChroma2 own = C(-1, 0);
        sChroma2 t;
        if (fVertical) {
            const sChroma2 a = Mean(-3, 1, -1);
            const sChroma2 b = Mean(-3, 1, 1);
            t = {(a.r + b.r) / 2, (a.b + b.b) / 2};
        } else {
            const sChroma2 above = Mean(-3, 1, -1);
            const sChroma2 row = Mean(-3, 1, 0);
            const sChroma2 below = Mean(-3, 1, 1);
            t = {(above.r + row.r + below.r + own.r) / 4, (above.b + row.b + below.b + own.b) / 4};
        }
        t = {TowardOwn(t.r, own.r), TowardOwn(t.b, own.b)};
        DebugColour(fLeft, gap, Mean(-3, 1, -1));
        DebugColour(fRight, gap, Mean(-3, 1, 1));
        Write(-1, t);
    }

    CDcbInterpolation& fDcb;
    int32_t fW;
    uint16_t* fImage;
    const float* fChroma;
    int64_t fRingMask;
    uint8_t* fMask;
    uint16_t* fLeft;
    uint16_t* fRight;
    int32_t fR = 0;
    int32_t fC = 0;
    int fAlong[2] = {1, 0};
    bool fVertical = true;
};

}  // namespace

bool CDcbInterpolation::DoHVColorFilter()
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    if (fImageDir == nullptr)
        return false;
    const uint64_t pixels = PixelCount();
    const uint64_t debugPixels = uint64_t(std::max(fRgbWidth, 0)) * uint64_t(std::max(fRgbHeight, 0));
    DcbBuffer<uint16_t> left;
    DcbBuffer<uint16_t> right;
    if (fDumpLevel >= 10) {
        left = AllocateBuffer<uint16_t>(debugPixels, 3, "avgCLIm");
        right = AllocateBuffer<uint16_t>(debugPixels, 3, "avgCRIm");
    }
    const bool wide = Dcb::CandidateVectorWidth() >= 512;
    const int32_t n = w - 4;
    // Without smoothing, the vector sweep makes the chroma rows as it reaches them, while they
    // are still the image's rows before any correction, and keeps only the last kRing of them:
    // a row's decisions read its chroma two rows up and down, its corrections from three rows
    // up to one down (see below).
    const bool smoothing = gDebugManager->IsKeySet("dcbLpChr2");
    const bool wideSweep = wide && left == nullptr && right == nullptr && n > 0 && !smoothing;
    constexpr int64_t kRing = 8;
    const uint64_t chromaPixels = wideSweep ? uint64_t(kRing) * uint64_t(w) : pixels;
    // The chroma (3 floats a pixel, every value written below before it is read) and the line
    // map (2 bytes a pixel, cleared below) share one block, so that a run after this one finds
    // both in the block kept for the next request of its size, its pages in place.
    DcbBuffer<uint8_t> block = AllocateUncleared<uint8_t>(chromaPixels * 12 + pixels * 2, 1, "DoHVColorFilter()");
    if (block == nullptr)
        return false;
    float* chroma = reinterpret_cast<float*>(block.get());
    uint8_t* mask = block.get() + chromaPixels * 12;
    if (gDebugManager->IsKeySet("DcbOldHV"))
        fChromaRelative = false;
    // The vector sweep writes both bytes of every pixel of rows 3 .. h - 4, columns 2 .. w - 3,
    // before anything reads them; the rest of the map is cleared here. With the fill key, the
    // map is filled whole instead.
    const bool clearInSweep =
        wide && left == nullptr && right == nullptr && n > 0 && h >= 7 && !gDebugManager->IsKeySet("FillDcb");
    if (clearInSweep) {
        const size_t rowBytes = size_t(w) * 2;
        std::memset(mask, 0, 3 * rowBytes);
        std::memset(mask + size_t(h - 3) * rowBytes, 0, 3 * rowBytes);
        for (int32_t r = 3; r <= h - 4; ++r) {
            std::memset(mask + size_t(r) * rowBytes, 0, 4);
            std::memset(mask + size_t(r) * rowBytes + rowBytes - 4, 0, 4);
        }
    } else {
        std::memset(mask, 0, size_t(pixels) * 2);
    }
    Dcb::FillFromKey({{left.get(), debugPixels * 6}, {right.get(), debugPixels * 6}, {mask, pixels * 2}});
    for (uint64_t p = 0; p < (wide ? 0 : pixels); ++p) {
        const uint16_t* px = fImageDir.get() + p * 4;
        const double sum = double(px[0]) + px[1] + px[2];
        const double n = fChromaRelative ? std::max(1.0, sum) : (sum < 2 ? 1 : sum);
        const double scale = fChromaRelative ? n : 1;
        chroma[p * 3] = float((double(px[0]) - px[1]) / scale);
        chroma[p * 3 + 1] = float((double(px[2]) - px[1]) / scale);
        chroma[p * 3 + 2] = float(n);
    }
    // The vector sweep's chroma rows 0 .. 2 here, the rest from the rows.
    if (wide) {
        const uint64_t made = wideSweep ? uint64_t(std::min(h, 3)) * uint64_t(w) : pixels;
        Dcb::HVChroma512(fImageDir.get(), chroma, made, fChromaRelative);
    }
    DcbBuffer<float> smooth;
    if (smoothing) {
        const int32_t size = Dcb::TruncateToInt(gDebugManager->GetDouble("dcbLpChr2", 0));
        smooth = LowpassAB(chroma, size, size);
        if (smooth == nullptr)
            return false;
        chroma = smooth.get();
    }
    CHVFilter filter(*this, chroma, wideSweep ? kRing - 1 : -1, mask, left.get(), right.get());
    // The vector rows take every decision of a row before its corrections are written: they
    // read only direction codes (never written here), the chroma (of rows no correction had
    // reached when it was made) and the samples of the pixel being decided, which no correction has reached yet (a correction
    // rewrites the pixel decided and the one before it on its line, both behind the sweep).
    // The corrections then go in column order, as the plain sweep writes them. The debug
    // images of the sides' colours come only from the plain sweep.
    if (wide && left == nullptr && right == nullptr && n > 0) {
        const Dcb::sHVSettings set{fHVSumVCenterMin,
                                   fHVSumV5Min,
                                   fHVSumVMin,
                                   fHVTotVMin,
                                   {fHVVoteLimit[0], fHVVoteLimit[1], fHVVoteLimit[2], fHVVoteLimit[3]},
                                   fHVCFCPixTol,
                                   fHVCF1PixTol,
                                   fHVCF2PixTol,
                                   fHVColFiltMaxCorrStatic,
                                   fHVColFiltSdFact,
                                   fHVColFiltMaxNewColorDiff,
                                   fHVColFiltProdCDiffLim,
                                   fPinkArtifactRatio,
                                   fGreenArtifactRatio,
                                   fHVColFiltLumFact,
                                   fMaxLumaCorr,
                                   fChromaRelative,
                                   fLogLevel > 1,
                                   !smoothing};
        std::vector<Dcb::sHVCorrection> corrections(static_cast<size_t>(n));
        int counts[3] = {0, 0, 0};
        Dcb::sHVMeanRows means;
        means.chromaRows = wideSweep ? 3 : -1;
        means.chromaRingMask = wideSweep ? kRing - 1 : -1;
        means.clearMarks = clearInSweep;
        for (int32_t r = 3; r <= h - 4; ++r) {
            const int64_t row = int64_t(r) * w;
            const int32_t found = Dcb::HVColorFilterRow512(fImageDir.get(), chroma, w, row + 2, n, set, means,
                                                           mask + (row + 2) * 2, corrections.data(), counts);
            for (int32_t k = 0; k < found; ++k) {
                const Dcb::sHVCorrection& fix = corrections[size_t(k)];
                filter.Correct(r, fix.i + 2, fix.vertical, {fix.r, fix.b});
            }
        }
        filter.fCounts.newColor += counts[0];
        filter.fCounts.colorPlay += counts[1];
        filter.fCounts.pinkGreen += counts[2];
    } else {
        for (int32_t r = 3; r <= h - 4; ++r) {
            for (int32_t c = 2; c <= w - 3; ++c)
                filter.Pixel(r, c);
        }
    }
    if (fLogLevel > 1) {
        DebugTrace("DoHVColorFilter() Fail:NewColor=%d colorPlay=%d pinkGreen=%d / Corrected=%d; MaxCorrStatic=%g "
                   "SdFact=%g",
                   filter.fCounts.newColor, filter.fCounts.colorPlay, filter.fCounts.pinkGreen,
                   filter.fCounts.corrected, fHVColFiltMaxCorrStatic, fHVColFiltSdFact);
    }
    if (fDumpLevel > 2)
        CGenImage::DumpRawByteBuffer(w, h, mask, "VertMap", 2);
    if (fDumpLevel > 3 && left != nullptr && right != nullptr) {
        CGenImage::DumpRawBuffer(fRgbWidth, fRgbHeight, left.get(), "avgCLIm", 3);
        CGenImage::DumpRawBuffer(fRgbWidth, fRgbHeight, right.get(), "avgCRIm", 3);
    }
    return true;
}
