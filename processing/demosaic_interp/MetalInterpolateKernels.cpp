// The OpenCL C passes of CMetalInterpolate, registered with the program's kernel library.
#include "processing/demosaic_interp/MetalInterpolatePrivate.h"

#include "processing/gpu/MetalDevice.h"

#include <mutex>

namespace {

// Being a string, this program is not checked by the C++ build; mistakes appear only when a device
// builds it. Three things must stay in step with the pass table: the kernel names, the order of
// the texture arguments, and the layout of the parameter structs with the margins that kernels add
// back to the size. Many kernels return early for thread positions outside their output, so a grid
// may be larger than the texture but must not be smaller than the area to fill. The text must not
// contain the closing delimiter of the raw literal.
const char* const kMetalInterpolateSource = R"CL(
// The demosaic passes of CMetalInterpolate in OpenCL C. They follow the CPU gradient
// interpolator step for step on whole images: samples outside the image are read mirrored
// about the border sample, which keeps their Bayer colour.
//
// Textures: In and T1 hold the mosaic (T1 white-balanced), four samples per texel; T2 its 3x3
// binomial, S1 the diagonal high-pass of T2 (signed); F1 the green ratios along rows and
// columns at green sites, texel (x, y / 2) = (row, column) of row 2 (y / 2), then of the row
// below; F2 the green ratio at red and blue sites, four per texel. A pair member holds one
// pixel per texel: red, green, blue and the direction word after the gradient passes, then
// luminance, the two colour differences (as 16-bit patterns) and the word. The second pair
// holds the 3x3-filtered luminance and differences, then the edge weight.

#define LG_SMP (CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST)

typedef struct { int v[4]; } LgBlock4;
typedef struct { int v[8]; } LgBlock8;
typedef struct { int v[8]; short dark; short pad; } LgBlockDark;
typedef struct { int v[4]; short f1; short f2; } LgBlockFloors;
typedef struct { int v[4]; float k; } LgBlockOut;

int lgReflect(int v, int n)
{
    if (v < 0)
        v = -v;
    if (v >= n)
        v = 2 * (n - 1) - v;
    return clamp(v, 0, n - 1);
}

uint lgPickU(uint4 t, int i) { return i == 0 ? t.x : i == 1 ? t.y : i == 2 ? t.z : t.w; }
int lgPickI(int4 t, int i) { return i == 0 ? t.x : i == 1 ? t.y : i == 2 ? t.z : t.w; }
float lgPickF(float4 t, int i) { return i == 0 ? t.x : i == 1 ? t.y : i == 2 ? t.z : t.w; }

int lgSample(__read_only image2d_t t, int x, int y, int W, int H)
{
    x = lgReflect(x, W);
    y = lgReflect(y, H);
    return (int)lgPickU(read_imageui(t, LG_SMP, (int2)(x >> 2, y)), x & 3);
}

int lgSigned(__read_only image2d_t t, int x, int y, int W, int H)
{
    x = lgReflect(x, W);
    y = lgReflect(y, H);
    return lgPickI(read_imagei(t, LG_SMP, (int2)(x >> 2, y)), x & 3);
}

uint4 lgPixel(__read_only image2d_t t, int x, int y, int W, int H)
{
    return read_imageui(t, LG_SMP, (int2)(lgReflect(x, W), lgReflect(y, H)));
}

float lgWeightH(__read_only image2d_t f1, int x, int y, int W, int H)
{
    x = lgReflect(x, W);
    y = lgReflect(y, H);
    float4 v = read_imagef(f1, LG_SMP, (int2)(x, y >> 1));
    return (y & 1) ? v.z : v.x;
}

float lgWeightV(__read_only image2d_t f1, int x, int y, int W, int H)
{
    x = lgReflect(x, W);
    y = lgReflect(y, H);
    float4 v = read_imagef(f1, LG_SMP, (int2)(x, y >> 1));
    return (y & 1) ? v.w : v.y;
}

float lgGain(__read_only image2d_t f2, int x, int y, int W, int H)
{
    x = lgReflect(x, W);
    y = lgReflect(y, H);
    return lgPickF(read_imagef(f2, LG_SMP, (int2)(x >> 2, y)), x & 3);
}

// Float to 16 bits: compared before converting, so out-of-range values saturate and NaN is 0.
int lgToInt(float v) { return convert_int_sat_rtz(v); }

// White balance: sample x multiplier >> E, clamped to 1..65535.
uint lgBalance(uint v, long m, int e)
{
    long p = ((long)v * m) >> e;
    return (uint)clamp(p, 1L, 65535L);
}

__kernel void interpolatePassNeutral(__read_only image2d_t in, __write_only image2d_t t1, LgBlock8 b)
{
    int tx = get_global_id(0), y = get_global_id(1);
    int W = b.v[2], H = b.v[3];
    if (tx >= W / 4 || y >= H)
        return;
    uint4 s = read_imageui(in, LG_SMP, (int2)(tx, y));
    long even = (y & 1) == 0 ? b.v[5] : b.v[6];
    long odd = (y & 1) == 0 ? b.v[6] : b.v[7];
    int e = b.v[4];
    write_imageui(t1, (int2)(tx, y),
                  (uint4)(lgBalance(s.x, even, e), lgBalance(s.y, odd, e), lgBalance(s.z, even, e),
                          lgBalance(s.w, odd, e)));
}

float lgGreenRatio(int g0, int gm, int gp, int cm, int cp, int dark)
{
    if (min(g0, min(gm, gp)) < dark)
        return 1.0f;
    float G0 = g0, Gm = gm, Gp = gp, Cm = cm, Cp = cp;
    float l = fabs(Gm - G0) / (Gm + G0 + 1);
    float m = fabs(Cp - Cm) / (Cm + Cp + 1);
    float o = fabs(Gp - G0) / (G0 + Gp + 1);
    float r = l + m + o;
    float t = 2 * Cp / (G0 + Gp + 1);
    float v = 2 * Cm / (Gm + G0 + 1);
    float c = (Cm + Cp) / (2 * G0 + 1);
    float s;
    if (r <= 0.05f)
        s = c + v + t;
    else
        s = (r - m) * 3 * c / (2 * r) + (r - l) * 3 * v / (2 * r) + (r - o) * 3 * t / (2 * r);
    return s == 0 ? 0.0f : 3 / s;
}

__kernel void interpolatePass0A2(__read_only image2d_t t1, __write_only image2d_t t2, __write_only image2d_t f1,
                                 LgBlockDark b)
{
    int gx = get_global_id(0), gy = get_global_id(1);
    int W = b.v[6], H = b.v[7] + 1;
    if (gx < W / 4 && gy < H) {
        int out[4];
        for (int j = 0; j < 4; ++j) {
            int x = 4 * gx + j, y = gy;
            int c = lgSample(t1, x, y, W, H);
            int axis = lgSample(t1, x - 1, y, W, H) + lgSample(t1, x + 1, y, W, H) + lgSample(t1, x, y - 1, W, H) +
                       lgSample(t1, x, y + 1, W, H);
            int diag = lgSample(t1, x - 1, y - 1, W, H) + lgSample(t1, x + 1, y - 1, W, H) +
                       lgSample(t1, x - 1, y + 1, W, H) + lgSample(t1, x + 1, y + 1, W, H);
            out[j] = (4 * c + 2 * axis + diag) >> 4;
        }
        write_imageui(t2, (int2)(gx, gy), (uint4)(out[0], out[1], out[2], out[3]));
    }
    if (gx < W && gy < H / 2) {
        float r[4] = {0, 0, 0, 0};
        for (int k = 0; k < 2; ++k) {
            int x = gx, y = 2 * gy + k;
            if (((x + y) & 1) == 0)
                continue;
            int g0 = lgSample(t1, x, y, W, H);
            r[2 * k] = lgGreenRatio(g0, lgSample(t1, x - 2, y, W, H), lgSample(t1, x + 2, y, W, H),
                                    lgSample(t1, x - 1, y, W, H), lgSample(t1, x + 1, y, W, H), b.dark);
            r[2 * k + 1] = lgGreenRatio(g0, lgSample(t1, x, y - 2, W, H), lgSample(t1, x, y + 2, W, H),
                                        lgSample(t1, x, y - 1, W, H), lgSample(t1, x, y + 1, W, H), b.dark);
        }
        write_imagef(f1, (int2)(gx, gy), (float4)(r[0], r[1], r[2], r[3]));
    }
}

__kernel void interpolatePass0B(__read_only image2d_t f1, __write_only image2d_t f2, LgBlock4 b)
{
    int tx = get_global_id(0), y = get_global_id(1);
    int W = 4 * b.v[2], H = b.v[3] + 2;
    if (tx >= W / 4 || y >= H)
        return;
    float g[4];
    for (int j = 0; j < 4; ++j) {
        int x = 4 * tx + j;
        g[j] = 0;
        if (((x + y) & 1) != 0)
            continue;
        float v0 = lgWeightH(f1, x - 1, y, W, H), v1 = lgWeightH(f1, x + 1, y, W, H);
        float v2 = lgWeightV(f1, x, y - 1, W, H), v3 = lgWeightV(f1, x, y + 1, W, H);
        // The middle two of four: the sum less the largest and the smallest.
        float hi = fmax(fmax(v0, v1), fmax(v2, v3)), lo = fmin(fmin(v0, v1), fmin(v2, v3));
        float lo2 = fmin(fmax(v0, v1), fmax(v2, v3)), hi2 = fmax(fmin(v0, v1), fmin(v2, v3));
        (void)hi;
        (void)lo;
        g[j] = (lo2 + hi2) / 2;
    }
    write_imagef(f2, (int2)(tx, y), (float4)(g[0], g[1], g[2], g[3]));
}

__kernel void interpolatePass0C(__read_only image2d_t t2, __write_only image2d_t s1, LgBlock4 b)
{
    int tx = get_global_id(0), y = get_global_id(1);
    int W = 4 * (b.v[2] + 1), H = b.v[3] + 2;
    if (tx >= W / 4 || y >= H)
        return;
    int out[4];
    for (int j = 0; j < 4; ++j) {
        int x = 4 * tx + j;
        int c = lgSample(t2, x, y, W, H);
        int diag = lgSample(t2, x - 1, y - 1, W, H) + lgSample(t2, x + 1, y - 1, W, H) +
                   lgSample(t2, x - 1, y + 1, W, H) + lgSample(t2, x + 1, y + 1, W, H);
        out[j] = clamp((4 * c - diag) >> 3, -32768, 32767);
    }
    write_imagei(s1, (int2)(tx, y), (int4)(out[0], out[1], out[2], out[3]));
}

// The two sets of eight directional gradient sums: on the high-pass (a) and on the mosaic (b).
void lgGradients(__read_only image2d_t s1, __read_only image2d_t q, int x, int y, int W, int H, int green, int a[8],
                 int b[8])
{
#define P(dx, dy) lgSigned(s1, x + (dx), y + (dy), W, H)
#define D(ax, ay, bx, by) abs(P(ax, ay) - P(bx, by))
    int h = D(0, 0, -1, 0) + D(1, 0, 0, 0) + ((D(0, -1, -1, -1) + D(1, -1, 0, -1) + D(0, 1, -1, 1) + D(1, 1, 0, 1)) >> 1);
    int v = D(0, 0, 0, -1) + D(0, 1, 0, 0) + ((D(-1, 0, -1, -1) + D(-1, 1, -1, 0) + D(1, 0, 1, -1) + D(1, 1, 1, 0)) >> 1);
    int d = D(0, 0, -1, -1) + D(1, 1, 0, 0) + D(0, -1, 1, 0) + D(0, 1, -1, 0);
    int xx = D(0, 0, 1, -1) + D(-1, 1, 0, 0) + D(-1, 0, 0, -1) + D(0, 1, 1, 0);
    a[0] = (v + D(0, -1, 0, -2) + ((D(-1, -1, -1, -2) + D(1, -1, 1, -2)) >> 1)) >> 2;
    a[1] = (h + D(1, 0, 2, 0) + ((D(1, -1, 2, -1) + D(1, 1, 2, 1)) >> 1)) >> 2;
    a[2] = (v + D(0, 1, 0, 2) + ((D(-1, 1, -1, 2) + D(1, 1, 1, 2)) >> 1)) >> 2;
    a[3] = (h + D(-1, 0, -2, 0) + ((D(-1, -1, -2, -1) + D(-1, 1, -2, 1)) >> 1)) >> 2;
    a[4] = (xx + D(1, -1, 2, -2) + ((D(0, -1, 1, -2) + D(1, 0, 2, -1)) >> 1)) >> 2;
    a[5] = (d + D(1, 1, 2, 2) + ((D(1, 0, 2, 1) + D(0, 1, 1, 2)) >> 1)) >> 2;
    a[6] = (xx + D(-1, 1, -2, 2) + ((D(-1, 0, -2, 1) + D(0, 1, -1, 2)) >> 1)) >> 2;
    a[7] = (d + D(-1, -1, -2, -2) + ((D(0, -1, -1, -2) + D(-1, 0, -2, -1)) >> 1)) >> 2;
#undef P
#undef D
#define Q(dx, dy) lgSample(q, x + (dx), y + (dy), W, H)
#define E(ax, ay, bx, by) abs(Q(ax, ay) - Q(bx, by))
    int vm = E(0, -1, 0, 1) + ((E(1, -1, 1, 1) + E(-1, -1, -1, 1)) >> 1);
    int hm = E(1, 0, -1, 0) + ((E(1, -1, -1, -1) + E(1, 1, -1, 1)) >> 1);
    b[0] = (vm + E(0, -2, 0, 0) + ((E(1, -2, 1, 0) + E(-1, -2, -1, 0)) >> 1)) >> 3;
    b[1] = (hm + E(2, 0, 0, 0) + ((E(2, 1, 0, 1) + E(2, -1, 0, -1)) >> 1)) >> 3;
    b[2] = (vm + E(0, 2, 0, 0) + ((E(1, 2, 1, 0) + E(-1, 2, -1, 0)) >> 1)) >> 3;
    b[3] = (hm + E(-2, 0, 0, 0) + ((E(-2, 1, 0, 1) + E(-2, -1, 0, -1)) >> 1)) >> 3;
    if (!green) {
        int xm = E(1, 0, 0, 1) + E(0, -1, -1, 0) + E(1, -1, -1, 1);
        int dm = E(0, -1, 1, 0) + E(-1, 0, 0, 1) + E(1, 1, -1, -1);
        b[4] = (xm + E(2, -2, 0, 0) + E(1, -2, 0, -1) + E(2, -1, 1, 0)) >> 3;
        b[5] = (dm + E(2, 2, 0, 0) + E(2, 1, 1, 0) + E(1, 2, 0, 1)) >> 3;
        b[6] = (xm + E(-2, 2, 0, 0) + E(-2, 1, -1, 0) + E(-1, 2, 0, 1)) >> 3;
        b[7] = (dm + E(-2, -2, 0, 0) + E(-1, -2, 0, -1) + E(-2, -1, -1, 0)) >> 3;
    } else {
        b[4] = (E(-1, 1, 1, -1) + E(1, -2, -1, 0) + E(0, 0, 2, -2) + E(0, 1, 2, -1)) >> 3;
        b[5] = (E(1, 1, -1, -1) + E(1, 2, -1, 0) + E(0, 0, 2, 2) + E(0, -1, 2, 1)) >> 3;
        b[6] = (E(-1, 1, 1, -1) + E(-1, 2, 1, 0) + E(0, 0, -2, 2) + E(0, -1, -2, 1)) >> 3;
        b[7] = (E(-1, -1, 1, 1) + E(-1, -2, 1, 0) + E(0, 0, -2, -2) + E(0, 1, -2, -1)) >> 3;
    }
#undef Q
#undef E
}

uint lgChoose(const int a[8], const int b[8], int floorA, int floorB, int green)
{
    int minA = a[0], maxA = a[0], minB = b[0], maxB = b[0];
    for (int d = 1; d < 8; ++d) {
        minA = min(minA, a[d]);
        maxA = max(maxA, a[d]);
        minB = min(minB, b[d]);
        maxB = max(maxB, b[d]);
    }
    int dA = (maxA >> 1) - (minA >> 1);
    int tA = max(3 * (minA >> 1) - (dA >> 4) + (dA >> 2) + 8, floorA);
    int tB = max((maxB >> 1) + 2 * (minB >> 1) + 8, floorB);
    uint bits = 0;
    for (int d = 0; d < 8; ++d)
        if (a[d] < tA && b[d] < tB)
            bits |= 1u << d;
    if (bits == 0 && green)
        for (int d = 0; d < 8; ++d)
            if (a[d] < tA)
                bits |= 1u << d;
    return bits;
}

uint lgWord(uint bits)
{
    uint n = popcount(bits & 0xFFu);
    return n == 0 ? 0x08FFu : ((bits & 0xFFu) | n << 8);
}

float lgClamp3(float v, float a, float b) { return clamp(v, fmin(fmin(a, b), 1.0f), fmax(fmax(a, b), 1.0f)); }

// Green at a red or blue site, and its direction word.
uint2 lgGreenAtSite(__read_only image2d_t t1, __read_only image2d_t s1, __read_only image2d_t f1,
                    __read_only image2d_t f2, int x, int y, int W, int H, int floorA, int floorB)
{
#define M(dx, dy) lgSample(t1, x + (dx), y + (dy), W, H)
#define GN(dx, dy) lgGain(f2, x + (dx), y + (dy), W, H)
    int C = M(0, 0);
    int est[8];
    est[0] = lgToInt((float)C * lgWeightV(f1, x, y - 1, W, H));
    est[1] = lgToInt((float)C * lgWeightH(f1, x + 1, y, W, H));
    est[2] = lgToInt((float)C * lgWeightV(f1, x, y + 1, W, H));
    est[3] = lgToInt((float)C * lgWeightH(f1, x - 1, y, W, H));
    float g0 = GN(0, 0);
    int NE = M(1, -1), SW = M(-1, 1), SE = M(1, 1), NW = M(-1, -1);
    float gNE = GN(1, -1), gSW = GN(-1, 1), gSE = GN(1, 1), gNW = GN(-1, -1);
    float gv = g0, go = g0;
    int mid = (NE + SW) / 2, lim = (NE + SW) >> 3;
    if (abs(mid - NW) >= lim && abs(mid - SE) >= lim)
        gv = lgClamp3(g0, GN(2, 2), GN(-2, -2));
    mid = (SE + NW) / 2;
    lim = (SE + NW) >> 3;
    if (abs(mid - SW) >= lim && abs(mid - NE) >= lim)
        go = lgClamp3(g0, GN(-2, 2), GN(2, -2));
    float eNE = (float)NE * lgClamp3(gNE, gSE, gNW);
    float eSW = (float)SW * lgClamp3(gSW, gSE, gNW);
    float eNW = (float)NW * lgClamp3(gNW, gNE, gSW);
    float eSE = (float)SE * lgClamp3(gSE, gNE, gSW);
    est[4] = lgToInt((eNE + (float)C * gv) / 2);
    est[5] = lgToInt((eSE + (float)C * go) / 2);
    est[6] = lgToInt((eSW + (float)C * gv) / 2);
    est[7] = lgToInt((eNW + (float)C * go) / 2);
    int a[8], b[8];
    lgGradients(s1, t1, x, y, W, H, 0, a, b);
    uint bits = lgChoose(a, b, floorA, floorB, 0);
    int result;
    uint word;
    if (bits == 0) {
        result = (M(0, -1) + M(1, 0) + M(0, 1) + M(-1, 0)) >> 2;
        word = 0x08FFu;
    } else {
        int n = 0, eMax = 0, eMin = 0, maxA = 0;
        long sum = 0;
        for (int d = 0; d < 8; ++d) {
            if ((bits & (1u << d)) == 0)
                continue;
            eMax = n == 0 ? est[d] : max(eMax, est[d]);
            eMin = n == 0 ? est[d] : min(eMin, est[d]);
            maxA = n == 0 ? a[d] : max(maxA, a[d]);
            sum += est[d];
            ++n;
        }
        int kA = 0;
        for (int d = 1; d < 8; ++d)
            if (a[d] < a[kA])
                kA = d;
        result = (int)max(sum / n, 0L);
        if (kA < 4 && n >= 3 && n <= 5 && maxA < 2 * a[kA] && (bits & 0x0Fu) == 0x0Fu) {
            long U = ((long)est[0] + est[1] + est[2] + est[3]) / 4;
            if ((U - est[0]) * (U - est[2]) >= 0 && (U - est[1]) * (U - est[3]) >= 0 &&
                (float)(eMax - eMin) > (float)(eMax + eMin) * 0.25650557620817854f) {
                int best = 0;
                for (int d = 1; d < 4; ++d)
                    if (abs(est[d] - C) < abs(est[best] - C))
                        best = d;
                result = max(est[best], 0);
                if (est[best] != C)
                    bits = 1u << best;
            }
        }
        word = lgWord(bits);
    }
#undef M
#undef GN
    return (uint2)((uint)min(result, 65534), word);
}

__kernel void interpolatePass1(__write_only image2d_t a, __read_only image2d_t t1, __read_only image2d_t s1,
                               __read_only image2d_t f1, __read_only image2d_t f2, LgBlockFloors b)
{
    int cx = get_global_id(0), cy = get_global_id(1);
    int W = b.v[2] + 2, H = b.v[3] + 2;
    if (cx >= W / 2 || cy >= H / 2)
        return;
    int x = 2 * cx, y = 2 * cy;
    uint2 red = lgGreenAtSite(t1, s1, f1, f2, x, y, W, H, b.f1, b.f2);
    uint2 blue = lgGreenAtSite(t1, s1, f1, f2, x + 1, y + 1, W, H, b.f1, b.f2);
    write_imageui(a, (int2)(x, y), (uint4)(lgSample(t1, x, y, W, H), red.x, 0, red.y));
    write_imageui(a, (int2)(x + 1, y), (uint4)(0, lgSample(t1, x + 1, y, W, H), 0, 0));
    write_imageui(a, (int2)(x, y + 1), (uint4)(0, lgSample(t1, x, y + 1, W, H), 0, 0));
    write_imageui(a, (int2)(x + 1, y + 1), (uint4)(0, blue.x, lgSample(t1, x + 1, y + 1, W, H), blue.y));
}

// gc (w(g2, gc) x1 + w(g1, gc) x2) / (w(g2, gc) g1 + w(g1, gc) g2), w(x, y) = (|x - y| >> 2) + 1.
int lgRatioEstimate(int gc, int x1, int g1, int x2, int g2, long* out)
{
    long w2 = (abs(g2 - gc) >> 2) + 1, w1 = (abs(g1 - gc) >> 2) + 1;
    long den = w2 * g1 + w1 * g2;
    if (den == 0)
        return 0;
    *out = ((long)gc * (w2 * x1 + w1 * x2)) / den;
    return 1;
}

int lgMeanOverDirections(uint word, __constant int (*pairs)[2], const int x[4], const int g[4], int gc, int fallback)
{
    long sum = 0;
    int n = 0;
    for (int d = 0; d < 8; ++d) {
        if ((word & (1u << d)) == 0)
            continue;
        long e = 0;
        if (lgRatioEstimate(gc, x[pairs[d][0]], g[pairs[d][0]], x[pairs[d][1]], g[pairs[d][1]], &e)) {
            sum += e;
            ++n;
        }
    }
    return (int)clamp(n == 0 ? (long)fallback : sum / n, 0L, 65534L);
}

__constant int kLgDiagonalPairs[8][2] = {{0, 1}, {1, 3}, {2, 3}, {2, 0}, {2, 1}, {0, 3}, {2, 1}, {0, 3}};
__constant int kLgAxisPairs[8][2] = {{0, 2}, {3, 1}, {0, 2}, {3, 1}, {0, 1}, {2, 1}, {2, 3}, {0, 3}};

// The colour (channel 0 red, 2 blue) at a red or blue site from its four diagonal neighbours.
uint lgOpposite(__read_only image2d_t a, int x, int y, int W, int H, int channel, uint4 centre)
{
    const int dx[4] = {-1, 1, -1, 1}, dy[4] = {-1, -1, 1, 1};  // NW, NE, SW, SE
    int v[4], g[4], sum = 0;
    for (int k = 0; k < 4; ++k) {
        uint4 p = lgPixel(a, x + dx[k], y + dy[k], W, H);
        v[k] = (int)(channel == 0 ? p.x : p.z);
        g[k] = (int)p.y;
        sum += v[k];
    }
    return (uint)lgMeanOverDirections(centre.w, kLgDiagonalPairs, v, g, (int)centre.y, sum >> 2);
}

__kernel void interpolatePass2(__read_only image2d_t src, __write_only image2d_t dst, LgBlock4 b)
{
    int cx = get_global_id(0), cy = get_global_id(1);
    int W = b.v[2] + 2, H = b.v[3] + 2;
    if (cx >= W / 2 || cy >= H / 2)
        return;
    int x = 2 * cx, y = 2 * cy;
    uint4 red = lgPixel(src, x, y, W, H), blue = lgPixel(src, x + 1, y + 1, W, H);
    red.z = lgOpposite(src, x, y, W, H, 2, red);
    blue.x = lgOpposite(src, x + 1, y + 1, W, H, 0, blue);
    write_imageui(dst, (int2)(x, y), red);
    write_imageui(dst, (int2)(x + 1, y), lgPixel(src, x + 1, y, W, H));
    write_imageui(dst, (int2)(x, y + 1), lgPixel(src, x, y + 1, W, H));
    write_imageui(dst, (int2)(x + 1, y + 1), blue);
}

uint4 lgGreenSite(__read_only image2d_t src, __read_only image2d_t t1, __read_only image2d_t s1, int x, int y, int W,
                  int H, int floorA, int floorB)
{
    int a[8], b[8];
    lgGradients(s1, t1, x, y, W, H, 1, a, b);
    uint word = lgWord(lgChoose(a, b, floorA, floorB, 1));
    const int dx[4] = {0, 1, 0, -1}, dy[4] = {-1, 0, 1, 0};  // N, E, S, W
    int r[4], bl[4], g[4], sumR = 0, sumB = 0;
    for (int k = 0; k < 4; ++k) {
        uint4 p = lgPixel(src, x + dx[k], y + dy[k], W, H);
        r[k] = (int)p.x;
        bl[k] = (int)p.z;
        g[k] = (int)p.y;
        sumR += r[k];
        sumB += bl[k];
    }
    uint4 c = lgPixel(src, x, y, W, H);
    c.x = (uint)lgMeanOverDirections(word, kLgAxisPairs, r, g, (int)c.y, sumR >> 2);
    c.z = (uint)lgMeanOverDirections(word, kLgAxisPairs, bl, g, (int)c.y, sumB >> 2);
    c.w = word;
    return c;
}

__kernel void interpolatePass3(__read_only image2d_t src, __write_only image2d_t dst, __read_only image2d_t t1,
                               __read_only image2d_t s1, LgBlockFloors b)
{
    int cx = get_global_id(0), cy = get_global_id(1);
    int W = b.v[2] + 2, H = b.v[3] + 2;
    if (cx >= W / 2 || cy >= H / 2)
        return;
    int x = 2 * cx, y = 2 * cy;
    write_imageui(dst, (int2)(x, y), lgPixel(src, x, y, W, H));
    write_imageui(dst, (int2)(x + 1, y), lgGreenSite(src, t1, s1, x + 1, y, W, H, b.f1, b.f2));
    write_imageui(dst, (int2)(x, y + 1), lgGreenSite(src, t1, s1, x, y + 1, W, H, b.f1, b.f2));
    write_imageui(dst, (int2)(x + 1, y + 1), lgPixel(src, x + 1, y + 1, W, H));
}

int lgS16(uint v) { return (int)(short)(ushort)v; }
uint lgU16(int v) { return (uint)(ushort)(short)v; }

// Luminance S / 4 and the differences (R - G) 32768 / (S + 1), (B - G) 32768 / (S + 1).
__kernel void colorNoisePass0(__read_only image2d_t src, __write_only image2d_t dst, LgBlock4 b)
{
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= b.v[2] || y >= b.v[3])
        return;
    uint4 p = read_imageui(src, LG_SMP, (int2)(x, y));
    int R = (int)p.x, G = (int)p.y, B = (int)p.z, S = R + 2 * G + B;
    write_imageui(dst, (int2)(x, y),
                  (uint4)(S / 4, lgU16(((R - G) * 32768) / (S + 1)), lgU16(((B - G) * 32768) / (S + 1)), p.w));
}

