// The pull step of the stage base over small chains of test stages: progress slices by
// weight, disabled stages, failing sources, cancels, outputs, back-transforms through a
// copied context and the sample shifts; the two source stages over a capture file and
// images in memory.

#include "CropFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/BufferedImage.h"
#include "core/records/RawDescription.h"
#include "processing/core/ImageFilter.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/RawImageProviderFilter.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// A source stage: a w x h image of one plane whose samples are x + 100 y of the rectangle.
class CPatternSource : public CImageFilter {
public:
    // The name "pattern" is the one the report callback hands on, and ReportsAndFailures compares
    // it as text. With the default null queues no cancel and no progress object is involved.
    explicit CPatternSource(double weight = 1.0, CTaskQueues* queues = nullptr)
        : CImageFilter("pattern", weight, queues)
    {
    }
    using CImageFilter::FilterResult;
    // This overload returns a new image instead of changing one in place. The using-declaration
    // above it keeps the base's in-place overload visible, since an override of one overload would
    // hide the other in this class.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage*) override
    {
        // The call, the rectangle and the input are noted before the failure exit, so a test can
        // tell a source that was pulled and failed from one that was not pulled.
        ++fCalls;
        fRects.push_back(rect);
        // This raw pointer serves comparison of identity alone. It does not keep the input alive,
        // so it must not be followed after the pull.
        fInputSeen = source.get();
        if (fFail)
            return nullptr;
        std::shared_ptr<CBufferedImage> image =
            CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), 1);
        // Rows are stepped by fSamplesPerRow, which may exceed the width. The coordinates are
        // those of the chain, not of the new image: for the rectangle (10, 10, 14, 13) the first
        // sample is 10 + 100 * 10 = 1010.
        for (uint32_t y = 0; y < image->fHeight; ++y)
            for (uint32_t x = 0; x < image->fWidth; ++x)
                image->fData[y * image->fSamplesPerRow + x] = uint16_t(rect.left + x + 100 * (rect.top + y));
        return image;
    }
    int fCalls = 0;
    bool fFail = false;
    std::vector<CXRect> fRects;
    CBufferedImage* fInputSeen = nullptr;
};

// An in-place stage that adds one to every sample and may ask for a margin.
class CAddStage : public CImageFilter {
public:
    CAddStage(std::string name, double weight, CTaskQueues* queues = nullptr, int margin = 0)
        : CImageFilter(std::move(name), weight, queues), fMargin(margin)
    {
    }
    // The inner loop runs over width times samples per pixel, so interleaved planes are covered
    // and padding at the row end is not touched. Adding exactly one per call lets a test count
    // from a sample how often stages ran.
    bool FilterResult(CBufferedImage& image, const CXRect&, CFilterContext* context) override
    {
        ++fCalls;
        fContextSeen = context;
        for (uint32_t y = 0; y < image.fHeight; ++y)
            for (uint32_t x = 0; x < image.fWidth * image.fSamplesPerPixel; ++x)
                ++image.fData[y * image.fSamplesPerRow + x];
        return true;
    }
    // The rectangle grows by the margin on all four sides without being clipped to the image. A
    // margin of 2 turns (10, 10, 14, 13) into (8, 8, 16, 15). Calls are counted because a disabled
    // stage must not be asked at all.
    CXRect GetSourceRect(const CXRect& rect) override
    {
        ++fSourceRectCalls;
        return CXRect(rect.left - fMargin, rect.top - fMargin, rect.right + fMargin, rect.bottom + fMargin);
    }
    int fMargin;
    int fCalls = 0;
    int fSourceRectCalls = 0;
    CFilterContext* fContextSeen = nullptr;
};

// Records the sub-range at every value the stages report.
class CRangeRecorder : public CProgress {
public:
    // The reported value is ignored. What counts is the sub-range in force at that moment, which
    // shows the slice the reporting stage had set for itself.
    void UpdateValue(int32_t) override { fRanges.emplace_back(GetSubRangeStart(), GetSubRangeEnd()); }
    std::vector<std::pair<double, double>> fRanges;
};

