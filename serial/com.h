// The serial port driver: interrupt-driven reception into an 8192-byte ring with
// push-back, port take-over and give-back, polled transmission and line parameters.
#pragma once
#include <atomic>
#include <cstdint>
#include "pc/platform.h"

constexpr uint16_t RX_BUFFER_SIZE = 8192;
constexpr uint16_t RX_INDEX_MASK = RX_BUFFER_SIZE - 1;
constexpr uint16_t TX_POLL_LIMIT = 65535;

// Driver state, module-level for the whole run.
extern uint16_t com_base;
extern uint8_t rx_buffer[RX_BUFFER_SIZE];
extern std::atomic<uint16_t> rx_head;     // written by the handler (and by flush/open)
extern std::atomic<uint16_t> rx_tail;     // written by the reader (both run on the main line)
extern std::atomic<int16_t> rx_overflow;  // set by the handler when a byte met a full ring
extern pc_handler saved_vector;

// Receive ring and port control.
void com_open(int16_t port, int16_t irq);
void com_close(int16_t irq, int16_t keep_line);
int16_t com_getc(void);
// Whether the ring holds no byte now (com_getc would find nothing), as com_getc tells it.
inline bool com_ring_empty(void) {
    return rx_head.load(std::memory_order_acquire) == rx_tail.load(std::memory_order_relaxed);
}
void com_ungetc(int16_t ch);
void com_flush(void);
uint16_t com_port_address(int16_t port);
void com_isr(void);

void com_install_isr(int16_t irq);
void com_restore_isr(int16_t irq);
void com_enable_irq(int16_t irq);
void com_disable_irq(int16_t irq);
void com_enable_port(int16_t port, int16_t irq);
void com_disable_port(int16_t irq, int16_t keep_line);

// Transmit and line parameters.
int16_t com_putc(int16_t ch);
int16_t com_puts(const char* s);
int16_t com_set_line(int16_t port, int16_t baud, int16_t data_bits, int16_t stop_bits, int16_t parity);
void com_set_baud(uint16_t base, int16_t baud);
void com_set_data_bits(uint16_t base, int16_t bits);
void com_set_stop_bits(uint16_t base, int16_t bits);
void com_set_parity(uint16_t base, int16_t parity);
void com_set_loopback(int16_t on);
