// Power-on of the board's parts, in the order the hardware comes up.
#include "pc/board.h"

#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"

void board_power_on(void) {
    bus_power_on();
    comport_power_on();
    bios_power_on();
    cpu_power_on();
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    pc_key_clear();
    pc_abort_reset();
}
