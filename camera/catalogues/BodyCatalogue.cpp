/*
 * Turns numeric back, sensor, body and adapter codes into names, serial-number texts and yes/no
 * answers, and recognises body codes in text. The rules and lookup keys are fixed here, while most
 * of the wording comes from an sCatalogueData; the overloads without that argument pass on
 * GetCatalogueData(). A text missing from the catalogue becomes an empty string, not an error. For
 * serial numbers, FormatSerialNumber chooses which of two numbers to show and, for many back
 * types, leaves the prefix and sensor letter to FormatBackSerial. The functions keep no changing
 * state between calls, so they need no particular order.
 */
#include "camera/catalogues/BodyCatalogue.h"

#include "camera/catalogues/CataloguePrivate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Keys of the resolution suffixes in the catalogue data. Most sensor types have one suffix;
// some backs carry their own text for the same sensor.
constexpr const char* kSuffixKeys[] = {
    "Sensor4", "Sensor6", "Sensor8", "Sensor9", "Sensor11", "Sensor11Back32And52", "Sensor12And14",
    "Sensor13", "Sensor15", "Sensor15Back51", "Sensor15Back52", "Sensor15Back65And68", "Sensor15Back66",
    "Sensor17", "Sensor17Back51", "Sensor17Back52And62", "Sensor17Back65And68", "Sensor19",
};

// Keys of the serial-number prefixes and the number of letters each has.
struct sPrefixKey {
    const char* key;
    // Letters in the prefix text, not in the key: "Back19" stands for a prefix of one letter.
    size_t letters;
};

// Holds each prefix key that SerialForm can return, and the two must be changed together. The
// one-letter prefixes are those whose serial form adds a sensor letter, so prefix and letter come
// to two letters in either case.
constexpr sPrefixKey kPrefixKeys[] = {
    {"EarlierBackLine", 2}, {"Back19", 1}, {"Back21", 2}, {"Back22", 2}, {"Back23And24And26", 2},
    {"Back25And53", 1}, {"Back27And29", 2}, {"Back27And29Sensor11", 2}, {"Back28", 1}, {"Back30", 1},
    {"Back31And32", 2}, {"Back31And32Sensor11", 2}, {"Back50", 1}, {"Back51And52", 2},
    {"Back51And52Sensor15", 2}, {"Back54And63", 1}, {"Back60", 1}, {"Back61", 2}, {"Back62", 2},
    {"Back64", 1}, {"Back65", 1}, {"Back66", 1}, {"Back68", 1},
};

// The text the Keltra back's serial numbers begin with.
constexpr const char* kKeltraSerialPrefix = "KeltraJQL";

// Returns a reference into the map, or to a static empty string when the key is absent, so the
// result stays valid while the map entry does.
const std::string& Lookup(const std::map<std::string, std::string>& map, const char* key)
{
    static const std::string empty;
    auto it = map.find(key);
    return it == map.end() ? empty : it->second;
}

// Picks the key of the resolution text; null means the name gets no suffix. Back-specific keys
// come before the sensor's general one: sensor 17 gives "Sensor17Back52And62" on back 62 but
// "Sensor17" on back 53. A key added here must also go into kSuffixKeys, or IsResolutionSuffixKey
// will not know it.
const char* SuffixKey(int32_t backType, int32_t sensorType)
{
    switch (sensorType) {
    case 4: return "Sensor4";
    case 6: return backType == 15 || backType == 17 ? nullptr : "Sensor6";
    case 8: return "Sensor8";
    case 9: return "Sensor9";
    case 11: return backType == 32 || backType == 52 ? "Sensor11Back32And52" : "Sensor11";
    case 12: case 14: return "Sensor12And14";
    case 13: return "Sensor13";
    case 15:
        switch (backType) {
        case 51: return "Sensor15Back51";
        case 52: return "Sensor15Back52";
        case 65: case 68: return "Sensor15Back65And68";
        case 66: return "Sensor15Back66";
        default: return "Sensor15";
        }
    case 17:
        switch (backType) {
        case 51: return "Sensor17Back51";
        case 52: case 62: return "Sensor17Back52And62";
        case 65: case 68: return "Sensor17Back65And68";
        default: return "Sensor17";
        }
    case 19: return "Sensor19";
    default: return nullptr;
    }
}

