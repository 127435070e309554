/*
 * Keeps an editable copy of the shutter's setup record and aperture table and moves both over the
 * shared serial manager. read() fetches the record, then the table, and sets a flag for each;
 * write() sends nothing unless both flags are set. Getters and setters work on the raw bytes in
 * memory, so an edit reaches the shutter only with a write. writeAndResetCounters() lays the
 * settable fields over a freshly read copy, which preserves the rest of the connected shutter's
 * data.
 */
#include "obturakit/ShutterSettings.h"

#include "ObturaDiagnostics.h"
#include "ObturaKitOptions.h"
#include "ObturaProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace ObturaKit;

namespace {

// The result can still be null after OBKInit, so callers check it and return kOBKNotInitialised.
// The shared pointer they hold keeps the manager alive for the length of the call.
std::shared_ptr<CObturaSerialMgr> getShutterSerialMgr()
{
    if (!CurrentManager())
        OBKInit();
    return CurrentManager();
}

}  // namespace

static_assert(kSetupRecordLength == 187 && kApertureTableLength == 165);

OBKShutterSettings::OBKShutterSettings() = default;

unsigned OBKShutterSettings::read()
{
    auto manager = getShutterSerialMgr();
    if (!manager)
        return kOBKNotInitialised;
    // Cleared before the exchange, so a failed read leaves write() blocked.
    mSetupRead = false;
    const unsigned rc = manager->GetSettings(pComReadSetupResponse);
    if (rc != kOBKSuccess) {
        Diag("Failed to read settings\n");
        return rc;
    }
    mSetupRead = true;
    return readApertureLUT();
}

// Makes up to four attempts with a doubling pause after each failure: 0.1, 0.2, 0.4 and 0.8 s. A
// shutter that stays connected but never delivers the table thus costs the calling thread 1.5 s of
// pauses.
unsigned OBKShutterSettings::readApertureLUT()
{
    auto manager = getShutterSerialMgr();
    if (!manager)
        return kOBKNotInitialised;
    mLutRead = false;
    std::array<uint8_t, kSimpleFrameLength> request{0, kCommandReadApertureTable, 0, 0, 0, 0, 0};
    // Comes after the command byte is in place, because the checksum depends on it.
    SetChecksum(request);
    unsigned rc = kOBKNoAnswer;
    double slept = 0;
    double wait = 0.1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        rc = manager->GetLUT(request, pApertureSteps);
        // A missing connection ends the loop at once; other failures are retried.
        if (rc == kOBKSuccess || rc == kOBKNotConnected)
            break;
        Diag("Failed to read aperture LUT: %i\n", rc);
        logStruct(request.data(), request.size(), "Command: ");
        logStruct(pApertureSteps.data(), pApertureSteps.size(), "Answer: ");
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        // Holds the latest pause, not the sum: two failures followed by a success log 0.2.
        slept = wait;
        wait *= 2;
    }
    if (slept > 0)
        Diag("Slept: %f\n", slept);
    mLutRead = rc == kOBKSuccess;
    return rc;
}

