#pragma once
// CDcbInterpolation: demosaics one RGGB Bayer crop (16-bit samples, top-left sample red) with
// the DCB method: two directional full-colour candidates per pixel, a per-pixel direction
// decision, then refinement and colour passes. The object is built for one crop, run once and
// destroyed; the stages are its member functions and work on its buffers directly.
//
// Work buffers are row-major, fDirWidth pixels per row, fDirHeight rows, no gaps:
// fImageDir holds 4 u16 per pixel ([0] red, [1] green, [2] blue, [3] direction code: 0
// horizontal, 1 vertical); the candidates and the other float images hold 3 floats (R, G, B)
// per pixel unless said otherwise. Every stored candidate value is an integer in 0..65535.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

class CDcbMoireAnalysis;

/// A zero-filled block from CDcbInterpolation::AllocateBuffer, given back through
/// CDcbInterpolation::ReleaseBuffer (which may keep a large one for the next request).
struct sDcbFree {
    void operator()(void* p) const;
};
template <class T>
using DcbBuffer = std::unique_ptr<T[], sDcbFree>;

class CDcbInterpolation {
public:
    /// Reads every setting from the debug keys and allocates the work buffers. A crop side of
    /// 0 or above 65535 is refused (logged, no buffers, sizes 0); a buffer that cannot be
    /// allocated stays null. Neither throws; CheckBuffers reports both.
    CDcbInterpolation(int32_t bayerWidth, int32_t bayerHeight, uint16_t* bayer, const CXRect& rect, int32_t left,
                      double gainScale, double noiseLevel, int32_t top, int32_t orientation, int32_t sensorType,
                      double gainRed, double gainGreen, double gainBlue, int32_t fbddLevel, int32_t colorNoiseIndex,
                      int32_t mode, uint16_t* out, bool greenOnly);
    ~CDcbInterpolation();

    CDcbInterpolation(const CDcbInterpolation&) = delete;
    CDcbInterpolation& operator=(const CDcbInterpolation&) = delete;

    /// The colour of the sample at (row, column) of an RGGB crop: 0 red, 1 green, 2 blue.
    static int ColorAt(int row, int column) { return kColorTable[row & 1][column & 1]; }
    /// The decider weight fAlpha for a mode and sensor type ("DcbOptSensor", "DcbAlpha").
    static double GetSensorAlpha(int mode, int sensorType);
    /// The green blur limit fBlurLim for a mode and sensor type ("DcbOptSensor", "DcbBlurLim").
    static double GetSensorBlurLim(int mode, int sensorType);
    /// True when the crop was accepted and fImHor, fImVer, fImRB and fImageDir exist; false
    /// (logged) otherwise. The entry checks it before any stage runs.
    bool CheckBuffers() const;

