/*
 * Keeps the list of named layouts in memory as keyed archives and moves them between that list,
 * layout files and CLayout objects. Built-in layouts and files both end up in AddLayoutCoder,
 * which settles the name, the id and the factory flag before appending the entry. Rebuild starts
 * the list with the built-in layouts and the bundled files, and LoadAll adds the user's files
 * after them, so earlier entries keep their names when a later one clashes. Storing changes an
 * entry's archive only; SaveAll writes the non-factory ones to disk. Lookups treat an absent list
 * as empty.
 */
#include "app/LayoutHandler.h"

#include "app/Layout.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"
#include "core/rawfile/SafeFileRewrite.h"

#include <algorithm>
#include <array>

namespace {

constexpr const char* kLayoutType = "layp";
constexpr const char* kOldLayoutExtension = ".lay";
// The four-character type code "layp" of exported files.
constexpr uint32_t kLayoutTypeCode = 0x6C617970;
// Factory names 0 to 3 belong to the built-in layouts. The pane table in AddBuiltInLayouts needs a
// row for each, since a missing row would be filled with false and hide all four panes.
constexpr int kBuiltInCount = 4;
// Names as factory files carry them; AddLayoutCoder replaces them with the shipped texts 4 and 5,
// under which ReadFactoryLayout looks for them.
constexpr const char* kStandardModeName = "Standard Mode";
constexpr const char* kLightModeName = "Light Mode";

// The shipped text of "FactoryLayoutName#<index>"; empty without the message store.
std::string FactoryLayoutName(int index)
{
    // An empty name makes AddLayoutCoder refuse the entry, so without the message store no
    // built-in layout is added.
    if (gMessageFactory == nullptr)
        return {};
    return gMessageFactory->GetMessage(std::string(CLayoutHandler::kFactoryNameGroup) + "#" + std::to_string(index),
                                       -1);
}

CFileSpec FolderSpec(const std::string& path)
{
    return CFileSpec(path.c_str(), CFileSpec::kReadWrite);
}

// Read-only, keeping the second read-only mode.
void MakeReadOnly(CFileSpec& spec)
{
    if (spec.GetAccess() != CFileSpec::kReadOnlyNoMap)
        spec.SetAccess(CFileSpec::kReadOnly);
}

// The key coder of a layout file, or null: a file that does not open, is empty or larger
// than a layout file can be, does not parse, or has no layout version.
std::unique_ptr<CKeyCoder> ReadLayoutFile(CFileSpec spec)
{
    if (gStreamFactory == nullptr)
        return nullptr;
    // Works on the by-value copy, so the caller's spec keeps its access mode.
    MakeReadOnly(spec);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
    if (!stream)
        return nullptr;
    const uint64_t size = stream->GetSize();
    // The bound is 16 << 20 = 16777216 bytes, so the cast of the size to 32 bits below cannot lose
    // anything.
    if (size == 0 || size > CLayoutHandler::kMaxLayoutFileSize) {
        DebugLog("CLayoutHandler: %s is no layout file (%llu bytes)", spec.GetFullPath().c_str(),
                 static_cast<unsigned long long>(size));
        return nullptr;
    }
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(stream.get(), static_cast<uint32_t>(size));
    // A null coder skips this test and is returned as it is, so callers have a single failure
    // value to check.
    if (coder && !coder->HasKey(CLayout::kLayoutVersionKey))
        return nullptr;
    return coder;
}

// Writes the coder's XML form into the file at path: beside it first, then renamed over it.
bool WriteLayoutFile(const std::string& path, CKeyCoder& coder)
{
    return SafeReplaceFile(path, [&coder](CStream& stream) {
        // A non-zero result makes the callback report failure. The flush comes before success is
        // reported, so that buffered bytes are handed on before the new file takes the old one's
        // place.
        if (coder.WriteToStream(stream, false) != 0)
            return false;
        stream.Flush();
        return true;
    });
}

}  // namespace

