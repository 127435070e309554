/*
 * Moves output presets between memory, the keyed form and preset files. Saving settles the target
 * path, lets WriteKeys fill a new coder, has that coder write its XML into a memory stream and
 * hands the finished bytes to WriteFileWhole. Loading opens the file read-only, limits its size,
 * checks the version key and the kinds of the known values, and calls ReadKeys last, so a refused
 * file leaves the preset as it was. Both directions need gStreamFactory to be set and return false
 * without it.
 */
#include "core/records/OutputPreset.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/WholeFileWrite.h"

#include <memory>

namespace {

// The "txt " type code preset files are given.
constexpr uint32_t kTextType = uint32_t('t') << 24 | uint32_t('x') << 16 | uint32_t('t') << 8 | ' ';

// Key coder value kinds (CKeyCoder::GetValueType).
constexpr int16_t kInteger = 0, kReal = 1, kBoolean = 2, kText = 3, kAbsent = 6;

// What a key's value must be; kNumber accepts integers and reals alike.
enum class eKind { kNumber, kFlag, kText };

struct sKey {
    const char* key;
    eKind kind;
};

// Every key a preset file may hold besides the version key, with the kind it must have.
constexpr sKey kKeys[] = {
    {"Name", eKind::kText},           {"FactoryID", eKind::kNumber},     {"Version", eKind::kNumber},
    {"Category", eKind::kNumber},     {"Locked", eKind::kFlag},          {"OutputProfile", eKind::kText},
    {"OutputFormat", eKind::kNumber}, {"PPI", eKind::kNumber},           {"QualityFactor", eKind::kNumber},
    {"SizeRestriction", eKind::kNumber}, {"MaxWidth", eKind::kNumber},   {"MaxHeight", eKind::kNumber},
    {"Percentage", eKind::kNumber},
};

// True when every key present has the kind its field needs.
bool HasValidTypes(CKeyCoder& coder)
{
    // An absent key passes, because ReadKeys has an empty value for it. "PPI" stored as the text
    // "300" fails, while the real 300.0 passes. The first wrong kind ends the check.
    for (const sKey& k : kKeys) {
        const int16_t type = coder.GetValueType(k.key);
        const bool ok = type == kAbsent || (k.kind == eKind::kNumber && (type == kInteger || type == kReal)) ||
                        (k.kind == eKind::kFlag && type == kBoolean) || (k.kind == eKind::kText && type == kText);
        if (!ok) {
            DebugLog("Error! COutputPreset::LoadFromFile() key %s has a value of the wrong kind", k.key);
            return false;
        }
    }
    return true;
}

bool HasExtensionNoCase(const std::string& name, const std::string& extension)
{
    // Only the name's side is lowered, so `extension` has to be passed in lower case.
    return ToLowerUTF8(GetExtension(name)) == extension;
}

// The name with its extension (3 to 5 characters) replaced by the preset extension.
std::string PresetFileName(const std::string& name)
{
    const std::string extension = GetShortExtension(name);
    // "Web.jpeg" has 8 characters; taking off the 4 of the extension and 1 for the dot leaves
    // "Web", which becomes "Web.oppp".
    const std::string base = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
    return base + COutputPreset::GetFileExtension(true);
}

}  // namespace

COutputPreset::COutputPreset(const std::string& name, int32_t outputFormat, int32_t qualityFactor, int32_t ppi,
                             int32_t sizeRestriction, double maxWidth, double maxHeight, double percentage,
                             const std::string& outputProfile, int32_t category)
    : fName(name),
      fOutputFormat(outputFormat),
      fQualityFactor(qualityFactor),
      fPPI(ppi),
      fSizeRestriction(sizeRestriction),
      fMaxWidth(maxWidth),
      fMaxHeight(maxHeight),
      fPercentage(percentage),
      fOutputProfile(outputProfile),
      fVersion(-1),
      fFactoryID(0),
      fLocked(false),
      fActive(true),
      fChanged(false),
      fCategory(category)
{
}

