/*
 * Holds one camera colour calibration in memory and moves it to and from a keyed record or a file.
 * The Cb/Cr grid fixes the size of the standard and repro tables, so reading takes the grid first,
 * then the tables and curves, then the chart patches. Loading opens the file, builds a key coder
 * and hands it to ReadKeys; saving runs WriteKeys into a memory stream and then writes the file.
 * Tables, curves and patches travel either as plain arrays or as enciphered little-endian blocks,
 * and the reader tells the two apart by the data it finds. The storage key is shared by the whole
 * process and guarded by a mutex, while the rest of the state belongs to each object.
 */
#include "processing/color/CLCalibration.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/WholeFileWrite.h"
#include "core/image/ColorCorrection.h"
#include "core/image/GenImage.h"
#include "processing/color/CalibrationTable.h"
#include "processing/color/ColorCalculator.h"
#include "processing/color/XMLLut.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

// Element type code passed to new patch images and demanded by IsPatchImage; the casts of row
// pointers to double rest on it.
constexpr int32_t kDoubleType = 6;
constexpr int32_t kChannels = 3;

// The built-in key of the enciphered form (obfuscation only: see SetStorageKey).
constexpr CCLCalibration::tStorageKey kBuiltInStorageKey = {'L', 'u', 'm', 'i', 'g', 'r', 'a', 'd',
                                                            'e', 'C', 'L', 'C', 'a', 'l', 'i', 'b'};

// The key sits beside the mutex that guards it, so readers and writers of the key lock the same
// object.
struct sStorageKeySetting {
    std::mutex mutex;
    CCLCalibration::tStorageKey key = kBuiltInStorageKey;
};

sStorageKeySetting& StorageKeySetting()
{
    // A function-local static is built on first use, and the language makes that thread-safe, so
    // the key can be used even during static initialisation elsewhere.
    static sStorageKeySetting setting;
    return setting;
}

// Returns a copy made under the lock. The caller can then cipher without holding the mutex, and a
// simultaneous SetStorageKey cannot leave it with half of each key.
CCLCalibration::tStorageKey StorageKey()
{
    sStorageKeySetting& setting = StorageKeySetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    return setting.key;
}

// The factory's cipher, or the platform's own when no factory has been started. Failures are
// logged by the cipher without the key.
std::optional<std::vector<uint8_t>> Cipher(bool encipher, std::vector<uint8_t> bytes)
{
    CStreamFactoryMac local;
    CStreamFactory* factory = gStreamFactory != nullptr ? gStreamFactory : &local;
    // This copy has to stay alive across the call below, which receives just a pointer to its
    // bytes.
    const CCLCalibration::tStorageKey key = StorageKey();
    std::unique_ptr<CDataBlock> result = factory->Cipher(encipher, CDataBlock(std::move(bytes)), key.data());
    // A failed cipher becomes nullopt, which callers can tell from a successful result that
    // happens to be empty.
    if (result == nullptr)
        return std::nullopt;
    return result->GetBytes();
}

// Little-endian forms of the stored blocks.
void PutDouble(std::vector<uint8_t>& out, double v)
{
    // The bits are copied with memcpy because reading a double through an integer pointer is
    // undefined. Shifting then fixes the byte order whatever the host: 1.0 has the bits
    // 0x3FF0000000000000 and is stored as 00 00 00 00 00 00 F0 3F.
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(bits >> (8 * i)));
}

// Works as PutDouble does, in four bytes: 1.0f has the bits 0x3F800000 and is stored as 00 00 80
// 3F.
void PutFloat(std::vector<uint8_t>& out, float v)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(bits >> (8 * i)));
}

