/*
 * Plays the shutter's end of a serial line on its own thread. Run reads bytes into mInput, Consume
 * cuts them into frames, Handle checks and counts each one, Answer builds the reply and Send
 * writes it, spoiled if a fault is waiting. A frame has its code at byte 1, the payload length at
 * bytes 3 and 4, the payload from byte 5 and a checksum in the last two bytes; replies carry a
 * status at byte 2. State, counters and faults are shared with callers under mLock, while mInput
 * belongs to the thread.
 */
#include "tools/shuttersim/ShutterSimulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ShutterSim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxFrame = 512;
constexpr auto kStaleInput = std::chrono::milliseconds(500);

// The shutter's checksum: 0xFFFF minus every byte, wrapping by 0xFFFF.
uint16_t Checksum(const uint8_t* data, size_t size)
{
    int32_t sum = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        sum -= data[i];
        // One addition is enough, since a byte takes off at most 255: 3 minus 5 gives -2, which
        // becomes 65533.
        if (sum < 0)
            sum += 0xFFFF;
    }
    return static_cast<uint16_t>(sum);
}

// Fills in length and checksum, so it must follow the last change to the frame. Five header bytes
// and two checksum bytes lie outside the payload: a 37-byte reply gets length 30, and 7 bytes is
// the smallest frame it can take.
void Seal(Frame& frame)
{
    const size_t payload = frame.size() - 7;
    frame[3] = static_cast<uint8_t>(payload >> 8);
    frame[4] = static_cast<uint8_t>(payload);
    const uint16_t sum = Checksum(frame.data(), frame.size() - 2);
    frame[frame.size() - 2] = static_cast<uint8_t>(sum >> 8);
    frame[frame.size() - 1] = static_cast<uint8_t>(sum);
}

Frame MakeReply(uint8_t code, size_t size, uint8_t status = 0)
{
    Frame frame(size, 0);
    frame[1] = code;
    frame[2] = status;
    return frame;
}

// Pads with spaces and cuts longer text at the field width; no terminating zero is written.
void PutText(std::array<uint8_t, 187>& record, size_t offset, size_t width, const std::string& text)
{
    std::memset(&record[offset], ' ', width);
    std::memcpy(&record[offset], text.data(), std::min(width, text.size()));
}

void Put16(uint8_t* at, unsigned value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void Put32(uint8_t* at, uint32_t value)
{
    Put16(at, value >> 16);
    Put16(at + 2, value & 0xFFFF);
}

unsigned Get16(const uint8_t* at)
{
    return at[0] * 256u + at[1];
}

}  // namespace

FrameMatch AnyFrame()
{
    return [](const Frame&) { return true; };
}

FrameMatch FrameWithCode(uint8_t code)
{
    return [code](const Frame& f) { return f[1] == code; };
}

FrameMatch StandardFrameWithBit(uint8_t bit)
{
    return [bit](const Frame& f) { return f[1] == 1 && f.size() == 27 && (f[5] & bit) != 0; };
}

// Lays out both records as whole reply frames with their code in byte 1, so Answer can return
// copies of them. Seal works on the copy, so the stored length and checksum bytes stay zero.
CShutterSimulator::CShutterSimulator(const sLensProfile& profile)
    : mProfile(profile), mShutterCount(profile.shutterCount), mApertureCount(profile.apertureCount)
{
    mSetup[1] = 3;
    PutText(mSetup, 5, 40, profile.manufacturer);
    PutText(mSetup, 45, 40, profile.type);
    PutText(mSetup, 85, 20, profile.articleNo);
    PutText(mSetup, 105, 10, profile.serialNo);
    PutText(mSetup, 115, 8, profile.printSerialNo);
    PutText(mSetup, 123, 10, profile.shutterAssemblyDate);
    PutText(mSetup, 133, 10, profile.lensAssemblyDate);
    Put16(&mSetup[143], profile.focalLength);
    Put16(&mSetup[145], profile.imageCircle);
    mSetup[147] = profile.shortestExposureMs;
    mSetup[148] = profile.address;
    mSetup[149] = profile.minApertureIndex;
    mSetup[150] = profile.maxApertureIndex;
    Put16(&mSetup[151], profile.defaultExposureMs);
    mSetup[153] = profile.defaultApertureIndex;
    mSetup[154] = profile.defaultFlashMode;
    Put16(&mSetup[155], profile.defaultWakeUpTime);
    mSetup[157] = profile.apertureOffset;
    mSetup[158] = profile.shutterImpulseTime;
    mSetup[159] = profile.shutterMinOpenTime;
    std::copy(profile.levels.begin(), profile.levels.end(), &mSetup[160]);
    mSetup[168] = profile.wakeUpWithSeparateSignal ? 1 : 0;
    mTable[1] = 5;
    for (size_t i = 0; i < 79; ++i)
        Put16(&mTable[5 + 2 * i], static_cast<unsigned>(1000 + 37 * i));
}

