#pragma once
// The seam through which the foundation asks for localized texts ("TaskMessage#3",
// "Alert#20"). The message factory installs its lookup at start-up; until then every text is
// missing: the lookup logs "Missing localizable string: <Group>#<n>" and gives an empty text.

#include <functional>
#include <string>

/// Returns the text of a group and index, or an empty text when there is none.
using LocalizedTextProvider = std::function<std::string(const std::string& group, int index)>;

/// Installs the lookup; an empty one restores the default. Thread-safe.
void SetLocalizedTextProvider(LocalizedTextProvider provider);
/// The text of "<group>#<index>" from the installed lookup. Thread-safe; the lookup runs
/// without any lock of this seam held.
std::string GetLocalizedText(const std::string& group, int index);
