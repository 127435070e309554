// The painted mask of a layer: its tiles with their PNG forms, filling it from an image,
// and the brush.
#include "core/foundation/DebugManager.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/AdjustmentLayerPrivate.h"
#include "core/records/MaskTilePng.h"

#include <algorithm>
#include <cmath>

using namespace AdjustmentLayerDetail;

namespace {

constexpr int kSide = CAdjustmentLayerTile::kSide;

bool AllZero(const std::vector<uint16_t>& pixels)
{
    return std::all_of(pixels.begin(), pixels.end(), [](uint16_t v) { return v == 0; });
}

}  // namespace

// ---- tile

CAdjustmentLayerTile::CAdjustmentLayerTile(std::vector<uint16_t> pixels)
{
    // A vector of another size is dropped and the tile stays empty, so pixels passed in here are
    // kept either as exactly kPixelCount values or not at all.
    if (pixels.size() == kPixelCount)
        pixels_ = std::move(pixels);
    hasData_ = !pixels_.empty();
}

// Only stores the bytes; decoding waits for the first GetPixels. HasData is therefore true for
// every non-empty PNG, before it is known to decode, which is why PaintDab also checks the pixels
// themselves for being empty.
std::shared_ptr<CAdjustmentLayerTile> CAdjustmentLayerTile::FromPng(std::vector<uint8_t> png)
{
    auto tile = std::make_shared<CAdjustmentLayerTile>();
    tile->png_ = std::move(png);
    tile->hasData_ = !tile->png_.empty();
    return tile;
}

const std::vector<uint16_t>& CAdjustmentLayerTile::GetPixels()
{
    // Masks are made on several threads at once: the first decoding runs once, and every
    // caller returns only after it is complete.
    std::call_once(decodeOnce_, [this] {
        if (pixels_.empty() && !png_.empty())
            MaskTilePng::Decode(png_, kSide, kSide, pixels_);
    });
    return pixels_;
}

const std::vector<uint8_t>& CAdjustmentLayerTile::GetPng()
{
    // Once per tile, like the decoding. png_ is tested first: a tile made from PNG returns its
    // stored bytes and this lambda never touches pixels_, which another thread may be decoding at
    // that moment.
    std::call_once(encodeOnce_, [this] {
        if (png_.empty() && !pixels_.empty())
            MaskTilePng::Encode(pixels_, kSide, kSide, png_);
    });
    return png_;
}

// ---- layer: tiles

bool CAdjustmentLayer::GetMaskGrid(sMaskGrid& grid) const
{
    // These checks also keep the divisions below from dividing by zero.
    if (owner_ == nullptr || owner_->GetWidth() == 0 || owner_->GetHeight() == 0 || owner_->GetTileFactor() == 0)
        return false;
    // The remainder is dropped: a width of 1001 with tile factor 4 gives 250 mask pixels. An image
    // smaller than the factor gives 0 and is refused below.
    grid.mw = owner_->GetWidth() / owner_->GetTileFactor();
    grid.mh = owner_->GetHeight() / owner_->GetTileFactor();
    if (grid.mw < 1 || grid.mh < 1)
        return false;
    // Rounds up, so a partly filled last tile counts: a width of kSide gives 1 tile, kSide + 1
    // gives 2.
    grid.across = (grid.mw - 1) / kSide + 1;
    grid.down = (grid.mh - 1) / kSide + 1;
    return true;
}

bool CAdjustmentLayer::HasTileData(size_t index) const
{
    return index < tiles_.size() && tiles_[index] && tiles_[index]->HasData();
}

// Null only for an index outside the list. An empty slot gets a new tile without data, so a caller
// must still expect the returned tile's pixels to be empty.
AdjustmentTilePtr CAdjustmentLayer::GetTilePixels(size_t index)
{
    if (index >= tiles_.size())
        return nullptr;
    if (!tiles_[index])
        tiles_[index] = std::make_shared<CAdjustmentLayerTile>();
    // Called for its effect: the pixels are decoded before the tile is handed out.
    tiles_[index]->GetPixels();
    return tiles_[index];
}

std::vector<uint8_t> CAdjustmentLayer::GetTilePng(size_t index)
{
    if (index >= tiles_.size())
        return {};
    if (!tiles_[index])
        tiles_[index] = std::make_shared<CAdjustmentLayerTile>();
    return tiles_[index]->GetPng();
}

