// The third protocol generation: what it changes of the classic object, and the choice of the
// protocol object for an identified camera.
#include "camera/link/ProtocolGenerations.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

CProtocolR47HW::CProtocolR47HW(CCameraHW& generic) : CVarnelholmHW(generic)
{
    // Four bytes take the terminating zero along, which the strcmp in SetSensorType12As14 relies
    // on.
    std::memcpy(tag_, "R47", 4);
}

// The extra parameter only selects this constructor. The different tag makes SetSensorType12As14
// do nothing for this generation.
CProtocolR47HW::CProtocolR47HW(CCameraHW& generic, sGeneration4) : CVarnelholmHW(generic)
{
    std::memcpy(tag_, "Trw", 4);
}

bool CProtocolR47HW::GetReadTraceLine(char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return false;
    // A line that is too long is cut to fit and still terminated.
    std::snprintf(buffer, size, "%s", readTraceLine_);
    return true;
}

int CProtocolR47HW::GetLinkSpeed()
{
    // Bits 1 to 3 are the exponent: a byte of 0x06 gives 3 and so 800. The range is 100 to 12800.
    return 100 << ((inquiry_[38] >> 1) & 7);
}

// The inquiry bytes go first. The versions are consulted only on request and only for the listed
// sensor types; -1 means no revision was found.
int CProtocolR47HW::GetLinkRevision(bool fromVersions)
{
    if (inquiry_[43] == 0x83 && inquiry_[44] == 19)
        return inquiry_[45];
    if (fromVersions && IsSensorType11To16Except15(GetSensorType()) && GetVersionInfo(19) > 360)
        return GetVersionInfo(26) > 33 ? 7 : -1;
    return -1;
}

int CProtocolR47HW::GetGainModel()
{
    return GetSensorType() == 15 ? 6 : 5;
}

double CProtocolR47HW::GetGainScale()
{
    switch (GetSensorType()) {
    case 8: return 0.553;
    case 9: return 0.556;
    case 11: case 13: return 0.7;
    case 12: case 14: case 16: return 221.0 / 331.0;
    default: return 1.0;
    }
}

// Answers 0 or 2, never 1. It needs a valid sensor unit, so it stays 0 after ReadSensorUnitInfo
// has failed.
int CProtocolR47HW::HasLiveVideo()
{
    if (body_.type == 250 || (lvCap_ & 1) == 0)
        return 0;
    return unit_.valid != 0 ? 2 : 0;
}

bool CProtocolR47HW::IsClassicSensorUnit()
{
    if (GetSensorUnitType() > 32)
        return false;
    return !IsSensorType12Or14Or16(GetSensorType());
}

void CProtocolR47HW::SetSensorType12As14(bool on)
{
    if (std::strcmp(tag_, "R47") != 0)
        return;
    // Switching off turns 14 back into 12 only while the flag is set; with the flag clear, a
    // sensor of type 14 keeps its type.
    if (on && unit_.sensorType == 12)
        unit_.sensorType = 14;
    else if (!on && unit_.sensorType == 14 && unit_.sensor12As14 != 0)
        unit_.sensorType = 12;
    unit_.sensor12As14 = on ? 1 : 0;
}

int CProtocolR47HW::ReadSensorUnitInfo()
{
    // Cleared before the read and set again only at the end, so a failed read leaves the unit
    // marked invalid.
    unit_.valid = 0;
    CModePageEEPROM page(false);
    if (ReadModePage(page, 0x24) != 0)
        return -1;
    TakeSensorUnitPage(page);
    // These sensors have one read-out word whatever the EEPROM keeps.
    uint16_t word = 0;
    switch (unit_.sensorType) {
    case 9: word = 7680; break;
    case 11: word = 8704; break;
    case 12: case 14: word = 9216; break;
    case 13: word = 7936; break;
    case 15: word = 8448; break;
    case 16: word = 10752; break;
    default: break;
    }
    // Other sensor types keep both the word and the positions layout taken from the page.
    if (word != 0) {
        unit_.sensorUnitWord = word;
        unit_.positionsLayout = 0;
    }
    unit_.valid = 1;
    return 0;
}

// Read-out settings of the capture page.

int CProtocolR47HW::SetFlushMode(int mode)
{
    // Kept before the page is checked. TakePicture puts a non-zero value on its own capture page,
    // also when this call returns an error.
    flushMode_ = static_cast<uint16_t>(mode);
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page))
        return -3;
    // The mode is tested as a bit mask against the offered modes, so mode 0 always ends here with
    // -4.
    if ((page.GetFlushModes() & mode) == 0)
        return -4;
    // Must be read before the new mode replaces it, as the delay below applies only to a change
    // into mode 1.
    uint16_t held = page.GetFlushMode();
    page.SetFlushMode(static_cast<uint16_t>(mode));
    int result = WriteModePage(page, 0x23, false);
    // Moves the start so that start plus minimum delay falls 2 s from now: at 10000 with a delay
    // of 3000 it becomes 9000, and 9000 + 3000 = 12000.
    if (result == 0 && mode == 1 && held != 1)
        capture_.hostCaptureStart = Now() - capture_.minimumDelay + 2000;  // released 2 s later
    return result;
}

