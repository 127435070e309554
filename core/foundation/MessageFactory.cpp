/*
 * Looks up user-visible texts by key, first in the table of the user's language and then in the
 * English one, and passes them to callers or to an alert presenter. A key is a bare name or a
 * name, "#" and an index; numbered groups become such keys through kMessageGroups, and message
 * scripts are looked up the same way before their markers are filled. CreateMessageFactory has to
 * run first: it loads the debug keys, fills both tables and only then publishes gMessageFactory,
 * without which the free Localize functions leave their output alone.
 */
#include "core/foundation/MessageFactory.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/LocalizedText.h"
#include "core/foundation/MessageFactoryMacNG.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Strings.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The entries are not in id order, so GetGroupName searches them one by one. The search ends at
// the entry flagged 1, so a new entry belongs before that one, and the array size has to grow with
// it.
const sMessageGroupEntry kMessageGroups[33] = {
    {0, 0, "Camera"},           {0, 1, "CameraProgress"},    {0, 2, "CaptureError"},
    {0, 3, "ColorDeviceErrors"}, {0, 4, "Confirm"},          {0, 5, "CorrPartNames"},
    {0, 6, "Devices"},          {0, 7, "DeviceStuff"},       {0, 24, "FilmCurveMenu"},
    {0, 8, "FrameNames"},       {0, 9, "FrameStuff"},        {0, 10, "Q1FirmwareInfo"},
    {0, 11, "Q1FirmwareError"}, {0, 26, "HistoryActions"},   {0, 12, "ImageStatus"},
    {0, 13, "Labels"},          {0, 14, "Locations"},        {0, 15, "MiscErrors"},
    {0, 16, "ModelSpec"},       {0, 25, "NameTokens"},       {0, 17, "Prefixes"},
    {0, 18, "Processing"},      {0, 28, "PropertyTitles"},   {0, 19, "Scanner"},
    {0, 20, "ScannerErrors"},   {0, 21, "ScannerProgress"},  {0, 22, "SenseErrors"},
    {0, 23, "SpecialCharacters"}, {0, 30, "Templates"},      {0, 29, "Titles"},
    {0, 27, "ToolNames"},       {0, 31, "UIToolLabels"},     {1, 32, "LightMeterModes"},
};

CMessageFactory* gMessageFactory = nullptr;

// The start-up autoload of the debug keys: the keys file may ask for its keys to be made
// active; without a calibration text file the user is asked first.
std::function<void(CMessageFactory&)> CMessageFactory::sLoadDebugKeys = [](CMessageFactory& factory) {
    if (gDebugManager == nullptr)
        return;
    // The question goes through the factory passed in, because gMessageFactory is not set yet
    // during start-up.
    gDebugManager->SetAutoLoadConfirmation([&factory] { return factory.Confirm("Load Debug Keys?"); });
    gDebugManager->RunStartupAutoLoad();
    // The callback holds a reference to the factory, so it is taken out as soon as the autoload is
    // over.
    gDebugManager->SetAutoLoadConfirmation(nullptr);
};

namespace {

// Keys are built in a buffer of this size, as "%s#%i".
constexpr size_t kKeyBufferSize = 1000;
// The prefix of the factory setting names, whose list end is found by a missing key.
constexpr const char* kFactorySettingPrefix = "FactorySettingName#";

// Owns the factory for the rest of the run.
std::unique_ptr<CMessageFactory> sFactory;

std::string MarkerOf(size_t k)
{
    return FormatString("#%zu@", k);
}

}  // namespace

CMessageFactory::CMessageFactory() : presenter_(GetAlertPresenter()) {}

CMessageFactory::~CMessageFactory() = default;

void CMessageFactory::SetPresenter(std::shared_ptr<CAlertPresenter> presenter)
{
    // Null brings back the default presenter, since Alert and Confirm use presenter_ without
    // testing it.
    presenter_ = presenter ? std::move(presenter) : GetAlertPresenter();
}

std::u16string CMessageFactory::MakeMessageKey(const std::u16string& name, int index)
{
    // A negative index asks for the bare name; 0 is a real index and gives "name#0".
    if (index < 0)
        return name;
    char key[kKeyBufferSize];
    // "Labels" with index 3 gives "Labels#3". The key is cut at 999 bytes, so names must stay
    // short enough to keep their index.
    std::snprintf(key, sizeof key, "%s#%i", UnicodeToUTF8(name).c_str(), index);
    return UTF8ToUnicode(key);
}

