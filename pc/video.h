// The virtual PC's colour text memory (80 x 25 cells of character and attribute), its
// cursor, and the BIOS video service functions 6, 8 and 9 on page 0, as the program and the
// display use them: the current machine's (pc/videomem.h).
#pragma once
#include <cstdint>

constexpr int VIDEO_COLUMNS = 80;
constexpr int VIDEO_ROWS = 25;
constexpr int VIDEO_CELLS = VIDEO_COLUMNS * VIDEO_ROWS;
constexpr uint16_t VIDEO_POWER_ON_CELL = 0x0720;   // a blank in light grey on black

// A cell is character (code page 437) in the low byte, attribute in the high byte,
// as in B800:0000. index = row * 80 + column, both 0-based.
uint16_t pc_video_read(int index);
void pc_video_write(int index, uint16_t cell);
// `count` cells from `index` on, as that many pc_video_write calls would leave them (cells that
// fall outside the screen are skipped), but with one change for the generation and the watcher.
void pc_video_write_cells(int index, const uint16_t* cells, int count);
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
