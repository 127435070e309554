/*
 * Draws text and graphs straight into a caller's pixel buffer, averages regions of it, and writes
 * and reads simple TIFF files. Drawing goes down from strings to glyphs, strokes and finally
 * SetPixel, which clips and stores the current colour in the form the layout needs. For writing, a
 * 512-byte block holds the header, the tag entries growing up from the front and array data
 * growing down from the end; WriteTiff puts the pixels right behind it as one strip. The two read
 * functions are free functions and share no state with the overlay.
 */
#include "core/foundation/TextOverlay.h"

#include "core/foundation/FileStreamPrivate.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kBlockSize = 512;
// The 8-byte TIFF header and the 2-byte entry count come before the first entry.
constexpr uint32_t kFirstEntry = 10;
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kHeaderBytes = 2000;

// Shared by all overlays of the process; being atomic, it gives two threads different file
// numbers.
std::atomic<int> gDumpCounter{0};

// Segment masks of the stroke font, for '0'..'9' and 'a'..'z'.
constexpr uint16_t kDigitMasks[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7C, 0x07, 0x7F, 0x67};
constexpr uint16_t kLetterMasks[26] = {0x77, 0x7C,  0x39, 0x5E, 0x79, 0x71, 0x3D, 0x76, 0x04,  0x0E, 0x1B0, 0x38, 0x37,
                                       0x54, 0x5C,  0x73, 0x67, 0x50, 0x6D, 0x601, 0x3E, 0x832, 0x126, 0x900, 0x66, 0x99};

// Upper and lower case share one shape. A character without a shape gives 0, so nothing is drawn
// for it. Each bit selects one stroke in DrawGlyph: '-' is 64, the middle bar, and '_' is 8, the
// bottom bar.
uint16_t GlyphMask(char c)
{
    auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9')
        return kDigitMasks[u - '0'];
    u = static_cast<unsigned char>(std::tolower(u));
    if (u >= 'a' && u <= 'z')
        return kLetterMasks[u - 'a'];
    if (c == '-')
        return 64;
    if (c == '_')
        return 8;
    return 0;
}

void PutLe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe16(const uint8_t* p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

// Bytes per element of a TIFF field type; SetTiffTagArray multiplies this by the count to decide
// whether the values fit inside the entry.
uint32_t ElementSize(uint16_t type)
{
    switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: return 4;
    case 5: case 10: return 8;
    default: return 1;
    }
}

}  // namespace

// The stride is counted in pixels, not bytes; zero or a negative value means that rows follow each
// other without padding.
CTextOverlay::CTextOverlay(void* buffer, int32_t width, int32_t height, int32_t layout, int32_t stride)
    : buffer_(buffer), width_(width), height_(height), stride_(stride <= 0 ? width : stride), layout_(layout)
{
}

// The size of an element depends on the layout too: 8-bit for 2 and 3, float for 5 and 6,
// otherwise 16-bit. An unknown layout gives 0.
int CTextOverlay::ElementsPerPixel() const
{
    static constexpr int kElements[7] = {1, 4, 1, 3, 3, 3, 4};
    return layout_ >= 0 && layout_ <= 6 ? kElements[layout_] : 0;
}

void CTextOverlay::SetColor(float r, float g, float b, float a)
{
    const float v[4] = {r, g, b, a};
    for (int i = 0; i < 4; ++i) {
        // NaN is replaced first because clamp would let it through, and converting it to an
        // integer below is undefined.
        colourF_[i] = std::clamp(std::isnan(v[i]) ? 0.0f : v[i], 0.0f, 1.0f);
        colour16_[i] = static_cast<uint16_t>(colourF_[i] * 65535.0f);
    }
}

void CTextOverlay::SetColor16(uint16_t r, uint16_t g, uint16_t b, uint16_t a)
{
    const uint16_t v[4] = {r, g, b, a};
    for (int i = 0; i < 4; ++i) {
        colour16_[i] = v[i];
        colourF_[i] = v[i] / 65535.0f;
    }
}

