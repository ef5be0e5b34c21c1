// The 8250 model. Every register change ends in uart_update (pc/uart8250.h), which derives IIR
// and the IRQ output from the register state; the read side effects are written out per
// register below, those of RBR and IIR in the header.
#include "pc/uart8250.h"

#include <algorithm>

// Loop-back disconnects the modem inputs and feeds them from MCR's outputs instead.
static uint8_t uart_modem_inputs(const Uart8250* u) {
    if (!(u->mcr & UART_MCR_LOOP)) return u->line_inputs;
    uint8_t v = 0;
    if (u->mcr & UART_MCR_RTS) v |= UART_MSR_CTS;
    if (u->mcr & UART_MCR_DTR) v |= UART_MSR_DSR;
    if (u->mcr & UART_MCR_OUT1) v |= UART_MSR_RI;
    if (u->mcr & UART_MCR_OUT2) v |= UART_MSR_DCD;
    return v;
}

// MSR's high nibble follows the inputs; each change sets its change bit until MSR is read.
static void uart_refresh_msr(Uart8250* u) {
    uint8_t now = uart_modem_inputs(u);
    uint8_t was = u->msr & UART_MSR_INPUTS;
    uint8_t changed = now ^ was;
    uint8_t deltas = u->msr & UART_MSR_DELTAS;
    if (changed & UART_MSR_CTS) deltas |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR) deltas |= UART_MSR_DDSR;
    if (changed & UART_MSR_DCD) deltas |= UART_MSR_DDCD;
    if ((was & UART_MSR_RI) && !(now & UART_MSR_RI)) deltas |= UART_MSR_TERI;
    u->msr = uint8_t(now | deltas);
}

// In loop-back mode the transmitter feeds the receiver at once, so THR is always free.
static bool uart_thr_empty(Uart8250* u) {
    if (u->mcr & UART_MCR_LOOP) return true;
    return u->line == nullptr || u->line->can_transmit();
}

// The DTR and RTS pins: loop-back holds them inactive.
static uint8_t uart_output_pins(uint8_t mcr) {
    if (mcr & UART_MCR_LOOP) return 0;
    return mcr & (UART_MCR_DTR | UART_MCR_RTS);
}

// The line hears of each change of speed or framing as the registers take it (DLAB and break
// are no part of the terms).
static void uart_tell_settings(Uart8250* u, uint16_t old_divisor, uint8_t old_lcr) {
    if (!u->line) return;
    const LineTerms now = uart_terms(uart_divisor(u), u->lcr);
    if (now != uart_terms(old_divisor, old_lcr)) u->line->line_settings(now);
}

// RBR is free again: the card may put the next received byte in.
static void uart_receiver_free(Uart8250* u) {
    if (u->mcr & UART_MCR_LOOP) return;
    if (u->receiver_free) u->receiver_free(u);
}

uint16_t uart_divisor(const Uart8250* u) { return uint16_t(u->dll | (u->dlm << 8)); }

LineTerms uart_terms(uint16_t divisor, uint8_t lcr) {
    const long div = divisor == 0 ? 65536 : divisor;
    LineTerms t;
    t.baud = std::max(1L, (UART_DIVISOR_CLOCK + div / 2) / div);
    t.data_bits = uint8_t(5 + (lcr & UART_LCR_WLEN));
    t.stop_bits = (lcr & UART_LCR_STOP) ? 2 : 1;
    // Bit 3 enables parity, bit 4 selects even, bit 5 sticks it (then even means space).
    static const char PARITY[4] = {'O', 'E', 'M', 'S'};
    t.parity = (lcr & 0x08) ? PARITY[(lcr >> 4) & 0x03] : 'N';
    return t;
}

uint16_t uart_terms_divisor(const LineTerms& terms) {
    if (terms.baud <= 0) return 65535;
    const long div = (UART_DIVISOR_CLOCK + terms.baud / 2) / terms.baud;
    return uint16_t(std::clamp(div, 1L, 65535L));
}

uint8_t uart_terms_lcr(const LineTerms& terms) {
    uint8_t lcr = uint8_t(std::clamp(int(terms.data_bits), 5, 8) - 5);
    if (terms.stop_bits >= 2) lcr |= UART_LCR_STOP;
    switch (terms.parity) {
        case 'O': lcr |= 0x08; break;
        case 'E': lcr |= 0x18; break;
        case 'M': lcr |= 0x28; break;
        case 'S': lcr |= 0x38; break;
        default: break;
    }
    return lcr;
}

