// Live video on the classic link against the simulated back: the live-video page a request
// gives in each generation, refused requests, starting and stopping, the frame announcement
// and the blocks of a frame.
#include "NewerBackFixture.h"

#include <cstring>

namespace {

using backsim::sSimClassicSetup;

class LiveVideoTest : public NewerBackFixture {
protected:
    // Starts the link as class T on a back with the given sensor. The capability has to be set as
    // well, because RunStopLiveVideo answers -8 without it. The return type is void because a
    // failing ASSERT_EQ returns without a value.
    template <class T>
    void StartSensor(uint8_t sensorType, const char* product)
    {
        sSimClassicSetup setup;
        setup.sensorType = sensorType;
        ASSERT_EQ(Start<T>(setup, product), 0);
        As<T>().SetLiveVideoCapabilities(1);
    }

    // Builds a request for one region, with rows counted from the top of the sensor's area and not
    // from the sensor's first row.
    static sLiveVideoSetup Request(int32_t firstRow, int32_t rows, int32_t sampling)
    {
        sLiveVideoSetup request;
        request.regionCount = 1;
        request.regionStart[0] = firstRow;
        request.regionLength[0] = rows;
        request.subSampling = sampling;
        request.exposureMs = 40;
        return request;
    }
};

TEST_F(LiveVideoTest, FirstGenerationCropRowsFromTheRegions)
{
    StartSensor<CVarnelholmHW>(8, kGeneration1);
    struct sCase {
        const char* name;
        int32_t firstRow;
        int32_t rows;
        int32_t sampling;
        uint16_t top;
        uint16_t bottom;
    };
    // The area starts at sensor row 38, so region row 100 gives top 138. With step 1 the bottom is
    // 138 + 200 = 338. With step 2 the last of 200 rows lies 199 * 2 rows further down, so the
    // bottom is 138 + 398 + 1 = 537.
    const sCase cases[] = {
        {"every row", 100, 200, 1, 138, 338},
        {"every second row", 100, 200, 2, 138, 537},
    };
    for (const auto& c : cases) {
        // Built anew for each case, because the call writes its results, such as areaTop and
        // lines, into the request.
        sLiveVideoSetup request = Request(c.firstRow, c.rows, c.sampling);
        ASSERT_EQ(hw->WriteLiveVideoParameters(request), 0) << c.name;
        EXPECT_EQ(video->CropTop(), c.top) << c.name;
        EXPECT_EQ(video->CropBottom(), c.bottom) << c.name;
        EXPECT_EQ(video->CropStep(), c.sampling) << c.name;
        EXPECT_EQ(video->ExposureTime(), 40u);
        EXPECT_EQ(request.areaTop, 38);
        EXPECT_EQ(request.frameBytes, static_cast<int32_t>(video->FrameBytes())) << c.name;
        // Integer division: with step 2 this is (537 - 138) / 2 = 199.
        EXPECT_EQ(request.lines, (c.bottom - c.top) / c.sampling) << c.name;
        EXPECT_EQ(request.darkLines, 4);
        EXPECT_EQ(request.readoutMode, 3) << "a split sensor";
        EXPECT_EQ(request.bandCount, 1);
    }

    // A region that runs past the area bottom is moved up to end there.
    int32_t height = hw->GetAreaBottom(false) - hw->GetAreaTop(false);
    // This region would end at height + 150, so it moves up by 150 rows, from height - 50 to
    // height - 200, and keeps its 200 rows.
    sLiveVideoSetup late = Request(height - 50, 200, 1);
    ASSERT_EQ(hw->WriteLiveVideoParameters(late), 0);
    EXPECT_EQ(video->CropBottom(), hw->GetAreaBottom(false));
    EXPECT_EQ(video->CropTop(), hw->GetAreaBottom(false) - 200);
    EXPECT_EQ(late.regionStart[0], height - 200);
}

TEST_F(LiveVideoTest, RequestsOutsideTheLinksLimitsWriteNothing)
{
    StartSensor<CVarnelholmHW>(8, kGeneration1);
    int32_t height = hw->GetAreaBottom(false) - hw->GetAreaTop(false);
    struct sCase {
        const char* name;
        sLiveVideoSetup request;
    };
    // Area rows run from 0 to height - 1, so a region starting at height is refused, while one
    // that starts inside and runs over the bottom is moved. The last two entries get their region
    // counts below.
    sCase cases[] = {
        {"sampling 0", Request(100, 200, 0)},
        {"negative sampling", Request(100, 200, -3)},
        {"no rows", Request(100, 0, 1)},
        {"above the area", Request(-1, 200, 1)},
        {"below the area", Request(height, 10, 1)},
        {"taller than the area", Request(0, height + 1, 1)},
        {"no regions", Request(100, 200, 1)},
        {"four regions", Request(100, 200, 1)},
    };
    // Request sets one region, so these counts are patched in by index; the indexes must follow
    // any change in the table's order.
    cases[6].request.regionCount = 0;
    cases[7].request.regionCount = 4;
    for (auto& c : cases) {
        sLiveVideoSetup before = c.request;
        rig.ClearWire();
        EXPECT_EQ(hw->WriteLiveVideoParameters(c.request), -4) << c.name;
        EXPECT_EQ(CountWire(0x55), 0) << c.name;
        // The whole struct is compared, so a result filled in before the refusal would show up
        // here.
        EXPECT_EQ(std::memcmp(&before, &c.request, sizeof before), 0) << c.name;
    }
    EXPECT_FALSE(back->WrittenPage(0x26).has_value());
}

TEST_F(LiveVideoTest, SplitRowBandsAreWidenedAndFoldedOnTheThirdGeneration)
{
    StartSensor<CProtocolR47HW>(12, kGeneration3);
    // Area row 3256 is sensor row 3256 + 44 = 3300, so the band covers 3300 to 3500 and crosses
    // the split row 3398 with 98 rows above it and 102 below. The crop becomes symmetric, 103 rows
    // on either side: 3295 to 3501, which is 206 rows from area row 3251.
    sLiveVideoSetup request = Request(3256, 200, 1);
    ASSERT_EQ(hw->WriteLiveVideoParameters(request), 0);
    EXPECT_EQ(request.areaTop, 44);
    EXPECT_EQ(request.splitRow, 3398);
    EXPECT_EQ(request.readoutMode, 7);
    EXPECT_EQ(request.regionStart[0], 3251);
    EXPECT_EQ(request.regionLength[0], 206);
    EXPECT_EQ(request.widened, 1);
    EXPECT_EQ(request.bitsWord, 16);
    EXPECT_EQ(video->CropTop(), 3295);
    EXPECT_EQ(video->CropBottom(), 3501);
    EXPECT_EQ(request.firstRowFlag, 2) << "3295 is odd";

    // A band wholly below the split row is read from the upper half.
    sLiveVideoSetup lower = Request(3398 - 44 + 100, 50, 1);
    ASSERT_EQ(hw->WriteLiveVideoParameters(lower), 0);
    EXPECT_EQ(lower.widened, 0);
    // Folding maps a row r to 2 * 3398 - r and so swaps the ends: sensor rows 3498 to 3548 become
    // 3248 to 3298.
    EXPECT_EQ(video->CropTop(), 2 * 3398 - (3398 + 100 + 50));
    EXPECT_EQ(video->CropBottom(), 2 * 3398 - (3398 + 100));

    // Sampled: an odd sampling ends at the split row; an even one is refused unwritten.
    sLiveVideoSetup sampled = Request(0, 101, 3);
    ASSERT_EQ(hw->WriteLiveVideoParameters(sampled), 0);
    // The odd row count 101 drops to 100, which leaves 50 rows for one half.
    EXPECT_EQ(sampled.regionLength[0], 100);
    EXPECT_EQ(video->CropBottom(), 3398);
    // Fifty rows at step 3 span 49 * 3 + 1 = 148 rows, and the crop starts one row earlier still,
    // at 3249. The requested first row 0 has no part in this.
    EXPECT_EQ(video->CropTop(), 3398 - 49 * 3 - 1 - 1);
    EXPECT_EQ(video->CropStep(), 3);
    // The accepted requests above have already put 0x55 commands on the wire.
    rig.ClearWire();
    sLiveVideoSetup even = Request(0, 100, 2);
    EXPECT_EQ(hw->WriteLiveVideoParameters(even), -4);
    EXPECT_EQ(CountWire(0x55), 0);
}

TEST_F(LiveVideoTest, TheCmosSensorCropsRowsAndColumns)
{
    StartSensor<CProtocolR47HW>(15, kGeneration3);
    sLiveVideoSetup request = Request(0, 500, 1);
    request.regionColumn[0] = 10;
    request.regionColumns[0] = 1000;
    ASSERT_EQ(hw->WriteLiveVideoParameters(request), 0);
    EXPECT_EQ(video->CropTop(), 96);
    EXPECT_EQ(video->CropBottom(), 696);
    EXPECT_EQ(video->CropLeft(), 52);
    EXPECT_EQ(video->CropRight(), 1056);
    EXPECT_EQ(request.pixels, 1024);
    EXPECT_EQ(request.lines, 600);
    // 1024 pixels * 600 lines * 2 bytes. The pixel count is larger than the crop's width of 1056 -
    // 52 = 1004 columns.
    EXPECT_EQ(request.frameBytes, 1228800);
    EXPECT_EQ(request.darkLines, 98);
    EXPECT_EQ(As<CProtocolR47HW>().GetLiveVideoBytesLeft(), 1228800u);

    // Whole frames of the CMOS back end at the frame's size.
    std::vector<uint8_t> buffer(1000000 + 512, 0x5C);
    uint32_t length = 1000000;
    bool last = false;
    ASSERT_EQ(As<CProtocolR47HW>().ReadCmosLiveVideoBlock(buffer.data(), length, true, last), 0);
    // The length comes back rounded down to whole 512-byte blocks: 1953 * 512 = 999936. The fill
    // byte just behind it must survive.
    EXPECT_EQ(length, 999936u);
    EXPECT_FALSE(last);
    EXPECT_EQ(buffer[999936], 0x5C);
    length = 300000;
    ASSERT_EQ(As<CProtocolR47HW>().ReadCmosLiveVideoBlock(buffer.data(), length, false, last), 0);
    // The second read asks for more than is left and gets the remaining 228864 bytes, 447 whole
    // blocks, which sets last.
    EXPECT_EQ(length, 1228800u - 999936u);
    EXPECT_TRUE(last);
    auto reads = Commands(0x28);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1]->cdb[2], 0x5D);
    // Bytes 3 to 5 hold the offset in the frame, high byte first, so the second read starts where
    // the first one ended.
    uint32_t address = reads[1]->cdb[3] << 16 | reads[1]->cdb[4] << 8 | reads[1]->cdb[5];
    EXPECT_EQ(address, 999936u);

    // Camera-side sub-sampling on firmware that has it.
    As<CProtocolR47HW>().SetVersion34(0x3050400);
    sLiveVideoSetup sampled = Request(0, 500, 2);
    ASSERT_EQ(hw->WriteLiveVideoParameters(sampled), 0);
    // The step carries the sampling 2 with the top bit set, 0x80 | 2, and the crop no longer
    // follows the 500 requested rows.
    EXPECT_EQ(video->CropStep(), 0x82);
    EXPECT_EQ(video->CropTop(), 0);
    EXPECT_EQ(video->CropBottom(), 6300);
    EXPECT_EQ(sampled.darkLines, 20);
}

