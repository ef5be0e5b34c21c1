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
