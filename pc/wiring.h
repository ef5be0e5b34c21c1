// The virtual PC's serial cables: which tty each of COM1 to COM4 is plugged into (VARNOX_COM1
// to VARNOX_COM4, a device path optionally followed by ",irq=3" or ",irq=4"), set up at power-on.
#pragma once
#include <cstdint>
#include <string>

// One port's wiring as its environment value gives it.
struct ComWiring {
    std::string device;   // the tty's path
    int16_t irq_line;     // the IRQ line the port's card interrupts on
};

// The wiring of COM `port` (1 to 4) for the environment value `value` (nullptr when unset: the
// standard device /dev/ttyS0 to /dev/ttyS3 and IRQ 4, 3, 4, 3). False, with the reason in
// *problem, for a value that does not have that form.
bool pc_wiring_parse(int16_t port, const char* value, ComWiring* wiring, std::string* problem);

// Plugs every port whose device can be taken over into its UART; a port whose device cannot
// be (missing, not a tty, no permission, locked by another program, malformed value) has no
// base address and keeps the reason for pc_com_problem. Replaces an earlier wiring.
void pc_wire_com_ports(void);
// Gives every wired device back, keeping its line up unless the program dropped DTR, and
// leaves the ports without base addresses. Idempotent.
void pc_unwire_com_ports(void);
