#pragma once
// Captures for the DNG export: written by the capture writer with a source information
// record whose capture info the test sets (sensor, back, rotation, crop, gains, shots), and
// given a stored 8-bit preview as the directory after the first, as a saved capture holds it.
// Doubles of the colour tables, the seam correction and the multi-shot merge.

#include "RawImageFileFixture.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/metadata/IPTCHandler.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/PictureHeader.h"
#include "core/records/LensInfo.h"
#include "core/rawimage/RawImageFileDngServices.h"
#include "core/rawimage/RawImageFileServices.h"

#include <atomic>
#include <fstream>
#include <cmath>
#include <string>
#include <vector>

namespace DngTest {

using namespace TiffTags;

struct sSource {
    int width = 64;
    int height = 48;
    /// The active area: columns left..right-1, rows top..bottom-1.
    int left = 2, top = 2, right = 62, bottom = 46;
    int sensorType = 6;
    int backModel = 67;
    int rotation = 0;
    double whiteScale = 1;
    int blackLevel = 0;
    /// 1: a CFA capture; 3: 16-bit RGB data of several shots; 4 and 6: the shots' raw data
    /// for the merge.
    int components = 1;
    /// Multi-shot tables: shot positions (x, y pairs) and the HsMulti runs.
    std::vector<int16_t> shotPositions;
    std::vector<int32_t> hsMulti;
    /// A camera imprint naming a lens (its focal code set), for the lens correction.
    bool lensImprint = false;
    int shots = 1;
    bool compressed = false;
    /// The first sample of the active area set to 0.
    bool firstZero = false;
    std::string byline;
    uint32_t seed = 7;
    int previewWidth = 24;
    int previewHeight = 18;
};

/// The raw samples of the source, as the capture holds them.
inline std::vector<uint16_t> SourceSamples(const sSource& s)
{
    if (s.components >= 3) {
        std::vector<uint16_t> rgb(size_t(s.width) * s.height * size_t(s.components));
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = uint16_t(1000 + (i * 37) % 19000);
        return rgb;
    }
    std::vector<uint16_t> raw = CaptureTest::BayerImage(s.width, s.height, s.seed);
    if (s.firstZero)
        raw[size_t(s.top) * s.width + s.left] = 0;
    return raw;
}

/// The active area of a single-plane source, row by row.
inline std::vector<uint16_t> ActiveArea(const sSource& s, const std::vector<uint16_t>& raw)
{
    std::vector<uint16_t> area;
    for (int y = s.top; y < s.bottom; ++y)
        area.insert(area.end(), raw.begin() + y * s.width + s.left, raw.begin() + y * s.width + s.right);
    return area;
}

inline std::vector<uint8_t> PreviewPixels(int width, int height)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 7 + 3);
    return rgb;
}

/// Appends the stored 8-bit preview after the file's first directory: the directory and its
/// pixels go after the file's last byte and the first directory's next-IFD link names it, so
/// nothing the writer placed moves. The file is big-endian.
inline bool AddPreviewDirectory(const std::string& path, int width, int height)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    auto readU32 = [&](std::streamoff at) {
        uint8_t b[4] = {};
        file.seekg(at);
        file.read(reinterpret_cast<char*>(b), 4);
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    std::vector<uint8_t> out;
    auto u16 = [&](uint32_t v) { out.push_back(uint8_t(v >> 8)); out.push_back(uint8_t(v)); };
    auto u32 = [&](uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); };
    const uint32_t first = readU32(4);
    file.seekg(first);
    uint8_t countBytes[2] = {};
    file.read(reinterpret_cast<char*>(countBytes), 2);
    const uint32_t entries = uint32_t(countBytes[0]) << 8 | countBytes[1];
    file.seekg(0, std::ios::end);
    const uint32_t end = (uint32_t(file.tellg()) + 3) / 4 * 4;
    struct sEntry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t n = 13;
    const uint32_t ifd = end, extra = ifd + 2 + 12 * n + 4;
    const uint32_t bits = extra, xres = extra + 8, yres = extra + 16, pixels = extra + 24;
    const uint32_t bytes = uint32_t(width) * uint32_t(height) * 3;
    const sEntry table[n] = {
        {254, 4, 1, 1}, {256, 4, 1, uint32_t(width)}, {257, 4, 1, uint32_t(height)}, {258, 3, 3, bits},
        {259, 3, 1, 1u << 16}, {262, 3, 1, 2u << 16}, {273, 4, 1, pixels}, {277, 3, 1, 3u << 16},
        {278, 4, 1, uint32_t(height)}, {279, 4, 1, bytes}, {282, 5, 1, xres}, {283, 5, 1, yres},
        {296, 3, 1, 2u << 16},
    };
    u16(n);
    for (const sEntry& e : table) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        u32(e.value);
    }
    u32(0);
    u16(8), u16(8), u16(8), u16(0);
    u32(72), u32(1), u32(72), u32(1);
    std::vector<uint8_t> rgb = PreviewPixels(width, height);
    out.insert(out.end(), rgb.begin(), rgb.end());
    file.seekp(std::streamoff(end));
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    const uint8_t link[4] = {uint8_t(ifd >> 24), uint8_t(ifd >> 16), uint8_t(ifd >> 8), uint8_t(ifd)};
    file.seekp(std::streamoff(first + 2 + 12 * entries));
    file.write(reinterpret_cast<const char*>(link), 4);
    return bool(file);
}

