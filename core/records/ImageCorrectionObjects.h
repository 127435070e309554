#pragma once
// The nested objects of an image correction that belong to later subsystems: the tone
// curves, the custom white (flat field), the closed-loop colour calibration and the dust
// spots. The correction sees each through an interface here; the owning subsystem registers
// a maker at start-up that builds its real class.
//
// While no maker is registered, the correction holds a kept form instead: the nested keyed
// dictionary exactly as read (for the stored curves also their binary bytes), written back
// unchanged, so that a setting passing through the record loses nothing. A kept form answers
// only what its dictionary holds (the keys its owner writes); what needs the real object,
// such as evaluating a curve, is refused by the caller, which logs.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CImageCorrection;
class CKeyCoder;
class CKeyCoderMac;

// ---- interfaces ---------------------------------------------------------------------------

/// A tone curve on the 14-bit scale (levels 0 to 16383).
class CCurveValues : public CStreamable {
public:
    /// Back to the curve's default.
    virtual void Reset() = 0;
    /// Rebuilds the curve's buffered table after its inputs changed; Map16 reads it.
    virtual void Update16() = 0;
    /// One level through the curve; the input is clamped to 16383. A disabled curve gives
    /// the input back.
    virtual uint16_t Map16(uint16_t level) = 0;
    virtual void SetActive(bool active) = 0;
    virtual bool IsActive() const = 0;
    /// The number of control points; -1 for a curve that has none.
    virtual int32_t GetNumPoints() const { return -1; }
    /// Moves the control point of a curve through one point (8-bit units); others ignore it.
    virtual void SetPoint(float /*x*/, float /*y*/) {}
    /// True for a kept form, which cannot be evaluated.
    virtual bool IsKept() const { return false; }
};

/// How an aggregate curve combines an entry with the running value: 0 the entry maps the
/// running value, which also becomes the base; 1 adds the entry's value at the base; 2
/// subtracts it, limited to 0..16383.
struct sCurveEntry {
    std::shared_ptr<CCurveValues> curve;
    int32_t mode = 0;
};

/// Builds the curves of the tone subsystem. The correction passed in outlives the curves
/// bound to it.
class CCurveMaker {
public:
    virtual ~CCurveMaker() = default;
    /// A point curve through (0, 0) and (255, 255).
    virtual std::shared_ptr<CCurveValues> NewPointCurve() = 0;
    /// The histogram gamma curve reading the correction's Gamma.
    virtual std::shared_ptr<CCurveValues> NewGammaCurve(CImageCorrection& correction) = 0;
    /// The brightness and contrast curve reading Brightness and Contrast.
    virtual std::shared_ptr<CCurveValues> NewContrastCurve(CImageCorrection& correction) = 0;
    /// The per-channel curve (channel 1 to 3) at the end of the gradation chain.
    virtual std::shared_ptr<CCurveValues> NewGammaNegCurve(int channel, CImageCorrection& correction) = 0;
    /// The levels curve of a channel, reading its Shadow, Highlight, DotColor and EndPoints,
    /// applied around the inner curve.
    virtual std::shared_ptr<CCurveValues> NewHighShadowCurve(int channel, CImageCorrection& correction,
                                                             std::shared_ptr<CCurveValues> inner) = 0;
    /// The entries evaluated in order; rebuilding its table rebuilds every entry's.
    virtual std::shared_ptr<CCurveValues> NewAggregateCurve(const std::vector<sCurveEntry>& entries) = 0;
};

/// The custom-white (flat-field) reference of the scene calibration.
///
/// Several settings of one file may hold the same custom white (the same "GUID"): the file
/// stores it in full once and as a reference in the later settings. While the reference
/// flag is set the keyed form holds only "GUID"; a reader puts a copy of the full one in
/// its place.
class CCustomWhiteValues : public CStreamable {
public:
    /// The data version: 1, 2 or 200 for usable data.
    virtual int32_t GetDataVersion() = 0;
    /// The size of the gain grid.
    virtual int32_t GetGridWidth() = 0;
    virtual int32_t GetGridHeight() = 0;
    /// Whether the gain data are present.
    virtual bool HasGainData() = 0;
    virtual std::string GetName() = 0;
    /// The identity text ("GUID"); empty for none.
    virtual std::string GetGUID() { return {}; }
    /// A copy with the same grid and identity; null (logged) when this kind cannot be copied.
    virtual std::unique_ptr<CCustomWhiteValues> Clone() const;

    void SetReferenceOnly(bool referenceOnly) { referenceOnly_ = referenceOnly; }
    bool IsReferenceOnly() const { return referenceOnly_; }

private:
    bool referenceOnly_ = false;
};

/// The closed-loop colour calibration; the correction only stores it.
///
/// Settings of one file that hold the same calibration ("UniqueName") store it in full once
/// and as a reference afterwards: while the reference flag is set the keyed form holds only
/// "UniqueName", and a stored record without "DateTime" is such a reference. What the
/// settings need of the record is below; a kind that does not answer it gives empty
/// values and logs, so its records are neither shared nor resolved.
class CCLCalibrationValues : public CStreamable {
public:
    /// The identity text ("UniqueName").
    virtual std::string GetUniqueName() const;
    /// True for a full record (it has its "DateTime"); a reference has none.
    virtual bool HasDate() const;
    /// A deep copy; null when this kind cannot be copied.
    virtual std::unique_ptr<CCLCalibrationValues> Clone() const;

