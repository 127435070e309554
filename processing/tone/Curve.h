#pragma once
// The tone curves behind the image correction's lookup tables. Every curve maps levels on two
// scales: 14-bit (0 to 16383, the pipeline's) and 8-bit (0 to 255, a 14-bit level over 64).
// Buffered curves compute whole tables once per update and look single levels up in them;
// the highlight-shadow and aggregate curves wrap other curves. The image correction owns the
// curves through the maker registered by RegisterToneCurves and reads its parameters
// (Gamma, Contrast, Brightness, Shadow, Highlight, ...) at each update.
//
// Point curves are the only curves with a stored form of their own: binary (version byte,
// i16 point count, per point u8 X, u8 Y, float DY, then an i16 marker) and keyed ("Points",
// an array of at most 10 dictionaries with the integers "X", "Y" and "DY"). Stored points
// come from setups, sidecars and raw files: a count outside 0..10, or points whose X does
// not rise strictly, reset the curve to its two default points (logged).

#include "core/records/ImageCorrectionObjects.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class CImageCorrection;

constexpr int32_t kCurveLevels16 = 16384;
constexpr int32_t kCurveLevels8 = 256;
constexpr int16_t kCurveMaxPoints = 10;

class CCurve : public CCurveValues {
public:
    CCurve();
    ~CCurve() override;

    /// Map8(i) for i = 0..255 while active, else the identity.
    virtual void FillTable8(uint8_t* table);
    /// Map16(i) for i = 0..16383 while active, else the identity.
    virtual void FillTable16(uint16_t* table);
    void Reset() override {}
    virtual uint8_t Map8(uint8_t level) = 0;
    /// Map16 of the level shifted down to 8 bits.
    virtual uint8_t Map16To8(uint16_t level) { return uint8_t(Map16(level) >> 6); }
    uint16_t Map16(uint16_t level) override = 0;
    void Update16() override {}
    virtual void Update8() {}
    /// The text description of the curve into an open file (a debugging aid): with level 1
    /// or type <= 1 the header and the parameter line, with level 1 or type 1 Map16 of every
    /// step-th level. Types 1 and 2 make the wrapping curves describe their parts; type 2
    /// passes values (16384 levels) through them.
    virtual void DumpCurve(FILE* file, uint32_t step, uint32_t level, uint32_t number, int32_t type,
                           const uint16_t* values);
    void SetActive(bool active) override { fActive = active; }
    bool IsActive() const override { return fActive; }
    /// The 8-bit table of the curve, filled through FillTable8 now.
    const uint8_t* GetTable8Scratch();

protected:
    // The header lines and the parameter line when level or type ask for them; true when the
    // samples are to follow.
    bool DumpHeader(FILE* file, uint32_t level, uint32_t number, int32_t type);
    /// The parameter line of the dump; empty for a curve that has none.
    virtual std::string ParameterLine();
    void DumpSamples(FILE* file, uint32_t step);

    bool fActive = true;

private:
    std::vector<uint8_t> scratch_;
};

/// A curve that computes whole tables (on Update16 / Update8) and looks levels up in them.
/// Before the first update a lookup gives the level back.
class CBufferedCurve : public CCurve {
public:
    uint8_t Map8(uint8_t level) override;
    uint8_t Map16To8(uint16_t level) override;
    uint16_t Map16(uint16_t level) override;
    void Update16() override;
    void Update8() override;
    /// Clears both valid flags when the flag changes.
    void SetActive(bool active) override;
    /// The 14-bit table; null before the first Update16.
    const uint16_t* GetTable16() const { return table16_.empty() ? nullptr : table16_.data(); }
    const uint8_t* GetTable8() const { return table8_.empty() ? nullptr : table8_.data(); }
    bool IsValid16() const { return valid16_; }
    bool IsValid8() const { return valid8_; }

protected:
    void Invalidate() { valid16_ = valid8_ = false; }
    void RebuildTable8();
    void RebuildTable16();

    std::vector<uint8_t> table8_;
    std::vector<uint16_t> table16_;
    bool valid8_ = false;
    bool valid16_ = false;
};

/// The histogram gamma of the correction's Gamma: 16383 × (i / 16383)^(1 / g) with
/// g = Gamma - 1, moved to 1 - 0.8 (1 - g) below 1. Gamma 2.0 is the identity.
class CGammaCurve : public CBufferedCurve {
public:
    explicit CGammaCurve(const CImageCorrection* correction) : correction_(correction) {}
    void FillTable8(uint8_t* table) override;
    void FillTable16(uint16_t* table) override;
    /// g after its move; held at a small positive minimum, so that any Gamma gives a table.
    double GetExponentBase() const;

protected:
    std::string ParameterLine() override;

private:
    const CImageCorrection* correction_;
};

