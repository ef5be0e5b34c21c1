// The virtual PC's I/O port bus: decodes port addresses to the COM port cards and the 8259
// (pc_inportb, pc_outportb, pc_outport of serial/platform.h), and holds the lock that
// serialises every access to that hardware, whichever thread makes it.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>
#include "pc/pic8259.h"
#include "pc/uart8250.h"

// Standard base addresses of the COM1 to COM4 cards, and the IRQ lines they are wired to
// unless the wiring says otherwise.
constexpr uint16_t PC_COM_BASE[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int16_t PC_COM_DEFAULT_IRQ[4] = {4, 3, 4, 3};

// Inside the virtual PC.
std::unique_lock<std::mutex> bus_lock(void);
Uart8250* bus_uart(int16_t port);     // the card of COM `port` (1 to 4), else nullptr; lock held
Pic8259* bus_pic(void);               // lock held
void bus_sync_irqs(void);             // lock held: IRQ inputs follow the cards' outputs
bool bus_interrupt_pending(void);     // lock-free: the 8259 has an interrupt for the CPU
int bus_acknowledge(void);            // interrupt acknowledge: the vector taken, or -1
void bus_wait_interrupt(int max_us);  // returns when an interrupt is pending, or after max_us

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
// `hook` runs on the reading thread before each pc_inportb, with no lock held; nullptr removes it.
void pc_bus_on_read(void (*hook)(uint16_t port, void* context), void* context);
Uart8250 pc_uart_state(int16_t port);
Pic8259 pc_pic_state(void);
