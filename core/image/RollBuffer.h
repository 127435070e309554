#pragma once
// Rolling line buffers: a ring of padded copies of consecutive source rows, advanced one row
// at a time, handing out row pointers centred on the current row. Rows above and below the
// image and samples left and right of it repeat the nearest rows and samples, so a filter can
// read a fixed neighbourhood anywhere without bounds tests.
//
// With window size n the ring holds (n / 4) * 4 + 2 lines; the current row has half =
// (n / 4) * 2 rows above it and half + 1 below, so entries -half .. half + 1 of the window
// are valid. CRollBufferBeyer keeps the Bayer parity when it repeats rows and samples;
// CRollBufferRGB holds three-sample pixels. A buffer belongs to one thread; its window is
// valid until the next Advance.

#include <cstddef>
#include <cstdint>
#include <vector>

class CRollBuffer2 {
public:
    virtual ~CRollBuffer2();

    CRollBuffer2(const CRollBuffer2&) = delete;
    CRollBuffer2& operator=(const CRollBuffer2&) = delete;

    /// Moves down one row and returns the window at the new current row: entry k points at
    /// pixel 0 of row current + k. Null for a buffer that could not be built.
    virtual uint16_t** Advance() = 0;
    /// Loads the first rows of the source into the ring (construction does this).
    virtual void FillFirst(const uint16_t* source) = 0;
    /// Copies one source row into the ring line of slot, with its padding.
    virtual void LoadLine(const uint16_t* row, int32_t slot) = 0;

    /// False when the arguments were refused (logged); such a buffer hands out no window.
    bool IsValid() const { return fWindow != nullptr; }
    uint16_t** GetWindow() const { return fWindow; }
    int32_t GetLines() const { return fLines; }
    int32_t GetHalf() const { return fHalf; }
    int32_t GetPadding() const { return fPadding; }
    int32_t GetAdvances() const { return fAdvances; }

protected:
    /// pixelSamples is 1 (Bayer) or 3 (RGB); step the line distance that keeps the parity
    /// when rows are repeated (2 Bayer, 1 RGB).
    CRollBuffer2(const char* kind, const uint16_t* source, int32_t width, int32_t height, int32_t padding,
                 int32_t window, int32_t pixelSamples, int32_t minWidth, int32_t minHeight, int32_t step);
    const uint16_t* SourceRow(int64_t row) const;
    void CopyLine(int32_t fromSlot, int32_t toSlot);
    void FillRing(const uint16_t* source);
    uint16_t** AdvanceRing();
    void BuildPointers();
    /// Sample 0 (the first padding sample) of the ring line in slot.
    uint16_t* Line(int32_t slot) { return fRing.data() + size_t(slot) * fLineStride; }

    uint16_t** fWindow = nullptr;
    int32_t fLineSamples = 0;
    int32_t fRingIndex = 0;
    int32_t fPadding = 0;
    int32_t fLines = 0;
    int32_t fHalf = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    const uint16_t* fSource = nullptr;
    int32_t fAdvances = 0;
    std::vector<uint16_t*> fRowPointers;
    // The lines one after another, each starting a whole number of 64-byte steps after the
    // first.
    std::vector<uint16_t> fRing;
    size_t fLineStride = 0;

private:
    int32_t fPixelSamples = 1;
    int32_t fStep = 1;
};

/// Single-sample Bayer rows (at least 2 x 2): lines beyond the image repeat row 0 or 1 above
/// and the last two rows below, each with its own parity; padding repeats the first and last
/// sample pairs.
class CRollBufferBeyer : public CRollBuffer2 {
public:
    CRollBufferBeyer(const uint16_t* source, int32_t width, int32_t height, int32_t padding, int32_t window);
    ~CRollBufferBeyer() override;
    uint16_t** Advance() override;
    void FillFirst(const uint16_t* source) override;
    void LoadLine(const uint16_t* row, int32_t slot) override;
};

/// Rows of three-sample pixels (at least one pixel and one row): lines beyond the image
/// repeat the first or last row, padding the first or last pixel.
class CRollBufferRGB : public CRollBuffer2 {
public:
    CRollBufferRGB(const uint16_t* source, int32_t width, int32_t height, int32_t paddingPixels, int32_t window);
    ~CRollBufferRGB() override;
    uint16_t** Advance() override;
    void FillFirst(const uint16_t* source) override;
    void LoadLine(const uint16_t* row, int32_t slot) override;

    int32_t fPaddingPixels = 0;
};

/// The older fixed window of ten Bayer lines of width + 8 samples (four padding samples on
/// each side repeating the first and last sample pairs), built from rows 0, 1, 0, 1, 0, 1, 2,
/// 3, 4, 5 so that the current row (line 4) has four rows of its parity pattern above it.
/// Advance loads the next source row into the oldest line; past the last row the lines
/// repeat the last two rows.
class CRollBuffer {
public:
    static constexpr int32_t kLines = 10;
    static constexpr int32_t kCurrentLine = 4;
    static constexpr int32_t kPadding = 4;

    CRollBuffer(const uint16_t* source, int32_t width, int32_t height);
    bool IsValid() const { return !fRing.empty(); }
    /// Pixel 0 of row current + k, for k from -4 to 5; null for an invalid buffer or k
    /// outside that range.
    const uint16_t* GetLine(int32_t k) const;
    /// Moves down one row; false for an invalid buffer.
    bool Advance();
    int32_t GetCurrentRow() const { return fCurrentRow; }

private:
    void Load(int32_t row, int32_t slot);

    const uint16_t* fSource = nullptr;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fCurrentRow = 0;
    int32_t fOldest = 0;  // ring slot of row current - 4
    std::vector<std::vector<uint16_t>> fRing;
};
