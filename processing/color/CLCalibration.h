#pragma once
// CCLCalibration: the record of one closed-loop colour calibration. It holds what the raw
// colour correction applies (the colour matrix, the neutral vector, a standard and a
// reproduction chroma table over a (Cb, Cr) grid and three channel linearisation curves), the
// chart measurements they came from (reference and camera colours per patch), the resulting
// colour differences and the identity of the calibration (unique name, user name, camera,
// target, date).
//
// Chroma tables hold one (Cb, Cr) pair of doubles per grid node: nodes run in rows of
// constant Cr from CrS to CrE, Cb fastest from CbS to CbE, so node (i, j) sits at
// (j - CrS) x (CbE - CbS + 1) + (i - CbS). The identity table holds each node's own indices;
// both tables always exist and match the grid.
//
// The record is stored only in keyed form: in image settings (under "ClosedLoopCalib") and
// as one calibration file per record. Its tables, curves and chart values are stored as
// numbers when the debug key "notEncryptCLCalib" is set, and otherwise as enciphered data
// blocks, under a key the program carries (see SetStorageKey). Neutral vector and matrix
// pass through MapStoredValue on the way out and UnmapStoredValue on the way in.
//
// Stored records come from outside: ReadKeys never reads or writes past an array, and a part
// that breaks the record's rules (a grid whose bounds are out of order or span more than
// 1024 nodes an axis, a DivFactor below 1, an array or block of the wrong length, a block
// that does not decipher) keeps its identity or empty value and makes the result -1.

#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Vector.h"
#include "core/records/ImageCorrectionObjects.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class CGenImage;
class CKeyCoder;

class CCLCalibration : public CCLCalibrationValues {
public:
    static constexpr int32_t kDefaultCbStart = -20;
    static constexpr int32_t kDefaultCbEnd = 84;
    static constexpr int32_t kDefaultCrStart = -32;
    static constexpr int32_t kDefaultCrEnd = 56;
    static constexpr int32_t kDefaultDivFactor = 32;
    static constexpr int32_t kDefaultColorTemp = 5500;
    static constexpr int64_t kDefaultCurveLength = 4096;
    /// Nodes per grid axis a stored record may have.
    static constexpr int32_t kMaxGridNodes = 1024;
    /// Patches a stored chart may have (each side at most 65535).
    static constexpr int64_t kMaxPatches = int64_t(1) << 20;
    /// Bytes a calibration file may have.
    static constexpr uint64_t kMaxFileBytes = uint64_t(256) << 20;
    static constexpr size_t kStorageKeyLength = 16;
    using tStorageKey = std::array<uint8_t, kStorageKeyLength>;

    /// All defaults: version "1.1", colour temperature 5500, neutral (1, 1, 1), the identity
    /// matrix, the grid -20..84 x -32..56 with DivFactor 32 and identity tables, curve length
    /// 4096 with empty curves, no chart images.
    CCLCalibration();
    CCLCalibration(const CCLCalibration& other);
    CCLCalibration& operator=(const CCLCalibration& other);
    ~CCLCalibration() override;

    /// Restores the defaults of the texts (the description keeps its value), the colour
    /// temperature, the ΔE values, the neutral vector, the matrix, the grid and its tables;
    /// clears the file and the reference flag; no chart (0 x 0, no images). The date, the
    /// gain, the curves and the ΔE list stay.
    void SetDefaults();

    // ---- what the image settings ask of a calibration
    std::string GetUniqueName() const override { return fUniqueName; }
    /// True unless the record was read from a keyed form without "DateTime" (a reference).
    bool HasDate() const override { return fHasDate; }
    std::unique_ptr<CCLCalibrationValues> Clone() const override;

    // ---- keyed form
    int8_t GetVersion() const override { return 1; }
    /// Writes the keyed form; the reference flag writes "UniqueName" alone. 0.
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// 0, or -1 for a part the record refused (see the header comment) or a plain record
    /// without its standard table. A form without "DateTime" is a reference: only
    /// "UniqueName" is read.
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// Without a coder the defaults are restored and -1 returned.
    int16_t ReadKeys(CKeyCoder* coder);

    /// Reads the record from its file: kVarERROR ("Couldn't find <path>" on standard error)
    /// when the file cannot be opened or parsed, or when ReadKeys refused a part.
    ResultCode Load(const CFileSpec& spec);
    /// Writes the keyed form to the record's file whole (a temporary file beside it, then
    /// renamed): kVarOK, or kVarERROR (logged) with the file as it was.
    ResultCode Save();