// Expects one value per mask pixel, row by row, mw x mh in all; any other size is logged and
// leaves the old tiles in place. The new list is built beside the old one and replaces it only
// when complete.
void CAdjustmentLayer::SetMaskImage(const std::vector<uint16_t>& image)
{
    sMaskGrid grid;
    if (!GetMaskGrid(grid) || uint64_t(grid.mw) * uint64_t(grid.mh) != image.size()) {
        DebugLog("Error! CAdjustmentLayer::SetMaskImage() %zu values do not fit the painted mask", image.size());
        return;
    }
    std::vector<AdjustmentTilePtr> tiles(grid.Count());
    for (int64_t row = 0; row < grid.down; ++row) {
        for (int64_t column = 0; column < grid.across; ++column) {
            std::vector<uint16_t> pixels;
            // Tiles at the right and bottom edge are cut at the mask's border; their positions
            // beyond it stay 0.
            int64_t y1 = std::min<int64_t>(grid.mh, (row + 1) * kSide);
            int64_t x1 = std::min<int64_t>(grid.mw, (column + 1) * kSide);
            for (int64_t y = row * kSide; y < y1; ++y) {
                for (int64_t x = column * kSide; x < x1; ++x) {
                    uint16_t value = image[size_t(y * grid.mw + x)];
                    if (value == 0)
                        continue;
                    // Memory is taken only at the first value other than 0, so an area without
                    // weight keeps a null slot, as it does after a brush stroke.
                    if (pixels.empty())
                        pixels.assign(CAdjustmentLayerTile::kPixelCount, 0);
                    pixels[size_t((y % kSide) * kSide + x % kSide)] = value;
                }
            }
            if (!pixels.empty())
                tiles[size_t(row * grid.across + column)] = std::make_shared<CAdjustmentLayerTile>(std::move(pixels));
        }
    }
    tiles_ = std::move(tiles);
    Changed();
}

void CAdjustmentLayer::ClearTiles()
{
    // The list shrinks to no entries, not to null slots; AddStrokePoint sizes it again before
    // painting.
    tiles_.clear();
    Changed();
}

// ---- layer: the brush

struct CAdjustmentLayer::sBrush {
    double rm = 0;       // radius in mask pixels
    double ro = 0;       // outer radius: (1 + feather) rm
    double ri = 0;       // inner radius: (1 - feather) rm
    double feather = 0;  // 0 .. 1
    double step = 0;     // added per dab at full weight: a tenth of 65535 at flow 1, negated to erase
    bool erase = false;
};

