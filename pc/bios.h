// The virtual PC's interrupt vector table and the BIOS data area's table of COM port base
// addresses (pc_getvect, pc_setvect, pc_bios_word of serial/platform.h), and the wiring of line
// backends to the COM port cards (pc/uart_line.h).
#pragma once
#include <cstdint>
#include "pc/uart_line.h"
#include "serial/platform.h"

// The serial hardware at power-on: every port detached (base address 0 in the BIOS data area),
// every vector 0, the 8259 with all IRQs masked, the interrupt flag on, UART registers reset.
void pc_serial_hw_reset(void);

// Inside the virtual PC.
// A memory line queued bytes: the first goes into RBR now if RBR is free.
void pc_line_offer(int16_t port);
// True when a port whose UART has OUT2 on (taken over by the program) has lost its line.
bool pc_serial_line_lost(void);
