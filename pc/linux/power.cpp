// The power switch of the virtual PC.
#include "pc/linux/power.h"

#include "pc/board.h"
#include "pc/linux/display.h"
#include "pc/linux/halt.h"
#include "pc/linux/wiring.h"

namespace {

bool booted = false;

}  // namespace

void pc_boot(void) {
    board_power_on();
    linux_halt_install();
    linux_catch_stop_signals();
    pc_wire_com_ports();
    pc_display_start();
    booted = true;
}

void pc_shutdown(void) {
    if (!booted) return;
    booted = false;
    pc_display_stop();
    pc_unwire_com_ports();
}

void pc_reset(void) {
    pc_unwire_com_ports();
    board_power_on();
    linux_halt_install();
}
