// The 8250 UART on a virtual COM port card: its registers, the interrupt it raises, loop-back
// mode, and its connection to the line (pc/line.h) plugged into the card.
// Plain functions over one state record, used on the machine's main line only.
#pragma once
#include <cstdint>
#include "pc/line.h"
#include "pc/pic8259.h"

// Register offsets from the card's base address.
constexpr int UART_RBR = 0;   // receive buffer (read, DLAB 0)
constexpr int UART_THR = 0;   // transmitter holding (write, DLAB 0)
constexpr int UART_DLL = 0;   // divisor latch, low byte (DLAB 1)
constexpr int UART_IER = 1;   // interrupt enable (DLAB 0)
constexpr int UART_DLM = 1;   // divisor latch, high byte (DLAB 1)
constexpr int UART_IIR = 2;   // interrupt identification (read)
constexpr int UART_LCR = 3;   // line control
constexpr int UART_MCR = 4;   // modem control
constexpr int UART_LSR = 5;   // line status
constexpr int UART_MSR = 6;   // modem status
constexpr int UART_SCR = 7;   // scratch
constexpr int UART_REGISTERS = 8;

constexpr uint8_t UART_IER_ERBFI = 0x01;   // interrupt on received data available
constexpr uint8_t UART_IER_ETBEI = 0x02;   // interrupt on transmitter holding register empty
constexpr uint8_t UART_IER_ELSI = 0x04;    // interrupt on receiver line status (errors)
constexpr uint8_t UART_IER_EDSSI = 0x08;   // interrupt on modem status change

constexpr uint8_t UART_IIR_NO_INT = 0x01;  // bit 0 set: no interrupt pending
constexpr uint8_t UART_IIR_MSI = 0x00;     // modem status changed (lowest priority)
constexpr uint8_t UART_IIR_THRI = 0x02;    // transmitter holding register empty
constexpr uint8_t UART_IIR_RDI = 0x04;     // received data available
constexpr uint8_t UART_IIR_RLSI = 0x06;    // receiver line status (highest priority)

constexpr uint8_t UART_LCR_WLEN = 0x03;    // word length: 5 + value data bits
constexpr uint8_t UART_LCR_STOP = 0x04;    // two stop bits (1.5 with 5 data bits)
constexpr uint8_t UART_LCR_PARITY = 0x38;  // parity enable, even select, stick parity
constexpr uint8_t UART_LCR_SBC = 0x40;     // set break
constexpr uint8_t UART_LCR_DLAB = 0x80;    // offsets 0 and 1 address the divisor latch

constexpr uint8_t UART_MCR_DTR = 0x01;     // data terminal ready output
constexpr uint8_t UART_MCR_RTS = 0x02;     // request to send output
constexpr uint8_t UART_MCR_OUT1 = 0x04;    // user output 1
constexpr uint8_t UART_MCR_OUT2 = 0x08;    // user output 2: on a PC card it gates INTR to the IRQ line
constexpr uint8_t UART_MCR_LOOP = 0x10;    // loop-back diagnostic mode

constexpr uint8_t UART_LSR_DR = 0x01;      // data ready: RBR holds an unread byte
constexpr uint8_t UART_LSR_OE = 0x02;      // overrun: a byte replaced an unread one
constexpr uint8_t UART_LSR_PE = 0x04;      // parity error
constexpr uint8_t UART_LSR_FE = 0x08;      // framing error
constexpr uint8_t UART_LSR_BI = 0x10;      // break received
constexpr uint8_t UART_LSR_THRE = 0x20;    // transmitter holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;    // transmitter empty
constexpr uint8_t UART_LSR_ERRORS = UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;

