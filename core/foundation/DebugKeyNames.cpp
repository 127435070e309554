/*
 * Holds a fixed catalogue of debug key names, split into numbered and titled groups, and answers
 * whether a given name is in it. The data has two levels: one string array per group, and a table
 * whose rows tie a number and a title to one of those arrays. One function hands out the whole
 * table for listing; the other walks the same table group by group and compares names without
 * regard to case. Everything is constant data with no setup step, so both can be called at any
 * time and in any order.
 */
#include "core/foundation/DebugKeyNames.h"

#include "core/foundation/DebugManager.h"


namespace {

// Names in these arrays are sorted alphabetically ignoring case, which is why "AllowOld16" comes
// before "alltasks". The order only helps people find and insert entries, since the lookup scans
// linearly and would work unsorted. A new array also needs a row in kGroups, or neither public
// function will see its names.
constexpr const char* kSubsystem1[] = {
    "AllowOld16", "alltasks", "autosave", "CreateFakeRaw", "debugKeyCoder", "DetectBoColumns", "dumpkeycoderissues",
    "DumpReadRaw", "ksUnthreaded", "LogBsd", "logStitch", "noautorefresh", "reUseRawVideo", "StitchFileUpdate",
    "UsethumbnailHandlerRaw",
};
// The same key may be listed in several groups: "BlackStandardDeviation" is here and in groups 3
// and 9. The lookup stops at the first hit, so repeats do not change its answer, but anyone
// walking the catalogue meets the key once per group.
constexpr const char* kSubsystem2[] = {
    "AcceptMakeSony", "AcceptMakeZYQ", "AnalogGain", "BlackStandardDeviation", "CameraHorizon", "capturetiming",
    "DataBaseMode", "divisorVideobsd", "DNGHues", "DNGSaturations", "DNGValues", "DumpBlackImage", "DumpBlemish",
    "DumpVideo", "fakeIntegrationTime", "fakeIso", "fakekeltradng", "forceDNGColor", "ForceInputBlackLevel",
    "ForcerecalcUngained", "ForceWhiteLevel", "ignoreDiffCteVBit", "IsoGain", "LaPlacianPrev", "LogBsd", "LogGain",
    "LogMulti", "LogSensGain", "LogStitch", "logTemperature", "losslessPredictor", "nosimd", "Old6Margin",
    "TileMulti", "useold313bsd", "UsePreview0", "VideofakePreview", "VideoSimulateBsd",
};
// Dropping a repeated name from one group leaves the lookup unchanged while another group still
// has it. "LogSensGain", for instance, is also in group 2, so removing it here would only alter
// what the catalogue shows for group 3.
constexpr const char* kSubsystem3[] = {
    "BlackOffset", "BlackStandardDeviation", "CustomWhiteSliderPos", "fakeExposureTime", "ForcerawCropOfs",
    "IgnCRawImageBufferInfoVer", "lcMaxAp", "lcMaxComp", "lcMinAp", "lcMinComp", "lcNoComp", "LogBsd", "logDng",
    "LogGain", "LogMulti", "LogSensGain", "OldMultiRawCropofsX", "OldMultiRawCropofsY",
};
// Neither of these names is repeated in another group, so deleting one here makes
// IsCataloguedDebugKey return false for it.
constexpr const char* kSubsystem4[] = {
    "CorrectLossLessImage", "LargeLossless",
};
// Whole names are compared, not prefixes. "VideoSimulate" here and "VideoSimulateBsd" in group 2
// are therefore two separate keys, and finding one says nothing about the other.
constexpr const char* kSubsystem5[] = {
    "capturetiming", "DebugMemorySlots", "linearcapture", "livevideotimer", "maxiso", "SynchCamera", "VideoSimulate",
    "VideoSubSample",
};
// The numbering jumps from 5 to 8, so a group number is not a position: this group is number 8 but
// sits at index 5 of kGroups.
constexpr const char* kSubsystem8[] = {
    "BrowseAll", "BrowseList", "Dump3FRHeader", "IgnoreCaptures", "LogLiveVideo", "LogPclib", "ReadImageDataAnalyse",
    "ReadImageDataRetry", "ReadImageDataWithoutThread", "TestMulti",
};
// Case may differ between groups for what the lookup treats as one key: "analogGain" here and
// "AnalogGain" in group 2 fold to the same text. The catalogue still hands out each spelling as
// written, so changing case here alters listings but not lookup results.
constexpr const char* kSubsystem9[] = {
    "analogGain", "BlackMulti", "BlackStandardDeviation", "BurstTimer", "capturetiming", "CLPreview", "Dump3FRImport",
    "DumpMultiCaptures", "dumprawheader", "fakebattery", "FetchCapturesMinimum", "FFFNoCompression", "ForceNumProc",
    "IgnoreCaptures", "ignoreQF", "ListCameraParameters", "LogLiveVideo", "LogMulti", "LowResIt", "maxcaptures",
    "maxcfdeccompress", "MinimumPreviewTime", "NoCapturePolicy", "nocf", "NoFastMicro", "NoFastPreview6", "NoPreshot",
    "nosimd", "oldPreHrGain", "RawCaptureMode", "RawCorrectInLumigrade", "ShowDummyPreviews", "SynchCamera",
    "TileMulti", "unlinHCTE", "useoldMulti",
};
// "Smp", "NoSmp" and "LogSmp" are three independent entries. The lookup attaches no meaning to a
// leading "No" or "Log", so each variant must be listed in full to be found.
constexpr const char* kSubsystem10[] = {
    "debugKeyCoder", "debugRotation", "doloadraw", "DumpMoire", "ExportRawVideoAsTiff", "exportTimer",
    "ForceDustTiles2File", "ForceMicro", "ForcerecalcUngained", "GenerateMoireMasktileHeightFix",
    "GenerateMoireMaskTileOverlap", "HrBayer", "HrNoCurvegain", "HRNosensitivityGain", "LogSmp", "logStitch",
    "LogVideo", "moireMapGenerationMode", "MoireMaskSens", "NoForcehrActive", "NoSmp", "NoTaskServerProcessMoireMask",
    "rawVideoFrameCount", "rawVideoFrameStart", "sftest", "Smp", "TimeMoire", "VideofakePreview", "VideoNoadd2Cache",
};
// A single name is still kept as an array, so that the row in kGroups and the inner loop of the
// lookup treat this group like the others.
constexpr const char* kSubsystem12[] = {
    "simtarrow",
};
// Apart from case, a name must match letter for letter. "DoHwSplitCorrecion" and
// "NoHwNoiseCorrecion" are found only with exactly these letters, so respelling an entry makes a
// query that uses the present spelling return false.
constexpr const char* kSubsystem13[] = {
    "AdaptiveGreenBlur", "blkOfsRndCorr", "colorFringeFilter", "CWforceMixG1G2", "CWnoMixG1G2", "debpreviewgen",
    "debpreviewgeninfo", "debugKeyCoder", "DesatHR", "DesatHRAmount", "DoHwSplitCorrecion", "dumpbayerbuf",
    "dumpCommaSeparated", "DumpLoadRaw", "DumpPreview", "dumprawheader", "exporttiming", "ForceGGBalance",
    "ForceignoreQuinDac", "HrBayer", "hRLocalEvDependent", "HrNoBoBlend", "HrNoCurvegain", "hrScaleGain",
    "IgnoreDngNoiseBlurBit", "ignoreRawBufferCache", "LoadRawFromImageFileOldofsX", "LoadRawFromImageFileOldofsY",
    "Logcc", "LogCrop", "Loggain", "LogMoire", "LogNR", "MultiapplyRawColorCorrection", "noCC", "NocolorFringeFilter",
    "NoColorNeut", "NoCustomWhite", "NoDesatHR", "NoForcehrActive", "NoGGbalance", "NoGpuGgDir", "NoHwNoiseCorrecion",
    "noLateGain", "Nomaxpreviewfilter", "NoMinPreviewFilter", "nonr", "nosimd", "quinCaCorr", "ShowHwPreviewId",
    "Timecc",
};
// "LogMulti" and "DumpMulti" recur in other groups. Before renaming a shared entry, search the
// other arrays too: changing it here alone leaves the old name findable through the remaining
// copies.
constexpr const char* kSubsystem14[] = {
    "BlackProfileHFlat", "BlackProfileVAverage", "BlackProfileVl2rPos", "BlackProfileVr2lPos", "BlackProfileVStep",
    "debDustPrev", "displacement", "DumpBSD", "DumpMulti", "FallBackBlemish", "HwSplitDevMax", "HwSplitDevMin",
    "HwSplitLevelMax", "HwSplitLevelMin", "HwSplitRad", "HwSplitWin", "IgnoreblackOffset", "LogMulti",
    "markBlackValues", "maxGainLimit", "maxMultiNoiseLevel", "MultiNoiseLeveldivider", "MultiNoiseMeanFact",
    "MultiNoisesdFact", "noBlackValues", "NoColumnCorrection", "NoDiffusionFilter", "NoGainArray", "nosimd",
    "recorrectcolumn",
};
// Entries shared with later groups, such as "LogHotNr" and "HotPixFakeOcl", which are also in
// group 21, are matched here first because this row comes earlier in kGroups. The caller gets a
// plain true and cannot tell which group matched.
constexpr const char* kSubsystem15[] = {
    "DiffMinMaxFactAll", "DumpHotNr", "DumpHotPix", "DumpMulti", "HotMultiBlackHotAbsLevelThr",
    "HotMultiBlackHotFractThrHi", "HotMultiBlackHotFractThrLo", "HotMultiNrCosmicRelDiffThr",
    "HotMultiNrCosmicSdFact", "HotMultiNrFixMean", "HotMultiNrSdCombinedBlackFact", "HotMultiUseMultiMean2",
    "HotNrBlackHotPixOnly", "HotNrNoMultiMean", "HotNrSingleRedSDFactor", "HotPixFakeOcl", "HotPixGpuNoOfs",
    "LogHotNr", "LogHotPix", "LogHotPixNr", "logmetal", "LogNr", "lowLinfact", "lowSdfact", "markSpot",
    "MaxRidgeContrib", "MultiBlueSDFactor", "MultiForceBadColorRatioThr", "MultiIgnoreColorRatioThr",
    "MultiIMGreenSDFactor", "MultiIMGreenSDFactorLow", "MultiMaxGRatio", "MultiMaxSDRG", "MultiMaxSDRGBlkNeib",
    "MultiMinGRatio", "MultiRedNeighborsSDFactor", "MultiRedSDFactor", "MultiSDFactHi", "MultiSDFactLo", "NoPolySpot",
    "OclHotPixelextraPolFact", "OclHotPixSdFact", "OclHotPixTrivialDiffThr", "ReadSpotFile", "SDFactAll",
    "TimeHotPix", "vCLim",
};
// A trailing digit makes a different key: "CwReadRaw" and "CwReadRaw2" are separate entries, as
// are "CWmarkX", "CWmarkX1" and "CWmarkX2". Sorting ignores case here too, so "CwReadRaw" stands
// between "CWPrvScalY" and "CWSeamlessOld".
constexpr const char* kSubsystem16[] = {
    "Allow0OrderPoly", "BlueCornerGui", "ChanOfsValLim", "CorrectionLimit", "CreateBlueCornerMap", "CWallowRGBSample",
    "CWmarkX", "CWmarkX1", "CWmarkX2", "CWmarkY", "CWmarkY1", "CWmarkY2", "CWnoforceDivMinGain", "CWPrvOfsX",
    "CWPrvOfsY", "CWPrvScalX", "CWPrvScalY", "CwReadRaw", "CwReadRaw2", "CWSeamlessOld", "cwStitchCoordOfsX",
    "cwStitchCoordOfsY", "CWTS60CropTopStart", "CWTS60LEFTSTARTOFS", "CWTS60scaledStictColOfs",
    "CWTS60scaledStictRowOfs", "CWVideoh0", "CWVideoV0", "cwX0", "cwY0", "DiffmeandiffTHR", "DumpCW", "DumpStitch",
    "ForceChanOfs", "ForceChanPoly", "forceFakeStitch", "ForceMaxImprove", "ForcequalImprove", "ForceSplitAlg",
    "ForceSplitX", "ForceSplitY", "ForceStitchDetection", "ForceValPoly", "ForceYChannel", "ForceYPoly", "IgnCW",
    "IsleRelMeanThr", "LogCW", "LogStitch", "markSeam2X", "markSeam2Y", "markSeamlX", "markSeamlY", "MarkStitch",
    "MarkStitchCW", "MaxSdDiff", "NegligibleSdSum", "NoAutoStitchDetect", "NoCWchk", "nostitchCorrection", "ofsCorrX",
    "PolyDiffQuartMin", "PolyIqrMinMax", "PreferChannelOfs", "scaleCwRu60X", "scaleCwRu60Y", "SeamlessAlphaOrder",
    "SeamlessBlendSize", "SeamlessCollapseGG", "Seamlessfilt", "Seamlessfilt0", "SeamlessNoExtr", "SeamLessOfsCorrX",
    "SeamLessOfsCorrY", "SeamlessRejSig", "SeamlessRejXtr2", "SeamlessTexBlendSize", "SeamlessThr", "SeamlminsdFact",
    "SeamlSdDiffQThr", "SeamSrcLines", "ShiftLeftCW", "SplitAllowAll", "SplitAllowYChannel", "SplitAllowYPoly",
    "SplitblBotLeft", "SplitblBotRight", "SplitblTopLeft", "SplitblTopRight", "SplitBottom", "SplitCropWidth",
    "Splitg1BotLeft", "Splitg1BotRight", "Splitg1TopLeft", "Splitg1TopRight", "Splitg2BotLeft", "Splitg2BotRight",
    "Splitg2TopLeft", "Splitg2TopRight", "SplitIgnoreHoriz", "SplitLeft", "SplitMaxFiltSD", "SplitMinConsecutive",
    "SplitNoChannelOfs", "SplitNoChanPoly", "SplitNoDiscardpointsVerifyModel", "SplitNoFunky", "SplitNoRamp",
    "SplitNoTestOrder", "SplitNoTestOrderSanityVal", "SplitNoUse284", "SplitNoValuePoly", "SplitNoValueSdDiffFilter",
    "SplitNSamplesColorSide", "SplitOfsX", "SplitredBotLeft", "SplitredBotRight", "SplitredTopLeft",
    "SplitredTopRight", "SplitRight", "SplitTop", "SplitUK", "SplitV", "SplitValueLimit",
    "SplitVerticalResamplingFactor", "SplitXofs", "SplitYChannelConsistentThr", "SplitYofs", "StatStitchBuffer",
    "StitchCorrLimchan", "StitchCorrLimLin", "StitchCorrLimY", "StitchLimChan", "StitchLimLin", "StitchLimY",
    "StitchMaxMseLinear", "StitchNoRejectAll", "StitchSelQBS", "stQF", "testChanOfs", "TestHSplit", "TestVSplit",
    "UseCWTS60", "UseOldCW", "useScale20Prev", "ValPolLim", "ValPolyIqrMin", "ValPolyIqrMinMax", "ValPolyMinRange",
    "ValueFract", "YChanValLim",
};
// The common prefix appears as "Dcb", "DCB" and "dcb". Because case is ignored, the three forms
// are interleaved rather than grouped: "DCBiter" is followed by "dcbLpChr2", then by
// "DcbLPGradient". When adding a name, look for its place, and for an existing copy, by its
// lower-case form.
constexpr const char* kSubsystem17[] = {
    "AdaptiveGreenBlur", "alphablurH", "alphablurL", "betablurH", "betablurL", "DCBAdjustSharpness", "DcbAlpha",
    "DcbAlphaGrad", "DcbAlphaSqCov", "DcbAlphaStkGroup", "DcbAntiCorrFactor", "DcbAntiCorrFavor", "DcbBeta",
    "DcbBetaSqCov", "DcbBlurLim", "DcbCDiffMeanSqrt", "DcbCDiffMnSumAlpha", "DcbCDiffMnXAlpha", "DcbCDiffSdXAlpha",
    "DcbChromaFiltAllowSat", "DcbChromaFiltConstLum", "DCBChromaMinMax", "DcbCol", "DcbCompareDiffFactor",
    "DcbContrastCorr", "DcbCorrectionWeight", "DCBCountCorr", "DcbDecide", "DcbDecideOnly", "DCBenh", "DcbFixMap",
    "DcbForceBayRB", "DcbGammaGrad", "DcbGammaSqCov", "DcbGreenArtifactRatio", "DcbHVCF1PixTol", "DcbHVCF2PixTol",
    "DcbHVCFCPixTol", "DcbHVColFiltLumFact", "DcbHVColFiltMaxCorrStatic", "DcbHVColFiltMaxNewColorDiff",
    "DcbHVColFiltProdCDiffLim", "DcbHVColFiltSdFact", "DcbHVCorrGreenAlpha", "DcbHVCovNormFactor", "DcbHVDiffParm",
    "DcbHVSdRBDiffAlpha", "DcbHVSumV5Min", "DcbHVSumVCenterMin", "DcbHVSumVMin", "DcbHVTotVMin", "DcbIniInt",
    "DCBiter", "dcbLpChr2", "dcbLpChrKenSize", "DcbLPGradient", "DcbLPGradientBlur", "DcblumGradWeightAlpha",
    "DcbMapCol0", "DcbMapCol1", "DcbMapCol2", "DcbMapCol3", "DcbMapCol4", "DcbMapCol5", "DcbMapGradientAlpha",
    "DcbMapTestBc", "DcbMapTestSd", "DcbMatchDesat", "DcbMatchDesatLim", "DcbMaxLumaCorr",
    "DcbMaxMultColor4moderator", "DcbMultColConf", "DcbMultColor", "DcbMultColorAfter", "DcbNoChromaFiltConstLumHV",
    "DCBNoChromaRelative", "DcbNoHVColorFilter", "DCBNoInterpolateAtGr", "DcbNoMeanRGBNorm", "DcbNoMoireDetect",
    "DCBNoRefBefColor", "dcbNoUseColorNoiseIndex", "DCBNyquist", "DcbOldHV", "DcbOptSensor", "DcbOrderGradient",
    "DcbPinkArtifactRatio", "DCBPp", "DcbSelectFixMap", "DcbStopatDo5Correction", "DcbTraceCorrect", "DcbtraceDir",
    "DcbUseAntiCorr", "DcbUseChromaFilt", "DcbUseCov", "DCBUseOldRefinement", "dumpDCB", "DumpDemosaic", "DumpGGData",
    "DumpRaw", "FillDcb", "ForceGGBalance", "ForceGGTopLeftColor", "GGbalanceVal", "GGComputeGridApply",
    "GGignoreGradient", "logDCB", "LogMargin", "NoGGbalance", "TimeDCB", "UseDcb",
};
// "MaxRidgeContrib" and "nosimd" are also listed in both earlier and later groups, so this row
// adds them to the group's own listing without affecting the lookup.
constexpr const char* kSubsystem18[] = {
    "AllowLowQuality", "DumpCDM", "InterpolHighlight", "MaxRidgeContrib", "noMoireLab", "nosimd", "ReadMoireMask",
    "TimeggDir",
};
// Numbered families are written out in full, as there is no pattern matching. "dstMargX" and
// "dstMargX0" to "dstMargX3" are five entries; a query for "dstMargX4" finds nothing until that
// name is added.
constexpr const char* kSubsystem19[] = {
    "BadColumnMapFull", "BadGreenThr", "Bmc2RgbExtraMargX", "Bmc2RgbExtraMargY", "Bmc2RgbExtraOffsetX",
    "Bmc2RgbExtraOffsetY", "Bmc2RgbMarginOld", "Bmc2RgbMarginX", "Bmc2RgbMarginY", "clarxOfs", "claryOfs", "clrMBuf",
    "debugRotation", "dstMargX", "dstMargX0", "dstMargX1", "dstMargX2", "dstMargX3", "dstMargY", "dstMargY0",
    "dstMargY1", "dstMargY2", "dstMargY3", "dumpbayerbuf", "DumpBlemish", "DumpMulti", "DumpPiezoPos", "DumpPosAnal",
    "ForceBorderFill", "ForceMarkBad6", "ForceNoDir", "ForcePosAnal", "ForcerawCropOfs", "ForceSpotBlurFilter",
    "G1G2Cutoff", "g1g2test", "GradRB6", "GreenOnly", "IgnoreColMulti", "leftRawOfs", "leftRgbOfs", "LogClarity",
    "LogMulti", "lowPassValue", "MarkBadGreen", "markbadGreenXHi", "markbadGreenXLo", "markbadGreenYHi",
    "markbadGreenYLo", "MarkBlemish", "MaxBadPixelThrFactor", "MaxGreenDeviationAbs", "Metamorfoze", "MinCnt6",
    "MINMARG6", "MultiExtractBayer", "MultiheightMarg", "MultiInterPol", "MultioldLoop", "MultiOptions",
    "multiPatchPpos", "MultiShotProcesshOfs", "MultiShotProcessMarginX", "MultiShotProcessMarginY",
    "MultiShotProcessvOfs", "NoblackHotPix", "NoCorrectColumnMulti", "NoDiagVc", "noeqG1G2", "NoFilterYCC",
    "NoFixBlemish", "NoHistoStretch", "NoMicroProcess", "NoMicroShot2PassSharpness", "NoMinCnt6", "NoMsUsm",
    "noPosAnal", "NoProcessMicroShotSharpness", "NoProcessMultiShotSharpness", "NoSpotBlurFilter", "NoWorkInYCC",
    "Old6Margin", "PosAnal", "ReadMultiBuffer", "rslim", "rsofs", "srcMargX", "srcMargY", "srcXStart", "srcYStart",
    "TestSingleMulti", "TimeMulti", "topRawOfs", "topRgbOfs", "UseShot01only", "usmf", "VcOffset", "whtMBuf",
};
// "LogNr" shows how folding joins groups: it is listed here and in groups 15 and 21, while group
// 13 has "LogNR". A query for "lognr" therefore already succeeds at group 13 and never reaches
// this array.
constexpr const char* kSubsystem20[] = {
    "alpha_noiselev", "BayerNRExtraMargin", "BayerNrSimdTileWidth", "DumpNr", "KernSize", "logmetal", "LogNr",
    "loopy", "NRBlBlAtGreenRelThr", "NRBlBlAtRedRelThr", "NRChannelRelThr", "NRchnThrMult", "NRDiff14Thr",
    "NRDiff24Thr", "NRDiff4Thr", "NrForceLowThrTest", "NrForceMarginSizeX", "NrForceMarginSizeY", "NrForceTileLoop",
    "NRGrGrAtBlueRelThr", "NRGrGrAtGrRelThr", "NRGrGrAtRedRelThr", "NRLumaGrLinThr", "NRLumaGrRelThr", "NRLumaLinThr",
    "NRLumaRelThr", "NRlumGrThrMult", "NRlumThrMult", "NrMaxDiff14Thr", "NrMaxDiff24Thr", "NrMaxDiff4Thr",
    "NrMaxLumaGrThr", "NrMaxLumaThr", "NRmaxrefLevel", "NrMinDiff14Thr", "NrMinDiff24Thr", "NrMinDiff4Thr",
    "NrMinLumaGrThr", "NrMinLumaThr", "NrNoLowThrTest", "NRpatThrMult", "NRpt2ThrMult", "NRRdRdAtBlueRelThr",
    "NRRdRdAtGreenRelThr", "NRsecondPassFactor", "NrsqrtLumFact", "NRsqrtSimdAvgfact", "NRsqrtSimdDifffact",
    "NRsqrtSimdLumfact", "NRsqrtSimdLumfactGr", "NRThrFact", "NrTwoPass", "NrUseSumLuma", "nryTileCenter", "ocl2Ch",
    "ocl2Pass", "OclCcdMimicRef", "OCLChanFact", "OCLPat2Fact", "OCLPatFact", "OclSimdLumfact", "TimeNr",
    "UseigpNfBiasFactor",
};
// Entries are free text rather than C++ identifiers, which lets a name begin with a digit, as
// "65Vfix" does. Digits sort before letters, so it comes first.
constexpr const char* kSubsystem21[] = {
    "65Vfix", "alpha_noiselev", "ap1NrFactor", "Bayer2p", "BayerNrP1", "be1NrFactor", "blackLow", "BlackOffset",
    "centerfactorDX", "Cosmic", "darkRMSmult", "dcbNr", "DumpMoire", "DumpNr", "forceCrossColorEstimation",
    "ForceDarkInterpolation", "forceDetectTwin", "ForceHotPixNr", "ForcemoireMaskGridSize", "ForceMSHotPixNr",
    "forceNoCrossColorEstimation", "forceNoDetectTwin", "ForceNoSignShift", "ForceNoSignShiftRGB", "ForceNr",
    "ForceNrIsoGain", "ForceNRKernelSize", "ForceRgbNr", "ForceSignShift", "ForceSignShiftHR", "global_item_siz0",
    "global_item_siz1", "GpuHotPixNr", "GPUNr", "GrayNRExtraMargin", "GrayNrPt2Thr", "HotNrmaxSdFact",
    "HotNRSensorGain", "HotNrsqTimeAlpha", "HotPixAbsMeanDiffFactor", "HotPixFakeOcl", "ignoreRgbNRMarginX",
    "ignoreRgbNRMarginY", "IsoGainNr", "KernelSizeNoiseOfsMin", "KernSizeX", "KernSizeY", "LogBsd", "LogHotNr",
    "logmetal", "LogMoire", "LogMoireFilter", "LogNr", "lumafactorDX", "maxchanfactorDX", "maxLumfactorDX",
    "maxNoiseLevel", "maxnoiselevPrevQuin", "MaxRidgeContrib", "MoireACZThr", "MoireAttenuate",
    "MoireAttenuateNearEdges", "MoirebayerLeftOfs", "MoirebayerTopOfs", "MoiredstLeftOfs", "MoiredstTopOfs",
    "MoireMargin", "MoireNoUseContext", "MoireNouseParameterMap", "MoireSimd", "MoireVarSens", "nfBiasScale",
    "NLFact1passQuinHack", "No2PassHotNr", "No3PassHotNr", "noBayer2p", "noBayerNr", "NoBayerNrP1", "NoCosmic",
    "noDarkInterpolation", "NoEGP", "NoExtraRgbNRMargin", "NoGpuHotPixNr", "NoGPUNr", "noHotPixNr", "noMoireLab",
    "NonfBiasScale", "noNr", "NoNRIsoBias", "NoNRLKF", "noOldMinMaxNr", "noPreviewHotPixNr", "NoRgbNr", "nosimd",
    "noSimdRgbNr", "NoSmp", "Nr1dim", "NraGFactScale", "NrforceblackLowOk", "NrForceEGP2", "NrForceMarginSizeX",
    "NrForceMarginSizeY", "NrForceSimd", "NrForceSIMDP2", "Nrgainfactor", "NrGrayCenterFact", "NrGrayPatThr2",
    "NrGrayScalingCenter", "NrGrayUseWeightedLum", "NrIgnoreIsLowRes", "NrIgnoreUseBayer", "NrIgnoreUseGray",
    "NRKernX", "NRKernY", "NRLKF", "NRLumaRelThr", "NRlumThrMult", "NrMaxNLlinfact", "NrMaxNLOfs", "NRmaxrefLevel",
    "NrMinLumaGrThr", "NrMinLumaThr", "NrminSdlinfact", "NrminSdOfs", "NrminSdOfsFact", "NRnewIsoBiasFact",
    "NRnewMaxTotalBias", "NrNo1dim", "NrnoblackLowOk", "NrNoEGP2", "NRNoQualBias", "NrNoSIMDP2", "NrNoSqrt",
    "NrOldBiasScale", "NROldIMX211RollOff", "NROldIsoBias", "NRP2IsoBias", "NrreuseOddY", "NrScalarFill", "NRSKipX",
    "NRSKipY", "NrsqrtLumFact", "NRThrFact", "NrUseFullKernelLowRes", "NrUseSqrt", "Oclglob0SizeMargin",
    "Oclglob1SizeMargin", "OclGlobItemSizeModCorr0", "OclGlobItemSizeModCorr1", "oclGrayCh", "oclGrayUseCrossOnly",
    "OclLateFactoryInit", "oclLocalItemsize0", "oclLocalItemsize1", "oldMinMaxNr", "orgXGl", "orgYGl",
    "PreviewSingleHotPixNr", "PreviewTwoHotPixNr", "QuinNrgain", "ReadMoireMask", "ReadRawBefNr", "ReadRawOfsX",
    "ReadRawOfsY", "ReadRawSrcH", "ReadRawSrcW", "rgbColorDiffBias", "RgbFilterBias", "rgbNrBias", "RGBNrFPGALoop",
    "sensorNLBias", "SpotDetect", "TestDarkPixels", "TimeMoire", "TimeNr", "Use2PassHotNr", "Use3PassHotNr", "useCdm",
    "UseDcb", "useMoireRGBFilter", "UsePlanarLoop", "usepre32HotPix", "usepre32LowBSDNR", "UseRGBDiffColor",
    "UseShortParmMapForOld", "ValidMoireMaskThr", "WhichNr",
};
// "logCW" here and "LogCW" in group 16 are one key to the lookup, whereas "DumpCW" is repeated
// with identical spelling. Both kinds of repeat are harmless to the result.
constexpr const char* kSubsystem22[] = {
    "CC3dLut", "CCDesat400", "CCDesat50", "CCDesatRepro", "CCFDummy", "CCIsoCut", "CCIsoLevel", "CCMatchJPEGColors",
    "CCNC", "CLEval", "CLNoLinearization", "ClosedLoop", "CPInterpolateLUT", "cplowlimit", "CPNoInterpolateLUT",
    "cpnolowlimit", "CWNoSeamless", "DumpCW", "ExpandLUT", "forcecf", "iCCinOneChunk", "iCCOld", "logCW",
    "NoMk2GoToGray", "notEncryptCLCalib", "SeamLessOfsCorrX", "SeamLessOfsCorrY", "TimeIcc",
};
// Both a bare name and its numbered forms can be present, as with "clhr", "clhr1" and "clhr2".
// Removing the bare one would not be covered by the others, because a match needs equal length as
// well as equal letters.
constexpr const char* kSubsystem23[] = {
    "alphaDesat", "avoidLPLevel", "BlueBoBlendDiff", "BlueBoColumn", "BoExtraMargin0", "BoExtraMargin1",
    "BoExtraMargin2", "Botrunc", "Botrunc0", "Botrunc1", "Botrunc2", "CLBlend", "clCompAlpha", "clCurveClarity",
    "clDetailLinear", "clDetailVectorOld", "clDiscrSteps", "CLFact", "CLFactFixed", "CLFixHi", "CLFixLo",
    "clForceFindMax", "clGaussian", "clGradationFirst", "clGSMethod", "clhr", "clhr1", "clhr2", "clMargin",
    "clMaxLevels", "clMaxVal", "clNbCurveLevels", "clparHi", "clparLo", "CLPyramidMinSize", "CLScalingMethod", "clsf",
    "clsf1", "clsf2", "CLSigma", "clslope", "clStartLevel", "CLTiming", "clToneMap", "clType", "clUpGauss",
    "clUseDiffCurve", "CLUseLStar", "clVersion2Effect", "desatAttenuateFact", "desatHrLumC0", "desatHrLumC1",
    "desatHrLumC2", "desatHrlumDynMax", "desatHrLumMin", "desatHrlumMinFact", "desatNeutThr", "DetectIndividualBoPix",
    "DSGaussian", "DumpBoCol", "DumpEv", "DumpHr", "DumpMorph", "DumpPyramids", "GreenBoBlendDiff", "GreenBoColumn",
    "GreenPreviewMargin", "HrAllBoLim0", "HrAllBoLim1", "HrAllBoLim2", "HrAllBoLim3", "HrAllowAllP2",
    "HrAllowCollapseG1G2", "HrAllowKillCloseMap", "HrAllowNormGainOnly", "HrBayerUseMinColor", "HrBlueFix",
    "HrBlueFromRedBorderColor", "HrBorderPrefDir", "HrColorRatioDirLimit", "HrColorRatioMinSumOk",
    "HrConsistentGradlim", "HrDiff2WeightFactor", "HrDiff2WeightFP1", "HrErodeAcceptThr0", "HrErodeAcceptThr1",
    "HrErodeAcceptThr2", "HrErodeAcceptThr3", "HrErodeEdgeThrFact11", "HrErodeEdgeThrFact22", "HRErodemargin",
    "HRErodemaxIter", "HrErodeMaxLumRatio0", "HrErodeMaxLumRatio1", "HrErodeMaxLumRatio2", "HrErodeMaxLumRatio3",
    "HrErodeMinColorSamples", "HrErodeMinLumRatio", "HrErodeMinMeanFact", "HrErodeRecover", "HrErodeRelMaxMinDiffThr",
    "HrErodeRelMaxMinDiffThrGr", "HrErodeSanityLow", "HrErodeSumSDFact", "HrEvInside", "HrExpandBorderColor",
    "HrForceUseAll", "HrFringeRBThrLo", "HrGradBoCenterMin", "HrgradDumpScale", "HrGreengradScale",
    "hRLocalEvDependent", "HrMaxCenterDifGradBo", "HrMaxColorDiff", "HrMaxColorVcRatio", "HrMaxDiagDiff",
    "HrMaxDiagRatio", "HrMaxDifGrad", "HrMaxDifGrad2", "HrMaxEdgeRatio", "HrMaxErodeColorGrad",
    "HrMaxErodeColorGradRB", "HrMaxGrad", "HrMaxGradGDirRB", "HrMaxGradRatio", "HrMaxGreenRatio",
    "HrMaxMeanDiffRatio", "HrMaxMeanDifGradBo", "HrMaxMeanGrad", "HrMaxMeanGradGDirRB", "HrMaxMeanRBGrad",
    "HrMaxRBvarCoeff", "HrMinDiagDiff", "HrMinDiagRatio", "HrMinDifGrad", "HrMinGradRatio", "HRminimalEndI",
    "HrNNRGBDiffThr", "HRNoAllow2Bo", "HrNoBoBlend", "HrNoFastByPass", "HrNoForceLargestBo",
    "HrNoNeutDiffBorderColor", "HrNoRedBlueBorderRatios", "HrNoUseBoNeighbours", "HrUse8Connectivity",
    "HrUseBlueBorderColor", "HrUseInterpolDirP1", "HrUseNearestColor", "HrUseRedBorderColor", "HrUseVarConnectivity",
    "locWbTruncGain", "LogBo", "LogHr", "markL50", "MaxClarity", "MaxHRGamma", "MaxShadowGamma", "NomaxmaxBoColour",
    "NoTruncGainFix", "NotUsePyramidCol", "noUseBoLum", "nouselocWbLumFactor", "OldBoCol", "RedBoBlendDiff",
    "RedSdBoColumn", "SFEa", "SFEb", "TimeHr", "UpscaleMethod", "UseBoLum", "useDynStat",
};
// "Bmc2RgbMarginOld" is shared with group 19, which precedes this one. "LCFilter0" to "LCFilter3"
// have no bare "LCFilter" beside them, so a query without the digit fails.
constexpr const char* kSubsystem24[] = {
    "AspectBeforeRotation", "Bmc2RgbMarginOld", "CastAnalysis", "castPoints", "ColorFringeMaxColorDif",
    "ColorFringeMaxRelGradThr", "ColorFringeMaxWidth", "ColorFringeMedGradThr", "ColorFringeMinGradThr",
    "ColorFringeNoUseRatio", "ColorFringeTransitionThreshold", "distZoom", "DumpColorFringe", "LCBlueComp",
    "LCFilter0", "LCFilter1", "LCFilter2", "LCFilter3", "LCMark", "LCMaxGainHi", "LCMaxGainLo", "LCNoScale",
    "LCNoWTXCache", "LCRedComp", "LogColorFringe", "logDistZoom", "NoReverseTransform", "OldDC", "OptAxisX",
    "OptAxisY", "ThumbLensInterpol",
};
// These two names occur in no other group, so a query for either walks the 21 groups ahead of this
// one before it succeeds.
constexpr const char* kSubsystem25[] = {
    "ksViewInterpol", "PrevLensLinear",
};
// "logcacheid" and "LogTileCacheID" differ by more than case and stay distinct, while "lowresNr"
// would match a query written "LowResNr".
constexpr const char* kSubsystem26[] = {
    "DumpHr", "DumpLowRes", "DumpLowResNr", "ExportRawVideoAsTiff", "Force2Hrthread", "logcacheid", "LogLowResNr",
    "LogTileCacheID", "LoresNeut0", "LoresNeut1", "LoresNeut2", "LowResmedianSize", "lowresNr", "NoHRThread",
    "NoLowResNr", "NoNRThread", "noprefetch", "NouseRunBayerFast", "TimeHr", "TimeLowResNr", "UseSlowHr",
};
// Last group to be scanned. "VideoPan" is found only after the other 23 groups have been tried,
// while "VideoSimulate" is already matched in group 5.
constexpr const char* kSubsystem27[] = {
    "DisplayVideoSharpness", "DisplayVideoSharpnessPosition", "DisplayVideoTiming", "DumpBSD", "DumpLiveVideo",
    "DumpLiveVideoOut", "DumpVideo", "DumpVideoFrames", "ExportRawVideoAsTiff", "livevideotimer", "LogBsd",
    "LogLiveVideo", "LogVideo", "NoVideoSimd", "oldPreHrGain", "SmpVideo", "TimeLiveVideo", "TimeVideo",
    "VideoFrameSyncDebug", "VideoPan", "VideoSimulate",
};

// Each row gives a number, a title and the array of names. The numbers are labels with gaps at 6,
// 7 and 11, so find a group by its stored number and never by indexing with it. Check that number
// and array agree when adding a row, since the compiler accepts any pairing. Row order decides how
// listings run and which copy of a shared key is met first, but not whether a key is found.
constexpr sDebugKeyGroup kGroups[] = {
    {1, "Foundation", kSubsystem1},
    {2, "Raw file format", kSubsystem2},
    {3, "Image records and settings", kSubsystem3},
    {4, "Codecs and metadata", kSubsystem4},
    {5, "Camera link protocol", kSubsystem5},
    {8, "Camera device layer", kSubsystem8},
    {9, "Camera and capture control", kSubsystem9},
    {10, "Capture flow, rendering and export", kSubsystem10},
    {12, "Mobile companion server", kSubsystem12},
    {13, "Image model and pipeline core", kSubsystem13},
    {14, "Raw correction", kSubsystem14},
    {15, "Hot-pixel correction", kSubsystem15},
    {16, "Sensor seams and flat field", kSubsystem16},
    {17, "DCB demosaic", kSubsystem17},
    {18, "Interpolating demosaic", kSubsystem18},
    {19, "Multi-shot merge", kSubsystem19},
    {20, "Bayer noise reduction", kSubsystem20},
    {21, "Noise and moire reduction", kSubsystem21},
    {22, "Colour management", kSubsystem22},
    {23, "Tone and detail", kSubsystem23},
    {24, "Lens and geometry corrections", kSubsystem24},
    {25, "GPU processing", kSubsystem25},
    {26, "Browser, previews and caches", kSubsystem26},
    {27, "Live video and video export", kSubsystem27},
};

}  // namespace

