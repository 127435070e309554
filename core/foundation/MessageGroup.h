#pragma once
// CMessageGroup: one group of indexed texts as a record. Its keyed form is one array of
// texts under the group's name; its text export writes the entry lines of a strings file,
//     "Name#0" = "text";
// one line an entry, each character a 16-bit unit in the stream's byte order (without the
// byte-order mark that a strings-file reader asks for).

#include "core/foundation/Streamable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CMessageGroup : public CStreamable {
public:
    /// The context is kept for the owner; the group does not use it.
    explicit CMessageGroup(void* context);
    ~CMessageGroup() override;

    /// Writes the texts as one array under the group's name; nothing when there are none.
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Reads the array under the group's name. An absent or empty array leaves the group as
    /// it is; a group with fewer texts grows to the stored count, a larger one keeps its count.
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// Writes the entry lines. Throws std::runtime_error ("UnicodeBuffer overflow") when the
    /// head of a line ("name#i" = ") reaches 1000 units.
    virtual void WriteStrings(CStream& stream);
    /// Replaces text `index`; an index outside the group is reported with an alert.
    virtual void SetString(int32_t index, const char16_t* characters, size_t count);

    /// A copy of text `index`, empty outside the group.
    std::u16string GetString(int32_t index) const;
    void SetName(const std::string& name) { name_ = name; }
    const std::string& GetName() const { return name_; }
    void SetGroupId(int32_t id) { groupId_ = id; }
    int32_t GetGroupId() const { return groupId_; }
    /// Resizes the group to `count` texts (new ones empty).
    void SetCount(size_t count) { strings_.resize(count); }
    size_t GetCount() const { return strings_.size(); }
    void* GetContext() const { return context_; }

private:
    void* context_;
    std::vector<std::u16string> strings_;
    std::string name_;
    int32_t groupId_ = 0;
};
