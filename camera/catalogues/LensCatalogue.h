#pragma once
// The lens catalogue: identifies a lens from the codes a camera reports (the coded table) or
// from the user's manual lens choice (the manual table, whose index is the manual lens index
// used everywhere), and describes it: name, focal-length text, focus distances, close-focus
// distance, largest aperture, and the f-number text of an aperture code.
//
// Aperture codes count twelfths of an APEX aperture value: 0 is f/1.0, 36 f/2.8, -1 none.
//
// Pure lookups. Functions over lens rows come in two forms: one over given catalogue data,
// and one over the catalogue shipped with the program (GetCatalogueData).

#include "camera/catalogues/CatalogueData.h"

#include <cstdint>
#include <span>
#include <string>

/// One row of the table of aperture code texts.
struct sApertureText {
    const char* text;
    int32_t code;
};

// Lookups by lens codes: the first entry with the focal range whose kind (or -1) and focal
// length (or -1) also match; else the first entry with the range; else -1.

int32_t FindLensIndex(const sCatalogueData& data, int32_t focalMin, int32_t focalMax, int32_t focal, int32_t kind);
int32_t FindLensIndex(int32_t focalMin, int32_t focalMax, int32_t focal, int32_t kind);
int32_t FindManualLensIndex(const sCatalogueData& data, int32_t focalMin, int32_t focalMax, int32_t focal,
                            int32_t kind);
int32_t FindManualLensIndex(int32_t focalMin, int32_t focalMax, int32_t focal, int32_t kind);

/// Whether the manual table holds an entry at the index.
bool HasManualLensEntry(const sCatalogueData& data, int32_t index);
bool HasManualLensEntry(int32_t index);
/// Name of manual entry 0 to 32; empty otherwise.
std::string GetLensTableName(const sCatalogueData& data, int32_t index);
std::string GetLensTableName(int32_t index);
/// Name of coded entry 0 to 25; empty otherwise.
std::string GetCodedLensName(const sCatalogueData& data, int32_t index);
std::string GetCodedLensName(int32_t index);

/// Display name of a lens from either table. A manual lens without a name gives the
/// localized "Label#7"; a coded lens not in the table gives a name built from its codes.
std::string GetLensName(const sCatalogueData& data, bool manual, bool longPrefix, int32_t focalMin,
                        int32_t focalMax, int32_t focal, int32_t kind);
std::string GetLensName(bool manual, bool longPrefix, int32_t focalMin, int32_t focalMax, int32_t focal,
                        int32_t kind);

/// Focus distance in mm of the lens at focus step 0 to 15; -1 when the lens is not found or
/// the step is outside.
int32_t GetLensFocalLength(const sCatalogueData& data, bool manual, int32_t step, int32_t focalMin,
                           int32_t focalMax, int32_t focal, int32_t kind);
int32_t GetLensFocalLength(bool manual, int32_t step, int32_t focalMin, int32_t focalMax, int32_t focal,
                           int32_t kind);

/// Close-focus distance in metres of a coded entry; 0.7 when there is no such entry.
double GetLensCloseFocusDistance(const sCatalogueData& data, int32_t index);
double GetLensCloseFocusDistance(int32_t index);

/// APEX value of the manual entry's largest aperture; -1 when there is no such entry or
/// the value is 1 or less.
double GetLensApertureAv(const sCatalogueData& data, int32_t index);
double GetLensApertureAv(int32_t index);
/// The same after a lookup by codes in either table; -1 when not found.
double GetLensApertureAvByCodes(const sCatalogueData& data, bool manual, int32_t focalMin, int32_t focalMax,
                                int32_t focal, int32_t kind);
double GetLensApertureAvByCodes(bool manual, int32_t focalMin, int32_t focalMax, int32_t focal, int32_t kind);

/// Nominal focal length of manual entry 0 to 32; 0 otherwise.
int32_t GetLensFixedFocalLength(const sCatalogueData& data, int32_t index);
int32_t GetLensFixedFocalLength(int32_t index);

/// The 53 rows of aperture code texts, codes falling from 156 ("90") to 0 ("1.0").
std::span<const sApertureText> GetLensApertureNames();
/// The f-number text of an aperture code ("2.8"); empty for a code not in the table.
std::string GetLensKeyName(int32_t code);
/// The f-number of an aperture code as numerator << 16 | denominator ("2.8" gives 28/10);
/// 0 when the code has no text.
uint32_t GetApertureRational(int32_t code);
/// The marketed focal-length text of manual entry 0 to 32 ("60-120"); empty otherwise.
std::string GetManualLensFocalText(int32_t index);

/// Whether a manual lens setting stands: an entry for the index, a distance of 0 or more,
/// and the aperture code within the entry's largest and smallest aperture codes.
bool IsLensSettingValid(const sCatalogueData& data, int32_t index, int32_t apertureCode, double distance);
bool IsLensSettingValid(int32_t index, int32_t apertureCode, double distance);

/// The focus step (0 to 14) of a manual lens nearest to a distance in metres; ties go to the
/// farther step. 0 for a lens without an entry or a distance that is not above 0.
uint8_t GetLensFocusStep(const sCatalogueData& data, int32_t index, float distanceMetres);
uint8_t GetLensFocusStep(int32_t index, float distanceMetres);

/// Where GetLensName finds localized messages (group name and index). The message factory
/// registers itself here at start-up; until then the lookup gives the empty text, as the
/// factory does for a missing entry, and logs the missing key.
using LocalizedMessageFunction = std::string (*)(const char* group, int32_t index);
void SetLensMessageSource(LocalizedMessageFunction function);

// The names other parts of the program call some of these by.

inline uint8_t GetLensDistanceStep(int32_t index, float distanceMetres)
{
    return GetLensFocusStep(index, distanceMetres);
}
inline double LensMinDistance(int32_t index) { return GetLensCloseFocusDistance(index); }
