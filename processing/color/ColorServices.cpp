#include "processing/color/ColorServices.h"

#include "core/image/ImageServices.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/rawimage/RawImageFileDngServices.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/Neutralization.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/ColorCorrectFilter.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/color/ColorTempConversion.h"
#include "processing/color/ICCFilter.h"
#include "processing/color/RawColorCorrection.h"
#include "processing/color/RawColorParams.h"
#include "processing/core/ProcessParams.h"
#include "processing/tone/GradationFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

namespace {

// White balance for the raw file readers, the capture flow and the preferences: presets, tint
// and the conversions between gains and temperature of a sensor's setup. The second number
// the callers pass with the sensor type is the colour variant (IR filter code) of the setup.
class CColorWhiteBalanceService : public CWhiteBalanceService {
public:
    bool GetWhiteBalancePreset(int32_t preset, double& kelvin, int32_t& tint) const override
    {
        int32_t temperature = 0, userTint = 0;
        if (preset < 0 || !::GetWhiteBalancePreset(uint16_t(std::min(preset, 65535)), temperature, userTint))
            return false;
        kelvin = temperature;
        tint = userTint;
        return true;
    }
    double TintToUvOffset(int32_t tint) const override { return ::TintToUvOffset(tint); }
    bool CalculateGainsFromTemperature(uint32_t sensorType, int32_t variant, double kelvin, double tintOffset,
                                       double gains[3]) const override
    {
        CVector3 g;
        ::CalculateGainsFromTemperature(g, int32_t(sensorType), variant, TruncatedKelvin(kelvin), tintOffset);
        gains[0] = g.x;
        gains[1] = g.y;
        gains[2] = g.z;
        return true;
    }
    bool CalculateTemperatureFromGains(int32_t sensorType, int32_t variant, const double gains[3], double& kelvin,
                                       double& tintOffset, bool snap) const override
    {
        int32_t temperature = 0;
        double offset = 0.0;
        ::CalculateTemperatureFromGains(sensorType, variant, CVector3(gains[0], gains[1], gains[2]), temperature,
                                        offset, snap);
        kelvin = temperature;
        tintOffset = offset;
        return true;
    }
};

// The colour profile of DNG files from the sensors' LUTs. The hue/saturation map is asked
// entry by entry, so the correction of a sensor and temperature is kept for the entries that
// follow (a few at a time: exports on several threads ask for other setups).
class CSensorColorTables : public CColorTableService {
public:
    bool GetNeutralColorMatrix(int32_t sensorType, int32_t irFilter, int32_t illuminant,
                               double matrix[9]) const override
    {
        ::GetNeutralColorMatrix(sensorType, irFilter, illuminant, 0).Get(matrix);
        return true;
    }
    bool GetSensorColorMatrix(int32_t kelvin, int32_t sensorType, int32_t irFilter, double matrix[9]) const override
    {
        ::GetSensorColorMatrix(kelvin, sensorType, irFilter, 0).Get(matrix);
        return true;
    }
    bool GetNeutralVector(int32_t sensorType, int32_t irFilter, double vector[3]) const override
    {
        CVector3 v;
        GetSensorNeutralVector(v, sensorType, irFilter, 0);
        vector[0] = v.x;
        vector[1] = v.y;
        vector[2] = v.z;
        return true;
    }
    bool MapHueSatValue(int32_t sensorType, int32_t irFilter, int32_t kelvin, double hue, double saturation,
                        double value, float out[3]) const override
    {
        Correction(sensorType, irFilter, kelvin)->GetHueSatEntry(hue, saturation, value, out);
        return true;
    }

private:
    static constexpr size_t kKept = 8;
    using tKey = std::tuple<int32_t, int32_t, int32_t>;

    std::shared_ptr<const CRawColorCorrection> Correction(int32_t sensorType, int32_t irFilter, int32_t kelvin) const
    {
        const tKey key(sensorType, irFilter, kelvin);
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = kept_.find(key);
        if (found != kept_.end())
            return found->second;
        if (kept_.size() >= kKept)
            kept_.clear();
        const double ones[3] = {1.0, 1.0, 1.0};
        auto made = std::make_shared<const CRawColorCorrection>(sensorType, irFilter, ones, double(kelvin));
        kept_.emplace(key, made);
        return made;
    }

    mutable std::mutex mutex_;
    mutable std::map<tKey, std::shared_ptr<const CRawColorCorrection>> kept_;  // guarded by mutex_
};

}  // namespace

int ColorProfileKindOf(const CFileSpec& profile)
{
    CColorManager probe;
    int kind = probe.GetOutputProfileKind(profile.GetFullPath());
    return kind >= 1 && kind <= 3 ? kind : 0;
}

void RegisterColorServices()
{
    RegisterColorStages();
    RegisterColorRenderStages();
    SetProfileKindService(&ColorProfileKindOf);
    // Image settings hold real closed-loop calibrations.
    SetCLCalibrationMaker([] { return std::make_unique<CCLCalibration>(); });
    // The capture buffer's previews are corrected by the raw colour correction.
    SetRawColorCorrectionMaker([](int32_t sensorType, int32_t variant, int32_t gradationIndex, int32_t mode,
                                  int32_t outputSpace, double temperature) -> std::unique_ptr<CRawColorCorrectionBase> {
        return CreateRawColorCorrection(sensorType, variant, gradationIndex, mode, nullptr, outputSpace, temperature);
    });
    // The white-balance stage's local temperatures, and white balance for the layers below.
    SetColorTempConversionMaker([](int32_t sensorType, int32_t variant) -> std::unique_ptr<CColorTempConversionBase> {
        return std::make_unique<CColorTempConversion>(sensorType, variant);
    });
    SetWhiteBalanceService(std::make_shared<CColorWhiteBalanceService>());
    // The white-balance gains of a render's colour temperature and tint.
    SetColorTemperatureGains(
        [](int32_t sensorType, int32_t irFilter, double temperature, double tintOffset, CVector3& gains) {
            ::CalculateGainsFromTemperature(gains, sensorType, irFilter, TruncatedKelvin(temperature), tintOffset);
            return true;
        });
    // The colour profile of exported DNG files.
    SetColorTableService(std::make_shared<CSensorColorTables>());
}
