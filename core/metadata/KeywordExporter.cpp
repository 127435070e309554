// Keyword sets: the text-list parser, the preset files and the alerts.

#include "core/metadata/KeywordExporter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileOperationsPrivate.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"

#include <cstdio>
#include <exception>

namespace {

// Imports named keyword groups from a tab-indented text list or a property-list preset file, keeps
// them in memory, and exports them as a preset file. Text passes through a one-pass parser that
// gathers keywords in a pending set and commits that set to the exporter by group name; presets
// pass through a tree of coding records filled from a key coder. Both routes end in the same
// add-by-name step, so equal group names merge and repeated keywords collapse. A file import
// clears the exporter first, while the stream and text parsing steps add to what is there. Import
// steps report 0 or an error code, and the file import turns that code into an alert.
const std::string kPresetGroupsKey = "PresetGroups";
const std::string kEnabledKey = "Enabled";
const std::string kNameKey = "Name";
const std::string kPresetsKey = "Presets";
const std::string kTagsKey = "Tags";
const std::string kTagTextKey = "0";
const char* const kTagSuffix = "Lumigrade keywords";
constexpr uint32_t kKeywordFileType = 0x6C617970;  // 'layp'

// Appends one new T per stored element and fills them through the coder, in two calls: the first,
// with null arguments, yields the count, the second fills the objects. Existing records are kept,
// so callers clear the vector first. False means the array is missing or empty.
template <class T>
bool ReadRecords(CKeyCoder& coder, const std::string& key, std::vector<std::unique_ptr<T>>& records)
{
    size_t count = coder.GetStreamableArray(key, nullptr, nullptr);
    if (count == 0)
        return false;
    std::vector<CStreamable*> pointers;
    for (size_t i = 0; i < count; ++i) {
        records.push_back(std::make_unique<T>());
        pointers.push_back(records.back().get());
    }
    coder.GetStreamableArray(key, pointers.data(), &count);
    return true;
}

// Hands the coder a temporary array of borrowed pointers; the records stay owned by the vector.
template <class T>
void WriteRecords(CKeyCoder& coder, const std::string& key, const std::vector<std::unique_ptr<T>>& records)
{
    std::vector<CStreamable*> pointers;
    for (const auto& record : records)
        pointers.push_back(record.get());
    coder.SetStreamableArray(key, pointers.data(), pointers.size());
}

// Null covers both a missing stream factory and a missing file; callers turn it into their own
// error code.
std::unique_ptr<CStream> OpenForReading(const std::string& path)
{
    if (gStreamFactory == nullptr)
        return nullptr;
    CFileSpec spec(path.c_str(), CFileSpec::kReadOnly);
    if (!spec.Exists())
        return nullptr;
    return gStreamFactory->NewFileStream(spec);
}

// The walk over a keyword text list.
class CKeywordTextParser {
public:
    CKeywordTextParser(CKeywordExporter& exporter, const uint8_t* bytes, size_t length)
        : exporter_(exporter), bytes_(bytes), length_(length)
    {
        // Keywords that stand outside a named group go to this localized group name, which stays
        // empty when there is no message factory.
        if (gMessageFactory != nullptr)
            defaultGroup_ = gMessageFactory->GetMessage("Label#27", -1);
        group_ = defaultGroup_;
    }

