/*
 * Turns a shutter class into a shutter-time code, looks up its microseconds in the installed table
 * or the built-in conversion, and packs the time as a fraction of a second. Each failure gives 0.
 */
#include "core/rawfile/ShutterTimeCodes.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/X12Date.h"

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
    // Class 4 becomes code 43. The range check above must come first, since a negative class would
    // wrap in the cast.
    int32_t timeCode = ShutterIndexToCode(static_cast<uint16_t>(code));
    int64_t microseconds = 0;
    tShutterTimeCodeMicroseconds table = TableSlot().Get();
    bool found = false;
    if (table) {
        found = table(timeCode, microseconds);
    } else {
        // The camera link's own codes serve until a camera layer installs its table.
        microseconds = ShutterCodeToMicroseconds(static_cast<int16_t>(timeCode));
        found = true;
    }
    if (!found || microseconds <= 0) {
        DebugLog("Error! ThirdStopCodeToShutterRational() shutter-time code %d has no time", timeCode);
        return 0;
    }
    // Reducing keeps both terms small for packing: 20000 microseconds becomes 1/50.
    int64_t divisor = std::gcd(microseconds, int64_t(1000000));
    int32_t packed = 0;
    if (!PackRational(microseconds / divisor, 1000000 / divisor, packed))
        return 0;
    return packed;
}
