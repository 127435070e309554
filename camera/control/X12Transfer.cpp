// The older-back transfer engine: previews of card images, the camera data of a source read
// whole, and the import of one image through the camera data's run into a raw file, written
// at once or through the "3f Writer" task.
#include "camera/control/X12Transfer.h"

#include "camera/control/Camera.h"
#include "camera/control/CameraData.h"
#include "camera/control/CameraDataPrivate.h"
#include "camera/control/CameraDeviceUse.h"
#include "camera/control/CameraServices.h"
#include "camera/control/Task3fWriter.h"
#include "camera/device/CameraParameter.h"
#include "camera/device/ParameterNames.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/ThreadMessage.h"
#include "core/foundation/TimeLine.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/rawfile/X12ImageDirectory.h"
#include "core/rawimage/RawImageFile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <exception>
#include <new>
#include <thread>
#include <vector>

namespace {

using namespace TiffTags;

// Device data location of the camera's card files.
constexpr int32_t kCardFileLocation = 5;
// Block kinds of a camera file read.
constexpr int32_t kStartKind = 7;
constexpr int32_t kStartTopKind = 8;
constexpr int32_t kContinueTopKind = 9;
constexpr int32_t kContinueKind = 13;
// Bit 31 of the flags word. ReadCameraFileBlock puts that word in the upper half of the location,
// so it ends up as bit 63 there.
constexpr uint32_t kTopFlag = 0x80000000u;

// Preview sizes: the defaults, and those of protocol 4 and of the larger sensor units.
constexpr uint32_t kPreviewBufferBytes = 512000;
// Larger than the default buffer, so with both defaults the whole buffer is asked for in one read.
constexpr uint32_t kPreviewBlockLimit = 2048000;
constexpr uint32_t kLargePreviewBufferBytes = 0x400000;
// Above the large buffer size, which leaves the buffer alone to bound a read.
constexpr uint32_t kNoBlockLimit = 0xFFFFFFF;
constexpr uint32_t kBlockSizedPreviewBytes = 0x500000;
constexpr int32_t kLargeSensorUnit = 32;
constexpr int32_t kPreviewRecordProtocol = 7;

// Raw-correction bits every import asks the file's calibration for.
constexpr uint64_t kImportCorrectionBits = 0x1800;
// A source of this back model is imported without a calibration; the camera data then gets a null
// conversion.
constexpr int32_t kNoCorrectionDataModel = 13;
// The correction run's failures that have results of their own.
constexpr ResultCode kCorrectionFailed = MakeResultError(219, 12);
// The source kind codes an imported file records.
constexpr int32_t kSourceOnCamera = 4;
constexpr int32_t kSourceFile = 3;
// The illuminant of the neutral colour matrix an imported file carries.
constexpr int32_t kImportIlluminant = 2;

// Goes by the kind alone. For a card image LoadCameraData reads blocks from the camera; any other
// source is opened as a file stream.
bool IsCardImage(const CRawImageFile& file)
{
    return file.GetKind() == CRawImageFile::kKindInMemory;
}

// The position of the TIFF data in the first APP1 segment of a JPEG when it is an EXIF
// segment. The scan walks the markers from the start, each in the first half of the bytes;
// a first APP1 that is not EXIF ends it without a result.
bool FindExif(const uint8_t* bytes, uint64_t length, uint64_t& offset, uint64_t& size)
{
    uint64_t position = 0;
    for (;;) {
        // Staying in the first half also keeps the marker byte at position + 1 inside the buffer.
        if (position >= length / 2 || bytes[position] != 0xFF)
            return false;
        const uint8_t marker = bytes[position + 1];
        // The start and end markers of a JPEG carry no length field, so the scan steps over the
        // two marker bytes alone.
        if (marker == 0xD8 || marker == 0xD9) {
            position += 2;
            continue;
        }
        if (length - position < 4)
            return false;
        // The length is big-endian and counts its own two bytes but not the marker: 00 10 means 16
        // bytes after the marker.
        const uint64_t segment = uint64_t(bytes[position + 2]) << 8 | bytes[position + 3];
        if (marker == 0xE1) {
            // The segment must hold more than its length, the six identifier bytes and four more,
            // and must end within the buffer. This also covers the four identifier bytes read
            // next.
            if (segment <= 12 || segment > length - position - 2)
                return false;
            char id[4];
            for (int i = 0; i < 4; ++i)
                id[i] = char(std::toupper(bytes[position + 4 + i]));
            if (std::string(id, 4) != "EXIF")
                return false;
            // "Exif\0\0" and the segment length lie before the TIFF data.
            offset = position + 10;
            // The two length bytes and six identifier bytes come off. For an APP1 at position 2
            // with length 100 the offset is 12 and the size 92, which ends at 104, the end of the
            // segment.
            size = segment - 8;
            return true;
        }
        // Even a length of 0 moves the scan on by two bytes, so it cannot stand still.
        position += 2 + segment;
    }
}

// The strips of a slot as one run of bytes: its end, or 0 when the slot has none.
uint64_t SlotDataEnd(const CRawTiffHeader& header, int32_t slot)
{
    return header.GetStripEnd(slot);
}

int32_t ClampToInt(uint64_t value)
{
    // Sizes above 2147483647 become that value rather than a negative number.
    return int32_t(std::min<uint64_t>(value, INT32_MAX));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

CX12Transfer::CX12Transfer(CCameraProxy* owner) : camera(owner != nullptr ? owner->GetCamera() : nullptr), proxy(owner)
{
    // A buffer sensor type of 3 or less is replaced by 4, together with the IR type read from the
    // camera; a higher one is kept. Without an owner or its camera nothing is set.
    if (camera != nullptr && camera->GetBufferSensorType() <= 3)
        camera->SetBufferSensorType(4, camera->ReadIrType());
}

// Without a proxy the engine reads card blocks from the device itself. TransferPreview gives false
// then, as the image directory comes from the proxy.
CX12Transfer::CX12Transfer(CCamera* owner) : camera(owner)
{
    if (camera != nullptr && camera->GetBufferSensorType() <= 3)
        camera->SetBufferSensorType(4, camera->ReadIrType());
}

CX12Transfer::~CX12Transfer()
{
    // The order matters: a pending job is posted first, then its answer awaited, and only then is
    // the thread stopped, so that the raw data can still reach the file.
    if (writer) {
        // A file nobody announced to the writer still gets its raw data.
        if (jobPending) {
            DebugLog("Warning! CX12Transfer::~CX12Transfer() %s was never handed to the 3f Writer; it is now",
                     job->File().GetFullPath().c_str());
            PostPendingJob(0);
        }
        if (waitingForWriter)
            AwaitWriter();
    }
    // Checked again because AwaitWriter drops the writer when its thread has ended by itself.
    if (writer) {
        if (!writer->StopThread()) {
            // The writer may still be writing the job: it keeps it.
            DebugLog("Error! CX12Transfer::~CX12Transfer() the 3f Writer did not stop; its job is left to it");
            static_cast<void>(job.release());
        }
        writer.reset();
    }
    // Set by TransferPreview alone; Import clears the busy state it raised itself.
    if (cameraMarkedBusy)
        SetBusy(false);
}

// ---------------------------------------------------------------------------------------
// The camera

bool CX12Transfer::SetBusy(bool on)
{
    // The camera's live-video state serves as the busy mark. The proxy is asked first; with
    // neither proxy nor camera the result is false, which Import accepts for a file on the disk.
    if (proxy != nullptr)
        return proxy->SetLiveVideo(on);
    return camera != nullptr && camera->SetLiveVideo(on);
}

bool CX12Transfer::ReadDeviceInt(const char* name, int32_t& value)
{
    // Gives false without a device or when the parameter cannot be read, so callers must test the
    // result before they use the value.
    CCameraDeviceUse device(camera, name);
    return device && CameraDevice::ReadParameterInt(*device.get(), CameraDevice::FullParameterName(name), value) == kVarOK;
}

CTaskManager* CX12Transfer::TaskManager() const
{
    // The proxy's manager comes before the camera's. With a null result the correction runs
    // without workers and WriteDestination starts no writer.
    if (proxy != nullptr && proxy->taskManager != nullptr)
        return proxy->taskManager;
    return camera != nullptr ? camera->GetTaskManager() : nullptr;
}

uint32_t CX12Transfer::Now() const
{
    // A clock set in clock_ replaces the system tick, and with it the time that AwaitWriter
    // measures its limit by.
    return clock_ ? clock_() : GetTickMilliseconds();
}

// Reads the next block of a card file at an offset the caller keeps between calls. The start kinds
// put it back to 0, the continue kinds go on from it. On return size is what arrived and the
// offset has moved by as much; a failed read leaves size as it was and does not advance.
int32_t CX12Transfer::ReadCameraFileBlock(CameraDevice::CCameraDevice& device, uint64_t& offset, int32_t kind,
                                          uint8_t* buffer, uint32_t& size, uint32_t flags)
{
    if (kind == kStartKind || kind == kStartTopKind)
        offset = 0;
    if (kind == kStartTopKind || kind == kContinueTopKind)
        flags |= kTopFlag;
    // The device takes a 32-bit offset; a larger one would be cut and read the wrong part of the
    // file.
    if (offset > UINT32_MAX)
        return -2;
    // Flags above, file location below. Image index 5 with a top kind gives 0x8000000500000005:
    // the top flag and the index in the upper half, location 5 in the lower.
    const CameraDevice::Location location =
        static_cast<uint64_t>(flags) << 32 | static_cast<uint32_t>(kCardFileLocation);
    uint32_t length = size;
    if (device.ReadData(location, static_cast<uint32_t>(offset), buffer, length) != kVarOK)
        return -2;
    // A device that reports more than it was asked for gave no more than the buffer holds.
    size = std::min(length, size);
    offset += size;
    return 0;
}

// Takes the wanted byte count in size and returns the count read there; 0 is success. Without a
// proxy the position lives in readOffset, one for the whole engine, so the blocks of two files
// must not be interleaved: a start kind for the second loses the place in the first.
int32_t CX12Transfer::ReadBlock(int32_t kind, uint8_t* buffer, uint32_t& size, uint32_t flags)
{
    if (proxy != nullptr)
        return proxy->ReadFile(kind, buffer, size, flags);
    // Checked for the direct path; with a proxy the kind is passed on as it is.
    if (kind != kStartKind && kind != kStartTopKind && kind != kContinueTopKind && kind != kContinueKind)
        return -2;
    CCameraDeviceUse device(camera, "CX12Transfer::ReadBlock");
    if (!device)
        return -2;
    return ReadCameraFileBlock(*device.get(), readOffset, kind, buffer, size, flags);
}

uint32_t CX12Transfer::BlockSize()
{
    // Without a proxy, 0 stands for a size that could not be read or was not positive.
    // LoadCameraData refuses to read a card image with a block size of 0.
    if (proxy != nullptr)
        return proxy->MaxBlockSize();
    int32_t size = 0;
    return ReadDeviceInt("MaxBlockSize", size) && size > 0 ? uint32_t(size) : 0;
}

// ---------------------------------------------------------------------------------------
// Previews

int32_t CX12Transfer::ImageKindOfName(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return kKindNone;
    // Takes the dot and at most three characters, and compares with upper case kept: "A.JPG" is a
    // JPEG, "A.jpg" and "A.JPEG" (cut to ".JPE") are nothing known.
    const std::string extension = name.substr(dot, 4);
    if (extension == ".DNG" || extension == ".3FR")
        return kKindRaw;
    if (extension == ".JPG")
        return kKindJpeg;
    if (extension == ".3FV")
        return kKindVideo;
    if (extension == ".MP4")
        return kKindMovie;
    return kKindNone;
}

bool CX12Transfer::ReadMoviePreview(const std::string& name, std::unique_ptr<CRawTiffHeader>* header)
{
    // The movie's thumbnail is the file of the same name ending in "THM".
    if (header == nullptr || name.size() < 5)
        return false;
    // "B0001.MP4" becomes "B0001.THM". The size check above keeps the subtraction from going below
    // zero.
    const std::string thumbnail = name.substr(0, name.size() - 3) + "THM";
    int32_t blockSize = 0;
    // The thumbnail is read in a single block, so the block size is also the buffer size and is
    // bounded before the allocation.
    if (!ReadDeviceInt("MaxBlockSize", blockSize) || blockSize <= 0 || uint32_t(blockSize) > kMaxPreviewBytes) {
        DebugLog("Error! CX12Transfer::TransferPreview() no usable block size to read %s", thumbnail.c_str());
        return false;
    }
    std::vector<uint8_t> bytes(size_t(blockSize), 0);
    uint32_t length = uint32_t(blockSize);
    {
        CCameraDeviceUse device(camera, "CX12Transfer::TransferPreview");
        if (!device || device->ReadFileData(thumbnail, 0, bytes.data(), length) != kVarOK)
            return false;
    }
    *header = std::make_unique<CRawTiffHeader>();
    // Until here a failure leaves the caller's header as it was; from here on a failure leaves it
    // null.
    CStreamDirectMemory stream(bytes.data(), std::min<uint64_t>(length, bytes.size()));
    const bool read = (*header)->ReadHeader(stream, false, true) && (*header)->ReadImageData(kMainIfd, stream, 0, nullptr);
    if (!read)
        header->reset();
    return read;
}

bool CX12Transfer::ReadJpegExif(uint8_t* bytes, uint64_t length, std::unique_ptr<CRawTiffHeader>* header)
{
    uint64_t offset = 0, size = 0;
    if (!FindExif(bytes, length, offset, size)) {
        DebugLog("CX12Transfer::TransferPreview() the JPEG's first APP1 segment is not EXIF");
        return false;
    }
    *header = std::make_unique<CRawTiffHeader>();
    // The offsets in EXIF data count from the start of its TIFF data, so the stream begins there
    // and not at the start of the JPEG.
    CStreamDirectMemory stream(bytes + offset, size);
    // The pixels are the JPEG's own, decoded from the whole of the bytes read.
    const bool read = (*header)->ReadHeader(stream, false, true) &&
                      (*header)->ReadPixelsFrom(kMainIfd, bytes, uint32_t(length), 1);
    if (!read)
        header->reset();
    return read;
}

// Reads the start of a card image, or a whole JPEG, and turns it into a header with pixels, a
// buffer of bytes, or a record for ReadPreviewFromBuffer. It marks the camera busy, looks up the
// entry, chooses buffer and block size, reads, and then parses by kind. Name and size are set
// before the kind is judged, so they can be valid even when the result is false.
bool CX12Transfer::TransferPreview(const sPreviewRequest& request)
{
    CX12_ImageDirectory* directory = proxy != nullptr ? proxy->GetImageDirectory() : nullptr;
    if (directory == nullptr || request.index < 0)
        return false;
    if (request.indexList != nullptr && size_t(request.index) >= request.indexList->size())
        return false;
    if (request.header == nullptr && request.previewBuffer == nullptr)
        return false;
    // The engine holds the camera's busy flag from its first preview until it goes; one
    // held by anything else keeps the card unread.
    if (!cameraMarkedBusy) {
        if (!SetBusy(true)) {
            DebugLog("CX12Transfer::TransferPreview() the camera is busy");
            return false;
        }
        // Stays set after this preview, so that the next ones and an Import do not raise the state
        // again; the destructor clears it.
        cameraMarkedBusy = true;
    }
    // With a list, the request's index is a position in it: index 2 in the list 5, 9, 12 reads
    // image 12. Without one it is the image index itself.
    const int32_t index = request.indexList != nullptr ? (*request.indexList)[size_t(request.index)] : request.index;

    const sImageDirectoryEntry entry = directory->GetEntry(index, true);
    const std::string name(entry.name);
    const int32_t kind = ImageKindOfName(name);
    if (request.name != nullptr)
        *request.name = name;
    // Given for JPEGs, which are the kind that can be read whole into the caller's buffer; 0 for
    // the others.
    if (request.size != nullptr)
        *request.size = kind == kKindJpeg ? entry.size : 0;

    if (kind == kKindMovie)
        return ReadMoviePreview(name, request.header);
    if (kind != kKindRaw && kind != kKindJpeg && kind != kKindVideo)
        return false;

    // Later rules override earlier ones: the defaults, then protocol 4, then the sensor unit, and
    // last the device's own block size for protocols below 7.
    uint32_t bufferSize = kPreviewBufferBytes;
    uint32_t blockLimit = kPreviewBlockLimit;
    int32_t protocol = 0;
    // This use of the device ends with the statement; what is kept is whether there is one.
    // ReadDeviceInt takes its own use for each parameter.
    const bool hasDevice = static_cast<bool>(CCameraDeviceUse(camera, "CX12Transfer::TransferPreview"));
    if (hasDevice) {
        if (!ReadDeviceInt("Protocol", protocol))
            protocol = 0;
        if (protocol == 4) {
            bufferSize = kLargePreviewBufferBytes;
            blockLimit = kNoBlockLimit;
        }
    }
    // The record postpones decoding the pixels. Without a device, or from protocol 7 on, a record
    // in the request is ignored and the pixels are decoded here.
    sCameraPreviewRecord* record = hasDevice && protocol < kPreviewRecordProtocol ? request.record : nullptr;
    if (proxy->deviceInfo.sensorUnitType > kLargeSensorUnit) {
        bufferSize = kLargePreviewBufferBytes;
        blockLimit = kNoBlockLimit;
    }
    int32_t maxBlock = 0;
    // A protocol that could not be read counts as 0 and comes here too. The buffer becomes the
    // size of the file when the caller wants the bytes, else 0x500000, whatever was chosen above.
    if (protocol < kPreviewRecordProtocol && ReadDeviceInt("MaxBlockSize", maxBlock)) {
        blockLimit = maxBlock > 0 ? uint32_t(maxBlock) : 0;
        bufferSize = request.previewBuffer != nullptr ? entry.size : kBlockSizedPreviewBytes;
    }
    // An empty directory entry or a block size of 0 also ends here, before anything is allocated
    // or read.
    if (bufferSize == 0 || bufferSize > kMaxPreviewBytes || blockLimit == 0) {
        DebugLog("Error! CX12Transfer::TransferPreview() %s: a preview of %u bytes in blocks of %u is not read",
                 name.c_str(), unsigned(bufferSize), unsigned(blockLimit));
        return false;
    }

    // Shared, because the request's buffer and the record may keep the bytes after this method has
    // returned.
    std::shared_ptr<std::vector<uint8_t>> bytes;
    try {
        bytes = std::make_shared<std::vector<uint8_t>>(bufferSize, 0);
    } catch (const std::bad_alloc&) {
        DebugLog("Error! CX12Transfer::TransferPreview() no memory for a preview of %u bytes", unsigned(bufferSize));
        return false;
    }
    // The caller's buffer is set before the card is read, so after a failed read it holds what had
    // arrived, and zeros after it. Kinds other than JPEG do not fill it and need a header to
    // deliver into.
    if (kind == kKindJpeg && request.previewBuffer != nullptr)
        *request.previewBuffer = bytes;
    else if (request.header == nullptr)
        return false;

    const uint32_t flags = uint32_t(index);
    // Holds the count asked for before the call and the count received after it. Raw and video
    // files get this one block: a 0x500000 buffer with a block size of 1048576 holds at most
    // 1048576 bytes of the file.
    uint32_t filled = std::min(blockLimit, bufferSize);
    if (ReadBlock(kStartKind, bytes->data(), filled, flags) != 0)
        return false;

    if (kind == kKindJpeg) {
        // A JPEG is read on until the buffer is full. With 2500000 bytes and blocks of 1048576 the
        // reads ask for 1048576, 1048576 and 402848 bytes.
        while (filled < bufferSize) {
            uint32_t length = std::min(blockLimit, bufferSize - filled);
            if (ReadBlock(kContinueKind, bytes->data() + filled, length, flags) != 0)
                return false;
            if (length == 0)
                break;  // the file ended before the buffer: what came is all there is
            filled += length;
        }
        if (request.header == nullptr)
            return true;
        // The count read is passed, not the buffer size, so the scan for the segment keeps out of
        // the zeros behind it.
        return ReadJpegExif(bytes->data(), filled, request.header);
    }

    std::unique_ptr<CRawTiffHeader>& header = *request.header;
    header = std::make_unique<CRawTiffHeader>();
    CStreamDirectMemory stream(bytes->data(), filled);
    const bool parsed = header->ReadHeader(stream, false, false);
    // With a record the header alone must parse here; ReadPreviewFromBuffer decodes the pixels
    // later from the bytes kept.
    const bool read = parsed && (record != nullptr || header->ReadImageData(kMainIfd, stream, 0, nullptr));
    if (!read) {
        DebugLog("TransferPreviewNew() failed to read pixels from %s %c", name.empty() ? "(NULL)" : name.c_str(),
                 parsed ? 'T' : 'F');
        header.reset();
        return false;
    }
    // The directory's size of the file is the header's: the camera data is read to it.
    header->SetFileSize(ClampToInt(entry.size));
    if (record != nullptr) {
        // A plain pointer to the header the request owns: the record may be used only while that
        // header lives. The bytes are shared and have no such limit.
        record->header = header.get();
        // Only what was read counts: the rest of the buffer never held the file.
        record->byteCount = filled;
        record->bytes = bytes;
    }
    return true;
}

// Decodes the pixels that TransferPreview left in the record. The small 8-bit preview is taken
// when its strips lie within the bytes read, else the main image under the same condition; when
// neither fits the result is false.
bool CX12Transfer::ReadPreviewFromBuffer(const sCameraPreviewRecord* record)
{
    if (record == nullptr || record->byteCount == 0 || record->header == nullptr || record->bytes == nullptr ||
        record->bytes->empty())
        return false;
    const uint64_t count = std::min<uint64_t>(record->byteCount, record->bytes->size());
    CRawTiffHeader& header = *record->header;
    CStreamDirectMemory stream(record->bytes->data(), count);
    // A TIFF that begins with 'M' is big-endian. The header is not read again here, so this new
    // stream has to be told the byte order.
    stream.SetSwap((*record->bytes)[0] == 'M');
    const uint64_t previewEnd = SlotDataEnd(header, kPreviewIfd);
    int32_t bits = 0;
    // An end of 0 means no strips. With 1048576 bytes read, preview strips that end at 900000 are
    // decoded; those that end at 1200000 are passed over and the main image is tried.
    if (previewEnd != 0 && previewEnd <= count && header.GetIntegerTag(kPreviewIfd, kBitsPerSample, bits) && bits == 8)
        return header.ReadImageData(kPreviewIfd, stream, 0, nullptr);
    const uint64_t mainEnd = SlotDataEnd(header, kMainIfd);
    if (mainEnd != 0 && mainEnd <= count)
        return header.ReadImageData(kMainIfd, stream, 0, nullptr);
    return false;
}

// ---------------------------------------------------------------------------------------
// Camera data

int32_t CX12Transfer::LoadCameraData(CRawImageFile* source, CProgress* progress, sLoadedData& out)
{
    // Emptied first and filled only after a complete read, so a caller never gets part of a file.
    // The results are 0, -1 for a failure, -2 for a cancelled read and -3 for no memory.
    out = sLoadedData();
    if (source == nullptr || !source->IsValid())
        return -1;
    const int32_t stored = source->GetFileSize();
    const std::string path = source->GetFileSpec().GetFullPath();
    if (stored <= 0) {
        DebugLog("Error! CX12Transfer::LoadCameraData() %s has no data size", path.c_str());
        return -1;
    }
    const uint64_t size = uint64_t(stored);
    sLoadedData data;
    // The slack behind the data is allocated but not filled, and data.size does not count it.
    data.capacity = size + kLoadSlackBytes;
    // The form that returns null is needed for the -3: this allocation stands before the try
    // block.
    data.bytes.reset(new (std::nothrow) uint8_t[data.capacity]);
    if (data.bytes == nullptr) {
        DebugLog("CX12Transfer::LoadCameraData out of memory");
        return -3;
    }
    const bool onCamera = IsCardImage(*source);
    std::unique_ptr<CStream> stream;
    uint64_t done = 0;
    // Also the loop's condition: a source that could not be prepared skips the reading and goes on
    // to the common end.
    int32_t result = 0;
    try {
        uint32_t block = kFileBlockBytes;
        if (onCamera) {
            block = BlockSize();
            if (block == 0 || source->GetCameraImageIndex() < 0) {
                DebugLog("Error! CX12Transfer::LoadCameraData() %s: no block size or image index", path.c_str());
                result = -1;
            }
        } else {
            CFileSpec spec = source->GetFileSpec();
            // Set on a copy, so the source keeps its own access mode.
            spec.SetAccess(CFileSpec::kReadOnlyNoMap);
            stream = gStreamFactory != nullptr ? gStreamFactory->NewFileStream(spec) : nullptr;
            if (stream == nullptr) {
                result = -1;
            } else if (stream->GetSize() < size) {
                // A file shorter than its data would be read as zeros.
                DebugLog("Error! CX12Transfer::LoadCameraData() %s holds %llu of its %llu bytes", path.c_str(),
                         (unsigned long long)stream->GetSize(), (unsigned long long)size);
                result = -1;
            } else {
                stream->SetPosition(0);
            }
        }
        while (result == 0 && done < size) {
            if (progress != nullptr) {
                progress->SetFraction(double(done) / double(size));
                if (progress->IsCancelled()) {
                    result = -2;
                    break;
                }
            }
            // The last block is cut to what remains, so nothing is read into the slack.
            uint32_t length = uint32_t(std::min<uint64_t>(block, size - done));
            if (onCamera) {
                // The first block uses the start kind and restarts the file; the later ones
                // continue behind it.
                const int32_t kind = done == 0 ? kStartTopKind : kContinueKind;
                // An empty block counts as a failure here, because the size is known and the loop
                // would never end. A JPEG preview takes it as the end of the file instead.
                if (ReadBlock(kind, data.bytes.get() + done, length, uint32_t(source->GetCameraImageIndex())) != 0 ||
                    length == 0) {
                    DebugLog("Error! CX12Transfer::LoadCameraData() %s: the camera read failed at byte %llu",
                             path.c_str(), (unsigned long long)done);
                    result = -1;
                    break;
                }
            } else {
                stream->ReadBytes(data.bytes.get() + done, length);
            }
            // A card block may be shorter than asked for; the next one is placed right behind what
            // arrived.
            done += length;
        }
    } catch (const std::exception&) {
        // Only a source read from a file has a stream, which is why its presence chooses the
        // message.
        if (stream != nullptr)
            DebugLog("CX12Transfer::LoadCameraData got an exception on byte %d / %d FILE=%s", ClampToInt(done),
                     ClampToInt(size), path.c_str());
        else
            DebugLog("CX12Transfer::LoadCameraData got an exception on byte %d / %d", ClampToInt(done),
                     ClampToInt(size));
        result = -1;
    }
    stream.reset();
    if (result != 0)
        return result;
    data.size = size;
    out = std::move(data);
    return 0;
}

int32_t CX12Transfer::TransferCameraData(CStream* receiver, CRawImageFile* source, CProgress* progress)
{
    if (receiver == nullptr || !receiver->IsOpen() || source == nullptr)
        return -1;
    // With a proxy but no camera the card image cannot be loaded here; TransferImage has the proxy
    // copy the file instead.
    if (proxy != nullptr && camera == nullptr && IsCardImage(*source))
        return -1;
    sLoadedData data;
    const int32_t result = LoadCameraData(source, progress, data);
    if (result != 0)
        return result;
    // WriteBytes gives 0 for success.
    if (receiver->WriteBytes(data.bytes.get(), size_t(data.size)) != 0) {
        DebugLog("Error! CX12Transfer::TransferCameraData() %s: the receiver did not take its %llu bytes",
                 source->GetFileSpec().GetFullPath().c_str(), (unsigned long long)data.size);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Import

int32_t CX12Transfer::FilmCurveCode(int32_t backModel, const char* software)
{
    // These two models are decided before the software text is looked at, so they give 2 even
    // without one. Other models without a text give 0.
    if (backModel == 67 || backModel == 100)
        return 2;
    if (software == nullptr)
        return 0;
    if (backModel >= 50 && backModel <= 68)
        return 2;
    const char* p = software;
    if (backModel >= 15 && backModel <= 49) {
        // The version number after the model letters.
        while (*p >= 'A' && *p <= 'Z')
            ++p;
        uint64_t number = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            number = std::min<uint64_t>(number * 10 + uint64_t(*p - '0'), UINT32_MAX);
        // "A165" gives 0 and "A166" gives 2. A text with no number after its capital letters also
        // gives 2. The cap in the loop keeps a long number from wrapping round to a small one.
        return number == 0 || number > 165 ? 2 : 0;
    }
    // The first run of digits, in 32-bit arithmetic: its low byte tells.
    while (*p != 0 && !(*p >= '0' && *p <= '9'))
        ++p;
    // Unlike above, wrapping does no harm, since only the low eight bits count.
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + uint32_t(*p - '0');
    // True for a low byte from 224 to 255: 230 gives 2, 200 gives 0, and 480 gives 2 because its
    // low byte is 224.
    return (value & 0xE0u) == 0xE0u ? 2 : 0;
}

// Imports one image and gives 0 or a negative result of Import. A card image behind a proxy
// without a camera takes another way: the proxy copies the whole file, and the copy is then
// checked and written again.
int32_t CX12Transfer::TransferImage(CRawImageFile* destination, CRawImageFile* source, CProgress* progress,
                                    const sTransferOptions* options, int32_t transferOption)
{
    // Kept for WriteDestination, which adds it to the space it reserves when it is positive.
    extraWriteSize = transferOption;
    if (destination == nullptr || source == nullptr) {
        DebugLog("Error! CX12Transfer::TransferImage() without a destination or a source");
        return -1;
    }
    if (proxy != nullptr && camera == nullptr && IsCardImage(*source)) {
        CFileSpec spec = destination->GetFileSpec();
        const ResultCode copied = proxy->CopyCameraFile(spec, source->GetCameraImageIndex(), progress,
                                                        options != nullptr ? options->identifier : -1);
        // The proxy's own result code is handed on unchanged, so it need not be one of Import's
        // values.
        if (copied != 0)
            return copied;
        // Write gives a value other than 0 for success, the reverse of the results here.
        return destination->CheckContents() && destination->Write() != 0 ? 0 : -1;
    }
    return Import(*destination, *source, progress, options);
}

// Runs the import in three steps, each entered only when the one before gave 0: LoadCameraData,
// RunImport, WriteDestination. The cleanup at the end, for progress and busy state, runs whatever
// the result.
int32_t CX12Transfer::Import(CRawImageFile& destination, CRawImageFile& source, CProgress* progress,
                             const sTransferOptions* options)
{
    // The camera is kept from capturing while it is read; a file on the disk needs it only
    // when there is one.
    bool raised = false;
    // When a preview has already marked the camera busy, that mark is used and left in place;
    // raised then stays false and nothing is cleared at the end.
    if (source.GetKind() != CRawImageFile::kKindPartnerBack && !cameraMarkedBusy) {
        raised = SetBusy(true);
        if (!raised && (camera != nullptr || IsCardImage(source))) {
            DebugLog("CX12Transfer::TransferImage() the camera is busy");
            return -1;
        }
    }
    double start = 0, end = 1;
    if (progress != nullptr) {
        start = progress->GetSubRangeStart();
        end = progress->GetSubRangeEnd();
        // Loading gets the first quarter of the caller's range, the correction the part up to 90
        // percent. A range of 0.2 to 0.6 is divided into 0.2 to 0.3 and 0.3 to 0.56.
        progress->SetSubRange(start, start + (end - start) * 0.25);
    }

    int32_t result = -1;
    sLoadedData data;
    if (source.IsValid() && !destination.IsForeignFormat() && !destination.IsReadOnly())
        result = LoadCameraData(&source, progress, data);
    else
        DebugLog("Error! CX12Transfer::TransferImage() %s cannot be imported into %s",
                 source.GetFileSpec().GetFullPath().c_str(), destination.GetFileSpec().GetFullPath().c_str());
    if (progress != nullptr)
        progress->SetSubRange(start + (end - start) * 0.25, start + (end - start) * 0.9);
    if (result == 0)
        result = RunImport(destination, source, data, progress);
    // Frees the loaded bytes before the write, which works from the destination alone.
    data = sLoadedData();
    if (result == 0)
        result = WriteDestination(destination, TaskManager(), options != nullptr ? options->identifier : -1);

    if (progress != nullptr) {
        // The caller's range is put back and shown as complete even after a failure.
        progress->SetSubRange(start, end);
        progress->SetFraction(1.0);
    }
    if (raised)
        SetBusy(false);
    return result;
}

// Turns the loaded bytes into the destination's image: parses the header, sets up the file's
// calibration, runs the camera data over both, and then records film curve, source kind, colour
// matrix and software. Nothing is written to the disk here.
int32_t CX12Transfer::RunImport(CRawImageFile& destination, CRawImageFile& source, sLoadedData& data,
                                CProgress* progress)
{
    const std::string path = source.GetFileSpec().GetFullPath();
    // CCameraData takes a 32-bit size, so a larger one would be cut in the cast below.
    if (data.size > UINT32_MAX)
        return -1;
    CStreamDirectMemory stream(data.bytes.get(), data.size);
    stream.SetSwap(false);
    auto header = std::make_unique<CRawTiffHeader>();
    if (!header->ReadHeader(stream, false, false)) {
        DebugLog("Error! CX12Transfer::TransferImage() %s: the data read hold no raw header", path.c_str());
        return -1;
    }
    // Starts as false and is taken after ReadHeader, which sets the stream's byte order from the
    // data.
    const bool swap = stream.GetSwap();
    // Strips end within the data read.
    header->SetFileSize(ClampToInt(data.size));

    std::unique_ptr<CameraControl::CFileCalibrationBridge> calibration;
    if (source.GetBackModel() != kNoCorrectionDataModel) {
        CRawImageFileData fileData(header.get(), &stream);
        // The source's own correction bits are kept and the import's added. When no engine comes
        // back, the run goes on without a calibration.
        std::unique_ptr<::CQubrixQFCalibration> engine =
            fileData.CreateQFCalibration(source.GetRawCorrection() | kImportCorrectionBits, source.GetBlackLevel(),
                                         path.c_str());
        if (engine != nullptr)
            calibration = std::make_unique<CameraControl::CFileCalibrationBridge>(std::move(engine));
    }

    // Header, bytes and calibration are handed over as plain pointers. They are declared earlier
    // than cameraData and so are destroyed after it.
    CameraControl::CCameraData cameraData(&destination, swap, nullptr);
    cameraData.SetSource(header.get(), data.bytes.get(), uint32_t(data.size));
    cameraData.SetConversion(calibration.get());
    cameraData.SetTimeFunction([] { return GetTickMilliseconds(); });
    cameraData.SetCamera(camera);
    if (CTaskManager* manager = TaskManager()) {
        // One core is left free, and a second while the writer is still busy: 8 cores give 7 or 6
        // threads. The count does not fall below 1 on a machine with one or two cores.
        int32_t threads = manager->GetCoreCount();
        if (threads > 1)
            --threads;
        if (waitingForWriter && threads > 1)
            --threads;
        cameraData.SetWorkers(manager, threads, nullptr, 0);
    }
    const int32_t mode = GetCalibrationText("SAVEUNCOMPRESSED", nullptr, 0, nullptr, true) ? 1 : 3;
    const ResultCode run = cameraData.RunAndSave(mode, progress, false, false);
    // Only negative codes are failures. Lack of memory and a failed correction keep results of
    // their own, -3 and -14; the others become -1.
    if (run < 0) {
        DebugLog("Error! CX12Transfer::TransferImage() %s: the correction run gave 0x%08X", path.c_str(),
                 unsigned(run));
        return run == kErrorOutOfMemory ? -3 : run == kCorrectionFailed ? -14 : -1;
    }

    // The film curve depends on the software that made the source, not on the version stored in
    // the destination below. Without a text the destination's curve is left alone.
    const std::string software = source.GetSoftware();
    if (!software.empty())
        destination.SetFilmCurve(FilmCurveCode(source.GetBackModel(), software.c_str()));
    destination.SetCaptureSource(IsCardImage(source) ? kSourceOnCamera : kSourceFile);
    double matrix[9];
    CameraControl::GetNeutralColorMatrix(source.GetCCDType(), source.GetIRFilter(), kImportIlluminant, matrix);
    destination.SetColorMatrix(1, matrix);
    const std::string version = proxy != nullptr ? proxy->versionText : camera != nullptr ? camera->GetVersionString()
                                                                                           : std::string();
    destination.SetSoftware(version.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------
// Writing

int32_t CX12Transfer::WriteDestination(CRawImageFile& destination, CTaskManager* taskManager, int32_t identifier)
{
    // The writer is started at the first import that has a task manager and is kept for later
    // ones. If the start fails it stays null, and the next import tries again.
    if (taskManager != nullptr && !writer) {
        auto task = std::make_shared<CTask3fWriter>(nullptr);
        // Set before the thread starts, as it takes its jobs from the first queue and answers
        // through the second.
        task->SetQueues(taskManager->CreateMessageQueue(), taskManager->CreateMessageQueue());
        if (taskManager->CreateThread(task) == 0)
            writer = std::move(task);
        else
            DebugLog("Error! CX12Transfer::TransferImage() the 3f Writer did not start; files are written at once");
    }
    // There is one job object for all files, so a job still waiting for NotifyWriter must be
    // posted and answered before it is filled anew.
    if (writer && jobPending) {
        DebugLog("Warning! CX12Transfer::TransferImage() %s was not handed to the 3f Writer; it is now",
                 job->File().GetFullPath().c_str());
        PostPendingJob(0);
    }
    // After a time-out waitingForWriter stays true, and this file takes the direct way below.
    if (writer && waitingForWriter)
        AwaitWriter();
    // A negative extra size counts as 0.
    const uint32_t reserve = kSpareWriteBytes + uint32_t(std::max(0, extraWriteSize));
    const std::string path = destination.GetFileSpec().GetFullPath();
    if (writer && !waitingForWriter) {
        // Overwriting the job is allowed because the writer holds none at this point.
        if (!job)
            job = std::make_unique<sRawWriteJob>();
        *job = sRawWriteJob();
        // The header goes to the destination's own file now, its raw data with the writer.
        if (!destination.WriteAllBut(&job->last, false, true, nullptr, reserve)) {
            DebugLog("Error! CX12Transfer::TransferImage() %s was not written", path.c_str());
            *job = sRawWriteJob();
            return -1;
        }
        // A job without a first block leaves the writer nothing to do, so NotifyWriter has nothing
        // to post for it.
        if (job->HasFirstBlock()) {
            job->last.freePrecompressed = true;
            // An identifier of 0 is replaced by 1, so the job never carries 0.
            job->imageUniqueId = destination.GetImageUniqueID() != 0 ? destination.GetImageUniqueID() : 1;
            jobPending = true;
            // NotifyWriter must name this identifier to release the job; without options it is -1.
            writerId = identifier;
        }
        // The result 0 means here that the header is written. The raw data follow once
        // NotifyWriter, the next import or the destructor posts the job.
        return 0;
    }
    if (writer)
        DebugLog("Warning! CX12Transfer::TransferImage() the 3f Writer is still busy; %s is written at once",
                 path.c_str());
    if (!destination.WriteAllBut(nullptr, false, true, nullptr, reserve)) {
        DebugLog("Error! CX12Transfer::TransferImage() %s was not written", path.c_str());
        return -1;
    }
    return 0;
}

// Needs a running writer and a pending job; the callers check both. Afterwards the job is the
// writer's until AwaitWriter has taken the answer.
void CX12Transfer::PostPendingJob(uint64_t value)
{
    // Must come before the post, since the writer may start on the job at once.
    job->PlaceRawDataAfterFileEnd();
    CThreadMessage work(CThreadMessage::kWork);
    // The message carries the bare address, so the job object must stay allocated until the
    // answer. That is why the destructor gives it up when the thread does not stop.
    work.object = reinterpret_cast<uint64_t>(job.get());
    work.SetValue(value);
    writer->PostCommand(work);
    jobPending = false;
    waitingForWriter = true;
}

void CX12Transfer::NotifyWriter(int32_t writerIdentifier, int32_t value)
{
    // A call for another identifier is ignored without a message.
    if (!writer || writerIdentifier != writerId)
        return;
    if (!jobPending) {
        DebugLog("Warning! CX12Transfer::NotifyWriter(%d) no file waits for the 3f Writer", writerIdentifier);
        return;
    }
    // The cast by way of 32 bits keeps the upper half zero: -1 is sent as 4294967295.
    PostPendingJob(uint64_t(uint32_t(value)));
}

// Polls for the writer's answer. True means that the job is no longer the writer's, not that its
// data were written: writeResult tells that. False means the time limit passed and the job must
// not be touched.
bool CX12Transfer::AwaitWriter()
{
    const uint32_t start = Now();
    bool ended = false;
    for (;;) {
        CThreadMessage reply;
        if (writer->GetReply(reply, false)) {
            if (reply.GetType() == CThreadMessage::kWork)
                break;
            if (reply.GetType() == CThreadMessage::kQuit) {
                // The writer ended without answering: the job is no longer its, and later
                // files are written at once.
                DebugLog("Error! CX12Transfer::AwaitWriter() the 3f Writer ended before %s was written",
                         job->File().GetFullPath().c_str());
                job->writeResult = kVarERROR;
                ended = true;
                break;
            }
            // Replies of other types are dropped, and the next one is fetched without a pause.
            continue;
        }
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms.
        if (Now() - start > kWriterReplyLimitMs) {
            // The job stays the writer's until it answers; a later answer is still taken.
            DebugLog("Error! CX12Transfer::AwaitWriter() the 3f Writer did not answer for %s in %u ms",
                     job->File().GetFullPath().c_str(), unsigned(kWriterReplyLimitMs));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    waitingForWriter = false;
    // With the writer gone, WriteDestination writes the current file itself; its next call with a
    // task manager starts a new writer.
    if (ended) {
        writer->StopThread();
        writer.reset();
    }
    if (job->writeResult != kVarOK)
        DebugLog("Error! CX12Transfer::AwaitWriter() the raw data of %s was not written (0x%08X)",
                 job->File().GetFullPath().c_str(), unsigned(job->writeResult));
    return true;
}