// It answers cancelled from the first question on, so a stage built with it has to stop before it
// pulls its source.
class CCancelledQueues : public CTaskQueues {
public:
    bool IsCancelled() override { return true; }
};

// Both size pairs get the same w and h, so a test that passes another size changes the two
// together. The point is the origin and the pointer argument is null.
CFilterContext Context(int32_t w = 1000, int32_t h = 800)
{
    return CFilterContext(w, h, w, h, CXPoint(0, 0), nullptr, 0xFFFF);
}

// One call of the context's callback. The image is reduced to whether there was one, so no pointer
// to an image that may be gone by the time of the checks is kept.
struct sReport {
    std::string name;
    bool hasImage;
    CXRect source;
    CXRect rect;
};

// The callback holds the vector by reference. The vector must therefore outlive every pull made
// with this context, and the reports stand in it in the order in which the stages finished.
void RecordReports(CFilterContext& context, std::vector<sReport>& reports)
{
    context.fCallback = [&reports](const std::string& name, const CBufferedImage* image, const CXRect& source,
                                   const CXRect& rect) { reports.push_back({name, image != nullptr, source, rect}); };
}

TEST(FilterChain, StagesTakeProgressSlicesByWeightInChainOrder)
{
    CRangeRecorder progress;
    // The range starts empty, so a stage that reported without setting its slice would be recorded
    // as {0, 0} and fail the comparison.
    progress.SetSubRange(0, 0);
    CTaskQueues queues(&progress);
    CImageProcessor processor;
    processor.AddFilter(std::make_shared<CPatternSource>(1.0, &queues));
    processor.AddFilter(std::make_shared<CAddStage>("two", 2.0, &queues));
    processor.AddFilter(std::make_shared<CAddStage>("one", 1.0, &queues));
    CFilterContext context = Context();
    ASSERT_NE(processor.Process(CXRect(0, 0, 4, 4), nullptr, &context), nullptr);
    // Process puts the sum of the stage weights, 1 + 2 + 1, into the context as the scale the
    // stages divide by.
    EXPECT_DOUBLE_EQ(context.fProgressScale, 4.0);
    // Each slice runs from the weights before the stage to those including it, over 4: 0 to 1/4,
    // 1/4 to 3/4 and 3/4 to 4/4. The source comes first because a stage pulls its source before it
    // works.
    const std::vector<std::pair<double, double>> expected = {{0, 0.25}, {0.25, 0.75}, {0.75, 1.0}};
    ASSERT_EQ(progress.fRanges.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(progress.fRanges[i].first, expected[i].first) << i;
        EXPECT_DOUBLE_EQ(progress.fRanges[i].second, expected[i].second) << i;
    }

    // Without a scale (no processor) or without a context no stage moves the range.
    progress.fRanges.clear();
    CFilterContext unscaled = Context();
    // Pulling the last stage directly still runs the whole chain but goes round Process, so
    // nothing sets a scale in this fresh context. The images must come out all the same.
    ASSERT_NE(processor.GetLastFilter()->Filter(CXRect(0, 0, 4, 4), nullptr, nullptr, &unscaled), nullptr);
    ASSERT_NE(processor.GetLastFilter()->Filter(CXRect(0, 0, 4, 4), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(progress.fRanges.empty());
}

TEST(FilterChain, ReportsAndFailures)
{
    // An enabled stage is expected to be asked for its source rectangle twice in one pull, even
    // when its source fails, so GetSourceRect has to cope with repeated calls.
    struct sCase {
        const char* name;
        bool disabled;
        bool sourceFails;
        bool expectImage;
        std::vector<std::string> reported;
        int stageCalls;
        int sourceRectCalls;
    } cases[] = {
        // The disabled stage neither maps the rectangle nor reports: the source's result comes
        // through for the very rectangle asked.
        {"disabled stage passes through", true, false, true, {"pattern"}, 0, 0},
        // The failing source still reports (null); the stage skips its work, reports null too.
        {"failing source", false, true, false, {"pattern", "add"}, 0, 2},
        {"ordinary", false, false, true, {"pattern", "add"}, 1, 2},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageProcessor processor;
        auto source = std::make_shared<CPatternSource>();
        source->fFail = c.sourceFails;
        // The margin of 2 makes the rectangle asked of the source differ from the one asked of the
        // chain. With a margin of 0 a disabled stage could not be told from an enabled one by the
        // rectangle.
        auto stage = std::make_shared<CAddStage>("add", 1.0, nullptr, 2);
        stage->SetEnabled(!c.disabled);
        processor.AddFilter(source);
        processor.AddFilter(stage);
        CFilterContext context = Context();
        std::vector<sReport> reports;
        RecordReports(context, reports);
        std::shared_ptr<CBufferedImage> result = processor.Process(CXRect(10, 10, 14, 13), nullptr, &context);
        EXPECT_EQ(result != nullptr, c.expectImage);
        EXPECT_EQ(stage->fCalls, c.stageCalls);
        EXPECT_EQ(stage->fSourceRectCalls, c.sourceRectCalls);
        ASSERT_EQ(reports.size(), c.reported.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].name, c.reported[i]);
            // One expectation serves all reports of a case, since a missing image at the source
            // leaves the stage without one too.
            EXPECT_EQ(reports[i].hasImage, c.expectImage);
        }
        // The size is asserted first because the next line reads the first entry. It also shows
        // that the source is pulled exactly once per run.
        ASSERT_EQ(source->fRects.size(), 1u);
        const CXRect asked = source->fRects[0];
        if (c.disabled) {
            EXPECT_EQ(asked, CXRect(10, 10, 14, 13));
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->fData[0], 10 + 100 * 10) << "the source's samples, untouched";
        } else {
            EXPECT_EQ(asked, CXRect(8, 8, 16, 15)) << "the margin of GetSourceRect";
            // The source reports before the stage above it, so the last report is the stage's. It
            // carries both the enlarged source rectangle and the one the caller asked for.
            const sReport& last = reports.back();
            EXPECT_EQ(last.source, CXRect(8, 8, 16, 15));
            EXPECT_EQ(last.rect, CXRect(10, 10, 14, 13));
        }
    }
}