// The luminance clamped into the range of its eight neighbours.
__kernel void colorNoisePass1(__read_only image2d_t src, __write_only image2d_t dst, LgBlock4 b)
{
    int x = get_global_id(0), y = get_global_id(1);
    int W = b.v[2] + 8, H = b.v[3] + 8;
    if (x >= W || y >= H)
        return;
    uint4 p = read_imageui(src, LG_SMP, (int2)(x, y));
    uint lo = 65535, hi = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx != 0 || dy != 0) {
                uint v = lgPixel(src, x + dx, y + dy, W, H).x;
                lo = min(lo, v);
                hi = max(hi, v);
            }
    p.x = clamp(p.x, lo, hi);
    write_imageui(dst, (int2)(x, y), p);
}

int lgMed3(int a, int b, int c) { return max(min(a, b), min(max(a, b), c)); }

// The 3x3 binomial of the luminance and the median of row medians of both differences.
__kernel void colorNoisePass2(__read_only image2d_t src, __write_only image2d_t dst, LgBlock4 b)
{
    int x = get_global_id(0), y = get_global_id(1);
    int W = b.v[2] + 8, H = b.v[3] + 8;
    if (x >= W || y >= H)
        return;
    int lum = 0, medR[3], medB[3];
    const int weight[3] = {1, 2, 1};
    for (int dy = -1; dy <= 1; ++dy) {
        uint4 l = lgPixel(src, x - 1, y + dy, W, H), c = lgPixel(src, x, y + dy, W, H),
              r = lgPixel(src, x + 1, y + dy, W, H);
        int w = weight[dy + 1];
        lum += w * ((int)l.x + 2 * (int)c.x + (int)r.x);
        medR[dy + 1] = lgMed3(lgS16(l.y), lgS16(c.y), lgS16(r.y));
        medB[dy + 1] = lgMed3(lgS16(l.z), lgS16(c.z), lgS16(r.z));
    }
    write_imageui(dst, (int2)(x, y),
                  (uint4)(lum >> 4, lgU16(lgMed3(medR[0], medR[1], medR[2])), lgU16(lgMed3(medB[0], medB[1], medB[2])), 0));
}

