// CBitMap32Buffer: the packed 1-bit map and its stream form. Stored maps come from raw files
// on cards: a read believes no size before it has checked that the stream holds the words.

#include "core/image/BitMap32Buffer.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/Stream.h"

#include <algorithm>
#include <limits>

namespace {

// One version byte plus four 32-bit sizes: 1 + 4 x 4.
constexpr uint64_t kHeaderBytes = 17;
// Sensor type codes of the catalogue scanned for the largest sensor.
constexpr int32_t kLastSensorType = 63;

}  // namespace

// The largest side a stored map may claim: twice the longest sensor side in the catalogue. The
// scan runs once, on the first call, and the result is kept.
int32_t CBitMap32Buffer::MaxStoredSide()
{
    static const int32_t side = [] {
        int32_t largest = 0;
        for (int32_t type = 0; type <= kLastSensorType; ++type)
            largest = std::max({largest, GetSensorWidth(type), GetSensorHeight(type)});
        return 2 * largest;
    }();
    return side;
}

CBitMap32Buffer::CBitMap32Buffer(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return;
    capacityWidth_ = width;
    capacityHeight_ = height;
    SetSize(width, height, true);
}

// A view writes into the caller's memory and does not own it. A negative stride becomes 0.
CBitMap32Buffer::CBitMap32Buffer(uint32_t* memory, int32_t cropStride, const CXRect& crop)
    : cropStride_(std::max(cropStride, 0)), view_(memory), crop_(crop)
{
    minX_ = crop.left;
    minY_ = crop.top;
    maxX_ = crop.right;
    maxY_ = crop.bottom;
}

// Inverted limits mark an empty map: the first bit set replaces both ends through min and max, and
// the range tests in GetRow and AnyBitInRect fail without a separate flag.
void CBitMap32Buffer::EmptyBounds()
{
    minX_ = minY_ = std::numeric_limits<int32_t>::max();
    maxX_ = maxY_ = -1;
}

// Storage grows but never shrinks. With clear false the words stay where they are, so a change in
// words per row makes old bits appear at other positions; the bounds are then rescanned. Rotation
// goes back to 0 either way, also through Clear.
void CBitMap32Buffer::SetSize(int32_t width, int32_t height, bool clear)
{
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    wordsPerRow_ = WordsPerRow(width_);
    rotation_ = 0;
    const size_t needed = size_t(wordsPerRow_) * size_t(height_);
    if (words_.size() < needed)
        words_.resize(needed, 0);
    capacityWidth_ = std::max(capacityWidth_, width_);
    capacityHeight_ = std::max(capacityHeight_, height_);
    if (clear) {
        std::fill(words_.begin(), words_.begin() + ptrdiff_t(needed), 0u);
        EmptyBounds();
    } else {
        UpdateBounds();
    }
}

void CBitMap32Buffer::Clear() { SetSize(width_, height_, true); }

// Bits changed through this pointer do not move the bounds that GetRow and AnyBitInRect rely on;
// UpdateBounds recomputes them.
uint32_t* CBitMap32Buffer::GetBits(uint32_t* count)
{
    const uint32_t* bits = static_cast<const CBitMap32Buffer*>(this)->GetBits(count);
    return const_cast<uint32_t*>(bits);
}

const uint32_t* CBitMap32Buffer::GetBits(uint32_t* count) const
{
    // Counts the words of the current size, which can be fewer than words_ holds after a larger
    // map.
    const size_t n = size_t(wordsPerRow_) * size_t(height_);
    if (count != nullptr)
        *count = uint32_t(n);
    return n > 0 ? words_.data() : nullptr;
}

// Takes unrotated coordinates and maps them into the stored map, whose size is width_ x height_.
// Example: rotation 90 with width_ 100 turns (10, 20) into x = 100 - 1 - 20 = 79, y = 10.
void CBitMap32Buffer::SetBit(int32_t x, int32_t y)
{
    const int32_t rawX = x, rawY = y;
    switch (rotation_) {
    case 90: x = width_ - 1 - rawY; y = rawX; break;
    case 180: x = width_ - 1 - rawX; y = height_ - 1 - rawY; break;
    case 270: x = rawY; y = height_ - 1 - rawX; break;
    default: break;
    }
    // Checked after the mapping, since the limits apply to stored coordinates; a point outside is
    // ignored.
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return;
    Bits::Set(words_.data() + size_t(y) * size_t(wordsPerRow_), x);
    minX_ = std::min(minX_, x);
    maxX_ = std::max(maxX_, x);
    minY_ = std::min(minY_, y);
    maxY_ = std::max(maxY_, y);
}

// Unlike SetBit, this applies no rotation: x and y are stored coordinates.
bool CBitMap32Buffer::TestBit(int32_t x, int32_t y) const
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return false;
    return Bits::Test(words_.data() + size_t(y) * size_t(wordsPerRow_), x);
}

// Null also for a row inside the map but outside the bounds, so callers must read null as "no bit
// set here".
const uint32_t* CBitMap32Buffer::GetRow(int32_t y) const
{
    if (y < minY_ || y > maxY_ || y < 0 || y >= height_ || words_.empty())
        return nullptr;
    return words_.data() + size_t(y) * size_t(wordsPerRow_);
}

