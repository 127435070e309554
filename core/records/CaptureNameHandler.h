#pragma once
// CCaptureNameHandler: names new captures from the job name (token 3), a date (token 4) and
// the sequence counter (token 5). The capture flow and the 3FR capture fetcher each keep one;
// the start-up configuration gives it the job name "LRJob" and the token list "Job Name",
// "_", "Sequence", so that captures are named like LRJob_0001.
//
// MakeUniqueCaptureFileSpec and CreateUniqueCaptureFile choose the file of a new capture in a
// folder. Each attempt builds a new name, which takes one counter value; a name that cannot
// change from one attempt to the next (no sequence token, or an empty name) gets the time
// stamp " YYMMDDThhmmss" and the alert text "Alert#22". A file name is at most 255 bytes:
// a longer name is cut at a character boundary before its extension.

#include "core/foundation/FileReference.h"
#include "core/records/TokenNameHandler.h"

#include <string>

class CDateTime;

class CCaptureNameHandler : public CTokenNameHandler {
public:
    /// Sets the token values once (empty job name, no date), which takes counter value 0.
    CCaptureNameHandler();

    /// The key for 3, 4 and 5; an empty key (logged) for any other index.
    std::string GetTokenName(int32_t index) override;
    void RegisterTokenTexts() override;

    /// Token 3 the job name, token 4 the date text (empty without a date), token 5 the next
    /// counter text, in that order.
    void SetValues(const std::string& jobName, const CDateTime* date);
    /// RegisterTokenTexts, SetValues and BuildName.
    std::string MakeName(const std::string& jobName, const CDateTime* date);
    /// The same with fJobName.
    std::string MakeName(const CDateTime* date);
};

/// Chooses a file for a new capture in the folder: the first name built by the handler that
/// names no existing file, with the extension (a '.' is added when the extension has none).
/// With `alertText`, a stamped name sets it to the localized "Alert#22". Only chooses: another
/// process may take the name before the caller creates the file; callers that create the
/// file use CreateUniqueCaptureFile.
CFileSpec MakeUniqueCaptureFileSpec(CCaptureNameHandler& handler, const CFileSpec& folder, const std::string& extension,
                                    std::string* alertText);

/// The same choice, taken by creating the file: each name is created empty with
/// O_CREAT | O_EXCL, and a name that exists (EEXIST) moves on to the next name, so that no
/// two callers, threads or processes ever get the same file. Returns the file specification of the created
/// file, or an empty spec (logged) when the folder does not take new files.
/// Creates the file empty with O_CREAT | O_EXCL: 0 when this call created it, 1 when a file
/// of that name exists, -1 (logged under the caller's name) when it cannot be created.
int32_t CreateFileExclusively(const CFileSpec& spec, const char* caller);

CFileSpec CreateUniqueCaptureFile(CCaptureNameHandler& handler, const CFileSpec& folder, const std::string& extension,
                                  std::string* alertText);
