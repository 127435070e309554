/*
 * Works out reference results for blocks of 2 lines by 16 columns, walked as four sites of a 2 x 2
 * quad with eight quads each. Around collects a sample and its neighbours through the caller's
 * callback, P1Stats or P2Feat condenses them into means, and candidates at even offsets, hence on
 * the same site, are compared with the centre. FirstPass and SecondPass let Result average the
 * accepted candidates, while PairPass hands its additions to a callback. The sample callback must
 * also answer for positions up to one sample beyond the window.
 */
#include "BayerSimdModel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace BayerSimdModel {

namespace {

// Halves round up, and nested calls round at each level, so regrouping them changes results:
// Avg(Avg(0, 1), Avg(0, 0)) is 1 although the mean of the four is 0.25.
uint16_t Avg(uint32_t a, uint32_t b)
{
    return uint16_t((a + b + 1) >> 1);
}

// The processor's conversion: NaN and values outside int32 give INT32_MIN.
int32_t TruncX86(double v)
{
    // A negated range test, so that NaN, which fails the comparison, takes this branch too; the
    // cast below is undefined for it.
    if (!(v >= -2147483648.0 && v < 2147483648.0))
        return INT32_MIN;
    return int32_t(v);
}

uint16_t Result(uint32_t sum, uint32_t count, uint16_t centre)
{
    if (count == 0)
        return centre;
    // Ties go to even in the default rounding mode: 201 / 2 gives 100 and 203 / 2 gives 102.
    return uint16_t(std::lrintf(float(sum) / float(count)));
}

// Around fills these fields by position, so their order must stay in step with its initialiser.
struct sNine {
    uint16_t p, l, r, u, d, ul, dl, ur, dr;
};

sNine Around(const tSample& s, int32_t line, int32_t col)
{
    return sNine{s(line, col),         s(line, col - 1),     s(line, col + 1),
                 s(line - 1, col),     s(line + 1, col),     s(line - 1, col - 1),
                 s(line + 1, col - 1), s(line - 1, col + 1), s(line + 1, col + 1)};
}

// First pass: the sample, the luma and up to three means.
struct sP1Stats {
    uint16_t s, l, m[3];
};

sP1Stats P1Stats(const sNine& n, bool redBlue, bool lookahead)
{
    sP1Stats st{};
    st.s = n.p;
    if (redBlue) {
        const uint16_t c = Avg(Avg(n.l, n.r), Avg(n.u, n.d));
        const uint16_t right = lookahead ? n.ur : Avg(n.ur, n.dr);
        const uint16_t d = Avg(Avg(n.ul, n.dl), right);
        // Apart from rounding, the four direct neighbours together weigh one half, the sample and
        // the diagonals a quarter each.
        st.l = Avg(Avg(n.p, d), c);
        st.m[0] = d;
        st.m[1] = c;
    } else {
        const uint16_t h = Avg(n.l, n.r);
        const uint16_t v = Avg(n.u, n.d);
        st.l = Avg(n.p, Avg(h, v));
        st.m[0] = h;
        st.m[1] = v;
        st.m[2] = Avg(Avg(n.ul, n.dl), Avg(n.ur, n.dr));
    }
    return st;
}

// The difference is cut to 16 bits and compared as signed. With the shift, 101 and 100 both halve
// to 50 and pass a limit of 1, while 102 halves to 51 and fails. Without it, 32768 against 32767
// differs by 65535, which reads as -1 and passes even a limit of 0.
bool P1Pass(uint16_t a, uint16_t b, uint16_t limit, bool signShift)
{
    const int16_t sa = int16_t(signShift ? a >> 1 : a);
    const int16_t sb = int16_t(signShift ? b >> 1 : b);
    const uint16_t diff = uint16_t(std::max(sa, sb) - std::min(sa, sb));
    return int16_t(limit) > int16_t(diff);
}

}  // namespace

