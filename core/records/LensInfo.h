#pragma once
// CLensInfo: the lens of one capture as the lens corrections see it. The lens is named by
// two 16-byte keys (the raw file's 32 bytes of lens data, or keys built from the manual lens
// chosen in the catalogue); the built-in lens tables give the 15 correction coefficients
// (red set 0-4, blue set 5-9, distortion set 10-14), a row of them for each whole-degree
// position of a tilt/shift lens (the rows of a 28 mm tilt/shift lens damped by aperture), the
// tilt/shift values, and the light fall-off curve through the process-wide illumination cache.
//
// The tables and the cache belong to the lens corrections above this layer: they register a
// maker of table objects (SetLensTablesMaker) at start-up, and each lens info owns one object
// it made. Until one is registered a lens info finds no lens (logged once per run) and its
// fall-off curve is flat.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct sRawDescription;

/// Bytes 0-15 of a capture's lens data: byte 7 is the aperture code, byte 13 the focal code of
/// the current focal position.
struct sLensState {
    uint8_t bytes[16] = {};
};

/// Bytes 16-31 of the lens data: byte 0 flags (0x20: tilt/shift values present), 1 and 2 the
/// focal codes of the shortest and longest focal length, 3 the converter code (signed), 4 the
/// extension code, 5 the focus step, 6 the lens kind, 9-13 the packed tilt/shift values.
struct sLensIdentity {
    uint8_t bytes[16] = {};
};

constexpr int32_t kLensCoefficientCount = 15;
constexpr int32_t kLensPositionRows = 21;

/// The lens tables as one lens info uses them. A lookup stores the setup it matched in the
/// object, which later illumination requests use; an object serves one lens info at a time.
class CLensTables {
public:
    virtual ~CLensTables() = default;
    /// The 15 coefficients of the lens at a whole-degree tilt position and colour temperature
    /// (kelvin); level 15 writes the distortion set too. False, output untouched and no setup
    /// stored, when the tables do not hold the lens.
    virtual bool FindLens(const sLensState& state, const sLensIdentity& identity, int32_t tiltPosition,
                          double colorTemperature, int32_t level, double out[kLensCoefficientCount]) = 0;
    /// The tilt of the identity in whole degrees (-10 to 10); false without tilt/shift values.
    virtual bool GetTiltDegrees(const sLensIdentity& identity, int32_t& degrees) const = 0;
    /// Shift (mm), tilt and rotation (radians); false without tilt/shift values.
    virtual bool GetTiltShift(const sLensIdentity& identity, double& shift, double& tilt,
                              double& rotation) const = 0;
    /// The coefficients of the focal row nearest to the focal length (fixed-lens sensor 18).
    virtual bool GetFocalRowCoefficients(int32_t level, double out[kLensCoefficientCount], float focal) const = 0;
    /// The focal length in mm of a focal code (converter code already subtracted).
    virtual int32_t FocalLengthFromCode(int32_t code) const = 0;
    /// The fall-off curve of the stored setup at the state's aperture: count gains (1.0 = none)
    /// at step samples per mm, through the process-wide cache; flat without a stored setup.
    virtual void GetIllumination(const sLensState& state, const sLensIdentity& identity, int32_t count,
                                 int32_t step, double* out) = 0;
    /// The zoom that keeps a distortion-corrected width x height frame filled and the
    /// distortion k1 that carries it (coefficients as GetCoefficients gives them). Without a
    /// model of its own: zoom 1 and coefficient 10 unchanged.
    virtual double DistortionZoom(int32_t /*width*/, int32_t /*height*/,
                                  const double coefficients[kLensCoefficientCount], double& zoom,
                                  double /*pitchMeters*/) const
    {
        zoom = 1;
        return coefficients[10];
    }
    /// What the older distortion correction added to k1 so that no point moves outwards;
    /// 0 without a model of its own.
    virtual double DistortionOffset(int32_t /*width*/, int32_t /*height*/,
                                    const double /*coefficients*/[kLensCoefficientCount],
                                    double /*pitchMeters*/) const
    {
        return 0;
    }
};

using tLensTablesMaker = std::function<std::unique_ptr<CLensTables>()>;
/// Registered by the lens corrections at start-up (null: none).
void SetLensTablesMaker(tLensTablesMaker maker);
/// A new table object, or null (logged once per run) while none is registered.
std::unique_ptr<CLensTables> NewLensTables();

/// One entry of a lens correction list: a type and its three-value items.
struct sLensCorrectionEntry {
    int32_t type = 0;
    std::vector<std::array<double, 3>> items;
};

