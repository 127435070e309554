// Weight masks of adjustment layers over a rectangle of an image, and the per-parameter
// masks of a list.
#include "core/records/AdjustmentLayer.h"
#include "core/records/AdjustmentLayerPrivate.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

using namespace AdjustmentLayerDetail;

namespace {

constexpr int kSide = CAdjustmentLayerTile::kSide;
constexpr float kPi = 3.1415927f;

// The smooth step: 0 below 0, 1 above 1, (1 - cos(pi q)) / 2 between. Masks evaluate it
// for millions of pixels, so it is read from a table of 4096 steps with linear interpolation:
// at the table's points it is the formula itself, between them within 4e-8 of it.
class CSmoothStepTable {
public:
    static constexpr int kSteps = 4096;

    CSmoothStepTable()
    {
        for (int i = 0; i <= kSteps; ++i) {
            const float q = float(i) / kSteps;
            values_[size_t(i)] = (1 - std::cos(kPi * q)) / 2;
        }
        values_[kSteps + 1] = 1;
    }

    float operator()(float q) const
    {
        if (q <= 0)
            return 0;
        if (q >= 1)
            return 1;
        const float at = q * kSteps;
        const int i = int(at);
        const float frac = at - float(i);
        return values_[size_t(i)] + (values_[size_t(i) + 1] - values_[size_t(i)]) * frac;
    }

private:
    float values_[kSteps + 2];
};

const CSmoothStepTable kSmoothStepTable;

inline float SmoothStep(float q)
{
    return kSmoothStepTable(q);
}

// The weight of a not inverted ellipse at the normalised radius r, feather f in 0 .. 1.
inline float EllipseWeight(double r, double f)
{
    if (f <= 0)
        return r < 1 ? 1.0f : 0.0f;  // a hard outline: the outline itself is outside
    return SmoothStep(float(1 - (r - (1 - f)) / (2 * f)));
}

inline void AddLimited(float& v, float w)
{
    v = std::min(1.0f, v + w);
}

// The rectangle a mask covers (the whole image for an all-zero one) and its size; an empty
// rectangle has no values.
struct sMaskArea {
    CXRect rect;
    int64_t width = 0;
    int64_t height = 0;

