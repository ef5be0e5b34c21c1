// The virtual PC's 8259 interrupt controller: IRQ 0 to 7 inputs, the mask register at
// port 0x21 and the command port 0x20 (end of interrupt, IRR/ISR read-back).
// Plain functions over one state record, the machine's (pc/board.h), used on the main line only.
// Devices drive its inputs through IRQ pins: several pins on one input make a wired OR.
#pragma once
#include <cstdint>

constexpr uint16_t PIC_COMMAND_PORT = 0x20;   // OCW2/OCW3 writes; IRR or ISR reads
constexpr uint16_t PIC_DATA_PORT = 0x21;      // OCW1: the interrupt mask register
constexpr uint8_t PIC_VECTOR_BASE = 0x08;     // IRQ n is delivered on vector 0x08 + n

constexpr uint8_t PIC_OCW2_EOI = 0x20;            // non-specific end of interrupt
constexpr uint8_t PIC_OCW2_SPECIFIC_EOI = 0x60;   // specific end of interrupt, level in bits 0-2
constexpr uint8_t PIC_OCW3_READ_IRR = 0x0A;       // port 0x20 reads the request register
constexpr uint8_t PIC_OCW3_READ_ISR = 0x0B;       // port 0x20 reads the in-service register

struct Pic8259 {
    uint8_t imr;      // interrupt mask register: a set bit blocks that IRQ
    uint8_t irr;      // interrupt request register: rising edges not yet acknowledged
    uint8_t isr;      // in-service register: acknowledged, waiting for end of interrupt
    uint8_t lines;    // current level of each IR input
    bool read_isr;    // OCW3 selection for reads of port 0x20
    uint8_t drivers[8];   // for each input, the IRQ pins (their bits) that hold it high
};

// Power-on as the BIOS leaves it for us: every IRQ masked, nothing requested or in service.
void pic_power_on(Pic8259* pic);
// Drives IR input `irq` (0 to 7). Edge-triggered: a rising edge requests the interrupt; a
// falling edge before acknowledgement withdraws the request.
inline void pic_set_line(Pic8259* pic, int irq, bool level) {
    if (irq < 0 || irq > 7) return;
    const uint8_t bit = uint8_t(1u << irq);
    if (level == ((pic->lines & bit) != 0)) return;
    if (level) {
        pic->lines |= bit;
        pic->irr |= bit;
    } else {
        pic->lines &= uint8_t(~bit);
        pic->irr &= uint8_t(~bit);
    }
}

// A device's IRQ pin: the 8259 it is wired to, the input (0 to 7), and the pin's own bit among
// those wired to that input. A pin without an 8259 is not wired.
struct IrqPin {
    Pic8259* pic = nullptr;
    int8_t line = 0;
    uint8_t bit = 0;
};
inline IrqPin irq_pin(Pic8259* pic, int line, uint8_t bit) {
    if (line < 0 || line > 7) return IrqPin{};
    return IrqPin{pic, int8_t(line), bit};
}
// Raises (level true) or lowers the pin: its input is high while any pin wired to it is high,
// and its edges are the 8259's (pic_set_line).
inline void irq_pin_drive(const IrqPin& pin, bool level) {
    Pic8259* const pic = pin.pic;
    if (!pic) return;
    uint8_t& drivers = pic->drivers[pin.line];
    const uint8_t before = drivers;
    const uint8_t input = uint8_t(1u << pin.line);
    if (level) {
        drivers = uint8_t(before | pin.bit);
        if (before != 0 || drivers == 0) return;   // the input stays where it was
        pic->lines |= input;
        pic->irr |= input;
    } else {
        drivers = uint8_t(before & ~pin.bit);
        if (before == 0 || drivers != 0) return;
        pic->lines &= uint8_t(~input);
        pic->irr &= uint8_t(~input);
    }
}

// The pin, high, falls and rises again at once: what irq_pin_drive(pin, false) and then
// irq_pin_drive(pin, true) do, a new request unless another pin holds the input high.
inline void irq_pin_pulse(const IrqPin& pin) {
    Pic8259* const pic = pin.pic;
    if (!pic || pic->drivers[pin.line] != pin.bit) return;
    const uint8_t input = uint8_t(1u << pin.line);
    pic->lines |= input;
    pic->irr |= input;
}

uint8_t pic_read(Pic8259* pic, uint16_t port);
// A write of port 0x20 (OCW2, OCW3) or 0x21 (the mask). Every interrupt handler's end of
// interrupt comes here, so it is inline.
inline void pic_write(Pic8259* pic, uint16_t port, uint8_t value) {
    if (port == PIC_DATA_PORT) {
        pic->imr = value;
    } else if (value == PIC_OCW2_EOI) {
        pic->isr &= uint8_t(pic->isr - 1);   // the highest priority in service: its lowest bit
    } else if ((value & 0xF8) == PIC_OCW2_SPECIFIC_EOI) {
        pic->isr &= uint8_t(~(1u << (value & 0x07)));
    } else if (value == PIC_OCW3_READ_IRR) {
        pic->read_isr = false;
    } else if (value == PIC_OCW3_READ_ISR) {
        pic->read_isr = true;
    }
    // Initialisation words and the rotation commands are not used on this machine.
}
// The IRQ the CPU would be given now (requested, unmasked, not blocked by one of equal or
// higher priority in service), or -1. Worked out when asked, from the registers: nothing is
// kept to go stale, and with nothing requested it is two instructions.
inline int pic_pending_irq(const Pic8259* pic) {
    const unsigned requested = pic->irr & unsigned(~pic->imr) & 0xFFu;
    if (requested == 0) return -1;
    const int irq = __builtin_ctz(requested);   // the highest priority is the lowest number
    // That one, or one of higher priority, still in service blocks it.
    return (pic->isr & ((2u << irq) - 1)) ? -1 : irq;
}
inline bool pic_interrupt_pending(const Pic8259* pic) { return pic_pending_irq(pic) >= 0; }
// Interrupt acknowledge: moves the pending IRQ from IRR to ISR and returns it, or -1.
inline int pic_acknowledge(Pic8259* pic) {
    const int irq = pic_pending_irq(pic);
    if (irq < 0) return -1;
    const uint8_t bit = uint8_t(1u << irq);
    pic->irr &= uint8_t(~bit);
    pic->isr |= bit;
    return irq;
}
