// The tty backend of a COM port's line. Everything runs on the machine's main line: the port
// card reads the bytes that are due straight from the device (so bytes wait in the kernel, not
// here), and transmission writes straight from the UART's THR write, queueing only what the
// device cannot take at once.
#include "pc/linux/lines/ttyline.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstring>

#include "pc/linux/common/deadline.h"
#include "pc/linux/common/rawmode.h"
#include "pc/linux/common/shown.h"
#include "pc/notice.h"
#include "pc/uart8250.h"


namespace {

constexpr long FASTEST_8250_BAUD = UART_DIVISOR_CLOCK;   // divisor 1
constexpr size_t TX_QUEUE_LIMIT = 16;                // THRE reads clear while this many bytes wait
constexpr pc_time_ns MODEM_POLL_NS = 50000000;       // how often a serial device's modem status is read
constexpr int TX_DRAIN_LIMIT_MS = 500;               // longest wait on close for queued bytes

struct Speed {
    speed_t code;
    long baud;   // B134 is 134.5 baud: 134 in whole baud
};

const Speed SPEEDS[] = {
    {B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},   {B150, 150},
    {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
    {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
    {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

const tcflag_t WORD_SIZES[4] = {CS5, CS6, CS7, CS8};

std::string with_errno(const std::string& shown, int err) { return shown + ": " + std::strerror(err); }

}  // namespace

LineError tty_open_error(int err) {
    switch (err) {
        case ENOENT: case ENODEV: case ENXIO: case ENOTDIR: return LineError::MISSING;
        case EACCES: case EPERM: return LineError::PERMISSION;
        case EBUSY: return LineError::BUSY;
        default: return LineError::OTHER;
    }
}

TtyAccess tty_access_of(const struct stat& st) {
    TtyAccess a;
    a.mode = st.st_mode & 07777;
    a.root_group = st.st_gid == 0;
    a.yours = st.st_uid == geteuid();
    a.group = std::to_string(st.st_gid);
    std::vector<char> buf(16384);
    group gr {};
    group* found = nullptr;
    if (getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &found) == 0 && found) a.group = found->gr_name;
    a.in_session = getegid() == st.st_gid;
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = getgroups(count, groups.data());
        for (int i = 0; i < got; ++i) a.in_session = a.in_session || groups[size_t(i)] == st.st_gid;
    }
    std::vector<char> pbuf(16384);
    passwd pw {};
    passwd* user = nullptr;
    if (getpwuid_r(geteuid(), &pw, pbuf.data(), pbuf.size(), &user) == 0 && user) {
        int n = 64;
        std::vector<gid_t> listed(static_cast<size_t>(n));
        if (getgrouplist(user->pw_name, user->pw_gid, listed.data(), &n) < 0 && n > 0) {
            listed.resize(size_t(n));
            if (getgrouplist(user->pw_name, user->pw_gid, listed.data(), &n) < 0) n = 0;
        }
        for (int i = 0; i < n && i < int(listed.size()); ++i) a.in_account = a.in_account || listed[size_t(i)] == st.st_gid;
    }
    return a;
}

std::string tty_permission_advice(const TtyAccess& a, const std::string& shown) {
    const mode_t owner_rw = S_IRUSR | S_IWUSR, group_rw = S_IRGRP | S_IWGRP;
    if (a.yours && (a.mode & owner_rw) != owner_rw)
        return "; it is yours, and `chmod u+rw " + shown + "` lets you open it again";
    // Users join a device's group to use it, but never root's, and never tty's: that one would
    // let them write on everybody's terminal.
    const bool joinable = (a.mode & group_rw) == group_rw && !a.root_group && a.group != "tty";
    if (!joinable) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(a.mode));
        return "; its permissions (group " + a.group + ", mode " + mode +
               ") let no group of users open it: the administrator must change the device's permissions";
    }
    if (a.in_session) return "";   // the group is ours already: something else refuses
    if (a.in_account)
        return "; you are in its group " + a.group + ", but this login session is not yet: log in again "
               "(id lists the groups you have now)";
    return "; to use it, join its group " + a.group + " (sudo usermod -aG " + a.group + " $USER, then log in again)";
}

std::string tty_permission_hint(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    return tty_permission_advice(tty_access_of(st), shown_path(path));
}

LineTerms tty_terms_from_termios(const termios& t) {
    LineTerms terms;
    speed_t code = cfgetospeed(&t);
    if (code == B0) code = cfgetispeed(&t);
    terms.baud = FASTEST_8250_BAUD;
    for (const Speed& s : SPEEDS)
        if (s.code == code) terms.baud = std::min(s.baud, FASTEST_8250_BAUD);
    switch (t.c_cflag & CSIZE) {
        case CS5: terms.data_bits = 5; break;
        case CS6: terms.data_bits = 6; break;
        case CS7: terms.data_bits = 7; break;
        default: terms.data_bits = 8; break;
    }
    terms.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    if (t.c_cflag & PARENB) {
        const bool odd = (t.c_cflag & PARODD) != 0;
        // Stick parity: PARODD gives mark, else space.
        terms.parity = (t.c_cflag & CMSPAR) ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
    } else {
        terms.parity = 'N';
    }
    return terms;
}

