// The status line is handed from the main line to the display thread while that thread draws:
// a child process with a pty as its controlling terminal starts the display, writes video
// memory and changes the status without pause, and the last status must reach the terminal,
// below the screen when the terminal has a row for it, else in its title. Run under
// ThreadSanitizer, this is where a race between the two would show.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pc/board.h"
#include "pc/keyboard.h"
#include "pc/linux/display/display.h"
#include "pc/video.h"

// The machine these draw on, powered on before the first of them runs.
static const bool machine_powered_on = (board_power_on(), true);

namespace {

using Clock = std::chrono::steady_clock;

// The child: the display on its controlling terminal, busy, until the parent types 'q'.
[[noreturn]] void run_child(int slave) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    setenv("TERM", "tmux-256color", 1);   // a terminal whose title can hold a status line
    setenv("LC_ALL", "C.UTF-8", 1);
    if (pc_display_start() != 1) _exit(3);
    for (int i = 0; i < 20000; ++i) {
        pc_video_write(i % (VIDEO_COLUMNS * VIDEO_ROWS), static_cast<uint16_t>(0x1F00 | ('a' + i % 26)));
        if (i % 7 == 0) {
            const std::string text = "status " + std::to_string(i);
            pc_display_status(i % 14 == 0 ? text.c_str() : nullptr);
        }
    }
    pc_display_status("last status of the run");
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    bool quit = false;
    while (!quit && Clock::now() < deadline) {
        if (pc_key_pending() != 0) {
            quit = pc_key_read() == 'q';
        } else {
            pc_display_status("last status of the run");   // the same text: nothing to redraw
        }
    }
    pc_display_stop();
    _exit(quit ? 0 : 4);
}

TEST(DisplayStatus, TheLastStatusReachesTheTerminalWhileTheDisplayDraws) {
    for (const unsigned short rows : {26, 25}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        int master = -1, slave = -1;
        winsize size{};
        size.ws_row = rows;
        size.ws_col = 80;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(master);
            run_child(slave);
        }
        close(slave);

        // Below the screen the text is drawn in the terminal; in the title it is framed by
        // the terminal's status-line sequences.
        const std::string wanted = rows > 25 ? "last status of the run" : "\x1b]0;last status of the run\x07";
        std::string output;
        bool seen = false;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!seen && Clock::now() < deadline) {
            pollfd ready{master, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<size_t>(n));
            seen = output.find(wanted) != std::string::npos;
        }
        ASSERT_EQ(write(master, "q", 1), 1);
        int status = 0;
        bool ended = false;
        const auto end_deadline = Clock::now() + std::chrono::seconds(30);
        while (!ended && Clock::now() < end_deadline) {
            ended = waitpid(child, &status, WNOHANG) == child;
            // Keep reading, so that the child's last frames and its goodbye never block.
            pollfd ready{master, POLLIN, 0};
            char buffer[4096];
            if (!ended && (poll(&ready, 1, 50) <= 0 || read(master, buffer, sizeof buffer) <= 0))
                poll(nullptr, 0, 20);
        }
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        close(master);
        EXPECT_TRUE(seen) << "the last status never reached the terminal; it got "
                          << output.size() << " bytes";
        ASSERT_TRUE(ended) << "the child did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

}  // namespace
