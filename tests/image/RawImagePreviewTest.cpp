// The raw preview: incremental decimation as rows arrive, every orientation against a
// per-cell reference, the defect bitmap, the preview built for a caller, the crop
// decimator, the old files' green balance and the progress relay.

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/ProgressRelay.h"
#include "core/image/RawImageBuffer.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Checks the decimated raw preview against a plain reference that adds up one cell at a time.
// sCapture owns the samples and a buffer that reads them in place; Request sets orientation,
// factor and region, UpdatePreviewRows then builds the held preview as rows arrive, and Held
// copies it for comparison with Reference. Other tests build previews into a caller's array or
// from a crop and follow progress through a relay. Channel gives the colour site of a sample from
// its absolute row and column, and both the test data and the reference rely on it.
int Channel(int32_t row, int32_t column)
{
    // Sites with an odd coordinate sum are channel 1. Of the rest, even rows hold channel 0 and
    // odd rows channel 2, so a 2 x 2 cell has one, two and one sites.
    if ((row + column) % 2 != 0)
        return 1;
    return row % 2 == 0 ? 0 : 2;
}

// A capture of width x height with random samples (or a fixed value) and borders 3/7/6/4.
struct sCapture {
    // The same seed gives the same samples. A value of 0 or more fills the plane evenly instead,
    // and -1 asks for random data.
    sCapture(int32_t width, int32_t height, uint32_t seed, int value = -1)
        : plane(size_t(width) * size_t(height) + 16), buffer(width, height, nullptr)
    {
        std::mt19937 random(seed);
        for (uint16_t& s : plane)
            s = value >= 0 ? uint16_t(value) : uint16_t(random() % 65536);
        // The buffer reads from plane without taking a copy, which lets a test change samples
        // after construction. The vector must therefore not be resized while the buffer is in use.
        buffer.SetRawData(plane.data());
        buffer.SetBorders(3, 7, 6, 4);
    }
    void Request(int32_t factor, double angle)
    {
        // The orientation comes before the parameters because the recorded preview size depends on
        // it: 80 x 60 active pixels at factor 4 give 20 x 15 at 0 degrees and 15 x 20 at 90.
        buffer.SetOrientation(angle);
        sRawPreviewRequest request;
        request.factor = factor;
        // The region is filled in the order top, left, bottom, right. It is taken from the borders
        // as they are now, so borders have to be set before this call.
        buffer.GetActiveArea(&request.rect[0], &request.rect[1], &request.rect[2], &request.rect[3]);
        buffer.SetPreviewParams(request);
    }
    // The preview of the active area, one cell at a time, in display orientation.
    std::vector<uint16_t> Reference(int32_t f, double gain = 1.0) const
    {
        int32_t top, left, bottom, right;
        buffer.GetActiveArea(&top, &left, &bottom, &right);
        // Rows and columns that do not fill a whole cell are dropped: 91 active columns at factor
        // 4 give 22 cells.
        const int32_t W = (right - left) / f, H = (bottom - top) / f;
        const int16_t o = buffer.GetOrientation();
        const int32_t dw = o % 180 == 0 ? W : H;
        std::vector<uint16_t> out(size_t(W) * size_t(H) * 3);
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                double sum[3] = {};
                for (int32_t i = 0; i < f; ++i)
                    for (int32_t k = 0; k < f; ++k) {
                        // The channel follows from the absolute position, not from the place in
                        // the cell. With borders 3 and 6 the region starts at row 6, column 3,
                        // which is a channel 1 site.
                        const int32_t r = top + y * f + i, c = left + x * f + k;
                        sum[Channel(r, c)] += plane[size_t(r) * size_t(buffer.GetWidth()) + size_t(c)];
                    }
                int32_t dx = x, dy = y;
                // At 90 degrees the image turns clockwise: raw cell (0, 0) lands in the last
                // column of the top row. Row steps use dw, which is H for turned previews.
                if (o == 90) { dx = H - 1 - y; dy = x; }
                if (o == 180) { dx = W - 1 - x; dy = H - 1 - y; }
                if (o == 270) { dx = y; dy = W - 1 - x; }
                uint16_t* p = out.data() + (size_t(dy) * size_t(dw) + size_t(dx)) * 3;
                // The divisors are whole numbers and need not equal the site count when f is odd.
                // At f = 3 they are 2, 4 and 2, but a cell starting on channel 0 has four such
                // sites, so its sum comes out doubled. The clamp below keeps that within 16 bits.
                const double n[3] = {double(f * f / 4), double(f * f / 2), double(f * f / 4)};
                for (int ch = 0; ch < 3; ++ch)
                    p[ch] = uint16_t(std::min(sum[ch] * gain / n[ch], 65535.0));
            }
        }
        return out;
    }
    std::vector<uint16_t> plane;
    CRawImageBuffer buffer;
};

