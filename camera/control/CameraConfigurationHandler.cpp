/*
 * Keeps one ordered, owning list of camera configurations and moves it between memory, set files
 * and the camera's slots. The order lives in a number on the configuration, and Renumber turns the
 * current flags, folders and old numbers into a gapless sequence that doubles as the camera slot.
 * Loading runs from a stream through an archive into ReadKeys, and saving runs through WriteKeys
 * into an archive file. User sets are saved from a filtered copy without the current and factory
 * entries, which the device load puts back. Pointers handed out stay owned by the list and end
 * with their entry.
 */
#include "camera/control/CameraConfigurationHandler.h"

#include "camera/control/CameraProxy.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/records/ArchiveFiles.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>

namespace {

// Written and looked up under the same name; with another name, sets already on disk would load as
// kConfigurationsNotRead.
constexpr const char* kSetKey = "CameraConfigurationSet";
// Slots run from 0 to 8: 0 is the current configuration, 1 the factory one and 2 to 8 the user's.
constexpr int32_t kSlotCount = 9;
constexpr int32_t kFactorySlot = 1;

// The configuration order: current first, then factory, then non-negative orderings before
// negative ones, ties by id.
bool ComesBefore(const std::unique_ptr<CCameraConfiguration>& a, const std::unique_ptr<CCameraConfiguration>& b)
{
    if (a->IsCurrent() != b->IsCurrent())
        return a->IsCurrent();
    if (a->IsFactory() != b->IsFactory())
        return a->IsFactory();
    // The sign is tested before the values are compared, since a plain comparison would put -1,
    // the mark of an entry without a place, ahead of 0.
    const bool aPlaced = a->GetOrdering() >= 0;
    const bool bPlaced = b->GetOrdering() >= 0;
    if (aPlaced != bPlaced)
        return aPlaced;
    if (aPlaced && a->GetOrdering() != b->GetOrdering())
        return a->GetOrdering() < b->GetOrdering();
    // Also decides between two negative orderings, whatever their values, so new entries without a
    // place follow their ids.
    return a->fConfigurationID < b->fConfigurationID;
}

// The support folder may not exist before the first save of a set.
void MakeSupportFolder()
{
    std::error_code ec;
    // The error code overload reports a failure without throwing; callers learn the outcome from
    // the save that follows.
    std::filesystem::create_directories(GetSupportFolderSpec().GetFullPath(), ec);
}

CFileSpec SupportFile(const char* name)
{
    CFileSpec spec = GetSupportFolderSpec();
    spec.AppendName((std::string(name) + CCameraConfigurationHandler::GetFileExtension(true)).c_str());
    spec.SetType(CCameraConfigurationHandler::kFileType);
    return spec;
}

}  // namespace

CCameraConfigurationHandler::CCameraConfigurationHandler() = default;

CCameraConfigurationHandler::~CCameraConfigurationHandler() = default;

void CCameraConfigurationHandler::Clear()
{
    list_.clear();
}

// Only the settings come from the source; name, folder and flags are those of a new configuration.
// The returned pointer survives later sorting, because sorting moves the owning pointers and not
// the objects.
CCameraConfiguration* CCameraConfigurationHandler::AddConfiguration(const CCameraConfiguration* source)
{
    auto configuration = std::make_unique<CCameraConfiguration>();
    if (source != nullptr)
        configuration->CopySettings(*source);
    CCameraConfiguration* added = configuration.get();
    list_.push_back(std::move(configuration));
    // The new entry still has a negative ordering here, so it sorts behind the placed entries of
    // its kind and then gets a real number.
    Renumber();
    return added;
}

// Destroys the entry, so pointers to it end here. The other orderings keep their gap until the
// next Renumber.
void CCameraConfigurationHandler::RemoveConfiguration(int32_t id)
{
    if (id < 0)
        return;
    std::erase_if(list_, [id](const auto& c) { return c->fConfigurationID == id; });
}

CCameraConfiguration* CCameraConfigurationHandler::FindByID(int32_t id) const
{
    if (id < 0)
        return nullptr;
    for (const auto& c : list_) {
        if (c->fConfigurationID == id)
            return c.get();
    }
    return nullptr;
}

