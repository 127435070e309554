/*
 * Loads a rectangle of raw sensor samples from an image file into an sCropDescr, and manages the
 * raw buffer and memory estimates of a CCameraImage. LoadRawFromImageFile takes the raw-file mutex
 * and lets ReadIntoCrop work out the rectangles, allocate the block, fill it from the cache or the
 * file and repeat edge pixels into the margins; a null or invalid file goes to the older path,
 * which checks the data size first and can read row by row. SetTaskManager must have supplied the
 * mutex before a load, or the load is refused. The rectangles, buffer and width in the crop
 * descriptor belong together: fBuffer points into fStorage and is dropped when a read fails. With
 * a camera attached, its raw buffer is used instead of the image's own.
 */
#include "processing/core/CameraImage.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/TaskManager.h"
#include "core/image/GenImage.h"
#include "core/foundation/Progress.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImageServices.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// A crop that reaches this close to every edge of the sensor area is read as the whole area.
constexpr int32_t kWholeAreaSlack = 10;

// Both ends are inclusive, so the orientation ranges below meet without a gap: 44 belongs to the
// upright range and 45 to the first quarter turn.
bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// A multi-shot capture with three components is treated as upright whatever its stored
// orientation; other captures keep theirs.
int32_t HonouredOrientation(const sRawDescription& d)
{
    return d.shotCount >= 2 && d.componentCount == 3 ? 0 : d.orientation;
}

// A quarter turn exchanges width and height, which matters when a crop for the whole raw area is
// made up.
bool IsQuarterTurn(int32_t o) { return InRange(o, 45, 134) || InRange(o, 225, 314); }

// Turns the requested crop (display orientation, relative to the raw crop) into sensor
// coordinates.
void MapCropToSensor(const sRawDescription& d, sCropDescr& crop)
{
    const CXRect& raw = d.rawCrop;
    const int32_t o = HonouredOrientation(d);
    // An empty request means the whole raw crop, expressed as displayed. A raw crop of 100 x 60
    // with orientation 90 therefore gives a crop of 60 x 100, which the turn below brings back to
    // 100 x 60.
    if (crop.fCrop.IsEmpty()) {
        crop.fCrop = CXRect(0, 0, raw.right - raw.left, raw.bottom - raw.top);
        if (IsQuarterTurn(o))
            crop.fCrop = CXRect(0, 0, crop.fCrop.bottom, crop.fCrop.right);
    }
    const CXRect& c = crop.fCrop;
    CXRect s = c;
    if (InRange(o, -45, 44)) {
        s.Offset(raw.left, raw.top);
    } else if (InRange(o, 45, 134)) {
        // Display x runs against sensor y here, hence the negated edges, and the offset by
        // raw.bottom makes them positive again. With a raw crop of (0, 0, 100, 60), the crop (10,
        // 20, 30, 50) becomes (20, -30, 50, -10) and then (20, 30, 50, 50).
        s = CXRect(c.top, -c.right, c.bottom, -c.left);
        s.Offset(raw.left, raw.bottom);
    } else if (InRange(o, 135, 224)) {
        s = CXRect(-c.right, -c.bottom, -c.left, -c.top);
        s.Offset(raw.right, raw.bottom);
    } else if (InRange(o, 225, 314)) {
        // The opposite quarter turn runs display y against sensor x, so the right edge is the
        // origin. The same crop (10, 20, 30, 50) becomes (-50, 10, -20, 30) and, moved by 100,
        // (50, 10, 80, 30).
        s = CXRect(-c.bottom, c.left, -c.top, c.right);
        s.Offset(raw.right, raw.top);
    }
    crop.fSensorRect = s;
}

// Sets fReadRect for a whole-area read; returns the sensor area A.
void FitCropToSensorArea(CRawImageFile& file, sCropDescr& crop, int32_t margin, int32_t planes)
{
    CXRect area;
    // Without a usable raw crop in the file, its full raw size serves as the sensor area.
    if (!file.GetRawCrop(area) || area.IsEmpty()) {
        CXPoint size;
        file.GetRawSize(size);
        area = CXRect(0, 0, size.x, size.y);
    }
    const CXRect& s = crop.fSensorRect;
    // All four edges must lie within the slack (or beyond the area) for the margin to be added.
    // With an area 1000 wide starting at 0, left may be up to 10 and right down to 990; a single
    // edge further in keeps the read rectangle at the crop itself.
    const bool nearAll = area.top + kWholeAreaSlack >= s.top && area.left + kWholeAreaSlack >= s.left &&
                         s.right >= area.right - kWholeAreaSlack && s.bottom >= area.bottom - kWholeAreaSlack;
    CXRect r = s;
    if (nearAll)
        r = CXRect(area.left - margin, area.top - margin, area.right + margin, area.bottom + margin);
    if (planes < 6) {
        // Rounding down to an even origin moves the edge outwards, also for the negative values a
        // margin can cause: 7 becomes 6 and -3 becomes -4. Right and bottom stay, so no requested
        // pixel is lost.
        r.left -= r.left & 1;
        r.top -= r.top & 1;
    } else {
        // The remainder of a negative number is negative in C++, so it is brought into 0 to 3
        // first. For -3 this gives 1 and a left edge of -4; a plain remainder would have moved the
        // edge inwards to 0.
        r.left -= ((r.left % 4) + 4) % 4;
        r.top -= ((r.top % 4) + 4) % 4;
        // Comes after the origin has moved, because the width and height being made even depend on
        // it.
        r.right += r.GetWidth() & 1;
        r.bottom += r.GetHeight() & 1;
    }
    crop.fReadRect = r;
}

