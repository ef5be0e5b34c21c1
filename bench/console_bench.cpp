// Console output speed: one character at a time into a small window that scrolls all the time,
// the way a capture shows the host's bytes.
#include <benchmark/benchmark.h>

#include "pc/video.h"
#include "screen/console.h"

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

BENCHMARK_MAIN();
