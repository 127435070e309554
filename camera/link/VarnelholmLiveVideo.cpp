// Live video on the classic link: the live-video page from a client's request, starting and
// stopping the frames, the frame announcement and the blocks of a frame.
#include "camera/catalogues/SensorCatalogue.h"
#include "camera/link/ProtocolGenerations.h"
#include "camera/link/VarnelholmHW.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>

namespace {

// Live video is set up, switched and announced through mode page 0x26. A request is checked,
// turned into crop rows and written, and the page is read back so that the camera's own frame size
// fills the request. Starting, stopping or changing the sampling clears two flags,
// liveVideoPicture_ and liveVideoArmed_, and LiveVideoReady then drops one frame before it
// announces the next. The block readers fetch the announced frame in multiples of 512 bytes and
// keep their place in state_.dataReadOffset and liveVideoBytesLeft_ between calls, so a frame has
// to begin with a call that has first set.
char Flag(bool value)
{
    return value ? 'T' : 'F';
}

}  // namespace

int CVarnelholmHW::HasLiveVideo()
{
    if (body_.type == 250 || (lvCap_ & 1) == 0)
        return 0;
    return unit_.valid != 0 ? 1 : 0;
}

// Region starts and lengths are sensor rows and lines counted from the top of the sensor area, not
// from row 0. A region whose start plus length runs past the bottom still passes here;
// FitLiveVideoRows pulls the range up where it is used.
bool CVarnelholmHW::IsLiveVideoRequestValid(const sLiveVideoSetup& setup)
{
    // The request comes from a client: rows are divided by the sampling and the regions
    // become crop rows of the camera, so nonsense must not reach the page.
    if (setup.subSampling < 1 || setup.subSampling > 255)
        return false;  // the camera's row step is one byte
    int32_t type = GetSensorType();
    int32_t height = GetAreaBottom(false) - GetAreaTop(false);
    int32_t width = GetAreaRight(false) - GetAreaLeft(false);
    // Type 15 takes one region whatever regionCount says, so the client's count is not tested for
    // it.
    int32_t count = type == 15 ? 1 : setup.regionCount;
    if (type != 15 && (count < 1 || count > 3))
        return false;
    if (type == 15 && setup.subSampling > 1)
        return true;  // the whole sensor, whatever the regions say
    for (int32_t k = 0; k < count; ++k) {
        int32_t rows = setup.regionLength[k];
        int32_t start = setup.regionStart[k];
        if (rows <= 0 || start < 0 || start >= height || rows > height)
            return false;
        if (type == 15) {
            int32_t columns = setup.regionColumns[k];
            int32_t column = setup.regionColumn[k];
            // The sum is made in 64 bits: a column near the int32 maximum would otherwise overflow
            // and could pass as a small number.
            if (columns <= 0 || column < 0 || int64_t{column} + columns > width)
                return false;
        }
    }
    return true;
}

// Moves left edge, right edge and readout width by the same offset, so the area keeps its width.
// It also zeroes the split and widened fields, so it has to run before a caller sets splitColumn,
// splitRow or widened.
void CVarnelholmHW::FillLiveVideoArea(sLiveVideoSetup& setup, int32_t columnOffset)
{
    setup.areaTop = GetAreaTop(false);
    setup.areaLeft = GetAreaLeft(false) + columnOffset;
    setup.areaBottom = GetAreaBottom(false);
    setup.areaRight = GetAreaRight(false) + columnOffset;
    setup.splitColumn = 0;
    setup.readoutWidth = GetReadoutWidth() + columnOffset;
    setup.splitRow = 0;
    setup.word40 = 0;
    setup.widened = 0;
    setup.sensor11Or13 = IsSensorType11Or13(GetSensorType()) ? 1 : 0;
}

