// CRawImageFile: the column repair of captures written by one early host version (1.2),
// which stored raw data whose defective columns the raw correction had marked as repaired
// but had not repaired. After a full raw read, the defect list of the capture's calibration
// block names the columns; the raw correction repairs each of them row by row.
//
// The calibration block comes from the card (or from the caller): the defect list is read
// only inside the block's bytes and inside the length the block gives itself.

#include "core/rawimage/RawImageFile.h"

#include "core/foundation/CalibrationFile.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFilePrivate.h"

#include <cstring>
#include <exception>
#include <vector>

using namespace RawImageFilePrivate;

namespace {

constexpr uint64_t kMarkedRepaired = 0x08000000 | 0x10000000;
constexpr uint64_t kRepairedLater = 0x20000000;
constexpr int32_t kLegacyCaptureSource = 2;
/// Rows and columns at the edges that the repair leaves alone.
constexpr int32_t kEdgeRows = 12;
constexpr int32_t kEdgeColumns = 20;
constexpr uint16_t kMaxDefects = 199;
constexpr uint64_t kMaxCalibrationBytes = 64u << 20;
constexpr uint64_t kCalibrationMinimum = 8;

uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

bool CRawImageFile::NeedsLegacyColumnRepair()
{
    if (fRawIFDs == nullptr)
        return false;
    const uint64_t bits = GetRawCorrection();
    if (bits == 0 || (bits & kMarkedRepaired) == 0 || (bits & kRepairedLater) != 0)
        return false;
    if (GetCaptureSource() != kLegacyCaptureSource)
        return false;
    const std::string revision = GetHostRevision();
    return revision.compare(0, 3, "1.2") == 0 && (revision.size() == 3 || revision[3] != '.');
}

bool CRawImageFile::RepairLegacyColumns(uint16_t* buffer, const CXPoint& size, std::span<const uint8_t> callerBlock,
                                        bool* repaired)
{
    // The file's own calibration block, else the caller's.
    std::vector<uint8_t> own;
    const uint8_t* data = nullptr;
    uint32_t byteCount = 0, offset = 0;
    bool fromCaller = false;
    if (CRawImageFileData::GetCorrectionData(fRawIFDs.get(), &data, &byteCount) && data != nullptr) {
        own.assign(data, data + byteCount);
    } else if (CRawImageFileData::GetCorrectionDataInfo(fRawIFDs.get(), &offset, &byteCount)) {
        const uint64_t fileSize = fStream != nullptr ? fStream->GetSize() : 0;
        if (byteCount == 0 || byteCount > kMaxCalibrationBytes || offset > fileSize || byteCount > fileSize - offset) {
            DebugLog("Error! CRawImageFile::ReadRawData() calibration block at %u (%u bytes) is outside the file",
                     offset, byteCount);
            return false;
        }
        own.resize(byteCount);
        try {
            fStream->ReadBytesAt(own.data(), own.size(), offset);
        } catch (const std::exception& e) {
            DebugLog("Error! CRawImageFile::ReadRawData() calibration block: %s", e.what());
            return false;
        }
    } else if (!callerBlock.empty()) {
        own.assign(callerBlock.begin(), callerBlock.end());
        fromCaller = true;
    } else {
        return false;
    }
    if (own.size() < kCalibrationMinimum || std::memcmp(own.data(), "GAIN", 4) != 0)
        return false;
    // The block's own length, as far as the bytes hold it.
    const uint64_t blockBytes = std::min<uint64_t>(LE32(&own[4]), own.size());
    CStreamDirectMemory stream(own.data(), own.size());
    sCalibrationHeaderInfo header;
    if (!SetHeaderFromStream(stream, header))
        return false;
    if (header.serialNumber != uint32_t(GetImageUniqueID() >> 32))
        return false;
    const uint64_t listAt = header.defectListOffset;
    if (listAt > blockBytes || blockBytes - listAt < 2) {
        DebugLog("Error! CRawImageFile::ReadRawData() defect list at %llu outside the calibration block of %llu bytes",
                 (unsigned long long)listAt, (unsigned long long)blockBytes);
        return false;
    }
    const uint16_t count = LE16(&own[size_t(listAt)]);
    if (count < 1 || count > kMaxDefects)
        return false;
    if ((blockBytes - listAt - 2) / 8 < count) {
        DebugLog("Error! CRawImageFile::ReadRawData() %u defects do not fit the calibration block", count);
        return false;
    }
    std::vector<sColumnDefect> defects(count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* p = &own[size_t(listAt + 2 + 8u * i)];
        defects[i] = {LE16(p), LE16(p + 2), {LE16(p + 4), LE16(p + 6)}};
    }

    const int32_t width = size.x, height = size.y;
    if (height < 2 * kEdgeRows + 1)
        return false;
    // The calibration text can switch the interpolation of columns off; it is read once for
    // the whole buffer, not for every row.
    const bool noColumnCorrection = GetCalibrationText("NOCOLUMNCORRECTION", nullptr, 0, nullptr, false);
    // Success is told by the first defect handled: whether its column changed around the
    // first repaired row.
    const sColumnDefect* first = nullptr;
    std::vector<uint16_t> before;
    for (int32_t row = kEdgeRows; row <= height - kEdgeRows - 1; ++row) {
        for (const sColumnDefect& d : defects) {
            if (d.column < kEdgeColumns || int32_t(d.column) >= width - kEdgeColumns || d.type == 4 || d.type == 6)
                continue;
            if (first == nullptr) {
                first = &d;
                for (int32_t r = row - 4; r <= row + 4; ++r)
                    before.push_back(buffer[size_t(r) * size_t(width) + d.column]);
            }
            if (d.type == 9)
                CorrectColumnOffset(buffer, width, height, row, d);
            else if (!noColumnCorrection)
                CorrectColumns(buffer, width, height, row, d);
        }
    }
    if (first == nullptr)
        return false;
    bool changed = false;
    for (int32_t i = 0; i < 9; ++i)
        changed = changed || buffer[size_t(kEdgeRows - 4 + i) * size_t(width) + first->column] != before[size_t(i)];
    if (changed && fromCaller && repaired != nullptr) {
        CRawImageFileData::SetCorrectionData(fRawIFDs.get(), own.data(), uint32_t(own.size()));
        *repaired = true;
    }
    return changed;
}