std::vector<CCameraConfiguration*> CCameraConfigurationHandler::GetFolderContents(const std::string& folder) const
{
    std::vector<CCameraConfiguration*> contents;
    for (const auto& c : list_) {
        if (c->GetFolder() == folder)
            contents.push_back(c.get());
    }
    return contents;
}

std::vector<std::string> CCameraConfigurationHandler::GetFolderNames()
{
    // Sorting comes first because the loop compares a folder only with the last name collected,
    // which merges neighbours and nothing further apart. This is also why the method cannot be
    // const.
    Renumber();
    std::vector<std::string> names;
    for (const auto& c : list_) {
        const std::string& folder = c->GetFolder();
        if (folder != CCameraConfiguration::kRootFolder && (names.empty() || names.back() != folder))
            names.push_back(folder);
    }
    return names;
}

std::string CCameraConfigurationHandler::MakeUniqueFolderName(const std::string& name, bool allowOne)
{
    return MakeUniqueName(name, GetFolderNames(), allowOne ? 1 : 0);
}

void CCameraConfigurationHandler::MoveConfigurations(CameraConfigurationList& list, int32_t id, bool after)
{
    auto target = std::find_if(list_.begin(), list_.end(), [id](const auto& c) { return c->fConfigurationID == id; });
    // An unknown id gives the end of the list, so the configurations are appended. An index is
    // used for inserting because insertion can move the vector's storage.
    size_t position = static_cast<size_t>(std::distance(list_.begin(), target));
    // With the target at index 2 and after set, the first configuration goes in at 3 and the next
    // at 4.
    if (target != list_.end() && after)
        ++position;
    for (auto& c : list) {
        if (!c)
            continue;
        list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(position), std::move(c));
        if (after || target == list_.end())
            ++position;
    }
    list.clear();
    // The new places become the orderings; renumbering sorts by ordering and would
    // otherwise put every moved configuration back where it was.
    for (size_t i = 0; i < list_.size(); ++i)
        list_[i]->SetOrdering(static_cast<int32_t>(i));
    // Current and factory flags still outrank the orderings just set, so an ordinary configuration
    // dropped ahead of them ends up behind them again.
    Renumber();
}

void CCameraConfigurationHandler::TakeFactoryConfigurations(CameraConfigurationList& out)
{
    for (auto it = list_.begin(); it != list_.end();) {
        if ((*it)->IsFactory()) {
            out.push_back(std::move(*it));
            // erase returns the element after the gap, so the iterator advances only in the other
            // branch; advancing here too would skip an entry.
            it = list_.erase(it);
        } else {
            ++it;
        }
    }
}

void CCameraConfigurationHandler::TakeAll(CameraConfigurationList& out)
{
    for (auto& c : list_)
        out.push_back(std::move(c));
    // The moves leave null pointers behind, which the other methods would dereference, so they
    // must go at once.
    list_.clear();
}

// Null entries in the incoming list are dropped. Orderings are not touched, so the front position
// lasts only until the next sort; callers renumber right after.
void CCameraConfigurationHandler::InsertAtFront(CameraConfigurationList& list)
{
    CameraConfigurationList joined;
    for (auto& c : list) {
        if (c)
            joined.push_back(std::move(c));
    }
    for (auto& c : list_)
        joined.push_back(std::move(c));
    list.clear();
    list_ = std::move(joined);
}

// Sorts by the old orderings, then hands out new ones from 0. The first member of a folder pulls
// the later members along: folders X, Y, X get 0, 2, 1. Only the numbers change in that second
// step; the list positions follow them at the next sort.
void CCameraConfigurationHandler::Renumber()
{
    std::stable_sort(list_.begin(), list_.end(), ComesBefore);
    // -1 now means "not numbered yet" for the loops below, so this must come after the sort, which
    // still needs the old values.
    for (auto& c : list_)
        c->SetOrdering(-1);
    int32_t counter = 0;
    for (size_t i = 0; i < list_.size(); ++i) {
        if (list_[i]->GetOrdering() != -1)
            continue;
        list_[i]->SetOrdering(counter++);
        const std::string& folder = list_[i]->GetFolder();
        // Top-level entries are not a group and take one number each: top level, X, top level
        // stays 0, 1, 2.
        if (folder == CCameraConfiguration::kRootFolder)
            continue;
        for (size_t j = i + 1; j < list_.size(); ++j) {
            if (list_[j]->GetOrdering() == -1 && list_[j]->GetFolder() == folder)
                list_[j]->SetOrdering(counter++);
        }
    }
}