    /// Demosaics the crop once: white-balances fBayer in place and into fImageDir, runs the
    /// noise-reducing pre-pass (fFbddLevel 1 or more) and the main pass, and copies the
    /// requested rectangle into fOut: 3 values (R, G, B) a pixel, rows without gaps, turned by
    /// fOrientation (90 and 270 give fRgbHeight pixels a row and fRgbWidth rows); with the
    /// green-only flag one green a pixel, unturned. Releases fImageDir. False (logged), with
    /// fBayer and fOut untouched, when a work buffer, fBayer or fOut is missing, the
    /// orientation is not 0, 90, 180 or 270, the rectangle does not lie inside the crop at
    /// its offsets, or a gain is not a finite number; also on a second call.
    bool Run();
    // The steps of Run around the passes.
    /// The checks of fBayer, fOut, the orientation, the rectangle and the gains; false with a
    /// log line for the first that fails.
    bool CheckRunInput() const;
    /// Every sample of fBayer times the gain of its colour, clamped and truncated, written back
    /// into fBayer and into its own channel of fImageDir.
    void WhiteBalance();
    /// The requested rectangle of fImageDir into fOut, as Run describes it; only after
    /// CheckRunInput.
    void CopyOut() const;
    /// The main pass over the white-balanced samples of fImageDir (each in its own channel):
    /// candidates, decision, map steps and corrections, colour passes, green blur and
    /// enhancement passes. Leaves the RGB image in fImageDir and releases the candidates,
    /// fImRB and the decider images. Returns true.
    bool Interpolate(int32_t iterations, int32_t enhance);
    /// The border band of the given width: every channel but the pixel's own colour and the
    /// direction code becomes the integer mean of the samples of that colour in its 3 x 3
    /// window (cut at the edges); a colour the window lacks stays.
    void FillBorder(int32_t width);
    /// The noise-reducing pre-pass, in place on fImageDir: level 1 the basic form, above 1 the
    /// full one (with the colour pass and the chroma smoothing).
    void FbddNoiseReduction(int32_t level);
    /// Red and blue of fImageDir from the greens: the opposite colour of every red and blue
    /// site of rows and columns 1 .. size - 2, then both colours of the green sites, in place
    /// in row order, by the variant fMultColorAfter (7 blends colour differences and ratios of
    /// the neighbours whose greens are alike; 0 and the values without a rule of their own the
    /// plain colour differences). A ratio moderated by fMaxMultColor4moderator m, (X + m) /
    /// (G + m), gives the colour q (G + m) - m at green G, so that flat colours come back as
    /// they were. Fewer than 3 rows change nothing.
    void DoColor();
    /// Greens of flat areas toward the mean of their four diagonal neighbours: each green site
    /// and red site of rows and columns 1 .. size - 2 blends by its gradient (the largest
    /// absolute value of the two maps there, 2 floats a pixel each) relative to fBlurLim;
    /// without the diagonal map nothing changes. Blue sites blend only while fImGradC exists.
    void DoGreenBlur(const float* diagonal, const float* bayer);

    // Directional candidates: greens at red and blue sites, then red and blue, then the Bayer
    // samples into their own channel, each on the candidate it is given.
    void InterpolateGreenHor(float* cand);
    void InterpolateGreenHorRatio(float* cand);
    void InterpolateGreenVer(float* cand);
    void InterpolateGreenVerRatio(float* cand);
    void InterpolateColorHor(float* cand);
    void InterpolateColorHorSmooth(float* cand);
    void InterpolateColorVer(float* cand);
    void InterpolateColorVerSmooth(float* cand);
    void CopyBayerSamples(float* cand);
    /// A whole candidate in one sweep over the rows: the same values as the green step
    /// (ratio variant with bit 0 of fIniInt), the colour step (smooth variant with bit 1,
    /// else by fMultColor) and CopyBayerSamples run one after the other on cand, with each
    /// row read from memory about once instead of once per step.
    void BuildCandidateHor(float* cand);
    void BuildCandidateVer(float* cand);

    // Direction deciders: each writes the chosen candidate's colours and the direction code
    // into fImageDir at the sites it sweeps. The ...AtGr twins sweep the green sites.
    void DecideHV(const float* hor, const float* ver);
    void DecideHVCorrelation(const float* hor, const float* ver);
    /// False (logged) without fImGradC; fImageDir is then left as it was.
    bool DecideGrad2(const float* hor, const float* ver);
    void ForceHorizontal(const float* hor);
    void ForceVertical(const float* ver);
    void DecideHVMinColDIffSd(const float* hor, const float* ver);
    void DecideHVMinColDIffSdAtGr(const float* hor, const float* ver);
    void DecideGradCDiff(const float* hor, const float* ver);
    void DecideGradCDiffAtGr(const float* hor, const float* ver);
    void DecideHVComposite(const float* hor, const float* ver);
    void DecideHVCompositeAtGr(const float* hor, const float* ver);
    void DecideHVNormDiffSd(const float* hor, const float* ver);
    // The colour-difference statistics deciders ("DcbDecide" 4, 5, 6) and the colour-ratio
    // decider (10). With fFixMap set the site member makes the statistic images it fills
    // (zero-filled; one that cannot be made stays null and is neither filled nor dumped) and
    // its green-site twin adds the green sites; the object keeps them until it is destroyed
    // or a site member makes them again. A score that is not a number never wins, so such a
    // site takes the vertical candidate, as ties do.
    void DecideDiffCovar(const float* hor, const float* ver);
    /// Also releases fImDiffMeanHor and fImDiffMeanVer once they are dumped.
    void DecideDiffCovarAtGr(const float* hor, const float* ver);
    void DecideDiffCorrelation(const float* hor, const float* ver);
    void DecideDiffCorrelationAtGr(const float* hor, const float* ver);
    void DecideDiffCovar5r12g4b(const float* hor, const float* ver);
    void DecideRatioSqCov(const float* hor, const float* ver);
    void DecideRatioSqCovAtGr(const float* hor, const float* ver);

