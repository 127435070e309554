/*
 * Turns a grey image into a black and white label image by threshold, keeps the feature table of
 * its labels and prints that table as text. The constructor writes 0 or 1 per pixel and counts
 * both classes; the object counts stay at 0 until a labeller sets them. SetCC_Stats then supplies
 * the records, and OutputCcfeatures picks the stream and leaves the formatting to PrintCcfeatures.
 * Output depends on that order, since it needs both a positive object total and a filled table.
 */
#include "core/image/LabelImage.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>

CLabelImage::CLabelImage(const CGenImage& source, int32_t threshold) : CGenImage(source, kConvertType, nullptr, 0, 1)
{
    if (fBuffer.pV == nullptr)
        return;
    // Blackens the image before the source is examined, so the early returns below leave defined
    // pixels. On those returns fNbWhite and fNbBlack keep their initial -1.
    CGenImage::Clear();
    const int32_t type = source.GetElementType();
    if (type < 0)
        return;
    if ((type != 0 && type != 1) || source.fChannels != 1 || source.fBuffer.pV == nullptr) {
        DebugTrace("CLabelImage::CLabelImage() et=%d", type);
        return;
    }
    int64_t white = 0;
    for (int32_t y = 0; y < fHeight; ++y) {
        uint16_t* out = GetLabelRow(y);
        const uint8_t* row = source.GetRow(y);
        for (int32_t x = 0; x < fWidth; ++x) {
            const int32_t v = type == 0 ? row[x] : reinterpret_cast<const uint16_t*>(row)[x];
            // The comparison is strict: with threshold 128 a value of 128 becomes 0 and 129
            // becomes 1.
            out[x] = v > threshold ? 1 : 0;
            white += out[x];
        }
    }
    // Both counts are formed in 64 bits and capped, because width times height can exceed what the
    // 32-bit fields hold.
    fNbWhite = int32_t(std::min<int64_t>(white, INT32_MAX));
    fNbBlack = int32_t(std::min<int64_t>(int64_t(fWidth) * fHeight - white, INT32_MAX));
}

CLabelImage::~CLabelImage() = default;

// The constructor's white and black pixel counts, the label step and the attached per-label block
// also stay as they are.
bool CLabelImage::Clear()
{
    const bool result = CGenImage::Clear();
    fDirty = 0;
    fNobjreal = 0;
    fNobjtot = 0;
    fMaxLabel = 0;
    return result;
}

void CLabelImage::SetCC_Stats(std::vector<sCcFeatures> table)
{
    if (table.empty())
        DebugTrace("CLabelImage::SetCC_Stats(NULL)");
    fCC_stats = std::move(table);
}

int32_t CLabelImage::OutputCcfeatures(const char* path, const char* title, int32_t objectCount,
                                      const int32_t* objects) const
{
    // The total is 0 after construction and after Clear(), so a table left from an earlier
    // labelling is not printed for a cleared image.
    if (fNobjtot <= 0) {
        DebugTrace("CLabelImage::OutputCcfeatures() Nothing to do: numobj=%d", fNobjtot);
        return -1;
    }
    if (path == nullptr)
        return PrintCcfeatures(stderr, title, objectCount, objects);
    FILE* file = std::fopen(path, "a+");
    if (file == nullptr) {
        DebugTrace("CLabelImage::OutputCcfeatures() : Error opening output file %s", path);
        return -1;
    }
    const int32_t result = PrintCcfeatures(file, title, objectCount, objects);
    // Buffered text may only reach the disk at the close, so a failed close counts as a failed
    // output.
    if (std::fclose(file) != 0)
        return -1;
    return result;
}

// Needs only the feature table, not a positive object total. The stream stays open for the caller,
// and the result is 0 even when no listed label exists.
int32_t CLabelImage::PrintCcfeatures(FILE* stream, const char* title, int32_t objectCount,
                                     const int32_t* objects) const
{
    if (fCC_stats.empty()) {
        DebugTrace("PrintCcfeatures: fCC_stats NULL!");
        return -1;
    }
    std::fprintf(stream, "%s FILE\n", title != nullptr ? title : "");
    std::fprintf(stream, "Object=%d is Black (background)\n", 0);
    std::fprintf(stream, "Object=%d is White (unlabeled - all params should be zero)\n", 1);
    std::fprintf(stream, "Object  size in         Gravity           Gravity         Wet           top      left     "
                         "right   bottom\n");
    std::fprintf(stream, "number  pixels          center            deviation       Surface\n");
    const int32_t tableSize = int32_t(fCC_stats.size());
    const int32_t lines = objects != nullptr ? std::max(objectCount, 0) : fMaxLabel + 1;
    int32_t written = 0;
    int64_t wet = 0;
    for (int32_t i = 0; i < lines; ++i) {
        const int32_t label = objects != nullptr ? objects[i] : i;
        // Skips labels without a record, which covers both a bad entry in the caller's list and an
        // fMaxLabel beyond the table.
        if (label < 0 || label >= tableSize)
            continue;
        const sCcFeatures& f = fCC_stats[size_t(label)];
        std::fprintf(stream, "%8d  %8d  %8.2f,%8.2f  %8.2f,%8.2f  %8d %4d,%4d %4d,%4d %4d,%4d %4d,%4d\n", label, f.size,
                     f.gravityX, f.gravityY, f.deviationX, f.deviationY, f.wetSurface, f.topX, f.topY, f.leftX,
                     f.leftY, f.rightX, f.rightY, f.bottomX, f.bottomY);
        // Background edges count negative and all others positive: surfaces of 10 for label 0 and
        // 6 and 4 for two objects total 0. A list without label 0 gives the plain sum, here 10.
        wet += label == 0 ? -int64_t(f.wetSurface) : f.wetSurface;
        ++written;
    }
    std::fprintf(stream, "Total Objects including Black and White=%d, selected objects=%d\n", fNobjtot, written);
    std::fprintf(stream, "WetSurface BLACK - total is %d\n", int32_t(wet));
    return 0;
}
