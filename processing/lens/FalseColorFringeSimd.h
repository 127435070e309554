#pragma once
// The AVX-512 loops of the false-colour fringe stage's hue-edge mask, for processors that
// have them (F, BW, VL and VBMI). They make the per-pixel code's values bit for bit: the
// diffusion keeps each pixel's order of reads (its left and upper neighbours already passed,
// the others not), the hues are the same double operations, the vote the same integers.
// Plain pointers only cross into the vector file, so no template of a header is built there.

#include <cstdint>

namespace FringeSimd {

/// Whether the processor runs the loops below.
bool Available();

/// A 16-bit RGB picture (stride in samples) and its w x h mask, zeros on entry.
struct sHueEdgeJob {
    const uint16_t* rgb;
    int64_t stride;
    int32_t width;
    int32_t height;
    uint8_t* mask;  // packed rows of width bytes
    int32_t passes;
    const int8_t* flux;   // the diffusion flux of differences -fluxReach..fluxReach, at d = 0;
    int32_t fluxReach;    // larger differences take the flux of the nearer end
    int32_t minHueStep;   // two hues at least this far apart (and both present) vote for an edge
};

/// The hue-edge mask of a picture of at least 3 x 3 pixels: the diffusion passes, the hue of
/// every pixel and the neighbour vote, border pixels left 0. False (nothing written) when the
/// scratch memory cannot be had or the flux is not one these loops take: odd, at most 63,
/// 0 at the reach.
bool HueEdgeMask(const sHueEdgeJob& job);

}  // namespace FringeSimd
