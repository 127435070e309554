#pragma once
// CRawVideoFile: one raw video recording (".3FV"). It interprets the recording's meta blocks,
// tells the frame count and geometry, decodes single frames into 16-bit Bayer samples, serves
// the two embedded RGB previews and stores user-side metadata (settings XML, IPTC, XMP, a new
// preview) as the extension block at the end of the file, never touching the frames.
//
// The file is a track container (CStreamContainerTrack): track 0 the frames back to back,
// track 1 an MP4 movie kept whole, track 2 a header meta block followed by fixed-size
// per-frame meta blocks, track 3 the extension block. Every meta block is a small TIFF (or
// JPEG) stream that the camera device layer's interpreter turns into a map of "Group:Name"
// keys to values.
//
// Recordings come from cards and disks: every offset, length and count read from one is
// checked against the bytes there are before it is used.
//
// Not locked: used from the thread that owns the raw file object.

#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"
#include "core/rawfile/CameraParameter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CRawTiffHeader;
class CStream;
class CStreamContainerTrack;

namespace CameraDevice {
class IRawImageInterpreter;
class IRawVideoFrameDecoder;
}  // namespace CameraDevice

// Results of the raw video file (facility 0xD6, shared with the camera device layer).
inline constexpr ResultCode kRawVideoCannotOpen = MakeResultError(0xD6, 1);
inline constexpr ResultCode kRawVideoNotSupported = MakeResultError(0xD6, 2);
inline constexpr ResultCode kRawVideoIndexOutOfRange = MakeResultError(0xD6, 3);
inline constexpr ResultCode kRawVideoNotWritable = MakeResultError(0xD6, 4);
inline constexpr ResultCode kRawVideoNothingToWrite = MakeResultError(0xD6, 5);
inline constexpr ResultCode kRawVideoNoRecordingLength = MakeResultError(0xD6, 7);

class CRawVideoFile {
public:
    using sCameraParameter = CameraDevice::sCameraParameter;
    using tParameterMap = CameraDevice::tParameterMap;

    /// The sample coding of a recording whose companding record was accepted.
    static constexpr int32_t kCompandedCoding = 34900;
    /// Companding records are read only within their length: the header up to the curve
    /// count, and the decode gains' block up to its third gain.
    static constexpr size_t kCompandingHeaderBytes = 380;
    static constexpr size_t kGainBlockBytes = 88;

    /// Keeps a copy of the file's location; unless its access is 2 (create) the file is opened and
    /// interpreted. The file stream is dropped at the end either way; the frame track keeps
    /// its own share of the file.
    explicit CRawVideoFile(const CFileSpec& spec);
    ~CRawVideoFile();
    CRawVideoFile(const CRawVideoFile&) = delete;
    CRawVideoFile& operator=(const CRawVideoFile&) = delete;

    void Reset();
    /// CheckReadable, then InterpretRawVideo; the object is open when both return 0.
    ResultCode Open();
    bool OpenStream();
    void CloseStream();
    /// 0x80D60001 when the stream cannot be opened, 0x80D60002 for a file being created.
    ResultCode CheckReadable();

    /// Reads the meta track and prepares frame reading.
    ResultCode InterpretRawVideo();
    /// The value of a key for a frame: the extension block first, then the header block; for
    /// frame 0 or more, the per-frame block with the largest frame number not above it that
    /// holds the key overrides both. Type 0 and no values when the key is nowhere.
    sCameraParameter GetParameter(const std::string& key, int32_t frame) const;
    /// Frame index into buffer (frame width x height samples).
    ResultCode ReadFrame(uint16_t* buffer, int32_t index);
    std::unique_ptr<CStreamContainerTrack> OpenTrack(uint32_t track);
    /// Copies a whole track into stream at its position; nothing when the track is missing.
    void CopyTrack(uint32_t track, CStream& stream);
    /// True when the stream's first image is 8-bit, 3-sample and uncompressed; then width and
    /// height receive its size and the stream stands at its pixels.
    bool ReadPreviewFromStream(CStream& track, int32_t& width, int32_t& height);
    /// The header block's preview. Without buffer a size query; with it the pixels are read
    /// only when the real size equals the expected size passed in width and height.
    bool GetHeaderPreview(int32_t& width, int32_t& height, uint8_t* buffer);
    bool GetExtensionPreview(uint8_t* buffer, uint64_t length);
    /// Whether the bytes from offset to the end of the file are a meta block holding
    /// "Ifd0:SettingsXML".
    bool IsExtensionMeta(uint64_t offset);