constexpr uint8_t UART_MSR_DCTS = 0x01;    // CTS changed since the last MSR read
constexpr uint8_t UART_MSR_DDSR = 0x02;    // DSR changed since the last MSR read
constexpr uint8_t UART_MSR_TERI = 0x04;    // RI went off since the last MSR read
constexpr uint8_t UART_MSR_DDCD = 0x08;    // DCD changed since the last MSR read
constexpr uint8_t UART_MSR_CTS = 0x10;     // clear to send input
constexpr uint8_t UART_MSR_DSR = 0x20;     // data set ready input
constexpr uint8_t UART_MSR_RI = 0x40;      // ring indicator input
constexpr uint8_t UART_MSR_DCD = 0x80;     // data carrier detect input
constexpr uint8_t UART_MSR_DELTAS = 0x0F;
constexpr uint8_t UART_MSR_INPUTS = 0xF0;

struct Uart8250 {
    uint8_t rbr;            // last received byte
    uint8_t ier;            // interrupt enable, low four bits
    uint8_t iir;            // interrupt identification, recomputed by uart_update
    uint8_t lcr;
    uint8_t mcr;            // low five bits
    uint8_t lsr;            // DR and the error bits; THRE and TEMT are read from the line
    uint8_t msr;            // inputs in the high nibble, change bits in the low one
    uint8_t scr;
    uint8_t dll, dlm;
    bool thri_pending;      // a THRE interrupt is owed (cleared by reading it from IIR or writing THR)
    uint8_t line_inputs;    // CTS, DSR, RI, DCD as the line drives them, in MSR bit positions
    bool irq_output;        // INTR gated by OUT2: the level this card puts on its IRQ line
    IrqPin irq;             // the card's pin on the 8259 that irq_output drives (not wired: no pic)
    Line* line;             // the opened line; nullptr: no cable (THR goes nowhere, nothing comes in)
    void* card;             // the card this UART sits on, for the call-back
    void (*receiver_free)(Uart8250* u); // told when RBR was freed (the next byte may enter) by
                                        // uart_read or leaving loop-back
};

// Registers to their power-on values; the wiring (IRQ pin, line and call-back) stays.
void uart_power_on(Uart8250* u);

// What IIR says for the register state with LSR at `lsr`: the enabled interrupt of the
// highest priority, or none.
inline uint8_t uart_identify(const Uart8250* u, uint8_t lsr) {
    if ((u->ier & UART_IER_ELSI) && (lsr & UART_LSR_ERRORS)) return UART_IIR_RLSI;
    if ((u->ier & UART_IER_ERBFI) && (lsr & UART_LSR_DR)) return UART_IIR_RDI;
    if ((u->ier & UART_IER_ETBEI) && u->thri_pending) return UART_IIR_THRI;
    if ((u->ier & UART_IER_EDSSI) && (u->msr & UART_MSR_DELTAS)) return UART_IIR_MSI;
    return UART_IIR_NO_INT;
}

// Recomputes IIR and the IRQ output from the register state; a change of the output drives
// the IRQ pin. A received byte runs this twice (entering RBR and read from it), so it is inline.
inline void uart_update(Uart8250* u) {
    const uint8_t iir = uart_identify(u, u->lsr);
    u->iir = iir;
    const bool out = !(iir & UART_IIR_NO_INT) && (u->mcr & UART_MCR_OUT2);
    if (out != u->irq_output) {
        u->irq_output = out;
        irq_pin_drive(u->irq, out);
    }
}

// RBR can take a byte from the line: it holds none and the receiver is not looped back.
inline bool uart_receiver_ready(const Uart8250* u) {
    return !(u->lsr & UART_LSR_DR) && !(u->mcr & UART_MCR_LOOP);
}
// A byte from the line: false while RBR holds an unread byte or the receiver is looped back.
inline bool uart_receive(Uart8250* u, uint8_t byte) {
    if (!uart_receiver_ready(u)) return false;
    u->rbr = byte;
    u->lsr |= UART_LSR_DR;
    uart_update(u);
    return true;
}

