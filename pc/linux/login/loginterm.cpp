// The log-in terminal: a small terminal program on the alternate screen, the bottom row kept
// for the status line by a scroll region, one poll loop over the keyboard and the line.
#include "pc/linux/login/loginterm.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "pc/cp437.h"
#include "pc/linux/common/deadline.h"
#include "pc/linux/common/fdio.h"
#include "pc/linux/common/rawmode.h"

const char* const LOGINTERM_STATUS = "Log in to the host's command prompt, then press Ctrl-] to harvest; Ctrl-C ends";

namespace {

constexpr unsigned char ESC = 0x1B;
enum Escape { NONE = 0, AFTER_ESC = 1, IN_CSI = 2 };

void append_utf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        out->push_back(char(c));
    } else if (c < 0x800) {
        out->push_back(char(0xC0 | (c >> 6)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else {
        out->push_back(char(0xE0 | (c >> 12)));
        out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    }
}

// Writes `bytes` to the (non-blocking) terminal, waiting for it to take them until `stop_fd`
// is readable or `limit_ms` have passed (-1: no limit). False when it could not write them all.
bool write_all(int fd, const std::string& bytes, int stop_fd, int limit_ms) {
    size_t done = 0;
    return fd_write_all(fd, bytes.data(), bytes.size(), &done, stop_fd, limit_ms) == 0;
}

// Writes what the terminal takes now without waiting; false when it is gone.
bool write_some(int fd, std::string* bytes) {
    size_t done = 0;
    const int error = fd_write_all(fd, bytes->data(), bytes->size(), &done, -1, 0);
    bytes->erase(0, done);
    return error == 0 || error == ETIMEDOUT;   // ETIMEDOUT: full for now
}

// The terminal as the log-in terminal uses it: a descriptor of its own, non-blocking, opened
// afresh on the same device so that the caller's descriptor (often shared with a shell) keeps
// its flags; where that cannot be, the caller's own, made non-blocking for the time.
class TerminalHandle {
public:
    explicit TerminalHandle(int tty) : tty_(tty) {
        const char* name = ttyname(tty);
        if (name != nullptr) fd_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) return;
        fd_ = tty;
        flags_ = fcntl(tty, F_GETFL);
        if (flags_ >= 0) fcntl(tty, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~TerminalHandle() {
        if (fd_ != tty_) close(fd_);
        else if (flags_ >= 0) fcntl(tty_, F_SETFL, flags_);
    }
    TerminalHandle(const TerminalHandle&) = delete;
    TerminalHandle& operator=(const TerminalHandle&) = delete;
    int fd() const { return fd_; }

private:
    int tty_;
    int fd_ = -1;
    int flags_ = -1;
};

// The screen around the host's output: the alternate screen, a scroll region above the last
// row, and the status line on it.
class Screen {
public:
    Screen(int tty, const char* status) : tty_(tty), status_(status) {
        winsize ws{};
        if (ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 2 && ws.ws_col > 0) {
            rows_ = ws.ws_row;
            cols_ = ws.ws_col;
        }
    }
    // False when a stop signal came before the terminal took it, or the terminal is gone.
    bool enter(int stop_fd) {
        return write_all(tty_, "\x1b[?1049h\x1b[H\x1b[2J\x1b[1;" + std::to_string(rows_ - 1) + "r" + status() + "\x1b[1;1H",
                         stop_fd, -1);
    }
    // The status line drawn again, the cursor kept where it is.
    std::string status() const {
        std::string text(status_);
        if (text.size() > size_t(cols_)) text.resize(size_t(cols_));
        return "\x1b" "7\x1b[" + std::to_string(rows_) + ";1H\x1b[0;7m" + text + "\x1b[0m\x1b[K\x1b" "8";
    }
    // What is still queued for the screen, then the screen back; a terminal that does not take
    // it within `limit_ms` is left.
    void leave(const std::string& queued, int limit_ms) { write_all(tty_, queued + "\x1b[0m\x1b[r\x1b[?1049l", -1, limit_ms); }

private:
    int tty_;
    const char* status_;
    int rows_ = 24, cols_ = 80;
};

}  // namespace

std::string loginterm_render(const unsigned char* bytes, size_t count, int* in_escape) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        if (*in_escape != NONE && c < 0x80) {
            out.push_back(char(c));
            if (*in_escape == AFTER_ESC) {
                *in_escape = c == '[' ? IN_CSI : NONE;
            } else if (c >= 0x40 && c <= 0x7E) {
                *in_escape = NONE;   // the final byte of a control sequence
            }
            continue;
        }
        *in_escape = NONE;
        if (c == ESC) {
            *in_escape = AFTER_ESC;
            out.push_back(char(c));
        } else if (c == 0x00 || c == 0x7F) {
            // fill and delete: a terminal shows nothing for them
        } else if (c < 0x80) {
            out.push_back(char(c));   // text, and the controls a terminal acts on (CR, LF, BS, BEL, TAB)
        } else {
            append_utf8(&out, pc_cp437_to_unicode(c));
        }
    }
    return out;
}

