// The PC's main board: puts its parts in their power-on state together.
#pragma once

// Every COM port card unplugged, the 8259 with every IRQ masked, every vector 0, the CPU with
// interrupts on, the screen blank with the cursor at the top left, the key buffer empty, no stop
// under way.
void board_power_on(void);
