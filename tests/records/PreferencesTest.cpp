// The preference record: what an empty store and the older stored forms load as, what is
// written, the folder lists, and the camera tuning record beside it.
#include "core/records/Preferences.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/records/CameraPreferences.h"
#include "core/records/RecordServices.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "platform/plist/PropertyList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using PropertyList::Value;

// A colour subsystem that answers every gain triple with 6100 K and offset -0.01 (tint 30).
class CFixedTemperatureService : public CWhiteBalanceService {
public:
    bool GetWhiteBalancePreset(int32_t, double&, int32_t&) const override { return false; }
    // The leading colons pick the free function; without them the member would call itself without
    // end.
    double TintToUvOffset(int32_t tint) const override { return ::TintToUvOffset(tint); }
    bool CalculateGainsFromTemperature(uint32_t, int32_t, double, double, double[3]) const override { return false; }
    bool CalculateTemperatureFromGains(int32_t setup, int32_t variant, const double[3], double& kelvin,
                                       double& tintOffset, bool final) const override
    {
        // Answers only for these exact arguments. If loading passed others, the conversion would
        // count as failed, the temperature would stay 0 and the load case for gains would fail.
        if (setup != 4 || variant != 1 || !final)
            return false;
        kelvin = 6100.0;
        tintOffset = -0.01;
        return true;
    }
};

// Builds a dictionary value from key and value pairs. Entries are assigned one by one, so a key
// given twice keeps its last value.
Value Dictionary(std::initializer_list<std::pair<const char*, Value>> entries)
{
    Value dict = Value::NewDictionary();
    for (const auto& [key, value] : entries)
        (*dict.AsDictionary())[key] = value;
    return dict;
}

Value Array(std::initializer_list<Value> items)
{
    Value array = Value::NewArray();
    for (const Value& item : items)
        array.AsArray()->push_back(item);
    return array;
}

// Builds one stored neutralization entry. A temperature of 0 stands for an unknown one and gets
// tint 0; another temperature gets tint -7. "Normalized" is false in both, so a true flag after
// loading can only come from the conversion.
Value Neutralization(const char* name, double red, int32_t temperature)
{
    return Dictionary({{"Name", Value::String(name)},
                       {"Gain", Array({Value::Real(red), Value::Real(1.0), Value::Real(1.5)})},
                       {"Normalized", Value::Boolean(false)},
                       {"Temperature", Value::Integer(temperature)},
                       {"Tint", Value::Integer(temperature != 0 ? -7 : 0)}});
}

// Asks the same global factory as the running program would, and gives an empty text when none has
// been created.
std::string ExpectedIconFileName()
{
    return gMessageFactory != nullptr ? gMessageFactory->GetMessage("Prefixes", 8) : std::string();
}

// One row of the load table: the raw values put into the store, and the checks run on the record
// after it has read them.
struct sLoadCase {
    const char* name;
    std::vector<std::pair<const char*, Value>> stored;
    std::function<void(CPreferences&)> check;
};

// "é" is two bytes: after "xx", the 127th of them lies across the 255-byte limit.
std::string LongByline()
{
    std::string text = "xx";
    for (int i = 0; i < 150; ++i)
        text += "\xC3\xA9";
    return text;
}

