// The window stack: framed, coloured windows laid over the screen, each saving what lies
// under it, addressed by id; the front window is the console's active text window.
#pragma once
#include <cstdint>
#include "list/list.h"
#include "screen/console.h"

struct WindowRecord {
    int16_t id;
    ConsoleState state;
    uint8_t* save_buffer;
};

extern List window_stack;

int16_t win_init(void);
int16_t win_open(int16_t left, int16_t top, int16_t right, int16_t bottom,
                 int16_t foreground, int16_t background);
int16_t win_close(int16_t id);
int16_t win_to_front(int16_t id);
int16_t win_title(int16_t id, const char* title);
void win_close_all(void);
int16_t win_exists(int16_t id);

// Inner operations.
int16_t win_next_id(void);
int16_t win_rect_ok(int16_t left, int16_t top, int16_t right, int16_t bottom);
void win_draw_frame(int16_t left, int16_t top, int16_t right, int16_t bottom);
uint8_t* win_save_rect(int16_t left, int16_t top, int16_t right, int16_t bottom);
int16_t win_swap(WindowRecord* record, List* list);
void win_activate(WindowRecord* record);

// Test hook: when set, the window stack's own allocations (records and save buffers) fail
// while it returns nonzero.
extern int (*win_alloc_fails)(void);
