#pragma once
// The two highlight stages of the render chain. CBurnOutTruncFilter ("BurnOutTrunc") clips
// every sample at its channel's truncation level divided by the channel's white-balance
// gain, so that no value above the sensor's clipping point appears after the gains, and can
// record a burn-out map of its input. CDesatHighLightFilter ("DesatHighLight") lowers the
// saturation of bright RGB pixels with their luminance, so that clipped or rebuilt highlights
// turn neutral instead of showing false colour.

#include "core/foundation/Vector.h"
#include "processing/core/ImageFilter.h"

#include <memory>

class CGenImage;

class CBurnOutTruncFilter : public CImageFilter {
public:
    /// channelCount 1 for Bayer data (one sample a pixel), 3 for RGB.
    CBurnOutTruncFilter(int sensorType, int truncLevel, const CVector3& gains, int channelCount, bool clip,
                        bool makeMap, std::shared_ptr<CImageFilter> source, CTaskQueues* progress = nullptr);
    ~CBurnOutTruncFilter() override;

    /// With make map, keeps a burn-out map of the input (levels of the sensor type); with
    /// clip, clips the image in place. Bayer colours follow the absolute position of the
    /// rectangle (red at even row and column).
    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override;

    int GetChannelLevel(int channel) const { return fChannelLevels[channel]; }
    const CGenImage* GetBoMap() const { return fBoMap.get(); }
    const CXRect& GetMapRect() const { return fMapRect; }

private:
    int fSensorType;
    CVector3 fGains;
    int fChannelLevels[3];
    int fChannelCount;
    bool fClip;
    bool fMakeMap;
    std::unique_ptr<CGenImage> fBoMap;
    CXRect fMapRect;
};

class CDesatHighLightFilter : public CImageFilter {
public:
    /// gains are normalised to their smallest in place (and kept); gain is the capture's
    /// digital gain, gainFactor a further factor.
    CDesatHighLightFilter(int highlightRecovery, CVector3& gains, std::shared_ptr<CImageFilter> source, double gain,
                          double gainFactor, CTaskQueues* progress = nullptr);
    ~CDesatHighLightFilter() override;

    /// Desaturates the pixels above LumMin in place; false (logged) without a buffer or with
    /// fewer than three samples a pixel.
    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override;

    /// The weight of the desaturated colour in the output.
    double GetAlpha() const;
    double GetLumMin() const { return fLumMin; }
    double GetLumDyn() const { return fLumDyn; }
    double GetDigitalGain() const { return fDigitalGain; }

private:
    int fHighlightRecovery;
    double fGain;
    double fGainFactor;
    double fDigitalGain;
    double fLumMin;
    double fLumDyn;
    double fC0 = 0.2, fC1 = 0.6, fC2 = 0.2;
    double fLogLevel = 0;
    double fNeutralThreshold = 2.5;
    CVector3 fNormGains;
    double fAttenuationFactor = 4.0;
};

/// Registers "CBurnOutTruncFilter", "CDesatHighLightFilter" and "CHighLightRecoveryFilter" with the
/// stage table.
void RegisterHighlightStages();