// The table is built on the first call and then kept, so the returned reference stays valid for
// the whole run.
const std::vector<sLoadCase>& LoadCases()
{
    static const std::vector<sLoadCase> cases = {
        {"empty store",
         {},
         [](CPreferences& p) {
             // Keys read without a presence test take the empty value of their type.
             EXPECT_EQ(p.GetFlashDelay(), 0);
             // The constructor's defaults do not survive here: the read assigns these settings
             // even when the store has no such key.
             EXPECT_EQ(p.GetCameraType(), 0u);
             EXPECT_FALSE(p.GetControlCamera());
             EXPECT_EQ(p.GetGridLines(), 0);
             EXPECT_EQ(p.GetProcessWorkflow(), 0);
             EXPECT_FALSE(p.GetHWIncludeTransferred());
             EXPECT_EQ(p.GetPickerSize(), 0);
             for (int32_t list = 0; list < 4; ++list)
                 EXPECT_EQ(p.GetLastRecent(list), 0) << list;
             // A new record holds -1 for an unknown temperature, but reading a store without the
             // key turns that into 0.
             EXPECT_EQ(p.GetColorTemperature(), 0);
             EXPECT_EQ(p.GetIconFileName(), "");
             // Keys tested for presence keep their defaults.
             EXPECT_EQ(p.GetGradationLines(), 4);
             // The setting is an index, not a size: 2 means 1250 pixels and 3 means 1500, while an
             // index out of range such as 7 falls back to 1000.
             EXPECT_EQ(p.GetNewPreviewSize25(), 2);
             EXPECT_EQ(p.GetPreviewSizePixels(), 1250);
             EXPECT_TRUE(p.GetShowCaptures());
             EXPECT_TRUE(p.GetAutoCropZRM());
             EXPECT_TRUE(p.GetUseLensCorrection());
             EXPECT_EQ(p.GetCaptureISO(), 50);
             EXPECT_EQ(p.GetAdjustmentsFlow(), 2);
             EXPECT_EQ(p.GetJPEGQuality(), -1);
             EXPECT_EQ(p.GetLiveVideoOverviewAperture(), 65536);
             EXPECT_EQ(p.GetCaptureJobName(), u"Job");
             EXPECT_EQ(p.GetGridColor(), CRGBPixel(3200, 3200, 3200));
             EXPECT_EQ(p.GetCropMaskColor(), CRGBPixel(63736, 63736, 63736));
             EXPECT_EQ(p.GetNeutralizationCount(), 0u);
             EXPECT_FALSE(p.HasCaptureSequence());
         }},
        {"PreviewSize without NewPreviewSize25",
         {{"PreviewSize", Value::Integer(1)}},
         [](CPreferences& p) { EXPECT_EQ(p.GetPreviewSizePixels(), 1000); }},
        {"NewPreviewSize25 wins over PreviewSize",
         {{"PreviewSize", Value::Integer(1)}, {"NewPreviewSize25", Value::Integer(3)}},
         [](CPreferences& p) { EXPECT_EQ(p.GetPreviewSizePixels(), 1500); }},
        {"NewPreviewSize25 out of range",
         {{"NewPreviewSize25", Value::Integer(7)}},
         [](CPreferences& p) { EXPECT_EQ(p.GetPreviewSizePixels(), 1000); }},
        {"GradationLines 10 kept", {{"GradationLines", Value::Integer(10)}},
         [](CPreferences& p) { EXPECT_EQ(p.GetGradationLines(), 10); }},
        {"GradationLines 6 becomes 4", {{"GradationLines", Value::Integer(6)}},
         [](CPreferences& p) { EXPECT_EQ(p.GetGradationLines(), 4); }},
        {"MeasureUnit 3 reads as 0",
         {{"MeasureUnit", Value::Integer(3)}},
         [](CPreferences& p) {
             double factor = 0;
             EXPECT_EQ(p.GetMeasureUnit(), 0);
             // The unknown unit 3 was replaced by 0 on loading, so the factor is the plain 1.0 and
             // the call reports true.
             EXPECT_TRUE(p.GetMeasureUnitFactor(factor));
             EXPECT_EQ(factor, 1.0);
         }},
        {"MeasureUnit 2",
         {{"MeasureUnit", Value::Integer(2)}},
         [](CPreferences& p) {
             double factor = 0;
             // The result is false and yet the factor is filled in with 2.54, so a caller must not
             // take false to mean that the factor was left alone.
             EXPECT_FALSE(p.GetMeasureUnitFactor(factor));
             EXPECT_EQ(factor, 2.54);
         }},
        {"old job name",
         {{"Scan3fLivePreferences", Dictionary({{"JobName", Value::String("Shoot 12")}})}},
         [](CPreferences& p) { EXPECT_EQ(p.GetCaptureJobName(), u"Shoot 12"); }},
        {"old empty job name keeps the default",
         {{"Scan3fLivePreferences", Dictionary({{"JobName", Value::String("")}})}},
         [](CPreferences& p) { EXPECT_EQ(p.GetCaptureJobName(), u"Job"); }},
        {"CaptureJobName wins over the old one",
         {{"CaptureJobName", Value::String("Now")},
          {"Scan3fLivePreferences", Dictionary({{"JobName", Value::String("Then")}})}},
         [](CPreferences& p) { EXPECT_EQ(p.GetCaptureJobName(), u"Now"); }},
        {"neutralizations with and without temperature",
         {{"Neutralizations", Array({Neutralization("gains", 2.0, 0), Neutralization("kelvin", 1.2, 4300)})}},
         [](CPreferences& p) {
             // Fatal, because the entries are dereferenced below without another test.
             ASSERT_EQ(p.GetNeutralizationCount(), 2u);
             std::optional<CNeutralization> gains = p.GetNeutralization(0);
             // The entry was stored with temperature 0, so loading asks the colour service, which
             // answers 6100 K and offset -0.01; the offset becomes tint 0.01 * 3000 = 30. The
             // entry is then marked normalized while its gains stay as stored.
             EXPECT_EQ(gains->Temperature, 6100);
             EXPECT_EQ(gains->Tint, 30);
             EXPECT_TRUE(gains->Normalized);
             EXPECT_EQ(gains->Gain[0], 2.0);
             std::optional<CNeutralization> kelvin = p.GetNeutralization(1);
             // A stored temperature is taken as it is: the service is not used, so the tint and
             // the flag also keep their stored values.
             EXPECT_EQ(kelvin->Temperature, 4300);
             EXPECT_EQ(kelvin->Tint, -7);
             EXPECT_FALSE(kelvin->Normalized);
             // An index past the end gives an empty optional, not a default entry.
             EXPECT_FALSE(p.GetNeutralization(2).has_value());
         }},
        {"byline cut inside a two-byte character",
         {{"Byline", Value::String(LongByline())}, {"Copyright", Value::String(std::string(300, 'c'))}},
         [](CPreferences& p) {
             // The two leading letters and 126 accented ones fill 2 + 252 = 254 bytes. Byte 255
             // would be the first half of the next letter, so that letter is dropped whole and the
             // text remains valid UTF-8.
             EXPECT_EQ(p.GetByline(), LongByline().substr(0, 254));
             // With one byte per letter the cut falls exactly on the limit of 255.
             EXPECT_EQ(p.GetCopyright(), std::string(255, 'c'));
         }},
        {"UseLensCorrection read back", {{"UseLensCorrection", Value::Boolean(false)}},
         [](CPreferences& p) { EXPECT_FALSE(p.GetUseLensCorrection()); }},
        {"narrowed numbers",
         {{"PickerSize", Value::Integer(130)}, {"FlashDelay", Value::Integer(70000)},
          {"CameraType", Value::Integer(-1)}},
         [](CPreferences& p) {
             // Numbers too large for their field wrap and are not clamped: 130 in eight signed
             // bits is 130 - 256 = -126.
             EXPECT_EQ(p.GetPickerSize(), -126);
             EXPECT_EQ(p.GetFlashDelay(), 70000 - 65536);
             EXPECT_EQ(p.GetCameraType(), 0xFFFFFFFFu);
         }},
        {"values of the wrong type fall back as absent",
         {{"CaptureISO", Value::String("400")},
          {"ShowCaptures", Value::Integer(0)},
          {"ControlCamera", Value::String("yes")},
          {"GridColor", Value::Integer(5)},
          {"Byline", Value::Integer(5)},
          {"CaptureSequence", Array({})},
          {"Neutralizations", Array({Value::Integer(3), Neutralization("only", 1.0, 5000), Value::String("x")})}},
         [](CPreferences& p) {
             EXPECT_EQ(p.GetCaptureISO(), 50);
             // The stored integer 0 is not accepted as a boolean, so the default true remains;
             // treating it as a flag would give false.
             EXPECT_TRUE(p.GetShowCaptures());
             // This key has no default to fall back on, so a wrong type gives false just as an
             // absent key does.
             EXPECT_FALSE(p.GetControlCamera());
             EXPECT_EQ(p.GetGridColor(), CRGBPixel(3200, 3200, 3200));
             EXPECT_EQ(p.GetByline(), "");
             EXPECT_FALSE(p.HasCaptureSequence());
             // Items that are not dictionaries are skipped without leaving gaps, so the middle one
             // of the three ends up at index 0.
             ASSERT_EQ(p.GetNeutralizationCount(), 1u);
             EXPECT_EQ(p.GetNeutralization(0)->Name, "only");
         }},
        {"capture sequence held as its own copy",
         {{"CaptureSequence", Dictionary({{"Steps", Value::Integer(3)}})}},
         [](CPreferences& p) {
             // The caller owns the returned coder. A record without a sequence has none to hand
             // out, hence the test for null before it is used.
             std::unique_ptr<CKeyCoder> sequence = p.CopyCaptureSequence();
             ASSERT_NE(sequence, nullptr);
             EXPECT_EQ(sequence->GetInt("Steps"), 3);
         }},
    };
    return cases;
}

