/*
 * Answers lens questions by turning lens codes or a manual index into one row of two
 * optional-entry tables, then reading a field from it. Code lookups go through one matching
 * routine to an index, and one bounds-checked accessor turns an index into a row pointer or null,
 * so a failed lookup (-1) flows on into the neutral answers without a separate test. Focus-step
 * and setting checks use a second per-index table of manual data. The only mutable state is the
 * atomic message function, which must be registered before localized fallback names can appear.
 */
#include "camera/catalogues/LensCatalogue.h"

#include "core/foundation/DebugManager.h"

#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

// F-number texts of the aperture codes, by descending code.
constexpr sApertureText kApertureTextTable[] = {
    {"90", 156}, {"82", 152}, {"77", 150}, {"73", 148}, {"64", 144}, {"58", 140}, {"55", 138},
    {"51", 136}, {"45", 132}, {"41", 128}, {"39", 126}, {"36", 124}, {"32", 120}, {"29", 116},
    {"27", 114}, {"25", 112}, {"22", 108}, {"20", 104}, {"19", 102}, {"18", 100}, {"16", 96},
    {"14", 92},  {"13", 90},  {"12", 88},  {"11", 84},  {"10", 80},  {"9.5", 78}, {"9", 76},
    {"8", 72},   {"7.1", 68}, {"6.8", 66}, {"6.3", 64}, {"5.6", 60}, {"5", 56},   {"4.8", 54},
    {"4.5", 52}, {"4", 48},   {"3.5", 44}, {"3.4", 42}, {"3.2", 40}, {"2.8", 36}, {"2.5", 32},
    {"2.4", 30}, {"2.2", 28}, {"2", 24},   {"1.8", 20}, {"1.7", 18}, {"1.6", 16}, {"1.4", 12},
    {"1.3", 8},  {"1.2", 6},  {"1.1", 4},  {"1.0", 0},  {"", -1},
};
// Pins 53 real codes plus the end row. GetLensApertureNames cuts off the last row by position, so
// the row of code -1 must stay last when rows are added.
static_assert(sizeof kApertureTextTable / sizeof kApertureTextTable[0] == 54);

// Marketed focal lengths of the manual entries. They differ from the entries' focal numbers
// where a converter combination or an odd nominal value is stored (entries 30 and 32).
constexpr const char* kManualFocalTexts[kManualLensCount] = {
    "40",  "40",  "50",  "80",  "120", "150", "180", "250", "250", "350", "30",
    "30",  "60",  "80",  "100", "160", "350", "500", "500", "50",  "50",  "60-120",
    "60-120", "60-120", "60-120", "80", "110", "150", "250", "300", "300", "350", "1700",
};

// Null until SetLensMessageSource runs. The constant initializer sets it before any dynamic
// initialization, so a registration made by another static object's constructor is not
// overwritten.
std::atomic<LocalizedMessageFunction> gMessageSource{nullptr};

// Gives the registered source's text, or logs the key and gives an empty string while none is set.
std::string LocalizedMessage(const char* group, int32_t index)
{
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // changes the source in between.
    LocalizedMessageFunction source = gMessageSource.load();
    if (source != nullptr)
        return source(group, index);
    DebugLog("Missing localizable string: %s#%d", group, index);
    return {};
}

// One pass serves both the exact match and the fallback. If slots 3 and 7 share a range with kinds
// 1 and 2, kind 2 returns 7 at once, while kind 5 matches neither and returns 3, the first slot
// remembered.
template <size_t N>
int32_t FindIndex(const std::array<std::optional<sLensTableEntry>, N>& table, int32_t focalMin,
                  int32_t focalMax, int32_t focal, int32_t kind)
{
    int32_t candidate = -1;
    for (size_t i = 0; i < N; ++i) {
        const std::optional<sLensTableEntry>& entry = table[i];
        // Empty slots are skipped but still counted, so the result is the table position. Both
        // ends of the range must be equal; a range that merely contains the requested one does not
        // match.
        if (!entry || entry->focalMin != focalMin || entry->focalMax != focalMax)
            continue;
        // A -1 in the request is a wildcard; with both at -1 the first entry of the range wins.
        if ((kind == -1 || kind == entry->kind) && (focal == -1 || focal == entry->focal))
            return static_cast<int32_t>(i);
        if (candidate == -1)
            candidate = static_cast<int32_t>(i);
    }
    return candidate;
}

