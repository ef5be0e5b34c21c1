// The virtual PC's serial cables: which device each of COM1 to COM4 is plugged into (VARNOX_COM1
// to VARNOX_COM4: a device path, optionally followed by ",irq=3" or ",irq=4"), set up at
// power-on without opening anything, and what the run is told about a port that cannot be used.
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

// Plugs a card into every port whose device exists and is a character device the user may open
// (it is not opened: that happens when the program takes the port over, and no other device is
// ever touched). A port without one has no base address and keeps the reason for
// pc_com_problem. Replaces an earlier wiring.
void pc_wire_com_ports(void);
// Gives every taken-over device back, keeping its line up unless the program dropped DTR, and
// leaves the ports without cards. Idempotent.
void pc_unwire_com_ports(void);

// For the program's messages, in its own terms. Why COM `port` cannot be used, as the rest of a
// sentence that begins "COMn " and says what to do about it ("has no device: ... (wire it
// with ...)", "cannot be opened: ..."); nullptr when the port has a card and, once taken over,
// its line is open.
const char* pc_com_problem(int16_t port);
// The device COM `port` is wired to, as it may be shown; nullptr before the wiring.
const char* pc_com_device(int16_t port);
// How to wire COM `port`'s card to IRQ `irq`, as the rest of a sentence ("wire the card with ...").
std::string pc_com_irq_hint(int16_t port, int16_t irq);
