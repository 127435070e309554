/*
 * Gives a test a library log on disk that it can read back. The constructor only builds the path,
 * Open hands it to the library, and the destructor closes the log before deleting it. Each Read
 * loads the whole file again.
 */
#pragma once
// A library log file in the test's temporary folder, read back as text.

#include "cordexa/Debug.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace cordexa_test {

class LogFile {
public:
    explicit LogFile(const std::string& name)
    {
        const char* tmp = std::getenv("TMPDIR");
        // The process id keeps test processes that run at the same time apart.
        mPath = std::string(tmp != nullptr ? tmp : "/tmp") + "/cordexa-" + name + "-" + std::to_string(getpid()) + ".log";
    }
    ~LogFile()
    {
        Core::debug_close_file();
        std::remove(mPath.c_str());
    }
    void Open() { Core::debug_set_file(mPath.c_str(), "test"); }
    std::string Read() const
    {
        std::ifstream in(mPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Contains(const std::string& text) const { return Read().find(text) != std::string::npos; }

private:
    std::string mPath;
};

}  // namespace cordexa_test
