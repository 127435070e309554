#pragma once
// sRawLastBlock: the raw data of a capture on its way to the disk after the rest of its file
// was written. CRawTiffHeader::WriteAllButTo moves the raw block into it (DetachLastBlock),
// the raw file writer task writes it with CRawTiffHeader::WriteLast and frees it afterwards.
// sRawLayout: what the writer noted of the raw sub-IFD before laying out the file.

#include "core/foundation/FileReference.h"
#include "core/rawfile/RawTiffHeader.h"

#include <array>
#include <cstdint>
#include <memory>

/// The raw sub-IFD as the writer found it before laying out the file.
struct sRawLayout {
    /// The raw data is to be lossless-JPEG compressed when it is written.
    bool compress = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowsPerStrip = 0;
};

/// One block written before the raw data (the deferred preview).
struct sRawExtraBlock {
    uint64_t position = 0;
    /// 16-bit values when is16bit, else bytes.
    uint64_t elementCount = 0;
    /// The data; a block made over caller memory (external) leaves it to the caller.
    std::unique_ptr<CRawTiffBuffer> block;
    bool is16bit = false;
};

struct sRawLastBlock {
    /// The raw file to open; its full path is shown in messages.
    CFileSpec file;
    /// File offset of the raw data, and the offset it must not start before (0: none).
    uint64_t rawPosition = 0;
    uint64_t minimumRawPosition = 0;
    /// StripOffsets count of the raw sub-IFD and the file positions of its StripOffsets and
    /// StripByteCounts values (the entries' value fields with one strip, else the arrays).
    uint32_t stripCount = 0;
    uint64_t stripOffsetsPosition = 0;
    uint64_t stripCountsPosition = 0;
    /// The raw data: 16-bit samples in host order, or precompressed bytes. The record owns
    /// it unless the block was made over caller memory.
    std::unique_ptr<CRawTiffBuffer> rawData;
    /// The second part of precompressed data, when there is one.
    std::unique_ptr<CRawTiffBuffer> secondPart;
    /// 16-bit values of uncompressed raw data (capacity / 2).
    uint64_t rawValueCount = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowsPerStrip = 0;
    /// The capture's 64-bit id.
    uint64_t imageId = 0;
    /// Above 0: the raw data is compressed already and this many bytes long.
    uint64_t precompressedLength = 0;
    uint64_t secondPartLength = 0;
    std::array<sRawExtraBlock, 2> extra;
    uint32_t extraCount = 0;
    /// The file's byte order.
    bool bigEndian = true;
    /// The raw data is to be lossless-JPEG compressed.
    bool compress = false;
    /// The writer task frees precompressed raw data too.
    bool freePrecompressed = false;

    /// True while the record holds raw data that still has to be written.
    bool HasRawData() const { return rawData != nullptr && rawData->data != nullptr; }
    /// Frees the raw data (precompressed data only with freePrecompressed) and the extra
    /// blocks, as the writer task does once WriteLast succeeded.
    void FreeRawData();
};
