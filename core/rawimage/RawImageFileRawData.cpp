// CRawImageFile: the sensor data of a capture. The position of the raw strips, the full raw
// read (through the tag layer's corrected read when the file has a raw header, else from the
// private raw-data tag of the first directory), the read of a rectangle through the raw
// header's cached block, the black noise of the capture and byte access to the file.
//
// The strips and tags come from cards: every count is bounded by the caller's capacity, the
// tag's bytes and 2^31 - 1 samples before anything is read or copied.

#include "core/rawimage/RawImageFile.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFilePrivate.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

/// The sensor type whose 10-bit samples are delivered shifted up to 16 bits.
constexpr int32_t kTenBitSensorType = 18;

/// The path of the previous read into a caller's buffer, program-wide, so that a second read
/// of the same file is seen in the log.
std::mutex gLastReadMutex;
// Guarded by gLastReadMutex, because reads of different images may run on several threads. Size
// queries with a null buffer leave it alone.
std::string gLastReadPath;

/// components * width * height, or 0 when a term is not positive or the product passes the
/// sample limit.
uint64_t SampleCount(int32_t components, int32_t width, int32_t height)
{
    // Sizes come from tags, so zero or negative terms are expected input. Callers treat the 0
    // returned here as a refusal.
    if (components <= 0 || width <= 0 || height <= 0)
        return 0;
    // Each term is widened before the product: 3 x 30000 x 30000 is 2,700,000,000, which would
    // already overflow a 32-bit int.
    uint64_t n = uint64_t(components) * uint64_t(width) * uint64_t(height);
    return n > CRawImageFile::kMaxSampleCount ? 0 : n;
}

}  // namespace

// A raw header decides alone: when it cannot give the position the call fails, and the private tag
// is not tried as a second choice.
bool CRawImageFile::GetRawDataPosition(uint64_t& offset, uint64_t& length)
{
    // Both outputs are cleared first, so a false return leaves zeros and not the caller's old
    // values.
    offset = length = 0;
    if (fRawIFDs != nullptr) {
        uint32_t o = 0, l = 0;
        if (!CRawImageFileData::GetRawDataPosition(fRawIFDs.get(), &o, &l))
            return false;
        offset = o;
        length = l;
        return true;
    }
    return GetRawDataTagPosition(offset, length);
}

// The offset is where the tag's stream stands right after it is fetched, and the length is the
// tag's size in bytes. The file is held open by the CTempOpen for the duration of the call.
bool CRawImageFile::GetRawDataTagPosition(uint64_t& offset, uint64_t& length)
{
    offset = length = 0;
    CTempOpen open(this, true);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return false;
    uint64_t bytes = 0;
    CStream* stream = fImageFileDirectory->GetTagStream(kRawDataTag, &bytes);
    if (stream == nullptr)
        return false;
    offset = stream->GetPosition();
    length = bytes;
    return true;
}

// Without a raw header, or without a photometric tag in it, the answer is true. With the tag
// present, only the TIFF value 2 (RGB) counts.
bool CRawImageFile::IsRGBRaw()
{
    int32_t photometric = 0;
    if (fRawIFDs == nullptr || !fRawIFDs->GetIntegerTag(kRawIfd, kPhotometric, photometric))
        return true;
    return photometric == 2;
}

bool CRawImageFile::IsRawDataSwapped()
{
    if (fImageFileDirectory == nullptr)
        return false;
    // The directory's own byte order is the starting point. The condition below inverts it, so a
    // version 3 capture in a swapped directory ends up as not swapped.
    bool swapped = fImageFileDirectory->IsSwapped();
    // Captures of the third capture-info version stored their samples in the other order.
    if (fImageFileDirectory->FindTag(kTagSourceInfo) != nullptr &&
        fImageFileDirectory->FindTag(kRawDataHeaderTag) == nullptr && fRawCaptureInfo != nullptr &&
        fRawCaptureInfo->GetBufferInfo().GetInfoVersion() == 3)
        swapped = !swapped;
    return swapped;
}

