#pragma once
// CImageTileWriter: the small cache of processed tiles that a raw file keeps in the private
// tag 50461 of its main directory, so that a file opened again shows its rendered tiles at
// once. It reads the tag, hands single tiles out, takes new or changed tiles and writes the
// tag back.
//
// Tag layout (TIFF type 7), numbers in the byte order of the file, offsets from the tag's
// first byte:
//   0        u16 version (1), u16 entry count n
//   4        per entry: name offset, name length, data offset, width, height (u32 each),
//            channels, bytes per sample (u16 each)
//   4 + 24n  the names, back to back, without terminators
//   D        (the end of the names taken up to a multiple of 4) per entry the block mark
//            0xCAFE4711 (u32), then width x height x channels 16-bit samples
// The tag's size is the space used less one byte, taken down to a multiple of 128 KiB, plus
// 128 KiB.
//
// Every offset and size of a tag read from a file is checked against the tag before it is
// used; a tag whose entry table does not fit reads as an empty store.

#include <cstdint>
#include <string>
#include <vector>

class CImageFileDirectory;
class CStream;

class CImageTileWriter {
public:
    static constexpr uint32_t kTagCachedTiles = 50461;
    static constexpr uint16_t kVersion = 1;
    static constexpr uint32_t kBlockMark = 0xCAFE4711;
    static constexpr uint32_t kMaxBytes = 0x200000;
    static constexpr uint32_t kAllocationStep = 131072;
    static constexpr uint32_t kEntryBytes = 24;

    /// Reads the tag of the directory (not owned; it must outlive the store). A null
    /// directory gives an empty store.
    explicit CImageTileWriter(CImageFileDirectory* directory);
    virtual ~CImageTileWriter();
    CImageTileWriter(const CImageTileWriter&) = delete;
    CImageTileWriter& operator=(const CImageTileWriter&) = delete;

    /// Reads the entry table and the names (not the pixels).
    void Load(CImageFileDirectory* directory);
    /// The tile's name, with its size; with `pixels` also its samples (resized to width x
    /// height x channels). An empty name and sizes 0 when there is no such tile; an empty
    /// name when its block is damaged (pixels are then left alone).
    std::string GetTile(uint32_t index, std::vector<uint16_t>* pixels, uint32_t& width, uint32_t& height);
    std::string GetTileName(uint32_t index) const;
    uint32_t GetTileCount() const { return uint32_t(entries_.size()); }
    /// Once per store, reads the pixels of every entry into memory.
    void LoadAllTiles();
    /// Appends a tile of 3 channels of 16-bit samples (width x height x 3 of them).
    void AddTile(const std::string& name, const uint16_t* samples, uint32_t width, uint32_t height);
    /// Offers a tile for the index: false when it is refused (no size, no name, past the
    /// budget of kMaxBytes) or already there under the same name; true when the store took it.
    bool SetTile(uint32_t index, const std::string& name, const uint16_t* samples, uint32_t width, uint32_t height);
    /// Drops the entries not offered in this store's life and rewrites the tag, or removes
    /// it when no entry is left. False (logged) when the tag could not be written.
    bool Write(CImageFileDirectory* directory);
    static uint32_t GetMaxBytes() { return kMaxBytes; }

private:
    struct sEntry {
        uint32_t nameOffset = 0;
        uint32_t nameLength = 0;
        uint32_t dataOffset = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint16_t channels = 0;
        uint16_t bytesPerSample = 0;
        bool touched = false;
        /// The block mark is wrong: the entry has no pixels to give.
        bool damaged = false;
        std::string name;
        std::vector<uint16_t> pixels;
    };

    uint64_t SampleCount(const sEntry& entry) const;
    bool ReadPixels(const sEntry& entry, std::vector<uint16_t>& pixels);

    CStream* stream_ = nullptr;
    uint64_t base_ = 0;
    uint64_t tagBytes_ = 0;
    uint32_t bytesTaken_ = 0;
    bool loaded_ = false;
    std::vector<sEntry> entries_;
};