    sMaskArea(int32_t imageWidth, int32_t imageHeight, const CXRect& r)
        : rect(r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0 ? CXRect(0, 0, imageWidth, imageHeight) : r)
    {
        width = std::max<int64_t>(0, int64_t(rect.right) - rect.left);
        height = std::max<int64_t>(0, int64_t(rect.bottom) - rect.top);
    }
    size_t Count() const { return size_t(width) * size_t(height); }
};

bool IsFinite(const CTemplatePoint<double>& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// An ellipse in pixels, with what every row needs.
struct sEllipse {
    double cx, cy, rx, ry, f, cosR, sinR;
    double D2, E, q1, inner, outer;  // D^2, |rx ry| / D, the chord scales 1 - f and 1 + f
    bool invert;

    // False when the ellipse adds nothing: a radius below one pixel or a value that is not
    // a number.
    bool Set(const CAdjustmentLayerEllipse& e, int32_t width, int32_t height)
    {
        if (!IsFinite(e.Center) || !std::isfinite(e.RadiusX) || !std::isfinite(e.RadiusY) ||
            !std::isfinite(e.Feather) || !std::isfinite(e.Rotation))
            return false;
        if (std::abs(e.RadiusX) * width < 1 || std::abs(e.RadiusY) * height < 1)
            return false;
        cx = e.Center.x * width;
        cy = e.Center.y * height;
        rx = e.RadiusX * width;
        ry = e.RadiusY * height;
        f = ClampFeather(e.Feather);
        cosR = std::cos(e.Rotation);
        sinR = std::sin(e.Rotation);
        D2 = (ry * cosR) * (ry * cosR) + (rx * sinR) * (rx * sinR);
        E = std::abs(rx * ry) / std::sqrt(D2);
        inner = 1 - f;
        outer = 1 + f;
        invert = e.Invert;
        return std::isfinite(E) && E > 0;
    }

    // Weight at a pixel by the plain formula.
    float Weight(double x, double y) const
    {
        double dx = x - cx, dy = y - cy;
        double u = dx * cosR - dy * sinR;
        double v = dx * sinR + dy * cosR;
        double r = std::sqrt((u / rx) * (u / rx) + (v / ry) * (v / ry));
        float w = EllipseWeight(r, f);
        return invert ? 1 - w : w;
    }

    // Adds the ellipse to one row of values for the pixels x0 .. x1 of image row y. The row
    // meets the ellipse scaled by k in the chord xc -+ E sqrt(k^2 - (dy / D)^2): only pixels
    // between the chords of 1 - f and 1 + f evaluate the weight.
    void AddRow(float* values, int64_t x0, int64_t x1, double y) const
    {
        const double dy = y - cy;
        const double q = dy * dy / D2;  // (dy / D)^2
        const double xc = cx + dy * sinR * cosR * (ry * ry - rx * rx) / D2;
        const double qOuter = outer * outer - q;
        if (qOuter < 0) {
            if (invert)
                std::fill(values, values + (x1 - x0 + 1), 1.0f);
            return;
        }
        const double hOuter = E * std::sqrt(qOuter);
        // Pixels from a to b lie within the outer chord; from c to d strictly inside the inner.
        const int64_t a = std::max(x0, ClampToInt(std::ceil(xc - hOuter), x0, x1 + 1));
        const int64_t b = std::min(x1, ClampToInt(std::floor(xc + hOuter), x0 - 1, x1));
        int64_t c = b + 1, d = b;
        const double qInner = inner * inner - q;
        if (qInner > 0) {
            const double hInner = E * std::sqrt(qInner);
            c = std::max(a, ClampToInt(std::floor(xc - hInner) + 1, a, b + 1));
            d = std::min(b, ClampToInt(std::ceil(xc + hInner) - 1, a - 1, b));
            if (d < c)
                c = b + 1, d = b;
        }
        const double invE = 1 / E;
        auto band = [&](int64_t from, int64_t to) {
            for (int64_t x = from; x <= to; ++x) {
                double t = (double(x) - xc) * invE;
                float w = EllipseWeight(std::sqrt(t * t + q), f);
                AddLimited(values[x - x0], invert ? 1 - w : w);
            }
        };
        if (invert) {
            for (int64_t x = x0; x < a; ++x)
                values[x - x0] = 1;
            for (int64_t x = b + 1; x <= x1; ++x)
                values[x - x0] = 1;
        } else {
            for (int64_t x = c; x <= d; ++x)
                values[x - x0] = 1;
        }
        band(a, c - 1);
        band(d + 1, b);
    }
};

struct sGradient {
    double p0x, p0y, dx, dy, len2;

    bool Set(const CAdjustmentLayerGradient& g, int32_t width, int32_t height)
    {
        if (!IsFinite(g.From) || !IsFinite(g.To))
            return false;
        p0x = g.From.x * width;
        p0y = g.From.y * height;
        dx = g.To.x * width - p0x;
        dy = g.To.y * height - p0y;
        len2 = dx * dx + dy * dy;
        return std::abs(dx) + std::abs(dy) >= 1 && std::isfinite(len2);
    }

    double T(double x, double y) const { return ((x - p0x) * dx + (y - p0y) * dy) / len2; }

    // t is computed at the row's start and advanced along it (by multiples of the step, so
    // that no rounding piles up along a long row).
    void AddRow(float* values, int64_t x0, int64_t x1, double y) const
    {
        const double t0 = T(double(x0), y);
        const double step = dx / len2;
        for (int64_t x = x0; x <= x1; ++x) {
            const double t = t0 + double(x - x0) * step;
            if (t > 0)
                AddLimited(values[x - x0], SmoothStep(float(t)));
        }
    }
};

// The side of the tile copies that a painted mask of mw x mh made at width x height reads:
// kSide, or halved while half of it still gives a cell per image pixel both ways.
int PaintedDetail(int64_t mw, int64_t mh, int64_t width, int64_t height)
{
    const int64_t limitX = 256 * width / mw, limitY = 256 * height / mh;
    int g = kSide;
    while (g > 1 && g / 2 >= limitX && g / 2 >= limitY)
        g /= 2;
    return g;
}

// The painted mask as the pixels of one CreateMask call read it: the level of detail and the
// reduced tile copies, made once per tile for the call.
class CPaintedMask {
public:
    CPaintedMask(std::vector<AdjustmentTilePtr>& tiles, int64_t mw, int64_t mh, int64_t width, int64_t height)
        : tiles_(tiles), mw_(mw), mh_(mh), width_(width), height_(height)
    {
        across_ = (mw - 1) / kSide + 1;
        g_ = PaintedDetail(mw, mh, width, height);
    }

    int Detail() const { return g_; }

    void AddRow(float* values, int64_t x0, int64_t x1, int64_t y)
    {
        const int64_t my = mh_ * y / height_;
        const size_t rowIndex = size_t(my / kSide) * size_t(across_);
        const int64_t inY = my % kSide;
        // mx = mw * x / width, stepped along the row with its remainder: two 64-bit
        // divisions per pixel cost more than everything else the row does. The row is
        // walked a tile at a time: the first pixel whose mx reaches the next tile column is
        // where that tile begins, so no pixel looks its tile up.
        const int64_t stepQ = mw_ / width_, stepR = mw_ % width_;
        int64_t mx = mw_ * x0 / width_, remainder = mw_ * x0 % width_;
        for (int64_t x = x0; x <= x1;) {
            const int64_t tile = mx / kSide;
            const int64_t end = std::min(x1 + 1, ((tile + 1) * kSide * width_ + mw_ - 1) / mw_);
            const uint16_t* cells = Cells(rowIndex + size_t(tile));
            if (cells == nullptr) {
                x = end;
                mx = mw_ * x / width_;
                remainder = mw_ * x % width_;
                continue;
            }
            float* v = values + (x - x0);
            const int64_t count = end - x;
            if (g_ == kSide && stepR == 0) {
                // Whole steps: the tile's row is read at a fixed stride.
                const uint16_t* c = cells + inY * kSide + (mx - tile * kSide);
                for (int64_t i = 0; i < count; ++i) {
                    const uint16_t sample = c[i * stepQ];
                    v[i] = sample != 0 ? std::min(1.0f, v[i] + float(sample) / 65535.0f) : v[i];
                }
                mx += count * stepQ;
                x = end;
                continue;
            }
            for (; x < end; ++x, ++v) {
                const int64_t inX = mx % kSide;
                const uint16_t sample =
                    g_ == kSide ? cells[inY * kSide + inX] : cells[(g_ * inY / kSide) * g_ + g_ * inX / kSide];
                if (sample != 0)
                    AddLimited(*v, float(sample) / 65535.0f);
                mx += stepQ;
                remainder += stepR;
                if (remainder >= width_) {
                    remainder -= width_;
                    ++mx;
                }
            }
        }
    }

private:
    // The tile's pixels (or its reduced copy), none when it gives no weight. Entries beyond
    // the grid of the list are never reached: the index comes from the grid.
    const uint16_t* Cells(size_t index)
    {
        if (index >= tiles_.size() || !tiles_[index] || !tiles_[index]->HasData())
            return nullptr;
        const std::vector<uint16_t>& pixels = tiles_[index]->GetPixels();
        if (pixels.empty())
            return nullptr;
        if (g_ == kSide)
            return pixels.data();
        auto [it, made] = reduced_.try_emplace(index);
        if (made) {
            std::vector<uint16_t>& cells = it->second;
            cells.resize(size_t(g_) * g_);
            for (int i = 0; i < g_; ++i) {
                const int r0 = kSide * i / g_, r1 = kSide * (i + 1) / g_;
                for (int j = 0; j < g_; ++j) {
                    const int c0 = kSide * j / g_, c1 = kSide * (j + 1) / g_;
                    uint32_t sum = 0;  // at most 65536 values of 65535: fits in 32 bits
                    for (int r = r0; r < r1; ++r)
                        for (int c = c0; c < c1; ++c)
                            sum += pixels[size_t(r) * kSide + size_t(c)];
                    cells[size_t(i) * g_ + size_t(j)] =
                        uint16_t(std::min<uint32_t>(65535, sum / uint32_t((r1 - r0) * (c1 - c0))));
                }
            }
        }
        return it->second.data();
    }

    std::vector<AdjustmentTilePtr>& tiles_;
    int64_t mw_, mh_, width_, height_, across_;
    int g_ = kSide;
    std::unordered_map<size_t, std::vector<uint16_t>> reduced_;
};

// Distance from the origin to the segment a-b.
double SegmentDistance(double ax, double ay, double bx, double by)
{
    const double dx = bx - ax, dy = by - ay;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? -(ax * dx + ay * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(ax + t * dx, ay + t * dy);
}

int16_t ToMask16(double v)
{
    if (std::isnan(v))
        return 0;
    return int16_t(std::clamp(v, -32767.0, 32767.0));
}

}  // namespace

void CAdjustmentLayer::MakeMaskRows(int32_t width, int32_t height, const CXRect& rect, const MaskRowSink& sink)
{
    const int64_t outW = int64_t(rect.right) - rect.left, outH = int64_t(rect.bottom) - rect.top;
    std::vector<float> out(size_t(outW), 0.0f);
    if (width <= 0 || height <= 0) {
        for (int64_t oy = 0; oy < outH; ++oy)
            sink(size_t(oy), out.data());
        return;
    }
    // Pixels outside the image take the nearest pixel inside: compute the row over the
    // columns xa .. xb inside the image, then spread it over the rectangle.
    const int64_t xa = std::clamp<int64_t>(rect.left, 0, width - 1);
    const int64_t xb = std::clamp<int64_t>(int64_t(rect.right) - 1, 0, width - 1);
    std::vector<sEllipse> ellipses;
    for (const CAdjustmentLayerEllipse& e : ellipses_) {
        sEllipse pixelEllipse;
        if (pixelEllipse.Set(e, width, height))
            ellipses.push_back(pixelEllipse);
    }
    std::vector<sGradient> gradients;
    for (const CAdjustmentLayerGradient& g : gradients_) {
        sGradient pixelGradient;
        if (pixelGradient.Set(g, width, height))
            gradients.push_back(pixelGradient);
    }
    sMaskGrid grid;
    std::unique_ptr<CPaintedMask> painted;
    if (!tiles_.empty() && GetMaskGrid(grid))
        painted = std::make_unique<CPaintedMask>(tiles_, grid.mw, grid.mh, width, height);

    // The row inside the image starts at out + lead; the pixels before and after it repeat
    // its first and last values.
    const int64_t lead = std::clamp<int64_t>(xa - rect.left, 0, outW);
    const int64_t inside = std::min<int64_t>(outW - lead, xb - xa + 1);
    std::vector<float> spare(inside < xb - xa + 1 ? size_t(xb - xa + 1) : 0);
    float* row = spare.empty() ? out.data() + lead : spare.data();
    int64_t rowY = -1;
    for (int64_t oy = 0; oy < outH; ++oy) {
        const int64_t y = std::clamp<int64_t>(rect.top + oy, 0, height - 1);
        if (y != rowY) {
            rowY = y;
            std::fill(row, row + (xb - xa + 1), 0.0f);
            for (const sEllipse& e : ellipses)
                e.AddRow(row, xa, xb, double(y));
            for (const sGradient& g : gradients)
                g.AddRow(row, xa, xb, double(y));
            if (painted)
                painted->AddRow(row, xa, xb, y);
            if (!spare.empty())
                std::copy(row, row + inside, out.data() + lead);
            std::fill(out.begin(), out.begin() + lead, row[0]);
            std::fill(out.begin() + lead + inside, out.end(), row[xb - xa]);
        }
        sink(size_t(oy), out.data());
    }
}

std::vector<float> CAdjustmentLayer::CreateMask(int32_t width, int32_t height, const CXRect& rect)
{
    const sMaskArea area(width, height, rect);
    std::vector<float> mask(area.Count());
    if (!mask.empty()) {
        MakeMaskRows(width, height, area.rect, [&](size_t oy, const float* row) {
            std::copy(row, row + area.width, mask.data() + oy * size_t(area.width));
        });
    }
    return mask;
}

std::vector<int16_t> CAdjustmentLayer::CreateMask16(int32_t width, int32_t height, const CXRect& rect)
{
    const sMaskArea area(width, height, rect);
    std::vector<int16_t> mask(area.Count());
    if (!mask.empty()) {
        MakeMaskRows(width, height, area.rect, [&](size_t oy, const float* row) {
            int16_t* out = mask.data() + oy * size_t(area.width);
            for (int64_t x = 0; x < area.width; ++x)
                out[x] = int16_t(row[x] * 32767.0f);
        });
    }
    return mask;
}

bool CAdjustmentLayer::IntersectsRect(int32_t width, int32_t height, const CXRect& rect)
{
    if (width == 0 && height == 0) {
        if (owner_ == nullptr)
            return HasShapesOrTiles();
        width = int32_t(owner_->GetWidth());
        height = int32_t(owner_->GetHeight());
    }
    if (width <= 0 || height <= 0 || (rect.left == 0 && rect.top == 0 && rect.right == 0 && rect.bottom == 0))
        return HasShapesOrTiles();

    const double left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;
    for (const CAdjustmentLayerGradient& g : gradients_) {
        sGradient pg;
        if (!pg.Set(g, width, height))
            continue;
        if (pg.T(left, top) >= 0 || pg.T(right, top) >= 0 || pg.T(left, bottom) >= 0 || pg.T(right, bottom) >= 0)
            return true;
    }
    for (const CAdjustmentLayerEllipse& e : ellipses_) {
        sEllipse pe;
        if (!pe.Set(e, width, height))
            continue;
        const double xs[4] = {left, right + 1, right + 1, left};
        const double ys[4] = {top, top, bottom + 1, bottom + 1};
        double us[4], vs[4];
        bool cornerInside = false, cornerOutside = false;
        for (int i = 0; i < 4; ++i) {
            const double dx = xs[i] - pe.cx, dy = ys[i] - pe.cy;
            us[i] = (dx * pe.cosR - dy * pe.sinR) / pe.rx;
            vs[i] = (dx * pe.sinR + dy * pe.cosR) / pe.ry;
            const double r2 = us[i] * us[i] + vs[i] * vs[i];
            cornerInside |= r2 <= pe.outer * pe.outer;
            cornerOutside |= r2 >= pe.inner * pe.inner;
        }
        if (e.Invert) {
            if (cornerOutside)
                return true;
            continue;
        }
        if (cornerInside)
            return true;
        if (pe.cx >= left && pe.cx <= right + 1 && pe.cy >= top && pe.cy <= bottom + 1)
            return true;
        for (int i = 0; i < 4; ++i) {
            const int j = (i + 1) % 4;
            if (SegmentDistance(us[i], vs[i], us[j], vs[j]) <= pe.outer)
                return true;
        }
    }
    sMaskGrid grid;
    if (!tiles_.empty() && GetMaskGrid(grid)) {
        const int64_t l = std::clamp<int64_t>(rect.left, 0, width - 1), r = std::clamp<int64_t>(rect.right, 0, width - 1);
        const int64_t t = std::clamp<int64_t>(rect.top, 0, height - 1), b = std::clamp<int64_t>(rect.bottom, 0, height - 1);
        const int64_t row0 = grid.mh * t / height / kSide, row1 = grid.mh * b / height / kSide;
        const int64_t col0 = grid.mw * l / width / kSide, col1 = grid.mw * r / width / kSide;
        for (int64_t row = row0; row <= row1; ++row) {
            for (int64_t col = col0; col <= col1; ++col) {
                if (HasTileData(size_t(row * grid.across + col)))
                    return true;
            }
        }
    }
    return false;
}

// ---- parameter masks of a list

std::vector<float> CAdjustmentLayerList::CreateParameterMask(int32_t parameter, int32_t width, int32_t height,
                                                             const CXRect& rect) const
{
    const sMaskArea area(width, height, rect);
    std::vector<float> sum(area.Count(), 0.0f);
    for (const AdjustmentLayerPtr& layer : layers_) {
        if (sum.empty() || !layer->UsesParameter(parameter))
            continue;
        const float amount = float(layer->GetAmount(parameter));
        layer->MakeMaskRows(width, height, area.rect, [&](size_t oy, const float* row) {
            float* out = sum.data() + oy * size_t(area.width);
            for (int64_t x = 0; x < area.width; ++x)
                out[x] += amount * row[x];
        });
    }
    return sum;
}

bool CAdjustmentLayerList::ReducesPaintedTiles(int32_t width, int32_t height) const
{
    if (tileFactor_ == 0 || width <= 0 || height <= 0)
        return false;
    const int64_t mw = width_ / tileFactor_, mh = height_ / tileFactor_;
    return mw >= 1 && mh >= 1 && PaintedDetail(mw, mh, width, height) < kSide;
}

double CAdjustmentLayerList::GetParameterAmount(int32_t parameter) const
{
    double neg = 0, pos = 0;
    for (const AdjustmentLayerPtr& layer : layers_) {
        if (!layer->UsesParameter(parameter))
            continue;
        const double a = layer->GetAmount(parameter);
        if (a < 0)
            neg += a;
        else if (a > 0)
            pos += a;
    }
    double amount;
    if (IsUsedByAtMostOneLayer(parameter))
        amount = neg < 0 ? neg : pos;
    else
        amount = -neg > pos ? -neg : pos;
    return amount / 32767.0;
}

std::vector<int16_t> CAdjustmentLayerList::CreateParameterMask16(int32_t parameter, int32_t width, int32_t height,
                                                                 const CXRect& rect) const
{
    if (IsUsedByAtMostOneLayer(parameter)) {
        for (const AdjustmentLayerPtr& layer : layers_) {
            if (layer->UsesParameter(parameter))
                return layer->CreateMask16(width, height, rect);
        }
        return std::vector<int16_t>(sMaskArea(width, height, rect).Count(), 0);
    }
    const double amount = GetParameterAmount(parameter);
    std::vector<float> sum = CreateParameterMask(parameter, width, height, rect);
    std::vector<int16_t> out(sum.size());
    for (size_t i = 0; i < sum.size(); ++i)
        out[i] = ToMask16(double(sum[i]) / amount);
    return out;
}