// On entry count is the buffer's capacity in samples, on return the number delivered. With a null
// buffer nothing is read and count receives the size needed. For stills that query returns 0, as a
// failure does, so callers must look at count.
uint64_t CRawImageFile::ReadRawData(uint16_t* buffer, uint64_t& count, bool rowLimit, bool sizeFromTags,
                                    CProgress* progress, std::span<const uint8_t> correction, bool* repaired)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    // The capacity is saved before count is cleared, so each early return below reports zero
    // samples without further work.
    const uint64_t requested = count;
    count = 0;
    CTempOpen open(this, true);
    if (open.Failed()) {
        DebugLog("CRawImageFile::ReadRawData - TempOpen failed: %s", path);
        return 0;
    }
    if (buffer != nullptr) {
        std::lock_guard<std::mutex> lock(gLastReadMutex);
        if (gLastReadPath == fFileSpec.GetFullPath())
            DebugLog("ReadRawData Reading %s again", path);
        gLastReadPath = fFileSpec.GetFullPath();
    }
    // Video frames come from the frame buffer and have no raw strip, so they must leave before the
    // raw position is asked for.
    if (IsVideo())
        return ReadFrameData(buffer, requested, count);
    uint64_t offset = 0, length = 0;
    // The position itself is not used further on. The call ends the read early for files that have
    // no raw data to offer.
    if (!GetRawDataPosition(offset, length))
        return 0;

    const int32_t components = GetComponentCount();
    CXPoint size;
    bool sized = false;
    // Three-component data is measured by its raw crop when the caller asks for sizes from the
    // tags. The other cases use the raw size.
    if (sizeFromTags && components == 3) {
        CXRect crop;
        sized = GetRawCrop(crop);
        size.Set(crop.GetWidth(), crop.GetHeight());
    } else {
        if (sizeFromTags && components != 1 && components != 4 && components != 6 && components != 16)
            DebugLog("ReadRawData() components=%d", components);
        sized = GetRawSize(size);
    }
    // An unreadable size, a non-positive term and a product over the limit all become 0 here and
    // share one error exit. A non-zero result also means rowSamples below cannot be 0, so the
    // divisions by it are valid.
    const uint64_t needed = sized ? SampleCount(components, size.x, size.y) : 0;
    if (needed == 0) {
        DebugLog("ReadRawData() error retrieving raw size (%d,%d)", size.x, size.y);
        return 0;
    }
    if (buffer == nullptr) {
        count = needed;
        return 0;
    }
    uint64_t n = needed;
    // A capacity of 0 sets no limit, so the buffer must then hold the whole image. For one
    // component at 4000 x 3000, needed is 12,000,000. A capacity of 10,000 sets n to 10,000, which
    // the header branch cuts to two whole rows, 8,000 samples.
    if (requested != 0 && requested < needed) {
        DebugLog("ReadRawData buffer too small %lu > %lu", (unsigned long)needed, (unsigned long)requested);
        n = requested;
    }

    uint64_t delivered = 0;
    if (fRawIFDs != nullptr) {
        const uint64_t rowSamples = uint64_t(components) * uint64_t(size.x);
        CRawImageFileData data(fRawIFDs.get(), fStream.get());
        CXPoint readSize;
        int32_t failed = 0;
        // A read that reports failed parts is dropped as a whole: count is still 0, although the
        // buffer may already have been written to.
        if (!data.ReadCorrectedRawInto(buffer, n, readSize, 0, progress, GetBlackLevel(), &failed) || failed != 0)
            return 0;
        // A buffer short of the image receives the whole rows that fit.
        delivered = n < needed ? n / rowSamples * rowSamples : n;
        if (rowLimit)
            delivered = n / rowSamples * rowSamples;
        // The repair works on columns of the full image, so it runs only when every sample of a
        // single-component capture was delivered.
        if (delivered == needed && components == 1 && NeedsLegacyColumnRepair())
            RepairLegacyColumns(buffer, size, correction, repaired);
    } else {
        uint64_t bytes = 0;
        CStream* stream = fImageFileDirectory != nullptr ? fImageFileDirectory->GetTagStream(kRawDataTag, &bytes)
                                                         : nullptr;
        if (stream == nullptr)
            return 0;
        // The tag may hold less than the geometry promises, so the smaller amount wins. An odd
        // last byte is dropped by the division, and this branch does not round to whole rows.
        delivered = std::min(bytes / 2, n);
        try {
            stream->ReadBytes(buffer, size_t(delivered * 2));
        } catch (const std::exception& e) {
            DebugLog("Error! CRawImageFile::ReadRawData() %s: %s", path, e.what());
            return 0;
        }
        // The swap takes a length in bytes, hence delivered * 2. It must precede the shift below,
        // which needs samples in the machine's own order.
        if (IsRawDataSwapped())
            CImageFileDirectory::SwapShorts(buffer, delivered * 2);
    }
    // The shift applies to both branches above. The largest 10-bit sample, 1023, becomes 65472,
    // and bits pushed past the sixteenth are cut off by the cast.
    if (GetCCDType() == kTenBitSensorType) {
        for (uint64_t i = 0; i < delivered; ++i)
            buffer[i] = uint16_t(buffer[i] << 6);
    }
    count = delivered;
    return delivered;
}

