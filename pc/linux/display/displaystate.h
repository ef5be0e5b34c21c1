// The display's state, shared by the terminal's life (display.cpp) and the frame thread
// (displayframe.cpp). Internal to the display: the rest of the machine uses pc/linux/display.h.
#pragma once
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "pc/linux/display/cursesw.h"
#include "pc/linux/display/displaycell.h"
#include "pc/linux/common/wakepipe.h"

struct Display {
    int fd = -1;
    FILE* tty = nullptr;
    SCREEN* screen = nullptr;
    termios saved_modes{};
    std::string saved_ctype;
    bool unicode = true;
    ColourMode colours = ColourMode::NONE;
    WakePipe wake;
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

// The process's one display (its terminal, its thread) and the status handed to it.
extern Display display;
extern StatusBox status_box;
extern std::atomic<bool> display_stopping;
extern std::atomic<int> suspend_requested;
// Set by the SIGWINCH handler: the thread asks the terminal for its size in its next round.
extern std::atomic<int> resize_signalled;

// Wakes the display thread (from any thread or a signal handler: one pipe write).
void display_wake(void);
// A string capability of the terminal, or "" when it has none.
std::string display_capability(const char* name);
// The thread: draws, reads keys and follows the terminal until display_stopping; then gives
// the terminal back. beeps_rung: the beep count when the display started.
void display_thread_main(uint32_t beeps_rung);
