// The receiving half of the serial driver and its port control: the interrupt handler, the
// 8192-byte ring it fills and the reader's operations on it, and taking over and giving back
// the port (interrupt vector, 8259 mask, UART interrupt enable, modem control lines).
//
// The ring takes no lock: the handler runs on the main line itself, at an interrupt window
// between two of the reader's steps, never in the middle of one. The handler alone advances
// rx_head, the reader alone rx_tail (flush and open reset both). The indices are atomics loaded
// and stored whole; since handler and reader share one thread, their orderings are never what
// keeps the ring correct (on x86 they cost nothing).
#include "serial/com.h"

uint16_t com_base = 0;
uint8_t rx_buffer[RX_BUFFER_SIZE];
std::atomic<uint16_t> rx_head{0};
std::atomic<uint16_t> rx_tail{0};
std::atomic<int16_t> rx_overflow{0};
pc_handler saved_vector = nullptr;

namespace {

// UART registers, as offsets from com_base (DLAB 0).
constexpr uint16_t UART_RBR = 0;
constexpr uint16_t UART_IER = 1;
constexpr uint16_t UART_IIR = 2;
constexpr uint16_t UART_MCR = 4;

constexpr uint8_t IER_RECEIVED_DATA = 0x01;   // the only UART interrupt the driver uses
constexpr uint8_t IIR_ID = 0x07;              // pending bit and interrupt identification
constexpr uint8_t IIR_RECEIVED_DATA = 0x04;   // pending, received data available
constexpr uint8_t MCR_DTR_RTS = 0x03;
constexpr uint8_t MCR_OUT2 = 0x08;            // connects the UART's interrupt to the IRQ line

constexpr uint16_t PIC_COMMAND = 0x20;
constexpr uint16_t PIC_MASK = 0x21;
constexpr uint8_t PIC_EOI = 0x20;             // non-specific end of interrupt

struct IrqWiring {
    int16_t vector;
    uint8_t unmask_and;
    uint8_t mask_or;
};

// IRQ 3 and 4 are the only ones served; every IRQ-dependent step does nothing for another.
bool com_irq_wiring(int16_t irq, IrqWiring* wiring) {
    switch (irq) {
    case 3: *wiring = {0x0B, 0xF7, 0x08}; return true;
    case 4: *wiring = {0x0C, 0xEF, 0x10}; return true;
    default: return false;
    }
}

}  // namespace

// Entered by the IRQ with interrupts disabled; the platform keeps the interrupted context.
// One byte per interrupt, IIR read once. A port without a base address gets no register
// access, but the 8259 still gets its end of interrupt.
void com_isr(void) {
    uint16_t base = com_base;
    if (base != 0) {
        uint8_t iir = pc_inportb(uint16_t(base + UART_IIR));
        if ((iir & IIR_ID) == IIR_RECEIVED_DATA) {
            uint16_t head = rx_head.load(std::memory_order_relaxed);
            bool full = ((head + 1) & RX_INDEX_MASK) == rx_tail.load(std::memory_order_acquire);
            if (full) rx_overflow.store(1, std::memory_order_relaxed);
            // The read clears the UART's interrupt condition, so it is made even when full;
            // a byte that meets a full ring is dropped and the unread ones are kept.
            uint8_t byte = pc_inportb(uint16_t(base + UART_RBR));
            if (!full) {
                rx_buffer[head] = byte;
                rx_head.store(uint16_t((head + 1) & RX_INDEX_MASK), std::memory_order_release);
            }
        }
    }
    pc_outportb(PIC_COMMAND, PIC_EOI);
    pc_enable();
}