// Back types that may take a name from the catalogue. For others, such as 40, an entry in
// backNames is ignored and the name starts empty.
bool HasBaseName(int32_t backType)
{
    return (backType >= 1 && backType <= 32) || (backType >= 50 && backType <= 54) ||
           (backType >= 60 && backType <= 68) || backType == 100;
}

// Serial letter of a sensor type, '_' outside the table.
char TypeLetter(int32_t sensorType)
{
    // The position in the string is the sensor type: 11 gives H, 13 gives G and 17 gives R. Index
    // 18 would be the terminating zero, so the range check must follow the string's length.
    static constexpr char kLetters[] = "KKKKKKKKKKKHFGFQJR";  // types 0 to 17
    return sensorType >= 0 && sensorType <= 17 ? kLetters[sensorType] : '_';
}

// The alternative serial letter of a sensor type, or the fallback when it has none.
char AlternativeLetter(int32_t sensorType, char fallback)
{
    if (sensorType == 11)
        return 'V';
    if (sensorType == 15 || sensorType == 17)
        return 'S';
    return fallback;
}

// How the letter between prefix and number is chosen; SerialLetter carries out each rule. The
// names with "Or" carry the fallback letter used when the sensor has none of its own.
enum class eLetter { kNone, kAlternativeOrX, kAlternativeOrY, kType, kType12To14OrE };

struct sSerialForm {
    const char* prefixKey = nullptr;  // null: the back type has no serial form
    eLetter letter = eLetter::kNone;
    // Serial 0 then yields an empty text instead of eight zeros. Only the "EarlierBackLine" form
    // sets it.
    bool emptyForZero = false;
};

// Maps a back type to its prefix and letter rule. The sensor changes the prefix in three places
// only: sensor 11 on backs 27, 29, 31 and 32, and sensor 15 on backs 51 and 52. Members left out
// of the braces keep their defaults, so {"Back21"} means no letter and zero shown as digits.
sSerialForm SerialForm(int32_t backType, int32_t sensorType)
{
    switch (backType) {
    case 19: return {"Back19", eLetter::kAlternativeOrX};
    case 21: return {"Back21"};
    case 22: return {"Back22"};
    case 23: case 24: case 26: return {"Back23And24And26"};
    case 25: case 53: return {"Back25And53", eLetter::kAlternativeOrY};
    case 27: case 29: return {sensorType == 11 ? "Back27And29Sensor11" : "Back27And29"};
    case 28: return {"Back28", eLetter::kType12To14OrE};
    case 30: return {"Back30", eLetter::kType};
    case 31: case 32: return {sensorType == 11 ? "Back31And32Sensor11" : "Back31And32"};
    case 50: return {"Back50", eLetter::kType};
    case 51: case 52: return {sensorType == 15 ? "Back51And52Sensor15" : "Back51And52"};
    case 54: case 63: return {"Back54And63", eLetter::kType};
    case 60: return {"Back60", eLetter::kType};
    case 61: return {"Back61"};
    case 62: return {"Back62"};
    case 64: return {"Back64", eLetter::kType};
    case 65: return {"Back65", eLetter::kAlternativeOrY};
    case 66: return {"Back66", eLetter::kType};
    case 68: return {"Back68", eLetter::kAlternativeOrY};
    default:
        if ((backType >= 0 && backType <= 18) || backType == 20 || backType == 33 || backType == 67 ||
            backType == 69 || backType == 100)
            return {"EarlierBackLine", eLetter::kNone, true};
        // Types in the gaps, such as 40 or 55, and negative ones get a null prefixKey, which
        // FormatBackSerial takes as nothing to write.
        return {};
    }
}

