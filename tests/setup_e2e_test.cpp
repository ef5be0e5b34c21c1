// The port set-up screen in a real terminal: the real varnox runs in a tmux pane in a directory
// without "varnox2.cfg", its COM1 wired to the host simulator. The screen asks for the port and
// the IRQ, takes the typed keys, writes the file, and the run goes on to its end against the
// host; a second run in the same directory never shows the screen and needs no key at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/progress.h"
#include "tests/support/terminal.h"

namespace {


constexpr int SCREEN_WAIT_MS = 20000;
constexpr int RUN_WAIT_MS = 120000;   // a run takes a few seconds; sanitizer builds are slower

const char BANNER_LINE[] = "Varnox ( Version 2 )   By : Pelvanor\n";
// What the set-up screen shows and nothing else does.
const char* const SETUP_TEXTS[] = {"Varnox Port Set Up Routine", " Port Settings ", "COM PORT ( integer )"};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// ---- What the terminal shows, cell by cell ----------------------------------------------------

// A text expected at (column, row), 1-based screen coordinates, in these colours (-2: any);
// column 0: anywhere in that row.
struct Shown {
    int column, row;
    std::string text;
    int fg = -2, bg = -2;
};

std::string row_text(const Grid& grid, size_t y) {
    std::string text;
    if (y < grid.size())
        for (const Cell& cell : grid[y]) text += cell.glyph;
    return text;
}

// The first way `grid` differs from `shown`, or "" when it shows everything as expected. A
// blank's foreground is not looked at: it cannot be seen, and terminals clear with the
// background colour alone.
std::string difference(const Grid& grid, const Shown& shown) {
    const Cell blank;
    const size_t y = static_cast<size_t>(shown.row - 1);
    size_t x = static_cast<size_t>(shown.column - 1);
    if (shown.column == 0) {
        const std::string row = row_text(grid, y);
        const size_t at = row.find(shown.text);
        if (at == std::string::npos)
            return "\"" + shown.text + "\" is not in row " + std::to_string(shown.row);
        x = 0;
        for (size_t i = 0; i < at; i += utf8_length(static_cast<unsigned char>(row[i]))) ++x;
    }
    for (size_t i = 0; i < shown.text.size(); ++x) {
        const size_t length = utf8_length(static_cast<unsigned char>(shown.text[i]));
        const std::string glyph = shown.text.substr(i, length);
        i += length;
        const Cell& cell = y < grid.size() && x < grid[y].size() ? grid[y][x] : blank;
        const bool fg_counts = shown.fg != -2 && glyph != " ";
        if (cell.glyph != glyph || (fg_counts && cell.fg != shown.fg) || (shown.bg != -2 && cell.bg != shown.bg)) {
            return "\"" + shown.text + "\" at column " + std::to_string(x + 1) + ", row " + std::to_string(shown.row) +
                   ": expected " + glyph + " fg " + std::to_string(shown.fg) + " bg " + std::to_string(shown.bg) +
                   ", shown " + cell.glyph + " fg " + std::to_string(cell.fg) + " bg " + std::to_string(cell.bg);
        }
    }
    return "";
}

// ---- A tmux server of the test's own ----------------------------------------------------------

// An 80 x 25 terminal on a private server; each run gets a tmux window of its own. Whatever
// happens, the end of the fixture kills what the panes run and then the server.
class Terminal {
public:
    Terminal() : server_("varnox-setup", "varnox", 80, 25, "exec sleep 600") {}
    ~Terminal() {   // the panes' processes first; the server goes after them
        for (int window : windows_) {
            const int pane = std::atoi(format(window, "#{pane_pid}").c_str());
            if (pane > 1) kill(-pane, SIGKILL);   // the pane's shell leads its process group
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool ready() const { return server_.ready(); }
    std::string tmux(const std::string& arguments) const { return server_.tmux(arguments); }
    std::string format(int window, const std::string& f) const { return server_.format(target(window), f); }
    // Runs the shell script `script` in window `window`, which stays open after it ends.
    void start(int window, const std::string& script) {
        tmux("new-window -d -t " + target(window) + " 'sh " + script + "'");
        windows_.push_back(window);
    }
    std::string text(int window) const { return server_.text(target(window)); }
    Grid cells(int window) const { return server_.cells(target(window)); }
    void keys(int window, const std::string& names) const { server_.keys(target(window), names); }

private:
    static std::string target(int window) { return "varnox:" + std::to_string(window); }

    TmuxServer server_;
    std::vector<int> windows_;
};

// Waits until window `window` shows every text of `shown` where it belongs and none of
// `absent` anywhere; at the deadline reports what differs, with the screen, and gives false.
bool wait_for_screen(const Terminal& terminal, int window, const std::vector<Shown>& shown,
                     const std::vector<std::string>& absent, const std::string& what) {
    std::string text;
    std::vector<std::string> wrong;
    const bool as_expected = e2e_eventually(
        [&] {
            const Grid grid = terminal.cells(window);
            text.clear();
            for (size_t y = 0; y < grid.size(); ++y) text += row_text(grid, y) + "\n";
            wrong.clear();
            for (const Shown& s : shown)
                if (std::string d = difference(grid, s); !d.empty()) wrong.push_back(d);
            for (const std::string& a : absent)
                if (text.find(a) != std::string::npos) wrong.push_back("\"" + a + "\" is still shown");
            return wrong.empty();
        },
        SCREEN_WAIT_MS, 50);
    if (!as_expected) {
        std::string report = what + ", not shown as expected:\n";
        for (const std::string& w : wrong) report += "  " + w + "\n";
        ADD_FAILURE() << report << "the screen:\n" << text;
    }
    return as_expected;
}

// One varnox run in the pane: the files it leaves in the test's directory.
struct PaneRun {
    std::string status, out, err;   // paths
};

// The pane's shell line: it goes into the run's directory, runs varnox with COM1 wired to the
// host's pty, and keeps the exit status and the standard output and error beside the run.
PaneRun write_script(const std::string& dir, const std::string& run_dir, const std::string& pty, int n) {
    const std::string tag = dir + "/run" + std::to_string(n);
    PaneRun files{tag + ".status", tag + ".out", tag + ".err"};
    std::ofstream script(tag + ".sh");
    script << "trap : INT\n"   // a Ctrl-C for varnox must not end the script that records its status
           << "echo MAIN-SCREEN-MARKER\n"
           << "cd " << quoted(run_dir) << " || exit 1\n"
           << "env LC_ALL=C.UTF-8 TERM=xterm-256color " << quoted("VARNOX_COM1=" + pty + ",irq=4") << " "
           << quoted(e2e_binary("varnox")) << " DATA > " << quoted(files.out) << " 2> " << quoted(files.err) << "\n"
           << "echo $? > " << quoted(tag + ".part") << "\n"
           << "mv " << quoted(tag + ".part") << " " << quoted(files.status) << "\n"
           << "exec sleep 600\n";
    return files;
}

bool wait_for_file(const std::string& path, int timeout_ms) {
    return e2e_eventually([&] { return e2e_read_file(path).has_value(); }, timeout_ms, 50);
}

// What a complete run leaves: its status, the banner alone, the four files as the host expects them.
void expect_complete_run(const PaneRun& files, const std::string& run_dir, const std::string& expect_dir) {
    EXPECT_EQ(e2e_read_file(files.status), "0\n") << e2e_read_file(files.err).value_or("");
    EXPECT_EQ(e2e_read_file(files.out), BANNER_LINE);
    // After the windows: one line for each capture, with the size its file has.
    const std::string err_text = e2e_read_file(files.err).value_or("");
    const E2eStandardError err = e2e_split_capture_ends(err_text);
    EXPECT_EQ(err.rest, "");
    EXPECT_EQ(e2e_written_ends_differ(err, run_dir, "DATA", 4), "") << err_text;
    EXPECT_EQ(e2e_read_file(run_dir + "/varnox2.cfg"), std::string("\x01\x00\x04\x00", 4));
    for (const char* extension : E2E_EXTENSIONS) {
        SCOPED_TRACE(extension);
        const auto got = e2e_read_file(run_dir + "/DATA" + extension);
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->empty());
        EXPECT_EQ(got, e2e_read_file(expect_dir + "/DATA" + extension));
    }
    EXPECT_EQ(e2e_list_dir(run_dir),
              (std::vector<std::string>{"DATA.FTR", "DATA.INF", "DATA.PRT", "DATA.SCT", "varnox2.cfg"}));
}

// The port settings window's frame is at columns 31 to 80, so its interior begins at column 32.
constexpr int SETTINGS_LEFT = 31;
// Colours as the terminal shows them: a background keeps only its low three bits.
constexpr int YELLOW = 14, WHITE = 15, LIGHT_GREY = 7, BLUE = 1, RED = 4, BLACK = 0;

TEST(SetupScreenInTerminal, AsksWritesTheFileAndTheRunGoesOnThenASecondRunNeedsNoKey) {
    ASSERT_NE(shell("tmux -V 2>&1").find("tmux"), std::string::npos) << "tmux is not installed";
    E2eTempDir tmp;
    const std::string run_dir = tmp.sub("run");
    ASSERT_TRUE(e2e_list_dir(run_dir).empty());
    E2eHostSim host1, host2;
    ASSERT_TRUE(host1.start(e2e_binary("hostsim"), tmp.sub("host1"), {"--once", "--expect", tmp.sub("host1"), "DATA"}));
    Terminal terminal;
    ASSERT_TRUE(terminal.ready()) << terminal.tmux("list-sessions");

    // ---- First run: the set-up screen ----
    const PaneRun first = write_script(tmp.path(), run_dir, host1.pty(), 1);
    terminal.start(1, tmp.path() + "/run1.sh");

    const std::string settings_row = "║     Serial Port :            IRQ :             ║";
    ASSERT_TRUE(wait_for_screen(
        terminal, 1,
        {
            {26, 2, "Varnox Port Set Up Routine", YELLOW, BLACK},
            {2, 5, "  VARNOX needs to know what", WHITE, LIGHT_GREY},
            {2, 11, "future use.", WHITE, LIGHT_GREY},
            {0, 5, " Port Settings ", WHITE, RED},
            {SETTINGS_LEFT, 6, settings_row, WHITE, RED},
            {0, 23, " Enter the COM Port Number To Be Used ", BLUE, LIGHT_GREY},
            {2, 24, "    COM PORT ( integer ) > ", BLUE, LIGHT_GREY},
        },
        {}, "the port prompt"));
    EXPECT_EQ(terminal.format(1, "#{alternate_on}"), "1");

    terminal.keys(1, "1 Enter");
    auto settings_with = [&](const std::string& port, const std::string& irq) {
        std::string row = settings_row;
        row.replace(row.find(": ", row.find("Port")) + 2, port.size(), port);
        row.replace(row.find("IRQ : ") + 6, irq.size(), irq);
        return row;
    };
    ASSERT_TRUE(wait_for_screen(
        terminal, 1,
        {
            {SETTINGS_LEFT + 20, 6, "1", WHITE, RED},   // interior column 20
            {SETTINGS_LEFT, 6, settings_with("1", " ")},
            {2, 5, " VARNOX needs to know which", WHITE, LIGHT_GREY},
            {2, 15, "value.", WHITE, LIGHT_GREY},
            {0, 9, " Standard Serial Port IRQ's ", YELLOW, BLACK},
            {32, 10, " COM Port     IRQ for PC / XT    IRQ for AT's", YELLOW, BLACK},
            {32, 11, "   1                3                  4", YELLOW, BLACK},
            {32, 12, "   2                4                  3", YELLOW, BLACK},
            {32, 13, "   3                3                  4", YELLOW, BLACK},
            {32, 14, "   4                4                  3", YELLOW, BLACK},
            {0, 23, " Enter The IRQ For The Serial Port ", BLUE, LIGHT_GREY},
            {2, 24, " Enter The IRQ number ( integer ) > ", BLUE, LIGHT_GREY},
        },
        {"COM PORT"}, "the IRQ prompt after 1 Enter"));

    terminal.keys(1, "4 Enter");
    ASSERT_TRUE(wait_for_screen(
        terminal, 1,
        {
            {SETTINGS_LEFT + 20, 6, "1", WHITE, RED},
            {SETTINGS_LEFT + 37, 6, "4", WHITE, RED},   // interior column 37
            {SETTINGS_LEFT, 6, settings_with("1", "4")},
            {26, 2, "Varnox Port Set Up Routine", YELLOW, BLACK},
            {20, 15, "╔═════════════════════════════╗", BLACK, LIGHT_GREY},
            {21, 16, "         Port Set            ", BLACK, LIGHT_GREY},
            {21, 17, " Press Any Key To Continue   ", BLACK, LIGHT_GREY},
        },
        {"IRQ number", "Standard Serial", "VARNOX needs"}, "the confirmation after 4 Enter"));
    // The file is written before the confirmation asks for its key.
    EXPECT_EQ(e2e_read_file(run_dir + "/varnox2.cfg"), std::string("\x01\x00\x04\x00", 4));
    EXPECT_FALSE(e2e_read_file(first.status).has_value()) << "the run ended before the confirming key";

    terminal.keys(1, "x");
    ASSERT_TRUE(wait_for_file(first.status, RUN_WAIT_MS))
        << "the first run did not end; the host got " << host1.received().size() << " bytes\n" << terminal.text(1);
    expect_complete_run(first, run_dir, tmp.path() + "/host1");
    EXPECT_TRUE(host1.wait_exit(10000));
    // The terminal is the shell's again: its main screen, none of the program's windows.
    EXPECT_TRUE(wait_for_screen(terminal, 1, {{1, 1, "MAIN-SCREEN-MARKER"}}, {"╔", "║", "╚"},
                                "the shell's screen after the first run"));
    EXPECT_EQ(terminal.format(1, "#{alternate_on}"), "0");

    // ---- Second run, same directory, a fresh host: no screen, no key ----
    ASSERT_TRUE(host2.start(e2e_binary("hostsim"), tmp.sub("host2"), {"--once", "--expect", tmp.sub("host2"), "DATA"}));
    const PaneRun second = write_script(tmp.path(), run_dir, host2.pty(), 2);
    terminal.start(2, tmp.path() + "/run2.sh");
    // Watched until the run ends: the set-up screen must not show at any time meanwhile.
    std::string setup_seen;
    e2e_eventually(
        [&] {
            const std::string screen = terminal.text(2);
            for (const char* text : SETUP_TEXTS)
                if (screen.find(text) != std::string::npos) setup_seen = screen;
            return !setup_seen.empty() || e2e_read_file(second.status).has_value();
        },
        RUN_WAIT_MS, 50);
    ASSERT_TRUE(setup_seen.empty()) << "the set-up screen came back although varnox2.cfg exists:\n" << setup_seen;
    ASSERT_TRUE(e2e_read_file(second.status).has_value())
        << "the second run did not end; the host got " << host2.received().size() << " bytes\n" << terminal.text(2);
    expect_complete_run(second, run_dir, tmp.path() + "/host2");
    EXPECT_TRUE(host2.wait_exit(10000));
    EXPECT_TRUE(wait_for_screen(terminal, 2, {{1, 1, "MAIN-SCREEN-MARKER"}}, {"╔", "║", "╚"},
                                "the shell's screen after the second run"));
}

// Ctrl-C on the screen ends the run cleanly, and its message says whether the screen had
// written varnox2.cfg: not with half an answer typed, yes once the confirmation shows.
TEST(SetupScreenInTerminal, CtrlCOnTheScreenEndsTheRunCleanlyAndSaysWhetherTheFileWasWritten) {
    struct Case {
        const char* keys;      // typed before Ctrl-C
        const char* waits_for; // what the screen shows then, in its row 17 or 24
        int row;
        bool written;
    };
    const Case cases[] = {
        {"2", "    COM PORT ( integer ) > 2", 24, false},
        {"1 Enter 4 Enter", " Press Any Key To Continue", 17, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        E2eTempDir tmp;
        const std::string run_dir = tmp.sub("run");
        E2eHostSim host;
        ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host")));
        Terminal terminal;
        ASSERT_TRUE(terminal.ready()) << terminal.tmux("list-sessions");
        const PaneRun run = write_script(tmp.path(), run_dir, host.pty(), 1);
        terminal.start(1, tmp.path() + "/run1.sh");
        ASSERT_TRUE(wait_for_screen(terminal, 1, {{2, 24, "    COM PORT ( integer ) > "}}, {}, "the port prompt"));
        terminal.keys(1, c.keys);
        ASSERT_TRUE(wait_for_screen(terminal, 1, {{0, c.row, c.waits_for}}, {}, "the screen after the keys"));

        terminal.keys(1, "C-c");
        ASSERT_TRUE(wait_for_file(run.status, 10000)) << terminal.text(1);
        EXPECT_EQ(e2e_read_file(run.status), "130\n");
        EXPECT_EQ(e2e_read_file(run.out), "");
        const std::string err = e2e_read_file(run.err).value_or("");
        EXPECT_EQ(err, std::string("varnox: stopped by signal 2 (SIGINT) in the port set-up screen; varnox2.cfg was ") +
                           (c.written ? "written" : "not written") + "; no port had been taken over\n");
        if (c.written) {
            EXPECT_EQ(e2e_list_dir(run_dir), std::vector<std::string>{"varnox2.cfg"});
            EXPECT_EQ(e2e_read_file(run_dir + "/varnox2.cfg"), std::string("\x01\x00\x04\x00", 4));
        } else {
            EXPECT_TRUE(e2e_list_dir(run_dir).empty()) << "no configuration file, no output file";
        }
        EXPECT_TRUE(wait_for_screen(terminal, 1, {{1, 1, "MAIN-SCREEN-MARKER"}}, {"╔", "║", "╚"},
                                    "the shell's screen after Ctrl-C"));
        EXPECT_EQ(terminal.format(1, "#{alternate_on}"), "0");
        ASSERT_TRUE(host.stop());
        EXPECT_EQ(host.received(), "") << "nothing sent to the host";
    }
}

}  // namespace
