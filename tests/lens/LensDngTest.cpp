// A capture exported as DNG with the lens services registered: the mosaic LibRaw reads back
// from the file is the capture's corrected in place for lateral chromatic aberration.

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/metacollection/MetaCollection.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawDescription.h"
#include "processing/lens/ChromaticAberration.h"
#include "processing/lens/LensServices.h"
#include "rawimage/RawImageFileDngFixture.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <string>
#include <vector>

using namespace DngTest;

namespace {

// Every lens, with red about 3 % larger and blue 3 % smaller than green.
class CScaledLensTables : public CLensTables {
public:
    // The lens bytes and the colour temperature are ignored, so the expected correction depends on
    // nothing but the coefficients set here.
    bool FindLens(const sLensState&, const sLensIdentity&, int32_t, double, int32_t,
                  double out[kLensCoefficientCount]) override
    {
        // Clearing the whole array first leaves the distortion set, which starts at index 10, at
        // zero. Indices 0 and 5 are the first coefficients of the red and the blue set.
        std::fill(out, out + kLensCoefficientCount, 0.0);
        out[0] = 30;
        out[5] = -30;
        return true;
    }
    bool GetTiltDegrees(const sLensIdentity&, int32_t&) const override { return false; }
    bool GetTiltShift(const sLensIdentity&, double&, double&, double&) const override { return false; }
    bool GetFocalRowCoefficients(int32_t, double*, float) const override { return false; }
    // The code is passed through as the focal length, so code 50 stands for 50 mm here.
    int32_t FocalLengthFromCode(int32_t code) const override { return code; }
    void GetIllumination(const sLensState&, const sLensIdentity&, int32_t count, int32_t, double* out) override
    {
        // A gain of 1 at each sample keeps fall-off out of the comparison.
        std::fill(out, out + count, 1.0);
    }
};

std::vector<uint16_t> LibRawMosaic(const std::string& path)
{
    LibRaw libraw;
    // LibRaw needs open_file before unpack, and raw_image stays null for files that are not a
    // single-channel mosaic. The empty result then fails the caller's comparison as well.
    if (libraw.open_file(path.c_str()) != LIBRAW_SUCCESS || libraw.unpack() != LIBRAW_SUCCESS ||
        libraw.imgdata.rawdata.raw_image == nullptr) {
        ADD_FAILURE() << "LibRaw cannot unpack " << path;
        return {};
    }
    const int w = libraw.imgdata.sizes.raw_width, h = libraw.imgdata.sizes.raw_height;
    // raw_pitch counts bytes, and half of it is the row distance in 16-bit samples. Rows may be
    // padded, so they are copied one by one, w samples each.
    const size_t pitch = libraw.imgdata.sizes.raw_pitch / 2;
    std::vector<uint16_t> samples;
    for (int y = 0; y < h; ++y)
        samples.insert(samples.end(), libraw.imgdata.rawdata.raw_image + y * pitch,
                       libraw.imgdata.rawdata.raw_image + y * pitch + w);
    return samples;
}

}  // namespace

TEST(LensDng, TheExportedMosaicIsCorrectedInPlace)
{
    InitStreamFactory();
    RegisterMetaCollection();
    RegisterLensServices();
    // Set after RegisterLensServices, so that the synthetic lens is the one in force for both the
    // export and the expected result.
    SetLensTablesMaker([] { return std::make_unique<CScaledLensTables>(); });
    auto colors = std::make_shared<CFixedColors>();
    SetColorTableService(colors);
    lgtest::TempFolder folder;

    sSource s;
    s.lensImprint = true;
    s.width = 96;
    s.height = 72;
    // The active area ends short of the 96 x 72 mosaic. The correction below runs over the full
    // mosaic, and only the active part is compared.
    s.right = 94;
    s.bottom = 70;
    const std::string source = folder / "lens.3fr", dng = folder / "lens.dng";
    const std::vector<uint16_t> raw = WriteSource(source, s);
    ASSERT_FALSE(raw.empty());
    {
        // The inner scope destroys the source file object before the results are examined.
        CRawImageFile file(CFileSpec(source.c_str(), CFileSpec::kReadOnly), false);
        ASSERT_FALSE(file.IsOpenFailed());
        ASSERT_EQ(file.WriteAsDNG(CFileSpec(dng.c_str(), CFileSpec::kReadWrite), nullptr), 0) << lgtest::LogText();
    }

    // The same correction on the capture's samples: the setting's flags 7 less the distortion.
    sRawDescription description;
    // Kind 2 marks the block as holding the lens bytes. They start at block byte 1, so block byte
    // 14 is lens byte 13, a focal code.
    description.exposureInfoKind = 2;
    description.exposureInfoBlock[14] = 50;
    const CLensInfo lens(&description, 5000, -1, -1, {}, -1);
    ASSERT_TRUE(lens.HasCoefficients());
    std::vector<uint16_t> corrected = raw;
    // Flags 5 are 7 without bit 1, the distortion bit. The sensor type, size and pixel pitch are
    // those of the written source, since the position of a sample relative to the centre decides
    // how far it moves.
    CCorrectChromaticAberration model(s.sensorType, &lens, 5, 1, s.width, GetSensorPixelPitchMeters(s.sensorType),
                                      s.height, {});
    ASSERT_TRUE(model.CorrectBayerInPlace(corrected.data(), CXRect(0, 0, s.width, s.height),
                                          CXRect(0, 0, s.width, s.height)));
    // Without this guard the final comparison would also pass if neither side corrected anything.
    ASSERT_NE(ActiveArea(s, corrected), ActiveArea(s, raw)) << "the lens moves samples";
    EXPECT_EQ(LibRawMosaic(dng), ActiveArea(s, corrected));

    // The services are process-wide, so they are unset here to keep the synthetic lens out of
    // later tests.
    SetColorTableService(nullptr);
    SetRawLensCorrectionService(nullptr);
    SetLensCorrectionService(nullptr);
    SetLensTablesMaker(nullptr);
}
