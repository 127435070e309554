// Raw capture files we write, checked by outside readers: libtiff's tiffinfo and tiffdump,
// exiftool, LibRaw and dcraw, in both byte orders.

#include "core/rawfile/RawTiffHeader.h"

#include "rawfile/CaptureFixture.h"
#include "rawfile/TiffTestSupport.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstdio>
#include <cstring>

using namespace CaptureTest;

namespace {

// The shell's command -v prints where it finds a program and prints nothing when it finds none, so
// empty output stands for a missing tool. The tests then skip instead of failing.
bool HaveTool(const char* name)
{
    return !TiffTest::RunTool(std::string("command -v ") + name).empty();
}

// One way of writing the same capture. Of the strip heights used below, 12 cuts the 96 rows into 8
// equal strips, while 5 gives 19 full strips and a last one of a single row.
struct sFileCase {
    const char* name;
    bool bigEndian;
    bool compress;
    int rowsPerStrip;
};

// gtest finds this overload through the argument's namespace, so it must stay beside sFileCase;
// without it a failure would show the struct as raw bytes.
void PrintTo(const sFileCase& c, std::ostream* os)
{
    *os << c.name;
}

// gtest builds a new fixture object for each test and parameter, so a test works on a file of its
// own and still has the samples it was written from in raw_.
class RawFileOutsideReaders : public testing::TestWithParam<sFileCase> {
protected:
    void SetUp() override
    {
        const sFileCase& p = GetParam();
        capture_.width = 128;
        capture_.height = 96;
        capture_.compress = p.compress;
        capture_.rowsPerStrip = p.rowsPerStrip;
        raw_ = BayerImage(capture_.width, capture_.height, 31);
        path_ = folder_ / "capture.3fr";
        // capture_ has to be complete before this call, which builds the header from it. The
        // header and the stream are local, so both are gone before a test hands the path to
        // another program.
        auto h = MakeCapture(capture_, raw_);
        auto out = NewFile(path_, p.bigEndian);
        // A fatal failure in SetUp keeps gtest from running the test body, so the readers do not
        // see a file that was not written.
        ASSERT_TRUE(WriteCapture(*h, *out, true));
    }

