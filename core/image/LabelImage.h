#pragma once
// CLabelImage: a single-channel 16-bit image whose values are labels: 0 black (background),
// 1 white (foreground not yet labelled), 2 and up objects. It carries the feature table of
// its labels, one sCcFeatures record per label, and a block of per-label records that the
// caller may attach (fNBStats). CConnectedComponents labels it and selects objects in it.

#include "core/image/GenImage.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class CBayerStats;
class CMosaicImage;
struct sMorphologyParams;

/// The features of one label. While accumulating, the gravity fields hold the coordinate
/// sums and the deviation fields the sums of squares; afterwards the mean column and row and
/// their standard deviations.
struct sCcFeatures {
    int32_t size = 0;
    double gravityX = 0.0;
    double gravityY = 0.0;
    double deviationX = 0.0;
    double deviationY = 0.0;
    /// Pixel edges between the label and the other class (0 against non-zero); the image edge
    /// counts as background.
    int32_t wetSurface = 0;
    /// The first pixel (raster order) of the topmost row, met in the leftmost column, met in
    /// the rightmost column, and of the bottommost row.
    int32_t topX = 0, topY = 0;
    int32_t leftX = 0, leftY = 0;
    int32_t rightX = 0, rightY = 0;
    int32_t bottomX = 0, bottomY = 0;
};

class CLabelImage : public CGenImage {
public:
    /// Label image of the source's size: 1 where the source value is above the threshold,
    /// else 0. The source is single-channel 8-bit or 16-bit unsigned; any other source is
    /// logged and gives an all-black image.
    CLabelImage(const CGenImage& source, int32_t threshold);
    ~CLabelImage() override;

    /// Zeroes every pixel and the counts; keeps the feature table.
    bool Clear() override;
    /// Replaces the feature table; an empty table is logged ("CLabelImage::SetCC_Stats(NULL)").
    void SetCC_Stats(std::vector<sCcFeatures> table);
    const std::vector<sCcFeatures>& GetCC_Stats() const { return fCC_stats; }
    /// The feature table as text, appended to the file at path, or to standard error without
    /// one (standard output carries the host's frames only). With a list only its labels,
    /// otherwise labels 0 to fMaxLabel. 0, or -1 when there is nothing to write or the file
    /// cannot be opened.
    int32_t OutputCcfeatures(const char* path, const char* title, int32_t objectCount,
                             const int32_t* objects) const;
    int32_t PrintCcfeatures(FILE* stream, const char* title, int32_t objectCount, const int32_t* objects) const;
    /// Grows the kept objects (even labels from 2) of the moire mask's first labelling into
    /// the cells around them that pass the chroma sign test of their statistics; grown cells
    /// get the object's label + 1. Visits the object cells at least radius + 2 cells inside
    /// whose raw-mask value is non-zero and at least threshold. Returns a copy of the raw mask
    /// with the examined cells set to 255, and sets fDirty; null when the raw mask is not an
    /// 8-bit map of this image's size. Built with the moire statistics (lg_noise).
    std::unique_ptr<CGenImage> SetDirty(const sMorphologyParams& params, const CGenImage& rawMask, int32_t threshold,
                                        CBayerStats& stats, int32_t radius, int32_t gridSize);
    uint16_t* GetLabelRow(int32_t y) const { return reinterpret_cast<uint16_t*>(GetRow(y)); }
    int64_t GetPixelCount() const { return fBuffer.pV != nullptr ? int64_t(fWidth) * fHeight : 0; }

    int32_t fNobjreal = 0;
    int32_t fNobjtot = 0;
    int32_t fLabelStep = 1;
    int32_t fMaxLabel = 0;
    int32_t fNbWhite = -1;
    int32_t fNbBlack = -1;
    std::vector<sCcFeatures> fCC_stats;
    /// fNBStatsSize bytes per label, attached by the caller.
    std::vector<uint8_t> fNBStats;
    uint32_t fNBStatsSize = 0;
    uint32_t fDirty = 0;
};