// Reads the whole raw image once into the header's strip block, then copies rectangles out of it.
// Later calls whose rectangle lies inside that block do no file access. Stride and capacity are
// counted in samples, not bytes or pixels.
bool CRawImageFile::ReadCrop(uint16_t* destination, uint64_t capacity, int32_t stride, const CXRect& rect,
                             bool* stitch, std::span<const uint8_t> correction, bool* repaired)
{
    if (fRawIFDs == nullptr || destination == nullptr || stride <= 0 || rect.IsEmpty())
        return false;
    // A cached block is reused only if it has data and covers all of rect. A partial overlap leads
    // to a full read.
    CRawTiffBuffer* block = fRawIFDs->FindBuffer(kRawIfd, kStripOffsets);
    if (block == nullptr || block->data == nullptr || !block->rectangle.Contains(rect)) {
        CXPoint size;
        if (!GetRawSize(size)) {
            DebugLog("Error! CRawImageFile::ReadCrop() the raw size of %s cannot be read", fFileSpec.GetFullPath().c_str());
            return false;
        }
        const int32_t components = GetComponentCount();
        const uint64_t needed = SampleCount(components, size.x, size.y);
        // GetTagBuffer takes its length as 32 bits, so the byte count, two per sample, is checked
        // before it is narrowed.
        if (needed == 0 || needed * 2 > UINT32_MAX) {
            DebugLog("Error! CRawImageFile::ReadCrop() raw size %d x %d x %d refused", size.x, size.y, components);
            return false;
        }
        // The old block goes first, so that the lookup under this tag cannot return it in place of
        // the new one.
        fRawIFDs->DeleteBuffer(kRawIfd, kStripOffsets);
        block = fRawIFDs->GetTagBuffer(kRawIfd, kStripOffsets, uint32_t(needed * 2), true, uint32_t(components),
                                       nullptr);
        if (block == nullptr || block->data == nullptr) {
            DebugLog("Error! CRawImageFile::ReadCrop() no block of %lu samples", (unsigned long)needed);
            // An entry without data is removed, so it does not stay registered under the strip
            // tag.
            if (block != nullptr)
                fRawIFDs->RemoveBuffer(block);
            return false;
        }
        // The block is declared to cover the full raw image, which is what lets later crops be
        // served from it.
        block->rectangle = CXRect(0, 0, size.x, size.y);
        uint64_t count = needed;
        uint64_t read = ReadRawData(reinterpret_cast<uint16_t*>(block->data), count, false, true, nullptr, correction,
                                    repaired);
        // On entry stitch asks for the seam correction, and on return it tells whether that
        // succeeded. The correction changes the cached block itself. When the block was already
        // there this step is skipped and stitch keeps the caller's value.
        if (stitch != nullptr && *stitch) {
            *stitch = ApplySeamCorrection(reinterpret_cast<uint16_t*>(block->data), size);
            if (!*stitch)
                DebugLog("Warning! ConditionallyApply failed correcting stitch in ReadCrop()");
        } else if (read != needed) {
            DebugLog("Warning! ReadRawData() attempted to read length(%d) read len (%d)", int32_t(needed),
                     int32_t(read));
        }
        // Collection comes after the seam correction, so it sees the corrected samples, and only
        // when something was read.
        if (read != 0)
            CustomWhiteSeamLessCollectData(GetCCDType(), *this, reinterpret_cast<const uint16_t*>(block->data), size.x,
                                           size.y, -1);
        if (read == 0) {
            // Nothing came from the file: the block must not stand for its data.
            fRawIFDs->RemoveBuffer(block);
            return false;
        }
        // The block now spans the whole raw image, so a rectangle that still does not fit reaches
        // outside the sensor data. The block stays, since its samples are valid for other crops.
        if (!block->rectangle.Contains(rect)) {
            DebugLog("Error! CRawImageFile::ReadCrop() rectangle (%d,%d,%d,%d) outside the raw data", rect.left,
                     rect.top, rect.right, rect.bottom);
            return false;
        }
    }

    const CXRect& area = block->rectangle;
    const uint64_t components = std::max<uint32_t>(block->components, 1);
    // Rows are measured in samples, so the pixel width is multiplied by the component count. A
    // block that states 0 components is treated as having one.
    const uint64_t blockRow = uint64_t(area.GetWidth()) * components;
    // A row of rect, never more than the stride: the samples between rows stay the caller's.
    const uint64_t copyRow = std::min<uint64_t>(
        {uint64_t(stride), uint64_t(rect.GetWidth()) * components, blockRow - uint64_t(rect.left - area.left) * components});
    const uint64_t rows = uint64_t(rect.GetHeight());
    // The last row needs only copyRow samples, not a full stride: 10 rows at stride 120 with 100
    // samples copied need 9 x 120 + 100 = 1180. The rectangle is not empty, so rows - 1 cannot
    // wrap.
    if ((rows - 1) * uint64_t(stride) + copyRow > capacity) {
        DebugLog("Error! CRawImageFile::ReadCrop() %lu rows of %d samples do not fit %lu samples", (unsigned long)rows,
                 stride, (unsigned long)capacity);
        return false;
    }
    const uint16_t* samples = reinterpret_cast<const uint16_t*>(block->data);
    for (uint64_t r = 0; r < rows; ++r) {
        // For a one-component block 4000 wide starting at (0,0), a rectangle at left 100, top 50
        // starts at sample 100 + 50 x 4000 = 200100, and its next row at 204100.
        uint64_t from = uint64_t(rect.left - area.left) * components + (uint64_t(rect.top - area.top) + r) * blockRow;
        std::memcpy(destination + r * uint64_t(stride), samples + from, size_t(copyRow * 2));
    }
    // Blocks of several components are too large to keep.
    if (block->components > 1)
        fRawIFDs->RemoveBuffer(block);
    return true;
}

