// Fuzz target: arbitrary "varnox2.cfg" contents, and arbitrary keys for the set-up screen that
// a short file brings up, through config_open_port and config_close_port. A refusal ends the
// run through varnox_exit, keys running out through the keyboard's abort.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "capture/run.h"
#include "config/config.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/testline.h"
#include "screen/console.h"
#include "screen/window.h"

namespace {

struct RunStopped {};

void stop_run(int) { throw RunStopped{}; }

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string dir = (std::filesystem::temp_directory_path() / "varnox-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) std::abort();
    pc_reset();
    con_init();
    win_init();
    varnox_exit_hook = stop_run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_once();
    pc_reset();
    pc_set_abort_handler(stop_run);
    for (int16_t port = 1; port <= 4; ++port) pc_wire_test_line(port, port % 2 ? 4 : 3);
    // Byte 0: how many of the following bytes are the file; the rest are keys.
    size_t file_size = size > 0 ? data[0] % 9 : 0;
    if (size > 0) {
        ++data;
        --size;
    }
    if (file_size > size) file_size = size;
    std::remove("varnox2.cfg");
    if (file_size > 0 || (size > 0 && data[0] & 1)) {
        FILE* f = std::fopen("varnox2.cfg", "wb");
        if (f) {
            std::fwrite(data, 1, file_size, f);
            std::fclose(f);
        }
    }
    pc_key_clear();
    for (size_t i = file_size; i < size; ++i) pc_key_push(data[i]);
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