void FirstPass(const sP1Form& form, int32_t kernX, int32_t kernY, const BayerNrSimd::sP1Limits& lim,
               const tSample& s, uint16_t out[2][16])
{
    const tSample edged = [&](int32_t line, int32_t col) -> uint16_t {
        // Only the leftmost candidates of the block's column 0 have this column as their left
        // neighbour; the centre's own statistics read s directly.
        if (form.leftEdgeRule && col == -kernX - 1)
            return 0x7FFF;
        return s(line, col);
    };
    // Rows stop at kernY - 2 while columns include both ends: kernels of 16 give 16 x 17 = 272
    // candidates, the centre among them.
    const int32_t dyFrom = form.fourSite ? -kernY : 0;
    const int32_t dyLast = form.fourSite ? kernY - 2 : 0;
    for (int32_t site = 0; site < 4; ++site) {
        const bool redBlue = site == 0 || site == 3;
        for (int32_t q = 0; q < 8; ++q) {
            const int32_t line = site >> 1;
            const int32_t col = 2 * q + (site & 1);
            const sP1Stats p = P1Stats(Around(s, line, col), redBlue, false);
            uint32_t sum = 0, count = 0;
            for (int32_t dy = dyFrom; dy <= dyLast; dy += 2)
                for (int32_t dx = -kernX; dx <= kernX; dx += 2) {
                    const int32_t cc = col + dx;
                    // cc + kernX counts from the window's left edge and is not negative, so the
                    // remainder picks the last column of each 16: with kernX 16, columns -1, 15
                    // and 31.
                    const bool lookahead = form.fourSite && form.lookaheadRule && dy == dyLast && site == 3 &&
                                           (cc + kernX) % 16 == 15;
                    const sP1Stats c = P1Stats(Around(edged, line + dy, cc), redBlue, lookahead);
                    bool ok = P1Pass(c.s, p.s, lim.channel, form.signShift) &&
                              P1Pass(c.l, p.l, lim.luma, form.signShift);
                    if (redBlue) {
                        ok = ok && P1Pass(c.m[0], p.m[0], lim.pattern, form.signShift) &&
                             P1Pass(c.m[1], p.m[1], lim.pattern, form.signShift);
                    } else {
                        ok = ok && P1Pass(c.m[0], p.m[0], lim.pattern2, form.signShift) &&
                             P1Pass(c.m[1], p.m[1], lim.pattern2, form.signShift);
                        if (form.igp)
                            ok = ok && P1Pass(c.m[2], p.m[2], lim.luma, form.signShift);
                    }
                    if (ok) {
                        sum += c.s;
                        count = std::min<uint32_t>(count + 1, 65535);
                    }
                }
            out[line][col] = Result(sum, count, p.s);
        }
    }
}

void PairPass(bool signShift, int32_t kernX, int32_t kernY, const BayerNrSimd::sP1Limits& lim, const tSample& s,
              const tPairAdd& add)
{
    const uint16_t low = signShift ? 0xFFFE : 0xFFFF;
    for (int32_t site = 0; site < 4; ++site) {
        const bool redBlue = site == 0 || site == 3;
        // Unlike in FirstPass, site 3 takes pattern2 here, as the green sites do.
        const uint16_t means = site == 0 ? lim.pattern : lim.pattern2;
        for (int32_t q = 0; q < 8; ++q) {
            const int32_t line = site >> 1;
            const int32_t col = 2 * q + (site & 1);
            const sP1Stats a = P1Stats(Around(s, line, col), redBlue, false);
            add(line, col, a.s);
            auto pairPasses = [&](const sP1Stats& b) {
                bool ok = P1Pass(b.s, a.s, lim.channel, signShift) && P1Pass(b.l, a.l, lim.luma, signShift) &&
                          P1Pass(b.m[0], a.m[0], means, signShift) && P1Pass(b.m[1], a.m[1], means, signShift);
                if (!redBlue)
                    ok = ok && P1Pass(b.m[2], a.m[2], lim.luma, signShift);
                return ok;
            };
            for (int32_t dy = 0; dy <= kernY - 2; dy += 2) {
                // Partners lie only to the right or below, so a pair inside the block is met once
                // and both sides are credited then.
                const int32_t dxFrom = dy == 0 ? 2 : -kernX;
                const int32_t dxLast = kernX - 2;
                for (int32_t dx = dxFrom; dx <= dxLast; dx += 2) {
                    const sP1Stats b = P1Stats(Around(s, line + dy, col + dx), redBlue, false);
                    if (!pairPasses(b))
                        continue;
                    // Tells whether the partner lies in the block's own 16 columns: from q = 5, dx
                    // = 4 gives 7 and does, dx = 6 gives 8 and does not. Such a partner is added
                    // to the centre twice, the second time masked: with the sign shift, 101
                    // arrives as 101 and 100.
                    const bool sameGroup = dy == 0 && q + dx / 2 <= 7;
                    add(line, col, b.s);
                    add(line + dy, col + dx, sameGroup ? a.s : uint16_t(a.s & low));
                    if (sameGroup)
                        add(line, col, uint16_t(b.s & low));
                }
            }
        }
    }
}

