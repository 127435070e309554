#pragma once
// CBitMap32Buffer: a mask of one bit per pixel packed into 32-bit words, with the bounding
// box of its set bits. Raw files carry such maps (the burnout map of saturated pixels, and
// maps embedded with the raw data).
//
// Pixel x of row y is the bit 0x80000000 >> (x % 32) of word y * wordsPerRow + x / 32: the
// leftmost pixel of a word is its most significant bit.
//
// Stream form (the stream's byte order): u8 version 1; i32 capacity width, capacity height,
// width, height; then height * wordsPerRow u32 words, row after row.
//
// A map is either owning (its words are its own) or a crop view over the caller's memory:
// reading a view copies, for each row of the crop, cropStride words from the stored row at
// the crop's left edge into the caller's rows, which are cropStride words apart.

#include "core/foundation/Geometry.h"
#include "core/image/MsbBits.h"
#include "core/foundation/Streamable.h"

#include <cstdint>
#include <vector>

class CStream;

class CBitMap32Buffer : public CStreamable {
public:
    using Bits = MsbBits<uint32_t>;

    /// Limit of the stored capacities (pixels per side) that a read accepts: twice the
    /// largest sensor of the catalogue, the size of a defect map.
    static int32_t MaxStoredSide();

    /// An empty map: no words, size 0.
    CBitMap32Buffer() = default;
    /// An owning map of width x height pixels, all clear; none for a width of 0 or less.
    CBitMap32Buffer(int32_t width, int32_t height);
    /// A crop view: Read fills the caller's memory (cropStride words per crop row, crop
    /// height rows) with the crop rectangle of a stored map. The memory stays the caller's.
    CBitMap32Buffer(uint32_t* memory, int32_t cropStride, const CXRect& crop);

    /// Reads the stream form. An owning map takes the stored size; a view copies its crop.
    /// False, with nothing allocated and the map unchanged, when a stored size exceeds its
    /// capacity, a capacity exceeds MaxStoredSide, the stream holds fewer words than the
    /// sizes name, or a view's crop (with its stride) does not lie inside the stored map.
    bool Read(CStream& stream) override;
    void Write(CStream& stream) override;
    int8_t GetVersion() const override { return 1; }

    /// Sets the size, growing the words when needed; with clear every bit is cleared,
    /// otherwise the bounding box is recomputed from the words.
    void SetSize(int32_t width, int32_t height, bool clear);
    /// Clears every bit.
    void Clear();
    int32_t GetWidth() const { return width_; }
    int32_t GetHeight() const { return height_; }
    int32_t GetWordsPerRow() const { return wordsPerRow_; }
    /// The words (height * wordsPerRow of them, into count when given); null when none.
    uint32_t* GetBits(uint32_t* count = nullptr);
    const uint32_t* GetBits(uint32_t* count = nullptr) const;
    /// Detaches a crop view from the caller's memory (null); it then reads nothing more.
    void DetachView() { view_ = nullptr; }
    bool IsView() const { return cropStride_ > 0; }

    /// Rotation (0, 90, 180 or 270) that SetBit maps positions by; SetSize and Clear reset it.
    void SetRotation(int16_t rotation) { rotation_ = rotation; }
    int16_t GetRotation() const { return rotation_; }
    /// Sets pixel (x, y) after mapping it by the rotation: 90 gives (width - 1 - y, x), 180
    /// (width - 1 - x, height - 1 - y), 270 (y, height - 1 - x). Positions outside the map
    /// are ignored.
    void SetBit(int32_t x, int32_t y);
    bool TestBit(int32_t x, int32_t y) const;
    /// Recomputes the bounding box from the words.
    void UpdateBounds();
    /// The words of row y; null for a row outside the bounding box's rows.
    const uint32_t* GetRow(int32_t y) const;
    /// True when a bit is set in rows top … bottom and columns left … right, all four ends
    /// inclusive.
    bool AnyBitInRect(int32_t top, int32_t left, int32_t bottom, int32_t right) const;
    /// The bounding box of the set bits, both ends inclusive; min 2147483647 and max -1
    /// when no bit is set.
    int32_t GetMinX() const { return minX_; }
    int32_t GetMaxX() const { return maxX_; }
    int32_t GetMinY() const { return minY_; }
    int32_t GetMaxY() const { return maxY_; }

private:
    static int32_t WordsPerRow(int32_t width) { return width > 0 ? (width + 31) / 32 : 0; }
    void EmptyBounds();

    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t wordsPerRow_ = 0;
    std::vector<uint32_t> words_;
    int32_t minX_ = 0, maxX_ = 0, minY_ = 0, maxY_ = 0;
    int32_t capacityWidth_ = 0;
    int32_t capacityHeight_ = 0;
    int16_t rotation_ = 0;
    int32_t cropStride_ = 0;
    uint32_t* view_ = nullptr;
    CXRect crop_;
};