    // Gradient images of fImageDir, 2 floats per pixel (horizontal, vertical; for the diagonal
    // image rising, falling), zero where a map computes nothing; null (logged) when one cannot
    // be allocated. The caller owns what they return.
    /// The direction penalties the statistics deciders read from fImGradC.
    DcbBuffer<float> DoGradientMap();
    /// The step of each channel along its own direction; takes map (the AVX-512 form writes
    /// the result over it, the others free it), null for a null map or when the result cannot
    /// be allocated.
    DcbBuffer<float> DoSecondGradient(DcbBuffer<float> map);
    /// The mean of the absolute values over a window of a columns by b rows; the border where
    /// the window does not fit stays 0. map is released only when the result is made; null
    /// (logged) for a null map or when memory runs out, map then left as it was.
    DcbBuffer<float> LowpassAbs(DcbBuffer<float>& map, int32_t a, int32_t b);
    /// One float per pixel: |horizontal| / |vertical| (both + 1 where the vertical one is 0).
    DcbBuffer<float> DivGradients(const float* map);
    DcbBuffer<float> DoBayerGradient();
    DcbBuffer<float> DoDiagonalGradient();
    /// Fills fImGradH and fImGradV (3 floats per pixel, one slot per colour); false when either
    /// is missing.
    bool DoDebugGradients();

    // Small passes over fImageDir, in place and in row order; an image too small for a pass
    // is left as it was.
    /// Green at red and blue sites again from the colour differences two sites away.
    void DoNyquist();
    /// Red and blue of every inner pixel from the mean of its eight neighbours plus its own
    /// green detail; DoPpInterpolOnly replaces only the colours that are not the site's sample.
    void DoPp();
    void DoPpInterpolOnly();

    // Map passes: each revisits the direction code of every pixel at least one from the
    // edges, in row order, and changes nothing else. A proposal from the greens of the four
    // neighbours replaces a code it disagrees with, at once (DoMapOrg) or when it wins a test:
    // with fix, against 13-sample colour statistics around the pixel (rows and columns two
    // from the edges); in DoMapTest with sd (and in DoMap with fDecide 3), when the other
    // direction's colour differences run more smoothly along its line. bc makes the proposal
    // the opposite of the current code. DoMapCovar compares with the statistic images of the
    // decider and returns false (logged) without them.
    void DoMapOrg(int32_t pass);
    void DoMapTest(int32_t pass, bool fix, int32_t mapCol, bool bc, bool sd);
    bool DoMapCovar(int32_t pass, bool fix, int32_t mapCol);
    void DoMap(int32_t pass, bool fix, int32_t mapCol);

    // Green at red and blue sites again, weighing the vertical estimate by how many direction
    // codes around the site say vertical (fCorrectionWeight picks the neighbourhood); the
    // trace byte traceIndex of each site gets that weight when fTrace exists. Images too small
    // for a pass are left as they were.
    /// Sites at least `first` (two or more) from every edge; green from the two mean greens.
    void DoCorrection(int32_t first, int32_t traceIndex);
    /// Sites four from the edges; each mean green corrected by the site's own second difference.
    void DoContrastCorrection(int32_t traceIndex);
    /// Sites four from the edges, in place in row order: green from colour ratios along both
    /// directions, an overshoot past the neighbours' greens kept only where red and blue peak
    /// at the site too. False without fImageDir.
    bool DoRefined(int32_t traceIndex);

