// The machine record and its power-on in the order the hardware comes up: every part is handed
// its own record of the new machine.
#include "pc/board.h"

namespace {

// The one machine of the process: none until the first power-on, a fresh one at every power-on.
std::unique_ptr<Machine> machine;

}  // namespace

Machine& pc_machine(void) { return *machine; }

bool board_powered(void) { return machine != nullptr; }

void board_power_on(void) {
    // Each part is handed its record of the new machine. The slots and the bus come first: the
    // COM cards and the timer plug into the slots and set the 8259's lines as they come up. The
    // old machine goes (closing its lines) only once the new one is up.
    std::unique_ptr<Machine> old = std::move(machine);
    machine = std::make_unique<Machine>();
    Machine& m = *machine;
    slots_power_on(&m.slots);
    bus_power_on(&m.bus);
    cpu_power_on(&m.cpu);
    bios_power_on(&m.bios);
    video_power_on(&m.video);
    keyboard_power_on(&m.keys);
    pc_abort_power_on(&m.stop);
    comport_power_on(&m.cards);
    timer_power_on(&m.silence);
    m.cpu.machine_time = pc_now_ns();
    // Video memory, the cursor and the key buffer power on blank and empty in their records.
    old.reset();
}
