// The virtual PC's colour text memory (80 x 25 cells of character and attribute), its
// cursor, and the BIOS video service functions 8 and 9 on page 0.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

constexpr int VIDEO_COLUMNS = 80;
constexpr int VIDEO_ROWS = 25;
constexpr int VIDEO_CELLS = VIDEO_COLUMNS * VIDEO_ROWS;
constexpr uint16_t VIDEO_POWER_ON_CELL = 0x0720;   // a blank in light grey on black

// Video memory, one record of the machine. The main line writes, the display thread reads:
// the cells (four to a word), the cursor and the counters are atomics.
constexpr int VIDEO_CELLS_PER_WORD = 4;
constexpr int VIDEO_WORDS = VIDEO_CELLS / VIDEO_CELLS_PER_WORD;
struct VideoMemory {
    std::atomic<uint64_t> words[VIDEO_WORDS];
    std::atomic<int> cursor_column{0};
    std::atomic<int> cursor_row{0};
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> beeps{0};
    std::atomic<bool> watch_armed{false};   // the next change wakes the monitor

    // Every cell blank at power-on.
    constexpr VideoMemory() : VideoMemory(std::make_index_sequence<VIDEO_WORDS>{}) {}

private:
    static constexpr uint64_t blank_word() { return uint64_t{VIDEO_POWER_ON_CELL} * 0x0001000100010001u; }
    template <size_t... I>
    constexpr explicit VideoMemory(std::index_sequence<I...>) : words{((void)I, blank_word())...} {}
};
// The video memory the functions below work on: that of the machine being powered on.
void video_power_on(VideoMemory* video);

// A cell is character (code page 437) in the low byte, attribute in the high byte,
// as in B800:0000. index = row * 80 + column, both 0-based.
uint16_t pc_video_read(int index);
void pc_video_write(int index, uint16_t cell);
void pc_video_fill(uint16_t cell);                 // every cell (power-on: 0x0720)
uint32_t pc_video_generation(void);                // changes after every write or cursor move
// For a monitor that sleeps while nothing changes: after pc_video_arm_watch(), the next change
// calls `wake` once (on the main line; it must be quick, e.g. a pipe write). The monitor arms,
// looks at the generation again, then sleeps; its sleep stays bounded, since a change made just
// as it arms may come without a call. The watcher is the process's one monitor's: it stays
// over a power-on.
void pc_video_set_watcher(void (*wake)(void));
void pc_video_arm_watch(void);

void pc_cursor_set(int column, int row);           // 0-based screen position
void pc_cursor_get(int* column, int* row);

// INT 10h, page 0, at the cursor. Function 8: AL character, AH attribute.
uint16_t pc_bios_read_char_attr(void);
// Function 9: `count` copies of character and attribute from the cursor on; the cursor stays.
void pc_bios_write_char_attr(uint8_t ch, uint8_t attribute, uint16_t count);

// Function 6: scrolls the window of columns left..right and rows top..bottom (0-based,
// inclusive) up by `lines` rows; the rows that come in at the bottom are blanks in `attribute`.
// 0 lines (or more than the window has) blanks the whole window. The cursor stays. A window
// that does not lie on the screen changes nothing.
void pc_bios_scroll_up(uint8_t lines, uint8_t attribute, int left, int top, int right, int bottom);

void pc_beep(void);
uint32_t pc_beep_count(void);
