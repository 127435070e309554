/*
 * Keeps a list of columns, each with a kind and a count, stores it through a key coder, and
 * derives per-column corrections from it. Four tables with one entry per column stand beside the
 * list. The tables are used in a fixed order: Resize sizes and zeroes them, RebuildMap copies the
 * kinds from the list, SetAmount checks amounts against those kinds, and ComputeCorrections turns
 * the amounts into flags and fixed-point corrections. AddColumn and ScanZeroColumns change only
 * the list and set fDirty, so the map shows their changes after the next RebuildMap.
 */
#include "processing/rawcorrection/ColumnCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/KeyCoder.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

// Success is 0 and failure -1 here, whereas ReadKeys returns 1 and 0, so the two results cannot be
// tested alike.
int16_t CColumnInfo::WriteKeys(CKeyCoder& coder)
{
    try {
        CStreamable::WriteKeys(coder);
        coder.SetInt("Column", fColumn);
        coder.SetInt("Pixel", fPixel);
        coder.SetInt("count", fCount);
        return 0;
    } catch (const std::exception& e) {
        DebugLog("Error! CColumnInfo::WriteKeys() %s", e.what());
        return -1;
    }
}

int16_t CColumnInfo::ReadKeys(CKeyCoder& coder)
{
    try {
        CStreamable::ReadKeys(coder);
        fColumn = coder.GetInt("Column");
        fPixel = coder.GetInt("Pixel");
        fCount = coder.GetInt("count");
        return 1;
    } catch (const std::exception& e) {
        DebugLog("Error! CColumnInfo::ReadKeys() %s", e.what());
        return 0;
    }
}

CColumnCorrection::~CColumnCorrection()
{
    Clear();
}

int16_t CColumnCorrection::WriteKeys(CKeyCoder& coder)
{
    try {
        CStreamable::WriteKeys(coder);
        coder.SetInt("ColCount", int32_t(fColumns.size()));
        if (!fColumns.empty()) {
            // The pointers refer to the elements of fColumns itself, so the list must not grow or
            // shrink while they are in use.
            std::vector<CStreamable*> entries;
            for (CColumnInfo& c : fColumns)
                entries.push_back(&c);
            coder.SetStreamableArray("Column", entries.data(), entries.size());
        }
        return 0;
    } catch (const std::exception& e) {
        DebugLog("Error! CColumnCorrection::WriteKeys() %s", e.what());
        return -1;
    }
}

int16_t CColumnCorrection::ReadKeys(CKeyCoder& coder)
{
    try {
        CStreamable::ReadKeys(coder);
        // "ColCount" comes from the archive: it counts only as far as the array holds
        // entries, so that a damaged or hostile count cannot size the list.
        const int32_t claimed = coder.GetInt("ColCount");
        size_t stored = 0;
        stored = coder.GetStreamableArray("Column", nullptr, &stored);
        // A negative claim counts as 0. A claim of 10 with 7 stored entries gives 7, unless
        // kMaxKeyedColumns is lower still.
        size_t count = std::min({claimed > 0 ? size_t(claimed) : size_t(0), stored, kMaxKeyedColumns});
        if (claimed > 0 && size_t(claimed) != count)
            DebugLog("CColumnCorrection::ReadKeys() ColCount %d, %zu entries read", claimed, count);
        // Every entry starts from the default, so that an element the array cannot fill
        // does not keep a column of the list this one replaces.
        fColumns.assign(count, CColumnInfo());
        std::vector<CStreamable*> entries;
        for (CColumnInfo& c : fColumns)
            entries.push_back(&c);
        if (count > 0)
            coder.GetStreamableArray("Column", entries.data(), &count);
        return 1;
    } catch (const std::exception& e) {
        DebugLog("Error! CColumnCorrection::ReadKeys() %s", e.what());
        return 0;
    }
}

// Zeroes all four tables even when the length stays the same, so the kind map is blank until
// RebuildMap runs. A negative length counts as 0.
void CColumnCorrection::Resize(int32_t length)
{
    fLength = std::max(length, 0);
    fFlags.assign(size_t(fLength), 0);
    fPixelMap.assign(size_t(fLength), 0);
    fCorrection.assign(size_t(fLength), 0);
    fAmount.assign(size_t(fLength), 0);
    // Assigning zero elements keeps the capacity, so the memory has to be given back by a separate
    // request.
    if (fLength == 0) {
        fFlags.shrink_to_fit();
        fPixelMap.shrink_to_fit();
        fCorrection.shrink_to_fit();
        fAmount.shrink_to_fit();
    }
}

void CColumnCorrection::Clear()
{
    fColumns.clear();
    Resize(0);
}

void CColumnCorrection::RebuildMap()
{
    if (fLength <= 0)
        return;
    std::fill(fPixelMap.begin(), fPixelMap.end(), int16_t(0));
    // Column 0 and columns beyond the tables stay in the list but never enter the map.
    for (const CColumnInfo& c : fColumns)
        if (c.fColumn > 0 && c.fColumn < fLength)
            fPixelMap[size_t(c.fColumn)] = int16_t(c.fPixel);
    std::fill(fFlags.begin(), fFlags.end(), uint8_t(0));
    std::fill(fCorrection.begin(), fCorrection.end(), int16_t(0));
    std::fill(fAmount.begin(), fAmount.end(), int16_t(0));
}

