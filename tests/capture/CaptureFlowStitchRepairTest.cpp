// The repair of files that the faulty 2.9.0 host wrote on a split sensor: loading such a file
// as the current image detects its seams anew while its ungained preview is made again from
// the raw data, stores the new split recipe in the maker note and marks the file repaired.

#include "capture/CaptureFlow.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/rawimage/RawImagePreviewServices.h"
#include "core/rawimage/RawPreviewDecimator.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/records/SourceInfo.h"
#include "processing/seams/SeamServices.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include "CaptureFlowFixture.h"
#include "rawimage/RawImageFileFixture.h"
#include "seams/SeamTestSupport.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace RawImageTest;

constexpr int32_t kSensor = 12, kWidth = 128, kHeight = 256, kSeamX = 64, kSeamY = 128;

// The split recipe as the faulty host stored it: group 0 with strategy 2 and one polynomial.
std::vector<double> FaultySplitRecipe()
{
    std::vector<double> v(51, 0);
    v[0] = 2;
    v[1] = 1;
    v[2] = 1.5;
    v[3] = -0.25;
    return v;
}

// A preview correction that gives every sample the same value.
class CFlatCorrection : public CPreviewCorrectionService {
public:
    static constexpr uint16_t kSample = 8000;  // 125 in 8 bits
    std::vector<uint16_t> CorrectPreview(const uint16_t*, int32_t width, int32_t height, const CFileSpec&,
                                         CImageCorrection&, const sCorrectionContext*, CImageData*) const override
    {
        return std::vector<uint16_t>(size_t(width) * height * 3, kSample);
    }
};

struct StitchRepairTest : lgtest::CaptureFixture {
    CRawImageFileController controller{nullptr};
    void SetUp() override
    {
        CaptureFixture::SetUp();
        RegisterSeamServices();
        RegisterRawPreviewDecimator();
        browser.keepFiles = true;
        flow->SetRawFileController(&controller);
    }
    void TearDown() override
    {
        flow->SetRawFileController(nullptr);
        SetPreviewCorrectionService(nullptr);
        RegisterSeamServices();
    }

    /// A capture of the split sensor written by the given host version.
    CFileSpec Write(const char* name, const char* host)
    {
        std::unique_ptr<CRawTiffHeader> h = RawImageTest::MakeMetadataCapture(kWidth, kHeight, true);
        // The left half stands 6 higher above the horizontal seam and 4 lower below it, the
        // lower half 5 lower: the steps of halves read out apart.
        const std::vector<uint16_t> mosaic = seamtest::SplitScene(kWidth, kHeight, kSeamX, kSeamY, 6, -4, -5);
        h->SetImage(kRawIfd, mosaic.data(), 16, 1, CXPoint(kWidth, kHeight), 0, false, 1);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, kSensor, kTypeLong);
        CSourceInfo info;
        info.SetSourceType(CSourceInfo::kCameraRaw);
        info.SetHostRevision(host);
        const std::vector<uint8_t> record = RawImageTest::SourceInfoRecord(info);
        h->SetTagBytes(kMainIfd, 46279, record.data(), uint32_t(record.size()), true, kTypeByte);
        const std::vector<double> split = FaultySplitRecipe();
        h->SetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, split.data(), uint32_t(split.size()), 7);
        const std::string path = folder / name;
        EXPECT_TRUE(RawImageTest::WriteHeaderFile(*h, path, true));
        return CFileSpec(path.c_str(), false);
    }

    /// The split recipe the file stores, read by a reader of its own.
    static std::vector<double> StoredSplit(const CFileSpec& spec)
    {
        CRawImageFile file(spec, false);
        double values[51] = {};
        uint32_t count = 51;
        if (file.GetRawTiffHeader() == nullptr ||
            !file.GetRawTiffHeader()->GetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, values, &count))
            return {};
        return std::vector<double>(values, values + count);
    }
};

// Whether the file's main 8-bit preview (its first TIFF directory, read by libtiff) holds
// CFlatCorrection's value throughout.
bool MainPreviewIsFlat(const std::string& path)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr)
        return false;
    bool flat = false;
    const tmsize_t size = TIFFStripSize(tiff);
    if (size > 0) {
        std::vector<uint8_t> strip(static_cast<size_t>(size));
        const tmsize_t read = TIFFReadEncodedStrip(tiff, 0, strip.data(), size);
        flat = read > 0 && std::all_of(strip.begin(), strip.begin() + read,
                                       [](uint8_t v) { return v == uint8_t(CFlatCorrection::kSample >> 6); });
    }
    TIFFClose(tiff);
    return flat;
}