// Gathers the sensor values the stitcher needs and corrects raw in place. The buffer must hold
// size.x by size.y samples for each component.
bool CRawImageFile::ApplySeamCorrection(uint16_t* raw, const CXPoint& size, bool* detected)
{
    // The list from the header or debug settings is preferred. If there is none, the single value
    // of the capture info stands in, and without capture info the correction runs with an empty
    // list.
    sStitchSensorValues values;
    if (!GetBlackStandardDeviations(values.blackStandardDeviations) && fRawCaptureInfo != nullptr)
        values.blackStandardDeviations.assign(1, double(fRawCaptureInfo->GetBufferInfo().GetBlackStandardDeviation()));
    const int32_t sensor = GetCCDType();
    // A raw width that disagrees with the sensor's split column is only logged, and the correction
    // still runs.
    if (IsSplitSensor(sensor) && size.x / 2 != GetSensorSplitColumn(sensor))
        DebugLog("inconsistent split coordinate in ReadCrop %d/2 - %d", size.x, GetSensorSplitColumn(sensor));
    values.temperature = GetSensorTemperature();
    values.blackLevel = GetBlackLevel();
    values.sensorType = sensor;
    values.backModel = GetBackModel();
    if (detected != nullptr)
        *detected = false;
    return fStitch.Apply(raw, size.x, size.y, 0, values, detected);
}