TEST(FilterChain, DisabledSourceHandsBackTheOutput)
{
    CPatternSource source;
    source.SetEnabled(false);
    CBufferedImage output(2, 2, 1);
    CFilterContext context = Context();
    // The output lives on this stack frame, so the returned shared pointer must refer to it
    // without owning it. Otherwise its release at the end of the statement would free a local
    // object.
    EXPECT_EQ(source.Filter(CXRect(0, 0, 2, 2), &output, nullptr, &context).get(), &output);
    EXPECT_EQ(source.Filter(CXRect(0, 0, 2, 2), nullptr, nullptr, &context), nullptr);
    EXPECT_EQ(source.fCalls, 0);
    // The context is remembered even though the disabled stage did no work of its own.
    EXPECT_EQ(source.GetContext(), &context);
}

TEST(FilterChain, ACancelledRunGivesNullWithoutPulling)
{
    CCancelledQueues cancelled;
    CImageProcessor processor;
    auto source = std::make_shared<CPatternSource>();
    // Only the last stage gets the cancelled queues. The source has none and would run if it were
    // pulled, so its count of zero proves that the cancel is looked at before the pull.
    auto last = std::make_shared<CAddStage>("add", 1.0, &cancelled);
    processor.AddFilter(source);
    processor.AddFilter(last);
    CBufferedImage output(4, 4, 1);
    CFilterContext context = Context();
    std::vector<sReport> reports;
    RecordReports(context, reports);
    EXPECT_EQ(processor.Process(CXRect(0, 0, 4, 4), &output, &context), nullptr)
        << "a cancel is not a result, even with an output given";
    EXPECT_TRUE(last->IsCancelled());
    EXPECT_EQ(source->fCalls, 0);
    EXPECT_EQ(last->fCalls, 0);
    EXPECT_TRUE(reports.empty());
}

