#pragma once
// The 65536-entry 16-bit gradation tables that map linear sensor data to encoded output:
// CGradation builds one from the film base curve, an exposure shoulder, the contrast curve
// and an optional user curve; CGradationManager hands out a copy of one of the eight
// built-in tables (built once per process, on first use) chosen by index and encoding.

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kGradationSize = 65536;
constexpr int kGradationMaxPoints = 32;

class CGradation {
public:
    /// Builds the table at once. `contrastAmount` and `exposure` are the slider values:
    /// the contrast curve weighs contrastAmount / 100, the exposure shoulder 2^(exposure / 50).
    /// With `plain` the table is the plain gamma (or, with lStar, L*) table and the other
    /// values do not count. Fewer than two points give the identity user curve.
    CGradation(bool gamma, const double* x, const double* y, int count, bool plain, double contrastAmount,
               double exposure, bool lStar);
    virtual ~CGradation();

    const uint16_t* GetTable() const { return table_.data(); }
    int GetPointCount() const { return count_; }
    /// The user point after the move into the encoded tone scale (0 outside the count).
    double GetPointX(int i) const { return i >= 0 && i < kGradationMaxPoints ? x_[i] : 0.0; }
    double GetPointY(int i) const { return i >= 0 && i < kGradationMaxPoints ? y_[i] : 0.0; }

private:
    int count_ = 2;
    double x_[kGradationMaxPoints] = {};
    double y_[kGradationMaxPoints] = {};
    std::vector<uint16_t> table_;
    double exposure_;
    double contrastAmount_;
};

class CGradationManager {
public:
    /// Encoding 1 (gamma), index 2 (the medium curve).
    CGradationManager();
    /// Encoding 1 selects gamma-encoded tables; any other value the L*-encoded ones.
    CGradationManager(int index, int encoding);
    virtual ~CGradationManager();

    /// Selects by index, keeping the encoding.
    void SetGradation(int index);
    /// Selects, then with invert replaces every entry v by 65535 - v. Returns the table.
    const uint16_t* SelectGradation(int index, int encoding, bool invert);
    const uint16_t* GetTable() const { return table_.data(); }
    /// The entry, 0 outside 0..65535.
    uint16_t GetValue(int i) const { return i >= 0 && i < kGradationSize ? table_[size_t(i)] : 0; }
    const uint16_t* GetIdentityTable() const { return identity_.data(); }
    int GetIndex() const { return index_; }
    int GetEncoding() const { return encoding_; }

private:
    int encoding_ = 1;
    std::vector<uint16_t> table_;
    std::vector<uint16_t> identity_;
    int index_ = 2;
};

/// The S-curve table of exponents a and b and strength s into table (65536 entries).
void MakeSCurveTable(double a, double b, double s, uint16_t* table);
/// The default gradation (the medium user curve, gamma encoded); built on first call.
const uint16_t* GetDefaultGradationTable();
/// The linear input (0..1) whose entry is v: without a table v / 65535; below the first entry
/// 0; above every entry 1; otherwise interpolated between the neighbouring entries.
double GradationInverse(uint16_t v, const uint16_t* table);
/// ln(x) / ln 2.
double Log2(double x);
/// The contrast curve: 1025 values rising from 0 to 1, to five decimals.
const std::vector<double>& GetContrastCurve();