    // ---- identity and values
    void SetUniqueName(const std::string& name) { fUniqueName = name; }
    std::string GetUserName() const { return fUserName; }
    void SetUserName(const std::string& name) { fUserName = name; }
    std::string GetDescription() const { return fDescription; }
    void SetDescription(const std::string& text) { fDescription = text; }
    std::string GetCameraModelAndSerial() const { return fCameraModelAndSerial; }
    void SetCameraModelAndSerial(const std::string& text) { fCameraModelAndSerial = text; }
    std::string GetTargetName() const { return fTargetName; }
    void SetTargetName(const std::string& name) { fTargetName = name; }
    std::string GetVersionText() const { return fVersion; }
    const CDateTime& GetDateTime() const { return fDateTime; }
    /// The current local date and time.
    void SetDateTimeNow();
    int32_t GetColorTemp() const { return fColorTemp; }
    void SetColorTemp(int32_t kelvin) { fColorTemp = kelvin; }
    double GetDEMax() const { return fDEMax; }
    double GetDEAvg() const { return fDEAvg; }
    double GetGain() const { return fGain; }
    void SetGain(double gain) { fGain = gain; }
    const CVector3& GetNeutral() const { return fNeutral; }
    void SetNeutral(const CVector3& neutral) { fNeutral = neutral; }
    const CMatrix3x3& GetColorMatrix() const { return fColor; }
    /// Nine values, row-major.
    void SetColorMatrix(const double values[9]) { fColor.Set(values); }
    void SetColorMatrix(const CMatrix3x3& matrix) { fColor = matrix; }
    CFileSpec GetFileSpec() const { return fFile; }
    void SetFileSpec(const CFileSpec& spec) { fFile = spec; }
    std::vector<double> GetDeltaEList() const { return fDeltaE; }

    // ---- grid and tables
    int32_t GetCbStart() const { return fCbS; }
    int32_t GetCbEnd() const { return fCbE; }
    int32_t GetCrStart() const { return fCrS; }
    int32_t GetCrEnd() const { return fCrE; }
    int32_t GetDivFactor() const { return fDivFactor; }
    /// (CbE - CbS + 1) x (CrE - CrS + 1).
    int32_t GetTableSize() const { return NCb() * NCr(); }
    /// A new grid: both tables reallocated and set to the identity. False (logged, nothing
    /// changed) for bounds out of order, more than kMaxGridNodes nodes an axis or a DivFactor
    /// below 1.
    bool SetGrid(int32_t cbS, int32_t cbE, int32_t crS, int32_t crE, int32_t divFactor);
    /// Copies GetTableSize() x 2 values from the caller's array into the table.
    void SetLutTableStd(const double* values);
    void SetLutTableRepro(const double* values);
    /// A copy of the table (GetTableSize() x 2 values).
    std::vector<double> CopyLutTableStd() const { return fTableStd; }
    std::vector<double> CopyLutTableRepro() const { return fTableRepro; }
    const std::vector<double>& GetLutTableStd() const { return fTableStd; }
    const std::vector<double>& GetLutTableRepro() const { return fTableRepro; }

    // ---- curves
    /// Each setter copies the curve and makes the curve length its size.
    void SetCurveR(const std::vector<uint16_t>& curve);
    void SetCurveG(const std::vector<uint16_t>& curve);
    void SetCurveB(const std::vector<uint16_t>& curve);
    const std::vector<uint16_t>& GetCurveR() const { return fCurveR; }
    const std::vector<uint16_t>& GetCurveG() const { return fCurveG; }
    const std::vector<uint16_t>& GetCurveB() const { return fCurveB; }
    int64_t GetCurveLength() const { return fCurveLength; }

    // ---- chart values
    /// A deep copy of the image (columns x rows, three double channels); TargetColumns and
    /// TargetRows become its width and height. An image of another shape is refused
    /// (logged).
    void SetRefValues(const CGenImage& values);
    void SetCCValues(const CGenImage& values);
    const CGenImage* GetRefValues() const { return fRefValues.get(); }
    const CGenImage* GetCCValues() const { return fCCValues.get(); }
    int32_t GetTargetColumns() const { return fTargetColumns; }
    int32_t GetTargetRows() const { return fTargetRows; }