// The seam keys put the sensor's seams where the small mosaic has them.
lgtest::ScopedKeys SeamsOfTheMosaic()
{
    return lgtest::ScopedKeys{{"SplitXofs", kSeamX - GetSensorSplitColumn(kSensor)},
                              {"SplitYofs", kSeamY - GetSensorSplitRow(kSensor)},
                              {"logStitch", 1}};
}

TEST_F(StitchRepairTest, AFileWithTheFaultySplitDataIsRepaired)
{
    const auto keys = SeamsOfTheMosaic();
    struct sCase {
        const char* name;
        const char* host;
        bool correction;  // a preview correction is registered
        bool seams;       // the seams lie where they can be measured
        bool repaired;
    } cases[] = {
        {"written by the faulty host", "2.9.0", true, true, true},
        {"no corrected preview", "2.9.0", false, true, true},
        {"written by another host", "2.9.1", true, true, false},
        {"seams not measured", "2.9.0", true, false, false},
    };
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CFileSpec spec = Write(("file" + std::to_string(++n) + ".3fr").c_str(), c.host);
        const bool faulty = std::string(c.host) == "2.9.0";
        {
            CRawImageFile before(spec, false);
            EXPECT_EQ(before.Has290SplitBug(), faulty);
        }
        // A seam at the image's edge cannot be measured: no recipe is detected.
        const lgtest::ScopedKeys edge{{"SplitXofs", (c.seams ? kSeamX : kWidth - 2) - GetSensorSplitColumn(kSensor)}};
        SetPreviewCorrectionService(c.correction ? std::make_shared<CFlatCorrection>() : nullptr);
        const std::vector<uint8_t> old(12, 1);
        controller.GetPreviewCache().AddCopy(spec.GetFrameKey(-1), 2, 2, old.data(), 3, 0);
        browser.thumbnails.clear();
        gDebugManager->ClearLogLines();
        ASSERT_EQ(flow->ShowFile(spec, -1, true, true), 0) << lgtest::LogText();
        EXPECT_TRUE(flow->GetPreviewValid()) << lgtest::LogText();
        EXPECT_EQ(lgtest::LogContains("Saving new Stitch parameters in maker Note"), faulty) << lgtest::LogText();
        EXPECT_EQ(lgtest::LogContains("No splitRecipe"), faulty && !c.repaired);
        EXPECT_FALSE(lgtest::LogContains("UpdateMakerNote(kStitchStrategyMaker) failed"));
        EXPECT_FALSE(lgtest::LogContains("Error in SetSplitRecipe()"));

        // The corrected preview replaces the stored one; the browser's copies of the old one go.
        const bool corrected = faulty && c.correction;
        EXPECT_EQ(lgtest::LogContains("CorrectedPreviewImage returned NULL"), faulty && !c.correction);
        EXPECT_EQ(controller.GetPreviewCache().HasItem(spec.GetFrameKey(-1)), !corrected);
        EXPECT_EQ(browser.thumbnails, corrected ? std::vector<std::string>{spec.GetFullPath()}
                                                : std::vector<std::string>{});
        EXPECT_EQ(MainPreviewIsFlat(spec.GetFullPath()), corrected);

        // Read back by a reader of its own: the stored recipe and the mark.
        const std::vector<double> stored = StoredSplit(spec);
        ASSERT_EQ(stored.size(), 51u);
        if (c.repaired) {
            EXPECT_NE(stored, FaultySplitRecipe()) << "the seams detected anew replace the faulty recipe";
            for (size_t group = 0; group < 3; ++group)
                EXPECT_NE(stored[group * 17], double(sStitchRecipe::kNotDetected)) << group;
        } else {
            EXPECT_EQ(stored, FaultySplitRecipe());
        }
        CRawImageFile after(spec, false);
        EXPECT_EQ(after.IsSplitBugFixDone(), c.repaired);
        EXPECT_EQ(after.Has290SplitBug(), faulty && !c.repaired) << "repaired only once the seams were measured";
    }
}

}  // namespace