std::string loginterm_keys(const unsigned char* bytes, size_t count, std::string* partial) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        if (partial->empty() && c < 0x80) {
            out.push_back(char(c));
            continue;
        }
        if (c >= 0xC0 || c < 0x80) partial->clear();   // a new character starts (or a broken one ends)
        if (c < 0x80) {
            out.push_back(char(c));
            continue;
        }
        partial->push_back(char(c));
        const unsigned char lead = static_cast<unsigned char>((*partial)[0]);
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (need == 0) {
            partial->clear();
            continue;
        }
        if (partial->size() < need) continue;
        char32_t cp = lead & (0x7F >> need);
        for (size_t k = 1; k < need; ++k) cp = (cp << 6) | (static_cast<unsigned char>((*partial)[k]) & 0x3F);
        partial->clear();
        const int b = pc_cp437_from_unicode(cp);
        if (b >= 0) out.push_back(char(b));
    }
    return out;
}

namespace {

// One log-in terminal session: the line, the user's terminal and what waits to go either way.
struct Session {
    Line& line;
    int term;
    int stop_fd;
    std::string status_line;
    int escape = NONE;
    std::string partial_key;
    std::string to_screen;   // rendered host bytes the terminal has not taken yet
    std::string to_line;     // keys the line could not take yet