// Returns 0 when the serial has no letter, which FormatBackSerial tests before choosing its
// format.
char SerialLetter(eLetter rule, int32_t sensorType)
{
    switch (rule) {
    case eLetter::kAlternativeOrX: return AlternativeLetter(sensorType, 'X');
    case eLetter::kAlternativeOrY: return AlternativeLetter(sensorType, 'Y');
    case eLetter::kType: return TypeLetter(sensorType);
    // Sensors 12, 13 and 14 give F, G and F; the rest give E.
    case eLetter::kType12To14OrE: return sensorType >= 12 && sensorType <= 14 ? TypeLetter(sensorType) : 'E';
    case eLetter::kNone: break;
    }
    return 0;
}

// These must be the codes BodyKindWord has a word for, since MatchesBodyCode passes that word on
// without a null test of its own.
bool IsBodyKind(int32_t bodyCode)
{
    return bodyCode == 125 || bodyCode == 126 || bodyCode == 127 || bodyCode == 250 || bodyCode == 255;
}

// The word a body kind goes by in body texts.
const char* BodyKindWord(int32_t bodyCode)
{
    switch (bodyCode) {
    case 125: return "FLASH SYNC";
    case 126: return "PINHOLE";
    case 127: case 255: return "GENERIC";
    case 250: return "BLACK BOX";
    default: return nullptr;
    }
}

// The make and at least one model must match; an entry with no models matches nothing.
bool MatchesWords(const sBodyWords& words, const char* makeText, const char* modelText)
{
    if (!MatchBodyWord(makeText, words.make.c_str()))
        return false;
    return std::any_of(words.models.begin(), words.models.end(),
                       [&](const std::string& model) { return MatchBodyWord(modelText, model.c_str()); });
}

// Longest make word or model text that body-text recognition keeps.
constexpr size_t kMaxBodyTextPart = 63;

}  // namespace

bool IsResolutionSuffixKey(const std::string& key)
{
    return std::any_of(std::begin(kSuffixKeys), std::end(kSuffixKeys), [&](const char* k) { return key == k; });
}

// Entries have one or two letters, so 0 can only mean that the key is not a prefix key.
size_t SerialPrefixLength(const std::string& key)
{
    for (const sPrefixKey& entry : kPrefixKeys) {
        if (key == entry.key)
            return entry.letters;
    }
    return 0;
}

// Fixed names come first, so a catalogue entry for one of these codes has no effect. An empty
// result means the code has no name at all, as distinct from the codes named "Unknown".
std::string GetCameraBodyName(const sCatalogueData& data, int32_t bodyCode)
{
    switch (bodyCode) {
    case 99: case 136: case 151: case 152: case 201: return "Unknown";
    case 125: return "Flash Sync";
    case 126: return "Pinhole";
    case 127: case 255: return "Generic";
    case 250: return "Black Box";
    case 253: return "LV Special";
    default: break;
    }
    // Codes whose names may come from the catalogue. An entry outside these ranges, such as 160,
    // is never shown, so a new code needs its range widened here as well.
    bool modelRange = (bodyCode >= 100 && bodyCode <= 124) || (bodyCode >= 128 && bodyCode <= 135) ||
                      (bodyCode >= 137 && bodyCode <= 150) || bodyCode == 200;
    if (!modelRange)
        return {};
    auto it = data.bodyNames.find(bodyCode);
    return it == data.bodyNames.end() ? std::string() : it->second;
}

std::string GetCameraBodyName(int32_t bodyCode) { return GetCameraBodyName(GetCatalogueData(), bodyCode); }

// Joins the base name, resolution suffix and multi-shot mark in that order. Back 51 with sensor 15
// gives its catalogue name, the "Sensor15Back51" text and then "MS".
std::string GetBackModelName(const sCatalogueData& data, int32_t backType, int32_t sensorType)
{
    std::string name;
    // With sensor 19, backs 0 and 100 are named after the camera, which must be decided before
    // back 0 turns into "Unknown" below.
    if ((backType == 0 || backType == 100) && sensorType == 19) {
        name = data.sensor19CameraName + Lookup(data.resolutionSuffixes, "Sensor19");
    } else {
        if (backType == 0 || backType == 33 || backType == 69) {
            name = "Unknown";
        } else if (HasBaseName(backType)) {
            auto it = data.backNames.find(backType);
            if (it != data.backNames.end())
                name = it->second;
        }
        // The suffix is added to "Unknown" and to an empty base name too, so the sensor still
        // shows when the back is not known.
        if (const char* key = SuffixKey(backType, sensorType))
            name += Lookup(data.resolutionSuffixes, key);
    }
    if (IsMultiShotBackType(backType))
        name += "MS";
    return name;
}

