// The raw capture info: the layout of version 16 read and written byte for byte, every older
// layout the record has had (written by hand, field by field), the exposure information,
// the exposure time and ISO rules, filling from a capture picture header and from a raw
// file, and hostile records.

#include "core/records/RawCaptureInfo.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/rawfile/KeltraPicture.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/records/RecordStream.h"
#include "records/RecordTestSupport.h"
#include "support/KeltraCapture.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

using namespace RecordTest;

namespace {

// Builds capture-info records byte by byte and compares them with what CRawCaptureInfo reads,
// derives and writes. A test changes a few values in sCaptureFields, Layout turns them into the
// bytes of the chosen version, Read passes these to the class, and Written collects what the class
// writes back. Further tests fill the class from a picture header, a raw file or a video frame.
// The seam correction, camera preferences, shutter-time table and debug keys are shared by the
// whole process, so tests install them for a limited time. The recipe's byte form depends on
// whether sSeamsInstalled is alive when a record is read or written.
uint32_t Packed(int32_t numerator, uint32_t denominator)
{
    // The numerator takes the upper 16 bits as a signed value and the denominator the lower 16, so
    // 56/10 becomes 0x0038000A. The denominator is not masked and must stay below 65536, or it
    // would spill into the numerator.
    return uint32_t(uint16_t(int16_t(numerator))) << 16 | denominator;
}

// The stored values of a capture info, in the order of its layout.
struct sCaptureFields {
    // The defaults form a valid record of version 16, so a case sets only the fields it is about.
    uint32_t version = 16;
    uint8_t body = 135, shutterCode = 9, apertureCode = 9, shutterCode2 = 9;
    int16_t flags = 0x0900, legacy2 = 25, legacy3 = 1;
    uint32_t partnerSerial = 77;
    int16_t legacy4 = 4, legacy5 = 5;
    uint32_t serial = 0x123;
    // Differs from the back byte of 67 below, so that a test can tell which of the two fields a
    // version's back model came from.
    int16_t backOld = 60;
    uint32_t reserved = 0;
    uint32_t imageNumber = 0x456;
    uint8_t ccd = 9;
    float orientation = 270;
    sBufferFields buffer;
    uint8_t back = 67;
    uint16_t mode = 5, iso = 400;
    uint32_t colour = 5200;
    // The length is not derived from the block. A case that sets a block has to set a matching
    // length too, or the fields after it shift.
    uint8_t exposureLength = 0, kind = 0;
    std::vector<uint8_t> block;
    uint32_t shutter = Packed(1, 125), aperture = Packed(56, 10), focal = Packed(80, 1);
    // Bits 0 to 17 are set. Versions before 14 keep only bits 0 to 16 and give 0x1FFFF, so bit 17
    // shows which rule was applied.
    uint32_t rawCorrection = 0x3FFFF;
    int16_t film = 3;
    // Held as a vector so that a case can store repeated or unsorted keys. The default keys ascend
    // because the class hands them out as a std::map, and the round trip compares the bytes in
    // that order.
    std::vector<std::pair<uint32_t, uint32_t>> correction = {{1, 10}, {8, 80}};
    float sensitivity = 1.5f;
    uint8_t source = 2;
    std::vector<std::pair<uint32_t, uint32_t>> secondary = {{4, 44}};
    // Both fractions are exact in hundredths, the unit in which Layout stores them, so they come
    // back equal.
    sStitchRecipe recipe{2, 1, {1.25, -0.5, 0, 0}};
    uint8_t ir = 2;
};

std::vector<sField> Pairs(const std::vector<std::pair<uint32_t, uint32_t>>& pairs, int16_t count)
{
    // A 16-bit count and then eight bytes for each pair, key before value; two pairs take 18
    // bytes.
    std::vector<sField> fields = {U16(uint16_t(count))};
    for (auto [k, v] : pairs)
        Append(fields, {U32(k), U32(v)});
    return fields;
}

// The record as a writer of its version lays it out: with the version byte, or in the old
// layout of old files; the seam recipe in the test seam correction's form.
std::vector<uint8_t> Layout(const sCaptureFields& f, bool oldLayout = false, bool withRecipe = true)
{
    const uint32_t v = f.version;
    std::vector<sField> s;
    // The newer layout opens with this byte, ahead of the record's own version number. The old
    // layout has no such byte and starts with the version.
    if (!oldLayout)
        s.push_back(U8(1));
    Append(s, {U32(v), U8(f.body), U8(f.shutterCode), U8(f.apertureCode), U8(f.shutterCode2), U16(uint16_t(f.flags)),
               U16(uint16_t(f.legacy2)), U16(uint16_t(f.legacy3))});
    // The old layout has two filler bytes here and two more after the old back field. The fields
    // so far take 14 bytes, so the filler puts the next 32-bit value at offset 16; the second
    // filler does the same at offset 32. The value 0xDEAD shows up if a reader takes the filler
    // for data.
    if (oldLayout)
        s.push_back(U16(0xDEAD));
    Append(s, {U32(f.partnerSerial), U16(uint16_t(f.legacy4)), U16(uint16_t(f.legacy5)), U32(f.serial),
               U16(uint16_t(f.backOld))});
    if (oldLayout)
        s.push_back(U16(0xDEAD));
    s.push_back(U32(f.reserved));
    if (v >= 5)
        Append(s, {U32(f.imageNumber), U8(f.ccd)});
    // Only version 6 stores the orientation ahead of the buffer info; from version 7 on it follows
    // it.
    if (v == 6)
        s.push_back(F32(f.orientation));
    // In the old layout the buffer info stands bare. The newer layout puts its length in front,
    // which lets a reader go on behind a damaged one.
    if (oldLayout)
        Append(s, BufferInfoBody(f.buffer, true));
    else
        Append(s, WithLength(Bytes(BufferInfoBody(f.buffer))));
    if (v >= 7)
        s.push_back(F32(f.orientation));
    if (v >= 8)
        Append(s, {U8(f.back), U16(f.mode), U16(f.iso), U32(f.colour)});
    // The length and kind bytes come before the block itself, which may be empty; the three packed
    // rationals follow directly after it.
    if (v >= 9)
        Append(s, {U8(f.exposureLength), U8(f.kind), Raw(f.block), U32(f.shutter), U32(f.aperture), U32(f.focal)});
    if (v >= 10)
        Append(s, {U32(f.rawCorrection), U16(uint16_t(f.film))});
    if (v >= 11)
        Append(s, Pairs(f.correction, int16_t(f.correction.size())));
    if (v >= 12)
        s.push_back(F32(f.sensitivity));
    if (v >= 13) {
        s.push_back(U8(f.source));
        Append(s, Pairs(f.secondary, int16_t(f.secondary.size())));
    }
    // Leaving the recipe out gives the size of all the other fields, which the test of the split
    // sensor uses to measure the built-in form.
    if (v >= 14 && withRecipe) {
        Append(s, {U8(f.recipe.stitchStrategy), U8(f.recipe.polyOrder)});
        // Stored as signed hundredths: -0.5 becomes -50, written as 0xFFFFFFCE. The cast goes
        // through int32_t because converting a negative double straight to an unsigned type is
        // undefined.
        for (double value : f.recipe.values)
            s.push_back(U32(uint32_t(int32_t(value * 100))));
    }
    // The last field there is. Version 16 adds none of its own, so it differs from 15 only in the
    // version number.
    if (v >= 15)
        s.push_back(U8(f.ir));
    return Bytes(s);
}

bool Read(std::vector<uint8_t> bytes, CRawCaptureInfo& info, bool oldLayout = false)
{
    // The bytes are taken by value and so stay alive for as long as the stream reads from them.
    auto stream = Over(bytes);
    if (oldLayout)
        return info.ReadCompatible(stream.get(), true);
    // The position is checked whatever the result, so a record reported as damaged must still be
    // consumed to its last byte. Tests that expect an early stop call the class directly instead.
    bool ok = info.Read(*stream);
    EXPECT_EQ(stream->GetPosition(), bytes.size()) << "the record is read to its end";
    return ok;
}

std::vector<uint8_t> Block(size_t n, uint8_t first)
{
    std::vector<uint8_t> block(n);
    // Steps of 3 modulo 256 make all bytes of a block differ, so a shifted or shortened copy
    // shows. In Block(48, 3) the last byte is 3 + 3 * 47 = 144.
    for (size_t i = 0; i < n; ++i)
        block[i] = uint8_t(first + 3 * i);
    return block;
}

// Every field of a version-16 record comes back; the writer's bytes are the stored bytes.
TEST(RawCaptureInfo, Version16ReadsAndWritesTheSameBytes)
{
    // Has to be alive for both reading and writing, because Layout lays out the recipe in the form
    // of the test seam correction.
    sSeamsInstalled seams;
    struct sCase {
        const char* name;
        uint8_t kind;
        std::vector<uint8_t> block;
    } cases[] = {
        {"no exposure info", 0, {}},
        {"decoded record, format 1", 1, [] {
             // Byte 0 is 1 and names the format. Byte 1 would be 4 by the pattern and is set to 1.
             std::vector<uint8_t> b = Block(18, 1);
             b[1] = 1;
             return b;
         }()},
        {"decoded record, format 3 keeps 48 bytes", 1, Block(48, 3)},
        {"camera imprint", 2, Block(46, 7)},
        {"imprint of 48 bytes keeps them", 2, Block(48, 9)},
        {"another kind", 5, Block(20, 11)},
    };
    for (const sCase& c : cases) {
        sCaptureFields f;
        f.kind = c.kind;
        f.block = c.block;
        f.exposureLength = uint8_t(c.block.size());
        std::vector<uint8_t> stored = Layout(f);
        CRawCaptureInfo info;
        ASSERT_TRUE(Read(stored, info)) << c.name;
        EXPECT_EQ(info.GetInfoVersion(), 16u);
        EXPECT_EQ(info.GetCameraBody(), 135);
        EXPECT_EQ(info.GetFirstShortField(), 0x0900);
        EXPECT_EQ(info.GetSerialNumber(), 0x123u);
        EXPECT_EQ(info.GetImageNumber(), 0x456u);
        EXPECT_EQ(info.GetCCDType(), 9);
        EXPECT_EQ(info.GetOrientation(), 270.0f);
        EXPECT_EQ(info.GetBufferInfo().GetWidth(), 4096);
        EXPECT_EQ(info.GetBackModel(), 67);
        EXPECT_EQ(info.GetISOValue(), 400);
        EXPECT_EQ(info.GetColorTemperature(), 5200u);
        EXPECT_EQ(info.GetExposureInfoKind(), c.kind) << c.name;
        EXPECT_EQ(info.GetExposureInfoLength(), c.block.size()) << c.name;
        // With false the stored rational is returned as it is; with true the class derives one
        // from the shutter code.
        EXPECT_EQ(uint32_t(info.GetShutterRational(false)), Packed(1, 125));
        EXPECT_EQ(info.GetRawCorrection(), 0x3FFFFu);
        EXPECT_EQ(info.GetFilmCurve(), 3);
        EXPECT_EQ(info.GetCorrectionInfo(), (std::map<uint32_t, uint32_t>{{1, 10}, {8, 80}}));
        EXPECT_EQ(info.GetSensitivityGain(), 1.5);
        EXPECT_EQ(info.GetCaptureSource(), 2);
        EXPECT_EQ(info.GetSecondaryInfo(), (std::map<uint32_t, uint32_t>{{4, 44}}));
        EXPECT_EQ(info.GetStitchRecipe(), f.recipe);
        EXPECT_EQ(info.GetIRFilter(), 2);
        // Comparing the written bytes with the stored ones also covers fields that have no check
        // above, such as the legacy shorts and the partner serial.
        EXPECT_EQ(Written([&](CStream& s) { info.Write(s); }), stored) << c.name;

        // Through the length prefix, in the other byte order too.
        for (bool bigEndian : {true, false}) {
            // The byte order belongs to the stream and not to the record: after reading back from
            // either order, the plain record has the same bytes again. The frame adds four bytes
            // of length.
            std::vector<uint8_t> framed = Written([&](CStream& s) { info.WriteWithLength(s); }, bigEndian);
            EXPECT_EQ(framed.size(), stored.size() + 4);
            CRawCaptureInfo back;
            auto stream = Over(framed, bigEndian);
            ASSERT_TRUE(ReadBoundedWithLength(*stream, back)) << c.name;
            EXPECT_EQ(Written([&](CStream& s) { back.Write(s); }), stored) << c.name;
        }
        uint8_t block[48] = {};
        // None of the cases has a block of 99 bytes, so a length that was left unset would be
        // noticed. For kind 0 only the kind is checked.
        uint32_t length = 99;
        EXPECT_EQ(info.GetExposureInfoBlock(block, &length), c.kind);
        if (c.kind != 0) {
            EXPECT_EQ(length, c.block.size());
            EXPECT_EQ(std::vector<uint8_t>(block, block + length), c.block) << c.name;
        }
    }
}

// A new record: 38 bytes, the buffer info with its length, 42 more, the recipe and the IR
// filter byte.
TEST(RawCaptureInfo, DefaultRecord)
{
    CRawCaptureInfo info;
    EXPECT_EQ(info.GetInfoVersion(), 16u);
    EXPECT_EQ(info.GetCameraBody(), 99);
    EXPECT_EQ(info.GetShutterCode(), 45);
    EXPECT_EQ(info.GetApertureCode(), 0);
    EXPECT_EQ(info.GetFirstShortField(), 256);
    EXPECT_EQ(info.GetISOValue(), 50);
    EXPECT_EQ(info.GetColorTemperature(), 5000u);
    EXPECT_EQ(info.GetModeCode(), 5);
    EXPECT_EQ(info.GetFilmCurve(), 2);
    EXPECT_EQ(info.GetSensitivityGain(), 1.0);
    EXPECT_EQ(info.GetStitchRecipe().stitchStrategy, 25);
    EXPECT_EQ(info.GetStitchRecipe().polyOrder, 255);
    {
        sSeamsInstalled seams;
        std::vector<uint8_t> bytes = Written([&](CStream& s) { info.Write(s); });
        // The 38 bytes run from the layout byte to the CCD type: 1 + 4 + 4 + 6 + 4 + 4 + 4 + 2 + 4
        // + 4 + 1. The 42 after the buffer info are 13 for orientation, back, mode, ISO and colour
        // temperature, 2 for the empty exposure info, 12 for the rationals, 6 for raw correction
        // and film curve, and 9 for the two empty maps, the gain and the source.
        EXPECT_EQ(bytes.size(), 38 + 4 + 109 + 42 + sTestSeams::kBytes + 1);
        CRawCaptureInfo back;
        ASSERT_TRUE(Read(bytes, back));
        EXPECT_EQ(Written([&](CStream& s) { back.Write(s); }), bytes);
        EXPECT_EQ(back.GetStitchRecipe(), info.GetStitchRecipe());
    }
    // Without a seam correction the record writes the recipe in its built-in form: for the
    // default sensor type (no seam) the single strategy byte 0.
    std::vector<uint8_t> bytes = Written([&](CStream& s) { info.Write(s); });
    // The seam correction went away with the block above. The recipe is now the one strategy byte,
    // and the last byte is the IR filter.
    EXPECT_EQ(bytes.size(), 38 + 4 + 109 + 42 + 1 + 1);
    CRawCaptureInfo back;
    ASSERT_TRUE(Read(bytes, back));
    EXPECT_EQ(back.GetIRFilter(), 0);
    EXPECT_EQ(Written([&](CStream& s) { back.Write(s); }), bytes);
    // The keyed form is the base's.
    CKeyCoderMac coder;
    info.WriteKeys(coder);
    EXPECT_EQ(coder.GetKeys(), std::vector<std::string>{"streamableVersion"});
}

// Each older layout, written by hand as its version laid it out.
TEST(RawCaptureInfo, ReadsEveryOlderLayout)
{
    sSeamsInstalled seams;
    struct sCase {
        const char* name;
        std::function<void(sCaptureFields&)> change;
        // True sends the record through ReadCompatible, which is also told to expect the filler
        // bytes and the bare buffer info.
        bool oldLayout;
        bool result;
        std::function<void(const CRawCaptureInfo&)> check;
    };
    // Versions before 5 store no CCD type, so it is derived from the buffer's width: 5000 gives
    // type 3, and 3000 in the version 4 case gives type 2.
    auto wide = [](sCaptureFields& f) { f.buffer.dims[0] = 5000; };
    const sCase cases[] = {
        {"version 1, wide buffer", [&](sCaptureFields& f) { f.version = 1; wide(f); }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetImageNumber(), 0u);
             EXPECT_EQ(i.GetCCDType(), 3);  // from the width
             EXPECT_EQ(i.GetOrientation(), 0.0f);
             EXPECT_EQ(i.GetBackModel(), 60);  // the old field before version 8
             EXPECT_EQ(i.GetBackModelField(), 6);
             EXPECT_EQ(i.GetModeCode(), 0);
             EXPECT_EQ(i.GetColorTemperature(), 5700u);
             // 100 / 1.1 is 90.9, and with 0.4 added 91.3, which becomes 91 as an integer.
             EXPECT_EQ(i.GetISOValue(), 91);  // green gain 2.0 x 50 / 1.1 + 0.4
             EXPECT_EQ(i.GetExposureInfoKind(), 0);
             EXPECT_EQ(i.GetShutterRational(false), 0);
             EXPECT_EQ(i.GetRawCorrection(), 0x1FFFFu);  // all bits, bits 0 to 16 kept
             EXPECT_EQ(i.GetFilmCurve(), 0);
             EXPECT_TRUE(i.GetCorrectionInfo().empty());
             EXPECT_EQ(i.GetSensitivityGain(), 1.0);
             EXPECT_EQ(i.GetCaptureSource(), 0);
             // Strategy 25 is that of a new record's recipe; records before version 14 store none
             // and so get the default.
             EXPECT_EQ(i.GetStitchRecipe().stitchStrategy, 25);
             EXPECT_EQ(i.GetIRFilter(), 1);
         }},
        {"version 4, narrow buffer", [](sCaptureFields& f) { f.version = 4; f.buffer.dims[0] = 3000; }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetCCDType(), 2);
             EXPECT_EQ(i.GetBackModelField(), 4);
         }},
        {"version 5 has no orientation", [](sCaptureFields& f) { f.version = 5; }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetImageNumber(), 0x456u);
             EXPECT_EQ(i.GetCCDType(), 9);
             EXPECT_EQ(i.GetOrientation(), 0.0f);
         }},
        {"version 6 orientation before the buffer", [](sCaptureFields& f) { f.version = 6; }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetOrientation(), 270.0f);
             EXPECT_EQ(i.GetBufferInfo().GetWidth(), 4096);
         }},
        {"version 7, CCD type 4", [](sCaptureFields& f) { f.version = 7; f.ccd = 4; }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetOrientation(), 270.0f);
             EXPECT_EQ(i.GetColorTemperature(), 5700u);
             EXPECT_EQ(i.GetModeCode(), 0);
             EXPECT_EQ(i.GetBackModelField(), 8);
             // CCD type 4 gets ISO 50 directly; the gain formula of the version 1 case would have
             // given 91 from the same green gain.
             EXPECT_EQ(i.GetISOValue(), 50);
         }},
        {"version 8", [](sCaptureFields& f) { f.version = 8; }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetBackModel(), 67);
             EXPECT_EQ(i.GetModeCode(), 5);
             EXPECT_EQ(i.GetISOValue(), 400);
             EXPECT_EQ(i.GetColorTemperature(), 5200u);
             EXPECT_EQ(i.GetShutterRational(false), 0);
         }},
        {"version 9, block of 48 bytes kept whole",
         [](sCaptureFields& f) {
             f.version = 9;
             f.kind = 1;
             f.block = Block(48, 3);
             f.exposureLength = 48;
         },
         false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetExposureInfoLength(), 48u);
             ASSERT_NE(i.GetExposureInfo().GetRecord(), nullptr);
             EXPECT_EQ(i.GetExposureInfo().GetRecord()->format, 3u);
             // The payload starts behind the format byte, so payload[46] is byte 47 of the block,
             // the last of the 48.
             EXPECT_EQ(i.GetExposureInfo().GetRecord()->payload[46], uint8_t(3 + 3 * 47));
             // The rationals follow the block, so right values here show that the block was
             // consumed at its true length.
             EXPECT_EQ(uint32_t(i.GetShutterRational(false)), Packed(1, 125));
             EXPECT_EQ(uint32_t(i.GetFocalLengthRational()), Packed(80, 1));
         }},
        {"version 9, longer block skipped past 48",
         [](sCaptureFields& f) {
             f.version = 9;
             f.kind = 2;
             f.block = Block(60, 1);
             // The reader keeps 48 bytes and has to step over the other 12. If it did not, the
             // aperture checked below would be read from the middle of the block.
             f.exposureLength = 60;
         },
         false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetExposureInfoLength(), 48u);
             EXPECT_EQ(uint32_t(i.GetApertureRational()), Packed(56, 10));
         }},
        {"version 10", [](sCaptureFields& f) { f.version = 10; f.rawCorrection = 0xFFFFFFFF; }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetRawCorrection(), 0x1FFFFu);
             EXPECT_EQ(i.GetFilmCurve(), 3);
             EXPECT_TRUE(i.GetCorrectionInfo().empty());
         }},
        {"version 11, a repeated key keeps the last value",
         [](sCaptureFields& f) {
             f.version = 11;
             // Key 2 appears twice and key 1 comes last, so the case covers repetition and order
             // together: 7 replaces 1, and the map sorts the keys.
             f.correction = {{2, 1}, {2, 7}, {1, 5}};
         },
         false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetCorrectionInfo(), (std::map<uint32_t, uint32_t>{{1, 5}, {2, 7}}));
             EXPECT_EQ(i.GetSensitivityGain(), 1.0);
         }},
        {"version 12, gain 0.005", [](sCaptureFields& f) { f.version = 12; f.sensitivity = 0.005f; }, false, true,
         [](const CRawCaptureInfo& i) { EXPECT_EQ(i.GetSensitivityGainField(), 1.0f); }},
        {"version 12, gain 200", [](sCaptureFields& f) { f.version = 12; f.sensitivity = 200; }, false, true,
         [](const CRawCaptureInfo& i) { EXPECT_EQ(i.GetSensitivityGainField(), 1.0f); }},
        {"version 12, gain 0.01", [](sCaptureFields& f) { f.version = 12; f.sensitivity = 0.01f; }, false, true,
         [](const CRawCaptureInfo& i) { EXPECT_EQ(i.GetSensitivityGainField(), 0.01f); }},
        {"version 12, gain 128", [](sCaptureFields& f) { f.version = 12; f.sensitivity = 128; }, false, true,
         [](const CRawCaptureInfo& i) { EXPECT_EQ(i.GetSensitivityGain(), 128.0); }},
        {"version 13 has no recipe", [](sCaptureFields& f) { f.version = 13; }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetCaptureSource(), 2);
             EXPECT_EQ(i.GetSecondaryInfo().size(), 1u);
             EXPECT_EQ(i.GetStitchRecipe().stitchStrategy, 25);
             EXPECT_EQ(i.GetRawCorrection(), 0x1FFFFu);
         }},
        {"version 14, back 13", [](sCaptureFields& f) { f.version = 14; f.back = 13; }, false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetStitchRecipe().stitchStrategy, 2);
             // Version 14 has no filter byte, so the filter is derived. Back 13 gives 3, while
             // back 67 with the same CCD type gives 1 in UnknownRecipeByteIsNoIrFilter.
             EXPECT_EQ(i.GetIRFilter(), 3);
             EXPECT_EQ(i.GetRawCorrection(), 0x3FFFFu);
         }},
        {"version 15, CCD 12 without filter", [](sCaptureFields& f) { f.version = 15; f.ccd = 12; f.ir = 0; }, false,
         true, [](const CRawCaptureInfo& i) { EXPECT_EQ(i.GetIRFilter(), 4); }},
        {"old layout, version 8", [](sCaptureFields& f) { f.version = 8; }, true, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetSerialNumber(), 0x123u);
             EXPECT_EQ(i.GetBufferInfo().GetWidth(), 4096);
             EXPECT_EQ(i.GetBackModel(), 67);
             EXPECT_EQ(i.GetColorTemperature(), 5200u);
         }},
        {"old layout, version 16", [](sCaptureFields&) {}, true, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetStitchRecipe().stitchStrategy, 2);
             EXPECT_EQ(i.GetIRFilter(), 2);
         }},
        {"damaged buffer info of CCD 9 takes the defaults",
         [](sCaptureFields& f) {
             f.version = 15;
             // A width of 25000 is refused, and the buffer info falls back to the default
             // dimensions for this CCD type, with a width of 7262. The record as a whole still
             // counts as read.
             f.buffer.dims[0] = 25000;
         },
         false, true,
         [](const CRawCaptureInfo& i) {
             EXPECT_EQ(i.GetBufferInfo().GetWidth(), 7262);
             EXPECT_EQ(i.GetBufferInfo().GetAuxWord(), 20);
             EXPECT_EQ(i.GetIRFilter(), 2);  // the rest is still read
         }},
        {"damaged buffer info of CCD 7", [](sCaptureFields& f) { f.ccd = 7; f.buffer.dims[3] = -30000; }, false, false,
         [](const CRawCaptureInfo& i) { EXPECT_EQ(i.GetColorTemperature(), 5200u); }},
        {"damaged old-layout buffer info", [](sCaptureFields& f) { f.version = 8; f.buffer.dims[1] = 21000; }, true,
         true, [](const CRawCaptureInfo& i) { EXPECT_EQ(i.GetColorTemperature(), 5200u); }},
    };
    for (const sCase& c : cases) {
        sCaptureFields f;
        c.change(f);
        CRawCaptureInfo info;
        // Only the damaged buffer info of CCD type 7 makes the read fail. The same kind of damage
        // is tolerated for type 9 and in the old layout.
        EXPECT_EQ(Read(Layout(f, c.oldLayout), info, c.oldLayout), c.result) << c.name;
        // The object reports the version it was read from until it is written and read again.
        EXPECT_EQ(info.GetInfoVersion(), f.version) << c.name;
        SCOPED_TRACE(c.name);
        c.check(info);
        // Whatever it was read from, the record is written as version 16.
        std::vector<uint8_t> again = Written([&](CStream& s) { info.Write(s); });
        CRawCaptureInfo back;
        // The result is left unchecked here; the comparison of the bytes below decides. It shows
        // that writing is stable after the first conversion.
        Read(again, back);
        EXPECT_EQ(back.GetInfoVersion(), 16u);
        EXPECT_EQ(Written([&](CStream& s) { back.Write(s); }), again);
    }
}

