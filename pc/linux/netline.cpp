// The network cable: one TCP connection, read in the pull model of every line (one read() per
// receive(), never more than asked), with telnet decoded on the way in and encoded on the way
// out when the wiring says telnet.
#include "pc/linux/netline.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pc/linux/telnet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t RAW_READ_MAX = 4096;     // most bytes one receive() reads
constexpr size_t TX_QUEUE_LIMIT = 4096;   // THRE reads clear while this much waits
constexpr int DRAIN_LIMIT_MS = 500;       // longest wait for queued bytes on close or hang-up
constexpr int KEEPALIVE_IDLE_S = 60;      // a silent connection is probed after a minute...
constexpr int KEEPALIVE_INTERVAL_S = 10;  // ...every ten seconds...
constexpr int KEEPALIVE_COUNT = 6;        // ...and given up after six unanswered probes

constexpr const char* FORM = "expected tcp:HOST:PORT or telnet:HOST[:PORT], then any of ,irq=3|4 ,baud=N ,login ,nologin";

bool parse_long(const std::string& text, long low, long high, long* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

int milliseconds_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

void set_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

bool netline_is_network(const std::string& value) {
    return value.rfind("tcp:", 0) == 0 || value.rfind("telnet:", 0) == 0;
}

bool netline_parse(const std::string& value, NetWiring* wiring, std::string* problem) {
    auto refuse = [&](const std::string& why) {
        *problem = "\"" + value + "\" is malformed: " + why;
        return false;
    };
    NetWiring w;
    size_t at;
    if (value.rfind("tcp:", 0) == 0) {
        at = 4;
    } else if (value.rfind("telnet:", 0) == 0) {
        w.telnet = true;
        w.port = NETLINE_TELNET_PORT;
        at = 7;
    } else {
        return refuse(FORM);
    }
    const size_t comma = value.find(',', at);
    const std::string address = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    std::string port_text;
    bool has_port = false;
    if (!address.empty() && address[0] == '[') {
        const size_t close = address.find(']');
        if (close == std::string::npos) return refuse("an IPv6 address needs its closing ']'");
        w.host = address.substr(1, close - 1);
        if (close + 1 < address.size()) {
            if (address[close + 1] != ':') return refuse(FORM);
            port_text = address.substr(close + 2);
            has_port = true;
        }
    } else {
        const size_t colon = address.find(':');
        w.host = address.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = address.substr(colon + 1);
            has_port = true;
            if (port_text.find(':') != std::string::npos) return refuse("an IPv6 address goes in brackets, [ADDRESS]");
        }
    }
    if (w.host.empty()) return refuse("no host; " + std::string(FORM));
    if (w.host.find_first_of("[]/ \t") != std::string::npos) return refuse("\"" + w.host + "\" is not a host name");
    if (has_port) {
        long port = 0;
        if (!parse_long(port_text, 1, 65535, &port)) return refuse("the port must be a number from 1 to 65535");
        w.port = uint16_t(port);
    } else if (!w.telnet) {
        return refuse("a tcp line needs its port, tcp:HOST:PORT");
    }
    size_t from = comma;
    while (from != std::string::npos) {
        const size_t next = value.find(',', from + 1);
        const std::string option = value.substr(from + 1, next == std::string::npos ? std::string::npos : next - from - 1);
        long n = 0;
        if (option == "irq=3" || option == "irq=4") {
            w.irq_line = option[4] - '0';
        } else if (option.rfind("baud=", 0) == 0) {
            if (!parse_long(option.substr(5), 50, 115200, &n)) return refuse("baud=N takes a rate from 50 to 115200");
            w.baud = n;
        } else if (option == "login") {
            w.login = 1;
        } else if (option == "nologin") {
            w.login = 0;
        } else {
            return refuse("unknown option \"" + option + "\"; " + FORM);
        }
        from = next;
    }
    *wiring = w;
    return true;
}

std::string netline_shown(const NetWiring& w) {
    const std::string host = w.host.find(':') != std::string::npos ? "[" + w.host + "]" : w.host;
    return host + ":" + std::to_string(w.port);
}

NetLine::NetLine(const NetWiring& wiring, int connect_timeout_ms)
    : wiring_(wiring), connect_timeout_ms_(connect_timeout_ms) {}

NetLine::~NetLine() { disconnect(); }

