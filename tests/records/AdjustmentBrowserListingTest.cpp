// The adjustment listing: which tool groups and lines a setting gets against the default
// setup, the flags and dates of its entries, the white-balance baseline of history steps, and
// the comparison without image-specific settings.

#include "core/records/AdjustmentBrowserListing.h"

#include "core/records/SetupHandler.h"

#include "SetupTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SetupTest;

/// Every tool switched off but exposure.
void Plain(CImageCorrection& c)
{
    // The amounts behind the switches stay as they are, so a setup that calls this and then sets
    // one field can differ from the Default setup in that field.
    c.ApplyCC = c.ApplyCM = c.ApplyCNFilter = c.ApplyNoiseFilterBias = c.ApplyCurves = c.ApplyHistogram = false;
    c.ApplyLensCorrection = c.ApplyUSM = c.ApplyDustRemoval = c.ApplyGrayScale = c.ApplySceneCalibration = false;
}

/// The groups of an entry as "tool: label value|baseline; ..." lines.
std::vector<std::string> Lines(const sAdjustmentListingEntry& entry)
{
    // The text keeps the order of groups and lines and puts the baseline behind the bar, so one
    // comparison checks order, values and baselines together.
    std::vector<std::string> lines;
    for (const sAdjustmentToolGroup& group : entry.groups) {
        std::string text = group.name + ":";
        for (const sAdjustmentLine& line : group.lines)
            text += " " + line.label + " " + line.value + "|" + line.baseline + ";";
        lines.push_back(text);
    }
    return lines;
}

// The listing holds a plain pointer to the handler, and the handler one to the flow. The members
// are declared so that they are destroyed in the opposite order: listing first, then handler, then
// flow and folders.
class AdjustmentBrowserListingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A test can write the same path again to get another default, as long as it does so
        // before Start.
        SetupFolders::WriteSetup(folders_.Factory() + "/Default.xml", Plain, "", 1);
    }

    /// The handler over the folders and the listing over the capture flow's image data.
    void Start()
    {
        // Setup files have to exist before this point, since the scan reads the folders. A second
        // call in one test rebuilds both objects, so files written since the first scan are found.
        handler_ = std::make_unique<CSetupHandler>(&flow_, folders_.Resources(), folders_.Support());
        handler_->Scan(false);
        listing_ = std::make_unique<CAdjustmentBrowserListing>(handler_.get());
        listing_->SetImageData(&flow_);
    }

    // The pointer leads into the listing's own entries, so the tests look an entry up again after
    // each BuildListing. Null means that no entry has the id.
    const sAdjustmentListingEntry* Entry(int32_t id) const
    {
        for (const sAdjustmentListingEntry& e : listing_->GetListing()) {
            if (e.id == id)
                return &e;
        }
        return nullptr;
    }

    SetupFolders folders_;
    sTestCaptureFlow flow_;
    std::unique_ptr<CSetupHandler> handler_;
    std::unique_ptr<CAdjustmentBrowserListing> listing_;
};

TEST_F(AdjustmentBrowserListingTest, OnlyTheDifferingExposureLineIsListed)
{
    SetupFolders::WriteSetup(folders_.Factory() + "/Bright.xml", [](CImageCorrection& c) {
        Plain(c);
        // The stored 2.0 is listed as 1.00 against 0.00: the line shows a converted value, not the
        // field itself.
        c.EV = 2.0;
    });
    Start();
    const int32_t bright = handler_->FindByName("Bright", false), standard = handler_->FindByName("Default", false);
    // Set after Start, so isCurrent can be right only if the listing asks the flow for the id
    // while it builds.
    flow_.currentSettingId = bright;
    listing_->BuildListing(CSetupListHandler::kFactoryGroups);
    ASSERT_EQ(listing_->GetListing().size(), 2u);

    const sAdjustmentListingEntry* b = Entry(bright);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, "Bright");
    EXPECT_EQ(Lines(*b), (std::vector<std::string>{"Exposure: Exposure 1.00|0.00;"}));
    EXPECT_TRUE(b->isCurrent);
    EXPECT_FALSE(b->isDefault);
    // The default setup equals the baseline and applies no tools: no groups at all.
    const sAdjustmentListingEntry* d = Entry(standard);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->groups.empty());
    EXPECT_TRUE(d->isDefault);
    EXPECT_FALSE(d->isCurrent);

    // Other lists mark no default.
    listing_->BuildListing(CSetupListHandler::kAllGroups);
    ASSERT_NE(Entry(standard), nullptr);
    EXPECT_FALSE(Entry(standard)->isDefault);
}