std::u16string CMessageFactory::GetUnicodeMessage(const std::u16string& key, int index) const
{
    const std::u16string fullKey = MakeMessageKey(key, index);
    std::u16string text;
    if (auto it = localized_.find(fullKey); it != localized_.end())
        text = it->second;
    // An entry with an empty text counts as missing and falls through to English. If that has none
    // either, the caller gets an empty string, not the key.
    if (text.empty()) {
        if (auto it = english_.find(fullKey); it != english_.end())
            text = it->second;
    }
    if (text.empty())
        DebugLog("Missing localizable string: %s", UnicodeToUTF8(fullKey).c_str());
    return text;
}

std::string CMessageFactory::GetMessage(const std::string& key, int index) const
{
    return UnicodeToUTF8(GetUnicodeMessage(UTF8ToUnicode(key), index));
}

// Reads the English table alone, whatever the user's language.
std::string CMessageFactory::GetEnglishMessage(const std::string& key, int index) const
{
    const std::u16string fullKey = MakeMessageKey(UTF8ToUnicode(key), index);
    std::u16string text;
    if (auto it = english_.find(fullKey); it != english_.end())
        text = it->second;
    const std::string keyText = UnicodeToUTF8(fullKey);
    // Comparing only the prefix length makes this a starts-with test, so a missing
    // "FactorySettingName#7" is not logged here. GetUnicodeMessage makes no such exception.
    if (text.empty() && keyText.compare(0, std::strlen(kFactorySettingPrefix), kFactorySettingPrefix) != 0)
        DebugLog("Missing localizable string: %s", keyText.c_str());
    return UnicodeToUTF8(text);
}

std::string CMessageFactory::GetGroupName(int32_t groupId)
{
    for (const sMessageGroupEntry& entry : kMessageGroups) {
        if (entry.id == groupId)
            return entry.name;
        // Tested after the id, so that the last entry can still match: 32 gives "LightMeterModes".
        if (entry.isLast != 0)
            break;
    }
    return kUnknownGroup;
}

std::string CMessageFactory::GetGroupMessage(int32_t groupId, int16_t number)
{
    return UnicodeToUTF8(GetGroupUnicodeMessage(groupId, number));
}

std::u16string CMessageFactory::GetGroupUnicodeMessage(int32_t groupId, int16_t number)
{
    // Group messages count from 1, keys from 0: number 1 of group 4 is "Confirm#0". Number 0
    // becomes index -1 and so asks for the bare group name.
    return GetUnicodeMessage(UTF8ToUnicode(GetGroupName(groupId)), number - 1);
}

int CMessageFactory::ShowMessageBox(const std::u16string& /*text*/, const std::u16string& /*caption*/, int /*style*/)
{
    return 0;
}

int CMessageFactory::ShowMessageBox(const std::string& key, int index, const std::string& captionKey,
                                    int captionIndex, int style)
{
    const std::u16string text = GetUnicodeMessage(UTF8ToUnicode(key), index);
    // An empty caption key means no caption; looking it up would only log a missing string.
    const std::u16string caption =
        captionKey.empty() ? std::u16string() : GetUnicodeMessage(UTF8ToUnicode(captionKey), captionIndex);
    return ShowMessageBox(text, caption, style);
}

void CMessageFactory::Alert(const char* text)
{
    presenter_->Alert(text != nullptr ? text : "");
}

int CMessageFactory::AlertWithButtons(const char*, const char*, const char*, const char*, const char*)
{
    return 0;
}

bool CMessageFactory::Confirm(const char* text)
{
    return presenter_->Confirm(text != nullptr ? text : "");
}

void CMessageFactory::Notify(const std::string&, const std::string&, const std::string&) {}

void CMessageFactory::ShowAlert(const std::string& key, int index)
{
    // The temporary string lives until the whole statement ends, so the pointer stays valid
    // throughout the call.
    Alert(GetMessage(key, index).c_str());
}

bool CMessageFactory::AskOkCancel(const std::string& key, int index)
{
    return Confirm(GetMessage(key, index).c_str());
}

