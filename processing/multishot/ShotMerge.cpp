// Adding the shots of a multi-shot capture: each shot goes into its own channel of the
// multi-channel image and, with an RGB buffer set, its samples into the merged pixels that
// its sensor position and the capture's orientation give them; the last shot hands the
// results to its record.
#include "processing/multishot/MultiShot.h"

#include "camera/control/CameraServices.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/RawImageBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// (v + offset) x mul / div in 64 bits (the gain only with a positive divisor), limited to
// 0 .. 0xFFFE.
inline uint16_t Level(int64_t v, int32_t offset, int32_t mul, int32_t div)
{
    int64_t value = v + offset;
    if (div > 0)
        value = value * mul / div;
    // The upper limit stops one short of kEmpty, so a levelled sample is never taken for an
    // unfilled slot. With v 1000, offset -24 and gain 3 / 2 the result is 976 * 3 / 2 = 1464; an
    // offset that takes the value below zero gives 0.
    return uint16_t(std::clamp<int64_t>(value, 0, CMultiShot::kMaxValue));
}

// A shot's orientation as the nearest quarter turn: 0, 90, 180 or 270.
int32_t QuarterTurn(int32_t degrees)
{
    // The second modulo brings negative angles into 0..359: -90 gives -45, then 315, and ends as
    // 270. Halves round up, so 44 becomes 0 and 45 becomes 90.
    int32_t turned = ((degrees + 45) % 360 + 360) % 360;
    return turned / 90 * 90;
}

// The merged row and column of a sensor sample and the step per sensor column.
struct sPlacement {
    int64_t row0 = 0, col0 = 0, rowStep = 0, colStep = 0;
};

// x0 and y0 are the sample's place in the unturned merged image, while width and height are those
// of the buffer as it is stored, after the turn. At 90 degrees a sensor row becomes a merged
// column counted from the right edge: with width 100, y0 = 0 lands in column 99, and each sensor
// column moves `scale` rows down.
sPlacement Place(int32_t orientation, int64_t x0, int64_t y0, int32_t scale, int32_t width, int32_t height)
{
    switch (orientation) {
    case 90: return {x0, width - 1 - y0, scale, 0};
    case 180: return {height - 1 - y0, width - 1 - x0, 0, -scale};
    case 270: return {height - 1 - x0, y0, -scale, 0};
    default: return {y0, x0, 0, scale};
    }
}

}  // namespace

// Tells whether every sample of the current shot lands inside the RGB buffer. MergeShot calls it
// before its first write and relies on it for the target index. An empty row or column range
// passes, since nothing is then written.
bool CMultiShot::CheckShotGeometry(const CRawImageBuffer& shot, int32_t orientation, int32_t firstRow,
                                   int32_t lastRow, int32_t firstCol, int32_t lastCol, int32_t top,
                                   int32_t left) const
{
    if (fBuffer == nullptr || firstRow >= lastRow || firstCol >= lastCol)
        return true;
    // The stride counts 16-bit samples, three to a pixel, and may be larger than the row needs.
    if (fWidth <= 0 || fHeight <= 0 || fLineStride < 3 * fWidth) {
        DebugLog("Error! CMultiShot::MergeShot() buffer of %d x %d with %d samples a row", int(fWidth), int(fHeight),
                 int(fLineStride));
        return false;
    }
    static_cast<void>(shot);
    const sShotPosition& p = fPixelPos[fShotIndex];
    // Placement is linear in row and column: the two far corners bound every sample.
    for (int32_t r : {firstRow, lastRow - 1}) {
        // These are the formulas MergeShot uses for its rows; a change to the placement has to be
        // made in both places.
        const int64_t y0 = int64_t(r - top) * fScale + p.y;
        const int64_t x0 = int64_t(firstCol - left) * fScale + p.x;
        const sPlacement at = Place(orientation, x0, y0, fScale, fWidth, fHeight);
        // Zero steps is the first column and the other value the last one, so both rows are tested
        // at both ends.
        for (int64_t steps : {int64_t(0), int64_t(lastCol - 1 - firstCol)}) {
            const int64_t row = at.row0 + steps * at.rowStep, col = at.col0 + steps * at.colStep;
            if (row < 0 || row >= fHeight || col < 0 || col >= fWidth) {
                DebugLog("Error! CMultiShot::MergeShot() shot %d lands at row %lld column %lld outside the buffer of "
                         "%d x %d",
                         int(fShotIndex), (long long)row, (long long)col, int(fWidth), int(fHeight));
                return false;
            }
        }
    }
    return true;
}

