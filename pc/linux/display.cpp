// The virtual PC's monitor and keyboard on the user's terminal. One thread owns the terminal:
// it redraws the video memory when it has changed (at most about 60 times a second), follows
// the terminal's size, rings the bell for beeps and turns typed keys into PC key codes. The
// main line only writes video memory (atomics) and reads the key buffer, so a slow or stopped
// terminal never holds it up.
#include "pc/linux/display.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

// The wide-character curses: the build finds its header (pkg-config or CMake's Curses module).
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

#include "pc/cp437.h"
#include "pc/keyboard.h"
#include "pc/video.h"

namespace {

// 20 frames a second follow text as it comes; every frame costs a scan of the whole screen.
constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(50);
// An unchanged screen: the thread sleeps until video memory changes (it is woken), a key is
// typed, or this long passes (resizes are noticed then).
constexpr int IDLE_POLL_MS = 200;
constexpr int ESCAPE_DELAY_MS = 25;       // a lone ESC key versus the start of a key sequence
constexpr int BELLS_PER_FRAME = 4;        // more beeps between two frames ring this many times
constexpr auto STOP_WAIT = std::chrono::milliseconds(250);     // for the last frame and endwin
constexpr auto STOP_RESCUE = std::chrono::milliseconds(2000);  // for a terminal that takes nothing

// The signals newterm() would take over; they are put back as they were right after it.
constexpr int CURSES_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP,
                                  SIGWINCH, SIGCONT, SIGTTIN, SIGTTOU};
constexpr int CURSES_SIGNAL_COUNT = sizeof(CURSES_SIGNALS) / sizeof(CURSES_SIGNALS[0]);