// A read of any register but RBR (DLAB 0) and IIR, with its side effects (uart_read_freeing
// below takes those two itself). An offset outside the eight registers reads 0xFF.
uint8_t uart_read_register(Uart8250* u, int offset);
// A register read, with its side effects, for the card the UART sits on: *freed is set when
// the read took the byte from RBR and the receiver may take the next (not in loop-back, where
// the line is cut off), which the card then does itself. RBR and IIR, which an interrupt handler
// reads for every byte, are read here; the rest in uart_read_register.
inline uint8_t uart_read_freeing(Uart8250* u, int offset, bool* freed) {
    if (offset == UART_RBR && !(u->lcr & UART_LCR_DLAB)) {
        // Reading RBR takes the byte: DR clears, and so does the received-data interrupt.
        const uint8_t v = u->rbr;
        if (u->lsr & UART_LSR_DR) {
            u->lsr &= uint8_t(~UART_LSR_DR);
            uart_update(u);
            *freed = !(u->mcr & UART_MCR_LOOP);
        }
        return v;
    }
    if (offset == UART_IIR) {
        // Reading IIR while it reports THRE acknowledges that interrupt.
        const uint8_t v = u->iir;
        if (v == UART_IIR_THRI) {
            u->thri_pending = false;
            uart_update(u);
        }
        return v;
    }
    return uart_read_register(u, offset);
}
// Whether a read of RBR now takes a byte and frees the receiver for the next (DLAB 0, a byte
// in RBR, not in loop-back).
inline bool uart_read_frees(const Uart8250* u) {
    return !(u->lcr & UART_LCR_DLAB) && (u->lsr & UART_LSR_DR) && !(u->mcr & UART_MCR_LOOP);
}
// A read of RBR that frees the receiver (uart_read_frees) and the byte `next` entering it at
// once: the same as uart_read_freeing and then uart_receive(next), in one step. DR stays set,
// and IIR and the output with it. The output falls at the read and rises as `next` comes in,
// unless an interrupt other than received data holds it high meanwhile.
inline uint8_t uart_read_passing(Uart8250* u, uint8_t next) {
    const uint8_t v = u->rbr;
    u->rbr = next;
    if (u->irq_output && uart_identify(u, uint8_t(u->lsr & ~UART_LSR_DR)) == UART_IIR_NO_INT)
        irq_pin_pulse(u->irq);
    return v;
}
// The same as uart_read_freeing, the receiver's freeing told by the call-back.
inline uint8_t uart_read(Uart8250* u, int offset) {
    bool freed = false;
    const uint8_t v = uart_read_freeing(u, offset, &freed);
    if (freed && u->receiver_free) u->receiver_free(u);
    return v;
}
void uart_write(Uart8250* u, int offset, uint8_t value);
// The modem status inputs from the line (MSR bit positions of CTS, DSR, RI, DCD).
void uart_set_line_inputs(Uart8250* u, uint8_t inputs);
uint16_t uart_divisor(const Uart8250* u);

// The rate of divisor 1: the 8250's 1.8432 MHz clock over 16.
constexpr long UART_DIVISOR_CLOCK = 115200;
// The line's terms for a divisor latch (0 divides by 65536, as the 8250 does) and LCR bits 0 to 5
// (the rest are ignored); the rate is rounded to whole baud, at least 1.
LineTerms uart_terms(uint16_t divisor, uint8_t lcr);
// The other way: the divisor nearest to the terms' rate (1 for anything at 115200 or faster,
// 65535 for the slowest), and the LCR bits for the framing (DLAB and break clear). Values out of
// range are taken as the nearest (data bits 5 to 8, stop bits 1 or 2, an unknown parity as none).
uint16_t uart_terms_divisor(const LineTerms& terms);
uint8_t uart_terms_lcr(const LineTerms& terms);
// How long one character takes on the line with the divisor latch at `divisor` and the framing
// of `lcr`: a start bit, 5 to 8 data bits, the parity bit when parity is enabled, and 1 or 2
// stop bits (1.5 for 5 data bits).
pc_time_ns uart_char_time_ns(uint16_t divisor, uint8_t lcr);
// The same for a line's terms, at the divisor the UART would hold for them.
pc_time_ns uart_terms_char_time_ns(const LineTerms& terms);
