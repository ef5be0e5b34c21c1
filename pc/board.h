// The PC's main board: the one record that owns every part of the machine (CPU, bus and 8259,
// COM port cards, BIOS data, video memory, key buffer, timers) and the slots its devices plug
// into (pc/slots.h). There is one machine in the process; a test powers on a fresh one.
#pragma once
#include <memory>
#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/slots.h"
#include "pc/timer.h"
#include "pc/video.h"

struct Machine {
    Cpu cpu;
    Bus bus;
    ComCards cards;
    Bios bios;
    VideoMemory video;
    KeyBuffer keys;
    SilenceTimer silence;
    StopState stop;
    DeviceSlots slots;
};

// The machine, for a test to look into: each part is handed its own record at board_power_on,
// so that no part reaches up to the board. There is none before the first board_power_on:
// whatever uses the machine powers it on first (pc_boot, pc_reset, a test).
Machine& pc_machine(void);
bool board_powered(void);   // there is a machine

// A fresh machine in its power-on state replaces the one there was: every COM port card
// unplugged, the 8259 with every IRQ masked, every vector 0, the CPU with interrupts on, the
// screen blank with the cursor at the top left, the key buffer empty, no stop under way. The
// display and the halt, which belong to the process, stay.
void board_power_on(void);
