#pragma once
// One image through the QF calibration engine as a capture's owners hand it over: the black
// rows read above the image, then the image in row order, whole or in blocks.

#include "core/foundation/Geometry.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"

#include <cstdint>
#include <vector>

namespace RawCorrection {

/// The engine takes one stream, black rows first, into a buffer that holds all of it: it
/// measures a black block it knows of and drops it, but it takes black rows it does not
/// measure (while it crops and corrects the black level line by line) as incoming lines
/// ahead of the image. So the black rows are kept until the image begins, the stream goes
/// into a buffer of its own with room for both, and the lines the engine has finished are
/// copied to their place in the caller's image. With inPlace an image without black rows
/// is corrected in the caller's image itself, which may then be larger than the
/// calibration's; otherwise the caller's image must be the calibration's. A refusal (logged) ends the image; one
/// at the image's start leaves the caller's image as it was.
class CCorrectionStream {
public:
    CCorrectionStream(CQubrixQFCalibration& engine, const char* owner, bool inPlace)
        : engine_(engine), owner_(owner), inPlace_(inPlace)
    {
    }
    CCorrectionStream(const CCorrectionStream&) = delete;
    CCorrectionStream& operator=(const CCorrectionStream&) = delete;
    /// The engine must outlive the stream: its worker gives back the buffer's lines first.
    ~CCorrectionStream();

    /// Width (x) and height (y) of the black block the engine measures at the image start;
    /// an empty or oversized size means none.
    void SetTopBlackSize(CXPoint size);
    /// The black rows of a new image: they wait for its first block. False (logged) for
    /// samples without a source.
    bool HoldBlackRows(const uint16_t* source, uint64_t count);
    /// Corrects count samples of the image into destination, the whole image of
    /// destinationCount samples (the calibration's width x height, see above); the first block after
    /// the black rows, or after the end of an image, begins a new one. The lines finished
    /// so far, or CQubrixQFCalibration::kImageError when the image was refused; once an
    /// image was ended part way, until the next one begins (EndImage or black rows).
    int32_t Correct(const uint16_t* source, uint64_t count, uint16_t* destination, uint64_t destinationCount,
                    bool allowSplitSource);
    /// Drops the image in progress and its black rows: the next block begins a new image.
    void EndImage();

private:
    int32_t Refuse(const char* why, uint64_t count);

    CQubrixQFCalibration& engine_;
    const char* owner_;
    bool inPlace_;
    // The image being corrected: its black rows until its first block, the engine's buffer
    // (empty when it corrects in the caller's image), the image samples given, the lines
    // copied out and the engine's last result.
    std::vector<uint16_t> black_;
    std::vector<uint16_t> work_;
    bool started_ = false;
    bool failed_ = false;
    uint64_t fed_ = 0;
    int32_t copied_ = 0;
    int32_t lines_ = 0;
};

}  // namespace RawCorrection