// Copies the held preview, so a later update cannot change the result. It goes by the pointer and
// ignores the return value, because GetPreview hands out the array even before it has rows.
// Without an array the result is empty.
std::vector<uint16_t> Held(CRawImageBuffer& buffer)
{
    uint16_t* pixels = nullptr;
    int32_t w = 0, h = 0;
    buffer.GetPreview(&pixels, &w, &h);
    if (pixels == nullptr)
        return {};
    return std::vector<uint16_t>(pixels, pixels + size_t(w) * size_t(h) * 3);
}

TEST(RawImagePreview, RowsAsTheyArrive)
{
    sCapture capture(90, 70, 1);
    capture.Request(4, 0);
    const int32_t top = capture.buffer.GetPreviewState().fRect[0];
    // The argument counts rows of the whole capture, including the top border. With 6 border rows,
    // a count of 6 covers no preview row yet.
    capture.buffer.UpdatePreviewRows(top);
    EXPECT_EQ(capture.buffer.GetPreviewState().fRowsDone, 0) << "no rows below the region's top";
    capture.buffer.UpdatePreviewRows(top + 10);
    // Ten rows below the border hold two whole cells of 4; the two rows left over wait until row
    // 12 completes the third.
    EXPECT_EQ(capture.buffer.GetPreviewState().fRowsDone, 2);
    capture.buffer.UpdatePreviewRows(top + 12);
    EXPECT_EQ(capture.buffer.GetPreviewState().fRowsDone, 3);
    // A count beyond the capture is limited to what the region holds.
    capture.buffer.UpdatePreviewRows(10000);
    EXPECT_EQ(capture.buffer.GetPreviewState().fRowsDone, 15) << "(70 - 10) / 4 rows";
    EXPECT_EQ(Held(capture.buffer), capture.Reference(4));
}

TEST(RawImagePreview, EveryOrientationMatchesTheCellReference)
{
    // One fixed generator supplies both the samples and the step sizes, so a failing case repeats
    // exactly.
    std::mt19937 random(7);
    for (double angle : {0.0, 90.0, 180.0, 270.0}) {
        for (int32_t f : {2, 3, 4, 6, 8, 12, 16}) {
            SCOPED_TRACE(testing::Message() << "angle " << angle << " factor " << f);
            sCapture capture(101, 77, uint32_t(random()));
            capture.Request(f, angle);
            int32_t rows = 0;
            while (rows < capture.buffer.GetHeight()) {
                // Steps of 1 to 23 rows end in the middle of cells as well as covering several at
                // once, and the result must not depend on how the rows were split.
                rows = std::min<int32_t>(capture.buffer.GetHeight(), rows + 1 + int32_t(random() % 23));
                capture.buffer.UpdatePreviewRows(rows);
            }
            EXPECT_EQ(Held(capture.buffer), capture.Reference(f));
            // Turned previews count rows up to the raw-orientation width.
            const int32_t W = 91 / f, H = 67 / f, n = (77 - 6) / f;
            // For turned previews the count also includes cells that lie in the bottom border. At
            // factor 2, n is 71 / 2 = 35 while H is 33, so the count reaches 35 although 33 cell
            // rows are shown.
            EXPECT_EQ(capture.buffer.GetPreviewState().fRowsDone, angle == 90 || angle == 270 ? std::min(n, W) : H);
            EXPECT_EQ(capture.buffer.GetPreviewState().fPreviewImageID, 0);
        }
    }
}

