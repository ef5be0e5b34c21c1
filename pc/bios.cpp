// Interrupt vectors, the BIOS data area and the cables. A port has a card, and so a base
// address in the BIOS data area, exactly while a line backend is attached to it.
#include "pc/bios.h"

#include <atomic>
#include <memory>
#include "pc/bus.h"
#include "pc/cpu.h"
#include "pc/uart8250.h"

namespace {

constexpr int VECTORS = 256;
std::atomic<pc_handler> vectors[VECTORS];
std::unique_ptr<UartLine> lines[4];   // guarded by the bus lock

uint8_t modem_bits(bool cts, bool dsr, bool ri, bool dcd) {
    return uint8_t((cts ? UART_MSR_CTS : 0) | (dsr ? UART_MSR_DSR : 0) | (ri ? UART_MSR_RI : 0) |
                   (dcd ? UART_MSR_DCD : 0));
}

// Lost, and nothing the line delivered is left unread in RBR or queued for it.
bool line_lost_locked(Uart8250* u) {
    if (!u || !u->line || !u->lost) return false;
    if (u->lsr & UART_LSR_DR) return false;
    return !(u->memory_line && u->memory_line->has_received());
}

}  // namespace

pc_handler pc_getvect(int16_t vector) {
    if (vector < 0 || vector >= VECTORS) return nullptr;
    return vectors[vector].load(std::memory_order_acquire);
}

void pc_setvect(int16_t vector, pc_handler handler) {
    if (vector < 0 || vector >= VECTORS) return;
    vectors[vector].store(handler, std::memory_order_release);
}

uint16_t pc_bios_word(uint16_t offset) {
    if (offset > 6 || (offset & 1)) return 0;
    int16_t port = int16_t(offset / 2 + 1);
    auto held = bus_lock();
    return bus_uart(port)->line ? PC_COM_BASE[port - 1] : 0;
}

void pc_attach_line(int16_t port, int16_t irq_line, std::unique_ptr<UartLine> line) {
    if (port < 1 || port > 4) return;
    std::unique_ptr<UartLine> old;   // destroyed after the lock is released: it may join a thread
    {
        auto held = bus_lock();
        Uart8250* u = bus_uart(port);
        old = std::move(lines[port - 1]);
        lines[port - 1] = std::move(line);
        u->line = lines[port - 1].get();
        u->memory_line = dynamic_cast<UartMemoryLine*>(u->line);
        u->irq_line = irq_line;
        u->lost = false;
        u->line_inputs = 0;   // a new cable: no modem inputs until the line reports them
        if (!(u->mcr & UART_MCR_LOOP)) u->msr = 0;
        uart_update(u);
        bus_sync_irqs();
    }
}

UartLine* pc_line(int16_t port) {
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    return u ? u->line : nullptr;
}

int pc_line_lost(int16_t port) {
    auto held = bus_lock();
    return line_lost_locked(bus_uart(port)) ? 1 : 0;
}

bool pc_serial_line_lost(void) {
    auto held = bus_lock();
    for (int16_t port = 1; port <= 4; ++port) {
        Uart8250* u = bus_uart(port);
        if ((u->mcr & UART_MCR_OUT2) && line_lost_locked(u)) return true;
    }
    return false;
}

void pc_line_offer(int16_t port) {
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    if (u && u->line) uart_pull_received(u);
}

bool uart_line_receive(int16_t port, uint8_t byte) {
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    if (!u || !u->line) return false;
    return uart_receive(u, byte);
}

void uart_line_modem_status(int16_t port, bool cts, bool dsr, bool ri, bool dcd) {
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    if (u && u->line) uart_set_line_inputs(u, modem_bits(cts, dsr, ri, dcd));
}

void uart_line_initial(int16_t port, uint16_t divisor, uint8_t lcr) {
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    if (!u || !u->line) return;
    u->dll = uint8_t(divisor & 0xFF);
    u->dlm = uint8_t(divisor >> 8);
    u->lcr = lcr;
}

void uart_line_lost(int16_t port) {
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    if (u && u->line) u->lost = true;
}

void pc_serial_hw_reset(void) {
    std::unique_ptr<UartLine> old[4];   // destroyed after the lock is released
    {
        auto held = bus_lock();
        for (int16_t port = 1; port <= 4; ++port) {
            Uart8250* u = bus_uart(port);
            old[port - 1] = std::move(lines[port - 1]);
            u->line = nullptr;
            u->memory_line = nullptr;
            u->lost = false;
            u->line_inputs = 0;
            u->irq_line = PC_COM_DEFAULT_IRQ[port - 1];
            uart_power_on(u);
        }
        pic_power_on(bus_pic());
        bus_sync_irqs();
    }
    for (std::atomic<pc_handler>& v : vectors) v.store(nullptr);
    cpu_power_on();
}
