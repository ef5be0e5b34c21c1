// The display in a real terminal: build/windemo runs in a tmux pane, and what tmux shows is
// checked cell by cell (glyph, colours, blink), together with the cursor, the bell, typed keys,
// a terminal too small and resized, and the terminal given back afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "tests/support/e2e.h"
#include "tests/support/terminal.h"

namespace {

const std::string WINDEMO = VARNOX_BINARY_DIR "/windemo";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_until(const std::function<bool()>& done, int seconds = 10) {
    return e2e_eventually(done, seconds * 1000, 50);
}

// ---- A tmux server of our own -----------------------------------------------------------------

// windemo runs in window 1 of a private tmux server; window 0 stays current so that tmux
// flags window 1's bell. The pane's script notes the terminal modes before and after.
class TmuxPane {
public:
    TmuxPane(int width, int height, const std::string& environment, int seconds = 30,
             const std::string& mode = "")
        : server_("varnox-display", "demo", width, height, "sleep 120") {
        const std::string dir = temp_.path();
        std::ofstream script(dir + "/run.sh");
        script << "cd '" << dir << "'\n"
               << "echo MAIN-SCREEN-MARKER\n"
               << "stty -g > before\n"
               << "env " << environment << " '" << WINDEMO << "' " << seconds << " " << mode << " > out\n"
               << "echo \"windemo exit $?\"\n"
               << "stty -g > after\n"
               << "exec sleep 120\n";
        script.close();
        tmux("new-window -d -t " + WINDOW + " 'sh \"" + dir + "/run.sh\"'");
    }

    std::string tmux(const std::string& arguments) const { return server_.tmux(arguments); }
    std::string text() const { return server_.text(WINDOW); }
    Grid cells() const { return server_.cells(WINDOW); }
    std::string format(const std::string& f) const { return server_.format(WINDOW, f); }
    void keys(const std::string& names) const { server_.keys(WINDOW, names); }
    bool shows(const std::string& needle, int seconds = 10) const {
        return wait_until([&] { return text().find(needle) != std::string::npos; }, seconds);
    }
    std::string file(const std::string& name) const { return read_file(temp_.path() + "/" + name); }

private:
    inline static const std::string WINDOW = "demo:1";
    TempDir temp_;         // outlives the server, which runs the script inside it
    TmuxServer server_;
};

// Expects `text` at (column, row), 1-based, in those colours; reports the first cell that differs.
void expect_text_at(const Grid& grid, int column, int row, const std::string& text, int fg,
                    int bg, bool blink = false) {
    const std::vector<std::string> glyphs = glyphs_of(text);
    for (size_t k = 0; k < glyphs.size(); ++k) {
        const int x = column - 1 + static_cast<int>(k), y = row - 1;
        const Cell none{"(nothing)", -2, -2, false};
        const Cell& cell = y < static_cast<int>(grid.size()) && x < static_cast<int>(grid[y].size())
                               ? grid[y][x] : none;
        if (cell.glyph != glyphs[k] || cell.fg != fg || cell.bg != bg || cell.blink != blink) {
            ADD_FAILURE() << "at column " << x + 1 << ", row " << row << " of \"" << text
                          << "\": expected " << glyphs[k] << " fg " << fg << " bg " << bg
                          << (blink ? " blinking" : "") << ", shown " << cell.glyph << " fg "
                          << cell.fg << " bg " << cell.bg << (cell.blink ? " blinking" : "");
            return;
        }
    }
}

class WindemoInTmux : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_EQ(access(WINDEMO.c_str(), X_OK), 0) << WINDEMO << " is missing: build windemo";
        ASSERT_NE(shell("tmux -V 2>&1").find("tmux"), std::string::npos) << "tmux is not installed";
    }
    std::string environment() const { return std::string("TERM=") + GetParam(); }
};