std::string GetBackModelName(int32_t backType, int32_t sensorType)
{
    return GetBackModelName(GetCatalogueData(), backType, sensorType);
}

// Tests whether text begins with word as a whole word. Only text is upper-cased, so word must
// already be in capitals; null on either side is no match.
bool MatchBodyWord(const char* text, const char* word)
{
    if (text == nullptr || word == nullptr)
        return false;
    size_t i = 0;
    // A text shorter than the word fails at its terminating zero, so the loop never reads beyond
    // its end.
    for (; i < 32 && word[i] != 0; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c != static_cast<unsigned char>(word[i]))
            return false;
    }
    // After 32 equal characters the match is accepted without looking at what follows.
    if (i == 32)
        return true;
    // The word must end here: at the end of text, a space or control character, or a byte from
    // 0x80 up. For the word "PINHOLE", "Pinhole 2" matches, but "Pinhole2" and "Pinhole-2" do not.
    unsigned char next = static_cast<unsigned char>(text[i]);
    return next < 33 || next >= 0x80;
}

// Splits the text into its first word, the make, and the rest, the model, then compares both
// whole, unlike MatchBodyWord, which accepts text after the word. Thus "  flash\tsync " becomes
// FLASH and SYNC and gives 125. Null, blank and unrecognised text give kUnknownBodyCode.
int32_t ParseCameraBodyName(const sCatalogueData& data, const char* text)
{
    if (text == nullptr)
        return kUnknownBodyCode;
    std::string normal;
    for (const char* p = text; *p != 0; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c == '\t')
            c = ' ';
        normal.push_back(c);
    }
    size_t pos = normal.find_first_not_of(' ');
    if (pos == std::string::npos)
        return kUnknownBodyCode;
    size_t makeEnd = normal.find(' ', pos);
    std::string make = normal.substr(pos, makeEnd == std::string::npos ? std::string::npos : makeEnd - pos);
    std::string model;
    if (makeEnd != std::string::npos) {
        size_t modelStart = normal.find_first_not_of(' ', makeEnd);
        if (modelStart != std::string::npos) {
            model = normal.substr(modelStart);
            // The model starts with a non-space, so a last non-space always exists. Spaces inside
            // the model are kept and must equal those in the catalogue.
            model.erase(model.find_last_not_of(' ') + 1);
        }
    }
    // A catalogue make or model longer than 63 characters can therefore never match here.
    make.resize(std::min(make.size(), kMaxBodyTextPart));
    model.resize(std::min(model.size(), kMaxBodyTextPart));

    // One-word kinds count only when nothing follows them: "PINHOLE" gives 126, while "PINHOLE X"
    // goes on to the catalogue search. "GENERIC" gives 127, never 255, though both codes share
    // that name.
    if (model.empty()) {
        if (make == "UNKNOWN")
            return kUnknownBodyCode;
        if (make == "PINHOLE")
            return 126;
        if (make == "GENERIC")
            return 127;
    }
    if (make == "FLASH" && model == "SYNC")
        return 125;
    if (make == "BLACK" && model == "BOX")
        return 250;
    for (const auto& [code, words] : data.bodyWords) {
        if (make == words.make && std::find(words.models.begin(), words.models.end(), model) != words.models.end())
            return code;
    }
    return kUnknownBodyCode;
}

int32_t ParseCameraBodyName(const char* text) { return ParseCameraBodyName(GetCatalogueData(), text); }