// Refinement of the colour differences along the chosen directions; the edge weight goes to
// the second pair.
__kernel void colorNoisePass3RGB(__read_only image2d_t srcA, __write_only image2d_t dstA, __read_only image2d_t srcB,
                                 __write_only image2d_t dstB, LgBlock4 b)
{
    int x = get_global_id(0), y = get_global_id(1);
    int W = b.v[2] + 12, H = b.v[3] + 12;
    if (x >= W || y >= H)
        return;
    uint4 p = read_imageui(srcA, LG_SMP, (int2)(x, y));
    uint word = p.w;
    int Lc = (int)p.x, cR = lgS16(p.y), cB = lgS16(p.z);
    int refR = cR, refB = cB, mask = 0;
    if (word != 0 && Lc != 0) {
        const int ax[4] = {-1, 0, 1, -1}, ay[4] = {0, -1, -1, -1};
        const int bx[4] = {1, 0, -1, 1}, by[4] = {0, 1, 1, 1};
        const int pairOf[8] = {0, 1, 0, 1, 3, 2, 3, 2};
        int t[4], rk[4], bk[4];
        for (int k = 0; k < 4; ++k) {
            uint4 fa = lgPixel(srcB, x + ax[k], y + ay[k], W, H), fb = lgPixel(srcB, x + bx[k], y + by[k], W, H);
            int La = (int)fa.x, Lb = (int)fb.x, Ra = lgS16(fa.y), Rb = lgS16(fb.y), Ba = lgS16(fa.z), Bb = lgS16(fb.z);
            uint da = (uint)(abs(La - Lc) + abs(Ra - cR) + abs(Ba - cB)) / 6;
            uint db = (uint)(abs(Lb - Lc) + abs(Rb - cR) + abs(Bb - cB)) / 6;
            int Ln, Rn, Bn;
            if (da + db > 0) {
                long s = (long)da + db;
                Ln = (int)(((long)La * db + (long)Lb * da) / s);
                Rn = (int)(((long)Ra * db + (long)Rb * da) / s);
                Bn = (int)(((long)Ba * db + (long)Bb * da) / s);
            } else {
                Ln = (La + Lb) / 2;
                Rn = (Ra + Rb) / 2;
                Bn = (Ba + Bb) / 2;
            }
            t[k] = (int)min((long)abs(Lc - Ln) * 32768 / max(Lc + Ln, 1), 16384L);
            rk[k] = ((16384 - t[k]) * cR + Rn * t[k]) >> 14;
            bk[k] = ((16384 - t[k]) * cB + Bn * t[k]) >> 14;
        }
        int count = 0, sumT = 0, sumR = 0, sumB = 0;
        for (int d = 0; d < 8; ++d)
            if ((word & (1u << d)) != 0) {
                int k = pairOf[d];
                sumT += t[k];
                sumR += rk[k];
                sumB += bk[k];
                ++count;
            }
        if (count != 0) {
            mask = sumT / count;
            int minT = min(min(t[0], t[1]), min(t[2], t[3]));
            int u = clamp(16384 - (int)(((long)minT * Lc) >> 14), 0, 16384);
            refR = (int)(((long)(sumR / count) * u) >> 14);
            refB = (int)(((long)(sumB / count) * u) >> 14);
        }
    }
    uint4 f = read_imageui(srcB, LG_SMP, (int2)(x, y));
    int fR = lgS16(f.y), fB = lgS16(f.z);
    if ((short)(abs(fR) + abs(fB)) < (short)(abs(refR) + abs(refB))) {
        refR = fR;
        refB = fB;
    }
    write_imageui(dstA, (int2)(x, y), (uint4)(Lc, lgU16(refR), lgU16(refB), word));
    write_imageui(dstB, (int2)(x, y), (uint4)(mask, 0, 0, 0));
}