/// Writes the source as a raw file at path, with its preview directory; the samples written.
inline std::vector<uint16_t> WriteSource(const std::string& path, const sSource& s)
{
    const std::vector<uint16_t> raw = SourceSamples(s);
    CaptureTest::sCapture c;
    c.width = s.width;
    c.height = s.height;
    c.compress = s.compressed;
    std::unique_ptr<CRawTiffHeader> h;
    if (s.components >= 3) {
        c.compress = false;
        h = CaptureTest::MakeCapture(c, CaptureTest::BayerImage(s.width, s.height, 1));
        // The header takes images of at most four samples: six-shot data go in as three
        // samples of twice the width, and the data format then gives the real layout.
        const int samples = s.components == 6 ? 3 : s.components;
        const int columns = s.components == 6 ? 2 * s.width : s.width;
        h->SetImage(kRawIfd, raw.data(), 16, samples, CXPoint(columns, s.height), 0, false, 1);
        if (s.components == 6)
            h->SetIntegerTag(kRawIfd, kImageWidth, s.width, kTypeLong);
        CRawImageFileData::SetDataFormat(h.get(), s.components == 3   ? kDataFormatRgb16
                                                  : s.components == 4 ? kDataFormatFourShot
                                                                      : kDataFormatSixShot,
                                         false);
    } else {
        h = CaptureTest::MakeCapture(c, raw);
    }
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, s.sensorType, kTypeLong);
    h->SetIntegerTag(kMakerNoteIfd, 18, s.backModel, kTypeLong);
    CRawImageFileData::SetRawCrop(h.get(), CXRect(s.left, s.top, s.right, s.bottom));
    if (s.blackLevel != 0)
        CRawImageFileData::SetBlackLevel(h.get(), s.blackLevel);
    if (!s.shotPositions.empty())
        h->SetMultiShortTag(kMakerNoteIfd, kMultiShotPosMaker, s.shotPositions.data(),
                            uint32_t(s.shotPositions.size()), kTypeSShort);
    if (!s.hsMulti.empty())
        h->SetMultiIntegerTag(kMakerNoteIfd, kMultiHsMaker, s.hsMulti.data(), uint32_t(s.hsMulti.size()), kTypeSLong);

    sPictureHeader picture;
    picture.width = uint16_t(s.width);
    picture.height = uint16_t(s.height);
    picture.rotation = int16_t(s.rotation);
    picture.sensorType = uint32_t(s.sensorType);
    picture.backType = uint32_t(s.backModel);
    picture.whiteScale = s.whiteScale;
    picture.whiteBalanceGains[0] = 2.0;
    picture.whiteBalanceGains[1] = 1.0;
    picture.whiteBalanceGains[2] = 1.6;
    picture.blackLevel = int16_t(s.blackLevel);
    if (s.lensImprint) {
        // Byte 13 of the packed lens record (imprint byte 14) is the current focal code.
        picture.imprint[14] = 50;
        picture.imprintValid = true;
    }
    auto capture = std::make_unique<CRawCaptureInfo>(picture, 1.0);
    CRawImageBufferInfo& buffer = capture->GetBufferInfo();
    buffer.SetGeometry(s.width, s.height, s.left, s.width - s.right, s.top, s.height - s.bottom);
    buffer.SetShotCount(s.shots);
    buffer.SetComponentCount(s.components);
    buffer.SetBlackLevel(s.blackLevel);
    CSourceInfo info;
    info.SetSourceType(CSourceInfo::kCameraRaw);
    CDateTime date;
    date.SetYear(2024);
    date.SetMonth(5);
    date.SetDay(6);
    date.SetHour(7);
    date.SetMinute(8);
    date.SetSecond(9);
    info.SetDateTime(date);
    info.SetRawCaptureInfo(std::move(capture));
    std::vector<uint8_t> record = RawImageTest::SourceInfoRecord(info);
    h->SetTagBytes(kMainIfd, 46279, record.data(), uint32_t(record.size()), true, kTypeByte);
    if (!s.byline.empty()) {
        CIPTCHandler iptc;
        iptc.SetText(80, s.byline);
        iptc.SetText(116, "(c) Ann Example");
        iptc.SetText(120, "A caption");
        std::vector<uint8_t> block = RawImageTest::IptcBlock(iptc);
        h->SetTagBytes(kMainIfd, CIPTCHandler::kIPTCTag, block.data(), uint32_t(block.size()), true, kTypeUndefined);
    }
    {
        auto out = CaptureTest::NewFile(path, true);
        if (!CaptureTest::WriteCapture(*h, *out, s.compressed))
            return {};
    }
    if (!AddPreviewDirectory(path, s.previewWidth, s.previewHeight))
        return {};
    return raw;
}

// ---------------------------------------------------------------------------------------
// Doubles

