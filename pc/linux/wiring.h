// The virtual PC's serial cables: what each of COM1 to COM4 is plugged into, set up at power-on
// without opening anything, and what the run is told about a port that cannot be used.
// VARNOX_COM1 to VARNOX_COM4 each name a tty (PATH, then any of ",irq=3|4", ",login",
// ",nologin") or a network host (tcp:HOST:PORT or telnet:HOST[:PORT], then any of ",irq=3|4",
// ",baud=N", ",login", ",nologin") or a command (exec:COMMAND or exec,OPTIONS:COMMAND, the
// same options as a network host's). VARNOX_LOG=FILE records the run's line in a transcript.
#pragma once
#include <cstdint>
#include <string>

#include "pc/line.h"
#include "pc/linux/lines/execwiring.h"
#include "pc/linux/net/netline.h"
#include "pc/ports.h"
#include "pc/power.h"

// One port's wiring as its environment value gives it.
struct ComWiring {
    std::string device;    // the tty's path (empty for a network line)
    int16_t irq_line;      // the IRQ line the port's card interrupts on
    bool network = false;  // a network host, as `net` says
    NetWiring net;
    bool command = false;  // a command run on a pty of its own, as `exec` says
    ExecWiring exec;
    int login = -1;        // ",login" 1, ",nologin" 0, not given -1
};

// The wiring of COM `port` (1 to PC_COM_PORTS) for the environment value `value` (nullptr when unset: the
// standard device /dev/ttyS0 to /dev/ttyS3 and IRQ 4, 3, 4, 3). False, with the reason in
// *problem, for a value that does not have that form.
bool pc_wiring_parse(int16_t port, const char* value, ComWiring* wiring, std::string* problem);

// Plugs a card into every port whose wiring is a network host, with no check (whether it
// answers is found when the program takes the port over), or a device that exists, is a
// character device the user may open and is wired to no other port (it is not opened: that
// happens at the take-over too, and no other device is ever touched). A port without one has
// no base address and keeps the reason for pc_com_problem. Replaces an earlier wiring.
void pc_wire_com_ports(void);
// With VARNOX_LOG set, every plugged-in line is wrapped in a transcript of that one file, and
// the first line opened is recorded. The file's name is checked here and the file made when a
// line is first opened. Why the wiring cannot be used at all (the transcript cannot be made
// there), or nullptr.
const char* pc_wiring_problem(void);
// While on, what is sent on COM `port` is recorded in the transcript as a count of bytes, not
// as bytes: the log-in command's and the log-in terminal's name and password.
void pc_com_log_in_secret(int16_t port, bool on);
// Gives every taken-over device back, keeping its line up unless the program dropped DTR, and
// leaves the ports without cards. Idempotent.
void pc_unwire_com_ports(void);

// The log-in before power-on (pc/linux/power.cpp). Whether COM `port`, wired in the environment
// and plugged in, asks for the log-in terminal (a network line or a command unless ",nologin",
// a tty with ",login"), and whether the log-in command is run on it (any such port unless ",nologin").
bool pc_com_asks_for_login(int16_t port);
bool pc_com_takes_login_command(int16_t port);
// The port's line could not be taken for the log-in: its card is unplugged, and the program
// is told `problem` when it comes to use the port (pc_com_problem), as for a missing device.
void pc_com_unreachable(int16_t port, const std::string& problem, LineError kind);
// A remark in the transcript, when the port's line is the one recorded.
void pc_com_note(int16_t port, const std::string& text);