std::string GetLayoutFileType(bool withDot)
{
    return withDot ? std::string(".") + kLayoutType : std::string(kLayoutType);
}

CLayoutItem::CLayoutItem(const CLayoutItem& other) : id(other.id), fileSpec(other.fileSpec), name(other.name) {}

CLayoutItem::~CLayoutItem() = default;

void CLayoutItem::SetKeyCoder(std::unique_ptr<CKeyCoder> coder)
{
    keyCoder_ = std::move(coder);
}

CLayoutHandler::CLayoutHandler(std::string userFolder, std::string bundleFolder)
    : userFolder_(std::move(userFolder)), bundleFolder_(std::move(bundleFolder))
{
    // Must come first: GetLayoutsFolder and AddLayout, among others, use gStreamFactory without
    // testing it for null.
    InitStreamFactory();
}

CLayoutHandler::~CLayoutHandler() = default;

CFileSpec CLayoutHandler::GetLayoutsFolder(bool userFolder) const
{
    if (userFolder) {
        // Only the default support folder gets "Layouts" appended; a folder given to the
        // constructor is used as it stands.
        CFileSpec spec = userFolder_.empty() ? GetSupportFolderSpec() : FolderSpec(userFolder_);
        if (userFolder_.empty())
            spec.AppendName(kLayoutsFolderName);
        gStreamFactory->VerifyFolder(spec, true);
        return spec;
    }
    if (!bundleFolder_.empty())
        return FolderSpec(bundleFolder_);
    CFileSpec spec = GetResourcesFolderSpec();
    spec.AppendName(kLayoutsFolderName);
    return spec;
}

// Separators are replaced because names become file names, and a '/' could otherwise lead out of
// the layouts folder. For example "a/b.layp" turns into "a-b", or into "a-b#1" when "a-b" is
// already in namesInUse. An empty list skips the uniqueness step, as the calls that build a file
// name need.
std::string CLayoutHandler::MakeLayoutName(const std::string& name, const std::vector<std::string>& namesInUse)
{
    std::string result = name;
    for (char separator : {':', '/', '\\'})
        std::replace(result.begin(), result.end(), separator, '-');
    result = RemoveExtension(result, kOldLayoutExtension);
    result = RemoveExtension(result, kLayoutType);
    if (!result.empty() && !namesInUse.empty())
        result = MakeUniqueName(result, namesInUse, 0);
    return result;
}

// The length test tells a real name from a bare extension: "a.layp" gives ".layp" and true, "abc"
// gives an empty extension and true, while ".layp" is all extension and gives false.
bool CLayoutHandler::GetLayoutFileExtension(const CFileSpec& spec, std::string& extension)
{
    const std::string fileName = spec.ActualName(true);
    const size_t dot = fileName.rfind('.');
    extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    return fileName.size() > extension.size();
}

std::unique_ptr<CStream> CLayoutHandler::OpenLayoutFile(CFileSpec& folder, const std::string& name,
                                                        bool forReading) const
{
    const std::string layoutName = MakeLayoutName(name, {});
    if (layoutName.empty())
        return nullptr;
    // The parameter is a reference, so the caller's empty folder is filled in as well.
    if (folder.GetFullPath().empty())
        folder = GetLayoutsFolder(true);
    // The access mode and the file name go into a copy, so the caller's folder spec still names
    // the folder afterwards.
    CFileSpec spec = folder;
    if (forReading) {
        MakeReadOnly(spec);
    } else {
        gStreamFactory->VerifyFolder(folder, true);
        spec.SetAccess(CFileSpec::kReadWrite);
    }
    spec.AppendName(EnsureExtension(layoutName, kLayoutType).c_str());
    return gStreamFactory->NewFileStream(spec);
}

