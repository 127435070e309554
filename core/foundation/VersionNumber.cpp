#include "core/foundation/VersionNumber.h"

#include <algorithm>
#include <cstdlib>

int32_t VersionStringToNumber(const std::string& version)
{
    constexpr int64_t kLimit = INT32_MAX;
    int64_t number = 0;
    size_t parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        const std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // strtol reads a leading number as the platform's integer reading does; the value is
        // bounded before it is accumulated.
        const long long value = std::clamp<long long>(std::strtoll(part.c_str(), nullptr, 10), -kLimit, kLimit);
        number = std::clamp<int64_t>(number * 100 + value, -kLimit, kLimit);
        ++parts;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts == 2)
        number = std::clamp<int64_t>(number * 100, -kLimit, kLimit);
    return static_cast<int32_t>(number);
}
