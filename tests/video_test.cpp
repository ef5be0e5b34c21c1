// Video memory's BIOS scroll (INT 10h function 6) against a plain array doing the same: windows
// starting and ending at every place in a word, one row to the whole window, and windows that
// leave the screen. A run of cells written at once against the same cells written one by one.
#include <gtest/gtest.h>

#include <vector>

#include "pc/board.h"
#include "pc/video.h"

// The machine these draw on, powered on before the first of them runs.
static const bool machine_powered_on = (board_power_on(), true);

namespace {

// A distinct value in every cell, so that a cell moved to the wrong place shows.
std::vector<uint16_t> numbered_screen() {
    std::vector<uint16_t> cells(VIDEO_CELLS);
    for (int i = 0; i < VIDEO_CELLS; i++) {
        cells[size_t(i)] = uint16_t(0x1000 + i);
        pc_video_write(i, cells[size_t(i)]);
    }
    return cells;
}

std::vector<uint16_t> screen() {
    std::vector<uint16_t> cells(VIDEO_CELLS);
    for (int i = 0; i < VIDEO_CELLS; i++) cells[size_t(i)] = pc_video_read(i);
    return cells;
}

// What the scroll must do, cell by cell.
void scroll_model(std::vector<uint16_t>& cells, int lines, uint8_t attribute, int left, int top, int right, int bottom) {
    const int height = bottom - top + 1;
    const int shift = lines == 0 || lines > height ? height : lines;
    for (int row = top; row <= bottom; row++) {
        for (int column = left; column <= right; column++) {
            cells[size_t(row * VIDEO_COLUMNS + column)] =
                row + shift <= bottom ? cells[size_t((row + shift) * VIDEO_COLUMNS + column)]
                                      : uint16_t(attribute << 8 | ' ');
        }
    }
}

TEST(VideoBiosScroll, MovesTheWindowUpAndBlanksTheRowsComingInForEveryPlaceInAWord) {
    struct Window { int left, right, top, bottom; };
    std::vector<Window> windows;
    for (int left : {0, 1, 2, 3, 4, 21})
        for (int width : {1, 2, 3, 4, 5, 7, 8, 16, 28, 35, 78, 80})
            if (left + width <= VIDEO_COLUMNS) windows.push_back({left, left + width - 1, 3, 23});
    windows.push_back({0, 79, 0, 24});
    windows.push_back({10, 12, 24, 24});   // one row: every scroll blanks it
    for (const Window& w : windows) {
        for (int lines : {1, 2, 20, 0, 30}) {
            SCOPED_TRACE(testing::Message() << "columns " << w.left << "-" << w.right << " rows " << w.top << "-"
                                            << w.bottom << " lines " << lines);
            std::vector<uint16_t> want = numbered_screen();
            scroll_model(want, lines, 0x2E, w.left, w.top, w.right, w.bottom);
            const uint32_t generation = pc_video_generation();
            pc_bios_scroll_up(uint8_t(lines), 0x2E, w.left, w.top, w.right, w.bottom);
            ASSERT_EQ(screen(), want);
            EXPECT_NE(pc_video_generation(), generation);
        }
    }
}

TEST(VideoBiosScroll, AWindowOffTheScreenChangesNothingAndTheCursorStays) {
    struct Window { int left, top, right, bottom; };
    pc_cursor_set(7, 9);
    for (Window w : {Window{-1, 0, 5, 5}, Window{0, -1, 5, 5}, Window{0, 0, 80, 5}, Window{0, 0, 5, 25},
                     Window{6, 0, 5, 5}, Window{0, 6, 5, 5}}) {
        SCOPED_TRACE(testing::Message() << w.left << " " << w.top << " " << w.right << " " << w.bottom);
        const std::vector<uint16_t> want = numbered_screen();
        pc_bios_scroll_up(1, 0x2E, w.left, w.top, w.right, w.bottom);
        EXPECT_EQ(screen(), want);
    }
    pc_bios_scroll_up(1, 0x2E, 0, 0, 79, 24);
    int column = 0, row = 0;
    pc_cursor_get(&column, &row);
    EXPECT_EQ(column, 7);
    EXPECT_EQ(row, 9);
}

TEST(VideoWriteCells, LeavesMemoryAsCellByCellWritesWouldFromEveryPlaceInAWordToTheScreenEnds) {
    struct Run { int index, count; };
    std::vector<Run> runs;
    for (int start : {0, 1, 2, 3, 4, 5, 77, 78, 79, 80, 81, 160 + 3})
        for (int count : {1, 2, 3, 4, 5, 7, 8, 9, 80, 81, 83})
            runs.push_back({start, count});
    // Up to, across and past the screen's last cell, and in from before its first.
    for (int count : {1, 2, 4, 5, 80, 200}) runs.push_back({VIDEO_CELLS - count, count});
    for (int start : {VIDEO_CELLS - 3, VIDEO_CELLS - 1, VIDEO_CELLS, -1, -3, -4, -5, -80})
        for (int count : {1, 3, 4, 6, 85}) runs.push_back({start, count});
    std::vector<uint16_t> text(200);
    for (size_t i = 0; i < text.size(); i++) text[i] = uint16_t(0x4E00 | ('!' + i % 90));
    for (const Run& run : runs) {
        SCOPED_TRACE(testing::Message() << "index " << run.index << " count " << run.count);
        numbered_screen();
        for (int i = 0; i < run.count; i++) pc_video_write(run.index + i, text[size_t(i)]);
        const std::vector<uint16_t> want = screen();
        const std::vector<uint16_t> before = numbered_screen();
        const uint32_t generation = pc_video_generation();
        pc_video_write_cells(run.index, text.data(), run.count);
        ASSERT_EQ(screen(), want);
        // The generation changes when a cell was written, and only then.
        EXPECT_EQ(pc_video_generation() != generation, want != before);
    }
}

int wakes = 0;
void count_wake() { wakes++; }

TEST(VideoWriteCells, TellsTheDisplayOnceAndNothingForAnEmptyRun) {
    const uint16_t cells[] = {0x1741, 0x1742, 0x1743, 0x1744, 0x1745, 0x1746};
    pc_video_set_watcher(count_wake);
    wakes = 0;
    pc_video_arm_watch();
    uint32_t generation = pc_video_generation();
    pc_video_write_cells(VIDEO_COLUMNS - 3, cells, 6);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(pc_video_generation(), generation + 1);
    // Nothing written: no change, and the armed watch stays for the next one.
    pc_video_arm_watch();
    generation = pc_video_generation();
    pc_video_write_cells(5, cells, 0);
    pc_video_write_cells(5, cells, -2);
    pc_video_write_cells(VIDEO_CELLS, cells, 6);
    pc_video_write_cells(-6, cells, 6);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(pc_video_generation(), generation);
    pc_video_write_cells(-5, cells, 6);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(pc_video_read(0), 0x1746);
    pc_video_set_watcher(nullptr);
}

}  // namespace
