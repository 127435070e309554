#pragma once
// The recomputation of untrusted samples of a multi-shot (pixel-shift) capture. Every pixel
// holds all three colour samples, each from a different shot; when the merge cannot trust a
// sample (a defect, or a shot in which the subject moved) it has the sample recomputed from
// the pixel's two other channels and the colour proportions of the surrounding pixels, those
// of pixels of similar brightness where the neighbourhood holds dark and bright ones.
//
// Channel roles: A and B are the two reference channels, C the recomputed one. The window is
// addressed by two steps in samples, possibly negative: step a between window columns, step b
// between window rows; which image direction each follows is the caller's choice.

#include <cstdint>

/// An image of three interleaved 16-bit samples per pixel.
struct sInterleavedImage16 {
    uint16_t* samples = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    /// Samples from the start of one row to the next, at least 3 * width.
    int32_t rowSamples = 0;
};

/// The core over a window of windowWidth x windowHeight positions whose first column lies
/// columnOrigin steps of a before the target and whose first row lies rowOrigin steps of b
/// before it; mask holds one entry per position, row by row (0: no part in the colour
/// proportions). The block of blockWidth x blockHeight positions from the target has its C
/// samples recomputed (and its A samples replaced by the window mean where the window is
/// flat). With mark set, a mark replaces every value written: 65000 for a value below 16383,
/// else 10. The caller guarantees that window and block lie inside its image.
void CorrectChannelFromRatios(uint16_t* a, uint16_t* b, uint16_t* c, int32_t stepA, int32_t stepB,
                              int32_t windowWidth, int32_t windowHeight, int32_t columnOrigin, int32_t rowOrigin,
                              const int32_t* mask, int32_t blockWidth, int32_t blockHeight, bool mark);

/// Recomputes a row of shotCount samples from pixel on a defective sensor line: A is channel 1;
/// with flag set B is channel 2 and C channel 0, else B channel 0 and C channel 2. Four shots
/// read a 16 x 7 window, others a 10 x 5 one. Returns false, logged and with nothing changed,
/// when the window or the block does not lie inside the image, the steps are not whole pixels
/// or shotCount is below 1.
bool CorrectMultiShotSample(const sInterleavedImage16& image, bool flag, uint16_t* pixel, int32_t stepA,
                            int32_t stepB, int32_t shotCount, bool mark);

/// Recomputes a block of count x count pixels from pixel: mode 1 recomputes channel 1 from
/// channels 0 and 2, mode 0 channel 0 from channels 1 and 2, any other mode channel 2 from
/// channels 1 and 0. A count of 4 reads a 12 x 12 window, others a 6 x 6 one. Refuses as
/// CorrectMultiShotSample does.
bool CorrectMultiShotBlock(const sInterleavedImage16& image, int32_t mode, uint16_t* pixel, int32_t stepA,
                           int32_t stepB, int32_t count, bool mark);
