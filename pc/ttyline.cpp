// The tty backend of a COM port's line. One reader thread moves bytes from the device into the
// UART, paced to the UART's character rate so that a pty, which does not pace, behaves like a
// real line; bytes wait in the kernel, not here. Transmission writes straight from the UART's
// THR write and queues only what the device cannot take at once.
#include "pc/ttyline.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "pc/bus.h"
#include "pc/uart8250.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double DIVISOR_CLOCK = 115200.0;
constexpr size_t TX_QUEUE_LIMIT = 16;       // THRE reads clear while this many bytes wait
constexpr size_t RX_READ_MAX = 64;          // most bytes taken from the kernel at once
constexpr auto RX_SLEEP_QUANTUM = 1ms;      // shortest pacing sleep: at high rates bytes go in batches
constexpr auto RX_CREDIT_CAP = 2ms;         // lag the pacing clock may make up after a slow UART
constexpr auto MODEM_POLL = 50ms;           // how often a serial device's modem status is read
constexpr auto TX_DRAIN_LIMIT = 500ms;      // longest wait on close for queued bytes

struct Speed {
    speed_t code;
    double baud;
};

const Speed SPEEDS[] = {
    {B50, 50},       {B75, 75},       {B110, 110},     {B134, 134.5},   {B150, 150},
    {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
    {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
    {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

const tcflag_t WORD_SIZES[4] = {CS5, CS6, CS7, CS8};

// Raw mode: bytes pass unchanged both ways, nothing is echoed, no character has a meaning.
// Speed, word length, parity, stop bits and the modem-control flags stay as they are.
termios raw_mode(termios t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                           IXON | IXANY | IXOFF | IMAXBEL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT |
                           ECHOKE | IEXTEN);
    t.c_cflag |= CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

std::string with_errno(const std::string& shown, int err) { return shown + ": " + std::strerror(err); }

}  // namespace

double tty_char_time_seconds(uint16_t divisor, uint8_t lcr) {
    const double div = divisor == 0 ? 65536.0 : double(divisor);
    const int data_bits = 5 + (lcr & 0x03);
    const double stop_bits = (lcr & 0x04) ? (data_bits == 5 ? 1.5 : 2.0) : 1.0;
    const double bits = 1 + data_bits + ((lcr & 0x08) ? 1 : 0) + stop_bits;
    return bits * div / DIVISOR_CLOCK;
}

uint16_t tty_divisor_from_termios(const termios& t) {
    speed_t code = cfgetospeed(&t);
    if (code == B0) code = cfgetispeed(&t);
    for (const Speed& s : SPEEDS) {
        if (s.code != code) continue;
        if (s.baud >= DIVISOR_CLOCK) return 1;
        return uint16_t(std::lround(DIVISOR_CLOCK / s.baud));
    }
    return 1;
}

uint8_t tty_lcr_from_termios(const termios& t) {
    uint8_t lcr = 0;
    switch (t.c_cflag & CSIZE) {
        case CS5: lcr = 0x00; break;
        case CS6: lcr = 0x01; break;
        case CS7: lcr = 0x02; break;
        default: lcr = 0x03; break;
    }
    if (t.c_cflag & CSTOPB) lcr |= 0x04;
    if (t.c_cflag & PARENB) {
        lcr |= 0x08;
        if (!(t.c_cflag & PARODD)) lcr |= 0x10;   // even parity select
        if (t.c_cflag & CMSPAR) lcr |= 0x20;      // stick: PARODD gives mark, else space
    }
    return lcr;
}

void tty_apply_divisor(termios* t, uint16_t divisor) {
    const double baud = DIVISOR_CLOCK / (divisor == 0 ? 65536.0 : double(divisor));
    const Speed* best = nullptr;
    double best_distance = 0;
    for (const Speed& s : SPEEDS) {
        if (s.baud > DIVISOR_CLOCK) break;
        const double distance = std::fabs(std::log(s.baud / baud));
        if (!best || distance < best_distance) {
            best = &s;
            best_distance = distance;
        }
    }
    cfsetospeed(t, best->code);
    cfsetispeed(t, best->code);
}

void tty_apply_lcr(termios* t, uint8_t lcr) {
    t->c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t->c_cflag |= WORD_SIZES[lcr & 0x03];
    if (lcr & 0x04) t->c_cflag |= CSTOPB;
    if (lcr & 0x08) {
        t->c_cflag |= PARENB;
        if (!(lcr & 0x10)) t->c_cflag |= PARODD;
        if (lcr & 0x20) t->c_cflag |= CMSPAR;
    }
}

std::string tty_shown_name(const std::string& path) {
    std::string shown;
    for (unsigned char c : path) {
        if (c >= 0x20 && c != 0x7F) {
            shown += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        }
    }
    return shown;
}

std::unique_ptr<TtyLine> TtyLine::create(int16_t port, const std::string& path, std::string* problem) {
    const std::string shown = tty_shown_name(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *problem = with_errno(shown, errno);
        return nullptr;
    }
    auto refuse = [&](std::string why) {
        ::close(fd);
        *problem = std::move(why);
        return nullptr;
    };
    if (!isatty(fd)) return refuse(shown + " is not a tty");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return refuse(shown + " is locked by another program");
        return refuse(with_errno(shown, errno));
    }
    termios original{};
    if (tcgetattr(fd, &original) != 0) return refuse(with_errno(shown, errno));
    termios current = raw_mode(original);
    // Hang-up-on-close off from the take-over on, not only at the end: a run killed at any
    // moment then leaves the modem connection up. It is set back as found only where the
    // program drops DTR itself (see close).
    current.c_cflag &= ~tcflag_t(HUPCL);
    if (tcsetattr(fd, TCSANOW, &current) != 0) return refuse(with_errno(shown, errno));
    tcgetattr(fd, &current);
    int bits = 0;
    const bool has_modem = ioctl(fd, TIOCMGET, &bits) == 0;
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0 || stop < 0) {
        const int err = errno;
        if (wake >= 0) ::close(wake);
        if (stop >= 0) ::close(stop);
        tcsetattr(fd, TCSANOW, &original);
        return refuse(with_errno(shown, err));
    }
    // The lock keeps out only programs that take it too: exclusive mode makes every other
    // open of the device fail while we hold it (for all but root). Set last, so that no
    // refusal above leaves it behind; cleared on close.
    if (ioctl(fd, TIOCEXCL) != 0) {
        const int err = errno;
        ::close(wake);
        ::close(stop);
        tcsetattr(fd, TCSANOW, &original);
        return refuse(with_errno(shown, err));
    }
    return std::unique_ptr<TtyLine>(new TtyLine(port, fd, original, current, has_modem, wake, stop));
}

TtyLine::TtyLine(int16_t port, int fd, const termios& original, const termios& current,
                 bool has_modem, int wake_fd, int stop_fd)
    : port_(port),
      original_(original),
      has_modem_(has_modem),
      wake_fd_(wake_fd),
      stop_fd_(stop_fd),
      fd_(fd),
      current_(current),
      divisor_(tty_divisor_from_termios(original)),
      lcr_(tty_lcr_from_termios(original)) {}

TtyLine::~TtyLine() {
    close();
    ::close(wake_fd_);
    ::close(stop_fd_);
}

void TtyLine::signal_fd(int fd) {
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN means the counter is already pending: the reader wakes anyway.
}

std::chrono::nanoseconds TtyLine::char_time_locked() const {
    return std::chrono::nanoseconds(std::llround(tty_char_time_seconds(divisor_, lcr_) * 1e9));
}

void TtyLine::start() {
    // A card whose DTR and RTS are already up (the program has had the port before) drives
    // them from now on; a card fresh from power-on has them down, which must not hang up.
    const Uart8250 card = pc_uart_state(port_);
    const bool looped = card.mcr & UART_MCR_LOOP;
    uint16_t divisor;
    uint8_t lcr;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (started_ || fd_ < 0) return;
        started_ = true;
        divisor = divisor_;
        lcr = lcr_;
        dtr_on_ = !looped && (card.mcr & UART_MCR_DTR);
        dtr_raised_ = dtr_on_;
        rts_raised_ = !looped && (card.mcr & UART_MCR_RTS);
    }
    uart_line_initial(port_, divisor, lcr);
    poll_modem_status(true);
    // Started with stop signals blocked, so none can land on it before it blocks them itself.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    reader_ = std::thread(&TtyLine::run, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void TtyLine::close() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (fd_ < 0) return;
    }
    signal_fd(stop_fd_);
    if (reader_.joinable()) reader_.join();

    std::unique_lock<std::mutex> lock(m_);
    // What the program sent last still goes out, unless the device will not take it.
    const auto deadline = Clock::now() + TX_DRAIN_LIMIT;
    while (!out_.empty() && !lost_ && !write_failed_) {
        flush_locked();
        if (out_.empty() || write_failed_) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        lock.unlock();
        poll(&p, 1, int(left.count()));
        lock.lock();
    }
    // A device that took nothing for that long is stuck (flow control held off): what it
    // holds would not go out either, and the kernel would wait for it on close.
    if (!out_.empty()) tcflush(fd_, TCOFLUSH);
    // Keep the line the program holds up: without hang-up-on-close the modem connection outlives
    // us. A program that dropped DTR hung up on purpose, and a port it never took over was not
    // ours to change: both go back exactly as found.
    termios final_settings = original_;
    const bool keep_line = dtr_raised_ && dtr_on_;
    if (keep_line) final_settings.c_cflag &= ~tcflag_t(HUPCL);
    tcsetattr(fd_, TCSANOW, &final_settings);
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    out_.clear();
}