// Bottom and right are exclusive and may equal the shot's size; an empty area is refused as well.
bool CMultiShot::ActiveAreaInside(const CRawImageBuffer& shot) const
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    shot.GetActiveArea(&top, &left, &bottom, &right);
    if (top >= 0 && left >= 0 && bottom <= shot.GetHeight() && right <= shot.GetWidth() && top < bottom &&
        left < right)
        return true;
    DebugLog("Error! CMultiShot shot %d active area %d %d %d %d outside its %d x %d", int(fShotIndex), int(left),
             int(top), int(right), int(bottom), int(shot.GetWidth()), int(shot.GetHeight()));
    return false;
}

// Copies the shot into channel fShotIndex of the multi-channel image and then, with an RGB buffer
// set, writes each sample that falls inside the merged area into its pixel. Red and blue are
// stored directly, while the green slot is shared: a diagonal shot averages its green with the one
// already there. The index is left for AddShot to advance. On cancel it returns false with the
// finished rows still in the buffer.
bool CMultiShot::MergeShot(CRawImageBuffer* shot, CProgress* progress, bool skipGreenCheck)
{
    // One target is enough: a capture may run with the multi-channel image alone, the RGB buffer
    // alone or both.
    if (shot == nullptr || fShotIndex >= fShotCount || (!fFullImage && fBuffer == nullptr)) {
        DebugLog("Error! CMultiShot::MergeShot() shot %p index %d of %d, image %p buffer %p", static_cast<void*>(shot),
                 int(fShotIndex), int(fShotCount), static_cast<void*>(fFullImage.get()), static_cast<void*>(fBuffer));
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const uint16_t* plane = shot->GetRawPlane();
    const int32_t shotWidth = shot->GetWidth(), shotHeight = shot->GetHeight();
    if (plane == nullptr || shotWidth <= 0 || shotHeight <= 0) {
        DebugLog("Error! CMultiShot::MergeShot() shot %d has no samples", int(fShotIndex));
        return false;
    }
    if (!ActiveAreaInside(*shot))
        return false;
    if (fFullImage) {
        // AddShot reads the same key on the first shot and then makes the image 84 smaller in
        // width and height, so the key has to keep its state for the whole capture.
        const bool margin = IsDebugKeySet("Old6Margin");
        if (!fFullImage->MergeChannel(fShotIndex, plane, shotWidth, shotHeight, margin ? 42 : 0, margin ? 4 : 0)) {
            DebugLog("Error! CMultiShot::MergeShot() shot %d does not fit the multi-channel image", int(fShotIndex));
            return false;
        }
        if (fDumpMulti >= 2)
            fFullImage->DumpRaw("6ChanImg");
        // Index 3 is the fourth shot, the first moment at which channels 0 to 3, which CheckGreen
        // compares, are all filled. With an RGB buffer the loop below counts the bad greens
        // instead.
        if (!skipGreenCheck && fBuffer == nullptr && fShotIndex == 3)
            CheckGreen(*shot);
        if (fBuffer == nullptr)
            return true;
    }

    const int32_t orientation = QuarterTurn(shot->GetOrientation());
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    shot->GetActiveArea(&top, &left, &bottom, &right);
    // The patched entries stay in the table, so this has to happen before the first shot's
    // position is used, and entry 15 keeps its new value for the last of 16 shots.
    if (fShotIndex == 0 && fPixelPos[0].y == -1 && IsDebugKeySet("multiPatchPpos")) {
        fPixelPos[0].y = -2;
        fPixelPos[15].y = 1;
    }
    const sShotPosition& p = fPixelPos[fShotIndex];
    const int32_t s = fScale, h = s / 2;
    // Rows and columns that the shift would push over the edge are left out. With scale 2 and y =
    // -3, h is 1 and the first row is top + 2, which lands on merged row 2 * 2 - 3 = 1; top + 1
    // would land on -1.
    const int32_t firstRow = p.y < 0 ? top - (p.y - h) / s : top;
    const int32_t lastRow = p.y > 0 ? bottom - (p.y + h) / s : bottom;
    const int32_t firstCol = p.x < 0 ? left - (p.x - h) / s : left;
    const int32_t lastCol = p.x > 0 ? right - (p.x + h) / s : right;
    if (fLogMulti != 0)
        DebugLog("Merge Shot%d ltrb= %d %d %d %d PixelPos %d %d left,top,right,bottom= %d %d %d %d", int(fShotIndex),
                 int(left), int(top), int(right), int(bottom), int(p.x), int(p.y), int(firstCol), int(firstRow),
                 int(lastCol), int(lastRow));
    if (!CheckShotGeometry(*shot, orientation, firstRow, lastRow, firstCol, lastCol, top, left))
        return false;
    // In mode 2 AddShotFromCapture has already asked for the map with the camera's calibration.
    // Otherwise it is requested here without one, before the loop calls IsBadColumn.
    if (!fBadColumnBits)
        SetBadColumnsFromCalibration(nullptr, *shot, false);

    const int32_t k = fShotIndex;
    const bool diagonal = p.diagonal;
    // Green equalising spans several shots: shots 2 and 3 leave green ratios in the buffer, and
    // shots 4 and 5 read them and overwrite slots with their own greens. It therefore depends on
    // the shot order.
    const bool eqFirst = fEqualizeG1G2 && (k == 2 || k == 3);
    const bool eqSecond = fEqualizeG1G2 && (k == 4 || k == 5);
    // In a six-shot capture, shots 4 and 5 write their green even in a bad column instead of
    // marking the slot empty.
    const bool markLines = fShotCount == 6 && k > 3;
    // The first shot is the reference the others are matched to, so it is stored without offset or
    // gain.
    const bool levelled = fHistogramStretch != nullptr && k != 0;
    const int32_t rows = lastRow - firstRow;
    int32_t badGreen = 0;
    bool cancelled = false;
    const int64_t bufferSamples = int64_t(fHeight) * fLineStride;

    for (int32_t r = firstRow; r < lastRow && !cancelled; ++r) {
        // Cancelling is polled only at row numbers divisible by 100. The row in which it is
        // noticed is still merged; the loop condition stops the next one.
        if (progress != nullptr && r % 100 == 0) {
            progress->SetFraction(double(r - firstRow) / double(rows));
            cancelled = progress->IsCancelled();
        }
        const int64_t y0 = int64_t(r - top) * s + p.y;
        const int64_t x0 = int64_t(firstCol - left) * s + p.x;
        const sPlacement at = Place(orientation, x0, y0, s, fWidth, fHeight);
        // Distance in samples between the targets of neighbouring sensor columns. With scale 1 and
        // a stride of 300 it is 3 unturned, 300 at 90 degrees and -3 at 180.
        const int64_t pixelStep = at.rowStep * fLineStride + at.colStep * 3;
        // Sample index of the target pixel; the placement check keeps it inside the buffer.
        int64_t index = at.row0 * fLineStride + at.col0 * 3;
        // One merged row up, for the green equalising ratios.
        const int64_t upOne = -int64_t(fLineStride);

        // The level lists hold four entries a shot in the channel order of CHistogramStretch: even
        // rows carry red and first green, odd rows second green and blue. For shot 2 an odd row
        // uses entry 10 for green and 11 for blue. The parity is that of the full plane's row, not
        // of the active area, as in the histograms.
        const int32_t odd = r & 1;
        const int32_t greenEntry = 4 * k + 1 + odd, otherEntry = 4 * k + (odd ? 3 : 0);
        int32_t gOff = 0, gMul = 1, gDiv = 1, oOff = 0, oMul = 1, oDiv = 1;
        if (levelled) {
            gOff = fHsOffset[greenEntry], gMul = fHsMul[greenEntry], gDiv = fHsDiv[greenEntry];
            oOff = fHsOffset[otherEntry], oMul = fHsMul[otherEntry], oDiv = fHsDiv[otherEntry];
        }
        // With zero offsets and gains of one the raw values are taken as they are, without going
        // through Level and its upper limit.
        const bool plain = !levelled || (gMul == gDiv && oMul == oDiv && gOff == 0 && oOff == 0);
        const uint16_t* raw = plane + int64_t(r) * shotWidth;
        const int32_t otherSlot = odd ? 2 : 0;
        const bool trailingRule = !plain && ((lastCol - firstCol) & 1) != 0;

        for (int32_t c = firstCol; c < lastCol; ++c, index += pixelStep) {
            uint16_t* const pixel = fBuffer + index;
            const uint16_t v = raw[c];
            if (((r + c) & 1) == 0) {
                // A raw value of 0xFFFF stays empty; levelling it would turn it into an ordinary
                // sample.
                pixel[otherSlot] = plain ? v : v == kEmpty ? kEmpty : Level(v, oOff, oMul, oDiv);
                continue;
            }
            const uint16_t n = plain ? v : Level(v, gOff, gMul, gDiv);
            // The green an earlier shot left here. The buffer has to start out filled with kEmpty,
            // or stale contents would be averaged in as a real green.
            const uint16_t o = pixel[1];
            const bool bad = IsBadColumn(c);
            if (trailingRule && c == lastCol - 1) {
                pixel[1] = diagonal ? uint16_t(std::min<int32_t>((n + o + 1) / 2, kMaxValue)) : n;
                continue;
            }
            if (diagonal) {
                // The earlier green is kept alone. If that is missing too, the limit turns the
                // empty mark into 0xFFFE.
                if (bad) {
                    pixel[1] = std::min(o, kMaxValue);
                } else if (o == kEmpty) {
                    // No earlier green to average with, for example because the partner shot had a
                    // bad column here.
                    pixel[1] = std::min(n, kMaxValue);
                } else {
                    // The diagonal partner saw this spot from a row of the other parity, so one of
                    // n and o is a first green and the other a second green. Both branches give
                    // first over second, in units of 1/1024: on an odd row n = 1000 and o = 1100
                    // give 1.1, stored as 1126. Dark greens and ratios outside 0.8 to 1.25 count
                    // as 1024, meaning equal.
                    if (eqFirst && c > firstCol && r > firstRow) {
                        int32_t ratio = 1024;
                        if (!(fG1G2Cutoff >= n || fG1G2Cutoff >= o)) {
                            const double divisor = odd ? double(n) : double(o);
                            const double q = divisor == 0 ? 1.0 : (odd ? double(o) : double(n)) / divisor;
                            if (q > 0.8 && q < 1.25)
                                ratio = int32_t(q * 1024);
                        }
                        // The ratio is parked in the green slot one merged row up, where shots 4
                        // and 5 look for it. The test keeps the first merged row from writing
                        // ahead of the buffer.
                        if (index + upOne >= 0)
                            fBuffer[index + upOne + 1] = uint16_t(ratio);
                    }
                    // Only pairs with both greens above the threshold are judged. At 25 per cent
                    // and no absolute minimum, o = 2000 with n = 2600 counts (60000 > 50000),
                    // while n = 2500 does not, as the limit itself is still accepted.
                    if (o > fBadGreenThr && n > fBadGreenThr) {
                        const int32_t diff = std::abs(int32_t(o) - int32_t(n));
                        if (int64_t(diff) * 100 > int64_t(fBadGreenPercent) * o && diff > fMaxGreenDeviationAbs)
                            ++badGreen;
                    }
                    pixel[1] = uint16_t(std::min<int32_t>((n + o + 1) / 2, kMaxValue));
                }
                continue;
            }
            if (eqSecond && c > firstCol && r > firstRow && v != kEmpty) {
                if (bad && !markLines) {
                    pixel[1] = kEmpty;
                } else if (fG1G2Cutoff > n) {
                    pixel[1] = n;
                } else {
                    // Green slots of the pixels to the left and right, in the same buffer row and
                    // two rows up; the + 1 below selects green within the pixel.
                    const int64_t offsets[4] = {-2 * int64_t(fLineStride) - 3, -3, -2 * int64_t(fLineStride) + 3, 3};
                    int32_t sum = 0;
                    for (int64_t d : offsets) {
                        const int64_t q = index + d + 1;
                        int32_t ratio = 1024;
                        // The bounds match what the parking step can store: 0.8 * 1024 truncates
                        // to 819, and 1.25 * 1024 is 1280. Other contents, such as an empty slot,
                        // and places outside the buffer count as equal greens.
                        if (q >= 0 && q < bufferSamples && fBuffer[q] >= 819 && fBuffer[q] <= 1280)
                            ratio = fBuffer[q];
                        sum += ratio;
                    }
                    // 4096 is four ratios of 1024, so t is their mean. Each green is moved half of
                    // the way: for first green 1100 and second green 1000, t is 1.1 and f 1.05,
                    // which gives about 1048 and 1050.
                    const double t = double(sum) / 4096.0;
                    const double f = 1 + (t - 1) / 2;
                    const double value = odd ? n * f : n / f;
                    pixel[1] = value > 65535 ? kEmpty : value < 0 ? 0 : uint16_t(value);
                }
                continue;
            }
            // Marking the slot empty lets a later diagonal shot supply the green alone. A raw
            // 0xFFFF in a good column is stored as 0xFFFE, so that it is not mistaken for such a
            // mark. This branch overwrites the slot, so a diagonal shot has to come after its
            // partner.
            if (bad && !markLines)
                pixel[1] = kEmpty;
            else
                pixel[1] = v == kEmpty ? kMaxValue : n;
        }
    }
    // Summed over all shots of the capture, including the finished rows of a cancelled one.
    fBadGreenCount += badGreen;
    if (fLogMulti != 0)
        DebugLog("Merge Shot no %d took %f seconds; badGreen=%d", int(fShotIndex), SecondsSince(start), int(badGreen));
    if (fDumpMulti >= 4) {
        char name[32];
        std::snprintf(name, sizeof name, "merge%d", int(fShotIndex));
        CGenImage::DumpRawBuffer(fWidth, fHeight, fBuffer, name, 3);
    }
    if (cancelled)
        DebugLog("CMultiShot::MergeShot() shot %d cancelled; the rows merged stay", int(fShotIndex));
    return !cancelled;
}

// Counts the bad greens when there is no RGB buffer, from the first four channels of the
// multi-channel image. Two pairs of shots whose greens see the same spots are compared after
// levelling, with the same thresholds as in MergeShot.
void CMultiShot::CheckGreen(const CRawImageBuffer& shot)
{
    if (!fFullImage || fFullImage->fChannels < 4 || fFullImage->fBuffer.pUS == nullptr)
        return;
    struct sPair {
        int32_t j, k, dx, dy;
    };
    // Used as they stand unless the position table yields a pair; the search replaces them in
    // order, so one hit replaces only the first. k is the diagonal shot of a pair.
    sPair pairs[2] = {{0, 3, 1, -1}, {1, 2, 1, 1}};
    int32_t found = 0;
    for (int32_t j = 0; j < 4 && found < 2; ++j) {
        if (fPixelPos[j].diagonal)
            continue;
        for (int32_t k = 0; k < 4; ++k) {
            if (fPixelPos[k].diagonal && std::abs(fPixelPos[j].x - fPixelPos[k].x) == 1 &&
                std::abs(fPixelPos[j].y - fPixelPos[k].y) == 1) {
                // The differences lead from a sample of shot j to the one of shot k at the same
                // merged place: with scale 1, row + position must agree, so k's row is j's row
                // plus y of j minus y of k.
                pairs[found++] = {j, k, fPixelPos[j].x - fPixelPos[k].x, fPixelPos[j].y - fPixelPos[k].y};
                break;
            }
        }
    }
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    shot.GetActiveArea(&top, &left, &bottom, &right);
    const CGenImage& image = *fFullImage;
    const int32_t channels = image.fChannels;
    const auto sample = [&](int32_t channel, int32_t row, int32_t column, bool& inside) -> int64_t {
        inside = row >= 0 && row < image.fHeight && column >= 0 && column < image.fWidth;
        if (!inside)
            return 0;
        const uint16_t* line = reinterpret_cast<const uint16_t*>(image.GetRow(row));
        return line[int64_t(column) * channels + channel];
    };
    // Uses the green entries as MergeShot does, but leaves the result unlimited, since it is only
    // compared and never stored.
    const auto level = [&](int64_t v, int32_t shotIndex, int32_t row) {
        const int32_t i = 4 * shotIndex + 1 + (row & 1);
        int64_t value = v + fHsOffset[i];
        if (fHsDiv[i] > 0)
            value = value * fHsMul[i] / fHsDiv[i];
        return value;
    };
    int32_t counts[2] = {0, 0};
    // Leaves a border so that the partner's neighbouring sample stays within the active area. A
    // very narrow area gives zero or fewer steps and nothing is counted.
    const int32_t steps = (right - left - 5) / 2;
    for (int32_t v = top + 2; v <= bottom - 4; ++v) {
        // Greens lie where row + column is odd: with an even left edge, even rows start at left +
        // 3 and odd rows at left + 2.
        int32_t g = left + 3 - (v & 1);
        for (int32_t step = 0; step < steps; ++step, g += 2) {
            for (int32_t i = 0; i < 2; ++i) {
                const sPair& pair = pairs[i];
                bool insideA = false, insideB = false;
                const int64_t a = level(sample(pair.j, v, g, insideA), pair.j, v);
                const int64_t b = level(sample(pair.k, v + pair.dy, g + pair.dx, insideB), pair.k, v + pair.dy);
                if (!insideA || !insideB || a <= fBadGreenThr || b <= fBadGreenThr)
                    continue;
                const int64_t diff = a > b ? a - b : b - a;
                if (100 * diff > int64_t(fBadGreenPercent) * a && diff > fMaxGreenDeviationAbs)
                    ++counts[i];
            }
        }
    }
    // Replaces the count rather than adding to it, as this one pass covers all four shots.
    fBadGreenCount = counts[0] + counts[1];
    if (counts[0] > 2 * counts[1] || counts[1] > 2 * counts[0])
        DebugLog("CMultiShot::CheckGreen() %d %d", int(counts[0]), int(counts[1]));
    else if (IsDebugKeySet("LogMulti"))
        DebugLog("CMultiShot::CheckGreen() %d %d", int(counts[0]), int(counts[1]));
}

bool CMultiShot::AddShotFromCapture(sShotRecord& rec, CProgress* progress, int32_t mode)
{
    if (rec.raw == nullptr) {
        DebugLog("Error! CMultiShot::AddShotFromCapture() no shot");
        return false;
    }
    // Has to come before AddShot: once the merge has set up a map without calibration, this test
    // would no longer load the camera's.
    if (mode == 2 && !fBadColumnBits)
        SetBadColumnsFromCalibration(rec.calibration, *rec.raw, false);
    return AddShot(*rec.raw, progress, mode, rec);
}

// Takes one shot through levelling, merging and, after the last one, the hand-over to its record.
// The index advances only after a successful merge, so a refused or cancelled shot can be added
// again at the same place.
bool CMultiShot::AddShot(CRawImageBuffer& shot, CProgress* progress, int32_t mode, sShotRecord& rec)
{
    if (fShotIndex >= fShotCount || shot.GetRawPlane() == nullptr || shot.GetWidth() <= 0 || shot.GetHeight() <= 0) {
        DebugLog("Error! CMultiShot::AddShot() shot %d of %d refused", int(fShotIndex), int(fShotCount));
        return false;
    }
    // Shots come from the camera: every one must have an active area inside it and the
    // first one's size.
    if (!ActiveAreaInside(shot))
        return false;
    if (fShotIndex > 0 && (shot.GetWidth() != fShotWidth || shot.GetHeight() != fShotHeight)) {
        DebugLog("Error! CMultiShot::AddShot() shot %d of %d x %d, the first was %d x %d", int(fShotIndex),
                 int(shot.GetWidth()), int(shot.GetHeight()), int(fShotWidth), int(fShotHeight));
        return false;
    }
    const int32_t k = fShotIndex;
    // Fills this shot's four entries of the level lists, 16 shots at most making 64. It runs
    // before the merge, which reads them, and on the first shot of a capture with a nonzero mode
    // it builds the reference histograms.
    PrepareShotLevels(shot, mode, fHsOffset + 4 * k, fHsMul + 4 * k, fHsDiv + 4 * k);
    if (k == 0) {
        fShotWidth = shot.GetWidth();
        fShotHeight = shot.GetHeight();
        fFullImage.reset();
        if (fShotCount == 4 || fShotCount == 6 || fShotCount == 16) {
            const int32_t less = IsDebugKeySet("Old6Margin") ? 84 : 0;
            if (shot.GetWidth() > less && shot.GetHeight() > less) {
                // One channel a shot. The samples need no initial value because each merge fills
                // its own channel.
                fFullImage = std::make_unique<CGenImage>(shot.GetWidth() - less, shot.GetHeight() - less, fShotCount, 1,
                                                         CGenImage::kUninitialised, nullptr);
                // The capture can go on with the RGB buffer alone; without that, MergeShot refuses
                // the shot.
                if (fFullImage->fBuffer.pV == nullptr) {
                    DebugLog("Error! CMultiShot::AddShot() no multi-channel image of %d x %d x %d",
                             int(shot.GetWidth() - less), int(shot.GetHeight() - less), int(fShotCount));
                    fFullImage.reset();
                }
            }
        }
    }
    if (!MergeShot(&shot, progress, rec.skipGreenCheck)) {
        // A first shot that was not merged is no reference for the next first shot.
        if (k == 0)
            fHistogramStretch.reset();
        return false;
    }
    double rangeStart = 0, rangeEnd = 0;
    const bool last = fShotIndex + 1 == fShotCount;
    if (progress != nullptr && last) {
        // Both ends are kept because the later step is cut from the same original range: for 0 to
        // 1 the parts are 0 to 0.4 and 0.4 to 0.7.
        rangeStart = progress->GetSubRangeStart();
        rangeEnd = progress->GetSubRangeEnd();
        progress->SetSubRange(rangeStart, rangeStart + 0.4 * (rangeEnd - rangeStart));
    }
    // After the last shot the index equals the count, and from then on further shots are refused
    // at the top.
    ++fShotIndex;
    if (!last)
        return true;

    // The finalisation after the last shot.
    if (fBuffer != nullptr) {
        if (IsDebugKeySet("ReadMultiBuffer")) {
            CGenImage wrapped(fWidth, fHeight, 3, 1, CGenImage::kWrap, fBuffer, fLineStride * 2);
            wrapped.ReadRaw("FullBuffer", 0, 0);
        } else if (fDumpMulti >= 1) {
            CGenImage::DumpRawBuffer(fWidth, fHeight, fBuffer, "FullBuffer", 3);
        }
    }
    rec.badColumns = fBadColumns;
    rec.hsList.assign(192, 0);
    for (int32_t i = 0; i < 64; ++i) {
        // Large gain pairs are halved so that the stored pair stays within 2^27.
        if (((uint32_t(fHsMul[i]) | uint32_t(fHsDiv[i])) >> 27) != 0) {
            fHsMul[i] /= 2;
            fHsDiv[i] /= 2;
        }
        rec.hsList[size_t(i)] = fHsOffset[i];
        rec.hsList[size_t(64 + i)] = fHsMul[i];
        rec.hsList[size_t(128 + i)] = fHsDiv[i];
    }
    if (fLogMulti != 0) {
        for (int32_t s = 1; s < fShotCount; ++s) {
            const auto ratio = [&](int32_t i) { return double(fHsMul[i]) / double(fHsDiv[i]); };
            DebugLog("shot %d ofs/scale %d,%d,%d,%d / %g,%g,%g,%g", int(s), int(fHsOffset[4 * s]),
                     int(fHsOffset[4 * s + 1]), int(fHsOffset[4 * s + 2]), int(fHsOffset[4 * s + 3]), ratio(4 * s),
                     ratio(4 * s + 1), ratio(4 * s + 2), ratio(4 * s + 3));
        }
    }
    const auto finishStart = std::chrono::steady_clock::now();
    if (progress != nullptr)
        progress->SetSubRange(rangeStart + 0.4 * (rangeEnd - rangeStart), rangeStart + 0.7 * (rangeEnd - rangeStart));
    // Any link of the calibration chain may be missing; the record's blemish list then stays as it
    // was, as it does for an empty list.
    if (mode == 2 && rec.calibration != nullptr && rec.calibration->calibration != nullptr &&
        rec.calibration->calibration->GetHeaderConst() != nullptr) {
        std::vector<int16_t> blemishes;
        if (rec.calibration->calibration->GetBlemishList(blemishes)) {
            if (IsDebugKeySet("DumpBlemish")) {
                std::string text;
                char line[32];
                for (size_t i = 0; i < blemishes.size(); ++i) {
                    std::snprintf(line, sizeof line, "%6u %6d\n", unsigned(i), int(blemishes[i]));
                    text += line;
                }
                AppendMultiShotDump("BlemishSave.txt", text);
            }
            if (!blemishes.empty())
                rec.blemishes = std::move(blemishes);
        }
    }
    if (fLogMulti != 0)
        DebugLog("AddShot() totBlemishCount=%d", 0);
    // The image now belongs to the record. Callers read hasImage as the sign of a finished
    // capture; it stays false when the image could not be allocated, even though the last shot was
    // merged and true is returned.
    rec.image = std::move(fFullImage);
    rec.hasImage = rec.image != nullptr;
    if (fLogMulti != 0)
        DebugLog("MultiShot finalization (columns+blemishes) took %f seconds", SecondsSince(finishStart));
    return true;
}