bool MatchesBodyCode(const sCatalogueData& data, int32_t bodyCode, const char* makeText, const char* modelText)
{
    // Body kinds have no make, so the make text must be null or empty and the kind's word must
    // open the model text. The catalogue is not asked about these codes.
    if (IsBodyKind(bodyCode)) {
        bool makeEmpty = makeText == nullptr || makeText[0] == 0;
        return makeEmpty && MatchBodyWord(modelText, BodyKindWord(bodyCode));
    }
    auto it = data.bodyWords.find(bodyCode);
    return it != data.bodyWords.end() && MatchesWords(it->second, makeText, modelText);
}

bool MatchesBodyCode(int32_t bodyCode, const char* makeText, const char* modelText)
{
    return MatchesBodyCode(GetCatalogueData(), bodyCode, makeText, modelText);
}

bool MatchesAdapterType(const sCatalogueData& data, int32_t adapterType, const char* makeText,
                        const char* modelText)
{
    auto it = data.adapterWords.find(adapterType);
    return it != data.adapterWords.end() && MatchesWords(it->second, makeText, modelText);
}

bool MatchesAdapterType(int32_t adapterType, const char* makeText, const char* modelText)
{
    return MatchesAdapterType(GetCatalogueData(), adapterType, makeText, modelText);
}

// Writes prefix, optional sensor letter and the number padded to eight digits.
void FormatBackSerial(const sCatalogueData& data, char* buffer, size_t size, int32_t backType,
                      int32_t sensorType, uint32_t serial)
{
    if (buffer == nullptr || size == 0)
        return;
    sSerialForm form = SerialForm(backType, sensorType);
    // The buffer is left as it was for back types with no serial form. A caller that reads it
    // afterwards must have set it first, as FormatSerialNumber does.
    if (form.prefixKey == nullptr)
        return;
    if (form.emptyForZero && serial == 0) {
        buffer[0] = 0;
        return;
    }
    const std::string& prefix = Lookup(data.serialPrefixes, form.prefixKey);
    // Back 30 with sensor 17 and serial 1234 gives the "Back30" prefix, then R, then 00001234.
    // Numbers above 99999999 print all their digits, and snprintf cuts the text to fit size,
    // terminator included.
    char letter = SerialLetter(form.letter, sensorType);
    if (letter != 0)
        std::snprintf(buffer, size, "%s%c%08u", prefix.c_str(), letter, serial);
    else
        std::snprintf(buffer, size, "%s%08u", prefix.c_str(), serial);
}

void FormatBackSerial(char* buffer, size_t size, int32_t backType, int32_t sensorType, uint32_t serial)
{
    FormatBackSerial(GetCatalogueData(), buffer, size, backType, sensorType, serial);
}

// Chooses between the two numbers by back type: serial1 for backs 0 and 13, serial2 for the
// earlier types and 33 and 69, and serial2 with serial1 as a substitute for the later ones.
void FormatSerialNumber(const sCatalogueData& data, char* buffer, size_t size, uint32_t serial1,
                        uint32_t serial2, int32_t backType, int32_t sensorType)
{
    if (buffer == nullptr || size == 0)
        return;
    // Emptied first, so back types that reach none of the branches give an empty text and not old
    // contents.
    buffer[0] = 0;
    if (backType == 0) {
        FormatBackSerial(data, buffer, size, 0, sensorType, serial1);
    } else if ((backType >= 1 && backType <= 12) || backType == 14 || backType == 33 || backType == 69) {
        // Unlike FormatBackSerial, these backs show their number even when it is 0.
        std::snprintf(buffer, size, "%s%08u", Lookup(data.serialPrefixes, "EarlierBackLine").c_str(), serial2);
    } else if (backType == 13) {
        std::snprintf(buffer, size, "%s%08u", kKeltraSerialPrefix, serial1);
    } else if ((backType >= 15 && backType <= 32) || (backType >= 50 && backType <= 54) ||
               (backType >= 60 && backType <= 66) || backType == 68) {
        // With serial1 = 500 and serial2 = 0 the text shows 500; with serial2 = 7 it shows 7.
        FormatBackSerial(data, buffer, size, backType, sensorType, serial2 != 0 ? serial2 : serial1);
    }
}

