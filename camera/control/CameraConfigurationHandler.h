#pragma once
// CCameraConfigurationHandler: an ordered list of camera configurations grouped into folders,
// its ".ccon" files (XML property lists holding "CameraConfigurationSet"), the default device
// and library sets, and the writing of the device configurations into the camera's slots.
//
// Files are written whole through a temporary file and a rename, so a failed save leaves the
// old file. Files are outside input: anything larger than kMaxFileBytes is refused unread,
// and any file that does not read leaves an empty list and kConfigurationsNotRead.

#include "camera/control/CameraConfiguration.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Streamable.h"

#include <memory>
#include <string>
#include <vector>

class CCameraProxy;
class CKeyCoder;

using CameraConfigurationList = std::vector<std::unique_ptr<CCameraConfiguration>>;

class CCameraConfigurationHandler : public CStreamable {
public:
    /// A file was not read (no error bit: the caller falls back on defaults).
    static constexpr ResultCode kConfigurationsNotRead = 0x00CC0001;
    static constexpr uint64_t kMaxFileBytes = 1024 * 1024;
    /// The type code of configuration files, 'camc'.
    static constexpr uint32_t kFileType = 0x63616D63;

    CCameraConfigurationHandler();
    ~CCameraConfigurationHandler() override;
    CCameraConfigurationHandler(const CCameraConfigurationHandler&) = delete;
    CCameraConfigurationHandler& operator=(const CCameraConfigurationHandler&) = delete;

    int16_t WriteKeys(CKeyCoder& coder) override;
    /// -1 when the set is missing or empty; otherwise the list is replaced and 0.
    int16_t ReadKeys(CKeyCoder& coder) override;

    void Clear();
    /// A default configuration with the source's settings (when given), appended.
    CCameraConfiguration* AddConfiguration(const CCameraConfiguration* source = nullptr);
    void RemoveConfiguration(int32_t id);
    CCameraConfiguration* FindByID(int32_t id) const;
    std::vector<CCameraConfiguration*> GetFolderContents(const std::string& folder) const;
    /// The folder names in list order, never the top level.
    std::vector<std::string> GetFolderNames();
    std::string MakeUniqueFolderName(const std::string& name, bool allowOne);
    /// Moves the given configurations to the place of the one with `id` (the end when none
    /// has it): behind it in their order with `after`, else each in front of it.
    void MoveConfigurations(CameraConfigurationList& list, int32_t id, bool after);
    void TakeFactoryConfigurations(CameraConfigurationList& out);
    void TakeAll(CameraConfigurationList& out);
    void InsertAtFront(CameraConfigurationList& list);
    /// Sorts into the configuration order and numbers 0 to n - 1, each folder's members
    /// following its first member.
    void Renumber();

    static std::string GetFileExtension(bool withDot);

    ResultCode LoadFromFile(const CFileSpec& spec);
    ResultCode SaveToFile(const CFileSpec& spec);
    /// Saves the configurations that are neither factory nor current (only those of `ids`
    /// when given); the handler's own list stays.
    bool SaveUserConfigurations(const CFileSpec& spec, const std::vector<int32_t>* ids = nullptr);
    /// Adds a file's configurations under a new folder named after the import.
    ResultCode ImportFile(const CFileSpec& spec);

    /// The device set from its file, or the nine defaults when it does not read.
    ResultCode LoadDeviceConfigurations();
    ResultCode LoadLibrary();
    bool SaveLibrary();
    /// Writes the camera slots (orderings 0 and 2 to 8) through the proxy, or without one
    /// saves the user configurations into the device set file.
    bool WriteToCamera(CCameraProxy* proxy);
    void AddDefaultLibraryConfigurations();
    /// The nine configurations of a camera without a stored set.
    void AddDefaultDeviceConfigurations();

    /// The files of the two sets in the application support folder.
    static CFileSpec DeviceSetFile();
    static CFileSpec LibrarySetFile();

    const CameraConfigurationList& Configurations() const { return list_; }
    const std::string& GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

private:
    std::string name_;
    CameraConfigurationList list_;
};