// Integer division truncates towards zero: 7 / 2 is 3 and -3 / 2 is -1. A divisor of 1 or less
// leaves the value alone.
int32_t DivideEdge(int32_t value, int32_t divisor) { return divisor > 1 ? value / divisor : value; }

CXRect DivideRect(const CXRect& r, int32_t divisor)
{
    return CXRect(DivideEdge(r.left, divisor), DivideEdge(r.top, divisor), DivideEdge(r.right, divisor),
                  DivideEdge(r.bottom, divisor));
}

// The sample offset of a line two steps inside valid; with fewer than two valid lines the
// one valid line stands in.
int32_t Outside(int32_t line, int32_t first, int32_t last)
{
    // A line before first takes first + (distance mod 2); a line after last takes
    // last - (distance mod 2): the Bayer phase stays the same.
    int32_t source = line < first ? first + (first - line) % 2 : last - (line - last) % 2;
    return std::clamp(source, first, last);
}

// Fills the parts of the buffer (rows of F, fWidth pixels each) outside the valid part V
// (both relative to the buffer) by period-2 repetition.
void FillMargins(uint16_t* buffer, int32_t width, int32_t height, int32_t planes, const CXRect& v)
{
    // Rows are filled before columns. A copied row may still carry unset pixels left and right of
    // V, and the column pass, which runs over the full height, then sets them, corners included.
    const size_t rowSamples = size_t(width) * size_t(planes);
    for (int32_t y = 0; y < height; ++y) {
        if (y >= v.top && y < v.bottom)
            continue;
        const int32_t from = Outside(y, v.top, v.bottom - 1);
        std::memcpy(buffer + size_t(y) * rowSamples, buffer + size_t(from) * rowSamples, rowSamples * 2);
    }
    if (v.left <= 0 && v.right >= width)
        return;
    // Only the columns outside V are visited: their sources all lie inside it.
    const size_t pixelBytes = size_t(planes) * 2;
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* row = buffer + size_t(y) * rowSamples;
        for (int32_t x = 0; x < v.left; ++x)
            std::memcpy(row + size_t(x) * planes, row + size_t(Outside(x, v.left, v.right - 1)) * planes, pixelBytes);
        for (int32_t x = std::max(v.right, 0); x < width; ++x)
            std::memcpy(row + size_t(x) * planes, row + size_t(Outside(x, v.left, v.right - 1)) * planes, pixelBytes);
    }
}

}  // namespace

void sCropDescr::Clear()
{
    // The buffer goes together with the width and rectangles that describe it, so no stale
    // geometry is left behind.
    FreeBuffer();
    fWidth = 0;
    fCrop = CXRect(0, 0, 0, 0);
    fReadRect = CXRect(0, 0, 0, 0);
    fSensorRect = CXRect(0, 0, 0, 0);
}

void sCropDescr::FreeBuffer()
{
    // Releases just the samples; the rectangles and fWidth stay, which lets the loaders call this
    // first and still read the requested fCrop.
    fStorage.Reset();
    fBuffer = nullptr;
    fOwnsBuffer = false;
    fSampleCount = 0;
}

void sCropDescr::AdoptBuffer(CLargeBuffer block)
{
    // The descriptor becomes the owner and fBuffer is a view into fStorage, valid until the next
    // FreeBuffer or AdoptBuffer. fSampleCount is the capacity of the block in 16-bit samples,
    // which can exceed width x height x planes because SafeBuffer allocates double.
    fStorage = std::move(block);
    fBuffer = reinterpret_cast<uint16_t*>(fStorage.Data());
    fOwnsBuffer = fBuffer != nullptr;
    fSampleCount = fStorage.Size() / sizeof(uint16_t);
}

CCameraImage::CCameraImage() = default;

CCameraImage::CCameraImage(CCameraImageCamera* camera) : fCamera(camera) {}

CCameraImage::~CCameraImage() = default;

CRawImageBuffer* CCameraImage::GetRawBuffer() const
{
    // An attached camera decides alone: if it has no buffer the result is null, even if fOwnBuffer
    // is set.
    return fCamera != nullptr ? fCamera->GetRawImageBuffer() : fOwnBuffer.get();
}