    // Walks the bytes once, collecting a token until a separator, header or line end passes it to
    // EndToken. For "Places\n\tParis\n\tRome\nCat", the deeper second line makes Places a header,
    // Paris and Rome go into it, and the return to column 0 closes it, so Cat lands in the default
    // group.
    uint32_t Run()
    {
        for (size_t i = 0; i < length_ && !stopped_; ++i) {
            uint8_t b = bytes_[i];
            if (b >= 0x80) {
                // The lead byte gives the sequence length: C2 to DF is 2, E0 to EF is 3, F0 to F4
                // is 4, anything else is refused. The length is checked against the end of the
                // buffer before the continuation bytes are read.
                size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
                if (n == 0 || i + n > length_)
                    return Stop(CKeywordExporter::kNotUTF8);
                for (size_t k = 1; k < n; ++k)
                    if (bytes_[i + k] < 0x80 || bytes_[i + k] > 0xBF)
                        return Stop(CKeywordExporter::kNotUTF8);
                token_.append(reinterpret_cast<const char*>(bytes_ + i), n);
                // One less than the sequence length, because the loop adds the last step.
                i += n - 1;
            } else if (b == '\t' || b == ',' || b == ';') {
                EndToken(false, false);
            } else if (b == ':') {
                // A colon makes the token before it a group header when something other than
                // separators follows. "Colors: red, green" opens Colors and adds red and green to
                // it until the line ends. With nothing left after the colon, the token is an
                // ordinary keyword.
                size_t j = i + 1;
                while (j < length_ && IsSeparator(bytes_[j]))
                    ++j;
                if (j < length_) {
                    EndToken(true, false);
                    headerLine_ = true;
                    i = j - 1;
                } else {
                    EndToken(false, false);
                    i = length_;
                }
            } else if (b == '\n' || b == '\r') {
                i = LineEnd(i);
            } else {
                token_.push_back(char(b));
            }
            // Tested before EndToken trims, so surrounding spaces count towards the 50 bytes.
            // Stopping here drops the pending keywords, but groups already committed stay in the
            // exporter.
            if (token_.size() > CKeywordExporter::kMaxNameBytes)
                return Stop(CKeywordExporter::kNameTooLong);
        }
        if (!stopped_) {
            // The last token may have no line end after it, and a group still open at the end of
            // the text has not been committed yet.
            EndToken(false, false);
            if (!pending_.empty())
                Commit();
        }
        if (error_ != 0)
            return error_;
        return committed_ ? 0 : CKeywordExporter::kNoKeywords;
    }

private:
    // Tab is left out because LineEnd has to count tabs as indentation; the main walk treats it as
    // a separator by itself.
    static bool IsSeparator(uint8_t b) { return b == ',' || b == ':' || b == ';'; }

    uint32_t Stop(uint32_t error)
    {
        error_ = error;
        stopped_ = true;
        return error;
    }

    // A line end at i; returns the index the walk continues after.
    size_t LineEnd(size_t i)
    {
        // A group opened by a colon ends with its line, whatever the indentation of the next one.
        if (headerLine_) {
            headerLine_ = false;
            EndToken(false, true);
            return i;
        }
        // Skip blank lines; count the leading tabs of the next line with content.
        size_t j = i + 1;
        while (j < length_) {
            size_t lineStart = j;
            int32_t tabs = 0;
            bool counting = true;
            for (; j < length_ && bytes_[j] != '\n' && bytes_[j] != '\r'; ++j) {
                uint8_t c = bytes_[j];
                if (c == '\t') {
                    tabs += counting ? 1 : 0;
                } else if (IsSeparator(c)) {
                    counting = false;
                } else {
                    // Deeper indentation makes a header only at level 0. Inside a group it is
                    // flattened: with "A\n\tB\n\t\tC", both B and C become keywords of A.
                    if (tabs > level_)
                        EndToken(level_ == 0, false);
                    else
                        EndToken(false, tabs == 0 && level_ == 1);
                    // One before the line start, so that the loop's increment lands on its first
                    // byte. The leading tabs are then walked again as separators, which is
                    // harmless because the token is empty.
                    return lineStart - 1;
                }
            }
            if (j < length_)
                ++j;
        }
        EndToken(false, false);
        return length_;
    }

    // Headers and group closings count as items as well as keywords, and repeated keywords count
    // each time. Callers ignore the result; EndToken acts on tooMany_ once its own work is done.
    bool CountItem()
    {
        if (items_ > CKeywordExporter::kMaxItems) {
            tooMany_ = true;
            return true;
        }
        ++items_;
        return false;
    }

    // Adding an empty set still creates the group, and it also counts as a commit, so a header
    // without keywords is enough for Run to report success.
    void Commit()
    {
        exporter_.AddKeywords(pending_, group_);
        pending_.clear();
        committed_ = true;
    }