// windemo's layout: window 1 at (5,3)-(50,14) bright white on blue, window 2 over it at
// (30,8)-(75,20) yellow on red, titles centred on their top lines.
TEST_P(WindemoInTmux, ShowsFramesTitlesAndColoursWhereTheyBelong) {
    TmuxPane pane(80, 25, environment());
    ASSERT_TRUE(pane.shows("Press keys")) << pane.text();
    EXPECT_EQ(pane.format("#{alternate_on}"), "1");
    const Grid grid = pane.cells();
    struct Expected {
        int column, row;
        const char* text;
        int fg, bg;
        bool blink;
    };
    const Expected expected[] = {
        {4, 3, " ", 7, 0, false},                                  // the screen around them
        {5, 3, "╔══════════════ First window ════════════════╗", 15, 1, false},
        {5, 4, "║Window 1 of 2, drawn in video memory.       ║", 15, 1, false},
        {5, 8, "║", 15, 1, false},
        {5, 14, "╚════════════════════════", 15, 1, false},         // the rest lies under 2
        {30, 8, "╔══════════════ Second window ═══════════════╗", 14, 4, false},
        {30, 9, "║Glyphs: ☺☻♥♦♣♠ ░▒▓█ αßπ", 14, 4, false},
        {31, 10, "Blinking", 14, 4, true},
        {39, 10, " ", 14, 4, false},
        {30, 14, "║", 14, 4, false},                               // over window 1's frame
        {50, 14, " ", 14, 4, false},
        {30, 20, "╚════════════════════════════════════════════╝", 14, 4, false},
    };
    for (const Expected& e : expected) expect_text_at(grid, e.column, e.row, e.text, e.fg, e.bg, e.blink);
    // The cursor stands where the console's cursor is: below the last line in window 2.
    EXPECT_EQ(pane.format("#{cursor_x},#{cursor_y}"), "30,11");
    EXPECT_TRUE(wait_until([&] { return pane.format("#{window_bell_flag}") == "1"; }))
        << "the beep did not ring the terminal's bell";
}

TEST_P(WindemoInTmux, GivesTheTerminalBackExactly) {
    TmuxPane pane(80, 25, environment());
    ASSERT_TRUE(pane.shows("Press keys")) << pane.text();
    pane.keys("q");
    ASSERT_TRUE(pane.shows("windemo exit 0")) << pane.text();
    const std::string screen = pane.text();
    EXPECT_NE(screen.find("MAIN-SCREEN-MARKER"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("╔"), std::string::npos) << screen;
    EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), "0 1");
    ASSERT_FALSE(pane.file("before").empty());
    EXPECT_EQ(pane.file("after"), pane.file("before"));
    // The windows went to the terminal; standard output got windemo's line only.
    EXPECT_EQ(pane.file("out"), "windemo: display on, keys: 113\n");
}

INSTANTIATE_TEST_SUITE_P(Terminals, WindemoInTmux,
                         ::testing::Values("tmux-256color",   // 16 foregrounds as colours
                                           "screen"),         // 8 colours, bright as bold
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// Terminals without an alternate screen: nothing brings the user's screen back, so the display
// leaves it empty, with the cursor on the last row for what is printed after it.
class WindemoNoAlternateScreen : public WindemoInTmux {};

TEST_P(WindemoNoAlternateScreen, LeavesTheScreenClearedWithTheCursorOnTheLastRow) {
    TmuxPane pane(80, 25, environment());
    ASSERT_TRUE(pane.shows("Press keys")) << pane.text();
    EXPECT_EQ(pane.format("#{alternate_on}"), "0");
    EXPECT_EQ(pane.text().find("MAIN-SCREEN-MARKER"), std::string::npos) << "the display did not clear";
    pane.keys("q");
    ASSERT_TRUE(pane.shows("windemo exit 0")) << pane.text();
    std::vector<std::string> lines;
    std::stringstream text(pane.text());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 25u) << pane.text();
    // The shell's line went to the last row and scrolled one up; everything above is empty.
    EXPECT_EQ(lines[23], "windemo exit 0") << pane.text();
    for (size_t row = 0; row < 23; ++row) EXPECT_EQ(lines[row], "") << "row " << row + 1 << "\n" << pane.text();
    EXPECT_EQ(pane.file("after"), pane.file("before"));
    EXPECT_EQ(pane.file("out"), "windemo: display on, keys: 113\n");
}

INSTANTIATE_TEST_SUITE_P(Terminals, WindemoNoAlternateScreen, ::testing::Values("linux", "vt100"),
                         [](const auto& info) { return std::string(info.param); });

// The status line: on the row below the 80 x 25 screen when the terminal has one, else in the
// title when the terminal's description has a status line there, else nowhere; cleared with
// nullptr, and following the terminal when it grows a row.
class WindemoStatus : public WindemoInTmux {};

std::string row_of(const std::string& screen, size_t row) {
    std::stringstream text(screen);
    std::string line;
    for (size_t k = 0; k <= row && std::getline(text, line);) {
        if (k++ == row) return line;
    }
    return "";
}

