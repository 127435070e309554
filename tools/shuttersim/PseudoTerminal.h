#pragma once
// A pseudo-terminal pair for talking to serial code without hardware: the slave side has a
// path that a serial port driver opens like any device; the master side is the far end.

#include <string>

namespace ShutterSim {

class CPseudoTerminal {
public:
    CPseudoTerminal() = default;
    ~CPseudoTerminal();
    CPseudoTerminal(const CPseudoTerminal&) = delete;
    CPseudoTerminal& operator=(const CPseudoTerminal&) = delete;

    /// Opens a pair with the slave in raw mode. The pair keeps a slave descriptor of its own,
    /// so the master stays usable while the device under test closes and reopens the path.
    /// False with `error` set when the system has no pseudo-terminal to give.
    bool Open(std::string& error);
    void Close();

    /// The master descriptor (non-blocking), -1 when closed.
    int Master() const { return mMaster; }
    /// The pair's own slave descriptor, for seeing what reached the slave's input.
    int Slave() const { return mSlave; }
    /// The slave path ("/dev/pts/N").
    const std::string& Path() const { return mPath; }

private:
    int mMaster = -1;
    int mSlave = -1;
    std::string mPath;
};

}  // namespace ShutterSim
