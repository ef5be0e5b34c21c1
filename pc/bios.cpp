// Interrupt vectors.
#include "pc/bios.h"

pc_handler bios_getvect(const Bios* bios, int16_t vector) {
    if (vector < 0 || vector >= BIOS_VECTORS) return nullptr;
    return bios->vectors[vector];
}

void bios_setvect(Bios* bios, int16_t vector, pc_handler handler) {
    if (vector < 0 || vector >= BIOS_VECTORS) return;
    bios->vectors[vector] = handler;
}