bool CCameraImage::AllocateRawBuffer(int32_t width, int32_t height, int32_t sensorType, int32_t layout)
{
    (void)layout;
    // A buffer of the same size is kept with its content and reported as success, without a look
    // at the sensor type.
    CRawImageBuffer* current = GetRawBuffer();
    if (current != nullptr && current->GetWidth() == width && current->GetHeight() == height)
        return true;
    // The buffer belongs to the camera here, so a different size is refused rather than replaced.
    if (fCamera != nullptr)
        return false;
    if (width <= 0 || height <= 0) {
        DebugLog("Error! CCameraImage::AllocateRawBuffer() size %d x %d refused", width, height);
        return false;
    }
    fOwnBuffer.reset();
    fWorkBuffer.clear();
    // Computed in 64 bits and capped, so a huge size cannot wrap round. For 100 x 200 it gives 100
    // * 300 + 50000 = 80000.
    fWorkBufferSize = uint32_t(std::min<uint64_t>(uint64_t(width) * (uint64_t(height) + 100) + 50000,
                                                  std::numeric_limits<uint32_t>::max()));
    fOwnBuffer = std::make_unique<CRawImageBuffer>(width, height, nullptr);
    // The result reflects the sensor type; the new buffer is in place whichever way it turns out.
    return IsSensorType4To19Except5_7_10(sensorType);
}

void CCameraImage::SetCameraData(bool set, std::vector<uint8_t> block)
{
    // Takes over the block. Both loaders later hand it to the file's ReadCrop as a view, so it
    // must not be changed while a read is running.
    fCameraData = std::move(block);
    fCameraDataSet = set;
}

void CCameraImage::SetTaskManager(CTaskManager* manager)
{
    // The mutex is made once, from the first manager that is not null. A later manager, or null,
    // replaces fTaskManager but leaves the mutex, so threads already sharing it still exclude one
    // another.
    fTaskManager = manager;
    if (fRawFileMutex == nullptr && manager != nullptr)
        fRawFileMutex = manager->CreateMutex();
}

std::shared_ptr<CTaskRawCorrection> CCameraImage::GetRawCorrectionTask()
{
    // The image's own task comes first, then the camera's. The result can be null, and callers
    // have to allow for that.
    if (fRawCorrectionTask != nullptr)
        return fRawCorrectionTask;
    if (fCamera != nullptr) {
        if (std::shared_ptr<CTaskRawCorrection> task = fCamera->GetRawCorrectionTask())
            return task;
    }
    // A task of the image's own is made by the raw correction once it registers its task
    // maker; until then there is none.
    DebugLog("Warning! CCameraImage::GetRawCorrectionTask() no raw-correction task can be made");
    return nullptr;
}

namespace {

void RgbSize(const CRawImageBuffer* buffer, int32_t captureType, uint64_t& width, uint64_t& height)
{
    // The capture type decides how many planes the buffer is asked to size for; a type not named
    // here counts as one plane.
    const int32_t planes = captureType == 7 ? 6 : captureType == 2 ? 16 : captureType == 1 ? 4 : 1;
    if (buffer == nullptr) {
        // With no buffer yet, an assumed 16000 x 16000 lets the memory estimates work before a
        // capture.
        width = height = 16000;
        return;
    }
    // The buffer doubles the size itself for 16 and 6 planes.
    width = uint64_t(std::max(buffer->GetActiveWidth(planes, true), 0));
    // A negative size is raised to 0 before the cast, as it would otherwise turn into an enormous
    // unsigned number.
    height = uint64_t(std::max(buffer->GetActiveHeight(planes, true), 0));
}

}  // namespace

uint64_t CCameraImage::GetRgbImageBytes(int32_t captureType, int32_t* height) const
{
    uint64_t w = 0, h = 0;
    RgbSize(GetRawBuffer(), captureType, w, h);
    if (height != nullptr)
        *height = int32_t(std::min<uint64_t>(h, std::numeric_limits<int32_t>::max()));
    // Three channels of two bytes for each pixel. Without a buffer this is 16000 * 16000 * 6 =
    // 1536000000 bytes, beyond a signed 32-bit range once doubled, hence the 64-bit result.
    return w * h * 3 * 2;
}

uint64_t CCameraImage::GetProcessingMemory(int32_t captureType) const
{
    const CRawImageBuffer* buffer = GetRawBuffer();
    uint64_t w = 0, h = 0;
    RgbSize(buffer, captureType, w, h);
    const uint64_t rgb = w * h * 3 * 2;
    // One bit per pixel, with the width rounded down to whole bytes.
    const uint64_t mask = (w / 8) * h;
    uint64_t addition = 0;
    switch (captureType) {
    case 0:
    case 3:
        // These types add a 16-bit copy of the full raw buffer, not just its active area. Without
        // a buffer the total is 1536000000 for RGB, 512000000 for raw, 32000000 for the mask and
        // 272286 fixed, together 2080272286 bytes.
        addition = (buffer != nullptr ? uint64_t(buffer->GetWidth()) * uint64_t(buffer->GetHeight()) * 2 : 2 * w * h) +
                   mask + 228;
        break;
    case 1:
    case 2:
    case 7:
        // These types add a second RGB image in place of the raw copy.
        addition = rgb + mask + 228;
        break;
    default:
        break;
    }
    return rgb + 272058 + addition;
}

