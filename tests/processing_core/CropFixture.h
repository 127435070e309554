#pragma once
// Raw captures for the crop tests, written by the capture writer: 40 x 30 samples whose value
// names their place (x + 64 y), with a chosen raw crop; the camera image with a mutex of the
// task manager.

#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawDescription.h"
#include "platform/runloop/RunLoop.h"
#include "processing/core/CameraImage.h"
#include "rawimage/RawImageFileFixture.h"
#include "support/TempFolder.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace croptest {

constexpr int kWidth = 40;
constexpr int kHeight = 30;

inline uint16_t Sample(int x, int y) { return uint16_t(x + 64 * y); }

// The line of the valid range [first, last] that a line outside it repeats: two steps
// inside at a time, so the Bayer phase is kept; the one valid line when there is only one.
inline int Repeated(int line, int first, int last)
{
    if (line >= first && line <= last)
        return line;
    int source = line < first ? first + (first - line) % 2 : last - (line - last) % 2;
    return std::clamp(source, first, last);
}

inline std::vector<uint16_t> Pattern()
{
    std::vector<uint16_t> raw(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            raw[size_t(y) * kWidth + x] = Sample(x, y);
    return raw;
}

/// Writes width x height samples with that raw crop; the path.
inline std::string WriteCapture(const lgtest::TempFolder& folder, const std::string& name, const CXRect& rawCrop,
                                int width, int height, const std::vector<uint16_t>& samples)
{
    CaptureTest::sCapture c;
    c.width = width;
    c.height = height;
    auto h = CaptureTest::MakeCapture(c, samples);
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 13, TiffTags::kTypeLong);
    CRawImageFileData::SetRawCrop(h.get(), rawCrop);
    std::string path = folder / name;
    if (!RawImageTest::WriteHeaderFile(*h, path, false))
        return {};
    return path;
}

/// Writes the pattern with that raw crop; the path.
inline std::string WriteCapture(const lgtest::TempFolder& folder, const std::string& name, const CXRect& rawCrop)
{
    return WriteCapture(folder, name, rawCrop, kWidth, kHeight, Pattern());
}

inline std::shared_ptr<CRawImageFile> Open(const std::string& path)
{
    return std::make_shared<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
}

/// A single-shot description of the capture with that raw crop.
inline std::shared_ptr<sRawDescription> Description(const CXRect& rawCrop, int32_t planes = 1, int32_t scale = 1)
{
    auto d = std::make_shared<sRawDescription>();
    d->rawCrop = rawCrop;
    d->rawDimensions = CXPoint(rawCrop.GetWidth(), rawCrop.GetHeight());
    d->captureDimensions = d->rawDimensions;
    d->componentCount = planes;
    d->pixelScale = scale;
    d->ccdType = 13;
    return d;
}

/// A camera image with its raw-file mutex.
struct sImage {
    sImage() { image.SetTaskManager(&manager); }
    CRunLoop loop;
    CTaskManagerMac manager{&loop};
    CCameraImage image;
};

}  // namespace croptest
