// The render parameters: defaults, copies (shared objects shared, dust spots copied) and the
// fill from a correction and a raw description.

#include "core/foundation/KeyCoderMac.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/ImageDescription.h"
#include "core/records/RawDescription.h"
#include "processing/core/ProcessParams.h"

#include <gtest/gtest.h>

namespace {

// Sets the position through ReadKeys with the keys "X" and "Y", the same call the copy test uses
// later to move a spot.
std::unique_ptr<CDustPointValues> Spot(double x, double y)
{
    CKeyCoderMac coder;
    coder.SetDouble("X", x);
    coder.SetDouble("Y", y);
    std::unique_ptr<CDustPointValues> spot = NewDustPoint();
    spot->ReadKeys(coder);
    return spot;
}

// The size sets the bounds for dust spots. Curve 7 differs from the record's default 2 and from
// the 3 and 4 used in the corrections, so a result of 7 can only be the file's own curve.
std::shared_ptr<sRawDescription> Description(int32_t width, int32_t height)
{
    auto d = std::make_shared<sRawDescription>();
    d->rawDimensions = CXPoint(width, height);
    d->captureDimensions = d->rawDimensions;
    d->filmCurve = 7;
    d->serialNumberString = "CF012345";
    return d;
}

// Keeps the order of the spots, so a comparison checks which spots were kept and in what sequence.
// Y values are not compared.
std::vector<double> Xs(const sProcessParams& p)
{
    std::vector<double> xs;
    for (const auto& spot : p.fDustPoints)
        xs.push_back(spot->GetX());
    return xs;
}

}  // namespace

// A record that nobody filled must already be usable for a render, so gains and exposure are
// neutral, and the maps and dust spots are absent.
TEST(ProcessParams, DefaultsOfEveryFilledField)
{
    const sProcessParams p;
    EXPECT_EQ(p.fGains.x, 1);
    EXPECT_EQ(p.fGains.y, 1);
    EXPECT_EQ(p.fGains.z, 1);
    EXPECT_EQ(p.fFilmCurve, 2);
    EXPECT_EQ(p.fVLensType, -1);
    EXPECT_EQ(p.fFrameIndex, -1);
    EXPECT_EQ(p.fKeystone.FieldOfView, 55.0);
    EXPECT_EQ(p.fKeystone.Amount, 80.0);
    EXPECT_EQ(p.fCustomWhiteIntensity, 100);
    EXPECT_EQ(p.GetEvToolVersion().fVersion, 2);
    EXPECT_EQ(p.fExposureFactor, 1.0);  // the chain renders unfilled records at unit exposure
    EXPECT_EQ(p.fColorTemperature, 0);
    EXPECT_EQ(p.fFlags, 0u);
    EXPECT_EQ(p.fProcessCategory, 0);
    // Joined with "or", so a single flag that starts as true fails the line.
    EXPECT_FALSE(p.fMirror || p.fChainFlag || p.fNoColorCorrection || p.fFlagAfterEV);
    EXPECT_TRUE(p.fDustPoints.empty());
    EXPECT_EQ(p.fPyramid, nullptr);
    EXPECT_EQ(p.fClarifyMap, nullptr);
    EXPECT_EQ(p.fMicroParams.fAmount, 0);
}

// Copies must be deep for the dust spots and shallow for the two maps. Both ways of copying are
// tested, since a class can define them separately.
TEST(ProcessParams, CopiesOwnTheirSpotsAndShareTheMaps)
{
    sProcessParams first;
    for (int i = 0; i < 5; ++i)
        first.fDustPoints.push_back(Spot(10.0 + i, 20.0));
    // Shared integers are enough here, because the test compares the pointers and does not look at
    // what they point to.
    first.fClarifyMap = std::make_shared<int>(1);
    first.fPyramid = std::make_shared<int>(2);
    first.fTaskSequence = 17;

    sProcessParams copy(first);
    // Built first and assigned on the next line, so that the assignment operator runs. Written as
    // one statement it would be the copy constructor again.
    sProcessParams assigned;
    assigned = first;
    for (sProcessParams* p : {&copy, &assigned}) {
        ASSERT_EQ(p->fDustPoints.size(), 5u);
        EXPECT_EQ(p->fClarifyMap, first.fClarifyMap);
        EXPECT_EQ(p->fPyramid, first.fPyramid);
        EXPECT_EQ(p->fTaskSequence, 17u) << "the launch number travels with the copy";
        // Different addresses show that a spot was duplicated; the values are looked at further
        // down.
        for (size_t i = 0; i < 5; ++i)
            EXPECT_NE(p->fDustPoints[i], first.fDustPoints[i]);
    }
    // A changed spot of the copy leaves the first record's spot as it was.
    CKeyCoderMac moved;
    moved.SetDouble("X", 99.0);
    moved.SetDouble("Y", 1.0);
    // Spot 2 was made with X = 10 + 2 = 12. After the move the copy reads 99, while the original
    // and the assigned record still read 12.
    copy.fDustPoints[2]->ReadKeys(moved);
    EXPECT_EQ(first.fDustPoints[2]->GetX(), 12.0);
    EXPECT_EQ(assigned.fDustPoints[2]->GetX(), 12.0);
    EXPECT_EQ(copy.fDustPoints[2]->GetX(), 99.0);
}

