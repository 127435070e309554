#pragma once
// A raw file's calibration engine whose correction adds 3 to every sample of the image and
// counts the black rows it is given: what a correction run did shows in its pixels.

#include "core/rawfile/RawDataServices.h"

#include <cstdint>

namespace lgtest {

class CAddingCalibration : public ::CQubrixQFCalibration {
public:
    void SetTopBlackSize(CXPoint) override {}
    void SetColorGains(const uint8_t*) override {}
    bool CorrectImage(const uint16_t* source, uint64_t count, bool blackData, uint16_t* destination, uint64_t,
                      int32_t) override
    {
        if (blackData) {
            ++blackCalls;
            return true;
        }
        for (uint64_t i = 0; i < count; ++i)
            destination[i] = uint16_t(source[i] + 3);
        return true;
    }
    int blackCalls = 0;
};

}  // namespace lgtest