// Does nothing while the range ends inside the area. Otherwise the range is made to end at the
// area bottom. With area 0 to 1000, start 900, length 200 and no sampling, rows 900 to 1100 become
// 800 to 1000 and the region start becomes 800.
void CVarnelholmHW::FitLiveVideoRows(sLiveVideoSetup& setup, int32_t& first, int32_t& last)
{
    if (last <= setup.areaBottom)
        return;
    first = std::max(setup.areaBottom - setup.regionLength[0], setup.areaTop);
    // The first row stays relative to the area top, as everywhere else in the request.
    setup.regionStart[0] = first - setup.areaTop;
    last = setup.areaBottom;
}

// Needs the page as it was read, before new crop rows are set, because it compares the step the
// camera holds with the requested sampling. Image type 0 is what RunStopLiveVideo writes for a
// stop; in that state the next start has to skip a frame again.
void CVarnelholmHW::DisarmOnSamplingChange(const CModePageLiveVideoCF& page, const sLiveVideoSetup& setup)
{
    if (page.GetImageType() == 0 || page.GetCropStep() != static_cast<uint8_t>(setup.subSampling)) {
        liveVideoPicture_ = false;
        liveVideoArmed_ = false;
    }
}

// The setup is both input and output: starts may be moved and the geometry is filled in, so after
// an error it can already be partly changed.
int CVarnelholmHW::WriteLiveVideoParameters(sLiveVideoSetup& setup)
{
    if (!IsLiveVideoRequestValid(setup))
        return -4;
    CModePageLiveVideoCF page;
    if (ReadModePage(page, 0x26) != 0)
        return -4;
    DisarmOnSamplingChange(page, setup);

    int32_t type = GetSensorType();
    FillLiveVideoArea(setup, type < 10 ? 12 : 0);
    // Set after FillLiveVideoArea, which zeroes it. A left edge of 12 and a right edge of 4012
    // give column 2011.
    if (IsSplitSensor(type))
        setup.splitColumn = setup.areaLeft + (setup.areaRight - setup.areaLeft) / 2 - 1;

    int32_t d = GetSensorReadoutFactor(type);
    if (d == 2 && GetSensorUnitType() >= 33)
        d = 1;
    int32_t sampling = setup.subSampling;
    int32_t first = setup.regionStart[0] + setup.areaTop;
    // The end row is exclusive: d rows for the first step, then one sampling step for each further
    // row. Start 100, 50 rows, d = 1 and sampling 4 give 100 + 1 + 49 * 4 = 297, so row 296 is the
    // last one read.
    int32_t last = first + d + (setup.regionLength[0] - d) * sampling;
    // The camera gets a single crop, so the range grows until it spans all the regions.
    for (int32_t k = 1; k < setup.regionCount; ++k) {
        int32_t from = setup.regionStart[k] + setup.areaTop;
        first = std::min(first, from);
        last = std::max(last, from + d + (setup.regionLength[k] - d) * sampling);
    }
    // The order of the tests matters: a readout factor above 1 wins over whatever the sensor type
    // would choose.
    setup.readoutMode = d > 1 ? 5 : IsSensorType12Or14Or16(type) ? 7 : IsSplitSensor(type) ? 3 : 1;
    FitLiveVideoRows(setup, first, last);

    // The parity is taken after the fitting, since moving the range up can turn an odd first row
    // into an even one.
    bool odd = (first & 1) != 0;
    if (GetSensorUnitType() >= 33)
        setup.firstRowFlag = sampling <= 1 && odd ? 2 : 0;
    else if (setup.readoutMode == 5 || type == 9)
        setup.firstRowFlag = odd ? 2 : 0;
    else
        setup.firstRowFlag = odd ? 0 : 2;

    page.SetCropRows(static_cast<uint16_t>(first), static_cast<uint16_t>(last), static_cast<uint8_t>(d * sampling));
    page.SetExposureTime(static_cast<uint32_t>(setup.exposureMs));
    // A refused merge returns before the page is written, so the camera keeps its previous
    // settings.
    if (!MergeLiveVideoRegions(setup))
        return -4;
    int result = WriteModePage(page, 0x26, false);
    if (result == 0)
        result = ReadModePage(page, 0x26);
    if (result != 0)
        return result;

    // These values come from the page read back after the write, so they are the camera's own
    // figures and not ones computed from the request.
    setup.frameBytes = static_cast<int32_t>(page.GetFrameBytes());
    setup.pixels = page.GetPixels();
    setup.lines = page.GetLines();
    setup.darkLines = page.GetDarkLines();
    setup.sampledDarkLines = page.GetDarkLines();
    if (sampling == 1 && identity_.firmwareVersion >= 179 && identity_.firmwareVersion <= 197)
        captureRequested_ = true;
    if (IsDebugKeySet("livevideotimer"))
        DebugTrace("CVarnelholmHW::WriteLiveVideoParameters(%d x %d bytes=%d ms=%d sample=%d) Time=%.3f", setup.pixels,
                   setup.lines, setup.frameBytes, setup.exposureMs, sampling, ClockSeconds());
    return 0;
}