// Clips to the width, not the stride, so row padding is never drawn on. The strokes, squares and
// graphs rely on this check and may run past the edges.
void CTextOverlay::SetPixel(int32_t x, int32_t y)
{
    if (buffer_ == nullptr || x < 0 || y < 0 || x >= width_ || y >= height_)
        return;
    int epp = ElementsPerPixel();
    size_t at = (static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(stride_)) * static_cast<size_t>(epp);
    switch (layout_) {
    // One sample per pixel in a 2 x 2 pattern: even column and row take colour 0, the two mixed
    // positions colour 1, odd column and row colour 2. The fourth colour is not used.
    case 0: static_cast<uint16_t*>(buffer_)[at] = colour16_[(y & 1) + (x & 1)]; break;
    case 1: case 4:
        for (int i = 0; i < epp; ++i)
            static_cast<uint16_t*>(buffer_)[at + i] = colour16_[i];
        break;
    case 2: case 3:
        // The high byte is the 8-bit value: 0xABCD is stored as 0xAB. Layout 2 has one element, so
        // it takes the first colour only.
        for (int i = 0; i < epp; ++i)
            static_cast<uint8_t*>(buffer_)[at + i] = static_cast<uint8_t>(colour16_[i] >> 8);
        break;
    case 5: case 6:
        for (int i = 0; i < epp; ++i)
            static_cast<float*>(buffer_)[at + i] = colourF_[i];
        break;
    default: break;
    }
}

// One line of a stroke, `across` off its centre line, covering `from` to `to` along it.
void CTextOverlay::StrokeLine(int32_t x, int32_t y, int direction, int32_t across, int32_t from, int32_t to)
{
    // Both ends are included, and nothing is drawn when from is greater than to. Since y grows
    // downward, 90 runs down, 270 up, 45 down to the right and 315 up to the right.
    for (int32_t along = from; along <= to; ++along) {
        switch (direction) {
        case 0: SetPixel(x + along, y + across); break;
        case 90: SetPixel(x + across, y + along); break;
        case 270: SetPixel(x - across, y - along); break;
        case 45: SetPixel(x + along - across, y + along + across); break;
        case 315: SetPixel(x + along + across, y - along + across); break;
        default: return;
        }
    }
}

// Draws a centre line and thickens it with parallel lines once the stroke is long enough. A length
// of 40 at direction 0 gives e = 1: the centre covers 1 to 38, and three lines on each side lose
// one more pixel per end with each step, which tapers the tips.
void CTextOverlay::Stroke(int32_t x, int32_t y, int32_t length, int direction)
{
    bool diagonal = direction == 45 || direction == 315;
    // Diagonals get a larger gap at both ends, which keeps them clear of the strokes they meet: at
    // length 40 it is 1 + 4 = 5.
    int32_t e = length / 40 + (diagonal ? length / 10 : 0);
    StrokeLine(x, y, direction, 0, e, length - e - 1);
    if (!diagonal && length >= 20) {
        for (int32_t i = 1; i < length / 10; ++i) {
            StrokeLine(x, y, direction, i, e + i, length - e - i - 1);
            StrokeLine(x, y, direction, -i, e + i, length - e - i - 1);
        }
    }
    if (diagonal && length >= 14) {
        // A diagonal is thickened by shifted copies, one sideways and one vertical per step. Lines
        // set off at right angles would leave holes, because a step of (-1, 1) from a 45-degree
        // line skips the pixels in between.
        for (int32_t i = 1; i < length / 7; ++i) {
            StrokeLine(x + i, y, direction, 0, e, length - e - i - 1);
            StrokeLine(x, direction == 45 ? y + i : y - i, direction, 0, e, length - e - i - 1);
        }
    }
}