TEST_F(AdjustmentBrowserListingTest, NoImageDataGivesAnEmptyListing)
{
    // Start is not used here because it would hand over the image data whose absence is tested.
    handler_ = std::make_unique<CSetupHandler>(&flow_, folders_.Resources(), folders_.Support());
    handler_->Scan(false);
    CAdjustmentBrowserListing listing(handler_.get());
    EXPECT_TRUE(listing.BuildListing(CAdjustmentBrowserListing::kCurrentSettingsList).empty());
    EXPECT_TRUE(listing.BuildListing(CSetupListHandler::kAllGroups).empty());
    // Without any handler there are no setups to list either.
    CAdjustmentBrowserListing lone;
    // The opposite case: image data is there, but no handler.
    lone.SetImageData(&flow_);
    EXPECT_TRUE(lone.BuildListing(CSetupListHandler::kAllGroups).empty());
}

TEST_F(AdjustmentBrowserListingTest, CurrentSettingsAreOneEntryWithAKnownWhiteBalance)
{
    // This entry comes from the flow's live correction and not from a setup file, which is why it
    // has the id -1 and a fixed name below.
    Plain(*flow_.correction);
    flow_.correction->ApplyCC = true;
    flow_.correction->Saturation = 10;
    Start();
    const auto& listing = listing_->BuildListing(CAdjustmentBrowserListing::kCurrentSettingsList);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].id, -1);
    EXPECT_EQ(listing[0].name, "Current Settings");
    // The current settings' temperature 0 is a value; the baseline's is not known.
    EXPECT_EQ(Lines(listing[0]), (std::vector<std::string>{
                                     "Color Corrections: Enabled On|Off; Saturation 10|0;",
                                     "White Balance: Temperature 0|Unknown; Tint 0|Unknown;",
                                 }));
}

TEST_F(AdjustmentBrowserListingTest, HistoryStepsCompareWithTheImagesOwnWhiteBalance)
{
    // The steps get the ids 500 and 501 in the order they are added; the first one sets no
    // temperature.
    flow_.AddStep(Plain, CDateTime(2026, 3, 4, 5, 6, 7, 0));
    flow_.AddStep([](CImageCorrection& c) {
        Plain(c);
        c.ColorTemperature = 5000;
        c.Tint = 0.01;  // -30 on the user's scale
    });
    // Position 1 and the current id 501 both name the second step, so that step is expected to
    // carry both isFileCurrent and isCurrent.
    flow_.position = 1;
    // These two values become the baseline of the second step's white balance: 5000 is compared
    // with 6500 and -30 with 5.
    flow_.temperature = 6500;
    flow_.tint = 5;
    flow_.currentSettingId = 501;
    Start();
    const auto& listing = listing_->BuildListing(CSetupListHandler::kHistoryOnly);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].id, 500);
    EXPECT_EQ(listing[0].name, "Step 0");
    EXPECT_FALSE(listing[0].isFileCurrent);
    // Checking the year alone keeps the test independent of how the rest of the date is written.
    EXPECT_NE(listing[0].date.find("2026"), std::string::npos) << listing[0].date;
    // A step without a temperature of its own gets no white balance group, although the image's
    // 6500 is known. For the current settings the same 0 counts as a value.
    EXPECT_TRUE(listing[0].groups.empty());
    EXPECT_TRUE(listing[1].isFileCurrent);
    EXPECT_TRUE(listing[1].isCurrent);
    EXPECT_EQ(Lines(listing[1]),
              (std::vector<std::string>{"White Balance: Temperature 5000|6500; Tint -30|5;"}));

    // A setup with a temperature has no image to compare with: the baseline is unknown.
    SetupFolders::WriteSetup(folders_.User() + "/Tungsten.xml", [](CImageCorrection& c) {
        Plain(c);
        c.ColorTemperature = 3200;
    });
    // The new setup was written after the first scan, so the folders must be scanned again.
    Start();
    listing_->BuildListing(CSetupListHandler::kUserGroups);
    ASSERT_EQ(listing_->GetListing().size(), 1u);
    // The flow still holds 6500 and 5, but a setup must not be compared with them. Tint 0 is
    // listed too, because an unknown baseline equals no value.
    EXPECT_EQ(Lines(listing_->GetListing()[0]),
              (std::vector<std::string>{"White Balance: Temperature 3200|Unknown; Tint 0|Unknown;"}));
    EXPECT_TRUE(listing_->GetListing()[0].date.empty());
}