TEST(Preferences, LoadRules)
{
    // The service is global to the process. It is taken out again after the loop so that other
    // tests do not convert temperatures by accident; a fatal assertion inside a check leaves only
    // that lambda, so the removal is still reached.
    SetWhiteBalanceService(std::make_shared<CFixedTemperatureService>());
    for (const sLoadCase& c : LoadCases()) {
        SCOPED_TRACE(c.name);
        CKeyCoderMac coder;
        // Storing raw values instead of calling the typed setters is what lets the table hold
        // values of the wrong type.
        for (const auto& [key, value] : c.stored)
            coder.SetValue(key, value);
        CPreferences preferences;
        // Gives the record an old value before it loads. The case with wrong types expects an
        // empty byline, which shows that a refused value clears the field and does not leave the
        // earlier text.
        preferences.SetByline("left over");
        preferences.ReadKeys(coder);
        c.check(preferences);
    }
    SetWhiteBalanceService(nullptr);
}

TEST(Preferences, NeutralizationWithoutConversionKeepsItsValues)
{
    // Set here explicitly, so the result does not depend on what ran before. Without a service the
    // entry must still be loaded, with its gains intact, temperature 0 and the flag false.
    SetWhiteBalanceService(nullptr);
    CKeyCoderMac coder;
    coder.SetValue("Neutralizations", Array({Neutralization("gains", 2.0, 0)}));
    CPreferences preferences;
    preferences.ReadKeys(coder);
    std::optional<CNeutralization> entry = preferences.GetNeutralization(0);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->Temperature, 0);
    EXPECT_FALSE(entry->Normalized);
    EXPECT_EQ(entry->Gain[0], 2.0);
}