CShutterSimulator::~CShutterSimulator()
{
    Stop();
}

bool CShutterSimulator::Start(std::string& error)
{
    if (!mPty.Open(error))
        return false;
    mWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        mPty.Close();
        return false;
    }
    mThread = std::thread([this] { Run(); });
    return true;
}

// Wakes the poll in Run and joins before closing the descriptors, as the thread uses them until it
// ends. It also works when the simulator never started or has already been stopped.
void CShutterSimulator::Stop()
{
    if (mThread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(mWakeFd, &one, sizeof one);
        mThread.join();
    }
    if (mWakeFd >= 0)
        ::close(mWakeFd);
    mWakeFd = -1;
    mPty.Close();
}

void CShutterSimulator::SetSilent(bool silent)
{
    std::lock_guard lock(mLock);
    mSilent = silent;
}

void CShutterSimulator::InjectFault(eFault fault, FrameMatch match, int count)
{
    std::lock_guard lock(mLock);
    mFaults.push_back({fault, std::move(match), count});
}

sCounters CShutterSimulator::Counters() const
{
    std::lock_guard lock(mLock);
    return mCounters;
}

sShutterState CShutterSimulator::State() const
{
    std::lock_guard lock(mLock);
    sShutterState state = mState;
    // Corrects the copy, because mState itself learns of an exposure's end only when the next
    // standard command arrives.
    if (state.exposing && Clock::now() >= mExposureEnd)
        state.exposing = false;
    return state;
}

std::vector<Frame> CShutterSimulator::Requests() const
{
    std::lock_guard lock(mLock);
    return mRequests;
}

std::array<uint8_t, 187> CShutterSimulator::SetupRecord() const
{
    std::lock_guard lock(mLock);
    return mSetup;
}

std::array<uint8_t, 165> CShutterSimulator::ApertureTable() const
{
    std::lock_guard lock(mLock);
    return mTable;
}

uint32_t CShutterSimulator::ShutterCount() const
{
    std::lock_guard lock(mLock);
    return mShutterCount;
}

uint32_t CShutterSimulator::ApertureCount() const
{
    std::lock_guard lock(mLock);
    return mApertureCount;
}

bool CShutterSimulator::WaitUntil(const std::function<bool(const sCounters&)>& condition,
                                  std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mLock);
    // The condition is tested at once and again after each notification, with mLock held. It must
    // not call getters such as Counters, which would block on the same mutex.
    return mChanged.wait_for(lock, timeout, [&] { return condition(mCounters); });
}

