// The power switch of the virtual PC, and the log-in that comes before it: a network host (or
// a line wired with ",login") is logged in to on the connection the program then runs on,
// since such a connection cannot be left open by one program for the next.
#include "pc/power.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pc/board.h"
#include "pc/comport.h"
#include "pc/linux/display/display.h"
#include "pc/linux/halt.h"
#include "pc/linux/wiring.h"
#include "pc/linux/login/cmdhint.h"
#include "pc/linux/login/connectcmd.h"
#include "pc/linux/login/loginterm.h"
#include "pc/linux/login/userterm.h"
#include "pc/linux/common/shown.h"
#include "pc/machine.h"
#include "pc/timer.h"

namespace {

bool booted = false;
bool lines_held = false;
std::string boot_problem;
int headless = 0;   // pc_headless: powered on without a display

constexpr long SILENCE_LIMIT_S = 86400;

// VARNOX_SILENCE=SECONDS: how long the host may send nothing before the notice says so. Left as
// it is when unset; false, with boot_problem, for a value that is not such a number.
bool silence_from_environment() {
    const char* value = std::getenv("VARNOX_SILENCE");
    if (value == nullptr) return true;
    long seconds = 0;
    bool ok = value[0] != '\0';
    for (const char* c = value; ok && *c != '\0'; ++c) {
        ok = *c >= '0' && *c <= '9';
        if (ok) seconds = seconds * 10 + (*c - '0');
        ok = ok && seconds <= SILENCE_LIMIT_S;
    }
    if (!ok || seconds < 1) {
        boot_problem = "VARNOX_SILENCE value \"" + shown_text(value) + "\" is not a number of seconds from 1 to " +
                       std::to_string(SILENCE_LIMIT_S);
        return false;
    }
    pc_set_silence_length(pc_time_ns(seconds) * 1'000'000'000);
    return true;
}

// A stop signal ended a wait of the log-in: the abort handler acts on it and does not return.
[[noreturn]] void stop_for_signal() {
    linux_take_stop_signals();
    pc_check_abort();
    pc_abort(SIGTERM);   // the descriptor said a signal came; it was the last of them
}

std::string com_name(int16_t port) { return "COM" + std::to_string(port); }

// The log-in command on one port. False, with boot_problem, when it did not succeed.
bool run_login_command(int16_t port, Line& line, const std::string& command) {
    pc_com_log_in_secret(port, true);   // the transcript counts what it sends, never keeps it
    const ConnectResult r = connectcmd_run(line, command, linux_stop_signal_fd());
    pc_com_log_in_secret(port, false);
    if (r.stopped) stop_for_signal();
    if (r.lost) pc_abort(PC_ABORT_LINE_LOST);   // the host hung up during the log-in
    if (!r.ran) {
        boot_problem = "the log-in command (VARNOX_CONNECT) could not be run on " + com_name(port) + ": " + r.problem;
        return false;
    }
    // Bytes the command was given and left unread are the end of the log-in conversation (a
    // prompt's tail, say): dropped, so that the program begins with what the host sends next.
    // A tail such as "Command:" would otherwise be taken for the answer the program waits for.
    if (!r.unread.empty())
        pc_com_note(port, "the log-in command left " + std::to_string(r.unread.size()) +
                              " received byte(s) unread; they were dropped");
    if (r.status != 0) {
        pc_com_note(port, "the log-in command failed (exit status " + std::to_string(r.status) + ")");
        boot_problem = "the log-in command (VARNOX_CONNECT) failed on " + com_name(port) + " (exit status " +
                       std::to_string(r.status) + ")";
        if (r.status == 127) {
            const char* path = std::getenv("PATH");
            boot_problem += cmdhint_not_found(command, path ? path : "");
        }
        boot_problem += "; nothing was harvested";
        return false;
    }
    pc_com_note(port, "the log-in command succeeded: the program starts on this line");
    return true;
}

// The log-in terminal on one port; a stop ends the run through the abort handler.
bool run_login_terminal(int16_t port, Line& line, int tty) {
    std::string problem;
    pc_com_log_in_secret(port, true);   // what the user types is counted, never kept
    const LoginResult result = loginterm_run(line, tty, &problem, nullptr, linux_stop_signal_fd());
    pc_com_log_in_secret(port, false);
    switch (result) {
        case LoginResult::go_on:
            pc_com_note(port, "log-in terminal left with the hot key: the program starts on this line");
            return true;
        case LoginResult::stopped:
            linux_take_stop_signals();
            pc_check_abort();       // a signal came in while it ran
            pc_abort(SIGINT);       // Ctrl-C typed in it
        case LoginResult::lost:
            pc_abort(PC_ABORT_LINE_LOST);
        case LoginResult::failed:
            break;
    }
    boot_problem = "the log-in terminal for " + com_name(port) + " cannot run: " + problem;
    return false;
}

// The log-in before power-on, on every port that takes one (see pc_boot).
bool log_in() {
    if (lines_held) return true;
    const char* command = std::getenv("VARNOX_CONNECT");
    if (command != nullptr && command[0] == '\0') command = nullptr;
    const int tty = command ? -1 : linux_open_user_terminal();
    bool any = false, ok = true;
    for (int16_t port = 1; port <= PC_COM_PORTS && ok; ++port) {
        const bool wanted = command ? pc_com_takes_login_command(port) : tty >= 0 && pc_com_asks_for_login(port);
        if (!wanted) continue;
        any = true;
        Line* line = pc_line(port);
        std::string problem;
        const bool open = line->open(&problem);
        pc_check_abort();   // a stop while the connection was being made
        if (!open) {
            pc_com_unreachable(port, problem, line->open_error());   // as a missing device, when the program uses it
            continue;
        }
        ok = command ? run_login_command(port, *line, command) : run_login_terminal(port, *line, tty);
    }
    if (tty >= 0) close(tty);
    if (ok && command && !any) {
        boot_problem = "VARNOX_CONNECT is set, but no port is wired with VARNOX_COM1 to VARNOX_COM4 for the "
                       "log-in command to run on (\",nologin\" turns it off)";
        return false;
    }
    return ok;
}

}  // namespace

int pc_boot(void) {
    boot_problem.clear();
    headless = 0;
    if (!silence_from_environment()) return 0;
    board_power_on();
    linux_halt_install();
    linux_catch_stop_signals();
    booted = true;   // from here on a stop gives back whatever was opened
    if (!lines_held) pc_wire_com_ports();
    if (const char* problem = pc_wiring_problem()) {
        boot_problem = problem;
        return 0;
    }
    if (!log_in()) return 0;
    headless = pc_display_start() ? 0 : 1;
    return 1;
}

void pc_hold_lines(void) { lines_held = true; }

void pc_check_stop(void) {
    linux_take_stop_signals();
    pc_check_abort();
}

const char* pc_boot_problem(void) { return boot_problem.empty() ? nullptr : boot_problem.c_str(); }

void pc_shutdown(void) {
    if (!booted) return;
    booted = false;
    pc_display_stop();
    pc_unwire_com_ports();
}

int pc_headless(void) { return headless; }

void pc_reset(void) {
    headless = 0;
    if (board_powered()) pc_unwire_com_ports();
    board_power_on();
    linux_halt_install();
}