    // Colour passes over red and blue of fImageDir, built on the chroma of each pixel (red and
    // blue less green, divided by R + G + B under fChromaRelative).
    /// Rebuilds the chroma of every pixel away from the edges from its neighbours, smooths it
    /// (fLpChrKenSize) and writes red and blue back under the fUseChromaFilt filter, rows and
    /// columns 3 from the edges. False (image unchanged) when a buffer cannot be made.
    bool DoColorFull();
    /// The box low-pass of channels 0 and 1 of a 3-float chroma buffer over a x b pixels
    /// (blended by luminance detail with fLumGradWeightAlpha), channel 2 copied; the border the
    /// window does not fit stays 0. Null (logged) when the result cannot be allocated; the
    /// buffer is only read.
    DcbBuffer<float> LowpassAB(const float* buffer, int32_t a, int32_t b);
    /// Pulls the chroma of pixels on thin horizontal or vertical lines toward the chroma on
    /// both sides of the line where the codes and the luminance say such a line is there, in
    /// place in row order (rows 3 and columns 2 from the edges). False (image unchanged) when
    /// a buffer cannot be made.
    bool DoHVColorFilter();

    // The noise-reducing pre-pass steps, in place on fImageDir; an image too small for a
    // step is left as it was.
    /// Green at red and blue sites five from the edges from four one-sided estimates weighted
    /// by their green steps, within the range of the eight neighbours' greens (row order).
    void FbddGreen();
    /// Red and blue of every pixel three from the edges from integer colour differences;
    /// nothing (logged) when its buffer cannot be made.
    void FbddColorFull();
    /// Each pixel's own colour within the range of that colour in its four direct neighbours.
    void FbddCorrection();
    /// L = R + G + B, C = sqrt(3) (R - G), H = 2 B - R - G of every pixel into plane (3
    /// doubles a pixel), and back; a null plane does nothing.
    void RgbToLch(double* plane);
    void LchToRgb(const double* plane);
    /// C and H of each pixel with C x H not 0 replaced by the middle two of the four values
    /// two places away when that shrinks the chroma below 0.85 of itself, L by the change; in
    /// place in index order.
    void FbddChromaCorrection(double* plane);

    /// Red and blue (and green at red and blue sites) again from the green ratios the moire
    /// analysis measures, in the cells it marks; false (logged, image unchanged) when there is
    /// no analysis or it cannot be prepared.
    bool DoMoireColor();
    /// Red and blue of rows and columns 1 .. size - 2 from green plus the neighbours' colour
    /// differences (integer levels, single precision).
    void DoSimpleColor();
    /// True when the debug key "UseDCB" is set.
    static bool UseDcbRequested();
    /// With the debug key "DCBAdjustSharpness", amount becomes 2/3 of itself (toward zero) and
    /// the result is true; otherwise nothing changes and the result is false.
    static bool AdjustSharpnessForDcb(int16_t& amount, int16_t& radius, uint8_t& noiseLimit, int16_t& darkLimit);

    // Copies between fImageDir and 3-value planes, over every pixel; a null plane does nothing.
    /// Red and blue from the float plane (clamped, truncated) into fImageDir.
    void ColorPlaneToImage(const float* plane);
    /// Red and blue of pixels (4 values a pixel) into the float plane; its green stays.
    void ImageToColorPlane(float* plane, const uint16_t* pixels);
    /// Red, green and blue of the float plane (clamped, truncated) into pixels.
    void PlaneToImage(const float* plane, uint16_t* pixels);
    /// The colours a site does not sample from a (direction code 0) or b (non-zero) into out,
    /// 3 int32 values a pixel each; the site's own colour stays as out had it.
    void ApplyDirectionMap(int32_t* out, const int32_t* a, const int32_t* b);
    /// Byte k (0..2) of each pixel's 3-byte trace entry = the negated low byte of its
    /// direction code (0 stays 0, 1 gives 255).
    void FillTraceDirection(const uint16_t* pixels, int32_t k, uint8_t* trace);