// The pointer refers into the caller's table, so it must not outlive the data or a change to that
// slot.
template <size_t N>
const sLensTableEntry* Entry(const std::array<std::optional<sLensTableEntry>, N>& table, int32_t index)
{
    // The negative test comes first because a cast -1 would become a huge index; it also absorbs
    // the "not found" result of FindIndex.
    if (index < 0 || static_cast<size_t>(index) >= N || !table[static_cast<size_t>(index)])
        return nullptr;
    return &*table[static_cast<size_t>(index)];
}

const sLensTableEntry* FindEntry(const sCatalogueData& data, bool manual, int32_t focalMin, int32_t focalMax,
                                 int32_t focal, int32_t kind)
{
    if (manual)
        return Entry(data.manualLenses, FindIndex(data.manualLenses, focalMin, focalMax, focal, kind));
    return Entry(data.codedLenses, FindIndex(data.codedLenses, focalMin, focalMax, focal, kind));
}

// Manual data sits in a table apart from manualLenses under the same index, and each slot is
// optional on its own, so check this one even where HasManualLensEntry is true.
const sManualLensData* ManualData(const sCatalogueData& data, int32_t index)
{
    if (index < 0 || static_cast<size_t>(index) >= kManualLensCount)
        return nullptr;
    const std::optional<sManualLensData>& entry = data.manualLensData[static_cast<size_t>(index)];
    return entry ? &*entry : nullptr;
}

// Twelfths become whole APEX units: code 36 gives 3.0. Code 12 gives exactly 1.0, which is not
// above the limit, so it returns -1 just as a missing row does.
double ApertureAv(const sLensTableEntry* entry)
{
    if (entry == nullptr)
        return -1.0;
    double av = entry->largestAperture / 12.0;
    return av > 1.0 ? av : -1.0;
}

}  // namespace

// Storing null brings back the logged, empty fallback.
void SetLensMessageSource(LocalizedMessageFunction function) { gMessageSource.store(function); }

// A result of 0 or more proves only that the range matched; compare the row's kind and focal
// length where an exact match matters.
int32_t FindLensIndex(const sCatalogueData& data, int32_t focalMin, int32_t focalMax, int32_t focal, int32_t kind)
{
    return FindIndex(data.codedLenses, focalMin, focalMax, focal, kind);
}

int32_t FindLensIndex(int32_t focalMin, int32_t focalMax, int32_t focal, int32_t kind)
{
    return FindLensIndex(GetCatalogueData(), focalMin, focalMax, focal, kind);
}

int32_t FindManualLensIndex(const sCatalogueData& data, int32_t focalMin, int32_t focalMax, int32_t focal,
                            int32_t kind)
{
    return FindIndex(data.manualLenses, focalMin, focalMax, focal, kind);
}

int32_t FindManualLensIndex(int32_t focalMin, int32_t focalMax, int32_t focal, int32_t kind)
{
    return FindManualLensIndex(GetCatalogueData(), focalMin, focalMax, focal, kind);
}

bool HasManualLensEntry(const sCatalogueData& data, int32_t index)
{
    return Entry(data.manualLenses, index) != nullptr;
}

bool HasManualLensEntry(int32_t index) { return HasManualLensEntry(GetCatalogueData(), index); }

std::string GetLensTableName(const sCatalogueData& data, int32_t index)
{
    const sLensTableEntry* entry = Entry(data.manualLenses, index);
    return entry != nullptr ? entry->name : std::string();
}

std::string GetLensTableName(int32_t index) { return GetLensTableName(GetCatalogueData(), index); }

std::string GetCodedLensName(const sCatalogueData& data, int32_t index)
{
    const sLensTableEntry* entry = Entry(data.codedLenses, index);
    return entry != nullptr ? entry->name : std::string();
}

std::string GetCodedLensName(int32_t index) { return GetCodedLensName(GetCatalogueData(), index); }

