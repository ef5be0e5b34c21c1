// The virtual PC's interrupt vector table and the BIOS data area's table of COM port base
// addresses (pc_getvect, pc_setvect and pc_bios_word of pc/platform.h).
#pragma once
#include "pc/platform.h"

constexpr int BIOS_VECTORS = 256;

// The vector table, one record of the machine: every vector 0 at power-on.
struct Bios {
    pc_handler vectors[BIOS_VECTORS] = {};
};
// The vectors the functions below work on: those of the machine being powered on.
void bios_power_on(Bios* bios);

