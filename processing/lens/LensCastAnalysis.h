#pragma once
// A measuring tool for lens colour cast and light fall-off. Given an RGB image of an evenly
// lit neutral target it samples 5 x 5 windows from the centre towards the four corners
// ("castPoints" samples along each diagonal, 55 by default), expresses every sample's colour
// relative to the centre, measures how even the colour is over a 20 x 20 tile grid and writes
// tab-separated reports into the dump folder: "cast.txt", "cast-red-blue-norm.txt",
// "cast-red-blue-norm-avg.txt", "cast-light-falloff.txt", "cast-Report.txt" and
// "colorFlatness.txt" (each written whole, or not at all). Nothing in the image changes. A
// ratio to a black sample counts as 0.

#include <array>

class CBufferedImage;

/// Writes the cast reports; the summary's last section is MeasureColorFlatness. Images of
/// fewer than 3 samples a pixel or smaller than 5 x 5 pixels are not analysed (logged).
void AnalyzeLensCast(const CBufferedImage& image);
/// Red, green and blue flatness over 20 x 20 tiles (0 for a perfectly even image); writes
/// its report and dumps the tile means as "tiles". Zeros (logged) for an image narrower or
/// lower than 20 pixels or of fewer than 3 samples a pixel.
std::array<double, 3> MeasureColorFlatness(const CBufferedImage& image);
