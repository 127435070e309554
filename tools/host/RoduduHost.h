#pragma once
// CRoduduHost: a host of our own for the tethering helper. It starts the program as a
// child with its stdin and stdout (and, when asked, stderr) on pipes and speaks the frame
// protocol over them. The lumigrade-host tool and the tests drive the real program with it.

#include "app/RoduduFrame.h"
#include "app/RoduduMessageAccumulator.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

class CRoduduHost {
public:
    CRoduduHost();
    CRoduduHost(const CRoduduHost&) = delete;
    CRoduduHost& operator=(const CRoduduHost&) = delete;
    /// Closes the pipes and, if the child still runs, kills and reaps it.
    ~CRoduduHost();

    /// Starts program with args; extraEnvironment entries ("NAME=value") are added to ours.
    /// With captureStderr the child's stderr is collected (StderrText), else it is ours.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnvironment, bool captureStderr);

    /// Writes raw bytes to the child's stdin. False when the child's end is closed.
    bool SendBytes(std::span<const uint8_t> bytes);
    /// Frames and sends one request; params may be null (sent as nil).
    bool SendRequest(int32_t messageId, const std::string& name, const AgLuaTE* params);
    /// Closes the child's stdin: the end of input for the helper.
    void CloseInput();

    /// Waits up to timeoutMs for the next message from the child; null on timeout or when
    /// the child's stdout has ended.
    std::unique_ptr<CRCMessage> ReadMessage(int timeoutMs);
    /// Collects output until the child has exited and its pipes have ended, at most
    /// timeoutMs. Returns the exit status, 128 + signal for a signal, -1 on timeout.
    int WaitForExit(int timeoutMs);

    /// The child's process id; -1 before Start.
    pid_t ChildPid() const { return fChild; }
    /// Every byte the child wrote on stdout so far.
    const std::vector<uint8_t>& StdoutBytes() const { return fStdoutBytes; }
    /// What the child wrote on stderr so far (with captureStderr).
    const std::string& StderrText() const { return fStderrText; }

private:
    // Polls the output pipes once for up to timeoutMs; false when nothing is left to read.
    bool Pump(int timeoutMs);

    pid_t fChild = -1;
    int fStdin = -1;
    int fStdout = -1;
    int fStderr = -1;
    int fExitStatus = -1;
    std::vector<uint8_t> fStdoutBytes;
    std::string fStderrText;
    AgRCMessageAccumulator fReplies;
};

/// A readable text for an element: nil, numbers, "strings", <n bytes>, {key = value, ...}.
std::string RoduduElementText(const AgLuaTE* element);