// Both flags are checked before the record goes out, so an unread table cannot leave the record
// written alone. If sending the table fails later, the record has already been sent and the
// table's code is returned.
unsigned OBKShutterSettings::write()
{
    auto manager = getShutterSerialMgr();
    if (!manager)
        return kOBKNotInitialised;
    // A record that was never read holds zeros where the shutter keeps its factory data.
    if (!mSetupRead || !mLutRead) {
        Diag("Failed to write settings: %i (not read from the shutter)\n", kOBKNoAnswer);
        return kOBKNoAnswer;
    }
    const unsigned rc = manager->SetSettings(pComReadSetupResponse);
    if (rc != kOBKSuccess) {
        Diag("Failed to write settings: %i\n", rc);
        return rc;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return writeApertureLUT();
}

unsigned OBKShutterSettings::writeApertureLUT()
{
    auto manager = getShutterSerialMgr();
    if (!manager)
        return kOBKNotInitialised;
    if (!mLutRead) {
        Diag("Failed to write aperture LUT: %i (not read from the shutter)\n", kOBKNoAnswer);
        return kOBKNoAnswer;
    }
    const unsigned rc = manager->SetLUT(pApertureSteps);
    if (rc != kOBKSuccess)
        Diag("Failed to write aperture LUT: %i\n", rc);
    return rc;
}

// The aperture counter is reset only after the shutter counter's command succeeded. When the
// second command fails, the first one has already been confirmed.
unsigned OBKShutterSettings::resetCounters()
{
    auto manager = getShutterSerialMgr();
    if (!manager)
        return kOBKNotInitialised;
    unsigned rc = manager->SendSimpleCommand(kCommandResetShutterCounter);
    if (rc == kOBKSuccess)
        rc = manager->SendSimpleCommand(kCommandResetApertureCounter);
    return rc;
}

// Copies through the setters, so fields without one, such as the address, the levels and the
// shutter assembly date, keep this object's values. The read flags are not copied: a target that
// was never read still cannot be written.
void OBKShutterSettings::setWithSettings(const OBKShutterSettings& other)
{
    if (&other == this)
        return;
    setManufacturer(other.manufacturer());
    setType(other.type());
    setArticleNo(other.articleNo());
    setMinApertureIndex(other.minApertureIndex());
    setMaxApertureIndex(other.maxApertureIndex());
    setFocalLength(other.focalLength());
    setImageCircle(other.imageCircle());
    setDefaultShutterSpeed(other.defaultShutterSpeed());
    setDefaultApertureIndex(other.defaultApertureIndex());
    setDefaultFlashMode(other.defaultFlashMode());
    setDefaultWakeUpTime(other.defaultWakeUpTime());
    setSerialNo(other.serialNo());
    setApertureLut(other.apertureLut());
    setLensAssemblyDate(other.lensAssemblyDate());
}

// This object's own read flags do not matter here, since the copy that is written has just been
// read. Counters are reset only on request and after both record and table were written; the
// result is the code of the last step that ran.
unsigned OBKShutterSettings::writeAndResetCounters(bool reset)
{
    OBKShutterSettings fresh;
    const unsigned readCode = fresh.read();
    if (readCode != kOBKSuccess)
        return readCode;
    fresh.setWithSettings(*this);
    const unsigned rc = fresh.write();
    if (reset && rc == kOBKSuccess)
        return resetCounters();
    return rc;
}

// ---- field access

std::string OBKShutterSettings::trimmedStringFromBytes(size_t offset, size_t length) const
{
    // The field has a fixed width and may lack a terminator, so the length bounds the copy. The
    // text ends at the first NUL, if any, and is then trimmed at both ends: "  AB " gives first 2
    // and last 3, hence two characters.
    std::string text(reinterpret_cast<const char*>(&pComReadSetupResponse[offset]), length);
    text = text.substr(0, text.find('\0'));
    const char* space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

void OBKShutterSettings::copyString(const std::string& text, size_t offset, size_t size)
{
    // Filling with spaces first removes the tail of a longer old text. Longer input is cut and no
    // terminator is added: "AB" in a five-byte field becomes "AB" and three spaces.
    std::memset(&pComReadSetupResponse[offset], ' ', size);
    std::memcpy(&pComReadSetupResponse[offset], text.data(), std::min(size, text.size()));
}

void OBKShutterSettings::setInt(unsigned value, size_t high, size_t low)
{
    SetInt(pComReadSetupResponse, value, high, low);
}

unsigned OBKShutterSettings::numberWithHigh(size_t high, size_t low) const
{
    return GetInt(pComReadSetupResponse[high], pComReadSetupResponse[low]);
}

void OBKShutterSettings::logStruct(const uint8_t* bytes, size_t size, const char* title)
{
    std::string text = title;
    text += "[";
    for (size_t i = 0; i < size; ++i)
        text += std::to_string(bytes[i]) + " ";
    text += "]\n";
    Diag("%s", text.c_str());
}

// Pastes Length onto the offset name, so a field needs a pair such as kType and kTypeLength in
// Setup.
#define OBK_TEXT_FIELD(getter, setter, field)                                                            \
    std::string OBKShutterSettings::getter() const { return trimmedStringFromBytes(Setup::field, Setup::field##Length); } \
    void OBKShutterSettings::setter(const std::string& text) { copyString(text, Setup::field, Setup::field##Length); }

OBK_TEXT_FIELD(manufacturer, setManufacturer, kManufacturer)
OBK_TEXT_FIELD(type, setType, kType)
OBK_TEXT_FIELD(articleNo, setArticleNo, kArticleNo)
OBK_TEXT_FIELD(serialNo, setSerialNo, kSerialNo)
OBK_TEXT_FIELD(lensAssemblyDate, setLensAssemblyDate, kLensAssemblyDate)

std::string OBKShutterSettings::printSerialNo() const
{
    return trimmedStringFromBytes(Setup::kPrintSerialNo, Setup::kPrintSerialNoLength);
}

std::string OBKShutterSettings::shutterAssemblyDate() const
{
    return trimmedStringFromBytes(Setup::kShutterAssemblyDate, Setup::kShutterAssemblyDateLength);
}

// The high byte sits at the field's offset and the low byte right after it.
#define OBK_WORD_FIELD(getter, setter, field)                                                             \
    unsigned OBKShutterSettings::getter() const { return numberWithHigh(Setup::field, Setup::field + 1); } \
    void OBKShutterSettings::setter(unsigned value) { setInt(value, Setup::field, Setup::field + 1); }

// The cast keeps the low eight bits, so 300 would be stored as 44; pass 0 to 255.
#define OBK_BYTE_FIELD(getter, setter, field)                                                         \
    unsigned OBKShutterSettings::getter() const { return pComReadSetupResponse[Setup::field]; }       \
    void OBKShutterSettings::setter(unsigned value) { pComReadSetupResponse[Setup::field] = static_cast<uint8_t>(value); }

#define OBK_BYTE_GETTER(getter, offset) \
    unsigned OBKShutterSettings::getter() const { return pComReadSetupResponse[offset]; }

OBK_WORD_FIELD(focalLength, setFocalLength, kFocalLength)
OBK_WORD_FIELD(imageCircle, setImageCircle, kImageCircle)
OBK_WORD_FIELD(defaultShutterSpeed, setDefaultShutterSpeed, kDefaultShutterSpeed)
OBK_WORD_FIELD(defaultWakeUpTime, setDefaultWakeUpTime, kDefaultWakeUpTime)
OBK_BYTE_FIELD(minApertureIndex, setMinApertureIndex, kMinApertureIndex)
OBK_BYTE_FIELD(maxApertureIndex, setMaxApertureIndex, kMaxApertureIndex)
OBK_BYTE_FIELD(defaultApertureIndex, setDefaultApertureIndex, kDefaultApertureIndex)
OBK_BYTE_FIELD(defaultFlashMode, setDefaultFlashMode, kDefaultFlashMode)
OBK_BYTE_GETTER(address, Setup::kAddress)
OBK_BYTE_GETTER(apertureOffset, Setup::kApertureOffset)
OBK_BYTE_GETTER(shutterImpulseTime, Setup::kShutterImpulseTime)
OBK_BYTE_GETTER(shutterMinOpenTime, Setup::kShutterMinOpenTime)
OBK_BYTE_GETTER(levOff, Setup::kLevels + 0)
OBK_BYTE_GETTER(levRelease, Setup::kLevels + 1)
OBK_BYTE_GETTER(levOpen, Setup::kLevels + 2)
OBK_BYTE_GETTER(levReleaseOpen, Setup::kLevels + 3)
OBK_BYTE_GETTER(levTol, Setup::kLevels + 4)
OBK_BYTE_GETTER(alMin48V, Setup::kLevels + 5)

double OBKShutterSettings::defaultApertureValue() const
{
    double value = 0;
    // An index the lookup rejects yields 0.0 instead of an error code.
    return CObturaSerialMgr::GetApertueValue(static_cast<int>(defaultApertureIndex()), value) == kOBKSuccess ? value : 0.0;
}

std::vector<unsigned> OBKShutterSettings::apertureLut() const
{
    std::vector<unsigned> entries(kApertureTableEntries);
    // Entries follow the header as byte pairs, high byte first: entry 3 is at kHeaderLength + 6
    // and + 7.
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = GetInt(pApertureSteps[kHeaderLength + 2 * i], pApertureSteps[kHeaderLength + 2 * i + 1]);
    return entries;
}

void OBKShutterSettings::setApertureLut(const std::vector<unsigned>& entries)
{
    // A list of the wrong size is ignored silently and the old table stays. Otherwise only the
    // entry bytes change, not the header.
    if (entries.size() != kApertureTableEntries)
        return;
    for (size_t i = 0; i < entries.size(); ++i)
        SetInt(pApertureSteps, entries[i], kHeaderLength + 2 * i, kHeaderLength + 2 * i + 1);
}
