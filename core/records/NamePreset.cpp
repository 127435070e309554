/*
 * Converts file-naming presets between memory, the keyed archive form and preset files, and copies
 * their recipe into the naming handler. Both readers pass a callback to ReadPresetArchive, which
 * opens the archive, demands the version key and then lets ReadKeys fill the preset. Saving runs
 * the other way: the target path is settled first, then WriteKeys fills a new coder that
 * ArchiveFiles writes out. The key names in WriteKeys and ReadKeys must stay in step, because a
 * key renamed in one of them reads back as missing.
 */
#include "core/records/NamePreset.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/records/ArchiveFiles.h"
#include "core/records/TokenNameHandler.h"

#include <exception>
#include <functional>
#include <memory>

namespace {

// The name with its extension (3 to 5 characters after a final '.') replaced by the kind's.
std::string WithKindExtension(const std::string& name, int32_t kind)
{
    const std::string extension = GetShortExtension(name);
    // The extra 1 removes the dot: "a.npcp" has 6 characters, 6 - 4 - 1 leaves "a", and kind 1
    // then gives "a.npep".
    const std::string base = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
    return base + GetNamePresetExtension(kind, true);
}

}  // namespace

CNamePreset::CNamePreset(const std::string& name, int32_t sequenceDigits, int32_t timeFormat, int32_t dateFormat,
                         const std::string& customDateFormat, int32_t version, int32_t kind, int32_t factoryId,
                         bool locked, const std::string& folder)
    : fName(name),
      fKind(kind),
      fFactoryID(factoryId),
      fVersion(version),
      fLocked(locked),
      fSequenceDigits(sequenceDigits),
      fTimeFormat(timeFormat),
      fDateFormat(dateFormat),
      fCustomDateFormat(customDateFormat),
      fFolder(folder)
{
}

int16_t CNamePreset::WriteKeys(CKeyCoder& coder)
{
    // The version key stands where the base's "streamableVersion" would.
    coder.SetInt(kVersionKey, kKeyedVersion);
    coder.SetString("Name", fName);
    coder.SetInt("Kind", fKind);
    coder.SetInt("FactoryID", fFactoryID);
    coder.SetInt("Version", fVersion);
    coder.SetBool("Locked", fLocked);
    coder.SetStringArray("Tokens", fTokens.data(), fTokens.size());
    coder.SetInt("SequenceDigits", fSequenceDigits);
    coder.SetInt("TimeFormat", fTimeFormat);
    coder.SetInt("DateFormat", fDateFormat);
    coder.SetString("CustomDateFormat", fCustomDateFormat);
    coder.SetString("Folder", fFolder);
    return 0;
}

int16_t CNamePreset::ReadKeys(CKeyCoder& coder)
{
    // Tested before the first assignment; that order is what keeps a refused preset unchanged.
    if (!coder.HasKey(kVersionKey) && !coder.HasKey("SequenceDigits"))
        return -1;
    fName = coder.GetString("Name");
    fKind = coder.GetInt("Kind");
    fFactoryID = coder.GetInt("FactoryID");
    fVersion = coder.GetInt("Version");
    fLocked = coder.GetBool("Locked");
    // The call with null pointers asks for the count alone. The second call fills the sized vector
    // and may adjust the count, which the resize then follows.
    size_t count = coder.GetStringArray("Tokens", nullptr, nullptr);
    std::vector<std::string> tokens(count);
    if (count > 0)
        coder.GetStringArray("Tokens", tokens.data(), &count);
    tokens.resize(count);
    fTokens = std::move(tokens);
    fSequenceDigits = coder.GetInt("SequenceDigits");
    fTimeFormat = coder.GetInt("TimeFormat");
    fDateFormat = coder.GetInt("DateFormat");
    fCustomDateFormat = coder.GetString("CustomDateFormat");
    fFolder = coder.GetString("Folder");
    return 0;
}

std::string GetNamePresetExtension(int32_t kind, bool withDot)
{
    // Every kind besides 1 and 2, zero and negative numbers included, falls to "npcp", so no kind
    // is left without an extension.
    const char* extension = kind == 1 ? "npep" : kind == 2 ? "npip" : "npcp";
    return withDot ? std::string(".") + extension : std::string(extension);
}

namespace {

// Only an archive with the version key is a preset file; the older form ReadKeys also takes
// does not apply to files.
bool ReadPresetArchive(CNamePreset& preset, const std::function<std::unique_ptr<CKeyCoder>()>& read,
                       const std::string& path)
{
    // The callback runs inside the try block, so a std::exception thrown while opening or parsing
    // ends as a logged false, just as one from ReadKeys does.
    try {
        std::unique_ptr<CKeyCoder> coder = read();
        if (!coder || !coder->HasKey(CNamePreset::kVersionKey))
            return false;
        return preset.ReadKeys(*coder) == 0;
    } catch (const std::exception& e) {
        DebugLog("Error! LoadNamePreset() %s: %s", path.c_str(), e.what());
        return false;
    }
}

}  // namespace

bool ReadNamePreset(CNamePreset& preset, CStream& stream)
{
    return ReadPresetArchive(preset, [&stream] { return ArchiveFiles::ReadArchive(stream); },
                             stream.GetFileSpec().GetFullPath());
}

bool LoadNamePreset(CNamePreset& preset, const CFileSpec& file)
{
    return ReadPresetArchive(preset, [&file] { return ArchiveFiles::ReadArchiveFile(file); }, file.GetFullPath());
}

bool SaveNamePreset(const CNamePreset& preset, const CFileSpec& file, const std::string& name)
{
    if (file.GetFullPath().empty() || name.empty())
        return false;
    CFileSpec target = file;
    const std::string extension = GetNamePresetExtension(preset.fKind, false);
    // Letter case does not matter: for kind 2 a path ending in "Set.NPIP" is used as it stands,
    // while a folder path with the name "Set.npcp" leads to "Set.npip" inside that folder.
    if (ToLowerUTF8(GetShortExtension(file.GetFullPath())) != extension) {
        const std::string plain = ArchiveFiles::PlainFileName(name);
        // The test looks at the cleaned name, since the file name is built from that one.
        if (plain == "." || plain == "..") {
            DebugLog("Error! SaveNamePreset() refuses the name %s", name.c_str());
            return false;
        }
        target.AppendName(WithKindExtension(plain, preset.fKind).c_str());
    }
    if (gStreamFactory == nullptr)
        return false;
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (!coder)
        return false;
    // WriteKeys is non-const in the base's interface; the cast relies on this implementation only
    // reading the members.
    const_cast<CNamePreset&>(preset).WriteKeys(*coder);
    return ArchiveFiles::WriteArchiveFile(target, *coder);
}

void ApplyNamePreset(CTokenNameHandler& handler, const CNamePreset& preset)
{
    // Name, kind, version, lock and folder stay behind. The token list replaces the handler's
    // instead of being added to it.
    handler.fSequenceDigits = preset.fSequenceDigits;
    handler.fDateFormat = preset.fDateFormat;
    handler.fCustomDateFormat = preset.fCustomDateFormat;
    handler.fTimeFormat = preset.fTimeFormat;
    handler.fTokens = preset.fTokens;
}