CKeyCoder* CLayoutHandler::LoadLayoutCoder(CLayoutItem& item) const
{
    std::string extension;
    // The comparison is case-sensitive and includes the dot. The older ".lay" is accepted besides
    // ".layp".
    if (!GetLayoutFileExtension(item.fileSpec, extension) ||
        (extension != GetLayoutFileType(true) && extension != kOldLayoutExtension))
        return nullptr;
    std::unique_ptr<CKeyCoder> coder = ReadLayoutFile(item.fileSpec);
    if (!coder)
        return nullptr;
    item.SetKeyCoder(std::move(coder));
    return item.GetKeyCoder();
}

std::vector<std::unique_ptr<CLayoutItem>>& CLayoutHandler::Items()
{
    if (!items_)
        Rebuild();
    return *items_;
}

void CLayoutHandler::Rebuild()
{
    // The list must exist before the next call: AddBuiltInLayouts reaches AddLayoutCoder, which
    // calls Items, and Items would call Rebuild again without end if items_ were still absent.
    items_.emplace();
    AddBuiltInLayouts();
    LoadLayoutFolder(GetLayoutsFolder(false));
}

void CLayoutHandler::LoadAll()
{
    Rebuild();
    LoadLayoutFolder(GetLayoutsFolder(true));
}

void CLayoutHandler::AddBuiltInLayouts()
{
    // showBrowser, showThumbnails, showViewer, showTools of each built-in layout.
    static constexpr std::array<std::array<bool, 4>, kBuiltInCount> kPanes = {{
        {true, true, true, true},
        {true, true, false, true},
        {false, false, true, false},
        {false, true, false, false},
    }};
    for (int i = 0; i < kBuiltInCount; ++i) {
        const auto& panes = kPanes[static_cast<size_t>(i)];
        CLayout layout;
        layout.isLocked = true;
        layout.isFactory = true;
        // This is the only use flag set, so a built-in layout does not claim the tools, the
        // toolbar or the adjustment.
        layout.useMainWindowLayout = true;
        // After the four panes come sizeViews false, the primary split 0.2, both secondary splits
        // 0.7 and the thumbnail scale 1.0. Then useLandscape is true, the separate and full-screen
        // viewer and the thumbnail bar controls are off, and the approval filter and sort control
        // are on.
        layout.mainWindow.Set(panes[0], panes[1], panes[2], panes[3], false, 0.2, 0.7, 0.7, 1.0, true, false, false,
                              false, true, true);
        AddLayout(layout, FactoryLayoutName(i));
    }
}

void CLayoutHandler::LoadLayoutFolder(const CFileSpec& folder)
{
    if (folder.GetFullPath().empty())
        return;
    for (const CFileSpec& entry : gStreamFactory->DirectoryContents(folder, {kLayoutType}, false, nullptr)) {
        if (entry.GetCreator() == CFileSpec::kFolderCode && entry.GetType() == CFileSpec::kFolderCode)
            continue;
        // Only makes sure that a name is left; AddLayoutCoder makes it unique against the list as
        // it stands then.
        const std::string name = MakeLayoutName(entry.ActualName(false), {});
        if (name.empty())
            continue;
        auto item = std::make_unique<CLayoutItem>();
        item->fileSpec = entry;
        if (LoadLayoutCoder(*item) == nullptr)
            continue;
        // Taken out in a statement of its own: the call below moves item away, and the order in
        // which arguments are evaluated is not fixed, so item could already be null there.
        std::unique_ptr<CKeyCoder> coder = item->TakeKeyCoder();
        AddLayoutCoder(std::move(item), name, std::move(coder));
    }
}