// Luminance and differences of the clip rectangle into interleaved RGB, four samples a texel:
// each thread converts four pixels, three texels.
__kernel void rgbaToRgb(__read_only image2d_t src, __write_only image2d_t out, LgBlockOut b)
{
    int gx = get_global_id(0), oy = get_global_id(1);
    int width = b.v[2] - b.v[0];
    int K = (3 * width + 3) / 4;
    if (gx >= (width + 3) / 4 || oy >= b.v[3] - b.v[1])
        return;
    uint s[12];
    for (int q = 0; q < 4; ++q) {
        int px = 4 * gx + q;
        s[3 * q] = s[3 * q + 1] = s[3 * q + 2] = 0;
        if (px >= width)
            continue;
        uint4 p = read_imageui(src, LG_SMP, (int2)(b.v[0] + px, b.v[1] + oy));
        int L = lgToInt(clamp((float)p.x * b.k, 0.0f, 65534.0f));
        long h = L / 2, cr = lgS16(p.y), cb = lgS16(p.z);
        long R = ((3 * cr - cb + 32768) * h) >> 14;
        long B = ((3 * cb - cr + 32768) * h) >> 14;
        long G = (4 * (long)L - R - B) / 2;
        s[3 * q] = (uint)clamp(R, 0L, 65535L);
        s[3 * q + 1] = (uint)clamp(G, 0L, 65535L);
        s[3 * q + 2] = (uint)clamp(B, 0L, 65535L);
    }
    for (int t = 0; t < 3; ++t)
        if (3 * gx + t < K)
            write_imageui(out, (int2)(3 * gx + t, oy), (uint4)(s[4 * t], s[4 * t + 1], s[4 * t + 2], s[4 * t + 3]));
}

