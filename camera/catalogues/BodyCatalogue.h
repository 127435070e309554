#pragma once
// The body and back catalogue: names, serial-number texts and capability questions for the
// two identity codes of a classic camera, the back type (which back or integrated camera)
// and the body code (which camera body; 99 = not recognised).
//
// Pure functions without state or failure path. Functions that need configuration rows
// (names, words, prefixes) come in two forms: one over given catalogue data, and one over
// the catalogue shipped with the program (GetCatalogueData). A code without an entry gives
// "Unknown" or the empty text for a name and false for a match.

#include "camera/catalogues/CatalogueData.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// The body code of a body that was not recognised.
constexpr int32_t kUnknownBodyCode = 99;

// Names.

/// Display name of a body code.
std::string GetCameraBodyName(const sCatalogueData& data, int32_t bodyCode);
std::string GetCameraBodyName(int32_t bodyCode);
/// Model name of a back: its base name, the sensor type's resolution suffix, and "MS" for
/// multi-shot backs.
std::string GetBackModelName(const sCatalogueData& data, int32_t backType, int32_t sensorType);
std::string GetBackModelName(int32_t backType, int32_t sensorType);

// Body texts.

/// Word comparison of the body matchers: at most 32 characters of text against an upper-case
/// word, lower-case letters in the text counting as upper case. The word must be followed in
/// the text by a blank, a control character, a byte of 0x80 or more, or the end.
bool MatchBodyWord(const char* text, const char* word);
/// Recognises a free body text (make word, blank, model text) as image headers carry it.
/// Returns the body code, 99 when the text is not recognised.
int32_t ParseCameraBodyName(const sCatalogueData& data, const char* text);
int32_t ParseCameraBodyName(const char* text);
/// Whether the make and model texts name the body code.
bool MatchesBodyCode(const sCatalogueData& data, int32_t bodyCode, const char* makeText, const char* modelText);
bool MatchesBodyCode(int32_t bodyCode, const char* makeText, const char* modelText);
/// Whether the make and model texts name the adapter type (1 to 11).
bool MatchesAdapterType(const sCatalogueData& data, int32_t adapterType, const char* makeText,
                        const char* modelText);
bool MatchesAdapterType(int32_t adapterType, const char* makeText, const char* modelText);

// Serial numbers. Both formatters write at most size bytes, the terminating zero included,
// cutting the text as a bounded formatted print does; a null buffer or size 0 writes nothing.

/// The serial-number text of a back. serial1 is the controller's serial number, serial2 the
/// back's own.
void FormatSerialNumber(const sCatalogueData& data, char* buffer, size_t size, uint32_t serial1,
                        uint32_t serial2, int32_t backType, int32_t sensorType);
void FormatSerialNumber(char* buffer, size_t size, uint32_t serial1, uint32_t serial2, int32_t backType,
                        int32_t sensorType);
/// The per-back-type serial form. Writes nothing for a back type without a form, so the
/// caller passes a cleared buffer.
void FormatBackSerial(const sCatalogueData& data, char* buffer, size_t size, int32_t backType,
                      int32_t sensorType, uint32_t serial);
void FormatBackSerial(char* buffer, size_t size, int32_t backType, int32_t sensorType, uint32_t serial);
/// {read, flag}: read is true when the back keeps its serial number as text in its EEPROM;
/// flag is handed to that EEPROM text read.
std::pair<bool, bool> IsSerialTextInEeprom(int32_t backType, int32_t sensorType);

// Body codes.

/// The body code of an 8-bit body id of the camera-body mode page; 99 when unknown.
int32_t BodyIdToBodyCode(int32_t bodyId);
/// Replaces the list by the eight codes of the body series and sets count to 8.
void GetBodySeriesCodes(std::vector<int32_t>& list, int32_t& count);
/// True for the first seven codes of the body series.
bool IsBodySeriesCode(int32_t bodyCode);

bool IsFlashSyncBody(int32_t bodyCode);
bool IsBodySeriesGenericCode(int32_t bodyCode);
bool IsBlackBoxBody(int32_t bodyCode);
bool IsBodyCode146To150Except148(int32_t bodyCode);
bool IsBodyCode143Or146To150Except148(int32_t bodyCode);

// Back types.

/// Backs that form one camera with their body: 18, 21, 22 and every code from 28 up.
bool IsIntegratedCameraType(int32_t backType);
bool IsMultiShotBackType(int32_t backType);
/// 32, 52, 62: the backs that offer 16-shot captures.
bool IsSixteenShotBackType(int32_t backType);
bool IsBackType50To52Or54(int32_t backType);
bool IsBackType50To52Or54Or60To68(int32_t backType);
bool IsBackType65Or66Or68(int32_t backType);

// The names other parts of the program call some of these by.

/// The black box is the one body type whose settings are not kept in the preferences.
inline bool IsBodyTypeWithoutPreferences(int32_t bodyCode) { return IsBlackBoxBody(bodyCode); }
/// The cameras that report card progress.
inline bool IsCardProgressModel(int32_t backType) { return IsBackType50To52Or54Or60To68(backType); }