// The image type in the page carries the switch: 0 stops, 1 runs, 2 runs with mode set. The result
// stays -8 when the page cannot be read, and by then both frame flags are already down.
int CVarnelholmHW::RunStopLiveVideo(bool run, bool mode)
{
    if (body_.type == 250 || (lvCap_ & 1) == 0)
        return -8;
    liveVideoPicture_ = false;
    liveVideoArmed_ = false;
    int result = -8;
    CModePageLiveVideoCF page;
    if (ReadModePage(page, 0x26) == 0) {
        page.SetImageType(run ? static_cast<uint8_t>((mode ? 1 : 0) + 1) : 0);
        if (run && mode)
            page.SetExposureTime(200);
        liveVideoRunning_ = run;
        result = WriteModePage(page, 0x26, false);
        // An exposure becomes possible 2000 ms after the switch.
        capture_.hostCaptureStart = Now() - capture_.minimumDelay + 2000;
        if (IsDebugKeySet("livevideotimer"))
            DebugTrace("CVarnelholmHW::RunStopLiveVideo(%c %c) Time=%.3f", Flag(run), Flag(mode), ClockSeconds());
        uint32_t now = Now();
        if (run) {
            liveVideoStartTime_ = now;
            liveVideoPollCount_ = 0;
            liveVideoPictureCount_ = 0;
        } else {
            // On a stop the two counters change meaning, from counts to average milliseconds per
            // poll and per picture: 50 pictures in 10000 ms leave 200. A zero count stays zero,
            // which avoids the division. The next start resets both.
            uint32_t elapsed = now - liveVideoSwitchTime_;
            if (liveVideoPollCount_ != 0)
                liveVideoPollCount_ = elapsed / liveVideoPollCount_;
            if (liveVideoPictureCount_ != 0)
                liveVideoPictureCount_ = elapsed / liveVideoPictureCount_;
        }
        liveVideoSwitchTime_ = now;
    }
    SetPendingMemoryCheck(false);
    return result;
}

// A true answer leaves liveVideoPicture_ up, so asking again gives true until ReadLiveVideoBlock
// takes the frame and clears it.
bool CVarnelholmHW::LiveVideoReady()
{
    if (!liveVideoPicture_)
        PollStatus(1, 500);
    if (!liveVideoPicture_)
        return false;
    if (!liveVideoArmed_) {
        // The first frame after a start may carry the old settings: it is skipped.
        liveVideoArmed_ = true;
        liveVideoPicture_ = false;
        return false;
    }
    // The comparison binds before the choice: kind 4 needs a CMOS sensor and a version of at least
    // 0x03020D00, and everything else is kind 2.
    capture_.dataKind = IsCmosSensor(GetSensorType()) && GetVersionInfo(34) > 0x03020CFF ? 4 : 2;
    if (IsDebugKeySet("livevideotimer"))
        DebugTrace("CVarnelholmHW::LiveVideoReady() Time=%.3f", ClockSeconds());
    return true;
}

