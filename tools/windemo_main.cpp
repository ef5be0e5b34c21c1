// windemo: shows the window stack on the user's terminal through the real display: two
// overlapping titled windows with text, live key echo, then the terminal given back.
//
//   windemo [SECONDS [busy|status]]
//       waits for 'q' (or SECONDS, default 5), echoing each key in the front window, and
//       afterwards prints "windemo: display on|off, keys: ..." with every key code it read.
//       With "busy" it rewrites the front window without pause while it waits, as a capture
//       does, and ends its line with ", updates N". With "status" it shows the status
//       "windemo status 1" outside the screen; 's' shows the next number, 'c' clears it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pc/board.h"
#include "pc/keyboard.h"
#include "pc/linux/display/display.h"
#include "pc/video.h"
#include "screen/console.h"
#include "screen/window.h"

namespace {

const char USAGE[] =
    "Usage: windemo [SECONDS [busy|status]]\n"
    "Shows Varnox's display on this terminal without a host: two overlapping framed\n"
    "windows in colour, each key typed echoed with its PC key code, the bell, and the\n"
    "terminal given back afterwards. A tool for trying terminals and for the tests.\n"
    "\n"
    "  SECONDS  how long to wait for 'q' (default 5)\n"
    "  busy     rewrite the front window without pause, as a capture does\n"
    "  status   show a status line below the screen (or in the title); 's' shows\n"
    "           the next one, 'c' clears it\n"
    "\n"
    "Afterwards it prints \"windemo: display on|off, keys: ...\" with the codes it read.\n";

volatile sig_atomic_t stop_signal = 0;

extern "C" void on_signal(int sig) { stop_signal = sig; }

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

void open_windows() {
    win_open(5, 3, 50, 14, 15, 1);                 // bright white on blue
    win_title(1, " First window ");
    con_print("Window %d of %d, drawn in video memory.\r\n", 1, 2);
    con_puts("Its frame is code page 437 double lines.\r\n");

    win_open(30, 8, 75, 20, 14, 4);                // yellow on red, over the first one
    win_title(2, " Second window ");
    con_puts("Glyphs: \x01\x02\x03\x04\x05\x06 \xB0\xB1\xB2\xDB \xE0\xE1\xE3\r\n");
    con_set_attribute(0xCE);                       // blinking yellow on red
    con_puts("Blinking");
    con_set_attribute(0x4E);
    con_puts("\r\nPress keys; q ends.\r\n");
    con_putc(7);                                   // the bell
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const bool busy = argc > 2 && std::string(argv[2]) == "busy";
    const bool status = argc > 2 && std::string(argv[2]) == "status";
    catch_stop_signals();

    board_power_on();
    pc_video_fill(0x0720);
    pc_cursor_set(0, 0);
    con_init();
    win_init();
    const int shown = pc_display_start();
    open_windows();
    int statuses = 0;
    auto next_status = [&] {
        const std::string text = "windemo status " + std::to_string(++statuses);
        pc_display_status(text.c_str());
    };
    if (status) next_status();

    std::string keys;
    bool extended = false;
    bool quit = false;
    long updates = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!quit && stop_signal == 0 && std::chrono::steady_clock::now() < deadline) {
        if (pc_key_pending() == 0) {
            if (busy) {
                con_print("update %d\r\n", static_cast<int>(++updates % 30000));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        const uint8_t key = pc_key_read();         // a key is waiting: this never blocks
        keys.append(" ").append(std::to_string(key));   // appended: GCC 12 -Wrestrict at -O3
        con_print("key %d\r\n", key);
        quit = !extended && key == 'q';
        if (status && !extended && key == 's') next_status();
        if (status && !extended && key == 'c') pc_display_status(nullptr);
        extended = !extended && key == 0;
    }

    win_close_all();
    pc_display_stop();
    std::printf("windemo: display %s, keys:%s", shown ? "on" : "off",
                keys.empty() ? " none" : keys.c_str());
    if (busy) std::printf(", updates %ld", updates);
    std::printf("\n");
    return stop_signal != 0 ? 128 + stop_signal : 0;
}
