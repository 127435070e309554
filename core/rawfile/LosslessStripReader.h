#pragma once
// CLosslessStripReader: the lossless JPEG raw data of a file decoded straight into the image
// block as it is read in pieces, as one stream or strip by strip on several threads when the
// strips begin at restarts of the coder. Both raw reads (the header's image data and the
// raw data reads) decode through it.

#include <cstdint>
#include <memory>
#include <vector>

class CProgress;
class CStream;
class CXMutex;

/// A strip of lossless raw data: its bytes in the stream and its rows in the image.
struct sLosslessStrip {
    uint64_t position = 0;
    uint64_t length = 0;
    int32_t firstRow = 0;
    int32_t endRow = 0;
};

class CLosslessStripReader {
public:
    enum eStripsResult { kStripsDecoded, kStripsFailed, kNoRestartStrips };

    /// The image has rows rows of rowSamples samples; the stream is not owned and is read
    /// only through this object while it decodes.
    CLosslessStripReader(CStream& stream, uint64_t rowSamples, uint64_t rows);
    ~CLosslessStripReader();
    CLosslessStripReader(const CLosslessStripReader&) = delete;
    CLosslessStripReader& operator=(const CLosslessStripReader&) = delete;

    /// Decodes the image from the one stream of length bytes at position into image; no
    /// sample is written at or past end. The stream's frame must have rows of rowSamples
    /// and at least rows rows. False when it does not decode whole.
    bool DecodeStream(uint64_t position, uint64_t length, uint16_t* image, uint16_t* end, CProgress* progress);
    /// Decodes strips that each begin at a restart of the coder, side by side (one reader
    /// per strip, each writing only its own rows, below end). kNoRestartStrips, with
    /// nothing decoded, when there are fewer than two strips or the stream's restart
    /// interval does not divide the strips' rows: they are parts of one stream then.
    /// kStripsFailed (logged with the strip) when a strip does not decode whole.
    eStripsResult DecodeStrips(const std::vector<sLosslessStrip>& strips, uint16_t* image, uint16_t* end);

private:
    void Read(uint64_t position, uint8_t* destination, size_t n);
    bool DecodeStrip(const sLosslessStrip& strip, const std::vector<uint8_t>& headers, uint16_t* image, uint16_t* end,
                     CProgress* progress);

    CStream& stream_;
    std::unique_ptr<CXMutex> mutex_;  // guards the stream's position: the strips' readers take turns
    uint64_t rowSamples_;
    uint64_t rows_;
};
