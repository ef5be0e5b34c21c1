// The virtual PC's colour text memory and cursor. The main line writes here while the display
// thread reads; every cell and the cursor are atomics (relaxed: a redraw only needs each cell
// whole, never a consistent snapshot), and the generation counter tells the display that
// something changed since its last look.
#include "pc/video.h"

#include <atomic>

namespace {

constexpr uint16_t VIDEO_POWER_ON_CELL = 0x0720;   // a blank in light grey on black

struct VideoMemory {
    std::atomic<uint16_t> cells[VIDEO_CELLS];
    std::atomic<int> cursor_column;
    std::atomic<int> cursor_row;
    std::atomic<uint32_t> generation;
    std::atomic<uint32_t> beeps;

    VideoMemory() : cursor_column(0), cursor_row(0), generation(0), beeps(0) {
        for (auto& cell : cells) cell.store(VIDEO_POWER_ON_CELL, std::memory_order_relaxed);
    }
};

VideoMemory& video() {
    static VideoMemory memory;
    return memory;
}

void video_changed() {
    video().generation.fetch_add(1, std::memory_order_release);
}

int video_clamp(int value, int limit) {
    if (value < 0) return 0;
    if (value >= limit) return limit - 1;
    return value;
}

int video_cursor_index() {
    return video().cursor_row.load(std::memory_order_relaxed) * VIDEO_COLUMNS +
           video().cursor_column.load(std::memory_order_relaxed);
}

}  // namespace

uint16_t pc_video_read(int index) {
    if (index < 0 || index >= VIDEO_CELLS) return 0;
    return video().cells[index].load(std::memory_order_relaxed);
}

void pc_video_write(int index, uint16_t cell) {
    if (index < 0 || index >= VIDEO_CELLS) return;
    video().cells[index].store(cell, std::memory_order_relaxed);
    video_changed();
}

void pc_video_fill(uint16_t cell) {
    for (auto& c : video().cells) c.store(cell, std::memory_order_relaxed);
    video_changed();
}

uint32_t pc_video_generation(void) {
    return video().generation.load(std::memory_order_acquire);
}

void pc_cursor_set(int column, int row) {
    video().cursor_column.store(video_clamp(column, VIDEO_COLUMNS), std::memory_order_relaxed);
    video().cursor_row.store(video_clamp(row, VIDEO_ROWS), std::memory_order_relaxed);
    video_changed();
}

void pc_cursor_get(int* column, int* row) {
    *column = video().cursor_column.load(std::memory_order_relaxed);
    *row = video().cursor_row.load(std::memory_order_relaxed);
}

uint16_t pc_bios_read_char_attr(void) {
    return pc_video_read(video_cursor_index());
}

void pc_bios_write_char_attr(uint8_t ch, uint8_t attribute, uint16_t count) {
    // The copies run on from the cursor along the rows; they stop at the end of the screen,
    // which never scrolls for them.
    const uint16_t cell = static_cast<uint16_t>(attribute << 8 | ch);
    int index = video_cursor_index();
    for (uint16_t i = 0; i < count && index < VIDEO_CELLS; i++, index++)
        video().cells[index].store(cell, std::memory_order_relaxed);
    video_changed();
}

void pc_beep(void) {
    video().beeps.fetch_add(1, std::memory_order_relaxed);
    video_changed();
}

uint32_t pc_beep_count(void) {
    return video().beeps.load(std::memory_order_relaxed);
}
