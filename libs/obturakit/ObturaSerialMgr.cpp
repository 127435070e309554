/*
 * Keeps the shutter connected from a background thread and carries out the kit's calls as checked
 * exchanges on the serial link. Each pass of the thread sends a heartbeat, searches for a shutter
 * when none is connected, and rests for one keep-alive period. Setters that act at once store the
 * wanted state and call UpdateAndSendStandardCommand, which rebuilds mStandardCommand and polls
 * until the reply shows the result; the heartbeat repeats that stored frame. mLock guards this
 * state and stays held over whole exchanges, so a call may wait for seconds. A stop request has
 * its own lock and need not wait for mLock.
 */
#include "ObturaSerialMgr.h"

#include "ObturaDiagnostics.h"

#include <obturakit/ObturaKit.h>

#include <algorithm>
#include <cstring>

#include <pthread.h>

namespace ObturaKit {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kCommandSettle{100};  // after a changed standard command, and between polls
constexpr milliseconds kProbeRest{500};      // after a candidate that did not answer
constexpr unsigned kMaxWakeUpDelay = 0xFFFF;

bool IsChecked(std::span<const uint8_t> reply, size_t received, uint8_t code, bool needStatusOK = true)
{
    // The size of the reply buffer is the expected length, so callers must size it exactly for
    // their command. A reply cut short by a timeout fails as a wrong length.
    return CheckReply(reply.first(received), code, reply.size(), needStatusOK) == eReplyCheck::kOK;
}

}  // namespace

CObturaSerialMgr::CObturaSerialMgr(const sManagerOptions& options)
    : mOptions(options), mStandardCommand(MakeInitialStandardCommand())
{
    // The search settings must be in place before the thread starts, as its first pass already
    // looks for a shutter. Starting the thread in the body, not in the initializer list, means
    // that all members exist by then.
    mSerial.setSearch(options.search);
    mThread = std::thread([this] { Run(); });
}

CObturaSerialMgr::~CObturaSerialMgr()
{
    // The thread uses the members, so it has to end before they are destroyed; destroying a
    // std::thread that is still joinable would also terminate the program.
    Stop();
}

void CObturaSerialMgr::Stop()
{
    {
        // Setting the flag under the lock keeps the thread from missing the signal between testing
        // the flag and going to sleep.
        std::lock_guard lock(mStopLock);
        mStopRequest = true;
    }
    mStopSignal.notify_all();
    // The join waits for the exchange or search under way. Once joined, the thread is no longer
    // joinable, so the destructor may follow an explicit Stop.
    if (mThread.joinable())
        mThread.join();
}

// True when the whole time passed, false when a stop was requested before or during the wait. The
// predicate also absorbs spurious wake-ups.
bool CObturaSerialMgr::PauseUnlessStopping(milliseconds duration)
{
    std::unique_lock lock(mStopLock);
    return !mStopSignal.wait_for(lock, duration, [this] { return mStopRequest; });
}

void CObturaSerialMgr::Run()
{
    // Linux allows 15 characters for a thread name and refuses a longer one; this one has 14.
    pthread_setname_np(pthread_self(), "OBK keep-alive");
    for (;;) {
        {
            std::lock_guard lock(mStopLock);
            if (mStopRequest)
                break;
        }
        // The heartbeat goes first, so a connection it finds lost is searched for again in the
        // same pass.
        Heartbeat();
        bool connected;
        {
            // The lock must be released before Connect, which takes it itself.
            std::lock_guard lock(mLock);
            connected = mConnected;
        }
        if (!connected)
            Connect();
        if (!PauseUnlessStopping(mOptions.keepAlivePeriod))
            break;
    }
    Disconnect();
    // Disconnect does nothing without a connection, so the link is closed here in either case.
    mSerial.closeSerial();
}

// Repeats the stored frame unchanged. Holding mLock keeps it from slipping between the steps of a
// setter that is still polling.
void CObturaSerialMgr::Heartbeat()
{
    std::lock_guard lock(mLock);
    if (!mConnected)
        return;
    // A single failed exchange ends the connection; there is no retry before the new search.
    if (!SendStandardCommand()) {
        mSerial.closeSerial();
        mConnected = false;
    }
}