void CShutterSimulator::Run()
{
    pthread_setname_np(pthread_self(), "shutter sim");
    auto lastInput = Clock::now();
    for (;;) {
        pollfd fds[2] = {{mPty.Master(), POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        // The 50 ms limit lets the check for stale input run while the line is quiet.
        const int n = ::poll(fds, 2, 50);
        if (n < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint8_t buffer[512];
            const ssize_t got = ::read(mPty.Master(), buffer, sizeof buffer);
            if (got > 0) {
                mInput.insert(mInput.end(), buffer, buffer + got);
                lastInput = Clock::now();
                Consume();
            }
        }
        // A request that stops half-way is dropped, as the device does after a pause.
        if (!mInput.empty() && Clock::now() - lastInput > kStaleInput) {
            mInput.clear();
            std::lock_guard lock(mLock);
            ++mCounters.badFrames;
            mChanged.notify_all();
        }
    }
}

void CShutterSimulator::Consume()
{
    while (mInput.size() >= 5) {
        // The length sits in bytes 3 and 4, hence the wait for five bytes. A length of 20 makes a
        // 27-byte frame.
        const size_t size = Get16(&mInput[3]) + 7u;
        // A length above 505 gives no usable frame end, so everything buffered is dropped and
        // counted as one bad frame.
        if (size > kMaxFrame) {
            mInput.clear();
            std::lock_guard lock(mLock);
            ++mCounters.badFrames;
            mChanged.notify_all();
            return;
        }
        if (mInput.size() < size)
            return;
        Frame request(mInput.begin(), mInput.begin() + static_cast<long>(size));
        mInput.erase(mInput.begin(), mInput.begin() + static_cast<long>(size));
        Handle(request);
    }
}

void CShutterSimulator::Handle(const Frame& request)
{
    Frame reply;
    {
        std::lock_guard lock(mLock);
        // Recorded before the checks, so corrupt requests and those sent to a silent shutter
        // appear too.
        mRequests.push_back(request);
        const bool intact = Checksum(request.data(), request.size() - 2) == Get16(&request[request.size() - 2]);
        if (!intact) {
            ++mCounters.badFrames;
        } else {
            ++mCounters.frames;
            ++mCounters.byCode[request[1]];
        }
        // A silent shutter skips Answer and so keeps its state, though the frame is already
        // counted. A bad checksum is answered with status 2.
        if (!mSilent)
            reply = intact ? Answer(request) : MakeReply(request[1], 7, 2);
        if (!reply.empty())
            Seal(reply);
    }
    // Sent without the lock: Send takes it itself, and a slow reader or a split reply would
    // otherwise hold up the callers.
    if (!reply.empty())
        Send(std::move(reply), request);
    std::lock_guard lock(mLock);
    mChanged.notify_all();
}

// Runs with mLock held by Handle. Replies echo the code; status 1 stands for an unknown code or a
// wrong length, and neither changes a record or the shutter state.
Frame CShutterSimulator::Answer(const Frame& request)
{
    const uint8_t code = request[1];
    switch (code) {
    case 0: {
        Frame reply = MakeReply(0, 57);
        Put16(&reply[5], mProfile.firmwareVersion);
        Put32(&reply[7], mShutterCount);
        Put32(&reply[11], mApertureCount);
        return reply;
    }
    case 1:
        if (request.size() != 27)
            return MakeReply(code, 7, 1);
        return AnswerStandard(request);
    case 2:
        if (request.size() != 187)
            return MakeReply(code, 7, 1);
        // Takes over just the 180 payload bytes; the stored header keeps code 3, which the read
        // reply needs.
        std::copy(request.begin() + 5, request.begin() + 185, mSetup.begin() + 5);
        ++mCounters.setupWrites;
        return MakeReply(code, 7);
    case 3: {
        ++mCounters.answeredSetupReads;
        return Frame(mSetup.begin(), mSetup.end());
    }
    case 4:
        if (request.size() != 165)
            return MakeReply(code, 7, 1);
        std::copy(request.begin() + 5, request.begin() + 163, mTable.begin() + 5);
        ++mCounters.tableWrites;
        return MakeReply(code, 7);
    case 5:
        return Frame(mTable.begin(), mTable.end());
    case 10:
        mShutterCount = 0;
        return MakeReply(code, 7);
    case 11:
        mApertureCount = 0;
        return MakeReply(code, 7);
    default:
        return MakeReply(code, 7, 1);
    }
}

void CShutterSimulator::UpdateExposure()
{
    if (mState.exposing && Clock::now() >= mExposureEnd)
        mState.exposing = false;
}

Frame CShutterSimulator::AnswerStandard(const Frame& request)
{
    // Comes first so that an exposure already over neither counts as aborted nor holds back a
    // release.
    UpdateExposure();
    ++mCounters.standardFrames;
    const uint8_t control = request[5];
    mState.apertureIndex = request[8];
    mState.exposureMs = Get16(&request[9]);
    mState.flashMode = request[11];
    mState.wakeUpDelay = Get16(&request[12]);
    // With both bits set, opening wins; with neither, the shutter stays as it was. The stop-down
    // pair below works alike, with 0x08 before 0x04.
    if (control & 0x01)
        mState.shutterOpen = true;
    else if (control & 0x02)
        mState.shutterOpen = false;
    if (control & 0x08)
        mState.stoppedDown = true;
    else if (control & 0x04)
        mState.stoppedDown = false;
    // Abort is handled before release but leaves the latch alone, so a frame with both bits ends
    // the running exposure and fires a new one only if the latch had been cleared by an earlier
    // frame.
    if (control & 0x20) {
        ++mCounters.abortBitFrames;
        if (mState.exposing) {
            mState.exposing = false;
            ++mCounters.exposuresAborted;
        }
    }
    if (control & 0x10) {
        ++mCounters.releaseBitFrames;
        // The release bit fires once; it must go away before it can fire again.
        if (!mState.releaseLatched && !mState.exposing) {
            // The bit sequence on, on, off, on fires at the first and the last, provided the first
            // exposure has ended by then.
            mState.releaseLatched = true;
            mState.exposing = true;
            mExposureEnd = Clock::now() + std::chrono::milliseconds(mState.exposureMs + mProfile.extraBusyMs);
            ++mCounters.releasesFired;
            ++mShutterCount;
        }
    } else {
        mState.releaseLatched = false;
    }

    Frame reply = MakeReply(1, 37);
    // Reports the state after the command: open, stopped down and still latched give 0x01, 0x08
    // and 0x10, together 0x19.
    reply[5] = static_cast<uint8_t>((mState.shutterOpen ? 0x01 : 0x02) | (mState.stoppedDown ? 0x08 : 0x00) |
                                    (mState.releaseLatched || mState.exposing ? 0x10 : 0x00));
    reply[8] = mState.exposing ? 0x03 : 0x00;
    return reply;
}

void CShutterSimulator::Send(Frame reply, const Frame& request)
{
    eFault fault{};
    bool faulty = false;
    {
        std::lock_guard lock(mLock);
        // The first matching fault with replies left is used and the search stops, so faults added
        // earlier go first and a reply gets just one. A silent shutter sends nothing and uses up
        // none.
        for (auto& f : mFaults) {
            if (f.remaining > 0 && f.match(request)) {
                --f.remaining;
                fault = f.fault;
                faulty = true;
                break;
            }
        }
    }
    if (!faulty) {
        WriteAll(reply.data(), reply.size());
        return;
    }
    switch (fault) {
    case eFault::kNoReply: return;
    // Changed without Seal so that the sum no longer fits; the next two cases seal again to leave
    // only the code or the status spoiled.
    case eFault::kBadChecksum: reply.back() ^= 0xFF; break;
    case eFault::kWrongEcho:
        reply[1] = 0;
        Seal(reply);
        break;
    case eFault::kErrorStatus:
        reply[2] = 1;
        Seal(reply);
        break;
    case eFault::kTruncated: reply.resize(reply.size() / 2); break;
    case eFault::kSplit:
        WriteAll(reply.data(), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteAll(reply.data() + 3, reply.size() - 3);
        return;
    }
    WriteAll(reply.data(), reply.size());
}

void CShutterSimulator::WriteAll(const uint8_t* data, size_t size)
{
    size_t done = 0;
    // Nobody reading for a second: the rest of the reply is lost, as on a real line.
    for (int waits = 0; done < size && waits < 10;) {
        const ssize_t n = ::write(mPty.Master(), data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd fd{mPty.Master(), POLLOUT, 0};
            ::poll(&fd, 1, 100);
            ++waits;
        } else {
            return;
        }
    }
}

}  // namespace ShutterSim
