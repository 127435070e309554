#pragma once
// CPresetHandler keeps the presets of one kind: named keyed archives, one XML property list
// each ("<name>.xml"). Factory presets lie in "Settings/<kind>" of the resources folder, the
// user's in "Settings/<kind>" of the support folder (created when missing). Both are listed
// in one index space, factory presets first; archives are read when first asked for. The
// handler knows nothing of the archives' keys: its owner reads and writes them.
//
// Preset files are written whole or not at all, so a failed write never loses a preset.

#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKeyCoder;

class CPresetItem {
public:
    /// A factory preset without a file or an archive.
    CPresetItem();
    /// The preset of the file; its name is the file's name without the extension. Takes the
    /// archive (may be null).
    CPresetItem(const CFileSpec& file, bool factory, std::unique_ptr<CKeyCoder> archive);
    virtual ~CPresetItem();

    /// The archive, read from the file on first use (a file that does not read leaves it
    /// null and is tried again next time). The preset keeps ownership.
    CKeyCoder* GetArchive();
    /// Takes the archive unless it is the one held.
    void SetArchive(std::unique_ptr<CKeyCoder> archive);
    /// Writes the archive as the file's whole content: kVarOK, or kVarERROR without an
    /// archive or when the file cannot be written (the old file then stays as it was).
    ResultCode Save();
    /// Removes the file (its result only logged).
    void DeleteFile();

    const std::string& GetName() const { return name_; }
    const CFileSpec& GetFile() const { return file_; }
    bool IsFactory() const { return factory_; }

private:
    std::string name_;
    CFileSpec file_;
    bool factory_ = true;
    std::unique_ptr<CKeyCoder> archive_;
};

class CPresetHandler {
public:
    static constexpr const char* kSettingsFolder = "Settings";
    static constexpr const char* kExtension = "xml";
    /// What AddPreset returns when the preset could not be written.
    static constexpr uint32_t kNoPreset = UINT32_MAX;

    /// Lists the factory and the user presets of the kind (archives are not read).
    explicit CPresetHandler(const std::string& kind);
    /// The same with the two folders that hold "Settings" given (the resources and the
    /// support folder in the program).
    CPresetHandler(const std::string& kind, const CFileSpec& resources, const CFileSpec& support);
    CPresetHandler(const CPresetHandler&) = delete;
    CPresetHandler& operator=(const CPresetHandler&) = delete;
    virtual ~CPresetHandler();

    /// "Settings/<kind>" of the resources folder (factory) or of the support folder, which
    /// is created when missing.
    CFileSpec GetFolderSpec(bool factory) const;
    /// The factory or the user presets in index order; the handler keeps them.
    std::vector<CPresetItem*> GetPresets(bool factory) const;
    /// Adds a user preset named `name` ('/', '\' and ':' written '-') holding the archive,
    /// writes it and returns its index. When a user preset of that file exists it is
    /// updated instead and its index returned. kNoPreset, with nothing added, when the
    /// archive is null or the file cannot be written (the file on disk stays as it was).
    uint32_t AddPreset(const std::string& name, std::unique_ptr<CKeyCoder> archive);
    /// Gives a user preset a new archive and writes it: kVarInvalidParam for a factory or
    /// unknown index or a null archive (nothing changed); kVarERROR when the write fails.
    ResultCode UpdatePreset(int32_t index, std::unique_ptr<CKeyCoder> archive);
    /// The preset's archive, read on first use; null for an unknown index or an unreadable
    /// file. The preset keeps ownership.
    CKeyCoder* GetPresetArchive(int32_t index);
    /// The first preset of that name (byte for byte); null when none.
    CPresetItem* FindPreset(const std::string& name) const;
    /// Deletes a user preset and its file; later presets move down one index. Nothing for a
    /// factory or unknown index.
    void DeletePreset(int32_t index);
    /// DeletePreset of the first preset of that name, so a factory one is never deleted.
    void DeletePresetNamed(const std::string& name);
    /// Forgets every preset (their files stay).
    void ClearPresets();
    size_t GetPresetCount() const { return presets_.size(); }
    size_t GetFactoryCount() const { return factoryCount_; }

    /// The file name of a preset name: its '/', '\' and ':' written '-', then ".xml".
    static std::string PresetFileName(const std::string& name);

private:
    void LoadFolder(bool factory);
    bool IsUserIndex(int64_t index) const;

    std::string kind_;
    CFileSpec resources_;
    CFileSpec support_;
    std::vector<std::unique_ptr<CPresetItem>> presets_;
    size_t factoryCount_ = 0;
};
