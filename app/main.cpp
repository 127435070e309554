// Entry point of the tethering helper. The host starts the program as a child process and
// speaks to it over stdin/stdout; command-line options are for people and scripts only.
#include "LumigradeVersion.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", LUMIGRADE_EXECUTABLE, LUMIGRADE_VERSION);
            return 0;
        }
    }
    return 0;
}