// All four edges are inclusive, and the order is top, left, bottom, right.
bool CBitMap32Buffer::AnyBitInRect(int32_t top, int32_t left, int32_t bottom, int32_t right) const
{
    if (maxY_ < top || minY_ > bottom || maxX_ < left || minX_ > right)
        return false;
    // Clipping to the map as well as the bounds keeps the range within the row's words.
    left = std::max({left, minX_, 0});
    right = std::min({right, maxX_, width_ - 1});
    for (int32_t y = std::max(top, minY_); y <= std::min(bottom, maxY_); ++y) {
        const uint32_t* row = GetRow(y);
        if (row != nullptr && Bits::AnyInRange(row, left, right))
            return true;
    }
    return false;
}

// Rebuilds the bounds from the words alone, skipping zero words whole. At width 40 the second word
// is tested for x 32 to 39 only, and a row whose set bits all lie beyond the width does not count.
void CBitMap32Buffer::UpdateBounds()
{
    EmptyBounds();
    for (int32_t y = 0; y < height_; ++y) {
        const uint32_t* row = words_.data() + size_t(y) * size_t(wordsPerRow_);
        bool any = false;
        for (int32_t w = 0; w < wordsPerRow_; ++w) {
            if (row[w] == 0)
                continue;
            // Bits past the width in the last word are not part of the map.
            for (int32_t x = w * 32; x < std::min(width_, w * 32 + 32); ++x) {
                if (Bits::Test(row, x)) {
                    minX_ = std::min(minX_, x);
                    maxX_ = std::max(maxX_, x);
                    any = true;
                }
            }
        }
        if (any) {
            minY_ = std::min(minY_, y);
            maxY_ = std::max(maxY_, y);
        }
    }
}

// The field order must match Read. Rotation and bounds are not stored; Read resets the one and
// recomputes the other.
void CBitMap32Buffer::Write(CStream& stream)
{
    CStreamable::Write(stream);
    stream.WriteULong(uint32_t(capacityWidth_));
    stream.WriteULong(uint32_t(capacityHeight_));
    stream.WriteULong(uint32_t(width_));
    stream.WriteULong(uint32_t(height_));
    uint32_t count = 0;
    const uint32_t* bits = GetBits(&count);
    if (count > 0)
        stream.WriteULongArray(bits, count);
}

bool CBitMap32Buffer::Read(CStream& stream)
{
    // The version byte and the four sizes must be there: reads past the end give zeros.
    const uint64_t start = stream.GetPosition();
    // The first test keeps the unsigned subtraction from wrapping when the position is past the
    // end.
    if (start > stream.GetSize() || stream.GetSize() - start < kHeaderBytes)
        return false;
    if (!CStreamable::Read(stream))
        return false;
    const int32_t capacityWidth = int32_t(stream.ReadULong());
    const int32_t capacityHeight = int32_t(stream.ReadULong());
    const int32_t width = int32_t(stream.ReadULong());
    const int32_t height = int32_t(stream.ReadULong());
    const int32_t maxSide = MaxStoredSide();
    // A stored size of 2^31 or more has turned negative in the cast and is refused here too.
    if (width < 0 || height < 0 || capacityWidth < 0 || capacityHeight < 0 || width > capacityWidth ||
        height > capacityHeight || capacityWidth > maxSide || capacityHeight > maxSide)
        return false;
    const uint64_t words = uint64_t(WordsPerRow(width)) * uint64_t(height);
    const uint64_t position = stream.GetPosition();
    const uint64_t size = stream.GetSize();
    // Dividing the remaining bytes avoids overflow in words * 4; 200 words need at least 800 bytes
    // left.
    if (position > size || words > (size - position) / 4)
        return false;

    // The sizes and words of the map change only from here on, after the checks have passed.
    if (!IsView()) {
        capacityWidth_ = std::max(capacityWidth, width);
        capacityHeight_ = std::max(capacityHeight, height);
        width_ = width;
        height_ = height;
        wordsPerRow_ = WordsPerRow(width);
        rotation_ = 0;
        if (words_.size() < words)
            words_.resize(size_t(words));
        if (words > 0)
            stream.ReadULongArray(words_.data(), uint32_t(words));
        UpdateBounds();
        return true;
    }
    // A crop view reads cropStride words per row from the crop's left word: the crop and
    // those words must lie inside the stored map.
    const int32_t wordsPerRow = WordsPerRow(width);
    // The 64-bit sum keeps a huge stride from overflowing past the comparison.
    if (crop_.left < 0 || crop_.top < 0 || crop_.right > width || crop_.bottom > height ||
        crop_.left / 32 + int64_t(cropStride_) > wordsPerRow)
        return false;
    if (view_ != nullptr) {
        for (int32_t y = crop_.top; y < crop_.bottom; ++y) {
            // With 4 words per row, crop left 70 and y 3, first is 3 x 4 + 2 = 14, or 56 bytes in.
            // Copying starts at a whole word, so pixel 70 lands 6 pixels into the view's row.
            const uint64_t first = uint64_t(y) * uint64_t(wordsPerRow) + uint64_t(crop_.left / 32);
            stream.SetPosition(position + first * 4);
            stream.ReadULongArray(view_ + size_t(y - crop_.top) * size_t(cropStride_), uint32_t(cropStride_));
        }
    }
    // Leaves the stream just past the whole map, as the other branch does, even if the crop ended
    // early or no memory was given.
    stream.SetPosition(position + words * 4);
    return true;
}
