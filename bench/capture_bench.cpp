// Throughput of a filtered capture: a sector report goes from the line through the receive
// interrupt, host_getc, the class filter, the body window and the output file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "capture/capture.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "pc/testline.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/com.h"

namespace {

struct Report {
    TestLine* line;
    std::string bytes;
};

// The host answers 'I' with the whole report at once; it fits the ring, so nothing is lost.
void answer(uint8_t byte, void* context) {
    auto* report = static_cast<Report*>(context);
    if (byte == 'I') testline_inject(report->line, report->bytes.data(), report->bytes.size());
}

void BM_SectorCapture(benchmark::State& state) {
    std::string dir = (std::filesystem::temp_directory_path() / "varnox-bench-XXXXXX").string();
    if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) {
        state.SkipWithError("no temporary directory");
        return;
    }
    pc_reset();
    Report report{pc_wire_test_line(1, 4), "I\r\n"};
    while (report.bytes.size() < 8000) report.bytes += "\x1b[1;32m 1234  567 a 89\t0\r\n";
    report.bytes += ":";
    com_open(1, 4);
    con_init();
    win_init();
    testline_on_transmit(report.line, answer, &report);

    for (auto _ : state) capture_sectors("bench");

    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(report.bytes.size()));
    testline_on_transmit(report.line, nullptr, nullptr);
    com_close(4, 1);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SectorCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