void tty_apply_terms(termios* t, const LineTerms& terms) {
    const double baud = double(std::clamp(terms.baud, 1L, FASTEST_8250_BAUD));
    const Speed* best = nullptr;
    double best_distance = 0;
    for (const Speed& s : SPEEDS) {
        if (s.baud > double(FASTEST_8250_BAUD)) break;
        const double distance = std::fabs(std::log(double(s.baud) / baud));
        if (!best || distance < best_distance) {
            best = &s;
            best_distance = distance;
        }
    }
    cfsetospeed(t, best->code);
    cfsetispeed(t, best->code);
    t->c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t->c_cflag |= WORD_SIZES[std::clamp(int(terms.data_bits), 5, 8) - 5];
    if (terms.stop_bits >= 2) t->c_cflag |= CSTOPB;
    switch (terms.parity) {
        case 'O': t->c_cflag |= PARENB | PARODD; break;
        case 'E': t->c_cflag |= PARENB; break;
        case 'M': t->c_cflag |= PARENB | PARODD | CMSPAR; break;
        case 'S': t->c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
}


TtyLine::TtyLine(std::string path, std::string lock_dir) : path_(std::move(path)), lock_dir_(std::move(lock_dir)) {}

TtyLine::~TtyLine() { close(); }

bool TtyLine::open(std::string* problem) {
    if (fd_ >= 0) return true;
    error_ = LineError::OTHER;
    const std::string shown = shown_path(path_);
    // The lock files first: a device another program holds is not even opened (an open can
    // raise a serial device's DTR).
    std::vector<std::string> notes;
    const bool free = lockfile_take(path_, lock_dir_, shown, &lock_paths_, &notes, problem);
    for (const std::string& note : notes) pc_notice(note.c_str());
    if (!free) {
        error_ = LineError::BUSY;
        return false;
    }
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        lockfile_drop(&lock_paths_);
        *problem = with_errno(shown, err);
        error_ = tty_open_error(err);
        if (err == EACCES || err == EPERM) *problem += tty_permission_hint(path_);
        // Exclusive mode (TIOCEXCL), which some programs set and which stays on the device
        // after them as long as it is open anywhere (a pty: while its other end is).
        if (err == EBUSY)
            *problem = shown + " is held in exclusive mode by another program; `fuser -v " + shown +
                       "` lists who has it open, and it is free once they all close it (for a pty, also the "
                       "program on its other end)";
        return false;
    }
    auto refuse = [&](std::string why, LineError kind = LineError::OTHER) {
        ::close(fd);
        lockfile_drop(&lock_paths_);
        *problem = std::move(why);
        error_ = kind;
        return false;
    };
    if (!isatty(fd)) return refuse(shown + " is not a tty", LineError::NOT_A_TTY);
    // A program given a name of the device we could not guess has a lock file of that name and
    // the device open. Looked for once ours are in place, so that a program coming later finds
    // them; opening a tty another program holds open changes nothing on the line.
    struct stat st {};
    std::string held;
    if (fstat(fd, &st) == 0 && lockfile_held_open(lock_dir_, st.st_rdev, shown, &held))
        return refuse(std::move(held), LineError::BUSY);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return refuse(shown + " is locked by another program; `fuser -v " + shown + "` lists who has it open",
                          LineError::BUSY);
        return refuse(with_errno(shown, errno));
    }
    termios original{};
    if (tcgetattr(fd, &original) != 0) return refuse(with_errno(shown, errno));
    // Hang-up-on-close off from the take-over on, not only at the end: a run killed at any
    // moment then leaves the modem connection up. It is set back as found only where the
    // program drops DTR itself (see close).
    termios current = rawmode_settings(original);
    current.c_cflag &= ~tcflag_t(HUPCL);
    std::string refused;
    if (!rawmode_apply(fd, current, &current, &refused)) {
        tcsetattr(fd, TCSANOW, &original);   // whatever part of it was taken
        return refuse(shown + ": " + refused);
    }
    // No exclusive mode (TIOCEXCL): it would keep out programs that take neither lock, but it
    // stays on a tty that outlives a killed run (a pty whose other end is still open), and then
    // only root could open or clear it. The flock and the lock file end with the process.
    int bits = 0;
    has_modem_ = ioctl(fd, TIOCMGET, &bits) == 0;
    modem_bits_ = has_modem_ ? bits : 0;
    fd_ = fd;
    original_ = original;
    current_ = current;
    terms_ = tty_terms_from_termios(original);
    lost_ = false;
    error_ = LineError::NONE;
    out_.clear();
    dtr_raised_ = rts_raised_ = dtr_on_ = false;
    next_modem_poll_ = 0;
    return true;
}

