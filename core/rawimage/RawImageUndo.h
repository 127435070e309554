#pragma once
// The undo records of changes to raw files. A CRawImageUndoState describes one file before a
// change (its settings list, XMP data, rating or name) and holds what is needed to take the
// change back; applying it exchanges each recorded value with the file's present one, so
// applying it again makes the change once more. A CRawImageUndoList holds the states of one
// change to a batch of files, in the order they were added.

#include "core/foundation/FileReference.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageSetting;
class CRawImageFile;
class CXMPData;

class CRawImageUndoState {
public:
    CRawImageUndoState();
    /// The state of a file (may be null): its specification and current setting index when
    /// its contents check succeeds, the defaults otherwise.
    explicit CRawImageUndoState(CRawImageFile* file);
    CRawImageUndoState(const CRawImageUndoState&) = delete;
    CRawImageUndoState& operator=(const CRawImageUndoState&) = delete;
    virtual ~CRawImageUndoState();

    /// The changed file; after a change of name it names the file by its new name.
    CFileSpec FileSpec;
    /// The setting to make current when the state is applied.
    int32_t SelectedIndex = -1;
    /// The setting the change appended (the count before the change); -1 for none.
    int32_t AddedIndex = -1;
    /// Where Setting goes back into the file's list; -1 for none.
    int32_t RemovedIndex = -1;
    std::shared_ptr<CImageSetting> Setting;
    /// XMP data to put back; null when the change left it alone.
    std::unique_ptr<CXMPData> XMPData;
    /// The name before the change gave the file a new one; empty when it kept its name.
    std::string OldName;
    /// The rating to put back; -1 when the change left it alone.
    int32_t Rating = -1;
};

class CRawImageUndoList {
public:
    CRawImageUndoList();
    CRawImageUndoList(const CRawImageUndoList&) = delete;
    CRawImageUndoList& operator=(const CRawImageUndoList&) = delete;
    virtual ~CRawImageUndoList();

    /// Appends the state; the list owns it from then on. Nothing for null.
    void Add(std::unique_ptr<CRawImageUndoState> state);
    /// The state at the index; null when the index is not below the count. The list keeps
    /// ownership.
    CRawImageUndoState* GetItem(size_t index) const;
    size_t GetCount() const { return states_.size(); }

private:
    std::vector<std::unique_ptr<CRawImageUndoState>> states_;
};
