// The metadata blocks read from TIFF files that exiftool gave an IPTC block, in both byte
// orders.
#include "platform/imageio/ImageDestination.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace {

using lgtest::RunCommand;

}  // namespace

TEST(ImageDestination, TheIptcBlockOfATiffKeepsItsBytesInEitherByteOrder)
{
    lgtest::TempFolder folder;
    const std::string plain = folder / "plain.tif";
    ASSERT_EQ(RunCommand("convert -size 4x4 xc:red -depth 8 '" + plain + "'").status, 0);
    std::vector<uint8_t> expected;
    for (const char* order : {"-L", "-B"}) {
        SCOPED_TRACE(order);
        const std::string path = folder / (std::string("ordered") + order + ".tif");
        ASSERT_EQ(RunCommand(std::string("tiffcp ") + order + " '" + plain + "' '" + path + "'").status, 0);
        ASSERT_EQ(RunCommand("exiftool -q -overwrite_original -IPTC:Caption-Abstract='hello there' "
                             "-IPTC:Keywords=one '" + path + "'")
                      .status,
                  0);
        std::string xmp;
        std::vector<uint8_t> iptc;
        ASSERT_TRUE(imageio::ReadTiffMetadataBlocks(path, xmp, iptc));
        ASSERT_GE(iptc.size(), 5u);
        EXPECT_EQ(iptc[0], 0x1C);
        const std::string text(iptc.begin(), iptc.end());
        EXPECT_NE(text.find("hello there"), std::string::npos);
        EXPECT_NE(text.find("one"), std::string::npos);
        // Three datasets (caption, keyword, record version) and none of the zeros that pad
        // the entry to whole words.
        EXPECT_EQ(iptc.size(), (5u + 11) + (5 + 3) + (5 + 2));
        if (expected.empty())
            expected = iptc;
        EXPECT_EQ(iptc, expected);
    }
    std::string xmp;
    std::vector<uint8_t> iptc;
    EXPECT_TRUE(imageio::ReadTiffMetadataBlocks(plain, xmp, iptc));
    EXPECT_TRUE(iptc.empty());
    EXPECT_FALSE(imageio::ReadTiffMetadataBlocks(folder / "absent.tif", xmp, iptc));
}