// Tries the configured port, then the FTDI adapters, then the remaining ports, and takes the first
// that answers the setup request with a valid record. A second stage then has to bring the shutter
// to a known state before the connection counts.
uint8_t CObturaSerialMgr::Connect()
{
    {
        std::lock_guard lock(mLock);
        if (mConnected)
            return kOBKAlreadyConnected;
    }
    // The search runs without the manager's lock: it can take seconds, and every call would
    // wait for it only to learn that no shutter is connected.
    std::array<uint8_t, kSetupRecordLength> record{};
    bool found = false;
    // Leaves the link open on success and closed on failure. A candidate that cannot be opened
    // costs no rest.
    auto tryCandidate = [&](bool opened) {
        if (!opened)
            return false;
        if (ProbeLensData(record))
            return true;
        mSerial.closeSerial();
        PauseUnlessStopping(kProbeRest);
        return false;
    };

    // Ports are listed before the adapters are tried because the configured one, if set, is entry
    // 0 of this list. The indexes stay valid for the later loop, as nothing lists ports again in
    // between.
    const int ports = mSerial.findSerialPorts();
    const bool configured = !mOptions.search.configuredPort.empty() && ports > 0;
    if (configured)
        found = tryCandidate(mSerial.openSerialPort(0));
    if (!found) {
        const int devices = mSerial.findSerialDevices();
        Diag("Probe %d serial devices\n", devices);
        for (int i = 0; i < devices && !found; ++i)
            found = tryCandidate(mSerial.openSerialDevice(i));
    }
    if (!found) {
        Diag("Probe %d serial ports\n", configured ? ports - 1 : ports);
        // Skips entry 0 when it was the configured port and has had its turn: of 3 listed ports, 2
        // are then probed.
        for (int i = configured ? 1 : 0; i < ports && !found; ++i)
            found = tryCandidate(mSerial.openSerialPort(i));
    }

    bool connected = false;
    if (found) {
        std::lock_guard lock(mLock);
        ApplyLensData(record);
        // These two start from the same state as the initial command, stopped down and closed.
        // Aperture and exposure chosen earlier are kept if the new lens allows them.
        mStopDown = true;
        mShutterOpen = false;
        // Finding a valid record is not enough: the shutter must also accept a standard command
        // and report idle within the limit.
        mConnected = connected = UpdateAndSendStandardCommand(kActionPlain);
    }
    if (!connected) {
        mSerial.closeSerial();
        PauseUnlessStopping(kProbeRest);
        return kOBKNotConnected;
    }
    return kOBKSuccess;
}

// The chosen settings stay in memory. While the background thread runs, its next pass starts a new
// search.
uint8_t CObturaSerialMgr::Disconnect()
{
    std::lock_guard lock(mLock);
    if (!mConnected)
        return kOBKNotConnected;
    mSerial.closeSerial();
    mConnected = false;
    return kOBKSuccess;
}

// The record is overwritten even on failure, because send clears the reply buffer first. Callers
// therefore pass a scratch array and adopt it after success.
bool CObturaSerialMgr::ProbeLensData(std::array<uint8_t, kSetupRecordLength>& record)
{
    const auto request = MakeSimpleRequest(kCommandReadSetup);
    size_t received = 0;
    return mSerial.send(request, record, received) && IsChecked(record, received, kCommandReadSetup);
}

// The caller holds mLock and passes a record that was checked. Besides caching the lens data, this
// brings the current settings into the lens's limits.
void CObturaSerialMgr::ApplyLensData(const std::array<uint8_t, kSetupRecordLength>& record)
{
    const sLensData lens = DecodeLensData(record);
    mSetupRecord = record;
    mMinApertureIndex = lens.minApertureIndex;
    mMaxApertureIndex = lens.maxApertureIndex;
    mShortestExposureMs = lens.shortestExposureMs;
    mDefaults = {lens.defaultApertureIndex, lens.defaultExposureMs, lens.defaultFlashMode};
    mFocalLength = lens.focalLength;
    std::memcpy(mManufacturer, lens.manufacturer, sizeof mManufacturer);
    std::memcpy(mType, lens.type, sizeof mType);
    std::memcpy(mArticleNumber, lens.articleNumber, sizeof mArticleNumber);
    std::memcpy(mSerialNumber, lens.serialNumber, sizeof mSerialNumber);
    // An aperture index outside the new range is replaced by the record's default, not by the
    // nearest limit.
    if (mApertureIndex < mMinApertureIndex || mApertureIndex > mMaxApertureIndex)
        mApertureIndex = mDefaults.apertureIndex;
    // Here the nearest limit is used: 5 ms becomes 8 ms for a lens whose shortest time is 8 ms.
    if (mExposureMs < mShortestExposureMs)
        mExposureMs = mShortestExposureMs;
    // The cached copy now matches the shutter, so later reads are served without an exchange.
    mSetupStale = false;
}