std::string CCameraConfigurationHandler::GetFileExtension(bool withDot)
{
    return withDot ? ".ccon" : "ccon";
}

int16_t CCameraConfigurationHandler::WriteKeys(CKeyCoder& coder)
{
    // An empty list writes no key and still succeeds. ReadKeys refuses an archive without that
    // key, so a saved empty set later counts as not read.
    if (list_.empty())
        return 0;
    std::vector<CStreamable*> records;
    for (const auto& c : list_)
        records.push_back(c.get());
    coder.SetStreamableArray(kSetKey, records.data(), records.size());
    return 0;
}

int16_t CCameraConfigurationHandler::ReadKeys(CKeyCoder& coder)
{
    if (!coder.HasKey(kSetKey))
        return -1;
    std::vector<std::unique_ptr<CKeyCoder>> entries = coder.GetCoderArray(kSetKey);
    if (entries.empty())
        return -1;
    // The old list is dropped only once there are entries to replace it; the earlier returns leave
    // it unchanged.
    Clear();
    for (auto& entry : entries) {
        auto configuration = std::make_unique<CCameraConfiguration>();
        configuration->ReadKeys(*entry);
        list_.push_back(std::move(configuration));
    }
    return 0;
}

// The previous list is gone even when loading fails. A missing stream factory, an empty path, a
// failed open, an oversized file and an archive without the set all give kConfigurationsNotRead
// and an empty list.
ResultCode CCameraConfigurationHandler::LoadFromFile(const CFileSpec& spec)
{
    Clear();
    ResultCode result = kConfigurationsNotRead;
    if (gStreamFactory != nullptr && !spec.GetFullPath().empty()) {
        CFileSpec readSpec = spec;
        readSpec.SetAccess(CFileSpec::kReadOnly);
        std::unique_ptr<CStream> stream;
        try {
            stream = gStreamFactory->NewFileStream(readSpec);
        } catch (const std::exception&) {
            stream = nullptr;
        }
        // The size is checked before the archive is parsed, so an oversized file is never read
        // into memory here.
        if (stream && stream->GetSize() > kMaxFileBytes) {
            DebugLog("Error! CCameraConfigurationHandler::LoadFromFile() %s is larger than %llu bytes",
                     spec.GetFullPath().c_str(), static_cast<unsigned long long>(kMaxFileBytes));
        } else if (stream) {
            std::unique_ptr<CKeyCoder> coder = ArchiveFiles::ReadArchive(*stream);
            if (coder && coder->HasKey(kSetKey) && ReadKeys(*coder) == 0)
                result = kVarOK;
        }
    }
    if (result != kVarOK)
        Clear();
    Renumber();
    return result;
}

ResultCode CCameraConfigurationHandler::SaveToFile(const CFileSpec& spec)
{
    // A spec without a file name is refused before the list is renumbered or anything is written.
    if (spec.ActualName(true).empty())
        return kVarERROR;
    Renumber();
    CFileSpec target = spec;
    target.SetType(kFileType);
    CKeyCoderMac coder;
    WriteKeys(coder);
    // Through a temporary file and a rename: a failed write keeps the previous set.
    return ArchiveFiles::WriteArchiveFile(target, coder) ? kVarOK : kVarERROR;
}