void TtyLine::close() {
    if (fd_ < 0) return;
    // What the program sent last still goes out, unless the device will not take it.
    const pc_time_ns give_up = deadline_after_ms(TX_DRAIN_LIMIT_MS);
    while (!out_.empty() && !lost_) {
        flush_out();
        if (out_.empty() || lost_) break;
        const int left = deadline_ms_left(give_up);
        if (left == 0) break;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, left);
    }
    // A device that took nothing for that long is stuck (flow control held off): what it
    // holds would not go out either, and the kernel would wait for it on close.
    if (!out_.empty()) tcflush(fd_, TCOFLUSH);
    // Keep the line the program holds up: without hang-up-on-close the modem connection outlives
    // us. A program that dropped DTR hung up on purpose, and a port whose DTR it never raised was
    // not ours to change: both go back exactly as found.
    termios final_settings = original_;
    const bool keep_line = dtr_raised_ && dtr_on_;
    if (keep_line) final_settings.c_cflag &= ~tcflag_t(HUPCL);
    tcsetattr(fd_, TCSANOW, &final_settings);
    ::close(fd_);
    fd_ = -1;
    out_.clear();
    lockfile_drop(&lock_paths_);
}

void TtyLine::lose() {
    lost_ = true;
    out_.clear();
}

size_t TtyLine::receive(uint8_t* buf, size_t max) {
    if (fd_ < 0 || lost_ || max == 0) return 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buf, max);
        if (n > 0) return size_t(n);
        if (n == 0) {
            lose();   // end of file
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        lose();   // EIO: a pty whose master closed, a device unplugged
        return 0;
    }
}

void TtyLine::flush_out() {
    while (!out_.empty()) {
        const ssize_t n = ::write(fd_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return;   // the device is full
        lose();   // the far end is gone
        return;
    }
}

void TtyLine::transmit(uint8_t byte) {
    if (fd_ < 0 || lost_) return;   // no cable: the byte goes nowhere
    out_.push_back(byte);
    flush_out();
}

void TtyLine::transmit_bytes(const uint8_t* bytes, size_t count) {
    if (fd_ < 0 || lost_) return;
    out_.insert(out_.end(), bytes, bytes + count);
    flush_out();   // one write() for the burst, not one a byte
}

bool TtyLine::can_transmit() { return fd_ < 0 || lost_ || out_.size() < TX_QUEUE_LIMIT; }

void TtyLine::modem_control(bool dtr, bool rts) {
    if (fd_ < 0) return;
    // The UART starts with MCR 0 while the device's DTR and RTS are up from the previous
    // program; a line is driven only once the program has raised it, so taking the port over
    // never drops DTR on the way (a modem would hang up).
    if (dtr) dtr_raised_ = true;
    if (rts) rts_raised_ = true;
    dtr_on_ = dtr;
    if (!has_modem_) return;
    int set = 0, clear = 0;
    if (dtr_raised_) (dtr ? set : clear) |= TIOCM_DTR;
    if (rts_raised_) (rts ? set : clear) |= TIOCM_RTS;
    if (set) ioctl(fd_, TIOCMBIS, &set);
    if (clear) ioctl(fd_, TIOCMBIC, &clear);
}

void TtyLine::line_settings(const LineTerms& terms) {
    if (fd_ < 0 || terms == terms_) return;
    termios t = current_;
    tty_apply_terms(&t, terms);
    terms_ = terms;
    if (tcsetattr(fd_, TCSANOW, &t) == 0) current_ = t;
}

uint8_t TtyLine::modem_inputs() {
    // A pty has no modem lines: it reads as a line that is up, until its far end goes.
    if (!has_modem_) return lost_ ? uint8_t(LINE_CTS | LINE_DSR) : uint8_t(LINE_CTS | LINE_DSR | LINE_DCD);
    uint8_t v = 0;
    if (modem_bits_ & TIOCM_CTS) v |= LINE_CTS;
    if (modem_bits_ & TIOCM_DSR) v |= LINE_DSR;
    if (modem_bits_ & TIOCM_RNG) v |= LINE_RI;
    if ((modem_bits_ & TIOCM_CAR) && !lost_) v |= LINE_DCD;
    return v;
}

void TtyLine::read_modem_status() {
    int bits = 0;
    if (fd_ >= 0 && ioctl(fd_, TIOCMGET, &bits) == 0) modem_bits_ = bits;
}

LineWait TtyLine::wait(pc_time_ns) {
    LineWait w;
    if (fd_ < 0) return w;
    w.fd = fd_;
    // Queued output is written when the device can take more: the halt waits for that, rather
    // than spinning while flow control or a slow line holds the device's buffer full.
    w.events = short(LINE_READABLE | (out_.empty() ? 0 : LINE_WRITABLE));
    if (has_modem_ && !lost_) w.deadline = next_modem_poll_;
    return w;
}

void TtyLine::service(pc_time_ns now) {
    if (fd_ < 0) return;
    if (!out_.empty() && !lost_) flush_out();
    if (has_modem_ && !lost_ && now >= next_modem_poll_) {
        read_modem_status();
        next_modem_poll_ = now + MODEM_POLL_NS;
    }
}
