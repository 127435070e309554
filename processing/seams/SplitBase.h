#pragma once
// CSplitBase: what the two seam corrections of split sensors share. Some sensors are read
// out in separate parts; along the column where the left and right halves meet (and on some
// types along the row where the upper and lower halves meet) the raw data shows a step. The
// base fixes where the seams lie on the given raw mosaic, keeps the capture values both
// corrections need (black noise, black level, ISO gain, temperature), wraps the caller's
// buffer in a CSplitImage, tests the top row for blooming highlights and cuts the strip of
// columns around the vertical seam into its four Bayer channels.
//
// One object serves one correction of one raw buffer, on one thread.

#include "processing/seams/SplitImage.h"

#include <cstdint>
#include <memory>
#include <vector>

class CGenImage;
class CMosaicImage;

class CSplitBase {
public:
    /// buffer: the caller's 16-bit raw mosaic of width x height samples, which must outlive
    /// the object; blackSd: the black-level standard deviations measured (at least one).
    /// Runs Init; when it fails fSplitImage stays null and detection fails untouched.
    CSplitBase(uint16_t* buffer, int32_t width, int32_t height, int32_t bayerPhase, const std::vector<double>& blackSd,
               double sensorTemperature, double isoGain, int32_t blackOffset, int32_t ccdType, bool markStitch);
    virtual ~CSplitBase();
    CSplitBase(const CSplitBase&) = delete;
    CSplitBase& operator=(const CSplitBase&) = delete;

    /// Finds the seam step and chooses a model.
    virtual bool Detect() = 0;
    /// Applies the chosen model to the raw buffer, or marks the seam.
    virtual bool CorrectImage() = 0;
    /// Whether Detect can look for a model at all: the buffer was taken and the samples it
    /// reads lie inside it.
    virtual bool CanDetect() const { return fSplitImage != nullptr; }
    /// The columns fXmiddle - 2n .. fXmiddle + 2n - 1 (n = fNSamplesColorSide) of every row
    /// as fStripMosaic, split into fStripChannel. False (logged), with nothing made, when
    /// that strip does not lie inside the image.
    virtual bool ExtractVerticalRawStrips();

    /// Copies the black deviations, derives fMaxBlackSd and wraps the buffer with the given
    /// origin (the blooming test runs only at origin 0, 0). False (logged) without black
    /// deviations, without a buffer, for an empty size, or for an ISO gain that is not a
    /// finite number of at least 0.01; the buffer is then left alone.
    bool Init(uint16_t* buffer, const std::vector<double>& blackSd, int32_t originX, int32_t originY);

    /// The top-row blooming test over a mosaic: true only when the even and the odd columns
    /// of row 0 each reach 65531, have their 90 % fractile above 50000, their mean above
    /// 11000, their SD above 8192 and their median above 6144.
    static bool IsToplineBlooming(const CMosaicImage& mosaic);

    std::unique_ptr<CSplitImage> fSplitImage;
    int32_t fXmiddle = 0;
    int32_t fYmiddle = 0;
    int32_t fYactiveBayerStart = 0;
    int32_t fYactiveBayerEnd = 0;
    int32_t fBSdCount = 0;
    std::vector<double> fBlackSd;
    double fSensorTemperature = -274;
    int32_t fBlackOffset = 0;
    int32_t fSat100atIso = 0;
    int32_t fSat50atIso = 0;
    bool fMarkStitch = false;
    double fIsoGain = 1;
    int32_t fCCDType = 0;
    int32_t fMaxBlackSd = 20;
    int32_t fNSamplesColorSide = 8;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fBayerPhase = 0;
    bool fCatalogueRowRange = false;
    bool fDumpStitch = false;
    int32_t fLogStitch = 0;
    bool fToplineBlooming = false;
    /// The shared stitch log (CStitchLog) is open for this object's lines.
    bool fLogFile = false;
    std::unique_ptr<CMosaicImage> fStripMosaic;
    std::unique_ptr<CGenImage> fStripChannel[4];

protected:
    /// True when the rectangle lies inside the split image; otherwise logs it for caller.
    bool StripFits(const char* caller, int32_t left, int32_t width, int32_t top, int32_t height) const;
};
