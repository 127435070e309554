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
#include "core/rawimage/RawImageFileDngServices.h"
#include "core/rawimage/RawImageFileServices.h"

#include <atomic>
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
    /// 1: a CFA capture; 3: 16-bit RGB data of several shots.
    int components = 1;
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
    if (s.components == 3) {
        std::vector<uint16_t> rgb(size_t(s.width) * s.height * 3);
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

/// Appends the stored 8-bit preview after the file's first directory.
inline bool AddPreviewDirectory(const std::string& path, int width, int height)
{
    auto stream = CaptureTest::OpenForReading(path);
    CStreamUnixFileBased file(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
    file.SetSwap(stream->GetSwap());
    stream.reset();
    CImageFileDirectory root(&file, true, true);
    if (root.GetOffset() == 0)
        return false;
    CImageFileDirectory* preview = root.AppendNextDirectory();
    preview->SetNewSubfileType(1);
    if (!preview->SetImageStructure(height, width, kPixelRGB8, 72, 2, 0, 0, 0))
        return false;
    std::vector<uint8_t> pixels = PreviewPixels(width, height);
    CStream* strip = preview->GetStripWriteStream(pixels.size(), 0);
    if (strip == nullptr || strip->WriteBytes(pixels.data(), pixels.size()) != 0)
        return false;
    return root.FlushAll();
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
    if (s.components == 3) {
        c.compress = false;
        h = CaptureTest::MakeCapture(c, CaptureTest::BayerImage(s.width, s.height, 1));
        h->SetImage(kRawIfd, raw.data(), 16, 3, CXPoint(s.width, s.height), 0, false, 1);
        CRawImageFileData::SetDataFormat(h.get(), kDataFormatRgb16, false);
    } else {
        h = CaptureTest::MakeCapture(c, raw);
    }
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, s.sensorType, kTypeLong);
    h->SetIntegerTag(kMakerNoteIfd, 18, s.backModel, kTypeLong);
    CRawImageFileData::SetRawCrop(h.get(), CXRect(s.left, s.top, s.right, s.bottom));
    if (s.blackLevel != 0)
        CRawImageFileData::SetBlackLevel(h.get(), s.blackLevel);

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

/// A seam correction that only counts its runs.
class CCountingStitch : public CStitchService {
public:
    bool Apply(CRawImageFile*, uint16_t*, int32_t, int32_t, int32_t, const sStitchSensorValues&) override
    {
        ++runs;
        return true;
    }
    std::atomic<int> runs{0};
};

}  // namespace DngTest