int32_t CLayoutHandler::AddLayoutCoder(std::unique_ptr<CLayoutItem> item, const std::string& name,
                                       std::unique_ptr<CKeyCoder> coder)
{
    if (!coder)
        return -1;
    // Called for its side effect. GetLayoutNames and GetNextLayoutId read an absent list as empty,
    // so without this the name and id would be chosen before the built-in layouts had taken
    // theirs.
    Items();
    std::string layoutName = name;
    const bool factory = coder->GetBool(CLayout::kIsFactoryKey);
    if (factory && layoutName == kStandardModeName)
        layoutName = FactoryLayoutName(4);
    else if (factory && layoutName == kLightModeName)
        layoutName = FactoryLayoutName(5);
    // The names are gathered before the item joins the list, so it never clashes with itself.
    layoutName = MakeLayoutName(layoutName, GetLayoutNames());
    if (layoutName.empty())
        return -1;
    const int32_t id = GetNextLayoutId();
    if (!item)
        item = std::make_unique<CLayoutItem>();
    item->name = layoutName;
    item->id = id;
    item->SetKeyCoder(std::move(coder));
    // The flag is only ever raised here; an item that arrives with it set keeps it.
    if (factory)
        item->isFactory = true;
    // The list holds pointers, so growing it does not move the items that FindItem has handed out.
    Items().push_back(std::move(item));
    return id;
}

// The list gets a snapshot: later changes to the layout reach the entry only through StoreLayout
// or StoreLayoutByName.
int32_t CLayoutHandler::AddLayout(CLayout& layout, const std::string& name)
{
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    layout.WriteKeys(*coder);
    layout.id = AddLayoutCoder(std::make_unique<CLayoutItem>(), name, std::move(coder));
    return layout.id;
}

bool CLayoutHandler::SaveAll()
{
    bool ok = true;
    for (const auto& item : Items()) {
        // A factory layout written to the user's folder would come back from LoadAll as a second
        // entry with "#1" on its name, next to the one Rebuild makes.
        if (item->GetKeyCoder() == nullptr || item->isFactory)
            continue;
        const std::string name = MakeLayoutName(item->name, {});
        if (name.empty())
            continue;
        CFileSpec spec = GetLayoutsFolder(true);
        spec.AppendName(EnsureExtension(name, kLayoutType).c_str());
        // The write stands before "&& ok" so that it still runs after an earlier failure; the
        // other way round, the first failure would skip the remaining files.
        ok = WriteLayoutFile(spec.GetFullPath(), *item->GetKeyCoder()) && ok;
    }
    return ok;
}

bool CLayoutHandler::ExportLayout(CLayout& layout, CFileSpec& spec, std::string& name) const
{
    // The name is required even when the path already ends in "layp", though it is not used then.
    if (spec.GetFullPath().empty() || name.empty() || spec.IsReadOnlyAccess())
        return false;
    if (GetShortExtension(spec.GetFullPath()) != kLayoutType) {
        // A folder: the file is named after the layout, which must stay inside it.
        const std::string fileName = MakeLayoutName(name, {});
        if (fileName.empty())
            return false;
        // Changes the caller's spec, which names the written file afterwards.
        spec.AppendName(EnsureExtension(fileName, kLayoutType).c_str());
    }
    spec.SetType(kLayoutTypeCode);
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    layout.WriteKeys(*coder);
    return WriteLayoutFile(spec.GetFullPath(), *coder);
}

bool CLayoutHandler::ImportLayout(CLayout& layout, CFileSpec& spec) const
{
    MakeReadOnly(spec);
    std::unique_ptr<CKeyCoder> coder = ReadLayoutFile(spec);
    if (!coder)
        return false;
    // Reached only with a coder that has the version key, so a refused file leaves the layout as
    // it was.
    layout.ReadKeys(*coder);
    return true;
}

int32_t CLayoutHandler::StoreLayoutByName(const std::string& name, CLayout& layout, uint32_t parts)
{
    CLayoutItem* item = name.empty() ? nullptr : FindItemByName(name);
    if (item == nullptr || item->GetKeyCoder() == nullptr)
        return -1;
    // Goes into the entry's archive in memory; the file follows at the next SaveAll. The mask is
    // passed on as it is, and 0 has no special meaning here.
    layout.WriteParts(item->GetKeyCoder(), parts);
    return item->id;
}

