// The virtual PC's one processor: the interrupt flag, interrupt delivery at the main line's
// interrupt windows, the halt when the program has nothing to do, and the time a bus read
// costs. There is no other CPU thread: a handler runs on the main line, between two of its steps.
#pragma once
#include <cstdint>
#include "pc/bios.h"
#include "pc/clock.h"
#include "pc/pic8259.h"
#include "pc/schedule.h"
#include "pc/slots.h"
#include "pc/stop.h"


// The processor's state, one record of the machine (pc/board.h), and the parts of its machine
// it works with: the 8259 it takes interrupts from, the vectors, the board's devices, the stop.
struct Cpu {
    bool interrupt_flag = true;
    bool in_handler = false;
    bool bus_read_cost = true;
    pc_time_ns owed_ns = 0;   // bus read time not yet sat out
    // The time as the CPU last looked at the clock: at the start of a run of empty polls, before
    // and after each halt. Windows in between use it, so a spin of empty polls costs no clock
    // reads; a line is then looked at a little late, never early.
    pc_time_ns machine_time = 0;
    HaltSchedule halts;       // how long an idle poll halts (pc/schedule.h)
    Pic8259* pic = nullptr;
    const Bios* bios = nullptr;
    DeviceSlots* slots = nullptr;
    StopState* stop = nullptr;
};
// Power-on: interrupts on, wired to its machine's parts.
void cpu_power_on(Cpu* cpu, Pic8259* pic, const Bios* bios, DeviceSlots* slots, StopState* stop);

// An instruction boundary of the main line; nothing happens in a handler or with interrupts off.
void cpu_window(Cpu* cpu);
inline void cpu_interrupt_window(Cpu* cpu) {
    if (!cpu->in_handler && cpu->interrupt_flag) cpu_window(cpu);
}
// One I/O read's worth of virtual time (none in a handler, whose reads are the interrupt's).
void cpu_charge_read(Cpu* cpu);
inline void cpu_charge_bus_read(Cpu* cpu) {
    if (!cpu->in_handler && cpu->bus_read_cost) cpu_charge_read(cpu);
}
bool cpu_interrupts_enabled(const Cpu* cpu);
bool cpu_in_handler(const Cpu* cpu);   // an interrupt handler is running
void cpu_disable(Cpu* cpu);            // CLI
// STI: pending interrupts are taken here. A handler's own STI before its return only sets the
// flag: it is still the handler.
inline void cpu_enable(Cpu* cpu) {
    cpu->interrupt_flag = true;
    cpu_interrupt_window(cpu);
}
// One poll that found nothing to do: an interrupt window; every IDLE_POLLS_BEFORE_HALT of them
// a halt of at most cpu_idle_halt.
void cpu_idle(Cpu* cpu);
// Halts until a device's event or deadline, a wake or `until` (machine time), whichever is
// first; then takes what fell due.
void cpu_halt_until(Cpu* cpu, pc_time_ns until);
// The longest halt for a wait with nothing to bound it (an idle poll, a key awaited): it grows
// while the line stays silent.
pc_time_ns cpu_idle_halt(Cpu* cpu);
// Takes every pending interrupt now (when the interrupt flag is on), as if the main line sat
// at interrupt windows until none is left.
void cpu_take_interrupts(Cpu* cpu);

// How the machine halts and is woken, given by the backend that wires it to the real world.
// halt(slots, until): sleep until an event a device in `slots` waits for, a wake() or `until`,
// and tell the devices whose events came. wake(): may be called from any thread.
struct CpuHalt {
    void (*halt)(DeviceSlots* slots, pc_time_ns until);
    void (*wake)(void);
};
// nullptr restores the built-in halt (a timed wait of at most a millisecond), for machines
// whose devices have no descriptors. The halt is the process's, like its signals.
void cpu_set_halt(const CpuHalt* halt);
const CpuHalt* cpu_halt(void);   // the halt in use
// Ends a halt in progress (or the next one) at once. Thread-safe.
void pc_wake(void);

// For tests: take every pending interrupt of the current machine now (see cpu_take_interrupts).
void pc_take_interrupts(void);
// Bus reads cost about a microsecond each (on by default); off for tests that count polls.
void pc_set_bus_read_cost(int on);
