// The virtual PC's monitor and keyboard on the user's terminal: taking the terminal, starting
// the display thread (displayframe.cpp) that owns it from then on, and giving the terminal back
// exactly as it was found. The main line only writes video memory (atomics) and reads the key
// buffer, so a slow or stopped terminal never holds it up.
#include "pc/linux/display/display.h"

#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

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
#include <vector>

#include "pc/keyboard.h"
#include "pc/linux/display/cursesw.h"
#include "pc/linux/display/displaycell.h"
#include "pc/linux/display/displaystate.h"
#include "pc/linux/login/userterm.h"
#include "pc/linux/common/shown.h"
#include "pc/video.h"

Display display;
StatusBox status_box;
std::atomic<bool> display_stopping{false};
std::atomic<int> suspend_requested{0};
std::atomic<int> resize_signalled{0};

void display_wake(void) { wakepipe_poke(&display.wake); }

namespace {

constexpr int ESCAPE_DELAY_MS = 25;       // a lone ESC key versus the start of a key sequence
constexpr auto STOP_WAIT = std::chrono::milliseconds(250);     // for the last frame and endwin
constexpr auto STOP_RESCUE = std::chrono::milliseconds(2000);  // for a terminal that takes nothing

// The signals newterm() would take over; they are put back as they were right after it.
constexpr int CURSES_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP,
                                  SIGWINCH, SIGCONT, SIGTTIN, SIGTTOU};
constexpr int CURSES_SIGNAL_COUNT = sizeof(CURSES_SIGNALS) / sizeof(CURSES_SIGNALS[0]);

std::atomic<int> display_active{0};

// The lines held back while the display runs (main line only).
std::vector<std::string> held_lines;

void print_held_lines() {
    for (const std::string& line : held_lines) std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    held_lines.clear();
}

static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void display_on_tstp(int) {
    int saved_errno = errno;
    suspend_requested.store(1);
    display_wake();
    errno = saved_errno;
}

// The terminal was resized: the thread asks it for its size when it wakes.
extern "C" void display_on_winch(int) {
    int saved_errno = errno;
    resize_signalled.store(1);
    display_wake();
    errno = saved_errno;
}

bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(display.finish_mutex);
    return display.finish_signal.wait_for(lock, limit, [] { return display.finished; });
}

void restore_locale() {
    if (!display.saved_ctype.empty()) std::setlocale(LC_CTYPE, display.saved_ctype.c_str());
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
        wakepipe_close(&display.wake);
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
    if (!wakepipe_open(&display.wake)) {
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
        // Curses has no usable description of the terminal: say so, or the windows would be
        // missing without a word of why.
        const char* term = std::getenv("TERM");
        std::fprintf(stderr,
                     "varnox: TERM %s is a terminal type this system has no usable description of; the run "
                     "goes on without the windows (headless)\n",
                     shown_quoted(term != nullptr ? term : "").c_str());
        std::fclose(tty);
        wakepipe_close(&display.wake);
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
    // A frame goes out whole, in one write: curses would otherwise look for typed keys (a poll)
    // every few lines, and, until it has once been ended and resumed, send what it has after
    // every cursor move. Keys are read between frames.
    typeahead(-1);
    endwin();
    wrefresh(stdscr);
    display.colours = display_init_colours();
    display.alternate_screen = !display_capability("smcup").empty();
    display.title_open.clear();
    display.title_close.clear();
    display.title_clear.clear();
    if (tigetflag("hs") > 0 && !display_capability("tsl").empty()) {
        const std::string to_status = display_capability("tsl");
        display.title_open = tiparm(to_status.c_str(), 0);
        display.title_close = display_capability("fsl");
        display.title_clear = display_capability("dsl");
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
    print_held_lines();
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

void pc_display_print_after(const char* line) {
    if (line == nullptr) return;
    if (display_active.load() == 0) {
        std::fputs(line, stderr);
        return;
    }
    if (static_cast<int>(held_lines.size()) < DISPLAY_HELD_LINES) held_lines.emplace_back(line);
}
