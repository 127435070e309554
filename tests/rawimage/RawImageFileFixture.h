#pragma once
// Raw capture files for the tests of the raw file object: a synthetic capture with a known
// value in every metadata tag the object reads, written by the raw capture writer, in either
// byte order and under any name; small captures for the cut and patch tests.

#include "tests/rawfile/CaptureFixture.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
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

/// An early CMOS capture (sensor 17, host 3.3.1) whose stored black deviation of 40 is above
/// the limit for its exposure, wide and high enough for the sensor's dark reference area
/// (dark, from the sensor catalogue); width and height receive its size.
inline bool WriteEarlyCmosCapture(const std::string& path, const CXRect& dark, int& width, int& height,
                                  bool compressed = false)
{
    width = std::max(dark.right, 64);
    height = std::max(dark.top + 8, 16);
    auto h = MakeMetadataCapture(width, height, false);
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 17, kTypeLong);
    h->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, "3.3.1");
    h->SetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, 40.0);
    CRawImageFileData::SetBlackStandardDeviation(h.get(), 40.0);
    h->SetIntegerTag(kExifIfd, 34850, 3, kTypeShort);
    CRawImageFileData::SetRawCrop(h.get(), CXRect(0, 0, width, height));
    if (compressed)
        h->SetIntegerTag(kRawIfd, kCompression, 7, kTypeShort);
    return WriteHeaderFile(*h, path, true, 0);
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

/// A file of the oldest layout: one big-endian IFD whose private tags hold a thumbnail, the
/// raw samples and the source information, and no raw sub-IFD, so the file object has no raw
/// header. The raw samples are stored big-endian, as many as given, after every other value.
inline bool WriteOldLayoutFile(const std::string& path, CRawCaptureInfo& info, const std::vector<uint16_t>& raw)
{
    CSourceInfo source;
    source.SetSourceType(CSourceInfo::kCameraRaw);
    source.SetRawCaptureInfo(std::make_unique<CRawCaptureInfo>(info));
    const std::vector<uint8_t> record = SourceInfoRecord(source);
    struct sEntry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> data;
    };
    auto text = [](uint16_t tag, const std::string& t) {
        std::vector<uint8_t> v(t.begin(), t.end());
        v.push_back(0);
        return sEntry{tag, 2, uint32_t(v.size()), v};
    };
    auto u32 = [](uint32_t x) {
        return std::vector<uint8_t>{uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
    };
    auto u16 = [](uint16_t x) { return std::vector<uint8_t>{uint8_t(x >> 8), uint8_t(x), 0, 0}; };
    const uint32_t samples = uint32_t(raw.size());
    std::vector<uint8_t> rawBytes;
    rawBytes.reserve(raw.size() * 2);
    for (uint16_t v : raw) {
        rawBytes.push_back(uint8_t(v >> 8));
        rawBytes.push_back(uint8_t(v));
    }
    const uint32_t entryCount = 14;
    // The main image, 4 x 3 8-bit RGB, is the first value after the IFD.
    const uint32_t pixels = 8 + 2 + entryCount * 12 + 4;
    std::vector<sEntry> entries = {
        {256, 4, 1, u32(4)},
        {257, 4, 1, u32(3)},
        {258, 3, 1, u16(8)},
        {259, 3, 1, u16(1)},
        {262, 3, 1, u16(2)},
        text(271, kTestMake),
        text(272, kTestModel),
        {273, 4, 1, u32(pixels)},
        {277, 3, 1, u16(3)},
        {278, 4, 1, u32(3)},
        {279, 4, 1, u32(36)},
        {46273, 7, 12, std::vector<uint8_t>(12, 0x80)},
        {46275, 3, samples, rawBytes},
        {46279, 1, uint32_t(record.size()), record},
    };
    if (entries.size() != entryCount)
        return false;
    std::vector<uint8_t> file = {'M', 'M', 0, 42, 0, 0, 0, 8};
    const uint32_t data = pixels;
    std::vector<uint8_t> values(36, 0x40);
    size_t rawField = 0;
    file.push_back(uint8_t(entries.size() >> 8));
    file.push_back(uint8_t(entries.size()));
    for (const sEntry& e : entries) {
        for (uint8_t b : {uint8_t(e.tag >> 8), uint8_t(e.tag), uint8_t(e.type >> 8), uint8_t(e.type)})
            file.push_back(b);
        for (uint8_t b : u32(e.count))
            file.push_back(b);
        std::vector<uint8_t> field = e.data;
        if (e.tag == 46275 && field.size() > 4) {
            // The samples go last, so that a cut file loses samples before its records.
            rawField = file.size();
        } else if (field.size() > 4) {
            field = u32(data + uint32_t(values.size()));
            values.insert(values.end(), e.data.begin(), e.data.end());
            if (values.size() % 2 != 0)
                values.push_back(0);
        }
        field.resize(4, 0);
        file.insert(file.end(), field.begin(), field.end());
    }
    for (int i = 0; i < 4; ++i)
        file.push_back(0);  // no next IFD
    if (rawField != 0) {
        const std::vector<uint8_t> offset = u32(data + uint32_t(values.size()));
        std::copy(offset.begin(), offset.end(), file.begin() + std::ptrdiff_t(rawField));
        values.insert(values.end(), rawBytes.begin(), rawBytes.end());
    }
    file.insert(file.end(), values.begin(), values.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return bool(out);
}

}  // namespace RawImageTest
