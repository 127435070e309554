/*
 * Builds, stores and reshapes a grid of white-reference levels, four 16-bit samples a point. A
 * grid enters through a gain-map opcode, through ReadKeys, through SetGrid or as a turned copy of
 * another object; the first three share IsGridSizeAccepted, so sizes and products stay in range.
 * WriteKeys and ReadKeys form a pair: the byte order and the flag that marks it must change
 * together. SetSensorInfo, SetImageRect and AlphaBlendCW adapt a loaded object to an image, and
 * GetHash covers options and grid. An empty fRGGBData means no grid, even when width and height
 * are set.
 */
#include "processing/seams/CustomWhite.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/image/DngOpcode.h"
#include "camera/catalogues/SensorCatalogue.h"

#include <algorithm>
#include <cmath>
#include <utility>

bool CwKeySet(const char* name)
{
    return gDebugManager != nullptr && gDebugManager->IsKeySet(name);
}

double CwKeyValue(const char* name, double defaultValue)
{
    // The default applies to an absent key alone; a key that is set wins even when its value is 0.
    if (!CwKeySet(name))
        return defaultValue;
    return gDebugManager->GetDouble(name, 0);
}

namespace {

// The grid's samples as stored in the data block: 16-bit values, little-endian.
std::vector<uint8_t> PackLittleEndian(const std::vector<uint16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = uint8_t(samples[i] & 0xff);
        bytes[2 * i + 1] = uint8_t(samples[i] >> 8);
    }
    return bytes;
}

// Reads one grid key in either of its forms into `samples` (already sized): a data block of
// exactly two bytes a sample, or an int array. False when neither gives values.
bool ReadGridKey(CKeyCoder& coder, const char* key, bool littleEndian, std::vector<uint16_t>& samples)
{
    // The first call passes no buffer and serves to learn the stored size. Any size other than two
    // bytes a sample sends the read on to the int array form.
    size_t stored = 0;
    stored = coder.GetData(key, nullptr, &stored);
    if (stored == samples.size() * 2) {
        std::vector<uint8_t> bytes(stored);
        size_t length = stored;
        if (coder.GetData(key, bytes.data(), &length) == stored) {
            for (size_t i = 0; i < samples.size(); ++i) {
                // The names fit the little-endian case: bytes 0x34, 0x12 give 0x1234 there and
                // 0x3412 otherwise.
                uint16_t lo = bytes[2 * i], hi = bytes[2 * i + 1];
                samples[i] = littleEndian ? uint16_t(lo | hi << 8) : uint16_t(hi | lo << 8);
            }
            return true;
        }
    }
    std::vector<int32_t> values(samples.size(), 0);
    size_t count = values.size();
    if (coder.GetIntArray(key, values.data(), &count) == 0 || count == 0)
        return false;
    // An array shorter than the grid is accepted, and the samples beyond its end become 0.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = i < count ? uint16_t(values[i]) : 0;
    return true;
}

}  // namespace

bool CCustomWhite::IsGridSizeAccepted(int64_t width, int64_t height)
{
    // The sides are tested before the product, so the multiplication cannot overflow. Both limits
    // matter: 4096 x 1024 is exactly kMaxGridPoints and passes, while 4096 x 1025 is refused
    // although each side is allowed.
    return width >= 1 && height >= 1 && width <= kMaxGridSide && height <= kMaxGridSide &&
           width * height <= kMaxGridPoints;
}

CCustomWhite::CCustomWhite()
{
    fDump = CwKeySet("DumpCW");
    fLogLevel = int32_t(CwKeyValue("LogCW", 0));
}

CCustomWhite::~CCustomWhite() = default;

