// Video memory's bulk moves and fills against a plain array doing the same: every alignment of
// start and length within a word, overlapping moves both ways, and ranges off the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pc/video.h"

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

TEST(VideoMemory, MoveCopiesLikeMemmoveForEveryAlignmentAndOverlap) {
    // Distances of whole rows (the console's scroll), of a few cells (no whole words) and of
    // overlapping ranges; starts and lengths cover every place in a word.
    for (int distance : {-80, 80, -160, -4, 4, -1, 1, -3, 6, -400}) {
        for (int from : {0, 1, 2, 3, 81, 162, 1203}) {
            for (int count : {1, 2, 3, 4, 5, 7, 8, 35, 77, 78, 80, 160}) {
                const int to = from + distance;
                if (to < 0 || to + count > VIDEO_CELLS || from + count > VIDEO_CELLS) continue;
                SCOPED_TRACE(testing::Message() << "to " << to << " from " << from << " count " << count);
                std::vector<uint16_t> want = numbered_screen();
                std::memmove(&want[size_t(to)], &want[size_t(from)], size_t(count) * sizeof(uint16_t));
                const uint32_t generation = pc_video_generation();
                pc_video_move(to, from, count);
                ASSERT_EQ(screen(), want);
                EXPECT_NE(pc_video_generation(), generation);
            }
        }
    }
}

TEST(VideoMemory, FillCellsWritesExactlyTheRange) {
    for (int index : {0, 1, 2, 3, 4, 81, 1999}) {
        for (int count : {1, 2, 3, 4, 5, 6, 9, 78, 80}) {
            if (index + count > VIDEO_CELLS) continue;
            SCOPED_TRACE(testing::Message() << "index " << index << " count " << count);
            std::vector<uint16_t> want = numbered_screen();
            std::fill_n(want.begin() + index, count, uint16_t(0x4E2A));
            pc_video_fill_cells(index, count, 0x4E2A);
            ASSERT_EQ(screen(), want);
        }
    }
}

TEST(VideoMemory, RangesOffTheScreenChangeNothing) {
    struct Move { int to, from, count; };
    for (Move m : {Move{-1, 0, 4}, Move{0, -2, 4}, Move{1997, 0, 4}, Move{0, 1997, 4}, Move{0, 4, 0},
                   Move{0, 4, -3}}) {
        SCOPED_TRACE(testing::Message() << "move " << m.to << " " << m.from << " " << m.count);
        const std::vector<uint16_t> want = numbered_screen();
        pc_video_move(m.to, m.from, m.count);
        EXPECT_EQ(screen(), want);
    }
    for (Move f : {Move{-1, 0, 3}, Move{1998, 0, 3}, Move{5, 0, 0}, Move{5, 0, -1}}) {
        SCOPED_TRACE(testing::Message() << "fill " << f.to << " " << f.count);
        const std::vector<uint16_t> want = numbered_screen();
        pc_video_fill_cells(f.to, f.count, 0x4E2A);
        EXPECT_EQ(screen(), want);
    }
}

}  // namespace