bool CCameraImage::RefreshCustomWhiteData(CRawImageFile* file, sRawDescription* description)
{
    // False means nothing was updated, for want of a file, a description or the service.
    // ReadIntoCrop ignores the result, so a missing service does not fail a load.
    if (file == nullptr || description == nullptr)
        return false;
    std::shared_ptr<CCwSmlDataService> factory = GetCwSmlDataService();
    if (factory == nullptr)
        return false;
    factory->UpdateCwSmlData(description->pCwSmlData, *file);
    return true;
}

CLargeBuffer CCameraImage::SafeBuffer(size_t count)
{
    // 4 bytes per counted sample: room for two 16-bit samples each.
    CLargeBuffer buffer;
    // The limit is tested before the multiplication so that count * 4 cannot wrap to a small
    // allocation. A zero count or a failed allocation is logged and comes back as an empty block,
    // which the caller has to test for.
    if (count == 0 || count > std::numeric_limits<size_t>::max() / 4 || !buffer.Allocate(count * 4, false))
        DebugLog("CCameraImage::SafeBuffer( %lu ), cannot allocate memory", (unsigned long)count);
    return buffer;
}

CXPoint CCameraImage::GetOrientationOffset(int32_t orientation)
{
    // Matches exact angles, unlike the ranges used for the crop: 91 or -90 gives (0, 0).
    switch (orientation) {
    case 90:
        return CXPoint(1, 0);
    case 180:
        return CXPoint(1, 1);
    case 270:
        return CXPoint(0, 1);
    default:
        return CXPoint(0, 0);
    }
}

bool CCameraImage::LoadRawFromImageFile(CRawImageFile* file, sRawDescription* description, sCropDescr& crop,
                                        CCaptureFlowServices* rawCache, CProgress* progress, const void* readData,
                                        int32_t margin, bool wholeArea)
{
    (void)readData;
    // Reading without the mutex is refused, since the file is shared with other users of the lock.
    if (fRawFileMutex == nullptr) {
        DebugLog("Error! CCameraImage::LoadRawFromImageFile() no raw-file mutex");
        return false;
    }
    if (file == nullptr || description == nullptr || !file->IsValid())
        return LoadRawFromImageFileOld(file, description, crop, progress);
    // Taken after the branch to the older path, which locks the same mutex itself; locking first
    // would lock it twice on one thread.
    CMutexProtector lock(fRawFileMutex.get());
    return ReadIntoCrop(file, description, crop, rawCache, margin, wholeArea);
}

