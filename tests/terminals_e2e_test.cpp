// Varnox's screens in every kind of terminal a user has: the real varnox runs in a tmux pane
// with TERM=xterm-256color (16 colours), screen and linux (8 colours, bright as bold) and
// vt100 (no colours, no alternate screen), against the host simulator. The set-up screen's
// texts and each capture's texts must appear, and every glyph a PC would show must stand out
// from its background as the terminal draws it. The host stalls half-way through the capture
// under test, so that its window holds still; Ctrl-C then ends the run, and the terminal must
// be left clean, also where it has no alternate screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pc/cp437.h"
#include "tests/support/e2e.h"
#include "tests/support/progress.h"
#include "tests/support/terminal.h"
#include "tools/hostscript.h"

namespace {


constexpr int SCREEN_WAIT_MS = 30000;   // sanitizer builds are slow to start
constexpr int END_WAIT_MS = 20000;

struct Kind {
    const char* term;
    int colours;            // 16, 8 (bright foregrounds in bold) or 0
    bool alternate_screen;  // the terminal gives the user's screen back by itself
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << "TERM=" << kind.term; }

const Kind KINDS[] = {
    {"xterm-256color", 16, true},
    {"screen", 8, true},
    {"linux", 8, false},
    {"vt100", 0, false},
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A byte as a PC's screen shows it, in UTF-8.
std::string glyph_of(uint8_t byte) {
    const char32_t c = pc_cp437_to_unicode(byte);
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::vector<std::string> rows_of(const Grid& grid) {
    std::vector<std::string> rows;
    for (const auto& line : grid) {
        std::string text;
        for (const Cell& cell : line) text += cell.glyph;
        rows.push_back(text);
    }
    return rows;
}

// The glyphs of columns [left, right] (1-based) of `row`, blanks where the row is short.
std::vector<std::string> span(const Grid& grid, int row, int left, int right) {
    std::vector<std::string> glyphs;
    for (int x = left - 1; x < right; ++x) {
        const bool there = row - 1 < static_cast<int>(grid.size()) && x < static_cast<int>(grid[row - 1].size());
        glyphs.push_back(there ? grid[row - 1][x].glyph : " ");
    }
    return glyphs;
}

// Why a glyph that is shown cannot be told from its background, or "".
std::string unreadable(const Grid& grid, int colours) {
    if (colours == 0) return "";
    for (size_t y = 0; y < grid.size(); ++y) {
        for (size_t x = 0; x < grid[y].size(); ++x) {
            const Cell& c = grid[y][x];
            if (c.glyph == " " || c.fg < 0 || c.bg < 0) continue;
            const bool same = colours == 8 ? (c.fg & 7) == (c.bg & 7) : c.fg == c.bg;
            if (same) {
                return "the " + c.glyph + " at column " + std::to_string(x + 1) + ", row " + std::to_string(y + 1) +
                       " is drawn fg " + std::to_string(c.fg) + " on bg " + std::to_string(c.bg);
            }
        }
    }
    return "";
}

// A tmux server of the test's own running one varnox run in its window 1, in `run_dir`,
// COM1 wired to `pty`; the script notes varnox's status, its standard output goes to a file
// and its standard error to the terminal, where a message is printed after the display stops.
class Pane {
public:
    Pane(const Kind& kind, const std::string& dir, const std::string& run_dir, const std::string& pty, int width = 80,
         int height = 25)
        : server_("varnox-terms", "t", width, height, "exec sleep 600"), status_(dir + "/status"), out_(dir + "/out") {
        const std::string script = dir + "/run.sh";
        std::ofstream s(script);
        s << "trap : INT\n"
          << "echo MAIN-SCREEN-MARKER\n"
          << "cd " << quoted(run_dir) << " || exit 1\n"
          << "env LC_ALL=C.UTF-8 TERM=" << kind.term << " " << quoted("VARNOX_COM1=" + pty + ",irq=4") << " "
          << quoted(e2e_binary("varnox")) << " DATA > " << quoted(out_) << "\n"
          << "echo $? > " << quoted(status_ + ".part") << "\n"
          << "mv " << quoted(status_ + ".part") << " " << quoted(status_) << "\n"
          << "exec sleep 600\n";
        s.close();
        server_.tmux("new-window -d -t t:1 'sh " + script + "'");
    }
    ~Pane() {
        const int pid = std::atoi(server_.format("t:1", "#{pane_pid}").c_str());
        if (pid > 1) kill(-pid, SIGKILL);
    }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    bool ready() const { return server_.ready(); }
    Grid cells() const { return server_.cells("t:1"); }
    std::string text() const { return server_.text("t:1"); }
    // The pane's text with wrapped lines joined, and the blanks ending each line and the empty
    // lines ending the pane dropped.
    std::string joined_text() const {
        std::string out, line;
        for (char c : server_.tmux("capture-pane -p -J -t t:1") + "\n") {
            if (c != '\n') {
                line += c;
                continue;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
            line.clear();
        }
        while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
        return out;
    }
    std::string format(const std::string& f) const { return server_.format("t:1", f); }
    void keys(const std::string& names) const { server_.keys("t:1", names); }
    std::optional<std::string> status() const { return e2e_read_file(status_); }
    std::optional<std::string> out() const { return e2e_read_file(out_); }

private:
    TmuxServer server_;
    std::string status_, out_;
};

// Waits until the pane shows, in every row listed, its text (anywhere in the row), with every
// glyph on the screen readable; at the deadline reports what is missing, with the screen.
bool wait_for_texts(const Pane& pane, const Kind& kind, const std::vector<std::pair<int, std::string>>& texts,
                    const std::string& what) {
    std::string missing, bad;
    const bool shown = e2e_eventually(
        [&] {
            const Grid grid = pane.cells();
            const std::vector<std::string> rows = rows_of(grid);
            missing.clear();
            for (const auto& [row, text] : texts) {
                if (row - 1 >= static_cast<int>(rows.size()) || rows[row - 1].find(text) == std::string::npos)
                    missing += "  \"" + text + "\" in row " + std::to_string(row) + "\n";
            }
            bad = missing.empty() ? unreadable(grid, kind.colours) : "";
            return missing.empty() && bad.empty();
        },
        SCREEN_WAIT_MS, 50);
    if (!shown)
        ADD_FAILURE() << what << " with TERM=" << kind.term << ":\n"
                      << (missing.empty() ? "  " + bad + "\n" : "not shown:\n" + missing) << "the screen:\n"
                      << pane.text();
    return shown;
}

// The last line with something in it of what a capture kept before the host stalled, as the
// capture's window shows it.
std::string last_kept_line(HostStage stage) {
    const auto files = hostscript_expected_files(hostscript_build(120), stage);
    std::string text = files.back().second, last;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\v\f") != std::string::npos) last = line;
        start = end + 2;
    }
    std::string shown;
    for (char c : last) shown += glyph_of(static_cast<uint8_t>(c));
    return shown;
}

// The capture windows: the header's text, and the body's interior (left, top, right, bottom).
struct CaptureScreen {
    HostStage stage;
    const char* header;
    int left, top, right, bottom;
};

const CaptureScreen CAPTURES[] = {
    {HostStage::sector, "Finding Sector Information.     Writing to file : DATA.SCT", 22, 5, 56, 24},
    {HostStage::port, "Finding Port Information.       Writing to file : DATA.PRT", 20, 5, 61, 24},
    {HostStage::fighter, "Finding Fighter Information.    Writing to file : DATA.FTR", 7, 5, 74, 24},
    {HostStage::info, "Finding Other Information.      Writing to file : DATA.INF", 2, 5, 79, 24},
};

// Waits until the capture's header and, in its body window, the last line it kept are shown,
// every glyph readable. A line longer than the window goes on in the window's next row. On a
// terminal of fewer than 25 rows the view may have moved down: the header's row tells by how
// much, and the cursor must be on one of the body's rows.
void expect_capture_shown(const Pane& pane, const Kind& kind, const CaptureScreen& capture, int height = 25) {
    const std::vector<std::string> line = glyphs_of(last_kept_line(capture.stage));
    ASSERT_FALSE(line.empty());
    const std::string what = std::string("the ") + hostscript_stage_name(capture.stage) + " capture";
    int shift = 0;   // screen row = terminal row + shift
    if (height >= 25) {
        ASSERT_TRUE(wait_for_texts(pane, kind, {{2, capture.header}}, what));
    } else {
        int found = -1;
        e2e_eventually(
            [&] {
                const std::vector<std::string> rows = rows_of(pane.cells());
                for (size_t y = 0; y < rows.size() && found < 0; ++y)
                    if (rows[y].find(capture.header) != std::string::npos) found = static_cast<int>(y) + 1;
                return found > 0;
            },
            SCREEN_WAIT_MS, 50);
        ASSERT_GT(found, 0) << what << ": no header\n" << pane.text();
        shift = 2 - found;
        ASSERT_GE(shift, 0) << what << ": the header is below its place\n" << pane.text();
    }
    bool found = false;
    std::string bad;
    const bool shown = e2e_eventually(
        [&] {
            const Grid grid = pane.cells();
            std::vector<std::string> body;
            for (int row = capture.top; row <= capture.bottom; ++row) {
                if (row - shift < 1 || row - shift > height) continue;
                const auto glyphs = span(grid, row - shift, capture.left, capture.right);
                body.insert(body.end(), glyphs.begin(), glyphs.end());
            }
            found = false;
            for (size_t at = 0; !found && at + line.size() <= body.size(); ++at)
                found = std::equal(line.begin(), line.end(), body.begin() + static_cast<long>(at));
            bad = unreadable(grid, kind.colours);
            return found && bad.empty();
        },
        SCREEN_WAIT_MS, 50);
    if (!shown) {
        std::string wanted;
        for (const auto& g : line) wanted += g;
        ADD_FAILURE() << what << " with TERM=" << kind.term << ": "
                      << (found ? bad : "its last line \"" + wanted + "\" is not in its window") << "\n"
                      << pane.text();
    }
    const int cursor = std::atoi(pane.format("#{cursor_y}").c_str()) + 1 + shift;
    EXPECT_TRUE(cursor >= capture.top && cursor <= capture.bottom)
        << what << ": the cursor is on screen row " << cursor << "\n" << pane.text();
}

// Ctrl-C ends the run; the terminal is the shell's again: its own screen where the terminal
// keeps one apart, else an empty screen with the messages at the bottom. Once the windows are
// gone, each capture that ended has its line (file, bytes, seconds) and the stop names the file
// cut short: `done` captures ended before `cut` was stopped.
void expect_stopped_and_clean(const Pane& pane, const Kind& kind, const std::string& run_dir, size_t done,
                              const CaptureScreen& cut) {
    pane.keys("C-c");
    e2e_eventually([&] { return pane.status().has_value(); }, END_WAIT_MS, 50);
    ASSERT_EQ(pane.status(), "130\n") << pane.text();
    EXPECT_EQ(pane.out(), "");
    const std::string stopped = std::string("varnox: stopped by signal 2 (SIGINT) in the ") +
                                hostscript_stage_name(cut.stage) + " capture; DATA" + E2E_EXTENSIONS[done] + " holds ";
    std::string joined;
    e2e_eventually([&] { return (joined = pane.joined_text()).find(stopped) != std::string::npos; },   // the pane
                   5000, 50);                                                                           // catches up
    EXPECT_NE(joined.find(stopped), std::string::npos) << joined;
    const E2eStandardError err = e2e_split_capture_ends(joined);
    EXPECT_EQ(e2e_written_ends_differ(err, run_dir, "DATA", done), "") << joined;
    const std::vector<std::string> rows = rows_of(pane.cells());
    std::string all;
    for (const auto& r : rows) all += r + "\n";
    for (const char* frame : {"╔", "║", "╚", "═"}) EXPECT_EQ(all.find(frame), std::string::npos) << all;
    EXPECT_EQ(pane.format("#{alternate_on}"), "0");
    if (kind.alternate_screen) {
        EXPECT_EQ(all.rfind("MAIN-SCREEN-MARKER", 0), 0u) << all;
    } else {
        // Cleared, and the messages printed from the last row on: the rows above stay empty.
        size_t first = 0;
        while (first < rows.size() && rows[first].rfind("varnox: ", 0) != 0) ++first;
        EXPECT_GE(first + 7, rows.size()) << all;
        for (size_t row = 0; row < first && row < rows.size(); ++row)
            EXPECT_EQ(rows[row], "") << "row " << row + 1 << "\n" << all;
    }
}

class InEveryTerminal : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        ASSERT_NE(shell("tmux -V 2>&1").find("tmux"), std::string::npos) << "tmux is not installed";
    }
};

TEST_P(InEveryTerminal, TheSetUpScreenAndTheFirstCaptureAreReadable) {
    const Kind& kind = GetParam();
    E2eTempDir tmp;
    const std::string run_dir = tmp.sub("run");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"), {"--stall-in", "sector"}));
    Pane pane(kind, tmp.path(), run_dir, host.pty());
    ASSERT_TRUE(pane.ready());

    ASSERT_TRUE(wait_for_texts(pane, kind,
                               {{2, "Varnox Port Set Up Routine"}, {5, "VARNOX needs to know what"},
                                {11, "future use."}, {5, " Port Settings "}, {24, "COM PORT ( integer ) > "}},
                               "the port prompt"));
    pane.keys("1 Enter");
    ASSERT_TRUE(wait_for_texts(pane, kind,
                               {{5, "VARNOX needs to know which"}, {15, "value."}, {9, " Standard Serial Port IRQ's "},
                                {10, "IRQ for PC / XT"}, {24, "Enter The IRQ number ( integer ) > "}},
                               "the IRQ prompt"));
    pane.keys("4 Enter");
    ASSERT_TRUE(wait_for_texts(pane, kind, {{16, "Port Set"}, {17, "Press Any Key To Continue"}}, "the confirmation"));
    pane.keys("x");
    expect_capture_shown(pane, kind, CAPTURES[0]);
    expect_stopped_and_clean(pane, kind, run_dir, 0, CAPTURES[0]);
    EXPECT_EQ(e2e_read_file(run_dir + "/varnox2.cfg"), std::string("\x01\x00\x04\x00", 4));
}

// The three runs start together, each host stalling in its own capture, where the run then
// waits; each is looked at and stopped in turn.
TEST_P(InEveryTerminal, EveryLaterCaptureIsReadable) {
    const Kind& kind = GetParam();
    struct Run {
        E2eTempDir tmp;
        std::string dir = tmp.sub("run");
        E2eHostSim host;
        std::unique_ptr<Pane> pane;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (size_t c = 1; c < 4; ++c) {
        const CaptureScreen& capture = CAPTURES[c];
        SCOPED_TRACE(hostscript_stage_name(capture.stage));
        Run& run = *runs.emplace_back(std::make_unique<Run>());
        ASSERT_TRUE(e2e_write_config(run.dir, 1, 4));
        ASSERT_TRUE(run.host.start(e2e_binary("hostsim"), run.tmp.sub("host"),
                                   {"--stall-in", hostscript_stage_name(capture.stage)}));
        run.pane = std::make_unique<Pane>(kind, run.tmp.path(), run.dir, run.host.pty());
        ASSERT_TRUE(run.pane->ready());
    }
    for (size_t c = 1; c < 4; ++c) {
        const CaptureScreen& capture = CAPTURES[c];
        SCOPED_TRACE(hostscript_stage_name(capture.stage));
        const Run& run = *runs[c - 1];
        expect_capture_shown(*run.pane, kind, capture);
        expect_stopped_and_clean(*run.pane, kind, run.dir, c, capture);
    }
    std::vector<E2eHostSim*> hosts;   // they go together, not one after another
    for (const std::unique_ptr<Run>& run : runs) hosts.push_back(&run->host);
    e2e_stop_hosts(hosts);
}

INSTANTIATE_TEST_SUITE_P(Terminals, InEveryTerminal, ::testing::ValuesIn(KINDS), [](const auto& info) {
    std::string name = info.param.term;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

// A TERM this system has no description of: one line says so, naming it, and the run goes on
// headless to its end, each capture's line printed as it ends.
TEST(AnUnknownTerminal, IsToldAndTheRunGoesOnWithoutTheWindows) {
    ASSERT_NE(shell("tmux -V 2>&1").find("tmux"), std::string::npos) << "tmux is not installed";
    E2eTempDir tmp;
    const std::string run_dir = tmp.sub("run");
    ASSERT_TRUE(e2e_write_config(run_dir, 1, 4));
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"), {"--once"}));
    Pane pane({"foo-unknown", 0, false}, tmp.path(), run_dir, host.pty());
    ASSERT_TRUE(pane.ready());
    ASSERT_TRUE(e2e_eventually([&] { return pane.status().has_value(); }, END_WAIT_MS * 3, 50)) << pane.text();
    EXPECT_EQ(pane.status(), "0\n") << pane.text();
    EXPECT_EQ(pane.out(), "Varnox ( Version 2 )   By : Pelvanor\n");
    const std::string joined = pane.joined_text();
    const E2eStandardError err = e2e_split_capture_ends(joined);
    EXPECT_EQ(err.rest,
              "MAIN-SCREEN-MARKER\nvarnox: TERM \"foo-unknown\" is a terminal type this system has no usable "
              "description of; the run goes on without the windows (headless)\n");
    EXPECT_EQ(e2e_written_ends_differ(err, run_dir, "DATA", 4), "") << joined;
}

// ---- Terminals smaller than the screen ----------------------------------------------------------

// A terminal of fewer rows or columns than the screen, and the note it must show whole: on a row
// of its own or, where the terminal has a title, there.
struct Small {
    Kind kind;
    int width, height;
    const char* note;
};

void PrintTo(const Small& small, std::ostream* os) {
    *os << "TERM=" << small.kind.term << " " << small.width << " x " << small.height;
}

const Small SMALL[] = {
    {{"xterm-256color", 16, true}, 80, 24, "Terminal too small (80 x 24): the screen is 80 x 25"},
    {{"vt100", 0, false}, 80, 24, "Terminal too small (80 x 24): the screen is 80 x 25"},
    {{"tmux-256color", 16, true}, 80, 24, "Terminal too small (80 x 24): the screen is 80 x 25"},
    {{"xterm-256color", 16, true}, 40, 12, "Terminal 40 x 12; the screen is 80 x 25"},
};

// Waits until the row the cursor is on shows `text`, and the note is shown whole on another row
// or in the title; at the deadline says what is wrong, with the screen.
bool wait_for_cursor_row(const Pane& pane, const Small& small, const std::string& text, const std::string& what) {
    std::string wrong;
    const bool seen = e2e_eventually(
        [&] {
            const std::vector<std::string> rows = rows_of(pane.cells());
            const size_t cursor = static_cast<size_t>(std::atoi(pane.format("#{cursor_y}").c_str()));
            wrong.clear();
            if (cursor >= rows.size() || rows[cursor].find(text) == std::string::npos)
                wrong += "  the cursor's row " + std::to_string(cursor + 1) + " does not show \"" + text + "\"\n";
            bool note = pane.format("#{pane_title}") == small.note;
            for (size_t y = 0; y < rows.size() && !note; ++y)
                note = y != cursor && rows[y].find(small.note) != std::string::npos;
            if (!note) wrong += std::string("  the note \"") + small.note + "\" is not shown whole\n";
            return wrong.empty();
        },
        SCREEN_WAIT_MS, 50);
    if (!seen) {
        std::ostringstream name;
        PrintTo(small, &name);
        ADD_FAILURE() << what << " with " << name.str() << ":\n"
                      << wrong << "the screen:\n"
                      << pane.text() << "the title: " << pane.format("#{pane_title}");
    }
    return seen;
}

class InASmallTerminal : public ::testing::TestWithParam<Small> {
protected:
    void SetUp() override {
        ASSERT_NE(shell("tmux -V 2>&1").find("tmux"), std::string::npos) << "tmux is not installed";
    }
};

// The set-up screen can be used: each prompt and the digits typed at it are on the terminal,
// never under the note; the capture that follows is readable where the terminal has the
// columns for it; the stop leaves the terminal clean.
TEST_P(InASmallTerminal, TheSetUpScreenCanBeUsedAndTheCaptureFollowsTheCursor) {
    const Small& small = GetParam();
    E2eTempDir tmp;
    const std::string run_dir = tmp.sub("run");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"), {"--stall-in", "sector"}));
    Pane pane(small.kind, tmp.path(), run_dir, host.pty(), small.width, small.height);
    ASSERT_TRUE(pane.ready());

    // (The terminal drops the blanks that end a row: the prompts are looked for without them.)
    ASSERT_TRUE(wait_for_cursor_row(pane, small, "COM PORT ( integer ) >", "the port prompt"));
    pane.keys("1");
    ASSERT_TRUE(wait_for_cursor_row(pane, small, "COM PORT ( integer ) > 1", "the port typed"));
    pane.keys("Enter");
    ASSERT_TRUE(wait_for_cursor_row(pane, small, "Enter The IRQ number ( integer ) >", "the IRQ prompt"));
    pane.keys("4");
    ASSERT_TRUE(wait_for_cursor_row(pane, small, "Enter The IRQ number ( integer ) > 4", "the IRQ typed"));
    pane.keys("Enter");
    ASSERT_TRUE(wait_for_cursor_row(pane, small, "Press Any Key To Continue", "the confirmation"));
    pane.keys("x");
    if (small.width >= 80) {
        expect_capture_shown(pane, small.kind, CAPTURES[0], small.height);
        ASSERT_TRUE(wait_for_cursor_row(pane, small, "", "the sector capture"));
    } else {
        // Too narrow for the header: the view is on the body, where the cursor writes.
        ASSERT_TRUE(wait_for_cursor_row(pane, small, "║", "the sector capture"));
    }
    expect_stopped_and_clean(pane, small.kind, run_dir, 0, CAPTURES[0]);
    EXPECT_EQ(e2e_read_file(run_dir + "/varnox2.cfg"), std::string("\x01\x00\x04\x00", 4));
}

INSTANTIATE_TEST_SUITE_P(Terminals, InASmallTerminal, ::testing::ValuesIn(SMALL), [](const auto& info) {
    std::string name = std::string(info.param.kind.term) + "_" + std::to_string(info.param.width) + "x" +
                       std::to_string(info.param.height);
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

}  // namespace