// (x, y) is the glyph's bottom-left corner; every stroke is `c` long.
void CTextOverlay::DrawGlyph(char ch, int32_t c, int32_t x, int32_t y)
{
    // The glyph is c wide and 2c high, so the top bar lies at y - 2c, the middle one at y - c and
    // the bottom one at y. Bits 1 to 32 go clockwise round the outline from the top, 64 is the
    // middle bar, and the higher bits add diagonals and centre uprights.
    uint16_t mask = GlyphMask(ch);
    if (mask & 1) Stroke(x, y - 2 * c, c, 0);
    if (mask & 2) Stroke(x + c, y - 2 * c, c, 90);
    if (mask & 4) Stroke(x + c, y - c, c, 90);
    if (mask & 8) Stroke(x, y, c, 0);
    if (mask & 16) Stroke(x, y - c, c, 90);
    if (mask & 32) Stroke(x, y - 2 * c, c, 90);
    if (mask & 64) Stroke(x, y - c, c, 0);
    if (mask & 128) Stroke(x, y - c, c, 315);
    if (mask & 256) Stroke(x, y - c, c, 45);
    if (mask & 512) Stroke(x + c / 2, y - 2 * c, c, 90);
    if (mask & 1024) Stroke(x + c / 2, y - c, c, 90);
    if (mask & 2048) Stroke(x, y, c, 315);
}

// The advance is the full step from one character to the next, gap included, so it should exceed
// size. Characters without a shape still take their step, which is how a space works.
void CTextOverlay::DrawText(const std::string& text, int32_t advance, int32_t size, int32_t x, int32_t y)
{
    for (char c : text) {
        DrawGlyph(c, size, x, y);
        x += advance;
    }
}

void CTextOverlay::DrawTextFitted(const std::string& text)
{
    // The two extra steps leave a margin of one advance on each side and keep the divisor above
    // zero for an empty text. Four characters on a 600 x 400 image give a = 100, so glyphs are 75
    // wide and 150 high with their bottom at row 300.
    int32_t a = width_ / static_cast<int32_t>(text.size() + 2);
    if (height_ < 3 * a)
        a = height_ / 3;
    DrawText(text, a, 3 * a / 4, a, a + height_ / 2);
}

void CTextOverlay::FillSquare(int32_t x, int32_t y, int32_t size)
{
    for (int32_t dy = 0; dy < size; ++dy)
        for (int32_t dx = 0; dx < size; ++dx)
            SetPixel(x + dx, y + dy);
}

// Plots one s x s square per value, from left to right, over a row of squares just below base. A
// bar in the first column shows the height of the largest value.
void CTextOverlay::DrawGraph(const std::vector<int32_t>& values, int32_t s, int32_t m, int32_t x, int32_t base)
{
    if (values.empty() || s <= 0)
        return;
    int64_t most = *std::max_element(values.begin(), values.end());
    int64_t e = 1;
    // Values are divided by e, rounded up, so that the graph stays within m pixels. With most =
    // 1000, s = 2 and m = 100, e is 20 and the bar is 100 high; a value of 500 becomes (10 + 500)
    // / 20 = 25 steps, or 50 pixels.
    if (most < 1000000000 && m > 0 && m < most * s)
        e = (m + most * s - 1) / m;
    int64_t bar = most * s / e;
    for (int64_t dy = 0; dy < bar; ++dy)
        for (int32_t dx = 0; dx < s; ++dx)
            SetPixel(x + dx, static_cast<int32_t>(base - dy));
    for (int32_t v : values) {
        FillSquare(x, static_cast<int32_t>(base - s * ((e / 2 + v) / e)), s);
        FillSquare(x, base + 1, s);
        x += s;
    }
}