TEST(FilterChain, OnlyTheLastStageWritesTheOutput)
{
    CImageProcessor processor;
    auto source = std::make_shared<CPatternSource>();
    processor.AddFilter(source);
    processor.AddFilter(std::make_shared<CAddStage>("add", 1.0));
    processor.AddFilter(std::make_shared<CAddStage>("add", 1.0));
    CBufferedImage output(3, 2, 1);
    // The 3 x 2 output starts at 7, so old samples that were kept or added to would show in the
    // sums checked below.
    std::fill(output.fData, output.fData + 6, uint16_t(7));
    CFilterContext context = Context();
    std::shared_ptr<CBufferedImage> result = processor.Process(CXRect(1, 2, 4, 4), &output, &context);
    ASSERT_EQ(result.get(), &output);
    // For the rectangle (1, 2, 4, 4) the first sample is 1 + 200 and the last, at column 3 of row
    // 3, is 3 + 300. Two stages add one each, giving 203 and 305.
    EXPECT_EQ(output.fData[0], 1 + 200 + 2) << "both stages added one, once";
    EXPECT_EQ(output.fData[5], 3 + 300 + 2);
    // The output passed to Process must not turn up at the source as an input image.
    EXPECT_EQ(source->fInputSeen, nullptr);

    // An output of another shape is left alone; the result is the chain's own image.
    CBufferedImage other(5, 5, 1);
    std::fill(other.fData, other.fData + 25, uint16_t(7));
    result = processor.Process(CXRect(1, 2, 4, 4), &other, &context);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result.get(), &other);
    EXPECT_EQ(other.fData[0], 7);
    EXPECT_EQ(result->fWidth, 3u);

    // A source stage works on the input image it is given.
    CBufferedImage input(1, 1, 1);
    CPatternSource lone;
    // Filter takes the output before the input. Both are image pointers, so exchanged arguments
    // would still compile.
    lone.Filter(CXRect(0, 0, 1, 1), nullptr, &input, &context);
    EXPECT_EQ(lone.fInputSeen, &input);
}

// A geometry stage: its output is its input moved 10 pixels right; it registers the mapping.
class CMoveStage : public CAddStage {
public:
    CMoveStage() : CAddStage("move", 1.0) {}
    // A null context only asks whether the stage has a mapping, so it answers true and registers
    // nothing. With a context it adds one rectangle and one point transform.
    bool AddReverseTransform(CFilterContext* context) override
    {
        ++fAsked;
        if (context == nullptr)
            return true;
        // The rectangle is mapped from the stage's output back to its input, hence minus 10 for a
        // move to the right: (100, 40, 120, 60) becomes (90, 40, 110, 60).
        context->AddRectTransform(
            [](CXRect r) { return CXRect(r.left - 10, r.top, r.right - 10, r.bottom); });
        // The function holds this stage by pointer, so the stage must outlive each context that
        // carries a copy of it. Appending w to the values leaves a trace that the mask stage can
        // find in its result.
        context->AddPointTransform([this](std::vector<float> values, uint32_t w, uint32_t h, CXRect mapped,
                                          CXRect rect) {
            fSizes.emplace_back(w, h);
            fMapped.push_back(mapped);
            fScaled.push_back(rect);
            values.push_back(float(w));
            return values;
        });
        return true;
    }
    int fAsked = 0;
    std::vector<std::pair<uint32_t, uint32_t>> fSizes;
    std::vector<CXRect> fMapped;
    std::vector<CXRect> fScaled;
};