// The span is a view and copies nothing. It stays valid for as long as the program runs, because
// the table and the arrays are namespace-scope constants with static storage. Shared keys are not
// merged, so a caller that wants distinct names must remove duplicates itself, comparing without
// case.
std::span<const sDebugKeyGroup> GetDebugKeyCatalogue()
{
    // The span takes its length from the array type, so rows added to or removed from kGroups need
    // no change here.
    return kGroups;
}

// Folds the query and each stored name with the same function, then tests for equality, returning
// true at the first match. For example, "LOGSTITCH" folds to "logstitch" and matches "logStitch"
// in group 1. The answer covers membership alone: it says nothing about the key's group or whether
// it is set. The cost is a linear scan that folds every name it passes, so a miss is the slowest
// case.
bool IsCataloguedDebugKey(std::string_view name)
{
    // Folded once, before the loops, since the query does not change. Using CDebugManager's own
    // function on both sides matters: a different folding rule here could make names that are
    // equal elsewhere compare unequal.
    std::string lower = CDebugManager::LowerCaseName(name);
    for (const sDebugKeyGroup& group : kGroups) {
        // The arrays have no null terminator; the loop relies on the length carried by names. Do
        // not add a null entry as an end mark, because it would be passed on to LowerCaseName like
        // a real name.
        for (const char* known : group.names) {
            // The stored spelling is mixed case, so it has to be folded as well; comparing it
            // directly with the folded query would miss names such as "TimeHr". The comparison is
            // on text, not on pointers, because one side is a std::string.
            if (CDebugManager::LowerCaseName(known) == lower)
                return true;
        }
    }
    // Reached only when every name in every group has been compared without a match, which
    // includes near misses such as "dstMargX4".
    return false;
}