TEST(RawCaptureInfo, OldIsoFromThePreferences)
{
    struct sPreferences : CCameraPreferencesService {
        // Replaces the 1.1 that the ISO formula divides by when no preferences are registered. The
        // result is 50.4, cut to 50.
        float GetIso50ReferenceGain() const override { return 2.0f; }
    };
    SetCameraPreferencesService(std::make_shared<sPreferences>());
    sCaptureFields f;
    f.version = 7;
    CRawCaptureInfo info;
    ASSERT_TRUE(Read(Layout(f), info));
    EXPECT_EQ(info.GetISOValue(), 50);  // green gain 2.0 x 50 / 2.0 + 0.4
    // The service is shared by the whole process; left in place, it would change the ISO that the
    // version 1 case expects.
    SetCameraPreferencesService(nullptr);
}

TEST(RawCaptureInfo, IrFilterWarnings)
{
    sSeamsInstalled seams;
    // 0 stands for an unknown filter and 7 is out of the ordinary. Both are read successfully and
    // only leave a warning in the log.
    for (uint8_t ir : {uint8_t(0), uint8_t(7)}) {
        sCaptureFields f;
        f.ir = ir;
        f.recipe = sStitchRecipe();
        CRawCaptureInfo info;
        ASSERT_TRUE(Read(Layout(f), info));
    }
    EXPECT_TRUE(lgtest::LogContains("Warning! read kUnknownIRFilter in CRawCaptureInfo(); fCCDType=9"));
    EXPECT_TRUE(lgtest::LogContains("Warning! IRFilter is 7"));
}

