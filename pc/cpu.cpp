// The CPU. Interrupts are taken on the main line itself, at its interrupt windows (the end of a
// bus access made with interrupts enabled, STI, an idle poll): received bytes that have fallen
// due go into RBR, the 8259 is acknowledged and the vector's handler runs to its end with the
// interrupt flag off, exactly as on a PC. Nothing else runs the machine, so it needs no lock.
#include "pc/cpu.h"

#include <chrono>
#include <thread>

#include "pc/bus.h"
#include "pc/clock.h"
#include "pc/comport.h"
#include "pc/machine.h"
#include "pc/platform.h"

namespace {

// Virtual time of one ISA bus read, and how much of it is owed before the CPU sits it out.
constexpr pc_time_ns BUS_READ_NS = 1000;
constexpr pc_time_ns BUS_SETTLE_NS = 1000000;

bool interrupt_flag = true;
bool in_handler = false;
bool bus_read_cost = true;
pc_time_ns owed_ns = 0;
int idle_polls = 0;
// The time as the CPU last looked at the clock: at the start of a run of empty polls, before and
// after each halt. Windows in between use it, so a spin of empty polls costs no clock reads;
// a line is then looked at a little late, never early.
pc_time_ns machine_time = 0;
void (*silence_handler)(int) = nullptr;
bool silence_told = false;

// The built-in halt of a machine without devices: a short sleep.
void builtin_halt(pc_time_ns until) {
    const pc_time_ns left = until - pc_now_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left < 1000000 ? left : 1000000));
}
void builtin_wake(void) {}
const CpuHalt BUILTIN_HALT = {builtin_halt, builtin_wake};
const CpuHalt* halt_ops = &BUILTIN_HALT;

// Runs the handlers of every interrupt the 8259 has for the CPU. A vector of 0 has no handler:
// the interrupt stays in service at the 8259 and nothing is called.
void take_pending_interrupts() {
    while (bus_interrupt_pending()) {
        const int vector = bus_acknowledge();
        if (vector < 0) break;
        const pc_handler handler = pc_getvect(int16_t(vector));
        if (!handler) continue;
        interrupt_flag = false;
        in_handler = true;
        handler();
        in_handler = false;
        interrupt_flag = true;   // IRET: the main line had interrupts enabled
    }
}

// Delivers every byte that is due and takes its interrupt, until nothing more is due. True
// when a byte was delivered.
bool service_window() {
    pc_time_ns now = machine_time;
    bool fed = false;
    comport_window_begin();
    for (;;) {
        take_pending_interrupts();
        if (!comport_feed(&now)) break;
        fed = true;
        idle_polls = 0;
    }
    take_pending_interrupts();
    if (fed) {
        comport_note_activity(now);
        if (silence_told) {
            silence_told = false;
            if (silence_handler) silence_handler(0);
        }
    }
    return fed;
}

// Told once per silence, and only while the program waits for the host on a port it holds.
void check_silence(pc_time_ns now) {
    if (silence_told || !silence_handler) return;
    const pc_time_ns last = comport_last_activity();
    if (last == 0 || now - last < CPU_SILENCE_NS) return;
    silence_told = true;
    silence_handler(1);
}

}  // namespace

void cpu_interrupt_window(void) {
    if (in_handler || !interrupt_flag) return;
    pc_check_abort();
    service_window();
}

void cpu_charge_bus_read(void) {
    if (in_handler || !bus_read_cost) return;
    owed_ns += BUS_READ_NS;
    if (owed_ns < BUS_SETTLE_NS) return;
    // The reads add up to a millisecond: sit it out. Only a stop signal ends this early.
    const pc_time_ns until = pc_now_ns() + owed_ns;
    owed_ns = 0;
    while ((machine_time = pc_now_ns()) < until) {
        halt_ops->halt(until);
        pc_check_abort();
    }
}

void cpu_power_on(void) {
    interrupt_flag = true;
    in_handler = false;
    owed_ns = 0;
    idle_polls = 0;
    silence_told = false;
    machine_time = pc_now_ns();
}

bool cpu_interrupts_enabled(void) { return interrupt_flag; }

bool cpu_in_handler(void) { return in_handler; }

void cpu_halt_until(pc_time_ns until) {
    if (in_handler) return;
    machine_time = pc_now_ns();
    for (int16_t port = 1; port <= 4; ++port) {
        const pc_time_ns at = comport_next_look(port);
        if (at < until) until = at;
    }
    if (until > machine_time) {
        halt_ops->halt(until);
        machine_time = pc_now_ns();
    }
    pc_check_abort();
    if (interrupt_flag) service_window();
}

void cpu_set_halt(const CpuHalt* halt) { halt_ops = halt ? halt : &BUILTIN_HALT; }

void pc_wake(void) { halt_ops->wake(); }

void pc_take_interrupts(void) {
    if (in_handler || !interrupt_flag) return;
    machine_time = pc_now_ns();
    while (service_window()) {
    }
}

void pc_set_bus_read_cost(int on) { bus_read_cost = on != 0; }

void pc_disable(void) { interrupt_flag = false; }

// STI. A handler's own STI before its return only sets the flag: it is still the handler.
void pc_enable(void) {
    interrupt_flag = true;
    cpu_interrupt_window();
}

void pc_idle(void) {
    if (in_handler) return;
    pc_check_abort();
    if (comport_line_lost()) pc_abort(PC_ABORT_LINE_LOST);
    if (idle_polls == 0) machine_time = pc_now_ns();   // the first empty poll after some work
    if (interrupt_flag) service_window();
    if (++idle_polls < CPU_IDLE_POLLS_BEFORE_HALT) return;
    idle_polls = 0;
    const pc_time_ns now = pc_now_ns();
    check_silence(now);
    cpu_halt_until(now + CPU_LONGEST_HALT_NS);
}

void pc_set_silence_handler(void (*handler)(int silent)) {
    silence_handler = handler;
    silence_told = false;
}