// Runs with mLock held. After a failed read the old record and the stale mark remain, so the next
// call that needs the record asks again.
uint8_t CObturaSerialMgr::ReadSetupLocked()
{
    std::array<uint8_t, kSetupRecordLength> record{};
    if (!ProbeLensData(record))
        return kOBKNoAnswer;
    ApplyLensData(record);
    return kOBKSuccess;
}

// Needed after every change to mStandardCommand: the checksum covers the bytes changed, and the
// heartbeat sends the frame as it finds it.
void CObturaSerialMgr::SealStandardCommand()
{
    SetPayloadLength(mStandardCommand);
    SetChecksum(mStandardCommand);
}

bool CObturaSerialMgr::ExchangeStandardCommand()
{
    size_t received = 0;
    // The status byte is not judged for this command; length, echo, payload length and checksum
    // still are.
    const bool ok = mSerial.send(mStandardCommand, mStandardReply, received) &&
                    IsChecked(mStandardReply, received, kCommandStandard, false);
    // GetIsReleaseActive reads this buffer later, so bytes of a reply that failed the check must
    // not remain in it.
    if (!ok)
        mStandardReply.fill(0);
    return ok;
}

// Sends the stored frame once, without rebuilding it and without waiting for a state.
bool CObturaSerialMgr::SendStandardCommand()
{
    return ExchangeStandardCommand();
}

// Works in two phases with mLock held. It sends the new settings once, then repeats the final
// frame until the replies have shown both the wanted state and an idle shutter, or until the time
// limit. The result is false if the first exchange fails or the limit is reached.
bool CObturaSerialMgr::UpdateAndSendStandardCommand(eAction action)
{
    auto& command = mStandardCommand;
    command[1] = kCommandStandard;
    command[8] = static_cast<uint8_t>(mApertureIndex);
    // The exposure travels as two bytes, high byte first: 64000 ms is 0xFA00. The longest time
    // offered thus fits.
    SetInt(command, mExposureMs, 9, 10);
    command[11] = static_cast<uint8_t>(mFlashMode);
    SetInt(command, mWakeUpDelay, 12, 13);
    // Leaving out both bits of the pair that changes lets the shutter take the new state from
    // the next command.
    if (action == kActionStopDown)
        command[5] &= ~(kControlApertureOpen | kControlApertureStoppedDown);
    // Opening the shutter while stopped down takes the control byte from 0x0A to 0x08 here, and to
    // 0x09 in the second phase.
    if (action == kActionShutter)
        command[5] &= ~(kControlShutterOpen | kControlShutterClosed);
    SealStandardCommand();
    bool ok = ExchangeStandardCommand();
    std::this_thread::sleep_for(kCommandSettle);
    if (!ok)
        return false;

    // The low four bits are rebuilt from the wanted state; the mask keeps the release and abort
    // bits, so these go out in both phases.
    command[5] = static_cast<uint8_t>((command[5] & 0xF0) | (mShutterOpen ? kControlShutterOpen : kControlShutterClosed) |
                                      (mStopDown ? kControlApertureStoppedDown : kControlApertureOpen));
    SealStandardCommand();
    // A frame carrying the release bit gets the exposure and the wake-up delay on top of the 7000
    // ms.
    const long long limit = PollLimitMs(command[5] & kControlRelease, mExposureMs, mWakeUpDelay);
    if (limit <= 0)
        return false;

    // The limit is time: each step counts 100 ms, or the time that really passed when the
    // exchanges themselves took longer (a silent shutter costs a read timeout per step).
    const auto start = Clock::now();
    // With quick replies a limit of 7000 ms allows 70 exchanges; a silent shutter costs about 1100
    // ms a step and is given up after 7.
    long long counted = 100;
    long long spent = counted;
    // Both flags stay set once seen, so state and idle may come from different replies. A state
    // that shows just briefly is not lost again.
    bool stateSeen = false;
    bool idleSeen = false;
    ok = ExchangeStandardCommand();
    for (;;) {
        // A failed exchange gives no information but does not end the polling; the next one may
        // succeed.
        if (ok) {
            const uint8_t state = mStandardReply[5];
            switch (action) {
            // Compares with the wanted value, so this waits for the bit to be set when stopping
            // down and to be clear when opening the aperture.
            case kActionStopDown: stateSeen = stateSeen || ((state & kControlApertureStoppedDown) != 0) == mStopDown; break;
            case kActionShutter:
                // Waits for the bit of the wanted position itself; a reply with neither bit set
                // does not count.
                stateSeen = stateSeen || (state & (mShutterOpen ? kControlShutterOpen : kControlShutterClosed)) != 0;
                break;
            // Plain changes and releases have no state bit to wait for, so they end as soon as a
            // reply reports idle.
            default: stateSeen = true; break;
            }
            idleSeen = idleSeen || (mStandardReply[8] & kBusyBits) == 0;
        }
        const long long elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        spent = std::max(counted, elapsed);
        if ((stateSeen && idleSeen) || spent >= limit)
            break;
        std::this_thread::sleep_for(kCommandSettle);
        counted += 100;
        ok = ExchangeStandardCommand();
    }
    // A state that appears just as the limit is reached still counts as failure.
    return ok && spent < limit;
}