// Adds a point, in image pixels, to the current stroke and paints the dabs that the longer path
// now allows. The first point paints at once; later ones go through the walk along the stored
// points. Dabs collect in work, and the changed tiles are put back together at the end. EndStroke
// must separate two strokes.
void CAdjustmentLayer::AddStrokePoint(const CTemplatePoint<double>& point, bool erase, double radius, double feather,
                                      double flow)
{
    if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(radius) || !std::isfinite(feather) ||
        !std::isfinite(flow)) {
        DebugLog("Error! CAdjustmentLayer::AddStrokePoint() point or brush value is not a number");
        return;
    }
    // A point far outside the image paints nothing; keeping it would only stretch the walk
    // along the stroke over dabs that all miss the mask.
    if (owner_ != nullptr) {
        // For an image of 4000 x 3000 and radius 100 the margin is 4200, so x may lie within -4200
        // .. 8200. The absolute value matters because a negative radius is turned away only
        // further down.
        double margin = double(std::max(owner_->GetWidth(), owner_->GetHeight())) + 2 * std::abs(radius);
        if (point.x < -margin || point.y < -margin || point.x > owner_->GetWidth() + margin ||
            point.y > owner_->GetHeight() + margin)
            return;
    }
    // Stored before the remaining checks, so the point belongs to the stroke's path even when this
    // call paints nothing.
    strokePoints_.push_back(point);
    sMaskGrid grid;
    if (radius < 1 || !GetMaskGrid(grid))
        return;
    if (grid.Count() > kMaxPaintedTiles) {
        DebugLog("Error! CAdjustmentLayer::AddStrokePoint() a painted mask of %lld x %lld pixels is too large",
                 static_cast<long long>(grid.mw), static_cast<long long>(grid.mh));
        return;
    }
    // PaintDab indexes tiles_ without a check of its own and relies on this size.
    if (tiles_.size() < grid.Count())
        tiles_.resize(grid.Count());

    // Brush radii and dab centres are divided by t into mask pixels, while the stroke points, s
    // and strokeDistance_ stay in image pixels.
    const double t = owner_->GetTileFactor();
    sBrush brush;
    brush.feather = ClampFeather(feather);
    brush.rm = radius / t;
    brush.ro = (1 + brush.feather) * brush.rm;
    brush.ri = (1 - brush.feather) * brush.rm;
    brush.step = flow * 65535.0 / 10.0 * (erase ? -1 : 1);
    brush.erase = erase;
    const double s = std::max(0.5f, float(radius / 10));  // dab spacing in image pixels

    TileWork work;
    if (strokePoints_.size() == 1) {
        // A distance of 0 means that the stroke has painted nothing yet.
        if (strokeDistance_ == 0) {
            PaintDab(point.x / t, point.y / t, brush, grid, work);
            strokeDistance_ = s;
        }
    } else {
        // Dabs lie 2 s apart along the stroke; points before the segment of the next dab go.
        for (;;) {
            // Finds the first segment whose end reaches strokeDistance_ + s along the path, with
            // before as the path length up to its start.
            double summed = 0;
            size_t segment = strokePoints_.size();
            double before = 0, length = 0;
            for (size_t i = 0; i + 1 < strokePoints_.size(); ++i) {
                const auto& a = strokePoints_[i];
                const auto& b = strokePoints_[i + 1];
                double l = std::hypot(b.x - a.x, b.y - a.y);
                if (summed + l >= strokeDistance_ + s) {
                    segment = i;
                    before = summed;
                    length = l;
                    break;
                }
                summed += l;
            }
            // With no segment reaching far enough, the remaining points and distance wait for the
            // next call. The length limit also keeps the division for f away from segments of
            // almost no length.
            if (segment == strokePoints_.size() || length <= 0.1)
                break;
            // The start point of the found segment stays, so at least two points remain and a
            // running stroke does not fall back into the single-point branch.
            strokePoints_.erase(strokePoints_.begin(), strokePoints_.begin() + std::ptrdiff_t(segment));
            // Distances count from the first stored point, so the length of the erased points is
            // subtracted. With s 10, strokeDistance_ 30 and segments of 25 and 40, the second is
            // found with before 25; the new distance is 30 + 20 - 25 = 25 and f is 25 / 40 =
            // 0.625.
            strokeDistance_ = strokeDistance_ + 2 * s - before;
            const auto& a = strokePoints_[0];
            const auto& b = strokePoints_[1];
            double f = strokeDistance_ / length;
            PaintDab((a.x + (b.x - a.x) * f) / t, (a.y + (b.y - a.y) * f) / t, brush, grid, work);
        }
    }
    if (work.empty())
        return;
    // A changed tile is replaced by a new object, not edited: the old one may already have encoded
    // its PNG, which happens only once, and whoever still holds it keeps the pixels it had.
    for (auto& [index, pixels] : work) {
        // A tile left without weight is no tile at all.
        tiles_[index] = AllZero(pixels) ? nullptr : std::make_shared<CAdjustmentLayerTile>(std::move(pixels));
    }
    Changed();
}

