/*
 * Fills the menus of exposure, focus and metering modes and of ISO speeds, entirely in the
 * constructors. For the modes a choice's value is the bit number, while its text comes from a
 * message index that may be shifted from it. An empty bit set, an empty list or a minimum speed of
 * 0 adds one placeholder choice and returns early.
 */
#include "app/ExposureModeMenuHelper.h"

#include "app/MenuHelperPrivate.h"

#include "core/foundation/Strings.h"

namespace {

constexpr uint32_t kLabelMode = 10;  // shows "Label#26" when it comes from a bit set

// One choice per set bit below `bits`, text of group index (bit + offset).
void AddModeBits(CMenuHelper<unsigned int>& helper, uint32_t modes, uint32_t bits, const char* group, int offset)
{
    for (uint32_t i = 0; i < bits; ++i) {
        if ((modes >> i & 1) != 0)
            helper.AddItem(MenuText::Message(group, static_cast<int>(i) + offset), i);
    }
}

}  // namespace

CExposureModeMenuHelper::CExposureModeMenuHelper(bool allModes)
{
    if (!allModes) {
        AddItem(MenuText::NotChangeable(), kNoMode);
        return;
    }
    for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 8u, 9u, 10u})
        AddItem(MenuText::Message("CameraExposureMode", static_cast<int>(mode) + 1), mode);
}

CExposureModeMenuHelper::CExposureModeMenuHelper(uint32_t modes)
{
    if (modes == 0) {
        AddItem(MenuText::NotChangeable(), kNoMode);
        return;
    }
    for (uint32_t i = 0; i < 32; ++i) {
        if ((modes >> i & 1) == 0)
            continue;
        // Mode 10 borrows the placeholder's text but keeps 10 as its value, so it stays distinct
        // from kNoMode. A set of 0x402 gives the values 1 and 10.
        AddItem(i == kLabelMode ? MenuText::NotChangeable()
                                : MenuText::Message("CameraExposureMode", static_cast<int>(i) + 1),
                i);
    }
}

CFocusModeMenuHelper::CFocusModeMenuHelper(uint32_t modes)
{
    if (modes == 0) {
        AddItem(MenuText::NotChangeable(), 0);
        return;
    }
    AddModeBits(*this, modes, 4, "FocusMode", 0);
}

CLightmeterMenuHelper::CLightmeterMenuHelper(uint32_t modes)
{
    constexpr uint32_t kModeBits = 7;
    // Only the seven low bits count here, so a set such as 0x80 gets the placeholder instead of an
    // empty menu.
    if ((modes & ((1u << kModeBits) - 1)) == 0) {
        AddItem(MenuText::NotChangeable(), 0);
        return;
    }
    AddModeBits(*this, modes, kModeBits, "LightMeterModes", 0);
}

CISOMenuHelper::CISOMenuHelper(uint32_t minimum, uint32_t maximum)
{
    // Zero has to leave here: doubled it stays 0, and the loop below would never end.
    if (minimum == 0) {
        AddItem(MenuText::NotChangeable(), 0);
        return;
    }
    // The speed doubles in 64 bits, so a doubling past 32 bits ends the list instead of
    // wrapping round to a smaller speed.
    for (uint64_t speed = minimum; speed <= maximum; speed *= 2)
        AddItem(FormatString("%u", static_cast<unsigned>(speed)), static_cast<uint32_t>(speed));
}

CISOMenuHelper::CISOMenuHelper(const std::vector<int32_t>& speeds)
{
    if (speeds.empty()) {
        AddItem(MenuText::NotChangeable(), 0);
        return;
    }
    for (int32_t speed : speeds) {
        // -1 is tested before the cast, and the special choice carries kSpecialSpeed.
        if (speed == -1)
            AddItem(MenuText::Message("CameraAperture", 1), kSpecialSpeed);
        else
            AddItem(FormatString("%i", speed), static_cast<uint32_t>(speed));
    }
}