// An empty ring is an idle poll (pc_idle): now and then the CPU halts until a byte or another
// event comes, for longer while the line stays silent, before the caller polls again, so
// waiting for a silent host costs next to nothing.
int16_t com_getc(void) {
    uint16_t tail = rx_tail.load(std::memory_order_relaxed);
    if (rx_head.load(std::memory_order_acquire) == tail) {
        pc_idle();
        return -1;
    }
    uint8_t byte = rx_buffer[tail];
    rx_tail.store(uint16_t((tail + 1) % RX_BUFFER_SIZE), std::memory_order_release);
    return int16_t(int8_t(byte));
}

// No room test: callers push back only bytes they have just taken.
void com_ungetc(int16_t ch) {
    uint16_t tail = uint16_t((rx_tail.load(std::memory_order_relaxed) + RX_BUFFER_SIZE - 1) % RX_BUFFER_SIZE);
    rx_tail.store(tail, std::memory_order_release);
    rx_buffer[tail] = uint8_t(ch & 0xFF);
}

// A byte that arrives between the two stores becomes the only unread one.
void com_flush(void) {
    rx_head.store(0, std::memory_order_release);
    rx_tail.store(0, std::memory_order_release);
}

uint16_t com_port_address(int16_t port) {
    if (port < 1 || port > 4) return 0;
    return pc_bios_word(uint16_t((port - 1) * 2));
}

void com_install_isr(int16_t irq) {
    IrqWiring w;
    if (!com_irq_wiring(irq, &w)) return;
    saved_vector = pc_getvect(w.vector);
    pc_setvect(w.vector, com_isr);
}

void com_restore_isr(int16_t irq) {
    IrqWiring w;
    if (!com_irq_wiring(irq, &w)) return;
    pc_setvect(w.vector, saved_vector);
}

// Interrupts stay disabled across the three updates, so the IRQ cannot fire half set up.
void com_enable_irq(int16_t irq) {
    IrqWiring w;
    if (!com_irq_wiring(irq, &w)) return;
    pc_disable();
    uint16_t base = com_base;
    if (base != 0) {
        pc_outportb(uint16_t(base + UART_MCR), uint8_t(pc_inportb(uint16_t(base + UART_MCR)) | MCR_OUT2));
        pc_outportb(uint16_t(base + UART_IER), IER_RECEIVED_DATA);
    }
    pc_outportb(PIC_MASK, uint8_t(pc_inportb(PIC_MASK) & w.unmask_and));
    pc_enable();
}

void com_disable_irq(int16_t irq) {
    IrqWiring w;
    if (!com_irq_wiring(irq, &w)) return;
    pc_disable();
    pc_outportb(PIC_MASK, uint8_t(pc_inportb(PIC_MASK) | w.mask_or));
    uint16_t base = com_base;
    if (base != 0) {
        pc_outportb(uint16_t(base + UART_IER), 0x00);
        pc_outportb(uint16_t(base + UART_MCR), uint8_t(pc_inportb(uint16_t(base + UART_MCR)) & ~MCR_OUT2));
    }
    pc_enable();
}

void com_enable_port(int16_t port, int16_t irq) {
    com_base = com_port_address(port);
    com_enable_irq(irq);
    uint16_t base = com_base;
    if (base != 0)
        pc_outportb(uint16_t(base + UART_MCR), uint8_t(pc_inportb(uint16_t(base + UART_MCR)) | MCR_DTR_RTS));
}

void com_disable_port(int16_t irq, int16_t keep_line) {
    com_disable_irq(irq);
    if (keep_line == 0 && com_base != 0) pc_outportb(uint16_t(com_base + UART_MCR), 0x00);
}

// The handler is in place, and com_base set, before the IRQ is unmasked.
void com_open(int16_t port, int16_t irq) {
    rx_tail.store(0, std::memory_order_release);
    rx_head.store(0, std::memory_order_release);
    com_install_isr(irq);
    com_enable_port(port, irq);
}

// The IRQ is masked and the UART's interrupt off before the earlier handler is put back.
void com_close(int16_t irq, int16_t keep_line) {
    com_disable_port(irq, keep_line);
    com_restore_isr(irq);
}
