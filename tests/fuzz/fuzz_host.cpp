// Fuzz target: an arbitrary host byte stream through the receive ring, escape removal, the
// pause matcher, the filters, the console and the output files of a whole run. When the
// stream is used up the line is lost, which ends the run where it stands.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "capture/capture.h"
#include "capture/host.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "pc/testline.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/com.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzWorkDir in_work_dir;
    pc_reset();
    pc_set_abort_handler(stop_run);
    TestLine* line = pc_wire_test_line(1, 4);
    com_open(1, 4);
    // The first byte picks where in the run the stream starts, so every stage is reached.
    int start = size > 0 ? data[0] % 4 : 0;
    if (size > 0) {
        ++data;
        --size;
    }
    testline_inject(line, data, size);
    testline_hang_up(line);
    try {
        switch (start) {
            case 0:
                host_enter();
                capture_sectors("FUZZ");
                [[fallthrough]];
            case 1:
                capture_ports("FUZZ");
                host_leave();
                [[fallthrough]];
            case 2:
                capture_fighters("FUZZ");
                [[fallthrough]];
            default:
                capture_info("FUZZ");
        }
    } catch (const RunStopped&) {
    }
    capture_close_file();
    capture_progress = CaptureProgress{};
    com_close(4, 1);
    win_close_all();
    return 0;
}
