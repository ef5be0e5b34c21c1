// The host readers over the real driver and test line: host_getc over a stream dense with
// escape sequences, host_getc_paused over prompts that almost match "[Pause]" and are pushed
// back into the ring.
#include <benchmark/benchmark.h>

#include <string>

#include "capture/host.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "pc/testline.h"
#include "serial/com.h"

namespace {

constexpr char END = '~';   // the last byte of every stream: the reader stops when it comes

// Injects `stream` (under the ring's size, so nothing waits at the line) and reads until END.
template <uint8_t (*READ)()>
void read_stream(benchmark::State& state, const std::string& stream) {
    pc_reset();
    TestLine* line = pc_wire_test_line(1, 4);
    com_open(1, 4);
    int64_t delivered = 0;
    for (auto _ : state) {
        testline_inject(line, stream.data(), stream.size());
        for (;;) {
            const uint8_t ch = READ();
            if (ch == NO_BYTE) continue;
            ++delivered;
            if (ch == END) break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["delivered_per_iteration"] = double(delivered) / double(state.iterations());
    com_close(4, 1);
    pc_reset();
}

std::string build(const char* const* pieces, size_t count, size_t size) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += pieces[i % count];
    return s + END;
}

// A colour change every few characters, as a host's menus send them.
void BM_HostGetcEscapes(benchmark::State& state) {
    static const char* const pieces[] = {"\x1b[1;33m", "Sector ", "\x1b[0m", "12", "\x1b[1;36;44m", " 345",
                                         "\x1b[2K", "\r\n", "\x1b[35m", "x"};
    read_stream<host_getc>(state, build(pieces, std::size(pieces), 6000));
}
BENCHMARK(BM_HostGetcEscapes)->UseRealTime();

// Near misses of the pause prompt, each pushed back and read again, between plain text.
void BM_HostGetcPausedNearMisses(benchmark::State& state) {
    static const char* const pieces[] = {"[Paws]", "text ", "[Pausf", "[pause]", "[09:41]", "[P", "au", "se",
                                         "[Pau\x1b[1;33msx", "]\r\n"};
    read_stream<host_getc_paused>(state, build(pieces, std::size(pieces), 6000));
}
BENCHMARK(BM_HostGetcPausedNearMisses)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
