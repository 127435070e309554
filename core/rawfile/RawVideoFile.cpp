/*
 * Reads a recording held in one container file and writes its replaceable metadata block back.
 * Opening parses track 2 for the header parameters, sets up the frame decoder from them, works out
 * how many frames track 0 holds, collects the per-frame parameters and finally reads the extension
 * in track 3. Lookups and frame decoding then work from that stored state, while track and preview
 * calls reopen the file on demand. To write a value, the caller obtains a block stream, appends
 * the value at its end and hands the same stream back, because the object remembers which entry
 * still needs its length. Parameter maps, preview pixels and recording length are shared by the
 * reading and writing halves.
 */
#include "core/rawfile/RawVideoFile.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawImageInterpreter.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawVideoFrameDecoder.h"
#include "core/rawfile/StreamContainerTrack.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

using namespace CameraDevice;
using namespace TiffTags;

namespace {

using ull = unsigned long long;

// Upper limit passed to the image list calls; the code then looks at the first image alone.
constexpr uint32_t kMaxListedImages = 16;
// Also the mark by which IsExtensionMeta recognises an extension block, so changing it affects
// where a recording is taken to end.
constexpr const char* kSettingsXmlKey = "Ifd0:SettingsXML";
constexpr const char* kHostRevisionKey = "MakerNote:HostRevisionMaker";
constexpr const char* kMakeKey = "Ifd0:Make";
// A key with a special role in MetaParameterStream: the block is then written complete, with no
// entry left open for an appended value.
constexpr const char* kPreviewKey = "#Preview";

// Low byte first whatever the host's byte order or the pointer's alignment: bytes 34 12 (hex) give
// 0x1234. The caller guarantees two readable bytes.
uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Get32(const uint8_t* p)
{
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A read callback over a stream of known size: offsets beyond it fail, longer reads are
// shortened to what it holds.
tRawImageReadCallback StreamReader(CStream& stream, uint64_t size)
{
    // The stream is captured by reference, so it must outlive every interpreter that holds this
    // callback. The count goes in as the bytes wanted and comes out as the bytes delivered.
    return [&stream, size](uint64_t offset, uint32_t& count, void* destination) -> int32_t {
        if (offset > size)
            return int32_t(kRawVideoNotSupported);
        // With size 100, offset 90 and count 20, n is 10. An offset equal to the size succeeds
        // with a count of 0.
        uint64_t n = std::min<uint64_t>(count, size - offset);
        stream.SetPosition(offset);
        stream.ReadBytes(destination, static_cast<size_t>(n));
        // The count comes from the position actually reached, so a stream that stops early reports
        // the shorter length instead of passing off unread bytes as data.
        uint64_t reached = stream.GetPosition();
        count = uint32_t(reached >= offset ? std::min(reached - offset, n) : 0);
        return 0;
    };
}

// The same over a block in memory.
tRawImageReadCallback MemoryReader(const uint8_t* data, uint64_t size)
{
    // Holds the bare pointer without copying the block, so the memory must stay alive for as long
    // as the callback can be called.
    return [data, size](uint64_t offset, uint32_t& count, void* destination) -> int32_t {
        if (offset > size)
            return int32_t(kRawVideoNotSupported);
        uint64_t n = std::min<uint64_t>(count, size - offset);
        if (n > 0)
            std::memcpy(destination, data + offset, static_cast<size_t>(n));
        count = uint32_t(n);
        return 0;
    };
}

// The result points into the map and is valid only while that entry exists; null means the key is
// absent.
const sCameraParameter* Find(const CRawVideoFile::tParameterMap& map, const std::string& key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The low byte of each element.
std::vector<uint8_t> LowBytes(const sCameraParameter& value)
{
    // Parameters keep one byte per element of a wider type; anything above the low 8 bits is
    // dropped, so 0x141 becomes 0x41. The parameter's type is not checked here, that is up to the
    // caller.
    std::vector<uint8_t> bytes(value.values.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(value.values[i]);
    return bytes;
}

}  // namespace

// A failed open is not reported from here; it shows in open_ staying false. Write-only files are
// not parsed at all. The stream is released at the end in either case, and later calls get it back
// through OpenStream.
CRawVideoFile::CRawVideoFile(const CFileSpec& spec) : fileSpec_(spec)
{
    Reset();
    if (fileSpec_.GetAccess() != CFileSpec::kWriteOnly)
        Open();
    CloseStream();
}

CRawVideoFile::~CRawVideoFile() = default;

void CRawVideoFile::Reset()
{
    frameCount_ = frameWidth_ = frameHeight_ = sampleBits_ = 0;
    CloseStream();
    open_ = false;
    recordingLength_ = declaredRecordingLength_ = 0;
    decoder_.reset();
    extensionBigEndian_ = false;
    // Forgetting the pending block here keeps an unrelated stream from being taken for it by
    // address later.
    pendingStream_ = nullptr;
    pendingEntryPosition_ = 0;
}

ResultCode CRawVideoFile::Open()
{
    ResultCode code = CheckReadable();
    if (code == kVarOK)
        code = InterpretRawVideo();
    // Set only when all required steps succeeded. ReadFrame relies on this, since a failed open
    // can leave a decoder behind that is only partly set up.
    open_ = code == kVarOK;
    return code;
}

bool CRawVideoFile::OpenStream()
{
    // An open stream is reused, so this may be called before any access without cost or loss of
    // state.
    if (stream_ != nullptr)
        return true;
    if (gStreamFactory == nullptr)
        return false;
    // For write-only access a read-write stream is requested first and released at once. Its
    // outcome is not examined; the second request decides whether opening succeeds.
    if (fileSpec_.GetAccess() == CFileSpec::kWriteOnly) {
        CFileSpec create = fileSpec_;
        create.SetAccess(CFileSpec::kReadWrite);
        gStreamFactory->NewFileStream(create).reset();
    }
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(fileSpec_);
    if (stream == nullptr)
        return false;
    stream->SetSwap(false);
    stream_ = std::move(stream);
    return true;
}

void CRawVideoFile::CloseStream()
{
    stream_.reset();
}

ResultCode CRawVideoFile::CheckReadable()
{
    // Opening comes first, so a file that cannot be opened is reported as such even when its
    // access mode would be refused anyway. On success the stream stays open for the interpretation
    // that follows.
    if (!OpenStream())
        return kRawVideoCannotOpen;
    if (fileSpec_.GetAccess() == CFileSpec::kWriteOnly)
        return kRawVideoNotSupported;
    return kVarOK;
}

std::unique_ptr<CStreamContainerTrack> CRawVideoFile::OpenTrack(uint32_t track)
{
    // Null covers both a file that cannot be opened and a track that cannot be had, so callers
    // have one case to test.
    if (!OpenStream())
        return nullptr;
    return CStreamContainerTrack::Open(stream_, track);
}

// ---------------------------------------------------------------------------------------
// Interpreting the recording

ResultCode CRawVideoFile::InterpretRawVideo()
{
    // Opening this track also opens stream_, which FindRecordingLength uses without a check of its
    // own.
    std::unique_ptr<CStreamContainerTrack> meta = OpenTrack(2);
    if (meta == nullptr)
        return kRawVideoNotSupported;
    std::unique_ptr<IRawImageInterpreter> interpreter = NewRawImageInterpreter(StreamReader(*meta, meta->GetSize()));
    headerParameters_.clear();
    if (interpreter == nullptr || !interpreter->ReadMetadata(headerParameters_))
        return kRawVideoNotSupported;

    // The code is carried along instead of returned at once: when the companding record is
    // refused, gains, recording length and per-frame parameters are still collected, but frames
    // and extension are left out.
    ResultCode code = ReadCompanding();
    ReadDecodeGains();
    if (code == kVarOK)
        code = SetInnerWindow();
    FindRecordingLength();
    // ReadFrames uses decoder_ without a null test, so it may run only after ReadCompanding
    // succeeded.
    if (code == kVarOK)
        code = ReadFrames(*interpreter);
    // Has to follow ReadFrames, because it points the interpreter at individual records and the
    // image list of the header could no longer be read through it.
    ReadFrameBlocks(*meta, *interpreter);
    // The interpreter must not read after this: its callback refers either to this track or to a
    // record block that has already been freed.
    meta.reset();
    if (code != kVarOK)
        return code;
    ReadExtension();
    return kVarOK;
}

ResultCode CRawVideoFile::ReadCompanding()
{
    const sCameraParameter* record = Find(headerParameters_, "MakerNote:RawVideoDataMaker");
    if (record == nullptr || record->type != kParameterBytes) {
        DebugLog("Error! CRawVideoFile::InterpretRawVideo() %s has no companding record",
                 fileSpec_.GetFullPath().c_str());
        return kRawVideoNotSupported;
    }
    // The record is read only within the bytes it has: the curve count at 378 and its
    // entries from 380 must all be there.
    const std::vector<uint8_t> bytes = LowBytes(*record);
    // The size test must stand first, since the comparisons after it read the header bytes without
    // checking.
    if (bytes.size() < kCompandingHeaderBytes || std::memcmp(bytes.data(), "COMP", 4) != 0 ||
        Get32(bytes.data() + 4) != 1) {
        DebugLog("Error! CRawVideoFile::InterpretRawVideo() companding record of %zu bytes not accepted",
                 bytes.size());
        return kRawVideoNotSupported;
    }
    const size_t n = Get16(bytes.data() + 378);
    // The subtraction cannot wrap, as the record is already known to be at least as long as the
    // header. A curve of 4096 entries needs 8192 bytes after it.
    if (bytes.size() - kCompandingHeaderBytes < 2 * n) {
        DebugLog("Error! CRawVideoFile::InterpretRawVideo() companding curve of %zu entries in a record of %zu bytes",
                 n, bytes.size());
        return kRawVideoNotSupported;
    }
    decoder_ = NewRawVideoFrameDecoder();
    if (decoder_ == nullptr)
        return kRawVideoNotSupported;
    // Copies count little-endian 16-bit values; table(54, 7), for instance, covers bytes 54 to 67.
    // The three fixed tables end before the curve count, and the curve itself was checked above.
    auto table = [&](size_t offset, size_t count) {
        std::vector<uint16_t> values(count);
        for (size_t i = 0; i < count; ++i)
            values[i] = Get16(bytes.data() + offset + 2 * i);
        return values;
    };
    const std::vector<uint16_t> t0 = table(22, 3), t1 = table(54, 7), t3 = table(86, 3), curve = table(380, n);
    decoder_->SetCodeTable(0, t0.data(), t0.size());
    decoder_->SetCodeTable(1, t1.data(), t1.size());
    // Tables 1 and 2 share the same seven values from the record.
    decoder_->SetCodeTable(2, t1.data(), t1.size());
    decoder_->SetCodeTable(3, t3.data(), t3.size());
    decoder_->SetCurve(curve.data(), curve.size());
    sampleCoding_ = kCompandedCoding;
    // Finds the smallest power of two that is not below n. 256 entries give e = 8 and pass; 1000
    // entries stop at e = 10, and since 1024 differs from 1000 the curve is refused. Counts of 0
    // and 1 fail too because e starts at 1.
    int e = 1;
    while (e < 16 && (size_t(1) << e) < n)
        ++e;
    if ((size_t(1) << e) != n) {
        DebugLog("Error! CRawVideoFile::InterpretRawVideo() companding curve of %zu entries", n);
        return kRawVideoNotSupported;
    }
    // The exponent sets both widths: a curve of 256 entries means 8 and 16 bits.
    decoder_->SetCodeBits(e, 2 * e);
    sampleBits_ = 2 * e;
    return kVarOK;
}

void CRawVideoFile::ReadDecodeGains()
{
    // Gains are optional. Clearing them and the flag first means a missing or short record leaves
    // gainsRead_ false, and ReadFrame then hands the decoder a null pointer instead of zeros.
    gains_[0] = gains_[1] = gains_[2] = 0;
    gainsRead_ = false;
    const sCameraParameter* header = Find(headerParameters_, "MakerNote:CorrectionDataHeaderMaker");
    if (header == nullptr || header->type != kParameterBytes || header->values.size() < kGainBlockBytes)
        return;
    const std::vector<uint8_t> bytes = LowBytes(*header);
    // Fixed-point gains share one exponent. Masking to 0..31 keeps the shift of a 32-bit one
    // defined; with an exponent of 10, a stored 512 becomes 0.5. The size test above has to cover
    // bytes 80 to 87.
    const int shift = bytes[80] & 31;
    for (int i = 0; i < 3; ++i)
        gains_[i] = double(Get16(bytes.data() + 82 + 2 * i)) / double(uint32_t(1) << shift);
    gainsRead_ = true;
}

ResultCode CRawVideoFile::SetInnerWindow()
{
    const sCameraParameter* size = Find(headerParameters_, "SubIfd0:DefaultCropSize");
    // A header without a crop size is accepted and leaves the decoder's window as it was. A
    // missing origin counts as 0, 0.
    if (size == nullptr || size->values.size() < 2 || decoder_ == nullptr)
        return kVarOK;
    int32_t wh[2] = {0, 0}, origin[2] = {0, 0};
    ResultCode code = ConvertParameterArrayToInts(wh, 2, size->values, size->type);
    const sCameraParameter* at = Find(headerParameters_, "SubIfd0:DefaultCropOrigin");
    if (code == kVarOK && at != nullptr && at->values.size() >= 2)
        code = ConvertParameterArrayToInts(origin, 2, at->values, at->type);
    if (code != kVarOK)
        return code;
    // Added in 64 bits so that the range test sees the true sum. Origin 8 and width 4096 give a
    // right edge of 4104, one past the last column.
    const int64_t right = int64_t(origin[0]) + wh[0], bottom = int64_t(origin[1]) + wh[1];
    if (right > std::numeric_limits<int32_t>::max() || bottom > std::numeric_limits<int32_t>::max())
        return kDeviceInvalidArgument;
    decoder_->SetInnerWindow(origin[0], int32_t(right), origin[1], int32_t(bottom));
    return kVarOK;
}

void CRawVideoFile::FindRecordingLength()
{
    // Remains 0 unless the header carries a usable length, which makes the comparison in
    // WriteExtensionMetaData pass for recordings that declare none.
    declaredRecordingLength_ = 0;
    const uint64_t fileSize = stream_->GetSize();
    const sCameraParameter* declared = Find(headerParameters_, "MakerNote:RawVideoOriginalLength");
    if (declared == nullptr) {
        const uint64_t candidate = CStreamContainerTrack::GetExtensionOffset(*stream_);
        // The container's offset is believed only if metadata with the settings entry can be read
        // there; otherwise the whole file counts as recording.
        recordingLength_ = candidate != 0 && IsExtensionMeta(candidate) ? candidate : fileSize;
        return;
    }
    int32_t halves[2] = {0, 0};
    if (declared->values.size() < 2 ||
        ConvertParameterArrayToInts(halves, 2, declared->values, declared->type) != kVarOK) {
        // An unreadable declaration is kept as 0, for unknown. ReadExtension can still fill it in
        // from the container, and writing is refused while it is 0.
        recordingLength_ = 0;
        return;
    }
    // Low half first: halves 1 and 1 give 4294967297. Going through uint32_t prevents a negative
    // low half from being sign-extended over the high one.
    recordingLength_ = uint64_t(uint32_t(halves[0])) | uint64_t(uint32_t(halves[1])) << 32;
    if (recordingLength_ > fileSize) {
        DebugLog("InterpretRawVideo %lu > %lu", static_cast<unsigned long>(recordingLength_),
                 static_cast<unsigned long>(fileSize));
        // A file shorter than declared is treated as recording up to its end, and this reduced
        // value is also what is kept as declared.
        recordingLength_ = fileSize;
    }
    declaredRecordingLength_ = recordingLength_;
}

ResultCode CRawVideoFile::ReadFrames(IRawImageInterpreter& interpreter)
{
    std::vector<sRawImageDescriptor> images;
    // No image is not an error: the recording opens with zero frames, so its metadata can be used
    // while ReadFrame rejects any index.
    if (!interpreter.GetImageList(images, false, kMaxListedImages) || images.empty())
        return kVarOK;
    if (images[0].width > uint32_t(std::numeric_limits<int32_t>::max()) ||
        images[0].height > uint32_t(std::numeric_limits<int32_t>::max()))
        return kRawVideoNotSupported;
    frameWidth_ = int32_t(images[0].width);
    frameHeight_ = int32_t(images[0].height);
    frameTrack_.reset();
    frameTrack_ = OpenTrack(0);
    if (frameTrack_ == nullptr)
        return kRawVideoNotSupported;
    frameTrack_->SetSwap(false);
    const uint64_t t = frameTrack_->GetSize();
    // The frame size and, before it, the code bits must be set before the decoder is asked how
    // many bytes a coded frame takes.
    decoder_->SetFrameSize(frameWidth_, frameHeight_);
    frameBytes_ = decoder_->FrameBytes();
    // A frame of no bytes holds nothing to decode: there are no frames then.
    const uint64_t fit = frameBytes_ == 0 ? 0 : std::min<uint64_t>(t / frameBytes_, INT32_MAX);
    const int32_t recorded = int32_t(frameTrack_->GetFrameCount());
    // The recorded count is trusted only as far as the track reaches. With 8,000,000 bytes per
    // frame and a track of 80,500,000, ten frames fit: a recorded 9 stays 9, 12 is cut to 10, and
    // 0 becomes 10. This keeps accepted indexes within whole frames of the track.
    frameCount_ = recorded;
    if (recorded <= 0) {
        frameCount_ = int32_t(fit);
        if (recorded == 0 && fit > 0)
            std::fprintf(stderr, "InterpretRawVideo frames calculated to %d\n", frameCount_);
    } else if (uint64_t(recorded) > fit) {
        DebugLog("Warning! CRawVideoFile::InterpretRawVideo() %d frames recorded, the frame track holds %llu",
                 recorded, ull(fit));
        frameCount_ = int32_t(fit);
    }
    return kVarOK;
}

void CRawVideoFile::ReadFrameBlocks(CStreamContainerTrack& meta, IRawImageInterpreter& interpreter)
{
    // Each record is a metadata block of its own, filed under the frame number found inside it and
    // not under its position. Records that cannot be read or carry no usable number are skipped;
    // if two name the same frame, the later one replaces the earlier.
    frameParameters_.clear();
    const uint32_t count = meta.GetRecordCount();
    for (uint32_t i = 0; i < count; ++i) {
        std::unique_ptr<CStreamDirectMemory> block = meta.ReadRecord(i, false);
        if (block == nullptr)
            continue;
        // The one interpreter is reused by swapping its callback. The callback points into block,
        // which is freed at the end of the pass, so reading has to finish within it.
        interpreter.SetReader(MemoryReader(block->GetData(), block->GetSize()));
        tParameterMap map;
        if (!interpreter.ReadMetadata(map))
            continue;
        const sCameraParameter* number = Find(map, "MakerNote:RawVideoFrameNumber");
        int32_t frame = 0;
        if (number == nullptr || number->values.empty() ||
            ConvertParameterToInt(number->values[0], number->type, frame) != kVarOK)
            continue;
        frameParameters_[frame] = std::move(map);
    }
}

void CRawVideoFile::ReadExtension()
{
    std::unique_ptr<CStreamContainerTrack> track = OpenTrack(3);
    // An extension is optional, which is why nothing here returns an error.
    if (track == nullptr)
        return;
    // Reached with 0 when the declared length could not be read; without this, such a file could
    // not be written to.
    if (recordingLength_ == 0)
        recordingLength_ = CStreamContainerTrack::GetExtensionOffset(*stream_);
    std::unique_ptr<IRawImageInterpreter> interpreter = NewRawImageInterpreter(StreamReader(*track, track->GetSize()));
    extensionParameters_.clear();
    if (interpreter == nullptr || !interpreter->ReadMetadata(extensionParameters_))
        return;
    const int format = interpreter->StreamFormat();
    // Remembered so that value streams from MetaParameterStream use the byte order of the
    // extension.
    extensionBigEndian_ = format == 2 || format == 3;
    std::vector<sRawImageDescriptor> images;
    if (interpreter->GetImageList(images, true, kMaxListedImages) && !images.empty() &&
        images[0].bitsPerSample == 8 && images[0].samplesPerPixel == 3 && !images[0].compressed) {
        // Only the dimensions are noted now; GetExtensionPreview loads the pixels on first demand.
        // The minimum keeps the conversion to a signed 32-bit value in range.
        previewWidth_ = int32_t(std::min<uint32_t>(images[0].width, INT32_MAX));
        previewHeight_ = int32_t(std::min<uint32_t>(images[0].height, INT32_MAX));
    }
}

bool CRawVideoFile::ReadExtensionFrom(const uint8_t* data, uint64_t size)
{
    // WriteExtensionMetaData calls this with the block it has just stored, so that the parameters
    // in memory match the file. The data needs to live only for the duration of the call, as the
    // interpreter is local.
    std::unique_ptr<IRawImageInterpreter> interpreter = NewRawImageInterpreter(MemoryReader(data, size));
    extensionParameters_.clear();
    if (interpreter == nullptr || !interpreter->ReadMetadata(extensionParameters_))
        return false;
    const int format = interpreter->StreamFormat();
    extensionBigEndian_ = format == 2 || format == 3;
    return true;
}

bool CRawVideoFile::IsExtensionMeta(uint64_t offset)
{
    if (!OpenStream())
        return false;
    const uint64_t size = stream_->GetSize();
    if (offset >= size)
        return false;
    // Reads from the offset on, shortened to the file.
    CStream& stream = *stream_;
    // Makes the given offset look like position 0, since offsets inside the block count from its
    // own start. With offset 1000 in a file of 1500 bytes, a request for 64 bytes at 480 yields
    // 20. The subtraction cannot wrap because offset is below size.
    auto reader = [&stream, offset, size](uint64_t at, uint32_t& count, void* destination) -> int32_t {
        if (at > size - offset)
            return int32_t(kRawVideoNotSupported);
        uint64_t n = std::min<uint64_t>(count, size - offset - at);
        stream.SetPosition(offset + at);
        stream.ReadBytes(destination, static_cast<size_t>(n));
        uint64_t reached = stream.GetPosition();
        count = uint32_t(reached >= offset + at ? std::min(reached - offset - at, n) : 0);
        return 0;
    };
    std::unique_ptr<IRawImageInterpreter> interpreter = NewRawImageInterpreter(reader);
    tParameterMap map;
    return interpreter != nullptr && interpreter->ReadMetadata(map) && map.count(kSettingsXmlKey) != 0;
}

// ---------------------------------------------------------------------------------------
// Reading

CRawVideoFile::sCameraParameter CRawVideoFile::GetParameter(const std::string& key, int32_t frame) const
{
    // A value for the frame wins over the extension, and the extension over the header. Type 0
    // without values means the key was found nowhere. A negative frame asks for the file-wide
    // value alone.
    sCameraParameter result;
    result.type = 0;
    if (const sCameraParameter* p = Find(extensionParameters_, key))
        result = *p;
    else if (const sCameraParameter* h = Find(headerParameters_, key))
        result = *h;
    if (frame < 0)
        return result;
    // Per-frame values hold until changed, so the search walks back from the last block at or
    // before the frame. If blocks 0, 10 and 20 carry the key, frame 15 gets the value of block 10.
    // Blocks lacking the key are passed over.
    for (auto it = frameParameters_.upper_bound(frame); it != frameParameters_.begin();) {
        --it;
        if (const sCameraParameter* f = Find(it->second, key))
            return *f;
    }
    return result;
}

ResultCode CRawVideoFile::ReadFrame(uint16_t* buffer, int32_t index)
{
    if (!open_ || decoder_ == nullptr)
        return kRawVideoNotSupported;
    if (index < 0 || index >= frameCount_ || frameTrack_ == nullptr || buffer == nullptr)
        return kRawVideoIndexOutOfRange;
    // The buffer's size is not known here, so the caller must provide room for a whole decoded
    // frame.
    std::vector<uint8_t> coded(static_cast<size_t>(frameBytes_));
    // Multiplied in 64 bits, as frame offsets can exceed 4 GB.
    const uint64_t at = uint64_t(index) * frameBytes_;
    frameTrack_->SetPosition(at);
    frameTrack_->ReadBytes(coded.data(), coded.size());
    // A short read is not rejected here; the decoder receives the byte count really read and
    // decides whether that is enough.
    const uint64_t got = frameTrack_->GetPosition() - at;
    if (!decoder_->Decode(buffer, coded.data(), got, frameWidth_, frameHeight_, true, gainsRead_ ? gains_ : nullptr))
        return kRawVideoNotSupported;
    return kVarOK;
}

void CRawVideoFile::CopyTrack(uint32_t track, CStream& stream)
{
    std::unique_ptr<CStreamContainerTrack> source = OpenTrack(track);
    if (source == nullptr)
        return;
    // Rewinding first makes the copy start at the track's first byte. A track that cannot be
    // opened leaves the target untouched, with no report to the caller.
    source->SetPosition(0);
    stream.CopyFrom(*source, source->GetSize());
}

bool CRawVideoFile::ReadPreviewFromStream(CStream& track, int32_t& width, int32_t& height)
{
    std::unique_ptr<IRawImageInterpreter> interpreter = NewRawImageInterpreter(StreamReader(track, track.GetSize()));
    std::vector<sRawImageDescriptor> images;
    if (interpreter == nullptr || !interpreter->GetImageList(images, true, kMaxListedImages) || images.empty())
        return false;
    const sRawImageDescriptor& first = images[0];
    // Only plain 8-bit, three-sample images qualify, because the callers count on exactly 3 bytes
    // per pixel. Width and height are left unchanged on failure.
    if (first.bitsPerSample != 8 || first.samplesPerPixel != 3 || first.compressed ||
        first.width > uint32_t(INT32_MAX) || first.height > uint32_t(INT32_MAX))
        return false;
    width = int32_t(first.width);
    height = int32_t(first.height);
    // Listing the images has moved the position. ReadPixels starts from the current position, so
    // nothing may move the track between the two calls.
    track.SetPosition(first.offset);
    return true;
}

namespace {

// width x height x 3 bytes from the stream's position, when the stream holds them.
bool ReadPixels(CStream& stream, int32_t width, int32_t height, std::vector<uint8_t>& pixels)
{
    // Negative sides count as 0 and are refused below. Even the two largest 32-bit sides times 3
    // fit into 64 bits; 160 x 120 needs 57600 bytes.
    const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 3;
    const uint64_t at = stream.GetPosition(), size = stream.GetSize();
    // Tested before allocating, so the dimensions in a header cannot ask for more memory than the
    // stream has data.
    if (bytes == 0 || at > size || bytes > size - at)
        return false;
    pixels.assign(static_cast<size_t>(bytes), 0);
    stream.ReadBytes(pixels.data(), pixels.size());
    return stream.GetPosition() == at + bytes;
}

}  // namespace

bool CRawVideoFile::GetHeaderPreview(int32_t& width, int32_t& height, uint8_t* buffer)
{
    std::unique_ptr<CStreamContainerTrack> meta = OpenTrack(2);
    if (meta == nullptr)
        return false;
    // Width and height go both ways: a call with a null buffer returns the size, and a second call
    // passes it in with a buffer of width x height x 3 bytes. The incoming values are saved
    // because the next call overwrites them.
    const int32_t expectedWidth = width, expectedHeight = height;
    if (!ReadPreviewFromStream(*meta, width, height))
        return false;
    if (buffer == nullptr)
        return true;
    // The buffer was sized by the caller from these numbers, so any difference must stop the copy.
    if (width != expectedWidth || height != expectedHeight)
        return false;
    std::vector<uint8_t> pixels;
    if (!ReadPixels(*meta, width, height, pixels))
        return false;
    std::memcpy(buffer, pixels.data(), pixels.size());
    return true;
}

bool CRawVideoFile::GetExtensionPreview(uint8_t* buffer, uint64_t length)
{
    // Pixels are loaded once and kept, and those given to SetPreview are served from the same
    // place. MetaParameterStream also takes the image from here and writes one only when this
    // cache is filled.
    if (previewPixels_.empty()) {
        if (previewWidth_ <= 0 || previewHeight_ <= 0)
            return false;
        std::unique_ptr<CStreamContainerTrack> track = OpenTrack(3);
        int32_t width = 0, height = 0;
        if (track == nullptr || !ReadPreviewFromStream(*track, width, height) ||
            !ReadPixels(*track, width, height, previewPixels_)) {
            previewPixels_.clear();
            return false;
        }
        previewWidth_ = width;
        previewHeight_ = height;
    }
    // With a null or too small buffer the result is false, but the pixels have been loaded by then
    // and stay cached.
    if (buffer == nullptr || length < previewPixels_.size())
        return false;
    std::memcpy(buffer, previewPixels_.data(), previewPixels_.size());
    return true;
}

// ---------------------------------------------------------------------------------------
// Writing metadata

void CRawVideoFile::SetExtensionParameter(const std::string& key, const sCameraParameter& value)
{
    // Changes memory only; the value reaches the file when a block is next built and written.
    extensionParameters_[key] = value;
}

void CRawVideoFile::MakeTextParameter(sCameraParameter& parameter, const std::string& text)
{
    parameter.type = kParameterString;
    parameter.values.clear();
    // The cast keeps characters of 0x80 and above from being sign-extended into huge element
    // values. No terminator is stored; ParameterToTag appends it for text tags.
    for (char c : text)
        parameter.values.push_back(uint8_t(c));
}

// Translates a key into a directory entry; keys in neither table are silently left out. The tag
// output is set for byte and text keys alone and stays -1 for integer keys, which tells
// MetaParameterStream that no value can be appended for them.
void CRawVideoFile::ParameterToTag(CRawTiffHeader& header, const std::string& key, const sCameraParameter& value,
                                   int32_t& ifd, int32_t& tag, bool valueOnly)
{
    ifd = 0;
    tag = -1;
    struct sBytesRow {
        const char* key;
        int32_t ifd;
        int32_t tag;
        int32_t type;
    };
    static const sBytesRow kBytes[] = {
        {kSettingsXmlKey, kMainIfd, 50457, kTypeByte},        {"Ifd0:IPTC", kMainIfd, 33723, kTypeByte},
        {"Ifd0:XMP", kMainIfd, 700, kTypeByte},               {kHostRevisionKey, kMakerNoteIfd, 40, kTypeAscii},
        {kMakeKey, kMainIfd, 271, kTypeAscii},
    };
    for (const sBytesRow& row : kBytes) {
        if (key != row.key)
            continue;
        ifd = row.ifd;
        tag = row.tag;
        std::vector<uint8_t> data = LowBytes(value);
        // Text entries count their terminator: a text of 10 characters is stored with a count of
        // 11.
        if (row.type == kTypeAscii)
            data.push_back(0);
        const uint32_t count = uint32_t(std::min<size_t>(data.size(), UINT32_MAX));
        if (valueOnly) {
            // The caller appends the value after the block and the entry's count and offset
            // are set when the block is stored; until then the entry holds nothing.
            header.SetTag(ifd, uint32_t(tag), row.type, 0, 0, nullptr, false);
        } else if (data.size() <= 4) {
            // Values of up to 4 bytes sit in the entry itself.
            uint8_t inline_[4] = {0, 0, 0, 0};
            // Text "abc" with its zero just fits; "abcd" makes 5 bytes and is stored outside the
            // entry.
            std::memcpy(inline_, data.data(), data.size());
            uint32_t word = 0;
            std::memcpy(&word, inline_, 4);
            header.SetTag(ifd, uint32_t(tag), row.type, count, word, nullptr, false);
        } else {
            header.SetTag(ifd, uint32_t(tag), row.type, count, 0, data.data(), true);
        }
        return;
    }
    // Placed after the byte table because an entry reserved for an appended value must be set even
    // when the parameter has no value yet.
    if (value.values.empty())
        return;
    static const std::pair<const char*, std::pair<int32_t, uint32_t>> kLongs[] = {
        {"MakerNote:ApprovalLevelMaker", {kMakerNoteIfd, 20}},
        {"Ifd0:Width", {kMainIfd, 256}},
        {"Ifd0:Height", {kMainIfd, 257}},
        {"Ifd0:#NewSubfile", {kMainIfd, 254}},
        {"Ifd0:Bits", {kMainIfd, 258}},
        {"Ifd0:Compression", {kMainIfd, 259}},
        {"Ifd0:#Photometric", {kMainIfd, 262}},
        {"Ifd0:#StripOffsets", {kMainIfd, 273}},
        {"Ifd0:#StripByteCounts", {kMainIfd, 279}},
        {"Ifd0:#SamplesPerPixel", {kMainIfd, 277}},
    };
    for (const auto& [name, where] : kLongs) {
        if (key != name)
            continue;
        ifd = where.first;
        int32_t v = 0;
        // An integer entry takes exactly one convertible value; otherwise the entry is omitted.
        if (value.values.size() == 1 && value.type == kParameterInt &&
            ConvertParameterToInt(value.values[0], value.type, v) == kVarOK)
            header.SetIntegerTag(ifd, where.second, v, kTypeLong);
        return;
    }
}

std::unique_ptr<CStream> CRawVideoFile::MetaParameterStream(const std::string& key, bool fromExtension,
                                                           bool buildBlock)
{
    // Works in two ways. Without buildBlock it returns the present value as a byte stream to read
    // from. With it, it builds a whole new extension block whose entry for the key waits for a
    // value the caller appends before calling WriteExtensionMetaData.
    sCameraParameter value;
    value.type = 0;
    if (fromExtension) {
        if (const sCameraParameter* p = Find(extensionParameters_, key))
            value = *p;
    } else {
        value = GetParameter(key, 0);
    }
    // Only the most recently built block can be pending, so asking for another stream cancels the
    // completion of the earlier one.
    pendingStream_ = nullptr;
    pendingEntryPosition_ = 0;

    if (!buildBlock) {
        const bool text = value.type == kParameterString || value.type == kParameterBytes;
        // Integers qualify as bytes only if all of them are below 256; a single 300 makes the
        // result null. An empty integer list passes this test and ends in the empty stream below.
        const bool small = value.type == kParameterInt &&
                           std::all_of(value.values.begin(), value.values.end(), [](uint64_t v) { return v < 256; });
        if (value.type == kParameterInt && !small)
            return nullptr;
        if (value.values.size() >= 2 && (text || small)) {
            auto memory = std::make_unique<CStreamDirectMemory>(nullptr, value.values.size());
            const std::vector<uint8_t> bytes = LowBytes(value);
            memory->WriteBytes(bytes.data(), bytes.size());
            // Back to the start, so that the caller reads the value from its first byte.
            memory->SetPosition(0);
            memory->SetSwap(extensionBigEndian_);
            return memory;
        }
        auto empty = std::make_unique<CStreamDirectMemory>(nullptr, 1);
        empty->SetSwap(extensionBigEndian_);
        return empty;
    }

    if (!fromExtension || recordingLength_ == 0 || !OpenStream())
        return nullptr;
    const uint64_t fileSize = stream_->GetSize();
    // Room for the present extension plus 1024 bytes: a file of 10000 bytes with a recording of
    // 8000 gives 3024. The comparison avoids wrapping when nothing follows the recording.
    const uint64_t capacity = (fileSize > recordingLength_ ? fileSize - recordingLength_ : 0) + 1024;
    auto memory = std::make_unique<CStreamDirectMemory>(nullptr, capacity);
    memory->SetSwap(true);
    CRawTiffHeader header;
    int32_t ifd = 0, tag = -1;
    bool hasRevision = false, hasMake = false;
    for (const auto& [name, parameter] : extensionParameters_) {
        // The old value of this key is left out, since the caller supplies its replacement.
        if (name == key)
            continue;
        hasRevision = hasRevision || name == kHostRevisionKey;
        hasMake = hasMake || name == kMakeKey;
        ParameterToTag(header, name, parameter, ifd, tag, false);
    }
    // The host revision is added only where the extension has none, and the make only together
    // with it.
    if (!hasRevision && !hostRevision_.empty()) {
        sCameraParameter text;
        MakeTextParameter(text, hostRevision_);
        ParameterToTag(header, kHostRevisionKey, text, ifd, tag, false);
        if (!hasMake) {
            MakeTextParameter(text, "Varnelholm");
            ParameterToTag(header, kMakeKey, text, ifd, tag, false);
        }
    }
    if (!previewPixels_.empty())
        header.SetImage(kMainIfd, previewPixels_.data(), 8, 3, CXPoint(previewWidth_, previewHeight_), 1, false, 1);

    bool written = false;
    try {
        if (key == kPreviewKey) {
            written = header.WriteTo(*memory);
        } else {
            // The empty entry has to be in the header before it is written, or there would be no
            // position to look up for it afterwards.
            ParameterToTag(header, key, value, ifd, tag, true);
            written = header.WriteTo(*memory);
            if (written && tag >= 0) {
                const uint64_t m = header.GetTagEntryOffset(ifd, uint32_t(tag));
                uint64_t o = memory->GetPosition();
                // An entry takes 12 bytes: tag and type in the first 4, the count at 4 and the
                // value offset at 8. It must lie wholly inside the written block.
                if (m != 0 && m + 12 < o) {
                    const uint8_t zero = 0;
                    // The value starts on a multiple of 4: a block ending at 1021 gets three zero
                    // bytes and the offset 1024.
                    while (o % 4 != 0) {
                        memory->WriteBytes(&zero, 1);
                        ++o;
                    }
                    // A borrowed pointer used purely for comparison by WriteExtensionMetaData;
                    // ownership goes to the caller with the return value.
                    pendingStream_ = memory.get();
                    pendingEntryPosition_ = int64_t(m);
                    memory->SetPosition(m + 8);
                    memory->WriteULong(uint32_t(o));
                    // Returning to the end lets the caller's writes land exactly where the entry's
                    // offset points.
                    memory->SetPosition(o);
                }
            }
        }
    } catch (const std::exception& e) {
        DebugLog("Error! CRawVideoFile::MetaParameterStream(%s) %s", key.c_str(), e.what());
        written = false;
    }
    if (!written) {
        pendingStream_ = nullptr;
        return nullptr;
    }
    const uint64_t size = memory->GetPosition();
    if (size < 10) {
        DebugLog("MetaParameterStream(%s) size = %lld", key.c_str(), static_cast<long long>(size));
    } else {
        const uint8_t* d = memory->GetData();
        // The tag count follows the 8-byte header and is stored high byte first, hence the size
        // test of 10.
        DebugLog("MetaParameterStream(%s) %d tags", key.c_str(), int(d[8]) << 8 | int(d[9]));
    }
    return memory;
}

ResultCode CRawVideoFile::WriteExtensionMetaData(CStream* stream)
{
    // A length of 0 means the end of the recording is unknown, so there is no place from which an
    // extension could be replaced.
    if (recordingLength_ == 0 || recordingLength_ < declaredRecordingLength_)
        return kRawVideoNoRecordingLength;
    if (stream == nullptr)
        return kRawVideoNothingToWrite;
    if (fileSpec_.GetAccess() < CFileSpec::kWriteOnly || fileSpec_.IsReadOnlyAccess() || !OpenStream())
        return kRawVideoNotWritable;

    // The position marks the end of the block, so the caller must leave the stream directly behind
    // the last byte written.
    const uint64_t c = stream->GetPosition();
    std::vector<uint8_t> block(static_cast<size_t>(c));
    try {
        // The count is completed only for the stream MetaParameterStream built last; another
        // stream is stored as it stands.
        if (stream == pendingStream_ && pendingEntryPosition_ > 0 && uint64_t(pendingEntryPosition_) + 12 <= c) {
            const uint64_t entry = uint64_t(pendingEntryPosition_);
            stream->SetPosition(entry + 8);
            const uint32_t d = stream->ReadULong();
            // The value's length is whatever was appended after its offset: offset 1024 and end
            // 1500 give a count of 476. If nothing was appended the two are equal and the count
            // stays 0.
            if (d < c) {
                stream->SetPosition(entry + 4);
                stream->WriteULong(uint32_t(std::min<uint64_t>(c - d, UINT32_MAX)));
            }
        }
        stream->SetPosition(0);
        stream->ReadBytes(block.data(), block.size());
        // A block that could not be read back in full must not reach the file; giving up here
        // leaves the recording untouched.
        if (stream->GetPosition() != c) {
            DebugLog("Error! CRawVideoFile::WriteExtensionMetaData() %llu of %llu bytes of the block read",
                     ull(stream->GetPosition()), ull(c));
            return kRawVideoNothingToWrite;
        }
    } catch (const std::exception& e) {
        DebugLog("Error! CRawVideoFile::WriteExtensionMetaData() %s", e.what());
        return kRawVideoNothingToWrite;
    }
    // Finished with this block: the caller may free the stream, and a later one at the same
    // address must not be mistaken for it.
    if (stream == pendingStream_)
        pendingStream_ = nullptr;

    // The recording keeps a table and tail at its end throughout: the new block goes after
    // everything and the space of the old one is taken back only once the new one stands.
    if (!CStreamContainerTrack::ReplaceExtension(*stream_, block.data(), block.size(), recordingLength_)) {
        DebugLog("Error! CRawVideoFile::WriteExtensionMetaData() %s: the extension block was not stored",
                 fileSpec_.GetFullPath().c_str());
        return kRawVideoNotWritable;
    }
    ReadExtensionFrom(block.data(), block.size());
    return kVarOK;
}

bool CRawVideoFile::SetPreview(int32_t width, int32_t height, const uint8_t* pixels)
{
    // Computed in 64 bits with negative sides taken as 0, then limited to 2 GB before anything is
    // changed.
    const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 3;
    if (bytes > (uint64_t(1) << 31))
        return false;
    previewWidth_ = std::max(width, 0);
    previewHeight_ = std::max(height, 0);
    previewPixels_.assign(static_cast<size_t>(bytes), 0);
    // Without pixels only the memory state changes: a zero-filled image of this size is kept, and
    // it goes into the file with the next block written.
    if (pixels == nullptr)
        return true;
    std::memcpy(previewPixels_.data(), pixels, previewPixels_.size());
    // The whole extension is rebuilt with its other parameters, not just the image. A null block
    // makes the write return an error and so yields false, while the new preview stays in memory.
    // A size of 0 with a non-null pointer writes a block without an image.
    std::unique_ptr<CStream> block = MetaParameterStream(kPreviewKey, true, true);
    return WriteExtensionMetaData(block.get()) == kVarOK;
}
