// A device on the machine's board, as the CPU and the halt see it: what it waits for (a
// descriptor and events, a deadline, or nothing because it is ready now), what it does when
// that comes, and what it does at an
// interrupt window. The COM port cards and the machine's timers are devices; the CPU and the
// halt know no device by name.
#pragma once
#include <cstdint>
#include "pc/clock.h"

// Events on a device's descriptor.
constexpr short DEVICE_READABLE = 0x1;   // also a descriptor that has hung up
constexpr short DEVICE_WRITABLE = 0x2;

// What a device waits for now. events 0 (or fd -1): no descriptor; INT64_MAX: no deadline.
// ready_now: what it would wait to read has come already (a line holds received bytes): the
// halt does not sleep, and tells ready() DEVICE_READABLE, with whatever came on the descriptor.
struct DeviceWait {
    int fd = -1;
    short events = 0;
    pc_time_ns deadline = INT64_MAX;
    bool ready_now = false;
};

struct Device {
    void* self;
    // What the device waits for now, asked before every halt.
    DeviceWait (*wait)(void* self);
    // The halt saw the descriptor ready for `events` (a subset of what wait() asked for), or
    // the device said it was ready now (DEVICE_READABLE).
    void (*ready)(void* self, short events, pc_time_ns now);
    // An interrupt window begins.
    void (*window_begin)(void* self);
    // One round of an interrupt window at machine time `now`: whatever is due is done. True when
    // the device put something into the machine (a byte into RBR) that a handler may take: the
    // CPU takes the interrupts and asks again, until no device has anything more.
    bool (*window)(void* self, pc_time_ns now);
    // Nonzero (a PC_ABORT_ reason) when the device can never give the waiting program anything
    // again and the program cannot go on; nullptr or 0: never. Asked at the program's idle polls.
    int (*stop_reason)(void* self);
};
