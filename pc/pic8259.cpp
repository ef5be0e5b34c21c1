// The 8259 in the fully nested mode a PC runs it in: IRQ 0 has the highest priority, an IRQ in
// service blocks itself and every lower one until its end of interrupt.
#include "pc/pic8259.h"

void pic_power_on(Pic8259* pic) {
    pic->imr = 0xFF;
    pic->irr = 0;
    pic->isr = 0;
    pic->lines = 0;
    pic->read_isr = false;
    pic->pending = -1;
    for (uint8_t& d : pic->drivers) d = 0;
}

void irq_pin_drive(const IrqPin& pin, bool level) {
    if (!pin.pic || pin.line < 0 || pin.line > 7) return;
    uint8_t& drivers = pin.pic->drivers[pin.line];
    drivers = level ? uint8_t(drivers | pin.bit) : uint8_t(drivers & ~pin.bit);
    pic_set_line(pin.pic, pin.line, drivers != 0);
}

void pic_set_line(Pic8259* pic, int irq, bool level) {
    if (irq < 0 || irq > 7) return;
    uint8_t bit = uint8_t(1u << irq);
    bool was = (pic->lines & bit) != 0;
    if (level && !was) {
        pic->lines |= bit;
        pic->irr |= bit;
    } else if (!level && was) {
        pic->lines &= uint8_t(~bit);
        pic->irr &= uint8_t(~bit);
    } else {
        return;
    }
    pic->pending = int8_t(pic_pending_irq(pic));
}

uint8_t pic_read(Pic8259* pic, uint16_t port) {
    if (port == PIC_DATA_PORT) return pic->imr;
    return pic->read_isr ? pic->isr : pic->irr;
}

// Clears the highest-priority in-service bit.
static void pic_end_of_interrupt(Pic8259* pic) {
    for (int irq = 0; irq < 8; ++irq) {
        if (pic->isr & (1u << irq)) {
            pic->isr &= uint8_t(~(1u << irq));
            return;
        }
    }
}

void pic_write(Pic8259* pic, uint16_t port, uint8_t value) {
    if (port == PIC_DATA_PORT) {
        pic->imr = value;
        pic->pending = int8_t(pic_pending_irq(pic));
        return;
    }
    if (value == PIC_OCW2_EOI) {
        pic_end_of_interrupt(pic);
    } else if ((value & 0xF8) == PIC_OCW2_SPECIFIC_EOI) {
        pic->isr &= uint8_t(~(1u << (value & 0x07)));
    } else if (value == PIC_OCW3_READ_IRR) {
        pic->read_isr = false;
    } else if (value == PIC_OCW3_READ_ISR) {
        pic->read_isr = true;
    }
    // Initialisation words and the rotation commands are not used on this machine.
    pic->pending = int8_t(pic_pending_irq(pic));
}

int pic_pending_irq(const Pic8259* pic) {
    const unsigned requested = pic->irr & unsigned(~pic->imr) & 0xFFu;
    if (requested == 0) return -1;
    const int irq = __builtin_ctz(requested);   // the highest priority is the lowest number
    // That one, or one of higher priority, still in service blocks it.
    if (pic->isr & ((2u << irq) - 1)) return -1;
    return irq;
}

int pic_acknowledge(Pic8259* pic) {
    int irq = pic->pending;
    if (irq < 0) return -1;
    uint8_t bit = uint8_t(1u << irq);
    pic->irr &= uint8_t(~bit);
    pic->isr |= bit;
    pic->pending = -1;   // the one acknowledged blocks itself and every lower one
    return irq;
}
