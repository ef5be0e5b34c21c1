// The virtual PC's interrupt vector table (pc_getvect and pc_setvect of pc/platform.h give the
// program the current machine's).
#pragma once
#include "pc/platform.h"

constexpr int BIOS_VECTORS = 256;

// The vector table, one record of the machine: every vector 0 at power-on.
struct Bios {
    pc_handler vectors[BIOS_VECTORS] = {};
};

// nullptr for a vector outside 0 to 255 or one never set.
pc_handler bios_getvect(const Bios* bios, int16_t vector);
void bios_setvect(Bios* bios, int16_t vector, pc_handler handler);