bool NetLine::open(std::string* problem) {
    if (fd_ >= 0) return true;
    const std::string shown_host = wiring_.host.find(':') != std::string::npos ? "[" + wiring_.host + "]" : wiring_.host;
    auto refuse = [&](const std::string& why) {
        *problem = "cannot connect to " + shown_host + " port " + std::to_string(wiring_.port) + ": " + why;
        return false;
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(wiring_.port);
    const int gai = getaddrinfo(wiring_.host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL) return refuse("unknown host");
        if (gai == EAI_AGAIN) return refuse("the name cannot be looked up now (no name server answers)");
        return refuse(gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai));
    }
    // Every address the name has, in order, within one time-out for them all.
    const auto deadline = Clock::now() + std::chrono::milliseconds(connect_timeout_ms_);
    std::string why = "no address to connect to";
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int r;
                do {
                    r = poll(&p, 1, milliseconds_left(deadline));
                } while (r < 0 && errno == EINTR);
                socklen_t len = sizeof err;
                if (r == 0) {
                    err = ETIMEDOUT;
                } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
        }
        if (err != 0) {
            why = err == ETIMEDOUT ? "no answer within " + std::to_string((connect_timeout_ms_ + 999) / 1000) + " s"
                                   : std::strerror(err);
            ::close(fd);
            fd = -1;
            if (err == ETIMEDOUT && milliseconds_left(deadline) == 0) break;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return refuse(why);

    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT);
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);   // the program sends a byte at a time
    fd_ = fd;
    lost_ = broken_ = false;
    out_.clear();
    telnet_ = wiring_.telnet ? std::make_unique<TelnetClient>() : nullptr;
    return true;
}

void NetLine::close() {
    if (fd_ >= 0) drain(DRAIN_LIMIT_MS);
}

void NetLine::disconnect() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    out_.clear();
}

size_t NetLine::receive(uint8_t* buf, size_t max) {
    if (fd_ < 0 || lost_ || max == 0) return 0;
    uint8_t raw[RAW_READ_MAX];
    ssize_t n;
    do {
        n = ::read(fd_, raw, std::min(max, sizeof raw));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) {   // closed by the host, or reset: nothing more will come
        lost_ = true;
        out_.clear();
        return 0;
    }
    if (!telnet_) {
        std::memcpy(buf, raw, size_t(n));
        return size_t(n);
    }
    std::string data;
    telnet_->decode(raw, size_t(n), &data);
    if (telnet_->has_output()) {
        out_ += telnet_->take_output();   // negotiation answers go out at once
        flush();
    }
    std::memcpy(buf, data.data(), data.size());   // never more than was read
    return data.size();
}

void NetLine::initial_settings(uint16_t* divisor, uint8_t* lcr) {
    *divisor = uint16_t(std::lround(115200.0 / double(wiring_.baud)));
    *lcr = 0x03;   // 8N1: a network line carries whole bytes
}

void NetLine::transmit(uint8_t byte) {
    if (fd_ < 0 || lost_ || broken_) return;   // no carrier: the byte goes nowhere
    if (telnet_) {
        telnet_->encode(&byte, 1);
        out_ += telnet_->take_output();
    } else {
        out_.push_back(char(byte));
    }
    flush();
}

bool NetLine::can_transmit() { return fd_ < 0 || lost_ || broken_ || out_.size() < TX_QUEUE_LIMIT; }

void NetLine::flush() {
    while (!out_.empty() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out_.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        broken_ = true;   // reset or gone: reading will find the end
        out_.clear();
        return;
    }
}

void NetLine::drain(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    flush();
    while (!out_.empty() && fd_ >= 0) {
        const int left = milliseconds_left(deadline);
        if (left == 0) return;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, left) < 0 && errno != EINTR) return;
        flush();
    }
}

void NetLine::modem_control(bool dtr, bool rts) {
    (void)rts;
    // The card starts with DTR down at power-on: only a drop after the program raised it
    // hangs up, so taking the port over never closes the connection the log-in made.
    if (dtr) {
        dtr_raised_ = true;
        return;
    }
    if (!dtr_raised_ || fd_ < 0) return;
    dtr_raised_ = false;
    drain(DRAIN_LIMIT_MS);
    disconnect();
}

uint8_t NetLine::modem_inputs() {
    const bool carrier = fd_ >= 0 && !lost_;
    return LINE_CTS | LINE_DSR | (carrier ? LINE_DCD : 0);
}

int NetLine::wait_descriptor() { return lost_ ? -1 : fd_; }

void NetLine::service(pc_time_ns now) {
    (void)now;
    flush();
}