// PC colour number (0-7) to terminal colour number.
constexpr short PC_TO_CURSES[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

enum class ColourMode {
    SIXTEEN,   // 16 foregrounds as colours 0-15, 8 backgrounds: pair = 1 + 16 * bg + fg
    EIGHT,     // 8 colours, bright foregrounds in bold (see EIGHT_INKS)
    NONE,      // no colours: bright in bold, a coloured background in reverse
};

// How bright each PC colour looks on a colour monitor (0-255, 0.299 R + 0.587 G + 0.114 B of
// the usual palette: 0xAA for a colour's full, 0x55 for a bright colour's added component).
constexpr int PC_LUMINANCE[16] = {0, 19, 100, 119, 51, 70, 101, 170,
                                  85, 104, 185, 204, 136, 155, 235, 255};
// Foreground and background closer than this in brightness are hard to tell apart.
constexpr int MIN_CONTRAST = 80;

// What an 8-colour terminal draws a PC foreground with: a colour (PC numbering) and bold,
// which such terminals show as the colour's bright shade.
struct Ink {
    int colour;
    bool bold;
};

// A bright foreground is its base colour in bold, except on its own base colour as background
// (bright white on light grey, yellow on brown): the terminal would draw the foreground in
// the background's own colour, and a PC shows those perfectly readably. Such a foreground is
// drawn in the grey nearest to its brightness that still stands out from the background:
// light grey, white (grey in bold), dark grey (black in bold) or black.
constexpr Ink eight_colour_ink(int fg, int bg) {
    const Ink base{fg & 7, (fg & 8) != 0};
    if ((fg & 7) != bg || fg == bg) return base;
    constexpr Ink GREYS[4] = {{0, false}, {0, true}, {7, false}, {7, true}};
    constexpr int GREY_LUMINANCE[4] = {0, 85, 170, 255};
    Ink best = base;
    int best_distance = 1000;
    for (int g = 0; g < 4; ++g) {
        if (GREYS[g].colour == bg) continue;
        const int contrast = GREY_LUMINANCE[g] - PC_LUMINANCE[bg];
        if (contrast < MIN_CONTRAST && -contrast < MIN_CONTRAST) continue;
        const int distance = GREY_LUMINANCE[g] > PC_LUMINANCE[fg] ? GREY_LUMINANCE[g] - PC_LUMINANCE[fg]
                                                                   : PC_LUMINANCE[fg] - GREY_LUMINANCE[g];
        if (distance < best_distance) {
            best = GREYS[g];
            best_distance = distance;
        }
    }
    return best;
}

struct EightInks {
    Ink ink[16][8];
    constexpr EightInks() : ink{} {
        for (int fg = 0; fg < 16; ++fg)
            for (int bg = 0; bg < 8; ++bg) ink[fg][bg] = eight_colour_ink(fg, bg);
    }
};
constexpr EightInks EIGHT_INKS;

// Every foreground that is not its background's own colour stays visible.
static_assert([] {
    for (int fg = 0; fg < 16; ++fg)
        for (int bg = 0; bg < 8; ++bg)
            if (fg != bg && EIGHT_INKS.ink[fg][bg].colour == bg) return false;
    return true;
}());

struct Display {
    int fd = -1;
    FILE* tty = nullptr;
    SCREEN* screen = nullptr;
    termios saved_modes{};
    std::string saved_ctype;
    bool unicode = true;
    ColourMode colours = ColourMode::NONE;
    int wake_pipe[2] = {-1, -1};
    struct sigaction saved_tstp {};
    bool tstp_caught = false;
    std::thread thread;
    std::mutex finish_mutex;
    std::condition_variable finish_signal;
    bool finished = false;            // under finish_mutex
    bool running = false;             // main line only
    bool abandoned = false;           // a thread stuck in a write was left behind
    bool alternate_screen = false;    // the terminal keeps the user's screen apart from ours
    std::string title_open, title_close, title_clear;   // the status line in the title ("" none)
};

// The status the main line hands over; the display thread shows it. `serial` tells the thread
// that the text has changed without taking the lock every round.
struct StatusBox {
    std::mutex mutex;
    std::string text;                 // under mutex
    std::atomic<uint32_t> serial{0};
};

Display display;
StatusBox status_box;
std::atomic<int> display_active{0};
std::atomic<bool> display_stopping{false};
std::atomic<int> suspend_requested{0};

static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void display_wake() {
    if (display.wake_pipe[1] < 0) return;
    const char byte = 1;
    ssize_t n = write(display.wake_pipe[1], &byte, 1);
    (void)n;   // a full pipe already holds a wake-up
}

extern "C" void display_on_tstp(int) {
    int saved_errno = errno;
    suspend_requested.store(1);
    display_wake();
    errno = saved_errno;
}

// ---- Drawing --------------------------------------------------------------------------------

// The colour pair of a terminal foreground and background (0-7) in EIGHT mode. 64
// combinations do not fit in the 63 pairs such terminals usually offer, but a foreground equal
// to its background shows nothing but background: those cells are drawn as blanks in a pair
// with that background.
short eight_colour_pair(int fg, int bg) {
    if (fg == bg) fg = (bg == 0) ? 1 : 0;
    return static_cast<short>(1 + bg * 7 + (fg < bg ? fg : fg - 1));
}

void display_init_colours() {
    display.colours = ColourMode::NONE;
    if (!has_colors() || start_color() == ERR) return;
    if (COLORS >= 16 && COLOR_PAIRS > 128) {
        display.colours = ColourMode::SIXTEEN;
        for (int bg = 0; bg < 8; ++bg)
            for (int fg = 0; fg < 16; ++fg)
                init_pair(static_cast<short>(1 + bg * 16 + fg),
                          static_cast<short>(PC_TO_CURSES[fg & 7] + (fg & 8)), PC_TO_CURSES[bg]);
    } else if (COLORS >= 8 && COLOR_PAIRS > 56) {
        display.colours = ColourMode::EIGHT;
        for (int bg = 0; bg < 8; ++bg)
            for (int fg = 0; fg < 8; ++fg)
                if (fg != bg) init_pair(eight_colour_pair(fg, bg), PC_TO_CURSES[fg], PC_TO_CURSES[bg]);
    }
}

// Without a Unicode locale: line drawing from the terminal's alternate character set, ASCII
// as it is, and '?' for the other glyphs.
chtype narrow_glyph(uint8_t ch) {
    if (ch >= 0x20 && ch < 0x7F) return ch;
    switch (ch) {
        case 0x00: case 0xFF: return ' ';
        case 0xB3: case 0xBA: return ACS_VLINE;
        case 0xC4: case 0xCD: return ACS_HLINE;
        case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
        case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
        case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
        case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
        case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
        case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
        case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
        case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
        case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
        case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
        case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
        default: return '?';
    }
}

void cell_to_cchar(uint16_t cell, cchar_t* out) {
    uint8_t ch = static_cast<uint8_t>(cell & 0xFF);
    const int fg = (cell >> 8) & 0x0F;
    const int bg = (cell >> 12) & 0x07;
    attr_t attrs = (cell & 0x8000) ? A_BLINK : A_NORMAL;
    short pair = 0;
    // Only a foreground that is the background's own colour shows nothing, as on a PC.
    if (fg == bg) ch = ' ';
    switch (display.colours) {
        case ColourMode::SIXTEEN:
            pair = static_cast<short>(1 + bg * 16 + fg);
            break;
        case ColourMode::EIGHT: {
            const Ink ink = EIGHT_INKS.ink[fg][bg];
            pair = eight_colour_pair(ink.colour, bg);
            if (ink.bold) attrs |= A_BOLD;
            break;
        }
        case ColourMode::NONE:
            if (fg & 8) attrs |= A_BOLD;
            if (bg != 0) attrs |= A_REVERSE;
            break;
    }
    wchar_t text[2] = {0, 0};
    if (display.unicode) {
        text[0] = static_cast<wchar_t>(pc_cp437_to_unicode(ch));
    } else {
        chtype glyph = narrow_glyph(ch);
        text[0] = static_cast<wchar_t>(glyph & A_CHARTEXT);
        attrs |= glyph & A_ATTRIBUTES;
    }
    setcchar(out, text, attrs, pair, nullptr);
}

// Where the status text is shown.
enum class StatusPlace { NOWHERE, ROW, TITLE };

struct Frame {
    int rows = 0, columns = 0;        // the terminal's size as last followed
    int cursor_visibility = -1;       // what curs_set was last given
    bool full = true;                 // the whole terminal must be repainted
    uint32_t status_serial = 0;       // the status box's serial last taken
    std::string status;               // the status text to show ("" none)
    StatusPlace status_place = StatusPlace::NOWHERE;   // where it is shown now
};

// A string capability of the terminal, or "" when it has none.
std::string capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return "";
    return value;
}

