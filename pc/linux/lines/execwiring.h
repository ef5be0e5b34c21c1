// The wiring of a COM port to a command: "exec:COMMAND", or "exec,OPTIONS:COMMAND" with any of
// ",irq=3|4", ",baud=N", ",login", ",nologin" between "exec" and the first colon. Everything
// after that colon is the command, verbatim (commas, colons and quotes included), for /bin/sh -c.
#pragma once
#include <string>

struct ExecWiring {
    std::string command;   // as given, for /bin/sh -c
    int irq_line = 0;      // 3 or 4 from ",irq=N"; 0 when not given (the port's default)
    long baud = 115200;    // ",baud=N": the rate received bytes are delivered at
    int login = -1;        // ",login" 1, ",nologin" 0, -1 when not given (on, as for a host)
};

// Whether an environment value names a command ("exec:..." or "exec,...").
bool execline_is_exec(const std::string& value);
// Parses the value; each option at most once (",login" and ",nologin" are one option), the
// command not blank. False, with a problem text that quotes the value (escaped and cut, see
// shown_text) and says the expected form, for a value that does not have it.
bool execline_parse(const std::string& value, ExecWiring* wiring, std::string* problem);
// The wiring as messages and the transcript show it: "exec:COMMAND", escaped and cut.
std::string execline_shown(const ExecWiring& wiring);