    /// The colour difference of every patch (row by row) between the reference and the camera
    /// values by the colour calculator's formula (5 CIEDE2000); dEMax the largest, dEAvg the
    /// mean (0 without patches).
    void ComputeDeltaE(int32_t formula);
    /// "∆E avg <avg>  max <max>\n<target>\n<camera>\n<YYYY-MM-DD hh:mm>", the numbers with at
    /// most two decimals, no trailing zeros and the locale's decimal separator.
    std::string GetReport() const;

    /// The resources folder's "Colormaps" folder, then the name, for reading.
    static CFileSpec GetColormapsFileSpec(const std::string& name);

    /// The table (0 standard, 1 reproduction) over the node range left..right x top..bottom,
    /// continued beyond the grid with slope 1 (ExtendTableLinearly). False, with the output
    /// emptied, when the range does not hold the whole grid or spans more than 16 x
    /// kMaxGridNodes nodes an axis.
    bool GetExtendedTable(std::vector<double>& out, int32_t left, int32_t top, int32_t right, int32_t bottom,
                          int32_t which) const;
    /// A table of this record's grid continued to width x height nodes by ExtendChromaTable.
    std::vector<double> ExtendTable(int32_t width, int32_t height, const double* table) const;

    /// Each value of the rows x columns array as "%.6ff,\t" (single precision), a line end
    /// after each row.
    static void WriteTableText(std::FILE* file, const double* values, int32_t rows, int32_t columns);
    /// One line "%.6ff,\n" per node: the Cb coordinate with first, else the Cr coordinate.
    static void WriteComponentText(std::FILE* file, const double* table, int32_t nodes, bool first);

    /// The stored-value map of the neutral vector and the matrix, into a second array or in
    /// place.
    static void MapStoredValues(const double* values, double* out, size_t count);
    static void MapStoredValues(double* values, size_t count) { MapStoredValues(values, values, count); }
    static void UnmapStoredValues(const double* values, double* out, size_t count);
    static void UnmapStoredValues(double* values, size_t count) { UnmapStoredValues(values, values, count); }
    /// Reads at most count values of the key's double array into out, unmapping them when
    /// asked; the number read.
    static size_t ReadMappedArray(CKeyCoder& coder, const char* key, double* out, size_t count, bool unmap);

    /// The key of the enciphered form. The enciphering only obscures the record's numbers
    /// (obfuscation, not protection: the program carries the key, so every copy of it reads
    /// them); the setting lets a site use a key of its own. The built-in key by default;
    /// never logged.
    static void SetStorageKey(const tStorageKey& key);
    /// Back to the built-in key.
    static void ResetStorageKey();

private:
    int32_t NCb() const { return fCbE - fCbS + 1; }
    int32_t NCr() const { return fCrE - fCrS + 1; }
    void AllocateTables();
    void CopyFrom(const CCLCalibration& other);
    void WritePlainData(CKeyCoder& coder);
    void WriteEncipheredData(CKeyCoder& coder);
    // Each returns false for a part it refused.
    bool ReadGrid(CKeyCoder& coder);
    bool ReadPlainData(CKeyCoder& coder, bool& noStandardTable);
    bool ReadEncipheredData(CKeyCoder& coder);
    bool ReadTarget(CKeyCoder& coder, bool enciphered);

    std::vector<double> fDeltaE;
    CFileSpec fFile;
    double fGain = 0.0;
    int32_t fTargetColumns = 0;
    int32_t fTargetRows = 0;
    std::unique_ptr<CGenImage> fCCValues;
    std::unique_ptr<CGenImage> fRefValues;
    CDateTime fDateTime;
    std::string fVersion = "1.1";
    std::string fUniqueName;
    std::string fUserName;
    std::string fDescription;
    std::string fCameraModelAndSerial;
    std::string fTargetName;
    double fDEMax = 0.0;
    double fDEAvg = 0.0;
    int32_t fColorTemp = kDefaultColorTemp;
    CVector3 fNeutral;
    CMatrix3x3 fColor;
    int32_t fCbS = kDefaultCbStart;
    int32_t fCbE = kDefaultCbEnd;
    int32_t fCrS = kDefaultCrStart;
    int32_t fCrE = kDefaultCrEnd;
    int32_t fDivFactor = kDefaultDivFactor;
    std::vector<double> fTableStd;
    std::vector<double> fTableRepro;
    int64_t fCurveLength = kDefaultCurveLength;
    std::vector<uint16_t> fCurveR, fCurveG, fCurveB;
    bool fHasDate = true;
};