// On entry length is the room in the buffer, on return the bytes delivered, which may be 0 with
// result 0. The method sets last but never clears it, so the caller has to start it as false.
int CVarnelholmHW::ReadLiveVideoBlock(uint8_t* buffer, uint32_t& length, bool first, bool& last)
{
    length = std::min<uint32_t>(length, 0xFFFFFF);
    if (first) {
        CModePageLiveVideoCF page;
        if (ReadModePage(page, 0x26) != 0) {
            length = 0;
        } else {
            // The offset starts at the page's frame number, and each block that arrives moves it
            // on by its length.
            state_.dataReadOffset = page.GetFrameNumber();
            liveVideoBytesLeft_ = page.GetFrameBytes();
            PollStatus(1, 500);
            // Cleared after the poll, so that an announcement picked up by that poll does not
            // outlive the frame now being read.
            liveVideoPicture_ = false;
        }
    }
    // With 1000000 bytes left and room for 300000, a block is 299520 bytes. After three of them
    // 101440 are left, which fits the room, so last is set and 101376 bytes are read; a tail below
    // 512 is not transferred.
    if (length < liveVideoBytesLeft_) {
        length = RoundDownToMultiple(length, 512);
    } else {
        last = true;
        length = RoundDownToMultiple(liveVideoBytesLeft_, 512);
    }
    if (last && IsDebugKeySet("livevideotimer"))
        DebugTrace("CVarnelholmHW::ReadData(%d %d @ %d first=%c last=%c) Time=%.3f", liveVideoPictureCount_, length,
                   state_.dataReadOffset, Flag(first), Flag(last), ClockSeconds());
    if (length == 0)
        return 0;
    liveVideoBytesLeft_ -= length;
    int error = 0;
    QueryBusy(error, true);
    int16_t result = SendRawCommand(0x53, state_.dataReadOffset, length, buffer);
    if (result != 0)
        return -2;
    state_.dataReadOffset += length;
    return 0;
}

// The newer generations: split-row folding, the column crop and camera-side sub-sampling.

