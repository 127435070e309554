#pragma once
// An X server of the test's own (Xvfb on a free display) and the colours of a screen grab
// read back by ImageMagick.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lgtest {

// An X server of our own: Xvfb picks a free display and writes its number to a pipe.
class CVirtualScreen {
public:
    explicit CVirtualScreen(const char* size = "320x240x24")
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                        const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>(size),
                        const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (pid_ > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~CVirtualScreen()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    const std::string& Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The colour ImageMagick reads at (x, y) of the grabbed screen, as "r,g,b".
inline std::string PixelOf(const std::string& grab, int x, int y)
{
    const std::string command = "convert 'xwd:" + grab + "' -format '%[fx:int(255*p{" + std::to_string(x) + "," +
                                std::to_string(y) + "}.r)],%[fx:int(255*p{" + std::to_string(x) + "," +
                                std::to_string(y) + "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," +
                                std::to_string(y) + "}.b)]' info:";
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "";
    char text[64] = {};
    const size_t n = fread(text, 1, sizeof text - 1, pipe);
    pclose(pipe);
    return std::string(text, n);
}

/// Whether Xvfb can be found on the PATH.
inline bool HasXvfb()
{
    return std::system("command -v Xvfb >/dev/null 2>&1") == 0;
}

}  // namespace lgtest