void FormatSerialNumber(char* buffer, size_t size, uint32_t serial1, uint32_t serial2, int32_t backType,
                        int32_t sensorType)
{
    FormatSerialNumber(GetCatalogueData(), buffer, size, serial1, serial2, backType, sensorType);
}

// The second value depends on the back type alone, the first on the sensor too. Back 19 gives
// {true, true} with sensor 17 but {false, true} with sensor 11, and back 13 gives {true, false}.
std::pair<bool, bool> IsSerialTextInEeprom(int32_t backType, int32_t sensorType)
{
    bool textBack = backType == 19 || backType == 20 || backType == 25 || backType == 26;
    bool read = backType == 13 || (textBack && sensorType != 11);
    return {read, textBack};
}

// The ids are not continuous: 7 has no code and gives kUnknownBodyCode, while 255 is a valid id
// for 128.
int32_t BodyIdToBodyCode(int32_t bodyId)
{
    switch (bodyId) {
    case 1: return 135;
    case 2: return 137;
    case 3: return 138;
    case 4: return 142;
    case 5: return 144;
    case 6: return 145;
    case 8: return 146;
    case 9: return 147;
    case 10: return 148;
    case 255: return 128;
    default: return kUnknownBodyCode;
    }
}

namespace {
// 143 stands both first and last, so the eight entries hold seven distinct codes.
constexpr int32_t kBodySeriesCodes[] = {143, 128, 137, 144, 135, 138, 142, 143};
}

// Replaces whatever the list held and sets count to 8, the repeated 143 included.
void GetBodySeriesCodes(std::vector<int32_t>& list, int32_t& count)
{
    list.assign(std::begin(kBodySeriesCodes), std::end(kBodySeriesCodes));
    count = static_cast<int32_t>(list.size());
}

bool IsBodySeriesCode(int32_t bodyCode)
{
    // The search leaves out the last entry, which only repeats the first. Both uses of the
    // shortened end must agree, or a missing code would look found.
    return std::find(std::begin(kBodySeriesCodes), std::end(kBodySeriesCodes) - 1, bodyCode) !=
           std::end(kBodySeriesCodes) - 1;
}

// Wider than the fixed name: 124 counts here as well, though its name comes from the catalogue.
bool IsFlashSyncBody(int32_t bodyCode) { return bodyCode == 124 || bodyCode == 125; }
bool IsBodySeriesGenericCode(int32_t bodyCode) { return bodyCode == 143; }
bool IsBlackBoxBody(int32_t bodyCode) { return bodyCode == 250; }

bool IsBodyCode146To150Except148(int32_t bodyCode)
{
    return bodyCode >= 146 && bodyCode <= 150 && bodyCode != 148;
}

bool IsBodyCode143Or146To150Except148(int32_t bodyCode)
{
    return bodyCode == 143 || IsBodyCode146To150Except148(bodyCode);
}

// The last test has no upper bound, so 33, 69 and 100 count too, as will any type added above 28.
bool IsIntegratedCameraType(int32_t backType)
{
    return backType == 18 || backType == 21 || backType == 22 || backType >= 28;
}

// Also decides whether GetBackModelName adds "MS", so a type added here changes its displayed
// name.
bool IsMultiShotBackType(int32_t backType)
{
    switch (backType) {
    case 3: case 4: case 6: case 9: case 12: case 17: case 24: case 27: case 29: case 31: case 32:
    case 51: case 52: case 61: case 62:
        return true;
    default:
        return false;
    }
}

// Each of these types is in the multi-shot list above as well.
bool IsSixteenShotBackType(int32_t backType) { return backType == 32 || backType == 52 || backType == 62; }

bool IsBackType50To52Or54(int32_t backType)
{
    return backType == 50 || backType == 51 || backType == 52 || backType == 54;
}

bool IsBackType50To52Or54Or60To68(int32_t backType)
{
    return IsBackType50To52Or54(backType) || (backType >= 60 && backType <= 68);
}

bool IsBackType65Or66Or68(int32_t backType) { return backType == 65 || backType == 66 || backType == 68; }