// Stored records are outside input: counts and lengths are bounded by the bytes there.
TEST(RawCaptureInfo, HostileRecords)
{
    sSeamsInstalled seams;
    // A correction-info count far beyond the record reads only the pairs that are there.
    sCaptureFields f;
    // In version 11 the correction info is the last field, so it can be cut off the end and
    // replaced.
    f.version = 11;
    std::vector<uint8_t> bytes = Layout(f);
    bytes.resize(bytes.size() - 2 - 16);  // the count and the two pairs
    // Claims 32767 pairs and supplies one. The reader has to limit the count by the bytes that are
    // left instead of trusting it.
    std::vector<uint8_t> tail = Bytes({U16(0x7FFF), U32(3), U32(30)});
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    CRawCaptureInfo info;
    auto stream = Over(bytes);
    info.Read(*stream);
    EXPECT_EQ(info.GetCorrectionInfo(), (std::map<uint32_t, uint32_t>{{3, 30}}));
    EXPECT_TRUE(lgtest::LogContains("correction info of 32767 pairs, 1 in the stream"));

    // A record whose length claims more than the stream holds: refused, nothing read past.
    std::vector<uint8_t> framed = Bytes({U32(0xFFFFFFF0u), Raw(Layout(sCaptureFields()))});
    auto framedStream = Over(framed);
    CRawCaptureInfo claimed;
    EXPECT_FALSE(ReadBoundedWithLength(*framedStream, claimed));
    // The refused frame uses up the stream: the position stands at its end, not behind the length.
    EXPECT_EQ(framedStream->GetPosition(), framed.size());

    // A buffer info whose length is larger than the capture info: the capture info's own
    // bounds hold it.
    sCaptureFields g;
    std::vector<uint8_t> record = Layout(g);
    // The value after the frame marks where it ends; it can be read intact only if the reader
    // stops exactly there.
    std::vector<uint8_t> outer = Bytes({U32(record.size()), Raw(record), U32(0xA5A5A5A5u)});
    // The buffer info's length lies 38 bytes into the record, after the frame's length.
    size_t lengthAt = 4 + 38;
    // Sets the top byte of the buffer info's length, which now claims at least 0x7F000000 bytes.
    outer[lengthAt] = 0x7F;
    auto outerStream = Over(outer);
    CRawCaptureInfo bounded;
    ReadBoundedWithLength(*outerStream, bounded);
    // The inner length must not carry the reader past the frame: the position is the 4 bytes of
    // the length plus the record, whatever the buffer info claims.
    EXPECT_EQ(outerStream->GetPosition(), 4 + record.size());
    EXPECT_EQ(outerStream->ReadULong(), 0xA5A5A5A5u);

    // Every cut of a record reads without harm.
    for (size_t n = 0; n < record.size(); ++n) {
        // The cut is copied into a vector of exactly n bytes, so a read beyond the cut is also a
        // read beyond its storage. The class is called directly because the helper would insist on
        // a complete record.
        std::vector<uint8_t> cut(record.begin(), record.begin() + long(n));
        CRawCaptureInfo partial;
        auto cutStream = Over(cut);
        partial.Read(*cutStream);
    }
}

