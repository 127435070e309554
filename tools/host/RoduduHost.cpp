/*
 * Runs the helper as a child process and carries frames to its stdin and messages back from its
 * stdout. Start sets up the pipes; Pump is the one place that reads them, and ReadMessage and
 * WaitForExit call it in loops against a deadline. Pump feeds stdout to fReplies, so messages that
 * arrive during WaitForExit can still be fetched afterwards. A descriptor of -1 means closed, and
 * an fExitStatus of -1 means not reaped yet. For an orderly end, call CloseInput before
 * WaitForExit.
 */
#include "tools/host/RoduduHost.h"

#include "app/RoduduPipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int StatusOf(int waitStatus)
{
    // Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

}  // namespace

CRoduduHost::CRoduduHost()
{
    // A child that has gone must not kill the host when it writes.
    std::signal(SIGPIPE, SIG_IGN);
}

CRoduduHost::~CRoduduHost()
{
    CloseFd(fStdin);
    CloseFd(fStdout);
    CloseFd(fStderr);
    // A child already reaped is skipped, because its process id may belong to another process by
    // now.
    if (fChild > 0 && fExitStatus < 0) {
        kill(fChild, SIGKILL);
        int status = 0;
        waitpid(fChild, &status, 0);
    }
}

bool CRoduduHost::Start(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& extraEnvironment, bool captureStderr)
{
    int in[2], out[2], err[2] = {-1, -1};
    // Close-on-exec leaves the child only the copies made by dup2. Otherwise it would inherit the
    // write end of its own stdin and never see the end of input after CloseInput.
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    if (captureStderr && pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (captureStderr)
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // Pointers are taken only once argStrings is complete, since a growing vector moves its
    // strings. The environment below is built the same way.
    std::vector<char*> argv;
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    // An extra entry replaces ours of the same name: the C library finds the first one.
    auto overridden = [&extraEnvironment](const char* entry) {
        for (const std::string& extra : extraEnvironment) {
            size_t equals = extra.find('=');
            // The comparison includes the equals sign, so an extra "PATH=x" replaces PATH but not
            // PATHEXT.
            if (equals != std::string::npos && std::strncmp(entry, extra.c_str(), equals + 1) == 0)
                return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!overridden(*e))
            envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&fChild, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here: while the host held out[1] open, reading stdout would
    // never reach its end.
    close(in[0]);
    close(out[1]);
    if (captureStderr)
        close(err[1]);
    fStdin = in[1];
    fStdout = out[0];
    fStderr = err[0];
    if (rc != 0) {
        fChild = -1;
        CloseFd(fStdin);
        CloseFd(fStdout);
        CloseFd(fStderr);
        // posix_spawn returns its error instead of setting errno. It is stored last because the
        // closes above could overwrite it.
        errno = rc;
        return false;
    }
    return true;
}

bool CRoduduHost::SendBytes(std::span<const uint8_t> bytes)
{
    return fStdin >= 0 && WriteAllBytes(fStdin, bytes);
}

bool CRoduduHost::SendRequest(int32_t messageId, const std::string& name, const AgLuaTE* params)
{
    AgLuaTEString nameElement(name);
    return SendBytes(BuildRoduduFrame(nameElement, messageId, params));
}

void CRoduduHost::CloseInput()
{
    CloseFd(fStdin);
}

bool CRoduduHost::Pump(int timeoutMs)
{
    pollfd fds[2];
    nfds_t count = 0;
    if (fStdout >= 0)
        fds[count++] = pollfd{fStdout, POLLIN, 0};
    if (fStderr >= 0)
        fds[count++] = pollfd{fStderr, POLLIN, 0};
    if (count == 0)
        return false;
    int ready = poll(fds, count, timeoutMs);
    // An interrupted poll counts as progress, so the callers go round again and check their
    // deadlines.
    if (ready < 0)
        return errno == EINTR;
    for (nfds_t i = 0; i < count; ++i) {
        // A hang-up also sets revents without POLLIN; the read then returns 0 and the pipe is
        // closed below.
        if (fds[i].revents == 0)
            continue;
        uint8_t chunk[64 * 1024];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        bool isStdout = fds[i].fd == fStdout;
        if (n <= 0) {
            CloseFd(isStdout ? fStdout : fStderr);
            continue;
        }
        if (isStdout) {
            fStdoutBytes.insert(fStdoutBytes.end(), chunk, chunk + n);
            // A chunk ends wherever the read did, so it may hold part of a message or several; the
            // accumulator needs them in order.
            fReplies.formMessagesWithData(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
        } else {
            fStderrText.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
        }
    }
    return true;
}

std::unique_ptr<CRCMessage> CRoduduHost::ReadMessage(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // The queue comes first, so messages already collected are still handed out after stdout
        // has closed.
        if (std::unique_ptr<CRCMessage> message = fReplies.getNextMessage())
            return message;
        if (fStdout < 0)
            return nullptr;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped because a negative timeout would make poll wait forever. A timeout of 0 still
        // polls once, and the queue is checked a last time after it.
        Pump(static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (left.count() <= 0)
            return fReplies.getNextMessage();
    }
}

int CRoduduHost::WaitForExit(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Output is drained before the wait, as a child blocked on a full pipe could not exit. A pipe
    // ends only when every process holding its write end has closed it.
    while (fStdout >= 0 || fStderr >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return -1;
        Pump(static_cast<int>(left.count()));
    }
    // Once reaped, the status is kept, so a second call returns it without waiting on the old
    // process id.
    while (fChild > 0 && fExitStatus < 0) {
        int status = 0;
        // WNOHANG with a 2 ms sleep keeps the deadline in force, which a blocking waitpid would
        // ignore.
        pid_t done = waitpid(fChild, &status, WNOHANG);
        if (done == fChild) {
            fExitStatus = StatusOf(status);
            break;
        }
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        usleep(2000);
    }
    return fExitStatus;
}

std::string RoduduElementText(const AgLuaTE* element)
{
    if (element == nullptr)
        return "(none)";
    switch (element->GetType()) {
    case kAgLuaTENil: return "nil";
    case kAgLuaTENumber: {
        char text[32];
        // Fifteen significant digits print 0.1 as 0.1 and 3 as 3, and the longest result still
        // fits in 32 bytes.
        std::snprintf(text, sizeof text, "%.15g", element->NumberValue());
        return text;
    }
    case kAgLuaTEString: return "\"" + element->StringValue() + "\"";
    case kAgLuaTEData:
        return "<" + std::to_string(static_cast<const AgLuaTEData*>(element)->GetLength()) + " bytes>";
    case kAgLuaTETable: {
        std::string text = "{";
        const char* separator = "";
        for (const auto& [key, value] : static_cast<const AgLuaTETable*>(element)->GetEntries()) {
            // Keys and values go through the same function, so nested tables recurse and a string
            // key appears in quotes: {"a" = 1, "b" = nil}.
            text += separator + RoduduElementText(key.get()) + " = " + RoduduElementText(value.get());
            separator = ", ";
        }
        return text + "}";
    }
    default: return "?";
    }
}