TEST(Preferences, WrittenKeysReadBack)
{
    CPreferences written;
    written.SetCameraType(109);
    written.SetCameraGains(1.5, 1.0, 2.25);
    written.SetCaptureISO(400);
    written.SetSelectedDevice(CDeviceID(9, 2));
    written.SetColorTemperature(50000);
    written.SetJPEGQuality(-3);
    written.SetCurrentSetup(u"Studio", true);
    written.SetGridColor(CRGBPixel(1, 2, 3));
    written.AppendNeutralization(CNeutralization("daylight", true, 1.9, 1.0, 1.4));
    auto sequence = std::make_unique<CKeyCoderMac>();
    sequence->SetInt("Shots", 4);
    // Ownership of the coder moves into the record, so the local pointer must not be used
    // afterwards.
    written.SetCaptureSequence(std::move(sequence));
    written.SetPerCameraValue(110, 7);

    CKeyCoderMac coder;
    written.WriteKeys(coder);
    EXPECT_EQ(coder.GetInt("streamableVersion"), 37);
    // The two older forms are understood when loading but no longer written; the settings go out
    // under their newer keys only.
    EXPECT_FALSE(coder.HasKey("PreviewSize"));
    EXPECT_FALSE(coder.HasKey("Scan3fLivePreferences"));
    EXPECT_EQ(coder.GetValueType("GridColor"), 4);

    CPreferences read;
    read.ReadKeys(coder);
    EXPECT_EQ(read.GetStoredVersion(), 37);
    EXPECT_EQ(read.GetCameraType(), 109u);
    double r = 0, g = 0, b = 0;
    read.GetCameraGains(r, g, b);
    EXPECT_EQ(r, 1.5);
    EXPECT_EQ(b, 2.25);
    EXPECT_EQ(read.GetCaptureISO(), 400);
    EXPECT_EQ(read.GetSelectedDevice().GetKind(), 9);
    EXPECT_EQ(read.GetSelectedDevice().GetIndex(), 2);
    EXPECT_EQ(read.GetColorTemperature(), 50000);  // not cut to 16 bits
    EXPECT_EQ(read.GetJPEGQuality(), -3);
    std::u16string setup;
    // Starts as the opposite of the expected value, so the check below proves that the call filled
    // it in.
    bool userDefined = false;
    read.GetCurrentSetup(setup, userDefined);
    EXPECT_EQ(setup, u"Studio");
    EXPECT_TRUE(userDefined);
    EXPECT_EQ(read.GetGridColor(), CRGBPixel(1, 2, 3));
    ASSERT_EQ(read.GetNeutralizationCount(), 1u);
    EXPECT_EQ(read.GetNeutralization(0)->Name, "daylight");
    EXPECT_EQ(read.CopyCaptureSequence()->GetInt("Shots"), 4);
    // Run-time values are never stored.
    EXPECT_EQ(read.GetPerCameraValue(110), -1);
}

TEST(Preferences, UnknownTemperatureAndEmptyListsLeaveTheEntries)
{
    // The temperature entry belongs to the control panel too: a record without a known
    // temperature must not overwrite it, and emptied lists must not come back.
    CKeyCoderMac coder;
    coder.SetInt("ColorTemperature", 5500);
    coder.SetValue("Neutralizations", Array({Neutralization("old", 1.0, 5000)}));
    coder.SetValue("CaptureSequence", Dictionary({{"Shots", Value::Integer(2)}}));
    CPreferences preferences;  // temperature -1
    // Writing goes into a store that already has entries. Leaving out the two empty settings would
    // not be enough: the old entries would remain and be loaded next time, so their keys have to
    // be removed.
    preferences.WriteKeys(coder);
    EXPECT_EQ(coder.GetInt("ColorTemperature"), 5500);
    EXPECT_FALSE(coder.HasKey("Neutralizations"));
    EXPECT_FALSE(coder.HasKey("CaptureSequence"));
}

TEST(Preferences, FolderLists)
{
    CPreferences preferences;
    std::vector<std::string> names;
    // Each folder goes into both lists, which shows the limit of ten acting on the recent one
    // alone.
    for (int i = 0; i < 11; ++i) {
        std::string name = "/recent/" + std::to_string(i);
        names.push_back(name);
        int32_t index = preferences.AddListFolder(
            CPreferences::kRecentGroup,
            std::make_unique<CFileSpecPersistentMac>(CFileSpec(name.c_str(), CFileSpec::kReadWrite)),
            CPreferences::kCaptureList);
        // The returned index is the place of the new entry. It rises from 0 to 9, and the eleventh
        // call gives 9 again because the front entry was dropped to make room.
        EXPECT_EQ(index, std::min(i, 9)) << i;
        preferences.AddListFolder(
            CPreferences::kFavoriteGroup,
            std::make_unique<CFileSpecPersistentMac>(CFileSpec(name.c_str(), CFileSpec::kReadWrite)),
            CPreferences::kCaptureList);
    }
    // The eleventh recent folder dropped the oldest; favourites grow without limit.
    ASSERT_EQ(preferences.GetListFolderCount(CPreferences::kRecentGroup, CPreferences::kCaptureList), 10u);
    EXPECT_EQ(preferences.GetListFolder(0, CPreferences::kCaptureList, 0)->GetFullPath(), names[1]);
    EXPECT_EQ(preferences.GetListFolderCount(CPreferences::kFavoriteGroup, CPreferences::kCaptureList), 11u);

    // The front entry goes to the end, so the order is now 2 to 10 followed by 1.
    preferences.MoveListFolder(0, CPreferences::kCaptureList, 0, 9);
    EXPECT_EQ(preferences.GetListFolder(0, CPreferences::kCaptureList, 9)->GetFullPath(), names[1]);
    preferences.MoveListFolder(0, CPreferences::kCaptureList, -1, 0);  // ignored
    // The argument order differs between calls: here the index comes before the list, while
    // GetListFolder takes the list first. All are plain integers, so the compiler does not notice
    // a swap.
    preferences.RemoveListFolder(0, 20, CPreferences::kCaptureList);  // past the end: ignored
    // Removes folder 2, which had moved to the front, so folder 3 follows it there.
    preferences.RemoveListFolder(0, 0, CPreferences::kCaptureList);
    EXPECT_EQ(preferences.GetListFolder(0, CPreferences::kCaptureList, 0)->GetFullPath(), names[3]);
    // Index -1 empties the whole list here, whereas a move from -1 is ignored.
    preferences.RemoveListFolder(1, -1, CPreferences::kCaptureList);
    EXPECT_EQ(preferences.GetListFolderCount(1, CPreferences::kCaptureList), 0u);
    // An unknown group, and below it an unknown list, is refused with -1 and nothing is added.
    EXPECT_EQ(preferences.AddListFolder(2, std::make_unique<CFileSpecPersistentMac>(), 0), -1);
    EXPECT_EQ(preferences.AddListFolder(0, std::make_unique<CFileSpecPersistentMac>(), 5), -1);
}

