#include "processing/lens/LensServices.h"

#include "core/rawimage/RawImageFileServices.h"
#include "core/records/LensInfo.h"
#include "processing/lens/LcacLensData.h"
#include "processing/lens/LensDiffusion.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"

#include <memory>

namespace {

class CLensCodeService : public CLensCorrectionService {
public:
    double FocalLengthFromCode(int32_t code) const override { return CLcacLensData::FocalLengthFromCodeValue(code); }
};

}  // namespace

void RegisterLensServices()
{
    SetLensTablesMaker([] { return std::make_unique<CLcacLensData>(); });
    SetLensCorrectionService(std::make_shared<CLensCodeService>());
    // The raw correction's lens record carries the capture's 32 bytes of lens data.
    SetLensDiffusionProfileProvider([](const sQFLensRecord* lens, double profile[3]) {
        if (lens == nullptr || lens->lens == nullptr)
            return CLensDiffusion::GetDefaultDiffusion(profile);
        return CLensDiffusion::GetDiffusion(profile, static_cast<const uint8_t*>(lens->lens));
    });
}
