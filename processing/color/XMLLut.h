#pragma once
// CXMLLut: one sensor's colour LUT, read from its XML property list in the "Colormaps" folder
// of the resources. It holds the calibrated colour temperatures, neutral vectors and 3 x 3
// matrices of the flash, tungsten, low-tungsten and (in "3.0" files) high-temperature
// illuminants, and chroma tables that move every point of a (Cb, Cr) grid, for a standard
// and a reproduction rendering. Matrices and tables for any colour temperature are
// interpolated between the illuminants.
//
// The files come from outside: one that does not hold what its keys promise (bounds out of
// order, more than 1024 grid nodes per axis, arrays of the wrong length, wrong types,
// values that are not finite) is refused whole, and the LUT keeps its built-in defaults.

#include "core/foundation/FileReference.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <string>
#include <vector>

class CKeyCoder;

class CXMLLut : public CStreamable {
public:
    static constexpr int32_t kMaxGridNodes = 1024;

    /// The defaults, then the sensor's file for the LUT key (closed-loop type 2 keeps the
    /// defaults: no file stands behind it). A missing file prints "Couldn't find <path>" on
    /// standard error and keeps the defaults.
    explicit CXMLLut(int32_t key);
    /// A LUT with the built-in defaults and no file.
    CXMLLut();
    ~CXMLLut() override;

    /// Copies everything from the other LUT; false (nothing copied) when the tables' sizes
    /// differ.
    bool Assign(const CXMLLut& other);
    void SetDefaults();
    /// Reads the file's keyed form: 0; -1 with the defaults when the file is refused.
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// As ReadKeys; a null coder (no file) restores the defaults.
    int16_t ReadKeys(CKeyCoder* coder);

    int32_t GetFlashTemperature() const { return tf_; }
    int32_t GetTungstenTemperature() const { return tt_; }
    int32_t GetLowTungstenTemperature() const { return tlt_; }
    int32_t GetHighTemperature() const { return th_; }
    const CVector3& GetFlashNeutral() const { return vf_; }
    const CVector3& GetTungstenNeutral() const { return vt_; }
    const CMatrix3x3& GetFlashMatrix() const { return mf_; }
    const CMatrix3x3& GetDefaultMatrix() const { return mfd_; }
    const CMatrix3x3& GetTungstenMatrix() const { return mt_; }
    int32_t GetCbStart() const { return cbS_; }
    int32_t GetCbEnd() const { return cbE_; }
    int32_t GetCrStart() const { return crS_; }
    int32_t GetCrEnd() const { return crE_; }
    int32_t GetDivFactor() const { return divFactor_; }
    /// nCb x nCr: the number of (Cb', Cr') pairs of each table.
    int32_t GetTableSize() const { return NCb() * NCr(); }
    const std::string& GetVersionText() const { return version_; }
    const std::string& GetTimeStamp() const { return timeStamp_; }
    const std::string& GetUniqueName() const { return uniqueName_; }
    bool IsInterpolated() const { return interpolate_; }
    bool IsHighTemperatureFile() const { return version_ == "3.0"; }
    const CFileSpec& GetFileSpec() const { return file_; }

    /// The colour matrix (row-major) for the temperature in kelvin.
    void GetMatrixForTemperature(double out[9], int32_t kelvin) const;
    /// The chroma table for the temperature: 2 x GetTableSize() doubles into out.
    void GetChromaTable(double* out, int32_t kelvin, bool repro) const;
    /// The chroma table for the temperature over the larger grid cbLo..cbHi x crLo..crHi,
    /// the area outside the LUT's grid continuing the mapping with slope 1. False, with the
    /// table left as it was, when the range does not contain the grid.
    bool GetExtendedChromaTable(std::vector<double>& table, int32_t cbLo, int32_t crLo, int32_t cbHi, int32_t crHi,
                                int32_t kelvin, bool repro) const;

private:
    int32_t NCb() const { return cbE_ - cbS_ + 1; }
    int32_t NCr() const { return crE_ - crS_ + 1; }
    void AllocateTables();
    void LoadForKey(int32_t key);

    bool interpolate_ = false;
    CFileSpec file_;
    std::string timeStamp_, version_, uniqueName_, userName_, description_;
    int32_t tf_ = 5500, tt_ = 2850, tlt_ = 2100, th_ = 9200;
    CVector3 vf_, vt_;
    CMatrix3x3 mf_, mfd_, mt_, mlt_, mh_;
    int32_t cbS_ = -20, cbE_ = 84, crS_ = -32, crE_ = 56;
    int32_t divFactor_ = 32;
    // (Cb', Cr') pairs, row r (Cr = crS_ + r) by column c (Cb = cbS_ + c). The HT tables are
    // empty unless the file is of the "3.0" generation.
    std::vector<double> flashStd_, tsStd_, htStd_, flashRepro_, tsRepro_, htRepro_;
};

/// The file name of the LUT key ("LUTTableCL.xml" for closed-loop type 1), from the resource
/// list "Colormaps/LUTFileNames.txt"; empty (logged) when the list names no file for it. A
/// key that matches no row takes the first row's file.
std::string GetLutFileName(uint32_t key);
/// Whether the key's chroma tables interpolate by default (not for the oldest sensors).
bool IsInterpolatedLutKey(uint32_t key);
/// The resources folder's "Colormaps" folder, then the name.
CFileSpec GetColormapFileSpec(const std::string& name);
