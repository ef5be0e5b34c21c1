// The window stack. Every window keeps the cells that lie under its frame; the front window is
// the console's active text window. Raising a covered window lifts the windows above it off one
// by one (each lift exchanges the screen under the front window with its buffer, which is exact
// because the front window shows only itself) and puts them back in order with the target last.
#include "screen/window.h"

#include <cstdlib>
#include <cstring>

#include "pc/video.h"

List window_stack;
int (*win_alloc_fails)(void) = nullptr;

namespace {

void* win_alloc(size_t bytes) {
    if (win_alloc_fails != nullptr && win_alloc_fails() != 0) return nullptr;
    return std::malloc(bytes);
}

void win_free_record(WindowRecord* record) {
    if (record == nullptr) return;
    std::free(record->save_buffer);
    std::free(record);
}

// Frees every record still on `list` (windows that can no longer be reached after a failed raise).
void win_free_list(List* list) {
    while (list->count > 0) win_free_record(static_cast<WindowRecord*>(list_pop(list)));
}

WindowRecord* win_front(void) {
    return static_cast<WindowRecord*>(list_at(&window_stack, window_stack.count));
}

// The frame rectangle of a window: its interior widened by one cell on every side.
void win_frame_of(const WindowRecord* record, int16_t* left, int16_t* top, int16_t* right,
                  int16_t* bottom) {
    *left = static_cast<int16_t>(record->state.left - 1);
    *top = static_cast<int16_t>(record->state.top - 1);
    *right = static_cast<int16_t>(record->state.right + 1);
    *bottom = static_cast<int16_t>(record->state.bottom + 1);
}

}  // namespace

int16_t win_init(void) {
    // A stack made before (tests make one per case) is let go first, screen untouched.
    win_free_list(&window_stack);
    list_init(&window_stack, nullptr);
    WindowRecord* base = static_cast<WindowRecord*>(win_alloc(sizeof(WindowRecord)));
    if (base == nullptr) return 0;
    base->id = 0;
    con_get_state(&base->state);
    base->save_buffer = nullptr;
    if (list_append(&window_stack, base) == 0) {
        std::free(base);
        return 0;
    }
    return 1;
}

int16_t win_rect_ok(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    ConsoleState state;
    con_get_state(&state);
    return left < right && top < bottom && left >= 1 && top >= 1 &&
           right <= state.screen_columns && bottom <= state.screen_rows;
}

int16_t win_open(int16_t left, int16_t top, int16_t right, int16_t bottom,
                 int16_t foreground, int16_t background) {
    if (window_stack.count < 1) return 0;
    if (win_rect_ok(left, top, right, bottom) == 0) return 0;
    // A frame needs at least one interior cell to become the text window.
    if (right - left < 2 || bottom - top < 2) return 0;

    con_get_state(&win_front()->state);

    WindowRecord* record = static_cast<WindowRecord*>(win_alloc(sizeof(WindowRecord)));
    if (record == nullptr) return 0;
    record->save_buffer = win_save_rect(left, top, right, bottom);
    if (record->save_buffer == nullptr) {
        std::free(record);
        return 0;
    }

    con_set_foreground(foreground);
    con_set_background(background);
    ConsoleState screen;
    con_get_state(&screen);
    con_window(1, 1, screen.screen_columns, screen.screen_rows);
    win_draw_frame(left, top, right, bottom);
    con_window(static_cast<int16_t>(left + 1), static_cast<int16_t>(top + 1),
               static_cast<int16_t>(right - 1), static_cast<int16_t>(bottom - 1));
    con_clear();

    con_get_state(&record->state);
    record->id = win_next_id();
    if (list_append(&window_stack, record) == 0) {
        // Left drawn, a window outside the stack would leave the console on an interior that no
        // record describes, and the next snapshot would give the front record a rectangle that
        // its save buffer does not fit. So the open is undone instead.
        con_restore_rect(left, top, right, bottom, record->save_buffer);
        win_free_record(record);
        win_activate(win_front());
        return 0;
    }
    return static_cast<int16_t>(window_stack.count - 1);
}

int16_t win_next_id(void) {
    for (int16_t id = 1;; id++) {
        bool taken = false;
        list_seek(&window_stack, 2);
        for (int16_t i = 1; i < window_stack.count; i++) {
            const WindowRecord* record = static_cast<const WindowRecord*>(list_current(&window_stack));
            if (record->id == id) {
                taken = true;
                break;
            }
            list_next(&window_stack);
        }
        if (!taken) return id;
    }
}

uint8_t* win_save_rect(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    size_t cells = static_cast<size_t>(right - left + 1) * static_cast<size_t>(bottom - top + 1);
    uint8_t* buffer = static_cast<uint8_t*>(win_alloc(cells * 2));
    if (buffer == nullptr) return nullptr;
    con_save_rect(left, top, right, bottom, buffer);
    return buffer;
}