int CProtocolR47HW::GetFlushMode(int& mode)
{
    // Answers from the kept value without asking the camera.
    mode = flushMode_;
    return 0;
}

// Stores the scale as numerator times 256 plus denominator. For 1.5 the search settles on 3/2,
// which gives 3 * 256 + 2 = 770. A scale of 1, zero or below is stored as 0, and a page value of
// 0xFFFF means -3.
int CProtocolR47HW::SetVerticalClockScale(double scale)
{
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page) || page.GetVerticalClockScale() == 0xFFFF)
        return -3;
    uint16_t value = 0;
    if (scale != 1.0 && scale > 0) {
        // The nearest fraction n/d with both from 1 to 254; the first of equals wins.
        int bestN = 0;
        int bestD = 0;
        for (int d = 1; d <= 254; ++d) {
            double product = d * scale;
            // These bounds keep the rounded numerator within 1 to 254, so it fits the upper byte.
            if (product < 0.5 || product >= 254.5)
                continue;
            int n = static_cast<int>(std::lround(product));
            if (bestD == 0 || std::fabs(static_cast<double>(n) / d - scale) <
                                  std::fabs(static_cast<double>(bestN) / bestD - scale)) {
                bestN = n;
                bestD = d;
            }
        }
        // No denominator fits, as with 300 or 0.001; the kept scale stays unchanged.
        if (bestD == 0)
            return -4;
        value = static_cast<uint16_t>(bestN * 256 + bestD);
    }
    // TakePicture writes this value again unless the calibration has its own.
    verticalClockScale_ = value;
    page.SetVerticalClockScale(value);
    return WriteModePage(page, 0x23, false);
}

int CProtocolR47HW::SetHorizontalClockScale(int scale)
{
    if (!IsSensorType12Or14Or16(GetSensorType()))
        return -3;
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page) || page.GetHorizontalClockScale() == 0)
        return -3;
    // The page's present value must also lie within 1 to 6, not just the requested one.
    if (scale < 1 || scale > 6 || page.GetHorizontalClockScale() > 6)
        return -3;
    page.SetHorizontalClockScale(static_cast<uint16_t>(scale));
    return WriteModePage(page, 0x23, false);
}

// Refines the classic answer only when that is ready with status 0; otherwise it is passed on as
// it is.
bool CProtocolR47HW::PictureReady(int& status, int& percent)
{
    bool ready = CVarnelholmHW::PictureReady(status, percent);
    if (!ready || status != 0)
        return ready;
    PollForRemoteExposures(true, nullptr);
    // Without a system status mode the slots are read from the memory page here; otherwise
    // PollStatus is called instead.
    if (systemStatusMode_ <= 0) {
        CModePageMemory2 page(memorySlotCount_);
        if (ReadModePage(page, 0x22) == 0) {
            bool previewMeansReadable = IsSensorType12Or14Or16(GetSensorType());
            for (uint32_t i = 0; i < remoteCount_ && i < kQueueLength; ++i) {
                sMemorySlot record;
                // An entry whose slot is not found on the page keeps its earlier values.
                if (!page.GetMemorySlot(remote_[i].memorySlot, 0, record))
                    continue;
                remote_[i].final = record.final ? 1 : 0;
                // For sensor types 12, 14 and 16 a preview is enough; the others need slot state
                // 2.
                remote_[i].readable = (previewMeansReadable ? record.preview : record.state == 2) ? 1 : 0;
                remote_[i].currentSize = record.currentSize;
            }
        }
    } else {
        PollStatus(1, 500);
    }
    // With remote images waiting, the first one alone decides, and being final is enough even if
    // not readable. With none, the classic answer stands.
    if (remoteCount_ > 0) {
        ready = remote_[0].readable != 0 || remote_[0].final != 0;
        remoteNextId_ = remote_[0].imageId + 1;
    }
    if (ready)
        pendingMemory_ = false;
    return ready;
}

// Choosing the protocol object.

std::unique_ptr<CCameraHW> MakeProtocolObject(CCameraHW& generic)
{
    // Generations without a case, 2 among them, give null, which the caller must check for.
    switch (generic.GetProtocolGeneration()) {
    case 1: return std::make_unique<CVarnelholmHW>(generic);
    case 3: return std::make_unique<CProtocolR47HW>(generic);
    case 4: return std::make_unique<ProtocolX1006HW>(generic);
    default: return nullptr;
    }
}