bool CCameraImage::ReadIntoCrop(CRawImageFile* file, sRawDescription* d, sCropDescr& crop,
                                CCaptureFlowServices* rawCache, int32_t margin, bool wholeArea)
{
    // Counts below 1 are read as 1, so the sample sizes and the scaling below do not collapse to
    // zero. The caller must already hold the raw-file mutex.
    const int32_t planes = std::max(d->componentCount, 1);
    const int32_t scale = std::max(d->pixelScale, 1);
    const CXRect& raw = d->rawCrop;
    // Dropping the old samples first means that an early return cannot leave them beside new
    // rectangles.
    crop.FreeBuffer();

    // 1. Rectangles.
    if (wholeArea) {
        MapCropToSensor(*d, crop);
        FitCropToSensorArea(*file, crop, margin, planes);
    } else {
        if (crop.fCrop.IsEmpty())
            MapCropToSensor(*d, crop);
        // Outside whole-area mode the crop is only shifted to the raw crop origin: it is not
        // turned and gets no margin.
        crop.fSensorRect = crop.fCrop;
        crop.fSensorRect.Offset(raw.left, raw.top);
        crop.fReadRect = crop.fSensorRect;
    }
    if (crop.fSensorRect.IsEmpty() || crop.fReadRect.IsEmpty()) {
        DebugLog("Error! CCameraImage::LoadRawFromImageFile() empty crop %s", crop.fSensorRect.ToString().c_str());
        return false;
    }
    // 2. Keep the Bayer phase of the raw crop origin.
    if (raw.left & 1)
        crop.fReadRect.left -= 1;
    // An odd raw crop origin widens the read by one line at the start. This follows the rounding
    // in FitCropToSensorArea, so a read top of 32 becomes 31 when raw.top is odd. The extra line
    // lies outside the valid part and is filled in step 8.
    if (raw.top & 1)
        crop.fReadRect.top -= 1;
    // 3. The part that the raw data holds.
    CXRect valid(crop.fSensorRect, raw);
    // Keeping the valid part inside the read rectangle makes the differences to f.left and f.top
    // in step 6 non-negative, which their unsigned arithmetic relies on.
    valid.Intersect(crop.fReadRect);
    // Kept for captures of more than five planes, whose fReadRect is put back undivided at the
    // end. For those, fWidth and the buffer still follow the divided rectangle.
    const CXRect readBefore = crop.fReadRect;
    // 4. Scale.
    crop.fReadRect = DivideRect(crop.fReadRect, scale);
    // Divided by the same rule as the read rectangle, so the valid part stays inside it, but a
    // thin one can shrink to nothing; hence the emptiness test after the division.
    valid = DivideRect(valid, scale);
    const CXRect& f = crop.fReadRect;
    crop.fWidth = f.GetWidth();
    bool read = false;
    if (valid.IsEmpty()) {
        DebugLog("Error! CCameraImage::LoadRawFromImageFile() crop %s lies outside the raw crop %s",
                 crop.fSensorRect.ToString().c_str(), raw.ToString().c_str());
    } else {
        // 5. The buffer; two spare rows below the valid top as the reader has always had.
        const size_t rows = size_t(f.GetHeight()) + size_t(std::max(0, valid.top - f.top + 2));
        const size_t rowSamples = size_t(crop.fWidth) * size_t(planes);
        CLargeBuffer buffer;
        // Dividing the limit by 4 and by the row count proves that rowSamples * rows * 4 bytes
        // fits before anything is multiplied.
        if (rows != 0 && rowSamples <= std::numeric_limits<size_t>::max() / 4 / rows)
            buffer = SafeBuffer(rowSamples * rows);
        else
            DebugLog("CCameraImage::SafeBuffer( %d ), cannot allocate memory", -1);
        if (!buffer.IsEmpty()) {
            crop.AdoptBuffer(std::move(buffer));
            const size_t capacity = crop.fSampleCount;
            // 6. Valid part at its place in the buffer.
            const size_t offset = (size_t(valid.left - f.left) + size_t(valid.top - f.top) * size_t(crop.fWidth)) *
                                  size_t(planes);
            uint16_t* destination = crop.fBuffer + offset;
            const size_t validRow = size_t(valid.GetWidth()) * size_t(planes);
            bool cached = false;
            if (rawCache != nullptr && !IsDebugKeySet("ignoreRawBufferCache")) {
                // The reader is given the capacity left after the offset, not that of the whole
                // block, so that it can keep within the end.
                cached = rawCache->ReadCachedRawCrop(file->GetFileSpec(), valid, destination, capacity - offset,
                                                     planes);
                // Rows only move towards the end, so going backwards keeps a packed row from being
                // overwritten before it has moved. With 80 valid samples in a stride of 100, row 2
                // goes from 160 to 200 before row 1 goes from 80 to 100 and covers 100 to 179.
                // Source and target can overlap, hence memmove; row 0 is already in place.
                if (cached && validRow < rowSamples) {
                    // 7. Packed rows of the cache spread to the full stride, last row first.
                    for (int32_t r = valid.GetHeight() - 1; r > 0; --r)
                        std::memmove(destination + size_t(r) * rowSamples, destination + size_t(r) * validRow,
                                     validRow * 2);
                }
            }
            if (cached) {
                read = true;
                RefreshCustomWhiteData(file, d);
            } else {
                bool stitch = planes == 1;
                std::span<const uint8_t> cameraData(fCameraData.data(), fCameraData.size());
                // The file is given the full stride, so its rows need no spreading as those of the
                // cache do.
                read = file->ReadCrop(destination, capacity - offset, int32_t(rowSamples), valid, &stitch, cameraData);
                RefreshCustomWhiteData(file, d);
                if (!read) {
                    DebugLog("Error! CCameraImage::LoadRawFromImageFile() the crop %s of %s cannot be read",
                             valid.ToString().c_str(), file->GetFileSpec().GetFullPath().c_str());
                    // Nothing of the file reached the buffer: no made-up samples are handed on.
                    crop.FreeBuffer();
                }
            }
            if (read) {
                // 8. Margins by period-2 repetition.
                CXRect v = valid;
                // FillMargins works in buffer coordinates, so the origin of the read rectangle is
                // taken off. It must run after the read, because it copies from the valid pixels.
                v.Offset(-f.left, -f.top);
                FillMargins(crop.fBuffer, crop.fWidth, f.GetHeight(), planes, v);
                if (IsDebugKeySet("DumpLoadRaw"))
                    CGenImage::DumpRawBuffer(crop.fWidth, f.GetHeight(), crop.fBuffer, "whitincpy", planes);
            }
        }
    }
    // 10. Refresh the description.
    if (planes > 5)
        crop.fReadRect = readBefore;
    // Reached also when the read failed or the crop lay outside the raw data, so the description
    // is refreshed even if the result is false.
    d->modelName = file->GetModelName();
    const int32_t focal = file->GetFocalLengthRational();
    // The focal length is a packed fraction, numerator in the upper 16 bits and denominator in the
    // lower: 0x0320000A is 800 / 10 = 80. A zero denominator leaves the earlier value in the
    // description.
    const int32_t numerator = (focal >> 16) & 0xFFFF;
    const int32_t denominator = focal & 0xFFFF;
    if (focal != 0 && denominator != 0)
        d->focalLength = double(numerator) / double(denominator);
    d->focalLength35mm = file->GetFocalLength35mm(-1);
    return read;
}

