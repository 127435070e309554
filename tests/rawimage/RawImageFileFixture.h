#pragma once
// Raw capture files for the tests of the raw file object: a synthetic capture with a known
// value in every metadata tag the object reads, written by the raw capture writer, in either
// byte order and under any name; small captures for the cut and patch tests.

#include "tests/rawfile/CaptureFixture.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/records/SourceInfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RawImageTest {

using namespace TiffTags;

constexpr const char* kTestMake = "Varnelholm";
constexpr const char* kTestModel = "VN5 test back";
constexpr const char* kHostRevision = "5.3.1";
constexpr const char* kDateTime = "2024:05:06 07:08:09";
constexpr const char* kDateTimeDigitized = "2024:05:06 07:08:10";
constexpr int32_t kShutter = int32_t(1u << 16 | 125);  // 1/125 s
constexpr int32_t kFNumber = int32_t(56u << 16 | 10);  // f/5.6
constexpr int32_t kFocal = int32_t(80u << 16 | 1);     // 80 mm
constexpr uint64_t kRawCorrection = uint64_t(4) << 32 | 3;
constexpr int32_t kTiming[7] = {8, 2, 3, 4, 5, 6, 25 * 256 + 128};

/// The header of a capture of width x height with every metadata value of the table set.
inline std::unique_ptr<CRawTiffHeader> MakeMetadataCapture(int width, int height, bool previewIfd)
{
    CaptureTest::sCapture c;
    c.width = width;
    c.height = height;
    c.previewIfd = previewIfd;
    std::vector<uint16_t> raw = CaptureTest::BayerImage(width, height, 7);
    std::unique_ptr<CRawTiffHeader> h = CaptureTest::MakeCapture(c, raw);
    h->SetStringTag(kMainIfd, 306, kDateTime);
    h->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, kHostRevision);
    h->SetIntegerTag(kMainIfd, 274, 6, kTypeShort);  // rotated 90 degrees
    h->SetStringTag(kExifIfd, 36868, kDateTimeDigitized);
    h->SetPackedRationalTag(kExifIfd, 33434, kShutter);
    h->SetPackedRationalTag(kExifIfd, 33437, kFNumber);
    h->SetPackedRationalTag(kExifIfd, 37386, kFocal);
    h->SetIntegerTag(kExifIfd, 41989, 50, kTypeShort);
    h->SetIntegerTag(kExifIfd, 34850, 3, kTypeShort);
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 13, kTypeLong);
    h->SetIntegerTag(kMakerNoteIfd, kIRFilterMaker, 2, kTypeLong);
    h->SetIntegerTag(kMakerNoteIfd, 74, 7, kTypeLong);
    h->SetDoubleTag(kMakerNoteIfd, 72, 1.5);
    h->SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, 3, kTypeLong);
    h->SetIntegerTag(kMakerNoteIfd, kCaptureFlagsMaker, 0x21, kTypeLong);
    CRawImageFileData::SetRawCorrection(h.get(), kRawCorrection);
    h->SetIntegerTag(kMakerNoteIfd, kFilmCurveMaker, 3, kTypeLong);
    CRawImageFileData::SetExposureTimingVariables(h.get(), kTiming);
    CRawImageFileData::SetCorrectionInfo(h.get(), 30, 8);
    h->SetIntegerTag(kMakerNoteIfd, kManualColorTemperatureMaker, 5200, kTypeLong);
    CRawImageFileData::SetSensitivityGain(h.get(), 1.25);
    h->SetIntegerTag(kRawIfd, 50717, 16383, kTypeLong);  // WhiteLevel
    double analog = 2.5;
    h->SetMultiDoubleTag(kMakerNoteIfd, kAnalogGainMaker, &analog, 1, kTypeRational);
    double neutral[3] = {0.5, 1.0, 0.8};
    h->SetMultiDoubleTag(kMainIfd, 50728, neutral, 3, kTypeRational);
    CRawImageFileData::SetRawCrop(h.get(), CXRect(2, 2, 2 + width - 4, 2 + height - 4));
    int32_t origin[2] = {4, 4}, size[2] = {20, 10};
    h->SetMultiIntegerTag(kMakerNoteIfd, kUserCropOriginMaker, origin, 2, kTypeLong);
    h->SetMultiIntegerTag(kMakerNoteIfd, kUserCropSizeMaker, size, 2, kTypeLong);
    int32_t thumbnailCrop[5] = {2, 10, 6, 20, 12};
    h->SetMultiIntegerTag(kMakerNoteIfd, kThumbnailCropMaker, thumbnailCrop, 5, kTypeLong);
    h->SetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, 4, kTypeLong);  // rating 3
    // GPS: 48 deg 8' 30" N, 11 deg 34' 12" E.
    h->SetStringTag(kGpsIfd, 1, "N");
    double latitude[3] = {48, 8, 30}, longitude[3] = {11, 34, 12};
    h->SetMultiDoubleTag(kGpsIfd, 2, latitude, 3, kTypeRational);
    h->SetStringTag(kGpsIfd, 3, "E");
    h->SetMultiDoubleTag(kGpsIfd, 4, longitude, 3, kTypeRational);
    // XMP: a creator and a rating of 4.
    CXMPData xmp;
    xmp.SetPropertyString(0, "Ann Example");
    xmp.SetPropertyString(31, "4");
    std::string packet = xmp.GetPacket();
    h->SetTagBytes(kMainIfd, CXMPData::kXMPTag, packet.data(), uint32_t(packet.size()), true, kTypeByte);
    return h;
}

/// The IPTC block of the datasets, as the IPTC tag holds it.
inline std::vector<uint8_t> IptcBlock(const CIPTCHandler& iptc)
{
    std::vector<uint8_t> bytes(65536);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    iptc.WriteTags(stream, 0);
    bytes.resize(size_t(stream.GetPosition()));
    while (bytes.size() % 4 != 0)
        bytes.push_back(0);
    return bytes;
}

/// The record with its length prefix, big-endian, as the source-information tag holds it.
inline std::vector<uint8_t> SourceInfoRecord(CSourceInfo& info)
{
    std::vector<uint8_t> record(info.GetStreamedSize(true));
    CStreamDirectMemory stream(record.data(), record.size());
    stream.SetSwap(true);
    info.WriteWithLength(stream);
    return record;
}

/// Writes the header as a whole file; false when the writer fails.
inline bool WriteHeaderFile(CRawTiffHeader& header, const std::string& path, bool bigEndian, uint32_t reserve = 10240)
{
    auto out = CaptureTest::NewFile(path, bigEndian);
    return header.WriteAllButTo(*out, nullptr, false, false, reserve, false, false);
}

/// The raw samples of the metadata capture.
inline std::vector<uint16_t> MetadataCaptureRaw(int width = 64, int height = 48)
{
    return CaptureTest::BayerImage(width, height, 7);
}

/// A small metadata capture (16 x 12, no preview sub-IFD, no reserve) for the cut and patch
/// tests and the fuzz seeds.
inline bool WriteSmallFile(const std::string& path, bool bigEndian)
{
    auto h = MakeMetadataCapture(16, 12, false);
    return WriteHeaderFile(*h, path, bigEndian, 0);
}

/// The metadata capture written to path.
inline bool WriteMetadataFile(const std::string& path, bool bigEndian, int width = 64, int height = 48)
{
    auto h = MakeMetadataCapture(width, height, true);
    return WriteHeaderFile(*h, path, bigEndian);
}

}  // namespace RawImageTest
