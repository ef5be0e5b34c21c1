// The entry routine: one straight pass from taking over the port to the banner, and the
// ways out that end a run early, every one of them giving the port back with the line kept.
#include "capture/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/capture.h"
#include "capture/host.h"
#include "capture/startcheck.h"
#include "config/config.h"
#include "config/setup.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/notice.h"
#include "pc/ports.h"
#include "pc/power.h"
#include "pc/timer.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/com.h"

namespace {

// What the run is doing, for the message when it is stopped from outside. Everything before
// the harvest's first command (the log-in, the screen, taking the port over: connecting and
// listening to the host's first words) is "starting".
const char* g_step = "starting";

// How the port the run took was given back: with DTR kept, the connection stays up, except for
// a port wired to a command, which ends with the run.
const char* given_back(void) {
    return pc_com_keeps_line(config_open_port_number()) ? "the port was given back with the line kept"
                                                        : "the port was given back and its command hung up";
}

// Gives everything back: the capture's file closed with what it holds, the port given back
// with the line kept, the user's terminal restored. Safe to call more than once.
void release_all(void) {
    capture_close_file();
    if (config_port_taken()) config_close_port();
    pc_shutdown();
}

int status_of(int reason) {
    if (reason > 0) return 128 + reason;
    return reason == PC_ABORT_LINE_LOST ? EXIT_LINE_LOST : EXIT_CANNOT_START;
}

// The machine stops the run: a signal came in, or the line was lost.
void on_abort(int reason) {
    static bool stopping = false;
    if (stopping) {
        // Stopped again from inside the stop: finish the first one at once.
        pc_shutdown();
        varnox_exit(status_of(reason));
    }
    stopping = true;
    const bool port_was_taken = config_port_taken() != 0;
    const char* stage = capture_progress.stage;
    // Before the first capture, the set-up screen may be showing: it may have written its file.
    const bool in_setup = stage == nullptr && setup_progress.stage != nullptr;
    if (in_setup) stage = setup_progress.stage;
    bool in_capture = stage != nullptr && capture_progress.file != nullptr;
    char name[NAME_BUFFER_SIZE];
    std::snprintf(name, sizeof name, "%s", capture_progress.file_name);
    // Why the line was lost, asked before the lines go: the port the run took over first, then
    // any other (a line lost in the log-in).
    const char* why = pc_line_lost_reason(config_open_port_number());
    for (int16_t port = 1; why == nullptr && port <= PC_COM_PORTS; ++port) why = pc_line_lost_reason(port);
    const std::string lost_why = why != nullptr ? why : "the host or the modem hung up";
    release_all();

    std::string where;
    if (in_capture) {
        long size = dos_file_size(name);
        where = std::string("in the ") + stage + "; " + pc_shown_text(name, CAPTURE_SHOWN_NAME_MOST) + " holds " +
                (size >= 0 ? std::to_string(size) : std::string("an unknown number of")) + " bytes";
    } else if (in_setup) {
        where = std::string("in the ") + stage + "; " + CONFIG_FILE_NAME +
                (setup_progress.file_written ? " was written" : " was not written");
    } else if (stage) {
        where = std::string("in the ") + stage;
    } else {
        where = std::string("while ") + g_step;
    }
    char failures[1024];
    capture_failure_text(failures, sizeof failures);
    if (failures[0] != '\0') where += std::string("; ") + failures;
    if (const char* transcript = pc_transcript_problem()) where += std::string("; ") + transcript;
    if (reason > 0) {
        std::fprintf(stderr, "varnox: stopped by signal %d (%s) %s%s\n", reason, pc_stop_name(reason), where.c_str(),
                     port_was_taken ? (std::string("; ") + given_back()).c_str() : "; no port had been taken over");
    } else if (reason == PC_ABORT_LINE_LOST) {
        std::fprintf(stderr, "varnox: the line was lost (%s) %s\n", lost_why.c_str(), where.c_str());
    } else {
        std::fprintf(stderr, "varnox: a key press is needed %s, and there is no terminal to read it from\n",
                     where.c_str());
    }
    varnox_exit(status_of(reason));
}

// A length of silence as the notice gives it: whole seconds, or tenths below ten.
std::string silence_text(pc_time_ns length) {
    char text[32];
    const long long tenths = (length + 50'000'000) / 100'000'000;
    if (tenths % 10 == 0 || tenths >= 100) std::snprintf(text, sizeof text, "%lld", (tenths + 5) / 10);
    else std::snprintf(text, sizeof text, "%lld.%lld", tenths / 10, tenths % 10);
    return text;
}

// The host has said nothing for a long while: the user is told (once), beside the screen.
void on_silence(int silent) {
    if (!silent) {
        pc_notice(nullptr);
        return;
    }
    const char* stage = capture_progress.stage;
    const std::string where = stage ? std::string("in the ") + stage : std::string("while ") + g_step;
    const std::string text = "nothing received from the host for " + silence_text(pc_silence_length()) +
                             " s " + where + "; still waiting: Ctrl-C (or SIGTERM) stops and keeps what was received";
    pc_notice(text.c_str());
}

// What can be checked without the line is checked before power-on, so that a run refused for
// its arguments never connects to a host, runs a log-in or creates a file. A run without
// exactly one base name still takes over the port's card and gives it back, as the program's
// order of steps has it, but touches no line. The base name, or nullptr for such a run.
const char* check_before_power_on(int argc, char** argv) {
    char why[512];
    const char* base = argc == 2 ? argv[1] : nullptr;
    if (base == nullptr) {
        pc_hold_lines();
        return nullptr;
    }
    if (!start_check_base_name(base, why, sizeof why)) varnox_fail(EXIT_CANNOT_START, "%s", why);
    if (!start_check_output_files(base, why, sizeof why)) varnox_fail(EXIT_CANNOT_START, "%s", why);
    // The line's transcript may be none of the run's own files.
    pc_protect_file(CONFIG_FILE_NAME);
    for (const char* extension : CAPTURE_EXTENSIONS) {
        char name[NAME_BUFFER_SIZE];
        make_filename(base, name, extension);
        pc_protect_file(name);
    }
    return base;
}

// The port taken over can be harvested on: it has its line, and the IRQ the configuration says
// is the one its card is wired to (any other could never deliver a byte: the run would wait for
// the host's first answer for ever). Ends the run when not.
void check_port(int16_t port) {
    if (const char* problem = pc_com_problem(port)) varnox_fail(EXIT_CANNOT_START, "COM%d %s", port, problem);
    const int16_t wired_irq = pc_com_irq_line(port);
    if (wired_irq != config_open_irq())
        varnox_fail(EXIT_CANNOT_START,
                    "%s says COM%d interrupts on IRQ %d, but its card is wired to IRQ %d, so nothing could "
                    "ever be received; delete %s and run Varnox again to set it up, or wire the card to IRQ %d "
                    "with %s",
                    CONFIG_FILE_NAME, port, config_open_irq(), wired_irq, CONFIG_FILE_NAME, config_open_irq(),
                    pc_com_irq_hint(port, config_open_irq()).c_str());
}

// After the port is given back: the banner, or the files that did not get everything.
int end_of_harvest(void) {
    const char* transcript = pc_transcript_problem();
    if (capture_progress.failed || transcript != nullptr) {
        // Every capture ran to its end; the files that did not get everything (the transcript
        // among them) are named, each with what it holds and the system's reason.
        char failures[1024];
        capture_failure_text(failures, sizeof failures);
        std::string all = failures;
        if (transcript != nullptr) all += (all.empty() ? "" : "; ") + std::string(transcript);
        std::fprintf(stderr, "varnox: %s; every capture ran to its end and %s\n", all.c_str(), given_back());
        return EXIT_WRITE_FAILED;
    }
    varnox_print_line(VARNOX_BANNER);
    return EXIT_COMPLETE;
}

}  // namespace

int varnox_main(int argc, char** argv) {
    // The handlers come first: a stop during the log-in before power-on goes through them too.
    varnox_release = release_all;
    pc_set_abort_handler(on_abort);
    pc_set_silence_handler(on_silence);
    const char* base = check_before_power_on(argc, argv);
    if (!pc_boot()) varnox_fail(EXIT_CANNOT_START, "%s", pc_boot_problem());
    con_init();

    win_init();
    config_open_port();

    if (base == nullptr) {
        config_close_port();
        pc_shutdown();
        varnox_print_line(VARNOX_ARG_MESSAGE);
        return EXIT_ARGUMENTS;
    }
    check_port(config_open_port_number());

    // A stop that came in since the port was taken over ends the run before the host is sent
    // anything: a host left between menus by half a command is worse than one never sent one.
    pc_check_stop();
    g_step = "entering report mode";
    host_enter();
    capture_sectors(base);
    capture_ports(base);
    g_step = "leaving report mode";
    host_leave();
    capture_fighters(base);
    capture_info(base);

    g_step = "giving the port back";
    config_close_port();
    pc_shutdown();
    return end_of_harvest();
}
