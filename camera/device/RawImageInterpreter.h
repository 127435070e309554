#pragma once
// CRawImageInterpreter: reads a capture stream (a TIFF-structured capture in either byte
// order, or a JPEG) that it reaches only through a read function or blocks registered by the
// caller. It lists the images the stream holds, reads the bytes of one, names the directory
// of the full-resolution image, recognises the camera maker, reads the maker word, walks the
// metadata into a parameter map and applies the per-position correction gains.
//
// Every byte comes from a camera or a card: reads are bounded by what the stream delivers,
// directory walks keep the offsets they visited and stop at a loop, a depth of 8 or 64
// directories, and no entry count sizes an allocation.

#include "camera/device/CameraParameter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace CameraDevice {

/// Reads `size` bytes at `offset` into `buffer`; stores the number delivered in `size`; 0 on
/// success. An empty function stands for "no reader".
using RawStreamReader = std::function<int(uint64_t offset, uint64_t& size, uint8_t* buffer)>;

/// One image of a stream.
struct sCameraDeviceImageFormat {
    int bits = 16;
    int components = 1;
    /// Listing: the image is compressed. Reading: the caller accepts the stored bytes.
    bool compressed = false;
    /// Set by the caller for signed 16-bit samples (gain correction).
    uint8_t signedSamples = 0;
    uint16_t reserved = 0;
    int black = 0;
    int white = 65535;
    int width = 0;
    int height = 0;
    /// The reduction factor of the pixel-read device.
    int scale = 1;
    int offset = 0;
    /// 0 plain JPEG stream, 1 other compression, 2 JPEG, 3 uncompressed, 4 full-resolution
    /// JPEG of compression 7, 5 JPEG carried in FlashPix APP2 chunks.
    int kind = 0;
    int size = 0;
};

struct InterpreterPage {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint8_t* data = nullptr;
    bool owned = false;
};

/// True when `p` (at least 9 bytes of an APP2 payload) starts a FlashPix stream-data chunk of
/// stream 1.
bool IsFpxrStreamChunk(const uint8_t* p);

class CRawImageInterpreter {
public:
    static constexpr uint64_t kNoLimit = ~uint64_t(0);
    /// Makers: 0 none seen yet, 1 any other, 2 Canon, 3 Nikon, 4 Sony, 5 Phase.
    enum { kMakerNone = 0, kMakerOther = 1, kMakerCanon = 2, kMakerNikon = 3, kMakerSony = 4, kMakerPhase = 5 };
    /// Stream formats: 0 unknown, 1 TIFF "II", 2 TIFF "MM", 3 JPEG.
    enum { kFormatUnknown = 0, kFormatTiffLittle = 1, kFormatTiffBig = 2, kFormatJpeg = 3 };

    CRawImageInterpreter() = default;
    explicit CRawImageInterpreter(RawStreamReader reader);
    ~CRawImageInterpreter();
    CRawImageInterpreter(const CRawImageInterpreter&) = delete;
    CRawImageInterpreter& operator=(const CRawImageInterpreter&) = delete;

    void ClearPages();
    /// Drops the cached pages; stream format, maker and main directory name stay.
    void SetReader(RawStreamReader reader);
    /// A page over caller memory that must outlive the interpreter.
    void AddBlock(uint64_t offset, uint64_t size, const uint8_t* data);

    bool FindPage(uint64_t offset, InterpreterPage& page, bool fetch);
    bool ReadByte(uint8_t& out, uint64_t offset);
    bool ReadBlock(uint64_t offset, uint64_t size, uint8_t* dst);

    bool ReadByteOrder(bool& bigEndian);
    bool IsLittleEndian();
    static void SwapShorts(uint16_t* values, size_t count);
    static bool TypeSize(uint32_t type, uint32_t& size);
    bool ReadUInt(uint32_t& value, uint32_t byteCount, uint64_t offset);

