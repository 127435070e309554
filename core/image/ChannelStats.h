#pragma once
// sChannelStats: the statistics of one channel of an image that the noise passes print in
// their logs (before and after a pass).

#include <cstdint>

struct sChannelStats {
    uint32_t count = 0;
    double mean = 0;
    double sd = 0;
    double min = 0;
    double max = 0;
};