CCustomWhite::CCustomWhite(const sDngOpcode& opcode, int32_t left, int32_t top, int32_t right, int32_t bottom)
    : CCustomWhite()
{
    const int32_t columns = opcode.fMapPointsH;
    const int32_t rows = opcode.fMapPointsV;
    // Version and size are zeroed before the first check, so that every early return leaves an
    // object that reports no grid.
    fVersion = 0;
    fWidth = 0;
    fHeight = 0;
    if (opcode.fOpcodeId != sDngOpcode::kGainMap || opcode.fMapPlanes != 3 || rows <= 0 || columns <= 0) {
        DebugTrace("Warning: CCustomWhite(opID=%d opPl=%d opSz=%d x %d)", int(opcode.fOpcodeId), opcode.fMapPlanes,
                   columns, rows);
        return;
    }
    if (!IsGridSizeAccepted(columns, rows)) {
        DebugTrace("Warning: CCustomWhite(opc9) map of %d x %d points refused", columns, rows);
        return;
    }
    // The sums and differences of the rectangle are taken in 64 bits, because 32-bit edges could
    // overflow before the division.
    fCenterX = int32_t((int64_t(left) + right) / 2);
    fCenterY = int32_t((int64_t(top) + bottom) / 2);
    // The rectangle spans half a cell less than `columns` cells, and doubling both sides keeps the
    // half in integers. A width of 6000 with 13 columns gives 12000 / 25 = 480; remainders are cut
    // off.
    fCellSizeX = int32_t(2 * (int64_t(right) - left) / (2 * int64_t(columns) - 1));
    fCellSizeY = int32_t(2 * (int64_t(bottom) - top) / (2 * int64_t(rows) - 1));
    fHSize = fVSize = 0;
    fOrientation = 0;
    fUseCenterAsRef = false;
    fAdjustColors = true;
    fAdjustLight = false;
    fStrength = 100;

    const size_t wanted = size_t(3) * size_t(rows) * size_t(columns);
    // The scan stops at the end of a short gain list, and the check after the loop then refuses
    // the map.
    const size_t scanned = std::min(wanted, opcode.fGains.size());
    float minimum = 1000, maximum = 0;
    bool finite = true;
    for (size_t i = 0; i < scanned; ++i) {
        float g = opcode.fGains[i];
        // NaN needs its own flag: std::min and std::max keep their first argument when the
        // comparison with NaN fails, so it would leave no trace in the two extremes.
        if (!std::isfinite(g))
            finite = false;
        minimum = std::min(minimum, g);
        maximum = std::max(maximum, g);
    }
    if (!(maximum < 30) || !(minimum > 0) || scanned < wanted || !finite) {
        DebugTrace("Warning: CCustomWhite(opc9) %.2f %.2f %d %d x %d", double(minimum), double(maximum), int(scanned),
                   columns, rows);
        return;
    }
    // The largest gain is mapped to 65535 to use the full 16-bit range. With a maximum of 2.0, s
    // is 32767.5 and a gain of 1.0 is stored as floor(32768.0) = 32768.
    const double s = 65535.0 / maximum;
    auto sample = [s](float gain) {
        double v = std::floor(double(gain) * s + 0.5);
        // Guards the cast, since converting a double beyond the 16-bit range is undefined.
        return v >= 65536 ? uint16_t(65535) : uint16_t(v);
    };
    std::vector<uint16_t> grid(size_t(rows) * size_t(columns) * 4);
    for (size_t p = 0; p < size_t(rows) * size_t(columns); ++p) {
        grid[4 * p] = sample(opcode.fGains[3 * p]);
        // The map has one green plane and the grid has two green samples, so both get the same
        // value.
        grid[4 * p + 1] = grid[4 * p + 2] = sample(opcode.fGains[3 * p + 1]);
        grid[4 * p + 3] = sample(opcode.fGains[3 * p + 2]);
    }
    // The object becomes usable here, after all checks. fGainScale keeps the factor applied above,
    // so that sample / fGainScale gives the gain back to within rounding.
    fVersion = 10;
    fDirectGains = true;
    fGainScale = s;
    fWidth = columns;
    fHeight = rows;
    fRGGBData = std::move(grid);
}