// ---- getters

uint8_t CObturaSerialMgr::GetConnected(bool& connected)
{
    std::lock_guard lock(mLock);
    connected = mConnected;
    return kOBKSuccess;
}

// Not wrapped in a block on purpose: the lock has to last until the calling function returns. Use
// it once per function, as a statement of its own, since it declares a variable and may return.
#define OBK_REQUIRE_CONNECTION()          \
    std::lock_guard lock(mLock);          \
    if (!mConnected)                      \
        return kOBKNotConnected

// Counts both ends: indexes 18 to 60 make 43 steps. A record with both limits 0 yields 0, not 1.
uint8_t CObturaSerialMgr::GetNumberOfApertureSteps(unsigned& steps)
{
    OBK_REQUIRE_CONNECTION();
    // A record whose largest index lies below its smallest offers no steps.
    steps = (mMinApertureIndex == 0 && mMaxApertureIndex == 0) || mMaxApertureIndex < mMinApertureIndex
                ? 0
                : mMaxApertureIndex - mMinApertureIndex + 1;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetMinApertureIndex(unsigned& index)
{
    OBK_REQUIRE_CONNECTION();
    index = mMinApertureIndex;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetMaxApertureIndex(unsigned& index)
{
    OBK_REQUIRE_CONNECTION();
    index = mMaxApertureIndex;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetAperture(unsigned& index)
{
    OBK_REQUIRE_CONNECTION();
    index = mApertureIndex;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetNumberOfExposureTimeSteps(unsigned& steps)
{
    OBK_REQUIRE_CONNECTION();
    const int lowest = GetExposureTime2Index(mShortestExposureMs);
    const int highest = GetExposureTime2Index(kLongestExposureMs);
    // Index 0 arises here from a shortest time of 0 ms, which is taken as no range at all. With 8
    // ms (index 36) and 64 s (index 114) there are 79 steps.
    steps = lowest == 0 || highest == 0 ? 0 : static_cast<unsigned>(highest - lowest + 1);
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetMinExposureTimeIndex(unsigned& index)
{
    OBK_REQUIRE_CONNECTION();
    index = static_cast<unsigned>(GetExposureTime2Index(mShortestExposureMs));
    return kOBKSuccess;
}

// The exposure is stored in milliseconds, so the index is the nearest one: a stored 10 ms reports
// 38, "1/100".
uint8_t CObturaSerialMgr::GetExposureTime(unsigned& index)
{
    OBK_REQUIRE_CONNECTION();
    index = static_cast<unsigned>(GetExposureTime2Index(mExposureMs));
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetFlashMode(unsigned& mode)
{
    OBK_REQUIRE_CONNECTION();
    mode = mFlashMode;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetStopDown(bool& stopDown)
{
    OBK_REQUIRE_CONNECTION();
    stopDown = mStopDown;
    return kOBKSuccess;
}

// Differs from the other getters: without a connection it still reports success and leaves the
// argument untouched, so callers should initialize it.
uint8_t CObturaSerialMgr::GetShutterOpen(bool& open)
{
    std::lock_guard lock(mLock);
    if (mConnected)
        open = mShutterOpen;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetIsReleaseActive(bool& active)
{
    OBK_REQUIRE_CONNECTION();
    // The second half comes from the latest standard reply; no new exchange is made, so the answer
    // is as fresh as that reply. A failed exchange clears it.
    active = (mStandardCommand[5] & kControlRelease) != 0 || (mStandardReply[5] & kStateReleaseActive) != 0;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetFocalLength(unsigned& focalLength)
{
    OBK_REQUIRE_CONNECTION();
    focalLength = mFocalLength;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetWakeUpDelay(unsigned& delay)
{
    OBK_REQUIRE_CONNECTION();
    delay = mWakeUpDelay;
    return kOBKSuccess;
}

// ---- table lookups

uint8_t CObturaSerialMgr::GetApertueValue(int index, double& fNumber)
{
    // Needs neither connection nor lock, as the table is constant. The whole table is allowed, not
    // just the range of the connected lens.
    if (index < 0 || index >= kApertureEntries)
        return kOBKIndexOutOfRange;
    fNumber = kApertureList[index].value;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetMaxExposureTimeIndex(unsigned& index)
{
    index = static_cast<unsigned>(GetExposureTime2Index(kLongestExposureMs));
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetExposureTimeValue(int index, double& seconds)
{
    // The highest index accepted is 114, "64s", although the table itself goes on to 157.
    if (index < 0 || index > GetExposureTime2Index(kLongestExposureMs))
        return kOBKIndexOutOfRange;
    seconds = kExposureTimeList[index].value;
    return kOBKSuccess;
}

// ---- texts

uint8_t CObturaSerialMgr::CopyText(const char* text, size_t maxChars, char* buffer, int length)
{
    const size_t size = static_cast<size_t>(length);
    // The length must be at least 2, as OBK_REQUIRE_TEXT_BUFFER ensures; 0 would make size - 1
    // wrap. One byte is kept for the terminator, so longer text is cut without an error.
    size_t n = std::min(strnlen(text, maxChars), size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    // Drops trailing blanks and control characters left from a padded record field. The unsigned
    // cast matters: as signed values, bytes above 127 would be negative and dropped too.
    while (n > 0 && static_cast<unsigned char>(buffer[n - 1]) <= 32)
        buffer[--n] = 0;
    return kOBKSuccess;
}

// The connection is tested first, so without one the buffer is left as it was. After the other
// tests it is cleared, so a later index error returns an empty text.
#define OBK_REQUIRE_TEXT_BUFFER()                         \
    OBK_REQUIRE_CONNECTION();                             \
    if (!buffer)                                          \
        return kOBKNoTextBuffer;                          \
    if (length < 2)                                       \
        return kOBKTextBufferTooShort;                    \
    std::memset(buffer, 0, static_cast<size_t>(length))

uint8_t CObturaSerialMgr::GetApertureString(int index, char* buffer, int length)
{
    OBK_REQUIRE_TEXT_BUFFER();
    if (index < 0 || index >= kApertureEntries)
        return kOBKIndexOutOfRange;
    return CopyText(kApertureList[index].label, 8, buffer, length);
}

uint8_t CObturaSerialMgr::GetExposureTimeString(int index, char* buffer, int length)
{
    OBK_REQUIRE_TEXT_BUFFER();
    // The same upper bound as GetExposureTimeValue, so the "-----" label cannot be requested.
    if (index < 0 || index > GetExposureTime2Index(kLongestExposureMs))
        return kOBKIndexOutOfRange;
    return CopyText(kExposureTimeList[index].label, 8, buffer, length);
}

uint8_t CObturaSerialMgr::GetManufacturer(char* buffer, int length)
{
    OBK_REQUIRE_TEXT_BUFFER();
    return CopyText(mManufacturer, Setup::kManufacturerLength, buffer, length);
}

uint8_t CObturaSerialMgr::GetType(char* buffer, int length)
{
    OBK_REQUIRE_TEXT_BUFFER();
    return CopyText(mType, Setup::kTypeLength, buffer, length);
}

uint8_t CObturaSerialMgr::GetArticleNumber(char* buffer, int length)
{
    OBK_REQUIRE_TEXT_BUFFER();
    return CopyText(mArticleNumber, Setup::kArticleNoLength, buffer, length);
}

uint8_t CObturaSerialMgr::GetSerialNumber(char* buffer, int length)
{
    OBK_REQUIRE_TEXT_BUFFER();
    return CopyText(mSerialNumber, Setup::kSerialNoLength, buffer, length);
}

// ---- setters and actions

uint8_t CObturaSerialMgr::SetAperture(int index)
{
    OBK_REQUIRE_CONNECTION();
    // The test for a negative index must come first, since the casts would turn it into a huge
    // number.
    if (index < 0 || unsigned(index) < mMinApertureIndex || unsigned(index) > mMaxApertureIndex)
        return kOBKIndexOutOfRange;
    if (unsigned(index) == mApertureIndex)
        return kOBKSuccess;
    // Stored before sending because the frame is built from the member; the new value stays even
    // when the exchange fails.
    mApertureIndex = static_cast<unsigned>(index);
    return UpdateAndSendStandardCommand(kActionPlain) ? kOBKSuccess : kOBKNoAnswer;
}

uint8_t CObturaSerialMgr::SetExposureTime(int index)
{
    OBK_REQUIRE_CONNECTION();
    if (index < GetExposureTime2Index(mShortestExposureMs) || index > GetExposureTime2Index(kLongestExposureMs))
        return kOBKIndexOutOfRange;
    const unsigned ms = ExposureIndexToMilliseconds(index);
    // Compares milliseconds, not indexes: 18 and 19 ("1/1000" and "1/900") both round to 1 ms, so
    // switching between them sends nothing.
    if (ms == mExposureMs)
        return kOBKSuccess;
    mExposureMs = ms;
    return UpdateAndSendStandardCommand(kActionPlain) ? kOBKSuccess : kOBKNoAnswer;
}

uint8_t CObturaSerialMgr::SetFlashMode(int mode)
{
    // Tested before the connection, so a bad mode is reported as such even when no shutter is
    // connected.
    if (mode < 0 || mode > 2)
        return kOBKBadArgument;
    OBK_REQUIRE_CONNECTION();
    if (unsigned(mode) == mFlashMode)
        return kOBKSuccess;
    mFlashMode = static_cast<unsigned>(mode);
    return UpdateAndSendStandardCommand(kActionPlain) ? kOBKSuccess : kOBKNoAnswer;
}

uint8_t CObturaSerialMgr::SetStopDown(bool stopDown)
{
    OBK_REQUIRE_CONNECTION();
    if (stopDown == mStopDown)
        return kOBKSuccess;
    mStopDown = stopDown;
    // The action makes the update clear the aperture bits first and then wait for the new
    // position, so success means the shutter has reported it.
    return UpdateAndSendStandardCommand(kActionStopDown) ? kOBKSuccess : kOBKNoAnswer;
}

uint8_t CObturaSerialMgr::SetShutterOpen(bool open)
{
    OBK_REQUIRE_CONNECTION();
    if (open == mShutterOpen)
        return kOBKSuccess;
    mShutterOpen = open;
    return UpdateAndSendStandardCommand(kActionShutter) ? kOBKSuccess : kOBKNoAnswer;
}

uint8_t CObturaSerialMgr::SetWakeUpDelay(int delay)
{
    OBK_REQUIRE_CONNECTION();
    // The delay travels as 16 bits; a value that does not fit would arrive as another one.
    if (delay < 0 || unsigned(delay) > kMaxWakeUpDelay)
        return kOBKIndexOutOfRange;
    // Nothing is sent here. The value goes out with the next command that is rebuilt; a heartbeat
    // alone does not carry it.
    mWakeUpDelay = static_cast<unsigned>(delay);
    return kOBKSuccess;
}

// Holds mLock through the whole exposure, so other calls that need the lock, and the heartbeat,
// wait until it ends.
uint8_t CObturaSerialMgr::Release()
{
    OBK_REQUIRE_CONNECTION();
    mStandardCommand[5] |= kControlRelease;
    bool ok = UpdateAndSendStandardCommand(kActionRelease);
    // The release bit leaves the stored command whatever happened: the heartbeat repeats that
    // command, and a bit left in it would fire the shutter again.
    mStandardCommand[5] &= ~kControlRelease;
    // The checksum covers the control byte, so clearing the bit without sealing would leave the
    // heartbeat an invalid frame.
    SealStandardCommand();
    // Sends the command without the release bit and waits for idle again. After a failed release
    // this is skipped, and the next heartbeat carries the cleared command.
    if (ok)
        ok = UpdateAndSendStandardCommand(kActionPlain);
    return ok ? kOBKSuccess : kOBKNoAnswer;
}

uint8_t CObturaSerialMgr::AbortExposure()
{
    OBK_REQUIRE_CONNECTION();
    mStandardCommand[5] |= kControlAbortExposure;
    bool ok = UpdateAndSendStandardCommand(kActionPlain);
    // Cleared and sealed whatever the result, as in Release, or each heartbeat would repeat the
    // abort.
    mStandardCommand[5] &= ~kControlAbortExposure;
    SealStandardCommand();
    if (ok)
        ok = UpdateAndSendStandardCommand(kActionPlain);
    return ok ? kOBKSuccess : kOBKNoAnswer;
}

// ---- information, setup record and aperture table

uint8_t CObturaSerialMgr::ReadInfo(sShutterInfo& info)
{
    // Expects mLock to be held by the caller. The argument is written after the reply has passed
    // its check, so a failure leaves it unchanged.
    const auto request = MakeSimpleRequest(kCommandReadInfo);
    std::array<uint8_t, kInfoReplyLength> reply{};
    size_t received = 0;
    if (!mSerial.send(request, reply, received) || !IsChecked(reply, received, kCommandReadInfo))
        return kOBKNoAnswer;
    info = DecodeInfo(reply);
    return kOBKSuccess;
}

// This and the two counter getters ask the shutter on each call; nothing is cached.
uint8_t CObturaSerialMgr::GetFirmwareVersion(unsigned& version)
{
    OBK_REQUIRE_CONNECTION();
    sShutterInfo info;
    const uint8_t rc = ReadInfo(info);
    if (rc == kOBKSuccess)
        version = info.firmwareVersion;
    return rc;
}

uint8_t CObturaSerialMgr::GetShutterCount(unsigned long& count)
{
    OBK_REQUIRE_CONNECTION();
    sShutterInfo info;
    const uint8_t rc = ReadInfo(info);
    if (rc == kOBKSuccess)
        count = info.shutterCount;
    return rc;
}

uint8_t CObturaSerialMgr::GetApertureCount(unsigned long& count)
{
    OBK_REQUIRE_CONNECTION();
    sShutterInfo info;
    const uint8_t rc = ReadInfo(info);
    if (rc == kOBKSuccess)
        count = info.apertureCount;
    return rc;
}

uint8_t CObturaSerialMgr::GetSettings(std::span<uint8_t, kSetupRecordLength> record)
{
    OBK_REQUIRE_CONNECTION();
    // After a write the cached record no longer counts, so it is read again before use; otherwise
    // the copy in memory answers.
    if (mSetupStale && ReadSetupLocked() != kOBKSuccess)
        return kOBKNoAnswer;
    std::copy(mSetupRecord.begin(), mSetupRecord.end(), record.begin());
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::WriteSetupLocked(std::span<const uint8_t, kSetupRecordLength> record, const char* updated,
                                           const char* failed)
{
    // Works on a copy because a record read earlier still carries the read command's code; the
    // code becomes 2, the payload length 180, and the checksum is computed anew.
    std::array<uint8_t, kSetupRecordLength> frame;
    std::copy(record.begin(), record.end(), frame.begin());
    frame[1] = kCommandWriteSetup;
    SetPayloadLength(frame);
    SetChecksum(frame);
    std::array<uint8_t, kSimpleFrameLength> reply{};
    size_t received = 0;
    if (mSerial.send(frame, reply, received) && IsChecked(reply, received, kCommandWriteSetup)) {
        Diag("%s", updated);
        // The written record is not adopted. The next call that needs it reads it back, so limits
        // and defaults follow what the shutter really stored.
        mSetupStale = true;
        return kOBKSuccess;
    }
    Diag("%s", failed);
    return kOBKNoAnswer;
}

uint8_t CObturaSerialMgr::SetSettings(std::span<const uint8_t, kSetupRecordLength> record)
{
    OBK_REQUIRE_CONNECTION();
    return WriteSetupLocked(record, "Settings updated\n", "Settings update failed\n");
}

uint8_t CObturaSerialMgr::GetWakeUpWithSeparateSignal(bool& on)
{
    OBK_REQUIRE_CONNECTION();
    if (mSetupStale && ReadSetupLocked() != kOBKSuccess)
        return kOBKNoAnswer;
    on = (mSetupRecord[Setup::kFlags] & 0x01) != 0;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::SetWakeUpWithSeparateSignal(bool on)
{
    OBK_REQUIRE_CONNECTION();
    // The whole record is written back to change one bit, so it must be current or the write would
    // undo other changes.
    if (mSetupStale && ReadSetupLocked() != kOBKSuccess)
        return kOBKNoAnswer;
    if (((mSetupRecord[Setup::kFlags] & 0x01) != 0) == on) {
        Diag("SetWakeUpWithSeparateSignal: no update needed\n");
        return kOBKSuccess;
    }
    // A copy, so the cached record stays as the shutter has it if the write fails.
    auto record = mSetupRecord;
    // Leaves the other seven bits alone: flags 0x06 become 0x07 when switched on and stay 0x06
    // when off.
    record[Setup::kFlags] = static_cast<uint8_t>((record[Setup::kFlags] & ~0x01) | (on ? 0x01 : 0x00));
    return WriteSetupLocked(record, "SetWakeUpWithSeparateSignal: updated\n", "Settings update failed\n");
}

uint8_t CObturaSerialMgr::GetDefaultsResponse(sDefaults& defaults)
{
    OBK_REQUIRE_CONNECTION();
    // Reading the record again also refreshes mDefaults, through ApplyLensData.
    if (mSetupStale && ReadSetupLocked() != kOBKSuccess)
        return kOBKNoAnswer;
    defaults = mDefaults;
    return kOBKSuccess;
}

// Changes the stored settings without an exchange; the shutter gets them with the next rebuilt
// command.
uint8_t CObturaSerialMgr::SetDefaults()
{
    OBK_REQUIRE_CONNECTION();
    mApertureIndex = mDefaults.apertureIndex;
    mExposureMs = mDefaults.exposureMs;
    mFlashMode = mDefaults.flashMode;
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::GetLUT(std::span<const uint8_t, kSimpleFrameLength> request,
                                 std::span<uint8_t, kApertureTableLength> table)
{
    // Cleared before the connection test, so the caller finds zeros after any failure and never an
    // old table.
    std::fill(table.begin(), table.end(), uint8_t(0));
    OBK_REQUIRE_CONNECTION();
    size_t received = 0;
    // The caller's request goes out as given, but the reply has to echo the code for reading the
    // aperture table.
    if (!mSerial.send(request, table, received) || !IsChecked(table, received, kCommandReadApertureTable)) {
        std::fill(table.begin(), table.end(), uint8_t(0));
        return kOBKNoAnswer;
    }
    return kOBKSuccess;
}

uint8_t CObturaSerialMgr::SetLUT(std::span<const uint8_t, kApertureTableLength> table)
{
    OBK_REQUIRE_CONNECTION();
    std::array<uint8_t, kApertureTableLength> frame;
    // As with the setup record, code, payload length (158) and checksum are set on a copy, so the
    // caller may pass a table just as GetLUT returned it.
    std::copy(table.begin(), table.end(), frame.begin());
    frame[1] = kCommandWriteApertureTable;
    SetPayloadLength(frame);
    SetChecksum(frame);
    std::array<uint8_t, kSimpleFrameLength> reply{};
    size_t received = 0;
    if (mSerial.send(frame, reply, received) && IsChecked(reply, received, kCommandWriteApertureTable)) {
        Diag("LUT updated\n");
        return kOBKSuccess;
    }
    Diag("LUT update failed\n");
    return kOBKNoAnswer;
}

// Serves commands without payload that are answered by a 7-byte acknowledgement; it must echo the
// code and carry status 0.
uint8_t CObturaSerialMgr::SendSimpleCommand(uint8_t code)
{
    OBK_REQUIRE_CONNECTION();
    const auto request = MakeSimpleRequest(code);
    std::array<uint8_t, kSimpleFrameLength> reply{};
    size_t received = 0;
    if (mSerial.send(request, reply, received) && IsChecked(reply, received, code)) {
        Diag("Command %i executed\n", code);
        return kOBKSuccess;
    }
    Diag("Command %i failed\n", code);
    return kOBKNoAnswer;
}

}  // namespace ObturaKit