// The exposure time of the stored rational, or of the shutter class in whole stops.
TEST(RawCaptureInfo, ExposureTime)
{
    struct sCase {
        const char* name;
        uint32_t version;
        uint8_t shutterCode, shutterCode2, apertureCode, body, back, ccd;
        // Version 8 stores no rational, so its cases leave this at 0 and the time comes from the
        // class. In version 16 the rational wins: 30/1 gives 30 s although class 42 would mean 16
        // s.
        uint32_t shutter;
        // A class c stands for 2 to the power (c - 30) / 3 in integer division: 36 gives 4 s, 27
        // gives 0.5 s, and 28 gives 1 s because -2 / 3 is 0. Class 51 would be 128 s and falls
        // back to 2 s, as do records without codes. Class 45 is 32 s, but with no aperture code it
        // is accepted only for some bodies and backs.
        double seconds;
    } cases[] = {
        {"rational 1/125", 16, 9, 9, 9, 135, 67, 9, Packed(1, 125), 0.008},
        {"rational 30/1", 16, 42, 42, 9, 135, 67, 9, Packed(30, 1), 30},
        {"no codes", 8, 0, 0, 0, 135, 67, 9, 0, 2.0},
        {"class 33", 8, 33, 33, 3, 135, 67, 9, 0, 2.0},
        {"class 36", 8, 36, 36, 3, 135, 67, 9, 0, 4.0},
        {"class 27", 8, 27, 27, 3, 135, 67, 9, 0, 0.5},
        {"class 28 truncates to 1 s", 8, 28, 28, 3, 135, 67, 9, 0, 1.0},
        {"class 0", 8, 0, 0, 3, 135, 67, 9, 0, std::pow(2.0, -10)},
        {"class 51 too long", 8, 51, 51, 3, 135, 67, 9, 0, 2.0},
        {"missing time on a timed body", 8, 45, 45, 0, 135, 20, 6, 0, 32.0},
        {"missing time on body 140", 8, 45, 45, 0, 140, 20, 6, 0, 2.0},
        {"missing time on a young back", 8, 45, 45, 0, 140, 21, 6, 0, 32.0},
    };
    for (const sCase& c : cases) {
        sCaptureFields f;
        f.version = c.version;
        f.shutterCode = c.shutterCode;
        f.shutterCode2 = c.shutterCode2;
        f.apertureCode = c.apertureCode;
        f.body = c.body;
        f.back = c.back;
        f.ccd = c.ccd;
        f.shutter = c.shutter;
        CRawCaptureInfo info;
        sSeamsInstalled seams;
        ASSERT_TRUE(Read(Layout(f), info));
        EXPECT_DOUBLE_EQ(info.GetExposureTime(), c.seconds) << c.name;
    }
    CRawCaptureInfo info;
    // The debug key overrides the time at the moment of the call, since the record was built
    // before it was set. It is removed again because the manager is global.
    gDebugManager->SetValue("fakeExposureTime", false, 3.5);
    EXPECT_EQ(info.GetExposureTime(), 3.5);
    gDebugManager->RemoveKey("fakeExposureTime", false);
}