// Fields are copied one by one, so a field with no line here keeps its default in the copy.
CCustomWhite::CCustomWhite(const CCustomWhite& source, int32_t angle) : CCustomWhiteValues(source)
{
    // Adds 45 degrees (and a full turn) before dividing, which rounds to the nearest quarter; the
    // second modulo makes negative angles positive. 44 gives 89 / 90 = 0, 45 gives 1 and -90 gives
    // 315 / 90 = 3.
    const int32_t q = int32_t(((int64_t(angle) + 405) % 360 + 360) % 360) / 90;
    fVersion = source.fVersion;
    fCellSizeX = source.fCellSizeX;
    fCellSizeY = source.fCellSizeY;
    fScale = source.fScale;
    std::copy(std::begin(source.fColorWeights), std::end(source.fColorWeights), fColorWeights);
    fOrientation = source.fOrientation;
    fUseCenterAsRef = source.fUseCenterAsRef;
    fAdjustColors = source.fAdjustColors;
    fAdjustLight = source.fAdjustLight;
    fDirectGains = source.fDirectGains;
    fGainScale = source.fGainScale;
    fAverageGreens = source.fAverageGreens;
    fStrength = source.fStrength;
    fName = source.fName;
    fGUID = source.fGUID;
    fDump = source.fDump;
    fLogLevel = source.fLogLevel;
    fVideo = source.fVideo;
    fShotCount = source.fShotCount;
    fComponents = source.fComponents;
    fImageOrientation = source.fImageOrientation;
    fBlackOffset = source.fBlackOffset;
    fMultiShotMerged = source.fMultiShotMerged;
    fSensorType = source.fSensorType;
    fVectorWidth = source.fVectorWidth;

    // An odd number of quarter turns exchanges the grid's sides and its physical sizes.
    const bool odd = (q & 1) != 0;
    fWidth = odd ? source.fHeight : source.fWidth;
    fHeight = odd ? source.fWidth : source.fHeight;
    fHSize = odd ? source.fVSize : source.fHSize;
    fVSize = odd ? source.fHSize : source.fVSize;
    fCenterX = odd ? source.fCenterY : source.fCenterX;
    fCenterY = odd ? source.fCenterX : source.fCenterY;

    const int32_t w = source.fWidth, h = source.fHeight;
    // A source whose sample count does not match its size is not indexed; the copy then stays
    // without a grid.
    if (w <= 0 || h <= 0 || !source.HasGrid() || source.fRGGBData.size() != size_t(w) * size_t(h) * 4)
        return;
    const int32_t dw = fWidth, dh = fHeight;
    fRGGBData.assign(source.fRGGBData.size(), 0);
    for (int32_t i = 0; i < h; ++i) {
        for (int32_t j = 0; j < w; ++j) {
            int32_t row = i, col = j;
            switch (q) {
            case 1:
                // A clockwise quarter turn: in a 3 x 2 source the top left point (0, 0) lands in
                // row 0, column 1, the top right of the 2 x 3 result. Case 3 is its inverse and
                // sends that point to the bottom left.
                row = j, col = dw - 1 - i;
                break;
            case 2:
                row = dh - 1 - i, col = dw - 1 - j;
                break;
            case 3:
                row = dh - 1 - j, col = i;
                break;
            default:
                break;
            }
            const uint16_t* from = &source.fRGGBData[(size_t(i) * w + j) * 4];
            std::copy(from, from + 4, &fRGGBData[(size_t(row) * dw + col) * 4]);
        }
    }
}

bool CCustomWhite::SetGrid(int32_t width, int32_t height, std::vector<uint16_t> samples)
{
    if (!IsGridSizeAccepted(width, height) || samples.size() != size_t(width) * size_t(height) * 4)
        return false;
    // Members change only after the size check, so a refused call leaves the old grid intact. The
    // second grid is not touched here, which is why AlphaBlendCW compares sizes itself.
    fWidth = width;
    fHeight = height;
    fRGGBData = std::move(samples);
    return true;
}

std::unique_ptr<CCustomWhiteValues> CCustomWhite::Clone() const
{
    auto copy = std::make_unique<CCustomWhite>(*this, 0);
    // Without the reference flag the clone writes its full keys, where a reference would write its
    // GUID alone.
    copy->SetReferenceOnly(false);
    return copy;
}