bool CCameraConfigurationHandler::SaveUserConfigurations(const CFileSpec& spec, const std::vector<int32_t>* ids)
{
    // SaveToFile renumbers its list, so the selection is copied into a separate handler and this
    // one keeps its numbers. User slots 2 to 8 are therefore stored as 0 to 6; the device load
    // returns them to 2 to 8 by sorting the current and factory entries in front. A null ids
    // selects all user configurations.
    CCameraConfigurationHandler users;
    for (const auto& c : list_) {
        if (c->IsFactory() || c->IsCurrent())
            continue;
        if (ids != nullptr && std::find(ids->begin(), ids->end(), c->fConfigurationID) == ids->end())
            continue;
        users.list_.push_back(std::make_unique<CCameraConfiguration>(*c));
    }
    return users.SaveToFile(spec) == kVarOK;
}

ResultCode CCameraConfigurationHandler::ImportFile(const CFileSpec& spec)
{
    // Loading clears its handler, so a separate one keeps a failed import from emptying this list.
    CCameraConfigurationHandler imported;
    const ResultCode loaded = imported.LoadFromFile(spec);
    if (imported.list_.empty()) {
        Renumber();
        return loaded;
    }
    const std::vector<std::string> folders = GetFolderNames();
    const auto taken = [&folders](const std::string& name) {
        // A substring match also counts subfolders of an earlier import. If the label were "New",
        // the existing folder "New Studio" alone would make the next base "New#1", and an imported
        // "Studio" would become "New#1 Studio".
        return std::any_of(folders.begin(), folders.end(),
                           [&name](const std::string& f) { return f.find(name) != std::string::npos; });
    };
    const std::string label = GetLocalizedText("CamConLabels", 7);
    std::string base = label;
    for (int n = 1; taken(base); ++n)
        base = label + "#" + std::to_string(n);

    int32_t highest = -1;
    for (const auto& c : list_)
        highest = std::max(highest, c->GetOrdering());
    // Both lists were renumbered from 0, so the shift puts the imported block behind: with four
    // entries here the highest is 3 and the imported ones start at 4. An empty list gives -1 and a
    // shift of 0.
    const int32_t shift = highest + 1;
    for (auto& c : imported.list_) {
        if (c->GetFolder() == CCameraConfiguration::kRootFolder)
            c->SetFolder(base);
        else
            c->SetFolder(base + " " + c->GetFolder());
        c->SetOrdering(c->GetOrdering() + shift);
        list_.push_back(std::move(c));
    }
    Renumber();
    return kVarOK;
}

CFileSpec CCameraConfigurationHandler::DeviceSetFile()
{
    return SupportFile("DeviceConfigurations");
}

CFileSpec CCameraConfigurationHandler::LibrarySetFile()
{
    return SupportFile("LibraryConfigurations");
}

// Expects an empty list, so that the loop counter and the final ordering agree; existing entries
// would push the slots apart.
void CCameraConfigurationHandler::AddDefaultDeviceConfigurations()
{
    for (int32_t slot = 0; slot < kSlotCount; ++slot) {
        CCameraConfiguration* c = AddConfiguration();
        c->SetFolder(CCameraConfiguration::kRootFolder);
        c->SetOrdering(slot);
        if (slot == 0) {
            c->SetName(CCameraConfiguration::GetLabel(1));
            c->SetCurrent(true);
        } else if (slot == kFactorySlot) {
            c->SetName(CCameraConfiguration::GetLabel(2));
            c->SetFactory(true);
            c->SetLocked(true);
        } else {
            c->SetName(CCameraConfiguration::GetLabel(3));
        }
    }
    Renumber();
}

// Ends in kVarOK whether the file was read or the defaults were built, so the result does not tell
// callers which happened.
ResultCode CCameraConfigurationHandler::LoadDeviceConfigurations()
{
    const ResultCode result = LoadFromFile(DeviceSetFile());
    if (result == kConfigurationsNotRead) {
        Clear();
        AddDefaultDeviceConfigurations();
        return kVarOK;
    }
    // The device set file holds only the user slots: the current and the factory
    // configuration are the camera's and come back as their defaults.
    const bool hasCurrent = std::any_of(list_.begin(), list_.end(), [](const auto& c) { return c->IsCurrent(); });
    const bool hasFactory = std::any_of(list_.begin(), list_.end(), [](const auto& c) { return c->IsFactory(); });
    if (!hasCurrent) {
        auto current = std::make_unique<CCameraConfiguration>();
        current->SetFolder(CCameraConfiguration::kRootFolder);
        current->SetName(CCameraConfiguration::GetLabel(1));
        current->SetCurrent(true);
        // Appended without an ordering; the flag alone brings it to slot 0 in the Renumber below,
        // and the factory entry to slot 1.
        list_.push_back(std::move(current));
    }
    if (!hasFactory) {
        auto factory = std::make_unique<CCameraConfiguration>();
        factory->SetFolder(CCameraConfiguration::kRootFolder);
        factory->SetName(CCameraConfiguration::GetLabel(2));
        factory->SetFactory(true);
        factory->SetLocked(true);
        list_.push_back(std::move(factory));
    }
    Renumber();
    return result;
}

