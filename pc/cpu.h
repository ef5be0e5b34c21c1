// The virtual PC's one processor: the interrupt flag, interrupt delivery at the main line's
// interrupt windows, the halt when the program has nothing to do, and the time a bus read
// costs. There is no other CPU thread: a handler runs on the main line, between two of its steps.
#pragma once
#include <cstdint>
#include "pc/clock.h"
#include "pc/line.h"


// Inside the virtual PC.
void cpu_interrupt_window(void);   // an instruction boundary of the main line
void cpu_charge_bus_read(void);    // one I/O read's worth of virtual time
void cpu_power_on(void);           // interrupt flag on, no virtual time owed, no halt pending
bool cpu_interrupts_enabled(void);
bool cpu_in_handler(void);         // an interrupt handler is running
// Halts until an event or `until` (machine time), whichever is first; takes what fell due then.
void cpu_halt_until(pc_time_ns until);

// How the machine halts and is woken, given by the backend that wires it to the real world.
// halt(until): sleep until an event of the wired devices, a wake() or `until`.
// wake(): may be called from any thread and from a signal handler.
struct CpuHalt {
    void (*halt)(pc_time_ns until);
    void (*wake)(void);
};
// nullptr restores the built-in halt (a timed wait that wake() ends), for machines with no devices.
void cpu_set_halt(const CpuHalt* halt);
// Ends a halt in progress (or the next one) at once. Thread-safe and async-signal-safe.
void pc_wake(void);

// The program's line has been silent (nothing received, nothing written to the card) for
// CPU_SILENCE_NS while the program polls an empty ring: the handler is called with 1, once;
// with 0 when the line comes alive again. nullptr: nobody is told.
constexpr pc_time_ns CPU_SILENCE_NS = 30000000000;
void pc_set_silence_handler(void (*handler)(int silent));

// For tests: take every pending interrupt now (when the interrupt flag is on), as if the main
// line sat at interrupt windows until none is left.
void pc_take_interrupts(void);
// Bus reads cost about a microsecond each (on by default); off for tests that count polls.
void pc_set_bus_read_cost(int on);
// Empty polls of pc_idle before the CPU halts.
constexpr int CPU_IDLE_POLLS_BEFORE_HALT = 32;
// The longest halt.
constexpr pc_time_ns CPU_LONGEST_HALT_NS = 50000000;
