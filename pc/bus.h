// The virtual PC's I/O port bus: decodes port addresses to the COM port cards and the 8259
// (pc_inportb, pc_outportb, pc_outport of pc/platform.h), and ends every access at an interrupt
// window of the CPU. Tests may trace the accesses, hook the reads and count them.
#pragma once
#include <cstdint>
#include <vector>
#include "pc/pic8259.h"
#include "pc/uart8250.h"

struct BusAccess;

constexpr uint16_t BUS_PORTS = 0x400;   // the ISA bus decodes ten address bits

// The bus's state, one record of the machine: the 8259 behind it, and what tests observe.
struct Bus {
    Pic8259 pic;
    bool pending = false;                      // the 8259 has an interrupt for the CPU
    bool observed = false;                     // a trace or a read hook is set
    std::vector<BusAccess>* trace = nullptr;
    void (*read_hook)(uint16_t, void*) = nullptr;
    void* read_hook_context = nullptr;
    uint64_t* read_counts = nullptr;           // BUS_PORTS counters, one per I/O address
    Bus() { pic_power_on(&pic); }
};
// The bus the functions below work on: that of the machine being powered on.
void bus_power_on(Bus* bus);

// Inside the virtual PC.
Pic8259* bus_pic(void);
void bus_pic_changed(void);           // the 8259's inputs or registers changed
bool bus_interrupt_pending(void);     // the 8259 has an interrupt for the CPU
int bus_acknowledge(void);            // interrupt acknowledge: the vector taken, or -1

// For tests: a record of the accesses made, a hook run before every read, and copies of the
// hardware state (reading these changes nothing).
struct BusAccess {
    uint16_t port;
    uint8_t value;
    bool write;
    bool interrupts_enabled;   // the interrupt flag when the access was made
    bool from_handler;         // made by an interrupt handler
    bool operator==(const BusAccess&) const = default;
};
void pc_bus_trace(std::vector<BusAccess>* log);   // appends every access to *log; nullptr stops
// `hook` runs before each pc_inportb; nullptr removes it.
void pc_bus_on_read(void (*hook)(uint16_t port, void* context), void* context);
// Counts every read of I/O address a in counts[a % BUS_PORTS] (BUS_PORTS counters); nullptr stops.
void pc_bus_count_reads(uint64_t* counts);
Uart8250 pc_uart_state(int16_t port);
Pic8259 pc_pic_state(void);