TEST(RawImagePreview, WideCapturesWithDefectsMatchTheCellReference)
{
    // Widths that leave partial vector runs, both parities of the left border, marked and
    // unmarked cell rows.
    std::mt19937 random(3);
    for (int32_t width : {203, 210}) {
        for (int32_t f : {4, 8}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " factor " << f);
            sCapture capture(width, 60, uint32_t(random()));
            capture.buffer.SetBorders(3, width == 210 ? 8 : 7, 6, 4);
            // The bitmap is made after the borders, since its size follows the active area.
            capture.buffer.CreateDefectBitmap();
            capture.Request(f, 0);
            int32_t top, left, bottom, right;
            capture.buffer.GetActiveArea(&top, &left, &bottom, &right);
            // A mark at the centre of cell column 1, cell row 2 (positions from the region's corner).
            capture.buffer.GetDefectBitmap()->SetBit(f + f / 2, 2 * f + f / 2);
            capture.buffer.UpdatePreviewRows(60);
            std::vector<uint16_t> expected = capture.Reference(f);
            const int32_t W = (right - left) / f;
            // A marked cell is white in its three channels. With 193 active columns at factor 4, W
            // is 48, so the cell is pixel 2 x 48 + 1 = 97.
            for (int ch = 0; ch < 3; ++ch)
                expected[(size_t(2) * size_t(W) + 1) * 3 + size_t(ch)] = 65535;
            EXPECT_EQ(Held(capture.buffer), expected);
        }
    }
}

TEST(RawImagePreview, FactorAndRegionAreBounded)
{
    sCapture capture(90, 70, 3);
    sRawPreviewRequest request;
    // Both ends of the factor are bounded, to 16 here and to 2 further down. A cell of one sample
    // could not supply three channels.
    request.factor = 40;
    request.rect[0] = -100;
    request.rect[1] = -5;
    request.rect[2] = 500;
    request.rect[3] = 60;
    capture.buffer.SetPreviewParams(request);
    // A reference to the live state, so the later checks see the values of the newest request
    // without fetching it again.
    const sRawPreview& p = capture.buffer.GetPreviewState();
    EXPECT_EQ(p.fFactor, 16) << "the row window holds 16 rows";
    // The region is cut to the active area: -100 becomes 6, -5 becomes 3 and 500 becomes 66. The
    // right edge of 60 already lies inside and stays.
    EXPECT_EQ((std::vector<int32_t>{p.fRect[0], p.fRect[1], p.fRect[2], p.fRect[3]}),
              (std::vector<int32_t>{6, 3, 66, 60}));
    request.factor = 1;
    capture.buffer.SetPreviewParams(request);
    EXPECT_EQ(p.fFactor, 2);

    // A preview of the same pixel count but another shape records its new size.
    capture.Request(4, 0);
    EXPECT_EQ(p.fPreviewWidth, 20);
    EXPECT_EQ(p.fPreviewHeight, 15);
    capture.Request(4, 90);
    // 20 x 15 and 15 x 20 are both 300 pixels, so a size check by pixel count alone would miss the
    // change.
    EXPECT_EQ(p.fPreviewWidth, 15);
    EXPECT_EQ(p.fPreviewHeight, 20);
}

TEST(RawImagePreview, CellSumsAndDefects)
{
    // A 2 x 2 cell of sites 100 (channel 0), 200, 200 (channel 1) and 300 (channel 2).
    sCapture capture(20, 20, 0, 0);
    // Without borders the grid of 2 x 2 cells starts on a channel 0 site, and 20 x 20 samples give
    // 10 x 10 cells.
    capture.buffer.SetBorders(0, 0, 0, 0);
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 20; ++x)
            capture.plane[size_t(y) * 20 + size_t(x)] = uint16_t(Channel(y, x) == 0 ? 100 : Channel(y, x) == 1 ? 200 : 300);
    capture.buffer.CreateDefectBitmap();
    capture.Request(2, 0);
    capture.buffer.UpdatePreviewRows(20);
    std::vector<uint16_t> held = Held(capture.buffer);
    ASSERT_EQ(held.size(), 10u * 10 * 3);
    // The two channel 1 sites are averaged, not added: (200 + 200) / 2 = 200.
    EXPECT_EQ((std::vector<uint16_t>(held.begin(), held.begin() + 3)), (std::vector<uint16_t>{100, 200, 300}));

    // A defect near a cell's centre whitens that cell only.
    capture.buffer.GetDefectBitmap()->SetBit(2 * 3 + 1, 2 * 4 + 1);  // cell (3, 4) at f = 2
    // The preview was already complete, so it is requested again; this starts the rows over and
    // lets the new mark take effect.
    capture.Request(2, 0);
    capture.buffer.UpdatePreviewRows(20);
    held = Held(capture.buffer);
    EXPECT_EQ(held[(4 * 10 + 3) * 3 + 1], 65535);
    // Cell (5, 4) lies in the same row as the marked cell (3, 4) and keeps its average.
    EXPECT_EQ(held[(4 * 10 + 5) * 3 + 1], 200);
}

