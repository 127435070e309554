#pragma once
// CTextOverlay: a diagnostic view onto an image buffer the caller owns. It stamps short texts
// with a built-in stroke font, plots small graphs, averages regions, and dumps the buffer as
// an uncompressed little-endian TIFF with a minimal directory of its own. ReadTiffHeader and
// ReadTiffFile read such files back (live video plays frames stored this way).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class CTextOverlay {
public:
    /// Layouts: 0 Bayer u16, 1 four u16, 2 grey u8, 3 RGB u8, 4 RGB u16, 5 RGB float,
    /// 6 RGBA float. A stride <= 0 means the width.
    CTextOverlay(void* buffer, int32_t width, int32_t height, int32_t layout, int32_t stride);
    CTextOverlay(const CTextOverlay&) = delete;
    CTextOverlay& operator=(const CTextOverlay&) = delete;

    void SetColor(float r, float g, float b, float a);
    void SetColor16(uint16_t r, uint16_t g, uint16_t b, uint16_t a);
    void SetPixel(int32_t x, int32_t y);
    void DrawGlyph(char c, int32_t size, int32_t x, int32_t y);
    void DrawText(const std::string& text, int32_t advance, int32_t size, int32_t x, int32_t y);
    void DrawTextFitted(const std::string& text);
    void FillSquare(int32_t x, int32_t y, int32_t size);
    void DrawGraph(const std::vector<int32_t>& values, int32_t dotSize, int32_t maxHeight, int32_t x, int32_t baseY);
    /// Mean per channel of the pixels in [x0, x1) x [y0, y1) clipped to the image; returns
    /// the number of channels written (4 for the Bayer layout, one per mosaic position).
    int GetRegionMean(float* out, int32_t x0, int32_t y0, int32_t x1, int32_t y1) const;

    /// Writes the buffer as a TIFF file, whole or not at all. False when the directory is full,
    /// the layout is unknown or the file cannot be written.
    bool WriteTiff(const std::string& path);
    /// Replaces the first "%d" of the pattern with a process-wide counter (the first file
    /// gets 1); writes only when the extension begins with "tif" in any case.
    bool WriteTiffNamed(const std::string& pattern);
    bool SetTiffTag(uint16_t tag, uint16_t type, uint32_t count, uint32_t value);
    bool SetTiffTagArray(uint16_t tag, uint16_t type, uint32_t count, const void* values);

    int32_t GetWidth() const { return width_; }
    int32_t GetStride() const { return stride_; }

private:
    int ElementsPerPixel() const;
    void Stroke(int32_t x, int32_t y, int32_t length, int direction);
    void StrokeLine(int32_t x, int32_t y, int direction, int32_t across, int32_t from, int32_t to);
    bool EnsureDirectory();

    void* buffer_;
    int32_t width_;
    int32_t height_;
    int32_t stride_;
    int32_t layout_;
    uint16_t colour16_[4] = {65535, 0, 0, 65535};
    float colourF_[4] = {1, 0, 0, 1};
    std::vector<uint8_t> directory_;  // empty until a tag is set or a file is written
    uint32_t used_ = 0;
    uint32_t freeEnd_ = 0;
};

/// Parses the first directory of a TIFF file (both byte orders) within its first 2000 bytes
/// and positions the file at the strip offset. True when tags 256, 257, 258, 262, 273 and 279
/// were all found.
bool ReadTiffHeader(FILE* file, uint32_t& width, uint32_t& height, uint32_t& bitsPerSample, uint32_t& channels,
                    uint32_t& compression, uint32_t& stripOffset, uint32_t& stripByteCount);

/// The raw samples of an uncompressed 8- or 16-bit file's first strip, as stored; empty when
/// the file is not such a file or holds fewer samples than its header promises.
std::vector<uint8_t> ReadTiffFile(const std::string& path, uint32_t& width, uint32_t& height,
                                  uint32_t& bitsPerSample, uint32_t& channels);
