// The 8259 in the fully nested mode a PC runs it in: IRQ 0 has the highest priority, an IRQ in
// service blocks itself and every lower one until its end of interrupt.
#include "pc/pic8259.h"

void pic_power_on(Pic8259* pic) {
    pic->imr = 0xFF;
    pic->irr = 0;
    pic->isr = 0;
    pic->lines = 0;
    pic->read_isr = false;
    for (uint8_t& d : pic->drivers) d = 0;
}

uint8_t pic_read(Pic8259* pic, uint16_t port) {
    if (port == PIC_DATA_PORT) return pic->imr;
    return pic->read_isr ? pic->isr : pic->irr;
}

void pic_write(Pic8259* pic, uint16_t port, uint8_t value) {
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

int pic_acknowledge(Pic8259* pic) {
    const int irq = pic_pending_irq(pic);
    if (irq < 0) return -1;
    const uint8_t bit = uint8_t(1u << irq);
    pic->irr &= uint8_t(~bit);
    pic->isr |= bit;
    return irq;
}