// Keeps the values and messages it is given in order of arrival, so a test can check what was
// reported and when. Setting cancelled lets a test play the user who stops the work.
class CRecordingProgress : public CProgress {
public:
    void UpdateValue(int32_t value) override { values.push_back(value); }
    void SetMessage(const std::string& text) override { messages.push_back(text); }
    void Start(uint32_t maximum, const std::string& text) override
    {
        started = maximum;
        startText = text;
    }
    bool IsCancelled() override { return cancelled; }
    std::vector<int32_t> values;
    std::vector<std::string> messages;
    uint32_t started = 0;
    std::string startText;
    bool cancelled = false;
};

TEST(RawImagePreview, BuildPreviewForACaller)
{
    for (double angle : {0.0, 90.0, 270.0}) {
        SCOPED_TRACE(angle);
        sCapture capture(130, 90, 11);
        capture.Request(4, angle);
        // Factor 4 matches the held preview and 3 does not; both must give the reference in the
        // caller's array. The array starts at 1, so that a cell left out does not pass for a black
        // one.
        for (int32_t f : {4, 3}) {
            int32_t w = 0, h = 0;
            capture.buffer.GetPreviewSize(&w, &h, f);
            std::vector<uint16_t> destination(size_t(w) * size_t(h) * 3, 1);
            CRecordingProgress progress;
            CProgressRelay relay(&progress);
            EXPECT_TRUE(capture.buffer.BuildPreview(destination.data(), f, true, &relay));
            EXPECT_EQ(destination, capture.Reference(f)) << "factor " << f;
            if (f == 4) {
                // Raw cell rows 0 … 19: the value before row 9 and row 19.
                EXPECT_EQ(progress.values, (std::vector<int32_t>{9 * 700 / 20 + 100, 19 * 700 / 20 + 100}));
            }
        }
        EXPECT_EQ(capture.buffer.GetPreviewState().fFactor, 4) << "the held preview keeps its factor";
    }
    // The held array as destination brings the held preview up to date.
    sCapture capture(130, 90, 12);
    capture.Request(4, 180);
    uint16_t* pixels = nullptr;
    int32_t w, h;
    // This call gets the array itself; the next one shows that its return value is still false at
    // this point.
    capture.buffer.GetPreview(&pixels, &w, &h);
    EXPECT_FALSE(capture.buffer.GetPreview(&pixels, &w, &h)) << "no rows yet";
    // Passing the held array as destination makes the call work on the held preview, so its state
    // counts as up to date afterwards.
    capture.buffer.BuildPreview(pixels, 4, false, nullptr);
    EXPECT_TRUE(capture.buffer.GetPreview(&pixels, &w, &h));
    EXPECT_EQ(Held(capture.buffer), capture.Reference(4));
}