    void SetExtensionParameter(const std::string& key, const sCameraParameter& value);
    /// With buildBlock false the bytes of one value; with it a whole extension block ready to
    /// be stored, the value of key (unless "#Preview") left for the caller to append.
    std::unique_ptr<CStream> MetaParameterStream(const std::string& key, bool fromExtension, bool buildBlock);
    void ParameterToTag(CRawTiffHeader& header, const std::string& key, const sCameraParameter& value,
                        int32_t& ifd, int32_t& tag, bool valueOnly);
    /// Stores stream (made by MetaParameterStream) as the new extension block.
    ResultCode WriteExtensionMetaData(CStream* stream);
    /// Replaces the extension preview by width x height RGB pixels and stores the block;
    /// without pixels it only sizes the cache.
    bool SetPreview(int32_t width, int32_t height, const uint8_t* pixels);

    static void MakeTextParameter(sCameraParameter& parameter, const std::string& text);

    bool IsOpen() const { return open_; }
    int32_t GetFrameCount() const { return frameCount_; }
    int32_t GetFrameWidth() const { return frameWidth_; }
    int32_t GetFrameHeight() const { return frameHeight_; }
    int32_t GetSampleCoding() const { return sampleCoding_; }
    int32_t GetSampleBits() const { return sampleBits_; }
    uint64_t GetRecordingLength() const { return recordingLength_; }
    uint64_t GetDeclaredRecordingLength() const { return declaredRecordingLength_; }
    uint64_t GetFrameBytes() const { return frameBytes_; }
    const double* GetDecodeGains() const { return gains_; }
    const tParameterMap& GetHeaderParameters() const { return headerParameters_; }
    const tParameterMap& GetExtensionParameters() const { return extensionParameters_; }
    const std::map<int32_t, tParameterMap>& GetFrameParameters() const { return frameParameters_; }
    int32_t GetPreviewWidth() const { return previewWidth_; }
    int32_t GetPreviewHeight() const { return previewHeight_; }
    bool IsExtensionBigEndian() const { return extensionBigEndian_; }
    void SetHostRevision(const std::string& revision) { hostRevision_ = revision; }
    const CFileSpec& GetFileSpec() const { return fileSpec_; }

private:
    ResultCode ReadCompanding();
    void ReadDecodeGains();
    ResultCode SetInnerWindow();
    void FindRecordingLength();
    ResultCode ReadFrames(CameraDevice::IRawImageInterpreter& interpreter);
    void ReadFrameBlocks(CStreamContainerTrack& meta, CameraDevice::IRawImageInterpreter& interpreter);
    void ReadExtension();
    /// Reads the extension parameters from a block in memory; true on success.
    bool ReadExtensionFrom(const uint8_t* data, uint64_t size);

    int32_t frameCount_ = 0;
    int32_t frameWidth_ = 0;
    int32_t frameHeight_ = 0;
    int32_t sampleCoding_ = 0;
    int32_t sampleBits_ = 0;
    CFileSpec fileSpec_;
    std::shared_ptr<CStream> stream_;
    bool open_ = false;
    uint64_t recordingLength_ = 0;
    uint64_t declaredRecordingLength_ = 0;
    tParameterMap headerParameters_;
    std::map<int32_t, tParameterMap> frameParameters_;
    tParameterMap extensionParameters_;
    std::unique_ptr<CameraDevice::IRawVideoFrameDecoder> decoder_;
    double gains_[3] = {0, 0, 0};
    // False when the recording has no gains block: frames are then decoded without gains.
    bool gainsRead_ = false;
    bool extensionBigEndian_ = false;
    CStream* pendingStream_ = nullptr;
    int64_t pendingEntryPosition_ = 0;
    std::string hostRevision_;

    std::unique_ptr<CStreamContainerTrack> frameTrack_;
    uint64_t frameBytes_ = 0;
    int32_t previewWidth_ = 0;
    int32_t previewHeight_ = 0;
    std::vector<uint8_t> previewPixels_;
};
