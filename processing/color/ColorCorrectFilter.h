#pragma once
// Two colour stages of the render chain.
//
// CColorCorrectFilter ("colorCorrect") runs the raw colour correction of a capture over a
// rectangle: the colour temperature of its white-balance gains picks the sensor's matrices,
// the closed-loop calibration (when there is one) and the exposure factor set the correction's
// curves, and with the local flag every pixel gets its own exposure factor from the exposure
// adjustment layers (the factor times 2^EV).
//
// CGrayscaleFilter ("grayscale") turns RGB into grey with three channel weights in percent.
//
// Both address pixels by column and row from 0 within the rectangle, in the source and the
// destination alike. Their members are only read while filtering, so one object serves
// several render threads at once.

#include "core/foundation/Vector.h"
#include "processing/core/ImageFilter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class CCLCalibration;

class CColorCorrectFilter : public CImageFilter {
public:
    /// gradation, mode and outputSpace are handed on to CreateRawColorCorrection as they are
    /// (the film curve, the colour model and the working space of the render). The calibration
    /// is copied; null means none.
    CColorCorrectFilter(const CVector3& gains, int32_t sensorType, int32_t variant, int32_t gradation, int32_t mode,
                        double exposureFactor, int32_t outputSpace, bool localExposure,
                        const CCLCalibration* calibration, CTaskQueues* progress = nullptr);
    ~CColorCorrectFilter() override;

    /// Corrects the rectangle's pixels of source into output (same shape as the source), or in
    /// place without one. A correction that cannot be built leaves the pixels as they were
    /// (logged once per filter); a cancel leaves the remaining rows as they were.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;

    /// The per-pixel exposure factors of the rectangle: factor x 2^EV of the exposure layers,
    /// one float per pixel in rows of the rectangle's width. Empty without layers there, and
    /// empty (logged) when the layers give a mask of the wrong size.
    static std::vector<float> MakeExposureMap(const CFilterContext* context, const CXRect& rect, double factor);
    /// The debug form ("CCFDummy"): every sample doubled, saturating at 65535.
    static void DoubleSamples(uint16_t* destination, const uint16_t* source, size_t count);

    const CVector3& GetGains() const { return fGains; }
    int32_t GetSensorType() const { return fSensorType; }
    int32_t GetVariant() const { return fVariant; }
    int32_t GetGradation() const { return fGradation; }
    int32_t GetMode() const { return fMode; }
    int32_t GetOutputSpace() const { return fOutputSpace; }
    double GetExposureFactor() const { return fExposureFactor; }
    bool IsLocalExposure() const { return fLocalExposure; }
    const CCLCalibration* GetCalibration() const { return fCalibration.get(); }

private:
    CVector3 fGains;
    int32_t fSensorType;
    int32_t fVariant;
    int32_t fGradation;
    int32_t fMode;
    std::unique_ptr<CCLCalibration> fCalibration;
    int32_t fOutputSpace;
    double fExposureFactor;
    bool fLocalExposure;
    // Set by the first render thread that could not build a correction, so that the log gets
    // one line per filter, not one per rectangle.
    std::atomic<bool> fReportedNoCorrection{false};
};

class CGrayscaleFilter : public CImageFilter {
public:
    /// The weights in percent of red, green and blue.
    CGrayscaleFilter(CTaskQueues* progress, double red, double green, double blue);
    ~CGrayscaleFilter() override;

    /// Writes round(R x red + G x green + B x blue) / 100, clamped to 0..16383, to all three
    /// samples of each pixel of the rectangle: into output when it has the rectangle's size,
    /// else into a new three-sample image of that size.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;

    /// The grey value of one pixel.
    uint16_t Grey(uint16_t r, uint16_t g, uint16_t b) const;

    double GetRed() const { return fRed; }
    double GetGreen() const { return fGreen; }
    double GetBlue() const { return fBlue; }

private:
    double fRed;
    double fGreen;
    double fBlue;
};

/// The pixels of rect that lie in both images (columns and rows from 0), with a log line
/// naming the caller when rect reaches past either.
CXRect OverlapOfRect(const char* caller, const CXRect& rect, const CBufferedImage& source,
                     const CBufferedImage* destination);

/// Registers "CColorCorrectFilter", "CGrayscaleFilter" and "CSelectiveColorFilter" with the
/// stage table.
void RegisterColorRenderStages();