// Paints one round dab, centre and radii in mask pixels. Each row is cut to the chord of the outer
// circle, the chord is split at tile borders, and each piece changes a copy of its tile in work. A
// tile already in work is changed further, so overlapping dabs of one call add up.
void CAdjustmentLayer::PaintDab(double cx, double cy, const sBrush& brush, const sMaskGrid& grid, TileWork& work)
{
    // The limits differ on purpose: the first row may become mh and the last row -1, so a dab
    // wholly above or below the mask gives an empty range instead of painting the border row.
    // Clamping before the conversion also keeps huge values out of the integer cast.
    const int64_t firstRow = std::max<int64_t>(0, ClampToInt(std::trunc(cy - brush.ro), 0, grid.mh));
    const int64_t lastRow = std::min<int64_t>(ClampToInt(std::ceil(cy + brush.ro), -1, grid.mh), grid.mh - 1);
    for (int64_t y = firstRow; y <= lastRow; ++y) {
        const double dy = double(y) - cy;
        // Half the chord squared: with ro 10 and dy 6 it is 64, so the row reaches 8 pixels to
        // each side of cx.
        const double q = brush.ro * brush.ro - dy * dy;
        if (q <= 0)
            continue;
        const double half = std::sqrt(q);
        // The span is limited to the mask on both sides: a dab beside the mask paints nothing.
        const int64_t x0 = std::max<int64_t>(0, ClampToInt(std::trunc(cx - half), 0, grid.mw));
        const int64_t x1 = std::min<int64_t>(ClampToInt(std::ceil(cx + half), -1, grid.mw), grid.mw - 1);
        if (x1 < x0)
            continue;
        // Pixels inside the inner chord take the full step; none when the row misses it.
        int64_t in0 = 1, in1 = 0;
        const double qi = brush.ri * brush.ri - dy * dy;
        if (qi >= 0) {
            const double hi = std::sqrt(qi);
            // Strictly inside: with feather 0 a pixel at exactly the radius is outside.
            in0 = ClampToInt(std::floor(cx - hi) + 1, -1, grid.mw);
            // With cx 20 and hi 5 the full-step pixels are 16 .. 24; 15 and 25 go through the
            // distance formula below.
            in1 = ClampToInt(std::ceil(cx + hi) - 1, -1, grid.mw);
        }
        const size_t tileRow = size_t(y / kSide);
        // Each pass handles the part of the span within one tile. The loop header does not advance
        // tx0, so every path through the body must set it to tx1 + 1.
        for (int64_t tx0 = x0; tx0 <= x1;) {
            const int64_t column = tx0 / kSide;
            const int64_t tx1 = std::min<int64_t>(x1, (column + 1) * kSide - 1);
            const size_t index = tileRow * size_t(grid.across) + size_t(column);
            const size_t rowStart = size_t(y % kSide) * kSide;
            auto found = work.find(index);
            if (found == work.end()) {
                const AdjustmentTilePtr& tile = tiles_[index];
                const bool hasData = tile && tile->HasData();
                // Where there is no weight, erasing has nothing to take away, so no tile is
                // copied.
                if (brush.erase && !hasData) {
                    tx0 = tx1 + 1;
                    continue;
                }
                const std::vector<uint16_t>* pixels = hasData ? &tile->GetPixels() : nullptr;
                // A run already at 65535 gains nothing from a positive step. Skipping it here
                // avoids copying the tile for this run alone.
                if (!brush.erase && pixels != nullptr && !pixels->empty() &&
                    std::all_of(pixels->begin() + std::ptrdiff_t(rowStart + size_t(tx0 % kSide)),
                                pixels->begin() + std::ptrdiff_t(rowStart + size_t(tx1 % kSide) + 1),
                                [](uint16_t v) { return v == 65535; })) {
                    tx0 = tx1 + 1;
                    continue;
                }
                // The copy starts from zeros when the tile has no data or its pixels came out
                // empty.
                std::vector<uint16_t> copy = pixels != nullptr && !pixels->empty()
                                                 ? *pixels
                                                 : std::vector<uint16_t>(CAdjustmentLayerTile::kPixelCount, 0);
                found = work.emplace(index, std::move(copy)).first;
            }
            uint16_t* row = found->second.data() + rowStart;
            for (int64_t x = tx0; x <= tx1; ++x) {
                double e;
                if (x >= in0 && x <= in1) {
                    e = 1;
                } else {
                    const double d = std::hypot(double(x) - cx, dy);
                    // The weight falls in a straight line from 1 at the inner radius to 0 at the
                    // outer. With rm 10 and feather 0.5, a distance of 5 gives 1, 10 gives 0.5 and
                    // 15 gives 0.
                    if (brush.feather > 0)
                        e = std::min(1.0, std::max(0.0, 1 - (d / brush.rm - (1 - brush.feather)) / (2 * brush.feather)));
                    else
                        e = d < brush.rm ? 1 : 0;  // a hard edge: the outer radius itself is outside
                }
                uint16_t& v = row[x % kSide];
                // The conversion drops the fraction. At flow 1 the step is 6553.5, so each full
                // dab adds 6553 and the eleventh reaches 65535, while erasing takes off 6554 and
                // gets from 65535 to 0 in ten.
                v = uint16_t(std::clamp(double(v) + e * brush.step, 0.0, 65535.0));
            }
            tx0 = tx1 + 1;
        }
    }
}

// Must run between strokes. With the old points left, the next stroke would be joined to the last
// by a line of dabs; with the old distance left, its first point would paint nothing.
void CAdjustmentLayer::EndStroke()
{
    strokePoints_.clear();
    strokeDistance_ = 0;
}
