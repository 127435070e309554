/*
 * Holds a group's texts in a vector and moves them by keyed coder, by strings-file lines and by
 * index. SetCount or a larger stored array sets how many there are; SetString replaces a text but
 * does not add one. The name must be set before keyed reading or writing, since it is the key.
 */
#include "core/foundation/MessageGroup.h"

#include "core/foundation/KeyCoder.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/Stream.h"
#include "core/foundation/Strings.h"

#include <algorithm>

namespace {

// The head of a line is converted into a buffer of this many UTF-16 units.
constexpr size_t kHeadBufferUnits = 1000;

void WriteUnits(CStream& stream, const std::u16string& text)
{
    for (char16_t c : text)
        stream.WriteUShort(static_cast<uint16_t>(c));
}

}  // namespace

CMessageGroup::CMessageGroup(void* context) : context_(context) {}

CMessageGroup::~CMessageGroup() = default;

int16_t CMessageGroup::WriteKeys(CKeyCoder& coder)
{
    if (!strings_.empty())
        coder.SetUStringArray(name_, strings_.data(), strings_.size());
    return 0;
}

int16_t CMessageGroup::ReadKeys(CKeyCoder& coder)
{
    size_t stored = 0;
    // The null buffer makes this a query for the count; the second call below fetches the texts.
    const size_t count = coder.GetUStringArray(name_, nullptr, &stored);
    if (count == 0)
        return 0;
    // Growing discards the old texts: with 2 held and 5 stored, the group is 5 empty texts before
    // the read.
    if (strings_.size() < count)
        strings_.assign(count, std::u16string());
    size_t capacity = strings_.size();
    coder.GetUStringArray(name_, strings_.data(), &capacity);
    return 0;
}

void CMessageGroup::WriteStrings(CStream& stream)
{
    for (size_t i = 0; i < strings_.size(); ++i) {
        const std::string head = FormatString("\"%s#%zu\" = \"", name_.c_str(), i);
        std::u16string units(kHeadBufferUnits, u'\0');
        const int length = BytesToUnicode(units.data(), units.size(), head.c_str(), kTextEncodingApplication);
        // A negative length from the conversion is taken as an empty head.
        units.resize(static_cast<size_t>(std::max(length, 0)));
        WriteUnits(stream, units);
        std::u16string text;
        for (char16_t c : strings_[i]) {
            // A bare quote would end the value early, so say "hi" is written as say \"hi\".
            if (c == u'"')
                text += u'\\';
            text += c;
        }
        WriteUnits(stream, text + u"\";\n");
    }
}

void CMessageGroup::SetString(int32_t index, const char16_t* characters, size_t count)
{
    if (index >= 0 && static_cast<size_t>(index) < strings_.size()) {
        // The count sets the length, so the text needs no terminator; a null pointer stores an
        // empty text whatever the count.
        strings_[static_cast<size_t>(index)].assign(characters != nullptr ? characters : u"",
                                                    characters != nullptr ? count : 0);
        return;
    }
    const std::string text = FormatString("Unable to add UCMessage! \n\nError: (%i,%i)", groupId_, index);
    if (gMessageFactory != nullptr)
        gMessageFactory->Alert(text.c_str());
    else
        GetAlertPresenter()->Alert(text);
}

std::u16string CMessageGroup::GetString(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= strings_.size())
        return {};
    return strings_[static_cast<size_t>(index)];
}
