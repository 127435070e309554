#pragma once
// Two menus whose values are not camera numbers: the film-curve types, whose default choice
// is named after the curve it stands for, and the folders of one of the preferences' folder
// lists, each choice pointing at the folder's file specification in the record.

#include "app/MenuHelper.h"

#include <cstdint>

class CPreferences;

class CFilmCurveMenuHelper : public CMenuHelper<eFilmCurveType> {
public:
    /// Eight choices: the default (type 4) named "FilmCurveMenu#0", followed by the name of
    /// `defaultType` in round brackets when that is a type from 0 to 3; a separator "(-";
    /// types 2, 1, 3 and 5; a separator; type 0.
    explicit CFilmCurveMenuHelper(int32_t defaultType);
};

class CCaptureDestinationMenuHelper : public CMenuHelper<CFileSpec*> {
public:
    /// The folders of list `listNumber` of the record: 0 to 4 the recent browse, import,
    /// capture, export and fifth lists, 5 to 9 the favourite ones. Each folder that
    /// resolves gives a choice with its last path component (extension kept) pointing at
    /// the record's entry; the others are left out, the list itself unchanged. For list 1
    /// while the recent import list is empty, only the capture list's entry at
    /// "LastRecentCapture", when there is one and it resolves. Nothing for another number.
    ///
    /// The pointers belong to the record and stay valid while the list is unchanged. The
    /// lists are read under the record's lock.
    CCaptureDestinationMenuHelper(CPreferences& preferences, int32_t listNumber);
};
