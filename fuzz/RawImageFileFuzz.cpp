// The raw file object over hostile bytes: the open with its directory tree, the raw header,
// IPTC, XMP, GPS and source information read after it, then every metadata getter and the
// picture header. The bytes come as a stream of the caller's, which is accepted whatever its
// make, so that every input reaches the reading after the open.
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/PictureHeader.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/SourceInfo.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    auto stream = std::make_unique<CStreamDirectMemory>(bytes.data(), bytes.size());
    auto file = std::make_shared<CRawImageFile>(std::move(stream));
    file->CheckContents();
    file->IsValid();
    file->Open(true);
    file->GetIso();
    file->GetIsoGain();
    file->GetAnalogGain();
    file->GetSensitivityGain();
    file->GetShutterRational();
    file->GetApertureRational();
    file->GetFocalLength35mm(-1);
    file->GetExposureProgram();
    file->GetMeteringMode();
    file->GetOrientation();
    file->GetOrientedRawWidth();
    file->GetOrientedRawHeight();
    int32_t width = 0, height = 0;
    file->GetImageSize(width, height);
    CXPoint raw;
    file->GetRawSize(raw);
    CXRect crop;
    file->GetRawCrop(crop);
    // Raw data: the size the file claims, then a read into a small buffer and a rectangle.
    uint64_t needed = 0;
    file->ReadRawData(nullptr, needed, false, true, nullptr);
    std::vector<uint16_t> samples(4096);
    uint64_t count = samples.size();
    file->ReadRawData(samples.data(), count, true, true, nullptr);
    file->ReadCrop(samples.data(), samples.size(), 64, CXRect(0, 0, 64, 64), nullptr);
    std::vector<double> deviations;
    file->GetBlackStandardDeviations(deviations);
    uint64_t rawOffset = 0, rawLength = 0;
    file->GetRawDataPosition(rawOffset, rawLength);
    file->IsRGBRaw();
    file->GetUserCrop(&crop);
    file->HasUserCrop();
    file->GetColorTemperature();
    file->GetIRFilter();
    file->GetCCDType();
    file->GetBackModel();
    file->GetCameraBodyCode();
    file->GetFilmCurve();
    file->GetRawCorrection();
    file->GetIntegrationSeconds();
    file->GetSensorTemperature();
    file->GetAngleOfView();
    file->GetMakerNoteValue74();
    file->GetMakerNoteDouble72();
    file->GetDateTimeOriginal();
    file->GetModel();
    file->GetHostRevision();
    CDateTime date;
    file->GetDateTime(date);
    double gains[3];
    file->GetWhiteBalanceGains(gains);
    file->GetAsShotNeutral(gains);
    uint8_t imprint[34];
    file->GetImprint(imprint);
    int32_t value = 0;
    file->GetCorrectionInfo(8, value);
    file->GetImageUniqueID();
    file->GetRating();
    file->IsRated();
    file->GetXMPRating();
    file->GetGPS();
    if (CSourceInfo* info = file->GetSourceInfo())
        info->GetRating();
    file->GetRawCaptureInfo();
    sPictureHeader header;
    file->FillPictureHeader(header);
    uint32_t offset = 0, length = 0;
    file->GetExtraPreviewDark(offset, length);
    file->Close();
    return 0;
}
