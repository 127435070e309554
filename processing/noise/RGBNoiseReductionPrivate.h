#pragma once
// What the RGB noise reduction's scalar unit and its vector units share: the description of
// one vector run, the ring of converted rows with the regions every vector run covers, and
// the per-pixel band rule that the vector paths use near the edges. The vector units are
// built for wider instruction sets than this header's other users: nothing here is code that
// a vector unit could compile and the linker then take for every unit (the one helper is
// static).

#include <cstddef>
#include <cstdint>

class CTaskQueues;

struct sRgbNrVectorJob {
    const uint16_t* src = nullptr;  // input pixel (0, 0); rows srcStride samples apart
    int32_t srcStride = 0;
    uint16_t* dst = nullptr;  // output pixel (0, 0); rows dstStride samples apart
    int32_t dstStride = 0;
    int32_t dstWidth = 0;
    int32_t dstHeight = 0;
    int32_t width = 0;  // input size in pixels
    int32_t height = 0;
    int32_t kernel = 8;  // 8, 16, 24 or 32, the same in both directions
    bool inPlace = false;
    bool signShift = false;
    int16_t lanesLuma = 2;  // the thresholds as the vector bodies compare them
    int16_t lanesChannel = 2;
    int32_t lumaThr = 1;  // the unchanged thresholds, for the band rule
    int32_t channelThr = 1;
    CTaskQueues* progress = nullptr;
    bool alignedRows = false;  // input and output rows start on 16-byte boundaries
};

/// The band rule at input pixel (x, y): a 16 x 16 window (offsets -8..7), step 1, per-channel
/// test with the unchanged thresholds, truncating average of two or more, else the centre.
void RgbNrBandPixel(const sRgbNrVectorJob& job, int32_t x, int32_t y, uint16_t out[3]);
/// Writes a pixel's result where input pixel (x, y) lands, when that lies in the output.
void RgbNrStore(const sRgbNrVectorJob& job, int32_t x, int32_t y, const uint16_t value[3]);
/// The band rule over columns [x0, x1) of row y.
void RgbNrBandRow(const sRgbNrVectorJob& job, int32_t y, int32_t x0, int32_t x1);
/// Whether to stop after row y: at rows that are multiples of 32 the progress is asked for a
/// cancel, else advanced.
bool RgbNrRowCancelled(CTaskQueues* progress, int32_t y);

/// The ring of 2K converted rows of a vector run: row y in slot y mod rows, each slot
/// `planes` planar rows of `pitch` lanes. The window of core row y reads rows y - K .. y + K - 1,
/// and after row y the slot of row y - K takes row y + K. Every plane row holds at least 8
/// lanes per group of a body call past the width, so that a body's loads at any of the
/// window's 2K + 1 column offsets stay inside the ring (the lanes past the width hold zeros
/// or earlier rows' values, and only the lanes of stored pixels count).
struct sRgbNrRing {
    int16_t* data = nullptr;
    int32_t rows = 0;
    int32_t planes = 0;
    int32_t pitch = 0;
};

static inline int16_t* RgbNrPlane(const sRgbNrRing& ring, int32_t y, int32_t plane)
{
    const size_t slot = size_t(y % ring.rows);
    return ring.data + (slot * size_t(ring.planes) + size_t(plane)) * size_t(ring.pitch);
}

/// The SIMD loop's planes: brightness avg(avg(R, B), G) / 2, the halved channels, the full
/// channels (as 16-bit patterns).
enum eRgbNrSimdPlane { kRgbNrL, kRgbNrHalfR, kRgbNrHalfG, kRgbNrHalfB, kRgbNrR, kRgbNrG, kRgbNrB, kRgbNrSimdPlanes };

/// The SIMD loop's plane rows of ring row y from lane x on, by eRgbNrSimdPlane.
static inline void RgbNrSimdRows(const sRgbNrRing& ring, int32_t y, int32_t x, const int16_t* (&rows)[kRgbNrSimdPlanes])
{
    for (int32_t i = 0; i < kRgbNrSimdPlanes; ++i)
        rows[i] = RgbNrPlane(ring, y, i) + x;
}

/// Fills ring row y of the job's input row y.
using RgbNrRowConverter = void (*)(const sRgbNrVectorJob& job, const sRgbNrRing& ring, int32_t y);
/// Computes `groups` consecutive groups of 8 pixels of core row y from input pixel x on
/// (at most the groups per call the run was given) and stores them.
using RgbNrGroupBody = void (*)(const sRgbNrVectorJob& job, const sRgbNrRing& ring, int32_t x, int32_t y,
                                int32_t groups);

/// The SIMD loop's row conversion into the planes of eRgbNrSimdPlane.
void RgbNrConvertSimdRow(const sRgbNrVectorJob& job, const sRgbNrRing& ring, int32_t y);

/// One vector run over the core rows K .. height - K - 1: groups of 8 pixels from x = K while
/// x < 8 * (width / 8) - K, handed to the body up to `groupsPerCall` at a time, then the band
/// rule up to width - 8; in place the band rule also covers the frame between 8 and K pixels
/// from the edges. The ring is refilled after each core row. False when cancelled.
/// Allocation failures throw.
bool RgbNrRunRegions(const sRgbNrVectorJob& job, int32_t planes, RgbNrRowConverter convert, RgbNrGroupBody body,
                     int32_t groupsPerCall);

/// The SIMD loop and the vector interleaved path over a job (SSE4.1; call only when the
/// processor has it). False when cancelled. Allocation failures throw.
bool RgbNrSimdLoopSse41(const sRgbNrVectorJob& job);
bool RgbNrLrbLoopSse41(const sRgbNrVectorJob& job);
/// The SIMD loop 32 pixels at a time (AVX-512 F and BW; call only when ProcessorHasAvx512()),
/// the SSE4.1 loop's results bit for bit. False when cancelled. Allocation failures throw.
bool RgbNrSimdLoopAvx512(const sRgbNrVectorJob& job);