pc_time_ns uart_char_time_ns(uint16_t divisor, uint8_t lcr) {
    const int64_t div = divisor == 0 ? 65536 : divisor;
    const int data_bits = 5 + (lcr & UART_LCR_WLEN);
    // In half bits, so that 1.5 stop bits stay exact.
    const int64_t stop_halves = (lcr & UART_LCR_STOP) ? (data_bits == 5 ? 3 : 4) : 2;
    const int64_t halves = 2 * (1 + data_bits + ((lcr & 0x08) ? 1 : 0)) + stop_halves;
    return pc_time_ns(halves * div * 1000000000 / (2 * UART_DIVISOR_CLOCK));
}

pc_time_ns uart_terms_char_time_ns(const LineTerms& terms) {
    return uart_char_time_ns(uart_terms_divisor(terms), uart_terms_lcr(terms));
}


void uart_power_on(Uart8250* u) {
    u->rbr = 0;
    u->ier = 0;
    u->lcr = 0;
    u->mcr = 0;
    u->lsr = 0;
    u->scr = 0;
    u->dll = 0;
    u->dlm = 0;
    u->thri_pending = false;
    u->msr = uart_modem_inputs(u);
    uart_update(u);
}

void uart_set_line_inputs(Uart8250* u, uint8_t inputs) {
    u->line_inputs = inputs & UART_MSR_INPUTS;
    uart_refresh_msr(u);
    uart_update(u);
}

uint8_t uart_read_register(Uart8250* u, int offset) {
    if (offset < 0 || offset >= UART_REGISTERS) return 0xFF;
    switch (offset) {
    case UART_RBR:
        return (u->lcr & UART_LCR_DLAB) ? u->dll : uart_read(u, offset);
    case UART_IER:
        return (u->lcr & UART_LCR_DLAB) ? u->dlm : u->ier;
    case UART_IIR:
        return uart_read(u, offset);
    case UART_LCR:
        return u->lcr;
    case UART_MCR:
        return u->mcr;
    case UART_LSR: {
        // Reading LSR clears the error bits.
        uint8_t v = uint8_t(u->lsr & (UART_LSR_DR | UART_LSR_ERRORS));
        if (uart_thr_empty(u)) v |= UART_LSR_THRE | UART_LSR_TEMT;
        u->lsr &= uint8_t(~UART_LSR_ERRORS);
        uart_update(u);
        return v;
    }
    case UART_MSR: {
        // Reading MSR clears the change bits.
        uint8_t v = u->msr;
        u->msr &= UART_MSR_INPUTS;
        uart_update(u);
        return v;
    }
    default:
        return u->scr;
    }
}

static void uart_write_thr(Uart8250* u, uint8_t value) {
    if (u->mcr & UART_MCR_LOOP) {
        // The transmitter's output goes straight into the receiver, nothing onto the line.
        if (u->lsr & UART_LSR_DR) u->lsr |= UART_LSR_OE;
        u->rbr = value;
        u->lsr |= UART_LSR_DR;
    } else if (u->line) {
        u->line->transmit(value);
    }
    u->thri_pending = uart_thr_empty(u);
    uart_update(u);
}

void uart_write(Uart8250* u, int offset, uint8_t value) {
    if (offset < 0 || offset >= UART_REGISTERS) return;
    uint16_t old_divisor = uart_divisor(u);
    uint8_t old_lcr = u->lcr;
    switch (offset) {
    case UART_THR:
        if (u->lcr & UART_LCR_DLAB) {
            u->dll = value;
            uart_tell_settings(u, old_divisor, old_lcr);
        } else {
            uart_write_thr(u, value);
        }
        break;
    case UART_IER:
        if (u->lcr & UART_LCR_DLAB) {
            u->dlm = value;
            uart_tell_settings(u, old_divisor, old_lcr);
        } else {
            uint8_t old = u->ier;
            u->ier = value & 0x0F;
            // Enabling the THRE interrupt while THR is empty raises it at once.
            if ((u->ier & UART_IER_ETBEI) && !(old & UART_IER_ETBEI) && uart_thr_empty(u))
                u->thri_pending = true;
            uart_update(u);
        }
        break;
    case UART_LCR:
        u->lcr = value;
        uart_tell_settings(u, old_divisor, old_lcr);
        break;
    case UART_MCR: {
        uint8_t old = u->mcr;
        u->mcr = value & 0x1F;
        uint8_t pins = uart_output_pins(u->mcr);
        if (u->line && pins != uart_output_pins(old))
            u->line->modem_control((pins & UART_MCR_DTR) != 0, (pins & UART_MCR_RTS) != 0);
        uart_refresh_msr(u);
        uart_update(u);
        // Leaving loop-back reconnects the receiver to the line.
        if ((old & UART_MCR_LOOP) && !(u->mcr & UART_MCR_LOOP) && !(u->lsr & UART_LSR_DR))
            uart_receiver_free(u);
        break;
    }
    case UART_SCR:
        u->scr = value;
        break;
    default:
        break;   // IIR, LSR and MSR take no writes on the 8250
    }
}