TEST(WindemoStatus, ShownOnTheRowBelowTheScreenWhenThereIsOne) {
    TmuxPane pane(80, 26, "TERM=tmux-256color", 30, "status");
    ASSERT_TRUE(pane.shows("windemo status 1")) << pane.text();
    EXPECT_EQ(row_of(pane.text(), 25), "windemo status 1");
    EXPECT_NE(pane.format("#{pane_title}"), "windemo status 1");
    expect_text_at(pane.cells(), 5, 3, "╔══════════════ First window", 15, 1);   // the screen stays
    pane.keys("s");
    ASSERT_TRUE(pane.shows("windemo status 2")) << pane.text();
    EXPECT_EQ(row_of(pane.text(), 25), "windemo status 2");
    pane.keys("c");
    ASSERT_TRUE(wait_until([&] { return row_of(pane.text(), 25).empty(); })) << pane.text();
    EXPECT_NE(pane.text().find("Second window"), std::string::npos);
    pane.keys("q");
    ASSERT_TRUE(pane.shows("windemo exit 0")) << pane.text();
}

TEST(WindemoStatus, ShownInTheTitleWithoutARowAndMovesToTheRowWhenOneComes) {
    TmuxPane pane(80, 25, "TERM=tmux-256color", 30, "status");
    auto title_is = [&](const std::string& title) {
        return wait_until([&] { return pane.format("#{pane_title}") == title; });
    };
    ASSERT_TRUE(pane.shows("Press keys")) << pane.text();
    ASSERT_TRUE(title_is("windemo status 1")) << pane.format("#{pane_title}");
    EXPECT_EQ(pane.text().find("windemo status"), std::string::npos) << pane.text();
    pane.keys("c");
    EXPECT_TRUE(title_is("")) << pane.format("#{pane_title}");
    pane.keys("s");
    EXPECT_TRUE(title_is("windemo status 2")) << pane.format("#{pane_title}");
    pane.tmux("resize-window -t demo:1 -x 80 -y 26");
    ASSERT_TRUE(pane.shows("windemo status 2")) << pane.text();
    EXPECT_TRUE(title_is("")) << pane.format("#{pane_title}");
    pane.tmux("resize-window -t demo:1 -x 80 -y 25");
    EXPECT_TRUE(title_is("windemo status 2")) << pane.format("#{pane_title}");
    pane.keys("q");
    ASSERT_TRUE(pane.shows("windemo exit 0")) << pane.text();
    EXPECT_TRUE(title_is("")) << "the display left its status in the title";
}

TEST(WindemoStatus, ATerminalWithNeitherShowsItNowhereAndRunsOn) {
    TmuxPane pane(80, 25, "TERM=screen", 30, "status");
    ASSERT_TRUE(pane.shows("Press keys")) << pane.text();
    const std::string title = pane.format("#{pane_title}");
    pane.keys("s");
    ASSERT_TRUE(pane.shows("key 115")) << pane.text();
    EXPECT_EQ(pane.text().find("windemo status"), std::string::npos) << pane.text();
    EXPECT_EQ(pane.format("#{pane_title}"), title);
    pane.keys("q");
    ASSERT_TRUE(pane.shows("windemo exit 0")) << pane.text();
    EXPECT_EQ(pane.file("out"), "windemo: display on, keys: 115 113\n");
}

class WindemoKeys : public WindemoInTmux {};

TEST_P(WindemoKeys, TypedKeysArriveAsPcCodes) {
    TmuxPane pane(80, 25, environment());
    ASSERT_TRUE(pane.shows("Press keys")) << pane.text();
    struct Key {
        const char* name;   // as send-keys takes it
        const char* echo;   // windemo's echo of the last code
    };
    const Key keys[] = {
        {"Enter", "key 13"}, {"BSpace", "key 8"}, {"Up", "key 72"}, {"F1", "key 59"},
        {"Home", "key 71"},  {"a", "key 97"},     {"é", "key 130"}, {"Escape", "key 27"},
    };
    for (const Key& key : keys) {
        pane.keys(std::string("'") + key.name + "'");
        EXPECT_TRUE(pane.shows(key.echo)) << key.name << "\n" << pane.text();
    }
    pane.keys("q");
    ASSERT_TRUE(pane.shows("windemo exit 0")) << pane.text();
    EXPECT_EQ(pane.file("out"), "windemo: display on, keys: 13 8 0 72 0 59 0 71 97 130 27 113\n");
}