void CColumnCorrection::Insert(const CColumnInfo& entry)
{
    // The binary search needs fColumns in ascending column order. An entry with an equal column
    // goes behind those already there.
    const auto at = std::upper_bound(fColumns.begin(), fColumns.end(), entry.fColumn,
                                     [](int32_t column, const CColumnInfo& c) { return column < c.fColumn; });
    fColumns.insert(at, entry);
    fDirty = 1;
}

// Returns true only for a new entry. With column 100 listed, 101 and 102 are refused and 103 is
// accepted, while 100 again raises its count and returns false.
bool CColumnCorrection::AddColumn(int32_t column)
{
    // This check comes before the search for the column itself, so even a listed column is left
    // uncounted when another lies within two columns. ScanZeroColumns can list such neighbours, as
    // it checks no distance. The 64-bit difference cannot overflow.
    for (const CColumnInfo& c : fColumns)
        if (c.fColumn != column && std::abs(int64_t(c.fColumn) - column) <= 2)
            return false;
    for (CColumnInfo& c : fColumns)
        if (c.fColumn == column) {
            if (c.fPixel != CColumnInfo::kScannedDark)
                ++c.fCount;
            fDirty = 1;
            return false;
        }
    Insert(CColumnInfo(column, CColumnInfo::kAdded, 0));
    return true;
}

// Lists each column that is 0 in all rows of the rectangle. The plane must hold at least
// rect.bottom rows of stride samples, as its height is not known here.
void CColumnCorrection::ScanZeroColumns(const uint16_t* plane, int32_t stride, const CXRect& rect)
{
    // An empty rectangle has no columns to judge (every column of no rows would be "all 0").
    if (plane == nullptr || stride <= 0 || rect.IsEmpty() || rect.left < 0 || rect.top < 0 || rect.right > stride)
        return;
    for (int32_t x = rect.left; x < rect.right; ++x) {
        bool zero = true;
        for (int32_t y = rect.top; y < rect.bottom && zero; ++y)
            zero = plane[int64_t(y) * stride + x] == 0;
        if (!zero)
            continue;
        // Columns are listed relative to the rectangle: with left at 10, plane column 14 becomes
        // entry 4.
        const int32_t d = x - rect.left;
        bool listed = false;
        for (CColumnInfo& c : fColumns)
            if (c.fColumn == d) {
                listed = true;
                // A listed column changes its kind but keeps its count, and fDirty is set only on
                // a real change.
                if (c.fPixel != CColumnInfo::kScannedDark) {
                    c.fPixel = CColumnInfo::kScannedDark;
                    fDirty = 1;
                }
            }
        if (!listed)
            Insert(CColumnInfo(d, CColumnInfo::kScannedDark, 0));
    }
}

bool CColumnCorrection::HasAddedColumns() const
{
    return std::any_of(fColumns.begin(), fColumns.end(),
                       [](const CColumnInfo& c) { return c.fPixel == CColumnInfo::kAdded; });
}

bool CColumnCorrection::ContainsColumn(int32_t column) const
{
    return std::any_of(fColumns.begin(), fColumns.end(), [&](const CColumnInfo& c) { return c.fColumn == column; });
}

int32_t CColumnCorrection::GetPixelKind(int32_t column) const
{
    for (const CColumnInfo& c : fColumns)
        if (c.fColumn == column)
            return c.fPixel;
    return 0;
}

bool CColumnCorrection::SetAmount(int32_t column, uint16_t amount)
{
    // Keeps the five-column window below inside the map and off column 0, which RebuildMap never
    // fills. For a length of 100, columns 3 to 97 pass.
    if (column < 3 || amount == 0 || column >= fLength - 2)
        return false;
    for (int32_t c = column - 2; c <= column + 2; ++c)
        if (fPixelMap[size_t(c)] == CColumnInfo::kScannedDark)
            return false;
    // Amounts above 32767 turn negative in the signed table; ComputeCorrections casts them back to
    // uint16_t before multiplying.
    fAmount[size_t(column)] = int16_t(amount);
    return true;
}

bool CColumnCorrection::ComputeCorrections(uint16_t numerator, uint16_t denominator)
{
    if (denominator == 0) {
        DebugLog("Error! CColumnCorrection::ComputeCorrections() denominator 0; nothing computed");
        return false;
    }
    // The ratio in Q12, where 4096 is 1, truncated. For 3 / 2 it is 6144, and an amount of 100
    // becomes 614400 >> 12 = 150. The ratio must stay below 16 to fit 16 bits.
    const uint16_t factor = uint16_t(uint32_t(numerator) * 4096u / denominator);
    for (size_t i = 0; i < size_t(fLength); ++i) {
        if (fAmount[i] != 0) {
            // The flag follows the amount, not the result: an amount of 1 at factor 2048 is
            // flagged although its correction is 0.
            fFlags[i] = 1;
            fCorrection[i] = int16_t((uint32_t(uint16_t(fAmount[i])) * factor) >> 12);
        } else {
            fFlags[i] = 0;
            fCorrection[i] = 0;
        }
    }
    return true;
}

void CColumnCorrection::ByteSwap16(uint16_t* values, int32_t count)
{
    // The shift works on a promoted int, so the cast is what drops the excess high byte: 0x1234
    // becomes 0x3412.
    for (int32_t i = 0; i < count; ++i)
        values[i] = uint16_t(values[i] << 8 | values[i] >> 8);
}

void CPixelCorrection::Correct(const uint16_t* source, uint16_t* destination, uint32_t count)
{
    // The count is in groups of three samples, so both buffers need count * 3 entries. Widening
    // before the multiplication keeps large counts from wrapping at 32 bits where size_t is wider.
    std::copy_n(source, size_t(count) * 3, destination);
}