namespace {

// Only the first n entries of f are compared, and their order must match the slots P2Limits fills.
struct sP2Feat {
    int32_t n = 0;
    int32_t f[6] = {};
};

int32_t S16(uint32_t v)
{
    return int16_t(uint16_t(v));
}

int32_t SatSub(uint16_t a, uint16_t b)
{
    return std::clamp(S16(a) - S16(b), -32768, 32767);
}

sP2Feat P2Feat(const sP2Form& form, const sNine& n, bool redBlue)
{
    const uint16_t h = Avg(n.l, n.r);
    const uint16_t v = Avg(n.u, n.d);
    const uint16_t an = Avg(h, v);
    const uint16_t ad = Avg(Avg(n.ul, n.dl), Avg(n.ur, n.dr));
    const uint16_t al = redBlue ? Avg(Avg(n.p, ad), an) : Avg(an, n.p);
    auto hv = [&](uint16_t x) { return S16(form.half ? x >> 1 : x); };
    // Halving comes before subtracting, so 101 against 100 gives 0 but 102 against 101 gives 1.
    auto diff = [&](uint16_t a, uint16_t b) { return form.half ? S16(a >> 1) - S16(b >> 1) : SatSub(a, b); };
    sP2Feat o;
    if (form.linear) {
        if (redBlue) {
            o.n = 4;
            const int32_t f[] = {hv(al), hv(n.p), hv(an), hv(ad)};
            std::copy(f, f + 4, o.f);
        } else {
            o.n = 5;
            const int32_t f[] = {hv(al), hv(n.p), hv(ad), hv(h), hv(v)};
            std::copy(f, f + 5, o.f);
        }
    } else if (redBlue) {
        o.n = 5;
        const int32_t f[] = {hv(al), hv(an), hv(ad), diff(an, ad), diff(an, n.p)};
        std::copy(f, f + 5, o.f);
    } else {
        o.n = 6;
        const int32_t f[] = {hv(al), hv(ad), hv(h), hv(v), diff(ad, h), diff(ad, v)};
        std::copy(f, f + 6, o.f);
    }
    return o;
}

uint16_t Sc(int32_t t, double k)
{
    const double prod = double(int16_t(uint16_t(t))) * k;
    int32_t r;
    if (prod > 32767.0)
        r = 32767;
    else if (prod < -32768.0)
        r = -32768;
    else
        r = TruncX86(prod);
    // Setting bit 1 raises small limits: 8 x 0.5 = 4 becomes 6, and 0 becomes 2.
    return uint16_t(r | 2);
}

uint16_t Clamp16(uint16_t v, int32_t low, int32_t high)
{
    const uint16_t lo = uint16_t(low);
    const uint16_t hi = uint16_t(high);
    // The ceiling is tested first and wins over a higher floor: floor 50 with ceiling 5 gives 5
    // whatever v is.
    if (std::max(v, lo) > hi)
        return hi;
    if (v < lo)
        return lo;
    return v;
}

void P2Limits(const sP2Form& form, const BayerNrSimd::sP2Params& p, int32_t site, const sP2Feat& c,
              uint16_t lim[6])
{
    const bool rb = site == 0 || site == 3;
    if (form.linear) {
        lim[0] = Sc(c.f[0], rb ? p.lumaThr : p.lumaGrThr);
        lim[1] = Sc(c.f[1], p.channelThr);
        if (rb) {
            lim[2] = Sc(c.f[2], p.grGrAtRedThr);
            lim[3] = Sc(c.f[3], p.grGrAtRedThr);
        } else {
            lim[2] = Sc(c.f[2], p.grGrAtRedThr);
            lim[3] = Sc(c.f[3], p.rdRdAtGreenThr);
            lim[4] = Sc(c.f[4], p.rdRdAtGreenThr);
        }
        return;
    }
    // A luma above 32767 reads as negative here, so its root is NaN and the converted threshold is
    // cut to 0; the clamp then gives the floor, or the ceiling if that is lower.
    const double root = std::sqrt(double(int16_t(uint16_t(c.f[0]))));
    const uint16_t raw = uint16_t(TruncX86(root * (rb ? p.lumaThr : p.lumaGrThr)));
    const uint16_t t = rb ? Clamp16(raw, p.minLumaThr, p.maxLumaThr) : Clamp16(raw, p.minLumaGrThr, p.maxLumaGrThr);
    // Stored without the bit Sc sets, so it can be 0; the strict comparison in SecondPass then
    // refuses even the centre, and the sample keeps its value.
    lim[0] = t;
    if (site == 0) {
        lim[1] = Sc(t, p.grGrAtRedAvgThr);
        lim[2] = Sc(t, p.blBlAtRedAvgThr);
    } else if (site == 3) {
        lim[1] = Sc(t, p.grGrAtBlueAvgThr);
        lim[2] = Sc(t, p.rdRdAtBlueAvgThr);
    }
    if (rb) {
        lim[3] = Clamp16(Sc(t, p.diff4Thr), p.minDiff4Thr, p.maxDiff4Thr);
        lim[4] = Clamp16(Sc(t, p.diff14Thr), p.minDiff14Thr, p.maxDiff14Thr);
    } else {
        lim[1] = Sc(t, p.grGrAtGrAvgThr);
        lim[2] = Sc(t, p.rdRdAtGreenAvgThr);
        lim[3] = Sc(t, p.blBlAtGreenAvgThr);
        lim[4] = lim[5] = Clamp16(Sc(t, p.diff24Thr), p.minDiff24Thr, p.maxDiff24Thr);
    }
}

}  // namespace