// Works like the still path, with one difference: for a null buffer the size is both stored in
// count and returned.
uint64_t CRawImageFile::ReadFrameData(uint16_t* buffer, uint64_t requested, uint64_t& count)
{
    count = 0;
    sRawFrameValues frame;
    if (!GetFrameValues(frame))
        return 0;
    uint64_t n = SampleCount(int32_t(frame.frameComponents), int32_t(frame.frameWidth), int32_t(frame.frameHeight));
    if (buffer == nullptr) {
        count = n;
        return n;
    }
    if (requested != 0 && requested < n) {
        DebugLog("ReadRawData buffer too small %u > %u", uint32_t(n), uint32_t(requested));
        n = requested;
    }
    auto service = GetRawDescriptionService();
    // The frame is decoded on the first read and kept in fFrameBuffer, so later reads only copy.
    // If the service or the description is absent the buffer stays empty and the clamp below
    // brings n to 0.
    if (fFrameBuffer.empty() && service != nullptr && fRawDescription != nullptr)
        service->ReadFrameSamples(*fRawDescription, fFrameBuffer);
    // Never more than the frame holds.
    n = std::min<uint64_t>(n, fFrameBuffer.size());
    std::copy(fFrameBuffer.begin(), fFrameBuffer.begin() + ptrdiff_t(n), buffer);
    count = n;
    return n;
}

bool CRawImageFile::SeamLessCollectData(int32_t flag)
{
    if (fRawCaptureInfo == nullptr)
        return false;
    const int32_t sensor = GetCCDType();
    // Only these two sensor types take part. The others leave before a buffer for the whole
    // capture is allocated.
    if (sensor != 12 && sensor != 14)
        return false;
    uint64_t size = 0;
    // This is a size query: the null buffer makes the call store the needed sample count in size.
    // The return value is 0 even on success and is therefore ignored.
    ReadRawData(nullptr, size, false, true, nullptr);
    const int32_t components = GetComponentCount();
    int32_t width = 0, height = 0;
    // A single shot takes its geometry from the capture info. Multi-shot data with 4, 6 or 16
    // components uses the raw size, and the rest uses the image size.
    if (GetShotCount() <= 1) {
        const CRawImageBufferInfo& info = fRawCaptureInfo->GetBufferInfo();
        width = int32_t(info.GetWidth());
        height = int32_t(info.GetHeight());
    } else if (components == 4 || components == 6 || components == 16) {
        CXPoint raw;
        if (GetRawSize(raw)) {
            width = raw.x;
            height = raw.y;
        }
        // The query may report fewer samples than the raw geometry needs, so the allocation is
        // raised to the larger of the two.
        size = std::max(size, SampleCount(components, width, height));
    } else {
        GetImageSize(width, height);
    }
    if (components <= 0 || width <= 0 || height <= 0) {
        DebugLog("CRawImageFile::SeamLessCollectData() rawWidth=%d rawHeight=%d rawComponents=%d", width, height,
                 components);
        return false;
    }
    const uint64_t needed = SampleCount(components, width, height);
    // The seam correction and the collector are given width and height but no buffer length, so
    // the buffer must cover that geometry before either is called.
    if (needed == 0 || size < needed) {
        DebugLog("CRawImageFile::SeamLessCollectData() neededSize=%d rawBufferSize=%d", int32_t(needed), int32_t(size));
        return false;
    }
    // The vector starts zeroed, so samples that a short read does not deliver are 0.
    std::vector<uint16_t> raw(static_cast<size_t>(size));
    uint64_t count = size;
    if (ReadRawData(raw.data(), count, false, true, nullptr) == 0)
        return false;
    // The outcome is not tested: the samples are collected whether or not a seam was corrected.
    ApplySeamCorrection(raw.data(), CXPoint(width, height));
    return CustomWhiteSeamLessCollectData(sensor, *this, raw.data(), width, height, flag);
}

