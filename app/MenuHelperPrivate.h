#pragma once
// The message texts the menu helpers take from the message store. A key the store does not
// hold gives the empty text (the store logs "Missing localizable string: %s"); the helpers
// add the choice with the empty text all the same.

#include <string>

namespace MenuText {

/// The text of "<group>#<index>".
std::string Message(const char* group, int index);
/// "Label#26": the one choice of a setting that cannot be changed from here.
std::string NotChangeable();
/// Script "Script#<number>" with its first argument filled in; empty when missing.
std::string Script(int number, const std::string& argument);

}  // namespace MenuText
