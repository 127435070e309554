/*
 * Builds a menu of film curve types and a menu of capture folders. The curve menu draws its names
 * through one table from type to message index. The folder menu visits one list of the preferences
 * and adds the entries that resolve, each choice holding a pointer into the record instead of a
 * copy.
 */
#include "app/FilmCurveMenuHelper.h"

#include "app/MenuHelperPrivate.h"

#include "core/records/Preferences.h"

namespace {

constexpr const char* kGroup = "FilmCurveMenu";
constexpr const char* kSeparator = "(-";

// The message index of each curve type's name (types 0 to 5).
constexpr int kTypeMessage[] = {4, 2, 1, 3, 0, 5};

std::string TypeName(int32_t type)
{
    // The table is indexed unchecked, so a type must be from 0 to 5.
    return MenuText::Message(kGroup, kTypeMessage[type]);
}

void AddType(CFilmCurveMenuHelper& helper, int32_t type)
{
    helper.AddItem(TypeName(type), static_cast<eFilmCurveType>(type));
}

}  // namespace

CFilmCurveMenuHelper::CFilmCurveMenuHelper(int32_t defaultType)
{
    std::string first = TypeName(kFilmCurveDefault);
    // The range check guards the table lookup and also keeps the default, type 4, from being named
    // after itself. A defaultType of 2 appends the text of message 1 in brackets.
    if (defaultType >= 0 && defaultType <= 3)
        first += " (" + TypeName(defaultType) + ")";
    AddItem(first, kFilmCurveDefault);
    AddItem(kSeparator, kFilmCurveSeparator);
    for (int32_t type : {2, 1, 3, 5})
        AddType(*this, type);
    AddItem(kSeparator, kFilmCurveSeparator);
    AddType(*this, 0);
}

CCaptureDestinationMenuHelper::CCaptureDestinationMenuHelper(CPreferences& preferences, int32_t listNumber)
{
    constexpr int32_t kLists = CPreferences::kListCount;
    constexpr int32_t kGroups = CPreferences::kGroupCount;
    if (listNumber < 0 || listNumber >= kGroups * kLists)
        return;
    // The number packs group and list: with five lists to a group, 7 is list 2 of group 1.
    const int32_t group = listNumber / kLists;
    const int32_t list = listNumber % kLists;
    auto addResolved = [this](CFileSpecPersistentMac& entry) {
        if (entry.Resolve() == 0)
            AddItem(entry.ActualName(true), &entry);
    };
    if (group == CPreferences::kRecentGroup && list == CPreferences::kImportList &&
        preferences.GetListFolderCount(CPreferences::kRecentGroup, CPreferences::kImportList) == 0) {
        // No import folder yet: offer the folder of the last capture.
        const int32_t last = preferences.GetLastRecent(CPreferences::kCaptureList);
        preferences.VisitListFolders(CPreferences::kRecentGroup, CPreferences::kCaptureList,
                                     [&](size_t index, CFileSpecPersistentMac& entry) {
                                         // A negative `last` means no entry is chosen; it is
                                         // tested first because the cast would turn it into a huge
                                         // index.
                                         if (last >= 0 && index == static_cast<size_t>(last))
                                             addResolved(entry);
                                     });
        return;
    }
    preferences.VisitListFolders(group, list, [&](size_t, CFileSpecPersistentMac& entry) { addResolved(entry); });
}