    void SetReferenceOnly(bool referenceOnly) { referenceOnly_ = referenceOnly; }
    bool IsReferenceOnly() const { return referenceOnly_; }

private:
    bool referenceOnly_ = false;
};

/// One dust spot, in full-resolution pixels of the unrotated image.
class CDustPointValues : public CStreamable {
public:
    virtual double GetX() = 0;
    virtual double GetY() = 0;
    /// Drops the spot's sampled data (its gain map).
    virtual void ClearGainMap() = 0;
};

using tCustomWhiteMaker = std::function<std::unique_ptr<CCustomWhiteValues>()>;
using tCLCalibrationMaker = std::function<std::unique_ptr<CCLCalibrationValues>()>;
using tDustPointMaker = std::function<std::unique_ptr<CDustPointValues>()>;

/// Registered by the owning subsystems at start-up; an empty value (or null) unregisters.
void SetCurveMaker(std::shared_ptr<CCurveMaker> maker);
std::shared_ptr<CCurveMaker> GetCurveMaker();
void SetCustomWhiteMaker(tCustomWhiteMaker maker);
void SetCLCalibrationMaker(tCLCalibrationMaker maker);
void SetDustPointMaker(tDustPointMaker maker);

/// A new object from the registered maker, or its kept form while none is registered.
std::shared_ptr<CCurveValues> NewPointCurve();
std::unique_ptr<CCustomWhiteValues> NewCustomWhite();
std::unique_ptr<CCLCalibrationValues> NewCLCalibration();
std::unique_ptr<CDustPointValues> NewDustPoint();

// ---- kept forms ---------------------------------------------------------------------------

/// A nested keyed record of another subsystem, kept as the dictionary that was read.
class CKeptRecord : public CStreamable {
public:
    CKeptRecord();
    ~CKeptRecord() override;
    /// A deep copy of the dictionary.
    std::unique_ptr<CKeptRecord> Clone() const;
    /// Replaces the kept dictionary by a copy of the coder's.
    void TakeFrom(CKeyCoder& coder);
    /// Writes the kept keys into the coder (keys of the coder not kept stay).
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    CKeyCoder& Keys();

private:
    std::unique_ptr<CKeyCoderMac> keys_;
};

/// The kept form behind one of the interfaces above: its keyed form is the kept dictionary.
template <typename Interface>
class CKept : public Interface {
public:
    int16_t WriteKeys(CKeyCoder& coder) override { return record_.WriteKeys(coder); }
    int16_t ReadKeys(CKeyCoder& coder) override { return record_.ReadKeys(coder); }
    CKeyCoder& Keys() { return record_.Keys(); }

protected:
    mutable CKeptRecord record_;  // reading a dictionary does not change it
};

/// The custom white as read: "Version", "Width", "Height", "RggbData", "Name" and "GUID".
class CKeptCustomWhite : public CKept<CCustomWhiteValues> {
public:
    int32_t GetDataVersion() override;
    int32_t GetGridWidth() override;
    int32_t GetGridHeight() override;
    bool HasGainData() override;
    std::string GetName() override;
    std::string GetGUID() override;
    std::unique_ptr<CCustomWhiteValues> Clone() const override;
    /// The kept dictionary, or only its "GUID" while the reference flag is set.
    int16_t WriteKeys(CKeyCoder& coder) override;
};

/// The calibration as read: "UniqueName" and "DateTime" answer for it.
class CKeptCLCalibration : public CKept<CCLCalibrationValues> {
public:
    std::string GetUniqueName() const override;
    bool HasDate() const override;
    std::unique_ptr<CCLCalibrationValues> Clone() const override;
    /// The kept dictionary, or only its "UniqueName" while the reference flag is set.
    int16_t WriteKeys(CKeyCoder& coder) override;
};

/// A dust spot as read: "X" and "Y"; its sampled data are its "GainMap".
class CKeptDustPoint : public CKept<CDustPointValues> {
public:
    double GetX() override;
    double GetY() override;
    void ClearGainMap() override;
};

/// A curve: its keyed dictionary and its binary bytes (point-curve layout).
class CKeptCurve : public CKept<CCurveValues> {
public:
    /// The default curve through (0, 0) and (255, 255).
    CKeptCurve();
    /// Back to the default two points, in both forms.
    void Reset() override;
    /// The number of entries of "Points".
    int32_t GetNumPoints() const override;
    /// Reads the curve's bytes as laid out by a point curve: version byte, i16 count (0 to
    /// 10), six bytes per point, i16 marker. False (stream left after what was read) for a
    /// count outside 0 to 10.
    bool Read(CStream& stream) override;
    void Write(CStream& stream) override;
    int16_t GetClassNumber() const override { return 3; }
    /// Takes the dictionary and makes the binary points from its "Points".
    int16_t ReadKeys(CKeyCoder& coder) override;

    // A kept curve cannot be evaluated: it holds what was read, nothing more.
    void Update16() override {}
    uint16_t Map16(uint16_t level) override { return level; }
    void SetActive(bool active) override { active_ = active; }
    bool IsActive() const override { return active_; }
    bool IsKept() const override { return true; }

    struct sPoint {
        uint8_t x = 0, y = 0;
        float dy = 1.0f;
    };

private:
    void PointsToKeys();
    void KeysToPoints();

    uint8_t version_ = 1;
    std::vector<sPoint> points_;
    int16_t marker_ = -1;
    bool active_ = true;
};