TEST(RawImagePreview, ColourSwitchScalesAndSaturates)
{
    sCapture capture(40, 30, 0, 65535);
    capture.Request(4, 0);
    const double gains[3] = {2.0, 0.5, 1.0};
    capture.buffer.SetChannelGains(gains);
    int32_t w = 0, h = 0;
    capture.buffer.GetPreviewSize(&w, &h, 4);
    std::vector<uint16_t> destination(size_t(w) * size_t(h) * 3);
    // The gains take part only while this entry holds 111. It is global and outlives the test, so
    // it is set back right after the call.
    gDebugValues[13] = 111;
    capture.buffer.BuildPreview(destination.data(), 4, true, nullptr);
    gDebugValues[13] = 0;
    EXPECT_EQ(destination[0], 65535) << "saturated data at gain 2 stays at 65535";
    // 65535 x 0.5 = 32767.5 is cut, not rounded.
    EXPECT_EQ(destination[1], 32767);
    EXPECT_EQ(destination[2], 65535);
    capture.buffer.BuildPreview(destination.data(), 4, true, nullptr);
    EXPECT_EQ(destination[1], 65535) << "without the switch the gains are 1";
}

TEST(RawImagePreview, CropDecimationAndGreenBalance)
{
    // A Bayer crop whose raw rectangle starts at an odd row and column: channels follow the
    // absolute coordinates.
    const CXRect raw(5, 3, 5 + 24, 3 + 16);
    std::vector<uint16_t> samples(24 * 16);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 24; ++x)
            samples[size_t(y) * 24 + size_t(x)] = uint16_t(1000 * (Channel(raw.top + y, raw.left + x) + 1));
    // The fields are the samples, the row length in pixels, the rectangle the samples cover and
    // the part to decimate. That part is 16 x 8, which gives 4 x 2 cells at factor 4.
    sRawCrop crop{samples.data(), 24, raw, CXRect(7, 3, 7 + 16, 3 + 8)};
    sRawCropDescription description;
    description.gain = 2.0;
    description.orientation = 90;
    std::vector<uint16_t> out(4 * 2 * 3, 7);
    CRawImageBuffer::BuildPreviewFromCrop(out.data(), 4, crop, description);
    // The samples are 1000, 2000 and 3000 by channel, and the gain doubles them. Had the channels
    // been counted from the crop's own corner, the odd start would have mixed them up.
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 3), (std::vector<uint16_t>{2000, 4000, 6000}));
    EXPECT_EQ(out.back(), 6000);

    std::vector<uint16_t> rgb(8 * 4 * 3, 30000);
    sRawCrop rgbCrop{rgb.data(), 8, CXRect(0, 0, 8, 4), CXRect(0, 0, 8, 4)};
    // In this mode the samples are interleaved RGB, three to a pixel, and not a mosaic. The
    // description keeps its gain of 2, so 30000 becomes 60000.
    description.shotMode = 4;
    std::vector<uint16_t> rgbOut(4 * 2 * 3);
    CRawImageBuffer::BuildPreviewFromCrop(rgbOut.data(), 2, rgbCrop, description);
    EXPECT_EQ(rgbOut, std::vector<uint16_t>(rgbOut.size(), 60000));

    // Two rows of four samples; the channel 1 sites are the second and fourth of row 0 and the
    // first and third of row 1.
    std::vector<uint16_t> old = {65534, 65534, 0xFFFF, 1000, 1000, 1000, 0xFFFF, 1000};
    sRawCrop oldCrop{old.data(), 4, CXRect(0, 0, 4, 2), CXRect(0, 0, 4, 2)};
    CRawImageBuffer::BalanceGreensOfOldFile(oldCrop);
    // Channel 1 is scaled by 33013 / 32768 in even rows and by 32284 / 32768 in odd rows, so 1000
    // becomes 1007 and 985. A result is held at 0xFFFE: 65534 would grow to 66024. A sample that
    // is already 0xFFFF stays as it is, and the other channels are not changed.
    EXPECT_EQ(old, (std::vector<uint16_t>{65534, 0xFFFE, 0xFFFF, 1000 * 33013 >> 15, 1000 * 32284 >> 15, 1000,
                                          0xFFFF, 1000}));
}

