// The CPU. Interrupts are taken on the main line itself, at its interrupt windows (the end of a
// bus access made with interrupts enabled, STI, an idle poll): the board's devices put what has
// fallen due into the machine (received bytes into RBR), the 8259 is acknowledged and the
// vector's handler runs to its end with the interrupt flag off, exactly as on a PC. Nothing else
// runs the machine, so it needs no lock.
#include "pc/cpu.h"

#include <chrono>
#include <thread>

#include "pc/bus.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "pc/slots.h"

namespace {

// Virtual time of one ISA bus read, and how much of it is owed before the CPU sits it out.
constexpr pc_time_ns BUS_READ_NS = 1000;
constexpr pc_time_ns BUS_SETTLE_NS = 1000000;

Cpu* the_cpu = nullptr;   // the current machine's, set at its power-on

Cpu& cpu() { return *the_cpu; }

// The built-in halt of a machine whose devices have no descriptors: a short sleep.
void builtin_halt(pc_time_ns until) {
    const pc_time_ns left = until - pc_now_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left < 1000000 ? left : 1000000));
}
void builtin_wake(void) {}
const CpuHalt BUILTIN_HALT = {builtin_halt, builtin_wake};
// How this process halts: the backend's, one for the process like its signals and descriptors.
const CpuHalt* halt_ops = &BUILTIN_HALT;

// Runs the handlers of every interrupt the 8259 has for the CPU. A vector of 0 has no handler:
// the interrupt stays in service at the 8259 and nothing is called.
void take_pending_interrupts(Cpu& c) {
    while (bus_interrupt_pending()) {
        const int vector = bus_acknowledge();
        if (vector < 0) break;
        const pc_handler handler = pc_getvect(int16_t(vector));
        if (!handler) continue;
        c.interrupt_flag = false;
        c.in_handler = true;
        handler();
        c.in_handler = false;
        c.interrupt_flag = true;   // IRET: the main line had interrupts enabled
    }
}

// Lets every device do what is due and takes the interrupts that raises, until no device has
// anything more. True when a device put something in.
bool service_window(Cpu& c) {
    const pc_time_ns now = c.machine_time;
    bool fed = false;
    slots_window_begin();
    for (;;) {
        take_pending_interrupts(c);
        if (!slots_window(now)) break;
        fed = true;
        c.idle_polls = 0;
    }
    take_pending_interrupts(c);
    return fed;
}

}  // namespace

void cpu_power_on(Cpu* c) { the_cpu = c; }

void cpu_interrupt_window(void) {
    Cpu& c = cpu();
    if (c.in_handler || !c.interrupt_flag) return;
    pc_check_abort();
    service_window(c);
}

void cpu_charge_bus_read(void) {
    Cpu& c = cpu();
    if (c.in_handler || !c.bus_read_cost) return;
    c.owed_ns += BUS_READ_NS;
    if (c.owed_ns < BUS_SETTLE_NS) return;
    // The reads add up to a millisecond: sit it out. Only a stop signal ends this early.
    const pc_time_ns until = pc_now_ns() + c.owed_ns;
    c.owed_ns = 0;
    while ((c.machine_time = pc_now_ns()) < until) {
        halt_ops->halt(until);
        pc_check_abort();
    }
}

bool cpu_interrupts_enabled(void) { return cpu().interrupt_flag; }

bool cpu_in_handler(void) { return cpu().in_handler; }

void cpu_halt_until(pc_time_ns until) {
    Cpu& c = cpu();
    if (c.in_handler) return;
    c.machine_time = pc_now_ns();
    const pc_time_ns deadline = slots_next_deadline();
    if (deadline < until) until = deadline;
    if (until > c.machine_time) {
        halt_ops->halt(until);
        c.machine_time = pc_now_ns();
    }
    pc_check_abort();
    if (c.interrupt_flag) service_window(c);
}

pc_time_ns cpu_idle_halt(void) {
    Cpu& c = cpu();
    const pc_time_ns traffic = slots_last_traffic();
    if (traffic != c.traffic_seen) {
        c.traffic_seen = traffic;
        c.idle_halt = CPU_SHORTEST_IDLE_HALT_NS;
    } else if (c.idle_halt < CPU_LONGEST_IDLE_HALT_NS) {
        c.idle_halt = c.idle_halt * 2 < CPU_LONGEST_IDLE_HALT_NS ? c.idle_halt * 2 : CPU_LONGEST_IDLE_HALT_NS;
    }
    return c.idle_halt;
}

void cpu_set_halt(const CpuHalt* halt) { halt_ops = halt ? halt : &BUILTIN_HALT; }

const CpuHalt* cpu_halt(void) { return halt_ops; }

void pc_wake(void) { halt_ops->wake(); }

void pc_take_interrupts(void) {
    Cpu& c = cpu();
    if (c.in_handler || !c.interrupt_flag) return;
    c.machine_time = pc_now_ns();
    while (service_window(c)) {
    }
}

void pc_set_bus_read_cost(int on) { cpu().bus_read_cost = on != 0; }

void pc_disable(void) { cpu().interrupt_flag = false; }

// STI. A handler's own STI before its return only sets the flag: it is still the handler.
void pc_enable(void) {
    cpu().interrupt_flag = true;
    cpu_interrupt_window();
}

void pc_idle(void) {
    Cpu& c = cpu();
    if (c.in_handler) return;
    pc_check_abort();
    if (const int reason = slots_stop_reason()) pc_abort(reason);
    if (c.idle_polls == 0) c.machine_time = pc_now_ns();   // the first empty poll after some work
    if (c.interrupt_flag) service_window(c);
    if (++c.idle_polls < CPU_IDLE_POLLS_BEFORE_HALT) return;
    c.idle_polls = 0;
    cpu_halt_until(pc_now_ns() + cpu_idle_halt());
}