/// Contrast and brightness (the correction's Contrast and Brightness over 50): a quadratic
/// form up to ExpToolVersion 2, a power form after.
class CContrastCurve : public CBufferedCurve {
public:
    explicit CContrastCurve(const CImageCorrection* correction) : correction_(correction) {}
    void FillTable8(uint8_t* table) override;
    void FillTable16(uint16_t* table) override;

protected:
    std::string ParameterLine() override;

private:
    void Fill(uint16_t* table16, uint8_t* table8) const;
    const CImageCorrection* correction_;
};

/// The per-channel end of the gradation chain; its tables are the identity.
class CGammaNegCurve : public CBufferedCurve {
public:
    CGammaNegCurve() = default;
    void Set(int32_t channel, const CImageCorrection* correction);
    void FillTable8(uint8_t* table) override;
    void FillTable16(uint16_t* table) override;

protected:
    std::string ParameterLine() override;

private:
    int32_t channel_ = 1;
    const CImageCorrection* correction_ = nullptr;
};

/// One control point of a point curve. DY is stored and copied, never evaluated.
class CCurvePoint : public CStreamable {
public:
    CCurvePoint() = default;
    CCurvePoint(uint8_t x, uint8_t y, double dy = 1.0) : X(x), Y(y), DY(dy) {}
    /// "X", "Y" and "DY" (truncated, held within 32 bits, 0 for no number); no version key.
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    uint8_t X = 0;
    uint8_t Y = 0;
    double DY = 1.0;
};

/// A curve through up to 10 control points: piecewise linear for fewer than three points
/// (or points on the diagonal), else a Bézier curve over the control polygon.
class CPointCurve : public CBufferedCurve {
public:
    CPointCurve();

    bool Read(CStream& stream) override;
    void Write(CStream& stream) override;
    int16_t GetClassNumber() const override { return 3; }
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    void FillTable8(uint8_t* table) override;
    void FillTable16(uint16_t* table) override;
    /// Two points (0, 0) and (255, 255), marker -1, the identity 8-bit table.
    void Reset() override;
    /// Rebuild only while the table is not valid.
    void Update16() override;
    void Update8() override;
    int32_t GetNumPoints() const override { return fNumPoints; }

    /// -1 for a full curve or an X already present; else the index the point went to.
    int16_t AddPoint(const CCurvePoint& point);
    int16_t AddPoint(uint8_t x, uint8_t y, double dy = 1.0) { return AddPoint(CCurvePoint(x, y, dy)); }
    /// Ignored outside 0..NumPoints-1.
    void RemovePoint(int16_t index);
    /// The first point with that X, or -1.
    int16_t FindPoint(uint8_t x) const;
    /// A copy; (0, 0, 1.0) outside the points.
    CCurvePoint GetPoint(int16_t index) const;
    /// Sets X and Y of a point and rebuilds the 8-bit table; ignored outside the points.
    void MovePoint(int16_t index, uint8_t x, uint8_t y);
    /// The first n points; a count outside 0..10 or X not strictly rising resets (logged).
    void SetPoints(int16_t count, const CCurvePoint* points);
    int16_t GetMarker() const { return fMarker; }
    void SetMarker(int16_t marker) { fMarker = marker; }

protected:
    std::string ParameterLine() override;

private:
    // False (logged) when the points are unfit to evaluate: X not strictly rising.
    bool CheckPoints(const char* caller);
    void FillLinear16(uint16_t* table) const;
    void FillBezier16(uint16_t* table) const;
    void FillBezier8(uint8_t* table) const;

    int16_t fNumPoints = 0;
    CCurvePoint fPoints[kCurveMaxPoints];
    int16_t fMarker = -1;
};

/// End-point mapping (the levels tool) around an inner curve: below Shadow and from
/// Highlight up by the end modes, in between the inner curve scaled from Shadow..Highlight
/// to 0..16383 and back onto Dotmax..Dotmin.
class CHighShadowCurve : public CCurve {
public:
    CHighShadowCurve(int32_t channel, const CImageCorrection* correction, std::shared_ptr<CCurveValues> inner);
    uint8_t Map8(uint8_t level) override;
    uint16_t Map16(uint16_t level) override;
    /// Re-read the parameters, then update the inner curve.
    void Update16() override;
    void Update8() override;
    void DumpCurve(FILE* file, uint32_t step, uint32_t level, uint32_t number, int32_t type,
                   const uint16_t* values) override;