// Without an exposure rational, the time in milliseconds; a time between the half second
// and the first whole second is kept (700 ms is 7/10 s), and a long one keeps its value.
TEST(RawCaptureInfo, ExposureFromMilliseconds)
{
    struct sCase {
        uint32_t milliseconds;
        // From 1100 ms on the fraction is dropped, so 60500 ms is 60/1, while 1089 ms is still
        // stored exactly as 1089/1000. 40000000 ms would be 40000 s, which does not fit the signed
        // 16-bit numerator with its limit of 32767, so the result is 0.
        uint32_t packed;
    } cases[] = {
        {100, Packed(1, 8)},  {200, Packed(1, 8)},  {250, Packed(1, 4)},   {500, Packed(1, 2)},
        {580, Packed(1, 2)},  {700, Packed(7, 10)}, {1000, Packed(1, 1)},  {1089, Packed(1089, 1000)},
        {1100, Packed(1, 1)}, {2100, Packed(2, 1)}, {60500, Packed(60, 1)}, {3600500, Packed(3600, 1)},
        {40000000, 0},
    };
    for (const sCase& c : cases) {
        sPictureHeader h;
        // The header has no packed exposure rational here, so this first timing value is the only
        // source of the time.
        h.exposureTiming[0] = c.milliseconds;
        CRawCaptureInfo info(h, 1.0);
        EXPECT_EQ(uint32_t(info.GetShutterRational(false)), c.packed) << c.milliseconds;
        EXPECT_EQ(info.GetShutterCode(), 45) << c.milliseconds;  // the classes of no rational
    }
    // The derived rational of the class comes from the camera's shutter-time table, and from
    // the camera link's own codes while none is registered.
    sPictureHeader h;
    CRawCaptureInfo info(h, 1.0);
    // A header without any time leaves class 45, for which the camera link's codes give 30 s.
    EXPECT_EQ(uint32_t(info.GetShutterRational(true)), Packed(30, 1));
    SetShutterTimeCodeTable([](int32_t code, int64_t& microseconds) {
        // Class 45 reaches the table as code 180. The answer is in microseconds, so 32000000
        // becomes 32/1, and returning false means the code is unknown.
        microseconds = code == 180 ? 32000000 : 0;
        return code == 180;
    });
    EXPECT_EQ(uint32_t(info.GetShutterRational(true)), Packed(32, 1));
    // Unregistered again, so that later tests derive their rationals from the camera link's codes.
    SetShutterTimeCodeTable(nullptr);
}

