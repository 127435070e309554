#pragma once
// CNamePreset: a stored recipe for naming files: the token list, the counter width, the date
// and time formats and a target folder. Presets are kept one per file, an XML property list
// of the keyed form; the file's extension tells the kind: "npep" (kind 1), "npip" (kind 2),
// "npcp" (any other kind).
//
// Keyed form, in writing order: "Varnelholm NamePreset Version" (1), "Name", "Kind",
// "FactoryID", "Version", "Locked", "Tokens" (array of texts), "SequenceDigits",
// "TimeFormat", "DateFormat", "CustomDateFormat", "Folder". The binary form is the base's.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <string>
#include <vector>

class CFileSpec;
class CStream;
class CTokenNameHandler;

class CNamePreset : public CStreamable {
public:
    static constexpr const char* kVersionKey = "Varnelholm NamePreset Version";
    static constexpr int32_t kKeyedVersion = 1;

    CNamePreset() = default;
    /// Every member but the tokens, which start empty.
    CNamePreset(const std::string& name, int32_t sequenceDigits, int32_t timeFormat, int32_t dateFormat,
                const std::string& customDateFormat, int32_t version, int32_t kind, int32_t factoryId, bool locked,
                const std::string& folder);

    int16_t WriteKeys(CKeyCoder& coder) override;
    /// -1, with the preset unchanged, when the coder holds neither the version key nor
    /// "SequenceDigits" (an older form); otherwise every member from its key and 0.
    int16_t ReadKeys(CKeyCoder& coder) override;

    std::string fName;
    std::vector<std::string> fTokens;
    int32_t fKind = 0;
    int32_t fFactoryID = -1;
    int32_t fVersion = -1;
    bool fLocked = false;
    int32_t fSequenceDigits = 0;
    int32_t fTimeFormat = 0;
    int32_t fDateFormat = 0;
    std::string fCustomDateFormat;
    std::string fFolder;
};

/// The file extension of a kind, with a leading '.' when asked.
std::string GetNamePresetExtension(int32_t kind, bool withDot);
/// Reads a name-preset file read-only (kReadOnlyNoMap kept when the file spec asks it).
/// False, with the preset unchanged, for a missing, empty or oversized file, one that is no property
/// list, or one without the version key.
bool LoadNamePreset(CNamePreset& preset, const CFileSpec& file);
/// The same from a stream's whole content.
bool ReadNamePreset(CNamePreset& preset, CStream& stream);
/// Writes the preset, whole or not at all. When the file spec's path does not end in the
/// kind's extension it names a folder, and the file is `name` with its extension replaced
/// by the kind's, inside it. The name is made a plain file name first ('/', '\' and ':'
/// written '-'). False for an empty path or name, a name of "." or "..", or a file that
/// cannot be written.
bool SaveNamePreset(const CNamePreset& preset, const CFileSpec& file, const std::string& name);
/// Copies the counter width, the date formats, the time format and the token list into the
/// naming handler.
void ApplyNamePreset(CTokenNameHandler& handler, const CNamePreset& preset);