TEST(Preferences, FindListFolderNeedsAResolvingFolder)
{
    // HOME has to be set, since a string may not be built from the null pointer getenv returns
    // otherwise.
    std::string folder = std::string(std::getenv("HOME")) + "/find";
    std::filesystem::create_directories(folder);
    CPreferences preferences;
    // The folder that does not exist goes in first, so finding the real one at index 1 also shows
    // that the search passes over entries it cannot resolve.
    preferences.AddListFolder(1, std::make_unique<CFileSpecPersistentMac>(CFileSpec("/gone/away", 3)), 0);
    preferences.AddListFolder(1, std::make_unique<CFileSpecPersistentMac>(CFileSpec(folder.c_str(), 3)), 0);
    CFileSpecPersistentMac wanted(CFileSpec(folder.c_str(), 3));
    EXPECT_EQ(preferences.FindListFolder(1, wanted, 0), 1);
    CFileSpecPersistentMac missing(CFileSpec("/gone/away", 3));
    // The same path is in the list, but a folder that does not resolve matches nothing.
    EXPECT_EQ(preferences.FindListFolder(1, missing, 0), -1);
}

TEST(Preferences, VisitListFoldersWalksTheRecordsOwnEntries)
{
    std::string folder = std::string(std::getenv("HOME")) + "/visit";
    std::string gone = std::string(std::getenv("HOME")) + "/visit-gone";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(gone);
    CPreferences preferences;
    preferences.AddListFolder(0, std::make_unique<CFileSpecPersistentMac>(CFileSpec(folder.c_str(), 3)), 4);
    preferences.AddListFolder(0, std::make_unique<CFileSpecPersistentMac>(CFileSpec(gone.c_str(), 3)), 4);
    // Removed only after it was added: both entries start out with an existing folder, and the
    // second one can no longer be resolved when the visitor reaches it.
    std::filesystem::remove(gone);
    std::vector<std::pair<size_t, CFileSpecPersistentMac*>> seen;
    // The visitor gets a reference to the stored entry, so what it does to the entry changes the
    // record itself.
    preferences.VisitListFolders(0, 4, [&](size_t index, CFileSpecPersistentMac& entry) {
        // The lock is recursive: the record can be read from inside.
        EXPECT_EQ(preferences.GetListFolderCount(0, 4), 2u);
        entry.Resolve();
        seen.emplace_back(index, &entry);
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 0u);
    EXPECT_EQ(seen[1].first, 1u);
    // Resolved in place: the record's own entries changed, not copies.
    EXPECT_EQ(preferences.GetListFolder(0, 4, 0)->GetFullPath(), folder);
    // The failed Resolve leaves a lasting mark on the stored entry: it reports itself unresolved
    // and its path is empty.
    EXPECT_TRUE(preferences.GetListFolder(0, 4, 1)->IsUnresolved());
    EXPECT_EQ(preferences.GetListFolder(0, 4, 1)->GetFullPath(), "");
    size_t calls = 0;
    // Groups 2 and -1 and list 5 do not exist, and nothing was added to the last pair. In each
    // case the visitor is simply not called.
    for (auto [group, list] : {std::pair{2, 0}, std::pair{-1, 0}, std::pair{0, 5}, std::pair{1, 4}})
        preferences.VisitListFolders(group, list, [&](size_t, CFileSpecPersistentMac&) { ++calls; });
    EXPECT_EQ(calls, 0u);
}

TEST(Preferences, RunTimeValuesAndTexts)
{
    CPreferences preferences;
    // Camera 255 shares its place with camera 99, as the read below shows. Otherwise the table
    // runs from 99 to 123, so 98 and 124 are the nearest values outside it.
    preferences.SetPerCameraValue(255, 12);
    preferences.SetPerCameraValue(123, 5);
    preferences.SetPerCameraValue(124, 9);  // outside the table: ignored
    preferences.SetPerCameraValue(98, 9);
    EXPECT_EQ(preferences.GetPerCameraValue(99), 12);
    EXPECT_EQ(preferences.GetPerCameraValue(123), 5);
    EXPECT_EQ(preferences.GetPerCameraValue(124), -1);
    // A null text is allowed and counts as an empty one.
    preferences.SetIconFileName(nullptr);
    EXPECT_EQ(preferences.GetIconFileName(), "");
    preferences.SetCurrentSetup(std::string("Plain"), false);
    std::string setup;
    bool userDefined = true;
    preferences.GetCurrentSetup(setup, userDefined);
    EXPECT_EQ(setup, "Plain");
    EXPECT_FALSE(userDefined);
    // Setting index 3 in an empty list extends it to four entries. The three in between are
    // default ones with gains of 1.0.
    preferences.SetNeutralization(3, CNeutralization("far"));
    ASSERT_EQ(preferences.GetNeutralizationCount(), 4u);
    EXPECT_EQ(preferences.GetNeutralization(1)->Gain[1], 1.0);
    // Past the end, so nothing happens. The next call removes the first entry and moves "far" from
    // index 3 to 2.
    preferences.RemoveNeutralization(9);
    preferences.RemoveNeutralization(0);
    EXPECT_EQ(preferences.GetNeutralization(2)->Name, "far");
}

TEST(Preferences, ShippedTextsNameTheDefaults)
{
    // Created before the record, so that the default texts can come from the factory.
    CreateMessageFactory();
    CPreferences preferences;
    std::u16string setup;
    bool userDefined = true;
    preferences.GetCurrentSetup(setup, userDefined);
    EXPECT_EQ(setup, u"Initial setup");
    EXPECT_EQ(preferences.GetCaptureJobName(), u"Job");
    EXPECT_EQ(preferences.GetIconFileName(), ExpectedIconFileName());
    // Needed beside the comparison above, which would also hold if both texts were empty.
    EXPECT_FALSE(preferences.GetIconFileName().empty());
    EXPECT_EQ(gMessageFactory->GetMessage("Locations", 9), "Lumigrade Captures");
}

// Camera and capture threads write single settings while the main thread reads texts and
// lists; run under ThreadSanitizer this shows the record needs no outside lock.
TEST(Preferences, SettingsFromManyThreads)
{
    CPreferences preferences;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are still running.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                preferences.SetCaptureISO(50 + i);
                preferences.SetCameraGains(t, i, 1.0);
                preferences.SetCaptureShutterText("1/" + std::to_string(i));
                // Each thread has a camera of its own, 99 to 102, while the other three settings
                // are shared by all four. The counter ends at 1999 and fits in 16 bits.
                preferences.SetPerCameraValue(99 + static_cast<uint32_t>(t), static_cast<int16_t>(i));
            }
        });
    }
    std::thread reader([&] {
        while (!stop) {
            // A new coder for each round is touched by this thread alone, so the preference record
            // is what the threads share.
            CKeyCoderMac coder;
            preferences.WriteKeys(coder);
            (void)preferences.GetCaptureShutterText();
        }
    });
    for (std::thread& writer : writers)
        writer.join();
    // Set only after the writers have finished, so the reader keeps going for as long as they
    // write; joining the reader first would wait for ever.
    stop = true;
    reader.join();
    // Each thread stores 2049 as its last ISO value, so whichever of them writes last, the result
    // is the same.
    EXPECT_EQ(preferences.GetCaptureISO(), 50 + 1999);
}

