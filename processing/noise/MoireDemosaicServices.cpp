// The moire data the demosaics read: the DCB demosaic's moire analysis (a CMoireInterface over
// its Bayer buffer, read pixel by pixel) and the correlation demosaic's moire source (a mask
// generator over its mosaic).
#include "processing/noise/MoireInterface.h"

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_dcb/DcbMoire.h"
#include "processing/demosaic_interp/DemosaicCorrelat.h"
#include "processing/noise/MoireMaskGenerator.h"

#include <memory>

namespace {

class CDcbMoire : public CDcbMoireAnalysis {
public:
    // The DCB pass keeps its gains out of the analysis (1, 1, 1) and never writes through the
    // buffer: with unit gains the interface does not neutralise it.
    explicit CDcbMoire(const sDcbMoireSetup& s)
        : fInterface(s.width, s.height, const_cast<uint16_t*>(s.bayer), s.left, s.top, 1.0, s.blackSD, s.rect, 0,
                     CVector3(1, 1, 1), s.level, nullptr)
    {
    }
    bool Prepare() override
    {
        return fInterface.CreateMaskAndChroma(static_cast<const std::vector<int16_t>*>(nullptr), nullptr, CXRect(), 0,
                                              nullptr, CXRect(), 0, 0, 0, -1, -1);
    }
    bool PrepareRow(int32_t row) override { return fInterface.PrepareRow(row); }
    int32_t GetChromaRatios(int32_t column, double& k1, double& k2) override
    {
        const int32_t m = fInterface.GetChromaRatios(column, k1, k2);
        // A ratio not above 0 is no estimate: the pixel keeps its demosaiced colour.
        return k1 > 0 && k2 > 0 ? m : 0;
    }

private:
    CMoireInterface fInterface;
};

class CCorrelatMoire : public CCorrelatMoireSource {
public:
    CCorrelatMoire(CMosaicImage& bayer, int32_t level, const CXRect& area, bool simd, CTaskQueues* progress,
                   double scale, double blackSD)
        : fGenerator(&bayer, level, area, simd, progress, scale, blackSD)
    {
    }
    std::unique_ptr<CGenImage> CreateMoireMask() override { return fGenerator.CreateMoireMask(nullptr, CXRect()); }
    std::unique_ptr<CGenImage> CreateMoireChroma(CGenImage& mask, CBayerGridMap& grid) override
    {
        return fGenerator.CreateMoireChroma(&mask, &grid);
    }

private:
    CMoireMaskGenerator fGenerator;
};

std::unique_ptr<CCorrelatMoireSource> MakeCorrelatMoire(CMosaicImage& bayer, int32_t level, const CXRect& area,
                                                        bool simd, CTaskQueues* progress, double scale,
                                                        double blackSD)
{
    if (level <= 0)
        return nullptr;
    return std::make_unique<CCorrelatMoire>(bayer, level, area, simd, progress, scale, blackSD);
}

}  // namespace

void RegisterMoireDemosaicServices()
{
    SetDcbMoireFactory([](const sDcbMoireSetup& s) -> std::unique_ptr<CDcbMoireAnalysis> {
        if (s.bayer == nullptr || s.level <= 0)
            return nullptr;
        return std::make_unique<CDcbMoire>(s);
    });
    SetCorrelatMoireFactory(MakeCorrelatMoire);
}
