// Console output speed: one character at a time into a small window that scrolls all the time,
// through the format and the way a capture shows the host's bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "pc/board.h"
#include "pc/video.h"
#include "screen/console.h"

// The machine these draw on, powered on before the first of them runs.
static const bool machine_powered_on = (board_power_on(), true);

static void BM_PrintCharScrollingWindow(benchmark::State& state) {
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    con_init();
    con_window(2, 6, 79, 24);
    con_set_attribute(0x1E);
    con_clear();
    char ch = 'a';
    for (auto _ : state) {
        con_print("%c", ch);
        ch = ch == 'z' ? '\n' : (ch == '\n' ? 'a' : static_cast<char>(ch + 1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintCharScrollingWindow);

static void BM_PrintLineFeedScroll(benchmark::State& state) {
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    con_init();
    con_window(2, 6, 79, 24);
    con_goto(1, 19);
    for (auto _ : state) con_print("%c", '\n');  // every one scrolls the whole window
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintLineFeedScroll);

// Sector report lines in the sector capture's 35-column body window, a CR after every LF.
static std::string sector_report() {
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    con_init();
    con_window(22, 5, 56, 24);
    con_set_attribute(0x2E);
    con_clear();
    std::string report;
    for (int sector = 1; report.size() < 8000; sector++)
        report += std::to_string(sector) + "     12   345    6  7890   11\n";
    return report;
}

// Shown byte by byte through the format.
static void BM_PrintSectorReportLines(benchmark::State& state) {
    const std::string report = sector_report();
    for (auto _ : state) {
        for (char ch : report) {
            con_print("%c", ch);
            if (ch == '\n') con_print("%c", '\r');
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(report.size()));
}
BENCHMARK(BM_PrintSectorReportLines);

// Byte by byte without a format, as a capture shows bytes that come one at a time.
static void BM_PutcSectorReportLines(benchmark::State& state) {
    const std::string report = sector_report();
    for (auto _ : state) {
        for (char ch : report) {
            if (ch == '\n') {
                con_write("\n\r", 2);
            } else {
                con_putc(static_cast<uint8_t>(ch));
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(report.size()));
}
BENCHMARK(BM_PutcSectorReportLines);

// In runs of 256 bytes, as a capture shows the bytes it keeps while more wait in the ring.
static void BM_WriteSectorReportLines(benchmark::State& state) {
    const std::string report = sector_report();
    std::string shown;
    for (char ch : report) {
        shown += ch;
        if (ch == '\n') shown += '\r';
    }
    for (auto _ : state) {
        for (size_t at = 0; at < shown.size(); at += 256)
            con_write(shown.data() + at, std::min<size_t>(256, shown.size() - at));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(report.size()));
}
BENCHMARK(BM_WriteSectorReportLines);

BENCHMARK_MAIN();
