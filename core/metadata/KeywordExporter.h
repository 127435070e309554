#pragma once
// Keyword sets: named groups of keywords that the user imports from a tab-indented text
// list or a keyword-preset file and saves again as a keyword-preset file (the XML property
// list of a keyed archive). Failures are shown to the user as alerts.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CFileSpec;
class CKeyCoder;
class CStream;

using KeywordSet = std::set<std::string>;

// ---------------------------------------------------------------------------------------
// The keyed form of a preset file

class CKeywordCodingKeywordTags : public CStreamable {
public:
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    std::string text;
};

class CKeywordCodingKeyword : public CStreamable {
public:
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    void SetTags(const std::string& text) { tags.text = text; }
    std::string name;
    CKeywordCodingKeywordTags tags;
};

class CKeywordCodingPresets : public CStreamable {
public:
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// One keyword per entry of the set, tagged "keyword\tgroup\tLumigrade keywords".
    void SetFromKeywordSet(const KeywordSet& set, const std::string& groupName);
    void GetKeywordNames(KeywordSet& set) const;
    bool enabled = true;
    std::string name;
    std::vector<std::unique_ptr<CKeywordCodingKeyword>> keywords;
};

class CKeywordCodingPresetGroups : public CStreamable {
public:
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    void AddGroup(const KeywordSet& set, const std::string& name);
    /// The name of preset index (empty out of range) and its keywords added to set.
    void GetPreset(size_t index, std::string& name, KeywordSet& set) const;
    std::vector<std::unique_ptr<CKeywordCodingPresets>> presets;
};

// ---------------------------------------------------------------------------------------
// The exporter

class CKeywordExporter : public CStreamable {
public:
    // Results of the import steps.
    static constexpr uint32_t kTooManyItems = 0x00CD0003;
    static constexpr uint32_t kNotUTF8 = 0x80CD0012;
    static constexpr uint32_t kNameTooLong = 0x80CD0013;
    static constexpr uint32_t kTextFileTooLarge = 0x80CD0014;
    static constexpr uint32_t kPresetFileUnreadable = 0x00CC0001;
    static constexpr uint32_t kNoKeywords = 0x00CD0002;
    /// Limits of a text list.
    static constexpr size_t kMaxTextFileBytes = 49999;
    static constexpr size_t kMaxNameBytes = 50;
    static constexpr int32_t kMaxItems = 10000;

    CKeywordExporter() = default;
    ~CKeywordExporter() override = default;

    void Clear();
    /// The first group with exactly that name, else a new empty group.
    int32_t FindOrAddGroup(const std::string& name);
    void AddKeyword(const std::string& keyword, const std::string& groupName);
    void AddKeywords(const KeywordSet& keywords, const std::string& groupName);
    /// The group at the cursor with its name, and the cursor advanced; null past the last.
    const KeywordSet* NextGroup(std::string& name, bool restart);
    size_t GetGroupCount() const { return groups_.size(); }

    /// Clears, then imports a ".plist" preset file or a text list; false (with an alert)
    /// on failure, keeping the groups imported before it.
    bool ImportFromFile(const CFileSpec& spec);
    /// Writes every group as a preset file: destination is the file when it ends in
    /// ".plist", else the folder fileName (given ".plist") goes into. The file is written
    /// beside its place and renamed over it. False for an empty path or name, a name that
    /// leaves the folder, or a failed write.
    bool ExportToFile(const CFileSpec& destination, const std::string& fileName);

    uint32_t ImportPresetFile(const std::string& path);
    /// The preset file's bytes from a stream.
    uint32_t ImportPresetStream(CStream& stream);
    uint32_t ImportTextFile(const std::string& path);
    uint32_t ParseKeywordText(const uint8_t* bytes, size_t length);

private:
    uint32_t cursor_ = 0;
    std::vector<std::unique_ptr<KeywordSet>> groups_;
    std::map<int32_t, std::string> names_;
};

/// "plist", or ".plist" with the dot.
std::string KeywordFileExtension(bool withDot);