// Appends with orderings 0, 1 and 2 but leaves renumbering to the caller. Settings not listed keep
// the values of a new configuration.
void CCameraConfigurationHandler::AddDefaultLibraryConfigurations()
{
    struct sDefault {
        const char* name;
        std::vector<std::pair<CCameraConfiguration::Setting, int32_t>> settings;
    };
    const sDefault defaults[] = {
        {"Full auto", {{CCameraConfiguration::kExposureMode, 3}}},
        {"Studio",
         {{CCameraConfiguration::kExposureMode, 0},
          {CCameraConfiguration::kLightMeterMode, 2},
          {CCameraConfiguration::kAFButtonMode, 3}}},
        {"Fill Flash", {{CCameraConfiguration::kEVFlashValue, -20}}},
    };
    const std::string folder = CCameraConfiguration::GetLabel(4);
    int32_t ordering = 0;
    for (const sDefault& d : defaults) {
        auto c = std::make_unique<CCameraConfiguration>();
        c->SetName(d.name);
        c->SetFolder(folder);
        c->SetOrdering(ordering++);
        for (const auto& [setting, value] : d.settings)
            c->SetSetting(setting, value);
        list_.push_back(std::move(c));
    }
}

ResultCode CCameraConfigurationHandler::LoadLibrary()
{
    Clear();
    AddDefaultLibraryConfigurations();
    CameraConfigurationList factory;
    TakeFactoryConfigurations(factory);
    // Keep the defaults when there is no library file yet, so a first start shows them.
    CameraConfigurationList defaults;
    // LoadFromFile clears the list first, so the defaults must wait outside it or they would be
    // destroyed.
    TakeAll(defaults);
    const ResultCode result = LoadFromFile(LibrarySetFile());
    if (result == kConfigurationsNotRead && list_.empty())
        list_ = std::move(defaults);
    InsertAtFront(factory);
    Renumber();
    // Unlike the device load, this still reports kConfigurationsNotRead when the defaults were put
    // in place.
    return result;
}

bool CCameraConfigurationHandler::SaveLibrary()
{
    CameraConfigurationList factory;
    TakeFactoryConfigurations(factory);
    MakeSupportFolder();
    // The result is held until the factory entries are back in the list, so a failed save does not
    // lose them.
    const bool saved = SaveUserConfigurations(LibrarySetFile());
    InsertAtFront(factory);
    Renumber();
    return saved;
}

bool CCameraConfigurationHandler::WriteToCamera(CCameraProxy* proxy)
{
    // Must run first, because the ordering is used below as the camera slot number.
    Renumber();
    // Without a camera, the user configurations go to the device set file, where
    // LoadDeviceConfigurations finds them.
    if (proxy == nullptr) {
        MakeSupportFolder();
        return SaveUserConfigurations(DeviceSetFile());
    }
    bool result = false;
    for (const auto& c : list_) {
        const int32_t slot = c->GetOrdering();
        // Lets 0 and 2 to 8 through. The factory slot 1 is never written, and entries from 9 on
        // have no place in the camera.
        if (slot != 0 && (slot < 2 || slot >= kSlotCount))
            continue;
        uint32_t size = 0;
        const uint8_t* block = c->MakeCameraBlock(&size);
        result = proxy->WriteConfiguration(block, size, slot);
    }
    return result;
}