TEST(RawImagePreview, CompletionAndNotices)
{
    struct sSeen {
        int32_t kind = -1, value = 0, id = 0, width = -1;
        bool pixels = true;
    };
    // Static, so that the callback can write to it without capturing anything.
    static sSeen seen;
    sCapture capture(40, 30, 5);
    sRawPreviewRequest request;
    request.callback = [](int32_t w, int32_t, int32_t, int32_t, uint16_t* pixels, uintptr_t, const sCameraPreviewHeader* header,
                          int32_t kind) {
        seen = {kind, header->notice, header->imageID, w, pixels != nullptr};
    };
    capture.buffer.ReportImageUnavailable(1, 2, 3);
    // The notice finds no callback before SetPreviewParams has stored one, so the record keeps its
    // starting value.
    EXPECT_EQ(seen.kind, -1) << "no callback: no notice";
    capture.buffer.GetActiveArea(&request.rect[0], &request.rect[1], &request.rect[2], &request.rect[3]);
    capture.buffer.SetPreviewParams(request);
    // The arguments are the notice value, the image id and the kind. The callback receives them
    // with a null pixel pointer, so a receiver must look at the kind before using pixels.
    capture.buffer.ReportImageUnavailable(9, 42, 7);
    EXPECT_EQ(seen.kind, 7);
    EXPECT_EQ(seen.value, 9);
    EXPECT_EQ(seen.id, 42);
    EXPECT_FALSE(seen.pixels);
    EXPECT_TRUE(lgtest::LogContains("ImageUnavailable(42) 7"));
    capture.buffer.ReportImageUnavailable(0, 43, 4);
    // Kind 4 is logged by a word, kind 7 above by its number.
    EXPECT_TRUE(lgtest::LogContains("ImageUnavailable(43) Invalidate"));

    EXPECT_FALSE(capture.buffer.MarkPreviewComplete(5)) << "not the held preview's id";
    // The id must match the held preview's, which is 0 here. The row count then jumps to the full
    // height without any rows having been decimated.
    EXPECT_TRUE(capture.buffer.MarkPreviewComplete(0));
    EXPECT_EQ(capture.buffer.GetPreviewState().fRowsDone, capture.buffer.GetPreviewState().fPreviewHeight);
}

TEST(ProgressRelay, ForwardsToItsSink)
{
    // Without a sink the calls do nothing and cancellation reads as false, so code can report
    // progress without testing for a receiver.
    CProgressRelay lone(nullptr);
    lone.Begin(10, "x");
    lone.SetRange(1, 2);
    lone.SetOffset(3);
    lone.SetMessage("y");
    EXPECT_FALSE(lone.IsCancelled());
    EXPECT_EQ(lone.ApplySubRange(), nullptr);
    EXPECT_EQ(lone.GetOffset(), 0) << "without a sink the offset is not taken";

    CRecordingProgress progress;
    CProgressRelay relay(&progress);
    // No total has been announced yet, so there is nothing to divide by and the sink keeps its
    // default range.
    relay.ApplySubRange();
    EXPECT_EQ(progress.GetSubRangeEnd(), 1.0) << "total still -1: the sub-range stays";
    relay.SetOffset(50);
    EXPECT_EQ(progress.messages, std::vector<std::string>{""});
    relay.SetRange(100, 200);
    // The value sent is the range start plus the offset: 0 + 50 at first, then 100 + 50 once the
    // range begins at 100. The offset survives the change of range.
    EXPECT_EQ(progress.values, (std::vector<int32_t>{50, 150}));
    relay.Begin(400, "CameraProgress#14");
    EXPECT_EQ(progress.started, 400u);
    EXPECT_EQ(relay.ApplySubRange(), &progress);
    // With a total of 400 the range from 100 to 200 becomes the fractions 0.25 to 0.5. Begin must
    // come before this, and it leaves the range untouched.
    EXPECT_DOUBLE_EQ(progress.GetSubRangeStart(), 0.25);
    EXPECT_DOUBLE_EQ(progress.GetSubRangeEnd(), 0.5);
    int32_t start = 0, end = 0;
    relay.GetRange(&start, &end);
    EXPECT_EQ(end, 200);
    relay.SetMessage(std::string(300, 'm').c_str());
    EXPECT_EQ(progress.messages.back(), std::string(255, 'm')) << "cut to 255 bytes";
    progress.cancelled = true;
    // The relay asks its sink for the cancel state, so a change made after the relay was built is
    // seen.
    EXPECT_TRUE(relay.IsCancelled());
}

}  // namespace
