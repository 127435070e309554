#pragma once
// CLayoutHandler: the list of named window layouts and their files. The list holds the four
// built-in layouts made in code, the layout files shipped in the resources' "Layouts" folder
// and the user's layout files in the support folder's "Layouts" folder, in that order, then
// layouts added later. Each entry, a CLayoutItem, keeps its layout as a keyed archive.
//
// A layout file is an XML property list named after the layout with the extension "layp";
// its root dictionary is the keyed form of a CLayout and holds "VarnelholmLayoutVersion".
// Files come from users and from imports: anything else (not a property list, no version
// key, larger than kMaxLayoutFileSize) is skipped, never trusted.
//
// One thread at a time uses a handler.

#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLayout;
class CStream;

/// "layp", or ".layp" with the dot.
std::string GetLayoutFileType(bool withDot);

class CLayoutItem {
public:
    CLayoutItem() = default;
    /// Copies the file spec, the name and the id; the factory flag starts false and the copy
    /// has no key coder.
    CLayoutItem(const CLayoutItem& other);
    CLayoutItem& operator=(const CLayoutItem&) = delete;
    virtual ~CLayoutItem();

    /// Replaces the key coder (the item owns it).
    void SetKeyCoder(std::unique_ptr<CKeyCoder> coder);
    CKeyCoder* GetKeyCoder() const { return keyCoder_.get(); }
    std::unique_ptr<CKeyCoder> TakeKeyCoder() { return std::move(keyCoder_); }
    CFileSpec GetFileSpec() const { return fileSpec; }

    int32_t id = -1;
    bool isFactory = false;
    CFileSpec fileSpec;
    std::string name;

private:
    std::unique_ptr<CKeyCoder> keyCoder_;
};

class CLayoutHandler {
public:
    static constexpr const char* kLayoutsFolderName = "Layouts";
    static constexpr const char* kFactoryNameGroup = "FactoryLayoutName";
    /// Layout files are a few kilobytes; larger ones are not read.
    static constexpr uint64_t kMaxLayoutFileSize = 16u << 20;

    /// The folders default to "Layouts" in the support folder (created when needed) and in
    /// the resources folder; tests and tools may name others.
    explicit CLayoutHandler(std::string userFolder = {}, std::string bundleFolder = {});
    CLayoutHandler(const CLayoutHandler&) = delete;
    CLayoutHandler& operator=(const CLayoutHandler&) = delete;
    virtual ~CLayoutHandler();

    /// The user's folder (created when missing) or the resources' one.
    CFileSpec GetLayoutsFolder(bool userFolder) const;
    /// ':', '/' and '\' become '-'; trailing dots, ".lay" and ".layp" go; then, against a
    /// non-empty list, the name is made unique with "#1" ... "#500". Empty when none is free.
    static std::string MakeLayoutName(const std::string& name, const std::vector<std::string>& namesInUse);
    /// The extension of the file name from its last '.', dot included (empty without one);
    /// true when the file name is longer than that.
    static bool GetLayoutFileExtension(const CFileSpec& spec, std::string& extension);
    /// The layout's file in the folder (the user's folder for an empty path), opened to read
    /// or, with the folder created, to write. Null for an empty name or a file that does not
    /// open.
    std::unique_ptr<CStream> OpenLayoutFile(CFileSpec& folder, const std::string& name, bool forReading) const;
    /// Reads the item's file into a new key coder that the item then holds; null (the item
    /// unchanged) when it is not a layout file.
    CKeyCoder* LoadLayoutCoder(CLayoutItem& item) const;

    /// The list emptied (or made), the built-in layouts and the resources' files added.
    void Rebuild();
    /// Rebuild, then the user's files.
    void LoadAll();
    void AddBuiltInLayouts();
    void LoadLayoutFolder(const CFileSpec& folder);
    /// Adds the item (a new one when null) with the key coder under a unique name; -1, with
    /// the coder and item discarded, without a coder or a name.
    int32_t AddLayoutCoder(std::unique_ptr<CLayoutItem> item, const std::string& name,
                           std::unique_ptr<CKeyCoder> coder);
    /// Adds the layout's keyed form; the layout's id is set to the result (-1 on failure).
    int32_t AddLayout(CLayout& layout, const std::string& name);
    /// Writes every item that is not a factory layout into the user's folder. Each file is
    /// written beside its place, flushed and renamed over it, so that a failed or cut
    /// write leaves the old file whole. False when any write failed.
    bool SaveAll();
    /// Writes the layout to the file, or, when the path does not end in "layp", to the
    /// sanitised name with that extension inside that folder (written beside, then renamed).
    /// False for an empty path or name, a read-only access mode or a failed write.
    bool ExportLayout(CLayout& layout, CFileSpec& spec, std::string& name) const;
    /// True when the file is a layout file; the layout is then read from it.
    bool ImportLayout(CLayout& layout, CFileSpec& spec) const;

    int32_t StoreLayoutByName(const std::string& name, CLayout& layout, uint32_t parts);
    void StoreLayout(int32_t id, CLayout& layout, uint32_t parts);
    int32_t ReadLayoutByName(const std::string& name, CLayout& layout);
    std::string ReadLayout(int32_t id, CLayout& layout);
    /// Kind 0 is the fourth built-in layout, 1 and 2 the "Standard Mode" and "Light Mode"
    /// factory files.
    bool ReadFactoryLayout(int32_t kind, CLayout& layout);
    /// 0 when removed (with its file), -1 otherwise.
    int32_t DeleteLayout(int32_t id);
    void RenameLayout(int32_t id, const std::string& newName);
    void ClearItems();

    /// Position of the item in the list; the list's size when there is none.
    size_t FindLayout(int32_t id) const;
    std::string GetLayoutName(int32_t id) const;
    CFileSpec GetLayoutFileSpec(int32_t id) const;
    int32_t GetLayoutId(const std::string& name) const;
    std::vector<int32_t> GetLayoutIds(const std::vector<int32_t>* leaveOut = nullptr) const;
    std::vector<std::string> GetLayoutNames(const std::vector<std::string>* leaveOut = nullptr) const;
    std::vector<std::string> GetFactoryLayoutNames() const;
    /// The coder of the first item of that name that has one, still owned by the item.
    CKeyCoder* GetLayoutCoder(const std::string& name, bool* isFactory) const;
    bool IsFactoryLayout(int32_t id) const;
    bool IsBuiltInLayout(int32_t id) const;
    int32_t GetNextLayoutId() const;
    size_t GetItemCount() const { return items_ ? items_->size() : 0; }

private:
    CLayoutItem* FindItem(int32_t id) const;
    CLayoutItem* FindItemByName(const std::string& name) const;
    std::vector<std::unique_ptr<CLayoutItem>>& Items();

    std::string userFolder_;
    std::string bundleFolder_;
    // Absent until the first operation that needs the list.
    std::optional<std::vector<std::unique_ptr<CLayoutItem>>> items_;
};
