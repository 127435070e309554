#include "core/image/RollBuffer.h"

#include "core/foundation/DebugManager.h"

#include <climits>
#include <cstring>

namespace {

// More lines than any filter neighbourhood needs; a larger window is refused.
constexpr int64_t kMaxLines = 65536;

// Bayer padding: pixel -k repeats the sample of the first pair with the parity of -k, pixel
// width - 1 + k the sample of the last pair with its parity.
void PadBayer(uint16_t* line, const uint16_t* row, int32_t width, int32_t padding)
{
    uint16_t* data = line + padding;
    std::memcpy(data, row, size_t(width) * sizeof(uint16_t));
    for (int32_t k = 1; k <= padding; ++k) {
        data[-k] = row[k & 1];
        data[width - 1 + k] = row[width - 2 + ((k - 1) & 1)];
    }
}

void PadRGB(uint16_t* line, const uint16_t* row, int32_t width, int32_t paddingPixels)
{
    uint16_t* data = line + size_t(paddingPixels) * 3;
    std::memcpy(data, row, size_t(width) * 3 * sizeof(uint16_t));
    const uint16_t* last = row + size_t(width - 1) * 3;
    for (int32_t k = 1; k <= paddingPixels; ++k) {
        std::memcpy(data - size_t(k) * 3, row, 3 * sizeof(uint16_t));
        std::memcpy(data + size_t(width - 1 + k) * 3, last, 3 * sizeof(uint16_t));
    }
}

}  // namespace

CRollBuffer2::CRollBuffer2(const char* kind, const uint16_t* source, int32_t width, int32_t height, int32_t padding,
                           int32_t window, int32_t pixelSamples, int32_t minWidth, int32_t minHeight, int32_t step)
    : fPadding(padding), fWidth(width), fHeight(height), fSource(source), fPixelSamples(pixelSamples), fStep(step)
{
    const int64_t lines = int64_t(window / 4) * 4 + 2;
    const int64_t lineSamples = 2 * int64_t(padding) + int64_t(width) * pixelSamples;
    // The padding repeats the first and last pixel (or sample pair), so a row narrower than
    // that has nothing to repeat; lines above and below need as many rows.
    if (source == nullptr || width < minWidth || height < minHeight || padding < 0 || window < 0 ||
        lines > kMaxLines || lineSamples > INT32_MAX) {
        DebugLog("Error! %s() refuses %d x %d rows, padding %d, window %d", kind, width, height, padding, window);
        return;
    }
    fLines = int32_t(lines);
    fHalf = (window / 4) * 2;
    fLineSamples = int32_t(lineSamples);
    fRingIndex = fLines - 1;
    fLineStride = (size_t(fLineSamples) + 31) / 32 * 32;
    fRing.assign(size_t(fLines) * fLineStride, 0);
    fRowPointers.resize(2 * size_t(fLines));
}

CRollBuffer2::~CRollBuffer2() = default;

const uint16_t* CRollBuffer2::SourceRow(int64_t row) const
{
    return fSource + size_t(row) * size_t(fWidth) * size_t(fPixelSamples);
}

void CRollBuffer2::CopyLine(int32_t fromSlot, int32_t toSlot)
{
    if (fromSlot != toSlot)
        std::memcpy(Line(toSlot), Line(fromSlot), size_t(fLineSamples) * sizeof(uint16_t));
}

void CRollBuffer2::FillRing(const uint16_t* source)
{
    if (fRing.empty())
        return;
    fSource = source;
    // Lines above the image repeat the first row (RGB) or the first two rows (Bayer): line j
    // holds row j - half, and half is even, so its parity is that of j.
    for (int32_t j = 0; j < fHalf; ++j)
        LoadLine(SourceRow(fStep == 2 ? (j & 1) : 0), j);
    for (int32_t j = fHalf; j < fLines; ++j) {
        if (j - fHalf < fHeight)
            LoadLine(SourceRow(j - fHalf), j);
        else
            CopyLine(j - fStep, j);
    }
    fAdvances = 0;
    fRingIndex = fLines - 1;
    BuildPointers();
}

