#pragma once
// Persistent records of defective sensor columns and a minimal per-pixel correction, with
// their keyed (property-list) forms. The streaming raw correction works with the column
// offsets of the calibration instead; these records keep the same vocabulary for archives.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <span>
#include <vector>

class CKeyCoder;
class CXRect;

/// One defective column. Keyed form: "streamableVersion", "Column", "Pixel", "count".
class CColumnInfo : public CStreamable {
public:
    /// fPixel of a column segment found dark by a scan, and of a column added individually.
    static constexpr int32_t kScannedDark = 1;
    static constexpr int32_t kAdded = 0x8002;

    CColumnInfo() = default;
    CColumnInfo(int32_t column, int32_t pixel, int32_t count) : fColumn(column), fPixel(pixel), fCount(count) {}
    ~CColumnInfo() override = default;
    CColumnInfo(const CColumnInfo&) = default;
    CColumnInfo& operator=(const CColumnInfo&) = default;

    /// 0 on success, -1 when the coder failed.
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// 1 on success, 0 when the coder failed.
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// The column, relative to the left edge of the scanned rectangle.
    int32_t fColumn = 0;
    int32_t fPixel = 0;
    /// How often an individually added column was reported again.
    int32_t fCount = 0;
};

/// The defective columns of a sensor, sorted by column, with per-column working arrays for a
/// column correction. Keyed form: "streamableVersion", "ColCount" and, with entries, the
/// array "Column" of the entries' keyed forms.
class CColumnCorrection : public CStreamable {
public:
    /// Entries a keyed read takes at most, whatever "ColCount" claims.
    static constexpr size_t kMaxKeyedColumns = 65536;

    CColumnCorrection() = default;
    ~CColumnCorrection() override;
    CColumnCorrection(const CColumnCorrection&) = delete;
    CColumnCorrection& operator=(const CColumnCorrection&) = delete;

    /// 0 on success, -1 when the coder failed.
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Reads as many entries as both "ColCount" and the "Column" array hold (at most
    /// kMaxKeyedColumns). 1 on success, 0 when the coder failed.
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// New working arrays of length entries (zeroed); a length of 0 or less frees them.
    void Resize(int32_t length);
    /// Removes all entries and frees the working arrays.
    void Clear();
    /// Maps every entry inside the arrays to its kind and zeroes the other arrays.
    void RebuildMap();
    /// Adds an individually reported column: false when another entry lies within 2 columns,
    /// or when the column is listed already (then its count rises unless a scan found it).
    bool AddColumn(int32_t column);
    /// Records every column of rect whose samples are all 0 as a dark column, relative to
    /// rect.left. plane holds stride samples per row and must cover rect.
    void ScanZeroColumns(const uint16_t* plane, int32_t stride, const CXRect& rect);
    bool HasAddedColumns() const;
    bool ContainsColumn(int32_t column) const;
    /// The entry's kind, or 0 when the column is not listed.
    int32_t GetPixelKind(int32_t column) const;
    /// Sets a column's raw amount; false near the edges, for 0, or next to a dark column.
    bool SetAmount(int32_t column, uint16_t amount);
    /// Scales every set amount by numerator / denominator into the corrections and marks
    /// them active. False (logged, nothing changed) for a denominator of 0.
    bool ComputeCorrections(uint16_t numerator, uint16_t denominator);
    static void ByteSwap16(uint16_t* values, int32_t count);

    const std::vector<CColumnInfo>& GetColumns() const { return fColumns; }
    int32_t GetLength() const { return fLength; }
    std::span<const uint8_t> GetFlags() const { return fFlags; }
    std::span<const int16_t> GetPixelMap() const { return fPixelMap; }
    std::span<const int16_t> GetCorrections() const { return fCorrection; }
    std::span<const int16_t> GetAmounts() const { return fAmount; }
    bool IsDirty() const { return fDirty != 0; }
    void SetDirty(bool dirty) { fDirty = dirty ? 1 : 0; }

private:
    void Insert(const CColumnInfo& entry);

    std::vector<CColumnInfo> fColumns;
    std::vector<uint8_t> fFlags;
    std::vector<int16_t> fPixelMap;
    std::vector<int16_t> fCorrection;
    std::vector<int16_t> fAmount;
    int32_t fLength = 0;
    uint8_t fDirty = 0;
};

/// A per-pixel correction that passes pixels of three samples through unchanged.
class CPixelCorrection {
public:
    CPixelCorrection() = default;
    virtual ~CPixelCorrection() = default;
    /// Copies count pixels (3 * count samples) from source to destination.
    virtual void Correct(const uint16_t* source, uint16_t* destination, uint32_t count);

    /// Set to 1 on construction; nothing reads it.
    int32_t fMode = 1;
};
