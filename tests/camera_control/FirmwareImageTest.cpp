// The firmware image the update is checked against: both header forms, the digest of the
// payload, damaged images, and the camera's component versions compared with the image's.
#include "camera/control/FirmwareImage.h"

#include "camera/control/Camera.h"
#include "CameraFixture.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace {

using lgtest::CameraFixture;
using lgtest::CTestCamera;
using lgtest::MakeDevice;

// Builds images with BuildFirmwareImage, parses them again and changes single bytes to see which
// result follows. Two answers are kept apart throughout: the parser's return value says whether
// the header could be read, while the confirmed flag says whether the payload fits its digest. The
// fixture test passes the same kinds of image to a connected camera, whose component versions come
// from the test device's parameters.
const std::vector<uint8_t> kPayload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

TEST(FirmwareImageTest, BothFormsReadBackWithTheirDigest)
{
    const std::vector<sFirmwareComponent> components = {{19, 344}, {34, 12}};
    const std::vector<uint8_t> image = BuildFirmwareImage(500, 19, components, kPayload);
    sFirmwareImage parsed;
    ASSERT_TRUE(ParseFirmwareImage(image.data(), image.size(), parsed));
    EXPECT_TRUE(parsed.confirmed);
    EXPECT_FALSE(parsed.older);
    EXPECT_EQ(parsed.version, 500u);
    EXPECT_EQ(parsed.mainComponent, 19u);
    ASSERT_EQ(parsed.components.size(), 2u);
    EXPECT_EQ(parsed.components[1].version, 12u);
    EXPECT_EQ(parsed.payloadLength, kPayload.size());
    // The header is stored scrambled: the version's bytes do not appear as they are.
    EXPECT_NE(image[12], 500 & 0xFF);

    // The same parsed object is used again, so this parse has to replace the version 500 and the
    // flags left by the first one.
    const std::vector<uint8_t> older = BuildFirmwareImage(77, 0, {}, kPayload, true);
    ASSERT_TRUE(ParseFirmwareImage(older.data(), older.size(), parsed));
    EXPECT_TRUE(parsed.older);
    EXPECT_TRUE(parsed.confirmed);
    EXPECT_EQ(parsed.version, 77u);
}

TEST(FirmwareImageTest, DamagedImages)
{
    const std::vector<uint8_t> good = BuildFirmwareImage(500, 19, {{19, 344}}, kPayload);
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        bool readable;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> tampered = good;
    // One flipped bit in the last byte leaves the header intact, so this is the one case where
    // parsing succeeds and confirmed must still be false.
    tampered.back() ^= 1;
    cases.push_back({"payload changed", tampered, true});
    cases.push_back({"cut inside the header", std::vector<uint8_t>(good.begin(), good.begin() + 20), false});
    cases.push_back({"empty", {}, false});
    std::vector<uint8_t> magic = good;
    magic[0] = 'X';
    cases.push_back({"wrong magic", magic, false});
    std::vector<uint8_t> claim = good;
    // With both bytes at 0xFF the claimed header length is at least 65535, and the parser must
    // refuse it before reading that far.
    claim[8] = 0xFF;
    claim[9] = 0xFF;
    cases.push_back({"header longer than the image", claim, false});
    std::vector<sFirmwareComponent> many(11, {1, 1});
    cases.push_back({"eleven components", BuildFirmwareImage(1, 1, many, kPayload), false});
    std::vector<uint8_t> olderCut = BuildFirmwareImage(77, 0, {}, kPayload, true);
    olderCut.resize(10);
    cases.push_back({"older form without its digest", olderCut, false});
    const std::string noLine = "CIM 12";
    cases.push_back({"older form without its line end", {noLine.begin(), noLine.end()}, false});
    for (const Case& c : cases) {
        // A fresh object for each case, so a false confirmed flag comes from this parse and not
        // from an earlier one.
        sFirmwareImage parsed;
        EXPECT_EQ(ParseFirmwareImage(c.image.data(), c.image.size(), parsed), c.readable) << c.name;
        EXPECT_FALSE(parsed.confirmed) << c.name;
    }
}

class FirmwareCheckTest : public CameraFixture {};

TEST_F(FirmwareCheckTest, ComponentsAgainstTheCameraAndUnconfirmedImages)
{
    auto device = MakeDevice();
    device->AddInt("FirmwareVersion", 0);
    // The number after the comma is the component code. Component 19 agrees with the image below,
    // while 34 holds 10 against the image's 12, which gives the single mismatch expected.
    device->SetValue("FirmwareVersion,19", CameraDevice::MakeIntParameter(344));
    device->SetValue("FirmwareVersion,34", CameraDevice::MakeIntParameter(10));
    CTestCamera camera;
    Connect(camera, *device);

    const std::vector<uint8_t> image = BuildFirmwareImage(500, 19, {{19, 344}, {34, 12}}, kPayload);
    sFirmwareCheck check;
    // The result is 1 although the versions differ: it reports a confirmed image, and the
    // difference is told through check.mismatch.
    EXPECT_EQ(camera.CheckConfirmCIM(image.data(), static_cast<uint32_t>(image.size()), check), 1);
    EXPECT_TRUE(check.confirmed);
    EXPECT_TRUE(check.mismatch);
    EXPECT_TRUE(check.hasLiveVideoComponent);
    EXPECT_EQ(check.cameraVersion, 344);
    EXPECT_EQ(check.imageVersion, 500);
    EXPECT_TRUE(lgtest::LogContains("CheckConfirmCIM(): code 34 is 10, should be 12"));

    std::vector<uint8_t> tampered = image;
    // The payload is 11 bytes long, so the third byte from the end still lies inside it.
    tampered[tampered.size() - 3] ^= 0x40;
    EXPECT_EQ(camera.CheckConfirmCIM(tampered.data(), static_cast<uint32_t>(tampered.size()), check), 0);
    EXPECT_FALSE(check.confirmed);

    const std::vector<uint8_t> older = BuildFirmwareImage(77, 0, {}, kPayload, true);
    EXPECT_EQ(camera.CheckConfirmCIM(older.data(), static_cast<uint32_t>(older.size()), check), 1);
    EXPECT_EQ(check.cameraVersion, 10) << "the older form compares component 34";
    EXPECT_EQ(check.imageVersion, 77);
    EXPECT_EQ(camera.CheckConfirmCIM(nullptr, 0, check), 0);
}

}  // namespace
