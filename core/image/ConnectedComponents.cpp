/*
 * Labels the connected foreground pixels of a binary image, measures every object, and offers
 * selection and queries on the result. Labelling makes provisional labels in a first raster pass,
 * merges touching ones in a union-find forest, then writes final labels and features in a second
 * pass. Final labels start at 2, with 0 as background, and index the feature table directly, so
 * pixels, table and object counts must change together. Selection rewrites all three through a
 * lookup table, while the size and extent queries read the table alone and thus need a labelled
 * image first.
 */
#include "core/image/ConnectedComponents.h"

#include "core/foundation/DebugManager.h"
#include "core/image/LabelImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace {

// Pixels one labelling may hold: the provisional labels take four bytes each.
constexpr int64_t kMaxPixels = int64_t(1) << 30;

// Follows parents up to the root, which is its own parent, and points each visited node at its
// grandparent on the way, so later searches take fewer steps. The loop ends because Join links a
// root only to a smaller label.
uint32_t Find(std::vector<uint32_t>& parent, uint32_t x)
{
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// The smaller root becomes the parent: joining sets 2 and 5 sets parent[5] to 2. Labels already in
// one set have equal roots, and nothing changes.
void Join(std::vector<uint32_t>& parent, uint32_t a, uint32_t b)
{
    a = Find(parent, a);
    b = Find(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

double Seconds(clock_t ticks)
{
    return double(ticks) / CLOCKS_PER_SEC;
}

}  // namespace

CConnectedComponents::CConnectedComponents(int32_t maxCycles, int32_t capacity)
    : fMaxcycles(maxCycles), fCleqsize(capacity)
{
    // The debug values are read once here, so changing them later has no effect on an existing
    // object.
    fTimecc = int32_t(GetDebugValue("Timecc"));
    fLogcc = int32_t(GetDebugValue("Logcc"));
    if (capacity <= 0)
        DebugTrace("CConnectedComponents::CConnectedComponents() fCleqsize=%d", capacity);
}

// Labelize_binary fills both buffers anew on each run that gets past its checks, so this call is
// not needed between images.
void CConnectedComponents::ResetCleq()
{
    parent_.clear();
    provisional_.clear();
    fSaturated = false;
    fLastLine = 0;
}

// Replaces the nonzero pixels of a 16-bit image with object labels, in place. Returns 0 on success
// and also for an image that is empty, of another type or all black; -1 means a refusal for a
// capacity that is not positive, too many pixels or too many objects.
int32_t CConnectedComponents::Labelize_binary(CLabelImage& image)
{
    if (fCleqsize <= 0)
        return -1;
    const int32_t w = image.fWidth, h = image.fHeight;
    const int64_t pixels = image.GetPixelCount();
    if (pixels <= 0 || image.fType != 1)
        return 0;
    if (pixels > kMaxPixels) {
        DebugTrace("Labelize_binary: %d x %d pixels are too many to label", w, h);
        return -1;
    }
    const clock_t start = std::clock();
    // First pass: provisional labels, each new one its own set; neighbours up and left join.
    provisional_.assign(size_t(pixels), 0);
    // Entry 0 stands for the background, so the first provisional label is 1 and a size of 1 after
    // the pass means that no foreground pixel was found.
    parent_.assign(1, 0);
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* row = image.GetLabelRow(y);
        uint32_t* p = provisional_.data() + size_t(y) * w;
        const uint32_t* above = y > 0 ? p - w : nullptr;
        for (int32_t x = 0; x < w; ++x) {
            if (row[x] == 0)
                continue;
            // Looking up and left alone joins pixels that share a side; two pixels touching just
            // at a corner become separate objects.
            const uint32_t up = above != nullptr ? above[x] : 0;
            const uint32_t left = x > 0 ? p[x - 1] : 0;
            if (up == 0 && left == 0) {
                const uint32_t label = uint32_t(parent_.size());
                parent_.push_back(label);
                p[x] = label;
            } else if (up != 0 && left != 0) {
                // Either label would do, since Join records that both belong to one set. In a U
                // shape with rows 1 0 1 and 1 1 1, the arms start as labels 1 and 2; the last
                // pixel sees left 1 and up 2 and merges them.
                p[x] = left;
                if (up != left)
                    Join(parent_, up, left);
            } else {
                p[x] = up != 0 ? up : left;
            }
        }
    }
    const clock_t searched = std::clock();
    if (parent_.size() == 1) {
        if (fTimecc != 0)
            DebugTrace("SearchAndClassify %f", Seconds(searched - start));
        return 0;  // all black: no objects, no table
    }
    // The final label of each set: 2, 3, ... in the raster order of the set's first pixel.
    std::vector<uint32_t> final(parent_.size(), 0);
    uint32_t next = 2;
    for (int64_t i = 0; i < pixels; ++i) {
        const uint32_t label = provisional_[size_t(i)];
        if (label == 0)
            continue;
        const uint32_t root = Find(parent_, label);
        if (final[root] == 0)
            final[root] = next++;
        // Stored for the provisional label too, so the second pass gets its final label with one
        // lookup and no search for the root.
        final[label] = final[root];
    }
    const int32_t objects = int32_t(next - 2);
    const clock_t reduced = std::clock();
    // Tested before any pixel is written, so a refused image still holds its binary input.
    if (objects > kMaxObjects) {
        DebugTrace("Labelize_binary: %d objects, more than the %d labels of the image", objects, kMaxObjects);
        DebugTrace("Labelize_binary:  err = %d ", -1);
        return -1;
    }
    // Second pass: final labels and the features of every label.
    const int32_t n = objects + 2;
    std::vector<sCcFeatures> table(size_t(n) + 2);
    for (int32_t i = 0; i < n; ++i) {
        // Start values outside the image, so the first pixel of a label replaces all four
        // extremes.
        table[size_t(i)].topY = h;
        table[size_t(i)].leftX = w;
        table[size_t(i)].rightX = -1;
        table[size_t(i)].bottomY = -1;
    }
    for (int32_t y = 0; y < h; ++y) {
        uint16_t* row = image.GetLabelRow(y);
        // Neighbours are tested in the provisional labels, which stay unchanged while the image
        // rows are being overwritten.
        const uint32_t* p = provisional_.data() + size_t(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t label = p[x] != 0 ? final[p[x]] : 0;
            row[x] = uint16_t(label);
            sCcFeatures& f = table[label];
            ++f.size;
            f.gravityX += x;
            f.gravityY += y;
            f.deviationX += double(x) * x;
            f.deviationY += double(y) * y;
            const bool on = p[x] != 0;
            // A side beyond the image edge counts as background. A lone object pixel therefore
            // gets a wetSurface of 4 even in a corner, while the background gains 1 for each of
            // its pixels beside it: 4 in the interior, 2 in the corner.
            const bool neighbours[4] = {y > 0 && p[x - w] != 0, x > 0 && p[x - 1] != 0, y + 1 < h && p[x + w] != 0,
                                        x + 1 < w && p[x + 1] != 0};
            for (bool other : neighbours)
                f.wetSurface += on ? !other : other;
            // The strict comparisons keep the first pixel in raster order on a tie, so bottomX is
            // the leftmost pixel of the lowest row and rightY the highest row that reaches the
            // right extreme.
            if (y > f.bottomY) {
                f.bottomX = x;
                f.bottomY = y;
            }
            if (y < f.topY) {
                f.topX = x;
                f.topY = y;
            }
            if (x > f.rightX) {
                f.rightX = x;
                f.rightY = y;
            }
            if (x < f.leftX) {
                f.leftX = x;
                f.leftY = y;
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        sCcFeatures& f = table[size_t(i)];
        if (f.size > 0) {
            const double count = f.size;
            f.gravityX /= count;
            f.gravityY /= count;
            // Needs gravityX already divided by the count. Columns 3, 4, 5 sum to 12 and their
            // squares to 50, giving sqrt(50 / 3 - 16), about 0.82. The limit at 0 keeps a rounding
            // error from producing a NaN.
            f.deviationX = std::sqrt(std::max(0.0, f.deviationX / count - f.gravityX * f.gravityX));
            f.deviationY = std::sqrt(std::max(0.0, f.deviationY / count - f.gravityY * f.gravityY));
            if (i == 1 && fLogcc > 0)
                DebugTrace("object=%d has size %d pixels, image badly labeled", i, f.size);
        } else if (i != 1 && fLogcc > 0) {
            DebugTrace("object=%d has size %d pixels", i, f.size);
        }
    }
    image.SetCC_Stats(std::move(table));
    image.fNobjtot = n;
    image.fNobjreal = objects;
    image.fMaxLabel = objects + 1;
    image.fLabelStep = 1;
    image.fDirty = 0;
    fSaturated = false;
    fLastLine = 0;
    if (fTimecc != 0)
        DebugTrace("Labelize_binary: totSearch=%fs totReduce=%fs totrelabel=%fs Grand total %fs",
                   Seconds(searched - start), Seconds(reduced - searched), Seconds(std::clock() - reduced),
                   Seconds(std::clock() - start));
    return 0;
}

// Keeps the listed objects and turns the others into background. A step of -1 leaves the kept
// labels and the feature table as they are; a positive step renumbers in list order as 2, 2 +
// step, and so on, and rebuilds the table to match. Returns 0, or -1 when refused.
int32_t CConnectedComponents::Select_objs(CLabelImage& image, const int32_t* objects, int32_t count, int32_t step)
{
    if (objects == nullptr) {
        if (fLogcc != 0)
            DebugTrace("Select_objs : objlist NULL");
        // A null list empties the image, unlike the refusals below, which leave it as it was.
        image.Clear();
        return -1;
    }
    if (count < 0 || image.fNobjreal < count) {
        if (fLogcc != 0)
            DebugTrace("Select_objs: objects known=%d; objects to select=%d", image.fNobjreal, count);
        return -1;
    }
    const int64_t pixels = image.GetPixelCount();
    if (pixels <= 0) {
        if (fLogcc != 0)
            DebugTrace("Select_objs : nbpix %d", int32_t(pixels));
        return -1;
    }
    // Renumbered labels must stay 16-bit: the last one is 2 + (count - 1) * step.
    if (step == 0 || step < -1 || (step > 0 && count > 0 && 2 + int64_t(count - 1) * step > 65535)) {
        DebugTrace("Select_objs: step %d for %d objects passes label 65535", step, count);
        return -1;
    }
    // Saved before fNobjtot is replaced below, because the pixel loop at the end still meets the
    // old labels and must test them against the old count.
    const int32_t total = image.fNobjtot;
    // Zero is the default target, so each object not listed becomes background. At least two
    // entries are needed for the write to lut[1].
    std::vector<int32_t> lut(size_t(std::max(total, 2)), 0);
    lut[1] = 1;
    if (step == -1) {
        for (int32_t i = 0; i < count; ++i) {
            if (objects[i] >= 0 && objects[i] < total)
                lut[size_t(objects[i])] = objects[i];
            else
                DebugTrace("Select_objs: obj=%d numTotObjects=%d", objects[i], total);
        }
        image.fMaxLabel = total - 1;
    } else {
        // Large enough for the last label: step 10 and 3 objects give labels 2, 12 and 22 in 32
        // records. Records between the labels stay at their initial values.
        const size_t records = size_t(step) * size_t(count) + 2;
        std::vector<sCcFeatures> table(records);
        const uint32_t blockSize = image.fNBStatsSize;
        std::vector<uint8_t> block(blockSize != 0 ? records * blockSize : 0);
        int32_t last = 1;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t label = 2 + i * step;
            last = label;
            const int32_t old = objects[i];
            if (old < 0 || old >= total) {
                DebugTrace("Select_objs: obj=%d numTotObjects=%d", old, total);
                // The skipped entry still uses up its label, so the objects after it keep the
                // number their list position gives.
                continue;
            }
            // If an object is listed twice, its pixels take the later label, while the records of
            // both labels receive its features.
            lut[size_t(old)] = label;
            if (size_t(old) < image.fCC_stats.size())
                table[size_t(label)] = image.fCC_stats[size_t(old)];
            if (blockSize != 0 && (size_t(old) + 1) * blockSize <= image.fNBStats.size())
                std::memcpy(block.data() + size_t(label) * blockSize, image.fNBStats.data() + size_t(old) * blockSize,
                            blockSize);
        }
        // The old tables are replaced after the loop because it copies records out of them.
        image.SetCC_Stats(std::move(table));
        image.fNBStats = std::move(block);
        image.fMaxLabel = last;
        image.fLabelStep = step;
        // One past the last label (the spaced count s * count + 1 would name the last label
        // itself for a step of 1).
        image.fNobjtot = std::max(step * count + 1, last + 1);
    }
    image.fNobjreal = count;
    int64_t unknown = 0;
    for (int32_t y = 0; y < image.fHeight; ++y) {
        uint16_t* row = image.GetLabelRow(y);
        for (int32_t x = 0; x < image.fWidth; ++x) {
            if (row[x] < total)
                row[x] = uint16_t(lut[row[x]]);
            else
                ++unknown;
        }
    }
    if (unknown != 0)
        DebugTrace("Select_objs: %lld pixels with labels at or above numTotObjects=%d left as they were",
                   static_cast<long long>(unknown), total);
    return 0;
}

std::vector<int32_t> CConnectedComponents::Find_Objects_By_Size(const CLabelImage& image, int32_t minimum,
                                                                int32_t maximum, int32_t* count)
{
    std::vector<int32_t> found;
    if (image.fNobjreal <= 0)
        return found;
    if (count != nullptr)
        *count = 0;
    // The table can be longer than fNobjtot, as Labelize_binary leaves two spare records at its
    // end; the smaller number keeps the search within both. Both size limits are inclusive, and
    // labels come out in ascending order.
    const int32_t labels = std::min<int32_t>(image.fNobjtot, int32_t(image.fCC_stats.size()));
    for (int32_t label = 2; label < labels; ++label) {
        const int32_t size = image.fCC_stats[size_t(label)].size;
        if (size >= minimum && size <= maximum)
            found.push_back(label);
    }
    if (count != nullptr)
        *count = int32_t(found.size());
    return found;
}

// Finds the box that encloses the chosen objects: extents 3..7 and 5..12 give left 3 and right 12.
// Listed labels outside the table are dropped silently. The four output pointers must be valid,
// and on a return of -1 nothing is written to them.
int32_t CConnectedComponents::get_extreme_obj_coor(const sCcFeatures* table, int32_t labels, const int32_t* objects,
                                                   int32_t count, int32_t* left, int32_t* right, int32_t* top,
                                                   int32_t* bottom)
{
    if (table == nullptr) {
        DebugTrace("get_extreme_obj_coor: objects stats NULL");
        return -1;
    }
    if (labels <= 0) {
        DebugTrace("get_extreme_obj_coor: nobjs %d", labels);
        return -1;
    }
    std::vector<int32_t> chosen;
    if (objects != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            if (objects[i] >= 0 && objects[i] < labels)
                chosen.push_back(objects[i]);
        }
    } else {
        for (int32_t label = 2; label < std::max(labels, 3); ++label)
            chosen.push_back(label);
    }
    if (chosen.empty())
        return -1;
    // Reversed limits, so the first record replaces all four; the check for an empty choice above
    // keeps them from reaching the caller.
    int32_t l = INT32_MAX, r = INT32_MIN, t = INT32_MAX, b = INT32_MIN;
    for (int32_t label : chosen) {
        const sCcFeatures& f = table[label];
        l = std::min(l, f.leftX);
        r = std::max(r, f.rightX);
        t = std::min(t, f.topY);
        b = std::max(b, f.bottomY);
    }
    *left = l;
    *right = r;
    *top = t;
    *bottom = b;
    if (fLogcc > 8)
        DebugTrace("get_extreme_obj_coor: left=%d, right=%d, top=%d, bottom=%d", l, r, t, b);
    return 0;
}

bool CConnectedComponents::IsObjectInList(int32_t label, int32_t count, const int32_t* objects)
{
    // No list means no restriction, so every label counts as listed, whereas an empty list
    // contains none.
    if (objects == nullptr)
        return true;
    // A negative count is taken as 0, which keeps the end of the search range from lying before
    // its start.
    return std::find(objects, objects + std::max(count, 0), label) != objects + std::max(count, 0);
}
