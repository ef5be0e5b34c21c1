// The machine record and its power-on in the order the hardware comes up: every part is handed
// its own record of the new machine.
#include "pc/board.h"

namespace {

// The one machine the program's free functions reach, built at start-up and anew at every
// power-on.
std::unique_ptr<Machine> machine;

}  // namespace

Machine& pc_machine(void) { return *machine; }

bool board_powered(void) { return machine != nullptr; }

void board_power_on(void) {
    // The parts call back into the machine they belong to as they come up: the new one is in
    // place before its power-on, the old one goes (closing its lines) only after.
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
