// The virtual PC's monitor and keyboard on the user's terminal. One thread owns the terminal:
// it redraws the video memory when it has changed (at most 20 times a second), follows
// the terminal's size (told by SIGWINCH), rings the bell for beeps and turns typed keys into PC key codes. The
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

#include "pc/keyboard.h"
#include "pc/linux/cursesw.h"
#include "pc/linux/displaycell.h"
#include "pc/linux/displaykeys.h"
#include "pc/linux/userterm.h"
#include "pc/video.h"

namespace {

// 20 frames a second follow text as it comes; every frame costs a scan of the whole screen.
constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(50);
// An unchanged screen: the thread sleeps until video memory changes (it is woken), a key is
// typed, the terminal is resized (SIGWINCH wakes it), or this long passes.
constexpr int IDLE_POLL_MS = 5000;
constexpr int ESCAPE_DELAY_MS = 25;       // a lone ESC key versus the start of a key sequence
constexpr int BELLS_PER_FRAME = 4;        // more beeps between two frames ring this many times
constexpr auto STOP_WAIT = std::chrono::milliseconds(250);     // for the last frame and endwin
constexpr auto STOP_RESCUE = std::chrono::milliseconds(2000);  // for a terminal that takes nothing

// The signals newterm() would take over; they are put back as they were right after it.
constexpr int CURSES_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP,
                                  SIGWINCH, SIGCONT, SIGTTIN, SIGTTOU};
constexpr int CURSES_SIGNAL_COUNT = sizeof(CURSES_SIGNALS) / sizeof(CURSES_SIGNALS[0]);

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
    struct sigaction saved_winch {};
    bool winch_caught = false;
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

// The terminal was resized: the thread asks it for its size when it wakes.
extern "C" void display_on_winch(int) {
    int saved_errno = errno;
    display_wake();
    errno = saved_errno;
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
            cell_to_cchar(pc_video_read(row * VIDEO_COLUMNS + column), display.colours, display.unicode, &line[column]);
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

// Follows the terminal's size. The size is asked of the terminal each time round (SIGWINCH only
// wakes the thread), so no signal handler races the drawing.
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
            display_read_keys();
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
    if (display.winch_caught) sigaction(SIGWINCH, &display.saved_winch, nullptr);
    display.winch_caught = false;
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

// Takes the terminal `fd` as the screen: its stream, the wake-up pipe, the locale's character
// set and the curses screen. False, with everything released, when one cannot be had.
bool open_screen(int fd) {
    if (tcgetattr(fd, &display.saved_modes) != 0) {
        close(fd);
        return false;
    }
    FILE* tty = fdopen(fd, "r+");
    if (tty == nullptr) {
        close(fd);
        return false;
    }
    if (pipe2(display.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        display.wake_pipe[0] = display.wake_pipe[1] = -1;
        std::fclose(tty);
        return false;
    }
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    display.saved_ctype = ctype != nullptr ? ctype : "C";
    if (std::setlocale(LC_CTYPE, "") == nullptr) restore_locale();
    display.unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    // newterm() puts its own handlers on these signals; the machine keeps its own instead.
    struct sigaction before[CURSES_SIGNAL_COUNT];
    for (int i = 0; i < CURSES_SIGNAL_COUNT; ++i) sigaction(CURSES_SIGNALS[i], nullptr, &before[i]);
    SCREEN* screen = newterm(nullptr, tty, tty);
    for (int i = 0; i < CURSES_SIGNAL_COUNT; ++i) sigaction(CURSES_SIGNALS[i], &before[i], nullptr);
    if (screen == nullptr) {
        std::fclose(tty);
        close_wake_pipe();
        restore_locale();
        return false;
    }
    set_term(screen);
    display.fd = fd;
    display.tty = tty;
    display.screen = screen;
    return true;
}

// Key modes, colours, and what the terminal description offers for the screen and the status.
void set_up_screen() {
    // Keys one at a time without echo; Ctrl-C, Ctrl-Z and Ctrl-\ keep making their signals.
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(ESCAPE_DELAY_MS);
    display.colours = display_init_colours();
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
}

// Puts `handler` on `sig` when nobody else decided what the signal does (its action is the
// default); true when it did, with the old action in *saved.
bool catch_if_default(int sig, void (*handler)(int), struct sigaction* saved) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return false;
    struct sigaction on {};
    on.sa_handler = handler;
    sigemptyset(&on.sa_mask);
    on.sa_flags = SA_RESTART;
    return sigaction(sig, &on, saved) == 0;
}

// The thread takes no asynchronous signals: they reach the main line, which acts on them.
bool start_thread() {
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
    return started;
}

}  // namespace

int pc_display_start(void) {
    if (display.running) return 1;
    if (display.abandoned) return 0;
    const int fd = linux_open_user_terminal();
    if (fd < 0 || !open_screen(fd)) return 0;
    set_up_screen();
    // Ctrl-Z suspends cleanly and resizes wake the thread, unless somebody else already
    // decided what those signals do.
    display.tstp_caught = catch_if_default(SIGTSTP, display_on_tstp, &display.saved_tstp);
    display.winch_caught = catch_if_default(SIGWINCH, display_on_winch, &display.saved_winch);

    display.finished = false;
    display_stopping.store(false);
    suspend_requested.store(0);
    pc_keyboard_set_present(1);
    pc_video_set_watcher(display_wake);
    if (!start_thread()) {
        pc_keyboard_set_present(0);
        pc_video_set_watcher(nullptr);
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