void ApplyFixedGreenGain(sCropDescr& crop)
{
    // Scales the greens of even and odd sensor rows in opposite directions, in place. It expects
    // one sample per pixel, and leaves the crop alone if the buffer is missing or smaller than the
    // rectangle says.
    const int32_t width = crop.fWidth;
    const int32_t height = crop.fReadRect.GetHeight();
    if (crop.fBuffer == nullptr || width <= 0 || height <= 0 ||
        size_t(width) * size_t(height) > crop.fSampleCount)
        return;
    constexpr uint32_t kEvenRowGain = 33013;
    constexpr uint32_t kOddRowGain = 32284;
    for (int32_t y = 0; y < height; ++y) {
        // Row parity is that of the sensor, not of the buffer, so a crop starting on an odd row
        // still gets the matching gain.
        const int32_t sensorY = crop.fReadRect.top + y;
        const uint32_t gain = (sensorY & 1) == 0 ? kEvenRowGain : kOddRowGain;
        uint16_t* row = crop.fBuffer + size_t(y) * size_t(width);
        // The first green of the row: the column whose sensor position makes x + y odd.
        const int32_t first = ((crop.fReadRect.left + sensorY) & 1) == 0 ? 1 : 0;
        // Greens sit on every second column. With a read left of 10 and sensor row 7 the sum is
        // odd, so column 0 is green; on row 8 the first green is column 1.
        for (int32_t x = first; x < width; x += 2) {
            const uint32_t v = row[x];
            if (v == 0xFFFF)
                continue;
            // The gains are fixed-point with 32768 as 1.0: a sample of 10000 becomes 10074 on even
            // rows and 9852 on odd ones. The product fits 32 bits. Full-scale samples are skipped
            // above and results stop at 0xFFFE, so a scaled sample cannot turn into the full-scale
            // value.
            row[x] = uint16_t(std::min<uint32_t>((v * gain) >> 15, 0xFFFE));
        }
    }
}

namespace {

// How far the raw data's size may lie from the expected one, in pixels per side.
constexpr int64_t kOldSizeSlack = 6;
// Progress is reported and a cancel asked for every this many rows.
constexpr int32_t kOldProgressRows = 50;

// Whether the sample count of the raw data fits what the description expects of it.
bool OldSizeAccepted(CRawImageFile& file, const sRawDescription& d, int32_t planes, uint64_t size)
{
    const bool single = d.shotCount < 2;
    const bool quarter = d.shotCount == 16;
    int64_t area = int64_t(d.rawCrop.GetWidth()) * int64_t(d.rawCrop.GetHeight());
    if (single) {
        std::shared_ptr<CRawCaptureInfo> info = file.GetRawCaptureInfo();
        // Without a capture info the area is 0, which turns off the exact comparison and leaves
        // the tolerant one.
        area = info != nullptr ? int64_t(info->GetBufferInfo().GetWidth()) * info->GetBufferInfo().GetHeight() : 0;
    }
    int64_t expected = area * planes;
    if (quarter)
        expected /= 4;
    if (expected > 0 && uint64_t(expected) == size)
        return true;
    // Second chance: each side may differ by the slack. A single shot of 1000 x 800 accepts from
    // 994 * 794 = 789236 to 1006 * 806 = 810836 samples. Several shots count three samples per
    // pixel, and 16 shots use half of each side.
    int64_t w = single ? d.GetWidth() : d.captureDimensions.x;
    int64_t h = single ? d.GetHeight() : d.captureDimensions.y;
    if (quarter) {
        w /= 2;
        h /= 2;
    }
    const int64_t factor = single ? 1 : 3;
    const int64_t low = std::max<int64_t>(w - kOldSizeSlack, 0) * std::max<int64_t>(h - kOldSizeSlack, 0) * factor;
    const int64_t high = (w + kOldSizeSlack) * (h + kOldSizeSlack) * factor;
    return w > 0 && h > 0 && int64_t(size) >= low && int64_t(size) <= high;
}

}  // namespace

bool CCameraImage::LoadRawFromImageFileOld(CRawImageFile* file, sRawDescription* description, sCropDescr& crop,
                                           CProgress* progress)
{
    if (fRawFileMutex == nullptr) {
        DebugLog("Error! CCameraImage::LoadRawFromImageFileOld() no raw-file mutex");
        return false;
    }
    if (file == nullptr || description == nullptr) {
        DebugLog("Error! CCameraImage::LoadRawFromImageFileOld() no file or raw description");
        return false;
    }
    // Held for the whole read, including the progress calls made from ReadOldIntoCrop.
    CMutexProtector lock(fRawFileMutex.get());
    return ReadOldIntoCrop(file, description, crop, progress);
}