    uint16_t GetShadow() const { return shadow_; }
    uint16_t GetHighlight() const { return highlight_; }
    uint16_t GetDotmax() const { return dotmax_; }
    uint16_t GetDotmin() const { return dotmin_; }

protected:
    std::string ParameterLine() override;

private:
    void ReadParameters();
    uint16_t InputScale(uint16_t level) const;
    uint16_t OutputScale(uint16_t level) const;

    const CImageCorrection* correction_;
    int32_t channel_;
    std::shared_ptr<CCurveValues> inner_;
    uint16_t shadow_ = 0, highlight_ = 0, dotmax_ = 0, dotmin_ = 16384;
    float xScale_ = 1.0f, yScale_ = 1.0f;
    int32_t shadowMode_ = 0, highlightMode_ = 0;
};

/// An ordered list of curves, each combined with the running value by its mode: 0 chains,
/// 1 adds the entry at the base, 2 subtracts it (limited to 0..16383); other modes are left
/// out. The result is limited to 16383.
class CAggregateCurve : public CCurve {
public:
    explicit CAggregateCurve(const std::vector<sCurveEntry>& entries = {});
    void AddCurve(std::shared_ptr<CCurveValues> curve, int32_t mode);
    /// The i-th curve, or null.
    std::shared_ptr<CCurveValues> GetCurve(size_t index) const;
    size_t GetCount() const { return curves_.size(); }
    void Clear();

    uint8_t Map8(uint8_t level) override;
    uint16_t Map16(uint16_t level) override;
    void Update16() override;
    void Update8() override;
    void DumpCurve(FILE* file, uint32_t step, uint32_t level, uint32_t number, int32_t type,
                   const uint16_t* values) override;

protected:
    std::string ParameterLine() override;

private:
    std::vector<std::shared_ptr<CCurveValues>> curves_;
    std::vector<int32_t> modes_;
};

/// A curve of two floats on the 8-bit scale whose tables are the identity.
class CNegativeCurve : public CBufferedCurve {
public:
    CNegativeCurve(float x1, float y1) : x1_(x1), y1_(y1) {}
    void FillTable8(uint8_t* table) override;
    void FillTable16(uint16_t* table) override;

protected:
    std::string ParameterLine() override;

private:
    float x1_, y1_;
};

/// A quadratic curve through one point (X1, Y1) of the 8-bit scale. Its own switch
/// (SetActive) makes Map16 give the level back while clear.
class CSinglePointCurve : public CBufferedCurve {
public:
    CSinglePointCurve() = default;
    void SetPoint(float x, float y) override;
    void FillTable8(uint8_t* table) override;
    void FillTable16(uint16_t* table) override;
    uint16_t Map16(uint16_t level) override;
    void SetActive(bool active) override { pointActive_ = active; }
    bool IsActive() const override { return pointActive_; }

protected:
    std::string ParameterLine() override;

private:
    float x1_ = 128.0f, y1_ = 128.0f;
    bool pointActive_ = true;
};

/// A straight line of the correction's Contrast (slope) and Brightness (offset).
class CContrastBrightnessCurve : public CCurve {
public:
    explicit CContrastBrightnessCurve(const CImageCorrection* correction) : correction_(correction) {}
    uint8_t Map8(uint8_t level) override;
    uint16_t Map16(uint16_t level) override;
    void Update16() override;
    void Update8() override { Update16(); }

protected:
    std::string ParameterLine() override;

private:
    const CImageCorrection* correction_;
    double slope_ = 1.0, offset_ = 0.0;
};

/// Line art: with the correction's Mode 3, levels above Threshold become white, the rest
/// black; other modes give the level back.
class CThresholdCurve : public CCurve {
public:
    explicit CThresholdCurve(const CImageCorrection* correction) : correction_(correction) {}
    uint8_t Map8(uint8_t level) override;
    uint16_t Map16(uint16_t level) override;

private:
    const CImageCorrection* correction_;
};

/// Writes the curve's dump (DumpCurve with the arguments) to the file of that name in the
/// debug dump folder. False when the file cannot be opened.
bool DumpCurveToFile(CCurve& curve, const std::string& name, uint32_t step, uint32_t level, int32_t type,
                     const uint16_t* values);

/// Registers the tone curves with the image correction (its curve maker).
void RegisterToneCurves();
