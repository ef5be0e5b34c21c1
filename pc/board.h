// The PC's main board: the one record that owns every part of the machine (CPU, bus and 8259,
// COM port cards, BIOS data, video memory, key buffer, timers) and the devices plugged into
// it, as the CPU and the halt see them (pc/device.h). The program's free functions reach the
// one machine of the process; a test builds a fresh one.
#pragma once
#include <memory>
#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/device.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/timer.h"
#include "pc/video.h"

// Devices a board takes at most: four COM port cards and the machine's timers.
constexpr int BOARD_DEVICE_SLOTS = 8;

struct Machine {
    Cpu cpu;
    Bus bus;
    ComCards cards;
    Bios bios;
    VideoMemory video;
    KeyBuffer keys;
    SilenceTimer silence;
    StopState stop;
    // When a taken-over port last had traffic: a byte delivered or a register written (0: never).
    pc_time_ns last_traffic = 0;
    Device devices[BOARD_DEVICE_SLOTS];
    int device_count = 0;
};

// The machine the free functions of pc/ work on (set by board_power_on, read on every access).
extern Machine* pc_current_machine;
inline Machine& pc_machine(void) { return *pc_current_machine; }

// A fresh machine in its power-on state replaces the one there was: every COM port card
// unplugged, the 8259 with every IRQ masked, every vector 0, the CPU with interrupts on, the
// screen blank with the cursor at the top left, the key buffer empty, no stop under way. The
// display and the halt, which belong to the process, stay.
void board_power_on(void);

// Devices. A device is plugged in once (by its self pointer); unplugging one that is not in
// does nothing. False when every slot is taken.
bool board_plug(const Device& device);
void board_unplug(void* self);
int board_device_count(void);
const Device& board_device(int index);
// The earliest deadline of any device (INT64_MAX: none).
pc_time_ns board_next_deadline(void);
// An interrupt window: begins one, then one round at `now`; true when a device put something in.
void board_window_begin(void);
bool board_window(pc_time_ns now);
// A PC_ABORT_ reason when a device says the program cannot go on, else 0.
int board_stop_reason(void);

// Traffic on a taken-over port, for the silent-host notice and the CPU's idle halt.
void board_note_traffic(pc_time_ns now);
pc_time_ns board_last_traffic(void);