TEST(RawCaptureInfo, GainsCodesAndSizes)
{
    sSeamsInstalled seams;
    struct sCase {
        const char* name;
        uint8_t back, ccd;
        uint16_t iso;
        float green;
        // The gain is ISO over base ISO over green gain: 400 / 100 / 2 = 2. A green gain of 0 is
        // left out of the division and gives 4, and ISO 50 would give 0.5 but is raised to 1. Back
        // 14 has base 50 and takes gain 1 whatever the ISO.
        double baseIso, isoGain;
    } cases[] = {
        {"young back", 14, 9, 400, 2.0f, 50, 1.0},
        {"back 67, CMOS", 67, 18, 400, 2.0f, 100, 2.0},
        {"back 67, no gain", 67, 18, 400, 0.0f, 100, 4.0},
        {"back 67, ISO below base", 67, 18, 50, 0.0f, 100, 1.0},
    };
    for (const sCase& c : cases) {
        sCaptureFields f;
        f.back = c.back;
        f.ccd = c.ccd;
        f.iso = c.iso;
        f.buffer.rgbi = {c.green, c.green, c.green};
        CRawCaptureInfo info;
        ASSERT_TRUE(Read(Layout(f), info));
        EXPECT_EQ(info.GetBaseIso(), c.baseIso) << c.name;
        EXPECT_EQ(info.GetIsoGain(), c.isoGain) << c.name;
    }
    sCaptureFields f;
    f.back = 66;
    f.ir = 3;
    f.ccd = 6;
    f.orientation = 180;
    CRawCaptureInfo info;
    ASSERT_TRUE(Read(Layout(f), info));
    // The stored filter 3 reads as code 105 for this back, while the field itself keeps its 3.
    EXPECT_EQ(info.GetIRFilterCode(), 105);
    EXPECT_EQ(info.GetIRFilter(), 3);
    // The stored 180 less the mounting angle of 90 leaves 90.
    EXPECT_EQ(info.GetSensorRelativeOrientation(), 90);  // type 6 is mounted at 90
    // The crop as displayed: 4096 x 5456 less the borders, turned at 90 and 270.
    info.GetBufferInfo().SetComponentCount(1);
    // The borders of 8 and 14 come off the width and 16 off the height, giving 4074 x 5440. At 180
    // degrees the sides are not swapped.
    EXPECT_EQ(info.GetOrientedWidth(), 4096 - 8 - 14);
    EXPECT_EQ(info.GetOrientedHeight(), 5456 - 16);
    f.orientation = 90;
    ASSERT_TRUE(Read(Layout(f), info));
    info.GetBufferInfo().SetComponentCount(3);
    EXPECT_EQ(info.GetOrientedWidth(), 5456 - 16);
    EXPECT_EQ(info.GetOrientedHeight(), 4096 - 22);
    info.GetBufferInfo().SetShotCount(6);
    // Six shots double the displayed size, here from 5440 to 10880.
    EXPECT_EQ(info.GetOrientedWidth(), 2 * (5456 - 16));

    double gains[3] = {2.5, 1.0, 1.25};
    info.SetWhiteBalanceGains(gains);
    double back[3];
    // The gains set on the capture info arrive in its buffer info; there is one set of them, not
    // two.
    info.GetBufferInfo().GetWhiteBalanceGains(back);
    EXPECT_EQ(back[2], 1.25);
    // The setter applies the bounds used when reading: gains from 0.01 to 128 are kept, and 200
    // falls back to 1.
    info.SetSensitivityGain(200);
    EXPECT_EQ(info.GetSensitivityGain(), 1.0);
}

TEST(RawCaptureInfo, CopyToRawBufferAndRawVideoFrames)
{
    sSeamsInstalled seams;
    sCaptureFields f;
    f.version = 2;
    CRawCaptureInfo old;
    Read(Layout(f), old);
    CRawImageBuffer raw(1, 1, nullptr);
    int32_t flags = 0;
    // A record of version 2 is refused, and the target buffer keeps its width of 1.
    EXPECT_FALSE(old.CopyToRawBuffer(&flags, raw));
    EXPECT_EQ(raw.GetWidth(), 1);

    CRawCaptureInfo info;
    // The rectangle is the visible area given by its edges, while the buffer stores borders: the
    // right one is 3840 - 3830 = 10 and the bottom one 2160 - 2150 = 10.
    info.SetFromRawVideoFrame(150, 17, 70, 800, 64, 2, 512, 3840, 2160, CXRect(10, 20, 3830, 2150));
    ASSERT_TRUE(info.CopyToRawBuffer(&flags, raw));
    const sBufferFieldsCopied buffer(raw);
    EXPECT_EQ(flags, 256);
    EXPECT_EQ(buffer.width, 3840);
    EXPECT_EQ(buffer.left, 10);
    EXPECT_EQ(buffer.right, 10);
    EXPECT_EQ(buffer.top, 20);
    EXPECT_EQ(buffer.bottom, 10);
    EXPECT_EQ(buffer.shots, 1);
    EXPECT_EQ(info.GetCCDType(), 17);
    EXPECT_EQ(info.GetRawCorrection() & (1u << 12), 0u);
    // ISO 800 in steps of 100: q = 8, gain 800 / 8 / 64.
    EXPECT_DOUBLE_EQ(buffer.rgbi[0], 800.0 / 8 / 64);
    // A base ISO above the ISO takes at least one step instead of dividing by zero.
    info.SetFromRawVideoFrame(150, 17, 70, 100, 200, 2, 512, 3840, 2160, CXRect(0, 0, 3840, 2160));
    double rgbi[3];
    info.GetBufferInfo().GetRGBiGains(rgbi);
    // With the step count held at 1, the gain is 100 / 1 / 200 = 0.5.
    EXPECT_DOUBLE_EQ(rgbi[0], 0.5);
}