bool CRawImageFile::CorrectBufferForLens(uint16_t* rgb, const sLensSettings& settings, int32_t width,
                                         int32_t height, int32_t flag, double scale)
{
    if (rgb == nullptr || width <= 0 || height <= 0 || fRawCaptureInfo == nullptr)
        return false;
    // The description is built on demand, and this must come before it is put into the request.
    if (fRawDescription == nullptr)
        CreateRawDescription();
    auto service = GetLensCorrectionService();
    if (service == nullptr) {
        DebugLog("Error! CRawImageFile::CorrectBufferForLens() no lens correction is registered");
        return false;
    }
    sLensCorrectionRequest request;
    request.description = fRawDescription;
    request.colorTemperature = 5000;
    request.lensIndex = settings.lensIndex;
    request.focalLength = settings.focalLength;
    request.subjectDistance = settings.subjectDistance;
    request.amounts[0] = settings.amounts[0];
    request.amounts[1] = settings.amounts[1];
    request.chromaticAmount = settings.chromaticAmount;
    request.sensorType = GetCCDType();
    // The pitch is looked up from the request's own sensor type, so the assignment above has to
    // stay first.
    request.pixelPitchMeters = GetSensorPixelPitchMeters(request.sensorType);
    request.flag = flag;
    request.scale = scale;
    return service->CorrectBufferForLens(rgb, width, height, request, ReadEmbeddedBitMaps());
}

// The value comes from the video frame, the raw header or the capture info, in that order, and a
// debug key can replace it at the end. On a false return value may hold a rejected number.
bool CRawImageFile::GetBlackStandardDeviation(double& value)
{
    value = 0;
    bool result = false;
    sRawFrameValues frame;
    if (IsVideo()) {
        result = GetFrameValues(frame);
        value = frame.blackStandardDeviation;
    } else if (fRawIFDs != nullptr) {
        if (IsDebugKeySet("useold313bsd")) {
            int32_t old = 0;
            bool oldRead = fRawIFDs->GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, old);
            double sd = 0;
            bool read = CRawImageFileData::GetBlackStandardDeviation(fRawIFDs.get(), &sd);
            if (oldRead != read || double(old) != sd)
                DebugLog("GetBlackStandardDeviation oldres=%d res=%d oldstdDev=%g stdDev=%g; using OLD(!)",
                         int32_t(oldRead), int32_t(read), double(old), sd);
            value = old;
            result = oldRead;
        } else {
            result = CRawImageFileData::GetBlackStandardDeviation(fRawIFDs.get(), &value);
        }
        // The range check covers header values only. A 0.05 or a 2500 is refused, while values
        // from a frame or the capture info pass unchecked.
        result = result && value >= 0.1 && value <= 2000;
    } else if (fRawCaptureInfo != nullptr) {
        value = fRawCaptureInfo->GetBufferInfo().GetBlackStandardDeviation();
        result = true;
    }
    if (IsDebugKeySet("LogBsd"))
        DebugLog("GetBlackStandardDeviation() SD=%g", value);
    // This comes last, so the override also turns a failed lookup into a success.
    if (IsDebugKeySet("BlackStandardDeviation")) {
        value = GetDebugValue("BlackStandardDeviation");
        result = true;
    }
    return result;
}