// Manual names come from the table or the localized label and never get a focal suffix. Coded
// names come from the table or are built from the codes, and a zoom set to a focal length within
// its range gets that length appended.
std::string GetLensName(const sCatalogueData& data, bool manual, bool longPrefix, int32_t focalMin,
                        int32_t focalMax, int32_t focal, int32_t kind)
{
    if (manual) {
        // A failed lookup passes -1 on and yields an empty name, so an unknown lens and an unnamed
        // entry both end at the label.
        std::string name = GetLensTableName(data, FindManualLensIndex(data, focalMin, focalMax, focal, kind));
        return name.empty() ? LocalizedMessage("Label", 7) : name;
    }
    bool zoom = focalMin < focalMax;
    bool inRange = focalMin <= focal && focal <= focalMax;
    std::string name = GetCodedLensName(data, FindLensIndex(data, focalMin, focalMax, focal, kind));
    if (!name.empty()) {
        // A range of 60 to 120 at 90 appends "@90". A fixed lens is in range at its own focal
        // length, hence the separate zoom test.
        if (zoom && inRange)
            name += "@" + std::to_string(focal);
        return name;
    }
    // Not in the table: name it after the lens line and its focal lengths. The buffer
    // bounds the name as the display fields expect.
    char buffer[100];
    const std::string& word = longPrefix ? data.lensLineLong : data.lensLineShort;
    int used;
    if (zoom) {
        used = std::snprintf(buffer, sizeof buffer, "%s %d-%d", word.c_str(), focalMin, focalMax);
        // snprintf returns the length it wanted, which can exceed the buffer. Without this test,
        // the pointer would pass the end and the remaining size would wrap around. For a zoom the
        // focal suffix takes precedence, so kind 2 shows " II" only when the focal length is out
        // of range.
        if (used >= 0 && static_cast<size_t>(used) < sizeof buffer) {
            if (inRange)
                std::snprintf(buffer + used, sizeof buffer - static_cast<size_t>(used), "@%d", focal);
            else if (kind == 2)
                std::snprintf(buffer + used, sizeof buffer - static_cast<size_t>(used), " II");
        }
    } else {
        used = std::snprintf(buffer, sizeof buffer, "%s %d", word.c_str(), focalMin);
        if (used >= 0 && static_cast<size_t>(used) < sizeof buffer && kind == 2)
            std::snprintf(buffer + used, sizeof buffer - static_cast<size_t>(used), " II");
    }
    return buffer;
}

std::string GetLensName(bool manual, bool longPrefix, int32_t focalMin, int32_t focalMax, int32_t focal,
                        int32_t kind)
{
    return GetLensName(GetCatalogueData(), manual, longPrefix, focalMin, focalMax, focal, kind);
}

// Reads the steps of the lens row itself, not the separate manual steps that GetLensFocusStep
// searches; do not mix indexes between the two.
int32_t GetLensFocalLength(const sCatalogueData& data, bool manual, int32_t step, int32_t focalMin,
                           int32_t focalMax, int32_t focal, int32_t kind)
{
    const sLensTableEntry* entry = FindEntry(data, manual, focalMin, focalMax, focal, kind);
    if (entry == nullptr || step < 0 || step >= static_cast<int32_t>(kLensFocusStepCount))
        return -1;
    return entry->focusSteps[static_cast<size_t>(step)];
}

int32_t GetLensFocalLength(bool manual, int32_t step, int32_t focalMin, int32_t focalMax, int32_t focal,
                           int32_t kind)
{
    return GetLensFocalLength(GetCatalogueData(), manual, step, focalMin, focalMax, focal, kind);
}

// The index is a coded one from FindLensIndex, whereas GetLensApertureAv and
// GetLensFixedFocalLength take a manual index.
double GetLensCloseFocusDistance(const sCatalogueData& data, int32_t index)
{
    const sLensTableEntry* entry = Entry(data.codedLenses, index);
    return entry != nullptr ? entry->closeFocus : 0.7;
}

double GetLensCloseFocusDistance(int32_t index) { return GetLensCloseFocusDistance(GetCatalogueData(), index); }

double GetLensApertureAv(const sCatalogueData& data, int32_t index)
{
    return ApertureAv(Entry(data.manualLenses, index));
}

double GetLensApertureAv(int32_t index) { return GetLensApertureAv(GetCatalogueData(), index); }

double GetLensApertureAvByCodes(const sCatalogueData& data, bool manual, int32_t focalMin, int32_t focalMax,
                                int32_t focal, int32_t kind)
{
    return ApertureAv(FindEntry(data, manual, focalMin, focalMax, focal, kind));
}

double GetLensApertureAvByCodes(bool manual, int32_t focalMin, int32_t focalMax, int32_t focal, int32_t kind)
{
    return GetLensApertureAvByCodes(GetCatalogueData(), manual, focalMin, focalMax, focal, kind);
}

