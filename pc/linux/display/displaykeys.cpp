// Key mapping of the display: curses key codes and typed characters to DOS key codes.
#include "pc/linux/display/displaykeys.h"

#include "pc/cp437.h"
#include "pc/keyboard.h"

namespace {

// Extended keys as the PC's keyboard gives them: 0, then the scan code.
int extended_scan_code(int key) {
    switch (key) {
        case KEY_UP: return 0x48;
        case KEY_DOWN: return 0x50;
        case KEY_LEFT: return 0x4B;
        case KEY_RIGHT: return 0x4D;
        case KEY_HOME: return 0x47;
        case KEY_END: return 0x4F;
        case KEY_PPAGE: return 0x49;
        case KEY_NPAGE: return 0x51;
        case KEY_IC: return 0x52;
        case KEY_DC: return 0x53;
        case KEY_BTAB: return 0x0F;
        case KEY_B2: return 0x4C;
        case KEY_F(11): return 0x85;
        case KEY_F(12): return 0x86;
        default: break;
    }
    if (key >= KEY_F(1) && key <= KEY_F(10)) return 0x3B + (key - KEY_F(1));
    // Shifted F1-F10, as the usual terminal descriptions number them (F13-F22).
    if (key >= KEY_F(13) && key <= KEY_F(22)) return 0x54 + (key - KEY_F(13));
    return -1;
}

}  // namespace

void display_push_typed(int status, wint_t value) {
    if (status == KEY_CODE_YES) {
        const int key = static_cast<int>(value);
        if (key == KEY_ENTER) {
            pc_key_push(13);
        } else if (key == KEY_BACKSPACE) {
            pc_key_push(8);
        } else {
            const int scan = extended_scan_code(key);
            if (scan >= 0) {
                pc_key_push(0);
                pc_key_push(static_cast<uint8_t>(scan));
            }
        }
        return;
    }
    if (value == L'\r' || value == L'\n') {
        pc_key_push(13);
    } else if (value == 0x7F || value == 0x08) {
        pc_key_push(8);
    } else if (value < 0x80) {
        pc_key_push(static_cast<uint8_t>(value));
    } else {
        // A letter typed on a modern keyboard becomes the PC's byte for it, when it has one.
        const int code = pc_cp437_from_unicode(static_cast<char32_t>(value));
        if (code >= 0x80) pc_key_push(static_cast<uint8_t>(code));
    }
}

void display_read_keys(void) {
    wint_t value = 0;
    for (;;) {
        const int status = wget_wch(stdscr, &value);
        if (status == ERR) return;
        if (status == KEY_CODE_YES && value == KEY_RESIZE) continue;
        display_push_typed(status, value);
    }
}