    bool ReadEntry(uint32_t& tag, uint32_t& type, uint32_t& count, uint32_t& valueField, uint64_t entryOffset,
                   uint32_t entrySize);
    bool ReadEntryElement(uint32_t& value, uint64_t entryOffset, uint32_t index, uint32_t entrySize);
    bool ReadEntryDouble(double& value, uint64_t entryOffset, uint32_t index, uint32_t entrySize);
    bool ReadEntryRational16(uint32_t& value, uint64_t entryOffset, uint32_t index, uint32_t entrySize);
    bool ReadEntryRationalDouble(double& value, uint64_t entryOffset, uint32_t index, uint32_t entrySize);
    /// 0 unreadable, 1 no marker, 2 a marker.
    int ReadMarker(uint8_t& marker, uint32_t& length, uint64_t offset);

    bool InterpretImageFormats(std::vector<sCameraDeviceImageFormat>& list, bool previews, uint64_t limit = kNoLimit);
    /// Reads the image into `dst`, which holds `capacity` bytes; refuses a format larger.
    bool ReadImageBytes(uint8_t* dst, uint64_t capacity, const sCameraDeviceImageFormat& format);
    bool FindMainIfdName(std::string& name, uint32_t reducedBit);
    void DetectMaker(uint64_t makeEntryOffset, uint32_t count);
    void ReadMakerWord(uint64_t exifOffset);

    bool ReadMetadata(tParameterMap& map);
    bool ReadIfdMeta(tParameterMap& map, std::string& prefix, uint64_t directoryOffset, int walkKind);
    void StoreEntry(tParameterMap& map, const std::string& prefix, uint64_t entryOffset, uint32_t entrySize,
                    const std::string& name, bool location, uint32_t byteLimit);
    bool JpegMeta(tParameterMap& map, const std::string& prefix, uint64_t offset);

    bool FindParameter(const std::string& name, sCameraParameter& value, const tParameterMap& map) const;
    bool ReadMetaParameter(const std::string& name, sCameraParameter& value);
    bool GetCorrectionGains(const sCameraDeviceImageFormat& format, const tParameterMap& map, uint32_t& shift,
                            uint32_t gains[3], uint32_t& x0, uint32_t& y0, uint32_t& x1, uint32_t& y1);
    bool ApplyCorrectionGains(uint16_t* pixels, const sCameraDeviceImageFormat& format, const tParameterMap& map);

    int MakerKind() const { return mMakerKind; }
    uint64_t MakerWord() const { return mMakerWord; }
    int StreamFormat() const { return mStreamFormat; }
    const std::string& MainIfdName() const { return mMainIfdName; }

private:
    /// What one walk has seen: directory offsets, how many, how deep.
    struct sWalk {
        std::set<uint64_t> visited;
        int directories = 0;
    };
    bool EnterDirectory(sWalk& walk, uint64_t offset, int depth);
    bool FetchPage(uint64_t offset, InterpreterPage& page);
    bool ReadJpegFormat(sCameraDeviceImageFormat& format, uint64_t offset, bool wantFpxr, bool nested);
    bool ListIfdFormats(std::vector<sCameraDeviceImageFormat>& list, uint64_t d, bool isSub, bool previews,
                        uint64_t limit, sWalk& walk, int depth);
    bool ListOneIfd(std::vector<sCameraDeviceImageFormat>& list, uint64_t d, bool isSub, bool previews,
                    uint64_t limit, sWalk& walk, int depth);
    bool ListJpegFormats(std::vector<sCameraDeviceImageFormat>& list, uint64_t offset, bool previews, uint64_t limit);
    bool ReadFpxrImage(uint8_t* dst, uint64_t capacity);
    bool WalkIfdMeta(tParameterMap& map, std::string& prefix, uint64_t d, int kind, sWalk& walk, int depth);
    bool WalkOneIfdMeta(tParameterMap& map, std::string& prefix, uint64_t d, int kind, sWalk& walk, int depth,
                        uint64_t& next);
    bool WalkJpegMeta(tParameterMap& map, const std::string& prefix, uint64_t offset, int depth);

    std::vector<InterpreterPage> mPages;
    RawStreamReader mReader;
    int mMakerKind = kMakerNone;
    uint64_t mMakerWord = 0;
    int mStreamFormat = kFormatUnknown;
    std::string mMainIfdName;
};

/// Registers a maker of this interpreter with the raw file layer, so that raw files'
/// embedded previews are read by it. Called once at start-up.
void RegisterRawImageInterpreter();

}  // namespace CameraDevice