// Averages the half-open region x0 to x1 and y0 to y1 after clipping it to the image, and returns
// the number of means written, so out needs room for up to four. Means stay in the buffer's own
// units. A channel without any pixel gives 0.
int CTextOverlay::GetRegionMean(float* out, int32_t x0, int32_t y0, int32_t x1, int32_t y1) const
{
    int channels = layout_ == 0 || layout_ == 1 || layout_ == 6 ? 4 : layout_ == 2 ? 1 : layout_ <= 5 ? 3 : 0;
    double sums[4] = {};
    uint64_t counts[4] = {};
    int epp = ElementsPerPixel();
    for (int32_t y = std::max(0, y0); buffer_ != nullptr && y < std::min(y1, height_); ++y) {
        for (int32_t x = std::max(0, x0); x < std::min(x1, width_); ++x) {
            size_t at = (static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(stride_)) *
                        static_cast<size_t>(epp);
            for (int c = 0; c < (layout_ == 0 ? 1 : channels); ++c) {
                double v = layout_ == 2 || layout_ == 3 ? static_cast<const uint8_t*>(buffer_)[at + c]
                           : layout_ >= 5               ? static_cast<const float*>(buffer_)[at + c]
                                                        : static_cast<const uint16_t*>(buffer_)[at + c];
                // Layout 0 keeps the four positions of the 2 x 2 pattern apart: (1, 0) goes to
                // slot 1 and (0, 1) to slot 2.
                int slot = layout_ == 0 ? (x & 1) + 2 * (y & 1) : c;
                sums[slot] += v;
                ++counts[slot];
            }
        }
    }
    for (int c = 0; c < channels; ++c)
        out[c] = counts[c] > 0 ? static_cast<float>(sums[c] / static_cast<double>(counts[c])) : 0.0f;
    return channels;
}

// Starts an empty little-endian TIFF directory on first use and leaves an existing one alone, so
// tags can be set in any order before writing. used_ is the end of the entries and freeEnd_ the
// start of the array data; the space between them is free.
bool CTextOverlay::EnsureDirectory()
{
    if (!directory_.empty())
        return true;
    directory_.assign(kBlockSize, 0);
    directory_[0] = 'I';
    directory_[1] = 'I';
    PutLe16(&directory_[2], 42);
    PutLe32(&directory_[4], 8);
    PutLe16(&directory_[8], 0);
    used_ = kFirstEntry;
    freeEnd_ = kBlockSize;
    return true;
}

bool CTextOverlay::SetTiffTag(uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    EnsureDirectory();
    uint32_t entries = (used_ - kFirstEntry) / kEntrySize;
    uint32_t slot = 0;
    // TIFF wants entries in ascending tag order, so this finds the place to insert at, or the
    // entry with the same tag, which is then overwritten.
    while (slot < entries && GetLe16(&directory_[kFirstEntry + slot * kEntrySize]) < tag)
        ++slot;
    bool replace = slot < entries && GetLe16(&directory_[kFirstEntry + slot * kEntrySize]) == tag;
    if (!replace) {
        // Without array data the block takes 41 entries: the last one ends at 10 + 41 * 12 = 502,
        // which leaves room for the next-directory offset.
        if (used_ + kEntrySize >= freeEnd_)
            return false;
        uint8_t* at = &directory_[kFirstEntry + slot * kEntrySize];
        std::memmove(at + kEntrySize, at, (entries - slot) * kEntrySize);
        used_ += kEntrySize;
        PutLe16(&directory_[8], entries + 1);
    }
    uint8_t* e = &directory_[kFirstEntry + slot * kEntrySize];
    PutLe16(e, tag);
    PutLe16(e + 2, type);
    PutLe32(e + 4, count);
    std::memset(e + 8, 0, 4);
    // Small values sit in the entry itself, left-aligned, and every element gets the same value:
    // type 3 with count 2 and value 8 stores 8, 8. In the last branch the value is a single 32-bit
    // number or the offset of the data.
    if ((type == 1 || type == 2 || type == 6 || type == 7) && count <= 4) {
        for (uint32_t i = 0; i < count; ++i)
            e[8 + i] = static_cast<uint8_t>(value);
    } else if ((type == 3 || type == 8) && count <= 2) {
        for (uint32_t i = 0; i < count; ++i)
            PutLe16(e + 8 + 2 * i, value & 0xFFFF);
    } else {
        PutLe32(e + 8, value);
    }
    return true;
}

