// The port set-up screen: asks for the COM port number and IRQ and writes "varnox2.cfg".
#pragma once

void port_setup_screen(void);

// What the set-up screen is doing, for the run's message when it is stopped meanwhile.
struct SetupProgress {
    const char* stage;   // "port set-up screen" while it shows, else nullptr
    int file_written;    // 1 once it has written "varnox2.cfg" (before its last key press)
};
extern SetupProgress setup_progress;