void SecondPass(const sP2Form& form, const BayerNrSimd::sP2Params& p, const tSample& s, uint16_t out[2][16])
{
    const int32_t kx = p.kernX;
    const int32_t dyFrom = form.twoDim ? -p.kernY : 0;
    const int32_t dyLast = form.twoDim ? p.kernY - 2 : 0;
    for (int32_t site = 0; site < 4; ++site) {
        const bool rb = site == 0 || site == 3;
        for (int32_t q = 0; q < 8; ++q) {
            const int32_t line = site >> 1;
            const int32_t col = 2 * q + (site & 1);
            const sNine centre = Around(s, line, col);
            const sP2Feat pf = P2Feat(form, centre, rb);
            uint16_t lim[6] = {};
            P2Limits(form, p, site, pf, lim);
            uint32_t sum = 0, count = 0;
            for (int32_t dy = dyFrom; dy <= dyLast; dy += 2)
                for (int32_t dx = -kx; dx <= kx; dx += 2) {
                    const sNine cn = Around(s, line + dy, col + dx);
                    const sP2Feat cf = P2Feat(form, cn, rb);
                    bool ok = true;
                    // These differences are taken in 32 bits and do not wrap as in P1Pass; a limit
                    // above 32767 reads as negative and refuses every candidate.
                    for (int32_t k = 0; k < pf.n && ok; ++k)
                        ok = int32_t(int16_t(lim[k])) > std::abs(cf.f[k] - pf.f[k]);
                    if (ok) {
                        sum += cn.p;
                        count = std::min<uint32_t>(count + 1, 65535);
                    }
                }
            out[line][col] = Result(sum, count, centre.p);
        }
    }
}

}  // namespace BayerSimdModel