int16_t CCustomWhite::WriteKeys(CKeyCoder& coder)
{
    if (IsReferenceOnly()) {
        coder.SetString("GUID", fGUID);
        return 0;
    }
    coder.SetString("GUID", fGUID);
    coder.SetInt("Version", fVersion);
    coder.SetInt("Width", fWidth);
    coder.SetInt("Height", fHeight);
    coder.SetInt("Orientation", fOrientation);
    coder.SetDouble("HSize", fHSize);
    coder.SetDouble("VSize", fVSize);
    coder.SetBool("UseCenterAsRef", fUseCenterAsRef);
    coder.SetInt("CenterX", fCenterX);
    coder.SetInt("CenterY", fCenterY);
    // Despite the key's name, true stands for low byte first: PackLittleEndian writes that order
    // and ReadKeys passes this value on as `littleEndian`.
    coder.SetBool("BigEndian", true);
    const bool written = HasGrid();
    if (written) {
        if (CwKeySet("CreateBlueCornerMap") && CwKeyValue("CreateBlueCornerMap", 0) == 1) {
            // The form gain-map files are made in: the lens state and plain int arrays.
            coder.SetInt("FocusSegment", fFocusSegment);
            coder.SetDouble("FocalLength", fFocalLength);
            coder.SetString("SerialNum", fSerialNum);
            std::vector<int32_t> values(fRGGBData.begin(), fRGGBData.end());
            coder.SetIntArray("RggbData", values.data(), values.size());
            // The zero array has the length of the first grid. Its presence also matters to
            // ReadKeys, which reads "FocusSegment" only if "RggbData2" exists.
            std::vector<int32_t> zeros(values.size(), 0);
            coder.SetIntArray("RggbData2", zeros.data(), zeros.size());
        } else {
            std::vector<uint8_t> bytes = PackLittleEndian(fRGGBData);
            coder.SetData("RggbData", bytes.data(), bytes.size());
            if (!fRGGBData2.empty()) {
                bytes = PackLittleEndian(fRGGBData2);
                coder.SetData("RggbData2", bytes.data(), bytes.size());
            }
        }
    }
    coder.SetString("Name", fName);
    // Without a grid the placement keys have been written all the same, but the result is -1.
    return written ? 0 : -1;
}

int16_t CCustomWhite::ReadKeys(CKeyCoder& coder)
{
    // The GUID is read before the version test, so keys holding nothing but a GUID still set fGUID
    // although the result is -1.
    fGUID = coder.GetString("GUID");
    if (!coder.HasKey("Version"))
        return -1;
    fVersion = coder.GetInt("Version");
    fWidth = coder.GetInt("Width");
    fHeight = coder.GetInt("Height");
    fOrientation = 0;
    fHSize = coder.GetDouble("HSize");
    fVSize = coder.GetDouble("VSize");
    fUseCenterAsRef = coder.GetBool("UseCenterAsRef");
    fAdjustColors = coder.HasKey("AdjustColors") ? coder.GetBool("AdjustColors") : true;
    fAdjustLight = coder.GetBool("AdjustLight");
    fCenterX = coder.HasKey("CenterX") ? coder.GetInt("CenterX") : -1;
    fCenterY = coder.HasKey("CenterY") ? coder.GetInt("CenterY") : -1;
    fName = coder.GetString("Name");
    const bool littleEndian = coder.GetBool("BigEndian");

    // Both grids are dropped before the sizes are judged; otherwise a refused read would pair old
    // samples with the new width and height.
    fRGGBData.clear();
    fRGGBData2.clear();
    if (fWidth <= 0 || fHeight <= 0)
        return -1;
    if (!IsGridSizeAccepted(fWidth, fHeight)) {
        DebugTrace("Error! CCustomWhite::ReadKeys() grid of %d x %d points refused", fWidth, fHeight);
        return -1;
    }
    std::vector<uint16_t> grid(size_t(fWidth) * size_t(fHeight) * 4);
    if (!ReadGridKey(coder, "RggbData", littleEndian, grid))
        return -1;
    fRGGBData = std::move(grid);
    if (coder.HasKey("RggbData2")) {
        // Sized like the first grid, as AlphaBlendCW requires. The second grid is optional: if it
        // cannot be read, fRGGBData2 stays empty and the result is still 0.
        std::vector<uint16_t> second(fRGGBData.size());
        if (ReadGridKey(coder, "RggbData2", littleEndian, second))
            fRGGBData2 = std::move(second);
        fFocusSegment = coder.GetInt("FocusSegment");
    }
    return 0;
}

