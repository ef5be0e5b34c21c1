// The CPU. Interrupts are taken on the main line itself, at its interrupt windows (the end of a
// bus access made with interrupts enabled, STI, an idle poll): the board's devices put what has
// fallen due into the machine (received bytes into RBR), the 8259 is acknowledged and the
// vector's handler runs to its end with the interrupt flag off, exactly as on a PC. Nothing else
// runs the machine, so it needs no lock.
#include "pc/cpu.h"

#include <chrono>
#include <thread>

namespace {

// Virtual time of one ISA bus read, and how much of it is owed before the CPU sits it out.
constexpr pc_time_ns BUS_READ_NS = 1000;
constexpr pc_time_ns BUS_SETTLE_NS = 1000000;

// The built-in halt of a machine whose devices have no descriptors: a short sleep.
void builtin_halt(DeviceSlots*, pc_time_ns until) {
    const pc_time_ns left = until - pc_now_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left < 1000000 ? left : 1000000));
}
void builtin_wake(void) {}
const CpuHalt BUILTIN_HALT = {builtin_halt, builtin_wake};
// How this process halts: the backend's, one for the process like its signals and descriptors.
const CpuHalt* halt_ops = &BUILTIN_HALT;

// Runs the handlers of every interrupt the 8259 has for the CPU. A vector of 0 has no handler:
// the interrupt stays in service at the 8259 and nothing is called.
[[gnu::noinline]] void deliver_interrupts(Cpu& c) {
    for (int irq; (irq = pic_acknowledge(c.pic)) >= 0;) {
        const pc_handler handler = bios_getvect(c.bios, int16_t(PIC_VECTOR_BASE + irq));
        if (!handler) continue;
        c.interrupt_flag = false;
        c.in_handler = true;
        handler();
        c.in_handler = false;
        c.interrupt_flag = true;   // IRET: the main line had interrupts enabled
    }
}
// Most windows have none to take: that is asked here, before any call.
inline void take_pending_interrupts(Cpu& c) {
    if (pic_interrupt_pending(c.pic)) deliver_interrupts(c);
}

// Lets every device do what is due and takes the interrupts that raises, until no device has
// anything more. True when a device put something in. Out of line, so that a profile shows the
// whole interrupt path under its name.
[[gnu::noinline]] bool service_window(Cpu& c) {
    const pc_time_ns now = c.machine_time;
    bool fed = false;
    slots_window_begin(c.slots);
    for (;;) {
        take_pending_interrupts(c);
        if (!slots_window(c.slots, now)) break;
        fed = true;
        halt_worked(&c.halts);
    }
    take_pending_interrupts(c);
    return fed;
}

}  // namespace

void cpu_power_on(Cpu* c, Pic8259* pic, const Bios* bios, DeviceSlots* slots, StopState* stop) {
    *c = Cpu{};
    c->pic = pic;
    c->bios = bios;
    c->slots = slots;
    c->stop = stop;
    c->machine_time = pc_now_ns();
}

void cpu_window(Cpu* c) {
    stop_check(c->stop);
    service_window(*c);
}

void cpu_charge_read(Cpu* c) {
    c->owed_ns += BUS_READ_NS;
    if (c->owed_ns < BUS_SETTLE_NS) return;
    // The reads add up to a millisecond: sit it out. Only a stop signal ends this early.
    const pc_time_ns until = pc_now_ns() + c->owed_ns;
    c->owed_ns = 0;
    while ((c->machine_time = pc_now_ns()) < until) {
        halt_ops->halt(c->slots, until);
        stop_check(c->stop);
    }
}

bool cpu_interrupts_enabled(const Cpu* c) { return c->interrupt_flag; }

bool cpu_in_handler(const Cpu* c) { return c->in_handler; }

void cpu_halt_until(Cpu* c, pc_time_ns until) {
    if (c->in_handler) return;
    c->machine_time = pc_now_ns();
    const pc_time_ns deadline = slots_next_deadline(c->slots);
    if (deadline < until) until = deadline;
    if (until > c->machine_time) {
        halt_ops->halt(c->slots, until);
        c->machine_time = pc_now_ns();
    }
    stop_check(c->stop);
    if (c->interrupt_flag) service_window(*c);
}

pc_time_ns cpu_idle_halt(Cpu* c) { return halt_next(&c->halts, slots_last_traffic(c->slots)); }

void cpu_take_interrupts(Cpu* c) {
    if (c->in_handler || !c->interrupt_flag) return;
    c->machine_time = pc_now_ns();
    while (service_window(*c)) {
    }
}

void cpu_set_halt(const CpuHalt* halt) { halt_ops = halt ? halt : &BUILTIN_HALT; }

const CpuHalt* cpu_halt(void) { return halt_ops; }

void pc_wake(void) { halt_ops->wake(); }

void cpu_disable(Cpu* c) { c->interrupt_flag = false; }

void cpu_idle(Cpu* c) {
    if (c->in_handler) return;
    stop_check(c->stop);
    if (const int reason = slots_stop_reason(c->slots)) stop_abort(c->stop, reason);
    if (c->halts.idle_polls == 0) c->machine_time = pc_now_ns();   // the first empty poll after some work
    if (c->interrupt_flag) service_window(*c);
    if (!halt_poll(&c->halts)) return;
    cpu_halt_until(c, pc_now_ns() + cpu_idle_halt(c));
}