bool CTextOverlay::SetTiffTagArray(uint16_t tag, uint16_t type, uint32_t count, const void* values)
{
    if (type < 1 || type > 10 || (values == nullptr && count > 0))
        return false;
    EnsureDirectory();
    uint64_t size = static_cast<uint64_t>(count) * ElementSize(type);
    // Asks for room for the data and a new entry together, even if the tag already exists, so a
    // refusal leaves the directory as it was.
    if (used_ + size + kEntrySize >= freeEnd_)
        return false;
    if (count == 1 && size == 4) {
        uint32_t v = 0;
        std::memcpy(&v, values, 4);
        return SetTiffTag(tag, type, 1, v);
    }
    if (size <= 4) {
        // Makes or finds the entry with a zero value first; the loop then looks it up again by its
        // tag and copies in the real, possibly differing, elements.
        if (!SetTiffTag(tag, type, count, 0))
            return false;
        uint32_t entries = (used_ - kFirstEntry) / kEntrySize;
        for (uint32_t slot = 0; slot < entries; ++slot) {
            uint8_t* e = &directory_[kFirstEntry + slot * kEntrySize];
            if (GetLe16(e) == tag) {
                std::memset(e + 8, 0, 4);
                std::memcpy(e + 8, values, static_cast<size_t>(size));
            }
        }
        return true;
    }
    // Array data is stacked downward from the end of the block: 8 bytes in a fresh directory land
    // at offset 504. freeEnd_ moves only once the entry is stored. Replacing an array does not
    // give its old space back.
    uint32_t offset = freeEnd_ - static_cast<uint32_t>(size);
    if (!SetTiffTag(tag, type, count, offset))
        return false;
    freeEnd_ = offset;
    std::memcpy(&directory_[offset], values, static_cast<size_t>(size));
    return true;
}