TEST(Neutralization, KeyedForm)
{
    // All fields start with values unlike the empty ones, to show which are reset by an empty
    // store: the name and the flag are, the gains are not.
    CNeutralization read("kept", true, 3.0, 4.0, 5.0);
    CKeyCoderMac empty;
    read.ReadKeys(empty);
    EXPECT_EQ(read.Name, "");
    EXPECT_FALSE(read.Normalized);
    EXPECT_EQ(read.Gain[2], 5.0);  // a missing "Gain" keeps the gains

    CKeyCoderMac longer;
    longer.SetValue("Gain", Array({Value::Real(1), Value::Real(2), Value::Real(3), Value::Real(4), Value::Real(5)}));
    read.ReadKeys(longer);
    // The first three values are taken and the two extra ones ignored, so a longer array cannot
    // write past the three gains.
    EXPECT_EQ(read.Gain[0], 1.0);
    EXPECT_EQ(read.Gain[2], 3.0);

    CNeutralization written("tungsten", true, 1.1, 1.0, 2.2);
    written.Temperature = 3200;
    written.Tint = -12;
    CKeyCoderMac coder;
    written.WriteKeys(coder);
    EXPECT_FALSE(coder.HasKey("streamableVersion"));
    CNeutralization back;
    back.ReadKeys(coder);
    EXPECT_EQ(back.Name, "tungsten");
    EXPECT_TRUE(back.Normalized);
    EXPECT_EQ(back.Gain[2], 2.2);
    EXPECT_EQ(back.Temperature, 3200);
    EXPECT_EQ(back.Tint, -12);
}