// Writes `bytes` straight to the terminal, after curses has flushed what it had.
void write_terminal(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(display.fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

// The terminal's title holding `text` ("" clears it). Control bytes never reach it.
void set_title(const std::string& text) {
    if (text.empty()) {
        write_terminal(display.title_clear);
        return;
    }
    std::string clean;
    for (char c : text) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
    write_terminal(display.title_open + clean + display.title_close);
}

// Where the status goes at this size: the row below the 80 x 25 screen when there is one
// (and the too-small note does not take it), else the title when the terminal has one.
StatusPlace status_place_for(const Frame& frame) {
    if (frame.status.empty()) return StatusPlace::NOWHERE;
    const bool too_small = frame.rows < VIDEO_ROWS || frame.columns < VIDEO_COLUMNS;
    if (frame.rows > VIDEO_ROWS + (too_small ? 1 : 0)) return StatusPlace::ROW;
    if (!display.title_open.empty()) return StatusPlace::TITLE;
    return StatusPlace::NOWHERE;
}

// Takes a new status from the main line, if there is one; true when it changed.
bool take_status(Frame& frame) {
    const uint32_t serial = status_box.serial.load();
    if (serial == frame.status_serial) return false;
    std::lock_guard<std::mutex> lock(status_box.mutex);
    frame.status_serial = status_box.serial.load();
    if (frame.status == status_box.text) return false;
    frame.status = status_box.text;
    return true;
}

void draw_frame(Frame& frame) {
    const int rows = frame.rows, columns = frame.columns;
    const bool too_small = rows < VIDEO_ROWS || columns < VIDEO_COLUMNS;
    const int shown_rows = std::min(VIDEO_ROWS, too_small ? rows - 1 : rows);
    const int shown_columns = std::min(VIDEO_COLUMNS, columns);
    if (frame.full) {
        werase(stdscr);
        clearok(curscr, TRUE);
        frame.full = false;
    }
    cchar_t line[VIDEO_COLUMNS];
    for (int row = 0; row < shown_rows; ++row) {
        for (int column = 0; column < shown_columns; ++column)
            cell_to_cchar(pc_video_read(row * VIDEO_COLUMNS + column), &line[column]);
        mvwadd_wchnstr(stdscr, row, 0, line, shown_columns);
    }
    if (too_small && rows > 0) {
        char note[128];
        std::snprintf(note, sizeof note, "Terminal too small (%d x %d): the screen is 80 x 25",
                      columns, rows);
        wattrset(stdscr, A_REVERSE);
        mvwaddnstr(stdscr, rows - 1, 0, note, columns);
        wattrset(stdscr, A_NORMAL);
        wclrtoeol(stdscr);
    }
    const StatusPlace place = status_place_for(frame);
    if (rows > VIDEO_ROWS && (place == StatusPlace::ROW || frame.status_place == StatusPlace::ROW)) {
        // The row below the screen: the status in reverse, or blank once it is cleared.
        wattrset(stdscr, A_NORMAL);
        wmove(stdscr, VIDEO_ROWS, 0);
        wclrtoeol(stdscr);
        if (place == StatusPlace::ROW) {
            wattrset(stdscr, A_REVERSE);
            mvwaddnstr(stdscr, VIDEO_ROWS, 0, frame.status.c_str(), columns);
            wattrset(stdscr, A_NORMAL);
        }
    }
    int cursor_column = 0, cursor_row = 0;
    pc_cursor_get(&cursor_column, &cursor_row);
    const int visible = (cursor_row < shown_rows && cursor_column < shown_columns) ? 1 : 0;
    if (visible) wmove(stdscr, cursor_row, cursor_column);
    if (visible != frame.cursor_visibility) {
        curs_set(visible);
        frame.cursor_visibility = visible;
    }
    wnoutrefresh(stdscr);
    doupdate();
    // The title is written once curses has sent what it had.
    if (place == StatusPlace::TITLE) {
        set_title(frame.status);
    } else if (frame.status_place == StatusPlace::TITLE) {
        set_title("");
    }
    frame.status_place = place;
}

// Follows the terminal's size. The size is asked of the terminal each time round instead of
// waiting for SIGWINCH, so no signal handler races the drawing.
void follow_size(Frame& frame) {
    winsize size{};
    if (ioctl(display.fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        if (frame.rows == 0) getmaxyx(stdscr, frame.rows, frame.columns);
        return;
    }
    if (size.ws_row != frame.rows || size.ws_col != frame.columns) {
        resizeterm(size.ws_row, size.ws_col);
        frame.rows = size.ws_row;
        frame.columns = size.ws_col;
        frame.full = true;
    }
}

// ---- Keys -----------------------------------------------------------------------------------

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

void push_typed(int status, wint_t value) {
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

void read_keys() {
    wint_t value = 0;
    for (;;) {
        const int status = wget_wch(stdscr, &value);
        if (status == ERR) return;
        if (status == KEY_CODE_YES && value == KEY_RESIZE) continue;
        push_typed(status, value);
    }
}

// ---- The display thread ---------------------------------------------------------------------

// Ctrl-Z: give the terminal back, stop, and take it again when continued.
void suspend(Frame& frame) {
    curs_set(1);
    endwin();
    kill(getpid(), SIGSTOP);
    frame.full = true;
    frame.cursor_visibility = -1;
}

void drain_wake_pipe() {
    char buffer[64];
    while (read(display.wake_pipe[0], buffer, sizeof buffer) > 0) {}
}

// beeps_rung: the beep count when the display started; beeps from then on ring the bell.
void display_thread_main(uint32_t beeps_rung) {
    using clock = std::chrono::steady_clock;
    Frame frame;
    uint32_t drawn_generation = pc_video_generation() - 1;   // the first round draws
    auto last_frame = clock::now() - FRAME_INTERVAL;
    bool terminal_gone = false;
    bool status_changed = false;

    while (!display_stopping.load()) {
        if (suspend_requested.exchange(0) != 0 && !terminal_gone) suspend(frame);
        if (!terminal_gone) {
            read_keys();
            follow_size(frame);
        }

        const uint32_t generation = pc_video_generation();
        const uint32_t beeps = pc_beep_count();
        const auto now = clock::now();
        if (take_status(frame)) status_changed = true;
        bool redraw_due = generation != drawn_generation || frame.full || status_changed;
        int wait_ms = IDLE_POLL_MS;
        if (!terminal_gone && redraw_due) {
            if (now - last_frame >= FRAME_INTERVAL) {
                drawn_generation = generation;
                if (beeps != beeps_rung) {
                    const uint32_t count = std::min<uint32_t>(beeps - beeps_rung, BELLS_PER_FRAME);
                    for (uint32_t i = 0; i < count; ++i) beep();
                    beeps_rung = beeps;
                }
                draw_frame(frame);
                status_changed = false;
                last_frame = now;
            } else {
                wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               FRAME_INTERVAL - (now - last_frame)).count()) + 1;
            }
        }

        if (wait_ms == IDLE_POLL_MS) {
            // Nothing to draw: be woken by the next change. A change made before the watch was
            // armed shows in the generation read after it.
            pc_video_arm_watch();
            if (pc_video_generation() != drawn_generation) wait_ms = 0;
        }
        pollfd watch[2] = {{display.wake_pipe[0], POLLIN, 0}, {display.fd, POLLIN, 0}};
        const int watched = terminal_gone ? 1 : 2;
        if (poll(watch, watched, wait_ms) > 0) {
            if (watch[0].revents & POLLIN) drain_wake_pipe();
            if (!terminal_gone && (watch[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // The terminal hung up: nothing more can be shown or typed there.
                terminal_gone = true;
                pc_keyboard_set_present(0);
            }
        }
    }

    if (!terminal_gone) {
        if (frame.status_place == StatusPlace::TITLE) set_title("");
        if (!display.alternate_screen) {
            // Nothing brings the user's screen back: leave it empty rather than showing the
            // last window, with the cursor on the last row for what is printed next.
            wattrset(stdscr, A_NORMAL);
            wclear(stdscr);
            wmove(stdscr, std::max(frame.rows, 1) - 1, 0);
            wrefresh(stdscr);
        }
        curs_set(1);
        endwin();
    }
    {
        std::lock_guard<std::mutex> lock(display.finish_mutex);
        display.finished = true;
    }
    display.finish_signal.notify_all();
}

bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(display.finish_mutex);
    return display.finish_signal.wait_for(lock, limit, [] { return display.finished; });
}

void restore_locale() {
    if (!display.saved_ctype.empty()) std::setlocale(LC_CTYPE, display.saved_ctype.c_str());
}

void close_wake_pipe() {
    for (int& end : display.wake_pipe) {
        if (end >= 0) close(end);
        end = -1;
    }
}

// Gives the terminal back as it was found. With `close_all` the screen, the terminal's
// stream and the wake-up pipe are released too (the display thread is gone by then).
void release_terminal(bool close_all) {
    tcsetattr(display.fd, TCSANOW, &display.saved_modes);
    if (display.tstp_caught) sigaction(SIGTSTP, &display.saved_tstp, nullptr);
    display.tstp_caught = false;
    if (close_all) {
        delscreen(display.screen);
        display.screen = nullptr;
        std::fclose(display.tty);
        display.tty = nullptr;
        display.fd = -1;
        close_wake_pipe();
    }
    restore_locale();
}

bool is_foreground(int fd) {
    const pid_t group = tcgetpgrp(fd);
    return group != -1 && group == getpgrp();
}

}  // namespace

int pc_display_start(void) {
    if (display.running) return 1;
    if (display.abandoned) return 0;
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) return 0;

    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    // A background job would be stopped by its first write to the terminal: run headless.
    if (!isatty(fd) || !is_foreground(fd) || tcgetattr(fd, &display.saved_modes) != 0) {
        close(fd);
        return 0;
    }
    FILE* tty = fdopen(fd, "r+");
    if (tty == nullptr) {
        close(fd);
        return 0;
    }
    if (pipe2(display.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        display.wake_pipe[0] = display.wake_pipe[1] = -1;
        std::fclose(tty);
        return 0;
    }

    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    display.saved_ctype = ctype != nullptr ? ctype : "C";
    if (std::setlocale(LC_CTYPE, "") == nullptr) restore_locale();
    display.unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    // newterm() puts its own handlers on these signals; the machine keeps its own instead,
    // and resizes are followed by asking the terminal.
    struct sigaction before[CURSES_SIGNAL_COUNT];
    for (int i = 0; i < CURSES_SIGNAL_COUNT; ++i) sigaction(CURSES_SIGNALS[i], nullptr, &before[i]);
    SCREEN* screen = newterm(nullptr, tty, tty);
    for (int i = 0; i < CURSES_SIGNAL_COUNT; ++i) sigaction(CURSES_SIGNALS[i], &before[i], nullptr);
    if (screen == nullptr) {
        std::fclose(tty);
        close_wake_pipe();
        restore_locale();
        return 0;
    }
    set_term(screen);
    display.fd = fd;
    display.tty = tty;
    display.screen = screen;

    // Keys one at a time without echo; Ctrl-C, Ctrl-Z and Ctrl-\ keep making their signals.
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(ESCAPE_DELAY_MS);
    display_init_colours();
    display.alternate_screen = !capability("smcup").empty();
    display.title_open.clear();
    display.title_close.clear();
    display.title_clear.clear();
    if (tigetflag("hs") > 0 && !capability("tsl").empty()) {
        const std::string to_status = capability("tsl");
        display.title_open = tiparm(to_status.c_str(), 0);
        display.title_close = capability("fsl");
        display.title_clear = capability("dsl");
        if (display.title_clear.empty()) display.title_clear = display.title_open + display.title_close;
    }

    display.tstp_caught = false;
    const struct sigaction* tstp_before = nullptr;
    for (int i = 0; i < CURSES_SIGNAL_COUNT; ++i)
        if (CURSES_SIGNALS[i] == SIGTSTP) tstp_before = &before[i];
    if (tstp_before != nullptr && tstp_before->sa_handler == SIG_DFL) {
        // Ctrl-Z suspends cleanly, unless somebody else already decided what it does.
        struct sigaction on_tstp {};
        on_tstp.sa_handler = display_on_tstp;
        sigemptyset(&on_tstp.sa_mask);
        on_tstp.sa_flags = SA_RESTART;
        display.tstp_caught = sigaction(SIGTSTP, &on_tstp, &display.saved_tstp) == 0;
    }

    display.finished = false;
    display_stopping.store(false);
    suspend_requested.store(0);
    pc_keyboard_set_present(1);
    pc_video_set_watcher(display_wake);

    // The thread takes no asynchronous signals: they reach the main line, which acts on them.
    sigset_t all, previous;
    sigfillset(&all);
    for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, sync);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    bool started = true;
    try {
        display.thread = std::thread(display_thread_main, pc_beep_count());
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        pc_keyboard_set_present(0);
        endwin();
        release_terminal(true);
        return 0;
    }

    // An exit() that skips the machine's power-off still gives the terminal back.
    static bool exit_hook = false;
    if (!exit_hook) exit_hook = std::atexit(pc_display_stop) == 0;

    display.running = true;
    display_active.store(1);
    return 1;
}

void pc_display_stop(void) {
    if (!display.running) return;
    display.running = false;
    pc_video_set_watcher(nullptr);   // the main line is here: no change can be under way
    pc_keyboard_set_present(0);
    display_stopping.store(true);
    display_wake();

    bool finished = wait_finished(STOP_WAIT);
    // The terminal does not take what is written (output stopped by Ctrl-S, nobody reading):
    // restart its output (off then on, which also lifts a Ctrl-S and wakes a blocked writer)
    // and throw away what waits, again and again, until the thread is through.
    const auto give_up = std::chrono::steady_clock::now() + STOP_RESCUE;
    while (!finished && std::chrono::steady_clock::now() < give_up) {
        tcflush(display.fd, TCOFLUSH);
        tcflow(display.fd, TCOOFF);
        tcflow(display.fd, TCOON);
        finished = wait_finished(std::chrono::milliseconds(20));
    }
    if (finished) {
        display.thread.join();
        release_terminal(true);
    } else {
        // Still stuck in a write: the thread, its screen and the terminal's descriptor are
        // left alone (the process is about to end); the terminal gets its modes back at least.
        display.thread.detach();
        display.abandoned = true;
        release_terminal(false);
    }
    display_active.store(0);
}

int pc_display_active(void) { return display_active.load(); }

void pc_display_status(const char* text) {
    {
        std::lock_guard<std::mutex> lock(status_box.mutex);
        status_box.text = text != nullptr ? text : "";
        status_box.serial.fetch_add(1);
    }
    if (display_active.load() != 0) display_wake();
}
