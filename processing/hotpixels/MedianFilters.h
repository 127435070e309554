#pragma once
// Median filters on single-channel 16-bit images (element type unsigned or signed 16-bit,
// both read as unsigned): the exact median of a small buffer, a plain median over a w x h
// window, and the two seam-aware five-tap medians that smooth one colour plane of a seam
// strip without mixing the two sides of the seam. Every filter returns a new one-channel
// unsigned 16-bit image of the source's size, owned by the caller, or null.

#include "core/image/GenImage.h"

#include <cstdint>
#include <memory>
#include <vector>

/// The value of rank n / 2 (odd n) or n / 2 - 1 (even n, the lower median) of n values,
/// counting from 0 in ascending order. Reorders the buffer; 0 for n <= 0.
uint16_t SelectMedian(uint16_t* values, int32_t n);

/// The median of the w x h window of every pixel: columns x - w/2 .. x - w/2 + w - 1 and rows
/// y - h/2 .. y - h/2 + h - 1, so an even window reaches one more pixel left (up) than right
/// (down). The h/2 top and bottom rows and the w/2 left and right columns, which have no
/// whole window, are copied from the source. Rows are independent: with threads > 1 they are
/// filtered in bands on that many threads, with the same result as one thread.
/// Null (logged) for a window without area or larger than the image, and for a source that is
/// not one channel of 16-bit samples or has no pixels.
std::unique_ptr<CGenImage> WindowMedian(const CGenImage& source, int32_t w, int32_t h, int32_t threads = 1);
/// WindowMedian into out, a plane of 16-bit samples of the source's size whose every sample is
/// written (its block may come from the caller's reuse); false (logged) where WindowMedian
/// gives null or out is not such a plane.
bool WindowMedianInto(const CGenImage& source, CGenImage& out, int32_t w, int32_t h, int32_t threads = 1);

/// One row of the 5 x 5 WindowMedian from the five source rows about it (rows[r] is source
/// row y - 2 + r, each width samples): the window medians at columns 2 .. width - 3 and
/// columns 0, 1, width - 2 and width - 1 copied from rows[2], as WindowMedian gives row y of a
/// source of width columns for 2 <= y < height - 2. ranks is scratch the call grows as it needs
/// (any contents; keep it from row to row). Nothing is written for width < 5.
void WindowMedian5Row(const uint16_t* const* rows, int32_t width, uint16_t* dst, std::vector<uint16_t>& ranks);

/// The plane of a vertical seam strip whose far side starts at column s, smoothed with medians
/// of 5 columns by n rows. Next to the seam the window narrows to 3 columns of one side; with
/// bridging the four seam columns take 5-column medians after the other side's values have been
/// moved halfway towards this side's level. Null (logged) for n <= 0, s < 4, s + 4 past the
/// plane, fewer rows than the windows need, or a plane that is not 16-bit or has no pixels.
std::unique_ptr<CGenImage> FunkyMedian(const CGenImage& plane, int32_t n, int32_t s, bool bridging);

/// FunkyMedian for a horizontal seam between rows s - 1 and s: windows of 5 rows by n
/// columns, the level difference taken column by column. Null as FunkyMedian, with rows and
/// columns exchanged.
std::unique_ptr<CGenImage> FunkyMedianHori(const CGenImage& plane, int32_t n, int32_t s, bool bridging);