class CLensInfo {
public:
    /// An empty lens info with its table object.
    CLensInfo();
    /// Without a description the object stays empty (no table object); with one, it makes its
    /// table object and sets the lens. The table parameter is the colour temperature (kelvin)
    /// of every coefficient lookup; lens index, setting value and distance describe a manual
    /// lens (-1: none).
    CLensInfo(const sRawDescription* description, int32_t tableParameter, int32_t lensIndex, int32_t lensSettingValue,
              std::vector<sLensCorrectionEntry> corrections, double distance);
    /// Copies every value, makes a table object of its own and looks the lens up again.
    CLensInfo(const CLensInfo& other);
    CLensInfo& operator=(const CLensInfo&) = delete;
    virtual ~CLensInfo();

    void SetLens(const sRawDescription* description, int32_t tableParameter, int32_t lensIndex,
                 int32_t lensSettingValue, std::vector<sLensCorrectionEntry> corrections, double distance);
    void SetFromRawDescription(const sRawDescription* description, int32_t tableParameter);
    /// A manual lens: index, aperture code and distance in metres.
    void SetLensSetting(int32_t lensIndex, int32_t lensSettingValue, double distance);

    void GetCoefficients(double out[kLensCoefficientCount]) const;
    /// Coefficient 0 to 14; 0 outside.
    double GetCoefficient(int32_t index) const;
    /// The distortion zoom of a width x height image (pixel pitch in metres) and the zoomed
    /// distortion k1; a fixed lens (sensor type 18) keeps zoom 1 and coefficient 10.
    double GetDistortionZoom(int32_t width, int32_t height, double& zoom, bool fixedLens, double pitchMeters) const;
    /// Coefficient 0 to 14 raised by the older distortion correction's offset of the image
    /// size; 0 outside.
    double GetShiftedCoefficient(int32_t index, int32_t width, int32_t height, double pitchMeters) const;
    /// The row of whole-degree tilt position -10 to 10 (zeros without tilt/shift data).
    const std::array<double, kLensCoefficientCount>& GetPositionRow(int32_t position) const;
    /// Shift, tilt, rotation and the fourth value; 0, 0, 0 and 100 without tilt/shift data.
    bool GetTiltShift(double& shift, double& tilt, double& rotation, double& fourth) const;
    bool HasTiltShift() const { return fHasTiltShift; }
    bool HasCoefficients() const { return fCoefficientsFound; }
    bool HasIllumination() const { return fIlluminationAvailable; }
    bool IsIlluminationListUsable() const { return fIlluminationListUsable; }
    bool HasLensSetting() const { return fHasLensSetting; }
    const sLensState& GetLensState() const { return keyA_; }
    const sLensIdentity& GetLensIdentity() const { return keyB_; }
    int32_t GetCCDType() const { return ccdType_; }

    /// count fall-off gains at step samples per mm; all 1.0 and false when the lens info has
    /// no illumination data.
    bool GetIllumination(int32_t count, int32_t step, double* out) const;
    /// GetIllumination(4500, 100) narrowed to float.
    bool GetIlluminationFloats(float out[4500]) const;

private:
    bool MakeKeys();
    void Recalculate();
    bool LookUp(int32_t position, double out[kLensCoefficientCount]);
    void FillPositionRows(int32_t maxPosition);
    void DampPositionRows(int32_t maxPosition);

    int32_t lensIndex_ = -1;
    int32_t lensSettingValue_ = -1;
    double distance_ = -1.0;
    std::unique_ptr<CLensTables> tables_;
    sLensState keyA_;
    sLensIdentity keyB_;
    bool keysUsable_ = false;  // the keys named a lens (else focal rows or nothing)
    bool fCoefficientsFound = false;
    bool fIlluminationAvailable = false;
    bool fIlluminationListUsable = false;
    double coefficients_[kLensCoefficientCount] = {};
    std::vector<sLensCorrectionEntry> corrections_;
    std::array<std::array<double, kLensCoefficientCount>, kLensPositionRows> rows_{};
    double positionValues_[4] = {};
    bool fHasTiltShift = false;
    bool fHasLensSetting = false;
    int32_t tableParameter_ = 0;
    uint8_t lensSetting_[32] = {};
    uint32_t fNumber_ = 0;  // numerator << 16 | denominator
    int32_t ccdType_ = 0;
    double sensorValue_ = 0;  // the focal length, for sensor type 18
};
