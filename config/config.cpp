// The configuration file: at the start of a run it loads the COM port and IRQ (running the
// set-up screen while there is no complete file) and takes the port over; at the end it gives
// the port back on the IRQ it was taken on, with the modem line kept up.
#include "config/config.h"

#include <string>

#include "config/quit.h"
#include "config/setup.h"
#include "pc/dos.h"
#include "serial/com.h"

namespace {

// What com_open was given. The port goes back on this IRQ whatever the file says by then.
int16_t open_port = 0;
int16_t open_irq = 0;
int port_taken = 0;

enum ConfigRead { CONFIG_READ_OK, CONFIG_READ_MISSING, CONFIG_READ_SHORT, CONFIG_READ_FAILED };

// Reads both settings; the bytes after the fourth are never looked at. Something other than a
// plain file at the name (a FIFO, a device, a directory) is never waited on: it fails with
// what it is in `why`, as does a file that cannot be read, with the system's reason.
ConfigRead config_read(int16_t* port, int16_t* irq, std::string* why) {
    uint8_t bytes[CONFIG_FILE_SIZE];
    size_t got = 0;
    switch (dos_read_start(CONFIG_FILE_NAME, bytes, sizeof bytes, &got, why)) {
        case DOS_READ_MISSING: return CONFIG_READ_MISSING;
        case DOS_READ_FAILED: return CONFIG_READ_FAILED;
        case DOS_READ_OK: break;
    }
    if (got < sizeof bytes) return CONFIG_READ_SHORT;
    *port = config_get16(bytes);
    *irq = config_get16(bytes + 2);
    return CONFIG_READ_OK;
}

}  // namespace

void config_put16(uint8_t* bytes, int16_t value) {
    uint16_t bits = static_cast<uint16_t>(value);
    bytes[0] = static_cast<uint8_t>(bits & 0xFF);
    bytes[1] = static_cast<uint8_t>(bits >> 8);
}

int16_t config_get16(const uint8_t* bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

int config_port_usable(int16_t port) { return port >= 1 && port <= 4; }

int config_irq_usable(int16_t irq) { return irq == 3 || irq == 4; }

void config_open_port(void) {
    int16_t port = 0;
    int16_t irq = 0;
    std::string why;
    for (;;) {
        ConfigRead result = config_read(&port, &irq, &why);
        if (result == CONFIG_READ_OK) break;
        // A file that is there but cannot be read would bring the screen back for ever.
        if (result == CONFIG_READ_FAILED)
            varnox_fail(EXIT_CANNOT_START,
                        "cannot read %s: %s; remove it and run Varnox again in a terminal to redo the set-up",
                        CONFIG_FILE_NAME, why.c_str());
        // Missing, or too short to hold both settings: ask the user for them.
        port_setup_screen();
    }
    if (!config_port_usable(port) || !config_irq_usable(irq))
        varnox_fail(EXIT_CANNOT_START,
                    "%s holds COM port %d and IRQ %d, which Varnox cannot use (COM port 1 to 4, IRQ 3 or 4); "
                    "delete %s and run Varnox again in a terminal to redo the set-up",
                    CONFIG_FILE_NAME, port, irq, CONFIG_FILE_NAME);
    open_port = port;
    open_irq = irq;
    // Marked before com_open: a run stopped half-way through the take-over still gets the
    // vector and the IRQ mask put back.
    port_taken = 1;
    com_open(port, irq);
}

void config_close_port(void) {
    // Without a take-over there is nothing to give back, and com_close would install
    // whatever vector the driver last saved.
    if (!port_taken) return;
    // The port goes back on the IRQ it was taken over on. The file is not read again: a file
    // removed, cut short or rewritten during the run must not leave com_isr on the vector or
    // the IRQ unmasked, so nothing it could say at this point would be used.
    com_close(open_irq, 1);
    port_taken = 0;
}

int config_port_taken(void) { return port_taken; }

int16_t config_open_irq(void) { return open_irq; }

int16_t config_open_port_number(void) { return open_port; }
