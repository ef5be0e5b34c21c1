// The one harness for a run stopped in the middle of a capture, with the real binary over a pty
// against the host simulator: the host stalls half-way through a report and the run gets stop
// signals (or SIGKILL), or the host closes the line there instead. Every case checks the exit
// status, the one message, the files left behind, the line given back (nothing left on it that
// refuses an ordinary user) and what the host received.
#pragma once
#include <ostream>
#include <string>
#include <vector>

struct StoppedRunCase {
    const char* stage;          // where the host stalls or hangs up: sector, port, fighter, info
    const char* ext;            // the file that capture writes
    std::vector<int> signals;   // sent one after the other; SIGKILL kills; none: the host hangs up
    int status;                 // exit status; -1: killed
    const char* says;           // the signal's name in the message (nullptr for no signal)
};

// For test names and failure messages: "sector SIGINT".
inline void PrintTo(const StoppedRunCase& c, std::ostream* os) {
    *os << c.stage << " " << (c.says ? c.says : c.signals.empty() ? "hang-up" : "SIGKILL");
}

// `varnox` and `hostsim`: the paths of the two binaries.
void check_stopped_run(const StoppedRunCase& c, const std::string& varnox, const std::string& hostsim);