int CProtocolR47HW::WriteLiveVideoParameters(sLiveVideoSetup& setup)
{
    // Sensors outside these groups keep the base class's way of building the request.
    int32_t type = GetSensorType();
    if (!IsSensorType12Or14Or16(type) && !IsCmosSensor(type))
        return CVarnelholmHW::WriteLiveVideoParameters(setup);
    if (!IsLiveVideoRequestValid(setup))
        return -4;
    captureRequested_ = false;
    CModePageLiveVideoCF page;
    int result = ReadModePage(page, 0x26);
    if (result != 0)
        return result;
    DisarmOnSamplingChange(page, setup);
    FillLiveVideoArea(setup, 0);
    setup.bitsWord = 16;
    int32_t d = GetSensorReadoutFactor(type);
    int32_t sampling = setup.subSampling;
    bool columnCrop = false;
    bool refused = false;
    int32_t left = 0;
    int32_t right = 0;
    int32_t top = 0;
    int32_t bottom = 0;

    if (type == 15) {
        setup.regionCount = 1;
        if (sampling == 1) {
            int32_t r = setup.regionStart[0];
            int32_t n = setup.regionLength[0];
            int32_t c = setup.regionColumn[0];
            int32_t w = setup.regionColumns[0];
            // Either branch adds the same margins, 100 rows and 4 columns. Start 1000 with 2000
            // rows gives 1094 to 3194, column 500 with width 1000 gives 498 to 1502. Near the edge
            // the crop begins at the fixed row 96 or column 52 instead.
            top = r > 1 ? r + 94 : 96;
            bottom = r > 1 ? n + r + 194 : n + 196;
            left = c > 53 ? c - 2 : 52;
            right = c > 53 ? c + w + 2 : w + 56;
            columnCrop = true;
        } else {
            // A sub-sampled frame of this sensor covers fixed rows, so the starts are zeroed to
            // make the request describe what is really delivered.
            setup.regionStart[0] = 0;
            setup.regionColumn[0] = 0;
            top = 0;
            bottom = 6300;
        }
        setup.bandCount = 1;
        setup.bandStart[0] = setup.regionStart[0];
        setup.bandEnd[0] = setup.regionStart[0] + setup.regionLength[0];
    } else {
        if (IsSplitSensor(type))
            setup.splitColumn = GetSensorSplitColumn(type);
        setup.readoutMode = d > 1                               ? 5
                            : IsSensorType11To16Except15(type) ? 7
                            : IsSplitSensor(type)              ? 3
                                                                : 1;
        int32_t first = setup.regionStart[0] + setup.areaTop;
        if (setup.readoutMode == 7) {
            int32_t split = GetSensorSplitRow(type);
            setup.splitRow = split;
            if (sampling <= 1) {
                bool any = false;
                for (int32_t k = 0; k < setup.regionCount; ++k) {
                    int32_t b = setup.areaTop + std::max(setup.regionStart[k], 0);
                    int32_t e = b + (setup.regionLength[k] - 1) * sampling + 1;
                    if (e > setup.areaBottom) {
                        b -= e - setup.areaBottom;
                        e = setup.areaBottom;
                    }
                    // A region across the split is made symmetrical around it by the larger half.
                    // With the split at 2000, rows 1900 to 2300 give h = 300 and become 1699 to
                    // 2301.
                    if (b < split && split < e) {
                        // Both halves must read the same rows around the split.
                        int32_t h = std::max(e - split, split - b);
                        b = split - h - 1;
                        e = split + h + 1;
                        setup.widened = 1;
                    }
                    // The request is updated before the folding below, so it keeps the region's
                    // real place on the sensor while only the crop uses the mirrored rows.
                    setup.regionStart[k] = b - setup.areaTop;
                    setup.regionLength[k] = (e - b - 1) / sampling + 1;
                    // A region beyond the split is mirrored into the first half: with the split at
                    // 2000, rows 2500 to 3000 become 1000 to 1500. The crop then covers the union
                    // of all regions after folding.
                    if (b >= split) {
                        int32_t folded = 2 * split - e;
                        e = 2 * split - b;
                        b = folded;
                    }
                    top = any ? std::min(top, b) : b;
                    bottom = any ? std::max(bottom, e) : e;
                    any = true;
                }
            } else {
                if (setup.regionLength[0] % 2 != 0)
                    setup.regionLength[0] -= 1;
                int32_t rows = setup.regionLength[0];
                // Only an odd step continues evenly across the split. With the split at 2000, step
                // 3 and 1000 rows, the top is 2000 - 499 * 3 - 1 - 1 = 501 and the last row is
                // 1998; its mirror row is 2001, again 3 further. Even steps and fewer than two
                // rows are refused.
                if (sampling % 2 != 0 && rows >= 2) {
                    int32_t e = split - (rows / 2 - 1) * sampling - sampling / 2 - 1;
                    // Moves the top down in whole steps, so the rows stay on the same grid: with
                    // the area top at 600 and step 3, 501 becomes 600.
                    if (e < setup.areaTop)
                        e += (setup.areaTop - e + sampling - 1) / sampling * sampling;
                    setup.regionStart[0] = e - setup.areaTop;
                    top = e;
                    bottom = split;
                } else {
                    refused = true;
                }
            }
            setup.firstRowFlag = (top & 1) != 0 ? 2 : 0;
        } else {
            int32_t last = first + d + (setup.regionLength[0] - d) * sampling;
            FitLiveVideoRows(setup, first, last);
            top = first;
            bottom = last;
            bool odd = (first & 1) != 0;
            setup.firstRowFlag = setup.readoutMode == 5 ? (odd ? 2 : 0) : (odd ? 0 : 2);
        }
    }

    bool cameraSubSamples = type == 15 && sampling >= 2 && GetVersionInfo(34) >= 0x3050400 &&
                            !IsDebugKeySet("VideoSubSample");
    // The 0x80 bit in the step byte marks sub-sampling done by the camera itself; the debug key
    // VideoSubSample turns that off.
    uint8_t step = static_cast<uint8_t>((d * sampling) | (cameraSubSamples ? 0x80 : 0));
    if (columnCrop)
        page.SetCrop(static_cast<uint16_t>(left), static_cast<uint16_t>(right), static_cast<uint16_t>(top),
                     static_cast<uint16_t>(bottom), step);
    else
        page.SetCropRows(static_cast<uint16_t>(top), static_cast<uint16_t>(bottom), step);
    // The added 0.5 rounds, and the clamp comes before the cast because a negative double has no
    // defined unsigned value. 1.5 gives 350, 3 gives 400 and -2.5 gives 0.
    if (setup.exposureFromValue != 0)
        page.SetExposureTime(static_cast<uint32_t>(std::clamp(setup.exposureValue * 100 + 200 + 0.5, 0.0, 400.0)));
    else
        page.SetExposureTime(static_cast<uint32_t>(setup.exposureMs));
    if (refused || !MergeLiveVideoRegions(setup))
        return -4;
    result = WriteModePage(page, 0x26, false);
    if (result != 0)
        return result;
    result = ReadModePage(page, 0x26);
    uint32_t frameBytes = page.GetFrameBytes();
    if (result == 0) {
        setup.frameBytes = static_cast<int32_t>(frameBytes);
        setup.pixels = page.GetPixels();
        setup.lines = page.GetLines();
        if (sampling == 1) {
            setup.darkLines = page.GetDarkLines();
            setup.sampledDarkLines = 0;
            if (type == 15) {
                // For this sensor at full resolution the geometry is computed from the crop,
                // replacing the page's values. A crop 1004 wide and 2100 high gives 1024 pixels, a
                // multiple of 256, and 2100 * 1024 * 2 = 4300800 bytes.
                setup.pixels = ((right - left + 1) / 256 + 1) * 256;
                setup.lines = bottom - top;
                setup.frameBytes = setup.lines * setup.pixels * 2;
                setup.darkLines = 98;
                frameBytes = static_cast<uint32_t>(setup.frameBytes);
            }
        } else {
            setup.darkLines = 0;
            setup.sampledDarkLines = page.GetDarkLines();
            if (type == 15) {
                setup.darkLines = 20;
                // The camera's sub-sampling counts as done only if the page read back reports at
                // most 2499 pixels; otherwise the fixed factor 3 is entered.
                bool camera = cameraSubSamples && setup.pixels <= 2499;
                setup.cameraSampling = camera ? sampling : 3;
                setup.subSamplingCode = camera ? 0 : 0x50003;
            }
        }
        if (IsDebugKeySet("livevideotimer"))
            DebugTrace("CProtocolR47HW::WriteLiveVideoParameters(%d x %d bytes=%d ms=%d sample=%d) Time=%.3f",
                       setup.pixels, setup.lines, setup.frameBytes, setup.exposureMs, sampling, ClockSeconds());
    }
    // ReadCmosLiveVideoBlock does not read the page, so it depends on this total.
    liveVideoBytesLeft_ = frameBytes;
    return result;
}

// Unlike the base reader, this one starts at offset 0 and leaves liveVideoBytesLeft_ untouched.
// That field is the size of the whole frame here, and the end is found by comparing the offset
// with it.
int CProtocolR47HW::ReadCmosLiveVideoBlock(uint8_t* buffer, uint32_t& length, bool first, bool& last)
{
    length = std::min<uint32_t>(length, 0xFFFFFF);
    if (first)
        state_.dataReadOffset = 0;
    uint32_t offset = state_.dataReadOffset;
    if (uint64_t{offset} + length >= liveVideoBytesLeft_) {
        length = liveVideoBytesLeft_ > offset ? liveVideoBytesLeft_ - offset : 0;
        last = true;
    }
    length = RoundDownToMultiple(length, 512);
    if (length == 0)
        return 0;
    if (SendRawCommand(0x5D, offset, length, buffer) != 0)
        return -2;
    state_.dataReadOffset += length;
    return 0;
}