// Asks the context it is pulled with for the mask values of its rectangle.
class CMaskStage : public CAddStage {
public:
    CMaskStage() : CAddStage("mask", 1.0) {}
    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override
    {
        // The 2 is the reduction at which the values are wanted, so the 1000 x 800 context is seen
        // as 500 x 400 by the point transform.
        fValues = ApplyReverseTransforms(context, 0, 2, rect);
        // The 99 marks a pull without context, which would otherwise look like a context with no
        // transforms.
        fTransforms = context != nullptr ? context->fRectTransforms.size() : 99;
        return CAddStage::FilterResult(image, rect, context);
    }
    std::vector<float> fValues;
    size_t fTransforms = 0;
};

TEST(FilterChain, BackTransformsReachOnlyTheStagesUpstreamThroughACopy)
{
    CImageProcessor processor;
    auto mask = std::make_shared<CMaskStage>();
    auto move = std::make_shared<CMoveStage>();
    auto after = std::make_shared<CMaskStage>();
    processor.AddFilter(std::make_shared<CPatternSource>());
    processor.AddFilter(mask);
    processor.AddFilter(move);
    processor.AddFilter(after);
    CFilterContext context = Context(1000, 800);
    // The move stage asks its source for an unchanged rectangle, so the mask stage also sees (100,
    // 40, 120, 60). Moved back that is (90, 40, 110, 60), and halved (45, 20, 55, 30); halved
    // without the move it is (50, 20, 60, 30).
    ASSERT_NE(processor.Process(CXRect(100, 40, 120, 60), nullptr, &context), nullptr);
    EXPECT_EQ(move->fAsked, 2) << "asked once without and once with the copy";
    EXPECT_EQ(mask->fTransforms, 1u);
    EXPECT_EQ(after->fTransforms, 0u);
    EXPECT_TRUE(context.fRectTransforms.empty() && context.fPointTransforms.empty())
        << "the caller's context is not changed";
    EXPECT_TRUE(after->fValues.empty()) << "no layers and no value transforms: no values";
    ASSERT_EQ(move->fSizes.size(), 1u);
    EXPECT_EQ(move->fSizes[0], std::make_pair(500u, 400u));
    EXPECT_EQ(move->fMapped[0], CXRect(45, 20, 55, 30)) << "moved back, then halved";
    EXPECT_EQ(move->fScaled[0], CXRect(50, 20, 60, 30));
    // The single value is the width that the move stage's point transform appended, so the values
    // went through that transform on their way to the mask stage.
    EXPECT_EQ(mask->fValues, std::vector<float>{500.0f});
}

TEST(FilterChain, ShiftSamples)
{
    // Positive bits shift left and stop at 65535, negative ones shift right: 16383 * 4 = 65532
    // still fits, 16384 * 4 = 65536 is held at 65535, and 3 / 4 gives 0. Shifts of 16 and more are
    // included because they move a sample's bits out altogether.
    struct sCase {
        int32_t bits;
        uint16_t in;
        uint16_t out;
    } cases[] = {{2, 16383, 65532}, {2, 16384, 65535}, {2, 0, 0},       {-2, 65535, 16383},
                 {-2, 3, 0},        {0, 1234, 1234},   {16, 1, 65535}, {-17, 65535, 0}};
    for (const sCase& c : cases) {
        uint16_t source[3] = {c.in, c.in, 77};
        uint16_t destination[3] = {0, 0, 99};
        CImageFilter::ShiftSamples(destination, source, c.bits, 2);
        EXPECT_EQ(destination[0], c.out) << c.bits << " " << c.in;
        EXPECT_EQ(destination[1], c.out);
        EXPECT_EQ(destination[2], 99) << "only count samples";
        CImageFilter::ShiftSamples(source, source, c.bits, 2);
        EXPECT_EQ(source[0], c.out) << "in place";
    }
}

