// The image correction keeps its custom white through the maker that the seam services
// register: read from a settings archive, usable, and written back in its own keyed form.

#include "processing/seams/SeamServices.h"

#include "SeamsTestSupport.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/records/ImageCorrection.h"

namespace {

TEST(SeamServices, TheCorrectionsCustomWhiteIsTheRealOne)
{
    InitStreamFactory();
    RegisterSeamServices();
    CCustomWhite stored;
    ASSERT_TRUE(stored.SetGrid(2, 2, cwtest::GreyGrid(2, 2, {1000, 2000, 3000, 4000})));
    stored.fName = "Studio";
    CKeyCoderMac white;
    stored.WriteKeys(white);
    CKeyCoderMac archive;
    archive.SetCoder("CustomWhite", &white);

    CImageCorrection correction;
    correction.ReadKeys(archive);
    auto* read = dynamic_cast<CCustomWhite*>(correction.GetCustomWhite());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->fRGGBData, stored.fRGGBData);
    EXPECT_EQ(read->GetName(), "Studio");
    EXPECT_TRUE(correction.IsCustomWhiteUsable());

    CKeyCoderMac written;
    correction.WriteKeys(written);
    std::unique_ptr<CKeyCoder> back = written.GetCoder("CustomWhite");
    ASSERT_NE(back, nullptr);
    size_t length = 0;
    EXPECT_EQ(back->GetData("RggbData", nullptr, &length), 32u);
    EXPECT_TRUE(back->GetBool("BigEndian"));
    SetCustomWhiteMaker(nullptr);
}

}  // namespace
