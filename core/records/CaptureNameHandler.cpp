/*
 * Builds capture file names from a job name, a date and a counter, and looks for one that is still
 * free in a folder. MakeName registers the token texts, sets their values and then builds the
 * name. Both free functions run the same naming loop and differ only in how they claim a name: one
 * checks that no such file exists, the other creates it. Every attempt builds the name anew with
 * the current time and a fresh counter text.
 */
#include "core/records/CaptureNameHandler.h"

#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/SystemUtilities.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

// The longest file name a folder takes, in bytes.
constexpr size_t kMaxFileNameBytes = 255;
// " YYMMDDThhmmss"
constexpr size_t kStampBytes = 14;

// The text cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string CutAtCharacter(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a character's
    // first byte. For "aé", 3 bytes, and limit 2 it moves to 1 and gives "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// A name that would not name a new file of its own in the folder.
bool IsUnusableName(const std::string& name)
{
    return name.empty() || name == "." || name == "..";
}

// The naming loop shared by both forms: builds names until `take` accepts the file spec, or
// gives up when it reports a failure other than a taken name.
enum class eTake { kTaken, kExists, kFailed };

CFileSpec ChooseCaptureFile(CCaptureNameHandler& handler, const CFileSpec& folder, const std::string& extension,
                            std::string* alertText, const std::function<eTake(const CFileSpec&)>& take)
{
    // An extension with a dot anywhere is taken as it is; "tif" becomes ".tif".
    const std::string dottedExtension = extension.find('.') != std::string::npos ? extension : "." + extension;
    // The bytes left for the name: 251 with ".tif". The comparison keeps the unsigned subtraction
    // from wrapping for an overlong extension.
    const size_t room = kMaxFileNameBytes > dottedExtension.size() ? kMaxFileNameBytes - dottedExtension.size() : 0;
    std::string previous;
    for (;;) {
        CFileSpec result = folder;
        CDateTime now;
        GetCurrentDateTime(now);
        std::string name = CutAtCharacter(handler.MakeName(handler.fJobName, &now), room);
        // The same name twice in a row means that its tokens do not tell attempts apart. The stamp
        // takes 14 bytes, so with room 251 the name is cut to 237 and the total stays within the
        // limit. If the stamped name is taken too, the next round stamps again with a newer time.
        if (name == previous || IsUnusableName(name)) {
            // The name cannot change between attempts: the time stamp keeps it apart.
            name = CutAtCharacter(name, room > kStampBytes ? room - kStampBytes : 0) + " " + now.FormatCompact();
            // Written only on this path, so the caller's text stays unchanged when no stamp was
            // needed.
            if (alertText != nullptr && gMessageFactory != nullptr)
                *alertText = gMessageFactory->GetMessage("Alert#22", -1);
        } else {
            previous = name;
        }
        result.AppendName((name + dottedExtension).c_str());
        switch (take(result)) {
        case eTake::kTaken: return result;
        case eTake::kExists: continue;
        // An empty file spec tells the caller that no name was found; trying other names would not
        // help.
        case eTake::kFailed: return CFileSpec();
        }
    }
}

}  // namespace

CCaptureNameHandler::CCaptureNameHandler()
{
    SetValues("", nullptr);
}

std::string CCaptureNameHandler::GetTokenName(int32_t index)
{
    return GetCheckedTokenName(index, kJobName, kSequence, "CaptureNameHandler");
}

void CCaptureNameHandler::RegisterTokenTexts()
{
    for (int32_t index = kJobName; index <= kSequence; ++index)
        RegisterTokenText(index);
}

void CCaptureNameHandler::SetValues(const std::string& jobName, const CDateTime* date)
{
    SetTokenValue(kJobName, jobName);
    // Without a date the token becomes empty text, as in the constructor.
    SetTokenValue(kDate, date != nullptr ? FormatDate(date) : std::string());
    SetTokenValue(kSequence, NextCounterText());
}

std::string CCaptureNameHandler::MakeName(const std::string& jobName, const CDateTime* date)
{
    // Texts and values must both be in place before BuildName puts them together.
    RegisterTokenTexts();
    SetValues(jobName, date);
    return BuildName();
}

std::string CCaptureNameHandler::MakeName(const CDateTime* date)
{
    return MakeName(fJobName, date);
}

CFileSpec MakeUniqueCaptureFileSpec(CCaptureNameHandler& handler, const CFileSpec& folder, const std::string& extension,
                                    std::string* alertText)
{
    // Only looks and creates nothing, so the name is not reserved for the caller.
    return ChooseCaptureFile(handler, folder, extension, alertText,
                             [](const CFileSpec& spec) { return spec.Exists() ? eTake::kExists : eTake::kTaken; });
}

CFileSpec CreateUniqueCaptureFile(CCaptureNameHandler& handler, const CFileSpec& folder, const std::string& extension,
                                  std::string* alertText)
{
    return ChooseCaptureFile(handler, folder, extension, alertText, [](const CFileSpec& spec) {
        // A taken name sends the loop on to another one; any other failure ends it.
        switch (CreateFileExclusively(spec, "CreateUniqueCaptureFile()")) {
        case 0: return eTake::kTaken;
        case 1: return eTake::kExists;
        default: return eTake::kFailed;
        }
    });
}

int32_t CreateFileExclusively(const CFileSpec& spec, const char* caller)
{
    // With O_CREAT and O_EXCL the system checks and creates in one step, so of two callers
    // choosing the same name only one succeeds.
    const int fd = open(spec.GetFullPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // The empty file stays behind and holds the name until the caller writes to it.
        close(fd);
        return 0;
    }
    // Not logged, because a taken name is an expected result that the naming loop handles.
    if (errno == EEXIST)
        return 1;
    DebugLog("Error! %s cannot create %s: %s", caller, spec.GetFullPath().c_str(), std::strerror(errno));
    return -1;
}
