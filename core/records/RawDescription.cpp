/*
 * Keeps two process-wide service slots, one for custom-white data and one for black noise data,
 * and implements the raw description's destructor, small lookups and comparison. The slots are
 * reached through the free Set and Get functions. The destructor depends on the first slot: it
 * hands its custom-white data back to whichever factory is registered at that moment, so a factory
 * has to stay registered for as long as descriptions holding such data are destroyed. The
 * remaining methods read only the description itself.
 */
#include "core/records/RawDescription.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"

#include <cstring>
#include <exception>

namespace {

CServiceSlot<std::shared_ptr<CCwSmlDataService>>& CustomWhiteFactory()
{
    // A function-local static is built on the first call, so a service can be set or fetched even
    // while other global objects are still being initialised.
    static CServiceSlot<std::shared_ptr<CCwSmlDataService>> registry;
    return registry;
}

CServiceSlot<std::shared_ptr<const CBlackSdService>>& Noise()
{
    static CServiceSlot<std::shared_ptr<const CBlackSdService>> registry;
    return registry;
}

}  // namespace

void SetCwSmlDataService(std::shared_ptr<CCwSmlDataService> factory)
{
    CustomWhiteFactory().Set(std::move(factory));
}

std::shared_ptr<CCwSmlDataService> GetCwSmlDataService()
{
    return CustomWhiteFactory().Get();
}

void SetBlackSdService(std::shared_ptr<const CBlackSdService> noise)
{
    Noise().Set(std::move(noise));
}

std::shared_ptr<const CBlackSdService> GetBlackSdService()
{
    return Noise().Get();
}

sRawDescription::~sRawDescription()
{
    if (pCwSmlData == nullptr)
        return;
    // The data came from the factory, which frees it under its own lock. A failure there must
    // not leave the destructor: it is logged and the data is dropped here.
    try {
        // The local shared pointer keeps the factory alive through the call even if another one is
        // registered meanwhile. With no factory registered, the data is only dropped by the reset
        // below.
        if (std::shared_ptr<CCwSmlDataService> factory = GetCwSmlDataService())
            factory->Clear(pCwSmlData);
    } catch (const std::exception& e) {
        DebugLog("Error! sRawDescription::~sRawDescription() freeing the custom-white data failed: %s", e.what());
    } catch (...) {
        DebugLog("Error! sRawDescription::~sRawDescription() freeing the custom-white data failed");
    }
    pCwSmlData.reset();
}

int32_t sRawDescription::GetWidth() const
{
    return componentCount == 3 ? captureDimensions.x : rawDimensions.x;
}

int32_t sRawDescription::GetHeight() const
{
    return componentCount == 3 ? captureDimensions.y : rawDimensions.y;
}

bool sRawDescription::IsRotated() const
{
    // Only the exact values 90 and 270 count as rotated; an equivalent angle such as 450 is not
    // normalised and gives false.
    return orientation == 90 || orientation == 270;
}

int32_t sRawDescription::GetCorrectionInfoValue(int32_t key) const
{
    auto found = correctionInfo.find(key);
    // A missing key and a stored 0 both give 0, so a caller cannot tell them apart here.
    return found == correctionInfo.end() ? 0 : found->second;
}

bool sRawDescription::GetExposureRecord(uint8_t (&record)[kExposureRecordSize]) const
{
    // For the other kinds the caller's record is left untouched, so it must not be read after a
    // false result.
    if (exposureInfoKind != 2)
        return false;
    // Byte 17 of the imprint is not part of the packed record.
    std::memcpy(record, exposureInfoBlock + 1, 16);
    // Imprint bytes 1 to 16 land in record bytes 0 to 15 and bytes 18 to 33 in 16 to 31; imprint
    // byte 18, for example, becomes record byte 16. Byte 0 is skipped too.
    std::memcpy(record + 16, exposureInfoBlock + 18, 16);
    return true;
}

// Stops at the first difference. Because of the exact comparison, a description with a NaN in one
// of the compared floating-point fields differs even from itself.
bool sRawDescription::Compare(const sRawDescription& other) const
{
    // Doubles are compared exactly, so a NaN never equals anything.
    if (imageId != other.imageId || componentCount != other.componentCount)
        return false;
    if (!(isoGain == other.isoGain) || !(analogGain == other.analogGain) ||
        !(sensitivityGain == other.sensitivityGain))
        return false;
    if (iso != other.iso || orientation != other.orientation || shotCount != other.shotCount ||
        ccdType != other.ccdType || irFilter != other.irFilter)
        return false;
    if (!(exposureTimeMs == other.exposureTimeMs) || !(focalLength == other.focalLength) ||
        dateTimeOriginal != other.dateTimeOriginal || exposureProgram != other.exposureProgram ||
        !(focalLength35mm == other.focalLength35mm) || meteringMode != other.meteringMode ||
        !(integrationTimeMs == other.integrationTimeMs) || !(sensorTemperature == other.sensorTemperature) ||
        !(blackStandardDeviation == other.blackStandardDeviation))
        return false;
    if (blackLevel != other.blackLevel || dngRawCorrectionBits != other.dngRawCorrectionBits)
        return false;
    // The lists by length, then element by element.
    if (HsMulti != other.HsMulti || msMultiCol != other.msMultiCol || blemishList != other.blemishList ||
        blackHotPixList != other.blackHotPixList || multiShotPosList != other.multiShotPosList)
        return false;
    if (!(rawDimensions == other.rawDimensions) || !(rawCrop == other.rawCrop) || hostRevision != other.hostRevision ||
        pixelScale != other.pixelScale || !(fullRgbDimensions == other.fullRgbDimensions) ||
        backModel != other.backModel)
        return false;
    for (int i = 0; i < 3; ++i)
        if (!(asShotNeutral[i] == other.asShotNeutral[i]))
            return false;
    // Identical pointers, including two nulls, need no further check. Two separate objects count
    // as equal when their file names match; their other contents are not looked at.
    if (pCwSmlData.get() != other.pCwSmlData.get()) {
        if (pCwSmlData == nullptr || other.pCwSmlData == nullptr) {
            DebugLog("sRawDescription::Compare() different pCwSmlData");
            return false;
        }
        if (pCwSmlData->fFileName != other.pCwSmlData->fFileName) {
            DebugLog("sRawDescription::Compare() different filenames %s / %s", pCwSmlData->fFileName.c_str(),
                     other.pCwSmlData->fFileName.c_str());
            return false;
        }
    }
    return maskedAreas == other.maskedAreas;
}
