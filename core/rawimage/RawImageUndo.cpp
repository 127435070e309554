/*
 * Takes undo states from raw files and keeps them in a list that owns them.
 */
#include "core/rawimage/RawImageUndo.h"

#include "core/metadata/XMPData.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageSetting.h"

CRawImageUndoState::CRawImageUndoState() = default;

CRawImageUndoState::CRawImageUndoState(CRawImageFile* file)
{
    if (file != nullptr && file->CheckContents()) {
        FileSpec = file->GetFileSpec();
        SelectedIndex = file->GetCurrentSettingIndex();
    }
}

CRawImageUndoState::~CRawImageUndoState() = default;

CRawImageUndoList::CRawImageUndoList() = default;

// A vector does not promise the order in which it destroys its elements, hence the loop.
CRawImageUndoList::~CRawImageUndoList()
{
    // The states go in the order they were added.
    for (auto& state : states_)
        state.reset();
}

void CRawImageUndoList::Add(std::unique_ptr<CRawImageUndoState> state)
{
    // Dropping null here means that a null from GetItem can only stand for an index out of range.
    if (state)
        states_.push_back(std::move(state));
}

CRawImageUndoState* CRawImageUndoList::GetItem(size_t index) const
{
    return index < states_.size() ? states_[index].get() : nullptr;
}
