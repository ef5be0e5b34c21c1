// Reading a real terminal in tests: a private tmux server and its panes' cells.
#include "tests/support/terminal.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/e2e.h"

namespace {

// ANSI colour order to PC colour order: blue/red and cyan/brown swap places.
constexpr int ANSI_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Pen {
    int fg = -1, bg = -1;
    bool bold = false, blink = false;
    void apply(const std::vector<int>& p) {
        // A sequence without parameters, ESC[m, is a full reset, just like a 0.
        if (p.empty()) *this = Pen{};
        for (size_t i = 0; i < p.size(); ++i) {
            const int v = p[i];
            if (v == 0) *this = Pen{};
            else if (v == 1) bold = true;
            else if (v == 5) blink = true;
            else if (v == 22) bold = false;
            else if (v == 25) blink = false;
            else if (v >= 30 && v <= 37) fg = ANSI_PC[v - 30];
            else if (v == 39) fg = -1;
            else if (v >= 40 && v <= 47) bg = ANSI_PC[v - 40];
            else if (v == 49) bg = -1;
            else if (v >= 90 && v <= 97) fg = ANSI_PC[v - 90] + 8;
            else if (v >= 100 && v <= 107) bg = ANSI_PC[v - 100] + 8;
            else if ((v == 38 || v == 48) && i + 2 < p.size() && p[i + 1] == 5) {
                // The first 16 palette entries map to PC colours, keeping the bright bit: 9 is
                // ANSI_PC[1] + 8 = 12. Higher ones are kept apart from those by the offset: 196
                // becomes 296.
                const int c = p[i + 2];
                (v == 38 ? fg : bg) = c < 16 ? ANSI_PC[c & 7] + (c & 8) : 100 + c;
                // Steps over the 5 and the index; otherwise the 5 would be read as blink and the
                // index as a code of its own.
                i += 2;
            }
        }
    }
    Cell cell(const std::string& glyph) const {
        Cell c{glyph, fg, bg, blink};
        // Bold brightens the cell and not the pen's fg, so a later code 22 brings back the plain
        // colour. With fg 4 the cell gets 12; the default (-1) and colours already bright stay as
        // they are.
        if (bold && fg >= 0 && fg < 8) c.fg = fg + 8;
        return c;
    }
};

}  // namespace

std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Waits for the command to end. Its exit status is dropped, so callers have only the output to
    // judge by.
    pclose(pipe);
    return output;
}

// The result is at least 1 even for a stray continuation byte, so the loops that step by it always
// move on.
size_t utf8_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

std::vector<std::string> glyphs_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8_length(static_cast<unsigned char>(text[i]));
        // substr stops at the end of the text, so a sequence cut short there gives a shorter
        // glyph.
        out.push_back(text.substr(i, length));
        i += length;
    }
    return out;
}

Grid parse_capture(const std::string& text) {
    // There is one row from the start, and each line feed opens another: "a\nb\n" gives three
    // rows, the last one empty.
    Grid grid(1);
    Pen pen;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\n') {
            grid.emplace_back();
            ++i;
        } else if (text.compare(i, 2, "\x1b[") == 0) {
            size_t j = i + 2;
            std::vector<int> params;
            int value = 0;
            bool any = false;
            for (; j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';' ||
                                       text[j] == ':');
                 ++j) {
                if (text[j] == ';' || text[j] == ':') {
                    // A parameter left empty counts as 0, so ESC[;1m gives 0 and 1. Colons
                    // separate as semicolons do, which lets 38:5:196 through as well.
                    params.push_back(value);
                    value = 0;
                    any = false;
                } else {
                    value = value * 10 + (text[j] - '0');
                    any = true;
                }
            }
            // The last number has no separator after it and is added here. ESC[m must leave the
            // list empty, while ESC[1;m ends in an empty parameter and gives 1 and 0.
            if (any || !params.empty()) params.push_back(value);
            // Sequences with another final byte are stepped over without touching the pen or
            // making cells.
            if (j < text.size() && text[j] == 'm') pen.apply(params);
            i = j + 1;
        } else {
            const size_t length = utf8_length(static_cast<unsigned char>(text[i]));
            grid.back().push_back(pen.cell(text.substr(i, length)));
            i += length;
        }
    }
    return grid;
}

TmuxServer::TmuxServer(const std::string& name, const std::string& session, int width, int height,
                       const std::string& command) {
    // Shared by all servers in the process, so that two with the same name and process id still
    // get different sockets.
    static int serial = 0;
    socket_ = name + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    // The command is put between single quotes for the shell, so it must not contain one itself.
    tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -s " + session +
         " '" + command + "'");
    socket_path_ = format(session, "#{socket_path}");
}

namespace {

// Whether a process of process group `group` is still running (not just a zombie waiting to be
// reaped).
bool group_running(pid_t group) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return kill(-group, 0) == 0;
    bool running = false;
    while (const dirent* e = readdir(proc)) {
        if (running || e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "re");
        if (f == nullptr) continue;
        char line[512];
        const size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        // "PID (NAME) STATE PPID PGRP ...": the name may hold anything, so from the last ')'.
        const char* close = std::strrchr(line, ')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3)
            running = pgrp == long(group) && state != 'Z' && state != 'X';
    }
    closedir(proc);
    return running;
}

}  // namespace

// Killing the server hangs its panes up; a program that outlives a hang-up (one that waits for
// its device to come back, say) is ended with its pane's process group, after a moment for the
// rest to finish as they do on a hang-up (a run removing its lock files).
TmuxServer::~TmuxServer() {
    std::vector<pid_t> panes;
    const std::string listed = tmux("list-panes -a -F '#{pane_pid}'");
    for (size_t at = 0; at < listed.size();) {
        const size_t end = std::min(listed.find('\n', at), listed.size());
        const long pid = std::atol(listed.substr(at, end - at).c_str());
        if (pid > 1) panes.push_back(pid_t(pid));
        at = end + 1;
    }
    tmux("kill-server");
    auto gone = [&] {
        for (const pid_t pane : panes)
            if (group_running(pane)) return false;
        return true;
    };
    if (!e2e_eventually(gone, 2000, 10))
        for (const pid_t pane : panes) kill(-pane, SIGKILL);
    if (ready()) unlink(socket_path_.c_str());
}

// The pane's command runs through tmux's default shell, which without SHELL is the account's
// log-in shell: /usr/sbin/nologin for a system account, where every pane would die at once. The
// server is given /bin/sh so that the suite runs the same for every user.
std::string TmuxServer::tmux(const std::string& arguments) const {
    // Unsetting TMUX and using -L and -f /dev/null keep the server apart from a tmux session the
    // tests run in and from the user's configuration. 2>&1 is needed because shell() collects
    // standard output only.
    return shell("env -u TMUX SHELL=/bin/sh LC_ALL=C.UTF-8 tmux -u -L " + socket_ + " -f /dev/null " + arguments + " 2>&1");
}

std::string TmuxServer::format(const std::string& target, const std::string& f) const {
    // The quotes keep the shell from taking the # of a format as the start of a comment.
    std::string value = tmux("display-message -p -t " + target + " '" + f + "'");
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

std::string TmuxServer::text(const std::string& target) const { return tmux("capture-pane -p -t " + target); }

Grid TmuxServer::cells(const std::string& target) const {
    return parse_capture(tmux("capture-pane -p -e -t " + target));
}

void TmuxServer::keys(const std::string& target, const std::string& names) const {
    // The names are not quoted, so several separated by blanks, such as "Up Enter", reach tmux as
    // separate keys.
    tmux("send-keys -t " + target + " " + names);
}