void CMessageFactory::ShowGroupAlert(int32_t groupId, int16_t number)
{
    Alert(GetGroupMessage(groupId, number).c_str());
}

bool CMessageFactory::AskGroupOkCancel(int32_t groupId, int16_t number)
{
    return Confirm(GetGroupMessage(groupId, number).c_str());
}

std::string CMessageFactory::GetScriptMessage(int number, const std::string& argument) const
{
    // Naming the vector type makes the call pick the other overload instead of this one again.
    return GetScriptMessage(number, std::vector<std::string>{argument});
}

std::string CMessageFactory::GetScriptMessage(int number, const std::vector<std::string>& arguments) const
{
    // The number is used as the index unchanged, without the shift by one of the group messages.
    const std::string script = GetMessage(kScriptKey, number);
    if (script.empty()) {
        DebugLog("Message Script#%i not found", number);
        return {};
    }
    return ExpandMessageScript(script, arguments);
}

// Goes through the script once and copies everything except the markers it fills. Inserted text is
// not scanned again, so an argument containing "#2@" stays as it is. Only the first occurrence of
// a marker is filled: "#1@ and #1@" with the argument "A" gives "A and #1@".
std::string CMessageFactory::ExpandMessageScript(const std::string& script, const std::vector<std::string>& arguments)
{
    const size_t n = arguments.size();
    // Arguments beyond the limit are left out, and their markers stay in the text.
    const size_t tried = std::min(n, kMaxScriptArguments);
    // One place more than needed, as markers count from 1. The first digit is never 0, so k is at
    // least 1 and arguments[k - 1] stays in range.
    std::vector<bool> replaced(tried + 1, false);
    std::string result;
    size_t found = 0;
    bool surplusMarker = false;  // the marker after the last argument appears in the script
    size_t i = 0;
    while (i < script.size()) {
        // A marker is "#", a number without leading zeros and "@".
        if (script[i] == '#' && i + 1 < script.size() && script[i + 1] >= '1' && script[i + 1] <= '9') {
            size_t j = i + 1;
            size_t k = 0;
            while (j < script.size() && script[j] >= '0' && script[j] <= '9') {
                if (k < 1000000)  // far past any marker; keeps k from overflowing
                    k = k * 10 + static_cast<size_t>(script[j] - '0');
                ++j;
            }
            if (j < script.size() && script[j] == '@') {
                if (k <= tried && !replaced[k]) {
                    replaced[k] = true;
                    ++found;
                    result += arguments[k - 1];
                    i = j + 1;
                    continue;
                }
                // Only the marker right after the last argument counts as surplus: with two
                // arguments "#3@" is reported, but "#5@" is just copied.
                if (k == tried + 1)
                    surplusMarker = true;
            }
        }
        // An unfilled marker loses nothing: its "#" is copied here and the rest follows as plain
        // text. The search resumes at the next character, so the second marker in "#1#2@" is still
        // found.
        result += script[i++];
    }

    // These checks serve the log alone; the result is the same without a debug manager.
    if (gDebugManager != nullptr) {
        bool problem = false;
        if (n > kMaxScriptArguments) {
            DebugLog("Too many arguments (%i) for message script", static_cast<int>(n));
            problem = true;
        } else if (surplusMarker) {
            DebugLog("Too many keys (key %s found) in message script, %i arguments", MarkerOf(tried + 1).c_str(),
                     static_cast<int>(n));
            problem = true;
        }
        // found counts different markers, so this reports arguments the script never uses.
        if (found < tried) {
            DebugLog("Only %i keys found in message script, %i arguments", static_cast<int>(found),
                     static_cast<int>(tried));
            problem = true;
        }
        if (problem) {
            DebugLog("Script   : %s", script.c_str());
            DebugLog("Transscript: %s", result.c_str());
        }
    }
    return result;
}