void CLayoutHandler::StoreLayout(int32_t id, CLayout& layout, uint32_t parts)
{
    CLayoutItem* item = FindItem(id);
    if (item == nullptr || item->GetKeyCoder() == nullptr)
        return;
    // Zero stands for the whole layout, written through WriteKeys; any other value is a mask of
    // kLayoutPart bits.
    if (parts == 0)
        layout.WriteKeys(*item->GetKeyCoder());
    else
        layout.WriteParts(item->GetKeyCoder(), parts);
}

int32_t CLayoutHandler::ReadLayoutByName(const std::string& name, CLayout& layout)
{
    CLayoutItem* item = name.empty() ? nullptr : FindItemByName(name);
    if (item == nullptr)
        return -1;
    // An entry without a coder still counts as found: the layout keeps its contents and only takes
    // the id.
    if (item->GetKeyCoder() != nullptr)
        layout.ReadKeys(*item->GetKeyCoder());
    layout.id = item->id;
    return item->id;
}

std::string CLayoutHandler::ReadLayout(int32_t id, CLayout& layout)
{
    CLayoutItem* item = FindItem(id);
    if (item == nullptr)
        return {};
    if (item->GetKeyCoder() != nullptr)
        layout.ReadKeys(*item->GetKeyCoder());
    layout.id = item->id;
    return item->name;
}

bool CLayoutHandler::ReadFactoryLayout(int32_t kind, CLayout& layout)
{
    // Kinds 0, 1 and 2 give texts 3, 4 and 5. The match below works for the two factory files
    // because AddLayoutCoder has already renamed them to texts 4 and 5.
    const std::string name = FactoryLayoutName(kind + 3);
    if (name.empty() || !items_ || items_->empty())
        return false;
    for (const auto& item : *items_) {
        if (item->isFactory && item->name == name) {
            if (item->GetKeyCoder() != nullptr)
                layout.ReadKeys(*item->GetKeyCoder());
            layout.id = item->id;
            return true;
        }
    }
    return false;
}

int32_t CLayoutHandler::DeleteLayout(int32_t id)
{
    const size_t position = FindLayout(id);
    // FindLayout reports a miss as the list's size, or as 0 when there is no list. Both fail this
    // test, so items_ can be dereferenced below.
    if (position >= GetItemCount())
        return -1;
    CLayoutItem& item = *(*items_)[position];
    // The file goes first, and a failure keeps the entry, so the list does not lose a layout whose
    // file is still there. Entries without a file, such as the built-in ones, are just removed.
    if (!item.fileSpec.ActualName(true).empty() && gStreamFactory->DeleteFile(item.fileSpec) != 0)
        return -1;
    items_->erase(items_->begin() + static_cast<std::ptrdiff_t>(position));
    return 0;
}

void CLayoutHandler::RenameLayout(int32_t id, const std::string& newName)
{
    const std::string name = MakeLayoutName(newName, GetLayoutNames());
    CLayoutItem* item = FindItem(id);
    if (name.empty() || item == nullptr)
        return;
    // Without a file only the entry changes; with one, the name changes only after the file has
    // been renamed, so the two stay in step.
    if (item->fileSpec.ActualName(true).empty()) {
        item->name = name;
        return;
    }
    CFileSpec renamed;
    if (gStreamFactory->Rename(item->fileSpec, EnsureExtension(name, kLayoutType), &renamed) != 0)
        return;
    item->fileSpec = renamed;
    // Taken from the spec that Rename returned, so the entry shows the name the file really has.
    item->name = RemoveExtension(renamed.ActualName(true), kLayoutType);
}

void CLayoutHandler::ClearItems()
{
    // Leaves an empty list rather than an absent one, so Items does not rebuild it; Rebuild or
    // LoadAll has to be called for that.
    if (items_)
        items_->clear();
}