void win_draw_frame(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    con_goto(left, top);
    con_putc(0xC9);
    con_goto(right, top);
    con_putc(0xBB);
    con_goto(left, bottom);
    con_putc(0xC8);
    // The bottom-right corner goes in through the BIOS, which leaves the cursor where it is:
    // writing it as a character into the screen's last cell would scroll the screen.
    con_goto(left, bottom);
    uint8_t attribute = static_cast<uint8_t>(pc_bios_read_char_attr() >> 8);
    con_goto(right, bottom);
    pc_bios_write_char_attr(0xBC, attribute, 1);
    for (int16_t x = static_cast<int16_t>(left + 1); x < right; x++) {
        con_goto(x, top);
        con_putc(0xCD);
        con_goto(x, bottom);
        con_putc(0xCD);
    }
    for (int16_t y = static_cast<int16_t>(top + 1); y < bottom; y++) {
        con_goto(left, y);
        con_putc(0xBA);
        con_goto(right, y);
        con_putc(0xBA);
    }
}

int16_t win_swap(WindowRecord* record, List* list) {
    int16_t left, top, right, bottom;
    win_frame_of(record, &left, &top, &right, &bottom);
    uint8_t* fresh = win_save_rect(left, top, right, bottom);
    if (fresh == nullptr) return 0;
    con_restore_rect(left, top, right, bottom, record->save_buffer);
    std::free(record->save_buffer);
    record->save_buffer = fresh;
    return list_append(list, record) != 0 ? 1 : 0;
}

void win_activate(WindowRecord* record) {
    con_window(record->state.left, record->state.top, record->state.right, record->state.bottom);
    con_goto(record->state.cursor_x, record->state.cursor_y);
    con_set_attribute(record->state.attribute);
}

int16_t win_exists(int16_t id) {
    if (id == 0) return 0;
    list_seek(&window_stack, 2);
    for (int16_t i = 1; i < window_stack.count; i++) {
        const WindowRecord* record = static_cast<const WindowRecord*>(list_current(&window_stack));
        if (record->id == id) return 1;
        list_next(&window_stack);
    }
    return 0;
}

// After a failed raise the windows off the stack stay drawn but are gone; the console moves to
// the stack's front window, so that it never works in an interior that no record on the stack
// describes (a later snapshot would give that record a rectangle its save buffer does not fit).
static int16_t win_raise_failed(WindowRecord* failed, WindowRecord* target, List* lifted) {
    win_free_record(failed);
    if (target != failed) win_free_record(target);
    win_free_list(lifted);
    win_activate(win_front());
    return 0;
}

int16_t win_to_front(int16_t id) {
    if (win_exists(id) == 0) return 0;
    if (win_front()->id == id) return 1;
    con_get_state(&win_front()->state);

    List lifted;
    list_init(&lifted, nullptr);
    WindowRecord* record;
    do {
        record = static_cast<WindowRecord*>(list_pop(&window_stack));
        if (win_swap(record, &lifted) == 0) return win_raise_failed(record, nullptr, &lifted);
    } while (record->id != id);

    WindowRecord* target = static_cast<WindowRecord*>(list_pop(&lifted));
    while (lifted.count > 0) {
        record = static_cast<WindowRecord*>(list_pop(&lifted));
        if (win_swap(record, &window_stack) == 0) return win_raise_failed(record, target, &lifted);
    }
    if (win_swap(target, &window_stack) == 0) return win_raise_failed(target, target, &lifted);
    win_activate(target);
    return 1;
}

int16_t win_close(int16_t id) {
    if (win_to_front(id) == 0) return 0;
    WindowRecord* record = static_cast<WindowRecord*>(list_pop(&window_stack));
    int16_t left, top, right, bottom;
    win_frame_of(record, &left, &top, &right, &bottom);
    con_restore_rect(left, top, right, bottom, record->save_buffer);
    win_free_record(record);
    win_activate(win_front());
    return 1;
}

int16_t win_title(int16_t id, const char* title) {
    WindowRecord* front = win_front();
    if (front == nullptr) return 0;
    int16_t noted = front->id;
    if (win_to_front(id) == 0) return 0;
    WindowRecord* target = win_front();
    int16_t width = static_cast<int16_t>(target->state.right - target->state.left + 1);
    size_t length = std::strlen(title);
    if (static_cast<size_t>(width) < length) return 0;
    con_window(target->state.left, static_cast<int16_t>(target->state.top - 1),
               target->state.right, target->state.top);
    con_goto(static_cast<int16_t>(width / 2 - static_cast<int16_t>(length) / 2), 1);
    con_puts(title);
    win_activate(target);
    return win_to_front(noted) != 0 ? 1 : 0;
}

void win_close_all(void) {
    while (window_stack.count > 1) {
        if (win_close(win_front()->id) == 0) break;
    }
}
