// Fuzz target: arbitrary transcript files through hostsim --replay's reader, and what it reads
// played against arbitrary bytes from the program. Byte 0 picks the run (0: the last), byte 1
// how much of the rest is the transcript; the remainder is what the program sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/hostsim_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int run = data[0] % 4;
    const size_t text_size = std::min(size - 2, size_t(data[1]) * 16);
    const std::string text(reinterpret_cast<const char*>(data + 2), text_size);
    ReplayScript script;
    std::string error;
    if (!replay_parse(text, run, &script, &error)) return 0;
    ReplaySession session(script, 9600);
    for (size_t i = 2 + text_size; i < size; ++i) {
        session.receive(data[i]);
        while (session.has_output() && !session.take_output(size_t(data[i] % 7) + 1).empty()) {
        }
        long baud = 0;
        int bits = 0;
        session.pace(&baud, &bits);
        (void)session.wake_ms();
        (void)session.at_cut();
        if (session.finished()) break;
    }
    session.line_closed();
    session.take_events();
    return 0;
}