bool TtyLine::lost() const {
    std::lock_guard<std::mutex> lock(m_);
    return lost_;
}

void TtyLine::flush_locked() {
    while (!out_.empty()) {
        const ssize_t n = ::write(fd_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return;   // the device is full
        write_failed_ = true;   // the far end is gone; the reader reports the loss
        out_.clear();
        signal_fd(wake_fd_);
        return;
    }
}

void TtyLine::transmit(uint8_t byte) {
    std::lock_guard<std::mutex> lock(m_);
    if (fd_ < 0 || lost_ || write_failed_) return;   // no cable: the byte goes nowhere
    out_.push_back(byte);
    flush_locked();
    if (!out_.empty()) signal_fd(wake_fd_);   // the reader waits for room and sends the rest
}

bool TtyLine::can_transmit() {
    std::lock_guard<std::mutex> lock(m_);
    return fd_ < 0 || lost_ || write_failed_ || out_.size() < TX_QUEUE_LIMIT;
}

void TtyLine::modem_control(bool dtr, bool rts) {
    std::lock_guard<std::mutex> lock(m_);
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

void TtyLine::line_settings(uint16_t divisor, uint8_t lcr) {
    if (lcr & 0x80) return;   // DLAB set: the divisor is being written; apply it once it is done
    std::lock_guard<std::mutex> lock(m_);
    if (fd_ < 0) return;
    termios t = current_;
    bool changed = false;
    if (divisor != divisor_) {
        tty_apply_divisor(&t, divisor);
        divisor_ = divisor;
        changed = true;
    }
    if ((lcr & 0x3F) != (lcr_ & 0x3F)) {
        tty_apply_lcr(&t, lcr);
        changed = true;
    }
    lcr_ = lcr;
    if (!changed) return;
    if (tcsetattr(fd_, TCSANOW, &t) == 0) current_ = t;
    signal_fd(wake_fd_);   // the reader paces at the new rate
}

void TtyLine::receive_ready() { signal_fd(wake_fd_); }

void TtyLine::poll_modem_status(bool always) {
    if (!has_modem_) {
        // A pty has no modem lines: it reads as a line that is up.
        if (always) uart_line_modem_status(port_, true, true, false, true);
        return;
    }
    int bits = 0;
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_);
        fd = fd_;
    }
    if (fd < 0 || ioctl(fd, TIOCMGET, &bits) != 0) return;
    bits &= TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!always && bits == modem_bits_) return;
        modem_bits_ = bits;
    }
    uart_line_modem_status(port_, bits & TIOCM_CTS, bits & TIOCM_DSR, bits & TIOCM_RNG, bits & TIOCM_CAR);
}