// Each row changes a new correction and a 100 x 60 description, fills a record from them and
// checks the fields it is about. What a row does not set keeps its default, so rows do not affect
// one another.
TEST(ProcessParams, FillTable)
{
    struct sCase {
        const char* name;
        std::function<void(CImageCorrection&, sRawDescription&)> setUp;
        std::function<void(const sProcessParams&)> check;
    } cases[] = {
        {"film curve 4 with ApplyCM is the file's own",
         [](CImageCorrection& c, sRawDescription&) { c.FilmCurve = 4; },
         [](const sProcessParams& p) { EXPECT_EQ(p.fFilmCurve, 7); }},
        {"film curve 3 with ApplyCM stays",
         [](CImageCorrection& c, sRawDescription&) { c.FilmCurve = 3; c.ColorModel = 2; },
         [](const sProcessParams& p) { EXPECT_EQ(p.fFilmCurve, 3); EXPECT_EQ(p.fColorModel, 2); }},
        {"ApplyCM off takes the file's curve and zero model and space",
         [](CImageCorrection& c, sRawDescription&) {
             // With ApplyCM on, curve 3 and model 2 would be kept, as the row above shows.
             // Switched off, the curve becomes the file's 7, and model 2 and space 5 become 0.
             c.ApplyCM = false;
             c.FilmCurve = 3;
             c.ColorModel = 2;
             c.ColorWorkingSpace = 5;
         },
         [](const sProcessParams& p) {
             EXPECT_EQ(p.fFilmCurve, 7);
             EXPECT_EQ(p.fColorModel, 0);
             EXPECT_EQ(p.fColorWorkingSpace, 0);
         }},
        {"dust: x = width kept, -0.5 dropped",
         [](CImageCorrection& c, sRawDescription&) {
             // The limits belong to the picture: x = 100 equals the width and stays, as does the
             // spot at (0, 60) on the left and bottom edges. Below zero a spot goes, even by half
             // a pixel.
             c.DustPoints.push_back(Spot(100.0, 10.0));
             c.DustPoints.push_back(Spot(-0.5, 10.0));
             c.DustPoints.push_back(Spot(0.0, 60.0));
         },
         [](const sProcessParams& p) { EXPECT_EQ(Xs(p), (std::vector<double>{100.0, 0.0})); }},
        {"dust: bounds swapped at 90",
         [](CImageCorrection& c, sRawDescription& d) {
             // At a quarter turn the bounds become 60 x 100. The spot at x = 100 would fit the
             // unturned picture but is now outside, while (60, 100) sits on the far corner and
             // stays.
             d.orientation = 90;
             c.DustPoints.push_back(Spot(100.0, 10.0));
             c.DustPoints.push_back(Spot(60.0, 100.0));
         },
         [](const sProcessParams& p) { EXPECT_EQ(Xs(p), (std::vector<double>{60.0})); }},
        {"dust: bounds swapped at -270",
         [](CImageCorrection& c, sRawDescription& d) {
             // A negative angle swaps the bounds too. The spot at 61 lies just one past the
             // swapped width of 60 and is dropped.
             d.orientation = -270;
             c.DustPoints.push_back(Spot(61.0, 10.0));
             c.DustPoints.push_back(Spot(60.0, 100.0));
         },
         [](const sProcessParams& p) { EXPECT_EQ(Xs(p), (std::vector<double>{60.0})); }},
        {"dust: 180 keeps the bounds",
         [](CImageCorrection& c, sRawDescription& d) {
             // A half turn leaves width and height in place, so the far corner (100, 60) is still
             // inside.
             d.orientation = 180;
             c.DustPoints.push_back(Spot(100.0, 60.0));
         },
         [](const sProcessParams& p) { EXPECT_EQ(Xs(p), (std::vector<double>{100.0})); }},
        {"dust: the same serial keeps the spots",
         [](CImageCorrection& c, sRawDescription&) {
             // Equals the serial number that Description() sets. The rows above leave this field
             // at its default, and their spots are not dropped for it.
             c.DustSerialNumber = "CF012345";
             c.DustPoints.push_back(Spot(5.0, 5.0));
         },
         [](const sProcessParams& p) { EXPECT_EQ(p.fDustPoints.size(), 1u); }},
        {"dust: another serial drops all",
         [](CImageCorrection& c, sRawDescription&) {
             // The spot itself lies well inside the picture, so the different serial number is
             // what removes it.
             c.DustSerialNumber = "CF999999";
             c.DustPoints.push_back(Spot(5.0, 5.0));
         },
         [](const sProcessParams& p) { EXPECT_TRUE(p.fDustPoints.empty()); }},
        {"dust: removal off drops all",
         [](CImageCorrection& c, sRawDescription&) {
             c.ApplyDustRemoval = false;
             c.DustPoints.push_back(Spot(5.0, 5.0));
         },
         [](const sProcessParams& p) { EXPECT_TRUE(p.fDustPoints.empty()); }},
        {"ApplyEV off: factor 1, recovery, fill and clarity 0",
         [](CImageCorrection& c, sRawDescription&) {
             // The values below are set to non-zero on purpose: the fill has to ignore them, not
             // merely find them empty.
             c.ApplyEV = false;
             c.EV = 1.5;
             c.HighlightRecovery = 10;
             c.ShadowFill = 20;
             c.Clarity = 30;
             c.ClarityDetail = 40;
         },
         [](const sProcessParams& p) {
             EXPECT_EQ(p.fExposureFactor, 1.0);
             EXPECT_EQ(p.fHighlightRecovery + p.fShadowFill + p.fClarity + p.fClarityDetail, 0);
         }},
        {"ApplyEV on carries them",
         [](CImageCorrection& c, sRawDescription&) {
             // ApplyEV is not touched, so it is on by default. The factor is the EV value itself:
             // 1.5 gives 1.5, not two to the power of 1.5. The other four values differ, so
             // mixed-up fields would show.
             c.EV = 1.5;
             c.HighlightRecovery = 10;
             c.ShadowFill = 20;
             c.Clarity = 30;
             c.ClarityDetail = 40;
         },
         [](const sProcessParams& p) {
             EXPECT_EQ(p.fExposureFactor, 1.5);
             EXPECT_EQ(p.fHighlightRecovery, 10);
             EXPECT_EQ(p.fShadowFill, 20);
             EXPECT_EQ(p.fClarity, 30);
             EXPECT_EQ(p.fClarityDetail, 40);
         }},
        {"noise filter off zeroes its values",
         [](CImageCorrection& c, sRawDescription&) {
             // Both switches are off together, so this row does not tell which of them governs
             // which value.
             c.ApplyCNFilter = false;
             c.ApplyNoiseFilterBias = false;
             c.NoiseFilterBias = 5;
             c.MoireRemoval = 3;
             c.ColorNoiseRadius = 4;
             c.GreenGreen = true;
         },
         [](const sProcessParams& p) {
             EXPECT_EQ(p.fNoiseFilterBias + p.fMoireRemoval + p.fColorNoiseRadius, 0);
             EXPECT_FALSE(p.fGreenGreen);
         }},
        {"lens correction off is 0, the lens fields stay",
         [](CImageCorrection& c, sRawDescription&) {
             // The switch clears the correction value alone; the lens type still arrives as 12
             // instead of its default -1.
             c.ApplyLensCorrection = false;
             c.VLensType = 12;
         },
         [](const sProcessParams& p) {
             EXPECT_EQ(p.fLensCorrection, 0);
             EXPECT_EQ(p.fVLensType, 12);
         }},
        {"flag bit 2 on a plain linear render",
         [](CImageCorrection& c, sRawDescription&) { c.NoiseFilterBias = 0; },
         [](const sProcessParams& p) { EXPECT_EQ(p.fFlags & 2u, 2u); }},
        {"no flag bit 2 with an EV above 1",
         [](CImageCorrection& c, sRawDescription&) { c.NoiseFilterBias = 0; c.EV = 1.01; },
         [](const sProcessParams& p) { EXPECT_EQ(p.fFlags & 2u, 0u); }},
        {"no flag bit 2 with an analog gain of 2",
         [](CImageCorrection& c, sRawDescription& d) { c.NoiseFilterBias = 0; d.analogGain = 2; },
         [](const sProcessParams& p) { EXPECT_EQ(p.fFlags & 2u, 0u); }},
        {"no flag bit 2 with ISO x sensitivity gain of 2",
         [](CImageCorrection& c, sRawDescription& d) {
             // Neither gain reaches 2 by itself, but 1.6 * 1.25 = 2, so it is the product that
             // takes the flag away.
             c.NoiseFilterBias = 0;
             d.isoGain = 1.6;
             d.sensitivityGain = 1.25;
         },
         [](const sProcessParams& p) { EXPECT_EQ(p.fFlags & 2u, 0u); }},
        {"keystone and tool version",
         [](CImageCorrection& c, sRawDescription&) {
             // The values differ from one another, so swapped fields would fail. The field of view
             // is not set here and keeps its default of 55, while the amount goes from 80 to 40.
             c.KeyVerticalOffset = 3;
             c.KeyHorizontalOffset = -2;
             c.KeyAspect = 7;
             c.KeyAmount = 40;
             c.ExpToolVersion = 1;
         },
         [](const sProcessParams& p) {
             EXPECT_EQ(p.fKeystone.VerticalOffset, 3);
             EXPECT_EQ(p.fKeystone.HorizontalOffset, -2);
             EXPECT_EQ(p.fKeystone.Aspect, 7);
             EXPECT_EQ(p.fKeystone.Amount, 40);
             EXPECT_EQ(p.fKeystone.FieldOfView, 55);
             EXPECT_EQ(p.fExpToolVersion, 1);
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageCorrection correction;
        std::shared_ptr<sRawDescription> d = Description(100, 60);
        c.setUp(correction, *d);
        sProcessParams p;
        // Puts in leftovers from an imagined earlier fill. The fill must replace the flags, not
        // add to them, and must reset fFlagAfterEV, which is checked after every row.
        p.fFlags = 0x80;
        p.fFlagAfterEV = true;
        FillProcessParams(d, &p, nullptr, &correction, nullptr, nullptr);
        EXPECT_FALSE(p.fFlagAfterEV);
        EXPECT_EQ(p.fFlags & 0x80u, 0u);
        c.check(p);
    }
}

// Fills one record twice, first without an image description and then with one, to show which
// fields depend on it.
TEST(ProcessParams, FillTakesRotationAndMirrorOnlyFromADescription)
{
    CImageCorrection correction;
    std::shared_ptr<sRawDescription> d = Description(100, 60);
    sProcessParams p;
    // A value the fill would not come up with by itself, so finding 12 afterwards means the field
    // was left alone.
    p.fRotation = 12;
    FillProcessParams(d, &p, nullptr, &correction, nullptr, nullptr);
    EXPECT_EQ(p.fRotation, 12);
    EXPECT_TRUE(p.fFileSpec.GetFullPath().empty());

    CImageDescription description;
    description.Rotation = 90;
    description.SetMirror(true);
    // Rotation and mirror each go to two places, the record and its keystone part. The last
    // argument arrives as the clarify map.
    FillProcessParams(d, &p, nullptr, &correction, &description, std::make_shared<int>(3));
    EXPECT_EQ(p.fRotation, 90);
    EXPECT_EQ(p.fKeystone.Rotation, 90);
    EXPECT_TRUE(p.fMirror);
    EXPECT_TRUE(p.fKeystone.Mirror);
    EXPECT_NE(p.fClarifyMap, nullptr);
}

// The conversion from temperature to gains is a global hook. The test installs a simple one whose
// results show which inputs reached it, then fills again without it.
TEST(ProcessParams, TemperatureGainsComeFromTheRegisteredConversion)
{
    CImageCorrection correction;
    correction.ColorTemperature = 5000;
    correction.Tint = 0.25;
    std::shared_ptr<sRawDescription> d = Description(100, 60);
    d->ccdType = 21;
    // Makes the inputs readable in the gains: 5000 / 1000 = 5 in x, the tint 0.25 in y and the
    // sensor type 21 in z.
    SetColorTemperatureGains([](int32_t sensor, int32_t, double temperature, double tint, CVector3& gains) {
        gains = CVector3(temperature / 1000.0, tint, double(sensor));
        return true;
    });
    sProcessParams p;
    FillProcessParams(d, &p, nullptr, &correction, nullptr, nullptr);
    // Removed right after the fill and before the checks, so it cannot reach other tests and the
    // second fill runs without it.
    SetColorTemperatureGains(nullptr);
    EXPECT_EQ(p.fGains.x, 5.0);
    EXPECT_EQ(p.fGains.y, 0.25);
    EXPECT_EQ(p.fGains.z, 21.0);
    EXPECT_EQ(p.fColorTemperature, 5000);
    EXPECT_EQ(p.fTint, 0.25);
    // Without the conversion the gains are neutral.
    FillProcessParams(d, &p, nullptr, &correction, nullptr, nullptr);
    // The same record held 5.0 from the first fill, so 1.0 shows that the gains are reset and not
    // just left as they were.
    EXPECT_EQ(p.fGains.x, 1.0);
}