    // Host bytes are taken only while their rendering (at most 3 bytes each, and the status
    // line drawn again) fits in the screen's queue: a terminal that does not read holds the
    // host back.
    bool host_room() const {
        return to_screen.size() + 3 * LOGINTERM_READ_MAX + status_line.size() <= LOGINTERM_SCREEN_MAX;
    }
};

// The terminal in raw mode, as found in *original; false with *problem when it cannot be.
bool enter_raw_mode(int tty, termios* original, std::string* problem) {
    if (tcgetattr(tty, original) != 0) {
        *problem = std::string("the log-in terminal needs a terminal: ") + std::strerror(errno);
        return false;
    }
    std::string refused;
    if (!rawmode_apply(tty, rawmode_settings(*original, false), nullptr, &refused)) {
        tcsetattr(tty, TCSANOW, original);   // whatever part of it was taken
        *problem = "the log-in terminal cannot set up the terminal: " + refused;
        return false;
    }
    return true;
}

// Waits for the terminal, the stop descriptor and the line (fds[0] to fds[2]), no longer than
// the line's next service; not at all while the line has bytes ready and the screen has room
// for them. poll()'s result.
int wait_for_any(Session& s, pollfd fds[3]) {
    const pc_time_ns now = pc_now_ns();
    const LineWait w = s.line.wait(now);
    // The line's descriptor may be -1 (no descriptor): poll() passes over it.
    fds[0] = {s.term, short(POLLIN | (s.to_screen.empty() ? 0 : POLLOUT)), 0};
    fds[1] = {s.stop_fd, POLLIN, 0};
    const bool readable = s.host_room() && (w.events & LINE_READABLE);
    fds[2] = {w.fd, short((readable ? POLLIN : 0) | ((w.events & LINE_WRITABLE) ? POLLOUT : 0)), 0};
    int timeout = deadline_ms_left(w.deadline, now);   // -1 when no service is due
    // A line without a descriptor, or keys the line could not take, are looked at again.
    if ((w.fd < 0 && !w.ready_now) || !s.to_line.empty()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    if (w.ready_now && s.host_room()) timeout = 0;
    return poll(fds, 3, timeout);
}

// The keys the user typed, queued for the line up to the hot key or the stop key. False, with
// *result, when the session ends: one of those keys, or the terminal gone.
bool take_keys(Session& s, LoginResult* result) {
    unsigned char keys[256];
    const ssize_t n = ::read(s.term, keys, sizeof keys);
    if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
        *result = LoginResult::stopped;   // the terminal went away: as good as Ctrl-C
        return false;
    }
    const size_t count = n > 0 ? size_t(n) : 0;
    const auto hot = std::find(keys, keys + count, LOGINTERM_HOT_KEY);
    const auto stop = std::find(keys, keys + count, LOGINTERM_STOP_KEY);
    const auto end = std::min(hot, stop);
    const std::string typed = loginterm_keys(keys, size_t(end - keys), &s.partial_key);
    const size_t kept = std::min(typed.size(), LOGINTERM_KEYS_MAX - s.to_line.size());
    s.to_line.append(typed, 0, kept);
    if (kept < typed.size() && s.to_screen.size() < LOGINTERM_SCREEN_MAX)
        s.to_screen += '\a';   // typed faster than the line takes it: dropped, with a bell
    if (end == keys + count) return true;
    *result = end == hot ? LoginResult::go_on : LoginResult::stopped;
    return false;
}

// What the host sent, rendered for the screen, in bounded helpings between keys. False when the
// line broke its promise (more bytes than asked for): then it is as lost.
bool take_host_bytes(Session& s) {
    for (int i = 0; i < 64 && s.host_room(); ++i) {
        unsigned char bytes[LOGINTERM_READ_MAX];
        const size_t n = s.line.receive(bytes, sizeof bytes);
        if (n > sizeof bytes) return false;
        if (n == 0) break;
        s.to_screen += loginterm_render(bytes, n, &s.escape);
        if (std::memchr(bytes, ESC, n) != nullptr) s.to_screen += s.status_line;   // the host may have wiped it
    }
    return true;
}

}  // namespace

LoginResult loginterm_run(Line& line, int tty, std::string* problem, const char* status, int stop_fd) {
    termios original{};
    if (!enter_raw_mode(tty, &original, problem)) return LoginResult::failed;
    const TerminalHandle terminal(tty);
    Screen screen(terminal.fd(), status != nullptr ? status : LOGINTERM_STATUS);
    Session s{line, terminal.fd(), stop_fd, screen.status(), NONE, {}, {}, {}};

    const bool entered = screen.enter(stop_fd);
    LoginResult result = entered ? LoginResult::failed : LoginResult::stopped;
    while (entered) {
        if (line.lost()) {
            result = LoginResult::lost;
            break;
        }
        pollfd fds[3];
        const int r = wait_for_any(s, fds);
        if (r < 0 && errno != EINTR) {
            *problem = std::string("the log-in terminal: ") + std::strerror(errno);
            break;
        }
        if (r > 0 && (fds[1].revents & POLLIN)) {
            result = LoginResult::stopped;   // a stop signal: the caller says what it means
            break;
        }
        // Keys first: a hot key ends the terminal before anything more is taken from the line.
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !take_keys(s, &result)) break;
        line.service(pc_now_ns());
        size_t sent = 0;
        while (sent < s.to_line.size() && line.can_transmit()) line.transmit(uint8_t(s.to_line[sent++]));
        s.to_line.erase(0, sent);
        if (!take_host_bytes(s)) {
            result = LoginResult::lost;
            break;
        }
        if (!write_some(s.term, &s.to_screen)) {
            result = LoginResult::stopped;   // the terminal went away
            break;
        }
    }
    // What was typed is sent before the program takes over (or the run ends); the screen and
    // settings go back.
    if (result != LoginResult::lost)
        for (unsigned char b : s.to_line) line.transmit(b);
    line.service(pc_now_ns());
    screen.leave(result == LoginResult::go_on ? s.to_screen : std::string(), LOGINTERM_LEAVE_MS);
    tcsetattr(tty, TCSANOW, &original);
    return result;
}
