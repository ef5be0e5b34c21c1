// For tests that look at the machine from another thread: a watch on the CPU's halt. While the
// main line halts it runs nothing, so a snapshot taken between two equal odd readings of the
// sequence is one the program had finished (it waits for a key, or for the line).
#pragma once
#include <cstdint>

// Wraps the halt the machine has now (install after every pc_reset; installing twice wraps once).
void haltwatch_install(void);
// Odd while the main line halts; changed by every start and end of a halt.
uint32_t haltwatch_sequence(void);
