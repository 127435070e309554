#pragma once
// One step of the grey-level growing of 8-bit masks; the moire code repeats it to let dark
// mask regions spread step by step.

#include <cstdint>
#include <memory>

class CGenImage;

/// Every interior pixel of the source at or below threshold lowers each of its nine
/// neighbours (itself included) whose value lies in (threshold, upper] to threshold. Sources
/// are read from the input only, so a region grows by at most one pixel per step. Returns a
/// new image the caller owns; null (logged) when the source is not an 8-bit single-channel
/// image with a buffer.
std::unique_ptr<CGenImage> GrowMaskStep(const CGenImage& source, uint8_t upper, uint8_t threshold);