TEST_F(LiveVideoTest, TheFirstAnnouncedFrameIsSkippedAndAFrameIsReadToItsEnd)
{
    StartSensor<CVarnelholmHW>(8, kGeneration1);
    auto& hw1 = As<CVarnelholmHW>();
    sLiveVideoSetup request = Request(100, 3, 1);  // 3 rows of 1000 pixels: 6000 bytes
    ASSERT_EQ(hw->WriteLiveVideoParameters(request), 0);
    ASSERT_EQ(request.frameBytes, 6000);
    ASSERT_EQ(hw->RunStopLiveVideo(true, false), 0);
    EXPECT_EQ(video->ImageType(), 1);
    EXPECT_TRUE(hw1.IsLiveVideoRunning());

    EXPECT_FALSE(hw->LiveVideoReady()) << "no frame yet";
    rig.Advance(100);
    EXPECT_FALSE(hw->LiveVideoReady()) << "the first frame after a start is skipped";
    EXPECT_TRUE(hw1.IsLiveVideoArmed());
    rig.Advance(100);
    EXPECT_TRUE(hw->LiveVideoReady());
    EXPECT_EQ(hw->GetCaptureSettings()->dataKind, 2);

    std::vector<uint8_t> buffer(10000, 0xC3);
    uint32_t length = 10000;
    bool last = false;
    rig.ClearWire();
    ASSERT_EQ(hw1.ReadLiveVideoBlock(buffer.data(), length, true, last), 0);
    // The 6000 bytes of the frame round down to 11 blocks of 512, and this read already counts as
    // the last one.
    EXPECT_EQ(length, 5632u);
    EXPECT_TRUE(last);
    std::vector<uint8_t> frame = video->Frame();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 5632, frame.begin()));
    EXPECT_EQ(buffer[5632], 0xC3);
    auto reads = Commands(0x28);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->cdb[2], 0x53);
    EXPECT_EQ(reads[0]->cdb[4] << 8 | reads[0]->cdb[5], 0x2000);

    // Stopping turns the counters into average intervals.
    rig.Advance(400);
    // The same getter gives a count while live video runs and an average after the stop, so the
    // count must be taken first. The clock has been advanced by 600 since the start, which makes
    // 100 / pictures a loose lower bound for that average.
    uint32_t pictures = hw1.GetLiveVideoPictureCount();
    ASSERT_GT(pictures, 0u);
    ASSERT_EQ(hw->RunStopLiveVideo(false, false), 0);
    EXPECT_EQ(video->ImageType(), 0);
    EXPECT_GT(hw1.GetLiveVideoPictureCount(), 100u / pictures);

    // No live video on the black-box body or without the capability.
    hw1.SetBodyTypeValue(250);
    EXPECT_EQ(hw->RunStopLiveVideo(true, false), -8);
    EXPECT_EQ(hw->HasLiveVideo(), 0);
    // Leaves the black-box body again, so that the refusal below can come from the missing
    // capability alone.
    hw1.SetBodyTypeValue(99);
    EXPECT_EQ(hw->HasLiveVideo(), 1);
    hw1.SetLiveVideoCapabilities(0);
    EXPECT_EQ(hw->RunStopLiveVideo(true, false), -8);
}

}  // namespace
