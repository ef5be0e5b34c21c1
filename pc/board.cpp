// The machine record, its power-on in the order the hardware comes up, and the board's device
// slots. The CPU and the halt go over the slots in order; a device unplugged mid-window (a card
// whose line is replaced) leaves the rest in place.
#include "pc/board.h"

namespace {

// The one machine the program's free functions reach, built at start-up and anew at every
// power-on.
std::unique_ptr<Machine> machine = std::make_unique<Machine>();

}  // namespace

Machine* pc_current_machine = machine.get();

void board_power_on(void) {
    // The parts call back into the machine they belong to as they come up: the new one is in
    // place before its power-on, the old one goes (closing its lines) only after.
    std::unique_ptr<Machine> old = std::move(machine);
    machine = std::make_unique<Machine>();
    pc_current_machine = machine.get();
    comport_power_on();
    timer_power_on();
    pc_abort_reset();
    machine->cpu.machine_time = pc_now_ns();
    // Video memory, the cursor and the key buffer power on blank and empty in their records.
    old.reset();
}

bool board_plug(const Device& device) {
    Machine& m = *machine;
    for (int i = 0; i < m.device_count; ++i)
        if (m.devices[i].self == device.self) return true;
    if (m.device_count == BOARD_DEVICE_SLOTS) return false;
    m.devices[m.device_count++] = device;
    return true;
}

void board_unplug(void* self) {
    Machine& m = *machine;
    for (int i = 0; i < m.device_count; ++i) {
        if (m.devices[i].self != self) continue;
        for (int j = i + 1; j < m.device_count; ++j) m.devices[j - 1] = m.devices[j];
        --m.device_count;
        return;
    }
}

int board_device_count(void) { return machine->device_count; }

const Device& board_device(int index) { return machine->devices[index]; }

pc_time_ns board_next_deadline(void) {
    const Machine& m = *machine;
    pc_time_ns at = INT64_MAX;
    for (int i = 0; i < m.device_count; ++i) {
        const pc_time_ns d = m.devices[i].wait(m.devices[i].self).deadline;
        if (d < at) at = d;
    }
    return at;
}

void board_window_begin(void) {
    Machine& m = *machine;
    for (int i = 0; i < m.device_count; ++i) m.devices[i].window_begin(m.devices[i].self);
}

bool board_window(pc_time_ns now) {
    Machine& m = *machine;
    bool fed = false;
    for (int i = 0; i < m.device_count; ++i)
        if (m.devices[i].window(m.devices[i].self, now)) fed = true;
    return fed;
}

int board_stop_reason(void) {
    Machine& m = *machine;
    for (int i = 0; i < m.device_count; ++i) {
        const Device& d = m.devices[i];
        if (!d.stop_reason) continue;
        if (const int reason = d.stop_reason(d.self)) return reason;
    }
    return 0;
}

void board_note_traffic(pc_time_ns now) { machine->last_traffic = now; }

pc_time_ns board_last_traffic(void) { return machine->last_traffic; }
