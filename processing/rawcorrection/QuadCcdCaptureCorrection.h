#pragma once
// The correction of a capture of a four-output CCD back (and of the CCD backs that share its
// pixel corrections): the calibrated dark signal of every pixel from the calibration planes,
// the exposure and the overclock levels the camera measured, then hot pixels and defects; or,
// for the other CCD types, the pixel corrections alone or as an exposure and dark-frame pair.
// Every path that writes output sets the capture's black level to 512.

#include "processing/rawcorrection/QuadCcdCorrection.h"

#include <cstdint>
#include <span>

class CRawTiffHeader;

/// Packed capture rows as the camera sends them: the bytes and their count.
struct sPackedRows {
    const uint8_t* bytes = nullptr;
    size_t byteCount = 0;
};

/// Corrects the capture in image (raw width x calibration height samples) with the
/// capture's maker-note values in rawFile. mode < 0: a single capture; 0: the exposure of a
/// pair (kept); > 0: the dark frame of a pair. applied receives the raw-correction flags that
/// this correction stands for. False, with the image unchanged, without raw-file data, with
/// missing or short maker-note values, or (calibrated path) without the back's ".CCD" file.
bool CorrectCcdCapture(CQuadCcdCorrection& correction, uint64_t& applied, std::span<uint16_t> image,
                       sPackedRows packed, CRawTiffHeader* rawFile, int32_t mode, int32_t blackOffset,
                       tQuadCcdCache* cache);

/// The calibrated dark path of CCD types 12, 14 and 16.
bool CorrectCalibratedDark(CQuadCcdCorrection& correction, std::span<uint16_t> image, sPackedRows packed,
                           CRawTiffHeader* rawFile, int32_t blackOffset, tQuadCcdCache* cache);

/// The first pass: the samples into the working form (unpacked, converted or taken as they
/// are by the raw-correction flags), then gain, offset plane, dark line, dark current and the
/// noise that equalises the quadrants. darkLine[q] = {offset, slope} along the rows.
bool CorrectDarkSignal(CQuadCcdCorrection& correction, std::span<int16_t> image, sPackedRows packed,
                       const double darkLine[4][2], const double overclock[4], const double deviations[4],
                       double seconds, int32_t rowLength, int32_t blackOffset);

/// The second pass: defects three rows behind the hot pixels of the pixel-correction list.
/// False (nothing done) without the row defect list, the pixel-correction list or a
/// descriptor of kind 2.
bool CorrectHotPixelsAndDefects(CQuadCcdCorrection& correction, std::span<int16_t> image,
                                const double overclock[4], int32_t rowLength, double seconds);

/// Unpacks rows of bits-per-sample samples, each row starting on a 32-bit little-endian
/// word and every word read from its most significant bit; 13-bit samples are then decoded
/// from the companded form. False, nothing written, when the source or the image is short.
bool UnpackRawRows(std::span<int16_t> image, sPackedRows packed, int32_t samplesPerRow, int32_t rows,
                   int32_t bits);
