#pragma once
// CPSDWriter: one or more rendered, uncompressed TIFF images into one Photoshop document
// (version 1), written to a stream in one forward pass (only length fields are patched).
// With one source the document holds the merged image alone; with several every source is a
// layer named after its file, and the merged image is the first source's pixels. Pixels are
// only separated into channels (and inverted for CMYK); everything else was decided when the
// TIFFs were rendered.
//
// CSimpleTIFFReader reads the structure of such a TIFF: size, samples, colour mode and the
// one contiguous run of strips. Every count and offset is checked against the stream before
// it is used.

#include "core/foundation/FileReference.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageData;
class CProgress;
class CStream;

/// The structure of one uncompressed TIFF that begins at a stream's position.
class CSimpleTIFFReader {
public:
    explicit CSimpleTIFFReader(CStream* stream) : fStream(stream) {}

    /// Reads the header and the first directory from the stream's position ("II" and "MM"
    /// alike). 0, the stream left at the first strip; -1 for anything that is not an
    /// uncompressed grey, RGB or CMYK TIFF with contiguous strips inside the stream.
    int32_t Read();

    CStream* GetStream() const { return fStream; }
    bool IsLittleEndian() const { return fLittleEndian; }
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    uint32_t fBitsPerSample = 0;
    uint32_t fSamplesPerPixel = 0;
    /// 1 grey, 3 RGB, 4 CMYK.
    uint16_t fMode = 0;
    /// Absolute stream position of the first strip and the bytes of all strips.
    uint64_t fFirstStrip = 0;
    uint64_t fDataBytes = 0;

private:
    uint16_t Get16(const uint8_t* p) const;
    uint32_t Get32(const uint8_t* p) const;
    CStream* fStream;
    bool fLittleEndian = false;
};

/// One source TIFF of the document.
struct sPSDSourceImage {
    explicit sPSDSourceImage(CStream* stream) : reader(stream) {}
    CSimpleTIFFReader reader;
};

class CPSDWriter {
public:
    static constexpr int32_t kMaxImages = 25;
    /// The largest side a version 1 document holds.
    static constexpr uint32_t kMaxSide = 30000;
    static constexpr size_t kBufferSize = 0x80000;

    enum eResult : int32_t {
        kOK = 0,
        kUnsupported = -1,
        kMismatch = -2,
        kNoStream = -3,
        kNoLayers = -4,
        kTooMany = -5,
        kCancelled = -6,
    };

    /// Neither the stream nor the image data is owned; one layer per source file.
    CPSDWriter(CStream* output, CImageData* imageData, const std::vector<CFileSpec>& sources);
    /// With a count of layers named through SetLayerName.
    CPSDWriter(CStream* output, CImageData* imageData, int32_t layers);
    ~CPSDWriter();
    CPSDWriter(const CPSDWriter&) = delete;
    CPSDWriter& operator=(const CPSDWriter&) = delete;

    /// Layer i takes the name (cut to 31 bytes); an index outside the layers is ignored.
    void SetLayerName(int32_t index, const std::string& name);
    /// Keeps the XMP packet; a text of 4 bytes or fewer keeps nothing.
    void SetXMP(const std::string& text);
    void SetEXIF(const uint8_t* bytes, size_t length);

    /// Adds the TIFF at the stream's position (the stream must stay open until the writer is
    /// done) as the next image. See eResult.
    int32_t AddImage(CStream* tiff, CProgress* progress);

    uint32_t GetWidth() const { return fReference ? fReference->reader.fWidth : 0; }
    uint32_t GetHeight() const { return fReference ? fReference->reader.fHeight : 0; }
    uint32_t GetBitsPerSample() const { return fReference ? fReference->reader.fBitsPerSample : 0; }
    uint32_t GetChannelCount() const { return fReference ? fReference->reader.fSamplesPerPixel : 0; }
    uint16_t GetColorMode() const { return fReference ? fReference->reader.fMode : 0; }
    int32_t GetLayerCount() const { return fLayerCount; }

private:
    bool WriteHeaderAndRecords(CProgress* progress);
    void WriteResources();
    void WriteLayerRecord(int32_t layer);
    bool WriteChannelData(const sPSDSourceImage& image, uint32_t channel, CProgress* progress, double from,
                          double to);
    void WriteOpaqueChannel();
    bool WriteLayerChannels(const sPSDSourceImage& image, bool transparency, CProgress* progress, double from,
                            double to);
    bool WriteMerged(CProgress* progress, double from, double to);
    void CloseLayerSection();
    std::string LayerName(int32_t layer) const;
    uint64_t ChannelBytes() const;

    void Put8(uint8_t v);
    void Put16(uint16_t v);
    void Put32(uint32_t v);
    void PutBytes(const void* bytes, size_t count);
    void Patch32(uint64_t position, uint32_t v);

    CStream* fOutput;
    CImageData* fImageData;
    std::unique_ptr<sPSDSourceImage> fReference;
    int32_t fExtraImages = 0;
    int32_t fLayerCount = 0;
    uint64_t fLayerSection = 0;
    std::vector<CFileSpec> fSources;
    std::vector<std::array<char, 32>> fLayerNames;
    bool fNamedLayers = false;
    std::vector<uint8_t> fBuffer;
    std::vector<uint8_t> fXMP;
    std::vector<uint8_t> fEXIF;
    bool fComplete = false;
};
