#include "core/rawfile/ShutterTimeCodes.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"
#include "core/rawfile/RawTiffHeader.h"

#include <numeric>

namespace {

CServiceSlot<tShutterTimeCodeMicroseconds>& TableSlot()
{
    static CServiceSlot<tShutterTimeCodeMicroseconds> slot;
    return slot;
}

}  // namespace

void SetShutterTimeCodeTable(tShutterTimeCodeMicroseconds table)
{
    TableSlot().Set(std::move(table));
}

int32_t ThirdStopCodeToShutterRational(int32_t code)
{
    if (code < 0 || code > 45) {
        DebugLog("Error! ThirdStopCodeToShutterRational() shutter class %d out of range", code);
        return 0;
    }
    tShutterTimeCodeMicroseconds table = TableSlot().Get();
    if (!table) {
        DebugLog("Error! ThirdStopCodeToShutterRational() no shutter-time table registered (class %d)", code);
        return 0;
    }
    static constexpr int32_t kOffset[3] = {30, 33, 37};
    int32_t timeCode = 10 * (code / 3) + kOffset[code % 3];
    int64_t microseconds = 0;
    if (!table(timeCode, microseconds) || microseconds <= 0) {
        DebugLog("Error! ThirdStopCodeToShutterRational() shutter-time code %d has no time", timeCode);
        return 0;
    }
    int64_t divisor = std::gcd(microseconds, int64_t(1000000));
    int32_t packed = 0;
    if (!PackRational(microseconds / divisor, 1000000 / divisor, packed))
        return 0;
    return packed;
}