size_t CLayoutHandler::FindLayout(int32_t id) const
{
    if (!items_)
        return 0;
    for (size_t i = 0; i < items_->size(); ++i) {
        if ((*items_)[i]->id == id)
            return i;
    }
    return items_->size();
}

CLayoutItem* CLayoutHandler::FindItem(int32_t id) const
{
    const size_t position = FindLayout(id);
    return position < GetItemCount() ? (*items_)[position].get() : nullptr;
}

CLayoutItem* CLayoutHandler::FindItemByName(const std::string& name) const
{
    if (!items_)
        return nullptr;
    for (const auto& item : *items_) {
        if (item->name == name)
            return item.get();
    }
    return nullptr;
}

std::string CLayoutHandler::GetLayoutName(int32_t id) const
{
    CLayoutItem* item = FindItem(id);
    return item != nullptr ? item->name : std::string();
}

CFileSpec CLayoutHandler::GetLayoutFileSpec(int32_t id) const
{
    CLayoutItem* item = FindItem(id);
    return item != nullptr ? item->GetFileSpec() : CFileSpec();
}

int32_t CLayoutHandler::GetLayoutId(const std::string& name) const
{
    CLayoutItem* item = name.empty() ? nullptr : FindItemByName(name);
    return item != nullptr ? item->id : -1;
}

std::vector<int32_t> CLayoutHandler::GetLayoutIds(const std::vector<int32_t>* leaveOut) const
{
    std::vector<int32_t> ids;
    if (!items_)
        return ids;
    for (const auto& item : *items_) {
        if (leaveOut == nullptr || std::find(leaveOut->begin(), leaveOut->end(), item->id) == leaveOut->end())
            ids.push_back(item->id);
    }
    return ids;
}

std::vector<std::string> CLayoutHandler::GetLayoutNames(const std::vector<std::string>* leaveOut) const
{
    std::vector<std::string> names;
    if (!items_)
        return names;
    for (const auto& item : *items_) {
        if (leaveOut == nullptr || std::find(leaveOut->begin(), leaveOut->end(), item->name) == leaveOut->end())
            names.push_back(item->name);
    }
    return names;
}

std::vector<std::string> CLayoutHandler::GetFactoryLayoutNames() const
{
    std::vector<std::string> names;
    if (!items_)
        return names;
    for (const auto& item : *items_) {
        if (item->isFactory)
            names.push_back(item->name);
    }
    return names;
}

CKeyCoder* CLayoutHandler::GetLayoutCoder(const std::string& name, bool* isFactory) const
{
    if (!items_)
        return nullptr;
    for (const auto& item : *items_) {
        // An entry without a coder is passed over, and isFactory is written only on a match, so
        // the caller must set it beforehand.
        if (item->name == name && item->GetKeyCoder() != nullptr) {
            if (isFactory != nullptr)
                *isFactory = item->isFactory;
            return item->GetKeyCoder();
        }
    }
    return nullptr;
}

bool CLayoutHandler::IsFactoryLayout(int32_t id) const
{
    CLayoutItem* item = FindItem(id);
    return item != nullptr && item->isFactory;
}

bool CLayoutHandler::IsBuiltInLayout(int32_t id) const
{
    CLayoutItem* item = id < 0 ? nullptr : FindItem(id);
    if (item == nullptr || !item->isFactory)
        return false;
    // The factory flag alone is not enough, because factory files carry it too; only names 0 to 3
    // are those of layouts made in code.
    for (int i = 0; i < kBuiltInCount; ++i) {
        if (item->name == FactoryLayoutName(i))
            return true;
    }
    return false;
}

int32_t CLayoutHandler::GetNextLayoutId() const
{
    // Starting at -1 gives the first entry id 0. With ids 0, 1 and 3 the result is 4, so gaps are
    // not filled, but the id of a deleted last entry is given out again.
    int32_t largest = -1;
    if (items_) {
        for (const auto& item : *items_)
            largest = std::max(largest, item->id);
    }
    return largest + 1;
}