bool CCameraImage::ReadOldIntoCrop(CRawImageFile* file, sRawDescription* d, sCropDescr& crop, CProgress* progress)
{
    const std::string pathText = file->GetFileSpec().GetFullPath();
    const int32_t planes = std::max(d->componentCount, 1);
    const bool single = d->shotCount < 2;
    crop.FreeBuffer();

    // 1.-3. The raw data must be the size the description expects, of a recent capture info.
    uint64_t size = 0;
    // Called without a destination to learn the sample count, which is checked before any block is
    // allocated.
    file->ReadRawData(nullptr, size, false, true, nullptr);
    std::shared_ptr<CRawCaptureInfo> info = file->GetRawCaptureInfo();
    if (!OldSizeAccepted(*file, *d, planes, size)) {
        DebugLog("Error! CCameraImage::LoadRawFromImageFileOld(%s) raw data of %lu samples do not fit the capture",
                 pathText.c_str(), (unsigned long)size);
        return false;
    }
    // Capture infos up to version 2, or none at all, are refused even if the size fitted.
    if (info == nullptr || info->GetInfoVersion() <= 2) {
        DebugLog("Error! CCameraImage::LoadRawFromImageFileOld(%s) capture info version %d refused", pathText.c_str(),
                 info != nullptr ? int32_t(info->GetInfoVersion()) : -1);
        return false;
    }

    // 4. The crop, moved to the raw crop origin less its odd bias.
    const CXRect& raw = d->rawCrop;
    if (crop.fCrop.IsEmpty()) {
        crop.fCrop = CXRect(0, 0, raw.GetWidth(), raw.GetHeight());
        if (single && d->IsRotated())
            crop.fCrop = CXRect(0, 0, raw.GetHeight(), raw.GetWidth());
    }
    // An odd raw origin is lowered to the even one before it: raw.left 33 gives an offset of 32.
    // Vertically this applies to single shots only.
    const int32_t biasX = raw.left & 1;
    const int32_t biasY = single ? raw.top & 1 : 0;
    int32_t offsetX = raw.left - biasX;
    int32_t offsetY = raw.top - biasY;
    // The debug values replace the computed offsets entirely, odd bias included.
    if (IsDebugKeySet("LoadRawFromImageFileOldofsX"))
        offsetX = int32_t(GetDebugValue("LoadRawFromImageFileOldofsX"));
    if (IsDebugKeySet("LoadRawFromImageFileOldofsY"))
        offsetY = int32_t(GetDebugValue("LoadRawFromImageFileOldofsY"));
    if (IsDebugKeySet("LogCrop"))
        DebugLog("LoadRawFromImageFileOld(%s) rawCrop=%d,%d,%d,%d / oddBias x,y=%d,%d ori=%d", pathText.c_str(),
                 raw.left, raw.top, raw.right, raw.bottom, biasX, biasY, d->orientation);
    crop.fSensorRect = crop.fCrop;
    crop.fSensorRect.Offset(offsetX, offsetY);

    // 5. The buffer.
    crop.fReadRect = crop.fSensorRect;
    const CXRect& f = crop.fReadRect;
    crop.fWidth = f.GetWidth();
    if (f.IsEmpty()) {
        DebugLog("Error! CCameraImage::LoadRawFromImageFileOld(%s) empty crop %s", pathText.c_str(),
                 f.ToString().c_str());
        return false;
    }
    const size_t rowSamples = size_t(crop.fWidth) * size_t(planes);
    const size_t rows = size_t(f.GetHeight());
    CLargeBuffer buffer;
    // The row count cannot be zero here, as an empty rectangle has already returned.
    if (rowSamples <= std::numeric_limits<size_t>::max() / 4 / rows)
        buffer = SafeBuffer(rowSamples * rows);
    if (buffer.IsEmpty()) {
        DebugLog("CCameraImage::LoadRawFromImageFileOld, cropDescr->fBuffer == NULL");
        return false;
    }
    crop.AdoptBuffer(std::move(buffer));
    const size_t capacity = crop.fSampleCount;

    // 6. The raw crop reader first, with the file open for the whole read.
    CRawImageFile::CTempOpen open(file, true);
    // Success here skips the row loop and its margin filling; failure is not final as long as the
    // file could be opened.
    bool read = !open.Failed() && file->ReadCrop(crop.fBuffer, capacity, int32_t(rowSamples), f, nullptr,
                                                 std::span<const uint8_t>(fCameraData.data(), fCameraData.size()));
    // 7. Else the rows of the raw-data tag.
    bool cancelled = false;
    if (!read && !open.Failed()) {
        uint64_t position = 0, length = 0;
        CXPoint fileSize;
        file->GetRawSize(fileSize);
        CXRect valid(0, 0, fileSize.x, fileSize.y);
        // Rows and columns of the crop beyond the file's raw size are not read; FillMargins
        // supplies them afterwards.
        valid.Intersect(f);
        if (!file->GetRawDataTagPosition(position, length)) {
            DebugLog("Error! CCameraImage::LoadRawFromImageFileOld(%s) no raw data tag", pathText.c_str());
        } else if (valid.IsEmpty()) {
            DebugLog("Error! CCameraImage::LoadRawFromImageFileOld(%s) crop %s lies outside the raw data %d x %d",
                     pathText.c_str(), f.ToString().c_str(), fileSize.x, fileSize.y);
        } else {
            const bool swapped = file->IsRawDataSwapped();
            const uint64_t fileRow = uint64_t(fileSize.x) * uint64_t(planes);
            const uint64_t rowBytes = uint64_t(valid.GetWidth()) * uint64_t(planes) * 2;
            read = true;
            for (int32_t y = valid.top; y < valid.bottom && read; ++y) {
                const int32_t done = y - valid.top;
                // Checked at rows 0, 50, 100 and so on. Cancelling leaves read true, which is why
                // the tests after the loop look at both flags.
                if (progress != nullptr && done % kOldProgressRows == 0) {
                    progress->SetFraction(double(done) / double(valid.GetHeight()));
                    if (progress->IsCancelled()) {
                        cancelled = true;
                        break;
                    }
                }
                // Byte offset within the tag: with 100 pixels per file row, one plane and a left
                // edge of 10, row 2 starts at (200 + 10) * 2 = 420.
                const uint64_t start = (uint64_t(y) * fileRow + uint64_t(valid.left) * uint64_t(planes)) * 2;
                uint16_t* row = crop.fBuffer + size_t(y - f.top) * rowSamples + size_t(valid.left - f.left) * planes;
                // The order matters: length - start is unsigned and would wrap if start were
                // already past the end.
                if (start > length || rowBytes > length - start) {
                    DebugLog("Error! CCameraImage::LoadRawFromImageFileOld(%s) row %d lies past the %lu bytes of "
                             "the raw data tag",
                             pathText.c_str(), y, (unsigned long)length);
                    read = false;
                } else if (!file->AccessRawBytes(reinterpret_cast<uint8_t*>(row), position + start,
                                                 int64_t(rowBytes), false)) {
                    DebugLog("Error! CCameraImage::LoadRawFromImageFileOld(%s) row %d cannot be read: the file "
                             "ends before its raw data",
                             pathText.c_str(), y);
                    read = false;
                } else if (swapped) {
                    CImageFileDirectory::SwapShorts(row, rowBytes);
                }
            }
            if (read && !cancelled) {
                CXRect v = valid;
                v.Offset(-f.left, -f.top);
                FillMargins(crop.fBuffer, crop.fWidth, f.GetHeight(), planes, v);
            }
        }
    }
    if (cancelled)
        DebugLog("CCameraImage::LoadRawFromImageFileOld(%s) cancelled", pathText.c_str());
    if (!read || cancelled) {
        // Nothing of the file may stand for the crop.
        crop.FreeBuffer();
        return false;
    }
    // 8. Backs whose green phases differ by a fixed amount.
    const int32_t back = d->backModel & 0xFFFF;
    // The gain applies to single-plane data of these backs, whichever way it was read, when the
    // correction bit is set and the matching value (8192 is 0x2000) is not positive. One plane is
    // required because ApplyFixedGreenGain steps through the row by pixel.
    if (planes == 1 && back >= 15 && back <= 68 && (d->dngRawCorrectionBits & 0x2000) != 0 &&
        d->GetCorrectionInfoValue(8192) <= 0)
        ApplyFixedGreenGain(crop);
    return true;
}

