// Video memory read by another thread (as the display does) while the main line writes through
// the console: every cell read is whole, and the generation never goes backwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pc/video.h"
#include "screen/console.h"

TEST(VideoConcurrency, ReaderSeesWholeCellsWhileTheConsoleScrolls) {
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    con_init();
    con_window(11, 6, 50, 15);
    con_set_attribute(0x1E);

    std::atomic<bool> done{false};
    std::atomic<int> bad_cells{0};
    std::atomic<int> backwards{0};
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
        }
    });
    uint32_t before = pc_video_generation();
    for (int i = 0; i < 20000; i++) con_putc(i % 3 == 0 ? 'A' : 'B');
    done = true;
    reader.join();
    EXPECT_EQ(bad_cells.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_NE(pc_video_generation(), before);
    EXPECT_EQ(pc_video_read(14 * 80 + 49) >> 8, 0x1E);
}