int16_t COutputPreset::WriteKeys(CKeyCoder& coder)
{
    // The base's version key is not part of this form.
    coder.SetInt(kVersionKey, kKeyedVersion);
    coder.SetUString("Name", UTF8ToUnicode(fName));
    coder.SetInt("FactoryID", fFactoryID);
    coder.SetInt("Version", fVersion);
    coder.SetInt("Category", fCategory);
    coder.SetBool("Locked", fLocked);
    coder.SetUString("OutputProfile", UTF8ToUnicode(fOutputProfile));
    coder.SetInt("OutputFormat", fOutputFormat);
    coder.SetInt("PPI", fPPI);
    coder.SetInt("QualityFactor", fQualityFactor);
    coder.SetInt("SizeRestriction", fSizeRestriction);
    coder.SetDouble("MaxWidth", fMaxWidth);
    coder.SetDouble("MaxHeight", fMaxHeight);
    coder.SetDouble("Percentage", fPercentage);
    return 0;
}

int16_t COutputPreset::ReadKeys(CKeyCoder& coder)
{
    // This stands ahead of the assignments so that a foreign coder changes no field.
    if (!coder.HasKey(kVersionKey) && !coder.HasKey("SizeRestriction"))
        return -1;
    fName = UnicodeToUTF8(coder.GetUString("Name"));
    fFactoryID = coder.GetInt("FactoryID");
    fVersion = coder.GetInt("Version");
    fCategory = coder.GetInt("Category");
    fLocked = coder.GetBool("Locked");
    fOutputProfile = UnicodeToUTF8(coder.GetUString("OutputProfile"));
    fOutputFormat = coder.GetInt("OutputFormat");
    fPPI = coder.GetInt("PPI");
    fQualityFactor = coder.GetInt("QualityFactor");
    fSizeRestriction = coder.GetInt("SizeRestriction");
    fMaxWidth = coder.GetDouble("MaxWidth");
    fMaxHeight = coder.GetDouble("MaxHeight");
    fPercentage = coder.GetDouble("Percentage");
    fChanged = false;
    return 0;
}

std::string COutputPreset::GetFileExtension(bool withDot)
{
    return withDot ? std::string(".") + kFileExtension : std::string(kFileExtension);
}

bool COutputPreset::SaveToFile(const CFileSpec& spec, const std::string& name)
{
    const std::string specName = spec.ActualName(true);
    if (specName.empty() || name.empty())
        return false;
    // The name comes from the user: it names a file in the folder, never a path out of it.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        DebugLog("Error! COutputPreset::SaveToFile() refuses the name %s", name.c_str());
        return false;
    }
    CFileSpec file = spec;
    // A specification already named "Web.OPPP" is the file itself; `name` has then been checked
    // above but is not used for the path.
    if (!HasExtensionNoCase(specName, kFileExtension))
        file.AppendName(PresetFileName(name).c_str());
    file.SetType(kTextType);
    if (gStreamFactory == nullptr)
        return false;
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (!coder)
        return false;
    WriteKeys(*coder);
    // The whole document is built in memory first, so a failed conversion returns before the file
    // on disk is touched.
    CStreamDirectMemory xml(nullptr, 4096);
    if (coder->WriteToStream(xml, false) != 0)
        return false;
    // The position after writing serves as the document's length, so nothing may seek in the
    // stream between WriteToStream and this call.
    return WriteFileWhole(file.GetFullPath(),
                          std::string(reinterpret_cast<const char*>(xml.GetData()), xml.GetPosition()));
}

bool COutputPreset::LoadFromFile(const CFileSpec& spec)
{
    if (gStreamFactory == nullptr)
        return false;
    // Working on a copy sets the read-only access without changing the caller's specification.
    CFileSpec file = spec;
    file.SetAccess(CFileSpec::kReadOnly);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(file);
    if (!stream)
        return false;
    const uint64_t size = stream->GetSize();
    // Exactly 1048576 bytes still pass and one more is refused. The limit also makes the cast of
    // the size to uint32_t below lossless.
    if (size == 0 || size > kMaxFileBytes) {
        DebugLog("Error! COutputPreset::LoadFromFile() %s has %llu bytes", spec.GetFullPath().c_str(),
                 static_cast<unsigned long long>(size));
        return false;
    }
    stream->SetPosition(0);
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(stream.get(), static_cast<uint32_t>(size));
    // Only a coder with the version key is a preset file; the older fallback of ReadKeys
    // does not apply to files.
    if (!coder || !coder->HasKey(kVersionKey) || !HasValidTypes(*coder))
        return false;
    // The version key is known to be present here, so ReadKeys cannot take its -1 path and goes on
    // to read every field.
    return ReadKeys(*coder) == 0;
}
