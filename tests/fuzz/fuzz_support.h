// What the fuzz targets share: a private working directory, a machine made once, and a way to
// end a run that the program would end by leaving the process.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pc/machine.h"
#include "pc/linux/power.h"
#include "screen/console.h"
#include "screen/window.h"

struct RunStopped {};

// Installed as the abort handler (and exit hook): unwinds back into the fuzz target.
[[noreturn]] inline void stop_run(int) { throw RunStopped{}; }

inline void fuzz_setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string dir = (std::filesystem::temp_directory_path() / "varnox-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) std::abort();
    pc_reset();
    con_init();
    win_init();
}