    // Finishes the current token. With header it becomes the name of a new group; otherwise it is
    // a keyword if not blank, and close then ends the group and returns to the default one.
    void EndToken(bool header, bool close)
    {
        TrimSpaces(token_);
        if (header) {
            CountItem();
            // The pending keywords belong to the previous group, so they must be committed before
            // group_ changes.
            Commit();
            group_ = token_;
            level_ = 1;
        } else {
            if (!token_.empty()) {
                CountItem();
                pending_.insert(token_);
            }
            if (close) {
                CountItem();
                Commit();
                group_ = defaultGroup_;
                level_ = 0;
            }
        }
        token_.clear();
        // The item that passed the limit has already been stored; committing before the stop keeps
        // everything read so far, although the import reports kTooManyItems.
        if (tooMany_ && !stopped_) {
            if (!pending_.empty())
                Commit();
            Stop(CKeywordExporter::kTooManyItems);
        }
    }

    CKeywordExporter& exporter_;
    const uint8_t* bytes_;
    size_t length_;
    std::string defaultGroup_;
    std::string group_;
    std::string token_;
    KeywordSet pending_;
    // 0 outside a named group, 1 inside one; deeper levels are not tracked.
    int32_t level_ = 0;
    int32_t items_ = 0;
    // Set while the rest of a "header: keywords" line is being read.
    bool headerLine_ = false;
    bool committed_ = false;
    bool tooMany_ = false;
    bool stopped_ = false;
    uint32_t error_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The keyed form

int16_t CKeywordCodingKeywordTags::WriteKeys(CKeyCoder& coder)
{
    coder.SetString(kTagTextKey, text);
    return 0;
}

int16_t CKeywordCodingKeywordTags::ReadKeys(CKeyCoder& coder)
{
    if (!coder.HasKey(kTagTextKey))
        return -1;
    text = coder.GetString(kTagTextKey);
    return 0;
}

int16_t CKeywordCodingKeyword::WriteKeys(CKeyCoder& coder)
{
    coder.SetString(kNameKey, name);
    coder.SetStreamable(kTagsKey, &tags);
    return 0;
}

// Both keys are checked before either is read, so a rejected entry keeps its empty name and
// GetKeywordNames passes over it.
int16_t CKeywordCodingKeyword::ReadKeys(CKeyCoder& coder)
{
    if (!coder.HasKey(kNameKey) || !coder.HasKey(kTagsKey))
        return -1;
    name = coder.GetString(kNameKey);
    coder.GetStreamable(kTagsKey, &tags);
    return 0;
}

int16_t CKeywordCodingPresets::WriteKeys(CKeyCoder& coder)
{
    coder.SetBool(kEnabledKey, enabled);
    coder.SetString(kNameKey, name);
    if (!keywords.empty())
        WriteRecords(coder, kPresetsKey, keywords);
    return 0;
}

int16_t CKeywordCodingPresets::ReadKeys(CKeyCoder& coder)
{
    keywords.clear();
    if (!coder.HasKey(kNameKey))
        return -1;
    enabled = coder.GetBool(kEnabledKey);
    name = coder.GetString(kNameKey);
    // The name is already set when this returns -1 for a group without keywords, which is how such
    // a group is written.
    return ReadRecords(coder, kPresetsKey, keywords) ? 0 : -1;
}

void CKeywordCodingPresets::SetFromKeywordSet(const KeywordSet& set, const std::string& groupName)
{
    keywords.clear();
    for (const std::string& keyword : set) {
        auto entry = std::make_unique<CKeywordCodingKeyword>();
        entry->name = keyword;
        // Cat in group Animals gets the tag text "Cat\tAnimals\tLumigrade keywords".
        entry->SetTags(keyword + "\t" + groupName + "\t" + kTagSuffix);
        keywords.push_back(std::move(entry));
    }
}

void CKeywordCodingPresets::GetKeywordNames(KeywordSet& set) const
{
    // A keyword entry without its name or tags was not read and names nothing.
    for (const auto& keyword : keywords)
        if (!keyword->name.empty())
            set.insert(keyword->name);
}

int16_t CKeywordCodingPresetGroups::WriteKeys(CKeyCoder& coder)
{
    if (!presets.empty())
        WriteRecords(coder, kPresetGroupsKey, presets);
    return 0;
}

int16_t CKeywordCodingPresetGroups::ReadKeys(CKeyCoder& coder)
{
    presets.clear();
    return ReadRecords(coder, kPresetGroupsKey, presets) ? 0 : -1;
}

void CKeywordCodingPresetGroups::AddGroup(const KeywordSet& set, const std::string& name)
{
    auto preset = std::make_unique<CKeywordCodingPresets>();
    preset->name = name;
    preset->enabled = true;
    preset->SetFromKeywordSet(set, name);
    presets.push_back(std::move(preset));
}

// Keywords are added to the set, not replaced; an index out of range leaves the set as it was.
void CKeywordCodingPresetGroups::GetPreset(size_t index, std::string& name, KeywordSet& set) const
{
    if (index >= presets.size()) {
        name.clear();
        return;
    }
    name = presets[index]->name;
    presets[index]->GetKeywordNames(set);
}

// ---------------------------------------------------------------------------------------
// The exporter

void CKeywordExporter::Clear()
{
    cursor_ = 0;
    groups_.clear();
    names_.clear();
}

// Matches the exact name by linear search. Groups are only appended between calls to Clear, so an
// index stays valid until then.
int32_t CKeywordExporter::FindOrAddGroup(const std::string& name)
{
    for (int32_t i = 0; i < int32_t(groups_.size()); ++i)
        if (names_[i] == name)
            return i;
    groups_.push_back(std::make_unique<KeywordSet>());
    auto index = int32_t(groups_.size() - 1);
    names_[index] = name;
    return index;
}

void CKeywordExporter::AddKeyword(const std::string& keyword, const std::string& groupName)
{
    groups_[size_t(FindOrAddGroup(groupName))]->insert(keyword);
}

void CKeywordExporter::AddKeywords(const KeywordSet& keywords, const std::string& groupName)
{
    groups_[size_t(FindOrAddGroup(groupName))]->insert(keywords.begin(), keywords.end());
}

// The returned set belongs to the exporter and lives until Clear; adding groups does not move it.
// At the end name is left unchanged.
const KeywordSet* CKeywordExporter::NextGroup(std::string& name, bool restart)
{
    if (restart)
        cursor_ = 0;
    if (cursor_ >= groups_.size())
        return nullptr;
    name = names_[int32_t(cursor_)];
    return groups_[cursor_++].get();
}

bool CKeywordExporter::ImportFromFile(const CFileSpec& spec)
{
    Clear();
    const std::string& path = spec.GetFullPath();
    const std::string extension = GetExtension(spec.ActualName(true));
    const uint32_t result = extension == "plist" ? ImportPresetFile(path) : ImportTextFile(path);
    if (result == 0)
        return true;
    // The general alert, which also serves an unreadable preset file and a list without keywords.
    const char* key = "Alert#38";
    switch (result) {
    case kTooManyItems: key = "Alert#41"; break;
    case kNotUTF8: key = "Alert#39"; break;
    case kNameTooLong: key = "Alert#40"; break;
    case kTextFileTooLarge: key = "Alert#42"; break;
    default: break;
    }
    DebugLog("CKeywordExporter::ImportFromFile() %s: 0x%08X", path.c_str(), unsigned(result));
    if (gMessageFactory != nullptr)
        gMessageFactory->ShowAlert(key, -1);
    return false;
}

uint32_t CKeywordExporter::ImportPresetFile(const std::string& path)
{
    std::unique_ptr<CStream> stream = OpenForReading(path);
    if (stream == nullptr)
        return kPresetFileUnreadable;
    return ImportPresetStream(*stream);
}

uint32_t CKeywordExporter::ImportPresetStream(CStream& stream)
{
    try {
        const uint64_t size = stream.GetSize();
        // The coder takes a 32-bit length, so larger streams are refused before the cast below.
        if (size == 0 || size > UINT32_MAX || gStreamFactory == nullptr)
            return kPresetFileUnreadable;
        stream.SetPosition(0);
        std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(&stream, uint32_t(size));
        if (coder == nullptr || !coder->HasKey(kPresetGroupsKey))
            return kPresetFileUnreadable;
        CKeywordCodingPresetGroups groups;
        // The result is not needed: the loop below judges by what was read, and no usable group
        // gives kPresetFileUnreadable.
        groups.ReadKeys(*coder);
        bool any = false;
        for (size_t i = 0; i < groups.presets.size(); ++i) {
            // An element that is not a group dictionary was not read: it has no name and
            // no keywords, and adds nothing.
            std::string name;
            KeywordSet keywords;
            groups.GetPreset(i, name, keywords);
            if (name.empty() && keywords.empty())
                continue;
            AddKeywords(keywords, name);
            any = true;
        }
        return any ? 0 : kPresetFileUnreadable;
    } catch (const std::exception& e) {
        DebugLog("CKeywordExporter::ImportPresetStream() %s", e.what());
        return kPresetFileUnreadable;
    }
}

uint32_t CKeywordExporter::ImportTextFile(const std::string& path)
{
    std::unique_ptr<CStream> stream = OpenForReading(path);
    if (stream == nullptr)
        return kNoKeywords;
    const uint64_t size = stream->GetSize();
    if (size == 0)
        return kNoKeywords;
    if (size > kMaxTextFileBytes)
        return kTextFileTooLarge;
    std::string bytes(size_t(size), '\0');
    try {
        stream->SetPosition(0);
        stream->ReadBytes(bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        DebugLog("CKeywordExporter::ImportTextFile() %s", e.what());
        return kNoKeywords;
    }
    uint32_t result = ParseKeywordText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Groups committed before the bad byte remain. The second pass finds those with plain ASCII
    // names again, and their sets absorb the repeats.
    if (result != kNotUTF8)
        return result;
    // Not UTF-8: the text of a system whose encoding is 8-bit. Where the system itself
    // works in UTF-8 the bytes are taken as Windows Latin 1, the usual 8-bit encoding of
    // such lists.
    std::string converted = ConvertTextEncoding(bytes, kTextEncodingSystem, kTextEncodingUTF8);
    if (converted.empty())
        converted = ConvertTextEncoding(bytes, kTextEncodingWindowsLatin1, kTextEncodingUTF8);
    if (converted.empty())
        return result;
    return ParseKeywordText(reinterpret_cast<const uint8_t*>(converted.data()), converted.size());
}

// Adds to the groups already present. Null bytes are treated as an empty list and give
// kNoKeywords.
uint32_t CKeywordExporter::ParseKeywordText(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr)
        length = 0;
    return CKeywordTextParser(*this, bytes, length).Run();
}

bool CKeywordExporter::ExportToFile(const CFileSpec& destination, const std::string& fileName)
{
    CKeywordCodingPresetGroups presets;
    for (size_t i = 0; i < groups_.size(); ++i)
        presets.AddGroup(*groups_[i], names_[int32_t(i)]);
    std::string path = destination.GetFullPath();
    if (path.empty() || fileName.empty())
        return false;
    // A destination without the preset extension is taken as a folder, and fileName is completed
    // inside it.
    if (GetShortExtension(path) != KeywordFileExtension(false)) {
        // The name goes into the folder: it must not name a place outside it.
        if (fileName.find('/') != std::string::npos || fileName == "." || fileName == ".." ||
            fileName.find("..") != std::string::npos) {
            DebugLog("Error! CKeywordExporter::ExportToFile() refused file name %s", fileName.c_str());
            return false;
        }
        CFileSpec inFolder(path.c_str(), CFileSpec::kReadWrite);
        inFolder.AppendName(ChangeExtension(fileName, KeywordFileExtension(true)).c_str());
        path = inFolder.GetFullPath();
    }
    if (gStreamFactory == nullptr)
        return false;
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (coder == nullptr)
        return false;
    presets.WriteKeys(*coder);
    // The file is replaced whole: written beside it, then renamed over it.
    const std::string temporary = FileOperations::TemporaryNameBeside(path);
    CFileSpec spec(temporary.c_str(), CFileSpec::kReadWrite, 0, kKeywordFileType);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
    if (stream == nullptr) {
        DebugLog("Error! CKeywordExporter::ExportToFile() cannot open %s", temporary.c_str());
        return false;
    }
    // Drops whatever an earlier file of the same temporary name may hold beyond the new content.
    stream->SetSize(0);
    bool written = coder->WriteToStream(*stream, false) == 0;
    stream->Flush();
    // The stream must be closed before the rename, so that the complete file takes the final name.
    stream.reset();
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        DebugLog("Error! CKeywordExporter::ExportToFile() %s not written", path.c_str());
        // On failure only the temporary file is removed; a preset file already at the destination
        // keeps its content.
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::string KeywordFileExtension(bool withDot)
{
    return withDot ? ".plist" : "plist";
}
