#pragma once
// A simulated electronic lens shutter on a pseudo-terminal. It answers the shutter's serial
// protocol as the device does: the setup record and aperture table (read and written), the
// information record, the standard command with its aperture, exposure time, shutter, stop-down,
// release and abort bits, and the counter resets. On demand it goes silent or spoils chosen
// replies, and it records every request it received, so tests see the bytes on the line.
//
// It frames and checksums on its own, not through the kit's code, so a fault in the kit's
// framing cannot hide behind the same fault here.

#include "tools/shuttersim/PseudoTerminal.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ShutterSim {

/// The lens and shutter as their setup record describes them.
struct sLensProfile {
    std::string manufacturer = "Obtura Optik";
    std::string type = "Apo-Obtura 4.5/90";
    std::string articleNo = "OB-0090-45";
    std::string serialNo = "0012345";
    std::string printSerialNo = "P0012345";
    std::string shutterAssemblyDate = "2019-03-01";
    std::string lensAssemblyDate = "2019-04-15";
    uint16_t focalLength = 90;
    uint16_t imageCircle = 120;
    uint8_t shortestExposureMs = 2;
    uint8_t address = 1;
    uint8_t minApertureIndex = 26;  // f/4.5
    uint8_t maxApertureIndex = 66;  // f/45
    uint16_t defaultExposureMs = 8;
    uint8_t defaultApertureIndex = 36;
    uint8_t defaultFlashMode = 1;
    uint16_t defaultWakeUpTime = 5;
    uint8_t apertureOffset = 3;
    uint8_t shutterImpulseTime = 10;
    uint8_t shutterMinOpenTime = 4;
    std::array<uint8_t, 6> levels{20, 40, 60, 80, 5, 44};
    bool wakeUpWithSeparateSignal = false;
    uint16_t firmwareVersion = 0x0213;
    uint32_t shutterCount = 4711;
    uint32_t apertureCount = 815;
    /// Time the shutter stays busy after a release beyond the exposure time.
    unsigned extraBusyMs = 0;
};

/// What the simulator does to a reply instead of sending it plainly.
enum class eFault {
    kNoReply,      // the request is taken, nothing is sent back
    kBadChecksum,  // last checksum byte flipped
    kWrongEcho,    // command byte 0, checksum fitting
    kErrorStatus,  // status 1, checksum fitting
    kTruncated,    // only the first half is sent
    kSplit,        // sent as 3 bytes, a pause, then the rest
};

using Frame = std::vector<uint8_t>;
using FrameMatch = std::function<bool(const Frame&)>;

/// Requests of any kind.
FrameMatch AnyFrame();
/// Requests with this command code.
FrameMatch FrameWithCode(uint8_t code);
/// Standard commands whose control byte carries `bit`.
FrameMatch StandardFrameWithBit(uint8_t bit);

struct sShutterState {
    unsigned apertureIndex = 0;
    unsigned exposureMs = 0;
    unsigned flashMode = 0;
    unsigned wakeUpDelay = 0;
    bool shutterOpen = false;
    bool stoppedDown = true;
    bool exposing = false;       // busy with a release
    bool releaseLatched = false; // the release bit stayed on since the release it started
};

struct sCounters {
    int frames = 0;           // well-formed requests, answered or not
    int badFrames = 0;        // requests with a bad checksum or impossible length
    int standardFrames = 0;
    int releaseBitFrames = 0; // standard commands carrying the release bit
    int abortBitFrames = 0;   // standard commands carrying the abort bit
    int releasesFired = 0;
    int exposuresAborted = 0;
    int answeredSetupReads = 0;
    int setupWrites = 0;
    int tableWrites = 0;
    std::array<int, 256> byCode{};
};

class CShutterSimulator {
public:
    explicit CShutterSimulator(const sLensProfile& profile = {});
    ~CShutterSimulator();
    CShutterSimulator(const CShutterSimulator&) = delete;
    CShutterSimulator& operator=(const CShutterSimulator&) = delete;

    /// Opens the pseudo-terminal and starts answering; false with `error` set on failure.
    bool Start(std::string& error);
    void Stop();
    /// The path a serial port driver opens.
    const std::string& Path() const { return mPty.Path(); }

    /// A silent shutter takes requests (they are recorded) but acts on none and answers none.
    void SetSilent(bool silent);
    /// The next `count` replies to requests that `match` get `fault`.
    void InjectFault(eFault fault, FrameMatch match, int count = 1);

    sCounters Counters() const;
    sShutterState State() const;
    std::vector<Frame> Requests() const;
    std::array<uint8_t, 187> SetupRecord() const;
    std::array<uint8_t, 165> ApertureTable() const;
    uint32_t ShutterCount() const;
    uint32_t ApertureCount() const;

    /// Waits until `condition` holds for the counters, checked after every request; false when
    /// `timeout` passed first.
    bool WaitUntil(const std::function<bool(const sCounters&)>& condition, std::chrono::milliseconds timeout) const;

private:
    struct sFault {
        eFault fault;
        FrameMatch match;
        int remaining;
    };

    void Run();
    void Consume();
    void Handle(const Frame& request);
    Frame Answer(const Frame& request);
    Frame AnswerStandard(const Frame& request);
    void UpdateExposure();
    void Send(Frame reply, const Frame& request);
    void WriteAll(const uint8_t* data, size_t size);

    const sLensProfile mProfile;
    CPseudoTerminal mPty;
    int mWakeFd = -1;
    std::thread mThread;
    std::vector<uint8_t> mInput;  // bytes of a request not yet complete (simulator thread only)

    mutable std::mutex mLock;  // guards everything below
    mutable std::condition_variable mChanged;
    bool mSilent = false;
    std::vector<sFault> mFaults;
    sShutterState mState;
    std::chrono::steady_clock::time_point mExposureEnd;
    sCounters mCounters;
    std::vector<Frame> mRequests;
    std::array<uint8_t, 187> mSetup{};
    std::array<uint8_t, 165> mTable{};
    uint32_t mShutterCount;
    uint32_t mApertureCount;
};

}  // namespace ShutterSim
