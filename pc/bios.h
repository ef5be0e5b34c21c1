// The virtual PC's interrupt vector table and the BIOS data area's table of COM port base
// addresses (pc_getvect, pc_setvect and pc_bios_word of pc/platform.h).
#pragma once
#include "pc/platform.h"

// Every vector 0.
void bios_power_on(void);