bool CTextOverlay::WriteTiff(const std::string& path)
{
    if (layout_ < 0 || layout_ > 6 || buffer_ == nullptr || width_ <= 0 || height_ <= 0)
        return false;
    // Tags the caller set before stay in the directory.
    EnsureDirectory();
    // The file is stride_ pixels wide, padding included, so that the buffer can be written in one
    // piece; it must hold stride_ x height_ pixels.
    const uint64_t n = static_cast<uint64_t>(stride_) * static_cast<uint64_t>(height_);
    static constexpr uint16_t kBits8[3] = {8, 8, 8};
    static constexpr uint16_t kBits16[4] = {16, 16, 16, 16};
    uint16_t sizeType = stride_ > 65535 || height_ > 65535 ? 4 : 3;
    bool ok = SetTiffTag(254, 4, 1, 0) && SetTiffTag(256, sizeType, 1, static_cast<uint32_t>(stride_)) &&
              SetTiffTag(257, sizeType, 1, static_cast<uint32_t>(height_));
    uint64_t bytes = 0;
    switch (layout_) {
    case 0: ok = ok && SetTiffTag(258, 3, 1, 16) && SetTiffTag(277, 3, 1, 1) && SetTiffTag(262, 3, 1, 1); bytes = 2 * n; break;
    case 1: ok = ok && SetTiffTagArray(258, 3, 4, kBits16) && SetTiffTag(277, 3, 1, 4) && SetTiffTag(262, 3, 1, 1); bytes = 8 * n; break;
    case 2: ok = ok && SetTiffTag(258, 3, 1, 8) && SetTiffTag(277, 3, 1, 1) && SetTiffTag(262, 3, 1, 1); bytes = n; break;
    case 3: ok = ok && SetTiffTagArray(258, 3, 3, kBits8) && SetTiffTag(277, 3, 1, 3) && SetTiffTag(262, 3, 1, 2); bytes = 3 * n; break;
    // Layouts 4 to 6 all become three 16-bit channels; the fourth element of layout 6 is left out.
    default: ok = ok && SetTiffTagArray(258, 3, 3, kBits16) && SetTiffTag(277, 3, 1, 3) && SetTiffTag(262, 3, 1, 2); bytes = 6 * n; break;
    }
    // The strip length is a 32-bit field, which limits the pixel data to under 4 GB. The last
    // condition keeps the 4-byte next-directory offset from overwriting array data.
    ok = ok && bytes <= UINT32_MAX && SetTiffTag(279, 4, 1, static_cast<uint32_t>(bytes)) && SetTiffTag(259, 3, 1, 1) &&
         SetTiffTag(273, 4, 1, kBlockSize) && used_ + 4 <= freeEnd_;
    if (!ok)
        return false;
    PutLe32(&directory_[used_], 0);  // no next directory

    std::vector<uint16_t> converted;
    const void* pixels = buffer_;
    if (layout_ >= 5) {
        converted.resize(static_cast<size_t>(3 * n));
        const auto* f = static_cast<const float*>(buffer_);
        size_t epp = static_cast<size_t>(ElementsPerPixel());
        for (size_t p = 0; p < n; ++p) {
            for (size_t c = 0; c < 3; ++c) {
                float v = f[p * epp + c];
                // Values of 1 and above are caught first because 1.0 x 65536 would not fit; 0.5
                // becomes 32768. Negative values and NaN fail both comparisons and give 0.
                converted[3 * p + c] = v >= 1.0f ? 65535 : v >= 0.0f ? static_cast<uint16_t>(v * 65536.0f) : 0;
            }
        }
        pixels = converted.data();
    }
    // Whole or not at all: a temporary file beside the target, then a rename.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    bool written = FileStreamPrivate::WriteFully(fd, directory_.data(), directory_.size()) &&
                   FileStreamPrivate::WriteFully(fd, pixels, static_cast<size_t>(bytes));
    // close comes first in the expression so that it runs even after a failed write, and its own
    // failure counts because a write error may show only then.
    written = close(fd) == 0 && written;
    // mkstemp creates the file for its owner alone; this makes it readable for others before it
    // takes its final name.
    if (written)
        fchmodat(AT_FDCWD, tmp.c_str(), 0644, 0);
    written = written && rename(tmp.c_str(), path.c_str()) == 0;
    if (!written)
        unlink(tmp.c_str());
    return written;
}

bool CTextOverlay::WriteTiffNamed(const std::string& pattern)
{
    // Only the first "%d" is replaced: the pattern is never used as a format.
    std::string path = pattern;
    size_t marker = path.find("%d");
    // The first number is 1, so "dump%d.tif" gives "dump1.tif". The number is used up even if the
    // write then fails.
    if (marker != std::string::npos)
        path.replace(marker, 2, std::to_string(++gDumpCounter));
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() < dot + 4)
        return false;
    // Only the first three letters after the last dot are compared, in any case, so ".tiff" and
    // ".TIF" pass as well.
    std::string ext = path.substr(dot + 1, 3);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "tif" && WriteTiff(path);
}

