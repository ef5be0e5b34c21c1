// Video memory read by another thread (as the display does) while the main line writes through
// the console, a character or a run at a time: every cell read is whole, the generation never
// goes backwards, and the reader really read while the writes went on (the screen changed under
// some of its passes).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pc/board.h"
#include "pc/video.h"
#include "screen/console.h"

// The machine these draw on, powered on before the first of them runs.
static const bool machine_powered_on = (board_power_on(), true);

TEST(VideoConcurrency, ReaderSeesWholeCellsWhileTheConsoleScrolls) {
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    con_init();
    con_window(11, 6, 50, 15);
    con_set_attribute(0x1E);

    std::atomic<bool> done{false};
    std::atomic<int> bad_cells{0};
    std::atomic<int> backwards{0};
    std::atomic<int> passes{0};
    std::atomic<int> changed_under_pass{0};   // passes during which the console wrote
    std::thread reader([&] {
        uint32_t last = 0;
        while (!done.load()) {
            uint32_t generation = pc_video_generation();
            if (generation < last) backwards++;
            last = generation;
            for (int i = 0; i < VIDEO_CELLS; i++) {
                uint16_t cell = pc_video_read(i);
                if (cell != 0x0720 && cell != 0x1E41 && cell != 0x1E42 && cell != 0x1E20) bad_cells++;
            }
            int column, row;
            pc_cursor_get(&column, &row);
            if (column < 0 || column >= VIDEO_COLUMNS || row < 0 || row >= VIDEO_ROWS) bad_cells++;
            if (pc_video_generation() != generation) changed_under_pass++;
            passes++;
        }
    });
    uint32_t before = pc_video_generation();
    // The writes start once the reader runs, and go on until it has read during them a few
    // times (or far past what that takes).
    for (int spins = 0; passes.load() == 0 && spins < 100000000; ++spins) std::this_thread::yield();
    // Single characters, and now and then a run that goes to video memory in one write.
    for (int i = 0; i < 20000 || (changed_under_pass.load() < 3 && i < 20000000); i++) {
        con_putc(i % 3 == 0 ? 'A' : 'B');
        static constexpr char RUN[] = "BA AB\r\nABBA BAAB AB";
        if (i % 16 == 0) con_write(RUN, sizeof RUN - 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad_cells.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GE(changed_under_pass.load(), 3) << "the reader must read while the console writes";
    EXPECT_NE(pc_video_generation(), before);
    EXPECT_EQ(pc_video_read(14 * 80 + 49) >> 8, 0x1E);
}
