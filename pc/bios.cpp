// Interrupt vectors and the BIOS data area. The BIOS found a UART at a COM port exactly when a
// line is plugged into that port's card.
#include "pc/bios.h"

#include "pc/comport.h"

namespace {

Bios* bios = nullptr;   // the current machine's, set at its power-on

}  // namespace

void bios_power_on(Bios* b) { bios = b; }

pc_handler pc_getvect(int16_t vector) {
    if (vector < 0 || vector >= BIOS_VECTORS) return nullptr;
    return bios->vectors[vector];
}

void pc_setvect(int16_t vector, pc_handler handler) {
    if (vector < 0 || vector >= BIOS_VECTORS) return;
    bios->vectors[vector] = handler;
}

uint16_t pc_bios_word(uint16_t offset) {
    if (offset > 6 || (offset & 1)) return 0;
    const int16_t port = int16_t(offset / 2 + 1);
    return pc_line(port) ? PC_COM_BASE[port - 1] : 0;
}
