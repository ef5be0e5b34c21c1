// The window stack on headless video memory: opening and closing a capture's pair of windows,
// and raising a window that lies under others (every window above it swapped out and back).
#include <benchmark/benchmark.h>

#include "pc/board.h"
#include "pc/video.h"
#include "screen/console.h"
#include "screen/window.h"

// The machine these draw on, powered on before the first of them runs.
static const bool machine_powered_on = (board_power_on(), true);

namespace {

void fresh_stack() {
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    con_init();
    win_init();
}

// What every capture does around its exchange: header and body window, then close them all.
void BM_WindowOpenCloseAll(benchmark::State& state) {
    fresh_stack();
    for (auto _ : state) {
        win_open(1, 1, 80, 3, 15, 4);
        win_open(1, 4, 80, 25, 14, 0);
        win_close_all();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_WindowOpenCloseAll);

// Raising the bottom one of `range(0)` overlapping windows; it then lies on top, and the next
// raise takes the new bottom one.
void BM_WindowRaiseFromBottom(benchmark::State& state) {
    fresh_stack();
    const int count = int(state.range(0));
    for (int i = 0; i < count; i++) win_open(int16_t(1 + 2 * i), int16_t(1 + i), int16_t(50 + 2 * i), int16_t(15 + i), 15, 1);
    int16_t bottom = 1;
    for (auto _ : state) {
        win_to_front(bottom);
        bottom = int16_t(bottom % count + 1);
    }
    state.SetItemsProcessed(state.iterations());
    win_close_all();
}
BENCHMARK(BM_WindowRaiseFromBottom)->Arg(2)->Arg(6);

// Titling a window that lies under another: raise, write, raise the other again.
void BM_WindowTitle(benchmark::State& state) {
    fresh_stack();
    win_open(1, 1, 80, 3, 15, 4);
    win_open(1, 4, 80, 25, 14, 0);
    for (auto _ : state) win_title(1, " Port set-up ");
    state.SetItemsProcessed(state.iterations());
    win_close_all();
}
BENCHMARK(BM_WindowTitle);

}  // namespace

BENCHMARK_MAIN();
