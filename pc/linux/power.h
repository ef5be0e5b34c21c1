// Power-on and power-off of the virtual PC on Linux: the halt and the stop signals, the COM
// ports wired to their devices (opened only when the program takes one over), and the display
// and keyboard on the user's terminal.
#pragma once

// Power-on for a run: the board's parts, the halt, stop signals caught, COM1 to COM4 wired as
// VARNOX_COM1..4 say, and the display started on the user's terminal when there is one.
void pc_boot(void);
// Power-off: stops the display and restores the user's terminal exactly, gives the taken-over
// devices back (leaving the line up unless the program dropped DTR). Idempotent.
void pc_shutdown(void);
// Fresh machine for tests: nothing wired, vectors 0, 8259 mask 0xFF, blank screen, empty keys.
void pc_reset(void);