TEST(Neutralization, XMLReadByPlistlib)
{
    InitStreamFactory();
    // The quotes and angle brackets must be escaped in the XML, or the parser would take "<2>" for
    // a tag.
    CNeutralization written("studio \"north\" <2>", true, 2.5, 1.0, 0.75);
    written.Temperature = 5600;
    written.Tint = 7;
    CKeyCoderMac coder;
    written.WriteKeys(coder);
    CStreamDirectMemory stream(nullptr, 4096);
    ASSERT_EQ(coder.WriteToStream(stream, false), 0);
    // The position after writing is the length of the text, so it has to be read before the stream
    // is rewound on the next line.
    std::string bytes(stream.GetPosition(), '\0');
    stream.SetPosition(0);
    stream.ReadBytes(bytes.data(), bytes.size());
    lgtest::TempFolder folder;
    const std::string path = folder / "neutralization.plist";
    lgtest::WriteFile(path, bytes);
    // The last printed line checks types, since Python treats 1 and 1.0 as equal: the gain 1.0
    // must be stored as a real and the temperature as an integer.
    lgtest::WriteFile(folder / "read.py",
                      "import plistlib,sys\n"
                      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                      "print(sorted(d.keys()))\n"
                      "print(repr(d['Name']), d['Gain'], d['Normalized'], d['Temperature'], d['Tint'])\n"
                      "print(all(type(g) is float for g in d['Gain']), type(d['Temperature']).__name__)\n");
    const lgtest::CommandResult result = lgtest::RunCommand("python3 '" + folder / "read.py" + "' '" + path + "'");
    ASSERT_EQ(result.status, 0) << result.output;
    // Python puts the name in single quotes because it contains double ones.
    EXPECT_EQ(result.output, "['Gain', 'Name', 'Normalized', 'Temperature', 'Tint']\n"
                             "'studio \"north\" <2>' [2.5, 1.0, 0.75] True 5600 7\n"
                             "True int\n");
}

