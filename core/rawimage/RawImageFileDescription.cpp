// The raw file object's part in its raw description: the cached description, the frame
// parameters of raw video, and the sensor areas over which the black noise is measured.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/records/RawDescription.h"

void CRawImageFile::SetRawDescription(std::shared_ptr<sRawDescription> description)
{
    if (fRawDescription != nullptr) {
        DebugLog("fRawDescription not NULL in SetRawDescription use=%d", int32_t(fRawDescription.use_count()));
        if (description != nullptr && fRawDescription->Compare(*description))
            return;
        DebugLog("fRawDescription different in SetRawDescription use=%d", int32_t(fRawDescription.use_count()));
        fRawDescription.reset();
    }
    fRawDescription = std::move(description);
}

bool CRawImageFile::GetRawVideoParms(int32_t frame, sRawDescription&, bool, bool, bool)
{
    DebugLog("Error! CRawImageFile::GetRawVideoParms() the parameters of frame %d of %s are not read here", frame,
             fFileSpec.GetFullPath().c_str());
    return false;
}

bool CRawImageFile::SensorAreas(CXRect& darkArea, CXRect& imageArea)
{
    if (fRawIFDs == nullptr || !CRawImageFileData::GetSensorAreas(fRawIFDs.get(), &darkArea, &imageArea))
        return false;
    CXPoint size;
    const bool sized = CRawImageFileData::GetRawSize(fRawIFDs.get(), &size);
    if (!sized)
        DebugLog("CRawImageFile::SensorAreas() failed to read rawDataSize");
    auto valid = [&](const CXRect& r) {
        if (r.left < 0 || r.top < 0 || r.right < r.left || r.bottom < r.top)
            return false;
        return !sized || (r.right <= size.x && r.bottom <= size.y);
    };
    if (valid(darkArea) && valid(imageArea))
        return true;
    DebugLog("CRawImageFile::SensorAreas() [%d %d %d %d [%d %d %d %d] %d %d", darkArea.left, darkArea.top,
             darkArea.right, darkArea.bottom, imageArea.left, imageArea.top, imageArea.right, imageArea.bottom,
             size.x, size.y);
    return false;
}

bool CRawImageFile::BlackStandardDeviationRecalcNeeded() const
{
    return fRawIFDs != nullptr && CRawImageFileData::BlackStandardDeviationRecalcNeeded(fRawIFDs.get());
}
