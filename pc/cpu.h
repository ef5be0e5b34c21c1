// The virtual PC's one processor as the serial driver meets it: the interrupt flag
// (pc_disable/pc_enable), interrupt delivery, the halt of pc_idle and the time a bus read costs.
// The main line owns the CPU while it runs program code; interrupt handlers run on an interrupt
// thread that gets the CPU only when the main line hands it over at an interrupt window.
#pragma once

// Inside the virtual PC.
void cpu_interrupt_window(void);   // an instruction boundary of the main line
void cpu_charge_bus_read(void);    // one I/O read's worth of virtual time
void cpu_power_on(void);           // interrupt flag on, no virtual time owed
bool cpu_interrupts_enabled(void);
bool cpu_in_handler(void);         // the calling thread is running an interrupt handler

// For tests: take every pending interrupt now (when the interrupt flag is on), as if the main
// line sat at interrupt windows until none is left.
void pc_take_interrupts(void);
// Bus reads cost about a microsecond each (on by default); off for tests that count polls.
void pc_set_bus_read_cost(int on);