void CRollBuffer2::BuildPointers()
{
    // The lines twice round the ring, so that every window is a run of entries: the window
    // after n advances starts at entry n mod lines.
    for (int32_t j = 0; j < 2 * fLines; ++j)
        fRowPointers[size_t(j)] = Line(j % fLines) + fPadding;
    fWindow = fRowPointers.data() + fAdvances % fLines + fHalf;
}

uint16_t** CRollBuffer2::AdvanceRing()
{
    if (fWindow == nullptr)
        return nullptr;
    const int32_t previous = fAdvances;
    const int32_t slot = (fRingIndex + 1) % fLines;
    ++fAdvances;
    fRingIndex = slot;
    const int64_t row = int64_t(fAdvances) + fHalf + 1;
    if (row < fHeight)
        LoadLine(SourceRow(row), slot);
    else if (previous < fHeight)
        CopyLine((slot - fStep % fLines + fLines) % fLines, slot);
    fWindow = fRowPointers.data() + fAdvances % fLines + fHalf;
    return fWindow;
}

CRollBufferBeyer::CRollBufferBeyer(const uint16_t* source, int32_t width, int32_t height, int32_t padding,
                                   int32_t window)
    : CRollBuffer2("CRollBufferBeyer", source, width, height, padding, window, 1, 2, 2, 2)
{
    FillFirst(source);
}

CRollBufferBeyer::~CRollBufferBeyer() = default;

uint16_t** CRollBufferBeyer::Advance()
{
    return AdvanceRing();
}

void CRollBufferBeyer::FillFirst(const uint16_t* source)
{
    FillRing(source);
}

void CRollBufferBeyer::LoadLine(const uint16_t* row, int32_t slot)
{
    PadBayer(Line(slot), row, fWidth, fPadding);
}

CRollBufferRGB::CRollBufferRGB(const uint16_t* source, int32_t width, int32_t height, int32_t paddingPixels,
                               int32_t window)
    : CRollBuffer2("CRollBufferRGB", source, width, height, paddingPixels < 0 || paddingPixels > INT32_MAX / 3
                                                                     ? -1
                                                                     : paddingPixels * 3,
                   window, 3, 1, 1, 1),
      fPaddingPixels(paddingPixels)
{
    FillFirst(source);
}

CRollBufferRGB::~CRollBufferRGB() = default;

uint16_t** CRollBufferRGB::Advance()
{
    return AdvanceRing();
}

void CRollBufferRGB::FillFirst(const uint16_t* source)
{
    FillRing(source);
}

void CRollBufferRGB::LoadLine(const uint16_t* row, int32_t slot)
{
    PadRGB(Line(slot), row, fWidth, fPaddingPixels);
}

CRollBuffer::CRollBuffer(const uint16_t* source, int32_t width, int32_t height)
    : fSource(source), fWidth(width), fHeight(height)
{
    if (source == nullptr || width < 2 || height < 2 || width > INT32_MAX - 2 * kPadding) {
        DebugLog("Error! CRollBuffer() refuses %d x %d rows", width, height);
        return;
    }
    fRing.assign(kLines, std::vector<uint16_t>(size_t(width) + 2 * kPadding));
    static constexpr int32_t kFirstRows[kLines] = {0, 1, 0, 1, 0, 1, 2, 3, 4, 5};
    for (int32_t slot = 0; slot < kLines; ++slot)
        Load(kFirstRows[slot], slot);
}

void CRollBuffer::Load(int32_t row, int32_t slot)
{
    // Past the last row, the row of the same parity among the last two.
    if (row >= fHeight)
        row = fHeight - 2 + ((row - fHeight) & 1);
    PadBayer(fRing[size_t(slot)].data(), fSource + size_t(row) * size_t(fWidth), fWidth, kPadding);
}

const uint16_t* CRollBuffer::GetLine(int32_t k) const
{
    if (fRing.empty() || k < -kCurrentLine || k >= kLines - kCurrentLine)
        return nullptr;
    return fRing[size_t((fOldest + kCurrentLine + k) % kLines)].data() + kPadding;
}

bool CRollBuffer::Advance()
{
    if (fRing.empty())
        return false;
    ++fCurrentRow;
    Load(fCurrentRow + kLines - kCurrentLine - 1, fOldest);
    fOldest = (fOldest + 1) % kLines;
    return true;
}