void TtyLine::report_loss() {
    int bits;
    {
        std::lock_guard<std::mutex> lock(m_);
        lost_ = true;
        out_.clear();
        bits = modem_bits_;
    }
    const bool cts = !has_modem_ || bits < 0 || (bits & TIOCM_CTS);
    const bool dsr = !has_modem_ || bits < 0 || (bits & TIOCM_DSR);
    uart_line_modem_status(port_, cts, dsr, false, false);   // carrier gone
    uart_line_lost(port_);
}

void TtyLine::run() {
    // Stop signals belong to the main line, which notices them where it waits.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    int fd;
    std::chrono::nanoseconds char_time;
    {
        std::lock_guard<std::mutex> lock(m_);
        fd = fd_;
        char_time = char_time_locked();
    }
    uint8_t buf[RX_READ_MAX];
    size_t have = 0, pos = 0;
    bool rbr_busy = false;   // the UART refused the last byte: wait for its receive_ready
    bool idle = true;        // the kernel had nothing: the next byte arrives now, with no lag to make up
    bool hung_up = false;    // poll reported a hang-up or an error
    bool ended = false;      // nothing more will come from the device
    // The pacing clock: when the next byte may be handed to the UART. It advances by exactly
    // one character time per byte, so the long-run rate is exact however the sleeps fall.
    auto t_next = Clock::now();
    auto next_modem = t_next + MODEM_POLL;

    for (;;) {
        auto now = Clock::now();
        if (t_next < now - RX_CREDIT_CAP) t_next = now - RX_CREDIT_CAP;

        if (pos == have && !rbr_busy && !ended) {
            // Take from the kernel only what is due now (at least one byte).
            size_t want = 1;
            if (t_next < now) want = std::min<size_t>(RX_READ_MAX, 1 + (now - t_next) / char_time);
            const ssize_t n = ::read(fd, buf, want);
            if (n > 0) {
                have = size_t(n);
                pos = 0;
                if (idle) t_next = std::max(t_next, Clock::now());
                idle = false;
            } else if (n == 0) {
                ended = true;   // end of file
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (hung_up) ended = true;
                idle = true;
            } else if (errno != EINTR) {
                ended = true;   // EIO: a pty whose master closed, a device unplugged
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            if (write_failed_) ended = true;
        }

        if (pos < have && !rbr_busy) {
            now = Clock::now();
            if (t_next <= now) {
                if (uart_line_receive(port_, buf[pos])) {
                    ++pos;
                    t_next += char_time;
                } else {
                    rbr_busy = true;
                }
                continue;
            }
        }
        if (pos == have && ended) {
            report_loss();
            return;
        }

        bool want_out;
        {
            std::lock_guard<std::mutex> lock(m_);
            want_out = !out_.empty();
        }
        pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {-1, 0, 0}};
        short events = 0;
        if (!ended) {
            if (pos == have && !rbr_busy) events |= POLLIN;
            if (want_out) events |= POLLOUT;
        }
        if (events) {
            fds[2].fd = fd;
            fds[2].events = events;
        }
        std::optional<Clock::time_point> wake_at;
        if (pos < have && !rbr_busy) wake_at = std::max(t_next, now + RX_SLEEP_QUANTUM);
        if (has_modem_ && !ended) wake_at = wake_at ? std::min(*wake_at, next_modem) : next_modem;
        timespec ts{};
        timespec* timeout = nullptr;
        if (wake_at) {
            const auto left = std::max(std::chrono::nanoseconds(0), *wake_at - Clock::now());
            ts.tv_sec = time_t(left.count() / 1000000000);
            ts.tv_nsec = long(left.count() % 1000000000);
            timeout = &ts;
        }
        if (ppoll(fds, 3, timeout, nullptr) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            ended = true;
            continue;
        }
        if (fds[0].revents) return;   // stopping; close() takes it from here
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
            rbr_busy = false;
            std::lock_guard<std::mutex> lock(m_);
            char_time = char_time_locked();
        }
        if (fds[2].revents & POLLOUT) {
            std::lock_guard<std::mutex> lock(m_);
            if (fd_ >= 0) flush_locked();
        }
        if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            hung_up = true;
            if (!(events & POLLIN)) ended = true;   // else the next read tells what is left
        }
        if (has_modem_ && !ended && Clock::now() >= next_modem) {
            poll_modem_status(false);
            next_modem = Clock::now() + MODEM_POLL;
        }
    }
}