INSTANTIATE_TEST_SUITE_P(Terminal, WindemoKeys, ::testing::Values("tmux-256color"),
                         [](const auto&) { return std::string("tmux_256color"); });

class WindemoResize : public WindemoInTmux {};

TEST_P(WindemoResize, SmallTerminalSaysSoAndAResizeIsFollowed) {
    TmuxPane pane(60, 20, environment());
    const std::string note = "Terminal too small (60 x 20): the screen is 80 x 25";
    ASSERT_TRUE(pane.shows(note)) << pane.text();
    // The note may come a frame before the windows are drawn complete: wait for the last
    // words the program draws.
    ASSERT_TRUE(pane.shows("Press keys; q ends.")) << pane.text();
    {
        const Grid grid = pane.cells();
        ASSERT_GE(grid.size(), 20u);
        std::vector<std::string> lines;
        std::stringstream text(pane.text());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        ASSERT_GE(lines.size(), 20u);
        // The cursor's part of the screen is in place: the view starts at the top, the note is
        // on a row that showed nothing (the second), and the cursor is where the program put it.
        EXPECT_EQ(lines[1], note) << pane.text();
        expect_text_at(grid, 5, 3, "╔══════════════ First window", 15, 1);
        expect_text_at(grid, 30, 19, "║", 14, 4);
        expect_text_at(grid, 30, 20, "╚═════", 14, 4);
        EXPECT_EQ(pane.format("#{cursor_x},#{cursor_y}"), "30,11");
    }
    pane.tmux("resize-window -t demo:1 -x 80 -y 25");
    ASSERT_TRUE(pane.shows("╚════════════════════════════════════════════╝")) << pane.text();
    EXPECT_EQ(pane.text().find("too small"), std::string::npos) << pane.text();
    expect_text_at(pane.cells(), 75, 20, "╝", 14, 4);
}

INSTANTIATE_TEST_SUITE_P(Terminal, WindemoResize, ::testing::Values("tmux-256color"),
                         [](const auto&) { return std::string("tmux_256color"); });

// Frame after frame only the cells that changed are handed to curses: after many such frames
// the terminal must show exactly what a whole repaint draws (one follows a resize). Each key's
// echo scrolls the front window, so its lines change in one digit, in several, or in length.
std::string first_difference(const Grid& a, const Grid& b) {
    for (size_t y = 0; y < std::max(a.size(), b.size()); ++y) {
        const size_t width = std::max(y < a.size() ? a[y].size() : 0, y < b.size() ? b[y].size() : 0);
        for (size_t x = 0; x < width; ++x) {
            const Cell none{"(nothing)", -2, -2, false};
            const Cell& p = y < a.size() && x < a[y].size() ? a[y][x] : none;
            const Cell& q = y < b.size() && x < b[y].size() ? b[y][x] : none;
            if (p.glyph != q.glyph || p.fg != q.fg || p.bg != q.bg || p.blink != q.blink)
                return "column " + std::to_string(x + 1) + ", row " + std::to_string(y + 1) + ": " + p.glyph +
                       " fg " + std::to_string(p.fg) + " bg " + std::to_string(p.bg) + " before, " + q.glyph +
                       " fg " + std::to_string(q.fg) + " bg " + std::to_string(q.bg) + " repainted";
        }
    }
    return "";
}

class WindemoChanges : public WindemoInTmux {};

TEST_P(WindemoChanges, TheScreenDrawnChangeByChangeIsTheOneAWholeRepaintDraws) {
    TmuxPane pane(80, 25, environment());
    ASSERT_TRUE(pane.shows("Press keys; q ends.")) << pane.text();
    // Letters (not q, which ends windemo) and digits: every echo is a text of its own.
    for (const char key : std::string("abcdefghijklmnoprstuvwxyz0123456789")) {
        pane.keys(std::string("'") + key + "'");
        ASSERT_TRUE(pane.shows("key " + std::to_string(int(key)))) << key << "\n" << pane.text();
    }
    const Grid drawn = pane.cells();
    pane.tmux("resize-window -t demo:1 -x 60 -y 20");
    ASSERT_TRUE(pane.shows("too small")) << pane.text();
    pane.tmux("resize-window -t demo:1 -x 80 -y 25");
    std::string difference;
    EXPECT_TRUE(wait_until([&] { return (difference = first_difference(drawn, pane.cells())).empty(); }))
        << difference << "\n" << pane.text();
    pane.keys("q");
    EXPECT_TRUE(pane.shows("windemo exit 0")) << pane.text();
}