    int32_t fBayerWidth = 0;
    int32_t fBayerHeight = 0;
    int32_t fLeft = 0;
    int32_t fTop = 0;
    int32_t fRgbWidth = 0;
    int32_t fRgbHeight = 0;
    CXRect fRect;
    int32_t fOrientation = 0;
    int32_t fBlackSD = 16;
    uint16_t* fBayer = nullptr;  // the caller's crop, not owned
    uint16_t* fOut = nullptr;    // the caller's output, not owned

    // Settings, from the debug keys (see the constructor).
    int32_t fDumpLevel = 0;
    bool fCountCorr = false;
    bool fInterpolateAtGr = true;
    bool fRefBefColor = true;
    int32_t fLogLevel = 0;
    bool fGreenOnly = false;
    bool fUseOldRefinement = false;
    int32_t fDecide = 8;
    int32_t fIniInt = 0;
    int32_t fCol = 63;
    int32_t fMapTestBc = 0;
    int32_t fMapTestSd = 63;
    int32_t fHVDiffParm = 1;
    int32_t fMapCol[6] = {0, 62, 62, 56, 56, 56};
    int32_t fIterations = 2;
    int32_t fEnhance = 1;
    int32_t fNyquist = 3;
    int32_t fChromaMinMax = 2;
    bool fChromaRelative = true;
    bool fForceBayRB = false;
    bool fChromaFiltConstLum = false;
    bool fChromaFiltConstLumHV = true;
    bool fChromaFiltNoSat = true;
    bool fCDiffMeanSqrt = false;
    int32_t fUseChromaFilt = 3;
    int32_t fSelectFixMap = 1;
    int32_t fMultColor = 1;
    int32_t fMultColorAfter = 7;
    int32_t fMultColConf = 4;
    int32_t fCorrectionWeight = 0;
    bool fContrastCorr = false;
    bool fNoHVColorFilter = false;
    bool fUseAntiCorr = false;
    bool fUseCov = false;
    bool fNoMeanRGBNorm = false;
    int32_t fOrderGradient = 1;
    int32_t fLPGradient = 0;
    int32_t fLPGradientBlur = 3;
    int32_t fFixMap = 0;
    int32_t fLpChrKenSize = 3;
    double fAlpha = 0.000001;
    double fBeta = 1.0;
    double fAlphaSqCov = 7.0;
    double fBetaSqCov = 1.0;
    double fGammaSqCov = 0.3;
    double fHVCorrGreenAlpha = 0.8;
    double fHVSdRBDiffAlpha = 0.4;
    double fCDiffSdXAlpha = 0.05;
    double fCDiffMnSumAlpha = 0;
    double fAlphaGrad = 0.01;
    double fCDiffMnXAlpha = 0;
    double fAntiCorrFactor = 2.0;
    double fMapGradientAlpha = 0.3;
    double fAntiCorrFavor = 0.8;
    double fHVCovNormFactor = 0.04;
    double fCompareDiffFactor = 0.5;
    double fHVColFiltSdFact = 1.1;
    double fHVColFiltMaxCorrStatic = 0.08;
    double fHVColFiltProdCDiffLim = 0.0001;
    double fHVColFiltMaxNewColorDiff = 0.00001;
    double fGammaGrad = 0;
    double fBlurLim = 2.2;
    double fMatchDesat = 128;
    double fMatchDesat2 = 256;
    double fMatchDesatLim = 5;
    int32_t fMaxMultColor4moderator = 16;
    int32_t fHVSumVMin = 0;
    int32_t fHVTotVMin = 1;
    int32_t fHVSumVCenterMin = 1;
    int32_t fHVSumV5Min = 1;
    int32_t fHVVoteLimit[4] = {6, 10, 2, 4};
    double fHVColFiltLumFact = 0.01;
    double fAlphaStkGroup = 2.0;
    double fMaxLumaCorr = 0.2;
    double fGreenArtifactRatio = 1.0;
    double fPinkArtifactRatio = 1.0;
    double fLumGradWeightAlpha = 0;
    double fHVCF2PixTol = 3.0;
    double fHVCF1PixTol = 2.6;
    double fHVCFCPixTol = 2.4;