// ---- Colour filter: recursive filters along rows (one thread a row) and columns (one a
// column), each direction one pass, and the per-pixel steps between them.
//
// Filter block: second-order set (b0, b1, b2, 0, 1, a1, a2, 0), fourth-order set (two such
// sections), then 0, 0, W, H, W, H. The coefficients run in 12-bit fixed point as the CPU
// filters do. Per channel: 0 passes through, 1 second order on unsigned samples (stored values
// clamped, the recursion exact), 2 fourth order on signed samples (saturating, the recursion
// on the stored values).

typedef struct { float c2[8]; float c4[16]; int v[6]; } LgFilterBlock;
typedef struct { long x1, x2, y1, y2; } LgIirState;

long lgIirStep(LgIirState* s, long x, const int* c)
{
    long y = ((long)c[0] * x + (long)c[1] * s->x1 + (long)c[2] * s->x2 - (long)c[5] * s->y1 - (long)c[6] * s->y2) >> 12;
    s->x2 = s->x1;
    s->x1 = x;
    s->y2 = s->y1;
    s->y1 = y;
    return y;
}

// One sample through a channel's filter; `backward` runs the fourth order's sections in
// reverse order, as the backward sweeps do.
int lgIirSample(int op, LgIirState* s, int x, const int* c2, const int* c4, int backward)
{
    if (op == 1) {
        long y = lgIirStep(&s[0], x, c2);
        return (int)clamp(y, 0L, 65535L);
    }
    if (op == 2) {
        const int* first = backward ? c4 + 8 : c4;
        const int* second = backward ? c4 : c4 + 8;
        LgIirState* s1 = backward ? &s[1] : &s[0];
        LgIirState* s2 = backward ? &s[0] : &s[1];
        long y = clamp(lgIirStep(s1, x, first), -32768L, 32767L);
        s1->y1 = y;
        y = clamp(lgIirStep(s2, y, second), -32768L, 32767L);
        s2->y1 = y;
        return (int)y;
    }
    return x;
}

