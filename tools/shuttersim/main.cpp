// obturasim: a simulated lens shutter on a pseudo-terminal, for trying the kit by hand.
//   obturasim            prints OBTURAKIT_PORT=<path>, then reads commands from stdin:
//   silent | answer      stop and resume answering
//   garble               spoil the next reply's checksum
//   status               print the counters and the shutter's state
//   quit                 end (so does the end of stdin)
#include "tools/shuttersim/ShutterSimulator.h"

#include <cstdio>
#include <iostream>
#include <string>

int main()
{
    ShutterSim::CShutterSimulator simulator;
    std::string error;
    if (!simulator.Start(error)) {
        std::fprintf(stderr, "obturasim: %s\n", error.c_str());
        return 1;
    }
    std::printf("OBTURAKIT_PORT=%s\n", simulator.Path().c_str());
    std::fflush(stdout);
    std::string command;
    while (std::getline(std::cin, command) && command != "quit") {
        if (command == "silent") {
            simulator.SetSilent(true);
        } else if (command == "answer") {
            simulator.SetSilent(false);
        } else if (command == "garble") {
            simulator.InjectFault(ShutterSim::eFault::kBadChecksum, ShutterSim::AnyFrame());
        } else if (command == "status") {
            const auto c = simulator.Counters();
            const auto s = simulator.State();
            std::printf("frames %d (bad %d), standard %d, releases %d, aborts %d, setup reads %d\n", c.frames,
                        c.badFrames, c.standardFrames, c.releasesFired, c.exposuresAborted, c.answeredSetupReads);
            std::printf("aperture %u, exposure %u ms, flash %u, wake-up %u, %s, %s%s\n", s.apertureIndex,
                        s.exposureMs, s.flashMode, s.wakeUpDelay, s.shutterOpen ? "open" : "closed",
                        s.stoppedDown ? "stopped down" : "aperture open", s.exposing ? ", exposing" : "");
        } else if (!command.empty()) {
            std::printf("commands: silent, answer, garble, status, quit\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
