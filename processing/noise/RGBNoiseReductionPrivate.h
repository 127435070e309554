#pragma once
// What the RGB noise reduction's scalar unit and its SSE4.1 unit share: the description of
// one vector run and the per-pixel band rule that both vector paths use near the edges.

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

/// The SIMD loop and the vector interleaved path over a job (SSE4.1; call only when the
/// processor has it). False when cancelled. Allocation failures throw.
bool RgbNrSimdLoopSse41(const sRgbNrVectorJob& job);
bool RgbNrLrbLoopSse41(const sRgbNrVectorJob& job);