int lgAsSigned(int op, uint v) { return op == 2 ? lgS16(v) : (int)v; }
uint lgAsStored(int op, int v) { return op == 2 ? lgU16(v) : (uint)v; }

// A whole line (row `line` when horizontal, else column `line`), forward or backward, from
// src (or, with `withLuma`, the half luminance and differences of `luma` and the edge weight
// of src) into dst.
void lgIirLine(__read_only image2d_t src, __read_only image2d_t luma, int withLuma, __write_only image2d_t dst,
               const LgFilterBlock* b, int4 ops, int horizontal, int forward, int continueState)
{
    int W = b->v[2], H = b->v[3];
    int line = get_global_id(horizontal ? 1 : 0);
    if (horizontal ? line >= H : line >= W)
        return;
    int c2[8], c4[16];
    for (int i = 0; i < 8; ++i)
        c2[i] = convert_int_rtz(b->c2[i] * 4096.0f);
    for (int i = 0; i < 16; ++i)
        c4[i] = convert_int_rtz(b->c4[i] * 4096.0f);
    int n = horizontal ? W : H;
    int opv[4] = {ops.x, ops.y, ops.z, ops.w};
    LgIirState st[4][2];
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 2; ++j)
            st[k][j].x1 = st[k][j].x2 = st[k][j].y1 = st[k][j].y2 = 0;
    for (int i = 0; i < n; ++i) {
        int p = forward ? i : n - 1 - i;
        int2 at = horizontal ? (int2)(p, line) : (int2)(line, p);
        uint4 t = read_imageui(src, LG_SMP, at);
        if (withLuma) {
            uint4 l = read_imageui(luma, LG_SMP, at);
            t = (uint4)(l.x >> 1, t.x, l.y, l.z);
        }
        uint in[4] = {t.x, t.y, t.z, t.w};
        uint out[4];
        for (int k = 0; k < 4; ++k) {
            int x = lgAsSigned(opv[k], in[k]);
            if (i == 0 && continueState)
                for (int j = 0; j < 2; ++j)
                    st[k][j].x1 = st[k][j].x2 = st[k][j].y1 = st[k][j].y2 = x;
            out[k] = lgAsStored(opv[k], lgIirSample(opv[k], st[k], x, c2, c4, !forward));
        }
        write_imageui(dst, at, (uint4)(out[0], out[1], out[2], out[3]));
    }
}