TEST_F(AdjustmentBrowserListingTest, ImageSpecificSettingsCanBeLeftOutOfTheComparison)
{
    // A default that sharpens, and a setup that only adds colour noise reduction.
    SetupFolders::WriteSetup(folders_.Factory() + "/Default.xml", [](CImageCorrection& c) {
        // Replaces the Default setup from SetUp, so the baseline now sharpens with amount 100.
        Plain(c);
        c.ApplyUSM = true;
        c.USMAmount = 100;
    }, "", 1);
    SetupFolders::WriteSetup(folders_.Factory() + "/Noisy.xml", [](CImageCorrection& c) {
        Plain(c);
        c.ApplyUSM = true;
        c.USMAmount = 100;
        c.ApplyCNFilter = true;
        c.ColorNoiseRadius = 5;
    });
    Start();
    const int32_t noisy = handler_->FindByName("Noisy", false), standard = handler_->FindByName("Default", false);
    listing_->BuildListing(CSetupListHandler::kFactoryGroups);
    // Both setups sharpen by 100, so no Sharpness group appears; what is left is the noise filter
    // that Noisy adds.
    EXPECT_EQ(Lines(*Entry(noisy)), (std::vector<std::string>{"Noise Filter: Enabled On|Off; Color Noise 5|0;"}));
    EXPECT_TRUE(Entry(standard)->groups.empty());

    // Without image-specific settings the noise reduction goes, and the default's
    // sharpening counts as none, like the baseline's.
    flow_.withoutImageSpecific = true;
    // No new Start is needed: the flag is taken from the flow at each build.
    listing_->BuildListing(CSetupListHandler::kFactoryGroups);
    EXPECT_EQ(Lines(*Entry(noisy)), (std::vector<std::string>{"Sharpness: Amount 100|0;"}));
    EXPECT_TRUE(Entry(standard)->groups.empty());
}

TEST_F(AdjustmentBrowserListingTest, LensAndLevelsValuesAreFormattedPerLine)
{
    struct sCase {
        double distance;
        const char* text;
    };
    // The number of decimals falls as the distance grows: two for 0.456, one for 2.345, none for
    // 12.6 and 150. Distance 0 stands for infinity.
    const sCase cases[] = {{0, "∞"}, {2.345, "2.3"}, {12.6, "13"}, {0.456, "0.46"}, {150, "150"}};
    for (const sCase& c : cases) {
        // The flow and its correction live on through the loop, so each pass sets the same fields
        // again before it builds.
        Plain(*flow_.correction);
        flow_.correction->ApplyLensCorrection = true;
        flow_.correction->VLensDistance = c.distance;
        flow_.correction->LensAperture = 36;
        flow_.correction->ApplyHistogram = true;
        flow_.correction->Gamma = 2.5f;
        // Stored and listed scales differ: 16000 is listed as 250, a factor of 64, Gamma 2.5 as
        // 1.5 and aperture 36 as 2.8.
        flow_.correction->Highlight[0] = 16000;
        flow_.correction->ColorTemperature = 5200;
        Start();
        const auto& listing = listing_->BuildListing(CAdjustmentBrowserListing::kCurrentSettingsList);
        ASSERT_EQ(listing.size(), 1u);
        // The lens lines have an empty baseline, not 0 or Unknown, so nothing stands between the
        // bar and the semicolon.
        EXPECT_EQ(Lines(listing[0]),
                  (std::vector<std::string>{
                      "Levels: Enabled On|Off; Highlight 250|256; Gamma 1.5|1.0;",
                      std::string("Lens Corrections: Enabled On|Off; Aperture 2.8|; Focus Distance ") + c.text + "|;",
                      "White Balance: Temperature 5200|5500;",
                  }))
            << c.distance;
    }
}

}  // namespace