// Takes the first value of each tag it knows, in either byte order. The output values may have
// been changed even when it returns false, so a caller must not use them then.
bool ReadTiffHeader(FILE* file, uint32_t& width, uint32_t& height, uint32_t& bitsPerSample, uint32_t& channels,
                    uint32_t& compression, uint32_t& stripOffset, uint32_t& stripByteCount)
{
    if (file == nullptr)
        return false;
    // The directory is looked for in the first 2000 bytes; a smaller file (a small dump) is
    // read as far as it goes, every value checked against what was read.
    uint8_t b[kHeaderBytes] = {};
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    const uint32_t got = static_cast<uint32_t>(std::fread(b, 1, sizeof b, file));
    if (got < 16)
        return false;
    bool big = b[0] == 'M' && b[1] == 'M';
    if (!(big || (b[0] == 'I' && b[1] == 'I')))
        return false;
    auto u16 = [&](uint32_t at) { return big ? (uint32_t(b[at]) << 8 | b[at + 1]) : (b[at] | uint32_t(b[at + 1]) << 8); };
    auto u32 = [&](uint32_t at) {
        return big ? (uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3])
                   : (b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
    };
    if (u16(2) != 42)
        return false;
    uint32_t d = u32(4);
    if (d > got - 5)
        return false;
    uint32_t entries = u16(d);
    // The whole directory must lie in what was read, with four bytes to spare. The sum is done in
    // 64 bits. The spare bytes also cover the 8-byte read of a fraction in the last entry when its
    // count is 0.
    if (entries == 0 || static_cast<uint64_t>(d) + 12ull * entries + 2 > got - 4)
        return false;
    static constexpr uint32_t kSizes[11] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8};
    compression = 1;
    unsigned found = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t e = d + 2 + 12 * i;
        uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        uint32_t size = type >= 1 && type <= 10 ? kSizes[type] : 1;
        uint64_t total = static_cast<uint64_t>(size) * count;
        uint32_t at = e + 8;
        bool readable = true;
        // More than four bytes of values are stored elsewhere and the entry holds their offset:
        // three 16-bit bit depths take 6 bytes, and the first of them is read. The limit of got -
        // 8 leaves room for the widest element; a value out of reach counts as 0.
        if (total > 4) {
            uint32_t offset = u32(e + 8);
            readable = got >= 8 && offset <= got - 8;
            at = offset;
        }
        uint32_t value = 0;
        if (readable) {
            switch (size) {
            case 1: value = b[at]; break;
            case 2: value = u16(at); break;
            case 4: value = u32(at); break;
            default: {
                uint32_t den = u32(at + 4);
                value = den != 0 ? u32(at) / den : 0;
                break;
            }
            }
        }
        switch (tag) {
        case 256: width = value; found |= 1; break;
        case 257: height = value; found |= 2; break;
        case 258: bitsPerSample = value; found |= 4; break;
        case 259: compression = value; break;
        case 262:
            if (value == 0 || value == 1 || value == 32803)
                channels = 1;
            else if (value == 2)
                channels = 3;
            else if (value == 5)
                channels = 4;
            found |= 8;
            break;
        case 273: stripOffset = value; std::fseek(file, value, SEEK_SET); found |= 16; break;
        case 279: stripByteCount = value; found |= 32; break;
        default: break;
        }
    }
    // All six tags marked in found must be there. Compression is not among them: without its tag
    // it stays 1, which means uncompressed.
    return found == 63;
}

// Returns the samples as the bytes stored in the file, or an empty vector on any failure. Accepts
// only uncompressed 8-bit and 16-bit files, and reads the samples as one block from the strip
// offset.
std::vector<uint8_t> ReadTiffFile(const std::string& path, uint32_t& width, uint32_t& height,
                                  uint32_t& bitsPerSample, uint32_t& channels)
{
    std::vector<uint8_t> samples;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return samples;
    uint32_t compression = 0, offset = 0, count = 0;
    struct stat st {};
    if (ReadTiffHeader(file, width, height, bitsPerSample, channels, compression, offset, count) && compression == 1 &&
        (bitsPerSample == 16 || bitsPerSample == 8) && fstat(fileno(file), &st) == 0) {
        // The sample count comes from the file: it must fit in what the file holds.
        uint64_t bytes = static_cast<uint64_t>(width) * height * channels * (bitsPerSample / 8);
        uint64_t size = static_cast<uint64_t>(st.st_size);
        // offset is compared with size first, so that size - offset cannot wrap below zero. The
        // check also comes before the resize, so that a header claiming a huge image does not
        // cause a huge allocation.
        if (bytes > 0 && offset <= size && bytes <= size - offset && std::fseek(file, offset, SEEK_SET) == 0) {
            samples.resize(static_cast<size_t>(bytes));
            if (std::fread(samples.data(), 1, samples.size(), file) != samples.size())
                samples.clear();
        }
    }
    std::fclose(file);
    return samples;
}