    lgtest::TempFolder folder_;
    sCapture capture_;
    std::vector<uint16_t> raw_;
    std::string path_;
};

TEST_P(RawFileOutsideReaders, LibtiffReadsEveryDirectory)
{
    if (!HaveTool("tiffinfo") || !HaveTool("tiffdump"))
        GTEST_SKIP() << "libtiff's tools are not installed";
    // Starts at a failing value, so a run that leaves it alone cannot pass for success.
    int status = -1;
    // -D makes tiffinfo read and decompress the image data besides listing the tags, so the strips
    // are exercised too.
    std::string info = TiffTest::RunTool("tiffinfo -D '" + path_ + "'", &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    // The main directory holds a small 16 x 12 image; the 128 x 96 mosaic sits in a SubIFD.
    EXPECT_NE(info.find("Image Width: 16 Image Length: 12"), std::string::npos) << info;
    EXPECT_NE(info.find("Make: Varnelholm"), std::string::npos) << info;
    // The SubIFDs: the raw image and the reduced preview.
    std::string sub = TiffTest::RunTool("tiffinfo -D -s '" + path_ + "' 2>&1; tiffdump '" + path_ + "'", &status);
    // The shell gives the status of the last command, here tiffdump. What tiffinfo complains about
    // arrives in the text through its 2>&1 and is caught by the search for Error below.
    EXPECT_EQ(status, 0) << sub;
    EXPECT_NE(sub.find("SubIFD"), std::string::npos) << sub;
    EXPECT_NE(sub.find("EXIFIFDOffset"), std::string::npos) << sub;
    // tiffdump names the byte order from the file's first bytes, which shows that the parameter
    // reached the file.
    EXPECT_NE(sub.find(GetParam().bigEndian ? "<big-endian>" : "<little-endian>"), std::string::npos) << sub;
    EXPECT_EQ(sub.find("Error"), std::string::npos) << sub;
}

TEST_P(RawFileOutsideReaders, ExiftoolReadsMakeModelExifAndMakerNote)
{
    if (!HaveTool("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    // -a keeps duplicate tags, -G1 puts the exact directory before each tag and -s prints tag
    // names. The expected lines repeat exiftool's column padding, so their spaces count.
    std::string tags = TiffTest::RunTool("exiftool -a -G1 -s -Make -Model -ImageUniqueID -ISO -DateTimeOriginal '" +
                                         path_ + "'");
    EXPECT_NE(tags.find("[IFD0]          Make                            : Varnelholm"), std::string::npos) << tags;
    EXPECT_NE(tags.find("[IFD0]          Model                           : VN5 test back"), std::string::npos) << tags;
    EXPECT_NE(tags.find("[ExifIFD]       ImageUniqueID                   : " + std::string(kImageId)),
              std::string::npos)
        << tags;
    EXPECT_NE(tags.find("[ExifIFD]       ISO                             : 200"), std::string::npos) << tags;
    EXPECT_NE(tags.find("[ExifIFD]       DateTimeOriginal                : 2024:05:06 07:08:09"), std::string::npos)
        << tags;
    // The structure: the Exif block, the maker note pointing at its IFD, the SubIFDs, GPS.
    std::string tree = TiffTest::RunTool("exiftool -v2 '" + path_ + "'");
    // Where the maker note's IFD lands depends on the written layout, so our own reader supplies
    // the offset that exiftool has to report.
    CRawTiffHeader h;
    auto in = OpenForReading(path_);
    ASSERT_TRUE(h.ReadHeader(*in, false, false));
    char found[64];
    // exiftool prints the offset in hex with at least four digits. Even with eight digits the text
    // has 45 characters and fits the buffer.
    std::snprintf(found, sizeof found, "Found IFD at offset 0x%04x in maker notes", h.GetIfd(kMakerNoteIfd)->offset);
    for (const std::string& line : {std::string("[ExifIFD directory with 4 entries]"),
                                    std::string("MakerNoteUnknown (SubDirectory) -->"), std::string(found),
                                    std::string("[MakerNotes directory with 4 entries]"),
                                    std::string("Unknown_0x0011 = 18"), std::string("Unknown_0x0012 = 67"),
                                    std::string("[SubIFD directory with 11 entries]"), std::string("ImageWidth = 128"),
                                    std::string("[SubIFD1 directory with 10 entries]"), std::string("GPSVersionID = 2 2 0 0")})
        EXPECT_NE(tree.find(line), std::string::npos) << line << "\n" << tree;
    EXPECT_EQ(tags.find("Warning"), std::string::npos) << tags;
    EXPECT_EQ(tree.find("Warning"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("Error"), std::string::npos) << tree;
}

TEST_P(RawFileOutsideReaders, ExiftoolFindsNothingToWarnAbout)
{
    if (!HaveTool("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    // -validate checks the structure (offsets, counts, order of the entries, strips that
    // overlap or leave the file) and reports every finding as a warning.
    std::string report = TiffTest::RunTool("exiftool -validate -warning -a '" + path_ + "' 2>&1");
    // Validate reads OK when exiftool has neither an error nor a warning to report; the second
    // check covers the warnings that -warning -a would list.
    EXPECT_NE(report.find("Validate                        : OK"), std::string::npos) << report;
    EXPECT_EQ(report.find("Warning"), std::string::npos) << report;
}

TEST_P(RawFileOutsideReaders, LibRawDecodesOurSamples)
{
    LibRaw raw;
    // open_file only identifies the file and reads its tags; the samples are decoded later by
    // unpack.
    ASSERT_EQ(raw.open_file(path_.c_str()), LIBRAW_SUCCESS);
    EXPECT_STREQ(raw.imgdata.idata.make, "Varnelholm");
    EXPECT_EQ(raw.imgdata.sizes.raw_width, capture_.width);
    EXPECT_EQ(raw.imgdata.sizes.raw_height, capture_.height);
    // LibRaw describes a colour filter pattern with a nonzero value and leaves 0 for images
    // without a mosaic.
    EXPECT_EQ(raw.imgdata.idata.filters != 0, true) << "a Bayer mosaic";
    // LibRaw decodes the word-packed lossless JPEG of compressed raw data only for the maker's
    // own make, so for compressed files the identification above is what it can check; our own
    // reader decodes them in the writer tests.
    if (GetParam().compress)
        return;
    ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
    ASSERT_NE(raw.imgdata.rawdata.raw_image, nullptr);
    // raw_image belongs to the LibRaw object and holds the full sensor area row after row, the
    // same order as raw_, so the two compare element by element.
    std::vector<uint16_t> decoded(raw.imgdata.rawdata.raw_image, raw.imgdata.rawdata.raw_image + raw_.size());
    EXPECT_EQ(decoded, raw_);
}

TEST_P(RawFileOutsideReaders, DcrawDecodesOurSamples)
{
    if (!HaveTool("dcraw"))
        GTEST_SKIP() << "dcraw is not installed";
    // -i identifies the file without decoding it, and -v adds the size and filter lines checked
    // below.
    std::string identify = TiffTest::RunTool("dcraw -i -v '" + path_ + "'");
    EXPECT_NE(identify.find("Camera: Varnelholm VN5 test back"), std::string::npos) << identify;
    EXPECT_NE(identify.find("Full size:    128 x 96"), std::string::npos) << identify;
    EXPECT_NE(identify.find("Filter pattern: RG/GB"), std::string::npos) << identify;
    // dcraw decodes the word-packed lossless JPEG of compressed raw data only for the maker's
    // own make, so for compressed files the identification above is what it can check; our own
    // reader decodes them in the writer tests.
    if (GetParam().compress)
        return;
    std::string pgm = folder_ / "decoded.pgm";
    int status = -1;
    // -D writes the sensor values without scaling or interpolation, -4 as linear 16-bit samples
    // and -c to standard output. The binary image goes to a file and is read back as bytes.
    TiffTest::RunTool("dcraw -D -4 -c '" + path_ + "' > '" + pgm + "'", &status);
    ASSERT_EQ(status, 0);
    std::vector<uint8_t> bytes = TiffTest::ReadAll(pgm);
    // A maximum of 65535 means two bytes per sample, high byte first whatever the raw file's byte
    // order, so the loop below joins the bytes by hand. The size check must come first, as the
    // header comparison and the loop index the bytes directly.
    const std::string head = "P5\n128 96\n65535\n";
    ASSERT_GE(bytes.size(), head.size() + raw_.size() * 2);
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + ptrdiff_t(head.size())), head);
    std::vector<uint16_t> decoded(raw_.size());
    for (size_t i = 0; i < decoded.size(); ++i)
        decoded[i] = uint16_t(bytes[head.size() + 2 * i] << 8 | bytes[head.size() + 2 * i + 1]);
    EXPECT_EQ(decoded, raw_);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. Compressed and uncompressed data both appear in both byte orders.
INSTANTIATE_TEST_SUITE_P(Files, RawFileOutsideReaders,
                         testing::Values(sFileCase{"LittleUncompressed", false, false, 0},
                                         sFileCase{"BigUncompressed", true, false, 0},
                                         sFileCase{"LittleStrips", false, true, 12},
                                         sFileCase{"BigCompressed", true, true, 0},
                                         sFileCase{"BigManyStrips", true, true, 5}),
                         [](const testing::TestParamInfo<sFileCase>& info) { return std::string(info.param.name); });

}  // namespace