void CCustomWhite::SetImageRect(CXRect rect, int32_t scale)
{
    // Scaling comes before halving so that an odd sum keeps its half: edges 0 and 5 at scale 2
    // give 10 / 2 = 5, not 2 x 2 = 4. The 64-bit product avoids overflow.
    fCenterX = int32_t(int64_t(scale) * (int64_t(rect.left) + rect.right) / 2);
    fCenterY = int32_t(int64_t(scale) * (int64_t(rect.top) + rect.bottom) / 2);
    fScale = scale;
}

bool CCustomWhite::SetSensorInfo(int32_t shotCount, int32_t components, int32_t imageOrientation,
                                 int32_t blackOffset, bool multiShotMerged, int32_t strength, int32_t sensorType)
{
    // Must run before fSensorType is overwritten below, as it compares the old type with the new
    // one.
    if (fLogLevel != 0 && sensorType != fSensorType)
        DebugTrace("Applying scene calibration from sensor %d to image from sensor %d", fSensorType, sensorType);
    fShotCount = shotCount;
    fComponents = components;
    fImageOrientation = imageOrientation;
    fBlackOffset = blackOffset;
    fMultiShotMerged = multiShotMerged;
    fStrength = strength;
    fSensorType = sensorType;
    // The opcode constructor leaves the physical size at 0; for this sensor type it is derived
    // here from the pixel counts and the pixel pitch.
    if (sensorType == 19 && fDirectGains) {
        const double pitch = GetSensorPixelPitchMeters(19);
        fHSize = GetSensorWidth(19) * pitch;
        fVSize = GetSensorHeight(19) * pitch;
    }
    return true;
}

void CCustomWhite::AlphaBlendCW(double alpha)
{
    if (fRGGBData2.empty() || fRGGBData2.size() != fRGGBData.size()) {
        DebugTrace("CCustomWhite::AlphaBlendCW: fRGGBData2 == nullptr");
        return;
    }
    if (!(alpha >= 0))  // NaN too
        alpha = 0;
    alpha = std::min(alpha, 1.0);
    // The mix replaces the first grid, so a second call starts from the blended values. Fractions
    // are cut off: 1000 and 2001 at alpha 0.5 give 1500.
    for (size_t i = 0; i < fRGGBData.size(); ++i)
        fRGGBData[i] = uint16_t(double(fRGGBData2[i]) * alpha + double(fRGGBData[i]) * (1 - alpha));
}

uint32_t CCustomWhite::GetHash() const
{
    // The flags fill the low three bits, so without a grid the hash lies between 0 and 7; the
    // defaults give 2. Strength, centre and second grid do not enter, so changing them leaves the
    // hash as it is.
    uint32_t hash = uint32_t(fUseCenterAsRef) + 2 * uint32_t(fAdjustColors) + 4 * uint32_t(fAdjustLight);
    if (!HasGrid())
        return hash;
    uint32_t fnv = 2166136261u;
    // Feeds the value low byte first by shifting, so the hash does not depend on the machine's
    // byte order.
    auto mix = [&fnv](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            fnv ^= (value >> (8 * i)) & 0xff;
            fnv *= 16777619u;
        }
    };
    mix(uint32_t(fWidth), 4);
    mix(uint32_t(fHeight), 4);
    mix(uint32_t(fVersion), 4);
    for (uint16_t s : fRGGBData)
        mix(s, 2);
    return hash + fnv;
}