TEST(Neutralization, DamagedValuesReadAsAbsent)
{
    // Values of another type read as absent; "Gain" takes at most three values and a shorter
    // array leaves the remaining gains as they were.
    struct Case {
        const char* what;
        Value gain;
        // The entry starts with gains 1, 2, 3, so those numbers in the expected column mean "left
        // alone". Items are judged one at a time: in the last case the text and the flag are
        // passed over and only the middle gain becomes 5. Integers count as numbers.
        double expected[3];
    } cases[] = {
        {"two values", Array({Value::Real(4), Value::Real(5)}), {4, 5, 3}},
        {"five values", Array({Value::Real(4), Value::Real(5), Value::Real(6), Value::Real(7), Value::Real(8)}), {4, 5, 6}},
        {"integers", Array({Value::Integer(4), Value::Integer(5), Value::Integer(6)}), {4, 5, 6}},
        {"empty", Array({}), {1, 2, 3}},
        {"a string", Value::String("1 2 3"), {1, 2, 3}},
        {"texts inside", Array({Value::String("x"), Value::Real(5), Value::Boolean(true)}), {1, 5, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKeyCoderMac coder;
        coder.SetValue("Gain", c.gain);
        coder.SetValue("Name", Value::Integer(12));
        coder.SetValue("Normalized", Value::String("yes"));
        coder.SetValue("Temperature", Value::String("5600"));
        coder.SetValue("Tint", Array({Value::Integer(3)}));
        CNeutralization entry("old", true, 1, 2, 3);
        entry.Temperature = 4000;
        entry.Tint = 9;
        // Unusable values are not an error; the read still reports 0.
        EXPECT_EQ(entry.ReadKeys(coder), 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(entry.Gain[i], c.expected[i]) << i;
        // The entry began with a name, a true flag, 4000 and 9, so the empty values here were set
        // by the read. Only the gains keep what they had.
        EXPECT_EQ(entry.Name, "");
        EXPECT_FALSE(entry.Normalized);
        EXPECT_EQ(entry.Temperature, 0);
        EXPECT_EQ(entry.Tint, 0);
    }
}

TEST(Neutralization, SliderAndTintArithmetic)
{
    struct sStep {
        double kelvin;
        int32_t step;
    };
    // The slider gets coarser upwards: 50 K a step up to 8000, 100 K up to 10000, 1000 K up to
    // 20000, then 5000 K up to 50000. So 5500 K is 3500 / 50 = step 70. Halfway values round up,
    // as 2025 K gives step 1, and temperatures outside the range stop at 0 or 156.
    for (const sStep& c : std::vector<sStep>{{1000, 0},  {2000, 0},   {2025, 1},    {5500, 70},    {8000, 120},
                                             {9000, 130}, {10000, 140}, {20000, 150}, {50000, 156}, {90000, 156}})
        EXPECT_EQ(StepFromColorTemperature(c.kelvin), c.step) << c.kelvin;
    // The opposite direction also clamps: step -5 gives 2000 K and step 400 gives 50000 K.
    for (const sStep& c : std::vector<sStep>{{2000, -5}, {2000, 0}, {2050, 1}, {8000, 120}, {8100, 121},
                                             {10000, 140}, {11000, 141}, {25000, 151}, {50000, 156}, {50000, 400}})
        EXPECT_EQ(ColorTemperatureFromStep(c.step), c.kelvin) << c.step;
    // Each step must survive the trip to a temperature and back, or a slider would move when its
    // own value is set again.
    for (int32_t step = 0; step <= 156; ++step)
        EXPECT_EQ(StepFromColorTemperature(ColorTemperatureFromStep(step)), step);

    EXPECT_DOUBLE_EQ(TintToUvOffset(30), -0.01);
    EXPECT_EQ(UvOffsetToTint(-0.01), 30);
    // The tint is the offset times -3000, limited to 150 either way: 0.1 would give -300 and is
    // cut to -150.
    EXPECT_EQ(UvOffsetToTint(0.1), -150);
    EXPECT_EQ(UvOffsetToTint(-1.0), 150);
    EXPECT_EQ(UvOffsetToTint(-0.5 / 3000.0), 1);  // half away from zero
    EXPECT_EQ(UvOffsetToTint(0.5 / 3000.0), -1);
    // Not a number compares false with both limits, so clamping alone would not catch it; the
    // result has to be 0.
    EXPECT_EQ(UvOffsetToTint(std::nan("")), 0);
}

TEST(CameraPreferences, DefaultsAndTheirTest)
{
    CCameraPreferences tuning;
    EXPECT_FLOAT_EQ(tuning.isoGainDivisor, 1.1f);
    EXPECT_FLOAT_EQ(tuning.rawBufferTolerance, 0.15f);
    EXPECT_FLOAT_EQ(tuning.rawBufferShare, 0.3f);
    EXPECT_FALSE(tuning.dumpHardwarePreview);
    EXPECT_EQ(tuning.rawCorrectionMask, 0xFFFFFFFFu);
    EXPECT_EQ(tuning.GetClassNumber(), 9);
    EXPECT_EQ(tuning.GetVersion(), 1);
    EXPECT_TRUE(tuning.IsDefault(tuning));
    tuning.isoGainDivisor = 1.2f;
    // The object is compared with itself and the answer is false, so the test is against the fixed
    // defaults and not between the object and its argument.
    EXPECT_FALSE(tuning.IsDefault(tuning));
    tuning.SetDefaults();
    EXPECT_TRUE(tuning.IsDefault(tuning));
    EXPECT_TRUE(tuning.IsSelectedKind(6));
    EXPECT_FALSE(tuning.IsSelectedKind(2));
    EXPECT_TRUE(tuning.IsSelectedLevel(7));
    tuning.SetSelection(false);
    EXPECT_FALSE(tuning.IsSelectedLevel(7));
}

TEST(CameraPreferences, DebugKindsNeedAFileName)
{
    CCameraPreferences tuning;
    // The switch is on but the file has no name, and that alone must keep all eight kinds off.
    tuning.SetDebugFile(CFileSpec(), true);
    for (int32_t kind = 0; kind < 8; ++kind)
        EXPECT_FALSE(tuning.IsDebugKindEnabled(kind)) << kind;
    tuning.SetDebugFile(CFileSpec("/somewhere/debug.txt", CFileSpec::kReadWrite), true);
    std::vector<int32_t> enabled;
    for (int32_t kind = 0; kind < 8; ++kind)
        if (tuning.IsDebugKindEnabled(kind))
            enabled.push_back(kind);
    // With a name, only these four of the eight kinds are enabled.
    EXPECT_EQ(enabled, (std::vector<int32_t>{0, 1, 2, 7}));
    // The second file needs both conditions as well: a name with the switch off enables nothing.
    tuning.SetSecondDebugFile(CFileSpec("/somewhere/second.bin", CFileSpec::kReadWrite), false);
    EXPECT_FALSE(tuning.IsSecondDebugKindEnabled(0));
    tuning.SetSecondDebugFile(CFileSpec("/somewhere/second.bin", CFileSpec::kReadWrite), true);
    EXPECT_TRUE(tuning.IsSecondDebugKindEnabled(2));
    EXPECT_FALSE(tuning.IsSecondDebugKindEnabled(3));
}

TEST(CameraPreferences, AnswersTheCaptureRecordsService)
{
    auto tuning = std::make_shared<CCameraPreferences>();
    tuning->isoGainDivisor = 1.25f;
    SetCameraPreferences(tuning);
    // The same object comes back, not a copy, so later changes to it are seen by those who ask for
    // it.
    EXPECT_EQ(GetCameraPreferences(), tuning);
    ASSERT_NE(GetCameraPreferencesService(), nullptr);
    // The capture side asks through its own interface, and the answer is the isoGainDivisor set
    // above.
    EXPECT_FLOAT_EQ(GetCameraPreferencesService()->GetIso50ReferenceGain(), 1.25f);
    // The record is global to the process, so it is removed again for the tests that follow.
    SetCameraPreferences(nullptr);
}

TEST(CameraPreferences, DebugStreamWritesTheSecondFile)
{
    InitStreamFactory();
    std::string path = std::string(std::getenv("HOME")) + "/second-debug.bin";
    CCameraPreferences tuning;
    tuning.SetSecondDebugFile(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
    ASSERT_TRUE(tuning.OpenDebugStream());
    tuning.WriteDebugStream("abc", 3);
    // A negative length is ignored and does not end the stream, which is still open here.
    tuning.WriteDebugStream("zzz", -1);
    tuning.CloseDebugStream();
    tuning.WriteDebugStream("def", 3);  // closed: nothing
    // Read after closing, so the whole output is in the file. Exactly "abc" means that neither the
    // negative length nor the write after closing added anything.
    EXPECT_EQ(lgtest::ReadFile(path), "abc");
    tuning.SetSecondDebugFile(CFileSpec("/nonexistent-folder/x.bin", CFileSpec::kReadWrite), true);
    // A file that cannot be created is reported by the result, since its folder does not exist.
    EXPECT_FALSE(tuning.OpenDebugStream());
}

}  // namespace
