/*
 * Opens a pseudo-terminal pair, switches the slave side to raw mode and the master to
 * non-blocking, and gives both descriptors back in Close, which the destructor and each Open also
 * run.
 */
#include "tools/shuttersim/PseudoTerminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ShutterSim {

CPseudoTerminal::~CPseudoTerminal()
{
    Close();
}

bool CPseudoTerminal::Open(std::string& error)
{
    Close();
    // The message is built before Close, since closing descriptors can change errno. A failed Open
    // thus leaves both descriptors at -1 and the path empty.
    auto fail = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        Close();
        return false;
    };
    mMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mMaster < 0)
        return fail("posix_openpt");
    if (::grantpt(mMaster) != 0 || ::unlockpt(mMaster) != 0)
        return fail("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(mMaster, name, sizeof name) != 0)
        return fail("ptsname_r");
    mPath = name;
    mSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mSlave < 0)
        return fail("open slave");
    termios raw{};
    if (::tcgetattr(mSlave, &raw) != 0)
        return fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(mSlave, TCSANOW, &raw) != 0)
        return fail("tcsetattr");
    const int flags = ::fcntl(mMaster, F_GETFL);
    if (flags < 0 || ::fcntl(mMaster, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail("fcntl");
    return true;
}

void CPseudoTerminal::Close()
{
    if (mSlave >= 0)
        ::close(mSlave);
    if (mMaster >= 0)
        ::close(mMaster);
    // With both at -1, a repeated Close closes nothing.
    mSlave = mMaster = -1;
    mPath.clear();
}

}  // namespace ShutterSim
