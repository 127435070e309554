#pragma once
// Runs a line sharpener over a whole image the way its callers do: every row in order, then
// the last row again HalfWidth times to flush the outputs still owed.

#include "processing/tone/sharpen/SharpenAndBlur.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sharpentest {

/// Sharpens width x height RGB pixels (rows packed) from in into out; the number of rows
/// written. calls, when given, receives the number (from 1) of each call that wrote a row.
inline int SharpenRows(CSharpenAndBlur& s, const uint16_t* in, uint16_t* out, int width, int height,
                       std::vector<int>* calls = nullptr)
{
    const size_t row = size_t(width) * 3;
    int written = 0;
    for (int call = 0; call < height + s.GetHalfWidth(); ++call) {
        const int y = std::min(call, height - 1);
        const std::span<uint16_t> target =
            written < height ? std::span<uint16_t>(out + size_t(written) * row, row) : std::span<uint16_t>();
        if (s.ProcessLine({in + size_t(y) * row, row}, target)) {
            if (calls != nullptr)
                calls->push_back(call + 1);
            ++written;
        }
    }
    return written;
}

}  // namespace sharpentest
