#pragma once
// Colour recovery for the false-colour fringe removal: the marked pixels of a mask are filled
// with colour grown inward from the unmarked neighbourhood, best-matching candidates first,
// and recovered detail stronger than the input's is then damped. RecoverColor moves a colour
// under another colour's luminance.

#include "processing/lens/ImageView.h"

#include <array>
#include <cstdint>

/// An RGB colour of 16-bit samples.
using RGB16 = std::array<uint16_t, 3>;

/// Fills the pixels marked 1 in mask (same size as image) in place, over the views inset by
/// margin on every side; sources lie at most reach - margin pixels from their target.
/// The mask is changed (filled pixels become 0). A margin that does not fit the views throws
/// the sub-view text. A mask that covers the whole inner view logs and leaves the image.
void ColorRecovery(int32_t margin, int32_t reach, const CRGBView& image, const CMaskView& mask);

/// b's colour at a's luminance (0.21 R + 0.72 G + 0.07 B), clipped at 65535 per channel with
/// the luminance kept; with limitChroma its chroma is held at 1.1 times a's. A luminance
/// ratio that is not a positive normal number gives grey at a's luminance.
RGB16 RecoverColor(const RGB16& a, const RGB16& b, bool limitChroma);