bool CCameraImage::ReadFrameCrop(CRawImageFile* file, int32_t frame, sRawDescription* description, sCropDescr& crop)
{
    if (fRawFileMutex == nullptr) {
        DebugLog("Error! CCameraImage::ReadFrameCrop() no raw-file mutex");
        return false;
    }
    // The rectangle is used as given, without orientation, margin or scaling. It is copied, and
    // the crop stays untouched until the new samples are ready, so a failure leaves its former
    // buffer and rectangles intact.
    const CXRect rect = crop.fCrop;
    if (file == nullptr || description == nullptr || rect.GetWidth() <= 0 || rect.GetHeight() <= 0) {
        DebugLog("Error! CCameraImage::ReadFrameCrop() no file, description or rectangle");
        return false;
    }
    CRawImageFile::sRawVideoCropRequest request;
    request.rect = rect;
    {
        // The lock covers just the file access; the copy below works on pixels held by the local
        // request.
        CMutexProtector lock(fRawFileMutex.get());
        if (!file->ReadRawVideoCrop(frame, *description, request) || request.pixels == nullptr) {
            DebugLog("Error! CCameraImage::ReadFrameCrop() frame %d cannot be read", frame);
            return false;
        }
    }
    const size_t samples = size_t(rect.GetWidth()) * size_t(rect.GetHeight());
    CLargeBuffer block;
    if (!block.Allocate(samples * sizeof(uint16_t), false))
        return false;
    // One 16-bit sample per pixel is expected, in rows without padding.
    std::memcpy(block.Data(), request.pixels.get(), samples * sizeof(uint16_t));
    crop.FreeBuffer();
    crop.AdoptBuffer(std::move(block));
    crop.fWidth = rect.GetWidth();
    crop.fReadRect = rect;
    crop.fSensorRect = rect;
    return true;
}
