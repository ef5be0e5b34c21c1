// The PC's main board: the one record that owns every part of the machine (CPU, 8259, bus,
// COM port cards, vectors, timers, video memory, key buffer) and the slots its devices plug
// into (pc/slots.h). Every part works on its own record, handed the parts it is wired to at
// power-on; two machines never share anything but the process's halt and stop signals. The
// program's operations (pc/platform.h, pc/video.h, pc/keyboard.h, ...) act on the current
// machine, which a run or a test powers on afresh.
#pragma once
#include <memory>
#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/keybuffer.h"
#include "pc/pic8259.h"
#include "pc/slots.h"
#include "pc/stop.h"
#include "pc/silence.h"
#include "pc/videomem.h"

// The parts the display thread touches as well as the main line: every other part of the
// machine is the main line's alone.
struct DisplayShared {
    VideoMemory video;   // atomics
    KeyBuffer keys;      // under its lock
};

struct Machine {
    Cpu cpu;
    Pic8259 pic;
    Bus bus;
    BusWatch watch;
    ComCards cards;
    Bios bios;
    SilenceTimer silence;
    StopState stop;
    DeviceSlots slots;
    DisplayShared shared;
};

// Powers `m` on, each part wired to its own machine's: every COM port card unplugged, the 8259
// with every IRQ masked, every vector 0, the CPU with interrupts on, the screen blank with the
// cursor at the top left, the key buffer empty, no stop under way. It takes the process's
// silence notice and video watcher. A machine powered on this way runs by the functions below
// without touching the current one.
void machine_power_on(Machine* m);
// The program's port operations on `m` (pc_inportb and the others act on the current machine).
uint8_t machine_inportb(Machine* m, uint16_t port);
void machine_outportb(Machine* m, uint16_t port, uint8_t value);
void machine_outport(Machine* m, uint16_t port, uint16_t value);

// The current machine, for a test to look into. There is none before the first board_power_on:
// whatever uses the machine powers it on first (pc_boot, pc_reset, a test).
Machine& pc_machine(void);
bool board_powered(void);   // there is a machine

// A fresh machine in its power-on state replaces the current one (whose lines close once the
// new one is up). The display and the halt, which belong to the process, stay.
void board_power_on(void);
