// The camera data's own line pipeline. Raw lines enter one at a time; each later stage works
// a fixed number of lines behind the newest line, through a ring of 3 (or 7) lines and a ring
// of saturation masks of 20 (or 32) lines, so no stage needs a whole-image pass.
#include "camera/control/CameraData.h"

#include "camera/control/CameraDataPrivate.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cstring>

namespace CameraControl {

using namespace CameraDataTags;

namespace {

// Turns raw samples, which arrive in chunks that need not end at a line end, into corrected image
// lines. CorrectLines cuts the stream into lines, and LineStep pushes one line at a time through
// black subtraction, the optional spike and nine-line filters, diffusion, columns, defects, gain
// and saturation marks. What has to survive between calls sits in fLines, so an image must open
// with first set and its chunks must follow in order. Rings and masks are addressed by line number
// modulo their size, which works as long as no stage reaches further back than that size.
constexpr uint64_t kBit11 = 0x800, kBit12 = 0x1000, kBit13 = 0x2000, kBit14 = 0x4000, kBit15 = 0x8000;
constexpr uint64_t kBit27 = 0x8000000, kBit28 = 0x10000000, kBit29 = 0x20000000, kBit30 = 0x40000000;

}  // namespace

// Returns the lines finished since the image began, not those of this call, or -1 when the
// pipeline cannot run. CorrectChunk turns that -1 into -2, because its own callers read -1 as a
// request to copy the pixels unchanged.
int32_t CCameraData::CorrectLines(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination)
{
    const uint8_t* header = fConversion != nullptr ? fConversion->GetHeaderConst() : nullptr;
    if (header == nullptr || destination == nullptr)
        return -1;
    const int32_t width = HeaderU16(header, 44);
    const int32_t lines = HeaderU16(header, 46);
    // The header's geometry comes from the camera: it must be the image's own.
    if (width <= 0 || lines <= 0 || width != fRawSize.x || lines > fRawSize.y) {
        DebugLog("Error! CCameraData::CorrectLines() header of %d x %d lines for an image of %d x %d", width, lines,
                 fRawSize.x, fRawSize.y);
        return -1;
    }
    const bool full = fFullRawCorrection && (fRawCorrectionBits & (kBit11 | kBit12)) != 0;
    if (first) {
        const uint64_t consumed =
            std::min(count, fConversion->StartOfImage(pixels, count, (fRawCorrectionBits & kBit30) != 0));
        pixels += consumed;
        count -= consumed;
        fLines = sLinePipeline{};
        fLines.pitch = (width + 7) / 8 * 8;
        // With both extra filters the nine-line stage writes ring line n - 8 while diffusion still
        // reads back to n - 14, a span of seven. Without them the span is n - 2 to n, which is
        // three.
        fLines.ringLines = full ? 7 : 3;
        fLines.ring.assign(size_t(fLines.pitch) * size_t(fLines.ringLines), 0);
        fLines.maskWords = (width + 31) / 32;
        // A line's marks are written at step n and read when it is finished, 15 steps later, or 27
        // steps later with both extra filters. The mask ring must stay longer than that delay.
        fLines.maskLines = full ? 32 : 20;
        fLines.masks.assign(size_t(fLines.maskWords) * size_t(fLines.maskLines), 0);
    } else if (fLines.pitch == 0) {
        return -1;  // never started
    }
    fLines.received += count;
    // Completes the line the previous call left cut off. With a width of 100, a chunk of 250 gives
    // two lines and carries 50 samples, and the next call takes its first 50 from here. If the
    // chunk is too short to fill the line, count drops to 0 and the carry is left to grow.
    if (!fLines.carry.empty()) {
        const uint64_t take = std::min<uint64_t>(count, uint64_t(width) - fLines.carry.size());
        fLines.carry.insert(fLines.carry.end(), pixels, pixels + take);
        pixels += take;
        count -= take;
        if (fLines.carry.size() == size_t(width)) {
            std::vector<uint16_t> line;
            line.swap(fLines.carry);
            if (fLines.linesIn < lines)
                LineStep(header, line.data(), destination);
        }
    }
    while (count >= uint64_t(width)) {
        if (fLines.linesIn < lines)
            LineStep(header, pixels, destination);
        pixels += width;
        count -= uint64_t(width);
    }
    if (count != 0 && fLines.linesIn < lines)
        fLines.carry.assign(pixels, pixels + count);
    // After the last line the later stages go on without input until every line is done.
    while (fLines.linesIn >= lines && fLines.completed < lines)
        LineStep(header, nullptr, destination);
    return fLines.completed;
}

// Runs one step for line number linesIn, or a draining step when line is null. The number keeps
// counting past the last line so that the delayed stages can reach it, which is why each access to
// a line is guarded or clamped.
void CCameraData::LineStep(const uint8_t* header, const uint16_t* line, uint16_t* destination)
{
    const int32_t width = HeaderU16(header, 44);
    const int64_t lines = HeaderU16(header, 46);
    const uint16_t version = HeaderU16(header, 32);
    const int32_t sensor = HeaderI16(header, 66);
    const bool cmosSensor = IsCmosSensorType(sensor);
    const uint64_t bits = fRawCorrectionBits;
    const bool full = fFullRawCorrection && (bits & (kBit11 | kBit12)) != 0;
    const bool split = version >= 30 && HeaderU16(header, 254) != 0;
    sLinePipeline& p = fLines;
    auto ring = [&](int64_t i) { return p.ring.data() + size_t(i % p.ringLines) * size_t(p.pitch); };
    auto mask = [&](int64_t i) { return p.masks.data() + size_t(i % p.maskLines) * size_t(p.maskWords); };
    auto image = [&](int64_t i) { return destination + size_t(i) * size_t(width); };
    auto inImage = [&](int64_t i) { return i >= 0 && i < lines; };

    const int64_t n = p.linesIn++;
    bool anything = split;
    bool cmosPath = false;
    if (line != nullptr && inImage(n)) {
        // The extra filters look at more lines than the ring holds, so with them the line goes
        // straight into the destination and reaches the ring after filtering.
        uint16_t* target = full ? image(n) : ring(n);
        uint32_t* marks = mask(n);
        std::fill(marks, marks + p.maskWords, 0u);
        const uint16_t parityA = HeaderU16(header, (n & 1) == 0 ? 82 : 84);
        const uint16_t parityB = HeaderU16(header, (n & 1) == 0 ? 84 : 86);
        if (version >= 40 && cmosSensor) {
            cmosPath = true;
            fConversion->CmosBlackSubtract(line, target, width, parityA, parityB, fConversion->GetInputBlackLevel(),
                                           p.marksApplied ? nullptr : marks);
        } else if ((bits & kBit27) != 0) {
            if (fOutputBlack != 0) {
                fConversion->ReOffsetLine(line, target, width, int32_t(fOutputBlack), parityA, parityB, marks);
            } else {
                for (int32_t x = 0; x < width; ++x) {
                    target[x] = line[x];
                    if (line[x] >= 65534)
                        marks[x / 32] |= 1u << (x % 32);
                }
            }
        } else {
            std::copy(line, line + width, target);
        }
        if (IsDebugKeySet("unlinHCTE") && (sensor == 12 || sensor == 14 || sensor == 16)) {
            bool entries = false;
            for (uint32_t at = 166; at < 182; at += 2)
                entries = entries || HeaderI16(header, at) != 0;
            if (entries)
                fConversion->CorrectLinearity(target, width,
                                              n + HeaderU16(header, 60) - HeaderU16(header, 50) < HeaderU16(header, 254));
        }
    }
    int64_t shifted = n;
    if (full) {
        const bool b11 = (bits & kBit11) != 0, b12 = (bits & kBit12) != 0;
        if (b11 && !cmosSensor && n > 3 && n < lines) {
            fConversion->SpikeFilter(image(n - 4), image(n - 2), image(n), width);
            anything = true;
        }
        if (b12) {
            const int64_t m = b11 ? n - 8 : n - 4;
            if (inImage(m)) {
                if (!cmosSensor && n > (b11 ? 11 : 7)) {
                    const uint16_t* around[9];
                    // The window is lines m - 4 to m + 4, clamped to the image. With the spike
                    // stage on, m + 4 is n - 4, a line that stage has already passed.
                    for (int i = 0; i < 9; ++i)
                        around[i] = image(std::clamp<int64_t>(m - 4 + i, 0, std::min<int64_t>(n, lines - 1)));
                    fConversion->NineLineFilter(around, ring(m), width, fConversion->GetNoiseValue());
                } else {
                    std::copy(image(m), image(m) + width, ring(m));
                }
                anything = true;
            }
        } else {
            const int64_t m = b11 ? n - 4 : n;
            if (inImage(m)) {
                std::copy(image(m), image(m) + width, ring(m));
                anything = true;
            }
        }
        shifted = n - 4 * int64_t(b11) - 8 * int64_t(b12);
    }
    const int64_t np = shifted;
    if (inImage(np - 1)) {
        if ((bits & kBit13) != 0 && HeaderU32(header, 96) != 0 && np >= 2) {
            // The last line has nothing below it and stands in as its own lower neighbour.
            const uint16_t* below = inImage(np) ? ring(np) : ring(np - 1);
            fConversion->DiffusionFilter(ring(np - 2), ring(np - 1), below, image(np - 1), width, np - 1,
                                         (bits & kBit15) != 0);
            anything = true;
        } else {
            std::copy(ring(np - 1), ring(np - 1) + width, image(np - 1));
        }
    }
    if ((bits & kBit14) != 0 && np >= 5 && inImage(np - 3)) {
        // Line np - 1 was written to the destination just above, so this stage has to come after
        // diffusion. Near the bottom the lower neighbour is clamped to the last line.
        fConversion->CorrectColumns(image(np - 3), image(np - 5), image(std::min<int64_t>(np - 1, lines - 1)), width,
                                    np - 3);
        anything = true;
    }
    const int64_t last = np - 15;
    if (inImage(last)) {
        if ((bits & kBit29) != 0 && np > 26) {
            fConversion->RepairDefects(destination, width, last);
            anything = true;
        }
        const uint16_t gain = HeaderU16(header, 188);
        const uint8_t shift = header[41];
        if (fFullRawCorrection && gain != 0 && shift < 32) {
            uint16_t* row = image(last);
            // A gain of 3 with a shift of 1 takes 40000 to 60000, while 50000 would give 75000 and
            // is held at 65534. That keeps 65535 free for the saturation marks below.
            for (int32_t x = 0; x < width; ++x)
                row[x] = uint16_t(std::min<uint64_t>((uint64_t(row[x]) * gain) >> shift, 65534));
            anything = true;
        }
        if ((bits & kBit28) != 0 && !p.marksApplied) {
            uint16_t* row = image(last);
            const uint32_t* marks = mask(last);
            // After this loop 65535 means saturated and nothing else: marked pixels get it, and
            // unmarked ones that happen to hold it step down by one.
            for (int32_t x = 0; x < width; ++x) {
                if ((marks[x / 32] >> (x % 32)) & 1u)
                    row[x] = 65535;
                else if (row[x] == 65535)
                    row[x] = 65534;
            }
            // The CMOS black subtraction marked nothing on its own: the marks are done with.
            if (cmosPath && !anything)
                p.marksApplied = true;
        }
    }
    p.completed = int32_t(std::clamp<int64_t>(np - 14, p.completed, lines));
}

}  // namespace CameraControl
