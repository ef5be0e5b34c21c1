// The serial driver on the virtual PC: how fast bytes go from an unpaced test line through
// the receive interrupt into the ring and out of com_getc, and how long com_putc's counted
// time-out takes with the bus's read cost on.
#include <benchmark/benchmark.h>

#include <vector>

#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "pc/testline.h"
#include "serial/com.h"

namespace {

// Bytes through the handler: the ring is read dry, then an empty poll lets the next batch in.
void BM_ReceiveThroughTheRing(benchmark::State& state) {
    pc_reset();
    TestLine* line = pc_wire_test_line(1, 4);
    com_open(1, 4);
    std::vector<uint8_t> chunk(size_t(state.range(0)), 'x');
    for (auto _ : state) {
        testline_inject(line, chunk.data(), chunk.size());
        size_t got = 0;
        while (got < chunk.size()) {
            if (com_getc() != -1) ++got;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    com_close(4, 1);
    pc_reset();
}
BENCHMARK(BM_ReceiveThroughTheRing)->Arg(4096)->Arg(65536)->UseRealTime();

// Push-back as the pause matcher uses it: six bytes put back in front, then read again.
void BM_PushBackAndReread(benchmark::State& state) {
    pc_reset();
    pc_wire_test_line(1, 4);
    com_open(1, 4);
    int64_t sum = 0;
    for (auto _ : state) {
        for (int16_t ch = 'u'; ch >= 'P'; ch -= 5) com_ungetc(ch);
        for (int i = 0; i < 6; i++) sum += com_getc();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * 6);
    com_close(4, 1);
    pc_reset();
}
BENCHMARK(BM_PushBackAndReread)->UseRealTime();

// One com_putc that gives up: 65535 MSR reads at about a microsecond each.
void BM_PutcTimeOut(benchmark::State& state) {
    pc_reset();
    pc_set_bus_read_cost(1);
    TestLine* line = pc_wire_test_line(1, 4);
    com_open(1, 4);
    testline_set_cts(line, false);
    for (auto _ : state) benchmark::DoNotOptimize(com_putc('a'));
    com_close(4, 1);
    pc_reset();
}
BENCHMARK(BM_PutcTimeOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A poll of an empty ring while the host is silent: one turn of a waiting capture's loop.
void BM_EmptyPoll(benchmark::State& state) {
    pc_reset();
    pc_wire_test_line(1, 4);
    com_open(1, 4);
    for (auto _ : state) benchmark::DoNotOptimize(com_getc());
    com_close(4, 1);
    pc_reset();
}
BENCHMARK(BM_EmptyPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
