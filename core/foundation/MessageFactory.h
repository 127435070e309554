#pragma once
// CMessageFactory: every text the program shows a user, looked up by key in the
// localizable strings ("Localizable.strings" of the user's language and of English), the
// message scripts with numbered argument markers, and the table of message groups shared by
// all parts of the program.
//
// Keys are a name and an index: index 0 or more gives "name#index" ("TaskMessage#3"), a
// negative index takes the name as the whole key. A text missing from the user's language
// falls back to English; a text missing from both is empty and logged.
//
// Alerts and questions go through a CAlertPresenter (headless until the application
// installs its own). One factory exists, made by CreateMessageFactory and reached through
// gMessageFactory. Its tables are filled at creation and only read afterwards, so lookups
// need no lock.

#include "core/foundation/FileReference.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/StringsFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// One entry of the table of message groups.
struct sMessageGroupEntry {
    uint8_t isLast;
    int32_t id;
    const char* name;
};

class CMessageFactory {
public:
    static constexpr const char* kStringsFileName = "Localizable.strings";
    static constexpr const char* kEnglish = "en";
    static constexpr const char* kScriptKey = "Script";
    static constexpr const char* kUnknownGroup = "Unknown group!";
    /// Scripts have markers #1@ to #99@.
    static constexpr size_t kMaxScriptArguments = 99;

    /// The start-up step that loads the debug keys (and may ask the user whether to).
    /// CreateMessageFactory calls it once, after constructing the factory and before any
    /// strings are loaded; empty, the step does nothing.
    static std::function<void(CMessageFactory&)> sLoadDebugKeys;

    CMessageFactory();
    CMessageFactory(const CMessageFactory&) = delete;
    CMessageFactory& operator=(const CMessageFactory&) = delete;
    virtual ~CMessageFactory();

    /// The text of a group's entry; `number` counts from 1.
    virtual std::string GetGroupMessage(int32_t groupId, int16_t number);
    virtual std::u16string GetGroupUnicodeMessage(int32_t groupId, int16_t number);
    /// Returns 0 here.
    virtual int ShowMessageBox(const std::u16string& text, const std::u16string& caption, int style);
    /// A one-button alert through the presenter.
    virtual void Alert(const char* text);
    /// Returns 0 here.
    virtual int AlertWithButtons(const char* message, const char* informative, const char* button1,
                                 const char* button2, const char* button3);
    /// An OK/Cancel question through the presenter; true for OK.
    virtual bool Confirm(const char* text);
    /// Does nothing here.
    virtual void Notify(const std::string& title, const std::string& subtitle, const std::string& text);
    /// "Localizable.strings" in "<resources>/<language>.lproj", the user's language when
    /// `preferred`, else English.
    virtual CFileSpec GetStringsFile(bool preferred);

    std::u16string GetUnicodeMessage(const std::u16string& key, int index) const;
    std::string GetMessage(const std::string& key, int index) const;
    /// The English text only; a missing text is logged except at the end of the list of
    /// factory setting names, which callers find by probing.
    std::string GetEnglishMessage(const std::string& key, int index) const;
    /// The English text of a factory setting name or token key: the same in every language,
    /// so that stored names and token lists read alike wherever they are opened.
    std::string GetFactorySettingName(const std::string& key, int index) const { return GetEnglishMessage(key, index); }
    void ShowAlert(const std::string& key, int index);
    bool AskOkCancel(const std::string& key, int index);
    void ShowGroupAlert(int32_t groupId, int16_t number);
    bool AskGroupOkCancel(int32_t groupId, int16_t number);
    /// The message box with the two texts; an empty caption key is passed as the caption.
    int ShowMessageBox(const std::string& key, int index, const std::string& captionKey, int captionIndex,
                       int style);
    /// Expands the script stored under "Script#<number>"; empty (and logged) when missing.
    std::string GetScriptMessage(int number, const std::string& argument) const;
    std::string GetScriptMessage(int number, const std::vector<std::string>& arguments) const;
    /// Replaces the first marker #k@ of the script by argument k, for k from 1 to the number
    /// of arguments (at most 99), in one pass over the script: text that an argument brings
    /// in is never expanded again. Missing or surplus markers are logged only.
    static std::string ExpandMessageScript(const std::string& script, const std::vector<std::string>& arguments);
    /// The name of the group, "Unknown group!" for an id not in the table.
    static std::string GetGroupName(int32_t groupId);
    /// The key of a name and an index ("%s#%i"; the name itself for a negative index).
    static std::u16string MakeMessageKey(const std::u16string& name, int index);
    /// The language of the user's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) as two or
    /// three lower-case letters; "en" when none is set or it is not of that form.
    static std::string PreferredLanguage();

    /// Reads the strings file of GetStringsFile(preferred) into the localized table when
    /// `preferred`, into the English table when not.
    void LoadStrings(bool preferred);
    void SetPresenter(std::shared_ptr<CAlertPresenter> presenter);
    CAlertPresenter& GetPresenter() { return *presenter_; }
    const StringsTable& GetLocalizedTable() const { return localized_; }
    const StringsTable& GetEnglishTable() const { return english_; }

private:
    StringsTable localized_;
    StringsTable english_;
    std::shared_ptr<CAlertPresenter> presenter_;
};

/// The 33 message groups in search order; only the last entry has isLast set.
extern const sMessageGroupEntry kMessageGroups[33];

/// The one factory; null until CreateMessageFactory runs.
extern CMessageFactory* gMessageFactory;

/// Makes the factory once (a later call changes nothing): takes `factory` (a plain
/// CMessageFactory when none is given), runs the debug-key start-up step, loads the English
/// and then the user's strings, and stores it in gMessageFactory for the rest of the run.
void CreateMessageFactory(std::unique_ptr<CMessageFactory> factory = nullptr);

/// With a factory, out becomes the text of the key; without one it stays unchanged.
void LocalizeText(const std::string& key, std::string& out);
void LocalizeIndexedText(const std::string& key, int index, std::string& out);
void LocalizeUnicodeText(const std::u16string& key, std::u16string& out);
void LocalizeUnicodeText(const std::u16string& key, int index, std::u16string& out);
/// "%d" of the value.
std::string IntToString(int value);
/// Removes leading and then trailing blanks (character 32 only).
void TrimSpaces(std::string& text);
/// Replaces the first "%s" by the value, or when there is none the first "%@".
void ReplaceFirstPlaceholder(std::string& text, const std::string& value);