// Group 1: half luminance (second order) and both differences (fourth order); the edge weight
// rides along.
__kernel void iir2HorizontalPass1_1(__read_only image2d_t a, __read_only image2d_t src, __write_only image2d_t dst,
                                    LgFilterBlock b)
{
    lgIirLine(src, a, 1, dst, &b, (int4)(1, 0, 2, 2), 1, 1, 0);
}
__kernel void iir2HorizontalPass1_2(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(1, 0, 2, 2), 1, 0, 0);
}
__kernel void iir2VerticalPass1_1(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(1, 0, 2, 2), 0, 1, 0);
}
// Up the columns the recursion starts settled on the last row, standing in for the state the
// downward sweep leaves.
__kernel void iir2VerticalPass1_2(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(1, 0, 2, 2), 0, 0, 1);
}

// The edge test: the weight stays where the local contrast along the chosen directions exceeds
// 5 % of the smoothed half luminance.
__kernel void calculateColorNoiseError(__read_only image2d_t a, __read_only image2d_t src, __write_only image2d_t dst)
{
    int x = get_global_id(0), y = get_global_id(1);
    int W = get_image_width(a), H = get_image_height(a);
    if (x >= W || y >= H)
        return;
    uint4 f = read_imageui(src, LG_SMP, (int2)(x, y));
    uint4 c = read_imageui(a, LG_SMP, (int2)(x, y));
    const int dx[8] = {0, 1, 0, -1, 1, 1, -1, -1}, dy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
    uint v = c.w;
    int sR = 0, sB = 0, sL = 0;
    for (int d = 0; d < 8; ++d)
        if ((v & (1u << d)) != 0) {
            uint4 q = lgPixel(a, x + dx[d], y + dy[d], W, H);
            sR += lgS16(c.y) - lgS16(q.y);
            sB += lgS16(c.z) - lgS16(q.z);
            sL += (int)(c.x >> 1) - (int)(q.x >> 1);
        }
    int e = (v == 0x0250u || v == 0x02A0u) ? abs(sR + sB) : 0;
    int count = (v >> 8) & 0x0F;
    if (count != 0)
        e = (e + abs(sL)) / count;
    uint mask = (e - lgToInt((float)f.x * 0.05f) > 0) ? f.y : 0;
    write_imageui(dst, (int2)(x, y), (uint4)(f.x, mask, f.z, f.w));
}

