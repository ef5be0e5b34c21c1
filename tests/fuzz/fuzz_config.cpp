// Fuzz target: arbitrary "varnox2.cfg" contents through config_open_port and
// config_close_port. A refusal ends the run through varnox_exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "capture/run.h"
#include "config/config.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "pc/testline.h"
#include "screen/console.h"
#include "screen/window.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzWorkDir in_work_dir;
    varnox_exit_hook = stop_run;
    pc_reset();
    pc_set_abort_handler(stop_run);
    for (int16_t port = 1; port <= 4; ++port) pc_wire_test_line(port, port % 2 ? 4 : 3);
    // Byte 0 even: the file holds the rest of the input; odd: there is no file at all.
    std::remove("varnox2.cfg");
    if (size == 0 || data[0] % 2 == 0) {
        FILE* f = std::fopen("varnox2.cfg", "wb");
        if (f) {
            if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
            std::fclose(f);
        }
    }
    // No terminal: a file that cannot be used ends the run through varnox_exit.
    pc_key_clear();
    pc_keyboard_set_present(0);
    try {
        config_open_port();
        config_close_port();
    } catch (const RunStopped&) {
        if (config_port_taken()) config_close_port();
    }
    win_close_all();
    return 0;
}