// Fills values with a list from the header, or with a single value when the header has fewer than
// two. A false return leaves the list empty.
bool CRawImageFile::GetBlackStandardDeviations(std::vector<double>& values)
{
    values.clear();
    sRawFrameValues frame;
    // Video is tested before the debug key here, so the key does not replace a frame's own value,
    // unlike in GetBlackStandardDeviation.
    if (IsVideo() && GetFrameValues(frame)) {
        values.assign(1, frame.blackStandardDeviation);
        return true;
    }
    if (IsDebugKeySet("BlackStandardDeviation")) {
        values.assign(1, GetDebugValue("BlackStandardDeviation"));
        return true;
    }
    // The capture info is not consulted without a header. ApplySeamCorrection supplies that
    // fallback itself.
    if (fRawIFDs == nullptr)
        return false;
    CRawImageFileData::GetBlackStandardDeviationList(fRawIFDs.get(), values, 4);
    if (values.size() >= 2) {
        double sum = 0;
        bool negative = false;
        for (double v : values) {
            sum += v;
            negative = negative || v < 0;
        }
        if (sum < 4)
            DebugLog("Warning! sum of BlackStandardDeviations is %g", sum);
        // One negative entry discards the whole list, whereas a low sum such as 1 + 1 is only
        // logged.
        if (negative) {
            values.clear();
            return false;
        }
        return true;
    }
    // A list of zero or one entry is replaced by the single value, which also brings in the range
    // check of GetBlackStandardDeviation.
    values.assign(1, 0);
    if (!GetBlackStandardDeviation(values[0])) {
        if (fKind == kKindRawFile && GetCCDType() != kTenBitSensorType)
            DebugLog("Warning! GetBlackStandardDeviation returned false for ccd=%d", GetCCDType());
        values.clear();
        return false;
    }
    return true;
}

bool CRawImageFile::SetBlackStandardDeviation(double value)
{
    // The buffer info keeps a 16-bit integer: a value that is no number has no place there.
    if (!std::isfinite(value)) {
        DebugLog("Warning! CRawImageFile::SetBlackStandardDeviation() %g is not stored for %s", value,
                 fFileSpec.GetFullPath().c_str());
        return false;
    }
    // The clamp must precede the cast, since converting an out-of-range double to uint16_t is
    // undefined. So -3 is stored as 0, 70000 as 65535 and 12.7 as 12, while the header below
    // receives the unrounded value.
    if (fRawCaptureInfo != nullptr)
        fRawCaptureInfo->GetBufferInfo().SetBlackStandardDeviation(uint16_t(std::clamp(value, 0.0, 65535.0)));
    // Without a header, success depends on whether the capture info was there to take the value.
    if (fRawIFDs == nullptr)
        return fRawCaptureInfo != nullptr;
    return CRawImageFileData::SetBlackStandardDeviation(fRawIFDs.get(), value);
}

bool CRawImageFile::AccessRawBytes(uint8_t* buffer, uint64_t position, int64_t length, bool write)
{
    if (fStream == nullptr || buffer == nullptr || length < 0)
        return false;
    try {
        if (write) {
            fStream->SetPosition(position);
            // WriteBytes reports success as 0, which is turned into true here. A write moves the
            // stream's position, so later sequential access starts from there.
            return fStream->WriteBytes(buffer, size_t(length)) == 0;
        }
        uint64_t size = fStream->GetSize();
        // Testing position first keeps size - position from wrapping, and avoids a sum that could
        // overflow. With size 1000 and position 990, a length of 20 exceeds the 10 bytes left and
        // is refused.
        if (position > size || uint64_t(length) > size - position)
            return false;
        fStream->ReadBytesAt(buffer, size_t(length), position);
        return true;
    } catch (const std::exception& e) {
        DebugLog("Error! CRawImageFile::AccessRawBytes() %s", e.what());
        return false;
    }
}