TEST(RawCaptureInfo, ExposureInfoKinds)
{
    CRawCaptureInfo info;
    uint8_t block[48];
    EXPECT_EQ(info.GetExposureInfoBlock(block), 0);
    std::vector<uint8_t> imprint = Block(46, 2);
    info.SetExposureInfo(2, imprint.data());
    uint32_t length = 0;
    EXPECT_EQ(info.GetExposureInfoBlock(block, &length), 2);
    EXPECT_EQ(length, 46u);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 46), imprint);
    uint8_t inlineRecord[32];
    // The inline form exists for the camera imprint of kind 2; for the decoded record of kind 1
    // further down, the call returns false.
    EXPECT_TRUE(info.GetInlineExposureInfo(inlineRecord));

    sExposureInfo record;
    record.format = 1;
    // Counted in twelfths of a stop, so -6 reads back as -0.5 EV.
    record.exposureCompensation = -6;
    info.SetExposureInfo(1, &record);
    EXPECT_EQ(info.GetExposureInfoBlock(block, &length), 1);
    // The decoded record is turned into bytes only when the info is written, so no block length is
    // known yet.
    EXPECT_EQ(length, 0u);  // until the next write
    float ev = 0;
    ASSERT_TRUE(info.GetExposureCompensation(ev));
    EXPECT_EQ(ev, -0.5f);
    EXPECT_FALSE(info.GetInlineExposureInfo(inlineRecord));
    // Copies own their record.
    CRawCaptureInfo copy(info);
    // Clearing the original must leave the copy's record intact, which a shared pointer to one
    // record would not allow.
    info.SetExposureInfo(0, nullptr);
    ASSERT_TRUE(copy.GetExposureCompensation(ev));
    EXPECT_FALSE(info.GetExposureCompensation(ev));
    // Written, the record becomes its 18-byte block.
    sSeamsInstalled seams;
    std::vector<uint8_t> bytes = Written([&](CStream& s) { copy.Write(s); });
    CRawCaptureInfo back;
    ASSERT_TRUE(Read(bytes, back));
    EXPECT_EQ(back.GetExposureInfoLength(), 18u);
    ASSERT_TRUE(back.GetExposureCompensation(ev));
    EXPECT_EQ(ev, -0.5f);
    // A kind-1 record without a decoded record stores nothing.
    CRawCaptureInfo empty;
    empty.SetExposureInfo(1, nullptr);
    bytes = Written([&](CStream& s) { empty.Write(s); });
    ASSERT_TRUE(Read(bytes, back));
    // The kind survives the round trip without a block, so a caller has to check the length or the
    // record and not the kind alone.
    EXPECT_EQ(back.GetExposureInfoKind(), 1);
    EXPECT_EQ(back.GetExposureInfoLength(), 0u);
    EXPECT_FALSE(back.GetExposureCompensation(ev));
}

TEST(RawCaptureInfo, FromCapturePictureHeader)
{
    lgtest::sKeltraCapture capture = lgtest::TypicalCapture();
    std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CKeltraPicture picture(&stream);
    ASSERT_TRUE(picture.ReadTiffHeader(false));
    // A reference into the picture, which itself reads from the stream over the byte vector; all
    // three have to outlive it.
    const sPictureHeader& h = picture.GetHeader();
    CRawCaptureInfo info(h, 2.5);
    EXPECT_EQ(info.GetInfoVersion(), 16u);
    // Only the low eight bits of the header's model code are kept, as the record stores the body
    // in one byte.
    EXPECT_EQ(info.GetCameraBody(), int32_t(h.cameraModelCode & 0xFF));
    EXPECT_EQ(uint32_t(info.GetShutterRational(false)), Packed(1, 125));
    // The nearest class to 1/125 s: (9 - 30) / 3 is -7, which stands for 1/128 s.
    EXPECT_EQ(info.GetShutterCode(), 9);
    EXPECT_EQ(uint32_t(info.GetApertureRational()), uint32_t(h.fNumberPacked));
    EXPECT_EQ(info.GetApertureCode(), 9);  // f/5.6
    EXPECT_EQ(uint32_t(info.GetFocalLengthRational()), h.focalLength);
    EXPECT_EQ(info.GetISOValue(), 400);
    EXPECT_EQ(info.GetCCDType(), 6);
    EXPECT_EQ(info.GetBackModel(), 20);
    EXPECT_EQ(info.GetModeCode(), 5);
    EXPECT_EQ(info.GetIRFilter(), 105);
    EXPECT_EQ(info.GetOrientation(), 90.0f);
    EXPECT_EQ(info.GetColorTemperature(), 5500u);
    EXPECT_EQ(info.GetSerialNumber(), 1u);
    EXPECT_EQ(info.GetImageNumber(), 2u);
    EXPECT_EQ(info.GetFirstShortField(), 256);
    EXPECT_EQ(info.GetFilmCurve(), 2);
    EXPECT_EQ(info.GetSensitivityGain(), 2.5);
    EXPECT_EQ(info.GetRawCorrection(), 0x12u);  // version 16 keeps bits 0 to 17
    EXPECT_EQ(info.GetBufferInfo().GetWidth(), 24);
    EXPECT_EQ(info.GetBufferInfo().GetBlackLevel(), 256);
    EXPECT_EQ(info.GetBufferInfo().GetShotCount(), 4);
    EXPECT_EQ(info.GetExposureInfoKind(), 0);

    // The header's imprint: its 40 bytes, the strip byte count and the black level.
    sPictureHeader imprinted = h;
    imprinted.imprintValid = true;
    for (int i = 0; i < 40; ++i)
        imprinted.imprint[i] = uint8_t(i + 1);
    // The imprint block is the 40 bytes, then the strip byte count in four and the black level in
    // two, 46 in all. Both numbers are stored low byte first, so 0x01020304 puts 0x04 at index 40
    // and 0x01 at index 43.
    imprinted.firstStripByteCount = 0x01020304;
    imprinted.blackLevel = 0x0506;
    CRawCaptureInfo withImprint(imprinted, 1.0);
    uint8_t block[48];
    uint32_t length = 0;
    ASSERT_EQ(withImprint.GetExposureInfoBlock(block, &length), 2);
    EXPECT_EQ(length, 46u);
    EXPECT_EQ(block[39], 40);
    EXPECT_EQ(block[40], 0x04);
    EXPECT_EQ(block[43], 0x01);
    EXPECT_EQ(block[44], 0x06);
    EXPECT_EQ(block[45], 0x05);
    // Back model 13 gives mode code 3; an f-number without a packed form is taken from
    // its tenfold value.
    imprinted.backType = 13;
    imprinted.fNumberPacked = 0;
    // The value is ten times the f-number, so 80 is packed as 80/10.
    imprinted.fNumberTimes10 = 80;
    CRawCaptureInfo partner(imprinted, 1.0);
    EXPECT_EQ(partner.GetModeCode(), 3);
    EXPECT_EQ(uint32_t(partner.GetApertureRational()), Packed(80, 10));
}