std::string CMessageFactory::PreferredLanguage()
{
    // The first variable that is not empty decides, even if its value is no use: English is then
    // taken without trying the others.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0')
            continue;
        std::string language;
        // Cuts at the first separator: "de_CH.UTF-8" and "de:en" both give "de".
        for (const char* c = value; *c != '\0' && *c != '_' && *c != '.' && *c != '@' && *c != ':' && *c != '-'; ++c)
            language += *c;
        // all_of is also true for an empty string, as left by "_DE", so the length test below is
        // needed too. That test also turns "C" and "POSIX" into English.
        const bool letters = std::all_of(language.begin(), language.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        // The folder name comes from the environment: only plain language codes are used.
        if (!letters || language.size() < 2 || language.size() > 3)
            return kEnglish;
        return ToLowerUTF8(language);
    }
    return kEnglish;
}

CFileSpec CMessageFactory::GetStringsFile(bool preferred)
{
    const std::string language = preferred ? PreferredLanguage() : std::string(kEnglish);
    const std::string path = Paths::ResourcesFolder() + "/" + language + ".lproj/" + kStringsFileName;
    return CFileSpec(path.c_str(), CFileSpec::kReadOnly);
}

void CMessageFactory::LoadStrings(bool preferred)
{
    const CFileSpec spec = GetStringsFile(preferred);
    // An empty name ends the load without a log line. The table stays as it was, and for the
    // user's language lookups then go on to English.
    if (spec.ActualName(true).empty())
        return;
    StringsTable& table = preferred ? localized_ : english_;
    if (!ReadStringsFile(spec, &table, nullptr))
        DebugLog("CMessageFactory::LoadStrings() broken entry in %s", spec.GetFullPath().c_str());
    else if (table.empty())
        DebugLog("CMessageFactory::LoadStrings() no strings in %s", spec.GetFullPath().c_str());
}

void CreateMessageFactory(std::unique_ptr<CMessageFactory> factory)
{
    // A second call changes nothing, and the factory passed to it is destroyed on return.
    if (gMessageFactory != nullptr)
        return;
    if (!factory)
        factory = std::make_unique<CMessageFactoryMacNG>();
    // The debug keys load before any strings: a question asked here finds no table yet.
    if (CMessageFactory::sLoadDebugKeys)
        CMessageFactory::sLoadDebugKeys(*factory);
    factory->LoadStrings(false);
    // If the preferred language falls back to English, both tables are read from the same file.
    factory->LoadStrings(true);
    sFactory = std::move(factory);
    // Published only when both tables are filled, so no lookup through the global pointer meets a
    // half-loaded factory.
    gMessageFactory = sFactory.get();
    // The foundation's own texts (task and alert messages) come from here from now on.
    SetLocalizedTextProvider([](const std::string& group, int index) {
        // Reads the global at each call instead of capturing the factory, and answers with an
        // empty text when there is none.
        return gMessageFactory != nullptr ? gMessageFactory->GetMessage(group, index) : std::string();
    });
}

void LocalizeText(const std::string& key, std::string& out)
{
    LocalizeIndexedText(key, -1, out);
}

void LocalizeIndexedText(const std::string& key, int index, std::string& out)
{
    // Without a factory, out keeps what the caller put there. With one, a missing key overwrites
    // it with an empty text.
    if (gMessageFactory != nullptr)
        out = gMessageFactory->GetMessage(key, index);
}

void LocalizeUnicodeText(const std::u16string& key, std::u16string& out)
{
    LocalizeUnicodeText(key, -1, out);
}

void LocalizeUnicodeText(const std::u16string& key, int index, std::u16string& out)
{
    if (gMessageFactory != nullptr)
        out = gMessageFactory->GetUnicodeMessage(key, index);
}

std::string IntToString(int value)
{
    return ToString(value);
}

void TrimSpaces(std::string& text)
{
    // Only blanks are trimmed; tabs and line ends stay. A text that is empty or all blanks is
    // cleared at once, so the search for the last character below cannot fail.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(0, first);
    // Searched again in the shortened text: "  a b " is now "a b ", its last letter is at 2, and
    // the cut starts at 3.
    text.erase(text.find_last_not_of(' ') + 1);
}

void ReplaceFirstPlaceholder(std::string& text, const std::string& value)
{
    // A "%s" anywhere wins over an earlier "%@": "%@ and %s" with "x" gives "%@ and x". One
    // placeholder is filled per call, and a text with neither stays unchanged.
    size_t at = text.find("%s");
    if (at == std::string::npos)
        at = text.find("%@");
    if (at != std::string::npos)
        text.replace(at, 2, value);
}