    int32_t fColorNoiseIndex = 0;
    int32_t fMode = 0;
    int32_t fFbddLevel = 0;
    int32_t fPp = 0;
    double fGains[3] = {1, 1, 1};
    double fGainScale = 1;
    double fNoiseScale = 20;

    DcbBuffer<float> fImGradH;  // 3 floats per pixel, only while the gradient dumps are written
    DcbBuffer<float> fImGradV;
    DcbBuffer<float> fImGradC;  // 2 floats per pixel: horizontal, vertical gradient
    DcbBuffer<float> fImGradB;  // 2 floats per pixel: Bayer gradients (horizontal, vertical)
    DcbBuffer<float> fImGradD;  // 2 floats per pixel: diagonal gradients (down-left, down-right)
    DcbBuffer<float> fImHor;
    DcbBuffer<float> fImVer;
    DcbBuffer<float> fImRB;
    DcbBuffer<uint8_t> fTrace;  // 3 bytes per pixel
    DcbBuffer<uint16_t> fImageDir;
    // The moire analysis while the moire-assisted pass runs (owned by the pass); null otherwise.
    CDcbMoireAnalysis* fMoireAnalysis = nullptr;
    int32_t fDirHeight = 0;
    int32_t fDirWidth = 0;
    int32_t fDirChannels = 4;
    DcbBuffer<float> fImCorrHor;
    DcbBuffer<float> fImCorrVer;
    DcbBuffer<float> fImDiffMeanHor;
    DcbBuffer<float> fImDiffMeanVer;
    DcbBuffer<float> fImNotDirInd;
    DcbBuffer<float> fImGradRatio;

    /// A zero-filled buffer of pixels x perPixel elements sized in 64 bits; null (logged with
    /// the caller's name) when it cannot be allocated.
    template <class T>
    static DcbBuffer<T> AllocateBuffer(uint64_t pixels, uint64_t perPixel, const char* what)
    {
        return DcbBuffer<T>(static_cast<T*>(AllocateZeroed(pixels * perPixel, sizeof(T), what, true)));
    }
    /// As AllocateBuffer, for a caller that writes every element itself: a kept block (see
    /// ReleaseBuffer) comes with what it held.
    template <class T>
    static DcbBuffer<T> AllocateUncleared(uint64_t pixels, uint64_t perPixel, const char* what)
    {
        return DcbBuffer<T>(static_cast<T*>(AllocateZeroed(pixels * perPixel, sizeof(T), what, false)));
    }
    /// Gives a block from AllocateBuffer back. While any object exists, the last large block
    /// given back is kept (one, process-wide) for the next request of its exact size, which
    /// then only clears it instead of paying for fresh pages; a request of another large size,
    /// or the last object's end, frees it. So no more memory is held than was in use before.
    static void ReleaseBuffer(void* p);
    /// fDirWidth x fDirHeight pixels, in 64 bits.
    uint64_t PixelCount() const { return uint64_t(uint32_t(fDirWidth)) * uint64_t(uint32_t(fDirHeight)); }

private:
    static constexpr int kColorTable[2][2] = {{0, 1}, {1, 2}};
    static void LogAllocationFailure(const char* what, uint64_t bytes);
    /// calloc of count elements of size bytes; large blocks are offered huge pages before
    /// anything touches them (a fresh map is paid mostly in page faults).
    /// cleared false: a kept block is handed out as it is.
    static void* AllocateZeroed(uint64_t count, size_t size, const char* what, bool cleared);
    void ReadSettings(int32_t sensorType);
    /// Map step k by fSelectFixMap.
    void RunMapStep(int32_t k);
    /// The decider of fDecide; true when it has a twin for the green sites.
    bool RunDecider();
    void RunGreenSiteDecider();
    /// fImGradC for the deciders, with its dumps.
    void BuildGradientMap();
    /// The gradient maps of the green blur, the blur and their release.
    void BlurGreens();
    void AllocateWorkBuffers();
    void CreateDebugPlanes();
    /// The zero-filled statistic images of the colour-difference deciders: spreads and
    /// co-statistics, with withMeans the mean images as well.
    void AllocateStatisticPlanes(bool withMeans);
};