/// Colour tables of fixed matrices; the map gives (hue / 360, saturation, value).
class CFixedColors : public CColorTableService {
public:
    bool GetNeutralColorMatrix(int32_t, int32_t, int32_t, double m[9]) const override
    {
        const double v[9] = {0.9, -0.2, -0.1, -0.3, 1.2, 0.1, 0.05, -0.25, 0.8};
        std::copy(std::begin(v), std::end(v), m);
        return true;
    }
    bool GetSensorColorMatrix(int32_t kelvin, int32_t, int32_t, double m[9]) const override
    {
        const double k = kelvin == 2850 ? 0.1 : 0.0;
        const double v[9] = {0.7 + k, 0.2, 0.1 - k, 0.3, 0.6, 0.1, 0.0, 0.1, 0.8};
        std::copy(std::begin(v), std::end(v), m);
        return true;
    }
    bool GetNeutralVector(int32_t, int32_t, double v[3]) const override
    {
        v[0] = 0.5;
        v[1] = 1.0;
        v[2] = 0.7;
        return true;
    }
    bool MapHueSatValue(int32_t, int32_t, int32_t, double hue, double saturation, double value,
                        float out[3]) const override
    {
        if (value < lowestValue)
            lowestValue = value;
        if (value > highestValue)
            highestValue = value;
        out[0] = float(hue / 360.0);
        out[1] = float(saturation);
        out[2] = float(value);
        return true;
    }
    /// The values the map asked for.
    mutable double lowestValue = 2;
    mutable double highestValue = -1;
};

/// A seam correction that only counts its runs; it claims the captures of every sensor type,
/// or with everySensor false those of the split sensors only, as the real one does.
class CCountingStitch : public CStitchService {
public:
    bool Run(CStitchInterface&, uint16_t*, int32_t, int32_t, int32_t, const sStitchSensorValues&, bool,
             bool*) override
    {
        ++runs;
        return true;
    }
    bool CorrectsSensor(int32_t sensorType) const override
    {
        return everySensor || CStitchService::CorrectsSensor(sensorType);
    }
    std::atomic<int> runs{0};
    bool everySensor = true;
};

/// Lens tables that hold every lens, without tilt/shift values.
class CAnyLensTables : public CLensTables {
public:
    bool FindLens(const sLensState&, const sLensIdentity&, int32_t, double, int32_t, double out[kLensCoefficientCount]) override
    {
        std::fill(out, out + kLensCoefficientCount, 0.5);
        return true;
    }
    bool GetTiltDegrees(const sLensIdentity&, int32_t&) const override { return false; }
    bool GetTiltShift(const sLensIdentity&, double&, double&, double&) const override { return false; }
    bool GetFocalRowCoefficients(int32_t, double*, float) const override { return false; }
    int32_t FocalLengthFromCode(int32_t code) const override { return code; }
    void GetIllumination(const sLensState&, const sLensIdentity&, int32_t count, int32_t, double* out) override
    {
        std::fill(out, out + count, 1.0);
    }
};

/// A raw lens correction that adds 1 to every sample and keeps the request it was given.
class CAddingLensCorrection : public CRawLensCorrectionService {
public:
    bool CorrectRawData(uint16_t* raw, int32_t width, int32_t height,
                        const sRawLensCorrectionRequest& request) const override
    {
        ++runs;
        flags = request.flags;
        tiltShift = request.tiltShift;
        size = CXPoint(width, height);
        for (size_t i = 0; i < size_t(width) * size_t(height); ++i)
            raw[i] = uint16_t(raw[i] + 1);
        return true;
    }
    mutable int runs = 0;
    mutable int32_t flags = -1;
    mutable bool tiltShift = true;
    mutable CXPoint size;
};

/// A hot-pixel reduction that keeps the request it was given.
class CRecordingHotPixels : public CMultiShotHotPixelService {
public:
    bool MultiShotHotPixelNr(uint16_t*, const sMultiShotHotPixelRequest& request) const override
    {
        last = request;
        ++runs;
        return true;
    }
    mutable sMultiShotHotPixelRequest last;
    mutable int runs = 0;
};

/// The merged value of a pixel of the doubled or plain sensor grid.
inline uint16_t MergedValue(int32_t x, int32_t y, int32_t c)
{
    return uint16_t(100 + x * 3 + y * 211 + c * 7000);
}

/// A merge that fills its region with MergedValue and keeps the request it was given.
class CRecordingMerge : public CMultiShotMergeService {
public:
    bool Merge(const sMultiShotMergeRequest& request, uint16_t* rgb) const override
    {
        last = request;
        last.raw = nullptr;
        const CXRect& r = request.region;
        for (int32_t y = 0; y < r.GetHeight(); ++y)
            for (int32_t x = 0; x < r.GetWidth(); ++x)
                for (int32_t c = 0; c < 3; ++c)
                    rgb[(size_t(y) * size_t(r.GetWidth()) + size_t(x)) * 3 + size_t(c)] =
                        MergedValue(r.left + x, r.top + y, c);
        return true;
    }
    mutable sMultiShotMergeRequest last;
};

}  // namespace DngTest