TEST(RawCaptureInfo, FromRawFile)
{
    CRawTiffHeader header;
    // In the imprint block the lens bytes follow the 20 standard ones, so lens[1], which is 9, is
    // found at index 21. The block is filled up with zeros to 46 bytes, and index 24 is the first
    // of these.
    std::vector<uint8_t> standard(20, 0x21), lens = {1, 9, 0, 0};
    header.SetTagBytes(kMakerNoteIfd, kStandardImprintMaker, standard.data(), 20, true, 7);
    header.SetTagBytes(kMakerNoteIfd, kLensImprintMaker, lens.data(), 4, true, 7);
    sFakeRawFile file;
    file.header = &header;
    CRawCaptureInfo info(file);
    EXPECT_EQ(info.GetCameraBody(), 140);
    EXPECT_EQ(info.GetShutterCode(), 9);
    EXPECT_EQ(info.GetApertureCode(), 9);
    EXPECT_EQ(info.GetSerialNumber(), 0x123u);
    EXPECT_EQ(info.GetImageNumber(), 0x456u);
    EXPECT_EQ(info.GetBackModel(), 67);
    EXPECT_EQ(info.GetCCDType(), 18);
    EXPECT_EQ(info.GetIRFilter(), 2);
    EXPECT_EQ(info.GetISOValue(), 200);
    EXPECT_EQ(info.GetColorTemperature(), 5200u);
    EXPECT_EQ(info.GetModeCode(), 5);
    EXPECT_EQ(info.GetFilmCurve(), 4);
    EXPECT_EQ(info.GetCaptureSource(), 3);
    EXPECT_EQ(info.GetSensitivityGain(), 1.25);
    EXPECT_EQ(info.GetRawCorrection(), 0x30001u);
    // The keys are single bits, including the topmost one, and a negative value is kept as its
    // unsigned 32-bit pattern.
    EXPECT_EQ(info.GetCorrectionInfo(), (std::map<uint32_t, uint32_t>{{1u << 3, 30}, {1u << 31, uint32_t(-2)}}));
    EXPECT_EQ(info.GetStitchRecipe(), file.recipe);
    EXPECT_EQ(info.GetBufferInfo().GetBlackLevel(), 256);
    EXPECT_EQ(info.GetBufferInfo().GetWidth(), 6000);
    uint8_t block[48];
    uint32_t length = 0;
    ASSERT_EQ(info.GetExposureInfoBlock(block, &length), 2);
    EXPECT_EQ(length, 46u);
    EXPECT_EQ(block[19], 0x21);
    EXPECT_EQ(block[21], 9);
    EXPECT_EQ(block[24], 0);
    // Without an imprint there is no exposure info.
    file.header = nullptr;
    file.hasRecipe = false;
    CRawCaptureInfo plain(file);
    EXPECT_EQ(plain.GetExposureInfoKind(), 0);
    EXPECT_EQ(plain.GetStitchRecipe().stitchStrategy, 25);
}

// Without a registered seam correction a split sensor's recipe is written in the built-in
// form and read back with the IR filter byte after it.
TEST(RawCaptureInfo, RecipeOfSplitSensorRoundTripsWithoutSeamService)
{
    sCaptureFields f;
    f.recipe = {1, 0, {4, -3, 2, -1}};
    CRawCaptureInfo info;
    {
        // The seam correction lives only for this block: the record is read in the test form and
        // below written in the built-in one.
        sSeamsInstalled seams;
        ASSERT_TRUE(Read(Layout(f), info));
    }
    std::vector<uint8_t> bytes = Written([&](CStream& s) { info.Write(s); });
    // The built-in recipe takes 33 bytes, the strategy and 32 more. The IR filter byte is already
    // part of the size that Layout gives without a recipe.
    EXPECT_EQ(bytes.size(), Layout(f, false, false).size() + 33);
    CRawCaptureInfo back;
    ASSERT_TRUE(Read(bytes, back));
    EXPECT_EQ(back.GetStitchRecipe(), f.recipe);
    EXPECT_EQ(back.GetIRFilter(), 2);
    EXPECT_EQ(Written([&](CStream& s) { back.Write(s); }), bytes);
}

// A recipe byte the built-in form does not know ends the recipe there: the bytes after it
// are no IR filter, and the older records' default stands in for it.
TEST(RawCaptureInfo, UnknownRecipeByteIsNoIrFilter)
{
    sCaptureFields f;
    f.recipe = {1, 0, {4, -3, 2, -1}};
    f.ir = 2;
    CRawCaptureInfo info;
    {
        sSeamsInstalled seams;
        ASSERT_TRUE(Read(Layout(f), info));
    }
    std::vector<uint8_t> bytes = Written([&](CStream& s) { info.Write(s); });
    // Counted from the end: one byte of IR filter and before it the 33 of the recipe, whose first
    // byte is the strategy. The check guards the offset that the loop below overwrites.
    ASSERT_EQ(bytes[bytes.size() - 34], 1);
    struct sCase {
        uint8_t strategy;
        uint8_t stitchStrategy;
        int32_t irFilter;
    };
    // Strategy 1 is the known form and reads the stored filter 2. For 7 and 255 the recipe becomes
    // the default with strategy 25, and the filter becomes 1 although the last byte still says 2.
    for (const sCase& c : {sCase{1, 1, 2}, sCase{7, 25, 1}, sCase{255, 25, 1}}) {
        bytes[bytes.size() - 34] = c.strategy;
        CRawCaptureInfo back;
        // Reads through the class directly, because the helper would fail a record that is not
        // read to its end.
        auto stream = Over(bytes);
        back.Read(*stream);
        // An unknown recipe is read no further than its strategy byte.
        EXPECT_EQ(stream->GetPosition(), c.strategy == 1 ? bytes.size() : bytes.size() - 33) << int(c.strategy);
        EXPECT_EQ(back.GetStitchRecipe().stitchStrategy, c.stitchStrategy) << int(c.strategy);
        EXPECT_EQ(back.GetIRFilter(), c.irFilter) << int(c.strategy);
    }
    EXPECT_TRUE(lgtest::LogContains("unknown stitch recipe: IR filter 1 taken"));
}

}  // namespace