// A raw provider over a crop buffer made here: 6 planes, rows of 250 pixels.
class CSixPlaneProvider : public CRawImageProviderFilter {
public:
    // The file and the camera image are null, which works because ReadCrop is overridden and
    // nothing else here reads a file.
    explicit CSixPlaneProvider(std::shared_ptr<sRawDescription> d, size_t samples)
        : CRawImageProviderFilter(nullptr, std::move(d), nullptr, nullptr, -1, nullptr), fSamples(samples)
    {
    }
    // Sample i holds i modulo 65536, so a value tells its place in the block. The buffer is moved
    // into the crop, and the width of 250 pixels sets the row length, not the width that was asked
    // for.
    bool ReadCrop(sCropDescr& crop) override
    {
        CLargeBuffer block;
        if (!block.Allocate(fSamples * 2, true))
            return false;
        auto* s = reinterpret_cast<uint16_t*>(block.Data());
        for (size_t i = 0; i < fSamples; ++i)
            s[i] = uint16_t(i);
        crop.AdoptBuffer(std::move(block));
        crop.fWidth = 250;
        return true;
    }
    size_t fSamples;
};

TEST(SourceStages, SixPlaneCropsAreSizedOverTheResolutionFactor)
{
    auto d = std::make_shared<sRawDescription>();
    d->componentCount = 6;
    d->pixelScale = 2;
    // The 200 x 200 rectangle over a scale of 2 needs 100 rows of 250 pixels with 6 samples, which
    // is 150000 samples. The image is 100 pixels wide but keeps the reader's row step of 1500.
    CSixPlaneProvider enough(d, size_t(250) * 6 * 100);
    CFilterContext context = Context();
    std::shared_ptr<CBufferedImage> image = enough.Filter(CXRect(100, 50, 300, 250), nullptr, nullptr, &context);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->fWidth, 100u);
    EXPECT_EQ(image->fHeight, 100u);
    EXPECT_EQ(image->fSamplesPerPixel, 6u);
    EXPECT_EQ(image->fSamplesPerRow, 1500u);
    EXPECT_EQ(image->GetPixelPtr(0, 99)[5], uint16_t(99 * 1500 + 5)) << "the reader's block itself";

    // A read of fewer samples than the image spans is refused rather than read past.
    gDebugManager->ClearLogLines();
    // 99 rows are 148500 samples, while the last of 100 rows ends its 100 pixels at 99 * 1500 +
    // 600 = 149100. The rectangle in the log is already divided by the scale.
    CSixPlaneProvider shortRead(d, size_t(250) * 6 * 99);
    EXPECT_EQ(shortRead.Filter(CXRect(100, 50, 300, 250), nullptr, nullptr, &context), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CRawImageProviderFilter() LoadRawFromImageFile failed rect=50 25 150 125"))
        << lgtest::LogText();
}

class RawProvider : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
    lgtest::TempFolder folder;
};

