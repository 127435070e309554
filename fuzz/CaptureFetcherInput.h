#pragma once
// The layout of one capture fetcher fuzz input, shared by the target and its seed writer:
//   byte 0      flags: bit 0 the 3FR fetcher, bit 1 a classic device, bit 2 blocks resent,
//               bit 3 both captures announced first on a device that has headers read ahead
//   bytes 1-4   the image code of the announcements ("3FR", "M0/2", ...)
//   bytes 5-6   the header length h (little-endian), bytes 7-8 the block size
//   then        h header bytes, the image data, and the last 256 bytes are also the header
//               the camera gives when it is asked for it again
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzzinput {

inline constexpr size_t kFetcherPrefix = 9;

inline std::vector<uint8_t> FetcherInput(uint8_t flags, const char code[4], const std::vector<uint8_t>& header,
                                         const std::vector<uint8_t>& data, uint16_t blockSize)
{
    std::vector<uint8_t> input(kFetcherPrefix);
    input[0] = flags;
    std::memcpy(input.data() + 1, code, 4);
    input[5] = uint8_t(header.size());
    input[6] = uint8_t(header.size() >> 8);
    input[7] = uint8_t(blockSize);
    input[8] = uint8_t(blockSize >> 8);
    input.insert(input.end(), header.begin(), header.end());
    input.insert(input.end(), data.begin(), data.end());
    return input;
}

}  // namespace fuzzinput