INSTANTIATE_TEST_SUITE_P(Terminals, WindemoChanges, ::testing::Values("tmux-256color", "screen"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// At every size smaller than the screen the note is shown whole, in the longest wording that
// fits, on a row of its own or one that showed nothing, and the cursor's part of the screen is
// on the terminal: the cursor and the line the program wrote just above it.
TEST(WindemoSmallTerminal, TheNoteFitsAndTheCursorsRowIsShownAtEverySize) {
    ASSERT_EQ(access(WINDEMO.c_str(), X_OK), 0) << WINDEMO << " is missing: build windemo";
    struct Size {
        int width, height;
        const char* note;
    };
    const Size sizes[] = {
        {40, 12, "Terminal 40 x 12; the screen is 80 x 25"},
        {45, 8, "Terminal 45 x 8; the screen is 80 x 25"},
        {51, 24, "Terminal too small (51 x 24): the screen is 80 x 25"},
        {79, 25, "Terminal too small (79 x 25): the screen is 80 x 25"},
        {100, 20, "Terminal too small (100 x 20): the screen is 80 x 25"},
        {60, 30, "Terminal too small (60 x 30): the screen is 80 x 25"},
    };
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        TmuxPane pane(size.width, size.height, "TERM=screen");   // no title: the note takes a row
        std::vector<std::string> lines;
        int cursor = -1;
        const bool shown = wait_until([&] {
            lines.clear();
            std::stringstream text(pane.text());
            for (std::string line; std::getline(text, line);) lines.push_back(line);
            cursor = std::atoi(pane.format("#{cursor_y}").c_str());
            bool note = false;
            for (size_t y = 0; y < lines.size(); ++y)
                note = note || (static_cast<int>(y) != cursor && lines[y].find(size.note) != std::string::npos);
            return note && cursor >= 1 && cursor < size.height &&
                   lines.size() > static_cast<size_t>(cursor - 1) &&
                   lines[static_cast<size_t>(cursor - 1)].find("Press keys") != std::string::npos;
        });
        EXPECT_TRUE(shown) << "cursor row " << cursor + 1 << "\n" << pane.text();
        pane.keys("q");
        EXPECT_TRUE(pane.shows("windemo exit 0")) << pane.text();
    }
}

class WindemoHeadless : public WindemoInTmux {};

// Without a usable TERM nothing is drawn and no keyboard is present; the run still ends well.
TEST_P(WindemoHeadless, RunsWithoutTheDisplay) {
    TmuxPane pane(80, 25, GetParam(), 1);
    ASSERT_TRUE(pane.shows("windemo exit 0")) << pane.text();
    EXPECT_EQ(pane.file("out"), "windemo: display off, keys: none\n");
    EXPECT_EQ(pane.text().find("╔"), std::string::npos) << pane.text();
    EXPECT_EQ(pane.file("after"), pane.file("before"));
}

INSTANTIATE_TEST_SUITE_P(Environments, WindemoHeadless,
                         ::testing::Values("TERM=dumb", "-u TERM"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "dumb" : "unset");
                         });

// Nobody reads the terminal: the display thread blocks in its writes, and the program must
// go on regardless, end, and leave the terminal's modes and main screen as they were.
TEST(WindemoStuckTerminal, ProgramEndsThoughNobodyReadsTheTerminal) {
    ASSERT_EQ(access(WINDEMO.c_str(), X_OK), 0) << WINDEMO << " is missing: build windemo";
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        setenv("TERM", "xterm-256color", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        execl(WINDEMO.c_str(), "windemo", "2", "busy", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 15);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    std::string output;
    char buffer[65536];
    pollfd ready{master, POLLIN, 0};
    while (poll(&ready, 1, 200) > 0) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    close(master);
    close(slave);

    ASSERT_TRUE(ended) << "windemo still ran 15 s after it should have ended";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const size_t line = output.rfind("windemo: display on, keys: none, updates ");
    ASSERT_NE(line, std::string::npos) << output.substr(output.size() > 300 ? output.size() - 300 : 0);
    const size_t main_screen = output.rfind("\x1b[?1049l");
    EXPECT_TRUE(main_screen != std::string::npos && main_screen < line) << "the main screen was not restored";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

}  // namespace
