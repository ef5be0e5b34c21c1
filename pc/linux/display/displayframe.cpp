// The display thread: it redraws video memory when it has changed (at most 20 times a second),
// shows the status on the row below the screen or in the title, follows the terminal's size
// (on a terminal smaller than the screen it shows the part around the cursor, with a note),
// rings the bell for beeps and feeds typed keys to the key buffer; it sleeps while nothing
// changes until it is woken (a change, a key, a status, a resize, the stop).
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "pc/keyboard.h"
#include "pc/linux/display/displaykeys.h"
#include "pc/linux/display/displaystate.h"
#include "pc/linux/common/fdio.h"
#include "pc/linux/display/displayview.h"
#include "pc/video.h"

namespace {

// An unchanged screen: the thread sleeps until video memory changes (it is woken), a key is
// typed, the terminal is resized (SIGWINCH wakes it), or this long passes.
constexpr int IDLE_POLL_MS = 5000;
constexpr int BELLS_PER_FRAME = 4;        // more beeps between two frames ring this many times
// 20 frames a second follow text as it comes; every frame costs a scan of the whole screen.
constexpr auto DISPLAY_FRAME_INTERVAL = std::chrono::milliseconds(50);

// Where the status text is shown.
enum class StatusPlace { NOWHERE, ROW, TITLE };

// What the terminal was last given, so that an unchanged frame writes nothing.
struct Shown {
    uint16_t cells[VIDEO_CELLS] = {};
    int cursor_column = -1, cursor_row = -1;
};

struct Frame {
    int rows = 0, columns = 0;        // the terminal's size as last followed
    int cursor_visibility = -1;       // what curs_set was last given
    bool full = true;                 // the whole terminal must be repainted
    uint32_t status_serial = 0;       // the status box's serial last taken
    std::string status;               // the status text to show ("" none)
    StatusPlace status_place = StatusPlace::NOWHERE;   // where it is shown now
    std::string title;                // what the title holds now ("" none)
    Shown shown;                      // video memory and cursor as last drawn
    DisplayView drawn;                // the view they were drawn in (rows 0: none yet)
    // The cells' characters as curses draws them; made once the first frame has read the
    // screen, so that the thread's start takes no longer than it did before it had one.
    std::unique_ptr<CellCache> glyphs;
};

// Writes `bytes` straight to the terminal, after curses has flushed what it had.
void write_terminal(const std::string& bytes) {
    size_t done = 0;
    fd_write_all(display.fd, bytes.data(), bytes.size(), &done);   // a terminal gone takes nothing more
}

// The terminal's title holding `text` ("" clears it), written only when it changes. Control
// bytes never reach it.
void set_title(Frame& frame, const std::string& text) {
    std::string clean;
    for (char c : text) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
    if (clean == frame.title) return;
    frame.title = clean;
    write_terminal(clean.empty() ? display.title_clear : display.title_open + clean + display.title_close);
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

// Video memory and the cursor as they are now.
void read_screen(Shown* s) {
    for (int i = 0; i < VIDEO_CELLS; ++i) s->cells[i] = pc_video_read(i);
    pc_cursor_get(&s->cursor_column, &s->cursor_row);
}

bool same_screen(const Shown& a, const Shown& b) {
    return a.cursor_column == b.cursor_column && a.cursor_row == b.cursor_row &&
           std::equal(std::begin(a.cells), std::end(a.cells), std::begin(b.cells));
}

bool same_view(const DisplayView& a, const DisplayView& b) {
    return a.top == b.top && a.left == b.left && a.rows == b.rows && a.columns == b.columns &&
           a.note_row == b.note_row && a.note_in_title == b.note_in_title;
}

// Identical cells a changed run goes on over rather than ending: a call to curses and a cursor
// move for it cost more than a few cells that curses finds unchanged.
constexpr int RUN_GAP = 4;

// Hands `count` cells of a view row to curses, from terminal column 0: all of them when
// `before` is null, else only the runs that differ from `before`.
void draw_cells(CellCache* glyphs, int row, const uint16_t* cells, const uint16_t* before, int count) {
    cchar_t line[VIDEO_COLUMNS];
    int column = 0;
    while (column < count) {
        if (before != nullptr && cells[column] == before[column]) {
            ++column;
            continue;
        }
        int end = column + 1, same = 0;
        for (; end < count && (before == nullptr || same <= RUN_GAP); ++end)
            same = (before != nullptr && cells[end] == before[end]) ? same + 1 : 0;
        end -= same;
        for (int i = column; i < end; ++i) line[i] = cell_cache_get(glyphs, cells[i], display.colours, display.unicode);
        mvwadd_wchnstr(stdscr, row, column, line + column, end - column);
        column = end;
    }
}

// Draws the frame; false when nothing had changed since the last one, and nothing was written.
bool draw_frame(Frame& frame, bool status_changed) {
    Shown now;
    read_screen(&now);
    if (!frame.full && !status_changed && same_screen(now, frame.shown)) return false;
    const int rows = frame.rows, columns = frame.columns;
    const bool repaint = frame.full;
    if (frame.full) {
        werase(stdscr);
        clearok(curscr, TRUE);
        frame.full = false;
    }
    if (!frame.glyphs) frame.glyphs = std::make_unique<CellCache>();
    // The view follows from the screen as it is now and the terminal's size alone, so that a
    // frame that caught the screen half drawn leaves nothing behind in the next.
    const DisplayView view = display_view(now.cells, now.cursor_column, now.cursor_row, columns, rows,
                                          !display.title_open.empty());
    // In the view drawn last time, curses' window still holds the cells as they were: only
    // those that changed since are converted and handed to it. A new view is drawn whole.
    const bool whole = repaint || !same_view(view, frame.drawn);
    for (int row = 0; row < view.rows; ++row) {
        const int first = (view.top + row) * VIDEO_COLUMNS + view.left;
        draw_cells(frame.glyphs.get(), row, now.cells + first, whole ? nullptr : frame.shown.cells + first, view.columns);
    }
    if (view.note_row >= 0) {
        wattrset(stdscr, A_REVERSE);
        mvwaddnstr(stdscr, view.note_row, 0, view.note.c_str(), columns);
        wattrset(stdscr, A_NORMAL);
        if (view.note_row >= view.rows) wclrtoeol(stdscr);   // a row of its own, not one of the screen's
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
    const int cursor_row = now.cursor_row - view.top, cursor_column = now.cursor_column - view.left;
    const int visible =
        (cursor_row >= 0 && cursor_row < view.rows && cursor_column >= 0 && cursor_column < view.columns) ? 1 : 0;
    if (visible) wmove(stdscr, cursor_row, cursor_column);
    if (visible != frame.cursor_visibility) {
        curs_set(visible);
        frame.cursor_visibility = visible;
    }
    wnoutrefresh(stdscr);
    doupdate();
    // The title is written once curses has sent what it had: the status, the note, or both.
    std::string title = place == StatusPlace::TITLE ? frame.status : "";
    if (view.note_in_title) title = title.empty() ? view.note : title + " (" + view.note + ")";
    if (!display.title_open.empty()) set_title(frame, title);
    frame.status_place = place;
    frame.shown = now;
    frame.drawn = view;
    return true;
}

// Follows the terminal's size; true when it changed. The thread asks the terminal itself
// (SIGWINCH only wakes it and says so), so no signal handler races the drawing.
bool follow_size(Frame& frame) {
    winsize size{};
    if (ioctl(display.fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        if (frame.rows == 0) getmaxyx(stdscr, frame.rows, frame.columns);
        return false;
    }
    if (size.ws_row == frame.rows && size.ws_col == frame.columns) return false;
    resizeterm(size.ws_row, size.ws_col);
    frame.rows = size.ws_row;
    frame.columns = size.ws_col;
    frame.full = true;
    return true;
}

// ---- The display thread ---------------------------------------------------------------------

// Ctrl-Z: give the terminal back, stop, and take it again when continued.
void suspend(Frame& frame) {
    if (!frame.title.empty()) set_title(frame, "");   // shown again with the next frame
    curs_set(1);
    endwin();
    kill(getpid(), SIGSTOP);
    frame.full = true;
    frame.cursor_visibility = -1;
}

using DisplayClock = std::chrono::steady_clock;

// What the thread keeps from round to round.
struct Round {
    Frame frame;
    uint32_t drawn_generation = pc_video_generation() - 1;   // the first round draws
    DisplayClock::time_point last_frame = DisplayClock::now() - DISPLAY_FRAME_INTERVAL;
    uint32_t beeps_rung = 0;   // beeps up to this count have rung
    bool terminal_gone = false;
    bool status_changed = false;
    // Asking curses for keys and the terminal for its size are system calls: each is done in
    // the rounds that may find something, not in every frame's.
    bool keys_waiting = true;   // the terminal had input (or may have, after a stop or resize)
    bool size_unknown = true;   // the terminal may have another size
    bool winch_caught = display.winch_caught;   // our handler says when the size changes
};

// Milliseconds from `now` until a frame after the one begun at `last_frame` is due (rounded up).
int ms_until_due(DisplayClock::time_point last_frame, DisplayClock::time_point now) {
    const auto left = DISPLAY_FRAME_INTERVAL - (now - last_frame);
    return left.count() <= 0 ? 0 : int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
}

// Draws a frame when something changed and the last one is old enough. How long the thread
// may then sleep: until the next frame is due (after one is drawn as well: text that keeps
// coming is drawn with the next frame, so the changes made meanwhile need not wake the thread),
// or IDLE_POLL_MS when nothing waits to be drawn.
int draw_if_due(Round& r) {
    const uint32_t generation = pc_video_generation();
    const uint32_t beeps = pc_beep_count();
    const auto now = DisplayClock::now();
    if (take_status(r.frame)) r.status_changed = true;
    const bool redraw_due = generation != r.drawn_generation || r.frame.full || r.status_changed;
    if (r.terminal_gone || !redraw_due) return IDLE_POLL_MS;
    if (now - r.last_frame < DISPLAY_FRAME_INTERVAL) return ms_until_due(r.last_frame, now);
    r.drawn_generation = generation;
    if (beeps != r.beeps_rung) {
        const uint32_t count = std::min<uint32_t>(beeps - r.beeps_rung, BELLS_PER_FRAME);
        for (uint32_t i = 0; i < count; ++i) beep();
        r.beeps_rung = beeps;
    }
    const bool drawn = draw_frame(r.frame, r.status_changed);
    r.status_changed = false;
    if (!drawn) return IDLE_POLL_MS;
    r.last_frame = now;
    return ms_until_due(r.last_frame, DisplayClock::now());
}

// Sleeps until woken, a key, the terminal hanging up, or `wait_ms`.
void wait_for_change(Round& r, int wait_ms) {
    if (wait_ms == IDLE_POLL_MS) {
        // Nothing to draw: be woken by the next change. A change made before the watch was
        // armed shows in the generation read after it.
        pc_video_arm_watch();
        if (pc_video_generation() != r.drawn_generation) wait_ms = 0;
    }
    pollfd watch[2] = {{display.wake.read_end, POLLIN, 0}, {display.fd, POLLIN, 0}};
    const int watched = r.terminal_gone ? 1 : 2;
    if (poll(watch, watched, wait_ms) <= 0) return;
    if (watch[0].revents & POLLIN) wakepipe_drain(&display.wake);
    if (!r.terminal_gone && (watch[1].revents & POLLIN)) r.keys_waiting = true;
    if (!r.terminal_gone && (watch[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // The terminal hung up: nothing more can be shown or typed there.
        r.terminal_gone = true;
        pc_keyboard_set_present(0);
    }
}

// The thread's last words to the terminal, when it is still there.
void leave_terminal(Frame& frame) {
    if (!frame.title.empty()) set_title(frame, "");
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

}  // namespace

std::string display_capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return "";
    return value;
}

void display_thread_main(uint32_t beeps_rung) {
    Round r;
    r.beeps_rung = beeps_rung;
    while (!display_stopping.load()) {
        if (suspend_requested.exchange(0) != 0 && !r.terminal_gone) {
            suspend(r.frame);
            r.keys_waiting = r.size_unknown = true;
        }
        if (!r.terminal_gone) {
            if (r.keys_waiting) {
                r.keys_waiting = false;
                display_read_keys();
            }
            // Without our SIGWINCH handler nothing says the size changed: it is asked every round.
            if (resize_signalled.exchange(0) != 0 || !r.winch_caught) r.size_unknown = true;
            if (r.size_unknown) {
                r.size_unknown = false;
                // Curses keeps a KEY_RESIZE for the next read.
                if (follow_size(r.frame)) r.keys_waiting = true;
            }
        }
        wait_for_change(r, draw_if_due(r));
    }
    if (!r.terminal_gone) leave_terminal(r.frame);
    {
        std::lock_guard<std::mutex> lock(display.finish_mutex);
        display.finished = true;
    }
    display.finish_signal.notify_all();
}