TEST_F(RawProvider, StillsReadTheCropFramesTheFrameReader)
{
    // The crop is 36 x 26, the size given to the context below. Its corner at (2, 2) has to be
    // added to image coordinates to find the sample in the capture.
    const CXRect rawCrop(2, 2, 38, 28);
    const std::string path = croptest::WriteCapture(folder, "still.3fr", rawCrop);
    ASSERT_FALSE(path.empty());
    auto file = croptest::Open(path);
    auto description = croptest::Description(rawCrop);
    croptest::sImage camera;
    CFilterContext context = Context(36, 26);

    CImageProcessor still;
    // The -1 chooses the still path; a frame number from 0 on chooses the frame reader, as the
    // second provider below shows with the same file and description.
    still.AddFilter(
        std::make_shared<CRawImageProviderFilter>(file, description, &camera.image, nullptr, -1, nullptr));
    std::shared_ptr<CBufferedImage> image = still.Process(CXRect(10, 10, 20, 16), nullptr, &context);
    ASSERT_NE(image, nullptr) << lgtest::LogText();
    EXPECT_EQ(image->fWidth, 10u);
    EXPECT_EQ(image->fHeight, 6u);
    // Image position (10, 10) plus the crop corner is (12, 12). The last pixel, (9, 5) in the
    // result, is (19, 15) in the image and (21, 17) in the capture.
    EXPECT_EQ(image->fData[0], croptest::Sample(12, 12));
    EXPECT_EQ(*image->GetPixelPtr(9, 5), croptest::Sample(21, 17));

    // The capture is no raw video: the frame path fails, logs the rectangle, yields nothing.
    gDebugManager->ClearLogLines();
    CImageProcessor frame;
    frame.AddFilter(std::make_shared<CRawImageProviderFilter>(file, description, &camera.image, nullptr, 0, nullptr));
    EXPECT_EQ(frame.Process(CXRect(10, 10, 20, 16), nullptr, &context), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CCameraImage::ReadFrameCrop() frame 0 cannot be read")) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("CRawImageProviderFilter() LoadRawFromImageFile failed rect=10 10 20 16"));

    // Without the camera image's mutex neither path reads.
    gDebugManager->ClearLogLines();
    // A default-constructed camera image has no mutex. Frame 0 is asked for, yet the log speaks of
    // the mutex, so that check comes before the frame is looked for.
    CCameraImage unlocked;
    CRawImageProviderFilter noMutex(file, description, &unlocked, nullptr, 0, nullptr);
    EXPECT_EQ(noMutex.Filter(CXRect(10, 10, 20, 16), nullptr, nullptr, &context), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CCameraImage::ReadFrameCrop() no raw-file mutex"));
}

TEST(SourceStages, RGBProviderCopiesRectanglesAndRepeatsTheEdges)
{
    auto held = std::shared_ptr<CBufferedImage>(CBufferedImage::New(400, 300, 3));
    // The largest sample is 399 + 800 + 49000 = 50199, so nothing wraps in 16 bits. Rows repeat
    // every 50, which the offset check further down relies on.
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 400; ++x)
            for (uint32_t s = 0; s < 3; ++s)
                held->GetPixelPtr(int32_t(x), int32_t(y))[s] = uint16_t(x + 400 * s + 1000 * (y % 50));
    CImageProcessor processor;
    processor.AddFilter(std::make_shared<CRGBImageProvider>(held, CXPoint(0, 0)));
    processor.AddFilter(std::make_shared<CAddStage>("add", 1.0));
    EXPECT_EQ(processor.GetLastFilter()->GetSource()->GetName(), "rgbprovider");
    CFilterContext context = Context(400, 300);

    // Columns 0 to 9 of the result lie left of the image and column 10 is image column 0, so all
    // eleven hold the same value. In plane 1 of row 3 that is 400 + 3000, plus one from the add
    // stage.
    std::shared_ptr<CBufferedImage> out = processor.Process(CXRect(-10, 0, 90, 100), nullptr, &context);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->fWidth, 100u);
    EXPECT_EQ(out->fHeight, 100u);
    for (int x : {0, 9, 10})
        EXPECT_EQ(out->GetPixelPtr(x, 3)[1], uint16_t(400 + 3000 + 1)) << "column " << x << " repeats column 0";
    EXPECT_EQ(out->GetPixelPtr(11, 3)[1], uint16_t(1 + 400 + 3000 + 1));

    // Inside the image the result is a copy: the stage after it leaves the held image alone.
    out = processor.Process(CXRect(5, 5, 10, 10), nullptr, &context);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetPixelPtr(0, 0)[0], uint16_t(5 + 5000 + 1));
    EXPECT_EQ(held->GetPixelPtr(5, 5)[0], uint16_t(5 + 5000));

    // The offset moves the rectangle over the held image.
    CRGBImageProvider moved(held, CXPoint(100, 50));
    // This provider is pulled without the add stage, so the sample is the held one: column 100 of
    // row 50, where 50 % 50 = 0 leaves just 100.
    out = moved.Filter(CXRect(0, 0, 2, 2), nullptr, nullptr, &context);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetPixelPtr(0, 0)[0], uint16_t(100));
    // A rectangle that misses the image gives nothing.
    EXPECT_EQ(moved.Filter(CXRect(400, 0, 410, 10), nullptr, nullptr, &context), nullptr);
}

}  // namespace
