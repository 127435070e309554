#pragma once
// What the menu tests share: the English texts of the shipped strings file, and a menu's
// choices as (text, value) pairs, so that one comparison shows a whole menu.

#include "app/MenuHelper.h"
#include "core/foundation/MessageFactory.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lgtest {

/// The shipped text of a whole key ("Label#26"); fails the test when the store lacks it.
inline std::string Text(const std::string& key)
{
    CreateMessageFactory();
    std::string text = gMessageFactory->GetMessage(key, -1);
    EXPECT_FALSE(text.empty()) << key << " is missing from the strings file";
    return text;
}

/// Makes the message store before any test builds a menu (a menu built without one has
/// only empty texts).
class MessageStoreEnvironment : public testing::Environment {
public:
    void SetUp() override { CreateMessageFactory(); }
};

template <typename T>
using Choices = std::vector<std::pair<std::string, T>>;

template <typename T>
Choices<T> ChoicesOf(const CMenuHelper<T>& helper)
{
    Choices<T> out;
    for (const auto& item : helper.items)
        out.emplace_back(item.text, item.value);
    return out;
}

/// The texts alone, joined by single blanks.
template <typename T>
std::string TextsOf(const CMenuHelper<T>& helper)
{
    std::string out;
    for (const auto& item : helper.items)
        out += (out.empty() ? "" : " ") + item.text;
    return out;
}

}  // namespace lgtest