// Inverse of PutDouble. The caller must guarantee eight readable bytes at p, which need not be
// aligned. Each byte is widened before the shift, since a plain int could not be shifted by 32 or
// more.
double GetDouble(const uint8_t* p)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(p[i]) << (8 * i);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Inverse of PutFloat; p must point to at least four readable bytes.
float GetFloat(const uint8_t* p)
{
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= uint32_t(p[i]) << (8 * i);
    float v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::vector<uint8_t> DoubleBlock(const std::vector<double>& values)
{
    std::vector<uint8_t> out;
    out.reserve(values.size() * 8);
    for (double v : values)
        PutDouble(out, v);
    return out;
}

// Two bytes a value, low byte first, so 0x1234 becomes 34 12. ReadEncipheredData joins the pairs
// in the same order, and the two must change together.
std::vector<uint8_t> CurveBlock(const std::vector<uint16_t>& curve)
{
    std::vector<uint8_t> out;
    out.reserve(curve.size() * 2);
    for (uint16_t v : curve) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

// The image's doubles row by row, three a patch.
std::vector<double> ImageValues(const CGenImage& image)
{
    std::vector<double> values;
    values.reserve(size_t(image.fWidth) * size_t(image.fHeight) * kChannels);
    for (int32_t y = 0; y < image.fHeight; ++y) {
        // The address is asked for row by row, so nothing here assumes that rows lie next to each
        // other in memory. The cast needs an image of doubles with three channels.
        const double* row = reinterpret_cast<const double*>(image.GetRow(y));
        values.insert(values.end(), row, row + size_t(image.fWidth) * kChannels);
    }
    return values;
}

// Builds a patch image from values laid out as ImageValues returns them. The vector must hold
// columns * rows * 3 values, which is not checked here; an image that could not be set up gives
// null.
std::unique_ptr<CGenImage> ImageOf(int32_t columns, int32_t rows, const std::vector<double>& values)
{
    auto image = std::make_unique<CGenImage>(columns, rows, kChannels, kDoubleType, CGenImage::kZeroed, nullptr);
    if (!image->IsValid())
        return nullptr;
    // With 6 columns a row takes 18 values, so row 2 starts at value 36.
    const size_t rowValues = size_t(columns) * kChannels;
    for (int32_t y = 0; y < rows; ++y)
        std::copy_n(values.data() + size_t(y) * rowValues, rowValues, reinterpret_cast<double*>(image->GetRow(y)));
    return image;
}

// Deep copy, so two calibrations never share patch storage; null in gives null out.
std::unique_ptr<CGenImage> CopyImage(const CGenImage* image)
{
    if (image == nullptr)
        return nullptr;
    return ImageOf(image->fWidth, image->fHeight, ImageValues(*image));
}

// Gate for images handed in from outside: the row casts in this code are meaningful just for three
// channels of doubles.
bool IsPatchImage(const CGenImage& image)
{
    return image.IsValid() && image.fChannels == kChannels && image.GetElementType() == kDoubleType;
}

// Asks for the length with a null buffer, then fetches the bytes. A zero length gives an empty
// vector, which ReadKeys and ReadEncipheredData take to mean that the block is not there.
std::vector<uint8_t> ReadData(CKeyCoder& coder, const char* key)
{
    size_t length = 0;
    length = coder.GetData(key, nullptr, &length);
    std::vector<uint8_t> bytes(length);
    if (length > 0) {
        size_t copied = length;
        coder.GetData(key, bytes.data(), &copied);
        // The second call reports how much it really copied, so the result is cut to that.
        bytes.resize(copied);
    }
    return bytes;
}

// The key's double array when it holds exactly `count` values; nothing otherwise.
std::optional<std::vector<double>> ReadExactDoubles(CKeyCoder& coder, const char* key, size_t count)
{
    size_t stored = 0;
    coder.GetDoubleArray(key, nullptr, &stored);
    // The count is compared before anything is allocated or fetched, because the getter writes
    // each stored value and a longer array would run past the buffer.
    if (stored != count)
        return std::nullopt;
    std::vector<double> values(count);
    size_t filled = count;
    coder.GetDoubleArray(key, values.data(), &filled);
    if (filled != count)
        return std::nullopt;
    return values;
}

// The parameters are 64-bit so that the node counts cannot overflow for extreme 32-bit limits.
// Both ends belong to the grid, so -2..2 has 5 nodes, and the strict comparisons demand at least
// two nodes on each axis.
bool GridFits(int64_t cbS, int64_t cbE, int64_t crS, int64_t crE, int64_t divFactor)
{
    return cbS < cbE && crS < crE && cbE - cbS + 1 <= CCLCalibration::kMaxGridNodes &&
           crE - crS + 1 <= CCLCalibration::kMaxGridNodes && divFactor >= 1;
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

CCLCalibration::CCLCalibration()
{
    // Sizes both tables for the grid the members start with, so table and grid agree from the
    // beginning.
    AllocateTables();
}

// The base part is copied by the initialiser and the rest by CopyFrom, which assignment uses too.
CCLCalibration::CCLCalibration(const CCLCalibration& other) : CCLCalibrationValues(other)
{
    CopyFrom(other);
}

CCLCalibration& CCLCalibration::operator=(const CCLCalibration& other)
{
    if (this != &other) {
        CCLCalibrationValues::operator=(other);
        CopyFrom(other);
    }
    return *this;
}

CCLCalibration::~CCLCalibration() = default;

// Copies member by member because the patch images are owned through unique pointers and need a
// deep copy. A member added to the class must be added here as well, or copies and clones will
// lack it. The file specification is copied too, so saving a copy writes to the same path.
void CCLCalibration::CopyFrom(const CCLCalibration& other)
{
    fDeltaE = other.fDeltaE;
    fFile = other.fFile;
    fGain = other.fGain;
    fTargetColumns = other.fTargetColumns;
    fTargetRows = other.fTargetRows;
    fCCValues = CopyImage(other.fCCValues.get());
    fRefValues = CopyImage(other.fRefValues.get());
    fDateTime = other.fDateTime;
    fVersion = other.fVersion;
    fUniqueName = other.fUniqueName;
    fUserName = other.fUserName;
    fDescription = other.fDescription;
    fCameraModelAndSerial = other.fCameraModelAndSerial;
    fTargetName = other.fTargetName;
    fDEMax = other.fDEMax;
    fDEAvg = other.fDEAvg;
    fColorTemp = other.fColorTemp;
    fNeutral = other.fNeutral;
    fColor = other.fColor;
    fCbS = other.fCbS;
    fCbE = other.fCbE;
    fCrS = other.fCrS;
    fCrE = other.fCrE;
    fDivFactor = other.fDivFactor;
    fTableStd = other.fTableStd;
    fTableRepro = other.fTableRepro;
    fCurveLength = other.fCurveLength;
    fCurveR = other.fCurveR;
    fCurveG = other.fCurveG;
    fCurveB = other.fCurveB;
    fHasDate = other.fHasDate;
}

// Gives the caller an independent deep copy behind a pointer to the base type.
std::unique_ptr<CCLCalibrationValues> CCLCalibration::Clone() const
{
    return std::make_unique<CCLCalibration>(*this);
}

// Discards what both tables held and refills them for the current grid, so the grid limits must be
// set before this runs.
void CCLCalibration::AllocateTables()
{
    FillIdentityTable(fTableStd, fCbS, NCb(), fCrS, NCr());
    fTableRepro = fTableStd;
}

void CCLCalibration::SetDefaults()
{
    fVersion = "1.1";
    fUniqueName.clear();
    fUserName.clear();
    fCameraModelAndSerial.clear();
    fTargetName.clear();
    fColorTemp = kDefaultColorTemp;
    fDEMax = 0.0;
    fDEAvg = 0.0;
    fNeutral = CVector3();
    fColor = CMatrix3x3();
    // Restores the grid and, through AllocateTables, turns both tables back into identity tables.
    SetGrid(kDefaultCbStart, kDefaultCbEnd, kDefaultCrStart, kDefaultCrEnd, kDefaultDivFactor);
    fFile = CFileSpec();
    SetReferenceOnly(false);
    fTargetColumns = 0;
    fTargetRows = 0;
    fCCValues.reset();
    fRefValues.reset();
}

void CCLCalibration::SetDateTimeNow()
{
    GetCurrentDateTime(fDateTime);
    fHasDate = true;
}

// ---- grid, tables, curves, chart values ----------------------------------------------------

bool CCLCalibration::SetGrid(int32_t cbS, int32_t cbE, int32_t crS, int32_t crE, int32_t divFactor)
{
    // The check comes before any assignment, so a refused grid leaves the former grid and its
    // tables untouched.
    if (!GridFits(cbS, cbE, crS, crE, divFactor)) {
        DebugLog("Error! CCLCalibration::SetGrid() grid Cb %d..%d Cr %d..%d DivFactor %d refused", cbS, cbE, crS, crE,
                 divFactor);
        return false;
    }
    fCbS = cbS;
    fCbE = cbE;
    fCrS = crS;
    fCrE = crE;
    fDivFactor = divFactor;
    // An accepted grid resets both tables, even when the limits are unchanged. Set the grid first
    // and the table values afterwards, or the values are lost.
    AllocateTables();
    return true;
}

// Takes as many doubles as the table holds now, so the caller must supply a full table for the
// current grid. Null is ignored.
void CCLCalibration::SetLutTableStd(const double* values)
{
    if (values != nullptr)
        std::copy_n(values, fTableStd.size(), fTableStd.begin());
}

// Same contract as SetLutTableStd, for the second table.
void CCLCalibration::SetLutTableRepro(const double* values)
{
    if (values != nullptr)
        std::copy_n(values, fTableRepro.size(), fTableRepro.begin());
}

// The length is shared by the three curves and follows whichever was set last. Give all three the
// same size: WritePlainData writes the curves just when each one matches the shared length.
void CCLCalibration::SetCurveR(const std::vector<uint16_t>& curve)
{
    fCurveR = curve;
    fCurveLength = int64_t(curve.size());
}

void CCLCalibration::SetCurveG(const std::vector<uint16_t>& curve)
{
    fCurveG = curve;
    fCurveLength = int64_t(curve.size());
}

void CCLCalibration::SetCurveB(const std::vector<uint16_t>& curve)
{
    fCurveB = curve;
    fCurveLength = int64_t(curve.size());
}

// Stores a deep copy, so the caller keeps its image. A refused image leaves the earlier values and
// chart size in place.
void CCLCalibration::SetRefValues(const CGenImage& values)
{
    if (!IsPatchImage(values)) {
        DebugLog("Error! CCLCalibration::SetRefValues() the image is not one of three double channels");
        return;
    }
    fRefValues = CopyImage(&values);
    // The chart size is shared with the camera values, and the last setter called decides it.
    fTargetColumns = values.fWidth;
    fTargetRows = values.fHeight;
}

void CCLCalibration::SetCCValues(const CGenImage& values)
{
    if (!IsPatchImage(values)) {
        DebugLog("Error! CCLCalibration::SetCCValues() the image is not one of three double channels");
        return;
    }
    fCCValues = CopyImage(&values);
    fTargetColumns = values.fWidth;
    fTargetRows = values.fHeight;
}

// Compares reference and camera patches and keeps each difference, the largest and the mean. The
// results are cleared first, so an early return leaves an empty list and zeros instead of figures
// from an earlier run.
void CCLCalibration::ComputeDeltaE(int32_t formula)
{
    fDeltaE.clear();
    fDEMax = 0.0;
    fDEAvg = 0.0;
    if (fRefValues == nullptr)
        return;
    const int32_t rows = fRefValues->fHeight, columns = fRefValues->fWidth;
    // The images' own sizes are compared, since the shared chart size may describe just the one
    // set last.
    if (fCCValues == nullptr || fCCValues->fWidth != columns || fCCValues->fHeight != rows) {
        DebugLog("Error! CCLCalibration::ComputeDeltaE() no camera values for the %d x %d reference", columns, rows);
        return;
    }
    double sum = 0.0;
    for (int32_t y = 0; y < rows; ++y) {
        const double* ref = reinterpret_cast<const double*>(fRefValues->GetRow(y));
        const double* cam = reinterpret_cast<const double*>(fCCValues->GetRow(y));
        for (int32_t x = 0; x < columns; ++x) {
            // Each patch takes three neighbouring doubles, so patch 2 reads values 6, 7 and 8.
            const double d = CColorCalculator::DeltaE(CVector3(ref[3 * x], ref[3 * x + 1], ref[3 * x + 2]),
                                                      CVector3(cam[3 * x], cam[3 * x + 1], cam[3 * x + 2]), formula);
            // Appended row by row, so the patch at column x and row y ends up at index y * columns
            // + x.
            fDeltaE.push_back(d);
            fDEMax = std::max(fDEMax, d);
            sum += d;
        }
    }
    // Differences of 1, 2 and 6 over a 3 x 1 chart give an average of 3 and a maximum of 6. The
    // sides are converted before multiplying, so the product cannot overflow an integer.
    fDEAvg = sum / (double(rows) * double(columns));
}

// The first literal is split before the letter E because a hex escape swallows every hex digit
// that follows it; joined up, the E would become part of the last escape.
std::string CCLCalibration::GetReport() const
{
    // "\xE2\x88\x86" is U+2206, the increment sign, in UTF-8.
    return "\xE2\x88\x86" "E avg " + FormatNumber(fDEAvg, 2, true, false) + "  max " +
           FormatNumber(fDEMax, 2, true, false) + "\n" + fTargetName + "\n" + fCameraModelAndSerial + "\n" +
           fDateTime.ToString(true, true, false);
}

CFileSpec CCLCalibration::GetColormapsFileSpec(const std::string& name)
{
    return GetColormapFileSpec(name);
}

bool CCLCalibration::GetExtendedTable(std::vector<double>& out, int32_t left, int32_t top, int32_t right,
                                      int32_t bottom, int32_t which) const
{
    out.clear();
    // The wanted range must contain the whole grid, and each side is capped at 16 times the
    // largest grid side. The widening to 64 bits keeps the subtraction from overflowing for
    // extreme limits. On refusal the output stays empty.
    if (left > fCbS || top > fCrS || right < fCbE || bottom < fCrE ||
        int64_t(right) - left + 1 > 16 * kMaxGridNodes || int64_t(bottom) - top + 1 > 16 * kMaxGridNodes) {
        DebugLog("Error! CCLCalibration::GetExtendedTable() range Cb %d..%d Cr %d..%d does not hold the grid Cb "
                 "%d..%d Cr %d..%d",
                 left, right, top, bottom, fCbS, fCbE, fCrS, fCrE);
        return false;
    }
    // The value 1 selects the repro table; any other value selects the standard one.
    const std::vector<double>& table = which == 1 ? fTableRepro : fTableStd;
    // The offsets say how many nodes are added before the grid's first one. For a grid of Cb -2..2
    // and a range of -4..5, the offset is 2 and the width is 10 nodes.
    out = ExtendTableLinearly(table.data(), NCb(), NCr(), fCbS - left, fCrS - top, right - left + 1,
                              bottom - top + 1);
    return true;
}

// The table passed in must be laid out for the current grid, since its node counts are taken from
// there.
std::vector<double> CCLCalibration::ExtendTable(int32_t width, int32_t height, const double* table) const
{
    return ExtendChromaTable(table, NCb(), NCr(), width, height);
}

// Here columns counts single values, not nodes, and the array is read row by row. The suffix and
// comma make the output usable as a C float initialiser: 0.5 prints as 0.500000f followed by a
// comma and a tab.
void CCLCalibration::WriteTableText(std::FILE* file, const double* values, int32_t rows, int32_t columns)
{
    if (file == nullptr || values == nullptr)
        return;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns; ++c)
            std::fprintf(file, "%.6ff,\t", double(float(values[size_t(r) * size_t(columns) + size_t(c)])));
        std::fprintf(file, "\n");
    }
}

// The two components of a node lie side by side, so node 3 reads value 6 for the first component
// and value 7 for the second.
void CCLCalibration::WriteComponentText(std::FILE* file, const double* table, int32_t nodes, bool first)
{
    if (file == nullptr || table == nullptr)
        return;
    for (int32_t i = 0; i < nodes; ++i)
        std::fprintf(file, "%.6ff,\n", table[2 * size_t(i) + (first ? 0 : 1)]);
}

// Each value is read before its slot is written, so the input and output may be the same array.
void CCLCalibration::MapStoredValues(const double* values, double* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = MapStoredValue(values[i]);
}

void CCLCalibration::UnmapStoredValues(const double* values, double* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = UnmapStoredValue(values[i]);
}

// Fills at most count values and returns how many were filled. Entries beyond that keep what the
// caller put there, which lets ReadKeys pass the present values as defaults.
size_t CCLCalibration::ReadMappedArray(CKeyCoder& coder, const char* key, double* out, size_t count, bool unmap)
{
    size_t stored = 0;
    coder.GetDoubleArray(key, nullptr, &stored);
    // The getter writes every stored value: a longer array is read whole and cut.
    std::vector<double> values(stored);
    size_t filled = stored;
    if (stored > 0)
        coder.GetDoubleArray(key, values.data(), &filled);
    // With 2 stored values and a count of 3, n is 2 and out[2] stays as it was.
    const size_t n = std::min({count, filled, values.size()});
    std::copy_n(values.begin(), n, out);
    // Just the values read are unmapped; the caller's remaining defaults are already in unmapped
    // form.
    if (unmap)
        UnmapStoredValues(out, n);
    return n;
}

// Takes effect for each later encipher or decipher call in the process, whichever calibration
// makes it. Blocks written under one key need that same key when they are read back.
void CCLCalibration::SetStorageKey(const tStorageKey& key)
{
    sStorageKeySetting& setting = StorageKeySetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.key = key;
}

void CCLCalibration::ResetStorageKey()
{
    SetStorageKey(kBuiltInStorageKey);
}

// ---- keyed form ----------------------------------------------------------------------------

int16_t CCLCalibration::WriteKeys(CKeyCoder& coder)
{
    coder.SetString("UniqueName", fUniqueName);
    // A reference-only record consists of the name alone. ReadKeys recognises it by the missing
    // DateTime key, so nothing else may be written before this return.
    if (IsReferenceOnly())
        return 0;
    coder.SetStreamable("DateTime", &fDateTime);
    coder.SetString("Version", fVersion);
    coder.SetString("UserName", fUserName);
    coder.SetString("Description", fDescription);
    coder.SetString("CameraModelAndSerial", fCameraModelAndSerial);
    coder.SetString("TargetName", fTargetName);
    coder.SetString("UniqueName", fUniqueName);
    coder.SetInt("ColorTemp", fColorTemp);
    coder.SetDouble("dEMax", fDEMax);
    coder.SetDouble("dEAvg", fDEAvg);
    coder.SetDouble("Gain", fGain);
    double neutral[3] = {fNeutral.x, fNeutral.y, fNeutral.z};
    // The mapping is applied to a local copy, so saving does not alter the calibration in memory.
    MapStoredValues(neutral, 3);
    coder.SetDoubleArray("vNeutral", neutral, 3);
    double matrix[9];
    fColor.Get(matrix);
    MapStoredValues(matrix, 9);
    coder.SetDoubleArray("mColor", matrix, 9);
    coder.SetInt("CbS", fCbS);
    coder.SetInt("CbE", fCbE);
    coder.SetInt("CrS", fCrS);
    coder.SetInt("CrE", fCrE);
    coder.SetInt("DivFactor", fDivFactor);
    // The debug key selects plain arrays. ReadKeys needs no such setting, because WritePlainData
    // uses other table names and never writes LS.
    if (IsDebugKeySet("notEncryptCLCalib"))
        WritePlainData(coder);
    else
        WriteEncipheredData(coder);
    return 0;
}

void CCLCalibration::WritePlainData(CKeyCoder& coder)
{
    coder.SetDoubleArray("LUTTableStd", fTableStd.data(), fTableStd.size());
    coder.SetDoubleArray("LUTTableRepro", fTableRepro.data(), fTableRepro.size());
    coder.SetInt("LLS", int32_t(fCurveLength));
    // A negative length is clamped before the conversion to an unsigned size, which would
    // otherwise turn it into a huge number.
    const size_t length = size_t(std::max<int64_t>(fCurveLength, 0));
    // The curves are written as a set: one of a different length keeps all three out of the plain
    // form.
    if (fCurveLength != 0 && fCurveR.size() == length && fCurveG.size() == length && fCurveB.size() == length) {
        const char* keys[3] = {"LZR", "LZG", "LZB"};
        const std::vector<uint16_t>* curves[3] = {&fCurveR, &fCurveG, &fCurveB};
        for (int c = 0; c < 3; ++c) {
            // The coder takes arrays of 32-bit integers, so the 16-bit values are widened first.
            const std::vector<int32_t> wide(curves[c]->begin(), curves[c]->end());
            coder.SetIntArray(keys[c], wide.data(), wide.size());
        }
    }
    if (fTargetColumns > 0 && fTargetRows > 0) {
        coder.SetInt("TargetColumns", fTargetColumns);
        coder.SetInt("TargetRows", fTargetRows);
        if (fRefValues != nullptr) {
            const std::vector<double> values = ImageValues(*fRefValues);
            coder.SetDoubleArray("RefValues", values.data(), values.size());
        }
        if (fCCValues != nullptr) {
            const std::vector<double> values = ImageValues(*fCCValues);
            coder.SetDoubleArray("CCValues", values.data(), values.size());
        }
    }
}

void CCLCalibration::WriteEncipheredData(CKeyCoder& coder)
{
    // Enciphers one block and stores it under its key. A block that fails is logged and left out,
    // and the blocks after it are still attempted.
    auto put = [&](const char* key, std::vector<uint8_t> bytes) {
        std::optional<std::vector<uint8_t>> enciphered = Cipher(true, std::move(bytes));
        if (!enciphered) {
            DebugLog("Error! CCLCalibration::WriteKeys() \"%s\" could not be enciphered and is not written", key);
            return;
        }
        coder.SetData(key, enciphered->data(), enciphered->size());
    };
    put("LS", DoubleBlock(fTableStd));
    put("LR", DoubleBlock(fTableRepro));
    coder.SetInt("LLS", int32_t(fCurveLength));
    const char* keys[3] = {"LZR", "LZG", "LZB"};
    const std::vector<uint16_t>* curves[3] = {&fCurveR, &fCurveG, &fCurveB};
    // Unlike in the plain form, each curve that is not empty is written on its own.
    for (int c = 0; c < 3; ++c)
        if (!curves[c]->empty())
            put(keys[c], CurveBlock(*curves[c]));
    if (fTargetColumns > 0 && fTargetRows > 0) {
        coder.SetInt("TargetColumns", fTargetColumns);
        coder.SetInt("TargetRows", fTargetRows);
        // Patches are narrowed to four-byte floats here, while the plain form keeps doubles. A
        // chart of 24 patches has 72 values and makes a block of 288 bytes before enciphering, the
        // size ReadTarget checks for.
        auto floats = [](const CGenImage& image) {
            std::vector<uint8_t> out;
            for (double v : ImageValues(image))
                PutFloat(out, float(v));
            return out;
        };
        if (fRefValues != nullptr)
            put("RefValues", floats(*fRefValues));
        if (fCCValues != nullptr)
            put("CCValues", floats(*fCCValues));
    }
}

// A null coder resets the calibration to its defaults and reports failure.
int16_t CCLCalibration::ReadKeys(CKeyCoder* coder)
{
    if (coder == nullptr) {
        SetDefaults();
        return -1;
    }
    return ReadKeys(*coder);
}

int16_t CCLCalibration::ReadKeys(CKeyCoder& coder)
{
    fUniqueName = coder.GetString("UniqueName");
    if (!coder.HasKey("DateTime")) {
        // A reference to a full record read earlier: nothing else is stored.
        fHasDate = false;
        return 0;
    }
    fHasDate = true;
    coder.GetStreamable("DateTime", &fDateTime);
    fVersion = coder.GetString("Version");
    fUserName = coder.GetString("UserName");
    fDescription = coder.GetString("Description");
    fCameraModelAndSerial = coder.GetString("CameraModelAndSerial");
    fTargetName = coder.GetString("TargetName");
    fColorTemp = coder.GetInt("ColorTemp");
    fDEMax = coder.GetDouble("dEMax");
    fDEAvg = coder.GetDouble("dEAvg");
    fGain = coder.GetDouble("Gain");
    // The present neutral and matrix serve as defaults for values that the record does not hold.
    double neutral[3] = {fNeutral.x, fNeutral.y, fNeutral.z};
    ReadMappedArray(coder, "vNeutral", neutral, 3, true);
    fNeutral = CVector3(neutral[0], neutral[1], neutral[2]);
    double matrix[9];
    fColor.Get(matrix);
    ReadMappedArray(coder, "mColor", matrix, 9, true);
    fColor.Set(matrix);

    // The grid has to come before the tables: SetGrid sizes them, and the readers below compare
    // the stored counts with that size.
    bool sound = ReadGrid(coder);
    // The presence of LS data marks the enciphered form; a record without it is read as plain.
    const bool enciphered = !ReadData(coder, "LS").empty();
    bool noStandardTable = false;
    // The reader stands to the left of the && so that it still runs when an earlier part was
    // refused. Swapping the operands would skip the remaining parts.
    if (enciphered)
        sound = ReadEncipheredData(coder) && sound;
    else
        sound = ReadPlainData(coder, noStandardTable) && sound;
    sound = ReadTarget(coder, enciphered) && sound;
    // A result of -1 says that some part was refused, not that nothing was read: the accepted
    // parts stay in the object.
    if (!sound || noStandardTable) {
        DebugLog("Error! CCLCalibration::ReadKeys() calibration \"%s\" has parts that were refused%s",
                 fUniqueName.c_str(), noStandardTable ? " (no standard table)" : "");
        return -1;
    }
    return 0;
}

bool CCLCalibration::ReadGrid(CKeyCoder& coder)
{
    if (SetGrid(coder.GetInt("CbS"), coder.GetInt("CbE"), coder.GetInt("CrS"), coder.GetInt("CrE"),
                coder.GetInt("DivFactor")))
        return true;
    // The stored grid is refused (logged): the default one, with identity tables, stays.
    SetGrid(kDefaultCbStart, kDefaultCbEnd, kDefaultCrStart, kDefaultCrEnd, kDefaultDivFactor);
    return false;
}

// A missing standard table is reported through noStandardTable, apart from the return value, which
// turns false when stored data has the wrong size.
bool CCLCalibration::ReadPlainData(CKeyCoder& coder, bool& noStandardTable)
{
    bool sound = true;
    const size_t values = fTableStd.size();
    size_t stored = 0;
    coder.GetDoubleArray("LUTTableStd", nullptr, &stored);
    if (stored == 0) {
        noStandardTable = true;
    } else if (std::optional<std::vector<double>> table = ReadExactDoubles(coder, "LUTTableStd", values)) {
        fTableStd = std::move(*table);
    } else {
        DebugLog("Error! CCLCalibration::ReadKeys() \"LUTTableStd\" holds %zu values, not %zu", stored, values);
        sound = false;
    }
    // Without a standard table the repro table is not looked at, and both remain the identity
    // tables from SetGrid.
    if (!noStandardTable && coder.HasKey("LUTTableRepro")) {
        if (std::optional<std::vector<double>> table = ReadExactDoubles(coder, "LUTTableRepro", values)) {
            fTableRepro = std::move(*table);
        } else {
            DebugLog("Error! CCLCalibration::ReadKeys() \"LUTTableRepro\" is not an array of %zu values", values);
            sound = false;
        }
    }
    fCurveLength = coder.GetInt("LLS");
    const char* keys[3] = {"LZR", "LZG", "LZB"};
    std::vector<uint16_t>* curves[3] = {&fCurveR, &fCurveG, &fCurveB};
    for (int c = 0; c < 3; ++c) {
        curves[c]->clear();
        size_t count = 0;
        coder.GetIntArray(keys[c], nullptr, &count);
        if (count == 0)
            continue;
        // Each curve that is present must have exactly the length given by LLS; one that does not
        // is left empty while the others are still read.
        if (int64_t(count) != fCurveLength) {
            DebugLog("Error! CCLCalibration::ReadKeys() \"%s\" holds %zu values for a curve length of %lld", keys[c],
                     count, static_cast<long long>(fCurveLength));
            sound = false;
            continue;
        }
        std::vector<int32_t> wide(count);
        size_t filled = count;
        coder.GetIntArray(keys[c], wide.data(), &filled);
        curves[c]->resize(std::min(filled, count));
        // Keeps the low 16 bits, so 65535 is preserved and 70000 would become 4464.
        for (size_t i = 0; i < curves[c]->size(); ++i)
            (*curves[c])[i] = uint16_t(uint32_t(wide[i]));
    }
    return sound;
}

bool CCLCalibration::ReadEncipheredData(CKeyCoder& coder)
{
    bool sound = true;
    // Both tables have the same number of doubles after SetGrid, so one byte count serves for LS
    // and LR.
    const size_t bytes = fTableStd.size() * 8;
    auto table = [&](const char* key, std::vector<double>& out) {
        const std::vector<uint8_t> stored = ReadData(coder, key);
        // An absent block is no failure; the identity table stays in place.
        if (stored.empty())
            return;
        std::optional<std::vector<uint8_t>> plain = Cipher(false, stored);
        // The size must match exactly before the loop below reads eight bytes for each table
        // entry.
        if (!plain || plain->size() != bytes) {
            DebugLog("Error! CCLCalibration::ReadKeys() \"%s\" does not decipher into %zu bytes", key, bytes);
            sound = false;
            return;
        }
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = GetDouble(plain->data() + 8 * i);
    };
    table("LS", fTableStd);
    table("LR", fTableRepro);
    fCurveLength = coder.GetInt("LLS");
    const char* keys[3] = {"LZR", "LZG", "LZB"};
    std::vector<uint16_t>* curves[3] = {&fCurveR, &fCurveG, &fCurveB};
    for (int c = 0; c < 3; ++c) {
        curves[c]->clear();
        const std::vector<uint8_t> stored = ReadData(coder, keys[c]);
        if (stored.empty())
            continue;
        std::optional<std::vector<uint8_t>> plain = Cipher(false, stored);
        // The sign is tested before the conversion to unsigned. A curve of 256 values needs 512
        // bytes, and a longer block is accepted with its tail ignored.
        if (!plain || fCurveLength < 0 || uint64_t(fCurveLength) * 2 > plain->size()) {
            DebugLog("Error! CCLCalibration::ReadKeys() \"%s\" does not decipher into a curve of %lld values", keys[c],
                     static_cast<long long>(fCurveLength));
            sound = false;
            continue;
        }
        curves[c]->resize(size_t(fCurveLength));
        // The shift binds tighter than the |, so the bytes 34 12 give 0x1234.
        for (size_t i = 0; i < curves[c]->size(); ++i)
            (*curves[c])[i] = uint16_t((*plain)[2 * i] | (*plain)[2 * i + 1] << 8);
    }
    return sound;
}

bool CCLCalibration::ReadTarget(CKeyCoder& coder, bool enciphered)
{
    fTargetColumns = coder.GetInt("TargetColumns");
    fTargetRows = coder.GetInt("TargetRows");
    // Old patches are dropped before any return, so they cannot remain beside a newly read record.
    fRefValues.reset();
    fCCValues.reset();
    // A record without a chart is valid and is not reported as refused.
    if (fTargetColumns <= 0 || fTargetRows <= 0)
        return true;
    // Multiplied in 64 bits, because a stored size such as 70000 x 70000 would overflow 32 bits
    // before the limit could be checked.
    const int64_t patches = int64_t(fTargetColumns) * fTargetRows;
    if (fTargetColumns > CGenImage::kMaxSide || fTargetRows > CGenImage::kMaxSide || patches > kMaxPatches) {
        DebugLog("Error! CCLCalibration::ReadKeys() a chart of %d x %d patches is refused", fTargetColumns,
                 fTargetRows);
        // With the size at zero, the write methods leave the chart out of a later save.
        fTargetColumns = fTargetRows = 0;
        return false;
    }
    const size_t values = size_t(patches) * kChannels;
    bool sound = true;
    // Reads one patch image in either form. A missing key gives null without marking the record as
    // unsound, so a chart may have just one of its two images.
    auto image = [&](const char* key) -> std::unique_ptr<CGenImage> {
        if (!coder.HasKey(key))
            return nullptr;
        std::vector<double> read;
        if (enciphered) {
            std::optional<std::vector<uint8_t>> plain = Cipher(false, ReadData(coder, key));
            if (plain && plain->size() == values * 4) {
                read.resize(values);
                for (size_t i = 0; i < values; ++i)
                    read[i] = double(GetFloat(plain->data() + 4 * i));
            }
        } else if (std::optional<std::vector<double>> plain = ReadExactDoubles(coder, key, values)) {
            read = std::move(*plain);
        }
        // One check covers both forms: a failed read leaves the vector empty, and at least 3
        // values are expected here, so an empty vector cannot pass.
        if (read.size() != values) {
            DebugLog("Error! CCLCalibration::ReadKeys() \"%s\" does not hold %zu values", key, values);
            sound = false;
            return nullptr;
        }
        return ImageOf(fTargetColumns, fTargetRows, read);
    };
    fRefValues = image("RefValues");
    fCCValues = image("CCValues");
    return sound;
}

// ---- files ---------------------------------------------------------------------------------

ResultCode CCLCalibration::Load(const CFileSpec& spec)
{
    fFile = spec;
    // A caller's choice of the no-map mode is kept; any other access mode becomes plain read-only.
    if (fFile.GetAccess() != CFileSpec::kReadOnlyNoMap)
        fFile.SetAccess(CFileSpec::kReadOnly);
    std::unique_ptr<CKeyCoder> coder;
    if (gStreamFactory != nullptr) {
        CFileSpec reading = fFile;
        std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(reading);
        // A stream that could not be opened counts as size zero, so it ends in the same error
        // branch as an empty file.
        const uint64_t size = stream ? stream->GetSize() : 0;
        if (size > kMaxFileBytes) {
            DebugLog("Error! CCLCalibration::Load() %s has %llu bytes", fFile.GetFullPath().c_str(),
                     static_cast<unsigned long long>(size));
        } else if (size > 0) {
            stream->SetPosition(0);
            // The stream is destroyed at the end of this block while the coder is used further
            // down, so the coder must have taken in its data by the time this call returns.
            coder = gStreamFactory->NewKeyCoder(stream.get(), uint32_t(size));
        }
    }
    if (coder == nullptr) {
        std::fprintf(stderr, "Couldn't find %s\n", fFile.GetFullPath().c_str());
        DebugLog("Error! CCLCalibration::Load() couldn't read %s", fFile.GetFullPath().c_str());
        return kVarERROR;
    }
    // An error here can still leave the accepted parts of the record loaded in the object.
    return ReadKeys(*coder) < 0 ? kVarERROR : kVarOK;
}

ResultCode CCLCalibration::Save()
{
    std::unique_ptr<CKeyCoder> coder = gStreamFactory != nullptr ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr;
    if (coder == nullptr) {
        std::fprintf(stderr, "Could not create Key Coder\n");
        DebugLog("Error! CCLCalibration::Save() could not create a key coder");
        return kVarERROR;
    }
    WriteKeys(*coder);
    fFile.SetAccess(CFileSpec::kReadWrite);
    // The record is serialised completely in memory first, so a failure at that stage leaves an
    // existing file as it was.
    CStreamDirectMemory stream(nullptr, 1 << 16);
    if (coder->WriteToStream(stream, false) != 0) {
        DebugLog("Error! CCLCalibration::Save() the calibration \"%s\" cannot be serialised", fUniqueName.c_str());
        return kVarERROR;
    }
    // The stream's position after writing gives the length of the record, so only the bytes
    // written are passed on.
    const std::string bytes(reinterpret_cast<const char*>(stream.GetData()), size_t(stream.GetPosition()));
    // An empty path, as SetDefaults leaves it, is reported as a failed save without trying to
    // write.
    if (fFile.GetFullPath().empty() || !WriteFileWhole(fFile.GetFullPath(), bytes)) {
        DebugLog("Error! CCLCalibration::Save() %s was not written", fFile.GetFullPath().c_str());
        return kVarERROR;
    }
    return kVarOK;
}
