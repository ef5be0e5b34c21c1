// The sending half of the serial driver: polled transmission with counted time-outs, and the
// line parameters (divisor latch and LCR) and loop-back switch of a port.
#include <cstdint>
#include "serial/com.h"

namespace {

// UART registers, as offsets from the base address.
constexpr uint16_t UART_THR = 0;   // DLAB 0
constexpr uint16_t UART_DLL = 0;   // DLAB 1; DLM follows at offset 1
constexpr uint16_t UART_LCR = 3;
constexpr uint16_t UART_MCR = 4;
constexpr uint16_t UART_LSR = 5;
constexpr uint16_t UART_MSR = 6;

constexpr uint8_t MSR_CTS = 0x10;
constexpr uint8_t LSR_THRE = 0x20;
constexpr uint8_t LCR_DLAB = 0x80;
constexpr uint8_t LCR_WORD_LENGTH = 0x03;
constexpr uint8_t LCR_TWO_STOP_BITS = 0x04;
constexpr uint8_t LCR_PARITY = 0x38;
constexpr uint8_t MCR_LOOP = 0x10;

constexpr int32_t DIVISOR_CLOCK = 115200;

// Polls `port` until `bit` is set: false after TX_POLL_LIMIT reads that found it clear.
bool com_wait_for(uint16_t port, uint8_t bit) {
    uint16_t failed = 0;
    while (!(pc_inportb(port) & bit)) {
        if (++failed == TX_POLL_LIMIT) return false;
    }
    return true;
}

// LCR is read with interrupts enabled and written with them disabled.
void com_write_lcr(uint16_t base, uint8_t lcr) {
    pc_disable();
    pc_outportb(uint16_t(base + UART_LCR), lcr);
    pc_enable();
}

}  // namespace

// The waits run with interrupts enabled, so reception goes on; only the THR write is made
// with them disabled. CTS is tested once, before the THRE wait.
int16_t com_putc(int16_t ch) {
    uint16_t base = com_base;
    if (base == 0) return 0;
    if (!com_wait_for(uint16_t(base + UART_MSR), MSR_CTS)) return 0;
    if (!com_wait_for(uint16_t(base + UART_LSR), LSR_THRE)) return 0;
    pc_disable();
    pc_outportb(uint16_t(base + UART_THR), uint8_t(ch & 0xFF));
    pc_enable();
    return 1;
}

int16_t com_puts(const char* s) {
    for (; *s != '\0'; ++s) {
        if (!com_putc(int16_t(uint8_t(*s)))) return 0;
    }
    return 1;
}

int16_t com_set_line(int16_t port, int16_t baud, int16_t data_bits, int16_t stop_bits, int16_t parity) {
    uint16_t base = com_port_address(port);
    if (base == 0) return 0;
    if (baud < 1) return 0;
    com_set_baud(base, baud);
    if (data_bits < 5 || data_bits > 8) return 0;
    com_set_data_bits(base, data_bits);
    if (stop_bits < 1 || stop_bits > 2) return 0;
    com_set_stop_bits(base, stop_bits);
    com_set_parity(base, parity);
    com_base = base;
    return 1;
}

// Interrupts stay disabled from setting DLAB to restoring LCR: while DLAB is 1 offset 0 is the
// divisor latch, not RBR, and the handler must not run. A baud below 1 has no divisor and
// writes nothing, as does a port without a base address.
void com_set_baud(uint16_t base, int16_t baud) {
    if (base == 0 || baud < 1) return;
    uint16_t divisor = uint16_t(DIVISOR_CLOCK / baud);
    pc_disable();
    uint8_t lcr = pc_inportb(uint16_t(base + UART_LCR));
    pc_outportb(uint16_t(base + UART_LCR), uint8_t(lcr | LCR_DLAB));
    pc_outport(uint16_t(base + UART_DLL), divisor);
    pc_outportb(uint16_t(base + UART_LCR), lcr);
    pc_enable();
}

void com_set_data_bits(uint16_t base, int16_t bits) {
    if (base == 0) return;
    uint8_t lcr = uint8_t(pc_inportb(uint16_t(base + UART_LCR)) & ~LCR_WORD_LENGTH);
    if (bits >= 5 && bits <= 8) lcr |= uint8_t(bits - 5);
    com_write_lcr(base, lcr);
}

void com_set_stop_bits(uint16_t base, int16_t bits) {
    if (base == 0) return;
    uint8_t lcr = uint8_t(pc_inportb(uint16_t(base + UART_LCR)) & ~LCR_TWO_STOP_BITS);
    if (bits == 2) lcr |= LCR_TWO_STOP_BITS;
    com_write_lcr(base, lcr);
}

// Only the parity bits are taken from the argument: a stray bit 6 or 7 would set break or
// DLAB, and with DLAB on the handler would read the divisor latch for received bytes.
void com_set_parity(uint16_t base, int16_t parity) {
    if (base == 0) return;
    uint8_t lcr = uint8_t(pc_inportb(uint16_t(base + UART_LCR)) & ~LCR_PARITY);
    lcr |= uint8_t(parity & LCR_PARITY);
    com_write_lcr(base, lcr);
}

void com_set_loopback(int16_t on) {
    uint16_t base = com_base;
    if (base == 0) return;
    pc_disable();
    uint8_t mcr = pc_inportb(uint16_t(base + UART_MCR));
    mcr = on ? uint8_t(mcr | MCR_LOOP) : uint8_t(mcr & ~MCR_LOOP);
    pc_outportb(uint16_t(base + UART_MCR), mcr);
    pc_enable();
}