int32_t GetLensFixedFocalLength(const sCatalogueData& data, int32_t index)
{
    const sLensTableEntry* entry = Entry(data.manualLenses, index);
    return entry != nullptr ? entry->focal : 0;
}

int32_t GetLensFixedFocalLength(int32_t index) { return GetLensFixedFocalLength(GetCatalogueData(), index); }

// The span views a constant table with static storage, so it stays valid for the whole run.
std::span<const sApertureText> GetLensApertureNames()
{
    // Without the end row of code -1.
    return std::span(kApertureTextTable).first(std::size(kApertureTextTable) - 1);
}

// Only exact codes match, with no rounding to a neighbour: 36 gives "2.8", 37 gives an empty text.
// Code -1 finds the end row, whose text is empty too.
std::string GetLensKeyName(int32_t code)
{
    for (const sApertureText& entry : kApertureTextTable) {
        if (entry.code == code)
            return entry.text;
    }
    return {};
}

// Parses the text digit by digit and does not reduce the fraction: "2.8" gives 28 over 10, packed
// as 1835018, and "22" gives 22 over 1.
uint32_t GetApertureRational(int32_t code)
{
    std::string text = GetLensKeyName(code);
    uint32_t numerator = 0;
    uint16_t denominator = 1;
    bool digit = false;
    bool point = false;
    for (char c : text) {
        if (c == '.') {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
            numerator = numerator * 10 + static_cast<uint32_t>(c - '0');
            if (point)
                denominator = static_cast<uint16_t>(denominator * 10);
        }
    }
    if (!digit)
        return 0;
    return numerator << 16 | denominator;
}

// The texts are built in and independent of the catalogue data, so an index in range has a text
// even if its table slot is empty.
std::string GetManualLensFocalText(int32_t index)
{
    if (index < 0 || static_cast<size_t>(index) >= kManualLensCount)
        return {};
    return kManualFocalTexts[index];
}

// A higher code means a smaller opening, so the largest aperture is the lower bound. With limits
// 36 and 108, both ends pass and 32 fails. The negated distance test also rejects NaN.
bool IsLensSettingValid(const sCatalogueData& data, int32_t index, int32_t apertureCode, double distance)
{
    const sManualLensData* entry = ManualData(data, index);
    if (entry == nullptr || !(distance >= 0))
        return false;
    return apertureCode >= entry->largestAperture && apertureCode <= entry->smallestAperture;
}

bool IsLensSettingValid(int32_t index, int32_t apertureCode, double distance)
{
    return IsLensSettingValid(GetCatalogueData(), index, apertureCode, distance);
}

uint8_t GetLensFocusStep(const sCatalogueData& data, int32_t index, float distanceMetres)
{
    const sManualLensData* entry = ManualData(data, index);
    // The negated test also turns away NaN, which has no millimetre value.
    if (entry == nullptr || !(distanceMetres > 0.0f))
        return 0;
    // The limit below rounds to 2^32 as a float, so every smaller value fits the cast; infinity
    // takes the other branch.
    float mm = std::trunc(distanceMetres * 1000.0f);
    // Any distance beyond 32-bit millimetres is farther than every step.
    uint32_t c = mm >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(mm);
    const std::array<uint32_t, kManualFocusStepCount>& steps = entry->focusSteps;
    size_t i = 0;
    // Relies on steps stored from far to near. It stops at the first step not beyond the distance,
    // and the bound is tested before the element is read.
    while (i < kManualFocusStepCount && steps[i] > c)
        ++i;
    if (i == kManualFocusStepCount)
        return static_cast<uint8_t>(kManualFocusStepCount);
    // The distance is at or beyond the farthest step, so there is no farther neighbour to compare
    // with.
    if (i == 0)
        return 0;
    // Here steps[i] <= c < steps[i - 1], so neither unsigned difference wraps. Between 2000 and
    // 1500, 1700 picks 1500 (200 against 300), and 1750 is a tie that picks 2000.
    return static_cast<uint8_t>(c - steps[i] < steps[i - 1] - c ? i : i - 1);
}

uint8_t GetLensFocusStep(int32_t index, float distanceMetres)
{
    return GetLensFocusStep(GetCatalogueData(), index, distanceMetres);
}