// Group 2: the edge weight (second order); the rest rides along.
__kernel void iir2HorizontalPass2_1(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(0, 1, 0, 0), 1, 1, 0);
}
__kernel void iir2HorizontalPass2_2(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(0, 1, 0, 0), 1, 0, 0);
}
__kernel void iir2VerticalPass2_1(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(0, 1, 0, 0), 0, 1, 0);
}
__kernel void iir2VerticalPass2_2(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(0, 1, 0, 0), 0, 0, 1);
}

// The differences blended toward their smoothed values by the edge weight, as far as they
// exceed them.
__kernel void colorNoiseFilter(__read_only image2d_t src, __write_only image2d_t dst, __read_only image2d_t filt)
{
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= get_image_width(src) || y >= get_image_height(src))
        return;
    uint4 p = read_imageui(src, LG_SMP, (int2)(x, y));
    uint4 f = read_imageui(filt, LG_SMP, (int2)(x, y));
    int F = lgToInt((float)min(max((int)f.y - 100, 0), 200) * 20.48f);
    int J = lgS16(p.y), K = lgS16(p.z);
    if (F > 0) {
        int G = lgS16(f.z), Hh = lgS16(f.w);
        float q = clamp((float)(abs(J) + abs(K)) / (float)(abs(G) + abs(Hh) + 1) - 0.5f, 0.0f, 0.5f);
        int Mw = lgToInt(q * 8192);
        int P = ((4096 - F) * J + F * G) >> 12;
        int Q = ((4096 - F) * K + F * Hh) >> 12;
        J = clamp((J * (4096 - Mw) + Mw * P) >> 12, -32768, 32767);
        K = clamp((K * (4096 - Mw) + Mw * Q) >> 12, -32768, 32767);
    }
    write_imageui(dst, (int2)(x, y), (uint4)(p.x, lgU16(J), lgU16(K), p.w));
}

// Group 3: both differences once more (fourth order), in the pair of the result.
__kernel void iir2HorizontalPass3_1(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(0, 2, 2, 0), 1, 1, 0);
}
__kernel void iir2HorizontalPass3_2(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(0, 2, 2, 0), 1, 0, 0);
}
__kernel void iir2VerticalPass3_1(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(0, 2, 2, 0), 0, 1, 0);
}
__kernel void iir2VerticalPass3_2(__read_only image2d_t src, __write_only image2d_t dst, LgFilterBlock b)
{
    lgIirLine(src, src, 0, dst, &b, (int4)(0, 2, 2, 0), 0, 0, 1);
}
)CL";

}  // namespace

// Needed before a kernel of this source is looked up by name. It may be called ahead of each run,
// from several threads at once.
void RegisterMetalInterpolateKernels()
{
    // Shared by the callers for the life of the process, which makes the registration process-wide
    // and not tied to one device.
    static std::once_flag once;
    // Concurrent first callers wait until the registration has finished, so none of them goes on
    // to a lookup too early. If the registration throws, the flag stays unset and the next call
    // tries again.
    std::call_once(once, [] { MetalDevice::registerLibrarySource("demosaic", kMetalInterpolateSource); });
}
